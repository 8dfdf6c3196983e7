// Fuzz target: messages from a script server. Beyond the sanitizers: a
// record the decoder gives encodes again, and that encoding decodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "plugins/wvi/cbor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::unique_ptr<wvi_data_t> d(wvi_deserialize(data, size));
    if (d == nullptr) return 0;
    std::string out;
    if (!wvi_serialize(d.get(), &out, 6)) abort();
    std::unique_ptr<wvi_data_t> again(wvi_deserialize(out.data(), out.size()));
    if (again == nullptr || (again->cmd & 0xFF) != (d->cmd & 0xFF) || again->result != d->result ||
        again->args.size() > d->args.size())
        abort();
    return 0;
}
