// queuesvc: see queuesvc.h.
#include "core/queue/queuesvc.h"
#include "core/connector/upcalls.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/connector/svcjournal.h"

namespace {

// Empty text becomes a dash as well as null, so the journal line's last field is not left blank.
const char *text_or_dash(const char *s) {
    return s != nullptr && *s != '\0' ? s : "-";
}

}  // namespace

extern "C" {

int access_getpermission(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    // The user is looked up and read under one hold of userlock; only the copied mask outlives it.
    mutex_lock(cc->userlock);
    auto *au = static_cast<accessuser_t *>(cc->au);
    int perms = au != nullptr ? au->perms : 0;
    mutex_unlock(cc->userlock);
    return perms;
}

// The status goes into the journal line only, while flags, errcode and reason reach both logs. A
// null cc is journalled as a dash but still passed on to connector_log_qe.
void connector_log_qe_event(connectorchild_t *cc, int event, QE *qe, int flags, int status,
                            int errcode, const char *reason) {
    svcjournal_add("event %s %d %s 0x%x %d %d %s", cc != nullptr ? cc->nameno : "-", event,
                   qe_id_s(qe), flags, status, errcode, text_or_dash(reason));
    connector_log_qe(cc, static_cast<connector_event_t>(event), qe,
                     logdata_create2(flags, errcode, reason));
}

int (*cc_proxyflags_test)(connectorchild_t *cc) = nullptr;

int cc_getproxyflags(connectorchild_t *cc) {
    return cc_proxyflags_test != nullptr ? cc_proxyflags_test(cc) : cc_proxyflags_real(cc);
}

}  // extern "C"
