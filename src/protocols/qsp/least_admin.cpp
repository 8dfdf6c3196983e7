// Least form of the administrative and information operations until they
// are built: each is answered "not supported" after its gate.
#include "protocols/qsp/qspserver.h"

extern "C" int qsp_admin_operation(qsp_session_t *session, int operation) {
    if (session == nullptr || session->ct == nullptr) return 0;
    qsp_post_operation(session->ct->cc, operation + QSP_OP_RESP, nullptr, QSP_RC_NOT_SUPPORTED);
    return 0;
}
