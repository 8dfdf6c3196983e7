// The node endpoint of tests/peers/httpecho as a test's child process: its
// answer rules, the requests it recorded, and tshark's reading of them.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "node_peer.h"
#include "support/wapdecode.h"

namespace httpecho {

inline bool available() {
    return system("command -v node >/dev/null 2>&1") == 0;
}

// A string field of one of the endpoint's lines (its values hold no
// escapes: hex, paths and names).
inline std::string field(const std::string &line, const std::string &key) {
    const std::string k = "\"" + key + "\":\"";
    const size_t at = line.find(k);
    if (at == std::string::npos) return "";
    const size_t end = line.find('"', at + k.size());
    return line.substr(at + k.size(),
                       end == std::string::npos ? std::string::npos : end - at - k.size());
}

inline std::string unhex(const std::string &h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

struct request_t {
    std::string method, url, raw, body;
};

class endpoint_t {
public:
    explicit endpoint_t(bool quiet = false) {
        std::vector<std::string> args = {"--port", "0"};
        if (quiet) args.push_back("--quiet");
        peer_ = std::make_unique<node_peer>("httpecho/httpecho.cjs", args);
        const std::string l = peer_->wait_for("\"ev\":\"listening\"", 10000);
        const size_t at = l.find("\"port\":");
        if (at != std::string::npos) port_ = atoi(l.c_str() + at + 7);
    }
    ~endpoint_t() { peer_->stop(); }
    int port() const { return port_; }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Adds an answer rule (a JSON object, tests/peers/httpecho) and waits
    // until the endpoint has it.
    bool rule(const std::string &json) {
        const size_t before = peer_->count("\"ev\":\"rule\"");
        if (!peer_->send(json)) return false;
        for (int i = 0; i < 200; i++) {
            if (peer_->count("\"ev\":\"rule\"") > before) return true;
            usleep(10000);
        }
        return false;
    }

    std::vector<request_t> requests() {
        std::vector<request_t> out;
        for (const auto &l : peer_->lines()) {
            if (l.find("\"ev\":\"request\"") == std::string::npos) continue;
            out.push_back({field(l, "method"), field(l, "url"), unhex(field(l, "raw")),
                           unhex(field(l, "body"))});
        }
        return out;
    }
    // Waits until n requests arrived (or ms passed).
    std::vector<request_t> wait_requests(size_t n, int ms) {
        for (int waited = 0;; waited += 10) {
            auto r = requests();
            if (r.size() >= n || waited >= ms) return r;
            usleep(10000);
        }
    }

private:
    std::unique_ptr<node_peer> peer_;
    int port_ = 0;
};

inline bool have_tshark() {
    return wapdecode::have_program("tshark") && wapdecode::have_program("text2pcap");
}

// tshark's reading of requests as one client's TCP stream to port 80 (the
// port its HTTP dissector takes): the detail tree of the HTTP and JSON
// layers, then per request the line "fields:" with method, URI, content
// type, content length and host separated by '|'.
inline std::string dissect(const std::vector<request_t> &reqs) {
    char tmpl[] = "/tmp/vorn-httpecho-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return "mkdtemp failed";
    const std::string dir = tmpl;
    {
        std::ofstream f(dir + "/r.txt");
        for (const auto &r : reqs) {
            f << "I\n";
            for (size_t off = 0; off < r.raw.size(); off += 16) {
                char line[32];
                snprintf(line, sizeof line, "%06zx", off);
                f << line;
                for (size_t i = off; i < off + 16 && i < r.raw.size(); i++) {
                    snprintf(line, sizeof line, " %02x", static_cast<unsigned char>(r.raw[i]));
                    f << line;
                }
                f << "\n";
            }
        }
    }
    std::string out;
    const std::string pcap = dir + "/r.pcap";
    if (system(("text2pcap -q -D -T 40080,80 '" + dir + "/r.txt' '" + pcap + "'").c_str()) != 0)
        out = "text2pcap failed\n";
    out += wapdecode::run("tshark -n -r '" + pcap + "' -V -O http,json 2>&1");
    const std::string fields = wapdecode::run(
        "tshark -n -r '" + pcap +
        "' -Y http.request -T fields -E separator='|' -e http.request.method -e "
        "http.request.uri -e http.content_type -e http.content_length_header -e http.host 2>&1");
    size_t start = 0;
    while (start < fields.size()) {
        size_t nl = fields.find('\n', start);
        if (nl == std::string::npos) nl = fields.size();
        out += "fields:" + fields.substr(start, nl - start) + "\n";
        start = nl + 1;
    }
    system(("rm -rf '" + dir + "'").c_str());
    return out;
}

}  // namespace httpecho

// Skips a test without node; under VORN_REQUIRE_PEERS (scripts/test.sh) it
// fails instead.
#define REQUIRE_HTTPECHO()                                                   \
    do {                                                                     \
        if (!httpecho::available()) {                                        \
            if (getenv("VORN_REQUIRE_PEERS") != nullptr)                     \
                FAIL() << "node is missing: it runs tests/peers/httpecho";   \
            GTEST_SKIP() << "node is missing: it runs tests/peers/httpecho"; \
        }                                                                    \
    } while (0)
