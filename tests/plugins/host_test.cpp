// The plug-in host with real C plug-in libraries: loading, calls, offsets,
// time-outs, instance changes by refresh and shutdown.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "conntest.h"
#include "core/connector/plugintype.h"
#include "core/route/routing.h"
#include "daemon/conf_fixture.h"
#include "foundation/dll.h"
#include "foundation/threadtype.h"
#include "message/dlrtype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "plugins/host.h"
#include "plugins/pluginconfig.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each test writes a configuration text, which load parses and passes to the host to create and
// start the plug-ins, then looks a plug-in up by name and sends it requests through Call. The
// argument string steers what the plug-in does, and counters inside the library, read back by
// count, show what it really ran. These counters live as long as the loaded library, so exact
// numbers are checked as differences from a value taken beforehand. The host's timing is global
// too: SetUp shortens it and TearDown puts it back once the workers have been stopped.
const std::string LIB = std::string(VORN_TEST_PLUGIN_DIR) + "/testplugin.so";
const std::string LIB_DLR = std::string(VORN_TEST_PLUGIN_DIR) + "/testplugin_dlr.so";

// Counter numbers of the test plug-in.
enum { C_CREATE, C_DESTROY, C_THREAD_START, C_THREAD_STOP, C_RELOAD, C_ROUTE, C_DLR, C_RECEIVE };

// Opens the library a second time and asks its own counter function. This relies on a path the
// host already has loaded giving the same image, so that the numbers are those its workers raise.
// The answer is -1 when the library or the function is missing, or when the number is out of
// range.
int count(const std::string &lib, int which) {
    dll_t *d = dll_open(lib.c_str());
    if (d == nullptr) return -1;
    auto f = reinterpret_cast<int (*)(int)>(dll_sym(d, "testplugin_count"));
    const int n = f != nullptr ? f(which) : -1;
    dll_close(d);
    return n;
}

// Gives -1 when the host lists no plug-in of that name, which differs from 0, a listed plug-in
// without workers. The lambda captures nothing, so that it converts to a plain function pointer;
// name and result travel through the void pointer instead.
int threads_of(const char *name) {
    struct arg_t {
        const char *name;
        int n;
    } a{name, -1};
    plugin_foreach_threads(
        [](const char *n, int threads, void *p) {
            auto *a = static_cast<arg_t *>(p);
            if (strcmp(n, a->name) == 0) a->n = threads;
        },
        &a);
    return a.n;
}

class PluginHost : public conftest::ConfFixture {
protected:
    // The configuration of the latest load, kept until the next load or TearDown discards it.
    dynconf3_t *dc3 = nullptr;
    // Copied when the fixture is constructed, so before SetUp changes the global.
    plugin_host_timing_t saved = plugin_host_timing;

    void SetUp() override {
        ConfFixture::SetUp();
        testsupport_init();
        // PLUGIN_TIMEOUT counts slices of this length: PLUGIN_TIMEOUT=2 makes a caller wait about
        // 200 ms.
        plugin_host_timing.slice_ms = 100;
        plugin_host_timing.reload_poll_ms = 10;
    }
    void TearDown() override {
        // Workers are stopped first, while the configuration they were started with still exists.
        plugin_stop_all();
        plugin_shutdown();
        dynconf3_discard(dc3);
        plugin_host_timing = saved;
        ConfFixture::TearDown();
    }

    // Loads and starts the plug-ins of cfg: createall's result, or -9 when
    // the configuration does not parse.
    int load(const std::string &cfg, bool start = true) {
        // Only the old configuration goes here, not the plug-ins made from it, so a second load
        // within a test acts as a refresh of the running host.
        dynconf3_discard(dc3);
        dc3 = build(cfg);
        if (dc3 == nullptr) return -9;
        const int rc = plugin_createall(dc3);
        if (rc == 0 && start) {
            EXPECT_EQ(plugins_start(dc3), 0);
        }
        return rc;
    }

    // The closing bracket follows extra directly, so extra must be empty or end with a newline, as
    // "OFFSET=100\n" does.
    static std::string section(const std::string &name, const std::string &lib,
                               const std::string &extra = "") {
        return "PLUGIN " + name + " <\nLIBRARY=" + lib + "\n" + extra + ">\n";
    }
};

// One request to the host: set the fields, then call run. The pointers are borrowed; whoever made
// the entry, the report or the instance also frees it, after run has returned.
struct Call {
    int function = PLUGIN_FUNC_ROUTE;
    std::string arg;
    QE *qe = nullptr;
    dlrinfo_t *dlr = nullptr;
    int errorcode = 0;
    connectorchild_t *cc = nullptr;  // the calling instance, if any

    int run(http_pluginconfig_t *config) {
        pluginrequest_t *r = pluginrequest_dup(nullptr);
        r->function = function;
        r->cc = cc;
        vbuf_t a;
        vbuf_init0(&a);
        vbuf_append(&a, arg.c_str());
        r->ccarg = &a;
        r->qe = qe;
        r->dlrinfo = dlr;
        pluginresponse_t *resp = nullptr;
        const int ret = plugin_call(config, r, &resp);
        // -1000 marks a call that brought no response at all, which an error code of 0 could not
        // show.
        errorcode = resp != nullptr ? resp->errorcode : -1000;
        pluginresponse_free(resp);
        // The argument is released as soon as plugin_call returns, even after a time-out with the
        // plug-in still running, so a worker must not depend on the caller's buffer.
        vbuf_freeptr(&a);
        return ret;
    }
};

// The second argument is what comes back when no name matches. The two directions are not inverse:
// 8 and 20 have names, yet searching for before_dlr or db_init gives the default, and
// transport_write names both 35 and 36 but is found as 36.
TEST(PluginFunctions, NamesAndNumbers) {
    EXPECT_EQ(plugin_function_no("route", 5), 5);
    EXPECT_EQ(plugin_function_no("transport_write", -1), 36);
    EXPECT_EQ(plugin_function_no("before_dlr", -1), -1);
    EXPECT_EQ(plugin_function_no("before", 6), 1);  // the first candidate that begins so
    EXPECT_EQ(plugin_function_no("db_init", -1), -1);
    EXPECT_EQ(plugin_function_no(nullptr, -1), -1);
    const struct {
        int no;
        const char *name;
    } names[] = {
        {1, "before_receive"},   {8, "before_dlr"},       {20, "db_init"},
        {25, "db_appendid"},     {31, "unknown"},         {32, "driver_set_message_status"},
        {35, "transport_write"}, {36, "transport_write"}, {39, "url_handler"},
        {0, "unknown"},          {15, "unknown"},         {40, "unknown"}};
    for (const auto &n : names) EXPECT_STREQ(plugin_function_name(n.no), n.name) << n.no;
}

TEST_F(PluginHost, OffsetOnResultsAndErrorCodes) {
    ASSERT_EQ(load("PLUGIN_TIMEOUT=5\n" + section("p", LIB, "OFFSET=100\n")), 0);
    http_pluginconfig_t *p = plugin_find("p");
    ASSERT_NE(p, nullptr);
    // A positive result is raised by OFFSET and a positive error code by twice OFFSET: with 100,
    // ret=5 becomes 105 and err=7 becomes 207. Zero and negative values pass unchanged, so success
    // and the host's negative results keep their meaning.
    const struct {
        const char *arg;
        int ret, err;
    } cases[] = {
        {"ret=5;err=7", 105, 207},
        {"ret=0", 0, 0},
        {"ret=-3;err=-2", -3, -2},
        {"ret=0;err=4", 0, 204},
    };
    for (const auto &c : cases) {
        Call call;
        call.arg = c.arg;
        EXPECT_EQ(call.run(p), c.ret) << c.arg;
        EXPECT_EQ(call.errorcode, c.err) << c.arg;
    }
}

TEST_F(PluginHost, MissingEntryPointIsNotEntered) {
    ASSERT_EQ(load(section("plain", LIB) + section("dlr", LIB_DLR)), 0);
    http_pluginconfig_t *plain = plugin_find("plain");
    http_pluginconfig_t *dlr = plugin_find("dlr");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(dlr, nullptr);
    EXPECT_EQ(pluginconfig_have(plain, PLUGIN_FUNC_BEFORE_DLR), 0);
    EXPECT_EQ(pluginconfig_have(dlr, PLUGIN_FUNC_BEFORE_DLR), 1);
    EXPECT_EQ(pluginconfig_have(dlr, 26), 0);
    // The daemon's own database functions of the same names never stand in
    // for missing entry points.
    EXPECT_EQ(pluginconfig_have(plain, 22), 0);

    dlrinfo_t *info = dlrinfo_create();
    vbuf_append(&info->keyword, "abc");
    Call call;
    call.function = PLUGIN_FUNC_BEFORE_DLR;
    call.dlr = info;
    // The two libraries are separate files with separate counters, so the call on plain could not
    // show up in this one.
    const int before = count(LIB_DLR, C_DLR);
    // A call to an entry point the library lacks answers 0, not an error.
    EXPECT_EQ(call.run(plain), 0);
    EXPECT_EQ(call.run(dlr), 42);  // the report reached it
    EXPECT_EQ(count(LIB_DLR, C_DLR), before + 1);
    dlrinfo_free(info);
}

TEST_F(PluginHost, EntryChangesComeBackOnlyFromATimelyAnswer) {
    ASSERT_EQ(load("PLUGIN_TIMEOUT=3\n" + section("p", LIB)), 0);
    http_pluginconfig_t *p = plugin_find("p");
    ASSERT_NE(p, nullptr);
    QE *qe = qe_create();
    qe_option_replace(qe, QSP_KW_DESTADDR, "123");
    Call timely;
    timely.function = PLUGIN_FUNC_BEFORE_RECEIVE;
    timely.qe = qe;
    timely.arg = "note=seen";
    EXPECT_EQ(timely.run(p), 0);
    EXPECT_STREQ(qe_option_get(qe, QSP_KW_NOTE), "seen");
    EXPECT_STREQ(qe_option_get(qe, QSP_KW_DESTADDR), "123");

    // Too late: the worker changes its own copy, never the caller's entry,
    // which the caller may already have freed.
    Call late;
    late.function = PLUGIN_FUNC_BEFORE_RECEIVE;
    late.qe = qe;
    // The wait ends after 3 slices, about 300 ms, while the plug-in sleeps 600 ms before it sets
    // the note. Its change therefore falls after the caller has freed the entry.
    late.arg = "note=late;sleep=600";
    EXPECT_EQ(late.run(p), PLUGIN_RESULT_UNAVAILABLE);
    qe_free0(qe);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // The counter is raised on entry, so both calls are in it; calls from earlier tests may be as
    // well, hence a lower bound.
    EXPECT_EQ(count(LIB, C_RECEIVE) >= 2, true);
}

TEST_F(PluginHost, BeforeReceiveRefusesOneDestination) {
    ASSERT_EQ(load(section("p", LIB)), 0);
    http_pluginconfig_t *p = plugin_find("p");
    // 667 and 66 show that the whole destination is compared, not a prefix. They get 0 because an
    // empty argument steers the plug-in to result 0.
    for (const char *dest : {"666", "667", "66"}) {
        QE *qe = qe_create();
        qe_option_replace(qe, QSP_KW_DESTADDR, dest);
        Call call;
        call.function = PLUGIN_FUNC_BEFORE_RECEIVE;
        call.qe = qe;
        EXPECT_EQ(call.run(p), strcmp(dest, "666") == 0 ? 1 : 0) << dest;
        qe_free0(qe);
    }
}

TEST_F(PluginHost, TimeOutAnswers17AndTheWorkerCleansUp) {
    // 2 slices of 100 ms.
    ASSERT_EQ(load("PLUGIN_TIMEOUT=2\n" + section("p", LIB)), 0);
    http_pluginconfig_t *p = plugin_find("p");
    // The time line: the slow call starts at 0 ms, the queued one at 50; they give up near 200 and
    // 250, and the worker wakes at 700. This needs p to have a single worker, which is what it
    // gets without INSTANCES.
    const int routed = count(LIB, C_ROUTE);
    start_capture(XLOG_ERROR);
    const auto t0 = Clock::now();
    Call slow;
    slow.arg = "sleep=700;ret=9";
    int slow_ret = -1;
    std::thread first([&] { slow_ret = slow.run(p); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Queued behind the first; its caller gives up too, and the worker then
    // drops the job without running it.
    Call queued;
    queued.arg = "ret=3";
    EXPECT_EQ(queued.run(p), PLUGIN_RESULT_UNAVAILABLE);
    first.join();
    const auto waited = Clock::now() - t0;
    EXPECT_EQ(slow_ret, PLUGIN_RESULT_UNAVAILABLE);
    EXPECT_GE(waited, std::chrono::milliseconds(190));
    // Below the 700 ms the plug-in sleeps, so both callers left because of the limit and not
    // because the worker became free.
    EXPECT_LT(waited, std::chrono::milliseconds(650));
    // Carries the test past the worker's waking at 700 ms, leaving it time to reach the queued job
    // before the counter is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    const std::string log = stop_capture();
    EXPECT_NE(log.find("plugin_call_via_worker:  Filter p function 5 didn't return properly!"),
              std::string::npos)
        << log;
    EXPECT_EQ(count(LIB, C_ROUTE), routed + 1);  // the queued job never ran

    // Answered after a busy worker: the second call waits in the list.
    ASSERT_EQ(load("PLUGIN_TIMEOUT=20\n" + section("p", LIB)), 0);
    EXPECT_EQ(plugin_find("p"), p);
    Call busy;
    busy.arg = "sleep=300";
    std::thread again([&] { busy.run(p); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Call behind;
    behind.arg = "ret=3";
    const auto t1 = Clock::now();
    EXPECT_EQ(behind.run(p), 3);
    // About 250 ms of the busy call are left when this one is queued, so a wait of 200 ms or more
    // shows it stood in line. The limit is now 20 slices, 2000 ms, and is not reached.
    EXPECT_GE(Clock::now() - t1, std::chrono::milliseconds(200));
    again.join();
}

// A plug-in that hangs holds its caller only until the caller must end (a
// stop or a refresh), not for PLUGIN_TIMEOUT (here 900 slices of 100 ms).
TEST_F(PluginHost, EndingCallerStopsWaitingForAHungPlugin) {
    ASSERT_EQ(load("PLUGIN_TIMEOUT=900\n" + section("p", LIB)), 0);
    connector_t *c = test_connector("hungcaller", CONNECTOR_TYPE_OUTGOING, 1);
    connectorchild_t *cc = connectorchild_create(c, 0);
    ASSERT_NE(cc, nullptr);
    const int routed = count(LIB, C_ROUTE);
    Call hung;
    hung.arg = "sleep=2000;ret=9";
    hung.cc = cc;
    std::atomic<int> ret{-1};
    std::thread caller([&] { ret = hung.run(plugin_find("p")); });
    // The flag is set only once route has been entered, so the wait is broken off while the
    // plug-in is really running, not before the job began.
    ASSERT_TRUE(test_wait([&] { return count(LIB, C_ROUTE) == routed + 1; }, 10000));
    const auto t0 = Clock::now();
    cc_setflags(cc, CC_TERMINATE);
    caller.join();
    EXPECT_EQ(ret.load(), PLUGIN_RESULT_UNAVAILABLE);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));  // the plug-in sleeps 2 s
    plugin_stop_all();  // waits for the worker, which still holds the request
    connectorchild_destroy(cc);
}

// Zero means no waiting at all, not waiting without limit.
TEST_F(PluginHost, TimeoutZeroNeverWaits) {
    ASSERT_EQ(load("PLUGIN_TIMEOUT=0\n" + section("p", LIB)), 0);
    Call call;
    call.arg = "ret=4;sleep=100";  // never answered before the caller looks
    EXPECT_EQ(call.run(plugin_find("p")), PLUGIN_RESULT_UNAVAILABLE);
}

TEST_F(PluginHost, NoInstancesRefusesEveryCall) {
    ASSERT_EQ(load(section("p", LIB, "INSTANCES=0\n")), 0);
    http_pluginconfig_t *p = plugin_find("p");
    ASSERT_NE(p, nullptr);
    start_capture(XLOG_ERROR);
    Call call;
    call.arg = "ret=4";
    EXPECT_EQ(call.run(p), PLUGIN_RESULT_UNAVAILABLE);
    const std::string log = stop_capture();
    EXPECT_NE(log.find("plugin_call:  calls plugin `p which has no instances"), std::string::npos)
        << log;
    // 0 and not -1: the host still lists the plug-in, it just has no worker.
    EXPECT_EQ(threads_of("p"), 0);
}

TEST_F(PluginHost, InstancesFollowRefreshes) {
    const int created = count(LIB, C_CREATE);
    const int reloads = count(LIB, C_RELOAD);
    ASSERT_EQ(load(section("p", LIB, "INSTANCES=3\n")), 0);
    http_pluginconfig_t *p = plugin_find("p");
    EXPECT_EQ(threads_of("p"), 3);
    EXPECT_EQ(count(LIB, C_CREATE), created + 1);
    EXPECT_EQ(count(LIB, C_RELOAD), reloads + 3);  // after_reload once per worker

    ASSERT_EQ(load(section("p", LIB, "INSTANCES=1\n")), 0);
    EXPECT_EQ(plugin_find("p"), p);  // updated, not created again
    // Surplus workers end in their own time after load has returned, so the test polls for up to 2
    // seconds. Growing, further down, is checked at once.
    for (int i = 0; i < 100 && threads_of("p") != 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(threads_of("p"), 1);
    // Only the worker that stays runs after_reload: 3 from the first load and 1 now. The next
    // load, with 3 workers, brings the sum to 7.
    EXPECT_EQ(count(LIB, C_RELOAD), reloads + 4);

    ASSERT_EQ(load(section("p", LIB, "INSTANCES=3\n")), 0);
    EXPECT_EQ(threads_of("p"), 3);
    EXPECT_EQ(count(LIB, C_CREATE), created + 1);  // create_config only once
    EXPECT_EQ(count(LIB, C_RELOAD), reloads + 7);
    Call call;
    call.arg = "ret=2";
    EXPECT_EQ(call.run(p), 2);

    const int destroyed = count(LIB, C_DESTROY);
    plugin_stop_all();
    // The configuration object belongs to the plug-in and not to a worker, so three workers ending
    // destroy it once.
    EXPECT_EQ(count(LIB, C_DESTROY), destroyed + 1);
    // Totals for the loaded library: each worker that ran plugin_thread_start, including those
    // ended by the shrink, must have left through plugin_thread_stop.
    EXPECT_EQ(count(LIB, C_THREAD_START), count(LIB, C_THREAD_STOP));
    EXPECT_EQ(threads_of("p"), 0);
}

TEST_F(PluginHost, BusyWorkerRenewsItsThreadLocalState) {
    plugin_host_timing.renew_secs = -1;  // due after every call
    ASSERT_EQ(load(section("p", LIB)), 0);
    // Read after the load, so that the worker's first start is not mistaken for a renewal.
    const int started = count(LIB, C_THREAD_START), stopped = count(LIB, C_THREAD_STOP);
    Call call;
    call.arg = "ret=1";
    EXPECT_EQ(call.run(plugin_find("p")), 1);
    // The renewal follows the answer, so the caller may be back before it happens. Once the new
    // start is counted, the stop of the old state must be counted too.
    for (int i = 0; i < 100 && count(LIB, C_THREAD_START) == started; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(count(LIB, C_THREAD_START), started + 1);
    EXPECT_EQ(count(LIB, C_THREAD_STOP), stopped + 1);
}

TEST_F(PluginHost, LoadingRules) {
    // A library below VORNDIR by a bare name; one that is group-writable.
    std::filesystem::copy_file(LIB, dir + "/mine.so");
    mkdir((dir + "/shared").c_str(), 0700);
    std::filesystem::copy_file(LIB, dir + "/shared/open.so");
    // An explicit chmod, because the umask could strip the group's write bit from a mode given at
    // creation. The directory is 0700, so the file's own mode is the reason for the refusal.
    chmod((dir + "/shared/open.so").c_str(), 0775);
    write("broken.so", "not a library\n");
    start_capture(XLOG_ERROR);
    ASSERT_EQ(load(section("gone", dir + "/broken.so") + section("rel", "mine.so") +
                   section("open", dir + "/shared/open.so") + "PLUGIN nolib <\nOFFSET=1\n>\n"),
              0);
    const std::string log = stop_capture();
    EXPECT_EQ(plugin_find("gone"), nullptr);  // discarded, the rest loaded
    ASSERT_NE(plugin_find("rel"), nullptr);
    EXPECT_EQ(std::string(plugin_find("rel")->filename), dir + "/mine.so");
    EXPECT_EQ(plugin_find("open"), nullptr);
    EXPECT_NE(log.find("library `" + dir + "/shared/open.so' refused: writable by group or others"),
              std::string::npos)
        << log;
    // A section without library has no instances.
    Call call;
    EXPECT_EQ(call.run(plugin_find("nolib")), PLUGIN_RESULT_NO_LANGUAGE);
    // The other look-ups must lead to the very same object, compared by address.
    EXPECT_EQ(routelist_plugin_find("rel"), plugin_find("rel"));
    EXPECT_EQ(plugin_find_config("rel"), plugin_find("rel"));
}

TEST_F(PluginHost, RoutingListsNamePluginsOfTheHost) {
    ASSERT_EQ(load(section("p", LIB)), 0);
    ASSERT_EQ(routelist_init(nullptr, 0), 0);
    write("routes", "!p to=A\n% 46 A\n");
    write("bad", "!nosuch x\n% 46 A\n");
    routelist_t *good = routelist_load(nullptr, (dir + "/routes").c_str());
    EXPECT_EQ(routelist_loadall(), 1);
    EXPECT_EQ(routelist_size(good), 2);
    routelist_t *bad = routelist_load(nullptr, (dir + "/bad").c_str());
    EXPECT_EQ(routelist_loadall(), 0);  // an unknown plug-in fails the file
    // The second line of this file is the same rule that was accepted in routes, yet nothing of it
    // is kept: a failing file is dropped as a whole.
    EXPECT_EQ(routelist_size(bad), 0);
    routelist_shutdown();
}

TEST_F(PluginHost, PerlPluginWithoutServerStopsLoading) {
    write("x.pl", "1;\n");
    start_capture(XLOG_ERROR);
    // Sections are handled in order. A Perl script without PERL_SERVER fails the whole load, while
    // a library that cannot be opened is merely discarded and loading goes on.
    EXPECT_EQ(load(section("a", LIB) + section("script", dir + "/x.pl") + section("b", LIB), false),
              -1);
    const std::string log = stop_capture();
    EXPECT_NE(log.find("file " + dir + "/x.pl is in perl which requires PERL_SERVER to be set"),
              std::string::npos)
        << log;
    EXPECT_NE(plugin_find("a"), nullptr);
    EXPECT_EQ(plugin_find("b"), nullptr);  // not loaded after the failure
}

}  // namespace
