// The IXO connector's instance loop: queued entries run the connector's
// program through a worker of a real fork helper; the program's exit status
// decides delivery and retries.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "conntest.h"
#include "core/connector/connector.h"
#include "core/load/connload.h"
#include "core/connector/svcjournal.h"
#include "foundation/listtype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "ixo/deadproc.h"
#include "plugins/ixo.h"
#include "sessions/sessions.h"

namespace {

// Runs queued entries through one outgoing connector whose address is a small shell script, then
// reads the outcome back from the service journal. A test writes its program with script(), brings
// the connector up with start(), hands over an entry with queue(), and then uses end_status() or
// retries() to see what became of it. The entry's id is the only link between the queued entry and
// its journal lines, so each entry here gets an id of its own. Scripts leave files in the
// fixture's directory when a test must see what the program received or which process ran it.
QE *make_qe(const std::string &id, const char *text) {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, id.c_str());
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4711");
    qe_option_add(qe, QSP_KW_DESTADDR, "4912345");
    qe_option_add(qe, QSP_KW_MESSAGE, text);
    return qe;
}

// A missing file reads as an empty string, the same as an empty one, so callers that compare two
// files check first that there is content.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class IxoServe : public ::testing::Test {
protected:
    // The timings are set before ixohelper_init() forks, so they are already in place when the
    // helper starts.
    void SetUp() override {
        char tmpl[] = "/tmp/ixoserve.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        saved_timing_ = connector_timing;
        connector_timing.start_delay_ms = 0;
        ixo_timing.output_tail_ms = 200;
        ixo_timing.shutdown_step_ms = 100;
        // Forked before this program starts any thread of its own.
        ASSERT_EQ(ixohelper_init(), 0);
        testsupport_init();
        svcjournal_take();
    }
    // The order matters: the connector's threads must end before the helper whose worker they use
    // is shut down. A null c_ means that no connector was started or that the test has already
    // removed it.
    void TearDown() override {
        if (c_ != nullptr) {
            test_remove(c_);
            test_stop_threads(c_, 10000);
        }
        ixohelper_shutdown();
        // Only once no instance thread reads them.
        ixo_timing = ixo_timing_t{};
        connector_timing = saved_timing_;
        std::string cmd = "rm -rf " + dir_;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    std::string script(const std::string &name, const std::string &body) {
        std::string path = dir_ + "/" + name;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before anything can run it. It is created without execute permission, hence
        // the chmod.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
        return path;
    }

    // The static counter runs on across calls and the pid sets processes apart, so no two
    // connectors share a name. `more` runs after the defaults and can override them, but before
    // ixo_install() sees the settings.
    void start(const std::string &program, const settings_fill_t &more = {}, int flags1 = 0) {
        static int n = 0;
        name_ = "ixo" + std::to_string(getpid()) + "_" + std::to_string(n++);
        c_ = test_connector(name_, CONNECTOR_TYPE_OUTGOING, 0, [&](connector_settings_t *d) {
            d->protocol = CONNPROTO_IXO;
            // The settings own their address as a heap string, so the old one is freed and the new
            // one duplicated.
            free(d->address);
            d->address = strdup(program.c_str());
            d->qemaxtries = 3;
            if (more) more(d);
            ixo_install(d);
        });
        if (flags1 != 0) connector_setflags(c_, 1, flags1);
        c_->instances.store(1);
        connector_register_outgoing(c_);
    }

    void queue(QE *qe) {
        // Insert first, then wake: an instance woken earlier could find the queue empty.
        list_insert(connector_getqueue_for(c_, 1, nullptr, nullptr), qe);
        connector_wakeup(c_, 0);
    }

    // Waits for the entry's end line; its status (-1: none came).
    int end_status(const std::string &id, int ms = 10000) {
        std::string prefix = "end " + name_ + "(0) " + id + " ";
        std::string line;
        test_wait(
            [&] {
                // A line such as "end NAME(0) IX1 STATUS" is matched by the id with a space on
                // both sides, so IX1 does not match IX10. The fourth word is the status.
                auto l = svcjournal_find("end ");
                for (auto &s : l)
                    if (s.find(" " + id + " ") != std::string::npos) {
                        line = s;
                        return true;
                    }
                return false;
            },
            ms);
        if (line.empty()) return -1;
        std::istringstream is(line);
        std::string w, nm, qid;
        int status = -1;
        is >> w >> nm >> qid >> status;
        return status;
    }

    // Counts at once, without waiting, so callers poll it or call it after end_status(). The id is
    // compared with the tail of the line, so no id may be the ending of another.
    int retries(const std::string &id) {
        int n = 0;
        for (auto &s : svcjournal_find("retryqe "))
            if (s.size() > id.size() && s.compare(s.size() - id.size(), id.size(), id) == 0) n++;
        return n;
    }

    std::string dir_, name_;
    connector_t *c_ = nullptr;
    connector_timing_t saved_timing_;
};

TEST_F(IxoServe, ProgramGetsTheEntryOnStdinAndExitZeroDelivers) {
    start(script("ok.sh", "cat > " + dir_ + "/in.txt; echo $PPID > " + dir_ + "/worker"));
    queue(make_qe("IX1", "hello"));
    int st = end_status("IX1");
    EXPECT_EQ(st, QSP_STATUS_DELIVERED) << ::testing::PrintToString(svcjournal_find(""));
    std::string in = slurp(dir_ + "/in.txt");
    // Each line is a number, a tab and a value, and the id comes first. rfind() from position 0
    // tests for a prefix only.
    EXPECT_EQ(in.rfind("1\tIX1\n", 0), 0u) << in;
    // The text travels in hex.
    EXPECT_NE(in.find("\n16\t68656C6C6F\n"), std::string::npos) << in;
    EXPECT_EQ(retries("IX1"), 0);
}

TEST_F(IxoServe, ExitStatusDecidesRetryOrFailure) {
    // Statuses 1, 8 and 9 end the entry as failed at once. Status 2, or a shell that kills itself
    // and so has no exit status, leads to a retry.
    struct {
        const char *body;
        bool retried;
    } cases[] = {{"exit 1", false},
                 {"exit 8", false},
                 {"exit 9", false},
                 {"exit 2", true},
                 {"kill -9 $$", true}};
    int i = 0;
    // This program never runs: nothing is queued until the first case has replaced the address.
    start(script("first.sh", "exit 0"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        std::string id = "IXS" + std::to_string(i);
        std::string path = script("s" + std::to_string(i++) + ".sh", c.body);
        // As a refresh does: the instance parks at its safe point first.
        ASSERT_TRUE(test_pause(c_, 10000));
        test_rebuild(c_, 1, [&](connector_settings_t *d) {
            d->protocol = CONNPROTO_IXO;
            free(d->address);
            d->address = strdup(path.c_str());
            d->qemaxtries = 3;
            ixo_install(d);
        });
        test_resume(c_);
        queue(make_qe(id, "x"));
        if (c.retried) {
            // Only the first retry is awaited, not the entry's end, so the entry may still be
            // pending when the next case begins.
            EXPECT_TRUE(test_wait([&] { return retries(id) > 0; }, 10000));
        } else {
            EXPECT_EQ(end_status(id), QSP_STATUS_FAILED);
            EXPECT_EQ(retries(id), 0);
        }
    }
}

// USE_RESPONSE: the program's output is the send's result text, on success
// and on failure; without it the result carries no text.
TEST_F(IxoServe, UseResponseMakesTheOutputTheResultText) {
    struct {
        bool use;
        const char *body;
        const char *id;
        const char *text;
    } cases[] = {
        {true, "printf 'accepted 42'; exit 0", "IXR1", " accepted 42"},
        {true, "printf 'unknown user'; exit 1", "IXR2", " unknown user"},
        {false, "printf 'accepted 42'; exit 0", "IXR3", " -"},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        start(script("r" + std::to_string(i++) + ".sh", c.body), {}, c.use ? 0x1 : 0);
        queue(make_qe(c.id, "x"));
        // Waiting for the end line comes first because the event line below is looked up just
        // once. The status itself is left open, as the cases include both success and failure.
        EXPECT_NE(end_status(c.id), -1);
        std::string event;
        for (auto &s : svcjournal_find("event "))
            if (s.find(std::string(" ") + c.id + " ") != std::string::npos) event = s;
        // The expected text starts with a space, so it must fill the end of the line from a word
        // boundary; " -" stands for a result without text.
        EXPECT_EQ(event.size() >= strlen(c.text) &&
                      event.compare(event.size() - strlen(c.text), strlen(c.text), c.text) == 0,
                  true)
            << event;
        test_remove(c_);
        EXPECT_TRUE(test_stop_threads(c_, 10000));
        // Cleared so that TearDown does not remove the same connector again.
        c_ = nullptr;
    }
}

TEST_F(IxoServe, MissingProgramIsRetried) {
    start(dir_ + "/nothing-here.sh");
    queue(make_qe("IXM", "x"));
    EXPECT_TRUE(test_wait([&] { return retries("IXM") > 0; }, 10000));
}

TEST_F(IxoServe, HangingProgramIsKilledAtTheLimit) {
    // The limit is 400 ms and the script sleeps 40 s, so a retry seen within the 10 s wait cannot
    // come from the script ending by itself.
    ixo_timing.status_ms = 400;
    start(script("hang.sh", "sleep 40"));
    queue(make_qe("IXH", "x"));
    EXPECT_TRUE(test_wait([&] { return retries("IXH") > 0; }, 10000));
}

// $PPID in a script is the process that started it, so equal contents in both files show that one
// worker ran both programs.
TEST_F(IxoServe, AddressChangeGoesToTheSameWorker) {
    start(script("a.sh", "echo $PPID > " + dir_ + "/a"));
    queue(make_qe("IXA", "x"));
    ASSERT_EQ(end_status("IXA"), QSP_STATUS_DELIVERED);
    std::string b = script("b.sh", "echo $PPID > " + dir_ + "/b");
    ASSERT_TRUE(test_pause(c_, 10000));
    test_rebuild(c_, 1, [&](connector_settings_t *d) {
        d->protocol = CONNPROTO_IXO;
        free(d->address);
        d->address = strdup(b.c_str());
        ixo_install(d);
    });
    test_resume(c_);
    queue(make_qe("IXB", "x"));
    ASSERT_EQ(end_status("IXB"), QSP_STATUS_DELIVERED);
    EXPECT_FALSE(slurp(dir_ + "/a").empty());
    EXPECT_EQ(slurp(dir_ + "/a"), slurp(dir_ + "/b"));
}

TEST_F(IxoServe, DeadWorkerGivesTheEntryBackUnchanged) {
    start(script("w.sh", "echo $PPID > " + dir_ + "/worker"));
    queue(make_qe("IXW1", "x"));
    ASSERT_EQ(end_status("IXW1"), QSP_STATUS_DELIVERED);
    pid_t worker = atoi(slurp(dir_ + "/worker").c_str());
    // An unreadable pid becomes 0, and kill(0) would signal this test's own process group.
    ASSERT_GT(worker, 0);
    kill(worker, SIGKILL);
    // The second entry is queued only after the worker has really ended, so that it meets a dead
    // worker and not one still going down.
    ASSERT_TRUE(test_wait([&] { return vorntest::process_ended(worker); }, 5000));
    queue(make_qe("IXW2", "x"));
    // Put back without a retry, then run by a new worker.
    EXPECT_EQ(end_status("IXW2"), QSP_STATUS_DELIVERED);
    EXPECT_EQ(retries("IXW2"), 0);
    // The script overwrites the file on each run, so it now holds the pid of the worker that ran
    // the second entry.
    EXPECT_NE(atoi(slurp(dir_ + "/worker").c_str()), worker);
}

TEST_F(IxoServe, RunIsLoggedAsAPduLineWithThePath) {
    // Capture begins before the connector starts and stops after the end line, so the run's log
    // line falls inside it.
    log_lines log;
    std::string path = script("p.sh", "exit 0");
    start(path);
    connector_setflags(c_, 0, CONNECTOR_F0_LOGPDU);
    queue(make_qe("IXP", "hi"));
    ASSERT_EQ(end_status("IXP"), QSP_STATUS_DELIVERED);
    std::string text = log.stop();
    EXPECT_NE(text.find("Write op:path:" + path + " ID:IXP"), std::string::npos) << text;
    EXPECT_NE(text.find(" MESSAGE:6869"), std::string::npos) << text;
}

TEST_F(IxoServe, OptionValueWithLineBreakCannotAddLines) {
    start(script("in.sh", "cat > " + dir_ + "/in.txt"));
    QE *qe = make_qe("IXL", "x");
    // Written out raw, this value would put "99", a tab and "injected" on a line of their own,
    // which the program would read as another option.
    qe_option_add(qe, QSP_KW_KEYWORD, "key\n99\tinjected");
    queue(qe);
    ASSERT_EQ(end_status("IXL"), QSP_STATUS_DELIVERED);
    std::string in = slurp(dir_ + "/in.txt");
    EXPECT_EQ(in.find("\n99\t"), std::string::npos) << in;
}

}  // namespace
