// Address black and white lists and the four-list check of an instance.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "conntest.h"
#include "foundation/logsummary.h"
#include "policy/acl.h"
#include "policy/accesstype.h"

namespace {

// Gives a test its own directory and helpers that turn text into a file and a file into a list.
// The test destroys the lists it gets from load(); those handed to acl_general_set are left to the
// holder.
class Acl : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        // mkdtemp overwrites the XXXXXX in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vorn-acl-XXXXXX";
        dir = mkdtemp(tmpl);
        periodic_init();
    }
    void TearDown() override {
        // The general lists outlive a test, so without this the checks of the next test would
        // still consult them.
        acl_general_set(nullptr, nullptr);
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string file(const std::string &name, const std::string &text) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    acl_t *load(const std::string &text, int type) {
        return acl_load(file("list", text).c_str(), type);
    }
};

TEST_F(Acl, LinesAndActions) {
    // A TAB ends the address, and a blank parts the action from the optional kind. 46* also takes
    // a bare 46, since the star matches nothing as well. 467 has no star and is for receivers, so
    // receiver 4670 gets NONE, while sender 4670 is caught by 46*.
    acl_t *b = load(
        "# black\n"
        "46*\tREJECT\n"
        "467\tLOG destaddr\n"
        "4412\n"
        "4413\tOK\n"
        "4414 REJECT\n"
        "4415\tLOG bogus\n"
        "4416\tREJECT DESTADDR\n",
        ACL_TYPE_BLACK);
    ASSERT_NE(b, nullptr);
    struct {
        const char *addr;
        int kind, want;
    } rows[] = {
        {"4670", ACL_USER_SOURCEADDR, ACL_ACCESS_REJECT},
        {"46", ACL_USER_SOURCEADDR, ACL_ACCESS_REJECT},
        {"4470", ACL_USER_SOURCEADDR, ACL_ACCESS_NONE},
        {"467", ACL_USER_DESTADDR, ACL_ACCESS_LOG},
        {"4670", ACL_USER_DESTADDR, ACL_ACCESS_NONE},
        {"4412", ACL_USER_SOURCEADDR, ACL_ACCESS_REJECT},  // the black list's default
        {"4413", ACL_USER_SOURCEADDR, ACL_ACCESS_REJECT},  // OK is not for black lists
        {"4414", ACL_USER_SOURCEADDR, ACL_ACCESS_NONE},    // blanks: part of the address
        {"4414 REJECT", ACL_USER_SOURCEADDR, ACL_ACCESS_REJECT},
        {"4415", ACL_USER_SOURCEADDR, ACL_ACCESS_LOG},  // unknown kind: sender
        {"4416", ACL_USER_DESTADDR, ACL_ACCESS_REJECT},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.addr);
        EXPECT_EQ(xacl_get(b, r.addr, r.kind), r.want);
    }
    EXPECT_EQ(xacl_get(b, nullptr, 0), 0);
    EXPECT_EQ(xacl_get(nullptr, "1", 0), 0);
    acl_destroy(b);
}

TEST_F(Acl, InvalidWordsAreLogged) {
    // Capture has to start before the load, because the messages are written while the file is
    // read.
    log_lines log;
    acl_t *w = load("1\tREJECT\n2\tLOG foo\n", ACL_TYPE_WHITE);
    std::string text = log.stop();
    EXPECT_NE(text.find("Invalid action `REJECT' for address `1' forcing REJECT"),
              std::string::npos);
    EXPECT_NE(text.find("Invalid usertype `foo' for address `2' forcing SOURCEADDR"),
              std::string::npos);
    // The forced action is REJECT in a white list too, not the OK that an address without an
    // action gets there.
    EXPECT_EQ(xacl_get(w, "1", 0), ACL_ACCESS_REJECT);
    acl_destroy(w);
    log_lines log2;
    acl_t *b = load("3\tOK\n", ACL_TYPE_BLACK);
    EXPECT_NE(log2.stop().find("Invalid action `OK' for address `3' forcing REJECT"),
              std::string::npos);
    EXPECT_EQ(xacl_get(b, "3", 0), ACL_ACCESS_REJECT);
    acl_destroy(b);
}

TEST_F(Acl, OrderTreesAndStops) {
    // A pattern before an exact run is consulted first; the run shares a
    // tree, a repeated address replaces its action; a line beginning with
    // a TAB ends the reading.
    acl_t *b =
        load("9*\tLOG\n91\tREJECT\n92\tLOG\n91\tLOG\n8?\tLOG\n81\n\tREJECT\n7\n", ACL_TYPE_BLACK);
    EXPECT_EQ(xacl_get(b, "91", 0), ACL_ACCESS_LOG);
    // 8? stands before 81, so its LOG wins over the default REJECT of 81. The ? takes exactly one
    // character, which leaves 811 without an entry.
    EXPECT_EQ(xacl_get(b, "81", 0), ACL_ACCESS_LOG);
    EXPECT_EQ(xacl_get(b, "811", 0), ACL_ACCESS_NONE);
    EXPECT_EQ(xacl_get(b, "7", 0), ACL_ACCESS_NONE);
    ASSERT_NE(b->sourceaddrlist, nullptr);
    // Four elements: 9*, one tree for 91 and 92, 8?, and a second tree for 81. The repeated 91
    // changes the first tree and adds no element.
    EXPECT_EQ(pbuf_size(b->sourceaddrlist), 4);
    acl_destroy(b);

    // A zeroed struct is a valid empty list that acl_add can fill without a file. In the list
    // above 9* hides the replaced action of 91; here no pattern is in the way, so 1 shows the
    // change from REJECT to LOG.
    acl_t *t = static_cast<acl_t *>(calloc(1, sizeof(acl_t)));
    acl_add(t, "1", ACL_ACCESS_REJECT, 0);
    acl_add(t, "2", ACL_ACCESS_LOG, 0);
    acl_add(t, "1", ACL_ACCESS_LOG, 0);
    EXPECT_EQ(xacl_get(t, "1", 0), ACL_ACCESS_LOG);
    EXPECT_EQ(xacl_get(t, "2", 0), ACL_ACCESS_LOG);
    EXPECT_EQ(xacl_get(t, "12", 0), ACL_ACCESS_NONE);
    acl_destroy(t);
}

TEST_F(Acl, WhiteListOfSendersOnly) {
    acl_t *w = load("4611\n[0-9][0-9]99\tLOG\n", ACL_TYPE_WHITE);
    EXPECT_EQ(xacl_get(w, "4611", ACL_USER_SOURCEADDR), ACL_ACCESS_OK);
    EXPECT_EQ(xacl_get(w, "1299", ACL_USER_SOURCEADDR), ACL_ACCESS_LOG);
    EXPECT_EQ(xacl_get(w, "4612", ACL_USER_SOURCEADDR), ACL_ACCESS_NONE);
    // No receiver entries: every receiver is OK.
    EXPECT_EQ(xacl_get(w, "anything", ACL_USER_DESTADDR), ACL_ACCESS_OK);
    acl_destroy(w);
    // A file that cannot be opened still gives a list, but an empty one. With no entries at all
    // the receiver rule above does not apply, so receivers get NONE too. A null path gives no
    // list.
    acl_t *missing = acl_load((dir + "/none").c_str(), ACL_TYPE_WHITE);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(xacl_get(missing, "4611", ACL_USER_SOURCEADDR), ACL_ACCESS_NONE);
    EXPECT_EQ(xacl_get(missing, "4611", ACL_USER_DESTADDR), ACL_ACCESS_NONE);
    acl_destroy(missing);
    EXPECT_EQ(acl_load(nullptr, 0), nullptr);
}

// The check of an instance: connector lists from its settings, general lists
// from the holder, reports in the repeated-message log.
class Check : public Acl {
protected:
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;
    // Builds an incoming connector with one instance; an empty text leaves that list unset. The
    // counter is static so that connector and file names keep changing over the tests of one
    // process: acl0, acl1 and so on.
    void make(const std::string &black, const std::string &white) {
        static int n = 0;
        std::string b = black.empty() ? "" : file("cb" + std::to_string(n), black);
        std::string w = white.empty() ? "" : file("cw" + std::to_string(n), white);
        c = test_connector("acl" + std::to_string(n++), CONNECTOR_TYPE_INCOMING, 0,
                           [&](connector_settings_t *d) {
                               if (!b.empty()) d->aclblack = acl_load(b.c_str(), ACL_TYPE_BLACK);
                               if (!w.empty()) d->aclwhite = acl_load(w.c_str(), ACL_TYPE_WHITE);
                           });
        cc = connectorchild_create(c, 0);
        cc->remoteip = strdup("127.0.0.5");
    }
    void TearDown() override {
        if (cc != nullptr) {
            free(cc->remoteip);
            cc->remoteip = nullptr;
            connectorchild_destroy(cc);
        }
        // The settings do not own lists the test put there.
        if (c != nullptr) {
            connector_settings_ref cs(c);
            acl_destroy(cs->aclblack);
            acl_destroy(cs->aclwhite);
            // The reference gives const settings, so a cast is needed to clear the pointers; left
            // in place they would point at freed lists.
            const_cast<connector_settings_t *>(cs.get())->aclblack = nullptr;
            const_cast<connector_settings_t *>(cs.get())->aclwhite = nullptr;
        }
        // The override replaces the base version, so clearing the general lists and removing the
        // directory must be asked for here.
        Acl::TearDown();
    }
    std::string line(const char *word, const char *addr, const char *verb, const char *list) {
        return std::string(word) + " " + addr + " from IP 127.0.0.5 acccessing connector " +
               connector_name(c) + " " + verb + " by the " + list;
    }
};

TEST_F(Check, BlackListRejectsSendersAndLogsReceivers) {
    make("46*\tREJECT\n467\tLOG destaddr\n", "");
    log_lines log;
    EXPECT_EQ(security_docheck(cc, "4670001", ACL_USER_SOURCEADDR), ACL_CHECK_REJECTED);
    // LOG writes a report but lets the address through.
    EXPECT_EQ(security_docheck(cc, "467", ACL_USER_DESTADDR), ACL_CHECK_PASS);
    EXPECT_EQ(security_docheck(cc, "4470001", ACL_USER_SOURCEADDR), ACL_CHECK_PASS);
    EXPECT_EQ(security_docheck(cc, "", ACL_USER_DESTADDR), ACL_CHECK_PASS);
    EXPECT_EQ(security_docheck(cc, nullptr, ACL_USER_SOURCEADDR), ACL_CHECK_PASS);
    std::string text = log.stop();
    EXPECT_NE(text.find(line("Sender", "4670001", "rejected", "Connector Blacklist") + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(line("Receiver", "467", "logged", "Connector Blacklist") + "\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("4470001 from IP"), std::string::npos);
}

TEST_F(Check, ConnectorLogAndGeneralRejectWriteTwoLines) {
    make("555\tLOG\n", "");
    acl_t *g = acl_load(file("gb", "555\tREJECT\n").c_str(), ACL_TYPE_BLACK);
    acl_general_set(g, nullptr);
    log_lines log;
    // LOG in the connector's list does not end the check: the general list is still asked, and its
    // REJECT decides the result.
    EXPECT_EQ(security_docheck(cc, "555", ACL_USER_SOURCEADDR), ACL_CHECK_REJECTED);
    std::string text = log.stop();
    EXPECT_NE(text.find(line("Sender", "555", "logged", "Connector Blacklist")), std::string::npos)
        << text;
    EXPECT_NE(text.find(line("Sender", "555", "rejected", "General Blacklist")), std::string::npos)
        << text;
}

TEST_F(Check, WhiteLists) {
    make("", "4611\n4612\tLOG\n");
    acl_t *g = acl_load(file("gw", "4611\n4612\n").c_str(), ACL_TYPE_WHITE);
    acl_general_set(nullptr, g);
    log_lines log;
    EXPECT_EQ(security_docheck(cc, "4611", ACL_USER_SOURCEADDR), ACL_CHECK_PASS);
    EXPECT_EQ(security_docheck(cc, "4612", ACL_USER_SOURCEADDR), ACL_CHECK_PASS);
    EXPECT_EQ(security_docheck(cc, "4613", ACL_USER_SOURCEADDR), ACL_CHECK_REJECTED);
    // Neither white list has a receiver entry, so any receiver passes.
    EXPECT_EQ(security_docheck(cc, "999", ACL_USER_DESTADDR), ACL_CHECK_PASS);
    std::string text = log.stop();
    EXPECT_NE(text.find(line("Sender", "4612", "logged", "Connector Whitelist")), std::string::npos)
        << text;
    EXPECT_NE(text.find(line("Sender", "4613", "rejected", "Connector Whitelist")),
              std::string::npos)
        << text;
    // Only the general list: what it does not list is refused by it.
    acl_general_set(nullptr, acl_load(file("gw2", "1\n").c_str(), ACL_TYPE_WHITE));
    log_lines log2;
    // 4611 is on the connector's own white list and is still refused, so with both white lists set
    // a sender has to be admitted by both.
    EXPECT_EQ(security_docheck(cc, "4611", ACL_USER_SOURCEADDR), ACL_CHECK_REJECTED);
    text = log2.stop();
    EXPECT_NE(text.find(line("Sender", "4611", "rejected", "General Whitelist")), std::string::npos)
        << text;
}

TEST_F(Check, SecurityCheckPicksTheField) {
    make("1\n", "");
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_SOURCEADDR, "1");
    qe_option_add(qe, QSP_KW_DESTADDR, "2");
    EXPECT_EQ(security_check(cc, qe, ACL_USER_SOURCEADDR), ACL_CHECK_REJECTED);
    EXPECT_EQ(security_check(cc, qe, ACL_USER_DESTADDR), ACL_CHECK_PASS);
    // 7 is neither of the two kinds, so neither address counts and the message passes.
    EXPECT_EQ(security_check(cc, qe, 7), ACL_CHECK_PASS);
    qe_free0(qe);
}

// A refresh replaces the general lists while instances check addresses:
// a list is freed only after its last reader (ASan and ThreadSanitizer).
TEST_F(Check, RefreshBesideChecks) {
    make("", "");
    std::string b = file("gb", "46*\tREJECT\n");
    // The first load comes before the threads start, so no check runs without a list. Later loads
    // read the same text, so REJECTED stays the right answer throughout.
    acl_general_load(b.c_str(), nullptr);
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; i++)
                if (security_docheck(cc, "4670", ACL_USER_SOURCEADDR) != ACL_CHECK_REJECTED)
                    wrong = true;
        });
    for (int i = 0; i < 200; i++) acl_general_load(b.c_str(), nullptr);
    // Joining comes before the verdict is read and before TearDown destroys the instance that the
    // threads share.
    for (auto &t : threads) t.join();
    EXPECT_FALSE(wrong);
}

}  // namespace
