// kwstore: the keyword store's record walk and back ends. See kwstore.h.
#include "store/kwstore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "config/confkeys.h"
#include "config/dynconf.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "foundation/unitvalue.h"
#include "store/ldb.h"
#include "store/storage.h"
#include "store/tcdriver.h"

// Keeps keyword entries in records, each the packed entries of one key joined end to end, on Tokyo
// Cabinet or LevelDB. kwstore_db_setbackend fills the slots in ops and must come before
// kwstore_init; with empty slots the public calls fall back to harmless results. Both back ends
// share kwstore_process_record, which reads a record, handles its entries one by one and writes it
// back through the same slots. Tokyo Cabinet ages data by rotating numbered files, while LevelDB
// drops single entries by their sent_at. The settings are atomics set by kwstore_refresh, so adds
// and walks read them without a lock.
kwstore_timing_t kwstore_timing{5, 600};

namespace {

namespace km = kwstore_msg;

// The LevelDB database uses this name as it stands; the Tokyo Cabinet files add a number, so the
// current one is "kwstore-1".
constexpr const char *BASENAME = "kwstore";
// Seconds, three days (3 * 86400); kwentry_create_with_key adds it to the present time to set
// expire_at. The age checks here use sent_at and kwstore_expires instead.
constexpr int ENTRY_LIFETIME = 259200;

std::atomic<int> kwstore_expires{KWSTORE_DEFAULT_EXPIRES};
// Only a value above 0 limits the entries of a record; -1 and 0 both mean no limit.
std::atomic<int> kwstore_maxentries{-1};
std::atomic<long long> kwstore_rotate_size{KWSTORE_DEFAULT_ROTATE_SIZE};
std::atomic<int> kwstore_rotate_count{KWSTORE_DEFAULT_ROTATE_COUNT};

// lock guards tc (the current file kwstore-1) and every read-modify-write
// of a record; lock_other serialises walks over the older files. Rotation
// takes lock, then lock_other; nothing takes them the other way round.
std::mutex lock;
std::mutex lock_other;
TCHDB *tc = nullptr;
ldb_t *ldb = nullptr;
// Both times are 0 until the first check, and 0 makes the next call run at once; kwstore_init
// resets them so that a reopened store does not wait out an old interval.
std::atomic<time_t> last_rotate_check{0};
std::atomic<time_t> last_expire_walk{0};

// For log arguments: a null pointer for %s is undefined behaviour.
const char *nz(const char *s) {
    return s != nullptr ? s : "";
}

std::string file_name(int n) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s-%d", BASENAME, n);
    return buf;
}

// The path is copied into the string before the buffer is released, so the result does not depend
// on p.
std::string file_path(int n) {
    vbuf_t p;
    vbuf_init0(&p);
    tc_getdbpath(file_name(n).c_str(), &p);
    std::string s = vbuf_tostring(&p);
    vbuf_freeptr(&p);
    return s;
}

bool file_exists(const std::string &path, struct stat *st = nullptr) {
    struct stat s;
    if (stat(path.c_str(), &s) != 0) return false;
    if (st != nullptr) *st = s;
    return true;
}

// ---- back-end slots ----------------------------------------------------------

struct Ops {
    int (*init)(void);
    void (*shutdown)(void);
    void (*refresh)(dynconf3_t *);
    int (*add)(kwentry_t *);
    pbuf_t *(*get)(const vbuf_t *, const char *);
    void (*remove)(const vbuf_t *, const char *);
    void (*clear)(void);
    void (*expire)(void);
    pbuf_t *(*get_entries)(void *, const vbuf_t *);
    int (*update_record)(void *, const vbuf_t *, const vbuf_t *);
};
Ops ops{};
bool on_leveldb = false;

// ---- Tokyo Cabinet -------------------------------------------------------------

pbuf_t *tc_get_entries(void *db, const vbuf_t *key) {
    auto *h = static_cast<TCHDB *>(db);
    if (h == nullptr) return nullptr;
    int len = 0;
    void *v = tchdbget(h, vbuf_tostring(key), vbuf_length(key), &len);
    if (v == nullptr) return nullptr;
    pbuf_t *entries = storage_unpack_kwstore_entries(static_cast<const char *>(v), len, key);
    free(v);
    return entries;
}

int tc_update_record(void *db, const vbuf_t *key, const vbuf_t *value) {
    auto *h = static_cast<TCHDB *>(db);
    if (h == nullptr) return -1;
    // An empty value deletes the record, which is how a walk that dropped its last entry ends.
    // Deleting a key that has no record counts as success, because TCENOREC already means the
    // wanted state.
    bool ok = vbuf_length(value) > 0 ? tc_put(h, vbuf_tostring(key), vbuf_length(key),
                                              vbuf_tostring(value), vbuf_length(value))
                                     : (tchdbout(h, vbuf_tostring(key), vbuf_length(key)) ||
                                        tchdbecode(h) == TCENOREC);
    return ok ? 0 : -1;
}

// Opens the current file with the largest mapped memory that works; exits
// the daemon when none does. Caller holds lock.
int tc_open_current() {
    // Tries 1000 MiB, then 900 and so on down to 100, and keeps the first size that opens; if 1000
    // and 900 fail, 800 is used. After ten failures one last attempt passes -1 instead of a size.
    // tc is cleared after each failure so that no half-opened handle is kept.
    for (int mib = 1000; mib >= 100; mib -= 100) {
        if (tc_init(file_name(1).c_str(), &tc, static_cast<int64_t>(mib) * 1048576) == 0 &&
            tc != nullptr) {
            xlog(XLOG_DEBUG, km::XMSIZ_OK, "kwstore_tc_init", mib);
            return 0;
        }
        tc = nullptr;
        xlog(XLOG_DEBUG2, km::XMSIZ_FAILED, "kwstore_tc_init", mib);
    }
    if (tc_init(file_name(1).c_str(), &tc, -1) == 0 && tc != nullptr) return 0;
    tc = nullptr;
    xlog(XLOG_CRITICAL, km::REOPEN_FAILED, "kwstore_tc_init");
    exit(1);
}

int tc_init_op(void) {
    std::lock_guard<std::mutex> g(lock);
    if (tc != nullptr) return 0;
    return tc_open_current();
}

void tc_shutdown_op(void) {
    std::lock_guard<std::mutex> g(lock);
    xlog(XLOG_DEBUG, km::CLOSING, "kwstore_tc_shutdown", static_cast<void *>(tc));
    tc_close(tc);
    tc = nullptr;
}

// Sits in both back ends' tables, so the rotation settings are read under LevelDB too. A missing
// or empty setting gives the defaults without a warning; one that does not parse gives them with
// one.
void tc_refresh_op(dynconf3_t *dc3) {
    long long size = KWSTORE_DEFAULT_ROTATE_SIZE;
    int count = KWSTORE_DEFAULT_ROTATE_COUNT;
    vbuf_t *v = nullptr;
    if (dc3 != nullptr) dynconf3_get_string_value(dc3, CONF_KWSTORE_ROTATE_SIZE, &v);
    if (v != nullptr && vbuf_length(v) > 0 &&
        kwstore_parse_rotate_size(vbuf_tostring(v), &size, &count) != 0) {
        xlog(XLOG_WARNING, km::BAD_ROTATE, "kwstore_tc_refresh", vbuf_tostring(v),
             KWSTORE_DEFAULT_ROTATE_SIZE, KWSTORE_DEFAULT_ROTATE_COUNT);
        size = KWSTORE_DEFAULT_ROTATE_SIZE;
        count = KWSTORE_DEFAULT_ROTATE_COUNT;
    }
    vbuf_destroy(v);
    kwstore_rotate_size.store(size);
    kwstore_rotate_count.store(count);
    xlog(XLOG_DEBUG, km::ROTATESIZE, "kwstore_tc_refresh", size, count);
}

// Returns 0 when stored, 1 when the key is at its limit, -1 on failure. Packing happens before the
// lock is taken, to hold it for less time. tc_putcat appends to the record, so an add need not
// read the old entries unless a limit is set.
int tc_add_new(kwentry_t *e) {
    vbuf_t packed;
    vbuf_init0(&packed);
    storage_pack_kwentry(&packed, e);
    int result = 0;
    {
        std::lock_guard<std::mutex> g(lock);
        const int max = kwstore_maxentries.load();
        // A write that failed (a full disk) leaves the handle refusing.
        tc_recover(&tc, file_name(1).c_str());
        // Tested after tc_recover, which gets the address of tc and may change it.
        if (tc == nullptr) {
            result = -1;
        } else if (max > 0) {
            // Counts the entries of the current file only; those of the same key in older files do
            // not use up the limit. With a limit of 3, a key with 3 entries here refuses the
            // fourth.
            pbuf_t *have = tc_get_entries(tc, &e->key);
            const int n = pbuf_size(have);
            pbuf_free(have);
            if (n >= max) {
                xlog(XLOG_DEBUG, km::MAXENTRIES, "kwstore_tc_add", n, vbuf_tostring(&e->key));
                result = 1;
            }
        }
        if (result == 0 && !tc_putcat(tc, vbuf_tostring(&e->key), vbuf_length(&e->key),
                                      vbuf_tostring(&packed), vbuf_length(&packed))) {
            xlog(XLOG_WARNING, km::PUTCAT_FAILED, "kwstore_tc_add", vbuf_tostring(&e->key),
                 tchdbecode(tc));
            result = -1;
        }
    }
    vbuf_freeptr(&packed);
    return result;
}

// The walk over the current file, then the older ones, newest first; stops
// at the file where the reference was found.
int tc_batch(int cmd, const vbuf_t *key, const char *kw_in, kwentry_t *in, pbuf_t **found) {
    {
        std::lock_guard<std::mutex> g(lock);
        if (tc == nullptr) return 0;
        if (kwstore_process_record(tc, cmd, key, kw_in, in, found) == 1 && kw_in != nullptr)
            return 1;
    }
    if (cmd == PROCESS_UPDATE) xlog(XLOG_INFO, km::NO_UPDATE_FIRST, "kwstore_tc_batch");
    // The block above has released lock by now, which keeps to the order that rotation uses.
    // Holding lock_other to the end stops a rotation from renumbering files under the loop.
    std::lock_guard<std::mutex> g(lock_other);
    for (int n = 2;; n++) {
        // The first missing number ends the walk, so the files must be numbered without gaps. A
        // file that exists but does not open is only skipped.
        if (!file_exists(file_path(n))) break;
        TCHDB *h = nullptr;
        if (tc_open(file_name(n).c_str(), &h) != 0 || h == nullptr) {
            xlog(XLOG_ERROR, km::OPEN_FAILED, "kwstore_tc_batch", file_path(n).c_str());
            continue;
        }
        const int r = kwstore_process_record(h, cmd, key, kw_in, in, found);
        tc_close(h);
        if (r == 1 && kw_in != nullptr) {
            if (cmd == PROCESS_UPDATE) xlog(XLOG_INFO, km::UPDATE_IN, "kwstore_tc_batch", n);
            return 1;
        }
    }
    return 0;
}

// Every file from the last down to 1: one numbered at the count or above
// goes, the others move up one. A file older than KWSTORE_EXPIRES goes with
// every file above it: their entries were made before its own, and a gap
// in the numbers would hide them from every walk and rotation for good.
// Caller holds lock and lock_other.
void rotate_locked() {
    int n = 0;
    while (file_exists(file_path(n + 1))) n++;
    const time_t now = time(nullptr);
    const int expires = kwstore_expires.load();
    const int count = kwstore_rotate_count.load();
    int cut = n + 1;
    for (int i = 1; i <= n; i++) {
        struct stat st;
        // The modification time is that of the last write, so a file's age counts from its latest
        // change and not from its creation.
        if (file_exists(file_path(i), &st) && st.st_mtime + expires < now) {
            cut = i;
            break;
        }
    }
    // Runs from the highest number down, so that the target of each rename has already been moved
    // or deleted; going up, file 1 would overwrite file 2.
    for (int i = n; i >= 1; i--) {
        const std::string path = file_path(i);
        // Deleted or renamed along with its data file; left behind, it would end up beside a
        // different file's records.
        const std::string companion = path + ".idx.sourcedest.lex";
        if (i >= cut || i >= count) {
            unlink(path.c_str());
            unlink(companion.c_str());
        } else {
            const std::string to = file_path(i + 1);
            rename(path.c_str(), to.c_str());
            if (file_exists(companion))
                rename(companion.c_str(), (to + ".idx.sourcedest.lex").c_str());
        }
    }
}

// With check_size the size is tested again under the locks, since another thread may have rotated
// after rotate_check looked; without this the fresh file would be rotated too. Returns 0 when
// nothing had to be done.
int rotate_now(bool check_size) {
    std::lock_guard<std::mutex> g(lock);
    std::lock_guard<std::mutex> g2(lock_other);
    if (check_size) {
        struct stat st;
        if (!file_exists(file_path(1), &st) || st.st_size < kwstore_rotate_size.load()) return 0;
    }
    xlog(XLOG_INFO, km::WILL_ROTATE, "kwstore_tc_rotate");
    // Closed before the renames, so that the handle does not go on writing to a file that has
    // become number 2. tc_open_current then creates or opens number 1, or ends the process, so
    // lock is never released here with tc null.
    tc_close(tc);
    tc = nullptr;
    rotate_locked();
    return tc_open_current();
}

// Looks at the size at most once per rotate_check_s. With 5 seconds and a check at 100, a call at
// 104 returns and one at 105 checks again.
void rotate_check() {
    const time_t now = get_timing_secs(nullptr);
    time_t last = last_rotate_check.load();
    if (last != 0 && now - last < kwstore_timing.rotate_check_s) return;
    // Of several threads that read the same old time, one succeeds in the exchange and goes on;
    // the others return, so the interval gets a single check.
    if (!last_rotate_check.compare_exchange_strong(last, now)) return;
    struct stat st;
    if (!file_exists(file_path(1), &st) || st.st_size < kwstore_rotate_size.load()) return;
    xlog(XLOG_DEBUG, km::ROTATE_EXCEEDED, "kwstore_tc_rotate_check");
    rotate_now(true);
}

// An entry without kw_out is new and is appended. One with kw_out replaces the stored entry whose
// kw equals e->kw, in whichever file holds it. The update path returns 0 whether or not such an
// entry was found.
int tc_add_op(kwentry_t *e) {
    if (e->kw_out == nullptr) return tc_add_new(e);
    tc_batch(PROCESS_UPDATE, &e->key, e->kw, e, nullptr);
    rotate_check();
    return 0;
}

pbuf_t *tc_get_op(const vbuf_t *key, const char *kw_in) {
    pbuf_t *found = nullptr;
    tc_batch(PROCESS_GET, key, kw_in, nullptr, &found);
    return found;
}

void remove_op(const vbuf_t *, const char *) {}

// ---- LevelDB ---------------------------------------------------------------------

pbuf_t *ldb_get_entries(void *db, const vbuf_t *key) {
    auto *h = static_cast<ldb_t *>(db);
    if (h == nullptr) return nullptr;
    vbuf_t v;
    vbuf_init0(&v);
    pbuf_t *entries = nullptr;
    if (ldb_read_vbuf(h, key, &v) == 0 && vbuf_length(&v) > 0)
        entries = storage_unpack_kwstore_entries(vbuf_tostring(&v), vbuf_length(&v), key);
    vbuf_freeptr(&v);
    return entries;
}

int ldb_update_op(void *db, const vbuf_t *key, const vbuf_t *value) {
    return ldb_update_record(static_cast<ldb_t *>(db), key, value);
}

int ldb_init_op(void) {
    // kwstore-1.hdb is not opened: this back end never reads or writes it,
    // and its bucket array alone takes 8 MiB of the disk.
    ldb = ldb_open(BASENAME);
    if (ldb == nullptr) {
        // Entries that cannot be written would be acknowledged and lost.
        xlog(XLOG_CRITICAL, km::LDB_OPEN_FAILED, "kwstore_leveldb_init");
        exit(1);
    }
    return 0;
}

void ldb_shutdown_op(void) {
    std::lock_guard<std::mutex> g(lock);
    ldb_close(ldb);
    ldb = nullptr;
}

// An entry without a sent_at never ages. With an expiry of 100 and sent_at 1000, it is kept
// through 1100 and is too old from 1101.
bool too_old(const kwentry_t *e, time_t now) {
    return e->sent_at > 0 && e->sent_at + kwstore_expires.load() < now;
}

// Has the same results as tc_add_new: 0 stored, 1 at the limit, -1 failed. The whole read, change
// and write runs under lock, as two adds to one key would otherwise each write back a record
// without the other's entry.
int ldb_add_op(kwentry_t *e) {
    std::lock_guard<std::mutex> g(lock);
    if (ldb == nullptr) return -1;
    if (e->kw_out != nullptr) {
        kwstore_process_record(ldb, PROCESS_UPDATE, &e->key, e->kw, e, nullptr);
        return 0;
    }
    // The record is rewritten whole: the entries past their age stay out.
    pbuf_t *have = ldb_get_entries(ldb, &e->key);
    const time_t now = xgetsecs2("kwstore_leveldb_add");
    vbuf_t value;
    vbuf_init0(&value);
    int kept = 0;
    for (int i = 0; i < pbuf_size(have); i++) {
        auto *x = static_cast<kwentry_t *>(pbuf_getat(have, i));
        if (too_old(x, now)) continue;
        storage_pack_kwentry(&value, x);
        kept++;
    }
    pbuf_free(have);
    const int max = kwstore_maxentries.load();
    int result = 0;
    // Aged entries were left out of kept, so they do not use up the limit. When the limit refuses
    // the entry, nothing is written and the record stays as it was.
    if (max > 0 && kept >= max) {
        xlog(XLOG_DEBUG, km::MAXENTRIES, "kwstore_leveldb_add", kept, vbuf_tostring(&e->key));
        result = 1;
    } else {
        storage_pack_kwentry(&value, e);
        result = ldb_update_record(ldb, &e->key, &value) == 0 ? 0 : -1;
    }
    vbuf_freeptr(&value);
    return result;
}

pbuf_t *ldb_get_op(const vbuf_t *key, const char *kw_in) {
    pbuf_t *found = nullptr;
    kwstore_process_record(ldb, PROCESS_GET, key, kw_in, nullptr, &found);
    return found;
}

// now is fixed when the walk starts, so the first look and the second read under the lock judge an
// entry by the same time.
struct ExpireWalk {
    time_t now;
    int dropped;
};

// Called by ldb_foreach for each record. The first pass works on the value handed in and takes no
// lock, so records with nothing old cost the writers no waiting; only a record with an old entry
// is read again and rewritten.
bool expire_one(const char *key, size_t keylen, const char *value, size_t valuelen, time_t,
                void *arg) {
    auto *w = static_cast<ExpireWalk *>(arg);
    vbuf_t k;
    vbuf_init0(&k);
    vbuf_append2(&k, key, static_cast<int>(keylen));
    pbuf_t *entries = storage_unpack_kwstore_entries(value, static_cast<int>(valuelen), &k);
    bool any_old = false;
    for (int i = 0; i < pbuf_size(entries) && !any_old; i++)
        any_old = too_old(static_cast<kwentry_t *>(pbuf_getat(entries, i)), w->now);
    pbuf_free(entries);
    if (any_old) {
        // Read again under the lock: an add may have changed the record.
        std::lock_guard<std::mutex> g(lock);
        pbuf_t *cur = ldb_get_entries(ldb, &k);
        vbuf_t out;
        vbuf_init0(&out);
        for (int i = 0; i < pbuf_size(cur); i++) {
            auto *x = static_cast<kwentry_t *>(pbuf_getat(cur, i));
            if (too_old(x, w->now))
                w->dropped++;
            else
                storage_pack_kwentry(&out, x);
        }
        ldb_update_record(ldb, &k, &out);
        vbuf_freeptr(&out);
        pbuf_free(cur);
    }
    vbuf_freeptr(&k);
    return true;
}

// Limited to one walk per expire_walk_s, in the same way as rotate_check.
void ldb_expire_op(void) {
    if (ldb == nullptr) return;
    const time_t mono = get_timing_secs(nullptr);
    time_t last = last_expire_walk.load();
    if (last != 0 && mono - last < kwstore_timing.expire_walk_s) return;
    if (!last_expire_walk.compare_exchange_strong(last, mono)) return;
    ExpireWalk w{xgetsecs2("kwstore_leveldb_expire"), 0};
    // Must run without lock held: expire_one takes it for each record it rewrites, and a
    // std::mutex locked twice by one thread does not work.
    ldb_foreach(ldb, expire_one, &w);
    if (w.dropped > 0)
        xlog(XLOG_INFO, km::EXPIRED, "kwstore_leveldb_expire", w.dropped, kwstore_expires.load());
}

}  // namespace

extern "C" {

// ---- entries -------------------------------------------------------------------------

kwentry_t *kwentry_create_with_key(const vbuf_t *key) {
    kwentry_t *e = kwentry_create();
    e->dlr = -1;
    e->expire_at = xgetsecs2(__func__) + ENTRY_LIFETIME;
    if (key != nullptr) vbuf_appendbuf(&e->key, key);
    return e;
}

static char *dup_or_null(const char *s) {
    return s != nullptr ? strdup(s) : nullptr;
}

// Copies the strings, so the clone outlives the original. expire_at is not copied but counted anew
// from the present time, and dlr is set to 0 rather than the -1 of a fresh entry.
kwentry_t *kwentry_clone(const kwentry_t *orig) {
    if (orig == nullptr) return nullptr;
    kwentry_t *e = kwentry_create_with_key(&orig->key);
    e->dlr = 0;
    vbuf_appendbuf(&e->qeid_s, &orig->qeid_s);
    e->kw = dup_or_null(orig->kw);
    e->source_out = dup_or_null(orig->source_out);
    e->dest_out = dup_or_null(orig->dest_out);
    e->kw_out = dup_or_null(orig->kw_out);
    e->user = dup_or_null(orig->user);
    e->sent_at = orig->sent_at;
    return e;
}

// Has the void pointer signature that pbuf_create takes for freeing its elements.
void kwentry_free_void(void *entry) {
    kwentry_free(static_cast<kwentry_t *>(entry));
}

// ---- record walk ---------------------------------------------------------------------

pbuf_t *kwstore_db_get_entries(void *db, const vbuf_t *key) {
    return ops.get_entries != nullptr ? ops.get_entries(db, key) : nullptr;
}

int kwstore_db_update_record(void *db, const vbuf_t *key, const vbuf_t *value) {
    return ops.update_record != nullptr ? ops.update_record(db, key, value) : -1;
}

// Unpacks the record, packs the entries that stay into value in their old order, and writes value
// only if something changed, so PROCESS_GET never writes. Returns 1 only when an entry matched
// kw_in; with a null kw_in it handles all entries and returns 0. For a command that changes the
// record the caller must hold the lock of that file or database, since nothing here protects the
// time between read and write.
int kwstore_process_record(void *db, int cmd, const vbuf_t *key, const char *kw_in,
                           kwentry_t *kwentry_in, pbuf_t **found) {
    xlog(XLOG_DEBUG2, km::WALK_ENTER, __func__, cmd, vbuf_tostring(key), nz(kw_in), db);
    pbuf_t *entries = kwstore_db_get_entries(db, key);
    if (entries == nullptr || pbuf_size(entries) == 0) {
        xlog(XLOG_DEBUG, km::WALK_READ_FAILED, __func__, vbuf_tostring(key));
        pbuf_free(entries);
        return 0;
    }
    const int n = pbuf_size(entries);
    xlog(XLOG_DEBUG, km::WALK_COUNT, __func__, n, vbuf_tostring(key));
    // Warns at 3000, 4000 and so on but not at 3001, so a large record that keeps growing does not
    // log on every walk.
    if (n >= 3000 && n % 1000 == 0)
        xlog(XLOG_WARNING, km::WALK_LARGE, __func__, vbuf_tostring(key), n);
    const time_t now = xgetsecs2(__func__);
    int result = 0;
    bool changed = false;
    vbuf_t value;
    vbuf_init0(&value);
    // Clones, because entries is freed at the end of the walk. The list is created at the first
    // match, so no match leaves *found as it was, and a later file's matches are appended to the
    // same list.
    auto add_found = [&](const kwentry_t *e) {
        if (found == nullptr) return;
        if (*found == nullptr) *found = pbuf_create(4, 0, kwentry_free_void);
        pbuf_append(*found, kwentry_clone(e));
    };
    for (int i = 0; i < n; i++) {
        auto *e = static_cast<kwentry_t *>(pbuf_getat(entries, i));
        // A LevelDB record is the store's only copy: what is past its age
        // leaves it whenever the record is written again.
        if (on_leveldb && cmd != PROCESS_GET && too_old(e, now)) {
            changed = true;
            continue;
        }
        if (kw_in == nullptr) {
            if (cmd == PROCESS_REMOVE) {
                changed = true;
                continue;
            }
            if (cmd == PROCESS_GET) add_found(e);
            storage_pack_kwentry(&value, e);
            continue;
        }
        if (e->kw == nullptr || strcmp(e->kw, kw_in) != 0) {
            storage_pack_kwentry(&value, e);
            continue;
        }
        switch (cmd) {
            case PROCESS_UPDATE:
                // Only the entry of this very message: a client may reuse
                // its reference for another one.
                if (kwentry_in != nullptr && vbuf_length(&kwentry_in->qeid_s) > 0 &&
                    vbuf_compare(&kwentry_in->qeid_s, &e->qeid_s) != 0) {
                    // The continue belongs to the loop, not the switch, so result is not set to 1
                    // here and tc_batch goes on to look for the message in older files.
                    storage_pack_kwentry(&value, e);
                    continue;
                }
                // The stored entry is replaced whole, so its user would be lost if the update did
                // not bring one. The copy stays in the caller's entry after the return.
                if (kwentry_in != nullptr && kwentry_in->user == nullptr && e->user != nullptr)
                    kwentry_in->user = strdup(e->user);
                storage_pack_kwentry(&value, kwentry_in);
                changed = true;
                break;
            case PROCESS_REMOVE:
                changed = true;
                break;
            case PROCESS_GET:
                add_found(e);
                storage_pack_kwentry(&value, e);
                break;
            default:
                storage_pack_kwentry(&value, e);
                break;
        }
        result = 1;
    }
    if (changed) kwstore_db_update_record(db, key, &value);
    vbuf_freeptr(&value);
    pbuf_free(entries);
    return result;
}

// Source "123" and destination "456" give "123-456" with use_source, and "456" without. Both
// addresses are checked before anything is appended, so a failure leaves no partial key.
int kwstore_build_key(vbuf_t *key, const char *source_in, const char *dest_in, int use_source) {
    if (key == nullptr) return -1;
    vbuf_init(key);
    if (dest_in == nullptr || *dest_in == '\0') return -1;
    if (use_source) {
        if (source_in == nullptr || *source_in == '\0') return -1;
        vbuf_append(key, source_in);
        vbuf_append(key, "-");
    }
    vbuf_append(key, dest_in);
    return 0;
}

// ---- dispatch ----------------------------------------------------------------------

void kwstore_db_setbackend(backend_t kind) {
    switch (kind) {
        case BACKEND_TC:
            ops = Ops{tc_init_op, tc_shutdown_op, tc_refresh_op, tc_add_op,      tc_get_op,
                      remove_op,  nullptr,        nullptr,       tc_get_entries, tc_update_record};
            on_leveldb = false;
            break;
        case BACKEND_LEVELDB:
            ops = Ops{ldb_init_op, ldb_shutdown_op, tc_refresh_op, ldb_add_op,      ldb_get_op,
                      remove_op,   nullptr,         ldb_expire_op, ldb_get_entries, ldb_update_op};
            on_leveldb = true;
            break;
        default:
            ops = Ops{};
            on_leveldb = false;
            break;
    }
}

int kwstore_init(void) {
    last_rotate_check.store(0);
    last_expire_walk.store(0);
    return ops.init != nullptr ? ops.init() : 0;
}

void kwstore_shutdown(void) {
    if (ops.shutdown != nullptr) ops.shutdown();
}

// Without a configuration every setting takes its default. A negative expiry also falls back to
// the default, while 0 is accepted. The common settings are stored before the back end reads its
// own.
void kwstore_refresh(dynconf3_t *dc3) {
    const long expires =
        dc3 != nullptr ? dynconf3_get_long_value(dc3, CONF_KWSTORE_EXPIRES, KWSTORE_DEFAULT_EXPIRES)
                       : KWSTORE_DEFAULT_EXPIRES;
    kwstore_expires.store(expires >= 0 ? static_cast<int>(expires) : KWSTORE_DEFAULT_EXPIRES);
    kwstore_maxentries.store(
        dc3 != nullptr ? static_cast<int>(dynconf3_get_long_value(dc3, CONF_KWSTORE_MAXENTRIES, -1))
                       : -1);
    xlog(XLOG_DEBUG, km::EXPIRES, __func__, kwstore_expires.load());
    if (ops.refresh != nullptr) ops.refresh(dc3);
}

void kwstore_db_expire(void) {
    if (ops.expire != nullptr) ops.expire();
}

int kwstore_is_open(void) {
    std::lock_guard<std::mutex> g(lock);
    return (on_leveldb ? ldb != nullptr : tc != nullptr) ? 1 : 0;
}

int kwstore_db_add(kwentry_t *entry) {
    if (entry == nullptr) return -1;
    return ops.add != nullptr ? ops.add(entry) : 0;
}

pbuf_t *kwstore_db_get(const vbuf_t *key, const char *kw_in) {
    return ops.get != nullptr ? ops.get(key, kw_in) : nullptr;
}

// Returns 0, or -1 with size and count untouched, as both are written only after every check has
// passed. Either pointer may be null.
int kwstore_parse_rotate_size(const char *value, long long *size, int *count) {
    if (value == nullptr) return -1;
    int64_t values[2] = {0, 0};
    int n = 0;
    char unit = 0;
    if (dynconf_parse_rotate_values("KWSTORE_ROTATE_SIZE", value, values, &n, &unit) != 0 ||
        n < 1 || values[0] <= 0)
        return -1;
    const char u = static_cast<char>(tolower(static_cast<unsigned char>(unit)));
    // A unit of 0 means that none was given; apart from that only k, m and g are accepted, in
    // either case.
    if (u != 0 && u != 'k' && u != 'm' && u != 'g') return -1;
    const int64_t mult = dynconf_size_unit(unit);
    // Compares by division, because the product itself could overflow. With a multiplier of 1024,
    // the largest accepted number is INT64_MAX / 1024.
    if (values[0] > INT64_MAX / mult) return -1;
    if (size != nullptr) *size = values[0] * mult;
    if (count != nullptr) {
        int c = KWSTORE_DEFAULT_ROTATE_COUNT;
        // Keeps the count between 1 and 1000: 0 becomes 1, 5000 becomes 1000, and a value without
        // a second number gets the default.
        if (n >= 2) c = values[1] <= 0 ? 1 : values[1] > 1000 ? 1000 : static_cast<int>(values[1]);
        *count = c;
    }
    return 0;
}

long long kwstore_get_rotate_size(void) {
    return kwstore_rotate_size.load();
}
int kwstore_get_rotate_count(void) {
    return kwstore_rotate_count.load();
}
int kwstore_get_expires(void) {
    return kwstore_expires.load();
}
int kwstore_get_maxentries(void) {
    return kwstore_maxentries.load();
}

// Rotates whatever the size of the current file. Returns -1 on LevelDB, which has no numbered
// files, and when no back end is set.
int kwstore_tc_rotate_now(void) {
    if (on_leveldb || ops.init == nullptr) return -1;
    return rotate_now(false);
}

}  // extern "C"
