// smpp_rawproxy: the SMPP driver's raw proxy mode (PROXYRAW). Every PDU a
// client sends is carried octet for octet to its partner (an instance of an
// outgoing SMPP connector) and written there to the SMS centre, and the
// centre's PDUs come back the same way. Only sequence numbers change: a
// request gets the writing connection's next number, and the instance that
// wrote it keeps a transaction record (core/client/proxy.h) that turns the answer's
// number back into the one the request had on the other connection.
//
// Requests travel as raw entries (MSGTYPE RAW, SMPP_PDU_HEADER and
// SMPP_PDU_BODY) through the partner's queue and its own writer; answers
// are written at once by the reader that got them, straight on the other
// connection, with the connection's write deadline and no proxy lock held.
// Binds, enquire_link and (with the state machine) unbind are answered by
// the gateway: the partner binds with its connector's own credentials.
#pragma once

#include "protocols/smpp/smpp.h"

struct proxyentryinfo_t;

extern "C" {

// 1 when a PDU read on ct's instance takes the raw path: a client of a
// PROXYRAW connector, or a partner while it is paired with one.
int smpp_is_raw(connectorthread_t *ct);
// Handles one PDU read on a raw-mode instance: 0, -1 (an answer with
// nowhere to go), -2 (the session ends: a refused bind), or 13 (a local
// answer could not be written).
int smpp_process_raw(connectorthread_t *ct, smpp_op_t *op);
// Writes the PDU of a raw entry on ct's instance: 1 when done (the unit is
// taken), 0 when the entry is not raw or the instance is not paired, and
// the normal path goes on. map 1 records the sequence mapping (sending), 0
// not (login).
int smpp_send_raw(connectorthread_t *ct, qepdu_t *qepdu, int map);
// Offers a login entry to smpp_send_raw without mapping; 0 when the entry
// carries no PDU. The entry stays the caller's.
int smpp_login_raw(connectorthread_t *ct, QE *qe);
// The raw entry of a PDU; entryinfo (taken over, may be null) names the
// instance a request came from.
QE *smpp_build_raw_qe(connectorthread_t *ct, const smpp_op_t *op, proxyentryinfo_t *entryinfo);
// Attaches a decoded copy of op's PDU to qe (freed and copied with it).
void smpp_save_op_in_qe(connectorchild_t *cc, QE *qe, const smpp_op_t *op);
// Answers a client's bind once its partner's bind was answered; qe (taken)
// is the centre's bind answer (null: no partner could bind, refused 0x0D),
// trn the client's sequence number.
void smpp_post_login_response(connectorchild_t *cc, QE *qe, int trn);
// Answers a client's unbind (qe, taken, may be null).
void smpp_post_unbind_response(connectorchild_t *cc, QE *qe, int trn);

}  // extern "C"

// Texts, verbatim.
namespace smpp_raw_msg {
constexpr const char *SEND_ENTER =
    "%s: %s enter state %d proxy state %d flags 0%02x qe->op at %p\n";
constexpr const char *SENDING =
    "%s: %s sending raw data for qe %s with body length %d from qepdu at %p in state %d\n";
constexpr const char *SENDING_RESPONSE = "%s: %s sending op %x with status %d\n";
constexpr const char *SENDING_REQUEST = "%s: %s sending op %x\n";
constexpr const char *CLEARING_OLD =
    "%s: %s clearing old proxytrninfo for key %d with trninfo at %p\n";
constexpr const char *SAVING_MAPPING =
    "%s: %s saving mapping from %d to %d and target %s,%d with trninfo at %p\n";
constexpr const char *LOOKUP = "%s: %s looked up trn %d: trninfo at %p\n";
constexpr const char *NO_ENTRYINFO = "%s: %s trninfo at %p has entryinfo NULL!\n";
constexpr const char *NEW_ENTRY = "%s: %s created proxy entry for %s,%d\n";
constexpr const char *MESSAGEID = "%s: %s message id %s prefers connector %s\n";
constexpr const char *NO_CONNECTOR = "%s: %s no proxy connector!\n";
constexpr const char *COMMAND = "%s: %s command %lx status %x\n";
constexpr const char *CREATED = "%s: %s created raw qe at %p with data size %d, routing to %s,%d\n";
constexpr const char *USERNAME = "%s: %s user name %s, version %d\n";
constexpr const char *LOGIN_RESPONSE = "%s: %s trn %d for mode %d\n";
constexpr const char *UNBIND_RESPONSE = "%s: %s send response with trn %d\n";
constexpr const char *ANSWERED_HERE = "%s: %s answering op %x trn %d here with status 0x%02x\n";
constexpr const char *NOT_PAIRED = "%s: %s %s,%d is no longer paired with it, dropping op %x\n";
constexpr const char *WRITE_FAILED = "%s: %s writing op %x to %s failed, ending the pairing\n";
}  // namespace smpp_raw_msg
