// wsp: the binary primitives of WAP push and the SMS push built by hand.
//
// The encoders of WSP integers, lengths and strings, the uintvar shared by
// WSP and WBXML, and the small WBXML pieces (inline strings, OPAQUE dates,
// prefixed attribute tokens) that the MMS codec, the MMS body writer and the
// WBXML compiler all use. Beside them the SMS WAP push without XML: the
// header of a connectionless WSP Push PDU (wsp_buildheader_push) and a
// Service Indication or Service Loading written straight from a wapdata_t
// (wap_builddata_push).
//
// No state and no locks; every encoder appends to a vbuf_t, whose source may
// be its own content.
#pragma once

#include <cstdint>

#include "foundation/vbuftype.h"

// Document kinds of wapdata_t.pushtype.
constexpr int WAP_PUSHTYPE_SI = 5;
constexpr int WAP_PUSHTYPE_SL = 6;
constexpr int WAP_PUSHTYPE_MMS = 0x9999;  // MMS notification (wap_composepush only)

// WBXML public identifiers of the hand-built documents.
constexpr int WBXML_PUBLICID_SI = 5;
constexpr int WBXML_PUBLICID_SL = 6;

// WBXML versions (major - 1 in the high nibble, minor in the low one).
constexpr int WBXML_VERSION_1_1 = 0x01;
constexpr int WBXML_VERSION_1_2 = 0x02;
constexpr int WBXML_VERSION_1_3 = 0x03;
constexpr int WBXML_VERSION_1_4 = 0x04;

// WBXML global tokens.
constexpr int WBXML_SWITCH_PAGE = 0x00;
constexpr int WBXML_END = 0x01;
constexpr int WBXML_STR_I = 0x03;
constexpr int WBXML_OPAQUE = 0xC3;
// Flags of a tag byte.
constexpr int WBXML_TAG_CONTENT = 0x40;
constexpr int WBXML_TAG_ATTRIBUTES = 0x80;

// WSP PDU type of a push.
constexpr int WSP_PDU_PUSH = 0x06;

// Attribute-start token of a plain href, to which wap_appendhref adds 1 to 4
// for its URL prefixes.
constexpr int WAP_SI_HREF_BASE = 0x0B;
constexpr int WAP_SL_HREF_BASE = 0x08;

// Character-set MIBenums written into WBXML headers.
constexpr int WAP_MIB_ISO88591 = 4;
constexpr int WAP_MIB_UTF8 = 106;

// Log texts (verbatim).
#define WSP_LOG_HEADER "%s: id %d, contentType %d/%s, %d content params, %d headers\n"
#define WSP_LOG_DATA "%s: at %d, wapversion %d publicid %d charset %d href %s\n"
#define WSP_LOG_NO_DOCUMENT "%s: no document for public id %d\n"

// WSP well-known content types (the MMS interfaces and the WBXML compiler).
// The underlying int lets a field of this type hold 1, a textual content
// type, and codes above 127.
enum wsp_ct_t : int {
    WSP_CT_ANY = 0,
    WSP_CT_TEXT_HTML = 2,
    WSP_CT_TEXT_PLAIN = 3,
    WSP_CT_MULTIPART_MIXED = 12,
    WSP_CT_IMAGE_GIF = 29,
    WSP_CT_IMAGE_JPG = 30,
    WSP_CT_IMAGE_TIFF = 31,
    WSP_CT_IMAGE_PNG = 32,
    WSP_CT_APPL_XML = 39,
    WSP_CT_TEXT_XML = 40,
    WSP_CT_TEXT_SI = 45,
    WSP_CT_APPL_SIC = 46,
    WSP_CT_TEXT_SL = 47,
    WSP_CT_APPL_SLC = 48,
    WSP_CT_APPL_MULTIPART_RELATED = 51,
    WSP_CT_APPL_WAP_WBXML = 54,  // application/vnd.wap.connectivity-wbxml
    WSP_CT_APPL_MMS = 62,
    WSP_LAST
};
// A content type given as text rather than by its code.
constexpr int WSP_CT_TEXTUAL = 1;

extern "C" {

// One push to build.
struct wapdata_t {
    int id;            // WSP transaction id; its low byte is written
    int pushtype;      // WAP_PUSHTYPE_SI, _SL (or _MMS for wap_composepush)
    int action;        // action attribute token byte, written as it is; -1: none
    int charset;       // MIBenum of the WBXML header; the texts are in it
    char *si_desc;     // owned; text of the indication
    char *si_created;  // owned; SI created date
    char *si_expires;  // owned; SI si-expires date
    char *si_id;       // owned; SI si-id
    vbuf_t href;       // the URL
};

// Defaults: id 0, pushtype 0, action -1, charset 4 (ISO-8859-1).
wapdata_t *wapdata_create(void);
// The same; character code 32 (UTF-8) sets charset 106.
wapdata_t *wapdata_create2(int charcode);
void wapdata_free(wapdata_t *wapdata);

// --- WSP encoders --------------------------------------------------------
// One byte v | 0x80 (v below 128).
void wap_encode_short_integer(vbuf_t *vb, int v);
// One byte v & 0x7F.
void wap_encode_short_length(vbuf_t *vb, int v);
// A count byte n, then v in n big-endian bytes (n at least 1).
void wap_encode_long_integer(vbuf_t *vb, uint64_t v);
// Groups of 7 bits, most significant first, the high bit on all but the last.
void wap_encode_uintvar_integer(vbuf_t *vb, uint32_t v);
// Up to 30: one byte; otherwise 0x1F and the uintvar.
void wap_encode_value_length(vbuf_t *vb, uint32_t v);
// len < 0: up to the NUL. A first byte of 0x80 or more gets 0x7F before it;
// the string always ends with 0x00.
void wap_encode_text_string(vbuf_t *vb, const char *str, int len);
// As the text string, with 0x22 as the mark before a high first byte.
void wap_encode_quoted_string(vbuf_t *vb, const char *str, int len);
// A quoted string for a non-empty text, else the single 0x00.
void wap_encode_parameter_value_text_value(vbuf_t *vb, const char *str, int len);
// A short integer below 128, else a long integer.
void wap_encode_parameter_value_integer_value(vbuf_t *vb, uint64_t v);
void wap_encode_parameter_value_empty(vbuf_t *vb);

// v in n big-endian bytes at buf (n at least 1; 8 bytes suffice); returns n.
int wap_encode_multibyte(uint64_t v, unsigned char *buf);
// Reads a uintvar at *p (at most 5 bytes) and moves *p past it. The caller
// vouches that the bytes are there; data from outside goes through
// wap_decode_varint2.
uint32_t wap_decode_varint(const unsigned char **p);
// The same, reading nothing at or beyond end: 0, or -1 for a uintvar that is
// cut off, longer than 5 bytes or above 32 bits (*p unchanged).
int wap_decode_varint2(const unsigned char **p, const unsigned char *end, uint32_t *value);

// --- WBXML pieces --------------------------------------------------------
// STR_I: 0x03, the text, 0x00 (a missing text is empty).
void wap_append_inlinestr(vbuf_t *vb, const char *text);
// OPAQUE of the decimal digits among the len characters, two to a byte (the
// first in the high nibble; a last digit alone fills the high nibble), with
// trailing zero bytes dropped: 2002-01-01T00:00:00Z gives 20 02 01 01.
void wap_addopaque2(vbuf_t *vb, const char *data, int len);
// wap_addopaque2 of a NUL-terminated text; nothing for a missing one.
void wap_addopaque(vbuf_t *vb, const char *text);
// When p starts with prefix: the byte base + offset, and p past the prefix
// is returned; otherwise p is returned and nothing written.
const char *wap_addattrib(vbuf_t *vb, const char *p, const char *prefix, int base, int offset);
// An href attribute: the token of its longest known URL prefix (base + 4
// "https://www.", + 3 "https://", + 2 "http://www.", + 1 "http://"; at most
// one), or base alone, then the rest of the URL as an inline string.
// Nothing for a missing href.
void wap_appendhref(vbuf_t *vb, const char *href, int base);

// --- the SMS push ----------------------------------------------------------
// The header of a connectionless WSP Push PDU: the transaction id (low byte
// of id), 0x06, the header length, the content type (contentName as text, or
// contentType as a short integer; the general form when ctparamno > 0) with
// its ctparamno parameter bytes, then headerno header bytes.
void wsp_buildheader_push(vbuf_t *vb, int64_t id, int contentType, const char *contentName,
                          int ctparamno, const void *ctparams, int headerno, const void *headers);
// The WBXML Service Indication (publicid 5) or Service Loading (6) of
// wapdata: 0, or -1 with nothing written for another public id or a missing
// wapdata.
int wap_builddata_push(vbuf_t *vb, int wapversion, int publicid, const wapdata_t *wapdata);
// Header and document for wapdata->pushtype (SI, SL or MMS notification):
// 0, or -1 with nothing written for a type without a document.
int wap_composepush(vbuf_t *vb, const wapdata_t *wapdata);

}  // extern "C"
