// ucp_names: the field and operation name tables and the PDU-log line of a
// record (see ucp.h).
#include <cstdio>

#include "core/connector/connector.h"
#include "core/connector/pdulog.h"
#include "foundation/log.h"
#include "foundation/vbuffmt.h"
#include "protocols/ucp/ucp.h"

namespace {

// Indexed by field number (1 to 46).
constexpr const char *FIELDNAMES[] = {
    nullptr, "ADC",  "OADC", "AC",   "NRQ",  "NADC", "NT",   "NPID", "LRQ",   "LRAD",
    "LPID",  "DD",   "DDT",  "VP",   "RPID", "SCTS", "DST",  "RSN",  "DSCTS", "MT",
    "NB",    "MSG",  "MMS",  "PR",   "DCS",  "MCLS", "RPI",  "CPG",  "RPLY",  "OTOA",
    "HPLMN", "XSER", "MVP",  "EC",   "SM",   "OTON", "ONPI", "STYP", "PWD",   "NPWD",
    "VERS",  "LADC", "LTON", "LNPI", "OPID", "RES1", "RES2",
};
// Comes to 47, because slot 0 holds a null placeholder so that field number 1 lands on index 1 and
// 46 on the last entry.
constexpr int FIELDNAMES_COUNT = sizeof FIELDNAMES / sizeof FIELDNAMES[0];

// Operation numbers have wide gaps (3 is followed by 30, 61 by 95), so they are stored as pairs
// and searched instead of indexed.
struct opname_t {
    int number;
    const char *name;
};
constexpr opname_t OPNAMES[] = {
    {1, "CALL_INPUT"},
    {2, "CALL_INPUT_MULTI"},
    {3, "CALL_INPUT_SUPP"},
    {30, "SMS_MSG_TRANSFER"},
    {31, "MT_ALERT"},
    {51, "SUBMIT_SHORT_MESSAGE"},
    {52, "DELIVERY_SHORT_MESSAGE"},
    {53, "DELIVERY_NOTIFICATION"},
    {54, "MODIFY_SHORT_MESSAGE"},
    {55, "INQUIRY_MESSAGE"},
    {56, "DELETE_MESSAGE"},
    {57, "RESPONSE_INQUIRY_MESSAGE"},
    {58, "RESPONSE_DELETE_MESSAGE"},
    {60, "SESSION_MANAGEMENT"},
    {61, "PROVISIONING_ACTIONS"},
    {95, "SUBSCRIBER_INFO"},
    {96, "CHARGING_INFORMATION"},
    {99, "PROTOCOL_VERSION"},
};

void field_name(vbuf_t *out, const char *name) {
    vbuf_appendbyte(out, ' ');
    vbuf_append(out, name);
    vbuf_appendbyte(out, ':');
}

// Writes nothing when the value is below the bound. A bound of 1 hides zero, while a bound of 0
// prints zero and hides negative values.
void field_int(vbuf_t *out, const char *name, int value, int bound) {
    if (value < bound) return;
    field_name(out, name);
    vbuf_appendint(out, value);
}

// An empty value leaves out the name as well, so the log line carries just the fields that hold
// text.
void field_str(vbuf_t *out, const char *name, const vbuf_t *v) {
    if (vbuf_length(v) == 0) return;
    field_name(out, name);
    vbuf_append2(out, vbuf_notnull(v), vbuf_length(v));
}

// Passwords never reach a log line or table, whatever their value.
bool is_secret(int number) {
    // Guards the option loop of ucp_pdu_texts; the record's own field_pwd is masked there by a
    // separate branch.
    return number == UCP_F_PWD || number == UCP_F_NPWD;
}

}  // namespace

extern "C" {

// Null for 0, negative numbers and numbers above 46. ucp_pdu_texts relies on that null to switch
// to its numeric form.
const char *ucp_fieldname(int number) {
    return number > 0 && number < FIELDNAMES_COUNT ? FIELDNAMES[number] : nullptr;
}

// Falls back to a fixed text instead of null, so the result can be appended without a check.
const char *ucp_opname(int number) {
    for (const auto &o : OPNAMES)
        if (o.number == number) return o.name;
    return ucp_msg::UNKNOWN;
}

// Appends to the three buffers without clearing them, so the caller passes them initialised. If
// one argument is null, none of them is touched.
void ucp_pdu_texts(const ucp_op_t *op, int hide_message, vbuf_t *a, vbuf_t *b, vbuf_t *c) {
    if (op == nullptr || a == nullptr || b == nullptr || c == nullptr) return;
    const ucp_header_t &h = op->header;
    const bool result = h.o_r == 'R';
    vbuf_appendint(a, h.operation);
    vbuf_append(a, " (");
    vbuf_append(a, ucp_opname(h.operation));
    if (result) vbuf_append(a, ucp_msg::RESP);
    vbuf_appendbyte(a, ')');
    vbuf_append(b, "trn:");
    vbuf_appendint(b, h.trn);
    // Zero means the record carries no acknowledgement mark. 'A' gives " ACK:A"; another value
    // gives " NACK:" followed by that character.
    if (op->a_or_n != 0) {
        vbuf_append(b, op->a_or_n == 'A' ? " ACK:" : " NACK:");
        vbuf_appendbyte(b, op->a_or_n);
    }
    vbuf_append(c, "datalen:");
    vbuf_appendint(c, h.datalen);
    // A negative result is described by its error code and text alone. The return below skips the
    // other fields, the options and the message.
    if (result && op->a_or_n != 0 && op->a_or_n != 'A') {
        field_int(c, "EC", op->field_ec, 1);
        if (vbuf_length(&op->field_sm) > 0) {
            field_name(c, "SM");
            vbuf_appendhex2(c, vbuf_notnull(&op->field_sm), vbuf_length(&op->field_sm));
        }
        return;
    }
    // The bound follows the meaning of zero in the field: DST 0 stands for delivered (see
    // ucp_statusfromqsp) and must be shown, while DD 0 is left out.
    field_int(c, "DD", op->field_dd, 1);
    field_int(c, "DST", op->field_dst, 0);
    field_int(c, "LRQ", op->field_lrq, 0);
    field_int(c, "MCLS", op->field_mcls, 0);
    field_int(c, "MT", op->field_mt, 1);
    field_int(c, "NT", op->field_nt, 1);
    field_int(c, "NRQ", op->field_nrq, 1);
    field_int(c, "PR", op->field_pr, 1);
    field_int(c, "STYP", op->field_styp, 1);
    field_str(c, "AC", &op->field_ac);
    field_str(c, "ADC", &op->field_adc);
    field_str(c, "DDT", &op->field_ddt);
    field_str(c, "DSCTS", &op->field_dscts);
    field_str(c, "HPLMN", &op->field_hplmn);
    field_str(c, "LPID", &op->field_lpid);
    field_str(c, "LRAD", &op->field_lrad);
    field_str(c, "MVP", &op->field_mvp);
    field_str(c, "NADC", &op->field_nadc);
    field_str(c, "NPID", &op->field_npid);
    field_str(c, "OADC", &op->field_oadc);
    field_str(c, "OTOA", &op->field_otoa);
    if (vbuf_length(&op->field_pwd) > 0) {
        field_name(c, "PWD");
        vbuf_append(c, ucp_msg::MASK);
    }
    field_str(c, "RPID", &op->field_rpid);
    field_str(c, "RSN", &op->field_rsn);
    field_str(c, "SCTS", &op->field_scts);
    field_str(c, "VP", &op->field_vp);
    field_str(c, "VERS", &op->field_vers);
    field_str(c, "XSER", &op->field_xser);
    for (int i = 0; i < pbuf_size(&op->oh.options); i++) {
        auto *o = static_cast<qsp_option_t *>(pbuf_getat(&op->oh.options, i));
        if (o == nullptr || qsp_option_isdeleted(o)) continue;
        const char *name = ucp_fieldname(o->key);
        vbuf_appendbyte(c, ' ');
        // A key without a name is still logged, as a question mark and its number, for example "
        // ?99:", with the value in hex because nothing is known about its content.
        if (name != nullptr) {
            vbuf_append(c, name);
        } else {
            vbuf_appendbyte(c, '?');
            vbuf_appendint(c, o->key);
        }
        vbuf_appendbyte(c, ':');
        int len = 0;
        const char *v = qsp_option_get2(o, &len);
        // The secret test comes before the choice of format, so a password option is masked
        // whichever form would apply.
        if (is_secret(o->key))
            vbuf_append(c, ucp_msg::MASK);
        else if (name == nullptr)
            vbuf_appendhex2(c, v, len);
        else
            vbuf_append2(c, v, len);
    }
    if (hide_message == 0) field_str(c, "MSG", &op->field_msg);
}

void ucp_pdudump2(connectorchild_t *cc, const ucp_op_t *op, int incoming, int hide_message) {
    if (cc == nullptr || op == nullptr || cc->connector == nullptr) return;
    // An empty mask ends the call before the record is formatted, which keeps connectors without
    // PDU logging cheap.
    int mask = connector_logpdu(cc);
    if (mask == 0) return;
    char s1[256], s2[256], s3[4096];
    vbuf_t a, b, c;
    vbuf_initbuf(&a, s1, sizeof s1);
    vbuf_initbuf(&b, s2, sizeof s2);
    vbuf_initbuf(&c, s3, sizeof s3);
    ucp_pdu_texts(op, hide_message, &a, &b, &c);
    connector_t *conn = cc->connector;
    if ((mask & CONNECTOR_LOGPDU_FILE) != 0)
        xlog_cb3(nullptr, nullptr, conn->name, conn->rotate_params, XLOG_PDU + XLOG_INFO,
                 ucp_msg::PDU_LINE, cc->nameno != nullptr ? cc->nameno : "",
                 incoming ? ucp_msg::READ : ucp_msg::WRITE, vbuf_tostring(&a), vbuf_tostring(&b),
                 vbuf_tostring(&c));
    // The error code passed on is 0 for a positive result and field_ec otherwise, also when the
    // record has no mark. Buffer b is not passed, as the transaction number goes separately.
    if ((mask & CONNECTOR_LOGPDU_DB) != 0)
        connector_logpdu_db(cc, incoming, op->header.trn, op->a_or_n == 'A' ? 0 : op->field_ec, &a,
                            &c);
    vbuf_freeptr(&a);
    vbuf_freeptr(&b);
    vbuf_freeptr(&c);
}

void ucp_pdudump(connectorchild_t *cc, const ucp_op_t *op, int incoming) {
    ucp_pdudump2(cc, op, incoming, 0);
}

}  // extern "C"
