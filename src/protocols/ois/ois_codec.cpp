// ois_codec: the OIS operation record, its header and body codecs, the
// reader of a connection and the text escaping (see ois.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/connector/connector.h"
#include "core/send/connector_connect.h"
#include "foundation/log.h"
#include "foundation/procutil.h"
#include "protocols/ois/ois.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
// A key that reads a field but keeps it nowhere (length and count bytes).
constexpr int KEY_NONE = 0;

// Gives an empty string for a missing connection or name, because the result goes straight into %s
// of the log formats and ois_parse_data may run with a null cc.
const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// Numbers without a name, such as KEY_NONE, come back as null from ois_fieldname; the empty string
// keeps the log calls printable.
const char *fname(int key) {
    const char *n = ois_fieldname(key);
    return n != nullptr ? n : "";
}

// Writes exactly n bytes, cutting a longer value and padding a shorter one on the right. These
// fields have no length byte, so a different width would shift every field behind them. With n = 6
// and a blank as pad, "abc" goes out as "abc" and three blanks.
void put_fixed(vbuf_t *out, const vbuf_t *v, int n, char pad) {
    int len = vbuf_length(v);
    if (len > n) len = n;
    vbuf_append2(out, vbuf_notnull(v), len);
    for (int i = len; i < n; i++) vbuf_appendbyte(out, pad);
}

// Writes two counts and then the text. The reader keeps the first as sm_text_size_c and uses the
// second as the byte count of the text, so the second has to match the bytes appended. Text is cut
// at 255 because that count is a single byte.
void put_text(vbuf_t *out, int size_c, const vbuf_t *text) {
    int len = vbuf_length(text);
    if (len > 255) len = 255;
    ois_encode_int8(out, size_c >= 0 ? size_c : len);
    ois_encode_int8(out, len);
    vbuf_append2(out, vbuf_notnull(text), len);
}

// Members that were never set hold -1, which would go out as 0xFF; this turns them into 0 on the
// wire.
int nonneg(int v) {
    return v < 0 ? 0 : v;
}

// Resets the length but keeps the memory, so a body buffer given to ois_op_init is used again. ptr
// is null while no buffer was given and nothing has been stored.
void begin(ois_op_t *op) {
    op->data.len = 0;
    if (op->data.ptr != nullptr) op->data.ptr[0] = '\0';
}

// Reads len more bytes into out; the wait restarts while bytes keep coming,
// so a slow but steady peer is never cut off and a silent one is given up
// after the idle time. 0, -1 silent, -2 connection failed.
int read_more(connectorchild_t *cc, vbuf_t *out, int len) {
    // The goal is an absolute length, so each round asks just for what is still missing, and bytes
    // already in out stay in front.
    const int goal = vbuf_length(out) + len;
    int seen = vbuf_length(out);
    for (;;) {
        deadline_t dl;
        // Every round gets a fresh deadline; 10 tenths allow one second of silence, not one second
        // for the whole read.
        deadline_init(ois_timing.idle_tenths, &dl);
        int rc = cc_interruptable_read(cc, out, goal - vbuf_length(out), &dl);
        if (rc == 0 || rc == -2) return rc;
        // A round that ran out of time but brought bytes earns another one. If 100 bytes are
        // wanted, 40 arriving in the first round lead to a second; if that adds none, the result
        // is -1.
        if (vbuf_length(out) == seen) return -1;
        seen = vbuf_length(out);
    }
}

// Reads and throws away len bytes: 0, or the read's failure.
int discard(connectorchild_t *cc, int len) {
    char store[1024];
    while (len > 0) {
        vbuf_t chunk;
        // Set up again in each round so that the chunk starts empty; otherwise read_more would
        // append behind the bytes of the round before.
        vbuf_initbuf(&chunk, store, sizeof store);
        // A round takes at most 1023 bytes, one less than the store. A body of 5000 bytes goes in
        // four rounds of 1023 and a last one of 908.
        const int n =
            len < static_cast<int>(sizeof store) - 1 ? len : static_cast<int>(sizeof store) - 1;
        int rc = read_more(cc, &chunk, n);
        vbuf_freeptr(&chunk);
        if (rc != 0) return rc;
        len -= n;
    }
    return 0;
}

// The reader of one body: every field checks the bytes left first.
struct cursor_t {
    connectorchild_t *cc;
    ois_op_t *op;
    // p is the next unread byte and left the number of bytes from there to the end of the body.
    // The two must move together, since every bounds check relies on left.
    const unsigned char *p;
    int left;
    // Set by get_int alone, so a table must put the count directly before a string of size -1,
    // with no other integer between them.
    int64_t prev = 0;  // the last integer read (a string's count)

    int get_int(int key, int size) {
        if (left < size) {
            const char *text = size == 1   ? ois_msg::INT_SHORT
                               : size == 2 ? ois_msg::SHORT_SHORT
                                           : ois_msg::INT4_SHORT;
            xlog(LOGC | XLOG_WARNING, text, "ois_get_field", key, fname(key), left);
            return -1;
        }
        uint32_t v = 0;
        // The lowest byte comes first on the wire, so the loop starts at the last one: bytes 34 12
        // give 0x1234.
        for (int i = size - 1; i >= 0; i--) v = (v << 8) | p[i];
        const char *text = size == 1   ? ois_msg::GOT_INT1
                           : size == 2 ? ois_msg::GOT_INT2
                                       : ois_msg::GOT_INT4;
        xlog(LOGC | XLOG_DEBUG2, text, "ois_get_field", static_cast<unsigned>(v), key, fname(key));
        p += size;
        left -= size;
        // Recorded whatever the key is. That is how a KEY_NONE count, which ois_set_int drops,
        // still reaches the string that follows.
        prev = v;
        ois_set_int(op, key, v);
        return 0;
    }

    // The length comes from one of three places: a size of 0 or more is fixed by the table, -1
    // takes the count in prev, and -1 with a count of 0 searches for a NUL.
    int get_string(int key, int size) {
        if (size < 0 && prev == 0) {
            // A count of 0: the text runs up to a NUL, which is consumed.
            const void *nul = memchr(p, 0, static_cast<size_t>(left));
            if (nul == nullptr) {
                xlog(LOGC | XLOG_WARNING, ois_msg::STRING_NO_NUL, "ois_get_field", key, fname(key),
                     left);
                return -1;
            }
            const int n = static_cast<int>(static_cast<const unsigned char *>(nul) - p);
            ois_set_string(op, key, p, n);
            // Steps over the NUL too: for bytes 41 42 00 the string has 2 bytes and the cursor
            // moves by 3.
            p += n + 1;
            left -= n + 1;
            return 0;
        }
        // In the tables below the count is a one-byte integer, so prev is 1 to 255 here and the
        // cast loses nothing.
        const int n = size >= 0 ? size : static_cast<int>(prev);
        if (n > left) {
            xlog(LOGC | XLOG_WARNING, ois_msg::STRING_SHORT, "ois_get_field", key, fname(key), n,
                 left);
            return -1;
        }
        ois_set_string(op, key, p, n);
        p += n;
        left -= n;
        return 0;
    }

    // Takes a length byte, a TON byte, an NPI byte and the digits. For 06 90 01 31 32 33 34 the
    // length is 6, TON 1, NPI 1 and the digits "1234"; the cursor moves by 7.
    int get_address(int key) {
        // An exhausted body gives -1, which the check below refuses along with lengths that are
        // too small, without touching p[0].
        const int len = left > 0 ? p[0] : -1;
        // The length counts TON and NPI: below 2 no digit count is left.
        if (len < 2 || len > left - 1) {
            xlog(LOGC | XLOG_WARNING, ois_msg::ADDRESS_BAD, "ois_get_field", key, fname(key), len,
                 left);
            return -1;
        }
        // Any key but OIS_F_ORIGADDR fills the destination pair; in the tables that is
        // OIS_F_MSISDN, whose digits go to msisdn while TON and NPI go to dest_addr_ton and
        // dest_addr_npi.
        const int ton_key = key == OIS_F_ORIGADDR ? OIS_F_ORIGADDRTON : OIS_F_DESTADDRTON;
        const int npi_key = key == OIS_F_ORIGADDR ? OIS_F_ORIGADDRNPI : OIS_F_DESTADDRNPI;
        // TON sits in bits 4 to 6. The mask drops the top bit, which ois_encode_address sets
        // whenever a TON is known.
        ois_set_int(op, ton_key, (p[1] >> 4) & 0x07);
        ois_set_int(op, npi_key, p[2] & 0x0F);
        // A length of exactly 2 is valid and stores an empty number.
        ois_set_string(op, key, p + 3, len - 2);
        // The length byte does not count itself, hence the extra 1.
        p += len + 1;
        left -= len + 1;
        return 0;
    }

    // Reads one table row, which may stand for several wire fields: the validity and submit result
    // types decide from their first byte what follows.
    int get_field(const ois_param_t &f) {
        switch (f.valuetype) {
            case OIS_VT_INT:
                return get_int(f.key, f.size);
            case OIS_VT_STRING:
                return get_string(f.key, f.size);
            case OIS_VT_ADDRESS:
                return get_address(f.key);
            case OIS_VT_VALIDITY:
                // The key and size of the table row are not used for this type. Type 1 is followed
                // by 14 bytes of absolute time, type 2 by one relative byte, and other types by
                // nothing, so the next row starts at a different offset in each case.
                if (get_int(OIS_F_VPTYPE, 1) < 0) return -1;
                if (prev == 1) return get_string(OIS_F_VPABS, OIS_TIME_LEN);
                if (prev == 2) return get_int(OIS_F_VPREL, 1);
                return 0;
            case OIS_VT_SUBMIT_RESULT:
                if (get_int(OIS_F_RESULT, 1) < 0) return -1;
                // A refusal ends after the result byte. Result 0 must be followed by the 4-byte
                // reference and the 14-byte time, 19 bytes in all, as ois_encode_submit_resp
                // writes them.
                if (prev != 0) return 0;
                if (get_int(OIS_F_SMSCREFNO, 4) < 0) return -1;
                return get_string(OIS_F_ACCEPTTIME, OIS_TIME_LEN);
            default:
                // Without a known type the width is unknown too, so the rest of the body could not
                // be located.
                return -1;
        }
    }
};

}  // namespace

extern "C" {

// Read anew by read_more in each round, so a changed value takes effect from the next round on.
ois_timing_t ois_timing = {10};

// The body carries no field tags: the order of the rows is the wire order, and it has to stay in
// step with encode_submit_common for the plain form.
const ois_param_t submit_params[] = {
    {OIS_F_MSISDN, OIS_VT_ADDRESS, 0},
    {OIS_F_DUPMSGBEHAVIOR, OIS_VT_INT, 1},
    {OIS_F_SMEREFNO, OIS_VT_INT, 4},
    {OIS_F_PRIORITY, OIS_VT_INT, 1},
    {OIS_F_ORIGADDR, OIS_VT_ADDRESS, 0},
    {OIS_F_VPTYPE, OIS_VT_VALIDITY, 1},
    {OIS_F_DCS, OIS_VT_INT, 1},
    {OIS_F_STATUSREPORTREQ, OIS_VT_INT, 1},
    {OIS_F_PROTOCOLID, OIS_VT_INT, 1},
    {OIS_F_SUBMISSIONOPTIONS, OIS_VT_INT, 1},
    {OIS_F_SMTEXTSIZEC, OIS_VT_INT, 1},
    {KEY_NONE, OIS_VT_INT, 1},
    {OIS_F_SMTEXT, OIS_VT_STRING, -1},
    {OIS_F_SUBLOGICALSMENUMBER, OIS_VT_INT, 2},
    {-1, 0, 0},
};

// Has to match the order in ois_encode_deliver. Both times come after the text, so their offsets
// depend on its count byte.
const ois_param_t deliver_params[] = {
    {OIS_F_MSISDN, OIS_VT_ADDRESS, 0},
    {OIS_F_SMSCREFNO, OIS_VT_INT, 4},
    {OIS_F_ORIGADDR, OIS_VT_ADDRESS, 0},
    {OIS_F_DCS, OIS_VT_INT, 1},
    {OIS_F_PROTOCOLID, OIS_VT_INT, 1},
    {OIS_F_ADDITIONALINFO, OIS_VT_INT, 1},
    {OIS_F_SMTEXTSIZEC, OIS_VT_INT, 1},
    {KEY_NONE, OIS_VT_INT, 1},
    {OIS_F_SMTEXT, OIS_VT_STRING, -1},
    {OIS_F_ACCEPTTIME, OIS_VT_STRING, OIS_TIME_LEN},
    {OIS_F_INVOKETIME, OIS_VT_STRING, OIS_TIME_LEN},
    {-1, 0, 0},
};

// The password is read as 6 bytes with its padding: a shorter one sent by ois_encode_login arrives
// with the trailing blanks still on it.
const ois_param_t login_params[] = {
    {KEY_NONE, OIS_VT_INT, 1},
    {OIS_F_USERNAME, OIS_VT_STRING, -1},
    {OIS_F_PASSWORD, OIS_VT_STRING, OIS_PASSWORD_LEN},
    {-1, 0, 0},
};

// A single row is enough, because OIS_VT_SUBMIT_RESULT reads the reference and the time itself
// when the result is 0.
const ois_param_t submit_resp_params[] = {
    {OIS_F_RESULT, OIS_VT_SUBMIT_RESULT, 1},
    {-1, 0, 0},
};

const ois_param_t deliver_resp_params[] = {
    {OIS_F_RESULT, OIS_VT_INT, 1},
    {-1, 0, 0},
};

const ois_param_t login_resp_params[] = {
    {OIS_F_RESULT, OIS_VT_INT, 1},
    {-1, 0, 0},
};

// --- operation lifecycle ---------------------------------------------------------

void ois_op_init(ois_op_t *op, char *buffer, int size) {
    // Overwrites members without releasing what they hold, so a record already in use has to go
    // through ois_op_clear first.
    if (op == nullptr) return;
    // The -1 in vorn_op tells ois_encode_pdu to derive the internal code from operation and
    // result.
    op->header = ois_header_t{0, 0, -1, 0, 0};
    // Signed members start at -1 for "not set"; the unsigned ones have no such value and start at
    // 0.
    op->additional_info = -1;
    op->dcs = 0;
    op->dest_addr_ton = -1;
    op->dest_addr_npi = -1;
    op->dup_msg_behavior = 0;
    op->orig_addr_ton = -1;
    op->orig_addr_npi = -1;
    op->optional_field_ind = -1;
    op->priority = -1;
    op->protocol_id = -1;
    op->result = -1;
    op->sm_text_size_c = -1;
    op->smsc_ref_no = 0;
    op->sme_ref_no = 0;
    op->status_report_request = -1;
    op->sub_logical_sme_number = -1;
    op->submission_options = -1;
    op->vp_relative = 0;
    op->vp_ts = 0;
    op->vp_type = 0;
    memset(&op->oh, 0, sizeof op->oh);
    for (vbuf_t *v : {&op->accept_time, &op->invoke_time, &op->msisdn, &op->orig_addr,
                      &op->username, &op->password, &op->sm_text})
        vbuf_init0(v);
    // The body lives in the caller's buffer while it fits, so that buffer must stay valid for as
    // long as op->data is in use.
    if (buffer != nullptr && size > 0)
        vbuf_initbuf(&op->data, buffer, size);
    else
        vbuf_init0(&op->data);
    op->fieldstore_used = 0;
}

void ois_op_clear(ois_op_t *op) {
    if (op == nullptr) return;
    // Releases storage but leaves the header and the plain numbers as they were. Call ois_op_init
    // before using the record for another operation; it also attaches a body buffer again.
    qsp_oh_destroy(&op->oh);
    memset(&op->oh, 0, sizeof op->oh);
    for (vbuf_t *v : {&op->accept_time, &op->data, &op->invoke_time, &op->msisdn, &op->orig_addr,
                      &op->username, &op->password, &op->sm_text}) {
        vbuf_freeptr(v);
        vbuf_init0(v);
    }
    // Reset after the strings are gone, since they may point into fieldstore and the next string
    // stored would overwrite them.
    op->fieldstore_used = 0;
}

// Narrows a decoded integer to the type of its member. Fields without a member become options in
// oh under their field number.
void ois_set_int(ois_op_t *op, int key, int64_t v) {
    switch (key) {
        case KEY_NONE:
            return;
        case OIS_F_ADDITIONALINFO:
            // int16_t holds a full wire byte beside the -1 for "not set": 0xFF is stored as 255
            // and stays distinct from it.
            op->additional_info = static_cast<int16_t>(v);
            return;
        case OIS_F_DCS:
            op->dcs = static_cast<uint8_t>(v);
            return;
        case OIS_F_PRIORITY:
            op->priority = static_cast<int8_t>(v);
            return;
        case OIS_F_PROTOCOLID:
            op->protocol_id = static_cast<int16_t>(v);
            return;
        case OIS_F_RESULT:
            op->result = static_cast<int8_t>(v);
            return;
        case OIS_F_SMTEXTSIZEC:
            op->sm_text_size_c = static_cast<int16_t>(v);
            return;
        case OIS_F_SMSCREFNO:
            op->smsc_ref_no = static_cast<uint32_t>(v);
            return;
        case OIS_F_STATUSREPORTREQ:
            op->status_report_request = static_cast<int16_t>(v);
            return;
        case OIS_F_SUBMISSIONOPTIONS:
            op->submission_options = static_cast<int16_t>(v);
            return;
        case OIS_F_VPREL:
            op->vp_relative = static_cast<uint8_t>(v);
            return;
        case OIS_F_VPTYPE:
            op->vp_type = static_cast<uint8_t>(v);
            return;
        case OIS_F_ORIGADDRTON:
            op->orig_addr_ton = static_cast<int>(v);
            return;
        case OIS_F_ORIGADDRNPI:
            op->orig_addr_npi = static_cast<int16_t>(v);
            return;
        case OIS_F_DESTADDRTON:
            op->dest_addr_ton = static_cast<int>(v);
            return;
        case OIS_F_DESTADDRNPI:
            op->dest_addr_npi = static_cast<int16_t>(v);
            return;
        // Kept beside the members too: the PDU log shows them and the
        // driver uses them.
        case OIS_F_SMEREFNO:
            op->sme_ref_no = static_cast<uint32_t>(v);
            return;
        case OIS_F_DUPMSGBEHAVIOR:
            op->dup_msg_behavior = static_cast<uint8_t>(v);
            return;
        case OIS_F_SUBLOGICALSMENUMBER:
            op->sub_logical_sme_number = static_cast<int32_t>(v);
            return;
        case OIS_F_OPTIONALFIELDIND:
            op->optional_field_ind = static_cast<int32_t>(v);
            return;
        default:
            qsp_oh_add_lazy(&op->oh, qsp_option_create_int64(key, v));
    }
}

void ois_set_string(ois_op_t *op, int key, const void *bytes, int len) {
    vbuf_t *slot = nullptr;
    switch (key) {
        case KEY_NONE:
            return;
        case OIS_F_MSISDN:
            slot = &op->msisdn;
            break;
        case OIS_F_ORIGADDR:
            slot = &op->orig_addr;
            break;
        case OIS_F_SMTEXT:
            slot = &op->sm_text;
            break;
        case OIS_F_USERNAME:
            slot = &op->username;
            break;
        case OIS_F_PASSWORD:
            slot = &op->password;
            break;
        case OIS_F_ACCEPTTIME:
            slot = &op->accept_time;
            break;
        case OIS_F_INVOKETIME:
            slot = &op->invoke_time;
            break;
        default:
            // OIS_F_VPABS takes this path, and encode_submit_common fetches it from oh by the same
            // number.
            qsp_oh_add_lazy(&op->oh, qsp_option_create_string(key, bytes, len));
            return;
    }
    // Decoded strings take no allocation while the operation's store has room.
    vbuf_set_in_store(slot, op->fieldstore, OIS_FIELD_STORE, &op->fieldstore_used, bytes, len);
}

// --- reading -----------------------------------------------------------------------

void ois_parse_header(const unsigned char *b, ois_header_t *h) {
    // The bytes are widened before the shift because b[3] << 24 would overflow an int from 0x80
    // up. The reserved bytes 6 and 7 are not looked at.
    h->trn = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
             static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    h->result = static_cast<char>(b[4]);
    h->operation = static_cast<char>(b[5]);
    h->datalen = static_cast<uint16_t>(b[8] | b[9] << 8);
    // The casts to unsigned char keep codes from 0x80 up positive where char is signed. A login
    // response, operation 13 with result 1, becomes 113; the largest value, 255 + 100 * 255 =
    // 25755, still fits int16_t.
    h->vorn_op = static_cast<int16_t>(static_cast<unsigned char>(h->operation) +
                                      OIS_RESP * static_cast<unsigned char>(h->result));
}

int ois_read_header(connectorchild_t *cc, vbuf_t *out, deadline_t *deadline) {
    int rc = cc_interruptable_read(cc, out, OIS_HEADER_LEN, deadline);
    if (rc == 0) {
        xpdudump(ois_msg::HEADER_DUMP, reinterpret_cast<const unsigned char *>(vbuf_notnull(out)),
                 OIS_HEADER_LEN);
        return 0;
    }
    if (rc == -2) return -2;
    // Nothing was taken from the stream, so it still stands at the start of an operation and the
    // caller may simply try again.
    if (vbuf_length(out) == 0) return -1;
    // Part of a header: the rest may follow, but a peer silent in
    // mid-header leaves a stream that can no longer be framed.
    rc = read_more(cc, out, OIS_HEADER_LEN - vbuf_length(out));
    if (rc != 0) {
        xlog(LOGC | XLOG_WARNING, ois_msg::CUT_SHORT, "ois_read_header", nameno(cc),
             vbuf_length(out));
        return -2;
    }
    xpdudump(ois_msg::HEADER_DUMP, reinterpret_cast<const unsigned char *>(vbuf_notnull(out)),
             OIS_HEADER_LEN);
    return 0;
}

// Fills op from the next operation on the connection. Of the old contents just the body is
// emptied, so fields the new body lacks keep earlier values unless the record was cleared and set
// up again.
int ois_read_operation(connectorchild_t *cc, ois_op_t *op, deadline_t *deadline) {
    if (cc == nullptr || op == nullptr) return -2;
    char store[OIS_HEADER_LEN + 6];
    vbuf_t head;
    vbuf_initbuf(&head, store, sizeof store);
    int rc = ois_read_header(cc, &head, deadline);
    if (rc == 0)
        ois_parse_header(reinterpret_cast<const unsigned char *>(vbuf_notnull(&head)), &op->header);
    vbuf_freeptr(&head);
    if (rc != 0) return rc;
    const int len = op->header.datalen;
    begin(op);
    if (len > OIS_MAX_BODY) {
        xlog(LOGC | XLOG_WARNING, ois_msg::TOO_LONG, "ois_read_operation", nameno(cc), len,
             op->header.vorn_op, op->header.trn);
        // The body must be drained even though it is refused, or its bytes would be taken for the
        // next header. The 16-bit length limits this to 65535 bytes.
        rc = discard(cc, len);
        return rc == 0 ? OIS_READ_TOO_LONG : -2;
    }
    if (len > 0) {
        // The caller's deadline covers the wait for an operation to begin; once the header is in,
        // the idle time of read_more applies instead.
        rc = read_more(cc, &op->data, len);
        if (rc != 0) {
            xlog(LOGC | XLOG_WARNING, ois_msg::CUT_SHORT, "ois_read_operation", nameno(cc),
                 vbuf_length(&op->data));
            return -2;
        }
    }
    // An operation without a table also gives 0; its body then stays undecoded in op->data.
    return ois_parse_data(cc, op) == 0 ? 0 : OIS_READ_BAD_BODY;
}

const ois_param_t *ois_params_for(int vorn_op, int datalen) {
    switch (vorn_op) {
        case OIS_SUBMITSM:
            return submit_params;
        case OIS_DELIVERSM:
            return deliver_params;
        case OIS_LOGIN:
            return login_params;
        case OIS_SUBMITSM + OIS_RESP:
        case OIS_EXTSUBMITSM + OIS_RESP:
            // A response with an empty body is accepted without parsing, and op->result keeps the
            // value it had before, -1 after ois_op_init.
            return datalen > 0 ? submit_resp_params : nullptr;
        case OIS_DELIVERSM + OIS_RESP:
            return datalen > 0 ? deliver_resp_params : nullptr;
        case OIS_LOGIN + OIS_RESP:
            // Unlike the cases above, the length is not considered: an empty login response fails
            // at the missing result byte.
            return login_resp_params;
        default:
            return nullptr;
    }
}

// Walks the table with one cursor and stops at the first field that fails. Fields read before that
// point stay set in op, so after -1 the record is partly filled.
int ois_parse_params(connectorchild_t *cc, ois_op_t *op, const ois_param_t *params,
                     const unsigned char *body, int length) {
    cursor_t c{cc, op, body, length};
    int ret = 0;
    for (int i = 0; params[i].key != -1 && ret >= 0; i++) {
        const ois_param_t &f = params[i];
        xlog(LOGC | XLOG_DEBUG2, ois_msg::OPTION, "ois_parse_params", i, f.key, fname(f.key),
             f.valuetype, f.size, ret);
        ret = c.get_field(f);
    }
    xlog(LOGC | XLOG_DEBUG2, ois_msg::LAST_FIELD, "ois_parse_params", ret);
    // Bytes left over behind the last field are not counted as an error, so a body longer than its
    // table is accepted.
    return ret < 0 ? -1 : 0;
}

int ois_parse_data(connectorchild_t *cc, ois_op_t *op) {
    if (op == nullptr) return -1;
    // Uses the bytes really held in data rather than header.datalen, so the cursor's limit matches
    // the memory it reads.
    const ois_param_t *params = ois_params_for(op->header.vorn_op, vbuf_length(&op->data));
    if (params == nullptr) return 0;
    return ois_parse_params(cc, op, params,
                            reinterpret_cast<const unsigned char *>(vbuf_notnull(&op->data)),
                            vbuf_length(&op->data));
}

// --- writing -----------------------------------------------------------------------

void ois_encode_int8(vbuf_t *out, int v) {
    vbuf_appendbyte(out, static_cast<char>(v & 0xFF));
}

void ois_encode_int16(vbuf_t *out, int v) {
    ois_encode_int8(out, v);
    ois_encode_int8(out, v >> 8);
}

void ois_encode_int32(vbuf_t *out, uint32_t v) {
    for (int i = 0; i < 4; i++) ois_encode_int8(out, static_cast<int>(v >> (8 * i)));
}

// The counterpart of get_address: 4 digits with TON 1 and NPI 1 start with 06 90 01. An unset TON
// is written as 0 without the top bit, and reads back as 0, not -1.
void ois_encode_address(vbuf_t *out, int ton, int npi, const vbuf_t *digits) {
    int n = vbuf_length(digits);
    if (n > OIS_ADDR_DIGITS) n = OIS_ADDR_DIGITS;
    ois_encode_int8(out, n + 2);
    ois_encode_int8(out, ton >= 0 ? 0x80 | (ton & 0x07) << 4 : 0);
    ois_encode_int8(out, npi >= 0 ? npi & 0x0F : 0);
    vbuf_append2(out, vbuf_notnull(digits), n);
}

// Writes datalen as it stands, so the body has to be encoded and its length stored first, as
// ois_encode_pdu does.
void ois_encode_header(vbuf_t *out, const ois_header_t *h) {
    ois_encode_int32(out, h->trn);
    ois_encode_int8(out, h->result);
    ois_encode_int8(out, h->operation);
    ois_encode_int16(out, 0);
    ois_encode_int16(out, h->datalen);
}

namespace {
// Both submit forms share the field order up to the text; ext selects the different ending.
void encode_submit_common(ois_op_t *op, bool ext) {
    begin(op);
    vbuf_t *d = &op->data;
    ois_encode_address(d, op->dest_addr_ton, op->dest_addr_npi, &op->msisdn);
    ois_encode_int8(d, op->dup_msg_behavior);
    ois_encode_int32(d, op->sme_ref_no);
    ois_encode_int8(d, nonneg(op->priority));
    ois_encode_address(d, op->orig_addr_ton, op->orig_addr_npi, &op->orig_addr);
    ois_encode_int8(d, op->vp_type);
    if (op->vp_type == 1 && !ext) {
        vbuf_t abs;
        int len = 0;
        const char *v = qsp_oh_get2(&op->oh, OIS_F_VPABS, &len);
        vbuf_init0(&abs);
        if (v != nullptr) vbuf_append2(&abs, v, len);
        // A missing time goes out as fourteen '0' characters, because the reader takes 14 bytes
        // after type 1 in any case.
        put_fixed(d, &abs, OIS_TIME_LEN, '0');
        vbuf_freeptr(&abs);
    } else if (op->vp_type == 2) {
        ois_encode_int8(d, op->vp_relative);
    }
    ois_encode_int8(d, op->dcs);
    ois_encode_int8(d, nonneg(op->status_report_request));
    ois_encode_int8(d, nonneg(op->protocol_id));
    ois_encode_int8(d, nonneg(op->submission_options));
    put_text(d, op->sm_text_size_c, &op->sm_text);
    // The extended form ends with a 4-byte field indicator, the plain one with a 2-byte number.
    if (ext)
        ois_encode_int32(d, static_cast<uint32_t>(nonneg(op->optional_field_ind)));
    else
        ois_encode_int16(d, nonneg(op->sub_logical_sme_number) & 0xFFFF);
}
}  // namespace

void ois_encode_submit(ois_op_t *op) {
    encode_submit_common(op, false);
}

void ois_encode_extsubmit(ois_op_t *op) {
    encode_submit_common(op, true);
}

void ois_encode_deliver(ois_op_t *op) {
    begin(op);
    vbuf_t *d = &op->data;
    ois_encode_address(d, op->dest_addr_ton, op->dest_addr_npi, &op->msisdn);
    ois_encode_int32(d, op->smsc_ref_no);
    ois_encode_address(d, op->orig_addr_ton, op->orig_addr_npi, &op->orig_addr);
    ois_encode_int8(d, op->dcs);
    ois_encode_int8(d, nonneg(op->protocol_id));
    ois_encode_int8(d, nonneg(op->additional_info));
    put_text(d, op->sm_text_size_c, &op->sm_text);
    // Times that are short or not set are filled up with '0', so these two fields take 28 bytes
    // regardless.
    put_fixed(d, &op->accept_time, OIS_TIME_LEN, '0');
    put_fixed(d, &op->invoke_time, OIS_TIME_LEN, '0');
}

void ois_encode_login(ois_op_t *op) {
    begin(op);
    vbuf_t *d = &op->data;
    int n = vbuf_length(&op->username);
    // Cut before the count is written, so count and bytes agree: a name of 20 characters goes out
    // as count 16 and 16 characters.
    if (n > OIS_USERNAME_MAX) n = OIS_USERNAME_MAX;
    ois_encode_int8(d, n);
    vbuf_append2(d, vbuf_notnull(&op->username), n);
    put_fixed(d, &op->password, OIS_PASSWORD_LEN, ' ');
}

void ois_encode_submit_resp(ois_op_t *op) {
    begin(op);
    ois_encode_int8(&op->data, nonneg(op->result));
    // A result that was never set is written as 0 above and also gets the reference and time here,
    // which the reader expects after a 0.
    if (op->result > 0) return;
    ois_encode_int32(&op->data, op->smsc_ref_no);
    put_fixed(&op->data, &op->accept_time, OIS_TIME_LEN, '0');
}

void ois_encode_deliver_resp(ois_op_t *op) {
    begin(op);
    ois_encode_int8(&op->data, nonneg(op->result));
}

void ois_encode_login_resp(ois_op_t *op) {
    begin(op);
    // A result that is not set produces an empty body instead of a 0, which would read as success.
    if (op->result >= 0) ois_encode_int8(&op->data, op->result);
}

int ois_encode_pdu(ois_op_t *op, vbuf_t *buffer) {
    if (op == nullptr || buffer == nullptr) return -1;
    // A code that is already set is kept. It selects the body, while the header is written from
    // operation and result, so the three have to agree.
    if (op->header.vorn_op < 0)
        op->header.vorn_op = static_cast<int16_t>(static_cast<unsigned char>(op->header.operation) +
                                                  OIS_RESP * op->header.result);
    switch (op->header.vorn_op) {
        case OIS_SUBMITSM:
            ois_encode_submit(op);
            break;
        case OIS_EXTSUBMITSM:
            ois_encode_extsubmit(op);
            break;
        case OIS_DELIVERSM:
            ois_encode_deliver(op);
            break;
        case OIS_LOGIN:
            ois_encode_login(op);
            break;
        case OIS_SUBMITSM + OIS_RESP:
        case OIS_EXTSUBMITSM + OIS_RESP:
            ois_encode_submit_resp(op);
            break;
        case OIS_DELIVERSM + OIS_RESP:
            ois_encode_deliver_resp(op);
            break;
        case OIS_LOGIN + OIS_RESP:
            ois_encode_login_resp(op);
            break;
        default:
            begin(op);  // every other operation is a header alone
    }
    // The length is known only now, which is why the body is built in op->data before the header
    // is written. The longest body, a deliver with full addresses and text, has 334 bytes, so the
    // cast cuts nothing.
    op->header.datalen = static_cast<uint16_t>(vbuf_length(&op->data));
    ois_encode_header(buffer, &op->header);
    // Header and body are appended behind whatever buffer already holds, so several operations can
    // be collected in it.
    vbuf_append2(buffer, vbuf_notnull(&op->data), vbuf_length(&op->data));
    return 0;
}

// --- text escaping ------------------------------------------------------------------

void ois_encode_message(const unsigned char *in, int len, vbuf_t *out) {
    // Each byte becomes one or two characters between 0x20 and 0x7E, so the output is printable
    // ASCII whatever the input.
    for (int i = 0; i < len; i++) {
        const unsigned c = in[i];
        if (c < 0x20) {
            vbuf_appendbyte(out, '^');
            // A line feed, 0x0A, becomes a caret and 'J' (0x4A).
            vbuf_appendbyte(out, static_cast<char>(c + 0x40));
        } else if (c == 0x5C || c == 0x5E || c == 0x60 || c == 0x7E) {
            // These four characters introduce escapes themselves, so a literal one gets 0x5C in
            // front.
            vbuf_appendbyte(out, 0x5C);
            vbuf_appendbyte(out, static_cast<char>(c));
        } else if (c == 0x7F) {
            vbuf_append2(out, "^~", 2);
        } else if (c >= 0x80 && c <= 0x9F) {
            vbuf_appendbyte(out, '~');
            // 0x80 becomes a tilde and '@' (0x40); the range ends at 0x5F, which leaves a second
            // tilde free to stand for 0xFF.
            vbuf_appendbyte(out, static_cast<char>(c - 0x40));
        } else if (c >= 0xA0 && c <= 0xFE) {
            vbuf_appendbyte(out, '`');
            // 0xE5 becomes a backquote and 'e' (0x65). 0xFF is left out of this range because it
            // would give 0x7F, which is not printable.
            vbuf_appendbyte(out, static_cast<char>(c - 0x80));
        } else if (c == 0xFF) {
            vbuf_append2(out, "~~", 2);
        } else {
            vbuf_appendbyte(out, static_cast<char>(c));
        }
    }
}

void ois_decode_message(const unsigned char *in, int len, vbuf_t *out) {
    for (int i = 0; i < len; i++) {
        const unsigned c = in[i];
        const bool has_next = i + 1 < len;
        // An escape needs a second character; at the end of the input there is none to read, so
        // the byte is copied as it is.
        if (!has_next || (c != 0x5C && c != '^' && c != '`' && c != '~')) {
            vbuf_appendbyte(out, static_cast<char>(c));
            continue;
        }
        // Advances i as well, so the second character is used up and is not taken for the start of
        // another escape.
        const unsigned x = in[++i];
        unsigned v;
        if (c == 0x5C)
            v = x;
        else if (c == '^')
            v = x == '~' ? 0x7F : x - 0x40;
        else if (c == '`')
            v = x + 0x80;
        else
            v = x == '~' ? 0xFF : x + 0x40;
        // The mask matters for pairs the encoder never writes: a caret followed by '1' (0x31)
        // wraps below zero in unsigned arithmetic and comes out as 0xF1.
        vbuf_appendbyte(out, static_cast<char>(v & 0xFF));
    }
}

}  // extern "C"
