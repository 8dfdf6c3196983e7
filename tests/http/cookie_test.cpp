// Cookies: the parser's state table, the jar and both output forms.
#include <gtest/gtest.h>

#include <string>

#include "core/support/conntest.h"
#include "http/cookie.h"
#include "http/http.h"

namespace {

struct jar_guard {
    cookiejar_t *jar = cookiejar_create();
    ~jar_guard() { cookiejar_free(jar); }
    std::string list() const {
        std::string s;
        for (int i = 0; i < cookiejar_size(jar); i++) {
            cookie_t *c = cookiejar_getat(jar, i);
            s += std::string(c->name) + "=" + c->value + "@" + c->domain + c->path + "/" +
                 std::to_string(c->flags) + ";";
        }
        return s;
    }
};

struct parse_case {
    const char *text;
    const char *host;
    const char *expected;  // name=value@domain path/flags; ...
};

TEST(Cookie, ParseTable) {
    const parse_case cases[] = {
        {"SESSION=abc; Path=/api; Max-Age=60", "hostA", "SESSION=abc@hostA/api/8;"},
        {"a=1, b=2", "hostA", "a=1@hostA/api//0;b=2@hostA/api//0;"},
        {"a=1,", "hostA", ""},
        {"a=1; Secure", "hostA", ""},
        {"a=1; Secure; Path=/", "hostA", "a=1@hostA//0;"},
        {"a=1; Secure ", "hostA", "a=1@hostA/api//2;"},
        {"a=\"x;y\"", "hostA", "a=x;y@hostA/api//0;"},
        {"a=1; Domain=.dom.tld", "www.dom.tld", "a=1@.dom.tld/api//4;"},
        {"a=1; Domain=.dom.tld", "a.b.dom.tld", ""},
        {"a=1; Domain=dom.tld", "www.dom.tld", ""},
        {"a=1; Comment=xyz", "hostA", "Comment=xyz@hostA/api//0;"},
        {"a=; b=2", "hostA", ""},
        {"a b", "hostA", ""},
        // A quoted value with a line break never reaches a header.
        {"a=\"x\r\nSet-Cookie: evil=1\"", "hostA", ""},
        {"$Version=1; a=2; $Path=/x", "hostA", "a=2@hostA/x/0;"},
    };
    for (const auto &c : cases) {
        jar_guard j;
        cookieparse(j.jar, c.text, c.host, "/api/send");
        EXPECT_EQ(j.list(), c.expected) << c.text;
    }
}

TEST(Cookie, UpdateReplacesValueAndKeepsOtherPaths) {
    jar_guard j;
    cookieparse(j.jar, "a=1", "hostA", "/api/send");
    cookieparse(j.jar, "a=2", "hostA", "/api/other");
    cookieparse(j.jar, "a=3; Path=/x", "hostA", "/api/send");
    EXPECT_EQ(j.list(), "a=2@hostA/api//0;a=3@hostA/x/0;");
    EXPECT_NE(cookiejar_find(j.jar, "hostA", "/x", "a"), nullptr);
    EXPECT_EQ(cookiejar_find(j.jar, "hostA", "/y", "a"), nullptr);
}

TEST(Cookie, JarIsBounded) {
    jar_guard j;
    for (int i = 0; i < COOKIEJAR_MAX + 10; i++)
        cookieparse(j.jar, ("c" + std::to_string(i) + "=v").c_str(), "hostA", "/");
    EXPECT_EQ(cookiejar_size(j.jar), COOKIEJAR_MAX);
}

TEST(Cookie, MaxAgeZeroExpiresAndNoMaxAgeNever) {
    jar_guard j;
    cookieparse(j.jar, "a=1; Max-Age=0", "hostA", "/");
    cookieparse(j.jar, "b=1", "hostA", "/");
    cookieparse(j.jar, "c=1; Max-Age=-5", "hostA", "/");
    cookiejar_expire(j.jar);
    EXPECT_EQ(j.list(), "b=1@hostA//0;");
}

TEST(Cookie, DomainMatch) {
    EXPECT_TRUE(cookie_domain_match(".dom.tld", "www.dom.tld"));
    EXPECT_FALSE(cookie_domain_match(".dom.tld", "dom.tld"));
    EXPECT_FALSE(cookie_domain_match(".dom.tld", "a.b.dom.tld"));
    EXPECT_TRUE(cookie_domain_match("hostA", "hostA"));
    EXPECT_FALSE(cookie_domain_match(nullptr, "hostA"));
}

TEST(Cookie, RequestAndReplyForms) {
    jar_guard j;
    cookieparse(j.jar, "a=1; Path=/api", "hostA", "/api/send");
    cookieparse(j.jar, "b=2; Path=/other", "hostA", "/api/send");
    http_request_t *req = http_request_create();
    vbuf_append(&req->host, "hostA");
    vbuf_append(&req->url, "/api/send");
    vbuf_t out;
    vbuf_init0(&out);
    cookie_appendformatted(j.jar, req, &out);
    EXPECT_STREQ(vbuf_notnull(&out), "Cookie: a=\"1\"\r\n");

    // Versioned cookies go on their own line first.
    cookieparse(j.jar, "v=9; Version=1; Path=/api", "hostA", "/api/send");
    vbuf_init(&out);
    cookie_appendformatted(j.jar, req, &out);
    EXPECT_STREQ(vbuf_notnull(&out), "Cookie: $Version=\"1\";v=\"9\"\r\nCookie: a=\"1\"\r\n");

    // The reply form matches the Host without its port.
    vbuf_init(&req->host);
    vbuf_append(&req->host, "hostA:8080");
    vbuf_init(&out);
    cookie_appendformattedreply(j.jar, req, &out);
    EXPECT_STREQ(vbuf_notnull(&out), "Set-Cookie: v=9;Version=1\r\nSet-Cookie: a=1;Version=1\r\n");
    vbuf_freeptr(&out);
    http_request_free(req);
}

// A cookie's value is a provider's session: no line of the jar (adding,
// updating, Max-Age, a refused text, a search, the release) shows it, while
// the names stay readable.
TEST(Cookie, ValuesStayOutOfTheLogs) {
    const char *const texts[] = {
        "sid=Val-Secret-1; Path=/; Max-Age=60",
        "sid=\"Val-Secret-2\"; Version=1",
        "a=Val-Secret-3, b=Val-Secret-4",
        "sid=Val-Secret-5",  // ends in READ_VALUE: the saved rest
        "sid=Val-Secret-6; Domain=dom.tld",
        "sid=Val-Secret-7 junk",
    };
    std::string text;
    {
        log_lines lines;
        {
            jar_guard j;
            for (const char *t : texts) cookieparse(j.jar, t, "hostA", "/api/send");
            cookiejar_find(j.jar, "hostA", "/", "sid");
        }
        text = lines.stop();
    }
    for (int i = 1; i <= 7; i++) {
        const std::string secret = "Val-Secret-" + std::to_string(i);
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    }
    for (const char *shown :
         {"Adding cookie sid=***, domain=hostA, path=/", "Cookie sid=*** is valid for 60",
          "Saving value ***", "Removing cookie sid=***", "returned `***'",
          "Bad cookie string `sid=***; Domain=***'", "Bad cookie line: `sid=***'"})
        EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
}

// The lines that name a request's URL or a path taken from it (the reply
// and request forms, a cookie's default path, a search) keep their text and
// show its query's passwords as "***": PASSWORD in any case and the login of
// a percent-encoded DLRADDRESS.
TEST(Cookie, RequestUrlsStayOutOfTheLogs) {
    const std::string in_url =
        "/bin/send?USERNAME=client&PASSWORD=InQueryPw4242&DESTADDR=4912345&DLRADDRESS="
        "http%3A%2F%2Fdlru%3ADl%253Ar%2540Pw%25259q%40127.0.0.1%3A8080%2Fdlr/x";
    const std::string out_url = "/send?username=gw&Password=OutQueryPw5353";
    std::string text;
    {
        log_lines lines;
        jar_guard j;
        http_request_t *req = http_request_create();
        // A cookie the client sent, whose default path is the URL's up to its
        // last "/", query included.
        cookieparse(j.jar, "theme=dark", "gw", in_url.c_str());
        vbuf_append(&req->host, "gw:8080");
        vbuf_append(&req->url, in_url.c_str());
        vbuf_t out;
        vbuf_init0(&out);
        cookie_appendformattedreply(j.jar, req, &out);
        vbuf_init(&req->host);
        vbuf_append(&req->host, "127.0.0.1");
        vbuf_init(&req->url);
        vbuf_append(&req->url, out_url.c_str());
        cookie_appendformatted(j.jar, req, &out);
        vbuf_freeptr(&out);
        http_request_free(req);
        text = lines.stop();
    }
    for (const char *secret : {"InQueryPw4242", "OutQueryPw5353", "Dl%253Ar%2540Pw%25259q"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    const std::string shown_in =
        "/bin/send?USERNAME=client&PASSWORD=***&DESTADDR=4912345&DLRADDRESS="
        "http%3A%2F%2Fdlru%3A***%40127.0.0.1%3A8080%2Fdlr/x";
    for (const std::string &shown :
         {"Adding 1 cookies for reply to host `gw', path `" + shown_in + "'",
          std::string("Adding 0 cookies for host 127.0.0.1, path "
                      "/send?username=gw&Password=***\n"),
          "Adding cookie theme=***, domain=gw, path=" + shown_in.substr(0, shown_in.rfind('/') + 1),
          "for host gw path " + shown_in.substr(0, shown_in.rfind('/') + 1) + " returned"})
        EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
}

}  // namespace
