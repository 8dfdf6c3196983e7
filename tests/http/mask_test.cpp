// Secrets in HTTP texts: the masking helper and what the log of a request
// with credentials shows.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/support/conntest.h"
#include "foundation/log.h"
#include "foundation/strutil.h"
#include "foundation/url.h"
#include "http/http.h"
#include "http_fixture.h"

namespace {

std::string masked(const std::string &in) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, in.c_str());
    http_mask_secrets(&v);
    std::string out = vbuf_notnull(&v);
    vbuf_freeptr(&v);
    return out;
}

// The instance writes PDU lines (connector level DEBUG2); the tests capture
// the log while their requests run.
void logging_server(http_test_server &srv) {
    test_rebuild(srv.connector(), 0, [](connector_settings_t *d) {
        d->idletimeout = 2;
        d->protocol = 2;
        d->loglevel = 6;
    });
}

TEST(HttpMask, Table) {
    const std::pair<const char *, const char *> cases[] = {
        {"Authorization: Basic dXNlcjpwdw==\r\nX: y\r\n", "Authorization: ***\r\nX: y\r\n"},
        {"PATH:/bin/send?USERNAME=u&PASSWORD=pw&X=1", "PATH:/bin/send?USERNAME=u&PASSWORD=***&X=1"},
        {"DATA:password=pw", "DATA:password=***"},
        {"NEWPASSWORD=n1;x", "NEWPASSWORD=***;x"},
        {"{\"password\": \"p\\\"w\", \"a\":1}", "{\"password\": \"***\", \"a\":1}"},
        {"url http://user:pw@host/x", "url http://user:***@host/x"},
        {"http://host/x?a=b@c", "http://host/x?a=b@c"},
        {"nothing secret", "nothing secret"},
        // The parsers decode names before they compare them; so does masking.
        {"PATH:/bin/send?USERNAME=bob&PASS%57ORD=pw2&X=1",
         "PATH:/bin/send?USERNAME=bob&PASS%57ORD=***&X=1"},
        {"DATA:pass%77ord=pw3", "DATA:pass%77ord=***"},
        {"DATA:{\"pass\\u0077ord\": \"pw4\", \"a\": \"b\"}",
         "DATA:{\"pass\\u0077ord\": \"***\", \"a\": \"b\"}"},
        {"{\"PASSWORD\": 1234, \"a\": 1}", "{\"PASSWORD\": ***, \"a\": 1}"},
        {"{\"note\": \"password\", \"a\": \"b\"}", "{\"note\": \"password\", \"a\": \"b\"}"},
        // A password or a key by another name, and names only like one.
        {"{\"ApiKey\": \"k1\", \"tokens\": 2, \"pwd\": 3}",
         "{\"ApiKey\": \"***\", \"tokens\": 2, \"pwd\": ***}"},
        {"PATH:/bin/send?DLRADDRESS=http%3A%2F%2Fh%2Fr%3Fpwd%3Dp1%26apikey%3Dk2&passage=3",
         "PATH:/bin/send?DLRADDRESS=http%3A%2F%2Fh%2Fr%3Fpwd%3D***%26apikey%3D***&passage=3"},
        {"Cookie: sid=abc; x=y\r\nSet-Cookie: sid=def\r\n", "Cookie: ***\r\nSet-Cookie: ***\r\n"},
        // Every credential header of the one table, in any case, wherever
        // its line stands; names that only resemble one stay.
        {"X-Api-Key: k1\r\nx-auth-token:\tt2\r\nX: y",
         "X-Api-Key: ***\r\nx-auth-token:\t***\r\nX: y"},
        {"HEADERS:PROXY-AUTHORIZATION: Basic cDpx\r\napi-key: k3",
         "HEADERS:PROXY-AUTHORIZATION: ***\r\napi-key: ***"},
        {"X-Access-Token: a\nSet-Cookie2: b=c\nX-Authorization: d",
         "X-Access-Token: ***\nSet-Cookie2: ***\nX-Authorization: ***"},
        {"X-Api-Keys: k\r\nX-Api-Key-Id: 7\r\nMyX-Api-Key: k",
         "X-Api-Keys: k\r\nX-Api-Key-Id: 7\r\nMyX-Api-Key: k"},
        {"X-Api-Key:", "X-Api-Key:"},
        // Names with blanks before the colon, values folded over lines.
        {"Authorization : Basic dXNlcjpwdw==\r\nX: y", "Authorization : ***\r\nX: y"},
        {"HEADERS:authorization\t:Basic x\nX: y", "HEADERS:authorization\t:***\nX: y"},
        {"Authorization:\r\n Basic dXNlcjpwdw==\r\nX: y", "Authorization:***\r\nX: y"},
        {"X-Api-Key: a\r\n\tb\n c\r\nX: y\r\n\r\n body", "X-Api-Key: ***\r\nX: y\r\n\r\n body"},
        {"X-Trace : t\r\n Authorization", "X-Trace : t\r\n Authorization"},
        // An address with a login in a query, percent-encoded.
        {"PATH:/bin/send?DLRADDRESS=http%3A%2F%2Fu%3Apw%40h%2Fr&X=1",
         "PATH:/bin/send?DLRADDRESS=http%3A%2F%2Fu%3A***%40h%2Fr&X=1"},
        // A password parameter in the query of that address.
        {"PATH:/bin/send?DLRADDRESS=http%3A%2F%2Fh%2Fr%3Fuser%3Du%26password%3Dpw&X=1",
         "PATH:/bin/send?DLRADDRESS=http%3A%2F%2Fh%2Fr%3Fuser%3Du%26password%3D***&X=1"},
    };
    for (const auto &c : cases) EXPECT_EQ(masked(c.first), c.second) << c.first;
}

// Each rule copies the text once and judges it as masked so far: what the
// rules showed when each masked value was replaced inside the whole text.
TEST(HttpMask, EachRuleJudgesTheTextAsMaskedSoFar) {
    const std::pair<const char *, const char *> cases[] = {
        // A name read backwards over a password masked before it reads the
        // mask: "***@h" names no password.
        {"see a://u:password@h=1", "see a://u:***@h=1"},
        {"pwd%3Dmypassword%26x=1", "pwd%3D***%26x=1"},
        // Colons inside a masked header value start no field.
        {"X-Auth-Token: a:b:Authorization: c\r\nApi-Key:d", "X-Auth-Token: ***\r\nApi-Key:***"},
        {"Authorization: x:y\npassword=1", "Authorization: ***\npassword=***"},
        {"X-Api-Key: a://u:pw@h\nCookie: c=1&pwd=2", "X-Api-Key: ***\nCookie: ***"},
        {"HEADERS:Cookie: a=b\r\n c=d\r\nX: 1\r\nAuthorization:  Basic Zm9v\r\nX-Api-Key: ***\r\n",
         "HEADERS:Cookie: ***\r\nX: 1\r\nAuthorization:  ***\r\nX-Api-Key: ***\r\n"},
        // Members after a masked one; cut short, with trailing bytes.
        {R"({"password":"secret","token":{"x":1},"token":{"x":1},)",
         R"({"password":"***","token":***,"token":***,)"},
        {R"({"token": 1, "a": {"token": "x")", R"({"token": ***, "a": {"token": "***")"},
        {R"({"pwd": 12 , "u": "http://a:b@h", "apikey")",
         R"({"pwd": *** , "u": "http://a:***@h", "apikey")"},
        {R"({"password": "p1", "a": [1, 2]} trailing pwd=3)",
         R"({"password": "***", "a": [1, 2]} trailing pwd=***)"},
        {R"({"a": "password=p&token=t"} {"token": [1, {"pwd": 2}]} x)",
         R"({"a": "password=***&token=***"} {"token": ***} x)"},
        {"USERNAME=u&PASSWORD=pw&TOKEN=t&MESSAGE=a%20b&DLRADDRESS=http%3A%2F%2Fu%3Ap%40h%2F",
         "USERNAME=u&PASSWORD=***&TOKEN=***&MESSAGE=a%20b&DLRADDRESS=http%3A%2F%2Fu%3A***%40h%2F"},
    };
    for (const auto &c : cases) EXPECT_EQ(masked(c.first), c.second) << c.first;
}

std::string repeated(const std::string &unit, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += unit;
    return out;
}

// A character encoded depth times: "%3D", "%253D", "%25253D" ...
std::string encoded(int depth, const char *hex) {
    return "%" + repeated("25", depth - 1) + hex;
}

// Units of a text that encode their separators to every depth from 1 to
// about the square root of size: each at its depth, deeper first (shallower
// first when rising), so that a name or an authority at one depth reads
// over every deeper one.
std::string ladder(int size, bool rising, const std::function<std::string(int)> &unit) {
    int depths = 1;
    while (depths * depths < size) depths++;
    std::string out;
    for (int d = 1; d <= depths; d++) out += unit(rising ? d : depths + 1 - d);
    return out;
}

// The work of every mask grows with its text: twice the text, about twice
// the work, and a bounded number of steps a byte, whatever the text holds.
TEST(HttpMask, WorkGrowsWithTheText) {
    const std::string head = R"({"username":"client","password":"secret","message":"m",)";
    struct row_t {
        const char *kind;
        std::function<std::string(int)> text;
        std::function<void(const std::string &)> mask;
        // Steps a byte at most.
        unsigned per_byte = 16;
        // Times the size of the other texts, large enough for a text that
        // would cost the square of its size to reach its bound.
        int scale = 1;
    };
    const auto http = [](const std::string &t) { masked(t); };
    const row_t rows[] = {
        {"JSON cut short", [&](int n) { return head + repeated(R"("token":{"x":1},)", n); }, http},
        {"JSON and trailing bytes",
         [&](int n) { return head + R"("t":[)" + repeated(R"({"pwd":{"x":1}},)", n) + "{}]} x"; },
         http},
        {"one JSON value",
         [&](int n) { return head + R"("t":[)" + repeated(R"({"pwd":{"x":1}},)", n) + "{}]}"; },
         http},
        {"form",
         [](int n) { return "USERNAME=u&" + repeated("PASSWORD=pw&MESSAGE=a%20b&X=1&", n); }, http},
        {"plain text", [](int n) { return repeated("see http://u:pw@h/r?pwd=p and ", n); }, http},
        {"encoded address",
         [](int n) { return repeated("DLRADDRESS=http%3A%2F%2Fu%3Ap%40h%2Fr%3Fpwd%3Dq&", n); },
         http},
        // A name read backwards through bytes that look like "%25" each.
        {"name of 25s", [](int n) { return "x" + repeated("2525", n) + "=1&pwd=2"; }, http},
        // Names at every depth, deeper first: each "=" reads back over every
        // deeper one, and its name is decoded as often as its depth.
        {"names at every depth",
         [](int n) {
             return ladder(n, false, [](int d) { return "x" + encoded(d, "3D"); }) + "=1&pwd=2";
         },
         http, 40},
        // Addresses at every depth, shallower first: each authority runs on
        // over every deeper one.
        {"addresses at every depth",
         [](int n) {
             return ladder(n, true, [](int d) {
                 return "a" + encoded(d, "3A") + encoded(d, "2F") + encoded(d, "2F") + "u";
             });
         },
         http, 40, 4},
        {"headers",
         [](int n) { return repeated("Authorization: Basic Zm9v\r\nX-Trace: a:b\r\n", n); }, http},
        {"address text", [](int n) { return repeated("DB=mysql://u:pw@h/d;pwd=2 ", n); },
         [](const std::string &t) { url_masked_text(t, LOG_MASK_TEXT); }},
        {"pushed secret", [](int n) { return repeated("row S3cret-9 of ", n); },
         [](const std::string &t) {
             log_mask_scope secret("S3cret-9");
             vbuf_t v;
             vbuf_init0(&v);
             vbuf_append2(&v, t.data(), static_cast<int>(t.size()));
             EXPECT_EQ(log_mask_vbuf(&v), 1);
             vbuf_freeptr(&v);
         }},
    };
    constexpr int n = 4000;
    for (const row_t &r : rows) {
        unsigned long long work[2];
        size_t size = 0;
        for (int k = 0; k < 2; k++) {
            const std::string text = r.text((n * r.scale) << k);
            if (k == 0) size = text.size();
            url_mask_work = 0;
            r.mask(text);
            work[k] = url_mask_work;
        }
        EXPECT_GT(work[0], size / 2) << r.kind;
        EXPECT_LT(work[0], r.per_byte * size) << r.kind;
        EXPECT_LT(work[1], work[0] * 21 / 10) << r.kind << ": " << work[0] << " then " << work[1];
    }
}

// A text that encodes its separators to many different depths is judged
// until its work reaches the bound: the rest of it is masked, and nothing
// it shows was hidden before. A text as large that nests as addresses do
// is masked exactly as ever.
TEST(HttpMask, TextsNestedToManyDepths) {
    const int size = 40000;
    const std::string names =
        ladder(size, false, [](int d) { return "x" + encoded(d, "3D"); }) + "=1&pwd=secret";
    const std::string addresses = ladder(size, true, [](int d) {
        return "a" + encoded(d, "3A") + encoded(d, "2F") + encoded(d, "2F") + "u";
    });
    const std::string deep[] = {
        names,
        addresses + " http://u:secret@h/",
        "see " + addresses + "&pwd=secret",
        R"({"dlr":"http://h/r?)" + names + R"("})",
    };
    for (const std::string &text : deep) {
        for (const std::string &out : {masked(text), url_masked_text(text, LOG_MASK_TEXT)}) {
            // The text's start, the mask, and no more than the quote and brace
            // that close a JSON body.
            const size_t mask = out.rfind(LOG_MASK_TEXT);
            ASSERT_NE(mask, std::string::npos) << out.substr(0, 40);
            const std::string shown = out.substr(0, mask), rest = out.substr(mask + 3);
            EXPECT_EQ(out.find("secret"), std::string::npos) << out.substr(0, 40);
            EXPECT_LT(shown.size(), text.size() / 2) << out.substr(0, 40);
            EXPECT_EQ(text.substr(0, shown.size()), shown) << out.substr(0, 40);
            EXPECT_TRUE(rest.empty() || rest == "\"}") << rest;
        }
    }
    const std::string unit =
        "DLRADDRESS=http%3A%2F%2Fu%3Ap%40h%2Fr%3Fpwd%253Dq%2526x%253D"
        "http%25253A%25252F%25252Fv%25253As%252540g%26";
    const std::string shown =
        "DLRADDRESS=http%3A%2F%2Fu%3A***%40h%2Fr%3Fpwd%253D***%2526x%253D"
        "http%25253A%25252F%25252Fv%25253A***%252540g%26";
    const int units = size / static_cast<int>(unit.size()) * 4;
    EXPECT_EQ(masked(repeated(unit, units)), repeated(shown, units));
    EXPECT_EQ(url_masked_text(repeated(unit, units), LOG_MASK_TEXT), repeated(shown, units));
}

// A text that is one JSON value: the whole value of a member that names a
// password, whatever its type and depth, and the passwords of string values
// that are addresses are masked; every other byte stays as sent, a message
// text that reads like a query above all.
TEST(HttpMask, JsonTexts) {
    const std::pair<const char *, const char *> cases[] = {
        {R"({"username": "client", "password": "secret", "destaddr": "4912345", )"
         R"("message": "Your token=4711, pwd=99", "token": {"kind": "k1", "exp": 5}, )"
         R"("note": "pass=ok"})",
         R"({"username": "client", "password": "***", "destaddr": "4912345", )"
         R"("message": "Your token=4711, pwd=99", "token": ***, "note": "pass=ok"})"},
        // Each type of value, whole; members beside it stay.
        {R"({"pwd": -1.5e3, "apikey": [1, "k2", {"x": 3}], "secret": null, "Token": true,)"
         R"("pass": {"a": {"b": "c,d}"}}, "n": 4})",
         R"({"pwd": ***, "apikey": ***, "secret": ***, "Token": ***,"pass": ***, "n": 4})"},
        // Members nested in objects and arrays; a name judged decoded.
        {R"([{"opts": {"api_key": "k3", "n": "x"}}, {"passwd": "p\"q"}, "token"])",
         R"([{"opts": {"api_key": "***", "n": "x"}}, {"passwd": "***"}, "token"])"},
        {R"({"pass\u0077ord": "pw4", "a": "b"})", R"({"pass\u0077ord": "***", "a": "b"})"},
        // Quotes and names inside strings are text.
        {R"({"message": "say \"password\": \"x\", token=1&pwd=2", "a\"b": "pwd=2", "c\\": 1})",
         R"({"message": "say \"password\": \"x\", token=1&pwd=2", "a\"b": "pwd=2", "c\\": 1})"},
        {R"({"tokens": "t=1", "passage": 2, "url": "ok pwd=3"})",
         R"({"tokens": "t=1", "passage": 2, "url": "ok pwd=3"})"},
        // Addresses, as they are or escaped, alternatives too; a message
        // that holds one is a text.
        {R"({"dlrurl": "http://u:pw5@h/r?pwd=p6&id=1", "message": "see http://u:pw7@h/x"})",
         R"({"dlrurl": "http://u:***@h/r?pwd=***&id=1", "message": "see http://u:pw7@h/x"})"},
        {R"({"dlrurl": "https:\/\/u:p\u0077d8@h\/r?a=\u00e9&token=t\u0031"})",
         R"({"dlrurl": "https:\/\/u:***@h\/r?a=\u00e9&token=***"})"},
        {R"(["http://a:p9@h1|smpp://b:p10@h2"])", R"(["http://a:***@h1|smpp://b:***@h2"])"},
        // Blanks kept; nothing to hide in an empty or masked value.
        {" {\r\n \"password\" : \"\" ,\t\"token\":\"***\" , \"e\": [ ] , \"o\": {}}\n",
         " {\r\n \"password\" : \"\" ,\t\"token\":\"***\" , \"e\": [ ] , \"o\": {}}\n"},
        // More than one JSON value: the rules of other texts, an object or
        // array of a password member masked whole, to the end when cut.
        {R"(DATA:{"token": {"kind": "k1", "exp": 5}, "a": 1})", R"(DATA:{"token": ***, "a": 1})"},
        {R"(DATA:{"token": {"kind": "k1", "exp)", R"(DATA:{"token": ***)"},
        {R"({"a": 1} {"b": "pwd=4"})", R"({"a": 1} {"b": "pwd=***"})"},
    };
    for (const auto &c : cases) EXPECT_EQ(masked(c.first), c.second) << c.first;
}

// Bodies cut anywhere, or nested too deep, are no JSON texts: masked by the
// rules of other texts, without reading past their end, and a password
// member's value that is all there is not shown.
TEST(HttpMask, CutJsonTexts) {
    const std::string bodies[] = {
        R"({"username": "client", "password": "Sx1\"q", "message": "Your token=4711, pwd=99", )"
        R"("token": {"kind": "Sx2", "exp": [5, "Sx3"]}, "pwd": 987654, "n": "a\\"})",
        R"([{"o": {"apikey": ["Sx4", {"a": "Sx5"}]}}, "\u00e9\"", {"secret": "Sx6"}])",
    };
    const char *secrets[] = {"Sx1", "Sx2", "Sx3", "987654", "Sx4", "Sx5", "Sx6"};
    for (const std::string &body : bodies) {
        for (size_t n = 0; n <= body.size(); n++) {
            // A copy of its own, so the sanitizer sees a read past its end.
            const std::string cut = body.substr(0, n);
            const std::string shown = masked(cut);
            for (const char *secret : secrets) {
                if (cut.find(secret) != std::string::npos) {
                    EXPECT_EQ(shown.find(secret), std::string::npos) << cut << "\n" << shown;
                }
            }
        }
        EXPECT_EQ(masked(body).find("Sx"), std::string::npos) << masked(body);
    }
    const std::string deep = std::string(70, '[') + "\"pwd=1\"" + std::string(70, ']');
    EXPECT_EQ(masked(deep), std::string(70, '[') + "\"pwd=***\"" + std::string(70, ']'));
    const std::string ok = std::string(64, '[') + "\"pwd=1\"" + std::string(64, ']');
    EXPECT_EQ(masked(ok), ok);
}

// A JSON request body in the PDU log and in the line of the bytes read: the
// message text as sent, the member's secrets masked, the request's
// credential header and query masked as well.
TEST(HttpMask, JsonBodyInTheRequestLogs) {
    http_test_server srv;
    logging_server(srv);
    connector_setflags(srv.connector(), 0, CONNECTOR_F0_LOGPDU);
    const std::string body = R"({"password": "Pw-Secret-1", "message": "Your token=4711, pwd=99", )"
                             R"("token": {"kind": "k1", "exp": 5}})";
    const std::string shown =
        R"({"password": "***", "message": "Your token=4711, pwd=99", "token": ***})";
    std::string text;
    {
        log_lines lines;
        raw_exchange(srv.port(),
                     "POST /bin/send?PASSWORD=Q-Secret-2 HTTP/1.0\r\n"
                     "Authorization: Basic dXNlcjpwdw==\r\nContent-Type: "
                     "application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
        http_request_t *req = http_request_create();
        vbuf_append(&req->url, "/bin/send?PASSWORD=Q-Secret-2");
        vbuf_append(&req->request_headers, "Authorization: Basic dXNlcjpwdw==\r\n");
        vbuf_append2(&req->data, body.data(), static_cast<int>(body.size()));
        connectorchild_t *cc = connectorchild_create(srv.connector(), 1);
        http_pdudump(cc, req, 1, 0);
        connectorchild_destroy(cc);
        http_request_free(req);
        text = lines.stop();
    }
    EXPECT_NE(text.find("read " + std::to_string(body.size()) + " bytes: " + shown),
              std::string::npos)
        << text;
    EXPECT_NE(
        text.find("PATH:/bin/send?PASSWORD=*** HEADERS:Authorization: ***\\r\\n DATA:" + shown),
        std::string::npos)
        << text;
    for (const char *secret : {"Pw-Secret-1", "Q-Secret-2", "dXNlcjpwdw=="})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
}

// A request's body and a provider's answer cut short in the PDU log: the
// secrets masked, the rest as sent, at a cost that grows with the body.
TEST(HttpMask, CutJsonBodiesInThePduLog) {
    http_test_server srv;
    logging_server(srv);
    connector_setflags(srv.connector(), 0, CONNECTOR_F0_LOGPDU);
    connectorchild_t *cc = connectorchild_create(srv.connector(), 1);
    const std::string head = R"({"username":"client","password":"Pw-Secret-3","message":"m",)";
    const auto body = [&](int n) { return head + repeated(R"("token":{"x":"Tk-7"},)", n); };
    const std::string shown = R"({"username":"client","password":"***","message":"m","token":***,)";
    for (bool answer : {false, true}) {
        unsigned long long work[2];
        std::string text;
        for (int k = 0; k < 2; k++) {
            const std::string b = body(4000 << k);
            log_lines lines;
            url_mask_work = 0;
            if (answer) {
                http_response_t *res = http_response_create();
                res->status = 200;
                vbuf_append2(&res->data, b.data(), static_cast<int>(b.size()));
                http_logpdu_response(cc, res);
                http_response_destroy(res);
            } else {
                http_request_t *req = http_request_create();
                vbuf_append(&req->url, "/bin/send");
                vbuf_append2(&req->data, b.data(), static_cast<int>(b.size()));
                http_pdudump(cc, req, 1, 0);
                http_request_free(req);
            }
            work[k] = url_mask_work;
            text = lines.stop();
        }
        EXPECT_NE(text.find("DATA:" + shown), std::string::npos) << answer;
        for (const char *secret : {"Pw-Secret-3", "Tk-7"})
            EXPECT_EQ(text.find(secret), std::string::npos) << answer << " " << secret;
        EXPECT_LT(work[1], work[0] * 21 / 10) << answer << ": " << work[0] << " then " << work[1];
    }
    connectorchild_destroy(cc);
}

TEST(HttpMask, RequestLogsShowNoPassword) {
    http_test_server srv;
    logging_server(srv);
    vbuf_t b;
    vbuf_init0(&b);
    xsto64_nobreak("user:Sekr1t", 11, &b);
    std::string text;
    {
        log_lines lines;
        raw_exchange(
            srv.port(),
            std::string("POST /bin/send?PASSWORD=Sekr1t HTTP/1.0\r\nAuthorization: Basic ") +
                vbuf_notnull(&b) + "\r\nContent-Length: 15\r\n\r\nPASSWORD=Sekr1t");
        text = lines.stop();
    }
    EXPECT_EQ(srv.seen().at(0).password, "Sekr1t");
    EXPECT_NE(text.find("PASSWORD=***"), std::string::npos) << text;
    EXPECT_EQ(text.find("Sekr1t"), std::string::npos) << text;
    EXPECT_EQ(text.find(vbuf_notnull(&b)), std::string::npos) << text;
    vbuf_freeptr(&b);
}

// The DEBUG lines of the header fields a request brings show no
// credential of the table, whatever the case of its name.
TEST(HttpMask, CredentialHeadersOfARequestStayOutOfTheLogs) {
    http_test_server srv;
    logging_server(srv);
    std::string text;
    {
        log_lines lines;
        raw_exchange(srv.port(),
                     "GET /bin/send?DESTADDR=1&MESSAGE=x HTTP/1.0\r\n"
                     "x-api-key: key-Secret-5\r\nProxy-Authorization: Basic cHJveHk6U2VjLTY=\r\n"
                     "X-Auth-Token: tok-Secret-7\r\nX-Trace: t-8\r\n"
                     "Authorization : Basic YWxpY2U6U2VjLTk=\r\n\r\n");
        text = lines.stop();
    }
    for (const char *secret :
         {"key-Secret-5", "cHJveHk6U2VjLTY=", "tok-Secret-7", "YWxpY2U6U2VjLTk="})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    for (const char *shown : {"parse 'x-api-key' -> '***'", "parse 'Proxy-Authorization' -> '***'",
                              "parse 'X-Auth-Token' -> '***'", "parse 'X-Trace' -> 't-8'",
                              "parse 'Authorization ' -> '***'"})
        EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
}

// Credentials that arrive in forms the parsers still understand: a Basic
// value without a colon (an API key), a password parameter whose name is
// URL-encoded. Neither reaches a log line. The header lines of a request
// are details, written at DEBUG, and show no cookie either.
TEST(HttpMask, EncodedCredentialsStayOutOfTheLogs) {
    http_test_server srv;
    logging_server(srv);
    vbuf_t key;
    vbuf_init0(&key);
    xsto64_nobreak("tok-Secret-4242", 15, &key);
    std::string text;
    {
        log_lines lines;
        raw_exchange(srv.port(), std::string("GET /bin/send?DESTADDR=1&MESSAGE=x HTTP/1.0\r\n"
                                             "Authorization: Basic ") +
                                     vbuf_notnull(&key) +
                                     "\r\nCookie: sid=cookie-Secret-1\r\n\r\n");
        raw_exchange(srv.port(),
                     "GET /bin/send?USERNAME=bob&PASS%57ORD=Bob-Secret-88&DESTADDR=1&MESSAGE=x "
                     "HTTP/1.0\r\n\r\n");
        text = lines.stop();
    }
    for (const char *secret : {"tok-Secret-4242", vbuf_notnull(&key), "Bob-Secret-88"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    EXPECT_NE(text.find("parse 'Cookie' -> '***'"), std::string::npos) << text;
    EXPECT_NE(text.find("Badly formatted authentication *** / ***"), std::string::npos) << text;
    size_t at = text.find("rfc822_addfield: Adding key `Cookie' -> `***'");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t bol = text.rfind('\n', at);
    EXPECT_NE(text.substr(bol + 1, at - bol - 1).find("DEBUG    "), std::string::npos)
        << text.substr(bol + 1, at - bol + 40);
    vbuf_freeptr(&key);
}

}  // namespace
