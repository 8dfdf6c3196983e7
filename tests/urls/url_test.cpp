// Address parsing: the user part of an address, and its password kept out
// of the logs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/url.h"
#include "foundation/vbuftype.h"

namespace {

struct Case {
    const char *address, *user, *password, *host, *port;
};

TEST(UrlCreate, UserPartEndsAtTheLastAtBeforeTheHost) {
    const Case cases[] = {
        {"mysql://u:pw@db.example:3307/vorn", "u", "pw", "db.example", "3307"},
        {"mysql://u:p@ss@db.example/vorn", "u", "p@ss", "db.example", "3306"},
        {"mysql://file:@pw9@host/db", "file", "@pw9", "host", "3306"},
        {"http://a@b:c@d@host:8080/x@y", "a@b", "c@d", "host", "8080"},
        {"http://user@host/path@x", "user", "", "host", "80"},
        {"http://host/a@b", "", "", "host", "80"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.address);
        url_t *u = url_create(k.address);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(std::string(vbuf_tostring(&u->username)), k.user);
        EXPECT_EQ(std::string(vbuf_tostring(&u->password)), k.password);
        EXPECT_EQ(std::string(vbuf_tostring(&u->host)), k.host);
        EXPECT_EQ(std::string(vbuf_tostring(&u->port)), k.port);
        url_free(u);
    }
}

// A text masked as a copy and in place (which tells whether it changed).
void expect_masked(const char *text, const char *shown) {
    EXPECT_EQ(url_masked_text(text, "***"), shown) << text;
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, text);
    EXPECT_EQ(url_mask_vbuf(&v), strcmp(text, shown) != 0 ? 1 : 0) << text;
    EXPECT_STREQ(vbuf_notnull(&v), shown);
    vbuf_freeptr(&v);
}

// A port is a name, left for its user to look up, or a number a socket can
// use: getaddrinfo would take 99999 as 34463 and 0 as any free port. An
// address with a port outside 1-65535 is invalid; in a list of alternatives
// that one is left out, and a list with none left is invalid.
TEST(UrlCreate, PortIsANameOrANumberFrom1To65535) {
    const struct {
        const char *address;
        const char *port;  // null: invalid
    } cases[] = {
        {"127.0.0.1:1", "1"},
        {"127.0.0.1:65535", "65535"},
        {"127.0.0.1:02775", "02775"},
        {"127.0.0.1:0", nullptr},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:99999", nullptr},
        {"127.0.0.1:18446744073709551617", nullptr},
        {"127.0.0.1:-1", nullptr},
        {"127.0.0.1:+80", nullptr},
        {"127.0.0.1:80x", nullptr},
        {"127.0.0.1:smtp", "smtp"},
        {"127.0.0.1:", ""},
        {"http://h:99999/x", nullptr},
        {"http://h:8080/x", "8080"},
        {"http://[::1]:65536/x", nullptr},
        {"[::1]:65535", "65535"},
        {"mysql://u:99999@db:3307/vorn", "3307"},  // a password, not a port
        {"|h1:1|h2:65535|RR", "1"},
        {"|h1:1|h2:65536|RR", "1"},
        {"|h1:65536|h2:2|", "2"},
        {"|h1:99999|", nullptr},
        {"|h1:0|h2:99999|RR", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        url_t *u = url_create(c.address);
        if (c.port == nullptr) {
            EXPECT_EQ(u, nullptr);
        } else {
            ASSERT_NE(u, nullptr);
            EXPECT_EQ(std::string(vbuf_notnull(&u->port)), c.port);
        }
        url_free(u);
    }
}

// An invalid alternative of a list is left out with a warning that names
// it (its password masked); the others still serve.
TEST(UrlCreate, InvalidAlternativeIsLeftOutWithAWarning) {
    const struct {
        const char *address;
        std::vector<std::string> kept;     // host:port of each alternative; empty: invalid
        std::vector<std::string> skipped;  // as the warnings name them
    } cases[] = {
        {"|http://127.0.0.1:8080/a|http://[::1]/b|", {"127.0.0.1:8080"}, {"http://[::1]/b"}},
        {"|h1:1|h2:2|RR", {"h1:1", "h2:2"}, {}},
        {"|mysql://u:pw1@db1:99999/v|mysql://u:pw2@db2/v|",
         {"db2:3306"},
         {"mysql://u:***@db1:99999/v"}},
        {"|h1:0|[::1]/b|h3:65536|", {}, {"h1:0", "[::1]/b", "h3:65536"}},
    };
    if (!logserver_exists()) logserver_alloc();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        periodic_clear();  // a fresh table: every text is a first occurrence
        periodic_init();
        log_setlevels_values(XLOG_WARNING, XLOG_WARNING, -1, -1, -1, 0, 1);
        log_set_stdout(1);
        testing::internal::CaptureStdout();
        url_t *u = url_create(c.address);
        const std::string log = testing::internal::GetCapturedStdout();
        log_set_stdout(0);
        periodic_clear();
        std::vector<std::string> kept;
        for (int i = 0; u && i < pbuf_size(u->alternatives); i++) {
            auto *alt = static_cast<url_t *>(pbuf_getat(u->alternatives, i));
            kept.push_back(std::string(vbuf_notnull(&alt->host)) + ":" + vbuf_notnull(&alt->port));
        }
        EXPECT_EQ(u == nullptr, c.kept.empty());
        EXPECT_EQ(kept, c.kept);
        // Counted where a list is kept: a check of the configuration fails on it.
        if (u) {
            EXPECT_EQ(u->left_out, static_cast<int>(c.skipped.size()));
        }
        for (const std::string &alt : c.skipped)
            EXPECT_NE(log.find("WARNING  url_create: address `" + url_masked_address(c.address) +
                               "' has invalid alternative `" + alt + "', left out\n"),
                      std::string::npos)
                << log;
        EXPECT_EQ(log.find("pw"), std::string::npos) << log;
        url_free(u);
    }
}

// How a left-out alternative is told depends on where the text comes from:
// from a peer, repeats are summarised; a file read tells of it at every
// read, summary table or not; a configured text parsed again after its read
// stays silent. Each counts it.
TEST(UrlCreate, LeftOutAlternativeToldAsItsSourceNeeds) {
    const char *address = "|h1:1|h2:99999|";
    const struct {
        url_warn_t warn;
        size_t lines;  // written by two parses of the same text
    } cases[] = {{URL_WARN_SUMMARISED, 1}, {URL_WARN_EACH, 2}, {URL_WARN_NONE, 0}};
    if (!logserver_exists()) logserver_alloc();
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.warn));
        periodic_clear();
        periodic_init();
        log_setlevels_values(XLOG_WARNING, XLOG_WARNING, -1, -1, -1, 0, 1);
        log_set_stdout(1);
        testing::internal::CaptureStdout();
        for (int i = 0; i < 2; i++) {
            url_t *u = url_create_with(address, c.warn);
            ASSERT_NE(u, nullptr);
            EXPECT_EQ(u->left_out, 1);
            EXPECT_EQ(pbuf_size(u->alternatives), 1);
            url_free(u);
        }
        const std::string log = testing::internal::GetCapturedStdout();
        log_set_stdout(0);
        periodic_clear();
        size_t n = 0;
        for (size_t at = 0;
             (at = log.find("has invalid alternative `h2:99999'", at)) != std::string::npos; at++)
            n++;
        EXPECT_EQ(n, c.lines) << log;
    }
}

// A log line that holds an address shows its user and "***" for its
// password, wherever the address stands and however it is written.
TEST(UrlMask, TextShapes) {
    const std::pair<const char *, const char *> cases[] = {
        {"to http://u:pw@h/x", "to http://u:***@h/x"},
        {"https://u:pw@h:8443", "https://u:***@h:8443"},
        {"http://u@h/x", "http://u@h/x"},              // no password
        {"http://u:@h/x", "http://u:@h/x"},            // an empty one
        {"http://h/x", "http://h/x"},                  // no user
        {"http://h/p?a=b:c@d", "http://h/p?a=b:c@d"},  // "@" in the query
        {"http://h/p@q:r@s", "http://h/p@q:r@s"},      // "@" in the path
        {"http://h?a=b:c@d", "http://h?a=b:c@d"},      // a query without a path
        {"http://h#b:c@d", "http://h#b:c@d"},          // a fragment
        {"http://u:p@ss@h/", "http://u:***@h/"},       // "@" in the password
        {"http://a@b:c@d@host:8080/x@y", "http://a@b:***@host:8080/x@y"},
        {"http://u:p%40ss@h/", "http://u:***@h/"},  // an encoded "@" in it
        {"http://u:p%2Fq@h/", "http://u:***@h/"},   // an encoded "/" in it
        {"a http://u:p@h b http://v:q@i c", "a http://u:***@h b http://v:***@i c"},
        {"\"http://u:p@h\" mail x:y@z", "\"http://u:***@h\" mail x:y@z"},
        {"u:pw@host:80", "u:pw@host:80"},  // no scheme: not in a text
        // Percent-encoded as a query or form carries it, in either case.
        {"DLRADDRESS=http%3A%2F%2Fu%3Apw%40h%2Fx&A=1",
         "DLRADDRESS=http%3A%2F%2Fu%3A***%40h%2Fx&A=1"},
        {"X=http%3a%2f%2fu%3apw%40h.%3A80", "X=http%3a%2f%2fu%3a***%40h.%3A80"},
        {"X=http%3A%2F%2Fu%3Ap%2540s%40h", "X=http%3A%2F%2Fu%3A***%40h"},
        {"X=http%3A//u:pw@h/", "X=http%3A//u:***@h/"},
        {"X=http%3A%2F%2Fh%2Fp%3Fa%3Db%3Ac%40d", "X=http%3A%2F%2Fh%2Fp%3Fa%3Db%3Ac%40d"},
        {"X=http%3A%2F%2Fu%40h", "X=http%3A%2F%2Fu%40h"},
        {"%3A%2F%2F", "%3A%2F%2F"},
        {"http://", "http://"},
        {"", ""},
    };
    for (const auto &c : cases) expect_masked(c.first, c.second);
}

// A request URL or path: the value of every parameter whose name holds
// "password" (any case, decoded as the form parser decodes it) and the
// password of an address a parameter carries percent-encoded.
TEST(UrlMask, QueryShapes) {
    const std::pair<const char *, const char *> cases[] = {
        {"/bin/send?USERNAME=client&PASSWORD=pw&DESTADDR=1",
         "/bin/send?USERNAME=client&PASSWORD=***&DESTADDR=1"},
        {"/send?username=gw&password=pw", "/send?username=gw&password=***"},
        {"/s?User=u&PassWord=pw;x=1", "/s?User=u&PassWord=***;x=1"},
        {"/s?NEWPASSWORD=n1&X=1", "/s?NEWPASSWORD=***&X=1"},
        {"/s?PASS%57ORD=pw2&X=1", "/s?PASS%57ORD=***&X=1"},  // an encoded name
        {"/s?pass%77ord=pw3", "/s?pass%77ord=***"},
        {"/s?PASSWORD=a%26b%3Dc&X=1", "/s?PASSWORD=***&X=1"},  // an encoded value
        {"/s?a=password&b=1", "/s?a=password&b=1"},            // a value, not a name
        {"/s?PASSWORD=&X=1", "/s?PASSWORD=&X=1"},              // an empty one
        {"/s?PASSWORD=***&X=1", "/s?PASSWORD=***&X=1"},        // masked already
        {"/s?USERNAME=u", "/s?USERNAME=u"},
        {"u *** CRYPT_PASSWORD=$6$salt$hash NOPE", "u *** CRYPT_PASSWORD=*** NOPE"},
        // A DLRADDRESS with its login percent-encoded, "%" in its password
        // encoded twice, either case.
        {"/bin/send?USERNAME=webu&PASSWORD=Http%3APw%401%25x&DLRADDRESS="
         "http%3A%2F%2Fdlru%3ADl%253Ar%2540Pw%25259q%40127.0.0.1%3A8080%2Freceipt&X=1",
         "/bin/send?USERNAME=webu&PASSWORD=***&DLRADDRESS="
         "http%3A%2F%2Fdlru%3A***%40127.0.0.1%3A8080%2Freceipt&X=1"},
        {"/s?dlraddress=https%3a%2f%2fu%3ap%40h%2fr&password=x",
         "/s?dlraddress=https%3a%2f%2fu%3a***%40h%2fr&password=***"},
        {"http://u:pw@h/send?username=gw&password=q",
         "http://u:***@h/send?username=gw&password=***"},
    };
    for (const auto &c : cases) expect_masked(c.first, c.second);
}

// Parameters that carry a password or a key under another word, named so
// whole in any case; names that only hold such a word are ordinary ones.
TEST(UrlMask, OtherNamesOfPasswords) {
    const std::pair<const char *, const char *> cases[] = {
        {"/s?user=u&pwd=a1&PASS=b2&Passwd=c3&x=1", "/s?user=u&pwd=***&PASS=***&Passwd=***&x=1"},
        {"/s?SECRET=d4;token=e5&ApiKey=f6&API_KEY=g7",
         "/s?SECRET=***;token=***&ApiKey=***&API_KEY=***"},
        {"/s?p%77d=h8", "/s?p%77d=***"},  // an encoded name
        // A DLRADDRESS carrying them percent-encoded, once and twice.
        {"/send?DLRADDRESS=http%3A%2F%2Fh%2Fr%3Fpwd%3DS1%26apikey%3DS2%26id%3D7&X=1",
         "/send?DLRADDRESS=http%3A%2F%2Fh%2Fr%3Fpwd%3D***%26apikey%3D***%26id%3D7&X=1"},
        {"D=http%3A%2F%2Fh%2Fr%253Ftoken%253DS3", "D=http%3A%2F%2Fh%2Fr%253Ftoken%253D***"},
        // Ordinary parameters stay.
        {"/s?passage=1&tokens=2&secretary=3&mypwd=4&apikeys=5&api=6&key=7&pass_=8",
         "/s?passage=1&tokens=2&secretary=3&mypwd=4&apikeys=5&api=6&key=7&pass_=8"},
        {"/s?a=pwd&b=token", "/s?a=pwd&b=token"},  // values, not names
    };
    for (const auto &c : cases) expect_masked(c.first, c.second);
}

// An address carried percent-encoded in a parameter (a DLRADDRESS in a
// request line), or such an address's own query encoded once more, as a
// connector event shows it after one decoding: its query's passwords are
// masked at their own depth, and the rest stays as written.
TEST(UrlMask, EncodedAddressShapes) {
    const std::pair<const char *, const char *> cases[] = {
        {"/bin/send?DLR=31&DLRADDRESS=http%3A%2F%2Fh%2Fdlr%3Fuser%3Du%26password%3DS&X=1",
         "/bin/send?DLR=31&DLRADDRESS=http%3A%2F%2Fh%2Fdlr%3Fuser%3Du%26password%3D***&X=1"},
        {"DLRADDRESS=http%3A%2F%2Fh%2Fr%253Fpassword%253DS&X=1",
         "DLRADDRESS=http%3A%2F%2Fh%2Fr%253Fpassword%253D***&X=1"},
        {"dlr http://h:80/r%3Fpassword%3DS sent", "dlr http://h:80/r%3Fpassword%3D*** sent"},
        {"D=h%3Fpassword%3DS", "D=h%3Fpassword%3D***"},
        // Every one of them, and the userinfo beside them.
        {"D=http%3A%2F%2Fu%3AA%40h%2Fr%3FPassword%3DB%3Bx%3D1%26NEWPASSWORD%3DC",
         "D=http%3A%2F%2Fu%3A***%40h%2Fr%3FPassword%3D***%3Bx%3D1%26NEWPASSWORD%3D***"},
        {"D=http%253A%252F%252Fu%253Apw%2540h%252Fr", "D=http%253A%252F%252Fu%253A***%2540h%252Fr"},
        // A separator encoded more often than the address is a byte of the
        // value, or of the name, which is judged decoded.
        {"D=h%3Fpassword%3Da%2526b%26user%3Du", "D=h%3Fpassword%3D***%26user%3Du"},
        {"D=h%3Fpass%2577ord%3DS%26x%3D1", "D=h%3Fpass%2577ord%3D***%26x%3D1"},
        {"D=h%3Fpassword%3DS&user=u", "D=h%3Fpassword%3D***&user=u"},
        {"D=h%3Fpassword%3DS x", "D=h%3Fpassword%3D*** x"},
        // What names no password stays.
        {"D=http%3A%2F%2Fh%2Fr%3Fuser%3Du%26mode%3Dpasswordless%26a%3D1",
         "D=http%3A%2F%2Fh%2Fr%3Fuser%3Du%26mode%3Dpasswordless%26a%3D1"},
        {"D=h%3Fpassword%3D%26user%3Du", "D=h%3Fpassword%3D%26user%3Du"},
        {"T=the%20password%3A%20none%3D1", "T=the%20password%3A%20none%3D1"},
        {"%253D%25%2525%3D", "%253D%25%2525%3D"},
        {"%", "%"},
        {"%3", "%3"},
        {"a%3D", "a%3D"},
    };
    for (const auto &c : cases) expect_masked(c.first, c.second);
}

// A configured address: with or without a scheme, each alternative.
TEST(UrlMask, AddressShapes) {
    const std::pair<const char *, const char *> cases[] = {
        {"http://u:pw@h/x", "http://u:***@h/x"},
        {"u:pw@host:2775", "u:***@host:2775"},
        {"host:2775", "host:2775"},
        {"u@host:2775", "u@host:2775"},
        {"u:p@ss@host/a@b", "u:***@host/a@b"},
        {"|u:p@h1:1|h2:2|http://v:q@h3/|RR", "|u:***@h1:1|h2:2|http://v:***@h3/|RR"},
        {"[::1]:80", "[::1]:80"},
        // Every password of the address, the query's too.
        {"u:pw@h/s?password=q", "u:***@h/s?password=***"},
        {"|http://h1/s?PASSWORD=a|u:b@h2:1|RR", "|http://h1/s?PASSWORD=***|u:***@h2:1|RR"},
    };
    for (const auto &c : cases) EXPECT_EQ(url_masked_address(c.first), c.second) << c.first;
}

// The mask hides exactly what the parser takes for the password.
TEST(UrlMask, HidesWhatTheParserReads) {
    for (const char *address : {"mysql://u:pw@db.example:3307/vorn", "mysql://file:@pw9@host/db",
                                "http://a@b:c@d@host:8080/x@y", "u:Sec-1@host:2775"}) {
        url_t *u = url_create(address);
        ASSERT_NE(u, nullptr) << address;
        const std::string pw = vbuf_tostring(&u->password);
        const std::string shown = url_masked_address(address);
        EXPECT_EQ(shown.find(pw), std::string::npos) << address << " -> " << shown;
        EXPECT_NE(shown.find(std::string(vbuf_tostring(&u->username)) + ":***@"), std::string::npos)
            << shown;
        url_free(u);
    }
}

}  // namespace
