// routetarget: life cycle. See routetarget.h.
#include "message/routetarget.h"

#include <cstdlib>
#include <cstring>

#include "foundation/url.h"

extern "C" {

// Creates, copies and frees route targets. A new target starts zeroed apart from its lock, its
// empty username and indexlastout at -1. A copy is built on such a new target, so it has its own
// lock and no connector chosen yet.
routetarget_t *routetarget_create(void) {
    auto *t = static_cast<routetarget_t *>(zuv_calloc(1, sizeof(routetarget_t)));
    t->indexlastout = -1;
    t->lock = mutex_create();
    vbuf_init0(&t->username);
    return t;
}

routetarget_t *routetarget_dup(const routetarget_t *target) {
    routetarget_t *t = routetarget_create();
    if (target == nullptr) return t;
    if (target->outs != nullptr) {
        // The connectors stay shared, hence PBUF_NOFREE; an empty list still asks for room for 2.
        t->outs =
            pbuf_create(pbuf_size(target->outs) > 0 ? pbuf_size(target->outs) : 2, 0, PBUF_NOFREE);
        for (int i = 0; i < pbuf_size(target->outs); i++)
            pbuf_append(t->outs, pbuf_getat(target->outs, i));
    }
    if (vbuf_length(&target->username) > 0) vbuf_appendbuf(&t->username, &target->username);
    if (target->options != nullptr) {
        // Each option is duplicated because both lists release their own; shared pointers would be
        // freed twice.
        t->options = pbuf_create(pbuf_size(target->options) > 0 ? pbuf_size(target->options) : 2, 0,
                                 qsp_option_free_void);
        for (int i = 0; i < pbuf_size(target->options); i++)
            pbuf_append(
                t->options,
                qsp_option_dup(static_cast<qsp_option_t *>(pbuf_getat(target->options, i))));
    }
    return t;
}

void routetarget_free(routetarget_t *target) {
    if (!target) return;
    pbuf_free(target->outs);
    pbuf_free(target->options);
    url_free(target->url);
    free(target->pluginarg);
    vbuf_freeptr(&target->username);
    mutex_destroy(target->lock);
    // Pairs with zuv_calloc in routetarget_create; the group is not owned and stays untouched.
    zuv_free(target);
}

void routetarget_free_void(void *target) {
    routetarget_free(static_cast<routetarget_t *>(target));
}

}  // extern "C"
