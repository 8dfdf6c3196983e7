// connutil: the small rules every protocol driver and the message core share
// when a message comes in or goes out: the character code a text is stored
// and sent in and its conversion, the validity period, the type of number
// and numbering plan of an address, the keyword to send, the printable
// names of instance states, protocols and directions, and the credit check
// before a PDU is accepted. The address rules themselves are connaddr's.
//
// Settings are read from one settings version per call (a reference), never
// from a record a refresh may free.
#pragma once

#include <cstdint>

#include "core/connector/connaddr.h"
#include "message/qe.h"
#include "foundation/vbuftype.h"

extern "C" {

struct connector_t;
struct connectorchild_t;

// Connector flag bits these rules read (word 0 = flags, word 1 = flags2).
constexpr int CONNECTOR_F0_PRESERVESAR = 0x4;
constexpr int CONNECTOR_F0_CDMA = 0x10;
constexpr int CONNECTOR_F0_AUTOMATICTONNPI = 0x1000000;
constexpr int CONNECTOR_F0_USESUBUNIT = 0x2000000;
constexpr int CONNECTOR_F0_SYSTEM_OPTIONS = static_cast<int>(0x80000000u);
constexpr int CONNECTOR_F1_USE_DCS4_FOR_8BIT = 0x4;
constexpr int CONNECTOR_F1_CHARCODE_CONVERT = 0x20;
constexpr int CONNECTOR_F1_ALLOW_CUSTOM_OPTIONS_OUT = 0x1000000;
constexpr int CONNECTOR_F1_DISABLE_UCS2_DOWNGRADE = 0x40000000;

// Protocol numbers (connector_settings_t::protocol).
constexpr int CONNECTOR_PROTOCOL_UCP = 4;
constexpr int CONNECTOR_PROTOCOL_CIMD2 = 6;
constexpr int CONNECTOR_PROTOCOL_SMPP = 8;
constexpr int CONNECTOR_PROTOCOL_PAP = 17;
constexpr int CONNECTOR_PROTOCOL_LAST = 20;

// No validity period.
constexpr int CONNECTOR_VP_NONE = INT32_MIN;
// FORCE_VP value that removes the validity period.
constexpr int CONNECTOR_VP_CLEAR = -2;

// Encodings received text is converted to (GSM default, UTF-8, UTF-16,
// Latin-1); conversion directions of connector_formatmessage2.
constexpr int CONNUTIL_ENCODINGS_IN = 0x39;
constexpr int CONNUTIL_TYPE_IN = 1;
constexpr int CONNUTIL_TYPE_OUT = 2;

// Printable names: instance state (thread_state_t value), protocol
// (0..20), connector type (1 "IN", 2 "OUT", else "UNK").
const char *connector_getstatestr(int state);
const char *connector_getprotocolstr(int protocol);
const char *connector_gettypestr(int type);

// Received text: converted, stored as MESSAGE, CHARCODE set; the stored
// length.
int connector_formatmessage_in(connectorchild_t *cc, QE *qe, const void *text, int len);
// The entry's MESSAGE converted for sending into out (emptied first);
// *dest_charcode the code it is in. Returns the length of out.
int connector_formatmessage_out(connectorchild_t *cc, QE *qe, int src_charcode, int *dest_charcode,
                                vbuf_t *out);
// The common conversion (type 1 incoming, 2 outgoing): the code of out.
int connector_formatmessage2(connector_t *connector, QE *qe, int src_charcode, int dest_charcode,
                             int allowed_encodings, int type, const void *text, int len,
                             vbuf_t *out);
// 1 when the text is sent as it is.
int recode_keep_it(int src_charcode, int allowed_encodings, int type);
// The entry's CHARCODE, else the global DEFAULT_CHARCODE_TEXT.
int connector_getcharcode(connector_t *connector, QE *qe);

// Validity period of a received message; found is CONNECTOR_VP_NONE when
// the message gave none.
void connector_checkvp(connectorchild_t *cc, QE *qe, int found);
// *vp holds the forced value (-1 none) on entry and the chosen value on
// return; the name of its source ("forced", "message", "default",
// "user min", "user max") or null when none applies.
const char *cc_get_inbound_vp(connectorchild_t *cc, int message_vp, int *vp);
// The validity period to send in seconds, or CONNECTOR_VP_NONE.
int connector_get_vp(connector_t *connector, QE *qe);

// Type of number / numbering plan of the source (dest 0) or destination
// (dest 1), incoming (out 0) or outgoing (out 1); -1 none.
int connector_getaddrton(connector_t *connector, QE *qe, int dest, int out, const char *addr);
int connector_getaddrnpi(connector_t *connector, QE *qe, int dest, int out, const char *addr);
// Stores the forced value, else value, else (value -1) the default; -1
// stores nothing.
void connector_setaddrton(connector_t *connector, QE *qe, int dest, int out, int value);
void connector_setaddrnpi(connector_t *connector, QE *qe, int dest, int out, int value);
// 5 alphanumeric, 6 short code (under 6 characters), else 0.
int connector_automatictype(const char *addr, int len);

// The keyword to send, owned by the caller (free), or null; *len its length.
char *connector_getkeyword(connector_t *connector, QE *qe, int *len);

// 0 when the logged-in user's credits cover one more PDU, else the code.
int cc_check_credits(connectorchild_t *cc);

// Exact log texts.
extern const char CONNUTIL_MSG_IN_CHARCODES[];
extern const char CONNUTIL_MSG_INTERPRET[];
extern const char CONNUTIL_MSG_OUT_CHARCODES[];
extern const char CONNUTIL_MSG_CONVERT[];
extern const char CONNUTIL_MSG_FROM_TO[];
extern const char CONNUTIL_MSG_ORIGINAL[];
extern const char CONNUTIL_MSG_RESTRICT[];
extern const char CONNUTIL_MSG_ENCODED[];
extern const char CONNUTIL_MSG_FORCE_CHARCODE[];
extern const char CONNUTIL_MSG_QE_CHARCODE[];
extern const char CONNUTIL_MSG_DEFAULT_CHARCODE[];
extern const char CONNUTIL_MSG_CLEAR_VP[];
extern const char CONNUTIL_MSG_USING_VP[];
extern const char CONNUTIL_MSG_SENT_VP[];
extern const char CONNUTIL_MSG_GETTON[];
extern const char CONNUTIL_MSG_SETTON[];
extern const char CONNUTIL_QUOTEDREPLY_SEPARATOR[];

}  // extern "C"
