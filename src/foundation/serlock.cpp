// UUCP-style lock files of serial devices.
#include "foundation/serlock.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/wildcard.h"

namespace {

// Guards lockdir, which only tests change.
std::mutex dir_mutex;
std::string lockdir = SERLOCK_DIR;

std::string current_dir() {
    std::lock_guard<std::mutex> g(dir_mutex);
    return lockdir;
}

// "/dev/ttyS0" gives "ttyS0"; deeper device paths ("/dev/serial/by-id/x")
// keep their parts joined by "_" so the lock name stays one file name.
std::string lock_stem(const char *device) {
    std::string stem = device;
    if (stem.compare(0, 5, "/dev/") == 0)
        stem.erase(0, 5);
    else
        stem.erase(0, stem.find_first_not_of('/') == std::string::npos
                          ? stem.size()
                          : stem.find_first_not_of('/'));
    for (char &c : stem)
        if (c == '/') c = '_';
    return stem;
}

// Deletes a stale lock file, but only a plain file: never follows a link
// planted in the lock directory.
void remove_stale(const char *name) {
    struct stat st;
    if (lstat(name, &st) == 0 && S_ISREG(st.st_mode)) unlink(name);
}

// Holds an exclusive lock on the lock directory itself while a lock file is
// read, judged stale, deleted and created. Without it a process that found
// a dead pid would delete the file by name after another process had already
// replaced it with its own live lock, and both would own the device. A
// directory that cannot be opened leaves the old, unguarded behaviour.
class dir_guard {
public:
    dir_guard() : fd_(open(current_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0)
            while (flock(fd_, LOCK_EX) == -1 && errno == EINTR) {
            }
    }
    ~dir_guard() {
        if (fd_ >= 0) close(fd_);  // releases the lock
    }
    dir_guard(const dir_guard &) = delete;
    dir_guard &operator=(const dir_guard &) = delete;

private:
    int fd_;
};

// is_locked without the directory lock; the caller holds it.
int is_locked_guarded(const char *device) {
    char name[SERLOCK_NAME_MAX];
    if (get_lock_name(device, name, sizeof(name)) != 0) return -1;
    if (access(name, R_OK) != 0 && errno == ENOENT) return 0;
    const int fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Unreadable or a link where the lock should be: treat as held, never
        // remove what we cannot inspect.
        return errno == ENOENT ? 0 : 1;
    }
    close(fd);
    const pid_t pid = get_lock_pid(device);
    if (pid < 0) return 1;
    if (pid > 0) {
        if (kill(pid, 0) == 0 || errno == EPERM) return 1;
    }
    xlog(XLOG_GENERAL + XLOG_INFO, "%s: removing stale lock file `%s' of pid %d\n", "is_locked",
         name, static_cast<int>(pid));
    remove_stale(name);
    return 0;
}

}  // namespace

extern "C" void serlock_set_dir(const char *dir) {
    std::lock_guard<std::mutex> g(dir_mutex);
    lockdir = dir != nullptr ? dir : SERLOCK_DIR;
}

extern "C" int get_lock_name(const char *device, char *buf, size_t size) {
    if (device == nullptr || buf == nullptr || size == 0) return -1;
    struct stat st;
    if (stat(device, &st) != 0) return -1;
    const std::string stem = lock_stem(device);
    if (stem.empty()) return -1;
    const std::string name = current_dir() + "/LCK.." + stem;
    if (name.size() + 1 > size) return -1;
    memcpy(buf, name.c_str(), name.size() + 1);
    return 0;
}

extern "C" pid_t get_lock_pid(const char *device) {
    char name[SERLOCK_NAME_MAX];
    if (get_lock_name(device, name, sizeof(name)) != 0) return -1;
    const int fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    FILE *fp = fdopen(fd, "r");
    if (fp == nullptr) {
        close(fd);
        return -1;
    }
    // Content that does not start with a number (garbage, a binary pid)
    // gives no pid, so the device reads as locked rather than stale.
    const int first = fskip_space(fp);
    uint32_t pid = 0;
    const int c = (first >= '0' && first <= '9') ? fget_int(fp, &pid) : EOF;
    fclose(fp);
    if (c == EOF || pid > 0x7fffffffu) return -1;
    return static_cast<pid_t>(pid);
}

extern "C" int is_locked(const char *device) {
    dir_guard guard;
    return is_locked_guarded(device);
}

extern "C" int create_lock(const char *device) {
    dir_guard guard;
    if (is_locked_guarded(device) != 0) return -1;
    char name[SERLOCK_NAME_MAX];
    if (get_lock_name(device, name, sizeof(name)) != 0) return -1;
    // O_EXCL: a racing process that created the file since the test wins;
    // O_NOFOLLOW: a planted link never makes us write elsewhere.
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        xlog(XLOG_GENERAL + XLOG_ERROR, "%s: can't create lock file `%s', errno %d\n", __func__,
             name, errno);
        return -1;
    }
    fchmod(fd, 0644);  // independent of the umask, so other programs can read it
    char text[32];
    const int len = snprintf(text, sizeof(text), "%10ld\n", static_cast<long>(getpid()));
    const ssize_t written = write(fd, text, static_cast<size_t>(len));
    close(fd);
    if (len != 11 || written != len) {
        unlink(name);
        return -1;
    }
    return 0;
}

extern "C" void remove_lock(const char *device) {
    char name[SERLOCK_NAME_MAX];
    if (get_lock_name(device, name, sizeof(name)) != 0) return;
    unlink(name);
}
