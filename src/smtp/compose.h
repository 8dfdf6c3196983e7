// compose: a queued message as one outgoing mail. The envelope addresses
// in a form the server takes (SMTPUTF8 or "xn--" labels), the RFC 5322
// header carrying the message's options as "X-VORN-Option-" fields that a
// receiving gateway turns back into options, the content type by character
// code, the body of a delivery report (a short text or an RFC 3464
// delivery status notification) and the wire form of DATA.
//
// Everything an outside party chose (addresses, options, names, subjects)
// reaches a header only as an encoded value or a checked address, so no
// value can add a header line or end the mail. No state, no locks; the
// instance's capability word is the caller's (its own thread).
#pragma once

#include "foundation/vbuftype.h"

struct QE;

extern "C" {

struct connector_t;
struct connectorchild_t;

// Capability bits of an instance (connectorchild_t::authprotocols), read
// from the server's EHLO reply and cleared before every EHLO.
constexpr int SMTP_CAP_AUTH_PLAIN = 0x1;
constexpr int SMTP_CAP_AUTH_LOGIN = 0x2;
constexpr int SMTP_CAP_AUTH_CRAM = 0x4;
constexpr int SMTP_CAP_ENHANCEDSTATUSCODES = 0x8000000;
constexpr int SMTP_CAP_NEEDS_UTF8 = 0x10000000;  // the current message needs SMTPUTF8
constexpr int SMTP_CAP_SMTPUTF8 = 0x20000000;
constexpr int SMTP_CAP_DSN = 0x40000000;
constexpr int SMTP_CAP_STARTTLS = static_cast<int>(0x80000000u);

// Connector flags read here: word 0 (flags) and word 1 (flags2).
constexpr int SMTP_F0_SUPPRESS_VORNHEADERS = 0x20;
constexpr int SMTP_F0_DSN = 0x40000000;
constexpr int SMTP_F1_ALLOW_CUSTOM_OPTIONS_OUT = 0x1000000;

// Own domain when the connector names none.
constexpr const char *SMTP_DEFAULT_DOMAIN = "localhost.localdomain";
// Longest Punycode form of one domain label.
constexpr int SMTP_PUNYCODE_MAX = 256;

// Texts, verbatim.
namespace smtp_text {
constexpr const char *NO_SMTPUTF8 =
    "Connector %s is connected to %s:%s which does not support SMTPUTF8, but the address `%s' "
    "requires it.\n";
constexpr const char *DLR_SUBJECT = "Delivery receipt";
constexpr const char *DSN_SUBJECT_SUCCESS = "Delivery notification (success)";
constexpr const char *DSN_SUBJECT_FAILURE = "Delivery notification (failure)";
constexpr const char *DSN_DELIVERED = "was successfully delivered to";
constexpr const char *DSN_RELAYED = "was relayed to";
constexpr const char *DSN_FAILED = "could not be delivered to";
constexpr const char *OPTION_PREFIX = "X-VORN-Option-";
}  // namespace smtp_text

// 1 when the UTF-8 address in address (rewritten in place: "xn--" labels
// for a server without SMTPUTF8) can be sent, 0 when not. Marks the
// instance SMTP_CAP_NEEDS_UTF8 when the address needs SMTPUTF8. An address
// with a control character, a space outside the local part, "<" or ">", or
// invalid UTF-8 cannot be sent.
int smtp_encode_addr(connectorchild_t *cc, vbuf_t *address);

// The common header fields (From, To, Date, Subject, Message-ID, the
// reference fields and the option fields), without the end of the header.
void smtp_genbasicheader(vbuf_t *buffer, connectorchild_t *cc, QE *qe, const char *from,
                         const char *to, const char *subject, int dlr);
// The basic header, the MIME fields and the empty line that ends it. A
// report with a boundary (DSN form) is a multipart/report with that
// boundary; charcode selects the content type of every other message.
void smtp_genheader(vbuf_t *buffer, connectorchild_t *cc, QE *qe, const char *from, const char *to,
                    const char *subject, int charcode, int dlr, const char *boundary);
// The body and subject of a report mail (appended); with a boundary the
// RFC 3464 form, whose parts that boundary separates.
void smtp_builddlr(connectorchild_t *cc, QE *qe, vbuf_t *body, vbuf_t *subject,
                   const char *boundary);
// A boundary for one mail: random, so no text of the mail can contain it.
void smtp_newboundary(vbuf_t *out);
// The whole mail of an MMS: 0, or -1 when it cannot be built.
int smtp_mmstomime(vbuf_t *buffer, connectorchild_t *cc, QE *qe, const char *from, const char *to,
                   const char *subject, int dlr);

// A header value: unchanged when printable ASCII, else RFC 2047 encoded
// words (ISO-8859-1 when every character fits, else UTF-8), folded so that
// no word passes 75 characters.
void smtp_append_value(vbuf_t *buffer, const char *text, int length);
void smtp_append_value_vbuf(vbuf_t *buffer, const vbuf_t *text);
// "\r\nX-VORN-Option-<keyword>: <value>" unless value equals def.
void smtp_appendnondefault(vbuf_t *buffer, const char *keyword, int value, int def);
// The connector's DOMAIN option, else SMTP_DEFAULT_DOMAIN.
const char *smtp_getmydomain(connector_t *connector);

// RFC 3461 xtext of text (ENVID, ORCPT).
void smtp_append_xtext(vbuf_t *buffer, const char *text);
// The DATA form of a mail: every line ends in CR LF (a lone CR or LF
// becomes one) and a line beginning with "." gets a second one, so no text
// can end the mail early. Appended to out.
void smtp_wireform(const void *mail, int length, vbuf_t *out);

}  // extern "C"
