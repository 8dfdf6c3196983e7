// satindex: the per-pool index of SAT entries: lists per destination key,
// the two hash maps, the expiry lists, address allocation with displacement,
// reply lookup and expiry (see sat.h).
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/ssl.h"
#include "foundation/timeutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "store/dirinfo.h"
#include "store/sat.h"

// Keeps a pool's entries findable by sender, by pool address and by expiry, and hands out the
// pool's addresses. A sent message goes through sat_db_create, which reuses or makes an entry and
// swaps the source address; its reply goes through sat_db_restore, which finds the entry by pool
// address. Both renew the expiry, and since the expiry sets sort on that field, an entry must
// leave both sets before it changes and re-enter them afterwards. sat_db_expire works from the
// front of the pool's set, then drops empty lists. The lists own the entries; the maps and the
// pool's set only point at them.
bool satentry_expire_less::operator()(const satentry_t *a, const satentry_t *b) const {
    if (a->expire != b->expire) return a->expire < b->expire;
    return std::less<const satentry_t *>()(a, b);
}

namespace {

constexpr int LOGS = XLOG_SAT;
constexpr int LOGC = XLOG_CONNECTOR;
// Bucket count of one hash map. A pool has two maps, so even a pool with a single address gets two
// tables of this size.
constexpr int MAP_BUCKETS = 102400;

const char *nameno(connectorchild_t *cc) {
    const char *n = cc != nullptr && sat_hooks.nameno != nullptr ? sat_hooks.nameno(cc) : nullptr;
    return n != nullptr ? n : "(-)";
}

// Joins an address and a destination key: "46701" and "555" give "46701/555". A null part counts
// as empty.
std::string sat_buildkey(const char *source, const char *dest) {
    std::string key = source != nullptr ? source : "";
    key += '/';
    key += dest != nullptr ? dest : "";
    return key;
}

const char *str(const vbuf_t *vb) {
    return vb != nullptr ? vbuf_tostring(vb) : "";
}

// The maps hold the bytes of a pointer, not the entry itself, so an entry has to leave both maps
// before it is freed. memcpy takes the pointer out without assuming any alignment of the stored
// value.
satentry_t *map_get(TCMAP *map, const std::string &key) {
    int len = 0;
    const void *v = tcmapget(map, key.data(), static_cast<int>(key.size()), &len);
    if (v == nullptr || len != static_cast<int>(sizeof(satentry_t *))) return nullptr;
    satentry_t *e = nullptr;
    memcpy(&e, v, sizeof e);
    return e;
}

void map_put(TCMAP *map, const std::string &key, satentry_t *e) {
    tcmapput(map, key.data(), static_cast<int>(key.size()), &e, sizeof e);
}

// Deletes the key only while it still names this entry.
void map_out(TCMAP *map, const std::string &key, const satentry_t *e) {
    // In a threaded pool several entries can share a source key, and the latest put replaces the
    // earlier ones. Removing an older entry must leave the newer one's key in place.
    if (map_get(map, key) == e) tcmapout(map, key.data(), static_cast<int>(key.size()));
}

// The keys use the list's destination key, not the entry's own destaddr, which is a separately
// saved address and may be null.
void enter_maps(satpool_t *pool, satlist_t *list, satentry_t *e) {
    map_put(pool->source_map, sat_buildkey(str(e->sourceaddr), list->destaddr.c_str()), e);
    map_put(pool->sat_map, sat_buildkey(str(e->sat_sourceaddr), list->destaddr.c_str()), e);
}

// A renewed or new entry expires last, so the end is the place to try first.
void insert_expires(satpool_t *pool, satlist_t *list, satentry_t *e) {
    // The end is only a hint: for records loaded in another order std::set finds the right place
    // itself. The returned positions stay valid until the entry is erased, whatever happens to its
    // neighbours.
    e->list_pos = list->list_expires.insert(list->list_expires.end(), e);
    e->pool_pos = pool->list_expires.insert(pool->list_expires.end(), e);
}

void erase_expires(satpool_t *pool, satlist_t *list, satentry_t *e) {
    // Call this before touching expire. Each position may be erased once; afterwards it is stale
    // until insert_expires sets it again.
    list->list_expires.erase(e->list_pos);
    pool->list_expires.erase(e->pool_pos);
}

// The first address of the pool that has no entry for this destination,
// searched from the list's position; -1 after a full round.
int sat_find_free_number(connectorchild_t *cc, satlist_t *list) {
    satpool_t *pool = list->pool;
    const int size = static_cast<int>(pool->addresses.size());
    if (size == 0) return -1;
    // With three addresses and current at 2, the search tries positions 2, 0 and 1.
    int pos = list->current % size;
    for (int attempt = 1; attempt <= size; attempt++) {
        const std::string &addr = pool->addresses[static_cast<size_t>(pos)];
        if (map_get(pool->sat_map, sat_buildkey(addr.c_str(), list->destaddr.c_str())) == nullptr) {
            // The next search starts after the address just given, so addresses rotate and one
            // that was just freed is not the first to be reused.
            list->current = (pos + 1) % size;
            xlog(LOGC | XLOG_DEBUG2, SAT_MSG_FOUND_ADDRESS, "sat_find_free_number", nameno(cc),
                 addr.c_str(), attempt);
            return pos;
        }
        pos = (pos + 1) % size;
    }
    return -1;
}

// A new entry for the source in the list, entered in both maps but in no
// expiry list; null when no address can be had.
satentry_t *satlist_next(connectorchild_t *cc, satlist_t *list, const vbuf_t *sourceaddr) {
    static const char *FN = "satlist_next";
    satpool_t *pool = list->pool;
    const int size = static_cast<int>(pool->addresses.size());
    xlog(LOGC | XLOG_DEBUG2, SAT_MSG_FIRST_FREE, FN, nameno(cc), list->destaddr.c_str(), size);
    std::string address;
    // The list's expiry set counts the addresses in use towards this destination. With three
    // addresses, the fourth concurrent entry takes the else branch and displaces one.
    if (static_cast<int>(list->list_expires.size()) < size) {
        const int pos = sat_find_free_number(cc, list);
        if (pos < 0) return nullptr;
        address = pool->addresses[static_cast<size_t>(pos)];
    } else {
        if (list->list_expires.empty()) {
            xlog(LOGC | XLOG_ERROR, SAT_MSG_INTERNAL_ERROR, FN, nameno(cc));
            return nullptr;
        }
        // Every address is in use towards this destination: the entry that
        // expires first gives its address up.
        satentry_t *old = *list->list_expires.begin();
        // The entry leaves the list's set here and the pool's set inside satentry_remove. Its
        // address is copied first, because the entry is freed below. From then on a reply to that
        // address goes to the new sender.
        list->list_expires.erase(old->list_pos);
        address = str(old->sat_sourceaddr);
        satentry_remove(old, 1);
        satentry_free(old);
        xlog(LOGC | XLOG_DEBUG, SAT_MSG_TEMPORARY, FN, nameno(cc), address.c_str());
    }
    satentry_t *e = satentry_create();
    vbuf_setvbuf(&e->sourceaddr, vbuf_tostring(sourceaddr), vbuf_length(sourceaddr));
    vbuf_setvbuf(&e->sat_sourceaddr, address.data(), static_cast<int>(address.size()));
    e->expire = xgetsecs2(FN) + pool->expire;
    e->list = list;
    enter_maps(pool, list, e);
    return e;
}

}  // namespace

extern "C" {

void sat_db_pool_init(satpool_t *pool) {
    if (pool == nullptr) return;
    pool->source_map = tcmapnew2(MAP_BUCKETS);
    pool->sat_map = tcmapnew2(MAP_BUCKETS);
}

// Takes no lock, so nothing else may be using the pool. Entries are freed through the lists that
// own them, and the stored records are left alone. The maps end up null, so a second call finds
// nothing to free.
void sat_db_pool_clear(satpool_t *pool) {
    if (pool == nullptr) return;
    pool->list_expires.clear();
    for (auto &kv : pool->entries) {
        satlist_t *list = kv.second;
        for (satentry_t *e : list->list_expires) satentry_free(e);
        mutex_destroy(list->lock);
        delete list;
    }
    pool->entries.clear();
    if (pool->source_map != nullptr) tcmapdel(pool->source_map);
    if (pool->sat_map != nullptr) tcmapdel(pool->sat_map);
    pool->source_map = pool->sat_map = nullptr;
}

// The caller must unlock the returned list. Finding and creating both rely on the pool lock, which
// also keeps sat_db_expire from deleting the list between the lookup and the lock.
satlist_t *satpool_getlist(satpool_t *pool, const char *addr, int createit) {
    if (pool == nullptr || addr == nullptr) return nullptr;
    auto it = pool->entries.find(addr);
    satlist_t *list = nullptr;
    if (it != pool->entries.end()) {
        list = it->second;
    } else {
        if (!createit) return nullptr;
        xlog(LOGS | XLOG_DEBUG2, SAT_MSG_NEW_LIST, __func__, pool->name.c_str(), addr);
        list = new satlist_t();
        list->pool = pool;
        list->destaddr = addr;
        list->lock = mutex_create();
        const int size = static_cast<int>(pool->addresses.size());
        // Only the starting point is random: with 10 addresses a random value of 37 gives position
        // 7, and the search goes on in order from there.
        list->current = (pool->flags & SATPOOL_RANDOM) && size > 0
                            ? static_cast<int>(ssl_random() % static_cast<uint64_t>(size))
                            : 0;
        pool->entries.emplace(addr, list);
    }
    mutex_lock(list->lock);
    return list;
}

int satlist_size(const satlist_t *list) {
    return list != nullptr ? static_cast<int>(list->list_expires.size()) : 0;
}

int satpool_entries(satpool_t *pool) {
    if (pool == nullptr) return 0;
    mutex_lock(pool->lock);
    const int n = static_cast<int>(pool->list_expires.size());
    mutex_unlock(pool->lock);
    return n;
}

// Answers 0 with sourceaddr rewritten to a pool address, or SAT_RC_BUSY with the message
// untouched. Both locks are held from the lookup to the last insert, so no other thread meets an
// entry that is in the maps but not in the expiry sets.
int sat_db_create(connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr,
                  const char *destkey, const vbuf_t *destaddr, int incoming) {
    static const char *FN = "sat_db_create";
    if (pool == nullptr || sourceaddr == nullptr || destkey == nullptr) return 0;
    mutex_lock(pool->lock);
    satlist_t *list = satpool_getlist(pool, destkey, 1);
    satentry_t *e = nullptr;
    // Without THREADED a sender keeps one pool address per destination key. With it, every message
    // gets a new entry, so that the address replied to tells which message is meant.
    if (!(pool->flags & SATPOOL_THREADED)) {
        xlog(LOGC | XLOG_DEBUG2, SAT_MSG_LOOKING_EXISTING, FN, nameno(cc),
             vbuf_tostring(sourceaddr), static_cast<void *>(list));
        e = map_get(pool->source_map, sat_buildkey(vbuf_tostring(sourceaddr), destkey));
        if (e != nullptr) {
            xlog(LOGC | XLOG_DEBUG, SAT_MSG_USING_EXISTING, FN, nameno(cc), str(e->sat_sourceaddr));
            // satentry_populate_from_qe renews expire, so the entry has to be out of both sets
            // before that call.
            erase_expires(pool, list, e);
        }
    }
    if (e == nullptr) {
        xlog(LOGC | XLOG_DEBUG2, SAT_MSG_CREATE_NEW, FN, nameno(cc), vbuf_tostring(sourceaddr),
             destkey);
        e = satlist_next(cc, list, sourceaddr);
        if (e == nullptr) {
            // A list created just now stays in the pool, empty, until sat_db_expire sweeps it.
            mutex_unlock(list->lock);
            xlog(LOGC | XLOG_ERROR, SAT_MSG_NO_ADDRESS, FN, nameno(cc), pool->name.c_str(),
                 vbuf_tostring(sourceaddr), destkey);
            mutex_unlock(pool->lock);
            return SAT_RC_BUSY;
        }
    }
    satentry_populate_from_qe(cc, e, qe, pool, incoming, destaddr);
    if (persistfiles) sat_db_save(e);
    // The original sender is recorded first, because the next statement overwrites sourceaddr.
    qe_option_replace2(qe, QSP_KW_ORIGSOURCEADDR, vbuf_tostring(sourceaddr),
                       vbuf_length(sourceaddr));
    vbuf_setvbuf(&sourceaddr, str(e->sat_sourceaddr), vbuf_length(e->sat_sourceaddr));
    insert_expires(pool, list, e);
    mutex_unlock(list->lock);
    mutex_unlock(pool->lock);
    return 0;
}

// The outcome goes into info->rc. A hit also renews the entry's lifetime, so a conversation that
// goes on keeps its pool address.
void sat_db_restore(connectorchild_t *cc, satpool_t *pool, satinfo_t *info, vbuf_t *pooladdr,
                    vbuf_t *correspondent, const char *correspondent_key, int is_dlr) {
    static const char *FN = "sat_db_restore";
    if (pool == nullptr || info == nullptr || pooladdr == nullptr) return;
    mutex_lock(pool->lock);
    satlist_t *list = satpool_getlist(pool, correspondent_key, 0);
    if (list == nullptr) {
        xlog(LOGC | XLOG_INFO, SAT_MSG_NO_SESSION_SOURCE, FN, nameno(cc), correspondent_key,
             pool->name.c_str());
        // With SOFTFAIL, rc stays as the caller set it and the reply is not refused; its addresses
        // remain unchanged.
        if (!(pool->flags & SATPOOL_SOFTFAIL)) info->rc = SAT_RC_NO_CORRESPONDENT;
        mutex_unlock(pool->lock);
        return;
    }
    satentry_t *e =
        map_get(pool->sat_map, sat_buildkey(vbuf_tostring(pooladdr), correspondent_key));
    // Joined keys can coincide: "1/2" with "3" and "1" with "2/3" both give "1/2/3". Comparing the
    // list makes sure the entry belongs to this correspondent, and that the lock held is the one
    // guarding it.
    if (e == nullptr || e->list != list) {
        xlog(LOGC | XLOG_INFO, SAT_MSG_NO_SESSION_DEST, FN, nameno(cc), vbuf_tostring(pooladdr));
        if (!(pool->flags & SATPOOL_SOFTFAIL)) info->rc = SAT_RC_NO_ENTRY;
    } else {
        xlog(LOGC | XLOG_DEBUG2, SAT_MSG_FOUND_ENTRY, FN, nameno(cc), str(e->sourceaddr),
             str(e->sat_sourceaddr), list->destaddr.c_str(), str(e->route), str(e->username));
        erase_expires(pool, list, e);
        e->expire = xgetsecs2(FN) + pool->expire;
        if (persistfiles) sat_db_save(e);
        satentry_copy_to_qe(cc, e, info->qe, pooladdr, correspondent, is_dlr);
        insert_expires(pool, list, e);
        info->rc = 0;
    }
    mutex_unlock(list->lock);
    mutex_unlock(pool->lock);
}

// The pool address and destination key decide what is a duplicate, and the entry already in the
// index wins. On -1 the entry still belongs to the caller.
int sat_db_add_if_new(satpool_t *pool, const char *destaddr, satentry_t *entry) {
    if (pool == nullptr || destaddr == nullptr || entry == nullptr) return -1;
    mutex_lock(pool->lock);
    satlist_t *list = satpool_getlist(pool, destaddr, 1);
    if (map_get(pool->sat_map, sat_buildkey(str(entry->sat_sourceaddr), destaddr)) != nullptr) {
        xlog(LOGS | XLOG_DEBUG, SAT_MSG_DUPLICATE, "sat_db_add_if_new", str(entry->sourceaddr),
             str(entry->sat_sourceaddr));
        mutex_unlock(list->lock);
        mutex_unlock(pool->lock);
        return -1;
    }
    // Set before saving, since the save receives only the entry and can reach its pool and
    // destination key through the list alone.
    entry->list = list;
    enter_maps(pool, list, entry);
    // A record the current store already holds is not written again; any
    // other (legacy file, the old sat.hdb, an import) is.
    sat_db_save_if_needed(entry);
    insert_expires(pool, list, entry);
    mutex_unlock(list->lock);
    mutex_unlock(pool->lock);
    return 0;
}

// Call with the pool lock and the list lock held. fromexpire tells which expiry set the caller has
// already erased from: 1 means the list's, so the pool's is left to do; 0 means the pool's, so the
// list's is. A wrong value erases a stale position.
void satentry_remove(satentry_t *entry, int fromexpire) {
    if (entry == nullptr) return;
    if ((entry->flags & SATENTRY_SPOOLFILE) && persistfiles && entry->filename != nullptr) {
        xlog(LOGS | XLOG_DEBUG2, SAT_MSG_USING_FILENAME, "sat_file_remove",
             vbuf_tostring(entry->filename));
        dirinfo_unlink(static_cast<dirinfo_t *>(entry->dirinfo), vbuf_tostring(entry->filename));
    }
    satlist_t *list = entry->list;
    if (list == nullptr) return;
    satpool_t *pool = list->pool;
    map_out(pool->source_map, sat_buildkey(str(entry->sourceaddr), list->destaddr.c_str()), entry);
    map_out(pool->sat_map, sat_buildkey(str(entry->sat_sourceaddr), list->destaddr.c_str()), entry);
    if (fromexpire)
        pool->list_expires.erase(entry->pool_pos);
    else
        list->list_expires.erase(entry->list_pos);
    sat_db_remove_entry(entry);
}

// The entry must already be out of the pool's expiry set, as sat_db_expire arranges.
void satentry_expire(satentry_t *entry) {
    satentry_remove(entry, 0);
    satentry_free(entry);
}

void sat_db_expire(time_t now) {
    static const char *FN = "sat_db_expire";
    sat_for_all_pools(
        [](satpool_t *pool, void *arg) {
            const time_t now = *static_cast<time_t *>(arg);
            mutex_lock(pool->lock);
            if (!pool->list_expires.empty())
                xlog(LOGS | XLOG_DEBUG2, SAT_MSG_EXPIRE_POOL, FN, pool->name.c_str(),
                     static_cast<int>(pool->list_expires.size()));
            while (!pool->list_expires.empty()) {
                satentry_t *e = *pool->list_expires.begin();
                xlog(LOGS | XLOG_DEBUG2, SAT_MSG_EXPIRE_IN, "satentry_isexpired",
                     str(e->sourceaddr), e->list != nullptr ? e->list->destaddr.c_str() : "",
                     str(e->sat_sourceaddr), str(e->destaddr), static_cast<long>(e->expire - now));
                // The set is ordered by expiry, so the first entry still alive ends the walk. An
                // entry whose expire equals now is already due.
                if (now < e->expire) break;
                pool->list_expires.erase(e->pool_pos);
                // Kept aside because the entry is freed before its list is unlocked.
                satlist_t *list = e->list;
                if (list != nullptr) mutex_lock(list->lock);
                satentry_expire(e);
                if (list != nullptr) mutex_unlock(list->lock);
            }
            if (!pool->list_expires.empty())
                xlog(LOGS | XLOG_DEBUG2, SAT_MSG_NO_MORE, FN,
                     static_cast<int>(pool->list_expires.size()));
            int removed = 0;
            // Lists are swept after the entries, so those emptied above go in the same pass. The
            // pool lock keeps satpool_getlist from handing out a list that is about to be deleted.
            for (auto it = pool->entries.begin(); it != pool->entries.end();) {
                satlist_t *list = it->second;
                mutex_lock(list->lock);
                const bool emptied = list->list_expires.empty();
                mutex_unlock(list->lock);
                if (!emptied) {
                    ++it;
                    continue;
                }
                xlog(LOGS | XLOG_DEBUG2, SAT_MSG_LIST_EMPTY, FN, list->destaddr.c_str());
                mutex_destroy(list->lock);
                delete list;
                it = pool->entries.erase(it);
                removed++;
            }
            if (removed > 0) xlog(LOGS | XLOG_DEBUG2, SAT_MSG_REMOVING_LISTS, FN, removed);
            mutex_unlock(pool->lock);
        },
        &now);
}

// Holds each pool's lock for its whole walk, so sends and replies through that pool wait until its
// entries are written. Entries come out in expiry order.
void sat_db_persist(satarg_t *arg) {
    if (arg == nullptr) return;
    sat_for_all_pools(
        [](satpool_t *pool, void *p) {
            auto *a = static_cast<satarg_t *>(p);
            mutex_lock(pool->lock);
            a->poolname = pool->name.c_str();
            for (satentry_t *e : pool->list_expires) {
                if (a->format == 0)
                    sat_db_save(e);
                else
                    sat_persist_xml(a->fp, a->poolname,
                                    e->list != nullptr ? e->list->destaddr.c_str() : "", e);
            }
            mutex_unlock(pool->lock);
        },
        arg);
}

}  // extern "C"
