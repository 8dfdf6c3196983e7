// The daily cleanup of the legacy spool tree: stale files are aged out
// wherever they lie in a walk, directly in its start directory too.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/settings.h"
#include "store/dirinfo.h"
#include "store/spool.h"
#include "store_fixture.h"

namespace fs = std::filesystem;

namespace {

class PersistCleanup : public storetest::StoreFixture {
protected:
    int saved_persist = 0;
    void SetUp() override {
        StoreFixture::SetUp();
        saved_persist = persistfiles;
        persistfiles = 1;
        dirinfo_init();
        persist_cleanup_reset();
    }
    void TearDown() override {
        dirinfo_clear();
        persistfiles = saved_persist;
        StoreFixture::TearDown();
    }
    // A spool file whose modification time lies days in the past.
    std::string put(const std::string &rel, int days) {
        const std::string path = spool + "/" + rel;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "x\n";
        struct timeval tv[2];
        tv[0].tv_sec = tv[1].tv_sec = time(nullptr) - days * 86400L;
        tv[0].tv_usec = tv[1].tv_usec = 0;
        lutimes(path.c_str(), tv);
        return path;
    }
};

TEST_F(PersistCleanup, FilesDirectlyInEveryWalkedDirectoryAgeOut) {
    struct Case {
        std::string rel;
        int days;
        bool stays;
    };
    const Case cases[] = {
        {"qe/qe-1.dat", 11, false},     {"qe/qe-2.dat", 9, true},
        {"dlr/dlr-1.dat", 11, false},   {"dlr/dlr-2.dat", 9, true},
        {"dlr_in/in-1.dat", 32, false}, {"dlr_in/in-2.dat", 30, true},
        {"trans/t-1.dat", 11, false},   {"trans/t-2.dat", 9, true},
        {"sat/s-1.dat", 4, false},      {"sat/s-2.dat", 2, true},
        {"qe/000/qe-3.dat", 11, false}, {"qe/000/qe-4.dat", 9, true},
        {"other.dat", 400, true},  // beside the walked directories: not the cleanup's
    };
    for (const Case &c : cases) put(c.rel, c.days);
    persist_cleanup();
    for (const Case &c : cases) EXPECT_EQ(fs::exists(spool + "/" + c.rel), c.stays) << c.rel;
}

}  // namespace
