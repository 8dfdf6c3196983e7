// punycode: the Bootstring transformation of RFC 3492 with the Punycode
// parameters, turning a run of Unicode code points into basic (ASCII) code
// points and back. The "xn--" prefix and the split into labels belong to the
// callers (mail addresses). No state, no locks.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef uint32_t punycode_uint;

enum punycode_status {
    punycode_success = 0,
    punycode_bad_input = 1,  // a non-basic code point before the last delimiter, or a bad digit run
    punycode_big_output = 2,  // the output does not fit the capacity
    punycode_overflow = 3,    // a value would exceed 32 bits
};

// input_length code points of input (case_flags, when given, one per code
// point: non-zero asks for the upper-case form of a basic letter) become
// basic characters in output. *output_length is the capacity on entry and
// the number written on success; no NUL is written.
punycode_status punycode_encode(punycode_uint input_length, const punycode_uint input[],
                                const unsigned char case_flags[], punycode_uint *output_length,
                                char output[]);
// The reverse; *output_length counts code points. case_flags, when given,
// receive one flag per output code point (1: the character was upper case).
punycode_status punycode_decode(punycode_uint input_length, const char input[],
                                punycode_uint *output_length, punycode_uint output[],
                                unsigned char case_flags[]);

}  // extern "C"
