// userlogin: the login of a user on a connector instance, the release of a
// user's session and the connector's USERS file, on the policy's user table
// (policy/accesstype.h: auh_t, accessuserholder_*).
#include <netdb.h>

#include <cstdlib>
#include <string>

#include "core/connector/connector.h"
#include "core/connector/connlog.h"
#include "core/user/usersession.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "policy/access.h"
#include "policy/accesstype.h"
#include "policy/loginguard.h"
#include "policy/usertable.h"
#include "policy/ipaccess.h"
#include "foundation/io.h"
#include "foundation/ssl.h"

namespace userlogin_msg {
constexpr const char *LOGIN = "%s: %s username `%s' password `%s' remoteip `%s'\n";
constexpr const char *INVALID_LOGIN = "Invalid login/password";
constexpr const char *ACCESS_DENIED = "Access denied";
constexpr const char *INVALID_CREDITS = "Invalid credits";
// Only the log says why; the client gets the wrong-password answer.
constexpr const char *LOCKED = "Invalid login/password (locked out)";
constexpr const char *FAILED = "%s: %s login failed for user `%s' from IP %s port %s: %s\n";
}  // namespace userlogin_msg

namespace {

constexpr int LOGC = XLOG_CONNECTOR;

const char *cname(const connector_t *c) {
    return c != nullptr && c->name != nullptr ? c->name : "";
}

const char *result_text(int ret) {
    switch (ret) {
        case ACCESS_LOGIN_INVALID:
            return userlogin_msg::INVALID_LOGIN;
        case ACCESS_CREDIT_INSUFFICIENT:
            return userlogin_msg::INVALID_CREDITS;
        default:
            return userlogin_msg::ACCESS_DENIED;
    }
}

bool has_table(auh_t *auh) {
    if (auh == nullptr) return false;
    mutex_lock(auh->lock);
    bool db = auh->dbname != nullptr;
    mutex_unlock(auh->lock);
    return db;
}

// What the user table's checks need of the instance's connection.
struct peer_holder_t {
    std::string remoteip;
    char fp[SSL_PEER_CERT_SIZE] = "";
    userlogin_peer_t peer{};
};

void fill_peer(connectorchild_t *cc, peer_holder_t *h, bool with_address) {
    mutex_lock(cc->userlock);
    if (cc->remoteip != nullptr) h->remoteip = cc->remoteip;
    mutex_unlock(cc->userlock);
    h->peer.connname = cname(cc->connector);
    h->peer.nameno = cc->nameno != nullptr ? cc->nameno : "";
    h->peer.remoteip = h->remoteip.c_str();
    h->peer.addr = with_address && cc->remoteaddr.addrlen > 0 ? &cc->remoteaddr : nullptr;
    if (cc->FD != nullptr && cc->FD->ssl != nullptr && ssl_get_peer_cert(cc->FD->ssl, h->fp) == 1)
        h->peer.peer_fp = h->fp;
}

void peer_address(connectorchild_t *cc, std::string *remoteip, std::string *port) {
    mutex_lock(cc->userlock);
    if (cc->remoteip != nullptr) *remoteip = cc->remoteip;
    if (cc->remoteport != nullptr) *port = cc->remoteport;
    mutex_unlock(cc->userlock);
}

// A refused login in the logs: the repeated-message entry and one line per
// session, whatever the protocol.
void report_failure(connectorchild_t *cc, const char *user, const std::string &remoteip,
                    const std::string &port, int ret, bool locked) {
    const char *connname = cname(cc->connector);
    std::string text = std::string("accessuser_login2: ") + result_text(ret) + " on connector " +
                       connname + " from IP " + remoteip;
    if (user != nullptr && *user != '\0') text += std::string(" by username ") + user;
    periodic_entry_text(cc, LOGC, text.c_str());
    // Each failed login is seen with its address (repeats on one
    // connection are summarised).
    cc_xlog_repeated(cc, 0, LOGC | XLOG_WARNING, userlogin_msg::FAILED, "accessuser_login2",
                     cc->nameno != nullptr ? cc->nameno : "", user != nullptr ? user : "",
                     remoteip.c_str(), port.c_str(),
                     locked ? userlogin_msg::LOCKED : result_text(ret));
}

// The login of every protocol. Failed logins of a connector with users are
// counted per name and per peer address (loginguard); a locked name or
// address is answered as a wrong password without checking it, and every
// failure is answered only after the failure delay, with no lock held, so
// a client cannot try passwords faster than that.
int login(connectorchild_t *cc, const char *user, const login_proof_t *proof, int flags,
          bool credit_test, const char *credits_column, const char *impersonated = nullptr) {
    if (cc == nullptr) return ACCESS_LOGIN_DENIED;
    const char *nameno = cc->nameno != nullptr ? cc->nameno : "";
    const char *password = proof != nullptr ? proof->password : nullptr;
    std::string remoteip, port;
    peer_address(cc, &remoteip, &port);
    xlog(LOGC | XLOG_DEBUG, userlogin_msg::LOGIN, "accessuser_login2", nameno,
         user != nullptr ? user : "", log_mask_text(password), remoteip.c_str());
    connector_logout(cc);

    const char *connname = cname(cc->connector);
    accessuser_t *found = nullptr;
    auh_t *auh = cc->connector != nullptr ? cc->connector->auh : nullptr;
    const bool guarded = accessuserholder_has_users(auh) != 0;
    bool locked = guarded && loginguard_locked(connname, user, remoteip.c_str()) != 0;
    int ret = ACCESS_LOGIN_INVALID;
    if (!locked && has_table(auh)) {
        peer_holder_t ph;
        fill_peer(cc, &ph, true);
        ret = usertable_login(auh, &ph.peer, user, proof, impersonated, &found);
    } else if (!locked) {
        ret = accessuserholder_check_proof(auh, user, proof, nameno, connname, remoteip.c_str(),
                                           &found);
        // A user bound to its client certificate: checked where the
        // connection has one.
        peer_holder_t ph;
        if (ret == ACCESS_LOGIN_OK && found != nullptr) fill_peer(cc, &ph, false);
        if (ret == ACCESS_LOGIN_OK && found != nullptr &&
            accessuser_cert_ok(found, ph.peer.peer_fp) == 0) {
            xlog(LOGC | XLOG_WARNING, "%s: %s Invalid SSL certificate for user `%s'\n",
                 "access_validate2", nameno, found->user);
            accessuser_release(cc, found);
            found = nullptr;
            ret = ACCESS_LOGIN_DENIED;
        }
    }
    if (ret == ACCESS_LOGIN_OK && credit_test) {
        // The credit test reads the instance's user: attach it first, and
        // a refusal here leaves the session uncounted.
        if (found != nullptr) connector_set_au(cc, found);
        ret = access_checkcredit_for_pdus(cc, 1, credits_column);
        if (ret != ACCESS_LOGIN_OK) {
            if (found != nullptr) connector_logout(cc);
            found = nullptr;
        }
    }

    if (ret != ACCESS_LOGIN_OK) {
        report_failure(cc, user, remoteip, port, ret, locked);
        // A refused credit test is no guessed password.
        if (guarded && !locked && ret != ACCESS_CREDIT_INSUFFICIENT)
            loginguard_failed(connname, user, remoteip.c_str());
    } else {
        if (guarded) loginguard_succeeded(connname, user);
        if (found != nullptr && !credit_test) connector_set_au(cc, found);
        cc_setstate(cc, ZUVTHREADSTATE_BOUND);
    }
    if ((flags & ACCESSUSER_LOGIN_NO_EVENT) == 0)
        connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc,
                      logdata_create2(ret == ACCESS_LOGIN_OK ? LOGDATA_OK : 0, ret,
                                      user != nullptr ? user : ""));
    if (ret != ACCESS_LOGIN_OK && guarded && ret != ACCESS_CREDIT_INSUFFICIENT) loginguard_delay();
    return ret;
}

}  // namespace

extern "C" {

int accessuser_load(connector_t *connector, const char *filename) {
    if (connector == nullptr) return -1;
    return accessuserholder_load(&connector->auh, cname(connector), filename);
}

int accessuser_reload_users(connector_t *connector, const char *filename) {
    if (connector == nullptr) return -1;
    return accessuserholder_reload(&connector->auh, cname(connector), filename);
}

void accessuser_release(connectorchild_t *cc, accessuser_t *au) {
    // A test standing in for the users' rules sees the release.
    if (policy_overrides.release != nullptr) {
        policy_overrides.release(cc, au);
        return;
    }
    // A credit reserved for a message that was never charged goes back.
    if (cc != nullptr) access_credit_release(cc);
    if (au == nullptr) return;
    auh_t *auh = cc != nullptr && cc->connector != nullptr ? cc->connector->auh : nullptr;
    accessuserholder_release(auh, au, cc != nullptr ? cc->nameno : nullptr);
}

accessuser_t *cc_get_au(connectorchild_t *cc) {
    if (cc == nullptr) return nullptr;
    mutex_lock(cc->userlock);
    auto *au = static_cast<accessuser_t *>(cc->au);
    mutex_unlock(cc->userlock);
    return au;
}

}  // extern "C"

void cc_read_au(connectorchild_t *cc, const std::function<void(const accessuser_t *au)> &read) {
    if (cc == nullptr) return;
    mutex_lock(cc->userlock);
    if (auto *au = static_cast<accessuser_t *>(cc->au)) {
        mutex_lock(au->lock);
        read(au);
        mutex_unlock(au->lock);
    }
    mutex_unlock(cc->userlock);
}

extern "C" {

int accessuser_login(connectorchild_t *cc, const char *user, const char *password) {
    return accessuser_login_wire(cc, user, password, 0);
}

int accessuser_login_wire(connectorchild_t *cc, const char *user, const char *password,
                          int password_max) {
    const login_proof_t proof{password, password_max, nullptr, nullptr};
    return login(cc, user, password != nullptr ? &proof : nullptr, 0, false, nullptr);
}

int accessuser_login_challenge(connectorchild_t *cc, const char *user, const char *challenge,
                               const char *digest) {
    const login_proof_t proof{nullptr, 0, challenge != nullptr ? challenge : "",
                              digest != nullptr ? digest : ""};
    return login(cc, user, &proof, 0, false, nullptr);
}

int accessuser_login_own(connectorchild_t *cc, const char *user, int proven, const char *password) {
    if (cc == nullptr) return ACCESS_LOGIN_DENIED;
    std::string remoteip, port;
    peer_address(cc, &remoteip, &port);
    connector_logout(cc);
    const char *connname = cname(cc->connector);
    // The account has no record to count failures in: the guard is its
    // only defence against guessing, whether or not the connector has users.
    const bool locked = loginguard_locked(connname, user, remoteip.c_str()) != 0;
    const int ret = proven != 0 && !locked ? ACCESS_LOGIN_OK : ACCESS_LOGIN_DENIED;
    if (ret == ACCESS_LOGIN_OK && password != nullptr && cc->connector != nullptr &&
        accessuserholder_has_users(cc->connector->auh) != 0)
        return accessuser_login(cc, user, password);
    if (ret == ACCESS_LOGIN_OK) {
        loginguard_succeeded(connname, user);
        connector_set_username(cc, user);
        cc_setstate(cc, ZUVTHREADSTATE_BOUND);
    } else {
        report_failure(cc, user, remoteip, port, ret, locked);
        if (!locked) loginguard_failed(connname, user, remoteip.c_str());
    }
    connector_log(
        XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc,
        logdata_create2(ret == ACCESS_LOGIN_OK ? LOGDATA_OK : 0, ret, user != nullptr ? user : ""));
    if (ret != ACCESS_LOGIN_OK) loginguard_delay();
    return ret;
}

int accessuser_login2(connectorchild_t *cc, const char *user, const char *password,
                      const char *impersonated, int flags, const char *credits_column) {
    // Only users of a user table may be impersonated: elsewhere a request
    // naming one is refused.
    if (impersonated != nullptr && *impersonated != '\0' &&
        (cc == nullptr || cc->connector == nullptr || !has_table(cc->connector->auh))) {
        if (cc != nullptr) {
            connector_logout(cc);
            loginguard_delay();
        }
        return ACCESS_LOGIN_DENIED;
    }
    const login_proof_t proof{password, 0, nullptr, nullptr};
    return login(cc, user, password != nullptr ? &proof : nullptr, flags, true, credits_column,
                 impersonated);
}

int accessuser_recheck(connectorchild_t *cc, const char *password) {
    accessuser_t *au = cc_get_au(cc);
    if (au == nullptr || password == nullptr) return ACCESS_LOGIN_OK;
    const char *connname = cname(cc->connector);
    std::string remoteip, port;
    mutex_lock(cc->userlock);
    if (cc->remoteip != nullptr) remoteip = cc->remoteip;
    if (cc->remoteport != nullptr) port = cc->remoteport;
    mutex_unlock(cc->userlock);
    const bool guarded = cc->connector != nullptr && accessuserholder_has_users(cc->connector->auh);
    const bool locked = guarded && loginguard_locked(connname, au->user, remoteip.c_str()) != 0;
    auh_t *auh = cc->connector != nullptr ? cc->connector->auh : nullptr;
    bool ok = false;
    if (!locked && has_table(auh)) {
        peer_holder_t ph;
        fill_peer(cc, &ph, false);
        const login_proof_t proof{password, 0, nullptr, nullptr};
        ok = usertable_proof_ok(auh, &ph.peer, au->user, &proof) != 0;
    } else if (!locked) {
        ok = accessuserholder_password_ok(auh, au, password) != 0;
    }
    if (ok) {
        if (guarded) loginguard_succeeded(connname, au->user);
        return ACCESS_LOGIN_OK;
    }
    cc_xlog_repeated(cc, 0, LOGC | XLOG_WARNING, userlogin_msg::FAILED, "accessuser_login2",
                     cc->nameno != nullptr ? cc->nameno : "", au->user, remoteip.c_str(),
                     port.c_str(), locked ? userlogin_msg::LOCKED : userlogin_msg::INVALID_LOGIN);
    if (guarded) {
        if (!locked) loginguard_failed(connname, au->user, remoteip.c_str());
        loginguard_delay();
    }
    return ACCESS_LOGIN_INVALID;
}

int accessuser_login_stands(connectorchild_t *cc) {
    accessuser_t *au = cc_get_au(cc);
    if (au == nullptr || cc->connector == nullptr) return 1;
    return accessuserholder_login_stands(cc->connector->auh, cname(cc->connector), au);
}

void connector_set_userdb(connector_t *connector, const char *dbname) {
    if (connector == nullptr) return;
    accessuserholder_set_userdb(&connector->auh, dbname);
}

accessuser_t *accessuser_getau(connectorchild_t *cc, const char *name) {
    if (policy_overrides.getau != nullptr) return policy_overrides.getau(cc, name);
    if (cc == nullptr || cc->connector == nullptr || name == nullptr || *name == '\0')
        return nullptr;
    peer_holder_t ph;
    fill_peer(cc, &ph, true);
    return usertable_getau(cc->connector->auh, &ph.peer, name);
}

accessuser_t *accessuser_getau_db(connectorchild_t *cc, const char *user, const char *password,
                                  int checkip, int check_password) {
    if (cc == nullptr || cc->connector == nullptr) return nullptr;
    peer_holder_t ph;
    fill_peer(cc, &ph, checkip != 0);
    return usertable_read(cc->connector->auh, &ph.peer, user,
                          check_password != 0 ? (password != nullptr ? password : "") : nullptr);
}

int accessuser_getau_info(connectorchild_t *cc, const char *user, accessuser_info_t *out) {
    if (cc == nullptr || cc->connector == nullptr) return -1;
    peer_holder_t ph;
    fill_peer(cc, &ph, false);
    return usertable_getau_info(cc->connector->auh, &ph.peer, user, out);
}

int accessuser_reload(connectorchild_t *cc, accessuser_t *au, const char *creditsql) {
    if (cc == nullptr || cc->connector == nullptr) return 0;
    return usertable_reload(cc->connector->auh, cname(cc->connector), au, creditsql);
}

void accessuser_load_ipaccess(connector_t *connector, accessuser_t *au, time_t now) {
    if (connector == nullptr) return;
    usertable_load_ipaccess(connector->auh, cname(connector), au, now);
}

// For a user already found by name (SMTP): the login's checks without the
// re-read; one more session on success.
int access_validate(connectorchild_t *cc, accessuser_t *au) {
    if (cc == nullptr || cc->connector == nullptr || au == nullptr) return ACCESS_LOGIN_DENIED;
    peer_holder_t ph;
    fill_peer(cc, &ph, true);
    return usertable_validate(cc->connector->auh, &ph.peer, au, 0, 1);
}

// Routes of the users that name no connector (--verify).
void accessuser_verify(auh_t *auh) {
    if (auh == nullptr) return;
    struct check_t {
        static void one(void *value, void *) {
            auto *au = static_cast<accessuser_t *>(value);
            // A table user's re-read replaces these texts under its lock.
            auto copy = [](const char *s) { return std::string(s != nullptr ? s : ""); };
            mutex_lock(au->lock);
            const struct {
                std::string route;
                const char *what;
            } routes[] = {{copy(au->route), ""},
                          {copy(au->routedlr), " DLR"},
                          {copy(au->routesat), " SAT replies"}};
            mutex_unlock(au->lock);
            for (const auto &r : routes)
                if (!r.route.empty() && connector_getbyname(r.route.c_str()) == nullptr)
                    xlog(XLOG_WARNING, "%s: Route%s to undefined connector %s for user %s\n",
                         "accessuser_verify", r.what, r.route.c_str(), au->user);
        }
    };
    mutex_lock(auh->lock);
    tree_foreach(auh->accessusers, check_t::one, nullptr);
    mutex_unlock(auh->lock);
}

// An address locked out for failed logins may not even connect: it would
// only hold an instance while its logins wait out the delay. A connector
// with a user table admits only addresses some user may come from (or that
// an AUTHIP entry names).
int access_ok_for_anybody(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr) return 1;
    auh_t *auh = cc->connector->auh;
    if (accessuserholder_has_users(auh) == 0) return 1;
    char host[NI_MAXHOST] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&cc->remoteaddr.addr),
                    cc->remoteaddr.addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return 1;
    if (loginguard_address_locked(host) != 0) return 0;
    if (!has_table(auh)) return 1;
    char port[NI_MAXSERV] = "";
    getnameinfo(reinterpret_cast<const sockaddr *>(&cc->remoteaddr.addr), cc->remoteaddr.addrlen,
                nullptr, 0, port, sizeof port, NI_NUMERICSERV);
    if (accessuserholder_authip_known(auh, host, atoi(port)) != 0) return 1;
    dbprofile_t *profile = accessuserholder_profile(auh, cname(cc->connector));
    if (profile == nullptr) return 1;
    return ipaccess_ok_for_anybody(profile, &cc->remoteaddr, cname(cc->connector));
}

// A connection from an address and port a user's AUTHIP names is that
// user's session from the start (no password, certificate or lock-out).
void access_autologin(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr) return;
    std::string ip, port;
    mutex_lock(cc->userlock);
    if (cc->remoteip != nullptr) ip = cc->remoteip;
    if (cc->remoteport != nullptr) port = cc->remoteport;
    mutex_unlock(cc->userlock);
    accessuser_t *au =
        accessuserholder_autologin(cc->connector->auh, ip.c_str(), atoi(port.c_str()));
    if (au == nullptr) return;
    connector_set_au(cc, au);
    cc_setstate(cc, ZUVTHREADSTATE_BOUND);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create2(LOGDATA_OK, 0, au->user));
}

}  // extern "C"
