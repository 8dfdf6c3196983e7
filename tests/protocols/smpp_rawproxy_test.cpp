// SMPP raw proxy mode (PROXYRAW) end to end on 127.0.0.1: a client socket
// talks to an incoming connector whose partner, an outgoing connector, is
// connected to a scripted SMS centre socket, so every octet on both
// connections is seen. Sessions run the connection state machine. The npm
// smpp client and centre check the same road with a third-party stack, and
// tshark's SMPP dissector reads what went over both connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/connector/connector.h"
#include "core/connector/connparse.h"
#include "core/client/proxy.h"
#include "core/connector/svcjournal.h"
#include "foundation/io.h"
#include "foundation/ssl.h"
#include "node_peer.h"
#include "protocols/smpp/smpp.h"
#include "sessions/csm_machine.h"
#include "smpp_session.h"
#include "store/seqno.h"
#include "smpp_support.h"
#include "tlspki.h"

namespace {

using namespace smpptest;

constexpr int KEY_USERNAME = 22;
constexpr int KEY_PASSWORD = 23;
constexpr int CONNECTOR_F1_INTERFACEVERSION_SET = 0x40000;

uint32_t be32(const std::string &s, size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}
uint32_t cmd(const std::string &p) {
    return p.size() >= 16 ? be32(p, 4) : 0;
}
uint32_t status(const std::string &p) {
    return p.size() >= 16 ? be32(p, 8) : 0xFFFFFFFF;
}
uint32_t seq(const std::string &p) {
    return p.size() >= 16 ? be32(p, 12) : 0;
}
std::string body(const std::string &p) {
    return p.size() >= 16 ? p.substr(16) : "";
}
// The C-octet string at the start of a body.
std::string first_cstr(const std::string &b) {
    return b.substr(0, b.find('\0'));
}
std::string bind_body(const std::string &user, const std::string &password, int version) {
    return cstr(user) + cstr(password) + cstr("") + oct(version) + oct(0) + oct(0) + cstr("");
}

// Every octet one side of a connection wrote, kept for tshark.
struct Transcript {
    std::vector<std::pair<bool, std::string>> pdus;  // (written by us, octets)
};

// One TCP connection of the test: whole PDUs in and out.
class Wire {
public:
    explicit Wire(int fd = -1, Transcript *t = nullptr) : fd_(fd), t_(t) {}
    Wire(const Wire &) = delete;
    Wire &operator=(const Wire &) = delete;
    Wire(Wire &&o) noexcept : fd_(o.fd_), t_(o.t_) { o.fd_ = -1; }
    Wire &operator=(Wire &&o) noexcept {
        std::swap(fd_, o.fd_);
        std::swap(t_, o.t_);
        return *this;
    }
    ~Wire() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void send(const std::string &pdu) { ASSERT_TRUE(try_send(pdu)); }
    // False when the peer is gone.
    bool try_send(const std::string &pdu) {
        size_t done = 0;
        while (done < pdu.size()) {
            ssize_t n = ::send(fd_, pdu.data() + done, pdu.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        if (t_ != nullptr) t_->pdus.push_back({true, pdu});
        return true;
    }
    // One whole PDU, or what arrived within ms ("" when nothing did).
    std::string read_pdu(int ms) {
        while (buf_.size() < 16 || buf_.size() < be32(buf_, 0)) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) break;
            char chunk[4096];
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) {
                eof_ = true;
                break;
            }
            buf_.append(chunk, static_cast<size_t>(n));
        }
        size_t len = buf_.size() >= 16 ? be32(buf_, 0) : buf_.size() + 1;
        if (buf_.size() < len) return "";
        std::string pdu = buf_.substr(0, len);
        buf_.erase(0, len);
        if (t_ != nullptr) t_->pdus.push_back({false, pdu});
        return pdu;
    }
    // Whether the peer closed the connection within ms (nothing else read).
    bool closed_within(int ms) {
        while (!eof_) {
            std::string p = read_pdu(ms);
            if (p.empty()) break;
        }
        return eof_;
    }

private:
    int fd_;
    Transcript *t_;
    std::string buf_;
    bool eof_ = false;
};

Wire dial(int port, Transcript *t = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // A small window: a client that stops reading backs up quickly.
    int rcvbuf = 8192;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return Wire();
    }
    return Wire(fd, t);
}

// A scripted SMS centre: the partner connects here.
class Centre {
public:
    Centre() { lfd_ = smpp_test_listen(&port_); }
    ~Centre() { close(lfd_); }
    int port() const { return port_; }
    Wire accept_within(int ms, Transcript *t = nullptr) {
        pollfd p{lfd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return Wire();
        return Wire(accept(lfd_, nullptr, nullptr), t);
    }

private:
    int lfd_ = -1;
    int port_ = 0;
};

std::string uniq(const std::string &base) {
    static int n = 0;
    return base + std::to_string(n++);
}

class RawProxyBase : public ::testing::Test {
protected:
    void SetUp() override {
        saved_csm_ = smpp_test_csm;
        saved_timing_ = csm_timing;
        // The connection state machine's steps come round every 100 ms
        // instead of every second.
        smpp_test_csm = true;
        csm_timing.loop_ms = 100;
        csm_timing.poll_ms = 100;
        // The scripted centres never answer an unbind.
        csm_timing.unbind_wait_s = 1;
    }
    void TearDown() override {
        for (connector_t *c : connectors_) smpp_test_stop(c);
        smpp_test_csm = saved_csm_;
        csm_timing = saved_timing_;
    }
    // An outgoing partner connector towards centre port, with its own
    // account and a message-id prefix.
    connector_t *partner(int port, const std::string &prefix = "") {
        const std::string name = uniq("rawp");
        connector_t *c = smpp_test_outgoing(
            name, port,
            [&](connector_settings_t *d) {
                qsp_option_add(&d->oh_default, KEY_USERNAME, "gwacct");
                qsp_option_add(&d->oh_default, KEY_PASSWORD, "gwpw");
                if (!prefix.empty()) d->messageid_prefix = strdup(prefix.c_str());
            },
            false);
        connectors_.push_back(c);
        // Only an idle instance can be reserved for a client.
        EXPECT_TRUE(test_wait(
            [c] {
                connectorchild_t *cc = connector_getchild(c, 0);
                return cc != nullptr && cc_getstate(cc) == ZUVTHREADSTATE_IDLE;
            },
            5000));
        return c;
    }
    // The incoming PROXYRAW connector over the partners named in list.
    connector_t *client_connector(const std::string &list, const std::string &users = "") {
        connector_t *c =
            smpp_test_incoming(uniq("rawc"), users.empty() ? "" : smpp_test_users(users),
                               [&](connector_settings_t *d) {
                                   qsp_option_add(&d->oh_default, KEY_USERNAME, "gw");
                                   d->proxies = proxy_parse(list.c_str());
                                   d->proxies->flags |= PROXY_F_RAW;
                               });
        connectors_.push_back(c);
        return c;
    }
    // Client connection, partner connection at the centre, and the bind
    // relayed: the centre sees the partner's own account and answers with
    // centre_status, which the client gets as its answer.
    struct Pair {
        Wire client, centre;
        uint32_t partner_bind_seq = 0;
    };
    Pair open_pair(connector_t *in, Centre &centre, uint32_t centre_status = 0,
                   Transcript *ct = nullptr, Transcript *st = nullptr) {
        Pair p;
        p.client = dial(smpp_test_port(in), ct);
        EXPECT_TRUE(p.client.ok());
        p.client.send(pdu(SMPP_BIND_TRANSCEIVER, 0, 1, bind_body("alice", "secret", 0x34)));
        // The partner connects once the client's bind has coupled them.
        p.centre = centre.accept_within(5000, st);
        EXPECT_TRUE(p.centre.ok());
        std::string bind = p.centre.read_pdu(5000);
        EXPECT_EQ(cmd(bind), SMPP_BIND_TRANSCEIVER);
        // The centre never sees the client's own credentials.
        EXPECT_EQ(body(bind).substr(0, 12), cstr("gwacct") + cstr("gwpw"));
        p.partner_bind_seq = seq(bind);
        p.centre.send(pdu(SMPP_RESP | SMPP_BIND_TRANSCEIVER, centre_status, seq(bind),
                          centre_status == 0 ? cstr("SMSC") : ""));
        std::string answer = p.client.read_pdu(5000);
        EXPECT_EQ(cmd(answer), SMPP_RESP | SMPP_BIND_TRANSCEIVER);
        EXPECT_EQ(status(answer), centre_status);
        EXPECT_EQ(seq(answer), 1u);
        if (centre_status == 0) {
            EXPECT_EQ(first_cstr(body(answer)), "gw");
        }
        return p;
    }
    static connectorchild_t *partner_cc(connector_t *c) { return connector_getchild(c, 0); }
    static bool all_free(connector_t *c) {
        connectorchild_t *cc = connector_getchild(c, 0);
        return cc != nullptr && cc_getproxystate(cc) == PROXY_FREE &&
               cc_getstate(cc) == ZUVTHREADSTATE_IDLE;
    }

    std::vector<connector_t *> connectors_;
    bool saved_csm_ = false;
    csm_timing_t saved_timing_{};
};

// Every raw pairing runs under the connection state machine and under the
// classic session loop (no machine), which drive it alike.
class RawProxy : public RawProxyBase, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        RawProxyBase::SetUp();
        smpp_test_csm = GetParam();
    }
};

INSTANTIATE_TEST_SUITE_P(MachineAndClassic, RawProxy, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "Machine" : "Classic";
                         });

// The road of PDUs through one pairing, in order on the same connections.
TEST_P(RawProxy, SequenceNumbersAreRewrittenAndBodiesCarriedUnchanged) {
    log_lines capture;
    Centre centre;
    connector_t *out = partner(centre.port());
    connector_t *in = client_connector(out->name);
    connector_setflags(in, 0, CONNECTOR_F0_LOGPDU);
    connector_setflags(out, 0, CONNECTOR_F0_LOGPDU);
    Pair p = open_pair(in, centre);
    ASSERT_TRUE(p.client.ok() && p.centre.ok());

    // An enquire_link is answered by the gateway, never relayed: the
    // submit_sm behind it is the next thing the centre reads.
    p.client.send(pdu(SMPP_ENQUIRE_LINK, 0, 5, ""));
    std::string r = p.client.read_pdu(5000);
    EXPECT_EQ(cmd(r), SMPP_RESP | SMPP_ENQUIRE_LINK);
    EXPECT_EQ(seq(r), 5u);

    // submit_sm 7 goes out as the partner's next number (its bind had the
    // one before), its answer comes back as 7 with the centre's id.
    const std::string submit = submit_body("4930111", "4930222", "raw hello") +
                               tlv(SMPP_TLV_USER_MESSAGE_REFERENCE, be(0x1234, 2));
    p.client.send(pdu(SMPP_SUBMIT_SM, 0, 7, submit));
    std::string at_centre = p.centre.read_pdu(5000);
    ASSERT_EQ(cmd(at_centre), SMPP_SUBMIT_SM);
    EXPECT_EQ(seq(at_centre), p.partner_bind_seq + 1);
    EXPECT_EQ(body(at_centre), submit);
    EXPECT_EQ(proxy_trnmap_size(partner_cc(out)), 1);
    p.centre.send(pdu(SMPP_RESP | SMPP_SUBMIT_SM, 0, seq(at_centre), cstr("CENTRE-ID-1")));
    r = p.client.read_pdu(5000);
    EXPECT_EQ(cmd(r), SMPP_RESP | SMPP_SUBMIT_SM);
    EXPECT_EQ(seq(r), 7u);
    EXPECT_EQ(body(r), cstr("CENTRE-ID-1"));
    EXPECT_EQ(proxy_trnmap_size(partner_cc(out)), 0);

    // A refusal is passed through as it came.
    p.client.send(pdu(SMPP_SUBMIT_SM, 0, 8, submit));
    at_centre = p.centre.read_pdu(5000);
    ASSERT_EQ(cmd(at_centre), SMPP_SUBMIT_SM);
    p.centre.send(pdu(SMPP_RESP | SMPP_SUBMIT_SM, 0x45, seq(at_centre), ""));
    r = p.client.read_pdu(5000);
    EXPECT_EQ(status(r), 0x45u);
    EXPECT_EQ(seq(r), 8u);

    // The centre's deliver_sm 55 reaches the client under the client
    // connection's own number; the client's answer goes back as 55.
    const std::string deliver = submit_body("4930222", "4930111", "id:77 stat:DELIVRD", 0x04, 0);
    p.centre.send(pdu(SMPP_DELIVER_SM, 0, 55, deliver));
    std::string at_client = p.client.read_pdu(5000);
    ASSERT_EQ(cmd(at_client), SMPP_DELIVER_SM);
    EXPECT_EQ(body(at_client), deliver);
    connectorchild_t *client_cc = connector_getchild(in, 0);
    EXPECT_EQ(proxy_trnmap_size(client_cc), 1);
    p.client.send(pdu(SMPP_RESP | SMPP_DELIVER_SM, 0, seq(at_client), cstr("")));
    r = p.centre.read_pdu(5000);
    EXPECT_EQ(cmd(r), SMPP_RESP | SMPP_DELIVER_SM);
    EXPECT_EQ(seq(r), 55u);
    EXPECT_EQ(body(r), cstr(""));
    EXPECT_EQ(proxy_trnmap_size(client_cc), 0);

    // An answer whose number was never mapped passes unchanged.
    p.client.send(pdu(SMPP_RESP | SMPP_DELIVER_SM, 0, 999, cstr("")));
    r = p.centre.read_pdu(5000);
    EXPECT_EQ(cmd(r), SMPP_RESP | SMPP_DELIVER_SM);
    EXPECT_EQ(seq(r), 999u);

    // The raw entries ended quietly: no report was made of them and nobody
    // was charged for them (the core's end of a message leaves both lines).
    for (const std::string &prefix :
         {std::string("charge (") + out->name + ",", std::string("charge (") + in->name + ",",
          std::string("end (") + out->name + ",", std::string("end (") + in->name + ","})
        EXPECT_TRUE(svcjournal_find(prefix).empty()) << prefix;

    // Both binds are in the PDU log, neither password is.
    const std::string text = capture.stop();
    EXPECT_NE(text.find("Read op:0x00000009 (BIND_TRANSCEIVER)"), std::string::npos);
    EXPECT_NE(text.find("Write op:0x00000009 (BIND_TRANSCEIVER)"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("gwpw"), std::string::npos);
}

// A client that stops reading while the centre keeps sending: the write
// towards it gives up at the connection's deadline and the pairing ends,
// the centre's connection with it; another pairing goes on meanwhile.
TEST_P(RawProxy, ClientThatStopsReadingEndsItsPairingAtTheWriteDeadline) {
    const int saved = io_timing.write_timeout.load();
    io_timing.write_timeout = 5;
    Centre c1, c2;
    connector_t *o1 = partner(c1.port()), *o2 = partner(c2.port());
    connector_t *i1 = client_connector(o1->name), *i2 = client_connector(o2->name);
    Pair stuck = open_pair(i1, c1);
    Pair good = open_pair(i2, c2);
    const std::string big = submit_body("4930222", "4930111", "") +
                            tlv(SMPP_TLV_MESSAGE_PAYLOAD, std::string(16000, 'x'));
    bool closed = false;
    for (uint32_t n = 1; n <= 1000 && !closed; n++) {
        if (!stuck.centre.try_send(pdu(SMPP_DELIVER_SM, 0, n, big))) break;
        // The other pairing is served all along.
        if (n % 100 == 0) {
            good.client.send(pdu(SMPP_ENQUIRE_LINK, 0, n, ""));
            EXPECT_EQ(seq(good.client.read_pdu(5000)), n);
        }
        closed = stuck.centre.closed_within(0);
    }
    EXPECT_TRUE(closed || stuck.centre.closed_within(10000));
    good.client.send(pdu(SMPP_SUBMIT_SM, 0, 3, submit_body("1", "2", "still here")));
    std::string at_centre = good.centre.read_pdu(5000);
    ASSERT_EQ(cmd(at_centre), SMPP_SUBMIT_SM);
    good.centre.send(pdu(SMPP_RESP | SMPP_SUBMIT_SM, 0, seq(at_centre), cstr("G1")));
    std::string r = good.client.read_pdu(5000);
    EXPECT_EQ(seq(r), 3u);
    EXPECT_EQ(body(r), cstr("G1"));
    // The ended pairing keeps no transaction records.
    EXPECT_TRUE(test_wait([&] { return cc_getproxystate(partner_cc(o1)) == PROXY_FREE; }, 5000));
    EXPECT_EQ(proxy_trnmap_size(connector_getchild(i1, 0)), 0);
    io_timing.write_timeout = saved;
}

// Binds the gateway answers itself, and the one the centre decides.
TEST_P(RawProxy, BindVersionUsersAndRefusals) {
    const struct {
        const char *name;
        bool version_set;      // INTERFACEVERSION 34 configured
        int version;           // the client's interface_version
        const char *password;  // the client's (users: alice secret)
        uint32_t centre;       // the centre's answer to the partner's bind
        uint32_t want;         // the client's answer
        bool closed;           // the client's session ends
        bool centre_sees_bind;
    } cases[] = {
        {"newer client than configured", true, 0x50, "secret", 0, SMPP_ESME_RBINDFAIL, false,
         false},
        {"no version configured: the centre decides", false, 0x50, "secret", 0x0E, 0x0E, true,
         true},
        {"any refusal of the centre ends the client", false, 0x34, "secret", 0x0D, 0x0D, true,
         true},
        {"wrong password against USERS", false, 0x34, "wrong", 0, SMPP_ESME_RINVPASWD, true, false},
        {"accepted", true, 0x34, "secret", 0, 0, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Centre centre;
        connector_t *out = partner(centre.port());
        connector_t *in = client_connector(out->name, "alice secret\n");
        if (c.version_set) connector_setflags(in, 1, CONNECTOR_F1_INTERFACEVERSION_SET);
        Wire client = dial(smpp_test_port(in));
        ASSERT_TRUE(client.ok());
        client.send(pdu(SMPP_BIND_TRANSMITTER, 0, 3, bind_body("alice", c.password, c.version)));
        // A bind refused here couples nothing: the centre sees no connection.
        Wire smsc = centre.accept_within(c.centre_sees_bind ? 5000 : 300);
        EXPECT_EQ(smsc.ok(), c.centre_sees_bind);
        std::string bind = smsc.ok() ? smsc.read_pdu(5000) : "";
        EXPECT_EQ(!bind.empty(), c.centre_sees_bind);
        if (!bind.empty()) {
            EXPECT_EQ(cmd(bind), SMPP_BIND_TRANSMITTER);
            smsc.send(pdu(SMPP_RESP | SMPP_BIND_TRANSMITTER, c.centre, seq(bind),
                          c.centre == 0 ? cstr("SMSC") : ""));
        }
        std::string r = client.read_pdu(5000);
        EXPECT_EQ(cmd(r), SMPP_RESP | SMPP_BIND_TRANSMITTER);
        EXPECT_EQ(seq(r), 3u);
        EXPECT_EQ(status(r), c.want);
        EXPECT_EQ(client.closed_within(c.closed ? 3000 : 300), c.closed);
        if (c.closed) {
            // The partner's session ends with the client's, also when it
            // never bound: a refused client keeps no partner reserved.
            if (smsc.ok()) {
                EXPECT_TRUE(smsc.closed_within(3000));
            }
            EXPECT_TRUE(
                test_wait([&] { return cc_getproxystate(partner_cc(out)) == PROXY_FREE; }, 3000));
        }
        // Both ends hang up first, so the instances stop without waiting.
        client = Wire();
        smsc = Wire();
        EXPECT_TRUE(
            test_wait([&] { return cc_getproxystate(partner_cc(out)) == PROXY_FREE; }, 3000));
        for (connector_t *x : connectors_) smpp_test_stop(x);
        connectors_.clear();
    }
}

// Requests that cannot reach a centre are answered by the gateway.
TEST_P(RawProxy, RequestsWithoutPartnerOrBindAreAnsweredHere) {
    Centre centre;
    connector_t *out = partner(centre.port());
    connector_t *in = client_connector(out->name);
    {
        // Before the bind nothing is relayed, and no partner is taken.
        Wire client = dial(smpp_test_port(in));
        client.send(pdu(SMPP_RESP | SMPP_DELIVER_SM, 0, 1, cstr("")));
        client.send(pdu(SMPP_SUBMIT_SM, 0, 2, submit_body("1", "2", "early")));
        std::string r = client.read_pdu(5000);
        EXPECT_EQ(cmd(r), SMPP_RESP | SMPP_SUBMIT_SM);
        EXPECT_EQ(status(r), static_cast<uint32_t>(SMPP_ESME_RINVBNDSTS));
        EXPECT_FALSE(centre.accept_within(300).ok());
    }
    ASSERT_TRUE(test_wait(
        [&] {
            return cc_getproxystate(partner_cc(out)) == PROXY_FREE &&
                   cc_getstate(partner_cc(out)) == ZUVTHREADSTATE_IDLE;
        },
        5000));
    Pair p = open_pair(in, centre);
    // A malformed PDU: generic_nack with its number, and the session goes
    // on in step.
    p.client.send(pdu(SMPP_SUBMIT_SM, 0, 9, std::string("\x00\x01\x01", 3) + "unterminated"));
    std::string r = p.client.read_pdu(5000);
    EXPECT_EQ(cmd(r), SMPP_GENERIC_NACK);
    EXPECT_EQ(seq(r), 9u);
    // A bind answer nobody asked for is dropped, a second bind refused:
    // neither reaches the centre.
    p.client.send(pdu(SMPP_RESP | SMPP_BIND_TRANSCEIVER, 0, 4, cstr("x")));
    p.client.send(pdu(SMPP_BIND_TRANSCEIVER, 0, 5, bind_body("alice", "secret", 0x34)));
    r = p.client.read_pdu(5000);
    EXPECT_EQ(cmd(r), SMPP_RESP | SMPP_BIND_TRANSCEIVER);
    EXPECT_EQ(status(r), static_cast<uint32_t>(SMPP_ESME_RALYBND));
    EXPECT_EQ(seq(r), 5u);
    p.client.send(pdu(SMPP_ENQUIRE_LINK, 0, 10, ""));
    r = p.client.read_pdu(5000);
    EXPECT_EQ(cmd(r), SMPP_RESP | SMPP_ENQUIRE_LINK);
    EXPECT_EQ(seq(r), 10u);
    EXPECT_EQ(p.centre.read_pdu(200), "");
    // The partner goes: requests get 0x08 from the gateway, not silence.
    proxy_disconnect(partner_cc(out));
    for (uint32_t id : {SMPP_SUBMIT_SM, SMPP_QUERY_SM, 0x00000199u}) {
        SCOPED_TRACE(id);
        p.client.send(pdu(id, 0, 11, submit_body("1", "2", "late")));
        r = p.client.read_pdu(5000);
        EXPECT_EQ(cmd(r), id | SMPP_RESP);
        EXPECT_EQ(status(r), static_cast<uint32_t>(SMPP_ESME_RSYSERR));
        EXPECT_EQ(seq(r), 11u);
    }
    EXPECT_EQ(proxy_trnmap_size(partner_cc(out)), 0);
}

// A client writing one octet at a time: the PDU is whole when relayed.
TEST_P(RawProxy, OneOctetAtATime) {
    Centre centre;
    connector_t *out = partner(centre.port());
    connector_t *in = client_connector(out->name);
    Pair p = open_pair(in, centre);
    const std::string submit = submit_body("4930111", "4930222", "slow");
    const std::string whole = pdu(SMPP_SUBMIT_SM, 0, 12, submit);
    for (char ch : whole) {
        p.client.send(std::string(1, ch));
        usleep(2000);
    }
    std::string at_centre = p.centre.read_pdu(5000);
    ASSERT_EQ(cmd(at_centre), SMPP_SUBMIT_SM);
    EXPECT_EQ(body(at_centre), submit);
    p.centre.send(pdu(SMPP_RESP | SMPP_SUBMIT_SM, 0, seq(at_centre), cstr("S1")));
    std::string r = p.client.read_pdu(5000);
    EXPECT_EQ(seq(r), 12u);
}

// query_sm, cancel_sm and replace_sm go to the partner whose message-id
// prefix begins their id.
TEST_P(RawProxy, OperationsOnEarlierMessagesFollowTheIdPrefix) {
    Centre ca, cb;
    connector_t *a = partner(ca.port(), "A");
    connector_t *b = partner(cb.port(), "B");
    connector_t *in = client_connector(std::string(a->name) + "," + b->name + "/MULTI");
    Wire client = dial(smpp_test_port(in));
    ASSERT_TRUE(client.ok());
    client.send(pdu(SMPP_BIND_TRANSCEIVER, 0, 1, bind_body("alice", "secret", 0x34)));
    Wire sa = ca.accept_within(5000), sb = cb.accept_within(5000);
    ASSERT_TRUE(sa.ok() && sb.ok());
    for (Wire *w : {&sa, &sb}) {
        std::string bind = w->read_pdu(5000);
        ASSERT_EQ(cmd(bind), SMPP_BIND_TRANSCEIVER);
        w->send(pdu(SMPP_RESP | SMPP_BIND_TRANSCEIVER, 0, seq(bind), cstr("SMSC")));
    }
    // One answer however many partners answered.
    std::string r = client.read_pdu(5000);
    EXPECT_EQ(status(r), 0u);
    EXPECT_EQ(client.read_pdu(300), "");
    const struct {
        uint32_t id;
        std::string body;
        Wire *want;
    } cases[] = {
        {SMPP_CANCEL_SM,
         cstr("") + cstr("B123") + oct(1) + oct(1) + cstr("1") + oct(1) + oct(1) + cstr("2"), &sb},
        {SMPP_CANCEL_SM,
         cstr("") + cstr("A77") + oct(1) + oct(1) + cstr("1") + oct(1) + oct(1) + cstr("2"), &sa},
        {SMPP_QUERY_SM, cstr("B9") + oct(1) + oct(1) + cstr("1"), &sb},
    };
    uint32_t n = 20;
    for (const auto &c : cases) {
        SCOPED_TRACE(first_cstr(c.body.substr(c.id == SMPP_CANCEL_SM ? 1 : 0)));
        client.send(pdu(c.id, 0, n, c.body));
        Wire *other = c.want == &sa ? &sb : &sa;
        std::string got = c.want->read_pdu(5000);
        ASSERT_EQ(cmd(got), c.id);
        EXPECT_EQ(body(got), c.body);
        c.want->send(pdu(c.id | SMPP_RESP, 0, seq(got), ""));
        r = client.read_pdu(5000);
        EXPECT_EQ(cmd(r), c.id | SMPP_RESP);
        EXPECT_EQ(seq(r), n);
        EXPECT_EQ(other->read_pdu(100), "");
        n++;
    }
}

bool have(const char *program) {
    return system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// tshark reads both connections of a pairing: the same PDUs, the same
// fields, only the sequence numbers differ.
TEST_P(RawProxy, TsharkSeesTheSameBodiesOnBothConnections) {
    if (!have("tshark") || !have("text2pcap")) {
        if (getenv("VORN_REQUIRE_PEERS") != nullptr) FAIL() << "tshark or text2pcap missing";
        GTEST_SKIP() << "tshark or text2pcap missing";
    }
    Centre centre;
    connector_t *out = partner(centre.port());
    connector_t *in = client_connector(out->name);
    Transcript tc, ts;
    Pair p = open_pair(in, centre, 0, &tc, &ts);
    const std::string text = "\xC3\xA4 raw \x01\x02 octets";
    p.client.send(pdu(SMPP_SUBMIT_SM, 0, 7,
                      submit_body("4930111", "4930222", text, 0, 4) +
                          tlv(SMPP_TLV_SAR_MSG_REF_NUM, be(0x0102, 2))));
    std::string at_centre = p.centre.read_pdu(5000);
    p.centre.send(pdu(SMPP_RESP | SMPP_SUBMIT_SM, 0, seq(at_centre), cstr("X1")));
    p.client.read_pdu(5000);
    p.centre.send(pdu(SMPP_DELIVER_SM, 0, 55, submit_body("4930222", "4930111", "mo text")));
    std::string at_client = p.client.read_pdu(5000);
    p.client.send(pdu(SMPP_RESP | SMPP_DELIVER_SM, 0, seq(at_client), cstr("")));
    p.centre.read_pdu(5000);

    char tmpl[] = "/tmp/vorn-rawtshark-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // One capture per connection; the gateway's port is 2775 in both.
    auto fields = [&](const Transcript &t, const std::string &name) {
        std::ofstream f(dir + "/" + name + ".txt");
        for (const auto &entry : t.pdus) {
            const std::string &octets = entry.second;
            f << "000000";
            for (unsigned char ch : octets) {
                char hex[4];
                snprintf(hex, sizeof hex, " %02x", ch);
                f << hex;
            }
            f << "\n";
        }
        f.close();
        std::string cmdline = "text2pcap -q -T 40000,2775 '" + dir + "/" + name + ".txt' '" + dir +
                              "/" + name + ".pcap' >/dev/null 2>&1";
        EXPECT_EQ(system(cmdline.c_str()), 0);
        cmdline = "tshark -n -r '" + dir + "/" + name +
                  ".pcap' -d tcp.port==2775,smpp -T fields -E separator='|' -e smpp.command_id "
                  "-e smpp.source_addr -e smpp.destination_addr -e smpp.data_coding "
                  "-e smpp.message_id -e smpp.sar_msg_ref_num -e smpp.message "
                  "-e smpp.sequence_number 2>/dev/null";
        FILE *pipe = popen(cmdline.c_str(), "r");
        std::vector<std::string> rows;
        char line[4096];
        while (pipe != nullptr && fgets(line, sizeof line, pipe) != nullptr)
            if (strncmp(line, "0x", 2) == 0) rows.emplace_back(line);
        if (pipe != nullptr) pclose(pipe);
        return rows;
    };
    std::vector<std::string> client_rows = fields(tc, "client");
    std::vector<std::string> centre_rows = fields(ts, "centre");
    if (system(("rm -rf '" + dir + "'").c_str()) != 0) ADD_FAILURE() << dir;
    // bind, bind_resp, submit, resp, deliver, resp on each side.
    std::string all;
    for (const auto &r : client_rows) all += "client " + r;
    for (const auto &r : centre_rows) all += "centre " + r;
    ASSERT_EQ(client_rows.size(), 6u) << all;
    ASSERT_EQ(centre_rows.size(), 6u) << all;
    auto without_seq = [](const std::string &row) { return row.substr(0, row.rfind('|')); };
    for (size_t i = 2; i < 6; i++) {
        SCOPED_TRACE(client_rows[i]);
        EXPECT_EQ(without_seq(client_rows[i]), without_seq(centre_rows[i]));
    }
    EXPECT_NE(client_rows[2].find("4930222"), std::string::npos);
    EXPECT_NE(client_rows[3].find("X1"), std::string::npos);
    EXPECT_NE(client_rows[2].find("|7\n"), std::string::npos) << client_rows[2];
    EXPECT_NE(centre_rows[4].find("|55\n"), std::string::npos) << centre_rows[4];
}

// The bind, the partner binding with its own account, a submit and its
// answer, and either side's end ending the other. A raw PDU is no gateway
// message: none of it takes a message id from the synced store.
TEST_P(RawProxy, BindSubmitAndEitherSideLeaving) {
    Centre centre;
    connector_t *out = partner(centre.port());
    connector_t *in = client_connector(out->name);
    {
        int64_t id_before = 0, id_after = 0;
        char text[SEQNO_TEXT_SIZE];
        ASSERT_EQ(xgetseqno(&id_before, text), 0);
        Pair p = open_pair(in, centre);
        ASSERT_TRUE(p.client.ok() && p.centre.ok());
        const std::string submit = submit_body("4930111", "4930222", "raw hello");
        p.client.send(pdu(SMPP_SUBMIT_SM, 0, 7, submit));
        std::string at_centre = p.centre.read_pdu(5000);
        ASSERT_EQ(cmd(at_centre), SMPP_SUBMIT_SM);
        EXPECT_EQ(body(at_centre), submit);
        p.centre.send(pdu(SMPP_RESP | SMPP_SUBMIT_SM, 0, seq(at_centre), cstr("CENTRE-ID-1")));
        std::string r = p.client.read_pdu(5000);
        EXPECT_EQ(cmd(r), SMPP_RESP | SMPP_SUBMIT_SM);
        EXPECT_EQ(seq(r), 7u);
        EXPECT_EQ(body(r), cstr("CENTRE-ID-1"));
        ASSERT_EQ(xgetseqno(&id_after, text), 0);
        EXPECT_EQ(id_after, id_before + 1);
        // The client goes: the centre's connection ends with it.
        p.client = Wire();
        EXPECT_TRUE(p.centre.closed_within(3000));
    }
    ASSERT_TRUE(test_wait([&] { return all_free(out) && all_free(in); }, 5000));
    // The centre goes: the client's connection ends with it.
    Pair q = open_pair(in, centre);
    ASSERT_TRUE(q.client.ok() && q.centre.ok());
    q.centre = Wire();
    EXPECT_TRUE(q.client.closed_within(3000));
    // The partner whose centre went may be backing off; it is uncoupled.
    EXPECT_TRUE(test_wait(
        [&] { return cc_getproxystate(partner_cc(out)) == PROXY_FREE && all_free(in); }, 5000));
}

class RawProxyNpm : public RawProxyBase, public ::testing::WithParamInterface<bool> {
protected:
    static void SetUpTestSuite() { pki_ = tls_pki_create(); }
    static void TearDownTestSuite() {
        tls_pki_free(pki_);
        pki_ = nullptr;
    }
    static tls_pki_t *pki_;
};
tls_pki_t *RawProxyNpm::pki_ = nullptr;

// The npm smpp client through the raw proxy to the npm smpp centre: its
// bind answered by the centre's decision, its message id the centre's own;
// plain, and SMPPS on both connections.
TEST_P(RawProxyNpm, ClientThroughTheRawProxyToCentre) {
    REQUIRE_PEER();
    const bool tls = GetParam();
    ASSERT_TRUE(!tls || pki_ != nullptr);
    std::string config = R"({"id_prefix":"NPM-")";
    if (tls)
        config += R"(,"key":")" + pki_->path("server.key") + R"(","cert":")" +
                  pki_->path("server.crt") + "\"";
    node_peer server("smpp/server.cjs", {config + "}"});
    std::string line = server.wait_for("port", 10000);
    ASSERT_FALSE(line.empty());
    const int port = std::atoi(line.c_str() + line.find(':') + 1);
    const std::string name = uniq("rawp");
    connector_t *out = smpp_test_outgoing(
        name, port,
        [&](connector_settings_t *d) {
            qsp_option_add(&d->oh_default, KEY_USERNAME, "gwacct");
            qsp_option_add(&d->oh_default, KEY_PASSWORD, "gwpw");
            if (tls) d->sslinfo = ssl_init(nullptr, nullptr, pki_->path("ca.pem").c_str(), 0);
        },
        false);
    connectors_.push_back(out);
    ASSERT_TRUE(test_wait(
        [out] {
            connectorchild_t *cc = connector_getchild(out, 0);
            return cc != nullptr && cc_getstate(cc) == ZUVTHREADSTATE_IDLE;
        },
        5000));
    connector_t *in = smpp_test_incoming(uniq("rawc"), "", [&](connector_settings_t *d) {
        qsp_option_add(&d->oh_default, KEY_USERNAME, "gw");
        d->proxies = proxy_parse(name.c_str());
        d->proxies->flags |= PROXY_F_RAW;
        if (tls) d->sslinfo = ssl_init(pki_->path("server.pem").c_str(), nullptr, nullptr, 0);
    });
    connectors_.push_back(in);
    std::vector<std::string> args = {
        std::to_string(smpp_test_port(in)),
        R"([{"send":"bind_transceiver","params":{"system_id":"alice","password":"secret"}},)"
        R"( {"send":"enquire_link"},)"
        R"( {"send":"submit_sm","params":{"source_addr":"4930111","destination_addr":"4930222",)"
        R"(  "short_message":"via raw proxy","user_message_reference":77}}])"};
    if (tls) {
        args.push_back("tls");
        args.push_back("localhost");
    }
    node_peer client("smpp/client.cjs", args);
    EXPECT_NE(
        client.wait_for(R"("step":0,"pdu":{"command":"bind_transceiver_resp","status":0)", 10000),
        "");
    EXPECT_NE(client.wait_for(R"("step":1,"pdu":{"command":"enquire_link_resp","status":0)", 10000),
              "");
    std::string resp = client.wait_for(R"("step":2)", 10000);
    EXPECT_NE(resp.find(R"("command":"submit_sm_resp","status":0)"), std::string::npos) << resp;
    EXPECT_NE(resp.find(R"("message_id":"NPM-)"), std::string::npos) << resp;
    std::string got = server.wait_for(R"("recv":"submit_sm")", 10000);
    EXPECT_NE(got.find("4930222"), std::string::npos) << got;
    EXPECT_NE(got.find(R"("user_message_reference":77)"), std::string::npos) << got;
    // The centre saw the partner's account, and no enquire_link of the client.
    std::string bind = server.wait_for(R"("recv":"bind_transceiver")", 1000);
    EXPECT_NE(bind.find(R"("system_id":"gwacct")"), std::string::npos) << bind;
    EXPECT_EQ(server.count(R"("recv":"enquire_link")"), 0u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndSmpps, RawProxyNpm, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "Smpps" : "Plain";
                         });

}  // namespace
