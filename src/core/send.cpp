#include "core/send.h"

#include "core/connector.h"
#include "core/qeutil.h"
#include "core/queues.h"
#include "core/queuesvc.h"

extern "C" {

int connector_getprotocolid(connector_t *connector, QE *qe, int defvalue) {
    return connector_fqeoption_getint(connector, qe, QSP_KW_PROTOCOLID, defvalue);
}

int connector_dlrvalue(connectorchild_t *, QE *qe, const char *, const char *) {
    return qe_option_getint(qe, QSP_KW_DLR, 0);
}

void connector_terminateqe2(connectorchild_t *cc, QE *qe, int event, int event_flags, int status,
                            int errorcode, const char *errbuf) {
    if (qe == nullptr) return;
    qe_option_replaceint(qe, QSP_KW_STATUS, status);
    connector_log_qe_event(cc, event, qe, event_flags, status, errorcode, errbuf);
    connector_unmerge(cc, qe);
    // A merged entry ends together with its parts; they hold no list place.
    if (qe->parts != nullptr) {
        for (int i = 0; i < pbuf_size(qe->parts); i++) {
            auto *part = static_cast<QE *>(pbuf_getat(qe->parts, i));
            if (part == nullptr) continue;
            connector_log_qe_event(cc, event, part, event_flags, status, errorcode, errbuf);
            qe_free(part);
        }
        pbuf_free_ptr(&qe->parts);
    }
    qe_free(qe);
}

}  // extern "C"
