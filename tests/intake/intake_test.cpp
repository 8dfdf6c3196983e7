// Intake and admission: refusal codes and texts (each refusal frees the
// entry once, which ASan checks), the delivery-report request value, the
// total-queue gate with the admissions it holds, entry creation with its
// clocks, and the identifiers handed back.
#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "message/message.h"
#include "foundation/timeutil.h"
#include "intake_fixture.h"

using namespace intaketest;

namespace {

const std::string BASIC = in("IN", "ROUTE=OUT\n") + out("OUT");

// The monotonic second the total queue size is counted in.
std::atomic<time_t> mono_now{0};

class Intake : public IntakeFixture {
protected:
    // An instance of IN once cfg is loaded, the count's clock set to second
    // at and n messages of IN queued; null when one of these failed.
    connectorchild_t *queued_at(const std::string &cfg, time_t at, int n) {
        if (load(cfg) != 0) return nullptr;
        mono_now = at;
        intake_hooks.mono_secs = [] { return mono_now.load(); };
        connectorchild_t *cc = instance("IN");
        for (int i = 0; i < n; i++)
            if (connector_handle_received(cc, message(cc), nullptr, nullptr) != 0) return nullptr;
        return cc;
    }
};

std::atomic<int> verdict{THROTTLING_PASS};
int fixed_verdict(const char *, QE *, throttling_result_t *r) {
    int v = verdict.load();
    if (v == THROTTLING_REJECT) snprintf(r->text, sizeof r->text, "%s", "slow down");
    if (v == THROTTLING_DROP) snprintf(r->text, sizeof r->text, "%s", "dropped quietly");
    if (v == THROTTLING_REROUTE) snprintf(r->reroute, sizeof r->reroute, "%s", "SPARE");
    return v;
}

}  // namespace

// Every admission refusal: code, text for the client, nothing queued.
TEST_F(Intake, RefusalsFreeTheEntryAndAnswerTheirCode) {
    struct row {
        const char *what;
        int proxyflags;
        int verdict;
        int flood;
        const char *vp;  // null: no VP option
        int noexpire;
        int rc;
        const char *text;
    } rows[] = {
        {"proxy logged out", 0x80, THROTTLING_PASS, 0, nullptr, 0, 10, ""},
        {"proxy torn down", 0x100, THROTTLING_PASS, 0, nullptr, 0, 10, ""},
        {"throttle reject", 0, THROTTLING_REJECT, 0, nullptr, 0, 17, "slow down"},
        {"throttle drop", 0, THROTTLING_DROP, 0, nullptr, 0, 0, "dropped quietly"},
        {"flood", 0, THROTTLING_PASS, 8, nullptr, 0, 8, ""},
        {"vp 0", 0, THROTTLING_PASS, 0, "0", 0, 19, ""},
        {"vp -5", 0, THROTTLING_PASS, 0, "-5", 0, 19, ""},
        {"vp 0 NOEXPIRE", 0, THROTTLING_PASS, 0, "0", 1, 0, ""},
        {"no vp", 0, THROTTLING_PASS, 0, nullptr, 0, 0, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(load((r.noexpire ? "NOEXPIRE=1\n" : "") + BASIC), 0);
        connectorchild_t *cc = instance("IN");
        static int flags;
        static int flood;
        flags = r.proxyflags;
        flood = r.flood;
        cc_proxyflags_test = [](connectorchild_t *) { return flags; };
        policy_overrides.flood = [](connectorchild_t *, QE *, time_t) { return flood; };
        verdict = r.verdict;
        throttling_set_test_verdict(fixed_verdict);
        QE *qe = message(cc);
        if (r.vp != nullptr)
            qe_option_replaceint(qe, QSP_KW_VP, atoi(r.vp));
        else
            qe_option_delete(qe, QSP_KW_VP);
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, "stale");
        qeid_t id;
        EXPECT_EQ(connector_handle_received(cc, qe, &id, &text), r.rc);
        const bool throttled = r.verdict == THROTTLING_REJECT || r.verdict == THROTTLING_DROP;
        EXPECT_EQ(vbuf_tostring(&text), std::string(throttled ? r.text : "stale"));
        EXPECT_EQ(queued("OUT"), r.rc == 0 && !throttled ? 1 : 0);
        EXPECT_EQ(orphans_count(), 0);
        EXPECT_NE(id.s[0], '\0');  // the client learns the id even of a refusal
        if (throttled) {
            EXPECT_FALSE(
                svcjournal_find("notify_throttle " + std::string(cc->nameno) + " " + r.text)
                    .empty());
        }
        vbuf_freeptr(&text);
        TearDown();
        SetUp();
    }
}

// A report is neither throttled nor refused by a full report store; a normal
// message asking for a report is refused with 17 then.
TEST_F(Intake, FullReportStoreRefusesOnlyMessagesThatWantAReport) {
    ASSERT_EQ(load(BASIC), 0);
    connectorchild_t *cc = instance("IN");
    intake_hooks.dlr_allow_new = [] { return 0; };
    verdict = THROTTLING_REJECT;
    throttling_set_test_verdict(fixed_verdict);
    QE *report = message(cc, "OUT");
    qe_option_replaceint(report, QSP_KW_MSGTYPE, QSP_MSGTYPE_DLR);
    qe_option_replaceint(report, QSP_KW_DLR, 1);
    EXPECT_EQ(connector_handle_received(cc, report, nullptr, nullptr), 0);
    ASSERT_EQ(queued("OUT"), 1);
    EXPECT_EQ(opt(entries("OUT")[0], QSP_KW_DLR), "");
    EXPECT_EQ(entries("OUT")[0]->wants_dlr, 0);

    verdict = THROTTLING_PASS;
    QE *normal = message(cc);
    qe_option_replaceint(normal, QSP_KW_DLR, 1);
    EXPECT_EQ(connector_handle_received(cc, normal, nullptr, nullptr), 17);
    QE *no_report = message(cc);
    EXPECT_EQ(connector_handle_received(cc, no_report, nullptr, nullptr), 0);
    EXPECT_EQ(queued("OUT"), 2);
}

// Only an HLR lookup goes uncharged; a refusal is never charged.
TEST_F(Intake, ChargingSkipsHlrLookupsAndRefusals) {
    ASSERT_EQ(load(BASIC), 0);
    connectorchild_t *cc = instance("IN");
    static std::atomic<int> charged;
    charged = 0;
    policy_overrides.charge = [](connectorchild_t *) { charged++; };
    EXPECT_EQ(connector_handle_received(cc, message(cc), nullptr, nullptr), 0);
    QE *hlr = message(cc);
    qe_option_replaceint(hlr, QSP_KW_MSGTYPE, QSP_MSGTYPE_HLR_LOOKUP);
    EXPECT_EQ(connector_handle_received(cc, hlr, nullptr, nullptr), 0);
    QE *expired = message(cc);
    qe_option_replaceint(expired, QSP_KW_VP, 0);
    EXPECT_EQ(connector_handle_received(cc, expired, nullptr, nullptr), 19);
    EXPECT_EQ(charged.load(), 1);
}

// A throttle's REROUTE decides the route; a THROTTLING_ROUTE the entry
// brought with it does not.
TEST_F(Intake, ThrottlingRouteComesOnlyFromTheVerdict) {
    ASSERT_EQ(load(BASIC + out("SPARE")), 0);
    connectorchild_t *cc = instance("IN");
    QE *brought = message(cc, "OUT");
    qe_option_replace(brought, QSP_KW_THROTTLING_ROUTE, "SPARE");
    EXPECT_EQ(connector_handle_received(cc, brought, nullptr, nullptr), 0);
    EXPECT_EQ(queued("OUT"), 1);
    EXPECT_EQ(queued("SPARE"), 0);

    verdict = THROTTLING_REROUTE;
    throttling_set_test_verdict(fixed_verdict);
    EXPECT_EQ(connector_handle_received(cc, message(cc, "OUT"), nullptr, nullptr), 0);
    EXPECT_EQ(queued("SPARE"), 1);
    EXPECT_EQ(opt(entries("SPARE")[0], QSP_KW_THROTTLING_ROUTE), "SPARE");

    // A report is never throttled, so an old value never routes it.
    QE *report = message(cc, "OUT");
    qe_option_replaceint(report, QSP_KW_MSGTYPE, QSP_MSGTYPE_DLR);
    qe_option_replace(report, QSP_KW_THROTTLING_ROUTE, "SPARE");
    EXPECT_EQ(connector_handle_received(cc, report, nullptr, nullptr), 0);
    EXPECT_EQ(queued("OUT"), 2);
}

// The effective report request from FORCE_DLR_IN, DEFAULT_DLR_IN and the
// client's own value.
TEST_F(Intake, ReportValue) {
    struct row {
        const char *keys;
        int requested;  // -1: no DLR option
        int proxyflags;
        int expect;
    } rows[] = {
        {"FORCE_DLR_IN=4\n", 1, 0, 1},
        {"FORCE_DLR_IN=4\n", 5, 0, 4},
        {"FORCE_DLR_IN=4\n", -1, 0, 4},
        {"FORCE_DLR_IN=2\n", 1, 0, 2},
        {"FORCE_DLR_IN=0\n", 1, 0, 0},
        {"DEFAULT_DLR_IN=3\n", -1, 0, 3},
        {"DEFAULT_DLR_IN=3\n", 0, 0, 0},
        {"DEFAULT_DLR_IN=3\n", 1, 0, 1},
        {"", -1, 0, 0},
        {"FORCE_DLR_IN=1\n", 1, 0x8, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.keys) + " requested " + std::to_string(r.requested));
        ASSERT_EQ(load(in("IN", r.keys) + out("OUT")), 0);
        connectorchild_t *cc = instance("IN");
        static int flags;
        flags = r.proxyflags;
        cc_proxyflags_test = [](connectorchild_t *) { return flags; };
        QE *qe = message(cc, "OUT");
        if (r.requested >= 0) qe_option_replaceint(qe, QSP_KW_DLR, r.requested);
        EXPECT_EQ(connector_should_create_dlr(cc, qe), r.expect);
        EXPECT_EQ(qe_option_getint(qe, QSP_KW_DLR, 0), r.expect);
        EXPECT_EQ(qe_option_getint(qe, QSP_KW_DLR, -1) != -1, r.expect > 0);
        qe_free(qe);
        TearDown();
        SetUp();
    }
}

TEST_F(Intake, PermissionNeedsEveryBit) {
    ASSERT_EQ(load(BASIC), 0);
    connectorchild_t *cc = instance("IN");
    accessuser_t au{};
    au.user = const_cast<char *>("alice");
    au.perms = 0x05;
    mutex_lock(cc->userlock);
    cc->au = &au;
    mutex_unlock(cc->userlock);
    EXPECT_EQ(connector_havepermission(cc, 0x01), 1);
    EXPECT_EQ(connector_havepermission(cc, 0x05), 1);
    EXPECT_EQ(connector_havepermission(cc, 0x03), 0);
    EXPECT_EQ(connector_havepermission(nullptr, 0x01), 0);
    mutex_lock(cc->userlock);
    cc->au = nullptr;
    mutex_unlock(cc->userlock);
    EXPECT_EQ(connector_havepermission(cc, 0x01), 0);
}

// MAXTOTALQUEUESIZE refuses above the limit, never at it. It counts what
// the queues hold at that moment: an entry queued by a producer that does
// not ask counts at once, one taken out and freed leaves the count at once.
// IGNOREMAXTOTALQUEUESIZE lets a connector past it.
TEST_F(Intake, TotalQueueGate) {
    connectorchild_t *cc = queued_at(
        "MAXTOTALQUEUESIZE=100\n" + BASIC + in("VIP", "ROUTE=OUT\nIGNOREMAXTOTALQUEUESIZE=1\n"),
        1000, 100);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(connectors_totalqueuesizeexceeded(cc->connector, nullptr), 0);  // 100 of 100
    ASSERT_EQ(connector_handle_received(cc, message(cc), nullptr, nullptr), 0);
    EXPECT_EQ(connectors_totalqueuesizeexceeded(cc->connector, nullptr), 1);  // 101
    EXPECT_EQ(connectors_totalqueuesizeexceeded(conn("VIP"), nullptr), 0);
    // Within the same second, one is taken out and freed.
    QE *sent = static_cast<QE *>(
        list_extractfirst(connector_getqueue_for(conn("OUT"), 0, nullptr, nullptr)));
    ASSERT_NE(sent, nullptr);
    qe_free2(sent, 0);
    EXPECT_EQ(connectors_totalqueuesizeexceeded(cc->connector, nullptr), 0);  // 100
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(connector_handle_received(cc, message(cc), nullptr, nullptr), 0);

    message_t *m = message_create();
    vbuf_append(&m->sourceaddr, "4911");
    vbuf_append(&m->destaddr, "4922");
    vbuf_append(&m->message, "hi");
    qeid_t id;
    EXPECT_EQ(connector_handle_message(cc, m, &id), 17);
    EXPECT_EQ(queued("OUT"), 105);
    message_free(m);
}

// An entry an outgoing instance takes to send still counts until it is
// listed again (sending failed: /admin/connectors shows it once more) or
// freed, each entry once; a copy of it does not count.
TEST_F(Intake, EntriesTakenToBeSentCountUntilListedAgainOrFreed) {
    connectorchild_t *cc = queued_at("MAXTOTALQUEUESIZE=3\n" + BASIC, 1500, 3);
    ASSERT_NE(cc, nullptr);
    connectorchild_t *out = instance("OUT");
    ASSERT_NE(out, nullptr);
    list_t *l = connector_getqueue_for(conn("OUT"), 0, nullptr, nullptr);
    auto check = [cc] { return connectors_totalqueuesizeexceeded(cc->connector, nullptr); };
    auto take = [out, l] {
        struct timeval now;
        gettimeofday(&now, nullptr);
        now.tv_sec += 1;
        return connector_getidleqe(out, l, &now, 0, nullptr);
    };
    QE *taken = take();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(queued("OUT"), 2);
    EXPECT_EQ(check(), 0);  // 2 listed, 1 taken: 3 of 3
    ASSERT_EQ(connector_handle_received(cc, message(cc), nullptr, nullptr), 0);
    EXPECT_EQ(check(), 1);  // 3 listed, 1 taken: 4
    qe_free2(qe_duplicate(taken), 0);
    EXPECT_EQ(check(), 1);
    ASSERT_EQ(connector_addqe(conn("OUT"), taken), 0);
    EXPECT_EQ(queued("OUT"), 4);
    EXPECT_EQ(check(), 1);  // 4 listed
    taken = take();
    ASSERT_NE(taken, nullptr);
    qe_free2(taken, 0);
    EXPECT_EQ(check(), 0);  // 3 listed
}

// Orphans are queued messages: moved to the orphan queue (moveall without
// a target) the entries still count, and routed back by a refresh they
// count once.
TEST_F(Intake, OrphansCountInTheTotal) {
    connectorchild_t *cc = queued_at("MAXTOTALQUEUESIZE=3\n" + BASIC, 1700, 4);
    ASSERT_NE(cc, nullptr);
    auto check = [cc] { return connectors_totalqueuesizeexceeded(cc->connector, nullptr); };
    EXPECT_EQ(check(), 1);
    list_t *l = connector_getqueue_for(conn("OUT"), 0, nullptr, nullptr);
    while (QE *qe = static_cast<QE *>(list_extractfirst(l))) ASSERT_EQ(orphans_add(qe), 0);
    EXPECT_EQ(queued("OUT"), 0);
    EXPECT_EQ(orphans_count(), 4);
    EXPECT_EQ(check(), 1);
    orphans_reroute();
    EXPECT_EQ(orphans_count(), 0);
    EXPECT_EQ(queued("OUT"), 4);
    EXPECT_EQ(check(), 1);
    QE *gone = static_cast<QE *>(list_extractfirst(l));
    ASSERT_NE(gone, nullptr);
    ASSERT_EQ(orphans_add(gone), 0);
    EXPECT_EQ(check(), 1);
    qe_free2(orphans_extract([](QE *, void *) { return 1; }, nullptr), 0);
    EXPECT_EQ(check(), 0);  // 3 of 3
}

// Within a request's scope every passed check holds an admission for the
// entry the request goes on to make: counted until that entry is queued
// (then its queue counts it) or refused. The scope gives back those no
// entry took. Outside any scope a check holds nothing.
TEST_F(Intake, AdmissionsCountUntilTheirEntryIsQueuedOrRefused) {
    connectorchild_t *cc = queued_at("MAXTOTALQUEUESIZE=10\n" + BASIC, 2000, 7);
    ASSERT_NE(cc, nullptr);
    auto check = [cc] { return connectors_totalqueuesizeexceeded(cc->connector, nullptr); };
    for (int i = 0; i < 5; i++) EXPECT_EQ(check(), 0) << i;
    {
        const intake_admission_scope request;
        for (int i = 0; i < 4; i++) EXPECT_EQ(check(), 0) << i;  // 7 to 10 seen: 11 counted
        EXPECT_EQ(check(), 1);
        EXPECT_EQ(intake_copy_admitted(cc, 1, 2), 17);
        for (int i = 0; i < 2; i++)
            ASSERT_EQ(connector_handle_received(cc, message(cc), nullptr, nullptr), 0);
        EXPECT_EQ(check(), 1);  // 9 queued, 2 held
        QE *late = message(cc);
        qe_option_replaceint(late, QSP_KW_VP, 0);
        EXPECT_EQ(connector_handle_received(cc, late, nullptr, nullptr), 19);
        EXPECT_EQ(check(), 0);  // 9 queued, 1 held: 10
        EXPECT_EQ(check(), 1);
    }
    EXPECT_EQ(queued("OUT"), 9);
    const intake_admission_scope next;
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(check(), 1);
}

// Admissions kept beyond their scope (a mail's recipients, taken one
// command at a time) stay counted until given back or taken over by the
// scope in which their entries are made; nested scopes share them.
TEST_F(Intake, AdmissionsKeptBeyondTheirScope) {
    connectorchild_t *cc = queued_at("MAXTOTALQUEUESIZE=4\n" + BASIC, 2500, 0);
    ASSERT_NE(cc, nullptr);
    auto check = [cc] { return connectors_totalqueuesizeexceeded(cc->connector, nullptr); };
    int kept = 0;
    for (int i = 0; i < 3; i++) {
        intake_admission_scope rcpt;
        ASSERT_EQ(check(), 0);
        kept += rcpt.keep();
    }
    EXPECT_EQ(kept, 3);
    {
        const intake_admission_scope other;  // 3 held
        EXPECT_EQ(check(), 0);
        EXPECT_EQ(check(), 0);
        EXPECT_EQ(check(), 1);  // 5
    }
    {
        const intake_admission_scope mail(kept);
        for (int i = 0; i < 2; i++) {
            // A nested request takes the mail's admissions as its own would.
            const intake_admission_scope part;
            ASSERT_EQ(connector_handle_received(cc, message(cc), nullptr, nullptr), 0);
        }
        EXPECT_EQ(queued("OUT"), 2);
        EXPECT_EQ(check(), 0);  // 2 queued, 1 held, 1 more: 4
        EXPECT_EQ(check(), 0);
        EXPECT_EQ(check(), 1);
    }
    intake_admission_scope gone;
    ASSERT_EQ(check(), 0);
    ASSERT_EQ(check(), 0);
    ASSERT_EQ(check(), 0);
    intake_admissions_give_back(gone.keep());
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(queued("OUT"), 2);
}

// A decoded message refused after the check that let it in leaves nothing
// counted, however often: the queue at the limit still takes one more.
TEST_F(Intake, DecodedMessagesRefusedAfterTheirCheckLeaveNothingCounted) {
    ASSERT_EQ(load("MAXTOTALQUEUESIZE=1\n" + in("IN", "ROUTE=OUT\nREJECT_EMPTY=1\n") + out("OUT")),
              0);
    connectorchild_t *cc = instance("IN");
    policy_overrides.flood = [](connectorchild_t *, QE *qe, time_t) {
        return opt(qe, QSP_KW_MESSAGE) == "flood" ? 8 : 0;
    };
    auto send = [cc](const char *text, const char *udh) {
        message_t *m = message_create();
        vbuf_append(&m->sourceaddr, "4911");
        vbuf_append(&m->destaddr, "4922");
        vbuf_append(&m->message, text);
        if (udh != nullptr) vbuf_append2(&m->udh, udh, 6);
        qeid_t id;
        const int rc = connector_handle_message(cc, m, &id);
        message_free(m);
        return rc;
    };
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(send("hello", "\x09\x00\x03\x07\x02\x01"), 15);
        EXPECT_EQ(send("", nullptr), 11);
        EXPECT_EQ(send("flood", nullptr), 8);
    }
    EXPECT_EQ(send("hello", nullptr), 0);
    EXPECT_EQ(send("hello", nullptr), 0);  // 1 of 1
    EXPECT_EQ(send("hello", nullptr), 17);
    EXPECT_EQ(queued("OUT"), 2);
}

// Requests with many destinations and single submissions at once, each in
// a scope of its own and queueing what it is let in: together they queue
// one past the limit, as a single submission may, and no more.
TEST_F(Intake, CopiesOfRequestsAtOnceStopAtTheLimit) {
    ASSERT_NE(queued_at("MAXTOTALQUEUESIZE=60\n" + BASIC, 3000, 30), nullptr);
    constexpr int REQUESTS = 6, SINGLES = 2, DESTS = 100;
    std::vector<connectorchild_t *> ccs;
    for (int t = 0; t < REQUESTS + SINGLES; t++) ccs.push_back(instance("IN"));
    std::atomic<int> admitted{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < REQUESTS + SINGLES; t++)
        threads.emplace_back([&, t] {
            const intake_admission_scope request;
            while (!go.load()) std::this_thread::yield();
            for (int i = 1; i < DESTS; i++) {
                const int rc = t < REQUESTS
                                   ? intake_copy_admitted(ccs[t], i, DESTS)
                                   : connectors_totalqueuesizeexceeded(ccs[t]->connector, nullptr);
                if (rc != 0) break;
                if (connector_handle_received(ccs[t], message(ccs[t]), nullptr, nullptr) != 0)
                    break;
                admitted++;
            }
        });
    go = true;
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(admitted.load(), 31);
    EXPECT_EQ(queued("OUT"), 61);
}

// Above the soft limit a copy waits; a stop of the instance, before or
// during that wait, refuses it and every copy after.
TEST_F(Intake, StopRefusesTheCopiesOfASubmissionHeldAtTheSoftLimit) {
    connectorchild_t *cc = queued_at("MAXTOTALQUEUESIZE_SOFT=1\n" + BASIC, 4000, 2);
    ASSERT_NE(cc, nullptr);
    // The real wait, ended by a stop from another thread; without the stop
    // the 50 copies would each wait.
    int refused_at = -1;
    std::thread stopper([cc] { cc_signalone(cc, nullptr); });
    start_capture();
    for (int i = 1; i < 50 && refused_at < 0; i++)
        if (intake_copy_admitted(cc, i, 50) != 0) refused_at = i;
    stopper.join();
    const std::string log = stop_capture();
    ASSERT_GT(refused_at, 0);
    EXPECT_NE(log.find(std::string("intake_copy_admitted: (IN,0) instance stopping: ") +
                       std::to_string(50 - refused_at) + " recipients refused\n"),
              std::string::npos)
        << log;
    // Already stopping: refused without waiting, the first copy excepted.
    static std::atomic<int> slept;
    slept = 0;
    intake_hooks.pause_ms = [](int ms) { slept += ms; };
    EXPECT_EQ(intake_copy_admitted(cc, 1, 3), 17);
    EXPECT_EQ(intake_copy_admitted(cc, 0, 3), 0);
    EXPECT_EQ(slept.load(), 0);
}

// A copy refused after the soft limit's pause (the instance stopped
// meanwhile) gives back the admission its check took.
TEST_F(Intake, CopyRefusedAfterTheSoftPauseHoldsNothing) {
    connectorchild_t *cc = queued_at("MAXTOTALQUEUESIZE_SOFT=1\n" + BASIC, 4500, 2);
    ASSERT_NE(cc, nullptr);
    static connectorchild_t *stopping;
    stopping = cc;
    intake_hooks.pause_ms = [](int) { cc_signalone(stopping, nullptr); };
    const intake_admission_scope request;
    EXPECT_EQ(intake_copy_admitted(cc, 1, 2), 17);
    maxtotalqueuesize = 2;
    EXPECT_EQ(connectors_totalqueuesizeexceeded(cc->connector, nullptr), 0);  // 2 of 2
    EXPECT_EQ(connectors_totalqueuesizeexceeded(cc->connector, nullptr), 1);
}

// The soft limit pauses a caller only when the total is above it.
TEST_F(Intake, SoftTotalLimitSlowsTheCallerDown) {
    connectorchild_t *cc = queued_at("MAXTOTALQUEUESIZE_SOFT=2\n" + BASIC, 50, 2);
    ASSERT_NE(cc, nullptr);
    static std::atomic<int> slept;
    slept = 0;
    intake_hooks.pause_ms = [](int ms) { slept += ms; };
    EXPECT_EQ(connectors_totalqueuesizeexceeded(cc->connector, nullptr), 0);  // 2 of 2
    EXPECT_EQ(slept.load(), 0);
    ASSERT_EQ(connector_handle_received(cc, message(cc), nullptr, nullptr), 0);
    start_capture();
    EXPECT_EQ(connectors_totalqueuesizeexceeded(cc->connector, nullptr), 0);
    const std::string log = stop_capture();
    EXPECT_EQ(slept.load(), 100);
    EXPECT_NE(log.find("connectors_totalqueuesizeexceeded: IN Total size 3, sleeping 0.1 second\n"),
              std::string::npos)
        << log;
}

// A decoded message becomes an entry with its addresses, header, text and
// options; a bad header or an empty text on REJECT_EMPTY refuse it.
TEST_F(Intake, DecodedMessage) {
    ASSERT_EQ(load(in("IN", "ROUTE=OUT\nREJECT_EMPTY=1\n") + out("OUT")), 0);
    connectorchild_t *cc = instance("IN");
    auto make = [](const char *text, const char *udh) {
        message_t *m = message_create();
        vbuf_append(&m->sourceaddr, "4911");
        vbuf_append(&m->destaddr, "4922");
        vbuf_append(&m->message, text);
        if (udh != nullptr) vbuf_append2(&m->udh, udh, 6);
        m->dlr = 1;
        qsp_option_add(&m->oh, QSP_KW_SUBJECT, "subject");
        qsp_option_add(&m->oh, QSP_KW_ID, "999");  // a system keyword is not copied
        vbuf_append(&m->username, "bob");
        return m;
    };
    message_t *good = make("hello", "\x05\x00\x03\x07\x02\x01");
    qeid_t id;
    EXPECT_EQ(connector_handle_message(cc, good, &id), 0);
    ASSERT_EQ(queued("OUT"), 1);
    QE *qe = entries("OUT")[0];
    EXPECT_EQ(opt(qe, QSP_KW_DESTADDR), "4922");
    EXPECT_EQ(opt(qe, QSP_KW_MESSAGE), "hello");
    EXPECT_EQ(opt(qe, QSP_KW_SUBJECT), "subject");
    EXPECT_EQ(opt(qe, QSP_KW_USERNAME), "bob");
    EXPECT_EQ(qe_option_getint(qe, QSP_KW_CONCATSMSREF, -1), 7);
    EXPECT_EQ(qe_option_getint(qe, QSP_KW_DLR, 0), 1);
    EXPECT_EQ(std::string(id.s), qe_id_s(qe));
    EXPECT_NE(std::string(id.s), "999");
    message_free(good);

    message_t *bad = make("hello", "\x09\x00\x03\x07\x02\x01");
    EXPECT_EQ(connector_handle_message(cc, bad, &id), 15);
    message_free(bad);
    message_t *empty = make("", nullptr);
    EXPECT_EQ(connector_handle_message(cc, empty, &id), 11);
    message_free(empty);
    EXPECT_EQ(queued("OUT"), 1);
}

// Message times on the offset clock, hold-until on the system clock; the
// connector's defaults; a DEFAULT_VP of 0 sets no validity.
TEST_F(Intake, CreatedEntryCarriesItsConnectorsDefaults) {
    ASSERT_EQ(load("TIME_OFFSET=60\n" +
                   in("IN", "ROUTE=OUT\nDEFAULT_VP=300\nDEFAULT_QPRIORITY=1\nORIGIN=north\n") +
                   in("ZERO", "DEFAULT_VP=0\n") + out("OUT")),
              0);
    ASSERT_EQ(get_time_offset(), 3600);
    connectorchild_t *cc = instance("IN");
    mutex_lock(cc->userlock);
    cc->remoteip = xstrdup("127.0.0.1");
    cc->remoteport = xstrdup("40000");
    cc->username = xstrdup("alice");
    mutex_unlock(cc->userlock);
    struct timeval before;
    gettimeofday(&before, nullptr);
    QE *qe = connector_createqe(cc);
    struct timeval after;
    gettimeofday(&after, nullptr);
    const time_t start = qe_option_gettime(qe, QSP_KW_STARTSECS, 0);
    EXPECT_GE(start, before.tv_sec + 3600);
    EXPECT_LE(start, after.tv_sec + 3600);
    EXPECT_GE(qe->holduntil.tv_sec, before.tv_sec);
    EXPECT_LE(qe->holduntil.tv_sec, after.tv_sec);
    EXPECT_GE(qe_option_getint(qe, QSP_KW_STARTMSECS, -1), 0);
    EXPECT_LT(qe_option_getint(qe, QSP_KW_STARTMSECS, -1), 1000);
    EXPECT_EQ(qe_option_getint(qe, QSP_KW_VP, -1), 300);
    EXPECT_EQ(qe_option_getint(qe, QSP_KW_QPRIORITY, -1), 1);
    EXPECT_EQ(opt(qe, QSP_KW_CONNECTOR), "IN");
    EXPECT_EQ(opt(qe, QSP_KW_ORIGIN), "north");
    EXPECT_EQ(opt(qe, QSP_KW_REMOTEIP), "127.0.0.1");
    EXPECT_EQ(opt(qe, QSP_KW_REMOTEPORT), "40000");
    EXPECT_EQ(opt(qe, QSP_KW_USERNAME), "alice");
    EXPECT_NE(qe_id_s(qe)[0], '\0');
    qe_free(qe);

    connectorchild_t *zero = instance("ZERO");
    QE *z = connector_createqe(zero);
    EXPECT_EQ(qe_option_get(z, QSP_KW_VP), nullptr);
    EXPECT_EQ(opt(z, QSP_KW_ORIGIN), "");
    qe_free(z);

    // Without an instance: no id, still dated.
    QE *bare = connector_createqe(nullptr);
    EXPECT_EQ(qe_id_s(bare)[0], '\0');
    EXPECT_GE(qe_option_gettime(bare, QSP_KW_STARTSECS, 0), before.tv_sec + 3600);
    qe_free(bare);
}

// The submitter gets the entry's id: queued, given an id at the intake, or
// handed to the route worker.
TEST_F(Intake, EveryAcceptedEntryReturnsItsOwnId) {
    ASSERT_EQ(load(BASIC + in("RW", "ROUTE=OUT\n")), 0);
    connectorchild_t *cc = instance("IN");
    QE *unnamed = qe_create();
    qe_option_replace(unnamed, QSP_KW_ROUTE, "OUT");
    qeid_t id;
    memset(&id, 0x55, sizeof id);
    EXPECT_EQ(connector_handle_received(cc, unnamed, &id, nullptr), 0);
    ASSERT_EQ(queued("OUT"), 1);
    EXPECT_EQ(std::string(id.s), qe_id_s(entries("OUT")[0]));
    EXPECT_EQ(id.i, qe_id_i(entries("OUT")[0]));
    EXPECT_NE(id.i, 0);

    connector_t *rw = conn("RW");
    rw->unrouted = list_create(LISTTYPE_LL, nullptr, nullptr);
    connectorchild_t *rcc = instance("RW");
    QE *qe = message(rcc);
    const std::string own = qe_id_s(qe);
    EXPECT_EQ(connector_handle_received(rcc, qe, &id, nullptr), 0);
    EXPECT_EQ(std::string(id.s), own);
    EXPECT_EQ(list_size(rw->unrouted), 1);
    auto *waiting = static_cast<QE *>(list_extractfirst(rw->unrouted));
    EXPECT_EQ(waiting, qe);
    // The route worker's own step.
    EXPECT_EQ(connector_doroute2(rcc, waiting, DOROUTE_FLAGS_MESSAGE, nullptr), 0);
    EXPECT_EQ(queued("OUT"), 2);
}
