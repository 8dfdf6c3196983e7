// Shared fixture of the log tests: a private log directory, a fake wall
// clock and monotonic clock, UTC as the local zone.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/logpriv.h"

namespace logtest {

inline time_t fake_secs = 0;
// advance() leaves the microseconds alone; a test that wants another fraction assigns it here.
inline long fake_usecs = 0;
inline time_t fake_mono = 1000;

inline void fake_wall(time_t *secs, long *usecs) {
    *secs = fake_secs;
    *usecs = fake_usecs;
}
inline time_t fake_monotonic() {
    return fake_mono;
}
// Time passing: both clocks move (a clock step moves fake_secs alone).
inline void advance(time_t secs) {
    fake_secs += secs;
    fake_mono += secs;
}

// Seconds since the epoch of a UTC calendar time.
inline time_t utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0, so December 2026 is stored as 126 and
    // 11; timegm reads the fields as UTC whatever TZ says.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

inline std::string thread_hex() {
    const pthread_t self = pthread_self();
    unsigned char bytes[8] = {};
    // The bytes are taken in memory order, so on a little-endian machine the lowest byte comes
    // first; a pthread_t shorter than 8 bytes leaves zeros at the end.
    memcpy(bytes, &self, sizeof(self) < 8 ? sizeof(self) : 8);
    char hex[17];
    // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
    // hex[16], hence the 17 bytes.
    for (int i = 0; i < 8; i++) snprintf(hex + 2 * i, 3, "%02X", bytes[i]);
    return hex;
}

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// getline drops the newline, so a text of two terminated lines gives two entries and no empty
// third.
inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
}

class LogFixture : public ::testing::Test {
protected:
    std::string dir;
    std::string old_tz;
    bool had_tz = false;

    void SetUp() override {
        char tmpl[] = "/tmp/vornlogXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        const char *tz = getenv("TZ");
        had_tz = tz != nullptr;
        // Copied before setenv, which may overwrite what tz points to.
        if (had_tz) old_tz = tz;
        setenv("TZ", "UTC", 1);
        tzset();
        // Only the name is set: the log creates this subdirectory itself, with the mode that
        // FileAndDirectoryModes checks.
        setenv("VORNLOGDIR", (dir + "/log").c_str(), 1);
        fake_secs = utc(2026, 12, 13, 10, 20, 30);
        fake_usecs = 42;
        fake_mono = 1000;
        // The clocks go in before logserver_alloc, so the service starts at the fake time.
        log_set_clocks(fake_wall, fake_monotonic);
        logserver_alloc();
        logserver_initvalues_values(0, 1);
        log_update_rotate_values_text(nullptr, nullptr);
        log_setlevels_values(-1, -1, -1, -1, -1, 0, 0);
        log_set_stdout(0);
    }

    void TearDown() override {
        logserver_free();
        log_set_clocks(nullptr, nullptr);
        log_setlevels_values(-1, -1, -1, -1, -1, 0, 0);
        unsetenv("VORNLOGDIR");
        if (had_tz)
            setenv("TZ", old_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string path(const std::string &name) const { return dir + "/log/" + name; }
    std::string file(const std::string &name) const { return slurp(path(name)); }
};

}  // namespace logtest
