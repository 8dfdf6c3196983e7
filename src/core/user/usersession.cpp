// usersession: see usersession.h.
#include "core/user/usersession.h"

#include <strings.h>
#include <tcutil.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/connector/connector.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "policy/accesstype.h"

extern "C" {
// In the messages that take more than one argument, the first two are the calling function's name
// and the instance's nameno; the callers pass empty text for a missing name, because %s must not
// get a null pointer.
const char USERSESSION_MSG_COUNT[] = "%s: %s user `%s' ip %s count %d\n";
const char USERSESSION_MSG_OTHER_IP[] = "%s: %s user `%s' other ip %s count %d\n";
const char USERSESSION_MSG_SET_AU[] = "%s: %s user `%s' has %d sessions\n";
const char USERSESSION_MSG_DONE[] = "%s: %s done\n";
const char USERSESSION_MSG_USERNAME[] = "%s: %s username `%s'\n";
const char USERSESSION_MSG_GET_USERNAME[] = "%s: %s got username `%s'\n";
const char USERSESSION_MSG_ENTER[] = "%s: enter\n";
}

namespace {

constexpr int LOGC = XLOG_CONNECTOR;

const char *nameno(const connectorchild_t *cc) {
    return cc->nameno != nullptr ? cc->nameno : "";
}

TCMAP *map_of(void *m) {
    return static_cast<TCMAP *>(m);
}

// Maps hold pointers to their entries as the value bytes.
void *map_get(TCMAP *map, const char *key) {
    int size = 0;
    const void *v = tcmapget(map, key, static_cast<int>(strlen(key)), &size);
    // A value that is not exactly one pointer wide counts as no entry, so the copy below never
    // reads past it.
    if (v == nullptr || size != static_cast<int>(sizeof(void *))) return nullptr;
    void *p = nullptr;
    memcpy(&p, v, sizeof p);
    return p;
}

// The map copies the key and the pointer's own bytes, not the entry behind it. Putting a key that
// is already there would drop the only pointer to the old entry, so callers put only after map_get
// has found nothing.
void map_put(TCMAP *map, const char *key, void *p) {
    tcmapput(map, key, static_cast<int>(strlen(key)), &p, sizeof p);
}

// Walks the map's values; func sees the key (not NUL-terminated) and entry.
template <typename F>
void map_each(TCMAP *map, F func) {
    // The iterator's position is kept inside the map, so even a walk that only reads needs the map
    // to itself: two walks at once would disturb each other.
    tcmapiterinit(map);
    int ksize = 0;
    while (const char *k = static_cast<const char *>(tcmapiternext(map, &ksize))) {
        int vsize = 0;
        const void *v = tcmapiterval(k, &vsize);
        if (vsize != static_cast<int>(sizeof(void *))) continue;
        void *p = nullptr;
        memcpy(&p, v, sizeof p);
        func(k, ksize, p);
    }
}

// First of two levels: user name to that user's sessions, then address to count (ips_of). Neither
// level locks, so the caller keeps sessions_lock for as long as it uses the result. The result
// still belongs to the map.
vornuser_sessions_t *sessions_of(connector_t *c, const char *user, bool create) {
    if (c->sessions == nullptr || user == nullptr) return nullptr;
    auto *s = static_cast<vornuser_sessions_t *>(map_get(map_of(c->sessions), user));
    if (s == nullptr && create) {
        s = new vornuser_sessions_t{tcmapnew()};
        map_put(map_of(c->sessions), user, s);
    }
    return s;
}

vornuser_ips_t *ips_of(vornuser_sessions_t *s, const char *ip, bool create) {
    if (s == nullptr || ip == nullptr) return nullptr;
    auto *e = static_cast<vornuser_ips_t *>(map_get(map_of(s->ips), ip));
    if (e == nullptr && create) {
        // A new entry starts at 0; creating one does not count a session, cc_add_session does that
        // afterwards.
        e = new vornuser_ips_t{0};
        map_put(map_of(s->ips), ip, e);
    }
    return e;
}

void replace_text(char **slot, const char *text) {
    // The copy is made before the old text is freed, so text may point into the slot's own string.
    // A null text just empties the slot.
    char *copy = text != nullptr ? xstrdup(text) : nullptr;
    free(*slot);
    *slot = copy;
}

// Changed with every change of any connector's sessions (under its
// sessions_lock): a list of other addresses made at an older value is old.
std::atomic<uint64_t> sessions_gen{0};

// The list of other addresses the thread made last: every take of a
// serving instance asks for it, and the connector's sessions_lock, which
// all its instances share, is taken only when something it was made of
// changed.
struct other_ips_t {
    // Compared as an address only, never followed, so it does no harm if the instance is gone by
    // the next call. It starts null, which no caller's instance is, so a thread's first call
    // always walks.
    const connectorchild_t *cc = nullptr;
    const void *sessions = nullptr;
    uint64_t gen = 0;
    std::string user, ip;
    std::vector<std::string> ips;
};
thread_local other_ips_t t_other_ips;

}  // namespace

extern "C" {

// Takes no lock itself: username belongs to userlock and the map to sessions_lock.
vornuser_sessions_t *vornuser_sessions_lookup(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr) return nullptr;
    return sessions_of(cc->connector, cc->username, false);
}

vornuser_ips_t *vornuser_ips_lookup(vornuser_sessions_t *sessions, const char *ip) {
    return ips_of(sessions, ip, false);
}

// With create set, both the user's and the address's entry are made when missing; without it, a
// gap at either level gives null.
vornuser_ips_t *vornuser_ips_lookup_or_create(connectorchild_t *cc, int create) {
    if (cc == nullptr || cc->connector == nullptr) return nullptr;
    if (cc->username == nullptr || cc->remoteip == nullptr) return nullptr;
    return ips_of(sessions_of(cc->connector, cc->username, create != 0), cc->remoteip, create != 0);
}

void cc_add_session(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr) return;
    connector_t *c = cc->connector;
    mutex_lock(cc->userlock);
    // Only a session with an attached user is counted; a name set through connector_set_username
    // alone is not. A counted_user already there means this instance has been counted, so a second
    // call changes nothing.
    if (cc->au != nullptr && cc->username != nullptr && cc->remoteip != nullptr &&
        cc->counted_user == nullptr) {
        // Taken inside userlock here, in cc_remove_session and in cc_get_other_ips. Taking the two
        // in the opposite order elsewhere could deadlock.
        mutex_lock(c->sessions_lock);
        vornuser_ips_t *e = ips_of(sessions_of(c, cc->username, true), cc->remoteip, true);
        if (e != nullptr) {
            e->count++;
            // Raised after the count has changed: a reader that sees the new value also sees the
            // new count, and one that read the old value walks again next time.
            sessions_gen.fetch_add(1, std::memory_order_release);
            // The name and address are kept as they were when counted. A logout clears username,
            // and cc_remove_session must still find the same entry.
            cc->counted_user = xstrdup(cc->username);
            cc->counted_ip = xstrdup(cc->remoteip);
            xlog(LOGC | XLOG_DEBUG2, USERSESSION_MSG_COUNT, "cc_add_session", nameno(cc),
                 cc->username, cc->remoteip, e->count);
        }
        mutex_unlock(c->sessions_lock);
    }
    mutex_unlock(cc->userlock);
}

void cc_remove_session(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr) return;
    connector_t *c = cc->connector;
    mutex_lock(cc->userlock);
    if (cc->counted_user != nullptr) {
        mutex_lock(c->sessions_lock);
        vornuser_ips_t *e = ips_of(sessions_of(c, cc->counted_user, false), cc->counted_ip, false);
        if (e != nullptr) {
            // An entry that reaches 0 stays in the map until the connector's sessions are freed;
            // cc_get_other_ips leaves it out.
            if (e->count > 0) e->count--;
            sessions_gen.fetch_add(1, std::memory_order_release);
            xlog(LOGC | XLOG_DEBUG2, USERSESSION_MSG_COUNT, "cc_remove_session", nameno(cc),
                 cc->counted_user, cc->counted_ip, e->count);
        }
        mutex_unlock(c->sessions_lock);
        // Cleared even if no entry was found, so that the instance can be counted again.
        replace_text(&cc->counted_user, nullptr);
        replace_text(&cc->counted_ip, nullptr);
    }
    mutex_unlock(cc->userlock);
}

void cc_get_other_ips(connectorchild_t *cc, pbuf_t *list) {
    if (cc == nullptr || cc->connector == nullptr || list == nullptr) return;
    connector_t *c = cc->connector;
    mutex_lock(cc->userlock);
    if (cc->username != nullptr && cc->remoteip != nullptr) {
        other_ips_t &kept = t_other_ips;
        // Read before the walk: a change after it makes the next call walk
        // again.
        const uint64_t gen = sessions_gen.load(std::memory_order_acquire);
        // The list depends on all five values, so one difference rebuilds it. The generation is
        // shared by all connectors, so a change on another one also costs a walk, but never gives
        // a wrong list.
        if (kept.cc != cc || kept.sessions != c->sessions || kept.gen != gen ||
            kept.user != cc->username || kept.ip != cc->remoteip) {
            kept.cc = cc;
            kept.sessions = c->sessions;
            kept.gen = gen;
            kept.user = cc->username;
            kept.ip = cc->remoteip;
            kept.ips.clear();
            mutex_lock(c->sessions_lock);
            if (vornuser_sessions_t *s = sessions_of(c, cc->username, false)) {
                const size_t mylen = strlen(cc->remoteip);
                map_each(map_of(s->ips), [&](const char *ip, int iplen, void *p) {
                    auto *e = static_cast<vornuser_ips_t *>(p);
                    if (static_cast<size_t>(iplen) == mylen && memcmp(ip, cc->remoteip, mylen) == 0)
                        return;
                    std::string copy(ip, static_cast<size_t>(iplen));
                    xlog(LOGC | XLOG_DEBUG2, USERSESSION_MSG_OTHER_IP, "cc_get_other_ips",
                         nameno(cc), cc->username, copy.c_str(), e->count);
                    // With counts A 2, B 1 and C 0, an instance at A gets only B: A is its own
                    // address and C has no session left.
                    if (e->count > 0) kept.ips.push_back(std::move(copy));
                });
            }
            mutex_unlock(c->sessions_lock);
        }
        // Each call appends fresh copies, so the list handed out does not depend on the thread's
        // kept strings.
        for (const std::string &ip : kept.ips) pbuf_append(list, xstrdup(ip.c_str()));
    }
    mutex_unlock(cc->userlock);
}

void vornuser_sessions_free(vornuser_sessions_t *sessions) {
    if (sessions == nullptr) return;
    if (sessions->ips != nullptr) {
        // tcmapdel frees only the stored pointer bytes, so the entries have to be deleted first,
        // while the walk can still reach them.
        map_each(map_of(sessions->ips),
                 [](const char *, int, void *p) { delete static_cast<vornuser_ips_t *>(p); });
        tcmapdel(map_of(sessions->ips));
    }
    delete sessions;
}

void connector_sessions_create(connector_t *connector) {
    if (connector == nullptr) return;
    connector->sessions_lock = mutex_create();
    connector->sessions = tcmapnew();
}

// Takes no lock and destroys sessions_lock at the end, so no instance may still be counting or
// listing sessions on this connector.
void connector_sessions_free(connector_t *connector) {
    if (connector == nullptr) return;
    xlog(LOGC | XLOG_DEBUG2, USERSESSION_MSG_ENTER, "connector_sessions_free");
    if (connector->sessions != nullptr) {
        map_each(map_of(connector->sessions), [](const char *, int, void *p) {
            vornuser_sessions_free(static_cast<vornuser_sessions_t *>(p));
        });
        tcmapdel(map_of(connector->sessions));
        connector->sessions = nullptr;
    }
    mutex_destroy(connector->sessions_lock);
    connector->sessions_lock = nullptr;
}

// Attaches the user and takes over its name; a null au clears both. A user attached before is not
// released here, so login calls connector_logout first. The count per address is separate and left
// to cc_add_session.
void connector_set_au(connectorchild_t *cc, accessuser_t *au) {
    if (cc == nullptr) return;
    char *name = nullptr;
    if (au != nullptr) {
        // The name is copied and au->lock let go before userlock is taken. cc_read_au nests them
        // the other way, userlock first, so holding au->lock while waiting for userlock could
        // deadlock.
        mutex_lock(au->lock);
        name = au->user != nullptr ? xstrdup(au->user) : nullptr;
        const int sessions = au->sessions;
        mutex_unlock(au->lock);
        xlog(LOGC | XLOG_DEBUG, USERSESSION_MSG_SET_AU, "connector_set_au", nameno(cc),
             name != nullptr ? name : "", sessions);
    }
    mutex_lock(cc->userlock);
    cc->au = au;
    free(cc->username);
    cc->username = name;
    mutex_unlock(cc->userlock);
    xlog(LOGC | XLOG_DEBUG2, USERSESSION_MSG_DONE, "connector_set_au", nameno(cc));
}

void connector_logout(connectorchild_t *cc) {
    if (cc == nullptr) return;
    mutex_lock(cc->userlock);
    auto *au = static_cast<accessuser_t *>(cc->au);
    // Detached under the lock before the release, so a second logout finds null and cannot release
    // the same user twice. accessuser_release therefore runs with userlock held.
    cc->au = nullptr;
    if (au != nullptr) accessuser_release(cc, au);
    replace_text(&cc->username, nullptr);
    mutex_unlock(cc->userlock);
}

// For callers that already hold userlock; connector_set_username is the same change with the lock
// taken around it.
void connector_set_username_locked(connectorchild_t *cc, const char *name) {
    if (cc == nullptr) return;
    replace_text(&cc->username, name);
}

void connector_set_username(connectorchild_t *cc, const char *name) {
    if (cc == nullptr) return;
    xlog(LOGC | XLOG_DEBUG, USERSESSION_MSG_USERNAME, "connector_set_username", nameno(cc),
         name != nullptr ? name : "");
    mutex_lock(cc->userlock);
    connector_set_username_locked(cc, name);
    mutex_unlock(cc->userlock);
    xlog(LOGC | XLOG_DEBUG2, USERSESSION_MSG_DONE, "connector_set_username", nameno(cc));
}

void connector_get_username(connectorchild_t *cc, vbuf_t *vbuf) {
    if (vbuf == nullptr) return;
    // Emptied before any check, so a missing instance, a connector that is not incoming or a
    // missing name all leave an empty buffer rather than old text.
    vbuf_truncatehead(vbuf, vbuf_length(vbuf));
    if (cc == nullptr || cc->connector == nullptr) return;
    {
        // The inner block ends the settings reference before userlock is taken.
        connector_settings_ref cs(cc->connector);
        if (!cs || cs->type != CONNECTOR_TYPE_INCOMING) return;
    }
    mutex_lock(cc->userlock);
    if (cc->username != nullptr) vbuf_append(vbuf, cc->username);
    mutex_unlock(cc->userlock);
    xlog(LOGC | XLOG_DEBUG, USERSESSION_MSG_GET_USERNAME, "connector_get_username", nameno(cc),
         vbuf_tostring(vbuf));
}

int connector_uses_xauth(connector_t *connector) {
    connector_settings_ref cs(connector);
    if (!cs || cs->xauth == nullptr) return 0;
    // A setting that is present but empty counts as basic, and case is ignored: "Basic" gives 1,
    // "digest" gives 0, and no setting at all has already given 0.
    return cs->xauth[0] == '\0' || strcasecmp(cs->xauth, "basic") == 0 ? 1 : 0;
}

}  // extern "C"
