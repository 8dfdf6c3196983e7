// Fuzz target: USERS files: loaded into a user holder, then asked for a
// login, a source-address check, an AUTHIP login and a reload over the same
// users.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "policy/accesstype.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static char path[] = "/tmp/fuzz_policy_users_XXXXXX";
    static int fd = mkstemp(path);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    auh_t *auh = nullptr;
    accessuserholder_load(&auh, "fuzz", path);
    accessuser_t *au = nullptr;
    if (accessuserholder_check(auh, "alice", "secret", "f", "fuzz", "127.0.0.1", &au) == 0 &&
        au != nullptr) {
        vbuf_t source;
        vbuf_init0(&source);
        vbuf_append(&source, "C");
        au_validate_source(au, &source);
        vbuf_freeptr(&source);
        accessuserholder_release(auh, au, "f");
    }
    au = accessuserholder_autologin(auh, "10.0.0.5", 2775);
    accessuserholder_load(&auh, "fuzz", path);  // a reload retires a user with a session
    if (au != nullptr) accessuserholder_release(auh, au, "f");
    accessuserholder_free(auh);
    return 0;
}
