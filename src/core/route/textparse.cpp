// textparse: see textparse.h.
#include "core/route/textparse.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/connector/connector.h"
#include "foundation/charset.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/regexp.h"
#include "message/mimemail.h"
#include "message/mmstype.h"
#include "message/wsp.h"
#include "store/qestore.h"

extern "C" {
// These formats are bound to their xlog calls by position and type: a "%.*s" takes an int length
// and then a pointer, and "%d" takes an int, which is why the callers cast their size_t values.
// Changing a format means changing its call.
const char TEXTPARSE_MSG_MMS_PART[] = "%s: %s found text/plain part `%s', len %d\n";
const char TEXTPARSE_MSG_PARSE[] = "%s: %s parse %d chars in charset %d using '%s'\n";
const char TEXTPARSE_MSG_KEYWORD_SET[] = "%s: %s keyword %s\n";
const char TEXTPARSE_MSG_NOT_SETTABLE[] =
    "%s: %s option %s may not be set from the message text, skipped\n";
const char TEXTPARSE_MSG_KEYWORD[] = "parse_message: keyword=`%s'\n";
const char TEXTPARSE_MSG_MESSAGE[] = "parse_message: message=<%.*s> len=%d\n";
const char TEXTPARSE_MSG_KW[] = "%s: kw=<%.*s> kwmaxlen=%d\n";
const char TEXTPARSE_MSG_MSGTYPE[] = "%s: %s will not handle msgtype %d\n";
const char TEXTPARSE_MSG_URL[] = "%s: %s extracted URL: `%.*s' from message %s\n";
const char TEXTPARSE_MSG_PRE[] = "%s: %s extracted pre of %d bytes\n";
const char TEXTPARSE_MSG_POST[] = "%s: %s extracted post of %d bytes\n";
const char TEXTPARSE_MSG_BODY[] = "%s: %s cleaned body: `%s'\n";
}

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
// The mail a push is looked for in is at most this long.
constexpr int AUTOWAP_MAIL_MAX = 30000;

// Ties a vbuf_t to a scope, so the early returns below release it. Copying is deleted because two
// holders would free the same buffer. What data() and view() return is borrowed and is good until
// vb changes or goes away.
struct Vbuf {
    vbuf_t vb;
    Vbuf() { vbuf_init0(&vb); }
    ~Vbuf() { vbuf_freeptr(&vb); }
    Vbuf(const Vbuf &) = delete;
    Vbuf &operator=(const Vbuf &) = delete;
    const char *data() const { return vbuf_tostring(&vb); }
    int size() const { return vbuf_length(&vb); }
    std::string_view view() const { return {data(), static_cast<size_t>(size())}; }
};

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// Covers the blank and bytes 9 to 13, independent of the locale, unlike isspace. Bytes of 0x80 and
// up do not match, so trimming leaves UTF-8 sequences whole.
bool ascii_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool ascii_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

bool unicode(int charcode) {
    return charcode == CHARCODE_UCS2 || charcode == CHARCODE_UTF8;
}

// Returns a view into the same bytes, so the source must outlive the result. Text made of nothing
// but whitespace gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && ascii_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && ascii_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The byte length of at most max characters of s (UTF-8 counts code
// points, so a cut never splits a character).
size_t cut_length(std::string_view s, int max, int charset) {
    // Must come before the cast to size_t, where a negative limit would turn into a huge one.
    if (max < 0) max = 0;
    if (charset != CHARCODE_UTF8) return s.size() < static_cast<size_t>(max) ? s.size() : max;
    size_t i = 0;
    // Each round takes one lead byte and then its continuation bytes (10xxxxxx). For the bytes C3
    // A9 31 and max 1 the result is 2, the whole two-byte character.
    for (int n = 0; i < s.size() && n < max; n++) {
        i++;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i++;
    }
    return i;
}

// The text a value is stored in: ISO-8859-1, or UTF-8 for a UTF-8 parse.
void convert_value(std::string_view v, int charset, vbuf_t *out) {
    if (charset == CHARCODE_UTF8 || charset == CHARCODE_ISO88591)
        vbuf_append2(out, v.data(), static_cast<int>(v.size()));
    else
        xstrcharset2(v.data(), static_cast<int>(v.size()), charset, CHARCODE_ISO88591, out);
}

// Tells whether c ends a value. Besides the model's separator, control characters end a value in
// ISO-8859-1 and UTF-8, so a line break stops a field even when the model asks for a comma. GSM
// 7-bit codes below 0x20 are ordinary characters, so there just the line feed counts, and then for
// a blank separator.
bool stops(unsigned char c, char sep, int charset) {
    if (c == static_cast<unsigned char>(sep)) return true;
    if (charset == CHARCODE_ISO88591 || charset == CHARCODE_UTF8)
        return ascii_control(c) || (sep == ' ' && ascii_space(c));
    if (charset == CHARCODE_GSM7) return sep == ' ' && c == '\n';
    return false;
}

// The first sub-part of the body whose content type is exactly text/plain.
const mimepart_t *find_text_plain(const mimepart_t *part) {
    // Looks at the direct sub-parts and does not descend into nested ones. The comparison is
    // exact, so a type string with parameters attached does not match. The result is borrowed from
    // the tree.
    if (part == nullptr || part->parts == nullptr) return nullptr;
    for (int i = 0; i < pbuf_size(part->parts); i++) {
        auto *p = static_cast<const mimepart_t *>(pbuf_getat(part->parts, i));
        if (p != nullptr && p->content_type != nullptr &&
            strcmp(p->content_type, "text/plain") == 0)
            return p;
    }
    return nullptr;
}

// Gate between what a sender typed and the options of the entry: unknown keys and keys that are
// not user settable are refused. ROUTE also needs the connector's ALLOWROUTE flag, since it would
// let the text choose where the message goes.
bool settable_from_text(connectorchild_t *cc, int key) {
    const qsp_kwh_t *kwh = qsp_getkwhfromkey(key);
    if (kwh == nullptr || !qsp_is_user_settable(kwh)) return false;
    if (key == QSP_KW_ROUTE)
        return (connector_getflags(cc->connector, 0) & CONNECTOR_F0_ALLOWROUTE) != 0;
    return true;
}

// Deleter for unique_ptr, so the match data is released on the early return after a failed match
// too.
struct match_data_free {
    void operator()(pcre2_match_data *md) const { pcre2_match_data_free(md); }
};

}  // namespace

extern "C" {

// Takes one step through the model: copies the leading alphanumeric name to buf, puts the
// character after it in *sep, and returns what follows, or null at the end. For "a,b" the first
// call gives "a", ',' and a pointer to "b"; the second gives "b", '\0' and null. buf must hold
// PARSE_KEYWORD_NAME_MAX + 1 bytes.
const char *parse_getkeyword(const char *model, char *buf, char *sep) {
    int n = 0;
    const char *p = model;
    if (p != nullptr) {
        // The scan goes on past a full buffer, so an overlong name is cut but the separator is
        // still the character after the whole name.
        for (; isalnum(static_cast<unsigned char>(*p)); p++)
            if (n < PARSE_KEYWORD_NAME_MAX) buf[n++] = *p;
    }
    buf[n] = '\0';
    if (p == nullptr || *p == '\0') {
        *sep = '\0';
        return nullptr;
    }
    *sep = *p;
    return p + 1;
}

// Walks model and text side by side, adding one option to oh per known name. Keyword text is also
// gathered in acc and put back in front of the message; other fields are taken out of it. With a
// model of keyword, some other field and message, split by blanks, "A B C" gives keyword "A",
// field "B" and message "A C".
void parse_message(qsp_oh_t *oh, const char *model, const char *text, int len, int kwmaxlen,
                   int charset) {
    if (oh == nullptr || model == nullptr || text == nullptr || len < 0) return;
    const std::string_view all(text, static_cast<size_t>(len));
    size_t cursor = 0;
    std::string acc;
    char name[PARSE_KEYWORD_NAME_MAX + 1];
    // m is already null while the last name is handled, so that name still gets its turn before
    // the loop ends.
    for (const char *m = model; m != nullptr;) {
        char sep = '\0';
        m = parse_getkeyword(m, name, &sep);
        xlog(XLOG_DEBUG, TEXTPARSE_MSG_KEYWORD, name);
        const qsp_kwh_t *kwh = name[0] != '\0' ? qsp_getkwh(name) : nullptr;
        // An empty or unknown name uses up no text: the cursor stays, and the next name reads from
        // the same place.
        if (kwh == nullptr) continue;
        // The message takes all remaining text, separators included, and ends the parse, so names
        // behind it in the model have no effect.
        if (kwh->key == QSP_KW_MESSAGE) {
            // With no text left no message option is added, even if acc holds a keyword. The
            // caller relies on this to leave the entry's message as it was.
            if (cursor < all.size()) {
                std::string msg = acc;
                msg.append(all.substr(cursor));
                xlog(XLOG_DEBUG, TEXTPARSE_MSG_MESSAGE, static_cast<int>(msg.size()), msg.data(),
                     static_cast<int>(msg.size()));
                qsp_option_add2(oh, QSP_KW_MESSAGE, msg.data(), static_cast<int>(msg.size()));
            }
            return;
        }
        size_t end = cursor;
        while (end < all.size() && !stops(static_cast<unsigned char>(all[end]), sep, charset))
            end++;
        const std::string_view value = all.substr(cursor, end - cursor);
        const bool stopped = end < all.size();
        // Skips exactly one stopping byte. Two separators in a row therefore give an empty value
        // for the second field.
        cursor = stopped ? end + 1 : end;
        switch (kwh->key) {
            case QSP_KW_KEYWORD: {
                // The limit counts characters, the result is bytes. With kwmaxlen 3, "INFO hello"
                // gives the keyword "INF" while the message stays "INFO hello".
                const size_t cut = cut_length(value, kwmaxlen, charset);
                xlog(XLOG_DEBUG, TEXTPARSE_MSG_KW, "parse_message", static_cast<int>(cut),
                     value.data(), kwmaxlen);
                qsp_option_add2(oh, QSP_KW_KEYWORD, value.data(), static_cast<int>(cut));
                // The message keeps its whole keyword, cut or not.
                acc.append(value);
                // Puts back the byte really found, which may be a tab or line break and not the
                // model's separator, so the rebuilt message matches the input.
                if (stopped) acc.push_back(all[end]);
                break;
            }
            // The field's text is consumed, as the cursor has already moved, but its value is
            // dropped: a sender cannot set the origin this way.
            case QSP_KW_ORIGIN:
                break;
            default: {
                Vbuf v;
                convert_value(value, charset, &v.vb);
                qsp_option_add2(oh, kwh->key, v.data(), v.size());
                break;
            }
        }
    }
}

// Picks the text to parse by message type, runs the connector's model over it into a separate
// option set, then copies the permitted options to qe. Message types other than normal and MMS are
// left alone.
void connector_parse_message(connectorchild_t *cc, QE *qe) {
    if (cc == nullptr || cc->connector == nullptr || qe == nullptr) return;
    connector_settings_ref cs(cc->connector);
    if (!cs || cs->parsemessage == nullptr || cs->parsemessage[0] == '\0') return;
    // Borrowed from the settings, so it may be used only while cs is in scope.
    const char *model = cs->parsemessage;
    int charcode = qe_option_getint(qe, QSP_KW_CHARCODE, CHARCODE_ISO88591);
    if (charcode == CHARCODE_UNKNOWN) charcode = CHARCODE_ISO88591;
    const int msgtype = qe_option_getint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL);
    int len = 0;
    const char *msg = qe_option_get2(qe, QSP_KW_MESSAGE, &len);

    Vbuf text, raw;
    bool have_raw = false;
    int parse_charset = CHARCODE_ISO88591;
    if (msgtype == QSP_MSGTYPE_NORMAL) {
        if (msg == nullptr) return;
        // The parser compares single bytes, which UCS-2 does not allow, so both Unicode forms are
        // parsed as UTF-8 and the rest as ISO-8859-1.
        if (unicode(charcode)) parse_charset = CHARCODE_UTF8;
        if (charcode == parse_charset)
            vbuf_append2(&text.vb, msg, len);
        else
            xstrcharset2(msg, len, charcode, parse_charset, &text.vb);
    } else if (msgtype == QSP_MSGTYPE_MMS) {
        // For an MMS the message option is not the text being parsed. It is saved here because a
        // model that names the message overwrites it below.
        if (msg != nullptr) {
            vbuf_append2(&raw.vb, msg, len);
            have_raw = true;
        }
        int slen = 0;
        // The subject wins; the first text/plain part is read when there is none. With neither,
        // the entry is left without parsed options.
        if (const char *subject = qe_option_get2(qe, QSP_KW_SUBJECT, &slen)) {
            vbuf_append2(&text.vb, subject, slen);
        } else {
            mms_createfromqe(qe);
            auto *mms = static_cast<mms_t *>(qe->mms);
            const mimepart_t *part = mms != nullptr ? find_text_plain(mms->body) : nullptr;
            if (part == nullptr) return;
            if (part->charset > 0)
                xstrcharset2(vbuf_tostring(&part->body), vbuf_length(&part->body), part->charset,
                             CHARCODE_ISO88591, &text.vb);
            else
                vbuf_appendbuf(&text.vb, &part->body);
            xlog(LOGC | XLOG_DEBUG2, TEXTPARSE_MSG_MMS_PART, "connector_parse_message", nameno(cc),
                 text.data(), text.size());
        }
    } else {
        return;
    }

    xlog(LOGC | XLOG_DEBUG2, TEXTPARSE_MSG_PARSE, "connector_parse_message", nameno(cc),
         text.size(), parse_charset, model);
    // Collecting here first lets each option be checked before it touches qe.
    qsp_oh_t parsed;
    qsp_oh_init(&parsed, 8);
    parse_message(&parsed, model, text.data(), text.size(), PARSE_KWMAXLEN, parse_charset);
    bool parsed_message = false;
    for (int i = 0; i < pbuf_size(&parsed.options); i++) {
        auto *o = static_cast<qsp_option_t *>(pbuf_getat(&parsed.options, i));
        if (o == nullptr || o->key <= 0 || qsp_option_isdeleted(o)) continue;
        // A refused option is skipped by itself; the others from the same text still apply.
        if (!settable_from_text(cc, o->key)) {
            const char *kn = qsp_getkeyword(o->key);
            xlog(LOGC | XLOG_WARNING, TEXTPARSE_MSG_NOT_SETTABLE, "connector_parse_message",
                 nameno(cc), kn != nullptr ? kn : "?");
            continue;
        }
        int vlen = 0;
        const char *v = qsp_option_get2(o, &vlen);
        qe_option_replace2(qe, o->key, v != nullptr ? v : "", vlen);
        if (o->key == QSP_KW_KEYWORD)
            xlog(LOGC | XLOG_DEBUG, TEXTPARSE_MSG_KEYWORD_SET, "connector_parse_message",
                 nameno(cc), qe_option_get(qe, QSP_KW_KEYWORD));
        if (o->key == QSP_KW_MESSAGE) parsed_message = true;
    }
    // Comes after the loop because v points into these options.
    qsp_oh_destroy(&parsed);
    // Undoes what the model did to an MMS's message: the saved bytes go back, or the option is
    // removed if there was none before.
    if (msgtype == QSP_MSGTYPE_MMS) {
        if (have_raw)
            qe_option_replace2(qe, QSP_KW_MESSAGE, raw.data(), raw.size());
        else
            qe_option_delete(qe, QSP_KW_MESSAGE);
    } else if (parsed_message) {
        // The new message is in the parse charset, so the charcode has to follow: a UCS-2 message
        // is now UTF-8. Without a parsed message the old text and its charcode still belong
        // together.
        qe_option_replaceint(qe, QSP_KW_CHARCODE, parse_charset);
    }
}

// Turns a text or mail that contains a link into a WAP push service indication: the link becomes
// href, the text around it the description. The steps are getting plain text, matching, converting
// to UTF-8 and encoding. qe's message, type and charcode change only at the very end, so each
// early return leaves them as they were.
void connector_autowap(connectorchild_t *cc, QE *qe) {
    if (cc == nullptr || cc->connector == nullptr || qe == nullptr) return;
    connector_settings_ref cs(cc->connector);
    // Both patterns are required up front because the charset that decides between them is known
    // only later.
    if (!cs || cs->wap_regexp_in == nullptr || cs->wap_regexp_in_utf8 == nullptr) return;
    const int msgtype = qe_option_getint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL);
    if (msgtype != QSP_MSGTYPE_NORMAL && msgtype != QSP_MSGTYPE_EMAIL) {
        xlog(LOGC | XLOG_DEBUG2, TEXTPARSE_MSG_MSGTYPE, "connector_autowap", nameno(cc), msgtype);
        return;
    }
    int charcode = qe_option_getint(qe, QSP_KW_CHARCODE, CHARCODE_UNKNOWN);
    Vbuf text;
    int len = 0;
    const char *msg = qe_option_get2(qe, QSP_KW_MESSAGE, &len);
    if (msgtype == QSP_MSGTYPE_NORMAL) {
        if (msg == nullptr) return;
        vbuf_append2(&text.vb, msg, len);
    } else {
        // Header and body are stored as separate options; they are joined again so the MIME parser
        // can find the text and its charset.
        Vbuf whole;
        if (const char *header = qe_option_get(qe, QSP_KW_HEADER)) vbuf_append(&whole.vb, header);
        vbuf_appendbyte(&whole.vb, '\n');
        if (msg != nullptr) vbuf_append2(&whole.vb, msg, len);
        mimemail_t *mail =
            mime_parse2(&whole.vb, AUTOWAP_MAIL_MAX, QSP_MSGTYPE_NORMAL, 0, 0, nullptr, charcode);
        if (mail == nullptr) return;
        vbuf_appendbuf(&text.vb, &mail->body);
        // The charset found in the mail takes precedence over the entry's own charcode.
        if (mail->charset > 0) charcode = mail->charset;
        mimemail_free_ptr(&mail);
    }
    if (charcode == CHARCODE_UCS2) {
        Vbuf utf8;
        conv_ucs2_to_utf8(text.data(), text.size(), &utf8.vb);
        // Empties the buffer by cutting its full length off the head, so the UTF-8 text replaces
        // the UCS-2 bytes and is not added behind them.
        vbuf_truncatehead(&text.vb, text.size());
        vbuf_appendbuf(&text.vb, &utf8.vb);
        charcode = CHARCODE_UTF8;
    }
    const pcre2_code *re = charcode == CHARCODE_UTF8 ? cs->wap_regexp_in_utf8 : cs->wap_regexp_in;
    std::unique_ptr<pcre2_match_data, match_data_free> md(
        pcre2_match_data_create_from_pattern(re, nullptr));
    // Below 1 covers both no match and a matching error, which PCRE2 reports as negative values.
    if (pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.get(),
                    nullptr) < 1)
        return;
    // The first pair of offsets spans the whole match, so capture groups in the configured pattern
    // do not affect which part is the link.
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md.get());
    const std::string_view all = text.view();
    const std::string_view url = trim(all.substr(ov[0], ov[1] - ov[0]));
    xlog(LOGC | XLOG_DEBUG, TEXTPARSE_MSG_URL, "connector_autowap", nameno(cc),
         static_cast<int>(url.size()), url.data(), qe_id_s(qe));
    const std::string_view pre = trim(all.substr(0, ov[0]));
    const std::string_view post = trim(all.substr(ov[1]));
    xlog(LOGC | XLOG_DEBUG2, TEXTPARSE_MSG_PRE, "connector_autowap", nameno(cc),
         static_cast<int>(pre.size()));
    xlog(LOGC | XLOG_DEBUG2, TEXTPARSE_MSG_POST, "connector_autowap", nameno(cc),
         static_cast<int>(post.size()));
    std::string desc;
    // A text that is nothing but the link would leave the description empty, so the whole text is
    // used. Otherwise "See LINK now" becomes "See now", with one blank at the joint.
    if (pre.empty() && post.empty()) {
        desc.assign(all);
    } else {
        desc.assign(pre);
        if (!pre.empty() && !post.empty()) desc.push_back(' ');
        desc.append(post);
    }

    // The push is written in UTF-8; a GSM text may hold '@' as a NUL byte,
    // so the conversion comes before the texts become C strings.
    const int from = charcode == CHARCODE_UNKNOWN ? CHARCODE_ISO88591 : charcode;
    auto to_utf8 = [from](std::string_view s) {
        Vbuf out;
        if (from == CHARCODE_UTF8)
            vbuf_append2(&out.vb, s.data(), static_cast<int>(s.size()));
        else
            xstrcharset2(s.data(), static_cast<int>(s.size()), from, CHARCODE_UTF8, &out.vb);
        std::string r(out.view());
        // The description is passed on as a C string below and would end at the first NUL left in
        // it.
        r.erase(std::remove(r.begin(), r.end(), '\0'), r.end());
        return r;
    };
    const std::string href = to_utf8(url);
    const std::string body = to_utf8(desc);
    xlog(LOGC | XLOG_DEBUG, TEXTPARSE_MSG_BODY, "connector_autowap", nameno(cc), body.c_str());

    // Must precede the push header, which is built with qe_id_i(qe).
    qe_db_getid(qe);
    wapdata_t *wap = wapdata_create2(CHARCODE_UTF8);
    wap->pushtype = WAP_PUSHTYPE_SI;
    vbuf_append2(&wap->href, href.data(), static_cast<int>(href.size()));
    wap->si_desc = xstrdup(body.c_str());
    Vbuf push;
    // No push application id: without one the handset gives the
    // indication to its browser.
    wsp_buildheader_push(&push.vb, qe_id_i(qe), WSP_CT_APPL_SIC, nullptr, 0, nullptr, 0, nullptr);
    // The encoded indication goes into the same buffer, right behind the header.
    const int rc = wap_builddata_push(&push.vb, WBXML_VERSION_1_2, WBXML_PUBLICID_SI, wap);
    // Released before rc is looked at, so the failing path frees it as well.
    wapdata_free(wap);
    if (rc != 0) return;
    // These three belong together: the message is now binary WBXML, and the old type or charcode
    // would have it treated as text.
    qe_option_replace2(qe, QSP_KW_MESSAGE, push.data(), push.size());
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_WAPPUSH);
    qe_option_replaceint(qe, QSP_KW_CHARCODE, CHARCODE_8BIT);
}

}  // extern "C"
