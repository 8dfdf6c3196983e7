// seqno: the message-id generator. See seqno.h.
#include "store/seqno.h"

#include "config/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "config/confreader.h"
#include "foundation/log.h"
#include "store/ldb.h"
#include "store/qestore_group.h"
#include "store/tcdriver.h"

namespace {

constexpr const char *STORE_KEY = "seqno";

using clock_type = std::chrono::steady_clock;

// How far ahead a sync of the counter reserves ids: what the recent rate
// hands out in this span, so that under load the counter is synced a few
// times a second whatever the rate, while a trickle still syncs per id.
constexpr auto RESERVE_SPAN = std::chrono::milliseconds(100);

// Guards every field of the state; a leaf lock. The counter file is written
// outside it by one thread at a time (`syncing`); the others wait on
// `synced` for its end.
std::mutex lock;
std::condition_variable synced;

// use_uuid is read without the lock when formatting an id.
struct seqno_state_t {
    bool open = false;
    int64_t seqno = 0;                  // last id handed out
    int64_t seqno_last = 0;             // bound on disk: every id below it may be handed out
    int64_t window = 1;                 // IDWINDOW
    int64_t reserve = 0;                // ids reserved ahead per sync, from the recent rate
    int64_t rate_ids = 0, rate_us = 0;  // ids handed out in that time
    int64_t synced_at_seqno = 0;        // seqno when the counter was last synced
    clock_type::time_point synced_at;
    int64_t syncs = 0;     // writes of the counter file since the start
    int waiters = 0;       // claims waiting for a sync in progress
    bool syncing = false;  // a thread writes the counter file now
    bool grouped = false;  // the queue store's group writes reserve ids
    int nodeid = 0;
    bool uuid_wanted = false;
    bool raised = false;  // a stored id was found above the counter
    bool in_use = false;  // another process holds the counter file: no ids
    int fd = -1;          // counter file
    std::string path;
};
seqno_state_t state;
std::atomic<bool> use_uuid{false};
// The counter file opened and locked by qe_seqno_claim, handed to
// qe_seqno_init; guarded by `lock`. A record lock goes when any descriptor
// of the file closes in this process, so the file is never opened twice.
int claimed_fd = -1;

// Takes the counter file's record lock on fd: 0, or the pid of the process
// holding it (-1 when that cannot be known), or -2 with errno when the lock
// could not be asked for. A record lock is not inherited by forked children
// and goes with the process; it is refused at once, never waited for.
pid_t lock_counter_file(int fd) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &fl) == 0) return 0;
        if (errno != EACCES && errno != EAGAIN) return -2;
        struct flock holder {};
        holder.l_type = F_WRLCK;
        holder.l_whence = SEEK_SET;
        if (fcntl(fd, F_GETLK, &holder) != 0) return -1;
        if (holder.l_type != F_UNLCK) return holder.l_pid > 0 ? holder.l_pid : -1;
        // Released in between: ask again.
    }
    return -1;
}

std::string spool_file(const char *name) {
    std::string p;
    if (spooldir && *spooldir) p = std::string(spooldir) + "/";
    return p + name;
}

// The leading decimal number of a counter text. 1 when read, 0 for an empty
// text, -1 when it does not start with a number that fits 64 bits.
int parse_leading(const char *text, size_t len, int64_t *out) {
    if (len == 0) return 0;
    if (text[0] < '0' || text[0] > '9') return -1;
    std::string s(text, len);
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s.c_str(), &end, 10);
    if (errno == ERANGE) return -1;
    *out = v;
    return 1;
}

// CRC-32 (the common reflected polynomial) of the counter's decimal text:
// the check value written behind it.
uint32_t check_value(const char *text, size_t len) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        crc ^= static_cast<unsigned char>(text[i]);
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The counter file's first line: "<number> <8 hex digits of its check>\n",
// or the older form "<number>\n". 1 with *out when it holds, 0 when the file
// is empty, -1 when it does not start with a number, -2 when the number is
// cut short or does not match its check value (a truncated or damaged file,
// whose number may lie below ids given before).
int parse_counter(const char *text, size_t len, int64_t *out) {
    const int r = parse_leading(text, len, out);
    if (r <= 0) return r;
    size_t digits = 0;
    while (digits < len && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits < len && text[digits] == '\n') return 1;
    constexpr size_t CHECK_DIGITS = 8;
    if (digits + 1 + CHECK_DIGITS + 1 > len || text[digits] != ' ' ||
        text[digits + 1 + CHECK_DIGITS] != '\n')
        return -2;
    uint32_t stored = 0;
    for (size_t i = digits + 1; i < digits + 1 + CHECK_DIGITS; ++i) {
        const char c = text[i];
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            return -2;
        stored = (stored << 4) | static_cast<uint32_t>(v);
    }
    return stored == check_value(text, digits) ? 1 : -2;
}

// Reads the first line of a plain counter file; 0 when absent or unusable.
int64_t read_plain(const std::string &path) {
    FILE *fp = fopen(path.c_str(), "r");
    if (!fp) return 0;
    char line[64] = {0};
    int64_t v = 0;
    if (fgets(line, sizeof line, fp) && parse_leading(line, strlen(line), &v) < 0) v = 0;
    fclose(fp);
    return v;
}

// Writes the bound at offset 0 and syncs it. A shorter number leaves the tail
// of a longer one behind its newline; readers take the leading number. The
// caller holds the lock or is the one thread `syncing`.
int write_bound(int64_t bound) {
    char text[48];
    const int digits = snprintf(text, sizeof text, "%lld", static_cast<long long>(bound));
    const int len = digits + snprintf(text + digits, sizeof text - static_cast<size_t>(digits),
                                      " %08x\n", check_value(text, static_cast<size_t>(digits)));
    // Only the data and the size matter to a reader after a crash.
    if (pwrite(state.fd, text, static_cast<size_t>(len), 0) != len || fdatasync(state.fd) != 0) {
        xlog(XLOG_ERROR, SEQNO_MSG_WRITE_FAILED, "xgetseqno", state.path.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

// Decimal text of a non-negative or negative id; returns the length.
int format_id(int64_t id, char *out) {
    char tmp[24];
    int n = 0;
    uint64_t u = id < 0 ? 0 - static_cast<uint64_t>(id) : static_cast<uint64_t>(id);
    do {
        tmp[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    int len = 0;
    if (id < 0) out[len++] = '-';
    while (n) out[len++] = tmp[--n];
    out[len] = '\0';
    return len;
}

// Reads the old Tokyo Cabinet counter: 0, or -1 when the file exists and
// cannot be opened.
int read_old_hdb(int64_t *value) {
    TCHDB *hdb = nullptr;
    if (tc_init2(STORE_KEY, &hdb, 0, TC_FLAG_MUST_EXIST | TC_FLAG_KEEP_BROKEN) != 0) return -1;
    if (!hdb) return 0;
    int size = 0;
    void *v = tchdbget(hdb, STORE_KEY, static_cast<int>(strlen(STORE_KEY)), &size);
    if (v && size == 8) {
        memcpy(value, v, 8);
    } else if (v && size == 4) {
        int32_t v32;
        memcpy(&v32, v, 4);
        *value = v32;
    }
    free(v);
    tc_close(hdb);
    xlog(XLOG_DEBUG, SEQNO_MSG_RESTORED, "qe_seqno_init", static_cast<long>(*value));
    return 0;
}

// Caller holds the lock; no sync is in progress.
void release_state() {
    if (state.fd >= 0) close(state.fd);
    state = seqno_state_t{};
    use_uuid = false;
}

// The ids to reserve ahead: what the rate of the last second or two hands
// out within RESERVE_SPAN. The rate is the ids and time since the counter
// file's first sync, the older half forgotten each second (a pause counts as
// one second at most). Caller holds the lock.
int64_t next_reserve(clock_type::time_point now) {
    constexpr int64_t SECOND_US = 1000000;
    const int64_t ids = state.seqno - state.synced_at_seqno;
    const int64_t span =
        std::chrono::duration_cast<std::chrono::microseconds>(now - state.synced_at).count();
    if (ids > 0) state.rate_ids += ids;
    state.rate_us += std::clamp<int64_t>(span, 0, SECOND_US);
    if (state.rate_us > SECOND_US) {
        state.rate_ids /= 2;
        state.rate_us /= 2;
    }
    if (state.rate_ids <= 0 || state.rate_us <= 0) return 0;
    const auto want = static_cast<long double>(state.rate_ids) *
                      std::chrono::duration_cast<std::chrono::microseconds>(RESERVE_SPAN).count() /
                      state.rate_us;
    return static_cast<int64_t>(std::min<long double>(want, SEQNO_RESERVE_MAX));
}

// Writes and syncs the bound `target` as the one thread `syncing`, with the
// lock released meanwhile, so that claims under the bound already on the
// disk go on. 0, or -1 (logged) with the bound on the disk unchanged.
int sync_to(std::unique_lock<std::mutex> &lk, int64_t target) {
    state.syncing = true;
    lk.unlock();
    const int r = write_bound(target);
    lk.lock();
    state.syncing = false;
    if (r == 0) {
        const auto now = clock_type::now();
        state.reserve = next_reserve(now);
        state.synced_at = now;
        state.synced_at_seqno = state.seqno;
        state.seqno_last = target;
        ++state.syncs;
    }
    synced.notify_all();
    return r;
}

}  // namespace

extern "C" {

int get_nodeid(dynconf3_t *dc3) {
    const int64_t v = dynconf3_get_long_value(dc3, CONF_NODEID, 0);
    if (v > SEQNO_MAX_NODEID || v < 0) {
        xlog(XLOG_ERROR, SEQNO_MSG_NODEID_HIGH, __func__, static_cast<int>(v));
        return 0;
    }
    return static_cast<int>(v);
}

int qe_seqno_get_nodeid(dynconf3_t *dc3) {
    return get_nodeid(dc3);
}

int qe_seqno_init(dynconf3_t *dc3, backend_t backend) {
    std::unique_lock<std::mutex> lk(lock);
    synced.wait(lk, [] { return !state.syncing; });
    if (state.open) release_state();
    state.open = true;
    state.window = dynconf3_get_long_value(dc3, CONF_IDWINDOW, 1);
    // A window beyond the counter range would only overflow the bound.
    if (state.window < 0) state.window = 1;
    if (state.window > SEQNO_COUNTER_MAX) state.window = SEQNO_COUNTER_MAX;
    state.uuid_wanted = dynconf3_get_long_value(dc3, CONF_UUID, 0) != 0;

    // Without the counter file no id could be proven unused after a restart.
    state.path = spool_file(SEQNO_FILE);
    if (claimed_fd >= 0) {
        state.fd = claimed_fd;
        claimed_fd = -1;
    } else {
        state.fd = open(state.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    if (state.fd < 0) {
        xlog(XLOG_ERROR, SEQNO_MSG_NO_FILE, __func__, state.path.c_str(), strerror(errno));
        release_state();
        return -1;
    }
    // One daemon per spool directory: a second one would write its stale
    // bound over the running one's. A claimed file is locked already, and
    // asking again from the same process is granted.
    if (const pid_t holder = lock_counter_file(state.fd); holder != 0) {
        if (holder == -2) {
            xlog(XLOG_ERROR, SEQNO_MSG_NO_FILE, __func__, state.path.c_str(), strerror(errno));
            release_state();
            return -1;
        }
        // A --verify beside the running daemon reads the counter and hands
        // out nothing; a second daemon stops at its stores' locks.
        xlog(XLOG_INFO, SEQNO_MSG_LOCKED, __func__, state.path.c_str());
        state.in_use = true;
    }
    char text[64];
    const ssize_t got = pread(state.fd, text, sizeof text - 1, 0);
    int64_t value = 0;
    const int parsed = got < 0 ? -1 : parse_counter(text, static_cast<size_t>(got), &value);
    // Only a start value from the command line replaces a counter that
    // cannot be trusted: it may lie below ids given before.
    if (parsed < 0 && seqno_start < 0) {
        xlog(XLOG_ERROR, parsed == -2 ? SEQNO_MSG_DAMAGED : SEQNO_MSG_BAD_FILE, __func__,
             state.path.c_str());
        release_state();
        return -1;
    }
    if (parsed < 0) value = 0;
    state.seqno = value;
    if (got > 0)
        xlog(XLOG_DEBUG, SEQNO_MSG_READ, __func__, static_cast<long>(value), state.path.c_str());

    ldb_t *old_ldb = nullptr;
    if (state.seqno <= 0 && backend == BACKEND_LEVELDB)
        old_ldb = ldb_open2(STORE_KEY, nullptr, false);
    const std::string hdb_path = spool_file("seqno.hdb");
    struct stat st;
    const bool have_hdb = state.seqno <= 0 && stat(hdb_path.c_str(), &st) == 0;
    if (have_hdb && seqno_start < 0) {
        int64_t v = 0;
        if (read_old_hdb(&v) != 0) {
            ldb_close(old_ldb);
            release_state();
            return -1;
        }
        if (v > state.seqno) state.seqno = v;
    }

    const std::string plain_spool = spool_file(STORE_KEY);
    const std::string plain_conf =
        std::string(vorndir ? vorndir : dynconf_vorndir()) + "/" + STORE_KEY;
    if (seqno_start >= 0) {
        state.seqno = seqno_start - 1;
    } else {
        if (state.seqno <= 0 && old_ldb) {
            vbuf_t v;
            vbuf_init0(&v);
            if (ldb_read_vbuf2(old_ldb, STORE_KEY, -1, &v) == 0 && vbuf_length(&v) > 0) {
                int64_t n = 0;
                if (parse_leading(vbuf_tostring(&v), static_cast<size_t>(vbuf_length(&v)), &n) > 0)
                    state.seqno = n;
                xlog(XLOG_DEBUG2, SEQNO_MSG_GOT_VALUE, __func__, vbuf_tostring(&v), vbuf_length(&v),
                     static_cast<long>(state.seqno));
            }
            vbuf_freeptr(&v);
        }
        for (const std::string *p : {&plain_spool, &plain_conf}) {
            if (state.seqno > 0) break;
            state.seqno = read_plain(*p);
            if (state.seqno > 0)
                xlog(XLOG_DEBUG2, SEQNO_MSG_GOT_FILE, __func__, static_cast<long>(state.seqno),
                     p->c_str());
        }
    }
    ldb_close(old_ldb);

    state.nodeid = get_nodeid(dc3);
    const int64_t oldnode = state.seqno / SEQNO_NODE_FACTOR;
    if (oldnode != state.nodeid) {
        if (oldnode <= 0)
            xlog(XLOG_INFO, SEQNO_MSG_NODEID_SET, __func__, state.nodeid);
        else
            xlog(XLOG_INFO, SEQNO_MSG_NODEID_CHANGED, __func__, static_cast<int>(oldnode),
                 state.nodeid);
        state.seqno = state.seqno % SEQNO_NODE_FACTOR + state.nodeid * SEQNO_NODE_FACTOR;
    }
    xlog(XLOG_DEBUG, SEQNO_MSG_NEXT, __func__, static_cast<long>(state.seqno + 1),
         static_cast<long>(state.seqno + 1), state.nodeid);

    // The running daemon owns the file and the older sources.
    if (state.in_use) return 0;
    // The older sources go only once the counter file holds what they gave,
    // durably; a crash before this point reads them again.
    if (state.seqno < 0) state.seqno = 0;
    if (write_bound(state.seqno) != 0) {
        release_state();
        return -1;
    }
    state.synced_at = clock_type::now();
    state.synced_at_seqno = state.seqno;
    // The submits of a group claim their ids under bounds its sync reserved.
    // Never fails the group: its submits took ids under bounds already synced.
    qe_group_add_companion([] {
        qe_seqno_group_sync();
        return 0;
    });
    unlink(plain_spool.c_str());
    unlink(plain_conf.c_str());
    if (have_hdb) tc_remove(STORE_KEY);
    return 0;
}

void qe_seqno_note_id(const char *id, int len) {
    if (!id || len <= 0 || len > 19) return;
    uint64_t v = 0;
    for (int i = 0; i < len; ++i) {
        if (id[i] < '0' || id[i] > '9') return;
        v = v * 10 + static_cast<uint64_t>(id[i] - '0');
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return;
    const auto found = static_cast<int64_t>(v);
    std::lock_guard<std::mutex> guard(lock);
    if (!state.open) return;
    // Another node's ids never meet this node's.
    if (found / SEQNO_NODE_FACTOR == state.nodeid && found > state.seqno) {
        xlog(state.raised ? XLOG_DEBUG : XLOG_WARNING, SEQNO_MSG_RAISED, __func__,
             static_cast<long>(found), static_cast<long>(state.seqno));
        state.raised = true;
        state.seqno = found;
    }
}

void qe_seqno_confirm_uuid(int schema) {
    if (!state.uuid_wanted) return;
    if (schema < SEQNO_UUID_MIN_SCHEMA) {
        xlog(XLOG_WARNING, SEQNO_MSG_UUID_SCHEMA, __func__, schema);
        use_uuid = false;
        return;
    }
    use_uuid = true;
}

int xgetseqno(int64_t *idp, char *idsp) {
    int64_t id;
    {
        std::unique_lock<std::mutex> lk(lock);
        if (!state.open) return -1;
        if (state.in_use) {
            lk.unlock();
            xlog(XLOG_ERROR, SEQNO_MSG_IN_USE, __func__, state.path.c_str());
            return -1;
        }
        for (;;) {
            int64_t counter = state.seqno % SEQNO_NODE_FACTOR + 1;
            const bool wrapped = counter > SEQNO_COUNTER_MAX;
            if (wrapped) counter = 1;
            id = state.nodeid * SEQNO_NODE_FACTOR + counter;
            // Below the bound on the disk: no crash can give it again.
            if (!wrapped && id < state.seqno_last) break;
            if (state.syncing) {
                // The sync in progress may well cover this id too.
                ++state.waiters;
                synced.wait(lk, [] { return !state.syncing; });
                --state.waiters;
                continue;
            }
            // The claims waiting behind this one are covered by the same
            // sync. Once the queue store's groups reserve ids, a claim that
            // ran out (a group sync met this one's) reserves as they do.
            const int64_t ahead =
                (state.grouped ? std::max(state.window, state.reserve) : state.window) +
                state.waiters;
            if (sync_to(lk, std::min(id + ahead,
                                     state.nodeid * SEQNO_NODE_FACTOR + SEQNO_COUNTER_MAX)) != 0)
                return -1;
            // A wrap is taken by its own sync: the ids below the old bound
            // are ids given before.
            if (wrapped) break;
        }
        state.seqno = id;
    }

    if (idp) *idp = id;
    if (idsp) {
        if (use_uuid) {
            uuid_t u;
            uuid_generate_random(u);
            uuid_unparse_lower(u, idsp);
        } else {
            format_id(id, idsp);
        }
        xlog(XLOG_DEBUG2, SEQNO_MSG_RETURN, __func__, static_cast<long>(id), idsp);
    }
    return 0;
}

void qe_seqno_group_sync(void) {
    std::unique_lock<std::mutex> lk(lock);
    if (!state.open || state.in_use) return;
    state.grouped = true;
    if (state.syncing) return;
    // Reserve again once half the reserve is handed out: the saves that
    // gather while this group is written take their ids without a sync.
    const int64_t left = state.seqno_last - state.seqno;
    if (state.reserve <= 0 || left > state.reserve / 2) return;
    const int64_t room = state.nodeid * SEQNO_NODE_FACTOR + SEQNO_COUNTER_MAX - state.seqno;
    if (room <= 1) return;  // the wrap syncs for itself
    sync_to(lk, state.seqno + std::min(std::max(state.window, state.reserve), room));
}

int64_t qe_seqno_syncs(void) {
    std::lock_guard<std::mutex> guard(lock);
    return state.syncs;
}

int qe_seqno_in_use(void) {
    std::lock_guard<std::mutex> guard(lock);
    return state.in_use ? 1 : 0;
}

pid_t qe_seqno_claim(void) {
    std::lock_guard<std::mutex> guard(lock);
    if (state.open || claimed_fd >= 0) return 0;
    const int fd = open(spool_file(SEQNO_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // qe_seqno_init says why the file cannot be had.
    if (fd < 0) return 0;
    const pid_t holder = lock_counter_file(fd);
    if (holder == 0) {
        claimed_fd = fd;
        return 0;
    }
    close(fd);
    return holder == -2 ? 0 : holder;
}

void qe_seqno_shutdown(void) {
    std::unique_lock<std::mutex> lk(lock);
    synced.wait(lk, [] { return !state.syncing; });
    if (state.open) release_state();
    if (claimed_fd >= 0) close(claimed_fd);
    claimed_fd = -1;
}

}  // extern "C"
