// qeinfo: the message status record stores. See qeinfo.h.
#include "store/qeinfo.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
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
// Changes queued for the writer before a caller waits for room: a few
// seconds of a busy relay, a few megabytes.
constexpr size_t QUEUE_LIMIT = 65536;

// One change of a record, with what it needs of its entry taken at the call:
// the entry may be freed as soon as the call returns.
struct Change {
    enum Kind : unsigned char { UPDATE, SET_STATUS, TRIM };
    Kind kind = UPDATE;
    bool has_user = false;
    int status = 0;        // TRIM: the size to keep
    time_t startsecs = 0;  // TRIM: the second it was asked in
    std::string id;
    std::string user;
};

Change capture(Change::Kind kind, const char *id, int status, const QE *qe) {
    Change c;
    c.kind = kind;
    c.status = status;
    if (id != nullptr) c.id = id;
    if (qe == nullptr) return c;
    c.startsecs = static_cast<time_t>(qe_option_gettime(qe, QSP_KW_STARTSECS, 0));
    int len = 0;
    const char *user = qe_option_get2(qe, QSP_KW_XUSERNAME, &len);
    if (user == nullptr) user = qe_option_get2(qe, QSP_KW_USERNAME, &len);
    if (user != nullptr) {
        c.has_user = true;
        c.user.assign(user, static_cast<size_t>(len > 0 ? len : 0));
    }
    return c;
}

// What qeinfo_update does with an entry, from its capture.
void apply(qeinfo_t *q, const Change &c) {
    q->status = c.status;
    if (c.kind != Change::UPDATE) return;
    if (q->startsecs == 0) q->startsecs = c.startsecs;
    if (c.has_user) vbuf_setvbuf(&q->username, c.user.data(), static_cast<int>(c.user.size()));
}

struct Backend {
    int (*init)(void) = nullptr;
    void (*shutdown)(void) = nullptr;
    // Writes a batch of changes in order; under store_lock.
    void (*write)(const std::vector<Change> &) = nullptr;
    int (*find)(const char *, qeinfo_t *) = nullptr;
    // Whether a trim of this second is to be queued at all.
    bool (*trim_due)(time_t) = nullptr;
};
Backend backend;

// Held by whoever writes a store: the writer for each batch, a caller that
// writes itself while no writer runs, and init and shutdown while they open
// and close the stores. Lock order: store_lock, tc_lock; the LevelDB
// handle's own locks are leaves under both.
std::mutex store_lock;

// Tokyo Cabinet: every access under tc_lock.
TCBDB *tc = nullptr;
mutex_t *tc_lock = nullptr;
// The second of the last trim; written under tc_lock, read by callers to
// queue no trim that would find the second taken.
std::atomic<time_t> tc_last_trim{0};

// LevelDB. Only the writer (under store_lock) writes the store; readers
// read it through the handle. A new record, its link keys ("first" or
// "next-<last id>", "last") and the count change together, the record and
// links in one write, so the chain holds every record once, in the order
// of its links.
ldb_t *ldb = nullptr;
// Written under store_lock; read without by qeinfo_leveldb_getcount.
std::atomic<int> qeinfo_leveldb_count{0};
std::string last_id;  // under store_lock
// The second of the last trim, claimed by one caller per second.
std::atomic<time_t> ldb_last_trim{0};
// Whether the old file is open; under store_lock.
bool ldb_tc_open = false;
// Keys removed per write of a trim.
constexpr size_t TRIM_BATCH = 1024;
// Once awake, the writer lets a busy relay's changes gather this long (or
// up to this many) before it writes them: one wake-up per batch instead of
// one per change, for a history that may lag that much.
constexpr auto GATHER_TIME = std::chrono::milliseconds(2);
constexpr size_t GATHER_COUNT = 512;

// The writer: callers append their changes to `queue`; the writer takes all
// of it at once and writes it as one batch. Callers wake it only while it
// sleeps, and wait only when the queue is full or when they read.
struct Writer {
    std::mutex m;                  // guards everything below; a leaf
    std::condition_variable wake;  // the writer sleeps here
    std::condition_variable room;  // callers wait here for a queue not full
    std::condition_variable done;  // readers wait here for `applied`
    std::vector<Change> queue;
    uint64_t queued = 0;   // changes ever queued
    uint64_t applied = 0;  // of them, written (or dropped by a failed write)
    size_t limit = QUEUE_LIMIT;
    int room_waiters = 0, done_waiters = 0;
    bool running = false;   // changes go to the queue
    bool stopping = false;  // the writer ends when the queue is empty
    bool sleeping = false;  // the writer waits on `wake`
    bool gathering = false;  // the writer lets changes gather before a batch
    bool held = false;      // the tests hold the writer
    std::thread thread;
};
// Never destroyed: a process may exit with the writer running.
Writer &writer = *new Writer;

// Under store_lock.
void write_batch(const std::vector<Change> &batch) {
    if (backend.write) backend.write(batch);
}

void writer_main() {
    std::vector<Change> batch;
    std::unique_lock<std::mutex> lk(writer.m);
    for (;;) {
        while ((writer.queue.empty() && !writer.stopping) || writer.held) {
            writer.sleeping = true;
            writer.wake.wait(lk);
        }
        writer.sleeping = false;
        if (writer.queue.empty()) break;  // stopping, and everything is written
        if (!writer.stopping && writer.done_waiters == 0 && writer.room_waiters == 0 &&
            writer.queue.size() < GATHER_COUNT) {
            writer.gathering = true;
            writer.wake.wait_for(lk, GATHER_TIME, [] {
                return writer.stopping || writer.held || writer.done_waiters > 0 ||
                       writer.queue.size() >= GATHER_COUNT;
            });
            writer.gathering = false;
            if (writer.held) continue;
        }
        batch.swap(writer.queue);
        const uint64_t upto = writer.queued;
        if (writer.room_waiters > 0) writer.room.notify_all();
        lk.unlock();
        {
            std::lock_guard<std::mutex> g(store_lock);
            write_batch(batch);
        }
        batch.clear();
        lk.lock();
        writer.applied = upto;
        if (writer.done_waiters > 0) writer.done.notify_all();
    }
    // From here on callers write themselves; none is left waiting.
    writer.running = false;
    writer.room.notify_all();
    writer.done.notify_all();
}

void start_writer() {
    std::lock_guard<std::mutex> lk(writer.m);
    if (writer.running || writer.thread.joinable()) return;
    writer.running = true;
    writer.stopping = false;
    writer.thread = std::thread(writer_main);
}

// Returns once everything queued is written and the writer is gone.
void stop_writer() {
    std::unique_lock<std::mutex> lk(writer.m);
    if (!writer.thread.joinable()) return;
    writer.stopping = true;
    writer.held = false;
    writer.wake.notify_one();
    lk.unlock();
    writer.thread.join();
}

void hand_in(Change &&c) {
    std::unique_lock<std::mutex> lk(writer.m);
    if (writer.running && writer.queue.size() >= writer.limit) {
        writer.room_waiters++;
        writer.room.wait(lk, [] { return !writer.running || writer.queue.size() < writer.limit; });
        writer.room_waiters--;
    }
    if (!writer.running) {
        // No writer (none started, or it has ended for a shutdown): the
        // change is written here, or dropped once the store is closed.
        lk.unlock();
        std::vector<Change> one;
        one.push_back(std::move(c));
        std::lock_guard<std::mutex> g(store_lock);
        write_batch(one);
        return;
    }
    writer.queue.push_back(std::move(c));
    writer.queued++;
    const bool wake = (writer.sleeping && !writer.held) ||
                      (writer.gathering && writer.queue.size() == GATHER_COUNT);
    if (writer.sleeping && !writer.held) writer.sleeping = false;
    if (wake) {
        lk.unlock();
        writer.wake.notify_one();
    }
}

// Returns once every change queued before the call is written.
void wait_written() {
    std::unique_lock<std::mutex> lk(writer.m);
    const uint64_t target = writer.queued;
    if (!writer.running || writer.applied >= target) return;
    writer.done_waiters++;
    // A reader does not wait for the gathering to end.
    if (writer.gathering) writer.wake.notify_one();
    writer.done.wait(lk, [target] { return !writer.running || writer.applied >= target; });
    writer.done_waiters--;
}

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

std::string pack(const qeinfo_t *q) {
    Buf packed;
    storage_pack_qeinfo(&packed.vb, q);
    return std::string(packed.s(), static_cast<size_t>(packed.len()));
}

// The records a batch changes, each read once and written once, in the
// order the batch first touched them.
struct Merge {
    struct Record {
        std::string id;
        qeinfo_t q;
        bool is_new;
    };
    std::vector<Record> records;
    std::unordered_map<std::string, size_t> index;

    Merge() = default;
    Merge(const Merge &) = delete;
    Merge &operator=(const Merge &) = delete;
    ~Merge() { clear(); }
    void clear() {
        for (Record &r : records) qeinfo_destroy(&r.q);
        records.clear();
        index.clear();
    }
    // Applies c to its record, read by load(id, q, &is_new) when the batch
    // has not touched it yet; load returns whether the record is known.
    // A status for a record nobody knows is dropped.
    template <class Load>
    void add(const Change &c, Load load) {
        auto it = index.find(c.id);
        if (it == index.end()) {
            qeinfo_t q;
            qeinfo_init(&q);
            bool is_new = false;
            if (!load(c.id.c_str(), &q, &is_new)) {
                qeinfo_destroy(&q);
                qeinfo_init(&q);
                if (c.kind != Change::UPDATE) return;
            }
            it = index.emplace(c.id, records.size()).first;
            records.push_back(Record{c.id, q, is_new});
        }
        apply(&records[it->second].q, c);
    }
};

// Applies a batch in order, merged per record; the changes before a trim
// are written before it, so the trim sees them.
template <class Load, class PutAll, class Trim>
void merge_and_write(const std::vector<Change> &batch, Load load, PutAll put_all, Trim trim) {
    Merge merge;
    for (const Change &c : batch) {
        xlog(XLOG_DEBUG2, "%s: qe `%s' kind %d status %d\n", __func__, c.id.c_str(),
             static_cast<int>(c.kind), c.status);
        if (c.kind == Change::TRIM) {
            put_all(merge);
            trim(c.status, c.startsecs);
            continue;
        }
        merge.add(c, load);
    }
    put_all(merge);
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

void tc_put_locked(const std::string &id, const qeinfo_t *q) {
    const std::string packed = pack(q);
    if (!tcbdbput(tc, id.data(), static_cast<int>(id.size()), packed.data(),
                  static_cast<int>(packed.size()))) {
        int ecode = tcbdbecode(tc);
        xlog(XLOG_ERROR, "%s: could not save qeinfo for %s: error %d: %s\n", __func__, id.c_str(),
             ecode, tcbdberrmsg(ecode));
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
    if (tc_last_trim.load() >= now) {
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
    tc_last_trim.store(now);
    xlog(XLOG_DEBUG, "%s: new record count is %lld\n", __func__,
         static_cast<long long>(tcbdbrnum(tc)));
}

void tc_trim(int maxsize, time_t now) {
    tc_lock_();
    tc_trim_locked(maxsize, now);
    tc_unlock_();
}

bool tc_trim_due(time_t now) {
    return tc_last_trim.load() < now;
}

// Under tc_lock.
void tc_put_all(Merge &merge) {
    if (tc != nullptr)
        for (const Merge::Record &r : merge.records) tc_put_locked(r.id, &r.q);
    merge.clear();
}

bool tc_load(const char *id, qeinfo_t *q, bool *) {
    return tc_get_locked(id, q);
}

// Under store_lock. Plain puts, as one hold of the lock.
void tc_write(const std::vector<Change> &batch) {
    tc_lock_();
    merge_and_write(batch, tc_load, tc_put_all, tc_trim_locked);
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

enum class Stored { missing, found, undecodable };

// A read error counts as missing: the record is then written as new.
Stored ldb_get(const char *id, qeinfo_t *out) {
    Buf v;
    if (ldb_read_vbuf2(ldb, id, -1, &v.vb) != 0 || v.len() == 0) return Stored::missing;
    return decode(v.s(), v.len(), out) ? Stored::found : Stored::undecodable;
}

// From the old file: true with the record in q; else q is left alone.
bool old_file_get(const char *id, qeinfo_t *q) {
    if (tc == nullptr) return false;
    tc_lock_();
    bool found = tc_get_locked(id, q);
    tc_unlock_();
    return found;
}

// Under store_lock. A record of the store, else of the old file; one not yet
// stored (one of the old file too, so a trim reaches it) is new: it goes out
// linked and counts once.
bool ldb_load(const char *id, qeinfo_t *q, bool *is_new) {
    Stored stored = ldb_get(id, q);
    *is_new = stored == Stored::missing;
    return stored == Stored::found || old_file_get(id, q);
}

// Under store_lock. The merged records and the links of the new ones in one
// write; when it fails, nothing of it is stored and the count and last id
// stay.
void ldb_put_all(Merge &merge) {
    if (merge.records.empty()) return;
    std::vector<std::string> packed, links;
    packed.reserve(merge.records.size());
    std::string last = last_id;
    std::vector<const std::string *> linked;
    for (const Merge::Record &r : merge.records) {
        packed.push_back(pack(&r.q));
        if (!r.is_new) continue;
        links.push_back(last.empty() ? std::string(FIRST) : std::string(NEXT) + last);
        linked.push_back(&r.id);
        last = r.id;
    }
    std::vector<ldb_op_t> ops;
    ops.reserve(packed.size() + links.size() + 1);
    for (size_t i = 0; i < merge.records.size(); i++) {
        const std::string &id = merge.records[i].id;
        ops.push_back({id.data(), id.size(), packed[i].data(), packed[i].size()});
    }
    for (size_t i = 0; i < links.size(); i++)
        ops.push_back({links[i].data(), links[i].size(), linked[i]->data(), linked[i]->size()});
    if (!links.empty()) ops.push_back({LAST, strlen(LAST), last.data(), last.size()});
    int r = ldb_write_batch(ldb, ops.data(), ops.size(), false, nullptr, 0);
    xlog(XLOG_DEBUG2, "%s: saving %zu records, %zu of them new, returned %d\n", __func__,
         merge.records.size(), links.size(), r);
    if (r == 0 && !links.empty()) {
        last_id = last;
        int count = qeinfo_leveldb_count.fetch_add(static_cast<int>(links.size())) +
                    static_cast<int>(links.size());
        xlog(XLOG_DEBUG2, "%s: now there are %d records\n", __func__, count);
    }
    merge.clear();
}

int ldb_find(const char *id, qeinfo_t *out) {
    xlog(XLOG_DEBUG2, "%s: enter for qe `%s'\n", __func__, id ? id : "(null)");
    if (id == nullptr || ldb == nullptr) return 0;
    Buf v;
    if (ldb_read_vbuf2(ldb, id, -1, &v.vb) != 0 || v.len() == 0) return 0;
    xlog(XLOG_DEBUG2, "%s: found qeinfo for `%s' with length %d\n", __func__, id, v.len());
    return decode(v.s(), v.len(), out) ? 1 : 0;
}

// Under store_lock. Removes up to overflow records from the head of the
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

// Under store_lock.
void ldb_trim_locked(int maxsize, time_t now) {
    int count = qeinfo_leveldb_count.load();
    xlog(XLOG_DEBUG2, "%s: enter with maxsize %d and current count %d\n", __func__, maxsize, count);
    if (count <= maxsize && !ldb_tc_open) return;
    if (count > maxsize) {
        count -= do_trim_locked(count - maxsize);
        qeinfo_leveldb_count.store(count);
    }
    if (count <= maxsize) tc_trim(maxsize - count, now);
    if (tc != nullptr) {
        tc_lock_();
        bool empty = tcbdbrnum(tc) == 0;
        tc_unlock_();
        if (empty) tc_close_and_remove_empty_b(&tc, &tc_lock, DBNAME);
    }
    ldb_tc_open = tc != nullptr;
}

// One caller per second queues a trim; the rest return at once.
bool ldb_trim_due(time_t now) {
    time_t last = ldb_last_trim.load();
    do {
        if (last >= now) return false;
    } while (!ldb_last_trim.compare_exchange_weak(last, now));
    return true;
}

// Under store_lock. The changes up to a trim go out in one write.
void ldb_write(const std::vector<Change> &batch) {
    if (ldb != nullptr) merge_and_write(batch, ldb_load, ldb_put_all, ldb_trim_locked);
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
    apply(qeinfo, capture(qe ? Change::UPDATE : Change::SET_STATUS, nullptr, status, qe));
}

void qeinfo_db_setbackend(backend_t kind) {
    backend = Backend{};
    if (kind == BACKEND_TC) {
        backend = Backend{tc_init, qeinfo_tc_shutdown, tc_write, tc_find, tc_trim_due};
    } else if (kind == BACKEND_LEVELDB) {
        backend = Backend{qeinfo_leveldb_init, qeinfo_leveldb_shutdown, ldb_write, ldb_find,
                          ldb_trim_due};
    }
}

int qeinfo_db_init(void) {
    int r = 0;
    {
        std::lock_guard<std::mutex> g(store_lock);
        if (backend.init) r = backend.init();
    }
    if (r == 0 && backend.write) start_writer();
    return r;
}

void qeinfo_db_shutdown(void) {
    stop_writer();
    std::lock_guard<std::mutex> g(store_lock);
    if (backend.shutdown) backend.shutdown();
}

void qeinfo_db_update(const QE *qe, int status) {
    if (!backend.write || !qe) return;
    hand_in(capture(Change::UPDATE, qe_id_s(qe), status, qe));
}

void qeinfo_db_set_status(const char *qeid, int status) {
    if (!backend.write || !qeid) return;
    hand_in(capture(Change::SET_STATUS, qeid, status, nullptr));
}

int qeinfo_db_find(const char *qeid, qeinfo_t *qeinfo) {
    if (!backend.find || !qeid || !qeinfo) return 0;
    wait_written();
    return backend.find(qeid, qeinfo);
}

void qeinfo_db_trim(int maxsize, time_t now) {
    if (!backend.write || !backend.trim_due || !backend.trim_due(now)) return;
    Change c;
    c.kind = Change::TRIM;
    c.status = maxsize;
    c.startsecs = now;
    hand_in(std::move(c));
}

void qeinfo_db_flush(void) {
    wait_written();
}

void qeinfo_db_hold_writer(int hold) {
    std::unique_lock<std::mutex> lk(writer.m);
    writer.held = hold != 0;
    if (!writer.held && writer.sleeping) {
        writer.sleeping = false;
        writer.wake.notify_one();
    }
}

void qeinfo_db_set_queue_limit(size_t limit) {
    std::lock_guard<std::mutex> lk(writer.m);
    writer.limit = limit > 0 ? limit : QUEUE_LIMIT;
    if (writer.room_waiters > 0) writer.room.notify_all();
}

size_t qeinfo_db_queued(void) {
    std::lock_guard<std::mutex> lk(writer.m);
    return writer.queue.size();
}

int qeinfo_tc_init2(int flags) {
    if (tc_init_b(DBNAME, &tc, 0, tc_compare, flags) != 0) {
        tc = nullptr;
        return (flags & TC_FLAG_MUST_EXIST) ? 0 : -1;
    }
    if (tc != nullptr && tc_lock == nullptr) tc_lock = mutex_create();
    tc_last_trim.store(0);
    return 0;
}

void qeinfo_tc_shutdown(void) {
    if (tc != nullptr) tc_close_b(tc);
    tc = nullptr;
    if (tc_lock != nullptr) mutex_destroy(tc_lock);
    tc_lock = nullptr;
}

void qeinfo_tc_trim(int maxsize, time_t now) {
    wait_written();
    std::lock_guard<std::mutex> g(store_lock);
    tc_trim(maxsize, now);
}

long long qeinfo_tc_count(void) {
    wait_written();
    tc_lock_();
    long long n = tc != nullptr ? static_cast<long long>(tcbdbrnum(tc)) : -1;
    tc_unlock_();
    return n;
}

// Under store_lock.
int qeinfo_leveldb_init(void) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    qeinfo_tc_init2(TC_FLAG_MUST_EXIST);
    ldb = ldb_open(DBNAME);
    if (ldb == nullptr) {
        qeinfo_tc_shutdown();
        return -1;
    }
    if (tc != nullptr) tc_close_and_remove_empty_b(&tc, &tc_lock, DBNAME);
    ldb_tc_open = tc != nullptr;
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
    return 0;
}

void qeinfo_leveldb_shutdown(void) {
    qeinfo_tc_shutdown();
    ldb_tc_open = false;
    if (ldb != nullptr) ldb_close(ldb);
    ldb = nullptr;
    last_id.clear();
    std::string().swap(last_id);
    qeinfo_leveldb_count = 0;
}

int qeinfo_leveldb_getcount(void) {
    wait_written();
    return qeinfo_leveldb_count.load();
}

}  // extern "C"
