// connsat: what source-address translation (store/sat.h) needs of an
// instance: its connector's pools and the logged-in user's reply route. The
// store is below the connectors, so this fills its hook table at static
// initialisation.
#include "core/connector/connsat.h"

#include "core/connector/connector.h"
#include "foundation/log.h"
#include "foundation/lock.h"
#include "policy/accesstype.h"
#include "store/sat.h"

namespace {

// Lets the translation store reach a connector instance without depending on it: the static
// sat_registrar_instance puts four functions into sat_hooks before main runs, so the store calls
// back through that table. Pools come from the connector's settings, held by a
// connector_settings_ref for the length of a call, or from the logged-in user. User data is read
// under cc->userlock with au->lock taken inside it; keep that order. connector_findsatpools stands
// apart and turns configured pool names into pool pointers.
const char *sat_nameno(connectorchild_t *cc) {
    return cc->nameno;
}

// An incoming message takes the logged-in user's SATPOOL_CREATE, else the
// connector's SATPOOL_CREATE_IN.
satpool_t *sat_create_pool(connectorchild_t *cc, int incoming) {
    if (incoming != 0) {
        satpool_t *own = nullptr;
        // cc->userlock keeps cc->au in place until au->lock is held. Taking the two in the other
        // order elsewhere could deadlock with this.
        mutex_lock(cc->userlock);
        if (auto *au = static_cast<accessuser_t *>(cc->au)) {
            mutex_lock(au->lock);
            own = au->satpool_create;
            mutex_unlock(au->lock);
        }
        mutex_unlock(cc->userlock);
        if (own != nullptr) return own;
    }
    connector_settings_ref cs(cc->connector);
    if (!cs) return nullptr;
    return incoming ? cs->satpool_create_in : cs->satpool_create;
}

void sat_lookup_pools(connectorchild_t *cc, int incoming, std::vector<satpool_t *> *out) {
    connector_settings_ref cs(cc->connector);
    if (!cs) return;
    const pbuf_t *pools = incoming ? cs->satpool_lookup_in : cs->satpool_lookup;
    for (int i = 0; i < pbuf_size(pools); i++)
        out->push_back(static_cast<satpool_t *>(pbuf_getat(pools, i)));
}

void sat_user_routesat(connectorchild_t *cc, vbuf_t *out) {
    mutex_lock(cc->userlock);
    if (auto *au = static_cast<accessuser_t *>(cc->au)) {
        mutex_lock(au->lock);
        // Appended while au->lock is still held, since the text belongs to the user and may change
        // once the lock is released.
        if (au->routesat != nullptr) vbuf_append(out, au->routesat);
        mutex_unlock(au->lock);
    }
    mutex_unlock(cc->userlock);
}

struct sat_registrar {
    sat_registrar() {
        sat_hooks.nameno = sat_nameno;
        sat_hooks.create_pool = sat_create_pool;
        sat_hooks.lookup_pools = sat_lookup_pools;
        sat_hooks.user_routesat = sat_user_routesat;
    }
} sat_registrar_instance;

}  // namespace

extern "C" pbuf_t *connector_findsatpools(const char *connector_name, pbuf_t *names) {
    if (pbuf_size(names) == 0) return nullptr;
    pbuf_t *out = pbuf_create(pbuf_size(names), 0, PBUF_NOFREE);
    for (int i = 0; i < pbuf_size(names); i++) {
        const char *name = vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(names, i)));
        satpool_t *pool = satpool_find(name);
        if (pool == nullptr)
            xlog(XLOG_INFO, CONNSAT_MSG_NO_POOL, "connector_findsatpools",
                 connector_name != nullptr ? connector_name : "", name);
        // Appended even when null, so item i of the result matches item i of names.
        pbuf_append(out, pool);
    }
    return out;
}
