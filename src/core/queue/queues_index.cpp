// queues_index: the entries of a connector's list by their id and by the
// client's reference (MESSAGEIDIN), kept beside the list, so that a query,
// cancel, delete or replace finds its entry without walking a queue of a
// million entries under the queue lock.
//
// The list tells the index of every entry that enters or leaves it, under
// the list's own mutex, which therefore guards the index as well; a search
// picks its entry from the index and takes it out under that same mutex, so
// no instance can take (and free) it in between. An entry's keys are kept
// as they were when it entered: its id or reference changing while it is
// listed cannot leave a pointer to it behind. The index also counts the
// entries of every list it files, for the total queue size, and with them
// those held out of a list: a new entry whose save is under way, and one an
// instance took out to send until it is written to the peer (it goes back
// to a list when it cannot be sent), or a reroute took out until it is
// listed again. Freeing a held entry takes it out of the count. In the same
// way an entry that a router or a move back reserved a connector's room for
// (QE::room_at) gives that room back when a list files it or it is freed,
// wherever it went meanwhile.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/queue/queues.h"

namespace {

struct keys_t {
    size_t id;
    size_t ref;
    bool has_ref;
};

struct queue_index_t {
    std::unordered_multimap<size_t, QE *> by_id, by_ref;
    std::unordered_map<QE *, keys_t> keys;
};

}  // namespace

// What queue_index_forget took out of an index.
struct queue_index_tables_t : queue_index_t {};

namespace {

// Entries filed in every index and those held out of one: what every
// queue holds, kept as entries come and go, so that the total queue size is
// read at any moment without walking a list. One counter, so that an entry
// on its way into a list, out of one or back is never missed or counted
// twice by a reader between two counts.
std::atomic<int> filed{0};

// Set while the thread takes entries out of a list that stay counted.
thread_local bool t_taking = false;

size_t text_hash(const char *text) {
    return std::hash<std::string_view>{}(std::string_view(text != nullptr ? text : ""));
}

void erase_one(std::unordered_multimap<size_t, QE *> &m, size_t key, QE *qe) {
    auto [from, to] = m.equal_range(key);
    for (auto it = from; it != to; ++it)
        if (it->second == qe) {
            m.erase(it);
            return;
        }
}

void index_hook(void *ctx, void *item, int event) {
    auto *ix = static_cast<queue_index_t *>(ctx);
    if (event == LIST_GONE) {
        filed -= static_cast<int>(ix->keys.size());
        delete ix;
        return;
    }
    auto *qe = static_cast<QE *>(item);
    if (event == LIST_ITEM_ADDED) {
        // Under the list's mutex, after the insert: a room test, which reads
        // the reservations before the lists, counts the entry twice for a
        // moment rather than not at all.
        queue_index_room(qe, nullptr);
        const char *ref = qe_option_get(qe, QSP_KW_MESSAGEIDIN);
        const keys_t k{text_hash(qe_id_s(qe)), text_hash(ref), ref != nullptr};
        if (!ix->keys.emplace(qe, k).second) return;
        if (qe->held_out != 0)
            qe->held_out = 0;  // counted while it was held
        else
            filed++;
        ix->by_id.emplace(k.id, qe);
        if (k.has_ref) ix->by_ref.emplace(k.ref, qe);
        return;
    }
    auto it = ix->keys.find(qe);
    if (it == ix->keys.end()) return;
    erase_one(ix->by_id, it->second.id, qe);
    if (it->second.has_ref) erase_one(ix->by_ref, it->second.ref, qe);
    ix->keys.erase(it);
    if (t_taking)
        qe->held_out = 1;
    else
        filed--;
}

struct pick_arg_t {
    const char *text;
    bool by_ref;
    list_compare_func_t pred;
    const void *arg;
};

// The first entry in queue order among those filed under the text that the
// predicate accepts (it also tells a hash's other texts apart).
void *pick(void *ctx, const void *arg) {
    auto *ix = static_cast<queue_index_t *>(ctx);
    auto *a = static_cast<const pick_arg_t *>(arg);
    auto [from, to] = (a->by_ref ? ix->by_ref : ix->by_id).equal_range(text_hash(a->text));
    std::vector<QE *> found;
    for (auto it = from; it != to; ++it) found.push_back(it->second);
    std::sort(found.begin(), found.end(),
              [](const QE *x, const QE *y) { return queuecompare(x, y) < 0; });
    for (QE *qe : found)
        if (a->pred(qe, a->arg) != 0) return qe;
    return nullptr;
}

// An entry freed while the queues still count it.
void entry_freed(QE *qe) {
    queue_index_release(qe);
    queue_index_room(qe, nullptr);
}

}  // namespace

extern "C" {

void queue_index_attach(list_t *l) {
    qe_set_held_release(entry_freed);
    list_set_item_hook(l, index_hook, new queue_index_t);
}

void queue_index_taking(int on) {
    t_taking = on != 0;
}

void queue_index_hold(QE *qe) {
    if (qe == nullptr || qe->held_out != 0) return;
    qe_set_held_release(entry_freed);
    qe->held_out = 1;
    filed++;
}

void queue_index_release(QE *qe) {
    if (qe == nullptr || qe->held_out == 0) return;
    qe->held_out = 0;
    filed--;
}

void queue_index_room(QE *qe, connector_t *connector) {
    if (qe == nullptr) return;
    if (qe->room_at != nullptr) connector_room_release(qe->room_at);
    qe->room_at = connector;
    if (connector != nullptr) qe_set_held_release(entry_freed);
}

void queue_index_written(QE *qe) {
    if (qe == nullptr) return;
    queue_index_release(qe);
    for (int i = 0; i < pbuf_size(qe->parts); i++)
        queue_index_release(static_cast<QE *>(pbuf_getat(qe->parts, i)));
}

queue_index_tables_t *queue_index_forget(list_t *l) {
    if (l == nullptr || l->item_hook != index_hook) return nullptr;
    auto *ix = static_cast<queue_index_t *>(l->item_hook_ctx);
    filed -= static_cast<int>(ix->keys.size());
    // The index goes on with fresh tables, not emptied ones: a removal's
    // look-up then meets a few buckets, not the million a full queue
    // spread its entries over.
    auto *old = new queue_index_tables_t;
    old->by_id.swap(ix->by_id);
    old->by_ref.swap(ix->by_ref);
    old->keys.swap(ix->keys);
    return old;
}

void queue_index_tables_free(queue_index_tables_t *tables) {
    delete tables;
}

int queue_index_entries(void) {
    return filed.load();
}

QE *queue_index_extract(list_t *l, const char *text, int by_ref, list_compare_func_t pred,
                        const void *arg) {
    if (l == nullptr || text == nullptr || pred == nullptr) return nullptr;
    const pick_arg_t a{text, by_ref != 0, pred, arg};
    return static_cast<QE *>(list_extract_picked(l, pick, &a));
}

}  // extern "C"
