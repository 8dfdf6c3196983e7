// Option values as SQL literals of a column type (no connection: the
// built-in rule; the driver's own escaping is tested with the profiles).
#include <gtest/gtest.h>

#include <string>

#include "message/qspoption.h"
#include "store/db.h"

namespace {

std::string quoted(const qsp_option_t *o, int valuetype) {
    vbuf_t sql;
    vbuf_init0(&sql);
    db_appendquoted(nullptr, &sql, o, valuetype);
    std::string s(vbuf_tostring(&sql), static_cast<size_t>(vbuf_length(&sql)));
    vbuf_freeptr(&sql);
    return s;
}

TEST(AppendQuoted, ByColumnType) {
    qsp_option_t *text = qsp_option_create_string(8, "a'b\\c", 5);
    qsp_option_t *number = qsp_option_create_int(61, 42);
    qsp_option_t *big = qsp_option_create_string(1, "4000000000000123", 16);
    qsp_option_t *when = qsp_option_create_time(21, 0);
    EXPECT_EQ(quoted(text, QSP_TYPE_STRING), "'a\\'b\\\\c'");
    EXPECT_EQ(quoted(number, QSP_TYPE_INT), "42");
    EXPECT_EQ(quoted(number, QSP_TYPE_STRING), "'42'");
    EXPECT_EQ(quoted(big, QSP_TYPE_INT64), "4000000000000123");
    EXPECT_EQ(quoted(text, QSP_TYPE_INT), "0");  // no number in the text
    EXPECT_EQ(quoted(when, QSP_TYPE_TIME).size(), std::string("'1970-01-01 00:00:00'").size());
    // Missing or deleted: NULL for texts, 0 otherwise.
    EXPECT_EQ(quoted(nullptr, QSP_TYPE_STRING), "NULL");
    EXPECT_EQ(quoted(nullptr, QSP_TYPE_INT), "0");
    qsp_option_setdeleted(text, 1);
    EXPECT_EQ(quoted(text, QSP_TYPE_STRING), "NULL");
    EXPECT_EQ(quoted(text, QSP_TYPE_INT64), "0");
    qsp_option_free(text);
    qsp_option_free(number);
    qsp_option_free(big);
    qsp_option_free(when);
}

}  // namespace
