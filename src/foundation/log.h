// log: the one diagnostics entry point of every program.
//
// xlog(flags, fmt, ...) writes a printf-style line. The low four bits of
// flags hold the level, the next four the facility; the flags value is
// facility + level.
#pragma once

#include <cstdarg>

// Levels: low four bits of the flags argument.
// Plain ints so that facility + level composes without enum arithmetic.
constexpr int
    XLOG_FATAL = 0,
    XLOG_CRITICAL = 1,
    XLOG_ERROR = 2,
    XLOG_WARNING = 3,
    XLOG_INFO = 4,
    XLOG_DEBUG = 5,
    XLOG_DEBUG2 = 6;

// Facilities: the next four bits of the flags argument.
constexpr int
    XLOG_GENERAL = 0,
    XLOG_CONNECTOR = 16,
    XLOG_WVI = 32,
    XLOG_PLUGIN = 64,
    XLOG_PDU = 80,
    XLOG_DLR = 96,
    XLOG_PROFILING = 112,
    XLOG_SAT = 128,
    XLOG_DB = 144,
    XLOG_SERVICE = 160,
    XLOG_SKEIN = 176,
    XLOG_GROUP = 192,
    XLOG_THROTTLE = 208,
    XLOG_HTTP = 224;

constexpr int XLOG_LEVEL_MASK = 0x0f;
constexpr int XLOG_FACILITY_MASK = 0xf0;

extern "C" {
void xlog(int flags, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void xlogv(int flags, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
}
