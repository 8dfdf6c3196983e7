// Small helpers shared by all programs.
#include "foundation/procutil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/vbuftype.h"

namespace {

// Size of the path buffer in spooldir_init_values; snprintf cuts a longer path to 4095 characters
// and the NUL.
constexpr size_t PATH_LIMIT = 4096;
// Longest part of the directory used for the probe name. With the 11 characters of "/testXXXXXX"
// and the NUL that makes at most 4092 bytes, so the X's mkstemp needs at the end are not cut off.
constexpr int TESTFILE_DIR_CUT = 4080;

const char hexdigits[] = "0123456789ABCDEF";

}  // namespace

extern "C" char *vorndir_init(void) {
    const char *dir = getenv("VORNDIR");
    // The text from getenv belongs to the environment, so both cases are copied and the caller can
    // free the result either way. A VORNDIR set to "" counts as set.
    return strdup(dir != nullptr ? dir : PROCUTIL_DEFAULT_VORNDIR);
}

extern "C" char *spooldir_init_values(const char *vorndir, const char *spooldir) {
    // Filled only when the caller gave no directory. base may point into it, so it is freed only
    // after path has been built.
    char *own_vorndir = vorndir == nullptr ? vorndir_init() : nullptr;
    const char *base = vorndir != nullptr ? vorndir : own_vorndir;
    char path[PATH_LIMIT];
    if (spooldir != nullptr && spooldir[0] != '\0') {
        xlog(XLOG_GENERAL + XLOG_DEBUG, "%s: SPOOLDIR is `%s'\n", __func__, spooldir);
        // An absolute value stands alone and a relative one hangs below base: "queue" with
        // "/etc/vorn" gives "/etc/vorn/queue".
        if (spooldir[0] == '/')
            snprintf(path, sizeof(path), "%s", spooldir);
        else
            snprintf(path, sizeof(path), "%s/%s", base, spooldir);
    } else {
        snprintf(path, sizeof(path), "%s/spool", base);
    }
    free(own_vorndir);
    xlog(XLOG_GENERAL + XLOG_DEBUG, "%s: using spool directory `%s'\n", __func__, path);

    struct stat st;
    // mkdir makes just the last component, so a missing parent ends in the error. stat also
    // succeeds on a plain file; the probe below then fails.
    if (stat(path, &st) != 0 && mkdir(path, 0700) != 0) {
        xlog(XLOG_GENERAL + XLOG_ERROR, PROCUTIL_MSG_SPOOL_NODIR, __func__, path);
        return nullptr;
    }
    char probe[PATH_LIMIT + 16];
    snprintf(probe, sizeof(probe), "%.*s/testXXXXXX", TESTFILE_DIR_CUT, path);
    // An existing directory need not be writable, so a file is really created. mkstemp puts the
    // chosen name into probe, which is what unlink needs afterwards.
    const int fd = mkstemp(probe);
    if (fd < 0) {
        xlog(XLOG_GENERAL + XLOG_ERROR, PROCUTIL_MSG_SPOOL_NOFILES, __func__, path);
        return nullptr;
    }
    close(fd);
    unlink(probe);
    return strdup(path);
}

extern "C" int zuv_unlink(const char *path) {
    if (path == nullptr) return -1;
    int rc = unlink(path);
    // Systems differ in the errno for unlinking a directory. EPERM has other causes too, hence the
    // type check; lstat keeps a symbolic link to a directory from being taken for one.
    if (rc != 0 && (errno == EISDIR || errno == EPERM)) {
        struct stat st;
        if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) rc = rmdir(path);
    }
    // A missing path is not logged, but the caller still gets -1.
    if (rc != 0 && errno != ENOENT)
        xlog(XLOG_GENERAL + XLOG_DEBUG2, PROCUTIL_MSG_UNLINK, __func__, errno, path);
    return rc;
}

extern "C" void fail_invalidoption(const char *command, const char *option) {
    printf(PROCUTIL_MSG_INVALID, option != nullptr ? option : "");
    printf(PROCUTIL_MSG_HELP, command != nullptr ? command : "");
    fflush(stdout);
}

extern "C" void checkarg(const char *option, int current, int count) {
    // current is the option's own index: with count 3, an option at 1 has its argument at 2, while
    // one at 2 has none.
    if (current + 1 >= count) {
        printf(PROCUTIL_MSG_NEEDARG, option != nullptr ? option : "");
        fflush(stdout);
        exit(1);
    }
}

extern "C" int stty_getwinsize(int *rows, int *cols) {
    struct winsize ws;
    memset(&ws, 0, sizeof(ws));
    const int rc = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws);
    // On failure, as when output is not a terminal, rows and cols keep the caller's values.
    if (rc == 0) {
        if (rows != nullptr) *rows = ws.ws_row;
        if (cols != nullptr) *cols = ws.ws_col;
    }
    return rc;
}

extern "C" unsigned calc_checksum(const unsigned char *bytes, int len) {
    if (bytes == nullptr) return 0;
    // Unsigned wrap-around is harmless, as 2^32 is a multiple of 256. Bytes FF and 02 sum to 257
    // and give 1.
    unsigned sum = 0;
    if (len < 0) {
        for (; *bytes != 0; bytes++) sum += *bytes;
    } else {
        for (int i = 0; i < len; i++) sum += bytes[i];
    }
    return sum % 256;
}

extern "C" void append_checksum(vbuf_t *vb, size_t offset) {
    if (vb == nullptr) return;
    const size_t len = static_cast<size_t>(vbuf_length(vb));
    // Summed before the digits are appended, so they do not count themselves. An offset at or past
    // the end gives "00".
    const unsigned sum =
        offset < len
            ? calc_checksum(reinterpret_cast<const unsigned char *>(vbuf_tostring(vb)) + offset,
                            static_cast<int>(len - offset))
            : 0;
    const char digits[2] = {hexdigits[(sum >> 4) & 0xf], hexdigits[sum & 0xf]};
    vbuf_append2(vb, digits, 2);
}

extern "C" int x2c(const char *what) {
    if (what == nullptr) return 0;
    // Either case; not validated, as in the classic form decoder.
    int digit = (what[0] >= 'A' ? ((what[0] & 0xdf) - 'A') + 10 : (what[0] - '0'));
    // The mask 0xdf folds lower case to upper, so "4a" becomes 4 * 16 + 10 = 74.
    digit *= 16;
    digit += (what[1] >= 'A' ? ((what[1] & 0xdf) - 'A') + 10 : (what[1] - '0'));
    return digit & 0xff;
}

extern "C" int unescape_url(char *text, int len) {
    if (text == nullptr) return 0;
    // out never overtakes in, since one byte is written for one or three read; this makes decoding
    // in place possible. "a%20b+c" becomes "a b c" and returns 5.
    int out = 0;
    for (int in = 0; text[in] != '\0' && (len < 0 || in < len); in++) {
        const char c = text[in];
        if (c == '+') {
            text[out++] = ' ';
        } else if (c == '%') {
            // Fewer than two characters left: stop, the "%" is not kept.
            if ((len >= 0 && in + 2 >= len) || text[in + 1] == '\0' || text[in + 2] == '\0') break;
            // A decoded byte is not looked at again, so "%2541" gives "%41". "%00" stores a NUL
            // inside the text, which only the returned length reveals.
            text[out++] = static_cast<char>(x2c(&text[in + 1]));
            in += 2;
        } else {
            text[out++] = c;
        }
    }
    // With no escapes and a given len this writes text[len], so the buffer needs room for that
    // byte.
    text[out] = '\0';
    return out;
}

extern "C" void xpdudump(const char *text, const unsigned char *bytes, int len) {
    // A negative length is a caller's fault; it dumps nothing rather than
    // sizing the text from it.
    if (len <= 0 || bytes == nullptr || log_get_level() <= XLOG_INFO) return;
    std::string dump;
    // Each byte takes three characters, two digits and a space: 4F gives "4F ".
    dump.reserve(static_cast<size_t>(len) * 3);
    for (int i = 0; i < len; i++) {
        dump += hexdigits[bytes[i] >> 4];
        dump += hexdigits[bytes[i] & 0xf];
        dump += ' ';
    }
    if (text != nullptr)
        xlog(XLOG_GENERAL + XLOG_DEBUG, "%s: %s %s\n", __func__, text, dump.c_str());
    else
        xlog(XLOG_GENERAL + XLOG_DEBUG, "%s: %s\n", __func__, dump.c_str());
}
