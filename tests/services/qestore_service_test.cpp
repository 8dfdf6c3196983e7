// The queue-entry store held by an HTTP service, against a scripted
// endpoint on 127.0.0.1: the request bodies byte for byte, the entries built
// from next answers (binary values included), failures of every call, the
// removes tried again, and the connector queues with the service as their
// store (save and release, memory fallback, next on an empty list, the
// once-a-second recount).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "conntest.h"
#include "core/connector/connector.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "daemon/conf_fixture.h"
#include "foundation/log.h"
#include "foundation/url.h"
#include "httpmock.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "plugins/qestore_service.h"
#include "plugins/services.h"
#include "store/qestore.h"

namespace {

// Every reading is far past the last: a failure's breaker pause is always
// over by the next call, so each call below reaches the endpoint.
std::atomic<time_t> fake_now{1000};
time_t leaping_clock() {
    return fake_now += 100000;
}

std::string body_of(const mock_request_t &r) {
    const size_t at = r.raw.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : r.raw.substr(at + 4);
}

std::string text(vbuf_t *vb) {
    std::string s(vbuf_notnull(vb), static_cast<size_t>(vbuf_length(vb)));
    vbuf_freeptr(vb);
    return s;
}

class QeService : public conftest::ConfFixture {
protected:
    dynconf3_t *dc3 = nullptr;
    service_timing_t saved_timing = service_timing;
    url_breaker_timing_t saved_breaker = url_breaker_timing;
    httpmock_t mock;
    service_t *service = nullptr;

    void SetUp() override {
        ConfFixture::SetUp();
        testsupport_init();
        qsp_init_options();
        service_timing.connect_ms = 1000;
        service_timing.total_ms = 1500;
        url_breaker_timing.clock = leaping_clock;
        services_init();
        dc3 = build("SERVICE qs <\nURL=http://127.0.0.1:" + std::to_string(mock.port()) +
                    "/q\nINSTANCES=2\n>\n");
        ASSERT_NE(dc3, nullptr);
        ASSERT_EQ(services_create_all(dc3), 0);
        service = service_find("qs");
        ASSERT_NE(service, nullptr);
        qestore_service_register();
        qe_service_clear_pending();
    }
    void TearDown() override {
        qe_service_clear_pending();
        qe_service_set(nullptr);
        // Back to the local behaviour for the other tests of the program.
        leave_service();
        qe_db_set_service_ops(nullptr);
        services_stop_all();
        services_cleanup();
        dynconf3_discard(dc3);
        service_timing = saved_timing;
        url_breaker_timing = saved_breaker;
        ConfFixture::TearDown();
    }
    // The store dispatch through the section, as start-up does it.
    void use_service() {
        conf_section_t *section = dynconf3_find_section(dc3, CONF_SECTION_SERVICE, "qs");
        ASSERT_NE(section, nullptr);
        ASSERT_EQ(qe_db_use_service(section), 0);
        ASSERT_EQ(qe_db_queue_internally(), 0);
    }
    // Leaves the service back end: the store answers as without a back end.
    static void leave_service() {
        qe_db_setbackend(BACKEND_LEVELDB);
        qe_db_setops(nullptr);
    }

    // bare: without the defaults every entry starts with (message type,
    // status, queue priority), so it has no option at all.
    static QE *entry(const std::string &id, bool bare = true) {
        QE *qe = qe_create();
        qe->holduntil = {0, 0};
        qe->retry_offset = 0;
        if (bare)
            qe_foreach_option(
                qe,
                [](qsp_option_t *o, void *) {
                    if (o->key == QSP_KW_MSGTYPE || o->key == QSP_KW_STATUS ||
                        o->key == QSP_KW_QPRIORITY)
                        o->valuetype = QSP_TYPE_NONE;
                },
                nullptr);
        if (!id.empty()) qe_option_add(qe, QSP_KW_ID, id.c_str());
        return qe;
    }
};

TEST_F(QeService, BodiesAreByteExact) {
    QE *bare = entry("");
    QE *odd = entry("");
    qe_option_add2(odd, QSP_KW_MESSAGE, "a\"b\nc\xE9", 6);
    odd->retry_offset = 12;
    odd->holduntil.tv_sec = 1700000000;
    vbuf_t b;
    struct row {
        std::string got, want;
    } rows[] = {
        {(vbuf_init0(&b), qe_service_store_body(&b, bare, "out"), text(&b)),
         R"({ "qe": { "retry_offset": "0", "hold_until": "0" }, "connector": "out" })"},
        {(vbuf_init0(&b), qe_service_store_body(&b, odd, "a\"b"), text(&b)),
         R"({ "qe": { "retry_offset": "12", "hold_until": "1700000000", "MESSAGE": "a\"b\nc\u00E9" }, "connector": "a\"b" })"},
        {(vbuf_init0(&b), qe_service_next_body(&b, "out", ""), text(&b)),
         R"({ "connector": "out" })"},
        {(vbuf_init0(&b), qe_service_next_body(&b, "out", "u/1"), text(&b)),
         R"({ "connector": "out", "username": "u\/1" })"},
        {(vbuf_init0(&b), qe_service_remove_body(&b, "42", "out", ""), text(&b)),
         R"({ "qeid": "42", "connector": "out" })"},
        {(vbuf_init0(&b), qe_service_remove_body(&b, "42", "out", "bob"), text(&b)),
         R"({ "qeid": "42", "connector": "out", "username": "bob" })"},
        {(vbuf_init0(&b), qe_service_find_body(&b, "ref\"1", nullptr, nullptr), text(&b)),
         R"({ "messageidin": "ref\"1" })"},
        {(vbuf_init0(&b), qe_service_find_body(&b, "r", "4915", "4917"), text(&b)),
         R"({ "messageidin": "r", "sourceaddr": "4915", "destaddr": "4917" })"},
    };
    for (const auto &r : rows) EXPECT_EQ(r.got, r.want);
    qe_free0(bare);
    qe_free0(odd);
}

TEST_F(QeService, NextAnswers) {
    struct row {
        std::string answer;
        bool entry;
    } rows[] = {
        {R"({"ID": "7", "DESTADDR": "4670123", "PRIORITY": 1, "hold_until": "1700000001",
             "retry_offset": 5, "NOSUCHKEY": "x"})",
         true},
        {"{}", false},
        {"", false},
        {"[1, 2]", false},
        {"\"ID\"", false},
        {R"({"ID": "7")", false},
        // No id: it could never be removed.
        {R"({"DESTADDR": "1"})", false},
        // Other types of the two numbers are ignored, not fatal.
        {R"({"ID": "8", "hold_until": [1], "retry_offset": {"a": 1}})", true},
    };
    for (const auto &r : rows) {
        QE *qe =
            qe_service_entry_from_answer(r.answer.data(), static_cast<int>(r.answer.size()), "out");
        EXPECT_EQ(qe != nullptr, r.entry) << r.answer;
        if (qe == nullptr) continue;
        EXPECT_NE(qe->flags & QE_FLAG_FETCHED, 0);
        EXPECT_STREQ(qe->fetched_for, "out");
        if (std::string(qe_id_s(qe)) == "7") {
            EXPECT_STREQ(qe_option_get(qe, QSP_KW_DESTADDR), "4670123");
            EXPECT_EQ(qe_option_getint(qe, QSP_KW_PRIORITY, 0), 1);
            EXPECT_EQ(qe->holduntil.tv_sec, 1700000001);
            EXPECT_EQ(qe->retry_offset, 5);
        }
        qe_free0(qe);
    }
}

// What our writer sends comes back byte for byte: UCS-2 text, a header
// with NULs and every byte value.
TEST_F(QeService, BinaryValuesSurviveTheRoundTrip) {
    std::string all;
    for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
    const std::string ucs2("\x00\xE9\x04\x10\x00\"\x00\\", 8);
    QE *qe = entry("99", false);
    qe_option_add2(qe, QSP_KW_MESSAGE, ucs2.data(), static_cast<int>(ucs2.size()));
    qe_option_add2(qe, QSP_KW_UDH, "\x05\x00\x03\x01\x02\x01", 6);
    qe_option_add2(qe, QSP_KW_SOURCEADDR, all.data(), static_cast<int>(all.size()));
    vbuf_t b;
    vbuf_init0(&b);
    qe_service_store_body(&b, qe, "out");
    std::string body = text(&b);
    // The "qe" object is what a service hands back.
    const size_t open = body.find('{', 1), close = body.rfind(", \"connector\"");
    const std::string answer = body.substr(open, close - open);
    QE *back = qe_service_entry_from_answer(answer.data(), static_cast<int>(answer.size()), "out");
    ASSERT_NE(back, nullptr) << answer;
    int l1 = 0, l2 = 0;
    const char *v1 = qe_option_get2(qe, QSP_KW_MESSAGE, &l1);
    const char *v2 = qe_option_get2(back, QSP_KW_MESSAGE, &l2);
    ASSERT_NE(v2, nullptr);
    EXPECT_EQ(std::string(v1, static_cast<size_t>(l1)), std::string(v2, static_cast<size_t>(l2)));
    // Written again, the copy gives the same bytes: every option came back
    // as it was.
    vbuf_init0(&b);
    qe_service_store_body(&b, back, "out");
    EXPECT_EQ(text(&b), body);
    qe_free0(qe);
    qe_free0(back);
}

TEST_F(QeService, CallsAndTheirFailures) {
    use_service();
    connector_t *c = test_connector("qs_calls", CONNECTOR_TYPE_OUTGOING, 1);
    // Store: only a 2xx keeps the entry.
    struct row {
        mock_action_t action;
        int rc;
    } saves[] = {
        {{mock_action_t::ANSWER, mock_reply(200, "")}, 0},
        {{mock_action_t::ANSWER, mock_reply(204, "")}, 0},
        {{mock_action_t::ANSWER, mock_reply(500, "no")}, 14},
        {{mock_action_t::ANSWER, mock_reply(302, "", "Location: http://127.0.0.1:1/\r\n")}, 14},
        {{mock_action_t::ANSWER, mock_reply(404, "")}, 14},
    };
    for (const auto &r : saves) {
        mock.script(r.action);
        QE *qe = entry("5");
        qe_option_add(qe, QSP_KW_PASSWORD, "s3cret");
        EXPECT_EQ(qe_service_save(c, qe, nullptr), r.rc) << r.action.text;
        qe_free0(qe);
    }
    auto reqs = mock.requests();
    ASSERT_GE(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].raw.rfind("POST /q/qe/store HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(
        body_of(reqs[0]),
        R"({ "qe": { "retry_offset": "0", "hold_until": "0", "ID": "5", "PASSWORD": "s3cret" }, "connector": "qs_calls" })");
    logserver_flush();
    const std::string log = conftest::slurp(dir + "/log/service.qs");
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;

    // Queue size: leading digits, else 0; a failed call 0.
    struct qrow {
        std::string reply;
        int n;
    } sizes[] = {{mock_reply(200, "17"), 17},
                 {mock_reply(200, "abc"), 0},
                 {mock_reply(200, "-3"), 0},
                 {mock_reply(500, "17"), 0}};
    connector_t *spaced = test_connector("qs a b", CONNECTOR_TYPE_OUTGOING, 1);
    for (const auto &r : sizes) {
        mock.script({mock_action_t::ANSWER, r.reply});
        const size_t before = mock.requests().size();
        EXPECT_EQ(qe_service_queuesize(spaced), r.n) << r.reply;
        reqs = mock.requests();
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(reqs.back().raw.rfind("GET /q/qe/queuesize?connector=qs%20a%20b HTTP/1.1\r\n", 0),
                  0u)
            << reqs.back().raw;
    }
    leave_service();
}

TEST_F(QeService, FailedRemoveIsTriedAgain) {
    use_service();
    qe_service_remove_retry_secs = 0;
    mock.script({mock_action_t::ANSWER, mock_reply(503, "")});
    mock.script({mock_action_t::ANSWER, mock_reply(500, "")});
    mock.set_default({mock_action_t::ANSWER, mock_reply(200, "")});
    QE *qe = entry("77");
    qe->flags |= QE_FLAG_FETCHED;
    qe->fetched_for = strdup("out");
    qe_option_add(qe, QSP_KW_XUSERNAME, "bob");
    EXPECT_EQ(qe_db_remove(qe), 0);
    EXPECT_EQ(qe_service_pending_removes(), 1);
    qe_free0(qe);
    // The next remove of that connector tries the waiting one first (and
    // fails once more), then its own.
    QE *other = entry("78");
    other->flags |= QE_FLAG_FETCHED;
    other->fetched_for = strdup("out");
    EXPECT_EQ(qe_db_remove(other), 0);
    EXPECT_EQ(qe_service_pending_removes(), 1);
    qe_free0(other);
    QE *third = entry("79");
    third->flags |= QE_FLAG_FETCHED;
    third->fetched_for = strdup("out");
    EXPECT_EQ(qe_db_remove(third), 0);
    EXPECT_EQ(qe_service_pending_removes(), 0);
    qe_free0(third);
    int removes77 = 0;
    for (const auto &r : mock.requests()) {
        if (body_of(r) == R"({ "qeid": "77", "connector": "out", "username": "bob" })") removes77++;
    }
    EXPECT_EQ(removes77, 3);
    qe_service_remove_retry_secs = 1;
    leave_service();
}

// The connector queues with the service as their store.
TEST_F(QeService, QueuesUseTheService) {
    use_service();
    connector_t *c = test_connector("qs_queue", CONNECTOR_TYPE_OUTGOING, 1);
    connectorchild_t *cc = connector_getdummychild(c);
    mock.set_default({mock_action_t::ANSWER, mock_reply(200, "")});
    // Saved and released: nothing stays in memory.
    QE *qe = entry("501");
    qe_option_add(qe, QSP_KW_DESTADDR, "123");
    EXPECT_EQ(connector_add_to_user(c, qe, 1), 0);
    EXPECT_EQ(connector_queuesize(c, 0, 0), 0);
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(body_of(reqs[0]).find(R"("ID": "501")"), std::string::npos);

    // The service refuses a new message: no store holds it, so it is handed
    // back (the intake refuses it with the temporary error), nothing kept.
    mock.script({mock_action_t::ANSWER, mock_reply(500, "")});
    QE *refused = entry("500");
    EXPECT_EQ(connector_add_to_user(c, refused, QUEUE_SAVE_NEW), QUEUE_NOT_SAVED);
    EXPECT_EQ(connector_queuesize(c, 0, 0), 0);
    EXPECT_EQ(refused->flags & QE_FLAG_MEMORY_ONLY, 0);
    qe_free0(refused);
    // One taken over before (a retry): its copy in the service stays, and
    // this one is kept in memory (0x40), sent from there, never offered to
    // the service again.
    mock.script({mock_action_t::ANSWER, mock_reply(500, "")});
    QE *kept = entry("502");
    EXPECT_EQ(connector_add_to_user(c, kept, QUEUE_SAVE), 0);
    EXPECT_EQ(connector_queuesize(c, 0, 0), 1);
    // An entry that stays in memory by itself never reaches the service.
    QE *pinned = entry("503");
    pinned->flags |= QE_FLAG_NOSTORE;
    EXPECT_EQ(connector_add_to_user(c, pinned, 1), 0);
    EXPECT_EQ(connector_queuesize(c, 0, 0), 2);
    EXPECT_EQ(mock.requests().size(), 3u);

    struct timeval now;
    gettimeofday(&now, nullptr);
    list_t *shared = nullptr;
    list_t *l = connector_getqueue(cc, nullptr, 0, &shared, nullptr);
    for (const char *id : {"502", "503"}) {
        QE *got = connector_getidleqe(cc, l, &now, 0, nullptr);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(qe_id_s(got), id);
        if (std::string(id) == "502") {
            EXPECT_NE(got->flags & QE_FLAG_MEMORY_ONLY, 0);
        }
        qe_free(got);
    }
    EXPECT_EQ(mock.requests().size(), 3u);
    // An empty list asks the service; the fetched entry ends with a remove.
    mock.script({mock_action_t::ANSWER, mock_reply(200, R"({"ID": "601", "DESTADDR": "9"})")});
    QE *fetched = connector_getidleqe(cc, nullptr, &now, 0, nullptr);
    ASSERT_NE(fetched, nullptr);
    EXPECT_STREQ(qe_id_s(fetched), "601");
    reqs = mock.requests();
    EXPECT_EQ(body_of(reqs.back()), R"({ "connector": "qs_queue" })");
    // Not asked when the caller says so.
    EXPECT_EQ(connector_getidleqe(cc, nullptr, &now, QM_NO_STORE, nullptr), nullptr);
    EXPECT_EQ(mock.requests().size(), reqs.size());
    // A retry stores it again under its id with its new hold-until time
    // and lets the copy go unremoved.
    const size_t sent = mock.requests().size();
    connector_retryqe(cc, fetched);
    reqs = mock.requests();
    ASSERT_EQ(reqs.size(), sent + 1);
    const std::string stored = body_of(reqs.back());
    EXPECT_EQ(reqs.back().raw.rfind("POST /q/qe/store", 0), 0u);
    EXPECT_NE(stored.find(R"("ID": "601")"), std::string::npos) << stored;
    const size_t at = stored.find("\"hold_until\": \"");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(atol(stored.c_str() + at + 15), now.tv_sec) << stored;
    // The count comes from the service at most once a second.
    mock.set_default({mock_action_t::ANSWER, mock_reply(200, "17")});
    const size_t before = mock.requests().size();
    EXPECT_EQ(connector_queuesize(c, 1000, 1), 17);
    EXPECT_EQ(connector_queuesize(c, 1000, 1), 17);
    EXPECT_EQ(mock.requests().size(), before + 1);
    EXPECT_EQ(connector_queuesize(c, 1001, 1), 17);
    EXPECT_EQ(mock.requests().size(), before + 1);
    EXPECT_EQ(connector_queuesize(c, 1002, 1), 17);
    EXPECT_EQ(mock.requests().size(), before + 2);
    leave_service();
}

TEST_F(QeService, FetchedEntryThatEndsIsRemoved) {
    use_service();
    connector_t *c = test_connector("qs_end", CONNECTOR_TYPE_OUTGOING, 1);
    connectorchild_t *cc = connector_getdummychild(c);
    mock.script({mock_action_t::ANSWER,
                 mock_reply(200, R"({"ID": "700", "XUSERNAME": "carol", "DESTADDR": "1"})")});
    mock.set_default({mock_action_t::ANSWER, mock_reply(200, "")});
    struct timeval now;
    gettimeofday(&now, nullptr);
    QE *qe = connector_getidleqe(cc, nullptr, &now, 0, nullptr);
    ASSERT_NE(qe, nullptr);
    qe_free(qe);
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].raw.rfind("POST /q/qe/remove", 0), 0u);
    EXPECT_EQ(body_of(reqs[1]), R"({ "qeid": "700", "connector": "qs_end", "username": "carol" })");
    leave_service();
}

// A search by the client's reference (replace, modify) that no list
// answers asks the service, which releases what it holds; the gateway's own
// test (reference, source, owner) decides, and an entry it refuses or whose
// connector it does not know goes back to the service at once.
TEST_F(QeService, FindAsksTheServiceWhenNoListHoldsTheEntry) {
    use_service();
    connector_t *c = test_connector("qs_find", CONNECTOR_TYPE_OUTGOING, 1);
    mock.set_default({mock_action_t::ANSWER, mock_reply(200, "")});
    struct row {
        const char *answer;
        const char *user;  // the requester
        bool found, given_back;
    } rows[] = {
        {R"({"connector": "qs_find", "qe": {"ID": "901", "MESSAGEIDIN": "r1",
             "SOURCEADDR": "4915", "USERNAME": "ann", "MESSAGE": "old"}})",
         "ann", true, false},
        // Another user's message is none of the requester's business.
        {R"({"connector": "qs_find", "qe": {"ID": "902", "MESSAGEIDIN": "r1",
             "SOURCEADDR": "4915", "USERNAME": "bob"}})",
         "ann", false, true},
        // A service that matches loosely: the reference differs.
        {R"({"connector": "qs_find", "qe": {"ID": "903", "MESSAGEIDIN": "r2",
             "SOURCEADDR": "4915", "USERNAME": "ann"}})",
         "ann", false, true},
        {R"({"connector": "no_such_connector", "qe": {"ID": "904", "MESSAGEIDIN": "r1",
             "SOURCEADDR": "4915", "USERNAME": "ann"}})",
         "ann", false, true},
        {"{}", "ann", false, false},
        {R"({"connector": "qs_find"})", "ann", false, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.answer);
        mock.script({mock_action_t::ANSWER, mock_reply(200, r.answer)});
        const size_t before = mock.requests().size();
        qe_match_t m;
        qe_match_init(nullptr, &m, nullptr, QM_REPLACE_NEEDS_REF | QM_REPLACE_NEEDS_SOURCE);
        vbuf_append(&m.username, r.user);
        m.id = "r1";
        m.source = "4915";
        connector_find_qe(&m);
        auto reqs = mock.requests();
        ASSERT_GE(reqs.size(), before + 1);
        EXPECT_EQ(reqs[before].raw.rfind("POST /q/qe/find HTTP/1.1\r\n", 0), 0u);
        EXPECT_EQ(body_of(reqs[before]), R"({ "messageidin": "r1", "sourceaddr": "4915" })");
        EXPECT_EQ(m.qe != nullptr, r.found);
        bool stored_again = false;
        for (size_t i = before + 1; i < reqs.size(); i++)
            stored_again |= reqs[i].raw.rfind("POST /q/qe/store", 0) == 0;
        EXPECT_EQ(stored_again, r.given_back);
        if (m.qe != nullptr) {
            EXPECT_EQ(m.target, c);
            EXPECT_NE(m.qe->flags & QE_FLAG_FETCHED, 0);
            EXPECT_STREQ(m.qe->fetched_for, "qs_find");
            // Put back where it came from: stored again under its id and
            // released, nothing kept in memory.
            const size_t sent = mock.requests().size();
            qe_option_replace(m.qe, QSP_KW_MESSAGE, "new");
            EXPECT_EQ(connector_addqe(m.target, m.qe), 0);
            reqs = mock.requests();
            ASSERT_EQ(reqs.size(), sent + 1);
            EXPECT_NE(body_of(reqs.back()).find(R"("MESSAGE": "new")"), std::string::npos);
            EXPECT_EQ(connector_queuesize(c, 0, 0), 0);
        }
        qe_match_clear(&m);
    }
    leave_service();
}

TEST_F(QeService, UnknownSectionStopsStartUp) {
    dynconf3_t *other = build("SERVICE elsewhere <\nURL=http://127.0.0.1:1/\n>\n");
    ASSERT_NE(other, nullptr);
    conf_section_t *section = dynconf3_find_section(other, CONF_SECTION_SERVICE, "elsewhere");
    // No service of that name was created.
    EXPECT_EQ(qe_db_use_service(section), -1);
    EXPECT_EQ(qe_db_queue_internally(), 1);
    dynconf3_discard(other);
}

}  // namespace

namespace {

// A service that hangs or answers without end gives no entry, in bounded
// time, and the caller goes on.
TEST_F(QeService, HangingOrEndlessNextGivesNoEntry) {
    use_service();
    connector_t *c = test_connector("qs_hostile", CONNECTOR_TYPE_OUTGOING, 1);
    connectorchild_t *cc = connector_getdummychild(c);
    struct timeval now;
    gettimeofday(&now, nullptr);
    service_timing.max_body = 64 * 1024;
    service_timing.total_ms = 500;
    services_create_all(dc3);  // new handles take the shorter limits
    struct row {
        mock_action_t action;
    } rows[] = {
        {{mock_action_t::SILENT, ""}},
        {{mock_action_t::ANSWER,
          mock_reply(200, "{\"ID\": \"1\", \"MESSAGE\": \"" + std::string(1 << 20, 'x') + "\"}")}},
        {{mock_action_t::TRICKLE, mock_reply(200, "{\"ID\": \"2\"}" + std::string(4000, ' '))}},
    };
    for (const auto &r : rows) {
        mock.script(r.action);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(connector_getidleqe(cc, nullptr, &now, 0, nullptr), nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    // And the next answer that is whole is taken.
    mock.script({mock_action_t::ANSWER, mock_reply(200, R"({"ID": "3"})")});
    QE *qe = connector_getidleqe(cc, nullptr, &now, 0, nullptr);
    ASSERT_NE(qe, nullptr);
    EXPECT_STREQ(qe_id_s(qe), "3");
    qe_free0(qe);
    leave_service();
}

}  // namespace
