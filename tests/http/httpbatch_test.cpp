// Keyword batches of the outgoing HTTP connector: the batch document on the
// wire (checked by xmllint), the age and size that send a queue, two
// instances sharing queues, a failed batch failing every message of it
// without a second request, and messages handed back when the instances
// stop.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/load/connload.h"
#include "core/connector/connector.h"
#include "core/queue/orphans.h"
#include "core/queue/queues.h"
#include "core/support/conntest.h"
#include "core/connector/svcjournal.h"
#include "foundation/charset.h"
#include "foundation/url.h"
#include "http/httpout.h"
#include "policy/accesstype.h"
#include "http/server.h"
#include "http_fixture.h"
#include "httpmock.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "sessions/sessions.h"

namespace {

class HttpBatch : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport_init();
        // Options go on the wire by their keyword names, as in the daemon.
        qsp_init_options();
        svcjournal_take();
        saved_sessions_ = sessions_timing;
        sessions_timing = {200, 50, 50, 20, 1000, 30000};
        saved_ = httpout_timing;
    }
    void TearDown() override {
        sessions_timing = saved_sessions_;
        httpout_timing = saved_;
    }
    timing_override fast_{0, 0, 100, 20};
    sessions_timing_t saved_sessions_{};
    httpout_timing_t saved_{};
};

std::string unique(const char *base) {
    static std::atomic<int> n{0};
    return std::string(base) + std::to_string(++n);
}

settings_fill_t batch_settings(int port, int mpr) {
    std::string addr = "http://127.0.0.1:" + std::to_string(port) + "/batch";
    return [addr, mpr](connector_settings_t *d) {
        d->protocol = CONNPROTO_HTTP;
        d->hooks = connector_hooks_t{};
        d->supported_output_encodings = QSP_ENCODING_LATIN1 | QSP_ENCODING_UTF8;
        d->default_charcode_text_out = CHARCODE_UTF8;
        d->maxmessagelength = 30000;
        d->idletimeout = 2;
        d->retrytime = 0;
        d->smscop = 3;
        d->maxfailedconnects = 100;
        d->maxfailedsleep = 0;
        d->messages_per_request = mpr;
        free(d->address);
        d->address = xstrdup(addr.c_str());
        free(d->url);
        d->url = xstrdup("/batch");
        free(d->urlhost);
        d->urlhost = xstrdup("127.0.0.1");
        qsp_option_replace(&d->oh_default, QSP_KW_USERNAME, "gw");
        qsp_option_replace(&d->oh_default, QSP_KW_PASSWORD, "p&w");
        qsp_option_replace(&d->oh_default, QSP_KW_ARCOR_MOD, "m1");
        http_install(d);
    };
}

connector_t *batcher(const std::string &name, int port, int mpr, int instances = 1) {
    std::string addr = "http://127.0.0.1:" + std::to_string(port) + "/batch";
    connector_t *c =
        test_connector(name, CONNECTOR_TYPE_OUTGOING, instances, batch_settings(port, mpr));
    url_free(c->full_url);
    c->full_url = url_create(addr.c_str());
    return c;
}

QE *message(const std::string &id, const char *keyword,
            const char *text = "Gr\xc3\xbc\xc3\x9f <&>") {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, id.c_str());
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4711");
    qe_option_add(qe, QSP_KW_DESTADDR, "491701234");
    qe_option_add(qe, QSP_KW_MESSAGE, text);
    qe_option_addint(qe, QSP_KW_CHARCODE, CHARCODE_UTF8);
    if (keyword != nullptr) qe_option_add(qe, QSP_KW_KEYWORD, keyword);
    return qe;
}

void queue(connector_t *c, QE *qe) {
    list_insert(connector_getqueue_for(c, 1, nullptr, nullptr), qe);
    connector_wakeup(c, 0);
}

int ended(connector_t *c, const std::string &id) {
    for (auto &l : svcjournal_find("end (" + std::string(c->name) + ",")) {
        size_t p = l.find(") " + id + " ");
        if (p != std::string::npos) return atoi(l.c_str() + p + id.size() + 3);
    }
    return -1;
}

int ends(connector_t *c, const std::string &id) {
    int n = 0;
    for (auto &l : svcjournal_find("end (" + std::string(c->name) + ","))
        if (l.find(") " + id + " ") != std::string::npos) n++;
    return n;
}

bool wait_ends(connector_t *c, const std::string &prefix, int count, int ms = 10000) {
    return test_wait(
        [&] {
            for (int i = 1; i <= count; i++)
                if (ended(c, prefix + std::to_string(i)) < 0) return false;
            return true;
        },
        ms);
}

std::string url_decode(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string body_of(const std::string &raw) {
    size_t p = raw.find("\r\n\r\n");
    return p == std::string::npos ? "" : raw.substr(p + 4);
}

// The decoded XML document of a batch request.
std::string document(const std::string &raw) {
    std::string body = body_of(raw);
    size_t p = body.find("Content=");
    size_t e = body.find('&', p);
    return url_decode(body.substr(p + 8, e == std::string::npos ? std::string::npos : e - p - 8));
}

int count_of(const std::string &s, const std::string &needle) {
    int n = 0;
    for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) n++;
    return n;
}

TEST_F(HttpBatch, OldQueueGoesUnfilledAndTheDocumentIsWellFormed) {
    httpmock_t mock;
    httpout_timing.batch_age_ms = 1000;
    connector_t *c = batcher(unique("kb"), mock.port(), 5);
    // Queued before the instance starts, and an age well above the time it
    // takes them one by one: on a busy machine a shorter one split the batch.
    for (int i = 1; i <= 3; i++) queue(c, message("A" + std::to_string(i), "kw&1"));
    ASSERT_EQ(connector_register_outgoing(c), 0);
    ASSERT_TRUE(wait_ends(c, "A", 3));
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string &raw = reqs[0].raw;
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")),
              "POST /batch?Mod=m1&UserID=gw&Password=p%26w HTTP/1.1");
    std::string body = body_of(raw);
    EXPECT_EQ(body.rfind("RequestID=-", 0), 0u) << body;
    EXPECT_NE(body.find("&Keyword=kw%261"), std::string::npos) << body;
    EXPECT_NE(body.back(), '&');
    std::string doc = document(raw);
    EXPECT_EQ(count_of(doc, "<SMS2HTTP_MSG>"), 3);
    EXPECT_NE(doc.find("<RECEIVER>491701234</RECEIVER><ORIGINATOR>4711</ORIGINATOR>"
                       "<SMS TYPE=\"ALPHANUM\">Gr\xc3\xbc\xc3\x9f &lt;&amp;&gt;</SMS>"),
              std::string::npos)
        << doc;
    std::string path = testing::TempDir() + "/batch" + std::to_string(mock.port()) + ".xml";
    {
        std::ofstream f(path);
        f << doc;
    }
    EXPECT_EQ(run_command("xmllint --noout " + path + " 2>&1; echo rc=$?"), "rc=0\n");
    std::remove(path.c_str());
    // The batch request is plain HTTP with a form body to tshark too.
    const std::string tree = mock_tshark_http(reqs);
    if (!tree.empty()) {
        EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
        EXPECT_NE(tree.find("Request Method: POST"), std::string::npos) << tree;
        EXPECT_NE(tree.find("HTML Form URL Encoded"), std::string::npos) << tree;
    }
    for (int i = 1; i <= 3; i++) EXPECT_EQ(ended(c, "A" + std::to_string(i)), 1);
    EXPECT_TRUE(test_stop_threads(c, 8000));
}

TEST_F(HttpBatch, FullQueueGoesAtOnceAndTwoInstancesShareQueues) {
    httpmock_t mock;
    httpout_timing.batch_age_ms = 60000;
    connector_t *c = batcher(unique("kf"), mock.port(), 5, 2);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    for (int i = 1; i <= 10; i++) queue(c, message("F" + std::to_string(i), "same"));
    ASSERT_TRUE(wait_ends(c, "F", 10));
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 2u);
    int total = 0;
    for (auto &r : reqs) total += count_of(document(r.raw), "<SMS2HTTP_MSG>");
    EXPECT_EQ(total, 10);
    for (int i = 1; i <= 10; i++) EXPECT_EQ(ends(c, "F" + std::to_string(i)), 1) << i;
    // Distinct request ids.
    EXPECT_NE(body_of(reqs[0].raw).substr(0, 40), body_of(reqs[1].raw).substr(0, 40));
    EXPECT_TRUE(test_stop_threads(c, 8000));
}

// A batch that fails is not sent again, since the provider may have taken
// part of it: every message of it ends failed after one request. A single
// message keeps its retry.
TEST_F(HttpBatch, FailedBatchFailsEveryMessageWithoutASecondRequest) {
    struct row {
        const char *name;
        int mpr;
        std::vector<mock_action_t> script;
        int final_status;
        size_t requests;
    };
    auto answer = [](int status, const std::string &body = "") {
        return mock_action_t{mock_action_t::ANSWER, mock_reply(status, body)};
    };
    const int failed = QSP_STATUS_FAILED, delivered = QSP_STATUS_DELIVERED;
    const std::vector<row> rows = {
        {"batch 503", 2, {answer(503)}, failed, 1},
        {"batch 500", 2, {answer(500)}, failed, 1},
        {"batch 201", 2, {answer(201)}, failed, 1},
        {"batch 404", 2, {answer(404)}, failed, 1},
        {"batch closed without a reply", 2, {{mock_action_t::CLOSE, ""}}, failed, 1},
        {"batch reset", 2, {{mock_action_t::RESET, ""}}, failed, 1},
        {"batch 200 not ok", 2, {answer(200, "error: unknown user")}, failed, 1},
        {"batch 200 ok", 2, {answer(200, "OK")}, delivered, 1},
        // Each message alone: the one answered 503 goes again and is
        // delivered.
        {"single 503", 1, {answer(503)}, delivered, 3},
    };
    httpout_timing.batch_age_ms = 60000;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        httpmock_t mock;
        for (const auto &a : r.script) mock.script(a);
        connector_t *c = batcher(unique("kc"), mock.port(), r.mpr);
        ASSERT_EQ(connector_register_outgoing(c), 0);
        queue(c, message("B1", "k"));
        queue(c, message("B2", "k"));
        ASSERT_TRUE(wait_ends(c, "B", 2));
        // A message that went again would have ended only after its second
        // request: the count below is final.
        for (const char *id : {"B1", "B2"}) {
            EXPECT_EQ(ended(c, id), r.final_status) << id;
            EXPECT_EQ(ends(c, id), 1) << id;
        }
        auto reqs = mock.requests();
        ASSERT_EQ(reqs.size(), r.requests);
        if (r.mpr > 1) {
            EXPECT_EQ(count_of(document(reqs[0].raw), "<SMS2HTTP_MSG>"), 2);
        }
        EXPECT_TRUE(test_stop_threads(c, 8000));
    }
}

// Messages waiting for their batch still count in the total queue size:
// a stop hands them back to the list.
TEST_F(HttpBatch, StopHandsQueuedMessagesBack) {
    httpmock_t mock;
    httpout_timing.batch_age_ms = 60000;
    connector_t *c = batcher(unique("ks"), mock.port(), 5);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    const int before = connectors_queuedsize();
    queue(c, message("S1", "x"));
    queue(c, message("S2", "y"));
    list_t *q = connector_getqueue_for(c, 1, nullptr, nullptr);
    ASSERT_TRUE(test_wait([&] { return list_size(q) == 0; }, 5000));
    EXPECT_EQ(connectors_queuedsize() - before, 2);
    EXPECT_TRUE(test_stop_threads(c, 8000));
    EXPECT_EQ(list_size(q), 2);
    EXPECT_EQ(connectors_queuedsize() - before, 2);
    EXPECT_EQ(ends(c, "S1") + ends(c, "S2"), 0);
    EXPECT_EQ(mock.requests().size(), 0u);
    EXPECT_EQ(kq_count(), 0);
}

// A batch request written to the provider takes its messages out of the
// total queue size while its answer is awaited; cut, they end, and the
// count stays where it was.
TEST_F(HttpBatch, WrittenBatchLeavesTheTotalQueueSize) {
    httpmock_t mock;
    mock.set_default({mock_action_t::SILENT, ""});
    connector_t *c = batcher(unique("kw"), mock.port(), 2);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    const int before = connectors_queuedsize();
    queue(c, message("W1", "x"));
    queue(c, message("W2", "x"));
    ASSERT_TRUE(mock.wait_requests(1, 5000));
    EXPECT_TRUE(test_wait([&] { return connectors_queuedsize() == before; }, 5000));
    mock.close_all();
    ASSERT_TRUE(wait_ends(c, "W", 2));
    EXPECT_EQ(connectors_queuedsize(), before);
    EXPECT_TRUE(test_stop_threads(c, 8000));
}

// Messages waiting for their batch are the connector's queue to an
// operator: its queue size and an administrator's listing show them, and a
// clear of their owner's messages ends them as deleted, out of the total
// queue size. What the clear leaves goes out once, in the batch. A query,
// reschedule, delete or move reaches them as it reaches a listed message,
// and never one already in a request being sent.
TEST_F(HttpBatch, WaitingMessagesAreShownAndClearedOrSentOnce) {
    http_register();  // hands the core the keyword queues
    httpmock_t mock;
    httpout_timing.batch_age_ms = 60000;
    connector_t *c = batcher(unique("kv"), mock.port(), 3);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    const int before = connectors_queuedsize();
    auto owned = [](const char *id, const char *user) {
        QE *qe = message(id, "k");
        qe_option_add(qe, QSP_KW_USERNAME, user);
        return qe;
    };
    queue(c, owned("V1", "alice"));
    queue(c, owned("V2", "bob"));
    list_t *q = connector_getqueue_for(c, 1, nullptr, nullptr);
    ASSERT_TRUE(test_wait([&] { return list_size(q) == 0 && kq_count() == 2; }, 5000));
    EXPECT_EQ(connector_queuesize(c, 0, 0), 2);
    EXPECT_EQ(connectors_queuedsize() - before, 2);
    connector_t *desk = test_connector(unique("kvd"), CONNECTOR_TYPE_INCOMING, 0);
    connectorchild_t *dc = connector_createchild(desk);
    accessuser_t root{};
    root.perms = QUEUE_ADMIN_ALL;
    mutex_lock(dc->userlock);
    dc->au = &root;
    mutex_unlock(dc->userlock);
    connectorthread_t *ct = connectorthread_create(dc, 0);
    std::vector<std::string> seen;
    EXPECT_EQ(connectorqueue_collect(
                  ct, c->name, nullptr, 10,
                  [](QE *qe, void *arg) {
                      static_cast<std::vector<std::string> *>(arg)->push_back(qe_id_s(qe));
                  },
                  &seen),
              2);
    EXPECT_EQ(seen, (std::vector<std::string>{"V1", "V2"}));
    connectorthread_free(ct);
    mutex_lock(dc->userlock);
    dc->au = nullptr;
    mutex_unlock(dc->userlock);
    vbuf_t alice;
    vbuf_init0(&alice);
    vbuf_append(&alice, "alice");
    EXPECT_EQ(connector_deletemessages(c, &alice, 0), 0);
    vbuf_freeptr(&alice);
    EXPECT_EQ(ended(c, "V1"), QSP_STATUS_DELETED);
    EXPECT_EQ(kq_count(), 1);
    EXPECT_EQ(connector_queuesize(c, 0, 0), 1);
    EXPECT_EQ(connectors_queuedsize() - before, 1);
    queue(c, owned("V3", "bob"));
    queue(c, owned("V4", "bob"));
    ASSERT_TRUE(test_wait([&] { return ended(c, "V2") >= 0 && ended(c, "V4") >= 0; }, 10000));
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string doc = document(reqs[0].raw);
    EXPECT_EQ(count_of(doc, "<SMS2HTTP_MSG>"), 3);
    for (const char *id : {"V2", "V3", "V4"}) {
        EXPECT_EQ(ended(c, id), QSP_STATUS_DELIVERED) << id;
        EXPECT_EQ(ends(c, id), 1) << id;
    }
    EXPECT_EQ(ends(c, "V1"), 1);
    EXPECT_EQ(connectors_queuedsize(), before);

    // Every operation that reaches a listed message reaches a waiting one
    // (each of its own keyword here, so none fills a batch), within the
    // requester's rights, and takes it out of its batch once.
    auto keyed = [](const char *id, const char *user) {
        QE *qe = message(id, id);
        qe_option_add(qe, QSP_KW_USERNAME, user);
        return qe;
    };
    auto settled = [&](int waiting, int listed) {
        return test_wait([&] { return kq_waiting(c) == waiting && list_size(q) == listed; }, 5000);
    };
    httpmock_t mock2;
    connector_t *c2 = batcher(unique("kv2"), mock2.port(), 1);
    ASSERT_EQ(connector_register_outgoing(c2), 0);
    queue(c, keyed("V5", "alice"));
    queue(c, keyed("V6", "bob"));
    queue(c, keyed("V7", "alice"));
    queue(c, keyed("V8", "bob"));
    ASSERT_TRUE(settled(4, 0));
    vbuf_t alice2, bob;
    vbuf_init0(&alice2);
    vbuf_append(&alice2, "alice");
    vbuf_init0(&bob);
    vbuf_append(&bob, "bob");
    qsp_oh_t reply;
    qsp_oh_init(&reply, 0);
    // A thread of the session of that user, its clock read now.
    auto thread_of = [dc](const char *user) {
        connectorthread_t *t = connectorthread_create(dc, 0);
        ct_update(t);
        vbuf_append(&t->username, user);
        return t;
    };
    connectorthread_t *bobs = thread_of("bob");
    // Another user's waiting message is not found, and waits on.
    EXPECT_EQ(connector_query(dc, "V5", &reply, &bob, 0), 7);
    EXPECT_EQ(connector_delete_message(dc, "V5", &bob, 0), 7);
    EXPECT_EQ(ct_reschedule_message(bobs, 0, "V5", 60, nullptr), 7);
    EXPECT_EQ(kq_waiting(c), 4);
    // Its owner's query finds it; it stays queued here.
    EXPECT_EQ(connector_query(dc, "V5", &reply, &alice2, 0), 0);
    EXPECT_STREQ(qsp_oh_get2(&reply, QSP_KW_ID, nullptr), "V5");
    ASSERT_TRUE(settled(4, 0));
    // A reschedule holds it in the list until its time.
    connectorthread_t *alices = thread_of("alice");
    EXPECT_EQ(ct_reschedule_message(alices, 0, "V7", 60, nullptr), 0);
    ASSERT_TRUE(settled(3, 1));
    EXPECT_EQ(connector_queuesize(c, 0, 0), 4);
    connectorthread_free(alices);
    alices = thread_of("alice");
    EXPECT_EQ(ct_reschedule_message(alices, 0, "V7", 0, nullptr), 0);
    ASSERT_TRUE(settled(4, 0));
    // A delete by id ends it once.
    EXPECT_EQ(connector_delete_message(dc, "V6", &bob, 0), 0);
    EXPECT_EQ(connector_delete_message(dc, "V6", &bob, 0), 7);
    EXPECT_EQ(ended(desk, "V6"), QSP_STATUS_DELETED);
    EXPECT_EQ(kq_waiting(c), 3);
    // moveall to another connector: each goes out there once, none here.
    accessuser_t ops{};
    ops.user = const_cast<char *>("ops");
    ops.perms = QUEUE_ADMIN_ALL;
    mutex_lock(dc->userlock);
    dc->au = &ops;
    dc->username = xstrdup("ops");
    mutex_unlock(dc->userlock);
    EXPECT_EQ(connector_movemessages(dc, c, c2, nullptr), 3);
    EXPECT_EQ(connector_queuesize(c, 0, 0), 0);
    ASSERT_TRUE(test_wait(
        [&] { return ended(c2, "V5") >= 0 && ended(c2, "V7") >= 0 && ended(c2, "V8") >= 0; },
        10000));
    for (const char *id : {"V5", "V7", "V8"}) {
        EXPECT_EQ(ended(c2, id), QSP_STATUS_DELIVERED) << id;
        EXPECT_EQ(ends(c2, id), 1) << id;
        EXPECT_EQ(ends(c, id), 0) << id;
    }
    EXPECT_EQ(mock2.requests().size(), 3u);
    EXPECT_EQ(mock.requests().size(), 1u);
    // moveall without a target: the waiting message becomes an orphan.
    const bool had_orphans = orphans_list() != nullptr;
    orphans_init();
    const int orphans_max = orphans_getmaxsize();
    orphans_setmaxsize(100);
    queue(c, keyed("V9", "alice"));
    ASSERT_TRUE(settled(1, 0));
    const int orphans = orphans_count();
    EXPECT_EQ(connector_movemessages(dc, c, nullptr, nullptr), 1);
    EXPECT_EQ(orphans_count(), orphans + 1);
    EXPECT_EQ(kq_waiting(c), 0);
    int st = 0;
    QE *orphan = connector_queue_extractid(nullptr, "V9", nullptr, 1, &st);
    ASSERT_NE(orphan, nullptr);
    qe_free(orphan);
    orphans_setmaxsize(orphans_max);
    if (!had_orphans) orphans_cleanup();
    // A batch being sent is no longer waiting: neither moved nor deleted,
    // each of its messages ends once, here.
    mock.script({mock_action_t::SILENT, ""});
    for (const char *id : {"W1", "W2", "W3"}) queue(c, owned(id, "alice"));
    ASSERT_TRUE(mock.wait_requests(2, 5000));
    EXPECT_EQ(connector_movemessages(dc, c, c2, nullptr), 0);
    EXPECT_EQ(connector_delete_message(dc, "W1", nullptr, 1), 7);
    mock.close_all();
    ASSERT_TRUE(wait_ends(c, "W", 3));
    for (const char *id : {"W1", "W2", "W3"}) {
        EXPECT_EQ(ends(c, id), 1) << id;
        EXPECT_EQ(ends(c2, id), 0) << id;
    }
    EXPECT_EQ(mock2.requests().size(), 3u);
    mutex_lock(dc->userlock);
    dc->au = nullptr;
    free(dc->username);
    dc->username = nullptr;
    mutex_unlock(dc->userlock);
    connectorthread_free(bobs);
    connectorthread_free(alices);
    qsp_oh_destroy(&reply);
    vbuf_freeptr(&alice2);
    vbuf_freeptr(&bob);
    EXPECT_EQ(connectors_queuedsize(), before);
    EXPECT_TRUE(test_stop_threads(c, 8000));
    EXPECT_TRUE(test_stop_threads(c2, 8000));
}

TEST_F(HttpBatch, RefreshThatEndsBatchingSendsTheQueuedMessages) {
    httpmock_t mock;
    httpout_timing.batch_age_ms = 60000;
    connector_t *c = batcher(unique("kx"), mock.port(), 5);
    ASSERT_EQ(connector_register_outgoing(c), 0);
    queue(c, message("X1", "x"));
    queue(c, message("X2", "x"));
    list_t *q = connector_getqueue_for(c, 1, nullptr, nullptr);
    ASSERT_TRUE(test_wait([&] { return list_size(q) == 0 && kq_count() == 2; }, 5000));
    test_rebuild(c, 1, batch_settings(mock.port(), 1));
    connector_wakeup(c, 0);
    ASSERT_TRUE(wait_ends(c, "X", 2));
    EXPECT_EQ(ended(c, "X1"), 1);
    EXPECT_EQ(ended(c, "X2"), 1);
    EXPECT_EQ(ends(c, "X1") + ends(c, "X2"), 2);
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].raw.rfind("POST /batch HTTP/1.1\r\n", 0), 0u) << reqs[0].raw;
    EXPECT_TRUE(test_stop_threads(c, 8000));
}

}  // namespace
