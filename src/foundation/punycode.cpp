// punycode: RFC 3492 sections 6.1 to 6.3 with its overflow checks, in
// unsigned 32-bit arithmetic.
#include "foundation/punycode.h"

namespace {

constexpr punycode_uint BASE = 36, TMIN = 1, TMAX = 26, SKEW = 38, DAMP = 700;
// INITIAL_N is the first value that basic() refuses, so the delta coding starts just above the
// characters copied literally.
constexpr punycode_uint INITIAL_BIAS = 72, INITIAL_N = 0x80;
constexpr char DELIMITER = '-';
constexpr punycode_uint MAXINT = 0xFFFFFFFFu;

bool basic(punycode_uint cp) {
    return cp < 0x80;
}

bool delim(punycode_uint cp) {
    return cp == static_cast<punycode_uint>(DELIMITER);
}

// The numeric value of a basic code point as a digit, or BASE when it is none.
punycode_uint decode_digit(punycode_uint cp) {
    // Unsigned subtraction turns each range test into one comparison, because a smaller cp wraps
    // to a huge value. Letters of either case give 0 to 25, and '0' to '9' give 26 to 35.
    if (cp - 48 < 10) return cp - 22;
    if (cp - 65 < 26) return cp - 65;
    if (cp - 97 < 26) return cp - 97;
    return BASE;
}

// The basic code point of digit d (0..35): lower case unless flag.
char encode_digit(punycode_uint d, bool flag) {
    // Digit 0 gives 22 + 75 = 97, 'a'; digit 26 gives 48, '0'. The flag subtracts 32, which suits
    // letters only, so callers may set it only for d below 26.
    return static_cast<char>(d + 22 + 75 * (d < 26) - ((flag ? 1 : 0) << 5));
}

// A basic code point forced to upper case when flag, else to lower case.
char encode_basic(punycode_uint bcp, bool flag) {
    // Lower case is first raised to upper, then lowered again below unless flag is set. Characters
    // other than letters pass both steps unchanged.
    bcp -= (bcp - 97 < 26) << 5;
    return static_cast<char>(bcp + ((!flag && (bcp - 65 < 26)) << 5));
}

bool flagged(punycode_uint bcp) {
    return bcp - 65 < 26;
}

// Computes the bias for the next number from the delta just coded. Encoder and decoder must call
// it with equal values at the same points, or their thresholds drift apart. numpoints counts the
// new code point too, so it is never 0.
punycode_uint adapt(punycode_uint delta, punycode_uint numpoints, bool firsttime) {
    delta = firsttime ? delta / DAMP : delta >> 1;
    delta += delta / numpoints;
    punycode_uint k = 0;
    // The limit is 35 * 26 / 2 = 455; each division by 35 moves the bias up by one digit position.
    for (; delta > ((BASE - TMIN) * TMAX) / 2; k += BASE) delta /= BASE - TMIN;
    return k + (BASE - TMIN + 1) * delta / (delta + SKEW);
}

}  // namespace

extern "C" {

punycode_status punycode_encode(punycode_uint input_length, const punycode_uint input[],
                                const unsigned char case_flags[], punycode_uint *output_length,
                                char output[]) {
    if (output_length == nullptr || (input_length > 0 && input == nullptr))
        return punycode_bad_input;
    punycode_uint max_out = *output_length;
    punycode_uint out = 0;
    for (punycode_uint j = 0; j < input_length; j++) {
        if (!basic(input[j])) continue;
        // Two places are required for one character: the second is for the delimiter, which is
        // written after the loop without a check of its own.
        if (max_out - out < 2) return punycode_big_output;
        output[out++] = case_flags != nullptr ? encode_basic(input[j], case_flags[j] != 0)
                                              : static_cast<char>(input[j]);
    }
    // h counts the code points handled so far and b the basic ones. Both are taken before the
    // delimiter, which is not a code point.
    punycode_uint h = out, b = out;
    // An all-basic input still gets its delimiter: it tells a decoder where
    // the basic run ends.
    if (b > 0) output[out++] = DELIMITER;
    punycode_uint n = INITIAL_N, delta = 0, bias = INITIAL_BIAS;
    while (h < input_length) {
        // Finds the smallest code point not yet handled; each round of the outer loop codes all
        // its occurrences.
        punycode_uint m = MAXINT;
        for (punycode_uint j = 0; j < input_length; j++)
            if (input[j] >= n && input[j] < m) m = input[j];
        // Tested by division before multiplying, since the product itself could wrap. For "bücher"
        // m - n is 124 and h + 1 is 6, so delta grows by 744.
        if (m - n > (MAXINT - delta) / (h + 1)) return punycode_overflow;
        delta += (m - n) * (h + 1);
        n = m;
        for (punycode_uint j = 0; j < input_length; j++) {
            if (input[j] < n) {
                // Each smaller code point is one more insert position the decoder passes over. In
                // "bücher" the 'b' raises delta to 745.
                if (++delta == 0) return punycode_overflow;
            }
            if (input[j] != n) continue;
            punycode_uint q = delta;
            // Writes delta as digits with varying thresholds, lowest first. 745 gives digits 10,
            // 21 and 0, so the output is "bcher-kva".
            for (punycode_uint k = BASE;; k += BASE) {
                if (out >= max_out) return punycode_big_output;
                punycode_uint t = k <= bias ? TMIN : k >= bias + TMAX ? TMAX : k - bias;
                if (q < t) break;
                output[out++] = encode_digit(t + (q - t) % (BASE - t), false);
                q = (q - t) / (BASE - t);
            }
            // The last digit is below t, hence at most 25 and a letter, so its case can carry the
            // flag.
            output[out++] = encode_digit(q, case_flags != nullptr && case_flags[j] != 0);
            bias = adapt(delta, h + 1, h == b);
            delta = 0;
            ++h;
        }
        // The next round starts at the following code point value, with the insert position back
        // at the front.
        ++delta;
        ++n;
    }
    *output_length = out;
    // Error returns leave *output_length at the capacity, although output may already be partly
    // written.
    return punycode_success;
}

punycode_status punycode_decode(punycode_uint input_length, const char input[],
                                punycode_uint *output_length, punycode_uint output[],
                                unsigned char case_flags[]) {
    if (output_length == nullptr || (input_length > 0 && input == nullptr))
        return punycode_bad_input;
    punycode_uint n = INITIAL_N, out = 0, i = 0, max_out = *output_length, bias = INITIAL_BIAS;
    punycode_uint b = 0;
    // The last delimiter counts, as basic text may contain others. b stays 0 without one and also
    // for a leading one, which then fails as a digit.
    for (punycode_uint j = 0; j < input_length; j++)
        if (delim(static_cast<unsigned char>(input[j]))) b = j;
    if (b > max_out) return punycode_big_output;
    for (punycode_uint j = 0; j < b; j++) {
        auto c = static_cast<unsigned char>(input[j]);
        if (case_flags != nullptr) case_flags[out] = flagged(c);
        if (!basic(c)) return punycode_bad_input;
        output[out++] = c;
    }
    for (punycode_uint in = b > 0 ? b + 1 : 0; in < input_length; ++out) {
        punycode_uint oldi = i, w = 1;
        for (punycode_uint k = BASE;; k += BASE) {
            if (in >= input_length) return punycode_bad_input;
            punycode_uint digit = decode_digit(static_cast<unsigned char>(input[in++]));
            if (digit >= BASE) return punycode_bad_input;
            // Both this test and the one on w come before the multiplication, so neither i nor w
            // can wrap.
            if (digit > (MAXINT - i) / w) return punycode_overflow;
            i += digit * w;
            punycode_uint t = k <= bias ? TMIN : k >= bias + TMAX ? TMAX : k - bias;
            if (digit < t) break;
            if (w > MAXINT / (BASE - t)) return punycode_overflow;
            w *= BASE - t;
        }
        bias = adapt(i - oldi, out + 1, oldi == 0);
        // i holds value step and position in one number. For "bcher-kva" it is 745 with out + 1 =
        // 6: the quotient 124 raises n to 0xFC, and the remainder 1 is the place after 'b'.
        if (i / (out + 1) > MAXINT - n) return punycode_overflow;
        n += i / (out + 1);
        i %= (out + 1);
        if (out >= max_out) return punycode_big_output;
        if (case_flags != nullptr) {
            // Moves from the tail down so no entry is overwritten before it is copied. The new
            // flag comes from the case of the number's last digit.
            for (punycode_uint k = out; k > i; k--) case_flags[k] = case_flags[k - 1];
            case_flags[i] = flagged(static_cast<unsigned char>(input[in - 1]));
        }
        for (punycode_uint k = out; k > i; k--) output[k] = output[k - 1];
        // i steps past the inserted code point, where counting for the next number begins.
        output[i++] = n;
    }
    *output_length = out;
    return punycode_success;
}

}  // extern "C"
