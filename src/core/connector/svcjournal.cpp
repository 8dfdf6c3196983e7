// svcjournal: see svcjournal.h.
#include "core/connector/svcjournal.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <iterator>
#include <mutex>

namespace {
std::mutex journal_mutex;  // guards journal
// A deque: once full, dropping the oldest line costs nothing per call.
std::deque<std::string> journal;
// Bounds memory when nothing reads the journal (the daemon).
constexpr size_t JOURNAL_MAX = 10000;
std::atomic<bool> recording{true};
}  // namespace

void svcjournal_set_recording(bool on) {
    recording.store(on, std::memory_order_relaxed);
}

void svcjournal_add(const char *fmt, ...) {
    if (!recording.load(std::memory_order_relaxed)) return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(journal_mutex);
    if (journal.size() >= JOURNAL_MAX) journal.pop_front();
    journal.emplace_back(line);
}

std::vector<std::string> svcjournal_take() {
    std::lock_guard<std::mutex> g(journal_mutex);
    std::vector<std::string> out(std::make_move_iterator(journal.begin()),
                                 std::make_move_iterator(journal.end()));
    journal.clear();
    return out;
}

std::vector<std::string> svcjournal_find(const std::string &prefix) {
    std::lock_guard<std::mutex> g(journal_mutex);
    std::vector<std::string> out;
    for (const auto &l : journal)
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
}
