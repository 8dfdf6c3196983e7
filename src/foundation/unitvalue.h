// unitvalue: the small value syntax "<number>[unit][:<number>]" of rotation
// values, time spans and sizes. It lives in the foundation because the log
// service reads its rotation settings with it too; the configuration engine
// publishes it through daemon/confreader.h.
#pragma once

#include <cstdint>

namespace unitvalue_msg {
constexpr const char *PARSING_KEYWORD = "%s: parsing keyword %s: `%s'\n";
constexpr const char *SYNTAX_ERROR = "%s: Syntax error in %s: %.*s***%s\n";
constexpr const char *UNKNOWN_UNIT = "%s: unknown unit '%c'\n";
}  // namespace unitvalue_msg

extern "C" {

// "<n>[unit][:<m>]": 0 with values[0..count-1] and the unit letter (0 for
// none) set, or -1 on a syntax error (values then partly set, count and unit
// untouched). A first number beyond 64 bits is a syntax error.
int dynconf_parse_rotate_values(const char *keyname, const char *text, int64_t values[2],
                                int *count, char *unit);
// Seconds per time unit letter (none, s, m, h, d, w; any case); 1 for others.
int64_t dynconf_time_unit(char unit);
// Bytes per size unit letter (none, k, m, g; any case); 1 for others.
int64_t dynconf_size_unit(char unit);

}  // extern "C"
