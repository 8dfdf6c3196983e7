// smpp_driver: the SMPP session driver of a connector (see smpp.h): binding
// out and accepting binds, the dispatch of every PDU read, answers and
// their statuses, requests through the send engine, keep-alive and unbind,
// and the hooks for ids and retry hints.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/receipt/dlr.h"
#include "core/connector/connector.h"
#include "core/user/usersession.h"
#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "core/connector/connlog.h"
#include "core/connector/csm.h"
#include "core/connector/connutil.h"
#include "core/connector/pdulog.h"
#include "core/client/proxy.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/queue/queuesvc.h"
#include "core/connector/svcjournal.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/procutil.h"
#include "message/qe.h"
#include "policy/accesstype.h"
#include "protocols/smpp/smpp.h"
#include "protocols/smpp/smpp_msg.h"
#include "protocols/smpp/smpp_rawproxy.h"
#include "sessions/readahead.h"
#include "store/tcdriver.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr int KEY_USERNAME = 22;
constexpr int KEY_PASSWORD = 23;
constexpr int KEY_MSGTYPE = 25;
constexpr int KEY_SYSTEMTYPE = 35;
constexpr int KEY_SMSCOP = 36;
constexpr int KEY_AUTHTON = 77;
constexpr int KEY_AUTHNPI = 78;
constexpr int KEY_MESSAGEIDIN = 163;
constexpr int KEY_MESSAGEMODE = 42;
constexpr int MSGTYPE_LOGIN = 18;
constexpr int CONNECTOR_F0_HEXID = 0x400000;
constexpr int CONNECTOR_F1_INTERFACEVERSION_SET = 0x40000;
constexpr int CLOSE_ON_FAILURE = -2;

// UCP error code -> SMPP command_status, before any UCP_TO_SMPP_MAP file.
constexpr int UCP_TO_SMPP[][2] = {
    {1, 0x08},  {2, 0xFF},  {3, 0x03},  {4, 0x03},   {5, 0x64},   {6, 0x0B},  {7, 0x0D},
    {8, 0xFF},  {9, 0xFF},  {10, 0xFF}, {11, 0xFF},  {12, 0x06},  {13, 0x06}, {14, 0xFF},
    {15, 0xFF}, {16, 0xFF}, {17, 0xFF}, {18, 0xFF},  {19, 0xFF},  {20, 0xFF}, {21, 0xFF},
    {22, 0x62}, {23, 0x15}, {24, 0xC2}, {25, 0xFF},  {26, 0x15},  {27, 0x0C}, {28, 0xFF},
    {29, 0xFF}, {30, 0xFF}, {31, 0x15}, {32, 0x15},  {33, 0xFF},  {34, 0xFF}, {35, 0xFF},
    {36, 0xFF}, {37, 0xFF}, {38, 0xFF}, {103, 0x15}, {104, 0x14},
};

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

bool is_bind(uint32_t id) {
    return id == SMPP_BIND_RECEIVER || id == SMPP_BIND_TRANSMITTER || id == SMPP_BIND_TRANSCEIVER;
}

// A client session of a PROXY list (not raw): its partners log in and
// answer for it.
bool proxied_client(const connectorthread_t *ct) {
    return ct->cs != nullptr && ct->cs->type == CONNECTOR_TYPE_INCOMING &&
           ct->cs->proxies != nullptr && (cc_getproxyflags(ct->cc) & PROXYI_F_RAW) == 0;
}

// An outgoing instance logging in or serving for a client (plain mode).
bool plain_partner(connectorchild_t *cc) {
    return cc_getproxystate(cc) != PROXY_FREE && (cc_getproxyflags(cc) & PROXYI_F_RAW) == 0;
}

bool carries_message(uint32_t id) {
    return id == SMPP_SUBMIT_SM || id == SMPP_DELIVER_SM || id == SMPP_REPLACE_SM ||
           id == SMPP_SUBMIT_MULTI || id == SMPP_DATA_SM;
}

// The session's version from the bind octet: tens in the high nibble.
int version_of_octet(int v) {
    return ((v >> 4) & 0xF) * 10 + (v & 0xF);
}

int octet_of_version(int v) {
    return ((v / 10) << 4) | (v % 10);
}

// A copy of a bind for the debug hex dump with the password octets starred.
void dump_masked(const char *fn, const vbuf_t *pdu) {
    int n = vbuf_length(pdu);
    std::string copy(vbuf_notnull(pdu), static_cast<size_t>(n));
    if (n > SMPP_HEADER_LEN) {
        uint32_t id = (static_cast<uint8_t>(copy[4]) << 24) |
                      (static_cast<uint8_t>(copy[5]) << 16) | (static_cast<uint8_t>(copy[6]) << 8) |
                      static_cast<uint8_t>(copy[7]);
        if (is_bind(id)) {
            size_t p = copy.find('\0', SMPP_HEADER_LEN);
            if (p != std::string::npos)
                for (size_t i = p + 1; i < copy.size() && copy[i] != '\0'; i++) copy[i] = '*';
        }
    }
    xpdudump(fn, reinterpret_cast<const unsigned char *>(copy.data()), n);
}

// Writes whole PDU octets at once on the instance's connection (answers the
// reader gives itself: bind answers, refusals before the session closes).
int write_now(connectorchild_t *cc, vbuf_t *pdu) {
    dump_masked("smpp_push_record", pdu);
    int rc = fd_write_vbuf(cc->FD, pdu);
    return rc < 0 ? -2 : 0;
}

// State-machine events a PDU raised, delivered in this order once its
// answer is handed over.
struct events_t {
    csm_event_t ev[4];
    int status[4];
    int n = 0;
    void add(csm_event_t e, int st = 0) {
        if (n < 4) {
            ev[n] = e;
            status[n++] = st;
        }
    }
};

// Without a machine the instance is woken instead; the journal shows what
// the machine would have been told.
void deliver_events(connectorchild_t *cc, events_t *events) {
    for (int i = 0; i < events->n; i++) {
        int status = events->status[i];
        csm_event_t ev = events->ev[i];
        if (ev == CSM_EV_GOT_BIND_RESPONSE)
            svcjournal_add("csm_event %s %d %d", nameno(cc), static_cast<int>(ev), status);
        else
            svcjournal_add("csm_event %s %d", nameno(cc), static_cast<int>(ev));
        void *arg = ev == CSM_EV_GOT_BIND_RESPONSE ? &status : nullptr;
        if (csm_handle_event(cc->csm, ev, arg) == 0) cc_wakeup(cc, ev);
    }
    events->n = 0;
}

void answer_init(smpp_answer_t *a, const smpp_header_t *request) {
    smpp_op_init(&a->op, a->databuf, sizeof a->databuf);
    a->op.header.command_id = request->command_id | SMPP_RESP;
    a->op.header.trn = request->trn;
    a->op.header.command_status = 0;
    a->qe = nullptr;
}

// A generic_nack with the request's sequence number.
void nack_init(smpp_answer_t *a, int trn, int status) {
    smpp_op_init(&a->op, a->databuf, sizeof a->databuf);
    a->op.header = {0, SMPP_GENERIC_NACK, status, trn};
    a->qe = nullptr;
}

oppending_t *make_record(connectorchild_t *cc, const smpp_header_t *header, const vbuf_t *body,
                         qepdu_t *qepdu);

int push_answer(connectorthread_t *ct, smpp_answer_t *a) {
    char store[SMPP_BUILD_BUFFER + SMPP_HEADER_LEN + 8];
    vbuf_t out;
    vbuf_initbuf(&out, store, sizeof store);
    smpp_build_response(ct->cc, &a->op, &out);
    // The record frames the header again from the encoded body.
    int rc = smpp_push_record(ct, &a->op.header, &a->op.data, nullptr);
    vbuf_freeptr(&out);
    return rc;
}

// The answer as a record for the writer, encoded now.
oppending_t *answer_record(connectorchild_t *cc, smpp_answer_t *a) {
    char store[SMPP_BUILD_BUFFER + SMPP_HEADER_LEN + 8];
    vbuf_t out;
    vbuf_initbuf(&out, store, sizeof store);
    smpp_build_response(cc, &a->op, &out);
    oppending_t *record = make_record(cc, &a->op.header, &a->op.data, nullptr);
    vbuf_freeptr(&out);
    return record;
}

// An answer whose request's entry is still being synced: made once the
// save ended, with the status of a failed save in place of the id.
struct later_answer_t {
    smpp_header_t request{};
    std::string messageid;
    dlr_pending_t *receipt = nullptr;  // the records a receipt ends with its save
    int refused = 0;                   // a receipt's status for a failed save
};

oppending_t *make_later(connectorchild_t *cc, void *arg, int result) {
    auto *later = static_cast<later_answer_t *>(arg);
    // A receipt whose report message was not stored is refused and comes
    // again: its records stay for it.
    dlr_pending_end(later->receipt, result == 0 ? 1 : 0);
    later->receipt = nullptr;
    if (cc == nullptr) return nullptr;
    smpp_answer_t a;
    answer_init(&a, &later->request);
    a.op.header.command_status = later->request.command_status;
    if (result == 0)
        smpp_op_setfield(&a.op, &a.op.messageid, later->messageid.data(),
                         static_cast<int>(later->messageid.size()));
    else
        a.op.header.command_status =
            later->refused != 0 ? later->refused : smpp_received_status(result);
    oppending_t *record = answer_record(cc, &a);
    smpp_op_clear(&a.op);
    return record;
}

void free_later(void *arg) {
    delete static_cast<later_answer_t *>(arg);
}

// Encodes, logs and writes an answer at once; 0 or -2.
int answer_now(connectorchild_t *cc, smpp_answer_t *a) {
    char store[SMPP_BUILD_BUFFER + SMPP_HEADER_LEN + 8];
    vbuf_t out;
    vbuf_initbuf(&out, store, sizeof store);
    smpp_build_response(cc, &a->op, &out);
    int rc = write_now(cc, &out);
    vbuf_freeptr(&out);
    return rc;
}

void smpp_bind_state(connectorchild_t *cc, uint32_t command_id, events_t *events) {
    uint32_t id = command_id & ~SMPP_RESP;
    // The type first: whoever sees the session bound sees how.
    if (id == SMPP_BIND_TRANSMITTER)
        cc_setbindtype(cc, BINDTYPE_TX);
    else if (id == SMPP_BIND_RECEIVER)
        cc_setbindtype(cc, BINDTYPE_RX);
    else if (id == SMPP_BIND_TRANSCEIVER)
        cc_setbindtype(cc, BINDTYPE_TRX);
    cc_setstate(cc, ZUVTHREADSTATE_BOUND);
    xlog(LOGC | XLOG_DEBUG, smpp_msg::IN_STATE, "smpp_bind", nameno(cc), cc_getstate(cc));
    if (id == SMPP_BIND_RECEIVER || id == SMPP_BIND_TRANSCEIVER) events->add(CSM_EV_CAN_RECEIVE);
    xlog(LOGC | XLOG_DEBUG, smpp_msg::BIND_TYPE, "smpp_bind", nameno(cc), cc_getbindtype(cc));
}

// Accepting a client's bind; the answer's status, 0 on success. *close is
// set when the session ends after the answer, *idle when the instance then
// goes idle: only once the refusal is written, since the serving loop ends
// the session, and aborts the connection, as soon as it sees the state.
int accept_bind(connectorthread_t *ct, smpp_op_t *op, bool *close, bool *idle, bool *relayed,
                events_t *events) {
    connectorchild_t *cc = ct->cc;
    const connector_settings_t *cs = ct->cs;
    // Only a bind accepted on this session counts: a session of a connector
    // without users is BOUND from its start and must still take one bind.
    // An incoming session writes no binds of its own, so bind_op_sent (reset
    // when the connection closes) records the bind it accepted.
    if (is_bind(static_cast<uint32_t>(cc->bind_op_sent))) return SMPP_ESME_RALYBND;
    int version = version_of_octet(op->interface_version < 0 ? 0x33 : op->interface_version);
    cc->interfaceversion = version;
    xlog(LOGC | XLOG_DEBUG, smpp_msg::BIND_VERSION, "smpp_process", nameno(cc), version);
    int maxversion = cs != nullptr ? cs->interfaceversion : 34;
    if ((connector_getflags(cc->connector, 1) & CONNECTOR_F1_INTERFACEVERSION_SET) != 0 &&
        maxversion > 0 && version > maxversion) {
        cc_xlog_repeated(cc, 0, LOGC | XLOG_WARNING, smpp_msg::VERSION_TOO_HIGH, "smpp_process",
                         nameno(cc), version, maxversion);
        return SMPP_ESME_RBINDFAIL;
    }
    int rc = accessuser_login(cc, vbuf_tostring(&op->system_id), vbuf_tostring(&op->password));
    if (rc != 0) {
        *idle = true;
        *close = true;
        return SMPP_ESME_RINVPASWD;
    }
    if (proxied_client(ct)) {
        // Coupled now, not at the accept: the partners' centre answers.
        int status = smpp_relay_bind(cc, op);
        if (status != 0) {
            *close = true;
            return status;
        }
        *relayed = true;
        events->add(CSM_EV_GOT_BIND_REQUEST);
        return 0;
    }
    smpp_bind_state(cc, op->header.command_id, events);
    cc->bind_op_sent = static_cast<int>(op->header.command_id);
    events->add(CSM_EV_GOT_BIND_REQUEST);
    return 0;
}

// The SMSC's answer to our bind.
void bind_response(connectorthread_t *ct, smpp_op_t *op, events_t *events) {
    connectorchild_t *cc = ct->cc;
    int status = op->header.command_status;
    if (ct->cs != nullptr && ct->cs->type == CONNECTOR_TYPE_INCOMING) {
        std::string ip;
        mutex_lock(cc->userlock);
        if (cc->remoteip != nullptr) ip = cc->remoteip;
        mutex_unlock(cc->userlock);
        cc_xlog_repeated(cc, 0, LOGC | XLOG_WARNING, smpp_msg::INVALID_BIND_RESPONSE,
                         "smpp_process", nameno(cc), ip.c_str());
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 3);
        return;
    }
    const bool partner = plain_partner(cc);
    if (status != 0) {
        // A partner refused with its client's login is no failure of the
        // connector: the client gets the refusal, the partner stays usable.
        if (!partner) connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, status);
    } else {
        smpp_bind_state(cc, op->header.command_id, events);
        mutex_lock(cc->userlock);
        free(cc->systemid);
        cc->systemid = strdup(vbuf_notnull(&op->system_id));
        mutex_unlock(cc->userlock);
        connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc,
                      logdata_create2(LOGDATA_OK, 0, vbuf_notnull(&op->system_id)));
        cc->failedconnects = 0;
    }
    cc->reason = status;
    if (partner) {
        // A refusal is fatal in every state: the client is answered with it
        // and leaves.
        QE *answer = qe_create();
        qe_option_replaceint(answer, QSP_KW_STATUS, status);
        proxy_login_reply(cc, answer, status != 0 ? 1 : 0);
    }
    events->add(CSM_EV_GOT_BIND_RESPONSE, status);
}

bool is_bound(connectorthread_t *ct) {
    return cc_getstate(ct->cc) == ZUVTHREADSTATE_BOUND;
}

int build_bind(connectorthread_t *ct, smpp_build_arg_t *arg) {
    smpp_op_t *op = &arg->op;
    const connector_settings_t *cs = ct->cs;
    smpp_op_setfield_str(op, &op->system_id, arg->username);
    smpp_op_setfield_str(op, &op->password, arg->password);
    const char *systemtype = cs != nullptr ? qsp_oh_get(&cs->oh_default, KEY_SYSTEMTYPE) : nullptr;
    smpp_op_setfield_str(op, &op->system_type, systemtype);
    int version = cs != nullptr ? cs->interfaceversion : 34;
    ct->cc->interfaceversion = version;
    op->interface_version = octet_of_version(version);
    op->addr_ton = cs != nullptr ? qsp_oh_getint(&cs->oh_default, KEY_AUTHTON, 0) : 0;
    op->addr_npi = cs != nullptr ? qsp_oh_getint(&cs->oh_default, KEY_AUTHNPI, 0) : 0;
    smpp_op_setfield_str(op, &op->address_range, cs != nullptr ? cs->addressrange : nullptr);
    return smpp_op_encode_bind(op);
}

void arg_init(smpp_build_arg_t *arg, int command_id) {
    arg->command_id = command_id;
    arg->username = nullptr;
    arg->password = nullptr;
    arg->qepdu = nullptr;
    smpp_op_init(&arg->op, arg->databuf, sizeof arg->databuf);
}

// Decimal text of a 128-bit number.
std::string u128_text(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v > 0) {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return s;
}

}  // namespace

extern "C" {

// --- installation ---------------------------------------------------------------

void populate_ucp_to_smpp_map(map_t *map) {
    for (const auto &e : UCP_TO_SMPP) map_add(map, e[0], e[1]);
}

int smpp_read_ucp_to_smpp_map(map_t *map, const char *filename) {
    return map_read(map, filename);
}

int smpp_install(connector_settings_t *d) {
    if (d == nullptr) return -1;
    d->hooks.func_login = smpp_login;
    d->hooks.func_send = smpp_send;
    d->hooks.func_readoperation = smpp_readop;
    d->hooks.func_pollreceive = smpp_keepalive;
    d->hooks.func_keepalive = smpp_op_enquire_link;
    d->hooks.func_logout = smpp_logout;
    d->hooks.func_update_id = smpp_update_id;
    d->hooks.func_update_retries = smpp_update_retries;
    map_free(d->ucp_to_smpp_map);
    d->ucp_to_smpp_map = map_create(MAP_INT);
    populate_ucp_to_smpp_map(d->ucp_to_smpp_map);
    if (d->ucp_to_smpp_map_file != nullptr &&
        smpp_read_ucp_to_smpp_map(d->ucp_to_smpp_map, d->ucp_to_smpp_map_file) != 0) {
        xlog(LOGC | XLOG_ERROR, smpp_msg::UCP_MAP_FAILED, "smpp_func_setup", "",
             d->ucp_to_smpp_map_file);
        return -1;
    }
    return 0;
}

int smpp_func_setup(connector_t *connector) {
    if (connector == nullptr) return -1;
    return smpp_install(connector_settings_draft(connector));
}

void smpp_register(void) {
    connector_driver_register(CONNECTOR_PROTOCOL_SMPP, smpp_install);
}

int smpp_ucp_to_smpp(const connector_settings_t *cs, int ucp_error, int deflt) {
    if (cs == nullptr || cs->ucp_to_smpp_map == nullptr) return deflt;
    return map_get(cs->ucp_to_smpp_map, ucp_error, deflt);
}

void smpp_cleanup_connector(connector_t *) {
    // The table lives in each settings version and goes with it.
}

void smpp_cleanup(void) {}

// --- requests ---------------------------------------------------------------------

int smpp_push_record(connectorthread_t *ct, const smpp_header_t *header, const vbuf_t *body,
                     qepdu_t *qepdu) {
    if (ct == nullptr || ct->cc == nullptr || header == nullptr) return -2;
    return ct_add_pending(ct, make_record(ct->cc, header, body, qepdu));
}

}  // extern "C"

namespace {

// A PDU framed and flagged for the writer.
oppending_t *make_record(connectorchild_t *cc, const smpp_header_t *header, const vbuf_t *body,
                         qepdu_t *qepdu) {
    oppending_t *op = oppending_create();
    int len = SMPP_HEADER_LEN + vbuf_length(body);
    smpp_build_header(&op->vbuf, header, len);
    vbuf_append2(&op->vbuf, vbuf_notnull(body), vbuf_length(body));
    dump_masked("smpp_push_record", &op->vbuf);
    xlog(LOGC | XLOG_DEBUG, smpp_msg::PUSH, "smpp_push_record", nameno(cc), header->command_id,
         len);
    uint32_t id = header->command_id;
    int flags = 0;
    if (is_bind(id)) {
        flags |= OPPENDING_LOGIN;
        cc->bind_op_sent = static_cast<int>(id);
    }
    if (carries_message(id)) flags |= OPPENDING_UNIT;
    if (id == SMPP_UNBIND)
        flags |= OPPENDING_LOGOUT;
    else
        flags |= OPPENDING_ACTIVITY;
    if ((id & SMPP_RESP) == 0) flags |= OPPENDING_RESPONSE;
    op->flags = flags;
    op->trn = header->trn;
    op->operation = id;
    op->qepdu = qepdu;
    return op;
}

}  // namespace

extern "C" {

int smpp_push_op(connectorthread_t *ct, int command_id, smpp_builder_t builder,
                 smpp_build_arg_t *arg) {
    if (ct == nullptr || arg == nullptr) return -1;
    arg->op.header.command_id = static_cast<uint32_t>(command_id);
    if (builder != nullptr) {
        int rc = builder(ct, arg);
        if (rc != 0) return rc;
    }
    smpp_header_t &h = arg->op.header;
    h.command_id = static_cast<uint32_t>(command_id);
    h.command_status = 0;
    h.trn = cc_trninc(ct->cc);
    h.datalen = vbuf_length(&arg->op.data);
    int hidden = arg->qepdu != nullptr ? arg->qepdu->flags : 0;
    smpp_pdudump2(ct->cc, &h, &arg->op, 0, hidden);
    return smpp_push_record(ct, &h, &arg->op.data, arg->qepdu);
}

int smpp_push_op_qepdu(connectorthread_t *ct, int command_id, smpp_builder_t builder,
                       qepdu_t *qepdu) {
    auto *arg = static_cast<smpp_build_arg_t *>(malloc(sizeof(smpp_build_arg_t)));
    if (arg == nullptr) abort();
    arg_init(arg, command_id);
    arg->qepdu = qepdu;
    int rc = smpp_push_op(ct, command_id, builder, arg);
    smpp_op_clear(&arg->op);
    free(arg);
    return rc;
}

int smpp_op_bind(connectorthread_t *ct, int command_id, const char *username,
                 const char *password) {
    smpp_build_arg_t arg;
    arg_init(&arg, command_id);
    arg.username = username;
    arg.password = password;
    int rc = smpp_push_op(ct, command_id, build_bind, &arg);
    smpp_op_clear(&arg.op);
    return rc;
}

int smpp_op_unbind(connectorthread_t *ct) {
    smpp_build_arg_t arg;
    arg_init(&arg, static_cast<int>(SMPP_UNBIND));
    int rc = smpp_push_op(ct, static_cast<int>(SMPP_UNBIND), nullptr, &arg);
    smpp_op_clear(&arg.op);
    return rc;
}

int smpp_op_enquire_link(connectorthread_t *ct) {
    smpp_build_arg_t arg;
    arg_init(&arg, static_cast<int>(SMPP_ENQUIRE_LINK));
    int rc = smpp_push_op(ct, static_cast<int>(SMPP_ENQUIRE_LINK), nullptr, &arg);
    smpp_op_clear(&arg.op);
    return rc;
}

int smpp_keepalive(connectorthread_t *ct, void *) {
    return smpp_op_enquire_link(ct);
}

int smpp_login(connectorthread_t *ct, QE *qe) {
    if (ct == nullptr || ct->cc == nullptr) return -1;
    ct_update(ct);
    const connector_settings_t *cs = ct->cs;
    const char *user = cs != nullptr ? qsp_oh_get(&cs->oh_default, KEY_USERNAME) : nullptr;
    const char *password = cs != nullptr ? qsp_oh_get(&cs->oh_default, KEY_PASSWORD) : nullptr;
    if (qe != nullptr && smpp_login_raw(ct, qe) != 0) return 0;
    // Only a partner logs in with a client's login: an entry's credentials
    // never open a session of the connector's own.
    const bool partner = ct->proxy_state != PROXY_FREE;
    QE *stored = nullptr;
    if (partner && qe == nullptr && (cc_getproxyflags(ct->cc) & PROXYI_F_RAW) == 0)
        qe = stored = proxy_login_copy(ct->cc);
    if (!partner) qe = nullptr;
    if ((user == nullptr || *user == '\0') && qe != nullptr) user = qe_option_get(qe, KEY_USERNAME);
    if ((password == nullptr || *password == '\0') && qe != nullptr)
        password = qe_option_get(qe, KEY_PASSWORD);
    int mode =
        ct->proxy_state != PROXY_FREE ? cc_getbindtype(ct->cc) : (cs != nullptr ? cs->mode : 3);
    int version = cs != nullptr ? cs->interfaceversion : 34;
    uint32_t bind = SMPP_BIND_TRANSCEIVER;
    if (mode == 1)
        bind = SMPP_BIND_TRANSMITTER;
    else if (mode == 2)
        bind = SMPP_BIND_RECEIVER;
    else if (version <= 33)
        bind = SMPP_BIND_TRANSMITTER;
    xlog(LOGC | XLOG_DEBUG, smpp_msg::BIND_MODE, "smpp_login", nameno(ct->cc), mode,
         cc_getbindtype(ct->cc), static_cast<int>(bind));
    // The bind's log lines and dumps show its password field masked.
    const int rc = smpp_op_bind(ct, static_cast<int>(bind), user != nullptr ? user : "",
                                password != nullptr ? password : "");
    qe_free(stored);
    return rc;
}

int smpp_logout(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return -1;
    xlog(LOGC | XLOG_DEBUG, smpp_msg::LOGOUT, "smpp_logout", nameno(ct->cc));
    connectorchild_t *cc = ct->cc;
    if (proxied_client(ct) && cc->unbindreceived != 0) {
        // The client asked to leave: its answer comes once the partners
        // have logged out (and ends the session), so no unbind of ours.
        if ((cc_getproxyflags(cc) & PROXYI_F_LOGGED_OUT) != 0 || proxy_logout_pending(cc) == 0)
            if (csm_handle_event(cc->csm, CSM_EV_GOT_UNBIND_RESPONSE, nullptr) == 0)
                cc_wakeup(cc, CSM_EV_GOT_UNBIND_RESPONSE);
        return 0;
    }
    int rc = smpp_op_unbind(ct);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, ct->cc,
                  logdata_create1(rc == 0 ? LOGDATA_OK : 0, rc));
    return rc;
}

int smpp_send(connectorthread_t *ct, qepdu_t *qepdu) {
    if (ct == nullptr || ct->cc == nullptr || qepdu == nullptr) return -1;
    if (smpp_send_raw(ct, qepdu, 1) != 0) return 0;
    QE *qe = qepdu->qe;
    int msgtype = qe != nullptr ? qe_option_getint(qe, KEY_MSGTYPE, 1) : 1;
    xlog(LOGC | XLOG_DEBUG, smpp_msg::SEND_ENTER, "smpp_send", nameno(ct->cc),
         qe != nullptr ? qe_id_s(qe) : "", msgtype, static_cast<int>(cc_getstate(ct->cc)));
    if (msgtype == MSGTYPE_LOGIN) {
        // A proxy partner's login entry: nothing goes out; the entry ends
        // once the sending code releases its lock.
        qepdu_free(qepdu);
        if (qe != nullptr) qe->op_after_unlock = QE_OP_FREE;
        return 0;
    }
    int op = qe != nullptr
                 ? qe_option_getint(qe, KEY_SMSCOP, ct->cs != nullptr ? ct->cs->smscop : 1)
                 : 1;
    // 3.3 has no data_sm.
    if (ct->cc->interfaceversion <= 33) {
        if (op == QSP_SMSCOP_SEND2) op = QSP_SMSCOP_SEND;
    } else if (qe != nullptr && qe_option_getint(qe, KEY_MESSAGEMODE, 0) == 2) {
        op = QSP_SMSCOP_SEND2;
    }
    if (msgtype == QSP_MSGTYPE_DELETE) return smpp_op_cancel_sm(ct, qepdu);
    if (msgtype == QSP_MSGTYPE_MODIFY) return smpp_op_replace_sm(ct, qepdu);
    if (msgtype == QSP_MSGTYPE_QUERY) return smpp_op_query_sm(ct, qepdu);
    switch (op) {
        case QSP_SMSCOP_SEND:
            return smpp_op_submit_and_deliver_sm(
                ct, qepdu,
                static_cast<int>(ct->cs != nullptr && ct->cs->type == CONNECTOR_TYPE_INCOMING
                                     ? SMPP_DELIVER_SM
                                     : SMPP_SUBMIT_SM));
        case QSP_SMSCOP_SEND2:
            return smpp_op_data_sm(ct, qepdu);
        case QSP_SMSCOP_DELETE:
            return smpp_op_cancel_sm(ct, qepdu);
        case QSP_SMSCOP_REPLACE:
            return smpp_op_replace_sm(ct, qepdu);
        case QSP_SMSCOP_QUERY:
            return smpp_op_query_sm(ct, qepdu);
        default:
            return -1;
    }
}

// --- answers ----------------------------------------------------------------------

int smpp_build_response(connectorchild_t *cc, smpp_op_t *r, vbuf_t *out) {
    if (r == nullptr || out == nullptr) return -1;
    int version = cc != nullptr ? cc->interfaceversion : 34;
    smpp_op_encode(r, out, version);
    smpp_pdudump(cc, &r->header, r, 0);
    return 0;
}

void smpp_add_message_id(connector_t *connector, QE *qe, smpp_op_t *answer) {
    if (qe == nullptr || answer == nullptr) return;
    if ((connector_getflags(connector, 0) & CONNECTOR_F0_HEXID) != 0 && qe_id_i(qe) != 0) {
        char hex[32];
        snprintf(hex, sizeof hex, "%" PRIX64, static_cast<uint64_t>(qe_id_i(qe)));
        smpp_op_setfield_str(answer, &answer->messageid, hex);
    } else {
        smpp_op_setfield_str(answer, &answer->messageid, qe_id_s(qe));
    }
}

int smpp_hex_to_decimal(const char *hex, int len, vbuf_t *out) {
    if (hex == nullptr || out == nullptr) return -1;
    if (len < 0) len = static_cast<int>(strlen(hex));
    std::string id(hex, static_cast<size_t>(len));
    if (len == 0) return -1;
    if (len > 32) {
        xlog(LOGC | XLOG_WARNING, smpp_msg::HEX_TOO_LONG, "smpp_hex_to_decimal", id.c_str());
        return -1;
    }
    unsigned __int128 v = 0;
    for (char ch : id) {
        int d;
        if (ch >= '0' && ch <= '9')
            d = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            d = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            d = ch - 'A' + 10;
        else {
            // A partial conversion would match the wrong receipts.
            xlog(LOGC | XLOG_WARNING, smpp_msg::HEX_INVALID, "smpp_hex_to_decimal", id.c_str());
            return -1;
        }
        v = (v << 4) | static_cast<unsigned>(d);
    }
    vbuf_append(out, u128_text(v).c_str());
    return 0;
}

namespace {

int can_receive(connectorthread_t *ct, events_t *events) {
    connectorchild_t *cc = ct->cc;
    const int type = ct->cs != nullptr ? ct->cs->type : 0;
    // A message before the answer to the gateway's own bind: the bind
    // counts as answered. Only an outgoing session writes binds; on an
    // incoming one bind_op_sent is the client's accepted bind, and a client
    // the gateway unbound must not be bound again by its next message.
    if (type == CONNECTOR_TYPE_OUTGOING && cc_getstate(cc) == ZUVTHREADSTATE_CONNECTED &&
        is_bind(static_cast<uint32_t>(cc->bind_op_sent))) {
        smpp_bind_state(cc, static_cast<uint32_t>(cc->bind_op_sent), events);
        events->add(CSM_EV_GOT_BIND_RESPONSE, 0);
    }
    int ret = 1;
    const int bindtype = cc_getbindtype(cc);
    const int flags = cc_getflags(cc);
    if (cc_getstate(cc) != ZUVTHREADSTATE_BOUND)
        ret = 0;
    else if (type == CONNECTOR_TYPE_INCOMING && bindtype == BINDTYPE_RX)
        ret = 0;
    else if (type == CONNECTOR_TYPE_OUTGOING && bindtype == BINDTYPE_TX)
        ret = 0;
    else if ((flags & CC_CSM) != 0)
        ret = 0;  // the session is being closed: nothing more is taken in
    xlog(LOGC | XLOG_DEBUG, smpp_msg::CAN_RECEIVE, "smpp_can_receive", nameno(cc), type, bindtype,
         flags, ret);
    return ret;
}

}  // namespace

int smpp_can_receive(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return 0;
    events_t events;
    int ret = can_receive(ct, &events);
    deliver_events(ct->cc, &events);
    return ret;
}

namespace {
int process_pdu(connectorthread_t *ct, smpp_op_t *op, vbuf_t *id);
}  // namespace

void smpp_set_bound(connectorchild_t *cc, uint32_t command_id) {
    if (cc == nullptr) return;
    events_t events;
    smpp_bind_state(cc, command_id, &events);
    deliver_events(cc, &events);
}

int smpp_write_answer(connectorchild_t *cc, smpp_answer_t *a) {
    if (cc == nullptr || a == nullptr) return -2;
    return answer_now(cc, a);
}

int smpp_process(connectorthread_t *ct, smpp_op_t *op, vbuf_t *id) {
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) return -1;
    if (profiling_is_enabled() == 0) return process_pdu(ct, op, id);
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    vbuf_t taken;
    vbuf_init0(&taken);
    vbuf_t *idbuf = id != nullptr ? id : &taken;
    const int before = vbuf_length(idbuf);
    const unsigned long command = op->header.command_id;
    int rc = process_pdu(ct, op, idbuf);
    if (rc == 0) {
        char hex[32];
        snprintf(hex, sizeof hex, smpp_msg::PROFILE_COMMAND, command);
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, smpp_msg::PROFILE_INCOMING);
        vbuf_append(&text, smpp_opname(static_cast<uint32_t>(command)));
        vbuf_append(&text, hex);
        vbuf_append(&text, " on ");
        vbuf_append(&text, nameno(ct->cc));
        if (vbuf_length(idbuf) > before) {
            vbuf_append(&text, " with message ");
            vbuf_append(&text, vbuf_tostring(idbuf) + before);
        }
        profiling_complete(&prof, &text);
        vbuf_freeptr(&text);
    }
    profiling_release(&prof);
    vbuf_freeptr(&taken);
    return rc;
}

namespace {

int process_pdu(connectorthread_t *ct, smpp_op_t *op, vbuf_t *id) {
    connectorchild_t *cc = ct->cc;
    ct_update2(ct, CT_UPDATE_STATE);
    smpp_header_t &h = op->header;
    const int pflags = cc_getproxyflags(cc);
    xlog(LOGC | XLOG_DEBUG, smpp_msg::PROCESS, "smpp_process", nameno(cc),
         static_cast<unsigned long>(h.command_id), h.trn, h.command_status, ct->proxy_state,
         pflags);
    smpp_pdudump(cc, &h, op, 1);
    if ((h.command_id & SMPP_RESP) == 0 &&
        (pflags & (PROXYI_F_LOGGED_OUT | PROXYI_F_LEAVING)) != 0) {
        // Its pairing is ending: nothing more is taken in on either side.
        xlog(LOGC | XLOG_DEBUG, smpp_msg::PROXY_SHUTTING_DOWN, "smpp_process", nameno(cc));
        return -1;
    }
    if (ct->cs != nullptr && ct->cs->esmclass_clearmask != 0 && op->esm_class >= 0)
        op->esm_class &= ~ct->cs->esmclass_clearmask;
    if (smpp_is_raw(ct) != 0) return smpp_process_raw(ct, op);

    events_t events;
    if ((h.command_id & SMPP_RESP) != 0) {
        const char *smscid = nullptr;
        vbuf_t decimal;
        vbuf_init0(&decimal);
        int response_status = h.command_status;
        switch (h.command_id & ~SMPP_RESP) {
            case SMPP_BIND_RECEIVER:
            case SMPP_BIND_TRANSMITTER:
            case SMPP_BIND_TRANSCEIVER:
                bind_response(ct, op, &events);
                break;
            case SMPP_QUERY_SM:
                // The centre's message state is the outcome of the query.
                response_status = smpp_statustoqsp(op->message_state);
                break;
            case SMPP_SUBMIT_SM:
            case SMPP_DELIVER_SM:
            case SMPP_DATA_SM:
                if (vbuf_length(&op->messageid) > 0) {
                    smscid = vbuf_tostring(&op->messageid);
                    if ((connector_getflags(cc->connector, 0) & CONNECTOR_F0_HEXID) != 0 &&
                        smpp_hex_to_decimal(smscid, vbuf_length(&op->messageid), &decimal) == 0)
                        smscid = vbuf_tostring(&decimal);
                }
                break;
            case SMPP_UNBIND:
                cc_setreaderstate(cc, ZUVTHREADSTATE_IDLE);
                cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);
                cc_setflags(cc, CC_END_READER);
                events.add(CSM_EV_GOT_UNBIND_RESPONSE);
                break;
            default:
                break;
        }
        if (h.command_id != SMPP_GENERIC_NACK || h.trn != 0)
            connector_handle_response(ct, h.trn, static_cast<int>(h.command_id & ~SMPP_RESP),
                                      h.command_status, smscid, response_status, nullptr,
                                      h.command_id == (SMPP_RESP | SMPP_UNBIND));
        vbuf_freeptr(&decimal);
        deliver_events(cc, &events);
        return 0;
    }

    smpp_answer_t a;
    answer_init(&a, &h);
    // The reader's place for this answer among those still held for the disk.
    answer_slot_t *slot = readahead_slot(ct);
    bool answer = true;
    bool at_once = false;
    bool idle = false;
    bool close = false;
    bool relayed = false;
    // Answers to messages wait for the other side of a pairing.
    connectorchild_t *partner = (pflags & PROXYI_F_RAW) == 0 && cc_getproxystate(cc) != PROXY_FREE
                                    ? connector_getmyproxycc(cc)
                                    : nullptr;
    switch (h.command_id) {
        case SMPP_BIND_RECEIVER:
        case SMPP_BIND_TRANSMITTER:
        case SMPP_BIND_TRANSCEIVER: {
            int status = accept_bind(ct, op, &close, &idle, &relayed, &events);
            a.op.header.command_status = status;
            if (status == 0) {
                const char *user =
                    ct->cs != nullptr ? qsp_oh_get(&ct->cs->oh_default, KEY_USERNAME) : nullptr;
                smpp_op_setfield_str(&a.op, &a.op.system_id, user);
                a.op.sc_interface_version = cc->interfaceversion > 33 ? 0x34 : 0x33;
            }
            at_once = true;
            if (relayed) answer = false;
            break;
        }
        case SMPP_QUERY_SM:
            if (!is_bound(ct))
                a.op.header.command_status = SMPP_ESME_RINVBNDSTS;
            else
                a.op.header.command_status = smpp_handle_query(cc, op, &a.op);
            break;
        case SMPP_REPLACE_SM:
            a.op.header.command_status =
                is_bound(ct) ? smpp_handle_replace(ct, op) : SMPP_ESME_RINVBNDSTS;
            break;
        case SMPP_CANCEL_SM:
            a.op.header.command_status =
                is_bound(ct) ? smpp_handle_cancel(cc, op) : SMPP_ESME_RINVBNDSTS;
            break;
        case SMPP_SUBMIT_SM:
        case SMPP_DELIVER_SM:
        case SMPP_DATA_SM: {
            if (can_receive(ct, &events) == 0) {
                a.op.header.command_status = SMPP_ESME_RINVBNDSTS;
            } else if (op->esm_class >= 0 && (op->esm_class & 0x3C) != 0) {
                // Nor need a receipt: its answer and the records it ends
                // wait for its report message's save.
                if (partner == nullptr) readahead_enter(slot);
                a.op.header.command_status =
                    smpp_handle_dlr(ct, op, &h, slot != nullptr ? &a : nullptr, partner);
                readahead_leave();
                // Passed on: the client's answer goes back to the centre.
                if (partner != nullptr && a.op.header.command_status == 0) answer = false;
            } else if (cc_check_credits(cc) != 0) {
                a.op.header.command_status = SMPP_ESME_RSYSERR;
            } else {
                // A message of its own (not paired) need not block the reader
                // while its entry is synced.
                if (partner == nullptr) readahead_enter(slot);
                int status = smpp_handle_submit(ct, op, &a, partner);
                readahead_leave();
                // Passed on: answered when the other side answered it.
                if (partner != nullptr && status == 0) answer = false;
                a.op.header.command_status = status;
                if (status == 0 && a.qe != nullptr) smpp_add_message_id(cc->connector, a.qe, &a.op);
                if (status == 0 && id != nullptr) vbuf_append(id, vbuf_notnull(&a.op.messageid));
                // A deliver_sm_resp never carries an id.
                if (h.command_id == SMPP_DELIVER_SM)
                    smpp_op_setfield(&a.op, &a.op.messageid, "", 0);
            }
            break;
        }
        case SMPP_UNBIND:
            connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(LOGDATA_OK, 0));
            cc->unbindreceived = h.trn;
            if (proxied_client(ct) && is_bound(ct) && partner != nullptr) {
                // Logged out through the partners; answered when the last
                // has left.
                proxy_logout(cc, nullptr, h.trn, smpp_post_proxy_unbind);
                proxy_stop_partners(cc);
                answer = false;
            } else {
                events.add(CSM_EV_GOT_UNBIND_REQUEST);
            }
            break;
        case SMPP_ENQUIRE_LINK:
            if (!is_bound(ct)) a.op.header.command_status = SMPP_ESME_RINVBNDSTS;
            break;
        case SMPP_ALERT_NOTIFICATION:
            answer = false;
            break;
        default:
            smpp_op_clear(&a.op);
            nack_init(&a, h.trn, SMPP_ESME_RINVCMDID);
            if (h.datalen > SMPP_FATAL_BODY) {
                cc_setflags(cc, CC_END_READER);
                close = true;
                events.add(CSM_EV_READ_FATAL);
            }
            break;
    }
    int rc = 0;
    if (slot != nullptr) {
        if (answer && !at_once && readahead_deferred(slot) != 0) {
            auto *later = new later_answer_t;
            later->request = a.op.header;
            later->request.command_id &= ~SMPP_RESP;
            later->messageid.assign(vbuf_notnull(&a.op.messageid),
                                    static_cast<size_t>(vbuf_length(&a.op.messageid)));
            later->receipt = a.dlr_pending;
            if (a.dlr_pending != nullptr) later->refused = smpp_receipt_retry_status(ct);
            readahead_reply_later(slot, make_later, later, free_later);
        } else {
            dlr_pending_end(a.dlr_pending, 1);
            if (answer && at_once) rc = answer_now(cc, &a);
            readahead_reply(ct, slot, answer && !at_once ? answer_record(cc, &a) : nullptr);
        }
        a.dlr_pending = nullptr;
    } else if (answer) {
        rc = at_once ? answer_now(cc, &a) : push_answer(ct, &a);
    }
    if (idle) cc_setidle(cc);
    // A bind answered: the machine learns it after the answer is out.
    if (answer && at_once && is_bind(h.command_id) && a.op.header.command_status == 0 && rc == 0)
        events.add(CSM_EV_BIND_RESPONSE_SENT);
    smpp_op_clear(&a.op);
    deliver_events(cc, &events);
    if (close) return CLOSE_ON_FAILURE;
    return rc;
}

}  // namespace

int smpp_readop(connectorthread_t *ct, deadline_t *deadline) {
    if (ct == nullptr || ct->cc == nullptr) return -2;
    connectorchild_t *cc = ct->cc;
    char buf[SMPP_READ_BUFFER + 2];
    smpp_op_t op;
    smpp_op_init(&op, buf, sizeof buf);
    int rc = smpp_read_operation(cc, &op, deadline);
    if (rc < 0) {
        smpp_op_clear(&op);
        return rc;
    }
    if (rc == SMPP_READ_TOO_LONG || rc == SMPP_READ_TOO_SHORT) {
        // The body cannot be skipped safely: refuse the PDU and end the
        // session once the answer is written.
        smpp_pdudump(cc, &op.header, nullptr, 1);
        smpp_answer_t a;
        nack_init(&a, op.header.trn, SMPP_ESME_RINVCMDLEN);
        answer_now(cc, &a);
        smpp_op_clear(&a.op);
        if (op.header.datalen > SMPP_FATAL_BODY) {
            // No SMPP stream at all: the reader ends.
            cc_setflags(cc, CC_END_READER);
            events_t events;
            events.add(CSM_EV_READ_FATAL);
            deliver_events(cc, &events);
        }
        smpp_op_clear(&op);
        return -2;
    }
    if (rc == SMPP_READ_BAD_BODY) {
        smpp_pdudump(cc, &op.header, nullptr, 1);
        int ret = -1;
        if ((op.header.command_id & SMPP_RESP) == 0) {
            // Answered, so the peer's window slot is freed.
            smpp_answer_t a;
            nack_init(&a, op.header.trn, SMPP_ESME_RINVCMDLEN);
            if (answer_slot_t *slot = readahead_slot(ct)) {
                // Behind the answers still held for the disk.
                readahead_reply(ct, slot, answer_record(cc, &a));
                ret = 0;
            } else {
                ret = push_answer(ct, &a);
            }
            smpp_op_clear(&a.op);
        } else {
            cc_xlog_repeated(cc, 0, LOGC | XLOG_ERROR, smpp_msg::UNDECODABLE_RESPONSE,
                             "smpp_readop", nameno(cc), op.header.command_id, op.header.trn);
        }
        smpp_op_clear(&op);
        return ret;
    }
    vbuf_t id;
    vbuf_init0(&id);
    rc = smpp_process(ct, &op, &id);
    vbuf_freeptr(&id);
    smpp_op_clear(&op);
    return rc;
}

// --- hooks --------------------------------------------------------------------------

void smpp_update_id(connectorchild_t *incc, connector_t *outconnector, QE *qe) {
    if (incc == nullptr || qe == nullptr) return;
    connector_t *in = incc->connector;
    if ((connector_getflags(in, 1) & CONNECTOR_F1_SAVE_SMSCIDS_IN) == 0 &&
        (connector_getflags(outconnector, 1) & CONNECTOR_F1_SAVE_SMSCIDS_OUT) == 0)
        return;
    if ((connector_getflags(in, 0) & CONNECTOR_F0_HEXID) != 0 && qe_id_i(qe) != 0) {
        char hex[32];
        snprintf(hex, sizeof hex, "%" PRIX64, static_cast<uint64_t>(qe_id_i(qe)));
        qe_option_add(qe, KEY_MESSAGEIDIN, hex);
    } else {
        qe_option_add(qe, KEY_MESSAGEIDIN, qe_id_s(qe));
    }
}

void smpp_update_retries(connectorchild_t *cc, int level, int command, int status) {
    if (cc == nullptr) return;
    xlog(LOGC | XLOG_DEBUG, smpp_msg::RETRIES, "smpp_update_retries", nameno(cc), level, command,
         status);
    if (level != 0 && (status == SMPP_ESME_RMSGQFUL || status == SMPP_ESME_RTHROTTLED)) {
        cc->retryflags |= 0x01;
        cc->holddelay.tv_sec = 1;
        cc->holddelay.tv_usec = 0;
    }
}

}  // extern "C"
