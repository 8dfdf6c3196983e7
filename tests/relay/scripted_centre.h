// scripted_centre: an SMS centre speaking UCP or CIMD2 to vornd's outgoing
// connector, on the scripted peer (tests/core/support/scriptpeer.h). It
// acknowledges the login, keep-alives and other operations, answers each
// submit with an id of its own (its time stamp) or holds the answer back
// until told, and sends the delivered report of an id on request, giving
// back the gateway's answer to it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "scriptpeer.h"
#include "ucp_support.h"
#include "vornd_harness.h"

namespace relaytest {

class scripted_centre {
public:
    enum protocol_t { UCP, CIMD2 };

    explicit scripted_centre(protocol_t p) : p_(p) {
        peer_.set_records('\x02', '\x03');
        peer_.set_responder([this](const std::string &rec) { return answer(rec); });
    }

    int port() const { return peer_.port(); }
    // The connector key PROTOCOL of a centre of that kind.
    static const char *name(protocol_t p) { return p == UCP ? "UCP" : "CIMD2"; }
    const char *protocol() const { return name(p_); }

    // Submits are answered at once (false), or only by answer_held (true).
    void hold_answers(bool hold) {
        std::lock_guard<std::mutex> g(m_);
        hold_ = hold;
    }
    // The ids given so far, a submit's even when its answer is held back.
    std::vector<std::string> ids() {
        std::lock_guard<std::mutex> g(m_);
        std::vector<std::string> out;
        for (const submit_t &s : submits_) out.push_back(s.id);
        return out;
    }
    // Waits for n submits; their ids.
    std::vector<std::string> wait_ids(size_t n, int ms) {
        vornd_test::wait_until([&] { return ids().size() >= n; }, ms);
        return ids();
    }
    // Sends the answers held back so far.
    void answer_held() {
        std::vector<std::string> out;
        {
            std::lock_guard<std::mutex> g(m_);
            for (submit_t &s : submits_)
                if (!s.answered) {
                    s.answered = true;
                    out.push_back(s.answer);
                }
        }
        for (const std::string &a : out) peer_.send_raw(a);
    }

    // Sends the delivered report of id (a message from source to dest); the
    // gateway's answer: 0 taken, else its error code; -1 when none came
    // within ms.
    long report(const std::string &id, const std::string &source, const std::string &dest,
                int ms = 10000) {
        const size_t mark = peer_.lines().size();
        int trn = 0;
        {
            std::lock_guard<std::mutex> g(m_);
            trn = next_trn_;
            next_trn_ = next_trn_ % 98 + 2;  // even: the gateway's own are odd
        }
        if (p_ == UCP) {
            // AdC, OAdC, SCTS, Dst 0, Rsn 000, DSCTS: the fields the gateway
            // writes in its own notifications.
            std::vector<std::string> f(33);
            f[0] = source;
            f[1] = dest;
            f[14] = id;
            f[15] = "0";
            f[16] = "000";
            f[17] = "010124120100";
            std::string data;
            for (const std::string &v : f) data += v + "/";
            peer_.send_raw(ucptest::record(trn, 'O', 53, data));
        } else {
            char head[32];
            snprintf(head, sizeof head, "23:%03d\t", trn);
            peer_.send_raw(frame(std::string(head) + "021:" + dest + "\t023:" + source +
                                 "\t060:" + id + "\t061:4\t062:0\t063:240101120100\t"));
        }
        long result = -1;
        vornd_test::wait_until(
            [&] {
                const std::vector<peer_line_t> lines = peer_.lines();
                for (size_t i = mark; i < lines.size(); i++)
                    if (answer_to(lines[i].text, trn, &result)) return true;
                return false;
            },
            ms);
        return result;
    }

private:
    struct submit_t {
        std::string id, answer;
        bool answered;
    };

    static std::string frame(const std::string &body) {
        const std::string s = "\x02" + body;
        unsigned sum = 0;
        for (unsigned char c : s) sum += c;
        char cs[16];
        snprintf(cs, sizeof cs, "%02X", sum & 0xFF);
        return s + cs + "\x03";
    }
    // The value of a CIMD2 parameter ("021:"), "" when absent.
    static std::string param(const std::string &rec, const std::string &code) {
        size_t at = rec.find("\t" + code + ":");
        if (at == std::string::npos) return "";
        at += code.size() + 2;
        return rec.substr(at, rec.find('\t', at) - at);
    }
    // Whether rec is the gateway's answer to the report sent as trn, with
    // its result.
    bool answer_to(const std::string &rec, int trn, long *result) const {
        if (p_ == UCP) {
            const ucptest::parsed_t p = ucptest::parse(rec);
            if (!p.ok || p.o_r != 'R' || p.ot != 53 || p.trn != trn || p.fields.empty())
                return false;
            *result = p.fields[0] == "A" ? 0 : strtol(p.fields.at(1).c_str(), nullptr, 10);
            return true;
        }
        int op = 0, n = 0;
        if (sscanf(rec.c_str(), "\x02%d:%d", &op, &n) != 2 || op != 73 || n != trn) return false;
        const std::string ec = param(rec, "900");
        *result = ec.empty() ? 0 : strtol(ec.c_str(), nullptr, 10);
        return true;
    }
    std::string answer(const std::string &rec) {
        std::string out, id;
        if (p_ == UCP) {
            const ucptest::parsed_t p = ucptest::parse(rec);
            if (!p.ok || p.o_r != 'O') return "";
            if (p.ot != 51) return ucptest::record(p.trn, 'R', p.ot, "A//");
            id = next_id();
            out = ucptest::record(p.trn, 'R', 51, "A//" + p.fields.at(0) + ":" + id + "/");
        } else {
            int op = 0, n = 0;
            if (sscanf(rec.c_str(), "\x02%d:%d", &op, &n) != 2 || op >= 50) return "";
            char head[32];
            snprintf(head, sizeof head, "%02d:%03d\t", op + 50, n);
            if (op != 3) return frame(head);
            id = next_id();
            out = frame(std::string(head) + "021:" + param(rec, "021") + "\t060:" + id + "\t");
        }
        std::lock_guard<std::mutex> g(m_);
        submits_.push_back({id, out, !hold_});
        return hold_ ? "" : out;
    }
    // A time stamp of its own for every submit.
    std::string next_id() {
        std::lock_guard<std::mutex> g(m_);
        char id[32];
        snprintf(id, sizeof id, "2401011%05d", ++ids_given_);
        return id;
    }

    const protocol_t p_;
    scriptpeer_t peer_;
    std::mutex m_;  // guards every field below
    bool hold_ = false;
    std::vector<submit_t> submits_;
    int ids_given_ = 0;
    int next_trn_ = 2;
};

}  // namespace relaytest
