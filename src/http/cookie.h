// cookie: the cookies an HTTP client instance keeps for its provider and a
// server request echoes back: the parser of Cookie, Set-Cookie and
// Set-Cookie2 values, the jar, and the request and reply output forms.
//
// A jar belongs to one instance or one request and is used only by the
// thread serving it; it has no lock.
#pragma once

#include <ctime>

#include "foundation/vbuftype.h"

struct pbuf_t;
struct http_request_t;

constexpr int COOKIE_FLAG_DISCARD = 1;
constexpr int COOKIE_FLAG_SECURE = 2;
constexpr int COOKIE_FLAG_DOMAIN = 4;  // the Domain was given explicitly
constexpr int COOKIE_FLAG_MAXAGE = 8;

// Most cookies one jar holds: a peer must not grow it without bound.
constexpr int COOKIEJAR_MAX = 50;

struct cookie_t {
    int version;  // 0 plain form, else the versioned form
    int flags;    // COOKIE_FLAG_*
    time_t vp;    // expiry, monotonic seconds; 0 none
    char *name, *value, *domain, *path;
};

struct cookiejar_t {
    pbuf_t *cookies;  // cookie_t in the order added, owned
};

enum cookie_field_t {
    COOKIE_INVALID = 0,
    COOKIE_NAME = 1,
    COOKIE_VALUE = 2,
    COOKIE_DOMAIN = 3,
    COOKIE_PATH = 4,
    COOKIE_TTL = 5,
    COOKIE_VERSION = 6,
};

enum cookie_parse_state_t {
    BEFORE_NAME = 0,
    READ_NAME = 1,
    AFTER_NAME = 2,
    WAIT4VALUE = 3,
    READ_VALUE = 4,
    READ_QUOTEDVALUE = 5,
    WAIT4ATTRIB = 6,
    WAIT4SEMI = 7,
    READ_ATTRIBNAME = 8,
};

// State of one output pass.
struct cookiearg_t {
    int out;       // 1 request form, 0 reply form
    vbuf_t vbuf0;  // plain cookies
    vbuf_t vbuf;   // versioned cookies
    const char *host;
    const char *url;
    int count;
};

#define COOKIE_MSG_REMOVING "Removing cookie %s=%s\n"
#define COOKIE_MSG_NAME "Got cookie name `%s'\n"
#define COOKIE_MSG_NAME_AT "Got cookie name `%s' at %d\n"
#define COOKIE_MSG_FIELD "checking field `%.*s'\n"
#define COOKIE_MSG_BAD_LINE "Bad cookie line: `%s'\n"
#define COOKIE_MSG_SAVING "Saving value %.*s\n"
#define COOKIE_MSG_BAD_STRING "Bad cookie string `%s'\n"
#define COOKIE_MSG_BAD_DOMAIN "Invalid domain %s for cookie %s from host %s\n"
#define COOKIE_MSG_VALID_FOR "Cookie %s=%s is valid for %s -> %ld seconds\n"
#define COOKIE_MSG_NO_FIELD "Cookie value `%s' has no field\n"
#define COOKIE_MSG_ADDING "Adding cookie %s=%s, domain=%s, path=%s\n"
#define COOKIE_MSG_UPDATING "Updating old cookie.\n"
#define COOKIE_MSG_FULL "Cookie jar full, dropping cookie %s\n"
#define COOKIE_MSG_SEARCH "Search for cookie %s for host %s path %s returned `%s'\n"
#define COOKIE_MSG_ADD_REQUEST "Adding %d cookies for host %s, path %s\n"
#define COOKIE_MSG_ADD_REPLY "Adding %d cookies for reply to host `%s', path `%s'\n"

extern "C" {

cookiejar_t *cookiejar_create(void);
void cookiejar_free(cookiejar_t *jar);
int cookiejar_size(const cookiejar_t *jar);
cookie_t *cookiejar_getat(const cookiejar_t *jar, int index);
// Parses one Cookie, Set-Cookie or Set-Cookie2 value received from urlhost
// for the request path path into the jar.
void cookieparse(cookiejar_t *jar, const char *text, const char *urlhost, const char *path);
void cookiejar_expire(cookiejar_t *jar);
// Cookie lines of a client request (host and path of req).
void cookie_appendformatted(cookiejar_t *jar, const http_request_t *req, vbuf_t *buf);
// Set-Cookie lines of a server reply (req's Host without a port).
void cookie_appendformattedreply(cookiejar_t *jar, const http_request_t *req, vbuf_t *buf);
cookie_t *cookiejar_find(const cookiejar_t *jar, const char *host, const char *path,
                         const char *name);
void cookiejar_remove(cookiejar_t *jar, cookie_t *cookie);
// 1 when cookie domain d matches host h (".dom.tld" matches "www.dom.tld").
int cookie_domain_match(const char *d, const char *h);

}  // extern "C"
