/*
 * Checks decimal amounts held as two 32-bit numbers: i is the whole part and d the fraction in
 * billionths. Both carry the sign, so -0.5 is i = 0 and d = -500000000. Most tests are tables that
 * turn text into an amount, apply one operation and compare the result as text. Failure is -1
 * throughout, but its effect differs: a failed parse sets the amount to zero, while a failed add,
 * multiply or negation leaves the old value.
 */
#include "foundation/amount.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../foundation/buf_fixture.h"
#include "foundation/vbuffmt.h"

namespace {

using buftest::Buf;

// The fraction is filled up to nine digits, so ".5" gives 500000000. A tenth digit is refused even
// when it is 0. Text without digits counts as zero and is no error.
TEST(Amount, ParseTable) {
    struct Case {
        const char *text;
        int rc;
        int32_t i, d;
    } cases[] = {
        {"12.5", 0, 12, 500000000},
        {"0.000000001", 0, 0, 1},
        {"0.123456789", 0, 0, 123456789},
        {"0.1234567890", -1, 0, 0},  // ten fraction digits
        {"1.1234567890", -1, 0, 0},
        {"-1.25", 0, -1, -250000000},
        {"-0.5", 0, 0, -500000000},
        {"  -0.5", 0, 0, -500000000},
        {"+3.1", 0, 3, 100000000},
        {"7", 0, 7, 0},
        {"7.", 0, 7, 0},
        {".5", 0, 0, 500000000},
        {"12abc", 0, 12, 0},  // the rest is ignored
        {"12.5x", 0, 12, 500000000},
        {"1.-5", 0, 1, 0},  // only digits count after '.'
        {"1. 5", 0, 1, 0},
        {"", 0, 0, 0},
        {"abc", 0, 0, 0},
        {"-", 0, 0, 0},
        {"2147483647.999999999", 0, INT32_MAX, 999999999},
        {"-2147483648.5", 0, INT32_MIN, -500000000},
        {"2147483648", -1, 0, 0},  // integer part beyond 32 bits
        {"-2147483649", -1, 0, 0},
        {"4294967296", -1, 0, 0},  // would wrap to 0 in 32 bits
        {"99999999999999999999999", -1, 0, 0},
        {"00000000000000000000001.5", 0, 1, 500000000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts from a value that no case expects, so a parse that failed to write its result
        // would show.
        amount_t a{5, 5};
        EXPECT_EQ(amount_parseptr(&a, c.text), c.rc);
        EXPECT_EQ(a.i, c.i);
        EXPECT_EQ(a.d, c.d);
    }
}

// A null text or buffer reads as zero and succeeds; only a null destination is an error.
TEST(Amount, ParseNullsAndBuffers) {
    amount_t a{5, 5};
    EXPECT_EQ(amount_parseptr(&a, nullptr), 0);
    EXPECT_EQ(a.i, 0);
    EXPECT_EQ(a.d, 0);
    EXPECT_EQ(amount_parseptr(nullptr, "1"), -1);
    EXPECT_EQ(amount_parse(nullptr, nullptr), -1);
    Buf b;
    vbuf_append(&b, "3.25");
    EXPECT_EQ(amount_parse(&a, &b), 0);
    EXPECT_EQ(a.i, 3);
    EXPECT_EQ(a.d, 250000000);
    EXPECT_EQ(amount_parse(&a, nullptr), 0);
    EXPECT_EQ(a.i, 0);
}

// For texts that must parse: a failure is reported with the text, and the test goes on.
amount_t parsed(const char *text) {
    amount_t a{};
    EXPECT_EQ(amount_parseptr(&a, text), 0) << text;
    return a;
}

std::string text(const amount_t &a) {
    Buf b;
    vbuf_appendamount(&b, &a);
    return b.str();
}

// The cases cover carry and mixed signs. 0.6 + 0.6 gives 1200000000 billionths, so 1 moves to the
// whole part. -1.25 + 0.5 gives -1 and +250000000, which has to become 0 and -750000000. On
// overflow the sum keeps its value.
TEST(Amount, AddTable) {
    struct Case {
        const char *sum, *add;
        int rc;
        const char *want;
    } cases[] = {
        {"0.6", "0.6", 0, "1.2"},
        {"0.5", "-0.6", 0, "-0.1"},
        {"-1.25", "1.25", 0, "0"},
        {"-1.25", "0.5", 0, "-0.75"},
        {"1", "-1.000000001", 0, "-0.000000001"},
        {"2147483647.999999999", "0.000000001", -1, "2147483647.999999999"},
        {"-2147483648", "-0.000000001", 0, "-2147483648.000000001"},
        {"-2147483648.5", "-0.5", -1, "-2147483648.5"},
        {"2147483647", "-2147483648", 0, "-1"},
        {"-2147483648.999999999", "2147483647.999999999", 0, "-1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.sum) + " + " + c.add);
        amount_t sum = parsed(c.sum);
        const amount_t add = parsed(c.add);
        EXPECT_EQ(amount_add(&sum, &add), c.rc);
        EXPECT_EQ(text(sum), c.want);
    }
    amount_t a = parsed("0.6");
    EXPECT_EQ(amount_add(&a, nullptr), -1);
    EXPECT_EQ(amount_add(nullptr, &a), -1);
    EXPECT_EQ(a.i, 0);
    EXPECT_EQ(a.d, 600000000);
    // An amount added to itself.
    EXPECT_EQ(amount_add(&a, &a), 0);
    EXPECT_EQ(text(a), "1.2");
}

// The largest product is 2147483647 - 2.147483647 = 2147483644.852516353, so the fraction has to
// be multiplied in more than 32 bits. 2147483648 is out of range, but -2147483648 fits.
TEST(Amount, MultiplyTable) {
    struct Case {
        const char *amount;
        int factor;
        int rc;
        const char *want;
    } cases[] = {
        {"0.0001", 3, 0, "0.0003"},
        {"0.5", 3, 0, "1.5"},
        {"-1.25", 4, 0, "-5"},
        {"1.25", -3, 0, "-3.75"},
        {"-0.5", -3, 0, "1.5"},
        {"12.5", 0, 0, "0"},
        {"0.999999999", 2147483647, 0, "2147483644.852516353"},
        {"1", INT32_MIN, 0, "-2147483648"},
        {"2147483647", 2, -1, "9.9"},  // the result keeps its old value
        {"-1", INT32_MIN, -1, "9.9"},
        {"1073741824", 2, -1, "9.9"},
        {"-1073741824", 2, 0, "-2147483648"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.amount) + " * " + std::to_string(c.factor));
        const amount_t a = parsed(c.amount);
        amount_t r = parsed("9.9");
        EXPECT_EQ(amount_multiply(&a, c.factor, &r), c.rc);
        EXPECT_EQ(text(r), c.want);
    }
    amount_t r = parsed("9.9");
    // A null amount counts as zero, whereas a null result is an error.
    EXPECT_EQ(amount_multiply(nullptr, 3, &r), 0);
    EXPECT_EQ(text(r), "0");
    EXPECT_EQ(amount_multiply(&r, 3, nullptr), -1);
    // The result may be the amount itself.
    r = parsed("1.5");
    EXPECT_EQ(amount_multiply(&r, 3, &r), 0);
    EXPECT_EQ(text(r), "4.5");
}

TEST(Amount, NegAndCmp) {
    amount_t a = parsed("1.25");
    EXPECT_EQ(amount_neg(&a), 0);
    EXPECT_EQ(a.i, -1);
    EXPECT_EQ(a.d, -250000000);
    // The whole part would become 2147483648, one more than 32 bits hold, so both parts stay as
    // they were.
    amount_t min = parsed("-2147483648.5");
    EXPECT_EQ(amount_neg(&min), -1);
    EXPECT_EQ(min.i, INT32_MIN);
    EXPECT_EQ(min.d, -500000000);
    EXPECT_EQ(amount_neg(nullptr), -1);

    // Compares -1.25 with a whole part and billionths given separately. The sign in d matters:
    // against 0 and -1 the amount is the smaller one. A null amount gives 0 whatever it is
    // compared with, here 5 and 5.
    EXPECT_EQ(amount_cmp(&a, -1, -250000000), 0);
    EXPECT_EQ(amount_cmp(&a, -1, 0), -1);
    EXPECT_EQ(amount_cmp(&a, -2, 0), 1);
    EXPECT_EQ(amount_cmp(&a, 0, -1), -1);
    EXPECT_EQ(amount_cmp(nullptr, 5, 5), 0);
}

}  // namespace
