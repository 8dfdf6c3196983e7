// intake: see intake.h.
#include "core/route/intake.h"

#include <sys/time.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/queue/answerhold.h"
#include "core/connector/connector.h"
#include "core/send/connector_send.h"
#include "core/connector/connectorgroup.h"
#include "core/connector/connaddr.h"
#include "core/connector/connplugin.h"
#include "core/connector/connutil.h"
#include "message/message.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/queue/queuesvc.h"
#include "core/route/textparse.h"
#include "message/udh.h"
#include "config/settings.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "policy/accesstype.h"
#include "core/receipt/dlr.h"
#include "core/connector/qstats.h"
#include "core/route/routing.h"
#include "core/user/usersession.h"
#include "store/qestore.h"

// Takes messages into the gateway: builds a queue entry from what a connector instance submitted,
// checks it, chooses the outgoing connector and passes the entry on to it. connector_message_to_qe
// fills the entry, handle_received runs the checks shared by single and joined messages, and
// connector_doroute lists it for a worker or routes it at once through connector_doroute2. The
// total queue size is guarded by admissions: an open scope holds them for its thread,
// handle_received claims one for its entry, and the scope's end gives back the rest.
// connector_totalqueuesize_init must run before the first limit check.
intake_hooks_t intake_hooks = {nullptr, nullptr, nullptr};

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr int PROTOCOL_ROUTE = 20;
constexpr int EVENT_REJECT = 7;
constexpr int F0_IGNOREMAXTOTALQUEUESIZE = 0x2;
constexpr int F0_REJECT_EMPTY = 0x8000000;
constexpr int PROXY_F_NO_DLR = 0x8;
constexpr int PROXY_F_GONE = 0x80 | 0x100;

// The total queue size is what the queues hold (connectors_queuedsize, kept
// as entries come and go), what a storage service holds (cstored, asked at
// most once a second) and the admissions held: entries a passed check let
// in that are neither queued nor refused yet. Many are let in within
// moments (every copy of a request with many destinations, every recipient
// of a mail, the submissions of every session beside them), and each check
// must see those before it. totalqslock guards countat, cstored and
// admitted; it is a leaf (the count takes connector locks, which never wait
// on it).
mutex_t *totalqslock = nullptr;
time_t countat = -1;  // monotonic second of the last count of the services
int cstored = 0;
int admitted = 0;

// Admissions the calling thread holds for entries it has yet to hand to the
// intake, and the admission scopes open on it: a check outside any scope
// holds nothing, as nothing would give its admission back.
thread_local int t_held = 0;
thread_local int t_scopes = 0;

// Serialises users of a connector's dummy instance in connector_route2: its
// user slot is attached for the duration of one decision.
std::mutex route2_lock;

const char *nameno(connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

connector_t *connector_of(connectorchild_t *cc) {
    return cc != nullptr ? cc->connector : nullptr;
}

void pause_ms(int ms) {
    if (intake_hooks.pause_ms != nullptr)
        intake_hooks.pause_ms(ms);
    else
        xpause(ms);
}

time_t mono_secs() {
    if (intake_hooks.mono_secs != nullptr) return intake_hooks.mono_secs();
    return get_timing_secs(nullptr);
}

int allow_new_dlr() {
    return intake_hooks.dlr_allow_new != nullptr ? intake_hooks.dlr_allow_new() : dlr_allow_new();
}

bool nonempty(const char *s) {
    return s != nullptr && *s != '\0';
}

// An entry without the option counts as a normal message, so it goes through the throttles and the
// report request like one.
int msgtype_of(const QE *qe) {
    return qe_option_getint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL);
}

// Does nothing when the caller wants no id. The text form is cut to the size of id->s and stays
// terminated.
void copy_id(const QE *qe, qeid_t *id) {
    if (id == nullptr) return;
    id->i = qe_id_i(qe);
    snprintf(id->s, sizeof id->s, "%s", qe_id_s(qe));
}

const char *name_or_not_found(const connector_t *c) {
    return c != nullptr ? c->name : intake_msg::NOT_FOUND;
}

}  // namespace

extern "C" {

// --- creating an entry ---------------------------------------------------------

void connector_get_qe_username(connectorchild_t *cc, QE *qe) {
    if (cc == nullptr || qe == nullptr) return;
    // Removed before any check, so a user name already on the entry does not survive when the
    // connector is not an incoming one or the instance has no user.
    qe_option_delete(qe, QSP_KW_USERNAME);
    {
        connector_settings_ref cs(cc->connector);
        if (!cs || cs->type != CONNECTOR_TYPE_INCOMING) return;
    }
    mutex_lock(cc->userlock);
    if (nonempty(cc->username)) {
        qe_option_add(qe, QSP_KW_USERNAME, cc->username);
        xlog(LOGC | XLOG_DEBUG, intake_msg::USERNAME, __func__, nameno(cc), cc->username);
    }
    mutex_unlock(cc->userlock);
}

namespace {

// Gives the entry an id only when numbered is true and there is an instance. An entry left without
// one gets it later, as handle_received and connector_doroute both call qe_db_getid before they
// pass it on.
QE *create_entry(connectorchild_t *cc, bool numbered) {
    // Message times carry TIME_OFFSET; the hold-until time is the system
    // wall clock, which selection compares against.
    time_t secs = 0;
    long usecs = 0;
    xgettime2(&secs, &usecs);
    struct timeval sys;
    gettimeofday(&sys, nullptr);
    QE *qe = qe_create_at_timeval(&sys);
    connector_t *c = connector_of(cc);
    if (cc != nullptr) {
        mutex_lock(cc->userlock);
        if (nonempty(cc->remoteip)) qe_option_replace(qe, QSP_KW_REMOTEIP, cc->remoteip);
        if (nonempty(cc->remoteport)) qe_option_replace(qe, QSP_KW_REMOTEPORT, cc->remoteport);
        mutex_unlock(cc->userlock);
        // Takes userlock itself, so it is called after the lock above is released.
        connector_get_qe_username(cc, qe);
    }
    if (c != nullptr) {
        connector_settings_ref cs(c);
        // 0 means "no limit" to expiry; as a VP it would refuse everything.
        if (cc != nullptr && cs && cs->default_vp != CONNECTOR_UNSET && cs->default_vp > 0)
            qe_option_replaceint(qe, QSP_KW_VP, cs->default_vp);
        qe_option_add(qe, QSP_KW_CONNECTOR, c->name);
        if (cs) qe_option_replaceint(qe, QSP_KW_QPRIORITY, cs->qpriority);
        int len = 0;
        if (const char *udh = cs ? qsp_oh_get2(&cs->oh_default, QSP_KW_UDH, &len) : nullptr)
            qe_option_replace2(qe, QSP_KW_UDH, udh, len);
        // The connector decides the origin: its default replaces the one on the entry, and without
        // a default, or without settings, the option is removed.
        const char *origin = cs ? qsp_oh_get2(&cs->oh_default, QSP_KW_ORIGIN, &len) : nullptr;
        if (origin != nullptr)
            qe_option_replace2(qe, QSP_KW_ORIGIN, origin, len);
        else
            qe_option_delete(qe, QSP_KW_ORIGIN);
    }
    if (cc != nullptr) {
        // A failed id is left to the intake and the queue, which refuse an
        // entry without one.
        if (numbered) qe_db_getid(qe);
        xlog(LOGC | XLOG_DEBUG2, intake_msg::QE_ID, __func__, nameno(cc), qe_id_s(qe),
             static_cast<long>(qe->holduntil.tv_sec), static_cast<long>(qe->holduntil.tv_usec));
    } else {
        xlog(XLOG_DEBUG2, intake_msg::QE_CREATED, __func__, static_cast<void *>(qe), "unknown",
             static_cast<long>(secs), usecs);
    }
    // The start time comes from xgettime2, not from the system clock used for the hold-until time.
    // Microseconds are cut to whole milliseconds: 250999 becomes 250.
    qe_option_replacetime(qe, QSP_KW_STARTSECS, secs);
    qe_option_replaceint(qe, QSP_KW_STARTMSECS, static_cast<int>(usecs / 1000));
    return qe;
}

}  // namespace

QE *connector_createqe(connectorchild_t *cc) {
    return create_entry(cc, true);
}

QE *connector_createqe_unnumbered(connectorchild_t *cc) {
    return create_entry(cc, false);
}

// --- delivery-report request -----------------------------------------------------

int connector_should_create_dlr2(connectorchild_t *cc, int requested) {
    // Settles the report request in order of strength: the proxy flag switches reports off, then
    // the connector's forced value counts, then the client's request, and last the connector's
    // default. A negative value means not set, so a client's explicit 0 still beats the default.
    if ((cc_getproxyflags(cc) & PROXY_F_NO_DLR) != 0) return 0;
    int forced = -1;
    int deflt = 0;
    if (connector_t *c = connector_of(cc)) {
        connector_settings_ref cs(c);
        if (cs) {
            forced = cs->force_dlr_in;
            deflt = cs->default_dlr_in;
        }
    }
    // With nothing forced, requested -1 and default 1 give 1, while requested 0 gives 0. With 4
    // forced, requested 1 stays 1, but requested 0 or 5 gives 4, since 0 asks for nothing and 5
    // already has the 0x4 bit.
    int result;
    if (forced >= 0) {
        result = forced;
        // A forced "intermediate" request keeps a client's own plain request.
        if ((forced & 0x4) != 0 && requested > 0 && (requested & 0x4) == 0) result = requested;
    } else {
        result = requested >= 0 ? requested : deflt;
    }
    // Only a negative default can still be below 0 here; it becomes 0, no report.
    if (result < 0) result = 0;
    xlog(XLOG_DLR | XLOG_DEBUG, intake_msg::DLR_VALUE, "connector_should_create_dlr2", nameno(cc),
         result);
    return result;
}

// Writes the decision back to the entry, so later steps read the settled value and not the
// client's. No report is stored as a missing option, not as 0.
int connector_should_create_dlr(connectorchild_t *cc, QE *qe) {
    if (qe == nullptr) return 0;
    int v = connector_should_create_dlr2(cc, qe_option_getint(qe, QSP_KW_DLR, -1));
    if (v <= 0)
        qe_option_delete(qe, QSP_KW_DLR);
    else
        qe_option_replaceint(qe, QSP_KW_DLR, v);
    return v;
}

int connector_havepermission(connectorchild_t *cc, int bit) {
    if (cc == nullptr) return 0;
    int perms = access_getpermission(cc);
    xlog(LOGC | XLOG_DEBUG2, intake_msg::PERMISSION, __func__, nameno(cc), perms, bit);
    // bit may be a mask of several bits, and all of them must be granted: perms 5 against mask 3
    // leaves 1, which is not 3, so the answer is 0.
    return (perms & bit) == bit ? 1 : 0;
}

// --- admission -------------------------------------------------------------------

int cc_handled_by_throttling(connectorchild_t *cc, QE *qe, throttling_result_t *result, int *ret) {
    // Returns 1 when the entry has been dealt with and freed; the caller must then leave it alone
    // and answer with *ret. On 0 the caller still owns the entry, perhaps marked with the
    // throttle's route, which connector_xroute2 obeys before a message's other routes.
    int verdict = cc_throttle_in(cc, qe, result);
    if (verdict != THROTTLING_REJECT && verdict != THROTTLING_DROP) {
        if (verdict == THROTTLING_REROUTE && nonempty(result->reroute))
            qe_option_replace(qe, QSP_KW_THROTTLING_ROUTE, result->reroute);
        return 0;
    }
    notify_throttle(cc, result->text);
    qe_free(qe);
    // A rejected message answers 17, but a dropped one answers 0: the submitter is told of success
    // although the entry is gone.
    if (ret != nullptr) *ret = verdict == THROTTLING_REJECT ? 17 : 0;
    return 1;
}

namespace {

// A charged message is charged as soon as it is accepted; its save must
// not fail after that, so its reader waits for the disk as ever.
bool charged(connectorchild_t *cc) {
    // An installed charge override counts as charging even where credits are disabled, so it is
    // asked before that setting.
    if (policy_overrides.charge != nullptr) return true;
    if (disable_credits != 0) return false;
    accessuser_t *au = cc_get_au(cc);
    if (au == nullptr) return false;
    mutex_lock(au->lock);
    const int flags = au->flags;
    mutex_unlock(au->lock);
    return (flags & (ACCESSUSER_FLAG_CREDITS | ACCESSUSER_FLAG_MONEY)) != 0;
}

// Returns before the lock when there is nothing to give back, which is how a scope that held no
// admission ends.
void give_back(int n) {
    if (n <= 0) return;
    mutex_lock(totalqslock);
    admitted -= n;
    mutex_unlock(totalqslock);
}

// The entry takes over an admission the calling thread holds, if any: it
// counts the entry until its queue does (or it is refused), when the intake
// is done with it.
class admission_claim {
public:
    // Moves one admission from the thread's tally to this object and leaves the shared count
    // alone. The scope then no longer sees it as its own, so it is given back once, here, and not
    // a second time when the scope ends. Without a held admission the claim does nothing.
    admission_claim() : held_(t_held > 0) {
        if (held_) t_held--;
    }
    ~admission_claim() {
        if (held_) give_back(1);
    }
    admission_claim(const admission_claim &) = delete;
    admission_claim &operator=(const admission_claim &) = delete;

private:
    bool held_;
};

// Takes over the entry, so the caller must not use it after the call, whatever the result. Returns
// 0 or the refusal code for the submitter. charge is false for joined messages, which skip both
// the answer slot and the charge.
int handle_received(connectorchild_t *cc, QE *qe, qeid_t *id, vbuf_t *status_info_text,
                    bool charge) {
    if (qe == nullptr) return 0;
    // Stands before the first refusal so that each later return gives the admission back. On
    // success that happens after connector_doroute has returned; released earlier, the entry could
    // be missing from the total for a moment and others be let in for it.
    const admission_claim claim;
    xlog(LOGC | XLOG_DEBUG, intake_msg::ENTER, "connector_handle_received", nameno(cc));
    // The submitter always learns the entry's id, also of a refused entry.
    if (qe_db_getid(qe) != 0) {
        if (id != nullptr) memset(id, 0, sizeof *id);
        qe_free(qe);
        return 7;
    }
    copy_id(qe, id);
    // Only this intake's own verdict may route by throttling.
    qe_option_delete(qe, QSP_KW_THROTTLING_ROUTE);
    // Either of the two bits is enough to refuse the entry.
    if ((cc_getproxyflags(cc) & PROXY_F_GONE) != 0) {
        qe_free(qe);
        return 10;
    }
    // Read once and kept: after routing the entry may belong to a worker or be freed, and the
    // charge at the end still needs the type.
    const int type = msgtype_of(qe);
    bool admit = true;
    // Reports, queries, deletes, logins and modifications skip the throttles and the report limit
    // and get no report of their own. A modification keeps its report option on the entry, as only
    // wants_dlr is cleared for it.
    switch (type) {
        case QSP_MSGTYPE_DLR:
        case QSP_MSGTYPE_QUERY:
        case QSP_MSGTYPE_DELETE:
        case QSP_MSGTYPE_DELETE_RESP:
        case QSP_MSGTYPE_LOGIN:
            qe_option_delete(qe, QSP_KW_DLR);
            qe->wants_dlr = 0;
            admit = false;
            break;
        case QSP_MSGTYPE_MODIFY:
            qe->wants_dlr = 0;
            admit = false;
            break;
        default:
            break;
    }
    if (admit) {
        throttling_result_t tr;
        memset(&tr, 0, sizeof tr);
        int ret = 0;
        if (cc_handled_by_throttling(cc, qe, &tr, &ret)) {
            // Only a throttled entry fills in the text. On other paths the buffer is left
            // untouched, so a caller that reads it must have initialised it.
            if (status_info_text != nullptr) {
                vbuf_init(status_info_text);
                vbuf_append(status_info_text, tr.text);
            }
            return ret;
        }
        qe->wants_dlr = connector_should_create_dlr(cc, qe);
        // Asked only once a report is known to be wanted, so a full report store does not hold
        // back messages that need none.
        if (qe->wants_dlr != 0 && allow_new_dlr() == 0) {
            qe_free(qe);
            return 17;
        }
    }
    if (qe->udh == nullptr || udh_length(qe->udh) == 0) qe_update_udh(qe, "", nullptr, 0, 0);
    connector_parse_message(cc, qe);
    connector_autowap(cc, qe);
    if (connector_t *c = connector_of(cc)) {
        time_t now = mono_secs();
        // Comes before the counters below, so an entry refused by the flood check is not counted
        // in the statistics of the instance or the connector.
        if (int code = flood_isok(cc, qe, now); code != 0) {
            qe_free(qe);
            return code;
        }
        // One time is used for both counters, so the entry falls into the same moment for the
        // instance and for its connector.
        const qstats_time_t at = qstats_now();
        qstats_inc(cc->qstats, at);
        qstats_inc(c->qstats, at);
        connector_settings_ref cs(c);
        if (cs && cs->destport_in > 0) qe_option_replaceint(qe, QSP_KW_DESTPORT, cs->destport_in);
        if (cs && cs->sourceport_in > 0)
            qe_option_replaceint(qe, QSP_KW_SOURCEPORT, cs->sourceport_in);
    }
    // INT_MIN stands for a missing option, which 0 could not, as 0 is refused here. An entry
    // without the option goes on; one with 0 or -5 ends with 19, unless no_expire is set or the
    // instance's proxy state is other than PROXY_FREE.
    if (const int vp = qe_option_getint(qe, QSP_KW_VP, INT_MIN);
        vp != INT_MIN && vp <= 0 && no_expire == 0 && cc_getproxystate(cc) == PROXY_FREE) {
        qe_free(qe);
        return 19;
    }
    if (charge && type != QSP_MSGTYPE_HLR_LOOKUP && charged(cc)) answer_slot_take();
    // Routing writes to a local id, so when it fails the caller keeps the id copied at the start.
    qeid_t local;
    memset(&local, 0, sizeof local);
    int rc = connector_doroute(
        cc, qe, type == QSP_MSGTYPE_DLR ? DOROUTE_FLAGS_DLR : DOROUTE_FLAGS_MESSAGE, &local);
    if (rc != 0) return rc;
    if (id != nullptr) *id = local;
    // Charged after routing has returned 0, so a refused message costs nothing.
    if (charge && type != QSP_MSGTYPE_HLR_LOOKUP) access_charge(cc);
    return 0;
}

}  // namespace

int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id, vbuf_t *status_info_text) {
    return handle_received(cc, qe, id, status_info_text, true);
}

int connector_handle_joined(connector_t *connector, QE *qe, qeid_t *id) {
    if (qe == nullptr) return 0;
    connectorchild_t *dummy = connector != nullptr ? connector_getdummychild(connector) : nullptr;
    if (dummy == nullptr) {
        qe_free(qe);
        return 20;
    }
    // The user the parts came from stands on the dummy instance for the
    // whole admission (throttles, report request, flood lock, user routes).
    std::lock_guard<std::mutex> g(route2_lock);
    const char *user = qe_option_get(qe, QSP_KW_USERNAME);
    // The user is held from here until accessuser_release at the end; an unknown or missing name
    // leaves the instance without a user for this admission.
    accessuser_t *au = nonempty(user) ? accessuser_getau(dummy, user) : nullptr;
    mutex_lock(dummy->userlock);
    void *saved = dummy->au;
    dummy->au = au;
    mutex_unlock(dummy->userlock);
    const int rc = handle_received(dummy, qe, id, nullptr, false);
    // The earlier user is put back before the borrowed one is released, so the instance never
    // points to a user it no longer holds. route2_lock keeps connector_route2 from swapping the
    // same slot in between and restoring the wrong one.
    mutex_lock(dummy->userlock);
    dummy->au = saved;
    mutex_unlock(dummy->userlock);
    if (au != nullptr) accessuser_release(dummy, au);
    return rc;
}

QE *connector_message_to_qe(connectorchild_t *cc, message_t *message, qeid_t *id, int *ret) {
    // Returns a filled entry that the caller then owns, or null with the refusal code in *ret. The
    // credit and queue size checks come before the entry is created, so a message refused there
    // uses up no id. A null message gives null with code 0.
    xlog(LOGC | XLOG_DEBUG2, intake_msg::ENTER_MESSAGE, __func__, nameno(cc),
         static_cast<void *>(message));
    int dummy = 0;
    if (ret == nullptr) ret = &dummy;
    *ret = 0;
    if (id != nullptr) memset(id, 0, sizeof *id);
    if (message == nullptr) return nullptr;
    throttle_control_cc(cc);
    if (int r = access_checkcredit_for_pdus(cc, 1, nullptr); r != 0) {
        *ret = r;
        return nullptr;
    }
    connector_t *c = connector_of(cc);
    // Inside an admission scope a pass also holds one admission for the entry, which
    // handle_received claims later. Outside a scope the limit is checked but nothing is held.
    if (connectors_totalqueuesizeexceeded(c, nullptr) != 0) {
        *ret = 17;
        xlog(LOGC | XLOG_DEBUG2, intake_msg::RETURN_AT, __func__, nameno(cc), __LINE__);
        return nullptr;
    }
    QE *qe = connector_createqe(cc);
    // The line is passed in because __LINE__ inside the lambda would name the lambda's own line,
    // and the function name is spelled out because __func__ there would not be the outer
    // function's.
    auto fail = [&](int code, int line) -> QE * {
        *ret = code;
        xlog(LOGC | XLOG_DEBUG2, intake_msg::RETURN_CODE_AT, "connector_message_to_qe", nameno(cc),
             code, line);
        qe_free(qe);
        return nullptr;
    };
    int forced = 0;
    if (int r = connector_setaddresses(cc, qe, vbuf_tostring(&message->sourceaddr),
                                       vbuf_tostring(&message->destaddr), &forced);
        r != 0)
        return fail(r, __LINE__);
    // When the source address was forced, the message's number type and plan belong to the address
    // the client sent, so -1 is passed in their place. The destination keeps the message's values.
    connector_setaddrton(c, qe, 0, 0, forced != 0 ? -1 : message->sourceaddr_ton);
    connector_setaddrnpi(c, qe, 0, 0, forced != 0 ? -1 : message->sourceaddr_npi);
    connector_setaddrton(c, qe, 1, 0, message->destaddr_ton);
    connector_setaddrnpi(c, qe, 1, 0, message->destaddr_npi);
    if (vbuf_length(&message->udh) > 0) {
        int consumed = 0;
        qe_update_udh(qe, vbuf_tostring(&message->udh), &consumed, vbuf_length(&message->udh), 0);
        if (qe->udh == nullptr) return fail(15, __LINE__);
    }
    // A non-zero dcs wins over charcode. The result of parsing it is written back into the
    // caller's message, which is therefore changed by this call.
    if (message->dcs != 0)
        message->charcode = qe_parsedcs(qe, message->dcs);
    else if (message->charcode != 0)
        qe_option_replaceint(qe, QSP_KW_CHARCODE, message->charcode);
    connector_formatmessage_in(cc, qe, vbuf_tostring(&message->message),
                               vbuf_length(&message->message));
    // Tested on the entry after connector_formatmessage_in, so it judges the text as it is stored
    // there and not the raw text of the message.
    if ((connector_getflags(c, 0) & F0_REJECT_EMPTY) != 0) {
        int len = 0;
        const char *text = qe_option_get2(qe, QSP_KW_MESSAGE, &len);
        if (text == nullptr || len == 0) return fail(11, __LINE__);
    }
    connector_checkvp(cc, qe, message->vp == MESSAGE_VP_NONE ? CONNECTOR_VP_NONE : message->vp);
    if (message->dlr != 0) qe_option_replaceint(qe, QSP_KW_DLR, message->dlr);
    // Copied last, so an option given here replaces a value set from the message's fields above.
    // Keys of system keywords are dropped unless they are among the port and concatenation keys,
    // which are written as integers with -1 as the fallback.
    for (int i = 0; i < pbuf_size(&message->oh.options); i++) {
        auto *o = static_cast<qsp_option_t *>(pbuf_getat(&message->oh.options, i));
        if (o == nullptr || qsp_option_isdeleted(o) || o->key <= 0) continue;
        switch (o->key) {
            case QSP_KW_SOURCEPORT:
            case QSP_KW_DESTPORT:
            case QSP_KW_CONCATSMSREF:
            case QSP_KW_CONCATSMSSEQ:
            case QSP_KW_CONCATSMSMAX:
                qe_option_replaceint(qe, o->key, qsp_option_getint(o, -1));
                break;
            default:
                if (qsp_issystemkwh(qsp_getkwhfromkey(o->key)) == 0) {
                    int len = 0;
                    const char *v = qsp_option_get2(o, &len);
                    qe_option_replace2(qe, o->key, v != nullptr ? v : "", v != nullptr ? len : 0);
                }
                break;
        }
    }
    return qe;
}

int connector_handle_message(connectorchild_t *cc, message_t *message, qeid_t *id) {
    // Opened before connector_message_to_qe, which takes the admission. If that call or the plugin
    // refuses the message, leaving this function gives the admission back; otherwise
    // handle_received has claimed it by then.
    const intake_admission_scope admission;
    int ret = 0;
    QE *qe = connector_message_to_qe(cc, message, id, &ret);
    if (qe == nullptr) return ret;
    // A user name in the message replaces the instance's, and does so before the plugin sees the
    // entry.
    if (vbuf_length(&message->username) > 0)
        qe_option_replace(qe, QSP_KW_USERNAME, vbuf_tostring(&message->username));
    if (int r = connector_plugin(cc, 1, qe, nullptr); r != 0) {
        qe_free(qe);
        return r;
    }
    return connector_handle_received(cc, qe, id, nullptr);
}

// --- total queue size --------------------------------------------------------------

void connector_totalqueuesize_init(void) {
    // A second call keeps the existing lock and only resets the counts, so it must not run while
    // admissions are held: giving them back later would push admitted below 0.
    if (totalqslock == nullptr) totalqslock = mutex_create();
    // No clock second equals -1, so the first check after this asks the services and does not
    // trust the 0 in cstored.
    countat = -1;
    cstored = 0;
    admitted = 0;
}

void intake_admissions_give_back(int n) {
    // For admissions that keep() took out of a scope and no other scope adopted. It changes the
    // shared count alone, not the thread's tally, so it may run on another thread than the one
    // that took them.
    give_back(n);
}

void connector_totalqueuesize_clear(void) {
    // To be called once no check, claim or scope with admissions is left, as those lock this
    // mutex.
    mutex_destroy(totalqslock);
    totalqslock = nullptr;
}

}  // extern "C"

namespace {

// unlimited: no limit is set, or the connector ignores it.
enum class total_verdict { unlimited, admit, soft, hard };

// One more entry against the total queue size: admitted, admitted above
// the soft limit (the caller pauses), or refused above the hard limit. In
// an admission scope an admission is held (counted) for the entry until it
// is handed to the intake or the scope ends.
total_verdict total_admit(connector_t *connector, connectorthread_t *ct) {
    const int64_t hard = maxtotalqueuesize;
    const int64_t soft = maxtotalqueuesize_soft;
    if (hard <= 0 && soft <= 0) return total_verdict::unlimited;
    int f[3] = {0, 0, 0};
    time_t now;
    // A connector thread brings its own copy of the flags and the time, which are used in place of
    // asking the connector and the clock. A clock hook still comes before the thread's time.
    if (ct != nullptr) {
        memcpy(f, ct->connector_flags, sizeof f);
        now =
            intake_hooks.mono_secs != nullptr ? intake_hooks.mono_secs() : ct->now.monotonic.tv_sec;
    } else {
        connector_get_all_flags(connector, f);
        now = mono_secs();
    }
    const char *name = connector != nullptr ? connector->name : "";
    xlog(LOGC | XLOG_DEBUG2, intake_msg::TQ_FLAGS, "connectors_totalqueuesizeexceeded", name, f[0],
         f[1]);
    if ((f[0] & F0_IGNOREMAXTOTALQUEUESIZE) != 0) {
        // Not held back; what it queues counts for the others once queued.
        xlog(LOGC | XLOG_DEBUG2, intake_msg::TQ_IGNORED, "connectors_totalqueuesizeexceeded", name);
        return total_verdict::unlimited;
    }
    const bool hold = t_scopes > 0;
    mutex_lock(totalqslock);
    // Checks within the same second reuse cstored, while admitted and the queued size are read
    // afresh each time. The call is made under the lock, so one thread asks and the others wait
    // for its answer.
    if (now != countat) {
        cstored = connectors_storedsize(now);
        countat = now;
    }
    // An admission given back has its entry queued by then (the count sees
    // it before the admission goes) or refused. Refused only when what is
    // queued already passes the limit: at the limit one more is let in.
    const int total = admitted + cstored + connectors_queuedsize();
    // With a hard limit of 100, 2 admitted, 8 stored and 90 queued make 100, which still passes.
    // If that admission is held, the next check sees 101 and is refused.
    const bool refused = hard > 0 && total > hard;
    // Raised under the same lock as the comparison, so two threads cannot both pass on the last
    // free place. t_held belongs to the thread and needs no lock.
    if (!refused && hold) admitted++;
    mutex_unlock(totalqslock);
    if (!refused && hold) t_held++;
    xlog(LOGC | XLOG_DEBUG2, intake_msg::TQ_TOTAL, "connectors_totalqueuesizeexceeded", name,
         total);
    if (refused) return total_verdict::hard;
    // With soft 50 and hard 100, totals from 51 to 100 end here. The admission is already held by
    // now, so a caller that decides not to go on has to give it back.
    if (soft > 0 && total > soft) {
        xlog(LOGC | XLOG_DEBUG, intake_msg::TQ_SOFT, "connectors_totalqueuesizeexceeded", name,
             total);
        return total_verdict::soft;
    }
    return total_verdict::admit;
}

// The soft limit's pause before a copy: a stop of the instance ends it, so
// that a request held there does not hold up the stop.
void pause_copy(connectorchild_t *cc, int ms) {
    // With a pause hook, or without an instance whose condition could be waited on, this is a
    // plain pause that a stop does not cut short.
    if (intake_hooks.pause_ms != nullptr || cc == nullptr || cc->cond == nullptr) {
        pause_ms(ms);
        return;
    }
    auto now_ms = [] {
        struct timeval tv;
        get_timing_tv(&tv);
        return tv.tv_sec * 1000LL + tv.tv_usec / 1000;
    };
    // The end is fixed once, so waking early does not lengthen the pause: woken after 30 of 100
    // ms, the loop waits for the 70 left.
    const int64_t until = now_ms() + ms;
    zuvcond_lock(cc->cond);
    // Tested again before each wait, with the condition's lock held, so a wake-up for another
    // reason does not end the pause and a stop does.
    while (cc_stopping(cc) == 0) {
        const int64_t left = until - now_ms();
        if (left <= 0) break;
        zuvcond_wait(cc->cond, static_cast<int>(left));
    }
    zuvcond_unlock(cc->cond);
}

}  // namespace

extern "C" {

int connectors_totalqueuesizeexceeded(connector_t *connector, connectorthread_t *ct) {
    const total_verdict v = total_admit(connector, ct);
    if (v == total_verdict::hard) return 1;
    if (v == total_verdict::unlimited) return 0;
    // Over the soft limit the caller is slowed down but still let in. totalqslock is free by now,
    // so other threads can go on with their checks during the pause.
    if (v == total_verdict::soft) pause_ms(100);
    xlog(LOGC | XLOG_DEBUG2, intake_msg::TQ_DONE, __func__,
         connector != nullptr ? connector->name : "");
    return 0;
}

// Estimates what one copy takes in memory: the entry itself plus, per option, its structure and
// the length of its value. The callback is a plain function without captures, so the sum travels
// through arg.
long intake_entry_bytes(QE *qe) {
    long bytes = static_cast<long>(sizeof(QE));
    qe_foreach_option(
        qe,
        [](qsp_option_t *o, void *arg) {
            *static_cast<long *>(arg) +=
                static_cast<long>(sizeof(qsp_option_t)) + static_cast<long>(o->vbuf.len);
        },
        &bytes);
    return bytes;
}

int intake_copies_fit(connectorchild_t *cc, QE *qe, int copies) {
    if (qe == nullptr || copies <= 1) return 0;
    const long bytes = intake_entry_bytes(qe);
    // Dividing the limit avoids the overflow that bytes times copies could run into. With a limit
    // of 1000 and 3 copies the share is 333: an entry of 333 bytes fits, one of 334 is refused
    // with 18.
    if (bytes <= INTAKE_COPIES_MAX_BYTES / copies) return 0;
    xlog(LOGC | XLOG_WARNING, intake_msg::COPIES_TOO_BIG, __func__, nameno(cc), copies, bytes,
         INTAKE_COPIES_MAX_BYTES);
    return 18;
}

int intake_copy_admitted(connectorchild_t *cc, int i, int n) {
    // The first copy, i 0, passes without a check here. For later ones 0 means make the copy and
    // 17 means stop; the log then gives the copies left out, 3 for i 2 of n 5.
    if (i <= 0) return 0;
    const char *why = intake_msg::COPIES_STOPPING;
    if (cc_stopping(cc) == 0) {
        // Remembered so that the path that gives up after the pause can tell what total_admit
        // added. In a scope 4 becomes 5 and 1 is given back; outside a scope nothing was added and
        // the difference is 0.
        const int held = t_held;
        const total_verdict v = total_admit(connector_of(cc), nullptr);
        if (v == total_verdict::unlimited || v == total_verdict::admit) return 0;
        why = intake_msg::COPIES_QUEUE_FULL;
        if (v == total_verdict::soft) {
            // Held here for a while, the submission may have lost its
            // client, which would never learn the ids of further copies.
            pause_copy(cc, 100);
            // Both conditions are looked at after the pause because either may have arisen during
            // it. A stop is named first when both hold.
            if (cc_stopping(cc) != 0)
                why = intake_msg::COPIES_STOPPING;
            else if (cc != nullptr && cc_socket_closed(cc))
                why = intake_msg::COPIES_CLIENT_GONE;
            else
                return 0;
            // No copy takes the admission.
            give_back(t_held - held);
            t_held = held;
        }
    }
    xlog(LOGC | XLOG_WARNING, why, __func__, nameno(cc), n - i);
    return 17;
}

}  // extern "C"

// adopted is the number of admissions another scope let go by keep(). They are already in the
// shared count, so only this thread's tally grows; base_ is taken before that, which makes them
// this scope's own.
intake_admission_scope::intake_admission_scope(int adopted) : base_(t_held) {
    t_scopes++;
    t_held += adopted;
}

intake_admission_scope::~intake_admission_scope() {
    give_back(keep());
    t_scopes--;
}

// Detaches the scope's own admissions and returns their number without lowering the shared count.
// Whoever receives the number must adopt it in a new scope or pass it to
// intake_admissions_give_back, or the total stays too high.
int intake_admission_scope::keep() {
    // The entries handed on within the scope may have taken admissions held
    // before it: only those above them are the scope's own.
    const int own = t_held - base_;
    // With base_ 2, three admissions and one entry handed on, t_held is 4: 2 are returned and the
    // tally goes back to 2. If the entries took more than the scope admitted, say t_held is 1,
    // nothing is returned and it stays 1, since the outer admission has really been used.
    if (own <= 0) return 0;
    t_held = base_;
    return own;
}

extern "C" {

// --- routing decision ----------------------------------------------------------------

void cc_set_au_routes(connectorchild_t *cc, QE *qe) {
    if (qe == nullptr) return;
    // Values a store or an earlier routing left must not stand for a user
    // who has none.
    qe_option_delete(qe, QSP_KW_AUROUTE);
    qe_option_delete(qe, QSP_KW_AUROUTELIST);
    qe_option_delete(qe, QSP_KW_ROUTESAT);
    if (cc == nullptr) return;
    // userlock keeps the instance's user from being swapped, as connector_route2 does, while its
    // routes are read. The user's own lock is taken inside it; code that needs both must keep that
    // order to avoid a deadlock.
    mutex_lock(cc->userlock);
    if (auto *au = static_cast<accessuser_t *>(cc->au)) {
        mutex_lock(au->lock);
        if (nonempty(au->route)) qe_option_replace(qe, QSP_KW_AUROUTE, au->route);
        if (au->routelist != nullptr) {
            const char *file = routelist_filename(static_cast<routelist_t *>(au->routelist));
            if (nonempty(file)) qe_option_replace(qe, QSP_KW_AUROUTELIST, file);
        }
        if (nonempty(au->routesat)) qe_option_replace(qe, QSP_KW_ROUTESAT, au->routesat);
        mutex_unlock(au->lock);
    }
    mutex_unlock(cc->userlock);
}

connector_t *connector_xroute2(connectorchild_t *cc, QE *qe, int flag, int *err) {
    // The first source that names a target ends the search, even when the name leads to no
    // connector and the result is null. For a message the order is the throttle's route, the
    // plugin, the entry's route, the user's route, the user's list, the connector's route and last
    // the connector's or the global list.
    if (err != nullptr) *err = 0;
    if (qe == nullptr) return nullptr;
    connector_t *in = connector_of(cc);
    // Reports have their own order: the entry's route, the connector's report route, the global
    // one, then the report route on the entry. They do not reach the throttle, plugin and user
    // steps, and one that finds no name returns null without an error.
    if (msgtype_of(qe) == QSP_MSGTYPE_DLR) {
        const char *name = nullptr;
        const char *why = nullptr;
        std::string conn_routedlr;
        if (const char *r = qe_option_get(qe, QSP_KW_ROUTE); nonempty(r)) {
            name = r;
            why = intake_msg::WHY_DLR_ROUTE;
        } else if (const char *cr = connector_option_get(in, QSP_KW_ROUTEDLR); nonempty(cr)) {
            // Copied into a string declared outside the chain, so name still points to live text
            // after this branch ends.
            conn_routedlr = cr;
            name = conn_routedlr.c_str();
            why = intake_msg::WHY_CONN_ROUTEDLR;
        } else if (nonempty(routedlr)) {
            name = routedlr;
            why = intake_msg::WHY_GLOBAL_ROUTEDLR;
        } else if (const char *dr = qe_option_get(qe, QSP_KW_ROUTEDLR); nonempty(dr)) {
            name = dr;
            why = intake_msg::WHY_DLR_ROUTEDLR;
        }
        if (name == nullptr) {
            xlog(XLOG_DLR | XLOG_DEBUG, intake_msg::DLR_UNROUTABLE, __func__, nameno(cc));
            return nullptr;
        }
        std::string target_name = name;  // resolving may rewrite the entry
        connector_t *t = connector_get_routing_target(target_name.c_str(), qe, err);
        xlog(XLOG_DLR | XLOG_DEBUG, intake_msg::DLR_ROUTED, __func__, nameno(cc),
             target_name.c_str(), why);
        return t;
    }
    if (const char *tr = qe_option_get(qe, QSP_KW_THROTTLING_ROUTE); nonempty(tr)) {
        std::string n = tr;
        connector_t *t = connector_get_routing_target(n.c_str(), qe, err);
        xlog(LOGC | XLOG_DEBUG2, intake_msg::BY_THROTTLING, __func__, nameno(cc),
             name_or_not_found(t));
        cmr_add(qe, in, t);
        return t;
    }
    cc_set_au_routes(cc, qe);
    bool remembered = false;
    // A remembered route is not returned at once but written to the entry as its route, so the
    // plugin may still choose another. If it does not, the entry's route step below picks it up,
    // and remembered keeps both steps from adding it again.
    if (connector_t *m = cmr_route(cc, qe)) {
        xlog(LOGC | XLOG_DEBUG2, intake_msg::CMR_ACTIVE, __func__, nameno(cc), m->name);
        qe_option_replace(qe, QSP_KW_ROUTE, m->name);
        remembered = true;
    }
    int perr = 0;
    char *pname = connector_plugin_route(cc, qe, &perr);
    // A plugin's error refuses the message even if the plugin also named a connector.
    if (perr != 0) {
        xlog(LOGC | XLOG_WARNING, intake_msg::PLUGIN_REJECTED, __func__, nameno(cc), perr);
        if (err != nullptr) *err = perr;
        free(pname);
        return nullptr;
    }
    if (pname != nullptr) {
        connector_t *t = connector_get_routing_target(pname, qe, err);
        if (t != nullptr)
            xlog(LOGC | XLOG_DEBUG2, intake_msg::PLUGIN_ROUTED, __func__, nameno(cc), pname);
        else
            xlog(LOGC | XLOG_WARNING, intake_msg::PLUGIN_MISSING, __func__, nameno(cc), pname);
        if (!remembered) cmr_add(qe, in, t);
        free(pname);
        return t;
    }
    if (const char *r = qe_option_get(qe, QSP_KW_ROUTE); nonempty(r)) {
        std::string n = r;
        connector_t *t = connector_get_routing_target(n.c_str(), qe, err);
        xlog(LOGC | XLOG_DEBUG2, intake_msg::ROUTE_MESSAGE, __func__, nameno(cc),
             name_or_not_found(t));
        if (!remembered) cmr_add(qe, in, t);
        return t;
    }
    if (const char *r = qe_option_get(qe, QSP_KW_AUROUTE); nonempty(r)) {
        std::string n = r;
        connector_t *t = connector_get_routing_target(n.c_str(), qe, err);
        xlog(LOGC | XLOG_DEBUG2, intake_msg::ROUTE_USER, __func__, nameno(cc),
             name_or_not_found(t));
        cmr_add(qe, in, t);
        return t;
    }
    routelist_t *list = routelist_get_global();
    // Filled from the settings inside the block and used after it, so it has to be a copy: the
    // settings reference is gone by then.
    std::string own_route;
    {
        connector_settings_ref cs(in);
        if (cs && nonempty(cs->routing)) {
            list = routelist_load(nullptr, cs->routing);
            routelist_loadall();
            xlog(LOGC | XLOG_DEBUG2, intake_msg::CONNECTOR_ROUTELIST, __func__, nameno(cc));
        }
        if (cs && cs->route != nullptr && vbuf_length(cs->route) > 0)
            own_route = vbuf_tostring(cs->route);
    }
    // The user's list comes before the connector's own route and takes the place of the
    // connector's list.
    if (const char *file = qe_option_get(qe, QSP_KW_AUROUTELIST); nonempty(file)) {
        routelist_t *user_list = routelist_load(nullptr, file);
        routelist_loadall();
        return routelist_route(cc, user_list, qe, err);
    }
    // With flag 0 the connector's own route is skipped and the list decides. connector_doroute2
    // passes 1.
    if (flag != 0 && !own_route.empty()) {
        connector_t *t = connector_get_routing_target(own_route.c_str(), qe, err);
        xlog(LOGC | XLOG_DEBUG2, intake_msg::ROUTE_CONNECTOR, __func__, nameno(cc),
             name_or_not_found(t));
        cmr_add(qe, in, t);
        return t;
    }
    return routelist_route(cc, list, qe, err);
}

connector_t *connector_follow_redirect(connectorchild_t *cc, connector_t *out, QE *qe) {
    // Follows one step only: if A redirects to B and B back to A, a message for A goes to B and
    // stays there. A redirect name that is not found falls through to the redirect's route list,
    // and if that finds nothing either, the connector itself is kept.
    if (out == nullptr) return nullptr;
    std::string redirect, redirect_routing;
    {
        connector_settings_ref cs(out);
        if (!cs) return out;
        if (nonempty(cs->redirect)) redirect = cs->redirect;
        if (nonempty(cs->redirect_routing)) redirect_routing = cs->redirect_routing;
    }
    if (!redirect.empty()) {
        if (connector_t *to = connector_getbyname(redirect.c_str())) {
            xlog(LOGC | XLOG_DEBUG, intake_msg::REDIRECTED, __func__, nameno(cc), qe_id_s(qe),
                 out->name, to->name);
            return to;
        }
    }
    if (redirect_routing.empty()) return out;
    routelist_t *list = routelist_load(nullptr, redirect_routing.c_str());
    routelist_loadall();
    connector_t *t = routelist_route(cc, list, qe, nullptr);
    return t != nullptr ? t : out;
}

connector_t *connector_xroute(connectorchild_t *cc, QE *qe, int flag) {
    connector_t *t = connector_xroute2(cc, qe, flag, nullptr);
    // A removed connector counts as no target. connector_doroute2 calls connector_xroute2 instead,
    // since connector_routeto follows the redirect itself and the step would otherwise be taken
    // twice.
    if (t == nullptr || (connector_getflags(t, 1) & CONNECTOR_F1_REMOVED) != 0) return nullptr;
    return connector_follow_redirect(cc, t, qe);
}

connector_t *connector_route2(connector_t *connector, QE *qe, int flag) {
    connectorchild_t *dummy = connector_getdummychild(connector);
    if (dummy == nullptr) return connector_xroute(nullptr, qe, flag);
    // Held until the earlier user is back in place. std::mutex is not recursive, and
    // connector_handle_joined holds this one during its whole admission, so nothing called from
    // there may come back through this function.
    std::lock_guard<std::mutex> g(route2_lock);
    const char *user = qe_option_get(qe, QSP_KW_USERNAME);
    accessuser_t *au = nonempty(user) ? accessuser_getau(dummy, user) : nullptr;
    mutex_lock(dummy->userlock);
    void *saved = dummy->au;
    dummy->au = au;
    mutex_unlock(dummy->userlock);
    connector_t *t = connector_xroute(dummy, qe, flag);
    mutex_lock(dummy->userlock);
    dummy->au = saved;
    mutex_unlock(dummy->userlock);
    if (au != nullptr) accessuser_release(dummy, au);
    return t;
}

int connector_routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *dest, qeid_t *id) {
    if (qe == nullptr) return 0;
    // A null dest stays null through the redirect and is still passed on, so an entry without a
    // target is dealt with in connector_addqe_and_log.
    return connector_addqe_and_log(cc, connector_follow_redirect(cc, dest, qe), qe, flags, id);
}

int connector_doroute2(connectorchild_t *cc, QE *qe, int flags, qeid_t *id) {
    if (qe == nullptr) return 0;
    connector_t *in = connector_of(cc);
    connector_t *target = nullptr;
    int err = 0;
    int instance = -1;
    // A paired proxy target comes before the normal routing. The exception is a report on a
    // connector with a report route of its own, which goes there without the instance number and
    // the proxy flag.
    if (connector_t *paired = proxy_nextroutingtarget(cc, qe, &instance, 0)) {
        const char *own_routedlr = connector_option_get(in, QSP_KW_ROUTEDLR);
        if (nonempty(own_routedlr) && msgtype_of(qe) == QSP_MSGTYPE_DLR) {
            target = connector_getbyname(own_routedlr);
        } else {
            qe_option_replaceint(qe, QSP_KW_INSTANCE, instance);
            qe->flags |= QE_FLAG_PROXY;
            target = paired;
        }
    } else {
        target = connector_xroute2(cc, qe, 1, &err);
    }
    if (err != 0) {
        qe_free(qe);
        return err;
    }
    // A connector of the routing protocol that is its own target would take the entry in again and
    // again, so the entry is ended here with 20. Connectors of other protocols may be their own
    // target.
    if (target != nullptr && target == in) {
        connector_settings_ref cs(in);
        if (cs && cs->protocol == PROTOCOL_ROUTE) {
            xlog(LOGC | XLOG_ERROR, intake_msg::LOOP, __func__, nameno(cc), qe_id_s(qe));
            connector_terminateqe2(cc, qe, EVENT_REJECT, 0, QSP_STATUS_REJECTED, 20, nullptr);
            return 20;
        }
    }
    return connector_routeto(cc, qe, flags, target, id);
}

int connector_doroute(connectorchild_t *cc, QE *qe, int flags, qeid_t *id) {
    if (qe == nullptr) return 0;
    connector_t *in = connector_of(cc);
    // With such a list the entry is only queued for a worker and 0 means listed, not routed: a
    // routing refusal found later is not in this return value. Without it, routing happens now and
    // its code goes back to the caller.
    if (in != nullptr && in->unrouted != nullptr) {
        xlog(LOGC | XLOG_DEBUG2, intake_msg::QUEUEING, __func__, nameno(cc), qe_id_s(qe));
        // The worker owns the entry once it is listed: its id is read now.
        if (qe_db_getid(qe) != 0) {
            qe_free(qe);
            return 7;
        }
        copy_id(qe, id);
        list_insertx(in->unrouted, qe);
        return 0;
    }
    return connector_doroute2(cc, qe, flags, id);
}

}  // extern "C"
