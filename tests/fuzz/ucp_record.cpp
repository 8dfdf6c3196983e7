// Fuzz target: bytes from the network read as UCP records by the session's
// reader over a memory connection (a socket pair), each record then decoded
// and printed as its PDU-log line, its extra services read into a message,
// and the whole input also decoded as the data part of every record kind.
// Beyond the sanitizers it checks what the session relies on: the reader
// ends (no hang, no endless loop on a closed connection) and a record that
// decodes encodes again into one that frames.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/connector/connector.h"
#include "core/send/connector_connect.h"
#include "core/queue/qeutil.h"
#include "foundation/io.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "protocols/ucp/ucp.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

connectorchild_t *instance() {
    static connectorchild_t *cc = [] {
        qsp_init_options();
        connector_init();
        ucp_timing.record_idle_tenths = 1;
        connector_t *c = connector_create("fuzz");
        return connectorchild_create(c, 0);
    }();
    return cc;
}

void texts(const ucp_op_t *op) {
    vbuf_t a, b, c;
    vbuf_init0(&a);
    vbuf_init0(&b);
    vbuf_init0(&c);
    ucp_pdu_texts(op, 0, &a, &b, &c);
    vbuf_freeptr(&a);
    vbuf_freeptr(&b);
    vbuf_freeptr(&c);
}

void extra_services(const vbuf_t *xser) {
    QE *qe = qe_create();
    ucp_xser_parse(nullptr, qe, vbuf_notnull(xser), vbuf_length(xser), nullptr);
    vbuf_t out;
    vbuf_init0(&out);
    ucp_xser_add_extra(&out, qe);
    vbuf_freeptr(&out);
    qe_free2(qe, 0);
}

// The field parsing the server side applies to what a client sent.
void client_fields(connectorchild_t *cc, ucp_op_t *op) {
    const time_t now = 1700000000;
    if (vbuf_length(&op->field_vp) > 0) ucp_parsevp(cc, vbuf_tostring(&op->field_vp), now);
    if (vbuf_length(&op->field_ddt) > 0) ucp_parsevp(cc, vbuf_tostring(&op->field_ddt), now);
    vbuf_t out;
    vbuf_init0(&out);
    if (vbuf_length(&op->field_oadc) > 0)
        ucp_decode_alphanumeric(vbuf_notnull(&op->field_oadc), vbuf_length(&op->field_oadc), &out);
    if (vbuf_length(&op->field_nadc) > 0) {
        if (ucp_nadc_to_address(vbuf_tostring(&op->field_nadc), &out) == 1)
            check(vbuf_length(&out) >= 9);
    }
    vbuf_freeptr(&out);
    if (vbuf_length(&op->field_otoa) > 0) ucp_otoa2ton(vbuf_tostring(&op->field_otoa), nullptr);
}

// A decoded record encodes again into a record of the same kind.
void reencode(ucp_op_t *op) {
    vbuf_t out;
    vbuf_init0(&out);
    const bool result = op->header.o_r == 'R';
    if (ucp_op_encode(op, &out, result ? 1 : 0) == 0) {
        check(vbuf_length(&out) >= UCP_LEN_OVERHEAD + 2);
        check(vbuf_notnull(&out)[0] == UCP_STX);
        check(vbuf_notnull(&out)[vbuf_length(&out) - 1] == UCP_ETX);
        ucp_header_t h;
        check(ucp_parse_header(nullptr, vbuf_notnull(&out) + 1, &h) == 0);
        check(h.datalen == vbuf_length(&out) - 2);
    }
    vbuf_freeptr(&out);
}

void read_all(const uint8_t *data, size_t size) {
    connectorchild_t *cc = instance();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    // The socket holds the whole input: the reader never waits for a writer.
    size_t off = 0;
    while (off < size) {
        ssize_t n = send(sv[1], data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    close(sv[1]);
    connector_arm_connection(cc, sv[0]);
    for (int records = 0;; records++) {
        check(records <= static_cast<int>(size));
        char buf[UCP_READ_BUFFER];
        ucp_op_t op;
        ucp_op_init(&op, buf, sizeof buf);
        deadline_t dl;
        deadline_init(1, &dl);
        int rc = ucp_read_operation(cc, &op, &dl);
        if (rc == 0 || rc == UCP_READ_BAD_DATA) texts(&op);
        if (rc == 0) {
            if (vbuf_length(&op.field_xser) > 0) extra_services(&op.field_xser);
            client_fields(cc, &op);
            reencode(&op);
        }
        ucp_op_clear(&op);
        if (rc < 0) break;
    }
    fd_abort(cc->FD);
    fd_fb_release(cc->FD);
    cc->connection_armed = false;
}

void decode_as_data(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    for (char o_r : {'O', 'R'}) {
        for (int ot : {1, 3, 30, 31, 51, 52, 53, 54, 55, 56, 60, 61}) {
            ucp_op_t op;
            ucp_op_init(&op, nullptr, 0);
            op.header.o_r = o_r;
            op.header.operation = ot;
            if (ucp_parse_data(nullptr, &op, text, static_cast<int>(size)) == 0) {
                texts(&op);
                client_fields(nullptr, &op);
                reencode(&op);
            }
            ucp_op_clear(&op);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 70000) return 0;
    read_all(data, size);
    decode_as_data(data, size);
    return 0;
}
