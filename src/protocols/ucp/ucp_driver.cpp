// ucp_driver: the UCP session driver of a connector (see ucp.h): the
// hooks, login with operation 60, keep-alive with 31, the transaction
// numbers of an instance, handing records to the send engine, and the
// dispatch of every record read.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/connector/connector.h"
#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "core/load/connload_ucpmaps.h"
#include "core/connector/connlog.h"
#include "core/connector/connutil.h"
#include "core/connector/csm.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/timeutil.h"
#include "foundation/vbuffmt.h"
#include "message/qsp.h"
#include "protocols/ucp/ucp.h"
#include "sessions/readahead.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
// The login and keep-alive records are small.
constexpr int SMALL_RECORD = 1024;
constexpr const char *DEFAULT_VERS = "0100";
constexpr const char *KEEPALIVE_PID = "0539";
// Event of the connection state machine for the answer to our login.
constexpr int CSM_EVENT_GOT_BIND_RESPONSE = 4;

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// Null covers both a missing instance or settings and a key that is not set, so callers need one
// check before choosing a default.
const char *option(const connectorthread_t *ct, int key) {
    return ct != nullptr && ct->cs != nullptr ? qsp_oh_get(&ct->cs->oh_default, key) : nullptr;
}

// The trninfo of cc, made on first use. trnlock held.
ucp_trninfo_t *trninfo(connectorchild_t *cc) {
    // calloc leaves every number marked free. The result is never null, as running out of memory
    // aborts, so callers use it directly.
    auto *info = static_cast<ucp_trninfo_t *>(cc->trndata);
    if (info == nullptr) {
        info = static_cast<ucp_trninfo_t *>(calloc(1, sizeof(ucp_trninfo_t)));
        if (info == nullptr) abort();
        cc->trndata = info;
    }
    return info;
}

// Whether a writer waiting for a free transaction number should give up:
// the instance ends, or its connection did (no result can free one then).
bool trn_wait_over(connectorthread_t *ct) {
    // Asked by ucp_trninc between pauses, with trnlock released. A closing connection counts as
    // the end even while the instance itself goes on.
    connectorchild_t *cc = ct->cc;
    if (ct_is_terminating(ct) != 0) return true;
    if ((cc_getflags(cc) & (CC_TERMINATE | CC_END_READER)) != 0) return true;
    if ((connector_getflags(cc->connector, 1) & CONNECTOR_F1_REMOVED) != 0) return true;
    return connector_state_bound_or_connected(cc_getstate(cc)) == 0;
}

// A result for the operation op answers, undecided.
void result_init(ucp_op_t *res, char *buffer, int size, const ucp_header_t &request) {
    // The mark stays 0 after this. If nobody decides the result, append_nack sends it as N, so
    // forgetting to accept an operation cannot turn into an ACK.
    ucp_op_init(res, buffer, size);
    res->header.trn = request.trn;
    res->header.operation = request.operation;
    res->header.o_r = 'R';
}

// A NACK for an operation that framed but did not decode: 03 when its type
// has no table, 02 when its fields were too few.
int refuse_undecodable(connectorthread_t *ct, const ucp_header_t &h) {
    // An operation 51 with missing fields gets 02, while operation 61, which has no decoding
    // table, gets 03. The encoded bytes live in the pending record, so res and its stack buffer
    // may go when this returns.
    char buf[SMALL_RECORD];
    ucp_op_t res;
    result_init(&res, buf, sizeof buf, h);
    ucp_set_response_error(
        &res, ucp_has_table(h.o_r, h.operation) != 0 ? UCP_EC_SYNTAX_ERROR : UCP_EC_NOT_SUPPORTED,
        nullptr);
    // Behind the answers still held for the disk.
    answer_slot_t *slot =
        cc_getstate(ct->cc) == ZUVTHREADSTATE_BOUND ? readahead_slot(ct) : nullptr;
    int rc = slot != nullptr ? readahead_reply(ct, slot, ucp_make_record(ct->cc, &res, 0))
                             : ucp_push_record(ct, &res, nullptr, 0);
    ucp_op_clear(&res);
    return rc;
}

}  // namespace

extern "C" {

// Shared with the codec, which looks up its idle time on each round of a wait, so a changed value
// takes effect within waits already running.
ucp_timing_t ucp_timing = {1000, 10, 1000};

// --- installation ---------------------------------------------------------------

int ucp_install(connector_settings_t *d) {
    if (d == nullptr) return -1;
    // Logout, polling, id and retry hints: UCP has none.
    d->hooks = connector_hooks_t{};
    // The engine reaches this driver through these hooks: ucp_login starts the session, ucp_readop
    // takes one record per call, and ucp_op_mt_alert is the keep-alive.
    d->hooks.func_login = ucp_login;
    d->hooks.func_send = ucp_send;
    d->hooks.func_readoperation = ucp_readop;
    d->hooks.func_keepalive = ucp_op_mt_alert;
    d->hooks.func_trninfo_init = ucp_trninfo_init;
    d->hooks.func_clear_trn = ucp_clear_trn;
    d->hooks.func_trninfo_free = ucp_trninfo_free;
    // The busy map holds 0 to 99; a start outside it would never be found.
    if (d->first_trn < 0 || d->first_trn > UCP_MAX_TRN) {
        xlog(LOGC | XLOG_WARNING, ucp_msg::FIRST_TRN, "ucp_install", d->first_trn);
        d->first_trn = 1;
    }
    return 0;
}

int ucp_func_setup(connector_t *connector) {
    if (connector == nullptr) return -1;
    return ucp_install(connector_settings_draft(connector));
}

void ucp_register(void) {
    // UCPS is the same protocol number with TLS.
    connector_driver_register(CONNECTOR_PROTOCOL_UCP, ucp_install);
    connload_ucp_maps = {ucp_load_maps, ucp_read_esme_to_ec_map, ucp_read_smpp_nec_to_ucp_map,
                         ucp_read_merr_to_mers_map, ucp_populate_network_tree};
}

// --- transaction numbers -----------------------------------------------------------

void ucp_trninfo_init(connectorchild_t *cc) {
    // Marks all numbers free while cc->trn stays put, so numbering goes on from where it stood.
    // Results still due under the old numbers will find them free.
    if (cc == nullptr) return;
    xlog(LOGC | XLOG_DEBUG2, ucp_msg::TRNINFO, "ucp_trninfo_init", nameno(cc));
    mutex_lock(cc->trnlock);
    memset(trninfo(cc)->busy, 0, sizeof(ucp_trninfo_t::busy));
    mutex_unlock(cc->trnlock);
}

void ucp_trninfo_free(connectorchild_t *cc) {
    if (cc == nullptr) return;
    // The pointer is cleared under the same lock that trninfo needs, so later use makes a new map
    // instead of touching the freed one.
    mutex_lock(cc->trnlock);
    xlog(LOGC | XLOG_DEBUG2, ucp_msg::TRNINFO_FREE, "ucp_trninfo_free", nameno(cc), cc->trndata);
    free(cc->trndata);
    cc->trndata = nullptr;
    mutex_unlock(cc->trnlock);
}

// Reserves a number until ucp_clear_trn gives it back, and blocks while all 99 are taken. On -1
// nothing is reserved.
int ucp_trninc(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    int waited_ms = 0;
    // The expiry is in seconds, the wait in milliseconds: 60 becomes 60000. Without an expiry the
    // limit is 0, and the wait then ends just with a free number or the end of the connection.
    const int limit_ms =
        ct->cs != nullptr && ct->cs->opsentexpires > 0 ? ct->cs->opsentexpires * 1000 : 0;
    mutex_lock(cc->trnlock);
    xlog(LOGC | XLOG_DEBUG2, ucp_msg::TRN_ENTER, "ucp_trninc", nameno(cc), cc->trn);
    for (;;) {
        // Fetched anew on each round, because the map may have been freed and made again while the
        // lock was open.
        ucp_trninfo_t *info = trninfo(cc);
        // 0 is never handed out: a start of 0 begins at 1.
        const int start = cc->trn >= 1 && cc->trn <= UCP_MAX_TRN ? cc->trn : 1;
        int n = start;
        // One full turn from the start, passing from 99 to 1. With the start at 98 and both 98 and
        // 99 busy, 1 is taken if free and the next search begins at 2.
        do {
            if (info->busy[n] == 0) {
                info->busy[n] = 1;
                cc->trn = n == UCP_MAX_TRN ? 1 : n + 1;
                mutex_unlock(cc->trnlock);
                xlog(LOGC | XLOG_DEBUG, ucp_msg::TRN_USE, "ucp_trninc", nameno(cc), n);
                return n;
            }
            n = n == UCP_MAX_TRN ? 1 : n + 1;
        } while (n != start);
        xlog(LOGC | XLOG_ERROR, ucp_msg::TRN_NONE_FREE, "ucp_trninc", nameno(cc));
        // The lock has to be open during the pause, as ucp_clear_trn needs it to free the number
        // being waited for.
        mutex_unlock(cc->trnlock);
        // The send engine expires unanswered operations on this same thread,
        // so waiting past their expiry could never end.
        if (trn_wait_over(ct) || (limit_ms > 0 && waited_ms >= limit_ms)) return -1;
        xpause(ucp_timing.trn_pause_ms);
        // A pause of 0 still counts as 1 ms, so the limit is reached in any case. With 500 ms, a
        // limit of 60000 is used up after 120 rounds.
        waited_ms += ucp_timing.trn_pause_ms > 0 ? ucp_timing.trn_pause_ms : 1;
        mutex_lock(cc->trnlock);
    }
}

void ucp_clear_trn(connectorchild_t *cc, int trn) {
    if (cc == nullptr) return;
    xlog(LOGC | XLOG_DEBUG, ucp_msg::TRN_CLEAR, "ucp_clear_trn", nameno(cc), trn);
    // trn is an index into the busy map, so a number outside 0 to 99 must not get past this point.
    if (trn < 0 || trn > UCP_MAX_TRN) {
        xlog(LOGC | XLOG_WARNING, ucp_msg::TRN_OUT_OF_RANGE, "ucp_clear_trn", nameno(cc), trn);
        return;
    }
    mutex_lock(cc->trnlock);
    ucp_trninfo_t *info = trninfo(cc);
    // Freeing a number twice is reported but does no harm to the map, since the entry ends up 0
    // either way.
    if (info->busy[trn] == 0)
        xlog(LOGC | XLOG_WARNING, ucp_msg::TRN_ALREADY_FREE, "ucp_clear_trn", nameno(cc), trn);
    info->busy[trn] = 0;
    mutex_unlock(cc->trnlock);
}

// --- pending replies -----------------------------------------------------------------

ucp_pd_t *ucp_pd_create(int trn, int operation, const char *destaddr, const char *scts) {
    // The result belongs to the caller and is released with ucp_pd_free. A null address or time
    // stamp leaves that text empty.
    auto *pd = static_cast<ucp_pd_t *>(calloc(1, sizeof(ucp_pd_t)));
    if (pd == nullptr) abort();
    pd->trn = trn;
    pd->operation = operation;
    vbuf_init0(&pd->destaddr);
    vbuf_init0(&pd->scts);
    if (destaddr != nullptr) vbuf_append(&pd->destaddr, destaddr);
    if (scts != nullptr) vbuf_append(&pd->scts, scts);
    return pd;
}

void ucp_pd_free(void *p) {
    auto *pd = static_cast<ucp_pd_t *>(p);
    if (pd == nullptr) return;
    vbuf_freeptr(&pd->destaddr);
    vbuf_freeptr(&pd->scts);
    free(pd);
}

// --- records out ------------------------------------------------------------------------

oppending_t *ucp_make_record(connectorchild_t *cc, ucp_op_t *op, int hide_message) {
    // The caller owns the record returned; null means it could not be built and nothing is left to
    // free. The bytes are in p->vbuf, so op may be cleared at once.
    if (cc == nullptr || op == nullptr) return nullptr;
    oppending_t *p = oppending_create();
    if (ucp_op_encode(op, &p->vbuf, op->header.o_r != 'R' ? 0 : 1) != 0) {
        oppending_free(p);
        return nullptr;
    }
    if (log_get_cc_level() >= XLOG_DEBUG2)
        xlog(LOGC | XLOG_DEBUG2, ucp_msg::BUILT, "ucp_push_record", nameno(cc),
             ucp_masked_record(vbuf_notnull(&p->vbuf), vbuf_length(&p->vbuf)).c_str());
    ucp_pdudump2(cc, op, 0, hide_message);
    return p;
}

int ucp_push_record(connectorthread_t *ct, ucp_op_t *op, qepdu_t *pdu, int ismsgop) {
    return ucp_push_record2(ct, op, pdu, ismsgop, nullptr);
}

// taken tells who owns pdu afterwards. It is 0 when the call fails before the record is handed on,
// and pdu is then still the caller's; at 1 it must not be touched again, even if the return value
// is an error.
int ucp_push_record2(connectorthread_t *ct, ucp_op_t *op, qepdu_t *pdu, int ismsgop, int *taken) {
    if (taken != nullptr) *taken = 0;
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    const bool is_op = op->header.o_r != 'R';
    // An operation gets its number before it is encoded, as the number is part of the header and
    // the checksum. A result keeps the number of the request it answers.
    if (is_op) {
        int trn = ucp_trninc(ct);
        if (trn < 0) return -1;
        op->header.trn = trn;
    }
    oppending_t *p = ucp_make_record(cc, op, pdu != nullptr ? pdu->flags & 1 : 0);
    if (p == nullptr) {
        // The record will not be sent, so no result would come to free its number.
        if (is_op) ucp_clear_trn(cc, op->header.trn);
        return -1;
    }
    xlog(LOGC | XLOG_DEBUG, ucp_msg::PUSH, "ucp_push_record", nameno(cc), vbuf_length(&p->vbuf),
         op->header.trn, static_cast<int>(ct->state), static_cast<int>(cc_getstate(cc)));
    if (ct->state != ZUVTHREADSTATE_NULL) {
        int flags = 0;
        if (op->header.operation == UCP_OP_SESSION_MANAGEMENT) flags |= OPPENDING_LOGIN;
        if (ismsgop != 0) flags |= OPPENDING_UNIT;
        // An operation is marked as awaiting a response, a result is not. The login is kept out of
        // the activity flag, so the session's own start does not count as traffic.
        if (is_op) flags |= OPPENDING_RESPONSE;
        if (is_op && op->header.operation != UCP_OP_SESSION_MANAGEMENT) flags |= OPPENDING_ACTIVITY;
        p->flags = flags;
        p->trn = op->header.trn;
        p->operation = static_cast<unsigned long>(op->header.operation);
        p->qepdu = pdu;
        // Set before the call, because pdu now hangs on p and goes with it whatever ct_add_pending
        // returns.
        if (taken != nullptr) *taken = 1;
        return ct_add_pending(ct, p);
    }
    // A record made on another thread only to answer: straight out, as one
    // write, so it never interleaves with the writer's records.
    int rc = fd_write_vbuf(cc->FD, &p->vbuf);
    oppending_free(p);
    qepdu_free(pdu);
    if (taken != nullptr) *taken = 1;
    return rc == 0 ? 0 : -2;
}

int ucp_op_session_management(connectorthread_t *ct, int subtype) {
    if (ct == nullptr || ct->cc == nullptr) return -1;
    char buf[SMALL_RECORD];
    ucp_op_t op;
    ucp_op_init(&op, buf, sizeof buf);
    op.header.operation = UCP_OP_SESSION_MANAGEMENT;
    op.header.o_r = 'O';
    const char *user = option(ct, QSP_KW_USERNAME);
    // Without a configured user name the address is "0".
    ucp_op_setfield_str(&op, &op.field_oadc, user != nullptr ? user : "0");
    ucp_op_setfield_str(&op, &op.field_oton, option(ct, QSP_KW_AUTHTON));
    ucp_op_setfield_str(&op, &op.field_onpi, option(ct, QSP_KW_AUTHNPI));
    op.field_styp = subtype;
    int len = 0;
    const char *password =
        ct->cs != nullptr ? qsp_oh_get2(&ct->cs->oh_default, QSP_KW_PASSWORD, &len) : nullptr;
    ucp_op_setfield(&op, &op.field_pwd, "", 0);
    // The password goes out as the hex of its bytes, "ab" as 6162. The length comes from the
    // option, so the value is not cut at a zero byte.
    if (password != nullptr) vbuf_appendhex2(&op.field_pwd, password, len);
    // The loader takes INTERFACEVERSION for SMPP and MM7 only.
    ucp_op_setfield_str(&op, &op.field_vers, DEFAULT_VERS);
    // The default of -1 is below the bound in ucp_op_encode_bind, so a connector without a
    // protocol id sends the field empty.
    op.field_opid = connector_getprotocolid(ct->cc->connector, nullptr, -1);
    int rc = ucp_push_record(ct, &op, nullptr, 0);
    ucp_op_clear(&op);
    return rc;
}

int ucp_op_mt_alert(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return -1;
    char buf[SMALL_RECORD];
    ucp_op_t op;
    ucp_op_init(&op, buf, sizeof buf);
    op.header.operation = UCP_OP_MT_ALERT;
    op.header.o_r = 'O';
    const char *user = option(ct, QSP_KW_USERNAME);
    // With no user name the data is "0/0539/", 7 bytes, so LEN is 7 + 16 = 23.
    ucp_op_setfield_str(&op, &op.field_adc, user != nullptr ? user : "0");
    ucp_op_setfield_str(&op, &op.field_npid, KEEPALIVE_PID);
    int rc = ucp_push_record(ct, &op, nullptr, 0);
    ucp_op_clear(&op);
    return rc;
}

int ucp_login(connectorthread_t *ct, QE *qe) {
    (void)qe;
    if (ct == nullptr || ct->cc == nullptr) return -1;
    ct_update(ct);
    // No password means no login operation: the connection counts as bound at once. Otherwise
    // ucp_process_resp sets that state when the answer arrives, so a return of 0 here does not
    // mean the session is bound.
    if (option(ct, QSP_KW_PASSWORD) == nullptr) {
        cc_setstate(ct->cc, ZUVTHREADSTATE_BOUND);
        return 0;
    }
    ucp_op_session_management(ct, UCP_STYP_OPEN_SESSION);
    return 0;
}

// --- records in ----------------------------------------------------------------------------

int ucp_process_resp(connectorthread_t *ct, ucp_op_t *op) {
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    const ucp_header_t &h = op->header;
    const bool ack = op->a_or_n == 'A';
    // A NACK without an error code is still a refusal: counting it as
    // success would report a message delivered that the centre refused.
    const int status = ack ? 0 : (op->field_ec > 0 ? op->field_ec : UCP_EC_SYNTAX_ERROR);
    const bool login = h.operation == UCP_OP_SESSION_MANAGEMENT;
    const bool incoming = ct->cs != nullptr && ct->cs->type == CONNECTOR_TYPE_INCOMING;
    // On an incoming connector the peer is the one that logs in, so a login result answers nothing
    // sent from here. It is logged as a login error and goes no further.
    if (login && incoming) {
        std::string ip;
        // The address is copied under userlock, so the log call can use it after the lock is
        // released.
        mutex_lock(cc->userlock);
        if (cc->remoteip != nullptr) ip = cc->remoteip;
        mutex_unlock(cc->userlock);
        xlog(LOGC | XLOG_WARNING, ucp_msg::INVALID_BIND_RESPONSE, "ucp_process_resp", nameno(cc),
             ip.c_str());
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, UCP_EC_NOT_ALLOWED);
        return 0;
    }
    if (login) {
        if (status != 0) {
            cc->reason = status;
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, status);
        } else {
            cc_setstate(cc, ZUVTHREADSTATE_BOUND);
            cc->failedconnects = 0;
            connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(LOGDATA_OK, 0));
        }
    }
    // The time stamp of an ACK serves as the message id. Both pointers reach into op and hold
    // until the caller clears it.
    const char *smscid =
        ack && vbuf_length(&op->field_scts) > 0 ? vbuf_tostring(&op->field_scts) : nullptr;
    const char *text =
        !ack && vbuf_length(&op->field_sm) > 0 ? vbuf_tostring(&op->field_sm) : nullptr;
    connector_handle_response(ct, h.trn, h.operation, status, smscid, status, text, false);
    // The machine reads the answer's status: a refused login ends the
    // session and backs off, it does not bind it.
    int answered = status;
    if (login && csm_handle_event(cc->csm, CSM_EV_GOT_BIND_RESPONSE, &answered) == 0)
        cc_wakeup(cc, CSM_EVENT_GOT_BIND_RESPONSE);
    return 0;
}

int ucp_process(connectorthread_t *ct, ucp_op_t *op, vbuf_t *id) {
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    ct_update2(ct, CT_UPDATE_STATE);
    xlog(LOGC | XLOG_DEBUG, ucp_msg::OPERATION, "ucp_process", nameno(cc), op->header.operation);
    ucp_pdudump(cc, op, 1);
    const bool profiling = profiling_is_enabled() != 0;
    profiling_t prof;
    if (profiling) {
        profiling_init(&prof);
        profiling_start(&prof);
    }
    const bool result = op->header.o_r == 'R';
    // The letter in the header decides: results settle something sent earlier, operations are new
    // work. id is filled, if at all, on the operation path and is used below for the profile text.
    int rc = result ? ucp_process_resp(ct, op) : ucp_process_op(ct, op, id);
    if (profiling) {
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, ucp_msg::PROFILE_INCOMING);
        vbuf_append(&text, ucp_opname(op->header.operation));
        if (result) vbuf_append(&text, ucp_msg::RESP);
        vbuf_append(&text, ucp_msg::PROFILE_ON);
        vbuf_append(&text, nameno(cc));
        if (id != nullptr && vbuf_length(id) > 0) {
            vbuf_append(&text, ucp_msg::PROFILE_WITH);
            vbuf_appendbuf(&text, id);
        }
        profiling_complete(&prof, &text);
        profiling_release(&prof);
        vbuf_freeptr(&text);
    }
    return rc;
}

// Reads and handles one record. Negative values from reading are passed on, while a record that
// was whole but did not decode gives 0, so the connection is kept. op is cleared on both ways out
// of the branches.
int ucp_readop(connectorthread_t *ct, deadline_t *deadline) {
    if (ct == nullptr || ct->cc == nullptr) return -2;
    connectorchild_t *cc = ct->cc;
    char buf[UCP_READ_BUFFER];
    ucp_op_t op;
    ucp_op_init(&op, buf, sizeof buf);
    int rc = ucp_read_operation(cc, &op, deadline);
    xlog(LOGC | XLOG_DEBUG, ucp_msg::READOP, "ucp_readop", nameno(cc), rc);
    if (rc == UCP_READ_BAD_DATA) {
        // The record framed, so the stream is intact: answer an operation
        // (its sender's window slot is freed) and go on.
        const ucp_header_t h = op.header;
        if (h.o_r == 'O') {
            xlog(LOGC | XLOG_WARNING, ucp_msg::UNDECODABLE, "ucp_readop", nameno(cc), h.operation,
                 h.trn);
            refuse_undecodable(ct, h);
        } else {
            // A result is not answered, so an undecodable one is dropped. Its transaction number
            // is not freed here.
            xlog(LOGC | XLOG_WARNING, ucp_msg::DROP_RESULT, "ucp_readop", nameno(cc), h.operation,
                 h.trn);
        }
        rc = 0;
    } else if (rc == 0) {
        vbuf_t id;
        vbuf_init0(&id);
        rc = ucp_process(ct, &op, &id);
        vbuf_freeptr(&id);
    }
    ucp_op_clear(&op);
    return rc;
}

}  // extern "C"
