// mimemail: see mimemail.h.
#include "message/mimemail.h"

#include <iconv.h>
#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/rfc822.h"
#include "foundation/strutil.h"
#include "message/qe.h"

extern "C" {
// All hooks start out null. The code here tests a hook before calling it and falls back to 0 or ""
// when it is missing, so a program may fill in just some of them.
mime_connector_hooks_t mime_connector_hooks = {};
}

namespace {

constexpr int LABELS = 11;
// The order matters twice: the L_ constants below are positions in this table, and parseheaderline
// takes the first entry that fits a shortened key. A name added or moved means renumbering those
// constants and adjusting LABELS.
const char *const mimelabels[LABELS] = {
    "mime-version", "content-type", "content-transfer-encoding", "x-priority", "from",
    "to",           "subject",      "content-disposition",       "content-id", "message-id",
    "references"};
enum {
    L_VERSION = 0,
    L_TYPE = 1,
    L_ENCODING = 2,
    L_PRIORITY = 3,
    L_FROM = 4,
    L_TO = 5,
    L_SUBJECT = 6,
    L_DISPOSITION = 7,
    L_ID = 8,
    L_MESSAGEID = 9,
    L_REFERENCES = 10
};

// Gates the extra XLOG_DEBUG2 lines. mime_parse sets it to 1 once the log level reaches
// XLOG_DEBUG2 and nothing sets it back, so it holds for later messages too.
int mimedebug = 0;

// The header block of one part, kept in two forms: headers lists the lines that have a colon as
// key and whole value, while headerfields holds the known fields split into main value and
// parameters, indexed by the L_ constants.
struct mimeheader_t {
    // Becomes 1 when the delimiter that ended this part was the closing one. parsepart hands it to
    // its caller before it frees the block.
    int last = 0;
    pbuf_t *headerfields[LABELS] = {};
    pbuf_t *headers = nullptr;
};

// The loop takes each pointer by reference so that pbuf_free_ptr gets the address of the slot
// itself. The headers list may already be null here, because parsepart can move it to the mail.
void mime_headerfree(mimeheader_t *h) {
    if (h == nullptr) return;
    for (auto *&l : h->headerfields) pbuf_free_ptr(&l);
    pbuf_free_ptr(&h->headers);
    delete h;
}

// strdup must not be given a null pointer. Passing null through also keeps an absent field
// distinct from an empty one.
char *dupstr(const char *s) {
    return s != nullptr ? strdup(s) : nullptr;
}

// Value of parameter `name` (null or empty: the main value) of a label.
const char *mime_getfield(const mimeheader_t *h, int label, const char *name) {
    rfc822_headerfield_t *f = rfc822_findheaderornull(h->headerfields[label], name);
    // The text still belongs to the header block: callers do not free it, and copy it if it has to
    // outlive mime_headerfree.
    return f != nullptr ? vbuf_tostring(&f->value) : nullptr;
}

const char *cc_name(connectorchild_t *cc) {
    if (cc != nullptr && mime_connector_hooks.name != nullptr) return mime_connector_hooks.name(cc);
    return "";
}

// The parse of one document.
struct Parser {
    mimemail_t *mail;
    // p and left move together: left is the number of bytes from p to the end of the document.
    const char *p;
    int left;
    int depth = 0;
    // Counts containers as well as leaves, over the whole document and not per list.
    int nparts = 0;
    // Stays set once a limit is hit, so that the loops stop and mime_parse drops the whole mail.
    bool failed = false;

    // Returns false so that callers can write "return limit(...)". The flag is what tells this
    // case from the normal end of a header block, which getheaderline reports with false as well.
    bool limit(const char *what) {
        xlog(XLOG_WARNING, MIME_LOG_LIMIT, "mime_parse", what);
        failed = true;
        return false;
    }

    // One header line into line; false at the blank line ending the block,
    // at the end of the data, or on a limit.
    bool getheaderline(std::string &line) {
        line.clear();
        // A NUL byte ends the header just as the end of the data does, even when left still counts
        // bytes after it.
        if (left <= 0 || *p == '\0') return false;
        // The blank line is seen but not consumed. parsepart depends on that: it steps over the
        // line itself for a single part, and for a multipart its CRLF can be the one in front of
        // the first delimiter.
        if (*p == '\n' || (*p == '\r' && left > 1 && p[1] == '\n')) return false;
        while (left > 0 && *p != '\0') {
            char c = *p++;
            --left;
            // Carriage returns are dropped while reading, so lines ending in LF and in CRLF come
            // out the same.
            if (c == '\r') continue;
            if (c == '\n') {
                if (line.size() <= 1) break;
                // A next line starting with a space or tab continues this one. The break is kept
                // as CRLF with the blank after it, so "a: bc\r\n d" comes back whole as one line,
                // and the length limit covers the whole folded field.
                if (left > 0 && (*p == ' ' || *p == '\t')) {
                    line += "\r\n";
                    continue;
                }
                break;
            }
            line += c;
            // A line over the limit fails the whole parse; it is not cut short.
            if (line.size() > static_cast<size_t>(MIME_MAX_LINE)) return limit("header line");
        }
        return true;
    }

    // Splits a known header's value into its main value and parameters.
    static void splitvalue(pbuf_t **list, const char *v) {
        // For the value text/plain; charset="utf-8" this adds ("", "text/plain") at the semicolon
        // and ("charset", "utf-8") at the end. cur collects the token being read, and name holds
        // the parameter name once its "=" has passed.
        std::string cur, name;
        bool inquote = false, inname = false;
        auto finish = [&](bool main) {
            while (!cur.empty() && (cur.back() == ' ' || cur.back() == '\t')) cur.pop_back();
            // A parameter that ends before any "=" is dropped, while the main value is added even
            // when it is empty.
            if (main || !inname) rfc822_addfield(list, main ? "" : name.c_str(), cur.c_str());
            cur.clear();
            name.clear();
        };
        bool main = true;
        for (; *v != '\0'; ++v) {
            char c = *v;
            if (c == '"') {
                inquote = !inquote;
                continue;
            }
            if (c == ';') {
                finish(main);
                main = false;
                inname = true;
                inquote = false;
                while (v[1] == ' ' || v[1] == '\t' || v[1] == '\r' || v[1] == '\n') ++v;
                continue;
            }
            if (inname) {
                // The first "=" ends the name and later ones belong to the value: "a=b=c" gives
                // the name a and the value b=c.
                if (c == '=') {
                    name = cur;
                    cur.clear();
                    inname = false;
                } else {
                    cur += c;
                }
                continue;
            }
            cur += c;
        }
        // The end of the string closes the last token. After a trailing semicolon inname is still
        // set, so no empty parameter is added.
        if (main || !inname) finish(main);
    }

    // rest is what follows the X-VORN-Option- prefix: a keyword name or its number. Anything not
    // accepted is ignored without failing the parse.
    void optionheader(const char *rest, const char *value) {
        int key = 0;
        const qsp_kwh_t *kwh = nullptr;
        const qsp_kwh_t *named = qsp_getkwh(rest);
        // The name has to equal the keyword exactly, case included. Otherwise the text is tried as
        // a number.
        if (named != nullptr && named->keyword != nullptr && strcmp(named->keyword, rest) == 0) {
            kwh = named;
            key = kwh->key;
        } else {
            char *end = nullptr;
            // Base 0 accepts decimal, hex and octal, so "0x10" is 16 and "010" is 8. Trailing
            // characters, zero and negative numbers are refused, and the upper bound is tested
            // before the cast to int.
            long n = strtol(rest, &end, 0);
            if (end == rest || *end != '\0' || n <= 0 || n > INT32_MAX) return;
            key = static_cast<int>(n);
            // May give null for a number without a keyword. Such a key passes the system check
            // below and is stored under its number.
            kwh = qsp_getkwhfromkey(key);
        }
        // A number names the same keyword as its name: the system check holds
        // for both forms.
        if (kwh != nullptr && qsp_issystemkwh(kwh) && key != QSP_KW_ROUTE && key != QSP_KW_MSGTYPE)
            return;
        // Refused whether given by name or by number, so a document cannot set these three through
        // an option header.
        if (key == QSP_KW_SOURCEADDR || key == QSP_KW_DESTADDR || key == QSP_KW_ORIGIN) return;
        qsp_option_replace(&mail->oh, key, value);
    }

    void parseheaderline(mimeheader_t *h, const std::string &line) {
        if (mimedebug) xlog(XLOG_DEBUG2, "%s: <%s>\n", "mime_parseheaderline", line.c_str());
        size_t colon = line.find(':');
        // A line without a colon is dropped entirely; it does not reach the headers list either.
        if (colon == std::string::npos) return;
        std::string key = line.substr(0, colon);
        size_t vs = colon + 1;
        while (vs < line.size() && (line[vs] == ' ' || line[vs] == '\t')) ++vs;
        std::string value = line.substr(vs);
        // The full value is kept here before any splitting. mimepart_create later copies this list
        // into the part, or parsepart moves it to the mail.
        rfc822_addfield(&h->headers, key.c_str(), value.c_str());
        // An empty key has length 0 and would fit the first label in the comparison below.
        if (key.empty()) return;
        for (int i = 0; i < LABELS; ++i) {
            const char *lab = mimelabels[i];
            // Only as many characters as the key has are compared, so a shortened name fits too:
            // "f" selects from, and "Content-T" selects content-type because it stands before
            // content-transfer-encoding in the table.
            if (key.size() <= strlen(lab) && strncasecmp(lab, key.c_str(), key.size()) == 0) {
                splitvalue(&h->headerfields[i], value.c_str());
                return;
            }
        }
        static const char prefix[] = "X-VORN-Option-";
        // This runs for the header block of nested parts as well, so those can also set options of
        // the mail. sizeof counts the closing NUL, hence the minus 1: "X-VORN-Option-12" passes on
        // "12".
        if (strncasecmp(key.c_str(), prefix, sizeof prefix - 1) == 0)
            optionheader(key.c_str() + sizeof prefix - 1, value.c_str());
    }

    // Returns a new block that the caller frees. A block without any lines is still returned; null
    // means that a limit was hit.
    mimeheader_t *parseheader() {
        auto *h = new mimeheader_t;
        std::string line;
        int n = 0;
        while (getheaderline(line)) {
            if (++n > MIME_MAX_HEADERLINES) {
                limit("header lines");
                break;
            }
            parseheaderline(h, line);
        }
        if (failed) {
            mime_headerfree(h);
            return nullptr;
        }
        return h;
    }

    // The innermost open boundary, stored with its leading "--", or null when none is open. The
    // stack owns the string, so it must not be used after the entry is removed.
    const char *topboundary() {
        int n = pbuf_size(mail->boundarystack);
        return n > 0 ? static_cast<const char *>(pbuf_getat(mail->boundarystack, n - 1)) : nullptr;
    }
    mimeheader_t *topheader() {
        int n = pbuf_size(mail->headerstack);
        return n > 0 ? static_cast<mimeheader_t *>(pbuf_getat(mail->headerstack, n - 1)) : nullptr;
    }

    // Position of "\r\n" + boundary within the bytes left, or -1.
    long findboundary(const char *boundary) const {
        // The search is bounded by lengths, so NUL bytes in a binary body do not end it. With the
        // boundary "--b" and the data "abc\r\n--b" the result is 3, the position of the CR, which
        // keeps the CRLF before the delimiter out of the body.
        size_t blen = strlen(boundary);
        const char *end = p + left;
        for (const char *s = p; s + 2 + blen <= end;) {
            const void *hit = memchr(s, '\r', static_cast<size_t>(end - s));
            if (hit == nullptr) return -1;
            s = static_cast<const char *>(hit);
            if (s + 2 + blen > end) return -1;
            if (s[1] == '\n' && memcmp(s + 2, boundary, blen) == 0) return s - p;
            ++s;
        }
        return -1;
    }

    void skip(int n) {
        // Cutting n to the bytes left keeps left from going below zero. Callers rely on this when
        // they skip a line end that may not be there.
        if (n > left) n = left;
        p += n;
        left -= n;
    }

    void readtoboundary(const char *boundary, vbuf_t *out, int *last) {
        // With no boundary open the part is not enclosed by a multipart, so everything left is its
        // body.
        if (boundary == nullptr || *boundary == '\0') {
            vbuf_append2(out, p, left);
            skip(left);
            return;
        }
        long at = findboundary(boundary);
        // A missing delimiter does not fail the part: the rest becomes its body. The end is
        // noticed by the next parsepart call, which finds left at 0 and sets its own last.
        if (at < 0) {
            vbuf_append2(out, p, left);
            skip(left);
            *last = 0;
            return;
        }
        if (mimedebug)
            xlog(XLOG_DEBUG2, MIME_LOG_FOUNDBOUNDARY, "mime_readtoboundary", boundary, at, left);
        vbuf_append2(out, p, static_cast<int>(at));
        // For "abc\r\n--b\r\n" and the boundary "--b", at is 3: three bytes went to out, 3 + 2 + 3
        // = 8 are skipped here, and the skip of 2 further down takes the CRLF that ends the
        // delimiter line.
        skip(static_cast<int>(at) + 2 + static_cast<int>(strlen(boundary)));
        if (left >= 2 && p[0] == '-' && p[1] == '-') {
            *last = 1;
            skip(2);
        }
        skip(2);
        if (left > 1 && p[0] == '\r' && p[1] == '\n') skip(2);
    }

    // Moves past the next delimiter line of boundary (at the current line
    // start or later); *last is set when it is the close-delimiter or when
    // none comes.
    void todelimiter(const char *boundary, int *last) {
        const int blen = static_cast<int>(strlen(boundary));
        // Tested first because the CRLF that findboundary looks for may be gone already: after the
        // inner "--in--\r\n" has been consumed, the position is directly at the enclosing "--out".
        if (left >= blen && memcmp(p, boundary, static_cast<size_t>(blen)) == 0) {
            skip(blen);
        } else {
            long at = findboundary(boundary);
            if (at < 0) {
                skip(left);
                *last = 1;
                return;
            }
            skip(static_cast<int>(at) + 2 + blen);
        }
        if (left >= 2 && p[0] == '-' && p[1] == '-') {
            *last = 1;
            skip(2);
        }
        // The rest of the delimiter line (transport padding) and its end.
        while (left > 0 && (*p == ' ' || *p == '\t')) skip(1);
        if (left >= 2 && p[0] == '\r' && p[1] == '\n') skip(2);
    }

    // The part goes into the list before the limit is checked, so even on failure the list owns it
    // and mimemail_free releases it; callers must not free it themselves. The list is created with
    // its first part, which is why a leaf has a null parts list.
    bool appendpart(pbuf_t **list, mimepart_t *part) {
        if (*list == nullptr) *list = pbuf_create(16, 16, mimemail_freepart_void);
        pbuf_append(*list, part);
        if (++nparts > MIME_MAX_PARTS) return limit("parts");
        return true;
    }

    // Reads the body up to the next delimiter, undoes its transfer encoding and adds a part to the
    // list. The content of text/plain and application/octet-stream parts is also appended to
    // mail->body, which so joins them in document order.
    bool parsesinglepart(mimeheader_t *h, pbuf_t **list) {
        // A header with nothing after it yields no part, and that is not an error.
        if (left <= 0) return true;
        vbuf_t data;
        vbuf_init0(&data);
        readtoboundary(topboundary(), &data, &h->last);
        const char *type = mime_getfield(h, L_TYPE, nullptr);
        if (type == nullptr) type = "text/plain";
        const char *charset = mime_getfield(h, L_TYPE, "charset");
        const char *enc = mime_getfield(h, L_ENCODING, nullptr);
        const char *id = mime_getfield(h, L_ID, nullptr);
        const char *name = mime_getfield(h, L_TYPE, "name");
        // The name parameter of the content type wins over the filename of the disposition.
        if (name == nullptr) name = mime_getfield(h, L_DISPOSITION, "filename");
        vbuf_t decoded;
        vbuf_init0(&decoded);
        // A missing field, and names other than these two such as 7bit or binary, leave the bytes
        // as they are.
        if (enc != nullptr && strcasecmp(enc, "quoted-printable") == 0) {
            xfromqp(vbuf_tostring(&data), &decoded, 0);
        } else if (enc != nullptr && strcasecmp(enc, "base64") == 0) {
            if (xsfrom64(vbuf_tostring(&data), &decoded) < 0) vbuf_truncatehead(&decoded, 0);
        } else {
            vbuf_appendbuf(&decoded, &data);
        }
        vbuf_freeptr(&data);
        // type, id and name point into h, which parsepart frees after this method returns.
        // mimepart_create makes copies, so the part does not depend on h.
        mimepart_t *part = mimepart_create(type, id, name, nullptr, nullptr, &decoded, h->headers);
        vbuf_freeptr(&decoded);
        if (charset != nullptr && strcasecmp(charset, "utf-8") == 0) part->charset = CHARCODE_UTF8;
        if (!appendpart(list, part)) return false;
        if (strcasecmp(type, "text/plain") == 0) {
            // Starts with the code the part has now, since mime_append_converted leaves the value
            // alone when it has no result to report, as for a part without a charset.
            int cs = part->charset;
            // A charset name that mime_append_converted does not know gives -1, and that fails the
            // whole document, not just this part.
            if (mime_append_converted(&mail->body, mail, vbuf_tostring(&part->body),
                                      vbuf_length(&part->body), charset, &cs) < 0)
                return failed = true, false;
            part->charset = cs;
            // 0 means no code is known, and the value set by an earlier part then stands.
            // Otherwise the latest part with a code decides for the mail.
            if (cs != 0) mail->charset = cs;
        } else if (strcasecmp(type, "application/octet-stream") == 0) {
            vbuf_appendstripcr2(&mail->body, vbuf_tostring(&part->body), vbuf_length(&part->body));
            part->charset = CHARCODE_8BIT;
            mail->charset = CHARCODE_8BIT;
        }
        return true;
    }

    // Adds a container part, then lets parsepart fill its list until that reports the last part.
    // parsepart and this method call each other once per nesting level, so the depth limit also
    // bounds the recursion.
    bool parsemultipart(mimeheader_t *h, pbuf_t **list) {
        if (++depth > MIME_MAX_DEPTH) return limit("nesting");
        mimepart_t *container =
            mimepart_create(mime_getfield(h, L_TYPE, nullptr), mime_getfield(h, L_ID, nullptr),
                            mime_getfield(h, L_TYPE, "name"), mime_getfield(h, L_TYPE, "start"),
                            mime_getfield(h, L_TYPE, "type"), nullptr, h->headers);
        // The container is in the list before its children are read, so a failure in one of them
        // leaves nothing to clean up here.
        if (!appendpart(list, container)) return false;
        int last = 0;
        while (!last && !failed) {
            int before = left;
            // A non-null last marks the child as nested, which keeps its from, to, subject and
            // similar fields from changing the mail.
            if (!parsepart(&last, &container->parts, nullptr)) return false;
            if (left == before && !last) break;  // nothing consumed: avoid looping
        }
        --depth;
        return !failed;
    }

    static bool ismultipart(const char *type) {
        return type != nullptr && (strncasecmp(type, "multipart/", 10) == 0 ||
                                   strcasecmp(type, "application/vnd.wap.multipart.mixed") == 0 ||
                                   strcasecmp(type, "application/vnd.wap.multipart.related") == 0);
    }

    // Parses one header block and the body after it. last is null for the outermost call and set
    // for nested parts; headerp, when given, receives the header list. False means the whole parse
    // is to be dropped, while empty input counts as success with no part added.
    bool parsepart(int *last, pbuf_t **list, pbuf_t **headerp) {
        if (left <= 0 || *p == '\0') {
            if (last != nullptr) *last = 1;
            return true;
        }
        mimeheader_t *h = parseheader();
        if (h == nullptr) return false;
        if (last == nullptr) {
            if (const char *v = mime_getfield(h, L_FROM, nullptr)) {
                // The value is copied because it lies in h, which is freed before this method
                // returns.
                free(mail->from);
                mail->from = strdup(v);
            }
            if (const char *v = mime_getfield(h, L_TO, nullptr)) {
                free(mail->to);
                mail->to = strdup(v);
            }
            // "high" or a value that atoi reads as 1 gives priority 1, so "1 (Highest)" does too.
            // "3" gives 0, as does another word.
            if (const char *v = mime_getfield(h, L_PRIORITY, nullptr))
                mail->priority = (strcasecmp(v, "high") == 0 || atoi(v) == 1) ? 1 : 0;
            if (const char *v = mime_getfield(h, L_SUBJECT, nullptr)) {
                // mime_decodeheader appends, so the old content has to go first.
                vbuf_truncatehead(&mail->subject, vbuf_length(&mail->subject));
                mime_decodeheader(v, &mail->subject);
            }
            if (const char *v = mime_getfield(h, L_MESSAGEID, nullptr)) {
                xlog(XLOG_DEBUG, MIME_LOG_MESSAGEID, "mime_parsepart", v);
                qsp_option_add(&mail->oh, QSP_KW_MESSAGEID, v);
            }
            if (const char *v = mime_getfield(h, L_REFERENCES, nullptr)) {
                xlog(XLOG_DEBUG, MIME_LOG_REFERENCES, "mime_parsepart", v);
                qsp_option_add(&mail->oh, QSP_KW_REFERENCES, v);
            }
        }
        // The list changes owner here. Without clearing h->headers, mime_headerfree would free it
        // a second time. It also means the outermost part is created without headers of its own;
        // they are found in the mail.
        if (headerp != nullptr) {
            pbuf_free(*headerp);
            *headerp = h->headers;
            h->headers = nullptr;
        }
        // In e-mail mode only the header is parsed. The position stays at the blank line, and
        // mime_parse takes what follows as the body. h is not on the stack yet, so it is freed
        // right here.
        if (mail->mimeflags & MIMEFLAG_EMAIL) {
            mime_headerfree(h);
            return true;
        }
        bool pushed = false;
        if (const char *b = mime_getfield(h, L_TYPE, "boundary")) {
            // Stored together with the "--" that stands before it in the document, so the searches
            // can use it as it is. At most 250 characters of the parameter are taken.
            std::string bs = "--";
            bs.append(b, strnlen(b, 250));
            xlog(XLOG_DEBUG, MIME_LOG_BOUNDARY, "mime_parsepart", bs.c_str());
            pbuf_append(mail->boundarystack, strdup(bs.c_str()));
            pushed = true;
        }
        pbuf_append(mail->headerstack, h);
        bool ok = true;
        const char *type = mime_getfield(h, L_TYPE, nullptr);
        if (ismultipart(type)) {
            const char *b = topboundary();
            // The position is still at the blank line, whose CRLF can serve as the one before the
            // delimiter, giving at = 0. Any text before the first delimiter is a preamble and is
            // skipped.
            long at = b != nullptr ? findboundary(b) : -1;
            if (at >= 0) {
                // The last 2 is the line end after the delimiter. With "--b" and at = 0 this skips
                // 0 + 2 + 3 + 2 = 7 bytes, up to the first header line of the first part.
                skip(static_cast<int>(at) + 2 + static_cast<int>(strlen(b)) + 2);
                ok = parsemultipart(h, list);
            } else {
                // Without a boundary or a delimiter the body cannot be divided. It is passed over
                // and no part is added, but the parse goes on.
                skip(left);
            }
            // The own boundary is removed before topboundary is asked again, so that it returns
            // the enclosing one. Clearing pushed prevents a second removal at the end.
            if (pushed) {
                int m = pbuf_size(mail->boundarystack);
                pbuf_remove2(mail->boundarystack, pbuf_getat(mail->boundarystack, m - 1), free);
                pushed = false;
            }
            // A nested multipart ends at its own close-delimiter; what follows
            // up to the enclosing one (its epilogue) belongs to no part, and the
            // enclosing delimiter tells whether more parts follow.
            if (ok && last != nullptr) {
                if (const char *outer = topboundary()) todelimiter(outer, &h->last);
            }
        } else {
            // Steps over the blank line that parseheader left in place: one byte for a bare LF,
            // two for CRLF.
            if (left > 1) skip(p[0] == '\n' ? 1 : 2);
            ok = parsesinglepart(h, list);
        }
        // Has to be read before mime_headerfree releases h.
        if (last != nullptr) *last = h->last;
        pbuf_remove2(mail->headerstack, h, PBUF_NOFREE);
        mime_headerfree(h);
        if (pushed) {
            int m = pbuf_size(mail->boundarystack);
            pbuf_remove2(mail->boundarystack, pbuf_getat(mail->boundarystack, m - 1), free);
        }
        return ok && !failed;
    }
};

// Converts len bytes in a charset iconv knows to UTF-8; false when it does
// not know the set or the text does not convert.
bool to_utf8(const char *charset, const char *data, int len, vbuf_t *out) {
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string result;
    char buf[1024];
    char *in = const_cast<char *>(data);
    size_t inleft = static_cast<size_t>(len);
    bool ok = true;
    // When buf is full iconv stops with E2BIG; the piece is kept and the loop goes on with the
    // remaining input. Other errors, such as invalid bytes or a sequence cut off at the end,
    // abandon the conversion.
    while (inleft > 0) {
        char *o = buf;
        size_t oleft = sizeof buf;
        size_t r = iconv(cd, &in, &inleft, &o, &oleft);
        result.append(buf, static_cast<size_t>(o - buf));
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            ok = false;
            break;
        }
    }
    iconv_close(cd);
    // out is written only after complete success. Callers count on finding it untouched when they
    // fall back to another way.
    if (ok) vbuf_append2(out, result.data(), static_cast<int>(result.size()));
    return ok;
}

bool prefix(const char *s, const char *p) {
    return strncasecmp(s, p, strlen(p)) == 0;
}

}  // namespace

extern "C" {

mimemail_t *mimemail_create(void) {
    // The zeroed memory leaves from, to, parts and headers null, the state mimemail_free also
    // meets when a parse stops early.
    auto *m = static_cast<mimemail_t *>(calloc(1, sizeof(mimemail_t)));
    vbuf_init0(&m->subject);
    vbuf_init0(&m->body);
    qsp_oh_init(&m->oh, 4);
    // The header stack does not free its entries, because a mimeheader_t needs mime_headerfree.
    // The boundary stack holds strings from strdup, for which free is enough.
    m->headerstack = pbuf_create(4, 4, PBUF_NOFREE);
    m->boundarystack = pbuf_create(4, 4, free);
    return m;
}

// mail->boundary is not freed, since mime_parse stores the caller's pointer there.
void mimemail_free(mimemail_t *mail) {
    if (mail == nullptr) return;
    free(mail->from);
    free(mail->to);
    vbuf_freeptr(&mail->subject);
    vbuf_freeptr(&mail->body);
    qsp_oh_destroy(&mail->oh);
    pbuf_free(mail->parts);
    pbuf_free(mail->headers);
    // A failed parse may leave its blocks on the stack.
    for (int i = 0; i < pbuf_size(mail->headerstack); ++i)
        mime_headerfree(static_cast<mimeheader_t *>(pbuf_getat(mail->headerstack, i)));
    pbuf_free(mail->headerstack);
    pbuf_free(mail->boundarystack);
    free(mail);
}

// Clears the caller's pointer as well, so a repeated call finds null and does nothing.
void mimemail_free_ptr(mimemail_t **mail) {
    if (mail == nullptr) return;
    mimemail_free(*mail);
    *mail = nullptr;
}

// Nested parts go too: the lists made by appendpart carry mimemail_freepart_void as their free
// function, which leads back here for the entries of part->parts.
void mimemail_freepart(mimepart_t *part) {
    if (part == nullptr) return;
    free(part->content_type);
    free(part->id);
    free(part->name);
    free(part->related_type);
    free(part->related_start);
    vbuf_freeptr(&part->body);
    pbuf_free(part->parts);
    pbuf_free(part->headers);
    free(part);
}

void mimemail_freepart_void(void *part) {
    mimemail_freepart(static_cast<mimepart_t *>(part));
}

void mimepart_free_ptr(mimepart_t **part) {
    if (part == nullptr) return;
    mimemail_freepart(*part);
    *part = nullptr;
}

mimepart_t *mimepart_create(const char *type, const char *id, const char *name, const char *start,
                            const char *starttype, vbuf_t *outvbuf, pbuf_t *headers) {
    // Strings, body and header fields are copied, so the caller keeps and frees its own. Null
    // strings stay null, which later tells mime_encodepart to leave out the matching parameter or
    // to use a default type.
    auto *part = static_cast<mimepart_t *>(calloc(1, sizeof(mimepart_t)));
    part->content_type = dupstr(type);
    part->id = dupstr(id);
    part->name = dupstr(name);
    part->related_start = dupstr(start);
    part->related_type = dupstr(starttype);
    vbuf_init0(&part->body);
    if (outvbuf != nullptr) vbuf_appendbuf(&part->body, outvbuf);
    if (headers != nullptr) {
        for (int i = 0; i < pbuf_size(headers); ++i) {
            auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(headers, i));
            rfc822_addfield(&part->headers, vbuf_tostring(&f->key), vbuf_tostring(&f->value));
        }
    }
    if (mimedebug) {
        xlog(XLOG_DEBUG2, "%s: Adding %s: %s\n", "mimepart_create", "type", type ? type : "");
        xlog(XLOG_DEBUG2, "%s: Adding %s: %s\n", "mimepart_create", "id", id ? id : "");
        xlog(XLOG_DEBUG2, "%s: Adding %s: %s\n", "mimepart_create", "name", name ? name : "");
    }
    return part;
}

// Turns a character code into the target flag that mime_append_converted switches on. 0 sets no
// target, 3 and 4 choose Latin-1 and UCS-2, and every other number, 1 and 2 included, ends at GSM.
int mime_charcode2flag(int charcode) {
    int flag = charcode == 0   ? MIMEFLAG_NONE
               : charcode == 3 ? MIMEFLAG_LATIN1
               : charcode == 4 ? MIMEFLAG_UCS2
                               : MIMEFLAG_GSM;
    xlog(XLOG_DEBUG, MIME_LOG_CHARCODE, "mime_charcode2flag", charcode, flag);
    return flag;
}

// Returns a new mail that the caller releases with mimemail_free, or null when a limit was hit or
// a text part names an unknown charset. A null msg or a length of 0 or less is no error and gives
// a mail without parts.
mimemail_t *mime_parse(const char *msg, int msglen, int maxsize, int mimeflags,
                       const char *boundary) {
    mimemail_t *mail = mimemail_create();
    // The pointer is kept, not the text, so the caller's string must stay valid as long as the
    // mail's boundary is used.
    mail->boundary = boundary;
    mail->mimeflags = mimeflags;
    mail->maxsize = maxsize;
    // Set before parsing because text is appended to the body along the way. A maxsize of 0 or
    // less sets no limit.
    if (maxsize > 0) vbuf_setmaxlen(&mail->body, maxsize);
    xlog(XLOG_DEBUG, MIME_LOG_PARSE, "mime_parse", static_cast<const void *>(msg), msglen, maxsize,
         static_cast<void *>(mail->parts));
    if (log_get_level() >= XLOG_DEBUG2) {
        mimedebug = 1;
        xlog(XLOG_DEBUG2, "mime_parse: msg=<%.1024s>\n", msg != nullptr ? msg : "");
    }
    Parser ps{mail, msg != nullptr ? msg : "", msg != nullptr && msglen > 0 ? msglen : 0};
    if (!ps.parsepart(nullptr, &mail->parts, &mail->headers) || ps.failed) {
        mimemail_free(mail);
        return nullptr;
    }
    if (mimeflags & MIMEFLAG_EMAIL) {
        // Takes away exactly one line end, the blank line after the header. Further empty lines
        // belong to the body and are kept.
        if (ps.left > 0 && ps.p[0] == '\r') ps.skip(1);
        if (ps.left > 0 && ps.p[0] == '\n') ps.skip(1);
        vbuf_append2(&mail->body, ps.p, ps.left);
        xlog(XLOG_DEBUG, MIME_LOG_EMAIL, "mime_parse", vbuf_length(&mail->body),
             pbuf_size(mail->headers), vbuf_tostring(&mail->body));
    }
    return mail;
}

mimemail_t *mime_parse2(const vbuf_t *mimebuf, int maxsize, int msgtype, int usesubject,
                        int usesender, const char *boundary, int charcode) {
    int flags = 0;
    // For e-mail the usesubject and usesender arguments are ignored. The charcode flag is added in
    // both cases, though mime_parse appends an e-mail body without converting it.
    if (msgtype == QSP_MSGTYPE_EMAIL) {
        flags = MIMEFLAG_EMAIL;
    } else {
        if (usesubject) flags |= MIMEFLAG_USESUBJECT;
        if (usesender) flags |= MIMEFLAG_USESENDER;
    }
    flags |= mime_charcode2flag(charcode);
    return mime_parse(vbuf_tostring(mimebuf), vbuf_length(mimebuf), maxsize, flags, boundary);
}

// Writes the header option, one LF and the message text. Without that option the text stands
// alone, with no LF before it. len is set anew by each call.
void mime_entrymail(const QE *qe, vbuf_t *out) {
    if (qe == nullptr || out == nullptr) return;
    int len = 0;
    if (const char *header = qe_option_get2(qe, QSP_KW_HEADER, &len)) {
        vbuf_append2(out, header, len);
        vbuf_appendbyte(out, '\n');
    }
    if (const char *text = qe_get_message(qe, &len, nullptr)) vbuf_append2(out, text, len);
}

// Appends data to message, converted from charset to the target in the mail's flags, and reports
// the outcome in part_charset: 1 for GSM, 2 for 8bit, 3 for Latin-1, 4 for UCS-2. It returns -1
// for a charset name it does not know, with nothing appended.
int mime_append_converted(vbuf_t *message, mimemail_t *mail, const char *data, int datalen,
                          const char *charset, int *part_charset) {
    // The switches below work only while the GSM, Latin-1 and UCS-2 flags lie within these four
    // bits.
    const int target = mail->mimeflags & 0xF0;
    int len = datalen;
    // Caps the input of the conversions in bytes: with a maxsize of 100, a text of 250 bytes is
    // converted up to byte 100. A maxsize of 0 means no cap.
    if (mail->maxsize > 0 && mail->maxsize < len) len = mail->maxsize;
    int result = -2;  // -2: no charset result
    auto stripcr = [&](int code) {
        vbuf_appendstripcr2(message, data, datalen);
        result = code;
    };
    // Returns without touching part_charset, so the caller keeps the code it had.
    if (charset == nullptr || *charset == '\0') {
        vbuf_appendstripcr2(message, data, datalen);
        return 0;
    }
    vbuf_t utf8;
    vbuf_init0(&utf8);
    bool viautf8 = false;
    // These names are tested before the general "iso-8859-" prefix further down, which would take
    // most of them as well.
    if (strcasecmp(charset, "iso-8859-1") == 0 || strcasecmp(charset, "iso-8859-4") == 0 ||
        strcasecmp(charset, "iso-8859-15") == 0 || strcasecmp(charset, "latin1") == 0 ||
        strcasecmp(charset, "latin-1") == 0) {
        switch (target) {
            case MIMEFLAG_GSM:
                conv_iso88591_to_gsm(data, len, message, ' '), result = 1;
                break;
            case MIMEFLAG_UCS2:
                conv_latin1_to_ucs2(data, len, message), result = 4;
                break;
            default:
                stripcr(3);
        }
    } else if (strcasecmp(charset, "us-ascii") == 0) {
        switch (target) {
            case MIMEFLAG_GSM:
                conv_7bit_to_gsm(data, len, message, ' '), result = 1;
                break;
            case MIMEFLAG_UCS2:
                conv_latin1_to_ucs2(data, len, message), result = 4;
                break;
            default:
                stripcr(3);
        }
    } else if (prefix(charset, "iso-8859-") || prefix(charset, "windows-12")) {
        // Read in its own set, not as Latin-1; then as UTF-8 text.
        if (to_utf8(charset, data, len, &utf8)) {
            viautf8 = true;
        } else {
            switch (target) {
                case MIMEFLAG_GSM:
                    conv_7bit_to_gsm(data, len, message, ' '), result = 1;
                    break;
                case MIMEFLAG_UCS2:
                    conv_latin1_to_ucs2(data, len, message), result = 4;
                    break;
                default:
                    stripcr(3);
            }
        }
    } else if (strcasecmp(charset, "utf-8") == 0 || strcasecmp(charset, "utf8") == 0) {
        // No first step is needed here. The bytes go into the same buffer that the iconv path
        // fills, and the shared switch after the chain converts them.
        vbuf_append2(&utf8, data, len);
        viautf8 = true;
    } else if (strcasecmp(charset, "ucs-2") == 0 || strcasecmp(charset, "ucs2") == 0 ||
               strcasecmp(charset, "ISO-10646-UCS-2") == 0) {
        if (target == MIMEFLAG_NONE) stripcr(4);
    } else if (strcasecmp(charset, "8bit") == 0) {
        if (target == MIMEFLAG_NONE) stripcr(2);
    } else if (strcasecmp(charset, "ia5") == 0 || strcasecmp(charset, "gsm-7") == 0) {
        switch (target) {
            case MIMEFLAG_LATIN1:
                conv_gsm_to_iso88591(data, len, message, ' '), result = 3;
                break;
            case MIMEFLAG_UCS2:
                xstrcharset2(data, len, 1, 4, message), result = 4;
                break;
            default:
                vbuf_append2(message, data, len), result = 1;
        }
    } else {
        xlog(XLOG_WARNING, MIME_LOG_NOCONV, "mime_append_converted", charset);
        return -1;
    }
    // Unlike for the Latin-1 names, having no target does not mean unchanged here: the default
    // case converts the text to UCS-2 and reports 4.
    if (viautf8) {
        const char *u = vbuf_tostring(&utf8);
        int ulen = vbuf_length(&utf8);
        switch (target) {
            case MIMEFLAG_GSM:
                conv_utf8_to_gsm(u, ulen, message, ' '), result = 1;
                break;
            case MIMEFLAG_LATIN1:
                conv_utf8_to_latin1(u, ulen, message, ' '), result = 3;
                break;
            default:
                conv_utf8_to_ucs2(u, ulen, message), result = 4;
                break;
        }
    }
    vbuf_freeptr(&utf8);
    // -2 is still there when no branch set a code; the caller's value is then left alone.
    if (result != -2 && part_charset != nullptr) *part_charset = result;
    return 0;
}

// Appends src to dest with encoded words turned into UTF-8. For "Hi =?utf-8?Q?a=3Db?= !" start is
// at "=?", q1 and q2 stand around the Q and endw is at the closing "?=". "Hi " is copied, "a=b"
// appended, and the scan goes on at " !".
void mime_decodeheader(const char *src, vbuf_t *dest) {
    const char *s = src;
    while (*s != '\0') {
        const char *start = strstr(s, "=?");
        if (start == nullptr) break;
        const char *q1 = strchr(start + 2, '?');
        if (q1 == nullptr) break;
        const char *q2 = q1[1] != '\0' ? strchr(q1 + 1, '?') : nullptr;
        const char *endw = q2 != nullptr ? strstr(q2 + 1, "?=") : nullptr;
        // The encoding is a single letter, so q2 must be two past q1. If the shape is wrong, the
        // text up to and including "=?" is copied as it stands and the search resumes after it, so
        // a later word is still found.
        if (q2 == nullptr || endw == nullptr || q2 != q1 + 2) {
            vbuf_append2(dest, s, static_cast<int>(start + 2 - s));
            s = start + 2;
            continue;
        }
        vbuf_append2(dest, s, static_cast<int>(start - s));
        std::string charset(start + 2, q1);
        std::string text(q2 + 1, endw);
        vbuf_t raw;
        vbuf_init0(&raw);
        // Setting bit 0x20 turns an upper-case ASCII letter into lower case, so Q and q, or B and
        // b, mean the same.
        char kind = static_cast<char>(q1[1] | 0x20);
        if (kind == 'q')
            xfromqp(text.c_str(), &raw, 1);
        else if (kind == 'b' && xsfrom64(text.c_str(), &raw) < 0)
            vbuf_truncatehead(&raw, vbuf_length(&raw));
        if (strcasecmp(charset.c_str(), "iso-8859-1") == 0) {
            xstrcharset2(vbuf_tostring(&raw), vbuf_length(&raw), CHARCODE_ISO88591, CHARCODE_UTF8,
                         dest);
        } else if (strcasecmp(charset.c_str(), "utf-8") == 0 ||
                   !to_utf8(charset.c_str(), vbuf_tostring(&raw), vbuf_length(&raw), dest)) {
            // A set iconv does not know stays as decoded.
            vbuf_appendbuf(dest, &raw);
        }
        vbuf_freeptr(&raw);
        s = endw + 2;
    }
    // Copies what follows the last encoded word, or the whole of src when it has none.
    vbuf_append(dest, s);
}

// Writes a part and, through recursion, its sub-parts. The content fields go to info->headers, the
// transfer encoding line and the body to info->vbuf. For nested parts both are the same buffer, so
// the order of the appends is the order of the output. info->level is back at its old value on
// return.
void mime_encodepart(mimepart_t *part, mimeinfo_t *info) {
    connectorchild_t *cc = info->cc;
    const auto &hk = mime_connector_hooks;
    const int protocol = cc != nullptr && hk.protocol != nullptr ? hk.protocol(cc) : 0;
    const int subprotocol = cc != nullptr && hk.subprotocol != nullptr ? hk.subprotocol(cc) : 0;
    const int mms_charcode = cc != nullptr && hk.charcode != nullptr ? hk.charcode(cc) : 0;
    const bool mm7 = protocol == MIME_PROTOCOL_MM7;
    const bool ppg = protocol == MIME_PROTOCOL_PAP && subprotocol == MIME_SUBPROTOCOL_PPG;
    const bool has_sub = pbuf_size(part->parts) > 0;
    xlog(XLOG_DEBUG, MIME_LOG_ENCODE, "mime_encodepart", info->level, part->name ? part->name : "",
         part->id ? part->id : "", part->content_type ? part->content_type : "",
         has_sub ? "yes" : "no", vbuf_length(&part->body) > 0 ? "yes" : "no");
    // Adds the nesting level to the base boundary, so "b" at level 2 gives "b.2". A container and
    // its direct children have to use the same level for their delimiters to agree.
    auto separator = [&](int level) {
        std::string s(vbuf_tostring(info->boundary));
        s += '.';
        s += std::to_string(level);
        if (s.size() > 79) s.resize(79);
        return s;
    };
    vbuf_t *headers = info->headers;
    // The outermost part has no delimiter. For the others the leading CRLF also ends the body of
    // the part before.
    if (info->level > 0) {
        vbuf_append(headers, "\r\n--");
        vbuf_append(headers, separator(info->level).c_str());
        vbuf_append(headers, "\r\n");
    }
    for (int i = 0; i < pbuf_size(part->headers); ++i) {
        auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(part->headers, i));
        // The writer's own fields replace those a parsed part brings: a
        // second Content-Type would name the old boundary.
        static const char *const own[] = {"content-type",     "content-transfer-encoding",
                                          "content-id",       "content-disposition",
                                          "content-location", "mime-version"};
        bool skipped = false;
        for (const char *k : own) skipped = skipped || strcasecmp(vbuf_tostring(&f->key), k) == 0;
        if (skipped) continue;
        vbuf_appendbuf(headers, &f->key);
        vbuf_append(headers, ": ");
        vbuf_appendbuf(headers, &f->value);
        vbuf_append(headers, "\r\n");
    }
    vbuf_append(headers, "Content-Type: ");
    const char *type = part->content_type;
    int charcode = 0;
    if (has_sub) {
        vbuf_append(headers, type != nullptr       ? type
                             : part->related_start ? "multipart/related"
                                                   : "multipart/mixed");
        // Raised before the boundary is named, so that this line, the children's delimiters and
        // the closing one share a number. With the base "b" the outermost container announces
        // "b.1" and a container inside it "b.2".
        info->level++;
        vbuf_append(headers, "; boundary=\"");
        vbuf_append(headers, separator(info->level).c_str());
        vbuf_append(headers, "\"");
    } else if (type != nullptr) {
        vbuf_append(headers, type);
        if (mm7 && strcasecmp(type, "text/xml") == 0) {
            vbuf_append(headers, "; charset=UTF-8");
            charcode = CHARCODE_UTF8;
        } else if (mm7 && strcasecmp(type, "text/plain") == 0) {
            // The code set here does more than name the charset: it also decides on the conversion
            // of the body and on the transfer encoding further down.
            charcode = mms_charcode;
            if (charcode == CHARCODE_UTF8) vbuf_append(headers, "; charset=UTF-8");
        }
    } else {
        vbuf_append(headers, "text/plain");
        if (cc != nullptr) {
            charcode = mms_charcode;
            xlog(XLOG_DEBUG, MIME_LOG_TEXTCHARSET, "mime_encodepart", cc_name(cc), charcode);
            if (charcode == CHARCODE_UTF8) vbuf_append(headers, "; charset=UTF-8");
        }
    }
    // The key strings bring the semicolon and the opening quote along, and this adds the closing
    // one. A null value writes nothing at all.
    auto param = [&](const char *key, const char *value) {
        if (value == nullptr) return;
        vbuf_append(headers, key);
        vbuf_append(headers, value);
        vbuf_append(headers, "\"");
    };
    param("; name=\"", part->name);
    param("; type=\"", part->related_type);
    param("; start=\"", part->related_start);
    const bool textplain = type == nullptr || strcasecmp(type, "text/plain") == 0;
    if (mm7 && textplain && !has_sub) {
        vbuf_append(headers, "\r\nContent-Location: ");
        vbuf_append(headers, part->name != nullptr ? part->name : part->id ? part->id : "");
    }
    vbuf_t *out = info->vbuf;
    auto idline = [&]() {
        if (part->id == nullptr) return;
        vbuf_append(out, "Content-Id: <");
        vbuf_append(out, part->id);
        vbuf_append(out, ">\r\n");
    };
    if (has_sub) {
        // The level has been raised already, so 1 means the outermost container. One CRLF is
        // enough to end its header, because the CRLF in front of the first child's delimiter makes
        // the blank line.
        if (info->level == 1) {
            vbuf_append(headers, "\r\n");
        } else if (mm7) {
            vbuf_append(headers, "\r\nContent-Transfer-Encoding: binary\r\n");
            if (part->id != nullptr) {
                vbuf_append(headers, "Content-Id: <");
                vbuf_append(headers, part->id);
                vbuf_append(headers, ">\r\n");
            }
        } else {
            vbuf_append(headers, "\r\n");
        }
        // The children work on a copy in which headers points to the body buffer, so their header
        // fields land between the bodies while the caller's headers pointer stays as it was.
        mimeinfo_t sub = *info;
        sub.headers = info->vbuf;
        for (int i = 0; i < pbuf_size(part->parts); ++i)
            mime_encodepart(static_cast<mimepart_t *>(pbuf_getat(part->parts, i)), &sub);
        vbuf_append(info->vbuf, "\r\n--");
        vbuf_append(info->vbuf, separator(info->level).c_str());
        vbuf_append(info->vbuf, "--\r\n");
        // Lowered only after the closing delimiter is written, so that parts following this
        // container use the outer boundary again.
        info->level--;
        return;
    }
    const char *t = type != nullptr ? type : "";
    if (!ppg) {
        if (prefix(t, "application/") && strcasecmp(t, "application/xml") != 0) {
            vbuf_append(headers, "\r\nContent-Disposition: attachment");
        } else if (protocol == MIME_PROTOCOL_CMGPAP) {
            vbuf_append(headers, "\r\nContent-Disposition: inline");
            if (part->name != nullptr) {
                vbuf_append(headers, "; filename=\"");
                vbuf_append(headers, part->name);
                vbuf_append(headers, "\"");
            }
        }
    }
    // The first case that fits decides. Under MM7, text/plain becomes quoted-printable when it is
    // UTF-8 and 7bit otherwise, other text types go out as binary, and an image falls through to
    // base64.
    int enc;
    if (protocol == MIME_PROTOCOL_CMGPAP) {
        enc = prefix(t, "image/") ? ENCODING_BINARY : ENCODING_NONE;
    } else if (type != nullptr && (prefix(t, "text/") || prefix(t, "application/smil"))) {
        if (cc == nullptr)
            enc = ENCODING_QP;
        else if (mm7)
            enc = strcasecmp(t, "text/plain") == 0
                      ? (charcode == CHARCODE_UTF8 ? ENCODING_QP : ENCODING_7BIT)
                      : ENCODING_BINARY;
        else
            enc = ENCODING_QP;
    } else if (strcasecmp(t, "application/xml") == 0) {
        enc = ENCODING_QP;
    } else {
        enc = ENCODING_BASE64;
    }
    // Stands after the choice so that it overrides every case: this route writes no
    // Content-Transfer-Encoding line.
    if (ppg) enc = ENCODING_NONE;
    // Must happen before idline runs, which writes no Content-Id when the id is null. The id comes
    // from the name, or from the part's address if it has none, and stays with the part after the
    // call.
    if (mm7 && part->id == nullptr) {
        if (part->name != nullptr) {
            part->id = strdup(part->name);
        } else {
            char made[20];
            snprintf(made, sizeof made, "%p", static_cast<void *>(part));
            part->id = strdup(made);
        }
    }
    // The conversion works on a separate buffer, so part->body keeps its bytes.
    vbuf_t data;
    vbuf_init0(&data);
    // MM7 text in UTF-8: convert only what is not UTF-8 already.
    if (charcode == CHARCODE_UTF8 && part->charset != CHARCODE_UTF8)
        xstrcharset2(vbuf_tostring(&part->body), vbuf_length(&part->body), CHARCODE_ISO88591,
                     CHARCODE_UTF8, &data);
    else
        vbuf_appendbuf(&data, &part->body);
    // The last header line has no line end yet, so the cases begin by supplying one. After the
    // encoding line come the Content-Id, a blank line and then the body.
    switch (enc) {
        case ENCODING_QP: {
            vbuf_append(out, "\r\nContent-Transfer-Encoding: quoted-printable\r\n");
            idline();
            vbuf_append(out, "\r\n");
            vbuf_t qp;
            vbuf_init0(&qp);
            xtoqp(vbuf_tostring(&data), vbuf_length(&data), &qp);
            vbuf_chop_all(&qp, "=");
            vbuf_appendbuf(out, &qp);
            vbuf_freeptr(&qp);
            break;
        }
        case ENCODING_BASE64:
            vbuf_append(out, "\r\nContent-Transfer-Encoding: base64\r\n");
            idline();
            vbuf_append(out, "\r\n");
            xsto64(vbuf_tostring(&data), vbuf_length(&data), out);
            break;
        case ENCODING_7BIT:
            vbuf_append(out, "\r\nContent-Transfer-Encoding: 7bit\r\n");
            idline();
            vbuf_append(out, "\r\n");
            vbuf_appendbuf(out, &data);
            break;
        case ENCODING_BINARY:
            vbuf_append(out, "\r\nContent-Transfer-Encoding: binary");
            // The binary line was written without its line end; the CRLF that opens the default
            // case completes it.
            [[fallthrough]];
        default:
            vbuf_append(out, "\r\n");
            idline();
            vbuf_append(out, "\r\n");
            vbuf_appendbuf(out, &data);
    }
    vbuf_freeptr(&data);
}

// Searches depth first. Once *real is filled the loops stop on every level. *named keeps the first
// leaf whose name ends in ".smil" while the search for a part of the real type goes on.
static void findsmil(pbuf_t *parts, mimepart_t **real, mimepart_t **named) {
    for (int i = 0; i < pbuf_size(parts) && *real == nullptr; ++i) {
        auto *part = static_cast<mimepart_t *>(pbuf_getat(parts, i));
        if (part->parts != nullptr) {
            findsmil(part->parts, real, named);
            continue;
        }
        if (part->content_type != nullptr &&
            strcasecmp(part->content_type, "application/smil") == 0) {
            xlog(XLOG_DEBUG, MIME_LOG_SMIL, "mime_findsmil", part->name ? part->name : "");
            *real = part;
            return;
        }
        size_t n = part->name != nullptr ? strlen(part->name) : 0;
        // The length test keeps the offset inside the string. For "a.smil" n is 6 and the
        // comparison starts at index 1.
        if (*named == nullptr && n >= 5 && strcasecmp(part->name + n - 5, ".smil") == 0)
            *named = part;
    }
}

mimepart_t *mime_findsmil(pbuf_t *parts) {
    mimepart_t *real = nullptr, *named = nullptr;
    findsmil(parts, &real, &named);
    xlog(XLOG_DEBUG, MIME_LOG_SMILS, "mime_findsmil", static_cast<void *>(real),
         static_cast<void *>(named));
    // A part with the proper type wins over one found by name, even when the named one comes
    // earlier in the list.
    if (real != nullptr) return real;
    // The part found by name is retyped in place, so the caller's list changes and a later search
    // finds it by its type.
    if (named != nullptr && (named->content_type == nullptr ||
                             strcasecmp(named->content_type, "application/smil") != 0)) {
        free(named->content_type);
        named->content_type = strdup("application/smil");
    }
    return named;
}

// Checks a part before its sub-parts, in list order. The part returned still belongs to the list.
mimepart_t *mime_findpart(pbuf_t *parts, const char *name) {
    if (name == nullptr) return nullptr;
    for (int i = 0; i < pbuf_size(parts); ++i) {
        auto *part = static_cast<mimepart_t *>(pbuf_getat(parts, i));
        if (const char *id = part->id) {
            size_t n = strlen(id);
            // The name only has to begin with the id: the id "img1" is found by "img1" and also by
            // "img1.gif".
            if (strncasecmp(id, name, n) == 0 && strlen(name) >= n) return part;
            // Covers an id stored in angle brackets. For "<img1>" n is 6, and the 4 characters
            // from id + 1 are compared, so the name "img1" finds it.
            if (n > 2 && strlen(name) >= n - 2 && strncasecmp(id + 1, name, n - 2) == 0)
                return part;
        }
        if (part->name != nullptr && strcasecmp(part->name, name) == 0) return part;
        if (mimepart_t *sub = mime_findpart(part->parts, name)) return sub;
    }
    return nullptr;
}

// Counts leaves through all levels, taking a multipart/alternative that has parts as one, since
// its parts are versions of the same content. A container holding an alternative of two texts and
// one image gives 2.
static int countleafs(const pbuf_t *parts) {
    int n = 0;
    for (int i = 0; i < pbuf_size(parts); ++i) {
        auto *part = static_cast<const mimepart_t *>(pbuf_getat(parts, i));
        if (part->parts == nullptr) {
            ++n;
        } else if (part->content_type != nullptr &&
                   strcasecmp(part->content_type, "multipart/alternative") == 0) {
            n += pbuf_size(part->parts) > 0 ? 1 : 0;
        } else {
            n += countleafs(part->parts);
        }
    }
    return n;
}

// Leaves count whether or not they have a name, as countleafs does not look at it.
int mime_countnamedleafs(const pbuf_t *parts) {
    int n = countleafs(parts);
    xlog(XLOG_DEBUG, MIME_LOG_COUNT, "mime_countnamedleafs", n);
    return n;
}

}  // extern "C"
