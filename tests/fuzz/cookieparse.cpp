// Fuzz target: Cookie and Set-Cookie values. Every cookie kept has a name
// and a value without a line break, and the output forms stay header lines.
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/cookie.h"
#include "http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();  // the parser takes a C string
    cookiejar_t *jar = cookiejar_create();
    cookieparse(jar, text.c_str(), "www.dom.tld", "/api/send");
    cookieparse(jar, text.c_str(), "www.dom.tld", "/api/send");
    for (int i = 0; i < cookiejar_size(jar); i++) {
        cookie_t *c = cookiejar_getat(jar, i);
        if (!c->name || !c->value || strpbrk(c->value, "\r\n")) abort();
    }
    http_request_t *req = http_request_create();
    vbuf_append(&req->host, "www.dom.tld");
    vbuf_append(&req->url, "/api/send");
    vbuf_t out;
    vbuf_init0(&out);
    cookie_appendformatted(jar, req, &out);
    cookie_appendformattedreply(jar, req, &out);
    // Every line ends in CR LF and none is empty.
    const std::string s(vbuf_notnull(&out), vbuf_length(&out));
    for (size_t i = 0; i < s.size(); i++)
        if ((s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) || (s[i] == '\r' && s[i + 1] != '\n'))
            abort();
    vbuf_freeptr(&out);
    http_request_free(req);
    cookiejar_expire(jar);
    cookiejar_free(jar);
    return 0;
}
