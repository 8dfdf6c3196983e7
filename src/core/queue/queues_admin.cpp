// queues_admin: search and administration of queued entries — query,
// delete, reschedule, move, listing and the find by client reference.
//
// Every extraction runs under the connector's queuelock and the list's own
// lock (the orphan list: its caller lock), by a predicate that picks the
// entry itself, so a search and an instance never both take one entry. A
// search by id or by client reference asks each list's index
// (queues_index.cpp) instead of walking the list; a listing of every entry
// visits only the page it returns. A user acts only on his own messages
// unless he is an administrator.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "core/connector/upcalls.h"
#include "core/queue/orphans.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/queue/queuesvc.h"
#include "config/settings.h"
#include "foundation/log.h"
#include "store/qestore.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr int STATUS_NOT_OWNER = 10;
constexpr int STATUS_NO_CONNECTOR = 5;

const char *nameno(connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

const char *vtext(const vbuf_t *vb) {
    return vb != nullptr && vbuf_length(vb) > 0 ? vbuf_tostring(vb) : "";
}

bool equals_option(QE *qe, int key, const vbuf_t *user) {
    int len = 0;
    const char *v = qe_option_get2(qe, key, &len);
    return v != nullptr && len == vbuf_length(user) && memcmp(v, vbuf_tostring(user), len) == 0;
}

// A user's own message: USERNAME or XUSERNAME equal to his name.
bool owned_by(QE *qe, const vbuf_t *user) {
    if (user == nullptr || vbuf_length(user) == 0) return false;
    return equals_option(qe, QSP_KW_USERNAME, user) || equals_option(qe, QSP_KW_XUSERNAME, user);
}

void collect_list(void *value, void *arg) {
    static_cast<std::vector<list_t *> *>(arg)->push_back(static_cast<list_t *>(value));
}

// The connector's lists in key order. Caller holds queuelock.
std::vector<list_t *> lists_of(connector_t *c) {
    std::vector<list_t *> v;
    tree_foreach(c->queues, collect_list, &v);
    return v;
}

int isnode_pred(const void *item, const void *arg) {
    return connector_isnodeid(static_cast<QE *>(const_cast<void *>(item)),
                              static_cast<isnode_t *>(const_cast<void *>(arg)));
}

struct anywhere_t {
    const char *id;
    const vbuf_t *user;
    int isadmin;
    int status;
    QE *qe;
    connector_t *where;
};

void search_connector(connector_t *c, void *arg) {
    auto *a = static_cast<anywhere_t *>(arg);
    if (a->qe != nullptr) return;
    int st = a->status;
    a->qe = connector_queue_extractid(c, a->id, a->user, a->isadmin, &st);
    if (a->qe != nullptr) a->where = c;
}

struct move_sel_t {
    tree_t *idmap;
    int isadmin;
    const vbuf_t *user;
};

vbuf_t borrowed(const char *s) {
    vbuf_t key{};
    key.flags = VBUF_FLAG_BORROWED;
    key.len = static_cast<uint32_t>(strlen(s));
    key.size = key.len;
    key.chunksize = 32;
    key.ptr = const_cast<char *>(s);
    return key;
}

int move_sel(void *item, void *arg) {
    auto *qe = static_cast<QE *>(item);
    auto *s = static_cast<move_sel_t *>(arg);
    if (s->isadmin == 0 && !owned_by(qe, s->user)) return 0;
    if (s->idmap == nullptr) return 1;
    if (qe_id_s(qe)[0] == '\0') return 0;
    vbuf_t key = borrowed(qe_id_s(qe));
    if (tree_getvalue(s->idmap, &key) == nullptr) return 0;
    // Each id moves once, even when two entries carry it.
    tree_remove(s->idmap, &key, nullptr);
    return 1;
}

int move_pred(const void *item, const void *arg) {
    return move_sel(const_cast<void *>(item), const_cast<void *>(arg));
}

struct take_one_t {
    list_compare_func_t pred;
    const void *arg;
    bool taken;
};

int take_one_pred(const void *item, const void *arg) {
    auto *t = static_cast<take_one_t *>(const_cast<void *>(arg));
    if (t->taken || t->pred(item, t->arg) == 0) return 0;
    t->taken = true;
    return 1;
}

// The connector's entries waiting for their batch that pred selects, first
// to go first, now the caller's (connector_services.waiting_take); with
// `one` only the first. An entry a driver has taken into a request it is
// sending is no longer waiting: the driver's lock makes it either sent or
// taken here, never both.
std::vector<QE *> take_waiting(connector_t *c, list_compare_func_t pred, const void *arg,
                               bool one) {
    std::vector<QE *> taken;
    if (c == nullptr || connector_services.waiting_take == nullptr) return taken;
    take_one_t t{pred, arg, false};
    pbuf_t *out = pbuf_create(0, 0, PBUF_NOFREE);
    connector_services.waiting_take(c, one ? take_one_pred : pred, one ? &t : arg, out);
    for (int i = 0; i < pbuf_size(out); i++) taken.push_back(static_cast<QE *>(pbuf_getat(out, i)));
    pbuf_free(out);
    return taken;
}

struct collect_t {
    qe_match_t *match;
    std::deque<QE *> kept;
};

void collect_visit(void *item, void *arg) {
    auto *c = static_cast<collect_t *>(arg);
    auto *qe = static_cast<QE *>(item);
    if (qe_matchuser_forced(qe, c->match) == 0) return;
    c->match->size++;
    c->kept.push_back(qe);
    if (c->match->maxsize >= 0 && static_cast<int>(c->kept.size()) > c->match->maxsize)
        c->kept.pop_front();
}

void keep_visit(void *item, void *arg) {
    static_cast<std::vector<QE *> *>(arg)->push_back(static_cast<QE *>(item));
}

// The listing where every entry matches (an administrator, no user named):
// the count is the lists' sizes and the page the last entries, taken from
// the ends of the last lists, so the queue lock is held for the page only.
// Caller holds queuelock.
void collect_tail(connector_t *c, collect_t *col) {
    const std::vector<list_t *> lists = lists_of(c);
    std::vector<std::vector<QE *>> pages;
    size_t kept = 0;
    for (auto l = lists.rbegin(); l != lists.rend(); ++l) {
        col->match->size += list_size(*l);
        const size_t want = static_cast<size_t>(col->match->maxsize) - kept;
        if (want == 0) continue;
        pages.emplace_back();
        list_foreach_last(*l, static_cast<int>(want), keep_visit, &pages.back());
        kept += pages.back().size();
    }
    for (auto p = pages.rbegin(); p != pages.rend(); ++p)
        col->kept.insert(col->kept.end(), p->begin(), p->end());
}

void encode_kept(collect_t &c) {
    xlog(LOGC | XLOG_DEBUG2, queues_msg::ENCODING, "connectorqueue_collect",
         static_cast<int>(c.kept.size()));
    for (QE *qe : c.kept) {
        if (c.match->foreach_func != nullptr)
            c.match->foreach_func(qe, c.match->foreach_arg);
        else if (c.match->oh != nullptr)
            qe_copy_to_oh(qe, c.match->oh);
    }
}

// The connector's waiting entries (connector_services.waiting_visit) given
// to fn, which the caller may call under the connector's queuelock; with
// nothing waiting, fn gets none.
void with_waiting(connector_t *c, void (*fn)(QE *const *qes, int n, void *arg), void *arg) {
    if (connector_services.waiting_visit != nullptr)
        connector_services.waiting_visit(c, fn, arg);
    else
        fn(nullptr, 0, arg);
}

struct connector_listing_t {
    connector_t *c;
    collect_t *col;
    bool tail;  // every entry matches: the page from the ends (collect_tail)
};

// A connector's listing: the entries waiting for their batch go out before
// any listed one, so they lead it. Caller holds queuelock.
void collect_connector(QE *const *waiting, int n, void *arg) {
    auto *a = static_cast<connector_listing_t *>(arg);
    collect_t *col = a->col;
    if (a->tail) {
        collect_tail(a->c, col);
        col->match->size += n;
        const int room = col->match->maxsize - static_cast<int>(col->kept.size());
        for (int i = n - 1; i >= 0 && i >= n - room; i--) col->kept.push_front(waiting[i]);
    } else {
        for (int i = 0; i < n; i++) collect_visit(waiting[i], col);
        for (list_t *l : lists_of(a->c)) list_foreach(l, collect_visit, col);
    }
    // Encoded while the locks still keep every kept entry in place.
    encode_kept(*col);
}

// find by client reference, restricted to what the requester may act on.
int find_pred(const void *item, const void *arg) {
    auto *qe = static_cast<QE *>(const_cast<void *>(item));
    auto *m = static_cast<qe_match_t *>(const_cast<void *>(arg));
    if (queue_match(qe, m) == 0) return 0;
    if ((m->isadmin & 1) != 0) return 1;
    const vbuf_t *user = m->requser != nullptr ? m->requser : &m->username;
    return owned_by(qe, user) ? 1 : 0;
}

void find_in_connector(connector_t *c, void *arg) {
    auto *m = static_cast<qe_match_t *>(arg);
    if (m->qe != nullptr) return;
    // An entry without a reference matches too unless the search wants one:
    // only then does the index of references hold every candidate.
    const bool indexed = (m->flags & QM_REPLACE_NEEDS_REF) != 0;
    // Those waiting for their batch go out first: they lead the queue.
    if (std::vector<QE *> w = take_waiting(c, find_pred, m, true); !w.empty()) {
        m->qe = w[0];
        m->target = c;
        return;
    }
    mutex_lock(c->queuelock);
    for (list_t *l : lists_of(c)) {
        auto *qe = static_cast<QE *>(indexed ? queue_index_extract(l, m->id, 1, find_pred, m)
                                             : list_extractbyfunc(l, find_pred, m));
        if (qe != nullptr) {
            m->qe = qe;
            m->target = c;
            break;
        }
    }
    mutex_unlock(c->queuelock);
}

}  // namespace

extern "C" {

int connector_isnodeid(QE *qe, isnode_t *n) {
    if (qe == nullptr || n == nullptr) return 0;
    xlog(LOGC | XLOG_DEBUG2, queues_msg::ISNODE, "connector_isnodeid",
         n->id != nullptr ? n->id : "", n->isadmin, qe_id_s(qe));
    if (n->id != nullptr && strcmp(n->id, qe_id_s(qe)) != 0) return 0;
    if ((n->isadmin & 1) != 0) {
        n->qspstatus = 0;
        return 1;
    }
    if (owned_by(qe, n->username)) {
        n->qspstatus = 0;
        return 1;
    }
    n->qspstatus = STATUS_NOT_OWNER;
    return 0;
}

QE *connector_queue_extractid(connector_t *connector, const char *id, const vbuf_t *user,
                              int isadmin, int *status) {
    isnode_t n{id, user, isadmin, status != nullptr ? *status : 0, nullptr, connector};
    QE *qe = nullptr;
    if (connector == nullptr) {
        list_t *o = orphans_list();
        list_lock(o);
        qe = static_cast<QE *>(list_extractbyfunc(o, isnode_pred, &n));
        list_unlock(o);
    } else {
        // A search by id reaches those waiting for their batch too, which
        // lead the queue; a clear (no id) takes them all in one pass.
        if (id != nullptr) {
            std::vector<QE *> w = take_waiting(connector, isnode_pred, &n, true);
            if (!w.empty()) {
                if (status != nullptr) *status = n.qspstatus;
                return w[0];
            }
        }
        mutex_lock(connector->queuelock);
        for (list_t *l : lists_of(connector)) {
            qe = id != nullptr ? queue_index_extract(l, id, 0, isnode_pred, &n)
                               : static_cast<QE *>(list_extractbyfunc(l, isnode_pred, &n));
            if (qe != nullptr) break;
        }
        mutex_unlock(connector->queuelock);
    }
    if (status != nullptr) *status = n.qspstatus;
    return qe;
}

QE *connector_waiting_takeid(connector_t *connector, const char *id) {
    if (id == nullptr) return nullptr;
    isnode_t n{id, nullptr, 1, 0, nullptr, connector};
    std::vector<QE *> w = take_waiting(connector, isnode_pred, &n, true);
    return w.empty() ? nullptr : w[0];
}

QE *connector_queue_extractid_anywhere(const char *id, const vbuf_t *user, int isadmin, int *status,
                                       connector_t **where, const char *connectorname) {
    if (where != nullptr) *where = nullptr;
    anywhere_t a{id, user, isadmin, status != nullptr ? *status : 0, nullptr, nullptr};
    if (connectorname != nullptr && *connectorname != '\0') {
        connector_t *c = connector_getbyname(connectorname);
        if (c == nullptr) {
            if (status != nullptr) *status = STATUS_NO_CONNECTOR;
            return nullptr;
        }
        search_connector(c, &a);
    } else {
        connectors_foreach(search_connector, &a);
    }
    // The owner tests' status stays inside: another user's message is
    // simply not found.
    if (where != nullptr) *where = a.where;
    return a.qe;
}

QE *connector_extract(connector_t *connector, const char *id, const vbuf_t *user, int isadmin,
                      int *err, int *status, connector_t **where, const char *connectorname) {
    xlog(LOGC | XLOG_DEBUG, queues_msg::EXTRACT, "connector_extract",
         connector != nullptr ? connector->name : "", id != nullptr ? id : "", vtext(user), isadmin,
         connectorname != nullptr ? connectorname : "");
    int e = 0;
    connector_t *w = nullptr;
    QE *qe = connector_queue_extractid_anywhere(id, user, isadmin, &e, &w, connectorname);
    if (err != nullptr) *err = e;
    if (where != nullptr) *where = w;
    if (e != 0) return nullptr;
    int st = 0;
    if (qe == nullptr) {
        int ost = 0;
        qe = connector_queue_extractid(nullptr, id, user, isadmin, &ost);
        if (qe != nullptr) {
            st = QSP_STATUS_ORPHANED;
            xlog(LOGC | XLOG_DEBUG, queues_msg::FOUND_ORPHAN, "connector_extract", qe_id_s(qe), st);
        }
    } else {
        st = qe_option_getint(qe, QSP_KW_STATUS, QSP_STATUS_UNKNOWN);
        xlog(LOGC | XLOG_DEBUG, queues_msg::FOUND_ON, "connector_extract",
             connector != nullptr ? connector->name : "", qe_id_s(qe), st, w->name);
    }
    if (status != nullptr) *status = st;
    return qe;
}

int connector_query(connectorchild_t *cc, const char *id, qsp_oh_t *reply, const vbuf_t *user,
                    int isadmin) {
    int err = 0, st = 0;
    connector_t *where = nullptr;
    QE *qe = connector_extract(cc != nullptr ? cc->connector : nullptr, id, user, isadmin, &err,
                               &st, &where, nullptr);
    if (qe == nullptr) {
        xlog(LOGC | XLOG_DEBUG, queues_msg::QUERY_NOT_FOUND, "connector_query", nameno(cc));
        return 7;
    }
    if (reply != nullptr) {
        qsp_option_addint(reply, QSP_KW_STATUS, st);
        qe_copy_to_oh(qe, reply);
    }
    xlog(LOGC | XLOG_DEBUG, queues_msg::QUERY_FOUND, "connector_query", nameno(cc), qe_id_s(qe),
         st);
    if (where != nullptr)
        connector_add_to_user(where, qe, 0);
    else
        orphan_add_or_end(qe, 0);
    return 0;
}

int connector_delete_message(connectorchild_t *cc, const char *id, const vbuf_t *user,
                             int isadmin) {
    int err = 0, st = 0;
    connector_t *where = nullptr;
    QE *qe = connector_extract(cc != nullptr ? cc->connector : nullptr, id, user, isadmin, &err,
                               &st, &where, nullptr);
    if (qe == nullptr) return 7;
    connector_terminateqe2(cc, qe, CONNECTOR_EVENT_DELETE, 0, QSP_STATUS_DELETED, 0, nullptr);
    return 0;
}

int connector_deletemessages(connector_t *connector, const vbuf_t *user, int isadmin) {
    if (connector == nullptr) return -1;
    connectorchild_t *dummy = connector_getdummychild(connector);
    for (;;) {
        int st = 0;
        QE *qe = connector_queue_extractid(connector, nullptr, user, isadmin, &st);
        if (qe == nullptr) break;
        connector_terminateqe2(dummy, qe, CONNECTOR_EVENT_DELETE, 0, QSP_STATUS_DELETED, 0,
                               nullptr);
    }
    // Those waiting for their batch are queued as much as the listed ones.
    isnode_t n{nullptr, user, isadmin, 0, nullptr, connector};
    for (QE *qe : take_waiting(connector, isnode_pred, &n, false))
        connector_terminateqe2(dummy, qe, CONNECTOR_EVENT_DELETE, 0, QSP_STATUS_DELETED, 0,
                               nullptr);
    return 0;
}

QE *connector_getqefromid(connectorchild_t *cc, const char *id) {
    if (cc == nullptr) return nullptr;
    vbuf_t user;
    vbuf_init0(&user);
    mutex_lock(cc->userlock);
    if (cc->username != nullptr) vbuf_append(&user, cc->username);
    mutex_unlock(cc->userlock);
    int st = 0;
    QE *qe = connector_queue_extractid(cc->connector, id, &user, 0, &st);
    vbuf_freeptr(&user);
    return qe;
}

int ct_reschedule_message(connectorthread_t *ct, int isadmin, const char *id, int delay,
                          const char *connectorname) {
    if (ct == nullptr) return 7;
    connectorchild_t *cc = ct->cc;
    xlog(LOGC | XLOG_DEBUG, queues_msg::RESCHEDULE, "ct_reschedule_message", nameno(cc),
         id != nullptr ? id : "", delay, connectorname != nullptr ? connectorname : "");
    int err = 0, st = 0;
    connector_t *where = nullptr;
    QE *qe = connector_extract(cc != nullptr ? cc->connector : nullptr, id, &ct->username, isadmin,
                               &err, &st, &where, connectorname);
    if (qe == nullptr) return 7;
    // Hold-until is on the system clock, DELTIME on the offset clock; the
    // snapshot's wall clock carries the offset.
    struct timeval sys = ct->now.realtime;
    sys.tv_sec -= get_time_offset();
    qe->holduntil = sys;
    qe->holduntil.tv_sec += delay;
    if (qe->deltime > 0) {
        if (delay <= 0)
            qe_option_delete(qe, QSP_KW_DELTIME);
        else
            qe_option_replacetime(qe, QSP_KW_DELTIME, ct->now.realtime.tv_sec + delay);
    }
    if (where != nullptr)
        connector_add_to_user(where, qe, persistfiles);
    else
        orphan_add_or_end(qe, 1);
    return 0;
}

int connector_movemessages(connectorchild_t *cc, connector_t *from, connector_t *to, pbuf_t *ids) {
    if (cc == nullptr || from == nullptr) return 0;
    tree_t *idmap = nullptr;
    if (pbuf_size(ids) > 0) {
        idmap = tree_create(TREE_NOFREE);
        for (int i = 0; i < pbuf_size(ids); i++) {
            auto *id = static_cast<const char *>(pbuf_getat(ids, i));
            if (id == nullptr || *id == '\0') continue;
            xlog(LOGC | XLOG_DEBUG2, queues_msg::MOVE_ID, "connector_movemessages", nameno(cc), id);
            vbuf_t key = borrowed(id);
            tree_setvalue(idmap, &key, reinterpret_cast<void *>(1));
        }
    }
    xlog(LOGC | XLOG_DEBUG2, queues_msg::MOVE_SIZES, "connector_movemessages", nameno(cc),
         pbuf_size(ids), static_cast<long long>(tree_count(idmap)));
    vbuf_t user;
    vbuf_init0(&user);
    mutex_lock(cc->userlock);
    if (cc->username != nullptr) vbuf_append(&user, cc->username);
    mutex_unlock(cc->userlock);
    move_sel_t sel{idmap, (access_getpermission(cc) & QUEUE_ADMIN_ALL) == QUEUE_ADMIN_ALL ? 1 : 0,
                   &user};
    // Those waiting for their batch lead the queue, and move first.
    std::vector<QE *> extracted = take_waiting(from, move_pred, &sel, false);
    mutex_lock(from->queuelock);
    for (list_t *l : lists_of(from)) {
        xlog(LOGC | XLOG_DEBUG2, queues_msg::MOVE_QUEUESIZE, "connector_movemessages", nameno(cc),
             list_size(l));
        if (idmap != nullptr && tree_count(idmap) == 0) break;
        pbuf_t *got = list_extractall(l, move_sel, &sel);
        for (int i = 0; i < pbuf_size(got); i++)
            extracted.push_back(static_cast<QE *>(pbuf_getat(got, i)));
        pbuf_free(got);
    }
    mutex_unlock(from->queuelock);
    int n = 0;
    for (QE *qe : extracted) {
        // The requester's pending operations of the entry are dropped here
        // once the send window keeps them.
        connector_routeto(cc, qe, ADDQE_NO_EVENT, to, nullptr);
        n++;
    }
    xlog(LOGC | XLOG_INFO, queues_msg::MOVED, "connector_movemessages", nameno(cc), n,
         vtext(&user));
    vbuf_freeptr(&user);
    tree_free(idmap);
    return n;
}

int qe_matchuser_forced(QE *qe, qe_match_t *m) {
    if (qe == nullptr || m == nullptr) return 0;
    const vbuf_t *user = m->requser;
    if (m->isadmin != 0) {
        if (user == nullptr || vbuf_length(user) == 0) return 1;
        return equals_option(qe, QSP_KW_USERNAME, user) ? 1 : 0;
    }
    if (user == nullptr || vbuf_length(user) == 0) return 0;
    if (equals_option(qe, QSP_KW_USERNAME, user)) return 1;
    return qe_option_getint(qe, QSP_KW_MSGTYPE, 0) == QSP_MSGTYPE_DLR &&
                   equals_option(qe, QSP_KW_XUSERNAME, user)
               ? 1
               : 0;
}

int connectorqueue_collect(connectorthread_t *ct, const char *connectorname, const vbuf_t *user,
                           int maximum, foreach_qe_t func, void *arg) {
    if (ct == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    xlog(LOGC | XLOG_DEBUG, queues_msg::COLLECT, "connectorqueue_collect", nameno(cc),
         connectorname != nullptr ? connectorname : "", vtext(user));
    qe_match_t m;
    qe_match_init(cc, &m, &ct->now.realtime, 0);
    m.maxsize = maximum;
    m.isadmin = (access_getpermission(cc) & QUEUE_ADMIN_LIST) == QUEUE_ADMIN_LIST ? 1 : 0;
    m.requser = m.isadmin != 0 ? user : &m.username;
    m.foreach_func = func;
    m.foreach_arg = arg;
    collect_t col{&m, {}};
    if (connectorname != nullptr && *connectorname != '\0') {
        connector_t *c = connector_getbyname(connectorname);
        if (c == nullptr) {
            qe_match_clear(&m);
            return 0;
        }
        mutex_lock(c->queuelock);
        const bool everyone =
            m.isadmin != 0 && (m.requser == nullptr || vbuf_length(m.requser) == 0);
        if (user == nullptr || vbuf_length(user) == 0) {
            connector_listing_t a{c, &col, everyone && m.maxsize >= 0};
            with_waiting(c, collect_connector, &a);
        } else {
            // The named connector's list of that user.
            vbuf_t key = borrowed(vbuf_tostring(user));
            list_foreach(static_cast<list_t *>(tree_getvalue(c->queues, &key)), collect_visit,
                         &col);
            // Encoded while the queue lock still keeps every kept entry in place.
            encode_kept(col);
        }
        mutex_unlock(c->queuelock);
    } else {
        list_t *o = orphans_list();
        list_lock(o);
        list_foreach(o, collect_visit, &col);
        encode_kept(col);
        list_unlock(o);
    }
    int size = m.size;
    qe_match_clear(&m);
    return size;
}

int queue_match(QE *qe, qe_match_t *m) {
    if (qe == nullptr || m == nullptr) return 0;
    xlog(LOGC | XLOG_DEBUG2, queues_msg::CHECK_QE, "queue_match", qe_id_s(qe));
    if (qe_option_getint(qe, QSP_KW_MSGTYPE, 0) == QSP_MSGTYPE_RAW) return 0;
    const char *ref = qe_option_get(qe, QSP_KW_MESSAGEIDIN);
    if (ref != nullptr) {
        if (m->id == nullptr || strcmp(ref, m->id) != 0) return 0;
    } else if ((m->flags & QM_REPLACE_NEEDS_REF) != 0) {
        return 0;
    }
    if (m->dest != nullptr) {
        const char *d = qe_option_get(qe, QSP_KW_DESTADDR);
        if (d != nullptr && strcmp(d, m->dest) != 0) return 0;
    }
    if (m->source != nullptr) {
        const char *s = qe_option_get(qe, QSP_KW_SOURCEADDR);
        if (s != nullptr && strcmp(s, m->source) != 0) return 0;
        if (s == nullptr && (m->flags & QM_REPLACE_NEEDS_SOURCE) != 0) return 0;
    }
    xlog(LOGC | XLOG_DEBUG2, queues_msg::QE_MATCHES, "queue_match", qe_id_s(qe));
    return 1;
}

void connector_find_qe(qe_match_t *match) {
    if (match == nullptr) return;
    match->qe = nullptr;
    match->target = nullptr;
    connectors_foreach(find_in_connector, match);
    // A storage service releases the entries it holds: those are asked of
    // it. The local back ends hold every entry in the lists.
    if (match->qe == nullptr && qe_db_queue_internally() == 0) {
        qe_db_find(match);
        // The gateway's own test decides, the owner's as for the lists: a
        // service may match more loosely. What fails it goes back.
        if (match->qe != nullptr && find_pred(match->qe, match) == 0) {
            connector_add_to_user(match->target, match->qe, persistfiles);
            match->qe = nullptr;
            match->target = nullptr;
        }
    }
    xlog(LOGC | XLOG_DEBUG, queues_msg::FIND_LEAVE, "connector_find_qe",
         match->qe != nullptr ? qe_id_s(match->qe) : "");
}

}  // extern "C"
