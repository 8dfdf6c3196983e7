// The keyword store on both back ends (real Tokyo Cabinet and LevelDB files
// in a private spool directory): entries made by the queue with
// SAVE_SMSCIDS_IN and the SMS centre's answer, the CIMD2 key, the entry
// limit, queries and deletions by the client's reference, whose entries a
// user reaches, restarts, the rotating Tokyo Cabinet files and the age
// limit of the LevelDB store.
#include <sys/stat.h>
#include <utime.h>

#include <cstring>

#include "config/settings.h"
#include "core/send/connector_send.h"
#include "core/receipt/dlr.h"
#include "intake_fixture.h"
#include "store/kwstore.h"

using namespace intaketest;

namespace {

class KwStore : public IntakeFixture, public ::testing::WithParamInterface<backend_t> {
protected:
    std::string spool;
    char *saved_spool = nullptr;
    connectorchild_t *in_a = nullptr, *in_b = nullptr, *admin = nullptr, *cimd = nullptr;
    accessuser_t admin_user{};
    int seq = 0;

    void SetUp() override {
        IntakeFixture::SetUp();
        spool = dir + "/spool";
        mkdir(spool.c_str(), 0700);
        saved_spool = spooldir;
        spooldir = strdup(spool.c_str());
        admin_user.perms = ACCESSUSER_PERMS_ADMIN;
        admin_user.lock = mutex_create();
        kwstore_timing = {5, 600};
    }
    void TearDown() override {
        kwstore_shutdown();
        kwstore_db_setbackend(BACKEND_NONE);
        for (connectorchild_t *c : {in_a, in_b, admin, cimd}) {
            if (c == nullptr) continue;
            mutex_lock(c->userlock);
            c->au = nullptr;
            mutex_unlock(c->userlock);
        }
        mutex_destroy(admin_user.lock);
        free(spooldir);
        spooldir = saved_spool;
        IntakeFixture::TearDown();
    }

    static bool exists(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }

    static void login(connectorchild_t *c, const char *user) {
        mutex_lock(c->userlock);
        free(c->username);
        c->username = strdup(user);
        mutex_unlock(c->userlock);
    }

    void up(const std::string &general = "") {
        ASSERT_EQ(load(general + in("IN", "SAVE_SMSCIDS_IN=1\n") + out("A") +
                       section("CI",
                               "PROTOCOL=CIMD2\nTYPE=INCOMING\nADDRESS=127.0.0.1:2775\n"
                               "SAVE_SMSCIDS_IN=1\n")),
                  0);
        ASSERT_NE(instance("A"), nullptr);
        in_a = instance("IN");
        in_b = instance("IN");
        admin = instance("IN");
        cimd = instance("CI");
        login(in_a, "alice");
        login(in_b, "bob");
        login(admin, "root");
        login(cimd, "alice");
        mutex_lock(admin->userlock);
        admin->au = &admin_user;
        mutex_unlock(admin->userlock);
        kwstore_db_setbackend(GetParam());
        kwstore_init();
        kwstore_refresh(confs.back());
        ASSERT_EQ(kwstore_is_open(), 1);
    }
    void restart() {
        kwstore_shutdown();
        kwstore_init();
        kwstore_refresh(confs.back());
    }

    // A received message from source to dest with the client's reference,
    // queued on A through the queue's entry point (which adds the entry).
    QE *submit(connectorchild_t *on, const char *ref, const char *source = "4611",
               const char *dest = "4622") {
        QE *qe = message(on, nullptr, dest);
        qe_option_replace(qe, QSP_KW_SOURCEADDR, source);
        qe_option_replace(qe, QSP_KW_ORIGSOURCEADDR, source);
        qe_option_replace(qe, QSP_KW_ORIGDESTADDR, dest);
        qe_option_replace(qe, QSP_KW_MESSAGEIDIN, ref);
        qe_option_replace(qe, QSP_KW_CONNECTOR, on->connector->name);
        EXPECT_EQ(connector_addqe_and_log(on, conn("A"), qe, 0, nullptr), 0);
        return qe;
    }
    // The SMS centre's answer to the first part, as the send engine reports it.
    static int accepted(QE *qe, const char *smscid) {
        return kwstore_add(nullptr, qe, "out-src", "out-dst", smscid);
    }

    struct Found {
        int n = 0;
        std::vector<std::string> ids, kws, kw_outs, users;
    };
    Found get(connectorchild_t *on, const char *ref, const char *source = "4611",
              const char *dest = "4622") {
        Found f;
        pbuf_t *l = kwstore_get(on, source, dest, ref);
        f.n = pbuf_size(l);
        for (int i = 0; i < f.n; i++) {
            auto *e = static_cast<kwentry_t *>(pbuf_getat(l, i));
            f.ids.push_back(vbuf_tostring(&e->qeid_s));
            f.kws.push_back(e->kw ? e->kw : "");
            f.kw_outs.push_back(e->kw_out ? e->kw_out : "");
            f.users.push_back(e->user ? e->user : "");
        }
        pbuf_free(l);
        return f;
    }
};

// The entry carries the gateway id at once and the SMS centre's id after
// its answer; it survives a restart. A reused reference keeps two entries,
// and the answer to one message changes only that message's entry.
TEST_P(KwStore, EntryThenSmscIdAndRestart) {
    up();
    if (HasFatalFailure()) return;
    QE *m1 = submit(in_a, "ref1");
    QE *m2 = submit(in_a, "ref1");
    Found f = get(in_a, "ref1");
    ASSERT_EQ(f.n, 2);
    EXPECT_EQ(f.ids[0], qe_id_s(m1));
    EXPECT_EQ(f.kw_outs[0], "");
    EXPECT_EQ(f.users[0], "alice");
    EXPECT_EQ(accepted(m1, "SMSC-1"), 0);
    restart();
    f = get(in_a, "ref1");
    ASSERT_EQ(f.n, 2);
    for (int i = 0; i < 2; i++) {
        if (f.ids[i] == qe_id_s(m1)) {
            EXPECT_EQ(f.kw_outs[i], "SMSC-1");
            EXPECT_EQ(f.users[i], "alice");  // the answer keeps the submitter
        } else {
            EXPECT_EQ(f.ids[i], qe_id_s(m2));
            EXPECT_EQ(f.kw_outs[i], "");
        }
    }
}

// A CIMD2 client's entries are keyed by the destination alone: a query with
// any source finds them; an SMPP client's are not.
TEST_P(KwStore, Cimd2KeyedByDestination) {
    up();
    if (HasFatalFailure()) return;
    submit(cimd, "scts1", "4699");
    EXPECT_EQ(get(cimd, "scts1", "anything").n, 1);
    EXPECT_EQ(get(cimd, "scts1", nullptr).n, 1);
    submit(in_a, "r2", "4699");
    EXPECT_EQ(get(in_a, "r2", "4611").n, 0);
    EXPECT_EQ(get(in_a, "r2", "4699").n, 1);
}

// With KWSTORE_MAXENTRIES 2 the third message of the pair is not stored and
// its SMS-centre answer is not tried.
TEST_P(KwStore, MaxEntries) {
    up("KWSTORE_MAXENTRIES=2\n");
    if (HasFatalFailure()) return;
    submit(in_a, "r1");
    submit(in_a, "r2");
    QE *third = submit(in_a, "r3");
    EXPECT_NE(third->flags & QE_FLAG_KEYWORD_SOURCE, 0);
    EXPECT_EQ(accepted(third, "SMSC-3"), -1);
    EXPECT_EQ(get(in_a, nullptr).n, 2);
    EXPECT_EQ(get(in_a, "r3").n, 0);
}

// A query reports what reached the SMS centre as forwarded (with its id)
// and what waits in the gateway as queued; deleteit deletes only the queued
// ones. Another user reaches none of it; an administrator every one.
TEST_P(KwStore, QueryDeleteAndOwnership) {
    up();
    if (HasFatalFailure()) return;
    QE *sent = submit(in_a, "r1");
    QE *waiting = submit(in_a, "r2");
    (void)waiting;
    EXPECT_EQ(accepted(sent, "SMSC-1"), 0);
    // Taken out of the queue as the send engine would have done.
    ASSERT_EQ(queued("A"), 2);

    pbuf_t *fw = nullptr;
    EXPECT_EQ(kwstore_query(in_b, "4611", "4622", nullptr, &fw, 1), nullptr);
    EXPECT_EQ(fw, nullptr);
    EXPECT_EQ(get(in_b, nullptr).n, 0);
    EXPECT_EQ(queued("A"), 2);

    pbuf_t *held = kwstore_query(in_a, "4611", "4622", nullptr, &fw, 0);
    ASSERT_EQ(pbuf_size(held), 1);
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(held, 0)), "r2");
    ASSERT_EQ(pbuf_size(fw), 1);
    auto *info = static_cast<dlr_messageinfo_t *>(pbuf_getat(fw, 0));
    EXPECT_STREQ(info->id, "r1");
    EXPECT_STREQ(info->keyword, "SMSC-1");
    EXPECT_STREQ(info->qeid_s, qe_id_s(sent));
    pbuf_free(held);
    pbuf_free(fw);

    EXPECT_EQ(get(admin, nullptr).n, 2);
    held = kwstore_query(admin, "4611", "4622", nullptr, nullptr, 1);
    EXPECT_EQ(pbuf_size(held), 1);
    pbuf_free(held);
    EXPECT_EQ(queued("A"), 1);  // the queued one went, the forwarded one stayed

    // Asked again once nothing waits in the gateway: no reference reads as
    // deleted, whatever entries the store still holds.
    held = kwstore_query(admin, "4611", "4622", nullptr, nullptr, 1);
    EXPECT_EQ(pbuf_size(held), 0);
    if (held != nullptr) pbuf_free(held);
}

// KWSTORE_ROTATE_SIZE: sizes with units and counts; a value that does not
// parse keeps 500M:5.
TEST_P(KwStore, RotateSizeValues) {
    struct row {
        const char *value;
        long long size;
        int count;
    } rows[] = {
        {"1g", 1073741824LL, 5}, {"100M:0", 104857600LL, 1}, {"2k:3", 2048, 3},
        {"abc", 536870912LL, 5}, {"5x", 536870912LL, 5},     {nullptr, 536870912LL, 5},
    };
    for (const row &r : rows) {
        kwstore_db_setbackend(GetParam());
        dynconf3_t *d =
            build(r.value != nullptr ? std::string("KWSTORE_ROTATE_SIZE=") + r.value + "\n" : "");
        ASSERT_NE(d, nullptr);
        confs.push_back(d);
        kwstore_refresh(d);
        EXPECT_EQ(kwstore_get_rotate_size(), r.size) << (r.value ? r.value : "unset");
        EXPECT_EQ(kwstore_get_rotate_count(), r.count) << (r.value ? r.value : "unset");
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, KwStore, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) {
                             return std::string(info.param == BACKEND_TC ? "TokyoCabinet"
                                                                         : "LevelDB");
                         });

class KwStoreTc : public KwStore {};

// Rotation with count 5 keeps at most five files; a file older than
// KWSTORE_EXPIRES goes at the next rotation whatever its number. Entries in
// older files are still found, newest file first.
TEST_P(KwStoreTc, Rotation) {
    up("KWSTORE_ROTATE_SIZE=1k:5\nKWSTORE_EXPIRES=3600\n");
    if (HasFatalFailure()) return;
    auto file = [&](int n) { return spool + "/kwstore-" + std::to_string(n) + ".hdb"; };
    for (int i = 0; i < 7; i++) {
        submit(in_a, ("r" + std::to_string(i)).c_str());
        ASSERT_EQ(kwstore_tc_rotate_now(), 0);
    }
    for (int n = 1; n <= 5; n++) EXPECT_TRUE(exists(file(n))) << n;
    EXPECT_FALSE(exists(file(6)));
    EXPECT_EQ(get(in_a, "r6").n, 1);
    EXPECT_EQ(get(in_a, "r4").n, 1);  // in kwstore-4
    EXPECT_EQ(get(in_a, "r1").n, 0);  // its file was the sixth
    struct utimbuf old {};
    old.actime = old.modtime = time(nullptr) - 7200;
    ASSERT_EQ(utime(file(2).c_str(), &old), 0);
    ASSERT_EQ(kwstore_tc_rotate_now(), 0);
    // kwstore-2 was too old to move up; the older files above it went with
    // it, so no gap hides them from later walks and rotations.
    EXPECT_TRUE(exists(file(2)));
    for (int n = 3; n <= 6; n++) EXPECT_FALSE(exists(file(n))) << n;
    EXPECT_EQ(get(in_a, "r6").n, 0);
    EXPECT_EQ(get(in_a, "r4").n, 0);
    submit(in_a, "r7");
    EXPECT_EQ(get(in_a, "r7").n, 1);
}

INSTANTIATE_TEST_SUITE_P(TokyoCabinet, KwStoreTc, ::testing::Values(BACKEND_TC));

class KwStoreLdb : public KwStore {};

// The LevelDB store drops entries older than KWSTORE_EXPIRES (by when they
// were made) in the expiry pass and whenever their record is written again.
TEST_P(KwStoreLdb, EntriesExpire) {
    up("KWSTORE_EXPIRES=100\n");
    if (HasFatalFailure()) return;
    const int32_t offset = get_time_offset();
    set_time_offset(offset - 200);
    submit(in_a, "old1");
    submit(in_a, "old2", "4633");
    set_time_offset(offset);
    submit(in_a, "new1");
    EXPECT_EQ(get(in_a, "old1").n, 0);  // rewritten with new1: gone
    EXPECT_EQ(get(in_a, "new1").n, 1);
    EXPECT_EQ(get(in_a, "old2", "4633").n, 1);
    kwstore_timing.expire_walk_s = 0;
    kwstore_db_expire();
    EXPECT_EQ(get(in_a, "old2", "4633").n, 0);
    EXPECT_EQ(get(in_a, "new1").n, 1);
}

INSTANTIATE_TEST_SUITE_P(LevelDB, KwStoreLdb, ::testing::Values(BACKEND_LEVELDB));

}  // namespace
