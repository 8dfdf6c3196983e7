/*
 * Clears the mail-domain settings, walks the DOMAIN sections passing five integer limits of each
 * to the DNS code, then calls dns_init_values.
 */
#include "config/dnsconf.h"

#include <cstdint>

#include "config/dynconf.h"
#include "foundation/dns.h"

namespace {

// A negative value tells the cache that the key is not set.
int section_value(conf_section_t *section, conf_name_t name) {
    int64_t v = dynconf3_section_get_long_value(section, name, -1);
    // Checked before the cast, so 2147483648 counts as not set instead of being narrowed; 0 stays
    // a set value.
    return v < 0 || v > INT32_MAX ? -1 : static_cast<int>(v);
}

void add_section(const char *name, conf_section_t *section, void *) {
    if (!name || !section) return;
    dns_config_domain(name, section_value(section, CONF_DOMAIN_SESSIONS),
                      section_value(section, CONF_DOMAIN_MAILSPERSESSION),
                      section_value(section, CONF_DOMAIN_MAILSPERMINUTE),
                      section_value(section, CONF_DOMAIN_RETRYTIME),
                      section_value(section, CONF_DOMAIN_PORT));
}

}  // namespace

extern "C" void dns_init(dynconf3_t *conf) {
    // A null conf skips both the clearing and the walk, leaving just dns_init_values to run.
    if (conf) {
        dns_config_clear();
        dynconf3_foreach_section(conf, CONF_SECTION_DOMAIN, add_section, nullptr);
    }
    dns_init_values();
}
