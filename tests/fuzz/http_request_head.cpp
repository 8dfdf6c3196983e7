// Fuzz target: a request as the server reads it (request line, header
// fields, body). Whatever arrives, the request is refused (with the
// connection marked for closing) or read within its bounds.
#include <cstdlib>

#include "core/connector/connector.h"
#include "http/http.h"
#include "http_fuzz_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > HTTP_FUZZ_MAX) return 0;
    static connectorchild_t cc{};
    http_fuzz_feed feed(data, size);
    cc.FD = feed.fd();
    for (int n = 0; n < 4; n++) {
        int timeout = 0;
        http_request_t *req = http_read_requestline(&cc, &timeout);
        if (!req) break;
        deadline_t dl;
        deadline_init(10, &dl);
        bool stop = http_read_headers(req, &dl) != 0;
        if (stop && !req->forceclose) abort();
        if (!stop) {
            stop = http_readbody(req, &dl, cc.FD) != 0;
            if (stop && !req->forceclose) abort();
            if (vbuf_length(&req->data) > http_body_max) abort();
        }
        http_request_free(req);
        if (stop) break;
    }
    cc.FD = nullptr;
    return 0;
}
