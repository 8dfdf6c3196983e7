// Flood filter and notifiers: the filter's ring per destination and its
// trim, the NOTIFY value parser, the notifiers' intervals, and the alerts
// an instance sends through its carrying connector.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conntest.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/queue/queuesvc.h"
#include "core/route/trafficcc.h"
#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "policy/flood.h"
#include "policy/notify.h"
#include "config/settings.h"
#include "store/seqno.h"

namespace {

// call_once runs qsp_init_options a single time per process however many tests come here, so each
// test can call this first and still run alone or in any order.
void init_keywords() {
    static std::once_flag once;
    std::call_once(once, [] { qsp_init_options(); });
}

// Frees the filter at the end of the scope, also when an ASSERT leaves the test early. Where a
// value is expected to be refused, f is nullptr, so flood_free has to accept null.
struct flood_guard {
    flood_t *f;
    ~flood_guard() { flood_free(f); }
};

TEST(Flood, CountWithinTheInterval) {
    flood_guard g{flood_from_string("60:3")};
    ASSERT_NE(g.f, nullptr);
    // The stored count is one more than the number written: with "60:3" three messages pass and
    // the fourth within the interval is the one refused.
    EXPECT_EQ(g.f->count, 4);
    EXPECT_EQ(g.f->interval, 60);
    const time_t T = 1000;
    // At T + 3 four messages lie within 3 seconds, so the fourth is refused. At T + 60 those from
    // T + 1 to T + 3 are still less than 60 seconds old. At T + 70 the first four are 67 to 70
    // seconds old and no longer weigh, so the message passes.
    struct step {
        time_t at;
        int flooded;
    } steps[] = {{T, 0}, {T + 1, 0}, {T + 2, 0}, {T + 3, 1}, {T + 60, 1}, {T + 70, 0}};
    for (const step &s : steps) EXPECT_EQ(flood_check(g.f, "D", s.at), s.flooded) << s.at - T;
    // Other destinations count apart.
    EXPECT_EQ(flood_check(g.f, "E", T + 70), 0);
}

TEST(Flood, ValuesAndZeroCount) {
    // Units scale the interval, so 2m is 120 seconds and 1h is 3600, and the count is again stored
    // plus one. A missing colon, an interval that is no number, an empty value and a missing count
    // each give nullptr, not a filter with defaults.
    struct row {
        const char *value;
        int interval, count;  // count -1: invalid
    } rows[] = {{"60:3", 60, 4}, {"2m:5", 120, 6}, {"1h:0", 3600, 1}, {"60", 0, -1},
                {"x:3", 0, -1},  {"", 0, -1},      {"60:", 0, -1}};
    for (const row &r : rows) {
        flood_guard g{flood_from_string(r.value)};
        if (r.count < 0) {
            EXPECT_EQ(g.f, nullptr) << "`" << r.value << "'";
            continue;
        }
        ASSERT_NE(g.f, nullptr) << r.value;
        EXPECT_EQ(g.f->interval, r.interval);
        EXPECT_EQ(g.f->count, r.count);
    }
    EXPECT_EQ(flood_from_string(nullptr), nullptr);
    // A count of 0 refuses every message.
    flood_guard z{flood_from_string("60:0")};
    // The times are 900 and 4000 seconds apart, far beyond the 60 second interval, so each refusal
    // comes from the count alone and not from earlier messages.
    for (time_t t : {100, 1000, 5000}) EXPECT_EQ(flood_check(z.f, "D", t), 1);
}

TEST(Flood, QuietDestinationsAreForgotten) {
    flood_guard g{flood_from_string("10:1")};
    flood_check(g.f, "A", 100);
    flood_check(g.f, "B", 105);
    flood_check(g.f, "C", 110);
    long n = 0;
    int fwd = 0, back = 0;
    // All three results are compared with the number of destinations: after trimming they must
    // still agree, or an entry was removed from one part of the bookkeeping and not from another.
    flood_get_count(g.f, &n, &fwd, &back);
    EXPECT_EQ(n, 3);
    // A's newest (100) is more than 11 seconds old at 112: gone; B stays.
    flood_check(g.f, "C", 112);
    flood_get_count(g.f, &n, &fwd, &back);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(fwd, 2);
    EXPECT_EQ(back, 2);
    // A starts a fresh ring.
    EXPECT_EQ(flood_check(g.f, "A", 112), 0);
    // The trim runs once per second at most.
    flood_check(g.f, "D", 200);
    // At 200 the newest messages of A and C are 88 seconds old and B's is 95, so only D, which has
    // just been checked, is left.
    flood_get_count(g.f, &n, &fwd, &back);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(fwd, 1);
}

TEST(Flood, SharedByThreads) {
    flood_guard g{flood_from_string("1h:50")};
    std::vector<std::thread> threads;
    // Each thread adds to its own element, so the sums need no lock; they are read only after
    // every thread has been joined.
    std::vector<int> flooded(8, 0);
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&, i] {
            // j % 4 spreads 100 messages over D0 to D3, 25 each, which makes 200 per destination
            // from 8 threads. The times run from 100 to 199, well inside the hour, so no message
            // ages out, whatever the order in which the threads get there.
            for (int j = 0; j < 100; j++)
                flooded[i] += flood_check(g.f, ("D" + std::to_string(j % 4)).c_str(), 100 + j);
        });
    for (auto &t : threads) t.join();
    int total = 0;
    for (int f : flooded) total += f;
    // 200 messages per destination, the first 50 pass.
    EXPECT_EQ(total, 4 * 150);
    long n = 0;
    int fwd = 0, back = 0;
    flood_get_count(g.f, &n, &fwd, &back);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(fwd, 4);
    EXPECT_EQ(back, 4);
}

// The valid rows show each part reaching its field, such as 10m becoming 600 and the number after
// > becoming the value. The invalid ones fix the limits: type names are case sensitive, 10h is
// refused although the flood filter takes 1h, nothing may follow the unit (10m5), and a fourth
// colon must be followed by options. ROUTE is refused as an option even though it is a real
// keyword.
TEST(Notify, ParseValues) {
    init_keywords();
    struct row {
        const char *value;
        int type, interval, value_, nopts;  // type -1: invalid
        const char *connector, *dest;
    } rows[] = {
        {"STATECHANGE:10m:sms-out:ops-phone", NOTIFIER_STATE_CHANGE, 600, 0, 0, "sms-out",
         "ops-phone"},
        {"QUEUESIZE>1000:60:sms-out:+49170", NOTIFIER_QUEUE_SIZE_OVER, 60, 1000, 0, "sms-out",
         "+49170"},
        {"FLOOD:5s:c:d:SOURCEADDR=ALERT,PRIORITY=1", NOTIFIER_FLOOD, 5, 0, 2, "c", "d"},
        {"THROTTLE:0:c:d", NOTIFIER_THROTTLE, 0, 0, 0, "c", "d"},
        {"STATECHANGE:10h:c:d", -1, 0, 0, 0, "", ""},
        {"STATUS:10:c:d", -1, 0, 0, 0, "", ""},
        {"statechange:10:c:d", -1, 0, 0, 0, "", ""},
        {"QUEUESIZE:10:c:d", -1, 0, 0, 0, "", ""},
        {"QUEUESIZE>1x:10:c:d", -1, 0, 0, 0, "", ""},
        {"FLOOD:10:c", -1, 0, 0, 0, "", ""},
        {"FLOOD:10:c:", -1, 0, 0, 0, "", ""},
        {"FLOOD:10m5:c:d", -1, 0, 0, 0, "", ""},
        {"FLOOD:10:c:d:ROUTE=x", -1, 0, 0, 0, "", ""},
        {"FLOOD:10:c:d:NOSUCH=x", -1, 0, 0, 0, "", ""},
        {"FLOOD:10:c:d:SOURCE-ADDR=x", -1, 0, 0, 0, "", ""},
        {"FLOOD:10:c:d:", -1, 0, 0, 0, "", ""},
        {"", -1, 0, 0, 0, "", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.value);
        notifier_t *n = notifier_parse_from_str(r.value);
        if (r.type < 0) {
            EXPECT_EQ(n, nullptr);
            continue;
        }
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->type, r.type);
        EXPECT_EQ(n->interval, r.interval);
        EXPECT_EQ(n->value, r.value_);
        EXPECT_EQ(static_cast<int>(n->options.size()), r.nopts);
        EXPECT_EQ(n->connector, r.connector);
        EXPECT_EQ(n->destaddr, r.dest);
        // The field checks are EXPECT, so a mismatch still gets here and the notifier is released.
        notifier_free(n);
    }
}

// Builds the list of configuration strings that notifier_create_from_list takes. vbuf_destroy is
// handed over as the element free function, so the caller releases everything with one pbuf_free.
// An empty initializer gives an empty list that callers append to.
pbuf_t *values(std::initializer_list<const char *> vs) {
    pbuf_t *pb = pbuf_create(4, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
    for (const char *v : vs) pbuf_append(pb, vbuf_createbuf(v));
    return pb;
}

TEST(Notify, OneBadValueDisablesAll) {
    init_keywords();
    pbuf_t *good = values({"FLOOD:1:c:d", "FLOOD:2:c:e", "STATECHANGE:1:c:d"});
    pbuf_t *lists = notifier_create_from_list(good);
    ASSERT_NE(lists, nullptr);
    // The result is grouped by type. A type without notifiers, and a number such as 9 that is no
    // type in use here, both count 0. Index 1 among the flood notifiers is the one for e, so the
    // order of the values is kept.
    EXPECT_EQ(notifier_count(lists, NOTIFIER_FLOOD), 2);
    EXPECT_EQ(notifier_count(lists, NOTIFIER_STATE_CHANGE), 1);
    EXPECT_EQ(notifier_count(lists, NOTIFIER_THROTTLE), 0);
    EXPECT_EQ(notifier_count(lists, 9), 0);
    EXPECT_EQ(
        static_cast<notifier_t *>(pbuf_getat(notifier_list(lists, NOTIFIER_FLOOD), 1))->destaddr,
        "e");
    pbuf_free(lists);
    // The second value has no destination. The first is valid, yet the whole result is nullptr: a
    // list is taken completely or not at all.
    pbuf_t *bad = values({"FLOOD:1:c:d", "FLOOD:1:c"});
    EXPECT_EQ(notifier_create_from_list(bad), nullptr);
    EXPECT_EQ(notifier_create_from_list(nullptr), nullptr);
    pbuf_free(good);
    pbuf_free(bad);
}

// Stands in for sending: notify_fire calls it once for each notifier that is due, and arg must
// point to an int.
void count_alert(const notifier_t *, void *arg) {
    ++*static_cast<int *>(arg);
}

TEST(Notify, IntervalAndQueueSize) {
    init_keywords();
    pbuf_t *v = values({"STATECHANGE:10m:c:d", "QUEUESIZE>3:0:c:d"});
    pbuf_t *lists = notifier_create_from_list(v);
    int fired = 0;
    // notify_fire takes no time, so the five calls run on the real clock within moments of each
    // other, and the 10 minute interval lets only the first through.
    for (int i = 0; i < 5; i++) notify_fire(lists, NOTIFIER_STATE_CHANGE, 0, count_alert, &fired);
    EXPECT_EQ(fired, 1);
    fired = 0;
    // The limit is exclusive: with QUEUESIZE>3 a size of 3 stays quiet and 4 fires.
    notify_fire(lists, NOTIFIER_QUEUE_SIZE_OVER, 3, count_alert, &fired);
    EXPECT_EQ(fired, 0);
    notify_fire(lists, NOTIFIER_QUEUE_SIZE_OVER, 4, count_alert, &fired);
    EXPECT_EQ(fired, 1);
    // Neither a type without notifiers nor a null list may call back, so the counter stays at 1.
    notify_fire(lists, NOTIFIER_FLOOD, 0, count_alert, &fired);
    notify_fire(nullptr, NOTIFIER_FLOOD, 0, count_alert, &fired);
    EXPECT_EQ(fired, 1);
    pbuf_free(lists);
    pbuf_free(v);
}

// --- the instance side: flood refusals and alerts through a carrier ---------

std::string opt(QE *qe, int key) {
    // A std::string must not be built from a null pointer, so an unset option reads as "". A
    // missing option and an empty one therefore look the same to the checks.
    const char *v = qe_option_get(qe, key);
    return v != nullptr ? v : "";
}

std::vector<QE *> take_all(connector_t *c) {
    std::vector<QE *> out;
    list_t *shared = nullptr;
    // The queue may come back as the result or through shared; the result is preferred, and with
    // neither the vector stays empty. Extracted messages belong to the caller, who must qe_free
    // them.
    list_t *l = connector_getqueue_for(c, 0, QUEUE_SHARED_KEY, &shared);
    if (l == nullptr) l = shared;
    while (l != nullptr) {
        auto *qe = static_cast<QE *>(list_extractfirst(l));
        if (qe == nullptr) break;
        out.push_back(qe);
    }
    return out;
}

class Alerts : public ::testing::Test {
protected:
    void SetUp() override {
        init_keywords();
        // The counter gives every test in the process its own connector names, so one test's
        // alerts cannot land at another's carrier.
        static int n = 0;
        suffix_ = std::to_string(n++);
        // Alert messages take ids from the sequence store of a spool.
        char tmpl[] = "/tmp/vorn-alerts-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        spool_ = tmpl;
        saved_spool_ = spooldir;
        // spooldir now points into the buffer of spool_, so spool_ must not change until TearDown
        // has put the old pointer back.
        spooldir = const_cast<char *>(spool_.c_str());
        ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_TC), 0);
        carrier_ = test_connector("ops" + suffix_, CONNECTOR_TYPE_OUTGOING, 0);
    }
    void TearDown() override {
        // The order matters: pending alerts still need ids, so they are drained before the
        // sequence store closes, and the directory goes last, once nothing uses it.
        notify_drain();
        for (QE *q : take_all(carrier_)) qe_free(q);
        if (cc_ != nullptr) connectorchild_destroy(cc_);
        qe_seqno_shutdown();
        spooldir = saved_spool_;
        std::filesystem::remove_all(spool_);
    }
    // Call it at most once per test: the name is fixed per test and cc_ keeps a single instance
    // for TearDown to destroy. An empty flood string leaves the connector without a filter.
    connector_t *incoming(const std::string &flood, std::vector<std::string> notify) {
        std::string name = "in" + suffix_;
        connector_t *c =
            test_connector(name, CONNECTOR_TYPE_INCOMING, 0, [&](connector_settings_t *cs) {
                if (!flood.empty()) cs->flood_filter = flood_from_string(flood.c_str());
                pbuf_t *v = values({});
                for (auto &s : notify) pbuf_append(v, vbuf_createbuf(s.c_str()));
                cs->notifiers = notifier_create_from_list(v);
                // The notifiers stay in use after v is gone, so they must hold their own copies of
                // its strings.
                pbuf_free(v);
            });
        cc_ = connectorchild_create(c, 0);
        return c;
    }
    // With a null dest the message carries no DESTADDR at all. The caller frees it, unless it was
    // queued; then whoever takes it from the queue does.
    QE *to(const char *dest) {
        QE *qe = qe_create();
        if (dest != nullptr) qe_option_replace(qe, QSP_KW_DESTADDR, dest);
        return qe;
    }
    std::string carrier() { return "ops" + suffix_; }
    std::string suffix_, spool_;
    char *saved_spool_ = nullptr;
    connector_t *carrier_ = nullptr;
    connectorchild_t *cc_ = nullptr;
};

TEST_F(Alerts, FloodRefusesUnbindsAndAlerts) {
    incoming("60:1", {"FLOOD:0:" + carrier() + ":+4917:SOURCEADDR=ALERT,PRIORITY=1"});
    QE *none = to(nullptr);
    // With a filter set, a message without a destination is refused at once, as there is nothing
    // to count it under. It raises no alert: the only one found below names 555.
    EXPECT_EQ(flood_isok(cc_, none, 100), 8);
    qe_free(none);
    QE *a = to("555");
    EXPECT_EQ(flood_isok(cc_, a, 100), 0);
    EXPECT_EQ(cc_getflags(cc_) & CC_UNBIND, 0);
    // "60:1" lets one message per minute through, so the second, one second later, is refused, and
    // this refusal also sets CC_UNBIND.
    EXPECT_EQ(flood_isok(cc_, a, 101), 8);
    EXPECT_NE(cc_getflags(cc_) & CC_UNBIND, 0);
    qe_free(a);
    notify_drain();
    std::vector<QE *> got = take_all(carrier_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(opt(got[0], QSP_KW_MESSAGE),
              "Flooding on " + std::string(cc_->nameno) + " to destination 555.\n");
    EXPECT_EQ(opt(got[0], QSP_KW_DESTADDR), "+4917");
    EXPECT_EQ(opt(got[0], QSP_KW_SOURCEADDR), "ALERT");
    EXPECT_EQ(qe_option_getint(got[0], QSP_KW_PRIORITY, -1), 1);
    EXPECT_EQ(opt(got[0], QSP_KW_ROUTE), carrier());
    for (QE *q : got) qe_free(q);
}

TEST_F(Alerts, NoFilterAcceptsMessagesWithoutDestination) {
    incoming("", {});
    QE *none = to(nullptr);
    // The same message that gets 8 under a filter is accepted here, so the missing destination
    // matters only to the filter.
    EXPECT_EQ(flood_isok(cc_, none, 100), 0);
    qe_free(none);
}

TEST_F(Alerts, StateChangesAlertOncePerInterval) {
    incoming("", {"STATECHANGE:10m:" + carrier() + ":ops-phone"});
    for (int i = 0; i < 4; i++) notify_state_change(cc_, i % 2 == 0 ? 1 : 2);
    notify_drain();
    std::vector<QE *> got = take_all(carrier_);
    ASSERT_EQ(got.size(), 1u);
    // rfind with position 0 tests for a prefix; the state's own text is left open.
    EXPECT_EQ(opt(got[0], QSP_KW_MESSAGE)
                  .rfind("Connector instance " + std::string(cc_->nameno) + " has new state ", 0),
              0u);
    for (QE *q : got) qe_free(q);
}

TEST_F(Alerts, ThrottleAlertAndMissingCarrier) {
    // Both notifiers are due, but the second names a connector that does not exist. It must be
    // skipped without holding back the first.
    incoming("", {"THROTTLE:0:" + carrier() + ":d", "THROTTLE:0:nosuchcarrier:d"});
    notify_throttle(cc_, "REJECT by t1");
    notify_drain();
    std::vector<QE *> got = take_all(carrier_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(opt(got[0], QSP_KW_MESSAGE),
              "Throttling policy REJECT by t1 activated on " + std::string(cc_->nameno) + ".\n");
    for (QE *q : got) qe_free(q);
}

TEST_F(Alerts, QueueSizeAboveTheLimit) {
    std::string name = "qs" + suffix_;
    connector_t *c =
        test_connector(name, CONNECTOR_TYPE_OUTGOING, 0, [&](connector_settings_t *cs) {
            pbuf_t *v = values({});
            pbuf_append(v, vbuf_createbuf(("QUEUESIZE>3:1m:" + carrier() + ":d").c_str()));
            cs->notifiers = notifier_create_from_list(v);
            pbuf_free(v);
        });
    for (int i = 0; i < 3; i++) connector_addqe(c, to("x"));
    notify_drain();
    EXPECT_TRUE(take_all(carrier_).empty());
    // Sizes 1 to 3 are not above the limit. The fourth message makes 4 and alerts; the fifth makes
    // 5 but falls inside the one minute interval, so the text says 4.
    connector_addqe(c, to("x"));  // the fourth
    connector_addqe(c, to("x"));  // within the minute
    notify_drain();
    std::vector<QE *> got = take_all(carrier_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(opt(got[0], QSP_KW_MESSAGE), "Connector " + name + " has queue size 4.\n");
    for (QE *q : got) qe_free(q);
    // TearDown empties only the carrier, so the messages queued here have to be freed by the test.
    for (QE *q : take_all(c)) qe_free(q);
}

}  // namespace
