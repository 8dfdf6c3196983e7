// The expiry pass of the report records, on real connectors: expiry reports
// that land in the submitter's queue on the receiving connector, records
// that go without one, and trimming to DLRSSIZE.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dlr_core_fixture.h"

using namespace dlrtest;

namespace {

class DlrExpire : public DlrCoreFixture {
protected:
    // Sets a time of a record through its owner's path (busy, saved).
    static void set_times(const std::string &id, time_t expires, time_t created = 0) {
        dlr_t *d = dlr_extractbyid(id.c_str());
        ASSERT_NE(d, nullptr) << id;
        d->expires = expires;
        if (created != 0) d->created = created;
        dlr_save(d);
        dlr_release(d);
    }
    static time_t now() { return xgetsecs2(nullptr); }

    // The reports queued for alice on "in": (original id, status, buffered status).
    struct report_t {
        std::string id;
        int status, buffered;
    };
    std::vector<report_t> reports() {
        std::vector<report_t> out;
        for (QE *r : take(in, "alice")) {
            out.push_back({opt(r, QSP_KW_ORIGID), qe_option_getint(r, QSP_KW_STATUS, 0),
                           qe_option_getint(r, QSP_KW_BUFFEREDSTATUS, -1)});
            qe_free2(r, 0);
        }
        return out;
    }
    void message_to_in(const std::string &id, int want, const char *keyword) {
        QE *qe = message(id);
        qe_option_add(qe, QSP_KW_ROUTEDLR, in->name);
        submit(qe, want, keyword);
        qe_free0(qe);
    }
};

TEST_F(DlrExpire, DueRecordReportsOnceWithTheSendingSidesStatus) {
    start(BACKEND_LEVELDB);
    // The receiving connector asks for 3; the sending one has none, so the
    // global 11 replaced it when the message went out.
    connectors([](connector_settings_t *s) { s->dlr_expires_status = 3; });
    message_to_in("sent", DLRV_FINAL, "kw-sent");
    QE *queued = message("queued");
    qe_option_add(queued, QSP_KW_ROUTEDLR, in->name);
    dlr_add(cc_in, queued, DLRV_FINAL);  // never sent
    qe_free0(queued);
    message_to_in("later", DLRV_FINAL, "kw-later");
    const time_t t = now();
    set_times("sent", t);  // due in this very pass
    set_times("queued", t - 5);
    set_times("later", t + 600);
    dlr_checkexpire();
    auto got = reports();
    ASSERT_EQ(got.size(), 2u);
    for (const auto &r : got) {
        EXPECT_EQ(r.status, r.id == "sent" ? QSP_STATUS_UNKNOWN : 3) << r.id;
        EXPECT_EQ(r.buffered, -1) << r.id;
    }
    EXPECT_FALSE(has("sent"));
    EXPECT_FALSE(has("queued"));
    EXPECT_TRUE(has("later"));
    // Gone from the store too, and a second pass reports nothing more.
    dlr_checkexpire();
    EXPECT_TRUE(reports().empty());
    restart(BACKEND_LEVELDB);
    EXPECT_FALSE(has("sent"));
    EXPECT_TRUE(has("later"));
}

TEST_F(DlrExpire, ErrorCodeOfTheExpiryReport) {
    struct {
        const char *general;
        int buffered;
    } table[] = {{"", -1}, {"DLR_EXPIRES_ERROR=0\n", -1}, {"DLR_EXPIRES_ERROR=42\n", 42}};
    connectors();
    int n = 0;
    for (const auto &t : table) {
        dlr_shutdown();
        start(BACKEND_NONE, std::string("DLR_EXPIRES_STATUS=5\n") + t.general);
        std::string id = "err" + std::to_string(n++);
        message_to_in(id, DLRV_FINAL, ("kw-" + id).c_str());
        set_times(id, now() - 1);
        dlr_checkexpire();
        auto got = reports();
        ASSERT_EQ(got.size(), 1u) << t.general;
        EXPECT_EQ(got[0].status, QSP_STATUS_EXPIRED) << t.general;
        EXPECT_EQ(got[0].buffered, t.buffered) << t.general;
    }
}

TEST_F(DlrExpire, RecordsThatGoWithoutAReport) {
    start(BACKEND_TC);
    connectors();
    message_to_in("proxy", DLRV_FINAL | DLRV_PROXY, "kw-p");
    message_to_in("success", DLRV_SUCCESS_ONLY, "kw-s");
    message_to_in("fake", DLRV_FINAL | DLRV_FAKE, "kw-f");
    message_to_in("orphan", DLRV_FINAL, "kw-o");
    {
        dlr_t *d = dlr_extractbyid("orphan");
        ASSERT_NE(d, nullptr);
        free(d->connectorname);
        d->connectorname = xstrdup("gone-by-a-refresh");
        dlr_save(d);
        dlr_release(d);
    }
    for (const char *id : {"proxy", "success", "fake", "orphan"}) set_times(id, now() - 1);
    const int before = dlr_count_all();
    dlr_checkexpire();
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(dlr_count_all(), before - 4);
    for (const char *id : {"proxy", "success", "fake", "orphan"}) EXPECT_FALSE(has(id)) << id;
    // Not even in the keyword index.
    EXPECT_EQ(dlr_kwmap_count("kw-o"), 0);
    restart(BACKEND_TC);
    EXPECT_EQ(dlr_count_all(), 0);
}

TEST_F(DlrExpire, IntermediateReportStillOwesTheFinalOne) {
    start(BACKEND_NONE);
    connectors();
    message_to_in("inter", DLRV_FINAL | DLRV_INTERMEDIATE, "kw-i");
    EXPECT_EQ(receipt(cc_out, "kw-i", QSP_STATUS_QUEUED), 1);
    auto first = reports();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].status, QSP_STATUS_QUEUED);
    set_times("inter", now() - 1);
    dlr_checkexpire();
    auto got = reports();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, QSP_STATUS_UNKNOWN);
    EXPECT_FALSE(has("inter"));
}

TEST_F(DlrExpire, BusyRecordWaitsForTheNextPass) {
    start(BACKEND_NONE);
    connectors();
    message_to_in("held", DLRV_FINAL, "kw-h");
    set_times("held", now() - 1);
    dlr_t *d = dlr_extractbyid("held");
    ASSERT_NE(d, nullptr);
    dlr_checkexpire();
    EXPECT_TRUE(reports().empty());
    dlr_release(d);
    EXPECT_TRUE(has("held"));
    dlr_checkexpire();
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_FALSE(has("held"));
}

TEST_F(DlrExpire, AncientRecordsLeaveAfterAnHour) {
    start(BACKEND_NONE);
    connectors();
    const time_t t = now();
    struct {
        const char *id;
        time_t expires, expired;
        bool ancient;
    } table[] = {
        {"old-expired", t + 100, t - 3601, true},
        {"recent-expired", t + 100, t - 100, false},
        // Walked in the order of expired, up to the first one not ancient.
        {"old-expires", t - 3601, t - 3500, true},
    };
    for (const auto &r : table) {
        message_to_in(r.id, DLRV_FINAL, nullptr);
        dlr_t *d = dlr_extractbyid(r.id);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(dlr_isancient(d, t), 0);
        d->expires = r.expires;
        d->expired = r.expired;
        d->flags |= DLRF_EXPIRED | DLRF_FINAL;  // its report went to a session not yet answering
        dlr_save(d);
        EXPECT_EQ(dlr_isancient(d, t), r.ancient ? 1 : 0) << r.id;
        dlr_release(d);
    }
    dlr_checkexpire();
    for (const auto &r : table) EXPECT_EQ(has(r.id), !r.ancient) << r.id;
    EXPECT_TRUE(reports().empty());
}

TEST_F(DlrExpire, TrimmingKeepsFewerThanTheSize) {
    start(BACKEND_LEVELDB, "DLRSSIZE=3\n");
    connectors();
    const time_t t = now();
    for (int i = 0; i < 5; i++) {
        std::string id = "t" + std::to_string(i);
        message_to_in(id, DLRV_FINAL, nullptr);
        set_times(id, t + 3600, t - 100 + i);  // t0 the oldest
    }
    dlr_t *held = dlr_extractbyid("t1");  // busy: passed over, the next one goes
    ASSERT_NE(held, nullptr);
    dlr_checkexpire();
    dlr_release(held);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(dlr_count(), 2);
    EXPECT_TRUE(has("t1"));
    EXPECT_TRUE(has("t4"));
    for (const char *gone : {"t0", "t2", "t3"}) EXPECT_FALSE(has(gone)) << gone;
    // Idle: nothing due, fewer than the size.
    dlr_checkexpire();
    EXPECT_EQ(dlr_count(), 2);
    restart(BACKEND_LEVELDB);
    EXPECT_EQ(dlr_count_all(), 2);
}

TEST_F(DlrExpire, ExpiryPassRacingReceiptsEndsEveryRecordWithOneReport) {
    start(BACKEND_LEVELDB);
    connectors();
    constexpr int N = 200;
    const time_t t = now();
    for (int i = 0; i < N; i++) {
        std::string id = "r" + std::to_string(i);
        message_to_in(id, DLRV_FINAL, ("kw-r" + std::to_string(i)).c_str());
        set_times(id, i % 2 == 0 ? t - 1 : t + 3600);
    }
    std::atomic<bool> done{false};
    std::thread receipts([&] {
        for (int i = 0; i < N; i++)
            receipt(cc_out, ("kw-r" + std::to_string(i)).c_str(), QSP_STATUS_DELIVERED);
        done = true;
    });
    while (!done) dlr_checkexpire();
    receipts.join();
    dlr_checkexpire();
    // A receipt that met its record in the expiry pass found nothing; the
    // expiry report stands for it. Either way one report per message.
    EXPECT_EQ(reports().size(), static_cast<size_t>(N));
    EXPECT_EQ(dlr_count_all(), 0);
    restart(BACKEND_LEVELDB);
    EXPECT_EQ(dlr_count_all(), 0);
}

}  // namespace
