// gsm_driver: the GSM connector's hooks, its instance loop, the modem
// initialisation, sending one PDU and polling received messages (see
// gsmmodem.h).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "core/connector/connlog.h"
#include "core/load/connload.h"
#include "core/send/gsm.h"
#include "core/route/intake.h"
#include "core/connector/pdulog.h"
#include "core/queue/queues.h"
#include "core/route/trafficcc.h"
#include "foundation/io.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/timeutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "protocols/gsm/gsmmodem.h"
#include "protocols/modem/modem.h"
#include "sessions/sessions.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr int PROTOCOL_GSM = CONNPROTO_GSM;

// Waits in milliseconds, before the tests' scaling.
constexpr int CMD_WAIT_MS = 2000;
constexpr int PROMPT_WAIT_MS = 1000;
constexpr int PDU_ANSWER_MS = 6000;
constexpr int FINAL_WAIT_MS = 5000;
constexpr int DRAIN_MS = 500;
constexpr int ECHO_TRIES = 4;

constexpr char CTRL_Z = 0x1A;
constexpr char ESC = 0x1B;

// Intake refusals that may pass later (the id or store, a throttle, the
// report store or the total queue full): the message stays on the modem.
constexpr int INTAKE_STORE_FAILED = 7;
constexpr int INTAKE_FULL = 17;

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

bool starts(const char *s, const char *prefix) {
    return s != nullptr && strncmp(s, prefix, strlen(prefix)) == 0;
}

bool is_ok(const FaxData *fd) {
    return fd->message == MODEM_OK;
}

bool is_hex(const std::string &s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// The next entry, waiting for one when asked. The condition lock is held
// from the wake-up test to the wait, so an enqueue since the last turn is
// never slept through.
QE *take_entry(connectorthread_t *ct, bool wait) {
    connectorchild_t *cc = ct->cc;
    zuvcond_lock(cc->cond);
    const bool woken = cc->work_signalled.exchange(false);
    QE *qe = ct_getqeorwait(ct, (wait && !woken ? QM_WAIT : 0) | QM_LOCKED, nullptr);
    zuvcond_unlock(cc->cond);
    return qe;
}

// Connector event CONNECT written as successful.
void connect_ok(connectorchild_t *cc) {
    connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc, logdata_create2(LOGDATA_OK, 0, ""));
}

// The transport: TCP to ADDRESS, or the serial line of MODEM.
int open_transport(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    if (ct->cs->conntype != CONNECTOR_CONNTYPE_SERIAL) {
        // The connect reports its own failure (event CONNECT with the code).
        if (connector_connect_ct(ct) != 0) {
            xlog(LOGC | XLOG_ERROR, gsm_modem_msg::NO_CONNECT, "gsm_init", nameno(cc));
            return -1;
        }
        return 0;
    }
    if (modem_set_line(cc, ct->cs->modem) != 0 || modem_open(cc) != 0) {
        xlog(LOGC | XLOG_ERROR, gsm_modem_msg::NO_TTY, "gsm_init", nameno(cc),
             cc->FD->line != nullptr ? cc->FD->line : "");
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, GSM_ERR_OPEN);
        return -1;
    }
    return 0;
}

// A failed initialisation over a transport that is up: the instance is no
// longer bound, so the loop initialises again at its next turn.
int init_failed(connectorthread_t *ct, int code) {
    connectorchild_t *cc = ct->cc;
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, code);
    if (cc_getstate(cc) == ZUVTHREADSTATE_BOUND) cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);
    ct->state = cc_getstate(cc);
    return -1;
}

// Sends one entry and reports the outcome; true when it was accepted.
bool send_entry(connectorthread_t *ct, QE *qe) {
    connectorchild_t *cc = ct->cc;
    profiling_t prof;
    const bool profiling = profiling_is_enabled() != 0;
    if (profiling) {
        profiling_init(&prof);
        profiling_start(&prof);
    }
    std::string id = qe_id_s(qe);
    int event = CONNECTOR_EVENT_SEND;
    vbuf_t err;
    vbuf_init0(&err);
    int rc = connector_send(ct, qe, &event, &err);
    if (profiling) {
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, gsm_modem_msg::PROFILE);
        vbuf_append(&text, id.c_str());
        vbuf_append(&text, gsm_modem_msg::PROFILE_ON);
        vbuf_append(&text, nameno(cc));
        profiling_complete(&prof, &text);
        vbuf_freeptr(&text);
        profiling_release(&prof);
    }
    if (rc == 0)
        connector_after_send(ct, qe, QSP_SMSCOP_SEND, 0, nullptr, SEND_ACCEPTED);
    else
        connector_after_send(ct, qe, QSP_SMSCOP_SEND, rc,
                             vbuf_length(&err) > 0 ? vbuf_tostring(&err) : nullptr, 0);
    vbuf_freeptr(&err);
    return rc == 0;
}

// Hands one listed message on; true when it may be deleted from the modem.
bool hand_on(connectorthread_t *ct, const gsmmessage_t &m) {
    connectorchild_t *cc = ct->cc;
    QE *qe = nullptr;
    if (is_hex(m.rawdata))
        qe = gsm_unpack_tpdu(cc, m.rawdata.c_str(), static_cast<int>(m.rawdata.size()));
    if (qe == nullptr) {
        xlog(LOGC | XLOG_ERROR, gsm_modem_msg::UNDECODABLE, "gsm_poll", nameno(cc), m.index,
             m.rawdata.c_str());
        return true;
    }
    int rc = connector_handle_received(cc, qe, nullptr, nullptr);
    xlog(LOGC | XLOG_DEBUG, gsm_modem_msg::HANDED_ON, "gsm_poll", nameno(cc), m.index, rc);
    if (rc == INTAKE_STORE_FAILED || rc == INTAKE_FULL) {
        xlog(LOGC | XLOG_WARNING, gsm_modem_msg::KEPT, "gsm_poll", nameno(cc), m.index, rc);
        return false;
    }
    return true;
}

}  // namespace

void gsm_sca_prefix(connector_t *connector, std::string *out) {
    out->clear();
    const char *sca = connector_option_get(connector, QSP_KW_SCAADDR);
    if (sca != nullptr && *sca == '+') sca++;
    if (sca != nullptr && *sca != '\0') {
        std::string digits = sca;
        const int ton = connector_option_getint(connector, QSP_KW_SCAADDRTON, 0);
        const int npi = connector_option_getint(connector, QSP_KW_SCAADDRNPI, 0);
        char head[8];
        snprintf(head, sizeof head, "%02X%02X",
                 static_cast<unsigned>((digits.size() + 3) / 2) & 0xFF,
                 static_cast<unsigned>(0x80 | ((ton << 4) & 0x70) | (npi & 0x0F)));
        *out = head;
        if (digits.size() % 2 != 0) digits.push_back('F');
        for (size_t i = 0; i + 1 < digits.size(); i += 2) {
            char pair[3];
            get_octet_str_swapped(digits.c_str() + i, pair);
            // A pair read back with its "F" dropped is one digit short.
            if (pair[1] == '\0') {
                pair[1] = pair[0];
                pair[0] = 'F';
                pair[2] = '\0';
            }
            out->append(pair, 2);
        }
        return;
    }
    if ((connector_getflags(connector, 0) & CONNECTOR_F0_GSMNOSCA) == 0) *out = "00";
}

int gsm_listing_line(connectorchild_t *cc, gsm_listing_t *l, const char *line, int len) {
    if (l == nullptr || line == nullptr) return -1;
    const bool end_ok = starts(line, "OK");
    const bool end_error = starts(line, "ERROR");
    if (l->want_pdu) {
        l->want_pdu = false;
        // A listing that ends where the PDU line should be: the entry is
        // skipped and the end still seen.
        if (!end_ok && !end_error && len > 0) {
            if (static_cast<int>(l->kept.size()) >= GSM_POLL_MAX) {
                l->exceeded++;
                xlog(LOGC | XLOG_ERROR, gsm_modem_msg::POLL_MAX, "gsm_poll", nameno(cc),
                     l->pending.index);
                return 0;
            }
            xlog(LOGC | XLOG_DEBUG, gsm_modem_msg::POLL_ENTRY, "gsm_poll", nameno(cc),
                 l->pending.index, l->pending.stat);
            l->pending.msglen = len;
            l->pending.rawdata.assign(line, static_cast<size_t>(len));
            l->kept.push_back(std::move(l->pending));
            l->pending = gsmmessage_t{};
            return 0;
        }
    }
    if (end_ok) return 1;
    if (end_error) {
        xlog(LOGC | XLOG_ERROR, gsm_modem_msg::POLL_FAILED, "gsm_poll", nameno(cc));
        return -1;
    }
    if (!starts(line, gsm_modem_msg::CMGL_PREFIX)) return 0;
    xlog(LOGC | XLOG_DEBUG, gsm_modem_msg::POLL_LINE, "gsm_poll", nameno(cc), line);
    if (gsm_parse_cmgl(line, &l->pending.index, &l->pending.stat) == 0) l->want_pdu = true;
    return 0;
}

extern "C" {

// --- installation -----------------------------------------------------------

int gsm_install(connector_settings_t *d) {
    if (d == nullptr) return -1;
    // No login, keep-alive or read: the instance loop does all modem I/O.
    d->hooks = connector_hooks_t{};
    d->hooks.func_send = gsm_send;
    d->hooks.func_pollreceive = gsm_poll;
    return 0;
}

int gsm_func_setup(connector_t *connector) {
    if (connector == nullptr) return -1;
    return gsm_install(connector_settings_draft(connector));
}

void gsm_register(void) {
    connector_driver_register(PROTOCOL_GSM, gsm_install);
    sessions_set_own_loop(PROTOCOL_GSM, gsm_serve);
}

// --- the instance loop --------------------------------------------------------

void gsm_serve(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return;
    connectorchild_t *cc = ct->cc;
    cc_setflags(cc, CC_SEND_ONE | CC_SEND_ALL);
    bool wait = true;
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak != 0) break;
        if (docontinue != 0) {
            cc_pause_ms(cc, sessions_timing.idle_wait_ms);
            continue;
        }
        if (ct->cs == nullptr) break;
        if (ct->state != ZUVTHREADSTATE_BOUND && gsm_init(ct) != 0) {
            xlog(LOGC | XLOG_ERROR, gsm_modem_msg::INIT_FAILED, "gsm_serve", nameno(cc));
            // A modem that fails at once (a missing device) must not make
            // the loop spin.
            ct_update(ct);
            if (connector_maxfailsleep(ct) == 0) cc_pause_ms(cc, sessions_timing.backoff_step_ms);
            continue;
        }
        check_pollreceive(ct, 0, nullptr);
        QE *qe = take_entry(ct, wait);
        if (qe == nullptr) {
            wait = true;
            continue;
        }
        // The entry is this instance's current one: a stop hands it back
        // through the disconnect that follows the loop.
        bool stop = false;
        for (;;) {
            dobreak = docontinue = 0;
            ct_update_for_outgoing(ct, &dobreak, &docontinue);
            if (dobreak != 0) {
                stop = true;
                break;
            }
            if (docontinue == 0) break;
            cc_pause_ms(cc, sessions_timing.idle_wait_ms);
        }
        if (stop) break;
        // The modem writes an entry's units itself: the send limiter takes
        // one slot per entry here. An instance told to stop while it waits
        // hands the entry back untried, through the disconnect as above.
        if (cc_throttle_control_send(cc, ct->cs->throttle) != 0) break;
        if (!send_entry(ct, qe)) {
            wait = true;
            continue;
        }
        if (ct->cs != nullptr && ct->cs->msgdelay > 0) xpause(ct->cs->msgdelay);
        wait = false;
    }
}

// --- initialisation ---------------------------------------------------------------

int gsm_init(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return -1;
    ct_update(ct);
    if (ct->cs == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    FaxData *fd = cc->FD;
    if (connector_state_bound_or_connected(cc_getstate(cc)) == 0 ||
        (ct->cs->conntype == CONNECTOR_CONNTYPE_SERIAL && fd->fd < 0)) {
        if (open_transport(ct) != 0) return -1;
        if (connector_shouldterminate(cc) == 0) cc_setstate(cc, ZUVTHREADSTATE_BOUND);
    }
    ct->state = cc_getstate(cc);
    bool echo_off = false;
    for (int i = 0; i < ECHO_TRIES && !echo_off; i++) {
        gsm_send_logged(cc, fd, gsm_modem_msg::ECHO_OFF);
        gsm_read_logged(cc, CMD_WAIT_MS);
        if (!is_ok(fd)) gsm_read_logged(cc, CMD_WAIT_MS);
        echo_off = is_ok(fd);
    }
    if (!echo_off) return init_failed(ct, GSM_ERR_ECHO);
    const char *store = ct->cs->gsmstore;
    if (store != nullptr && strcmp(store, "ME") == 0) {
        gsm_send_logged(cc, fd, gsm_modem_msg::CPMS_ME);
        gsm_read_logged(cc, CMD_WAIT_MS);
        gsm_read_logged(cc, CMD_WAIT_MS);
    } else if (store != nullptr && strcmp(store, "SM") == 0) {
        gsm_send_logged(cc, fd, gsm_modem_msg::CPMS_SM);
        gsm_read_logged(cc, CMD_WAIT_MS);
    }
    gsm_send_logged(cc, fd, gsm_modem_msg::PDU_MODE);
    gsm_read_logged(cc, CMD_WAIT_MS);
    if (!is_ok(fd)) gsm_read_logged(cc, CMD_WAIT_MS);
    if (!is_ok(fd)) return init_failed(ct, GSM_ERR_PDU_MODE);
    connect_ok(cc);
    return 0;
}

// --- sending ----------------------------------------------------------------------

int gsm_send(connectorthread_t *ct, qepdu_t *pdu) {
    if (pdu == nullptr) return 0;
    if (pdu->qe == nullptr) {
        qepdu_free(pdu);
        return 0;
    }
    if (ct == nullptr || ct->cc == nullptr) return GSM_SEND_FAILED;
    connectorchild_t *cc = ct->cc;
    FaxData *fd = cc->FD;
    std::string text;
    gsm_sca_prefix(cc->connector, &text);
    vbuf_t tpdu;
    vbuf_init0(&tpdu);
    gsm_encode_qepdu(&tpdu, ct, pdu);
    const int octets = vbuf_length(&tpdu) / 2;
    text.append(vbuf_notnull(&tpdu), static_cast<size_t>(vbuf_length(&tpdu)));
    vbuf_freeptr(&tpdu);
    char cmd[32];
    snprintf(cmd, sizeof cmd, gsm_modem_msg::CMGS, octets);
    gsm_send_logged(cc, fd, cmd);
    // Only the prompt lets the PDU in: written to a modem still in command
    // mode, the hex would be taken as commands.
    int rc = gsm_read_logged(cc, PROMPT_WAIT_MS);
    if (rc == 0 && fd->message == MODEM_ERROR) return GSM_SEND_FAILED;
    if (rc != 0 || fd->msgtxt[0] != '>') {
        xlog(LOGC | XLOG_ERROR, gsm_modem_msg::NO_PROMPT, "gsm_send", nameno(cc), fd->msgtxt);
        fd_write(fd, &ESC, 1);
        // The modem's answer to the cancel (or a late prompt) must not be
        // taken for the result of the next command.
        gsm_read_logged(cc, DRAIN_MS);
        return GSM_SEND_FAILED;
    }
    if (int mask = connector_logpdu(cc); (mask & CONNECTOR_LOGPDU_FILE) != 0) {
        connector_t *c = cc->connector;
        xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, XLOG_PDU + XLOG_INFO,
                 gsm_modem_msg::PDU_WRITE_PDU, nameno(cc), text.c_str(),
                 vbuf_tostring(&pdu->destaddr));
    }
    text.push_back(CTRL_Z);
    if (fd_write(fd, text.data(), static_cast<int>(text.size())) != 0) {
        xlog(LOGC | XLOG_ERROR, gsm_modem_msg::BAD_RESPONSE, "gsm_send", nameno(cc));
        return GSM_SEND_FAILED;
    }
    rc = gsm_read_logged(cc, PDU_ANSWER_MS);
    if (rc != 0 || fd->message == MODEM_ERROR) {
        xlog(LOGC | XLOG_ERROR, gsm_modem_msg::BAD_RESPONSE, "gsm_send", nameno(cc));
        return GSM_SEND_FAILED;
    }
    if (starts(fd->msgtxt, gsm_modem_msg::CMS_ERROR)) {
        xlog(LOGC | XLOG_ERROR, gsm_modem_msg::MODEM_ERROR, "gsm_send", nameno(cc), fd->msgtxt);
        return GSM_SEND_FAILED;
    }
    rc = gsm_read_logged(cc, FINAL_WAIT_MS);
    if (rc != 0 || fd->message == MODEM_ERROR) return GSM_SEND_FAILED;
    // A modem error after some other line is still a refusal.
    if (starts(fd->msgtxt, gsm_modem_msg::CMS_ERROR)) {
        xlog(LOGC | XLOG_ERROR, gsm_modem_msg::MODEM_ERROR, "gsm_send", nameno(cc), fd->msgtxt);
        return GSM_SEND_FAILED;
    }
    gsm_read_logged(cc, DRAIN_MS);
    qepdu_free(pdu);
    return 0;
}

// --- polling ----------------------------------------------------------------------

int gsm_poll(connectorthread_t *ct, void * /*arg*/) {
    if (ct == nullptr || ct->cc == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    xlog(LOGC | XLOG_DEBUG, gsm_modem_msg::ENTER, "gsm_poll", nameno(cc));
    if (gsm_init(ct) != 0) return -1;
    gsm_send_logged(cc, cc->FD, gsm_modem_msg::CMGL);
    gsm_listing_t listing;
    gsm_listing_bounds_t bounds;
    gsm_listing_bounds_init(&bounds);
    std::vector<char> line(MODEM_LINE_MAX + 1);
    int rc = 0;
    for (;;) {
        int n = gsm_read_logged_line(cc, line.data(), static_cast<int>(line.size()), &bounds);
        if (n < 0) {
            if (bounds.lines_left <= 0)
                xlog(LOGC | XLOG_WARNING, gsm_modem_msg::POLL_LONG, "gsm_poll", nameno(cc),
                     GSM_LISTING_MAX_LINES);
            else if (deadline_remains(&bounds.until, nullptr) != 0)
                xlog(LOGC | XLOG_WARNING, gsm_modem_msg::POLL_SLOW, "gsm_poll", nameno(cc),
                     modem_wait_ms(GSM_LISTING_MAX_MS));
            break;
        }
        int end = gsm_listing_line(cc, &listing, line.data(), n);
        if (end != 0) {
            if (end < 0) rc = -1;
            break;
        }
    }
    for (const gsmmessage_t &m : listing.kept) {
        // A stop ends the poll between messages: one handed on is always
        // deleted, the rest stay on the modem for the next run.
        if (connector_shouldterminate(cc) != 0) break;
        // Stored outgoing messages (2, 3) are only deleted.
        if (m.stat != 2 && m.stat != 3 && !hand_on(ct, m)) continue;
        char cmd[32];
        snprintf(cmd, sizeof cmd, gsm_modem_msg::CMGD, m.index);
        gsm_send_logged(cc, cc->FD, cmd);
        gsm_read_logged(cc, CMD_WAIT_MS);
    }
    return rc;
}

}  // extern "C"
