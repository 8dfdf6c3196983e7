// qsp_server_fixture: an incoming QSP connector on 127.0.0.1 (ephemeral
// port, plain or TLS) with a users file, routing what its clients submit to
// a sink connector without sessions, where the messages wait; clients are
// connection handles from the client functions.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <string>
#include <vector>

#include "conntest.h"
#include "core/load/connload.h"
#include "core/route/intake.h"
#include "core/queue/queuesvc.h"
#include "core/user/usersession.h"
#include "core/queue/queues.h"
#include "foundation/ssl.h"
#include "foundation/tcp.h"
#include "policy/accesstype.h"
#include "protocols/qsp/qspserver.h"
#include "qsp_support.h"
#include "tlspki.h"

namespace qsptest {

// One counter for the whole process, as an inline function's static is shared by all sources that
// include it. The first start() gets 1 and so names qspsink1 and qspin1; a test that calls start()
// twice gets new names the second time.
inline int unique_no() {
    static int n = 0;
    return ++n;
}

// The bool parameter chooses TLS (true) or plain (false). GoogleTest calls TearDown even after a
// failed SetUp, so members keep null or empty defaults until start() has set them.
class ServerFixture : public ::testing::TestWithParam<bool> {
public:
    static void SetUpTestSuite() {
        ssl_init_lib();
        pki_ = tls_pki_create();
    }
    static void TearDownTestSuite() {
        tls_pki_free(pki_);
        pki_ = nullptr;
    }

protected:
    // Shared by the derived suites, which run one after another: each creates it anew and clears
    // it at its end.
    static inline tls_pki_t *pki_ = nullptr;
    timing_override timing_{0, 5, 300, 100};
    connector_t *c_ = nullptr;
    connector_t *sink_ = nullptr;
    sslinfo_t *client_tls_ = nullptr;
    std::vector<VORNSocket *> clients_;
    std::string dir_;
    int port_ = -1;

    bool tls() const { return GetParam(); }

    void SetUp() override { start(2); }

    // The connector with the given number of instances (sessions at once).
    void start(int instances, const settings_fill_t &fill = {}) {
        testsupport_init();
        qsp_register();
        if (tls()) {
            ASSERT_NE(pki_, nullptr);
        }
        // mkdtemp writes the final name into this buffer, so it must be a writable array.
        char tmpl[] = "/tmp/vorn-qspusers-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // when accessuser_load reads it below.
        std::ofstream(dir_ + "/users") << "alice secret\n"
                                          "root rootpw ADMIN\n"
                                          "carol carolpw CLIENTCONFIG=mode:compact\n";
        std::string n = std::to_string(unique_no());
        sink_ = test_connector("qspsink" + n, CONNECTOR_TYPE_OUTGOING, 0);
        std::string sink = "qspsink" + n;
        c_ = test_connector("qspin" + n, CONNECTOR_TYPE_INCOMING, 0, [&](connector_settings_t *d) {
            d->protocol = CONNPROTO_QSP;
            qsp_install(d);
            d->route = vbuf_createbuf(sink.c_str());
            if (tls()) d->sslinfo = ssl_init(pki_->path("server.pem").c_str(), nullptr, nullptr, 0);
            // Runs last, so a test can replace what was set above, as the TLS verification test
            // does with the server certificate.
            if (fill) fill(d);
        });
        ASSERT_EQ(accessuser_load(c_, (dir_ + "/users").c_str()), 0);
        c_->instances.store(instances);
        // Users and the instance count are set before this call; the port can be read only after
        // it, from the listening socket.
        ASSERT_EQ(connector_register_incoming(c_), 0);
        port_ = listening_port();
        ASSERT_GT(port_, 0);
        if (tls()) client_tls_ = ssl_init(nullptr, nullptr, pki_->path("ca.pem").c_str(), 0);
    }

    // May also run in mid-test, followed by another start(): the client list and TLS settings are
    // therefore reset, or the next run would release them twice.
    void TearDown() override {
        for (VORNSocket *fb : clients_) qsp_close(fb);
        clients_.clear();
        if (c_ != nullptr) {
            test_remove(c_);
            test_stop_threads(c_, 5000);
            fdinfo_clear(&c_->fd);
        }
        sslinfo_free(client_tls_);
        client_tls_ = nullptr;
        if (!dir_.empty()) {
            std::string cmd = "rm -rf '" + dir_ + "'";
            if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
        }
        // These hooks are global: one left set would decide over the next test's messages.
        throttling_set_test_verdict(nullptr);
        policy_overrides = {};
    }

    int listening_port() {
        if (c_->fd.nfd <= 0) return -1;
        struct sockaddr_storage ss;
        socklen_t len = sizeof ss;
        // Asks the socket for the port the system chose. It comes in network byte order: bytes 1F
        // 90 become 8080.
        if (getsockname(c_->fd.fds[0], reinterpret_cast<sockaddr *>(&ss), &len) != 0) return -1;
        if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    }

    // A client connection (closed at the end of the test).
    VORNSocket *client() {
        // TLS connects by name because the client checks the certificate against the host.
        VORNSocket *fb = tls() ? qsp_connect_tls("localhost", port_, client_tls_)
                               : qsp_connect("127.0.0.1", port_);
        if (fb != nullptr) clients_.push_back(fb);
        return fb;
    }
    void drop(VORNSocket *fb) {
        for (auto it = clients_.begin(); it != clients_.end(); ++it)
            if (*it == fb) {
                // Taken off the list before closing, so TearDown does not close it again.
                clients_.erase(it);
                break;
            }
        qsp_close(fb);
    }

    // One request and its reply as parsed options ("" when no reply came).
    static std::string ask(VORNSocket *fb, int op, const std::vector<kv> &options, int *reply_op) {
        std::string frame = encode(op, options);
        // A failed write returns before reply(), leaving *reply_op as it was.
        if (fd_write(fb, frame.data(), static_cast<int>(frame.size())) != 0) return "";
        return reply(fb, reply_op);
    }
    static std::string reply(VORNSocket *fb, int *reply_op) {
        qsp_oh_t oh;
        qsp_oh_init(&oh, 8);
        deadline_t dl;
        // In tenths of a second: 50 is 5 s.
        deadline_init(50, &dl);
        int rc = qsp_read_operation_with_deadline(fb, &oh, &dl);
        if (reply_op != nullptr) *reply_op = rc;
        std::string s = rc >= 0 ? text(&oh) : "";
        qsp_oh_destroy(&oh);
        return s;
    }
    // A logged-in client.
    VORNSocket *logged_in(const char *user = "alice", const char *password = "secret") {
        VORNSocket *fb = client();
        if (fb == nullptr) return nullptr;
        if (qsp_logon(fb, user, password) != 0) return nullptr;
        qsp_oh_t oh;
        qsp_oh_init(&oh, 8);
        deadline_t dl;
        deadline_init(50, &dl);
        int op = qsp_read_operation_with_deadline(fb, &oh, &dl);
        // The default -1 makes a reply without RETCODE count as a failed login. The handle then
        // stays in clients_ for TearDown to close.
        int rc = qsp_oh_getint(&oh, QSP_KW_RETCODE, -1);
        qsp_oh_destroy(&oh);
        return op == 101 && rc == 0 ? fb : nullptr;
    }

    static int queued(connector_t *c) { return connector_queuesize(c, 0, 0); }

    // A message waiting in the QSP connector's own queue for its clients.
    std::string queue_message(const char *text) {
        QE *qe = connector_createqe(connector_getdummychild(c_));
        qe_option_replace(qe, QSP_KW_DESTADDR, "4912345");
        qe_option_replace(qe, QSP_KW_MESSAGE, text);
        // Read before queueing, since a session may fetch and finish the message from then on.
        std::string id = qe_id_s(qe);
        EXPECT_EQ(connector_addqe(c_, qe), 0);
        return id;
    }
};

}  // namespace qsptest
