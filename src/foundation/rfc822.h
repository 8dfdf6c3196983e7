// rfc822: header fields ("Key: value") as HTTP, MIME and MMS carry them, the
// list operations on them, the reader of a header block from a connection
// and the RFC 1123 date of HTTP and mail headers.
//
// A header list is a pbuf_t of rfc822_headerfield_t in arrival order (the
// same key may appear more than once), created with room for 4 and with
// rfc822_headerfield_free as its release function. No state, no locks.
#pragma once

#include <ctime>

#include "foundation/deadline.h"
#include "foundation/vbuftype.h"

struct pbuf_t;
struct VORNSocket;

// Bounds of a header block read from a connection: a peer that sends fields
// without end must not grow memory until the deadline.
constexpr int RFC822_MAX_FIELDS = 100;
constexpr int RFC822_MAX_BLOCK = 64 * 1024;  // bytes of all lines together

// Results of rfc822_readheaders2 besides 0: the read results of the
// connection handle (-1 time-out or error, -2 connection gone) and:
constexpr int RFC822_TOO_LARGE = -3;  // more than RFC822_MAX_FIELDS or _BLOCK

#define RFC822_MSG_ADDING "%s: Adding key `%s' -> `%s'\n"
#define RFC822_MSG_TOO_LARGE "%s: header block over %d fields or %d bytes refused\n"

struct rfc822_headerfield_t {
    vbuf_t key;
    vbuf_t value;
};

extern "C" {

rfc822_headerfield_t *rfc822_headerfield_create(const char *key, const char *value);
void rfc822_headerfield_free(void *field);
// Appends a field, creating the list in *fieldp when it is null. Logged at
// DEBUG, with the value of a secret field masked.
void rfc822_addfield(pbuf_t **fieldp, const char *key, const char *value);
// 1 for a field whose value is a credential (Authorization,
// Proxy-Authorization, cookies, API keys and tokens such as X-Api-Key),
// which no log line shows; names compare ignoring case and the blanks
// around them.
int rfc822_secret_field(const char *key);
// The first field whose key equals name ignoring case; null for a null list
// or name.
rfc822_headerfield_t *rfc822_findheader(const pbuf_t *headers, const char *name);
// The same, except that a null or empty name matches the first field.
rfc822_headerfield_t *rfc822_findheaderornull(const pbuf_t *headers, const char *name);
// 1 when field matches name in the sense of the two lookups above.
int rfc822_headerfield_cmp(const void *field, const void *name);
int rfc822_headerfield_cmpornull(const void *field, const void *name);

// Reads a header block (up to the first line shorter than two characters)
// before the deadline. The list, or null when the block is empty or the read
// failed; rfc822_readheaders2 tells which in *result (0, or a negative code
// above; the list is then null).
pbuf_t *rfc822_readheaders(VORNSocket *fb, deadline_t *deadline);
pbuf_t *rfc822_readheaders2(VORNSocket *fb, deadline_t *deadline, int *result);
// Splits one (unfolded) header line at its first ':' and appends the field;
// key and value are scratch buffers.
void rfc822_splitandadd(pbuf_t **headers, const vbuf_t *line, vbuf_t *key, vbuf_t *value);

// Appends the current offset wall-clock time as "Tue, 01 Jan 2030 00:00:00
// GMT"; local is accepted for the callers' sake and changes nothing.
void smtp_append_date(vbuf_t *vbuf, int local);
// The same for a given instant.
void smtp_append_date_at(vbuf_t *vbuf, time_t t);

}  // extern "C"
