// Fuzz target: addresses in URL form, alternatives included, and a walk over
// them through the breakers.
#include <cstdlib>
#include <string>

#include "foundation/pbuf.h"
#include "foundation/url.h"

namespace {
int fails(url_t *, void *) {
    return -1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    url_t *u = url_create(text.c_str());
    if (!u) return 0;
    if (vbuf_length(&u->path) == 0) abort();
    url_perform(u, fails, nullptr);
    url_free(u);
    return 0;
}
