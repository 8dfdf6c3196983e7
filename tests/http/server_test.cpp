// The server side: request line, header fields, bodies and replies, against
// curl and against raw sockets that send what curl never would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "foundation/strutil.h"
#include "http/http.h"
#include "http_fixture.h"

namespace {

bool has(const std::string &s, const std::string &what) {
    return s.find(what) != std::string::npos;
}

// Returns what follows the first empty line, with any chunk sizes still in it. A reply without
// that line also gives "", so an empty result alone does not prove that a reply came.
std::string body_of(const std::string &reply) {
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
}

TEST(HttpServer, RefusalsWithTheirExactBodies) {
    http_test_server srv;
    std::string r = raw_exchange(srv.port(), "GET /bin/send?X=1 HTTP/1.1\r\n\r\n");
    // The 25 characters include the carriage return, which proves that nothing follows the reason
    // phrase.
    EXPECT_EQ(r.substr(0, 25), "HTTP/1.1 400 Bad request\r");
    EXPECT_EQ(body_of(r),
              "<html><body>Bad request.<br>HTTP/1.1 without hostname.</body></html>\r\n");
    EXPECT_TRUE(has(r, "Connection: close\r\n"));
    // The same as HTTP/1.0 is served.
    r = raw_exchange(srv.port(), "GET /bin/send?X=1 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    // The target neither starts with a slash nor is an absolute URL; Host is present, so only the
    // URI can be at fault.
    r = raw_exchange(srv.port(), "GET bin/send HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(body_of(r), "<html><body>Bad request.<br>Invalid URI.</body></html>\r\n");
    // The absolute form keeps the path and query.
    raw_exchange(srv.port(), "GET http://h:80/bin/send?a=b HTTP/1.1\r\nHost: h\r\n\r\n");
    // Scheme, host and port are cut off before the handler sees the URL.
    EXPECT_EQ(srv.seen().back().url, "/bin/send?a=b");
}

TEST(HttpServer, HeadAndUnknownMethodsGet501AndClose) {
    http_test_server srv;
    // The third method is markup, to check that the refusal page does not echo the method back
    // into its HTML.
    for (const char *m : {"HEAD", "PUT", "<b>"}) {
        std::string r = raw_exchange(srv.port(), std::string(m) + " / HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_EQ(r.substr(0, 36), "HTTP/1.1 501 Method not implemented\r") << m;
        EXPECT_TRUE(has(r, "Connection: close")) << r;
        EXPECT_FALSE(has(r, "<b>")) << r;
    }
}

TEST(HttpServer, StatusLinesAndNoContent) {
    http_test_server srv;
    // The status line says HTTP/1.1 even to a 1.0 client, and 503 goes out with the phrase
    // "Unknown".
    std::string r = raw_exchange(srv.port(), "GET /status/503 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.substr(0, 26), "HTTP/1.1 503 Unknown\r\nDate");
    r = raw_exchange(srv.port(), "GET /status/204 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.substr(0, 25), "HTTP/1.1 204 No Content\r\n");
    // A 204 reply has no body by definition, so it must not announce a length either, not even
    // zero.
    EXPECT_FALSE(has(r, "Content-Length"));
    EXPECT_EQ(body_of(r), "");
}

TEST(HttpServer, KeepAliveIsChunkedAndHttp10GetsALength) {
    http_test_server srv;
    int fd = raw_connect(srv.port());
    ASSERT_TRUE(raw_send(fd, "GET /a HTTP/1.1\r\nHost: a\r\n\r\n"));
    // The server keeps this connection open, so the read cannot wait for the end of the stream and
    // gets a limit instead.
    std::string r = raw_read_all(fd, 500);
    EXPECT_TRUE(has(r, "Transfer-Encoding: chunked\r\n")) << r;
    // One chunk of size 1 holding "x", then the zero chunk that ends the body. Without that end a
    // client on an open connection could not tell where the reply stops.
    EXPECT_EQ(body_of(r), "1\r\nx\r\n0\r\n\r\n");
    // The connection stays open for the next request.
    ASSERT_TRUE(raw_send(fd, "GET /b HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(body_of(raw_read_all(fd, 500)), "1\r\nx\r\n0\r\n\r\n");
    close(fd);
    // HTTP/1.0 has no chunked coding, so the same body goes out plain with its length, and the
    // connection closes.
    r = raw_exchange(srv.port(), "GET /a HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(has(r, "Connection: close\r\n"));
    EXPECT_TRUE(has(r, "Content-Length: 1\r\n"));
    EXPECT_FALSE(has(r, "chunked"));
    EXPECT_EQ(body_of(r), "x");
}

TEST(HttpServer, WwwAuthenticateFormsAndDateOnlyOnHtmlAndText) {
    // The URL picks the reply: /prompt is a 401 with wwwprompt set and gets the Basic challenge,
    // /other a 401 without it and gets the other form, and /mm7 a 200 whose content type leaves
    // out Date and Server.
    http_test_server srv([](http_request_t *req) {
        std::string url = vbuf_notnull(&req->url);
        req->status = url == "/mm7" ? 200 : 401;
        req->wwwprompt = url == "/prompt";
        if (url == "/mm7") req->response_contenttype = HTTP_CONTENTTYPE_MM7;
    });
    std::string r = raw_exchange(srv.port(), "GET /prompt HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(
        has(r, "WWW-Authenticate: Basic realm=\"Halcyra Switchboard " VORN_VERSION "\"\r\n"))
        << r;
    r = raw_exchange(srv.port(), "GET /other HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(has(r, "WWW-Authenticate: X-ZUV-VORN\r\n")) << r;
    EXPECT_TRUE(has(r, "\r\nDate: ") && has(r, " GMT\r\nServer: Halcyra Switchboard")) << r;
    r = raw_exchange(srv.port(), "GET /mm7 HTTP/1.0\r\n\r\n");
    EXPECT_FALSE(has(r, "Date:") || has(r, "Server:")) << r;
    EXPECT_TRUE(has(r, "Content-Type: text/xml\r\n")) << r;
}

TEST(HttpServer, BasicCredentials) {
    http_test_server srv;
    vbuf_t b;
    vbuf_init0(&b);
    // The name ends at the first colon, so the later one belongs to the password: "user" and
    // "pa:ss". The odd spelling of the scheme shows that its case does not matter.
    xsto64_nobreak("user:pa:ss", 10, &b);
    raw_exchange(srv.port(), std::string("GET / HTTP/1.0\r\nAuthorization: bAsIc ") +
                                 vbuf_notnull(&b) + "\r\n\r\n");
    EXPECT_EQ(srv.seen().back().user, "user");
    EXPECT_EQ(srv.seen().back().password, "pa:ss");
    vbuf_init(&b);
    // Without a colon the text is no pair of name and password, and not even the name is taken
    // over.
    xsto64_nobreak("user", 4, &b);
    raw_exchange(srv.port(), std::string("GET / HTTP/1.0\r\nAuthorization: Basic ") +
                                 vbuf_notnull(&b) + "\r\n\r\n");
    EXPECT_EQ(srv.seen().back().user, "");
    vbuf_freeptr(&b);
}

TEST(HttpServer, PipelinedRequestsAfterChunkedAndGetBodies) {
    http_test_server srv;
    // Each body must be consumed to its last byte, or the rest would be read as the next request
    // line. That covers the chunk extension, the trailer after the zero chunk and the body of a
    // GET. The 501 for HEAD closes the connection, so the last request is not served.
    const std::string pipeline =
        "POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n"
        "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: t\r\n\r\n"
        "GET /g HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz"
        "HEAD /h HTTP/1.1\r\nHost: a\r\n\r\n"
        "GET /never HTTP/1.1\r\nHost: a\r\n\r\n";
    std::string r = raw_exchange(srv.port(), pipeline);
    auto seen = srv.seen();
    // Stops the test here on a wrong count, since the lines below index both entries.
    ASSERT_EQ(seen.size(), 2u) << r;
    EXPECT_EQ(seen[0].data, "abcde");
    EXPECT_EQ(seen[1].url, "/g");
    EXPECT_EQ(seen[1].data, "xyz");
    EXPECT_TRUE(has(r, "5\r\nabcde\r\n0\r\n\r\n")) << r;
    EXPECT_TRUE(has(r, "3\r\nxyz\r\n0\r\n\r\n")) << r;
    EXPECT_TRUE(has(r, "HTTP/1.1 501 Method not implemented")) << r;
}

TEST(HttpServer, OneByteAtATime) {
    http_test_server srv;
    int fd = raw_connect(srv.port());
    const std::string req = "POST /slow HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody";
    // Splits the request at every possible place, line ends and body included; the pause gives the
    // server a chance to read each byte by itself.
    for (char ch : req) {
        ASSERT_TRUE(raw_send(fd, std::string(1, ch)));
        usleep(200);
    }
    std::string r = raw_read_all(fd, 1000);
    close(fd);
    EXPECT_EQ(body_of(r), "4\r\nbody\r\n0\r\n\r\n") << r;
}

// One malformed request and the three status digits it must get; name only labels a failure.
struct framing_case {
    const char *name;
    std::string request;
    const char *status;
};

TEST(HttpServer, FramingFaultsAreRefusedAndClosed) {
    http_test_server srv;
    std::string fields;
    // F0 to F100 are 101 fields, and the Host line comes on top of them.
    for (int i = 0; i < 101; i++) fields += "F" + std::to_string(i) + ": v\r\n";
    // Broken syntax gives 400, a size over the limit 413 and an unsupported coding 501. The length
    // 2^40 would become 0 if cut to 32 bits, so it has to be judged before any narrowing.
    const framing_case cases[] = {
        {"101 fields", "GET / HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n", "400"},
        {"length -1", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", "400"},
        {"length 2^40", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1099511627776\r\n\r\n",
         "413"},
        {"two lengths",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400"},
        {"other coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", "501"},
        {"bad chunk size", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "400"},
        {"empty chunk size", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
         "400"},
        {"long request line",
         "GET /" + std::string(HTTP_REQUESTLINE_MAX, 'a') + " HTTP/1.1\r\n\r\n", "400"},
    };
    for (const auto &c : cases) {
        std::string r = raw_exchange(srv.port(), c.request, 3000);
        EXPECT_EQ(r.substr(9, 3), c.status) << c.name << ": " << r;
        // Once the framing is in doubt, nobody can say where the next request would begin, so the
        // connection cannot be reused.
        EXPECT_TRUE(has(r, "Connection: close\r\n")) << c.name;
    }
    EXPECT_TRUE(srv.seen().empty());
}

TEST(HttpServer, ChunkedWinsOverALengthAndClosesAfter) {
    http_test_server srv;
    // Following the length would mean waiting for 100 bytes that do not come. The chunks give
    // "ok", and the connection closes although HTTP/1.1 would normally keep it.
    std::string r = raw_exchange(srv.port(),
                                 "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");
    EXPECT_EQ(srv.seen().at(0).data, "ok");
    EXPECT_TRUE(has(r, "Connection: close")) << r;
}

TEST(HttpServer, PeerStoppingMidBodyOrMidHeader) {
    http_test_server srv;
    int fd = raw_connect(srv.port());
    raw_send(fd, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
    // Ends only the sending direction: the server sees the stream stop after 3 of 10 bytes, and
    // its reply can still be read.
    shutdown(fd, SHUT_WR);
    std::string r = raw_read_all(fd);
    close(fd);
    EXPECT_EQ(body_of(r),
              "<html><body>Bad request.<br>Body shorter than its length.</body></html>\r\n");
    fd = raw_connect(srv.port());
    raw_send(fd, "GET / HTTP/1.1\r\nHost: a\r\nX-Half: ");
    close(fd);
    // Both connections end without a request being processed.
    for (int i = 0; i < 200 && srv.closed() < 2; i++) usleep(10000);
    EXPECT_EQ(srv.closed(), 2);
    EXPECT_TRUE(srv.seen().empty());
}

TEST(HttpServer, BodyCap) {
    const int saved = http_body_max;
    // The cap is a global, set before the server starts and put back at the end for the tests that
    // follow.
    http_body_max = 1000;
    http_test_server srv;
    std::string r =
        raw_exchange(srv.port(), "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1001\r\n\r\n" +
                                     std::string(1001, 'a'));
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 413");
    // 3e8 is 1000 in hexadecimal, so the first chunk just fills the cap and the one byte after it
    // goes over. The cap thus holds for the sum of the chunks, not for each one.
    r = raw_exchange(srv.port(),
                     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3e8\r\n" +
                         std::string(1000, 'a') + "\r\n1\r\na\r\n0\r\n\r\n");
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 413") << r.substr(0, 100);
    http_body_max = saved;
}

TEST(HttpServer, ExtraHeaderLinesWithLineBreaksAreNotSent) {
    http_test_server srv([](http_request_t *req) {
        req->status = 200;
        // The bare line feed after x=1 would start a header line of its own. The whole reply is
        // withheld, not just that line, so the client reads nothing.
        vbuf_append(&req->request_headers, "X-A: 1\r\nSet-Cookie: x=1\nInjected: y\r\n");
    });
    std::string r = raw_exchange(srv.port(), "GET / HTTP/1.0\r\n\r\n", 1000);
    EXPECT_EQ(r, "");
}

TEST(HttpServer, AgainstCurl) {
    if (run_command("command -v curl").empty()) GTEST_SKIP() << "curl not installed";
    http_test_server srv;
    const std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
    // Two requests on one connection, then a POST and a chunked POST.
    std::string out = run_command("curl -s --max-time 10 " + base + "/a " + base + "/b");
    EXPECT_EQ(out, "xx");
    out = run_command("curl -s --max-time 10 --data-binary hello " + base + "/p");
    EXPECT_EQ(out, "hello");
    out = run_command(
        "printf 'chunky body' | curl -s --max-time 10 -H 'Transfer-Encoding: chunked' "
        "--data-binary @- " +
        base + "/c");
    EXPECT_EQ(out, "chunky body");
    // With -0 curl speaks HTTP/1.0, recorded below as protocol 10, and -i puts the status line
    // into the output.
    out = run_command("curl -s -0 -i --max-time 10 " + base + "/status/503");
    EXPECT_EQ(out.substr(0, 22), "HTTP/1.1 503 Unknown\r\n");
    auto seen = srv.seen();
    // The order is /a, /b, /p, /c and /status/503, so index 3 is the chunked POST and index 4 the
    // HTTP/1.0 request.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[3].data, "chunky body");
    EXPECT_EQ(seen[4].protocol, 10);
}

}  // namespace
