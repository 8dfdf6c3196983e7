// plugins: what start-up, refresh and shutdown ask of the plug-in host
// (plugins/host.h), the named HTTP services (plugins/services.h) and the
// fork helper.
//
// Least form of the fork helper: none exists yet; every call does nothing
// and reports success.
#pragma once

#include "plugins/host.h"
#include "plugins/services.h"

struct dynconf3_t;

extern "C" {

// The fork helper process (daemon mode only).
int ixohelper_init(void);
void ixohelper_shutdown(void);

}  // extern "C"
