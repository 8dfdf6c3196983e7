// Fuzz target: restoring masqueraded addresses from any text, and
// masquerading then restoring, which must give the input back. The first
// five bytes are the key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "policy/rewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    char key[6] = {};
    for (int i = 0; i < 5; i++) key[i] = data[i] != 0 ? static_cast<char>(data[i]) : 'k';
    std::string in(reinterpret_cast<const char *>(data + 5), size - 5 > 200 ? 200 : size - 5);
    int n = static_cast<int>(in.size());
    char out[512];
    int outlen = static_cast<int>(sizeof out);
    demasquerade(key, in.data(), n, out, &outlen);

    int room = 10 * ((n + 8) / 9) + 1;
    char masked[512];
    int mlen = room;
    if (masquerade(key, in.data(), n, masked, &mlen) != 0) return 0;
    if (mlen != room && n > 0) abort();
    char back[512];
    int blen = static_cast<int>(sizeof back);
    if (demasquerade(key, masked, mlen, back, &blen) != 0 || blen != n ||
        memcmp(back, in.data(), static_cast<size_t>(n)) != 0)
        abort();
    return 0;
}
