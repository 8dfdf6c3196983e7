// routetarget: life cycle. See routetarget.h.
#include "message/routetarget.h"

#include "foundation/lock.h"

extern "C" {

routetarget_t *routetarget_create(void) {
    auto *t = static_cast<routetarget_t *>(zuv_calloc(1, sizeof(routetarget_t)));
    t->indexlastout = -1;
    vbuf_init0(&t->username);
    return t;
}

void routetarget_free(routetarget_t *target) {
    if (!target) return;
    pbuf_free(target->outs);
    pbuf_free(target->options);
    vbuf_freeptr(&target->username);
    zuv_free(target);
}

}  // extern "C"
