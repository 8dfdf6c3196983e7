// rfc822: header fields and header blocks. See rfc822.h.
#include "foundation/rfc822.h"

#include <strings.h>

#include <cstring>
#include <string_view>

#include "foundation/io.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/timeutil.h"
#include "foundation/vbuffmt.h"

namespace {

// Decides both which characters are trimmed around names and values and which lines continue the
// field before them.
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Reads one line ending in LF into line (CRs dropped) taking at most budget
// bytes: its length, a negative read result, or RFC822_TOO_LARGE.
int read_line(VORNSocket *fb, vbuf_t *line, int budget, deadline_t *deadline) {
    int rc = fd_read_until(fb, line, '\n', budget, deadline);
    if (rc < 0) {
        // A plain -1 can mean several things; only together with a line that has used up the
        // budget does it mean the block is too large.
        if (rc == -1 && vbuf_length(line) >= budget) return RFC822_TOO_LARGE;
        return rc;
    }
    // The line end is CR LF on the wire; a CR anywhere else is dropped too,
    // as the connection's line reader does.
    char *p = line->ptr;
    // Compacts in place, which works because n never passes i. "Host: a" with CR LF is 9 bytes and
    // returns 8, the LF being kept.
    int n = 0;
    for (int i = 0; i < static_cast<int>(line->len); i++)
        if (p[i] != '\r') p[n++] = p[i];
    line->len = static_cast<uint32_t>(n);
    p[n] = '\0';
    return n;
}

// Header fields whose value is a credential: logins, session cookies and
// the API keys and tokens of the services a gateway talks to.
constexpr const char *SECRET_FIELDS[] = {
    "Authorization", "Proxy-Authorization", "Cookie",         "Set-Cookie",
    "Set-Cookie2",   "X-Authorization",     "X-Api-Key",      "Api-Key",
    "X-Auth-Token",  "X-Access-Token",      "X-Auth-Password"};

}  // namespace

extern "C" {

rfc822_headerfield_t *rfc822_headerfield_create(const char *key, const char *value) {
    // Starts from zeroed memory and turns a null key or value into empty text. The caller owns the
    // field until it is put in a list that frees it with rfc822_headerfield_free.
    auto *f = static_cast<rfc822_headerfield_t *>(zuv_calloc(1, sizeof(rfc822_headerfield_t)));
    vbuf_init0(&f->key);
    vbuf_init0(&f->value);
    vbuf_append(&f->key, key ? key : "");
    vbuf_append(&f->value, value ? value : "");
    return f;
}

void rfc822_headerfield_free(void *field) {
    // Takes a void pointer because it serves as the item destructor of the header list. The two
    // buffers go first, as they are members of the field being freed.
    auto *f = static_cast<rfc822_headerfield_t *>(field);
    if (!f) return;
    vbuf_freeptr(&f->key);
    vbuf_freeptr(&f->value);
    zuv_free(f);
}

int rfc822_secret_field(const char *key) {
    if (key == nullptr) return 0;
    // A name read as "Authorization " (a blank before the colon) or quoted
    // with blanks around it still names the field.
    std::string_view k(key);
    while (!k.empty() && is_blank(k.front())) k.remove_prefix(1);
    while (!k.empty() && is_blank(k.back())) k.remove_suffix(1);
    // Lengths are compared first, so a mere prefix does not match: "Cookie2" is not "Cookie". The
    // trimmed view has no NUL at its end, which is why the comparison is bounded by its size.
    for (const char *name : SECRET_FIELDS)
        if (k.size() == strlen(name) && strncasecmp(k.data(), name, k.size()) == 0) return 1;
    return 0;
}

void rfc822_addfield(pbuf_t **fieldp, const char *key, const char *value) {
    if (!fieldp) return;
    // The list is created with its first field, so a null list means that no field has been added.
    if (!*fieldp) *fieldp = pbuf_create(4, 4, rfc822_headerfield_free);
    // One line per field of every request: a detail, and credentials never
    // reach the log.
    xlog(XLOG_DEBUG, RFC822_MSG_ADDING, __func__, key ? key : "",
         rfc822_secret_field(key) != 0 ? LOG_MASK_TEXT
         : value                       ? value
                                       : "");
    // Only the log line is masked; the list gets the real value.
    pbuf_append(*fieldp, rfc822_headerfield_create(key, value));
}

int rfc822_headerfield_cmp(const void *field, const void *name) {
    auto *f = static_cast<const rfc822_headerfield_t *>(field);
    auto *n = static_cast<const char *>(name);
    // Returns 1 for equal, unlike strcasecmp, because pbuf_find uses it as a test. A null field or
    // name matches nothing.
    return f && n && strcasecmp(vbuf_notnull(&f->key), n) == 0 ? 1 : 0;
}

int rfc822_headerfield_cmpornull(const void *field, const void *name) {
    auto *n = static_cast<const char *>(name);
    // An empty or null name accepts any field that exists. A null field falls through to the plain
    // comparison, which answers 0.
    if (field && (!n || !*n)) return 1;
    return rfc822_headerfield_cmp(field, name);
}

rfc822_headerfield_t *rfc822_findheader(const pbuf_t *headers, const char *name) {
    // A null name finds nothing here, while rfc822_findheaderornull takes it as a wildcard.
    if (!headers || !name) return nullptr;
    return static_cast<rfc822_headerfield_t *>(pbuf_find(headers, rfc822_headerfield_cmp, name));
}

rfc822_headerfield_t *rfc822_findheaderornull(const pbuf_t *headers, const char *name) {
    if (!headers) return nullptr;
    return static_cast<rfc822_headerfield_t *>(
        pbuf_find(headers, rfc822_headerfield_cmpornull, name));
}

void rfc822_splitandadd(pbuf_t **headers, const vbuf_t *line, vbuf_t *key, vbuf_t *value) {
    const int len = vbuf_length(line);
    // Empty text adds no field. rfc822_readheaders2 relies on this, as it calls here before the
    // first field has been collected.
    if (len == 0) return;
    const char *text = vbuf_notnull(line);
    // Only the first colon separates, so "Host: a:80" gives key "Host" and value "a:80". Without a
    // colon the whole text becomes the key and the value stays empty.
    const char *colon = static_cast<const char *>(memchr(text, ':', len));
    // key and value are the caller's work buffers, reset for every field; rfc822_readheaders2
    // passes the same pair each time and frees them at its end.
    vbuf_init(key);
    vbuf_init(value);
    if (!colon) {
        vbuf_append2(key, text, len);
    } else {
        vbuf_append2(key, text, static_cast<int>(colon - text));
        const char *v = colon + 1;
        const char *end = text + len;
        while (v < end && is_blank(*v)) v++;
        // The value ends before the first LF, or at the end of the text when there is none.
        const char *lf = static_cast<const char *>(memchr(v, '\n', end - v));
        vbuf_append2(value, v, static_cast<int>((lf ? lf : end) - v));
    }
    rfc822_addfield(headers, vbuf_notnull(key), vbuf_notnull(value));
}

pbuf_t *rfc822_readheaders2(VORNSocket *fb, deadline_t *deadline, int *result) {
    pbuf_t *headers = nullptr;
    vbuf_t line, field, key, value;
    vbuf_init0(&line);
    vbuf_init0(&field);
    vbuf_init0(&key);
    vbuf_init0(&value);
    int rc = 0;
    int used = 0;
    // A field is complete only when the next line shows that it is not continued. So lines gather
    // in field, which is handed on when another field begins or the block ends.
    for (;;) {
        // Each line may take only what earlier lines left of RFC822_MAX_BLOCK, so the limit holds
        // for the whole block and not per line.
        rc = read_line(fb, &line, RFC822_MAX_BLOCK - used, deadline);
        if (rc < 0) break;
        // The length no longer includes the CR, so one is added for it: 9 bytes on the wire give 8
        // + 1.
        used += rc + 1;
        // An empty line is a lone LF, length 1. The last field is still waiting at this point and
        // must be added before leaving.
        if (rc < 2) {
            rfc822_splitandadd(&headers, &field, &key, &value);
            rc = 0;
            break;
        }
        // A line starting with a blank skips this part and is appended to the current field.
        if (!is_blank(line.ptr[0])) {
            rfc822_splitandadd(&headers, &field, &key, &value);
            vbuf_init(&field);
            // Tested after the finished field was added and before another is begun, so exactly
            // RFC822_MAX_FIELDS fields are still accepted.
            if (pbuf_size(headers) >= RFC822_MAX_FIELDS) {
                rc = RFC822_TOO_LARGE;
                break;
            }
        }
        vbuf_appendbuf(&field, &line);
    }
    if (rc == RFC822_TOO_LARGE)
        xlog(XLOG_WARNING, RFC822_MSG_TOO_LARGE, __func__, RFC822_MAX_FIELDS, RFC822_MAX_BLOCK);
    // A failure hands back no partial list; headers becomes null and only the result code tells
    // why.
    if (rc < 0) pbuf_free_ptr(&headers);
    vbuf_freeptr(&line);
    vbuf_freeptr(&field);
    vbuf_freeptr(&key);
    vbuf_freeptr(&value);
    // A block without fields also returns null, but with result 0, so callers that must tell it
    // from a failure need this value.
    if (result) *result = rc;
    return headers;
}

pbuf_t *rfc822_readheaders(VORNSocket *fb, deadline_t *deadline) {
    // Drops the result code, so null here means either an empty block or a failure.
    return rfc822_readheaders2(fb, deadline, nullptr);
}

void smtp_append_date_at(vbuf_t *vbuf, time_t t) {
    // Fixed English names keep the text independent of the locale, which strftime would not.
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    // With no buffer or a time that cannot be converted, nothing is appended.
    if (!vbuf || !gmtime_r(&t, &tm)) return;
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0. Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7],
             tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    vbuf_append(vbuf, text);
}

void smtp_append_date(vbuf_t *vbuf, int /*local*/) {
    // The second argument is ignored: the text is in GMT whatever the caller passes.
    smtp_append_date_at(vbuf, xgetsecs2(__func__));
}

}  // extern "C"
