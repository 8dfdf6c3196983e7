// postdata: the parameters of an HTTP API request and the authorisation of
// its sender.
//
// The query of a GET, or the body of a POST (form-encoded or JSON), becomes
// a postdata_t whose entries are keyed by QSP keywords: the fields every
// request handler reads (destinations, source, credentials, text, type) are
// kept apart, every other parameter stays in the order given. Empty
// parameters are dropped, so an empty value never overrides a default.
//
// http_authorize logs the sender in on the connection's instance, or lets a
// request without a password ride the login an earlier request on the same
// connection made (a credit check only). A password given for that cached
// user is always checked.
//
// Every call runs in the thread of the connector instance whose request it
// handles.
#pragma once

#include "foundation/vbuftype.h"
#include "message/qsp.h"

struct pbuf_t;
struct http_request_t;
struct connectorchild_t;

extern "C" {

// One parameter that is none of postdata_t's own fields.
struct pdentry_t {
    const qsp_kwh_t *key;  // registry entry, or null
    char *keyname;         // owned copy of the name when no registry entry matched
    vbuf_t value;
};

struct postdata_t {
    qsp_msgtype_t msgtype;  // MSGTYPE; 0 when not given
    pbuf_t *dests;          // vbuf_t*, one per DESTADDR in the order given
    pbuf_t *entries;        // pdentry_t*, every other parameter in order
    vbuf_t id;              // ID
    vbuf_t sourceaddr;      // SOURCEADDR, ISO-8859-1
    vbuf_t username, password;
    vbuf_t message;  // MESSAGE, bytes as received
    vbuf_t impersonated;
};

// Longest key of a form parameter (decoded); a longer key drops its values.
constexpr int POSTDATA_KEY_MAX = 63;
// Deepest nesting of arrays and objects a JSON body may have.
constexpr int POSTDATA_JSON_DEPTH_MAX = 64;

postdata_t *postdata_create(void);
void postdata_free(postdata_t *pd);
void postdata_free_ptr(postdata_t **ppd);
pdentry_t *pdentry_create(void);
void pdentry_free(void *entry);

// The parameter text of a request (not owned) or null; *len its length and,
// for a POST body, *type the request's content type.
const char *http_request_get_data(http_request_t *req, int *len, int *type);
// The parsed parameters (owned by the caller) or null: no parameter text,
// or JSON that does not parse or is not an object.
postdata_t *http_request_parse_postdata(connectorchild_t *cc, http_request_t *req);
// Form text ("k=v&k=v", URL-encoded) up to its NUL; null only for null.
postdata_t *postdata_parse(const char *text);
// A JSON object; null for anything else, a syntax error or nesting deeper
// than POSTDATA_JSON_DEPTH_MAX.
postdata_t *postdata_parse_json(const char *text, int len);
// Adds one parameter by name; nothing for a null key or value or len 0.
void postdata_add(postdata_t *pd, const char *key, const char *value, int len);

// Authorises an API request: 0, or a login result (3 invalid login, 10
// denied, 16 no credit, ...) after setting the reply status 401 or 402.
// On a connector with XAUTH and users, a request that offers no
// credentials is answered 401 with the Basic prompt without a login, so it
// counts as no failed login.
// *usernamep (may be null) receives an owned copy of the authorised name;
// credits_column may be null (the default column).
int http_authorize(connectorchild_t *cc, http_request_t *req, const char *username,
                   const char *password, const char *impersonated, char **usernamep,
                   const char *credits_column);
// 1 when the request brings anything in an Authorization header (decoded
// credentials, or a value beyond a bare "Basic", even one that does not
// parse); 0 for none, an empty header or "Basic" alone.
int http_request_offers_credentials(const http_request_t *req);
// 1 when the instance's connector has users and the request offers no
// credentials: it is answered with the Basic prompt and no login is tried,
// so the login guard counts no failure.
int http_asks_for_credentials(connectorchild_t *cc, const http_request_t *req);
// 1 when the user logged in on the instance answers the request (it equals
// the impersonated name when given, else the user name when given); then
// *current_user (may be null) receives an owned copy of it.
int http_already_logged_in(connectorchild_t *cc, const char *username, const char *impersonated,
                           char **current_user);

}  // extern "C"

// Log texts.
namespace postdata_msg {
constexpr const char *PARSING = "parsing content with type %d and length %d\n";
constexpr const char *BASIC_AUTH = "Trying basic auth ruser=%s rpass=%s\n";
constexpr const char *NO_CREDENTIALS = "%s: %s request without credentials, asking for them\n";
constexpr const char *NO_LOGIN = "%s: %s request without user name and password\n";
constexpr const char *JSON_TOO_DEEP = "JSON parameters nested deeper than %d levels refused\n";
}  // namespace postdata_msg
