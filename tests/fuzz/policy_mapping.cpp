// Fuzz target: MAPPING files: read, then applied in both directions to a
// fixed text and to the file's own bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "policy/rewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static char path[] = "/tmp/fuzz_policy_mapping_XXXXXX";
    static int fd = mkstemp(path);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    mapping_t *m = mapping_load(path);
    if (m == nullptr) return 0;
    vbuf_t in, out;
    vbuf_init0(&in);
    vbuf_init0(&out);
    vbuf_append2(&in, "ABAB\"xyz\x01\xff", 11);
    for (int dir = 0; dir < 3; dir++) {
        mapping_apply(m, dir, &in, &out);
        vbuf_init(&out);
    }
    vbuf_init(&in);
    vbuf_append2(&in, data, static_cast<int>(size > 4096 ? 4096 : size));
    mapping_apply(m, MAPPINGTYPE_IN, &in, &out);
    vbuf_freeptr(&in);
    vbuf_freeptr(&out);
    mapping_free(m);
    return 0;
}
