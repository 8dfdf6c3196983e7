// httpformats: request formats and reply rules of the outgoing HTTP
// connector variants (see httpformats.h).
#include "http/httpformats.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/connector/connector.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/vbuffmt.h"
#include "message/message.h"
#include "message/qsp.h"
#include "message/qspoption.h"

namespace {

// Turns a message into the request body of a gateway and reads the gateway's reply back into a
// status. The http_gendata functions and arcor_appendmsg append to a buffer of the caller, as
// URL-encoded parameters, a filled template, plain text sections, XML or JSON, and leave out most
// fields that are unset. On the way back http_apply_reply_rule chooses the parser by subprotocol,
// and the parsers store what they find in the http_response_t. Nothing is kept between calls; the
// JSON helpers only share a separator pointer, which the caller must hand through all members of
// one object.
const char *nn(const char *nameno) {
    return nameno != nullptr ? nameno : "";
}

// An empty value writes nothing, not even the key. The key must bring its own "=", and the
// separator follows the value, so the last pair leaves one over for the caller to remove.
void append_pair_urlenc(vbuf_t *buf, const char *key, const vbuf_t *value, const char *sep,
                        int seplen) {
    if (vbuf_length(value) == 0) return;
    vbuf_append(buf, key);
    vbuf_append_vbuf_urldata(buf, value);
    vbuf_append2(buf, sep, seplen);
}

// The same for a C string, with null treated as empty.
void append_text_urlenc(vbuf_t *buf, const char *key, const char *value, const char *sep,
                        int seplen) {
    if (value == nullptr || *value == '\0') return;
    vbuf_append(buf, key);
    vbuf_appendurldata(buf, value);
    vbuf_append2(buf, sep, seplen);
}

// Removes every trailing c, not just one: "a=1&&" becomes "a=1".
void chop(vbuf_t *buf, char c) {
    while (vbuf_length(buf) > 0 && vbuf_notnull(buf)[vbuf_length(buf) - 1] == c)
        vbuf_truncateat(buf, buf->ptr + vbuf_length(buf) - 1);
}

// The options a QSP list carries besides its fixed fields.
struct qsp_walk_t {
    vbuf_t *buf;
    const char *sep;
    int seplen;
};

// Every line of body, without its line end.
template <class F>
void each_line(const vbuf_t *body, F f) {
    // f returns false to stop early. A last line without a line end is still passed on, an empty
    // body calls f not once, and "a\r\nb" gives "a" and "b".
    const char *p = vbuf_notnull(body);
    const char *end = p + vbuf_length(body);
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *le = nl != nullptr ? nl : end;
        std::string line(p, static_cast<size_t>(le - p));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!f(line)) return;
        p = nl != nullptr ? nl + 1 : end;
    }
}

// A string shorter than the prefix cannot match, as its closing NUL differs from the prefix there.
bool starts_nocase(const std::string &s, const char *prefix) {
    return strncasecmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

}  // namespace

extern "C" {

// Neither key nor value is encoded, so both must already be fit for a parameter. An empty value
// still writes "key=&"; a null writes nothing.
void http_append(vbuf_t *buf, const char *key, const char *value) {
    if (buf == nullptr || key == nullptr || value == nullptr) return;
    vbuf_append(buf, key);
    vbuf_append(buf, "=");
    vbuf_append(buf, value);
    vbuf_append(buf, "&");
}

// Two values are left out: dflt and the unset marker. Where 0 has a meaning of its own the callers
// pass -1 as dflt, so 0 is written; with dflt 0, DLR 1 gives "DLR=1&" and DLR 0 gives nothing.
void http_appendnondefault(vbuf_t *buf, const char *keyword, int value, const char *sep, int seplen,
                           int dflt) {
    if (value == dflt || value == HTTP_VALUE_UNSET) return;
    vbuf_append(buf, keyword);
    vbuf_append(buf, "=");
    vbuf_appendint(buf, value);
    vbuf_append2(buf, sep, seplen);
}

// A message keeps its text, UDH and character code among its options too
// (the HTTP API's do); the writers put them in once, from the message.
static bool written_from_fields(int key) {
    // Asked by the option loops of both http_gendata_qsp and http_gendata_json; without it a
    // message could carry its text twice.
    return key == QSP_KW_MESSAGE || key == QSP_KW_UDH || key == QSP_KW_CHARCODE;
}

// Writes the message as key=value pairs, each followed by sep. A null info leaves out the
// credentials, m must not be null, and the result is 0 in every case.
int http_gendata_qsp(vbuf_t *buf, const char *sep, int seplen, const connectorinfo_t *info,
                     message_t *m) {
    if (info != nullptr) {
        append_pair_urlenc(buf, "USERNAME=", &info->username, sep, seplen);
        append_pair_urlenc(buf, "PASSWORD=", &info->password, sep, seplen);
    }
    // Written even without an id, so the parameter is present in each request.
    vbuf_append(buf, "ID=");
    if (m->id != nullptr) vbuf_appendurldata(buf, m->id);
    vbuf_append2(buf, sep, seplen);
    append_pair_urlenc(buf, "SOURCEADDR=", &m->sourceaddr, sep, seplen);
    append_pair_urlenc(buf, "DESTADDR=", &m->destaddr, sep, seplen);
    http_appendnondefault(buf, "SOURCEADDRTON", m->sourceaddr_ton, sep, seplen, -1);
    http_appendnondefault(buf, "SOURCEADDRNPI", m->sourceaddr_npi, sep, seplen, -1);
    http_appendnondefault(buf, "DESTADDRTON", m->destaddr_ton, sep, seplen, -1);
    http_appendnondefault(buf, "DESTADDRNPI", m->destaddr_npi, sep, seplen, -1);
    http_appendnondefault(buf, "DLR", m->dlr, sep, seplen, 0);
    http_appendnondefault(buf, "PROTOCOLID", m->protocolid, sep, seplen, 0);
    // An unset validity is the unset marker itself.
    http_appendnondefault(buf, "VP", m->vp, sep, seplen, 0);
    // The unpacked message has 0 for no deferred delivery.
    if (m->deltime > 0)
        http_appendnondefault(buf, "DELTIME", static_cast<int>(m->deltime), sep, seplen, -1);
    http_appendnondefault(buf, "MSGCLASS", m->msgclass, sep, seplen, -1);
    http_appendnondefault(buf, "DCS", m->dcs, sep, seplen, 0);
    http_appendnondefault(buf, "SOURCEPORT", m->sourceport, sep, seplen, -1);
    http_appendnondefault(buf, "DESTPORT", m->destport, sep, seplen, -1);
    http_appendnondefault(buf, "CONCATSMSREF", m->concatsmsref, sep, seplen, -1);
    http_appendnondefault(buf, "CONCATSMSSEQ", m->concatsmsseq, sep, seplen, -1);
    http_appendnondefault(buf, "CONCATSMSMAX", m->concatsmsmax, sep, seplen, -1);
    // Only type 5 has DLRID and STATUS, and a status of 0 is left out.
    if (m->messagetype == 5) {
        vbuf_append(buf, "MSGTYPE=5");
        vbuf_append2(buf, sep, seplen);
        append_pair_urlenc(buf, "DLRID=", &m->messageid_in, sep, seplen);
        http_appendnondefault(buf, "STATUS", static_cast<int>(m->status), sep, seplen, 0);
    }
    for (int i = 0; i < pbuf_size(&m->oh.options); i++) {
        auto *o = static_cast<qsp_option_t *>(pbuf_getat(&m->oh.options, i));
        // Deleted options stay in the list with a flag, so they have to be passed over here.
        if (o == nullptr || o->key <= 0 || (o->flags & QSP_OPTION_DELETED) != 0) continue;
        if (written_from_fields(o->key)) continue;
        int len = 0;
        const char *v = qsp_option_get2(o, &len);
        if (o->key == QSP_KW_CUSTOM_OPTION) {
            // name=value in one option: the name is the parameter.
            const char *eq =
                v != nullptr ? static_cast<const char *>(memchr(v, '=', static_cast<size_t>(len)))
                             : nullptr;
            if (eq == nullptr) continue;
            // Name and value are encoded apart so that the "=" between them stays plain.
            // "color=red" has 9 bytes with "=" at 5: the name gets 5 bytes and the value 9 - 5 - 1
            // = 3. An option without "=" was skipped above.
            vbuf_appendurldata2(buf, v, static_cast<int>(eq - v));
            vbuf_append(buf, "=");
            vbuf_appendurldata2(buf, eq + 1, static_cast<int>(v + len - eq - 1));
        } else {
            const char *kw = qsp_getkeyword(o->key);
            // Without a keyword there is no parameter name to write, so the option is passed over.
            if (kw == nullptr) continue;
            vbuf_append(buf, kw);
            vbuf_append(buf, "=");
            vbuf_appendurldata2(buf, v, len);
        }
        vbuf_append2(buf, sep, seplen);
    }
    http_appendnondefault(buf, "CHARCODE", m->charcode, sep, seplen, 0);
    if (vbuf_length(&m->udh) > 0) {
        vbuf_append(buf, "UDH=");
        vbuf_append_vbuf_hex(buf, &m->udh);
        vbuf_append2(buf, sep, seplen);
    }
    if (vbuf_length(&m->message) > 0) {
        vbuf_append(buf, "MESSAGE=");
        // These two codes go out as hexadecimal, so the bytes 01 02 become "0102"; all other text
        // is URL-encoded. The receiver needs CHARCODE to tell which form it got.
        if (m->charcode == CHARCODE_8BIT || m->charcode == CHARCODE_UCS2)
            vbuf_append_vbuf_hex(buf, &m->message);
        else
            vbuf_append_vbuf_urldata(buf, &m->message);
        vbuf_append2(buf, sep, seplen);
    }
    // Only "&" is taken off the end; with any other separator the last one stays. Encoded values
    // cannot end in a plain "&", so nothing of a value is lost.
    if (seplen == 1 && sep[0] == '&') chop(buf, '&');
    return 0;
}

// Copies the template and replaces each {NAME} or {NAME/encoding/...} with a field of the message.
// "to={DESTADDR}&text={MESSAGE/utf8}" gives both values URL-encoded, the text as UTF-8.
void http_gendata_template(vbuf_t *out, const char *tmpl, int len, const message_t *m,
                           const char *nameno) {
    int i = 0;
    while (i < len) {
        char c = tmpl[i];
        // The character after a backslash is copied as it is, so "\{" gives a plain brace. A
        // backslash at the very end is dropped; i then passes len and the loop ends.
        if (c == '\\') {
            if (i + 1 < len) vbuf_append2(out, tmpl + i + 1, 1);
            i += 2;
            continue;
        }
        if (c != '{') {
            vbuf_append2(out, &c, 1);
            i++;
            continue;
        }
        const char *close =
            static_cast<const char *>(memchr(tmpl + i + 1, '}', static_cast<size_t>(len - i - 1)));
        // Leaving the loop also drops all template text after the brace, not just the reference.
        if (close == nullptr) break;  // an unclosed reference is dropped
        // For "{MESSAGE/utf8/hex}" the name is "MESSAGE" and pos is 7. The first round finds the
        // next slash at 12 and cuts out 4 characters, "utf8"; the second finds none and takes the
        // rest, "hex".
        std::string ref(tmpl + i + 1, static_cast<size_t>(close - tmpl - i - 1));
        i = static_cast<int>(close - tmpl) + 1;
        std::string name = ref.substr(0, ref.find('/'));
        bool utf8 = false, hex = false;
        size_t pos = ref.find('/');
        while (pos != std::string::npos) {
            size_t next = ref.find('/', pos + 1);
            std::string enc =
                ref.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
            // Encodings are matched in any letter case, field names only in capitals. An unknown
            // encoding is logged and ignored while the others still apply.
            if (strcasecmp(enc.c_str(), "utf8") == 0)
                utf8 = true;
            else if (strcasecmp(enc.c_str(), "hex") == 0)
                hex = true;
            else
                xlog(XLOG_CONNECTOR | XLOG_WARNING, httpformats_msg::UNKNOWN_ENCODING,
                     "http_gendata_dynamic", nn(nameno), enc.c_str());
            pos = next;
        }
        // Stays null for an unknown field, which then leaves nothing in the output.
        const vbuf_t *value = nullptr;
        vbuf_t idbuf;
        vbuf_init0(&idbuf);
        // ID and the addresses count as ISO-8859-1; only MESSAGE brings a character code of its
        // own.
        int charcode = CHARCODE_ISO88591;
        if (name == "ID") {
            vbuf_append(&idbuf, m->id != nullptr ? m->id : "");
            value = &idbuf;
        } else if (name == "MESSAGE") {
            value = &m->message;
            charcode = m->charcode;
        } else if (name == "SOURCEADDR") {
            value = &m->sourceaddr;
        } else if (name == "DESTADDR") {
            value = &m->destaddr;
        } else {
            xlog(XLOG_CONNECTOR | XLOG_WARNING, httpformats_msg::UNKNOWN_FIELD,
                 "http_gendata_dynamic", nn(nameno), name.c_str());
        }
        if (value != nullptr) {
            vbuf_t conv;
            vbuf_init0(&conv);
            const vbuf_t *v = value;
            // Converted before the hexadecimal step, so with both encodings the ISO-8859-1 byte E9
            // comes out as the digits of C3 A9. Text that is UTF-8 already is not converted a
            // second time, and an unknown code is read as ISO-8859-1.
            if (utf8 && charcode != CHARCODE_UTF8) {
                xstrcharset2(vbuf_notnull(value), vbuf_length(value),
                             charcode == CHARCODE_UNKNOWN ? CHARCODE_ISO88591 : charcode,
                             CHARCODE_UTF8, &conv);
                v = &conv;
            }
            if (hex)
                vbuf_append_vbuf_hex(out, v);
            else
                vbuf_append_vbuf_urldata(out, v);
            vbuf_freeptr(&conv);
        }
        vbuf_freeptr(&idbuf);
    }
}

// Writes sections of plain lines with an empty line between them. The receiver is the destaddr
// argument, not the field of the message; null or empty leaves its section out. The text goes in
// without encoding or conversion.
void http_gendata_mobileway(vbuf_t *buf, const message_t *m, const char *destaddr) {
    vbuf_append(buf, "Version=2.0\n");
    vbuf_append(buf, "Subject=");
    vbuf_append(buf, m->id != nullptr ? m->id : "");
    vbuf_append(buf, "\n\n");
    if (destaddr != nullptr && *destaddr != '\0') {
        vbuf_append(buf, "[MSISDN]\nList=");
        vbuf_append(buf, destaddr);
        vbuf_append(buf, "\n\n");
    }
    if (vbuf_length(&m->message) > 0) {
        vbuf_append(buf, "[MESSAGE]\nText=");
        vbuf_appendbuf(buf, &m->message);
        vbuf_append(buf, "\n\n");
    }
    // Class 0 is a class of its own; only a negative value means none.
    if (m->msgclass >= 0) {
        vbuf_append(buf, "Class=");
        vbuf_appendint(buf, m->msgclass);
        vbuf_append(buf, "\n");
    }
    if (m->vp > 0) {
        vbuf_append(buf, "ValidityPeriod=");
        // Whole minutes, the rest dropped: 3600 gives "60m" and 150 gives "2m".
        vbuf_appendint(buf, m->vp / 60);
        vbuf_append(buf, "m\n");
    }
}

// Null for user or password leaves that parameter out, and so does a null or empty address. Each
// part ends in "&", and the last one is taken off at the end.
void http_gendata_swapcom(vbuf_t *buf, const message_t *m, const char *user, const char *password,
                          const char *sourceaddr, const char *destaddr) {
    if (user != nullptr) http_append(buf, "UserName", user);
    if (password != nullptr) {
        // The provider's name for it; the value URL-encoded like the others.
        vbuf_append(buf, "Password=");
        vbuf_appendurldata(buf, password);
        vbuf_append(buf, "&");
    }
    // Encoded although the provider's form has them plain: an address with
    // "&" or "=" would otherwise add parameters of its own. Digits and "+"
    // signs are the only usual content; "+" becomes "%2B".
    append_text_urlenc(buf, "DA=", destaddr, "&", 1);
    append_text_urlenc(buf, "SOA=", sourceaddr, "&", 1);
    int flags = 0;
    // The mask keeps the class within two bits so that it cannot reach the higher flags: class 1
    // gives 4 + 8 = 12 and class 3 gives 28. The additions below use other bits and never carry:
    // class 1 with a UDH gives 12 + 69632 = 69644.
    if (m->msgclass >= 0) flags = 4 + ((m->msgclass * 8) & 0x18);
    if (m->charcode == CHARCODE_UCS2) flags += 0x4000;
    if (m->charcode == CHARCODE_8BIT || vbuf_length(&m->udh) > 0) flags += 0x11000;
    vbuf_append(buf, "Flags=");
    vbuf_appendint(buf, flags);
    vbuf_append(buf, "&");
    if (vbuf_length(&m->udh) > 0) {
        vbuf_append(buf, "UDH=");
        vbuf_append_vbuf_hex(buf, &m->udh);
        vbuf_append(buf, "&");
    }
    if (vbuf_length(&m->message) > 0) {
        vbuf_append(buf, "Content=");
        // Only 8-bit data is hexadecimal here. UCS2 text is URL-encoded, unlike in
        // http_gendata_qsp, which writes it in hexadecimal.
        if (m->charcode == CHARCODE_8BIT)
            vbuf_append_vbuf_hex(buf, &m->message);
        else
            vbuf_append_vbuf_urldata(buf, &m->message);
        vbuf_append(buf, "&");
    }
    chop(buf, '&');
}

// A single reply fails only when it begins with "-1", and then returns -1 with status 400. A batch
// reply reports its failure through the status alone and returns 0. In all other cases the status
// stays as the caller set it.
int http_parse_response_default(http_response_t *res, int batch, const char *nameno) {
    const char *body = vbuf_notnull(&res->data);
    const int len = vbuf_length(&res->data);
    if (!batch) {
        if (len >= 2 && body[0] == '-' && body[1] == '1') {
            res->status = HTTP_STATUS_400_BADREQUEST;
            return -1;
        }
        return 0;
    }
    // An empty batch reply is accepted. Otherwise it must begin with "ok" in any letter case;
    // whatever follows does not matter.
    if (len > 0 && !(len >= 2 && strncasecmp(body, "ok", 2) == 0)) {
        xlog(XLOG_CONNECTOR | XLOG_WARNING, "%s: %s got reply %s\n", "http_read_response",
             nn(nameno), body);
        res->status = HTTP_STATUS_400_BADREQUEST;
    }
    return 0;
}

// The result stands on the line after the one that begins with "<body>": 0 becomes 200 and any
// other number is stored as it is. Without such a line the status is left alone.
int http_parse_response_mobileway(http_response_t *res) {
    bool next = false;
    each_line(&res->data, [&](const std::string &line) {
        // Tested before the search for "<body>", so the number is read from the following line and
        // not from the tag's own. Returning false ends the walk there.
        if (next) {
            int v = atoi(line.c_str());
            res->status = v == 0 ? 200 : v;
            return false;
        }
        if (starts_nocase(line, "<body>")) next = true;
        return true;
    });
    return 0;
}

// Reads the number after "Status=", written in exactly this case, and maps 0 to 200. The walk goes
// on to the end, so the last such line counts; without one the status does not change.
int http_parse_response_swapcom(http_response_t *res) {
    each_line(&res->data, [&](const std::string &line) {
        if (line.compare(0, 7, "Status=") == 0) {
            int v = atoi(line.c_str() + 7);
            res->status = v == 0 ? 200 : v;
        }
        return true;
    });
    return 0;
}

// Needs a status of 200; anything else returns -1 before the body is read. After that the result
// is 0 even when fields are missing, so callers must look at the fields themselves.
int http_parse_response_syniverse_hlr(const char *nameno, http_response_t *res) {
    if (res->status != 200) return -1;
    std::string body(vbuf_notnull(&res->data), static_cast<size_t>(vbuf_length(&res->data)));
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    // For "OK|x|77|p|q||m|262|01" all nine are filled: hlrstatus "OK", id "77", msc "m", mcc "262"
    // and mnc "01". For "OK|x||p" the third is empty and the loop stops with n = 2, so only
    // hlrstatus is stored.
    std::string f[9];
    size_t pos = 0;
    int n = 0;
    for (; n < 9; n++) {
        size_t bar = body.find('|', pos);
        std::string field =
            body.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
        // The sixth field is empty and every field before it holds
        // something. MSC, MCC and MNC stand each for itself: a network that
        // does not tell the MSC still tells MCC and MNC.
        if (n < 5 && field.empty()) break;
        if (n == 5 && !field.empty()) break;
        f[n] = field;
        if (bar == std::string::npos) {
            // The break skips the step of the loop, so the last field has to be counted here.
            n++;
            break;
        }
        pos = bar + 1;
    }
    // One target for each position; null marks fields that are not stored.
    vbuf_t *targets[9] = {&res->hlrstatus, nullptr,   &res->id,  nullptr,  nullptr,
                          nullptr,         &res->msc, &res->mcc, &res->mnc};
    // Runs only to n, so targets of fields that were not reached keep what they held.
    for (int i = 0; i < n; i++)
        if (targets[i] != nullptr) {
            vbuf_init(targets[i]);
            vbuf_append(targets[i], f[i].c_str());
        }
    xlog(XLOG_CONNECTOR | XLOG_DEBUG, httpformats_msg::SYNIVERSE_FIELDS,
         "http_parse_response_syniverse_hlr", nn(nameno), f[1].c_str(), f[3].c_str(), f[4].c_str());
    return 0;
}

// Only logs the reply; the status the caller set remains the result.
int http_parse_response_tyntec(const char *nameno, http_response_t *res) {
    xlog(XLOG_CONNECTOR | XLOG_DEBUG, "%s: %s reply %s\n", "http_parse_response_tyntec", nn(nameno),
         vbuf_notnull(&res->data));
    return 0;
}

// A batch is judged by the default rule whatever the subprotocol. The -1 of a failed reply is
// passed on, but a parser that returns 0 may still have put an error into the status.
int http_apply_reply_rule(int subprotocol, int batch, const char *nameno, http_response_t *res) {
    if (batch) return http_parse_response_default(res, 1, nameno);
    switch (subprotocol) {
        case SUBPROTOCOL_MOBILEWAY:
            return http_parse_response_mobileway(res);
        case SUBPROTOCOL_SWAPCOM:
            return http_parse_response_swapcom(res);
        case SUBPROTOCOL_SYNIVERSE_HLR:
            return http_parse_response_syniverse_hlr(nameno, res);
        case SUBPROTOCOL_TYNTEC_HLR:
            return http_parse_response_tyntec(nameno, res);
        default:
            return http_parse_response_default(res, 0, nameno);
    }
}

}  // extern "C"

extern "C" {

// Plain text is copied in stretches, with run marking the start of the part not yet written. For
// "a<b" the "<" at 1 writes "a" and "&lt;" and sets run to 2; the call after the loop writes "b".
void http_append_xml_escaped(vbuf_t *buf, const char *text, int len) {
    int run = 0;
    for (int i = 0; i < len; i++) {
        // Unsigned, so the bytes of UTF-8 sequences from 0x80 up do not count as below 0x20 and
        // pass unchanged.
        const auto c = static_cast<unsigned char>(text[i]);
        const char *ent = nullptr;
        char num[8];
        switch (c) {
            case '<':
                ent = "&lt;";
                break;
            case '>':
                ent = "&gt;";
                break;
            case '&':
                ent = "&amp;";
                break;
            case '\'':
                ent = "&apos;";
                break;
            case '"':
                ent = "&quot;";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    // The longest form, "&#x7F;", needs 7 bytes with its NUL and fits. num is
                    // declared outside the switch because ent still points to it afterwards.
                    snprintf(num, sizeof num, "&#x%X;", c);
                    ent = num;
                }
        }
        if (ent == nullptr) continue;
        vbuf_append2(buf, text + run, i - run);
        vbuf_append(buf, ent);
        run = i + 1;
    }
    vbuf_append2(buf, text + run, len - run);
}

// Appends one complete message element, so several can follow one another in a document the caller
// frames. RECEIVER is written even when empty; a missing sender or a null origin leaves its
// element out.
void arcor_appendmsg(vbuf_t *xml, const message_t *m, const struct tm *tm, const char *origin) {
    char stamp[72];  // room for any int the fields could hold
    // tm_mon counts from 0 and tm_year from 1900, so month 0 is written as 01 and year 100 as
    // 2000.
    snprintf(stamp, sizeof stamp, "%02d.%02d.%04d %02d.%02d.%02d", tm->tm_mday, tm->tm_mon + 1,
             tm->tm_year + 1900, tm->tm_hour, tm->tm_min, tm->tm_sec);
    vbuf_append(xml, "<SMS2HTTP_MSG><TIMESTAMP>");
    vbuf_append(xml, stamp);
    vbuf_append(xml, "</TIMESTAMP><RECEIVER>");
    http_append_xml_escaped(xml, vbuf_notnull(&m->destaddr), vbuf_length(&m->destaddr));
    vbuf_append(xml, "</RECEIVER>");
    if (vbuf_length(&m->sourceaddr) > 0) {
        vbuf_append(xml, "<ORIGINATOR>");
        http_append_xml_escaped(xml, vbuf_notnull(&m->sourceaddr), vbuf_length(&m->sourceaddr));
        vbuf_append(xml, "</ORIGINATOR>");
    }
    if (origin != nullptr) {
        vbuf_append(xml, "<SOURCE_PRV>");
        http_append_xml_escaped(xml, origin, static_cast<int>(strlen(origin)));
        vbuf_append(xml, "</SOURCE_PRV>");
    }
    vbuf_append(xml, "<SMS TYPE=\"ALPHANUM\">");
    // The document says UTF-8 whatever the connector's output code.
    if (m->charcode == CHARCODE_UTF8 || vbuf_length(&m->message) == 0) {
        http_append_xml_escaped(xml, vbuf_notnull(&m->message), vbuf_length(&m->message));
    } else {
        vbuf_t utf8;
        vbuf_init0(&utf8);
        // Converted before escaping, because the escaping looks at single bytes and in a code such
        // as UCS2 a "<" is not one byte. An unknown code is read as ISO-8859-1.
        xstrcharset2(vbuf_notnull(&m->message), vbuf_length(&m->message),
                     m->charcode == CHARCODE_UNKNOWN ? CHARCODE_ISO88591 : m->charcode,
                     CHARCODE_UTF8, &utf8);
        http_append_xml_escaped(xml, vbuf_notnull(&utf8), vbuf_length(&utf8));
        vbuf_freeptr(&utf8);
    }
    vbuf_append(xml, "</SMS></SMS2HTTP_MSG>");
}

}  // extern "C"

namespace {

// UTF-8 text as a JSON string body: the short escapes, other controls as
// "\u00XX", multi-byte sequences unchanged.
void json_escape_utf8(vbuf_t *buf, const char *s, int len) {
    // Works byte by byte with an unsigned value, so the bytes of a multi-byte sequence match no
    // case and go out one after the other.
    for (int i = 0; i < len; i++) {
        const auto c = static_cast<unsigned char>(s[i]);
        const char *esc = nullptr;
        switch (c) {
            case '\b':
                esc = "\\b";
                break;
            case '\t':
                esc = "\\t";
                break;
            case '\n':
                esc = "\\n";
                break;
            case '\f':
                esc = "\\f";
                break;
            case '\r':
                esc = "\\r";
                break;
            case '"':
                esc = "\\\"";
                break;
            case '/':
                esc = "\\/";
                break;
            case '\\':
                esc = "\\\\";
                break;
            default:
                break;
        }
        if (esc != nullptr) {
            vbuf_append(buf, esc);
        } else if (c < 0x20 || c == 0x7f) {
            char num[8];
            snprintf(num, sizeof num, "\\u%04X", c);
            vbuf_append(buf, num);
        } else {
            vbuf_append2(buf, s + i, 1);
        }
    }
}

// Writes the separator, then the quoted key. *prefix begins as a blank and is a comma from the
// first member on, so no comma comes before the first or after the last. The key is not escaped
// and must be a plain name.
void json_key(vbuf_t *buf, const char **prefix, const char *key) {
    vbuf_append(buf, *prefix);
    *prefix = ", ";
    vbuf_append(buf, "\"");
    vbuf_append(buf, key);
    vbuf_append(buf, "\": ");
}

}  // namespace

extern "C" {

// Null or empty writes nothing and leaves *prefix alone, so a skipped member costs no stray comma.
void vbuf_append_json_string(vbuf_t *buf, const char **prefix, const char *key, const char *value) {
    if (value == nullptr || *value == '\0') return;
    json_key(buf, prefix, key);
    vbuf_append(buf, "\"");
    vbuf_append_json(buf, value, -1);
    vbuf_append(buf, "\"");
}

// For a buffer, whose length is passed along instead of relying on a closing NUL.
void vbuf_append_json_vbuf(vbuf_t *buf, const char **prefix, const char *key, const vbuf_t *value) {
    if (vbuf_length(value) == 0) return;
    json_key(buf, prefix, key);
    vbuf_append(buf, "\"");
    vbuf_append_json(buf, vbuf_notnull(value), vbuf_length(value));
    vbuf_append(buf, "\"");
}

// For binary content, which a JSON string cannot hold as raw bytes.
void vbuf_append_json_vbuf_hex(vbuf_t *buf, const char **prefix, const char *key,
                               const vbuf_t *value) {
    if (vbuf_length(value) == 0) return;
    json_key(buf, prefix, key);
    vbuf_append(buf, "\"");
    vbuf_append_vbuf_hex(buf, value);
    vbuf_append(buf, "\"");
}

// Writes the number whatever it is, 0 and negative values included; callers that want to leave out
// a default use the variant with a floor.
void vbuf_append_json_int(vbuf_t *buf, const char **prefix, const char *key, long value) {
    json_key(buf, prefix, key);
    vbuf_appendint(buf, value);
}

void vbuf_append_json_int_if_larger_than(vbuf_t *buf, const char **prefix, const char *key,
                                         long value, long floor) {
    // The floor itself is left out: with floor 0 a 0 disappears, with floor -1 it is written.
    if (value > floor) vbuf_append_json_int(buf, prefix, key, value);
}

// Writes one JSON object for the message, credentials last. m must not be null; a null or empty
// user or password leaves its member out.
void http_gendata_json(vbuf_t *buf, const message_t *m, const char *user, const char *password) {
    // Passed by address to every helper below. An id of 7 and the text hi begin as { "id": "7",
    // "message": "hi", while an object without members would be { }.
    const char *prefix = " ";
    vbuf_append(buf, "{");
    vbuf_append_json_string(buf, &prefix, "id", m->id);
    if (m->charcode == CHARCODE_8BIT) {
        // The code is named only for 8-bit data, whose message is hexadecimal. All other text is
        // UTF-8 in the output and needs no mark.
        json_key(buf, &prefix, "charcode");
        vbuf_append(buf, "\"8bit\"");
        vbuf_append_json_vbuf_hex(buf, &prefix, "message", &m->message);
    } else if (vbuf_length(&m->message) > 0) {
        // Escaped here: the text arrives in UTF-8 (or is made so), never
        // JSON-escaped already, and a quote in it must not end the string.
        json_key(buf, &prefix, "message");
        vbuf_append(buf, "\"");
        if (m->charcode == CHARCODE_UTF8) {
            json_escape_utf8(buf, vbuf_notnull(&m->message), vbuf_length(&m->message));
        } else {
            vbuf_t utf8;
            vbuf_init0(&utf8);
            // Brought to UTF-8 first, as json_escape_utf8 expects; an unknown code counts as
            // ISO-8859-1.
            xstrcharset2(vbuf_notnull(&m->message), vbuf_length(&m->message),
                         m->charcode == CHARCODE_UNKNOWN ? CHARCODE_ISO88591 : m->charcode,
                         CHARCODE_UTF8, &utf8);
            json_escape_utf8(buf, vbuf_notnull(&utf8), vbuf_length(&utf8));
            vbuf_freeptr(&utf8);
        }
        vbuf_append(buf, "\"");
    }
    vbuf_append_json_vbuf(buf, &prefix, "udh", &m->udh);
    vbuf_append_json_vbuf(buf, &prefix, "sourceaddr", &m->sourceaddr);
    // A TON or NPI of 0 is left out here, whereas http_gendata_qsp writes it.
    vbuf_append_json_int_if_larger_than(buf, &prefix, "sourceaddrton", m->sourceaddr_ton, 0);
    vbuf_append_json_int_if_larger_than(buf, &prefix, "sourceaddrnpi", m->sourceaddr_npi, 0);
    vbuf_append_json_vbuf(buf, &prefix, "destaddr", &m->destaddr);
    vbuf_append_json_int_if_larger_than(buf, &prefix, "destaddrton", m->destaddr_ton, 0);
    vbuf_append_json_int_if_larger_than(buf, &prefix, "destaddrnpi", m->destaddr_npi, 0);
    // Floor -1, as class 0 is a real value; the ports and the concatenation fields below are
    // handled the same way.
    vbuf_append_json_int_if_larger_than(buf, &prefix, "msgclass", m->msgclass, -1);
    vbuf_append_json_int_if_larger_than(buf, &prefix, "vp", m->vp, 0);
    vbuf_append_json_int_if_larger_than(buf, &prefix, "dlr", m->dlr, 0);
    // Type 1 is the one a reader has to assume when msgtype is missing.
    if (m->messagetype != 1) vbuf_append_json_int(buf, &prefix, "msgtype", m->messagetype);
    if (m->messagetype == 5) {
        vbuf_append_json_vbuf(buf, &prefix, "origid", &m->messageid_in);
        // Written even when it is 0, unlike in http_gendata_qsp.
        vbuf_append_json_int(buf, &prefix, "status", static_cast<long>(m->status));
    }
    vbuf_append_json_int_if_larger_than(buf, &prefix, "sourceport", m->sourceport, -1);
    vbuf_append_json_int_if_larger_than(buf, &prefix, "destport", m->destport, -1);
    vbuf_append_json_int_if_larger_than(buf, &prefix, "concatsmsref", m->concatsmsref, -1);
    vbuf_append_json_int_if_larger_than(buf, &prefix, "concatsmsseq", m->concatsmsseq, -1);
    vbuf_append_json_int_if_larger_than(buf, &prefix, "concatsmsmax", m->concatsmsmax, -1);
    for (int i = 0; i < pbuf_size(&m->oh.options); i++) {
        auto *o = static_cast<qsp_option_t *>(pbuf_getat(&m->oh.options, i));
        if (o == nullptr || o->key <= 0 || (o->flags & QSP_OPTION_DELETED) != 0) continue;
        if (written_from_fields(o->key)) continue;
        const char *kw = qsp_getkeyword(o->key);
        if (kw == nullptr) continue;
        std::string upper(kw);
        // Options appear under capital names, which keeps them apart from the lower-case members
        // above. The cast to unsigned char is needed because toupper is undefined for negative
        // values.
        for (auto &ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        vbuf_append_json_vbuf(buf, &prefix, upper.c_str(), &o->vbuf);
    }
    vbuf_append_json_string(buf, &prefix, "username", user);
    vbuf_append_json_string(buf, &prefix, "password", password);
    vbuf_append(buf, " }");
}

}  // extern "C"
