// Delivery-report records and their matching, on real connectors and
// entries of the core: records made on the receiving side, submitted and
// keyed on the sending side, matched by receipts, and report messages that
// land in the submitter's queue on the receiving connector.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "dlr_fixture.h"
#include "config/settings.h"
#include "core/load/connload.h"
#include "memstore.h"

using namespace dlrtest;

namespace {

class Dlr : public DlrFixture {
protected:
    void SetUp() override {
        DlrFixture::SetUp();
        start(BACKEND_NONE);
    }
};

// ---- records -------------------------------------------------------------------

TEST_F(Dlr, MergedMessageStandsForItsParts) {
    connectors();
    QE *qe = message("m1");
    qe_option_add(qe, QSP_KW_PART_ID, "p1");
    qe_option_add(qe, QSP_KW_PART_ID, "p2");
    qe_option_add(qe, QSP_KW_MESSAGEIDIN, "client-ref");
    dlr_add(cc_in, qe, DLRV_FINAL);
    qe_free0(qe);
    dlr_t *d = dlr_extractbyid("m1");
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->parts, nullptr);
    ASSERT_EQ(pbuf_size(d->parts), 2);
    EXPECT_STREQ(static_cast<const char *>(pbuf_getat(d->parts, 0)), "p1");
    EXPECT_STREQ(static_cast<const char *>(pbuf_getat(d->parts, 1)), "p2");
    // keywordin started as its own first part id, which the walk found again.
    EXPECT_EQ(d->keywordin, nullptr);
    EXPECT_STREQ(d->connectorname, in->name);
    dlr_release(d);
}

TEST_F(Dlr, KeywordIsIndexedPastItsZeros) {
    connectors();
    submit_id("k1", "000123");
    submit_id("k2", "000");
    EXPECT_EQ(dlr_kwmap_count("123"), 1);
    EXPECT_EQ(dlr_kwmap_count(""), 0);
    EXPECT_EQ(dlr_kwmap_count("000"), 0);
    // A new keyword moves the record to that list only.
    QE *qe = message("k1");
    dlr_update(cc_out, qe, "77");
    qe_free0(qe);
    EXPECT_EQ(dlr_kwmap_count("123"), 0);
    EXPECT_EQ(dlr_kwmap_count("77"), 1);
}

TEST_F(Dlr, RejectLimitIsFiveThousandAboveTheSize) {
    dlr_shutdown();
    start(BACKEND_NONE, "DLRSSIZE=10\n");
    EXPECT_EQ(dlr_get_settings().dlrssize_reject, 5010);
    connectors();
    for (int i = 0; i < 5009; i++) {
        QE *qe = message("n" + std::to_string(i));
        dlr_add(cc_in, qe, DLRV_FINAL);
        qe_free0(qe);
    }
    EXPECT_EQ(dlr_allow_new(), 1);
    submit_id("last", nullptr);
    EXPECT_EQ(dlr_count(), 5010);
    EXPECT_EQ(dlr_allow_new(), 0);
}

TEST_F(Dlr, UserDelayWinsOverTheGlobalOne) {
    dlr_shutdown();
    start(BACKEND_NONE, "DLR_DELAY=0.25\n");
    connectors();
    User alice("alice");
    alice.au.dlr_delay = {2, 500000};
    login(cc_in, &alice);
    submit_id("d1", nullptr);
    EXPECT_EQ(field("d1",
                    [](dlr_t *d) {
                        return std::to_string(d->delay.tv_sec) + "." +
                               std::to_string(d->delay.tv_usec);
                    }),
              "2.500000");
    User bob("bob");  // DLR_DELAY unset
    login(cc_in, &bob);
    submit_id("d2", nullptr);
    EXPECT_EQ(field("d2",
                    [](dlr_t *d) {
                        return std::to_string(d->delay.tv_sec) + "." +
                               std::to_string(d->delay.tv_usec);
                    }),
              "0.250000");
    login(cc_in, nullptr);
}

TEST_F(Dlr, ReleasingARecordNobodyHoldsChangesNothing) {
    connectors();
    submit_id("r1", "55");
    dlr_t *d = dlr_extractbyid("r1");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dlr_extractbyid("r1"), nullptr);  // busy: not found again
    dlr_release(d);
    dlr_release(d);
    EXPECT_EQ(d->busy, 0);
    EXPECT_TRUE(has("r1"));
}

// Record times run on the offset clock, the report's hold-until on the
// system clock (the queues compare it with that).
TEST_F(Dlr, RecordOnOffsetClockReportHeldOnSystemClock) {
    connectors();
    submit_id("c1", "9001");
    time_t offset_now = xgetsecs2("test");
    EXPECT_LE(
        std::labs(std::stol(field("c1", [](dlr_t *d) { return std::to_string(d->created); })) -
                  offset_now),
        2);
    dlr_t *d = dlr_extractbyid("c1");
    ASSERT_NE(d, nullptr);
    d->delay = {3, 0};
    QE *q = dlr_createqe(out, d, QSP_STATUS_DELIVERED);
    dlr_release(d);
    struct timeval sys;
    gettimeofday(&sys, nullptr);
    EXPECT_LE(std::labs(q->holduntil.tv_sec - (sys.tv_sec + 3)), 1);
    EXPECT_LE(std::labs(static_cast<long>(qe_option_gettime(q, QSP_KW_STARTSECS, 0)) - offset_now),
              2);
    qe_free2(q, 0);
}

// ---- the report message ----------------------------------------------------------

struct OptionList {
    std::vector<std::string> items;
};

void collect(qsp_option_t *o, void *arg) {
    static_cast<OptionList *>(arg)->items.push_back(std::to_string(o->key) + "=" +
                                                    (qsp_option_get(o) ? qsp_option_get(o) : ""));
}

TEST_F(Dlr, ReportMessageCarriesTheRecordInOrder) {
    connectors();
    QE *qe = message("g1");
    qe_option_add(qe, QSP_KW_ORIGDESTADDR, "017012345");
    qe_option_addint(qe, QSP_KW_DESTADDRTON, 1);
    qe_option_add(qe, QSP_KW_DLRADDRESS, "http://x");
    qe_option_add(qe, QSP_KW_DLRPID, "pid");
    qe_option_add(qe, QSP_KW_PLUGINARG, "arg");
    qe_option_add(qe, QSP_KW_MESSAGEIDIN, "ref7");
    qe_option_add(qe, QSP_KW_MCC, "262");
    submit(qe, DLRV_FINAL, "kw1");
    qe_free0(qe);
    dlr_t *d = dlr_extractbyid("g1");
    ASSERT_NE(d, nullptr);
    d->submitted = 1700000000;
    d->donets = 1700000100;
    QE *q = dlr_createqe(out, d, QSP_STATUS_DELIVERED);
    dlr_release(d);
    OptionList got;
    qe_foreach_option(q, collect, &got);
    // Time-dependent values are checked apart.
    for (auto &s : got.items)
        if (s.rfind("93=", 0) == 0 || s.rfind("94=", 0) == 0) s = s.substr(0, 3) + "*";
    // The entry's fixed slots first, then its option list in the order the
    // report adds them: the record's fields, its option copies, the route.
    const std::vector<std::string> golden = {"8=017012345",    "9=1",
                                             "10=0",           "18=3600",
                                             "25=5",           "59=" + std::string(out->name),
                                             "61=1",           "93=*",
                                             "94=*",           "118=3",
                                             "119=alice",      "144=arg",
                                             "163=ref7",       "140=g1",
                                             "70=http://x",    "71=pid",
                                             "151=1700000000", "152=1700000100",
                                             "206=262",        "39=" + std::string(in->name)};
    EXPECT_EQ(got.items, golden);
    qe_free2(q, 0);
}

// ---- matching ------------------------------------------------------------------

TEST_F(Dlr, AnyAddressMatchesWithoutMinimumLengthFirstFreeRecordWins) {
    connectors();
    submit_id("a1", "shared", DLRV_FINAL, "1", "111");
    submit_id("a2", "shared", DLRV_FINAL, "2", "222");
    dlr_t *held = dlr_extractbyid("a1");  // someone holds the first
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(receipt(cc_out, "shared", QSP_STATUS_DELIVERED, "9", "999"), 1);
    EXPECT_FALSE(has("a2"));
    dlr_release(held);
    EXPECT_TRUE(has("a1"));
}

TEST_F(Dlr, MinimumMatchLengthComparesTrailingDigits) {
    connectors({}, [](connector_settings_t *s) { s->dlrminmatchlength = 4; });
    submit_id("m1", "kw", DLRV_FINAL, "4711", "0171234567");
    // Last 3 characters only: no match.
    EXPECT_EQ(receipt(cc_out, "kw", QSP_STATUS_DELIVERED, "4711", "0999999567"), 0);
    EXPECT_TRUE(has("m1"));
    // Country code in place of the 0: 9 trailing characters agree.
    EXPECT_EQ(receipt(cc_out, "kw", QSP_STATUS_DELIVERED, "4711", "49171234567"), 1);
    EXPECT_FALSE(has("m1"));
}

TEST_F(Dlr, IgnoringTheKeywordMatchesOnBothAddresses) {
    connectors({}, [](connector_settings_t *s) { s->dlrminmatchlength = 3; });
    connector_setflags(out, 0, 0x100);  // DLRIGNOREKEYWORD
    submit_id("i1", "k1", DLRV_FINAL, "9912", "5555123");
    submit_id("i2", "k2", DLRV_FINAL, "8812", "7777023");
    // Source ends "12" (2), destination "123" (3): i1 only.
    EXPECT_EQ(receipt(cc_out, "whatever", QSP_STATUS_DELIVERED, "0012", "0000123"), 1);
    EXPECT_FALSE(has("i1"));
    EXPECT_TRUE(has("i2"));
    // Only two trailing characters on either side: nothing.
    EXPECT_EQ(receipt(cc_out, "whatever", QSP_STATUS_DELIVERED, "0012", "0000923"), 0);
    EXPECT_TRUE(has("i2"));
}

TEST_F(Dlr, KeywordFormsAndStripping) {
    connectors();
    submit_id("z1", "42");
    EXPECT_EQ(receipt(cc_out, "00042", QSP_STATUS_DELIVERED), 1);
    EXPECT_FALSE(has("z1"));

    connector_t *strip = test_connector("dlr_strip" + tag, CONNECTOR_TYPE_OUTGOING, 0,
                                        [](connector_settings_t *s) { s->dlr_idstrip = 2; });
    connectorchild_t *cs = connector_createchild(strip);
    QE *qe = message("z2");
    submit(qe, DLRV_FINAL, "12", cs);
    qe_free0(qe);
    EXPECT_EQ(receipt(cs, "ab", QSP_STATUS_DELIVERED), 0);  // nothing left to look up
    EXPECT_TRUE(has("z2"));
    EXPECT_EQ(receipt(cs, "ab12", QSP_STATUS_DELIVERED), 1);
    EXPECT_FALSE(has("z2"));
    drain(strip);
}

TEST_F(Dlr, ErrorCodeOfAReceipt) {
    struct {
        const char *err, *info;
        int status, hex;
        int got;
        long value;
    } table[] = {
        {"000", "0A1", QSP_STATUS_FAILED, 1, 1, 161},
        {"000", "0A1", QSP_STATUS_FAILED, 0, 0, 0},     // reads 0: dropped
        {"000", "0A1", QSP_STATUS_DELIVERED, 1, 0, 0},  // "000" itself: dropped
        {"000", "123456", QSP_STATUS_FAILED, 0, 0, 0},  // info too long: "000"
        {"042", "", QSP_STATUS_FAILED, 0, 1, 42},
        {"ff", "", QSP_STATUS_FAILED, 1, 1, 255},
        {"99999999999", "", QSP_STATUS_FAILED, 0, 0, 0},  // out of range
    };
    for (auto &t : table) {
        long v = -1;
        int invalid = 0;
        EXPECT_EQ(
            dlr_parse_errcode(t.err, static_cast<int>(strlen(t.err)), t.info,
                              static_cast<int>(strlen(t.info)), t.status, t.hex, &v, &invalid),
            t.got)
            << t.err << "/" << t.info;
        EXPECT_EQ(v, t.value) << t.err << "/" << t.info;
    }
    // Through a receipt: the code reaches the report as BUFFEREDSTATUS.
    connectors({}, [](connector_settings_t *) {});
    connector_setflags(out, 1, 0x2);  // DLR_ERR_HEX
    QE *qe = message("e1");
    qe_option_add(qe, QSP_KW_ROUTEDLR, in->name);
    submit(qe, DLRV_FINAL, "e1kw");
    qe_free0(qe);
    EXPECT_EQ(receipt(cc_out, "e1kw", QSP_STATUS_FAILED, nullptr, nullptr,
                      [](dlrinfo_t *i) {
                          vbuf_append(&i->err, "000");
                          vbuf_append(&i->infotext, "0A1");
                      }),
              1);
    auto reports = take(in, "alice");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(qe_option_getint(reports[0], QSP_KW_BUFFEREDSTATUS, 0), 161);
    EXPECT_EQ(opt(reports[0], QSP_KW_REASONTEXT), "000");
    EXPECT_EQ(opt(reports[0], QSP_KW_SMPP_DLR_TEXT), "0A1");
    for (QE *r : reports) qe_free2(r, 0);
}

TEST_F(Dlr, WhichReportsTheSubmitterWanted) {
    connectors();
    struct {
        const char *id;
        int want;
        int status;
        bool message, stays;
    } table[] = {
        {"w1", DLRV_SUCCESS_ONLY, QSP_STATUS_FAILED, false, false},
        {"w2", DLRV_SUCCESS_ONLY, QSP_STATUS_DELIVERED, true, false},
        {"w3", DLRV_FINAL, QSP_STATUS_QUEUED, false, true},
        {"w4", DLRV_FINAL | DLRV_INTERMEDIATE, QSP_STATUS_QUEUED, true, true},
        {"w5", DLRV_FAILURE_ONLY, QSP_STATUS_DELIVERED, false, false},
        {"w6", DLRV_FAILURE_ONLY, QSP_STATUS_REJECTED, true, false},
        {"w7", DLRV_FINAL | DLRV_FAKE, QSP_STATUS_DELIVERED, false, false},
    };
    for (auto &t : table) {
        QE *qe = message(t.id);
        qe_option_add(qe, QSP_KW_ROUTEDLR, in->name);
        submit(qe, t.want, (std::string("kw") + t.id).c_str());
        qe_free0(qe);
        EXPECT_EQ(receipt(cc_out, (std::string("kw") + t.id).c_str(), t.status), 1) << t.id;
        auto reports = take(in, "alice");
        EXPECT_EQ(reports.size(), t.message ? 1u : 0u) << t.id;
        for (QE *r : reports) {
            EXPECT_EQ(opt(r, QSP_KW_ORIGID), t.id);
            EXPECT_EQ(qe_option_getint(r, QSP_KW_STATUS, 0), t.status);
            qe_free2(r, 0);
        }
        EXPECT_EQ(has(t.id), t.stays) << t.id;
    }
}

TEST_F(Dlr, UnknownKeywordFailsOverAsTunnelledReport) {
    connector_t *fo = test_connector("dlr_fo" + tag, CONNECTOR_TYPE_OUTGOING, 0);
    std::string foname = fo->name;
    connectors({},
               [foname](connector_settings_t *s) { s->dlr_failover = xstrdup(foname.c_str()); });
    QE *own = qe_create();  // the driver's own message of the receipt
    EXPECT_EQ(receipt(cc_out, "nokw", QSP_STATUS_DELIVERED, "4711", "4917",
                      [own](dlrinfo_t *i) {
                          i->qe = own;
                          i->bufferedstatus = 0;
                      }),
              1);
    auto tunnelled = take(fo);
    ASSERT_EQ(tunnelled.size(), 1u);
    EXPECT_EQ(qe_option_getint(tunnelled[0], QSP_KW_MSGTYPE, 0), QSP_MSGTYPE_TUNNEL_DLR);
    EXPECT_EQ(opt(tunnelled[0], QSP_KW_MESSAGEIDIN), "nokw");
    EXPECT_EQ(qe_option_getint(tunnelled[0], QSP_KW_STATUS, 0), QSP_STATUS_DELIVERED);
    EXPECT_EQ(opt(tunnelled[0], QSP_KW_SOURCEADDR), "4711");
    for (QE *q : tunnelled) qe_free2(q, 0);
    // Nothing else went anywhere: the driver's message was dropped.
    EXPECT_EQ(taken(out), 0u);
    EXPECT_EQ(taken(in), 0u);
    drain(fo);
}

// A receipt whose report message cannot be stored (the queue store refuses
// it: a full disk) is flagged for its caller and leaves its record, also
// for a caller that answers the receipt at once: the receipt sent again
// finds the record and its report goes out. A merged message's record
// stays with its parts, the way the receipt finds them again.
TEST_F(Dlr, ReportNotStoredLeavesTheRecordForTheReceiptSentAgain) {
    connectors();
    struct Store {
        int persist = persistfiles;
        Store() {
            persistfiles = 1;
            memstore_install();
        }
        ~Store() {
            memstore_uninstall();
            persistfiles = persist;
        }
    } store;
    // The answer a driver that does not hold its records back gives.
    auto send = [&](const char *keyword) {
        dlrinfo_t info;
        dlrinfo_init(&info);
        info.cc = cc_out;
        info.status = QSP_STATUS_DELIVERED;
        vbuf_append(&info.keyword, keyword);
        EXPECT_EQ(dlr_extract_and_send(cc_out, nullptr, nullptr, &info, nullptr), 1) << keyword;
        EXPECT_EQ(info.retry_later, 0);
        EXPECT_EQ(info.pending, nullptr);
        const int not_stored = info.not_stored;
        dlrinfo_destroy(&info);
        return not_stored;
    };
    struct Case {
        const char *what, *keyword;
        std::vector<std::string> records;  // that the receipt ends
        size_t reports;
    };
    submit_id("ns1", "nskw");
    for (const char *part : {"nsp1", "nsp2"}) {
        QE *qe = message(part);
        dlr_add(cc_in, qe, DLRV_FINAL);
        qe_free0(qe);
    }
    QE *merged = message("nsm");
    qe_option_add(merged, QSP_KW_PART_ID, "nsp1");
    qe_option_add(merged, QSP_KW_PART_ID, "nsp2");
    submit(merged, DLRV_FINAL, "nsmkw");
    qe_free0(merged);
    const Case cases[] = {
        {"a message", "nskw", {"ns1"}, 1},
        {"a merged message", "nsmkw", {"nsm", "nsp1", "nsp2"}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        memstore_fail(true);
        EXPECT_EQ(send(c.keyword), 1);
        EXPECT_EQ(taken(in, "alice"), 0u);
        for (const std::string &id : c.records) EXPECT_TRUE(has(id)) << id;
        memstore_fail(false);
        EXPECT_EQ(send(c.keyword), 0);
        EXPECT_EQ(taken(in, "alice"), c.reports);
        for (const std::string &id : c.records) EXPECT_FALSE(has(id)) << id;
    }
}

// ---- return route --------------------------------------------------------------

TEST_F(Dlr, ReturnRoutePrecedence) {
    connector_t *other = test_connector("dlr_other" + tag, CONNECTOR_TYPE_INCOMING, 0);
    connector_t *viaconn = test_connector("dlr_via" + tag, CONNECTOR_TYPE_INCOMING, 0);
    connectors();
    // The record's own connector, without any route.
    submit_id("rr1", "rr1kw");
    EXPECT_EQ(receipt(cc_out, "rr1kw", QSP_STATUS_DELIVERED), 1);
    EXPECT_EQ(taken(in, "alice"), 1u);
    // The global ROUTEDLR wins over the record's connector.
    connector_t *global = test_connector("dlr_global" + tag, CONNECTOR_TYPE_INCOMING, 0);
    free(routedlr);
    routedlr = xstrdup(global->name);
    submit_id("rr1g", "rr1gkw");
    EXPECT_EQ(receipt(cc_out, "rr1gkw", QSP_STATUS_DELIVERED), 1);
    EXPECT_EQ(taken(global, "alice"), 1u);
    // The receiving connector's ROUTEDLR wins over the global one.
    test_rebuild(out, 0, [&](connector_settings_t *s) {
        qsp_option_add(&s->oh_default, QSP_KW_ROUTEDLR, viaconn->name);
    });
    submit_id("rr2", "rr2kw");
    EXPECT_EQ(receipt(cc_out, "rr2kw", QSP_STATUS_DELIVERED), 1);
    EXPECT_EQ(taken(viaconn, "alice"), 1u);
    // The user's ROUTEDLR (the record's route) wins over both.
    User alice("alice");
    alice.au.routedlr = xstrdup(other->name);
    login(cc_in, &alice);
    submit_id("rr3", "rr3kw");
    login(cc_in, nullptr);
    EXPECT_EQ(receipt(cc_out, "rr3kw", QSP_STATUS_DELIVERED), 1);
    EXPECT_EQ(taken(other, "alice"), 1u);
    free(routedlr);
    routedlr = nullptr;
    for (connector_t *c : {other, viaconn, global}) drain(c);
}

// ---- forged receipts --------------------------------------------------------------

TEST_F(Dlr, ClientReceiptsMatchOnlyWhatWasSentToThatClient) {
    connectors();
    // Messages delivered to client sessions on the incoming connector.
    User alice("alice"), mallory("mallory");
    connectorchild_t *to_alice = connector_createchild(in);
    connectorchild_t *to_mallory = connector_createchild(in);
    login(to_alice, &alice);
    login(to_mallory, &mallory);
    QE *qe = message("f1");
    submit(qe, DLRV_FINAL, "shared", to_alice);
    qe_free0(qe);
    EXPECT_EQ(field("f1", [](dlr_t *d) { return str(d->sentuser); }), "alice");
    // Mallory's session forges a receipt with alice's keyword: no match.
    EXPECT_EQ(receipt(to_mallory, "shared", QSP_STATUS_DELIVERED), 0);
    EXPECT_TRUE(has("f1"));
    // A session of the same connector nobody logged into: no match either.
    connectorchild_t *anon = connector_createchild(in);
    EXPECT_EQ(receipt(anon, "shared", QSP_STATUS_DELIVERED), 0);
    // Alice's own receipt matches.
    EXPECT_EQ(receipt(to_alice, "shared", QSP_STATUS_DELIVERED), 1);
    EXPECT_FALSE(has("f1"));
    login(to_alice, nullptr);
    login(to_mallory, nullptr);
}

TEST_F(Dlr, InjectedReportsEndOnlyTheInjectorsMessages) {
    connectors();
    submit_id("j1", "jkw");  // submitted by alice
    auto inject = [&](int how, const char *user) {
        return receipt(cc_in, "jkw", QSP_STATUS_DELIVERED, nullptr, nullptr,
                       [how, user](dlrinfo_t *i) {
                           i->inject = how;
                           if (user != nullptr) vbuf_append(&i->inject_user, user);
                       });
    };
    EXPECT_EQ(inject(DLRINFO_INJECT_USER, "mallory"), 0);
    EXPECT_EQ(inject(DLRINFO_INJECT_USER, ""), 0);
    EXPECT_TRUE(has("j1"));
    EXPECT_EQ(inject(DLRINFO_INJECT_USER, "alice"), 1);
    EXPECT_FALSE(has("j1"));
    submit_id("j2", "jkw");
    EXPECT_EQ(inject(DLRINFO_INJECT_ADMIN, "root"), 1);
    EXPECT_FALSE(has("j2"));
}

TEST_F(Dlr, OutgoingReceiptPrefersTheRecordSentOnItsConnector) {
    connectors();
    connector_t *rx = test_connector("dlr_rx" + tag, CONNECTOR_TYPE_OUTGOING, 0);
    connectorchild_t *cc_rx = connector_createchild(rx);
    submit_id("s1", "dup");  // sent on out
    QE *qe = message("s2");
    submit(qe, DLRV_FINAL, "dup", cc_rx);  // sent on rx, later
    qe_free0(qe);
    EXPECT_EQ(receipt(cc_rx, "dup", QSP_STATUS_DELIVERED), 1);
    EXPECT_FALSE(has("s2"));
    EXPECT_TRUE(has("s1"));
    // Split transmit and receive connectors keep working: rx's receipt ends
    // a record sent on out when none was sent on rx.
    EXPECT_EQ(receipt(cc_rx, "dup", QSP_STATUS_DELIVERED), 1);
    EXPECT_FALSE(has("s1"));
    drain(rx);
}

// ---- concurrency -------------------------------------------------------------------

// A keyword arriving while another thread holds the record waits for it:
// no keyword lost, never a second record for the id.
TEST_F(Dlr, UpdateWaitsForABusyRecord) {
    connectors();
    submit_id("b1", nullptr);
    dlr_t *held = dlr_extractbyid("b1");
    ASSERT_NE(held, nullptr);
    std::thread t([&] {
        QE *qe = message("b1");
        dlr_update(cc_out, qe, "late-kw");
        dlr_add(cc_in, qe, DLRV_FINAL);
        qe_free0(qe);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(dlr_kwmap_count("late-kw"), 0);  // still waiting
    dlr_release(held);
    t.join();
    EXPECT_EQ(dlr_kwmap_count("late-kw"), 1);
    EXPECT_EQ(dlr_count_all(), 1);
    // One held past the limit: the update is skipped, never duplicated.
    dlr_set_busy_wait_ms(30);
    held = dlr_extractbyid("b1");
    QE *qe = message("b1");
    start_capture(XLOG_WARNING);
    dlr_update(cc_out, qe, "other-kw");
    std::string log = stop_capture();
    qe_free0(qe);
    EXPECT_NE(log.find("dlr `b1' stayed busy for 30 ms"), std::string::npos) << log;
    dlr_release(held);
    EXPECT_EQ(dlr_count_all(), 1);
    EXPECT_EQ(field("b1", [](dlr_t *d) { return str(d->keyword); }), "late-kw");
}

// Eight threads make, submit, key, match and release records of a shared id
// space at random: one record per id at any time, nothing lost or freed twice.
TEST_F(Dlr, EightThreadsKeepOneRecordPerId) {
    connectors();
    constexpr int IDS = 64;
    std::atomic<int> ended{0};
    random_steps(8, 1500, IDS, "t", [&](std::mt19937 &rng, const std::string &id, QE *qe) {
        std::string kw = "kw" + id;
        switch (rng() % 5) {
            case 0:
                dlr_add(cc_in, qe, DLRV_FINAL | DLRV_FAKE);
                break;
            case 1:
                dlr_setsubmitted_or_fake(cc_out, qe, "4711", "4917012345");
                break;
            case 2:
                dlr_update(cc_out, qe, kw.c_str());
                break;
            case 3:
                if (receipt(cc_out, kw.c_str(), QSP_STATUS_DELIVERED) == 1) ended++;
                break;
            default: {
                dlr_t *d = dlr_extractbyid(id.c_str());
                if (d != nullptr) {
                    EXPECT_STREQ(d->id, id.c_str());
                    dlr_release(d);
                }
            }
        }
    });
    EXPECT_GT(ended.load(), 0);
    // Every id held at most once, each findable, none busy.
    EXPECT_EQ(dlr_count_all(), dlr_count());
    int held = 0;
    for (int i = 0; i < IDS; i++) {
        std::string id = "t" + std::to_string(i);
        dlr_t *d = dlr_extractbyid(id.c_str());
        if (d == nullptr) continue;
        held++;
        EXPECT_EQ(d->busy, 1);
        dlr_release(d);
    }
    EXPECT_EQ(held, dlr_count_all());
}

}  // namespace
