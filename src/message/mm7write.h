// mm7write: the XML documents of the MMS interfaces and the MIME bodies that
// carry them: MM7 SubmitReq/DeliverReq with their replies, PAP push-message
// and resultnotification-message with the PAP replies, and an MMS as a
// plain MIME mail.
//
// Every value that comes from a message, the configuration or a peer is
// escaped for XML (element text and attribute values alike). What the
// writers need of a sending instance comes through mm7_connector_hooks,
// which the connectors fill at start-up; with no instance (cc null) the
// documents are written with the defaults. No state besides the hook table,
// no locks.
#pragma once

#include "foundation/vbuftype.h"

struct QE;

extern "C" {

struct connectorchild_t;
struct mms_t;
struct mimepart_t;

// Fixed texts (verbatim).
#define MM7_NS_BASE "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/"
#define MM7_IFVERSION_MM7 "REL-5-MM7-1-2"
#define MM7_IFVERSION_TMOBILE "REL-5-MM7-1-3"
#define MM7_NS_ENV "http://schemas.xmlsoap.org/soap/envelope/"
#define MM7_NS_XSD "http://www.w3.org/2001/XMLSchema"
#define MM7_NS_XSI "http://www.w3.org/2001/XMLSchema-instance"
#define MM7_REQ_VERSION "5.3.0"
#define MM7_RSP_VERSION "5.6.0"
#define MM7_PRODUCT "VORN"
#define MM7_REQUEST_HEADERS                                                         \
    "Accept: application/soap+xml, application/dime, multipart/related, text/*\r\n" \
    "UserAgent: VORN\r\n"                                                           \
    "Cache-Control: no-cache\r\n"                                                   \
    "Pragma: no-cache\r\n"                                                          \
    "SOAPAction: \"\"\r\n"
#define PAP_DTD_BASE "http://www.wapforum.org/DTD/pap_"
#define PAP_CONTENT_TYPE_LINE "Content-Type: application/xml\r\n"
#define PAP_LOG_REPLY "%s: %s paptype %02x, status %d, messageid %s\n"

// Connector protocols whose documents differ (as the MIME writer counts).
constexpr int MM7_PROTOCOL_MM7 = 16;
constexpr int MM7_PROTOCOL_PAP = 17;
constexpr int MM7_PROTOCOL_CMGPAP = 18;
constexpr int MM7_SUBPROTOCOL_PPG = 5;

// The settings of one sending instance that shape its documents; strings
// are not owned and null when unset.
struct mm7_settings_t {
    int protocol;
    int subprotocol;
    int tmobile;         // the MM7-TMOBILE form
    int default_smscop;  // 2: DeliverReq
    int usedeltime;      // the gateway holds messages itself
    const char *interfaceversion;
    const char *vaspid, *vasid, *senderaddress;
    const char *mimeboundary;
    const char *default_dlraddress;
};

struct mm7_connector_hooks_t {
    void (*settings)(connectorchild_t *cc, mm7_settings_t *out);
    // The entry's validity period capped by the connector, -1 none.
    int (*get_vp)(connectorchild_t *cc, QE *qe);
    // Type of number of an address.
    int (*getaddrton)(connectorchild_t *cc, QE *qe, int dest, int out, const char *addr);
    // Above 0 when a delivery report is to be requested.
    int (*dlrvalue)(connectorchild_t *cc, QE *qe, const char *sourceaddr, const char *destaddr);
};
extern mm7_connector_hooks_t mm7_connector_hooks;

// MM7 request: MIME headers (the top Content-Type and the request lines) to
// headers, the multipart body to vbuf.
void mms_encodesoap(connectorchild_t *cc, vbuf_t *headers, vbuf_t *vbuf, QE *qe,
                    const char *subject, const char *sourceaddr, const char *destaddr);
// MM7 reply; mtype 0x87 answers a DeliverReq.
void mms_encodesoap_submitresp(connectorchild_t *cc, vbuf_t *vbuf, int mtype,
                               const char *transaction, const char *messageid, int status,
                               const char *mm7version);
// PAP request by the entry's MSGTYPE (5 resultnotification, 7 push-message).
void mms_encodepap(connectorchild_t *cc, vbuf_t *headers, vbuf_t *vbuf, QE *qe,
                   const char *defaultBoundary, const char *sourceaddr, const char *destaddr);
void mms_encodepap_reply(connectorchild_t *cc, vbuf_t *vbuf, int paptype, int status, int papmajor,
                         int papminor, const char *pushid, const char *messageid);
// The MMS of qe as a MIME entity: headers, empty line, body.
void mms_encodemime(vbuf_t *vbuf, QE *qe, const char *defaultBoundary);

void mms_set_boundary(connectorchild_t *cc, vbuf_t *boundary);
void connector_append_mm7ns(connectorchild_t *cc, vbuf_t *vbuf);
void pap_append_versioninfo(vbuf_t *vbuf);
void mms_encodepap_pushmessage(connectorchild_t *cc, vbuf_t *vbuf, QE *qe, const char *sourceaddr,
                               const char *destaddr);
void mms_encodepap_resultnotification(vbuf_t *vbuf, QE *qe);
// The PAP request's MMS part (sub-parts and MMS header lines).
mimepart_t *pap_buildmimeparts(connectorchild_t *cc, QE *qe, const char *sourceaddr);
void mms_addrfc822headers(mimepart_t *part, QE *qe, const char *sourceaddr);
// The address with the type suffix a PAP address value needs.
void mms_ensureaddrtype(vbuf_t *out, const char *addr);
const char *mm7_getstatustext(int status);
// Into buf (at least 40 bytes) for codes the table lacks.
const char *pap_getstatustext(int status, char *buf, int size);

}  // extern "C"
