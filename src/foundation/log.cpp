// The log service: filtering, line format, echo, capture and the files of
// each facility. Rotation and flushing are in logfile.cpp.
#include "foundation/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/logpriv.h"
#include "foundation/pbuf.h"
#include "foundation/timeutil.h"
#include "foundation/url.h"
#include "foundation/vbuftype.h"

std::atomic<logstate_t *> log_state{nullptr};
std::atomic<int> xloglevel{LOG_DEFAULT_LEVEL}, cc_loglevel{LOG_DEFAULT_LEVEL},
    dlr_loglevel{LOG_DEFAULT_LEVEL}, sat_loglevel{LOG_DEFAULT_LEVEL};
std::atomic<int> logstdout{0}, logyear{1}, debug_enabled{0};
std::atomic<int> flushlogs{0}, flushlogs_forced{1}, log_profiling_enabled{0};
std::atomic<int> log_console{0};
std::atomic<int> logfiles{1};

namespace {

// The facility left out of the standard-output echo (log_set_stdout_skip).
std::atomic<int> stdout_skip{-1};
std::atomic<log_wallclock_t> wallclock_fn{nullptr};
std::atomic<log_monoclock_t> monoclock_fn{nullptr};

const char *const level_names[7] = {"FATAL    ", "CRITICAL ", "ERROR    ", "WARNING  ",
                                    "INFO     ", "DEBUG    ", "DEBUG2   "};
constexpr int LEVEL_NAME_LEN = 9;
const char *const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr size_t PATH_LIMIT = 4095;
constexpr size_t LINE_ROOM = 1024;

// Secrets pushed by the calling thread (log_mask_push).
thread_local std::vector<std::string> mask_stack;

// Freed states (logserver_free), kept for threads that may still hold one.
std::atomic<logstate_t *> retired_states{nullptr};

// Callers log on their error paths and report errno afterwards: a line,
// even one whose write fails, leaves errno as it was.
class errno_keeper {
public:
    errno_keeper() : saved_(errno) {}
    ~errno_keeper() { errno = saved_; }
    errno_keeper(const errno_keeper &) = delete;
    errno_keeper &operator=(const errno_keeper &) = delete;

private:
    int saved_;
};

// Facility value with which a line is filed: the documented facilities keep
// their value, any other is general.
int file_facility(int facility) {
    switch (facility) {
        case XLOG_CONNECTOR:
        case XLOG_WVI:
        case XLOG_PLUGIN:
        case XLOG_PDU:
        case XLOG_PROFILING:
        case XLOG_DB:
        case XLOG_SERVICE:
        case XLOG_SKEIN:
        case XLOG_GROUP:
        case XLOG_THROTTLE:
        case XLOG_HTTP:
            return facility;
        default:
            return XLOG_GENERAL;
    }
}

bool is_named(int facility) {
    switch (facility) {
        case XLOG_CONNECTOR:
        case XLOG_WVI:
        case XLOG_PLUGIN:
        case XLOG_PDU:
        case XLOG_DB:
        case XLOG_SERVICE:
        case XLOG_GROUP:
        case XLOG_THROTTLE:
        case XLOG_HTTP:
            return true;
        default:
            return false;
    }
}

const char *file_prefix(int facility) {
    switch (facility) {
        case XLOG_CONNECTOR:
            return "connector.";
        case XLOG_WVI:
            return "wvi.";
        case XLOG_PLUGIN:
            return "plugin.";
        case XLOG_PDU:
            return "pdu.";
        case XLOG_PROFILING:
            return "profiling";
        case XLOG_DB:
            return "db.";
        case XLOG_SERVICE:
            return "service.";
        case XLOG_SKEIN:
            return "skein";
        case XLOG_GROUP:
            return "group.";
        case XLOG_THROTTLE:
            return "throttle.";
        case XLOG_HTTP:
            return "http.";
        default:
            return "general";
    }
}

bool has_thread_column(int facility) {
    return facility != XLOG_CONNECTOR && facility != XLOG_PLUGIN && facility != XLOG_PDU;
}

bool has_level_column(int facility) {
    return facility == XLOG_GENERAL || facility == XLOG_CONNECTOR || facility == XLOG_PLUGIN ||
           facility == XLOG_PDU || facility == XLOG_SKEIN;
}

// The connector core's filter of connector lines, and the instances the
// calling thread works for (innermost last).
std::atomic<xlog_filter_t> connector_filter{nullptr};
thread_local std::vector<void *> object_stack;

// The level filter; turns DLR and SAT into general. Reads the levels
// without loglock: they are atomics, so a call below the level costs a few
// loads and takes no lock. callback is the caller's own filter (xlog_cb),
// already asked and passed, or null.
bool log_filter(int &facility, int flags, xlog_filter_t callback) {
    const int level = flags & XLOG_LEVEL_MASK;
    const int general = xloglevel.load(std::memory_order_relaxed);
    // Without a filter of the caller's, the thread's instance decides its
    // connector and DLR lines.
    void *obj = object_stack.empty() ? nullptr : object_stack.back();
    const xlog_filter_t own =
        obj != nullptr ? connector_filter.load(std::memory_order_relaxed) : nullptr;
    switch (facility) {
        case XLOG_PROFILING:
            return log_profiling_enabled.load(std::memory_order_relaxed) || general >= level;
        case XLOG_SAT:
            facility = XLOG_GENERAL;
            return sat_loglevel.load(std::memory_order_relaxed) >= level || general >= level;
        case XLOG_DLR:
            facility = XLOG_GENERAL;
            if (callback != nullptr) return true;
            if (own != nullptr) return own(obj, flags) == 1 || general >= level;
            return dlr_loglevel.load(std::memory_order_relaxed) >= level || general >= level;
        case XLOG_CONNECTOR:
            if (callback != nullptr) return true;
            if (own != nullptr) return own(obj, flags) == 1;
            return cc_loglevel.load(std::memory_order_relaxed) >= level;
        case XLOG_GENERAL:
            return callback != nullptr || general >= level;
        default:
            return general >= level;
    }
}

// The calling thread's handle as 16 upper-case hex digits, its 8 bytes in
// memory order.
const char *thread_column() {
    thread_local char hex[17] = {};
    if (hex[0] == 0) {
        const pthread_t self = pthread_self();
        unsigned char bytes[8] = {};
        memcpy(bytes, &self, sizeof(self) < 8 ? sizeof(self) : 8);
        static const char digits[] = "0123456789ABCDEF";
        for (int i = 0; i < 8; i++) {
            hex[2 * i] = digits[bytes[i] >> 4];
            hex[2 * i + 1] = digits[bytes[i] & 0xf];
        }
        hex[16] = 0;
    }
    return hex;
}

void format_message(std::string &out, const char *fmt, va_list ap) {
    char small[LINE_ROOM];
    va_list copy;
    va_copy(copy, ap);
    const int n = vsnprintf(small, sizeof(small), fmt != nullptr ? fmt : "", copy);
    va_end(copy);
    if (n < 0) {
        out.clear();
        return;
    }
    if (static_cast<size_t>(n) < sizeof(small)) {
        out.assign(small, static_cast<size_t>(n));
        return;
    }
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
}

// Text from outside (addresses, headers) must not forge lines: every control
// byte except tab and a final line feed is written as an escape.
void escape_controls(std::string &s) {
    size_t i = 0;
    const size_t n = s.size();
    for (; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && c != '\t' && !(c == '\n' && i + 1 == n)) || c == 0x7f) break;
    }
    if (i == n) return;
    std::string out(s, 0, i);
    out.reserve(n + 16);
    static const char digits[] = "0123456789ABCDEF";
    for (; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && c != '\t' && !(c == '\n' && i + 1 == n)) || c == 0x7f) {
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else {
                out += "\\x";
                out += digits[c >> 4];
                out += digits[c & 0xf];
            }
        } else {
            out += static_cast<char>(c);
        }
    }
    s.swap(out);
}

void apply_masks(std::string &s) {
    // One copy of the line per secret it holds: a replacement inside the line
    // would move the rest of it once per place.
    for (const std::string &secret : mask_stack)
        if (!secret.empty() && s.find(secret) != std::string::npos)
            s = url_masked_occurrences(s, secret);
}

void prepare_message(std::string &out, const char *fmt, va_list ap) {
    format_message(out, fmt, ap);
    if (!mask_stack.empty()) apply_masks(out);
    escape_controls(out);
}

// Time stamp into buf (>= LOG_TIMESTAMP_SIZE); returns its length.
// Called with loglock held.
int gettime_locked(logstate_t *st, char *buf, time_t *now) {
    time_t secs = 0;
    long usecs = 0;
    log_wallclock(&secs, &usecs);
    if (usecs < 0 || usecs > 999999) usecs = 0;
    const int year = logyear.load(std::memory_order_relaxed) ? 1 : 0;
    if (secs != st->stamp_sec || year != st->stamp_year) {
        struct tm tm;
        localtime_r(&secs, &tm);
        if (year)
            st->stamp_head_len = snprintf(
                st->stamp_head, sizeof(st->stamp_head), "%04d-%02d-%02d %02d:%02d:%02d",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        else
            st->stamp_head_len =
                snprintf(st->stamp_head, sizeof(st->stamp_head), "%s %2d %02d:%02d:%02d",
                         month_names[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        st->stamp_sec = secs;
        st->stamp_year = year;
    }
    memcpy(buf, st->stamp_head, static_cast<size_t>(st->stamp_head_len));
    char *p = buf + st->stamp_head_len;
    *p++ = '.';
    long u = usecs;
    for (int i = 5; i >= 0; i--) {
        p[i] = static_cast<char>('0' + u % 10);
        u /= 10;
    }
    p += 6;
    *p = 0;
    if (now != nullptr) *now = secs;
    return static_cast<int>(p - buf);
}

void write_stdout(const char *line, size_t len) {
    flockfile(stdout);
    fwrite_unlocked(line, 1, len, stdout);
    fflush_unlocked(stdout);
    funlockfile(stdout);
}

// The echo shows every connector's event lines together, where each file
// holds one connector's: it names the connector in the instance column,
// "(smppout,0)" for the file's "(0)", as the connector's general lines name
// an instance. A line without that column gets the name in front.
void write_stdout_event(const std::string &line, const char *name) {
    thread_local std::string echo;
    const size_t column = line.find('(');
    if (column == std::string::npos) {
        echo.assign("(").append(name).append(") ").append(line);
    } else {
        echo.assign(line, 0, column + 1).append(name).append(",");
        echo.append(line, column + 1, std::string::npos);
    }
    write_stdout(echo.data(), echo.size());
}

// Unbuffered, so a line needs no flush.
void write_stderr(const char *line, size_t len) {
    fwrite(line, 1, len, stderr);
}

void write_file(FILE *fp, int64_t &size, const char *line, size_t len) {
    if (fp == nullptr) return;
    if (fwrite_unlocked(line, 1, len, fp) == len) size += static_cast<int64_t>(len);
    if (flushlogs.load(std::memory_order_relaxed) ||
        flushlogs_forced.load(std::memory_order_relaxed))
        fflush_unlocked(fp);
}

// What one write needs besides the message.
struct write_req_t {
    int facility;  // already passed through the filter (DLR/SAT are general)
    int level;     // 0..15; levels above 6 carry no level name
    const char *name;
    const rotate_params_t *rp;
    bool capture;
    bool prefix;  // false: the message is written as it is (connector events)
    bool own_period;
    // The line carries its connector's rotation values (connector and pdu
    // files), so no own period means the connector has none (any more).
    bool period_known;
};

// Writes one prepared message. Returns 1 when the general file was rotated
// by size (the caller then writes the version line, outside the locks).
int log_write(logstate_t *st, const write_req_t &req, const std::string &msg) {
    thread_local std::string line;
    std::lock_guard<std::mutex> guard(st->loglock);
    if (st->closed) return 0;
    char stamp[LOG_TIMESTAMP_SIZE + 8];
    time_t now = 0;
    const int stamplen = gettime_locked(st, stamp, &now);
    log_rotate_bytime_locked(st, now);

    line.clear();
    if (req.prefix) {
        line.append(stamp, static_cast<size_t>(stamplen));
        line += ' ';
        if (has_thread_column(req.facility)) {
            line += '|';
            line.append(thread_column(), 16);
            line += "| ";
        }
        if (has_level_column(req.facility) && req.level >= 0 && req.level <= 6)
            line.append(level_names[req.level], LEVEL_NAME_LEN);
    }
    line += msg;

    if (logstdout.load(std::memory_order_relaxed) &&
        req.facility != stdout_skip.load(std::memory_order_relaxed)) {
        // Unprefixed lines are the connector event lines, named by their
        // connector.
        if (!req.prefix && req.name != nullptr && *req.name != '\0')
            write_stdout_event(line, req.name);
        else
            write_stdout(line.data(), line.size());
    }
    if (req.capture && st->capturing && req.level <= XLOG_WARNING) st->savedlogs.push_back(msg);
    if (!logfiles.load(std::memory_order_relaxed)) return 0;

    logqueue_t *queue = log_getqueue_locked(st, req.facility, req.name);
    if (queue == nullptr) return 0;
    std::lock_guard<std::mutex> qguard(queue->lock);
    if (req.own_period) {
        queue->own_period = true;
        log_rotate_queue_if_needed(st, queue, now, req.rp);
    } else if (queue->own_period && req.period_known) {
        // The connector's own period was removed (a refresh): from now on the
        // global period applies, including a boundary passed since the last
        // own check, which the global rotation skipped for this file.
        queue->own_period = false;
        log_rotate_queue_if_needed(st, queue, now, nullptr);
    }
    const time_t mono = log_monoclock();
    if (logqueue_open(st, queue, mono, req.level) != 0) return 0;
    if (req.facility == XLOG_GENERAL && debug_enabled.load(std::memory_order_relaxed))
        write_file(queue->fp2, queue->size2, line.data(), line.size());
    if (!(req.facility == XLOG_GENERAL && req.level >= XLOG_DEBUG))
        write_file(queue->fp, queue->size, line.data(), line.size());
    queue->lastwrite_at = now;
    return log_rotate(st, queue, mono, req.rp);
}

void version_line(logstate_t *st) {
    std::string version, platform;
    {
        std::lock_guard<std::mutex> guard(st->loglock);
        if (st->closed) return;
        version = st->version;
        platform = st->platform;
    }
    xlog(XLOG_GENERAL + XLOG_INFO, LOG_MSG_RUNNING, version.c_str(), platform.c_str());
}

void emit(const write_req_t &req, const char *fmt, va_list ap) {
    logstate_t *st = log_state.load(std::memory_order_acquire);
    if (st == nullptr) return;
    thread_local std::string msg;
    prepare_message(msg, fmt, ap);
    if (log_write(st, req, msg) == 1 && req.facility == XLOG_GENERAL) version_line(st);
}

// Filtered entry with an optional object name; callback is the caller's
// filter, already asked and passed, or null.
void xlog_common(int flags, xlog_filter_t callback, const char *name, const rotate_params_t *rp,
                 const char *fmt, va_list ap) {
    if (log_state.load(std::memory_order_relaxed) == nullptr) return;
    const int level = flags & XLOG_LEVEL_MASK;
    int facility = flags & XLOG_FACILITY_MASK;
    if (!log_filter(facility, flags, callback)) return;
    facility = file_facility(facility);
    // A connector's own file takes its event lines only (xlogconnector);
    // its messages are general lines that name it in their text. A file
    // "connector." without a name would mix every connector's lines.
    if (facility == XLOG_CONNECTOR && (name == nullptr || *name == '\0')) facility = XLOG_GENERAL;
    // A connector's rotation values belong to its own files; general lines
    // of the connector keep the values of the "general" file.
    if (facility != XLOG_CONNECTOR && facility != XLOG_PDU) rp = nullptr;
    write_req_t req{facility, level, is_named(facility) ? name : nullptr, rp, true, true,
                    false,    false};
    // A connector's PDU file follows the connector's own period, as its
    // event file does.
    if (facility == XLOG_PDU && rp != nullptr) {
        req.period_known = true;
        req.own_period = rp->secs > 0;
    }
    emit(req, fmt, ap);
}

// Unfiltered entry of a named facility (groups, throttles, HTTP, wvi).
void xlog_named(int facility, const char *name, int level, bool capture, const char *fmt,
                va_list ap) {
    if (log_state.load(std::memory_order_relaxed) == nullptr) return;
    write_req_t req{facility, level, name, nullptr, capture, true, false, false};
    emit(req, fmt, ap);
}

// Console mode: the tools print their few diagnostics on standard output
// with a short stamp and keep no state, so none of this takes loglock.
int console_stamp(char *buf, time_t *now) {
    time_t secs = 0;
    long usecs = 0;
    log_wallclock(&secs, &usecs);
    if (usecs < 0 || usecs > 999999) usecs = 0;
    struct tm tm;
    localtime_r(&secs, &tm);
    char text[64];
    snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03ld", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, usecs / 1000);
    memcpy(buf, text, LOG_CONSOLE_STAMP_SIZE - 1);
    buf[LOG_CONSOLE_STAMP_SIZE - 1] = 0;
    if (now != nullptr) *now = secs;
    return LOG_CONSOLE_STAMP_SIZE;
}

// True when console mode took the line (printed or filtered out).
bool console_line(int level, bool stamped, bool level_test, const char *fmt, va_list ap) {
    if (!log_console.load(std::memory_order_relaxed)) return false;
    if (level_test && level > xloglevel.load(std::memory_order_relaxed)) return true;
    thread_local std::string msg;
    prepare_message(msg, fmt, ap);
    std::string line;
    if (stamped) {
        char stamp[LOG_CONSOLE_STAMP_SIZE];
        console_stamp(stamp, nullptr);
        line.assign(stamp);
        line += ' ';
    }
    line += msg;
    if (log_console.load(std::memory_order_relaxed) == 2)
        write_stderr(line.data(), line.size());
    else
        write_stdout(line.data(), line.size());
    return true;
}

std::string platform_text() {
    struct utsname u;
    if (uname(&u) != 0) return "unknown";
    return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

}  // namespace

// ---- clock seams ----

void log_set_clocks(log_wallclock_t wall, log_monoclock_t mono) {
    wallclock_fn.store(wall);
    monoclock_fn.store(mono);
}

void log_wallclock(time_t *secs, long *usecs) {
    const log_wallclock_t fn = wallclock_fn.load(std::memory_order_relaxed);
    if (fn != nullptr)
        fn(secs, usecs);
    else
        xgettime2(secs, usecs);
}

time_t log_monoclock(void) {
    const log_monoclock_t fn = monoclock_fn.load(std::memory_order_relaxed);
    return fn != nullptr ? fn() : get_timing_secs(nullptr);
}

long log_gmt_offset(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
}

// ---- queues and files ----

namespace {

// VORNLOGDIR (log_dir, null when not set), relative to VORNDIR unless
// absolute, else "log" below VORNDIR.
std::string log_dir_for(const char *log_dir) {
    const char *vd = getenv("VORNDIR");
    const std::string vorndir = vd != nullptr ? vd : "/etc/vorn";
    if (log_dir == nullptr) return vorndir + "/log";
    if (log_dir[0] == '/') return log_dir;
    return vorndir + "/" + log_dir;
}

// Base directory, created 0700 and probed on first need. A failure is
// reported once and retried every LOG_DIR_RETRY_SECS, so that a directory
// that appears later (a late mount, a parent made by the operator) is used
// without a restart. Called with loglock held.
bool log_basedir(logstate_t *st) {
    if (st->base_ok) return true;
    const time_t mono = log_monoclock();
    if (st->base_tried && mono - st->base_failed_at < LOG_DIR_RETRY_SECS) return false;
    st->base_tried = true;
    st->base_failed_at = mono;
    st->basedir = log_dir_for(st->have_log_dir ? st->log_dir.c_str() : nullptr);
    struct stat sb;
    if (stat(st->basedir.c_str(), &sb) != 0 && mkdir(st->basedir.c_str(), 0700) != 0) {
        if (!st->base_warned)
            fprintf(stderr, LOG_MSG_NODIR, "log_getfilename", st->basedir.c_str());
        st->base_warned = true;
        return false;
    }
    std::string probe = st->basedir + "/testXXXXXX";
    const int fd = mkstemp(probe.data());
    if (fd < 0) {
        if (!st->base_warned)
            fprintf(stderr, LOG_MSG_NOFILES, "log_getfilename", st->basedir.c_str());
        st->base_warned = true;
        return false;
    }
    close(fd);
    unlink(probe.c_str());
    st->base_ok = true;
    st->base_warned = false;
    return true;
}

// The file name of a queue; an object name never leaves the directory.
std::string log_filename(logstate_t *st, const char *file) {
    std::string name = file;
    for (char &c : name)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20) c = '_';
    std::string dir = st->basedir;
    if (dir.size() + 1 + name.size() > PATH_LIMIT) {
        const size_t room = PATH_LIMIT > name.size() + 1 ? PATH_LIMIT - name.size() - 1 : 0;
        dir.resize(room < dir.size() ? room : dir.size());
    }
    std::string path = dir + "/" + name;
    if (path.size() > PATH_LIMIT) path.resize(PATH_LIMIT);
    return path;
}

FILE *open_append(const std::string &path, int64_t &size) {
    // 0600: the files hold message contents.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE *fp = fdopen(fd, "a");
    if (fp == nullptr) {
        close(fd);
        return nullptr;
    }
    struct stat sb;
    size = fstat(fd, &sb) == 0 ? static_cast<int64_t>(sb.st_size) : 0;
    return fp;
}

// Names the queue's files once the base directory is usable; until then
// they stay empty and every open tries again (within the retry interval).
bool log_resolve_paths(logstate_t *st, logqueue_t *q) {
    if (!q->logfile.empty()) return true;
    if (!log_basedir(st)) return false;
    q->logfile = log_filename(st, (std::string(file_prefix(q->facility)) + q->arg).c_str());
    if (q->facility == XLOG_GENERAL) q->logfile2 = log_filename(st, "debug");
    return true;
}

}  // namespace

logqueue_t *log_getqueue_locked(logstate_t *st, int facility, const char *name) {
    const bool named = is_named(facility);
    if (!named) {
        logqueue_t *q = st->unnamed[(facility >> 4) & 0xf];
        if (q != nullptr) return q;
    }
    std::string key(reinterpret_cast<const char *>(&facility), sizeof(facility));
    if (named && name != nullptr) key += name;
    auto it = st->queues.find(key);
    if (it != st->queues.end()) return it->second.get();

    auto q = std::make_unique<logqueue_t>();
    q->facility = facility;
    if (named && name != nullptr) q->arg = name;
    log_resolve_paths(st, q.get());
    logqueue_t *raw = q.get();
    st->queues.emplace(std::move(key), std::move(q));
    if (!named) st->unnamed[(facility >> 4) & 0xf] = raw;
    return raw;
}

void logqueue_close(logqueue_t *queue) {
    if (queue->fp != nullptr) fclose(queue->fp);
    if (queue->fp2 != nullptr) fclose(queue->fp2);
    queue->fp = nullptr;
    queue->fp2 = nullptr;
}

int logqueue_open(logstate_t *st, logqueue_t *queue, time_t mono, int level) {
    if (!log_resolve_paths(st, queue)) return -1;
    // Reopen regularly so a file moved or deleted by another program comes
    // back within seconds.
    if (queue->fp != nullptr && mono - queue->opened_at > 5) logqueue_close(queue);
    bool opened = false;
    if (queue->fp == nullptr) {
        queue->fp = open_append(queue->logfile, queue->size);
        if (queue->fp == nullptr) return -1;
        opened = true;
    }
    if (queue->facility == XLOG_GENERAL) {
        if (level >= XLOG_DEBUG && level <= XLOG_DEBUG2) debug_enabled.store(1);
        if (debug_enabled.load() && queue->fp2 == nullptr && !queue->logfile2.empty()) {
            queue->fp2 = open_append(queue->logfile2, queue->size2);
            opened = true;
        }
    }
    if (opened) {
        queue->opened_at = mono;
        queue->lastwrite_at = 0;
        queue->lastflush_at = 0;
    }
    return 0;
}

// ---- entry points ----

extern "C" void xlogv(int flags, const char *fmt, va_list ap) {
    if (log_console.load(std::memory_order_relaxed)) {
        console_line(flags & XLOG_LEVEL_MASK, true, true, fmt, ap);
        return;
    }
    errno_keeper keep;
    xlog_common(flags, nullptr, nullptr, nullptr, fmt, ap);
}

extern "C" void xlog(int flags, const char *fmt, ...) {
    if (log_console.load(std::memory_order_relaxed)) {
        va_list ap;
        va_start(ap, fmt);
        console_line(flags & XLOG_LEVEL_MASK, true, true, fmt, ap);
        va_end(ap);
        return;
    }
    if (log_state.load(std::memory_order_relaxed) == nullptr) return;
    errno_keeper keep;
    va_list ap;
    va_start(ap, fmt);
    xlog_common(flags, nullptr, nullptr, nullptr, fmt, ap);
    va_end(ap);
}

extern "C" void xlog_cb(xlog_filter_t callback, void *obj, const rotate_params_t *rotate_params,
                        int flags, const char *fmt, ...) {
    if (log_console.load(std::memory_order_relaxed)) {  // callback and object unused
        va_list ap;
        va_start(ap, fmt);
        console_line(flags & XLOG_LEVEL_MASK, true, true, fmt, ap);
        va_end(ap);
        return;
    }
    if (log_state.load(std::memory_order_relaxed) == nullptr) return;
    errno_keeper keep;
    if (callback != nullptr && callback(obj, flags) != 1) return;
    va_list ap;
    va_start(ap, fmt);
    xlog_common(flags, callback, nullptr, rotate_params, fmt, ap);
    va_end(ap);
}

extern "C" void xlog_cb3(xlog_filter_t callback, void *obj, const char *name,
                         const rotate_params_t *rotate_params, int flags, const char *fmt, ...) {
    if (log_console.load(std::memory_order_relaxed)) {  // callback and object unused
        va_list ap;
        va_start(ap, fmt);
        console_line(flags & XLOG_LEVEL_MASK, true, true, fmt, ap);
        va_end(ap);
        return;
    }
    if (log_state.load(std::memory_order_relaxed) == nullptr) return;
    errno_keeper keep;
    if (callback != nullptr && callback(obj, flags) != 1) return;
    const int facility = flags & XLOG_FACILITY_MASK;
    // Rotation values of the caller apply to the connector and pdu files only.
    const rotate_params_t *rp =
        (facility == XLOG_CONNECTOR || facility == XLOG_PDU) ? rotate_params : nullptr;
    va_list ap;
    va_start(ap, fmt);
    xlog_common(flags, callback, name, rp, fmt, ap);
    va_end(ap);
}

extern "C" void xlog_cb2(xlog_filter_t callback, void *obj, const char *name, int flags,
                         const char *fmt, ...) {
    if (log_console.load(std::memory_order_relaxed)) {  // callback and object unused
        va_list ap;
        va_start(ap, fmt);
        console_line(flags & XLOG_LEVEL_MASK, true, true, fmt, ap);
        va_end(ap);
        return;
    }
    if (log_state.load(std::memory_order_relaxed) == nullptr) return;
    errno_keeper keep;
    if (callback != nullptr && callback(obj, flags) != 1) return;
    va_list ap;
    va_start(ap, fmt);
    xlog_common(flags, callback, name, nullptr, fmt, ap);
    va_end(ap);
}

extern "C" void xlog_group(const char *name, const char *fmt, ...) {
    if (log_console.load(std::memory_order_relaxed)) {
        va_list ap;
        va_start(ap, fmt);
        console_line(XLOG_INFO, true, true, fmt, ap);
        va_end(ap);
        return;
    }
    errno_keeper keep;
    va_list ap;
    va_start(ap, fmt);
    xlog_named(XLOG_GROUP, name, XLOG_INFO, false, fmt, ap);
    va_end(ap);
}

extern "C" void xlog_wvi(const char *client, int client_level, int level, const char *fmt, ...) {
    if (log_console.load(std::memory_order_relaxed)) {
        va_list ap;
        va_start(ap, fmt);
        console_line(level, false, false, fmt, ap);
        va_end(ap);
        return;
    }
    if (client_level < level) return;
    errno_keeper keep;
    va_list ap;
    va_start(ap, fmt);
    xlog_named(XLOG_WVI, client, level, true, fmt, ap);
    va_end(ap);
}

extern "C" void xlog_throttle(const char *name, int level, const char *fmt, ...) {
    if (log_console.load(std::memory_order_relaxed)) {
        va_list ap;
        va_start(ap, fmt);
        console_line(level, true, true, fmt, ap);
        va_end(ap);
        return;
    }
    errno_keeper keep;
    va_list ap;
    va_start(ap, fmt);
    xlog_named(XLOG_THROTTLE, name, level, true, fmt, ap);
    va_end(ap);
}

extern "C" void xlog_http(const char *name, int level, const char *fmt, ...) {
    if (log_console.load(std::memory_order_relaxed)) {
        va_list ap;
        va_start(ap, fmt);
        console_line(level, true, true, fmt, ap);
        va_end(ap);
        return;
    }
    errno_keeper keep;
    va_list ap;
    va_start(ap, fmt);
    xlog_named(XLOG_HTTP, name, level, true, fmt, ap);
    va_end(ap);
}

extern "C" void xlogconnector(int flag, const char *name, const rotate_params_t *rotate_params,
                              const char *outstr, time_t now) {
    (void)now;  // the service's own clock keeps stamps and rotation in order
    logstate_t *st = log_state.load(std::memory_order_acquire);
    if (st == nullptr || outstr == nullptr) return;
    errno_keeper keep;
    int facility = file_facility(flag & XLOG_FACILITY_MASK);
    if (!is_named(facility)) facility = XLOG_CONNECTOR;
    if (name == nullptr || *name == '\0') facility = XLOG_GENERAL;
    std::string msg = outstr;
    if (!mask_stack.empty()) apply_masks(msg);
    escape_controls(msg);
    const bool own = rotate_params != nullptr && rotate_params->secs > 0;
    write_req_t req{facility, flag & XLOG_LEVEL_MASK, name, rotate_params, false, false, own, true};
    log_write(st, req, msg);
}

extern "C" int log_gettime(char *buf, time_t *now) {
    if (log_console.load(std::memory_order_relaxed))
        return buf != nullptr ? console_stamp(buf, now) : 0;
    logstate_t *st = log_state.load(std::memory_order_acquire);
    if (st == nullptr || buf == nullptr) return 0;
    std::lock_guard<std::mutex> guard(st->loglock);
    return gettime_locked(st, buf, now) + 1;
}

// ---- capture ----

extern "C" void log_capture(void) {
    logstate_t *st = log_state.load(std::memory_order_acquire);
    if (st == nullptr) return;
    std::lock_guard<std::mutex> guard(st->loglock);
    st->savedlogs.clear();
    st->savedlogs.reserve(100);
    st->capturing = true;
}

extern "C" pbuf_t *log_get_captured(void) {
    logstate_t *st = log_state.load(std::memory_order_acquire);
    if (st == nullptr) return nullptr;
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> guard(st->loglock);
        if (!st->capturing) return nullptr;
        st->capturing = false;
        lines.swap(st->savedlogs);
    }
    pbuf_t *pb = pbuf_create(lines.size() > 100 ? static_cast<int>(lines.size()) : 100, 0, nullptr);
    for (const std::string &l : lines) pbuf_append(pb, strdup(l.c_str()));
    return pb;
}

std::string log_general_path() {
    return log_dir_for(getenv("VORNLOGDIR")) + "/general";
}

// ---- life cycle ----

extern "C" void logserver_alloc(void) {
    if (log_state.load() != nullptr) return;
    auto *st = new logstate_t;
    const char *dir = getenv("VORNLOGDIR");
    if (dir != nullptr) {
        st->have_log_dir = true;
        st->log_dir = dir;
    }
    st->platform = platform_text();
    time_t secs = 0;
    long usecs = 0;
    log_wallclock(&secs, &usecs);
    st->current_gmt_offset = log_gmt_offset(secs);
    st->rotated_at = secs + st->current_gmt_offset;
    flushlogs_forced.store(1);
    log_state.store(st, std::memory_order_release);
}

extern "C" void logserver_free(void) {
    logstate_t *st = log_state.load(std::memory_order_acquire);
    if (st == nullptr) return;
    // Taken before the state is withdrawn, so that a holder of log_lock
    // still finds it to unlock.
    std::lock_guard<std::mutex> guard(st->loglock);
    logstate_t *expected = st;
    if (!log_state.compare_exchange_strong(expected, nullptr)) return;  // freed meanwhile
    for (auto &entry : st->queues) {
        std::lock_guard<std::mutex> qguard(entry.second->lock);
        logqueue_close(entry.second.get());
    }
    st->queues.clear();
    std::fill(std::begin(st->unnamed), std::end(st->unnamed), nullptr);
    std::vector<std::string>().swap(st->savedlogs);
    st->capturing = false;
    st->closed = true;
    // Not deleted: a thread that loaded it a moment ago may still lock it.
    st->retired_next = retired_states.exchange(st);
}

extern "C" int logserver_exists(void) {
    return log_state.load() != nullptr ? 1 : 0;
}

extern "C" void log_lock(const char *caller) {
    (void)caller;
    logstate_t *st = log_state.load(std::memory_order_acquire);
    if (st != nullptr) st->loglock.lock();
}

extern "C" void log_unlock(const char *caller) {
    (void)caller;
    logstate_t *st = log_state.load(std::memory_order_acquire);
    if (st != nullptr) st->loglock.unlock();
}

// ---- settings ----

extern "C" int getloglevelfromstr(const char *text) {
    if (text == nullptr) return -1;
    xlog(XLOG_GENERAL + XLOG_DEBUG, LOG_MSG_PARSELEVEL, text);
    static const struct {
        const char *name;
        int level;
    } names[] = {{"DEBUG2", 6},  {"DEBUG", 5}, {"INFO", 4},
                 {"WARNING", 3}, {"ERROR", 2}, {"CRITICAL", 1}};
    for (const auto &n : names)
        if (strcmp(text, n.name) == 0) return n.level;
    return XLOG_WARNING;
}

extern "C" void log_setlevels_values(int debug, int loglevel, int connector_level, int dlr_level,
                                     int sat_level, int fromcmd, int first) {
    if (fromcmd && first) return;
    logstate_t *st = log_state.load(std::memory_order_acquire);
    int general, cc, dlr, sat;
    {
        std::unique_lock<std::mutex> guard;
        if (st != nullptr) guard = std::unique_lock<std::mutex>(st->loglock);
        general = debug > 0 ? XLOG_DEBUG2 : (loglevel >= 0 ? loglevel : LOG_DEFAULT_LEVEL);
        cc = connector_level >= 0 ? connector_level : general;
        dlr = dlr_level >= 0 ? dlr_level : general;
        sat = sat_level >= 0 ? sat_level : general;
        xloglevel.store(general);
        cc_loglevel.store(cc);
        dlr_loglevel.store(dlr);
        sat_loglevel.store(sat);
        debug_enabled.store(
            (general > XLOG_INFO || cc > XLOG_INFO || dlr > XLOG_INFO || sat > XLOG_INFO) ? 1 : 0);
    }
    xlog(XLOG_GENERAL + XLOG_DEBUG, LOG_MSG_LOGLEVELS, "log_setlevels", general, cc, dlr, sat);
}

extern "C" void log_setlevels_debug(void) {
    xloglevel.store(XLOG_DEBUG2);
    cc_loglevel.store(XLOG_DEBUG2);
    dlr_loglevel.store(XLOG_DEBUG2);
    debug_enabled.store(1);
}

extern "C" void logserver_initvalues_values(int nologserver, int logyear_value) {
    flushlogs.store(nologserver > 0 ? 1 : 0);
    logyear.store(logyear_value > 0 ? 1 : 0);
    logstate_t *st = log_state.load(std::memory_order_acquire);
    if (st == nullptr) return;
    std::lock_guard<std::mutex> guard(st->loglock);
    st->global_rotate_params = rotate_params_t{0, 0, 0};
}

// 2 sends the console lines to standard error instead of standard output,
// for the tools whose standard output scripts read.
extern "C" void log_set_console(int on) {
    log_console.store(on == 2 ? 2 : on ? 1 : 0);
}
extern "C" void log_set_files(int on) {
    logfiles.store(on ? 1 : 0);
}
extern "C" void log_set_stdout(int on) {
    logstdout.store(on ? 1 : 0);
}
extern "C" void log_set_stdout_skip(int facility) {
    stdout_skip.store(facility);
}
extern "C" int log_get_level(void) {
    return xloglevel.load(std::memory_order_relaxed);
}
extern "C" int log_get_cc_level(void) {
    return cc_loglevel.load();
}
extern "C" int log_get_dlr_level(void) {
    return dlr_loglevel.load();
}
extern "C" int log_get_sat_level(void) {
    return sat_loglevel.load();
}

extern "C" void log_set_version_text(const char *version, const char *platform) {
    logstate_t *st = log_state.load(std::memory_order_acquire);
    if (st == nullptr) return;
    std::lock_guard<std::mutex> guard(st->loglock);
    if (version != nullptr) st->version = version;
    if (platform != nullptr) st->platform = platform;
}

// ---- the levels of connector lines ----

extern "C" void log_set_connector_filter(xlog_filter_t filter) {
    connector_filter.store(filter);
}

extern "C" void log_object_push(void *obj) {
    object_stack.push_back(obj);
}

extern "C" void log_object_pop(void *obj) {
    for (auto it = object_stack.rbegin(); it != object_stack.rend(); ++it)
        if (*it == obj) {
            object_stack.erase(std::next(it).base());
            return;
        }
}

// ---- masking ----

extern "C" void log_mask_push(const char *secret) {
    // An empty entry keeps push/pop balanced without masking anything.
    mask_stack.emplace_back(secret != nullptr ? secret : "");
}

extern "C" void log_mask_pop(void) {
    if (!mask_stack.empty()) mask_stack.pop_back();
}

extern "C" int log_mask_vbuf(vbuf_t *vb) {
    if (vb == nullptr || vb->len == 0) return 0;
    bool any = false;
    for (const std::string &secret : mask_stack) {
        if (!secret.empty() && memmem(vb->ptr, vb->len, secret.data(), secret.size()) != nullptr) {
            any = true;
            break;
        }
    }
    if (!any) return 0;
    std::string s(vb->ptr, vb->len);
    apply_masks(s);
    vb->len = 0;
    vbuf_append2(vb, s.data(), static_cast<int>(s.size()));
    return 1;
}

extern "C" const char *log_mask_text(const char *secret) {
    return (secret != nullptr && secret[0] != '\0') ? LOG_MASK_TEXT : "";
}
