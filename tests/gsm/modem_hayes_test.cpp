// The Hayes layer on a pseudo-terminal: the initialisation, lock files
// (stale, live, a holder that crashed, a missing device), an init string
// answered ERROR, dialling and answering.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/send/connector_connect.h"
#include "foundation/serlock.h"
#include "foundation/timeutil.h"
#include "foundation/vbuftype.h"
#include "gsm_support.h"
#include "protocols/modem/modem.h"

namespace {

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

std::string pid_text(long pid) {
    char b[16];
    snprintf(b, sizeof b, "%10ld\n", pid);
    return b;
}

// A process id that is certainly not alive: a child that has been reaped.
pid_t dead_pid() {
    pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    return p;
}

TEST(ModemOpen, DefaultInitAndLockFile) {
    gsm_link link(gsm_link::PTY);
    ASSERT_EQ(modem_set_line(link.cc(), "modem0"), 0);
    ASSERT_EQ(modem_open(link.cc()), 0);
    auto got = link.modem().received();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "AT");
    EXPECT_EQ(got[1], "AT&F&C1&D2Q0E0");
    EXPECT_EQ(link.modem().raw(), "AT\rAT&F&C1&D2Q0E0\r");
    // The lock: our pid as "%10ld\n", 11 bytes.
    const std::string lock = slurp(link.lock_file());
    EXPECT_EQ(lock, pid_text(getpid()));
    EXPECT_EQ(lock.size(), 11u);
    modem_disconnect(link.cc(), 0);
    EXPECT_LT(link.cc()->FD->fd, 0);
    EXPECT_NE(access(link.lock_file().c_str(), F_OK), 0);
}

TEST(ModemOpen, InitStringAndEscapes) {
    gsm_link link(gsm_link::PTY, [](connector_settings_t *d) { d->initstring = strdup("ATZ\\r"); });
    ASSERT_EQ(modem_set_line(link.cc(), "modem0"), 0);
    ASSERT_EQ(modem_open(link.cc()), 0);
    // The escape's CR comes after the command the modem already answered.
    EXPECT_TRUE(test_wait([&] { return link.modem().raw() == "AT\rATZ\r\r"; }, 2000))
        << link.modem().raw();
}

TEST(ModemOpen, StaleLockOfACrashedHolderIsTaken) {
    gsm_link link(gsm_link::PTY);
    ASSERT_EQ(modem_set_line(link.cc(), "modem0"), 0);
    // A holder that took the lock and died without removing it.
    pid_t p = fork();
    if (p == 0) _exit(create_lock(link.device().c_str()) == 0 ? 0 : 1);
    int status = 0;
    waitpid(p, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(slurp(link.lock_file()), pid_text(p));
    ASSERT_EQ(modem_open(link.cc()), 0);
    EXPECT_EQ(slurp(link.lock_file()), pid_text(getpid()));
    // Pid 0 is stale too.
    modem_disconnect(link.cc(), 0);
    write_file(link.lock_file(), pid_text(0));
    EXPECT_EQ(modem_open(link.cc()), 0);
    modem_disconnect(link.cc(), 0);
    write_file(link.lock_file(), pid_text(dead_pid()));
    EXPECT_EQ(modem_open(link.cc()), 0);
}

TEST(ModemOpen, LiveHolderRefuses) {
    gsm_link link(gsm_link::PTY);
    ASSERT_EQ(modem_set_line(link.cc(), "modem0"), 0);
    pid_t p = fork();
    if (p == 0) {
        pause();
        _exit(0);
    }
    write_file(link.lock_file(), pid_text(p));
    log_lines log;
    EXPECT_EQ(modem_open(link.cc()), -1);
    const std::string text = log.stop();
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
    EXPECT_NE(text.find("device " + link.device() + " already locked"), std::string::npos);
    EXPECT_EQ(slurp(link.lock_file()), pid_text(p));
    EXPECT_TRUE(link.modem().received().empty());
    EXPECT_LT(link.cc()->FD->fd, 0);
}

TEST(ModemOpen, MissingDeviceLeavesNoLock) {
    gsm_link link(gsm_link::PTY);
    ASSERT_EQ(modem_set_line(link.cc(), "nosuchtty"), 0);
    EXPECT_EQ(modem_open(link.cc()), -1);
    // The lock directory holds nothing.
    std::string ls = link.dir() + "/LCK..*";
    EXPECT_NE(system(("ls " + ls + " >/dev/null 2>&1").c_str()), 0);
}

TEST(ModemOpen, DeviceNamesOutsideTheDirectoryRefused) {
    gsm_link link(gsm_link::PTY);
    for (const char *bad : {"../modem0", "..", "a/b", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(modem_set_line(link.cc(), bad), -1);
    }
}

TEST(ModemOpen, InitErrorKeepsLineOpenAndLocked) {
    gsm_link link(gsm_link::PTY);
    link.modem().script("AT&F", "\r\nERROR\r\n");
    ASSERT_EQ(modem_set_line(link.cc(), "modem0"), 0);
    EXPECT_EQ(modem_open(link.cc()), -1);
    EXPECT_GE(link.cc()->FD->fd, 0);
    EXPECT_EQ(slurp(link.lock_file()), pid_text(getpid()));
    // Retried over the open line, not refused as locked by ourselves.
    link.modem().script("AT&F", "\r\nOK\r\n");
    link.modem().clear_received();
    EXPECT_EQ(modem_open(link.cc()), 0);
    EXPECT_EQ(link.modem().raw(), "AT\rAT&F&C1&D2Q0E0\r");
    modem_disconnect(link.cc(), 0);
    EXPECT_LT(link.cc()->FD->fd, 0);
    EXPECT_NE(access(link.lock_file().c_str(), F_OK), 0);
}

// A call rings while the modem is initialised: the rings are not the
// probe's result, so the init string's own answer (here a refusal) is the
// one read, not the probe's late OK.
TEST(ModemOpen, RingsDuringTheProbeAreNotItsResult) {
    gsm_link link(gsm_link::PTY);
    link.modem().script("AT", "\r\nRING\r\n\r\nRING\r\n\r\nRING\r\n\r\nOK\r\n");
    link.modem().script("AT&F", "\r\nRING\r\n\r\nERROR\r\n");
    ASSERT_EQ(modem_set_line(link.cc(), "modem0"), 0);
    EXPECT_EQ(modem_open(link.cc()), -1);
    link.modem().script("AT&F", "\r\nRING\r\n\r\nOK\r\n");
    EXPECT_EQ(modem_open(link.cc()), 0);
    modem_disconnect(link.cc(), 0);
}

TEST(ModemDial, ConnectBusyAndSilence) {
    const struct {
        std::string answer;
        int code;
    } cases[] = {
        {"\r\nCONNECT 9600\r\n", MODEM_CONNECT},
        {"\r\nRING\r\n\r\nBUSY\r\n", MODEM_BUSY},
        {"\r\nNO CARRIER\r\n", MODEM_NO_CARRIER},
        {"", MODEM_NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        gsm_link link(gsm_link::PTY, {}, 2);  // dialling waits 1.2 s
        link.modem().script("ATDT", c.answer);
        ASSERT_EQ(modem_set_line(link.cc(), "modem0"), 0);
        EXPECT_EQ(modem_connect(link.cc(), "0301234567"), c.code);
        EXPECT_TRUE(link.modem().wait_for("ATDT0301234567", 1000));
    }
}

TEST(ModemDial, NumberWithCommandsRefused) {
    gsm_link link(gsm_link::PTY);
    ASSERT_EQ(modem_set_line(link.cc(), "modem0"), 0);
    EXPECT_EQ(modem_connect(link.cc(), "123;ATH"), MODEM_NONE);
    for (const auto &r : link.modem().received()) EXPECT_EQ(r.find("ATD"), std::string::npos);
}

TEST(ModemAnswer, RingsThenConnect) {
    gsm_link link(gsm_link::PTY, {}, 10);
    ASSERT_EQ(modem_set_line(link.cc(), "modem0"), 0);
    ASSERT_EQ(modem_open(link.cc()), 0);
    link.modem().send("\r\nRING\r\n\r\nRING\r\n\r\nCONNECT 2400\r\n");
    EXPECT_EQ(modem_answer(link.cc()), 0);
    link.modem().send("\r\nRING\r\n\r\nNO CARRIER\r\n");
    EXPECT_EQ(modem_answer(link.cc()), -1);
}

TEST(ModemAnswer, GivesUpAtItsDeadline) {
    gsm_link link(gsm_link::PTY, {}, 2);  // 30 s -> 0.6 s
    ASSERT_EQ(modem_set_line(link.cc(), "modem0"), 0);
    ASSERT_EQ(modem_open(link.cc()), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(modem_answer(link.cc()), -1);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_LT(ms, 5000);
}

TEST(ModemHangup, KeepOpenReadsTheAnswerAndKeepsTheLock) {
    gsm_link link(gsm_link::PTY);
    ASSERT_EQ(modem_set_line(link.cc(), "modem0"), 0);
    ASSERT_EQ(modem_open(link.cc()), 0);
    link.modem().send("\r\nNO CARRIER\r\n");
    EXPECT_EQ(modem_disconnect(link.cc(), 1), 0);
    EXPECT_EQ(link.cc()->FD->message, MODEM_NO_CARRIER);
    EXPECT_GE(link.cc()->FD->fd, 0);
    EXPECT_EQ(slurp(link.lock_file()), pid_text(getpid()));
}

}  // namespace

namespace {

// The core's serial hooks: an outgoing instance dials ADDRESS and the core
// then arms the handle over the dialled line itself; its disconnect hangs
// up, closes and unlocks.
TEST(ModemHooks, OutgoingDialHandsTheLineToTheCore) {
    gsm_link link(gsm_link::PTY, [](connector_settings_t *d) {
        free(d->address);
        d->address = strdup("0301234");
    });
    connectorchild_t *cc = link.cc();
    ASSERT_NE(connector_services.modem_open, nullptr);
    ASSERT_EQ(connector_services.modem_open(cc), 0);
    EXPECT_EQ(cc->FD->message, MODEM_CONNECT);
    EXPECT_TRUE(link.modem().wait_for("ATDT0301234", 1000));
    const int fd = cc->FD->fd;
    ASSERT_GE(fd, 0);
    // What connector_connect2 does next; it must not wait for a reference.
    cc_new_connection(cc, fd);
    EXPECT_EQ(fd_write(cc->FD, "x\r", 2), 0);
    EXPECT_TRUE(link.modem().wait_for("x", 1000));
    connector_disconnect(cc);
    EXPECT_LT(cc->FD->fd, 0);
    EXPECT_NE(access(link.lock_file().c_str(), F_OK), 0);
}

TEST(ModemHooks, FailedDialLeavesTheLineClosedAndUnlocked) {
    gsm_link link(gsm_link::PTY, [](connector_settings_t *d) {
        free(d->address);
        d->address = strdup("0301234");
    });
    link.modem().script("ATDT", "\r\nBUSY\r\n");
    EXPECT_EQ(connector_services.modem_open(link.cc()), -1);
    EXPECT_LT(link.cc()->FD->fd, 0);
    EXPECT_NE(access(link.lock_file().c_str(), F_OK), 0);
}

}  // namespace

namespace {

// An incoming connector on a modem line: its thread opens the modem, its
// listening turn answers calls, and each session's end hangs up and keeps
// the line for the next call; stopping the instance closes and unlocks it.
TEST(ModemIncoming, AnswersCallsOverTheKeptLine) {
    testsupport_init();
    modem_register();
    const int saved = modem_timing.percent.load();
    modem_timing.percent = 10;
    connector_timing_t saved_timing = connector_timing;
    connector_timing.start_delay_ms = 0;
    char tmpl[] = "/tmp/vorn-gsmin-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    serlock_set_dir(dir.c_str());
    modem_set_dev_prefix((dir + "/").c_str());
    {
        fake_modem modem;
        ASSERT_TRUE(modem.open_pty());
        ASSERT_EQ(symlink(modem.pty_name().c_str(), (dir + "/modem0").c_str()), 0);
        // A modem rings in command mode only: the first call once it has
        // answered the initialisation, the second once the first caller,
        // having read the session's prompt, has hung up.
        const std::string call = "\r\nRING\r\n\r\nRING\r\n\r\nCONNECT 9600\r\n";
        int prompts = 0;  // the modem's thread only
        modem.set_responder([&](const std::string &cmd, std::string *answer) {
            if (cmd.rfind("AT&F", 0) == 0)
                *answer = "\r\nOK\r\n" + call;
            else if (cmd == "HELLO")
                *answer = "\r\nNO CARRIER\r\n" + (++prompts == 1 ? call : "");
            else
                return false;
            return true;
        });
        log_lines log;
        connector_t *c = test_connector(gsm_name("modemin"), CONNECTOR_TYPE_INCOMING, 1,
                                        [](connector_settings_t *d) {
                                            d->conntype = CONNECTOR_CONNTYPE_SERIAL;
                                            d->modem = strdup("modem0");
                                            d->prompt = vbuf_createbuf("HELLO\r");
                                        });
        ASSERT_EQ(connector_register_incoming(c), 0);
        ASSERT_TRUE(modem.wait_for("AT&F", 5000));
        char lock[4096];
        ASSERT_EQ(get_lock_name((dir + "/modem0").c_str(), lock, sizeof lock), 0);
        EXPECT_EQ(slurp(lock), pid_text(getpid()));
        // The session's admission writes the connector's prompt: the modem
        // sees one per call served.
        auto sessions = [&] {
            int n = 0;
            for (const auto &r : modem.received()) n += r == "HELLO";
            return n;
        };
        const bool served = test_wait([&] { return sessions() == 2; }, 10000);
        test_remove(c);
        const bool stopped = test_stop_threads(c, 10000);
        const std::string text = log.stop();  // failures while capturing land in it
        EXPECT_TRUE(served);
        EXPECT_TRUE(stopped);
        auto count = [&](const std::string &needle) {
            int n = 0;
            for (size_t at = text.find(needle); at != std::string::npos;
                 at = text.find(needle, at + 1))
                n++;
            return n;
        };
        EXPECT_EQ(count("Got CONNECT"), 2) << text;
        // Each session's end hangs its call up, and the stop once more.
        EXPECT_EQ(count("modem_disconnect: keepopen"), 3) << text;
        EXPECT_NE(access(lock, F_OK), 0);
    }
    modem_set_dev_prefix(nullptr);
    serlock_set_dir(nullptr);
    modem_timing.percent = saved;
    connector_timing = saved_timing;
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
