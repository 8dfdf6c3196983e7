// Fuzz target: user data headers from the network, in the GSM and the CDMA
// form. Beyond the sanitizers it checks what callers rely on: a parse
// consumes exactly the header it reports, the header it gives generates bytes
// that parse again to the same header, and udh_length agrees with them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "message/udh.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

std::string generated(const udh_t *udh) {
    vbuf_t vb;
    vbuf_init0(&vb);
    udh_generate(udh, &vb);
    std::string out(vb.ptr, vb.len);
    vbuf_freeptr(&vb);
    return out;
}

void gsm(const uint8_t *data, int size) {
    int consumed = -1;
    udh_t *udh = udh_parse(nullptr, data, &consumed, size);
    if (udh == nullptr) {
        check(consumed == 0 || (consumed == data[0] + 1 && consumed <= size));
        return;
    }
    check(size > 0 && consumed == data[0] + 1 && consumed <= size);
    const std::string out = generated(udh);
    check(static_cast<int>(out.size()) == udh_length(udh));
    check(out.size() <= static_cast<size_t>(UDH_MAXLEN));
    if (!out.empty()) {
        // What the gateway writes, it must read back unchanged.
        int again = -1;
        udh_t *copy = udh_parse(nullptr, out.data(), &again, static_cast<int>(out.size()));
        check(copy != nullptr && again == static_cast<int>(out.size()));
        check(generated(copy) == out);
        udh_free(copy);
    }
    // Parsing into the header it already is, as a queue entry does.
    udh = udh_parse(udh, data, &consumed, size);
    check(udh != nullptr);
    udh_t *dup = udh_duplicate(udh);
    check(generated(dup) == out);
    udh_free(dup);
    udh_free(udh);
}

void cdma(const uint8_t *data, int size) {
    for (int seq : {1, 2}) {
        udh_t *udh = udh_create(0);
        udh->concatseq = seq;
        int consumed = -1;
        udh = udh_parse_cdma(udh, data, &consumed, size, 1);
        if (udh == nullptr) {
            check(size <= 3 && consumed == 0);
            continue;
        }
        check(consumed == (seq == 1 ? 4 : 0));
        vbuf_t vb;
        vbuf_init0(&vb);
        udh_generate_cdma(udh, &vb);
        if (seq == 1) check(vb.len == 4 && memcmp(vb.ptr, data, 4) == 0);
        vbuf_freeptr(&vb);
        udh_free(udh);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int n = size > 4096 ? 4096 : static_cast<int>(size);
    gsm(data, n);
    cdma(data, n);
    return 0;
}
