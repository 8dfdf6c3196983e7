// Least form of SMPP message intake until incoming messages and receipts
// land: the addresses and the plain octets become an entry, which the
// intake takes in;
// a receipt is acknowledged and not matched.
#include "core/intake.h"
#include "protocols/smpp/smpp.h"

namespace {
constexpr int KEY_SOURCEADDR = 2;
constexpr int KEY_DESTADDR = 8;
constexpr int KEY_MESSAGE = 16;
constexpr int SMPP_ESME_RSUBMITFAIL = 0x45;
}  // namespace

extern "C" int smpp_handle_submit(connectorthread_t *ct, smpp_op_t *op, smpp_answer_t *resp,
                                  connectorchild_t *) {
    if (ct == nullptr || op == nullptr || resp == nullptr) return SMPP_ESME_RSYSERR;
    QE *qe = connector_createqe(ct->cc);
    if (qe == nullptr) return SMPP_ESME_RSYSERR;
    qe_option_add2(qe, KEY_SOURCEADDR, vbuf_notnull(&op->sourceaddr), vbuf_length(&op->sourceaddr));
    qe_option_add2(qe, KEY_DESTADDR, vbuf_notnull(&op->destaddr), vbuf_length(&op->destaddr));
    int len = 0;
    const char *m = smpp_op_message(op, &len);
    qe_option_add2(qe, KEY_MESSAGE, m, len);
    qeid_t id{};
    int rc = connector_handle_received(ct->cc, qe, &id, nullptr);
    if (rc != 0) return SMPP_ESME_RSUBMITFAIL;
    // The queue owns the entry now and may already have sent it: the answer
    // takes the id handed back, never the entry.
    smpp_op_setfield_str(&resp->op, &resp->op.messageid, id.s);
    return 0;
}

extern "C" int smpp_handle_dlr(connectorthread_t *, smpp_op_t *, const smpp_header_t *,
                               smpp_answer_t *, connectorchild_t *) {
    return 0;
}
