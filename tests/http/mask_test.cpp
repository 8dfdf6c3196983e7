// Secrets in HTTP texts: the masking helper and what the log of a request
// with credentials shows.
#include <gtest/gtest.h>

#include <string>

#include "core/support/conntest.h"
#include "foundation/strutil.h"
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
    };
    for (const auto &c : cases) EXPECT_EQ(masked(c.first), c.second) << c.first;
}

TEST(HttpMask, RequestLogsShowNoPassword) {
    http_test_server srv;
    // The instance writes PDU lines (connector level DEBUG2) and the log is
    // captured while the request runs.
    test_rebuild(srv.connector(), 0, [](connector_settings_t *d) {
        d->idletimeout = 2;
        d->protocol = 2;
        d->loglevel = 6;
    });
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

}  // namespace
