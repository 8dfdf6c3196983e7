// A full disk under a running vornd: its spool directory lies on a small
// tmpfs of the test's own, filled up while clients submit and freed again.
// A submit the gateway could not store is refused with a temporary error
// (0x14, the client retries it) and is never delivered; every submit it
// answered with 0, before, during and after the full disk, reaches the SMS
// centre after a restart. Submits sent without waiting for their answers
// share the groups the store writes: each is answered on its own, with 0
// only when its entry was on the disk. A receipt whose report cannot be
// stored is refused, over SMPP, UCP and CIMD2, and comes through when sent
// again.
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "relay_fixture.h"
#include "scripted_centre.h"
#include "tmpfs.h"

namespace {

using relaytest::jget;
using relaytest::jint;

class DiskFull : public relaytest::RelayFixture {
protected:
    std::unique_ptr<node_peer> cl;
    int ref = 0;
    std::set<std::string> acked, refused;

    void TearDown() override {
        if (cl) cl->stop();
        RelayFixture::TearDown();
    }
    // Submits n texts one after the other; the answer's status of each.
    void submit(const std::string &prefix, int n) {
        for (int i = 0; i < n; i++) {
            const std::string text = prefix + std::to_string(i);
            const int r = ++ref;
            cl->send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(r) +
                     ",\"pdu\":{\"source_addr\":\"4470\",\"destination_addr\":\"4917100000001\","
                     "\"short_message\":\"" +
                     text + "\"}}");
            const std::string answer = cl->wait_for("\"ref\":" + std::to_string(r) + ",", 10000);
            ASSERT_FALSE(answer.empty()) << text;
            const long status = jint(answer, "command_status");
            if (status == 0)
                acked.insert(text);
            else if (status == 0x14)
                refused.insert(text);
            else
                ADD_FAILURE() << answer;
        }
    }
    // Sends n texts without waiting, then takes their answers.
    void submit_window(const std::string &prefix, int n) {
        const int first = ref + 1;
        for (int i = 0; i < n; i++)
            cl->send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(++ref) +
                     ",\"pdu\":{\"source_addr\":\"4470\",\"destination_addr\":\"4917100000001\","
                     "\"short_message\":\"" +
                     prefix + std::to_string(i) + "\"}}");
        for (int i = 0; i < n; i++) {
            const std::string answer =
                cl->wait_for("\"ref\":" + std::to_string(first + i) + ",", 10000);
            ASSERT_FALSE(answer.empty()) << prefix << i;
            const long status = jint(answer, "command_status");
            const std::string text = prefix + std::to_string(i);
            if (status == 0)
                acked.insert(text);
            else if (status == 0x14)
                refused.insert(text);
            else
                ADD_FAILURE() << answer;
        }
    }
    // Submits n texts that want a receipt, all answered with 0; the ids the
    // gateway gave.
    std::set<std::string> submit_wanting_receipts(int n) {
        std::set<std::string> ids;
        for (int i = 1; i <= n; i++)
            cl->send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(i) +
                     ",\"pdu\":{\"source_addr\":\"4915100000001\",\"destination_addr\":"
                     "\"4917200000002\",\"short_message\":\"r" +
                     std::to_string(i) + "\",\"registered_delivery\":1}}");
        for (int i = 1; i <= n; i++) {
            const std::string answer = cl->wait_for("\"ref\":" + std::to_string(i) + ",", 10000);
            EXPECT_EQ(jint(answer, "command_status"), 0) << answer;
            ids.insert(jget(answer, "message_id"));
        }
        return ids;
    }
    // Each message's receipt reaches the client, once.
    void expect_receipts(const std::set<std::string> &gateway_ids) {
        std::set<std::string> receipted;
        vornd_test::wait_until(
            [&] {
                receipted.clear();
                for (const std::string &l : cl->lines())
                    if (l.find("\"ev\":\"deliver_sm\"") != std::string::npos)
                        receipted.insert(jget(l, "receipted_message_id"));
                for (const std::string &id : gateway_ids)
                    if (!receipted.count(id)) return false;
                return true;
            },
            15000);
        for (const std::string &id : gateway_ids) EXPECT_EQ(receipted.count(id), 1u) << id;
    }
    // After a restart with the centre up: every acknowledged text arrives,
    // none of the refused ones.
    void expect_acknowledged_arrive() {
        cl->stop();
        cl.reset();
        stop_daemon();
        start_sink();
        start_daemon();
        std::set<std::string> arrived;
        vornd_test::wait_until(
            [&] {
                for (const std::string &l : sink->lines())
                    if (l.find("\"ev\":\"submit_sm\"") != std::string::npos)
                        arrived.insert(jget(l, "text"));
                for (const std::string &t : acked)
                    if (!arrived.count(t)) return false;
                return true;
            },
            30000);
        size_t lost = 0;
        for (const std::string &t : acked) lost += arrived.count(t) == 0;
        EXPECT_EQ(lost, 0u) << "of " << acked.size() << " acknowledged";
        for (const std::string &t : refused) EXPECT_EQ(arrived.count(t), 0u) << t;
    }
};

TEST_F(DiskFull, RefusedSubmitsAreTemporaryAndAcknowledgedOnesSurviveARestart) {
    REQUIRE_SMPP_PEER();
    testsupport::SmallTmpfs fs(8 * 1024 * 1024);
    ASSERT_TRUE(fs.ok()) << fs.error();
    // The SMS centre is down: everything stays queued in the store.
    // The keyword store on LevelDB: the Tokyo Cabinet file's bucket array
    // alone would not fit this disk, and the daemon does not start without
    // its keyword store.
    configure("", "", "SPOOLDIR=" + fs.dir() + "\nBACKEND_KWSTORE=LEVELDB\n");
    start_daemon();
    cl = client();
    submit("before-", 20);
    ASSERT_EQ(acked.size(), 20u);

    ASSERT_TRUE(fs.fill());
    submit("full-", 60);
    EXPECT_GE(refused.size(), 40u) << "the full disk refused " << refused.size() << " of 60";
    // Every refusal came with nothing kept: the daemon is still well.
    fs.unfill();
    const size_t acked_before = acked.size();
    submit("after-", 100);
    EXPECT_EQ(acked.size(), acked_before + 100);

    expect_acknowledged_arrive();
}

// Windows of submits on each back end of the queue store, before, during
// and after a full disk: every one is answered, those of a group that could
// not be written with the temporary error, and every acknowledged one
// survives the restart.
TEST_F(DiskFull, WindowsOfSubmitsAreAnsweredEachOnEveryBackEnd) {
    REQUIRE_SMPP_PEER();
    for (const char *backend : {"LEVELDB", "TC"}) {
        SCOPED_TRACE(backend);
        acked.clear();
        refused.clear();
        testsupport::SmallTmpfs fs(12 * 1024 * 1024);
        ASSERT_TRUE(fs.ok()) << fs.error();
        configure(
            "", "",
            "SPOOLDIR=" + fs.dir() + "\nBACKEND_KWSTORE=LEVELDB\nBACKEND_QE=" + backend + "\n");
        start_daemon();
        cl = client();
        submit_window("w-before-", 50);
        ASSERT_EQ(acked.size(), 50u);
        ASSERT_TRUE(fs.fill());
        submit_window("w-full-", 50);
        EXPECT_GE(refused.size(), 25u) << "the full disk refused " << refused.size() << " of 50";
        fs.unfill();
        const size_t acked_before = acked.size();
        submit_window("w-after-", 50);
        // Both take writes again once there is room: Tokyo Cabinet's file
        // is opened anew after the write that failed.
        EXPECT_EQ(acked.size(), acked_before + 50);
        expect_acknowledged_arrive();
        if (cl) cl->stop();
        cl.reset();
        stop_daemon();
        if (sink) sink->stop();
        sink.reset();
    }
}

// A receipt whose report message cannot be stored is refused with a
// temporary error, so that the centre sends it again, and its record stays
// for that: once the disk has room again every receipt refused comes
// through when sent again, and each message's receipt reaches the client.
TEST_F(DiskFull, ReceiptsRefusedWhileTheDiskIsFullComeThroughWhenSentAgain) {
    REQUIRE_SMPP_PEER();
    testsupport::SmallTmpfs fs(8 * 1024 * 1024);
    ASSERT_TRUE(fs.ok()) << fs.error();
    configure("", "", "SPOOLDIR=" + fs.dir() + "\nBACKEND_KWSTORE=LEVELDB\nDLR_DELAY=0\n");
    start_sink();
    start_daemon();
    cl = client();
    constexpr int N = 20;
    const std::set<std::string> gateway_ids = submit_wanting_receipts(N);
    ASSERT_EQ(gateway_ids.size(), static_cast<size_t>(N));
    // The ids the centre gave, each in before the disk fills.
    std::vector<std::string> centre_ids;
    ASSERT_TRUE(vornd_test::wait_until(
        [&] {
            centre_ids.clear();
            for (const std::string &l : sink->lines())
                if (l.find("\"ev\":\"submit_sm\"") != std::string::npos)
                    centre_ids.push_back(jget(l, "answered_id"));
            return centre_ids.size() == static_cast<size_t>(N);
        },
        15000));
    usleep(300 * 1000);
    // The centre's receipt for one of its ids; its answer's status.
    auto receipt = [&](const std::string &id) {
        const size_t mark = sink->lines().size();
        sink->send(
            "{\"cmd\":\"deliver\",\"pdu\":{\"source_addr\":\"4917200000002\","
            "\"destination_addr\":\"4915100000001\",\"esm_class\":4,\"short_message\":\"id:" +
            id +
            " sub:001 dlvrd:001 submit date:2101011200 done date:2101011201 stat:DELIVRD "
            "err:000 text:\"}}");
        const std::string resp = sink->wait_for_after(mark, "\"ev\":\"deliver_sm_resp\"", 10000);
        EXPECT_FALSE(resp.empty()) << id;
        return resp.empty() ? -1L : jint(resp, "command_status");
    };
    ASSERT_TRUE(fs.fill());
    std::vector<std::string> refused;
    for (const std::string &id : centre_ids) {
        // The stores give space back of their own after the fill (entries
        // removed once sent, compactions): each receipt meets a full disk.
        ASSERT_TRUE(fs.fill());
        const long status = receipt(id);
        // The gateway is the ESME here: the status that makes a centre retry.
        if (status == 0x64)
            refused.push_back(id);
        else
            EXPECT_EQ(status, 0) << id;
    }
    EXPECT_GE(refused.size(), 1u) << "the full disk refused none of " << N << " receipts";
    fs.unfill();
    for (const std::string &id : refused) EXPECT_EQ(receipt(id), 0) << id;
    expect_receipts(gateway_ids);
}

// The same over UCP and CIMD2, whose drivers answer a receipt at once
// instead of after its report is stored: a receipt whose report cannot be
// stored is refused with the error that makes the centre send it again
// (UCP NACK 104, CIMD2 error 9), and its record stays for that.
TEST_F(DiskFull, UcpAndCimd2ReceiptsRefusedWhileTheDiskIsFullComeThroughWhenSentAgain) {
    REQUIRE_SMPP_PEER();
    using relaytest::scripted_centre;
    struct Case {
        scripted_centre::protocol_t protocol;
        long refusal;
    };
    for (const Case &c : {Case{scripted_centre::UCP, 104}, Case{scripted_centre::CIMD2, 9}}) {
        scripted_centre centre(c.protocol);
        SCOPED_TRACE(centre.protocol());
        testsupport::SmallTmpfs fs(8 * 1024 * 1024);
        ASSERT_TRUE(fs.ok()) << fs.error();
        out_protocol = centre.protocol();
        sink_port = centre.port();
        configure("", "STATIC=1\n",
                  "SPOOLDIR=" + fs.dir() + "\nBACKEND_KWSTORE=LEVELDB\nDLR_DELAY=0\n");
        start_daemon();
        cl = client();
        constexpr int N = 20;
        const std::set<std::string> gateway_ids = submit_wanting_receipts(N);
        ASSERT_EQ(gateway_ids.size(), static_cast<size_t>(N));
        const std::vector<std::string> centre_ids = centre.wait_ids(N, 15000);
        ASSERT_EQ(centre_ids.size(), static_cast<size_t>(N));
        // Each message has its id once it is logged as sent.
        const std::string log = sb->dir() + "/log/connector.out";
        ASSERT_TRUE(vornd_test::wait_until(
            [&] {
                const std::string text = vornd_test::read_file(log);
                size_t n = 0;
                for (size_t at = 0; (at = text.find("SEND OK", at)) != std::string::npos; at++) n++;
                return n >= static_cast<size_t>(N);
            },
            15000))
            << vornd_test::read_file(log);
        auto receipt = [&](const std::string &id) {
            return centre.report(id, "4915100000001", "4917200000002");
        };
        ASSERT_TRUE(fs.fill());
        std::vector<std::string> refused;
        for (const std::string &id : centre_ids) {
            // Space the stores give back after the fill is taken again.
            ASSERT_TRUE(fs.fill());
            const long result = receipt(id);
            if (result == c.refusal)
                refused.push_back(id);
            else
                EXPECT_EQ(result, 0) << id;
        }
        EXPECT_GE(refused.size(), 1u) << "the full disk refused none of " << N << " receipts";
        fs.unfill();
        for (const std::string &id : refused) EXPECT_EQ(receipt(id), 0) << id;
        expect_receipts(gateway_ids);
        cl->stop();
        cl.reset();
        stop_daemon();
    }
}

}  // namespace

// Only the receipt store's disk is full (its directory a link to a small
// tmpfs): a submit that asks for a receipt is acknowledged only once its
// report record is written, else refused with the temporary error; one
// that asks for none goes through. Killed before the disk has room again,
// the gateway still brings every acknowledged message's receipt to the
// client: what it acknowledged had its record, and a message whose later
// record write failed stays stored and is sent again.
TEST_F(DiskFull, ReceiptStoreFullRefusesSubmitsWantingReceiptsAndKeepsEveryAcknowledgedOne) {
    REQUIRE_SMPP_PEER();
    testsupport::SmallTmpfs fs(4u << 20);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string spool = sb->dir() + "/spool";
    ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((spool + "/leveldb").c_str(), 0700), 0);
    ASSERT_EQ(symlink(fs.dir().c_str(), (spool + "/leveldb/dlr").c_str()), 0);
    configure("", "STATIC=1\n", "SPOOLDIR=" + spool + "\nDLR_DELAY=0\n");
    start_sink();
    start_daemon();
    cl = client();
    // Each text's answer: the gateway's id, or empty when refused (0x14).
    std::map<std::string, std::string> answers;
    auto send = [&](const std::string &text, bool receipt) {
        const int r = ++ref;
        cl->send("{\"cmd\":\"submit\",\"ref\":" + std::to_string(r) +
                 ",\"pdu\":{\"source_addr\":\"4915100000001\",\"destination_addr\":"
                 "\"4917200000002\",\"short_message\":\"" +
                 text + "\",\"registered_delivery\":" + (receipt ? "1" : "0") + "}}");
        const std::string answer = cl->wait_for("\"ref\":" + std::to_string(r) + ",", 10000);
        ASSERT_FALSE(answer.empty()) << text;
        const long status = jint(answer, "command_status");
        if (status == 0)
            answers[text] = jget(answer, "message_id");
        else
            EXPECT_EQ(status, 0x14) << answer;
    };
    for (int i = 0; i < 10; i++) send("before-" + std::to_string(i), true);
    ASSERT_EQ(answers.size(), 10u);
    // Every message's id from the centre is in its record before the fill.
    ASSERT_TRUE(vornd_test::wait_until(
        [&] {
            const std::string text = vornd_test::read_file(sb->dir() + "/log/connector.out");
            size_t n = 0;
            for (size_t at = 0; (at = text.find("SEND OK", at)) != std::string::npos; at++) n++;
            return n >= 10;
        },
        15000));
    usleep(300 * 1000);
    ASSERT_TRUE(fs.fill());
    for (int i = 0; i < 40; i++) send("full-" + std::to_string(i), true);
    const size_t acked_full = answers.size() - 10;
    EXPECT_LE(acked_full, 20u) << "the full receipt store refused too few";
    for (int i = 0; i < 10; i++) send("plain-" + std::to_string(i), false);
    EXPECT_EQ(answers.size(), 10 + acked_full + 10) << "a submit wanting no receipt was refused";
    // Every acknowledged one reached the centre, and its record was due
    // to be written with the centre's id.
    std::map<std::string, std::string> centre_ids;  // text: the centre's id
    vornd_test::wait_until(
        [&] {
            for (const std::string &l : sink->lines())
                if (l.find("\"ev\":\"submit_sm\"") != std::string::npos)
                    centre_ids[jget(l, "text")] = jget(l, "answered_id");
            return centre_ids.size() >= answers.size();
        },
        15000);
    usleep(300 * 1000);
    cl->stop();
    cl.reset();
    kill_daemon();
    fs.unfill();
    const size_t mark = sink->lines().size();
    start_daemon();
    ASSERT_FALSE(sink->wait_for_after(mark, "\"ev\":\"bind\"", 15000).empty());
    cl = client();
    // The centre's receipts, for every send it took (a message stored
    // still is sent again after the restart).
    std::set<std::string> receipted;
    auto deliver_receipts = [&] {
        for (const std::string &l : sink->lines())
            if (l.find("\"ev\":\"submit_sm\"") != std::string::npos) {
                const std::string id = jget(l, "answered_id");
                if (!receipted.insert(id).second) continue;
                sink->send(
                    "{\"cmd\":\"deliver\",\"pdu\":{\"source_addr\":\"4917200000002\","
                    "\"destination_addr\":\"4915100000001\",\"esm_class\":4,"
                    "\"short_message\":\"id:" +
                    id +
                    " sub:001 dlvrd:001 submit date:2101011200 done date:2101011201 "
                    "stat:DELIVRD err:000 text:\"}}");
            }
    };
    std::set<std::string> got;
    vornd_test::wait_until(
        [&] {
            deliver_receipts();
            got.clear();
            for (const std::string &l : cl->lines())
                if (l.find("\"ev\":\"deliver_sm\"") != std::string::npos)
                    got.insert(jget(l, "receipted_message_id"));
            for (const auto &[text, id] : answers)
                if (text.rfind("plain-", 0) != 0 && !got.count(id)) return false;
            return true;
        },
        20000);
    for (const auto &[text, id] : answers) {
        if (text.rfind("plain-", 0) == 0) continue;
        EXPECT_EQ(got.count(id), 1u) << text << " " << id;
    }
}

// Tokyo Cabinet stores on a disk with a quarter mebibyte left while
// clients submit: the queue store (BACKEND_QE=TC), and the keyword store
// that SAVE_SMSCIDS fills (Tokyo Cabinet by default). No record is written
// through a memory map the full disk cannot back (which ended the daemon
// with SIGBUS): every submit is answered, 0 or the temporary error, the
// daemon lives on, and what it acknowledged survives a restart.
TEST_F(DiskFull, TokyoCabinetStoresOnANearlyFullDiskRefuseAndLiveOn) {
    REQUIRE_SMPP_PEER();
    struct row {
        const char *name, *general, *out_keys;
        size_t left;
    } rows[] = {
        {"queue store", "BACKEND_QE=TC\nBACKEND_KWSTORE=LEVELDB\n", "", 64 * 1024},
        {"keyword store", "", "SAVE_SMSCIDS=1\n", 256 * 1024},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        acked.clear();
        refused.clear();
        testsupport::SmallTmpfs fs(48u << 20);
        ASSERT_TRUE(fs.ok()) << fs.error();
        configure("", r.out_keys, "SPOOLDIR=" + fs.dir() + "\n" + r.general);
        start_daemon();
        cl = client();
        submit_window("t-before-", 20);
        ASSERT_EQ(acked.size(), 20u);
        ASSERT_TRUE(fs.fill_leaving(r.left));
        for (int round = 0; round < 8; round++)
            submit_window("t-full-" + std::to_string(round) + "-", 50);
        EXPECT_FALSE(refused.empty()) << "the disk never filled";
        int status = 0;
        ASSERT_EQ(waitpid(daemon, &status, WNOHANG), 0)
            << "vornd ended: " << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exit");
        fs.unfill();
        expect_acknowledged_arrive();
        if (cl) cl->stop();
        cl.reset();
        stop_daemon();
        if (sink) sink->stop();
        sink.reset();
    }
}
