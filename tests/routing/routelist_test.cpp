// Routing files: parsing and its refusals, the match walk, target choice,
// the concatenated-message route memory, refreshes under load, hold and the
// inbound throttle wait. Real server.cfg and routing files in a private
// VORNDIR, connectors built by the loader.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/instance/connectors.h"
#include "core/route/routing.h"
#include "core/route/routing_list.h"
#include "intake_fixture.h"
#include "foundation/url.h"
#include "message/udh.h"

using namespace intaketest;
namespace rm = routing_msg;

namespace {

std::string fmt(const char *f, const std::vector<std::string> &args) {
    // The message texts with their %s/%d filled in order, without the
    // trailing newline: what a captured line contains.
    std::string out;
    size_t a = 0;
    for (const char *p = f; *p != '\0'; p++) {
        if (*p == '%' && (p[1] == 's' || p[1] == 'd')) {
            out += a < args.size() ? args[a++] : "";
            p++;
        } else if (*p == '%' && p[1] == 'l' && p[2] == 'd') {
            out += a < args.size() ? args[a++] : "";
            p += 2;
        } else if (*p != '\n') {
            out += *p;
        }
    }
    return out;
}

time_t fake_now = 1000;
time_t fake_clock() {
    return fake_now;
}

class RouteLists : public IntakeFixture {
protected:
    routing_timing_t saved_timing_ = routing_timing;

    void SetUp() override {
        IntakeFixture::SetUp();
        routelist_init(nullptr, 0);
    }
    void TearDown() override {
        routelist_shutdown();
        cmr_destroy();
        cmr_set_lifetime(60);
        routing_timing = saved_timing_;
        IntakeFixture::TearDown();
    }

    std::string path(const std::string &name) { return dir + "/" + name; }

    // Writes and loads a routing file; *ok gets routelist_loadall's result.
    routelist_t *list(const std::string &name, const std::string &text, int *ok = nullptr) {
        write(name, text);
        routelist_t *l = routelist_load(nullptr, path(name).c_str());
        int r = routelist_loadall();
        if (ok != nullptr) *ok = r;
        return l;
    }

    // Connectors IN, A, B, C (extra keys per name), each with a live instance.
    void setup(const std::string &in_keys = "", const std::string &a = "",
               const std::string &b = "", const std::string &c = "",
               const std::string &general = "") {
        ASSERT_EQ(load(general + in("IN", in_keys) + out("A", a) + out("B", b) + out("C", c)), 0);
        for (const char *n : {"A", "B", "C"}) ASSERT_NE(instance(n), nullptr);
        cc_ = instance("IN");
        ASSERT_NE(cc_, nullptr);
    }

    static std::string name(connector_t *c) { return c != nullptr ? c->name : "-"; }

    std::string route(routelist_t *l, QE *qe, int *err = nullptr) {
        return name(routelist_route(cc_, l, qe, err));
    }

    // A part of a concatenated message from source to dest.
    QE *part(const char *source, const char *dest, int ref, int seq, int max) {
        QE *qe = message(cc_, nullptr, dest);
        qe_option_replace(qe, QSP_KW_SOURCEADDR, source);
        udh_free(qe->udh);
        qe->udh = udh_create(0);
        qe->udh->concatref = ref;
        qe->udh->concatseq = seq;
        qe->udh->concatmax = max;
        return qe;
    }

    // IN, A (extra keys), B and the fail-over group G of A then B; a and b
    // get live instances of A and B.
    void passing_over(const std::string &a_keys, connectorchild_t **a, connectorchild_t **b) {
        ASSERT_EQ(load(in("IN") + out("A", a_keys) + out("B") +
                       group("G", "TYPE=FAILOVER\nCONNECTOR=A\nCONNECTOR=B\n")),
                  0);
        *a = instance("A");
        *b = instance("B");
        cc_ = instance("IN");
    }

    // A message to 461 routed by the list and queued where it goes; null
    // when the list gives it nowhere.
    QE *given(routelist_t *l) {
        QE *qe = message(cc_, nullptr, "461");
        connector_t *c = routelist_route(cc_, l, qe, nullptr);
        if (c == nullptr) {
            qe_free(qe);
            return nullptr;
        }
        connector_addqe(c, qe);
        return qe;
    }

    // Runs f(t) on threads threads at once: each waits until all have started.
    static void side_by_side(int threads, const std::function<void(int)> &f) {
        std::atomic<int> ready{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++)
            pool.emplace_back([&, t] {
                ready++;
                while (ready.load() < threads) std::this_thread::yield();
                f(t);
            });
        for (std::thread &th : pool) th.join();
    }

    // What the instance takes to send now, without waiting.
    static QE *take(connectorchild_t *cc) {
        struct timeval now, next;
        gettimeofday(&now, nullptr);
        next = now;
        next.tv_sec += 1;
        return connector_getqeorwait(cc, 0, nullptr, &now, nullptr, &next);
    }

    // The routing decision of the intake, as names.
    std::string decide(QE *qe) {
        int err = 0;
        return name(connector_xroute2(cc_, qe, 1, &err));
    }

    connectorchild_t *cc_ = nullptr;
};

}  // namespace

// Each file keeps what parses; a refused line leaves no entry, an unknown
// plug-in stops the file and fails the load.
TEST_F(RouteLists, ParsingRefusals) {
    setup();
    struct row {
        const char *what;
        std::string text;
        int entries;
        int ok;
        std::string logged;
    } rows[] = {
        {"selector without out list", "46\n% 47 A\n", 1, 1,
         fmt(rm::INVALID_FORMAT, {"routelist_loadall", path("f0.rl"), "1", "46"})},
        {"undefined in-connector", "NOSUCH A\n% 47 A\n", 1, 1,
         fmt(rm::IN_UNDEFINED, {"routelist_loadall", path("f1.rl"), "NOSUCH"})},
        {"unknown plug-in stops the file", "% 46 A\n!nosuch arg\n% 47 A\n", 1, 0,
         fmt(rm::NO_PLUGIN, {"routelist_loadall", "nosuch"})},
        {"SET:ID refused", "% 46 A SET:ID=5\n% 47 A\n", 1, 1,
         fmt(rm::NOT_ALLOWED, {"parse_options", "ID", path("f3.rl"), "1"})},
        {"option without =", "% 46 A LB,USERNAME\n", 0, 1,
         fmt(rm::NO_EQUALS, {"parse_options", path("f4.rl"), "1"})},
        {"keyword without :", "% 46 A KEYWORD=HEL\n", 0, 1,
         fmt(rm::KW_SYNTAX, {"routelist_parsekeyword", "HEL"})},
        {"keyword ending in \\", "% 46 A KEYWORD=*:HEL\\\n", 0, 1,
         fmt(rm::KW_STRAY, {"routelist_parsekeyword", "*:HEL\\"})},
        {"backslash and one character", "% 46 A KEYWORD=*:HEL\\4\n", 0, 1,
         fmt(rm::KW_STRAY, {"routelist_parsekeyword", "*:HEL\\4"})},
        {"unknown option", "% 46 A FOO=1\n", 0, 1,
         fmt(rm::UNKNOWN_OPTION, {"parse_options", "FOO", path("f8.rl"), "1"})},
        {"unknown SET keyword", "% 46 A SET:NOSUCHKEY=1\n", 0, 1,
         fmt(rm::UNKNOWN_SET, {"parse_options", "NOSUCHKEY", path("f9.rl"), "1"})},
        {"unknown out name left out", "% 46 A,NOSUCH\n", 1, 1,
         fmt(rm::OUT_NOT_FOUND_FILE, {"rle_addout", "NOSUCH", path("f10.rl")})},
        {"condition refused, entry kept", "? DESTADDR%46 A\n", 1, 1,
         fmt(rm::BAD_CONDITION, {"routelist_loadall", "DESTADDR%46"})},
        {"missing file", "", 0, 0, ""},
    };
    int i = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string file = "f" + std::to_string(i++) + ".rl";
        start_capture();
        int ok = -1;
        routelist_t *l;
        if (r.text.empty()) {
            l = routelist_load(nullptr, path("missing.rl").c_str());
            ok = routelist_loadall();
        } else {
            l = list(file, r.text, &ok);
        }
        std::string log = stop_capture();
        EXPECT_EQ(routelist_size(l), r.entries);
        EXPECT_EQ(ok, r.ok);
        if (!r.logged.empty()) {
            EXPECT_NE(log.find(r.logged), std::string::npos) << log;
        }
    }
}

// A "/" prefix that does not compile is compared as text, slash included.
TEST_F(RouteLists, BadRegexpPrefixIsText) {
    setup();
    start_capture();
    routelist_t *l = list("r.rl", "% /4[6 A\n");
    std::string log = stop_capture();
    EXPECT_NE(log.find("Parse error of routing regexp /4[6 at "), std::string::npos) << log;
    QE *qe = message(cc_, nullptr, "/4[61");
    EXPECT_EQ(route(l, qe), "A");
    qe_free(qe);
    qe = message(cc_, nullptr, "461");
    EXPECT_EQ(route(l, qe), "-");
    qe_free(qe);
}

TEST_F(RouteLists, KeywordEscapes) {
    routefilter_t f;
    EXPECT_EQ(routelist_parsekeyword(&f, "46*:A\\\\B\\41\\7a"), 0);
    EXPECT_EQ(f.kwdestaddr, "46*");
    EXPECT_EQ(f.kw, "A\\BAz");
    EXPECT_EQ(routelist_parsekeyword(&f, ":X"), 0);
    EXPECT_EQ(f.kwdestaddr, "");
    EXPECT_EQ(routelist_parsekeyword(&f, "*:\\g1"), -1);
}

// Which entry decides for which message.
TEST_F(RouteLists, Matching) {
    setup();
    struct row {
        const char *file;
        const char *dest;     // null: no DESTADDR
        const char *keyword;  // null: none
        bool connector;       // the message names its incoming connector
        const char *expect;
    } rows[] = {
        {"% =46 A\n", "46", nullptr, true, "A"},
        {"% =46 A\n", "461", nullptr, true, "-"},
        {"% 46 A\n", "46", nullptr, true, "A"},
        {"% 46 A\n", "4612", nullptr, true, "A"},
        {"% 46 A\n", "4712", nullptr, true, "-"},
        {"% 46 A\n", nullptr, nullptr, true, "-"},
        {"< 11 A\n", nullptr, nullptr, true, "-"},  // no destination: no prefix entry
        {"< 11 A\n", "46", nullptr, true, "A"},     // source 111
        {"% /46$ A\n", "46", nullptr, true, "A"},
        {"% /46$ A\n", "461", nullptr, true, "-"},
        {"% /^4.6 A\n", "4x61", nullptr, true, "A"},
        {"% 4?6* A\n", "4x61", nullptr, true, "A"},
        // Backtracking without end is cut short and does not match.
        {"% /(a|aa)+$ A\n", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", nullptr, true,
         "-"},
        {"% /(a|aa)+$ A\n", "aaaa", nullptr, true, "A"},
        {"% 4[!x]6* A\n", "4x61", nullptr, true, "-"},
        {"% * A KEYWORD=*:HEL\n", "46", "hello", true, "A"},
        {"% * A KEYWORD=*:HEL\n", "99", "HELP", true, "A"},
        {"% * A KEYWORD=*:HEL\n", "46", "HXL", true, "-"},
        {"% * A KEYWORD=*:HEL\n", "46", nullptr, true, "-"},
        {"% * A KEYWORD=:HEL\n", "46", "HEL", true, "-"},
        {"% * A KEYWORD=47*:HEL\n", "46", "HEL", true, "-"},
        {"% * A KEYWORD=46*:HEL\n", "461", "HEL", true, "A"},
        {"% * A KEYWORD=*:*\n", "46", nullptr, true, "A"},
        {"% * A KEYWORD=*:X\n% 46 B\n", "46", "Y", true, "B"},
        {"IN A\n", "46", nullptr, true, "A"},
        {"IN A\n", "46", nullptr, false, "-"},
        {"I.* A\n", "46", nullptr, true, "A"},
        {"N.* A\n", "46", nullptr, true, "-"},  // anchored at the name's start
        {"IN C\n% 46 A\n", "46", nullptr, true, "C"},
        {"% 46 A\nIN C\n", "46", nullptr, true, "A"},
        {"IN A KEYWORD=*:STOP\nIN B\n", "46", "stop", true, "A"},
        {"IN A KEYWORD=*:STOP\nIN B\n", "46", "go", true, "B"},
        {"% 46 A DESTNETWORK=net1\n% 4 B\n", "46", nullptr, true, "B"},
        {"? DESTADDR^46,MSGTYPE=1 A\n% 4 B\n", "46", nullptr, true, "A"},
        {"? DESTADDR^47 A\n% 4 B\n", "46", nullptr, true, "B"},
        {"? DESTADDR%46 A\n% 4 B\n", "46", nullptr, true, "B"},  // refused: never decides
    };
    int i = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.file) + " dest=" + (r.dest ? r.dest : "-") +
                     " kw=" + (r.keyword ? r.keyword : "-"));
        routelist_t *l = list("m" + std::to_string(i++) + ".rl", r.file);
        QE *qe = message(cc_, nullptr, "x");
        if (r.dest != nullptr)
            qe_option_replace(qe, QSP_KW_DESTADDR, r.dest);
        else
            qe_option_delete(qe, QSP_KW_DESTADDR);
        qe_option_replace(qe, QSP_KW_SOURCEADDR, "111");
        if (r.keyword != nullptr) qe_option_replace(qe, QSP_KW_KEYWORD, r.keyword);
        if (r.connector)
            qe_option_replace(qe, QSP_KW_CONNECTOR, "IN");
        else
            qe_option_delete(qe, QSP_KW_CONNECTOR);
        EXPECT_EQ(route(l, qe), r.expect);
        qe_free(qe);
    }
}

// Load balancing, full and failed connectors, the preferred-route list.
TEST_F(RouteLists, TargetChoice) {
    struct row {
        const char *what;
        const char *options;
        const char *a, *b, *c;  // extra keys
        const char *error;      // instances in state ERROR
        const char *expect;     // names of four successive choices
        int err;
        const char *preferred;  // of the last message
    } rows[] = {
        {"LB round robin", "LB", "", "", "", "", "ABCA", 0, ""},
        {"LB skips a full one", "LB", "", "MAXQUEUESIZE=0\n", "", "", "ACAC", 0, ""},
        {"failover past ERROR", "", "", "", "", "A", "BBBB", 0, "A"},
        {"all full", "", "MAXQUEUESIZE=0\n", "MAXQUEUESIZE=0\n", "MAXQUEUESIZE=0\n", "", "----", 17,
         ""},
        {"all ERROR", "LB", "", "", "", "ABC", "AAAA", 0, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        setup("", r.a, r.b, r.c);
        for (const char *p = r.error; *p != '\0'; p++) {
            connector_t *c = conn(std::string(1, *p).c_str());
            mutex_lock(c->childlock);
            auto *child = static_cast<connectorchild_t *>(pbuf_getat(c->children, 0));
            mutex_unlock(c->childlock);
            cc_setstate(child, ZUVTHREADSTATE_ERROR);
        }
        routelist_t *l = list("t.rl", std::string("% 46 A,B,C ") + r.options + "\n");
        std::string got;
        int err = 0;
        std::string pref;
        for (int i = 0; i < 4; i++) {
            QE *qe = message(cc_, nullptr, "461");
            err = 0;
            got += route(l, qe, &err).substr(0, 1);
            pref.clear();
            for (int k = 0; k < pbuf_size(qe->preferredroute); k++)
                pref += static_cast<connector_t *>(pbuf_getat(qe->preferredroute, k))->name;
            qe_free(qe);
        }
        EXPECT_EQ(got, r.expect);
        EXPECT_EQ(err, r.err);
        EXPECT_EQ(pref, r.preferred);
        TearDown();
        SetUp();
    }
}

// A message a line or a group passed over waits on B; B's instance, taking
// it to send, moves it back to A only when A can take one more message by
// the routing's own test: not while A is full or down, at once when A is up
// with room. The soft limit pauses routers, never the instance taking.
TEST_F(RouteLists, PassedOverMessageGoesBackOnlyWhenTheFirstCanTakeIt) {
    struct row {
        const char *what;
        const char *line;
    } rows[] = {{"routing list", "% 46 A,B\n"}, {"connector group", "% 46 G\n"}};
    static std::atomic<int> paused;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        connectorchild_t *a = nullptr, *b = nullptr;
        ASSERT_NO_FATAL_FAILURE(passing_over("MAXQUEUESIZE=1\nMAXQUEUESIZE_SOFT=0\n", &a, &b));
        paused = 0;
        connectorgroup_pause_ms = [](int ms) { paused += ms; };
        routelist_t *l = list("p.rl", r.line);
        QE *first = given(l);
        ASSERT_EQ(entries("A"), std::vector<QE *>{first});
        // A full: the next one is B's, and B sends it.
        QE *qe = given(l);
        ASSERT_EQ(entries("B"), std::vector<QE *>{qe});
        EXPECT_EQ(take(b), qe);
        EXPECT_EQ(queued("A"), 1);
        qe_free(qe);
        // Once A has sent its own, it has room: the next of B's goes back.
        qe = given(l);
        ASSERT_EQ(entries("B"), std::vector<QE *>{qe});
        EXPECT_EQ(take(a), first);
        qe_free(first);
        paused = 0;
        EXPECT_EQ(take(b), nullptr);
        EXPECT_EQ(entries("A"), std::vector<QE *>{qe});
        EXPECT_EQ(paused.load(), 0);
        drain(conn("A"));
        // A down: B keeps what it was given until A is up again.
        cc_setstate(a, ZUVTHREADSTATE_ERROR);
        QE *kept = given(l);
        qe = given(l);
        ASSERT_EQ(entries("B"), (std::vector<QE *>{kept, qe}));
        EXPECT_EQ(take(b), kept);
        qe_free(kept);
        cc_setstate(a, ZUVTHREADSTATE_BOUND);
        EXPECT_EQ(take(b), nullptr);
        EXPECT_EQ(entries("A"), std::vector<QE *>{qe});
        EXPECT_EQ(queued("B"), 0);
        TearDown();
        SetUp();
    }
}

// Five messages a line or a group passed over for a full A wait on B, and
// A is cleared. B's instance, taking them to send, moves back only as many
// as A has room for, though the moves of one take reach A's queue only
// after it; and none while A cannot send now (held, down, both, or removed
// by a refresh), however much room it has. B sends the rest.
TEST_F(RouteLists, MovingBackFillsTheFirstOnlyToItsLimitAndOnlyWhileItCanSend) {
    struct kind {
        const char *what;
        const char *line;
    } kinds[] = {{"routing list", "% 46 A,B\n"}, {"connector group", "% 46 G\n"}};
    struct row {
        const char *what;
        thread_state_t state;  // of A's instance once cleared
        bool held;
        bool removed;  // by a refresh
        int back;      // of the five, moved back to A
    } rows[] = {
        {"bound, room for two", ZUVTHREADSTATE_BOUND, false, false, 2},
        {"idle, room for two", ZUVTHREADSTATE_IDLE, false, false, 2},
        {"bound but held", ZUVTHREADSTATE_BOUND, true, false, 0},
        {"held and down", ZUVTHREADSTATE_ERROR, true, false, 0},
        {"down", ZUVTHREADSTATE_ERROR, false, false, 0},
        {"bound but removed", ZUVTHREADSTATE_BOUND, false, true, 0},
    };
    for (const kind &k : kinds) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(k.what) + ", A " + r.what);
            connectorchild_t *a = nullptr, *b = nullptr;
            ASSERT_NO_FATAL_FAILURE(passing_over("MAXQUEUESIZE=2\n", &a, &b));
            routelist_t *l = list("m.rl", k.line);
            std::vector<QE *> onb;
            for (int i = 0; i < 7; i++) {
                QE *qe = given(l);
                ASSERT_NE(qe, nullptr);
                if (i >= 2) onb.push_back(qe);
            }
            ASSERT_EQ(queued("A"), 2);
            ASSERT_EQ(entries("B"), onb);
            drain(conn("A"));
            cc_setstate(a, r.state);
            if (r.held) connector_hold(nullptr, conn("A"), 1);
            if (r.removed) {
                ASSERT_EQ(load(in("IN") + out("B") + group("G", "TYPE=FAILOVER\nCONNECTOR=B\n"), 1),
                          0);
            }
            std::vector<QE *> sent;
            for (int takes = 0; takes < 10 && !entries("B").empty(); takes++) {
                if (QE *qe = take(b)) sent.push_back(qe);
                EXPECT_LE(queued("A"), 2);
            }
            EXPECT_EQ(entries("A"), std::vector<QE *>(onb.begin(), onb.begin() + r.back));
            EXPECT_EQ(sent, std::vector<QE *>(onb.begin() + r.back, onb.end()));
            for (QE *qe : sent) qe_free(qe);
            TearDown();
            SetUp();
        }
    }
}

// Instances of B that take at the same moment each move entries back to A
// before any of them reached A's queue: the room A has is reserved once,
// whichever take asks first, and only room, never a held A. Once what was
// reserved is queued and sent, A has that room again.
TEST_F(RouteLists, MoveBackReservesTheFirstsRoomOnceAcrossTakes) {
    connectorchild_t *a = nullptr, *b = nullptr;
    ASSERT_NO_FATAL_FAILURE(passing_over("MAXQUEUESIZE=3\n", &a, &b));
    connector_t *ca = conn("A");
    cc_setstate(a, ZUVTHREADSTATE_BOUND);
    std::atomic<int> reserved{0};
    std::vector<std::thread> takers;
    for (int t = 0; t < 8; t++)
        takers.emplace_back([&] {
            time_t now = 0;
            for (int i = 0; i < 4; i++) reserved += connector_moveback_reserve(ca, &now);
        });
    for (std::thread &t : takers) t.join();
    EXPECT_EQ(reserved.load(), 3);
    time_t now = 0;
    // Queued: still no room, and counted once the reservations are done.
    std::vector<QE *> moved;
    for (int i = 0; i < 3; i++) {
        moved.push_back(message(cc_, nullptr, "461"));
        connector_addqe(ca, moved.back());
        connector_moveback_done(ca);
    }
    EXPECT_EQ(connector_moveback_reserve(ca, &now), 0);
    EXPECT_EQ(queued("A"), 3);
    // Sent: room again, but not while A is held.
    for (int i = 0; i < 3; i++) qe_free(take(a));
    connector_hold(nullptr, ca, 1);
    EXPECT_EQ(connector_moveback_reserve(ca, &now), 0);
    connector_hold(nullptr, ca, 0);
    EXPECT_EQ(connector_moveback_reserve(ca, &now), 1);
    connector_moveback_done(ca);
}

// Routers on several threads choose at the same moment, each keeping the
// messages it routed until every one has chosen: the first connector of a
// line or a group is given exactly the room its MAXQUEUESIZE leaves, though
// its queue holds none of them yet, and the rest go to the next one. Each
// message is queued once where it was given, and nothing stays reserved
// then; the room A makes by sending is given again. Without MAXQUEUESIZE
// the first takes them all, as before.
TEST_F(RouteLists, RoutersSideBySideGiveTheFirstOnlyTheRoomItHas) {
    struct kind {
        const char *what;
        const char *line;
    } kinds[] = {{"routing list", "% 46 A,B\n"}, {"connector group", "% 46 G\n"}};
    constexpr int threads = 8;
    constexpr int each = 8;
    struct row {
        const char *what;
        const char *a_keys;
        int on_a;
    } rows[] = {{"A with MAXQUEUESIZE=3", "MAXQUEUESIZE=3\n", 3},
                {"A without MAXQUEUESIZE", "", threads * each}};
    for (const kind &k : kinds) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(k.what) + ", " + r.what);
            connectorchild_t *a = nullptr, *b = nullptr;
            ASSERT_NO_FATAL_FAILURE(passing_over(r.a_keys, &a, &b));
            routelist_t *l = list("s.rl", k.line);
            // A choice made without an entry to give the place to holds none.
            int err = 0;
            routetarget_t *target = routetarget_create();
            routelist_out_add(target, "A,B", nullptr);
            EXPECT_EQ(rle_getnext(cc_, target, nullptr, &err), conn("A"));
            EXPECT_EQ(connectorgroup_get_next_target(connectorgroup_get("G"), nullptr, &err),
                      conn("A"));
            EXPECT_EQ(conn("A")->moving_in.load(), 0);
            routetarget_free(target);
            std::vector<connectorchild_t *> ccs;
            for (int t = 0; t < threads; t++) ccs.push_back(instance("IN"));
            std::vector<std::vector<std::pair<QE *, connector_t *>>> chosen(threads);
            side_by_side(threads, [&](int t) {
                for (int i = 0; i < each; i++) {
                    QE *qe = message(ccs[t], nullptr, "461");
                    chosen[t].emplace_back(qe, routelist_route(ccs[t], l, qe, nullptr));
                }
            });
            std::map<std::string, int> counts, expect{{"A", r.on_a}};
            for (const auto &g : chosen)
                for (const auto &[qe, c] : g) counts[name(c)]++;
            if (r.on_a < threads * each) expect["B"] = threads * each - r.on_a;
            EXPECT_EQ(counts, expect);
            EXPECT_EQ(queued("A"), 0);
            EXPECT_EQ(conn("A")->moving_in.load(), r.on_a);
            std::set<QE *> all;
            for (const auto &g : chosen)
                for (const auto &[qe, c] : g) {
                    all.insert(qe);
                    connector_addqe(c, qe);
                }
            EXPECT_EQ(queued("A"), r.on_a);
            EXPECT_EQ(queued("B"), threads * each - r.on_a);
            EXPECT_EQ(conn("A")->moving_in.load(), 0);
            EXPECT_EQ(conn("B")->moving_in.load(), 0);
            std::vector<QE *> listed = entries("A");
            for (QE *qe : entries("B")) listed.push_back(qe);
            EXPECT_EQ(std::set<QE *>(listed.begin(), listed.end()), all);
            EXPECT_EQ(listed.size(), all.size());
            if (r.on_a < threads * each) {
                qe_free(take(a));
                QE *qe = message(cc_, nullptr, "461");
                EXPECT_EQ(route(l, qe), "A");
                qe_free(qe);
            }
            TearDown();
            SetUp();
        }
    }
}

// The same through the intake, as clients' sessions submit side by side:
// each message is queued as soon as it is routed, and A, which sends
// nothing meanwhile, ends with exactly its MAXQUEUESIZE; the rest are on B,
// every message once and none an orphan.
TEST_F(RouteLists, RoutersSideBySideThroughTheIntakeKeepTheFirstWithinItsLimit) {
    struct kind {
        const char *what;
        const char *route;  // the message's ROUTE; none: IN's routing list
    } kinds[] = {{"routing list", nullptr}, {"connector group", "G"}};
    constexpr int threads = 8;
    constexpr int each = 40;
    for (const kind &k : kinds) {
        SCOPED_TRACE(k.what);
        write("i.rl", "% 46 A,B\n");
        ASSERT_EQ(load(in("IN", "ROUTING=" + path("i.rl") + "\n") + out("A", "MAXQUEUESIZE=5\n") +
                       out("B") + group("G", "TYPE=FAILOVER\nCONNECTOR=A\nCONNECTOR=B\n")),
                  0);
        ASSERT_NE(instance("A"), nullptr);
        ASSERT_NE(instance("B"), nullptr);
        std::vector<connectorchild_t *> ccs;
        for (int t = 0; t < threads; t++) ccs.push_back(instance("IN"));
        std::atomic<int> failures{0};
        side_by_side(threads, [&](int t) {
            for (int i = 0; i < each; i++)
                if (connector_handle_received(ccs[t], message(ccs[t], k.route, "461"), nullptr,
                                              nullptr) != 0)
                    failures++;
        });
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(queued("A"), 5);
        EXPECT_EQ(queued("B"), threads * each - 5);
        EXPECT_EQ(orphans_count(), 0);
        EXPECT_EQ(conn("A")->moving_in.load(), 0);
        EXPECT_EQ(conn("B")->moving_in.load(), 0);
        std::set<std::string> ids;
        for (const char *n : {"A", "B"})
            for (QE *qe : entries(n)) ids.insert(qe_id_s(qe));
        EXPECT_EQ(ids.size(), static_cast<size_t>(threads * each));
        TearDown();
        SetUp();
    }
}

// A place given on A (MAXQUEUESIZE=1) for an entry may never be taken in
// A's queue: the entry is freed unqueued, routed again, refused by the
// intake when the store fails, redirected elsewhere, or a take of B moves
// it back to A. Wherever it goes, the place is A's again once it got
// there: nothing stays reserved, and the next message goes to A.
TEST_F(RouteLists, AGivenPlaceComesBackWhereverItsEntryGoes) {
    enum what_t { FREED, ROUTED_AGAIN, STORE_FAILS, REDIRECTED, MOVED_BACK };
    struct kind {
        const char *what;
        const char *dest;           // to A first, then B
        const char *redirect_dest;  // to R first (REDIRECT=C), then B
    } kinds[] = {{"routing list", "461", "481"}, {"connector group", "471", "491"}};
    struct row {
        const char *what;
        what_t how;
    } rows[] = {{"freed unqueued", FREED},
                {"routed again", ROUTED_AGAIN},
                {"refused as the store fails", STORE_FAILS},
                {"redirected to C", REDIRECTED},
                {"moved back from B", MOVED_BACK}};
    const std::string text = "% 46 A,B\n% 47 G\n% 48 R,B\n% 49 H\n";
    for (const kind &k : kinds) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(k.what) + ", " + r.what);
            write("g.rl", text);
            ASSERT_EQ(
                load(in("IN", "ROUTING=" + path("g.rl") + "\n") + out("A", "MAXQUEUESIZE=1\n") +
                     out("B") + out("C") + out("R", "MAXQUEUESIZE=1\nREDIRECT=C\n") +
                     group("G", "TYPE=FAILOVER\nCONNECTOR=A\nCONNECTOR=B\n") +
                     group("H", "TYPE=FAILOVER\nCONNECTOR=R\nCONNECTOR=B\n")),
                0);
            for (const char *n : {"A", "C", "R"}) ASSERT_NE(instance(n), nullptr);
            connectorchild_t *b = instance("B");
            ASSERT_NE(b, nullptr);
            cc_ = instance("IN");
            routelist_t *l = list("g.rl", text);
            const char *first = r.how == REDIRECTED ? "R" : "A";
            const char *dest = r.how == REDIRECTED ? k.redirect_dest : k.dest;
            QE *qe = message(cc_, nullptr, dest);
            switch (r.how) {
                case FREED:
                    EXPECT_EQ(route(l, qe), "A");
                    EXPECT_EQ(conn("A")->moving_in.load(), 1);
                    qe_free(qe);
                    break;
                case ROUTED_AGAIN:
                    // Its own place does not count against it.
                    EXPECT_EQ(route(l, qe), "A");
                    EXPECT_EQ(route(l, qe), "A");
                    EXPECT_EQ(conn("A")->moving_in.load(), 1);
                    connector_addqe(conn("A"), qe);
                    EXPECT_EQ(queued("A"), 1);
                    drain(conn("A"));
                    break;
                case STORE_FAILS:
                    memstore_fail(true);
                    EXPECT_EQ(connector_handle_received(cc_, qe, nullptr, nullptr), 1);
                    memstore_fail(false);
                    EXPECT_EQ(queued("A"), 0);
                    EXPECT_EQ(queued("B"), 0);
                    break;
                case REDIRECTED:
                    EXPECT_EQ(connector_handle_received(cc_, qe, nullptr, nullptr), 0);
                    EXPECT_EQ(queued("C"), 1);
                    EXPECT_EQ(queued("R"), 0);
                    break;
                case MOVED_BACK: {
                    // A full: the next is B's, A passed over; once A has
                    // room, B's take moves it back with a place reserved.
                    EXPECT_EQ(connector_handle_received(cc_, qe, nullptr, nullptr), 0);
                    QE *passed = message(cc_, nullptr, dest);
                    EXPECT_EQ(connector_handle_received(cc_, passed, nullptr, nullptr), 0);
                    ASSERT_EQ(entries("B"), std::vector<QE *>{passed});
                    drain(conn("A"));
                    EXPECT_EQ(take(b), nullptr);
                    EXPECT_EQ(entries("A"), std::vector<QE *>{passed});
                    drain(conn("A"));
                    break;
                }
            }
            EXPECT_EQ(conn(first)->moving_in.load(), 0);
            EXPECT_EQ(conn("B")->moving_in.load(), 0);
            QE *next = message(cc_, nullptr, dest);
            EXPECT_EQ(route(l, next), first);
            qe_free(next);
            TearDown();
            SetUp();
        }
    }
}

// A target's settings reach the message; SET: options replace what the
// message had and repeated keys all stay.
TEST_F(RouteLists, ApplyTarget) {
    setup();
    routelist_t *l = list("a.rl",
                          "% 46 A USERNAME=bob,PLUGINARG=x,SET:SYSTEMTYPE=one,"
                          "SET:SYSTEMTYPE=two,URL=http://127.0.0.1:8080/p\n");
    QE *qe = message(cc_, nullptr, "461");
    qe_option_replace(qe, QSP_KW_SYSTEMTYPE, "old");
    EXPECT_EQ(route(l, qe), "A");
    EXPECT_EQ(opt(qe, QSP_KW_XUSERNAME), "bob");
    EXPECT_EQ(opt(qe, QSP_KW_PLUGINARG), "x");
    std::vector<std::string> values;
    qe_foreach_keyed_option(
        qe, QSP_KW_SYSTEMTYPE,
        [](qsp_option_t *o, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->push_back(vbuf_tostring(&o->vbuf));
        },
        &values);
    EXPECT_EQ(values, (std::vector<std::string>{"one", "two"}));
    ASSERT_NE(qe->url, nullptr);
    EXPECT_EQ(std::string(vbuf_tostring(&qe->url->host)), "127.0.0.1");
    qe_free(qe);
}

// Parts of one long message follow the first part's connector.
TEST_F(RouteLists, RouteMemory) {
    write("cmr.rl", "% 46 A,B LB\n");
    setup("CMR=1\nROUTING=" + path("cmr.rl") + "\n");
    // Three parts: one connector, the entry gone after the last.
    std::string got;
    for (int seq = 1; seq <= 3; seq++) {
        QE *qe = part("111", "4612", 7, seq, 3);
        got += decide(qe);
        qe_free(qe);
        EXPECT_EQ(cmr_size(), seq < 3 ? 1 : 0);
    }
    EXPECT_EQ(got, "AAA");
    // One reference to two destinations, and from two senders: apart.
    struct step {
        const char *src, *dest;
        const char *expect;
    } steps[] = {
        {"111", "4611", "B"}, {"111", "4622", "A"}, {"222", "4611", "B"},
        {"111", "4611", "B"}, {"111", "4622", "A"}, {"222", "4611", "B"},
    };
    got.clear();
    for (const step &s : steps) {
        QE *qe = part(s.src, s.dest, 9, 1, 3);
        got += decide(qe);
        qe_free(qe);
    }
    EXPECT_EQ(got, "BABBAB");
    EXPECT_EQ(cmr_size(), 3);
    // Without a header, or with one part, the memory is not touched.
    QE *qe = part("111", "4633", 5, 1, 1);
    decide(qe);
    qe_free(qe);
    qe = message(cc_, nullptr, "4633");
    decide(qe);
    qe_free(qe);
    EXPECT_EQ(cmr_size(), 3);
}

// An entry older than CMREXPIRE is forgotten: the late part is routed afresh.
TEST_F(RouteLists, RouteMemoryExpires) {
    write("cmr.rl", "% 46 A,B LB\n");
    setup("CMR=1\nROUTING=" + path("cmr.rl") + "\n");
    routing_timing.clock = fake_clock;
    cmr_set_lifetime(1);
    QE *qe = part("111", "4612", 3, 1, 2);
    EXPECT_EQ(decide(qe), "A");
    qe_free(qe);
    fake_now += 1;
    cmr_expire();
    EXPECT_EQ(cmr_size(), 1);
    fake_now += 1;
    cmr_expire();
    EXPECT_EQ(cmr_size(), 0);
    qe = part("111", "4612", 3, 2, 2);
    EXPECT_EQ(decide(qe), "B");
    qe_free(qe);
    // Lifetime 0: never expires.
    cmr_set_lifetime(0);
    qe = part("111", "4699", 4, 1, 2);
    decide(qe);
    qe_free(qe);
    fake_now += 100000;
    cmr_expire();
    EXPECT_EQ(cmr_size(), 2);
}

// A refresh reads the edited file; a configuration without ROUTING has no
// global list.
TEST_F(RouteLists, Refresh) {
    write("g.rl", "% 46 A\n");
    setup("", "", "", "", "ROUTING=g.rl\n");
    routelist_refresh(confs.back());
    routelist_t *g = routelist_get_global();
    ASSERT_NE(g, nullptr);
    QE *qe = message(cc_, nullptr, "461");
    EXPECT_EQ(route(g, qe), "A");
    write("g.rl", "% 46 B\n");
    routelist_refresh(confs.back());
    EXPECT_EQ(route(routelist_get_global(), qe), "B");
    qe_free(qe);
    ASSERT_EQ(load(in("IN") + out("A") + out("B") + out("C"), 1), 0);
    routelist_refresh(confs.back());
    EXPECT_EQ(routelist_get_global(), nullptr);
}

// Eight threads route while the lists are refreshed: every message finds
// its connector, whichever version of the file it walks.
TEST_F(RouteLists, RoutingThroughRefreshes) {
    const std::string v1 = "% 47 B\n% 46 A\n% 48 B,C LB\n";
    const std::string v2 = "% 49 C\n% 47 B\n% 46 A LB\n% 48 C,B LB\n% 50 C\n";
    write("g.rl", v1);
    setup("", "", "", "", "ROUTING=g.rl\n");
    routelist_refresh(confs.back());
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, routed{0};
    std::vector<std::thread> threads;
    std::vector<connectorchild_t *> ccs;
    for (int t = 0; t < 8; t++) ccs.push_back(instance("IN"));
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            connectorchild_t *cc = ccs[t];
            for (int i = 0; !stop.load() || i < 200; i++) {
                QE *qe = qe_create();
                const bool lb = (i + t) % 2 == 0;
                qe_option_replace(qe, QSP_KW_DESTADDR, lb ? "4812" : "4612");
                // As the intake does for a connector's own list: look the
                // handle up by name and complete pending loads.
                routelist_t *l =
                    i % 2 == 0 ? routelist_get_global() : routelist_load(nullptr, "g.rl");
                routelist_loadall();
                connector_t *c = routelist_route(cc, l, qe, nullptr);
                std::string n = c != nullptr ? c->name : "-";
                if (lb ? (n != "B" && n != "C") : n != "A") wrong++;
                routed++;
                qe_free(qe);
                if (i > 100000) break;
            }
        });
    }
    for (int r = 0; r < 60; r++) {
        write("g.rl", r % 2 == 0 ? v2 : v1);
        routelist_refresh(confs.back());
    }
    stop = true;
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(routed.load(), 1600);
}

TEST_F(RouteLists, HoldLogsOnceAndReleaseOnce) {
    setup();
    connector_t *a = conn("A");
    start_capture();
    connector_hold(nullptr, a, 1);
    connector_hold(nullptr, a, 1);
    EXPECT_NE(connector_getflags(a, 0) & CONNECTOR_F0_HOLD, 0);
    connector_hold(nullptr, a, 0);
    connector_hold(nullptr, a, 0);
    std::string log = stop_capture();
    EXPECT_EQ(connector_getflags(a, 0) & CONNECTOR_F0_HOLD, 0);
    auto count = [&](const std::string &s) {
        int n = 0;
        for (size_t p = log.find(s); p != std::string::npos; p = log.find(s, p + 1)) n++;
        return n;
    };
    EXPECT_EQ(count(fmt(rm::HOLD_ON, {"connector_hold", "", "A"})), 1) << log;
    EXPECT_EQ(count(fmt(rm::HOLD_OFF, {"connector_hold", "", "A"})), 1) << log;
}

// A passing verdict with a delay holds the session for that many steps; a
// stop ends the wait with 1; a refusal answers at once.
TEST_F(RouteLists, ThrottleDelay) {
    setup();
    routing_timing.throttle_step_ms = 1;
    static int verdict;
    throttling_set_test_verdict([](const char *, QE *, throttling_result_t *r) {
        r->delay = 3;
        return verdict;
    });
    QE *qe = message(cc_);
    throttling_result_t r{};
    verdict = THROTTLING_PASS;
    EXPECT_EQ(cc_throttle_in(cc_, qe, &r), THROTTLING_PASS);
    EXPECT_EQ(r.delay, 3);
    verdict = THROTTLING_REJECT;
    routing_timing.throttle_step_ms = 60000;  // a wait here would hang the test
    EXPECT_EQ(cc_throttle_in(cc_, qe, &r), THROTTLING_REJECT);
    verdict = THROTTLING_PASS;
    cc_setflags(cc_, CC_TERMINATE);
    EXPECT_EQ(cc_throttle_in(cc_, qe, &r), 1);
    cc_clearflags(cc_, CC_TERMINATE);
    qe_free(qe);
}

// A message that needs three PDUs becomes three entries, each given its own
// id by the intake, and the credit check counts three PDUs.
TEST_F(RouteLists, PreSplit) {
    ASSERT_EQ(
        load(section("H",
                     "PROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:8080\n"
                     "PRE_SPLIT=1\nROUTE=A\n") +
             section("P", "PROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:8081\n") + out("A")),
        0);
    ASSERT_NE(instance("A"), nullptr);
    connectorchild_t *cc = instance("H");
    static int counted;
    counted = 0;
    policy_overrides.checkcredit = [](connectorchild_t *, int npdus, const char *) {
        counted = npdus;
        return 0;
    };
    QE *qe = connector_createqe(cc);
    qe_option_replace(qe, QSP_KW_DESTADDR, "4612");
    qe_option_replace(qe, QSP_KW_MESSAGE, std::string(400, 'a').c_str());
    pbuf_t *qes = pbuf_create(4, 4, PBUF_NOFREE);
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    int event = 0;
    ASSERT_EQ(connector_pre_split(cc, qe, &src, &dst, qes, &event), 0);
    ASSERT_EQ(pbuf_size(qes), 3);
    EXPECT_EQ(counted, 3);
    std::set<std::string> ids;
    int total = 0;
    for (int i = 0; i < 3; i++) {
        auto *p = static_cast<QE *>(pbuf_getat(qes, i));
        EXPECT_STREQ(qe_id_s(p), "");
        int len = 0;
        qe_option_get2(p, QSP_KW_MESSAGE, &len);
        EXPECT_GT(len, 0);
        total += len;
        ASSERT_NE(p->udh, nullptr);
        EXPECT_EQ(p->udh->concatmax, 3);
        EXPECT_EQ(p->udh->concatseq, i + 1);
        qeid_t id;
        EXPECT_EQ(connector_handle_received(cc, p, &id, nullptr), 0);
        ids.insert(id.s);
    }
    EXPECT_EQ(total, 400);
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(queued("A"), 3);
    // Without PRE_SPLIT the message itself, credit for one.
    connectorchild_t *plain = instance("P");
    qe = connector_createqe(plain);
    qe_option_replace(qe, QSP_KW_MESSAGE, std::string(400, 'a').c_str());
    pbuf_clear(qes);
    EXPECT_EQ(connector_pre_split(plain, qe, &src, &dst, qes, &event), 0);
    ASSERT_EQ(pbuf_size(qes), 1);
    EXPECT_EQ(pbuf_getat(qes, 0), qe);
    EXPECT_EQ(counted, 1);
    qe_free(qe);
    pbuf_free(qes);
}

// A ROUTE connector hands its entries to the intake as if just received:
// the entry's own ROUTE (naming the connector) is dropped first, a full
// target leaves the entry queued, no route at all ends it as REJECTED.
TEST_F(RouteLists, RouteConnector) {
    write("r.rl", "% 46 A\n% 47 B\n");
    ASSERT_EQ(load(section("R", "PROTOCOL=ROUTE\nTYPE=OUTGOING\nINSTANCES=1\nLOGLEVEL=DEBUG\nROUTING=" +
                                    path("r.rl") + "\n") +
                   out("A") + out("B", "MAXQUEUESIZE=0\n")),
              0);
    ASSERT_NE(instance("A"), nullptr);
    ASSERT_NE(instance("B"), nullptr);
    connectorchild_t *r = instance("R");
    orphans_setmaxsize(-1);
    // One thread takes them in this order: the refused one and the one
    // for the full B are dealt with before A gets the last.
    routing_timing.full_hold_ms = 60000;
    for (const char *dest : {"481", "471", "461"}) {
        QE *qe = message(r, "R", dest);
        ASSERT_EQ(connector_routeto(r, qe, DOROUTE_FLAGS_MESSAGE, conn("R"), nullptr), 0);
    }
    ASSERT_EQ(queued("R"), 3);
    start_capture();
    std::thread th([r] { router_serve(r); });
    bool a_got = test_wait([] { return queued("A") == 1; }, 10000);
    bool r_left = queued("R") == 1;
    cc_setflags(r, CC_TERMINATE);
    cc_wakeup(r, 0);
    th.join();
    std::string log = stop_capture();
    EXPECT_TRUE(a_got) << log.substr(0, 6000);
    EXPECT_TRUE(r_left) << log.substr(0, 12000);  // the one for the full B, held for a later pass
    std::vector<QE *> on_a = entries("A");
    ASSERT_EQ(on_a.size(), 1u);
    EXPECT_EQ(opt(on_a[0], QSP_KW_ROUTE), "");
    EXPECT_EQ(opt(on_a[0], QSP_KW_DESTADDR), "461");
    EXPECT_NE(log.find(" intake refused "), std::string::npos) << log;
    EXPECT_NE(log.find("router_serve: " + std::string(r->nameno) + " exit"), std::string::npos);
}

// The clearing at shutdown frees a connector's unrouted list (and its
// ended instances) only once their route workers have ended, which they do
// within their wait after the stop (here a moment after the clearing began).
TEST_F(RouteLists, ClearingWaitsForTheRouteWorker) {
    ASSERT_EQ(load(in("W", "ROUTE=A\n") + out("A")), 0);
    connector_t *w = conn("W");
    w->unrouted = list_create(LISTTYPE_LL, nullptr, nullptr);
    connectorchild_t *cc = instance("W");
    ASSERT_NE(cc, nullptr);
    routing_timing.routeworker_wait_ms = 5;
    cc->routeworker_running = true;  // as the instance's start sets it
    std::thread worker([cc] { connector_routeworker(cc, nullptr); });
    std::thread stop([cc] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cc_setflags(cc, CC_TERMINATE);
    });
    connectors_clear();
    stop.join();
    worker.join();
    EXPECT_EQ(w->unrouted, nullptr);  // freed, once the worker was done with it
}

// A connector whose plug-ins hook routing hands received messages to its
// route workers, which route them; a stop ends the worker.
TEST_F(RouteLists, RouteWorker) {
    ASSERT_EQ(load(in("W", "ROUTE=A\n") + out("A")), 0);
    ASSERT_NE(instance("A"), nullptr);
    connector_t *w = conn("W");
    w->unrouted = list_create(LISTTYPE_LL, nullptr, nullptr);
    connectorchild_t *cc = instance("W");
    routing_timing.routeworker_wait_ms = 5;
    start_capture();
    std::thread th([cc] { connector_routeworker(cc, nullptr); });
    qeid_t id;
    QE *qe = message(cc);
    const std::string sent = qe_id_s(qe);
    EXPECT_EQ(connector_handle_received(cc, qe, &id, nullptr), 0);
    EXPECT_EQ(std::string(id.s), sent);
    bool routed = test_wait([] { return queued("A") == 1; }, 10000);
    cc_setflags(cc, CC_TERMINATE);
    th.join();
    std::string log = stop_capture();
    EXPECT_TRUE(routed);
    EXPECT_NE(log.find(fmt(rm::WORKER_ROUTING, {"connector_routeworker", cc->nameno, sent})),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(fmt(rm::WORKER_EXIT, {"connector_routeworker", cc->nameno})),
              std::string::npos);
}
