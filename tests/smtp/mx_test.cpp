// MX delivery: two test domains whose mail exchangers dnsmasq on 127.0.0.1
// names, both served by a scripted server on the DOMAIN sections' PORT. A
// change of domain ends the session with QUIT; the server's idle close ends
// only the connection; every mail arrives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/connector/svcjournal.h"
#include "foundation/dns.h"
#include "foundation/timeutil.h"
#include "foundation/url.h"
#include "dnsmasq.h"
#include "smtp_fixture.h"
#include "smtp_script.h"

namespace {

using testsupport::dnsmasq_child;

int ended(connector_t *c, const std::string &id) {
    std::string prefix = std::string("end (") + c->name + ",0) " + id + " ";
    auto lines = svcjournal_find(prefix);
    if (lines.empty()) return -1;
    return atoi(lines[0].c_str() + prefix.size());
}

void queue(connector_t *c, QE *qe) {
    list_insert(connector_getqueue_for(c, 1, nullptr, nullptr), qe);
    connector_wakeup(c, 0);
}

// Two test domains on the scripted server, and an MX connector with one
// instance; mails get no retry.
class SmtpMx : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport_init();
        svcjournal_take();
        ASSERT_GT(dns_.port(), 0);
        dns_set_resolver("127.0.0.1", dns_.port());
        dns_config_clear();
        dns_config_domain("one.test", -1, -1, -1, -1, srv.peer.port());
        dns_config_domain("two.test", -1, -1, -1, -1, srv.peer.port());
        dns_destroy();
        dns_init_values();
        c = test_connector(smtp_name("mx"), CONNECTOR_TYPE_OUTGOING, 1,
                           [](connector_settings_t *d) {
                               d->protocol = CONNPROTO_SMTP;
                               d->hooks = connector_hooks_t{};
                               d->supported_output_encodings = 0x28;
                               d->default_charcode_text_out = 3;
                               d->idletimeout = 300;
                               d->retrytime = 1;
                               d->qemaxtries = 1;
                               free(d->address);
                               d->address = xstrdup("MX");
                               qsp_option_replace(&d->oh_default, QSP_KW_DOMAIN, "gw.example");
                               smtp_install(d);
                           });
        connector_setflags(c, 0, CONNECTOR_F0_MX);
        url_free(c->full_url);
        c->full_url = nullptr;
        ASSERT_EQ(connector_register_outgoing(c), 0);
    }
    void TearDown() override {
        if (c != nullptr) {
            EXPECT_TRUE(test_stop_threads(c, 8000));
        }
        dns_set_resolver(nullptr, 0);
        dns_config_clear();
    }
    bool delivered(const char *from, const char *to, const char *id) {
        queue(c, smtp_qe(from, to, id, id));
        return test_wait([&] { return ended(c, id) >= 0; }, 10000) && ended(c, id) == 1;
    }
    // The index of the first command that is exactly line, or -1.
    int command_at(const std::string &line) {
        const auto cmds = srv.script.commands();
        for (size_t i = 0; i < cmds.size(); i++)
            if (cmds[i] == line) return static_cast<int>(i);
        return -1;
    }

    timing_override fast{0, 0, 100, 20};
    scripted_t srv;
    dnsmasq_child dns_{
        "local=/test/\nmx-host=one.test,mx.one.test,10\n"
        "host-record=mx.one.test,127.0.0.1\nmx-host=two.test,mx.two.test,10\n"
        "host-record=mx.two.test,127.0.0.1\n"};
    connector_t *c = nullptr;
};

// The sessions a domain has open or reserved, and whether it rests after a
// failure.
struct domain_state_t {
    int sessions;
    bool resting;
};
domain_state_t domain_state(const char *name) {
    domaininfo_t *d = dns_getlockeddomain(name, nullptr);
    const domain_state_t s{
        d->sessions, __atomic_load_n(&d->holduntil, __ATOMIC_RELAXED) > get_timing_secs(nullptr)};
    dns_domainunlock(d);
    return s;
}

TEST_F(SmtpMx, DomainChangeSaysQuit) {
    ASSERT_TRUE(delivered("a@gw.example", "bob@one.test", "M1"));
    ASSERT_TRUE(delivered("a@gw.example", "carol@two.test", "M2"));
    EXPECT_EQ(srv.peer.connections(), 2);
    // The first session ended with QUIT before the second domain's mail.
    const int quit = command_at("QUIT");
    EXPECT_GT(quit, 0);
    EXPECT_GT(command_at("RCPT TO:<carol@two.test>"), quit);
}

// The server's idle time-out ends a domain's session with its parting 421:
// the next mail for the domain goes out on a new connection at its one
// try, the domain neither rests nor gains or loses a session, and a change
// of domain afterwards still says QUIT and gives the session back.
TEST_F(SmtpMx, IdleCloseKeepsTheDomain) {
    ASSERT_TRUE(delivered("a@gw.example", "bob@one.test", "K1"));
    EXPECT_EQ(domain_state("one.test").sessions, 1);
    srv.peer.send_raw("421 4.4.2 mx.one.test idle timeout\r\n");
    srv.peer.close_all();
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_TRUE(test_wait([&] { return smtp_server_spoke(cc); }, 5000));
    ASSERT_TRUE(delivered("a@gw.example", "dave@one.test", "K2"));
    EXPECT_EQ(srv.peer.connections(), 2);
    EXPECT_EQ(srv.script.count("RCPT TO:<dave@one.test>"), 1);
    EXPECT_EQ(domain_state("one.test").sessions, 1);
    EXPECT_FALSE(domain_state("one.test").resting);

    ASSERT_TRUE(delivered("a@gw.example", "carol@two.test", "K3"));
    EXPECT_EQ(srv.peer.connections(), 3);
    const int quit = command_at("QUIT");
    EXPECT_GT(quit, command_at("RCPT TO:<dave@one.test>"));
    EXPECT_GT(command_at("RCPT TO:<carol@two.test>"), quit);
    EXPECT_EQ(domain_state("one.test").sessions, 0);
    EXPECT_EQ(domain_state("two.test").sessions, 1);
}

}  // namespace
