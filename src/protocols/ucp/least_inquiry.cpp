// Least forms of the delete (56) and inquiry and delete answers (57, 58):
// nothing is sent yet and the message fails with code 6.
#include "protocols/ucp/ucp.h"

extern "C" {

int ucp_op_delete_message(connectorthread_t *, qepdu_t *, ucp_op_t *) {
    return 6;
}

int ucp_op_response_inquiry_message(connectorthread_t *, qepdu_t *, ucp_op_t *) {
    return 6;
}

int ucp_op_response_delete_message(connectorthread_t *, qepdu_t *, ucp_op_t *) {
    return 6;
}

}  // extern "C"
