// "/hlrlookup": the lookup entry, every outcome in XML and JSON read back
// verbatim, time-outs and late reports, ROUTE on a connection's first and
// later lookups, and 50 lookups at once answered in random order. The
// lookup entries wait on the sink connector; the test plays the provider's
// report through the report hook the daemon installs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "core/receipt/dlr.h"
#include "http/hlrlookup.h"

namespace apitest {
namespace {

// Plays both sides of a subscriber lookup: an HTTP client that blocks on its reply, and the
// provider whose report releases it. A client thread sends the request, next_lookup() takes the
// resulting entry off a connector, and answer() feeds a report carrying that entry's id to the
// reply hook, after which the thread can be joined and its reply read. The id is the only link
// between report and request, so it must be read before the entry is freed. hlrlookup_waiting()
// shows whether requests are left unanswered.
const std::string kAuth = "USERNAME=alice&PASSWORD=secret";

// Filled by position in the rows below: {1, nullptr, "240", "01"} is status 1, no reason, then mcc
// and mnc. A null field is left out of the report altogether, which is different from sending it
// empty.
struct report_t {
    int status = QSP_STATUS_DELIVERED;
    const char *reason = nullptr, *mcc = nullptr, *mnc = nullptr, *msc = nullptr, *imsi = nullptr;
};

class Hlr : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        // The timing is shared by the whole process and a test may shorten it. Restoring it in
        // TearDown() also covers a test that leaves early on a failed ASSERT.
        saved_ = hlrlookup_timing;
    }
    void TearDown() override {
        hlrlookup_timing = saved_;
        ApiFixture::TearDown();
    }
    hlrlookup_timing_t saved_{};

    // Takes the next lookup entry off a connector, waiting up to 5 s.
    static QE *next_lookup(connector_t *c) {
        // 500 rounds with a 10 ms sleep make up the 5 s. The entry is removed from the queue, so
        // the caller has to free it; null means that none came in time.
        for (int i = 0; i < 500; i++) {
            list_t *l = connector_getqueue_for(c, 0, nullptr, nullptr);
            if (l != nullptr)
                if (auto *qe = static_cast<QE *>(list_extractfirst(l))) return qe;
            usleep(10000);
        }
        return nullptr;
    }
    // The provider's answer to a lookup entry, through the daemon's hook.
    static void answer(const std::string &id, const report_t &r) {
        QE *q = dlr_createqe(nullptr, nullptr, r.status);
        // The id of the lookup entry goes in as MESSAGEIDIN, which is how the hook finds the
        // request that waits for this report.
        qe_option_replace(q, QSP_KW_MESSAGEIDIN, id.c_str());
        if (r.reason) qe_option_replace(q, QSP_KW_REASONTEXT, r.reason);
        if (r.mcc) qe_option_replace(q, QSP_KW_MCC, r.mcc);
        if (r.mnc) qe_option_replace(q, QSP_KW_MNC, r.mnc);
        if (r.msc) qe_option_replace(q, QSP_KW_MSC, r.msc);
        if (r.imsi) qe_option_replace(q, QSP_KW_IMSI, r.imsi);
        hlrlookup_reply_hook(q);
    }
    // One lookup on a fresh connection, answered with r.
    std::string lookup(const std::string &target, const report_t &r) {
        std::string reply;
        // get() returns only once the lookup is answered, so it needs a thread of its own while
        // this one plays the provider. reply belongs to that thread until join().
        std::thread client([&] { reply = get(target); });
        QE *qe = next_lookup(sink_);
        // EXPECT and not ASSERT: leaving here would destroy a thread that is still joinable, which
        // ends the whole process.
        EXPECT_NE(qe, nullptr) << target;
        if (qe != nullptr) {
            answer(qe_id_s(qe), r);
            qe_free2(qe, 0);
        }
        client.join();
        return reply;
    }
};

// Line breaks and indentation are part of the expected value, since the tests compare whole
// bodies. The text goes in unescaped, so pass only text without markup characters.
std::string xml_error(int code, const char *text) {
    return std::string("<lookupResponse>\n <error>\n  <errorcode>") + std::to_string(code) +
           "</errorcode>\n  <errtext>" + text + "</errtext>\n </error>\n</lookupResponse>\n";
}

std::string json_error(int code, const char *text) {
    return std::string("{\n\t\"lookupResponse\": {\n\t\t\"error\": {\n\t\t\t\"errorcode\": \"") +
           std::to_string(code) + "\",\n\t\t\t\"errtext\": \"" + text + "\"\n\t\t}\n\t}\n}";
}

// The first request has neither a number nor a login and gets error 1, so the number is checked
// ahead of the credentials. Errors 1, 2 and 4 come with HTTP status 200, 401 and 402.
TEST_F(Hlr, RefusedBeforeAnyEntry) {
    std::string r = get("/hlrlookup");
    EXPECT_EQ(status_of(r), 200);
    EXPECT_NE(r.find("Content-Type: text/xml"), std::string::npos) << r;
    EXPECT_EQ(body_of(r), xml_error(1, "Unknown subscriber"));
    EXPECT_EQ(body_of(get("/hlrlookup.json?" + kAuth + "&MSISDN=")),
              json_error(1, "Unknown subscriber"));
    r = get("/hlrlookup.xml?USERNAME=alice&PASSWORD=wrong&MSISDN=491701");
    EXPECT_EQ(status_of(r), 401);
    EXPECT_EQ(body_of(r), xml_error(2, "Invalid user credentials"));
    // Credit is checked in the lookup column.
    static std::string column;
    // column is static, so the lambda can write to it without a capture.
    policy_overrides.checkcredit = [](connectorchild_t *, int, const char *col) {
        column = col != nullptr ? col : "";
        return 16;
    };
    r = get("/hlrlookup.json?" + kAuth + "&MSISDN=491701");
    policy_overrides.checkcredit = nullptr;
    EXPECT_EQ(status_of(r), 402);
    EXPECT_EQ(body_of(r), json_error(4, "Out of credits"));
    EXPECT_EQ(column, "creditslookup");
    // A refused request must leave nothing behind, neither an entry on the sink nor a registered
    // waiter.
    EXPECT_EQ(queued(sink_), 0);
    EXPECT_EQ(hlrlookup_waiting(), 0);
}

TEST_F(Hlr, TheLookupEntry) {
    std::string reply;
    std::thread client([&] {
        // MSISDN is given twice and the last one counts, so 491709 becomes the destination.
        // SOURCEADDR and ROUTE are sent to show that neither reaches the entry.
        reply = get("/hlrlookup?" + kAuth + "&MSISDN=111&MSISDN=491709&SOURCEADDR=x&ROUTE=r");
    });
    QE *qe = next_lookup(sink_);
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe_option_getint(qe, QSP_KW_MSGTYPE, 0), QSP_MSGTYPE_HLR_LOOKUP);
    EXPECT_EQ(qe_option_getint(qe, QSP_KW_DLR, 0), 1);
    EXPECT_EQ(qe_option_getint(qe, QSP_KW_VP, 0), 15);
    EXPECT_EQ(opt(qe, QSP_KW_DESTADDR), "491709");
    EXPECT_EQ(opt(qe, QSP_KW_SOURCEADDR), "");
    EXPECT_EQ(opt(qe, QSP_KW_USERNAME), "alice");
    EXPECT_EQ(opt(qe, QSP_KW_ROUTE), "");
    // The request counts as waiting from the time its entry is queued until the report arrives;
    // the count is back at 0 once the client has its reply.
    EXPECT_EQ(hlrlookup_waiting(), 1);
    answer(qe_id_s(qe), {QSP_STATUS_DELIVERED, nullptr, "240", "01"});
    qe_free2(qe, 0);
    client.join();
    EXPECT_EQ(body_of(reply),
              "<lookupResponse>\n <subscriber>\n  <msisdn>491709</msisdn>\n"
              " </subscriber>\n <hlr>\n  <mcc>240</mcc>\n  <mnc>01</mnc>\n"
              " </hlr>\n</lookupResponse>\n");
    EXPECT_EQ(hlrlookup_waiting(), 0);
}

TEST_F(Hlr, AnswersVerbatim) {
    const std::string q = "?" + kAuth + "&MSISDN=491701";
    // The common start of the JSON answers, left open after the subscriber object so that each row
    // adds its own groups and closing braces.
    const std::string subscriber =
        "{\n\t\"lookupResponse\": {\n\t\t\"subscriber\": {\n\t\t\t"
        "\"msisdn\": \"491701\"\n\t\t}";
    // For status 3 the reason picks the error: "61" gives 8, "1" gives 5, and both "7" and no
    // reason give 6. With status 1, a group without values is left out whole, and the row that
    // reports an IMSI shows that it does not appear in the answer. Quotes, < and & in a value must
    // come back escaped.
    struct row_t {
        std::string path;
        report_t report;
        std::string body;
    } rows[] = {
        {"/hlrlookup.json",
         {1, nullptr, "240", "01"},
         subscriber + ",\n\t\t\"hlr\": {\n\t\t\t\"mcc\": \"240\",\n\t\t\t\"mnc\": \"01\"\n\t\t}" +
             "\n\t}\n}"},
        {"/hlrlookup.json",
         {1, nullptr, nullptr, "01"},
         subscriber + ",\n\t\t\"hlr\": {\n\t\t\t\"mnc\": \"01\"\n\t\t}\n\t}\n}"},
        {"/hlrlookup.json",
         {1, nullptr, nullptr, nullptr, "msc\"1", "2400"},
         subscriber + ",\n\t\t\"location\": {\n\t\t\t\"msc\": \"msc\\\"1\"\n\t\t}\n\t}\n}"},
        {"/hlrlookup.json", {1}, subscriber + "\n\t}\n}"},
        {"/hlrlookup",
         {1, nullptr, "2<0", nullptr, "m&1"},
         "<lookupResponse>\n <subscriber>\n  <msisdn>491701</msisdn>\n </subscriber>\n"
         " <hlr>\n  <mcc>2&lt;0</mcc>\n </hlr>\n <location>\n  <msc>m&amp;1</msc>\n"
         " </location>\n</lookupResponse>\n"},
        {"/hlrlookup", {3, "61"}, xml_error(8, "Call barred")},
        {"/hlrlookup", {3, "1"}, xml_error(5, "Absent subscriber")},
        {"/hlrlookup.xml", {3, "7"}, xml_error(6, "Invalid MSISDN")},
        {"/hlrlookup.json", {3}, json_error(6, "Invalid MSISDN")},
        {"/hlrlookup", {5}, xml_error(7, "Lookup timed out")},
        {"/hlrlookup", {6}, xml_error(8, "Call barred")},
        {"/hlrlookup", {2}, xml_error(3, "Lookup failed")},
    };
    for (const auto &row : rows) {
        std::string r = lookup(row.path + q, row.report);
        EXPECT_EQ(status_of(r), 200) << row.path;
        EXPECT_EQ(body_of(r), row.body) << row.path << " status " << row.report.status;
        if (row.path == "/hlrlookup.json") {
            // The shell prints jq's exit code, so "0" means that the body parsed. The body stands
            // in single quotes, so a row must not produce one.
            EXPECT_EQ(run_command("printf '%s' '" + body_of(r) + "' | jq -e . >/dev/null; echo $?"),
                      "0\n")
                << body_of(r);
        }
    }
    // The XML forms parse.
    std::string r = lookup("/hlrlookup" + q, {1, nullptr, "240", "01", "x<y"});
    // xmllint undoes the escaping, so x<y must come back as it was reported.
    EXPECT_EQ(run_command("printf '%s' '" + body_of(r) +
                          "' | xmllint --xpath 'string(/lookupResponse/location/msc)' -"),
              "x<y\n");
}

TEST_F(Hlr, TimeOutAndLateReport) {
    // Three waits of 50 ms, hence the lower bound of 150 ms on the elapsed time below.
    hlrlookup_timing = {3, 50};
    const auto t0 = std::chrono::steady_clock::now();
    std::string r = get("/hlrlookup.json?" + kAuth + "&MSISDN=491702");
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_EQ(body_of(r), json_error(7, "Lookup timed out"));
    EXPECT_GE(ms, 150);
    EXPECT_EQ(hlrlookup_waiting(), 0);
    // The report that comes afterwards finds nobody and is dropped.
    QE *qe = next_lookup(sink_);
    // The time-out ends the request but leaves its entry on the sink, so its id can still be used
    // for a late report.
    ASSERT_NE(qe, nullptr);
    answer(qe_id_s(qe), {1, nullptr, "240"});
    qe_free2(qe, 0);
    EXPECT_EQ(hlrlookup_waiting(), 0);
    // A report for nobody at all, and one without an id.
    answer("no-such-id", {1});
    // Built by hand because answer() always sets an id.
    QE *bare = dlr_createqe(nullptr, nullptr, 1);
    hlrlookup_reply_hook(bare);
}

TEST_F(Hlr, RefusedEntryAnswersAtOnce) {
    // The long wait must not apply to an entry the intake refused.
    intake_hooks.dlr_allow_new = [] { return 0; };
    const auto t0 = std::chrono::steady_clock::now();
    std::string r = get("/hlrlookup?" + kAuth + "&MSISDN=491703");
    // TearDown() does not reset this hook, so it is cleared here, with no ASSERT before it that
    // could skip the line.
    intake_hooks.dlr_allow_new = nullptr;
    // The answer is the same error 7 as for a real time-out, so only the elapsed time shows that
    // the request did not wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(body_of(r), xml_error(7, "Lookup timed out"));
    EXPECT_EQ(hlrlookup_waiting(), 0);
    EXPECT_EQ(queued(sink_), 0);
}

TEST_F(Hlr, RouteOnlyOnALaterLookup) {
    // A second outgoing connector, so the queue an entry lands on tells whether ROUTE was
    // followed.
    connector_t *routed =
        test_connector("hlrroute" + std::to_string(unique_no()), CONNECTOR_TYPE_OUTGOING, 0);
    // Both lookups have to share one connection, which get() cannot do as it opens a new one per
    // call.
    int fd = raw_connect(port_);
    std::string reply;
    // Returns a running thread. q is copied into it because the parameter is gone once ask()
    // returns, while fd and reply are shared by reference, so reply may be read only after the
    // join.
    auto ask = [&](std::string q) {
        std::thread client([&, q] {
            EXPECT_TRUE(raw_send(fd, "GET /hlrlookup?" + q + " HTTP/1.1\r\nHost: a\r\n\r\n"));
            reply.clear();
            // One reply: read until its body is complete.
            char buf[4096];
            // The connection stays open after the reply, so there is no end of file to wait for;
            // the closing tag marks the end instead.
            while (reply.find("</lookupResponse>\n") == std::string::npos) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                reply.append(buf, static_cast<size_t>(n));
            }
        });
        return client;
    };
    const std::string route = std::string("&ROUTE=") + routed->name;
    // The connection's first lookup: no login yet, so ROUTE is dropped even
    // for an administrator.
    std::thread c1 = ask("USERNAME=root&PASSWORD=rootpw&MSISDN=491704" + route);
    QE *qe = next_lookup(sink_);
    ASSERT_NE(qe, nullptr);
    answer(qe_id_s(qe), {1});
    qe_free2(qe, 0);
    c1.join();
    EXPECT_NE(reply.find("<msisdn>491704</msisdn>"), std::string::npos) << reply;
    // The next one rides the administrator's login: ROUTE counts.
    std::thread c2 = ask("MSISDN=491705" + route);
    qe = next_lookup(routed);
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(opt(qe, QSP_KW_ROUTE), routed->name);
    answer(qe_id_s(qe), {1});
    qe_free2(qe, 0);
    c2.join();
    EXPECT_NE(reply.find("<msisdn>491705</msisdn>"), std::string::npos) << reply;
    close(fd);
    // The first entry was taken off the sink above, so 0 here means that the second never went
    // there.
    EXPECT_EQ(queued(sink_), 0);
}

// 50 lookups on 50 connections; the reports come back in random order, some
// as soon as the entry is queued; each request gets the answer for its own
// number.
TEST_F(Hlr, FiftyAtOnce) {
    stop();
    // One instance per client in place of the default 2, so that all 50 lookups can be open
    // together.
    start(0, 0, 0, {}, 50);
    constexpr int N = 50;
    // Sized before the threads start, so each writes its own element and the vector never
    // reallocates under them.
    std::vector<std::string> replies(N);
    std::vector<std::thread> clients;
    for (int i = 0; i < N; i++)
        clients.emplace_back([&, i] {
            replies[i] =
                get("/hlrlookup.json?" + kAuth + "&MSISDN=4917" + std::to_string(1000 + i));
        });
    std::vector<QE *> got;
    // The fixed seed repeats the same draws on each run, though the order in which entries arrive
    // still varies.
    std::mt19937 rng{12345};
    while (got.size() < static_cast<size_t>(N)) {
        QE *qe = next_lookup(sink_);
        ASSERT_NE(qe, nullptr) << got.size();
        got.push_back(qe);
        // Now and then answer at once, else later in a shuffled batch.
        if (rng() % 4 == 0) {
            const std::string dest = opt(qe, QSP_KW_DESTADDR);
            // The reported mcc is taken from the number itself: 49171007 without its first four
            // digits gives 1007. A reply that got another request's report would therefore show
            // the wrong mcc.
            answer(qe_id_s(qe), {1, nullptr, dest.c_str() + 4});
        }
    }
    std::shuffle(got.begin(), got.end(), rng);
    for (QE *qe : got) {
        const std::string dest = opt(qe, QSP_KW_DESTADDR);
        // Entries already answered above get a second report here, which finds no waiter and must
        // do no harm. They were kept until now so that each is freed just once.
        answer(qe_id_s(qe), {1, nullptr, dest.c_str() + 4});
        qe_free2(qe, 0);
    }
    for (auto &t : clients) t.join();
    for (int i = 0; i < N; i++) {
        const std::string mcc = std::to_string(1000 + i);
        EXPECT_EQ(body_of(replies[i]),
                  "{\n\t\"lookupResponse\": {\n\t\t\"subscriber\": {\n\t\t\t\"msisdn\": \"4917" +
                      mcc + "\"\n\t\t},\n\t\t\"hlr\": {\n\t\t\t\"mcc\": \"" + mcc +
                      "\"\n\t\t}\n\t}\n}")
            << i;
    }
    EXPECT_EQ(hlrlookup_waiting(), 0);
}

}  // namespace
}  // namespace apitest
