// qeinfo: the message status record stores. See qeinfo.h.
#include "store/qeinfo.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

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

// LevelDB. Lock order: count_lock, tc_lock; the handle's own locks are
// leaves under both.
// - An update reads and writes its record under count_lock, so no status
//   written meanwhile (or record trimmed) is lost; reading before the lock
//   would queue the reads on the handle's lock behind the writes instead.
//   A new record, its link keys ("first" or "next-<last id>", "last") and
//   the count change together, the record and links in one write, so the
//   chain holds every record once, in the order of its links. Holders stay
//   for one read and one write: waiters spin a little before they sleep.
// - The old Tokyo Cabinet file is read and closed under count_lock only.
ldb_t *ldb = nullptr;
pthread_mutex_t qeinfo_leveldb_count_lock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
// Written under count_lock; the trim check reads it without.
std::atomic<int> qeinfo_leveldb_count{0};
std::string last_id;  // under count_lock
// The second of the last trim, claimed by one caller per second.
std::atomic<time_t> ldb_last_trim{0};
// Whether the old file is open, for the trim check; written under
// count_lock (or alone, at init and shutdown).
std::atomic<bool> ldb_tc_open{false};
// Keys removed per write of a trim.
constexpr size_t TRIM_BATCH = 1024;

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

void count_lock() {
    pthread_mutex_lock(&qeinfo_leveldb_count_lock);
}
void count_unlock() {
    pthread_mutex_unlock(&qeinfo_leveldb_count_lock);
}

enum class Stored { missing, found, undecodable };

// A read error counts as missing: the record is then written as new.
Stored ldb_get(const char *id, qeinfo_t *out) {
    Buf v;
    if (ldb_read_vbuf2(ldb, id, -1, &v.vb) != 0 || v.len() == 0) return Stored::missing;
    return decode(v.s(), v.len(), out) ? Stored::found : Stored::undecodable;
}

// Under count_lock. From the old file: true with the record in q; else q is
// left alone.
bool old_file_get(const char *id, qeinfo_t *q) {
    if (tc == nullptr) return false;
    tc_lock_();
    bool found = tc_get_locked(id, q);
    tc_unlock_();
    return found;
}

// Under count_lock. A record not yet stored goes out with its links in one
// write and counts once; when that write fails, nothing of it is stored.
void save_locked(const char *id, const qeinfo_t *q, bool is_new) {
    Buf packed;
    storage_pack_qeinfo(&packed.vb, q);
    const size_t n = strlen(id);
    if (!is_new) {
        ldb_update_record3(ldb, id, static_cast<int>(n), packed.s(), packed.len());
        return;
    }
    const std::string linkkey = last_id.empty() ? std::string(FIRST) : std::string(NEXT) + last_id;
    const ldb_op_t ops[] = {
        {id, n, packed.s(), static_cast<size_t>(packed.len())},
        {linkkey.data(), linkkey.size(), id, n},
        {LAST, strlen(LAST), id, n},
    };
    int r = ldb_write_batch(ldb, ops, sizeof ops / sizeof ops[0], false, nullptr, 0);
    xlog(XLOG_DEBUG2, "%s: saving `%s' with '%s' and '%s' returned %d\n", __func__, id,
         linkkey.c_str(), LAST, r);
    if (r == 0) {
        last_id.assign(id, n);
        int count = qeinfo_leveldb_count.fetch_add(1) + 1;
        xlog(XLOG_DEBUG2, "%s: now there are %d records\n", __func__, count);
    }
}

void ldb_update(const QE *qe, int status) {
    const char *id = qe_id_s(qe);
    xlog(XLOG_DEBUG2, "%s: enter for qe `%s' with status %d\n", __func__, id, status);
    if (ldb == nullptr) return;
    qeinfo_t q;
    qeinfo_init(&q);
    count_lock();
    Stored stored = ldb_get(id, &q);
    if (stored != Stored::found && !old_file_get(id, &q)) {
        qeinfo_destroy(&q);
        qeinfo_init(&q);
    }
    qeinfo_update(&q, status, qe);
    save_locked(id, &q, stored == Stored::missing);
    count_unlock();
    qeinfo_destroy(&q);
}

void ldb_set_status(const char *id, int status) {
    xlog(XLOG_DEBUG2, "%s: enter for qe `%s' with status %d\n", __func__, id, status);
    if (ldb == nullptr || id == nullptr) return;
    qeinfo_t q;
    qeinfo_init(&q);
    count_lock();
    Stored stored = ldb_get(id, &q);
    // One only in the old file moves in, linked like any first write, so a
    // trim reaches it.
    if (stored == Stored::found || old_file_get(id, &q)) {
        qeinfo_update(&q, status, nullptr);
        save_locked(id, &q, stored == Stored::missing);
    }
    count_unlock();
    qeinfo_destroy(&q);
}

int ldb_find(const char *id, qeinfo_t *out) {
    xlog(XLOG_DEBUG2, "%s: enter for qe `%s'\n", __func__, id ? id : "(null)");
    if (id == nullptr || ldb == nullptr) return 0;
    Buf v;
    if (ldb_read_vbuf2(ldb, id, -1, &v.vb) != 0 || v.len() == 0) return 0;
    xlog(XLOG_DEBUG2, "%s: found qeinfo for `%s' with length %d\n", __func__, id, v.len());
    return decode(v.s(), v.len(), out) ? 1 : 0;
}

// Under count_lock. Removes up to overflow records from the head of the
// chain and returns how many went. The removals go out in batches, each with
// the new "first", so a failed write leaves the chain as the last good batch
// left it.
int do_trim_locked(int overflow) {
    Buf cur;
    int r = ldb_read_vbuf2(ldb, FIRST, -1, &cur.vb);
    xlog(XLOG_DEBUG2, "%s: fetching record `%s' returned %d and data `%s'\n", __func__, FIRST, r,
         cur.s());
    int removed = 0, pending = 0, missing = 0;
    std::string id(cur.s(), static_cast<size_t>(cur.len()));
    std::vector<std::string> gone;
    std::vector<ldb_op_t> ops;
    auto flush = [&]() {
        ops.clear();
        for (const std::string &k : gone) ops.push_back({k.data(), k.size(), nullptr, 0});
        // An empty id deletes "first".
        ops.push_back({FIRST, strlen(FIRST), id.empty() ? nullptr : id.data(), id.size()});
        // The chain is empty: the next record starts a new one, or it would
        // hang behind a removed id that no walk reaches.
        if (id.empty()) ops.push_back({LAST, strlen(LAST), nullptr, 0});
        int w = ldb_write_batch(ldb, ops.data(), ops.size(), false, nullptr, 0);
        xlog(XLOG_DEBUG2, "%s: removing %zu keys, '%s' now `%s', returned %d\n", __func__,
             gone.size(), FIRST, id.c_str(), w);
        if (w != 0) return false;
        removed += pending;
        pending = 0;
        gone.clear();
        if (id.empty()) last_id.clear();
        return true;
    };
    while (removed + pending < overflow && r == 0 && !id.empty()) {
        Buf rec;
        r = ldb_read_vbuf2(ldb, id.c_str(), static_cast<int>(id.size()), &rec.vb);
        xlog(XLOG_DEBUG2, "%s: fetching record `%s' returned %d and %d bytes\n", __func__,
             id.c_str(), r, rec.len());
        if (r != 0) break;
        if (rec.len() > 0) {
            gone.push_back(id);
            pending++;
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
        gone.push_back(std::move(link));
        id.assign(next.s(), static_cast<size_t>(next.len()));
        if (gone.size() >= TRIM_BATCH && !flush()) return removed;
    }
    flush();
    return removed;
}

void ldb_trim(int maxsize, time_t now) {
    if (ldb == nullptr) return;
    // One caller per second goes on; the rest return at once.
    time_t last = ldb_last_trim.load();
    do {
        if (last >= now) return;
    } while (!ldb_last_trim.compare_exchange_weak(last, now));
    xlog(XLOG_DEBUG2, "%s: enter with maxsize %d and current count %d\n", __func__, maxsize,
         qeinfo_leveldb_count.load());
    if (qeinfo_leveldb_count.load() <= maxsize && !ldb_tc_open.load()) return;
    count_lock();
    if (qeinfo_leveldb_count > maxsize)
        qeinfo_leveldb_count -= do_trim_locked(qeinfo_leveldb_count - maxsize);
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
    ldb_tc_open.store(tc != nullptr);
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
    ldb_tc_open.store(tc != nullptr);
    count_lock();
    int count = 0;
    ldb_foreach(ldb, count_one, &count);
    qeinfo_leveldb_count = count;
    Buf last;
    ldb_read_vbuf2(ldb, LAST, -1, &last.vb);
    last_id.assign(last.s(), static_cast<size_t>(last.len()));
    if (!last_id.empty())
        xlog(XLOG_DEBUG, "%s: restored last id `%s'\n", __func__, last_id.c_str());
    ldb_last_trim = 0;
    xlog(XLOG_DEBUG, "%s: found %d records\n", __func__, count);
    count_unlock();
    return 0;
}

void qeinfo_leveldb_shutdown(void) {
    qeinfo_tc_shutdown();
    ldb_tc_open.store(false);
    if (ldb != nullptr) ldb_close(ldb);
    ldb = nullptr;
    last_id.clear();
    std::string().swap(last_id);
    qeinfo_leveldb_count = 0;
}

int qeinfo_leveldb_getcount(void) {
    return qeinfo_leveldb_count.load();
}

}  // extern "C"
