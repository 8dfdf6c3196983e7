// Fuzz target: bytes a modem sends, read as result lines (from the reader's
// buffer, at every start up to 64 bytes in, and each line classified on its
// own) and as a +CMGL listing, line by line, with its PDU lines. Beyond the
// sanitizers it checks that a result text is always terminated within its
// field, that a station id fits its field, and that a listing never keeps
// more than its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocols/gsm/gsmmodem.h"
#include "protocols/modem/modem.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    FaxData *fd = fd_create();
    const int n = static_cast<int>(size);
    for (int off = 0; off <= n && off <= 64; off++) {
        mread_message_buf(fd, data + off, n - off, nullptr);
        check(memchr(fd->msgtxt, '\0', sizeof fd->msgtxt) != nullptr);
        check(memchr(fd->remote_id, '\0', sizeof fd->remote_id) != nullptr);
    }
    gsm_listing_t listing;
    const char *p = reinterpret_cast<const char *>(data);
    size_t start = 0;
    for (size_t i = 0; i <= size; i++) {
        if (i < size && data[i] != '\n') continue;
        std::string line(p + start, i - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        msg_parse(fd, line.data(), static_cast<int>(line.size()));
        check(memchr(fd->remote_id, '\0', sizeof fd->remote_id) != nullptr);
        if (gsm_listing_line(nullptr, &listing, line.c_str(), static_cast<int>(line.size())) != 0)
            break;
        start = i + 1;
    }
    check(static_cast<int>(listing.kept.size()) <= GSM_POLL_MAX);
    for (const auto &m : listing.kept) check(m.msglen == static_cast<int>(m.rawdata.size()));
    fd_free(fd);
    return 0;
}
