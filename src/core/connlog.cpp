// connlog: least form of the connector event log (see connlog.h).
#include "core/connlog.h"

#include <cstdlib>

#include "core/connector.h"
#include "core/svcjournal.h"
#include "foundation/log.h"

extern "C" {

logdata_t *logdata_create1(int flags, int errcode) {
    return logdata_create2(flags, errcode, nullptr);
}

// Only the pointer to reason is kept, so the text must stay valid until the record has been
// logged; calloc leaves qe null until connector_log_qe sets it.
logdata_t *logdata_create2(int flags, int errcode, const char *reason) {
    auto *l = static_cast<logdata_t *>(calloc(1, sizeof(logdata_t)));
    if (l == nullptr) abort();
    l->flags = flags;
    l->errcode = errcode;
    l->reason = reason != nullptr && *reason != '\0' ? reason : nullptr;
    return l;
}

void logdata_free(logdata_t *logdata) {
    free(logdata);
}

void connector_log(int level, int event, connectorchild_t *cc, logdata_t *logdata) {
    if (logdata == nullptr) return;
    svcjournal_add("connector_log %s level=%d event=%d code=%d flags=0x%x reason=%s",
                   cc != nullptr && cc->nameno != nullptr ? cc->nameno : "-", level, event,
                   logdata->errcode, logdata->flags,
                   logdata->reason != nullptr ? logdata->reason : "");
    // The record ends here, so a caller needs a new one for each event and must not free it
    // afterwards.
    logdata_free(logdata);
}

void connector_log_qe(connectorchild_t *cc, int event, QE *qe, logdata_t *logdata) {
    if (logdata == nullptr) return;
    // The entry is attached for the record's lifetime only; the journal line that connector_log
    // writes does not mention it.
    logdata->qe = qe;
    connector_log(XLOG_INFO, event, cc, logdata);
}

}  // extern "C"
