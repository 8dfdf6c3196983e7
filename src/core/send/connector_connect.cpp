// connector_connect: see connector_connect.h.
#include <sys/time.h>
#include "core/send/connector_connect.h"
#include "core/user/usersession.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/connector/connlog.h"
#include "core/connector/connutil.h"
#include "core/send/connector_send.h"
#include "message/message.h"
#include "core/connector/pdulog.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/send/retry.h"
#include "core/user/usersession.h"
#include "config/settings.h"
#include "foundation/dns.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/strutil.h"
#include "foundation/tcp.h"
#include "foundation/timeutil.h"
#include "foundation/url.h"
#include "core/receipt/dlr.h"
#include "store/tcdriver.h"

extern "C" {
connect_timing_t connect_timing = {15, 60, 300, 1000};
}

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
// Protocol whose sessions run an external program per message: no
// connection lines for them.
constexpr int PROTOCOL_IXO = 11;
// Status handed on for a failed TLS start and for MX mode without a usable
// mail server.
constexpr int STATUS_TLS_FAILED = 13;
constexpr int STATUS_NO_MAILSERVER = 1;
// Pieces of an interruptible read.
constexpr int READ_PIECE = 1024;

// Yields an empty string instead of null, so the result can go straight into a %s of a log format.
const char *nameno(connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// The clock of lastop and maxfailedtime. Times of the two kinds must not be mixed: holduntil in
// connector_disconnect is wall clock time.
time_t mono_now() {
    return get_timing_secs(nullptr);
}

const char *text(const vbuf_t &vb) {
    return vbuf_notnull(&vb);
}

// One attempt of the URL walk.
struct connect_attempt_t {
    connectorchild_t *cc;
    const char *srcip;
    int srcport;
    int timeout;
    // Stays -1 until ct_make_connection_url succeeds; make_connection reads the outcome of the
    // whole walk from it.
    int fd;
    int error;     // errno of the last failure
    // Tells "all failed" from "none tried". At 0, make_connection walks the URL a second time with
    // the pauses overridden; above 0, it tells the failure handling that the event lines are
    // already written.
    int attempts;  // connection attempts made
    // Borrowed from make_connection; they receive the address of the attempt that succeeded.
    vbuf_t *host, *port;
};

// Entries of type LOGIN or RAW serve to open a session and are dropped once that is settled. Any
// other type, and an entry without a type (0), stays with the instance.
bool is_connect_entry(QE *qe) {
    if (qe == nullptr) return false;
    int type = qe_option_getint(qe, QSP_KW_MSGTYPE, 0);
    return type == QSP_MSGTYPE_LOGIN || type == QSP_MSGTYPE_RAW;
}

// connector_clear_connect_qe for a caller that keeps a pointer to the entry
// that caused the connection: clears it when that entry was dropped.
void clear_connect_qe(connectorchild_t *cc, QE **qe) {
    // The entry is noted before the call and compared after it. When cc->qe no longer holds it,
    // connector_clear_connect_qe has freed it, so the old pointer may only be compared from here
    // on, never followed.
    mutex_lock(cc->queuelock);
    QE *cur = cc->qe;
    mutex_unlock(cc->queuelock);
    connector_clear_connect_qe(cc);
    if (qe != nullptr && *qe == cur && cur != nullptr) {
        mutex_lock(cc->queuelock);
        bool still = cc->qe == cur;
        mutex_unlock(cc->queuelock);
        if (!still) *qe = nullptr;
    }
}

// True when a pending or sent record still holds a unit of qe: those
// records own the entry, and the flush gives it back.
bool entry_has_records(connectorchild_t *cc, QE *qe) {
    bool found = false;
    // The two lists are searched one after the other, each under its own lock. The locks are never
    // nested here, so the search adds no lock order that other code would have to respect.
    mutex_lock(cc->pending_messages_lock);
    for (int i = 0; !found && i < pbuf_size(cc->pending_messages); i++) {
        auto *op = static_cast<oppending_t *>(pbuf_getat(cc->pending_messages, i));
        found = op != nullptr && op->qepdu != nullptr && op->qepdu->qe == qe;
    }
    mutex_unlock(cc->pending_messages_lock);
    if (found) return true;
    mutex_lock(cc->opssent_lock);
    for (int i = 0; !found && i < pbuf_size(cc->opssent); i++) {
        auto *op = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
        found = op != nullptr && op->qepdu != nullptr && op->qepdu->qe == qe;
    }
    mutex_unlock(cc->opssent_lock);
    return found;
}

// Drops the instance's connection: the base reference, and the closing
// reference taken first so that the descriptor closes when the last user
// lets go.
void close_handle(connectorchild_t *cc) {
    // Without an armed connection there is no base reference to give back, so a second call does
    // nothing.
    if (!cc->connection_armed) return;
    VORNSocket *closing = fd_fb_get_for_close(cc->FD);
    fd_abort(cc->FD);
    fd_fb_release(cc->FD);
    // Cleared together with the release of the base reference; connector_disconnect would
    // otherwise find the mark set and release that reference again.
    cc->connection_armed = false;
    fd_fb_release(closing);
}

void event_line(connectorchild_t *cc, int level, connector_event_t event, int ok, int code,
                const char *reason) {
    connector_log(level, event, cc,
                  logdata_create2(ok ? LOGDATA_OK : 0, code, reason != nullptr ? reason : ""));
}

// The numeric text of an address record.
std::string addr_text(const vorn_ipaddr_t &ip) {
    char buf[INET6_ADDRSTRLEN + 8];
    // A record without an address (addrlen 0) gives the empty string.
    buf[0] = '\0';
    if (ip.addrlen > 0) xinet_ntoa(reinterpret_cast<const sockaddr *>(&ip.addr), buf, sizeof buf);
    return buf;
}

// MX mode: the mail servers of the instance's destination domain in turn.
int connect_mx(connectorthread_t *ct, const char *srcip, int srcport, vbuf_t *host, vbuf_t *port) {
    connectorchild_t *cc = ct->cc;
    domaininfo_t *d = cc->domaininfo;
    // MX mode needs the domain record the instance was given. Without one the failure is reported
    // here with STATUS_NO_MAILSERVER, after the instance is unregistered, so that the failure
    // handling finds no session to log as ended.
    if (d == nullptr) {
        cc_unregister_instance(cc);
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, STATUS_NO_MAILSERVER);
        return -1;
    }
    vbuf_append(host, d->domainname);
    // Port and retry time are copied while the domain is locked. The connection attempts below may
    // take long and run without the lock.
    dns_domainlock(d);
    vbuf_appendbuf(port, &d->port);
    int retrytime = d->retrytime;
    dns_domainunlock(d);
    vorn_ipaddr_t cand;
    memset(&cand, 0, sizeof cand);
    vbuf_init0(&cand.name);
    int fd = -1;
    if (domain_get_first(d, &cand) == 0) {
        vbuf_freeptr(&cand.name);
        return -1;
    }
    for (;;) {
        vorn_ipaddr_t out;
        memset(&out, 0, sizeof out);
        vbuf_init0(&out.name);
        fd = tcp_make_connection_unblocked(d->domainname, text(*port), srcip, srcport, &cand, &out,
                                           connect_timing.mx_attempt_secs,
                                           connector_shouldterminate, cc);
        vbuf_freeptr(&out.name);
        std::string a = addr_text(cand);
        if (fd >= 0) {
            // The address reached is kept in inaddr, and host changes from the domain name to that
            // address in numeric form. make_connection stores it as remoteip; the port remains the
            // domain's.
            ipaddr_copy(&cc->inaddr, &cand);
            vbuf_truncateat(host, host->ptr);
            vbuf_append(host, a.c_str());
            break;
        }
        connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, STATUS_TLS_FAILED, a.c_str(),
                                    reinterpret_cast<const sockaddr *>(&cand.addr), text(*port),
                                    nullptr);
        // A stop request ends the walk with fd still negative and reports no failure;
        // connector_connect2 then unregisters the instance.
        if (connector_shouldterminate(cc) != 0) break;
        // Moves cand to the domain's next mail server. 0 means the list is used up: only then is
        // the failure handled, once for the whole domain, while each single attempt above merely
        // logs its own line.
        if (domain_get_next(d, &cand) == 0) {
            xlog(LOGC | XLOG_DEBUG, connect_msg::DOMAIN_DEAD, "ct_make_connection", nameno(cc),
                 d->domainname, retrytime);
            cc_unregister_instance(cc);
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, STATUS_NO_MAILSERVER);
            break;
        }
    }
    vbuf_freeptr(&cand.name);
    return fd;
}

// The serial branch: the session layer dials; without it dialling fails.
int connect_serial(connectorchild_t *cc, QE **qe, bool *ok) {
    xlog(LOGC | XLOG_DEBUG, connect_msg::BEFORE_CONNECT, "ct_make_connection", nameno(cc));
    int rc = connector_services.modem_open != nullptr ? connector_services.modem_open(cc) : -1;
    // A dial counts as connected only when the service answered 0 and the handle's message is 1.
    // Without a service rc is -1, message stays 0 and the failure path is taken.
    int message = rc == 0 && cc->FD != nullptr ? cc->FD->message : 0;
    xlog(LOGC | XLOG_ERROR, connect_msg::MODEM, "ct_make_connection", nameno(cc), message);
    if (message == 1) {
        *ok = true;
        return cc->FD != nullptr ? cc->FD->fd : -1;
    }
    // A zero errno would read as no error further on, so EIO takes its place.
    int err = errno != 0 ? errno : EIO;
    cc_unregister_instance(cc);
    // Must come before connector_connect_error, which picks up cc->qe: an entry that only opens a
    // session is dropped here and is not handed to the failure handling as a message.
    clear_connect_qe(cc, qe);
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -err, nullptr, nullptr, nullptr,
                                nullptr);
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, err);
    return -1;
}

// ct_make_connection with a success flag (a serial line answers -1 on
// success too) and the entry pointer kept valid.
int make_connection(connectorthread_t *ct, url_t *url, vbuf_t *hostp, vbuf_t *portbuf,
                    int url_from_message, QE **qe, bool *ok) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const connector_settings_t *cs = ct->cs;
    *ok = false;
    vbuf_t host, port;
    vbuf_init0(&host);
    vbuf_init0(&port);
    int fd = -1;
    bool mx = (connector_getflags(c, 0) & CONNECTOR_F0_MX) != 0;
    if (cs != nullptr && cs->conntype == CONNECTOR_CONNTYPE_SERIAL) {
        fd = connect_serial(cc, qe, ok);
        if (!*ok) {
            vbuf_freeptr(&host);
            vbuf_freeptr(&port);
            return -1;
        }
    } else {
        const char *srcip = connector_option_get(c, QSP_KW_TCPSOURCEIP);
        // An empty option counts as not set, so that no empty address is passed on as the source.
        if (srcip != nullptr && *srcip == '\0') srcip = nullptr;
        int srcport = connector_option_getint(c, QSP_KW_TCPSOURCEPORT, 0);
        // Gives each instance a source port of its own: with TCPSOURCEPORT 5000, instance 2 uses
        // 5002. Without the option the port stays 0 for all of them.
        if (srcport > 0) srcport += cc->instance;
        if (mx) {
            fd = connect_mx(ct, srcip, srcport, &host, &port);
            if (fd < 0) {
                vbuf_freeptr(&host);
                vbuf_freeptr(&port);
                return -1;
            }
        } else {
            // The record carries the settings into the callback and the result out of it. It
            // starts with fd -1, no error and no attempts, so with a null url the code below takes
            // the failure path.
            connect_attempt_t at{cc, srcip, srcport, connect_timing.url_attempt_secs, -1, 0,
                                 0,  &host, &port};
            if (url != nullptr) {
                // RETRYTIME and MAXFAILEDSLEEP pace the attempts, not the
                // breaker: it only puts a paused address behind the others.
                // When it pauses every address, the attempt that is due is
                // made all the same rather than reported without one. Each
                // attempt writes its own event line; the breaker announces
                // no pause that is not kept.
                url_perform_paced(url, ct_make_connection_url, &at, 0);
                if (at.fd < 0 && at.attempts == 0)
                    url_perform_paced(url, ct_make_connection_url, &at, 1);
            }
            fd = at.fd;
            if (fd < 0) {
                // With no attempt made there is no errno to report, and ECONNREFUSED stands for
                // the failure.
                int err = at.error != 0 ? at.error : ECONNREFUSED;
                // Never connected: the failure handling's close must not
                // log the end of a session.
                cc_unregister_instance(cc);
                // Done before cc->qe is read again: if the entry was of type LOGIN or RAW, cur is
                // null below and the failure handling gets no message. A normal message stays
                // current and is passed on as cur.
                clear_connect_qe(cc, qe);
                mutex_lock(cc->queuelock);
                QE *cur = cc->qe;
                mutex_unlock(cc->queuelock);
                // Each attempt wrote its own event line with the address it
                // tried: the failure handling adds none.
                connector_update_and_fail(cc, cur, url_from_message ? 1 : 0,
                                          CONNECTOR_EVENT_CONNECT,
                                          at.attempts > 0 ? EVENT_FLAG_ATTEMPTS_LOGGED : 0, err);
                // cur now belongs to the failure handling. A caller holding the same pointer gets
                // null, so that it cannot use the entry any more.
                if (qe != nullptr && *qe == cur) *qe = nullptr;
                vbuf_freeptr(&host);
                vbuf_freeptr(&port);
                return -1;
            }
        }
        // connector_disconnect reads and frees these two strings under the same lock, so replacing
        // them outside it could leave another thread with a freed string.
        mutex_lock(cc->userlock);
        free(cc->remoteip);
        cc->remoteip = xstrdup(text(host));
        free(cc->remoteport);
        cc->remoteport = vbuf_length(&port) > 0 ? xstrdup(text(port)) : nullptr;
        mutex_unlock(cc->userlock);
        xlog(LOGC | XLOG_DEBUG2, connect_msg::CONNECTED_FD, "ct_make_connection", nameno(cc), fd,
             text(host), text(port));
        *ok = true;
    }
    // The results are appended, not assigned: the caller's buffers must be empty. On a serial line
    // both stay as they were.
    if (hostp != nullptr) vbuf_appendbuf(hostp, &host);
    if (portbuf != nullptr) vbuf_appendbuf(portbuf, &port);
    cc_setflags(cc, CC_NEW_CONNECTION);
    // The name for the event line. In MX mode it is the domain, although remoteip holds the
    // numeric address of the server reached; otherwise the host of the URL, and without a URL
    // whatever was dialled.
    const char *evhost = text(host);
    if (mx && cc->domaininfo != nullptr)
        evhost = cc->domaininfo->domainname;
    else if (url != nullptr)
        evhost = vbuf_notnull(&url->host);
    event_line(cc, XLOG_INFO, CONNECTOR_EVENT_CONNECT, 1, 0, evhost);
    if ((connector_getflags(c, 1) & CONNECTOR_F1_WINDOW_AUTO) != 0) {
        cc_windowsize_init(cc, 2);
    } else {
        // Without the automatic window, sizing data still attached to the instance is dropped, so
        // that it cannot act on the new connection.
        mutex_lock(cc->threadlock);
        free(cc->wsinfo);
        cc->wsinfo = nullptr;
        mutex_unlock(cc->threadlock);
    }
    vbuf_freeptr(&host);
    vbuf_freeptr(&port);
    return fd;
}

// Reads until the greeting arrives, keeping only its length of bytes: a
// peer that streams anything else cannot grow memory. 0 found, else the
// error number.
int wait_for_text(connectorchild_t *cc, const char *want) {
    const size_t n = strlen(want);
    // An empty text is found at once, without reading.
    if (n == 0) return 0;
    // This reference keeps the handle alive for the whole wait; every way out of the loop passes
    // the release below.
    VORNSocket *fb = fd_fb_get(cc->FD);
    if (fb == nullptr) return ECONNRESET;
    // One deadline for the whole greeting; it is not restarted when bytes arrive.
    deadline_t dl;
    deadline_init(connect_timing.waitfor_tenths, &dl);
    std::string window;
    window.reserve(n);
    int err = ETIMEDOUT;
    for (;;) {
        unsigned char ch;
        int rc = xbreadt(fb, &ch, 1, &dl);
        if (rc == 1) {
            // The window slides by one byte. Waiting for "OK>" in "xOK>", it holds "xOK" after
            // three bytes, drops the "x", takes the ">" and matches.
            if (window.size() == n) window.erase(0, 1);
            window.push_back(static_cast<char>(ch));
            if (window.size() == n && window == want) {
                err = 0;
                break;
            }
            continue;
        }
        // -2 is the answer for a lost connection, which needs no further waiting and is reported
        // as ECONNRESET.
        if (rc == -2) {
            err = ECONNRESET;
            break;
        }
        // Any other answer leads to another read while time remains. A stop request ends the wait
        // as well and is reported as ETIMEDOUT, like the expired deadline.
        if (deadline_remains(&dl, nullptr) != 0 || connector_shouldterminate(cc) != 0) break;
    }
    fd_fb_release(fb);
    return err;
}

}  // namespace

extern "C" {

// --- arming ------------------------------------------------------------------------

void cc_new_connection(connectorchild_t *cc, int fd) {
    if (cc == nullptr) return;
    // Puts the descriptor into the instance's handle. From here connection_armed stands for a base
    // reference that close_handle or connector_disconnect has to give back. fd may be -1 for an
    // instance that connects without dialling.
    fd_fb_create(cc->FD, fd);
    cc->connection_armed = true;
    connector_t *c = cc->connector;
    connector_settings_ref cs(c);
    // Transaction numbers start again with each connection, at first_trn or at 0 without settings.
    // The driver's hook runs last and finds the counter already set.
    mutex_lock(cc->trnlock);
    cc->trn = cs ? cs->first_trn : 0;
    mutex_unlock(cc->trnlock);
    cc->unbindreceived = 0;
    if (cs && cs->hooks.func_trninfo_init != nullptr) cs->hooks.func_trninfo_init(cc);
}

void connector_arm_connection(connectorchild_t *cc, int fd) {
    if (cc == nullptr) return;
    // A mark left from the previous session must be gone before the new connection is armed.
    // connector_connect2 clears it itself before it dials and then calls cc_new_connection
    // directly.
    cc_clearflags(cc, CC_END_READER);
    cc_new_connection(cc, fd);
}

// --- connecting ------------------------------------------------------------------

int ct_make_connection_url(url_t *url, void *context) {
    // The callback of url_perform_paced: make_connection passes its connect_attempt_t as context.
    // The answer is 0 when connected and -1 for a failed address, with the reason left in the
    // record.
    auto *at = static_cast<connect_attempt_t *>(context);
    if (url == nullptr || at == nullptr) return -1;
    connectorchild_t *cc = at->cc;
    const char *host = vbuf_notnull(&url->host);
    const char *port = vbuf_notnull(&url->port);
    vorn_ipaddr_t out;
    memset(&out, 0, sizeof out);
    vbuf_init0(&out.name);
    // Cleared so that a failure that sets no errno is seen as 0 and becomes ECONNREFUSED, rather
    // than showing the error of some earlier call.
    errno = 0;
    // Counted before dialling, so failed attempts count too.
    at->attempts++;
    int fd = tcp_make_connection_unblocked(host, port, at->srcip, at->srcport, nullptr, &out,
                                           at->timeout, connector_shouldterminate, cc);
    if (fd < 0) {
        // Saved at once, since the logging calls below may change errno. The connection log gets
        // it negated, the event line and the record as it is.
        int err = errno != 0 ? errno : ECONNREFUSED;
        at->error = err;
        connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -err, host, nullptr, port,
                                    nullptr);
        event_line(cc, XLOG_ERROR, CONNECTOR_EVENT_CONNECT, 0, err, host);
        vbuf_freeptr(&out.name);
        return -1;
    }
    ipaddr_copy(&cc->inaddr, &out);
    vbuf_freeptr(&out.name);
    at->fd = fd;
    // Both buffers are emptied first, so they hold the address that answered and nothing from
    // before.
    vbuf_truncateat(at->host, at->host->ptr);
    vbuf_append(at->host, host);
    vbuf_truncateat(at->port, at->port->ptr);
    vbuf_append(at->port, port);
    return 0;
}

int ct_make_connection(connectorthread_t *ct, url_t *url, vbuf_t *hostp, vbuf_t *portbuf,
                       int url_from_message) {
    if (ct == nullptr || ct->cc == nullptr) return -1;
    bool ok = false;
    // No entry pointer is passed, so the caller is not told when the instance's entry was dropped
    // or handed to the failure handling. After a failure it must not go on using an entry pointer
    // it kept from before.
    int fd = make_connection(ct, url, hostp, portbuf, url_from_message, nullptr, &ok);
    return ok ? fd : -1;
}

bool cc_start_ssl(connectorchild_t *cc, url_t *url, const char *thehost, QE * /*qe*/,
                  vbuf_t *ssl_version, int url_from_message) {
    // True means the connection can be used, with TLS or because none is wanted here. False means
    // it is closed, the instance unregistered and the current entry handed to the failure
    // handling; the caller only has to return.
    if (cc == nullptr) return false;
    // The URL decides first: one with ssl 0 stays plain even when the settings hold TLS data.
    // Without a URL the settings alone decide.
    if (url != nullptr && url->ssl == 0) return true;
    sslinfo_t *tls = nullptr;
    {
        connector_settings_ref cs(cc->connector);
        // No TLS data, or a tls setting above 0, also skips the handshake at this point.
        if (!cs || cs->sslinfo == nullptr || cs->tls > 0) return true;
        tls = cs->sslinfo;  // lives with the settings version the instance works with
    }
    if (fd_ssl_new(cc->FD, tls, 1, thehost, ssl_version, connector_shouldterminate, cc) == 1)
        return true;
    const char *port = url != nullptr ? vbuf_notnull(&url->port) : nullptr;
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, STATUS_TLS_FAILED, thehost, nullptr,
                                port, nullptr);
    // Closed and unregistered before the failure handling, so that its
    // session end logs no disconnect of a session that never began.
    cc_unregister_instance(cc);
    close_handle(cc);
    // What goes back is the instance's current entry (the one that caused
    // the connection, when there is one); an entry the caller still holds
    // stays the caller's.
    mutex_lock(cc->queuelock);
    // Read only after the close, under the lock that guards cc->qe. The entry passed as a
    // parameter is not looked at.
    QE *cur = cc->qe;
    mutex_unlock(cc->queuelock);
    connector_update_and_fail(cc, cur, url_from_message ? 1 : 0, CONNECTOR_EVENT_CONNECT, 0,
                              STATUS_TLS_FAILED);
    return false;
}

int connector_connect2(connectorthread_t *ct, url_t *url, QE *qe, int url_from_message) {
    // Runs the stages of a connection in a fixed order: close the old one, register, dial, arm,
    // start TLS, wait for the greeting, log in. 0 means connected or bound; -1 means a stage
    // failed or the instance is still in its error pause.
    if (ct == nullptr || ct->cc == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    const char *host = url != nullptr ? vbuf_notnull(&url->host) : "";
    xlog(LOGC | XLOG_DEBUG2, connect_msg::ENTER_STATE, "connector_connect2", nameno(cc),
         cc_getstate(cc));
    bool have_domain = cc->domaininfo != nullptr && cc->domaininfo->domainname != nullptr &&
                       cc->domaininfo->domainname[0] != '\0';
    int fd = -1;
    vbuf_t thehost, port, sslver;
    vbuf_init0(&thehost);
    vbuf_init0(&port);
    vbuf_init0(&sslver);
    // Frees the three buffers on every return below, so an added early return needs no cleanup for
    // them.
    struct guard_t {
        vbuf_t *a, *b, *c;
        ~guard_t() {
            vbuf_freeptr(a);
            vbuf_freeptr(b);
            vbuf_freeptr(c);
        }
    } guard{&thehost, &port, &sslver};
    // With neither a host nor a domain nothing is dialled: fd stays -1, but arming and the later
    // stages still run, so such an instance also becomes connected and has its login hook called.
    if (*host == '\0' && !have_domain) {
        xlog(LOGC | XLOG_DEBUG, connect_msg::NO_HOST, "connector_connect2", nameno(cc));
    } else {
        if (cc_getstate(cc) == ZUVTHREADSTATE_ERROR) {
            // An instance in the error state waits until maxfailedtime. With 500 there and the
            // clock at 499, the call sleeps briefly, so that a caller in a loop does not spin, and
            // fails; at 500 the state goes back to idle and it dials.
            if (mono_now() < cc->maxfailedtime) {
                xpause(connect_timing.error_sleep_ms);
                return -1;
            }
            cc_setstate(cc, ZUVTHREADSTATE_IDLE);
        }
        cc->lastop = mono_now();
        cc->nopssentsession = 0;
        if (cc->connection_armed || fb_isvalid(cc->FD) != 0) {
            // The entry that caused this connection survives the close of
            // the previous one.
            QE *keep = cc_swap_qe(cc, nullptr);
            // connector_disconnect hands cc->qe to the retry decision, so the entry is taken out
            // first and put back afterwards. It then also replaces the qe argument, so that the
            // login below works with the instance's own entry.
            connector_disconnect(cc);
            cc_swap_qe(cc, keep);
            if (keep != nullptr) qe = keep;
        }
        // Registered before dialling, which is why the failure paths unregister:
        // connector_disconnect logs the end of a session for an instance it still finds
        // registered.
        cc_register_instance(cc);
        // With simulate 2 the instance counts as bound at once; nothing is dialled, no handle is
        // armed and the login hook is not called.
        if (ct->cs != nullptr && ct->cs->simulate == 2) {
            cc->failedconnects = 0;
            cc_setstate(cc, ZUVTHREADSTATE_BOUND);
            ct->state = ZUVTHREADSTATE_BOUND;
            return 0;
        }
        cc_clearflags(cc, CC_END_READER);
        // Settings in tenths of a second: a waitbeforeconnect of 15 pauses for 1500 milliseconds.
        // waitdelay below counts the same way.
        int wait = ct->cs != nullptr ? ct->cs->waitbeforeconnect : 0;
        if (wait > 0) {
            xlog(LOGC | XLOG_DEBUG2, connect_msg::PAUSING, "connector_connect2", nameno(cc),
                 wait * 100);
            xpause(wait * 100);
        }
        bool ok = false;
        fd = make_connection(ct, url, &thehost, &port, url_from_message, &qe, &ok);
        if (!ok) {
            // Most failure paths have done this already, but connect_mx can return without it, for
            // example after a stop request.
            cc_unregister_instance(cc);
            return -1;
        }
    }
    cc_new_connection(cc, fd);
    // The host actually used, which in MX mode is the numeric address, else the host of the URL.
    // It names the peer for the TLS start and in the log lines below.
    const char *h = vbuf_length(&thehost) > 0 ? text(thehost) : host;
    if (!cc_start_ssl(cc, url, h, qe, &sslver, url_from_message)) return -1;
    // Written after the TLS start, so that it can carry the negotiated version and does not appear
    // for a failed handshake.
    connector_logpdu_connection(
        cc, CONNECTOR_EVENT_CONNECT, 0, 0, h,
        cc->inaddr.addrlen > 0 ? reinterpret_cast<const sockaddr *>(&cc->inaddr.addr) : nullptr,
        text(port), &sslver);
    if (ct->cs != nullptr && ct->cs->waitdelay > 0) xpause(ct->cs->waitdelay * 100);
    const char *waitfor = ct->cs != nullptr ? ct->cs->waitfor : nullptr;
    if (waitfor != nullptr && *waitfor != '\0') {
        xlog(LOGC | XLOG_DEBUG, connect_msg::WAITING_FOR, "connector_connect2", nameno(cc),
             waitfor);
        int err = wait_for_text(cc, waitfor);
        if (err != 0) {
            connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -err, h, nullptr,
                                        text(port), nullptr);
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, err);
            xlog(LOGC | XLOG_ERROR, connect_msg::WAITFOR_FAILED, "connector_connect2", nameno(cc),
                 waitfor);
            return -1;
        }
    }
    int pstate = cc_getproxystate(cc);
    xlog(LOGC | XLOG_DEBUG2, connect_msg::SETSTATE_CONNECTED, "connector_connect2", nameno(cc),
         pstate, 0);
    // Set only once TLS and the greeting are through. Instance and thread record each hold a
    // state, and both must change together.
    cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);
    ct->state = ZUVTHREADSTATE_CONNECTED;
    if (pstate == PROXY_CONNECTING) {
        // The change from connecting to connected is made under threadlock. The login below is
        // then skipped, because it runs only for an instance whose proxy state is PROXY_FREE.
        mutex_lock(cc->threadlock);
        cc->proxy_state = PROXY_CONNECTED;
        mutex_unlock(cc->threadlock);
    }
    if (ct->cs != nullptr && ct->cs->hooks.func_login != nullptr &&
        cc_getproxystate(cc) == PROXY_FREE) {
        int rc = ct->cs->hooks.func_login(ct, qe);
        // The entry is cleared whether the login worked or not, and before the error call, which
        // would otherwise pick it up from cc->qe and treat it as a failed message.
        clear_connect_qe(cc, &qe);
        if (rc != 0) {
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, rc);
            return -1;
        }
    }
    xlog(LOGC | XLOG_DEBUG2, connect_msg::DONE, "connector_connect2", nameno(cc));
    return 0;
}

int connector_connect_ct(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    mutex_lock(cc->queuelock);
    QE *qe = cc->qe;
    mutex_unlock(cc->queuelock);
    int rc = connector_connect2(ct, cc->connector->full_url, qe, 0);
    // The failed attempt gives its domain back. connector_disconnect may have released it already
    // and set the pointer to null, hence the check; setting null here likewise prevents a second
    // release.
    if (rc != 0 && cc->domaininfo != nullptr) {
        dns_domainrelease(cc->domaininfo);
        cc->domaininfo = nullptr;
    }
    return rc;
}

int connector_connectqe(connectorthread_t *ct, QE *qe) {
    if (ct == nullptr || ct->cc == nullptr) return -1;
    // An address in the entry goes before the connector's own. The last argument, 1, is carried
    // down to the failure handling, which can so tell a message's address from the connector's.
    if (qe != nullptr && qe->url != nullptr) return connector_connect2(ct, qe->url, qe, 1);
    return connector_connect2(ct, ct->cc->connector->full_url, qe, 0);
}

int connector_connecturl(connectorthread_t *ct, url_t *url) {
    if (ct == nullptr || ct->cc == nullptr) return -1;
    mutex_lock(ct->cc->queuelock);
    QE *qe = ct->cc->qe;
    mutex_unlock(ct->cc->queuelock);
    // Works like connector_connectqe, but with the address from the caller and the entry from the
    // instance. A null url falls back to the connector's own.
    if (url != nullptr) return connector_connect2(ct, url, qe, 1);
    return connector_connect2(ct, ct->cc->connector->full_url, qe, 0);
}

int connector_connect(connectorchild_t *cc) {
    if (cc == nullptr) return -1;
    // For callers without a thread record: a temporary one is made, updated and freed. The state
    // written to it is lost, while the state in the instance remains.
    connectorthread_t *ct = connectorthread_create(cc, 0);
    ct_update(ct);
    int rc = connector_connect_ct(ct);
    connectorthread_free(ct);
    return rc;
}

// --- failures --------------------------------------------------------------------

void connector_connect_error(connectorchild_t *cc, QE *qe, int event, int flags, int status) {
    if (cc == nullptr) return;
    // The reader thread only marks the failure and returns; the failure handling itself is left to
    // another thread. flags is not passed on in this case.
    if (cc_is_reader_thread(cc) != 0) {
        xlog(LOGC | XLOG_DEBUG, connect_msg::OOPS_READER, "connector_connect_error", nameno(cc));
        connector_mark_fail(cc, qe, 0, event, status);
        return;
    }
    // A null entry means the instance's current one, which is how the calls in this module use it.
    if (qe == nullptr) {
        mutex_lock(cc->queuelock);
        qe = cc->qe;
        mutex_unlock(cc->queuelock);
    }
    connector_update_and_fail(cc, qe, 0, event, flags, status);
}

void connector_connect_error_list(connectorchild_t *cc, pbuf_t *messages, int event, int flags,
                                  int status) {
    if (cc == nullptr) return;
    // Counted once for the whole list, so ten messages lost with one connection make one failure
    // of the connector, not ten.
    connector_update_retries(cc, 0, event, status);
    for (int i = 0; i < pbuf_size(messages); i++) {
        auto *m = static_cast<message_t *>(pbuf_getat(messages, i));
        // Taken out of the instance before it is handed on. If it were still current, a later
        // disconnect would give the same entry back a second time.
        if (m != nullptr && m->qe != nullptr) connector_clearcurrent(cc, m->qe);
        message_retryornotbusy(m, cc);
    }
    // Comes last, when every message of the list has already been given back.
    connector_handle_failed(cc, event, flags, status);
}

void connector_clear_connect_qe(connectorchild_t *cc) {
    if (cc == nullptr) return;
    mutex_lock(cc->queuelock);
    QE *qe = cc->qe;
    bool drop = is_connect_entry(qe);
    // Test and removal happen under one lock, so whoever takes the entry out is its only owner and
    // the free below happens once.
    if (drop) cc->qe = nullptr;
    mutex_unlock(cc->queuelock);
    if (!drop) return;
    xlog(LOGC | XLOG_DEBUG2, connect_msg::CLEAR_QE, "connector_clear_connect_qe", nameno(cc),
         qe_id_s(qe), qe_option_getint(qe, QSP_KW_MSGTYPE, 0));
    // Nobody else holds it any more: an entry that only opened the session
    // would otherwise be lost without an owner.
    connector_unmerge(cc, qe);
    qe_free(qe);
}

int connector_proxied_error(connectorchild_t *cc, int rc, int defvalue, vbuf_t *errmess) {
    // Emptied first, so that a text is left only when the table lookup below supplies one.
    if (errmess != nullptr) vbuf_truncateat(errmess, errmess->ptr);
    connectorchild_t *partner = connector_getmyproxycc(cc);
    if (partner == nullptr) return defvalue;
    connector_settings_ref mine(cc->connector);
    connector_settings_ref theirs(partner->connector);
    // Both sides use the same codes, so the partner's code passes through unchanged.
    if (mine && theirs && mine->protocol == theirs->protocol) return rc;
    // An SMPP client answered by a UCP partner: the SMPP driver's table.
    if (mine && theirs && mine->protocol == CONNECTOR_PROTOCOL_SMPP &&
        theirs->protocol == CONNECTOR_PROTOCOL_UCP && mine->ucp_to_smpp_map != nullptr)
        return map_get(mine->ucp_to_smpp_map, rc, defvalue);
    // A UCP client answered by an SMPP partner: the UCP driver's table, which
    // may also name the error.
    if (mine && theirs && mine->protocol == CONNECTOR_PROTOCOL_UCP &&
        theirs->protocol == CONNECTOR_PROTOCOL_SMPP && mine->smpp_to_ucp_ec_map != nullptr) {
        // The lookup writes its text to a buffer, so a scratch one serves a caller that asked for
        // none.
        vbuf_t unused;
        vbuf_init0(&unused);
        const int ec = map_get_int_string(mine->smpp_to_ucp_ec_map, rc, defvalue,
                                          errmess != nullptr ? errmess : &unused);
        vbuf_freeptr(&unused);
        return ec;
    }
    // Reached when either side has no settings, when no translation exists for this pair of
    // protocols, or when its table is not set.
    return defvalue;
}

// --- disconnecting -------------------------------------------------------------------

int connector_disconnect(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    connector_t *c = cc->connector;
    xlog(LOGC | XLOG_DEBUG, connect_msg::DISCONNECT_STATE, "connector_disconnect", nameno(cc),
         cc_getproxystate(cc), 0, cc_getstate(cc), cc_getflags(cc));
    // The current entry goes back to the retry decision, unless records of
    // its units still own it: the flush below gives those back, once.
    QE *cur = cc_swap_qe(cc, nullptr);
    if (cur != nullptr) {
        // Must be asked before connector_ccops_flush, which empties the lists searched. Asked
        // later, it would find no record, and an entry already given back by the flush would be
        // given back again.
        if (!entry_has_records(cc, cur)) connector_retryqe(cc, cur);
    }
    // Both marks belong to the session that ends; left set, they would act on the next one.
    cc_clearflags(cc, CC_END_READER | CC_UNBIND);
    // Copied out so that the settings reference is not held through the flush, the logout and the
    // close.
    int conntype = 0, protocol = 0, type = 0;
    {
        connector_settings_ref cs(c);
        if (cs) {
            conntype = cs->conntype;
            protocol = cs->protocol;
            type = cs->type;
        }
    }
    // A serial line is the modem layer's: its hang-up closes the line, or
    // keeps it open and armed for an incoming connector's next call, which
    // a closing reference held meanwhile would keep it from re-arming.
    const bool serial = conntype == CONNECTOR_CONNTYPE_SERIAL;
    VORNSocket *closing = cc->connection_armed && !serial ? fd_fb_get_for_close(cc->FD) : nullptr;
    connector_ccops_flush(cc);

    mutex_lock(cc->userlock);
    free(cc->systemid);
    cc->systemid = nullptr;
    // The address is copied before it is freed, because the disconnect lines are written near the
    // end, when the instance no longer has it.
    std::string peer = cc->remoteip != nullptr ? cc->remoteip : "";
    std::string peerport = cc->remoteport != nullptr ? cc->remoteport : "";
    free(cc->remoteip);
    cc->remoteip = nullptr;
    free(cc->remoteport);
    cc->remoteport = nullptr;
    mutex_unlock(cc->userlock);
    connector_logout(cc);
    thread_state_t st = cc_getstate(cc);
    // Only a connected or bound instance becomes idle. An error state is left standing, because
    // connector_connect2 needs it to keep the pause until maxfailedtime.
    if (st == ZUVTHREADSTATE_CONNECTED || st == ZUVTHREADSTATE_BOUND) cc_setidle(cc);
    cc->nopssentsession = 0;
    cc->bind_op_sent = -1;

    xlog(LOGC | XLOG_DEBUG2, connect_msg::CLOSE_FD, "connector_disconnect", nameno(cc),
         cc->connection_armed && cc->FD != nullptr ? cc->FD->fd : -1);
    if (cc->connection_armed) {
        if (serial && cc->FD->fd >= 0 && connector_services.modem_hangup != nullptr) {
            connector_services.modem_hangup(cc);  // it clears the mark of a line it closes
        } else {
            // Also reached by a serial line without a valid descriptor or without a hang-up
            // service: then only the mark is cleared and no reference is released.
            if (!serial) {
                fd_abort(cc->FD);
                fd_fb_release(cc->FD);
            }
            cc->connection_armed = false;
        }
    }
    // Let go last, after the base reference, so the descriptor is not closed while the flush and
    // the logout above are still running.
    fd_fb_release(closing);

    dlr_clear_unmatched(cc);
    // 1 means the instance was still registered, so a session really ends here. A dial or TLS
    // start that failed has unregistered it before, and then no disconnect line is written.
    if (cc_unregister_instance(cc) == 1 && protocol != PROTOCOL_IXO) {
        connector_logpdu_connection(cc, CONNECTOR_EVENT_DISCONNECT, 0, 0, peer.c_str(), nullptr,
                                    peerport.c_str(), nullptr);
        event_line(cc, XLOG_INFO, CONNECTOR_EVENT_DISCONNECT, 1, 0, peer.c_str());
    }
    if (cc->domaininfo != nullptr) {
        dns_domainrelease(cc->domaininfo);
        cc->domaininfo = nullptr;
    }
    int srcport = connector_option_getint(c, QSP_KW_TCPSOURCEPORT, 0);
    if (type == CONNECTOR_TYPE_INCOMING || (type == CONNECTOR_TYPE_OUTGOING && srcport > 0)) {
        // The hold applies to the connector, not just this instance. With refresh_sleep 5 at
        // 1000.25 seconds, holduntil becomes 1005.25; with 0 it is left as it was.
        int secs = refresh_sleep;
        if (secs > 0) {
            xlog(LOGC | XLOG_DEBUG, connect_msg::DELAYING, "connector_disconnect", nameno(cc),
                 secs);
            struct timeval now;
            gettimeofday(&now, nullptr);  // hold-until: wall clock without TIME_OFFSET
            mutex_lock(c->reroutelock);
            c->holduntil.tv_sec = now.tv_sec + secs;
            c->holduntil.tv_usec = now.tv_usec;
            mutex_unlock(c->reroutelock);
        }
    }
    xlog(LOGC | XLOG_DEBUG, connect_msg::DONE, "connector_disconnect", nameno(cc));
    return 0;
}

// --- reading -------------------------------------------------------------------------

int cc_interruptable_read(connectorchild_t *cc, vbuf_t *vbuf, int len, deadline_t *deadline) {
    // Answers 0 when all len bytes were appended, -2 for a lost connection or a missing argument,
    // and otherwise the number of bytes still missing. What did arrive stays in vbuf in every
    // case.
    if (len <= 0) return 0;
    if (cc == nullptr || vbuf == nullptr) return -2;
    VORNSocket *fb = fd_fb_get(cc->FD);
    if (fb == nullptr) return -2;
    // An absolute length, since vbuf may already hold data: with 10 bytes present and len 4,
    // reading ends at 14.
    const int goal = vbuf_length(vbuf) + len;
    struct timeval noted;
    deadline_remains(deadline, &noted);
    bool first = true;
    int result = -1;
    char piece[READ_PIECE];
    for (;;) {
        struct timeval left;
        if (deadline_remains(deadline, &left) != 0) break;
        // No single wait of a second or more, so that stop requests and
        // the refresh pause are seen.
        deadline_t slice;
        // With 3.2 seconds left the slice is 0.999999 seconds; with 0.4 left it is 400000
        // microseconds.
        if (left.tv_sec > 0)
            deadline_init_usecs(0, 999999, &slice);
        else
            deadline_init_usecs(0, static_cast<int>(left.tv_usec), &slice);
        int want = goal - vbuf_length(vbuf);
        // Larger requests take several rounds: 3000 bytes need at least three reads, of 1024, 1024
        // and 952.
        if (want > READ_PIECE) want = READ_PIECE;
        errno = 0;
        // Reading ahead: what follows the wanted bytes (the next requests of
        // a busy peer) stays in the handle's buffer for the next call, one
        // read for many requests. Only this instance's reader reads here.
        int rc = xbreadt(fb, piece, want, &slice);
        if (rc == -2) {
            result = -2;
            break;
        }
        if (rc <= 0) {
            // A negative answer while the slice still has time, and not caused by a signal, is a
            // real error and ends the read. An expired slice or an interrupted call goes on to the
            // checks below.
            if (errno != EINTR && rc < 0 && deadline_remains(&slice, nullptr) == 0) break;
            if ((cc_getflags(cc) & CC_TERMINATE) != 0) break;
            if (connector_checkrefresh(cc, 1) == 1) {
                // The pause must not use up the caller's time.
                deadline_init_usecs(static_cast<int>(left.tv_sec), static_cast<int>(left.tv_usec),
                                    deadline);
            }
            continue;
        }
        vbuf_append2(vbuf, piece, rc);
        if (vbuf_length(vbuf) >= goal) {
            result = 0;
            break;
        }
        // The first bytes restart the caller's deadline once, with the time it had on entry: with
        // 30 seconds given and the first byte after 20, the rest gets a full 30 again. Later
        // pieces do not extend it.
        if (first) {
            first = false;
            deadline_init_usecs(static_cast<int>(noted.tv_sec), static_cast<int>(noted.tv_usec),
                                deadline);
        }
    }
    fd_fb_release(fb);
    // -1 is used only inside the loop, for a read that ended early. With a goal of 14 and 11 bytes
    // in vbuf, the caller gets 3.
    if (result == -1) result = goal - vbuf_length(vbuf);
    return result;
}

}  // extern "C"
