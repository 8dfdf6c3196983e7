// plugins: what start-up, refresh and shutdown ask of the plug-in host
// (plugins/host.h), the named HTTP services (plugins/services.h) and the
// fork helper (plugins/ixo.h).
#pragma once

#include "plugins/dll_connector.h"
#include "plugins/host.h"
#include "plugins/ixo.h"
#include "plugins/services.h"
