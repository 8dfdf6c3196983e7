// DLL connectors: the default HTTP transport byte for byte against the
// scripted HTTP peer, and the instance loop with a real driver library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "conntest.h"
#include "core/connector/connector.h"
#include "core/send/connector_connect.h"
#include "core/load/connload.h"
#include "core/connector/svcjournal.h"
#include "foundation/listtype.h"
#include "foundation/ssl.h"
#include "foundation/timeutil.h"
#include "foundation/url.h"
#include "foundation/vbuftype.h"
#include "httpmock.h"
#include "scriptpeer.h"
#include "core/receipt/dlr.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "plugins/dll_connector.h"
#include "plugins/httptransport.h"
#include "tlspki.h"
#include "wapdecode.h"

namespace {

// The process id keeps names apart between test processes running at the same time, and the
// counter, shared by all bases, keeps them apart within one. In process 1234 the first call with
// "ht" gives "ht1234_1" and a following one with "dl" gives "dl1234_2".
std::string unique(const char *base) {
    static std::atomic<int> n{0};
    return std::string(base) + std::to_string(getpid()) + "_" + std::to_string(++n);
}

mock_action_t answer(int status, const std::string &body = "", const std::string &extra = "") {
    mock_action_t a;
    a.text = mock_reply(status, body, extra);
    return a;
}

// Builds an outgoing connector of the DLL protocol aimed at a port on the loopback address.
// Defaults that suit the tests are set first, then dll_install, and the caller's fill runs last,
// so a test can override any of them, such as qemaxtries from 3 to 1.
connector_t *outgoing(const std::string &name, int port, const std::string &path, int instances,
                      const settings_fill_t &fill = {}, const char *scheme = "http") {
    std::string addr = std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
    connector_t *c =
        test_connector(name, CONNECTOR_TYPE_OUTGOING, instances, [&](connector_settings_t *d) {
            d->protocol = CONNPROTO_DLL;
            d->hooks = connector_hooks_t{};
            d->idletimeout = 2;
            d->retrytime = 0;
            // Operation 1 puts the data in the query of a GET, which is the request form the
            // serving loop tests look for.
            d->smscop = 1;
            d->qemaxtries = 3;
            d->maxfailedconnects = 100;
            d->maxfailedsleep = 0;
            url_t *u = url_create(addr.c_str());
            free(d->address);
            d->address = strdup(addr.c_str());
            free(d->url);
            d->url = strdup(vbuf_notnull(&u->path));
            free(d->urlhost);
            d->urlhost = strdup(vbuf_notnull(&u->host));
            url_free(u);
            dll_install(d);
            if (fill) fill(d);
        });
    // The full URL belongs to the connector and not to its settings, so it can only be replaced
    // once the connector exists.
    url_free(c->full_url);
    c->full_url = url_create(addr.c_str());
    return c;
}

// --- the default HTTP transport ----------------------------------------------------

struct exchange_t {
    // The return codes start at -1, which no test accepts, so an exchange that never ran cannot
    // pass as a success.
    int write_rc = -1, read_rc = -1, error = 0;
    std::string raw, body;
};

// Calls the transport's functions directly on one connector child, without the serving loop. A
// test scripts the mock and sets rounds_ and fill_ before it calls exchange(), which reads them.
class HttpTransport : public ::testing::Test {
protected:
    // One write and one read of data with operation op on a connector whose
    // URL path is path.
    exchange_t exchange(const std::string &path, int op, const char *data, int flags = 0,
                        int timeout = 0) {
        exchange_t r;
        // Zero instances, because the test creates and drives the only child itself.
        connector_t *c = outgoing(unique("ht"), mock_.port(), path, 0, fill_);
        connectorchild_t *cc = connectorchild_create(c, 0);
        // EXPECT and not ASSERT: a fatal assertion returns without a value, so it cannot be used
        // in a function that returns an exchange_t.
        EXPECT_EQ(test_connect(cc, mock_.port()), 0);
        httptransport_init(cc);
        dll_encoder_arg_t *arg = dll_encoder_arg_create();
        // All rounds share one child, one connection set-up and one argument block, so what the
        // transport remembers from a reply can show in the next request. The result keeps the
        // values of the last round only.
        for (int i = 0; i < rounds_; i++) {
            vbuf_init(arg->vbuf);
            vbuf_append(arg->vbuf, data);
            arg->smscop = op;
            arg->flags = flags;
            arg->timeout = timeout;
            r.write_rc = httptransport_write(cc, arg);
            // One buffer carries the request out and the reply back. It is emptied before each
            // use, otherwise the reply body would follow "a=1" and a second round would send the
            // first reply again.
            vbuf_init(arg->vbuf);
            r.read_rc = httptransport_read(cc, arg);
            r.error = arg->error;
            r.body = vbuf_notnull(arg->vbuf);
        }
        auto reqs = mock_.requests();
        // The mock's list covers the whole test, which may run several exchanges, so the last
        // request is the one that belongs to this call. With nothing recorded, raw stays empty.
        if (!reqs.empty()) r.raw = reqs.back().raw;
        dll_encoder_arg_free(arg);
        // Undone in the reverse order of the set-up: the transport's state goes while the child is
        // still there, and the child goes before its connector is removed.
        httptransport_free(cc);
        connector_disconnect(cc);
        connectorchild_destroy(cc);
        test_remove(c);
        return r;
    }
    httpmock_t mock_;
    int rounds_ = 1;
    settings_fill_t fill_;
};

// The operation selects the form: 2 posts the data without a content type, 3 posts it as a form,
// and 1 appends it to the URL of a GET. Each row runs a full exchange on a new connector.
TEST_F(HttpTransport, RequestFormByOperation) {
    struct {
        const char *path;
        int op;
        const char *head;
        bool form;
    } cases[] = {
        {"/sms", 2, "POST /sms HTTP/1.1\r\n", false},
        {"/sms", 3, "POST /sms HTTP/1.1\r\n", true},
        {"/sms", 1, "GET /sms?a=1 HTTP/1.1\r\n", false},
        // Appended directly after a query the URL already has.
        {"/sms?k=v", 1, "GET /sms?k=va=1 HTTP/1.1\r\n", false},
    };
    mock_.set_default(answer(200, "OK"));
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " op " + std::to_string(c.op));
        exchange_t r = exchange(c.path, c.op, "a=1");
        EXPECT_EQ(r.write_rc, 0);
        EXPECT_EQ(r.read_rc, 0);
        EXPECT_EQ(r.error, 200);
        EXPECT_EQ(r.body, "OK");
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test.
        EXPECT_EQ(r.raw.rfind(c.head, 0), 0u) << r.raw;
        const bool post = c.op == 2 || c.op == 3;
        EXPECT_EQ(r.raw.find("Content-Length: 3\r\n") != std::string::npos, post) << r.raw;
        if (post) {
            // Seven bytes are the blank line's "\r\n\r\n" plus the three of "a=1", so the check
            // also proves that nothing follows the body.
            EXPECT_EQ(r.raw.substr(r.raw.size() - 7), "\r\n\r\na=1");
        }
        EXPECT_EQ(
            r.raw.find("Content-Type: application/x-www-form-urlencoded\r\n") != std::string::npos,
            c.form)
            << r.raw;
        // Stricter than the check before it: requests that are not forms must carry no
        // Content-Type header of any kind.
        if (!c.form) {
            EXPECT_EQ(r.raw.find("Content-Type"), std::string::npos) << r.raw;
        }
    }
}

// The same requests as tshark's HTTP dissector reads them: one capture of
// the recorded bytes, one packet each.
TEST_F(HttpTransport, RequestsDecodeInTshark) {
    if (!wapdecode::have_program("tshark") || !wapdecode::have_program("text2pcap"))
        GTEST_SKIP() << "tshark and text2pcap come with scripts/packages.txt";
    mock_.set_default(answer(200, "OK"));
    struct {
        const char *path;
        int op;
        const char *fields;  // method, URI, Content-Length, Content-Type
    } cases[] = {
        {"/sms", 2, "POST\t/sms\t3\t"},
        {"/sms", 3, "POST\t/sms\t3\tapplication/x-www-form-urlencoded"},
        {"/sms", 1, "GET\t/sms?a=1\t\t"},
        {"/sms?k=v", 1, "GET\t/sms?k=va=1\t\t"},
    };
    // mkdtemp writes the generated name over the X characters, so the template must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/vorn-dlltshark-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::string expected;
    for (size_t n = 0; n < sizeof cases / sizeof cases[0]; n++) {
        exchange_t r = exchange(cases[n].path, cases[n].op, "a=1");
        ASSERT_FALSE(r.raw.empty());
        const std::string base = dir + "/r" + std::to_string(n);
        {
            // The inner block closes the stream, and so flushes the dump to disk, before text2pcap
            // opens the file.
            std::ofstream f(base + ".txt");
            // With -D, text2pcap expects a direction mark ahead of each packet; "I" means inbound.
            f << "I\n";
            // Writes the hex dump that text2pcap reads: an offset in hex, then up to 16 bytes. A
            // request starting with "GET " begins "000000 47 45 54 20", and its second line starts
            // at "000010".
            for (size_t off = 0; off < r.raw.size(); off += 16) {
                char line[32];
                snprintf(line, sizeof line, "%06zx", off);
                f << line;
                for (size_t i = off; i < off + 16 && i < r.raw.size(); i++) {
                    // Without the cast a byte of 0x80 or more could be sign-extended where char is
                    // signed, and would print as eight digits instead of two.
                    snprintf(line, sizeof line, " %02x", static_cast<unsigned char>(r.raw[i]));
                    f << line;
                }
                f << "\n";
            }
        }
        // Each request on a connection of its own.
        const std::string ports = std::to_string(40000 + n) + ",80";
        ASSERT_EQ(system(("text2pcap -q -D -T " + ports + " '" + base + ".txt' '" + base + ".pcap'")
                             .c_str()),
                  0);
        // Prints the chosen fields separated by tabs, with nothing between the tabs for an absent
        // header, hence the trailing tabs in the GET rows. The comparison includes the final
        // newline, so exactly one request must be decoded from each capture.
        std::string out = wapdecode::run(
            "tshark -n -r '" + base +
            ".pcap' -Y http.request -T fields -e http.request.method -e http.request.uri "
            "-e http.content_length_header -e http.content_type 2>/dev/null | "
            "grep -v '^Running as user'");
        SCOPED_TRACE(r.raw);
        EXPECT_EQ(out, std::string(cases[n].fields) + "\n");
    }
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// A 404 turns the read result into 2, while the ignore flag brings it back to 0. In both cases the
// status is still reported in error, so a driver that ignores it can look at the number and the
// body itself.
TEST_F(HttpTransport, StatusDecidesTheResultUnlessIgnored) {
    mock_.set_default(answer(404, "missing"));
    exchange_t r = exchange("/sms", 2, "a=1");
    EXPECT_EQ(r.read_rc, 2);
    EXPECT_EQ(r.error, 404);
    r = exchange("/sms", 2, "a=1", DLL_ARG_IN_IGNORE_TRANSPORT_STATUS);
    EXPECT_EQ(r.read_rc, 0);
    EXPECT_EQ(r.error, 404);
    EXPECT_EQ(r.body, "missing");
}

TEST_F(HttpTransport, SilentPeerGivesANegativeError) {
    mock_action_t silent;
    silent.kind = mock_action_t::SILENT;
    mock_.set_default(silent);
    // A timeout of 1 keeps the wait short. The write succeeds, as the peer takes the request, and
    // only the read fails; the negative error cannot be confused with an HTTP status such as 404.
    exchange_t r = exchange("/sms", 2, "a=1", 0, 1);
    EXPECT_EQ(r.write_rc, 0);
    EXPECT_EQ(r.read_rc, 2);
    EXPECT_LT(r.error, 0);
}

TEST_F(HttpTransport, CookieOfOneReplyGoesWithTheNext) {
    mock_.script(answer(200, "one", "Set-Cookie: sid=abc123; Path=/\r\n"));
    mock_.set_default(answer(200, "two"));
    // The first round takes the scripted reply with the cookie and the second the default one. The
    // body "two" proves that raw holds the second request, where the cookie value goes back in
    // double quotes.
    rounds_ = 2;
    exchange_t r = exchange("/sms", 2, "a=1");
    EXPECT_EQ(r.body, "two");
    EXPECT_NE(r.raw.find("Cookie: sid=\"abc123\""), std::string::npos) << r.raw;
}

TEST_F(HttpTransport, NothingToSendWritesNothing) {
    exchange_t r;
    connector_t *c = outgoing(unique("hn"), mock_.port(), "/sms", 0);
    connectorchild_t *cc = connectorchild_create(c, 0);
    ASSERT_EQ(test_connect(cc, mock_.port()), 0);
    httptransport_init(cc);
    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    dll_http_request_t *keep = arg->httpdata;
    // A missing request block stands for a driver with nothing to send, and the write must treat
    // that as success. The block is put back afterwards so that dll_encoder_arg_free gets the
    // argument as it was created.
    arg->httpdata = nullptr;
    EXPECT_EQ(httptransport_write(cc, arg), 0);
    arg->httpdata = keep;
    dll_encoder_arg_free(arg);
    httptransport_free(cc);
    connector_disconnect(cc);
    connectorchild_destroy(cc);
    test_remove(c);
    // Checked after the disconnect, with 200 ms for a stray request to arrive, so the false result
    // means that nothing was written.
    EXPECT_FALSE(mock_.wait_requests(1, 200));
}

TEST_F(HttpTransport, BasicXauthSendsTheConnectorsCredentials) {
    mock_.set_default(answer(200, "OK"));
    fill_ = [](connector_settings_t *d) {
        d->xauth = strdup("basic");
        d->authusername = strdup("gw");
        d->authpassword = strdup("pw");
    };
    exchange_t r = exchange("/sms", 2, "a=1");
    EXPECT_EQ(r.read_rc, 0);
    // Basic authentication is the base64 form of user, colon and password, here "gw:pw". The line
    // breaks on both sides show that it is a complete header line.
    EXPECT_NE(r.raw.find("\r\nAuthorization: Basic Z3c6cHc=\r\n"), std::string::npos) << r.raw;
}

// --- the instance loop with the driver library -------------------------------------

// Fills the connector's driver table from the library, as the section loader
// does for LIBRARY.
void attach_driver(connector_t *c, void *h, const char *config) {
    // Returns void because ASSERT_NE needs it. The setup call comes first since its result is the
    // driver's flag word, which decides below whether the transport functions are looked up at
    // all.
    auto setup = reinterpret_cast<int (*)(const char *, connector_t *)>(dlsym(h, "driver_setup"));
    ASSERT_NE(setup, nullptr);
    protodriver_t *d = c->protodriver;
    d->flags = setup(config, c);
    d->encodemessage =
        reinterpret_cast<decltype(d->encodemessage)>(dlsym(h, "driver_encodemessage"));
    d->encodelogin = reinterpret_cast<decltype(d->encodelogin)>(dlsym(h, "driver_encodelogin"));
    d->encodepoll = reinterpret_cast<decltype(d->encodepoll)>(dlsym(h, "driver_encodepoll"));
    // Each of these entries must agree with its pointer, as a library may leave out an optional
    // function. One without driver_encodelogin gets a null pointer and a false entry here.
    d->funcexists[29] = d->encodepoll != nullptr;
    d->funcexists[27] = d->encodelogin != nullptr;
    d->funcexists[28] = d->encodemessage != nullptr;
    // For other drivers the transport members stay as they were. The login and report driver,
    // whose setup returns 0, therefore talks to the HTTP mock through the default transport.
    if ((d->flags & DLL_DRIVER_OWN_TRANSPORT) != 0) {
        d->transport_init =
            reinterpret_cast<decltype(d->transport_init)>(dlsym(h, "transport_init"));
        d->transport_free =
            reinterpret_cast<decltype(d->transport_free)>(dlsym(h, "transport_free"));
        d->write2 = reinterpret_cast<decltype(d->write2)>(dlsym(h, "transport_write2"));
        d->read2 = reinterpret_cast<decltype(d->read2)>(dlsym(h, "transport_read2"));
        d->funcexists[33] = d->transport_init != nullptr;
        d->funcexists[34] = d->transport_free != nullptr;
        d->funcexists[36] = d->write2 != nullptr;
        d->funcexists[38] = d->read2 != nullptr;
    }
}

// The id is what end_line() searches the journal for, so each entry in a test needs its own.
// Reports and incoming messages from the driver carry the same two numbers with source and
// destination swapped.
QE *make_qe(const std::string &id) {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, id.c_str());
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4711");
    qe_option_add(qe, QSP_KW_DESTADDR, "4912345");
    qe_option_add(qe, QSP_KW_MESSAGE, "hello");
    return qe;
}

// Runs a real serving instance. start() registers the connector with a driver library, queue()
// hands it entries, and the outcome is read from the service journal, the mock's requests and the
// driver's own counters. TearDown() stops a connector that the test has not stopped itself.
class DllServe : public ::testing::Test {
protected:
    void SetUp() override {
        // The timing settings are global to the process, so they are saved here and restored in
        // TearDown() for the tests that follow.
        saved_ = connector_timing;
        connector_timing.start_delay_ms = 0;
        // The driver libraries define functions of the same names. RTLD_LOCAL keeps those apart,
        // so a lookup through one handle finds that library's own, and RTLD_NOW makes an
        // unresolved symbol fail here and not in the middle of a send.
        lib_ = dlopen(VORN_DRV_HTTP, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
        testsupport_init();
        svcjournal_take();
    }
    void TearDown() override {
        // Tests that stop their connector early set c_ to null, which keeps this from removing it
        // a second time.
        if (c_ != nullptr) {
            test_remove(c_);
            test_stop_threads(c_, 10000);
        }
        connector_timing = saved_;
    }
    // The connector is created with zero instances and gets its one instance only after the driver
    // table is filled, just before it is registered. An instance started earlier could run with
    // half the functions missing.
    void start(const char *config, void *lib = nullptr, int flags1 = 0, int poll = 0) {
        name_ = unique("dl");
        c_ = outgoing(
            name_, port_ > 0 ? port_ : mock_.port(), "/sms", 0,
            [&](connector_settings_t *d) {
                d->pollreceive = poll;
                if (more_) more_(d);
            },
            scheme_);
        if (flags1 != 0) connector_setflags(c_, 1, flags1);
        attach_driver(c_, lib != nullptr ? lib : lib_, config);
        c_->instances.store(1);
        connector_register_outgoing(c_);
    }
    void queue(QE *qe) {
        // The entry goes into the list before the wake-up. The other way round, the instance could
        // wake, find nothing and go back to its idle wait.
        list_insert(connector_getqueue_for(c_, 1, nullptr, nullptr), qe);
        connector_wakeup(c_, 0);
    }
    // Waits for the journal line that ends the entry and returns it, or an empty string when the
    // time runs out, so callers can also use it to show that an entry has not ended. The spaces
    // around the id keep "DL1" from matching "DL10".
    std::string end_line(const std::string &id, int ms) {
        std::string line;
        test_wait(
            [&] {
                for (auto &s : svcjournal_find("end "))
                    if (s.find(" " + id + " ") != std::string::npos) {
                        line = s;
                        return true;
                    }
                return false;
            },
            ms);
        return line;
    }
    // Looked up in the library at each call. A missing function gives -1, which differs from the 0
    // and 1 that the tests expect.
    int saw_message() {
        auto f = reinterpret_cast<int (*)()>(dlsym(lib_, "drv_http_saw_message"));
        return f != nullptr ? f() : -1;
    }
    int exchanges() {
        auto f = reinterpret_cast<int (*)()>(dlsym(lib_, "drv_http_exchanges"));
        return f != nullptr ? f() : -1;
    }

    httpmock_t mock_;
    void *lib_ = nullptr;
    connector_t *c_ = nullptr;
    std::string name_;
    connector_timing_t saved_;
    // Another peer than the HTTP mock, and settings of a test's own.
    int port_ = 0;
    const char *scheme_ = "http";
    settings_fill_t more_;
};

TEST_F(DllServe, NoLoginEncoderSendsAtOnceAndTakesTheReceipt) {
    mock_.set_default(answer(200, "SMSC-ID-1"));
    start("more=1");
    queue(make_qe("DL1"));
    std::string line = end_line("DL1", 10000);
    ASSERT_FALSE(line.empty()) << ::testing::PrintToString(svcjournal_find(""));
    // The 1 after the id marks a successful send. The tests of refused messages check that it is
    // absent.
    EXPECT_NE(line.find(" DL1 1 "), std::string::npos) << line;
    ASSERT_TRUE(mock_.wait_requests(1, 1000));
    EXPECT_EQ(mock_.requests()[0].raw.rfind("GET /sms?a=1 HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(exchanges(), 1);
    EXPECT_EQ(saw_message(), 1);
}

// An enqueue signals an instance only while no earlier wake-up is pending;
// one the serving loop never consumes would leave every later entry on an
// idle instance waiting out the whole idle wait.
TEST_F(DllServe, IdleInstanceConsumesTheWakeUp) {
    mock_.set_default(answer(200, "id"));
    start("more=1");
    queue(make_qe("DLW1"));
    ASSERT_FALSE(end_line("DLW1", 10000).empty());
    connectorchild_t *cc = connector_getchild(c_, 0);
    ASSERT_NE(cc, nullptr);
    // Polled, because the end line may be in the journal before the loop has come round to clear
    // the flag.
    EXPECT_TRUE(test_wait([&] { return !cc->work_signalled.load(); }, 5000));
}

TEST_F(DllServe, QueueEntryOnlyDriverGetsNoDecodedMessage) {
    mock_.set_default(answer(200, "id"));
    start("more=1 flags=8");
    queue(make_qe("DL8"));
    std::string line = end_line("DL8", 10000);
    EXPECT_NE(line.find(" DL8 1 "), std::string::npos) << line;
    // The same driver without flags=8 reports 1 here, so 0 shows that the flag alone withheld the
    // decoded message.
    EXPECT_EQ(saw_message(), 0);
}

// The encoder is called again after each reply until it is done, so more=2 costs two requests, yet
// the entry ends once.
TEST_F(DllServe, EncoderAskingTwiceMakesTwoExchanges) {
    mock_.set_default(answer(200, "id"));
    start("more=2");
    queue(make_qe("DL2"));
    std::string line = end_line("DL2", 10000);
    EXPECT_NE(line.find(" DL2 1 "), std::string::npos) << line;
    EXPECT_EQ(mock_.requests().size(), 2u);
    EXPECT_EQ(exchanges(), 2);
}

TEST_F(DllServe, FailedSendIsRetriedAndClosesTheConnection) {
    // The reply is a good one at the HTTP level; the failure comes from the driver, through "fail"
    // in its configuration.
    mock_.set_default(answer(200, "no"));
    start("more=1 fail");
    queue(make_qe("DL3"));
    // The core's retry rules decide: retried, or finished with the
    // driver's error.
    EXPECT_TRUE(test_wait(
        [&] {
            for (auto &s : svcjournal_find("retryqe "))
                if (s.find("DL3") != std::string::npos) return true;
            for (auto &s : svcjournal_find("end "))
                if (s.find(" DL3 ") != std::string::npos) return true;
            return false;
        },
        10000))
        << ::testing::PrintToString(svcjournal_find(""));
    EXPECT_TRUE(test_wait([&] { return mock_.open_connections() == 0; }, 5000));
}

// A message the transport wrote to its peer, awaiting the answer, is in
// no queue and leaves the total queue size; cut before the answer, it ends
// failed and the count stays with what is listed.
TEST_F(DllServe, MessageAwaitingItsAnswerLeavesTheTotalQueueSize) {
    mock_.set_default({mock_action_t::SILENT, ""});
    start("more=1");
    // The total covers the connectors of the whole process, so the test compares against this
    // baseline. The difference goes from 0 once DLQ1 is written, to 1 with DLQ2 listed, and stays
    // 1 when DLQ1 fails.
    const int before = connectors_queuedsize();
    queue(make_qe("DLQ1"));
    ASSERT_TRUE(mock_.wait_requests(1, 5000));
    EXPECT_TRUE(test_wait([&] { return connectors_queuedsize() == before; }, 5000));
    connector_setflags(c_, 0, CONNECTOR_F0_HOLD);  // what is listed stays listed
    queue(make_qe("DLQ2"));
    EXPECT_EQ(connectors_queuedsize() - before, 1);
    mock_.close_all();
    EXPECT_FALSE(end_line("DLQ1", 5000).empty());
    // DLQ1 must neither return to a queue, which would make 2, nor be subtracted a second time,
    // which would make 0.
    EXPECT_EQ(connectors_queuedsize() - before, 1);
    EXPECT_EQ(mock_.requests().size(), 1u);
}

// The login written for an entry is not the entry: it still counts while
// the login's answer is awaited.
TEST_F(DllServe, EntryAwaitingItsLoginStaysInTheTotalQueueSize) {
    void *full = dlopen(VORN_DRV_FULL, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(full, nullptr) << dlerror();
    mock_.set_default({mock_action_t::SILENT, ""});
    start("", full);
    const int before = connectors_queuedsize();
    queue(make_qe("DLL1"));
    ASSERT_TRUE(mock_.wait_requests(1, 5000));
    EXPECT_EQ(mock_.requests()[0].raw.rfind("GET /sms?login ", 0), 0u);
    EXPECT_EQ(connectors_queuedsize() - before, 1);
    // Cutting the connection ends the wait for the login's answer, so the instance can be stopped.
    mock_.close_all();
}

TEST_F(DllServe, LoginDialogComesBeforeTheFirstSend) {
    void *full = dlopen(VORN_DRV_FULL, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(full, nullptr) << dlerror();
    mock_.set_default(answer(200, "ID-L"));
    start("", full);
    queue(make_qe("DL5"));
    std::string line = end_line("DL5", 10000);
    EXPECT_NE(line.find(" DL5 1 "), std::string::npos) << line;
    auto reqs = mock_.requests();
    // The driver's login and send encoders each produce data on the first call and report done on
    // the second, so each dialog is one request and two are expected in all.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].raw.rfind("GET /sms?login HTTP/1.1\r\n", 0), 0u) << reqs[0].raw;
    EXPECT_EQ(reqs[1].raw.rfind("GET /sms?send HTTP/1.1\r\n", 0), 0u) << reqs[1].raw;
}

TEST_F(DllServe, ReportsReachTheMatcherOnlyWithAllowInjectDlr) {
    void *full = dlopen(VORN_DRV_FULL, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(full, nullptr) << dlerror();
    mock_.set_default(answer(200, "ID-R"));
    const std::string seen = "sourceaddr=4912345, destaddr=4711, keyword=ID-R";
    // Each round starts its own connector, first without the flag and then with it. The reply body
    // "ID-R" serves both as the entry's receipt and as the receipt of the report.
    for (int allow = 0; allow < 2; allow++) {
        SCOPED_TRACE(allow);
        log_lines log;
        start("dlr", full, allow != 0 ? CONNECTOR_F1_ALLOW_INJECT_DLR : 0);
        std::string id = "DLR" + std::to_string(allow);
        queue(make_qe(id));
        EXPECT_FALSE(end_line(id, 10000).empty());
        // The threads are stopped before the log capture ends, so lines written late are still in
        // the text that is searched.
        test_remove(c_);
        test_stop_threads(c_, 10000);
        c_ = nullptr;
        std::string text = log.stop();
        EXPECT_EQ(text.find(seen) != std::string::npos, allow != 0) << text;
        // The receipt became the entry's SMSC id.
        EXPECT_NE(text.find("with smscid `ID-R'"), std::string::npos) << text;
    }
}

TEST_F(DllServe, DuePollRunsThePollDialogWithoutEntries) {
    void *full = dlopen(VORN_DRV_FULL, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(full, nullptr) << dlerror();
    mock_.set_default(answer(200, "ok"));
    start("", full, 0, 1);
    // No entry is queued, so only the poll setting of 1 can cause this request.
    ASSERT_TRUE(test_wait(
        [&] {
            for (auto &r : mock_.requests())
                if (r.raw.rfind("GET /sms?poll HTTP/1.1\r\n", 0) == 0) return true;
            return false;
        },
        5000));
    // One poll a second, not one a turn of the loop.
    xpause(1200);
    int polls = 0;
    for (auto &r : mock_.requests()) polls += r.raw.rfind("GET /sms?poll", 0) == 0;
    // Leaves room for the first poll, one more during the pause and one for timing. A poll at
    // every turn of the loop would go far beyond that.
    EXPECT_LE(polls, 3);
}

// A reply may bring incoming messages: each goes through the intake to the
// connector's route.
TEST_F(DllServe, IncomingMessageOfAReplyIsRouted) {
    void *full = dlopen(VORN_DRV_FULL, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(full, nullptr) << dlerror();
    const std::string sink_name = unique("sink");
    // The sink has no instances, so nothing takes the routed message out of its queue before the
    // test looks at it.
    connector_t *sink = test_connector(sink_name, CONNECTOR_TYPE_OUTGOING, 0);
    more_ = [&](connector_settings_t *d) { d->route = vbuf_createbuf(sink_name.c_str()); };
    mock_.set_default(answer(200, "ID-I"));
    start("incoming", full);
    queue(make_qe("DLI"));
    EXPECT_NE(end_line("DLI", 10000).find(" DLI 1 "), std::string::npos);
    EXPECT_TRUE(test_wait([&] { return connector_queuesize(sink, 0, 0) == 1; }, 5000))
        << ::testing::PrintToString(svcjournal_find(""));
    list_t *l = connector_getqueue_for(sink, 0, nullptr, nullptr);
    ASSERT_NE(l, nullptr);
    // Extracting takes the entry off the sink's list, which leaves the test to free it.
    QE *in = static_cast<QE *>(list_extractfirst(l));
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(qe_option_get(in, QSP_KW_MESSAGE), "inbound");
    EXPECT_STREQ(qe_option_get(in, QSP_KW_SOURCEADDR), "4912345");
    EXPECT_STREQ(qe_option_get(in, QSP_KW_DESTADDR), "4711");
    qe_free2(in, 0);
    test_remove(sink);
}

// Driver flag 2: a successful send is the driver's to complete; the core
// neither ends nor requeues the entry.
TEST_F(DllServe, DriverThatCompletesSendsGetsTheEntry) {
    mock_.set_default(answer(200, "id"));
    start("more=1 flags=2");
    // The test plays the driver's part in the end and frees them.
    QE *qes[] = {make_qe("DLC1"), make_qe("DLC2")};
    for (QE *qe : qes) queue(qe);
    // The second request comes once the first send has been completed.
    ASSERT_TRUE(mock_.wait_requests(2, 10000));
    // The instance must be stopped before the entries are freed below, as it may still be working
    // on DLC2.
    test_remove(c_);
    EXPECT_TRUE(test_stop_threads(c_, 10000));
    c_ = nullptr;
    // Only DLC1 is checked: its send is known to be complete, while the stop may cut DLC2 in the
    // middle of its exchange.
    for (auto &line : svcjournal_find("")) {
        EXPECT_EQ(line.find(" DLC1 "), std::string::npos) << line;
    }
    for (QE *qe : qes) qe_free2(qe, 0);
}

// https for the default transport: the peer's certificate is checked
// against the trusted CA and the host of the URL.
TEST_F(DllServe, HttpsPeerIsVerified) {
    std::unique_ptr<tls_pki_t, void (*)(tls_pki_t *)> pki(tls_pki_create(), tls_pki_free);
    ASSERT_NE(pki, nullptr);
    // Both rounds share this TLS context, so it is freed only after the loop, when each connector
    // using it has been stopped.
    sslinfo_t *si = ssl_init(nullptr, nullptr, pki->path("ca.pem").c_str(), 0);
    ASSERT_NE(si, nullptr);
    for (const char *cert : {"server", "wrong"}) {
        SCOPED_TRACE(cert);
        const bool right = strcmp(cert, "server") == 0;
        std::unique_ptr<openssl_child> srv(tls_start_server(*pki, cert, {"-www"}));
        const std::string port = srv->accept_port();
        ASSERT_FALSE(port.empty()) << srv->output();
        port_ = std::stoi(port);
        scheme_ = "https";
        more_ = [&](connector_settings_t *d) {
            d->sslinfo = si;
            d->qemaxtries = 1;
        };
        start("more=1");
        const std::string id = right ? "DLS1" : "DLS2";
        queue(make_qe(id));
        if (right) {
            std::string line = end_line(id, 10000);
            EXPECT_NE(line.find(" " + id + " 1 "), std::string::npos)
                << line << ::testing::PrintToString(svcjournal_find(""));
            EXPECT_TRUE(srv->wait_for("1 server accepts that finished")) << srv->output();
        } else {
            // The client refuses the handshake; the entry waits in the queue
            // for a connection it can trust.
            EXPECT_TRUE(srv->wait_for("alert bad certificate", 10000)) << srv->output();
            // No end line within 300 ms, although qemaxtries is 1: a refused handshake does not
            // count as a failed send of the entry.
            EXPECT_EQ(end_line(id, 300), "");
            EXPECT_FALSE(srv->wait_for("GET /sms", 200)) << srv->output();
        }
        test_remove(c_);
        EXPECT_TRUE(test_stop_threads(c_, 10000));
        c_ = nullptr;
    }
    sslinfo_free(si);
}

// A driver with its own transport speaks its own protocol on the
// connection: the peer's answer delivers, or fails and closes.
TEST_F(DllServe, OwnTransportDriverSpeaksItsLineProtocol) {
    void *tcp = dlopen(VORN_DRV_TCP, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(tcp, nullptr) << dlerror();
    scriptpeer_t peer;
    peer.set_default({peer_action_t::ANSWER, 0, "T-1", 0});
    // Destinations starting with 4999 are answered with error 5, all others with the default's 0
    // and the receipt "T-1". One peer thus serves both halves of the test.
    peer.script("SUBMIT 1 4999", {peer_action_t::ANSWER, 5, "", 0});
    port_ = peer.port();
    // With a single try the refused entry ends at once instead of being queued again.
    more_ = [](connector_settings_t *d) { d->qemaxtries = 1; };
    start("", tcp);
    queue(make_qe("DLT1"));
    EXPECT_NE(end_line("DLT1", 10000).find(" DLT1 1 "), std::string::npos)
        << ::testing::PrintToString(svcjournal_find(""));
    ASSERT_TRUE(peer.wait_lines(1, 1000));
    EXPECT_EQ(peer.lines()[0].text, "SUBMIT 1 4912345");
    // A delivered message leaves the connection open. Together with the wait for zero at the end,
    // this shows that it is the failure that closes it.
    EXPECT_EQ(peer.open_connections(), 1);
    QE *bad = make_qe("DLT2");
    qe_option_replace(bad, QSP_KW_DESTADDR, "4999");
    queue(bad);
    std::string line = end_line("DLT2", 10000);
    EXPECT_FALSE(line.empty()) << ::testing::PrintToString(svcjournal_find(""));
    EXPECT_EQ(line.find(" DLT2 1 "), std::string::npos) << line;
    EXPECT_TRUE(test_wait([&] { return peer.open_connections() == 0; }, 5000));
}

}  // namespace
