// ucp_support: byte fixtures of the UCP tests, written independently of the
// codec so that each checks the other: whole records with their checksum,
// and records taken apart into header and fields.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace ucptest {

constexpr char STX = '\x02';
constexpr char ETX = '\x03';

inline std::string checksum(const std::string &text) {
    unsigned sum = 0;
    for (unsigned char c : text) sum += c;
    char out[3];
    snprintf(out, sizeof out, "%02X", sum & 0xFF);
    return out;
}

// STX, header with LEN = data + 16 (or len when given), data, checksum, ETX.
inline std::string record(int trn, char o_r, int ot, const std::string &data, int len = -1) {
    char head[32];
    snprintf(head, sizeof head, "%02d/%05d/%c/%02d/", trn,
             len >= 0 ? len : static_cast<int>(data.size()) + 16, o_r, ot);
    std::string body = head + data;
    return std::string(1, STX) + body + checksum(body) + std::string(1, ETX);
}

// n empty fields.
inline std::string empty_fields(int n) {
    return std::string(static_cast<size_t>(n), '/');
}

struct parsed_t {
    bool ok = false;  // framing, LEN and checksum right
    int trn = -1;
    char o_r = 0;
    int ot = -1;
    std::string data;
    std::vector<std::string> fields;  // data split at "/" (the last "/" ends the last field)
};

inline parsed_t parse(const std::string &rec) {
    parsed_t p;
    if (rec.size() < 17 || rec.front() != STX || rec.back() != ETX) return p;
    std::string inner = rec.substr(1, rec.size() - 2);
    std::string body = inner.substr(0, inner.size() - 2);
    if (checksum(body) != inner.substr(inner.size() - 2)) return p;
    int len = 0;
    if (sscanf(body.c_str(), "%2d/%5d/%c/%2d/", &p.trn, &len, &p.o_r, &p.ot) != 4) return p;
    if (len != static_cast<int>(inner.size())) return p;
    p.data = body.substr(14);
    size_t start = 0, slash;
    while ((slash = p.data.find('/', start)) != std::string::npos) {
        p.fields.push_back(p.data.substr(start, slash - start));
        start = slash + 1;
    }
    p.ok = start == p.data.size();
    return p;
}

inline std::string hex(const std::string &s) {
    std::string out;
    char b[3];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

}  // namespace ucptest
