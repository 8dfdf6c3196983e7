// qspadmin: the administrative and information operations of a QSP
// session (connector and database listings, queue inspection and changes,
// hold, forced close, refresh, SQL, phonebooks, plug-ins, groups, skein).
//
// Every reply is built whole in a list first and written after every lock
// is released, so a client that reads slowly holds up only its own session.
// Lock order while a listing is built: the connector's flaglock, then an
// instance's threadlock, then its userlock; never two at once here.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/connector/connector.h"
#include "core/connector/connectorgroup.h"
#include "core/instance/connectors.h"
#include "core/queue/orphans.h"
#include "core/connector/plugintype.h"
#include "core/connector/qstats.h"
#include "core/queue/queues.h"
#include "core/queue/queuesvc.h"
#include "core/route/routing.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "policy/access.h"
#include "protocols/qsp/qspserver.h"
#include "store/db.h"
#include "store/localstores.h"
#include "store/pb.h"
#include "store/routelog.h"

namespace {

// Answers the administrative requests of a QSP session. qsp_admin_operation picks a handler by
// operation code; the handler reads its arguments from the session's request, and the answer
// carries that code plus QSP_OP_RESP. Handlers with data to send fill a reply_t, often through the
// qsp_gen functions, and post it once, while the others send a bare code through reply_code.
// Replies are flat lists in which order carries the structure: a connector's options are followed
// by those of its instances. Connector names from requests are resolved by active_connector, so a
// removed connector counts as unknown.
constexpr int LOGC = XLOG_CONNECTOR;
// The PERM_ values are single bits of the mask access_getpermission returns. Handlers turn them
// into an isadmin flag, or, in list_queue, into the right to name another user.
constexpr int PERM_LIST_OTHERS = 64;
constexpr int PERM_PHONEBOOK_ADMIN = 16;
constexpr int PERM_DELETE_ADMIN = 0x20000;
constexpr int PERM_RESCHEDULE_ADMIN = 0x10000;
constexpr int DEFAULT_QUEUESIZE = 100;
// Sent when a named connector or database profile is not found, and by db_request also for a
// missing argument. delete_message differs and answers -1 for an unknown connector.
constexpr int RC_UNKNOWN = 5;

// Gives log calls a string for %s even when the connection or its name is null.
const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

int perms(connectorchild_t *cc) {
    return access_getpermission(cc);
}

// All the given bits must be set: for bits 0x30 a mask of 0x10 is not enough.
bool has(connectorchild_t *cc, int bits) {
    return (perms(cc) & bits) == bits;
}

void reply_code(connectorchild_t *cc, int op, int code) {
    qsp_post_operation(cc, op + QSP_OP_RESP, nullptr, code);
}

// A list that owns its options and is written once, whole.
struct reply_t {
    qsp_oh_t oh;
    reply_t() { qsp_oh_init(&oh, 16); }
    ~reply_t() { qsp_oh_destroy(&oh); }
    // The destructor destroys oh, so a copied reply_t would destroy the same options twice.
    reply_t(const reply_t &) = delete;
    reply_t &operator=(const reply_t &) = delete;
    // The status sent beside the list is 0 here. A handler with a result code of its own adds it
    // to the list as RETCODE before posting.
    void post(connectorchild_t *cc, int op) { qsp_post_operation(cc, op + QSP_OP_RESP, &oh, 0); }
};

// Rates travel as text with two decimals, so 1.5 is sent as "1.50".
void add_rate(qsp_oh_t *list, int key, double value) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.2f", value);
    qsp_option_add(list, key, buf);
}

// Every active connector by name, or the one named (null when unknown or
// removed by a refresh).
std::vector<connector_t *> active_connectors(const char *name) {
    std::vector<connector_t *> out;
    pbuf_t *all = connectors_snapshot();
    for (int i = 0; i < pbuf_size(all); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(all, i));
        if (c == nullptr || c->name == nullptr) continue;
        if ((connector_getflags(c, 1) & CONNECTOR_F1_REMOVED) != 0) continue;
        if (name != nullptr && strcmp(c->name, name) != 0) continue;
        out.push_back(c);
    }
    // This frees the list only; the connector pointers copied to out are still used after it.
    pbuf_free(all);
    // The order is by byte value, so "Zeta" comes before "alpha". strcmp needs the null names
    // filtered out above.
    std::sort(out.begin(), out.end(),
              [](connector_t *a, connector_t *b) { return strcmp(a->name, b->name) < 0; });
    return out;
}

connector_t *active_connector(const char *name) {
    // Null must stop here, because active_connectors takes it as a request for all connectors and
    // front() would then return the first one by name. Callers rely on this and pass a missing
    // option straight in.
    if (name == nullptr || *name == '\0') return nullptr;
    std::vector<connector_t *> v = active_connectors(name);
    return v.empty() ? nullptr : v.front();
}

// Appends to what the target already holds and keeps the source order, on which the grouping of a
// listing depends. Values are copied by length.
void copy_live(const qsp_oh_t *from, qsp_oh_t *to) {
    auto *options = const_cast<pbuf_t *>(&from->options);
    for (int i = 0; i < pbuf_size(options); i++) {
        auto *o = static_cast<qsp_option_t *>(pbuf_getat(options, i));
        if (o == nullptr || qsp_option_isdeleted(o)) continue;
        int len = 0;
        const char *v = qsp_option_get2(o, &len);
        qsp_option_add2(to, o->key, v, len);
    }
}

}  // namespace

extern "C" {

// --- connector information -------------------------------------------------------

void qsp_add_qstats(qsp_oh_t *list, qstats_t *meter) {
    // One time is used for the three averages, so they describe the same moment.
    const qstats_time_t now = qstats_now();
    add_rate(list, QSP_KW_QSTATS1, qstats_calc_average(meter, DURATION_1MIN, now));
    add_rate(list, QSP_KW_QSTATS5, qstats_calc_average(meter, DURATION_5MIN, now));
    add_rate(list, QSP_KW_QSTATS15, qstats_calc_average(meter, DURATION_15MIN, now));
}

void qsp_getinstances(connectorchild_t *cc, qsp_oh_t *list) {
    if (cc == nullptr) return;
    // The three values are read under one hold of the lock so that they fit together; the tests
    // below use these copies, not the live fields.
    mutex_lock(cc->threadlock);
    const int state = cc->threadstate;
    const int bindtype = cc->bindtype;
    const int proxystate = cc->proxy_state;
    mutex_unlock(cc->threadlock);
    // An idle instance adds nothing, so a listing may show fewer instances than the connector's
    // INSTANCES count.
    if (state == ZUVTHREADSTATE_IDLE) return;
    qsp_option_addint(list, QSP_KW_INSTANCE, cc->instance);
    qsp_option_addint(list, QSP_KW_STATE, state);
    if (state == ZUVTHREADSTATE_BOUND && bindtype > 0)
        qsp_option_addint(list, QSP_KW_MODE, bindtype);
    // The strings are copied under userlock because the pointers belong to the instance and may
    // change once it is released. The options are then added from the copies with no lock held.
    std::string remoteip, username;
    mutex_lock(cc->userlock);
    if (cc->remoteip != nullptr) remoteip = cc->remoteip;
    if (cc->username != nullptr) username = cc->username;
    mutex_unlock(cc->userlock);
    if (!remoteip.empty()) qsp_option_add(list, QSP_KW_REMOTEIP, remoteip.c_str());
    if (!username.empty()) qsp_option_add(list, QSP_KW_USERNAME, username.c_str());
    if (proxystate > 0) {
        // proxystate was read earlier, so the peer may be gone by now; the fixed text then takes
        // the place of its name.
        connectorchild_t *peer = connector_getmyproxycc(cc);
        qsp_option_add(list, QSP_KW_PROXY,
                       peer != nullptr && peer->nameno != nullptr ? peer->nameno : "disconnecting");
    }
    qsp_add_qstats(list, cc->qstats);
}

// A null connector lists the active ones, sorted by name. The caller's now is used for each queue
// size, so the sizes in one listing refer to the same time.
void qsp_genconnectorinfo(connector_t *connector, qsp_oh_t *list, time_t now) {
    xlog(LOGC | XLOG_DEBUG, "%s: %s\n", "qsp_genconnectorinfo",
         connector != nullptr ? connector->name : "all connectors");
    std::vector<connector_t *> all;
    if (connector != nullptr)
        all.push_back(connector);
    else
        all = active_connectors(nullptr);
    for (connector_t *c : all) {
        // cs is read only while ref is held. Any new use of the settings has to come before the
        // release below.
        refobj_t *ref = nullptr;
        const connector_settings_t *cs = connector_settings_get(c, &ref);
        int inuse = 0, maxinuse = 0;
        connector_instances_inuse(c, &inuse, &maxinuse);
        qsp_option_add(list, QSP_KW_CONNECTOR, c->name);
        qsp_option_addint(list, QSP_KW_TYPE, cs != nullptr ? cs->type : 0);
        qsp_option_addint(list, QSP_KW_PROTOCOL, cs != nullptr ? cs->protocol : 0);
        qsp_option_addint(list, QSP_KW_INSTANCES, c->instances.load());
        qsp_option_addint(list, QSP_KW_INSTANCES_INUSE, inuse);
        qsp_option_addint(list, QSP_KW_MAXINSTANCES, maxinuse);
        qsp_option_addint(list, QSP_KW_STATE, connector_getstate(c));
        qsp_option_addint(list, QSP_KW_QUEUESIZE, connector_queuesize(c, now, 0));
        qsp_add_qstats(list, c->qstats);
        // A negative limit is left out of the reply, while a limit of 0 is sent.
        if (cs != nullptr && cs->maxqueuesize >= 0)
            qsp_option_addint(list, QSP_KW_MAXQUEUESIZE, cs->maxqueuesize);
        if (cs != nullptr && cs->maxqueuesize_soft >= 0)
            qsp_option_addint(list, QSP_KW_MAXQUEUESIZE_SOFT, cs->maxqueuesize_soft);
        if (ref != nullptr) refobj_release(ref);
        xlog(LOGC | XLOG_DEBUG2, "%s: %s fetch data for instances\n", "qsp_genconnectorinfo",
             c->name);
        // The instances are added straight after their connector's own options. In the finished
        // list they belong to the last CONNECTOR option before them.
        pbuf_t *children = connector_get_children(c);
        for (int i = 0; i < pbuf_size(children); i++)
            qsp_getinstances(static_cast<connectorchild_t *>(pbuf_getat(children, i)), list);
        pbuf_free(children);
    }
}

// --- database information and SQL ------------------------------------------------------

void qsp_getdbinstances(dbprofile_t *profile, qsp_oh_t *list) {
    // The lambda captures nothing and gets the list through arg, the pointer given as the last
    // argument.
    dbprofile_foreach_instance(
        profile,
        [](DBH *dbh, void *arg) {
            auto *l = static_cast<qsp_oh_t *>(arg);
            xlog(LOGC | XLOG_DEBUG, "%s: Adding instance %d\n", "qsp_getdbinstances",
                 dbh->instance);
            qsp_option_addint(l, QSP_KW_INSTANCE, dbh->instance);
            qsp_option_addint(l, QSP_KW_STATE, static_cast<int>(dbh->state));
        },
        list);
}

void qsp_gendbinfo_one(dbprofile_t *profile, qsp_oh_t *list) {
    if (profile == nullptr) return;
    xlog(LOGC | XLOG_DEBUG2, "%s: %s\n", "qsp_gendbinfo_one", profile->name);
    std::string dbname;
    // dbname is copied under the profile's lock, which is released before the instances are
    // walked, so the two steps never hold it together.
    dbprofile_lock(profile);
    if (profile->dbname != nullptr) dbname = profile->dbname;
    dbprofile_unlock(profile);
    qsp_option_add(list, QSP_KW_NAME, profile->name != nullptr ? profile->name : "");
    qsp_option_add(list, QSP_KW_TYPE, profile->dbtype != nullptr ? profile->dbtype : "");
    qsp_option_add(list, QSP_KW_DBNAME, dbname.c_str());
    qsp_option_addint(list, QSP_KW_INSTANCES, profile->instances);
    qsp_getdbinstances(profile, list);
}

// A null name lists the profiles one after another. An unknown name returns before anything is
// added, so the caller can drop the list and send a bare code; an empty name is looked up like any
// other.
int qsp_gendbinfo(const char *name, qsp_oh_t *list) {
    if (name != nullptr) {
        dbprofile_t *p = db_findprofile(name);
        if (p == nullptr) return RC_UNKNOWN;
        qsp_gendbinfo_one(p, list);
        return 0;
    }
    xlog(LOGC | XLOG_DEBUG, "%s: enter\n", "qsp_gendbinfo");
    db_foreachprofile(
        [](dbprofile_t *p, void *arg) { qsp_gendbinfo_one(p, static_cast<qsp_oh_t *>(arg)); },
        list);
    return 0;
}

// Fills the list in a fixed order: one ID, the column names, then the field values row by row.
// Without a profile or a result it returns a code and leaves the list untouched.
int do_dbrequest(const char *profilename, const char *sql, qsp_oh_t *list) {
    dbprofile_t *profile = profilename != nullptr ? db_findprofile(profilename) : nullptr;
    if (profile == nullptr) return RC_UNKNOWN;
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, sql);
    int err = 0;
    dbresult_t *r = db_fetch_sql2_err(profile, &text, CHARCODE_UTF8, &err);
    vbuf_freeptr(&text);
    // A refused statement answers the server's own code, so the operator
    // sees what was wrong with it.
    if (r == nullptr) return err > 0 ? err : QSP_RC_SYSTEM_ERROR;
    // A statement that returns columns has no insert id to report and sends 0. Otherwise the last
    // id is sent, in 64 bits.
    if (r->nfields > 0)
        qsp_option_addint(list, QSP_KW_ID, 0);
    else
        qsp_option_addint64(list, QSP_KW_ID, r->lastid);
    for (int i = 0; i < pbuf_size(&r->colnames); i++) {
        auto *name = static_cast<const char *>(pbuf_getat(&r->colnames, i));
        qsp_option_add(list, QSP_KW_DBNAME, name != nullptr ? name : "");
    }
    static const char hex[] = "0123456789ABCDEF";
    std::string data;
    for (int row = 0; row < r->nrows; row++) {
        dbrow_t *dr = dbresult_get_row(r, row);
        for (int f = 0; f < r->nfields; f++) {
            vbuf_t *v = dbrow_field(dr, f);
            if (v == nullptr) continue;
            // The bytes must be unsigned, because a negative char shifted right would index before
            // the start of hex.
            const auto *p = reinterpret_cast<const unsigned char *>(vbuf_notnull(v));
            data.clear();
            // Two digits are written for each byte, high half first, so the text "A1" becomes
            // "4131".
            for (int k = 0; k < vbuf_length(v); k++) {
                data += hex[p[k] >> 4];
                data += hex[p[k] & 15];
            }
            qsp_option_add2(list, QSP_KW_DBDATA, data.data(), static_cast<int>(data.size()));
        }
    }
    // The code is taken out before dbresult_free releases the result that holds it.
    const int rc = r->err;
    dbresult_free(r);
    xlog(LOGC | XLOG_DEBUG, "%s: done, ret = %d\n", "do_dbrequest", rc);
    return rc;
}

// --- plug-ins ------------------------------------------------------------------------

void qsp_genplugininfo_thread(const plugin_workerinfo_t *worker, qsp_oh_t *list) {
    qsp_option_addint(list, QSP_KW_INSTANCE, worker->instance);
    qsp_option_addint(list, QSP_KW_STATE, worker->state);
    if (worker->connectorname != nullptr)
        qsp_option_add(list, QSP_KW_CONNECTORNAME, worker->connectorname);
}

// Runs once for each queue plugin_foreach reports; one without a name is skipped together with its
// workers.
void qsp_genplugininfo_one(const plugin_queueinfo_t *info, void *arg) {
    auto *list = static_cast<qsp_oh_t *>(arg);
    if (info == nullptr || info->name == nullptr || *info->name == '\0') return;
    qsp_option_add(list, QSP_KW_NAME, info->name);
    qsp_option_addint(list, QSP_KW_INSTANCES, info->workers);
    qsp_option_addint(list, QSP_KW_QUEUESIZE, info->queued);
    add_rate(list, QSP_KW_QSTATS1, info->qstats1);
    add_rate(list, QSP_KW_QSTATS5, info->qstats5);
    add_rate(list, QSP_KW_QSTATS15, info->qstats15);
    // INSTANCES above comes from workers, while this loop goes by nworkers and needs the array.
    // With a null array the queue is still listed, only without worker entries.
    for (int i = 0; i < info->nworkers && info->worker != nullptr; i++)
        qsp_genplugininfo_thread(&info->worker[i], list);
}

int qsp_genplugininfo(connectorthread_t *, qsp_oh_t *list) {
    plugin_foreach(qsp_genplugininfo_one, list);
    return 0;
}

// --- messages ----------------------------------------------------------------------------

int connector_query_message(connectorchild_t *cc, const char *id, qsp_oh_t *list,
                            const vbuf_t *user, int isadmin) {
    // The message is gathered here and reaches the caller's list only after the ownership test, so
    // a refused caller receives none of its data.
    qsp_oh_t found;
    qsp_oh_init(&found, 16);
    int rc = 0;
    // The route log is asked first, and connector_query only when it has no entry. The options are
    // copied, so the entry can be freed at once.
    if (routelogentry_t *entry = routelog_find(id)) {
        qsp_oh_copy(nullptr, &entry->oh, &found);
        routelogentry_free(entry);
    } else {
        rc = connector_query(cc, id, &found, user, isadmin);
    }
    if (rc == 0) {
        if (qsp_oh_getint(&found, QSP_KW_STATUS, -1) == QSP_STATUS_RELAYED)
            xlog(LOGC | XLOG_DEBUG, "%s: %s message %s relayed\n", "connector_query_message",
                 nameno(cc), id);
        // owner points into found, which therefore has to live until the comparison is done.
        const char *owner = qsp_oh_get(&found, QSP_KW_USERNAME);
        if (isadmin == 0) {
            xlog(LOGC | XLOG_DEBUG, "%s: %s message %s of user `%s'\n", "connector_query_message",
                 nameno(cc), id, owner != nullptr ? owner : "");
            // An entry without a user, or a session without one, is someone
            // else's: only an administrator sees it.
            const int ulen = user != nullptr ? vbuf_length(user) : 0;
            // Lengths are compared before bytes, which keeps memcmp inside both strings and stops
            // a prefix from matching: user "ann" against owner "anna" fails at 3 against 4.
            if (owner == nullptr || ulen == 0 || strlen(owner) != static_cast<size_t>(ulen) ||
                memcmp(owner, vbuf_notnull(user), static_cast<size_t>(ulen)) != 0)
                rc = QSP_RC_NOT_PERMITTED;
        }
    }
    if (rc == 0) {
        qsp_option_add(list, QSP_KW_ID, id);
        copy_live(&found, list);
    }
    qsp_oh_destroy(&found);
    return rc;
}

// Collects the live ID options of the request and passes them on together. A request without any
// gives an empty list, which the log line below counts as 0, meaning all messages.
int qspserver_movemessage(connectorchild_t *cc, connector_t *from, connector_t *to,
                          const qsp_oh_t *request) {
    pbuf_t *ids = pbuf_create(4, 4, nullptr);
    for (int i = 0; i < pbuf_size(const_cast<pbuf_t *>(&request->options)); i++) {
        auto *o =
            static_cast<qsp_option_t *>(pbuf_getat(const_cast<pbuf_t *>(&request->options), i));
        if (o == nullptr || qsp_option_isdeleted(o) || o->key != QSP_KW_ID) continue;
        // The list borrows the strings from the request, so the request must stay unchanged until
        // the move returns, and pbuf_free must not free them.
        pbuf_append(ids, const_cast<char *>(qsp_option_get(o)));
    }
    xlog(LOGC | XLOG_DEBUG, "%s: %s messages to move (0=all): %d\n", "qspserver_movemessage",
         nameno(cc), pbuf_size(ids));
    int n = connector_movemessages(cc, from, to, ids);
    pbuf_free(ids);
    return n;
}

// --- refresh ---------------------------------------------------------------------------

void qsp_do_reload(connectorthread_t *ct, int closeall, int replyop) {
    connectorchild_t *cc = ct->cc;
    // Capturing has to start before the refresh runs, or the lines it logs would be missing from
    // the reply.
    log_capture();
    // The status a controller exits with: a refresh that left something out
    // (the captured lines say what) is no success.
    std::string report;
    const int rc = connector_refresh_run(closeall, cc, &report);
    pbuf_t *lines = log_get_captured();
    xlog(LOGC | XLOG_DEBUG2, "%s: %s captured %d log messages\n", "qsp_do_reload", nameno(cc),
         pbuf_size(lines));
    reply_t reply;
    qsp_option_addint(&reply.oh, QSP_KW_RETCODE, rc);
    // First the lines every path that reloads answers (what the controller
    // prints, /admin/info/reload lists), then the log's own WARNING and
    // ERROR lines that say more; a line of both comes once.
    std::vector<std::string> said;
    // Cuts the report at line ends. "a\nb\n" gives "a" and "b" and stops at 4; a last line without
    // a line end is taken up to the end of the text.
    for (size_t at = 0; at < report.size();) {
        size_t nl = report.find('\n', at);
        if (nl == std::string::npos) nl = report.size();
        said.push_back(report.substr(at, nl - at));
        qsp_option_add2(&reply.oh, QSP_KW_MESSAGE, said.back().data(),
                        static_cast<int>(said.back().size()));
        at = nl + 1;
    }
    for (int i = 0; i < pbuf_size(lines); i++) {
        auto *line = static_cast<char *>(pbuf_getat(lines, i));
        if (line == nullptr) continue;
        // Report lines were cut before their line end, so a captured line must lose its trailing
        // white space before the two can compare equal.
        size_t n = strlen(line);
        while (n > 0 && isspace(static_cast<unsigned char>(line[n - 1]))) n--;
        // Only lines of the report are held in said. A log line captured twice that is not in the
        // report is sent twice.
        if (std::find(said.begin(), said.end(), std::string_view(line, n)) != said.end()) continue;
        qsp_option_add2(&reply.oh, QSP_KW_MESSAGE, line, static_cast<int>(n));
    }
    // The list owns its lines and frees them with itself.
    pbuf_free(lines);
    // replyop already includes QSP_OP_RESP, so reply.post, which would add it again, is not used.
    // rc goes out both as RETCODE and as the status of the reply.
    qsp_post_operation(cc, replyop, &reply.oh, rc);
}

// --- the dispatcher ----------------------------------------------------------------------

namespace {

// GETCONNECTORQUEUE and GETORPHANS: the entries the caller may see.
void list_queue(connectorthread_t *ct, const qsp_oh_t *request, int op) {
    connectorchild_t *cc = ct->cc;
    const char *name = nullptr;
    // For GETORPHANS name stays null, and it is passed that way to connectorqueue_collect.
    if (op == QSP_OP_GETCONNECTORQUEUE) {
        name = qsp_oh_get(request, QSP_KW_CONNECTOR);
        if (name == nullptr || *name == '\0') {
            reply_code(cc, op, QSP_RC_MISSING_ARGUMENT);
            return;
        }
    }
    const int maximum = qsp_oh_getint(request, QSP_KW_QUEUESIZE, DEFAULT_QUEUESIZE);
    vbuf_t user;
    vbuf_init0(&user);
    // Without the listing right the core matches the session's own user.
    const char *wanted = qsp_oh_get(request, QSP_KW_USERNAME);
    // A USERNAME sent without the right is ignored, not refused: user stays empty.
    if (has(cc, PERM_LIST_OTHERS) && wanted != nullptr) vbuf_append(&user, wanted);
    struct collected_t {
        qsp_oh_t entries;
        int n;
    } got;
    // The entries go into a list of their own because their count has to precede them in the reply
    // and is known only after the walk.
    qsp_oh_init(&got.entries, 16);
    got.n = 0;
    connectorqueue_collect(
        ct, name, &user, maximum,
        [](QE *qe, void *arg) {
            auto *g = static_cast<collected_t *>(arg);
            // The entry is copied during the callback, so no QE pointer is kept after the walk.
            qe_copy_to_oh(qe, &g->entries);
            g->n++;
        },
        &got);
    vbuf_freeptr(&user);
    reply_t reply;
    qsp_option_addint(&reply.oh, QSP_KW_RETCODE, 0);
    qsp_option_addint(&reply.oh, QSP_KW_QUEUESIZE, got.n);
    copy_live(&got.entries, &reply.oh);
    qsp_oh_destroy(&got.entries);
    reply.post(cc, op);
}

void delete_message(connectorthread_t *ct, const qsp_oh_t *request) {
    connectorchild_t *cc = ct->cc;
    const int isadmin = has(cc, PERM_DELETE_ADMIN) ? 1 : 0;
    int rc;
    // The first option found decides. An ID wins over a CONNECTOR sent with it, and a request with
    // neither clears the orphans.
    if (const char *id = qsp_oh_get(request, QSP_KW_ID)) {
        rc = connector_delete_message(cc, id, &ct->username, isadmin);
    } else if (const char *name = qsp_oh_get(request, QSP_KW_CONNECTOR)) {
        connector_t *c = active_connector(name);
        rc = c != nullptr ? connector_deletemessages(c, &ct->username, isadmin) : -1;
    } else {
        rc = orphans_clear(cc);
    }
    reply_code(cc, QSP_OP_DELETEMESSAGE, rc);
}

void query_message(connectorthread_t *ct, const qsp_oh_t *request) {
    connectorchild_t *cc = ct->cc;
    const char *id = qsp_oh_get(request, QSP_KW_ID);
    if (id == nullptr || *id == '\0') {
        reply_code(cc, QSP_OP_QUERYMESSAGE, QSP_RC_UNKNOWN_ID);
        return;
    }
    reply_t reply;
    int rc = connector_query_message(cc, id, &reply.oh, &ct->username,
                                     has(cc, PERM_LIST_OTHERS) ? 1 : 0);
    // On failure connector_query_message has added nothing, so the reply then holds RETCODE alone.
    qsp_option_addint(&reply.oh, QSP_KW_RETCODE, rc);
    reply.post(cc, QSP_OP_QUERYMESSAGE);
}

void move_message(connectorthread_t *ct, const qsp_oh_t *request) {
    connectorchild_t *cc = ct->cc;
    connector_t *from = active_connector(qsp_oh_get(request, QSP_KW_CONNECTOR));
    connector_t *to = active_connector(qsp_oh_get(request, QSP_KW_OUTCONNECTOR));
    // A missing name and an unknown one both arrive as null and get the same answer.
    if (from == nullptr || to == nullptr) {
        reply_code(cc, QSP_OP_MOVEMESSAGE, RC_UNKNOWN);
        return;
    }
    const int n = qspserver_movemessage(cc, from, to, request);
    reply_t reply;
    qsp_option_addint(&reply.oh, QSP_KW_RETCODE, 0);
    // QUEUESIZE carries the number returned by the move here, not the length of a queue.
    qsp_option_addint(&reply.oh, QSP_KW_QUEUESIZE, n);
    reply.post(cc, QSP_OP_MOVEMESSAGE);
}

void reschedule_message(connectorthread_t *ct, const qsp_oh_t *request) {
    connectorchild_t *cc = ct->cc;
    const char *id = qsp_oh_get(request, QSP_KW_ID);
    if (id == nullptr || *id == '\0') {
        reply_code(cc, QSP_OP_RESCHEDULEMESSAGE, QSP_RC_UNKNOWN_ID);
        return;
    }
    // A missing DELTIME is passed as 0 and a missing CONNECTOR as null; both are left to
    // ct_reschedule_message.
    const int rc = ct_reschedule_message(ct, has(cc, PERM_RESCHEDULE_ADMIN) ? 1 : 0, id,
                                         qsp_oh_getint(request, QSP_KW_DELTIME, 0),
                                         qsp_oh_get(request, QSP_KW_CONNECTOR));
    reply_code(cc, QSP_OP_RESCHEDULEMESSAGE, rc);
}

void connector_hold_op(connectorthread_t *ct, const qsp_oh_t *request) {
    connectorchild_t *cc = ct->cc;
    const char *name = qsp_oh_get(request, QSP_KW_CONNECTOR);
    if (name == nullptr || *name == '\0') {
        reply_code(cc, QSP_OP_CONNECTORHOLD, QSP_RC_MISSING_ARGUMENT);
        return;
    }
    connector_t *c = active_connector(name);
    if (c == nullptr) {
        reply_code(cc, QSP_OP_CONNECTORHOLD, RC_UNKNOWN);
        return;
    }
    // A request without STATUS counts as 0. The reply repeats this requested value and does not
    // read the connector's state back.
    const int hold = qsp_oh_getint(request, QSP_KW_STATUS, 0);
    connector_hold(cc, c, hold);
    reply_t reply;
    qsp_option_addint(&reply.oh, QSP_KW_RETCODE, 0);
    qsp_option_addint(&reply.oh, QSP_KW_STATUS, hold);
    reply.post(cc, QSP_OP_CONNECTORHOLD);
}

void force_close(connectorthread_t *ct, const qsp_oh_t *request) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = active_connector(qsp_oh_get(request, QSP_KW_CONNECTOR));
    // A missing connector name ends as RC_UNKNOWN through active_connector. Absent MODE and
    // INSTANCE are passed as -1, and an absent XUSERNAME as what qsp_oh_get returns.
    const int rc = c == nullptr ? RC_UNKNOWN
                                : connector_force_close(c, qsp_oh_getint(request, QSP_KW_MODE, -1),
                                                        qsp_oh_getint(request, QSP_KW_INSTANCE, -1),
                                                        qsp_oh_get(request, QSP_KW_XUSERNAME));
    reply_code(cc, QSP_OP_FORCECLOSE, rc);
}

void db_request(connectorthread_t *ct, const qsp_oh_t *request) {
    connectorchild_t *cc = ct->cc;
    const char *profile = qsp_oh_get(request, QSP_KW_DBNAME);
    const char *sql = qsp_oh_get(request, QSP_KW_DBSQL);
    if (profile == nullptr || sql == nullptr || *sql == '\0') {
        reply_code(cc, QSP_OP_DBREQUEST, RC_UNKNOWN);
        return;
    }
    // The statement runs with the profile's rights: who ran what is kept.
    xlog(LOGC | XLOG_INFO, "%s: %s user `%s' runs on profile %s: %s\n", "qsp_handle_db_request",
         nameno(cc), vbuf_notnull(&ct->username), profile, sql);
    reply_t reply;
    // RETCODE is added after the data because it is known only once the statement has run. Without
    // a profile or a result it is the only option in the reply.
    const int rc = do_dbrequest(profile, sql, &reply.oh);
    qsp_option_addint(&reply.oh, QSP_KW_RETCODE, rc);
    reply.post(cc, QSP_OP_DBREQUEST);
}

void db_info(connectorthread_t *ct, const qsp_oh_t *request) {
    connectorchild_t *cc = ct->cc;
    reply_t reply;
    // On failure the reply_t is dropped unsent and a bare code goes out, so the client gets one
    // answer either way.
    if (qsp_gendbinfo(qsp_oh_get(request, QSP_KW_DBNAME), &reply.oh) != 0) {
        reply_code(cc, QSP_OP_GETDBINFO, RC_UNKNOWN);
        return;
    }
    reply.post(cc, QSP_OP_GETDBINFO);
}

void connector_info(connectorthread_t *ct, const qsp_oh_t *request) {
    connectorchild_t *cc = ct->cc;
    const char *name = qsp_oh_get(request, QSP_KW_CONNECTOR);
    connector_t *c = nullptr;
    // Only an absent name lists the connectors together. An empty name is not the same:
    // active_connector gives null for it and the request ends as RC_UNKNOWN.
    if (name != nullptr) {
        c = active_connector(name);
        if (c == nullptr) {
            reply_code(cc, QSP_OP_GETCONNECTORINFO, RC_UNKNOWN);
            return;
        }
    }
    reply_t reply;
    qsp_genconnectorinfo(c, &reply.oh, time(nullptr));
    reply.post(cc, QSP_OP_GETCONNECTORINFO);
}

void phonebook(connectorthread_t *ct, const qsp_oh_t *request, int op) {
    connectorchild_t *cc = ct->cc;
    const char *user = vbuf_notnull(&ct->username);
    const int isadmin = has(cc, PERM_PHONEBOOK_ADMIN) ? 1 : 0;
    // The other five phonebook operations have no data to return, so the code from pb_action is
    // their whole answer.
    if (op != QSP_OP_PBLIST) {
        reply_code(cc, op, pb_action(request, op, user, isadmin));
        return;
    }
    reply_t reply;
    // The list carries its own RETCODE; one that added nothing (no database)
    // is answered 14.
    pb_genlist_to(request, user, isadmin, &reply.oh);
    if (pbuf_size(&reply.oh.options) == 0)
        qsp_option_addint(&reply.oh, QSP_KW_RETCODE, QSP_RC_SYSTEM_ERROR);
    reply.post(cc, op);
}

}  // namespace

// The return value is 0 in each case; the outcome reaches the client through the reply, not the
// caller. Without a session or its thread there is nobody to answer, and nothing is sent.
int qsp_admin_operation(qsp_session_t *session, int operation) {
    if (session == nullptr || session->ct == nullptr) return 0;
    connectorthread_t *ct = session->ct;
    connectorchild_t *cc = ct->cc;
    const qsp_oh_t *request = &session->request;
    switch (operation) {
        case QSP_OP_GETCONNECTORINFO:
            connector_info(ct, request);
            break;
        case QSP_OP_GETCONNECTORQUEUE:
        case QSP_OP_GETORPHANS:
            list_queue(ct, request, operation);
            break;
        case QSP_OP_QUERYMESSAGE:
            query_message(ct, request);
            break;
        case QSP_OP_DELETEMESSAGE:
            delete_message(ct, request);
            break;
        case QSP_OP_MOVEMESSAGE:
            move_message(ct, request);
            break;
        case QSP_OP_RESCHEDULEMESSAGE:
            reschedule_message(ct, request);
            break;
        case QSP_OP_CONNECTORHOLD:
            connector_hold_op(ct, request);
            break;
        case QSP_OP_FORCECLOSE:
            force_close(ct, request);
            break;
        case QSP_OP_REFRESH:
            // REFRESH and RELOAD share one path and differ only in closeall, 1 here and 0 below,
            // and in the reply code.
            qsp_do_reload(ct, 1, QSP_OP_REFRESH + QSP_OP_RESP);
            break;
        case QSP_OP_RELOAD:
            qsp_do_reload(ct, 0, QSP_OP_RELOAD + QSP_OP_RESP);
            break;
        case QSP_OP_DBREQUEST:
            db_request(ct, request);
            break;
        case QSP_OP_GETDBINFO:
            db_info(ct, request);
            break;
        case QSP_OP_PBCREATE:
        case QSP_OP_PBDELETE:
        case QSP_OP_PBADD:
        case QSP_OP_PBUPDATE:
        case QSP_OP_PBREMOVE:
        case QSP_OP_PBLIST:
            phonebook(ct, request, operation);
            break;
        // The braces end the life of reply inside the case. Without them the jump to a later label
        // would cross its initialisation, which C++ does not allow.
        case QSP_OP_GETPLUGININFO: {
            reply_t reply;
            qsp_genplugininfo(ct, &reply.oh);
            reply.post(cc, operation);
            break;
        }
        case QSP_OP_GETGROUPINFO: {
            reply_t reply;
            qsp_gengroupinfo(&reply.oh);
            reply.post(cc, operation);
            break;
        }
        case QSP_OP_GETSKEININFO: {
            reply_t reply;
            const int rc = qsp_genskeininfo(&reply.oh);
            // The code is added after the listing and the reply is sent whatever it is, so a
            // failure still arrives as a list with RETCODE.
            qsp_option_addint(&reply.oh, QSP_KW_RETCODE, rc);
            reply.post(cc, operation);
            break;
        }
        default:
            // Each unhandled operation code still gets an answer, so the client is not left
            // waiting for a reply.
            reply_code(cc, operation, QSP_RC_NOT_SUPPORTED);
            break;
    }
    return 0;
}

}  // extern "C"
