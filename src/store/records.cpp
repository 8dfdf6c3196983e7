// Life cycle of the record types whose stores come later: status records,
// keyword-store entries and SAT entries.
#include <cstdlib>
#include <initializer_list>

#include "foundation/lock.h"
#include "store/kwstore.h"
#include "store/qeinfo.h"
#include "store/sat.h"

extern "C" {

// Creates and releases three record types in matching pairs. A create hands out zeroed memory, so
// pointer members start as null, and a free accepts a null record and releases the members before
// the record that holds them.
qeinfo_t *qeinfo_create(void) {
    return static_cast<qeinfo_t *>(zuv_calloc(1, sizeof(qeinfo_t)));
}

void qeinfo_free(qeinfo_t *qeinfo) {
    if (!qeinfo) return;
    vbuf_destroy(qeinfo->username);
    zuv_free(qeinfo);
}

kwentry_t *kwentry_create(void) {
    auto *e = static_cast<kwentry_t *>(zuv_calloc(1, sizeof(kwentry_t)));
    // Both buffers are embedded in the entry, so they are set up in place here and emptied with
    // vbuf_freeptr later; only the entry itself is one allocation.
    vbuf_init0(&e->key);
    vbuf_init0(&e->qeid_s);
    return e;
}

void kwentry_free(kwentry_t *entry) {
    if (!entry) return;
    vbuf_freeptr(&entry->key);
    vbuf_freeptr(&entry->qeid_s);
    // These go through plain free, so whoever fills them must use malloc or strdup memory. Unset
    // ones are still null, which free ignores.
    for (char *s : {entry->source_in, entry->dest_in, entry->source_out, entry->dest_out, entry->kw,
                    entry->kw_out, entry->user})
        free(s);
    zuv_free(entry);
}

satentry_t *satentry_create(void) {
    return static_cast<satentry_t *>(zuv_calloc(1, sizeof(satentry_t)));
}

void satentry_free(satentry_t *entry) {
    if (!entry) return;
    // The entry owns these buffers, so no pointer to one may be used after this call.
    for (vbuf_t *vb : {entry->sourceaddr, entry->sat_sourceaddr, entry->reference, entry->username,
                       entry->route, entry->messageid, entry->references, entry->origmessage,
                       entry->sourcefullname, entry->destfullname, entry->subject, entry->destaddr,
                       entry->filename})
        vbuf_destroy(vb);
    zuv_free(entry);
}

}  // extern "C"
