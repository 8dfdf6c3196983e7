// mmstype: the MMS message held in memory (an MMS PDU with its body parts).
//
// Least form so far: the fields the message core reads and the calls it
// makes. Decoding an MMS PDU fails and submission refuses until the MMS
// codec is built; address types are read as the MMS addressing rules say.
#pragma once

#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

struct QE;

extern "C" {

struct connectorchild_t;
struct mimepart_t;

struct mms_t {
    pbuf_t *to, *cc, *bcc;  // owned address texts; null when none
    char *from;             // owned; null when none
    mimepart_t *body;       // owned; null when none
};

// Status of a decoding that is not possible yet.
constexpr int MMS_DECODE_UNSUPPORTED = 1;
extern const char MMS_MSG_NO_DECODER[];

// Releases an MMS message; a missing one is ignored.
void mms_destroy(mms_t *mms);
void mms_destroy_ptr(mms_t **mms);
// The decoded PDU (owned by the caller) with its header fields stored in
// the entry, or null with *status and errtext set.
mms_t *mms_decode(QE *qe, const void *bytes, int len, int *status, vbuf_t *errtext);
// 0, or -1 when no recipient could be submitted.
int mms_submit(connectorchild_t *cc, QE *qe, mms_t *mms, const char *sourceaddr);
// Address type of an MMS address: "/TYPE=PLMN", "/TYPE=IPV4", "/TYPE=IPV6"
// (any case) give 1, 2, 3 and *len the length before the '/'; without '/'
// 4 when it holds '@', else 1, *len the whole length; -1 undetermined.
void mms_getaddrtype(const char *address, int *type, int *len);
// Makes sure the entry has its MMS model; absent when none can be built.
void mms_createfromqe(QE *qe);

}  // extern "C"
