// SQL literals: every awkward byte goes in and comes back exact, whatever the
// session's SQL mode; the built-in rule and the result readers.
#include "sql_fixture.h"

namespace storetest {
namespace {

// Every test starts from a new table v with an id that counts up from 1, and some tests rely on
// that by reading id=2 or counting rows. All SQL under test goes through the one handle dbh, so a
// session setting made by a test also applies to its later inserts and reads.
class Quoting : public StoreTest {
protected:
    dbprofile_t *p = nullptr;
    DBH *dbh = nullptr;

    void SetUp() override {
        StoreTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the code below would run on a half-built fixture.
        if (HasFatalFailure()) return;
        ASSERT_EQ(load(tcp_section("q")), 0);
        p = db_findprofile("q");
        dbh = dbh_fetch(p);
        ASSERT_EQ(dbh->state, DB_STATE_BOUND);
        ASSERT_EQ(exec(dbh,
                       "CREATE TABLE v (id INT AUTO_INCREMENT PRIMARY KEY, "
                       "s VARCHAR(200), b BLOB, t DATETIME) ENGINE=InnoDB"),
                  0);
    }
    void TearDown() override {
        // TearDown also runs after SetUp has stopped early, when dbh may still be null. The handle
        // goes back before the base class takes down its part.
        dbh_release_ptr(&dbh);
        StoreTest::TearDown();
    }

    // Inserts the text as a literal in `charset`, reads it back in the same
    // charset; the bytes read.
    std::string round_trip(const std::string &text, int charset) {
        // The same charset goes to the quoting call, the execution and the fetch; if they
        // differed, a mismatch would no longer point at the literal.
        vbuf_t *sql = sqlbuf("INSERT INTO v (s) VALUES (");
        db_appendstring3(dbh, sql, text.data(), static_cast<int>(text.size()), charset);
        vbuf_append(sql, ")");
        int err = 0;
        // A function that returns a string can't use the ASSERT macros, so a failed insert is
        // recorded and the read still runs.
        EXPECT_EQ(db_exec(dbh, sql, charset, &err), 0) << vbuf_notnull(sql);
        vbuf_destroy(sql);
        // Without a result the id becomes 0, which AUTO_INCREMENT doesn't hand out, so the SELECT
        // finds no row and the caller compares against an empty string.
        const int64_t id = dbh->dbresult ? dbh->dbresult->lastid : 0;
        vbuf_t *q = sqlbuf("SELECT s FROM v WHERE id=" + std::to_string(id));
        dbresult_t *r = dbh_fetch_sql(dbh, q, charset);
        vbuf_destroy(q);
        std::string out;
        // Copying by length keeps bytes after an embedded NUL. A missing field leaves the string
        // empty.
        if (vbuf_t *f = dbrow_field(dbresult_fetchrow(r), 0))
            out.assign(vbuf_tostring(f), static_cast<size_t>(vbuf_length(f)));
        dbresult_free(r);
        return out;
    }
};

TEST_F(Quoting, AwkwardBytesRoundTripUnderEverySqlMode) {
    using namespace std::string_literals;
    // Texts holding a NUL need the s suffix, since a plain literal would be cut at the NUL when
    // converted to std::string.
    struct text_case {
        const char *what;
        std::string text;
        int charset;
    } cases[] = {
        {"apostrophe", "it's", 3},
        {"backslash", "a\\b\\", 3},
        {"double quote", "say \"hi\"", 3},
        {"NUL", "a\0b"s, 3},
        {"LF and CR", "l1\nl2\r", 3},
        {"Ctrl-Z", "x\x1Ay", 3},
        {"e acute, Latin-1", "caf\xE9", 3},
        {"e acute, UTF-8", "caf\xC3\xA9", 32},
        {"euro, UTF-8", "\xE2\x82\xAC 5", 32},
        {"all at once", "'\\\"\0\n\x1A\xC3\xA9\xE2\x82\xAC'"s, 32},
        {"quote escape attempt", "x\\' OR 1=1 -- ", 3},
    };
    // NO_BACKSLASH_ESCAPES makes the backslash an ordinary character, so a literal written as
    // 'it\'s' would end after the backslash. ANSI_QUOTES turns double quotes into identifier
    // quotes.
    for (const char *mode :
         {"", "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES", "NO_BACKSLASH_ESCAPES,ANSI_QUOTES"}) {
        ASSERT_EQ(exec(dbh, "SET SESSION sql_mode='" + std::string(mode) + "'"), 0);
        for (const auto &c : cases)
            EXPECT_EQ(round_trip(c.text, c.charset), c.text) << c.what << " in mode " << mode;
    }
    // Four modes times eleven cases gives 44 rows, one for each insert.
    EXPECT_EQ(root_value("SELECT COUNT(*) FROM v"), std::to_string(4 * std::size(cases)));
}

TEST_F(Quoting, EuroStoredAsUtf8AndLatin1ReaderGetsReplacement) {
    EXPECT_EQ(round_trip("\xE2\x82\xAC", 32), "\xE2\x82\xAC");
    // HEX shows the stored bytes without any conversion for the reader. No WHERE is needed while
    // the table holds one row; the next insert gets id 2.
    EXPECT_EQ(root_value("SELECT HEX(s) FROM v"), "E282AC");
    // Latin-1 "é" is stored as the character, not as its byte.
    round_trip("\xE9", 3);
    EXPECT_EQ(root_value("SELECT HEX(s) FROM v WHERE id=2"), "C3A9");
}

TEST_F(Quoting, BinaryGoesInAsHexAndComesBackUnconverted) {
    // The explicit length is needed because the first byte is NUL. The rest are an apostrophe, a
    // backslash and two bytes that aren't valid UTF-8 in this order.
    const std::string bytes("\x00\x27\x5C\xFF\xC3", 5);
    for (int charset : {3, 32}) {
        // Emptying the table lets the SELECT without WHERE find only the row of this pass.
        ASSERT_EQ(exec(dbh, "DELETE FROM v"), 0);
        vbuf_t *sql = sqlbuf("INSERT INTO v (b) VALUES (");
        db_appendbinary(dbh, sql, bytes.data(), static_cast<int>(bytes.size()));
        vbuf_append(sql, ")");
        EXPECT_NE(std::string(vbuf_notnull(sql)).find("X'00275CFFC3'"), std::string::npos);
        ASSERT_EQ(db_exec(dbh, sql, charset, nullptr), 0);
        vbuf_destroy(sql);
        vbuf_t *q = sqlbuf("SELECT b FROM v");
        dbresult_t *r = dbh_fetch_sql(dbh, q, charset);
        vbuf_destroy(q);
        vbuf_t *f = dbrow_field(dbresult_fetchrow(r), 0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::string(vbuf_tostring(f), static_cast<size_t>(vbuf_length(f))), bytes);
        dbresult_free(r);
    }
}

TEST_F(Quoting, TimeLiteralHasFourDigitYear) {
    // tm_year counts from 1900 and tm_mon from 0, so 99 and 11 mean December 1999. With tm_isdst
    // at -1, mktime works out daylight saving itself. mktime reads local time, so the expected
    // text holds only if the literal is written in local time too.
    struct tm tm = {};
    tm.tm_year = 1999 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 58;
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm);
    vbuf_t *sql = sqlbuf("INSERT INTO v (t) VALUES (");
    db_appendtime(dbh, sql, t);
    vbuf_append(sql, ")");
    EXPECT_NE(std::string(vbuf_notnull(sql)).find("'1999-12-31 23:59:58'"), std::string::npos);
    ASSERT_EQ(db_exec(dbh, sql, 3, nullptr), 0);
    vbuf_destroy(sql);
    EXPECT_EQ(root_value("SELECT t FROM v"), "1999-12-31 23:59:58");
}

TEST_F(Quoting, EmptyAndNullBothComeBackAsNoField) {
    ASSERT_EQ(exec(dbh, "INSERT INTO v (s) VALUES (''), (NULL), ('x')"), 0);
    dbresult_t *r = nullptr;
    ASSERT_EQ(exec(dbh, "SELECT s FROM v ORDER BY id", &r), 0);
    // The row count proves that the two null fields below come from real rows and not from the end
    // of the result.
    ASSERT_EQ(r->nrows, 3);
    EXPECT_EQ(dbrow_field(dbresult_fetchrow(r), 0), nullptr);
    EXPECT_EQ(dbrow_field(dbresult_fetchrow(r), 0), nullptr);
    EXPECT_STREQ(vbuf_notnull(dbrow_field(dbresult_fetchrow(r), 0)), "x");
    EXPECT_EQ(dbresult_fetchrow(r), nullptr);
    EXPECT_STREQ(static_cast<const char *>(pbuf_getat(&r->colnames, 0)), "s");
    dbresult_free(r);
}

// A null handle selects the built-in rule, which escapes with backslashes: a'b\c becomes
// 'a\'b\\c'. An absent string gives NULL, but an absent integer gives 0 even though its value is
// 7, and the unknown type 99 appends nothing.
TEST(QuotingBuiltin, RuleWithoutDriver) {
    struct {
        dbvalue_t v;
        const char *want;
    } cases[] = {
        {{DB_VALUE_STRING, 0, 0, "a'b\\c", 5, 3}, "'a\\'b\\\\c'"},
        {{DB_VALUE_STRING, 0, 0, "\"\n\r\x1A", 4, 3}, "'\\\"\\n\\r\\Z'"},
        {{DB_VALUE_STRING, 0, 0, "a\0b", 3, 3}, "'a\\0b'"},
        {{DB_VALUE_INT, 0, -42, nullptr, 0, 0}, "-42"},
        {{DB_VALUE_INT64, 0, 9000000000000000001LL, nullptr, 0, 0}, "9000000000000000001"},
        {{DB_VALUE_BINARY, 0, 0, "", 0, 0}, "''"},
        {{DB_VALUE_STRING, DB_VALUE_ABSENT, 0, nullptr, 0, 0}, "NULL"},
        {{DB_VALUE_INT, DB_VALUE_ABSENT, 7, nullptr, 0, 0}, "0"},
        {{99, 0, 0, nullptr, 0, 0}, ""},
    };
    for (const auto &c : cases) {
        vbuf_t *out = vbuf_createbuf("");
        db_appendvalue(nullptr, out, &c.v);
        EXPECT_EQ(std::string(vbuf_notnull(out), static_cast<size_t>(vbuf_length(out))), c.want);
        vbuf_destroy(out);
    }
    // All calls share one buffer, so the final text also shows which ones add nothing: the null
    // string, the code 9 and the id "x".
    vbuf_t *out = vbuf_createbuf("");
    db_appendstring(nullptr, out, nullptr);
    db_appendsql(nullptr, out, DB_SQL_DESCRIBE);
    db_appendsql(nullptr, out, 9);
    db_appendsql(nullptr, out, DB_SQL_VARCHAR);
    db_appendid(nullptr, out, "x");
    db_appendtablename(out, "t");
    EXPECT_STREQ(vbuf_notnull(out), "DESCRIBEVARCHARt");
    vbuf_destroy(out);
}

// Integer readers take leading digits, so "12abc" gives 12, and fall back to the default for
// "abc", a null field or an index past the end. The double reader differs: a null field gives 0,
// and the default appears for a null row.
TEST(QuotingBuiltin, RowReaders) {
    dbrow_t *row = dbrow_create(3);
    pbuf_append(&row->fields, vbuf_createbuf("12abc"));
    pbuf_append(&row->fields, vbuf_createbuf("abc"));
    pbuf_append(&row->fields, nullptr);
    EXPECT_EQ(dbrow_int(row, 0, -1), 12);
    EXPECT_EQ(dbrow_int(row, 1, -1), -1);
    EXPECT_EQ(dbrow_int64(row, 2, -5), -5);
    EXPECT_EQ(dbrow_int(row, 7, -3), -3);
    EXPECT_EQ(dbrow_double(row, 2, 4.5), 0);
    EXPECT_EQ(dbrow_double(nullptr, 0, 4.5), 4.5);
    EXPECT_EQ(dbrow_double(row, 0, 4.5), 12);
    EXPECT_EQ(dbrow_int(nullptr, 0, 8), 8);
    dbrow_free(row);
    // round_trip hands its query result to these two calls without a null check, so it depends on
    // both accepting null.
    EXPECT_EQ(dbresult_fetchrow(nullptr), nullptr);
    dbresult_free(nullptr);
}

}  // namespace
}  // namespace storetest
