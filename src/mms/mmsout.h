// mmsout: the outgoing MMS connectors. An instance of an MM1, EAIF, MM7,
// MM7-TMOBILE, PAP, PAP-PPG or CMGPAP connector posts one HTTP request per
// queued message to an MMS centre, a push proxy gateway or a VASP, reads
// the reply, keeps the remote message id as the entry's SMSC id (the key of
// its report record) and hands the outcome to the send engine. Text and
// e-mail entries are turned into MMS on the way out.
//
// Every instance runs mms_serve on its own connection; nothing is shared
// between instances except the MM1-to-EAIF switch, an atomic flag kept per
// published settings version (so a refresh that rebuilds the connector
// clears it).
#pragma once

#include "foundation/vbuftype.h"

struct QE;
struct url_t;

extern "C" {

struct connectorchild_t;
struct connectorthread_t;
struct connector_settings_t;

// Installs the instance loop on outgoing MMS connectors (a driver setup).
int mms_install(connector_settings_t *draft);
// Registers the driver for every MMS protocol and fills the MM7 and PAP
// writers' view of an instance (mm7_connector_hooks). Once, at start-up.
void mms_register(void);

void mms_serve(connectorthread_t *ct);
// Sends one entry: 0 when the outcome counts as accepted, else -1. url is
// the message's own URL (a report's DLRADDRESS) or null; *forceclose is
// raised when the connection must be closed afterwards; *status receives
// the outcome code (HTTP status, MM7 or PAP code, minus an MMS status).
int mms_dosend(connectorchild_t *cc, QE *qe, url_t *url, int *forceclose, int *status);
void mms_convertfrom_normal(QE *qe);
// 1 converted, 0 when MESSAGE does not parse as a mail.
int mms_convertfrom_email(connectorchild_t *cc, QE *qe);
// An MM7 or PAP reply document: *status its code, *messageid a new string
// (the caller frees it) or null.
void mms_decodesoapreply(const char *buf, int len, int *status, char **messageid);
void mms_decodepapreply(const char *buf, int len, int *status, char **messageid);
void mms_pdudump_out(connectorchild_t *cc, QE *qe, const char *sourceaddr, const char *destaddr);

// Whether the instance's connector (as its current settings say) sends as
// EAIF: configured so, or switched from MM1 by a reply.
int mms_is_eaif(connectorchild_t *cc);

// Waits the tests shorten.
struct mms_timing_t {
    int reply_ms;     // 25000: how long a reply may take
    int msgdelay_ms;  // -1: the connector's MSGDELAY; else this pause
};
extern mms_timing_t mms_timing;

}  // extern "C"

// Log texts, verbatim.
namespace mmsout_msg {
constexpr const char *HAS_DLRADDRESS = "%s: %s QE %s has DLRADDRESS %s\n";
constexpr const char *BAD_DLRADDRESS =
    "%s: %s QE %s DLRADDRESS `%s' is not an HTTP URL, using the connector's address\n";
constexpr const char *INVALID_TYPE = "Invalid message type for outgoing MMS";
constexpr const char *STATUS = "%s: %s status %s, statuscode=%d\n";
constexpr const char *EXIT = "%s: %s exit\n";
constexpr const char *SENDING = "%s: %s sending %d bytes to host %s path %s\n";
constexpr const char *GOT_STATUS = "%s: %s got response status %d\n";
constexpr const char *GOT_TYPE = "%s: %s got mms type %d, respstatus %d\n";
constexpr const char *MMS_RESPONSE = "%s: %s MMS Response: %s\n";
constexpr const char *PARSE_ERROR = "%s: %s got MMS parse error %d: %s\n";
constexpr const char *NOKIA_ID = "%s: %s X-Nokia-Mmsc-message-id: %s\n";
constexpr const char *SWITCH_EAIF =
    "%s: %s Got X-Nokia-Mmsc-message-id header, switching to protocol EAIF.\n";
constexpr const char *PDU_LINE = "%s Write %s\n";
constexpr const char *NOKIA_HEADER = "X-Nokia-Mmsc-message-id";
constexpr const char *MASKED = "***";
}  // namespace mmsout_msg
