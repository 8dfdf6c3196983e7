// connector_send: units of a queue entry on their way to the peer and the
// records of written operations awaiting a response.
//
// Least form so far: the unit and sent-operation records the instance code
// and the protocol drivers share, and response matching that only takes the
// record of the answered transaction out of the instance's list. Splitting,
// the send window and the final outcome of an entry join this module later.
#pragma once
#include <ctime>

#include "foundation/vbuftype.h"

struct QE;
struct udh_t;

extern "C" {

struct connectorthread_t;
struct connectorchild_t;

// One protocol data unit of an entry.
struct qepdu_t {
    int charcode;
    int seqno;  // 1-based position in the entry
    int dlr;
    QE *qe;  // not owned
    udh_t *udh;
    vbuf_t sourceaddr, destaddr;
    vbuf_t msg;
    int flags;
};

// One written operation awaiting its response (instance's opssent list).
struct opsent_t {
    int flags;  // 1 login, 2 logout, 0 otherwise
    int trn;
    time_t created;  // monotonic seconds when written
    time_t expires;  // created + OPSENTEXPIRES
    unsigned long operation;
    qepdu_t *qepdu;  // owned
};

qepdu_t *qepdu_create(void);
void qepdu_free(qepdu_t *pdu);
void qepdu_free_ptr(qepdu_t **ppdu);
// Records a written operation on the instance (under opssent_lock).
opsent_t *opsent_add(connectorchild_t *cc, int flags, int trn, int opsentexpires,
                     unsigned long operation, qepdu_t *pdu);
void opsent_free(void *op);

// Takes the sent-operation record of trn out of the instance's list.
void connector_handle_response(connectorthread_t *ct, int trn, int operation, int status,
                               const char *smscid, int response_status, const char *errbuf,
                               bool op_may_be_deleted);

}  // extern "C"
