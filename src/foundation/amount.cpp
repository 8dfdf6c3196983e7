// Money amounts: parsing and exact arithmetic in billionths.
#include "foundation/amount.h"

#include <cctype>

#include "foundation/vbuftype.h"

namespace {

constexpr int FRACTION_DIGITS = 9;

// Total in billionths; the wide type leaves room for any product of an
// amount and a 32-bit factor.
__int128 to_billionths(const amount_t *a) {
    return static_cast<__int128>(a->i) * AMOUNT_SCALE + a->d;
}

// Splits a total into parts with truncating division, so the fraction takes
// the sign of the total; false when the integer part leaves 32 bits.
bool from_billionths(__int128 total, amount_t *out) {
    const __int128 i = total / AMOUNT_SCALE;
    if (i < INT32_MIN || i > INT32_MAX) return false;
    out->i = static_cast<int32_t>(i);
    out->d = static_cast<int32_t>(total % AMOUNT_SCALE);
    return true;
}

}  // namespace

extern "C" int amount_parseptr(amount_t *amount, const char *text) {
    if (amount == nullptr) return -1;
    *amount = {0, 0};
    if (text == nullptr) return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (isspace(*p)) p++;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') p++;
    int64_t ipart = 0;
    for (; isdigit(*p); p++) {
        ipart = ipart * 10 + (*p - '0');
        // One past INT32_MAX admits INT32_MIN; stop before 64 bits can wrap.
        if (ipart > static_cast<int64_t>(INT32_MAX) + 1) return -1;
    }
    if (negative) ipart = -ipart;
    if (ipart > INT32_MAX) return -1;
    int32_t frac = 0;
    if (*p == '.') {
        p++;
        int digits = 0;
        for (; isdigit(*p); p++) {
            if (++digits > FRACTION_DIGITS) return -1;
            frac = frac * 10 + (*p - '0');
        }
        for (; digits < FRACTION_DIGITS; digits++) frac *= 10;
    }
    amount->i = static_cast<int32_t>(ipart);
    amount->d = negative ? -frac : frac;
    return 0;
}

extern "C" int amount_parse(amount_t *amount, const vbuf_t *vb) {
    if (amount == nullptr) return -1;
    return amount_parseptr(amount, vb != nullptr ? vbuf_tostring(vb) : nullptr);
}

extern "C" int amount_neg(amount_t *amount) {
    if (amount == nullptr || amount->i == INT32_MIN) return -1;
    amount->i = -amount->i;
    amount->d = -amount->d;
    return 0;
}

extern "C" int amount_add(amount_t *sum, const amount_t *amount) {
    if (sum == nullptr || amount == nullptr) return -1;
    amount_t r;
    if (!from_billionths(to_billionths(sum) + to_billionths(amount), &r)) return -1;
    *sum = r;
    return 0;
}

extern "C" int amount_multiply(const amount_t *amount, int factor, amount_t *result) {
    if (result == nullptr) return -1;
    if (amount == nullptr || factor == 0) {
        *result = {0, 0};
        return 0;
    }
    amount_t r;
    if (!from_billionths(to_billionths(amount) * factor, &r)) return -1;
    *result = r;
    return 0;
}

extern "C" int amount_cmp(const amount_t *amount, int32_t i, int32_t d) {
    if (amount == nullptr) return 0;
    if (amount->i != i) return amount->i < i ? -1 : 1;
    if (amount->d != d) return amount->d < d ? -1 : 1;
    return 0;
}
