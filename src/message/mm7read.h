// mm7read: the reader of the XML documents the MMS interfaces receive (MM7
// SOAP requests and replies, PAP requests and replies, SI and SL), the MMS
// header lines of a MIME entity and the RFC 822 dates they carry.
//
// Documents are read with libxml2's tree, elements matched by local name so
// any namespace prefix goes. The parser never touches the network, loads no
// DTD and substitutes no entity; a document that declares entities, or one
// over MM7READ_MAX_DOCUMENT bytes, is refused as not well formed. No state,
// no locks; the XML parser is set up once by the process.
#pragma once

#include <ctime>

#include "foundation/pbuf.h"

struct QE;

extern "C" {

struct mms_t;

constexpr int MM7READ_MAX_DOCUMENT = 1024 * 1024;

// Log texts (verbatim).
#define MM7READ_LOG_MISSING "%s: Missing contents!\n"
#define MM7READ_LOG_PRIORITY "%s: Ignoring unrecognized priority %s\n"
#define MM7READ_LOG_DELIVERAFTER "%s: Deliver after %s"
#define MM7READ_LOG_REFUSED "%s: document refused (%s)\n"
#define MM7READ_LOG_PAPVERSION "%s: PAP version %d.%d\n"
#define MM7READ_LOG_PRODUCT "%s: product-name %s\n"
#define MM7READ_LOG_NOTIFY "%s: unsupported flag ppg-notify-requested-to %s\n"
#define MM7READ_LOG_PROGRESS "%s: progress-notes-requested %s\n"
#define MM7READ_LOG_SI "%s: SI href %s, text %s\n"
#define MM7READ_LOG_MMSVERSION "%s: MMS version %s gives 0x%02x\n"

// What one document says; zeroed by the caller, qe set by it.
struct parseinfo_t {
    int messagetype;
    int papstatus;
    int mm7status;
    int papmajor, papminor;
    time_t now;
    mms_t *mms;  // made here, owned by the caller afterwards
    QE *qe;      // not owned
    pbuf_t **recipients;
    char *dlrurl, *href, *transactionid, *messageid, *contentid, *contentname, *statustext, *pushid,
        *supportedversions, *mm7version;
};

// 0 read (maybe with an error status), -1 refused with mm7status and
// papstatus set.
int mms_parse_xml(const char *buf, int len, parseinfo_t *info);
// Frees every text of info (messageid and mm7version too, unless the caller
// took them over and set them null).
void parseinfo_cleanup(parseinfo_t *info);
// One MIME header field (rfc822_headerfield_t) applied to an mms_t.
void mms_decodeheader(void *obj, void *arg);
// Seconds since the epoch of an RFC 822 date, 0 when it does not match.
time_t mm7_parsedate(const char *value);
void mms_setmessageclass_value(mms_t *mms, const char *value);
void mms_parse_priovalue(parseinfo_t *info, const char *value);

}  // extern "C"
