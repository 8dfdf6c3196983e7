// mimemail: a mail or MMS body as a tree of MIME parts, and the mail parser.
//
// Least form so far: the types the message core reads; the parser gives no
// mail until the MIME codec is built.
#pragma once

#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

extern "C" {

struct mimepart_t {
    char *content_type;  // owned; null when none
    int charset;         // character code, 0 none
    char *name;          // owned; null when none
    vbuf_t body;
    pbuf_t *parts;  // mimepart_t* sub-parts, released by the array (mimepart_free); null none
};

struct mimemail_t {
    vbuf_t body;  // the plain text
    int charset;  // character code found, 0 none
};

void mimepart_free(mimepart_t *part);
// The same as an array release function.
void mimepart_free_void(void *part);
// Parses a mail of at most maxsize octets; null when it cannot be parsed
// (always, until the MIME codec is built).
mimemail_t *mime_parse2(const char *buf, int maxsize, int msgtype, int usesubject, int usesender,
                        const char *boundary, int charcode);
void mimemail_free_ptr(mimemail_t **mail);

}  // extern "C"
