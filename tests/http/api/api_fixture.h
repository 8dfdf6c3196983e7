// api_fixture: an incoming HTTP connector on 127.0.0.1 (ephemeral port)
// with a users file, routing what its clients submit to a sink connector
// without sessions, where the messages wait; clients are raw sockets and
// curl.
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
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/queue/queuesvc.h"
#include "core/client/submit.h"
#include "core/user/usersession.h"
#include "foundation/listtype.h"
#include "foundation/strutil.h"
#include "http/server.h"
#include "http_fixture.h"
#include "policy/accesstype.h"

namespace apitest {

// Stands up a live HTTP listener for a test and takes it down again, with helpers that pick raw
// replies and queued entries apart. start() makes the sink first, because the incoming connector's
// route is the sink's name, then loads the users and registers the listener; only after that does
// port_ hold a port that get() can use. What clients submit stays in the sink's queue, where
// queued(), entries() and drain() reach it. stop() nulls both connector pointers, so a test may
// stop and start again before TearDown(), and unique_no() gives each round fresh connector names.
inline int unique_no() {
    static int n = 0;
    return ++n;
}

// The body of a reply: de-chunked when it came in chunks.
inline std::string body_of(const std::string &reply) {
    size_t at = reply.find("\r\n\r\n");
    if (at == std::string::npos) return "";
    std::string head = reply.substr(0, at), body = reply.substr(at + 4);
    if (head.find("Transfer-Encoding: chunked") == std::string::npos) return body;
    std::string out;
    size_t p = 0;
    // For "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1, the data starts at 3, and p
    // moves to 1 + 2 + 5 + 2 = 10, where the zero size ends the loop. Sizes are hexadecimal.
    for (;;) {
        size_t eol = body.find("\r\n", p);
        if (eol == std::string::npos) return out + "<bad chunk>";
        size_t n = std::stoul(body.substr(p, eol - p), nullptr, 16);
        if (n == 0) return out;
        out += body.substr(eol + 2, n);
        p = eol + 2 + n + 2;
    }
}

inline int status_of(const std::string &reply) {
    // In "HTTP/1.1 200 OK" the code starts at offset 9, right after the version and a space. An
    // empty or cut-off reply gives 0, which matches no real status.
    return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

// A missing option and an empty one both come back as "", so a test that expects "" cannot tell
// them apart.
inline std::string opt(const QE *qe, int key) {
    int len = 0;
    const char *v = qe_option_get2(qe, key, &len);
    return v != nullptr ? std::string(v, len) : "";
}

class ApiFixture : public ::testing::Test {
protected:
    timing_override timing_{0, 5, 300, 100};
    connector_t *c_ = nullptr;
    connector_t *sink_ = nullptr;
    std::string dir_;
    std::string sink_name_;
    int port_ = -1;

    void SetUp() override { start(); }

    // The connector with the given flag words set and settings filled.
    void start(int f0 = 0, int f1 = 0, int f2 = 0, const settings_fill_t &fill = {},
               int instances = 2) {
        testsupport_init();
        http_register();
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/vorn-httpusers-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before accessuser_load reads it.
        std::ofstream(dir_ + "/users") << "alice secret\n"
                                          "bob bobpw\n"
                                          "root rootpw ADMIN\n";
        std::string n = std::to_string(unique_no());
        sink_name_ = "httpsink" + n;
        sink_ = test_connector(sink_name_, CONNECTOR_TYPE_OUTGOING, 0);
        c_ = test_connector("httpin" + n, CONNECTOR_TYPE_INCOMING, 0, [&](connector_settings_t *d) {
            d->protocol = CONNPROTO_HTTP;
            http_install(d);
            d->route = vbuf_createbuf(sink_name_.c_str());
            if (fill) fill(d);
        });
        if (f0 != 0) connector_setflags(c_, 0, f0);
        if (f1 != 0) connector_setflags(c_, 1, f1);
        if (f2 != 0) connector_setflags(c_, 2, f2);
        ASSERT_EQ(accessuser_load(c_, (dir_ + "/users").c_str()), 0);
        c_->instances.store(instances);
        ASSERT_EQ(connector_register_incoming(c_), 0);
        port_ = listening_port();
        ASSERT_GT(port_, 0);
    }

    // The listener goes before the sink is drained, so that requests still running do not refill
    // it. The null checks make a second call harmless, which TearDown() relies on after a test has
    // stopped by itself.
    void stop() {
        if (c_ != nullptr) {
            test_remove(c_);
            test_stop_threads(c_, 5000);
            fdinfo_clear(&c_->fd);
            c_ = nullptr;
        }
        if (sink_ != nullptr) {
            drain(sink_);
            sink_ = nullptr;
        }
    }

    void TearDown() override {
        stop();
        if (!dir_.empty()) {
            std::string cmd = "rm -rf '" + dir_ + "'";
            if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
        }
        policy_overrides = {};
        submit_overrides = {};
    }

    int listening_port() {
        if (c_->fd.nfd <= 0) return -1;
        struct sockaddr_storage ss;
        socklen_t len = sizeof ss;
        // The port was picked at bind time, so it is read back from the socket. sockaddr_storage
        // has room for either address family, and the port is in network byte order.
        if (getsockname(c_->fd.fds[0], reinterpret_cast<sockaddr *>(&ss), &len) != 0) return -1;
        if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    }

    static int queued(connector_t *c) { return connector_queuesize(c, 0, 0); }

    // The entries waiting on a connector, in queue order, left in place.
    static std::vector<QE *> entries(connector_t *c) {
        std::vector<QE *> v;
        list_t *l = connector_getqueue_for(c, 0, nullptr, nullptr);
        list_foreach(
            l,
            [](void *item, void *arg) {
                static_cast<std::vector<QE *> *>(arg)->push_back(static_cast<QE *>(item));
            },
            &v);
        return v;
    }
    static void drain(connector_t *c) {
        list_t *l = connector_getqueue_for(c, 0, nullptr, nullptr);
        if (l == nullptr) return;
        while (auto *qe = static_cast<QE *>(list_extractfirst(l))) qe_free2(qe, 0);
    }

    // One GET on a fresh HTTP/1.0 connection: the whole reply.
    std::string get(const std::string &target, const std::string &headers = "") {
        // Extra headers must each end in \r\n, since the blank line that closes the request is
        // appended straight after them.
        return raw_exchange(port_, "GET " + target + " HTTP/1.0\r\n" + headers + "\r\n", 3000);
    }
};

}  // namespace apitest
