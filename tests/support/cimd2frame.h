// cimd2frame: a CIMD2 operation as a raw client writes it in the standard
// framing (STX, the body, the checksum over both in two hex digits, ETX),
// for the tests that speak to a CIMD2 server from plain sockets, and the
// parameters of a frame it reads back.
#pragma once

#include <cstdio>
#include <string>

// body: "op:trn<TAB>" and the parameters, each ending in TAB.
inline std::string cimd2_frame(const std::string &body) {
    std::string s = "\x02" + body;
    unsigned sum = 0;
    for (unsigned char c : s) sum += c;
    char cs[3];
    snprintf(cs, sizeof cs, "%02X", sum & 0xFF);
    return s + cs + "\x03";
}

// The value of parameter code ("060") in a frame, "" when absent.
inline std::string cimd2_param(const std::string &frame, const std::string &code) {
    size_t at = frame.find("\t" + code + ":");
    if (at == std::string::npos) return "";
    at += code.size() + 2;
    return frame.substr(at, frame.find('\t', at) - at);
}
