// qestore_group: group commit of the queue-entry store. See qestore_group.h.
#include "store/qestore_group.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

qe_group_limits_t qe_group_limits = QE_GROUP_DEFAULT_LIMITS;
qe_group_observer_t qe_group_observer = nullptr;
std::atomic<void (*)(void)> qe_group_after_completions{nullptr};

namespace {

using clock_type = std::chrono::steady_clock;

std::mutex companions_lock;  // guards companions; a leaf
std::vector<qe_group_companion_t> companions;

// What a save hears when its group's companions could not be synced.
constexpr const char *COMPANIONS_FAILED =
    "a store written with the message (its receipt record or charge) could not be synced";

std::atomic<int> waiting_saves{0};

struct entry_t {
    const char *key;  // a put's key and value stay with its waiting saver
    size_t keylen;
    const char *value;
    size_t valuelen;
    // A removal's key, or a put's that does not wait, with its value: their
    // callers do not wait.
    std::string owned_key, owned_value;
    bool owned_put = false;
    // A put that waits without blocking: its completion (owned_put is set).
    qe_group_done_t done = nullptr;
    void *done_arg = nullptr;
    // A removal written only after the companions' sync.
    bool after_sync = false;
};

struct batch_t {
    uint64_t seq = 0;
    // Not a vector: a large group regrown by doubling frees big blocks,
    // and each such free makes malloc consolidate its whole fast cache.
    std::deque<entry_t> entries;
    size_t puts = 0, others = 0, bytes = 0;
    bool led = false;  // a saver leads it (else only removals so far)
    // The group's own thread leads it (it holds saves that do not block and
    // no blocking saver came first), until its deadline.
    bool flusher_led = false;
    clock_type::time_point deadline;
    size_t asyncs = 0;        // saves with a completion
    bool after_sync = false;  // holds a removal that follows the companions' sync
    bool full = false;
    bool done = false;
    int result = 0;
    std::string err;
    std::condition_variable cv;  // its savers wait here for `done`
};

}  // namespace

struct qe_group_t {
    std::mutex m;  // guards everything below; a leaf lock
    // Leaders wait here for their window, for a full group and for their
    // turn; at most a few threads ever wait on it.
    std::condition_variable turn;
    // Every group not yet written, oldest first; `open` is the last of them
    // while it still takes entries (null: the next entry opens a group).
    std::deque<std::shared_ptr<batch_t>> pending;
    std::shared_ptr<batch_t> open;
    uint64_t next_seq = 0;   // the seq the next group gets
    uint64_t write_seq = 0;  // the seq of the group written next
    size_t last_puts = 0;    // saves of the group written last
    bool closing = false, closed = false;
    // Written groups whose completions are still to be called, in the order
    // they were written; `completing` while the completer calls one's.
    std::deque<std::shared_ptr<batch_t>> finished;
    bool completing = false;
    // The group's own threads, started by the first save that does not
    // block: the flusher leads the groups nobody blocks for and writes them;
    // the completer calls their completions. A completion may wait for
    // locks of its caller's world (a queue, an instance), and a thread
    // holding one may block in a save that waits for the flusher: so the
    // flusher never calls one.
    std::thread flusher, completer;
    std::condition_variable completions;  // the completer waits here
    bool flusher_stop = false;
    // Callers inside a put or remove. Left as their very last touch of the
    // group, after its lock, so that a close that saw it reach 0 may free it.
    std::atomic<int> inside{0};
    // Removals that were to follow a companions' sync that failed: written
    // with the next group whose sync succeeds. Only a group's writer
    // touches them (the groups are written one at a time).
    std::vector<std::string> held;
    qe_group_write_t write = nullptr;
    void *arg = nullptr;
};

namespace {

std::shared_ptr<batch_t> open_batch(qe_group_t *g) {
    auto b = std::make_shared<batch_t>();
    b->seq = g->next_seq++;
    g->open = b;
    g->pending.push_back(b);
    return b;
}

bool is_full(const batch_t &b) {
    return b.entries.size() >= qe_group_limits.max_entries || b.bytes >= qe_group_limits.max_bytes;
}

// Writes b (its turn has come), with lk held on entry and on return; then
// the group behind it when that holds removals only, which no saver leads.
void write_batch(qe_group_t *g, std::unique_lock<std::mutex> &lk, std::shared_ptr<batch_t> b,
                 qe_group_reason_t reason) {
    for (;;) {
        if (g->open == b) g->open = nullptr;
        const bool waits = b->puts > 0;
        if (!waits) reason = QE_GROUP_REMOVALS;
        const bool companions = waits || b->after_sync || !g->held.empty();
        std::vector<std::string> held;
        if (companions) held.swap(g->held);
        lk.unlock();
        // The entries are no longer touched by anyone else: the group is
        // closed to new ones.
        const bool synced = !companions || qe_group_sync_companions() == 0;
        std::vector<std::string> keep;  // removals left for a later sync
        std::vector<qe_group_op_t> ops;
        ops.reserve(b->entries.size() + held.size());
        if (synced)
            for (const std::string &key : held) ops.push_back({key.data(), key.size(), nullptr, 0});
        else
            keep = std::move(held);
        for (const entry_t &e : b->entries) {
            if (!synced && (e.value || e.done)) continue;  // a save that waits: failed below
            if (!synced && e.after_sync) {
                keep.push_back(e.owned_key);
                continue;
            }
            if (e.value)
                ops.push_back({e.key, e.keylen, e.value, e.valuelen});
            else if (e.owned_put)
                ops.push_back({e.owned_key.data(), e.owned_key.size(), e.owned_value.data(),
                               e.owned_value.size()});
            else
                ops.push_back({e.owned_key.data(), e.owned_key.size(), nullptr, 0});
        }
        const bool sync = waits && synced;
        std::string err;
        int r = ops.empty() ? 0 : g->write(ops.data(), ops.size(), sync, &err, g->arg);
        if (!synced && waits) {
            r = -1;
            err = COMPANIONS_FAILED;
        }
        if (qe_group_observer) {
            const qe_group_report_t report{b->puts, b->others, reason, sync, r};
            qe_group_observer(&report);
        }
        lk.lock();
        if (!keep.empty()) g->held.insert(g->held.begin(), keep.begin(), keep.end());
        b->result = r;
        b->err = std::move(err);
        b->done = true;
        if (b->asyncs > 0) {
            g->finished.push_back(b);
            g->completions.notify_one();
        }
        if (waits) g->last_puts = b->puts;
        ++g->write_seq;
        g->pending.pop_front();
        b->cv.notify_all();
        g->turn.notify_all();
        if (g->pending.empty() || g->pending.front()->led) return;
        b = g->pending.front();
        b->led = true;
    }
}

int64_t window_now(const qe_group_t *g) {
    return !qe_group_limits.adaptive || g->last_puts > 1 ? qe_group_limits.window_us : 0;
}

// Calls the completions of the written groups, one group after the other.
void completer_main(qe_group_t *g) {
    std::unique_lock<std::mutex> lk(g->m);
    for (;;) {
        if (!g->finished.empty()) {
            std::shared_ptr<batch_t> b = g->finished.front();
            g->finished.pop_front();
            g->completing = true;
            lk.unlock();
            const char *err = b->result != 0 ? b->err.c_str() : "";
            for (const entry_t &e : b->entries)
                if (e.done) e.done(b->result, err, e.done_arg);
            // Still within `completing`: whoever waits for the completions
            // waits for this too.
            if (auto after = qe_group_after_completions.load()) after();
            lk.lock();
            g->completing = false;
            g->turn.notify_all();
            continue;
        }
        if (g->flusher_stop) return;
        g->completions.wait(lk);
    }
}

// Leads the groups of saves that do not block and writes them.
void flusher_main(qe_group_t *g) {
    std::unique_lock<std::mutex> lk(g->m);
    for (;;) {
        std::shared_ptr<batch_t> mine;
        for (const auto &b : g->pending)
            if (b->flusher_led) {
                mine = b;
                break;
            }
        if (mine) {
            const bool due = mine->full || g->closing || clock_type::now() >= mine->deadline;
            if (due && g->write_seq == mine->seq) {
                write_batch(g, lk, mine,
                            mine->full   ? QE_GROUP_FULL
                            : g->closing ? QE_GROUP_CLOSING
                                         : QE_GROUP_WINDOW);
            } else if (!due) {
                g->turn.wait_until(lk, mine->deadline);
            } else {
                g->turn.wait(lk);
            }
            continue;
        }
        if (g->flusher_stop) return;
        g->turn.wait(lk);
    }
}

// The group's own threads, started by the first save that does not block or
// group they lead. Caller holds g->m.
void start_threads(qe_group_t *g) {
    if (g->flusher.joinable()) return;
    g->flusher = std::thread(flusher_main, g);
    g->completer = std::thread(completer_main, g);
}

}  // namespace

void qe_group_add_companion(qe_group_companion_t sync) {
    std::lock_guard<std::mutex> guard(companions_lock);
    if (std::find(companions.begin(), companions.end(), sync) == companions.end())
        companions.push_back(sync);
}

int qe_group_sync_companions(void) {
    std::vector<qe_group_companion_t> now;
    {
        std::lock_guard<std::mutex> guard(companions_lock);
        now = companions;
    }
    int r = 0;
    for (auto sync : now)
        if (sync() != 0) r = -1;
    return r;
}

namespace {

// Writes, in their order, the groups ahead of upto (every one when null)
// that nobody leads, and waits out those a saver leads; lk held throughout.
void write_unled_before(qe_group_t *g, std::unique_lock<std::mutex> &lk, const batch_t *upto,
                        qe_group_reason_t reason) {
    while (!g->pending.empty() && g->pending.front().get() != upto) {
        std::shared_ptr<batch_t> front = g->pending.front();
        if (!front->led) {
            front->led = true;
            write_batch(g, lk, front, reason);
            continue;
        }
        g->turn.wait(lk);
    }
}

}  // namespace

qe_group_t *qe_group_create(qe_group_write_t write, void *arg) {
    auto *g = new qe_group_t;
    g->write = write;
    g->arg = arg;
    return g;
}

void qe_group_close(qe_group_t *g) {
    if (!g) return;
    std::unique_lock<std::mutex> lk(g->m);
    g->closing = true;
    g->turn.notify_all();
    write_unled_before(g, lk, nullptr, QE_GROUP_CLOSING);
    g->closed = true;
    if (!g->held.empty()) {
        // One more try: without a sync they stay stored, and a restart
        // sends their messages again rather than lose a receipt.
        std::vector<std::string> held;
        held.swap(g->held);
        lk.unlock();
        if (qe_group_sync_companions() == 0) {
            std::vector<qe_group_op_t> ops;
            for (const std::string &key : held) ops.push_back({key.data(), key.size(), nullptr, 0});
            std::string err;
            g->write(ops.data(), ops.size(), false, &err, g->arg);
        }
        lk.lock();
    }
    // Every completion is called before the close returns.
    g->turn.wait(lk, [&] { return g->finished.empty() && !g->completing; });
    g->flusher_stop = true;
    g->turn.notify_all();
    g->completions.notify_all();
    lk.unlock();
    if (g->flusher.joinable()) g->flusher.join();
    if (g->completer.joinable()) g->completer.join();
    // Savers of the last group may still be on their way out of it.
    while (g->inside.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void qe_group_free(qe_group_t *g) {
    if (!g) return;
    if (g->flusher.joinable() || g->completer.joinable()) {
        {
            std::lock_guard<std::mutex> lk(g->m);
            g->flusher_stop = true;
            g->turn.notify_all();
            g->completions.notify_all();
        }
        if (g->flusher.joinable()) g->flusher.join();
        if (g->completer.joinable()) g->completer.join();
    }
    delete g;
}

namespace {

int put_locked(qe_group_t *g, const char *key, size_t keylen, const char *value, size_t valuelen,
               std::string *err) {
    std::unique_lock<std::mutex> lk(g->m);
    if (g->closed) {
        if (err) *err = "the store is closed";
        return -1;
    }
    std::shared_ptr<batch_t> b = g->open ? g->open : open_batch(g);
    b->entries.push_back(entry_t{key, keylen, value, valuelen, {}, {}, false});
    waiting_saves.fetch_add(1, std::memory_order_relaxed);
    ++b->puts;
    b->bytes += keylen + valuelen;
    if (is_full(*b)) {
        // Closed to new entries: the next save opens the group behind it.
        b->full = true;
        g->open = nullptr;
        g->turn.notify_all();
    }
    if (b->led) {
        b->cv.wait(lk, [&] { return b->done; });
    } else {
        // Lead the group: give other savers its window to join, unless it
        // filled or a close wants it written now.
        b->led = true;
        const int64_t window = window_now(g);
        const auto deadline = clock_type::now() + std::chrono::microseconds(window);
        g->turn.wait_until(lk, deadline, [&] { return b->full || g->closing; });
        // Groups are written in the order they opened; this one keeps
        // taking entries while an earlier one is written.
        g->turn.wait(lk, [&] { return g->write_seq == b->seq; });
        write_batch(g, lk, b,
                    b->full      ? QE_GROUP_FULL
                    : g->closing ? QE_GROUP_CLOSING
                                 : QE_GROUP_WINDOW);
        // Written, or it wrote groups of removals behind it and this one
        // is done as well.
    }
    waiting_saves.fetch_sub(1, std::memory_order_relaxed);
    if (b->result != 0 && err) *err = b->err;
    return b->result;
}

// A removal (value null) or a put that does not wait; after_sync: a
// removal that follows the companions' sync.
int nowait_locked(qe_group_t *g, const char *key, size_t keylen, const char *value, size_t valuelen,
                  bool after_sync) {
    std::unique_lock<std::mutex> lk(g->m);
    if (g->closed) return -1;
    const bool lead = g->pending.empty() && !after_sync;
    std::shared_ptr<batch_t> b = g->open ? g->open : open_batch(g);
    entry_t e{nullptr, 0, nullptr, 0, std::string(key, keylen), {}, value != nullptr};
    if (value) e.owned_value.assign(value, valuelen);
    e.after_sync = after_sync;
    b->entries.push_back(std::move(e));
    ++b->others;
    b->bytes += keylen + valuelen;
    if (after_sync) {
        b->after_sync = true;
        if (!b->led) {
            // Its sync is the disk's time: not the remover's, which would
            // wait for it once per message. The group's own thread leads
            // it; the removals that come during that sync share the next.
            b->led = true;
            b->flusher_led = true;
            b->deadline = clock_type::now();
            start_threads(g);
        }
    }
    if (lead) {
        // Nothing is written or waits: write it now, no sync needed.
        b->led = true;
        write_batch(g, lk, b, QE_GROUP_REMOVALS);
    } else if (is_full(*b)) {
        b->full = true;
        g->open = nullptr;
        g->turn.notify_all();
    } else if (after_sync) {
        g->turn.notify_all();
    }
    return 0;
}

int many_locked(qe_group_t *g, const qe_group_op_t *ops, size_t count, std::string *err) {
    std::unique_lock<std::mutex> lk(g->m);
    if (g->closed) {
        if (err) *err = "the store is closed";
        return -1;
    }
    if (count == 0) return 0;
    auto b = std::make_shared<batch_t>();
    b->seq = g->next_seq++;
    b->led = true;
    b->full = true;
    for (size_t i = 0; i < count; ++i) {
        b->entries.push_back(
            entry_t{ops[i].key, ops[i].keylen, ops[i].value, ops[i].valuelen, {}, {}, false});
        b->bytes += ops[i].keylen + ops[i].valuelen;
    }
    b->puts = count;
    // The open group keeps its place before this one, takes no more and
    // need not wait out its window; whatever comes later goes into a group
    // behind this one.
    if (g->open) {
        g->open->full = true;
        g->open = nullptr;
    }
    g->pending.push_back(b);
    g->turn.notify_all();
    // Groups before it that nobody leads (removals only) are written here,
    // as a close writes them.
    write_unled_before(g, lk, b.get(), QE_GROUP_FULL);
    if (!b->done) write_batch(g, lk, b, QE_GROUP_FULL);
    if (b->result != 0 && err) *err = b->err;
    return b->result;
}

int async_locked(qe_group_t *g, const char *key, size_t keylen, const char *value, size_t valuelen,
                 qe_group_done_t done, void *arg) {
    std::unique_lock<std::mutex> lk(g->m);
    if (g->closed) return -1;
    std::shared_ptr<batch_t> b = g->open ? g->open : open_batch(g);
    entry_t e{nullptr, 0,    nullptr, 0, std::string(key, keylen), std::string(value, valuelen),
              true,    done, arg};
    b->entries.push_back(std::move(e));
    ++b->puts;
    ++b->asyncs;
    b->bytes += keylen + valuelen;
    if (!b->led) {
        // Nobody blocks for it: the group's own thread leads it.
        b->led = true;
        b->flusher_led = true;
        b->deadline = clock_type::now() + std::chrono::microseconds(window_now(g));
    }
    // Its completion is called by the group's own thread, also when a
    // blocking saver leads the group: without it the save would never be
    // answered, and a close would wait for that answer for ever.
    start_threads(g);
    if (is_full(*b)) {
        b->full = true;
        g->open = nullptr;
    }
    g->turn.notify_all();
    return 0;
}

}  // namespace

int qe_group_put_async(qe_group_t *g, const char *key, size_t keylen, const char *value,
                       size_t valuelen, qe_group_done_t done, void *arg) {
    g->inside.fetch_add(1, std::memory_order_relaxed);
    const int r = async_locked(g, key, keylen, value ? value : "", valuelen, done, arg);
    g->inside.fetch_sub(1, std::memory_order_release);
    return r;
}

int qe_group_put(qe_group_t *g, const char *key, size_t keylen, const char *value, size_t valuelen,
                 std::string *err) {
    g->inside.fetch_add(1, std::memory_order_relaxed);
    const int r = put_locked(g, key, keylen, value, valuelen, err);
    g->inside.fetch_sub(1, std::memory_order_release);
    return r;
}

int qe_group_remove(qe_group_t *g, const char *key, size_t keylen, bool after_companions) {
    g->inside.fetch_add(1, std::memory_order_relaxed);
    const int r = nowait_locked(g, key, keylen, nullptr, 0, after_companions);
    g->inside.fetch_sub(1, std::memory_order_release);
    return r;
}

int qe_group_put_nowait(qe_group_t *g, const char *key, size_t keylen, const char *value,
                        size_t valuelen) {
    g->inside.fetch_add(1, std::memory_order_relaxed);
    const int r = nowait_locked(g, key, keylen, value ? value : "", valuelen, false);
    g->inside.fetch_sub(1, std::memory_order_release);
    return r;
}

int qe_group_put_many(qe_group_t *g, const qe_group_op_t *ops, size_t count, std::string *err) {
    g->inside.fetch_add(1, std::memory_order_relaxed);
    const int r = many_locked(g, ops, count, err);
    g->inside.fetch_sub(1, std::memory_order_release);
    return r;
}

int qe_group_waiting(void) {
    return waiting_saves.load(std::memory_order_relaxed);
}
