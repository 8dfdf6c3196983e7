#include "foundation/dll.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "foundation/log.h"

struct dll_t {
    std::string path;
    void *handle = nullptr;
    int refs = 0;
    int fd = -1;  // the checked file; the loader knows the library by its name
};

namespace {

std::mutex dll_lock;  // guards dll_table and every dll_t's refs; a leaf lock
std::map<std::string, dll_t *> &dll_table() {
    static auto *table = new std::map<std::string, dll_t *>();
    return *table;
}
thread_local std::string last_error;

void set_error(const char *text) {
    last_error = text != nullptr ? text : "unknown error";
}

bool trusted_owner(uid_t uid) {
    return uid == 0 || uid == geteuid();
}

// "/proc/self/fd/<fd>": the name under which the loader opens the
// descriptor. Built by hand, as a forked child may need it.
void fd_name(int fd, char *out, size_t size) {
    static const char prefix[] = "/proc/self/fd/";
    char digits[16];
    int n = 0;
    unsigned v = fd < 0 ? 0u : static_cast<unsigned>(fd);
    do digits[n++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0 && n < static_cast<int>(sizeof digits));
    size_t at = 0;
    for (size_t i = 0; prefix[i] != '\0' && at + 1 < size; i++) out[at++] = prefix[i];
    while (n > 0 && at + 1 < size) out[at++] = digits[--n];
    if (size > 0) out[at] = '\0';
}

// Why the open file behind fd may not run in the daemon, or null.
const char *unsafe_reason(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return "it cannot be examined";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (!trusted_owner(st.st_uid)) return "foreign owner";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
    // Where the opened file lies now, as the kernel knows it; unless that
    // place is ours alone, someone else could have put the file there.
    char link[64];
    fd_name(fd, link, sizeof link);
    char real[PATH_MAX + 1];
    const ssize_t n = readlink(link, real, sizeof real - 1);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof real - 1 || real[0] != '/')
        return "its place cannot be examined";
    real[n] = '\0';
    struct stat named {};
    if (lstat(real, &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino)
        return "it moved while it was checked";
    std::string dir(real);
    do {
        const size_t slash = dir.rfind('/');
        dir.resize(slash == 0 ? 1 : slash);
        struct stat dst {};
        if (lstat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode))
            return "a directory on its path cannot be examined";
        if (!trusted_owner(dst.st_uid)) return "a directory on its path has a foreign owner";
        // In a sticky directory (/tmp) others may add names but cannot
        // replace or move ours; any other writable one lets them swap it.
        if ((dst.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dst.st_mode & S_ISVTX) == 0)
            return "a directory on its path is writable by others";
    } while (dir != "/");
    return nullptr;
}

}  // namespace

extern "C" int dll_trusted_open(const char *path, const char **why) {
    const char *ignored = nullptr;
    if (why == nullptr) why = &ignored;
    *why = nullptr;
    if (path == nullptr || *path == '\0') {
        *why = "it does not exist";
        return -1;
    }
    // Non-blocking, so a FIFO put in the file's place cannot hold the open.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *why = errno == ENOENT ? "it does not exist" : "it cannot be opened";
        return -1;
    }
    if (fd < 3) {
        // A child sets up 0 to 2 before it executes the descriptor.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        if (moved < 0) {
            *why = "it cannot be opened";
            return -1;
        }
        fd = moved;
    }
    if (const char *reason = unsafe_reason(fd)) {
        close(fd);
        *why = reason;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

extern "C" void dll_fexecve(int fd, char *const argv[], char *const envp[]) {
    // The program gets no descriptor of ours.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    char head[2];
    if (pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!') {
        // A script's interpreter reads it under the name the kernel hands
        // over, which it shows as $0: run from its descriptor that would be
        // /dev/fd/N. Its resolved name lies in directories that only root or
        // the daemon's user may change (checked when it was opened), so that
        // name still names this very file.
        char link[64];
        fd_name(fd, link, sizeof link);
        char real[PATH_MAX + 1];
        const ssize_t n = readlink(link, real, sizeof real - 1);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof real - 1) return;
        real[n] = '\0';
        execve(real, argv, envp);
        return;
    }
    syscall(SYS_execveat, fd, "", argv, envp, AT_EMPTY_PATH);
}

extern "C" dll_t *dll_open(const char *path) {
    if (path == nullptr || strchr(path, '/') == nullptr) {
        set_error("not a path (a library is loaded only from the place configured)");
        return nullptr;
    }
    const char *why = nullptr;
    {
        std::lock_guard<std::mutex> guard(dll_lock);
        auto &table = dll_table();
        auto it = table.find(path);
        if (it != table.end()) {
            it->second->refs++;
            return it->second;
        }
        const int fd = dll_trusted_open(path, &why);
        if (fd >= 0) {
            char name[64];
            fd_name(fd, name, sizeof name);
            void *h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (h == nullptr) {
                set_error(dlerror());
                close(fd);
                return nullptr;
            }
            auto *d = new dll_t();
            d->path = path;
            d->handle = h;
            d->refs = 1;
            d->fd = fd;
            table[d->path] = d;
            return d;
        }
    }
    // Logged outside the registry's lock, which stays a leaf.
    xlog(XLOG_PLUGIN | XLOG_ERROR, dll_msg::REFUSED, "dll_open", dll_msg::LIBRARY, path, why);
    set_error((std::string("`") + path + "' refused: " + why).c_str());
    return nullptr;
}

extern "C" void dll_close(dll_t *dll) {
    if (dll == nullptr) return;
    std::lock_guard<std::mutex> guard(dll_lock);
    if (--dll->refs > 0) return;
    dll_table().erase(dll->path);
    dlclose(dll->handle);
    // The loader matches an open request by name before it looks at the
    // file: while anything it loaded under this descriptor's name stays in
    // memory (code that cannot be unloaded, or the same file opened under
    // another entry), the number must never name another file.
    char name[64];
    fd_name(dll->fd, name, sizeof name);
    if (void *still = dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD))
        dlclose(still);
    else
        close(dll->fd);
    delete dll;
}

extern "C" void *dll_sym(dll_t *dll, const char *name) {
    if (dll == nullptr || name == nullptr) {
        set_error("no library");
        return nullptr;
    }
    dlerror();
    void *p = dlsym(dll->handle, name);
    if (p == nullptr) set_error(dlerror());
    return p;
}

extern "C" const char *dll_error(void) {
    return last_error.c_str();
}

extern "C" int dll_refcount(const char *path) {
    if (path == nullptr) return 0;
    std::lock_guard<std::mutex> guard(dll_lock);
    auto it = dll_table().find(path);
    return it == dll_table().end() ? 0 : it->second->refs;
}
