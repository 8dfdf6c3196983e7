// Fuzz target: one received skein frame (op byte, fields, ME and PEER
// sub-fields, CREDIT records, nested encrypted data) at a node that trusts
// the peer the seeds pose as. The instance has no sockets: announced peers
// are never dialled.
#include <cstddef>
#include <cstdint>

#include "policy/skein.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    skein_t *sk = sk_init_offline(1, "127.0.0.1:7001");
    sk_contact(sk, "127.0.0.1:7002");
    sk_receive_frame(sk, data, size, "127.0.0.1");
    // The same frame once more: a replay.
    sk_receive_frame(sk, data, size, "127.0.0.1");
    sk_shutdown(&sk);
    return 0;
}
