// The fork helper with real processes: each test forks a helper from this
// program (which stands for the daemon), asks it for workers over the wire
// and has them run shell scripts from a temporary directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "ixo/deadproc.h"
#include "plugins/ixo.h"

namespace {

struct run_result_t {
    int pid = -1;
    int status = -1;
    std::string output;
};

class IxoHelper : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ixotest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ixo_timing.output_tail_ms = 300;
        ixo_timing.shutdown_step_ms = 100;
        ASSERT_EQ(ixohelper_init(), 0);
        ASSERT_GT(ixohelper_getpid(), 0);
    }
    void TearDown() override {
        if (fd_ >= 0) {
            ixohelper_stop_one(fd_);
            close(fd_);
        }
        ixohelper_shutdown();
        EXPECT_EQ(ixohelper_getpid(), -1);
        std::string cmd = "rm -rf " + dir_;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    std::string script(const std::string &name, const std::string &body) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
        return path;
    }

    // Connects and forks a worker; its pid.
    int fork_worker() {
        fd_ = ixohelper_connect();
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(ixohelper_writebyte(fd_, IXO_CMD_FORK), 0);
        return ixohelper_readint(fd_, 5000);
    }

    int set_path(const std::string &path) {
        EXPECT_EQ(ixohelper_writebyte(fd_, IXO_CMD_PATH), 0);
        EXPECT_EQ(ixohelper_writebuf(fd_, path.data(), static_cast<int>(path.size())), 0);
        return ixohelper_readint(fd_, 5000);
    }

    run_result_t run(const std::string &input, int status_ms = 10000) {
        run_result_t r;
        EXPECT_EQ(ixohelper_writebyte(fd_, IXO_CMD_RUN), 0);
        EXPECT_EQ(ixohelper_writebuf(fd_, input.data(), static_cast<int>(input.size())), 0);
        r.pid = ixohelper_readint(fd_, 5000);
        if (r.pid < 0) return r;
        r.status = ixohelper_readint(fd_, status_ms);
        if (r.status == -1) {
            // The program's group, as the instance does at its time limit.
            kill(-r.pid, SIGKILL);
            r.status = ixohelper_readint(fd_, 5000);
        }
        int n = ixohelper_readint(fd_, 20000);
        if (n > 0) {
            r.output.resize(static_cast<size_t>(n));
            if (ixohelper_readn(fd_, r.output.data(), n, 20000) != 0) r.output.clear();
        }
        return r;
    }

    std::string dir_;
    int fd_ = -1;
};

TEST_F(IxoHelper, RunsProgramWithInputAndReportsItsStatus) {
    int worker = fork_worker();
    ASSERT_GT(worker, 0);
    EXPECT_EQ(set_path(script("echo.sh", "cat; echo \"argv0=$0 args=$#\"")), worker);
    run_result_t r = run("1\t42\n16\t414243\n");
    ASSERT_GT(r.pid, 0);
    EXPECT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_EQ(r.output, "1\t42\n16\t414243\nargv0=" + dir_ + "/echo.sh args=0\n");
}

TEST_F(IxoHelper, ExitCodesSignalsAndMissingPrograms) {
    ASSERT_GT(fork_worker(), 0);
    struct {
        const char *body;
        bool exited;
        int code;
    } cases[] = {
        {"exit 0", true, 0},
        {"exit 1", true, 1},
        {"exit 2", true, 2},
        {"exit 9", true, 9},
        {"kill -9 $$", false, SIGKILL},
    };
    int i = 0;
    for (const auto &c : cases) {
        set_path(script("s" + std::to_string(i++) + ".sh", c.body));
        run_result_t r = run("x");
        SCOPED_TRACE(c.body);
        ASSERT_GT(r.pid, 0);
        EXPECT_EQ(WIFEXITED(r.status), c.exited);
        if (c.exited)
            EXPECT_EQ(WEXITSTATUS(r.status), c.code);
        else
            EXPECT_EQ(WTERMSIG(r.status), c.code);
    }
    // A program that is not there, or not executable: exit code 127.
    set_path(dir_ + "/missing.sh");
    run_result_t r = run("x");
    EXPECT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 127);
    std::string plain = dir_ + "/plain.sh";
    std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
    set_path(plain);
    r = run("x");
    EXPECT_EQ(WEXITSTATUS(r.status), 127);
}

// A program another user owns or may change, or one lying where others may
// swap it, never runs with the daemon's rights: it is refused like a missing
// one. A program reached through another user's link in a shared sticky
// directory runs when what it reaches is sound.
TEST_F(IxoHelper, ProgramsOthersCouldChangeAreRefused) {
    ASSERT_GT(fork_worker(), 0);
    const bool root = geteuid() == 0;
    mkdir((dir_ + "/open").c_str(), 0755);
    chmod((dir_ + "/open").c_str(), 0777);
    mkdir((dir_ + "/pub").c_str(), 0755);
    chmod((dir_ + "/pub").c_str(), 01777);
    struct Case {
        const char *what;
        std::string name;  // below dir_
        mode_t mode;
        bool foreign;  // owned by another user (needs root)
        bool runs;
    };
    const Case cases[] = {
        {"writable by others", "w-other.sh", 0757, false, false},
        {"writable by the group", "w-group.sh", 0775, false, false},
        {"in a directory others may write", "open/p.sh", 0755, false, false},
        {"in a sticky shared directory", "pub/p.sh", 0755, false, true},
        {"owned by another user", "theirs.sh", 0755, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.foreign && !root) continue;
        const std::string mark = dir_ + "/ran-" + std::to_string(&c - cases);
        const std::string path = script(c.name, "echo ran > " + mark);
        chmod(path.c_str(), c.mode);
        if (c.foreign) {
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        }
        set_path(path);
        run_result_t r = run("x");
        ASSERT_GT(r.pid, 0);
        EXPECT_TRUE(WIFEXITED(r.status));
        EXPECT_EQ(WEXITSTATUS(r.status), c.runs ? 0 : 127);
        EXPECT_EQ(access(mark.c_str(), F_OK) == 0, c.runs);
    }
    if (!root) return;
    // Another user's link in the sticky directory: the program it reaches
    // runs (under that program's own name); the other user's program never.
    const std::string good = script("good.sh", "echo \"$0\"");
    const std::string evil = script("evil.sh", "echo evil");
    ASSERT_EQ(chown(evil.c_str(), 65534, 65534), 0);
    for (const auto &[target, out] :
         {std::pair{good, good + "\n"}, std::pair{evil, std::string()}}) {
        const std::string link = dir_ + "/pub/link-" + std::to_string(out.size());
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
        set_path(link);
        run_result_t r = run("x");
        EXPECT_EQ(WEXITSTATUS(r.status), out.empty() ? 127 : 0);
        EXPECT_EQ(r.output, out);
    }
}

TEST_F(IxoHelper, LargeInputAndOutputCrossIntact) {
    ASSERT_GT(fork_worker(), 0);
    // cat writes before it has read everything: input and output must move
    // together or both pipes fill up.
    set_path(script("cat.sh", "exec cat"));
    std::string input;
    for (int i = 0; input.size() < 200 * 1024; i++) input += std::to_string(i) + "\n";
    run_result_t r = run(input);
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_EQ(r.output.size(), input.size());
    EXPECT_TRUE(r.output == input);
}

TEST_F(IxoHelper, FloodingProgramIsCutAtTheLimit) {
    ASSERT_GT(fork_worker(), 0);
    set_path(script("flood.sh", "head -c 268435456 /dev/zero; exit 0"));
    run_result_t r = run("x", 60000);
    EXPECT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_EQ(static_cast<int>(r.output.size()), IXO_OUTPUT_MAX);
}

TEST_F(IxoHelper, GrandchildHoldingOutputDoesNotHangTheRun) {
    ASSERT_GT(fork_worker(), 0);
    set_path(script("bg.sh", "echo started; sleep 30 & exit 0"));
    auto t0 = std::chrono::steady_clock::now();
    run_result_t r = run("x");
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_EQ(r.output, "started\n");
    EXPECT_LT(took, std::chrono::seconds(5));
    // The left-over sleep belongs to the program's group.
    kill(-r.pid, SIGKILL);
}

TEST_F(IxoHelper, HangingProgramIsKilledWithItsGroup) {
    ASSERT_GT(fork_worker(), 0);
    set_path(script("hang.sh", "echo before; sleep 40 & wait"));
    auto t0 = std::chrono::steady_clock::now();
    run_result_t r = run("x", 300);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_GT(r.pid, 0);
    EXPECT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), SIGKILL);
    EXPECT_EQ(r.output, "before\n");
    EXPECT_LT(took, std::chrono::seconds(5));
    // No member of the group is left (once init has reaped the orphan).
    int left = 0;
    for (int i = 0; i < 200 && (left = kill(-r.pid, 0)) == 0; i++) usleep(10000);
    EXPECT_EQ(left, -1);
    // The worker goes on serving.
    set_path(script("ok.sh", "exit 0"));
    EXPECT_EQ(WEXITSTATUS(run("x").status), 0);
}

TEST_F(IxoHelper, ProgramsDoNotSeeConfigurationOverrides) {
    // Programs get the daemon's environment as it was when the helper
    // started: start it again with the variables set.
    ixohelper_shutdown();
    setenv("VORN_DB_main__PASSWORD", "secret", 1);
    setenv("IXOTEST_PLAIN", "kept", 1);
    ASSERT_EQ(ixohelper_init(), 0);
    unsetenv("VORN_DB_main__PASSWORD");
    unsetenv("IXOTEST_PLAIN");
    ASSERT_GT(fork_worker(), 0);
    set_path(script("env.sh", "env"));
    run_result_t r = run("x");
    EXPECT_EQ(r.output.find("VORN_"), std::string::npos);
    EXPECT_NE(r.output.find("IXOTEST_PLAIN=kept"), std::string::npos);
}

TEST_F(IxoHelper, NoSocketOrDescriptorOfTheDaemonLeaksIntoPrograms) {
    ASSERT_GT(fork_worker(), 0);
    set_path(script("fds.sh", "for f in /proc/$$/fd/*; do readlink $f; done"));
    run_result_t r = run("x");
    EXPECT_FALSE(r.output.empty());
    EXPECT_EQ(r.output.find("socket:"), std::string::npos) << r.output;
}

TEST_F(IxoHelper, ForeignProcessIsClosedBeforeAByteIsRead) {
    // A child of this program is not the daemon: it may connect, but the
    // helper closes the connection without forking a worker.
    pid_t child = fork();
    if (child == 0) {
        int s = ixohelper_connect();
        if (s < 0) _exit(10);
        if (ixohelper_writebyte(s, IXO_CMD_FORK) != 0) _exit(0);
        int pid = ixohelper_readint(s, 5000);
        _exit(pid < 0 ? 0 : 11);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The daemon itself is still served.
    EXPECT_GT(fork_worker(), 0);
}

TEST_F(IxoHelper, DeadWorkerFailsTheNextCommand) {
    int worker = fork_worker();
    ASSERT_GT(worker, 0);
    set_path(script("ok.sh", "exit 0"));
    kill(worker, SIGKILL);
    // The worker is a child of the helper; wait until it is gone.
    for (int i = 0; i < 500 && !vorntest::process_ended(worker); i++) usleep(10000);
    ASSERT_TRUE(vorntest::process_ended(worker));
    // The write fails at once unless the helper still held its copy of the
    // connection at the kill; then the answer never comes.
    bool failed = ixohelper_writebyte(fd_, IXO_CMD_RUN) != 0;
    if (!failed) failed = ixohelper_writebuf(fd_, "x", 1) != 0 || ixohelper_readint(fd_, 2000) < 0;
    EXPECT_TRUE(failed);
    pid_t fd_pid = -1;
    ixo_killhelper(&fd_, &fd_pid);
    EXPECT_EQ(fd_, -1);
    // A new worker serves the next entry.
    EXPECT_GT(fork_worker(), 0);
    set_path(script("ok.sh", "exit 0"));
    EXPECT_EQ(WEXITSTATUS(run("x").status), 0);
}

TEST_F(IxoHelper, StopWaitsForRunningWorkersThenKillsTheHelper) {
    ASSERT_GT(fork_worker(), 0);
    // The worker stays connected: after the stop byte the helper waits for
    // it, and the daemon's wait ends with a kill.
    ixo_timing.shutdown_tries = 3;
    pid_t helper = ixohelper_getpid();
    auto t0 = std::chrono::steady_clock::now();
    ixohelper_shutdown();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_TRUE(vorntest::process_ended(helper));
    EXPECT_EQ(ixohelper_connect(), -1);
    ixo_timing.shutdown_tries = 15;
}

}  // namespace
