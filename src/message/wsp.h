// wsp: the WSP and WBXML side of WAP push: the push header of a
// connectionless WSP Push PDU and the WBXML Service Indication.
//
// Least form so far: the header carries the push id, the content type and
// the push application id of the browser; the WBXML document is a Service
// Indication (push type 5) with its link and text, in UTF-8. The token
// tables of wsp_init, Service Loading and provisioning documents join with
// the WAP push encoder.
#pragma once

#include <cstdint>

#include "foundation/vbuftype.h"

extern "C" {

// Push types.
constexpr int WAP_PUSHTYPE_SI = 5;
// WSP well-known content type application/vnd.wap.sic.
constexpr int WSP_CONTENT_TYPE_SIC = 46;

// A push description.
struct wapdata_t {
    int pushtype;
    int charset;    // character code of href and si_desc
    char *href;     // owned; the link
    char *si_desc;  // owned; the text shown
};

wapdata_t *wapdata_create2(int charset);
void wapdata_free(wapdata_t *wapdata);

// Appends the header of a connectionless WSP Push PDU: the transaction id
// (the low byte of id), the PDU type, the header length, the content type
// number and the push application id of the browser. The argument list
// after content_type is for further headers and ends with a null pointer;
// none is encoded yet.
void wsp_buildheader_push(vbuf_t *out, int64_t id, int content_type, ...);
// Appends the WBXML document of pushtype (5, Service Indication) for
// wapdata in WBXML version `version` (2 is 1.2): 0, or -1 for another push
// type or a missing description (nothing appended).
int wap_builddata_push(vbuf_t *out, int version, int pushtype, const wapdata_t *wapdata);

void wsp_init(void);
void wsp_shutdown(void);

}  // extern "C"
