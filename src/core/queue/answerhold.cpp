// answerhold: a session's answers that wait for the disk. See answerhold.h.
#include "core/queue/answerhold.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

struct answer_slot_t {
    answer_hold_t *hold;
    void *answer = nullptr;
    answer_write_t write = nullptr;
    bool answered = false;
    bool waiting = false;
    bool deferred = false;  // a save was left to it
    int result = 0;
    void (*publish)(void *) = nullptr;
    void *publish_arg = nullptr;
};

struct answer_hold_t {
    connectorchild_t *cc;
    std::mutex m;
    std::condition_variable idle;  // the hold is freed once nothing is left
    std::deque<answer_slot_t *> slots;
    // One thread at a time hands answers on, so that they leave in order;
    // another that finds more ready leaves them to it (`more`).
    bool releasing = false, more = false;
    // Slots taken off the front and not yet handed on: still the session's,
    // so that a reader waiting for its answers to leave does not end the
    // session between the two.
    int handing = 0;
    bool closed = false;
};

namespace {

thread_local answer_slot_t *t_current = nullptr;

bool ready(const answer_slot_t *s) {
    return s->answered && !s->waiting;
}

// Hands on every slot at the front that is ready, in order. Entered with
// the change that made a slot ready made under lk, so that a thread that
// leaves the handing-on to another touches the hold no more after it.
void release(answer_hold_t *h, std::unique_lock<std::mutex> &lk) {
    if (h->releasing) {
        h->more = true;
        return;
    }
    h->releasing = true;
    std::vector<answer_slot_t *> out;
    for (;;) {
        h->more = false;
        while (!h->slots.empty() && ready(h->slots.front())) {
            out.push_back(h->slots.front());
            h->slots.pop_front();
        }
        if (out.empty() && !h->more) break;
        connectorchild_t *cc = h->closed ? nullptr : h->cc;
        h->handing = static_cast<int>(out.size());
        lk.unlock();
        for (answer_slot_t *s : out) {
            if (s->answer != nullptr && s->write != nullptr) s->write(cc, s->answer, s->result);
            // Visible only now: its answer is with the writer.
            if (s->result == 0 && s->publish != nullptr) s->publish(s->publish_arg);
            delete s;
        }
        out.clear();
        lk.lock();
        h->handing = 0;
    }
    h->releasing = false;
    h->idle.notify_all();
}

}  // namespace

answer_hold_t *answer_hold_create(connectorchild_t *cc) {
    auto *h = new answer_hold_t;
    h->cc = cc;
    return h;
}

void answer_hold_free(answer_hold_t *h) {
    if (h == nullptr) return;
    std::unique_lock<std::mutex> lk(h->m);
    h->closed = true;
    release(h, lk);
    h->idle.wait(lk, [h] { return h->slots.empty() && !h->releasing; });
    lk.unlock();
    delete h;
}

int answer_hold_size(answer_hold_t *h) {
    if (h == nullptr) return 0;
    std::lock_guard<std::mutex> lk(h->m);
    return static_cast<int>(h->slots.size()) + h->handing;
}

void answer_hold_wait_saved(answer_hold_t *h) {
    if (h == nullptr) return;
    std::unique_lock<std::mutex> lk(h->m);
    // Every save's end hands on (or tries to) under m and then notifies idle.
    h->idle.wait(lk, [h] {
        return !h->releasing && std::none_of(h->slots.begin(), h->slots.end(),
                                             [](const answer_slot_t *s) { return s->waiting; });
    });
}

answer_slot_t *answer_hold_slot(answer_hold_t *h) {
    auto *s = new answer_slot_t;
    s->hold = h;
    std::lock_guard<std::mutex> lk(h->m);
    h->slots.push_back(s);
    return s;
}

void answer_slot_enter(answer_slot_t *slot) {
    t_current = slot;
}

void answer_slot_leave(void) {
    t_current = nullptr;
}

int answer_slot_deferred(answer_slot_t *slot) {
    std::lock_guard<std::mutex> lk(slot->hold->m);
    return slot->deferred ? 1 : 0;
}

void answer_hold_answer(answer_slot_t *slot, void *answer, answer_write_t write) {
    answer_hold_t *h = slot->hold;
    std::unique_lock<std::mutex> lk(h->m);
    slot->answer = answer;
    slot->write = write;
    slot->answered = true;
    release(h, lk);
}

answer_slot_t *answer_slot_take(void) {
    answer_slot_t *s = t_current;
    t_current = nullptr;
    return s;
}

connectorchild_t *answer_slot_session(answer_slot_t *slot) {
    return slot->hold->cc;
}

void answer_slot_wait(answer_slot_t *slot) {
    std::lock_guard<std::mutex> lk(slot->hold->m);
    slot->waiting = true;
    slot->deferred = true;
}

void answer_slot_unwait(answer_slot_t *slot) {
    std::lock_guard<std::mutex> lk(slot->hold->m);
    slot->waiting = false;
    slot->deferred = false;
    slot->hold->idle.notify_all();
}

void answer_slot_saved(answer_slot_t *slot, int result, void (*publish)(void *), void *arg) {
    answer_hold_t *h = slot->hold;
    std::unique_lock<std::mutex> lk(h->m);
    slot->waiting = false;
    slot->result = result;
    slot->publish = publish;
    slot->publish_arg = arg;
    release(h, lk);
}
