// http: the HTTP/1.1 message layer every HTTP-speaking part of the gateway
// shares: the server side of incoming HTTP connectors (request line, header
// fields, body, reply), the client side of outgoing ones (request writer,
// response reader with chunked, by-length and to-close bodies), Basic
// authorisation and the PDU log of HTTP traffic.
//
// No threads and no locks: every call runs in the thread of the connector
// instance whose connection it uses and blocks it until the given deadline.
//
// Framing is strict, because a keep-alive connection that loses count of a
// body reads the rest as the next request: Content-Length counts for every
// method, a chunked request body is decoded, two different lengths or an
// unknown transfer coding are refused and the connection closed, and header
// blocks, request lines and bodies have upper bounds.
#pragma once

#include <cstdint>

#include "foundation/deadline.h"
#include "foundation/vbuftype.h"

struct pbuf_t;
struct QE;
struct VORNSocket;
struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct cookiejar_t;
struct url_t;

enum http_method_t : int32_t {
    HTTP_METHOD_UNKNOWN = 0,
    HTTP_METHOD_GET = 1,
    HTTP_METHOD_POST = 2,
    HTTP_METHOD_HEAD = 3,
};

enum http_encoding_t : int32_t { HTTP_ENCODING_NONE = 0, HTTP_ENCODING_CHUNKED = 1 };

enum http_status_t : int32_t {
    HTTP_STATUS_100_CONTINUE = 100,
    HTTP_STATUS_200_OK = 200,
    HTTP_STATUS_202_ACCEPTED = 202,
    HTTP_STATUS_204_NOCONTENT = 204,
    HTTP_STATUS_400_BADREQUEST = 400,
    HTTP_STATUS_401_UNAUTHORIZED = 401,
    HTTP_STATUS_402_PAYMENTREQUIRED = 402,
    HTTP_STATUS_403_FORBIDDEN = 403,
    HTTP_STATUS_404_NOTFOUND = 404,
    HTTP_STATUS_406_NOTACCEPTABLE = 406,
    HTTP_STATUS_413_TOOLARGE = 413,
    HTTP_STATUS_500_INTERNALSERVERERROR = 500,
    HTTP_STATUS_501_NOTIMPLEMENTED = 501,
    HTTP_STATUS_503_SERVERBUSY = 503,
};

enum http_contenttype_t : int32_t {
    HTTP_CONTENTTYPE_NONE = -1,
    HTTP_CONTENTTYPE_HTML = 0,
    HTTP_CONTENTTYPE_TEXT = 1,
    HTTP_CONTENTTYPE_MM1 = 2,
    HTTP_CONTENTTYPE_MM1_DELIVERY = 3,
    HTTP_CONTENTTYPE_EAIF = 4,
    HTTP_CONTENTTYPE_MM7 = 5,
    HTTP_CONTENTTYPE_PAP = 6,
    HTTP_CONTENTTYPE_FORMURLENCODED = 7,
    HTTP_CONTENTTYPE_SOAP = 8,
    HTTP_CONTENTTYPE_JSON = 9,
    HTTP_CONTENTTYPE_XML = 10,
    HTTP_CONTENTTYPE_MM1_MESSAGE = 11,
};

// Bounds of what a peer may send (see the module comment).
constexpr int HTTP_REQUESTLINE_MAX = 4094;
constexpr int HTTP_CHUNKLINE_MAX = 2047;
constexpr int HTTP_BODY_MAX_DEFAULT = 4 * 1024 * 1024;
// Largest body either side reads; HTTP_BODY_MAX_DEFAULT unless changed.
extern int http_body_max;

// Pieces in which the client side reads a body, and the server side.
constexpr int HTTP_CLIENT_READ_PIECE = 2048;
constexpr int HTTP_SERVER_READ_PIECE = 4096;

// Read results of the client side besides those of the connection handle
// (-1 time-out, -2 connection gone).
constexpr int HTTP_ERR_FRAMING = -3;   // a chunk-size line or length that does not parse
constexpr int HTTP_ERR_TOOLARGE = -4;  // a header block or body over its bound

struct http_request_t {
    int charset;        // character code of the body; -1 unknown
    int contentlength;  // Content-Length; after the read, the bytes read
    int forceclose;     // close the connection after this exchange
    http_method_t nmethod;
    int protocol;  // 10, 11; 0: reply without any HTTP header
    http_contenttype_t request_contenttype, response_contenttype;
    int status;  // http_status_t or, client side, a negative read result
    http_encoding_t transferencoding;
    int willkeepalive;
    int wwwprompt;  // 401 asks for Basic credentials
    char *authpassword, *authusername;
    char *method;  // method word when not GET, POST or HEAD
    char *remote_host, *remote_port;
    char *statusline;  // replaces the reason text when set
    pbuf_t *headers;   // rfc822_headerfield_t, owned
    pbuf_t *response_parts;
    vbuf_t auth;             // complete "Authorization: ..." line or empty
    vbuf_t data;             // request body
    vbuf_t request_headers;  // extra header lines, each ending in CR LF
    vbuf_t host;
    vbuf_t hostport;    // port for the Host line; empty for the scheme's default
    vbuf_t statustext;  // reply body
    vbuf_t url;         // path with query
    connectorchild_t *cc;
    connectorthread_t *ct;
    cookiejar_t *jar;  // owned on the server side
    char *username;
    // Framing state of a received request, beyond the fields above.
    int64_t declared_length;  // -1 none
    int length_conflict;      // two different Content-Length values or a bad one
    int unknown_coding;       // a Transfer-Encoding other than chunked
};

struct http_response_t {
    int forceclose;
    int protocol;
    int status;
    http_encoding_t encoding;
    vbuf_t data;
    pbuf_t *headers;
    cookiejar_t *jar;  // borrowed
    vbuf_t id, hlrstatus, imsi, mcc, mnc, msc;
};

struct http_response_part_t {
    int status;
    vbuf_t id;
    vbuf_t text;
};

// Texts of the layer: status lines, bodies, header lines and log lines.
namespace http_text {
constexpr const char *SERVER_NAME = "Halcyra Switchboard";
constexpr const char *BAD_REQUEST_HEAD = "<html><body>Bad request.<br>";
constexpr const char *BAD_REQUEST_TAIL = "</body></html>\r\n";
constexpr const char *NOT_IMPLEMENTED_HEAD = "<html><body>Method ";
constexpr const char *NOT_IMPLEMENTED_TAIL = " not implemented.</body></html>\r\n";
constexpr const char *INVALID_URI = "Invalid URI.";
constexpr const char *NO_HOSTNAME = "HTTP/1.1 without hostname.";
constexpr const char *BAD_LENGTH = "Invalid Content-Length.";
constexpr const char *SHORT_BODY = "Body shorter than its length.";
constexpr const char *BAD_CHUNK = "Invalid chunked body.";
constexpr const char *HEADER_TOO_LARGE = "Header block too large.";
constexpr const char *LINE_TOO_LONG = "Request line too long.";
constexpr const char *BODY_TOO_LARGE = "<html><body>Request body too large.</body></html>\r\n";
constexpr const char *WWW_AUTH_BASIC = "WWW-Authenticate: Basic realm=\"";
constexpr const char *WWW_AUTH_OTHER = "WWW-Authenticate: X-ZUV-VORN\r\n";
constexpr const char *CONNECTION_CLOSE = "Connection: close\r\n";
constexpr const char *CHUNKED = "Transfer-Encoding: chunked\r\n";
constexpr const char *CONTENT_LENGTH = "Content-Length: ";
constexpr const char *AUTH_BASIC = "Authorization: Basic ";
constexpr const char *CHUNK_END = "0\r\n\r\n";

constexpr const char *MSG_READLINE_FAILED = "read line failed with status %d\n";
constexpr const char *MSG_READLINE_TIMEDOUT = "read line timed out\n";
constexpr const char *MSG_PARSE = "parse '%s' -> '%s'\n";
constexpr const char *MSG_IGNORING = "ignoring key '%s'\n";
constexpr const char *MSG_IGNORED_CT = "Ignored Content-type `%s'\n";
constexpr const char *MSG_UNKNOWN_CHARSET = "unknown charset `%s', using UTF-8 instead\n";
constexpr const char *MSG_UNKNOWN_AUTH = "Unknown authentication method `%s' on connector %s";
constexpr const char *MSG_BAD_AUTH = "Badly formatted authentication %s / %s\n";
constexpr const char *MSG_READ_BYTES = "read %d bytes: %.*s\n";
constexpr const char *MSG_STATUS = "len=%d protocol=HTTP/%s status=%d\n";
constexpr const char *MSG_IGNORED_AUTH = "ignored authentication request: %s\n";
constexpr const char *MSG_IGNORED_FIELD = "ignoring response field '%s'\n";
constexpr const char *MSG_HEADER_DONE = "header done, clen=%d, chunked=%s\n";
constexpr const char *MSG_CHUNK_END = "nread_linet returned %d, errno %d\n";
constexpr const char *MSG_SEND_REQUEST = "sending request: %s\n";
constexpr const char *MSG_BODY = "response body %d bytes: %s\n";
constexpr const char *MSG_REFUSED_HEADER = "refused header line with CR or LF: %s\n";
constexpr const char *MSG_FRAMING = "request refused: %s\n";
constexpr const char *PDU_LINE = "%s %s%s%s %s%s\n";
constexpr const char *PDU_RESPONSE_LINE = "%s Read %s %s\n";
}  // namespace http_text

extern "C" {

// --- objects -----------------------------------------------------------------
http_request_t *http_request_create(void);
void http_request_free(http_request_t *req);
void http_request_free_ptr(http_request_t **preq);
http_response_t *http_response_create(void);
void http_response_destroy(http_response_t *res);
void http_response_destroy_ptr(http_response_t **pres);
http_response_part_t *http_response_part_create(void);
void http_response_part_free(void *part);

// --- server side -------------------------------------------------------------
// Reads one request line; a new request, or null (*timeout 1 when only a
// one-second slice passed without data and the connection is not yet idle).
http_request_t *http_read_requestline(connectorchild_t *cc, int *timeout);
// Reads and applies the header fields and checks the request: 0, or -1 after
// a 400, 413 or 501 reply has been sent (forceclose then set).
int http_read_headers(http_request_t *req, deadline_t *deadline);
// Reads the body (by Content-Length or chunked): 0, or -1 after a 400 or 413
// reply has been sent (forceclose then set).
int http_readbody(http_request_t *req, deadline_t *deadline, VORNSocket *FD);
int http_send_response(http_request_t *req);
int http_send_response_fb(http_request_t *req, VORNSocket *fb);
int http_basic_header_fb(http_request_t *req, VORNSocket *fb);
void http_append_statusline(const http_request_t *req, vbuf_t *buf);
int http_err_badrequest(http_request_t *req, const char *msg);
int http_err_notimplemented(http_request_t *req);
void http_add_contenttype(vbuf_t *buf, int type, http_encoding_t *encoding);
void http_request_append_method(const http_request_t *req, vbuf_t *buf);

// --- client side -------------------------------------------------------------
void http_request_set_url(http_request_t *req, const url_t *url, connector_t *connector);
void http_request_set_auth(http_request_t *req, connector_t *connector, const url_t *url);
void http_genauth_basic(http_request_t *req, connector_t *connector, const url_t *url);
void http_addauth_basic(vbuf_t *buf, const char *username, const char *password);
void http_request_add_qe_headers(http_request_t *req, QE *qe);
// Appends one extra header line (name: value CR LF) to request_headers; -1
// (nothing appended) when name or value holds CR, LF or NUL, or name a ':'.
int http_request_add_header(http_request_t *req, const char *name, const char *value);
int http_send_request(http_request_t *req, VORNSocket *FD, int forceclose, cookiejar_t *jar);
// http_send_request for the request of an entry taken from a queue: once
// written, the entry leaves the total queue size while its answer is
// awaited (queue_index_written); listed again, it counts once more.
int http_send_request_qe(http_request_t *req, VORNSocket *FD, int forceclose, cookiejar_t *jar,
                         QE *qe);
http_response_t *http_read_reqresponse(connectorchild_t *cc, VORNSocket *FD, deadline_t *deadline,
                                       cookiejar_t *jar);
http_response_t *http_read_reqresponse_cc(void *cc, VORNSocket *FD, deadline_t *deadline,
                                          cookiejar_t *jar);
int http_parse_statusline(connectorchild_t *cc, http_response_t *res, const vbuf_t *line);
int http_read_chunked(connectorchild_t *cc, VORNSocket *fb, deadline_t *deadline, vbuf_t *body);
int http_read_content(connectorchild_t *cc, VORNSocket *fb, deadline_t *deadline,
                      int64_t contentlength, http_response_t *res);

// --- logging -----------------------------------------------------------------
void http_pdudump(connectorchild_t *cc, http_request_t *req, int incoming, int isreply);
void http_logpdu_response(connectorchild_t *cc, http_response_t *res);
// Replaces the secrets in an HTTP text with "***": values of credential
// header fields (Authorization, cookies, API keys: rfc822_secret_field),
// values of parameters and members that name a password (url_names_password)
// in paths, queries and bodies, and
// the password of "user:password@" in URLs. 1 when something was replaced.
// A text that is one JSON object or array keeps every byte but the whole
// values of members that name a password (a string keeps its quotes) and
// the passwords of string values that are addresses: its other strings
// are the client's texts and stay as sent.
int http_mask_secrets(vbuf_t *text);

}  // extern "C"
