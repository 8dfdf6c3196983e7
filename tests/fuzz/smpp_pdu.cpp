// Fuzz target: whole SMPP PDUs from the network, header included, decoded
// as the reader does on 3.3 and 3.4 sessions. Beyond the sanitizers it
// checks what the session relies on: the decoder never reads past the body
// the header announces, every record prints its log line, and a decoded
// message re-encodes to a body that decodes again with the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocols/smpp/smpp.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void one(const uint8_t *data, size_t size, int version) {
    if (size < SMPP_HEADER_LEN) return;
    smpp_header_t h;
    smpp_parse_header(data, &h);
    if (h.datalen < 0 || h.datalen > SMPP_MAX_BODY) return;
    // Only the octets the header announces are the body; the rest is the
    // next PDU, which the decoder must never see.
    size_t avail = size - SMPP_HEADER_LEN;
    size_t body = static_cast<size_t>(h.datalen) < avail ? static_cast<size_t>(h.datalen) : avail;
    char buf[SMPP_READ_BUFFER + 2];
    smpp_op_t op;
    smpp_op_init(&op, buf, sizeof buf);
    op.header = h;
    vbuf_append2(&op.data, data + SMPP_HEADER_LEN, static_cast<int>(body));
    int rc = smpp_decode_body(&op, version);
    vbuf_t a, b, c;
    vbuf_init0(&a);
    vbuf_init0(&b);
    vbuf_init0(&c);
    smpp_pdu_texts(&op.header, &op, 0, &a, &b, &c);
    vbuf_freeptr(&a);
    vbuf_freeptr(&b);
    vbuf_freeptr(&c);
    if (rc == 0 && (h.command_id == SMPP_SUBMIT_SM || h.command_id == SMPP_DELIVER_SM ||
                    h.command_id == SMPP_DATA_SM)) {
        std::string text(vbuf_notnull(&op.shortmessage), vbuf_length(&op.shortmessage));
        std::string payload(vbuf_notnull(&op.message_payload), vbuf_length(&op.message_payload));
        vbuf_t out;
        vbuf_init0(&out);
        smpp_op_encode(&op, &out, version);
        smpp_op_t again;
        smpp_op_init(&again, nullptr, 0);
        smpp_parse_header(reinterpret_cast<const unsigned char *>(vbuf_notnull(&out)),
                          &again.header);
        vbuf_append2(&again.data, vbuf_notnull(&out) + SMPP_HEADER_LEN,
                     vbuf_length(&out) - SMPP_HEADER_LEN);
        check(again.header.datalen == vbuf_length(&out) - SMPP_HEADER_LEN);
        check(smpp_decode_body(&again, version) == 0);
        if (h.command_id != SMPP_DATA_SM)
            check(std::string(vbuf_notnull(&again.shortmessage),
                              vbuf_length(&again.shortmessage)) == text);
        if (version > 33 && payload.size() <= 0xFFFF)
            check(std::string(vbuf_notnull(&again.message_payload),
                              vbuf_length(&again.message_payload)) == payload);
        smpp_op_clear(&again);
        vbuf_freeptr(&out);
    }
    smpp_op_clear(&op);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    one(data, size, 33);
    one(data, size, 34);
    return 0;
}
