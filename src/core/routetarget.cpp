// routetarget: life cycle and outgoing connectors. See routetarget.h.
#include "core/routetarget.h"

#include "core/connector.h"
#include "foundation/lock.h"
#include "foundation/log.h"

extern "C" {

routetarget_t *routetarget_create(void) {
    auto *t = static_cast<routetarget_t *>(zuv_calloc(1, sizeof(routetarget_t)));
    // Zero is a valid position in outs, so the cleared memory alone would claim that a first
    // choice was already made.
    t->indexlastout = -1;
    vbuf_init0(&t->username);
    return t;
}

void routetarget_free(routetarget_t *target) {
    if (!target) return;
    // rle_addout creates outs with PBUF_NOFREE, so this frees the list and leaves the connectors
    // alone.
    pbuf_free(target->outs);
    pbuf_free(target->options);
    vbuf_freeptr(&target->username);
    zuv_free(target);
}

void rle_addout(routetarget_t *target, const char *outname, const char *filename) {
    if (!target || !outname) return;
    connector_t *c = connector_getbyname(outname);
    if (!c) {
        xlog(XLOG_WARNING, ROUTETARGET_MSG_NO_CONNECTOR, __func__, filename ? filename : "",
             filename ? ": " : "", outname);
        return;
    }
    // Created with the first known connector; until then outs stays null.
    if (!target->outs) target->outs = pbuf_create(2, 0, PBUF_NOFREE);
    pbuf_append(target->outs, c);
}

}  // extern "C"
