// How long a receipt stays in the gateway on its way to a bound client,
// read from the gateway's own event lines: from RECEIVE OK (dlr) on the
// outgoing connector to SEND OK (dlr) on the incoming one. DLR_DELAY holds
// it (1 s by default); with DLR_DELAY=0 it leaves as soon as it is matched,
// woken by its arrival rather than found by the next periodic look.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <sstream>

#include "relay_fixture.h"

using relaytest::RelayFixture;

namespace {

// Seconds (with microseconds) of an event line's time stamp, -1 when the
// line has none.
double stamp_of(const std::string &line) {
    std::tm tm{};
    long usec = 0;
    if (sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%ld", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
               &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &usec) != 7)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(timegm(&tm)) + static_cast<double>(usec) / 1e6;
}

// The time stamps of the lines with the event, by the message id the
// receipt reports on (keyword 140).
std::map<std::string, double> receipt_lines(const std::string &text, const std::string &event) {
    std::map<std::string, double> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (l.find(event) == std::string::npos) continue;
        size_t at = l.find(" 140:");
        if (at == std::string::npos) continue;
        at += 5;
        out[l.substr(at, l.find(' ', at) - at)] = stamp_of(l);
    }
    return out;
}

class ReceiptDelay : public RelayFixture {
protected:
    // Sends count messages one after the other, each once the receipt of
    // the one before has arrived; the spans of their receipts in the
    // gateway, in seconds. round_trips, when given, gets each message's time
    // from its submit to its receipt as the client sees it.
    std::vector<double> spans(int count, std::vector<double> *round_trips = nullptr) {
        start_sink({"--receipts"});
        start_daemon();
        auto c = client();
        for (int i = 0; i < count; i++) {
            const size_t before = c->lines().size();
            const auto sent_at = std::chrono::steady_clock::now();
            c->send(R"({"cmd":"submit","ref":)" + std::to_string(i) +
                    R"(,"pdu":{"source_addr":"4915100000001","destination_addr":"4917200000002",)"
                    R"("registered_delivery":1,"short_message_hex":"6869"}})");
            std::string receipt = c->wait_for_after(before, "\"ev\":\"deliver_sm\"", 20000);
            EXPECT_FALSE(receipt.empty()) << "no receipt for message " << i;
            if (receipt.empty()) return {};
            if (round_trips != nullptr)
                round_trips->push_back(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - sent_at)
                        .count());
        }
        stop_daemon();
        const auto received = receipt_lines(vornd_test::read_file(sb->dir() + "/log/connector.out"),
                                            "RECEIVE OK (dlr)");
        const auto sent =
            receipt_lines(vornd_test::read_file(sb->dir() + "/log/connector.in"), "SEND OK (dlr)");
        std::vector<double> out;
        for (const auto &[id, at] : sent)
            if (auto r = received.find(id); r != received.end()) out.push_back(at - r->second);
        EXPECT_EQ(out.size(), static_cast<size_t>(count));
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST_F(ReceiptDelay, ZeroDelayGoesOutAsSoonAsMatched) {
    REQUIRE_SMPP_PEER();
    configure("", "", "CONNECTOR_LOGLEVEL=INFO\nDLR_DELAY=0\n");
    const std::vector<double> s = spans(10);
    ASSERT_FALSE(s.empty());
    // A receipt left waiting for the next look (at most a second later)
    // would put the median near half a second.
    EXPECT_LT(s[s.size() / 2], 0.25) << "median of " << s.size();
}

TEST_F(ReceiptDelay, DefaultDelayHoldsOneSecond) {
    REQUIRE_SMPP_PEER();
    configure("", "", "CONNECTOR_LOGLEVEL=INFO\n");
    std::vector<double> round_trips;
    const std::vector<double> s = spans(2, &round_trips);
    ASSERT_FALSE(s.empty());
    // The hold counts from the making of the report message, which comes
    // before its RECEIVE line by as long as storing the receipt takes (a
    // loaded disk's syncs: a quarter of a second and more), so the span
    // between the lines can be shorter than the hold. The client's own
    // round trip holds the whole hold: its receipt is made after its submit
    // was sent.
    ASSERT_EQ(round_trips.size(), 2u);
    EXPECT_GE(*std::min_element(round_trips.begin(), round_trips.end()), 1.0);
}
