// satpool: SATPOOL sections, the send and reply rewriting, loading of
// stored, legacy and imported entries, and the XML export (see sat.h).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "config/confkeys.h"
#include "config/confreader.h"
#include "config/dynconf.h"
#include "config/settings.h"
#include "foundation/charset.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/ssl.h"
#include "foundation/timeutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "store/localstores.h"
#include "store/persist.h"
#include "store/qestore.h"
#include "store/sat.h"
#include "store/storage.h"

// Builds the pools from the configuration, rewrites the addresses of messages and replies, and
// moves entries in from files and out again. satpool_createall comes first, since no pool can be
// found or made until it has created the list. A sent message goes from sat_create to
// sat_db_create, which calls back satentry_populate_from_qe; a reply goes from sat_restore to
// sat_db_restore, which calls back satentry_copy_to_qe. Stored records and spool files meet in
// sat_add_entry, which decides what may enter the index. satpools_shutdown saves what is needed,
// and satpools_free then releases the memory.
sat_hooks_t sat_hooks{};

namespace {

constexpr int LOGS = XLOG_SAT;
constexpr int LOGC = XLOG_CONNECTOR;
// Replaces the destination in the keys of a pool with IGNORE_DESTADDR, so all its correspondents
// share one list and a reply is matched by its pool address alone.
constexpr const char *IGNORED_DEST_KEY = "x";
constexpr const char *MSG_ADDRESS_ADDED = "added SAT pool address";
constexpr const char *MSG_RANGE_NOT_NUMBERS =
    "%s: Range limits %s and %s differ in more than digits, ignored!\n";
constexpr const char *MSG_RANGE_TOO_WIDE =
    "%s: Range limits %s and %s are too far apart, ignored!\n";
// Tails longer than this do not fit the 64-bit arithmetic of a range.
constexpr size_t MAX_TAIL_DIGITS = 18;

// The pool list: created by the first satpool_createall, read by every
// connector thread. Pools are only appended (on the main thread, before the
// connectors that name them are built) and freed at the very end, so readers
// find them without a lock; the lock serialises the appends with the walks.
mutex_t *pools_lock = nullptr;
std::vector<satpool_t *> *pools = nullptr;
// A refresh that shortens a lifetime does not lower this, as entries made under the longer one may
// still exist. Only satpools_free sets it back to 0.
std::atomic<int> largest_expire{0};

// Frees its buffer at the end of the scope, which covers the early returns and continues below. It
// cannot be copied, because two copies would free the same buffer.
struct Vbuf {
    vbuf_t vb;
    Vbuf() { vbuf_init0(&vb); }
    ~Vbuf() { vbuf_freeptr(&vb); }
    Vbuf(const Vbuf &) = delete;
    Vbuf &operator=(const Vbuf &) = delete;
    const char *str() const { return vbuf_tostring(&vb); }
    int len() const { return vbuf_length(&vb); }
};

const char *nameno(connectorchild_t *cc) {
    const char *n = cc != nullptr && sat_hooks.nameno != nullptr ? sat_hooks.nameno(cc) : nullptr;
    return n != nullptr ? n : "(-)";
}

// Callers walk a copy with pools_lock already released, so what they call may take pool locks or
// look up pools by name. The pointers in the copy hold until satpools_free. Before the first
// satpool_createall the result is empty.
std::vector<satpool_t *> pools_snapshot() {
    std::vector<satpool_t *> out;
    if (pools_lock == nullptr) return out;
    mutex_lock(pools_lock);
    if (pools != nullptr) out = *pools;
    mutex_unlock(pools_lock);
    return out;
}

bool is_separator(char c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Adds to the search list only. satpool_contains reads the sorted copy that satpool_createone
// takes afterwards, so an address added later than that would be handed out but not recognised in
// a reply.
void add_address(satpool_t *pool, const std::string &address) {
    pool->addresses.push_back(address);
    periodic_log(MSG_ADDRESS_ADDED, nullptr);
}

// One "low-high" range; the number of addresses added.
int add_range(satpool_t *pool, const std::string &low, const std::string &high) {
    static const char *FN = "satpool_setaddresses";
    xlog(LOGS | XLOG_DEBUG2, SAT_MSG_RANGE, FN, low.c_str(), high.c_str());
    // The ends are compared position by position, so they need the same length: "98-102" is
    // ignored, while "098-102" gives five addresses.
    if (low.size() != high.size()) {
        xlog(LOGS | XLOG_ERROR, SAT_MSG_RANGE_LENGTHS, FN, low.c_str(), high.c_str());
        return 0;
    }
    if (low == high) {
        xlog(LOGS | XLOG_DEBUG, SAT_MSG_SINGLETON, FN, pool->name.c_str(), low.c_str());
        add_address(pool, low);
        return 1;
    }
    // Splits off what both ends share, which may hold characters other than digits. For "46700098"
    // and "46700102" the prefix is "46700", the tails are "098" and "102" and the width is 3. The
    // ends differ here, so a tail is never empty.
    size_t prefix = 0;
    while (prefix < low.size() && low[prefix] == high[prefix]) prefix++;
    const std::string lowtail = low.substr(prefix), hightail = high.substr(prefix);
    const int width = static_cast<int>(lowtail.size());
    auto digits = [](const std::string &s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(lowtail) || !digits(hightail)) {
        xlog(LOGS | XLOG_ERROR, MSG_RANGE_NOT_NUMBERS, FN, low.c_str(), high.c_str());
        return 0;
    }
    // The largest 18-digit tail, 999999999999999999, is below the 64-bit limit of about 9.2 *
    // 10^18, so neither the conversions nor the subtraction below can overflow. Only the differing
    // tail counts; the whole address may be longer.
    if (lowtail.size() > MAX_TAIL_DIGITS) {
        xlog(LOGS | XLOG_ERROR, MSG_RANGE_TOO_WIDE, FN, low.c_str(), high.c_str());
        return 0;
    }
    const long long from = std::strtoll(lowtail.c_str(), nullptr, 10);
    long long to = std::strtoll(hightail.c_str(), nullptr, 10);
    // The high end is honoured; a range never gives more than a million.
    if (to - from >= SATPOOL_MAX_RANGE) {
        // The last value is included, hence the - 1: "0000000" to "9999999" is cut to end at
        // 0999999, exactly a million addresses.
        to = from + SATPOOL_MAX_RANGE - 1;
        xlog(LOGS | XLOG_WARNING, SAT_MSG_LARGE_RANGE, FN, pool->name.c_str(), low.c_str(),
             high.c_str(), static_cast<int>(prefix), low.c_str(), width, to);
    }
    char buf[64];
    int n = 0;
    // When the low end is greater than the high end the loop does not run and the range adds
    // nothing.
    for (long long v = from; v <= to; v++) {
        // Padding to the width keeps leading zeros: 98 with width 3 becomes "098", which gives
        // 46700098 after the prefix.
        snprintf(buf, sizeof buf, "%0*lld", width, v);
        // A carry past the tails' width would leave the range's form.
        if (strlen(buf) != static_cast<size_t>(width)) break;
        add_address(pool, low.substr(0, prefix) + buf);
        n++;
    }
    return n;
}

// Gets the lines of an address file from config_read. Each line takes the same syntax as the
// ADDRESSRANGE value itself.
int read_range_line(void *ctx, vbuf_t *line) {
    auto *pool = static_cast<satpool_t *>(ctx);
    satpool_setaddresses(pool, vbuf_tostring(line));
    return 0;
}

void shuffle(std::vector<std::string> &v) {
    std::mt19937_64 rng(ssl_random());
    std::shuffle(v.begin(), v.end(), rng);
}

// Runs for new and existing pools alike. Flags start from 0, so a key removed from the section
// switches its flag off at the next refresh. The values are read before the lock is taken, which
// keeps senders waiting only for the assignments and the shuffle.
void apply_settings(satpool_t *pool, conf_section_t *section) {
    int flags = 0;
    if (dynconf3_section_get_long_value(section, CONF_SAT_THREADED, 0) > 0)
        flags |= SATPOOL_THREADED;
    if (dynconf3_section_get_long_value(section, CONF_SAT_QUOTEDREPLY, 0) > 0)
        flags |= SATPOOL_QUOTEDREPLY;
    if (dynconf3_section_get_long_value(section, CONF_SAT_IGNORE_DESTADDR, 0) > 0)
        flags |= SATPOOL_IGNORE_DESTADDR;
    if (dynconf3_section_get_long_value(section, CONF_SAT_RANDOM, 0) > 0) flags |= SATPOOL_RANDOM;
    if (dynconf3_section_get_long_value(section, CONF_SAT_SOFTFAIL, 0) > 0)
        flags |= SATPOOL_SOFTFAIL;
    const int64_t minutes =
        dynconf3_section_get_long_value(section, CONF_SAT_EXPIRE, SATPOOL_DEFAULT_EXPIRE_MINUTES);
    mutex_lock(pool->lock);
    pool->flags = flags;
    // The default of 4320 minutes becomes 259200 seconds. The upper bound, 35791394 minutes, gives
    // 2147483640 seconds and still fits an int. A negative value becomes 0, which makes new
    // entries due at once.
    pool->expire = static_cast<int>(std::clamp<int64_t>(minutes, 0, INT32_MAX / 60) * 60);
    // Only the search order changes; the sorted copy stays usable for satpool_contains. A list's
    // current may now point at a different address, which matters little, as it is just where the
    // next search starts.
    if (flags & SATPOOL_RANDOM) shuffle(pool->addresses);
    mutex_unlock(pool->lock);
    if (pool->expire > largest_expire.load()) largest_expire.store(pool->expire);
}

struct CreateAll {
    int result = 0;
};

// A failing section is remembered, but the walk goes on, so the other pools are still created or
// refreshed.
void create_section(const char *name, conf_section_t *section, void *arg) {
    if (satpool_createone(name, section) != 0) static_cast<CreateAll *>(arg)->result = -1;
}

// A null text leaves the field as it was; a negative length means the text is NUL-terminated.
void set_text(vbuf_t **field, const char *text, int len) {
    if (text == nullptr) return;
    vbuf_setvbuf(field, text, len < 0 ? static_cast<int>(strlen(text)) : len);
}

bool empty(const vbuf_t *vb) {
    return vb == nullptr || vbuf_length(vb) == 0;
}

// An option's value into an entry field when the message has it (values the
// message lacks leave a reused entry's earlier ones).
void field_from_option(connectorchild_t *cc, vbuf_t **field, QE *qe, int key, const char *what) {
    int len = 0;
    const char *v = qe_option_get2(qe, key, &len);
    if (v == nullptr) return;
    vbuf_setvbuf(field, v, len);
    xlog(LOGC | XLOG_DEBUG2, SAT_MSG_SETTING_FIELD, "satentry_populate_from_qe", nameno(cc), what,
         vbuf_tostring(*field));
}

// An empty field leaves the message's own option alone; otherwise the stored value replaces it.
void option_from_field(connectorchild_t *cc, QE *qe, int key, const vbuf_t *field,
                       const char *name) {
    if (empty(field)) return;
    xlog(LOGC | XLOG_DEBUG2, SAT_MSG_SETTING, "satentry_copy_to_qe", nameno(cc), name,
         vbuf_tostring(field));
    qe_option_replace2(qe, key, vbuf_tostring(field), vbuf_length(field));
}

}  // namespace

extern "C" {

// ---- pools ----

int satpool_createall(dynconf3_t *dc3, int init_db) {
    static const char *FN = "satpool_createall";
    // The lock doubles as the mark that the list exists. Both are made before any section is
    // applied, because satpool_createone refuses to work without them.
    if (pools_lock == nullptr) {
        xlog(LOGS | XLOG_DEBUG, SAT_MSG_CREATING_LIST, FN);
        pools_lock = mutex_create();
        pools = new std::vector<satpool_t *>();
        if (init_db) {
            const int r = sat_db_init();
            if (r != 0) return r;
        }
    }
    CreateAll all;
    dynconf3_foreach_section(dc3, CONF_SECTION_SATPOOL, create_section, &all);
    xlog(LOGS | XLOG_DEBUG, SAT_MSG_RETURNING, FN, all.result);
    return all.result;
}

// An existing pool only gets its settings applied: ADDRESSRANGE is read at creation and ignored by
// a refresh. A new pool is listed only if it has at least one address.
int satpool_createone(const char *name, conf_section_t *section) {
    static const char *FN = "satpool_createone";
    if (name == nullptr || pools_lock == nullptr) return -1;
    xlog(LOGS | XLOG_DEBUG2, SAT_MSG_CREATING_POOL, FN, name);
    satpool_t *pool = satpool_find_silently(name);
    if (pool == nullptr) {
        auto fresh = std::make_unique<satpool_t>();
        fresh->name = name;
        fresh->lock = mutex_create();
        sat_db_pool_init(fresh.get());
        xlog(LOGS | XLOG_DEBUG2, SAT_MSG_POOL_AT, FN, static_cast<void *>(fresh.get()));
        vbuf_t *range = nullptr;
        dynconf3_section_get_string_value(section, CONF_SAT_ADDRESSRANGE, &range);
        satpool_setaddresses(fresh.get(), vbuf_notnull(range));
        if (fresh->addresses.empty()) {
            xlog(LOGS | XLOG_ERROR, SAT_MSG_INVALID_RANGE, FN, name, vbuf_notnull(range));
            vbuf_destroy(range);
            // The pool is not in the list yet, so no one else can hold it. Its maps and lock have
            // to be released by hand, since deleting the pool does not do that.
            sat_db_pool_clear(fresh.get());
            mutex_destroy(fresh->lock);
            return -1;
        }
        vbuf_destroy(range);
        // satpool_contains searches by halves and needs this byte order, in which "10" comes
        // before "9". The copy has to be taken before apply_settings, which may shuffle addresses.
        std::sort(fresh->addresses.begin(), fresh->addresses.end());
        fresh->sorted = fresh->addresses;
        fresh->first_address = fresh->sorted.front();
        fresh->last_address = fresh->sorted.back();
        xlog(LOGS | XLOG_DEBUG2, SAT_MSG_FIRST_LAST, FN, fresh->first_address.c_str(),
             fresh->last_address.c_str());
        pool = fresh.release();
        // Listed only when its addresses are final, because satpool_contains reads the sorted copy
        // without a lock.
        mutex_lock(pools_lock);
        pools->push_back(pool);
        mutex_unlock(pools_lock);
    }
    apply_settings(pool, section);
    return 0;
}

// Splits the text at commas and white space into single addresses and ranges: "100-102,200" adds
// 100, 101, 102 and 200 and returns 4. A leading '@' names a file to read instead. Ranges that
// add_range ignores do not stop the rest.
int satpool_setaddresses(satpool_t *pool, const char *addressrange) {
    static const char *FN = "satpool_setaddresses";
    if (pool == nullptr || addressrange == nullptr) return 0;
    const size_t before = pool->addresses.size();
    if (addressrange[0] == '@') {
        std::string path = addressrange + 1;
        // A relative path is taken from vorndir when that is set.
        if (!path.empty() && path[0] != '/' && vorndir != nullptr)
            path = std::string(vorndir) + "/" + path;
        config_read(path.c_str(), pool, read_range_line);
        // The lines were added through nested calls, so the count comes from the growth of the
        // list.
        return static_cast<int>(pool->addresses.size() - before);
    }
    const std::string text = addressrange;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        while (i < n && is_separator(text[i])) i++;
        if (i >= n) break;
        size_t start = i;
        while (i < n && !is_separator(text[i]) && text[i] != '-') i++;
        std::string low = text.substr(start, i - start);
        if (i < n && text[i] == '-') {
            // Separators may follow the hyphen, so "100- 102" is a range too; the hyphen itself
            // has to come directly after the low end.
            i++;
            while (i < n && is_separator(text[i])) i++;
            start = i;
            while (i < n && !is_separator(text[i])) i++;
            std::string high = text.substr(start, i - start);
            if (high.empty()) break;  // a missing high end at the end adds nothing
            add_range(pool, low, high);
            continue;
        }
        if (low.empty()) continue;
        xlog(LOGS | XLOG_DEBUG2, SAT_MSG_USES_ADDRESS, FN, pool->name.c_str(), low.c_str());
        add_address(pool, low);
    }
    return static_cast<int>(pool->addresses.size() - before);
}

satpool_t *satpool_find_silently(const char *name) {
    if (name == nullptr || *name == '\0') return nullptr;
    // Names are compared exactly. satpool_createone looks here before it creates, so a name stands
    // for one pool.
    for (satpool_t *p : pools_snapshot())
        if (p->name == name) return p;
    return nullptr;
}

satpool_t *satpool_find(const char *name) {
    satpool_t *p = satpool_find_silently(name);
    if (p == nullptr) xlog(LOGS | XLOG_DEBUG2, SAT_MSG_NOT_FOUND, __func__, name ? name : "");
    return p;
}

// The whole text has to match: "+46701" is not found in a pool that holds "46701".
int satpool_contains(const satpool_t *pool, const char *address) {
    if (pool == nullptr || address == nullptr) return 0;
    return std::binary_search(pool->sorted.begin(), pool->sorted.end(), std::string(address)) ? 1
                                                                                              : 0;
}

int satpool_size(const satpool_t *pool) {
    return pool != nullptr ? static_cast<int>(pool->addresses.size()) : 0;
}

const char *satpool_get_name(const satpool_t *pool) {
    return pool != nullptr ? pool->name.c_str() : "";
}

// Calls func with no lock held, so func takes the pool's lock itself when it needs it.
void sat_for_all_pools(void (*func)(satpool_t *pool, void *arg), void *arg) {
    if (func == nullptr) return;
    for (satpool_t *p : pools_snapshot()) func(p, arg);
}

int satpools_largest_expire(void) {
    return largest_expire.load();
}

// ---- rewriting ----

void satentry_populate_from_qe(connectorchild_t *cc, satentry_t *entry, QE *qe, satpool_t *pool,
                               int incoming, const vbuf_t *destaddr) {
    static const char *FN = "satentry_populate_from_qe";
    if (entry == nullptr || qe == nullptr || pool == nullptr) return;
    if (pool->flags & SATPOOL_THREADED) {
        // Asks for an id only when the message has none yet. If there is still none, the reference
        // stays as it was.
        if (qe->id_s[0] == '\0') qe_db_getid(qe);
        if (qe->id_s[0] != '\0') {
            set_text(&entry->reference, qe->id_s, -1);
            xlog(LOGC | XLOG_DEBUG2, SAT_MSG_SETTING_FIELD, FN, nameno(cc), "reference", qe->id_s);
        }
        field_from_option(cc, &entry->messageid, qe, QSP_KW_MESSAGEID, "messageid");
        field_from_option(cc, &entry->references, qe, QSP_KW_REFERENCES, "references");
        if (pool->flags & SATPOOL_QUOTEDREPLY) {
            int len = 0;
            const char *msg = qe_option_get2(qe, QSP_KW_MESSAGE, &len);
            if (msg != nullptr) {
                const int charcode = qe_option_getint(qe, QSP_KW_CHARCODE, 0);
                Vbuf utf8;
                // The converted text is stored, and the message's own character code is kept
                // beside it for the reply.
                xstrcharset2(msg, len, charcode, 32, &utf8.vb);
                vbuf_setvbuf(&entry->origmessage, utf8.str(), utf8.len());
                entry->origmessage_charset = charcode;
                xlog(LOGC | XLOG_DEBUG2, SAT_MSG_SETTING_FIELD, FN, nameno(cc), "origmessage",
                     utf8.str());
            }
        }
        // The key "x" no longer tells who the message went to, so the real destination is saved
        // here. That makes sense only with THREADED: otherwise one entry serves a sender's
        // messages to every correspondent, and the field could name just the latest.
        if ((pool->flags & SATPOOL_IGNORE_DESTADDR) && destaddr != nullptr) {
            vbuf_setvbuf(&entry->destaddr, vbuf_tostring(destaddr), vbuf_length(destaddr));
            xlog(LOGC | XLOG_DEBUG2, SAT_MSG_SAVING_DESTADDR, FN, nameno(cc),
                 vbuf_tostring(destaddr));
        }
    }
    // Names are stored as the sent message has them; satentry_copy_to_qe swaps the two for the
    // reply.
    field_from_option(cc, &entry->sourcefullname, qe, QSP_KW_SOURCEFULLNAME, "sourcefullname");
    field_from_option(cc, &entry->destfullname, qe, QSP_KW_DESTFULLNAME, "destfullname");
    int len = 0;
    const char *subject = qe_option_get2(qe, QSP_KW_SUBJECT, &len);
    // Stored ready for the reply: "Hello" becomes "Re: Hello".
    if (subject != nullptr) {
        Vbuf s;
        vbuf_append(&s.vb, "Re: ");
        vbuf_append2(&s.vb, subject, len);
        vbuf_setvbuf(&entry->subject, s.str(), s.len());
    }
    Vbuf route;
    // The user's ROUTESAT is only the default, and only for incoming messages. A value in the
    // message itself replaces it below.
    if (incoming && cc != nullptr && sat_hooks.user_routesat != nullptr)
        sat_hooks.user_routesat(cc, &route.vb);
    const char *r = qe_option_get2(qe, QSP_KW_ROUTESAT, &len);
    if (r != nullptr) {
        // Emptied first, because appending would join the message's route to the user's.
        vbuf_freeptr(&route.vb);
        vbuf_init0(&route.vb);
        vbuf_append2(&route.vb, r, len);
    }
    // With neither source giving a route, a reused entry keeps the one it had.
    if (route.len() > 0) {
        vbuf_setvbuf(&entry->route, route.str(), route.len());
        xlog(LOGC | XLOG_DEBUG, SAT_MSG_REPLIES_ROUTED, FN, nameno(cc), route.str());
    }
    const char *user = qe_option_get2(qe, QSP_KW_USERNAME, &len);
    // Unlike the fields above, this one is overwritten even when the message has no value, so a
    // reused entry does not keep an earlier message's user.
    vbuf_setvbuf(&entry->username, user != nullptr ? user : "", user != nullptr ? len : 0);
    // Changes the sort key of both expiry sets, so the entry must be in neither when this function
    // is called. sat_db_create takes it out before and inserts it after.
    entry->expire = xgetsecs2(__func__) + pool->expire;
}

void satentry_copy_to_qe(connectorchild_t *cc, satentry_t *entry, QE *qe, vbuf_t *pooladdr,
                         vbuf_t *correspondent, int is_dlr) {
    static const char *FN = "satentry_copy_to_qe";
    if (entry == nullptr || qe == nullptr) return;
    // The pool address gives way to the original sender, which sends the reply back to where the
    // conversation began.
    if (pooladdr != nullptr && entry->sourceaddr != nullptr) {
        xlog(LOGC | XLOG_DEBUG, SAT_MSG_REPLACING_DEST, FN, nameno(cc),
             vbuf_tostring(entry->sourceaddr));
        Vbuf copy;
        vbuf_append2(&copy.vb, vbuf_tostring(entry->sourceaddr), vbuf_length(entry->sourceaddr));
        vbuf_setvbuf(&pooladdr, copy.str(), copy.len());
    }
    const satpool_t *pool = entry->list != nullptr ? entry->list->pool : nullptr;
    // Pools with IGNORE_DESTADDR do not check who replies. When a destination was saved at
    // sending, the reply is made to come from that address, whatever source it arrived with.
    if (pool != nullptr && (pool->flags & SATPOOL_IGNORE_DESTADDR) && !empty(entry->destaddr) &&
        correspondent != nullptr) {
        xlog(LOGC | XLOG_DEBUG2, SAT_MSG_REPLACING_SOURCE, FN, nameno(cc),
             vbuf_tostring(entry->destaddr));
        vbuf_setvbuf(&correspondent, vbuf_tostring(entry->destaddr), vbuf_length(entry->destaddr));
    }
    option_from_field(cc, qe, QSP_KW_XUSERNAME, entry->username, "XUSERNAME");
    // Only ORIGID is left out for a delivery report; the other options are set for it as well.
    if (!is_dlr) option_from_field(cc, qe, QSP_KW_ORIGID, entry->reference, "ORIGID");
    option_from_field(cc, qe, QSP_KW_INREPLYTO, entry->messageid, "INREPLYTO");
    option_from_field(cc, qe, QSP_KW_REFERENCES, entry->references, "REFERENCES");
    // A route already on the message takes precedence over the stored one.
    if (qe_option_get(qe, QSP_KW_ROUTE) == nullptr)
        option_from_field(cc, qe, QSP_KW_ROUTE, entry->route, "ROUTE");
    option_from_field(cc, qe, QSP_KW_QUOTEDREPLY, entry->origmessage, "QUOTEDREPLY");
    // Sender and recipient trade places in a reply, so each stored name goes to the opposite side.
    option_from_field(cc, qe, QSP_KW_DESTFULLNAME, entry->sourcefullname, "DESTFULLNAME");
    option_from_field(cc, qe, QSP_KW_SOURCEFULLNAME, entry->destfullname, "SOURCEFULLNAME");
    option_from_field(cc, qe, QSP_KW_SUBJECT, entry->subject, "SUBJECT");
}

int sat_create(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, vbuf_t *destaddr) {
    static const char *FN = "sat_create";
    // Here and below, 0 without a rewrite means the message goes on with its own source address.
    if (qe == nullptr || sourceaddr == nullptr || vbuf_length(sourceaddr) == 0) return 0;
    satpool_t *pool = cc != nullptr && sat_hooks.create_pool != nullptr
                          ? sat_hooks.create_pool(cc, incoming)
                          : nullptr;
    if (pool == nullptr) return 0;
    if (pool->addresses.empty()) {
        xlog(LOGC | XLOG_ERROR, SAT_MSG_NO_USABLE_RANGE, FN, nameno(cc), pool->name.c_str());
        return 0;
    }
    // The lock covers only the flag, which a refresh may change, and is released again because
    // sat_db_create takes it itself.
    mutex_lock(pool->lock);
    const bool ignore = (pool->flags & SATPOOL_IGNORE_DESTADDR) != 0;
    mutex_unlock(pool->lock);
    const char *destkey = ignore ? IGNORED_DEST_KEY : (destaddr ? vbuf_tostring(destaddr) : "");
    xlog(LOGC | XLOG_DEBUG2, SAT_MSG_LOOKING_DEST, FN, nameno(cc), destkey);
    return sat_db_create(cc, qe, pool, sourceaddr, destkey, destaddr, incoming);
}

int sat_restore(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, vbuf_t *destaddr) {
    static const char *FN = "sat_restore";
    if (qe == nullptr || cc == nullptr || sat_hooks.lookup_pools == nullptr) return 0;
    std::vector<satpool_t *> lookup;
    sat_hooks.lookup_pools(cc, incoming, &lookup);
    if (lookup.empty()) return 0;
    const bool is_dlr = qe_option_getint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL) == QSP_MSGTYPE_DLR;
    // A report travels the other way: its source is the pool address. The
    // lookup works on copies, handed back once a pool holds the address.
    Vbuf dlr_pool, dlr_corr;
    vbuf_t *pooladdr = destaddr, *corr = sourceaddr;
    // Say sender 100 wrote to 555 as pool address 900. The report has source 900 and destination
    // 555, so the pool address is taken from the source and 555 is the correspondent. After a hit
    // the copies hold 100 and 555, and the report is handed back with source 555 and destination
    // 100, like a reply.
    if (is_dlr) {
        if (sourceaddr != nullptr)
            vbuf_append2(&dlr_pool.vb, vbuf_tostring(sourceaddr), vbuf_length(sourceaddr));
        if (destaddr != nullptr)
            vbuf_append2(&dlr_corr.vb, vbuf_tostring(destaddr), vbuf_length(destaddr));
        pooladdr = &dlr_pool.vb;
        corr = &dlr_corr.vb;
    }
    if (pooladdr == nullptr || corr == nullptr) return 0;
    satinfo_t info{cc, qe, corr, pooladdr, 0};
    for (satpool_t *pool : lookup) {
        // A configured name with no pool behind it is skipped, and the remaining pools are still
        // tried.
        if (pool == nullptr) continue;
        // Needs no lock, as the sorted addresses do not change once the pool is listed.
        if (!satpool_contains(pool, vbuf_tostring(pooladdr))) {
            xlog(LOGC | XLOG_DEBUG2, SAT_MSG_NOT_IN_POOL, FN, nameno(cc), vbuf_tostring(pooladdr),
                 pool->name.c_str());
            continue;
        }
        mutex_lock(pool->lock);
        const bool ignore = (pool->flags & SATPOOL_IGNORE_DESTADDR) != 0;
        mutex_unlock(pool->lock);
        std::string corrkey = ignore ? IGNORED_DEST_KEY : vbuf_tostring(corr);
        xlog(LOGC | XLOG_DEBUG2, SAT_MSG_LOOKING_SOURCE, FN, nameno(cc), corrkey.c_str(),
             vbuf_tostring(pooladdr), pool->name.c_str());
        sat_db_restore(cc, pool, &info, pooladdr, corr, corrkey.c_str(), is_dlr);
        if (is_dlr) {
            // Crosses back: the correspondent becomes the source and the former pool address the
            // destination. When no entry was found the copies are unchanged, so the message keeps
            // its addresses.
            if (sourceaddr != nullptr)
                vbuf_setvbuf(&sourceaddr, vbuf_tostring(corr), vbuf_length(corr));
            if (destaddr != nullptr)
                vbuf_setvbuf(&destaddr, vbuf_tostring(pooladdr), vbuf_length(pooladdr));
        }
        // The first pool that holds the address decides, even if it has no entry for it; later
        // pools are not asked.
        return info.rc;
    }
    return 0;
}

// ---- loading ----

int sat_add_entry(satpool_t *pool, const char *destaddr, satentry_t *entry, time_t now) {
    static const char *FN = "sat_add_entry";
    if (entry == nullptr) return -1;
    // An entry needs a destination key, both addresses and an expiry to be indexed. An expire of
    // -1 counts as missing.
    bool ok = pool != nullptr && destaddr != nullptr && *destaddr != '\0' &&
              !empty(entry->sourceaddr) && !empty(entry->sat_sourceaddr) && entry->expire != -1;
    // Uses the same limit as sat_db_expire: an entry that would be expired at once is not taken
    // in.
    if (ok && now >= entry->expire) {
        xlog(LOGS | XLOG_DEBUG2, SAT_MSG_EXPIRED_RECORD, FN, static_cast<long long>(entry->expire),
             static_cast<long long>(now));
        ok = false;
    }
    // The configured range may have changed since the record was written. sat_restore passes over
    // a pool that does not hold the address, so such an entry could never be found by a reply.
    if (ok && !satpool_contains(pool, vbuf_tostring(entry->sat_sourceaddr))) {
        xlog(LOGS | XLOG_DEBUG, SAT_MSG_OLD_RECORD, FN, vbuf_tostring(entry->sat_sourceaddr));
        ok = false;
    }
    // Once added, the entry belongs to its list. A refused duplicate is still ours and is freed
    // with the other rejects.
    if (ok && sat_db_add_if_new(pool, destaddr, entry) == 0) return 0;
    satentry_free(entry);
    return -1;
}

// Frees the entry when the pool is unknown too, so the caller must not touch it after any result.
int sat_add_for_pool(const char *poolname, const char *destaddr, satentry_t *entry, time_t now) {
    satpool_t *pool = satpool_find(poolname);
    if (pool == nullptr) {
        satentry_free(entry);
        return -1;
    }
    return sat_add_entry(pool, destaddr, entry, now);
}

int sat_add_loaded(const char *key, int keylen, const char *value, int valuelen, int flags,
                   time_t now) {
    Vbuf poolname, destkey;
    satentry_t *entry = storage_unpack_sat(value, valuelen, &poolname.vb, &destkey.vb);
    if (entry == nullptr) return -1;
    // The record's key becomes the entry's uuid, so that later saves and the removal address the
    // same record. With a key of another length the entry stays without one.
    if (keylen == SAT_UUID_SIZE && key != nullptr) {
        memcpy(entry->uuid, key, SAT_UUID_SIZE);
        entry->has_uuid = 1;
    }
    entry->flags |= flags;
    periodic_log(SAT_MSG_LOADED_DB, nullptr);
    // The record's own flag tells the store it need not be written again.
    return sat_add_for_pool(poolname.str(), destkey.str(), entry, now);
}

// Reads one entry from text lines, each tried against the known keys; a line that matches none is
// passed over. Everything is collected before the pool is chosen, so the order of the lines does
// not matter.
int satentry_load(satpool_t *pool, const char *name, time_t now) {
    static const char *FN = "satentry_load";
    if (name == nullptr) return -1;
    FILE *fp = fopen(name, "r");
    if (fp == nullptr) {
        xlog(LOGS | XLOG_DEBUG, SAT_MSG_FILE_OPEN, FN, name);
        return -1;
    }
    satentry_t *entry = satentry_create();
    Vbuf poolname, destkey, line, value;
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t got;
    while ((got = getline(&buf, &cap, fp)) > 0) {
        while (got > 0 && (buf[got - 1] == '\n' || buf[got - 1] == '\r')) buf[--got] = '\0';
        xlog(LOGS | XLOG_DEBUG2, SAT_MSG_READ_LINE, FN, buf);
        struct Field {
            const char *key;
            vbuf_t **field;
        };
        // Two keys are easily confused: "destaddr" is the destination key of the list and goes to
        // a local buffer, while "origdestaddr" is the saved real destination and goes to
        // entry->destaddr.
        const Field fields[] = {
            {"destaddr", nullptr},
            {"sourceaddr", &entry->sourceaddr},
            {"sat", &entry->sat_sourceaddr},
            {"username", &entry->username},
            {"reference", &entry->reference},
            {"references", &entry->references},
            {"route", &entry->route},
            {"messageid", &entry->messageid},
            {"sourcefullname", &entry->sourcefullname},
            {"destfullname", &entry->destfullname},
            {"subject", &entry->subject},
            {"origdestaddr", &entry->destaddr},
        };
        vbuf_freeptr(&value.vb);
        vbuf_init0(&value.vb);
        if (persist_parsestring(buf, "poolname", &poolname.vb)) continue;
        if (persist_parsestring(buf, "origmessage", &value.vb)) {
            // The quoted text is written in hex, since it may contain line breaks that would end
            // the line. Text that does not decode leaves the field unset.
            Vbuf bin;
            if (vbuf_init_from_hex(&bin.vb, value.str(), value.len()) >= 0)
                vbuf_setvbuf(&entry->origmessage, bin.str(), bin.len());
            continue;
        }
        int charset = 0;
        if (persist_parseint(buf, "origmessage_charset", &charset)) {
            entry->origmessage_charset = charset;
            continue;
        }
        time_t expire = 0;
        if (persist_parsetime(buf, "expire", &expire)) {
            entry->expire = expire;
            continue;
        }
        for (const Field &f : fields) {
            if (!persist_parsestring(buf, f.key, &value.vb)) continue;
            if (f.field == nullptr) {
                vbuf_freeptr(&destkey.vb);
                vbuf_init0(&destkey.vb);
                vbuf_append2(&destkey.vb, value.str(), value.len());
            } else {
                vbuf_setvbuf(f.field, value.str(), value.len());
            }
            break;
        }
    }
    free(buf);
    fclose(fp);
    // The file goes before the entry is judged, so an expired or duplicate entry does not come
    // back at the next start. An accepted one is saved by sat_db_add_if_new.
    unlink(name);
    periodic_log(SAT_MSG_LOADED_FILE, nullptr);
    satpool_t *use = pool;
    // A pool named in the file wins over the one passed in. If that name is unknown the entry is
    // dropped, not put into the caller's pool.
    if (poolname.len() > 0 && (use == nullptr || use->name != poolname.str()))
        use = satpool_find(poolname.str());
    if (use == nullptr) {
        xlog(LOGS | XLOG_DEBUG2, SAT_MSG_FILE_NO_POOL, FN, poolname.str(), name);
        satentry_free(entry);
        return -1;
    }
    entry->flags |= SATENTRY_SPOOLFILE;
    set_text(&entry->filename, name, -1);
    return sat_add_entry(use, destkey.str(), entry, now);
}

// ---- life cycle ----

void satpools_expire(void) {
    if (pools_snapshot().empty()) return;
    sat_db_expire(xgetsecs2(__func__));
}

// Format 0 makes sat_db_persist save the entries; no output file is needed.
void satpools_persistall(void) {
    satarg_t arg{0, nullptr, xgetsecs2(__func__), nullptr};
    sat_db_persist(&arg);
}

void satpools_shutdown(void) {
    const int n = static_cast<int>(pools_snapshot().size());
    xlog(LOGS | XLOG_DEBUG, SAT_MSG_SAVING_POOLS, __func__, n);
    // With persistfiles set, sat_db_create and sat_db_restore have saved each change as it was
    // made. Without it the entries are written only here, which has to happen before the store is
    // shut down.
    if (!persistfiles) satpools_persistall();
    sat_db_shutdown();
}

// Connectors keep plain pointers to pools, so none may run any more. Only memory is released: the
// stored records stay for the next start.
void satpools_free(void) {
    if (pools_lock == nullptr) return;
    xlog(LOGS | XLOG_DEBUG, SAT_MSG_CLEAR_POOLS, __func__, static_cast<int>(pools->size()));
    for (satpool_t *p : *pools) {
        sat_db_pool_clear(p);
        mutex_destroy(p->lock);
        delete p;
    }
    delete pools;
    pools = nullptr;
    mutex_destroy(pools_lock);
    // Back to null, the mark satpool_createall tests, so a later call would build a new list.
    pools_lock = nullptr;
    largest_expire.store(0);
}

// Writes the entries of all pools as <sat> elements, with no enclosing element of its own. Without
// a file it does nothing and still answers 0.
int sat_export(FILE *fp) {
    xlog(LOGS | XLOG_DEBUG, SAT_MSG_EXPORT, __func__, static_cast<int>(pools_snapshot().size()));
    if (fp == nullptr) return 0;
    satarg_t arg{1, fp, xgetsecs2(__func__), nullptr};
    sat_db_persist(&arg);
    return 0;
}

// Builds the whole element in memory and writes it in one call. It takes no lock itself:
// sat_db_persist calls it with the pool lock held, which keeps the entry from changing meanwhile.
void sat_persist_xml(FILE *fp, const char *poolname, const char *destaddr,
                     const satentry_t *entry) {
    if (fp == nullptr || entry == nullptr) return;
    Vbuf out;
    vbuf_append(&out.vb, "<sat>\n");
    persist_appendxml_string(&out.vb, "pool", poolname);
    // This is the destination key, "x" in a pool with IGNORE_DESTADDR; the saved real destination
    // is written as origdestaddr further down.
    persist_appendxml_string(&out.vb, "destaddr", destaddr);
    persist_appendxml_int(&out.vb, "id", entry->id);
    persist_appendxml_int(&out.vb, "origmessage_charset", entry->origmessage_charset);
    persist_appendxml_int(&out.vb, "expire", static_cast<int64_t>(entry->expire));
    persist_appendxml_vbuf(&out.vb, "sourceaddr", entry->sourceaddr);
    persist_appendxml_vbuf(&out.vb, "sat_sourceaddr", entry->sat_sourceaddr);
    persist_appendxml_vbuf(&out.vb, "reference", entry->reference);
    persist_appendxml_vbuf(&out.vb, "username", entry->username);
    persist_appendxml_vbuf(&out.vb, "route", entry->route);
    persist_appendxml_vbuf(&out.vb, "messageid", entry->messageid);
    persist_appendxml_vbuf(&out.vb, "references", entry->references);
    // Hex keeps line breaks and markup characters in the quoted text from disturbing the XML.
    persist_appendxml_vbuf_hex(&out.vb, "origmessage", entry->origmessage);
    persist_appendxml_vbuf(&out.vb, "sourcefullname", entry->sourcefullname);
    persist_appendxml_vbuf(&out.vb, "destfullname", entry->destfullname);
    persist_appendxml_vbuf(&out.vb, "subject", entry->subject);
    persist_appendxml_vbuf(&out.vb, "origdestaddr", entry->destaddr);
    vbuf_append(&out.vb, "</sat>\n");
    fwrite(out.str(), 1, static_cast<size_t>(out.len()), fp);
}

}  // extern "C"
