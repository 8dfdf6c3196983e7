// mimemail: see mimemail.h.
#include "message/mimemail.h"

#include <cstdlib>

extern "C" {

void mimepart_free(mimepart_t *part) {
    if (part == nullptr) return;
    free(part->content_type);
    free(part->name);
    vbuf_freeptr(&part->body);
    pbuf_free(part->parts);
    free(part);
}

void mimepart_free_void(void *part) {
    mimepart_free(static_cast<mimepart_t *>(part));
}

mimemail_t *mime_parse2(const char *, int, int, int, int, const char *, int) {
    return nullptr;
}

void mimemail_free_ptr(mimemail_t **mail) {
    if (mail == nullptr || *mail == nullptr) return;
    vbuf_freeptr(&(*mail)->body);
    free(*mail);
    *mail = nullptr;
}

}  // extern "C"
