// connload_ucpmaps: the hooks through which the connector section loader
// builds the UCP driver's code maps. The driver fills them when it
// registers; the loader, which may not include a driver, calls them.
#pragma once

#include "core/connector/connector.h"

struct dynconf3_t;

extern "C" {

// The maps its connector keys and general keys name; a null entry is
// skipped. Each works on the settings draft of the section being built.
struct connload_ucp_maps_t {
    // Every UCP section: the draft's built-in rows and, once per process,
    // the tables of the general keys of dc3 (global_mers_file: the general
    // UCP_MERR_TO_MERS_MAP). 0, or -1 when a general file could not be read.
    int (*load_maps)(connector_settings_t *draft, dynconf3_t *dc3, const char *global_mers_file);
    // The readers of the connector keys SMPP_ESME_TO_UCP_EC_MAP,
    // SMPP_NEC_TO_UCP_MAP and UCP_MERR_TO_MERS_MAP: 0, or -1 when the file
    // cannot be read or a line of it is refused (the rows before it stay).
    int (*read_esme_to_ec_map)(connector_settings_t *draft, const char *file);
    int (*read_smpp_nec_to_ucp_map)(connector_settings_t *draft, const char *file);
    int (*read_merr_to_mers_map)(connector_settings_t *draft, const char *file);
    // After every build pass that was not refused, with its configuration.
    void (*populate_network_tree)(dynconf3_t *dc3);
};
extern connload_ucp_maps_t connload_ucp_maps;

}  // extern "C"
