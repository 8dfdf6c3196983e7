// connutil: what a connector makes of a message's addresses, types of
// number, validity period, keyword and text when it receives or sends one.
//
// Least form: every answer is the entry's own value; the connector's forced
// and default values, AUTOMATICTONNPI, the address rewriting rules, the
// keyword substitutions and character mappings, and the conversion of the
// text to an output character set join this module later.
#pragma once

#include <cstdint>

#include "core/qe.h"
#include "foundation/vbuftype.h"

extern "C" {

struct connector_t;
struct connectorchild_t;

// Connector flag bits the message utilities read (the flag words of
// connector_t; word 0 = flags, word 1 = flags2).
constexpr int CONNECTOR_F0_PRESERVESAR = 0x4;
constexpr int CONNECTOR_F0_CDMA = 0x10;
constexpr int CONNECTOR_F0_USESUBUNIT = 0x2000000;
constexpr int CONNECTOR_F0_SYSTEM_OPTIONS = static_cast<int>(0x80000000u);
constexpr int CONNECTOR_F1_USE_DCS4_FOR_8BIT = 0x4;
constexpr int CONNECTOR_F1_ALLOW_CUSTOM_OPTIONS_OUT = 0x1000000;

// Protocol numbers (connector_settings_t::protocol) with their own DCS bases.
constexpr int CONNECTOR_PROTOCOL_CIMD2 = 6;
constexpr int CONNECTOR_PROTOCOL_SMPP = 8;

// No validity period to send.
constexpr int CONNECTOR_VP_NONE = INT32_MIN;

// Type of number / numbering plan of the source (dest 0) or destination
// (dest 1) address, for incoming (out 0) or outgoing (out 1) use; -1 none.
int connector_getaddrton(connector_t *connector, QE *qe, int dest, int out, const char *addr);
int connector_getaddrnpi(connector_t *connector, QE *qe, int dest, int out, const char *addr);
// Stores the value in the entry (SOURCEADDRTON/NPI or DESTADDRTON/NPI);
// -1 stores nothing.
void connector_setaddrton(connector_t *connector, QE *qe, int dest, int out, int value);
void connector_setaddrnpi(connector_t *connector, QE *qe, int dest, int out, int value);

// Formats the received addresses and stores them in the entry: 0, 8
// (destination refused) or 9 (source refused). forced_source (or null) is
// set to 1 when a forced source was applied.
int connector_setaddresses(connectorchild_t *cc, QE *qe, const char *source, const char *dest,
                           int *forced_source);

// The validity period to send in seconds, or CONNECTOR_VP_NONE: the
// entry's VP lowered to the connector's MAX_VP when that is 0 or more.
int connector_get_vp(connector_t *connector, QE *qe);

// The keyword to send, owned by the caller (free), or null; *len its length.
char *connector_getkeyword(connector_t *connector, QE *qe, int *len);

// The entry's CHARCODE, else 0.
int connector_getcharcode(connector_t *connector, QE *qe);

// The entry's MESSAGE for sending, appended to out; *dest_charcode the
// character code it is in. Returns the length appended.
int connector_formatmessage_out(connectorchild_t *cc, QE *qe, int src_charcode, int *dest_charcode,
                                vbuf_t *out);

}  // extern "C"
