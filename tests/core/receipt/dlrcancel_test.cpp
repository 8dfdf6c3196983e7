// Cancel and modify requests of clients against the report records, on real
// connectors: delete requests routed towards the next hop land on "out"
// (alice's user route), deleted messages report DELETED to the submitter,
// and no client reaches another user's records.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dlr_core_fixture.h"

using namespace dlrtest;

namespace {

// Holds its own heap copy of the route, released in the destructor, so a test can pass a
// connector's name without minding how long that string lives. A null route leaves the user
// without one, and perms stays 0 unless a test wants an administrator.
struct Routed : User {
    Routed(const char *name, const char *route, int perms = 0) : User(name) {
        au.route = route != nullptr ? xstrdup(route) : nullptr;
        au.perms = perms;
    }
    ~Routed() { free(au.route); }
};

class DlrCancel : public DlrCoreFixture {
protected:
    void SetUp() override {
        DlrFixture::SetUp();
        start(BACKEND_LEVELDB);
        connectors();
    }
    void TearDown() override {
        // The session is logged out before the base class tears the module down; cc_in is still
        // null when set-up stopped before the connectors were made.
        if (cc_in != nullptr) login(cc_in, nullptr);
        DlrCoreFixture::TearDown();
    }

    // A message of user with the client reference ref, sent with keyword
    // (null: still on its way).
    void sent(const std::string &id, const char *user, const char *ref, const char *keyword,
              int want = DLRV_FINAL) {
        // The reference goes in as the client's message id, and the receiving connector is named
        // as the way back for reports. The message itself is freed at the end, so what the tests
        // find afterwards is the report record alone.
        QE *qe = message(id, "4711", "4917012345", user);
        qe_option_add(qe, QSP_KW_MESSAGEIDIN, ref);
        qe_option_add(qe, QSP_KW_ROUTEDLR, in->name);
        submit(qe, want, keyword);
        qe_free0(qe);
    }

    struct request_t {
        int type;
        std::string messageid, dest, source;
    };
    // Empties the connector's queue as it reads, so a second call sees just the requests that came
    // after the first; the tests use that to show that nothing more was sent.
    std::vector<request_t> requests_on(connector_t *c) {
        std::vector<request_t> out;
        for (QE *q : take(c)) {
            out.push_back({qe_option_getint(q, QSP_KW_MSGTYPE, 0), opt(q, QSP_KW_MESSAGEID),
                           opt(q, QSP_KW_DESTADDR), opt(q, QSP_KW_SOURCEADDR)});
            // The fields have been copied into strings by now, so the message can go.
            qe_free2(q, 0);
        }
        return out;
    }

    // A delete may leave a list null when it has nothing for it, which counts as 0 here.
    static int count(pbuf_t *list) { return list != nullptr ? pbuf_size(list) : 0; }
    // The index is not checked here, so a test asserts the list's count before it looks at an
    // entry.
    static dlr_messageinfo_t *info(pbuf_t *list, int i) {
        return static_cast<dlr_messageinfo_t *>(pbuf_getat(list, i));
    }
    // field hands back text, so the flags travel as a decimal number. std::stoi throws on text
    // that is no number, so use this for an id whose record exists.
    static int flags_of(const std::string &id) {
        return std::stoi(field(id, [](dlr_t *d) { return std::to_string(d->flags); }));
    }
};

// A delete by client id sorts what it finds into two lists: a message that already has a next-hop
// keyword goes to fwd, to be cancelled there, the others to the returned list. Here m1 has KW1 and
// must turn up in fwd alone.
TEST_F(DlrCancel, ByClientIdOnlyTheUsersOwnRecordGoesToTheNextHop) {
    Routed alice("alice", out->name);
    sent("m1", "alice", "ref1", "KW1");
    sent("m2", "bob", "ref2", "KW2");
    login(cc_in, &alice);

    pbuf_t *fwd = nullptr;
    pbuf_t *result = dlr_delete_qe(cc_in, nullptr, nullptr, "ref1", &fwd);
    EXPECT_EQ(count(result), 0);
    ASSERT_EQ(count(fwd), 1);
    EXPECT_STREQ(info(fwd, 0)->keyword, "KW1");
    EXPECT_STREQ(info(fwd, 0)->id, "m1");
    EXPECT_FALSE(has("m1"));  // held by the pending cancel
    // The requests are built from the list's entries, so the list is freed after this call and not
    // before. Until then the record is out of reach, which is why has("m1") changes from false to
    // true across these lines.
    dlr_forward_cancel(cc_in, fwd, -1, -1);
    pbuf_free(fwd);
    pbuf_free(result);
    auto reqs = requests_on(out);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].type, QSP_MSGTYPE_DELETE);
    EXPECT_EQ(reqs[0].messageid, "KW1");
    EXPECT_EQ(reqs[0].dest, "4917012345");
    EXPECT_EQ(reqs[0].source, "");  // no source without its type and plan
    EXPECT_TRUE(has("m1"));         // waits for the next hop's report

    // Bob's message: unknown to alice, whatever she names.
    const int before = flags_of("m2");
    // The three names are the client's reference, the next hop's keyword and the record's own id.
    // The flags taken before the loop must be the same after it, so a refused attempt may not even
    // leave a cancel mark on bob's record.
    for (const char *id : {"ref2", "KW2", "m2"}) {
        fwd = nullptr;
        result = dlr_delete_qe(cc_in, nullptr, nullptr, id, &fwd);
        EXPECT_EQ(count(result) + count(fwd), 0) << id;
        pbuf_free(fwd);
        pbuf_free(result);
        EXPECT_EQ(dlr_modify(cc_in, nullptr, nullptr, id, 0), 0) << id;
    }
    EXPECT_EQ(flags_of("m2"), before);
    EXPECT_TRUE(requests_on(out).empty());

    // Address criteria that do not fit find nothing; an administrator
    // reaches any record.
    result = dlr_delete_qe(cc_in, nullptr, "4917000000", "ref1", &fwd);
    EXPECT_EQ(count(result) + count(fwd), 0);
    Routed root("root", out->name, ACCESSUSER_PERMS_ADMIN);
    login(cc_in, &root);
    // Both addresses are the ones sent() gives its messages, so the criteria fit, and it is the
    // administrator permission that lets root reach bob's record.
    result = dlr_delete_qe(cc_in, "4711", "4917012345", "ref2", &fwd);
    ASSERT_EQ(count(fwd), 1);
    EXPECT_STREQ(info(fwd, 0)->keyword, "KW2");
    pbuf_free(fwd);
    pbuf_free(result);
}

TEST_F(DlrCancel, RecordWithoutClientIdMatchesByKeywordThenById) {
    Routed alice("alice", out->name);
    login(cc_in, &alice);
    sent("n1", "alice", "refn1", "0042");
    sent("n2", "alice", "refn2", nullptr);
    for (const char *id : {"n1", "n2"}) {
        // The extracted record is held busy until dlr_release, so the change has to be made and
        // saved before that call.
        dlr_t *d = dlr_extractbyid(id);
        ASSERT_NE(d, nullptr);
        free(d->keywordin);  // as an older record file may leave it
        d->keywordin = nullptr;
        dlr_save(d);
        dlr_release(d);
    }
    // A null found means no match. With the client id gone, "refn1" finds nothing; the keyword is
    // compared as text, so "42" is not "0042"; n1 has a keyword and is not found by its id, while
    // n2 has none and is. An empty name must not match the empty client id.
    struct {
        const char *name;
        const char *found;
    } table[] = {{"refn1", nullptr}, {"42", nullptr}, {"0042", "n1"},
                 {"n1", nullptr},    {"n2", "n2"},    {"", nullptr}};
    for (const auto &t : table) {
        pbuf_t *fwd = nullptr;
        pbuf_t *result = dlr_delete_qe(cc_in, nullptr, nullptr, t.name, &fwd);
        std::string got;
        // Either list may hold the match. Joining the ids also shows a record found twice, as
        // "n1n1" would differ from "n1".
        for (pbuf_t *l : {fwd, result})
            for (int i = 0; i < count(l); i++) got += info(l, i)->id;
        EXPECT_EQ(got, t.found != nullptr ? t.found : "") << t.name;
        pbuf_free(fwd);
        pbuf_free(result);
    }
    requests_on(out);
}

// While the message still waits in the queue of "out" there is nothing to cancel at a next hop: it
// comes back in the result list marked as queued, and freeing that list carries out the deletion
// and sends the report.
TEST_F(DlrCancel, QueuedMessageIsDeletedAndReportsDeleted) {
    Routed alice("alice", out->name);
    login(cc_in, &alice);
    QE *qe = message("q1");
    qe_option_add(qe, QSP_KW_MESSAGEIDIN, "refq");
    qe_option_add(qe, QSP_KW_ROUTEDLR, in->name);
    qe_option_add(qe, QSP_KW_DLR, "1");
    dlr_add(cc_in, qe, DLRV_FINAL);
    // From here the queue owns the message, so the test does not free it. The record was added
    // first, so the delete can find the message by its reference.
    ASSERT_EQ(connector_addqe(out, qe), 0);

    pbuf_t *fwd = nullptr;
    pbuf_t *result = dlr_delete_qe(cc_in, nullptr, nullptr, "refq", &fwd);
    EXPECT_EQ(count(fwd), 0);
    ASSERT_EQ(count(result), 1);
    EXPECT_EQ(info(result, 0)->flags & DLR_MESSAGEINFO_QUEUED, DLR_MESSAGEINFO_QUEUED);
    dlr_forward_cancel(cc_in, fwd, -1, -1);
    pbuf_free(fwd);
    pbuf_free(result);  // deletes the message
    // Checked after both lists are gone: the message has left the queue, and no delete request was
    // put there for it either.
    EXPECT_EQ(taken(out), 0u);
    auto reports = take(in, "alice");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(qe_option_getint(reports[0], QSP_KW_STATUS, 0), QSP_STATUS_DELETED);
    EXPECT_EQ(opt(reports[0], QSP_KW_ORIGID), "q1");
    for (QE *r : reports) qe_free2(r, 0);
    EXPECT_FALSE(has("q1"));
}

// A fake record owes the client no report, so it need not wait for the next hop's answer. It is
// removed at the delete, and the list entry carries the keyword for the request with a null record
// pointer.
TEST_F(DlrCancel, FakeRecordIsForwardedAndRemoved) {
    Routed alice("alice", out->name);
    login(cc_in, &alice);
    sent("f1", "alice", "reff", "KWF", DLRV_FINAL | DLRV_FAKE);
    pbuf_t *fwd = nullptr;
    pbuf_t *result = dlr_delete_qe(cc_in, nullptr, nullptr, "reff", &fwd);
    ASSERT_EQ(count(fwd), 1);
    EXPECT_EQ(info(fwd, 0)->dlr, nullptr);
    EXPECT_FALSE(has("f1"));
    dlr_forward_cancel(cc_in, fwd, -1, -1);
    pbuf_free(fwd);
    pbuf_free(result);
    auto reqs = requests_on(out);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].messageid, "KWF");
    EXPECT_FALSE(has("f1"));
    // Loading the store again shows that the record was deleted there too, not just in memory.
    restart(BACKEND_LEVELDB);
    EXPECT_FALSE(has("f1"));
}

TEST_F(DlrCancel, CancelBeforeTheKeywordFollowsItToTheNextHop) {
    Routed alice("alice", out->name);
    login(cc_in, &alice);
    QE *qe = message("l1");
    qe_option_add(qe, QSP_KW_MESSAGEIDIN, "refl");
    qe_option_add(qe, QSP_KW_ROUTEDLR, in->name);
    submit(qe, DLRV_FINAL, nullptr);  // sent, its id still to come
    pbuf_t *fwd = nullptr;
    pbuf_t *result = dlr_delete_qe(cc_in, nullptr, nullptr, "refl", &fwd);
    ASSERT_EQ(count(result), 1);
    pbuf_free(fwd);
    pbuf_free(result);  // not in any queue: nothing deleted here
    EXPECT_TRUE(take(in, "alice").empty());
    // The request cannot be sent without the next hop's id, so the cancel is remembered as a flag
    // on the record.
    EXPECT_NE(flags_of("l1") & DLRF_CANCELLED, 0);
    // The late keyword meets the cancel flag, and the update itself sends the delete request with
    // that keyword. The message is kept until here because the update works on it.
    dlr_update(cc_out, qe, "KWLATE");
    qe_free0(qe);
    auto reqs = requests_on(out);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].type, QSP_MSGTYPE_DELETE);
    EXPECT_EQ(reqs[0].messageid, "KWLATE");
    EXPECT_EQ(reqs[0].dest, "4917012345");
    EXPECT_TRUE(has("l1"));
}

TEST_F(DlrCancel, ModifyStatusOfAQueuedMessage) {
    // Rows give the status a message has, the one asked for, and what must remain. Going from 1 to
    // 0 removes option and record, 0 to 1 creates both, and 1 to 3 leaves the option at 1. Between
    // 1 and 5 the fake flag goes on or off with the option.
    struct {
        int current, want;
        bool record, fake;
        int dlr;
    } table[] = {
        {1, 5, true, true, 5},  {1, 0, false, false, 0}, {0, 1, true, false, 1},
        {1, 3, true, false, 1}, {5, 1, true, false, 1},
    };
    int n = 0;
    for (const auto &t : table) {
        std::string id = "s" + std::to_string(n++);
        QE *qe = message(id);
        // With 0 the message starts with neither option nor record, so the call has to make them
        // itself.
        if (t.current != 0) {
            qe_option_add(qe, QSP_KW_DLR, std::to_string(t.current).c_str());
            dlr_add(cc_in, qe, t.current);
        }
        dlr_modify_status(cc_in, qe, t.want);
        EXPECT_EQ(qe_option_getint(qe, QSP_KW_DLR, 0), t.dlr) << id;
        EXPECT_EQ(has(id), t.record) << id;
        // A removed record has no flags to read.
        if (t.record) {
            EXPECT_EQ((flags_of(id) & DLRF_FAKE) != 0, t.fake) << id;
        }
        qe_free0(qe);
    }
}

// The return value is the number of records changed. A wanted status with the fake bit sets the
// flag, one without it clears it, and 0 removes the record.
TEST_F(DlrCancel, ModifyTurnsTheUsersRecordsFakeOffOrRemovesThem) {
    Routed alice("alice", nullptr);
    login(cc_in, &alice);
    sent("x1", "alice", "r1", "K1");
    sent("x2", "alice", "r2", "K2");
    EXPECT_EQ(dlr_modify(cc_in, nullptr, nullptr, "r1", DLRV_FINAL | DLRV_FAKE), 1);
    EXPECT_NE(flags_of("x1") & DLRF_FAKE, 0);
    EXPECT_EQ(dlr_modify(cc_in, nullptr, nullptr, "r1", DLRV_FINAL), 1);
    EXPECT_EQ(flags_of("x1") & DLRF_FAKE, 0);
    // Without an id the destination alone selects, and both messages of alice went to that number,
    // hence 2.
    EXPECT_EQ(dlr_modify(cc_in, nullptr, "4917012345", nullptr, 0), 2);
    EXPECT_FALSE(has("x1"));
    EXPECT_FALSE(has("x2"));
}

TEST_F(DlrCancel, DeleteForUserCancelsWhatLeftAndLeavesTheQueued) {
    Routed alice("alice", out->name);
    login(cc_in, &alice);
    sent("u1", "alice", "r1", "KU1");
    sent("u2", "alice", "r2", "KU2");
    sent("u3", "alice", "r3", nullptr);  // still waiting for its id
    sent("b1", "bob", "rb", "KB1");
    // The call gets a thread's structure; the connection with its logged-in user is what the test
    // fills in, the rest is zero.
    connectorthread_t ct{};
    ct.cc = cc_in;
    dlr_delete_for_user(&ct);
    auto reqs = requests_on(out);
    // KU1 and KU2 qualify; u3 has no keyword to name to the next hop, and b1 belongs to bob.
    ASSERT_EQ(reqs.size(), 2u);
    std::vector<std::string> ids = {reqs[0].messageid, reqs[1].messageid};
    // Sorted, so the test does not depend on the order in which the records are walked.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"KU1", "KU2"}));
    for (const auto &r : reqs) {
        EXPECT_EQ(r.type, QSP_MSGTYPE_DELETE);
        EXPECT_EQ(r.dest, "4917012345");
        EXPECT_EQ(r.source, "4711");
    }
    // The records themselves are not changed.
    for (const char *id : {"u1", "u2", "u3", "b1"}) EXPECT_TRUE(has(id)) << id;
    // Without a user nothing is cancelled.
    login(cc_in, nullptr);
    dlr_delete_for_user(&ct);
    EXPECT_TRUE(requests_on(out).empty());
}

}  // namespace
