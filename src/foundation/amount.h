// amount: exact decimal money amounts for credits and charges.
//
// An amount is a fixed-point number with nine decimal places: an integer
// part and a fraction in billionths. Both parts carry the sign of the whole
// amount, so -0.5 is { 0, -500000000 } and -1.25 is { -1, -250000000 }.
// Printing is vbuf_appendamount (foundation/vbuffmt.h).
//
// Arithmetic is exact or refused: a result whose integer part leaves the
// 32-bit range gives -1 and changes nothing, so a credit never wraps.
#pragma once

#include <cstdint>

struct vbuf_t;

constexpr int32_t AMOUNT_SCALE = 1000000000;  // billionths per unit

struct amount_t {
    int32_t i;  // integer part
    int32_t d;  // fraction in billionths, |d| <= 999999999, same sign as i
};

extern "C" {

// Reads "[space][sign]digits[.digits]" into amount; anything after the
// number is ignored, and an empty or null text is 0. Only digits are read
// after '.', at most nine. -> 0, or -1 (amount then 0) for a null amount, an
// integer part outside the 32-bit range or ten or more fraction digits.
int amount_parseptr(amount_t *amount, const char *text);
// The same on a buffer's text (a null buffer is 0).
int amount_parse(amount_t *amount, const vbuf_t *vb);
// -> 0, or -1 (unchanged) for a null amount or the one whose negation does
// not fit (integer part INT32_MIN).
int amount_neg(amount_t *amount);
// sum += amount -> 0, or -1 (sum unchanged) on overflow or a null argument.
int amount_add(amount_t *sum, const amount_t *amount);
// result = amount * factor (0 for a null amount) -> 0, or -1 (result
// unchanged) on overflow or a null result.
int amount_multiply(const amount_t *amount, int factor, amount_t *result);
// -1, 0 or 1 as the amount is below, equal to or above (i, d); a null amount
// compares equal.
int amount_cmp(const amount_t *amount, int32_t i, int32_t d);

}  // extern "C"
