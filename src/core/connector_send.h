// connector_send: units of a queue entry on their way to the peer and the
// records of written operations awaiting a response.
//
// Least form so far: the unit, pending-operation and sent-operation records
// the instance code and the protocol drivers share; handing an operation
// over writes it at once (no window, no pending lists yet); response
// matching only takes the record of the answered transaction out of the
// instance's list. Splitting, the send window and the final outcome of an
// entry join this module later.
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

// Bits of oppending_t.flags.
constexpr int OPPENDING_UNIT = 0x1;      // carries a unit of a queue entry
constexpr int OPPENDING_RESPONSE = 0x2;  // a response is expected: recorded in opssent
constexpr int OPPENDING_ACTIVITY = 0x4;  // the write sets the instance's lastop
constexpr int OPPENDING_FINISH = 0x8;
constexpr int OPPENDING_LOGIN = 0x10;
constexpr int OPPENDING_LOGOUT = 0x20;

// One encoded operation waiting to be written.
struct oppending_t {
    int flags;
    int trn;
    time_t timestamp;
    unsigned long operation;
    qepdu_t *qepdu;  // not owned by the pending record
    vbuf_t vbuf;     // the encoded bytes
};

oppending_t *oppending_create(void);
void oppending_free(oppending_t *op);
// Hands an encoded operation over (taking it): writes it on the instance's
// connection; with OPPENDING_RESPONSE records it (and its unit) as sent.
// 0 written, -2 the connection is gone.
int ct_add_pending(connectorthread_t *ct, oppending_t *op);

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
