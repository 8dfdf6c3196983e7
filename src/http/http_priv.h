// http_priv: helpers the files of the HTTP layer share.
#pragma once

#include "http/http.h"

// A block of extra header lines: each ends in CR LF, no bare CR or LF, no
// empty line, no folded line. Nothing a caller or a peer's value put there
// may end the header early or add a line of its own.
bool http_header_text_ok(const char *text, int len);
// A single-line value (host, path, status text): no CR or LF.
bool http_token_ok(const char *text);
// Logs a refused header text (masked and in hexadecimal).
void http_log_refused(const char *what);
// Reads a chunked body into body (appending) up to limit bytes: the body's
// length, a negative read result of the connection, HTTP_ERR_FRAMING or
// HTTP_ERR_TOOLARGE.
int http_chunked_body(VORNSocket *fb, deadline_t *deadline, vbuf_t *body, int limit);
// Strict decimal Content-Length ("digits", blanks around allowed): the
// value, or -1 when it does not parse or exceeds 2^62.
int64_t http_parse_length(const char *text);
