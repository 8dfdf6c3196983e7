// kwsession: keyword sessions, their set and stores. See kwsession.h.
#include "store/kwsession.h"

#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/strutil.h"
#include "foundation/vbuffmt.h"
#include "foundation/timeutil.h"
#include "message/qspoption.h"
#include "store/ldb.h"
#include "store/persist.h"
#include "store/qestore.h"
#include "store/storage.h"
#include "store/tcdriver.h"

// Keeps keyword sessions in memory, keyed by source and destination address, each with a route
// target and an expiry time, and mirrors them on disk in Tokyo Cabinet or LevelDB through a table
// of back-end functions. Init opens the store, load fills the set from it and then from the legacy
// file, and shutdown flushes, frees and closes in that order. A lookup returns a session with a
// hold that must be given back by an update or a release; routing can also pin the target, so that
// a replacement does not free it during use. The set's lock is taken before the Tokyo Cabinet
// lock, and disk removals of expired sessions run after the set's lock is dropped.
struct kwsession_retired_t {
    routetarget_t *target;
    // Pins not yet put back on this replaced target; the put that brings the count to 0 unlinks
    // the node and frees the target.
    int pins;
    kwsession_retired_t *next;
};

// When set, this supplies the seconds used for expiry times and checks in place of xgetsecs2.
time_t (*kwsession_clock)(void) = nullptr;

namespace {

namespace km = kwsession_msg;

constexpr const char *DBNAME = "kwsession";
// Seconds a session from a spool file lives when the file gives no times of its own.
constexpr int SPOOL_LIFETIME = 3600;

time_t now_secs() {
    return kwsession_clock != nullptr ? kwsession_clock() : xgetsecs2("kwsession");
}

// A null buffer gives "" so that the log formats get a valid string.
const char *text(const vbuf_t *vb) {
    return vb != nullptr ? vbuf_tostring(vb) : "";
}
// Takes the buffer's own length, so an address containing a zero byte keeps its full length in the
// key.
std::string_view view(const vbuf_t *vb) {
    return vb != nullptr ? std::string_view(vbuf_tostring(vb), static_cast<size_t>(vbuf_length(vb)))
                         : std::string_view();
}

// The set: ordered by source, then destination, byte-wise.
using Key = std::pair<std::string, std::string>;
struct KeyLess {
    using is_transparent = void;
    // Templated so that an owning Key and a ViewKey compare with each other: together with
    // is_transparent this lets find() look up a pair without building two strings.
    template <class A, class B>
    bool operator()(const A &a, const B &b) const {
        // Bytes are compared, not numbers: ("12", "9") sorts before ("2", "1"), because '1' is
        // below '2' in the first byte. The destination decides only between equal sources.
        const int c = std::string_view(a.first).compare(std::string_view(b.first));
        if (c != 0) return c < 0;
        return std::string_view(a.second) < std::string_view(b.second);
    }
};
using Set = std::map<Key, kwsession_t *, KeyLess>;
using ViewKey = std::pair<std::string_view, std::string_view>;

// setlock guards `sessions` (the map and its membership) and every field
// of a session in it except busy, expires and target_pins, which change
// atomically under the shared lock: lookups, renewals and pins share it;
// creation, replacement, saves, expiry and the flush take it alone.
std::shared_mutex setlock;
// Null before the first init or insert and again after kwsessions_free, so users of the set check
// it under setlock first.
Set *sessions = nullptr;

int &busy_of(kwsession_t *s) {
    return s->busy;
}
// The session has plain fields, so atomic_ref supplies the atomicity that threads sharing setlock
// need; a plain read could race with a find or a give_back.
int load_busy(kwsession_t *s) {
    return std::atomic_ref<int>(busy_of(s)).load();
}
time_t load_expires(kwsession_t *s) {
    return std::atomic_ref<time_t>(s->expires).load();
}
void store_expires(kwsession_t *s, time_t v) {
    std::atomic_ref<time_t>(s->expires).store(v);
}

// ---- back ends -------------------------------------------------------------------

struct Backend {
    int (*init)(void);
    void (*shutdown)(void);
    // Save and remove return 0 or -1 and keep the session's store flags in step with where its
    // record lies.
    int (*save)(kwsession_t *);
    int (*remove)(kwsession_t *);
    int (*loadall)(void);
};

int tc_init_store(void);
void tc_shutdown_store(void);
int tc_save(kwsession_t *);
int tc_remove_rec(kwsession_t *);
int tc_loadall(void);
int leveldb_init(void);
void leveldb_shutdown(void);
int leveldb_save(kwsession_t *);
int leveldb_remove(kwsession_t *);
int leveldb_loadall(void);

// Tokyo Cabinet is in effect until kwsession_db_setbackend picks another table.
Backend backend{tc_init_store, tc_shutdown_store, tc_save, tc_remove_rec, tc_loadall};

// tcmu guards tc, which a save of a moved record may close and delete
// (a leaf below setlock).
std::mutex tcmu;
// The main store of the Tokyo Cabinet back end; under LevelDB, the older file whose records are
// still moving over, or null when there is none.
TCHDB *tc = nullptr;
ldb_t *ldb = nullptr;

// The uuid is the record's key in both stores. It is made once and then kept, so a later save
// overwrites the same record instead of adding a second one.
void ensure_uuid(kwsession_t *s) {
    if (s->has_uuid) return;
    uuid_generate_random(s->uuid);
    s->has_uuid = 1;
}

// Holds a session's packed form for the length of one save; the destructor frees the buffer on
// each return path.
struct Packed {
    vbuf_t vb;
    explicit Packed(const kwsession_t *s) {
        vbuf_init0(&vb);
        storage_pack_kwsession(&vb, s);
    }
    ~Packed() { vbuf_freeptr(&vb); }
    // A copy would share the buffer, and both destructors would free it.
    Packed(const Packed &) = delete;
    Packed &operator=(const Packed &) = delete;
};

// Deletes the TC record of a session (flag 0x2); 0 or -1.
int tc_delete(kwsession_t *s) {
    if (tc == nullptr || !s->has_uuid || (s->flags & KWSESSION_F_TC) == 0) return 0;
    xlog(XLOG_DEBUG, km::ENTER_UUID, __func__, static_cast<void *>(s->uuid));
    bool ok;
    int ecode;
    {
        std::lock_guard<std::mutex> g(tcmu);
        // Looked at again under tcmu, because the move of another session may have closed and
        // deleted the emptied file. The record went with it, so only the flag is left to clear.
        if (tc == nullptr) {
            s->flags &= ~KWSESSION_F_TC;
            return 0;
        }
        ok = tchdbout(tc, s->uuid, sizeof s->uuid);
        // The error code belongs to the handle, so it is read before tcmu lets another call use
        // that handle.
        ecode = ok ? 0 : tchdbecode(tc);
    }
    s->flags &= ~KWSESSION_F_TC;
    // A missing record counts as deleted. This happens when the file was rebuilt after the session
    // had been loaded from it.
    if (!ok && ecode != TCENOREC) {
        xlog(XLOG_ERROR, km::REMOVE_FAILED, __func__);
        return -1;
    }
    return 0;
}

int tc_init_store(void) {
    std::lock_guard<std::mutex> g(tcmu);
    // A null handle counts as a failure even when the call reports success, and tc is reset so
    // that later operations see no open file.
    if (tc_init(DBNAME, &tc, -1) != 0 || tc == nullptr) {
        tc = nullptr;
        return -1;
    }
    return 0;
}

// Also called by the LevelDB shutdown, to close the older file if it is still open.
void tc_shutdown_store(void) {
    std::lock_guard<std::mutex> g(tcmu);
    tc_close(tc);
    tc = nullptr;
}

// Packs the session before taking tcmu, so the lock covers only the write itself. The caller must
// keep the session from changing meanwhile.
int tc_save(kwsession_t *s) {
    ensure_uuid(s);
    xlog(XLOG_DEBUG2, km::SAVE_ENTRY, __func__, text(s->sourceaddr), text(s->destaddr));
    Packed p(s);
    bool ok;
    {
        std::lock_guard<std::mutex> g(tcmu);
        if (tc == nullptr) return 0;
        ok = tc_put(tc, s->uuid, sizeof s->uuid, vbuf_tostring(&p.vb), vbuf_length(&p.vb));
    }
    if (!ok) {
        xlog(XLOG_ERROR, km::SAVE_FAILED, __func__, 16, reinterpret_cast<const char *>(s->uuid));
        return -1;
    }
    s->flags |= KWSESSION_F_TC | KWSESSION_F_LEVELDB;
    return 0;
}

int tc_remove_rec(kwsession_t *s) {
    return tc_delete(s);
}

// Loads every record of the TC file with flag 0x2. A record that does not
// decode makes the file be rebuilt from the sessions that did.
int tc_load_records();

int tc_loadall(void) {
    return tc_load_records();
}

// Takes tcmu itself, so a caller must not hold it; tc_delete has already let go of it when the
// LevelDB functions come here.
void tc_remove_if_empty() {
    std::lock_guard<std::mutex> g(tcmu);
    if (tc != nullptr) tc_close_and_remove_empty(&tc, nullptr, DBNAME);
}

int leveldb_init(void) {
    xlog(XLOG_DEBUG, km::ENTER, __func__);
    // The old file only when it is there: its records move over as they
    // are saved again.
    {
        std::lock_guard<std::mutex> g(tcmu);
        // A missing older file is no error: tc stays null and the result of the init depends on
        // LevelDB alone.
        if (tc_init2(DBNAME, &tc, -1, TC_FLAG_MUST_EXIST) != 0) tc = nullptr;
    }
    ldb = ldb_open(DBNAME);
    return ldb != nullptr ? 0 : -1;
}

void leveldb_shutdown(void) {
    xlog(XLOG_DEBUG, km::ENTER_DB, __func__, static_cast<void *>(ldb));
    tc_shutdown_store();
    ldb_close(ldb);
    ldb = nullptr;
}

// Writes the LevelDB record first and deletes the Tokyo Cabinet copy after it. A stop between the
// two steps leaves two copies under the same uuid, while the reverse order could leave none.
int leveldb_save(kwsession_t *s) {
    if (ldb == nullptr) return -1;
    ensure_uuid(s);
    xlog(XLOG_DEBUG, km::SAVE_ENTRY, __func__, text(s->sourceaddr), text(s->destaddr));
    Packed p(s);
    if (ldb_update_record3(ldb, reinterpret_cast<const char *>(s->uuid), sizeof s->uuid,
                           vbuf_tostring(&p.vb), vbuf_length(&p.vb)) != 0)
        return -1;
    if (s->flags & KWSESSION_F_TC) {
        tc_delete(s);
        tc_remove_if_empty();
    }
    // Clearing the Tokyo Cabinet flag makes the move happen once; later saves go straight to
    // LevelDB.
    s->flags = (s->flags | KWSESSION_F_LEVELDB) & ~KWSESSION_F_TC;
    return 0;
}

// Removes the session's record from whichever stores its flags name, so a session that was never
// saved causes no write.
int leveldb_remove(kwsession_t *s) {
    xlog(XLOG_DEBUG, km::ENTER_UUID, __func__, static_cast<void *>(s->uuid));
    if (!s->has_uuid) return 0;
    if (s->flags & KWSESSION_F_TC) {
        tc_delete(s);
        tc_remove_if_empty();
    }
    if (ldb != nullptr && (s->flags & KWSESSION_F_LEVELDB)) {
        // A null value of length 0 deletes the record under this key.
        if (ldb_update_record3(ldb, reinterpret_cast<const char *>(s->uuid), sizeof s->uuid,
                               nullptr, 0) != 0)
            return -1;
        // Cleared only after the delete succeeded, so the flag still tells the truth when it
        // fails.
        s->flags &= ~KWSESSION_F_LEVELDB;
    }
    return 0;
}

// Called for the records of the LevelDB walk. One that does not decode is logged and left out, and
// the function returns true for it just as for a good one, so a single bad record does not fail
// the load.
bool leveldb_loadone(const char *key, size_t keylen, const char *value, size_t valuelen, time_t,
                     void *arg) {
    if (kwsession_db_add_from_data(key, keylen, value, static_cast<int>(valuelen),
                                   KWSESSION_F_LEVELDB) != 0)
        xlog(XLOG_WARNING, km::BAD_RECORD, "kwsession_leveldb_loadall", static_cast<int>(valuelen));
    else
        ++*static_cast<int *>(arg);
    return true;
}

int leveldb_loadall(void) {
    xlog(XLOG_DEBUG, km::ENTER, __func__);
    tc_load_records();
    // Loading can itself delete records from the older file, such as the second one of a pair, so
    // the check for an empty file comes after it.
    tc_remove_if_empty();
    int n = 0;
    // A failed walk makes the whole load fail, and kwsessions_load then does not go on to the
    // legacy file.
    if (ldb_foreach(ldb, leveldb_loadone, &n) < 0) return -1;
    return 0;
}

// ---- saving inside the set -----------------------------------------------------

// Caller holds setlock alone (or owns a session outside the set).
int save_locked(kwsession_t *s) {
    return backend.save != nullptr ? backend.save(s) : 0;
}

// The list owns both its nodes and their targets. Each node is unlinked before it is freed, so the
// list head stays valid throughout.
void free_retired(kwsession_t *s) {
    while (s->retired != nullptr) {
        kwsession_retired_t *r = s->retired;
        s->retired = r->next;
        routetarget_free(r->target);
        delete r;
    }
}

// Every session of the set saved again (after a TC file was rebuilt).
// Caller holds setlock alone.
int save_all_locked() {
    // One failed save does not stop the others; the result is -1 if at least one failed.
    int result = 0;
    if (sessions == nullptr) return 0;
    for (auto &kv : *sessions)
        if (save_locked(kv.second) != 0) result = -1;
    return result;
}

int tc_load_records() {
    xlog(XLOG_DEBUG, km::ENTER, "kwsession_tc_loadall");
    // The records are copied out first and added later, because adding one may delete a
    // duplicate's record, which takes tcmu again and would also change the file under the
    // iterator.
    std::vector<std::pair<std::string, std::string>> records;
    std::unique_lock<std::mutex> tg(tcmu);
    if (tc == nullptr) return 0;
    tchdbiterinit(tc);
    for (;;) {
        int klen = 0, vlen = 0;
        void *key = tchdbiternext(tc, &klen);
        if (key == nullptr) break;
        void *value = tchdbget(tc, key, klen, &vlen);
        // A key whose value cannot be fetched is kept with an empty value and goes through the
        // decoder like the rest.
        records.emplace_back(
            std::string(static_cast<char *>(key), static_cast<size_t>(klen)),
            value != nullptr ? std::string(static_cast<char *>(value), static_cast<size_t>(vlen))
                             : std::string());
        // Tokyo Cabinet returns both regions from malloc and leaves freeing them to the caller.
        free(key);
        free(value);
    }
    // tcmu is not recursive: an add that drops a duplicate would block here on its own thread if
    // the lock were still held.
    tg.unlock();
    int failed = 0;
    for (auto &r : records)
        if (kwsession_db_add_from_data(r.first.data(), r.first.size(), r.second.data(),
                                       static_cast<int>(r.second.size()), KWSESSION_F_TC) != 0)
            failed++;
    // Only undecodable records count as failed. Those refused for having no connectors or for
    // being duplicates do not cause a rebuild.
    if (failed == 0) return 0;
    xlog(XLOG_WARNING, TC_MSG_RECREATE, "kwsession_tc_loadall", DBNAME);
    tg.lock();
    int r = tc_recreate(DBNAME, &tc);
    // Copied while tcmu is held, since another thread may change tc once the lock is gone.
    const bool open = tc != nullptr;
    // Released before setlock is taken below: a save takes setlock first and tcmu second, and the
    // opposite order here could deadlock.
    tg.unlock();
    if (r != 0 || !open) return -1;
    // What did load is written again: into the rebuilt file, or on LevelDB
    // into the database, so nothing lives only in memory.
    std::unique_lock<std::shared_mutex> g(setlock);
    return save_all_locked();
}

// ---- the set ---------------------------------------------------------------------

// Inserts a loaded or imported session; takes it over. Caller holds setlock
// alone. A pair already in the set keeps its session: the newcomer (a second
// record of the pair) is removed from its store and freed.
int insert_locked(kwsession_t *s) {
    if (sessions == nullptr) sessions = new Set();
    Key k{std::string(view(s->sourceaddr)), std::string(view(s->destaddr))};
    // emplace leaves an existing entry untouched and reports it through added.
    auto [it, added] = sessions->emplace(std::move(k), s);
    if (!added) {
        // The newcomer is deleted under its own uuid, so the first session's record stays. With
        // two records for ("100", "200"), the one loaded first remains and the other leaves both
        // store and memory; the caller must not use s after -1.
        kwsession_free2(s, 1);
        return -1;
    }
    return 0;
}

// A session without an out connector has nowhere to route to and is not admitted by
// kwsessions_add_entry.
bool has_outs(const kwsession_t *s) {
    return s->target != nullptr && pbuf_size(s->target->outs) > 0;
}

// Removes from the set and frees the session when it is still expired and
// unheld. Takes setlock alone.
void drop_if_expired(const char *sourceaddr, const char *destaddr, time_t now) {
    kwsession_t *gone = nullptr;
    {
        std::unique_lock<std::shared_mutex> g(setlock);
        if (sessions == nullptr) return;
        auto it = sessions->find(ViewKey(sourceaddr, destaddr));
        if (it == sessions->end()) return;
        kwsession_t *s = it->second;
        // Checked again because the caller saw the expiry under the shared lock, and a
        // kwsession_add may have renewed the session since. The second of expiry still counts as
        // alive: with expires 1000 it stays at now 1000 and can go at 1001.
        if (load_expires(s) >= now || load_busy(s) > 0) return;
        sessions->erase(it);
        gone = s;
    }
    // Freed after setlock is dropped, so the store's delete does not hold up lookups.
    kwsession_free(gone);
}

// Lowers the hold count by one but not below 0. If two threads give back a count of 1, one stores
// 0; the other's exchange fails, reloads v as 0 and ends the loop.
void give_back(kwsession_t *s) {
    std::atomic_ref<int> busy(busy_of(s));
    int v = busy.load();
    while (v > 0 && !busy.compare_exchange_weak(v, v - 1)) {
    }
}

std::string dat_path() {
    return std::string(vorndir != nullptr ? vorndir : ".") + "/kwsessions.dat";
}

// Reads one line without its line feed; false at the end of the file.
bool read_line(FILE *fp, std::string *line) {
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&buf, &cap, fp);
    if (n < 0) {
        free(buf);
        return false;
    }
    // The last line may lack its line feed and is still returned whole; an empty line yields true
    // with an empty string, which is how records end in the legacy file.
    if (n > 0 && buf[n - 1] == '\n') n--;
    line->assign(buf, static_cast<size_t>(n));
    free(buf);
    return true;
}

void add_out(routetarget_t *t, const char *name) {
    // Without the hook no connector is added to the target.
    if (qestore_hooks.rle_addout != nullptr) qestore_hooks.rle_addout(t, name, nullptr);
}

// Saves the imported sessions (the set holds them); the number that failed.
int save_imported(const std::vector<kwsession_t *> &imported) {
    int failed = 0;
    std::unique_lock<std::shared_mutex> g(setlock);
    for (kwsession_t *s : imported)
        if (save_locked(s) != 0) failed++;
    return failed;
}

// The legacy file "kwsessions.dat": records of 11 lines and the out
// connectors up to an empty line.
void import_dat() {
    const std::string path = dat_path();
    FILE *fp = fopen(path.c_str(), "re");
    if (fp == nullptr) return;
    xlog(XLOG_INFO, km::DAT_LOADING, "kwsessions_load", path.c_str());
    const time_t now = now_secs();
    std::vector<kwsession_t *> imported;
    for (;;) {
        std::string lines[11];
        int got = 0;
        while (got < 11 && read_line(fp, &lines[got])) got++;
        if (got < 11) break;  // cut short by the end of the file: dropped
        routetarget_t *t = routetarget_create();
        t->lb = static_cast<int>(strtol(lines[4].c_str(), nullptr, 10));
        t->indexlastout = static_cast<int>(strtol(lines[5].c_str(), nullptr, 10));
        if (!lines[9].empty()) vbuf_append2(&t->username, lines[9].data(), int(lines[9].size()));
        // The connector lines are read before the record is judged, since a skipped record must
        // still be consumed up to its empty line or the next one would start in the wrong place.
        std::string out;
        while (read_line(fp, &out) && !out.empty()) add_out(t, out.c_str());
        // Text that is not a number gives 0, which lies in the past, so such a record is dropped
        // as expired.
        const time_t expires = static_cast<time_t>(strtoll(lines[2].c_str(), nullptr, 10));
        if (expires < now) {
            xlog(XLOG_DEBUG, km::DAT_EXPIRED, "kwsessions_load", lines[0].c_str(),
                 lines[1].c_str());
            routetarget_free(t);
            continue;
        }
        if (pbuf_size(t->outs) == 0) {
            xlog(XLOG_WARNING, km::DAT_NO_CONNECTORS, "kwsessions_load", lines[0].c_str(),
                 lines[1].c_str());
            routetarget_free(t);
            continue;
        }
        kwsession_t *s = kwsession_create(lines[0].c_str(), lines[1].c_str());
        s->target = t;
        s->expires = expires;
        s->lifetime = static_cast<int>(strtol(lines[10].c_str(), nullptr, 10));
        std::unique_lock<std::shared_mutex> g(setlock);
        // A pair already loaded from the store wins; the imported session has then been freed
        // along with its target and must not be remembered.
        if (insert_locked(s) == 0) imported.push_back(s);
    }
    fclose(fp);
    // The file goes only once what it held is in the store.
    const int failed = save_imported(imported);
    // With the file kept, the next start reads it again; pairs that were saved are then already in
    // the set, so their copies are dropped without touching the stored records.
    if (failed > 0) {
        xlog(XLOG_ERROR, km::DAT_KEPT, "kwsessions_load", path.c_str(), failed);
        return;
    }
    unlink(path.c_str());
}

}  // namespace

extern "C" {

// ---- records -------------------------------------------------------------------

kwsession_t *kwsession_create0(void) {
    // Zeroed memory means null pointers, no flags and no holds, so a partly filled session can be
    // freed as well.
    return static_cast<kwsession_t *>(zuv_calloc(1, sizeof(kwsession_t)));
}

kwsession_t *kwsession_create(const char *sourceaddr, const char *destaddr) {
    kwsession_t *s = kwsession_create0();
    s->sourceaddr = vbuf_createbuf(sourceaddr != nullptr ? sourceaddr : "");
    s->destaddr = vbuf_createbuf(destaddr != nullptr ? destaddr : "");
    return s;
}

// Frees the session with everything it owns. A nonzero removeit also deletes its stored record and
// spool file; 0 leaves them for the next start.
void kwsession_free2(kwsession_t *session, int removeit) {
    if (!session) return;
    // Comes first because the removal still needs the uuid, flags and file name.
    if (removeit) kwsession_db_remove(session);
    free_retired(session);
    routetarget_free(session->target);
    free(session->filename);
    vbuf_destroy(session->sourceaddr);
    vbuf_destroy(session->destaddr);
    zuv_free(session);
}

void kwsession_free(kwsession_t *session) {
    kwsession_free2(session, 1);
}

// ---- stores ----------------------------------------------------------------------

void kwsession_db_setbackend(backend_t kind) {
    switch (kind) {
        case BACKEND_TC:
            backend = Backend{tc_init_store, tc_shutdown_store, tc_save, tc_remove_rec, tc_loadall};
            break;
        case BACKEND_LEVELDB:
            backend = Backend{leveldb_init, leveldb_shutdown, leveldb_save, leveldb_remove,
                              leveldb_loadall};
            break;
        default:
            break;
    }
}

int kwsession_db_init(void) {
    return backend.init != nullptr ? backend.init() : 0;
}

void kwsession_db_shutdown(void) {
    if (backend.shutdown != nullptr) backend.shutdown();
}

// Takes no lock, unlike kwsession_save; the caller must hold setlock alone or own a session
// outside the set.
int kwsession_db_save(kwsession_t *session) {
    if (session == nullptr || backend.save == nullptr) return 0;
    return backend.save(session);
}

// Deletes what the flags say exists: first the spool file, then the stored record. The result is
// that of the store's removal.
int kwsession_db_remove(kwsession_t *session) {
    if (session == nullptr) return 0;
    int r = 0;
    if ((session->flags & KWSESSION_F_SPOOLFILE) && session->filename != nullptr) {
        dirinfo_unlink(session->dirinfo, session->filename);
        session->flags &= ~KWSESSION_F_SPOOLFILE;
    }
    if ((session->flags & (KWSESSION_F_TC | KWSESSION_F_LEVELDB)) && backend.remove != nullptr)
        r = backend.remove(session);
    return r;
}

int kwsession_db_loadall(void) {
    return backend.loadall != nullptr ? backend.loadall() : 0;
}

// Nothing to do here: kwsessions_expire removes the stored record of each session it frees.
void kwsession_db_cleanup(void) {}

// Returns 0 as soon as the record decodes, even if the session is then refused by the set; -1 is
// for a key that is not 16 bytes or a value that does not decode.
int kwsession_db_add_from_data(const char *key, size_t keylen, const char *value, int valuelen,
                               int flags) {
    if (key == nullptr || keylen != 16) return -1;
    kwsession_t *s = storage_unpack_kwsession(value, valuelen);
    if (s == nullptr) return -1;
    memcpy(s->uuid, key, 16);
    s->has_uuid = 1;
    // Set before the add, because a duplicate is removed from its store according to these flags.
    s->flags = flags;
    if (s->sourceaddr == nullptr) s->sourceaddr = vbuf_createbuf("");
    if (s->destaddr == nullptr) s->destaddr = vbuf_createbuf("");
    // The set takes the session over and may free it, so s is not used after this call.
    kwsessions_add_entry(s);
    periodic_log(km::PROGRESS_DB, "");
    return 0;
}

// ---- the set ---------------------------------------------------------------------

int kwsessions_init(void) {
    {
        std::unique_lock<std::shared_mutex> g(setlock);
        if (sessions == nullptr) sessions = new Set();
    }
    return kwsession_db_init();
}

int kwsessions_load(void) {
    // A failed store load ends here, which leaves the legacy file untouched for a later start.
    if (int r = kwsession_db_loadall(); r != 0) return r;
    xlog(XLOG_DEBUG, km::LOADED, __func__, kwsessions_count());
    // Runs after the store is loaded, so that a stored session takes precedence over the legacy
    // copy of its pair.
    import_dat();
    return 0;
}

int kwsessions_count(void) {
    std::shared_lock<std::shared_mutex> g(setlock);
    return sessions != nullptr ? static_cast<int>(sessions->size()) : 0;
}

// Takes the session over in both outcomes: on -1 it has already been freed.
int kwsessions_add_entry(kwsession_t *session) {
    if (session == nullptr) return -1;
    if (!has_outs(session)) {
        xlog(XLOG_WARNING, km::NO_CONNECTORS, __func__, text(session->sourceaddr),
             text(session->destaddr));
        // The 0 keeps the stored record; the session is only left out of memory.
        kwsession_free2(session, 0);
        return -1;
    }
    xlog(XLOG_DEBUG2, km::STORING, __func__, text(session->sourceaddr), text(session->destaddr));
    std::unique_lock<std::shared_mutex> g(setlock);
    return insert_locked(session);
}

// Returns the live session with one hold on it, or null. The caller must end the hold with either
// kwsession_update or kwsession_release, otherwise the session does not expire.
kwsession_t *kwsession_find(const char *sourceaddr, const char *destaddr) {
    if (sourceaddr == nullptr || destaddr == nullptr) return nullptr;
    const time_t now = now_secs();
    bool expired = false;
    {
        std::shared_lock<std::shared_mutex> g(setlock);
        if (sessions == nullptr) {
            xlog(XLOG_DEBUG, km::NO_SESSIONS, __func__);
            return nullptr;
        }
        xlog(XLOG_DEBUG, km::FIND, __func__, sourceaddr, destaddr,
             static_cast<int>(sessions->size()));
        auto it = sessions->find(ViewKey(sourceaddr, destaddr));
        if (it != sessions->end()) {
            kwsession_t *s = it->second;
            if (load_expires(s) < now) {
                expired = true;
            } else {
                // The hold is taken while the shared lock is still held: expiry needs the lock
                // alone, so it cannot free the session between the lookup and this step.
                std::atomic_ref<int>(busy_of(s)).fetch_add(1);
                xlog(XLOG_DEBUG, km::FOUND, __func__);
                return s;
            }
        }
    }
    // Handled after the shared lock is gone, because drop_if_expired takes the same lock alone and
    // would block on it.
    if (expired) {
        xlog(XLOG_INFO, km::EXPIRED, __func__, sourceaddr);
        drop_if_expired(sourceaddr, destaddr, now);
    }
    xlog(XLOG_DEBUG, km::NOT_FOUND, __func__);
    return nullptr;
}

void kwsession_add(const char *sourceaddr, const char *destaddr, routetarget_t *target,
                   int lifetime) {
    if (sourceaddr == nullptr || destaddr == nullptr) return;
    xlog(XLOG_DEBUG, km::ADD, __func__, sourceaddr, destaddr);
    // The session gets its own copy, made before the lock is taken; the caller keeps the target it
    // passed.
    routetarget_t *copy = routetarget_dup(target);
    const time_t now = now_secs();
    std::unique_lock<std::shared_mutex> g(setlock);
    if (sessions == nullptr) sessions = new Set();
    auto it = sessions->find(ViewKey(sourceaddr, destaddr));
    kwsession_t *s;
    if (it != sessions->end()) {
        xlog(XLOG_DEBUG, km::UPDATE_EXISTING, __func__, sourceaddr, destaddr);
        // The session object stays and only its contents change, so pointers handed out by
        // kwsession_find remain valid and the uuid keeps naming the same stored record.
        s = it->second;
        // A routing that pinned the old target keeps it until it puts it.
        if (s->target_pins > 0) {
            // The old target moves to the list with its pin count. With 2 pins on it, the node
            // starts at 2 and the second kwsession_target_put frees it.
            s->retired = new kwsession_retired_t{s->target, s->target_pins, s->retired};
            // The count now belongs to the new target, which nobody has pinned yet.
            s->target_pins = 0;
        } else {
            routetarget_free(s->target);
        }
    } else {
        xlog(XLOG_DEBUG, km::CREATE_NEW, __func__, sourceaddr, destaddr);
        s = kwsession_create(sourceaddr, destaddr);
        sessions->emplace(Key(sourceaddr, destaddr), s);
    }
    s->target = copy;
    s->lifetime = lifetime;
    // Seconds are added to the present time: now 1000 with lifetime 60 gives 1060.
    store_expires(s, now + lifetime);
    // Without persistfiles the session lives in memory until kwsessions_flush writes it.
    if (persistfiles) save_locked(s);
}

// Renews a held session by its lifetime and ends the hold, so the caller must not use the pointer
// afterwards. The saving branch needs the lock alone because a save changes flags and perhaps the
// uuid; the other changes just the atomic expiry and can share it.
void kwsession_update(kwsession_t *session) {
    if (session == nullptr) return;
    if (persistfiles) {
        std::unique_lock<std::shared_mutex> g(setlock);
        store_expires(session, now_secs() + session->lifetime);
        save_locked(session);
    } else {
        std::shared_lock<std::shared_mutex> g(setlock);
        store_expires(session, now_secs() + session->lifetime);
    }
    // Given back last: the hold is what keeps expiry from freeing the session while it is renewed.
    give_back(session);
}

// Ends a hold without renewing the session.
void kwsession_release(kwsession_t *session) {
    if (session != nullptr) give_back(session);
}

int kwsession_save(kwsession_t *session) {
    if (session == nullptr) return 0;
    std::unique_lock<std::shared_mutex> g(setlock);
    return save_locked(session);
}

// Pins the current target and returns it; the same pointer must go to kwsession_target_put. A pin
// does not stop the session from expiring, so the caller keeps its hold from kwsession_find until
// the put.
routetarget_t *kwsession_target_hold(kwsession_t *session) {
    if (session == nullptr) return nullptr;
    std::shared_lock<std::shared_mutex> g(setlock);
    // The pin and the read of the target share one lock, so kwsession_add cannot swap the target
    // between them.
    std::atomic_ref<int>(session->target_pins).fetch_add(1);
    return session->target;
}

void kwsession_target_put(kwsession_t *session, routetarget_t *target) {
    if (session == nullptr || target == nullptr) return;
    {
        std::shared_lock<std::shared_mutex> g(setlock);
        // Still the current target, so its pin lives in the session and the shared lock is enough.
        if (session->target == target) {
            std::atomic_ref<int>(session->target_pins).fetch_sub(1);
            return;
        }
    }
    // Replaced meanwhile: it waits on the retired list.
    routetarget_t *gone = nullptr;
    {
        // The target need not be compared again after the change of lock: kwsession_add installs a
        // fresh copy each time, so a replaced target does not become current again.
        std::unique_lock<std::shared_mutex> g(setlock);
        // p points at the link that leads to the node, so the first node is unlinked in the same
        // way as a later one.
        for (kwsession_retired_t **p = &session->retired; *p != nullptr; p = &(*p)->next) {
            if ((*p)->target != target) continue;
            if (--(*p)->pins <= 0) {
                kwsession_retired_t *r = *p;
                *p = r->next;
                gone = r->target;
                delete r;
            }
            break;
        }
    }
    routetarget_free(gone);
}

void kwsessions_expire(void) {
    const time_t now = now_secs();
    std::vector<kwsession_t *> gone;
    {
        std::unique_lock<std::shared_mutex> g(setlock);
        if (sessions == nullptr) return;
        for (auto it = sessions->begin(); it != sessions->end();) {
            kwsession_t *s = it->second;
            // A held session is passed over even when expired; a later run or lookup can take it
            // once the hold is given back.
            if (load_busy(s) <= 0 && load_expires(s) < now) {
                gone.push_back(s);
                it = sessions->erase(it);
            } else {
                ++it;
            }
        }
    }
    // Out of the set nobody can reach them: the stores are written without
    // the set's lock.
    for (kwsession_t *s : gone) kwsession_free(s);
    if (!gone.empty()) xlog(XLOG_INFO, km::EXPIRED_COUNT, __func__, static_cast<int>(gone.size()));
}

void kwsessions_flush(void) {
    // With persistfiles on, adding and updating already save, so there is nothing left to write.
    if (persistfiles) return;
    std::unique_lock<std::shared_mutex> g(setlock);
    if (sessions == nullptr) return;
    xlog(XLOG_DEBUG, km::FLUSHING, __func__, static_cast<int>(sessions->size()));
    for (auto &kv : *sessions) {
        save_locked(kv.second);
        // Frees the memory but keeps the record just saved.
        kwsession_free2(kv.second, 0);
    }
    // The map still points at freed sessions, so it is emptied before setlock is released.
    sessions->clear();
}

void kwsessions_free(void) {
    std::unique_lock<std::shared_mutex> g(setlock);
    if (sessions == nullptr) return;
    xlog(XLOG_DEBUG, km::CLEARING, __func__);
    for (auto &kv : *sessions) kwsession_free2(kv.second, 0);
    delete sessions;
    // Later lookups then find no set, and the next add creates a new one.
    sessions = nullptr;
}

// The flush needs the store open, so the store is closed last.
void kwsessions_shutdown(void) {
    kwsessions_flush();
    kwsessions_free();
    kwsession_db_shutdown();
}

// ---- legacy spool file -------------------------------------------------------------

void kwsession_load(const char *path, dirinfo_t *dirinfo) {
    if (path == nullptr) return;
    FILE *fp = fopen(path, "re");
    if (fp == nullptr) {
        xlog(XLOG_DEBUG, km::SPOOL_MISSING, __func__, path);
        return;
    }
    xlog(XLOG_DEBUG2, km::SPOOL_LOADING, __func__, path);
    kwsession_t *s = kwsession_create0();
    s->target = routetarget_create();
    s->lifetime = SPOOL_LIFETIME;
    // An "expires" line overrides this. A "lifetime" line alone does not: with lifetime 60 and no
    // expiry given, the session first lasts 3600 seconds and 60 from its next renewal.
    s->expires = now_secs() + SPOOL_LIFETIME;
    vbuf_t value;
    vbuf_init0(&value);
    std::string line;
    while (read_line(fp, &line)) {
        xlog(XLOG_DEBUG2, km::SPOOL_READ, __func__, line.c_str());
        const char *l = line.c_str();
        int iv = 0;
        time_t tv = 0;
        vbuf_init(&value);
        if (persist_parsestring(l, "sourceaddr", &value)) {
            vbuf_destroy(s->sourceaddr);
            s->sourceaddr = vbuf_dup(&value);
        } else if (persist_parsestring(l, "destaddr", &value)) {
            vbuf_destroy(s->destaddr);
            s->destaddr = vbuf_dup(&value);
        } else if (persist_parsetime(l, "expires", &tv)) {
            s->expires = tv;
        } else if (persist_parseint(l, "lb", &iv)) {
            s->target->lb = iv;
        } else if (persist_parsestring(l, "username", &value)) {
            vbuf_init(&s->target->username);
            vbuf_appendbuf(&s->target->username, &value);
        } else if (persist_parseint(l, "lifetime", &iv)) {
            s->lifetime = iv;
        } else if (persist_parsestring(l, "out", &value)) {
            add_out(s->target, vbuf_tostring(&value));
        } else if (persist_parsestring(l, "set", &value)) {
            // "<key as a C literal>=<value in hex>"
            const char *v = vbuf_tostring(&value);
            char *end = nullptr;
            // strtol sets errno on overflow but does not clear it on success.
            errno = 0;
            // Base 0 accepts decimal, octal and hexadecimal keys: "0x1401=6162" gives key 5121 and
            // the two bytes "ab".
            long key = strtol(v, &end, 0);
            // Skips the line when there are no digits, no '=' right after them, or a key outside 1
            // to 0x7fffffff; the upper bound lets the key fit an int.
            if (errno != 0 || end == v || *end != '=' || key <= 0 || key > 0x7fffffff) continue;
            vbuf_t bytes;
            vbuf_init0(&bytes);
            const char *hex = end + 1;
            // An option is added only when the whole value decodes.
            if (hex_decode_strict(hex, static_cast<int>(strlen(hex)), &bytes) == 1) {
                xlog(XLOG_DEBUG, km::SPOOL_SETS, __func__, text(s->sourceaddr), text(s->destaddr),
                     static_cast<int>(key), vbuf_length(&bytes), vbuf_tostring(&bytes));
                // The list is created with the first option; its free function makes it the owner
                // of the options appended to it.
                if (s->target->options == nullptr)
                    s->target->options = pbuf_create(2, 0, qsp_option_free_void);
                pbuf_append(s->target->options,
                            qsp_option_create_string(static_cast<int>(key), vbuf_tostring(&bytes),
                                                     vbuf_length(&bytes)));
            }
            vbuf_freeptr(&bytes);
        }
    }
    fclose(fp);
    vbuf_freeptr(&value);
    if (s->sourceaddr == nullptr) s->sourceaddr = vbuf_createbuf("");
    if (s->destaddr == nullptr) s->destaddr = vbuf_createbuf("");
    s->dirinfo = dirinfo;
    s->filename = strdup(path);
    // Set before the add, so that a session refused as a duplicate takes its spool file along when
    // it is removed.
    s->flags |= KWSESSION_F_SPOOLFILE;
    // The add may free the session and its filename, so the refusal branch works from this copy.
    const std::string file = path;
    if (kwsessions_add_entry(s) == 0) {
        // In the store first, then the file goes.
        std::unique_lock<std::shared_mutex> g(setlock);
        // If the save fails, the file and its flag stay, and the session can still be loaded from
        // the file at a later start.
        if (save_locked(s) == 0) {
            dirinfo_unlink(s->dirinfo, s->filename);
            // Keeps a later removal of the session from unlinking the file a second time.
            s->flags &= ~KWSESSION_F_SPOOLFILE;
        }
    } else {
        dirinfo_unlink(dirinfo, file.c_str());  // discarded: nothing to route to
    }
    periodic_log(km::PROGRESS_SPOOL, "");
}

// ---- export --------------------------------------------------------------------------

int kwsession_export(FILE *fp) {
    if (fp == nullptr) return 0;
    // Held for the whole export, so additions, saves and expiry wait until the last session is
    // written.
    std::shared_lock<std::shared_mutex> g(setlock);
    if (sessions == nullptr) return 0;
    vbuf_t vb;
    vbuf_init0(&vb);
    for (auto &kv : *sessions) {
        kwsession_t *s = kv.second;
        // One buffer serves all sessions; it is reset here so that each write holds a single
        // session.
        vbuf_init(&vb);
        vbuf_append(&vb, "<keywordsession>\n");
        persist_appendxml_int(&vb, "id", s->id);
        persist_appendxml_int(&vb, "lifetime", s->lifetime);
        // Read atomically, because a renewal may change it under the shared lock during the
        // export.
        persist_appendxml_time(&vb, "expires", load_expires(s));
        persist_appendxml_vbuf(&vb, "sourceaddr", s->sourceaddr);
        persist_appendxml_vbuf(&vb, "destaddr", s->destaddr);
        const routetarget_t *t = s->target;
        if (t != nullptr) {
            persist_appendxml_vbuf(&vb, "username", &t->username);
            // The import reads the load-balance flag back.
            persist_appendxml_int(&vb, "lb", t->lb);
            for (int i = 0; i < pbuf_size(t->outs); i++)
                persist_appendxml_string(
                    &vb, "out",
                    qestore_connector_name(static_cast<connector_t *>(pbuf_getat(t->outs, i))));
            for (int i = 0; i < pbuf_size(t->options); i++) {
                auto *o = static_cast<qsp_option_t *>(pbuf_getat(t->options, i));
                if (o == nullptr) continue;
                int len = 0;
                const char *v = qsp_option_get2(o, &len);
                vbuf_append(&vb, " <set>\n");
                persist_appendxml_int(&vb, "key", o->key);
                // Option values may hold arbitrary bytes, so they are written as hex with their
                // explicit length: the bytes "ab" become 6162.
                vbuf_append(&vb, " <value encoding='hex'>");
                vbuf_appendhex2(&vb, v != nullptr ? v : "", len);
                vbuf_append(&vb, "</value>\n");
                vbuf_append(&vb, " </set>\n");
            }
        }
        vbuf_append(&vb, "</keywordsession>\n");
        fwrite(vbuf_tostring(&vb), 1, static_cast<size_t>(vbuf_length(&vb)), fp);
    }
    vbuf_freeptr(&vb);
    return 0;
}

}  // extern "C"
