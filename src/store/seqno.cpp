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
    int fd = -1;  // counter file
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
    char text[32];
    const int len = snprintf(text, sizeof text, "%lld\n", static_cast<long long>(bound));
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
    char text[64];
    const ssize_t got = pread(state.fd, text, sizeof text - 1, 0);
    int64_t value = 0;
    if (got < 0 || parse_leading(text, got > 0 ? static_cast<size_t>(got) : 0, &value) < 0) {
        xlog(XLOG_ERROR, SEQNO_MSG_BAD_FILE, __func__, state.path.c_str());
        release_state();
        return -1;
    }
    state.seqno = value;
    if (got > 0)
        xlog(XLOG_DEBUG, SEQNO_MSG_READ, __func__, static_cast<long>(value), state.path.c_str());

    leveldb_t *old_ldb = nullptr;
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

void qe_seqno_shutdown(void) {
    if (!state.lock) return;
    mutex_lock(state.lock);
    mutex_unlock(state.lock);
    release_state();
}

}  // extern "C"
