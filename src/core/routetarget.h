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
// Adds the connector of that name to outs; a name no connector has is left
// out with a WARNING. filename only decorates the message and may be null.
void rle_addout(routetarget_t *target, const char *outname, const char *filename);

// Log texts of this module.
#define ROUTETARGET_MSG_NO_CONNECTOR "%s: %s%sunknown connector `%s' left out\n"

}  // extern "C"
