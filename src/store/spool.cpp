// spool: see spool.h.
#include "store/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "foundation/log.h"
#include "foundation/strutil.h"
#include "message/dlrtype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "message/qspoption.h"
#include "message/routetarget.h"
#include "store/dirinfo.h"
#include "store/kwsession.h"
#include "store/qestore.h"
#include "store/sat.h"

// Walks the spool directory to load stored entries at start-up, walks it again to delete stale
// files and empty directories, and imports an XML export through a streaming reader. Both walks
// share one recursive routine: a state record carries the directory's type and counting node down
// and is put back after each subdirectory. The import runs in stages: raw bytes are rewritten so
// that control characters survive the parser, elements are collected into name and value fields,
// and each finished item goes to the builder for its kind. Queue entries and reports leave through
// the hook table, whose null members mean that the service is absent.
spool_hooks_t spool_hooks{};

namespace {

// ---- the walk ------------------------------------------------------------------------

enum persist_file_t {
    PI_NONE = -1,
    PI_QE = 0,
    PI_DLR = 1,
    PI_SAT = 2,
    PI_KWSESSION = 3,
    PI_LEVELDB = 4
};

// State of one walk, shared by reference through all levels of the recursion. filetype, level,
// satpool and dirinfo describe the directory being read, so whoever changes them for a
// subdirectory must restore them before its sibling is visited.
struct persistinfo_t {
    persist_file_t filetype = PI_NONE;
    int level = 0;  // depth inside the typed tree, 0 outside
    int nentries = 0;
    time_t now = 0;
    time_t stalefileage = 0;
    satpool_t *satpool = nullptr;
    dirinfo_t *dirinfo = nullptr;
    std::string start;  // the walk's start directory
    bool cleanup = false;
    int seen = 0;  // cleanup: entries seen in the current directory
};

// The tails passed in begin with a slash, so only a whole path component matches: "spool/qe" ends
// with "/qe", "spool/oldqe" does not.
bool ends_with(const std::string &s, const char *tail) {
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Types a directory outside a typed tree by its path.
void type_directory(persistinfo_t *info, const std::string &path) {
    // The pool test comes first, so a pool that is itself named "qe" or "dlr" is still taken as a
    // pool. Only a direct child of "sat" matches: for "x/sat/gold" the pool is "gold", while
    // "x/sat" itself stays untyped and is simply descended into.
    size_t sat = path.rfind("/sat/");
    if (sat != std::string::npos && path.find('/', sat + 5) == std::string::npos &&
        sat + 5 < path.size()) {
        std::string pool = path.substr(sat + 5);
        info->filetype = PI_SAT;
        info->satpool = info->cleanup ? nullptr : satpool_find_silently(pool.c_str());
        info->dirinfo = dirinfo_getchild(dirinfo_find(DIRINFO_BASE_SAT), pool.c_str());
    } else if (ends_with(path, "/qe")) {
        info->filetype = PI_QE;
        info->dirinfo = dirinfo_find(DIRINFO_BASE_QE);
    } else if (ends_with(path, "/dlr")) {
        info->filetype = PI_DLR;
        info->dirinfo = dirinfo_find(DIRINFO_BASE_DLR);
    } else if (ends_with(path, "/kwsession")) {
        info->filetype = PI_KWSESSION;
        info->dirinfo = dirinfo_find(DIRINFO_BASE_KWSESSION);
    } else if (ends_with(path, "/leveldb")) {
        info->filetype = PI_LEVELDB;
    } else {
        // An untyped directory leaves the level at 0, so its subdirectories are again typed by
        // their paths, at whatever depth a known name turns up.
        return;
    }
    info->level = 1;
}

// The queue-file and pool-entry readers delete a file by its path: it is
// counted out here once it is gone.
void count_out_if_gone(dirinfo_t *dir, const std::string &path) {
    // Only a definite ENOENT counts as gone. With any other lstat error the file may still be
    // there, and the count is left as it is. The count is changed under the node's lock and never
    // drops below zero.
    struct stat st {};
    if (dir == nullptr || lstat(path.c_str(), &st) == 0 || errno != ENOENT) return;
    mutex_lock(dir->lock);
    if (dir->count > 0) dir->count--;
    mutex_unlock(dir->lock);
}

// Counts a file into its directory node and hands it to the loader for its type. The count goes up
// before the loader runs because the loader may delete the file, and the check at the end then
// takes it off again.
void load_file(persistinfo_t *info, const std::string &dir, const char *name) {
    std::string path = dir + "/" + name;
    persist_file_t type = info->filetype;
    // Outside a typed tree only the name tells the type: "qe-" or "dlr-" at its start. Other files
    // there fall to the default case and are neither counted nor loaded.
    if (type == PI_NONE) {
        if (strncmp(name, "qe-", 3) == 0)
            type = PI_QE;
        else if (strncmp(name, "dlr-", 4) == 0)
            type = PI_DLR;
    }
    dirinfo_t *d = info->dirinfo;
    switch (type) {
        case PI_QE:
            // A body file is not an entry of its own, so it is passed over before the count is
            // raised.
            if (strncmp(name, "body-", 5) == 0) return;
            dirinfo_addchild(d);
            if (spool_hooks.queue_loadfile == nullptr) return;
            {
                int n = spool_hooks.queue_loadfile(dir.c_str(), name, nullptr);
                if (n > 0) info->nentries += n;
            }
            break;
        case PI_DLR:
            dirinfo_addchild(d);
            // The report service deletes the file through the index.
            if (spool_hooks.dlr_load != nullptr) spool_hooks.dlr_load(path.c_str(), d);
            // Returns instead of breaking: the node was handed to the hook together with the path,
            // and the check after the switch would take a deleted file off the count a second
            // time.
            return;
        case PI_SAT:
            dirinfo_addchild(d);
            // A pool gone from the configuration: the file names its own.
            satentry_load(info->satpool, path.c_str(), info->now);
            break;
        case PI_KWSESSION:
            dirinfo_addchild(d);
            kwsession_load(path.c_str(), d);  // deletes through the index
            return;
        default:
            return;
    }
    count_out_if_gone(d, path);
}

void cleanup_file(persistinfo_t *info, const std::string &path, const struct stat &st) {
    // A file exactly as old as the limit stays. With a limit of 864000 seconds (ten days), one
    // last written 864001 seconds ago is removed.
    if (st.st_mtime + info->stalefileage >= info->now) return;
    xlog(XLOG_DEBUG, PERSIST_MSG_REMOVE_FILE, "persist_cleanup", path.c_str());
    dirinfo_unlink(info->dirinfo, path.c_str());
}

// One directory: its files, then its subdirectories ("kwsession" first).
void recurse(persistinfo_t *info, const std::string &path, int depth) {
    DIR *dp = opendir(path.c_str());
    if (dp == nullptr) {
        // A missing directory is normal, as not every spool has every tree, so only other errors
        // are logged. Either way the walk goes on with the next directory.
        if (errno != ENOENT) xlog(XLOG_DEBUG2, PERSIST_MSG_OPENDIR, __func__, path.c_str(), errno);
        return;
    }
    // The recursion works on the one shared record, so this directory's view is kept on the stack.
    // The entry count is saved as well, since it belongs to a single directory and the caller
    // still needs its own.
    const persist_file_t saved_type = info->filetype;
    const int saved_level = info->level;
    satpool_t *saved_pool = info->satpool;
    dirinfo_t *saved_dir = info->dirinfo;
    const int saved_seen = info->seen;
    info->seen = 0;

    // Subdirectories are only collected while the directory is read and are visited after
    // closedir. However deep the tree is, the walk therefore holds one directory stream open at a
    // time.
    std::vector<std::string> subdirs;
    while (struct dirent *e = readdir(dp)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        // Counted before any of the checks below can skip the entry. A directory holding a link,
        // an overlong name or an entry that cannot be examined must not look empty to the removal
        // at the end.
        info->seen++;
        // The 1 is for the slash, and >= keeps room for the ending NUL: the longest path that
        // passes has DIRINFO_PATH_MAX - 1 characters.
        if (path.size() + 1 + strlen(e->d_name) >= DIRINFO_PATH_MAX) {
            xlog(XLOG_DEBUG2, PERSIST_MSG_TOOLONG, __func__, path.c_str(), e->d_name,
                 static_cast<int>(DIRINFO_PATH_MAX - 1));
            continue;
        }
        std::string full = path + "/" + e->d_name;
        // Never through a link: the walk and its deletions stay in the tree.
        struct stat st {};
        if (lstat(full.c_str(), &st) != 0) {
            xlog(XLOG_DEBUG2, PERSIST_MSG_STAT, __func__, full.c_str(), errno);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // Skipped in both walks, so neither loading nor cleanup ever touches a file inside
            // such a directory. It has been counted as an entry, which also keeps its parent from
            // being removed.
            if (strcmp(e->d_name, "leveldb") == 0) continue;
            if (strcmp(e->d_name, "kwsession") == 0)
                subdirs.insert(subdirs.begin(), e->d_name);
            else
                subdirs.emplace_back(e->d_name);
        } else if (S_ISREG(st.st_mode) && info->cleanup) {
            // A cleanup walk starts in a spool directory (qe, dlr, ...):
            // what lies directly in it is spool content too.
            cleanup_file(info, full, st);
        } else if (S_ISREG(st.st_mode) && depth > 0) {
            // Reached only below the start directory: files lying directly in the spool directory
            // are not loaded.
            load_file(info, path, e->d_name);
        }
    }
    closedir(dp);

    for (const std::string &name : subdirs) {
        std::string sub = path + "/" + name;
        // Inside a typed tree the type is inherited and only the counting node moves to the child.
        // Outside, the path decides. A cleanup walk starts at level 1 and so always takes the
        // first way.
        if (info->level > 0) {
            info->level++;
            info->dirinfo = dirinfo_getchild(info->dirinfo, name.c_str());
        } else {
            type_directory(info, sub);
        }
        recurse(info, sub, depth + 1);
        // Leaving a directory: back to this one's type, level and node.
        info->filetype = saved_type;
        info->level = saved_level;
        info->satpool = saved_pool;
        info->dirinfo = saved_dir;
    }

    // The count is the one from reading the directory, so a directory whose last file or
    // subdirectory went in this very walk is not empty yet and stays for a later one. The hour of
    // rest also protects a fresh directory that is about to receive its first file.
    if (info->cleanup && info->seen == 0) {
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            st.st_mtime + 3600 < info->now) {
            xlog(XLOG_DEBUG, PERSIST_MSG_REMOVE_DIR, "persist_cleanup", path.c_str());
            // Directories are not counted: no node's count changes.
            dirinfo_unlink(nullptr, path.c_str());
        }
    }
    info->seen = saved_seen;
}

// An empty spooldir is treated like an unset one. Without vorndir too, the result is "./spool",
// relative to the working directory.
std::string spool_path() {
    if (spooldir != nullptr && *spooldir != '\0') return spooldir;
    return std::string(vorndir != nullptr ? vorndir : ".") + "/spool";
}

// Start time of the last cleanup that ran, or 0 when none has run or a reset was asked for; 0 lets
// the next call run at once.
time_t persist_last = 0;

// ---- the import ----------------------------------------------------------------------

// Character references below 256 stand for bytes in this file format, and
// XML refuses most of them (control characters). The reader's input maps
// each to a private-use character U+F700 + byte, which the element texts
// map back; the exporter escapes every byte of 128 and up, so no such
// character can be in a text otherwise.
constexpr unsigned BYTE_PLANE = 0xF700;

// Feeds the parser from a descriptor, or from memory when the descriptor is negative. Bytes go
// from the source into carry_, are rewritten into out_, and are handed out from there in pieces of
// the size the parser asks for. The caller keeps ownership of the descriptor or the memory, which
// must outlast the parse.
class XmlSource {
public:
    XmlSource(int fd, const char *data, size_t len) : fd_(fd), data_(data), left_(len) {}
    int read(char *buf, int len) {
        // Loops until there is output, because 0 tells the parser that the document is over. A
        // chunk may yield nothing, for instance when all of it is the start of a reference that
        // has to wait for its end.
        while (outpos_ >= out_.size()) {
            out_.clear();
            outpos_ = 0;
            if (eof_ && carry_.empty()) return 0;
            // A read error gives -1 rather than 0, so that a broken-off file is not mistaken for a
            // complete one.
            if (!eof_ && !fill()) return -1;
            translate();
            if (eof_ && out_.empty() && carry_.empty()) return 0;
        }
        size_t n = std::min(static_cast<size_t>(len), out_.size() - outpos_);
        memcpy(buf, out_.data() + outpos_, n);
        outpos_ += n;
        return static_cast<int>(n);
    }

private:
    bool fill() {
        char chunk[65536];
        if (fd_ >= 0) {
            ssize_t n;
            do n = ::read(fd_, chunk, sizeof chunk);
            while (n < 0 && errno == EINTR);
            // Checked before the append, where a negative count cast to size_t would become an
            // enormous length.
            if (n < 0) return false;
            if (n == 0) eof_ = true;
            carry_.append(chunk, static_cast<size_t>(n));
        } else {
            size_t n = std::min(left_, sizeof chunk);
            carry_.append(data_, n);
            data_ += n;
            left_ -= n;
            // Memory reaches its end together with the last bytes, while a descriptor needs one
            // more read that returns 0. translate depends on this flag to know that no more bytes
            // can complete a reference.
            if (left_ == 0) eof_ = true;
        }
        return true;
    }
    // Moves carry_ to out_, keeping back a reference cut by the chunk end.
    void translate() {
        size_t i = 0, n = carry_.size();
        while (i < n) {
            size_t amp = carry_.find('&', i);
            if (amp == std::string::npos) {
                out_.append(carry_, i, n - i);
                i = n;
                break;
            }
            out_.append(carry_, i, amp - i);
            i = amp;
            size_t j = i + 1;
            // "&#" digits ";" or "&#x" hex digits ";": at most 12 bytes.
            if (j >= n && !eof_) break;
            if (j >= n || carry_[j] != '#') {
                // Only the ampersand is emitted, and the scan resumes just after it. For "&amp;"
                // the rest is then copied as ordinary text.
                out_ += '&';
                i++;
                continue;
            }
            j++;
            bool hex = j < n && (carry_[j] == 'x' || carry_[j] == 'X');
            if (hex) j++;
            unsigned long v = 0;
            size_t digits = 0;
            // The digit limit bounds how much can be held back. A longer run of digits stops here
            // in front of another digit instead of a semicolon and is passed on unchanged.
            while (j < n && digits < 9 &&
                   (hex ? isxdigit(static_cast<unsigned char>(carry_[j]))
                        : isdigit(static_cast<unsigned char>(carry_[j])))) {
                v = v * (hex ? 16 : 10) + static_cast<unsigned long>(hex_value(carry_[j]));
                j++;
                digits++;
            }
            // The chunk ended within the reference, so nothing of it has been emitted and it is
            // scanned again from the ampersand. At the end of the input it is copied literally
            // instead, and the parser judges it.
            if (j >= n && !eof_) break;
            if (digits > 0 && j < n && carry_[j] == ';' && v <= 0xFF) {
                char ref[16];
                snprintf(ref, sizeof ref, "&#x%X;", static_cast<unsigned>(BYTE_PLANE + v));
                out_ += ref;
                i = j + 1;
            } else {
                out_ += '&';
                i++;
            }
        }
        carry_.erase(0, i);
    }
    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        // Setting bit 0x20 folds upper case to lower: 'F' (0x46) becomes 'f' (0x66) and gives 15.
        // The result is meaningful only for hex digits, which the caller has checked.
        return (c | 0x20) - 'a' + 10;
    }

    int fd_;
    const char *data_;
    size_t left_;
    bool eof_ = false;
    std::string carry_, out_;
    size_t outpos_ = 0;
};

int source_read(void *ctx, char *buf, int len) {
    return static_cast<XmlSource *>(ctx)->read(buf, len);
}
// Does nothing because the source belongs to the caller, which also closes the descriptor.
int source_close(void *) {
    return 0;
}

// An element text back to bytes: the private-use characters of the input
// mapping become their bytes again.
std::string text_bytes(const std::string &in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); i++) {
        auto b0 = static_cast<unsigned char>(in[i]);
        // Every character from U+F000 to U+FFFF starts with byte EF in UTF-8, so most text is
        // copied without decoding. Characters outside the mapped range, and a sequence cut short
        // at the end of the string, are copied byte by byte.
        if (b0 == 0xEF && i + 2 < in.size()) {
            auto b1 = static_cast<unsigned char>(in[i + 1]);
            auto b2 = static_cast<unsigned char>(in[i + 2]);
            unsigned cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
            if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80 && cp >= BYTE_PLANE &&
                cp <= BYTE_PLANE + 0xFF) {
                out += static_cast<char>(cp - BYTE_PLANE);
                i += 2;
                continue;
            }
        }
        out += in[i];
    }
    return out;
}

// White space may stand anywhere, even between the two digits of a byte. Decoding stops at the
// first pair that is not hex and keeps what came before; an odd last digit is dropped, so "41 4"
// gives the single byte "A".
std::string hex_bytes(const std::string &text) {
    std::string digits;
    for (char c : text)
        if (!isspace(static_cast<unsigned char>(c))) digits += c;
    std::string out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        if (!isxdigit(static_cast<unsigned char>(digits[i])) ||
            !isxdigit(static_cast<unsigned char>(digits[i + 1])))
            break;
        out += static_cast<char>(hex_decode_one(digits.c_str() + i));
    }
    return out;
}

// One element of an item. While it is being read, value collects the raw text; field_done then
// replaces that by the decoded bytes, so value may hold NUL bytes and its size matters.
struct field_t {
    std::string name;
    std::string value;
    bool hex = false;
    std::vector<field_t> children;  // a set element's key and value
};

// Whole decimal numbers only: the import never takes "12abc" as 12.
bool parse_int64(const std::string &s, int64_t *v) {
    if (s.empty()) return false;
    // strtoll reports overflow only through errno and does not clear it on success, so an old
    // error would otherwise make a good number fail.
    errno = 0;
    char *end = nullptr;
    long long x = strtoll(s.c_str(), &end, 10);
    if (errno != 0 || end == s.c_str() || *end != '\0') return false;
    *v = x;
    return true;
}
// An empty, malformed or overflowing text counts as 0, so callers cannot tell it from a real 0.
// Where that matters, parse_int64 is used directly.
int64_t num64(const std::string &s) {
    int64_t v = 0;
    return parse_int64(s, &v) ? v : 0;
}
int num32(const std::string &s) {
    int64_t v = num64(s);
    // Out of range gives 0, neither a clamped nor a truncated value: "3000000000" reads as 0.
    return v < INT_MIN || v > INT_MAX ? 0 : static_cast<int>(v);
}
// A number without sign or leading zero that the text gives back unchanged.
bool canonical_int64(const std::string &s, int64_t *v) {
    // 20 characters are enough for the longest value, "-9223372036854775808". A leading minus is
    // accepted; "007", "+5" and "-0" are refused, the last two by the comparison with the number
    // printed back.
    if (s.empty() || s.size() > 20) return false;
    size_t i = s[0] == '-' ? 1 : 0;
    if (i >= s.size() || (s[i] == '0' && s.size() > i + 1)) return false;
    return parse_int64(s, v) && std::to_string(*v) == s;
}

// The time is taken once, so all items of one import are judged by the same clock.
struct import_t {
    time_t now;
    int imported = 0;
    const char *name;
};

void import_qe(import_t *im, const std::vector<field_t> &fields) {
    static const char *FN = "persist_importxml";
    QE *qe = qe_create();
    for (const field_t &f : fields) {
        // holduntil and tries are members of the entry, not options, and are taken out before the
        // name is looked up as a keyword.
        if (f.name == "holduntil") {
            qe->holduntil.tv_sec = static_cast<time_t>(num64(f.value));
            continue;
        }
        if (f.name == "tries") {
            qe->tries = num32(f.value);
            continue;
        }
        int key = 0;
        // An option is named either by number ("num_25" is key 25) or by keyword in any letter
        // case. The keyword found must equal the whole name, so a lookup that returns some other
        // keyword is not accepted.
        if (f.name.compare(0, 4, "num_") == 0) {
            int64_t k = 0;
            if (parse_int64(f.name.substr(4), &k) && k > 0 && k <= INT_MAX)
                key = static_cast<int>(k);
        } else if (!f.name.empty() && isalpha(static_cast<unsigned char>(f.name[0]))) {
            std::string upper = f.name;
            for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            const qsp_kwh_t *kwh = qsp_getkwh(upper.c_str());
            if (kwh != nullptr && kwh->keyword != nullptr && upper == kwh->keyword) key = kwh->key;
        }
        if (key <= 0) {
            xlog(XLOG_DEBUG, PERSIST_MSG_UNKNOWN_KEY, FN, f.name.c_str());
            continue;
        }
        const std::string &v = f.value;
        int64_t n = 0;
        if (key == 25 || key == 61 || key == 118) {
            // "2147483648" becomes a 64-bit option, while "2147483647" fits in an int and goes on
            // as bytes. A value given in hex, or one with leading zeros, is never taken as a
            // number here.
            qe_option_replaceint(qe, key, num32(v));
        } else if (!f.hex && canonical_int64(v, &n) && (n < INT_MIN || n > INT_MAX)) {
            // A number past 32 bits was a 64-bit option (times past 2038).
            qe_option_add0(qe, qsp_option_create_int64(key, n));
        } else {
            qe_option_add2(qe, key, v.data(), static_cast<int>(v.size()));
        }
    }
    // An entry without id (a file written by hand) gets one: the store
    // keeps entries by id. A failed counter is logged by qe_db_getid.
    if (qe_id_s(qe)[0] == '\0') qe_db_getid(qe);
    int r = spool_hooks.queue_insert != nullptr ? spool_hooks.queue_insert(qe) : -1;
    // On failure, which includes a missing queue service, the entry still belongs to this function
    // and is freed. After success it belongs to the queue and must not be touched again.
    if (r < 0) {
        xlog(XLOG_ERROR, PERSIST_MSG_NOT_QUEUED, FN, qe_id_s(qe));
        qe_free0(qe);
        return;
    }
    im->imported++;
}

// One copied message option of a report record: its number, its type (a
// text when the file gives none) and its value; none without a number or
// with a number that is no number of its type.
qsp_option_t *dlr_option(const field_t &f) {
    int key = 0;
    int type = QSP_TYPE_STRING;
    const field_t *value = nullptr;
    // Key, type and value may come in any order, so all are gathered before the option is built.
    for (const field_t &c : f.children) {
        if (c.name == "key")
            key = num32(c.value);
        else if (c.name == "type")
            type = num32(c.value);
        else if (c.name == "value")
            value = &c;
    }
    if (key <= 0) return nullptr;
    const std::string v = value != nullptr ? value->value : std::string();
    int64_t n = 0;
    switch (type) {
        case QSP_TYPE_INT:
            // A number outside the int range rejects the option instead of storing a truncated
            // one. A missing value is an empty text here, which fails for the number types but
            // makes an empty text option.
            if (!parse_int64(v, &n) || n < INT_MIN || n > INT_MAX) return nullptr;
            return qsp_option_create_int(key, static_cast<int>(n));
        case QSP_TYPE_TIME:
            if (!parse_int64(v, &n)) return nullptr;
            return qsp_option_create_time(key, static_cast<time_t>(n));
        case QSP_TYPE_INT64:
            if (!parse_int64(v, &n)) return nullptr;
            return qsp_option_create_int64(key, n);
        default:
            return qsp_option_create_string(key, v.data(), static_cast<int>(v.size()));
    }
}

void import_dlr(import_t *im, const std::vector<field_t> &fields) {
    dlr_t *d = dlr_create();
    // Frees the old text first, so a repeated element replaces the earlier one without a leak. The
    // copy ends at the first NUL byte.
    auto text = [](char **slot, const std::string &v) {
        free(*slot);
        *slot = strdup(v.c_str());
    };
    for (const field_t &f : fields) {
        const std::string &n = f.name, &v = f.value;
        if (n == "id")
            text(&d->id, v);
        else if (n == "status")
            d->status = num32(v);
        else if (n == "flags")
            d->flags = num32(v);
        else if (n == "created")
            d->created = static_cast<time_t>(num64(v));
        else if (n == "expires")
            d->expires = static_cast<time_t>(num64(v));
        else if (n == "expired")
            d->expired = static_cast<time_t>(num64(v));
        else if (n == "submitted")
            d->submitted = static_cast<time_t>(num64(v));
        else if (n == "donets")
            d->donets = static_cast<time_t>(num64(v));
        else if (n == "sourceaddr")
            text(&d->sourceaddr, v);
        else if (n == "destaddr")
            text(&d->destaddr, v);
        else if (n == "sourceaddrin")
            typed_address_set(&d->sourceaddrin, v.c_str(), d->sourceaddrin.ton,
                              d->sourceaddrin.npi);
        else if (n == "destaddrin")
            typed_address_set(&d->destaddrin, v.c_str(), d->destaddrin.ton, d->destaddrin.npi);
        else if (n == "sourceaddrton")
            d->sourceaddrin.ton = static_cast<qsp_addrton_t>(num32(v));
        else if (n == "sourceaddrnpi")
            d->sourceaddrin.npi = static_cast<qsp_addrnpi_t>(num32(v));
        else if (n == "destaddrton")
            d->destaddrin.ton = static_cast<qsp_addrton_t>(num32(v));
        else if (n == "destaddrnpi")
            d->destaddrin.npi = static_cast<qsp_addrnpi_t>(num32(v));
        else if (n == "keyword")
            text(&d->keyword, v);
        else if (n == "keywordin")
            text(&d->keywordin, v);
        else if (n == "connectorname")
            text(&d->connectorname, v);
        else if (n == "route")
            text(&d->route, v);
        else if (n == "xusername")
            text(&d->xusername, v);
        else if (n == "dlraddress")
            text(&d->dlraddress, v);
        else if (n == "dlrpid")
            text(&d->dlrpid, v);
        else if (n == "pluginarg")
            text(&d->pluginarg, v);
        else if (n == "sentconnector")
            text(&d->sentconnector, v);
        else if (n == "sentuser")
            text(&d->sentuser, v);
        else if (n == "remoteip")
            text(&d->remoteip, v);
        else if (n == "delay") {
            int64_t us = num64(v);
            // The file gives the delay in microseconds: 1500000 becomes 1 second and 500000
            // microseconds.
            d->delay.tv_sec = static_cast<time_t>(us / 1000000);
            d->delay.tv_usec = static_cast<suseconds_t>(us % 1000000);
        } else if (n == "part") {
            if (d->parts == nullptr) d->parts = pbuf_create(2, 0, nullptr);
            pbuf_append(d->parts, strdup(v.c_str()));
        } else if (n == "option") {
            qsp_option_t *o = dlr_option(f);
            if (o != nullptr) qsp_oh_add0(&d->options, o);
        }
    }
    // Points into keyword and is no copy, so it is set only after the loop, when no further
    // element can free that text. "007" gives "7"; a keyword of zeros only gives the empty text.
    d->keyword_without_0 = nullptr;
    if (d->keyword != nullptr) {
        const char *k = d->keyword;
        while (*k == '0') k++;
        d->keyword_without_0 = k;
    }
    // The store never sees the flags of the record this one was a copy of.
    d->flags &= ~(DLRF_STORED | DLRF_IN_TC | DLRF_IN_LEVELDB);
    // A report without an id element, or without a service to take it, is dropped and not counted.
    // Otherwise the record is handed over and is not freed here.
    if (d->id == nullptr || spool_hooks.dlr_save == nullptr) {
        dlr_free(d);
        return;
    }
    spool_hooks.dlr_save(d);
    im->imported++;
}

void import_sat(import_t *im, const std::vector<field_t> &fields) {
    static const char *FN = "persist_importxml";
    satentry_t *e = satentry_create();
    // The element "destaddr" is the key under which the entry is filed, while the entry's own
    // destaddr comes from "origdestaddr". The two must not be swapped.
    std::string pool, destkey;
    auto text = [](vbuf_t **slot, const std::string &v) {
        vbuf_setvbuf(slot, v.data(), static_cast<int>(v.size()));
    };
    for (const field_t &f : fields) {
        const std::string &n = f.name, &v = f.value;
        if (n == "pool")
            pool = v;
        else if (n == "destaddr")
            destkey = v;
        else if (n == "expire")
            e->expire = static_cast<time_t>(num64(v));
        else if (n == "origmessage_charset")
            e->origmessage_charset = num32(v);
        else if (n == "sourceaddr")
            text(&e->sourceaddr, v);
        else if (n == "sat_sourceaddr")
            text(&e->sat_sourceaddr, v);
        else if (n == "reference")
            text(&e->reference, v);
        else if (n == "username")
            text(&e->username, v);
        else if (n == "route")
            text(&e->route, v);
        else if (n == "messageid")
            text(&e->messageid, v);
        else if (n == "references")
            text(&e->references, v);
        else if (n == "origmessage")
            text(&e->origmessage, v);
        else if (n == "sourcefullname")
            text(&e->sourcefullname, v);
        else if (n == "destfullname")
            text(&e->destfullname, v);
        else if (n == "subject")
            text(&e->subject, v);
        else if (n == "origdestaddr")
            text(&e->destaddr, v);
    }
    // Looked up after the loop because the pool element may stand anywhere among the fields. An
    // entry with no pool, or with one that is not configured, is freed and not counted.
    satpool_t *p = pool.empty() ? nullptr : satpool_find_silently(pool.c_str());
    if (p == nullptr) {
        xlog(XLOG_INFO, PERSIST_MSG_NO_POOL, FN, pool.c_str());
        satentry_free(e);
        return;
    }
    if (sat_add_entry(p, destkey.c_str(), e, im->now) == 0) im->imported++;
}

void import_kwsession(import_t *im, const std::vector<field_t> &fields) {
    static const char *FN = "persist_importxml";
    kwsession_t *s = kwsession_create("", "");
    s->target = routetarget_create();
    // Defaults of one hour for a file that gives neither value. The elements read below overwrite
    // them independently of each other.
    s->lifetime = 3600;
    s->expires = im->now + 3600;
    bool bad = false;
    for (const field_t &f : fields) {
        const std::string &n = f.name, &v = f.value;
        if (n == "expires")
            s->expires = static_cast<time_t>(num64(v));
        else if (n == "lifetime")
            s->lifetime = num32(v);
        else if (n == "lb")
            s->target->lb = num32(v);
        else if (n == "sourceaddr")
            vbuf_setvbuf(&s->sourceaddr, v.data(), static_cast<int>(v.size()));
        else if (n == "destaddr")
            vbuf_setvbuf(&s->destaddr, v.data(), static_cast<int>(v.size()));
        else if (n == "username") {
            // Cuts off the whole present length before appending, so a repeated username replaces
            // the first instead of growing it.
            vbuf_truncatehead(&s->target->username, vbuf_length(&s->target->username));
            vbuf_append2(&s->target->username, v.data(), static_cast<int>(v.size()));
        } else if (n == "out") {
            if (qestore_hooks.rle_addout != nullptr)
                qestore_hooks.rle_addout(s->target, v.c_str(), "vorn.xml");
        } else if (n == "set") {
            int key = 0;
            const field_t *value = nullptr;
            for (const field_t &c : f.children) {
                if (c.name == "key")
                    key = num32(c.value);
                else if (c.name == "value")
                    value = &c;
            }
            // One set element without a usable key or value rejects the whole session, not just
            // that option, and the remaining fields are not read.
            if (key == 0 || value == nullptr) {
                bad = true;
                break;
            }
            // Created at the first set, so a session without any keeps a null list. The free
            // function given here makes the list release its options.
            if (s->target->options == nullptr)
                s->target->options = pbuf_create(2, 0, qsp_option_free_void);
            pbuf_append(s->target->options,
                        qsp_option_create_string(key, value->value.data(),
                                                 static_cast<int>(value->value.size())));
        }
    }
    if (bad) {
        xlog(XLOG_INFO, PERSIST_MSG_BAD_SET, FN);
        kwsession_free2(s, 0);
        return;
    }
    // The session built here is freed whether or not the save succeeds; it serves only as the
    // input to the save.
    if (kwsession_save(s) == 0) im->imported++;
    kwsession_free2(s, 0);
}

enum item_t { ITEM_NONE, ITEM_QE, ITEM_DLR, ITEM_SAT, ITEM_KWSESSION };

item_t item_kind(const char *name) {
    if (strcmp(name, "qe") == 0) return ITEM_QE;
    if (strcmp(name, "dlr") == 0) return ITEM_DLR;
    if (strcmp(name, "sat") == 0) return ITEM_SAT;
    if (strcmp(name, "keywordsession") == 0) return ITEM_KWSESSION;
    return ITEM_NONE;
}

void finish_item(import_t *im, item_t kind, const std::vector<field_t> &fields) {
    switch (kind) {
        case ITEM_QE:
            import_qe(im, fields);
            break;
        case ITEM_DLR:
            import_dlr(im, fields);
            break;
        case ITEM_SAT:
            import_sat(im, fields);
            break;
        case ITEM_KWSESSION:
            import_kwsession(im, fields);
            break;
        default:
            break;
    }
}

// The comparison ignores letter case. Without the attribute the value is treated as plain text.
bool hex_attribute(xmlTextReaderPtr r) {
    xmlChar *enc = xmlTextReaderGetAttribute(r, BAD_CAST "encoding");
    bool hex = enc != nullptr && xmlStrcasecmp(enc, BAD_CAST "hex") == 0;
    xmlFree(enc);
    return hex;
}

// Must run exactly once per element, after its last piece of text: decoding pieces separately
// could split a character or a hex pair, and decoding twice would change the bytes.
void field_done(field_t *f) {
    f->value = f->hex ? hex_bytes(f->value) : text_bytes(f->value);
}

// Nothing outside the file is ever read: no DTD, no external entity.
xmlParserInputPtr no_entity_loader(const char *, const char *, xmlParserCtxtPtr) {
    return nullptr;
}

void reader_error(void *, const char *msg, xmlParserSeverities, xmlTextReaderLocatorPtr) {
    // The message is an argument and not the format, as it can quote document text containing
    // percent signs.
    xlog(XLOG_DEBUG, "%s: %s", "persist_importxml", msg != nullptr ? msg : "");
}

// The reader's walk over the document; -1 when it could not be read to its
// end (what came before stays imported).
int import_stream(XmlSource *src, const char *name, import_t *im) {
    static const char *FN = "persist_importxml";
    // libxml2 keeps this loader for the whole process, not per reader, so the former one is put
    // back on every way out.
    xmlExternalEntityLoader saved_loader = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(no_entity_loader);
    xmlTextReaderPtr r = xmlReaderForIO(source_read, source_close, src, name, nullptr,
                                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (r == nullptr) {
        xmlSetExternalEntityLoader(saved_loader);
        return -1;
    }
    // Its messages go to the log, not to the terminal.
    xmlTextReaderSetErrorHandler(r, reader_error, nullptr);
    int rc = 0;
    item_t kind = ITEM_NONE;
    long item_start = 0;
    std::vector<field_t> fields;
    // Both pointers lead into vectors that may move when they grow. This holds because an element
    // has ended, and its pointer is null again, before a sibling is appended.
    field_t *field = nullptr;  // the depth-2 element being read
    field_t *sub = nullptr;    // the depth-3 element of a set
    bool root_seen = false;
    int got;
    while ((got = xmlTextReaderRead(r)) == 1) {
        const int type = xmlTextReaderNodeType(r);
        const int depth = xmlTextReaderDepth(r);
        if (depth > PERSIST_XML_MAXDEPTH) {
            xlog(XLOG_ERROR, PERSIST_MSG_TOO_DEEP, FN, name, PERSIST_XML_MAXDEPTH);
            rc = -1;
            break;
        }
        // Measured in the rewritten input, where "&#1;" has grown from 4 bytes to 8. Together with
        // the depth limit it bounds what one item can gather in memory, since fields are kept
        // until the item ends.
        if (kind != ITEM_NONE &&
            xmlTextReaderByteConsumed(r) - item_start > PERSIST_XML_MAXELEMENT) {
            xlog(XLOG_ERROR, PERSIST_MSG_TOO_BIG, FN, name, PERSIST_XML_MAXELEMENT);
            rc = -1;
            break;
        }
        const char *nm = reinterpret_cast<const char *>(xmlTextReaderConstName(r));
        if (nm == nullptr) nm = "";
        const bool empty = xmlTextReaderIsEmptyElement(r) == 1;
        if (type == XML_READER_TYPE_ELEMENT) {
            if (depth == 0) {
                root_seen = true;
                xlog(XLOG_DEBUG, PERSIST_MSG_GOT_CHILD, FN, nm);
                // A document with another root is no error: the loop ends with root_seen set and
                // got at 1, so the checks below stay silent and nothing is imported.
                if (strcmp(nm, "vorn") != 0) break;
            } else if (depth == 1) {
                kind = item_kind(nm);
                if (kind == ITEM_NONE) {
                    if ((got = xmlTextReaderNext(r)) != 1) break;
                    // Next moved on already: look at the node it reached.
                    continue;
                }
                item_start = xmlTextReaderByteConsumed(r);
                fields.clear();
                // An element written as "<qe/>" brings no end event, so it is completed at once.
                // The same holds for empty elements at the two deeper levels.
                if (empty) {
                    finish_item(im, kind, fields);
                    kind = ITEM_NONE;
                }
            } else if (depth == 2 && kind != ITEM_NONE) {
                fields.emplace_back();
                field = &fields.back();
                field->name = nm;
                field->hex = hex_attribute(r);
                if (empty) {
                    field_done(field);
                    field = nullptr;
                }
            } else if (depth == 3 && field != nullptr) {
                field->children.emplace_back();
                sub = &field->children.back();
                sub->name = nm;
                sub->hex = hex_attribute(r);
                if (empty) {
                    field_done(sub);
                    sub = nullptr;
                }
            }
        } else if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA) {
            const char *v = reinterpret_cast<const char *>(xmlTextReaderConstValue(r));
            if (v == nullptr) continue;
            // Text lies one level below its element: 3 for a field, 4 for a part of a set. It is
            // appended because one value can arrive in several nodes, such as text next to a CDATA
            // section.
            if (depth == 4 && sub != nullptr)
                sub->value += v;
            else if (depth == 3 && field != nullptr && sub == nullptr)
                field->value += v;
        } else if (type == XML_READER_TYPE_END_ELEMENT) {
            if (depth == 3 && sub != nullptr) {
                field_done(sub);
                sub = nullptr;
            } else if (depth == 2 && field != nullptr) {
                field_done(field);
                field = nullptr;
            } else if (depth == 1 && kind != ITEM_NONE) {
                // Items are stored as soon as their end tag is read. When the document breaks
                // later, only the item then in progress is lost.
                finish_item(im, kind, fields);
                kind = ITEM_NONE;
                fields.clear();
            }
        }
    }
    // rc is already set when one of the limits ended the loop, and the test keeps that from being
    // reported a second time.
    if (got < 0 && rc == 0) {
        const xmlError *e = xmlGetLastError();
        xlog(XLOG_ERROR, PERSIST_MSG_BAD_XML, FN, name,
             e != nullptr && e->message != nullptr ? e->message : "not well-formed\n");
        rc = -1;
    } else if (!root_seen && rc == 0) {
        xlog(XLOG_ERROR, PERSIST_MSG_BAD_XML, FN, name, "no root element\n");
        rc = -1;
    }
    xmlFreeTextReader(r);
    xmlSetExternalEntityLoader(saved_loader);
    return rc;
}

int import_source(XmlSource *src, const char *name) {
    static const char *FN = "persist_importxml";
    // Everything the import creates is written to its store at once.
    persistfiles = 1;
    import_t im{time(nullptr), 0, name};
    int rc = import_stream(src, name, &im);
    // What entered the pools is saved even when the file broke off later.
    satpools_persistall();
    xlog(XLOG_INFO, PERSIST_MSG_IMPORTED, FN, im.imported);
    // A broken document gives -1 even when items were imported; their number then appears only in
    // the log line above.
    return rc < 0 ? -1 : im.imported;
}

}  // namespace

extern "C" {

int persist_load(void) {
    xlog(XLOG_DEBUG, PERSIST_MSG_START, __func__);
    persistinfo_t info;
    info.now = time(nullptr);
    info.start = spool_path();
    // Depth 0 marks the spool directory itself, whose own files are ignored. Since the walk skips
    // what it cannot read, this function returns 0 in every case.
    recurse(&info, info.start, 0);
    xlog(XLOG_INFO, PERSIST_MSG_DONE, __func__);
    return 0;
}

void persist_cleanup(void) {
    // Without persistent files there is nothing to clean. Otherwise calls may come as often as the
    // caller likes, and at most one in 86400 seconds (a day) does the walks.
    if (!persistfiles) return;
    time_t now = time(nullptr);
    if (persist_last != 0 && now - persist_last < 86400) return;
    const std::string base = spool_path();
    // Ages are in seconds: 864000 is 10 days and 2678400 is 31 days. For the pools it is the
    // longest expiry of any pool plus 259200 (3 days), so that no pool's file is removed while its
    // entry can still be valid.
    struct {
        const char *dir;
        time_t age;
        dirinfo_t *root;
    } walks[] = {
        {"qe", 864000, dirinfo_find(DIRINFO_BASE_QE)},
        {"dlr", 864000, dirinfo_find(DIRINFO_BASE_DLR)},
        {"dlr_in", 2678400, dirinfo_find_dlr_in()},
        {"trans", 864000, dirinfo_find(DIRINFO_BASE_TRANSACTION)},
        {"sat", static_cast<time_t>(satpools_largest_expire()) + 259200,
         dirinfo_find(DIRINFO_BASE_SAT)},
    };
    for (const auto &w : walks) {
        persistinfo_t info;
        info.cleanup = true;
        info.now = now;
        info.stalefileage = w.age;
        info.start = base + "/" + w.dir;
        // Keeps the walk from typing directories by path. Each subdirectory moves from the given
        // root node to its child, which for a pool is the same node that loading counted into.
        info.level = 1;  // the whole walk is one typed tree
        info.dirinfo = w.root;
        xlog(XLOG_DEBUG2, PERSIST_MSG_CHECKING, __func__, info.start.c_str());
        recurse(&info, info.start, 0);
    }
    persist_last = now;
}

void persist_cleanup_reset(void) {
    persist_last = 0;
}

int persist_importxml(void) {
    const char *name = "vorn.xml";
    // The name is relative, so the file is looked for in the working directory. Failure to open it
    // is not an error and gives 0, the same result as a file without items.
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        xlog(XLOG_INFO, PERSIST_MSG_NO_XML, name);
        return 0;
    }
    XmlSource src(fd, nullptr, 0);
    int r = import_source(&src, name);
    close(fd);
    return r;
}

int persist_importxml_buffer(const char *data, size_t len, const char *name) {
    // The descriptor -1 selects memory as the source. Null data becomes an empty document whatever
    // length is given. The bytes are read in place and need to stay valid only during the call.
    XmlSource src(-1, data != nullptr ? data : "", data != nullptr ? len : 0);
    return import_source(&src, name != nullptr ? name : "vorn.xml");
}

}  // extern "C"
