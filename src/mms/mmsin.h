// mmsin: the incoming MMS connectors. MMS centres, VASPs and push initiators
// post MM1, EAIF, MM7, PAP or CMGPAP requests to an incoming connector; the
// HTTP server reads each request and hands it here (http_mms_hook). The
// body is decoded, the sender checked, the MMS becomes one queue entry per
// recipient (or one entry with extra destinations) for the intake, PAP
// result notifications end the report records of pushes sent on PAP
// connectors, and the reply document of the interface is written into the
// request record.
//
// Every request is handled within one call on the instance thread of the
// HTTP server; nothing is kept between requests. The entry made for a
// request is always ended exactly once: taken by the intake, handed to the
// report matcher or freed.
#pragma once

#include <string>

#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"
#include "message/address.h"

struct QE;

extern "C" {

struct connectorchild_t;
struct connector_settings_t;
struct http_request_t;
struct mimemail_t;
struct mimepart_t;
struct mms_t;

// Entry from the HTTP server: 400 for anything but POST, else mms_process.
int mms_process_request(http_request_t *req);
// 0 when a document was dispatched, -1 on the failure path.
int mms_process(http_request_t *req);

// Decoders: the mms_t or null with the status code set. mm7version receives
// the request's MM7Version (owned by the caller) when there is one.
mms_t *mm7_decode(connectorchild_t *cc, http_request_t *req, QE *qe, int *mm7status,
                  char **mm7version);
mms_t *pap_decode(connectorchild_t *cc, http_request_t *req, QE *qe, int *papstatus);
mms_t *mms_decodesoap(connectorchild_t *cc, QE *qe, mimemail_t *mail, int *mm7status,
                      char **mm7version);
mms_t *mms_decodepap(connectorchild_t *cc, QE *qe, const char *ct, const char *data, int length,
                     int *papstatus);
// The MMS message-type code of a PAP content entity (0x80 MMS, 0xA0 SL,
// 0xA1 SI, 0xA2 provisioning, a binary PDU's own type), -1 unknown.
int mms_bodytype(mimepart_t *mmsbody, mms_t *mms);
// Compiles an SI, SL or provisioning entity into the entry's WSP push:
// 0, or -1 when the document gives no PDU.
int mms_parse_wap(connectorchild_t *cc, QE *qe, mimepart_t *mmspart);

// Queues a received MMS for all its recipients and takes the entry in every
// case (the mms_t attached to it goes with it); 0 when every recipient was
// accepted, -1 otherwise.
int mms_submit(connectorchild_t *cc, QE *qe, mms_t *mms, const char *sourceaddr);
int mms_submitone(connectorchild_t *cc, QE *qe, mms_t *mms, const char *sourceaddr, pbuf_t *dests);
int mms_submit_multi(connectorchild_t *cc, QE *qe, const char *sourceaddr, pbuf_t *dests);
// The recipient addr formatted for the connector; null when refused.
address_t *mms_fixdestaddr(connectorchild_t *cc, const char *addr);

void mms_pdudump(connectorchild_t *cc, mms_t *mms);
void mms_appendattrib(vbuf_t *vbuf, const char *name, const char *value);
void mms_appendattrib_int(vbuf_t *vbuf, const char *name, long value);

// The incoming half of the MMS driver: incoming connectors run the HTTP
// server loop. Called by mms_install for every draft.
int mmsin_install(connector_settings_t *draft);
// Hooks the server into the HTTP layer and the client submission.
void mmsin_register(void);

// The PIN keying the MAC of provisioning pushes when PROV_USERPIN is unset.
extern const char *mmsin_default_pin;

}  // extern "C"

// Log lines and reply texts, verbatim.
namespace mmsin_msg {
constexpr const char *NO_BODY = "%s: %s no body\n";
constexpr const char *AUTH_FAILED = "%s: %s Basic auth failed\n";
constexpr const char *NO_PARSE = "%s: %s Could not parse the incoming MMS.\n";
constexpr const char *GOT_TYPE = "%s: %s Got message type 0x%02x\n";
constexpr const char *SOURCE = "%s: %s source %s -> %.*s, type %d\n";
constexpr const char *SUBMIT_RETURNED = "%s: %s mms_submit returned %d\n";
constexpr const char *EXIT = "%s: %s exit\n";
constexpr const char *NO_SOAPACTION = "%s: %s Missing SOAPAction: header\n";
constexpr const char *NO_CONTENT_TYPE = "%s: %s Missing Content-Type: header\n";
constexpr const char *SOAP_PARSE = "%s: %s Failed parsing SOAP contents\n";
constexpr const char *NO_START = "%s: %s Can't find start entity %s\n";
constexpr const char *NO_MMS_ENTITY = "%s: %s Can't find mms entity %s\n";
constexpr const char *NO_MMS_CONTENTS = "%s: %s Didn't find any mms contents\n";
constexpr const char *PAP_PARSE = "%s: %s Failed parsing PAP contents\n";
constexpr const char *PAP_NO_CONTENTS = "%s: %s Can't find any contents at all\n";
constexpr const char *PAP_NO_SUB = "%s: %s Can't find any sub entities\n";
constexpr const char *PAP_FIRST = "%s: %s First part is %s, not application/xml\n";
constexpr const char *PAP_VERSION = "%s: %s got PAP version %d.%d, but we only support 2.0\n";
constexpr const char *PAP_XML = "%s: %s could not parse the PAP XML\n%.*s\n";
constexpr const char *PAP_NO_ENTITY = "%s: %s can't find mms entity\n";
constexpr const char *PAP_UNSUPPORTED = "%s: %s got unsupported message type %02x\n";
constexpr const char *WAP_XML = "%s: %s XML parse failed for this data:\n%s\n";
constexpr const char *WAP_NO_PDU = "%s: %s no push PDU for content type %s\n";
constexpr const char *SUBMIT_FROM = "%s: %s sender %s\n";
constexpr const char *INSERTING = "%s: %s Inserting qe with address %.*s and type %d\n";
constexpr const char *MSG_TYPE = "%s: %s Message has type %d\n";
constexpr const char *SUBMIT_EXIT = "%s: %s exit, allok=%s\n";
constexpr const char *NOTIFY_OUT_OF_SCOPE =
    "%s: %s result notification for push id %s matches no push sent over PAP, ignored\n";
constexpr const char *OPEN_WARNING =
    "%s: %sneither XAUTH nor ACCESS is set: anyone may post result notifications and "
    "X-VORN-Option- headers\n";
constexpr const char *NOTIFY_URL =
    "%s: %s ppg-notify-requested-to `%s' is not an HTTP URL, ignored\n";
constexpr const char *PDU_LINE = "%s Read %s\n";
constexpr const char *NOKIA_HEADER = "X-Nokia-Mmsc-message-id";
constexpr const char *TRANSFORMATION_FAILURE = "Transformation Failure";
}  // namespace mmsin_msg
