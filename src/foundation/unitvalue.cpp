/*
 * A single pass of a small state machine splits a setting such as "10M:5" into one or two numbers
 * and an optional unit letter. The numbers come back unscaled and any letter is accepted as a
 * unit; the two lookup functions turn that letter into a factor of seconds or bytes. Nothing is
 * kept between calls.
 */
#include "foundation/unitvalue.h"

#include <cctype>
#include <cstddef>

#include "foundation/log.h"

extern "C" {

// States: 0 before the first number, 1 inside it, 2 after its unit or a blank, 3 after the colon,
// 4 inside the second number. "10M:5" gives values {10, 5}, unit 'M' and count 2. Null or blank
// text succeeds with one value of 0.
int dynconf_parse_rotate_values(const char *keyname, const char *text, int64_t values[2],
                                int *count, char *unit) {
    if (!text) text = "";
    xlog(XLOG_DEBUG2, unitvalue_msg::PARSING_KEYWORD, __func__, keyname ? keyname : "", text);
    values[0] = values[1] = 0;
    int idx = 0;
    char u = 0;
    int state = 0;
    size_t i = 0;
    bool error = false;
    for (; text[i] && !error; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool digit = isdigit(c), colon = c == ':', letter = isalpha(c), space = isspace(c);
        const int d = c - '0';
        switch (state) {
            case 0:
                if (digit) {
                    values[idx] = d;
                    state = 1;
                } else if (!space) {
                    error = true;
                }
                break;
            case 1:
                if (digit) {
                    // A first number beyond 64 bits is refused, not wrapped.
                    if (__builtin_mul_overflow(values[idx], 10, &values[idx]) ||
                        __builtin_add_overflow(values[idx], d, &values[idx]))
                        error = true;
                } else if (colon) {
                    idx = 1;
                    state = 3;
                } else if (letter || space) {
                    // Zero may stand alone or before a colon, but not before a unit or blank.
                    if (values[idx] == 0)
                        error = true;
                    else {
                        // A blank also leads to state 2, where letters are refused, so "10 M"
                        // fails.
                        if (letter) u = static_cast<char>(c);
                        state = 2;
                    }
                } else {
                    error = true;
                }
                break;
            case 2:
                if (colon) {
                    idx = 1;
                    state = 3;
                } else if (!space) {
                    error = true;
                }
                break;
            case 3:
                if (digit) {
                    values[idx] = d;
                    state = 4;
                } else if (!space) {
                    error = true;
                }
                break;
            case 4:
                // Checked before multiplying: 2147483650 fails at its last digit. A trailing blank
                // fails here too.
                if (digit && values[idx] <= 214748364)
                    values[idx] = values[idx] * 10 + d;
                else
                    error = true;
                break;
        }
    }
    if (error) {
        // The loop advances i once more before it sees error. "10x5" stops with i at 4 and logs
        // "10x***5".
        size_t at = i - 1;  // the offending character
        xlog(XLOG_WARNING, unitvalue_msg::SYNTAX_ERROR, __func__, keyname ? keyname : "",
             static_cast<int>(at), text, text + at);
        return -1;
    }
    if (unit) *unit = u;
    // idx moves at the colon, so "5:" counts two values, the second 0.
    if (count) *count = idx + 1;
    return 0;
}

int64_t dynconf_time_unit(char unit) {
    // The cast keeps a negative char within the range tolower accepts.
    switch (tolower(static_cast<unsigned char>(unit))) {
        case 0:
        case 's':
            return 1;
        case 'm':
            return 60;
        case 'h':
            return 3600;
        case 'd':
            return 86400;
        case 'w':
            return 604800;
        default:
            xlog(XLOG_WARNING, unitvalue_msg::UNKNOWN_UNIT, __func__, unit);
            return 1;
    }
}

int64_t dynconf_size_unit(char unit) {
    switch (tolower(static_cast<unsigned char>(unit))) {
        case 0:
            return 1;
        case 'k':
            return 1024;
        case 'm':
            return 1048576;
        case 'g':
            return 1073741824;
        // An unknown letter is logged and the number then counts as plain bytes.
        default:
            xlog(XLOG_WARNING, unitvalue_msg::UNKNOWN_UNIT, __func__, unit);
            return 1;
    }
}

}  // extern "C"
