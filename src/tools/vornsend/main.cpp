// vornsend: submits one message, or every line of a batch file, to a
// running vornd and reports the outcome in its output and exit status:
// the result when it is 0 or positive, 100 minus it when it is negative.
// A refused message never exits 0.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "daemon/version.h"
#include "foundation/log.h"
#include "foundation/regexp.h"
#include "foundation/strutil.h"
#include "core/connector/connector.h"
#include "core/send/connector_send.h"
#include "foundation/deadline.h"
#include "foundation/pbuf.h"
#include "foundation/url.h"
#include "http/http.h"
#include "message/dlrtype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "message/qspoption.h"
#include "protocols/qsp/qspcodec.h"
#include "protocols/cimd2/cimd2.h"
#include "protocols/smpp/smpp.h"
#include "protocols/smpp/smpp_msg.h"
#include "protocols/ucp/ucp.h"
#include "tools/common/client.h"

namespace {

namespace msg {
constexpr const char *HELP =
    "Syntax:\n"
    "vornsend [options] recipient \"message\"\n"
    "\n"
    "Options:\n"
    "--help                    Display this help information\n"
    "--host <host>             Server hostname/IP\n"
    "--port <port>             Server port\n"
    "--username <username>     Username for authentication\n"
    "--password <password>     Password for authentication\n"
    "--hex                     Message is hex encoded\n"
    "--quiet | -q              Do not output message id\n"
    "--batch | -b <filename>   Batch send\n"
    "--option | -o <key=value> Message option\n"
    "--protocol <protocol>     Use a different protocol than QSP\n"
    "--file <filename>         Read the message body from a file\n"
    "--url <url>               URL to use for the HTTP based protocols\n"
    "--debug                   Print debug info\n";
constexpr const char *INVALID_PROTOCOL = "Invalid protocol.\n";
constexpr const char *MISSING_EQUALS = "Missing '=' in -o parameter\n";
constexpr const char *INVALID_MSGOPTION = "Invalid message option %s.\n";
constexpr const char *NOT_HEX = "Not a valid hex message.\n";
constexpr const char *NO_BATCHFILE = "Could not open batch file %s.\n";
constexpr const char *PARSE_ERROR = "vornsend: parse error on line %d in file `%s'\n";
constexpr const char *PROGRESS = "\rline %d of %d";
constexpr const char *LOAD_STAT = "Couldn't open `%s': %s\n";
constexpr const char *LOAD_OPEN = "Couldn't open `%s'\n";
constexpr const char *LOAD_MEMORY = "Couldn't load data from `%s'\n";
constexpr const char *LOAD_SHORT = "Couldn't load all data from `%s' (got %d, wanted %d)\n";
constexpr const char *UNKNOWN_RESULT = "Unknown error, %d.\n";
constexpr const char *DLR_COMMAND = "Command %x";
constexpr const char *DLR_MARK = " (DLR)";
constexpr const char *DLR_STATE = "State %d\n";
constexpr const char *MESSAGE_ID = "Message id %s\n";
constexpr const char *RECEIPTED_ID = "Receipted id %s\n";
constexpr const char *SMPP_REFUSED = "%s: answer 0x%08x with status 0x%x: not sent\n";
constexpr const char *REFUSED = "%s: answer to operation %u refused with status %d: not sent\n";
constexpr const char *ILLEGAL_URI = "%s: Illegal URI format\n";
constexpr const char *GOT_STATUS = "%s: Got response status %d\n";
constexpr const char *CIMD2_COMMAND = "Command %d (err %d)\n";
constexpr const char *NO_REPORT = "No delivery report within %d seconds.\n";
}  // namespace msg

constexpr int MESSAGE_MAX = 65536;
// Result of a submission whose delivery report --waitdlr waited for in
// vain: the message was accepted, but what the caller asked to know is not
// known, so the run must not look like success.
constexpr int RESULT_NO_REPORT = -7;
constexpr int RECIPIENT_MAX = 255;

qsp_oh_t smsoh;
std::string recipient;
std::string message;
int hexencoded = 0;
const char *batchfile = nullptr;
const char *fromfile = nullptr;
const char *uri = nullptr;
int waitdlr = 0;
int operation = 1;
int xargs = 2;
int founddestaddr = 0;
int foundmessage = 0;
// Entries whose units were written: freed after the instance.
std::vector<QE *> sent_entries;

const char *result_text(int result) {
    switch (result) {
        case 0:
            return "";
        case 8:
            return "Invalid destination address\n";
        case 9:
            return "Invalid source address\n";
        case 11:
            return "Invalid message\n";
        case 15:
            return "Failed, invalid UDH.\n";
        case 16:
            return "Insufficient credits\n";
        case 17:
            return "High load on server, come back later.\n";
        case 20:
            return "No valid route\n";
        default:
            return nullptr;
    }
}

// The MESSAGE option from text as given: hex-decoded under --hex.
void add_message_option(qsp_oh_t *oh, const std::string &text, bool replace) {
    std::string bytes = text;
    if (hexencoded) {
        bytes.resize(text.size() / 2 + 1);
        int n = hex_decode2(text.data(), bytes.data(), static_cast<int>(text.size()));
        bytes.resize(static_cast<size_t>(n));
    }
    if (replace)
        qsp_option_replace2(oh, QSP_KW_MESSAGE, bytes.data(), static_cast<int>(bytes.size()));
    else
        qsp_option_add2(oh, QSP_KW_MESSAGE, bytes.data(), static_cast<int>(bytes.size()));
}

// One "-o KEY=value": 0, or -1 to refuse the command line.
int parse_message_option(const char *arg) {
    const char *eq = strchr(arg, '=');
    if (eq == nullptr) {
        fputs(msg::MISSING_EQUALS, stdout);
        return -1;
    }
    std::string keytext(arg, static_cast<size_t>(eq - arg));
    const char *value = eq + 1;
    int key = qsp_getkey(keytext.c_str());
    // A misspelt option is refused rather than dropped: the message it was
    // meant for would go out without it.
    if (key <= 0) {
        printf(msg::INVALID_MSGOPTION, keytext.c_str());
        return -1;
    }
    if (key == QSP_KW_UDH) {
        std::string bytes(strlen(value) / 2 + 1, '\0');
        int n = hex_decode2(value, bytes.data(), static_cast<int>(strlen(value)));
        qsp_option_replace2(&smsoh, key, bytes.data(), n);
    } else if (key == QSP_KW_MESSAGE) {
        std::string text(value);
        if (text.size() > static_cast<size_t>(MESSAGE_MAX)) text.resize(MESSAGE_MAX);
        add_message_option(&smsoh, text, false);
        message = text;
        foundmessage = 1;
    } else {
        qsp_option_add(&smsoh, key, value);
        if (key == QSP_KW_DESTADDR) founddestaddr = 1;
        if (key == QSP_KW_SMSCOP && strcmp(value, "8") == 0) xargs = 0;
    }
    return 0;
}

int protocol_number(const char *name) {
    static const struct {
        const char *name;
        int number;
    } names[] = {{"QSP", CLIENT_PROTO_QSP},     {"UCP", CLIENT_PROTO_UCP},
                 {"CIMD2", CLIENT_PROTO_CIMD2}, {"SMPP", CLIENT_PROTO_SMPP},
                 {"OIS", CLIENT_PROTO_OIS},     {"MM1", CLIENT_PROTO_MM1},
                 {"EAIF", CLIENT_PROTO_EAIF}};
    for (const auto &n : names)
        if (strcmp(name, n.name) == 0) return n.number;
    return 0;
}

bool is(const char *arg, const char *a, const char *b = nullptr, const char *c = nullptr,
        const char *d = nullptr) {
    return strcmp(arg, a) == 0 || (b && strcmp(arg, b) == 0) || (c && strcmp(arg, c) == 0) ||
           (d && strcmp(arg, d) == 0);
}

int loadfile(const char *path, std::string *out) {
    struct stat sb;
    if (stat(path, &sb) != 0) {
        printf(msg::LOAD_STAT, path, strerror(errno));
        return -1;
    }
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        printf(msg::LOAD_OPEN, path);
        return -1;
    }
    std::string data;
    try {
        data.resize(static_cast<size_t>(sb.st_size));
    } catch (...) {
        fclose(f);
        printf(msg::LOAD_MEMORY, path);
        return -1;
    }
    size_t got = fread(data.data(), 1, data.size(), f);
    fclose(f);
    if (got != data.size()) {
        printf(msg::LOAD_SHORT, path, static_cast<int>(got), static_cast<int>(data.size()));
        return -1;
    }
    *out = std::move(data);
    return 0;
}

// Reads one SMPP operation within tenths; 0 or the reader's failure.
int smpp_read(smpp_op_t *op, int tenths) {
    smpp_op_clear(op);
    smpp_op_init(op, nullptr, 0);
    deadline_t deadline;
    deadline_init(tenths, &deadline);
    return smpp_read_operation(client_cc, op, &deadline);
}

// A deliver_sm is answered at once, so that the daemon does not send the
// report again.
void answer_deliver(int trn) {
    smpp_answer_t a;
    smpp_op_init(&a.op, a.databuf, sizeof a.databuf);
    a.op.header.command_id = SMPP_DELIVER_SM | 0x80000000u;
    a.op.header.trn = trn;
    a.op.header.command_status = 0;
    a.qe = nullptr;
    smpp_write_answer(client_cc, &a);
    smpp_op_clear(&a.op);
}

// One operation read over an SMS-centre protocol, as much of it as the
// answer check and the report lines need.
struct readop_t {
    bool response = false;  // an answer to a request of ours
    int refusal = 0;        // of an answer: 0 accepted, else the protocol's status
    bool report = false;    // a delivery report (or, for CIMD2, any operation)
    unsigned command = 0;
    bool dlr = false;  // SMPP: deliver_sm flagged as a receipt
    int state = 0;
    int err = -1;
    // Of an accepted answer: the id the centre gave the message; of a
    // report: the id of the message it reports on. CIMD2 names a message by
    // its centre time stamp in both.
    std::string id;
};

std::string text_of(const vbuf_t *b) {
    std::string t(vbuf_notnull(b), static_cast<size_t>(vbuf_length(b)));
    while (!t.empty() && t.back() == '\0') t.pop_back();
    return t;
}

// The id a receipt reports on: its receipted_message_id, else the "id:" of
// the receipt text.
std::string smpp_receipted_id(const smpp_op_t *op) {
    if (vbuf_length(&op->receipted_message_id) > 0) return text_of(&op->receipted_message_id);
    dlrinfo_t info;
    dlrinfo_init(&info);
    int len = 0;
    info.mess = smpp_op_message(op, &len);
    info.messlen = len;
    smpp_handle_dlr_body(client_cc, &info);
    std::string id = text_of(&info.keyword);
    info.mess = nullptr;
    dlrinfo_destroy(&info);
    return id;
}

// Reads one operation within tenths with the protocol's reader: 0, or the
// reader's failure.
int read_one(int tenths, readop_t *out) {
    *out = readop_t{};
    deadline_t deadline;
    deadline_init(tenths, &deadline);
    int rc;
    switch (client_protocol) {
        case CLIENT_PROTO_SMPP: {
            smpp_op_t op;
            smpp_op_init(&op, nullptr, 0);
            rc = smpp_read_operation(client_cc, &op, &deadline);
            if (rc == 0) {
                if (op.header.command_id == SMPP_DELIVER_SM) answer_deliver(op.header.trn);
                out->command = op.header.command_id;
                out->response = (op.header.command_id & 0x80000000u) != 0;
                out->refusal = op.header.command_status;
                out->report = op.header.command_id == SMPP_DELIVER_SM;
                out->dlr = out->report && op.esm_class >= 0 && (op.esm_class & 4) != 0;
                // The message_state TLV (the body field of that name is
                // query_sm_resp's).
                out->state = op.message_state2 > 0 ? op.message_state2 : 0;
                if (out->report)
                    out->id = smpp_receipted_id(&op);
                else if (out->response)
                    out->id = text_of(&op.messageid);
            }
            smpp_op_clear(&op);
            return rc;
        }
        case CLIENT_PROTO_UCP: {
            ucp_op_t op;
            ucp_op_init(&op, nullptr, 0);
            rc = ucp_read_operation(client_cc, &op, &deadline);
            if (rc == 0) {
                out->command = static_cast<unsigned>(op.header.operation);
                out->response = op.header.o_r == 'R';
                out->refusal = op.a_or_n == 'A' ? 0 : (op.field_ec > 0 ? op.field_ec : -1);
            }
            ucp_op_clear(&op);
            return rc;
        }
        case CLIENT_PROTO_CIMD2: {
            cimd2_op_t op;
            cimd2_op_init(&op, nullptr, 0);
            rc = cimd2_read_operation(client_cc, &op, &deadline);
            if (rc == 0) {
                out->command = static_cast<unsigned>(op.header.operation);
                out->response = op.header.operation >= CIMD2_RESP;
                out->refusal = op.field_errorcode > 0 ? op.field_errorcode : 0;
                out->report = !out->response;
                out->err = op.field_errorcode;
                out->state = op.field_statuscode;
                out->id = text_of(&op.field_scts);
            }
            cimd2_op_clear(&op);
            return rc;
        }
        default:
            return -1;
    }
}

void print_report(const readop_t &r) {
    if (client_protocol == CLIENT_PROTO_SMPP) {
        printf(msg::DLR_COMMAND, r.command);
        if (r.dlr) fputs(msg::DLR_MARK, stdout);
        fputc('\n', stdout);
        printf(msg::DLR_STATE, r.state);
    } else {
        printf(msg::CIMD2_COMMAND, static_cast<int>(r.command), r.err);
        printf(msg::DLR_STATE, r.state);
    }
    // The first report that arrives is shown, which may be another
    // message's: its id tells.
    if (!r.id.empty()) printf(msg::RECEIPTED_ID, r.id.c_str());
}

// Waits for the answers of the units just written: 0 when each was
// accepted, -2 when one was refused (its status in an ERROR line), or the
// reader's failure. A report that overtakes its answer is kept; the ids of
// the accepted units are added to ids.
int read_answers(int units, readop_t *report, std::vector<std::string> *ids) {
    int result = 0;
    for (int answered = 0; answered < units;) {
        readop_t r;
        int rc = read_one(50, &r);
        if (rc != 0) {
            result = rc;
            break;
        }
        if (!r.response) {
            if (r.report && !report->report) *report = r;
            continue;
        }
        answered++;
        if (r.refusal == 0 && !r.id.empty()) ids->push_back(r.id);
        if (r.refusal != 0 && result == 0) {
            if (client_protocol == CLIENT_PROTO_SMPP)
                xlog(XLOG_ERROR, msg::SMPP_REFUSED, "do_send", r.command,
                     static_cast<unsigned>(r.refusal));
            else
                xlog(XLOG_ERROR, msg::REFUSED, "do_send", r.command, r.refusal);
            result = -2;
        }
    }
    return result;
}

// One message over the SMS-centre protocols through the daemon's driver.
int do_send(const std::string &text, qsp_oh_t *options) {
    if (client_ct == nullptr || client_ct->cs == nullptr ||
        client_ct->cs->hooks.func_send == nullptr)
        return -1;
    qsp_option_replaceint(options, QSP_KW_SMSCOP, operation);
    QE *qe = qe_create();
    const int n = pbuf_size(&options->options);
    for (int i = 0; i < n; i++) {
        auto *o = static_cast<qsp_option_t *>(pbuf_getat(&options->options, i));
        if (o == nullptr || o->key <= 0 || qsp_option_isdeleted(o)) continue;
        int len = 0;
        const char *v = qsp_option_get2(o, &len);
        qe_option_add2(qe, o->key, v, len);
    }
    std::string body = text;
    if (hexencoded) {
        body.resize(text.size() / 2 + 1);
        body.resize(static_cast<size_t>(
            hex_decode2(text.data(), body.data(), static_cast<int>(text.size()))));
    }
    qe_option_replace2(qe, QSP_KW_MESSAGE, body.data(), static_cast<int>(body.size()));
    pbuf_t units;
    pbuf_init(&units, 4, 0, PBUF_NOFREE);
    int event = 0;
    int rc = connector_split(client_cc, &units, qe, &event);
    const int count = pbuf_size(&units);
    int written = 0;
    for (int i = 0; i < count; i++) {
        auto *pdu = static_cast<qepdu_t *>(pbuf_getat(&units, i));
        if (rc == 0) {
            int r = client_ct->cs->hooks.func_send(client_ct, pdu);
            if (r == 0) {
                written++;
                continue;
            }
            rc = r;
        }
        qepdu_free(pdu);
    }
    pbuf_destroy(&units);
    if (rc == 0) {
        readop_t report;
        std::vector<std::string> ids;
        rc = read_answers(written, &report, &ids);
        // Only SMPP and CIMD2 carry reports here; one is awaited only after
        // the message was accepted. Other operations (a keep-alive) are
        // passed over until the wait is up.
        if (rc == 0 && waitdlr > 0 &&
            (client_protocol == CLIENT_PROTO_SMPP || client_protocol == CLIENT_PROTO_CIMD2)) {
            // Beside the report's receipted id, so that a report for another
            // message shows as such.
            if (!quiet)
                for (const auto &id : ids) printf(msg::MESSAGE_ID, id.c_str());
            deadline_t wait;
            deadline_init(waitdlr * 10, &wait);
            while (!report.report) {
                struct timeval left;
                if (deadline_remains(&wait, &left) != 0) break;
                const int tenths =
                    static_cast<int>(left.tv_sec * 10 + (left.tv_usec + 99999) / 100000);
                if (read_one(tenths, &report) != 0) break;
            }
            if (report.report) {
                print_report(report);
            } else {
                printf(msg::NO_REPORT, waitdlr);
                rc = RESULT_NO_REPORT;
            }
        }
    }
    // The written units' records point at the entry until the instance goes.
    if (written == 0)
        qe_free_ptr(&qe);
    else
        sent_entries.push_back(qe);
    return rc;
}

int build_query(connectorthread_t *, smpp_build_arg_t *arg) {
    return smpp_op_encode_query(&arg->op);
}

// --query: the state of the message whose id is the recipient argument.
// Over SMPP one query_sm, its answer's message_state printed; the other
// protocols have no query here.
int sms_query() {
    if (client_protocol != CLIENT_PROTO_SMPP || client_ct == nullptr) return -1;
    smpp_build_arg_t arg{};
    arg.command_id = static_cast<int>(SMPP_QUERY_SM);
    smpp_op_init(&arg.op, arg.databuf, sizeof arg.databuf);
    smpp_op_setfield_str(&arg.op, &arg.op.messageid, recipient.c_str());
    const char *source = qsp_oh_get(&smsoh, QSP_KW_SOURCEADDR);
    smpp_op_setfield_str(&arg.op, &arg.op.sourceaddr, source != nullptr ? source : "");
    arg.op.sourceaddrton = 0;
    arg.op.sourceaddrnpi = 0;
    int rc = smpp_push_op(client_ct, static_cast<int>(SMPP_QUERY_SM), build_query, &arg);
    smpp_op_clear(&arg.op);
    if (rc != 0) return rc;
    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    int result = 0;
    for (;;) {
        rc = smpp_read(&op, 50);
        if (rc != 0) {
            result = rc;
            break;
        }
        if (op.header.command_id != (SMPP_QUERY_SM | 0x80000000u)) continue;
        if (op.header.command_status != 0) {
            xlog(XLOG_ERROR, msg::SMPP_REFUSED, "sms_query",
                 static_cast<unsigned>(op.header.command_id),
                 static_cast<unsigned>(op.header.command_status));
            result = -2;
        } else {
            printf(msg::DLR_STATE, op.message_state >= 0 ? op.message_state : 0);
        }
        break;
    }
    smpp_op_clear(&op);
    return result;
}

int count_lines(const char *path) {
    FILE *f = fopen(path, "r");
    if (f == nullptr) return 0;
    int n = 0, c, last = '\n';
    while ((c = getc(f)) != EOF) {
        if (c == '\n') n++;
        last = c;
    }
    if (last != '\n') n++;
    fclose(f);
    return n;
}

int sms_send_batch() {
    FILE *f = fopen(batchfile, "r");
    if (f == nullptr) {
        printf(msg::NO_BATCHFILE, batchfile);
        return -1;
    }
    regexp_matcher_t matcher{};
    if (matcher_init(&matcher, REGEXP_MATCHER_WORD_REST) != 0) {
        fclose(f);
        matcher_destroy(&matcher);
        return -1;
    }
    const bool qsp = client_protocol == CLIENT_PROTO_QSP;
    // Progress only for a person watching: never into a file or a pipe.
    const bool progress = isatty(STDERR_FILENO) != 0;
    const int total = progress ? count_lines(batchfile) : 0;
    time_t drawn = 0;
    if (qsp) {
        qsp_send_operation(client_fb, QSP_OP_BEGINBATCH, nullptr);
        qsp_oh_t answer;
        qsp_oh_init(&answer, 4);
        qsp_read_operation(client_fb, &answer);
        qsp_oh_destroy(&answer);
    }
    int result = 0;
    char *line = nullptr;
    size_t room = 0;
    ssize_t len;
    int lineno = 0;
    while ((len = getline(&line, &room, f)) >= 0) {
        lineno++;
        if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
        if (progress && time(nullptr) != drawn) {
            drawn = time(nullptr);
            fprintf(stderr, msg::PROGRESS, lineno, total);
        }
        if (matcher_match(&matcher, line) < 0) {
            if (progress) fputc('\n', stderr);
            fprintf(stderr, msg::PARSE_ERROR, lineno, batchfile);
            result = -1;
            break;
        }
        const char *dest = matcher_result(&matcher, 1);
        if (dest[0] == '\0') continue;
        qsp_option_replace(&smsoh, QSP_KW_DESTADDR, dest);
        std::string text = matcher_result(&matcher, 2);
        if (qsp) {
            add_message_option(&smsoh, text, true);
            if (qsp_send_operation(client_fb, QSP_OP_SENDMESSAGE, &smsoh) != 0) {
                result = -1;
                break;
            }
        } else {
            // Every line is tried; a refused one still fails the run.
            int rc = do_send(text, &smsoh);
            if (rc != 0 && result == 0) result = rc;
        }
    }
    if (progress && total > 0) fprintf(stderr, msg::PROGRESS, lineno, total), fputc('\n', stderr);
    free(line);
    fclose(f);
    matcher_destroy(&matcher);
    if (qsp) {
        // Lines before a parse error stay sent: the batch is closed either
        // way, and the server's verdict on them is ENDBATCH's.
        int rc = -1;
        if (qsp_send_operation(client_fb, QSP_OP_ENDBATCH, nullptr) == 0) {
            qsp_oh_t answer;
            qsp_oh_init(&answer, 4);
            if (qsp_read_operation(client_fb, &answer) >= 0)
                rc = qsp_oh_getint(&answer, QSP_KW_RETCODE, -1);
            qsp_oh_destroy(&answer);
        }
        if (result == 0) result = rc;
    }
    return result;
}

// MM1 and EAIF: the body, a ready-encoded MMS PDU, posted to the URL's
// path on the connection to HOST and PORT. A 2xx status is success.
int send_mms(const std::string &text) {
    if (uri == nullptr) return -1;
    url_t *url = url_create(uri);
    if (url == nullptr) {
        xlog(XLOG_ERROR, msg::ILLEGAL_URI, "sms_send");
        return -1;
    }
    std::string body = text;
    if (hexencoded) {
        body.resize(text.size() / 2 + 1);
        body.resize(static_cast<size_t>(
            hex_decode2(text.data(), body.data(), static_cast<int>(text.size()))));
    }
    http_request_t *req = http_request_create();
    req->nmethod = HTTP_METHOD_POST;
    req->protocol = 11;
    req->request_contenttype = HTTP_CONTENTTYPE_MM1_MESSAGE;
    http_request_set_url(req, url, nullptr);
    vbuf_append2(&req->data, body.data(), static_cast<int>(body.size()));
    int result = -1;
    if (http_send_request(req, client_fb, 1, nullptr) == 0) {
        deadline_t deadline;
        deadline_init(250, &deadline);
        http_response_t *res = http_read_reqresponse(nullptr, client_fb, &deadline, nullptr);
        int status = res != nullptr ? res->status : -1;
        xlog(XLOG_INFO, msg::GOT_STATUS, "sms_send", status);
        if (status >= 200 && status <= 299) result = 0;
        http_response_destroy(res);
    }
    http_request_free(req);
    url_free(url);
    return result;
}

int sms_send() {
    if (batchfile != nullptr) return sms_send_batch();
    if (!founddestaddr) qsp_option_add(&smsoh, QSP_KW_DESTADDR, recipient.c_str());
    std::string body = message;
    if (fromfile != nullptr) {
        if (loadfile(fromfile, &body) != 0) return -1;
    }
    if (qsp_option_get0(&smsoh, QSP_KW_MESSAGE) == nullptr) {
        if (fromfile != nullptr && !hexencoded)
            qsp_option_add2(&smsoh, QSP_KW_MESSAGE, body.data(), static_cast<int>(body.size()));
        else
            add_message_option(&smsoh, body, false);
    }
    switch (client_protocol) {
        case CLIENT_PROTO_QSP: {
            if (qsp_send_operation(client_fb, QSP_OP_SENDMESSAGE, &smsoh) != 0) return -1;
            qsp_oh_clear(&smsoh);
            if (qsp_read_operation(client_fb, &smsoh) < 0) return -1;
            const char *id = qsp_oh_get(&smsoh, QSP_KW_ID);
            if (!quiet && id != nullptr) printf("%s\n", id);
            return qsp_oh_getint(&smsoh, QSP_KW_RETCODE, -1);
        }
        case CLIENT_PROTO_UCP:
        case CLIENT_PROTO_CIMD2:
        case CLIENT_PROTO_SMPP:
        case CLIENT_PROTO_OIS:
            return do_send(body, &smsoh);
        case CLIENT_PROTO_MM1:
        case CLIENT_PROTO_EAIF:
            return send_mms(body);
        default:
            return -1;
    }
}

}  // namespace

int get_options(int argc, char **argv) {
    if (argc <= 1) return -1;
    int i = 1;
    // The option's argument, or the process ends with the missing-argument
    // message.
    auto need = [&](const char *longname) -> char * {
        if (i + 1 >= argc) {
            printf(client_msg::NEED_ARG, longname);
            exit(1);
        }
        return argv[++i];
    };
    bool refused = false;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *a = argv[i];
        if (is(a, "--help", "-help")) {
            version_info();
            fputs(msg::HELP, stdout);
            exit(0);
        } else if (is(a, "--host", "-host")) {
            char *v = need("--host");
            free(client_host);
            client_host = strdup(v);
        } else if (is(a, "--port", "-port")) {
            client_set_port(need("--port"));
        } else if (is(a, "--username", "-username")) {
            char *v = need("--username");
            free(client_username);
            client_username = strdup(v);
        } else if (is(a, "--password", "-password")) {
            char *v = need("--password");
            free(client_password);
            client_password = strdup(v);
            client_wipe_arg(v);
        } else if (is(a, "--protocol", "-protocol")) {
            int p = protocol_number(need("--protocol"));
            if (p == 0) {
                fputs(msg::INVALID_PROTOCOL, stdout);
                if (client_protocol == 0) refused = true;
            } else {
                client_protocol = p;
            }
        } else if (is(a, "--hex", "-hex")) {
            hexencoded = 1;
        } else if (is(a, "--quiet", "-q")) {
            quiet = 1;
        } else if (is(a, "--batch", "-b")) {
            batchfile = need("--batch");
        } else if (is(a, "--file", "-file")) {
            fromfile = need("--file");
        } else if (is(a, "--option", "-o")) {
            if (parse_message_option(need("-o")) != 0) return -1;
        } else if (is(a, "--url", "-url")) {
            uri = need("--url");
        } else if (is(a, "--waitdlr", "-waitdlr")) {
            waitdlr = atoi(need("--waitdlr"));
        } else if (is(a, "--query", "-query")) {
            operation = 8;
        } else if (is(a, "--debug", "-debug", "--debug2", "-debug2")) {
            log_setlevels_debug();
            log_set_console(1);
        } else {
            printf(client_msg::INVALID_OPTION, a);
            printf(client_msg::RUN_HELP, "vornsend");
            return -1;
        }
    }
    if (refused) return -1;
    // Waiting for a report that was never asked for would only wait out the
    // time: --waitdlr asks for one unless a DLR option says how.
    if (waitdlr > 0 &&
        (client_protocol == CLIENT_PROTO_SMPP || client_protocol == CLIENT_PROTO_CIMD2) &&
        qsp_option_get0(&smsoh, QSP_KW_DLR) == nullptr)
        qsp_option_add(&smsoh, QSP_KW_DLR, "1");
    if (batchfile != nullptr)
        xargs = 0;
    else if (fromfile != nullptr)
        xargs = 1;
    if ((foundmessage || fromfile != nullptr) && founddestaddr) xargs = 0;
    if (argc - i != xargs) return -1;
    if (xargs >= 1) {
        if (strlen(argv[i]) > static_cast<size_t>(RECIPIENT_MAX)) return -1;
        recipient = argv[i++];
    }
    if (xargs == 2 && operation <= 3) {
        message = argv[i++];
        if (message.size() > static_cast<size_t>(MESSAGE_MAX)) message.resize(MESSAGE_MAX);
    }
    if (hexencoded && batchfile == nullptr && fromfile == nullptr &&
        !valid_hexmessage(message.c_str())) {
        fputs(msg::NOT_HEX, stdout);
        return -1;
    }
    return i;
}

int main(int argc, char **argv) {
    client_log_console();
    logserver_alloc();
    qsp_oh_init(&smsoh, 100);
    int rc = client_init(argc, argv, nullptr);
    if (rc < 0) {
        qsp_oh_destroy(&smsoh);
        client_exit(client_fb);
        logserver_free();
        return -rc;
    }
    int result = operation == 8 ? sms_query() : sms_send();
    const char *reason = qsp_oh_get(&smsoh, QSP_KW_REASONTEXT);
    if (reason != nullptr) {
        printf("%s\n", reason);
    } else if (result == RESULT_NO_REPORT) {
        // The line was printed when the wait ended.
    } else {
        const char *text = result_text(result);
        if (text != nullptr)
            fputs(text, stdout);
        else
            printf(msg::UNKNOWN_RESULT, result);
    }
    fflush(stdout);
    qsp_oh_destroy(&smsoh);
    client_exit(client_fb);
    for (QE *qe : sent_entries) qe_free_ptr(&qe);
    logserver_free();
    return result >= 0 ? result : 100 - result;
}
