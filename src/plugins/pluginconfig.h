// pluginconfig: loading the library of a C plug-in and the availability
// table that tells which function numbers a plug-in serves.
//
// Libraries load only from the configured place: a name without "/" lies
// below VORNDIR, and the library registry (foundation/dll.h) refuses a file
// that another user could change, since whoever can write it runs code in
// the daemon.
#pragma once

#include "core/connector/plugintype.h"

extern "C" {

// Loads the record's file as a library of kind C and fills its queue's
// entry points and availability table: 1, or 0 when it cannot be loaded.
int http_pluginconfig_open(http_pluginconfig_t *config);

// The plug-in's kind (HTTP_PLUGIN_LANG_*).
int http_pluginconfig_lang(const http_pluginconfig_t *config);

// 0 or 1: whether the plug-in serves function (1..25); kind C before its
// library is open counts as serving everything.
int pluginconfig_have_function(const http_pluginconfig_t *config, int function);

// Exact log texts.
namespace pluginconfig_msg {
constexpr const char *CANT_OPEN = "%s: Can't open library: %s\n";
constexpr const char *LOADED = "%s: Loaded library `%s'\n";
}  // namespace pluginconfig_msg

}  // extern "C"
