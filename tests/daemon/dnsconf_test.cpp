// The DOMAIN sections of server.cfg reach the mail-domain cache.
#include "config/dnsconf.h"

#include "conf_fixture.h"
#include "foundation/dns.h"

namespace {

class DnsConf : public conftest::ConfFixture {
protected:
    void TearDown() override {
        dns_destroy();
        dns_config_clear();
        ConfFixture::TearDown();
    }
    domaininfo_t *domain(const char *name) {
        domaininfo_t *d = dns_getlockeddomain(name, nullptr);
        dns_domainunlock(d);
        return d;
    }
};

TEST_F(DnsConf, StarSectionSetsDefaultsNamedSectionsOverride) {
    dynconf3_t *dc3 = build(
        "DOMAIN * <\nRETRYTIME=600\nPORT=587\n>\n"
        "DOMAIN slow.example <\nSESSIONS=2\nMAILSPERSESSION=5\n>\n");
    ASSERT_NE(dc3, nullptr);
    conftest::conf_guard g{dc3};
    dns_init(dc3);

    domaininfo_t *other = domain("other.example");
    EXPECT_EQ(other->retrytime, 600);
    EXPECT_STREQ(vbuf_tostring(&other->port), "587");
    EXPECT_EQ(other->maxsessions, 1);
    EXPECT_EQ(other->flags & DOMAININFO_CONFIGURED, 0);

    domaininfo_t *slow = domain("slow.example");
    EXPECT_NE(slow->flags & DOMAININFO_CONFIGURED, 0);
    EXPECT_EQ(slow->maxsessions, 2);
    EXPECT_EQ(slow->mailspersession, 5);
    EXPECT_EQ(slow->retrytime, 600);
    EXPECT_STREQ(vbuf_tostring(&slow->port), "587");
}

TEST_F(DnsConf, NoDomainSectionsGiveTheBuiltInDefaults) {
    dynconf3_t *dc3 = build("LOGLEVEL=INFO\n");
    ASSERT_NE(dc3, nullptr);
    conftest::conf_guard g{dc3};
    dns_init(dc3);
    domaininfo_t *d = domain("plain.example");
    EXPECT_EQ(d->retrytime, 300);
    EXPECT_STREQ(vbuf_tostring(&d->port), "25");
}

}  // namespace
