// userlogin: the login of a user on a connector instance, the release of a
// user's session and the connector's USERS file, on the policy's user table
// (policy/accesstype.h: auh_t, accessuserholder_*).
#include <string>

#include "core/connector.h"
#include "core/connlog.h"
#include "core/usersession.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "policy/accesstype.h"

namespace userlogin_msg {
constexpr const char *LOGIN = "%s: %s username `%s' password `%s' remoteip `%s'\n";
constexpr const char *INVALID_LOGIN = "Invalid login/password";
constexpr const char *ACCESS_DENIED = "Access denied";
constexpr const char *FAILED = "%s: %s login failed for user `%s' from IP %s port %s: %s\n";
}  // namespace userlogin_msg

namespace {

constexpr int LOGC = XLOG_CONNECTOR;

const char *cname(const connector_t *c) {
    return c != nullptr && c->name != nullptr ? c->name : "";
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
    if (cc == nullptr) return ACCESS_LOGIN_DENIED;
    const char *nameno = cc->nameno != nullptr ? cc->nameno : "";
    std::string remoteip;
    mutex_lock(cc->userlock);
    if (cc->remoteip != nullptr) remoteip = cc->remoteip;
    mutex_unlock(cc->userlock);
    {
        log_mask_scope mask(password);
        xlog(LOGC | XLOG_DEBUG, userlogin_msg::LOGIN, "accessuser_login2", nameno,
             user != nullptr ? user : "", password != nullptr ? password : "", remoteip.c_str());
    }
    connector_logout(cc);

    accessuser_t *found = nullptr;
    auh_t *auh = cc->connector != nullptr ? cc->connector->auh : nullptr;
    int ret = accessuserholder_check2(auh, user, password, password_max, nameno,
                                      cname(cc->connector), remoteip.c_str(), &found);

    if (ret != ACCESS_LOGIN_OK) {
        std::string text = std::string("accessuser_login2: ") +
                           (ret == ACCESS_LOGIN_INVALID ? userlogin_msg::INVALID_LOGIN
                                                        : userlogin_msg::ACCESS_DENIED) +
                           " on connector " + cname(cc->connector) + " from IP " + remoteip;
        if (user != nullptr && *user != '\0') text += std::string(" by username ") + user;
        periodic_entry_text(cc, LOGC, text.c_str());
        // Until logins are locked out, each failed one is seen with its
        // address (repeats on one connection are summarised).
        std::string port;
        mutex_lock(cc->userlock);
        if (cc->remoteport != nullptr) port = cc->remoteport;
        mutex_unlock(cc->userlock);
        cc_xlog_repeated(cc, 0, LOGC | XLOG_WARNING, userlogin_msg::FAILED, "accessuser_login2",
                         nameno, user != nullptr ? user : "", remoteip.c_str(), port.c_str(),
                         ret == ACCESS_LOGIN_INVALID ? userlogin_msg::INVALID_LOGIN
                                                     : userlogin_msg::ACCESS_DENIED);
    } else {
        if (found != nullptr) connector_set_au(cc, found);
        cc_setstate(cc, ZUVTHREADSTATE_BOUND);
    }
    connector_log(
        XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc,
        logdata_create2(ret == ACCESS_LOGIN_OK ? LOGDATA_OK : 0, ret, user != nullptr ? user : ""));
    return ret;
}

}  // extern "C"
