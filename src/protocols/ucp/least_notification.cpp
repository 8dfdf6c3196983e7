// Least form of the delivery notification (53) to UCP clients: nothing is
// sent yet and the report fails with code 6.
#include "protocols/ucp/ucp.h"

extern "C" int ucp_op_delivery_notification(connectorthread_t *, qepdu_t *, ucp_op_t *) {
    return 6;
}
