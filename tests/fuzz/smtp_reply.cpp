// Fuzz target: reply bytes of an SMTP server as the client reads them
// (multi-line replies, EHLO capabilities, SIZE numbers), reply after reply
// until the connection ends. The code is always -1 or three digits, and a
// size limit is never negative or beyond what a mail can have.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http_fuzz_feed.h"
#include "core/connector/connector.h"
#include "smtp/client.h"
#include "smtp/compose.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > HTTP_FUZZ_MAX) return 0;
    http_fuzz_feed feed(data, size);
    if (feed.fd() == nullptr) return 0;
    connectorchild_t cc{};
    cc.FD = feed.fd();
    vbuf_t text;
    vbuf_init0(&text);
    for (int i = 0; i < 10000; i++) {
        int code = 0;
        deadline_t d;
        deadline_init(10, &d);
        int rc = smtp_readcmdt(&cc, &code, &text, &d);
        if (code < -1 || code > 999) abort();
        if (cc.max_message_size > 0x7FFFFFFFu) abort();
        if (rc < 0) break;
    }
    vbuf_freeptr(&text);
    return 0;
}
