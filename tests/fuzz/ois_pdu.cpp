// Fuzz target: bytes from the network read as OIS operations: the first 10
// bytes as a header, the rest as the body of every operation kind with a
// table (the header's own kind first), each parsed operation printed as its
// PDU-log texts and encoded again; the whole input also unescaped as a text.
// Beyond the sanitizers it checks that a body that parses encodes again
// into an operation whose header frames its body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocols/ois/ois.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void try_body(int vorn_op, const ois_header_t &h, const uint8_t *body, int len) {
    ois_op_t op;
    ois_op_init(&op, nullptr, 0);
    op.header = h;
    op.header.vorn_op = static_cast<int16_t>(vorn_op);
    op.header.result = vorn_op >= OIS_RESP ? 1 : 0;
    op.header.operation = static_cast<char>(vorn_op % OIS_RESP);
    vbuf_append2(&op.data, body, len);
    if (ois_parse_data(nullptr, &op) == 0) {
        vbuf_t a, b, c, out;
        for (vbuf_t *v : {&a, &b, &c, &out}) vbuf_init0(v);
        ois_pdu_texts(&op, &a, &b, &c);
        ois_encode_pdu(&op, &out);
        check(vbuf_length(&out) >= OIS_HEADER_LEN);
        ois_header_t back;
        ois_parse_header(reinterpret_cast<const unsigned char *>(vbuf_notnull(&out)), &back);
        check(back.datalen + OIS_HEADER_LEN == vbuf_length(&out));
        for (vbuf_t *v : {&a, &b, &c, &out}) vbuf_freeptr(v);
    }
    ois_op_clear(&op);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 70000) return 0;
    const int len = static_cast<int>(size);
    vbuf_t text;
    vbuf_init0(&text);
    ois_decode_message(data, len, &text);
    vbuf_freeptr(&text);
    if (len < OIS_HEADER_LEN) return 0;
    ois_header_t h;
    ois_parse_header(data, &h);
    const uint8_t *body = data + OIS_HEADER_LEN;
    const int blen = len - OIS_HEADER_LEN;
    try_body(h.vorn_op, h, body, blen);
    static const int kinds[] = {OIS_SUBMITSM,
                                OIS_DELIVERSM,
                                OIS_LOGIN,
                                OIS_SUBMITSM + OIS_RESP,
                                OIS_EXTSUBMITSM + OIS_RESP,
                                OIS_DELIVERSM + OIS_RESP,
                                OIS_LOGIN + OIS_RESP};
    for (int k : kinds) try_body(k, h, body, blen);
    return 0;
}
