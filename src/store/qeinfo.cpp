// qeinfo: the message status record stores. See qeinfo.h.
#include "store/qeinfo.h"

#include <cstring>
#include <string>

#include "foundation/lock.h"
#include "foundation/log.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "store/ldb.h"
#include "store/storage.h"
#include "store/tcdriver.h"

namespace {

constexpr const char *DBNAME = "qeinfo";
constexpr const char *FIRST = "first";
constexpr const char *LAST = "last";
constexpr const char *NEXT = "next-";
constexpr int MAX_MISSING = 100;

struct Backend {
    int (*init)(void) = nullptr;
    void (*shutdown)(void) = nullptr;
    void (*update)(const QE *, int) = nullptr;
    void (*set_status)(const char *, int) = nullptr;
    int (*find)(const char *, qeinfo_t *) = nullptr;
    void (*trim)(int, time_t) = nullptr;
};
Backend backend;

// Tokyo Cabinet: every access under tc_lock.
TCBDB *tc = nullptr;
mutex_t *tc_lock = nullptr;
time_t tc_last_trim = 0;

// LevelDB: saves, trims and the read-modify-writes around them under
// count_lock, so a concurrent update never overwrites a newer status.
ldb_t *ldb = nullptr;
mutex_t *qeinfo_leveldb_count_lock = nullptr;
int qeinfo_leveldb_count = 0;
std::string last_id;
time_t ldb_last_trim = 0;

struct Buf {
    vbuf_t vb;
    Buf() { vbuf_init0(&vb); }
    ~Buf() { vbuf_freeptr(&vb); }
    Buf(const Buf &) = delete;
    Buf &operator=(const Buf &) = delete;
    const char *s() const { return vbuf_tostring(&vb); }
    int len() const { return vbuf_length(&vb); }
};

int tc_compare(const char *aptr, int asiz, const char *bptr, int bsiz, void *) {
    return qeinfo_compare(aptr, asiz, bptr, bsiz);
}

int idlen(const char *id) {
    return static_cast<int>(strlen(id));
}

bool decode(const char *value, int len, qeinfo_t *out) {
    qeinfo_destroy(out);
    qeinfo_init(out);
    return storage_unpack_qeinfo(out, value, len) == 0;
}

// ---- Tokyo Cabinet ----

// Reads the record of id into out; true when it exists and decodes.
bool tc_get_locked(const char *id, qeinfo_t *out) {
    if (tc == nullptr) return false;
    int len = 0;
    void *v = tcbdbget(tc, id, idlen(id), &len);
    if (v == nullptr) return false;
    bool ok = decode(static_cast<const char *>(v), len, out);
    tcfree(v);
    return ok;
}

void tc_put_locked(const char *id, const qeinfo_t *q) {
    Buf packed;
    storage_pack_qeinfo(&packed.vb, q);
    if (!tcbdbput(tc, id, idlen(id), packed.s(), packed.len())) {
        int ecode = tcbdbecode(tc);
        xlog(XLOG_ERROR, "%s: could not save qeinfo for %s: error %d: %s\n", __func__, id, ecode,
             tcbdberrmsg(ecode));
    }
}

void tc_lock_() {
    if (tc_lock) mutex_lock(tc_lock);
}
void tc_unlock_() {
    if (tc_lock) mutex_unlock(tc_lock);
}

int tc_init() {
    return qeinfo_tc_init2(0);
}

void tc_update(const QE *qe, int status) {
    const char *id = qe_id_s(qe);
    xlog(XLOG_DEBUG, "%s: enter qe `%s' status %d\n", __func__, id, status);
    tc_lock_();
    if (tc != nullptr) {
        qeinfo_t q;
        qeinfo_init(&q);
        tc_get_locked(id, &q);
        qeinfo_update(&q, status, qe);
        tc_put_locked(id, &q);
        qeinfo_destroy(&q);
    }
    tc_unlock_();
}

void tc_set_status(const char *id, int status) {
    xlog(XLOG_DEBUG, "%s: enter qe `%s' status %d\n", __func__, id, status);
    tc_lock_();
    qeinfo_t q;
    qeinfo_init(&q);
    if (tc_get_locked(id, &q)) {
        qeinfo_update(&q, status, nullptr);
        tc_put_locked(id, &q);
    }
    qeinfo_destroy(&q);
    tc_unlock_();
}

int tc_find(const char *id, qeinfo_t *out) {
    if (id == nullptr) return 0;
    xlog(XLOG_DEBUG, "%s: enter qeid `%s'\n", __func__, id);
    tc_lock_();
    int r = tc_get_locked(id, out) ? 1 : 0;
    tc_unlock_();
    return r;
}

// Removes the oldest records of the B+tree until maxsize remain.
void tc_trim_locked(int maxsize, time_t now) {
    if (tc == nullptr) return;
    if (tc_last_trim >= now) {
        xlog(XLOG_DEBUG2, "%s: already trimmed this second\n", __func__);
        return;
    }
    long long count = static_cast<long long>(tcbdbrnum(tc));
    if (count <= maxsize) {
        xlog(XLOG_DEBUG2, "%s: have %lld records, max limit is %d\n", __func__, count, maxsize);
        return;
    }
    if (!tcbdbtranbegin(tc)) {
        int ecode = tcbdbecode(tc);
        xlog(XLOG_ERROR, "%s: could not start transaction: error %d: %s\n", __func__, ecode,
             tcbdberrmsg(ecode));
        return;
    }
    long long remove = count - maxsize;
    xlog(XLOG_DEBUG, "%s: removing %lld records\n", __func__, remove);
    BDBCUR *cur = tcbdbcurnew(tc);
    tcbdbcurfirst(cur);
    for (long long i = 0; i < remove; i++) {
        int ksiz = 0;
        char *key = static_cast<char *>(tcbdbcurkey(cur, &ksiz));
        if (key == nullptr) break;
        if (!tcbdbcurout(cur)) {
            int ecode = tcbdbecode(tc);
            xlog(XLOG_ERROR, "%s: could not remove qeinfo for `%.*s': error %d: %s\n", __func__,
                 ksiz, key, ecode, tcbdberrmsg(ecode));
            tcfree(key);
            break;
        }
        tcfree(key);
    }
    tcbdbcurdel(cur);
    if (!tcbdbtrancommit(tc)) {
        int ecode = tcbdbecode(tc);
        xlog(XLOG_ERROR, "%s: could not commit transaction: error %d: %s\n", __func__, ecode,
             tcbdberrmsg(ecode));
        return;
    }
    tc_last_trim = now;
    xlog(XLOG_DEBUG, "%s: new record count is %lld\n", __func__,
         static_cast<long long>(tcbdbrnum(tc)));
}

void tc_trim(int maxsize, time_t now) {
    tc_lock_();
    tc_trim_locked(maxsize, now);
    tc_unlock_();
}

// ---- LevelDB ----

bool is_chain_key(const char *key, size_t len) {
    return (len == 5 && memcmp(key, FIRST, 5) == 0) || (len == 4 && memcmp(key, LAST, 4) == 0) ||
           (len >= 5 && memcmp(key, NEXT, 5) == 0);
}

bool count_one(const char *key, size_t keylen, const char *, size_t, time_t, void *arg) {
    if (!is_chain_key(key, keylen)) ++*static_cast<int *>(arg);
    return true;
}

int put_text(const char *key, const std::string &value) {
    return ldb_update_record3(ldb, key, idlen(key), value.data(), static_cast<int>(value.size()));
}

bool ldb_get(const char *id, qeinfo_t *out) {
    Buf v;
    if (ldb_read_vbuf2(ldb, id, -1, &v.vb) != 0 || v.len() == 0) return false;
    return decode(v.s(), v.len(), out);
}

// Under the count lock.
void save_locked(const char *id, const qeinfo_t *q, bool increase) {
    if (increase) {
        Buf existing;
        if (ldb_read_vbuf2(ldb, id, -1, &existing.vb) == 0 && existing.len() > 0) {
            xlog(XLOG_DEBUG2, "%s: record `%s' already exists, clearing the increase flag\n",
                 __func__, id);
            increase = false;
        }
    }
    Buf packed;
    storage_pack_qeinfo(&packed.vb, q);
    if (ldb_update_record3(ldb, id, idlen(id), packed.s(), packed.len()) != 0 || !increase) return;
    qeinfo_leveldb_count++;
    xlog(XLOG_DEBUG2, "%s: now there are %d records\n", __func__, qeinfo_leveldb_count);
    std::string linkkey = last_id.empty() ? std::string(FIRST) : std::string(NEXT) + last_id;
    int r = put_text(linkkey.c_str(), id);
    xlog(XLOG_DEBUG2, "%s: updating '%s' to `%s' returned %d\n", __func__, linkkey.c_str(), id, r);
    last_id = id;
    r = put_text(LAST, last_id);
    xlog(XLOG_DEBUG2, "%s: updating 'last' to `%s' returned %d\n", __func__, id, r);
}

void count_lock() {
    if (qeinfo_leveldb_count_lock) mutex_lock(qeinfo_leveldb_count_lock);
}
void count_unlock() {
    if (qeinfo_leveldb_count_lock) mutex_unlock(qeinfo_leveldb_count_lock);
}

void ldb_update(const QE *qe, int status) {
    const char *id = qe_id_s(qe);
    xlog(XLOG_DEBUG2, "%s: enter for qe `%s' with status %d\n", __func__, id, status);
    if (ldb == nullptr) return;
    count_lock();
    qeinfo_t q;
    qeinfo_init(&q);
    bool increase = false;
    if (!ldb_get(id, &q)) {
        tc_lock_();
        if (!tc_get_locked(id, &q)) {
            qeinfo_destroy(&q);
            qeinfo_init(&q);
        }
        tc_unlock_();
        increase = true;
    }
    qeinfo_update(&q, status, qe);
    save_locked(id, &q, increase);
    qeinfo_destroy(&q);
    count_unlock();
}

void ldb_set_status(const char *id, int status) {
    xlog(XLOG_DEBUG2, "%s: enter for qe `%s' with status %d\n", __func__, id, status);
    if (ldb == nullptr || id == nullptr) return;
    count_lock();
    qeinfo_t q;
    qeinfo_init(&q);
    bool found = ldb_get(id, &q);
    bool increase = false;
    if (!found) {
        tc_lock_();
        found = tc_get_locked(id, &q);
        tc_unlock_();
        // Moved in from the old file: linked like any first write, so a
        // trim reaches it.
        increase = found;
    }
    if (found) {
        qeinfo_update(&q, status, nullptr);
        save_locked(id, &q, increase);
    }
    qeinfo_destroy(&q);
    count_unlock();
}

int ldb_find(const char *id, qeinfo_t *out) {
    xlog(XLOG_DEBUG2, "%s: enter for qe `%s'\n", __func__, id ? id : "(null)");
    if (id == nullptr || ldb == nullptr) return 0;
    Buf v;
    if (ldb_read_vbuf2(ldb, id, -1, &v.vb) != 0 || v.len() == 0) return 0;
    xlog(XLOG_DEBUG2, "%s: found qeinfo for `%s' with length %d\n", __func__, id, v.len());
    return decode(v.s(), v.len(), out) ? 1 : 0;
}

// Removes up to overflow records from the head of the chain.
int do_trim_locked(int overflow) {
    Buf cur;
    int r = ldb_read_vbuf2(ldb, FIRST, -1, &cur.vb);
    xlog(XLOG_DEBUG2, "%s: fetching record `%s' returned %d and data `%s'\n", __func__, FIRST, r,
         cur.s());
    int removed = 0, missing = 0;
    std::string id(cur.s(), static_cast<size_t>(cur.len()));
    while (removed < overflow && r == 0 && !id.empty()) {
        Buf rec;
        r = ldb_read_vbuf2(ldb, id.c_str(), static_cast<int>(id.size()), &rec.vb);
        xlog(XLOG_DEBUG2, "%s: fetching record `%s' returned %d and %d bytes\n", __func__,
             id.c_str(), r, rec.len());
        if (r != 0) break;
        if (rec.len() > 0) {
            if (ldb_update_record3(ldb, id.data(), static_cast<int>(id.size()), nullptr, 0) != 0)
                break;
            removed++;
        } else if (++missing > MAX_MISSING) {
            xlog(XLOG_DEBUG, "%s: more than %d missing records, last one was `%s'\n", __func__,
                 MAX_MISSING, id.c_str());
            break;
        }
        std::string link = std::string(NEXT) + id;
        Buf next;
        r = ldb_read_vbuf2(ldb, link.c_str(), static_cast<int>(link.size()), &next.vb);
        xlog(XLOG_DEBUG2, "%s: fetching record `%s' returned %d\n", __func__, link.c_str(), r);
        if (r != 0) break;
        int d = ldb_update_record3(ldb, link.data(), static_cast<int>(link.size()), nullptr, 0);
        xlog(XLOG_DEBUG2, "%s: removing '%s' returned %d\n", __func__, link.c_str(), d);
        id.assign(next.s(), static_cast<size_t>(next.len()));
    }
    int u = put_text(FIRST, id);  // an empty id deletes "first"
    xlog(XLOG_DEBUG2, "%s: updating '%s' to `%s' returned %d\n", __func__, FIRST, id.c_str(), u);
    if (id.empty()) {
        // The chain is empty: the next record starts a new one, or it would
        // hang behind a removed id that no walk reaches.
        last_id.clear();
        put_text(LAST, last_id);
    }
    return removed;
}

void ldb_trim(int maxsize, time_t now) {
    if (ldb == nullptr) return;
    count_lock();
    if (ldb_last_trim < now) {
        xlog(XLOG_DEBUG2, "%s: enter with maxsize %d and current count %d\n", __func__, maxsize,
             qeinfo_leveldb_count);
        if (qeinfo_leveldb_count > maxsize) {
            int removed = do_trim_locked(qeinfo_leveldb_count - maxsize);
            qeinfo_leveldb_count -= removed;
        }
        if (qeinfo_leveldb_count <= maxsize) {
            tc_lock_();
            tc_trim_locked(maxsize - qeinfo_leveldb_count, now);
            tc_unlock_();
        }
        if (tc != nullptr) {
            tc_lock_();
            bool empty = tcbdbrnum(tc) == 0;
            tc_unlock_();
            if (empty) tc_close_and_remove_empty_b(&tc, &tc_lock, DBNAME);
        }
        ldb_last_trim = now;
    }
    count_unlock();
}

}  // namespace

extern "C" {

void qeinfo_init(qeinfo_t *obj) {
    if (obj) memset(obj, 0, sizeof *obj);
}

void qeinfo_destroy(qeinfo_t *obj) {
    if (obj) vbuf_destroy_ptr(&obj->username);
}

int qeinfo_compare(const char *aptr, int asiz, const char *bptr, int bsiz) {
    if (asiz == bsiz) return memcmp(aptr, bptr, static_cast<size_t>(asiz));
    return asiz - bsiz;
}

void qeinfo_update(qeinfo_t *qeinfo, int status, const QE *qe) {
    if (qeinfo == nullptr) return;
    qeinfo->status = status;
    if (qe == nullptr) return;
    if (qeinfo->startsecs == 0)
        qeinfo->startsecs = static_cast<time_t>(qe_option_gettime(qe, QSP_KW_STARTSECS, 0));
    int len = 0;
    const char *user = qe_option_get2(qe, QSP_KW_XUSERNAME, &len);
    if (user == nullptr) user = qe_option_get2(qe, QSP_KW_USERNAME, &len);
    if (user != nullptr) vbuf_setvbuf(&qeinfo->username, user, len);
}

void qeinfo_db_setbackend(backend_t kind) {
    backend = Backend{};
    if (kind == BACKEND_TC) {
        backend = Backend{tc_init, qeinfo_tc_shutdown, tc_update, tc_set_status, tc_find, tc_trim};
    } else if (kind == BACKEND_LEVELDB) {
        backend = Backend{qeinfo_leveldb_init,
                          qeinfo_leveldb_shutdown,
                          ldb_update,
                          ldb_set_status,
                          ldb_find,
                          ldb_trim};
    }
}

int qeinfo_db_init(void) {
    return backend.init ? backend.init() : 0;
}
void qeinfo_db_shutdown(void) {
    if (backend.shutdown) backend.shutdown();
}
void qeinfo_db_update(const QE *qe, int status) {
    if (backend.update && qe) backend.update(qe, status);
}
void qeinfo_db_set_status(const char *qeid, int status) {
    if (backend.set_status && qeid) backend.set_status(qeid, status);
}
int qeinfo_db_find(const char *qeid, qeinfo_t *qeinfo) {
    if (!backend.find || !qeid || !qeinfo) return 0;
    return backend.find(qeid, qeinfo);
}
void qeinfo_db_trim(int maxsize, time_t now) {
    if (backend.trim) backend.trim(maxsize, now);
}

int qeinfo_tc_init2(int flags) {
    if (tc_init_b(DBNAME, &tc, 0, tc_compare, flags) != 0) {
        tc = nullptr;
        return (flags & TC_FLAG_MUST_EXIST) ? 0 : -1;
    }
    if (tc != nullptr && tc_lock == nullptr) tc_lock = mutex_create();
    tc_last_trim = 0;
    return 0;
}

void qeinfo_tc_shutdown(void) {
    if (tc != nullptr) tc_close_b(tc);
    tc = nullptr;
    if (tc_lock != nullptr) mutex_destroy(tc_lock);
    tc_lock = nullptr;
}

void qeinfo_tc_trim(int maxsize, time_t now) {
    tc_trim(maxsize, now);
}

long long qeinfo_tc_count(void) {
    tc_lock_();
    long long n = tc != nullptr ? static_cast<long long>(tcbdbrnum(tc)) : -1;
    tc_unlock_();
    return n;
}

int qeinfo_leveldb_init(void) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    qeinfo_tc_init2(TC_FLAG_MUST_EXIST);
    ldb = ldb_open(DBNAME);
    if (ldb == nullptr) {
        qeinfo_tc_shutdown();
        return -1;
    }
    if (tc != nullptr) tc_close_and_remove_empty_b(&tc, &tc_lock, DBNAME);
    if (qeinfo_leveldb_count_lock == nullptr) qeinfo_leveldb_count_lock = mutex_create();
    count_lock();
    qeinfo_leveldb_count = 0;
    ldb_foreach(ldb, count_one, &qeinfo_leveldb_count);
    Buf last;
    ldb_read_vbuf2(ldb, LAST, -1, &last.vb);
    last_id.assign(last.s(), static_cast<size_t>(last.len()));
    if (!last_id.empty())
        xlog(XLOG_DEBUG, "%s: restored last id `%s'\n", __func__, last_id.c_str());
    ldb_last_trim = 0;
    xlog(XLOG_DEBUG, "%s: found %d records\n", __func__, qeinfo_leveldb_count);
    count_unlock();
    return 0;
}

void qeinfo_leveldb_shutdown(void) {
    qeinfo_tc_shutdown();
    if (ldb != nullptr) ldb_close(ldb);
    ldb = nullptr;
    if (qeinfo_leveldb_count_lock != nullptr) mutex_destroy(qeinfo_leveldb_count_lock);
    qeinfo_leveldb_count_lock = nullptr;
    last_id.clear();
    std::string().swap(last_id);
    qeinfo_leveldb_count = 0;
}

int qeinfo_leveldb_getcount(void) {
    count_lock();
    int n = qeinfo_leveldb_count;
    count_unlock();
    return n;
}

}  // extern "C"
