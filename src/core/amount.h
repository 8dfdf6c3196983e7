// amount: exact decimal money amounts for credits and charges.
//
// An amount is a fixed-point number with nine decimal places: an integer
// part and a fraction in billionths. Both parts carry the sign of the whole
// amount, so -0.5 is { 0, -500000000 } and -1.25 is { -1, -250000000 }.
// Printing is vbuf_appendamount (foundation/vbuffmt.h).
#pragma once

#include <cstdint>

struct amount_t {
    int32_t i;  // integer part
    int32_t d;  // fraction in billionths, |d| <= 999999999, same sign as i
};
