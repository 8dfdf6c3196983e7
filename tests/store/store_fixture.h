// Shared fixture of the store tests: the configuration fixture's private
// VORNDIR, with its "spool" directory installed as the daemon's spool
// directory, so every store file lands in a fresh temporary tree. The
// directories the test program had before come back at the end: a suite's
// own spool directory must outlive the tests that borrow the setting.
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "../daemon/conf_fixture.h"
#include "daemon/vornd.h"

namespace storetest {

class StoreFixture : public conftest::ConfFixture {
protected:
    std::string spool;

    void SetUp() override {
        conftest::ConfFixture::SetUp();
        spool = dir + "/spool";
        mkdir(spool.c_str(), 0700);
        had_spooldir_ = spooldir != nullptr;
        if (had_spooldir_) saved_spooldir_ = spooldir;
        had_vorndir_ = vorndir != nullptr;
        if (had_vorndir_) saved_vorndir_ = vorndir;
        free(spooldir);
        spooldir = strdup(spool.c_str());
        free(vorndir);
        vorndir = strdup(dir.c_str());
        seqno_start = -1;
    }

    void TearDown() override {
        free(spooldir);
        spooldir = had_spooldir_ ? strdup(saved_spooldir_.c_str()) : nullptr;
        free(vorndir);
        vorndir = had_vorndir_ ? strdup(saved_vorndir_.c_str()) : nullptr;
        seqno_start = -1;
        conftest::ConfFixture::TearDown();
    }

    bool exists(const std::string &path) const {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    mode_t mode_of(const std::string &path) const {
        struct stat st {};
        stat(path.c_str(), &st);
        return st.st_mode & 07777;
    }

private:
    bool had_spooldir_ = false, had_vorndir_ = false;
    std::string saved_spooldir_, saved_vorndir_;
};

}  // namespace storetest
