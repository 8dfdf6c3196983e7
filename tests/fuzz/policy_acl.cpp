// Fuzz target: black and white list files: read as a list of either kind,
// then asked for a few addresses of both kinds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "policy/acl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static char path[] = "/tmp/fuzz_policy_acl_XXXXXX";
    static int fd = mkstemp(path);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    static const char *addresses[] = {"", "4670", "467", "*", "a b", "[", "46?"};
    for (int type = 0; type < 2; type++) {
        acl_t *acl = acl_load(path, type);
        for (const char *a : addresses)
            for (int kind = 0; kind < 2; kind++) xacl_get(acl, a, kind);
        acl_destroy(acl);
    }
    return 0;
}
