// ois_names: operation and field names and the PDU-log line (see ois.h).
#include <cstdio>

#include "core/connector/connector.h"
#include "core/connector/pdulog.h"
#include "foundation/log.h"
#include "foundation/vbuffmt.h"
#include "protocols/ois/ois.h"

namespace {

// Turns operation codes and field numbers into names through two tables, and builds from them the
// log text of one PDU. ois_pdudump looks at the connector's log mask first, has ois_pdu_texts fill
// three buffers (operation, transaction number, fields), and hands them to the log file, the
// database log or both. Field texts are NAME:value pairs led by a space, with unset fields left
// out, passwords masked and message text in hex. The position of a name is its number, so the null
// at 12 keeps LOGIN at 13.
const char *const OPNAMES[] = {
    "SUBMITSM",    "DELETESM",           "REPLACESM",    "DELETEALLSM", "STATUSREPORT",
    "ENQUIRESM",   "CANCELSTATUSREPORT", "ALERTREQUEST", "ALERTSME",    "DELIVERSM",
    "GETSUBINFO",  "RETRIEVEREQUEST",    nullptr,        "LOGIN",       "UPDATESM",
    "EXTSUBMITSM", "EXTSTATUSREPORT",
};

// ACCEPTTIME is 1 and DCS is 6; number 0 names no field. The OIS_F_ constants are used as indexes
// here through ois_fieldname, so an entry added in the middle would shift the later names away
// from them.
const char *const FIELDNAMES[] = {
    nullptr,
    "ACCEPTTIME",
    "ADDITIONALINFO",
    "ASRREFNO",
    "AVAILABLEFLAG",
    "COMPLETIONTIME",
    "DCS",
    "DEFDELTIME",
    "DELFAILREASON",
    "DESTADDR",
    "DESTADDRLEN",
    "DUPMSGBEHAVIOR",
    "ENQUIRYTYPE2",
    "EXPIRYTIME",
    "INTERMEDIATETIME",
    "INVOKETIME",
    "LASTRESADDR",
    "LASTRESADDRLEN",
    "LASTRESPID",
    "MSISDN",
    "MSISDNLEN",
    "NOTIFICATIONADDR",
    "NOTIFICATIONADDRLEN",
    "NOTIFICATIONPID",
    "OPTIONALFIELDIND",
    "ORIGADDR",
    "ORIGADDRLEN",
    "PRIORITY",
    "PROTOCOLID",
    "RECEIVEREADYFLAG",
    "RESULT",
    "RETRIEVEORDER",
    "SMREFTYPE",
    "SMRESULTADDITIONALINFO",
    "SMRESULTDCS",
    "SMRESULTPID",
    "SMRESULTUD",
    "SMRESULTUDL",
    "SMSOURCE",
    "SMSTATUS",
    "SMTEXT",
    "SMTEXTSIZEO",
    "SMTEXTSIZEC",
    "SMEREFNO",
    "SMERESULT",
    "SMSCREFNO",
    "SRDESTADDR",
    "SRDESTADDRLEN",
    "SROPTIONALFIELDIND",
    "STATUSREPORTOVERRIDE",
    "STATUSREPORTREQ",
    "SUBLOGICALSMENUMBER",
    "SUBMISSIONOPTIONS",
    "UPDATEDFIELDLIST",
    "VPABS",
    "VPREL",
    "VPTYPE",
    "USERNAME",
    "PASSWORD",
    "IMSI",
    "MSCID",
    "MSCTONNPI",
    "SGSNID",
    "SGSNTONNPI",
    "SMLENGTH",
    "ORIGADDRTON",
    "ORIGADDRNPI",
    "DESTADDRTON",
    "DESTADDRNPI",
};

// The name is appended without a null test, so key must be a number ois_fieldname knows. Key 6
// with value 8 gives " DCS:8". Whether the field is set is the caller's test, as the unset value
// differs between fields.
void field_int(vbuf_t *out, int key, long v) {
    vbuf_appendbyte(out, ' ');
    vbuf_append(out, ois_fieldname(key));
    vbuf_appendbyte(out, ':');
    vbuf_appendint(out, v);
}

// Unlike field_int this tests for an unset value itself, so callers pass the field as it is. The
// value goes in by its length, not as a C string.
void field_str(vbuf_t *out, int key, const vbuf_t *v) {
    if (vbuf_length(v) == 0) return;
    vbuf_appendbyte(out, ' ');
    vbuf_append(out, ois_fieldname(key));
    vbuf_appendbyte(out, ':');
    vbuf_append2(out, vbuf_notnull(v), vbuf_length(v));
}

}  // namespace

extern "C" {

// A code outside the table and the gap inside it end the same way: 12 and 17 both give UNKNOWN.
// Callers can therefore append the result without a null test.
const char *ois_opname(int code) {
    if (code < 0 || code >= static_cast<int>(sizeof OPNAMES / sizeof OPNAMES[0]) ||
        OPNAMES[code] == nullptr)
        return ois_msg::UNKNOWN;
    return OPNAMES[code];
}

// Valid numbers run from 1 to 68. Others give null rather than a substitute text, and
// ois_pdu_texts relies on that to print the number instead.
const char *ois_fieldname(int number) {
    if (number <= 0 || number >= static_cast<int>(sizeof FIELDNAMES / sizeof FIELDNAMES[0]))
        return nullptr;
    return FIELDNAMES[number];
}

void ois_pdu_texts(const ois_op_t *op, vbuf_t *a, vbuf_t *b, vbuf_t *c) {
    const ois_header_t &h = op->header;
    // The cast keeps an operation byte of 0x80 or more from turning into a negative code where
    // char is signed.
    const int code = static_cast<unsigned char>(h.operation);
    // A vorn_op of 0 or more is printed in place of the computed number, but the name still comes
    // from the operation byte. With operation 0, vorn_op -1 and result 0 the text is "0
    // (SUBMITSM)"; with result 1 the number is OIS_RESP and the RESP text follows the name.
    vbuf_appendint(a, h.vorn_op >= 0 ? h.vorn_op : code + OIS_RESP * h.result);
    vbuf_append(a, " (");
    vbuf_append(a, ois_opname(code));
    if (h.result != 0) vbuf_append(a, ois_msg::RESP);
    vbuf_appendbyte(a, ')');
    vbuf_append(b, "trn:");
    vbuf_appendint(b, static_cast<long>(h.trn));
    vbuf_append(c, "datalen:");
    vbuf_appendint(c, h.datalen);
    // Here -1 stands for unset, so a result of 0 is still written.
    if (op->result > -1) field_int(c, OIS_F_RESULT, op->result);
    field_str(c, OIS_F_USERNAME, &op->username);
    if (vbuf_length(&op->password) > 0) {
        vbuf_append(c, " PASSWORD:");
        vbuf_append(c, ois_msg::MASK);
    }
    if (op->dest_addr_ton > -1) field_int(c, OIS_F_DESTADDRTON, op->dest_addr_ton);
    if (op->dest_addr_npi > -1) field_int(c, OIS_F_DESTADDRNPI, op->dest_addr_npi);
    field_str(c, OIS_F_MSISDN, &op->msisdn);
    if (op->orig_addr_ton > -1) field_int(c, OIS_F_ORIGADDRTON, op->orig_addr_ton);
    if (op->orig_addr_npi > -1) field_int(c, OIS_F_ORIGADDRNPI, op->orig_addr_npi);
    field_str(c, OIS_F_ORIGADDR, &op->orig_addr);
    if (op->additional_info > -1) field_int(c, OIS_F_ADDITIONALINFO, op->additional_info);
    // For fields tested with > 0, zero counts as unset: a dcs of 0 is left out, while a priority
    // of 0 is written.
    if (op->dcs > 0) field_int(c, OIS_F_DCS, op->dcs);
    if (op->dup_msg_behavior > 0) field_int(c, OIS_F_DUPMSGBEHAVIOR, op->dup_msg_behavior);
    if (op->optional_field_ind > -1) field_int(c, OIS_F_OPTIONALFIELDIND, op->optional_field_ind);
    if (op->priority > -1) field_int(c, OIS_F_PRIORITY, op->priority);
    if (op->protocol_id > -1) field_int(c, OIS_F_PROTOCOLID, op->protocol_id);
    if (op->smsc_ref_no > 0) field_int(c, OIS_F_SMSCREFNO, static_cast<long>(op->smsc_ref_no));
    if (op->sme_ref_no > 0) field_int(c, OIS_F_SMEREFNO, static_cast<long>(op->sme_ref_no));
    if (op->status_report_request > -1)
        field_int(c, OIS_F_STATUSREPORTREQ, op->status_report_request);
    if (op->sub_logical_sme_number > -1)
        field_int(c, OIS_F_SUBLOGICALSMENUMBER, op->sub_logical_sme_number);
    if (op->submission_options > -1) field_int(c, OIS_F_SUBMISSIONOPTIONS, op->submission_options);
    if (op->vp_type > 0) field_int(c, OIS_F_VPTYPE, op->vp_type);
    if (op->sm_text_size_c > -1) field_int(c, OIS_F_SMTEXTSIZEC, op->sm_text_size_c);
    // Hex keeps control characters and binary bytes of the message from breaking up the log line.
    if (vbuf_length(&op->sm_text) > 0) {
        vbuf_append(c, " SMTEXT:");
        vbuf_appendhex2(c, vbuf_notnull(&op->sm_text), vbuf_length(&op->sm_text));
    }
    for (int i = 0; i < pbuf_size(&op->oh.options); i++) {
        auto *o = static_cast<qsp_option_t *>(pbuf_getat(&op->oh.options, i));
        if (o == nullptr || qsp_option_isdeleted(o)) continue;
        const char *name = ois_fieldname(o->key);
        vbuf_appendbyte(c, ' ');
        if (name != nullptr) {
            vbuf_append(c, name);
        } else {
            // An unknown key is shown by its number, so 200 becomes "?c8". With a 32-bit int the
            // question mark, eight digits and the closing zero need 10 bytes at most.
            char hex[16];
            snprintf(hex, sizeof hex, "?%x", o->key);
            vbuf_append(c, hex);
        }
        vbuf_appendbyte(c, ':');
        int len = 0;
        const char *v = qsp_option_get2(o, &len);
        // A password or message text can also arrive as an option, so the masking and hex used for
        // the fixed fields are repeated here.
        if (o->key == OIS_F_PASSWORD)
            vbuf_append(c, ois_msg::MASK);
        else if (o->key == OIS_F_SMTEXT)
            vbuf_appendhex2(c, v, len);
        else
            vbuf_append2(c, v, len);
    }
}

void ois_pdudump(connectorchild_t *cc, const ois_op_t *op, int incoming) {
    if (cc == nullptr || op == nullptr || cc->connector == nullptr) return;
    const int mask = connector_logpdu(cc);
    if (mask == 0) return;
    // The texts begin in stack buffers, so the three vbufs must not be used after this call
    // returns.
    char s1[128], s2[64], s3[2048];
    vbuf_t a, b, c;
    vbuf_initbuf(&a, s1, sizeof s1);
    vbuf_initbuf(&b, s2, sizeof s2);
    vbuf_initbuf(&c, s3, sizeof s3);
    ois_pdu_texts(op, &a, &b, &c);
    connector_t *conn = cc->connector;
    if ((mask & CONNECTOR_LOGPDU_FILE) != 0)
        xlog_cb3(nullptr, nullptr, conn->name, conn->rotate_params, XLOG_PDU + XLOG_INFO,
                 ois_msg::PDU_LINE, cc->nameno != nullptr ? cc->nameno : "",
                 incoming ? ois_msg::READ : ois_msg::WRITE, vbuf_tostring(&a), vbuf_tostring(&b),
                 vbuf_tostring(&c));
    // The two targets are separate bits and one PDU may go to both. The database log takes the
    // transaction number and result as integers, so text b serves the file line only.
    if ((mask & CONNECTOR_LOGPDU_DB) != 0)
        connector_logpdu_db(cc, incoming, static_cast<int>(op->header.trn), op->result, &a, &c);
    vbuf_freeptr(&a);
    vbuf_freeptr(&b);
    vbuf_freeptr(&c);
}

}  // extern "C"
