#include "core/queue/qeutil.h"
#include "core/connector/upcalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/connector/connector.h"
#include "core/connector/connutil.h"
#include "core/queue/orphans.h"
#include "core/queue/queues.h"
#include "message/udh.h"
#include "foundation/charset.h"
#include "foundation/dns.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/procutil.h"
#include "foundation/regexp.h"
#include "foundation/strutil.h"
#include "foundation/timeutil.h"
#include "foundation/tree.h"
#include "foundation/vbuffmt.h"
#include "store/qestore.h"

namespace {

const char *ccname(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

const char *ctname(const connectorthread_t *ct) {
    return ct != nullptr ? ccname(ct->cc) : "";
}

// Owned buffer scoped to a block.
struct Vbuf {
    vbuf_t vb;
    Vbuf() { vbuf_init0(&vb); }
    ~Vbuf() { vbuf_freeptr(&vb); }
    Vbuf(const Vbuf &) = delete;
    Vbuf &operator=(const Vbuf &) = delete;
};

bool has_control(const char *p, int len) {
    for (int i = 0; i < len; i++)
        if (static_cast<unsigned char>(p[i]) < 0x20) return true;
    return false;
}

void append_key(vbuf_t *vb, int key) {
    char num[16];
    int n = snprintf(num, sizeof num, "\n%d\t", key);
    vbuf_append2(vb, num, n);
}

// One line of the block with the value bytes as they are, unless they hold
// a control byte.
void append_raw(vbuf_t *vb, const QE *qe, const char *who, int key, const char *p, int len) {
    if (has_control(p, len)) {
        xlog(XLOG_WARNING, qeutil_msg::CONTROL_VALUE, "qe_print", who, qe_id_s(qe), key);
        return;
    }
    append_key(vb, key);
    vbuf_append2(vb, p, len);
}

void append_hex(vbuf_t *vb, int key, const void *p, int len) {
    if (p == nullptr || len <= 0) return;
    append_key(vb, key);
    vbuf_appendhex2(vb, p, len);
}

bool hex_key(int key) {
    switch (key) {
        case 5:
        case 11:
        case 115:
        case 155:
        case 156:
        case 171:
        case 181:
        case 198:
        case 210:
            return true;
        default:
            return false;
    }
}

// Written by qe_print in its own steps, not from the option list.
bool own_step_key(int key) {
    switch (key) {
        case 2:
        case 3:
        case 4:
        case 8:
        case 9:
        case 10:
        case 14:
        case 19:
        case 28:
        case 43:
            return true;
        default:
            return false;
    }
}

bool is_system_key(int key) {
    const qsp_kwh_t *kwh = qsp_getkwhfromkey(key);
    return kwh != nullptr && qsp_issystemkwh(kwh);
}

// --- legacy file ---------------------------------------------------------------

std::string vorndir_path(const char *file) {
    std::unique_ptr<char, decltype(&free)> dir(vorndir_init(), &free);
    std::string path = dir ? dir.get() : PROCUTIL_DEFAULT_VORNDIR;
    path += "/";
    path += file;
    return path;
}

// Appends bytes to a file created 0600; 0, or -1 with errno set.
int append_file(const std::string &path, const char *bytes, size_t len) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, bytes + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0) return -1;
    return 0;
}

// Serialises appends to the legacy file from the shutdown path.
mutex_t *legacy_lock() {
    static mutex_t *lock = mutex_create();
    return lock;
}

// Keeps the entries the store holds no record of in VORNDIR/queues.dat,
// with one append (and one sync) for all of them.
void keep_in_legacy_file(const std::vector<QE *> &entries) {
    if (entries.empty()) return;
    Vbuf rec;
    for (QE *qe : entries) qe_printrecord(qe, &rec.vb);
    const std::string path = vorndir_path(QUEUES_FILE);
    mutex_lock(legacy_lock());
    int r = append_file(path, rec.vb.ptr, rec.vb.len);
    int e = errno;
    mutex_unlock(legacy_lock());
    for (QE *qe : entries) {
        if (r == 0)
            xlog(XLOG_ERROR, qeutil_msg::SAVE_FAILED, "queue_clear", qe_id_s(qe), path.c_str());
        else
            xlog(XLOG_ERROR, qeutil_msg::SAVE_LOST, "queue_clear", qe_id_s(qe), path.c_str(),
                 strerror(e));
    }
}

// Frees, on a thread of its own, what the stop is done with: entries the
// store holds (or that were kept elsewhere) and the tables of the lists'
// indexes. Freeing a million entries and their index takes about as long
// as emptying the lists and packing the entries for the store; side by
// side the stop takes the longer of the two, not both. The thread starts
// with the first work handed to it; finish (or the destructor) waits until
// all of it is done. When no thread can be had, the work is done at once.
class stop_reaper {
public:
    stop_reaper() = default;
    stop_reaper(const stop_reaper &) = delete;
    stop_reaper &operator=(const stop_reaper &) = delete;
    ~stop_reaper() { finish(); }

    void free_entries(std::vector<QE *> entries) { hand({std::move(entries), nullptr}); }
    void free_tables(queue_index_tables_t *tables) {
        if (tables != nullptr) hand({{}, tables});
    }
    void finish() {
        {
            std::lock_guard<std::mutex> lk(m_);
            done_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    struct work_t {
        std::vector<QE *> entries;
        queue_index_tables_t *tables;
    };

    static void run(work_t &w) {
        for (QE *qe : w.entries) qe_free2(qe, 0);
        queue_index_tables_free(w.tables);
    }

    void hand(work_t w) {
        if (!thread_.joinable() && !failed_) {
            try {
                thread_ = std::thread([this] { loop(); });
            } catch (const std::system_error &) {
                failed_ = true;  // no thread to be had: freed here
            }
        }
        if (failed_) {
            run(w);
            return;
        }
        {
            std::lock_guard<std::mutex> lk(m_);
            work_.push_back(std::move(w));
        }
        cv_.notify_one();
    }

    void loop() {
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            cv_.wait(lk, [this] { return done_ || !work_.empty(); });
            if (work_.empty()) return;
            work_t w = std::move(work_.front());
            work_.pop_front();
            lk.unlock();
            run(w);
            lk.lock();
        }
    }

    std::mutex m_;  // guards work_ and done_; a leaf
    std::condition_variable cv_;
    std::deque<work_t> work_;
    bool done_ = false;
    bool failed_ = false;  // the caller's thread only
    std::thread thread_;
};

// What the stop does with the entries of its queues, gathered in chunks:
// with keep set each chunk is handed to the store at once (qe_db_keep writes
// only those whose stored record is not the entry as it is now, together),
// then released without removing their stored copies.
class stop_keeper {
public:
    explicit stop_keeper(bool keep) : keep_(keep) {}
    stop_keeper(const stop_keeper &) = delete;
    stop_keeper &operator=(const stop_keeper &) = delete;
    ~stop_keeper() {
        flush();
        reaper_.finish();
    }

    // Takes the entry over. An entry another party answers for
    // (post_response) is never stored: only its memory goes.
    void add(connector_t *connector, QE *qe) {
        if (keep_ && qe->post_response == nullptr)
            chunk_.push_back({connector, qe, 0});
        else
            released_.push_back(qe);
        if (chunk_.size() + released_.size() >= CHUNK) flush();
    }

    void free_tables(queue_index_tables_t *tables) { reaper_.free_tables(tables); }

    void flush() {
        if (!chunk_.empty()) {
            qe_db_keep(chunk_.data(), static_cast<int>(chunk_.size()));
            std::vector<QE *> unkept;
            for (const qe_db_keep_t &k : chunk_)
                if (k.result < 0) unkept.push_back(k.qe);
            keep_in_legacy_file(unkept);
            for (const qe_db_keep_t &k : chunk_) released_.push_back(k.qe);
            chunk_.clear();
        }
        if (!released_.empty()) reaper_.free_entries(std::move(released_));
        released_.clear();
    }

private:
    // Entries held at once: enough that the store's writes are few, few
    // enough that the entries waiting for theirs stay a bounded part.
    static constexpr size_t CHUNK = 65536;
    const bool keep_;
    std::vector<qe_db_keep_t> chunk_;
    std::vector<QE *> released_;
    stop_reaper reaper_;
};

// A value that is wholly a decimal integer other than the two int limits,
// which the file form keeps as text.
bool record_int(const char *text, int *out) {
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' ||
        !(isdigit(static_cast<unsigned char>(end[-1]))))
        return false;
    if (v <= INT_MIN || v >= INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

bool record_key(const char *text, int *key) {
    int k = 0;
    if (!record_int(text, &k) || k <= 0) return false;
    *key = k;
    return true;
}

// Hex value of the file: the decoded bytes, or false when it is refused.
bool record_hex(const char *hex, int key, const std::string &path, std::string *out) {
    size_t n = strlen(hex);
    if (n / 2 > static_cast<size_t>(QUEUES_MAX_HEX_VALUE)) {
        xlog(XLOG_WARNING, qeutil_msg::HEX_TOO_LONG, "queues_loadfile", key, path.c_str(),
             static_cast<int>(n / 2), QUEUES_MAX_HEX_VALUE);
        return false;
    }
    out->assign(n / 2 + 1, '\0');
    int len = hex_decode2(hex, out->data(), static_cast<int>(n & ~static_cast<size_t>(1)));
    out->resize(static_cast<size_t>(len));
    return true;
}

void record_line(QE *qe, int key, const char *value, const std::string &path) {
    std::string bytes;
    switch (key) {
        case 1:
        case 2:
        case 8:
            qe_option_add2(qe, key, value, static_cast<int>(strlen(value)));
            return;
        case 5:
        case 11:
        case 115:
        case 116:
        case 171:
            if (record_hex(value, key, path, &bytes))
                qe_option_add2(qe, key, bytes.data(), static_cast<int>(bytes.size()));
            return;
        case 14:
            if (record_hex(value, key, path, &bytes)) {
                udh_t *udh = udh_create(1);
                udh = udh_parse(udh, bytes.data(), nullptr, static_cast<int>(bytes.size()));
                udh_free(qe->udh);
                qe->udh = udh;
            }
            return;
        case 16:
            qe_set_message_from_hex(qe, value, static_cast<int>(strlen(value)));
            return;
        case 25:
        case 61:
        case 118:
            qe_option_delete(qe, key);
            break;
        default:
            break;
    }
    int v = 0;
    if (record_int(value, &v))
        qe_option_addint(qe, key, v);
    else
        qe_option_add2(qe, key, value, static_cast<int>(strlen(value)));
}

struct record_writer_t {
    vbuf_t *vb;
    QE *qe;
    int lines;
};

bool record_word(const char *p, int len) {
    if (p == nullptr || len <= 0) return false;
    for (int i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == 0 || isspace(c)) return false;
    }
    return true;
}

void record_option(qsp_option_t *o, void *arg) {
    auto *w = static_cast<record_writer_t *>(arg);
    if (o->key <= 0 || o->key == QSP_KW_MESSAGE_NOT_PERSISTED) return;
    int len = 0;
    const char *p = qsp_option_get2(o, &len);
    if (p == nullptr || len <= 0) return;
    char num[16];
    int n = snprintf(num, sizeof num, "%d\t", o->key);
    switch (o->key) {
        case 5:
        case 11:
        case 14:
        case 16:
        case 115:
        case 116:
        case 171:
            vbuf_append2(w->vb, num, n);
            vbuf_appendhex2(w->vb, p, len);
            break;
        default:
            if (!record_word(p, len)) {
                xlog(XLOG_WARNING, qeutil_msg::RECORD_VALUE, "qe_printrecord", qe_id_s(w->qe),
                     o->key);
                return;
            }
            vbuf_append2(w->vb, num, n);
            vbuf_append2(w->vb, p, len);
            break;
    }
    vbuf_appendbyte(w->vb, '\n');
    w->lines++;
}

}  // namespace

extern "C" {

// --- release ---------------------------------------------------------------------

void qe_free2(QE *qe, int unlink) {
    if (qe == nullptr) return;
    if (unlink == 1) qe_unlink(qe);
    dns_releasedomain(qe->domaininfo);
    qe->domaininfo = nullptr;
    qe_free0(qe);
}

void qe_free(QE *qe) {
    qe_free2(qe, 1);
}

int qe_unlink(QE *qe) {
    return qe_db_remove(qe);
}

time_t qe_addendtime(QE *qe) {
    time_t secs = 0;
    long msecs = 0;
    xgettime(&secs, &msecs);
    qe_option_addtime(qe, QSP_KW_ENDSECS, secs);
    qe_option_addint(qe, QSP_KW_ENDMSECS, static_cast<int>(msecs));
    return secs;
}

QE *qe_duplicate(QE *src) {
    if (src == nullptr) return nullptr;
    QE *qe = qe_create();
    qe_clear(qe);
    // All but the lock, which the source's sender may be taking meanwhile;
    // the copy keeps its own, free one.
    constexpr size_t skip = sizeof src->lock;
    static_assert(offsetof(QE, lock) == 0);
    memcpy(reinterpret_cast<char *>(qe) + skip, reinterpret_cast<const char *>(src) + skip,
           sizeof(QE) - skip);

    // Identity and what the source alone may own.
    qe->id_private = 0;
    qe->id_s[0] = '\0';
    qe->domaininfo = nullptr;
    qe->mms = nullptr;
    qe->url = nullptr;
    qe->preferredroute = nullptr;
    qe->fetched_for = nullptr;
    qe->parts = nullptr;
    qe->merged_parts = nullptr;
    qe->proxydata = nullptr;
    qe->proxydata_free = nullptr;
    qe->entryinfo = nullptr;
    qe->dlr_proxydata = nullptr;
    qe->post_response = nullptr;
    qe->dlr_post_response = nullptr;
    qe->flags &= ~QE_DUPLICATE_DROPPED_FLAGS;
    qe->record_hash = 0;  // no record is stored for the copy
    qe->op_after_unlock = QE_OP_NONE;
    qe->held_out = 0;  // the source is the one its queue counts
    qe->room_at = nullptr;  // and the one the room was reserved for

    qe_copy_fixed_options(qe, src);
    qe->udh = udh_duplicate(src->udh);
    qsp_oh_init(&qe->oh, 4);
    for (int i = 0; i < src->oh.options.used; i++) {
        auto *o = static_cast<qsp_option_t *>(src->oh.options.ptr[i]);
        if (o != nullptr && o->key > 0 && !qsp_option_isdeleted(o))
            qsp_oh_add0(&qe->oh, qsp_option_dup(o));
    }

    qe->op = nullptr;
    if (src->op_dup != nullptr && src->op != nullptr)
        qe->op = src->op_dup(src->op);
    else
        qe->op_free = nullptr;
    return qe;
}

// --- data coding scheme -------------------------------------------------------------

int qe_calculate_dcs(connectorthread_t *ct, QE *qe, int charcode) {
    const char *name = ctname(ct);
    if (qe == nullptr) {
        xlog(XLOG_DEBUG2, qeutil_msg::DCS_NO_QE, __func__, name);
        return -1;
    }
    const connector_settings_t *cs = ct != nullptr ? ct->cs : nullptr;
    const int f0 = ct != nullptr ? ct->connector_flags[0] : 0;
    const int f1 = ct != nullptr ? ct->connector_flags[1] : 0;
    if (cs != nullptr && cs->force_dcs >= 0) {
        xlog(XLOG_DEBUG2, qeutil_msg::DCS_FORCE, __func__, name, cs->force_dcs);
        return cs->force_dcs;
    }
    int dcs = qe_option_getint(qe, QSP_KW_DCS, -1);
    if (dcs >= 0) {
        xlog(XLOG_DEBUG2, qeutil_msg::DCS_QE, __func__, name, dcs);
        return dcs;
    }
    int msgclass = 1;
    int mc = qe_option_getint(qe, QSP_KW_MSGCLASS, -1);
    if (mc >= 0 && (f0 & CONNECTOR_F0_USESUBUNIT) == 0) msgclass = mc & 3;
    int base = 0;
    if (cs != nullptr &&
        (cs->protocol == CONNECTOR_PROTOCOL_CIMD2 || cs->protocol == CONNECTOR_PROTOCOL_SMPP)) {
        if (charcode == CHARCODE_GSM7) base = cs->dcs_for_ia5;
        if (charcode == 3) base = cs->dcs_for_latin1;
    }
    switch (charcode) {
        case 2:
            if ((f0 & (CONNECTOR_F0_CDMA | CONNECTOR_F0_USESUBUNIT)) != 0 ||
                (f1 & CONNECTOR_F1_USE_DCS4_FOR_8BIT) != 0)
                dcs = 4;
            else
                dcs = msgclass == 1 ? 0xF5 : 0xF4 + msgclass;
            break;
        case 4:
            dcs = msgclass == 1 ? 8 : 0x18 + msgclass;
            break;
        case 0:
        case 1:
        case 3:
            if (msgclass != 1)
                dcs = 0xF0 + msgclass;
            else
                dcs = cs != nullptr && cs->force_dcs_text >= 0 ? cs->force_dcs_text : base;
            break;
        default:
            dcs = base;
            break;
    }
    xlog(XLOG_DEBUG2, qeutil_msg::DCS_NORMAL, __func__, name, charcode, dcs);
    return dcs;
}

int qe_parsedcs(QE *qe, int dcs) {
    int msgclass = 1;
    int charcode = 0;
    if (dcs >= 128) {
        const int group = (dcs >> 4) & 0xF;
        msgclass = dcs & 3;
        // Group 0xE is the UCS-2 form of the message-waiting group 0xD.
        if (group == 0xE)
            charcode = 4;
        else
            charcode = (dcs & 4) != 0 ? 2 : 0;
        if (group == 0xC || group == 0xD || group == 0xE) qe_option_addint(qe, QSP_KW_DCS, dcs);
    } else if ((dcs & 0x10) != 0) {
        // A class is given: bits 2-3 name the alphabet as in our own send
        // values (0x18 + class is UCS-2).
        static const int alphabet[4] = {1, 2, 4, 0};
        msgclass = dcs & 3;
        charcode = alphabet[(dcs >> 2) & 3];
    } else {
        static const int table[16] = {0, 1, 2, 3, 2, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
        charcode = table[dcs & 0xF];
    }
    xlog(XLOG_DEBUG2, qeutil_msg::DCS_CONVERTED, __func__, dcs, msgclass, charcode);
    if (msgclass != 1) qe_option_addint(qe, QSP_KW_MSGCLASS, msgclass);
    if (charcode != 0) qe_option_replaceint(qe, QSP_KW_CHARCODE, charcode);
    qe_option_replaceint(qe, QSP_KW_ORIGINAL_DCS, dcs);
    if (charcode != 0) qe_option_replaceint(qe, QSP_KW_ORIGINAL_CHARCODE, charcode);
    return charcode;
}

int charcode_other(int charcode, int text_charcode) {
    if ((charcode == 0 || charcode == 1 || charcode == 3) && text_charcode > 0) {
        xlog(XLOG_DEBUG2, qeutil_msg::CHARCODE_TEXT, __func__, text_charcode,
             charset_name(text_charcode));
        return text_charcode;
    }
    if (charcode == 4 && text_charcode == 32) return 32;
    if (charcode == 32 && text_charcode == 4) return 4;
    xlog(XLOG_DEBUG2, qeutil_msg::CHARCODE_INCOMING, __func__, charcode, charset_name(charcode));
    return charcode;
}

// --- option block -------------------------------------------------------------------

void qe_appendnotnull(vbuf_t *vb, int key, const char *text) {
    if (vb == nullptr || text == nullptr || *text == '\0') return;
    int len = static_cast<int>(strlen(text));
    if (has_control(text, len)) {
        xlog(XLOG_WARNING, qeutil_msg::CONTROL_VALUE, __func__, "", "", key);
        return;
    }
    append_key(vb, key);
    vbuf_append2(vb, text, len);
}

void qe_appendnotdefault(vbuf_t *vb, int key, int value, int def) {
    if (vb == nullptr || value == def) return;
    char line[32];
    int n = snprintf(line, sizeof line, "\n%d\t%d", key, value);
    vbuf_append2(vb, line, n);
}

void qe_print(connectorthread_t *ct, QE *qe, vbuf_t *vb, const char *source, const char *dest) {
    if (vb == nullptr) return;
    vbuf_truncatehead(vb, vbuf_length(vb));
    if (qe == nullptr) return;
    const char *name = ctname(ct);
    connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
    connector_t *connector = cc != nullptr ? cc->connector : nullptr;
    const int f0 = ct != nullptr ? ct->connector_flags[0] : 0;
    const int f1 = ct != nullptr ? ct->connector_flags[1] : 0;
    const bool custom_out = (f1 & CONNECTOR_F1_ALLOW_CUSTOM_OPTIONS_OUT) != 0;
    const bool system_out = (f0 & CONNECTOR_F0_SYSTEM_OPTIONS) != 0;

    // The block always starts with the id line; an id that would forge
    // lines is left empty.
    const char *id = qe_id_s(qe);
    if (has_control(id, static_cast<int>(strlen(id)))) {
        xlog(XLOG_WARNING, qeutil_msg::CONTROL_VALUE, __func__, name, "", QSP_KW_ID);
        id = "";
    }
    char head[80];
    int n =
        snprintf(head, sizeof head, "1\t%s\n25\t%d", id, qe_option_getint(qe, QSP_KW_MSGTYPE, 0));
    vbuf_append2(vb, head, n);
    int msgmode = qe_option_getint(qe, QSP_KW_MESSAGEMODE, -1);
    if (msgmode > 0) qe_appendnotdefault(vb, QSP_KW_MESSAGEMODE, msgmode, 0);
    int len = 0;
    const char *p = qe_option_get2(qe, QSP_KW_CONNECTOR, &len);
    if (p != nullptr) append_raw(vb, qe, name, QSP_KW_CONNECTOR, p, len);

    // The option list in key order; a stable sort of a copy keeps equal
    // keys in their order and the entry's own order untouched.
    std::vector<qsp_option_t *> opts;
    opts.reserve(static_cast<size_t>(qe->oh.options.used));
    for (int i = 0; i < qe->oh.options.used; i++) {
        auto *o = static_cast<qsp_option_t *>(qe->oh.options.ptr[i]);
        if (o != nullptr && o->key > 0 && !qsp_option_isdeleted(o)) opts.push_back(o);
    }
    std::stable_sort(opts.begin(), opts.end(),
                     [](const qsp_option_t *a, const qsp_option_t *b) { return a->key < b->key; });
    for (qsp_option_t *o : opts) {
        const int key = o->key;
        if (own_step_key(key)) continue;
        if (!system_out && is_system_key(key)) continue;
        p = qsp_option_get2(o, &len);
        if (p == nullptr) continue;
        if (hex_key(key)) {
            append_hex(vb, key, p, len);
        } else if (key == QSP_KW_KEYWORD) {
            int kwlen = 0;
            char *kw = connector_getkeyword(connector, qe, &kwlen);
            append_hex(vb, key, kw, kwlen);
            free(kw);
        } else if (key == QSP_KW_SMPPOPTION) {
            if (custom_out) append_raw(vb, qe, name, key, p, len);
        } else if (key == QSP_KW_CUSTOM_OPTION) {
            if (custom_out) {
                Vbuf text;
                qsp_option_print(o, &text.vb, QSP_FLAG_CUSTOM_OPTION);
                append_raw(vb, qe, name, key, text.vb.ptr, static_cast<int>(text.vb.len));
            }
        } else {
            append_raw(vb, qe, name, key, p, len);
        }
    }

    if (source != nullptr && *source != '\0') {
        append_raw(vb, qe, name, QSP_KW_SOURCEADDR, source, static_cast<int>(strlen(source)));
        qe_appendnotdefault(vb, QSP_KW_SOURCEADDRTON,
                            connector_getaddrton(connector, qe, 0, 1, source), -1);
        qe_appendnotdefault(vb, QSP_KW_SOURCEADDRNPI,
                            connector_getaddrnpi(connector, qe, 0, 1, source), -1);
    }
    if (dest != nullptr && *dest != '\0') {
        append_raw(vb, qe, name, QSP_KW_DESTADDR, dest, static_cast<int>(strlen(dest)));
        qe_appendnotdefault(vb, QSP_KW_DESTADDRTON, connector_getaddrton(connector, qe, 1, 1, dest),
                            -1);
        qe_appendnotdefault(vb, QSP_KW_DESTADDRNPI, connector_getaddrnpi(connector, qe, 1, 1, dest),
                            -1);
    }
    int dlr = connector_dlrvalue(cc, qe, source, dest);
    if (dlr > 0) qe_appendnotdefault(vb, QSP_KW_DLR, dlr, 0);
    int pid = connector_getprotocolid(connector, qe, 0);
    if (pid > 0) qe_appendnotdefault(vb, QSP_KW_PROTOCOLID, pid, 0);

    if (qe->udh != nullptr) {
        if ((f0 & CONNECTOR_F0_PRESERVESAR) != 0) qe->udh->flags |= UDH_FLAG_SINGLE_CONCAT;
        Vbuf udh;
        udh_generate(qe->udh, &udh.vb);
        append_hex(vb, QSP_KW_UDH, udh.vb.ptr, static_cast<int>(udh.vb.len));
    }

    p = qe_option_get2(qe, QSP_KW_SOURCESUBADDRESS, &len);
    append_hex(vb, QSP_KW_SOURCESUBADDRESS, p, len);
    for (int key :
         {QSP_KW_REMOTEIP, QSP_KW_ROUTE, QSP_KW_SMSCID, QSP_KW_USERNAME, QSP_KW_XUSERNAME}) {
        p = qe_option_get2(qe, key, &len);
        if (p != nullptr && len > 0) append_raw(vb, qe, name, key, p, len);
    }

    int vp = connector_get_vp(connector, qe);
    if (vp != CONNECTOR_VP_NONE) qe_appendnotdefault(vb, QSP_KW_VP, vp, CONNECTOR_VP_NONE);
    for (int key : {QSP_KW_SMSCOP, QSP_KW_MSGCLASS}) {
        int v = qe_option_getint(qe, key, INT_MIN);
        if (v != INT_MIN) qe_appendnotdefault(vb, key, v, INT_MIN);
    }
    int status = qe_option_getint(qe, QSP_KW_STATUS, 0);
    if (status > 0) qe_appendnotdefault(vb, QSP_KW_STATUS, status, 0);
    for (int key : {QSP_KW_STARTSECS, QSP_KW_STARTMSECS, QSP_KW_ENDSECS, QSP_KW_ENDMSECS}) {
        int64_t v = qe_option_getint64(qe, key, -1);
        if (v >= 0) {
            char line[48];
            int m = snprintf(line, sizeof line, "\n%d\t%lld", key, static_cast<long long>(v));
            vbuf_append2(vb, line, m);
        }
    }
    int qprio = qe_option_getint(qe, QSP_KW_QPRIORITY, INT_MIN);
    if (qprio != INT_MIN) qe_appendnotdefault(vb, QSP_KW_QPRIORITY, qprio, INT_MIN);
    for (int key : {QSP_KW_ORIGSOURCEADDR, QSP_KW_ORIGDESTADDR}) {
        p = qe_option_get2(qe, key, &len);
        if (p != nullptr && len > 0) append_raw(vb, qe, name, key, p, len);
    }

    if (qe_option_get2(qe, QSP_KW_MESSAGE, &len) != nullptr) {
        Vbuf text;
        int charcode = connector_getcharcode(connector, qe);
        int out_charcode = charcode;
        connector_formatmessage_out(cc, qe, charcode, &out_charcode, &text.vb);
        qe_appendnotdefault(vb, QSP_KW_CHARCODE, out_charcode, INT_MIN);
        int dcs = qe_calculate_dcs(ct, qe, out_charcode);
        if (dcs >= 0) qe_appendnotdefault(vb, QSP_KW_DCS, dcs, INT_MIN);
        append_key(vb, QSP_KW_MESSAGE);
        vbuf_appendhex2(vb, text.vb.ptr, static_cast<int>(text.vb.len));
    }
    vbuf_appendbyte(vb, '\n');
    xlog(XLOG_DEBUG, qeutil_msg::QE_BLOCK, __func__, name, vbuf_tostring(vb));
}

// --- legacy queue file ----------------------------------------------------------------

int qe_printrecord(QE *qe, vbuf_t *vb) {
    if (qe == nullptr || vb == nullptr) return 0;
    record_writer_t w{vb, qe, 0};
    qe_foreach_option(qe, record_option, &w);
    vbuf_appendbyte(vb, '\n');
    return w.lines;
}

}  // extern "C"

namespace {

// The start's file (restoring) is read before the store: an entry of it
// that the store holds a record of too takes that record over (see
// qe_db_stored_flags), and the store's load passes over the record.
int load_records(const char *dir, const char *file, dirinfo_t *counter, bool restoring) {
    if (file == nullptr) return 0;
    std::string path = dir != nullptr ? std::string(dir) + "/" + file : std::string(file);
    FILE *fp = path.size() <= 4095 ? fopen(path.c_str(), "re") : nullptr;
    if (fp == nullptr) {
        xlog(XLOG_DEBUG, qeutil_msg::NO_QUEUES, "queues_loadfile", path.c_str());
        return 0;
    }
    xlog(XLOG_DEBUG, qeutil_msg::LOADING, "queues_loadfile", path.c_str());
    regexp_matcher_t matcher{};
    if (matcher_init(&matcher, REGEXP_MATCHER_WORD_WORD) != 0) {
        matcher_destroy(&matcher);
        fclose(fp);
        return -1;
    }
    const std::string failed_path = path + QUEUES_FAILED_SUFFIX;
    std::string failed;  // records that could not be queued, as read
    std::string raw;     // the lines of the current record
    int total = 0;
    int lineno = 0;
    int first_line = 0;
    QE *qe = nullptr;

    auto end_record = [&]() {
        if (qe == nullptr) return;
        dirinfo_addchild(counter);
        periodic_log(qeutil_msg::LOADED_MESSAGE, nullptr);
        std::string id;
        if (restoring && qe_id_s(qe)[0] != '\0') {
            id = qe_id_s(qe);
            qe->flags |= qe_db_stored_flags(id.c_str());
        }
        int r = queues_insert(qe);
        if (r < 0) {
            xlog(XLOG_ERROR, qeutil_msg::NOT_QUEUED, "queues_loadfile", first_line, path.c_str(),
                 failed_path.c_str());
            failed += raw;
            failed += '\n';
            // Not queued: a record the store holds of it is loaded instead.
            qe_free2(qe, 0);
        } else {
            total += r;
            if (!id.empty()) qe_db_pass_over(id.c_str());
        }
        qe = nullptr;
        raw.clear();
    };

    Vbuf line;
    while (vbuf_gets(&line.vb, fp) >= 0) {
        lineno++;
        if (line.vb.len == 0) {
            end_record();
            continue;
        }
        int key = 0;
        if (matcher_match(&matcher, line.vb.ptr) < 3 ||
            !record_key(matcher_result(&matcher, 1), &key))
            continue;
        const char *value = matcher_result(&matcher, 2);
        if (*value == '\0') continue;
        if (qe == nullptr) {
            qe = qe_create();
            first_line = lineno;
        }
        raw.append(line.vb.ptr, line.vb.len);
        raw += '\n';
        record_line(qe, key, value, path);
    }
    end_record();
    fclose(fp);
    matcher_destroy(&matcher);

    bool keep = false;
    if (!failed.empty() && append_file(failed_path, failed.data(), failed.size()) != 0) {
        xlog(XLOG_ERROR, qeutil_msg::NOT_KEPT, "queues_loadfile", failed_path.c_str(),
             strerror(errno), path.c_str());
        keep = true;
    }
    if (!keep) unlink(path.c_str());
    periodic_log(nullptr, nullptr);
    return total;
}

}  // namespace

extern "C" {

int queues_loadfile(const char *dir, const char *file, dirinfo_t *counter) {
    return load_records(dir, file, counter, false);
}

int queues_load(void) {
    // Whole seconds of the time taken, not second boundaries passed: a load
    // of a few milliseconds that crosses one took 0 seconds, not 1.
    struct timespec start, end;
    get_timing_secs(&start);
    std::unique_ptr<char, decltype(&free)> dir(vorndir_init(), &free);
    int n = load_records(dir ? dir.get() : PROCUTIL_DEFAULT_VORNDIR, QUEUES_FILE, nullptr, true);
    get_timing_secs(&end);
    struct timespec taken;
    timespec_diff(&start, &end, &taken);
    xlog(XLOG_DEBUG, qeutil_msg::DONE, __func__, static_cast<long>(taken.tv_sec), n);
    return n;
}

// --- emptying queues ---------------------------------------------------------------------

namespace {

// Empties the list into the keeper.
void clear_into(connectorchild_t *cc, list_t *list, stop_keeper *keeper) {
    if (list == nullptr) return;
    list_lock(list);
    if (cc != nullptr)
        xlog(XLOG_DEBUG2, qeutil_msg::CLEAR_CC, "queue_clear", ccname(cc),
             static_cast<void *>(list), list_size(list));
    else
        xlog(XLOG_DEBUG2, qeutil_msg::CLEAR, "queue_clear", static_cast<void *>(list),
             list_size(list));
    connector_t *connector = cc != nullptr ? cc->connector : nullptr;
    // Every entry leaves: the index beside the list is emptied in one step.
    keeper->free_tables(queue_index_forget(list));
    while (auto *qe = static_cast<QE *>(list_extractfirst(list))) keeper->add(connector, qe);
    list_unlock(list);
}

}  // namespace

void queue_clear(connectorchild_t *cc, list_t *list, int flush) {
    stop_keeper keeper(flush != 0);
    clear_into(cc, list, &keeper);
}

void queue_clear_list(void *list, void *arg) {
    auto *a = static_cast<queue_clear_arg_t *>(arg);
    queue_clear(a != nullptr ? a->cc : nullptr, static_cast<list_t *>(list),
                a != nullptr ? a->flush : 0);
    list_destroy(static_cast<list_t *>(list));
}

void queues_flush(int flush) {
    // At shutdown no build adds connectors any more, so the registry array
    // is stable here.
    const int n = connectors != nullptr ? connectors->used : 0;
    // One for every queue: what it writes goes in few large writes however
    // many lists hold it.
    stop_keeper keeper(flush != 0);
    for (int i = 0; i < n; i++) {
        auto *c = static_cast<connector_t *>(connectors->ptr[i]);
        if (c == nullptr) continue;
        if ((connector_getflags(c, 1) & CONNECTOR_F1_REMOVED) != 0) continue;
        xlog(XLOG_DEBUG, qeutil_msg::FLUSHING, __func__, c->name);
        connectorchild_t *dummy = connector_getdummychild(c);
        clear_into(dummy, c->unrouted, &keeper);
        // The per-user lists are emptied in place: they stay in the trie,
        // which releases them with the connector.
        std::vector<list_t *> lists;
        mutex_lock(c->queuelock);
        tree_foreach(
            c->queues,
            [](void *value, void *arg) {
                static_cast<std::vector<list_t *> *>(arg)->push_back(static_cast<list_t *>(value));
            },
            &lists);
        mutex_unlock(c->queuelock);
        for (list_t *l : lists) clear_into(dummy, l, &keeper);
        // Parts an instance took for merging wait in the merge table, out of
        // every list: without this they would be neither saved nor freed.
        std::vector<QE *> parts;
        mutex_lock(c->mergelock);
        tree_foreach(
            c->parts,
            [](void *value, void *arg) {
                auto *rec = static_cast<qe_mergeinfo_t *>(value);
                for (int p = 0; rec != nullptr && p < pbuf_size(rec->parts); p++) {
                    if (auto *part = static_cast<QE *>(pbuf_getat(rec->parts, p))) {
                        static_cast<std::vector<QE *> *>(arg)->push_back(part);
                        pbuf_putat(rec->parts, p, nullptr);
                    }
                }
            },
            &parts);
        tree_clear(c->parts);
        mutex_unlock(c->mergelock);
        for (QE *part : parts) {
            qe_setmerging(part, 0);
            keeper.add(c, part);
        }
    }
    keeper.flush();
    orphans_flush(flush);
}

// --- alphanumeric address -------------------------------------------------------------------

void encode_alphanumeric_address(const vbuf_t *address, vbuf_t *dest) {
    if (dest == nullptr) return;
    int len = vbuf_length(address);
    // The semi-octet count must fit its two hex digits.
    if (len > GSM_MAX_ALPHA_ADDRESS) len = GSM_MAX_ALPHA_ADDRESS;
    vbuf_ensure(dest, dest->len + 3u * static_cast<unsigned>(len) + 3u);
    char packed[2 * ((7 * GSM_MAX_ALPHA_ADDRESS + 7) / 8) + 1];
    int semi = gsm_encode(len > 0 ? vbuf_tostring(address) : "", packed, len, 0);
    char prefix[3];
    snprintf(prefix, sizeof prefix, "%02X", semi & 0xFF);
    vbuf_append2(dest, prefix, 2);
    vbuf_append2(dest, packed, (semi + 1) & ~1);
}

}  // extern "C"
