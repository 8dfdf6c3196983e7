// Life cycle of the delivery-report record.
#include "sessions/dlrtype.h"

#include <cstdlib>
#include <initializer_list>

#include "foundation/lock.h"

extern "C" {

dlr_t *dlr_create(void) {
    // Zeroed memory leaves the strings null, which free() accepts, and the times 0, meaning unset.
    auto *dlr = static_cast<dlr_t *>(zuv_calloc(1, sizeof(dlr_t)));
    qsp_oh_init(&dlr->options, 0);
    return dlr;
}

void dlr_free(dlr_t *dlr) {
    if (!dlr) return;
    // These go through plain free(), unlike the record itself, so strings stored here must be
    // allocated to match.
    for (char *s :
         {dlr->sourceaddr, dlr->destaddr, dlr->keyword, dlr->keywordin, dlr->connectorname,
          dlr->route, dlr->xusername, dlr->dlraddress, dlr->dlrpid, dlr->remoteip})
        free(s);
    vbuf_destroy(dlr->sourceaddrin.address);
    vbuf_destroy(dlr->destaddrin.address);
    pbuf_free(dlr->parts);
    // The options are embedded in the record, so they must be destroyed before it.
    qsp_oh_destroy(&dlr->options);
    zuv_free(dlr);
}

}  // extern "C"
