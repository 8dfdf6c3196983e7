// compose: addresses, header, report bodies and the DATA form of outgoing
// mail (see compose.h).
#include "smtp/compose.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/connector/connector.h"
#include "core/send/connector_send.h"
#include "core/connector/connutil.h"
#include "config/status.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/punycode.h"
#include "foundation/rfc822.h"
#include "foundation/ssl.h"
#include "foundation/strutil.h"
#include "foundation/timeutil.h"
#include "foundation/url.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "message/udh.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
// Longest encoded word (RFC 2047).
constexpr int ENCODED_WORD_MAX = 75;

// Keys never written as option fields: written elsewhere in the header,
// the gateway's own or the mail's own.
constexpr int SKIPPED_KEYS[] = {2,  3,  4,  8,   9,   10,  19,  22,  27, 28,
                                32, 38, 43, 111, 113, 115, 153, 154, 155};

// Takes a decoded code point, not a byte, so the range 0x80 to 0x9F means the C1 controls and not
// UTF-8 continuation bytes. Tab, CR and LF count as controls too. A negative decoder result would
// also pass as a control, which is why callers look at validity first.
bool is_control(int cp) {
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0);
}

// The Q form of one character's bytes (RFC 2047 5(3): the safe set of a
// phrase, a blank as "_").
void q_bytes(std::string &word, const unsigned char *b, int n) {
    static const char digits[] = "0123456789ABCDEF";
    for (int k = 0; k < n; k++) {
        unsigned char c = b[k];
        // The characters with a meaning inside an encoded word are left out of this set: "?"
        // becomes "=3F" and so cannot end the word, "=" becomes "=3D", and a real underscore
        // becomes "=5F" so that it stays distinct from the "_" that stands for a blank.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '!' || c == '*' || c == '+' || c == '-' || c == '/') {
            word += static_cast<char>(c);
        } else if (c == ' ') {
            word += '_';
        } else {
            word += '=';
            word += digits[c >> 4];
            word += digits[c & 0xF];
        }
    }
}

const char *text_of(const char *s) {
    return s != nullptr ? s : "";
}

// Appends one header field: "\r\n" first unless it is the header's first.
void field(vbuf_t *b, int start, const char *name) {
    // start is the buffer's length when the header began, not zero, so a buffer that already holds
    // other text gets no stray line break before the first field. The field's own line end is left
    // to whatever is appended next.
    if (vbuf_length(b) > start) vbuf_append2(b, "\r\n", 2);
    vbuf_append(b, name);
    vbuf_append2(b, ": ", 2);
}

// A display name: a quoted string when it holds a special character of
// an address phrase, else an encoded value.
void append_phrase(vbuf_t *b, const char *name) {
    // Two separate questions: can the name stay as ASCII text, and does it hold a character that
    // would break the address syntax. Only plain and special together need the quoted string:
    // `Doe, Jane` becomes `"Doe, Jane"`.
    bool plain = true, special = false;
    for (const char *p = name; *p != '\0'; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x7F) plain = false;
        if (strchr("()<>[]:;@\\,.\"", c) != nullptr) special = true;
    }
    // A name with non-ASCII or control characters needs no quotes even when it holds specials,
    // because the Q form writes those as hex, a comma as "=2C". A plain name without specials
    // passes through smtp_append_value unchanged.
    if (!plain || !special) {
        smtp_append_value(b, name, static_cast<int>(strlen(name)));
        return;
    }
    vbuf_appendbyte(b, '"');
    for (const char *p = name; *p != '\0'; p++) {
        // Inside a quoted string a quote or backslash must be escaped, or the string would end
        // early or swallow the character after it.
        if (*p == '"' || *p == '\\') vbuf_appendbyte(b, '\\');
        vbuf_appendbyte(b, *p);
    }
    vbuf_appendbyte(b, '"');
}

// "name <address>" or the address.
void address_field(vbuf_t *b, const char *fullname, const char *address) {
    // The address is copied as it stands, without encoding. It has to be fit for a header line
    // beforehand; smtp_encode_addr is the function here that refuses control characters and angle
    // brackets.
    if (fullname != nullptr && *fullname != '\0') {
        append_phrase(b, fullname);
        vbuf_append2(b, " <", 2);
        vbuf_append(b, address);
        vbuf_appendbyte(b, '>');
    } else {
        vbuf_append(b, address);
    }
}

// The message's value of key, else the connector's.
const char *qe_or_connector(connector_t *c, QE *qe, int key) {
    // An empty value on the message counts as not set and falls through to the connector. The
    // result may still be null or empty, which address_field takes as "no display name".
    const char *v = qe_option_get(qe, key);
    if (v != nullptr && *v != '\0') return v;
    return c != nullptr ? connector_option_get(c, key) : nullptr;
}

// The text with its control characters left out (DSN body values).
std::string without_controls(const char *s) {
    // Null gives an empty string. Dropping CR and LF keeps a value from starting a line of its own
    // in the report body; bytes from 0x80 up are kept.
    std::string out;
    for (const char *p = text_of(s); *p != '\0'; p++)
        if (static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7F) out += *p;
    return out;
}

// Without a connector every flag reads as off, so the header code can test flags without checking
// for null first.
int cflags(connector_t *c, int word) {
    return c != nullptr ? connector_getflags(c, word) : 0;
}

// One option waiting to be written as a header field. Items are copies, so they stay valid after
// the walk over the message's options has ended and can be sorted before anything is written.
struct option_item_t {
    int key;
    std::string name;  // the field name after the prefix
    std::string value;
};

// The argument that qe_foreach_oh_option hands through to collect_option. It borrows all its
// pointers; items belongs to smtp_genbasicheader, which fills this in on its stack.
struct collect_t {
    std::vector<option_item_t> *items;
    connector_t *c;
    QE *qe;
    // Set from SMTP_F1_ALLOW_CUSTOM_OPTIONS_OUT; when false, SMPP and custom options stay out of
    // the mail.
    bool custom_out;
};

// A header field name: printable ASCII without ":" (RFC 5322 ftext).
bool field_name_ok(const std::string &name) {
    // An empty name is refused as well, since a field cannot start with its colon. Bytes from 0x7F
    // up fail, so a UTF-8 name is refused rather than encoded: encoded words are allowed in
    // values, not in field names.
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7F || c == ':') return false;
    return true;
}

// Called once per option of the message; appends at most one item. Deleted options, the keys in
// SKIPPED_KEYS, keys without a known keyword and system keywords return without one. The skip list
// matters for duplicates: a key that smtp_genbasicheader starts to write by itself should be added
// there, or the field can appear twice.
void collect_option(qsp_option_t *o, void *arg) {
    auto *a = static_cast<collect_t *>(arg);
    if (o == nullptr || (o->flags & QSP_OPTION_DELETED) != 0) return;
    int key = o->key;
    for (int k : SKIPPED_KEYS)
        if (k == key) return;
    if ((key == QSP_KW_SMPPOPTION || key == QSP_KW_CUSTOM_OPTION) && !a->custom_out) return;
    const qsp_kwh_t *kwh = qsp_getkwhfromkey(key);
    if (kwh == nullptr) return;
    if (qsp_issystemkwh(kwh) != 0) return;
    option_item_t item;
    item.key = key;
    if (key == QSP_KW_CUSTOM_OPTION) {
        // One length byte, the name, the value.
        int len = vbuf_length(&o->vbuf);
        const auto *b = reinterpret_cast<const unsigned char *>(vbuf_tostring(&o->vbuf));
        // Checked before any copy, because the length byte comes from the data. With the bytes 3,
        // "Foo", "bar" len is 7: the name is 3 bytes and the value 7 - 1 - 3 = 3. A length byte of
        // 7 would need 8 bytes and drops the option; an empty value is accepted.
        if (len < 1 || b[0] + 1 > len) return;
        item.name.assign(reinterpret_cast<const char *>(b + 1), b[0]);
        item.value.assign(reinterpret_cast<const char *>(b + 1 + b[0]), len - 1 - b[0]);
        // A name that is no field name would make its own header line.
        if (!field_name_ok(item.name)) return;
    } else if (key == QSP_KW_KEYWORD) {
        int len = 0;
        // The keyword is asked from the connector core instead of being read from the option. The
        // returned text is owned here, so it is copied by its length and then freed.
        char *kw = connector_getkeyword(a->c, a->qe, &len);
        if (kw == nullptr) return;
        item.name = kwh->keyword;
        item.value.assign(kw, len);
        free(kw);
    } else {
        item.name = kwh->keyword;
        item.value.assign(vbuf_tostring(&o->vbuf), vbuf_length(&o->vbuf));
    }
    a->items->push_back(std::move(item));
}

}  // namespace

extern "C" {

// --- values -------------------------------------------------------------------------

void smtp_append_value(vbuf_t *buffer, const char *text, int length) {
    if (buffer == nullptr || text == nullptr || length <= 0) return;
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    // First pass: classify the whole text, since one choice of form applies to all of it. Pure
    // ASCII goes out as it is, text up to U+00FF as ISO-8859-1, and anything else, invalid UTF-8
    // included, under the UTF-8 label.
    bool ascii = true, valid = true, latin1 = true;
    for (int i = 0; i < length;) {
        int cp = utf8_next_strict(s, length, &i);
        if (cp < 0) {
            valid = false;
            break;
        }
        if (cp > 0xFF) latin1 = false;
        // A control character forces the encoded form even in ASCII text. A line break inside a
        // value thus leaves as "=0D=0A" and cannot begin another header field.
        if (cp >= 0x80 || is_control(cp)) ascii = false;
    }
    if (valid && ascii) {
        vbuf_append2(buffer, text, length);
        return;
    }
    const bool use_latin1 = valid && latin1;
    const char *prefix = use_latin1 ? "=?ISO-8859-1?Q?" : "=?UTF-8?Q?";
    // Space for the Q text once prefix and "?=" are taken off: 75 - 15 - 2 = 58 characters for
    // ISO-8859-1 and 75 - 10 - 2 = 63 for UTF-8.
    const int room = ENCODED_WORD_MAX - static_cast<int>(strlen(prefix)) - 2;
    std::string word;
    bool first = true;
    // Closes one encoded word. Words after the first start on a folded line; readers drop the
    // white space between adjacent encoded words, so the fold does not show up in the decoded
    // text.
    auto flush = [&]() {
        if (!first) vbuf_append2(buffer, "\r\n ", 3);
        vbuf_append(buffer, prefix);
        vbuf_append2(buffer, word.data(), static_cast<int>(word.size()));
        vbuf_append2(buffer, "?=", 2);
        word.clear();
        first = false;
    };
    for (int i = 0; i < length;) {
        int at = i;
        std::string piece;
        if (use_latin1) {
            int cp = utf8_next_strict(s, length, &i);
            // The cast loses nothing, as use_latin1 holds only when every code point is at most
            // 0xFF. U+00E9, two bytes in UTF-8, becomes the single byte "=E9".
            auto c = static_cast<unsigned char>(cp);
            q_bytes(piece, &c, 1);
        } else if (valid) {
            // The decoder is used only to find where the character ends; its bytes from at to i
            // form one piece. A character must not be split over two encoded words, and four bytes
            // take at most 12 characters, well within room.
            utf8_next_strict(s, length, &i);
            q_bytes(piece, s + at, i - at);
        } else {
            // Invalid UTF-8 goes byte by byte: the reader sees what was there.
            q_bytes(piece, s + i, 1);
            i++;
        }
        // The test comes before the append, so a word is closed while it still fits and the piece
        // opens the next one. The check for an empty word avoids writing an encoded word without
        // content.
        if (!word.empty() && static_cast<int>(word.size() + piece.size()) > room) flush();
        word += piece;
    }
    // Writes the last word. It cannot be empty, because length is above zero and each round adds a
    // piece after any flush.
    flush();
}

void smtp_append_value_vbuf(vbuf_t *buffer, const vbuf_t *text) {
    if (text == nullptr) return;
    // Goes by the buffer's length, not by a terminating null, so a zero byte inside the text is
    // encoded as "=00" instead of ending it.
    smtp_append_value(buffer, vbuf_tostring(text), vbuf_length(text));
}

void smtp_appendnondefault(vbuf_t *buffer, const char *keyword, int value, int def) {
    // Leaving out the default keeps the header short, and absence then means the default. The
    // field begins with its own "\r\n", so it can only follow a field that is already in the
    // buffer.
    if (buffer == nullptr || keyword == nullptr || value == def) return;
    vbuf_append2(buffer, "\r\n", 2);
    vbuf_append(buffer, smtp_text::OPTION_PREFIX);
    vbuf_append(buffer, keyword);
    vbuf_append2(buffer, ": ", 2);
    vbuf_append(buffer, std::to_string(value).c_str());
}

const char *smtp_getmydomain(connector_t *connector) {
    // An empty DOMAIN option counts as missing, so the result is usable after "@" without a
    // further check. Message-ID and the host named in reports both rely on this.
    const char *d = connector != nullptr ? connector_option_get(connector, QSP_KW_DOMAIN) : nullptr;
    return d != nullptr && *d != '\0' ? d : SMTP_DEFAULT_DOMAIN;
}

void smtp_append_xtext(vbuf_t *buffer, const char *text) {
    if (buffer == nullptr) return;
    for (const char *p = text_of(text); *p != '\0'; p++) {
        auto c = static_cast<unsigned char>(*p);
        // The xtext form of RFC 3461, for values that travel as parameters of an SMTP command. A
        // blank would end the parameter and becomes "+20"; "+" itself becomes "+2B" and "="
        // becomes "+3D". Each byte of a UTF-8 character is escaped separately.
        if (c >= 0x21 && c <= 0x7E && c != '+' && c != '=') {
            vbuf_appendbyte(buffer, c);
        } else {
            static const char digits[] = "0123456789ABCDEF";
            const char e[3] = {'+', digits[c >> 4], digits[c & 0xF]};
            vbuf_append2(buffer, e, 3);
        }
    }
}

void smtp_wireform(const void *mail, int length, vbuf_t *out) {
    // Works line by line, so the output of non-empty input ends in CR LF even when the last line
    // had no end: ".a", LF, "b" becomes "..a", CR LF, "b", CR LF. The line with the single dot
    // that ends DATA is not added here.
    if (out == nullptr || mail == nullptr || length <= 0) return;
    const auto *s = static_cast<const unsigned char *>(mail);
    vbuf_ensure(out, static_cast<unsigned>(length) + 64);
    int i = 0;
    while (i < length) {
        // One line: its leading dot doubled, its content copied whole, its
        // end (CR LF, a lone CR or a lone LF) written as CR LF.
        if (s[i] == '.') vbuf_append2(out, ".", 1);
        int end = i;
        while (end < length && s[end] != '\r' && s[end] != '\n') end++;
        vbuf_append2(out, s + i, end - i);
        vbuf_append2(out, "\r\n", 2);
        // Steps onto the LF of a CR LF pair so that the pair counts as one line end; otherwise the
        // LF would produce an extra empty line. The bounds test covers a mail whose last byte is
        // CR.
        if (end < length && s[end] == '\r' && end + 1 < length && s[end + 1] == '\n') end++;
        i = end + 1;
    }
}

// --- addresses ----------------------------------------------------------------------

int smtp_encode_addr(connectorchild_t *cc, vbuf_t *address) {
    // Checks an address and, where needed, rewrites it in place. Returns 1 when it can be used and
    // 0 when it must not be sent; a 0 leaves the text in address as it was.
    if (address == nullptr) return 0;
    const int len = vbuf_length(address);
    const auto *s = reinterpret_cast<const unsigned char *>(vbuf_tostring(address));
    // The last "@" divides the address, since a quoted local part may hold one itself. Without any
    // "@" at_pos equals len and the whole text is treated as local part.
    const char *at = static_cast<const char *>(memrchr(s, '@', len));
    const int at_pos =
        at != nullptr ? static_cast<int>(at - reinterpret_cast<const char *>(s)) : len;
    int caps = cc != nullptr ? cc->authprotocols : 0;
    bool local_utf8 = false, domain_utf8 = false;
    // Control characters, angle brackets and invalid UTF-8 would change
    // the command line or the header the address goes into.
    for (int i = 0; i < len;) {
        int pos = i;
        int cp = utf8_next_strict(s, len, &i);
        if (cp < 0 || is_control(cp) || cp == '<' || cp == '>') return 0;
        // A blank is tolerated before the "@", where a quoted local part may contain it, but not
        // in the domain.
        if (cp == ' ' && pos > at_pos) return 0;
        if (cp >= 0x80) (pos < at_pos ? local_utf8 : domain_utf8) = true;
    }
    const bool offered = (caps & SMTP_CAP_SMTPUTF8) != 0;
    // A local part has no ASCII form that other servers would understand, unlike a domain, so
    // without SMTPUTF8 on the server the address has to be refused.
    if (local_utf8) {
        if (!offered) {
            connector_t *c = cc != nullptr ? cc->connector : nullptr;
            xlog(LOGC | XLOG_INFO, smtp_text::NO_SMTPUTF8, c != nullptr ? c->name : "",
                 cc != nullptr ? text_of(cc->remoteip) : "",
                 cc != nullptr ? text_of(cc->remoteport) : "", vbuf_tostring(address));
            return 0;
        }
        // Records on the connection that an address really needs the extension, apart from the
        // server merely offering it. The bit is only set here, not cleared.
        if (cc != nullptr) cc->authprotocols |= SMTP_CAP_NEEDS_UTF8;
    }
    if (!domain_utf8) return 1;
    // With SMTPUTF8 the domain can stay in UTF-8, so the conversion below is reserved for servers
    // that do not offer it.
    if (offered || (cc != nullptr && (cc->authprotocols & SMTP_CAP_NEEDS_UTF8) != 0)) {
        if (cc != nullptr) cc->authprotocols |= SMTP_CAP_NEEDS_UTF8;
        return 1;
    }
    // IDNA: each label with a non-ASCII character becomes "xn--" and its
    // Punycode; ASCII labels and the dots stay.
    std::string out(reinterpret_cast<const char *>(s), at_pos + 1);
    int i = at_pos + 1;
    while (i <= len) {
        int end = i;
        while (end < len && s[end] != '.') end++;
        std::vector<punycode_uint> cps;
        bool ascii = true;
        for (int k = i; k < end;) {
            int cp = utf8_next_strict(s, end, &k);
            if (cp < 0) return 0;
            if (cp >= 0x80) ascii = false;
            cps.push_back(static_cast<punycode_uint>(cp));
        }
        if (ascii) {
            out.append(reinterpret_cast<const char *>(s + i), end - i);
        } else {
            char enc[SMTP_PUNYCODE_MAX];
            // n carries the capacity of enc in and the encoded length out; enc gets no terminating
            // null, hence the append by length. The label "bücher" gives "bcher-kva" and ends up
            // as "xn--bcher-kva". A label too long for enc refuses the address.
            punycode_uint n = SMTP_PUNYCODE_MAX;
            if (punycode_encode(static_cast<punycode_uint>(cps.size()), cps.data(), nullptr, &n,
                                enc) != punycode_success)
                return 0;
            out += "xn--";
            out.append(enc, n);
        }
        if (end < len) out += '.';
        i = end + 1;
    }
    // The old text is replaced only now because s points into address's own buffer and is read
    // until the last label is done.
    vbuf_truncateat(address, address->ptr);
    vbuf_append2(address, out.data(), static_cast<int>(out.size()));
    return 1;
}

// --- header -------------------------------------------------------------------------

void smtp_genbasicheader(vbuf_t *buffer, connectorchild_t *cc, QE *qe, const char *from,
                         const char *to, const char *subject, int dlr) {
    if (buffer == nullptr || qe == nullptr) return;
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    // Remembered for field(). The function ends without a line break after the last field, and
    // smtp_genheader continues with "\r\n" in front of what it adds.
    const int start = vbuf_length(buffer);
    from = text_of(from);
    to = text_of(to);
    if (*from != '\0') {
        field(buffer, start, "From");
        address_field(buffer, qe_or_connector(c, qe, QSP_KW_SOURCEFULLNAME), from);
    }
    field(buffer, start, "To");
    address_field(buffer, qe_or_connector(c, qe, QSP_KW_DESTFULLNAME), to);
    if ((cflags(c, 0) & SMTP_F0_SUPPRESS_VORNHEADERS) == 0) {
        field(buffer, start, "Date");
        smtp_append_date(buffer, 1);
    }
    // The caller's subject wins over the connector's. smtp_builddlr's short form depends on this:
    // it leaves its subject empty when the connector has one.
    const char *subj = subject != nullptr && *subject != '\0'
                           ? subject
                           : (c != nullptr ? connector_option_get(c, QSP_KW_SUBJECT) : nullptr);
    if (subj != nullptr && *subj != '\0') {
        field(buffer, start, "Subject");
        smtp_append_value(buffer, subj, static_cast<int>(strlen(subj)));
    }
    field(buffer, start, "Message-ID");
    {
        // The left side joins a 14-digit local time stamp and the gateway id of the message, so
        // two messages composed in the same second still differ by id.
        time_t now = xgetsecs2(__func__);
        struct tm tm;
        localtime_r(&now, &tm);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
        vbuf_appendbyte(buffer, '<');
        vbuf_append(buffer, stamp);
        vbuf_appendbyte(buffer, '.');
        vbuf_append(buffer, qe_id_s(qe));
        vbuf_appendbyte(buffer, '@');
        smtp_append_value(buffer, smtp_getmydomain(c),
                          static_cast<int>(strlen(smtp_getmydomain(c))));
        vbuf_appendbyte(buffer, '>');
    }
    const char *irt = qe_option_get(qe, QSP_KW_INREPLYTO);
    const char *refs = qe_option_get(qe, QSP_KW_REFERENCES);
    // Empty options are treated as missing, so neither field is written without a value.
    if (irt != nullptr && *irt == '\0') irt = nullptr;
    if (refs != nullptr && *refs == '\0') refs = nullptr;
    if (irt != nullptr) {
        field(buffer, start, "In-Reply-To");
        smtp_append_value(buffer, irt, static_cast<int>(strlen(irt)));
    }
    // The answered message's id goes last, behind the earlier ones: references "<a> <b>" and
    // in-reply-to "<c>" give "<a> <b> <c>". With only one of the two set, that one is the whole
    // value.
    if (refs != nullptr || irt != nullptr) {
        std::string r = refs != nullptr ? refs : "";
        if (refs != nullptr && irt != nullptr) r += ' ';
        if (irt != nullptr) r += irt;
        field(buffer, start, "References");
        smtp_append_value(buffer, r.data(), static_cast<int>(r.size()));
    }
    smtp_appendnondefault(buffer, "SOURCEADDRTON", connector_getaddrton(c, qe, 0, 1, from), -1);
    smtp_appendnondefault(buffer, "SOURCEADDRNPI", connector_getaddrnpi(c, qe, 0, 1, from), -1);
    smtp_appendnondefault(buffer, "DESTADDRTON", connector_getaddrton(c, qe, 1, 1, to), -1);
    smtp_appendnondefault(buffer, "DESTADDRNPI", connector_getaddrnpi(c, qe, 1, 1, to), -1);
    smtp_appendnondefault(buffer, "DLR", dlr, 0);
    smtp_appendnondefault(buffer, "PROTOCOLID", connector_getprotocolid(c, qe, 0), 0);
    // Presence is tested first because a missing class would read as 0 and could not be told from
    // a real class 0.
    if (qe_option_get(qe, QSP_KW_MSGCLASS) != nullptr)
        smtp_appendnondefault(buffer, "MSGCLASS", qe_option_getint(qe, QSP_KW_MSGCLASS, 0),
                              CONNECTOR_UNSET);
    // The default of -1 lets a DCS of 0 through, so an explicit zero is written while a missing
    // one is not.
    smtp_appendnondefault(buffer, "DCS", qe_option_getint(qe, QSP_KW_DCS, -1), -1);
    std::string prefix = std::string("\r\n") + smtp_text::OPTION_PREFIX;
    if (*from != '\0') {
        vbuf_append(buffer, (prefix + "SOURCEADDR: ").c_str());
        smtp_append_value(buffer, from, static_cast<int>(strlen(from)));
    }
    if (*to != '\0') {
        vbuf_append(buffer, (prefix + "DESTADDR: ").c_str());
        smtp_append_value(buffer, to, static_cast<int>(strlen(to)));
    }
    const char *user = qe_option_get(qe, QSP_KW_USERNAME);
    if (user != nullptr && *user != '\0') {
        vbuf_append(buffer, (prefix + "USERNAME: ").c_str());
        smtp_append_value(buffer, user, static_cast<int>(strlen(user)));
    }
    if (qe_option_getint(qe, QSP_KW_PRIORITY, 0) == 1) {
        vbuf_append(buffer, (prefix + "PRIORITY: 1").c_str());
        vbuf_append(buffer, "\r\nX-Priority: 1");
    }
    std::vector<option_item_t> items;
    collect_t arg{&items, c, qe, (cflags(c, 1) & SMTP_F1_ALLOW_CUSTOM_OPTIONS_OUT) != 0};
    qe_foreach_oh_option(qe, collect_option, &arg);
    // Orders the fields by key, whatever order the options are stored in. The sort is stable, so
    // several options with the same key keep their order from the message.
    std::stable_sort(items.begin(), items.end(),
                     [](const option_item_t &a, const option_item_t &b) { return a.key < b.key; });
    for (const auto &it : items) {
        vbuf_append(buffer, (prefix + it.name + ": ").c_str());
        smtp_append_value(buffer, it.value.data(), static_cast<int>(it.value.size()));
    }
    if (qe->udh != nullptr) {
        vbuf_t hex;
        vbuf_init0(&hex);
        udh_generatehex(qe->udh, &hex);
        if (vbuf_length(&hex) > 0) {
            vbuf_append(buffer, (prefix + "UDH: ").c_str());
            vbuf_appendbuf(buffer, &hex);
        }
        vbuf_freeptr(&hex);
    }
}

void smtp_genheader(vbuf_t *buffer, connectorchild_t *cc, QE *qe, const char *from, const char *to,
                    const char *subject, int charcode, int dlr, const char *boundary) {
    if (buffer == nullptr || qe == nullptr) return;
    // The basic fields come first; everything below opens with "\r\n" and depends on them. The
    // blank line at the end closes the header, so the body can be appended directly.
    smtp_genbasicheader(buffer, cc, qe, from, to, subject, dlr);
    vbuf_append(buffer, "\r\nMime-Version: 1.0");
    bool multipart = false;
    if (qe_option_getint(qe, QSP_KW_MSGTYPE, 0) == QSP_MSGTYPE_DLR) {
        std::string prefix = std::string("\r\n") + smtp_text::OPTION_PREFIX;
        vbuf_append(buffer, (prefix + "MSGTYPE: 5").c_str());
        const char *orig = qe_option_get(qe, QSP_KW_MESSAGEIDIN);
        if (orig == nullptr) orig = qe_option_get(qe, QSP_KW_ORIGID);
        if (orig != nullptr) {
            vbuf_append(buffer, (prefix + "ORIGID: ").c_str());
            smtp_append_value(buffer, orig, static_cast<int>(strlen(orig)));
        }
        const char *status = qe_option_get(qe, QSP_KW_STATUS);
        if (status != nullptr) {
            vbuf_append(buffer, (prefix + "STATUS: ").c_str());
            smtp_append_value(buffer, status, static_cast<int>(strlen(status)));
        }
        // Must be the same boundary that smtp_builddlr got, or readers will not find the parts.
        // The quotes are required, as the "=" in the text from smtp_newboundary is not allowed in
        // an unquoted parameter. A report without boundary gets no Content-Type and counts as
        // plain text by the MIME default.
        if (boundary != nullptr && *boundary != '\0') {
            vbuf_append(buffer, "\r\nContent-Type: multipart/report; report-type=delivery-status;");
            vbuf_append(buffer, "\r\n\tboundary=\"");
            vbuf_append(buffer, boundary);
            vbuf_appendbyte(buffer, '"');
            multipart = true;
        }
    } else {
        vbuf_append(buffer, "\r\nContent-Type: ");
        switch (charcode) {
            case 0:
            case CHARCODE_ISO88591:
                vbuf_append(buffer, "text/plain; charset=iso-8859-1");
                break;
            case CHARCODE_GSM7:
                vbuf_append(buffer, "text/plain; charset=GSM-7");
                break;
            case CHARCODE_8BIT:
                vbuf_append(buffer, "application/octet-stream");
                break;
            // UCS-2 text is announced as UTF-8, so the body has to be converted to UTF-8 before it
            // is sent under this header.
            case CHARCODE_UCS2:
            case CHARCODE_UTF8:
                vbuf_append(buffer, "text/plain; charset=UTF-8");
                break;
            default:
                vbuf_append(buffer, "text/plain; charset=");
                vbuf_append(buffer, charset_name(charcode));
        }
    }
    // A multipart body has no transfer encoding of its own (RFC 2045 6.4).
    if (!multipart) vbuf_append(buffer, "\r\nContent-Transfer-Encoding: quoted-printable");
    vbuf_append(buffer, "\r\n\r\n");
}

// --- reports ------------------------------------------------------------------------

void smtp_newboundary(vbuf_t *out) {
    if (out == nullptr) return;
    unsigned char r[12];
    // If the random source fails, 8 bytes of one ssl_random value and 4 of another fill the 12
    // bytes instead, so a boundary is produced either way.
    if (ssl_random_bytes(r, sizeof r) != 0) {
        uint64_t a = ssl_random(), b = ssl_random();
        memcpy(r, &a, 8);
        memcpy(r + 8, &b, 4);
    }
    char hex[2 * sizeof r + 1];
    hex_encode2(hex, r, sizeof r);
    // "=_" cannot occur in quoted-printable text, where "=" is followed by hex digits or a line
    // end. With 24 hex digits the boundary is 31 characters long, below the MIME limit of 70.
    vbuf_append(out, "=_vorn_");
    vbuf_append(out, hex);
}

void smtp_builddlr(connectorchild_t *cc, QE *qe, vbuf_t *body, vbuf_t *subject,
                   const char *boundary) {
    if (qe == nullptr || body == nullptr) return;
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    const int status = qe_option_getint(qe, QSP_KW_STATUS, 11);
    // Without a boundary the report is two plain lines, message id and status number. The subject
    // is filled only when the connector has none, because a subject set here would override the
    // configured one in the header.
    if (boundary == nullptr || *boundary == '\0') {
        if (subject != nullptr &&
            (c == nullptr || connector_option_get(c, QSP_KW_SUBJECT) == nullptr))
            vbuf_append(subject, smtp_text::DLR_SUBJECT);
        vbuf_append(body, "Message: ");
        vbuf_append(body, without_controls(qe_option_get(qe, QSP_KW_MESSAGEIDIN)).c_str());
        vbuf_append(body, "\r\nStatus: ");
        vbuf_append(body, std::to_string(status).c_str());
        vbuf_append(body, "\r\n");
        return;
    }
    const bool success = status == QSP_STATUS_DELIVERED || status == QSP_STATUS_RELAYED;
    if (subject != nullptr)
        vbuf_append(subject,
                    success ? smtp_text::DSN_SUBJECT_SUCCESS : smtp_text::DSN_SUBJECT_FAILURE);
    // SCTS is preferred as the id, with MESSAGEIDIN as the fallback; when both are missing the id
    // is empty.
    const char *idp = qe_option_get(qe, QSP_KW_SCTS);
    if (idp == nullptr) idp = qe_option_get(qe, QSP_KW_MESSAGEIDIN);
    const std::string id = without_controls(idp);
    const char *orig = qe_option_get(qe, QSP_KW_DLRADDRESS);
    const std::string dest = without_controls(qe_option_get(qe, QSP_KW_DESTADDR));
    // The readable part names the address in DLRADDRESS if there is one, while the Final-Recipient
    // field further down uses DESTADDR in either case.
    const std::string recipient = orig != nullptr ? without_controls(orig) : dest;
    const std::string b = boundary;
    const char *what = status == QSP_STATUS_DELIVERED ? smtp_text::DSN_DELIVERED
                       : status == QSP_STATUS_RELAYED ? smtp_text::DSN_RELAYED
                                                      : smtp_text::DSN_FAILED;
    std::string host;
    if (c != nullptr && c->full_url != nullptr)
        host = without_controls(vbuf_tostring(&c->full_url->host));
    // Without a server of its own (MX delivery) the gateway reports as its domain.
    if (host.empty()) host = without_controls(smtp_getmydomain(c));
    std::string t;
    t += "--" + b + "\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
    t += "Your message (id " + id + ") " + what + "\r\n" + recipient + ".\r\n\r\n";
    t += "--" + b + "\r\nContent-Type: message/delivery-status\r\n\r\n";
    t += "Reporting-MTA: dns; " + host + "\r\nOriginal-Envelope-ID: " + id + "\r\n";
    // The "\r\n" in front makes the blank line that parts the fields about the mail from those
    // about the recipient. When there is no original address, the "\r\n" before Final-Recipient
    // makes that blank line instead; otherwise it merely ends the Original-Recipient line.
    if (orig != nullptr) t += "\r\nOriginal-Recipient: " + without_controls(orig);
    t += "\r\nFinal-Recipient: rfc822;" + dest + "\r\nAction: ";
    t += status == QSP_STATUS_DELIVERED ? "delivered"
         : status == QSP_STATUS_RELAYED ? "relayed"
                                        : "failed";
    // The status number stands in parentheses, a comment in mail syntax, so the action word is
    // still read alone. The final "--" after the boundary closes the multipart body.
    t += " (" + std::to_string(status) + ")\r\n\r\n--" + b + "--\r\n";
    vbuf_append2(body, t.data(), static_cast<int>(t.size()));
}

}  // extern "C"
