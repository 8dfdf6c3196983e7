// submit: a client's option list becomes a message.
//
// job_to_queue turns the options a client submits (a QSP SENDMESSAGE, one
// message of a QSP batch, a message a C plug-in submits) into a queue entry
// and hands it to the intake. It decides which of the client's options the
// entry takes over: privileged ones need the connector's ALLOWROUTE or a
// right of the user, system keywords are never taken, and hexadecimal,
// header and MMS content is decoded and checked. A delivery report a client
// injects goes to the delivery-report matcher instead, which matches only
// the records of the messages that user submitted (unless the user is an
// administrator).
//
// The option list stays the caller's; every failure after the entry was
// created frees the entry once and answers the code.
#pragma once

#include "message/qe.h"
#include "message/qspoption.h"
#include "foundation/vbuftype.h"

extern "C" {

struct connectorchild_t;
struct dlrinfo_t;

// Rights of the user's permission mask read here.
constexpr int SUBMIT_PERM_XUSERNAME = 0x400;
constexpr int SUBMIT_PERM_QPRIORITY = 0x800;
// The administrator mask of queue administration: every bit must be held to
// act on (here: inject reports for) any user's messages.
constexpr int SUBMIT_PERM_ADMIN = 0xbffff;

// Result codes.
constexpr int SUBMIT_REFUSED = 8;        // address refused, MMS submission failed
constexpr int SUBMIT_NOT_ALLOWED = 10;   // hook refused, injection not allowed
constexpr int SUBMIT_BAD_CONTENT = 11;   // bad hex, MMS, XSER_EXTRA, option, empty
constexpr int SUBMIT_BAD_UDH = 15;       // bad user data header
constexpr int SUBMIT_DLR_NO_MATCH = 20;  // an injected report matched no record

// Longest UDH option, in hexadecimal characters.
constexpr int SUBMIT_UDH_HEX_MAX = 512;

// Client submission: 0 on success (id, when given, receives the message
// identifier; it is zeroed first), else a result code. reason receives a
// throttle's text. UDHI is deleted from oh.
int job_to_queue(connectorchild_t *cc, qsp_oh_t *oh, qeid_t *id, int hexmess, vbuf_t *reason);
// Hands an injected report to the matcher with the instance's user: the
// number of reports matched and sent.
int inject_dlr(connectorchild_t *cc, QE *qe, int buffered_status, qeid_t *id);

// Waits the tests shorten: the pause before an injected report that matched
// nothing is tried once more.
struct submit_timing_t {
    int inject_retry_ms;  // 1000
};
extern submit_timing_t submit_timing;

// Lets a test stand in for the delivery-report matcher; null keeps
// dlr_extract_and_send. The daemon never sets it.
struct submit_overrides_t {
    int (*extract_and_send)(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                            dlrinfo_t *dlrinfo, qeid_t *id);
};
extern submit_overrides_t submit_overrides;

// Exact log texts.
extern const char SUBMIT_MSG_CHARCODE[];
extern const char SUBMIT_MSG_MMS_PARSE_ERROR[];
extern const char SUBMIT_MSG_CUSTOM_OPTION[];
extern const char SUBMIT_MSG_MMS_SOURCE[];
extern const char SUBMIT_MSG_INJECT_NOT_ALLOWED[];

}  // extern "C"
