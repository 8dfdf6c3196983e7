// Fuzz target: a header block read from a connection. Beyond the sanitizers
// it checks the bounds every caller relies on.
#include <cstdlib>

#include "foundation/pbuf.h"
#include "foundation/rfc822.h"
#include "http_fuzz_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > HTTP_FUZZ_MAX) return 0;
    http_fuzz_feed feed(data, size);
    deadline_t dl;
    deadline_init(10, &dl);
    int rc = 0;
    pbuf_t *h = rfc822_readheaders2(feed.fd(), &dl, &rc);
    if (h && rc != 0) abort();
    if (pbuf_size(h) > RFC822_MAX_FIELDS) abort();
    for (int i = 0; i < pbuf_size(h); i++) {
        auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(h, i));
        if (vbuf_length(&f->key) + vbuf_length(&f->value) > RFC822_MAX_BLOCK) abort();
    }
    pbuf_free(h);
    return 0;
}
