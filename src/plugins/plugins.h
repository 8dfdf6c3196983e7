// plugins: what start-up, refresh and shutdown ask of the plug-in host
// (plugins/host.h), the named HTTP services and the fork helper.
//
// Least form of the services: none exists yet; every call does nothing and
// reports success.
#pragma once

#include "plugins/dll_connector.h"
#include "plugins/host.h"
#include "plugins/ixo.h"

struct dynconf3_t;

extern "C" {

// Named HTTP services.
void services_init(void);
int services_create_all(dynconf3_t *dc3);
void services_stop_all(void);
void services_cleanup(void);

}  // extern "C"
