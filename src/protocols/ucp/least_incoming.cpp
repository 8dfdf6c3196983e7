// Least form of the answers to operations a peer sends: a keep-alive (31)
// is acknowledged, every other operation refused as not supported, until
// the incoming operations are served.
#include "protocols/ucp/ucp.h"

extern "C" int ucp_process_op(connectorthread_t *ct, ucp_op_t *op, vbuf_t *id) {
    (void)id;
    if (ct == nullptr || op == nullptr) return -1;
    char buf[1024];
    ucp_op_t res;
    ucp_op_init(&res, buf, sizeof buf);
    res.header.trn = op->header.trn;
    res.header.operation = op->header.operation;
    res.header.o_r = 'R';
    if (op->header.operation == UCP_OP_MT_ALERT)
        res.a_or_n = 'A';
    else
        ucp_set_response_error(&res, UCP_EC_NOT_SUPPORTED, nullptr);
    int rc = ucp_push_record(ct, &res, nullptr, 0);
    ucp_op_clear(&res);
    return rc;
}
