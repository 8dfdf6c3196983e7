// trafficcc: the instance entry points of the traffic policy. The limiter,
// the named throttles, the flood filter and the notifiers are policy
// objects that know nothing of instances; these functions find an
// instance's objects in its connector's settings and apply them, and the
// alert router registered here routes the policy's alert messages.
#include "core/route/trafficcc.h"

#include <cstring>
#include <string>

#include "core/connector/connector.h"
#include "core/connector/connutil.h"
#include "core/route/intake.h"
#include "core/queue/qeutil.h"
#include "core/connector/svcjournal.h"
#include "core/user/usersession.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "message/qe.h"
#include "policy/accesstype.h"
#include "policy/flood.h"
#include "policy/notify.h"
#include "policy/throttle.h"
#include "policy/throttling.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
// How long a user who flooded a destination is locked out.
constexpr int FLOOD_LOCK_SECS = 30;

const char *text_or_dash(const char *s) {
    return s != nullptr && *s != '\0' ? s : "-";
}

std::string username_of(connectorchild_t *cc) {
    std::string name;
    mutex_lock(cc->userlock);
    if (cc->au != nullptr && cc->username != nullptr) name = cc->username;
    mutex_unlock(cc->userlock);
    return name;
}

// The alert message: made as if received on the instance, addressed to the
// notifier's destination through its carrying connector, and handed to the
// alert thread.
struct alert_arg_t {
    connectorchild_t *cc;
    std::string text;
};

void make_alert(const notifier_t *n, void *arg) {
    auto *a = static_cast<alert_arg_t *>(arg);
    if (connector_getbyname(n->connector.c_str()) == nullptr) {
        xlog(LOGC | XLOG_DEBUG, traffic_msg::NO_CARRIER, "notify", a->cc->nameno,
             n->connector.c_str());
        return;
    }
    QE *qe = connector_createqe(a->cc);
    if (qe == nullptr) return;
    qe_option_replace2(qe, QSP_KW_MESSAGE, a->text.data(), static_cast<int>(a->text.size()));
    qe_option_replace(qe, QSP_KW_ROUTE, n->connector.c_str());
    qe_option_replace(qe, QSP_KW_DESTADDR, n->destaddr.c_str());
    for (const auto &o : n->options)
        if (o.first > 0)
            qe_option_replace2(qe, o.first, o.second.data(), static_cast<int>(o.second.size()));
    notify_post(qe, a->cc->connector != nullptr ? a->cc->connector->name : "");
}

void fire(connectorchild_t *cc, const connector_settings_t *cs, int type, long size,
          std::string text) {
    alert_arg_t a{cc, std::move(text)};
    notify_fire(cs->notifiers, type, size, make_alert, &a);
}

// Runs on the alert thread.
void route_alert(QE *qe, const char *origin) {
    const char *route = qe_option_get(qe, QSP_KW_ROUTE);
    connector_t *dest = route != nullptr ? connector_getbyname(route) : nullptr;
    connector_t *from = connector_getbyname(origin);
    connectorchild_t *cc =
        from != nullptr ? from->dummychild : (dest != nullptr ? dest->dummychild : nullptr);
    if (dest == nullptr || cc == nullptr) {
        qe_free(qe);  // the carrier went away since
        return;
    }
    connector_routeto(cc, qe, DOROUTE_FLAGS_MESSAGE, dest, nullptr);
}

int connector_exists(const char *name) {
    return connector_getbyname(name) != nullptr ? 1 : 0;
}

// The policy's hooks into the core, set before main runs: the tables are
// constant-initialised and this module is linked wherever the notify entry
// points are called.
struct register_hooks {
    register_hooks() {
        notify_set_router(route_alert, qe_free);
        throttling_set_connector_lookup(connector_exists);
    }
} registered;

}  // namespace

extern "C" {

void throttle_control_cc(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr) return;
    xlog(LOGC | XLOG_DEBUG2, traffic_msg::ENTER, __func__, cc->nameno);
    // The user's own limiter (THROUGHPUT of the user, or of its table row)
    // first; the connector's applies to every instance of the connector. A
    // re-read of the row may create the limiter, so it is read under the
    // user's lock; it lives as long as the record, which this session keeps.
    throttle_t *own = nullptr;
    const char *user = nullptr;
    cc_read_au(cc, [&](const accessuser_t *au) {
        own = au->throttle;
        user = au->user;
    });
    if (own != nullptr) throttle_check2(own, THROTTLETYPE_RECEIVE, nullptr, user, cc_stopping, cc);
    connector_settings_ref cs(cc->connector);
    if (!cs || cs->throttle == nullptr) return;
    throttle_check2(cs->throttle, THROTTLETYPE_RECEIVE, cc->connector->name, nullptr, cc_stopping,
                    cc);
}

int cc_throttle_control_send(connectorchild_t *cc, throttle_t *throttle) {
    if (cc == nullptr || throttle == nullptr) return 0;
    return throttle_check2(throttle, THROTTLETYPE_SEND,
                           cc->connector != nullptr ? cc->connector->name : nullptr, nullptr,
                           cc_stopping, cc);
}

int flood_isok(connectorchild_t *cc, QE *qe, time_t now) {
    if (policy_overrides.flood != nullptr) return policy_overrides.flood(cc, qe, now);
    if (cc == nullptr || cc->connector == nullptr) return 0;
    connector_settings_ref cs(cc->connector);
    auto *flood = cs ? static_cast<flood_t *>(cs->flood_filter) : nullptr;
    if (flood == nullptr) return 0;
    const char *dest = qe_option_get(qe, QSP_KW_DESTADDR);
    if (dest == nullptr) return 8;
    xlog(LOGC | XLOG_DEBUG2, traffic_msg::FLOOD_CHECK, __func__, cc->nameno, qe_id_s(qe), dest);
    if (flood_check(flood, dest, now) == 0) return 0;
    notify_flood(cc, dest);
    cc_setflags(cc, CC_UNBIND);
    mutex_lock(cc->userlock);
    if (cc->au != nullptr) access_lock_user(static_cast<accessuser_t *>(cc->au), FLOOD_LOCK_SECS);
    mutex_unlock(cc->userlock);
    return 8;
}

void notify_state_change(connectorchild_t *cc, int new_state) {
    if (cc == nullptr || cc->connector == nullptr) return;
    connector_settings_ref cs(cc->connector);
    if (!cs) return;
    const int n = notifier_count(cs->notifiers, NOTIFIER_STATE_CHANGE);
    xlog(LOGC | XLOG_DEBUG, traffic_msg::STATE_CHANGED, __func__, cc->nameno, new_state, n);
    if (n == 0) return;
    fire(cc, cs.get(), NOTIFIER_STATE_CHANGE, 0,
         std::string("Connector instance ") + cc->nameno + " has new state " +
             connector_getstatestr(new_state) + ".\n");
}

void notify_queue_size(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr) return;
    connector_settings_ref cs(cc->connector);
    if (!cs || notifier_count(cs->notifiers, NOTIFIER_QUEUE_SIZE_OVER) == 0) return;
    xlog(LOGC | XLOG_DEBUG, traffic_msg::QUEUE_CHANGED, __func__, cc->nameno,
         notifier_count(cs->notifiers, NOTIFIER_QUEUE_SIZE_OVER));
    // The entry being added counts.
    const long size = connector_queuesize(cc->connector, get_timing_secs(nullptr), 1) + 1;
    fire(cc, cs.get(), NOTIFIER_QUEUE_SIZE_OVER, size,
         std::string("Connector ") + cc->connector->name + " has queue size " +
             std::to_string(size) + ".\n");
}

void notify_flood(connectorchild_t *cc, const char *destaddr) {
    if (cc == nullptr || cc->connector == nullptr) return;
    const std::string user = username_of(cc);
    xlog(LOGC | XLOG_DEBUG, traffic_msg::FLOODING, __func__, cc->nameno, user.c_str(),
         destaddr != nullptr ? destaddr : "");
    connector_settings_ref cs(cc->connector);
    if (!cs || notifier_count(cs->notifiers, NOTIFIER_FLOOD) == 0) return;
    std::string text = "Flooding";
    if (!user.empty()) text += " by " + user;
    text += std::string(" on ") + cc->nameno + " to destination " +
            (destaddr != nullptr ? destaddr : "") + ".\n";
    fire(cc, cs.get(), NOTIFIER_FLOOD, 0, std::move(text));
}

void notify_throttle(connectorchild_t *cc, const char *text) {
    svcjournal_add("notify_throttle %s %s", cc != nullptr ? cc->nameno : "-", text_or_dash(text));
    if (cc == nullptr || cc->connector == nullptr) return;
    xlog(LOGC | XLOG_DEBUG2, traffic_msg::THROTTLE_ACTIVATED, __func__, cc->nameno,
         text != nullptr ? text : "");
    connector_settings_ref cs(cc->connector);
    if (!cs || notifier_count(cs->notifiers, NOTIFIER_THROTTLE) == 0) return;
    fire(cc, cs.get(), NOTIFIER_THROTTLE, 0,
         std::string("Throttling policy ") + (text != nullptr ? text : "") + " activated on " +
             cc->nameno + ".\n");
}

}  // extern "C"
