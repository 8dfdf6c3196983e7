// The SMPP driver against third-party programs: Kannel's bearerbox binds to
// an incoming connector as transceiver and unbinds when it stops; tshark
// dissects every PDU we encode without a malformed field.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "protocols/smpp/smpp.h"
#include "ports.h"
#include "smpp_session.h"
#include "smpp_support.h"

namespace {

// Checks the SMPP driver against programs that have their own SMPP code. The first test runs a
// live session: it writes a configuration pointing bearerbox at a connector made here, starts it
// as a child process, waits for the bind, stops it and searches the captured log for the PDUs
// exchanged. The second needs no connection: it encodes a series of PDUs, dumps them as hex, turns
// the dump into a capture file and searches tshark's output. Both work in a temporary directory
// and are skipped when their programs are not installed.
bool have(const char *program) {
    return system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// FAIL and GTEST_SKIP both return from the enclosing function, so this belongs directly in a test
// body, ahead of anything that needs cleaning up. With VORN_REQUIRE_PEERS set, a missing program
// fails the test instead of skipping it.
#define REQUIRE_PROGRAM(p)                                                \
    do {                                                                  \
        if (!have(p)) {                                                   \
            if (getenv("VORN_REQUIRE_PEERS") != nullptr)                  \
                FAIL() << p << " missing: run scripts/install-deps.sh";   \
            GTEST_SKIP() << p << " missing: run scripts/install-deps.sh"; \
        }                                                                 \
    } while (0)

// Empty when mkdtemp fails; rmdir_all ignores an empty name, so it never runs rm on one.
std::string tempdir() {
    char tmpl[] = "/tmp/vorn-smpp3p-XXXXXX";
    return mkdtemp(tmpl) != nullptr ? tmpl : "";
}

// The name goes to the shell in single quotes, so it must not contain one itself.
void rmdir_all(const std::string &dir) {
    if (dir.empty()) return;
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
}

using vorntest::free_port;

TEST(SmppKannel, BearerboxBindsAsTransceiverAndUnbindsAtStop) {
    REQUIRE_PROGRAM("bearerbox");
    std::string dir = tempdir();
    std::string users = smpp_test_users("kannel k4nnelpw\n");
    timing_override timing{0, 5, 300, 100};
    std::string text;
    {
        log_lines capture;
        connector_t *c = smpp_test_incoming("smppkannel", users);
        connector_setflags(c, 0, CONNECTOR_F0_LOGPDU);
        int port = smpp_test_port(c);
        std::string conf = dir + "/kannel.conf";
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the fork. The smsc user name and password must match the users file above. The
        // short enquire-link interval makes the keep-alive awaited below come soon.
        std::ofstream(conf) << "group = core\n"
                            << "admin-port = " << free_port() << "\n"
                            << "admin-password = adm1n\n"
                            << "admin-interface = 127.0.0.1\n"
                            << "smsbox-port = " << free_port() << "\n"
                            << "box-allow-ip = 127.0.0.1\n"
                            << "log-file = \"" << dir << "/bearerbox.log\"\n"
                            << "log-level = 0\n\n"
                            << "group = smsbox\n"
                            << "bearerbox-host = 127.0.0.1\n\n"
                            << "group = smsc\n"
                            << "smsc = smpp\n"
                            << "smsc-id = vorn\n"
                            << "host = 127.0.0.1\n"
                            << "port = " << port << "\n"
                            << "transceiver-mode = true\n"
                            << "smsc-username = kannel\n"
                            << "smsc-password = k4nnelpw\n"
                            << "system-type = VMA\n"
                            << "interface-version = 34\n"
                            << "enquire-link-interval = 1\n";
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("bearerbox", "bearerbox", conf.c_str(), static_cast<char *>(nullptr));
            // Reached only when exec fails. _exit leaves without running the exit handlers or
            // flushing the stdio buffers copied from the test process.
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        connectorchild_t *cc = nullptr;
        bool bound = test_wait(
            [&] {
                // Looked up afresh on each poll, since the child may not exist yet when the wait
                // begins.
                cc = connector_getchild(c, 0);
                return cc != nullptr && cc_getstate(cc) == ZUVTHREADSTATE_BOUND &&
                       cc_getbindtype(cc) == BINDTYPE_TRX;
            },
            15000);
        EXPECT_TRUE(bound);
        // Stopped only once its session is up on its side too (its first
        // keep-alive is in its log), so it unbinds rather than just ending.
        bool up = test_wait(
            [&] {
                // Reopened each time to see what was appended; a log not yet created reads as
                // empty.
                std::ifstream in(dir + "/bearerbox.log");
                std::string all((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
                return all.find("enquire_link") != std::string::npos;
            },
            5000);
        EXPECT_TRUE(up);
        kill(pid, SIGTERM);
        int status = 0;
        // Waits up to about 10 seconds, 200 rounds of 50 ms. waitpid gives 0 while the process
        // runs and its pid once reaped, which ends the loop.
        for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; i++) usleep(50000);
        // Gives 0 only if the process is still running; after a successful reap above it gives -1,
        // so a pid no longer ours is not killed.
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        smpp_test_stop(c);
        text = capture.stop();
    }
    // A response carries its request's id with the top bit set, so 0x00000009 is answered by
    // 0x80000009.
    EXPECT_NE(text.find("Read op:0x00000009 (BIND_TRANSCEIVER)"), std::string::npos) << text;
    EXPECT_NE(text.find("Write op:0x80000009 (BIND_TRANSCEIVER_RESP) status:0"), std::string::npos);
    EXPECT_NE(text.find("Read op:0x00000006 (UNBIND)"), std::string::npos);
    EXPECT_NE(text.find("Write op:0x80000006 (UNBIND_RESP) status:0"), std::string::npos);
    // PDU logging is on, yet the bind's password must not show up in the log.
    EXPECT_EQ(text.find("k4nnelpw"), std::string::npos);
    if (!HasFailure())
        rmdir_all(dir);
    else
        fprintf(stderr, "bearerbox files kept in %s\n", dir.c_str());
    rmdir_all(users.substr(0, users.rfind('/')));
}

// Our PDUs, each framed in its own TCP segment to port 2775, dissected by
// tshark: every PDU is recognised and no field is malformed.
TEST(SmppTshark, OurPdusDissectCleanly) {
    REQUIRE_PROGRAM("tshark");
    REQUIRE_PROGRAM("text2pcap");
    std::vector<std::string> pdus;
    // Encodes op, keeps a copy of the bytes and clears op for the next fresh. The length is passed
    // explicitly because PDUs contain zero octets.
    auto add = [&](smpp_op_t *op, int version = 34) {
        vbuf_t out;
        vbuf_init0(&out);
        smpp_op_encode(op, &out, version);
        pdus.emplace_back(vbuf_notnull(&out), static_cast<size_t>(vbuf_length(&out)));
        vbuf_freeptr(&out);
        smpp_op_clear(op);
    };
    smpp_op_t op;
    auto fresh = [&](uint32_t id, int status = 0) {
        smpp_op_init(&op, nullptr, 0);
        // The sequence number follows the count of PDUs stored so far: 1 for the first, 2 for the
        // next. It stays unique as long as each fresh is followed by one add.
        op.header = {0, id, status, static_cast<int32_t>(pdus.size() + 1)};
    };
    fresh(SMPP_BIND_TRANSCEIVER);
    smpp_op_setfield_str(&op, &op.system_id, "esme");
    smpp_op_setfield_str(&op, &op.password, "pw");
    op.interface_version = 0x34;
    op.addr_ton = op.addr_npi = 0;
    add(&op);
    fresh(SMPP_RESP | SMPP_BIND_TRANSCEIVER);
    smpp_op_setfield_str(&op, &op.system_id, "gw");
    op.sc_interface_version = 0x34;
    add(&op);
    for (uint32_t id : {SMPP_SUBMIT_SM, SMPP_DELIVER_SM, SMPP_DATA_SM}) {
        fresh(id);
        smpp_op_setfield_str(&op, &op.sourceaddr, "4611");
        smpp_op_setfield_str(&op, &op.destaddr, "4622");
        op.sourceaddrton = op.sourceaddrnpi = op.destaddrton = op.destaddrnpi = 1;
        op.esm_class = 0;
        op.registered_delivery = 1;
        op.replace_if_present = 0;
        op.data_coding = 0;
        smpp_op_setfield_str(&op, &op.validity_period, "000001000000000R");
        smpp_op_setfield_str(&op, &op.shortmessage, "hello world");
        op.sar_msg_ref_num = 12;
        // Segment 1 of 2: the segment number counts from 1 and may not exceed the total.
        op.sar_total_segments = 2;
        op.sar_segment_seqnum = 1;
        op.sourceport = 80;
        op.destport = 9200;
        op.user_message_reference = 3;
        smpp_op_setfield_str(&op, &op.receipted_message_id, "abc");
        op.message_state2 = 2;
        if (id == SMPP_DATA_SM) smpp_op_setfield_str(&op, &op.message_payload, "payload");
        add(&op);
    }
    fresh(SMPP_RESP | SMPP_SUBMIT_SM);
    smpp_op_setfield_str(&op, &op.messageid, "12345");
    add(&op);
    // A response with a non-zero status, to cover the error text as an optional parameter.
    fresh(SMPP_RESP | SMPP_DATA_SM, 0x45);
    smpp_op_setfield_str(&op, &op.additional_status_info_text, "no route");
    add(&op);
    fresh(SMPP_QUERY_SM);
    smpp_op_setfield_str(&op, &op.messageid, "12345");
    op.sourceaddrton = op.sourceaddrnpi = 1;
    add(&op);
    fresh(SMPP_RESP | SMPP_QUERY_SM);
    smpp_op_setfield_str(&op, &op.messageid, "12345");
    op.message_state = 2;
    add(&op);
    fresh(SMPP_CANCEL_SM);
    smpp_op_setfield_str(&op, &op.messageid, "12345");
    op.sourceaddrton = op.sourceaddrnpi = op.destaddrton = op.destaddrnpi = 1;
    add(&op);
    fresh(SMPP_REPLACE_SM);
    smpp_op_setfield_str(&op, &op.messageid, "12345");
    op.sourceaddrton = op.sourceaddrnpi = 1;
    op.registered_delivery = 0;
    smpp_op_setfield_str(&op, &op.shortmessage, "new");
    add(&op);
    // These have no body fields to set, so each is encoded from its header alone.
    for (uint32_t id : {SMPP_ENQUIRE_LINK, SMPP_UNBIND, SMPP_GENERIC_NACK}) {
        fresh(id, id == SMPP_GENERIC_NACK ? 3 : 0);
        add(&op);
    }

    std::string dir = tempdir();
    {
        std::ofstream hex(dir + "/pdus.txt");
        char line[32];
        for (const auto &p : pdus) {
            for (size_t i = 0; i < p.size(); i++) {
                // text2pcap starts a new packet whenever the offset returns to 0, which keeps the
                // PDUs apart. A PDU of 20 octets gives two lines, at offsets 000000 and 000010.
                if (i % 16 == 0) {
                    snprintf(line, sizeof line, "%s%06zx", i ? "\n" : "", i);
                    hex << line;
                }
                // Without the cast a negative char would be sign-extended, and 0x80 would print as
                // ffffff80.
                snprintf(line, sizeof line, " %02x", static_cast<unsigned char>(p[i]));
                hex << line;
            }
            hex << "\n";
        }
    }
    // -T puts a made-up TCP header before each packet, from port 40000 to 2775, the port that
    // tshark is told below to decode as SMPP.
    std::string cmd = "text2pcap -q -T 40000,2775 '" + dir + "/pdus.txt' '" + dir + "/pdus.pcap'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    cmd = "tshark -n -r '" + dir + "/pdus.pcap' -d tcp.port==2775,smpp -V 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    size_t frames = 0, pos = 0;
    while ((pos = out.find("Short Message Peer to Peer", pos)) != std::string::npos) {
        frames++;
        // Steps past the start of this match; otherwise find would return the same place forever.
        pos++;
    }
    // A lower bound, so the phrase may turn up more than once for a PDU.
    EXPECT_GE(frames, pdus.size()) << out;
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    // The bracket is left open because tshark prints the group after the severity.
    EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
    EXPECT_NE(out.find("Submit_sm"), std::string::npos) << out;
    rmdir_all(dir);
}

}  // namespace
