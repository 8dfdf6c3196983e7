// An outgoing OIS session against a small OIS centre on 127.0.0.1. OIS
// keeps its classic session loop whatever CSM says: its reader thread reads
// a centre's close of an idle session at once, and the next message goes
// out on a new connection at its one try.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conntest.h"
#include "core/connector/connector.h"
#include "core/connector/svcjournal.h"
#include "core/queue/queues.h"
#include "foundation/url.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "protocols/ois/ois.h"

namespace {

// Logs every client in and accepts every SUBMITSM; it can close every
// connection.
class ois_centre {
public:
    // Binding with sin_port left at 0 lets the kernel choose a free port, and getsockname reads
    // that number back. If any step fails, the constructor returns early with port() at 0 and no
    // acceptor thread, so a test must check the port before it connects.
    ois_centre() {
        listenfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listenfd_, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
            listen(listenfd_, 4) != 0 ||
            getsockname(listenfd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // The order matters. The flag stops the acceptor, and the shutdowns wake serve threads blocked
    // in read. Joining the acceptor first means servers_ can't grow during the loop. The loop runs
    // without m_ because each serve thread needs that mutex to finish.
    ~ois_centre() {
        stopping_ = true;
        close_all();
        if (acceptor_.joinable()) acceptor_.join();
        for (std::thread &t : servers_) t.join();
        close(listenfd_);
    }
    ois_centre(const ois_centre &) = delete;
    ois_centre &operator=(const ois_centre &) = delete;

    int port() const { return port_; }
    int connections() const { return connections_; }
    int submits() const { return submits_; }
    void close_all() {
        std::lock_guard<std::mutex> g(m_);
        // Only shutdown here: the descriptor still belongs to its serve thread, which sees the end
        // of the stream and closes it.
        for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }

private:
    void accept_loop() {
        while (!stopping_) {
            pollfd p{listenfd_, POLLIN, 0};
            // The 20 ms timeout makes the loop look at stopping_ again even when no client
            // arrives.
            if (poll(&p, 1, 20) != 1) continue;
            const int fd = accept(listenfd_, nullptr, nullptr);
            if (fd < 0) continue;
            // The lock is held until the thread is stored, so a serve thread that ends at once
            // waits to remove its descriptor from open_.
            std::lock_guard<std::mutex> g(m_);
            open_.push_back(fd);
            connections_++;
            servers_.emplace_back([this, fd] { serve(fd); });
        }
    }
    // Exactly n bytes, or false at the close.
    bool read_exactly(int fd, unsigned char *to, size_t n) {
        // A length of 0 returns true without reading, so a message with an empty body passes.
        for (size_t got = 0; got < n;) {
            const ssize_t r = read(fd, to + got, n - got);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    void serve(int fd) {
        unsigned char head[OIS_HEADER_LEN];
        std::vector<unsigned char> body;
        while (read_exactly(fd, head, sizeof head)) {
            // The body length is little-endian at offsets 8 and 9: octets 05 01 give 5 + 256 =
            // 261.
            body.resize(head[8] | head[9] << 8);
            if (!read_exactly(fd, body.data(), body.size())) break;
            // Other messages get no answer, but their bodies have been read by now, so the next
            // read starts at a header.
            if (head[4] != 0 || head[5] != OIS_SUBMITSM) continue;
            // Counted before the answer goes out, so a client that has its answer finds the submit
            // already in submits().
            submits_++;
            // RESULT 0, SMSCREFNO, ACCEPTTIME.
            std::string answer(reinterpret_cast<const char *>(head), 4);
            // The explicit lengths keep the NUL octets that a plain literal would cut. The length
            // field 0x13 is 19: one octet of RESULT, four of SMSCREFNO (0x2a, so 42) and the time,
            // which fits an OIS_TIME_LEN of 14.
            answer += std::string("\x01", 1) + static_cast<char>(OIS_SUBMITSM) +
                      std::string("\0\0\x13\0\0\x2a\0\0\0", 9) + std::string(OIS_TIME_LEN, '0');
            if (write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
                break;
        }
        // Removal and close share one lock, so close_all can't shut down a number the system has
        // already given to another socket.
        std::lock_guard<std::mutex> g(m_);
        open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
        close(fd);
    }

    int listenfd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> submits_{0};
    std::mutex m_;  // guards open_ and servers_
    std::vector<int> open_;
    std::vector<std::thread> servers_;
    std::thread acceptor_;
};

std::string unique_name() {
    static int n = 0;
    return "oisidle" + std::to_string(n++);
}

QE *message(const char *id) {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, id);
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4611");
    qe_option_add(qe, QSP_KW_DESTADDR, "4622");
    qe_option_add(qe, QSP_KW_MESSAGE, "idle");
    return qe;
}

// The status the message ended with, each time it ended.
std::vector<int> ends(connector_t *c, const char *id) {
    // The space at the end keeps O1 from matching a longer id such as O10, and the status number
    // starts right behind it.
    const std::string prefix = std::string("end (") + c->name + ",0) " + id + " ";
    std::vector<int> out;
    for (const std::string &l : svcjournal_find(prefix))
        out.push_back(atoi(l.c_str() + prefix.size()));
    return out;
}

TEST(OisSession, CentreThatClosesAnIdleSessionGetsTheNextMessageOnANewOne) {
    testsupport_init();
    svcjournal_take();
    timing_override timing(0, 5, 300, 100);
    ois_centre centre;
    ASSERT_GT(centre.port(), 0);
    const std::string address = "127.0.0.1:" + std::to_string(centre.port());
    connector_t *c =
        test_connector(unique_name(), CONNECTOR_TYPE_OUTGOING, 1, [&](connector_settings_t *d) {
            d->protocol = CONNPROTO_OIS;
            d->smscop = 1;
            // With a single try, O2 can't reach DELIVERED through a second attempt after a failed
            // first one.
            d->qemaxtries = 1;
            d->retrytime = 0;
            d->maxfailedconnects = 100;
            d->maxfailedsleep = 0;
            // The settings hold a heap string, so the old one is freed and replaced with a strdup
            // copy.
            free(d->address);
            d->address = strdup(address.c_str());
            ois_install(d);
        });
    url_free(c->full_url);
    c->full_url = url_create(address.c_str());
    ASSERT_EQ(connector_register_outgoing(c), 0);
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_EQ(connector_addqe(c, message("O1")), 0);
    connector_wakeup(c, 0);
    ASSERT_TRUE(test_wait([&] { return !ends(c, "O1").empty(); }, 10000));
    // Comparing the whole vector also fails if the message ended twice.
    EXPECT_EQ(ends(c, "O1"), std::vector<int>{QSP_STATUS_DELIVERED});
    centre.close_all();
    // The reader read the close: the session is down before any message.
    ASSERT_TRUE(test_wait([&] { return cc_getstate(cc) == ZUVTHREADSTATE_IDLE; }, 5000));
    ASSERT_EQ(connector_addqe(c, message("O2")), 0);
    connector_wakeup(c, 0);
    ASSERT_TRUE(test_wait([&] { return !ends(c, "O2").empty(); }, 10000));
    EXPECT_EQ(ends(c, "O2"), std::vector<int>{QSP_STATUS_DELIVERED});
    EXPECT_TRUE(svcjournal_find(std::string("retryqe (") + c->name + ",0) O2").empty());
    EXPECT_EQ(centre.submits(), 2);
    // One connection for each message: O1 used the first, O2 the second.
    EXPECT_EQ(centre.connections(), 2);
    // The connector is stopped while the centre still exists, since the centre is destroyed only
    // when the test leaves its scope.
    test_remove(c);
    EXPECT_TRUE(test_stop_threads(c, 5000));
}

}  // namespace
