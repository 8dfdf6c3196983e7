// smpp_support: byte fixtures of the SMPP tests.
#pragma once
#include <cstdint>
#include <string>

namespace smpptest {

// Big-endian integer of n octets.
inline std::string be(uint32_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; i--) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}
inline std::string cstr(const std::string &s) {
    return s + std::string(1, '\0');
}
inline std::string oct(int v) {
    return std::string(1, static_cast<char>(v));
}
inline std::string tlv(int tag, const std::string &value) {
    return be(tag, 2) + be(static_cast<uint32_t>(value.size()), 2) + value;
}
// A whole PDU: header with command_length = 16 + body (or the length given).
inline std::string pdu(uint32_t command_id, uint32_t status, uint32_t trn, const std::string &body,
                       int64_t length = -1) {
    uint32_t len =
        length >= 0 ? static_cast<uint32_t>(length) : static_cast<uint32_t>(16 + body.size());
    return be(len, 4) + be(command_id, 4) + be(status, 4) + be(trn, 4) + body;
}
// The mandatory part of a submit_sm with the given text.
inline std::string submit_body(const std::string &from, const std::string &to,
                               const std::string &text, int esm = 0, int dcs = 0) {
    return cstr("") + oct(1) + oct(1) + cstr(from) + oct(1) + oct(1) + cstr(to) + oct(esm) +
           oct(0) + oct(0) + cstr("") + cstr("") + oct(1) + oct(0) + oct(dcs) + oct(0) +
           oct(static_cast<int>(text.size())) + text;
}

}  // namespace smpptest
