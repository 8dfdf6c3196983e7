// Typed addresses: creation and release.
#include "message/address.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int32_t ADDRTYPE_PN = 1;  // a phone number until told otherwise

[[noreturn]] void out_of_memory(const char *func) {
    fprintf(stderr, "%s: out of memory\n", func);
    abort();
}

}  // namespace

// The memory comes from malloc and starts indeterminate, so each member gets its value here; a
// field added to address_t needs its own line.
extern "C" address_t *address_create(void) {
    auto *a = static_cast<address_t *>(malloc(sizeof(address_t)));
    if (a == nullptr) out_of_memory(__func__);
    a->msgtype = -1;
    a->addrtype = ADDRTYPE_PN;
    a->dlr = -1;
    vbuf_init0(&a->orig);
    vbuf_init0(&a->formatted);
    return a;
}

// Releases both texts before the record that holds them. Null is accepted, which lets
// address_free_ptr pass on a pointer it has already cleared.
extern "C" void address_free(address_t *address) {
    if (address == nullptr) return;
    vbuf_freeptr(&address->orig);
    vbuf_freeptr(&address->formatted);
    free(address);
}

extern "C" void address_free_ptr(address_t **paddress) {
    if (paddress == nullptr) return;
    address_free(*paddress);
    *paddress = nullptr;
}
