// throttling: see throttling.h.
#include "policy/throttling.h"

#include <cbor.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/dynconf.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/ssl.h"
#include "foundation/timeutil.h"
#include "foundation/unitvalue.h"
#include "foundation/vbuffmt.h"
#include "foundation/vbuftype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "policy/throttle.h"
#include "store/ldb.h"

namespace {

// Decides whether a message exceeds a number of messages per time span, counted separately for
// each combination of chosen message options. throttling_init turns the configuration into
// sections. throttling_check picks one by name or walks a general list; check_section then hashes
// the key options, finds the window in a stripe or loads it from the store, tests its oldest stamp
// and turns a refusal into a verdict. Stripe locks guard the windows, while sections and lists are
// read unlocked, so throttling_init and throttling_cleanup must not overlap with checks or trims.
// throttling_trim drops expired windows.
constexpr int MAX_STEPS = 256;     // stamps a window keeps at most
constexpr int MAX_KEYS = 255;      // option numbers a key is built from
constexpr long MAX_LIMIT = 65536;  // LIMIT above this is lowered
constexpr uint32_t MAX_SPAN = 604800;
// Lock stripes per section: checks of keys in different stripes never wait
// for each other.
constexpr int STRIPES = 64;
// Disk trim budget per section and tick.
constexpr long TRIM_BUDGET_NS = 9999;

struct digest_t {
    unsigned char b[32];
    bool operator==(const digest_t &o) const { return memcmp(b, o.b, sizeof b) == 0; }
};
struct digest_hash {
    size_t operator()(const digest_t &d) const {
        size_t h;
        // The bytes of a SHA-256 digest are evenly spread already, so the first few serve as the
        // hash without more mixing.
        memcpy(&h, d.b, sizeof h);
        return h;
    }
};

// One window: a ring of wall-clock seconds, 0 for an empty slot; slot next
// is written next and, once the ring is full, holds the oldest stamp.
struct entry_t {
    int next = 0;
    int counter = 0;  // messages of the current group (limit2 > 1)
    // limit is the size of ts and limit2 the number of messages one stamp stands for, so a limit
    // beyond MAX_STEPS still fits in a bounded ring.
    int limit = 1;
    int limit2 = 1;
    std::vector<time_t> ts;
};

struct stripe_t {
    std::mutex lock;  // guards entries, irrelevant_at and the store records of its keys
    // References into this map stay valid until the element is erased, which trimming does under
    // the same lock; a window may therefore be used just while the lock is held.
    std::unordered_map<digest_t, entry_t, digest_hash> entries;
    time_t irrelevant_at = 0;  // earliest second a cached entry may have expired
};

// The configured values of a section. Written only by throttling_init
// (threads paused), read by the checks without a lock.
struct config_t {
    int mode = TM_DEALERS_CHOICE;
    int limit = 1;  // 0: LIMIT 0, every message gets the verdict
    int limit2 = 1;
    uint32_t timespan = 60;
    // Option numbers in configured order. build_key joins the values in this order, so reordering
    // the keys gives different digests and starts new windows.
    std::vector<int> keys;
    std::string reason, reroute_to;
};

// Owns its store and closes it on destruction. The stripe locks make it immovable, so sections
// change hands as unique_ptrs and by_name can hold plain pointers.
struct section_t {
    std::string name;
    config_t conf;
    ldb_t *db = nullptr;
    stripe_t stripes[STRIPES];
    ~section_t() { ldb_close(db); }
};

// The sections in configuration order, their index by name and the general
// lists. Replaced only by throttling_init while the instance threads are
// paused; read by the checks without a lock.
std::vector<std::unique_ptr<section_t>> sections;
// Points into sections and must be rebuilt whenever that list changes. std::less<> allows lookups
// by string_view without building a string.
std::map<std::string, section_t *, std::less<>> by_name;
std::vector<std::string> list_in, list_out;

std::atomic<throttling_test_t> test_verdict{nullptr};
std::atomic<int (*)(const char *)> connector_exists{nullptr};

// Indexed by mode value, with TM_REROUTE as the upper bound in throttling_mode_name, so order and
// count must follow the TM_ constants.
const char *const MODE_NAMES[] = {"DEALERS CHOICE", "REJECT", "DELAY", "LOG", "DROP", "REROUTE"};
const char *const VERDICT_NAMES[] = {"PASS", "REJECT", "DROP", "REROUTE"};

void copy_text(char *dst, size_t size, const std::string &s) {
    snprintf(dst, size, "%s", s.c_str());
}

std::string human(long secs) {
    vbuf_t vb;
    vbuf_init0(&vb);
    vbuf_append_human_delta_time(&vb, secs > 0 ? static_cast<unsigned>(secs) : 0);
    std::string s = vbuf_notnull(&vb);
    vbuf_freeptr(&vb);
    return s;
}

// Refusals come in bursts within one second: the text of the last second
// formatted on this thread is kept (the local time conversion dominates a
// refusal's cost otherwise).
std::string local_time(time_t t) {
    thread_local time_t cached_at = -1;
    thread_local std::string cached;
    if (t == cached_at) return cached;
    vbuf_t vb;
    vbuf_init0(&vb);
    calc_prototime(&vb, t, 0, nullptr, 0);
    cached = vbuf_notnull(&vb);
    cached_at = t;
    vbuf_freeptr(&vb);
    return cached;
}

// --- the window -------------------------------------------------------------

int oldest_index(const entry_t &e) {
    // Slots from next on are either the oldest stamps or still empty, so the first filled one is
    // the oldest. With limit 4, stamps in slots 0 to 2 and next 3, slot 3 is empty and the scan
    // wraps to 0. An empty ring yields next, whose stamp is 0.
    for (int i = 0; i < e.limit; i++) {
        int ix = (e.next + i) % e.limit;
        if (e.ts[ix] != 0) return ix;
    }
    return e.next;
}

// The slot before next was written last; adding e.limit keeps the index from going negative when
// next is 0. The result is 0 for an empty ring, and limit must not be 0.
time_t newest_of(const entry_t &e) {
    return e.ts[(e.next + e.limit - 1) % e.limit];
}

void entry_reset(entry_t &e, int limit, int limit2) {
    e.limit = limit;
    e.limit2 = limit2;
    e.next = 0;
    e.counter = 0;
    e.ts.assign(static_cast<size_t>(limit), 0);
}

// Only the first message of each group of limit2 is stamped.
void entry_add_ts(entry_t &e, time_t now) {
    bool stamp = true;
    if (e.limit2 > 1) {
        // With limit2 3 the counter runs 0, 1, 2, so messages 1, 4 and 7 are stamped and those
        // between leave the ring alone.
        stamp = e.counter == 0;
        e.counter = (e.counter + 1) % e.limit2;
    }
    if (!stamp) return;
    e.ts[e.next] = now;
    e.next = (e.next + 1) % e.limit;
}

// Re-spreads the stamps over a ring of nl slots standing for nr messages
// each, oldest first; when the new ring is smaller the newest survive.
void entry_update_limit(entry_t &e, int nl, int nr) {
    if (nl == e.limit && nr == e.limit2) return;
    const int first = oldest_index(e);
    time_t ts = e.ts[first];
    if (ts == 0) {
        entry_reset(e, nl, nr);
        return;
    }
    // Stamps 10, 20, 30, 40 of one message each become 20, 40 when a slot stands for two messages;
    // going from two per slot to one turns 10, 20 into 10, 10, 20, 20. A group takes the latest of
    // its stamps, so regrouping does not let it expire early.
    std::vector<time_t> fresh(static_cast<size_t>(nl), 0);
    int p = (first + 1) % e.limit;
    int step = e.limit2;
    int n = 0;
    for (;;) {
        // Each old stamp stands for limit2 messages; it fills as many new
        // slots as whole groups of nr fit into what it and the stamps
        // before it stood for.
        while (nr <= step) {
            fresh[n] = ts;
            // Wrapping overwrites the oldest entries once the new ring is full; n then points at
            // the oldest survivor.
            n = (n + 1) % nl;
            step -= nr;
        }
        // The walk ends after one full round or at the first empty slot, which follows the newest
        // stamp in a ring that is not yet full.
        if (p == first || e.ts[p] == 0) break;
        ts = e.ts[p];
        p = (p + 1) % e.limit;
        step += e.limit2;
    }
    e.ts = std::move(fresh);
    e.next = n % nl;
    // Groups start afresh in the new ring, so the next message that passes is stamped.
    e.counter = 0;
    e.limit = nl;
    e.limit2 = nr;
}

// --- the stored record -----------------------------------------------------

bool definite_text(const cbor_item_t *item, const char *text) {
    if (!cbor_isa_string(item) || !cbor_string_is_definite(item)) return false;
    size_t n = cbor_string_length(item);
    return n == strlen(text) && memcmp(cbor_string_handle(item), text, n) == 0;
}

bool definite_text_key(const cbor_item_t *item) {
    return cbor_isa_string(item) && cbor_string_is_definite(item);
}

// Checks that every length a CBOR value declares fits in what is left of
// the input, before the library allocates room for it: a damaged record
// that claims four billion stamps must cost nothing. Returns the position
// after the value at pos, or 0 when it is malformed, truncated or nested
// too deep.
size_t cbor_wellformed(const unsigned char *b, size_t len, size_t pos, int depth) {
    // The depth limit bounds the recursion, and 0 can mean failure because a valid value ends at
    // least one byte after its start.
    if (depth > 16 || pos >= len) return 0;
    const unsigned major = b[pos] >> 5, info = b[pos] & 31u;
    pos++;
    uint64_t arg = info;
    // The values 24 to 27 announce 1, 2, 4 or 8 argument bytes, highest first: 0x19 0x01 0x00 has
    // info 25 and yields 256.
    if (info >= 24 && info <= 27) {
        const size_t n = size_t{1} << (info - 24);
        if (len - pos < n) return 0;
        arg = 0;
        for (size_t i = 0; i < n; i++) arg = arg << 8 | b[pos + i];
        pos += n;
    } else if (info >= 28 && info <= 30) {
        return 0;
    }
    const bool indefinite = info == 31;
    switch (major) {
        case 0:
        case 1:
            return indefinite ? 0 : pos;
        case 2:
        case 3:
            if (indefinite) {
                while (pos < len && b[pos] != 0xff) {
                    // Chunks must have the type of the enclosing string and a definite length of
                    // their own, so chunked strings do not nest.
                    if ((b[pos] >> 5) != major || (b[pos] & 31u) == 31) return 0;
                    pos = cbor_wellformed(b, len, pos, depth + 1);
                    if (pos == 0) return 0;
                }
                return pos < len ? pos + 1 : 0;
            }
            // Comparing with the bytes left, instead of adding to pos first, keeps a huge declared
            // length from overflowing.
            return arg <= len - pos ? pos + static_cast<size_t>(arg) : 0;
        case 4:
        case 5: {
            if (indefinite) {
                while (pos < len && b[pos] != 0xff) {
                    // A map is read in pairs; a break after a lone key is then parsed as its value
                    // and fails in the default case.
                    for (int k = 0; k < (major == 5 ? 2 : 1); k++) {
                        pos = cbor_wellformed(b, len, pos, depth + 1);
                        if (pos == 0) return 0;
                    }
                }
                return pos < len ? pos + 1 : 0;
            }
            const uint64_t items = major == 5 ? arg * 2 : arg;
            // Testing arg by itself catches a doubled count that wraps: 2^63 pairs would make
            // items 0, but arg still exceeds the bytes left.
            if (arg > len - pos || items > len - pos) return 0;  // each item takes a byte
            for (uint64_t k = 0; k < items; k++) {
                pos = cbor_wellformed(b, len, pos, depth + 1);
                if (pos == 0) return 0;
            }
            return pos;
        }
        case 6:
            return indefinite ? 0 : cbor_wellformed(b, len, pos, depth + 1);
        default:  // simple values and floats; a lone break is malformed
            return indefinite ? 0 : pos;
    }
}

// Writes the stamps oldest first, the order load and trim_record rely on, and returns the length,
// or 0 when buf is too small.
size_t encode(const entry_t &e, unsigned char *buf, size_t size) {
    const int first = oldest_index(e);
    int count = (e.next + e.limit - first) % e.limit;
    // next equals the oldest slot when the ring is full, so a difference of 0 stands for limit
    // stamps: with limit 4, next 3 and first 0 give 3, while next 2 and first 2 give 4.
    if (count == 0) count = e.limit;
    size_t at = 0;
    auto put = [&](size_t n) {
        if (n == 0) return false;
        at += n;
        return true;
    };
    auto text = [&](const char *s) {
        size_t len = strlen(s);
        if (!put(cbor_encode_string_start(len, buf + at, size - at))) return false;
        if (size - at < len) return false;
        memcpy(buf + at, s, len);
        at += len;
        return true;
    };
    if (!put(cbor_encode_indef_map_start(buf + at, size - at))) return 0;
    if (!text("times")) return 0;
    if (!put(cbor_encode_array_start(static_cast<size_t>(count), buf + at, size - at))) return 0;
    for (int i = 0; i < count; i++) {
        uint64_t v = static_cast<uint64_t>(e.ts[(first + i) % e.limit]);
        if (!put(cbor_encode_uint64(v, buf + at, size - at))) return 0;
    }
    if (e.limit2 > 1) {
        if (e.counter != 0) {
            if (!text("counter")) return 0;
            if (!put(cbor_encode_uint16(static_cast<uint16_t>(e.counter), buf + at, size - at)))
                return 0;
        }
        if (!text("limit2")) return 0;
        if (!put(cbor_encode_uint16(static_cast<uint16_t>(e.limit2), buf + at, size - at)))
            return 0;
    }
    if (!put(cbor_encode_break(buf + at, size - at))) return 0;
    return at;
}

void save(section_t *s, const digest_t &key, const entry_t &e) {
    // A stamp takes up to 9 bytes, one for the type and 8 for the value, so 256 of them need 2304;
    // the other 48 cover the map framing, key texts and small numbers.
    unsigned char buf[16 + MAX_STEPS * 9 + 32];
    size_t n = encode(e, buf, sizeof buf);
    if (n == 0) return;
    ldb_update_record3(s->db, reinterpret_cast<const char *>(key.b), sizeof key.b,
                       reinterpret_cast<const char *>(buf), static_cast<int>(n));
}

void remove_record(section_t *s, const digest_t &key) {
    ldb_update_record3(s->db, reinterpret_cast<const char *>(key.b), sizeof key.b, nullptr, 0);
}

// The stored window, adapted to the section's current ring; false when the
// store has none (or one that counts as absent).
bool load(section_t *s, const digest_t &key, entry_t &e) {
    if (s->db == nullptr) return false;
    vbuf_t vb;
    vbuf_init0(&vb);
    int rc = ldb_read_vbuf2(s->db, reinterpret_cast<const char *>(key.b), sizeof key.b, &vb);
    int len = vbuf_length(&vb);
    xlog(XLOG_DEBUG2, throttling_msg::READING, "throttling_load", static_cast<void *>(s->db),
         key.b[0], key.b[1], static_cast<int>(sizeof key.b), rc == 0 ? len : -1);
    if (rc != 0 || len <= 0) {
        vbuf_freeptr(&vb);
        return false;
    }
    const config_t &c = s->conf;
    throttling_record_t rec;
    // Passing c.limit makes the decoder keep the newest stamps that fit in the current ring. rec
    // has its own copy of them, so vb can be freed right after.
    int d = throttling_record_decode(reinterpret_cast<const unsigned char *>(vbuf_tostring(&vb)),
                                     static_cast<size_t>(len), c.limit, &rec);
    vbuf_freeptr(&vb);
    if (d == -2)
        xlog(XLOG_WARNING, throttling_msg::BAD_RECORD, "throttling_load", s->name.c_str(), key.b[0],
             key.b[1]);
    if (d != 0) return false;
    entry_reset(e, c.limit, c.limit2);
    for (int i = 0; i < rec.nstamps; i++) e.ts[i] = static_cast<time_t>(rec.stamps[i]);
    // A full set of stamps puts next back at 0, the oldest; 3 stamps in a ring of 4 put it at slot
    // 3, the first empty one.
    e.next = rec.nstamps % c.limit;
    if (rec.has_limit2) {
        // Values from the store are forced into range, since limit2 is used as a divisor below and
        // in entry_add_ts.
        e.limit2 = static_cast<int>(std::clamp<uint64_t>(rec.limit2, 1, MAX_STEPS));
        xlog(XLOG_DEBUG2, throttling_msg::RESTORED_LIMIT2, "throttling_load", e.limit2);
    }
    if (rec.has_counter) {
        e.counter = static_cast<int>(rec.counter % static_cast<uint64_t>(e.limit2));
        xlog(XLOG_DEBUG2, throttling_msg::RESTORED_COUNTER, "throttling_load", e.counter);
    }
    // When the record brought its own limit2, the stamps are still grouped that way; this regroups
    // them for the configured one.
    entry_update_limit(e, c.limit, c.limit2);
    return true;
}

// --- configuring ------------------------------------------------------------

std::string store_name(const std::string &name) {
    std::string n = "throttle-" + name;
    std::replace(n.begin(), n.end(), '/', '-');
    return n;
}

std::string section_string(conf_section_t *cs, conf_name_t key, bool *found) {
    vbuf_t *vb = nullptr;
    int f = 0;
    dynconf3_section_get_string_value_or_empty(cs, key, &vb, &f);
    std::string v = vbuf_notnull(vb);
    vbuf_destroy(vb);
    if (found != nullptr) *found = f != 0;
    return v;
}

bool parse_mode(const char *fn, const std::string &name, const std::string &v, config_t &c) {
    static const char *const plain[] = {"REJECT", "DELAY", "LOG", "DROP"};
    static const int modes[] = {TM_REJECT, TM_DELAY, TM_LOG, TM_DROP};
    // c starts as a copy of the previous values, so an old target must go before another mode is
    // set.
    c.reroute_to.clear();
    if (v.empty()) {
        c.mode = TM_DEALERS_CHOICE;
    } else if (v == "REROUTE") {
        xlog(XLOG_WARNING, throttling_msg::REROUTE_SYNTAX, fn, name.c_str());
        return false;
    } else if (v.compare(0, 8, "REROUTE:") == 0) {
        std::string target = v.substr(8);
        if (target.empty()) {
            xlog(XLOG_WARNING, throttling_msg::REROUTE_EMPTY, fn, name.c_str());
            return false;
        }
        int (*exists)(const char *) = connector_exists.load();
        if (exists != nullptr && exists(target.c_str()) == 0) {
            xlog(XLOG_WARNING, throttling_msg::REROUTE_MISSING, fn, name.c_str(), target.c_str());
            return false;
        }
        c.reroute_to = target;
        c.mode = TM_REROUTE;
    } else {
        size_t i = 0;
        while (i < 4 && v != plain[i]) i++;
        if (i == 4) {
            xlog(XLOG_WARNING, throttling_msg::UNKNOWN_MODE, fn, v.c_str(), name.c_str());
            return false;
        }
        c.mode = modes[i];
    }
    xlog(XLOG_DEBUG, throttling_msg::USES_MODE, fn, name.c_str(), throttling_mode_name(c.mode));
    return true;
}

bool parse_keys(const char *fn, const std::string &name, const std::string &v, config_t &c) {
    std::vector<int> keys;
    size_t i = 0;
    auto sep = [](char ch) { return ch == ',' || isspace(static_cast<unsigned char>(ch)); };
    while (isspace(static_cast<unsigned char>(v[i]))) i++;
    while (i < v.size()) {
        size_t start = i;
        while (i < v.size() && !sep(v[i])) i++;
        std::string kw = v.substr(start, i - start);
        while (i < v.size() && sep(v[i])) i++;
        if (kw.empty()) break;
        if (static_cast<int>(keys.size()) == MAX_KEYS) {
            xlog(XLOG_WARNING, throttling_msg::TOO_MANY_KEYS, fn, name.c_str());
            return false;
        }
        int key = qsp_getkey(kw.c_str());
        // One unknown option name makes the section invalid; skipping it instead would merge
        // windows that the full key list keeps separate.
        if (key <= 0) {
            xlog(XLOG_DEBUG2, throttling_msg::UNKNOWN_KEY, fn, name.c_str(), kw.c_str());
            return false;
        }
        xlog(XLOG_DEBUG2, throttling_msg::USES_KEY, fn, name.c_str(), kw.c_str());
        keys.push_back(key);
    }
    // An empty list is logged but is no failure: the keys from the previous configuration stay in
    // force.
    if (keys.empty())
        xlog(XLOG_ERROR, throttling_msg::NO_KEYS, fn, name.c_str());
    else
        c.keys = std::move(keys);
    return true;
}

bool parse_timespan(const char *fn, const std::string &name, const std::string &v, config_t &c) {
    int64_t values[2] = {0, 0};
    int count = 0;
    char unit = 0;
    if (dynconf_parse_rotate_values("TIMESPAN", v.c_str(), values, &count, &unit) != 0)
        return false;
    if (count > 1) {
        xlog(XLOG_WARNING, throttling_msg::BAD_TIMESPAN, fn, v.c_str(), name.c_str());
        return false;
    }
    int64_t unit_secs = dynconf_time_unit(unit);
    // Larger counts skip the multiplication, which could overflow, and get a value just above the
    // maximum so that the next test lowers them. MAX_SPAN is seven days: 7 * 86400 = 604800.
    int64_t span =
        values[0] > static_cast<int64_t>(MAX_SPAN) ? MAX_SPAN + 1 : values[0] * unit_secs;
    if (span > MAX_SPAN) {
        xlog(XLOG_INFO, throttling_msg::TIMESPAN_LOWERED, fn, v.c_str(), name.c_str());
        span = MAX_SPAN;
    }
    // Below a minute only when asked for in seconds with a lower-case s.
    if (unit != 's' && span < 60) span = 60;
    c.timespan = static_cast<uint32_t>(span);
    xlog(XLOG_DEBUG, throttling_msg::USES_TIMESPAN, fn, name.c_str(), static_cast<int>(span));
    return true;
}

// Splits a limit above 256 into stamps times messages per stamp, looking for the smallest
// remainder. For 1000, d = 3 would need 333 stamps and d = 4 gives exactly 250, so limit is 250
// and limit2 is 4.
void factor_limit(long value, int *limit, int *limit2) {
    if (value <= MAX_STEPS) {
        *limit = static_cast<int>(value);
        *limit2 = 1;
        return;
    }
    // The start value of d matters when the loop does not run: 65536 starts at 256, beyond the
    // loop's bound, and becomes 256 * 256. best_r starts above the remainders that can occur, as
    // those are below d.
    long d = value / MAX_STEPS, best_d = d, best_r = MAX_STEPS;
    for (; d <= 255; d++) {
        long q = value / d, r = value % d;
        if (q > MAX_STEPS) continue;
        if (q < d) break;
        if (r < best_r) {
            best_r = r;
            best_d = d;
        }
        if (r == 0) break;
    }
    *limit2 = static_cast<int>(best_d);
    *limit = static_cast<int>(std::min<long>(value / best_d, MAX_STEPS));
    // Where grouping brings no gain, single stamps are used: 257 splits into 2 * 128, which fits
    // the ring as 256 slots of one message.
    if (*limit * *limit2 <= MAX_STEPS) {
        *limit *= *limit2;
        *limit2 = 1;
    }
}

void parse_limit(const char *fn, const std::string &name, long value, config_t &c) {
    if (value > MAX_LIMIT) {
        xlog(XLOG_WARNING, throttling_msg::LIMIT_LOWERED, fn, name.c_str(), value);
        value = MAX_LIMIT;
    }
    // A negative limit acts as 0, which check_section handles without keeping a window.
    if (value < 0) value = 0;
    factor_limit(value, &c.limit, &c.limit2);
    if (c.limit2 < 2)
        xlog(XLOG_DEBUG, throttling_msg::USES_LIMIT, fn, name.c_str(), c.limit);
    else
        xlog(XLOG_DEBUG2, throttling_msg::RESOLUTION, fn, c.limit2, c.limit, c.limit * c.limit2);
}

// Configures from the section's values; false (logged) when it is invalid.
bool configure(section_t *s, conf_section_t *cs) {
    const char *fn = "throttling_config_init";
    // The values are parsed into a copy, so s->conf changes in one step after the last parser has
    // succeeded.
    config_t c = s->conf;
    if (!parse_mode(fn, s->name, section_string(cs, CONF_THROTTLE_MODE, nullptr), c)) return false;
    if (!parse_keys(fn, s->name, section_string(cs, CONF_THROTTLE_KEYS, nullptr), c)) return false;
    if (!parse_timespan(fn, s->name, section_string(cs, CONF_THROTTLE_TIMESPAN, nullptr), c))
        return false;
    parse_limit(fn, s->name,
                static_cast<long>(dynconf3_section_get_long_value(cs, CONF_THROTTLE_LIMIT, 1)), c);
    c.reason = section_string(cs, CONF_THROTTLE_REASON, nullptr);
    std::string keynames;
    for (size_t i = 0; i < c.keys.size(); i++) {
        if (i > 0) keynames += ", ";
        const char *kw = qsp_getkeyword(c.keys[i]);
        keynames += kw != nullptr ? kw : std::to_string(c.keys[i]);
    }
    const int combined = c.limit * c.limit2;
    std::string target = c.mode == TM_REROUTE ? " (with target `" + c.reroute_to + "')" : "";
    xlog_throttle(s->name.c_str(), XLOG_INFO, throttling_msg::USING, throttling_mode_name(c.mode),
                  target.c_str(), combined, combined >= 2 ? "s" : "", human(c.timespan).c_str(),
                  static_cast<int>(c.keys.size()), c.keys.size() >= 2 ? "s" : "", keynames.c_str());
    s->conf = std::move(c);
    return true;
}

struct init_arg_t {
    std::vector<std::unique_ptr<section_t>> *next;
};

void init_section(const char *name, conf_section_t *cs, void *arg) {
    auto *a = static_cast<init_arg_t *>(arg);
    // Moving the section out of the old list keeps its cached windows and open store across a
    // reload. It leaves a null pointer behind, which the test for old skips and by which
    // throttling_init tells what was taken over.
    std::unique_ptr<section_t> s;
    for (auto &old : sections)
        if (old && old->name == name) s = std::move(old);
    if (!s) {
        s = std::make_unique<section_t>();
        s->name = name;
    }
    if (!configure(s.get(), cs)) {
        xlog(XLOG_WARNING, throttling_msg::REMOVING, "throttling_init", name);
        return;  // freed here; its store stays on disk
    }
    // A section taken over already has its store open. Opening comes after configure, so an
    // invalid new section does not touch the disk.
    if (s->db == nullptr) s->db = ldb_open(store_name(s->name).c_str());
    a->next->push_back(std::move(s));
}

std::vector<std::string> general_list(dynconf3_t *dc3, conf_name_t key) {
    std::vector<std::string> out;
    pbuf_t *pb = pbuf_create(4, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
    dynconf3_append_pbuf(dc3, key, CONF_TYPE_STRING, pb);
    for (int i = 0; i < pbuf_size(pb); i++)
        out.emplace_back(vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(pb, i))));
    pbuf_free(pb);
    return out;
}

// --- checking ----------------------------------------------------------------

// SHA-256 with the digest fetched once and a context per thread: every
// check digests its key, and fetching the digest each time costs more than
// digesting.
int sha256(const void *bytes, size_t n, unsigned char *out) {
    static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                             EVP_MD_CTX_free);
    if (md == nullptr || !ctx) return ssl_sha256_digest(bytes, n, out);
    unsigned int len = 0;
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), bytes, n) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out, &len) != 1 || len != 32)
        return ssl_sha256_digest(bytes, n, out);
    return 0;
}

void build_key(const section_t *s, const QE *qe, digest_t *out) {
    std::string k;
    // A missing option still adds its slash, which keeps positions apart: a value x for the first
    // of two keys gives x//, for the second /x/.
    for (int key : s->conf.keys) {
        int len = 0;
        const char *v = qe_option_get2(qe, key, &len);
        if (v != nullptr && len > 0) k.append(v, static_cast<size_t>(len));
        k += '/';
    }
    if (sha256(k.data(), k.size(), out->b) != 0) memset(out->b, 0, sizeof out->b);
}

std::string describe(const QE *qe) {
    std::string d = "message";
    auto add = [&](const char *label, const char *v) {
        if (v != nullptr && *v != '\0') {
            d += label;
            d += v;
        }
    };
    add(" id ", qe_id_s(qe));
    add(" sent by ", qe_option_get(qe, QSP_KW_USERNAME));
    add(" from ", qe_option_get(qe, QSP_KW_SOURCEADDR));
    add(" to ", qe_option_get(qe, QSP_KW_DESTADDR));
    return d;
}

section_t *find_section(const char *name) {
    auto it = by_name.find(std::string_view(name));
    return it != by_name.end() ? it->second : nullptr;
}

// Called with the stripe's lock held.
entry_t &find_entry(section_t *s, stripe_t &st, const digest_t &key) {
    const config_t &c = s->conf;
    auto it = st.entries.find(key);
    if (it == st.entries.end()) {
        entry_t e;
        if (!load(s, key, e)) entry_reset(e, c.limit, c.limit2);
        it = st.entries.emplace(key, std::move(e)).first;
    }
    // A reload can change the limits while windows stay cached, so a window is fitted to them when
    // it is next used.
    entry_update_limit(it->second, c.limit, c.limit2);
    return it->second;
}

int check_section(section_t *s, const QE *qe, int incoming, time_t now,
                  throttling_result_t *result) {
    const config_t &c = s->conf;
    xlog(XLOG_DEBUG, throttling_msg::ENTER, "throttling_check", s->name.c_str());
    int mode = c.mode;
    // An unset mode rejects incoming messages and delays outgoing ones.
    if (mode == TM_DEALERS_CHOICE) mode = incoming ? TM_REJECT : TM_DELAY;
    time_t first_ok = 0;
    bool pass = false;
    if (c.limit == 0) {
        // LIMIT 0: nothing ever fits in the window, and none is kept.
        first_ok = now + c.timespan + 1;
    } else {
        digest_t key;
        build_key(s, qe, &key);
        // The first digest byte picks the stripe; trim_record must use the same formula to arrive
        // at the same lock.
        stripe_t &st = s->stripes[key.b[0] % STRIPES];
        std::lock_guard<std::mutex> g(st.lock);
        entry_t &e = find_entry(s, st, key);
        // Slot next is either empty, thus 0 and long past, or holds the oldest stamp. With a span
        // of 60 and an oldest stamp of 1000, second 1060 is still refused and 1061 passes, which
        // is also the value of first_ok.
        const time_t oldest = e.ts[e.next];
        if (oldest + static_cast<time_t>(c.timespan) < now) {
            entry_add_ts(e, now);
            pass = true;
        } else {
            first_ok = oldest + c.timespan + 1;
        }
        // Written while the stripe is locked, so another check or a trim of the same key cannot
        // put an older state in the store.
        if (pass || mode == TM_DELAY || mode == TM_LOG) save(s, key, e);
        // Renewed once it has passed; a value still ahead stays, as trimming needs the earliest
        // second.
        if (st.irrelevant_at < now) st.irrelevant_at = now + c.timespan;
    }
    if (pass) return THROTTLING_PASS;
    // The stripe's lock is released by now, so formatting and logging do not hold up other checks.
    const long delay = static_cast<long>(first_ok - now);
    const std::string when = local_time(first_ok);
    if (log_get_level() >= XLOG_DEBUG2)
        xlog(XLOG_DEBUG2, throttling_msg::OK_AT, "throttling_verdict", when.c_str(),
             human(delay).c_str());
    const std::string what = describe(qe);
    const char *log = s->name.c_str();
    int verdict = THROTTLING_PASS;
    switch (mode) {
        case TM_REJECT:
            xlog_throttle(log, XLOG_INFO, throttling_msg::REJECTING, what.c_str(), when.c_str());
            verdict = THROTTLING_REJECT;
            break;
        case TM_DELAY:
            // The longest delay wins when several sections are checked in turn, so the result must
            // be initialised before the first check. The verdict stays PASS, and later sections
            // are still asked.
            if (delay > result->delay) result->delay = static_cast<int>(delay);
            xlog_throttle(log, XLOG_DEBUG, throttling_msg::DELAYING, what.c_str(),
                          human(delay).c_str(), when.c_str());
            break;
        case TM_LOG:
            xlog_throttle(log, XLOG_DEBUG, throttling_msg::TRIGGERED, what.c_str(),
                          human(delay).c_str());
            break;
        case TM_DROP:
            xlog_throttle(log, XLOG_INFO, throttling_msg::DROPPING, what.c_str(), when.c_str());
            verdict = THROTTLING_DROP;
            break;
        case TM_REROUTE:
            xlog_throttle(log, XLOG_INFO, throttling_msg::REROUTING, what.c_str(),
                          c.reroute_to.c_str(), human(delay).c_str());
            copy_text(result->reroute, sizeof result->reroute, c.reroute_to);
            verdict = THROTTLING_REROUTE;
            break;
        default:
            break;
    }
    // The configured reason replaces the standard text for a rejection alone; drops and reroutes
    // get the verdict name followed by the section name.
    if (verdict == THROTTLING_REJECT && !c.reason.empty())
        copy_text(result->text, sizeof result->text, c.reason);
    else if (verdict != THROTTLING_PASS)
        snprintf(result->text, sizeof result->text, "%s by %s", throttling_verdict_name(verdict),
                 s->name.c_str());
    return verdict;
}

int check_names(const std::vector<std::string> &names, QE *qe, int incoming, time_t now,
                throttling_result_t *result) {
    // The first verdict other than PASS ends the walk. Sections that passed the message before it
    // have already counted it, so the order of the list matters.
    for (const std::string &n : names) {
        int v = throttling_check(n.c_str(), qe, incoming, now, result);
        if (v != THROTTLING_PASS) return v;
    }
    return THROTTLING_PASS;
}

// --- trimming ----------------------------------------------------------------

struct trim_info_t {
    section_t *obj;
    std::chrono::steady_clock::time_point profdata;
    bool interrupted;  // the last record examined let the pass go on
    int count;
    time_t now;
};

bool trim_record(const char *key, size_t keylen, const char *value, size_t valuelen, time_t,
                 void *arg) {
    auto *ti = static_cast<trim_info_t *>(arg);
    section_t *s = ti->obj;
    throttling_record_t rec;
    int d = throttling_record_decode(reinterpret_cast<const unsigned char *>(value), valuelen,
                                     MAX_STEPS, &rec);
    // Stamps are stored oldest first, so the last one is the newest; 0 makes a record without
    // usable stamps look long expired.
    const time_t newest =
        d == 0 && rec.nstamps > 0 ? static_cast<time_t>(rec.stamps[rec.nstamps - 1]) : 0;
    const time_t span = s->conf.timespan;
    digest_t k;
    memset(k.b, 0, sizeof k.b);
    memcpy(k.b, key, std::min(keylen, sizeof k.b));
    {
        stripe_t &st = s->stripes[k.b[0] % STRIPES];
        std::lock_guard<std::mutex> g(st.lock);
        // A cached window is newer than the walk's snapshot and decides;
        // a record that does not decode is of no use to any check.
        auto it = keylen == sizeof k.b ? st.entries.find(k) : st.entries.end();
        const bool cached = it != st.entries.end();
        const time_t last = cached ? newest_of(it->second) : newest;
        if ((!cached && d != 0) || last + span < ti->now) {
            if (cached) st.entries.erase(it);
            ldb_update_record3(s->db, key, static_cast<int>(keylen), nullptr, 0);
            ti->count++;
        }
    }
    // The time runs from the start of the walk and is tested after the record has been handled, so
    // even a slow store advances by one record per call.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - ti->profdata)
                  .count();
    ti->interrupted = ns <= TRIM_BUDGET_NS;
    return ti->interrupted;
}

void trim_section(section_t *s, time_t now) {
    trim_info_t ti{s, std::chrono::steady_clock::now(), false, 0, now};
    int examined = s->db != nullptr ? ldb_foreach(s->db, trim_record, &ti) : 0;
    if (ti.count > 0)
        xlog(XLOG_PROFILING | XLOG_INFO, "throttle `%s' trimmed %d record%s from disk\n",
             s->name.c_str(), ti.count, ti.count == 1 ? "" : "s");
    if (examined > 0 && ti.interrupted) return;
    const time_t span = s->conf.timespan;
    int removed = 0;
    for (stripe_t &st : s->stripes) {
        std::lock_guard<std::mutex> g(st.lock);
        if (st.entries.empty() || now < st.irrelevant_at) continue;
        // Starts at now + span and is lowered by the survivors: with a span of 60 at second 1000,
        // newest stamps of 950 and 980 give 1010 as the time of the next scan.
        st.irrelevant_at = now + span;
        for (auto it = st.entries.begin(); it != st.entries.end();) {
            const time_t newest = newest_of(it->second);
            if (now >= newest + span) {
                remove_record(s, it->first);
                it = st.entries.erase(it);
                removed++;
            } else {
                st.irrelevant_at = std::min(st.irrelevant_at, newest + span);
                ++it;
            }
        }
    }
    if (removed > 0) {
        xlog(XLOG_DEBUG, throttling_msg::TRIMMED, "throttling_trim", s->name.c_str(), removed,
             removed >= 2 ? "s" : "");
        xlog(XLOG_PROFILING | XLOG_INFO, "throttle `%s' trimmed %d record%s from memory\n",
             s->name.c_str(), removed, removed == 1 ? "" : "s");
    }
}

}  // namespace

extern "C" {

// Needed before a check, because check_section just raises delay and leaves both texts alone when
// the message passes.
void throttling_result_init(throttling_result_t *result) {
    if (result == nullptr) return;
    result->delay = 0;
    result->text[0] = '\0';
    result->reroute[0] = '\0';
}

void throttling_result_cleanup(throttling_result_t *result) {
    throttling_result_init(result);
}

const char *throttling_mode_name(int mode) {
    return mode >= 0 && mode <= TM_REROUTE ? MODE_NAMES[mode] : "unknown";
}

const char *throttling_verdict_name(int verdict) {
    return verdict >= 0 && verdict <= THROTTLING_REROUTE ? VERDICT_NAMES[verdict] : "unknown";
}

int throttling_init(dynconf3_t *dc3) {
    if (dc3 == nullptr) return 0;
    throttle_set_warning_limit(
        static_cast<int>(dynconf3_get_long_value(dc3, CONF_THROTTLE_WARNING_LIMIT, 10)));
    std::vector<std::unique_ptr<section_t>> next;
    init_arg_t arg{&next};
    dynconf3_foreach_section(dc3, CONF_SECTION_THROTTLE, init_section, &arg);
    // Sections no longer configured stay as they were; every configured
    // one was taken over above (or removed as invalid).
    for (auto &old : sections)
        if (old) next.push_back(std::move(old));
    sections = std::move(next);
    // Until the index is rebuilt it may still point to a section that init_section removed as
    // invalid, so no check may run meanwhile.
    by_name.clear();
    for (auto &s : sections) by_name[s->name] = s.get();
    list_in = general_list(dc3, CONF_THROTTLE_IN);
    list_out = general_list(dc3, CONF_THROTTLE_OUT);
    return 0;
}

void throttling_cleanup(void) {
    // The index goes first, as it points into sections; clearing those closes their stores.
    by_name.clear();
    sections.clear();
    list_in.clear();
    list_out.clear();
}

int throttling_check(const char *config_name, QE *qe, int incoming, time_t now,
                     throttling_result_t *result) {
    if (throttling_test_t f = test_verdict.load(std::memory_order_relaxed); f != nullptr) {
        throttling_result_init(result);
        return f(config_name, qe, result);
    }
    if (result == nullptr || qe == nullptr) return THROTTLING_PASS;
    // A null name stands for the general list of that direction, whose names come back through
    // this function one by one.
    if (config_name == nullptr)
        return check_names(incoming ? list_in : list_out, qe, incoming, now, result);
    section_t *s = find_section(config_name);
    if (s == nullptr) {
        xlog(XLOG_DEBUG2, throttling_msg::NONEXISTENT, __func__, config_name);
        return THROTTLING_PASS;
    }
    return check_section(s, qe, incoming, now, result);
}

int throttling_check_list(pbuf_t *names, QE *qe, int incoming, time_t now,
                          throttling_result_t *result) {
    for (int i = 0; i < pbuf_size(names); i++) {
        auto *name = static_cast<const char *>(pbuf_getat(names, i));
        if (name == nullptr) continue;
        int v = throttling_check(name, qe, incoming, now, result);
        if (v != THROTTLING_PASS) return v;
    }
    return THROTTLING_PASS;
}

void throttling_trim2(time_t now) {
    for (auto &s : sections) trim_section(s.get(), now);
}

void throttling_trim(void) {
    if (sections.empty()) return;
    throttling_trim2(xgetsecs2(__func__));
}

void throttling_set_connector_lookup(int (*exists)(const char *name)) {
    connector_exists.store(exists);
}

void throttling_set_test_verdict(throttling_test_t func) {
    test_verdict.store(func);
}

int throttling_section_limits(const char *name, int *limit, int *limit2, int *timespan) {
    // limit * limit2 is the effective limit, which can be below the configured one: 257 is
    // reported as 256 and 1.
    section_t *s = name != nullptr ? find_section(name) : nullptr;
    if (s == nullptr) return -1;
    if (limit != nullptr) *limit = s->conf.limit;
    if (limit2 != nullptr) *limit2 = s->conf.limit2;
    if (timespan != nullptr) *timespan = static_cast<int>(s->conf.timespan);
    return 0;
}

// Returns 0 on success, -1 when the bytes do not hold a CBOR map and -2 when a known key has a
// value of the wrong type. After a failure out may be partly filled.
int throttling_record_decode(const unsigned char *bytes, size_t len, int limit,
                             throttling_record_t *out) {
    memset(out, 0, sizeof *out);
    if (bytes == nullptr || len == 0) return -1;
    limit = std::clamp(limit, 1, MAX_STEPS);
    if (cbor_wellformed(bytes, len, 0, 0) == 0) return -1;
    struct cbor_load_result res;
    cbor_item_t *item = cbor_load(bytes, len, &res);
    if (item == nullptr) return -1;
    std::unique_ptr<cbor_item_t *, void (*)(cbor_item_t **)> guard(&item, cbor_decref);
    if (!cbor_isa_map(item)) return -1;
    size_t n = cbor_map_size(item);
    struct cbor_pair *pairs = cbor_map_handle(item);
    for (size_t i = 0; i < n; i++) {
        const cbor_item_t *k = pairs[i].key;
        const cbor_item_t *v = pairs[i].value;
        // Keys that are not plain text are skipped, as are unknown names, so a record with further
        // keys still decodes.
        if (!definite_text_key(k)) continue;
        if (definite_text(k, "times")) {
            if (!cbor_isa_array(v)) return -2;
            size_t count = cbor_array_size(v);
            cbor_item_t **items = cbor_array_handle(v);
            // Skips the oldest stamps when there are too many: 10 stored with a limit of 4 start
            // at index 6.
            size_t from = count > static_cast<size_t>(limit) ? count - limit : 0;
            // A repeated times key starts over, which keeps nstamps within limit.
            out->nstamps = 0;
            for (size_t j = from; j < count; j++)
                if (cbor_isa_uint(items[j])) out->stamps[out->nstamps++] = cbor_get_int(items[j]);
        } else if (definite_text(k, "counter") || definite_text(k, "limit2")) {
            if (!cbor_isa_uint(v)) return -2;
            if (definite_text(k, "counter")) {
                out->has_counter = 1;
                out->counter = cbor_get_int(v);
            } else {
                out->has_limit2 = 1;
                out->limit2 = cbor_get_int(v);
            }
        }
    }
    return 0;
}

}  // extern "C"
