// dnsconf: hands the DOMAIN sections of a configuration to the mail-domain
// cache of the foundation, which knows nothing of the configuration engine.
#pragma once

struct dynconf3_t;

extern "C" {
// Builds the mail-domain table once: the "*" section sets the defaults of
// every domain, each named section the limits of its domain.
void dns_init(dynconf3_t *conf);
}
