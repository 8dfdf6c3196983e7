// connaddr: the address rules of a connector, in their fixed order: force
// or default an address, strip or require a prefix, replace prefixes, apply
// the substitution lists, validate the destination, check both against the
// black and white lists, unmask received and mask sent addresses, and
// source-address translation. Incoming formatting runs when a message is
// received (connector_setaddresses); outgoing preparation when a driver
// encodes one (connector_getaddresses).
//
// Settings are read from one settings version per call (a reference), so a
// refresh never frees a rule in use.
#pragma once

#include "message/qe.h"
#include "foundation/listtype.h"
#include "foundation/vbuftype.h"
#include "policy/accesstype.h"

extern "C" {

struct connector_t;
struct connectorchild_t;
struct connector_settings_t;

// One REPLACEPREFIX rule: an empty old prefix puts the new one in front.
struct prefixpair_t {
    char *oldprefix;
    char *newprefix;
};
prefixpair_t *prefixpair_create(const char *oldprefix, const char *newprefix);
void prefixpair_free(void *pair);  // list release function

// Results.
constexpr int CONNADDR_DEST_REFUSED = 8;
constexpr int CONNADDR_SOURCE_REFUSED = 9;

// Formats the received addresses and stores them in the entry (and the
// given texts as ORIGSOURCEADDR/ORIGDESTADDR): 0, 8 destination refused,
// 9 source refused, or a translation result. *forced_source (may be null)
// becomes 1 when a forced source was applied. A null dest (a decoder that
// read only the sender) is neither formatted nor stored; without an
// instance or connector settings the texts are stored as given.
int connector_setaddresses(connectorchild_t *cc, QE *qe, const char *source, const char *dest,
                           int *forced_source);
int connector_formatsource(connectorchild_t *cc, vbuf_t *source, int msgtype, int *forced_source);
int connector_formatdest(connectorchild_t *cc, vbuf_t *dest, int msgtype);
int connector_setformattedaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest);

// Prepares the addresses of an entry for sending into the caller's buffers
// (source may be null: destination only): 0, 8, 9 or a translation result.
int connector_getaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest);

// The common rewriting chain on addr. force: a forced address (null none;
// "" clears); def: the default (null none); removeop/requireop: keys of the
// connector's default options (0 none).
void connector_formataddr(connector_t *connector, int msgtype, const char *force, const char *def,
                          vbuf_t *addr, int removeop, list_t *replacements, int requireop,
                          const sublist_t *substitutions);
// The same on one settings version.
void connector_formataddr_cs(const connector_settings_t *cs, const char *name, int msgtype,
                             const char *force, const char *def, vbuf_t *addr, int removeop,
                             list_t *replacements, int requireop, const sublist_t *substitutions);
void connector_replace_prefix(const prefixpair_t *pair, vbuf_t *addr);

// Black and white list check (usertype 0 source, 1 destination): 0 passes,
// -1 refused (and a REJECT event is written).
int connector_check_address(connectorchild_t *cc, const char *addr, int usertype);

// Masquerading with the connector's MASQUERADE key: addr changes only when
// the transform succeeds.
void qe_masq(connector_t *connector, vbuf_t *addr);
void qe_unmasq(connector_t *connector, vbuf_t *addr);
// The work on character arrays: key, prefix length, the address; the result
// into out. 0, or the transform's error (out then unchanged).
int qe_domasq(const char *key, int prefixlength, const char *addr, int len, vbuf_t *out);
int qe_dounmasq(const char *key, int prefixlength, const char *addr, int len, vbuf_t *out);

// Exact log texts.
extern const char CONNADDR_MSG_REWROTE[];
extern const char CONNADDR_MSG_SAVING[];
extern const char CONNADDR_MSG_PREPARING[];
extern const char CONNADDR_MSG_MASQED[];
extern const char CONNADDR_MSG_UNMASQED[];
extern const char CONNADDR_MSG_MASQ_ERROR[];

}  // extern "C"
