/*
 * Tests messages against text conditions, and looks up results in filter list files whose lines
 * pair a result with conditions. conditions_parse turns a text into a list of condition_t, and
 * conditions_match requires each of them to hold for a QE, choosing a custom, SMPP, numeric or
 * text comparison by key and type. Filter lists live in a process-wide registry:
 * filterlist_findbyname creates them unread, filterlist_match loads the file on demand, and
 * filterlists_refresh only marks them for reloading. The registry lock is taken before a list's
 * own lock, never the other way round.
 */
#include "policy/conditions.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "message/qspoption.h"
#include "policy/matchlimits.h"

namespace {

// condition_match treats any key from here up as an SMPP tag, so the QSP keywords have to stay
// below this number.
constexpr int SMPP_TAG_MIN = 0x1400;
constexpr int SMPP_TAG_MAX = 0xFFFF;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// The cast is needed because isalnum is undefined for a negative char.
bool is_keychar(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Also serves half-built conditions from the parser, whose unset members are null from calloc. A
// finished condition carries either a value or, for the regular expression operator, a compiled
// pattern.
void condition_free(void *p) {
    auto *c = static_cast<condition_t *>(p);
    if (c == nullptr) return;
    qsp_option_free(c->value);
    pcre2_code_free(static_cast<pcre2_code *>(c->re));
    vbuf_destroy(c->custom_name);
    free(c);
}

// The condition for a key text, or null when the key is unknown.
condition_t *condition_create(const std::string &key) {
    int k;
    vbuf_t *custom = nullptr;
    // The asterisk only marks a custom option: the name is stored without it, and a lone asterisk
    // is refused. Custom options share one key, so condition_match tells them apart by this name.
    if (!key.empty() && key[0] == '*') {
        if (key.size() == 1) return nullptr;
        k = QSP_KW_CUSTOM_OPTION;
        custom = vbuf_createbuf(key.c_str() + 1);
        xlog(XLOG_DEBUG2, conditions_msg::CUSTOM_KEY, "parse_condition_line", key.c_str() + 1);
    } else {
        k = qsp_getkey(key.c_str());
        bool qsp_key = k > 0 && k < QSP_KEYWORD_SLOTS;
        bool smpp_tag = k >= SMPP_TAG_MIN && k <= SMPP_TAG_MAX;
        if (!qsp_key && !smpp_tag) return nullptr;
        xlog(XLOG_DEBUG2, conditions_msg::USING_KEY, "parse_condition_line", k);
    }
    auto *c = static_cast<condition_t *>(calloc(1, sizeof(condition_t)));
    c->key = k;
    c->custom_name = custom;
    return c;
}

// Gives the condition its value; false (logged) for a bad pattern.
bool condition_setvalue(condition_t *c, std::string_view value) {
    xlog(XLOG_DEBUG2, conditions_msg::USING_VALUE, "parse_condition_line",
         static_cast<int>(value.size()), static_cast<int>(value.size()), value.data());
    // The operator must be set before the value, because it decides what is stored: a compiled
    // pattern in re or a string option in value. The text points into the middle of the line and
    // is not terminated, so its size goes along with it.
    if (c->op == CONDITION_REGEXP) {
        int err = 0;
        PCRE2_SIZE off = 0;
        c->re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(value.data()), value.size(), 0, &err,
                              &off, nullptr);
        if (c->re == nullptr) {
            PCRE2_UCHAR msg[256];
            pcre2_get_error_message(err, msg, sizeof msg);
            std::string pattern(value);
            xlog(XLOG_ERROR, conditions_msg::REGEXP_ERROR, "parse_condition_line", pattern.c_str(),
                 static_cast<long>(off), reinterpret_cast<const char *>(msg));
            return false;
        }
        return true;
    }
    c->value = qsp_option_create_string(c->key, value.data(), static_cast<int>(value.size()));
    return true;
}

int op_of(char ch) {
    switch (ch) {
        case '=':
            return CONDITION_EQ;
        case '<':
            return CONDITION_LT;
        case '>':
            return CONDITION_GT;
        case '^':
            return CONDITION_BEGINS;
        case '$':
            return CONDITION_ENDS;
        case '~':
            return CONDITION_REGEXP;
        default:
            return -1;
    }
}

// Copies the view because strtoll needs a terminated string. Text that does not start with a
// number gives 0, and only the low 32 bits are kept: 4294967297 becomes 1.
int to_int(std::string_view text) {
    std::string s(text);
    long long v = strtoll(s.c_str(), nullptr, 10);
    return static_cast<int>(static_cast<int32_t>(v));
}

// --- comparison -----------------------------------------------------------

bool compare_text(const condition_t *c, std::string_view msg, std::string_view want) {
    switch (c->op) {
        case CONDITION_EQ: {
            if (log_get_level() >= XLOG_DEBUG2) {
                std::string a(msg), b(want);
                xlog(XLOG_DEBUG2, conditions_msg::IS_EQUAL_TEXT, "condition_compare", a.c_str(),
                     b.c_str());
            }
            return msg == want;
        }
        // The order is by bytes and not by numeric value, so 10 comes before 9 here. Numbers that
        // are set go through compare_int instead.
        case CONDITION_LT:
            return msg.compare(want) < 0;
        case CONDITION_GT:
            return msg.compare(want) > 0;
        case CONDITION_BEGINS:
            return msg.size() >= want.size() && msg.substr(0, want.size()) == want;
        case CONDITION_ENDS:
            return msg.size() >= want.size() && msg.substr(msg.size() - want.size()) == want;
        case CONDITION_REGEXP: {
            if (log_get_level() >= XLOG_DEBUG2) {
                std::string a(msg);
                xlog(XLOG_DEBUG2, conditions_msg::DOES_MATCH, "condition_compare", a.c_str());
            }
            auto *re = static_cast<const pcre2_code *>(c->re);
            if (re == nullptr) return false;
            // One offset pair is enough, as only the fact of a match counts. PCRE2 returns 0 for a
            // match whose groups do not fit, hence the test for rc >= 0 below; a negative code,
            // such as one for an exceeded limit, means no match.
            pcre2_match_data *md = pcre2_match_data_create(1, nullptr);
            int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(msg.data()), msg.size(), 0, 0, md,
                                 policy_match_context());
            pcre2_match_data_free(md);
            if (policy_match_limited(rc))
                xlog(XLOG_WARNING, conditions_msg::REGEXP_LIMIT, "condition_compare", c->key);
            return rc >= 0;
        }
        default:
            return false;
    }
}

// The view points into the option and is valid only while the condition lives. A regular
// expression condition has no value option and gives an empty view.
std::string_view value_text(const condition_t *c) {
    if (c->value == nullptr) return {};
    int len = 0;
    const char *p = qsp_option_get2(c->value, &len);
    return p != nullptr ? std::string_view(p, static_cast<size_t>(len)) : std::string_view();
}

// The operators =, < and > compare numbers, while ^ and $ work on the decimal text: ^ with 12
// matches 1234.
bool compare_int(const condition_t *c, int mv, std::string_view mtext) {
    int cv = to_int(value_text(c));
    switch (c->op) {
        case CONDITION_EQ:
            xlog(XLOG_DEBUG2, conditions_msg::IS_EQUAL_INT, "condition_compare", mv, cv);
            return mv == cv;
        case CONDITION_LT:
            return mv < cv;
        case CONDITION_GT:
            return mv > cv;
        case CONDITION_BEGINS:
        case CONDITION_ENDS:
            return compare_text(c, mtext, value_text(c));
        default:
            xlog(XLOG_WARNING, conditions_msg::REGEXP_UNSUPPORTED, "condition_compare", c->key);
            return false;
    }
}

// Goes through the message's SMPP options, whose text is a tag, a colon and the data. Several may
// carry the same tag, and one that passes the comparison is enough. Without such an option the
// answer is false for any operator.
bool smpp_option_match(const condition_t *c, const QE *qe) {
    for (int i = 0; i < pbuf_size(&qe->oh.options); i++) {
        auto *o = static_cast<const qsp_option_t *>(pbuf_getat(&qe->oh.options, i));
        if (o == nullptr || o->key != QSP_KW_SMPPOPTION || qsp_option_isdeleted(o)) continue;
        int len = 0;
        const char *v = qsp_option_get2(o, &len);
        if (v == nullptr) continue;
        std::string text(v, static_cast<size_t>(len));
        size_t colon = text.find(':');
        if (colon == std::string::npos) continue;
        std::string tag = text.substr(0, colon);
        char *end = nullptr;
        // Base 0 takes decimal, octal and 0x forms, so 5120:abc and 0x1400:abc carry the same tag.
        // Only the first colon splits the text, so the data may contain more of them.
        long t = strtol(tag.c_str(), &end, 0);
        if (end == tag.c_str() || t != c->key) continue;
        std::string_view data = std::string_view(text).substr(colon + 1);
        std::string_view want = value_text(c);
        xlog(XLOG_DEBUG2, conditions_msg::SMPP_COMPARE, "condition_match", c->key,
             text.c_str() + colon + 1, static_cast<int>(data.size()), static_cast<int>(want.size()),
             want.data());
        if (compare_text(c, data, want)) return true;
    }
    return false;
}

bool condition_match(const condition_t *c, const QE *qe) {
    if (c->key >= SMPP_TAG_MIN) return smpp_option_match(c, qe);
    xlog(XLOG_DEBUG2, conditions_msg::COMPARING, "condition_match", c->key,
         c->custom_name != nullptr ? vbuf_notnull(c->custom_name) : "", c->op);
    if (c->custom_name != nullptr) {
        int len = 0;
        const char *v = qe_option_get2(qe, QSP_KW_CUSTOM_OPTION, &len);
        if (v == nullptr || len < 1) return false;
        // The option holds a name length, the name and the value. Example: 3, foo, bar has len 7
        // and namelen 3, so the value starts at offset 4 and takes 7 - 1 - 3 = 3 bytes. The
        // unsigned cast keeps lengths above 127 positive, and the next check keeps the name inside
        // the option.
        int namelen = static_cast<unsigned char>(v[0]);
        if (namelen + 1 > len) return false;
        std::string_view name(v + 1, static_cast<size_t>(namelen));
        if (name != std::string_view(vbuf_notnull(c->custom_name), c->custom_name->len)) {
            xlog(XLOG_DEBUG2, conditions_msg::OTHER_CUSTOM, "condition_match", namelen, v + 1);
            return false;
        }
        return compare_text(
            c, std::string_view(v + 1 + namelen, static_cast<size_t>(len - 1 - namelen)),
            value_text(c));
    }
    qsp_type_t type = qe_option_gettype(qe, c->key);
    // An option without a type is compared as empty against empty, leaving the condition's own
    // value out: =, ^ and $ hold, < and > do not.
    if (type == QSP_TYPE_NONE) return compare_text(c, {}, {});
    if (type == QSP_TYPE_INT64) {
        xlog(XLOG_WARNING, conditions_msg::UNKNOWN_TYPE, "condition_match", c->key);
        return false;
    }
    bool numeric = type == QSP_TYPE_INT || type == QSP_TYPE_TIME;
    if (numeric && c->op == CONDITION_REGEXP) {
        xlog(XLOG_WARNING, conditions_msg::REGEXP_UNSUPPORTED, "condition_compare", c->key);
        return false;
    }
    if (numeric) {
        // Numbers kept in fixed fields have no text; an unset one answers
        // every default it is given.
        int64_t lo, hi;
        if (type == QSP_TYPE_TIME) {
            lo = qe_option_gettime(qe, c->key, INT64_MIN);
            hi = qe_option_gettime(qe, c->key, INT64_MAX);
        } else {
            lo = qe_option_getint(qe, c->key, INT_MIN);
            hi = qe_option_getint(qe, c->key, INT_MAX);
        }
        // A set number gives the same answer twice. An unset integer gives INT_MIN and then
        // INT_MAX, so it counts as empty text: against a nonempty value < holds, while = and > do
        // not.
        if (lo != hi) return compare_text(c, {}, value_text(c));
        int mv = static_cast<int>(static_cast<int32_t>(lo));
        // Room for the longest 64-bit number, 20 characters with its sign, and the terminator. The
        // text keeps all digits, while mv is cut to 32 bits just as to_int cuts the condition's
        // value.
        char text[24];
        snprintf(text, sizeof text, "%lld", static_cast<long long>(lo));
        return compare_int(c, mv, text);
    }
    int len = 0;
    const char *v = qe_option_get2(qe, c->key, &len);
    if (v == nullptr || len <= 0) return compare_text(c, {}, value_text(c));
    std::string_view mtext(v, static_cast<size_t>(len));
    return compare_text(c, mtext, value_text(c));
}

// --- filter lists -------------------------------------------------------------

void conditional_result_free(void *p) {
    auto *r = static_cast<conditional_result_t *>(p);
    if (r == nullptr) return;
    pbuf_free(r->conditions);
    vbuf_freeptr(&r->result);
    free(r);
}

// The registry: lists are never removed while the process runs, so a
// pointer handed out stays valid.
std::mutex registry_lock;
// Callers must hold registry_lock for as long as they use the reference.
std::vector<filterlist_t *> &registry() {
    static std::vector<filterlist_t *> lists;
    return lists;
}

// Under the list's write lock.
bool filterlist_load(filterlist_t *list) {
    const char *name = vbuf_notnull(&list->filename);
    std::string path;
    if (name[0] == '/') {
        path = name;
    } else {
        const char *dir = vorndir != nullptr ? vorndir : ".";
        path = std::string(dir) + "/" + name;
        if (path.size() > 4095) {
            xlog(XLOG_ERROR, conditions_msg::NAME_TOO_LONG, __func__, dir, name);
            return false;
        }
    }
    xlog(XLOG_DEBUG2, conditions_msg::PARSE_FILE, __func__, path.c_str());
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        xlog(XLOG_ERROR, conditions_msg::CANNOT_OPEN, __func__, path.c_str());
        return false;
    }
    // Cleared only after the file is open, so a failed open leaves the old entries in memory.
    // Lookups still do not see them, because the loaded flag is not set.
    pbuf_clear(list->condlist);
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    int row = 0;
    bool ok = true;
    while (ok && (n = getline(&line, &cap, f)) >= 0) {
        row++;
        std::string text(line, static_cast<size_t>(n));
        if (!text.empty() && text.back() == '\n') text.pop_back();
        // A # cuts the line wherever it stands, even inside a value. Skipped lines still count in
        // row, so the log shows the true position in the file.
        size_t hash = text.find('#');
        if (hash != std::string::npos) text.resize(hash);
        if (text.empty()) continue;
        xlog(XLOG_DEBUG2, conditions_msg::READ_LINE, __func__, row, text.c_str());
        size_t tab = text.find('\t');
        if (tab == std::string::npos) {
            xlog(XLOG_ERROR, conditions_msg::MISSING_TAB, __func__, row, path.c_str());
            ok = false;
            break;
        }
        const char *cond = text.c_str() + tab + 1;
        xlog(XLOG_DEBUG2, conditions_msg::VALUE_FOR, __func__, static_cast<int>(tab), text.c_str(),
             cond);
        pbuf_t *conditions = conditions_parse(cond);
        if (conditions == nullptr) {
            ok = false;
            break;
        }
        auto *r = static_cast<conditional_result_t *>(calloc(1, sizeof(conditional_result_t)));
        vbuf_init0(&r->result);
        // The bytes before the first TAB are the result: for gold, a TAB and a condition, tab is 4
        // and four bytes are copied.
        vbuf_append2(&r->result, text.data(), static_cast<int>(tab));
        r->conditions = conditions;
        pbuf_append(list->condlist, r);
    }
    free(line);
    fclose(f);
    if (!ok) return false;
    xlog(XLOG_DEBUG2, conditions_msg::FOUND_RESULTS, __func__, pbuf_size(list->condlist),
         path.c_str());
    // Set only after the whole file has parsed. A bad line leaves a partial list without the flag,
    // and the next lookup clears it and reads the file again.
    list->flags |= FILTERLIST_LOADED;
    return true;
}

}  // namespace

extern "C" {

// Walks the line once as a small state machine. With known keys a and b, the text a=1, b>2 gives
// two conditions. Any error frees everything built so far and returns null; an empty text is an
// error too, since a key is required. The caller owns the list and ends it with conditions_free.
pbuf_t *conditions_parse(const char *line) {
    if (line == nullptr) return nullptr;
    enum { KEY, OP, VALSTART, VALUE, AFTERCOMMA };
    int state = KEY;
    pbuf_t *list = pbuf_create(4, 0, condition_free);
    condition_t *cur = nullptr;
    std::string key;
    size_t vstart = 0;
    bool any_key_char = false;  // the first key character after a comma
    auto fail = [&]() -> pbuf_t * {
        condition_free(cur);
        pbuf_free(list);
        return nullptr;
    };
    size_t pos = 0;
    for (;;) {
        char ch = line[pos];
        switch (state) {
            case KEY:
                // An asterisk can open a key only at the very start of the line or after a comma.
                // After a comma any first character is let in, and condition_create then judges
                // the whole key.
                if (ch != '\0' && (is_keychar(ch) ||
                                   (key.empty() && (any_key_char || (pos == 0 && ch == '*'))))) {
                    key.push_back(ch);
                    any_key_char = false;
                    break;
                }
                if (key.empty() || (cur = condition_create(key)) == nullptr) {
                    xlog(XLOG_ERROR, conditions_msg::PARSE_ERROR, "parse_condition_line",
                         static_cast<int>(pos), line);
                    return fail();
                }
                // The character that ended the key may already be the operator, so it is examined
                // again as OP without moving on.
                state = OP;
                [[fallthrough]];
            case OP: {
                if (is_blank(ch)) break;
                int op = op_of(ch);
                // The end of the line lands here as well, so a key without an operator fails the
                // whole line.
                if (op < 0) {
                    xlog(XLOG_ERROR, conditions_msg::UNKNOWN_OP, "parse_condition_line",
                         static_cast<int>(pos), line);
                    return fail();
                }
                cur->op = op;
                xlog(XLOG_DEBUG2, conditions_msg::USING_OP, "parse_condition_line", op);
                state = VALSTART;
                break;
            }
            case VALSTART:
                // The first nonblank character opens the value whatever it is, even a comma, so a
                // stored value has at least one character. Later blanks belong to the value.
                if (is_blank(ch) || ch == '\0') break;
                vstart = pos;
                state = VALUE;
                break;
            case VALUE:
                // A comma has no escape, so a pattern such as a{1,3} would end after a{1.
                if (ch != ',' && ch != '\0') break;
                if (!condition_setvalue(cur, std::string_view(line + vstart, pos - vstart)))
                    return fail();
                // The list owns the condition from here on; cur must become null, or the cleanup
                // would free it a second time.
                pbuf_append(list, cur);
                cur = nullptr;
                key.clear();
                state = AFTERCOMMA;
                break;
            case AFTERCOMMA:
                if (is_blank(ch)) break;
                // This character starts the next key, whatever it is.
                state = KEY;
                any_key_char = true;
                // Runs the same character again as KEY, with pos unchanged. After a trailing comma
                // that is the terminator, and the line fails for want of a key.
                continue;
        }
        if (ch == '\0') break;
        pos++;
    }
    xlog(XLOG_DEBUG2, conditions_msg::FINAL_STATE, "parse_condition_line", state);
    // A condition whose line ended after its operator has no value: dropped.
    condition_free(cur);
    return list;
}

// The first condition that fails ends the test. An empty list matches any message, and a null list
// matches even without one.
int conditions_match(const pbuf_t *conditions, const QE *qe) {
    if (conditions == nullptr) return 1;
    if (qe == nullptr) return 0;
    for (int i = 0; i < pbuf_size(conditions); i++) {
        auto *c = static_cast<const condition_t *>(pbuf_getat(conditions, i));
        if (!condition_match(c, qe)) {
            xlog(XLOG_DEBUG2, conditions_msg::NO_MATCH, __func__, c->key);
            return 0;
        }
    }
    return 1;
}

void conditions_free(pbuf_t *conditions) {
    pbuf_free(conditions);
}

// The same name gives the same pointer on each call. The file is not looked at here, so a missing
// one shows only in filterlist_match. Names are compared as text, so two spellings of one path
// make two lists.
filterlist_t *filterlist_findbyname(const char *name) {
    if (name == nullptr) return nullptr;
    xlog(XLOG_DEBUG, conditions_msg::FIND_LIST, __func__, name);
    std::lock_guard<std::mutex> g(registry_lock);
    for (filterlist_t *l : registry())
        if (std::string_view(vbuf_notnull(&l->filename), l->filename.len) == name) return l;
    auto *l = static_cast<filterlist_t *>(calloc(1, sizeof(filterlist_t)));
    vbuf_init0(&l->filename);
    vbuf_append2(&l->filename, name, -1);
    l->condlist = pbuf_create(8, 0, conditional_result_free);
    l->lock = rwlock_create();
    registry().push_back(l);
    return l;
}

int filterlist_match(filterlist_t *list, const QE *qe, vbuf_t *result) {
    if (list == nullptr || qe == nullptr) return 0;
    rwlock_readlock(list->lock);
    // At most two rounds: a refresh may mark the list again between the
    // load and the lookup.
    for (int round = 0; (list->flags & FILTERLIST_LOADED) == 0; round++) {
        // The read lock has to go before the write lock is requested, or the thread would wait for
        // itself. Another thread may load the list in between, so the flag is tested again before
        // the file is read.
        rwlock_unlock_reader(list->lock);
        // Rounds 0 and 1 may each load the list; if it is marked again after both, round 2 gives
        // up and reports no match.
        if (round == 2) return 0;
        rwlock_writelock(list->lock);
        bool ok = (list->flags & FILTERLIST_LOADED) != 0 || filterlist_load(list);
        rwlock_unlock_writer(list->lock);
        if (!ok) return 0;
        rwlock_readlock(list->lock);
    }
    int n = pbuf_size(list->condlist);
    xlog(XLOG_DEBUG, conditions_msg::SEARCH, __func__, n);
    int found = 0;
    // Entries are tried in file order and the first match wins, so a narrow line must stand above
    // a broader one to have effect.
    for (int i = 0; i < n && found == 0; i++) {
        auto *r = static_cast<const conditional_result_t *>(pbuf_getat(list->condlist, i));
        xlog(XLOG_DEBUG2, conditions_msg::COMPARING_QE, __func__, pbuf_size(r->conditions));
        if (!conditions_match(r->conditions, qe)) continue;
        xlog(XLOG_DEBUG2, conditions_msg::MATCHED, __func__);
        xlog(XLOG_DEBUG, conditions_msg::RETURN, __func__, vbuf_notnull(&r->result));
        // Copied while the read lock is held, since a reload frees the entry the text comes from.
        // Without a match the caller's buffer is left untouched.
        if (result != nullptr) {
            vbuf_init(result);
            vbuf_appendbuf(result, &r->result);
        }
        found = 1;
    }
    rwlock_unlock_reader(list->lock);
    return found;
}

// Reads no file: the next filterlist_match on a list does that. The write lock makes the change
// wait for lookups in progress.
void filterlists_refresh(void) {
    xlog(XLOG_DEBUG, conditions_msg::ENTER, __func__);
    std::lock_guard<std::mutex> g(registry_lock);
    for (filterlist_t *l : registry()) {
        rwlock_writelock(l->lock);
        l->flags &= ~FILTERLIST_LOADED;
        rwlock_unlock_writer(l->lock);
    }
    xlog(XLOG_DEBUG, conditions_msg::DONE, __func__);
}

// Frees the lists without taking their own locks, so no thread may still use a pointer from
// filterlist_findbyname. Clearing the registry keeps a second call from freeing them again.
void filterlists_shutdown(void) {
    std::lock_guard<std::mutex> g(registry_lock);
    for (filterlist_t *l : registry()) {
        pbuf_free(l->condlist);
        vbuf_freeptr(&l->filename);
        rwlock_free(l->lock);
        free(l);
    }
    registry().clear();
}

}  // extern "C"
