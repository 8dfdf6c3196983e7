// Source-address translation: pool address ranges, allocation per
// destination, reply rewriting, expiry, and the entries kept in real
// sat.hdb and LevelDB stores across restarts.
#include <gtest/gtest.h>
#include <tchdb.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "foundation/timeutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "store/ldb.h"
#include "store/sat.h"
#include "store/seqno.h"
#include "store/tcdriver.h"
#include "store_fixture.h"

namespace {

// A stand-in for a connector instance: its pools and its user's ROUTESAT.
struct FakeInstance {
    // The pools returned by the create_pool hook; null means that the instance does not translate
    // in that direction.
    satpool_t *create_in = nullptr, *create_out = nullptr;
    std::vector<satpool_t *> lookup_in, lookup_out;
    std::string routesat;
};

// Undoes the cast made by Sat::cc(). The pointer does not refer to a real connectorchild_t, so the
// code under test may use it only by passing it to the hooks.
FakeInstance *fake(connectorchild_t *cc) {
    return reinterpret_cast<FakeInstance *>(cc);
}

struct Qe {
    QE *qe = qe_create();
    ~Qe() { qe_free0(qe); }
    std::string opt(int key) const {
        int len = 0;
        const char *v = qe_option_get2(qe, key, &len);
        return v != nullptr ? std::string(v, static_cast<size_t>(len)) : "<none>";
    }
};

// An address buffer that sat_create() and sat_restore() rewrite in place; str() then shows the
// result. Like Qe it owns its buffer and must not be copied.
struct Addr {
    vbuf_t *vb;
    explicit Addr(const std::string &s) : vb(vbuf_createbuf(s.c_str())) {}
    ~Addr() { vbuf_destroy(vb); }
    std::string str() const { return vbuf_tostring(vb); }
};

// Drives the translation through two fake instances: send() gives a sender a pool address on
// `out`, and reply() turns that address back on `in`. The hooks lead the code under test to the
// pools of these instances. Tests call start(), then use_pool(), and stop() before they count
// records in the store.
class Sat : public storetest::StoreFixture {
protected:
    sat_hooks_t saved_hooks{};
    FakeInstance out;  // an outgoing connector: creates in P, looks up in P
    FakeInstance in;   // an incoming connector receiving the replies
    int saved_persist = 0;

    void SetUp() override {
        StoreFixture::SetUp();
        saved_hooks = sat_hooks;
        // The hooks are plain function pointers and their lambdas capture nothing, so what differs
        // between instances has to come from the instance pointer.
        sat_hooks.nameno = [](connectorchild_t *) { return "(test,0)"; };
        sat_hooks.create_pool = [](connectorchild_t *cc, int incoming) {
            return incoming ? fake(cc)->create_in : fake(cc)->create_out;
        };
        sat_hooks.lookup_pools = [](connectorchild_t *cc, int incoming,
                                    std::vector<satpool_t *> *v) {
            const auto &l = incoming ? fake(cc)->lookup_in : fake(cc)->lookup_out;
            // The pools are appended in the instance's order, which matters because the first pool
            // holding the address decides. Null pools are passed on as they are.
            v->insert(v->end(), l.begin(), l.end());
        };
        sat_hooks.user_routesat = [](connectorchild_t *cc, vbuf_t *o) {
            vbuf_append(o, fake(cc)->routesat.c_str());
        };
        saved_persist = persistfiles;
        persistfiles = 1;
    }

    void TearDown() override {
        // The pools are shut down while the fixture's hooks and persistfiles still stand; the
        // saved values come back afterwards.
        stop();
        sat_hooks = saved_hooks;
        persistfiles = saved_persist;
        StoreFixture::TearDown();
    }

    // Tells stop() whether there is something to shut down, so a test may call stop() itself and
    // TearDown() can call it again.
    bool started = false;

    // Creates the pools of the configuration text and opens the store.
    int start(const std::string &cfg, backend_t kind = BACKEND_LEVELDB) {
        sat_db_setbackend(kind);
        dynconf3_t *dc3 = build(cfg);
        conftest::conf_guard g{dc3};
        // Set before the pools are created, so that a start that fails is cleaned up by stop() as
        // well.
        started = true;
        return satpool_createall(dc3, 1);
    }
    // The same call as in start() but with 0: a pool that exists keeps its addresses and takes the
    // new flags and expiry.
    int refresh(const std::string &cfg) {
        dynconf3_t *dc3 = build(cfg);
        conftest::conf_guard g{dc3};
        return satpool_createall(dc3, 0);
    }
    void stop() {
        if (!started) return;
        // Shutdown comes first, while pools and backend are still there to save from and to. After
        // satpools_free() earlier satpool_t pointers are dead, and the backend is reset last.
        satpools_shutdown();
        satpools_free();
        sat_db_setbackend(BACKEND_NONE);
        started = false;
    }
    // A restart: everything saved, freed, created again and loaded.
    void restart(const std::string &cfg, backend_t kind = BACKEND_LEVELDB) {
        stop();
        ASSERT_EQ(start(cfg, kind), 0);
        // start() creates pools without entries; the saved mappings come back only with this call.
        // The pools are new objects, so a test has to call use_pool() again before it sends or
        // replies.
        ASSERT_EQ(sat_db_loadall(), 0);
    }
    // Points both instances at one pool: `out` takes addresses from it, `in` looks replies up in
    // it. An unknown name fails the test and leaves the instances unchanged.
    void use_pool(const char *name) {
        satpool_t *p = satpool_find(name);
        ASSERT_NE(p, nullptr);
        out.create_out = p;
        out.lookup_out = {p};
        in.lookup_in = {p};
    }
    connectorchild_t *cc(FakeInstance &f) { return reinterpret_cast<connectorchild_t *>(&f); }

    // Sends from source to dest out of `out`; the pool address or "rc=N".
    std::string send(const std::string &source, const std::string &dest, Qe *q = nullptr) {
        Qe local;
        Qe &m = q != nullptr ? *q : local;
        Addr s(source), d(dest);
        // The 0 marks an outgoing message, so the hook returns create_out. On success the pool
        // address replaces the source in s; without a pool s keeps the sender.
        const int rc = sat_create(cc(out), m.qe, 0, s.vb, d.vb);
        if (rc != 0) return "rc=" + std::to_string(rc);
        return s.str();
    }
    // A reply received on `in` from source to the pool address dest:
    // "rc/source/dest" after the rewriting.
    std::string reply(const std::string &source, const std::string &dest, Qe *q = nullptr) {
        Qe local;
        Qe &m = q != nullptr ? *q : local;
        Addr s(source), d(dest);
        // The 1 marks an incoming message, so the pools come from lookup_in. Both addresses are
        // returned since either may be rewritten.
        const int rc = sat_restore(cc(in), m.qe, 1, s.vb, d.vb);
        return std::to_string(rc) + "/" + s.str() + "/" + d.str();
    }

    // Opens the store itself, so stop() has to come first: LevelDB lets a database be open only
    // once at a time. -1 means that it could not be opened.
    int ldb_records() {
        ldb_t *db = ldb_open2("sat", nullptr, false);
        if (db == nullptr) return -1;
        int n = ldb_foreach(db, nullptr, nullptr);
        ldb_close(db);
        return n;
    }
    // Returns -1 when the file does not exist and -2 when it cannot be opened, so that a deleted
    // store differs from an empty one, which gives 0.
    int hdb_records() {
        const std::string path = spool + "/sat.hdb";
        if (!exists(path)) return -1;
        TCHDB *h = tchdbnew();
        if (!tchdbopen(h, path.c_str(), HDBOREADER | HDBONOLCK)) {
            tchdbdel(h);
            return -2;
        }
        int n = static_cast<int>(tchdbrnum(h));
        tchdbclose(h);
        tchdbdel(h);
        return n;
    }
    // The body must end with a line break, as the closing bracket has to stand on a line of its
    // own.
    static std::string pool(const std::string &name, const std::string &body) {
        return "SATPOOL " + name + " <\n" + body + ">\n";
    }
};

// Moves an indexed entry's expiry, keeping both expiry sets in order.
void set_expire(satentry_t *e, time_t t) {
    // Takes no lock, so it may be used only while no other thread works on the pool. It changes
    // memory alone; a test that wants the new time in the store must save the entry.
    satlist_t *l = e->list;
    satpool_t *p = l->pool;
    p->list_expires.erase(e->pool_pos);
    l->list_expires.erase(e->list_pos);
    // The sets are ordered by expiry. Changing the time while the entry is still in them would
    // break their order, so it leaves both first.
    e->expire = t;
    // The entry keeps its position in each set. The old iterators died with the erase, so both
    // must be renewed or a later removal would use dead ones.
    e->pool_pos = p->list_expires.insert(e).first;
    e->list_pos = l->list_expires.insert(e).first;
}

std::vector<std::string> addresses_of(const char *name) {
    satpool_t *p = satpool_find(name);
    return p != nullptr ? p->sorted : std::vector<std::string>{};
}

// ---- ranges ----------------------------------------------------------------

TEST_F(Sat, AddressRanges) {
    write("range.txt", "# the pool's numbers\n100-102\n\n200\n");
    // Commas and spaces both separate ranges, and leading zeros keep their width. An address named
    // twice counts twice: 1201-1204 and 1203 give 5. A range is cut at a million addresses, so
    // 1234567 ends at 1234567 + 999999 = 2234566.
    struct Case {
        std::string range;
        size_t count;
        std::string first, last;
    } cases[] = {
        {"1201-1204 1299", 5, "1201", "1299"},
        {"1201-1204,1299", 5, "1201", "1299"},
        {"100- 102", 3, "100", "102"},
        {"@range.txt", 4, "100", "200"},
        {"1999990-2000010", 21, "1999990", "2000010"},
        {"1234567-9999999", 1000000, "1234567", "2234566"},
        {"0099-0101", 3, "0099", "0101"},
        {"5-5 7", 2, "5", "7"},
        {"1201-1204 1203", 5, "1201", "1204"},
        {"49170000000000-49170000000004", 5, "49170000000000", "49170000000004"},
    };
    std::string cfg;
    // Pools are named by their position in the table. The counter restarts at 0 before the second
    // loop, so both loops give a case the same name.
    int i = 0;
    for (const Case &c : cases)
        cfg += pool("R" + std::to_string(i++), "ADDRESSRANGE=" + c.range + "\n");
    start_capture(XLOG_WARNING);
    ASSERT_EQ(start(cfg), 0);
    const std::string log = stop_capture();
    i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.range);
        satpool_t *p = satpool_find(("R" + std::to_string(i++)).c_str());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(static_cast<size_t>(satpool_size(p)), c.count);
        EXPECT_EQ(p->first_address, c.first);
        EXPECT_EQ(p->last_address, c.last);
    }
    EXPECT_NE(log.find("satpool R5 has a very large address range (1234567 - 9999999), top set "
                       "to 2234566"),
              std::string::npos)
        << log;
    // This range also passes a round million but holds just 21 addresses, so it must not be
    // reported as large.
    EXPECT_EQ(log.find("very large address range (1999990"), std::string::npos);
}

TEST_F(Sat, RangesThatGiveNoAddress) {
    for (const char *range :
         {"123-45", "100-", "200-100", "12a-12b", "1000000000000000000-9000000000000000000"}) {
        SCOPED_TRACE(range);
        start_capture(XLOG_ERROR);
        // A pool without one usable address makes the whole start fail, and the pool is not kept.
        // stop() at the end of the round clears the failed start for the next range.
        EXPECT_EQ(start(pool("E", std::string("ADDRESSRANGE=") + range + "\n")), -1);
        const std::string log = stop_capture();
        EXPECT_NE(log.find("SATPOOL E has invalid ADDRESSRANGE"), std::string::npos) << log;
        if (std::string(range) == "123-45") {
            EXPECT_NE(log.find("Range limits 123 and 45 has different lengths, ignored!"),
                      std::string::npos);
        }
        EXPECT_EQ(satpool_find("E"), nullptr);
        stop();
    }
    // A bad range next to a good one: the good one stands.
    ASSERT_EQ(start(pool("M", "ADDRESSRANGE=123-45 300\n")), 0);
    EXPECT_EQ(addresses_of("M"), std::vector<std::string>{"300"});
}

TEST_F(Sat, MembershipIsExact) {
    ASSERT_EQ(start(pool("P", "ADDRESSRANGE=100-102 200\n")), 0);
    satpool_t *p = satpool_find("P");
    EXPECT_EQ(p->first_address, "100");
    EXPECT_EQ(p->last_address, "200");
    for (const char *a : {"100", "101", "102", "200"}) EXPECT_TRUE(satpool_contains(p, a)) << a;
    // 150 and 103 lie between the first and last address but in the gap of the list, so comparing
    // with the limits is not enough. 1000 and 10 catch a comparison by prefix.
    for (const char *a : {"150", "103", "1000", "10", "", "2000"})
        EXPECT_FALSE(satpool_contains(p, a)) << a;
    // A reply to 150 is not the pool's business: it passes unchanged.
    use_pool("P");
    EXPECT_EQ(reply("B", "150"), "0/B/150");
}

TEST_F(Sat, RefreshKeepsAddressesButTakesFlags) {
    ASSERT_EQ(start(pool("P", "ADDRESSRANGE=1201-1202\n")), 0);
    satpool_t *p = satpool_find("P");
    ASSERT_EQ(refresh(pool("P", "ADDRESSRANGE=1301-1309\nTHREADED\nEXPIRE=5\n")), 0);
    // Entries point to their pool, so the refresh has to change the pool in place and not replace
    // it.
    EXPECT_EQ(satpool_find("P"), p);
    EXPECT_EQ(addresses_of("P"), (std::vector<std::string>{"1201", "1202"}));
    EXPECT_EQ(p->flags, SATPOOL_THREADED);
    // EXPIRE is given in minutes and kept in seconds: 5 * 60 = 300.
    EXPECT_EQ(p->expire, 300);
    // Next start: the new range.
    restart(pool("P", "ADDRESSRANGE=1301-1309\n"));
    EXPECT_EQ(satpool_size(satpool_find("P")), 9);
}

// ---- allocation --------------------------------------------------------------

TEST_F(Sat, AllocationPerDestination) {
    ASSERT_EQ(start(pool("P", "ADDRESSRANGE=1201-1204\n")), 0);
    use_pool("P");
    EXPECT_EQ(send("A", "B"), "1201");
    satpool_t *p = satpool_find("P");
    const time_t first = (*p->list_expires.begin())->expire;
    Qe q;
    // The pool is not THREADED, so a second message of the same pair gets the same address and no
    // new entry.
    EXPECT_EQ(send("A", "B", &q), "1201");
    EXPECT_EQ(q.opt(QSP_KW_ORIGSOURCEADDR), "A");
    // Using a mapping again must not shorten its life. Both sends may fall within one second, so
    // an equal time is accepted.
    EXPECT_GE((*p->list_expires.begin())->expire, first);
    EXPECT_EQ(send("A2", "B"), "1202");
    // An address has to be unique per destination only. 1201 is taken towards B but free towards
    // C, which makes three entries on two addresses.
    EXPECT_EQ(send("A3", "C"), "1201");
    EXPECT_EQ(satpool_entries(p), 3);
    stop();
    EXPECT_EQ(ldb_records(), 3);
}

TEST_F(Sat, ThreadedDisplacesTheEarliestEntry) {
    // With THREADED each message gets an address of its own, even from the same sender, so two
    // messages from A use up both addresses towards B.
    ASSERT_EQ(start(pool("P", "ADDRESSRANGE=1201-1202\nTHREADED\n")), 0);
    use_pool("P");
    EXPECT_EQ(send("A", "B"), "1201");
    EXPECT_EQ(send("A", "B"), "1202");
    satpool_t *p = satpool_find("P");
    // The first entry expires first (equal times: creation order decides
    // nothing, so make it strictly earlier).
    satentry_t *e1 = nullptr;
    for (satentry_t *e : p->list_expires)
        if (vbuf_strcmp(e->sat_sourceaddr, "1201") == 0) e1 = e;
    ASSERT_NE(e1, nullptr);
    set_expire(e1, e1->expire - 100);
    // The list for B is full with 2 of 2 addresses, so the entry that expires first gives its
    // address away. It is replaced, not added to, and the count stays 2.
    EXPECT_EQ(send("A9", "B"), "1201");
    EXPECT_EQ(satpool_entries(p), 2);
    // The reply to 1201 now reaches A9; A's old mapping is gone.
    EXPECT_EQ(reply("B", "1201"), "0/B/A9");
    EXPECT_EQ(reply("B", "1202"), "0/B/A");
    stop();
    // The displaced mapping must leave the store too, or a restart would bring it back.
    EXPECT_EQ(ldb_records(), 2);
}

TEST_F(Sat, IgnoreDestaddrSharesOneAddress) {
    // IGNORE_DESTADDR keeps one list for the whole pool. That is why A2 gets 1202 although it
    // writes to C, where 1201 would be free in an ordinary pool.
    ASSERT_EQ(start(pool("P", "ADDRESSRANGE=1201-1203\nIGNORE_DESTADDR\nTHREADED\n")), 0);
    use_pool("P");
    EXPECT_EQ(send("A", "B"), "1201");
    EXPECT_EQ(send("A2", "C"), "1202");
    // A reply from anyone to 1201 goes to A, carrying B as its source.
    EXPECT_EQ(reply("Z", "1201"), "0/B/A");
    // The answer came from Q, but the source becomes C, the destination the mapping was made for.
    EXPECT_EQ(reply("Q", "1202"), "0/C/A2");
}

TEST_F(Sat, NotThreadedIgnoreDestaddrOneAddressPerSender) {
    ASSERT_EQ(start(pool("P", "ADDRESSRANGE=1201-1203\nIGNORE_DESTADDR\n")), 0);
    use_pool("P");
    EXPECT_EQ(send("A", "B"), "1201");
    // Without THREADED the sender alone decides: A keeps 1201 for B, C and D, and just a second
    // sender needs another address.
    EXPECT_EQ(send("A", "C"), "1201");
    EXPECT_EQ(send("A", "D"), "1201");
    EXPECT_EQ(send("A2", "B"), "1202");
}

TEST_F(Sat, RandomUsesEveryAddressBeforeReuse) {
    ASSERT_EQ(start(pool("P", "ADDRESSRANGE=1201-1208\nRANDOM\n")), 0);
    use_pool("P");
    for (const char *dest : {"B", "C"}) {
        std::set<std::string> seen;
        for (int i = 0; i < 8; i++) seen.insert(send("A" + std::to_string(i), dest));
        // Eight sends that give eight different addresses leave no room for a repeat, whatever the
        // random order was. The second destination starts again with the full range.
        EXPECT_EQ(seen.size(), 8u) << dest;
        EXPECT_EQ(*seen.begin(), "1201");
        EXPECT_EQ(*seen.rbegin(), "1208");
    }
    // Exact membership also with the shuffled list.
    satpool_t *p = satpool_find("P");
    EXPECT_TRUE(satpool_contains(p, "1205"));
    EXPECT_FALSE(satpool_contains(p, "1209"));
}

// An address written twice counts twice, so the list of a destination
// never looks full: the search finds nothing free and the send fails.
TEST_F(Sat, ExhaustionWithoutDisplacement) {
    // The pool counts three addresses but has two different ones, so the list for B stops at two
    // entries and does not reach the size at which an entry would be displaced.
    ASSERT_EQ(start(pool("P", "ADDRESSRANGE=1201-1202 1202\n")), 0);
    use_pool("P");
    EXPECT_EQ(send("A", "B"), "1201");
    EXPECT_EQ(send("A2", "B"), "1202");
    start_capture(XLOG_ERROR);
    EXPECT_EQ(send("A3", "B"), "rc=17");
    EXPECT_NE(stop_capture().find("(test,0) pool P has no usable address for source `A3' and "
                                  "destination `B'"),
              std::string::npos);
    // The failure concerns destination B alone; towards C nothing is taken yet.
    EXPECT_EQ(send("A3", "C"), "1201");
}

// Messages received from a user: the user's ROUTESAT gives the replies'
// route, the message's own ROUTESAT wins over it.
TEST_F(Sat, ReplyRouteFromUserAndMessage) {
    ASSERT_EQ(start(pool("P", "ADDRESSRANGE=1201-1204\n")), 0);
    satpool_t *p = satpool_find("P");
    FakeInstance client;
    client.create_in = p;
    client.routesat = "user-route";
    in.lookup_in = {p};
    struct {
        const char *source, *option, *route;
    } cases[] = {{"A", nullptr, "user-route"}, {"A2", "msg-route", "msg-route"}};
    for (const auto &c : cases) {
        Qe q;
        if (c.option != nullptr) qe_option_replace(q.qe, QSP_KW_ROUTESAT, c.option);
        Addr s(c.source), d("B");
        // The 1 marks a message received from the client, so the pool comes from create_in and the
        // route from the user_routesat hook, unless the message has its own ROUTESAT.
        ASSERT_EQ(sat_create(cc(client), q.qe, 1, s.vb, d.vb), 0);
        Qe r;
        reply("B", s.str(), &r);
        EXPECT_EQ(r.opt(QSP_KW_ROUTE), c.route) << c.source;
    }
}

TEST_F(Sat, NoPoolOrEmptySourceChangesNothing) {
    ASSERT_EQ(start(pool("P", "ADDRESSRANGE=1201\n")), 0);
    // Having no pool is a success: the return code is 0 and the source is left as it was.
    EXPECT_EQ(send("A", "B"), "A");  // the instance has no pool
    use_pool("P");
    EXPECT_EQ(send("", "B"), "");
    EXPECT_EQ(satpool_entries(satpool_find("P")), 0);
}

// ---- replies -------------------------------------------------------------

TEST_F(Sat, RepliesFindTheirSender) {
    ASSERT_EQ(start(pool("P", "ADDRESSRANGE=1201-1204\n") +
                    pool("S", "ADDRESSRANGE=1301-1304\nSOFTFAIL\n")),
              0);
    use_pool("P");
    Qe sent;
    // These options are stored with the mapping and come back on the reply under other names:
    // USERNAME as XUSERNAME, SOURCEFULLNAME as DESTFULLNAME, ROUTESAT as ROUTE, and the subject
    // with "Re: " in front.
    qe_option_replace(sent.qe, QSP_KW_USERNAME, "alice");
    qe_option_replace(sent.qe, QSP_KW_SUBJECT, "news");
    qe_option_replace(sent.qe, QSP_KW_SOURCEFULLNAME, "Alice A");
    qe_option_replace(sent.qe, QSP_KW_ROUTESAT, "back");
    EXPECT_EQ(send("A", "B", &sent), "1201");
    Qe r;
    EXPECT_EQ(reply("B", "1201", &r), "0/B/A");
    EXPECT_EQ(r.opt(QSP_KW_XUSERNAME), "alice");
    EXPECT_EQ(r.opt(QSP_KW_SUBJECT), "Re: news");
    EXPECT_EQ(r.opt(QSP_KW_DESTFULLNAME), "Alice A");
    EXPECT_EQ(r.opt(QSP_KW_ROUTE), "back");
    EXPECT_EQ(r.opt(QSP_KW_ORIGID), "<none>");  // not threaded
    // A ROUTE of the reply's own wins.
    Qe routed;
    qe_option_replace(routed.qe, QSP_KW_ROUTE, "mine");
    reply("B", "1201", &routed);
    EXPECT_EQ(routed.opt(QSP_KW_ROUTE), "mine");

    EXPECT_EQ(reply("X", "1201"), "9/X/1201");  // nobody sent to X
    EXPECT_EQ(reply("B", "1202"), "8/B/1202");  // B got nothing from 1202

    out.create_out = satpool_find("S");
    out.lookup_out = {};
    EXPECT_EQ(send("A", "B"), "1301");
    in.lookup_in = {satpool_find("P"), satpool_find("S")};
    // The same two misses as above for pool P, where they gave 9 and 8. SOFTFAIL turns them into 0
    // and leaves both addresses unchanged.
    EXPECT_EQ(reply("X", "1301"), "0/X/1301");
    EXPECT_EQ(reply("B", "1302"), "0/B/1302");
    EXPECT_EQ(reply("B", "1301"), "0/B/A");
    // The first pool holding the address decides; an unknown name is a hole.
    in.lookup_in = {nullptr, satpool_find("P")};
    EXPECT_EQ(reply("B", "1201"), "0/B/A");
}

TEST_F(Sat, ThreadedQuotedReply) {
    ASSERT_EQ(start(pool("P", "ADDRESSRANGE=1201-1204\nTHREADED\nQUOTEDREPLY\n")), 0);
    use_pool("P");
    Qe sent;
    qe_option_replace(sent.qe, QSP_KW_MESSAGEID, "<m1@x>");
    qe_option_replace(sent.qe, QSP_KW_REFERENCES, "<m0@x>");
    // "Grüße" in Latin-1.
    qe_option_replace2(sent.qe, QSP_KW_MESSAGE,
                       "Gr\xfc\xdf"
                       "e",
                       5);
    qe_option_replaceint(sent.qe, QSP_KW_CHARCODE, 3);
    // The id is set by hand as this entry has not been through a queue. In a threaded pool it is
    // kept with the mapping and becomes the reply's ORIGID.
    strcpy(sent.qe->id_s, "4711");
    EXPECT_EQ(send("A", "B", &sent), "1201");
    Qe r;
    EXPECT_EQ(reply("B", "1201", &r), "0/B/A");
    // The quoted text is converted to UTF-8: the two Latin-1 letters take two bytes each, so 5
    // bytes become 7. The literal is split because a hex escape would otherwise take in the letter
    // e.
    EXPECT_EQ(r.opt(QSP_KW_QUOTEDREPLY),
              "Gr\xc3\xbc\xc3\x9f"
              "e");
    // The reply answers the sent message itself, so INREPLYTO is that message's MESSAGEID, while
    // its REFERENCES are passed on unchanged.
    EXPECT_EQ(r.opt(QSP_KW_INREPLYTO), "<m1@x>");
    EXPECT_EQ(r.opt(QSP_KW_REFERENCES), "<m0@x>");
    EXPECT_EQ(r.opt(QSP_KW_ORIGID), "4711");
}

TEST_F(Sat, DeliveryReportUsesSwappedRoles) {
    ASSERT_EQ(start(pool("P", "ADDRESSRANGE=1201-1204\nTHREADED\n")), 0);
    use_pool("P");
    Qe sent;
    strcpy(sent.qe->id_s, "99");
    EXPECT_EQ(send("A", "B", &sent), "1201");
    // The report of the translated message comes from the pool address to
    // the correspondent, as the network saw it.
    Qe dlr;
    qe_option_replaceint(dlr.qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_DLR);
    // The pool address is the source here, so the lookup uses the addresses the other way round.
    // What went in as 1201 to B comes out as B to A, in the same form as a reply.
    EXPECT_EQ(reply("1201", "B", &dlr), "0/B/A");
    // A reply in a threaded pool would get the id 99 here; a report does not.
    EXPECT_EQ(dlr.opt(QSP_KW_ORIGID), "<none>");
    // Unknown: refused; the roles are swapped back all the same.
    Qe dlr2;
    qe_option_replaceint(dlr2.qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_DLR);
    // A refused report also has its two addresses exchanged: 1202 and B went in, B and 1202 come
    // out.
    EXPECT_EQ(reply("1202", "B", &dlr2), "8/B/1202");
}

// ---- life ------------------------------------------------------------------

class SatBackends : public Sat, public ::testing::WithParamInterface<backend_t> {};

TEST_P(SatBackends, RestartKeepsMappings) {
    const std::string cfg = pool("P", "ADDRESSRANGE=1201-1204\nTHREADED\nQUOTEDREPLY\n");
    // Mappings have to survive a restart with persistfiles on and off. Each round ends with an
    // empty store, so the second one can expect 1201 as its first address again.
    for (int persist : {1, 0}) {
        SCOPED_TRACE(persist);
        persistfiles = persist;
        ASSERT_EQ(start(cfg, GetParam()), 0);
        use_pool("P");
        Qe sent;
        qe_option_replace(sent.qe, QSP_KW_MESSAGE, "hi");
        strcpy(sent.qe->id_s, "7");
        EXPECT_EQ(send("A", "B", &sent), "1201");
        EXPECT_EQ(send("A2", "B"), "1202");
        restart(cfg, GetParam());
        use_pool("P");
        EXPECT_EQ(satpool_entries(satpool_find("P")), 2);
        Qe r;
        EXPECT_EQ(reply("B", "1201", &r), "0/B/A");
        EXPECT_EQ(r.opt(QSP_KW_QUOTEDREPLY), "hi");
        EXPECT_EQ(r.opt(QSP_KW_ORIGID), "7");
        EXPECT_EQ(reply("B", "1202"), "0/B/A2");
        // Allocation goes on past the loaded addresses.
        EXPECT_EQ(send("A3", "B"), "1203");
        stop();
        if (GetParam() == BACKEND_TC)
            EXPECT_EQ(hdb_records(), 3);
        else
            EXPECT_EQ(ldb_records(), 3);
        // Entries expire and leave the store.
        ASSERT_EQ(start(cfg, GetParam()), 0);
        ASSERT_EQ(sat_db_loadall(), 0);
        // The pool sets no EXPIRE. A clock put 4320 minutes ahead, three days or 259200 seconds,
        // plus one second is past the end of the three entries.
        sat_db_expire(xgetsecs2("test") + 4320 * 60 + 1);
        EXPECT_EQ(satpool_entries(satpool_find("P")), 0);
        // The list kept for a destination must go with its last entry, not just the entry itself.
        EXPECT_TRUE(satpool_find("P")->entries.empty());
        stop();
        if (GetParam() == BACKEND_TC)
            EXPECT_EQ(hdb_records(), 0);
        else
            EXPECT_EQ(ldb_records(), 0);
    }
}

// Four records are saved and one survives. A and A4 hold 1201, which the new range leaves out, A2
// has expired, and A3 with 1203 remains. Rejected records must also leave the store, or each start
// would read them again.
TEST_P(SatBackends, RejectedRecordsAreDroppedFromTheStore) {
    const std::string cfg = pool("P", "ADDRESSRANGE=1201-1209\n");
    ASSERT_EQ(start(cfg, GetParam()), 0);
    use_pool("P");
    EXPECT_EQ(send("A", "B"), "1201");
    EXPECT_EQ(send("A2", "B"), "1202");
    EXPECT_EQ(send("A3", "B"), "1203");
    EXPECT_EQ(send("A4", "C"), "1201");
    satpool_t *p = satpool_find("P");
    // Age one entry and save it so.
    satentry_t *aged = nullptr;
    for (satentry_t *e : p->list_expires)
        if (vbuf_strcmp(e->sourceaddr, "A2") == 0) aged = e;
    ASSERT_NE(aged, nullptr);
    set_expire(aged, 1000);
    // set_expire() changed the entry in memory only, so it is saved here for the next start to
    // find the old time.
    sat_db_save(aged);
    stop();
    // The next start knows only 1202-1209: A (1201) towards B and C is out of range.
    start_capture(XLOG_DEBUG);
    restart(pool("P", "ADDRESSRANGE=1202-1209\n"), GetParam());
    const std::string log = stop_capture();
    EXPECT_NE(log.find("ignoring old SAT record with address 1201"), std::string::npos);
    EXPECT_EQ(satpool_entries(satpool_find("P")), 1);
    stop();
    if (GetParam() == BACKEND_TC)
        EXPECT_EQ(hdb_records(), 1);
    else
        EXPECT_EQ(ldb_records(), 1);
}

INSTANTIATE_TEST_SUITE_P(Stores, SatBackends, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) {
                             // Test names may hold letters, digits and underscores only, so the
                             // names are written without spaces.
                             return info.param == BACKEND_TC ? std::string("TokyoCabinet")
                                                             : std::string("LevelDB");
                         });

TEST_F(Sat, OldSatHdbMovesIntoLevelDB) {
    const std::string cfg = pool("P", "ADDRESSRANGE=1201-1204\n");
    ASSERT_EQ(start(cfg, BACKEND_TC), 0);
    use_pool("P");
    EXPECT_EQ(send("A", "B"), "1201");
    EXPECT_EQ(send("A2", "B"), "1202");
    stop();
    EXPECT_EQ(hdb_records(), 2);
    // The restart names LevelDB while the records still lie in sat.hdb. Loading has to find the
    // old file, take over its records and delete it, which is why the count below is -1 and not 0.
    restart(cfg, BACKEND_LEVELDB);
    use_pool("P");
    EXPECT_EQ(reply("B", "1202"), "0/B/A2");
    stop();
    EXPECT_EQ(hdb_records(), -1);  // emptied and deleted
    EXPECT_EQ(ldb_records(), 2);
}

TEST_F(Sat, DuplicateMappingRejected) {
    ASSERT_EQ(start(pool("P", "ADDRESSRANGE=1201-1204\n")), 0);
    satpool_t *p = satpool_find("P");
    const time_t now = xgetsecs2("test");
    // The test frees none of these entries, accepted or refused: sat_add_entry() and
    // sat_add_for_pool() are handed each one for good.
    auto make = [&](const char *src) {
        satentry_t *e = satentry_create();
        e->sourceaddr = vbuf_createbuf(src);
        e->sat_sourceaddr = vbuf_createbuf("1201");
        e->expire = now + 100;
        return e;
    };
    EXPECT_EQ(sat_add_entry(p, "B", make("A"), now), 0);
    start_capture(XLOG_DEBUG);
    // Towards one destination a pool address may stand for one sender only, or a reply could not
    // be assigned. The entry read first stays.
    EXPECT_EQ(sat_add_entry(p, "B", make("A2"), now), -1);
    EXPECT_NE(stop_capture().find("read duplicate mapping from A2 to 1201"), std::string::npos);
    EXPECT_EQ(sat_add_entry(p, "C", make("A2"), now), 0);  // another destination
    satentry_t *never = make("A3");
    // An expiry of -1 lies before now, so the entry is refused like an expired one.
    never->expire = -1;
    EXPECT_EQ(sat_add_entry(p, "D", never, now), -1);
    EXPECT_EQ(sat_add_for_pool("nopool", "D", make("A4"), now), -1);
    // Just A towards B and A2 towards C were accepted.
    EXPECT_EQ(satpool_entries(p), 2);
}

TEST_F(Sat, LegacySpoolFile) {
    ASSERT_EQ(start(pool("P", "ADDRESSRANGE=1201-1204\nTHREADED\n")), 0);
    const long long exp = static_cast<long long>(xgetsecs2("test")) + 600;
    const std::string file = dir + "/sat-entry";
    write("sat-entry",
          "poolname: P\ndestaddr: B\nsourceaddr: A\nsat: 1203\nusername: bob\n"
          "reference: 42\norigmessage: 6869\norigmessage_charset: 3\nexpire: " +
              std::to_string(exp) + "\nsubject: Re: x\norigdestaddr: B\n");
    // The file is deleted once it has been read, so a later start cannot load the same mapping
    // twice.
    EXPECT_EQ(satentry_load(nullptr, file.c_str(), xgetsecs2("test")), 0);
    EXPECT_FALSE(exists(file));
    use_pool("P");
    Qe r;
    EXPECT_EQ(reply("B", "1203", &r), "0/B/A");
    EXPECT_EQ(r.opt(QSP_KW_XUSERNAME), "bob");
    // The text stands in the file as hex: 68 and 69 are "hi". The pool has no QUOTEDREPLY, so it
    // is the text stored with the entry that brings the quote.
    EXPECT_EQ(r.opt(QSP_KW_QUOTEDREPLY), "hi");
    EXPECT_EQ(r.opt(QSP_KW_ORIGID), "42");
    // Saved into the store as it entered the index.
    stop();
    EXPECT_EQ(ldb_records(), 1);
    // A file naming no pool is deleted and gives nothing; a missing file stays missing.
    ASSERT_EQ(start(pool("P", "ADDRESSRANGE=1201-1204\n")), 0);
    write("sat-entry", "poolname: gone\ndestaddr: B\nsourceaddr: A\nsat: 1203\n");
    EXPECT_EQ(satentry_load(nullptr, file.c_str(), xgetsecs2("test")), -1);
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(satentry_load(nullptr, file.c_str(), xgetsecs2("test")), -1);
}

// ---- threads ---------------------------------------------------------------

// Eight sessions over four pools send and take replies while the main loop
// expires: every reply reaches the sender its pool address was given to.
TEST_F(Sat, ConcurrentSendReplyAndExpiry) {
    std::string cfg;
    // Pool P0 holds 1000 to 1049, P1 2000 to 2049 and so on, 50 addresses each.
    for (int p = 0; p < 4; p++)
        cfg += pool("P" + std::to_string(p), "ADDRESSRANGE=" + std::to_string(p + 1) + "000-" +
                                                 std::to_string(p + 1) + "049\n");
    ASSERT_EQ(start(cfg), 0);
    FakeInstance inst[8];
    for (int t = 0; t < 8; t++) {
        // Threads t and t + 4 share a pool, so two sessions compete for the same addresses.
        satpool_t *p = satpool_find(("P" + std::to_string(t % 4)).c_str());
        inst[t].create_out = p;
        inst[t].lookup_in = {p};
    }
    std::atomic<int> wrong{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        // The thread number is captured by value because the loop goes on changing it. The rest is
        // captured by reference, which holds because the threads are joined before these variables
        // go out of scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; i++) {
                // 40 and 7 have no common factor, so the first 280 rounds give 280 different
                // pairs. Towards one destination the two threads of a pool bring 80 senders for 50
                // addresses, so entries do get displaced.
                const std::string src = "S" + std::to_string(t) + "-" + std::to_string(i % 40);
                const std::string dst = "D" + std::to_string(i % 7);
                Qe q;
                Addr s(src), d(dst);
                if (sat_create(cc(inst[t]), q.qe, 0, s.vb, d.vb) != 0) {
                    wrong++;
                    continue;
                }
                Qe r;
                // The reply runs the other way: it comes from the destination and goes to the pool
                // address that sat_create() has just put into s.
                Addr rs(dst), rd(s.str());
                // rfind(x, 0) tests for a prefix. Thread 6 uses pool P2, for instance, and accepts
                // senders that begin with S2 or S6; another name means that a mapping crossed from
                // one pool to another.
                const int rc = sat_restore(cc(inst[t]), r.qe, 1, rs.vb, rd.vb);
                // Another thread of the same pool may have displaced it, but
                // never may the reply go to a stranger.
                if (rc == 0 && rd.str() != src &&
                    rd.str().rfind("S" + std::to_string(t % 4), 0) != 0 &&
                    rd.str().rfind("S" + std::to_string(t % 4 + 4), 0) != 0)
                    wrong++;
            }
            // The main thread goes on expiring until this reaches 8, so each thread has to get
            // here. A failed send therefore skips just its round and does not leave the thread.
            done++;
        });
    }
    while (done.load() < 8) sat_db_expire(xgetsecs2("test") - 10);
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    satpools_persistall();
}

// ---- export ----------------------------------------------------------------

TEST_F(Sat, ExportOrderAndLargeExpiry) {
    ASSERT_EQ(start(pool("P", "ADDRESSRANGE=1201-1204\nTHREADED\nQUOTEDREPLY\nIGNORE_DESTADDR\n")),
              0);
    use_pool("P");
    Qe sent;
    qe_option_replace(sent.qe, QSP_KW_MESSAGE, "a<b");
    qe_option_replace(sent.qe, QSP_KW_USERNAME, "u&1");
    qe_option_replace(sent.qe, QSP_KW_MESSAGEID, "<m>");
    strcpy(sent.qe->id_s, "5");
    EXPECT_EQ(send("A", "B", &sent), "1201");
    satpool_t *p = satpool_find("P");
    // The time does not fit into a signed 32-bit number, so the export has to write it with its
    // full width.
    set_expire(*p->list_expires.begin(), 4102444800LL);  // 2100-01-01
    const std::string path = dir + "/vorn.xml";
    FILE *fp = fopen(path.c_str(), "w");
    fputs("<vorn>\n", fp);
    sat_export(fp);
    fputs("</vorn>\n", fp);
    fclose(fp);
    const std::string xml = conftest::slurp(path);
    // With IGNORE_DESTADDR the shared list goes by the name "x", and the real destination is found
    // in origdestaddr. The body is written as hex, so its "<" needs no escape, unlike the user
    // name and the message id.
    EXPECT_EQ(xml,
              "<vorn>\n<sat>\n <pool>P</pool>\n <destaddr>x</destaddr>\n"
              " <expire>4102444800</expire>\n <sourceaddr>A</sourceaddr>\n"
              " <sat_sourceaddr>1201</sat_sourceaddr>\n <reference>5</reference>\n"
              " <username>u&amp;1</username>\n <messageid>&lt;m&gt;</messageid>\n"
              " <origmessage encoding='hex'>613C62</origmessage>\n"
              " <origdestaddr>B</origdestaddr>\n</sat>\n</vorn>\n");
    // Needs xmllint on the machine: without it the command returns a value other than 0 and the
    // test fails.
    EXPECT_EQ(system(("xmllint --noout " + path).c_str()), 0);
}

}  // namespace
