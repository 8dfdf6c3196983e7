// syncmarks: which writes of a store file are known to be on the disk.
//
// A store that writes without syncing counts its writes; a sync raises the
// count of synced writes to the writes made before it began. Whoever must
// not go ahead before a write is on the disk (a queue entry's removal after
// its receipt record's write) keeps that write's mark and asks whether it
// was reached.
//
// A sync that failed may have lost pages that the kernel then no longer
// counts as dirty: a later sync of the same file can succeed without them.
// So once a sync failed, every later one fails too, until the store opened
// its file anew.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

struct syncmarks_t {
    // One sync at a time. A store may keep the state of its syncs (the
    // descriptors it syncs through) under it too, and open its file anew
    // under it; taken inside the lock of the store's writes, never around it.
    std::mutex lock;
    // Set by a write not synced, before the write is counted; cleared by a
    // sync before it syncs and by a synced write.
    std::atomic<bool> unsynced{false};
    // Set by a failed sync; cleared only when the file is opened anew.
    std::atomic<bool> failed{false};
    // Writes made and how many of them are known to be on the disk.
    std::atomic<uint64_t> writes{0}, synced{0};
};

// After a write that was not synced.
void syncmarks_written(syncmarks_t *m);
// The mark of the writes made so far.
uint64_t syncmarks_mark(const syncmarks_t *m);
// True once every write up to that mark is on the disk.
bool syncmarks_reached(const syncmarks_t *m, uint64_t mark);
// Raises the count of writes on the disk to n.
void syncmarks_raise(syncmarks_t *m, uint64_t n);
// The store opened its file anew: syncs count again. synced_all: the open
// put every write made so far on the disk.
void syncmarks_reopened(syncmarks_t *m, bool synced_all);
// Syncs through `sync` (run under m->lock; true when the file is on the
// disk, logging its own failure) when a write is unsynced. 0, or -1 when
// it failed now or a sync failed since the file was last opened.
int syncmarks_sync(syncmarks_t *m, const std::function<bool()> &sync);
