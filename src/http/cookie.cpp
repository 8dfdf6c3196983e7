// cookie: parser, jar and output forms. See cookie.h.
#include "http/cookie.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/rfc822.h"
#include "foundation/timeutil.h"
#include "foundation/url.h"
#include "foundation/vbuffmt.h"
#include "http/http.h"

namespace {

// The allocation is one byte longer than the piece and must come back zeroed, since nothing here
// writes the terminating zero. An empty piece gives an allocated "" rather than null, which is how
// a cookie with an empty quoted value differs from one without a value. The copy is skipped for it
// because an empty view may have a null data pointer.
char *dup_piece(std::string_view piece) {
    auto *s = static_cast<char *>(zuv_calloc(1, piece.size() + 1));
    if (!piece.empty()) memcpy(s, piece.data(), piece.size());
    return s;
}

// The old text is freed before the new one is copied, so piece must not point into *field.
void set_text(char **field, std::string_view piece) {
    zuv_free(*field);
    *field = dup_piece(piece);
}

// Used directly for cookies that never reached a jar; those in a jar go through
// cookie_free_logged, the release function given to its pbuf.
void cookie_free(void *item) {
    auto *c = static_cast<cookie_t *>(item);
    if (!c) return;
    zuv_free(c->name);
    zuv_free(c->value);
    zuv_free(c->domain);
    zuv_free(c->path);
    zuv_free(c);
}

// A cookie's value is the provider's session: the lines that name a cookie
// show "***" for it, as the masked Cookie and Set-Cookie header lines do.
const char *shown_value(const char *value) {
    // An empty or missing value shows as empty, so a log line still tells whether there was
    // something to mask.
    return value && *value ? LOG_MASK_TEXT : "";
}

// A request's URL, or a cookie path taken from one, as a line shows it: its
// query may carry a login (PASSWORD, a DLRADDRESS with its password).
std::string shown_url(const char *url) {
    return url_masked_text(url ? url : "", LOG_MASK_TEXT);
}

// A cookie text as a line quotes it: the names kept, every value after "="
// (quoted or up to the next ";" or ",") masked.
std::string shown_text(std::string_view text) {
    // The text a="x;y"; b=2 becomes a=***; b=***. The quoted case is handled apart because a ";"
    // or "," inside the quotes does not end the value.
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i++];
        out += c;
        if (c != '=') continue;
        size_t end = i;
        if (end < text.size() && text[end] == '"') {
            end = text.find('"', end + 1);
            // Without a closing quote everything to the end of the text counts as value and is
            // masked.
            end = end == std::string_view::npos ? text.size() : end + 1;
        } else {
            end = std::min(text.find_first_of(";,", end), text.size());
        }
        if (end > i) out += LOG_MASK_TEXT;
        i = end;
    }
    return out;
}

void cookie_free_logged(void *item) {
    auto *c = static_cast<cookie_t *>(item);
    if (!c) return;
    xlog(XLOG_DEBUG, COOKIE_MSG_REMOVING, c->name ? c->name : "", shown_value(c->value));
    cookie_free(c);
}

cookie_t *cookie_new() {
    return static_cast<cookie_t *>(zuv_calloc(1, sizeof(cookie_t)));
}

// The cast is needed because isspace is undefined for negative char values, which bytes from 0x80
// up can be. Line breaks count as blanks too.
bool is_blank(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// Expiry times are set and compared on this clock alone; a wall-clock time must not be mixed with
// them.
time_t now_secs() {
    return get_timing_secs(nullptr);
}

// Stores a parsed value in field; false when the store is refused (the
// cookie is then dropped and the parse ends).
bool cookie_setvalue(cookie_t *c, cookie_field_t field, std::string_view value, const char *host) {
    // A value goes back out inside a header line: a line break in it (only
    // a quoted value can hold one) would let the peer add header lines.
    if (value.find_first_of("\r\n") != std::string_view::npos) return false;
    // On false the cookie still belongs to the caller, which frees it. In cookieparse this is done
    // by the store helper.
    switch (field) {
        case COOKIE_NAME:
            set_text(&c->name, value);
            return true;
        case COOKIE_VALUE:
            set_text(&c->value, value);
            return true;
        case COOKIE_PATH:
            set_text(&c->path, value);
            return true;
        case COOKIE_DOMAIN: {
            std::string d(value);
            // The domain needs a leading dot and a second one further on: ".dom.tld" passes this
            // part, ".tld" does not. It must also match the host that sent the cookie, so a null
            // host refuses any explicit domain.
            if (d.size() < 2 || d[0] != '.' || d.find('.', 1) == std::string::npos ||
                !cookie_domain_match(d.c_str(), host)) {
                xlog(XLOG_WARNING, COOKIE_MSG_BAD_DOMAIN, d.c_str(), c->name ? c->name : "",
                     host ? host : "");
                return false;
            }
            set_text(&c->domain, value);
            // The flag separates a domain given by the peer from the host name that cookiejar_add
            // fills in; cookie_format writes out just the former.
            c->flags |= COOKIE_FLAG_DOMAIN;
            return true;
        }
        case COOKIE_TTL: {
            std::string v(value);
            // Text that is no number gives 0. Clamping to 0 up to 100 years (3,153,600,000
            // seconds) before the addition keeps now plus secs from overflowing on huge input.
            long secs = strtol(v.c_str(), nullptr, 10);
            if (secs < 0) secs = 0;
            if (secs > 100L * 365 * 86400) secs = 100L * 365 * 86400;
            time_t vp = now_secs() + secs;
            // A vp of 0 means no expiry, so a computed time that is not positive is stored as 1,
            // which cookiejar_expire sees as long past.
            c->vp = vp > 0 ? vp : 1;
            c->flags |= COOKIE_FLAG_MAXAGE;
            xlog(XLOG_DEBUG, COOKIE_MSG_VALID_FOR, c->name ? c->name : "", shown_value(c->value),
                 v.c_str(), secs);
            return true;
        }
        case COOKIE_VERSION:
            c->version = atoi(std::string(value).c_str());
            return true;
        case COOKIE_INVALID:
            break;
    }
    xlog(XLOG_DEBUG, COOKIE_MSG_NO_FIELD, shown_value(std::string(value).c_str()));
    return false;
}

// Takes c into the jar (or drops it); c is consumed either way.
void cookiejar_add(cookiejar_t *jar, cookie_t *c, const char *urlhost, const char *path) {
    // A cookie without a name or value is dropped. That happens for a text holding just a version,
    // whose cookie never gets a name.
    if (!c->name || !c->value) {
        cookie_free(c);
        return;
    }
    // The missing domain and path are filled in before the lookup below, because cookiejar_find
    // compares both and finds nothing when either is null.
    if (!c->domain) {
        c->flags &= ~COOKIE_FLAG_DOMAIN;
        set_text(&c->domain, urlhost ? urlhost : "");
    }
    // The default path is the request path up to and including its last "/": "/a/b" gives "/a/".
    // Without any slash it is empty, and an empty path matches every URL in path_matches.
    if (!c->path) {
        std::string_view p = path ? path : "";
        size_t slash = p.rfind('/');
        set_text(&c->path,
                 slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
    }
    // The level is checked first so that the masked URL is not built for a line that would not be
    // written.
    if (log_get_level() >= XLOG_DEBUG)
        xlog(XLOG_DEBUG, COOKIE_MSG_ADDING, c->name, shown_value(c->value), c->domain,
             shown_url(c->path).c_str());
    if (cookie_t *old = cookiejar_find(jar, c->domain, c->path, c->name)) {
        xlog(XLOG_DEBUG, COOKIE_MSG_UPDATING);
        // After the swap c holds the old value, so freeing c releases it. The entry keeps its
        // place in the jar, and an expiry it already had stays unless the new cookie brings its
        // own Max-Age.
        std::swap(old->value, c->value);
        if (c->flags & COOKIE_FLAG_MAXAGE) {
            old->vp = c->vp;
            old->flags |= COOKIE_FLAG_MAXAGE;
        }
        cookie_free(c);
        return;
    }
    // The limit is tested after the update case, so a full jar still accepts new values for
    // cookies it already holds.
    if (pbuf_size(jar->cookies) >= COOKIEJAR_MAX) {
        xlog(XLOG_WARNING, COOKIE_MSG_FULL, c->name);
        cookie_free(c);
        return;
    }
    // From here the jar owns c; cookieparse must not free it or touch it again.
    pbuf_append(jar->cookies, c);
}

// A prefix test after removing a pair of surrounding quotes: "/a/" matches "/a/b" but not "/b". A
// null path counts as empty and matches.
bool path_matches(const char *cookiepath, const char *url) {
    std::string_view p = cookiepath ? cookiepath : "";
    if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
    std::string_view u = url ? url : "";
    return u.substr(0, p.size()) == p;
}

// Appends one cookie to the list for its version, or nothing when domain or path do not fit. In
// the request form a cookie with an explicit domain comes out as a="1";$Domain=".dom.tld"; the
// reply form writes Domain without "$" and adds the version and the remaining lifetime.
void cookie_format(const cookie_t *c, cookiearg_t *arg) {
    if (!cookie_domain_match(c->domain, arg->host) || !path_matches(c->path, arg->url)) return;
    vbuf_t *list = c->version != 0 ? &arg->vbuf : &arg->vbuf0;
    if (vbuf_length(list) > 0) vbuf_append(list, ";");
    vbuf_append(list, c->name);
    vbuf_append(list, "=");
    if (arg->out) vbuf_append(list, "\"");
    vbuf_append(list, c->value);
    if (arg->out) vbuf_append(list, "\"");
    if (c->flags & COOKIE_FLAG_DOMAIN) {
        vbuf_append(list, arg->out ? ";$Domain=\"" : ";Domain=\"");
        vbuf_append(list, c->domain);
        vbuf_append(list, "\"");
    }
    if (!arg->out) {
        vbuf_append(list, ";Version=1");
        if (c->flags & COOKIE_FLAG_MAXAGE) {
            // Max-Age is relative, so the time left is sent: a cookie taken in with 60 seconds is
            // passed on with 50 ten seconds later. One that has run out but is still in the jar
            // gets 0, not a negative number.
            time_t left = c->vp - now_secs();
            vbuf_append(list, ";Max-Age=");
            vbuf_appendint64(list, left > 0 ? left : 0);
        }
    }
    arg->count++;
}

// Starts both lists afresh without releasing earlier contents, so it runs once per cookiearg_t,
// and the caller has to free both buffers afterwards. The host and url pointers must be set before
// the call.
void format_all(cookiejar_t *jar, cookiearg_t *arg) {
    vbuf_init0(&arg->vbuf0);
    vbuf_init0(&arg->vbuf);
    for (int i = 0; i < pbuf_size(jar->cookies); i++)
        if (auto *c = static_cast<cookie_t *>(pbuf_getat(jar->cookies, i))) cookie_format(c, arg);
}

}  // namespace

extern "C" {

cookiejar_t *cookiejar_create(void) {
    auto *jar = static_cast<cookiejar_t *>(zuv_calloc(1, sizeof(cookiejar_t)));
    jar->cookies = pbuf_create(4, 4, cookie_free_logged);
    return jar;
}

void cookiejar_free(cookiejar_t *jar) {
    if (!jar) return;
    pbuf_free(jar->cookies);
    zuv_free(jar);
}

int cookiejar_size(const cookiejar_t *jar) {
    return jar ? pbuf_size(jar->cookies) : 0;
}

// The pointer returned is still the jar's; it must not be freed by the caller or kept across a
// removal.
cookie_t *cookiejar_getat(const cookiejar_t *jar, int index) {
    return jar ? static_cast<cookie_t *>(pbuf_getat(jar->cookies, index)) : nullptr;
}

int cookie_domain_match(const char *d, const char *h) {
    if (!d || !h) return 0;
    if (strcmp(d, h) == 0) return 1;
    const size_t dl = strlen(d), hl = strlen(h);
    if (hl <= dl || strcmp(h + hl - dl, d) != 0) return 0;
    return memchr(h, '.', hl - dl) == nullptr ? 1 : 0;
}

// One pass through a state machine. start marks the beginning of the current piece, cur is the
// cookie being built and owned here, and next is the field the coming value belongs to. In "a=1;
// Path=/x, b=2" the "=" creates cookie a, ";" stores 1, the next "=" selects the path and ","
// stores "/x". The character after the comma moves a into the jar, and the end of the text stores
// 2 and adds b.
void cookieparse(cookiejar_t *jar, const char *text, const char *urlhost, const char *path) {
    if (!jar || !text) return;
    const std::string_view t(text);
    cookie_parse_state_t state = BEFORE_NAME;
    size_t start = 0;
    cookie_t *cur = nullptr;
    cookie_field_t next = COOKIE_INVALID;
    // Ends the parse at a syntax error. Cookies completed before the error are already in the jar
    // and stay there; the current one is dropped.
    auto refuse = [&] {
        cookie_free(cur);
        cur = nullptr;
        xlog(XLOG_DEBUG, COOKIE_MSG_BAD_LINE, shown_text(t).c_str());
    };
    auto store = [&](std::string_view piece) {
        if (cookie_setvalue(cur, next, piece, urlhost)) return true;
        cookie_free(cur);
        cur = nullptr;
        xlog(XLOG_DEBUG, COOKIE_MSG_BAD_STRING, shown_text(t).c_str());
        return false;
    };
    for (size_t i = 0; i < t.size(); i++) {
        const char c = t[i];
        const std::string_view piece = t.substr(start, i - start);
        switch (state) {
            case BEFORE_NAME:
                // A comma ended the previous cookie, which is taken over on the following
                // character. One without a value is freed instead: of "a , b=2" only b is kept.
                if (cur) {
                    if (cur->value)
                        cookiejar_add(jar, cur, urlhost, path);
                    else
                        cookie_free(cur);
                    cur = nullptr;
                }
                if (c != ',' && !is_blank(c)) {
                    start = i;
                    state = READ_NAME;
                }
                break;
            case READ_NAME:
                if (c == '=' || is_blank(c)) {
                    cookie_free(cur);
                    cur = cookie_new();
                    // Any beginning of "$Version", such as "$V", is taken as the version. The
                    // cookie then has no name yet; it gets one from the final branch of
                    // READ_ATTRIBNAME.
                    if (std::string_view("$Version").substr(0, piece.size()) == piece) {
                        next = COOKIE_VERSION;
                    } else {
                        set_text(&cur->name, piece);
                        xlog(XLOG_DEBUG2, COOKIE_MSG_NAME, cur->name);
                        next = COOKIE_VALUE;
                    }
                    state = c == '=' ? WAIT4VALUE : AFTER_NAME;
                }
                break;
            case AFTER_NAME:
                // This state is reached when a blank followed a name, so "a = 1" reads like "a=1".
                if (c == ',')
                    state = BEFORE_NAME;
                else if (c == ';')
                    state = WAIT4ATTRIB;
                else if (c == '=')
                    state = WAIT4VALUE;
                else if (!is_blank(c))
                    return refuse();
                break;
            case WAIT4VALUE:
                // An unquoted value may not be empty: "a=;" ends the parse, while a=""; stores an
                // empty value.
                if (c == ';' || c == ',') return refuse();
                if (c == '"') {
                    start = i + 1;
                    state = READ_QUOTEDVALUE;
                } else if (!is_blank(c)) {
                    start = i;
                    state = READ_VALUE;
                }
                break;
            case READ_VALUE:
                // The delimiter decides what may follow: a comma starts a new cookie, a semicolon
                // an attribute, and after a blank one of these two must still come.
                if (c == ';' || c == ',' || is_blank(c)) {
                    if (!store(piece)) return;
                    state = c == ',' ? BEFORE_NAME : c == ';' ? WAIT4ATTRIB : WAIT4SEMI;
                }
                break;
            case READ_QUOTEDVALUE:
                // Only the closing quote ends this state, so semicolons, commas and blanks are
                // part of a quoted value. There is no escape character.
                if (c == '"') {
                    if (!store(piece)) return;
                    state = WAIT4SEMI;
                }
                break;
            case WAIT4ATTRIB:
                if (c == ',') {
                    state = BEFORE_NAME;
                } else if (!is_blank(c)) {
                    // The "$" that marks attributes in a request is skipped, so "$Path" and "Path"
                    // are treated alike.
                    start = c == '$' ? i + 1 : i;
                    state = READ_ATTRIBNAME;
                }
                break;
            case WAIT4SEMI:
                if (c == ';')
                    state = WAIT4ATTRIB;
                else if (c == ',')
                    state = BEFORE_NAME;
                else if (!is_blank(c))
                    return refuse();
                break;
            case READ_ATTRIBNAME:
                if (c == ';') {
                    state = WAIT4ATTRIB;
                } else if (c == ',') {
                    state = BEFORE_NAME;
                } else if (c == '=' || is_blank(c)) {
                    xlog(XLOG_DEBUG2, COOKIE_MSG_FIELD, static_cast<int>(piece.size()),
                         piece.data());
                    state = c == '=' ? WAIT4VALUE : AFTER_NAME;
                    // The piece is a view into the text and is not terminated at its end;
                    // strcasecmp needs a copy that is.
                    const std::string name(piece);
                    if (strcasecmp(name.c_str(), "Domain") == 0) {
                        next = COOKIE_DOMAIN;
                    } else if (strcasecmp(name.c_str(), "Path") == 0) {
                        next = COOKIE_PATH;
                    } else if (strcasecmp(name.c_str(), "Max-Age") == 0) {
                        next = COOKIE_TTL;
                    } else if (strcasecmp(name.c_str(), "Version") == 0) {
                        next = COOKIE_VERSION;
                    } else if (strcasecmp(name.c_str(), "Secure") == 0) {
                        cur->flags |= COOKIE_FLAG_SECURE;
                        state = WAIT4ATTRIB;
                    } else if (strcasecmp(name.c_str(), "Discard") == 0) {
                        cur->flags |= COOKIE_FLAG_DISCARD;
                        state = WAIT4ATTRIB;
                    } else {
                        // A name that is no known attribute becomes the cookie's name. This is
                        // what makes $Version="1"; a="b" work: the cookie was created for the
                        // version, and gets its name and value here.
                        set_text(&cur->name, piece);
                        xlog(XLOG_DEBUG2, COOKIE_MSG_NAME_AT, cur->name, static_cast<int>(i));
                        next = COOKIE_VALUE;
                    }
                }
                break;
        }
    }
    // An unquoted value may run to the end of the text, where no delimiter has stored it yet.
    if (state == READ_VALUE) {
        const std::string_view rest = t.substr(start);
        const std::string_view shown =
            next == COOKIE_VALUE ? std::string_view(shown_value(std::string(rest).c_str())) : rest;
        xlog(XLOG_DEBUG2, COOKIE_MSG_SAVING, static_cast<int>(shown.size()), shown.data());
        if (!store(rest)) return;
    }
    // In these states the last value is complete. A text that ends inside a quoted value or right
    // after "=" leaves its cookie unfinished, and that cookie is freed.
    if (cur && (state == READ_VALUE || state == WAIT4ATTRIB || state == WAIT4SEMI))
        cookiejar_add(jar, cur, urlhost, path);
    else
        cookie_free(cur);
}

void cookiejar_expire(cookiejar_t *jar) {
    if (!jar) return;
    const time_t now = now_secs();
    // Going from the end to the start keeps the positions still to be visited valid even if a
    // removal moves later entries down.
    for (int i = pbuf_size(jar->cookies) - 1; i >= 0; i--) {
        auto *c = static_cast<cookie_t *>(pbuf_getat(jar->cookies, i));
        // A vp of 0 never expires. Since the limit itself counts as expired, Max-Age=0 makes a
        // cookie removable at once.
        if (c && c->vp > 0 && c->vp <= now) pbuf_remove(jar->cookies, c);
    }
    pbuf_compress(jar->cookies);
}

cookie_t *cookiejar_find(const cookiejar_t *jar, const char *host, const char *path,
                         const char *name) {
    if (!jar || !host || !path || !name) return nullptr;
    cookie_t *found = nullptr;
    for (int i = 0; i < pbuf_size(jar->cookies) && !found; i++) {
        auto *c = static_cast<cookie_t *>(pbuf_getat(jar->cookies, i));
        // All three texts must be equal; this is the identity of a cookie in the jar, not the
        // looser domain and path match used for output. The result still belongs to the jar.
        if (c && c->domain && c->path && c->name && strcmp(c->domain, host) == 0 &&
            strcmp(c->path, path) == 0 && strcmp(c->name, name) == 0)
            found = c;
    }
    if (log_get_level() >= XLOG_DEBUG2)
        xlog(XLOG_DEBUG2, COOKIE_MSG_SEARCH, name, host, shown_url(path).c_str(),
             shown_value(found ? found->value : nullptr));
    return found;
}

void cookiejar_remove(cookiejar_t *jar, cookie_t *cookie) {
    if (!jar || !cookie) return;
    pbuf_remove(jar->cookies, cookie);
    pbuf_compress(jar->cookies);
}

// Plain and versioned cookies go into separate Cookie lines, since the leading $Version applies to
// its whole line. A list that stayed empty writes no line.
void cookie_appendformatted(cookiejar_t *jar, const http_request_t *req, vbuf_t *buf) {
    if (!jar || !req || !buf) return;
    cookiearg_t arg{};
    arg.out = 1;
    arg.host = vbuf_notnull(&req->host);
    arg.url = vbuf_notnull(&req->url);
    format_all(jar, &arg);
    if (log_get_level() >= XLOG_DEBUG)
        xlog(XLOG_DEBUG, COOKIE_MSG_ADD_REQUEST, arg.count, arg.host, shown_url(arg.url).c_str());
    if (vbuf_length(&arg.vbuf) > 0) {
        vbuf_append(buf, "Cookie: $Version=\"1\";");
        vbuf_appendbuf(buf, &arg.vbuf);
        vbuf_append(buf, "\r\n");
    }
    if (vbuf_length(&arg.vbuf0) > 0) {
        vbuf_append(buf, "Cookie: ");
        vbuf_appendbuf(buf, &arg.vbuf0);
        vbuf_append(buf, "\r\n");
    }
    vbuf_freeptr(&arg.vbuf);
    vbuf_freeptr(&arg.vbuf0);
}

void cookie_appendformattedreply(cookiejar_t *jar, const http_request_t *req, vbuf_t *buf) {
    if (!jar || !req || !buf || vbuf_length(&req->host) == 0) return;
    std::string host = vbuf_notnull(&req->host);
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        if (close != std::string::npos) host = host.substr(1, close - 1);
    } else if (size_t colon = host.find(':'); colon != std::string::npos) {
        host.resize(colon);
    }
    cookiearg_t arg{};
    arg.out = 0;
    // The pointer refers to the local string, which must stay unchanged until the last use of arg.
    arg.host = host.c_str();
    arg.url = vbuf_notnull(&req->url);
    format_all(jar, &arg);
    if (log_get_level() >= XLOG_DEBUG)
        xlog(XLOG_DEBUG, COOKIE_MSG_ADD_REPLY, arg.count, arg.host, shown_url(arg.url).c_str());
    if (vbuf_length(&arg.vbuf) > 0) {
        vbuf_append(buf, "Set-Cookie: ");
        vbuf_appendbuf(buf, &arg.vbuf);
        vbuf_append(buf, "\r\n");
    }
    if (vbuf_length(&arg.vbuf0) > 0) {
        vbuf_append(buf, "Set-Cookie: ");
        vbuf_appendbuf(buf, &arg.vbuf0);
        vbuf_append(buf, "\r\n");
    }
    vbuf_freeptr(&arg.vbuf);
    vbuf_freeptr(&arg.vbuf0);
}

}  // extern "C"
