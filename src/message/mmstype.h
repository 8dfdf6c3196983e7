// mmstype: the MMS message held in memory, its binary PDU (the encapsulation
// handsets and MMS relays speak, with WSP value encodings), the WSP
// multipart body, MMS addresses and the PDU-log text of an MMS entry.
//
// A queue entry carries its MMS as options (HEADER fields as on the wire,
// MESSAGE the multipart body); mms_createfromqe rebuilds the model from
// them. Every read of the decoders is bounded by the PDU: a value that runs
// past the end fails with 0x83 (format corrupt). No state and no locks.
#pragma once

#include <cstdint>
#include <ctime>

#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

struct QE;
struct qsp_oh_t;

extern "C" {

struct connectorchild_t;
struct mimepart_t;

struct mms_t {
    int dlr;
    int messageclass;
    int messagetype;
    int transporttype;
    int mmsversion;
    int priority;
    int readreply;
    int reportallowed;
    int respstatus;
    int sendervisibility;
    int status;
    time_t date;
    long messagesize;
    char *contentlocation, *from, *messageid, *resptext, *transactionid, *expirydate;
    pbuf_t *to, *cc, *bcc;  // owned address texts
    mimepart_t *body;       // owned
    QE *qe;                 // not owned
    int papmajor, papminor;
    char *pushid, *replacepushid;
};

// Field codes (without the high bit).
enum mms_field_t : int {
    MMS_FN_BCC = 0x01,
    MMS_FN_CC = 0x02,
    MMS_FN_CONTENT_LOCATION = 0x03,
    MMS_FN_CONTENT_TYPE = 0x04,
    MMS_FN_DATE = 0x05,
    MMS_FN_DELIVERY_REPORT = 0x06,
    MMS_FN_DELIVERY_TIME = 0x07,
    MMS_FN_EXPIRY = 0x08,
    MMS_FN_FROM = 0x09,
    MMS_FN_MESSAGE_CLASS = 0x0A,
    MMS_FN_MESSAGE_ID = 0x0B,
    MMS_FN_MESSAGE_TYPE = 0x0C,
    MMS_FN_MMS_VERSION = 0x0D,
    MMS_FN_MESSAGE_SIZE = 0x0E,
    MMS_FN_PRIORITY = 0x0F,
    MMS_FN_READ_REPLY = 0x10,
    MMS_FN_REPORT_ALLOWED = 0x11,
    MMS_FN_RESPONSE_STATUS = 0x12,
    MMS_FN_RESPONSE_TEXT = 0x13,
    MMS_FN_SENDER_VISIBILITY = 0x14,
    MMS_FN_STATUS = 0x15,
    MMS_FN_SUBJECT = 0x16,
    MMS_FN_TO = 0x17,
    MMS_FN_TRANSACTION_ID = 0x18,
};

constexpr int MMS_STATUS_OK = 0x80;
constexpr int MMS_STATUS_ERROR = 0x81;
constexpr int MMS_STATUS_CORRUPT = 0x83;

// Failure texts and log lines (verbatim).
#define MMS_MSG_TOO_SHORT "Message too short"
#define MMS_MSG_NO_TYPE "Missing initial Message-Type header"
#define MMS_MSG_TYPE_NOT_FIRST "Header Message-Type: must be the first field in the message"
#define MMS_MSG_TRUNCATED "Header value runs past the end of the message"
#define MMS_LOG_PARSING "%s: parsing MM1 data %s\n"
#define MMS_LOG_ILLEGAL "%s: Found illegal %s: header at %d for message type %d\n"
#define MMS_LOG_DUPFROM "%s: Duplicate From: header for message type %d\n"
#define MMS_LOG_FROMBYTE "%s: Unrecognized byte in the From header: 0x%02x\n"
#define MMS_LOG_TYPEAT "%s: Found MMS_FN_MESSAGE_TYPE at index %d\n"
#define MMS_LOG_MISSING "%s: Missing header %s for message type %d\n"
#define MMS_LOG_STATUSMAP "%s: MMS Status 0x%02x mapped to QSP status %d\n"
#define MMS_LOG_AUTODLR "%s: MessageClass auto forces dlr from %d to 0\n"
#define MMS_LOG_AUTORR "%s: MessageClass auto forces readreply from %d to 0\n"
#define MMS_LOG_CORRUPT \
    "%s: Message corrupt. Invalid headerlen %d bodylen %d in message with len %d\n"
#define MMS_LOG_ADDRFORMAT "%s: Unrecognized address format: `%s'\n"
#define MMS_LOG_UNKNOWNTAG "mms_encode_tag: Unknown tag %d!\n"
#define MMS_LOG_TOOMANYPARTS "%s: Message body claims %u parts, more than %d: refused\n"
#define MMS_MSG_TOOMANYPARTS "Message body has too many parts"
#define MMS_LOG_MIBENUM "%s: Got unknown MIBenum character encoding %ld\n"

extern const char *const mms_type[7];
extern const char *const mms_status[5];
extern const char *const mms_class[4];
extern const char *const mms_priority[3];
extern const char *const mms_wellknown_media[0x37];

mms_t *mms_create(void);
void mms_destroy(mms_t *mms);
void mms_destroy_ptr(mms_t **mms);

// The decoded PDU (owned by the caller) with the entry's options filled
// when qe is given; null with *status (0x81 or 0x83) and statustext set.
mms_t *mms_decode(QE *qe, const void *buf, int len, int *status, vbuf_t *statustext);
int mm1_decodeto(mms_t *mms, QE *qe, const void *buf, int len, int *status, vbuf_t *statustext);
// Appends the PDU of qe to vbuf.
void mms_encode(vbuf_t *vbuf, connectorchild_t *cc, QE *qe, vbuf_t **transactiontag,
                const vbuf_t *sourceaddr, const vbuf_t *destaddr);
// The MMS server's submission (mms_submit of the MMS connectors, set at
// start-up): queues the MMS for its recipients and takes the entry in every
// case; 0, or -1 when a recipient was refused. Null: no MMS is taken.
extern int (*mms_submit_hook)(connectorchild_t *cc, QE *qe, mms_t *mms, const char *sourceaddr);
void mms_createfromqe(QE *qe);
// Reads mms->body->body into mms->body->parts: the number of parts read
// (a corrupt body keeps those before the fault), or -1 and no part when the
// body claims more than MIME_MAX_PARTS.
int mms_parse_binarybody(mms_t *mms);
// The part count a binary multipart body claims, or -1 when it has none.
int mms_binarybody_parts(const void *body, int len);
// Bytes consumed of the len at buf, or -1.
int mms_parse_contenttype(const unsigned char *buf, int len, mimepart_t *part);
void mms_append_part(vbuf_t *vbuf, const void *body, int bodylength, const char *contentid,
                     const char *contenttype);
void mms_append_contenttype(vbuf_t *vbuf, const char *contenttype, const char *related,
                            const char *start);
void mms_encode_tag(vbuf_t *vbuf, int tag, const char *ptr, int64_t value);
void mms_encode_address(vbuf_t *vbuf, int tag, const char *address);
void mms_append_address(vbuf_t *vbuf, int tag, const char *addr, int addrlen, int addrtype);
void mms_append_sourceaddr(vbuf_t *vbuf, const char *addr, int len, int type);
void mms_append_destaddr(vbuf_t *vbuf, const char *addr, int len, int type);
void mms_getaddrtype(const char *name, int *addrtype, int *len);
void mms_fixaddresstypes(connectorchild_t *cc, QE *qe);
void mms_fixaddresstype(connectorchild_t *cc, QE *qe, int addrkey, int addrtypekey);
void mms_setpriority(mms_t *mms, int b);
void mms_setreadreply(mms_t *mms, int b);
void mms_setmessageclass(mms_t *mms, int b);
void mms_add_name(pbuf_t **list, const char *ptr, int length);
void mms_init(vbuf_t *vbuf, int messagetype, const void *transaction, int transactionlen,
              const void *version, int versionlen);
const char *mms_getfield(int field);
void mms_pdudump_oh(connectorchild_t *cc, const qsp_oh_t *oh, vbuf_t *vbuf);
void mms_dump(const mms_t *message, int level);

// Value readers over [p, end): bytes consumed, or -1 when the value runs
// past end.
int mms_decode_value(const unsigned char *p, const unsigned char *end, long *value);
int mms_decode_multibyte(const unsigned char *p, const unsigned char *end, int n, int64_t *value);
int mms_decode_time(const unsigned char *p, const unsigned char *end, time_t *value);
int mms_parse_string(const unsigned char *p, const unsigned char *end, vbuf_t *out);
int mms_parse_encoded_string(const unsigned char *p, const unsigned char *end, vbuf_t *out,
                             int *charset);
void mms_encode_time(vbuf_t *vbuf, time_t t);
void mms_encode_relativetime(vbuf_t *vbuf, long seconds);
void mms_encode_encoded_string_value(vbuf_t *vbuf, const char *text, int len, int charset);

// The WSP multipart body of a MIME part tree (leaves only; the first part of
// a multipart/alternative) becomes MESSAGE of qe, its Content-Type a HEADER
// option; the number of parts written.
int mms_encodebody(pbuf_t *parts, QE *qe);

}  // extern "C"
