// userlogin: the login of a user on a connector instance, the release of a
// user's session and the connector's USERS file, on the policy's user table
// (policy/accesstype.h: auh_t, accessuserholder_*).
#include <netdb.h>

#include <cstdlib>
#include <string>

#include "core/connector.h"
#include "core/connlog.h"
#include "core/usersession.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "policy/access.h"
#include "policy/accesstype.h"
#include "policy/loginguard.h"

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

// The login of every protocol. Failed logins of a connector with users are
// counted per name and per peer address (loginguard); a locked name or
// address is answered as a wrong password without checking it, and every
// failure is answered only after the failure delay, with no lock held, so
// a client cannot try passwords faster than that.
int login(connectorchild_t *cc, const char *user, const char *password, int password_max, int flags,
          bool credit_test, const char *credits_column) {
    if (cc == nullptr) return ACCESS_LOGIN_DENIED;
    const char *nameno = cc->nameno != nullptr ? cc->nameno : "";
    std::string remoteip, port;
    mutex_lock(cc->userlock);
    if (cc->remoteip != nullptr) remoteip = cc->remoteip;
    if (cc->remoteport != nullptr) port = cc->remoteport;
    mutex_unlock(cc->userlock);
    {
        log_mask_scope mask(password);
        xlog(LOGC | XLOG_DEBUG, userlogin_msg::LOGIN, "accessuser_login2", nameno,
             user != nullptr ? user : "", password != nullptr ? password : "", remoteip.c_str());
    }
    connector_logout(cc);

    const char *connname = cname(cc->connector);
    accessuser_t *found = nullptr;
    auh_t *auh = cc->connector != nullptr ? cc->connector->auh : nullptr;
    const bool guarded = accessuserholder_has_users(auh) != 0;
    bool locked = guarded && loginguard_locked(connname, user, remoteip.c_str()) != 0;
    int ret = ACCESS_LOGIN_INVALID;
    if (!locked)
        ret = accessuserholder_check2(auh, user, password, password_max, nameno, connname,
                                      remoteip.c_str(), &found);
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
        std::string text = std::string("accessuser_login2: ") + result_text(ret) +
                           " on connector " + connname + " from IP " + remoteip;
        if (user != nullptr && *user != '\0') text += std::string(" by username ") + user;
        periodic_entry_text(cc, LOGC, text.c_str());
        // Each failed login is seen with its address (repeats on one
        // connection are summarised).
        cc_xlog_repeated(cc, 0, LOGC | XLOG_WARNING, userlogin_msg::FAILED, "accessuser_login2",
                         nameno, user != nullptr ? user : "", remoteip.c_str(), port.c_str(),
                         locked ? userlogin_msg::LOCKED : result_text(ret));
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

void accessuser_release(connectorchild_t *cc, accessuser_t *au) {
    // A test standing in for the users' rules sees the release.
    if (policy_overrides.release != nullptr) {
        policy_overrides.release(cc, au);
        return;
    }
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

int accessuser_login(connectorchild_t *cc, const char *user, const char *password) {
    return accessuser_login_wire(cc, user, password, 0);
}

int accessuser_login_wire(connectorchild_t *cc, const char *user, const char *password,
                          int password_max) {
    return login(cc, user, password, password_max, 0, false, nullptr);
}

int accessuser_login2(connectorchild_t *cc, const char *user, const char *password,
                      const char *impersonated, int flags, const char *credits_column) {
    // Only users read from a database table may be impersonated; none
    // exist yet, so a request naming one is refused.
    if (impersonated != nullptr && *impersonated != '\0') {
        if (cc != nullptr) {
            connector_logout(cc);
            loginguard_delay();
        }
        return ACCESS_LOGIN_DENIED;
    }
    return login(cc, user, password, 0, flags, true, credits_column);
}

// An address locked out for failed logins may not even connect: it would
// only hold an instance while its logins wait out the delay. Table users
// and AUTHIP do not exist yet, so nothing else refuses here.
int access_ok_for_anybody(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr) return 1;
    if (accessuserholder_has_users(cc->connector->auh) == 0) return 1;
    char host[NI_MAXHOST] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&cc->remoteaddr.addr),
                    cc->remoteaddr.addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return 1;
    return loginguard_address_locked(host) != 0 ? 0 : 1;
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
