// The library registry's owner and permission check: what another user
// could change is never loaded, and what gets loaded is the very file that
// was checked, whatever a moving link names a moment later.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "conntest.h"
#include "foundation/dll.h"

namespace {

class DllCheck : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dllcheck.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A copy of one of the two test libraries at name (below the folder).
    std::string lib(const char *which, const std::string &name, mode_t mode = 0755) {
        const std::string path = dir_ + "/" + name;
        std::filesystem::copy_file(which, path);
        chmod(path.c_str(), mode);
        return path;
    }
    std::string folder(const std::string &name, mode_t mode) {
        const std::string path = dir_ + "/" + name;
        mkdir(path.c_str(), 0700);
        chmod(path.c_str(), mode);
        return path;
    }
    static std::string mark_of(dll_t *d) {
        auto f = reinterpret_cast<const char *(*)()>(dll_sym(d, "mark"));
        return f != nullptr ? f() : "";
    }

    std::string dir_;
};

TEST_F(DllCheck, RulesForTheFileAndEveryDirectoryAbove) {
    const bool root = geteuid() == 0;
    folder("open", 0777);
    folder("group", 0775);
    folder("pub", 01777);
    folder("pub/mine", 0755);
    mkfifo((dir_ + "/fifo.so").c_str(), 0600);
    struct Case {
        const char *what;
        std::string path;
        const char *why;  // null: loaded
    };
    std::vector<Case> cases = {
        {"sound", lib(VORN_MARK_GOOD, "ok.so"), nullptr},
        {"writable by others", lib(VORN_MARK_GOOD, "wo.so", 0757), "writable by group or others"},
        {"writable by the group", lib(VORN_MARK_GOOD, "wg.so", 0775),
         "writable by group or others"},
        {"in a directory others may write", lib(VORN_MARK_GOOD, "open/x.so"),
         "a directory on its path is writable by others"},
        {"in a directory the group may write", lib(VORN_MARK_GOOD, "group/x.so"),
         "a directory on its path is writable by others"},
        {"in a sticky shared directory", lib(VORN_MARK_GOOD, "pub/x.so"), nullptr},
        {"below a sticky shared directory", lib(VORN_MARK_GOOD, "pub/mine/x.so"), nullptr},
        {"a FIFO (never waited on)", dir_ + "/fifo.so", "not a regular file"},
        {"a directory", dir_ + "/open", "not a regular file"},
        {"missing", dir_ + "/none.so", "it does not exist"},
    };
    if (root) {
        const std::string theirs = lib(VORN_MARK_GOOD, "theirs.so");
        EXPECT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        cases.push_back({"owned by another user", theirs, "foreign owner"});
        const std::string sub = folder("pub/theirs", 0755);
        const std::string below = lib(VORN_MARK_GOOD, "pub/theirs/x.so");
        EXPECT_EQ(chown(sub.c_str(), 65534, 65534), 0);
        cases.push_back(
            {"in another user's directory", below, "a directory on its path has a foreign owner"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const char *why = "unset";
        const int fd = dll_trusted_open(c.path.c_str(), &why);
        if (fd >= 0) close(fd);
        log_lines log;
        dll_t *d = dll_open(c.path.c_str());
        const std::string logged = log.stop();
        if (c.why == nullptr) {
            EXPECT_GE(fd, 3);
            ASSERT_NE(d, nullptr) << dll_error();
            EXPECT_EQ(mark_of(d), "good");
            dll_close(d);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_STREQ(why, c.why);
            EXPECT_EQ(d, nullptr);
            EXPECT_NE(logged.find("dll_open: library `" + c.path + "' refused: " + c.why),
                      std::string::npos)
                << logged;
        }
    }
}

// A link that keeps moving between a sound library and one others may
// write (as another user's link in a shared directory would): every load
// either refuses or loads the sound one, never the other.
TEST_F(DllCheck, MovingLinkLoadsOnlyWhatWasChecked) {
    const std::string good = lib(VORN_MARK_GOOD, "good.so");
    const std::string evil = lib(VORN_MARK_EVIL, "evil.so", 0666);
    const std::string pub = folder("pub", 01777);
    const std::string link = pub + "/plug.so", spare = pub + "/.plug.so";
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    std::atomic<bool> moving{true};
    std::thread mover([&] {
        for (bool to_evil = true; moving; to_evil = !to_evil) {
            unlink(spare.c_str());
            if (symlink((to_evil ? evil : good).c_str(), spare.c_str()) == 0)
                rename(spare.c_str(), link.c_str());
        }
    });
    int loaded = 0, refused = 0;
    std::string wrong;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int i = 0; i < 300 && std::chrono::steady_clock::now() < until; i++) {
        dll_t *d = dll_open(link.c_str());
        if (d == nullptr) {
            refused++;
            continue;
        }
        loaded++;
        if (mark_of(d) != "good") wrong = mark_of(d);
        dll_close(d);
    }
    moving = false;
    mover.join();
    EXPECT_EQ(wrong, "") << "the library others may write was loaded";
    EXPECT_GT(loaded + refused, 0);
}

// The loader knows a library by its descriptor's name: while one stays
// loaded, that name must never come to stand for another file, or opening
// the other would hand back the first.
TEST_F(DllCheck, DescriptorNamesOfLoadedLibrariesAreNotReused) {
    const std::string good = lib(VORN_MARK_GOOD, "good.so");
    const std::string other = lib(VORN_MARK_EVIL, "other.so");
    const std::string alias = dir_ + "/alias.so";
    ASSERT_EQ(symlink(good.c_str(), alias.c_str()), 0);
    dll_t *first = dll_open(good.c_str());
    dll_t *second = dll_open(alias.c_str());  // the same file under another entry
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(mark_of(second), "good");
    dll_close(second);  // the file stays loaded through the first entry
    for (int i = 0; i < 3; i++) {
        dll_t *d = dll_open(other.c_str());
        ASSERT_NE(d, nullptr) << dll_error();
        EXPECT_EQ(mark_of(d), "evil");
        dll_close(d);
    }
    dll_close(first);
}

}  // namespace
