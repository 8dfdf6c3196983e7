// Fuzz target: form-encoded API parameters. Every destination and entry is
// non-empty, and a form key never runs past its bound.
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/pbuf.h"
#include "http/postdata.h"
#include "message/qsp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int registry = qsp_init_options();
    (void)registry;
    std::string text(reinterpret_cast<const char *>(data), size);
    postdata_t *pd = postdata_parse(text.c_str());
    if (pd == nullptr) abort();
    for (int i = 0; i < pbuf_size(pd->dests); i++)
        if (vbuf_length(static_cast<vbuf_t *>(pbuf_getat(pd->dests, i))) == 0) abort();
    for (int i = 0; i < pbuf_size(pd->entries); i++) {
        auto *e = static_cast<pdentry_t *>(pbuf_getat(pd->entries, i));
        if (vbuf_length(&e->value) == 0) abort();
        if (e->key == nullptr && (e->keyname == nullptr || strlen(e->keyname) == 0 ||
                                  strlen(e->keyname) > POSTDATA_KEY_MAX))
            abort();
    }
    postdata_free(pd);
    return 0;
}
