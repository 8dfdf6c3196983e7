// flood: see flood.h.
#include "policy/flood.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/unitvalue.h"

namespace {

// Needs no null checks because the list is circular through the head. The entry is left pointing
// at itself, so its old neighbours must be read before this call.
void unlink(flood_entry_t *e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->prev = e->next = e;
}

// Appends at the end (most recently used).
void append(flood_t *f, flood_entry_t *e) {
    e->prev = f->head.prev;
    e->next = &f->head;
    f->head.prev->next = e;
    f->head.prev = e;
}

// Releases only the memory; the caller must already have taken the entry out of the map and list,
// or be discarding both.
void entry_free(flood_entry_t *e) {
    free(e->times);
    delete e;
}

// next_ix is the slot written next, so the newest time lies just before it; adding count keeps the
// index from going negative when next_ix is 0.
time_t newest_of(const flood_t *f, const flood_entry_t *e) {
    return e->times[(e->next_ix + f->count - 1) % f->count];
}

// Called with the filter's lock held.
void flood_trim(flood_t *f, time_t now) {
    if (now == f->last_trim) return;
    const long before = static_cast<long>(f->map.size());
    xlog(XLOG_DEBUG, flood_msg::EXAMINING, __func__, before);
    int removed = 0;
    for (flood_entry_t *e = f->head.next; e != &f->head;) {
        const time_t newest = newest_of(f, e);
        // The list is ordered by last use, so the first entry still young enough ends the scan.
        // The entry flood_check has just appended carries the time now and stays.
        if (newest == 0 || now - newest <= f->interval + 1) break;
        flood_entry_t *next = e->next;
        unlink(e);
        // The key is read from the entry itself, so the erase must come before the free.
        f->map.erase(e->key);
        entry_free(e);
        removed++;
        e = next;
    }
    f->last_trim = now;
    if (removed > 0)
        xlog(XLOG_PROFILING | XLOG_INFO, "trimming flood filter, removed %d of %ld entries\n",
             removed, before);
}

}  // namespace

extern "C" {

flood_t *flood_from_string(const char *str) {
    xlog(XLOG_DEBUG2, flood_msg::PARSE, __func__, str != nullptr ? str : "");
    int64_t values[2] = {0, 0};
    int count = 0;
    char unit = 0;
    // Both parts are required: digits must follow the colon.
    const char *colon = str != nullptr ? strchr(str, ':') : nullptr;
    if (colon == nullptr || strpbrk(colon, "0123456789") == nullptr ||
        dynconf_parse_rotate_values("FLOOD", str, values, &count, &unit) != 0 || count != 2)
        return nullptr;
    const int64_t interval = values[0] * dynconf_time_unit(unit);
    // The count must stay below INT32_MAX because one is added to it for the ring size.
    if (values[0] > INT32_MAX || interval > INT32_MAX || values[1] >= INT32_MAX) return nullptr;
    auto *f = new flood_t();
    f->interval = static_cast<int>(interval);
    f->count = static_cast<int>(values[1]) + 1;
    f->lock = mutex_create();
    f->head.key = "head";
    // An empty list is the head linked to itself, which is also where each walk stops.
    f->head.prev = f->head.next = &f->head;
    xlog(XLOG_DEBUG, flood_msg::ALLOW, __func__, static_cast<long>(values[1]), f->interval);
    return f;
}

void flood_free(flood_t *flood) {
    if (flood == nullptr) return;
    for (auto &kv : flood->map) entry_free(kv.second);
    mutex_destroy(flood->lock);
    delete flood;
}

// Every message is recorded, including one that floods, so a sender who keeps going stays refused.
int flood_check(flood_t *f, const char *destaddr, time_t now) {
    if (f == nullptr || destaddr == nullptr) return 0;
    mutex_lock(f->lock);
    flood_entry_t *e;
    auto it = f->map.find(destaddr);
    if (it != f->map.end()) {
        e = it->second;
        unlink(e);
    } else {
        e = new flood_entry_t();
        e->key = destaddr;
        e->times = static_cast<time_t *>(calloc(static_cast<size_t>(f->count), sizeof(time_t)));
        f->map.emplace(e->key, e);
    }
    e->times[e->next_ix] = now;
    e->next_ix = (e->next_ix + 1) % f->count;
    // After the advance, next_ix names the slot to be overwritten next, which holds the oldest
    // time or 0. With count 2 (ring of 3) and interval 60, messages at 100, 110 and 120 compare
    // the third with 100: 20 < 60, so it floods. Had the third come at 160, the difference of 60
    // would pass.
    const time_t oldest = e->times[e->next_ix];
    append(f, e);
    flood_trim(f, now);
    mutex_unlock(f->lock);
    // An empty slot is no message: a ring that is not full never floods.
    return oldest != 0 && now - oldest < f->interval ? 1 : 0;
}

// On an intact list all three numbers agree; the head is not counted.
void flood_get_count(flood_t *f, long *mapcount, int *nextcount, int *prevcount) {
    if (f == nullptr) return;
    mutex_lock(f->lock);
    int fwd = 0, back = 0;
    for (flood_entry_t *e = f->head.next; e != &f->head; e = e->next) {
        xlog(XLOG_DEBUG2, flood_msg::FORWARD, __func__, e->key.c_str());
        fwd++;
        // A self-linked entry would otherwise keep this loop running forever with the lock held.
        if (e->next == e) {
            xlog(XLOG_DEBUG2, flood_msg::SELF_FORWARD, __func__);
            break;
        }
    }
    for (flood_entry_t *e = f->head.prev; e != &f->head; e = e->prev) {
        xlog(XLOG_DEBUG2, flood_msg::BACKWARD, __func__, e->key.c_str());
        back++;
        if (e->prev == e) {
            xlog(XLOG_DEBUG2, flood_msg::SELF_BACK, __func__);
            break;
        }
    }
    const long n = static_cast<long>(f->map.size());
    mutex_unlock(f->lock);
    xlog(XLOG_DEBUG2, flood_msg::COUNTS, __func__, n, fwd, back);
    if (mapcount != nullptr) *mapcount = n;
    if (nextcount != nullptr) *nextcount = fwd;
    if (prevcount != nullptr) *prevcount = back;
}

}  // extern "C"
