// mimemail: a mail or MMS body as a tree of MIME parts; the parser of MIME
// documents held in memory, the writer of a part tree and lookups in a tree.
//
// The parser is bounded for documents from outside: at most
// MIME_MAX_DEPTH nested multiparts, MIME_MAX_PARTS parts, MIME_MAX_HEADERLINES
// header lines in one block and MIME_MAX_LINE bytes in one (folded) header
// line; beyond them the parse fails and the caller answers with its
// protocol's error. No global state besides the debug switch, no locks.
#pragma once

#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"
#include "message/qspoption.h"

struct QE;

extern "C" {

struct connectorchild_t;

constexpr int MIME_MAX_DEPTH = 10;
constexpr int MIME_MAX_PARTS = 1000;
constexpr int MIME_MAX_HEADERLINES = 1000;
constexpr int MIME_MAX_LINE = 64 * 1024;

// mimeflags bits.
constexpr int MIMEFLAG_USESUBJECT = 0x01;
constexpr int MIMEFLAG_EMAIL = 0x04;
constexpr int MIMEFLAG_USESENDER = 0x08;
constexpr int MIMEFLAG_GSM = 0x10;
constexpr int MIMEFLAG_LATIN1 = 0x20;
constexpr int MIMEFLAG_UCS2 = 0x40;
constexpr int MIMEFLAG_NONE = 0x80;

// Connector protocols and sub-protocol whose MIME rules differ.
constexpr int MIME_PROTOCOL_MM7 = 16;
constexpr int MIME_PROTOCOL_PAP = 17;
constexpr int MIME_PROTOCOL_CMGPAP = 18;
constexpr int MIME_SUBPROTOCOL_PPG = 5;

// Log and failure texts (verbatim).
#define MIME_LOG_PARSE "%s: msg=%p msglen=%d maxsize=%d, parts=%p\n"
#define MIME_LOG_NOCONV "%s: cannot perform conversion for charset %s\n"
#define MIME_LOG_CHARCODE "%s: charcode %d -> mimeflag %d\n"
#define MIME_LOG_BOUNDARY "%s: using boundary `%s'\n"
#define MIME_LOG_MESSAGEID "%s: got message-id `%s'\n"
#define MIME_LOG_REFERENCES "%s: got references `%s'\n"
#define MIME_LOG_EMAIL "%s: len=%d headercount=%d message=<%.2000s>\n"
#define MIME_LOG_FOUNDBOUNDARY "%s: boundary %s found at offset %ld, %d bytes left\n"
#define MIME_LOG_LIMIT "%s: MIME document over its limits (%s) refused\n"
#define MIME_LOG_ENCODE "%s: Level=%d, found name=%s/%s, type=%s, subparts=%s, body=%s\n"
#define MIME_LOG_TEXTCHARSET "%s: %s Using charset %d for text/plain\n"
#define MIME_LOG_SMIL "%s: Part `%s' is a real application/smil.\n"
#define MIME_LOG_SMILS "%s: Got smil=%p, smil2=%p\n"
#define MIME_LOG_COUNT "%s: Found %d parts\n"

enum mime_encoding_t : int {
    ENCODING_NONE = 0,
    ENCODING_QP = 1,
    ENCODING_BASE64 = 2,
    ENCODING_BINARY = 3,
    ENCODING_7BIT = 4,
};

struct mimepart_t {
    int charset;          // character code of the text after conversion, 0 unknown
    char *content_type;   // owned; null when none
    char *id;             // owned
    char *name;           // owned
    char *related_type;   // owned
    char *related_start;  // owned
    vbuf_t body;          // decoded data of a leaf
    pbuf_t *parts;        // owned mimepart_t* sub-parts; null none
    pbuf_t *headers;      // owned rfc822_headerfield_t*; null none
};

struct mimemail_t {
    int charset;  // character code of the text in body
    char *from;   // owned
    char *to;     // owned
    vbuf_t subject;
    int mimeflags;
    int maxsize;
    int priority;  // 1 high
    qsp_oh_t oh;
    const char *boundary;  // not owned, passed through for the caller
    vbuf_t body;
    pbuf_t *parts;          // owned mimepart_t*
    pbuf_t *headers;        // owned rfc822_headerfield_t*
    pbuf_t *headerstack;    // parse stack, items not owned
    pbuf_t *boundarystack;  // parse stack, items not owned
};

// Writer state of mime_encodepart.
struct mimeinfo_t {
    int level;
    vbuf_t *headers;
    vbuf_t *vbuf;
    vbuf_t *boundary;
    connectorchild_t *cc;
};

// What the writers need to know of a sending instance. The core fills the
// table at start-up; a null entry means "no connector".
struct mime_connector_hooks_t {
    const char *(*name)(connectorchild_t *cc);
    int (*protocol)(connectorchild_t *cc);
    int (*subprotocol)(connectorchild_t *cc);
    int (*charcode)(connectorchild_t *cc);  // the text character code
    int (*flags)(connectorchild_t *cc);
    int (*dlrvalue)(connectorchild_t *cc, QE *qe, const char *sourceaddr, const char *destaddr);
};
extern mime_connector_hooks_t mime_connector_hooks;

mimemail_t *mimemail_create(void);
void mimemail_free(mimemail_t *mail);
void mimemail_free_ptr(mimemail_t **mail);
void mimemail_freepart(mimepart_t *part);
// The same as an array release function.
void mimemail_freepart_void(void *part);
void mimepart_free_ptr(mimepart_t **part);
// A new part taking over outvbuf's content and the fields of headers.
mimepart_t *mimepart_create(const char *type, const char *id, const char *name, const char *start,
                            const char *starttype, vbuf_t *outvbuf, pbuf_t *headers);

int mime_charcode2flag(int charcode);
// Parses msglen bytes at msg; null when a text part cannot be converted or a
// limit is passed.
mimemail_t *mime_parse(const char *msg, int msglen, int maxsize, int mimeflags,
                       const char *boundary);
mimemail_t *mime_parse2(const vbuf_t *mimebuf, int maxsize, int msgtype, int usesubject,
                        int usesender, const char *boundary, int charcode);
// The whole mail an EMAIL entry holds, appended to out: option HEADER and a
// line feed when the entry has that option, then its text.
void mime_entrymail(const QE *qe, vbuf_t *out);
// Appends text in MIME charset `charset` to message, converted for mail.
int mime_append_converted(vbuf_t *message, mimemail_t *mail, const char *data, int datalen,
                          const char *charset, int *part_charset);
// RFC 2047 encoded words of src decoded into dest (UTF-8 where converted).
void mime_decodeheader(const char *src, vbuf_t *dest);
void mime_encodepart(mimepart_t *part, mimeinfo_t *info);

mimepart_t *mime_findsmil(pbuf_t *parts);
mimepart_t *mime_findpart(pbuf_t *parts, const char *name);
int mime_countnamedleafs(const pbuf_t *parts);

}  // extern "C"
