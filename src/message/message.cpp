// Message records: creation with the initial values and release.
#include "message/message.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void out_of_memory(const char *func) {
    fprintf(stderr, "%s: out of memory\n", func);
    abort();
}

// Pointers to members, so that message_create and message_destroy walk the same texts. A vbuf_t
// added to message_t must be listed here, or it is neither initialised nor released.
vbuf_t message_t::*const TEXTS[] = {
    &message_t::sourceaddr, &message_t::destaddr,     &message_t::message, &message_t::udh,
    &message_t::keyword,    &message_t::messageid_in, &message_t::username};

}  // namespace

extern "C" message_t *message_create(void) {
    // calloc already gives null pointers and zero numbers, so the assignments below cover only the
    // fields whose unset value is not 0.
    auto *m = static_cast<message_t *>(calloc(1, sizeof(message_t)));
    if (m == nullptr) out_of_memory(__func__);
    m->concatsmsmax = -1;
    m->concatsmsref = -1;
    m->concatsmsseq = -1;
    m->destaddr_npi = -1;
    m->destaddr_ton = -1;
    m->destport = -1;
    m->sourceaddr_npi = -1;
    m->sourceaddr_ton = -1;
    m->sourceport = -1;
    m->status = QSP_STATUS_NOTSET;
    m->vp = MESSAGE_VP_NONE;
    qsp_oh_init(&m->oh, MESSAGE_OPTIONS_ROOM);
    for (auto field : TEXTS) vbuf_init0(&(m->*field));
    return m;
}

extern "C" void message_destroy(message_t *message) {
    if (message == nullptr) return;
    // Plain free, so these three strings must come from malloc or strdup.
    free(message->id);
    free(message->receipt);
    free(message->itemid);
    message->id = message->receipt = message->itemid = nullptr;
    qsp_oh_destroy(&message->oh);
    pbuf_free_ptr(&message->pdus);
    for (auto field : TEXTS) {
        vbuf_freeptr(&(message->*field));
        // Initialised again after the release, so the record can be filled anew or destroyed
        // twice.
        vbuf_init0(&(message->*field));
    }
    // Neither is ours: the entry has its owner, the body belongs to the MMS.
    message->qe = nullptr;
    message->mmsbody = nullptr;
}

// The contents go first, since free alone would release the record and lose the texts, options and
// PDUs it owns.
extern "C" void message_free(message_t *message) {
    if (message == nullptr) return;
    message_destroy(message);
    free(message);
}

extern "C" void message_free_ptr(message_t **pmessage) {
    if (pmessage == nullptr) return;
    message_free(*pmessage);
    *pmessage = nullptr;
}
