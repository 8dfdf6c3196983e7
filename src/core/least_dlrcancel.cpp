// Least forms of cancel requests against report records: no record
// matches and nothing goes to the next hop.
#include <cstdlib>

#include "core/dlr.h"

extern "C" pbuf_t *dlr_delete_qe(connectorchild_t *, const char *, const char *, const char *,
                                 pbuf_t **forwarded) {
    if (forwarded != nullptr) *forwarded = nullptr;
    return nullptr;
}

extern "C" void dlr_forward_cancel(connectorchild_t *, pbuf_t *, int, int) {}

extern "C" void dlr_delete_for_user(connectorthread_t *) {}

extern "C" void dlr_messageinfo_free(void *p) {
    auto *info = static_cast<dlr_messageinfo_t *>(p);
    if (info == nullptr) return;
    free(info->id);
    free(info->keyword);
    free(info->destaddr);
    free(info->sourceaddr);
    free(info->qeid_s);
    free(info);
}
