// readahead: answers held for the disk while a reader reads on. See
// readahead.h.
#include "sessions/readahead.h"

#include <condition_variable>
#include <mutex>
#include <string>

#include "core/answerhold.h"
#include "core/connector.h"
#include "foundation/io.h"

struct readahead_outbox_t {
    connectorthread_t *ct = nullptr;
    std::mutex m;
    std::condition_variable made;  // an answer joined bytes
    // Guarded by m: the made answers in request order, and the answers taken
    // that have not joined them yet.
    std::string bytes;
    int unwritten = 0;  // answers in bytes
    int waiting = 0;
};

namespace {

// The outbox of the session the calling thread reads and writes for: set
// by that thread, read only by it (the slots it takes and the answers it
// hands over carry the outbox from there).
thread_local readahead_outbox_t *t_outbox = nullptr;

readahead_outbox_t *outbox_of(const connectorthread_t *ct) {
    return t_outbox != nullptr && t_outbox->ct == ct ? t_outbox : nullptr;
}

// One answer in its slot: encoded already, or made once the save ended.
struct held_reply_t {
    oppending_t *record = nullptr;
    readahead_make_t make = nullptr;
    void *arg = nullptr;
    void (*free_arg)(void *) = nullptr;
    readahead_outbox_t *outbox = nullptr;  // null: the writer's list
};

// Called in request order by the hold, on the reader's or the store's
// thread: never writes to the connection itself (a peer that stops reading
// must not hold up the store), only lists the record for the writer or the
// outbox's thread.
void write_held(connectorchild_t *cc, void *answer, int result) {
    auto *held = static_cast<held_reply_t *>(answer);
    oppending_t *record = held->record;
    if (record == nullptr && held->make != nullptr) record = held->make(cc, held->arg, result);
    if (held->free_arg != nullptr) held->free_arg(held->arg);
    if (readahead_outbox_t *box = held->outbox) {
        std::lock_guard<std::mutex> lk(box->m);
        if (cc != nullptr && record != nullptr) {
            box->bytes.append(vbuf_notnull(&record->vbuf),
                              static_cast<size_t>(vbuf_length(&record->vbuf)));
            box->unwritten++;
        }
        box->waiting--;
        box->made.notify_all();
        oppending_free(record);
    } else if (cc != nullptr && record != nullptr) {
        cc_add_pending(cc, record, CSM_EVENT_DATA_TO_SEND);
    } else {
        oppending_free(record);
    }
    delete held;
}

void hand_over(answer_slot_t *slot, held_reply_t *held) {
    answer_hold_answer(slot, held, write_held);
}

}  // namespace

extern "C" {

answer_slot_t *readahead_slot(connectorthread_t *ct) {
    if (ct == nullptr || ct->answers == nullptr) return nullptr;
    if (readahead_outbox_t *box = outbox_of(ct)) {
        std::lock_guard<std::mutex> lk(box->m);
        box->waiting++;
    }
    return answer_hold_slot(ct->answers);
}

int readahead_received(answer_slot_t *slot, connectorchild_t *cc, QE *qe, qeid_t *id,
                       vbuf_t *status_info_text) {
    readahead_enter(slot);
    const int rc = connector_handle_received(cc, qe, id, status_info_text);
    readahead_leave();
    return rc;
}

void readahead_enter(answer_slot_t *slot) {
    if (slot != nullptr) answer_slot_enter(slot);
}

void readahead_leave(void) {
    answer_slot_leave();
}

int readahead_deferred(answer_slot_t *slot) {
    return slot != nullptr ? answer_slot_deferred(slot) : 0;
}

int readahead_reply(connectorthread_t *ct, answer_slot_t *slot, oppending_t *record) {
    if (slot == nullptr) return record != nullptr ? ct_add_pending(ct, record) : 0;
    readahead_outbox_t *box = outbox_of(ct);
    held_reply_t *held = nullptr;
    // An outbox counts every slot until its answer arrived, even an empty one.
    if (record != nullptr || box != nullptr) {
        held = new held_reply_t;
        held->record = record;
        held->outbox = box;
    }
    hand_over(slot, held);
    return 0;
}

void readahead_reply_later(answer_slot_t *slot, readahead_make_t make, void *arg,
                           void (*free_arg)(void *)) {
    if (slot == nullptr) {
        // No hold: nothing waits; the caller's maker was never needed.
        if (free_arg != nullptr) free_arg(arg);
        return;
    }
    auto *held = new held_reply_t;
    held->make = make;
    held->arg = arg;
    held->free_arg = free_arg;
    held->outbox = t_outbox;  // the thread's session's, as the slot is
    hand_over(slot, held);
}

readahead_outbox_t *readahead_outbox_create(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr || ct->answers != nullptr) return nullptr;
    auto *box = new readahead_outbox_t;
    box->ct = ct;
    ct->answers = answer_hold_create(ct->cc);
    t_outbox = box;
    return box;
}

void readahead_outbox_free(readahead_outbox_t *box) {
    if (box == nullptr) return;
    // Every answer still held is handed on (to nobody) before the box goes.
    answer_hold_free(box->ct->answers);
    box->ct->answers = nullptr;
    if (t_outbox == box) t_outbox = nullptr;
    delete box;
}

int readahead_outbox_size(readahead_outbox_t *box) {
    if (box == nullptr) return 0;
    std::lock_guard<std::mutex> lk(box->m);
    return box->waiting + box->unwritten;
}

int readahead_outbox_flush(readahead_outbox_t *box, connectorchild_t *cc) {
    if (box == nullptr) return 0;
    std::string out;
    {
        std::unique_lock<std::mutex> lk(box->m);
        box->made.wait(lk, [box] { return box->waiting == 0; });
        out.swap(box->bytes);
        box->unwritten = 0;
    }
    if (out.empty()) return 0;
    return fd_write(cc->FD, out.data(), static_cast<int>(out.size())) == 0 ? 0 : -2;
}

}  // extern "C"
