// MX delivery: two test domains whose mail exchangers dnsmasq on 127.0.0.1
// names, both served by a scripted server on the DOMAIN sections' PORT. A
// change of domain ends the session with QUIT; every mail arrives.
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

TEST(SmtpMx, DomainChangeSaysQuit) {
    testsupport_init();
    svcjournal_take();
    timing_override fast(0, 0, 100, 20);
    scripted_t srv;
    dnsmasq_child dns(
        "local=/test/\nmx-host=one.test,mx.one.test,10\n"
        "host-record=mx.one.test,127.0.0.1\nmx-host=two.test,mx.two.test,10\n"
        "host-record=mx.two.test,127.0.0.1\n");
    ASSERT_GT(dns.port(), 0);
    dns_set_resolver("127.0.0.1", dns.port());
    dns_config_clear();
    dns_config_domain("one.test", -1, -1, -1, -1, srv.peer.port());
    dns_config_domain("two.test", -1, -1, -1, -1, srv.peer.port());
    dns_destroy();
    dns_init_values();
    connector_t *c =
        test_connector(smtp_name("mx"), CONNECTOR_TYPE_OUTGOING, 1, [](connector_settings_t *d) {
            d->protocol = CONNPROTO_SMTP;
            d->hooks = connector_hooks_t{};
            d->supported_output_encodings = 0x28;
            d->default_charcode_text_out = 3;
            d->idletimeout = 300;
            d->retrytime = 1;
            free(d->address);
            d->address = xstrdup("MX");
            qsp_option_replace(&d->oh_default, QSP_KW_DOMAIN, "gw.example");
            smtp_install(d);
        });
    connector_setflags(c, 0, CONNECTOR_F0_MX);
    url_free(c->full_url);
    c->full_url = nullptr;
    ASSERT_EQ(connector_register_outgoing(c), 0);
    queue(c, smtp_qe("a@gw.example", "bob@one.test", "1", "M1"));
    ASSERT_TRUE(test_wait([&] { return ended(c, "M1") >= 0; }, 10000));
    queue(c, smtp_qe("a@gw.example", "carol@two.test", "2", "M2"));
    ASSERT_TRUE(test_wait([&] { return ended(c, "M2") >= 0; }, 10000));
    EXPECT_EQ(ended(c, "M1"), 1);
    EXPECT_EQ(ended(c, "M2"), 1);
    EXPECT_EQ(srv.peer.connections(), 2);
    // The first session ended with QUIT before the second domain's mail.
    auto cmds = srv.script.commands();
    size_t quit = 0, second = 0;
    for (size_t i = 0; i < cmds.size(); i++) {
        if (cmds[i] == "QUIT" && quit == 0) quit = i;
        if (cmds[i] == "RCPT TO:<carol@two.test>") second = i;
    }
    EXPECT_GT(quit, 0u);
    EXPECT_GT(second, quit);
    EXPECT_TRUE(test_stop_threads(c, 8000));
    dns_set_resolver(nullptr, 0);
    dns_config_clear();
}

}  // namespace
