// Least form of the HLR-lookup answer: no HTTP request waits yet, so the
// answer is logged and dropped.
#include "foundation/log.h"
#include "message/qeutil.h"
#include "http/hlrlookup.h"

extern "C" void hlrlookup_reply(QE *qe) {
    if (qe == nullptr) return;
    const char *id = qe_option_get(qe, QSP_KW_ORIGID);
    xlog(XLOG_HTTP | XLOG_INFO, HLRLOOKUP_MSG_NO_REQUEST, __func__, id != nullptr ? id : "-");
    qe_free(qe);
}
