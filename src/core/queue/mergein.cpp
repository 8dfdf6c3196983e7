// mergein: reassembly of incoming concatenated parts.
#include "core/queue/mergein.h"
#include "core/connector/upcalls.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

#include "config/confkeys.h"
#include "config/dynconf.h"
#include "core/connector/connector.h"
#include "core/connector/connlog.h"
#include "core/receipt/dlr.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "foundation/charset.h"
#include "foundation/listtype.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/threadtype.h"
#include "foundation/tree.h"
#include "message/dlrtype.h"
#include "message/qe.h"
#include "message/udh.h"
#include "policy/accesstype.h"
#include "store/mergestore.h"
#include "store/qestore.h"

int merge_in_wait_ms = 0;

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr int MERGE_EXPIRES_DEFAULT = 10;
constexpr int CONNECTOR_F2_MERGE_IN = 0x200;

mutex_t *state_lock = nullptr;
thread_state_t state = ZUVTHREADSTATE_NULL;
list_t *wait_list = nullptr;

const char *nameno(connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

bool has_concat(const QE *qe) {
    return qe != nullptr && qe->udh != nullptr && qe->udh->concatref >= 0;
}

// A part the reassembly can hold: a header of 2 or more parts and a
// sequence number within them. A number beyond the count could never
// complete its entry and would only be held until expiry.
bool mergeable_part(const QE *qe) {
    return has_concat(qe) && qe->udh->concatmax > 1 && qe->udh->concatseq > 0 &&
           qe->udh->concatseq <= qe->udh->concatmax;
}

int merge_expires() {
    const int64_t v = dynconf3_get_long_value(nullptr, CONF_MERGE_EXPIRES, MERGE_EXPIRES_DEFAULT);
    return v >= 0 ? static_cast<int>(v) : MERGE_EXPIRES_DEFAULT;
}

void free_entry(merge_in_info_t *e, bool delete_records) {
    if (e == nullptr) return;
    for (merge_in_qe_and_id_t *item : e->parts) {
        if (item == nullptr) continue;
        if (delete_records) {
            merge_in_qe_and_id_free(item);
        } else {
            if (item->qe != nullptr) qe_free2(item->qe, 0);
            delete item;
        }
    }
    vbuf_freeptr(&e->key);
    delete e;
}

struct routed_t {
    QE *qe;
    bool merged;
    std::vector<std::string> part_ids;  // gateway ids whose records go once queued
};

struct check_arg_t {
    connectorchild_t *cc;
    time_t now;
    pbuf_t *out;
};

int check_one(void *value, void *arg) {
    auto *a = static_cast<check_arg_t *>(arg);
    return merge_check_parts(a->cc, static_cast<merge_in_info_t *>(value), a->now, a->out);
}

void option_copy(qsp_option_t *o, void *arg) {
    auto *target = static_cast<QE *>(arg);
    if (o == nullptr || o->key == QSP_KW_ID) return;
    switch (o->valuetype) {
        case QSP_TYPE_INT:
            qe_option_replaceint(target, o->key, o->u.value);
            break;
        case QSP_TYPE_INT64:
            qe_option_replaceint64(target, o->key, o->u.value64);
            break;
        case QSP_TYPE_TIME:
            qe_option_replacetime(target, o->key, static_cast<time_t>(o->u.tm));
            break;
        case QSP_TYPE_STRING:
            qe_option_replace2(target, o->key, vbuf_notnull(&o->vbuf), vbuf_length(&o->vbuf));
            break;
        default:
            break;
    }
}

struct ids_t {
    std::vector<std::string> ids;
};

void collect_part_id(qsp_option_t *o, void *arg) {
    if (o == nullptr || o->valuetype != QSP_TYPE_STRING) return;
    static_cast<ids_t *>(arg)->ids.emplace_back(vbuf_notnull(&o->vbuf),
                                                static_cast<size_t>(vbuf_length(&o->vbuf)));
}

// A merged message that was refused: every part that asked for a report
// gets a REJECTED one carrying the code, found by its id.
void reject_parts(connectorchild_t *cc, const std::string &src, const std::string &dst,
                  const std::vector<std::string> &part_ids, int rc) {
    char err[16];
    snprintf(err, sizeof err, "%d", rc);
    // The gateway answers for records it made itself a moment ago: the
    // lookup by id is not limited to a session's records (the dummy
    // instance has no user, and a part never sent has no sending connector).
    for (const std::string &pid : part_ids) {
        dlrinfo_t *info = dlrinfo_create();
        info->inject = DLRINFO_INJECT_ADMIN;
        info->status = QSP_STATUS_REJECTED;
        vbuf_append(&info->err, err);
        vbuf_append2(&info->part_id, pid.data(), static_cast<int>(pid.size()));
        qeid_t id{};
        dlr_extract_and_send(cc, src.c_str(), dst.c_str(), info, &id);
        dlrinfo_free(info);
    }
}

void route_one(connectorchild_t *cc, routed_t &r) {
    QE *qe = r.qe;
    const char *s = qe_option_get(qe, QSP_KW_SOURCEADDR);
    const char *d = qe_option_get(qe, QSP_KW_DESTADDR);
    const std::string src = s != nullptr ? s : "";
    const std::string dst = d != nullptr ? d : "";
    const int want = qe_option_getint(qe, QSP_KW_DLR, 0);
    ids_t reports;
    QE *alone = nullptr;
    if (r.merged) {
        qe_foreach_keyed_option(qe, QSP_KW_PART_ID, collect_part_id, &reports);
    } else if (want != 0) {
        // A part going on alone has no report record until it is queued; a
        // refusal needs one to answer the client under the id it was given.
        alone = qe_duplicate(qe);
        if (alone != nullptr) {
            alone->id_private = qe->id_private;
            snprintf(alone->id_s, sizeof alone->id_s, "%s", qe->id_s);
            reports.ids.emplace_back(qe->id_s);
        }
    }
    const std::string id_before = qe_id_s(qe);

    // Admitted like a received message (report-store limit, flood
    // protection, filters, validity, routing) but not charged again.
    qeid_t id{};
    const int rc = connector_handle_joined(cc->connector, qe, &id);
    xlog(LOGC | XLOG_DEBUG2, merge_in_msg::INSERTED, "merge_connector", nameno(cc),
         static_cast<void *>(qe), rc, rc == 0 ? id.s : id_before.c_str());
    if (rc != 0 && want != 0) {
        if (alone != nullptr) dlr_add(cc, alone, want);
        reject_parts(cc, src, dst, reports.ids, rc);
    }
    if (alone != nullptr) qe_free2(alone, 0);
    // Queued (and synced by the queue store) or refused for good: either
    // way the held copies have done their work.
    for (const std::string &pid : r.part_ids) merge_db_delete(pid.c_str());
}

void route_all(connectorchild_t *cc, pbuf_t *out) {
    for (int i = 0; i < pbuf_size(out); i++) {
        auto *r = static_cast<routed_t *>(pbuf_getat(out, i));
        route_one(cc, *r);
        delete r;
    }
    pbuf_free(out);
}

}  // namespace

extern "C" {

merge_in_info_t *merge_in_info_create(int n, time_t expires) {
    auto *e = new merge_in_info_t{};
    e->expires = expires;
    e->concatmax = n;
    vbuf_init0(&e->key);
    e->parts.assign(static_cast<size_t>(n > 0 ? n : 0), nullptr);
    return e;
}

void merge_in_info_free(void *info) {
    free_entry(static_cast<merge_in_info_t *>(info), true);
}

void merge_in_info_drop(void *info) {
    free_entry(static_cast<merge_in_info_t *>(info), false);
}

merge_in_qe_and_id_t *merge_in_qe_and_id_create(QE *qe) {
    auto *item = new merge_in_qe_and_id_t{};
    item->qe = qe;
    snprintf(item->id, sizeof item->id, "%s", qe_id_s(qe));
    return item;
}

void merge_in_qe_and_id_free(merge_in_qe_and_id_t *item) {
    if (item == nullptr) return;
    if (item->id[0] != '\0') merge_db_delete(item->id);
    if (item->qe != nullptr) qe_free2(item->qe, 0);
    delete item;
}

void merge_in_build_key(connectorchild_t *cc, QE *qe, vbuf_t *key) {
    connector_build_mergekey(cc, qe, key);
    // The submitting user belongs to the key: parts of one client never
    // complete another client's message.
    const char *user = qe_option_get(qe, QSP_KW_USERNAME);
    vbuf_append(key, "/");
    vbuf_append(key, user != nullptr ? user : "");
}

void connector_copyfrompart(QE *target, QE *part) {
    if (target == nullptr || part == nullptr) return;
    qe_foreach_option(part, option_copy, target);
    if (part->udh != nullptr) {
        udh_t *copy = udh_duplicate(part->udh);
        if (copy != nullptr) {
            udh_free(target->udh);
            target->udh = copy;
        }
    }
}

int merge_bodies(connectorchild_t *cc, QE *target, pbuf_t *parts) {
    if (target == nullptr) return 0;
    const int n = parts != nullptr ? pbuf_size(parts) : 0;
    int code = -1;
    bool mixed = false, eight = false;
    for (int i = 0; i < n; i++) {
        auto *p = static_cast<QE *>(pbuf_getat(parts, i));
        if (p == nullptr) continue;
        const int c = qe_option_getint(p, QSP_KW_CHARCODE, 0);
        if (c == CHARCODE_8BIT) eight = true;
        if (code < 0)
            code = c;
        else if (c != code)
            mixed = true;
    }
    int target_code = eight ? CHARCODE_8BIT : mixed ? CHARCODE_UCS2 : (code < 0 ? 0 : code);
    xlog(LOGC | XLOG_DEBUG2, merge_in_msg::TARGET_CHARCODE, "merge_bodies", nameno(cc), target_code,
         charset_name(target_code));
    vbuf_t body;
    vbuf_init0(&body);
    for (int i = 0; i < n; i++) {
        auto *p = static_cast<QE *>(pbuf_getat(parts, i));
        if (p == nullptr) continue;
        int len = 0;
        const char *m = qe_option_get2(p, QSP_KW_MESSAGE, &len);
        if (m == nullptr || len <= 0) continue;
        const int c = qe_option_getint(p, QSP_KW_CHARCODE, 0);
        if (target_code == CHARCODE_8BIT || c == target_code)
            vbuf_append2(&body, m, len);
        else
            xstrcharset2(m, len, c, target_code, &body);
    }
    const int total = vbuf_length(&body);
    qe_option_replace2(target, QSP_KW_MESSAGE, vbuf_notnull(&body), total);
    vbuf_freeptr(&body);
    qe_option_replaceint(target, QSP_KW_CHARCODE, target_code);
    qe_option_replaceint(target, QSP_KW_ORIGINAL_CHARCODE, target_code);
    return total;
}

int merge_check_parts(connectorchild_t *cc, merge_in_info_t *entry, time_t now, pbuf_t *out) {
    if (entry == nullptr) return 1;
    const int n = entry->concatmax;
    bool complete = true;
    for (int i = 0; i < n; i++) {
        if (entry->parts[static_cast<size_t>(i)] == nullptr) {
            complete = false;
            break;
        }
    }
    if (!complete) {
        if (entry->expires >= now) return 0;
        for (merge_in_qe_and_id_t *&item : entry->parts) {
            if (item == nullptr) continue;
            auto *r = new routed_t{item->qe, false, {item->id}};
            item->qe = nullptr;
            item->id[0] = '\0';  // deleted once queued, not now
            pbuf_append(out, r);
        }
        return 1;
    }
    auto *first = entry->parts[0]->qe;
    QE *merged = qe_duplicate(first);
    if (merged == nullptr || qe_db_getid(merged) != 0) {
        // No id for the whole: the parts go on as they are.
        qe_free2(merged, 0);
        for (merge_in_qe_and_id_t *&item : entry->parts) {
            auto *r = new routed_t{item->qe, false, {item->id}};
            item->qe = nullptr;
            item->id[0] = '\0';
            pbuf_append(out, r);
        }
        return 1;
    }
    connector_copyfrompart(merged, first);
    qe_option_delete(merged, QSP_KW_MESSAGEIDIN);
    qe_option_delete(merged, QSP_KW_ORIGINAL_UDH);
    qe_option_delete(merged, QSP_KW_DLR);
    pbuf_t *texts = pbuf_create(n, 0, PBUF_NOFREE);
    for (int i = 0; i < n; i++) pbuf_append(texts, entry->parts[static_cast<size_t>(i)]->qe);
    merge_bodies(cc, merged, texts);
    pbuf_free(texts);
    auto *r = new routed_t{merged, true, {}};
    int bits = 0;
    for (int i = 0; i < n; i++) {
        merge_in_qe_and_id_t *item = entry->parts[static_cast<size_t>(i)];
        QE *part = item->qe;
        part->flags |= QE_FLAG_MERGED_PART;
        qe_option_add(merged, QSP_KW_PART_ID, qe_id_s(part));
        xlog(LOGC | XLOG_DEBUG2, merge_in_msg::GETS_PART, "merge_check_parts", nameno(cc),
             qe_id_s(merged), qe_id_s(part), i + 1);
        const int want = qe_option_getint(part, QSP_KW_DLR, 0);
        if (want != 0) {
            bits |= want;
            dlr_add(cc, part, want);
        }
        r->part_ids.emplace_back(item->id);
        item->id[0] = '\0';  // deleted once the merged message is queued
    }
    if (bits != 0) qe_option_replaceint(merged, QSP_KW_DLR, bits);
    if (merged->udh != nullptr) {
        merged->udh->concatref = -1;
        merged->udh->concatmax = -1;
        merged->udh->concatseq = -1;
    }
    pbuf_append(out, r);
    return 1;  // the parts are freed with the entry
}

void merge_connector(connector_t *connector, time_t now) {
    if (connector == nullptr || connector->merge_in_entries == nullptr) return;
    connectorchild_t *cc = connector_getdummychild(connector);
    pbuf_t *out = pbuf_create(4, 0, PBUF_NOFREE);
    check_arg_t a{cc, now, out};
    // Finished entries leave the map and are freed there (their parts'
    // records are deleted once what the parts became is queued).
    mutex_lock(connector->merge_in_lock);
    tree_removebyfunc(connector->merge_in_entries, check_one, &a);
    mutex_unlock(connector->merge_in_lock);
    route_all(cc, out);
}

int merge_add_part(connectorchild_t *cc, QE *qe, time_t now) {
    if (!mergeable_part(qe) || cc == nullptr || cc->connector == nullptr) return -1;
    connector_t *c = cc->connector;
    vbuf_t key;
    vbuf_init0(&key);
    merge_in_build_key(cc, qe, &key);
    merge_in_qe_and_id_t *old = nullptr;
    mutex_lock(c->merge_in_lock);
    auto *e = static_cast<merge_in_info_t *>(tree_getvalue(c->merge_in_entries, &key));
    if (e == nullptr) {
        e = merge_in_info_create(qe->udh->concatmax, now + merge_expires());
        vbuf_append2(&e->key, vbuf_notnull(&key), vbuf_length(&key));
        xlog(LOGC | XLOG_DEBUG2, merge_in_msg::NEW_ENTRY, "merge_add_part", nameno(cc),
             vbuf_tostring(&key));
        tree_setvalue(c->merge_in_entries, &key, e);
    }
    const size_t slot = static_cast<size_t>(qe->udh->concatseq - 1);
    old = e->parts[slot];
    e->parts[slot] = merge_in_qe_and_id_create(qe);
    // Only this part's entry can have become complete; expiry is the
    // worker's one-second pass, so an arrival costs no walk of the map.
    connectorchild_t *dummy = connector_getdummychild(c);
    pbuf_t *out = pbuf_create(4, 0, PBUF_NOFREE);
    if (merge_check_parts(dummy, e, now, out) != 0) tree_remove(c->merge_in_entries, &key, nullptr);
    mutex_unlock(c->merge_in_lock);
    vbuf_freeptr(&key);
    // The same sequence number again: the later part is kept.
    if (old != nullptr) merge_in_qe_and_id_free(old);
    route_all(dummy, out);
    return 0;
}

int merge_in_add(connectorthread_t *ct, QE *qe, char *idbuf) {
    if (ct == nullptr || ct->cc == nullptr || qe == nullptr || idbuf == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (c == nullptr || !mergeable_part(qe)) return 0;
    if ((connector_getflags(c, 2) & CONNECTOR_F2_MERGE_IN) == 0) return 0;
    // Without the store an answered part could be lost: it goes on alone.
    if (merge_db_isopen() == 0) return 0;
    if (qe_db_getid(qe) != 0) return 0;

    uuid_t u;
    uuid_generate(u);
    char uuid[37];
    uuid_unparse_lower(u, uuid);
    vbuf_t old_in;
    vbuf_init0(&old_in);
    const bool had_in = qe_option_get(qe, QSP_KW_MESSAGEIDIN) != nullptr;
    if (had_in) qe_option_to_vbuf(qe, QSP_KW_MESSAGEIDIN, &old_in);
    qe_option_replace(qe, QSP_KW_MESSAGEIDIN, uuid);
    xlog(LOGC | XLOG_DEBUG2, merge_in_msg::GETS_IDIN, "merge_in_add", nameno(cc), qe_id_s(qe),
         uuid);
    const int dlr_before = qe_option_getint(qe, QSP_KW_DLR, INT32_MIN);
    qe->wants_dlr = connector_should_create_dlr(cc, qe);
    const char *smscid = qe_option_get(qe, QSP_KW_SMSCID);
    xlog(LOGC | XLOG_DEBUG2, merge_in_msg::STORE, "merge_in_add", nameno(cc), qe_id_s(qe), uuid,
         smscid != nullptr ? smscid : "");
    if (merge_db_store(c, qe) != 0) {
        // Not taken over: the entry goes on exactly as it came.
        xlog(LOGC | XLOG_WARNING, merge_in_msg::STORE_FAILED, "merge_in_add", nameno(cc),
             qe_id_s(qe));
        if (had_in)
            qe_option_replace2(qe, QSP_KW_MESSAGEIDIN, vbuf_notnull(&old_in), vbuf_length(&old_in));
        else
            qe_option_delete(qe, QSP_KW_MESSAGEIDIN);
        if (dlr_before == INT32_MIN)
            qe_option_delete(qe, QSP_KW_DLR);
        else
            qe_option_replaceint(qe, QSP_KW_DLR, dlr_before);
        vbuf_freeptr(&old_in);
        return 0;
    }
    vbuf_freeptr(&old_in);
    access_charge(cc);
    snprintf(idbuf, 37, "%s", uuid);
    merge_add_part(cc, qe, ct->now.realtime.tv_sec);
    return 1;
}

}  // extern "C"

namespace {

struct load_ctx_t {
    time_t now;
    std::vector<QE *> orphans;
    std::unordered_set<std::string> queued;  // ids the queue store already holds
};

void note_queued(void *item, void *arg) {
    auto *qe = static_cast<QE *>(item);
    auto *set = static_cast<std::unordered_set<std::string> *>(arg);
    if (qe == nullptr) return;
    if (qe->id_s[0] != '\0') set->emplace(qe->id_s);
    ids_t parts;
    qe_foreach_keyed_option(qe, QSP_KW_PART_ID, collect_part_id, &parts);
    for (std::string &id : parts.ids) set->insert(std::move(id));
}

void note_list(void *value, void *arg) {
    list_foreach(static_cast<list_t *>(value), note_queued, arg);
}

void note_connector(connector_t *connector, void *arg) {
    mutex_lock(connector->queuelock);
    tree_foreach(connector->queues, note_list, arg);
    mutex_unlock(connector->queuelock);
}

int merge_load_one(QE *qe, const char *connectorname, void *arg) {
    auto *ctx = static_cast<load_ctx_t *>(arg);
    // Killed after what the part became was queued but before its record
    // went: the queued entry (the part itself, or the merged message naming
    // it) is what the queue store sends; the record is only a leftover.
    if (ctx->queued.count(qe_id_s(qe)) != 0) {
        xlog(LOGC | XLOG_DEBUG, merge_in_msg::ALREADY_QUEUED, "merge_in_init", qe_id_s(qe));
        merge_db_delete(qe_id_s(qe));
        qe_free2(qe, 0);
        return 0;
    }
    connector_t *c = connectorname != nullptr ? connector_getbyname(connectorname) : nullptr;
    connectorchild_t *cc = c != nullptr ? connector_getdummychild(c) : nullptr;
    if (cc == nullptr) {
        xlog(XLOG_DEBUG, merge_in_msg::NO_CONNECTOR, "merge_in_init",
             connectorname != nullptr ? connectorname : "", qe_id_s(qe));
        ctx->orphans.push_back(qe);
        return 0;
    }
    if (merge_add_part(cc, qe, ctx->now) != 0) ctx->orphans.push_back(qe);
    return 0;
}

void pass_one(connector_t *connector, void *arg) {
    const time_t now = *static_cast<time_t *>(arg);
    const bool removed = (connector_getflags(connector, 1) & CONNECTOR_F1_REMOVED) != 0;
    if (!removed) merge_connector(connector, now);
}

bool stopping() {
    mutex_lock(state_lock);
    const bool s = (static_cast<int>(state) & ZUVTHREAD_STOP) != 0;
    mutex_unlock(state_lock);
    return s;
}

int merge_worker(void *, zuvthread_t *) {
    mutex_lock(state_lock);
    state = static_cast<thread_state_t>((static_cast<int>(state) & ZUVTHREAD_STOP) |
                                        ZUVTHREADSTATE_IDLE);
    mutex_unlock(state_lock);
    while (!stopping()) {
        time_t now = time(nullptr);
        // Admission looks connectors up by name (registry lock) while holding
        // its own locks, so the pass walks a snapshot rather than running
        // under the registry lock; connectors outlive this thread.
        pbuf_t *all = connectors_snapshot();
        for (int i = 0; i < pbuf_size(all); i++)
            pass_one(static_cast<connector_t *>(pbuf_getat(all, i)), &now);
        pbuf_free(all);
        list_timedwait(wait_list, merge_in_wait_ms > 0 ? merge_in_wait_ms : 1000);
    }
    mutex_lock(state_lock);
    state = ZUVTHREADSTATE_DEAD;
    mutex_unlock(state_lock);
    return 1;
}

}  // namespace

extern "C" {

int merge_in_init(void) {
    const time_t now = time(nullptr);
    if (merge_db_open() == 0) {
        load_ctx_t ctx{now, {}, {}};
        // The queue store is loaded and nothing is sent before start-up ends.
        connectors_foreach(note_connector, &ctx.queued);
        merge_db_loadall(now, merge_load_one, &ctx);
        // Parts whose connector is gone (or that cannot be held) are
        // released; their records stay until a configuration has the
        // connector again, so nothing answered is lost by a typo.
        for (QE *qe : ctx.orphans) qe_free2(qe, 0);
    }
    state_lock = mutex_create();
    wait_list = list_create(LISTTYPE_LL, nullptr, nullptr);
    state = ZUVTHREADSTATE_NULL;
    if (zuvthread_create(merge_worker, nullptr) != 0) {
        state = ZUVTHREADSTATE_DEAD;
        return -1;
    }
    return 0;
}

void merge_in_shutdown(void) {
    if (state_lock == nullptr) return;
    mutex_lock(state_lock);
    const bool dead = state == ZUVTHREADSTATE_DEAD;
    mutex_unlock(state_lock);
    if (!dead) thread_stopone(state_lock, &state, wait_list);
}

void merge_in_cleanup(void) {
    if (state_lock != nullptr) mutex_destroy(state_lock);
    state_lock = nullptr;
    if (wait_list != nullptr) list_destroy(wait_list);
    wait_list = nullptr;
    merge_db_close();
}

}  // extern "C"
