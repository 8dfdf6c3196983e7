// routeout: the outgoing connectors of a route target, by name.
#include "core/connector.h"
#include "core/routing.h"
#include "foundation/log.h"

extern "C" {

void rle_addout(routetarget_t *target, const char *outname, const char *filename) {
    if (!target || !outname) return;
    connector_t *c = connector_getbyname(outname);
    if (!c) {
        xlog(XLOG_WARNING, ROUTETARGET_MSG_NO_CONNECTOR, __func__, filename ? filename : "",
             filename ? ": " : "", outname);
        return;
    }
    if (!target->outs) target->outs = pbuf_create(2, 0, PBUF_NOFREE);
    pbuf_append(target->outs, c);
}

}  // extern "C"
