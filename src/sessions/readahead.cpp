// readahead: answers held for the disk while a reader reads on. See
// readahead.h.
#include "sessions/readahead.h"

#include <string>
#include <utility>
#include <vector>

#include "core/queue/answerhold.h"
#include "core/connector/connector.h"
#include "foundation/io.h"

// One answer in its slot: encoded already, or made once the save ended.
struct held_reply_t {
    oppending_t *record = nullptr;
    readahead_make_t make = nullptr;
    void *arg = nullptr;
    void (*free_arg)(void *) = nullptr;
    readahead_outbox_t *outbox = nullptr;  // null: the writer's list
};

struct readahead_outbox_t {
    connectorthread_t *ct = nullptr;
    // The answers of the requests read, in request order, not yet handed
    // to the hold: the thread hands them on itself once their saves ended,
    // so that their entries are listed before the answers go out.
    std::vector<std::pair<answer_slot_t *, held_reply_t *>> held;
    // The made answers, in request order (filled on the thread, and with
    // nothing to write once the session ended).
    std::string bytes;
};

namespace {

// The outbox of the session the calling thread reads and writes for: set
// and read by that thread only.
thread_local readahead_outbox_t *t_outbox = nullptr;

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
        // On the outbox's thread (or, the session ended, on any).
        if (cc != nullptr && record != nullptr)
            box->bytes.append(vbuf_notnull(&record->vbuf),
                              static_cast<size_t>(vbuf_length(&record->vbuf)));
        oppending_free(record);
    } else if (cc != nullptr && record != nullptr) {
        cc_add_pending(cc, record, CSM_EVENT_DATA_TO_SEND);
    } else {
        oppending_free(record);
    }
    delete held;
}

// An outbox's answers wait in it until its thread hands them on; others go
// to the hold at once.
void hand_over(answer_slot_t *slot, held_reply_t *held) {
    if (t_outbox != nullptr && answer_slot_session(slot) == t_outbox->ct->cc) {
        held->outbox = t_outbox;
        t_outbox->held.emplace_back(slot, held);
        return;
    }
    answer_hold_answer(slot, held, write_held);
}

void hand_on(readahead_outbox_t *box) {
    std::vector<std::pair<answer_slot_t *, held_reply_t *>> held;
    held.swap(box->held);
    for (auto &[slot, reply] : held) answer_hold_answer(slot, reply, write_held);
}

}  // namespace

extern "C" {

answer_slot_t *readahead_slot(connectorthread_t *ct) {
    if (ct == nullptr || ct->answers == nullptr) return nullptr;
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
    auto *held = new held_reply_t;
    held->record = record;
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
    // Every slot is answered before the hold goes (it waits for them all);
    // what the saves still running make is dropped with the session.
    hand_on(box);
    answer_hold_free(box->ct->answers);
    box->ct->answers = nullptr;
    if (t_outbox == box) t_outbox = nullptr;
    delete box;
}

int readahead_outbox_size(readahead_outbox_t *box) {
    return box != nullptr ? static_cast<int>(box->held.size()) : 0;
}

int readahead_outbox_flush(readahead_outbox_t *box, connectorchild_t *cc) {
    if (box == nullptr || box->held.empty()) return 0;
    // Once every save ended, the hold hands each answer on in this very
    // call, on this thread: its entry is listed before the answer leaves,
    // so a request read after it finds the message.
    answer_hold_wait_saved(box->ct->answers);
    hand_on(box);
    std::string out;
    out.swap(box->bytes);
    if (out.empty()) return 0;
    // The write ends early when the peer stops reading and the session is
    // stopped (or the write time-out passes): see fd_set_stop.
    if (fd_write(cc->FD, out.data(), static_cast<int>(out.size())) == 0) return 0;
    // A peer left with part of an answer can no longer follow the stream:
    // nothing more is written on it, and the session ends.
    fd_abort(cc->FD);
    return -2;
}

}  // extern "C"
