// Least form of the delivery-report matcher until the records are matched:
// nothing matches; the call is recorded in the service journal.
#include "core/svcjournal.h"
#include "sessions/dlr.h"

extern "C" {

void dlrinfo_init(dlrinfo_t *dlrinfo) {
    if (dlrinfo == nullptr) return;
    dlrinfo->status = 0;
    dlrinfo->bufferedstatus = -1;
    dlrinfo->network_error = -1;
    vbuf_init0(&dlrinfo->err);
    vbuf_init0(&dlrinfo->keyword);
    vbuf_init0(&dlrinfo->username);
    dlrinfo->isadmin = 0;
}

void dlrinfo_destroy(dlrinfo_t *dlrinfo) {
    if (dlrinfo == nullptr) return;
    vbuf_freeptr(&dlrinfo->err);
    vbuf_freeptr(&dlrinfo->keyword);
    vbuf_freeptr(&dlrinfo->username);
}

int dlr_extract_and_send(connectorchild_t *, const char *sourceaddr, const char *destaddr,
                         dlrinfo_t *dlrinfo, qeid_t *) {
    if (dlrinfo == nullptr) return 0;
    svcjournal_add("dlr_extract_and_send %s %s keyword=%s status=%d user=%s admin=%d",
                   sourceaddr != nullptr ? sourceaddr : "-", destaddr != nullptr ? destaddr : "-",
                   vbuf_tostring(&dlrinfo->keyword), dlrinfo->status,
                   vbuf_tostring(&dlrinfo->username), dlrinfo->isadmin);
    return 0;
}

}  // extern "C"
