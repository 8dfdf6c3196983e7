// qspserver: the session loop, the operation gates, LOGON, LOGOFF,
// SENDMESSAGE and the reply writer (see qspserver.h).
#include "protocols/qsp/qspserver.h"

#include <string>

#include "config/dynconf.h"
#include "core/send/connector_send.h"
#include "core/connector/connlog.h"
#include "core/load/connload.h"
#include "core/route/intake.h"
#include "core/queue/queuesvc.h"
#include "core/client/submit.h"
#include "core/user/usersession.h"
#include "foundation/io.h"
#include "foundation/lock.h"
#include "foundation/ssl.h"
#include "foundation/log.h"
#include "foundation/vbuffmt.h"
#include "message/qsp.h"
#include "policy/accesstype.h"
#include "sessions/readahead.h"
#include "sessions/sessions.h"

#ifndef VORN_VERSION
// Stands in when the build passes no version of its own; qsp_handle_login sends it to the client
// as part of SYSTEMTYPE.
#define VORN_VERSION "0.0.0"
#endif
#ifndef VORN_BUILD_NUMBER
#define VORN_BUILD_NUMBER "1"
#endif

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
// A read slice of the session loop, in tenths of a second.
constexpr int READ_SLICE = 10;
// The request list's initial room.
constexpr int REQUEST_OPTIONS = 10;
// Every bit of the administrator group.
constexpr int PERMS_ADMIN = ACCESSUSER_PERMS_ADMIN;

// Gives "" for a null connection or a connection without a name, because the result goes straight
// into "%s" formats and vbuf_append.
const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// What an operation needs and who serves it.
enum gate_kind_t : int {
    NOT_SERVED = 0,    // answered 6 with a warning
    NEVER_SERVED = 1,  // known, but always answered 6
    LOGON = 2,
    LOGOFF = 3,
    SERVED = 4,  // needs a logged-in user, and the permission bits
};
// Picks the function dispatch calls for a SERVED gate. The other kinds carry H_NONE, since the
// switch on kind settles them first.
enum handler_t : int {
    H_NONE = 0,
    H_SENDMESSAGE,
    H_BATCH,
    H_GETFIRST,
    H_CONFIRM,
    H_REQUEST,
    H_ADMIN,
};
struct gate_t {
    gate_kind_t kind;
    handler_t handler;
    int perms;  // every bit needed; 0 none
};

// One more than the highest operation, QSP_OP_GETSKEININFO = 38. An operation numbered 39 would be
// refused by dispatch even with a case in gate_of, so this has to grow with the enum.
constexpr int GATE_SLOTS = 39;

// Operations without a case, such as QSP_OP_ENDBATCH (5) or QSP_OP_KEEPALIVE (13), fall to the
// default and are answered 6 with the warning.
constexpr gate_t gate_of(int op) {
    switch (op) {
        case QSP_OP_LOGON:
            return {LOGON, H_NONE, 0};
        case QSP_OP_SENDMESSAGE:
            return {SERVED, H_SENDMESSAGE, 0};
        case QSP_OP_LOGOFF:
            return {LOGOFF, H_NONE, 0};
        case QSP_OP_BEGINBATCH:
            return {SERVED, H_BATCH, 0};
        case QSP_OP_GETROUTELOG:
            return {NEVER_SERVED, H_NONE, 0};
        case QSP_OP_REQUESTMESSAGE:
            return {SERVED, H_REQUEST, 0};
        case QSP_OP_GETFIRSTMESSAGE:
            return {SERVED, H_GETFIRST, 0};
        case QSP_OP_CONFIRMMESSAGE:
            return {SERVED, H_CONFIRM, 0};
        case QSP_OP_REFRESH:
        case QSP_OP_RELOAD:
            // The third value is a mask dispatch compares with access_getpermission: each of these
            // numbers is a single bit, and a sum of them would demand all its bits together.
            return {SERVED, H_ADMIN, 128};
        case QSP_OP_CONNECTORHOLD:
            return {SERVED, H_ADMIN, 256};
        case QSP_OP_DBREQUEST:
            return {SERVED, H_ADMIN, 512};
        case QSP_OP_MOVEMESSAGE:
            return {SERVED, H_ADMIN, 8192};
        case QSP_OP_FORCECLOSE:
            return {SERVED, H_ADMIN, 4096};
        case QSP_OP_GETCONNECTORINFO:
        case QSP_OP_GETCONNECTORQUEUE:
        case QSP_OP_GETORPHANS:
        case QSP_OP_QUERYMESSAGE:
        case QSP_OP_DELETEMESSAGE:
        case QSP_OP_PBCREATE:
        case QSP_OP_PBDELETE:
        case QSP_OP_PBADD:
        case QSP_OP_PBUPDATE:
        case QSP_OP_PBREMOVE:
        case QSP_OP_PBLIST:
        case QSP_OP_GETDBINFO:
        case QSP_OP_RESCHEDULEMESSAGE:
        case QSP_OP_GETPLUGININFO:
        case QSP_OP_GETGROUPINFO:
        case QSP_OP_GETSKEININFO:
            // With a mask of 0, dispatch asks for a login and nothing more before it calls
            // qsp_admin_operation.
            return {SERVED, H_ADMIN, 0};
        default:
            return {NOT_SERVED, H_NONE, 0};
    }
}

// The name in ct is the login state, and an empty one means no login. It is not the username of
// qsp_session_t, which is refilled from each request and proves nothing.
bool logged_in(const connectorthread_t *ct) {
    return vbuf_length(&ct->username) > 0;
}

void session_init(qsp_session_t *s, connectorthread_t *ct) {
    s->ct = ct;
    s->outbox = nullptr;
    qsp_oh_init(&s->request, REQUEST_OPTIONS);
    vbuf_init0(&s->username);
    vbuf_init0(&s->proftext);
    profiling_init(&s->profdata);
    qsp_reader_init(&s->reader);
    // Set after qsp_reader_init so that the init cannot overwrite it. The value is copied, so a
    // later change of qspserver_timing does not reach the reader of a running session.
    s->reader.timeout = qspserver_timing.frame_timeout;
}

// Leaves the outbox alone: qsp_server creates it after session_init and frees it itself before
// calling this.
void session_destroy(qsp_session_t *s) {
    qsp_oh_destroy(&s->request);
    vbuf_freeptr(&s->username);
    vbuf_freeptr(&s->proftext);
    profiling_release(&s->profdata);
    qsp_reader_destroy(&s->reader);
}

// Cuts the whole length off the head, so the same buffer can serve the next request of the
// session.
void empty(vbuf_t *vb) {
    vbuf_truncatehead(vb, vbuf_length(vb));
}

// Passing null options makes qsp_post_operation build a list with RETCODE alone. A refused
// operation 3 thus goes out as operation 103 with RETCODE 6.
void reply_code(connectorchild_t *cc, int operation, int code) {
    qsp_post_operation(cc, operation + QSP_OP_RESP, nullptr, code);
}

// Appends to out, so the caller passes an empty buffer to get the name alone. A missing and an
// empty setting both give the default.
void server_name(vbuf_t *out) {
    vbuf_t *value = nullptr;
    dynconf3_get_string_value(nullptr, CONF_SERVERNAME, &value);
    if (value != nullptr && vbuf_length(value) > 0)
        vbuf_appendbuf(out, value);
    else
        vbuf_append(out, qspserver_msg::SERVERNAME_DEFAULT);
    vbuf_destroy_ptr(&value);
}

// LOGOFF: only a logged-in session ends.
bool handle_logoff(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    if (!logged_in(ct)) {
        reply_code(cc, QSP_OP_LOGOFF, QSP_RC_NOT_SUPPORTED);
        return false;
    }
    // Dispatch has already flushed the held message answers, so this reply follows them. It must
    // be written here, because returning true ends the session loop.
    reply_code(cc, QSP_OP_LOGOFF, QSP_RC_OK);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc,
                  logdata_create2(LOGDATA_OK, 0, vbuf_notnull(&ct->username)));
    return true;
}

// Whether the client's next request can be read without waiting.
bool more_now(connectorchild_t *cc) {
    VORNSocket *fb = fd_fb_get(cc->FD);
    if (fb == nullptr) return false;
    // Looks in three places, since each can hold bytes the others do not show: the connection's
    // own buffer (n = 120 and rinx = 80 leave 40 unread), data already decrypted inside TLS, which
    // a poll of the socket would miss, and the socket itself.
    const bool more = fb->n > fb->rinx || (fb->ssl != nullptr && ssl_pending(fb->ssl) > 0) ||
                      (fb->fd >= 0 && io_poll(fb->fd, 0, 0, 0) == 1);
    fd_fb_release(fb);
    return more;
}

// A message's answer that waits for its save: its id once it is stored,
// the code of the save that failed else.
struct later_send_t {
    // The result job_to_queue gave when the request was handled; make_send_reply weighs it against
    // the result of the save.
    int rc;
    std::string id;
    std::string credits;
};

oppending_t *make_send_reply(connectorchild_t *cc, void *arg, int result) {
    if (cc == nullptr) return nullptr;
    const auto *later = static_cast<const later_send_t *>(arg);
    // A failed save outranks the earlier result: rc 0 with a save result of 14 is answered RETCODE
    // 14 and no ID. With a save result of 0 the earlier rc stands.
    const int rc = result != 0 ? result : later->rc;
    qsp_oh_t reply;
    qsp_oh_init(&reply, 4);
    qsp_option_addint(&reply, QSP_KW_RETCODE, rc);
    if (rc == 0) qsp_option_add(&reply, QSP_KW_ID, later->id.c_str());
    if (!later->credits.empty()) qsp_option_add(&reply, QSP_KW_CREDITS, later->credits.c_str());
    oppending_t *record = qsp_reply_record(cc, QSP_OP_SENDMESSAGE + QSP_OP_RESP, &reply);
    qsp_oh_destroy(&reply);
    return record;
}

// Counterpart of the new in qsp_handle_send_message, handed over together with make_send_reply.
void free_send_reply(void *arg) {
    delete static_cast<later_send_t *>(arg);
}

// One request after its frame was read; true when the session ends.
bool dispatch(qsp_session_t *s, int op) {
    connectorthread_t *ct = s->ct;
    connectorchild_t *cc = ct->cc;
    const gate_t gate = op >= 0 && op < GATE_SLOTS ? gate_of(op) : gate_t{NOT_SERVED, H_NONE, 0};
    // Only a message is answered behind the answers still held for the
    // disk; every other request is served once they are out, as it would
    // have been had each waited for its save.
    if ((gate.handler != H_SENDMESSAGE || !logged_in(ct)) &&
        readahead_outbox_flush(s->outbox, cc) != 0)
        return true;
    switch (gate.kind) {
        case NOT_SERVED:
            // A peer may send nothing else: once per session, then counted.
            cc_xlog_repeated(cc, 0, LOGC | XLOG_WARNING, qspserver_msg::UNKNOWN_COMMAND,
                             "qsp_server", nameno(cc), op);
            reply_code(cc, op, QSP_RC_NOT_SUPPORTED);
            return false;
        case NEVER_SERVED:
            reply_code(cc, op, QSP_RC_NOT_SUPPORTED);
            return false;
        case LOGON:
            // A refused login ends the session once its reply is written; an accepted one returns
            // 0 and the loop reads on.
            return qsp_handle_login(cc, vbuf_notnull(&s->username), &s->proftext, &s->request) != 0;
        case LOGOFF:
            return handle_logoff(ct);
        case SERVED:
            break;
    }
    // Nothing but LOGON and LOGOFF is served before a login.
    if (!logged_in(ct) ||
        (gate.perms != 0 && (access_getpermission(cc) & gate.perms) != gate.perms)) {
        // The session stays open, so a client refused for want of a login can still send LOGON on
        // the same connection.
        reply_code(cc, op, QSP_RC_NOT_PERMITTED);
        return false;
    }
    switch (gate.handler) {
        case H_SENDMESSAGE:
            qsp_handle_send_message(ct, &s->proftext, &s->request);
            return false;
        case H_BATCH:
            // The batch and administrator handlers get the whole session and may end it through
            // their result; the message handlers return nothing and leave it open.
            return qsp_process_batch2(s) != 0;
        case H_GETFIRST:
            qsp_handle_get_first_message(ct);
            return false;
        case H_CONFIRM:
            qsp_handle_confirm_message(ct, &s->proftext, &s->request);
            return false;
        case H_REQUEST:
            qsp_handle_request_message(ct, &s->request);
            return false;
        case H_ADMIN:
            return qsp_admin_operation(s, op) != 0;
        // No SERVED gate carries H_NONE, so this answers a handler value that was added without a
        // case here.
        default:
            reply_code(cc, op, QSP_RC_NOT_SUPPORTED);
            return false;
    }
}

}  // namespace

extern "C" {

// In tenths of a second: 300 gives a frame 30 seconds. Besides the session's reader,
// qspserver_sendmessage takes its wait for the client's answer from here.
qspserver_timing_t qspserver_timing = {QSP_FRAME_TIMEOUT};

// --- the driver ------------------------------------------------------------------

int qsp_install(connector_settings_t *draft) {
    if (draft == nullptr) return -1;
    // This hook is how a connection of this protocol gets to qsp_server, which then runs the
    // session until it ends.
    draft->hooks.func_serve = qsp_server;
    return 0;
}

void qsp_register(void) {
    connector_driver_register(CONNPROTO_QSP, qsp_install);
}

// --- the session ---------------------------------------------------------------------

void qsp_server(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return;
    connectorchild_t *cc = ct->cc;
    qsp_session_t s;
    session_init(&s, ct);
    s.outbox = readahead_outbox_create(ct);
    for (;;) {
        // Answers held for the disk go out before the session waits for
        // more requests, and before they grow past the session's bound.
        const int held = readahead_outbox_size(s.outbox);
        // Testing held first spares the poll in more_now when nothing waits. Otherwise answers are
        // kept back only while more input is at hand and their number is below replies_max; a
        // failed flush ends the session.
        if (held > 0 && (held >= sessions_limits.replies_max || !more_now(cc)) &&
            readahead_outbox_flush(s.outbox, cc) != 0)
            break;
        int dobreak = 0;
        int docontinue = 0;
        // Reports through the two flags. The continue comes before the request list is cleared, so
        // a frame read in part loses no options by it.
        ct_update_for_incoming(ct, &dobreak, &docontinue);
        if (dobreak != 0) break;
        if (docontinue != 0) continue;
        // A frame begun in an earlier slice keeps the options it has.
        if (qsp_reader_busy(&s.reader) == 0) qsp_oh_clear(&s.request);
        // Waits at most one slice, 10 tenths or one second, so the checks above run again even
        // when the client is silent. -1 means just that no frame is complete yet; other negative
        // results end the session.
        int op = qsp_read_operation2(cc, &s.reader, &s.request);
        if (op == -1) continue;
        if (op < 0) break;
        ct_update2(ct, 0);
        // Monotonic seconds, so setting the system clock does not distort the idle time measured
        // from it.
        cc->lastop = ct->now.monotonic.tv_sec;
        qsp_pdudump(cc, op, &s.request, 1);
        empty(&s.username);
        if (const char *user = qsp_oh_get(&s.request, QSP_KW_USERNAME))
            vbuf_append(&s.username, user);
        // Read once per request, so that profiling_start and profiling_complete stay paired even
        // if the setting changes while the request is served.
        const bool profiling = profiling_is_enabled() != 0;
        // Left empty when profiling is off; the handlers test its length to decide whether to add
        // their part.
        empty(&s.proftext);
        if (profiling) {
            profiling_start(&s.profdata);
            vbuf_append(&s.proftext, qspserver_msg::PROF_OPERATION);
            vbuf_append(&s.proftext, qsp_opname(op));
        }
        xlog(LOGC | XLOG_DEBUG2, qspserver_msg::OPERATION, "qsp_server", nameno(cc), op,
             qsp_opname(op));
        // The result is kept rather than acted on at once, so that the last request of a session
        // also gets its profile completed.
        const bool end = dispatch(&s, op);
        if (profiling) {
            vbuf_append(&s.proftext, qspserver_msg::PROF_ON);
            vbuf_append(&s.proftext, nameno(cc));
            profiling_complete(&s.profdata, &s.proftext);
        }
        if (end) break;
    }
    // What was read is answered while the connection lasts; the answers of a
    // connection gone are dropped once their saves ended.
    readahead_outbox_flush(s.outbox, cc);
    readahead_outbox_free(s.outbox);
    session_destroy(&s);
    xlog(LOGC | XLOG_DEBUG, qspserver_msg::EXIT, "qsp_server", nameno(cc));
}

int qsp_read_operation2(connectorchild_t *cc, qsp_reader_t *reader, qsp_oh_t *options) {
    if (cc == nullptr) return -2;
    // Takes a reference that has to be released on the way out. A connection already gone gives
    // -2, the same result as a broken stream, so the caller has one case for both.
    VORNSocket *fb = fd_fb_get(cc->FD);
    if (fb == nullptr) return -2;
    deadline_t deadline;
    deadline_init(READ_SLICE, &deadline);
    int rc = qsp_reader_read(reader, fb, options, &deadline);
    fd_fb_release(fb);
    return rc;
}

// Builds a reply for the outbox instead of writing it. The PDU log entry is therefore made now,
// before the frame goes out. Unlike qsp_post_operation it adds no RETCODE, so the caller's options
// must hold one.
oppending_t *qsp_reply_record(connectorchild_t *cc, int operation, const qsp_oh_t *options) {
    if (cc == nullptr) return nullptr;
    qsp_pdudump(cc, operation, options, 0);
    oppending_t *record = oppending_create();
    qsp_encode(operation, options, &record->vbuf);
    return record;
}

// ret reaches the client only when options is null; with a list given, the list's own RETCODE
// counts. The function returns 0 when the frame was written whole, -1 when the write failed and 13
// when there was no connection.
int qsp_post_operation(connectorchild_t *cc, int operation, const qsp_oh_t *options, int ret) {
    if (cc == nullptr) return QSP_RC_CONNECTION_GONE;
    // Initialised only when options is null, which is why the destroy at the end is tied to list
    // pointing at it.
    qsp_oh_t own;
    const qsp_oh_t *list = options;
    if (list == nullptr) {
        qsp_oh_init(&own, 1);
        qsp_option_addint(&own, QSP_KW_RETCODE, ret);
        list = &own;
    }
    qsp_pdudump(cc, operation, list, 0);
    int rc = QSP_RC_CONNECTION_GONE;
    if (VORNSocket *fb = fd_fb_get(cc->FD)) {
        rc = qsp_send_operation(fb, operation, list);
        fd_fb_release(fb);
        xlog(LOGC | XLOG_DEBUG2, qspserver_msg::POST, "qsp_post_operation", nameno(cc), operation,
             qsp_opname(operation), rc);
    }
    if (list == &own) qsp_oh_destroy(&own);
    return rc;
}

// --- LOGON ---------------------------------------------------------------------------

int qsp_handle_login(connectorchild_t *cc, const char *username, vbuf_t *proftext,
                     qsp_oh_t *request) {
    const char *user = username != nullptr ? username : "";
    const char *password = qsp_oh_get(request, QSP_KW_PASSWORD);
    if (proftext != nullptr && vbuf_length(proftext) > 0) {
        vbuf_append(proftext, qspserver_msg::PROF_USER);
        vbuf_append(proftext, user);
    }
    // A missing password is tried as an empty one. Codes above 0 go to the client unchanged, while
    // a negative one such as -1 becomes 3.
    int rc = accessuser_login(cc, user, password != nullptr ? password : "");
    // No login is ever completed later here: a deferred answer is a refusal.
    if (rc < 0) rc = QSP_RC_INVALID_LOGIN;
    qsp_oh_t reply;
    qsp_oh_init(&reply, 10);
    qsp_option_addint(&reply, QSP_KW_RETCODE, rc);
    if (rc == 0) {
        // A connector without users attaches no user record; the session
        // then goes by the name it gave.
        mutex_lock(cc->userlock);
        // Checked and set under one hold of userlock, so no other holder can set a name in
        // between; connector_set_username_locked relies on the caller having the lock.
        const bool named = cc->username != nullptr && *cc->username != '\0';
        if (!named && *user != '\0') connector_set_username_locked(cc, user);
        mutex_unlock(cc->userlock);

        std::string systemtype = std::string("VORN") + VORN_VERSION + "." + VORN_BUILD_NUMBER;
        qsp_option_add(&reply, QSP_KW_SYSTEMTYPE, systemtype.c_str());
        qsp_option_add(&reply, QSP_KW_CHARCODE, qspserver_msg::CHARCODE);
        vbuf_t name;
        vbuf_init0(&name);
        server_name(&name);
        if (vbuf_length(&name) > 0) qsp_option_addbuf(&reply, QSP_KW_NAME, &name);
        vbuf_freeptr(&name);
        qspserver_add_current_credit(cc, &reply);
        int perms = 0;
        // Copies taken under the locks, so the reply can be built and written after they are
        // released.
        std::string clientconfig, remoteip;
        mutex_lock(cc->userlock);
        // au->lock is taken inside userlock; code needing both must keep that order or risk a
        // deadlock. Without a user record perms stays 0.
        if (auto *au = static_cast<accessuser_t *>(cc->au)) {
            mutex_lock(au->lock);
            if (au->clientconfig != nullptr) clientconfig = au->clientconfig;
            perms = au->perms;
            mutex_unlock(au->lock);
        }
        if (cc->remoteip != nullptr) remoteip = cc->remoteip;
        mutex_unlock(cc->userlock);
        if (!clientconfig.empty())
            qsp_option_add(&reply, QSP_KW_CLIENTCONFIG, clientconfig.c_str());
        if (!remoteip.empty()) qsp_option_add(&reply, QSP_KW_REMOTEIP, remoteip.c_str());
        // Needs the full group: if the mask were 6, a user with just bit 2 would get no ISADMIN.
        if ((perms & PERMS_ADMIN) == PERMS_ADMIN) qsp_option_addint(&reply, QSP_KW_ISADMIN, 1);
        qsp_option_addint(&reply, QSP_KW_USERRESPONSECODE, perms);
    }
    // A refusal carries RETCODE alone, since the other options are added only for rc 0.
    qsp_post_operation(cc, QSP_OP_LOGON + QSP_OP_RESP, &reply, rc);
    qsp_oh_destroy(&reply);
    return rc != 0 ? 1 : 0;
}

// --- SENDMESSAGE -----------------------------------------------------------------------

void qsp_handle_send_message(connectorthread_t *ct, vbuf_t *proftext, qsp_oh_t *request) {
    connectorchild_t *cc = ct->cc;
    // The admission of its check counts the message until it is queued.
    const intake_admission_scope admission;
    qsp_oh_t reply;
    qsp_oh_init(&reply, 4);
    int rc;
    qeid_t id{};
    vbuf_t reason;
    vbuf_init0(&reason);
    // The request's place among the session's held answers: its message's
    // save may be left to it while the session reads on.
    answer_slot_t *slot = readahead_slot(ct);
    // Repeats dispatch's check, so the rule also holds for a caller that does not come through the
    // gate.
    if (!logged_in(ct)) {
        rc = QSP_RC_NOT_PERMITTED;
    } else if (connectors_totalqueuesizeexceeded(cc->connector, ct) != 0) {
        rc = QSP_RC_BUSY;
    } else {
        // Enter and leave enclose job_to_queue alone, so that only work done for this message is
        // tied to the slot.
        readahead_enter(slot);
        rc = job_to_queue(cc, request, &id, 1, &reason);
        readahead_leave();
    }
    if (readahead_deferred(slot) != 0) {
        // Holds copies of rc and id, because the locals are gone by the time the save ends and
        // make_send_reply runs. An empty id is sent as "0".
        auto *later = new later_send_t{rc, id.s[0] != '\0' ? id.s : "0", ""};
        // The reply list serves here just to fetch the balance; its text is copied into later
        // before the list is destroyed.
        qspserver_add_current_credit(cc, &reply);
        if (const char *credits = qsp_oh_get(&reply, QSP_KW_CREDITS)) later->credits = credits;
        // Hands later over along with the function that frees it, so it must not be used after
        // this call.
        readahead_reply_later(slot, make_send_reply, later, free_send_reply);
        if (rc == 0 && proftext != nullptr && vbuf_length(proftext) > 0) {
            vbuf_append(proftext, qspserver_msg::PROF_MESSAGE);
            vbuf_append(proftext, id.s);
        }
        vbuf_freeptr(&reason);
        qsp_oh_destroy(&reply);
        return;
    }
    qsp_option_addint(&reply, QSP_KW_RETCODE, rc);
    if (rc == 0) {
        qsp_option_add(&reply, QSP_KW_ID, id.s[0] != '\0' ? id.s : "0");
        if (proftext != nullptr && vbuf_length(proftext) > 0) {
            vbuf_append(proftext, qspserver_msg::PROF_MESSAGE);
            vbuf_append(proftext, id.s);
        }
    } else if (vbuf_length(&reason) > 0) {
        qsp_option_addbuf(&reply, QSP_KW_REASONTEXT, &reason);
    }
    qspserver_add_current_credit(cc, &reply);
    // With a slot, the reply takes its place among the held answers; writing it directly would let
    // it overtake replies to earlier messages. Without one there is no queue to respect and it is
    // written at once.
    if (slot != nullptr)
        readahead_reply(ct, slot, qsp_reply_record(cc, QSP_OP_SENDMESSAGE + QSP_OP_RESP, &reply));
    else
        qsp_post_operation(cc, QSP_OP_SENDMESSAGE + QSP_OP_RESP, &reply, rc);
    vbuf_freeptr(&reason);
    qsp_oh_destroy(&reply);
}

// Adds CREDITS only when a balance text comes back, so its absence in a reply means that none was
// given, not a balance of zero.
void qspserver_add_current_credit(connectorchild_t *cc, qsp_oh_t *list) {
    if (list == nullptr) return;
    vbuf_t balance;
    vbuf_init0(&balance);
    access_get_charge_balance(cc, &balance, nullptr, nullptr);
    if (vbuf_length(&balance) > 0) {
        xlog(LOGC | XLOG_DEBUG2, qspserver_msg::CREDITS, "qspserver_add_current_credit", nameno(cc),
             vbuf_tostring(&balance));
        qsp_option_addbuf(list, QSP_KW_CREDITS, &balance);
    }
    vbuf_freeptr(&balance);
}

}  // extern "C"
