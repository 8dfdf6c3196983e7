// kwstorecc: the keyword store's entry points that take an instance: they
// decide the record key by the instance's protocol (CIMD2 clients know the
// destination alone), stamp and filter entries by the instance's user, and
// delete queued messages. The store itself is store/kwstore.cpp.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/connector/upcalls.h"
#include "core/connector/connector.h"
#include "core/connector/connutil.h"
#include "core/receipt/dlr.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "policy/accesstype.h"
#include "store/kwstore.h"

namespace {

namespace km = kwstore_msg;

const char *nz(const char *s) {
    return s != nullptr ? s : "";
}
const char *present(const char *s) {
    return s != nullptr && *s != '\0' ? s : nullptr;
}

// CIMD2 clients query by destination alone, so their entries leave the
// source out of the key; a missing connector keeps it.
int use_source(const connector_t *c) {
    if (c == nullptr) return 1;
    connector_settings_ref cs(const_cast<connector_t *>(c));
    return cs && cs->protocol == CONNECTOR_PROTOCOL_CIMD2 ? 0 : 1;
}

// Whose entries a request reaches: an administrator's or the gateway's own
// (no instance) every one, a client's only those it submitted.
struct requester_t {
    bool any = false;
    std::string user;
};

requester_t requester_of(connectorchild_t *cc) {
    requester_t r;
    if (cc == nullptr) {
        r.any = true;
        return r;
    }
    mutex_lock(cc->userlock);
    if (cc->username != nullptr) r.user = cc->username;
    auto *au = static_cast<accessuser_t *>(cc->au);
    if (au != nullptr) {
        mutex_lock(au->lock);
        r.any = (au->perms & ACCESSUSER_PERMS_ADMIN) == ACCESSUSER_PERMS_ADMIN;
        mutex_unlock(au->lock);
    }
    mutex_unlock(cc->userlock);
    return r;
}

bool reaches(const requester_t &r, const kwentry_t *e) {
    return r.any || r.user == nz(e->user);
}

char *dup_or_null(const char *s) {
    return s != nullptr ? strdup(s) : nullptr;
}

}  // namespace

extern "C" {

int kwstore_add(connectorchild_t *cc, QE *qe, const char *source_out, const char *dest_out,
                const char *kw_out) {
    if (qe == nullptr) return -1;
    // Its first add was not stored: no entry to give the centre's id.
    if (qe->flags & QE_FLAG_KEYWORD_SOURCE) return -1;
    const char *source = present(qe_option_get(qe, QSP_KW_ORIGSOURCEADDR));
    const char *dest = present(qe_option_get(qe, QSP_KW_ORIGDESTADDR));
    const char *kw = present(qe_option_get(qe, QSP_KW_MESSAGEIDIN));
    xlog(XLOG_DEBUG2, km::ADD_ENTER, __func__, nz(source), nz(dest), nz(kw), nz(source_out),
         nz(dest_out), nz(kw_out));
    int src;
    if (kw_out == nullptr) {
        src = use_source(cc != nullptr ? cc->connector : nullptr);
    } else {
        const char *name = qe_option_get(qe, QSP_KW_CONNECTOR);
        src = use_source(name != nullptr ? connector_getbyname(name) : nullptr);
    }
    vbuf_t key;
    vbuf_init0(&key);
    if (kwstore_build_key(&key, source, dest, src) != 0) {
        vbuf_freeptr(&key);
        return 1;  // no addresses to file it under: nothing to store
    }
    kwentry_t *e = kwentry_create_with_key(&key);
    vbuf_freeptr(&key);
    vbuf_append(&e->qeid_s, qe_id_s(qe));
    e->kw = dup_or_null(kw);
    e->source_out = dup_or_null(source_out);
    e->dest_out = dup_or_null(dest_out);
    e->kw_out = dup_or_null(kw_out);
    e->sent_at = xgetsecs2(__func__);
    const int dlr = qe_option_getint(qe, QSP_KW_DLR, -1);
    e->dlr = dlr >= 0 ? dlr : 0;
    if (cc != nullptr) {
        mutex_lock(cc->userlock);
        e->user = dup_or_null(cc->username);
        mutex_unlock(cc->userlock);
    }
    const int r = kwstore_db_add(e);
    if (r != 0) qe->flags |= QE_FLAG_KEYWORD_SOURCE;
    xlog(XLOG_DEBUG2, km::ADD_EXIT, __func__, r, qe_id_s(qe), nz(source), nz(source_out), nz(dest),
         nz(dest_out), nz(kw), nz(kw_out));
    kwentry_free(e);
    return r;
}

pbuf_t *kwstore_get(connectorchild_t *cc, const char *source_in, const char *dest_in,
                    const char *kw_in) {
    vbuf_t key;
    vbuf_init0(&key);
    if (kwstore_build_key(&key, source_in, dest_in,
                          use_source(cc != nullptr ? cc->connector : nullptr)) != 0) {
        vbuf_freeptr(&key);
        return nullptr;
    }
    pbuf_t *all = kwstore_db_get(&key, present(kw_in));
    vbuf_freeptr(&key);
    const requester_t who = requester_of(cc);
    pbuf_t *mine = nullptr;
    for (int i = 0; i < pbuf_size(all); i++) {
        auto *e = static_cast<kwentry_t *>(pbuf_getat(all, i));
        if (!reaches(who, e)) continue;
        if (mine == nullptr) mine = pbuf_create(4, 0, kwentry_free_void);
        pbuf_append(mine, kwentry_clone(e));
    }
    pbuf_free(all);
    xlog(XLOG_DEBUG, km::GET, __func__, nz(source_in), nz(dest_in), nz(kw_in), pbuf_size(mine));
    return mine;
}

pbuf_t *kwstore_query(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                      const char *kw, pbuf_t **forwarded, int deleteit) {
    if (forwarded != nullptr) *forwarded = nullptr;
    xlog(XLOG_DEBUG, km::QUERY, __func__, nz(sourceaddr), nz(destaddr), nz(kw), deleteit);
    pbuf_t *entries = kwstore_get(cc, sourceaddr, destaddr, kw);
    pbuf_t *queued = nullptr;
    int nforwarded = 0;
    for (int i = 0; i < pbuf_size(entries); i++) {
        auto *e = static_cast<kwentry_t *>(pbuf_getat(entries, i));
        if (e->kw_out != nullptr) {
            if (forwarded == nullptr) continue;
            if (*forwarded == nullptr) *forwarded = pbuf_create(4, 0, dlr_messageinfo_free);
            pbuf_append(*forwarded, dlr_messageinfo_create_from_kwentry(e));
            nforwarded++;
            continue;
        }
        // A reference reads as deleted only when its message was taken out
        // of a queue here: one already on its way (or gone) was not.
        if (deleteit && (vbuf_length(&e->qeid_s) == 0 ||
                         connector_delete_qe(cc, vbuf_tostring(&e->qeid_s)) == 0))
            continue;
        if (queued == nullptr) queued = pbuf_create(4, 0, free);
        pbuf_append(queued, strdup(nz(e->kw)));
    }
    pbuf_free(entries);
    xlog(XLOG_DEBUG2, km::QUERY_FOUND, __func__, pbuf_size(queued), nforwarded);
    return queued;
}

void kwstore_remove(connector_t *connector, const char *sourceaddr, const char *destaddr,
                    const char *messageidin) {
    if ((use_source(connector) && present(sourceaddr) == nullptr) || present(destaddr) == nullptr ||
        present(messageidin) == nullptr)
        return;
    xlog(XLOG_DEBUG2, km::REMOVE, __func__, nz(sourceaddr), nz(destaddr), nz(messageidin));
    // Neither back end removes single entries: they go with their file or
    // by age.
}

}  // extern "C"
