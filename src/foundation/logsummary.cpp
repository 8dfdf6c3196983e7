// Repeated-message summaries, the progress counter and the profiling timer.
#include "foundation/logsummary.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/logpriv.h"
#include "foundation/vbuftype.h"

namespace {

constexpr int DELTA_MIN = 5;
constexpr int DELTA_MAX = 86400;

struct periodic_entry_t {
    int count = 0;          // occurrences since the last summary
    int delta = DELTA_MIN;  // current summary interval, seconds
    int facility = 0;       // facility of the first occurrence
    time_t after = 0;       // monotonic second when the next summary is due
    int level = XLOG_INFO;  // of the summaries
    std::string text;       // the first occurrence when it is not the key
};

struct periodic_table_t {
    // Guards active and entries. The log service's lock is taken inside it.
    std::mutex mutex;
    bool active = false;  // between periodic_init and periodic_clear
    std::unordered_map<std::string, periodic_entry_t> entries;
};

// The one table, never deleted: threads still running at shutdown may report
// an occurrence while periodic_clear runs; they find the table inactive.
periodic_table_t *table() {
    static periodic_table_t *const t = new periodic_table_t;
    return t;
}
std::atomic<periodic_cc_filter_t> cc_filter{nullptr};
std::atomic<periodic_cc_rotate_t> cc_rotate{nullptr};

// Due check of one entry; occurrence: called for a new occurrence; forced:
// write whatever is pending. Called with the table's mutex held.
void due_check(const std::string &text, periodic_entry_t &e, time_t now, bool occurrence,
               bool forced) {
    if (!(e.after <= now || forced)) return;
    if (e.count <= 0) {
        e.delta = e.delta * 3 / 4;
        if (e.delta < DELTA_MIN) e.delta = DELTA_MIN;
        return;
    }
    if (e.count > 1) {
        const bool seconds = e.delta <= 120;
        xlog(e.facility + e.level, PERIODIC_MSG_SUMMARY,
             e.text.empty() ? text.c_str() : e.text.c_str(), e.count, "s",
             seconds ? e.delta : e.delta / 60, seconds ? "seconds" : "minutes");
    }
    e.count = 0;
    if (occurrence) {
        e.delta = e.delta > DELTA_MAX / 2 ? DELTA_MAX : 2 * e.delta;
    }
    e.after = now + e.delta;
}

// Keeps the table within PERIODIC_MAX_ENTRIES: texts come from outside.
// Entries with nothing pending go first; otherwise one entry is summarised
// and dropped. Called with the table's mutex held.
void make_room(periodic_table_t *t, time_t now) {
    if (t->entries.size() < PERIODIC_MAX_ENTRIES) return;
    for (auto it = t->entries.begin(); it != t->entries.end();) {
        if (it->second.count <= 0)
            it = t->entries.erase(it);
        else
            ++it;
    }
    if (t->entries.size() < PERIODIC_MAX_ENTRIES) return;
    auto victim = t->entries.begin();
    due_check(victim->first, victim->second, now, false, true);
    t->entries.erase(victim);
}

void periodic_occurrence(void *cc, int level, const char *bytes, size_t len) {
    periodic_table_t *t = table();
    if (bytes == nullptr) return;
    // Reported on error paths whose callers go on to read errno.
    const int saved_errno = errno;
    struct restore_errno {
        int value;
        ~restore_errno() { errno = value; }
    } restore{saved_errno};
    std::string text(bytes, len < PERIODIC_MAX_TEXT ? len : PERIODIC_MAX_TEXT);
    const int facility = level & XLOG_FACILITY_MASK;
    const time_t now = log_monoclock();
    std::lock_guard<std::mutex> guard(t->mutex);
    if (!t->active) return;
    auto it = t->entries.find(text);
    if (it == t->entries.end()) {
        const periodic_cc_filter_t filter = cc_filter.load();
        if (facility == XLOG_GENERAL && cc != nullptr && filter != nullptr) {
            const periodic_cc_rotate_t rotate = cc_rotate.load();
            xlog_cb(filter, cc, rotate != nullptr ? rotate(cc) : nullptr, XLOG_GENERAL + XLOG_DEBUG,
                    PERIODIC_MSG_FIRST, text.c_str());
        } else {
            xlog(facility + XLOG_DEBUG, PERIODIC_MSG_FIRST, text.c_str());
        }
        make_room(t, now);
        periodic_entry_t e;
        e.facility = facility;
        it = t->entries.emplace(std::move(text), e).first;
    }
    it->second.count++;
    due_check(it->first, it->second, now, true, false);
}

// One occurrence of a repeated line; false when the table is not active
// (the caller then writes the line itself). The first occurrence is written
// here, under the table's mutex, so that it always precedes its summaries.
bool repeated_occurrence(const char *source, const char *fmt, int flags, const std::string &msg) {
    periodic_table_t *t = table();
    const int facility = flags & XLOG_FACILITY_MASK;
    const int level = flags & XLOG_LEVEL_MASK;
    std::string key = "\x01";
    key += source != nullptr ? source : "";
    key += '\x01';
    key += std::to_string(reinterpret_cast<uintptr_t>(fmt));
    if (key.size() > PERIODIC_MAX_TEXT) key.resize(PERIODIC_MAX_TEXT);
    const time_t now = log_monoclock();
    std::lock_guard<std::mutex> guard(t->mutex);
    if (!t->active) return false;
    auto it = t->entries.find(key);
    if (it == t->entries.end()) {
        xlog(flags, "%s", msg.c_str());
        make_room(t, now);
        periodic_entry_t e;
        e.facility = facility;
        e.level = level > XLOG_INFO ? level : XLOG_INFO;
        e.text = msg.substr(0, msg.size() < PERIODIC_MAX_TEXT ? msg.size() : PERIODIC_MAX_TEXT);
        while (!e.text.empty() && e.text.back() == '\n') e.text.pop_back();
        it = t->entries.emplace(std::move(key), std::move(e)).first;
    }
    it->second.count++;
    due_check(it->first, it->second, now, true, false);
    return true;
}

// Progress counter; used by the store loaders of start-up only, no lock.
const char *progress_current = nullptr;
int progress_counter = 0;
time_t progress_last = 0;

std::atomic<double> profiling_threshold{0.0};

}  // namespace

extern "C" void periodic_init(void) {
    periodic_table_t *t = table();
    std::lock_guard<std::mutex> guard(t->mutex);
    t->active = true;
}

extern "C" void periodic_entry(void *cc, int level, const vbuf_t *text) {
    if (text == nullptr) return;
    periodic_occurrence(cc, level, vbuf_notnull(text), static_cast<size_t>(vbuf_length(text)));
}

extern "C" void periodic_entry_text(void *cc, int level, const char *text) {
    if (text == nullptr) return;
    periodic_occurrence(cc, level, text, strlen(text));
}

extern "C" void xlogv_repeated(const char *source, int flags, const char *fmt, va_list ap) {
    if (fmt == nullptr) return;
    const int saved_errno = errno;
    va_list copy;
    va_copy(copy, ap);
    char small[512];
    const int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    std::string msg;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        msg.assign(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        msg.resize(static_cast<size_t>(n) + 1);
        vsnprintf(msg.data(), msg.size(), fmt, ap);
        msg.resize(static_cast<size_t>(n));
    }
    if (!repeated_occurrence(source, fmt, flags, msg)) xlog(flags, "%s", msg.c_str());
    errno = saved_errno;
}

extern "C" void xlog_repeated(const char *source, int flags, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    xlogv_repeated(source, flags, fmt, ap);
    va_end(ap);
}

extern "C" void periodic_flush(void) {
    periodic_table_t *t = table();
    const time_t now = log_monoclock();
    std::lock_guard<std::mutex> guard(t->mutex);
    if (!t->active) return;
    for (auto &entry : t->entries) due_check(entry.first, entry.second, now, false, false);
}

extern "C" void periodic_clear(void) {
    periodic_table_t *t = table();
    const time_t now = log_monoclock();
    std::lock_guard<std::mutex> guard(t->mutex);
    if (!t->active) return;
    for (auto &entry : t->entries) due_check(entry.first, entry.second, now, false, true);
    std::unordered_map<std::string, periodic_entry_t>().swap(t->entries);
    t->active = false;
}

extern "C" void periodic_set_cc_logger(periodic_cc_filter_t filter, periodic_cc_rotate_t rotate) {
    cc_filter.store(filter);
    cc_rotate.store(rotate);
}

extern "C" void periodic_log(const char *title, const char *suffix) {
    const time_t now = log_monoclock();
    if (progress_current == nullptr) progress_current = title;
    const bool is_switch =
        title == nullptr || (progress_current != nullptr && strcmp(title, progress_current) != 0);
    progress_counter++;
    if (!is_switch && now - progress_last <= 4) return;
    if (progress_current != nullptr) {
        if (suffix != nullptr)
            xlog(XLOG_GENERAL + XLOG_INFO, PERIODIC_MSG_COUNTER_SUFFIX, progress_current, suffix,
                 progress_counter);
        else
            xlog(XLOG_GENERAL + XLOG_INFO, PERIODIC_MSG_COUNTER, progress_current,
                 progress_counter);
    }
    progress_last = now;
    progress_current = title;
    if (is_switch) progress_counter = 0;
}

extern "C" void profiling_setvalues(int enabled, double threshold) {
    log_profiling_enabled.store(enabled > 0 ? 1 : 0);
    profiling_threshold.store(threshold);
}

extern "C" int profiling_is_enabled(void) {
    return log_profiling_enabled.load();
}

extern "C" void profiling_init(profiling_t *data) {
    (void)data;
}
extern "C" void profiling_release(profiling_t *data) {
    (void)data;
}

extern "C" void profiling_start(profiling_t *data) {
    if (data == nullptr) return;
    clock_gettime(CLOCK_MONOTONIC, &data->start);
}

extern "C" void profiling_complete(profiling_t *data, const vbuf_t *op) {
    if (data == nullptr || !log_profiling_enabled.load(std::memory_order_relaxed)) return;
    if (data->start.tv_sec == 0 && data->start.tv_nsec == 0) return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long secs = static_cast<long>(now.tv_sec - data->start.tv_sec);
    long nsecs = now.tv_nsec - data->start.tv_nsec;
    if (nsecs < 0) {
        secs--;
        nsecs += 1000000000L;
    }
    const long usecs = nsecs / 1000;
    if (profiling_threshold.load() > static_cast<double>(secs) + usecs / 1000000.0) return;
    xlog(XLOG_PROFILING + XLOG_DEBUG, PROFILING_MSG_SPENT, secs, usecs,
         op != nullptr ? vbuf_notnull(op) : "");
}
