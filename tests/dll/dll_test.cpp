// DLL connectors: the default HTTP transport byte for byte against the
// scripted HTTP peer, and the instance loop with a real driver library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "conntest.h"
#include "core/connector.h"
#include "core/connector_connect.h"
#include "core/connload.h"
#include "core/svcjournal.h"
#include "foundation/listtype.h"
#include "foundation/timeutil.h"
#include "foundation/url.h"
#include "foundation/vbuftype.h"
#include "httpmock.h"
#include "core/dlr.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "plugins/dll_connector.h"
#include "plugins/httptransport.h"

namespace {

std::string unique(const char *base) {
    static std::atomic<int> n{0};
    return std::string(base) + std::to_string(getpid()) + "_" + std::to_string(++n);
}

mock_action_t answer(int status, const std::string &body = "", const std::string &extra = "") {
    mock_action_t a;
    a.text = mock_reply(status, body, extra);
    return a;
}

connector_t *outgoing(const std::string &name, int port, const std::string &path, int instances,
                      const settings_fill_t &fill = {}) {
    std::string addr = "http://127.0.0.1:" + std::to_string(port) + path;
    connector_t *c =
        test_connector(name, CONNECTOR_TYPE_OUTGOING, instances, [&](connector_settings_t *d) {
            d->protocol = CONNPROTO_DLL;
            d->hooks = connector_hooks_t{};
            d->idletimeout = 2;
            d->retrytime = 0;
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
    url_free(c->full_url);
    c->full_url = url_create(addr.c_str());
    return c;
}

// --- the default HTTP transport ----------------------------------------------------

struct exchange_t {
    int write_rc = -1, read_rc = -1, error = 0;
    std::string raw, body;
};

class HttpTransport : public ::testing::Test {
protected:
    // One write and one read of data with operation op on a connector whose
    // URL path is path.
    exchange_t exchange(const std::string &path, int op, const char *data, int flags = 0,
                        int timeout = 0) {
        exchange_t r;
        connector_t *c = outgoing(unique("ht"), mock_.port(), path, 0, fill_);
        connectorchild_t *cc = connectorchild_create(c, 0);
        EXPECT_EQ(test_connect(cc, mock_.port()), 0);
        httptransport_init(cc);
        dll_encoder_arg_t *arg = dll_encoder_arg_create();
        for (int i = 0; i < rounds_; i++) {
            vbuf_init(arg->vbuf);
            vbuf_append(arg->vbuf, data);
            arg->smscop = op;
            arg->flags = flags;
            arg->timeout = timeout;
            r.write_rc = httptransport_write(cc, arg);
            vbuf_init(arg->vbuf);
            r.read_rc = httptransport_read(cc, arg);
            r.error = arg->error;
            r.body = vbuf_notnull(arg->vbuf);
        }
        auto reqs = mock_.requests();
        if (!reqs.empty()) r.raw = reqs.back().raw;
        dll_encoder_arg_free(arg);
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
        EXPECT_EQ(r.raw.rfind(c.head, 0), 0u) << r.raw;
        const bool post = c.op == 2 || c.op == 3;
        EXPECT_EQ(r.raw.find("Content-Length: 3\r\n") != std::string::npos, post) << r.raw;
        if (post) {
            EXPECT_EQ(r.raw.substr(r.raw.size() - 7), "\r\n\r\na=1");
        }
        EXPECT_EQ(
            r.raw.find("Content-Type: application/x-www-form-urlencoded\r\n") != std::string::npos,
            c.form)
            << r.raw;
        if (!c.form) {
            EXPECT_EQ(r.raw.find("Content-Type"), std::string::npos) << r.raw;
        }
    }
}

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
    exchange_t r = exchange("/sms", 2, "a=1", 0, 1);
    EXPECT_EQ(r.write_rc, 0);
    EXPECT_EQ(r.read_rc, 2);
    EXPECT_LT(r.error, 0);
}

TEST_F(HttpTransport, CookieOfOneReplyGoesWithTheNext) {
    mock_.script(answer(200, "one", "Set-Cookie: sid=abc123; Path=/\r\n"));
    mock_.set_default(answer(200, "two"));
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
    arg->httpdata = nullptr;
    EXPECT_EQ(httptransport_write(cc, arg), 0);
    arg->httpdata = keep;
    dll_encoder_arg_free(arg);
    httptransport_free(cc);
    connector_disconnect(cc);
    connectorchild_destroy(cc);
    test_remove(c);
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
    EXPECT_NE(r.raw.find("\r\nAuthorization: Basic Z3c6cHc=\r\n"), std::string::npos) << r.raw;
}

// --- the instance loop with the driver library -------------------------------------

// Fills the connector's driver table from the library, as the section loader
// does for LIBRARY.
void attach_driver(connector_t *c, void *h, const char *config) {
    auto setup = reinterpret_cast<int (*)(const char *, connector_t *)>(dlsym(h, "driver_setup"));
    ASSERT_NE(setup, nullptr);
    protodriver_t *d = c->protodriver;
    d->flags = setup(config, c);
    d->encodemessage =
        reinterpret_cast<decltype(d->encodemessage)>(dlsym(h, "driver_encodemessage"));
    d->encodelogin = reinterpret_cast<decltype(d->encodelogin)>(dlsym(h, "driver_encodelogin"));
    d->encodepoll = reinterpret_cast<decltype(d->encodepoll)>(dlsym(h, "driver_encodepoll"));
    d->funcexists[29] = d->encodepoll != nullptr;
    d->funcexists[27] = d->encodelogin != nullptr;
    d->funcexists[28] = d->encodemessage != nullptr;
}

QE *make_qe(const std::string &id) {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, id.c_str());
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4711");
    qe_option_add(qe, QSP_KW_DESTADDR, "4912345");
    qe_option_add(qe, QSP_KW_MESSAGE, "hello");
    return qe;
}

class DllServe : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = connector_timing;
        connector_timing.start_delay_ms = 0;
        lib_ = dlopen(VORN_DRV_HTTP, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
        testsupport_init();
        svcjournal_take();
    }
    void TearDown() override {
        if (c_ != nullptr) {
            test_remove(c_);
            test_stop_threads(c_, 10000);
        }
        connector_timing = saved_;
    }
    void start(const char *config, void *lib = nullptr, int flags1 = 0, int poll = 0) {
        name_ = unique("dl");
        c_ = outgoing(name_, mock_.port(), "/sms", 0,
                      [&](connector_settings_t *d) { d->pollreceive = poll; });
        if (flags1 != 0) connector_setflags(c_, 1, flags1);
        attach_driver(c_, lib != nullptr ? lib : lib_, config);
        c_->instances.store(1);
        connector_register_outgoing(c_);
    }
    void queue(QE *qe) {
        list_insert(connector_getqueue_for(c_, 1, nullptr, nullptr), qe);
        connector_wakeup(c_, 0);
    }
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
};

TEST_F(DllServe, NoLoginEncoderSendsAtOnceAndTakesTheReceipt) {
    mock_.set_default(answer(200, "SMSC-ID-1"));
    start("more=1");
    queue(make_qe("DL1"));
    std::string line = end_line("DL1", 10000);
    ASSERT_FALSE(line.empty()) << ::testing::PrintToString(svcjournal_find(""));
    EXPECT_NE(line.find(" DL1 1 "), std::string::npos) << line;
    ASSERT_TRUE(mock_.wait_requests(1, 1000));
    EXPECT_EQ(mock_.requests()[0].raw.rfind("GET /sms?a=1 HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(exchanges(), 1);
    EXPECT_EQ(saw_message(), 1);
}

TEST_F(DllServe, QueueEntryOnlyDriverGetsNoDecodedMessage) {
    mock_.set_default(answer(200, "id"));
    start("more=1 flags=8");
    queue(make_qe("DL8"));
    std::string line = end_line("DL8", 10000);
    EXPECT_NE(line.find(" DL8 1 "), std::string::npos) << line;
    EXPECT_EQ(saw_message(), 0);
}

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

TEST_F(DllServe, LoginDialogComesBeforeTheFirstSend) {
    void *full = dlopen(VORN_DRV_FULL, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(full, nullptr) << dlerror();
    mock_.set_default(answer(200, "ID-L"));
    start("", full);
    queue(make_qe("DL5"));
    std::string line = end_line("DL5", 10000);
    EXPECT_NE(line.find(" DL5 1 "), std::string::npos) << line;
    auto reqs = mock_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].raw.rfind("GET /sms?login HTTP/1.1\r\n", 0), 0u) << reqs[0].raw;
    EXPECT_EQ(reqs[1].raw.rfind("GET /sms?send HTTP/1.1\r\n", 0), 0u) << reqs[1].raw;
}

TEST_F(DllServe, ReportsReachTheMatcherOnlyWithAllowInjectDlr) {
    void *full = dlopen(VORN_DRV_FULL, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(full, nullptr) << dlerror();
    mock_.set_default(answer(200, "ID-R"));
    const std::string seen = "sourceaddr=4912345, destaddr=4711, keyword=ID-R";
    for (int allow = 0; allow < 2; allow++) {
        SCOPED_TRACE(allow);
        log_lines log;
        start("dlr", full, allow != 0 ? CONNECTOR_F1_ALLOW_INJECT_DLR : 0);
        std::string id = "DLR" + std::to_string(allow);
        queue(make_qe(id));
        EXPECT_FALSE(end_line(id, 10000).empty());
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
    EXPECT_LE(polls, 3);
}

}  // namespace
