// routetarget: where a routing decision sends a message, with the settings it
// writes into it: outgoing connectors (or one connector group), load
// balancing, the user name, a URL, a plug-in argument and the SET: options.
// Routing-list entries own one each; keyword sessions and the
// concatenated-message route memory keep copies (routetarget_dup).
#pragma once

#include "foundation/lock.h"
#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"
#include "message/qspoption.h"

struct connector_t;
struct connectorgroup_t;
struct url_t;

extern "C" {

struct routetarget_t {
    int lb;            // 1: load balancing over outs
    int indexlastout;  // the position in outs chosen last; -1 none
    mutex_t *lock;     // serialises the connector choice (indexlastout)
    pbuf_t *outs;      // connector_t references in order, not owned
    url_t *url;        // owned, or null
    char *pluginarg;   // owned, or null
    vbuf_t username;
    pbuf_t *options;          // owned qsp_option_t: the SET: options, values as strings
    connectorgroup_t *group;  // not owned; a target has outs or a group, never both
};

routetarget_t *routetarget_create(void);
// A new target with the same outs, username and SET: options; lb 0 and no
// URL, plug-in argument or group. A null target gives an empty one.
routetarget_t *routetarget_dup(const routetarget_t *target);
void routetarget_free(routetarget_t *target);
// Release function for pbuf and list items.
void routetarget_free_void(void *target);

}  // extern "C"
