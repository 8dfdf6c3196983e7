// Fuzz target: MIME documents from outside (mail, MM7, PAP bodies). The
// first byte picks the target character set (and the e-mail flag); the rest
// is the document. A parsed tree must write back as MIME.
#include <cstddef>
#include <cstdint>
#include <string>

#include "message/mimemail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const int flags[] = {0x10, 0x20, 0x40, 0x80, 0x84};
    int flag = flags[data[0] % 5];
    std::string doc(reinterpret_cast<const char *>(data + 1), size > 65537 ? 65536 : size - 1);
    mimemail_t *m = mime_parse(doc.c_str(), static_cast<int>(doc.size()), data[0] & 0x20 ? 10 : 0,
                               flag, nullptr);
    if (m == nullptr) return 0;
    if (pbuf_size(m->parts) > 0) {
        vbuf_t h, b, sep;
        vbuf_init0(&h);
        vbuf_init0(&b);
        vbuf_init0(&sep);
        vbuf_append(&sep, "f");
        mimeinfo_t info{0, &h, &b, &sep, nullptr};
        mime_encodepart(static_cast<mimepart_t *>(pbuf_getat(m->parts, 0)), &info);
        mime_countnamedleafs(m->parts);
        mime_findsmil(m->parts);
        vbuf_freeptr(&h);
        vbuf_freeptr(&b);
        vbuf_freeptr(&sep);
    }
    mimemail_free(m);
    return 0;
}
