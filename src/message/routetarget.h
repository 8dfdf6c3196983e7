// routetarget: where a routing decision sends a message, with the settings it
// writes into it. So far the fields that keyword sessions store and the
// least form of adding an outgoing connector; routing lists, load balancing,
// URLs and connector groups join later.
#pragma once

#include "message/qspoption.h"
#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

struct connector_t;

extern "C" {

struct routetarget_t {
    int lb;            // 1: load balancing over outs
    int indexlastout;  // the position in outs chosen last; -1 none
    pbuf_t *outs;      // connector_t references in order, not owned
    vbuf_t username;
    pbuf_t *options;  // owned qsp_option_t: the SET: options, values as strings
};

routetarget_t *routetarget_create(void);
void routetarget_free(routetarget_t *target);

// Log texts of this module.

}  // extern "C"
