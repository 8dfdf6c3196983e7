// wbxml: WAP push documents from XML to a WSP Push PDU, and back for checks.
//
// A push arrives as XML (a Service Indication, a Service Loading, a client
// provisioning or an OTA browser-settings document). wsp_parsexml reads it
// with libxml2 into a small element tree; wbxml_compile turns the tree into
// WBXML with the code-page tables of wbxmltables.h; wsp_compile wraps that
// in a connectionless WSP Push PDU whose content type, for provisioning,
// carries the HMAC-SHA1 MAC keyed with the user PIN. wsp_parse and wsp_dump
// read such a PDU back into a tree and print it as XML (tests and fuzzing).
//
// Untrusted input is bounded: XML over WSP_XML_MAX bytes, XML that declares
// entities and documents nested deeper than WBXML_MAX_DEPTH are refused; no
// DTD or entity is ever fetched. A wsp_t belongs to one thread at a time;
// the tables are shared read-only.
#pragma once

#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"
#include "message/wbxmltables.h"
#include "message/wsp.h"

struct _xmlDoc;
struct _xmlNode;

// Largest XML document wsp_parsexml reads.
constexpr int WSP_XML_MAX = 64 * 1024;
// Deepest element nesting compiled or decoded (the root is level 1).
constexpr int WBXML_MAX_DEPTH = 64;
// Default of the provisioning PIN setting (the key of the MAC of SEC=USERPIN
// documents); callers fill wsp_t.provisioning_pin from their setting.
#define WSP_PROVISIONING_PIN_DEFAULT "1234"

// Content-type parameters of a provisioning push.
constexpr int WSP_PARAM_SEC = 0x91;
constexpr int WSP_PARAM_SEC_USERPIN = 0x81;
constexpr int WSP_PARAM_MAC = 0x92;

#define WSP_CT_NAME_SIC "application/vnd.wap.sic"
#define WSP_CT_NAME_SLC "application/vnd.wap.slc"
#define WSP_CT_NAME_CONNECTIVITY "application/vnd.wap.connectivity-wbxml"
#define WSP_CT_NAME_MMS "application/vnd.wap.mms-message"
#define WSP_CT_NAME_ANY "*/*"
#define WSP_CT_NAME_TEXT_ANY "text/*"
#define WSP_PUBLICID_UNKNOWN "unknown"
#define WSP_ROOT_BROWSER_SETTINGS "characteristics-list"
#define WSP_ROOT_BROWSER_SETTINGS_OTA "characteristic-list"
// The attribute that holds a setting's value (masked in log lines).
#define WSP_ATTRIBUTE_VALUE "value"

// Log texts (verbatim).
#define WSP_LOG_GOT_DTD "%s: Got DTD `%s'\n"
#define WSP_LOG_DTD_CONTENTTYPE "%s: DTD indicated content-type %s\n"
#define WSP_LOG_GOT_BODY "%s: Got body `%s'\n"
#define WSP_LOG_TOP_TAG "%s: Got top tag `%s', %d attributes, %d children\n"
#define WSP_LOG_TAG_SPACE "%s: Switching to tag space %d for tag %s\n"
#define WSP_LOG_ATTRIB_SPACE "%s: Switching to attrib space %d for attrib %s=%s\n"
#define WSP_LOG_TREE_TOP "%s: tree-top is `%s', contenttype %d = `%s' using publicid %s\n"
#define WSP_LOG_MAC "%s: Got %d bytes mac %s\n"
#define WSP_LOG_HEADERS "%s: Adding %d bytes of headers\n"
#define WSP_LOG_UNSUPPORTED "%s: unsupported token %d\n"
#define WSP_LOG_XML_TOO_LONG "%s: XML document of %d bytes refused, the limit is %d\n"
#define WSP_LOG_XML_BAD "%s: XML document refused: line %d: %s\n"
#define WSP_LOG_XML_NO_ROOT "%s: XML document refused: no root element\n"
#define WSP_LOG_XML_ENTITIES "%s: XML document refused: its document type declares entities\n"
#define WSP_LOG_NO_TABLE "%s: no WBXML table for public id `%s', content type `%s'\n"
#define WSP_LOG_UNKNOWN_ROOT "%s: WBXML table %s has no element `%s'\n"
#define WSP_LOG_TOO_DEEP "%s: elements nested deeper than %d\n"
#define WSP_LOG_NO_TOKEN "%s: attribute %s=%s matches no token of table %s, left out\n"
#define WSP_LOG_NO_PIN "%s: provisioning document without a PIN for its MAC\n"
#define WSP_LOG_BAD_PDU "%s: %s at byte %d\n"

extern "C" {

struct attribute_t {
    vbuf_t name;
    vbuf_t value;
};

// An element (name set) or a text node (name empty, text in body).
struct node_t {
    vbuf_t name;
    pbuf_t attributes;  // attribute_t, owned
    pbuf_t children;    // node_t, owned
    vbuf_t body;
};

// One push document.
struct wsp_t {
    unsigned char transactionid;
    unsigned char pdutype;           // set by the decoder
    wsp_ct_t wellknown_contenttype;  // WSP_CT_TEXTUAL: the text in contenttype
    vbuf_t contenttype;
    vbuf_t contenttype_params;  // encoded parameters after the media type
    vbuf_t headers;             // encoded header fields after the content type
    vbuf_t publicid;
    int publicid_token;  // overrides the table's public-identifier code; 0: none
    int charset;         // set by the decoder
    node_t *tree;
    vbuf_t provisioning_pin;  // MAC key of provisioning documents; never logged
};

// Compiler and decoder state of one document.
struct wsp_parseinfo_t {
    int charset;
    int tagspace;     // current tag code page
    int attribspace;  // current attribute code page
    wsp_t *wsp;
    const wbxml_symboltable_t *table;
    vbuf_t stringtable;  // decoder only
    int depth;           // elements open
};

wsp_t *wsp_create(void);
void wsp_free(wsp_t *wsp);
void wsp_free_ptr(wsp_t **pwsp);

node_t *node_create(const char *name);
void node_free(node_t *node);
attribute_t *attribute_create(const char *name, const char *value);
void attribute_free(attribute_t *att);

// Parses an XML document; null (with the reason logged) when it is not
// well-formed, has no root, declares entities or is longer than WSP_XML_MAX.
wsp_t *wsp_parsexml(const vbuf_t *xml);
// Converts a libxml2 element and its subtree into *treep: 0, or -1.
int wsp_parse_any(struct _xmlDoc *doc, struct _xmlNode *node, node_t **treep);
// 1 when the text is missing or only white space.
int allspace(const char *value);

// Appends the whole WSP Push PDU: 0, or -1 with nothing written (no tree, no
// table, an unknown root, too deep, a provisioning document without a PIN).
int wsp_compile(wsp_t *wsp, vbuf_t *out);
// Appends only the WBXML document: 0, or -1 with nothing written.
int wbxml_compile(wsp_t *wsp, vbuf_t *out);
// One element with its subtree (nothing for an element the table does not
// know), or one attribute: 0, or -1 when the document is too deep.
int node_compile(const node_t *tree, vbuf_t *out, wsp_parseinfo_t *info);
int attribute_compile(const attribute_t *att, vbuf_t *out, wsp_parseinfo_t *info);

// Name of a well-known content type of a push ("*/*" for others).
const char *wsp_getcontenttype(int value);
// Public identifier text of a WBXML public-identifier code ("unknown").
const char *wap_publicid_find(int publicid);

// Reads a WSP Push PDU with its WBXML body; null on any fault in it.
wsp_t *wsp_parse(const vbuf_t *pdu);
// Appends the document as XML.
void wsp_dump(const wsp_t *wsp, vbuf_t *out);

}  // extern "C"
