// A small tmpfs of a test's own, to run stores and daemons on a disk that
// fills up: mounted on a fresh directory under /tmp, filled to its last
// byte on demand, and unmounted and removed with the object. Mounting needs
// root; without it ok() is false and error() says why.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testsupport {

class SmallTmpfs {
public:
    explicit SmallTmpfs(size_t bytes) {
        char tmpl[] = "/tmp/vorn-full-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            error_ = std::string("mkdtemp: ") + strerror(errno);
            return;
        }
        dir_ = tmpl;
        const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
        if (mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
            error_ = std::string("mount tmpfs: ") + strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallTmpfs() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    SmallTmpfs(const SmallTmpfs &) = delete;
    SmallTmpfs &operator=(const SmallTmpfs &) = delete;

    bool ok() const { return mounted_; }
    const std::string &error() const { return error_; }
    const std::string &dir() const { return dir_; }

    // Takes every free byte into one file; true once a write met ENOSPC.
    bool fill() {
        const std::string path = dir_ + "/filler";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        static char block[65536];
        bool full = false;
        for (size_t chunk = sizeof block; chunk > 0 && !full; chunk /= 2) {
            for (;;) {
                ssize_t n = write(fd, block, chunk);
                if (n < 0 && errno == ENOSPC) break;
                if (n < 0 && errno != EINTR) {
                    close(fd);
                    return false;
                }
            }
            if (chunk == 1) full = true;
        }
        close(fd);
        return full;
    }
    // Takes every free byte but about left of them (the last block of the
    // filler is given back whole); true once filled.
    bool fill_leaving(size_t left) {
        if (!fill()) return false;
        const std::string path = dir_ + "/filler";
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return false;
        const off_t keep =
            st.st_size > static_cast<off_t>(left) ? st.st_size - static_cast<off_t>(left) : 0;
        return truncate(path.c_str(), keep) == 0;
    }
    // Gives the filled space back.
    void unfill() { unlink((dir_ + "/filler").c_str()); }

private:
    std::string dir_, error_;
    bool mounted_ = false;
};

}  // namespace testsupport
