// Plug-in hooks against a scripted plug-in host: the host records every
// request it is given and answers as each plug-in's script says.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/connector/connplugin.h"
#include "core/connector/connutil.h"
#include "core/support/conntest.h"
#include "core/support/scriptpeer.h"

namespace {

constexpr int OUT = CONNECTOR_TYPE_OUTGOING;

// What one plug-in offers and how it answers. Tests fill it by position, so the order of the
// fields matters. ret is used twice, as the result in the response and as the return value of the
// call; with answer false no response is made.
struct Script {
    std::set<int> offers;
    int ret = 0;
    int errorcode = 0;
    const char *errormessage = nullptr;
    const char *route = nullptr;
    const char *route_data = nullptr;
    bool answer = true;
};

// Copies of what a request carried, taken as strings because the request is freed before the call
// returns.
struct Seen {
    std::string plugin;
    int function;
    std::string route, route_data, ccarg, text;
    int result;
    std::string qeid;
};

// Scripts are found by the address of the configuration. A configuration without a script gets an
// empty one on first use, which offers nothing and answers 0. There is no lock, so tests with
// worker threads read the record after these have stopped.
struct FakeHost {
    std::map<const http_pluginconfig_t *, Script> scripts;
    std::vector<Seen> seen;

    static int call(void *obj, http_pluginconfig_t *config, pluginrequest_t *req,
                    pluginresponse_t **response) {
        auto *self = static_cast<FakeHost *>(obj);
        const Script &s = self->scripts[config];
        // Recorded before the request is freed; the optional parts become "" when they are
        // missing.
        self->seen.push_back({config->filename, req->function, vbuf_tostring(&req->route),
                              vbuf_tostring(&req->route_data),
                              req->ccarg != nullptr ? vbuf_tostring(req->ccarg) : "",
                              req->vbuf != nullptr ? vbuf_tostring(req->vbuf) : "", req->result,
                              req->qe != nullptr ? qe_id_s(req->qe) : ""});
        // The call takes over the request, so it is freed here whatever the script answers.
        pluginrequest_free(req);
        // The response is made for the caller, which takes it over. Route, route data and text are
        // set only where the script names them, so a test can tell "no route" from an empty one.
        if (s.answer) {
            pluginresponse_t *r = pluginresponse_create();
            r->result = s.ret;
            r->errorcode = s.errorcode;
            if (s.errormessage != nullptr) r->errormessage = vbuf_createbuf(s.errormessage);
            if (s.route != nullptr) r->route = vbuf_createbuf(s.route);
            if (s.route_data != nullptr) r->route_data = vbuf_createbuf(s.route_data);
            *response = r;
        }
        return s.ret;
    }
    // Asked before a call: a plug-in whose script does not list the function is passed over and
    // leaves no record.
    static int have(void *obj, const http_pluginconfig_t *config, int function) {
        auto *self = static_cast<FakeHost *>(obj);
        return self->scripts[config].offers.count(function) != 0;
    }
};

// A connector with the given plug-ins (in order) and an instance; the
// host is attached for the fixture's lifetime.
class PluginHooks : public ::testing::Test {
public:
    FakeHost host;
    // The configurations belong to the test and are released in TearDown; the usages in a
    // connector's settings only refer to them.
    std::vector<http_pluginconfig_t *> configs;
    pluginqueue_t queue{};
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;
    QE *qe = nullptr;

    void SetUp() override {
        plugin_host_t h{FakeHost::call, FakeHost::have, &host, nullptr};
        plugin_set_host(&h);
        queue.name = const_cast<char *>("queue");
        queue.instances = 1;
        svcjournal_take();
    }
    void TearDown() override {
        // The host goes first, so nothing can be routed to this object while its parts are
        // released. The entry may be null by now, either because none was built or because the
        // code under test took it over.
        plugin_set_host(nullptr);
        qe_free_ptr(&qe);
        for (auto *cfg : configs) http_pluginconfig_free(cfg);
    }
    // The configuration starts without a queue; a test that needs one sets it afterwards.
    http_pluginconfig_t *plugin(const char *name, Script s) {
        auto *cfg = http_pluginconfig_create(name, nullptr, nullptr);
        cfg->lang = 1;
        configs.push_back(cfg);
        host.scripts[cfg] = s;
        return cfg;
    }
    // The order of uses is the order of the chain, and the second member of each pair is the
    // argument the plug-in sees as ccarg. The settings own the list and release its usages.
    void build(const std::string &name,
               const std::vector<std::pair<http_pluginconfig_t *, const char *>> &uses) {
        c = test_connector(name, OUT, 1, [&uses](connector_settings_t *d) {
            d->plugins = pbuf_create(0, 0, pluginusage_free);
            for (auto &u : uses) pbuf_append(d->plugins, pluginusage_create(u.first, u.second));
        });
        cc = connector_createchild(c);
        qe = qe_create();
    }
};

TEST_F(PluginHooks, RouteCarriedPastPluginWithoutRoute) {
    auto *a = plugin("a.so", {{PLUGIN_FUNC_ROUTE}, 0, 0, nullptr, "A", "data-a"});
    // Offers another function only, so it is passed over and must not wipe the route already
    // found.
    auto *b = plugin("b.so", {{PLUGIN_FUNC_BEFORE_SEND}});
    build("plug_route", {{a, "arg-a"}, {b, nullptr}});
    int err = -1;
    char *route = connector_plugin_route(cc, qe, &err);
    ASSERT_NE(route, nullptr);
    EXPECT_STREQ(route, "A");
    EXPECT_EQ(err, 0);
    // The route is returned as an allocated string that the caller frees.
    free(route);
    ASSERT_EQ(host.seen.size(), 1u);
    EXPECT_EQ(host.seen[0].ccarg, "arg-a");
}

TEST_F(PluginHooks, LaterPluginSeesCarriedRouteAndKeepsItWhenNamingNone) {
    auto *a = plugin("a.so", {{PLUGIN_FUNC_ROUTE}, 0, 0, nullptr, "A", "data-a"});
    // Offers routing but names no route. It is called with the "A" and "data-a" of the first
    // plug-in, and its silence leaves them standing.
    auto *b = plugin("b.so", {{PLUGIN_FUNC_ROUTE}});
    build("plug_route2", {{a, nullptr}, {b, nullptr}});
    int err = -1;
    char *route = connector_plugin_route(cc, qe, &err);
    ASSERT_NE(route, nullptr);
    EXPECT_STREQ(route, "A");
    free(route);
    ASSERT_EQ(host.seen.size(), 2u);
    EXPECT_EQ(host.seen[1].route, "A");
    EXPECT_EQ(host.seen[1].route_data, "data-a");
}

TEST_F(PluginHooks, UnavailablePluginStopsTheChainAndNamesItself) {
    auto *a = plugin("a.so", {{PLUGIN_FUNC_BEFORE_RECEIVE}, PLUGIN_RESULT_UNAVAILABLE});
    auto *b = plugin("b.so", {{PLUGIN_FUNC_BEFORE_RECEIVE}});
    // The name of this queue is what the log line shows after the 17.
    a->queue = &queue;
    build("plug_17", {{a, nullptr}, {b, nullptr}});
    std::string text;
    {
        log_lines log;
        EXPECT_EQ(connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, nullptr), 17);
        text = log.stop();
    }
    ASSERT_EQ(host.seen.size(), 1u);
    EXPECT_EQ(host.seen[0].plugin, "a.so");
    EXPECT_NE(text.find(") RECEIVE ERR (info=\"17 queue\")"), std::string::npos) << text;
}

// The return value alone is no refusal. With 1 and no code the result is neither a route nor an
// error, with 1 and 42 the error is 42, and only 0 lets the route "R" through.
TEST_F(PluginHooks, RoutingRefusalNeedsAnErrorCode) {
    struct Case {
        int ret, errorcode;
        bool route;
        int want_error;
    } cases[] = {{1, 0, false, 0}, {1, 42, false, 42}, {0, 0, true, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.errorcode);
        // Drops the script of the previous row; its configuration stays in configs until TearDown.
        host.scripts.clear();
        auto *a = plugin("r.so", {{PLUGIN_FUNC_ROUTE}, k.ret, k.errorcode, nullptr, "R"});
        build("plug_rr" + std::to_string(k.ret) + std::to_string(k.errorcode), {{a, nullptr}});
        int err = -1;
        char *route = connector_plugin_route(cc, qe, &err);
        EXPECT_EQ(err, k.want_error);
        EXPECT_EQ(route != nullptr, k.route);
        free(route);
        // build() makes a new entry for each row, so the old one is released here or its pointer
        // would be lost.
        qe_free_ptr(&qe);
    }
}

TEST_F(PluginHooks, BeforeSendTakesErrorCodeAndText) {
    auto *a = plugin("s.so", {{PLUGIN_FUNC_BEFORE_SEND}, 1, 77, "over quota"});
    build("plug_bs", {{a, nullptr}});
    vbuf_t err;
    vbuf_init0(&err);
    // Text already in the buffer must be replaced, not added to.
    vbuf_append(&err, "stale");
    EXPECT_EQ(connector_plugin_before_send(cc, qe, &err), 77);
    EXPECT_STREQ(vbuf_tostring(&err), "over quota");
    vbuf_freeptr(&err);
}

TEST_F(PluginHooks, BeforeSend2RefusalGoesToTheRetryDecision) {
    auto *a = plugin("s.so", {{PLUGIN_FUNC_BEFORE_SEND}, 1, 77, "over quota"});
    build("plug_bs2", {{a, nullptr}});
    // The id is what the two journal lines below are found by.
    qe_option_add(qe, QSP_KW_ID, "BS2");
    EXPECT_EQ(connector_plugin_before_send2(cc, qe), 77);
    qe = nullptr;  // the retry decision took it over
    // Without a retry scheme a message-level refusal is final, with the
    // plug-in's code and text.
    auto ends = svcjournal_find("end (plug_bs2,0) BS2 3");
    EXPECT_EQ(ends.size(), 1u);
    auto events = svcjournal_find("event (plug_bs2,0) 12 BS2 0x0 3 77 over quota");
    EXPECT_EQ(events.size(), 1u);
}

// One outgoing instance of c with its threads, bound to the peer; entries
// queued go out through the send path.
struct SendSession {
    // The constructor starts the threads and binds instance 0 to the peer, and the destructor
    // stops them. Tests put the session in an inner block for that reason: once it has closed, no
    // worker can still be adding to the host's record.
    connector_t *c;
    connectorchild_t *cc;
    std::string nameno;
    SendSession(connector_t *conn, scriptpeer_t &peer) : c(conn) {
        EXPECT_EQ(connector_register_outgoing(c), 0);
        cc = connector_getchild(c, 0);
        nameno = cc->nameno;
        EXPECT_EQ(test_connect(cc, peer.port()), 0);
    }
    // The entry goes to the shared list, which then holds it, and the instance is woken because it
    // may be sleeping with nothing to send.
    void queue(const char *id, const std::string &text) {
        QE *e = qe_create();
        qe_option_add(e, QSP_KW_ID, id);
        qe_option_add(e, QSP_KW_SOURCEADDR, "4711");
        qe_option_add(e, QSP_KW_DESTADDR, "4912345");
        qe_option_add(e, QSP_KW_MESSAGE, text.c_str());
        list_insert(connector_getqueue_for(c, 1, nullptr, nullptr), e);
        cc_wakeup(cc, 0);
    }
    bool ended(const std::string &id) {
        // The blank after the id keeps "W1" from also matching a longer id such as "W10".
        std::string p = "end " + nameno + " " + id + " ";
        // Sending happens on another thread, so the journal is polled for up to three seconds.
        // Exactly one end line is wanted; a second one would also fail.
        return test_wait([&] { return svcjournal_find(p).size() == 1; }, 3000);
    }
    ~SendSession() { EXPECT_TRUE(test_stop_threads(c, 5000)); }
};

TEST_F(PluginHooks, BeforeSendRefusalKeepsTheEntryOffTheWire) {
    auto *gate = plugin("gate.so", {{PLUGIN_FUNC_BEFORE_SEND}, 1, 42, "blocked"});
    // Declared outside the inner block, so it outlives the session and can be asked afterwards
    // what it received.
    scriptpeer_t peer;
    {
        SendSession s(test_connector("plug_gate", OUT, 1,
                                     [gate](connector_settings_t *d) {
                                         d->plugins = pbuf_create(0, 0, pluginusage_free);
                                         pbuf_append(d->plugins, pluginusage_create(gate, nullptr));
                                     }),
                      peer);
        s.queue("G1", "hello");
        ASSERT_TRUE(s.ended("G1"));
        // Without a retry scheme the refusal is final: event PLUGIN with the
        // plug-in's code and text.
        EXPECT_EQ(svcjournal_find("event " + s.nameno + " 12 G1 0x0 3 42 blocked").size(), 1u);
        EXPECT_EQ(svcjournal_find("end " + s.nameno + " G1 3 0").size(), 1u);
    }
    EXPECT_TRUE(peer.lines().empty());
    ASSERT_EQ(host.seen.size(), 1u);
    EXPECT_EQ(host.seen[0].function, PLUGIN_FUNC_BEFORE_SEND);
    EXPECT_EQ(host.seen[0].qeid, "G1");
}

TEST_F(PluginHooks, AfterSendSeesEachOutcome) {
    auto *watch = plugin("watch.so", {{PLUGIN_FUNC_AFTER_SEND}});
    scriptpeer_t peer;
    // Scripts a single answer: the first submit gets 8, later ones get the peer's normal answer.
    peer.script("SUBMIT", {peer_action_t::ANSWER, 8, "", 0});  // the first unit is refused
    {
        SendSession s(test_connector("plug_watch", OUT, 1,
                                     [watch](connector_settings_t *d) {
                                         d->longmessage = 5;
                                         d->plugins = pbuf_create(0, 0, pluginusage_free);
                                         pbuf_append(d->plugins,
                                                     pluginusage_create(watch, nullptr));
                                     }),
                      peer);
        s.queue("W1", "refused");
        ASSERT_TRUE(s.ended("W1"));
        // The hook runs once for an entry and not once for a unit. One refused unit and two
        // accepted ones make three lines at the peer but only two records at the host.
        s.queue("W2", std::string(200, 'a'));  // two units, both accepted
        ASSERT_TRUE(s.ended("W2"));
    }
    ASSERT_EQ(host.seen.size(), 2u);
    EXPECT_EQ(host.seen[0].function, PLUGIN_FUNC_AFTER_SEND);
    EXPECT_EQ(host.seen[0].qeid, "W1");
    EXPECT_EQ(host.seen[0].result, QSP_STATUS_FAILED);
    EXPECT_EQ(host.seen[1].qeid, "W2");
    EXPECT_EQ(host.seen[1].result, QSP_STATUS_DELIVERED);
    EXPECT_EQ(peer.lines().size(), 3u);
}

TEST_F(PluginHooks, ResultAndDlrHooksCarryTheirDetails) {
    auto *a = plugin("x.so", {{PLUGIN_FUNC_AFTER_SEND, PLUGIN_FUNC_BEFORE_DLR}});
    build("plug_res", {{a, nullptr}});
    // The 5 and the text must reach the plug-in as they are. The DLR hook gets no details here and
    // must still make its call.
    connector_plugin_result(cc, PLUGIN_FUNC_AFTER_SEND, qe, 5, "retrying");
    connector_plugin_dlr(cc, PLUGIN_FUNC_BEFORE_DLR, nullptr);
    ASSERT_EQ(host.seen.size(), 2u);
    EXPECT_EQ(host.seen[0].result, 5);
    EXPECT_EQ(host.seen[0].text, "retrying");
    EXPECT_EQ(host.seen[1].function, PLUGIN_FUNC_BEFORE_DLR);
}

TEST_F(PluginHooks, NoPluginsNoCall) {
    build("plug_none", {});
    // A pointer that is not null and is never followed; finding null afterwards proves that the
    // call resets the response even when there is nothing to call.
    pluginresponse_t *resp = reinterpret_cast<pluginresponse_t *>(0x1);
    EXPECT_EQ(connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, &resp), 0);
    EXPECT_EQ(resp, nullptr);
    int err = -1;
    EXPECT_EQ(connector_plugin_route(cc, qe, &err), nullptr);
    EXPECT_EQ(connector_plugin_before_send2(cc, qe), 0);
    EXPECT_TRUE(host.seen.empty());
    // Without an instance there is no chain to run, and the result is 0.
    EXPECT_EQ(connector_plugin(nullptr, 1, qe, nullptr), 0);
}

// A refresh that replaces the plug-in list while a plug-in of the chain is
// answering: the chain goes on over the list it started with, which stays
// alive until the chain ends (use after free would show under ASan).
TEST_F(PluginHooks, RefreshDuringCallKeepsTheListInUse) {
    auto *a = plugin("a.so", {{PLUGIN_FUNC_BEFORE_RECEIVE}});
    auto *b = plugin("b.so", {{PLUGIN_FUNC_BEFORE_RECEIVE}});
    // Third to be created, so the refresher below reaches it as configs[2].
    auto *n = plugin("new.so", {{PLUGIN_FUNC_BEFORE_RECEIVE}});
    build("plug_refresh", {{a, "old-arg"}, {b, "old-arg-b"}});
    struct Refresher {
        static int call(void *obj, http_pluginconfig_t *config, pluginrequest_t *req,
                        pluginresponse_t **response) {
            auto *self = static_cast<PluginHooks *>(obj);
            // Nothing is recorded yet only during the first call, so the rebuild happens once,
            // while a.so is being called and before its answer. The record is added afterwards by
            // the forwarded call.
            if (self->host.seen.empty())
                test_rebuild(self->c, 1, [self](connector_settings_t *d) {
                    d->plugins = pbuf_create(0, 0, pluginusage_free);
                    pbuf_append(d->plugins, pluginusage_create(self->configs[2], nullptr));
                });
            return FakeHost::call(&self->host, config, req, response);
        }
        static int have(void *obj, const http_pluginconfig_t *config, int function) {
            return FakeHost::have(&static_cast<PluginHooks *>(obj)->host, config, function);
        }
    };
    // Replaces the host set by SetUp. The object handed over is the fixture itself, since the
    // refresher needs the connector as well as the scripted host.
    plugin_host_t h{Refresher::call, Refresher::have, this, nullptr};
    plugin_set_host(&h);
    EXPECT_EQ(connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, nullptr), 0);
    ASSERT_EQ(host.seen.size(), 2u);
    // b.so is in the old list only, so reaching it with its old argument shows that the chain did
    // not switch lists halfway.
    EXPECT_EQ(host.seen[1].plugin, "b.so");
    EXPECT_EQ(host.seen[1].ccarg, "old-arg-b");
    // The next call sees the new list.
    EXPECT_EQ(connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, nullptr), 0);
    ASSERT_EQ(host.seen.size(), 3u);
    EXPECT_EQ(host.seen[2].plugin, "new.so");
    (void)n;
}

TEST(PluginCall, WithoutHostNoLanguage) {
    plugin_set_host(nullptr);
    http_pluginconfig_t *cfg = http_pluginconfig_create("a.so", nullptr, nullptr);
    pluginrequest_t req;
    pluginrequest_init(&req);
    pluginresponse_t *resp = nullptr;
    // The call takes over the request it is given, so it gets a copy and the original is released
    // separately below. With no host there is no response either.
    EXPECT_EQ(plugin_call(cfg, pluginrequest_dup(&req), &resp), PLUGIN_RESULT_NO_LANGUAGE);
    EXPECT_EQ(resp, nullptr);
    EXPECT_EQ(pluginconfig_have(cfg, PLUGIN_FUNC_ROUTE), 0);
    pluginrequest_destroy(&req);
    http_pluginconfig_free(cfg);
}

// --- URL handlers ------------------------------------------------------------

pbuf_t *configs_of(std::initializer_list<http_pluginconfig_t *> list) {
    // This list does not own its members; connector_set_pluginconfigs decides for each one whether
    // to keep or free it.
    pbuf_t *pb = pbuf_create(0, 0, PBUF_NOFREE);
    for (auto *c : list) pbuf_append(pb, c);
    return pb;
}

TEST(UrlHandlers, ReuseClosesTheHandleAndTakesTheNewPrefix) {
    connector_t *c = test_connector("url_reuse", OUT, 1);
    pluginqueue_t q{};
    // Must not be 0, or the connector would refuse the new handler.
    q.instances = 2;
    auto *h1 = http_pluginconfig_create("/lib/h.so", "handle", "/old");
    h1->queue = &q;
    pbuf_t *list = nullptr;
    ASSERT_EQ(connector_set_pluginconfigs(c, &list, configs_of({h1})), 0);
    ASSERT_EQ(pbuf_size(list), 1);
    // A real library stands for the loaded handler: the reuse must close it.
    Dl_info info{};
    // Looks up which library file contains cos, so the test has a real path that can be opened and
    // need not assume where the library lies.
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&cos), &info), 0);
    const std::string lib = info.dli_fname;
    h1->dllhandle = dll_open(lib.c_str());
    ASSERT_NE(h1->dllhandle, nullptr) << dll_error();
    // Counted after the opening above, so closing the handle once must bring it down by one.
    const int refs = dll_refcount(lib.c_str());

    auto *h2 = http_pluginconfig_create("/lib/h.so", "handle", "/new");
    h2->queue = &q;
    auto *other = http_pluginconfig_create("/lib/o.so", "other", "/o");
    other->queue = &q;
    // h2 names the same file and function as h1, so the old record stays and only takes over the
    // new prefix; other matches nothing and is appended.
    ASSERT_EQ(connector_set_pluginconfigs(c, &list, configs_of({h2, other})), 0);
    ASSERT_EQ(pbuf_size(list), 2);
    auto *kept = static_cast<http_pluginconfig_t *>(pbuf_getat(list, 0));
    EXPECT_EQ(kept, h1);  // the record is reused
    EXPECT_STREQ(kept->prefix, "/new");
    // The handle is dropped together with the library reference, so the handler has to be loaded
    // again before its next use.
    EXPECT_EQ(kept->dllhandle, nullptr);
    EXPECT_EQ(dll_refcount(lib.c_str()), refs - 1);
    EXPECT_EQ(http_pluginconfig_should_remove(kept), 0);

    // A refresh without it marks it to be removed and keeps it listed.
    auto *only_other = http_pluginconfig_create("/lib/o.so", "other", "/o2");
    only_other->queue = &q;
    ASSERT_EQ(connector_set_pluginconfigs(c, &list, configs_of({only_other})), 0);
    // The record stays allocated because it may still be in use; it is only marked, and kept can
    // be read safely here.
    EXPECT_EQ(http_pluginconfig_should_remove(kept), 1);
    pbuf_free(list);
}

TEST(UrlHandlers, NoInstancesFreesTheNewConfigurations) {
    // Zero instances means the connector is idle, so the handler is not taken on and no list is
    // made, yet the call succeeds.
    connector_t *c = test_connector("url_idle", OUT, 0);
    pbuf_t *list = nullptr;
    // Leak-checked: the configuration is freed, not kept nor lost.
    auto *h = http_pluginconfig_create("/lib/h.so", "handle", "/p");
    EXPECT_EQ(connector_set_pluginconfigs(c, &list, configs_of({h})), 0);
    EXPECT_EQ(list, nullptr);
}

TEST(UrlHandlers, NewHandlerOfPluginWithoutInstancesRefusesTheConnector) {
    connector_t *c = test_connector("url_noinst", OUT, 1);
    pluginqueue_t q{};
    q.name = const_cast<char *>("perl");
    // The connector itself has an instance, but the plug-in has none that could run the handler.
    // That fails the whole call with -1 and leaves the list unmade.
    q.instances = 0;
    auto *h = http_pluginconfig_create("/lib/h.so", "handle", "/p");
    h->queue = &q;
    pbuf_t *list = nullptr;
    EXPECT_EQ(connector_set_pluginconfigs(c, &list, configs_of({h})), -1);
    EXPECT_EQ(list, nullptr);
}

TEST(UrlHandlers, FailedConfigurationIsNotAppended) {
    connector_t *c = test_connector("url_failed", OUT, 1);
    auto *h = http_pluginconfig_create("/lib/h.so", "handle", "/p");
    // A configuration that has already failed is left out while the call still returns 0, so one
    // bad handler does not refuse the connector as a plug-in without instances does.
    h->flags = PLUGINCONFIG_FLAG_FAILED;
    pbuf_t *list = nullptr;
    EXPECT_EQ(connector_set_pluginconfigs(c, &list, configs_of({h})), 0);
    EXPECT_EQ(pbuf_size(list), 0);
    pbuf_free(list);
}

}  // namespace
