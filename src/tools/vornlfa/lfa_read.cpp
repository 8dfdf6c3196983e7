// Reading side of the PDU-log analyser: options, files, lines, sessions and
// pairing.
#include "tools/vornlfa/lfa_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/log.h"

namespace {

// Groups of the line pattern.
enum {
    // Each number is the position of a capturing parenthesis in lfa_msg::LINE_PATTERN, counted
    // from the left. The gaps (5, 7, 8 and 11) are groups that no code here reads. Adding or
    // removing a capture in the pattern shifts all later numbers, so both must change together.
    G_STAMP = 1,
    G_CONNECTOR = 2,
    G_INSTANCE = 3,
    G_CONNECTED = 4,
    G_INCOMING = 6,
    G_DISCONNECTED = 9,
    G_READWRITE = 10,
    G_OPNAME = 12,
    G_PARAMS = 13,
};

// One recognised line.
struct pdu_t {
    pdutype_t pdutype = READ_OP;
    lfa_time_t tm;
    lfa_pdu_params_t params;
    bool isreply = false;
    // Stays -1 when the line has no "trn" parameter or an unreadable one; dispatch ignores
    // negative numbers because such a line cannot be paired.
    int64_t trn = -1;
    // This view and the two below point into the line given to lfa_process_line and end with that
    // call, so whatever must outlive it has to be copied.
    std::string_view opname;
    std::string_view split_value;
    bool has_split = false;
    std::string_view filter_value;
    bool has_filter = false;
};

int digits(std::string_view s, size_t at, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; i++) v = v * 10 + (s[at + i] - '0');
    return v;
}

// The pattern guarantees the digits; the separator before the microseconds
// is any character there, and without a dot the stamp gives time 0.
void read_stamp(lfa_hour_cache_t &c, std::string_view s, lfa_time_t *t) {
    // Offsets are fixed by the layout "2024-05-17 10:20:30.123456": the month starts at 5, the
    // hour at 11, the separator is at 19 and the microseconds start at 20.
    t->year = digits(s, 0, 4);
    t->mon = digits(s, 5, 2);
    t->mday = digits(s, 8, 2);
    t->hour = digits(s, 11, 2);
    t->min = digits(s, 14, 2);
    t->sec = digits(s, 17, 2);
    // Second 60 is let through for leap seconds. The day is not checked against its month, so
    // February 31 passes and mktime resolves it when the hour start is computed below.
    const bool in_range = t->mon >= 1 && t->mon <= 12 && t->mday >= 1 && t->mday <= 31 &&
                          t->hour <= 23 && t->min <= 59 && t->sec <= 60;
    if (s[19] != '.') {
        t->usecs = 0;
        if (!in_range) *t = lfa_time_t{};
        return;
    }
    const int usecs = digits(s, 20, 6);
    if (!in_range) {
        // Normalised the way the C library does, so the hour of day and
        // the day of month stay in their ranges.
        struct tm tm {};
        tm.tm_year = t->year - 1900;
        tm.tm_mon = t->mon - 1;
        tm.tm_mday = t->mday;
        tm.tm_hour = t->hour;
        tm.tm_min = t->min;
        tm.tm_sec = t->sec;
        tm.tm_isdst = -1;
        // mktime rewrites tm in place, and the corrected fields are copied back afterwards.
        // January 10 with hour 24 fails the range check above and comes out as January 11, hour 0.
        // This path leaves the hour cache untouched.
        const time_t secs = mktime(&tm);
        t->year = tm.tm_year + 1900;
        t->mon = tm.tm_mon + 1;
        t->mday = tm.tm_mday;
        t->hour = tm.tm_hour;
        t->min = tm.tm_min;
        t->sec = tm.tm_sec;
        t->usecs = static_cast<int64_t>(secs) * 1000000 + usecs;
        return;
    }
    // The cache holds the epoch second at which one local hour starts, and any change of year,
    // month, day or hour recomputes it. Minutes and seconds are left out of tm on purpose, since
    // they are added below.
    if (c.year != t->year || c.mon != t->mon || c.mday != t->mday || c.hour != t->hour) {
        struct tm tm {};
        tm.tm_year = t->year - 1900;
        tm.tm_mon = t->mon - 1;
        tm.tm_mday = t->mday;
        tm.tm_hour = t->hour;
        tm.tm_isdst = -1;
        c.start = static_cast<int64_t>(mktime(&tm));
        c.year = t->year;
        c.mon = t->mon;
        c.mday = t->mday;
        c.hour = t->hour;
    }
    // For a stamp ending in 05:07.250000, 5 * 60 + 7 = 307 seconds are added to the start of the
    // hour, then the sum is scaled to microseconds and 250000 is added.
    t->usecs = (c.start + t->min * 60 + t->sec) * 1000000 + usecs;
}

// Conversion stops at the first character that is not a digit, so "12ab" gives 12. Empty text,
// text without a leading number and a number too large for 64 bits give the fallback.
int64_t number_or(std::string_view s, int64_t fallback) {
    int64_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() ? v : fallback;
}

// The next "key:value" of the parameter text from pos, as the expression
// "([^ :]+):([^ ]+) *" finds it searching onwards; false when none is left.
bool next_param(std::string_view s, size_t *pos, std::string_view *key, std::string_view *value) {
    // With "trn:5 status: x:y" the calls return trn=5 and then x=y: "status" is passed over
    // because a space follows its colon. A value runs up to the next space and may itself hold
    // colons, so "a:b:c" is key a with value "b:c".
    size_t p = *pos;
    while (p < s.size()) {
        if (s[p] == ' ' || s[p] == ':') {
            p++;
            continue;
        }
        size_t q = p;
        while (q < s.size() && s[q] != ' ' && s[q] != ':') q++;
        // The first test keeps the look at s[q + 1] inside the text and rejects a key whose colon
        // is the last character.
        if (q + 1 < s.size() && s[q] == ':' && s[q + 1] != ' ') {
            size_t e = q + 1;
            while (e < s.size() && s[e] != ' ') e++;
            *key = s.substr(p, q - p);
            *value = s.substr(q + 1, e - q - 1);
            while (e < s.size() && s[e] == ' ') e++;
            *pos = e;
            return true;
        }
        p = q;  // every start inside this run fails the same way
    }
    *pos = s.size();
    return false;
}

// Looks up the connector of a line, making it on first sight. The one used last is tried first,
// which spares building a string key and hashing it when neighbouring lines name the same
// connector.
lfa_connector_t *find_connector(vorn_t *v, std::string_view name) {
    lfa_connector_t *last = v->last_connector;
    if (last != nullptr && last->name == name) return last;
    std::string key(name);
    auto it = v->by_name.find(key);
    lfa_connector_t *c;
    if (it != v->by_name.end()) {
        c = it->second;
    } else {
        auto owned = std::make_unique<lfa_connector_t>();
        owned->name = key;
        c = owned.get();
        // The vector owns the connector while by_name and last_connector just borrow it. Holding
        // it through a unique_ptr keeps its address fixed when the vector grows, which those
        // pointers rely on.
        v->connectors.push_back(std::move(owned));
        v->by_name.emplace(std::move(key), c);
    }
    v->last_connector = c;
    return c;
}

// Any line that matches the pattern gets a session here, even a disconnect of an instance not met
// before; that session is then closed again at once. The pointer is good until session_close
// erases the map entry.
session_t *find_session(lfa_connector_t *c, long instance) {
    auto &slot = c->sessions[instance];
    if (!slot) {
        slot = std::make_unique<session_t>();
        slot->connector = c;
        slot->instance = instance;
    }
    return slot.get();
}

// A smoother made on first use: a session's follows the medians, a
// connector's total learns slowly.
smooth_t *smoother(std::unique_ptr<smooth_t> *slot, double alpha_target, bool with_medians) {
    if (*slot == nullptr) {
        *slot = std::make_unique<smooth_t>();
        smooth_init(slot->get(), alpha_target, with_medians);
    }
    return slot->get();
}

// Reports a smoother that was ever made (one never updated says nothing).
void report_smoother(const lfa_out_t &o, const std::unique_ptr<smooth_t> &s, const char *label) {
    if (s != nullptr) smooth_report(o, *s, label);
}

// Prints what the session gathered, passes its figures to the connector and destroys it. Callers
// must not touch their session pointer afterwards; dispatch returns straight away for that reason.
// An unknown instance is ignored.
void session_close(vorn_t *v, lfa_connector_t *c, long instance) {
    auto it = c->sessions.find(instance);
    if (it == c->sessions.end()) return;
    session_t *s = it->second.get();
    const lfa_out_t &o = v->o;
    const int inst = static_cast<int>(instance);
    fprintf(o.out, lfa_msg::SESSION_CLOSE, "session_close", c->name.c_str(), inst);
    // A heading per split value is printed just when there is more than one value to tell apart.
    const bool several = s->stats.size() > 1;
    for (auto &[value, ks] : s->stats) {
        if (several)
            fprintf(o.out, lfa_msg::KEY_VALUE, "keyed_list_flush_and_report_throughput",
                    value.c_str());
        statistics_flush_bucket(o, &ks.stats[DIRECTION_INCOMING], DIRECTION_INCOMING, value);
        statistics_report_latency(o, ks.stats[DIRECTION_INCOMING], DIRECTION_INCOMING, nullptr,
                                  false);
        statistics_flush_bucket(o, &ks.stats[DIRECTION_OUTGOING], DIRECTION_OUTGOING, value);
        statistics_report_latency(o, ks.stats[DIRECTION_OUTGOING], DIRECTION_OUTGOING, nullptr,
                                  false);
    }
    report_smoother(o, s->smooth[DIRECTION_OUTGOING], lfa_msg::OUTGOING);
    report_smoother(o, s->smooth[DIRECTION_INCOMING], lfa_msg::INCOMING);
    // The figures have to move before the erase below frees the session, because lfa_finish prints
    // its totals from c->stats.
    keyed_list_move(&c->stats, &s->stats);
    fprintf(o.out, lfa_msg::CLEARS_INSTANCE, "lfa_connector_remove_session", c->name.c_str(), inst);
    c->sessions.erase(it);
}

// The round-trip step of one pair.
void session_update_pdu(vorn_t *v, session_t *s, pdu_direction_t d, int64_t rt,
                        const lfa_request_t &req, const pdu_t &ans) {
    const lfa_out_t &o = v->o;
    lfa_connector_t *c = s->connector;
    const lfa_time_t &t = ans.tm;
    smooth_t *mine = smoother(&s->smooth[d], 0.01, true);
    // The session's smoother is updated before its medians are read, so the line printed below and
    // the slowness test already include this round trip. The second update feeds the connector's
    // smoother, shared by all its sessions for this direction.
    smooth_update(o, mine, rt, req.params, t);
    smooth_update(o, smoother(&c->smooth[d], 0.0001, false), rt, req.params, t);
    const median_t *m = mine->median;
    fprintf(o.out, lfa_msg::UPDATE_PDU, "session_update_pdu", t.year, t.mon, t.mday, t.hour, t.min,
            t.sec, static_cast<long long>(ans.trn), static_cast<long long>(rt), m[0].current,
            m[1].current, m[2].current, m[3].current, m[4].current, m[5].current);
    const char *dname = d == DIRECTION_OUTGOING ? lfa_msg::OUTGOING : lfa_msg::INCOMING;
    // Slowness is reported once per episode and direction. With m[5] at 200, m[3] must exceed 400
    // to raise it, and the flag drops when m[3] falls below m[5]. Between those two levels nothing
    // changes, which keeps a value near the limit from printing on each pair. The test for a
    // positive m[5] also protects the division.
    if (!s->notified_slow[d] && m[5].current > 0 && m[3].current > 2 * m[5].current) {
        fprintf(o.out, lfa_msg::SLOW, "session_update_pdu", dname, t.year, t.mon, t.mday, t.hour,
                t.min, t.sec, m[3].current / m[5].current);
        s->notified_slow[d] = true;
    } else if (s->notified_slow[d] && m[5].current > m[3].current) {
        const bool stable = smooth_stable(o, *mine);
        fprintf(o.out, lfa_msg::SLOW_NO_MORE, "session_update_pdu", t.year, t.mon, t.mday, t.hour,
                t.min, t.sec, stable ? lfa_msg::YES : lfa_msg::NO);
        s->notified_slow[d] = false;
    }
    statistics_t &st = s->stats[req.split_value].stats[d];
    // Only the day of the month is compared. A session starts with 0 here, so its first round trip
    // stamped with a real date also takes this branch.
    if (t.mday != s->last_summary_at) {
        fprintf(o.out, lfa_msg::STATS_BEFORE, "session_update_pdu", t.year, t.mon, t.mday);
        keyed_list_report_latency(o, s->stats, c->name.c_str(), false);
        keyed_list_move(&c->stats, &s->stats);
        s->last_summary_at = t.mday;
    }
    statistics_record(o, &st, d, req.split_value, rt, t);
}

// The limit itself still counts as in time: a request exactly two hours old (7200000000
// microseconds) is kept, one microsecond more drops it.
bool expired(const lfa_request_t &r, int64_t now) {
    return now - r.usecs > LFA_REQUEST_WAIT_USECS;
}

// Drops requests that waited too long, and the order entries of requests
// already gone, so neither grows without bound.
void sweep(lfa_waiting_t *w, int64_t now) {
    while (!w->order.empty()) {
        // The pair is copied, not referenced, because the entry is popped further down.
        const auto [trn, seq] = w->order.front();
        auto it = w->by_trn.find(trn);
        // An order entry is live only if both the number and the sequence agree. If trn 7 was
        // queued with seq 0 and sent again with seq 3, by_trn holds seq 3, so the entry (7, 0) is
        // stale and gets popped without harming the newer request.
        if (it != w->by_trn.end() && it->second.seq == seq) {
            // Sequence numbers follow the order of arrival, so the first live request still within
            // its time ends the sweep. Stale entries behind it stay until the rebuild below.
            if (!expired(it->second, now)) break;
            w->by_trn.erase(it);
        }
        w->order.pop_front();
    }
    // One old unanswered request at the front can hold back many stale entries. With 10 requests
    // waiting, the queue is rebuilt once it passes 84 entries; afterwards it has exactly one per
    // request. The constant 64 avoids frequent rebuilds of small queues.
    if (w->order.size() > 2 * w->by_trn.size() + 64) {
        w->order.clear();
        for (const auto &[trn, r] : w->by_trn) w->order.emplace_back(trn, r.seq);
        // The hash map yields its entries in no useful order, so arrival order must be restored
        // from the sequence numbers or the front would no longer be the oldest.
        std::sort(w->order.begin(), w->order.end(),
                  [](const auto &a, const auto &b) { return a.second < b.second; });
    }
}

// Acts on one parsed line: a disconnect ends the session, a request is stored under its
// transaction number, and an answer looks up its request and hands the round trip to
// session_update_pdu.
void dispatch(vorn_t *v, lfa_connector_t *c, session_t *s, long instance, const pdu_t &pdu) {
    switch (pdu.pdutype) {
        case CONNECT_OUT:
        case CONNECT_IN:
            return;
        case DISCONNECT:
            session_close(v, c, instance);
            return;
        case READ_OP:
        case WRITE_OP:
            break;
    }
    if (pdu.trn < 0) return;
    if (!pdu.isreply) {
        auto &slot = s->waiting[pdu.pdutype == WRITE_OP ? 0 : 1];
        if (slot == nullptr) slot = std::make_unique<lfa_waiting_t>();
        lfa_waiting_t &w = *slot;
        // Sweeping comes before the new entry is made and uses the stamp of this request as the
        // current time, so waiting requests age by log time and not by the clock of the machine.
        sweep(&w, pdu.tm.usecs);
        // A transaction number still waiting is overwritten, so the latest request with that
        // number is the one its answer pairs with. The fresh sequence number is what marks the
        // earlier order entry as stale.
        lfa_request_t &r = w.by_trn[pdu.trn];
        r.usecs = pdu.tm.usecs;
        r.seq = s->next_seq++;
        r.params = pdu.params;
        // The text is copied because the view refers to the current line, whose buffer is reused
        // long before the answer arrives.
        r.split_value.assign(pdu.split_value);
        w.order.emplace_back(pdu.trn, r.seq);
        return;
    }
    // An answer read closes a request written (outgoing round trip); an
    // answer written closes a request read (incoming round trip).
    const pdu_direction_t d = pdu.pdutype == READ_OP ? DIRECTION_OUTGOING : DIRECTION_INCOMING;
    // The index is the opposite of the one used when storing: a request written went into slot 0,
    // and the answer to it is a read, which looks in slot 0 as well.
    lfa_waiting_t *w = s->waiting[pdu.pdutype == READ_OP ? 0 : 1].get();
    if (w == nullptr) return;
    auto it = w->by_trn.find(pdu.trn);
    if (it == w->by_trn.end()) return;
    // The request is moved out before the erase that would destroy it. Its entry in the order
    // queue is left behind for a later sweep to discard.
    lfa_request_t req = std::move(it->second);
    w->by_trn.erase(it);
    // An answer to a bind marks a new start of the dialogue, so requests still waiting in both
    // directions are dropped. Otherwise a later answer that reuses a number could pair with a
    // request from before the bind.
    if (pdu.opname.substr(0, 4) == "BIND") {
        for (auto &other : s->waiting)
            if (other != nullptr) other->clear();
    }
    // Sweeps run when a request arrives, not when an answer does, so an answer can still find a
    // request that has waited too long.
    if (expired(req, pdu.tm.usecs)) return;
    const int64_t rt = pdu.tm.usecs - req.usecs;
    // An answer stamped before its request (a clock step back) has no
    // meaningful round trip; log1p of it would poison every average.
    if (rt < 0) return;
    session_update_pdu(v, s, d, rt, req, pdu);
}

// Splits text into lines; a line longer than the cap is skipped whole.
class line_splitter {
public:
    explicit line_splitter(vorn_t *v) : v_(v) {}
    // Accepts text cut at arbitrary points and carries an incomplete line over to the next call.
    // Feeding "ab\ncd" and then "ef\n" processes "ab" and "cdef".
    void feed(const char *p, size_t n) {
        while (n > 0) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', n));
            const size_t len = nl != nullptr ? static_cast<size_t>(nl - p) : n;
            if (!skipping_) {
                // The part already carried counts towards the cap, so memory for one line stays
                // bounded. A line of exactly LFA_LINE_CAP bytes is still taken; one byte more
                // discards it up to its line feed.
                if (carry_.size() + len > LFA_LINE_CAP) {
                    skipping_ = true;
                    carry_.clear();
                } else if (nl != nullptr && carry_.empty()) {
                    // A line that lies whole within the block is passed on without copying; only
                    // lines cut by a block boundary go through carry_.
                    lfa_process_line(v_, std::string_view(p, len));
                } else {
                    carry_.append(p, len);
                    if (nl != nullptr) {
                        lfa_process_line(v_, carry_);
                        carry_.clear();
                    }
                }
            }
            if (nl == nullptr) return;
            // The line feed ends a skipped line too, so normal reading resumes with the text after
            // it.
            skipping_ = false;
            p = nl + 1;
            n -= len + 1;
        }
    }
    // A last line without line feed is a writer's unfinished line: not taken.
    void end() {
        carry_.clear();
        skipping_ = false;
    }

private:
    vorn_t *v_;
    std::string carry_;
    bool skipping_ = false;
};

// The steady clock does not jump when the system time is set, so the intervals and rates computed
// from it stay meaningful.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Feeds one file through its own line_splitter, so an unfinished last line cannot join the start
// of the next file. A file that cannot be opened is passed over silently, which lets
// lfa_process_input try all rotation numbers without checking which exist.
void read_file(vorn_t *v, const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat sb {};
    const double size_mb = fstat(fd, &sb) == 0 ? static_cast<double>(sb.st_size) / 1e6 : 0;
    std::vector<char> block(LFA_BLOCK_SIZE);
    line_splitter lines(v);
    const double started = now_seconds();
    double drawn_at = started;
    bool drew = false;
    uint64_t total = 0;
    while (true) {
        const ssize_t n = read(fd, block.data(), block.size());
        // A read interrupted by a signal is repeated; any other error ends the file just as its
        // end does.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<uint64_t>(n);
        lines.feed(block.data(), static_cast<size_t>(n));
        if (v->progress) {
            const double now = now_seconds();
            // Progress is redrawn at most once a second. As drawn_at begins at the start time, a
            // file read within a second shows nothing, and the elapsed time used as divisor is at
            // least one second.
            if (now - drawn_at >= 1.0) {
                const double mb = static_cast<double>(total) / 1e6;
                fprintf(stderr, "\r%s: %.0f of %.0f MB, %.1f MB/s ", path.c_str(), mb, size_mb,
                        mb / (now - started));
                drawn_at = now;
                drew = true;
            }
        }
    }
    lines.end();
    close(fd);
    if (drew) fputc('\n', stderr);
}

bool exists(const std::string &path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

}  // namespace

void lfa_process_line(vorn_t *v, std::string_view line) {
    // The subject is passed with its length, so it needs no terminating zero and may point into
    // the middle of a read block.
    const int rc = pcre2_match(v->line_re, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(),
                               0, 0, v->match, nullptr);
    if (rc <= G_INSTANCE) return;
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(v->match);
    auto group = [&](int g, std::string_view *out) {
        // Groups after the last one matched are recognised by rc, and groups of an alternative not
        // taken by the unset mark. On a "Read" line, group 4 is unset although rc is 11.
        if (g >= rc || ov[2 * g] == PCRE2_UNSET) return false;
        *out = line.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
        return true;
    };
    std::string_view stamp, name, instance_text, text;
    group(G_STAMP, &stamp);
    group(G_CONNECTOR, &name);
    group(G_INSTANCE, &instance_text);

    pdu_t pdu;
    read_stamp(v->hour_cache, stamp, &pdu.tm);
    // strtol needs a terminated string and the view has none, so the digits are copied first;
    // those beyond 31 are cut off.
    char number[32];
    const size_t len = std::min(instance_text.size(), sizeof(number) - 1);
    memcpy(number, instance_text.data(), len);
    number[len] = 0;
    const long instance = strtol(number, nullptr, 0);
    lfa_connector_t *c = find_connector(v, name);
    session_t *s = find_session(c, instance);

    if (group(G_CONNECTED, &text))
        pdu.pdutype = CONNECT_OUT;
    else if (group(G_INCOMING, &text))
        pdu.pdutype = CONNECT_IN;
    else if (group(G_DISCONNECTED, &text))
        pdu.pdutype = DISCONNECT;
    else if (group(G_READWRITE, &text))
        pdu.pdutype = text == "Write" ? WRITE_OP : READ_OP;
    else
        return;

    if (group(G_OPNAME, &pdu.opname)) {
        // The prefix test also covers ENQUIRE_LINK_RESP, so link checks and their answers stay out
        // of the statistics.
        if (pdu.opname.substr(0, 12) == "ENQUIRE_LINK") return;
        pdu.isreply = pdu.opname.find("_RESP") != std::string_view::npos;
        // Splitting by "op" takes the operation name instead of a parameter. As the value recorded
        // is the one stored with the request, a round trip is filed under the request's name and
        // not under the answer's.
        if (v->split_key == "op") {
            pdu.split_value = pdu.opname;
            pdu.has_split = true;
        }
    }
    std::string_view params;
    if (group(G_PARAMS, &params)) {
        size_t pos = 0;
        std::string_view key, value;
        while (next_param(params, &pos, &key, &value)) {
            if (key == "trn")
                pdu.trn = number_or(value, -1);
            else if (key == "status")
                (void)number_or(value, 0);  // read, not used by the statistics
            else if (key == "ESMCLASS")
                pdu.params.esm_class = static_cast<int>(number_or(value, 0));
            else if (key == "DATACODING")
                pdu.params.data_coding = static_cast<int>(number_or(value, 0));
            else if (key == "REGISTEREDDELIVERY")
                pdu.params.registered_delivery = static_cast<int>(number_or(value, 0));
            else if (!v->filter_key.empty() && key == v->filter_key) {
                pdu.filter_value = value;
                pdu.has_filter = true;
            } else if (!v->split_key.empty() && key == v->split_key) {
                pdu.split_value = value;
                pdu.has_split = true;
            }
        }
    }
    // Only requests are filtered. The answer to a request dropped here normally finds nothing
    // waiting in dispatch and is dropped there, so answers need not carry the key. A request
    // without the key passes.
    if (!v->filter_key.empty() && !pdu.isreply && pdu.has_filter &&
        pdu.filter_value != v->filter_value)
        return;
    dispatch(v, c, s, instance, pdu);
}

void lfa_process_text(vorn_t *v, std::string_view text) {
    line_splitter lines(v);
    lines.feed(text.data(), text.size());
    lines.end();
}

// Later calls return at once when a pattern is already compiled, so each input may call this
// again. After a failure line_re is still null and the next call tries afresh.
bool lfa_compile(vorn_t *v) {
    if (v->line_re != nullptr) return true;
    int error = 0;
    PCRE2_SIZE at = 0;
    v->line_re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(lfa_msg::LINE_PATTERN),
                               PCRE2_ZERO_TERMINATED, 0, &error, &at, nullptr);
    if (v->line_re == nullptr) {
        PCRE2_UCHAR text[256];
        pcre2_get_error_message(error, text, sizeof(text));
        v->regexp_error = reinterpret_cast<const char *>(text);
        v->regexp_errorpos = at;
        return false;
    }
    pcre2_jit_compile(v->line_re, PCRE2_JIT_COMPLETE);  // the interpreter serves without JIT
    // Sized from the pattern so that all groups fit, and reused for every line; the offsets of one
    // match are overwritten by the next.
    v->match = pcre2_match_data_create_from_pattern(v->line_re, nullptr);
    return true;
}

// Accepts a state that was never compiled, since the PCRE2 free functions ignore null; lfa_main
// relies on this when it ends early. Resetting the pointers allows lfa_compile to be called again.
void lfa_free(vorn_t *v) {
    pcre2_match_data_free(v->match);
    pcre2_code_free(v->line_re);
    v->match = nullptr;
    v->line_re = nullptr;
}

void lfa_parse_args(vorn_t *v, int argc, char **argv) {
    v->progname = argc > 0 && argv[0] != nullptr ? argv[0] : "vornlfa";
    const char *prog = v->progname;
    FILE *out = v->o.out;
    opterr = 0;
    optind = 0;  // a full restart of the parser (the tests call it again)
    int ch;
    while ((ch = getopt(argc, argv, "c:e:k:s:t:")) != -1) {
        switch (ch) {
            case 'c':
                fprintf(out, lfa_msg::WILL_EXAMINE, prog, optarg);
                v->connector_names.emplace_back(optarg);
                break;
            case 'k': {
                const char *eq = strchr(optarg, '=');
                if (eq == nullptr) {
                    fprintf(out, lfa_msg::K_NEEDS_EQ, prog);
                    break;
                }
                // The first equals sign divides key from value, so "a=b=c" filters on key a with
                // value "b=c".
                v->filter_key.assign(optarg, static_cast<size_t>(eq - optarg));
                v->filter_value.assign(eq + 1);
                fprintf(out, lfa_msg::WILL_FILTER, prog, v->filter_key.c_str(),
                        v->filter_value.c_str());
                break;
            }
            case 's':
                v->split_key.assign(optarg);
                fprintf(out, lfa_msg::WILL_SPLIT, prog, optarg);
                break;
            case 't':
                // Text that does not start with a number gives a tolerance of 0.
                v->o.tolerance = strtod(optarg, nullptr);
                fprintf(out, lfa_msg::WILL_TOLERATE, prog, v->o.tolerance);
                break;
            default:
                // The report stream is flushed before writing to standard error, so that messages
                // appear in order when both go to the same place.
                fflush(out);
                fprintf(stderr, lfa_msg::UNKNOWN_OPTION, prog, ch == '?' ? optopt : ch);
                break;
        }
    }
    // getopt leaves optind at the first argument that is not an option; everything from there on
    // is taken as a file name.
    for (int i = optind; i < argc; i++) v->files.emplace_back(argv[i]);
}

std::vector<logfile_t> lfa_choose_files(vorn_t *v) {
    const char *env = getenv("VORNDIR");
    const std::string logdir =
        std::string(env != nullptr ? env : lfa_msg::DEFAULT_VORNDIR) + "/log/";
    std::vector<logfile_t> inputs;
    for (const std::string &name : v->connector_names) {
        const std::string base = logdir + "pdu." + name;
        // The log is opened and closed again to learn whether it can be read, which a check for
        // existence would not tell.
        const int fd = open(base.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fflush(v->o.out);
            fprintf(stderr, lfa_msg::NO_PDULOG, v->progname, base.c_str(), name.c_str());
            v->no_input = true;
            continue;
        }
        close(fd);
        inputs.push_back({-1, base});
        // Rotated files are counted up until the first gap: with .1, .2 and .4 present, .4 is not
        // taken. Each is listed as a single file, so the sort below places it by its own
        // modification time.
        for (int i = 1;; i++) {
            std::string rotated = base + "." + std::to_string(i);
            if (!exists(rotated)) break;
            inputs.push_back({-1, std::move(rotated)});
        }
    }
    // A connector asked for by name that has no log is not replaced by
    // whatever else the directory holds.
    if (v->no_input) return {};
    for (const std::string &file : v->files) inputs.push_back({-1, file});
    if (inputs.empty()) {
        DIR *dir = opendir(logdir.c_str());
        if (dir == nullptr) {
            fprintf(v->o.out, lfa_msg::NO_DIRECTORY, "vornlfa", "scan", logdir.c_str());
            fflush(v->o.out);
            fprintf(stderr, lfa_msg::NO_PDULOGS, v->progname, logdir.c_str());
            v->no_input = true;
        } else {
            std::vector<std::string> names;
            while (struct dirent *e = readdir(dir)) {
                const std::string_view n = e->d_name;
                // Keeps base logs such as "pdu.smsc" and leaves out "pdu.smsc.1", which has a
                // second dot: rotated files are reached through the suffix of 9 given below. The
                // bare name "pdu." is too short to pass.
                if (n.size() > 4 && n.substr(0, 4) == "pdu." &&
                    n.find('.', 4) == std::string_view::npos)
                    names.emplace_back(n);
            }
            closedir(dir);
            // readdir gives names in no fixed order; sorting them first makes the result
            // repeatable for files with equal times.
            std::sort(names.begin(), names.end());
            for (const std::string &n : names) inputs.push_back({9, logdir + n});
            if (names.empty()) {
                fflush(v->o.out);
                fprintf(stderr, lfa_msg::NO_PDULOGS, v->progname, logdir.c_str());
                v->no_input = true;
            }
        }
    }
    // Oldest base file first; a time that cannot be read compares equal to
    // every other. An insertion sort stays sound with such a comparison.
    struct keyed_t {
        logfile_t f;
        bool known;
        struct timespec t;
    };
    std::vector<keyed_t> keyed;
    for (logfile_t &f : inputs) {
        struct stat sb {};
        const bool known = stat(f.name.c_str(), &sb) == 0;
        keyed.push_back({std::move(f), known, sb.st_mtim});
    }
    auto older = [](const keyed_t &a, const keyed_t &b) {
        if (!a.known || !b.known) return false;
        return a.t.tv_sec != b.t.tv_sec ? a.t.tv_sec < b.t.tv_sec : a.t.tv_nsec < b.t.tv_nsec;
    };
    // Neighbours that compare equal keep their places, and a file moves forward only past ones
    // known to be newer. Given times 5, unknown, 3, the last is not older than the unknown one and
    // stops there, so the order stays as it was.
    for (size_t i = 1; i < keyed.size(); i++)
        for (size_t j = i; j > 0 && older(keyed[j], keyed[j - 1]); j--)
            std::swap(keyed[j], keyed[j - 1]);
    std::vector<logfile_t> ordered;
    for (keyed_t &k : keyed) ordered.push_back(std::move(k.f));
    return ordered;
}

void lfa_process_input(vorn_t *v, const logfile_t &input) {
    fprintf(v->o.out, lfa_msg::PROCESS_FILE, "process_file", input.name.c_str());
    // lfa_main compiles beforehand without looking at the result, so a pattern that fails is
    // reported here, once for each input.
    if (!lfa_compile(v)) {
        fflush(v->o.out);
        xlog(XLOG_ERROR, lfa_msg::REGEXP_ERROR, "process_file",
             static_cast<long>(v->regexp_errorpos), lfa_msg::LINE_PATTERN);
        return;
    }
    if (input.suffix < 0) {
        read_file(v, input.name);
        return;
    }
    // Higher numbers hold older text, so counting down to the base file feeds the lines in the
    // order they were written, and requests are seen before their answers across file boundaries.
    for (int i = input.suffix; i >= 1; i--) read_file(v, input.name + "." + std::to_string(i));
    read_file(v, input.name);
}

void lfa_finish(vorn_t *v) {
    const lfa_out_t &o = v->o;
    fprintf(o.out, lfa_msg::CLOSING_SESSIONS, "vorn_close_sessions",
            static_cast<int>(v->connectors.size()));
    // Closing all sessions moves their figures into the connectors, so it has to be complete
    // before the totals are printed in the second loop. Both loops run from the connector seen
    // last to the one seen first.
    for (auto it = v->connectors.rbegin(); it != v->connectors.rend(); ++it) {
        lfa_connector_t *c = it->get();
        while (!c->sessions.empty()) session_close(v, c, c->sessions.begin()->first);
        report_smoother(o, c->smooth[DIRECTION_OUTGOING], "total outgoing");
        report_smoother(o, c->smooth[DIRECTION_INCOMING], "total incoming");
    }
    for (auto it = v->connectors.rbegin(); it != v->connectors.rend(); ++it) {
        lfa_connector_t *c = it->get();
        fprintf(o.out, lfa_msg::TOTAL_STATS, "lfa_connector_report", c->name.c_str());
        keyed_list_report_latency(o, c->stats, c->name.c_str(), true);
    }
}

int lfa_main(int argc, char **argv, FILE *out) {
    vorn_t v;
    v.o.out = out;
    v.progress = isatty(STDERR_FILENO) == 1;
    lfa_parse_args(&v, argc, argv);
    const std::vector<logfile_t> inputs = lfa_choose_files(&v);
    // Returns 1 without reading anything if a connector named with -c has no readable log or the
    // directory scan found none. A missing file given as a plain argument does not lead here;
    // read_file passes over it.
    if (v.no_input) {
        lfa_free(&v);
        fflush(out);
        return 1;
    }
    lfa_compile(&v);
    for (const logfile_t &input : inputs) lfa_process_input(&v, input);
    lfa_finish(&v);
    lfa_free(&v);
    fflush(out);
    return 0;
}
