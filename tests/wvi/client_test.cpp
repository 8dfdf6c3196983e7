// Script-server processes against the stand-in server, forked for real:
// start contract, greeting, calls with their bounded waits, EXIT, and what
// an impostor on the abstract address or a hostile answer costs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "conntest.h"
#include "message/qsp.h"
#include "plugins/wvi/client.h"
#include "wvi_env.h"

using namespace wvitest;

namespace {

// Ends a test's server before the client is freed: an EXIT goes out first, then the memory. It
// also fits clients that never ran, because EXIT on a client without a process returns 0 and
// starts none, as FailedStarts checks.
struct client_deleter {
    void operator()(wvi_client_t *c) const {
        if (c == nullptr) return;
        std::unique_ptr<wvi_data_t> bye(wvi_data_create(WVI_CMD_EXIT));
        wvi_cmd(c, bye.get(), nullptr);
        wvi_client_free(c);
    }
};
typedef std::unique_ptr<wvi_client_t, client_deleter> client_ptr;

// The timeouts are set without naming a client, so they are shared state: SetUp puts in short ones
// and TearDown long ones, which keeps a value chosen inside one test from reaching the next. The
// tests vary the first value for the wait on an answer, the second for the grace after EXIT and
// the third for the gap between starts.
class WviClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qsp_init_options(); }
    void SetUp() override {
        wvi_client_set_timeouts(3000, 1000, 0);
        wvi_client_set_alive_timeout(10000);
    }
    void TearDown() override {
        wvi_client_set_timeouts(20000, 5000, 1000);
        wvi_client_set_alive_timeout(20000);
    }

    // Creating a client starts no process; that happens at wvi_start or at the first call. Scripts
    // default to the name "plug", so the address has to differ even between clients that share it.
    client_ptr client(const std::string &script, const char *name = "plug") {
        return client_ptr(wvi_client_create(stub_path(), name, script.c_str()));
    }
    // Sends one CALL and returns the result of wvi_cmd. With an answer pointer the record received
    // passes into its ownership; got starts as null, so a failed call also clears an answer left
    // from before.
    int call(wvi_client_t *c, std::unique_ptr<wvi_data_t> *answer = nullptr) {
        std::unique_ptr<wvi_data_t> d(wvi_data_create(WVI_CMD_CALL));
        d->function_name = "before_receive";
        wvi_data_t *got = nullptr;
        const int rc = wvi_cmd(c, d.get(), answer != nullptr ? &got : nullptr);
        if (answer != nullptr) answer->reset(got);
        return rc;
    }
    // Clients are locals of the test body, so they are destroyed, and their servers told to exit,
    // before this member is.
    TempDir dir;
};

// Signal 0 only tests whether the process exists. The check for a positive pid matters because
// kill takes 0 and negative numbers as process groups. A zombie still counts as existing, so false
// for a former child means it was reaped too.
bool alive(pid_t pid) {
    return pid > 0 && kill(pid, 0) == 0;
}

TEST_F(WviClient, StartFollowsTheProcessContract) {
    const std::string script = dir.script("a.pl", "mask 6\n");
    client_ptr c = client(script, "conn/url/x");
    ASSERT_NE(c, nullptr);
    // Slashes in the name become dashes, and the server gets the changed name as its last argument
    // below.
    EXPECT_EQ(c->name, "conn-url-x");
    EXPECT_EQ(c->url.compare(0, 11, "abstract://"), 0);
    client_ptr other = client(script);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(c->url, other->url);

    ASSERT_EQ(wvi_start(c.get()), 0);
    // The 6 comes from the script's "mask 6" line, so the server's greeting has been read by the
    // time wvi_start returns.
    EXPECT_EQ(c->function_mask, 6u);
    EXPECT_EQ(getpgid(c->pid), c->pid);  // a group of its own
    const std::vector<std::string> want_argv = {"vornperl", c->url, script, "conn-url-x"};
    EXPECT_EQ(trace_lines(script, "argv"), want_argv);
    const auto env = trace_lines(script, "env");
    ASSERT_EQ(env.size(), 2u);
    EXPECT_EQ(env[0].compare(0, 8, "VORNDIR="), 0);
    EXPECT_EQ(env[1], "VORN=1");
    EXPECT_EQ(trace_lines(script, "fds"), std::vector<std::string>{"1"});  // its trace only
    // Kept aside because the client sets its pid to 0 once the server has ended, and alive() below
    // needs the old number.
    const pid_t pid = c->pid;
    EXPECT_EQ(wvi_start(c.get()), 0);  // already running: no second process
    EXPECT_EQ(c->pid, pid);

    std::unique_ptr<wvi_data_t> bye(wvi_data_create(WVI_CMD_EXIT));
    EXPECT_EQ(wvi_cmd(c.get(), bye.get(), nullptr), 0);
    EXPECT_EQ(c->pid, 0);
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(trace_lines(script, "exit").size(), 0u);  // "exit" is a bare line
    EXPECT_NE(read_text(script + ".trace").find("\nexit\n"), std::string::npos);
}

TEST_F(WviClient, FailedStarts) {
    {
        // The program does not exist: creating the client still works, and the failure shows at
        // the first call as 1, with no pid left behind.
        const std::string script = dir.script("missing.pl", "");
        client_ptr c(
            wvi_client_create((dir.path() + "/no-such-server").c_str(), "m", script.c_str()));
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(call(c.get()), 1);
        EXPECT_EQ(c->pid, 0);
    }
    {
        // A server that reports 5 at its start makes the call itself return 5, so the caller sees
        // the server's own code and not a general 1.
        const std::string script = dir.script("five.pl", "mode alive5\n");
        client_ptr c = client(script);
        EXPECT_EQ(call(c.get()), 5);
        EXPECT_EQ(c->pid, 0);
        EXPECT_TRUE(received(script).empty());  // the command was not sent
    }
    {
        const std::string script = dir.script("silent.pl", "mode noalive\n");
        // Shorter than the 10000 of SetUp, since this case has to sit out the whole wait for a
        // greeting. The single pid line proves that the process did run and was given up for its
        // silence.
        wvi_client_set_alive_timeout(2000);
        client_ptr c = client(script);
        EXPECT_EQ(wvi_start(c.get()), 1);
        EXPECT_EQ(c->pid, 0);
        EXPECT_EQ(trace_lines(script, "pid").size(), 1u);
    }
    {
        // EXIT to a client that was never started succeeds without a fork; client_deleter depends
        // on this.
        const std::string script = dir.script("never.pl", "");
        client_ptr c = client(script);
        std::unique_ptr<wvi_data_t> bye(wvi_data_create(WVI_CMD_EXIT));
        EXPECT_EQ(wvi_cmd(c.get(), bye.get(), nullptr), 0);
        EXPECT_TRUE(read_text(script + ".trace").empty());  // no process was started
    }
}

// A script server that another user could change never starts: the
// program is checked once and that very file runs, so neither a copy
// writable by others nor one in a directory others may write gets a
// process, and the refusal says why. A sound copy starts as usual.
TEST_F(WviClient, ServerProgramOthersCouldChangeIsRefused) {
    // The mode given to mkdir is cut down by the umask, so chmod has to set the open permissions
    // afterwards.
    mkdir((dir.path() + "/open").c_str(), 0755);
    chmod((dir.path() + "/open").c_str(), 0777);
    struct Case {
        const char *what;
        std::string program;
        mode_t mode;
        const char *why;  // null: it starts
    };
    // Each refused case has one fault: 0757 adds write for others, 0775 adds it for the group, and
    // the third program is a plain 0755 whose directory alone is open.
    const Case cases[] = {
        {"writable by others", dir.path() + "/w-other", 0757, "writable by group or others"},
        {"writable by the group", dir.path() + "/w-group", 0775, "writable by group or others"},
        {"in a directory others may write", dir.path() + "/open/server", 0755,
         "a directory on its path is writable by others"},
        {"sound", dir.path() + "/sound", 0755, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets its own copy, since changing the mode of the shared stub would spoil the
        // other tests. The names must differ because copy_file fails on an existing target.
        std::filesystem::copy_file(stub_path(), c.program);
        chmod(c.program.c_str(), c.mode);
        const std::string script = dir.script(std::string(c.what) + ".pl", "mask 2\n");
        // Must exist before wvi_start, or the refusal would be logged before capturing begins.
        log_lines log;
        client_ptr cl(wvi_client_create(c.program.c_str(), "s", script.c_str()));
        ASSERT_NE(cl, nullptr);
        EXPECT_EQ(wvi_start(cl.get()), c.why != nullptr ? 1 : 0);
        const std::string logged = log.stop();
        if (c.why != nullptr) {
            EXPECT_EQ(cl->pid, 0);
            EXPECT_TRUE(read_text(script + ".trace").empty());  // nothing ran
            EXPECT_NE(logged.find("program `" + c.program + "' refused: " + c.why),
                      std::string::npos)
                << logged;
        } else {
            EXPECT_EQ(trace_lines(script, "pid").size(), 1u);
        }
    }
}

TEST_F(WviClient, CallAnswerCarriesResultAndMask) {
    std::unique_ptr<wvi_data_t> a(wvi_data_create(WVI_CMD_CALL_RESP));
    a->result = 3;
    // The prepared answer sets only the result, 3; the 18 expected in the answer's mask comes from
    // the script's mask line.
    const std::string script = dir.script("three.pl", "mask 18\n" + answer_line(a.get()));
    client_ptr c = client(script);
    std::unique_ptr<wvi_data_t> got;
    EXPECT_EQ(call(c.get(), &got), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->result, 3);
    EXPECT_EQ(got->function_mask, 18u);
    const auto sent = received(script);
    // Counted while the client still lives, so the EXIT sent by its deleter cannot be among the
    // messages.
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_NE(sent[0], nullptr);
    EXPECT_EQ(sent[0]->cmd, WVI_CMD_CALL);
    EXPECT_EQ(sent[0]->function_name, "before_receive");
}

TEST_F(WviClient, SilentServerCostsOneCall) {
    wvi_client_set_timeouts(300, -1, -1);
    const std::string script = dir.script("hang.pl", "mode hang\n");
    client_ptr c = client(script);
    // Started ahead of the call so that the time measured below holds the wait for the answer and
    // not the start of the process.
    ASSERT_EQ(wvi_start(c.get()), 0);
    const pid_t first = c->pid;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(call(c.get()), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(c->pid, 0);
    EXPECT_FALSE(alive(first));
    EXPECT_EQ(call(c.get()), 1);  // a new server, silent again
    // Two pid lines: the first server was ended after its silence and the second call started
    // another. This needs the gap between starts to be 0, as SetUp sets it.
    EXPECT_EQ(trace_lines(script, "pid").size(), 2u);
}

TEST_F(WviClient, RestartsAreSpacedOut) {
    // With a gap of 60000 the second and third calls come far too early for a restart. They fail
    // at once, and the one pid line shows that a crashing server cannot cause a fork per call.
    wvi_client_set_timeouts(-1, -1, 60000);
    const std::string script = dir.script("dies.pl", "mode exit\n");
    client_ptr c = client(script);
    EXPECT_EQ(call(c.get()), 1);  // started, then died on the call
    EXPECT_EQ(call(c.get()), 1);  // too soon: no second fork
    EXPECT_EQ(call(c.get()), 1);
    EXPECT_EQ(trace_lines(script, "pid").size(), 1u);
}

// Every mode makes the call fail without a record. They differ in what happens to the process:
// after "float" and "nonmap" the same server stays in use, after "big" it does not.
TEST_F(WviClient, HostileAnswersAreRefused) {
    struct {
        const char *mode;
        bool server_kept;
    } cases[] = {{"float", true}, {"nonmap", true}, {"big", false}};
    wvi_client_set_timeouts(1000, -1, -1);
    for (const auto &k : cases) {
        const std::string script =
            dir.script(std::string(k.mode) + ".pl", std::string("mode ") + k.mode + "\n");
        client_ptr c = client(script);
        ASSERT_EQ(wvi_start(c.get()), 0) << k.mode;
        const pid_t pid = c->pid;
        std::unique_ptr<wvi_data_t> got;
        EXPECT_EQ(call(c.get(), &got), 1) << k.mode;
        EXPECT_EQ(got, nullptr) << k.mode;
        EXPECT_EQ(c->pid == pid && alive(pid), k.server_kept) << k.mode;
    }
}

TEST_F(WviClient, ServerIgnoringExitIsKilledAfterTheGrace) {
    wvi_client_set_timeouts(-1, 200, -1);
    const std::string script = dir.script("stubborn.pl", "mode ignore-exit\n");
    client_ptr c = client(script);
    ASSERT_EQ(wvi_start(c.get()), 0);
    const pid_t pid = c->pid;
    std::unique_ptr<wvi_data_t> bye(wvi_data_create(WVI_CMD_EXIT));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(wvi_cmd(c.get(), bye.get(), nullptr), 0);
    // The limit of 2 seconds lies below the 3000 that SetUp allows for an answer, so a client that
    // used that wait here instead of the grace of 200 would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(c->pid, 0);
    EXPECT_FALSE(alive(pid));
}

// Another local process dials the abstract address before the server does:
// it must not take the pair socket, see the call, or keep the server out.
TEST_F(WviClient, ImpostorOnTheAddressGetsNothing) {
    const std::string script = dir.script("real.pl", "");
    client_ptr c = client(script);
    ASSERT_NE(c, nullptr);
    const std::string out = dir.path() + "/impostor.out";
    // The address is already fixed when the client is created, so the impostor can dial it before
    // any server runs. Forty sends 0.05 seconds apart last about 2 seconds, which is meant to
    // overlap the server's start and both calls.
    const pid_t imp = fork();
    if (imp == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        execlp("nngcat", "nngcat", "--pair0", "--dial", c->url.c_str(), "--data", "hello",
               "--interval", "0.05", "--count", "40", "--recv-timeout", "2", "--ascii",
               static_cast<char *>(nullptr));
        // Reached only if exec fails. _exit leaves without running the test program's exit
        // handlers a second time in the child.
        _exit(127);
    }
    usleep(200 * 1000);  // let it dial and send while no server is there
    std::unique_ptr<wvi_data_t> got;
    EXPECT_EQ(call(c.get(), &got), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->status, 0);
    EXPECT_EQ(call(c.get()), 0);
    int status = 0;
    // Waiting first means the output file is complete when it is read.
    waitpid(imp, &status, 0);
    const std::string seen = read_text(out);
    EXPECT_EQ(seen.find("before_receive"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("function_name"), std::string::npos) << seen;
    // Received messages are traced in hex, and "hello" is 68 65 6c 6c 6f. The server must not have
    // got the impostor's text, and the count below must be exactly the two calls.
    for (const auto &m : trace_lines(script, "got"))
        EXPECT_EQ(m.find("68656c6c6f"), std::string::npos);
    EXPECT_EQ(received(script).size(), 2u);
}

}  // namespace
