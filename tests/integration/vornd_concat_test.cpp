// Long messages that two instances of one outgoing connector split at the
// same time: every message gets a concatenation reference of its own, so a
// phone never joins the parts of two messages. Two clients submit at once;
// an npm smpp SMS centre shows every part as it arrived.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "node_peer.h"
#include "relay_fixture.h"

namespace {

using relaytest::jget;

int hexval(char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

std::string unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(hexval(hex[i]) * 16 + hexval(hex[i + 1]));
    return out;
}

// The concatenation reference of a part (8 or 16 bits, -1 without one) and
// its text after the header.
struct part_t {
    long ref = -1;
    std::string text;
};

part_t split_part(const std::string &octets) {
    part_t p;
    if (octets.empty()) return p;
    const size_t udhl = static_cast<unsigned char>(octets[0]);
    for (size_t i = 1; i + 1 < 1 + udhl && i + 1 < octets.size();) {
        const int iei = static_cast<unsigned char>(octets[i]);
        const size_t len = static_cast<unsigned char>(octets[i + 1]);
        if (iei == 0x00 && len == 3 && i + 2 < octets.size())
            p.ref = static_cast<unsigned char>(octets[i + 2]);
        if (iei == 0x08 && len == 4 && i + 3 < octets.size())
            p.ref = static_cast<unsigned char>(octets[i + 2]) * 256 +
                    static_cast<unsigned char>(octets[i + 3]);
        i += 2 + len;
    }
    if (1 + udhl <= octets.size()) p.text = octets.substr(1 + udhl);
    return p;
}

class ConcatRefs : public relaytest::RelayFixture {};

TEST_F(ConcatRefs, TwoInstancesNeverShareAReference) {
    REQUIRE_SMPP_PEER();
    constexpr int CLIENTS = 2, PER_CLIENT = 20;
    vornd_test::write_file(sb->dir() + "/users", user + " " + password + "\n");
    sb->write_config(
        "LOGLEVEL=INFO\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
        std::to_string(in_port) +
        "\nUSERS=users\nINSTANCES=4\nROUTE=out\n>\n"
        "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
        std::to_string(sink_port) +
        "\nUSERNAME=vorn\nPASSWORD=sinkpw\nINSTANCES=2\nSTATIC=1\nWINDOWSIZE=10\n"
        "RETRYTIME=1\nMAXFAILEDCONNECTS=0\n>\n");
    start_sink();
    start_daemon();
    ASSERT_TRUE(vornd_test::wait_until([&] { return sink->count("\"ev\":\"bind\"") == 2; }, 10000))
        << "both sessions of the outgoing connector bind at start";
    std::vector<std::unique_ptr<node_peer>> clients;
    for (int c = 0; c < CLIENTS; c++) clients.push_back(client());
    // Message m is 300 characters of two letters of its own: two parts, each
    // telling by its letters which message it belongs to.
    auto letters = [](int m) {
        return std::string(1, static_cast<char>('A' + m / 26)) + static_cast<char>('a' + m % 26);
    };
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < PER_CLIENT; i++)
        for (int c = 0; c < CLIENTS; c++) {
            const int m = i * CLIENTS + c;
            std::string hex;
            for (int k = 0; k < 150; k++)
                for (char ch : letters(m)) {
                    hex += digits[static_cast<unsigned char>(ch) >> 4];
                    hex += digits[ch & 0xf];
                }
            ASSERT_TRUE(clients[c]->send(
                "{\"cmd\":\"submit\",\"ref\":" + std::to_string(m) +
                ",\"pdu\":{\"source_addr\":\"4711\",\"destination_addr\":\"49170" +
                std::to_string(m) + "\",\"message_payload_hex\":\"" + hex + "\"}}"));
        }
    for (auto &cl : clients)
        EXPECT_TRUE(vornd_test::wait_until(
            [&] { return cl->count("\"ev\":\"submit_sm_resp\"") == PER_CLIENT; }, 20000));
    const size_t parts = 2 * CLIENTS * PER_CLIENT;
    ASSERT_TRUE(
        vornd_test::wait_until([&] { return sink->count("\"ev\":\"submit_sm\"") == parts; }, 30000))
        << sink->count("\"ev\":\"submit_sm\"") << " parts arrived";

    std::map<std::string, std::set<long>> refs_of;  // message letters -> references
    std::map<long, std::set<std::string>> owners;   // reference -> message letters
    for (const std::string &line : sink->lines()) {
        if (line.find("\"ev\":\"submit_sm\"") == std::string::npos) continue;
        part_t p = split_part(unhex(jget(line, "short_message_hex")));
        ASSERT_GE(p.ref, 0) << line;
        const std::set<char> chars(p.text.begin(), p.text.end());
        const std::string key(chars.begin(), chars.end());
        refs_of[key].insert(p.ref);
        owners[p.ref].insert(key);
    }
    EXPECT_EQ(refs_of.size(), static_cast<size_t>(CLIENTS * PER_CLIENT));
    for (const auto &[key, refs] : refs_of) EXPECT_EQ(refs.size(), 1u) << key;
    for (const auto &[ref, keys] : owners) EXPECT_EQ(keys.size(), 1u) << "reference " << ref;
    for (auto &cl : clients) cl->stop();
    // A ThreadSanitizer build reports a counter advanced without its lock,
    // and its daemon then ends with a status of its own.
    kill(daemon, SIGTERM);
    EXPECT_EQ(sb->wait_exit(daemon, 20000), 0);
    daemon = -1;
    EXPECT_EQ(vornd_test::read_file(sb->dir() + "/fg.err").find("ThreadSanitizer"),
              std::string::npos);
}

}  // namespace
