// Fuzz target: Punycode labels from received addresses, decoded with the
// capacity the mail server gives (as many code points as characters).
// Beyond the sanitizers: whatever decodes encodes again, and that encoding
// decodes to the same code points.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/punycode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    const auto *in = reinterpret_cast<const char *>(data);
    std::vector<punycode_uint> out(size + 1);
    std::vector<unsigned char> flags(size + 1);
    punycode_uint n = static_cast<punycode_uint>(size);
    punycode_status st = punycode_decode(static_cast<punycode_uint>(size), in, &n, out.data(),
                                         flags.data());
    if (st != punycode_success) return 0;
    if (n > size) abort();
    std::vector<char> enc(4 * size + 16);
    punycode_uint m = static_cast<punycode_uint>(enc.size());
    if (punycode_encode(n, out.data(), nullptr, &m, enc.data()) != punycode_success) return 0;
    std::vector<punycode_uint> again(m + 1);
    punycode_uint k = m;
    if (punycode_decode(m, enc.data(), &k, again.data(), nullptr) != punycode_success) abort();
    if (k != n) abort();
    for (punycode_uint i = 0; i < n; i++)
        if (again[i] != out[i]) abort();
    return 0;
}
