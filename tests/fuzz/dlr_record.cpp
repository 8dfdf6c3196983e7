// Fuzz target: a stored delivery-report record as a damaged file may hold it.
// Byte 0 is the length of the key (the record's id), then the key, then the
// value. Beyond the sanitizers it checks what the store relies on: what
// decodes packs into a record that decodes again to the same bytes, and a
// decoded record can be indexed, found by its id and removed again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "message/qsp.h"
#include "core/receipt/dlr.h"
#include "store/storage.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

std::string pack(const dlr_t *d) {
    vbuf_t vb;
    vbuf_init0(&vb);
    storage_pack_dlr(&vb, d);
    std::string s(vb.ptr ? vb.ptr : "", static_cast<size_t>(vb.len));
    vbuf_freeptr(&vb);
    return s;
}

// An exact-sized copy, so a read past the end is caught.
struct Exact {
    char *p;
    int len;
    Exact(const void *data, size_t size) : p(static_cast<char *>(malloc(size ? size : 1))) {
        if (size) memcpy(p, data, size);
        len = static_cast<int>(size);
    }
    ~Exact() { free(p); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        qsp_init_options();
        dlr_init();  // records in memory only
        return true;
    }();
    (void)once;
    if (size < 1) return 0;
    size_t keylen = data[0] % 16;
    if (size < 1 + keylen) return 0;
    std::string id(reinterpret_cast<const char *>(data + 1), keylen);
    if (id.empty() || id.find('\0') != std::string::npos) id = "x";
    Exact value(data + 1 + keylen, size - 1 - keylen);
    dlr_t *d = dlr_create();
    if (storage_unpack_dlr(d, value.p, value.len) != 0) {
        dlr_free(d);
        return 0;
    }
    const std::string first = pack(d);
    dlr_t *back = dlr_create();
    Exact again(first.data(), first.size());
    check(storage_unpack_dlr(back, again.p, again.len) == 0);
    check(pack(back) == first);
    dlr_free(back);
    // Into the indexes as a load would put it, then out again.
    d->id = strdup(id.c_str());
    d->flags &= ~DLRF_REMOVE;
    dlr_cache_from_load(d);
    dlr_t *found = dlr_extractbyid(id.c_str());
    check(found != nullptr);
    dlr_remove(found);
    dlr_release(found);
    check(dlr_extractbyid(id.c_str()) == nullptr);
    check(dlr_count_all() == 0);
    return 0;
}
