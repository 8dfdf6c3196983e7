// log: the one diagnostics entry point of every program.
//
// xlog(flags, fmt, ...) writes a printf-style line. The low four bits of
// flags hold the level, the next four the facility; the flags value is
// facility + level. The service filters by level, prefixes a time stamp (and
// for most facilities the thread and the level name), echoes to standard
// output when asked, collects warnings for a refresh that wants them back and
// appends the line to the file of its facility (and object name) under the
// log directory. Rotation and flushing live in logfile.cpp.
//
// The log files are an external interface: file names, the line format and
// the level rules are read by operators and by the PDU-log analyser.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <string>

struct pbuf_t;
struct vbuf_t;

// Levels: low four bits of the flags argument.
// Plain ints so that facility + level composes without enum arithmetic.
constexpr int XLOG_FATAL = 0, XLOG_CRITICAL = 1, XLOG_ERROR = 2, XLOG_WARNING = 3, XLOG_INFO = 4,
              XLOG_DEBUG = 5, XLOG_DEBUG2 = 6;

// Facilities: the next four bits of the flags argument.
constexpr int XLOG_GENERAL = 0, XLOG_CONNECTOR = 16, XLOG_WVI = 32, XLOG_PLUGIN = 64, XLOG_PDU = 80,
              XLOG_DLR = 96, XLOG_PROFILING = 112, XLOG_SAT = 128, XLOG_DB = 144,
              XLOG_SERVICE = 160, XLOG_SKEIN = 176, XLOG_GROUP = 192, XLOG_THROTTLE = 208,
              XLOG_HTTP = 224;

constexpr int XLOG_LEVEL_MASK = 0x0f;
constexpr int XLOG_FACILITY_MASK = 0xf0;

// Rotation values shared by every module with log files of its own.
struct rotate_params_t {
    int secs;      // period of time rotation in seconds; <= 0: none
    int64_t size;  // size limit in bytes; <= 0: no size rotation
    int count;     // numbered old files kept by size rotation
};

// Filter asked by xlog_cb/xlog_cb3: only a result of 1 lets the line through.
typedef int (*xlog_filter_t)(void *obj, int flags);

// Defaults installed by the setters when a key is not configured.
constexpr int LOG_DEFAULT_LEVEL = XLOG_INFO;
constexpr int64_t LOG_DEFAULT_ROTATE_SIZE = 1073741824;  // 1 GiB
constexpr int LOG_DEFAULT_ROTATE_COUNT = 10;
constexpr int LOG_TIMESTAMP_SIZE = 27;  // room log_gettime needs
// Console stamp "YYYY-MM-DD HH:MM:SS.mmm" and its NUL.
constexpr int LOG_CONSOLE_STAMP_SIZE = 24;

// Texts of the service, checked verbatim by tests.
#define LOG_MSG_RUNNING "vornd running (version %s, %s)\n"
#define LOG_MSG_NODIR "%s: Can't create log directory `%s'\n"
#define LOG_MSG_NOFILES "%s: Can't create files in the log directory `%s'\n"
#define LOG_MSG_LOGLEVELS "%s: loglevels %d/%d/%d/%d\n"
#define LOG_MSG_PARSELEVEL "Parsing log level `%s'\n"
#define LOG_MSG_ROTSECS "%s: rotatelogseconds = %d\n"
#define LOG_MSG_ROTSIZE "%s: rotatelogsize %lld rotatelogcount %d\n"
#define LOG_MSG_ROTCOUNT_CAP "%s: %s keeps at most %d old files, not %lld\n"
#define LOG_MSG_FLUSH "%s: enter\n"
#define LOG_MASK_TEXT "***"

extern "C" {

// ---- entry points (all do nothing while the service does not exist) ----
void xlog(int flags, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void xlogv(int flags, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
void xlog_cb(xlog_filter_t callback, void *obj, const rotate_params_t *rotate_params, int flags,
             const char *fmt, ...) __attribute__((format(printf, 5, 6)));
void xlog_cb3(xlog_filter_t callback, void *obj, const char *name,
              const rotate_params_t *rotate_params, int flags, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
void xlog_cb2(xlog_filter_t callback, void *obj, const char *name, int flags, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void xlog_group(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Written only when the client's own level (client_level) is at least level.
void xlog_wvi(const char *client, int client_level, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void xlog_throttle(const char *name, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void xlog_http(const char *name, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Writes the already formatted connector event line outstr to
// "connector.<name>"; no prefix is added.
void xlogconnector(int flag, const char *name, const rotate_params_t *rotate_params,
                   const char *outstr, time_t now);

// Writes the time stamp and a NUL into buf (>= LOG_TIMESTAMP_SIZE bytes);
// returns its length plus one and stores the current second in now.
int log_gettime(char *buf, time_t *now);

// ---- the levels of connector lines ----
// A line of the connector facility is decided by the level of the connector
// it concerns, not by the general level: the connector core installs its
// filter here, and each thread that works for a connector instance names
// that instance as its object for as long as it does. Without an object (or
// a filter) the general CONNECTOR_LOGLEVEL decides. DLR lines of such a
// thread are let through by the instance's DLR level in addition to the
// general one. With an explicit filter (xlog_cb, xlog_cb3, xlog_cb2) that
// filter decides connector, DLR and general lines alone.
void log_set_connector_filter(xlog_filter_t filter);
// Objects nest (a thread may briefly work for another instance); pop
// removes the most recent push of obj.
void log_object_push(void *obj);
void log_object_pop(void *obj);

// ---- capture of warnings for a refresh ----
void log_capture(void);
// The collected lines (a pbuf that owns its char* lines and frees them with
// itself; the caller owns the pbuf); collecting stops. Null when nothing was being collected.
pbuf_t *log_get_captured(void);

// ---- life cycle ----
void logserver_alloc(void);
void logserver_free(void);
void log_lock(const char *caller);
void log_unlock(const char *caller);
int logserver_exists(void);

// ---- settings (the configuration engine passes the key values) ----
// "DEBUG2" 6 ... "CRITICAL" 1; other text 3; null -1.
int getloglevelfromstr(const char *text);
// Levels from DEBUG, LOGLEVEL, CONNECTOR_LOGLEVEL, DLR_LOGLEVEL and
// SAT_LOGLEVEL; -1 for a key that is not set. Nothing when fromcmd and first
// are both set (start-up after --debug).
void log_setlevels_values(int debug, int loglevel, int connector_level, int dlr_level,
                          int sat_level, int fromcmd, int first);
// --debug: general, connector and DLR levels to DEBUG2.
void log_setlevels_debug(void);
// NOLOGSERVER (default 0) and LOGYEAR (default 1); clears the general
// rotation values (refresh start).
void logserver_initvalues_values(int nologserver, int logyear);
void log_set_stdout(int on);
// Lines of one facility (-1: none, the default) are left out of the
// standard-output echo; they still reach their file and a capture.
void log_set_stdout_skip(int facility);
// Files off (0): lines still reach the standard-output echo and a capture,
// but no log file is opened, written or rotated. For a run that checks a
// configuration beside a running daemon, whose files these are. On by
// default.
void log_set_files(int on);
// Console mode, for the tools that keep no log files: every entry point
// prints the console stamp, a blank and the message on standard output when
// the line's level is at most the general level (facilities and filter
// callbacks ignored; xlog_wvi prints the bare message with no level test),
// flushed at once. Nothing is written to files and no service needs to
// exist; log_gettime then writes the console stamp and returns 24.
void log_set_console(int on);
int log_get_level(void);
int log_get_cc_level(void);
int log_get_dlr_level(void);
int log_get_sat_level(void);
// Version and platform texts of the line that starts every new general file.
void log_set_version_text(const char *version, const char *platform);

// ---- rotation and flushing (logfile.cpp) ----
// 1 or 2 values parsed, 0 on a syntax error (parsed_values unchanged).
int log_parse_rotate_values(const char *parameter, const char *value,
                            rotate_params_t *parsed_values);
// ROTATELOGS and ROTATELOGS_DEBUG texts, null when not set.
void log_update_rotate_values_text(const char *rotatelogs, const char *rotatelogs_debug);
void log_rotate_bytime(time_t now);
void logserver_flush(void);
void log_enable_flushlogs(void);

// ---- masking of secrets ----
// While a secret is pushed on the calling thread, every occurrence of it in
// the lines this thread logs (any entry point) is written as "***". A short
// secret's text also stands for other words, which this hides too (and so
// tells the secret): a line masks a secret where it stands, and a push
// serves only where that place can't be known (a driver's error text that
// quotes a statement's secret literal in its own way). Empty or null secrets
// are ignored; pushes nest.
void log_mask_push(const char *secret);
void log_mask_pop(void);
// The same masking applied to bytes that leave the process by another way
// than a log line (a PDU row of the database): every occurrence of a secret
// the calling thread pushed becomes "***". 1 when something was replaced.
int log_mask_vbuf(vbuf_t *vb);
// "***" for a present non-empty secret, else "": for "%s" arguments.
const char *log_mask_text(const char *secret);

}  // extern "C"

// The path of the general log as the environment names it (VORNDIR,
// VORNLOGDIR), for a message that sends the operator there.
std::string log_general_path();

// Scope form of log_mask_push/log_mask_pop.
class log_mask_scope {
public:
    explicit log_mask_scope(const char *secret) { log_mask_push(secret); }
    ~log_mask_scope() { log_mask_pop(); }
    log_mask_scope(const log_mask_scope &) = delete;
    log_mask_scope &operator=(const log_mask_scope &) = delete;
};
