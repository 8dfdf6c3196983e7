// seqno: the message-id generator. See seqno.h.
#include "store/seqno.h"

#include "config/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/confreader.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "store/ldb.h"
#include "store/tcdriver.h"

namespace {

constexpr const char *STORE_KEY = "seqno";

// Everything below `lock` is guarded by it (seqnolock); use_uuid is read
// without it when formatting an id.
struct seqno_state_t {
    mutex_t *lock = nullptr;
    int64_t seqno = 0;       // last id handed out
    int64_t seqno_last = 0;  // bound on disk; 0 after start
    int64_t window = 1;      // IDWINDOW
    int nodeid = 0;
    bool uuid_wanted = false;
    bool raised = false;  // a stored id was found above the counter
    bool in_use = false;  // another process holds the counter file: no ids
    int fd = -1;          // counter file
    std::string path;
};
seqno_state_t state;
std::atomic<bool> use_uuid{false};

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
// of a longer one behind its newline; readers take the leading number.
// Caller holds the lock.
int write_bound(int64_t bound) {
    char text[48];
    const int digits = snprintf(text, sizeof text, "%lld", static_cast<long long>(bound));
    const int len = digits + snprintf(text + digits, sizeof text - static_cast<size_t>(digits),
                                      " %08x\n", check_value(text, static_cast<size_t>(digits)));
    if (pwrite(state.fd, text, static_cast<size_t>(len), 0) != len || fsync(state.fd) != 0) {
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

void release_state() {
    if (state.fd >= 0) close(state.fd);
    mutex_destroy(state.lock);
    state = seqno_state_t{};
    use_uuid = false;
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
    if (state.lock) release_state();
    state.lock = mutex_create();
    state.window = dynconf3_get_long_value(dc3, CONF_IDWINDOW, 1);
    // A window beyond the counter range would only overflow the bound.
    if (state.window < 0) state.window = 1;
    if (state.window > SEQNO_COUNTER_MAX) state.window = SEQNO_COUNTER_MAX;
    state.uuid_wanted = dynconf3_get_long_value(dc3, CONF_UUID, 0) != 0;

    // Without the counter file no id could be proven unused after a restart.
    state.path = spool_file(SEQNO_FILE);
    state.fd = open(state.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (state.fd < 0) {
        xlog(XLOG_ERROR, SEQNO_MSG_NO_FILE, __func__, state.path.c_str(), strerror(errno));
        release_state();
        return -1;
    }
    // One daemon per spool directory: a second one would write its stale
    // bound over the running one's. A record lock (not inherited by forked
    // children, gone with the process) is refused at once, never waited for.
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (fcntl(state.fd, F_SETLK, &lk) != 0) {
        if (errno != EACCES && errno != EAGAIN) {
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
    if (write_bound(state.seqno < 0 ? 0 : state.seqno) != 0) {
        release_state();
        return -1;
    }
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
    if (!state.lock) return;
    mutex_lock(state.lock);
    // Another node's ids never meet this node's.
    if (found / SEQNO_NODE_FACTOR == state.nodeid && found > state.seqno) {
        xlog(state.raised ? XLOG_DEBUG : XLOG_WARNING, SEQNO_MSG_RAISED, __func__,
             static_cast<long>(found), static_cast<long>(state.seqno));
        state.raised = true;
        state.seqno = found;
    }
    mutex_unlock(state.lock);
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
    if (!state.lock) return -1;
    int64_t id;
    mutex_lock(state.lock);
    if (state.in_use) {
        mutex_unlock(state.lock);
        xlog(XLOG_ERROR, SEQNO_MSG_IN_USE, __func__, state.path.c_str());
        return -1;
    }
    int64_t counter = state.seqno % SEQNO_NODE_FACTOR + 1;
    bool wrapped = false;
    if (counter > SEQNO_COUNTER_MAX) {
        counter = 1;
        wrapped = true;
    }
    id = state.nodeid * SEQNO_NODE_FACTOR + counter;
    if (id >= state.seqno_last || wrapped) {
        const int64_t bound = id + state.window;
        if (write_bound(bound) != 0) {
            mutex_unlock(state.lock);
            return -1;
        }
        state.seqno_last = bound;
    }
    state.seqno = id;
    mutex_unlock(state.lock);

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

int qe_seqno_in_use(void) {
    return state.in_use ? 1 : 0;
}

void qe_seqno_shutdown(void) {
    if (!state.lock) return;
    mutex_lock(state.lock);
    mutex_unlock(state.lock);
    release_state();
}

}  // extern "C"
