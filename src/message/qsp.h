// qsp: vocabulary of the gateway's own client protocol shared by every
// module: the keyword registry (number <-> name <-> flags), the value
// vocabularies of the most used keywords, message statuses and the names of
// the protocol's operations.
//
// The registry is built once (qsp_init_options) before the first
// configuration, which names keywords, and released at final teardown
// (qsp_options_shutdown). It never changes in between, so readers on any
// thread use it without a lock.
#pragma once

#include <cstdint>

#include "config/status.h"

struct vbuf_t;

extern "C" {

// Keyword numbers, generated from qspkeywords.def: QSP_KW_SOURCEADDR = 2 ...
enum qsp_keyword_t : int32_t {
#define QSP_KEYWORD(key, name, flags) QSP_KW_##name = key,
#include "message/qspkeywords.def"
#undef QSP_KEYWORD
};

constexpr int QSP_KEYWORD_MAX = 229;      // highest registered number
constexpr int QSP_KEYWORD_SLOTS = 231;    // room of the number-indexed array
constexpr int QSP_KWFLAG_SYSTEM = 0x1;    // set by the gateway, not by users
constexpr int QSP_KWFLAG_DBCOLUMN = 0x8;  // stored as a database column

// One registered keyword.
struct qsp_kwh_t {
    int32_t key;
    char *keyword;   // owned copy, upper case
    int32_t system;  // QSP_KWFLAG_* bits
};

// --- value vocabularies (numbers as carried in the options) ---------------


enum qsp_msgtype_t : int32_t {
    QSP_MSGTYPE_NOT_SET = 0,
    QSP_MSGTYPE_NORMAL = 1,
    QSP_MSGTYPE_NUMERIC = 2,
    QSP_MSGTYPE_BINARY = 3,
    QSP_MSGTYPE_NOKIASMART = 4,
    QSP_MSGTYPE_DLR = 5,
    QSP_MSGTYPE_EMAIL = 6,
    QSP_MSGTYPE_MMS = 7,
    QSP_MSGTYPE_FAX = 8,
    QSP_MSGTYPE_WAPPUSH = 9,
    QSP_MSGTYPE_QUERY = 13,
    QSP_MSGTYPE_DELETE = 14,
    QSP_MSGTYPE_QUERY_RESP = 15,
    QSP_MSGTYPE_DELETE_RESP = 16,
    QSP_MSGTYPE_MODIFY = 17,
    QSP_MSGTYPE_LOGIN = 18,
    QSP_MSGTYPE_RAW = 19,
    QSP_MSGTYPE_TUNNEL_DLR = 20,
    QSP_MSGTYPE_HLR_LOOKUP = 21,
};

enum qsp_addrton_t : int32_t {
    QSP_ADDRTON_NOT_SET = -1,
    QSP_ADDRTON_UNKNOWN = 0,
    QSP_ADDRTON_INTERNATIONAL = 1,
    QSP_ADDRTON_NATIONAL = 2,
    QSP_ADDRTON_NETWORK = 3,
    QSP_ADDRTON_SUBSCRIBER = 4,
    QSP_ADDRTON_ALPHANUMERIC = 5,
    QSP_ADDRTON_SHORTCODE = 6,
};

enum qsp_addrnpi_t : int32_t {
    QSP_ADDRNPI_NOT_SET = -1,
    QSP_ADDRNPI_UNKNOWN = 0,
    QSP_ADDRNPI_ISDN = 1,
    QSP_ADDRNPI_DATA = 3,
    QSP_ADDRNPI_TELEX = 4,
    QSP_ADDRNPI_LANDMOBILE = 6,
    QSP_ADDRNPI_NATIONAL = 8,
    QSP_ADDRNPI_PRIVATE = 9,
    QSP_ADDRNPI_ERMES = 10,
    QSP_ADDRNPI_IP = 14,
    QSP_ADDRNPI_WAP = 18,
};

// An address with its type of number and numbering plan.
struct typed_address_t {
    qsp_addrton_t ton;
    qsp_addrnpi_t npi;
    vbuf_t *address;  // or missing
};

enum qsp_priority_t : int32_t {
    QSP_PRIORITY_NOT_SET = -1,
    QSP_PRIORITY_NORMAL = 0,
    QSP_PRIORITY_HIGH = 1,
    QSP_PRIORITY_LOW = 2,
};

// The operation a message asks of the network (option SMSCOP), also the
// operation numbers of retry rules.
enum qsp_operation_t : int32_t {
    QSP_SMSCOP_NONE = 0,
    QSP_SMSCOP_SEND = 1,
    QSP_SMSCOP_SEND2 = 2,
    QSP_SMSCOP_SEND3 = 3,
    QSP_SMSCOP_SEND4 = 4,
    QSP_SMSCOP_SEND5 = 5,
    QSP_SMSCOP_DELETE = 6,
    QSP_SMSCOP_REPLACE = 7,
    QSP_SMSCOP_QUERY = 8,
    QSP_SMSCOP_KEEPALIVE = 9,
    QSP_SMSCOP_CHANGEPASSWORD = 10,
    QSP_SMSCOP_BEFORESEND = 11,
    QSP_SMSCOP_QUERY_RESP = 12,
    QSP_SMSCOP_DELETE_RESP = 13,
    QSP_SMSCOP_FORCE_INT = 65536,
};

enum qsp_longmode_t : int32_t {
    QSP_LONGMODE_TRUNCATE = 0,
    QSP_LONGMODE_REJECT = 1,
};

enum qsp_addrtype_t : int32_t {
    QSP_ADDRTYPE_NONE = -1,
    QSP_ADDRTYPE_PN = 1,  // phone number
    QSP_ADDRTYPE_IPV4 = 2,
    QSP_ADDRTYPE_IPV6 = 3,
    QSP_ADDRTYPE_EMAIL = 4,
};


// --- registry --------------------------------------------------------------

// Builds the registry; a second call without shutdown does nothing. 0.
int qsp_init_options(void);
// Releases every entry and the name map.
void qsp_options_shutdown(void);

// The entry registered at a number, or missing.
const qsp_kwh_t *qsp_getkwhfromkey(int key);
// The entry's name, or missing.
const char *qsp_getkeyword(int key);
// Empties vb, then appends the name, or "0x" and the key in lower-case hex.
void qsp_getkeyword2(int key, vbuf_t *vb);
// Exact (case-sensitive) name, else the text read as a number (decimal, "0x"
// hex, leading-"0" octal; reading stops at the first stray byte) and the
// entry registered there; missing on overflow or when nothing is registered.
const qsp_kwh_t *qsp_getkwh(const char *text);
// The entry's key; else the text read as a number; -1 when that overflows;
// 0 for a text that is neither a name nor a number (and a missing text).
int qsp_getkey(const char *text);
int qsp_option_key_get(const char *text);
int qsp_issystemkwh(const qsp_kwh_t *kwh);
int qsp_isdbcolumnkwh(const qsp_kwh_t *kwh);
// Whether a plug-in may set the keyword: unregistered and non-system ones,
// and of the system ones only ROUTE, XUSERNAME, CHARGE, CHARGE_COST and
// CHARGE_RESELLER.
int qsp_is_user_settable(const qsp_kwh_t *kwh);


// Name of a QSP request (1-14, 20-38) or its response (code + 100, "_RESP"
// appended); "UNKNOWN" for any other code.
const char *qsp_opname(int code);

// Start-up statistics hook; does nothing.
void dumpstats(void);

}  // extern "C"
