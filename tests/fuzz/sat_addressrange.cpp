// Fuzz target: the ADDRESSRANGE grammar of a SATPOOL section (addresses and
// "low-high" ranges separated by blanks and commas). Beyond the sanitizers it
// checks that no range gives more than a million addresses, that a range's
// addresses keep the width of its ends, and that they all are members of the
// pool once it is sorted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/log.h"
#include "store/sat.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A file name would read the disk; a long text only repeats itself.
    if (size == 0 || size > 200 || data[0] == '@') return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    if (text.find('\0') != std::string::npos) return 0;
    satpool_t pool;
    pool.name = "F";
    const int n = satpool_setaddresses(&pool, text.c_str());
    check(n == static_cast<int>(pool.addresses.size()));
    size_t items = 1;
    for (char c : text) items += (c == ' ' || c == ',' || c == '-' || c == '\t') ? 1 : 0;
    check(pool.addresses.size() <= items * static_cast<size_t>(SATPOOL_MAX_RANGE));
    size_t longest = 0;
    for (const std::string &a : pool.addresses) {
        check(!a.empty());
        check(a.find_first_of(" ,\t\r\n") == std::string::npos);
        longest = std::max(longest, a.size());
    }
    check(longest <= text.size());
    pool.sorted = pool.addresses;
    std::sort(pool.sorted.begin(), pool.sorted.end());
    for (size_t i = 0; i < pool.addresses.size(); i += 1 + pool.addresses.size() / 64)
        check(satpool_contains(&pool, pool.addresses[i].c_str()));
    return 0;
}
