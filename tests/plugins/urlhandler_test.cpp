// URL handlers of an incoming HTTP connector, asked with curl on 127.0.0.1:
// first match in list order, fall-through to the HTTP API, submission with
// the handler's credentials, and libraries replaced or deleted on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "core/instance/connectors.h"
#include "core/connector/connector.h"
#include "core/connector/connparse.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "http/server.h"
#include "plugins/urlhandler.h"

namespace apitest {
namespace {

const std::string V1 = std::string(VORN_TEST_PLUGIN_DIR) + "/urlhandler_v1.so";
const std::string V2 = std::string(VORN_TEST_PLUGIN_DIR) + "/urlhandler_v2.so";

class UrlHandler : public ApiFixture {
protected:
    std::string vorndir_;

    void SetUp() override {
        char tmpl[] = "/tmp/vorn-urlh-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        vorndir_ = tmpl;
        setenv("VORNDIR", vorndir_.c_str(), 1);
        mkdir((vorndir_ + "/log").c_str(), 0700);
        setenv("VORNLOGDIR", (vorndir_ + "/log").c_str(), 1);
        logserver_alloc();
        std::filesystem::copy_file(V1, vorndir_ + "/h.so");
        http_urlhandler_hook = http_call_plugin;
        urlhandler_dll_open = urlhandler_open;
        start();
    }
    void TearDown() override {
        ApiFixture::TearDown();
        http_urlhandler_hook = nullptr;
        urlhandler_dll_open = nullptr;
        logserver_free();
        unsetenv("VORNDIR");
        unsetenv("VORNLOGDIR");
        std::filesystem::remove_all(vorndir_);
    }

    // What a refresh does with the connector's URLHANDLER values: parse them
    // anew, drop the failed ones and replace the list (instances idle).
    void set_handlers(const std::vector<std::string> &values) {
        pbuf_t *in = pbuf_create(4, 4, [](void *b) { vbuf_destroy(static_cast<vbuf_t *>(b)); });
        for (const auto &v : values) pbuf_append(in, vbuf_createbuf(v.c_str()));
        pbuf_t *parsed = connector_parse_urlhandlers(in, vorndir_.c_str(), "");
        pbuf_free(in);
        pbuf_t *live = pbuf_create(4, 0, urlhandler_free);
        for (int i = 0; i < pbuf_size(parsed); i++) {
            auto *h = static_cast<urlhandler_t *>(pbuf_getat(parsed, i));
            if ((h->flags & URLHANDLER_F_FAILED) != 0) continue;
            pbuf_append(live, h);
        }
        for (int i = 0; i < pbuf_size(live); i++)
            pbuf_remove2(parsed, pbuf_getat(live, i), PBUF_NOFREE);
        pbuf_free(parsed);
        // As a refresh does it: with every instance parked at its safe point.
        pbuf_t *children = nullptr;
        EXPECT_EQ(connector_lockall(nullptr, &children), 1);
        connector_urlhandlers_set(c_, live);
        connector_unlockall(nullptr, children);
    }

    // curl's body and status, one per line.
    std::string curl(const std::string &target) {
        return run_command("curl -s -S -m 10 -w '\\n%{http_code}' 'http://127.0.0.1:" +
                           std::to_string(port_) + target + "'");
    }
};

TEST_F(UrlHandler, FirstPrefixInListOrderTakesTheRequest) {
    set_handlers({"/a:h.so:handle_a", "/ab:h.so:handle_ab"});
    EXPECT_EQ(curl("/abc"), "A:bc\n200");
    set_handlers({"/ab:h.so:handle_ab", "/a:h.so:handle_a"});
    EXPECT_EQ(curl("/abc"), "AB:c\n200");
    EXPECT_EQ(curl("/a"), "A:\n200");
}

TEST_F(UrlHandler, UnmatchedPathsGoToTheApi) {
    set_handlers({"/a:h.so:handle_a"});
    const int before = queued(sink_);
    const std::string r = curl("/bin/send?USERNAME=alice&PASSWORD=secret&DESTADDR=1&MESSAGE=m");
    EXPECT_EQ(r.substr(r.size() - 3), "200") << r;
    EXPECT_EQ(queued(sink_), before + 1);
}

TEST_F(UrlHandler, SubmissionNeedsValidCredentials) {
    set_handlers({"/sub:h.so:handle_submit"});
    const int before = queued(sink_);
    const std::string ok = curl("/sub?user=alice&pass=secret&to=4711");
    ASSERT_EQ(queued(sink_), before + 1);
    QE *qe = entries(sink_).back();
    EXPECT_EQ(opt(qe, QSP_KW_DESTADDR), "4711");
    EXPECT_EQ(opt(qe, QSP_KW_MESSAGE), "from a handler");
    // The second call saw the new message's id; the reply is its own.
    EXPECT_EQ(ok, "id=" + std::string(qe_id_s(qe)) + "\n202");

    const std::string bad = curl("/sub?user=alice&pass=wrong&to=4711");
    EXPECT_EQ(bad.substr(bad.size() - 3), "401") << bad;
    EXPECT_EQ(queued(sink_), before + 1);  // nothing submitted
}

TEST_F(UrlHandler, ReplacedLibraryRunsNewCodeAfterRefresh) {
    set_handlers({"/v:h.so:handle_version"});
    EXPECT_EQ(curl("/v"), "v1\n200");
    // Replaced the way an installer does: a new file renamed over the old.
    std::filesystem::copy_file(V2, vorndir_ + "/h.so.new");
    std::filesystem::rename(vorndir_ + "/h.so.new", vorndir_ + "/h.so");
    set_handlers({"/v:h.so:handle_version"});
    EXPECT_EQ(curl("/v"), "v2\n200");
    // Unchanged by the next refresh: the same loaded code.
    set_handlers({"/v:h.so:handle_version"});
    EXPECT_EQ(curl("/v"), "v2\n200");
}

TEST_F(UrlHandler, DeletedLibraryStopsMatching) {
    set_handlers({"/v:h.so:handle_version"});
    EXPECT_EQ(curl("/v"), "v1\n200");
    std::filesystem::remove(vorndir_ + "/h.so");
    log_capture();
    set_handlers({"/v:h.so:handle_version"});
    pbuf_t *lines = log_get_captured();
    std::string all;
    for (int i = 0; i < pbuf_size(lines); i++) all += static_cast<char *>(pbuf_getat(lines, i));
    pbuf_free(lines);
    EXPECT_NE(all.find("file `" + vorndir_ + "/h.so' disappeared!"), std::string::npos) << all;
    const std::string r = curl("/v");
    EXPECT_EQ(r.substr(r.size() - 3), "404") << r;
}

TEST_F(UrlHandler, UnsafeLibraryIsRefused) {
    chmod((vorndir_ + "/h.so").c_str(), 0666);
    set_handlers({"/v:h.so:handle_version"});
    const std::string r = curl("/v");
    EXPECT_EQ(r.substr(r.size() - 3), "404") << r;
}

// A refresh that replaces the handlers while a request runs in one of
// them: the request finishes in the handler it started with (its library
// stays loaded) and the next request sees the new list. The busy instance
// does not pause, so the refresh goes on without it, as it does for any
// incoming instance that stays busy.
TEST_F(UrlHandler, RefreshWhileAHandlerRunsKeepsItAlive) {
    const connectors_timing_t saved = connectors_timing;
    connectors_timing.pause_rounds = 1;
    connectors_timing.pause_round_ms = 10;
    set_handlers({"/g:h.so:handle_gate"});
    const std::string fifo = vorndir_ + "/gate";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string answer;
    std::thread request([&] { answer = curl("/g?fifo=" + fifo); });
    // The writer's end opens once the handler holds the reader's end.
    int gate = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (gate < 0 && std::chrono::steady_clock::now() < until) {
        gate = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (gate < 0) std::this_thread::yield();
    }
    EXPECT_GE(gate, 0) << "the handler never ran";
    set_handlers({"/v:h.so:handle_version"});
    set_handlers({});
    if (gate >= 0) close(gate);
    request.join();
    connectors_timing = saved;
    EXPECT_EQ(answer, "gate\n200");
    const std::string r = curl("/g?fifo=" + fifo);
    EXPECT_EQ(r.substr(r.size() - 3), "404") << r;
}

// Requests on both instances while refreshes swap the list under them:
// every answer comes from a list that was current at some point.
TEST_F(UrlHandler, RequestsAcrossRefreshes) {
    const connectors_timing_t saved = connectors_timing;
    connectors_timing.pause_rounds = 1;
    connectors_timing.pause_round_ms = 1;
    set_handlers({"/a:h.so:handle_a"});
    std::atomic<int> answered{0};
    std::vector<std::string> bad;
    std::thread requests([&] {
        for (int i = 0; i < 10; i++) {
            const std::string r = curl("/abc");
            if (r != "A:bc\n200" && r != "AB:c\n200") bad.push_back(r);
            answered.store(i + 1);
        }
    });
    while (answered.load() < 10) {
        set_handlers({"/ab:h.so:handle_ab"});
        set_handlers({"/a:h.so:handle_a"});
    }
    requests.join();
    connectors_timing = saved;
    EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
}

}  // namespace
}  // namespace apitest
