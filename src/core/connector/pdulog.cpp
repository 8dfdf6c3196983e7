// pdulog: PDU log decisions, rows and connection lines. See pdulog.h.
#include "core/connector/pdulog.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/connector/connector.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "store/db.h"

namespace {

// The calling thread's identifier: its 8 bytes, least significant first.
void append_thread_id(std::string &out) {
    static const char digits[] = "0123456789ABCDEF";
    // pthread_t is an opaque type whose size varies by platform, so its bytes are copied rather
    // than converted. At most 8 are taken, and a shorter identifier leaves the rest zero.
    uint64_t id = 0;
    const pthread_t self = pthread_self();
    memcpy(&id, &self, sizeof self < sizeof id ? sizeof self : sizeof id);
    // Takes the lowest byte first, with two digits for each: an id of 0x1234 gives
    // "3412000000000000".
    for (int i = 0; i < 8; i++) {
        const unsigned byte = static_cast<unsigned>(id >> (8 * i)) & 0xffu;
        out += digits[byte >> 4];
        out += digits[byte & 0xf];
    }
}

// The caller passes no length, so it is derived from the address family. Null, a family other than
// IPv4 or IPv6, or a failed conversion gives an empty string, which peer_text leaves out.
std::string numeric_address(const struct sockaddr *addr) {
    if (addr == nullptr) return {};
    socklen_t len = 0;
    if (addr->sa_family == AF_INET)
        len = sizeof(struct sockaddr_in);
    else if (addr->sa_family == AF_INET6)
        len = sizeof(struct sockaddr_in6);
    else
        return {};
    char host[NI_MAXHOST];
    // NI_NUMERICHOST keeps this to formatting the address, so logging does not wait for a name
    // lookup.
    if (getnameinfo(addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return {};
    return host;
}

// Builds the peer as address, port and, where it adds something, the numeric address. "::1" with
// port "2775" becomes "[::1]:2775". All three inputs may be missing; the result is then empty and
// callers drop the words around it.
std::string peer_text(const char *remoteip, const struct sockaddr *addr, const char *remoteport) {
    std::string peer;
    const std::string ip = remoteip != nullptr ? remoteip : "";
    // An IPv6 address contains colons itself; without the brackets the port could not be told
    // apart from its last group.
    if (ip.find(':') != std::string::npos)
        peer = "[" + ip + "]";
    else
        peer = ip;
    if (remoteport != nullptr && remoteport[0] != '\0') {
        peer += ':';
        peer += remoteport;
    }
    const std::string numeric = numeric_address(addr);
    // Added only when it differs from the given text, for instance when that is a host name, so
    // that the same address is not printed twice.
    if (!numeric.empty() && numeric != ip) {
        if (!peer.empty()) peer += pdulog_msg::AT;
        peer += numeric;
    }
    return peer;
}

}  // namespace

extern "C" {

// Returns a bit mask of the destinations, file and database, decided independently of each other;
// 0 means log nothing. A non-zero result also proves that cc and its connector are not null, which
// connector_logpdu_connection relies on.
int connector_logpdu(connectorchild_t *cc) {
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (c == nullptr) return 0;
    int mask = 0;
    if (connector_get_loglevels(c, nullptr) > XLOG_INFO ||
        (connector_getflags(c, 0) & CONNECTOR_F0_LOGPDU) != 0)
        mask |= CONNECTOR_LOGPDU_FILE;
    if ((connector_getflags(c, 1) & CONNECTOR_F1_LOGPDUDB) != 0) {
        if (db_defaultprofile() != nullptr) {
            mask |= CONNECTOR_LOGPDU_DB;
        } else {
            // Cleared by whoever sees it first, so one warning per setting.
            mutex_lock(c->flaglock);
            // fetch_and returns the flags as they were before clearing. If two threads arrive
            // together, only one still finds the bit set and warns.
            const bool was_set =
                (c->flags2.fetch_and(~CONNECTOR_F1_LOGPDUDB) & CONNECTOR_F1_LOGPDUDB) != 0;
            mutex_unlock(c->flaglock);
            if (was_set) xlog(XLOG_WARNING, pdulog_msg::NO_PROFILE, __func__, c->name);
        }
    }
    return mask;
}

// Writes one row to the default profile's database, or nothing when there is no connector, profile
// or connection. A negative trn or status means "none" and is left out of the statement; 0 is a
// real value and is stored.
void connector_logpdu_db_buf(connectorchild_t *cc, int incoming, int trn, int status,
                             const vbuf_t *cmdbuf, const void *pdubuf, int pdulen) {
    if (cc == nullptr || cc->connector == nullptr) return;
    dbprofile_t *profile = db_defaultprofile();
    if (profile == nullptr) return;
    DBH *dbh = dbh_fetch(profile);
    if (dbh == nullptr) return;

    // What the thread masks in its lines is masked in the row as well.
    vbuf_t operation, pdu, created, sql;
    vbuf_init0(&operation);
    vbuf_init0(&pdu);
    vbuf_init0(&created);
    vbuf_init3(&sql, 512, 512);
    // Both texts are copied first because masking changes the buffer in place; the caller's
    // command and PDU stay as they were.
    vbuf_append2(&operation, vbuf_notnull(cmdbuf), vbuf_length(cmdbuf));
    log_mask_vbuf(&operation);
    if (pdubuf != nullptr && pdulen > 0) vbuf_append2(&pdu, pdubuf, pdulen);
    log_mask_vbuf(&pdu);

    time_t secs = 0;
    long msecs = 0;
    xgettime(&secs, &msecs);
    calc_prototime(&created, secs, -1, nullptr, 0);

    vbuf_append(&sql, "INSERT INTO ");
    db_appendtablename(&sql, pdulog_msg::TABLE);
    vbuf_append(&sql, pdulog_msg::INSERT_COLUMNS);
    // These two conditions must match the ones in the value list below, in the same order.
    // Otherwise the columns and values no longer line up.
    if (trn >= 0) vbuf_append(&sql, ", trn");
    if (status >= 0) vbuf_append(&sql, ", status");
    vbuf_append(&sql, ", pdu) VALUES (");
    db_append_vbuf(dbh, &sql, &created);
    vbuf_append(&sql, ", ");
    db_appendint(dbh, &sql, msecs);
    vbuf_append(&sql, ", ");
    db_appendstring(dbh, &sql, incoming ? pdulog_msg::READ : pdulog_msg::WRITE);
    vbuf_append(&sql, ", ");
    db_appendstring(dbh, &sql, cc->connector->name);
    vbuf_append(&sql, ", ");
    db_appendint(dbh, &sql, cc->instance);
    vbuf_append(&sql, ", ");
    db_append_vbuf(dbh, &sql, &operation);
    if (trn >= 0) {
        vbuf_append(&sql, ", ");
        db_appendint(dbh, &sql, trn);
    }
    if (status >= 0) {
        vbuf_append(&sql, ", ");
        db_appendint(dbh, &sql, status);
    }
    vbuf_append(&sql, ", ");
    // Passed with its length as binary data, because a PDU may contain zero bytes that would end a
    // string early.
    db_appendbinary(dbh, &sql, vbuf_tostring(&pdu), vbuf_length(&pdu));
    vbuf_append(&sql, ")");
    int err = 0;
    // The literals are already in the connection's character set.
    db_exec(dbh, &sql, CHARCODE_ISO88591, &err);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    vbuf_freeptr(&created);
    vbuf_freeptr(&pdu);
    vbuf_freeptr(&operation);
}

void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const vbuf_t *cmdbuf, const vbuf_t *pdubuf) {
    connector_logpdu_db_buf(cc, incoming, trn, status, cmdbuf, vbuf_notnull(pdubuf),
                            vbuf_length(pdubuf));
}

// Builds one line of text from parts and sends it to whichever destinations connector_logpdu
// chose. For a connect, direction and error select the wording: an outgoing one without error
// reads CONNECTED, TO, peer, the SSL version if given, then the thread. Events other than connect
// and disconnect are ignored.
void connector_logpdu_connection(connectorchild_t *cc, connector_event_t event, int incoming,
                                 int error, const char *remoteip, const struct sockaddr *addr,
                                 const char *remoteport, const vbuf_t *ssl_version) {
    if (event != CONNECTOR_EVENT_CONNECT && event != CONNECTOR_EVENT_DISCONNECT) return;
    const int mask = connector_logpdu(cc);
    if (mask == 0) return;
    const std::string peer = peer_text(remoteip, addr, remoteport);
    std::string text;
    if (event == CONNECTOR_EVENT_CONNECT) {
        text = incoming ? pdulog_msg::INCOMING
                        : (error != 0 ? pdulog_msg::CONNECTION : pdulog_msg::CONNECTED);
        if (!peer.empty()) {
            text += incoming ? pdulog_msg::FROM : pdulog_msg::TO;
            text += peer;
        }
        if (error != 0) {
            text += incoming ? pdulog_msg::REJECTED : pdulog_msg::FAILED;
            // The sign tells two kinds of code apart: a negative value is a negated errno, a
            // positive one is printed under the QSP_ERROR text. So -111 is logged as errno 111.
            // Widening before negating avoids overflow for the smallest int.
            if (error < 0) {
                text += pdulog_msg::ERRNO;
                text += std::to_string(-static_cast<int64_t>(error));
            } else {
                text += pdulog_msg::QSP_ERROR;
                text += std::to_string(error);
            }
        } else {
            if (incoming) text += pdulog_msg::ACCEPTED;
            if (vbuf_length(ssl_version) > 0) {
                text += pdulog_msg::SSL;
                text.append(vbuf_tostring(ssl_version),
                            static_cast<size_t>(vbuf_length(ssl_version)));
                text += pdulog_msg::SSL_END;
            }
            text += pdulog_msg::THREAD;
            append_thread_id(text);
        }
    } else {
        // A disconnect names only the peer, always with FROM; direction, error and SSL version are
        // not used.
        text = pdulog_msg::DISCONNECTED;
        if (!peer.empty()) {
            text += pdulog_msg::FROM;
            text += peer;
        }
    }
    connector_t *c = cc->connector;
    if (mask & CONNECTOR_LOGPDU_FILE)
        xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, XLOG_PDU + XLOG_INFO,
                 pdulog_msg::FILE_LINE, cc->nameno != nullptr ? cc->nameno : "", text.c_str());
    if (mask & CONNECTOR_LOGPDU_DB) {
        vbuf_t op;
        vbuf_init0(&op);
        vbuf_append2(&op, text.data(), static_cast<int>(text.size()));
        // The line goes in the operation column with an empty PDU, and the two -1 values leave trn
        // and status out. The direction is fixed at 0, so these rows carry the WRITE marker even
        // for an incoming connection.
        connector_logpdu_db_buf(cc, 0, -1, -1, &op, "", 0);
        vbuf_freeptr(&op);
    }
}

}  // extern "C"
