/*
 * Checks the lock files that reserve a serial device. A lock file holds its owner's process id,
 * and whether that process still exists decides between locked and stale. The fixture points the
 * lock directory at a temporary one and uses a device that exists everywhere, so the tests can
 * plant files of their own and look at what the functions leave behind. The last test lets several
 * processes compete for one stale lock and coordinates them through pipes.
 */
#include "foundation/serlock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

class Serlock : public ::testing::Test {
protected:
    std::string dir, device;
    void SetUp() override {
        char tmpl[] = "/tmp/vornlockXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(mkdir((dir + "/lock").c_str(), 0755), 0);
        // The lock directory is a process-wide setting; TearDown resets it before the directory is
        // deleted.
        serlock_set_dir((dir + "/lock").c_str());
        // A stand-in device: only its existence matters.
        device = "/dev/null";
    }
    void TearDown() override {
        serlock_set_dir(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // The file name is a fixed prefix plus the last part of the device path, here "null".
    std::string lockfile() const { return dir + "/lock/LCK..null"; }
    void write_lock(const std::string &content) const { std::ofstream(lockfile()) << content; }
    std::string read_lock() const {
        std::ifstream in(lockfile());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// Gives the id of a process that has ended. The wait matters: until it is reaped, the child is a
// zombie whose id still counts as existing. _exit keeps the child from running the test program's
// exit handlers.
pid_t dead_pid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

}  // namespace

TEST_F(Serlock, LockNames) {
    char buf[256];
    ASSERT_EQ(get_lock_name("/dev/null", buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), lockfile());
    EXPECT_EQ(get_lock_name("/dev/does-not-exist", buf, sizeof(buf)), -1);
    // Five bytes cannot hold the path, so the call fails instead of cutting the name short.
    EXPECT_EQ(get_lock_name("/dev/null", buf, 5), -1);
    // Deeper device paths still give one file name inside the lock directory.
    ASSERT_EQ(get_lock_name(dir.c_str(), buf, sizeof(buf)), 0);
    const std::string name = buf;
    // The search starts behind dir and the six characters of "/lock/", where the file name begins;
    // a slash from there on would mean a subdirectory.
    EXPECT_EQ(name.find('/', dir.size() + 6), std::string::npos) << name;
}

TEST_F(Serlock, CreateWritesPidAndSecondOpenFails) {
    ASSERT_EQ(create_lock(device.c_str()), 0);
    char want[16];
    // The id is padded on the left to ten characters and followed by a line feed.
    snprintf(want, sizeof(want), "%10ld\n", static_cast<long>(getpid()));
    EXPECT_EQ(read_lock(), want);
    struct stat st;
    ASSERT_EQ(stat(lockfile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(get_lock_pid(device.c_str()), getpid());
    EXPECT_EQ(is_locked(device.c_str()), 1);  // our own pid reads as locked
    EXPECT_EQ(create_lock(device.c_str()), -1);
    remove_lock(device.c_str());
    EXPECT_EQ(is_locked(device.c_str()), 0);
}

TEST_F(Serlock, StaleLockIsRemoved) {
    char text[16];
    snprintf(text, sizeof(text), "%10ld\n", static_cast<long>(dead_pid()));
    write_lock(text);
    EXPECT_EQ(is_locked(device.c_str()), 0);
    EXPECT_NE(access(lockfile().c_str(), F_OK), 0);
    // The is_locked call above already deleted the stale file, so it is planted again to see
    // create_lock take it over by itself.
    write_lock(text);
    EXPECT_EQ(create_lock(device.c_str()), 0);
    EXPECT_EQ(get_lock_pid(device.c_str()), getpid());
    write_lock("         0\n");  // pid 0: stale
    EXPECT_EQ(is_locked(device.c_str()), 0);
}

TEST_F(Serlock, GarbageReadsAsLocked) {
    write_lock("garbage");
    // Content without a readable process id counts as locked, and the file stays as it was.
    EXPECT_EQ(is_locked(device.c_str()), 1);
    EXPECT_EQ(create_lock(device.c_str()), -1);
    EXPECT_EQ(read_lock(), "garbage");
}

TEST_F(Serlock, PlantedLinkIsNeverFollowed) {
    const std::string target = dir + "/target";
    std::ofstream(target) << "keep";
    ASSERT_EQ(symlink(target.c_str(), lockfile().c_str()), 0);
    EXPECT_EQ(is_locked(device.c_str()), 1);
    EXPECT_EQ(create_lock(device.c_str()), -1);
    std::ifstream in(target);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
}

TEST_F(Serlock, MissingDevice) {
    // -1 tells a missing device from an unlocked one (0), and no lock file is left for it.
    EXPECT_EQ(is_locked("/dev/vorn-no-such-device"), -1);
    EXPECT_EQ(create_lock("/dev/vorn-no-such-device"), -1);
    EXPECT_EQ(get_lock_pid("/dev/vorn-no-such-device"), -1);
    EXPECT_NE(access((dir + "/lock/LCK..vorn-no-such-device").c_str(), F_OK), 0);
}

// Six processes find the same stale lock at once. Each may judge it stale,
// but only one may end up owning the device: the owners stay alive until
// every contender has answered, so a second success is a double lock, not a
// lock taken over from an owner that had already gone.
TEST_F(Serlock, RaceOnAStaleLockHasOneWinner) {
    constexpr int CONTENDERS = 6;
    constexpr int ROUNDS = 3;
    for (int round = 0; round < ROUNDS; round++) {
        char text[16];
        snprintf(text, sizeof(text), "%10ld\n", static_cast<long>(dead_pid()));
        write_lock(text);
        // No byte travels through go and release: closing the write end is the signal, since it
        // ends the reads of all waiting children at once. answers carries one character from each
        // contender.
        int go[2], answers[2], release[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(answers), 0);
        ASSERT_EQ(pipe(release), 0);
        std::vector<pid_t> kids;
        for (int i = 0; i < CONTENDERS; i++) {
            const pid_t pid = fork();
            ASSERT_NE(pid, -1);
            if (pid == 0) {
                // A child that kept its own copy of the write end would never see the end of the
                // pipe.
                close(go[1]);
                close(answers[0]);
                close(release[1]);
                char c;
                if (read(go[0], &c, 1) != 0) _exit(2);
                const char got = create_lock(device.c_str()) == 0 ? '1' : '0';
                if (write(answers[1], &got, 1) != 1) _exit(2);
                // Staying alive here keeps the winner's process id valid while the others still
                // judge the lock.
                if (read(release[0], &c, 1) != 0) _exit(2);
                _exit(0);
            }
            kids.push_back(pid);
        }
        close(go[0]);
        // With the parent's copy closed, the loop below also ends when a child dies without
        // answering.
        close(answers[1]);
        close(release[0]);
        close(go[1]);  // all start now
        int won = 0, answered = 0;
        char c;
        while (answered < CONTENDERS && read(answers[0], &c, 1) == 1) {
            answered++;
            won += c == '1';
        }
        // The owner is read while the children still wait on release, so its process is alive at
        // this point.
        const pid_t owner = get_lock_pid(device.c_str());
        close(release[1]);
        close(answers[0]);
        // The children are reaped before the assertions, so a failing round leaves no zombies.
        for (pid_t pid : kids) waitpid(pid, nullptr, 0);
        ASSERT_EQ(answered, CONTENDERS) << "round " << round;
        ASSERT_EQ(won, 1) << "round " << round;
        EXPECT_NE(std::find(kids.begin(), kids.end(), owner), kids.end()) << "round " << round;
        remove_lock(device.c_str());
    }
}
