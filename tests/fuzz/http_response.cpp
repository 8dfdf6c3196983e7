// Fuzz target: a response as the client reads it (status line, header
// fields, chunked, by-length and to-close bodies). The result is a status or
// a negative code, and a body never exceeds its bound.
#include <cstdlib>

#include "http/cookie.h"
#include "http/http.h"
#include "http_fuzz_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > HTTP_FUZZ_MAX) return 0;
    http_fuzz_feed feed(data, size);
    cookiejar_t *jar = cookiejar_create();
    deadline_t dl;
    deadline_init(10, &dl);
    http_response_t *r = http_read_reqresponse(nullptr, feed.fd(), &dl, jar);
    if (!r) abort();
    if (r->status >= 0 && r->status < 200) abort();
    if (vbuf_length(&r->data) > http_body_max) abort();
    if (cookiejar_size(jar) > COOKIEJAR_MAX) abort();
    http_response_destroy(r);
    cookiejar_free(jar);
    return 0;
}
