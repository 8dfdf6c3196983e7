// gsm: the GSM TPDU codec. 7-bit septet packing with fill bits (shared by
// every driver that packs GSM text), semi-octet address digits, the parser
// that turns a received SMS-DELIVER or SMS-SUBMIT TPDU (hex text, with the
// service-centre address prefix of PDU mode unless the connector has
// GSMNOSCA_IN) into a queue entry, and the encoder that writes an entry or
// one of its units as an SMS-SUBMIT TPDU.
//
// The packers take plain bytes and no connector types, so every driver can
// use them. Limits: user data is at most 140 octets (160 septets); a TPDU
// that asks for more, is cut short, has an odd length or an invalid header
// gives no entry. Hex digits are not validated (a stray character reads as
// 0).
#pragma once

#include <cstdint>

// Declared in upcalls.h, for the folders below this one: GSM_MAX_ALPHA_ADDRESS,
// gsm_encode.
#include "core/connector/upcalls.h"
#include "message/qe.h"
#include "foundation/vbuftype.h"

struct udh_t;

extern "C" {

struct connectorchild_t;
struct connectorthread_t;
struct qepdu_t;

constexpr int GSM_MAX_PACKED_OCTETS = 1024;  // gsm_encode's limit
constexpr int GSM_MAX_UD_OCTETS = 140;
constexpr int GSM_MAX_UD_SEPTETS = 160;

// --- bit and digit helpers ------------------------------------------------------
// Mode 0 writes one bit into *acc at bit index *bitno (storing the octet at
// out and advancing once 8 bits are in); mode 2 stores a partial octet.
uint8_t *xsetbit(uint8_t *out, int bit, int mode, uint8_t *acc, int *bitno);
// Next bit of hex text (an octet is read from two digits at bit index 0).
const char *getbit(const char *hex, int *bit, uint8_t *acc, int *bitno);
const uint8_t *getbit2(const uint8_t *bytes, int *bit, uint8_t *acc, int *bitno);
// Two hex digits, either case, as one octet -> hex + 2.
const char *get_octet_val(const char *hex, int *value);
// One semi-octet pair in reading order into out (3 bytes, NUL-terminated):
// the second digit first, then the first unless it is "F" -> hex + 2.
const char *get_octet_str_swapped(const char *hex, char *out);

// --- septet packing -------------------------------------------------------------
// The same written as bytes; returns the bytes written.
int gsm_encode2(const char *chars, uint8_t *out, int count, int fill);
// Unpacks count characters after fill bits into out (count + 1 bytes, NUL
// added); the input must hold (fill + 7 * count + 7) / 8 octets. -> count,
// 0 for count <= 0.
int gsm_decode(const char *hex, char *out, int count, int fill);
int gsm_decode2(const uint8_t *bytes, char *out, int count, int fill);

// --- TPDUs ------------------------------------------------------------------------
// A received TPDU (hex text of len characters) as a new entry, or null.
QE *gsm_unpack_tpdu(connectorchild_t *cc, const char *hex, int len);

void gsm_encode_tonnpi(vbuf_t *vb, int ton, int npi);
void gsm_encode_address(vbuf_t *vb, const vbuf_t *address, int ton, int npi);
void gsm_format_addr(vbuf_t *vb, connectorchild_t *cc, QE *qe, const vbuf_t *dest);
// TP-UDL and TP-UD. The text is cut so that text and header stay within 160
// septets or 140 octets (a UCS-2 text to whole characters, a 7-bit text
// before a dangling escape).
void gsm_encode_message(vbuf_t *vb, int charcode, const char *text, int len, const uint8_t *header,
                        int headerlen);
// One SMS-SUBMIT TPDU without service-centre address -> hex characters
// appended.
int gsm_encodepdu(vbuf_t *vb, connectorthread_t *ct, QE *qe, int charcode, const udh_t *udh,
                  const vbuf_t *dest, const vbuf_t *text);
int gsm_encode_qepdu(vbuf_t *vb, connectorthread_t *ct, qepdu_t *pdu);
// The whole entry (DESTADDR, MESSAGE, header) as one SMS-SUBMIT TPDU.
int gsm_encode_qe(vbuf_t *vb, connectorchild_t *cc, QE *qe);

// Log texts of this module.
namespace gsm_msg {
constexpr const char *DECODE = "%s: msglen=%d, align=%d\n";
constexpr const char *PARSE_ERROR =
    "%s: %s parse error at offset %d in `%.*s', wanted %d more byte%s\n";
constexpr const char *ODD = "%s: %s tpdu length is odd (%d), hex data is invalid\n";
constexpr const char *MESSAGE = "%s: %s message=%s\n";
constexpr const char *SCA_LEN = "%s: %s len=%x\n";
constexpr const char *SCA_PLAN = "%s: %s scnumplan=%x\n";
constexpr const char *SCA = "%s: %s sc=%s\n";
constexpr const char *TYPE = "%s: %s type=0x%x\n";
constexpr const char *MTI = "%s: %s mti=%d vpf=0x%02x\n";
constexpr const char *MTI_IGNORED =
    "%s: %s message type indicator %d is neither SMS-DELIVER nor SMS-SUBMIT, ignored\n";
constexpr const char *DALEN = "%s: %s dalen=%d\n";
constexpr const char *DAPLAN = "%s: %s danumplan=%x, ton=%d, npi=%d\n";
constexpr const char *DA = "%s: %s da=`%s'\n";
constexpr const char *OALEN = "%s: %s oalen=%d\n";
constexpr const char *OAPLAN = "%s: %s oanumplan=%x, ton=%d, npi=%d\n";
constexpr const char *OA = "%s: %s oa=%s\n";
constexpr const char *PID = "%s: %s pid=%d\n";
constexpr const char *DCS = "%s: %s dcs=%d\n";
constexpr const char *DATALEN = "%s: %s datalen=%d, ptr=`%s'\n";
constexpr const char *UDHLEN = "%s: %s udhlen=%d\n";
constexpr const char *MSGLEN = "%s: %s msglen=%d align=%d datalen=%d (ptr-ptr0 = %ld)\n";
constexpr const char *UDL_TOO_LONG = "%s: %s user data length %d is more than %d %s\n";
constexpr const char *UDH_TOO_LONG =
    "%s: %s header of %d octets does not fit user data length %d\n";
constexpr const char *TEXT_CUT = "%s: text of %d bytes cut to %d to fit the user data\n";
constexpr const char *HEADER_DROPPED =
    "%s: header of %d octets leaves no room in the user data, left out\n";
}  // namespace gsm_msg

}  // extern "C"
