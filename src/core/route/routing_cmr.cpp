// routing_cmr: the concatenated-message route memory. The first routed part
// of a long message from a connector with CMR leaves the connector and the
// target it went to; the later parts follow it, so the handset can join
// them. Entries are keyed on reference, destination and sender: two
// messages that differ in any of them never share an entry.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "core/connector/connector.h"
#include "core/route/routing.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "message/qe.h"
#include "message/udh.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
namespace rm = routing_msg;

struct cmrkey_t {
    int ref;
    std::string destaddr;
    std::string sourceaddr;
    bool operator<(const cmrkey_t &o) const {
        // Larger references first, as the memory has always listed them.
        if (ref != o.ref) return ref > o.ref;
        return std::tie(destaddr, sourceaddr) < std::tie(o.destaddr, o.sourceaddr);
    }
};

struct cmrentry_t {
    std::string connectorname;
    int totpdus = 0;
    int pducount = 0;
    time_t starttime = 0;
    routetarget_t *target = nullptr;  // owned copy
    cmrentry_t() = default;
    cmrentry_t(const cmrentry_t &) = delete;
    cmrentry_t &operator=(const cmrentry_t &) = delete;
    ~cmrentry_t() { routetarget_free(target); }
};

std::mutex cmrlist_lock;
std::map<cmrkey_t, cmrentry_t> *cmrlist = nullptr;  // created on first use
std::atomic<int> cmrlifetime{60};

time_t now_secs() {
    return routing_timing.clock != nullptr ? routing_timing.clock() : get_timing_secs(nullptr);
}

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// The key of a concatenated part, or false when the memory has no business
// with it (no header with more than one part, or no destination).
bool key_of(QE *qe, cmrkey_t *key, int *parts) {
    if (qe == nullptr || qe->udh == nullptr || qe->udh->concatmax <= 1) return false;
    const char *dest = qe_option_get(qe, QSP_KW_DESTADDR);
    if (dest == nullptr || *dest == '\0') return false;
    const char *src = qe_option_get(qe, QSP_KW_SOURCEADDR);
    key->ref = qe->udh->concatref;
    key->destaddr = dest;
    key->sourceaddr = src != nullptr ? src : "";
    if (parts != nullptr) *parts = qe->udh->concatmax;
    return true;
}

bool has_cmr(connector_t *c) {
    return c != nullptr && (connector_getflags(c, 0) & CONNECTOR_F0_CMR) != 0;
}

}  // namespace

extern "C" {

void cmr_set_lifetime(int seconds) {
    cmrlifetime = seconds;
}

void cmr_add_target(QE *qe, connector_t *inconnector, connector_t *outconnector,
                    routetarget_t *target) {
    if (outconnector == nullptr || !has_cmr(inconnector)) return;
    cmrkey_t key;
    int parts = 0;
    if (!key_of(qe, &key, &parts)) return;
    xlog(LOGC | XLOG_DEBUG, rm::CMR_ADD, __func__, inconnector->name, qe_id_s(qe),
         outconnector->name);
    std::lock_guard<std::mutex> g(cmrlist_lock);
    if (cmrlist == nullptr) cmrlist = new std::map<cmrkey_t, cmrentry_t>;
    // A second first part of one message (two instances routing at once)
    // keeps the entry that was there.
    auto [it, inserted] = cmrlist->try_emplace(key);
    if (!inserted) return;
    cmrentry_t &e = it->second;
    e.connectorname = outconnector->name;
    e.totpdus = parts;
    e.pducount = 1;
    e.starttime = now_secs();
    e.target = routetarget_dup(target);
}

void cmr_add(QE *qe, connector_t *inconnector, connector_t *outconnector) {
    cmr_add_target(qe, inconnector, outconnector, nullptr);
}

connector_t *cmr_route(connectorchild_t *cc, QE *qe) {
    if (cc == nullptr || !has_cmr(cc->connector)) return nullptr;
    cmrkey_t key;
    if (!key_of(qe, &key, nullptr)) return nullptr;
    std::string name;
    routetarget_t *copy = nullptr;
    {
        std::lock_guard<std::mutex> g(cmrlist_lock);
        auto it =
            cmrlist != nullptr ? cmrlist->find(key) : std::map<cmrkey_t, cmrentry_t>::iterator{};
        if (cmrlist == nullptr || it == cmrlist->end()) {
            xlog(LOGC | XLOG_DEBUG2, rm::CMR_MISS, __func__, nameno(cc), qe_id_s(qe));
            return nullptr;
        }
        name = it->second.connectorname;
        copy = routetarget_dup(it->second.target);
        if (++it->second.pducount >= it->second.totpdus) cmrlist->erase(it);
    }
    xlog(LOGC | XLOG_DEBUG, rm::CMR_HIT, __func__, nameno(cc), qe_id_s(qe), key.destaddr.c_str(),
         name.c_str());
    routelist_apply_target(cc, qe, copy);
    routetarget_free(copy);
    return connector_getbyname(name.c_str());
}

void cmr_expire(void) {
    const int lifetime = cmrlifetime.load();
    if (lifetime <= 0) return;
    std::lock_guard<std::mutex> g(cmrlist_lock);
    const int n = cmrlist != nullptr ? static_cast<int>(cmrlist->size()) : 0;
    xlog(LOGC | XLOG_DEBUG2, rm::CMR_ENTER, __func__, n);
    if (n == 0) return;
    const time_t now = now_secs();
    int expired = 0;
    for (auto it = cmrlist->begin(); it != cmrlist->end();) {
        if (it->second.starttime + lifetime < now) {
            it = cmrlist->erase(it);
            expired++;
        } else {
            ++it;
        }
    }
    if (expired > 0) xlog(LOGC | XLOG_DEBUG, rm::CMR_EXPIRED, __func__, expired);
    xlog(LOGC | XLOG_DEBUG2, rm::CMR_EXIT, __func__);
}

void cmr_destroy(void) {
    std::lock_guard<std::mutex> g(cmrlist_lock);
    delete cmrlist;
    cmrlist = nullptr;
}

int cmr_size(void) {
    std::lock_guard<std::mutex> g(cmrlist_lock);
    return cmrlist != nullptr ? static_cast<int>(cmrlist->size()) : 0;
}

}  // extern "C"
