// ucp_codec: the record, reading and framing, the decoding tables and the
// encoders of every operation and result (see ucp.h).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/connector/connector.h"
#include "core/send/connector_connect.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/vbuffmt.h"
#include "protocols/ucp/ucp.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;

// A connection that is null or has no name yields an empty string, so the log calls below can pass
// the result to a text format unchecked.
const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// --- decoding tables ---------------------------------------------------------------
// Field numbers in wire order; 0 reads a field over; -1 ends a table.
constexpr int CALL_INPUT_PARAMS[] = {1, 2, 3, 19, 21, -1};
// The nine zeros match the "0" and the eight empty fields that ucp_op_encode_call_input_supp
// writes after AC. With one zero more or less, DD and everything behind it would be read from the
// wrong place.
constexpr int CALL_INPUT_SUPP_PARAMS[] = {1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11, 12, 19, 21, -1};
// The 0 in fifth place passes over the field that ucp_op_encode_msg_transfer fills from
// field_nadc, so decoding leaves field_nadc empty for this operation.
constexpr int SMS_MSG_TRANSFER_PARAMS[] = {1, 2, 3, 4, 0, 7, 11, 12, 13, 21, -1};
constexpr int MT_ALERT_PARAMS[] = {1, 7, -1};
// Thirty-three entries, one for each field ucp_op_encode_op5x writes. Places 20 and 26, which the
// encoder fills from field_nb and field_rpi, are read over, so those two keep their initial values
// after decoding.
constexpr int OP5X_PARAMS[] = {1,  2,  3, 4,  5,  6,  7, 8,  9, 10, 11, 12, 13, 14, 15, 16, 17,
                               18, 19, 0, 21, 22, 23, 0, 25, 0, 0,  0,  29, 30, 31, 0,  0,  -1};
// Twelve entries, as many as ucp_op_encode_bind writes. Numbers that neither slot function knows
// go to op->oh, so after a login is decoded field_oton, field_onpi, field_vers and field_opid are
// still unset and their values have to be looked up in the option list.
constexpr int OP60_PARAMS[] = {2, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, -1};
// Results to submit and delivery operations carry one more field between the mark and ADC:SCTS,
// which is why append_ack opens them with "A//".
constexpr int SUBMIT_RESP_PARAMS[] = {32, 99, -1};
constexpr int NAK_PARAMS[] = {33, 34, -1};
constexpr int ACK_ADC_SCTS[] = {99, -1};
constexpr int ACK_SM[] = {34, -1};

// Null has a meaning for both callers: ucp_has_table reports the operation as unsupported and
// ucp_parse_data fails. The range 50 to 59 shares one table, because those operations have the
// same field layout whichever of them is meant.
const int *operation_table(int operation) {
    switch (operation) {
        case UCP_OP_CALL_INPUT:
            return CALL_INPUT_PARAMS;
        case UCP_OP_CALL_INPUT_SUPP:
            return CALL_INPUT_SUPP_PARAMS;
        case UCP_OP_SMS_MSG_TRANSFER:
            return SMS_MSG_TRANSFER_PARAMS;
        case UCP_OP_MT_ALERT:
            return MT_ALERT_PARAMS;
        case UCP_OP_SESSION_MANAGEMENT:
            return OP60_PARAMS;
        default:
            return operation >= 50 && operation <= 59 ? OP5X_PARAMS : nullptr;
    }
}

// The table of an ACK's fields after the mark; null when nothing follows.
const int *ack_table(int operation) {
    switch (operation) {
        case UCP_OP_CALL_INPUT:
        case UCP_OP_CALL_INPUT_SUPP:
            return ACK_ADC_SCTS;
        case UCP_OP_MT_ALERT:
        case UCP_OP_SESSION_MANAGEMENT:
        case UCP_OP_PROVISIONING_ACTIONS:
            return ACK_SM;
        case UCP_OP_SUBMIT_SHORT_MESSAGE:
        case UCP_OP_DELIVERY_SHORT_MESSAGE:
            return SUBMIT_RESP_PARAMS;
        // ucp_parse_data then stops after the mark and still succeeds, so an ACK to an unlisted
        // operation counts as an ACK whatever follows it.
        default:
            return nullptr;
    }
}

// --- slots ---------------------------------------------------------------------

int32_t *int_slot(ucp_op_t *op, int number) {
    // field_nb and field_opid have no case here. store_field takes null as a sign to try str_slot
    // next, not as an error.
    switch (number) {
        case UCP_F_NRQ:
            return &op->field_nrq;
        case UCP_F_NT:
            return &op->field_nt;
        case UCP_F_LRQ:
            return &op->field_lrq;
        case UCP_F_DD:
            return &op->field_dd;
        case UCP_F_DST:
            return &op->field_dst;
        case UCP_F_MT:
            return &op->field_mt;
        case UCP_F_PR:
            return &op->field_pr;
        case UCP_F_MCLS:
            return &op->field_mcls;
        case UCP_F_EC:
            return &op->field_ec;
        case UCP_F_STYP:
            return &op->field_styp;
        default:
            return nullptr;
    }
}

// Asked once int_slot has returned null. If this returns null too, the value goes to op->oh under
// its field number.
vbuf_t *str_slot(ucp_op_t *op, int number) {
    switch (number) {
        case UCP_F_ADC:
            return &op->field_adc;
        case UCP_F_OADC:
            return &op->field_oadc;
        case UCP_F_AC:
            return &op->field_ac;
        case UCP_F_NADC:
            return &op->field_nadc;
        case UCP_F_NPID:
            return &op->field_npid;
        case UCP_F_LRAD:
            return &op->field_lrad;
        case UCP_F_LPID:
            return &op->field_lpid;
        case UCP_F_DDT:
            return &op->field_ddt;
        case UCP_F_VP:
            return &op->field_vp;
        case UCP_F_RPID:
            return &op->field_rpid;
        case UCP_F_SCTS:
            return &op->field_scts;
        case UCP_F_RSN:
            return &op->field_rsn;
        case UCP_F_DSCTS:
            return &op->field_dscts;
        case UCP_F_MSG:
            return &op->field_msg;
        case UCP_F_OTOA:
            return &op->field_otoa;
        case UCP_F_HPLMN:
            return &op->field_hplmn;
        case UCP_F_XSER:
            return &op->field_xser;
        case UCP_F_MVP:
            return &op->field_mvp;
        case UCP_F_SM:
            return &op->field_sm;
        case UCP_F_PWD:
            return &op->field_pwd;
        default:
            return nullptr;
    }
}

// Applies f to every text field of op: one list, so initialising and
// clearing can never disagree about which fields own memory.
void each_text(ucp_op_t *op, void (*f)(vbuf_t *s)) {
    // A text field added to ucp_op_t must be listed here as well. Left out, it would be neither
    // set up by ucp_op_init nor released by ucp_op_clear.
    vbuf_t *texts[] = {&op->field_ac,    &op->field_adc,  &op->field_ddt,  &op->field_dscts,
                       &op->field_hplmn, &op->field_lpid, &op->field_lrad, &op->field_msg,
                       &op->field_mvp,   &op->field_nadc, &op->field_npid, &op->field_oadc,
                       &op->field_onpi,  &op->field_otoa, &op->field_oton, &op->field_pwd,
                       &op->field_rpi,   &op->field_rpid, &op->field_rsn,  &op->field_scts,
                       &op->field_sm,    &op->field_vers, &op->field_vp,   &op->field_xser};
    for (vbuf_t *s : texts) f(s);
}

// A decimal field: its leading digits (a sign allowed), clamped to 32 bits;
// anything else reads as 0.
int32_t decimal(const char *p, int len) {
    // "-12x" gives -12, "+7" gives 7 and "x7" gives 0: reading stops at the first character that
    // is no digit, without reporting an error.
    int i = 0;
    bool negative = false;
    if (i < len && (p[i] == '-' || p[i] == '+')) negative = p[i++] == '-';
    int64_t v = 0;
    for (; i < len && p[i] >= '0' && p[i] <= '9'; i++) {
        v = v * 10 + (p[i] - '0');
        // Clamping after each digit keeps v * 10 well inside 64 bits however long the field is.
        // "99999999999" gives 2147483647, and with a minus sign -2147483647.
        if (v > INT32_MAX) v = INT32_MAX;
    }
    return static_cast<int32_t>(negative ? -v : v);
}

// An empty field is not stored, so the value set by ucp_op_init remains and still says "absent".
// Other values are tried in a fixed order: the mark, the combined ADC:SCTS, a number slot, a text
// slot and at last the option list.
void store_field(ucp_op_t *op, int number, const char *p, int len) {
    if (number == 0 || len == 0) return;
    if (number == UCP_KEY_A_OR_N) {
        op->a_or_n = p[0];
        return;
    }
    if (number == UCP_KEY_ADC_SCTS) {
        // "12345:010203040506" is 18 bytes with the colon at offset 5, so ADC gets 5 bytes and
        // SCTS 18 - 5 - 1 = 12. Without a colon the two parts cannot be told apart and both fields
        // stay as they were.
        const void *colon = memchr(p, ':', static_cast<size_t>(len));
        if (colon == nullptr) return;
        int adclen = static_cast<int>(static_cast<const char *>(colon) - p);
        ucp_op_setfield(op, &op->field_adc, p, adclen);
        ucp_op_setfield(op, &op->field_scts, p + adclen + 1, len - adclen - 1);
        return;
    }
    if (int32_t *slot = int_slot(op, number)) {
        *slot = decimal(p, len);
        return;
    }
    if (vbuf_t *slot = str_slot(op, number)) {
        ucp_op_setfield(op, slot, p, len);
        return;
    }
    qsp_oh_add_lazy(&op->oh, qsp_option_create_string(number, p, len));
}

// A read position in text that it does not own. end is one past the last byte, and p moves towards
// it as fields are taken.
struct cursor_t {
    const char *p;
    const char *end;
};

// One field: up to the next "/", NUL or the end; the cursor passes one "/".
// False when the cursor is already at the end.
bool getfield(cursor_t &c, const char **start, int *len) {
    // The text "A/123//" yields "A", "123" and an empty field, and then false: the last slash
    // closes a field and does not open another.
    if (c.p >= c.end) return false;
    const char *q = c.p;
    while (q < c.end && *q != '/' && *q != '\0') q++;
    *start = c.p;
    *len = static_cast<int>(q - c.p);
    // A NUL is not passed over. The cursor stays on it, so further calls return empty fields with
    // true, and the rest of the table reads as empty instead of too short.
    c.p = q < c.end && *q == '/' ? q + 1 : q;
    return true;
}

// Table and text advance together, one entry per field. Too few fields give -1, with those read so
// far already stored; fields beyond the table are ignored. For the table {1, 7} the text "0/0539/"
// is enough, while "0/" fails on the second entry.
int parse_fields(ucp_op_t *op, cursor_t &c, const int *table) {
    for (const int *t = table; *t != -1; t++) {
        const char *start;
        int len;
        if (!getfield(c, &start, &len)) return -1;
        store_field(op, *t, start, len);
    }
    return 0;
}

// --- writing fields ------------------------------------------------------------------

void begin(ucp_op_t *op) {
    // Empties the data but keeps its buffer, so a record can be encoded or read again in the same
    // memory.
    op->data.len = 0;
    if (op->data.ptr != nullptr) op->data.ptr[0] = '\0';
}

// An empty value still writes its slash. Fields are known by their place alone, so leaving out the
// slash would shift all that follow.
void put_text(vbuf_t *d, const vbuf_t *v) {
    vbuf_append2(d, vbuf_notnull(v), vbuf_length(v));
    vbuf_appendbyte(d, '/');
}

void put_fixed(vbuf_t *d, const char *text) {
    vbuf_append(d, text);
    vbuf_appendbyte(d, '/');
}

// A number written only above (or at) its bound, zero-padded to width.
void put_num(vbuf_t *d, int v, int bound, int width = -1) {
    // The bound separates "unset" from a value: with bound 1 a 0 leaves the field empty, with
    // bound 0 a 0 is written and -1 is not. A 7 with width 2 becomes "07/".
    if (v >= bound) vbuf_appendint0(d, v, width);
    vbuf_appendbyte(d, '/');
}

void put_empty(vbuf_t *d, int n = 1) {
    for (int i = 0; i < n; i++) vbuf_appendbyte(d, '/');
}

// The result encoders.
void append_ack(ucp_op_t *op) {
    vbuf_t *d = &op->data;
    int ot = op->header.operation;
    // The opening and the closing slash below together must match ack_table. Operation 31 gives
    // "A//", the mark and an empty SM; operation 51 gives "A//123:010203040506/", with the extra
    // empty field before ADC:SCTS.
    vbuf_append(d, ot < 30 || ot == 31 || (ot >= 60 && ot <= 69) ? "A/" : "A//");
    if (ot == UCP_OP_CALL_INPUT || ot == UCP_OP_CALL_INPUT_SUPP || ot == UCP_OP_SMS_MSG_TRANSFER ||
        ot == UCP_OP_SUBMIT_SHORT_MESSAGE || ot == UCP_OP_DELIVERY_SHORT_MESSAGE) {
        // The colon is written even when both parts are empty, since store_field needs it to split
        // them.
        vbuf_append2(d, vbuf_notnull(&op->field_adc), vbuf_length(&op->field_adc));
        vbuf_appendbyte(d, ':');
        vbuf_append2(d, vbuf_notnull(&op->field_scts), vbuf_length(&op->field_scts));
    }
    vbuf_appendbyte(d, '/');
}

void append_nack(ucp_op_t *op) {
    vbuf_t *d = &op->data;
    // A result whose mark was never set goes out as a refusal. With error code 2 and no text the
    // data is "N/02//"; a code below 1 leaves its field empty.
    vbuf_appendbyte(d, op->a_or_n != 0 ? op->a_or_n : 'N');
    vbuf_appendbyte(d, '/');
    put_num(d, op->field_ec, 1, 2);
    put_text(d, &op->field_sm);
}

// Reads len more bytes into out; the wait restarts while bytes keep coming,
// so a slow but steady peer is never cut off and a silent one is given up
// after the idle time. 0, -1 silent (what came stays in out) or -2.
int read_part(connectorchild_t *cc, vbuf_t *out, int len) {
    // The goal is fixed before the loop, so after a partial read the next round asks for just the
    // bytes still due.
    const int goal = vbuf_length(out) + len;
    int seen = vbuf_length(out);
    for (;;) {
        deadline_t dl;
        deadline_init(ucp_timing.record_idle_tenths, &dl);
        int rc = cc_interruptable_read(cc, out, goal - vbuf_length(out), &dl);
        if (rc == 0 || rc == -2) return rc;
        // The read ended without completing. If it added nothing for a whole idle period, the peer
        // is silent; otherwise a new deadline is set on the next round.
        if (vbuf_length(out) == seen) return -1;
        seen = vbuf_length(out);
    }
}

// Reads the rest of a record until out holds total bytes, in short slices
// so that an STX among them (the peer gave up on this record and began the
// next) is seen at once rather than after the idle time. 0 complete, 1 an
// STX came, -1 silent for the idle time, -2.
int read_rest(connectorchild_t *cc, vbuf_t *out, int total) {
    constexpr int SLICE_US = 20000;
    int idle_us = 0;
    for (;;) {
        const int before = vbuf_length(out);
        deadline_t dl;
        deadline_init_usecs(0, SLICE_US, &dl);
        int rc = cc_interruptable_read(cc, out, total - before, &dl);
        if (rc == -2) return -2;
        // Only the bytes of this slice are searched, and before the check for completion, so an
        // STX in the last slice is reported too. Earlier bytes are covered by the caller's own
        // search over the whole record.
        if (memchr(vbuf_notnull(out) + before, UCP_STX,
                   static_cast<size_t>(vbuf_length(out) - before)) != nullptr)
            return 1;
        if (rc == 0) return 0;
        // Silence is added up slice by slice and any new byte resets it. With an idle setting of
        // 10 tenths the limit is 1000000 microseconds, or 50 silent slices of 20000.
        idle_us = vbuf_length(out) > before ? 0 : idle_us + SLICE_US;
        if (idle_us >= ucp_timing.record_idle_tenths * 100000) return -1;
    }
}

// Reads until out holds the 14 header characters of a record; an STX among
// them starts the record afresh (the one before was cut short).
int fill_header(connectorchild_t *cc, vbuf_t *out) {
    for (;;) {
        if (vbuf_length(out) < UCP_HEADER_READ) {
            int rc = read_part(cc, out, UCP_HEADER_READ - vbuf_length(out));
            if (rc != 0) return rc;
        }
        // The last STX counts, as there may be several. If it stands at index 9 of the 14
        // characters, 10 bytes are dropped, 4 are kept and the next round reads the other 10.
        const void *stx = memrchr(vbuf_notnull(out), UCP_STX, UCP_HEADER_READ);
        if (stx == nullptr) return 0;
        vbuf_truncatehead(out,
                          static_cast<int>(static_cast<const char *>(stx) - vbuf_notnull(out)) + 1);
    }
}

}  // namespace

extern "C" {

// --- record lifecycle -----------------------------------------------------------

void ucp_op_init(ucp_op_t *op, char *buffer, int size) {
    // Nothing is released here, so a record that is used again must go through ucp_op_clear first.
    // The data starts out in the caller's buffer, which therefore has to outlive the record's use.
    if (op == nullptr) return;
    op->header = ucp_header_t{0, 0, 'O', 0};
    qsp_oh_init_lazy(&op->oh);
    op->a_or_n = 0;
    // Unset numbers start below the bound the encoders pass to put_num: -1 for MT, where 0 is a
    // value, and 0 for NRQ, where writing starts at 1. STYP is the exception, as
    // ucp_op_encode_bind writes it whatever it holds.
    int32_t *absent[] = {&op->field_dst, &op->field_lrq, &op->field_mcls, &op->field_mt,
                         &op->field_nb,  &op->field_nt,  &op->field_opid};
    int32_t *zero[] = {&op->field_dd, &op->field_ec, &op->field_nrq, &op->field_pr,
                       &op->field_styp};
    for (int32_t *p : absent) *p = -1;
    for (int32_t *p : zero) *p = 0;
    each_text(op, [](vbuf_t *s) { vbuf_init0(s); });
    vbuf_initbuf(&op->data, buffer, size);
    op->fieldstore_used = 0;
}

// Releases the options, the texts and the data, but leaves the header, the mark and the numbers as
// they were. The data is no longer tied to the caller's buffer afterwards, so ucp_op_init is
// needed before that buffer serves again.
void ucp_op_clear(ucp_op_t *op) {
    if (op == nullptr) return;
    qsp_oh_destroy(&op->oh);
    qsp_oh_init_lazy(&op->oh);
    each_text(op, [](vbuf_t *s) {
        vbuf_freeptr(s);
        vbuf_init0(s);
    });
    vbuf_freeptr(&op->data);
    vbuf_init0(&op->data);
    op->fieldstore_used = 0;
}

// Texts share the record's own store, and fieldstore_used tells how much of it is taken. Set text
// fields through this function so that the count stays right.
void ucp_op_setfield(ucp_op_t *op, vbuf_t *field, const void *bytes, int len) {
    if (op == nullptr) return;
    vbuf_set_in_store(field, op->fieldstore, UCP_FIELD_STORE, &op->fieldstore_used, bytes, len);
}

void ucp_op_setfield_str(ucp_op_t *op, vbuf_t *field, const char *text) {
    ucp_op_setfield(op, field, text, text != nullptr ? static_cast<int>(strlen(text)) : 0);
}

// --- header ---------------------------------------------------------------------

void ucp_build_header(vbuf_t *buffer, const ucp_header_t *h) {
    if (buffer == nullptr || h == nullptr) return;
    char head[32];
    // datalen counts the data alone here, and the overhead of 16 (14 header characters and 2 of
    // checksum) is added. TRN 5 with 20 bytes of data for operation 31 gives "05/00036/O/31"; the
    // caller adds the slash behind it.
    int n = snprintf(head, sizeof head, "%02d/%05d/%c/%02d", h->trn % 100,
                     static_cast<int>(h->datalen) + UCP_LEN_OVERHEAD, h->o_r, h->operation % 100);
    vbuf_append2(buffer, head, n);
}

// The sum of the bytes, cut to its low eight bits, as two upper-case hex digits and a NUL. "AB" is
// 0x41 + 0x42 = 0x83, so "83". The cast matters where char is signed: bytes from 0x80 up would
// otherwise count as negative.
void ucp_checksum(const char *bytes, int len, char out[3]) {
    unsigned sum = 0;
    for (int i = 0; i < len; i++) sum += static_cast<unsigned char>(bytes[i]);
    snprintf(out, 3, "%02X", sum & 0xFFu);
}

// Appends to buffer and does not empty it first. Both checks come before the first byte is
// written, so a failure leaves buffer untouched.
int ucp_op_build_record(ucp_header_t *h, vbuf_t *buffer, const vbuf_t *data) {
    if (h == nullptr || buffer == nullptr) return -1;
    int n = vbuf_length(data);
    // LEN has five digits but the record's length field sixteen bits.
    if (n + UCP_LEN_OVERHEAD > UCP_LEN_MAX) return -1;
    h->datalen = static_cast<uint16_t>(n);
    vbuf_appendbyte(buffer, UCP_STX);
    // The checksum covers the bytes after STX up to the end of the data, so the start is noted
    // here and the sum is taken before its own two digits are appended.
    int start = vbuf_length(buffer);
    ucp_build_header(buffer, h);
    vbuf_appendbyte(buffer, '/');
    vbuf_append2(buffer, vbuf_notnull(data), n);
    char sum[3];
    ucp_checksum(vbuf_notnull(buffer) + start, vbuf_length(buffer) - start, sum);
    vbuf_append2(buffer, sum, 2);
    vbuf_appendbyte(buffer, UCP_ETX);
    return 0;
}

int ucp_build_record(connectorchild_t *cc, vbuf_t *buffer, ucp_header_t *h, const vbuf_t *data) {
    // buffer may already hold earlier records, so the offset limits the log line to the one built
    // now.
    int start = vbuf_length(buffer);
    int rc = ucp_op_build_record(h, buffer, data);
    if (rc == 0 && log_get_cc_level() >= XLOG_DEBUG)
        xlog(LOGC | XLOG_DEBUG, ucp_msg::BUILT, "ucp_build_record", nameno(cc),
             ucp_masked_record(vbuf_notnull(buffer) + start, vbuf_length(buffer) - start).c_str());
    return rc;
}

// b must hold at least UCP_HEADER_READ bytes. The header h is written after the last check, so it
// keeps its old values on -2. "05/00036/O/31/" gives TRN 5, LEN 36, O and operation 31.
int ucp_parse_header(connectorchild_t *cc, const char *b, ucp_header_t *h) {
    if (b == nullptr || h == nullptr) return -2;
    std::string text(b, UCP_HEADER_READ);
    for (int i = 0; i < UCP_HEADER_READ; i++) {
        auto ch = static_cast<unsigned char>(b[i]);
        // TRN and OT must be digits too: a record answered with anything
        // else would not frame.
        bool digit_wanted = i == 0 || i == 1 || i == 11 || i == 12;
        if (ch < 0x20 || ch > 0x7E || (digit_wanted && (ch < '0' || ch > '9'))) {
            // The text may hold control characters, so it is logged as hex: two digits for each of
            // the 14 bytes fit in store.
            vbuf_t hex;
            char store[2 * UCP_HEADER_READ + 2];
            vbuf_initbuf(&hex, store, sizeof store);
            vbuf_appendhex2(&hex, b, UCP_HEADER_READ);
            xlog(LOGC | XLOG_WARNING, ucp_msg::CORRUPTED_HEADER, "ucp_parse_header", nameno(cc), i,
                 vbuf_tostring(&hex));
            vbuf_freeptr(&hex);
            return -2;
        }
    }
    for (int pos : {2, 8, 10}) {
        if (b[pos] != '/') {
            xlog(LOGC | XLOG_DEBUG, ucp_msg::MISSING_SLASH, "ucp_parse_header", nameno(cc), pos,
                 text.c_str());
            return -2;
        }
    }
    // A first digit above 6 means at least 70000, which is over the limit before the other digits
    // are looked at.
    if (b[3] < '0' || b[3] > '6') return -2;
    for (int i = 4; i < 8; i++)
        if (b[i] < '0' || b[i] > '9') return -2;
    int len = 0;
    for (int i = 3; i < 8; i++) len = len * 10 + (b[i] - '0');
    // Below 16 nothing (or less than nothing) follows the header; above
    // 65535 the length does not fit. Either way the stream cannot be trusted.
    if (len < UCP_LEN_OVERHEAD || len > UCP_LEN_MAX) {
        xlog(LOGC | XLOG_WARNING, ucp_msg::BAD_LENGTH, "ucp_parse_header", nameno(cc), len,
             text.c_str());
        return -2;
    }
    h->trn = (b[0] - '0') * 10 + (b[1] - '0');
    // For now datalen holds LEN as sent, overhead included. ucp_read_operation needs it that way
    // to find the record's end and then replaces it with the length of the data alone.
    h->datalen = static_cast<uint16_t>(len);
    // The letter is taken as it comes. ucp_parse_data turns down what is neither O nor R, when the
    // whole record has been read and the stream stands at its end.
    h->o_r = b[9];
    h->operation = (b[11] - '0') * 10 + (b[12] - '0');
    xlog(LOGC | XLOG_DEBUG, ucp_msg::HEADER, "ucp_parse_header", nameno(cc), h->trn, len, h->o_r,
         h->operation);
    return 0;
}

// --- reading --------------------------------------------------------------------

int ucp_read_header(connectorchild_t *cc, vbuf_t *out, deadline_t *deadline) {
    if (cc == nullptr || out == nullptr) return -2;
    errno = 0;
    // Whatever precedes the STX is thrown away, which is how reading finds its place again after a
    // cut record. The caller's deadline governs this wait; the header itself is read under the
    // idle time of read_part.
    int rc = fd_skip_until(cc->FD, UCP_STX, deadline);
    if (rc < 0) {
        xlog(LOGC | XLOG_DEBUG2, ucp_msg::READ_FAILED, "ucp_read_header", nameno(cc), rc, errno);
        return rc;
    }
    rc = fill_header(cc, out);
    if (rc != 0) return rc;
    xlog(LOGC | XLOG_DEBUG, ucp_msg::HEADER_TEXT, "ucp_read_header", nameno(cc), UCP_HEADER_READ,
         vbuf_notnull(out));
    return 0;
}

// Negative results from reading or from the header mean the record was not obtained.
// UCP_READ_BAD_DATA means it was read whole but its fields did not decode; the header is then
// filled in, so the caller can still answer.
int ucp_read_operation(connectorchild_t *cc, ucp_op_t *op, deadline_t *deadline) {
    if (cc == nullptr || op == nullptr) return -2;
    ucp_header_t &h = op->header;
    // The record after its STX gathers in the data buffer: header, data,
    // checksum, ETX. The header goes once the record is whole.
    vbuf_t *rec = &op->data;
    begin(op);
    int rc = ucp_read_header(cc, rec, deadline);
    int total = 0;
    for (;;) {
        if (rc != 0) return rc;
        rc = ucp_parse_header(cc, vbuf_notnull(rec), &h);
        if (rc != 0) return rc;
        // LEN counts the header, data and checksum; ETX follows.
        total = h.datalen + 1;
        if (vbuf_length(rec) < total) rc = read_rest(cc, rec, total);
        if (rc < 0) {
            xlog(LOGC | XLOG_DEBUG, ucp_msg::RECORD_CUT, "ucp_read_operation", nameno(cc), h.trn,
                 rc);
            return rc;
        }
        // A record never holds STX: one inside means this record was cut
        // short and the peer began the next one there.
        const char *p = vbuf_notnull(rec);
        // Bytes past total belong to what came later and are not searched. Since LEN is at least
        // 16, total is at least 17, so the length given to memrchr cannot turn negative.
        const int have = vbuf_length(rec) < total ? vbuf_length(rec) : total;
        const void *stx =
            memrchr(p + UCP_HEADER_READ, UCP_STX, static_cast<size_t>(have - UCP_HEADER_READ));
        if (stx == nullptr) break;
        xlog(LOGC | XLOG_DEBUG, ucp_msg::RECORD_CUT, "ucp_read_operation", nameno(cc), h.trn, 0);
        vbuf_truncatehead(rec, static_cast<int>(static_cast<const char *>(stx) - p) + 1);
        // The new record's first bytes are now at the front. fill_header tops them up to a full
        // header, and the loop parses it and works out a new total.
        rc = fill_header(cc, rec);
    }
    // Bytes beyond this record came with a cut one: what followed them
    // cannot be framed any more and is skipped up to the next STX.
    rec->len = static_cast<uint32_t>(total);
    vbuf_truncatehead(rec, UCP_HEADER_READ);
    // The checksum is not verified: centres that compute it wrongly are
    // common and the record is framed by its length anyway.
    int n = vbuf_length(rec);
    // For the record of 37 bytes, 23 are left once the header is gone, 22 without ETX and 20
    // without the checksum. The NUL then goes over the first checksum digit, inside the bytes
    // already held.
    if (n > 0 && rec->ptr[n - 1] == UCP_ETX) n--;
    n = n >= 2 ? n - 2 : 0;
    rec->len = static_cast<uint32_t>(n);
    rec->ptr[n] = '\0';
    h.datalen = static_cast<uint16_t>(n);
    if (log_get_cc_level() >= XLOG_DEBUG) {
        std::string body = ucp_masked_data(&h, vbuf_notnull(rec), n);
        xlog(LOGC | XLOG_DEBUG, ucp_msg::BODY, "ucp_read_operation", nameno(cc), h.operation, h.o_r,
             n, static_cast<int>(body.size()), body.c_str());
    }
    if (ucp_parse_data(cc, op, vbuf_notnull(rec), n) != 0) return UCP_READ_BAD_DATA;
    return 0;
}

// --- decoding -------------------------------------------------------------------

int ucp_has_table(char o_r, int operation) {
    // A result needs no table of its own, since its mark decides how it is read. The driver uses
    // the answer to choose between a syntax error and an unsupported operation.
    if (o_r == 'R') return 1;
    return o_r == 'O' && operation_table(operation) != nullptr ? 1 : 0;
}

int ucp_parse_data(connectorchild_t *cc, ucp_op_t *op, const char *data, int length) {
    (void)cc;
    if (op == nullptr || (data == nullptr && length > 0) || length < 0) return -1;
    cursor_t c{data, data + length};
    if (op->header.o_r == 'R') {
        static constexpr int MARK[] = {UCP_KEY_A_OR_N, -1};
        // The mark has to be read first, because the layout of the other fields depends on it.
        if (parse_fields(op, c, MARK) != 0) return -1;
        if (op->a_or_n == 'A') {
            const int *t = ack_table(op->header.operation);
            return t != nullptr ? parse_fields(op, c, t) : 0;
        }
        // Every mark other than A is read as a refusal, an empty one included, which leaves a_or_n
        // at 0.
        return parse_fields(op, c, NAK_PARAMS);
    }
    if (op->header.o_r != 'O') return -1;
    const int *t = operation_table(op->header.operation);
    if (t == nullptr) return -1;
    return parse_fields(op, c, t);
}

// --- encoding -------------------------------------------------------------------

int ucp_op_encode_call_input(ucp_op_t *op) {
    if (op == nullptr) return -1;
    // The fields must follow CALL_INPUT_PARAMS one for one. ADC 123, OADC 456, no AC, MT 3 and the
    // message 4142 give "123/456//3/4142/".
    begin(op);
    vbuf_t *d = &op->data;
    put_text(d, &op->field_adc);
    put_text(d, &op->field_oadc);
    put_text(d, &op->field_ac);
    put_num(d, op->field_mt, 0);
    put_text(d, &op->field_msg);
    return 0;
}

int ucp_op_encode_call_input_supp(ucp_op_t *op) {
    if (op == nullptr) return -1;
    begin(op);
    vbuf_t *d = &op->data;
    put_text(d, &op->field_adc);
    put_text(d, &op->field_oadc);
    put_text(d, &op->field_ac);
    // NPL "0" and the eight fields of the address lists, all empty.
    put_fixed(d, "0");
    put_empty(d, 8);
    put_num(d, op->field_dd, 1);
    put_text(d, &op->field_ddt);
    put_num(d, op->field_mt, 0);
    put_text(d, &op->field_msg);
    return 0;
}

// Writes the ten fields of SMS_MSG_TRANSFER_PARAMS in its order. Unset texts and numbers below
// their bound leave just their slash.
int ucp_op_encode_msg_transfer(ucp_op_t *op) {
    if (op == nullptr) return -1;
    begin(op);
    vbuf_t *d = &op->data;
    put_text(d, &op->field_adc);
    put_text(d, &op->field_oadc);
    put_text(d, &op->field_ac);
    put_num(d, op->field_nrq, 1);
    put_text(d, &op->field_nadc);
    put_text(d, &op->field_npid);
    put_num(d, op->field_dd, 1);
    put_text(d, &op->field_ddt);
    put_text(d, &op->field_vp);
    put_text(d, &op->field_msg);
    return 0;
}

int ucp_op_encode_mt_alert(ucp_op_t *op) {
    if (op == nullptr) return -1;
    begin(op);
    put_text(&op->data, &op->field_adc);
    put_text(&op->data, &op->field_npid);
    return 0;
}

// The order here and in OP5X_PARAMS must change together. Fields this code has no value for are
// still written as empty, because a missing slash would move every later field one place forward.
int ucp_op_encode_op5x(ucp_op_t *op) {
    if (op == nullptr) return -1;
    begin(op);
    vbuf_t *d = &op->data;
    put_text(d, &op->field_adc);
    put_text(d, &op->field_oadc);
    put_text(d, &op->field_ac);
    put_num(d, op->field_nrq, 1);
    put_text(d, &op->field_nadc);
    put_num(d, op->field_nt, 1);
    put_text(d, &op->field_npid);
    put_num(d, op->field_lrq, 1);
    put_text(d, &op->field_lrad);
    put_text(d, &op->field_lpid);
    put_num(d, op->field_dd, 1);
    put_text(d, &op->field_ddt);
    put_text(d, &op->field_vp);
    put_text(d, &op->field_rpid);
    put_text(d, &op->field_scts);
    put_num(d, op->field_dst, 0);
    put_text(d, &op->field_rsn);
    put_text(d, &op->field_dscts);
    put_num(d, op->field_mt, 0);
    // Four digits with leading zeros: 64 bits are written as "0064", and the initial -1 leaves the
    // field empty.
    put_num(d, op->field_nb, 0, 4);
    put_text(d, &op->field_msg);
    put_empty(d);  // MMS
    put_num(d, op->field_pr, 1);
    put_empty(d);  // DCS
    put_num(d, op->field_mcls, 0);
    put_text(d, &op->field_rpi);
    put_empty(d, 2);  // CPg, RPLy
    put_text(d, &op->field_otoa);
    put_empty(d);  // HPLMN
    put_text(d, &op->field_xser);
    put_empty(d, 2);  // RES4, RES5
    return 0;
}

int ucp_op_encode_bind(ucp_op_t *op) {
    if (op == nullptr) return -1;
    begin(op);
    vbuf_t *d = &op->data;
    put_text(d, &op->field_oadc);
    put_text(d, &op->field_oton);
    put_text(d, &op->field_onpi);
    // INT_MIN as the bound means the subtype is written whatever its value.
    put_num(d, op->field_styp, INT_MIN);
    put_text(d, &op->field_pwd);
    put_empty(d);  // NPWD
    put_text(d, &op->field_vers);
    put_empty(d, 3);  // LAdC, LTON, LNPI
    put_num(d, op->field_opid, 0, 2);
    put_empty(d);  // RES1
    return 0;
}

// is_response decides the O or R in the header, overriding what was there. The data is built in
// op->data first, since its length must be known before the header can be written.
int ucp_op_encode(ucp_op_t *op, vbuf_t *buffer, int is_response) {
    if (op == nullptr || buffer == nullptr) return -1;
    op->header.o_r = is_response ? 'R' : 'O';
    begin(op);
    if (is_response) {
        // A result counts as an ACK only if its mark is A; an undecided one becomes a NACK.
        if (op->a_or_n == 'A')
            append_ack(op);
        else
            append_nack(op);
    } else {
        int ot = op->header.operation;
        if (ot == UCP_OP_CALL_INPUT)
            ucp_op_encode_call_input(op);
        else if (ot == UCP_OP_CALL_INPUT_SUPP)
            ucp_op_encode_call_input_supp(op);
        else if (ot == UCP_OP_SMS_MSG_TRANSFER)
            ucp_op_encode_msg_transfer(op);
        else if (ot == UCP_OP_MT_ALERT)
            ucp_op_encode_mt_alert(op);
        else if (ot >= UCP_OP_SUBMIT_SHORT_MESSAGE && ot <= UCP_OP_RESPONSE_DELETE_MESSAGE)
            ucp_op_encode_op5x(op);
        else if (ot == UCP_OP_SESSION_MANAGEMENT)
            ucp_op_encode_bind(op);
    }
    // Unlike ucp_op_build_record, which appends, this replaces what buffer held.
    buffer->len = 0;
    if (buffer->ptr != nullptr) buffer->ptr[0] = '\0';
    return ucp_op_build_record(&op->header, buffer, &op->data);
}

void ucp_set_response_error(ucp_op_t *op, int ec, const char *text) {
    if (op == nullptr) return;
    op->a_or_n = 'N';
    op->field_ec = ec;
    // A text already in field_sm wins over the new one, while mark and code are overwritten.
    if (vbuf_length(&op->field_sm) == 0 && text != nullptr)
        ucp_op_setfield_str(op, &op->field_sm, text);
}

void ucp_set_response_error_int(ucp_op_t *op, int ec, int number) {
    char text[16];
    snprintf(text, sizeof text, "%d", number);
    ucp_set_response_error(op, ec, text);
}

}  // extern "C"

namespace {

// A login (60) and a provisioning action (61) carry PWD and NPWD in the
// same places.
bool carries_passwords(char o_r, int operation) {
    return o_r == 'O' &&
           (operation == UCP_OP_SESSION_MANAGEMENT || operation == UCP_OP_PROVISIONING_ACTIONS);
}

}  // namespace

// Works on a copy, so the record itself keeps its passwords. In "u/6/5/1/70/71/" the parts 70 and
// 71 are replaced; an empty password field stays empty, so the log shows that none was sent.
std::string ucp_masked_data(const ucp_header_t *header, const char *data, int len) {
    std::string s(data != nullptr ? data : "", data != nullptr && len > 0 ? len : 0);
    if (header == nullptr || !carries_passwords(header->o_r, header->operation)) return s;
    size_t pos = 0;
    for (int field = 0; field < 6 && pos < s.size(); field++) {
        // A record cut short ends its last field at its end.
        const size_t slash = std::min(s.find('/', pos), s.size());
        // Field 4 is PWD, field 5 NPWD.
        if ((field == 4 || field == 5) && slash > pos) {
            s.replace(pos, slash - pos, ucp_msg::MASK);
            // The mask may differ in length from what it replaced, so the position moves on by the
            // mask and its slash, not by the old end of the field.
            pos += strlen(ucp_msg::MASK) + 1;
        } else {
            pos = slash + 1;
        }
    }
    return s;
}

std::string ucp_masked_record(const char *record, int len) {
    std::string s(record != nullptr ? record : "", record != nullptr && len > 0 ? len : 0);
    // STX and the 14 header characters before the first field.
    constexpr size_t DATA = 1 + UCP_HEADER_READ;
    // Offsets count from the STX at 0, so they are one more than in ucp_parse_header: "/O/" at 9,
    // the operation at 12 and 13, its slash at 14. Text without this shape is returned unchanged.
    if (s.size() < DATA || s.compare(9, 3, "/O/") != 0 || s[14] != '/' ||
        !isdigit(static_cast<unsigned char>(s[12])) || !isdigit(static_cast<unsigned char>(s[13])))
        return s;
    ucp_header_t h{0, 0, 'O', (s[12] - '0') * 10 + (s[13] - '0')};
    if (!carries_passwords(h.o_r, h.operation)) return s;
    return s.substr(0, DATA) +
           ucp_masked_data(&h, s.data() + DATA, static_cast<int>(s.size() - DATA));
}
