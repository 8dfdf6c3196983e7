// Fuzz target: a per-message report-record spool file ("dlr-<id>.dat") as a
// damaged file may hold it. Byte 0 is the length of the file name, then the
// name, then the content. Beyond the sanitizers it checks that the fields
// it sets hold no runtime flags and that the record can be indexed, found by
// its id and removed again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/receipt/dlr.h"
#include "message/qsp.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        qsp_init_options();
        dlr_init();  // records in memory only
        return true;
    }();
    (void)once;
    if (size == 0) return 0;
    size_t namelen = data[0] < size - 1 ? data[0] : size - 1;
    std::string name(reinterpret_cast<const char *>(data + 1), namelen);
    const uint8_t *body = data + 1 + namelen;
    size_t len = size - 1 - namelen;
    void *copy = malloc(len ? len : 1);
    if (len) memcpy(copy, body, len);
    FILE *fp = fmemopen(copy, len ? len : 1, "r");
    if (fp == nullptr) {
        free(copy);
        return 0;
    }
    if (len == 0) fgetc(fp);
    dlr_t *d = dlr_create();
    dlr_read_fields(d, fp);
    fclose(fp);
    free(copy);
    check((d->flags & (DLRF_REMOVE | DLRF_STORED | DLRF_DIRTY)) == 0);
    std::string id = dlr_id_of_filename(name.c_str());
    if (id.empty() || id.find('\0') != std::string::npos) {
        dlr_free(d);
        return 0;
    }
    d->id = strdup(id.c_str());
    dlr_save(d);
    dlr_t *found = dlr_extractbyid(id.c_str());
    check(found == d);
    dlr_remove(found);  // busy: marked, then gone at its release
    dlr_release(found);
    check(dlr_extractbyid(id.c_str()) == nullptr);
    return 0;
}
