/*
 * Rewrites message text in three ways: ordered sed-like substitutions run by PCRE2, byte mappings
 * read from a file with an IN and an OUT section, and a reversible masking of digit strings under
 * a short key. Substitutions are compiled when appended to a list, and sublist_exec feeds each one
 * the result of the one before. mapping_load builds the tables line by line through a callback,
 * and mapping_apply scans them in file order. masquerade and demasquerade derive the same rotation
 * and mask from the key and undo each other. Function pointers in policy_overrides, when set,
 * replace these four operations.
 */
#include "policy/rewrite.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "config/confreader.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/regexp.h"
#include "policy/matchlimits.h"

namespace {

// --- substitutions ----------------------------------------------------------

// "s", a separator ("/", "," or ":"), pattern, separator, replacement and,
// optionally, the separator and flags; groups 1 to 3 in every branch.
constexpr const char *COMMAND_SYNTAX =
    "(?|(?:s/([^/]*)/([^/]*)/(.*))|(?:s,([^,]*),([^,]*),(.*))|(?:s:([^:]*):([^:]*):(.*))|"
    "(?:s/([^/]*)/([^/]*))|(?:s,([^,]*),([^,]*))|(?:s:([^:]*):([^:]*)))";

// Compiled once and shared. The anchor applies to the start only, which is why the syntax lists
// the branches with flags first: otherwise "s/a/b/g" would match the short form and lose its "g".
// Separators cannot be escaped, so a pattern containing '/' has to use ',' or ':'.
const pcre2_code *command_syntax() {
    static pcre2_code *code = [] {
        int err = 0;
        PCRE2_SIZE off = 0;
        return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(COMMAND_SYNTAX), PCRE2_ZERO_TERMINATED,
                             PCRE2_ANCHORED, &err, &off, nullptr);
    }();
    return code;
}

void subst_free(void *p) {
    auto *s = static_cast<subst_t *>(p);
    if (s == nullptr) return;
    // The code is null when the pattern did not compile; pcre2_code_free accepts that.
    pcre2_code_free(static_cast<pcre2_code *>(s->code));
    vbuf_freeptr(&s->cmd);
    vbuf_freeptr(&s->replacement);
    free(s);
}

// The view points into subject, not into the match data, so it stays valid after md is freed. A
// group that took no part, such as the flags of "s/a/b", gives an empty view.
std::string_view group(const pcre2_match_data *md, int n, const char *subject) {
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(const_cast<pcre2_match_data *>(md));
    if (ov[2 * n] == PCRE2_UNSET) return {};
    return {subject + ov[2 * n], ov[2 * n + 1] - ov[2 * n]};
}

// Returns null only when the command has the wrong form. A pattern that does not compile still
// gives an entry, with a null code, which subst_exec reports as not applied.
subst_t *subst_create(const char *cmd, int len) {
    const pcre2_code *syntax = command_syntax();
    if (syntax == nullptr) return nullptr;
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(syntax, nullptr);
    int rc = pcre2_match(syntax, reinterpret_cast<PCRE2_SPTR>(cmd), static_cast<size_t>(len), 0, 0,
                         md, nullptr);
    if (rc < 0) {
        xlog(XLOG_DEBUG2, rewrite_msg::SYNTAX, __func__, rc, len, cmd);
        pcre2_match_data_free(md);
        return nullptr;
    }
    std::string pattern(group(md, 1, cmd));
    std::string_view replacement = group(md, 2, cmd);
    std::string_view flags = group(md, 3, cmd);
    auto *s = static_cast<subst_t *>(calloc(1, sizeof(subst_t)));
    vbuf_init0(&s->cmd);
    vbuf_init0(&s->replacement);
    vbuf_append2(&s->cmd, cmd, len);
    vbuf_append2(&s->replacement, replacement.data(), static_cast<int>(replacement.size()));
    uint32_t compile = 0;
    // The flag g is an option of each substitution and is kept for subst_exec, while i belongs to
    // the compilation. Other letters are ignored.
    for (char f : flags) {
        if (f == 'g') s->options |= PCRE2_SUBSTITUTE_GLOBAL;
        if (f == 'i') compile |= PCRE2_CASELESS;
    }
    pcre2_match_data_free(md);
    int err = 0;
    PCRE2_SIZE off = 0;
    s->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), compile,
                            &err, &off, nullptr);
    return s;
}

// 1 applied (out holds the result, possibly the input unchanged), 0 not.
int subst_exec(const subst_t *s, const vbuf_t *in, vbuf_t *out) {
    auto *code = static_cast<const pcre2_code *>(s->code);
    if (code == nullptr) return 0;
    pcre2_match_data *md = pcre2_match_data_create(10, nullptr);
    const char *subject = vbuf_notnull(in);
    // First guess: the input length plus 16. For 100 bytes that is 116; if PCRE2 then reports 500
    // as needed, the second attempt runs with 516.
    PCRE2_SIZE room = in->len + 16;
    std::string buf;
    int rc;
    for (;;) {
        buf.resize(room + 1);
        PCRE2_SIZE outlen = room;
        // OVERFLOW_LENGTH reports the room needed, so a long text with many
        // replacements takes one more attempt, not one per 16 bytes.
        rc = pcre2_substitute(
            code, reinterpret_cast<PCRE2_SPTR>(subject), in->len, 0,
            s->options | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, md, policy_match_context(),
            reinterpret_cast<PCRE2_SPTR>(vbuf_notnull(&s->replacement)), s->replacement.len,
            reinterpret_cast<PCRE2_UCHAR *>(buf.data()), &outlen);
        xlog(XLOG_DEBUG, rewrite_msg::SUBSTITUTE, "subst_exec", rc, subject, vbuf_notnull(&s->cmd));
        if (rc == PCRE2_ERROR_NOMEMORY && outlen > room) {
            room = outlen + 16;
            continue;
        }
        // On success outlen holds the length of the result without its terminator, so room now
        // serves as the result length below.
        room = outlen;
        break;
    }
    pcre2_match_data_free(md);
    if (rc < 0) {
        if (policy_match_limited(rc))
            xlog(XLOG_WARNING, rewrite_msg::LIMIT, "subst_exec", vbuf_notnull(&s->cmd),
                 static_cast<int>(in->len), subject);
        return 0;
    }
    // out is written only on success, so a failed substitution leaves it as it was.
    vbuf_init(out);
    vbuf_append2(out, buf.data(), static_cast<int>(room));
    return 1;
}

// --- mappings -----------------------------------------------------------------

void mappingentry_free(void *p) {
    auto *e = static_cast<mappingentry_t *>(p);
    if (e == nullptr) return;
    vbuf_freeptr(&e->in);
    vbuf_freeptr(&e->out);
    free(e);
}

pbuf_t *table_create() {
    return pbuf_create(8, 0, mappingentry_free);
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One field: comma-separated items of two hex digits each, or a quoted
// string whose closing quote ends the field.
bool mapping_parse(const char *field, vbuf_t *out) {
    // Example: the field 0D,0A gives the two bytes 13 and 10, and 41,"BC" gives the three bytes of
    // "ABC".
    int ndigits = 0;
    int value = 0;
    for (const char *p = field;; p++) {
        char c = *p;
        if (c == '"') {
            if (ndigits == 1) {
                xlog(XLOG_ERROR, rewrite_msg::MAPPING_HEX, "mapping_parse", field);
                return false;
            }
            // Two digits directly before the quote still count as a byte; a comma between them is
            // optional.
            if (ndigits == 2) vbuf_appendbyte(out, value);
            const char *q = strchr(p + 1, '"');
            // Without a closing quote the rest of the field is taken; with one, text after it is
            // ignored.
            size_t n = q != nullptr ? static_cast<size_t>(q - p - 1) : strlen(p + 1);
            vbuf_append2(out, p + 1, static_cast<int>(n));
            return true;
        }
        if (c == ',' || c == '\0') {
            // Catches an empty item too, as in an empty field or after a trailing comma, but only
            // a single digit is logged here.
            if (ndigits != 2) {
                if (ndigits == 1)
                    xlog(XLOG_ERROR, rewrite_msg::MAPPING_HEX, "mapping_parse", field);
                return false;
            }
            vbuf_appendbyte(out, value);
            if (c == '\0') return true;
            ndigits = 0;
            value = 0;
            continue;
        }
        int h = hexval(c);
        // Refuses a third digit as well as any character that is not hex, blanks included.
        if (h < 0 || ndigits == 2) return false;
        value = value * 16 + h;
        ndigits++;
    }
}

struct mapping_load_info_t {
    int state = 0;  // the open section: 0 none, 1 IN, 2 OUT
    const char *filename = nullptr;
    mapping_t *mapping = nullptr;
    // The table of the open section, owned here until the closing '>' hands it to the mapping.
    pbuf_t *table = nullptr;
    regexp_matcher_t matcher{};
};

// Handles one line of the file: "IN <" or "OUT <" opens a section, '>' closes it, and anything
// else is an entry of the open section. Returns 0 when the line is accepted and -1 when it is not,
// which makes mapping_load give up the whole mapping.
int mapping_load_line(void *ctx, vbuf_t *line, int row) {
    auto *info = static_cast<mapping_load_info_t *>(ctx);
    const char *text = vbuf_notnull(line);
    auto syntax_error = [&] {
        xlog(XLOG_WARNING, rewrite_msg::MAPPING_SYNTAX, "mapping_load_line", row, info->filename);
        return -1;
    };
    if (matcher_match(&info->matcher, text) < 0) return syntax_error();
    std::string first = matcher_result(&info->matcher, 1);
    std::string second = matcher_result(&info->matcher, 2);
    if (first.empty()) {
        if (text[0] != '>') return 0;  // a blank line
        if (info->state == 0) return syntax_error();
        pbuf_t **slot = info->state == 1 ? &info->mapping->in : &info->mapping->out;
        pbuf_free(*slot);  // a second section of the same name replaces the first
        *slot = info->table;
        // The mapping owns the table now; clearing the pointer keeps mapping_load from freeing it
        // a second time.
        info->table = nullptr;
        info->state = 0;
        return 0;
    }
    if (second == "<") {
        if (first != "IN" && first != "OUT") return syntax_error();
        pbuf_free(info->table);
        info->table = table_create();
        info->state = first == "IN" ? 1 : 2;
        return 0;
    }
    if (info->state == 0) return syntax_error();
    auto *e = static_cast<mappingentry_t *>(calloc(1, sizeof(mappingentry_t)));
    vbuf_init0(&e->in);
    vbuf_init0(&e->out);
    // An empty input side must be refused: in mapping_apply it would match everywhere without
    // advancing, and the scan would not end. An empty output, written as "", is allowed and
    // deletes the matched bytes.
    if (!mapping_parse(first.c_str(), &e->in) || e->in.len == 0 ||
        !mapping_parse(second.c_str(), &e->out)) {
        // The entry is not in the table yet, so it has to be freed here.
        mappingentry_free(e);
        return syntax_error();
    }
    pbuf_append(info->table, e);
    return 0;
}

}  // namespace

extern "C" {

// A negative len means cmd is NUL-terminated. The list is created with the first well-formed
// command; a malformed one is skipped and leaves *listp as it was.
void sublist_append(sublist_t **listp, const char *cmd, int len) {
    if (listp == nullptr || cmd == nullptr) return;
    if (len < 0) len = static_cast<int>(strlen(cmd));
    subst_t *s = subst_create(cmd, len);
    if (s == nullptr) return;
    if (*listp == nullptr) {
        *listp = static_cast<sublist_t *>(calloc(1, sizeof(sublist_t)));
        (*listp)->subs = pbuf_create(4, 0, subst_free);
    }
    pbuf_append((*listp)->subs, s);
}

int sublist_size(const sublist_t *list) {
    return list != nullptr ? pbuf_size(list->subs) : 0;
}

void sublist_free(sublist_t *list) {
    if (list == nullptr) return;
    pbuf_free(list->subs);
    free(list);
}

// Runs the substitutions in list order, each on the output of the previous one: s/a/b/ followed by
// s/b/c/ turns "a" into "c" and returns 2. The result counts substitutions that ran without error,
// even if they matched nothing. When it is 0, out is not touched.
int sublist_exec(const sublist_t *list, const char *text, vbuf_t *out) {
    if (list == nullptr) return 0;
    if (policy_overrides.sublist != nullptr) return policy_overrides.sublist(list, text, out);
    if (out == nullptr) return 0;
    vbuf_t cur;
    vbuf_init0(&cur);
    vbuf_append2(&cur, text != nullptr ? text : "", -1);
    vbuf_t next;
    vbuf_init0(&next);
    int applied = 0;
    for (int i = 0; i < pbuf_size(list->subs); i++) {
        auto *s = static_cast<const subst_t *>(pbuf_getat(list->subs, i));
        int rc = subst_exec(s, &cur, &next);
        xlog(XLOG_DEBUG, rewrite_msg::SUBST_EXEC, __func__, rc, vbuf_notnull(&cur),
             rc > 0 ? vbuf_notnull(&next) : "", rc > 0 ? static_cast<int>(next.len) : 0);
        // A failed substitution is skipped and the next one continues with the text reached so
        // far.
        if (rc <= 0) continue;
        applied++;
        vbuf_init(&cur);
        vbuf_appendbuf(&cur, &next);
    }
    if (applied > 0) {
        vbuf_init(out);
        vbuf_appendbuf(out, &cur);
    }
    vbuf_freeptr(&cur);
    vbuf_freeptr(&next);
    return applied;
}

mapping_t *mapping_load(const char *filename) {
    if (filename == nullptr || *filename == '\0') return nullptr;
    xlog(XLOG_DEBUG, rewrite_msg::MAPPING_FILE, __func__, filename);
    mapping_load_info_t info;
    info.filename = filename;
    info.mapping = static_cast<mapping_t *>(calloc(1, sizeof(mapping_t)));
    if (matcher_init(&info.matcher, REGEXP_MATCHER_MAPPING_ENTRY) != 0) {
        mapping_free(info.mapping);
        return nullptr;
    }
    int rc = config_read_with_row(filename, &info, mapping_load_line);
    matcher_destroy(&info.matcher);
    // A section without its closing '>' never reached the mapping, so the file is refused instead
    // of being used with part of its entries.
    if (rc == 0 && info.state != 0) {
        xlog(XLOG_ERROR, rewrite_msg::MAPPING_OPEN, __func__, filename);
        rc = -1;
    }
    // Releases the table of a section left open, whether by an error or by the end of the file.
    pbuf_free(info.table);
    if (rc != 0) {
        mapping_free(info.mapping);
        return nullptr;
    }
    return info.mapping;
}

void mapping_free(mapping_t *mapping) {
    if (mapping == nullptr) return;
    pbuf_free(mapping->in);
    pbuf_free(mapping->out);
    free(mapping);
}

// Appends the converted text to out and returns the whole length of out, or -1 when there is no
// usable table for the direction, in which case out is left alone.
int mapping_apply(const mapping_t *mapping, int direction, const vbuf_t *in, vbuf_t *out) {
    if (mapping == nullptr) return -1;
    if (policy_overrides.mapping != nullptr)
        return policy_overrides.mapping(mapping, direction, in, out);
    if (in == nullptr || out == nullptr) return -1;
    const pbuf_t *table = direction == MAPPINGTYPE_IN    ? mapping->in
                          : direction == MAPPINGTYPE_OUT ? mapping->out
                                                         : nullptr;
    if (table == nullptr || pbuf_size(table) == 0) return -1;
    const char *src = vbuf_notnull(in);
    const uint32_t n = in->len;
    uint32_t start = out->len;
    for (uint32_t pos = 0; pos < n;) {
        const mappingentry_t *hit = nullptr;
        // The first matching entry in file order wins, not the longest. With 41 mapped to "X"
        // listed before 41,42 mapped to "Y", the text "AB" becomes "XB", so longer sequences must
        // come first. Replaced text is not scanned again.
        for (int i = 0; i < pbuf_size(table) && hit == nullptr; i++) {
            auto *e = static_cast<const mappingentry_t *>(pbuf_getat(table, i));
            // The length test comes first so that memcmp does not read past the end of the input;
            // pos is below n here, so the subtraction cannot wrap.
            if (e->in.len <= n - pos && memcmp(src + pos, e->in.ptr, e->in.len) == 0) hit = e;
        }
        if (hit != nullptr) {
            vbuf_append2(out, vbuf_notnull(&hit->out), static_cast<int>(hit->out.len));
            pos += hit->in.len;
        } else {
            vbuf_appendbyte(out, static_cast<unsigned char>(src[pos]));
            pos++;
        }
    }
    xlog(XLOG_DEBUG, rewrite_msg::MAPPING_CHANGED, __func__, static_cast<int>(n), src,
         static_cast<int>(out->len - start), vbuf_notnull(out) + start);
    return static_cast<int>(out->len);
}

}  // extern "C"

// --- masquerading -----------------------------------------------------------------

namespace {

struct masq_key_t {
    unsigned s;  // rotation 0..31
    uint32_t k;  // XOR mask
};

// The first character gives the rotation, and up to four more give the mask, lowest byte first.
// For the key "AB" that is s = 65 % 32 = 1 and k = 0x42; for "ABC" k is 0x4342.
bool masq_key(const char *key, masq_key_t *mk) {
    if (key == nullptr || strlen(key) > 5) return false;
    const auto *u = reinterpret_cast<const unsigned char *>(key);
    mk->s = u[0] % 32;
    mk->k = 0;
    // u[i] is read only after u[i - 1] proved not to be the terminator, so the loop stays inside
    // the key.
    for (int i = 1; i <= 4 && u[i - 1] != '\0'; i++) {
        if (u[i] == '\0') break;
        // Each character is taken as a signed byte widened to 32 bits, so a
        // code above 127 also sets the bits above its own.
        uint32_t c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(u[i])));
        mk->k |= c << (8 * (i - 1));
    }
    return true;
}

// Zero is handled apart because shifting a 32-bit value by 32 is undefined.
uint32_t rotl(uint32_t v, unsigned s) {
    return s == 0 ? v : (v << s) | (v >> (32 - s));
}
uint32_t rotr(uint32_t v, unsigned s) {
    return s == 0 ? v : (v >> s) | (v << (32 - s));
}

bool all_digits(const char *p, int n) {
    for (int i = 0; i < n; i++)
        if (p[i] < '0' || p[i] > '9') return false;
    return n > 0;
}

// v as exactly n decimal digits with leading zeros (v < 10^n).
void put_digits(char *out, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) {
        out[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
}

// Indexed by a digit count: a number of d digits must be below POW10[d].
constexpr uint32_t POW10[] = {1,      10,      100,      1000,      10000,
                              100000, 1000000, 10000000, 100000000, 1000000000};

}  // namespace

// Masks groups of nine digits. Nine digits fit in 32 bits, and any 32-bit result fits in ten
// digits. With the key "AB", "123" becomes 123 rotated to 246, XORed with 0x42 to 180, and written
// as "30000000180". *outlen holds the room on entry and the length on success; no terminator is
// added, and after an error out may be partly written.
extern "C" int masquerade(const char *key, const char *in, int inlen, char *out, int *outlen) {
    if (policy_overrides.masq != nullptr) return policy_overrides.masq(key, in, inlen, out, outlen);
    masq_key_t mk;
    if (!masq_key(key, &mk)) return MASQ_BAD_KEY;
    if (in == nullptr || out == nullptr || outlen == nullptr || inlen < 0) return MASQ_BAD_INPUT;
    int room = *outlen;
    int written = 0;
    for (int off = 0; off < inlen; off += 9) {
        int glen = inlen - off < 9 ? inlen - off : 9;
        bool last = off + glen >= inlen;
        int need = last ? 11 : 10;
        if (room < need) return MASQ_NO_ROOM;
        // A group with any other character would restore as different
        // digits ("12AB" read as 12 comes back as "0012").
        if (!all_digits(in + off, glen)) return MASQ_BAD_INPUT;
        uint32_t number = 0;
        for (int i = 0; i < glen; i++)
            number = number * 10 + static_cast<uint32_t>(in[off + i] - '0');
        uint32_t v = rotl(number, mk.s) ^ mk.k;
        // The length digit preserves leading zeros: "7" and "007" give the same number and differ
        // only here.
        if (last) out[written++] = static_cast<char>('0' + glen);
        put_digits(out + written, v, 10);
        written += 10;
        room -= need;
    }
    *outlen = written;
    return MASQ_OK;
}

// Reverses masquerade group by group: "30000000180" under the key "AB" has length 3, and 180 XORed
// with 0x42 is 246, which rotates back to 123. A valid input has 11 characters plus a multiple of
// 10.
extern "C" int demasquerade(const char *key, const char *in, int inlen, char *out, int *outlen) {
    if (policy_overrides.demasq != nullptr)
        return policy_overrides.demasq(key, in, inlen, out, outlen);
    masq_key_t mk;
    if (!masq_key(key, &mk)) return MASQ_BAD_KEY;
    if (in == nullptr || out == nullptr || outlen == nullptr || inlen < 0) return MASQ_BAD_INPUT;
    int room = *outlen;
    int written = 0;
    for (int off = 0; off < inlen;) {
        int left = inlen - off;
        int d = 9;
        // Only 10-digit groups with one length digit before the last are a
        // masked form; anything else would restore to other digits.
        if (left <= 11) {
            if (left != 11 || in[off] < '1' || in[off] > '9') return MASQ_BAD_INPUT;
            d = in[off] - '0';
            off++;
        }
        if (room < d) return MASQ_BAD_INPUT;
        if (!all_digits(in + off, 10)) return MASQ_BAD_INPUT;
        // Ten digits can reach 9999999999, which needs 64 bits; a value above UINT32_MAX cannot
        // come from masquerade.
        uint64_t w = 0;
        for (int i = 0; i < 10; i++) w = w * 10 + static_cast<uint64_t>(in[off + i] - '0');
        if (w > UINT32_MAX) return MASQ_BAD_INPUT;
        uint32_t number = rotr(static_cast<uint32_t>(w) ^ mk.k, mk.s);
        // The number must fit the stated digit count, otherwise put_digits would silently drop its
        // leading digits. A different key often ends here.
        if (d < 10 && number >= POW10[d]) return MASQ_BAD_INPUT;
        put_digits(out + written, number, d);
        written += d;
        room -= d;
        off += 10;
    }
    *outlen = written;
    return MASQ_OK;
}
