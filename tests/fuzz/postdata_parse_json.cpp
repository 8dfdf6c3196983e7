// Fuzz target: JSON API parameters. Deep nesting is refused without
// recursion, and whatever parses yields only non-empty parameters.
#include <cstdlib>
#include <string>

#include "foundation/pbuf.h"
#include "http/postdata.h"
#include "message/qsp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int registry = qsp_init_options();
    (void)registry;
    if (size > 1 << 20) return 0;
    postdata_t *pd =
        postdata_parse_json(reinterpret_cast<const char *>(data), static_cast<int>(size));
    if (pd == nullptr) return 0;
    for (int i = 0; i < pbuf_size(pd->dests); i++)
        if (vbuf_length(static_cast<vbuf_t *>(pbuf_getat(pd->dests, i))) == 0) abort();
    for (int i = 0; i < pbuf_size(pd->entries); i++)
        if (vbuf_length(&static_cast<pdentry_t *>(pbuf_getat(pd->entries, i))->value) == 0) abort();
    postdata_free(pd);
    return 0;
}
