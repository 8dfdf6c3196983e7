// An SMTP connector that delivers by MX over the queue store of an HTTP
// storage service (the test service tests/support/qeservice): its instance
// finds its queue empty and fetches from the service, takes the entry with
// the domain it belongs to, delivers it to that domain's mail exchanger
// (dnsmasq on 127.0.0.1 names it; a scripted SMTP server answers) and
// removes it from the service.
#include <gtest/gtest.h>

#include <string>

#include "conntest.h"
#include "core/connector/connector.h"
#include "core/queue/queues.h"
#include "core/connector/svcjournal.h"
#include "daemon/conf_fixture.h"
#include "dnsmasq.h"
#include "foundation/dns.h"
#include "foundation/url.h"
#include "message/qsp.h"
#include "node_peer.h"
#include "plugins/qestore_service.h"
#include "plugins/services.h"
#include "smtp/smtp_fixture.h"
#include "smtp/smtp_script.h"
#include "store/qestore.h"

namespace {

int ended(connector_t *c, const std::string &id) {
    const std::string prefix = std::string("end (") + c->name + ",0) " + id + " ";
    auto lines = svcjournal_find(prefix);
    return lines.empty() ? -1 : atoi(lines[0].c_str() + prefix.size());
}

class QeServiceMx : public conftest::ConfFixture {
protected:
    std::unique_ptr<node_peer> svc;
    dynconf3_t *dc3 = nullptr;

    void TearDown() override {
        qe_db_setbackend(BACKEND_LEVELDB);
        qe_db_setops(nullptr);
        qe_service_set(nullptr);
        qe_db_set_service_ops(nullptr);
        services_stop_all();
        services_cleanup();
        dynconf3_discard(dc3);
        if (svc) svc->stop();
        dns_set_resolver(nullptr, 0);
        dns_config_clear();
        ConfFixture::TearDown();
    }
    std::string state() {
        node_peer get("../support/qeservice/state.js",
                      std::vector<std::string>{std::to_string(port)});
        return get.wait_for("{", 5000);
    }
    int port = 0;
};

TEST_F(QeServiceMx, MailConnectorFetchesFromTheServiceAndDelivers) {
    if (!node_peer::available("smpp")) GTEST_SKIP() << "node missing: run scripts/peers.sh";
    testsupport_init();
    qsp_init_options();  // the entries go to the service under their keyword names
    svcjournal_take();
    svc = std::make_unique<node_peer>("../support/qeservice/qeservice.js",
                                      std::vector<std::string>{"--lease", "30"});
    const std::string line = svc->wait_for("port ", 10000);
    ASSERT_FALSE(line.empty());
    port = atoi(line.c_str() + 5);
    services_init();
    dc3 =
        build("SERVICE qs <\nURL=http://127.0.0.1:" + std::to_string(port) + "\nINSTANCES=2\n>\n");
    ASSERT_NE(dc3, nullptr);
    ASSERT_EQ(services_create_all(dc3), 0);
    qestore_service_register();
    ASSERT_EQ(qe_db_use_service(dynconf3_find_section(dc3, CONF_SECTION_SERVICE, "qs")), 0);

    timing_override fast(0, 0, 100, 20);
    scripted_t srv;
    testsupport::dnsmasq_child dns(
        "local=/test/\nmx-host=one.test,mx.one.test,10\nhost-record=mx.one.test,127.0.0.1\n");
    ASSERT_GT(dns.port(), 0);
    dns_set_resolver("127.0.0.1", dns.port());
    dns_config_clear();
    dns_config_domain("one.test", -1, -1, -1, -1, srv.peer.port());
    dns_destroy();
    dns_init_values();
    connector_t *c =
        test_connector(smtp_name("qsmx"), CONNECTOR_TYPE_OUTGOING, 1, [](connector_settings_t *d) {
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
    // Queued into the service, nothing of it kept here.
    ASSERT_EQ(connector_addqe(c, smtp_qe("a@gw.example", "bob@one.test", "hello", "S1")), 0);
    EXPECT_EQ(connector_queuesize(c, 0, 0), 0);
    EXPECT_NE(state().find("\"id\":\"S1\""), std::string::npos) << state();
    ASSERT_EQ(connector_register_outgoing(c), 0);
    ASSERT_TRUE(test_wait([&] { return ended(c, "S1") >= 0; }, 15000)) << state();
    EXPECT_EQ(ended(c, "S1"), 1);
    EXPECT_EQ(srv.script.count("RCPT TO:<bob@one.test>"), 1);
    EXPECT_NE(srv.script.data().find("hello"), std::string::npos) << srv.script.data();
    EXPECT_TRUE(test_stop_threads(c, 8000));
    EXPECT_TRUE(
        test_wait([&] { return state().find("\"entries\":[]") != std::string::npos; }, 5000))
        << state();
}

}  // namespace
