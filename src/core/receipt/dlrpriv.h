// dlrpriv: what the report matching (dlrmatch.cpp) reaches of the record
// module's indexes (dlr.cpp). Not for other modules.
#pragma once

#include <functional>
#include <vector>

#include "core/receipt/dlr.h"

namespace dlrpriv {

bool active();
void lock_busy();
void unlock_busy();
// Caller holds busy_lock. f answers false to stop the walk.
void for_each_kwlist(const std::function<bool(std::vector<dlr_t *> &)> &f);
// Caller holds busy_lock. The list of a keyword (past its zeros), or null.
std::vector<dlr_t *> *kwlist(const char *keyword);
// Caller holds busy_lock. Takes the record out of its keyword list.
void take_from_kwlist(dlr_t *d);

// The three ordered sets the expiry pass walks.
enum set_t { TRIMLIST, LIST_EXPIRES, LIST_EXPIRED };
// Caller holds busy_lock for each of these.
// The first record of the set, or null.
dlr_t *front(set_t set);
// Takes the record out of the set (nothing when it is not there).
void take(dlr_t *d, set_t set);
// Puts the record into the set under its current time for that set.
void put(dlr_t *d, set_t set);
bool any_set_nonempty();
// Records not yet expired: the count the limits use.
size_t live_count();
// f answers false to stop the walk; f must not change the id map.
void for_each_record(const std::function<bool(dlr_t *)> &f);
// Caller holds busy_lock. Calls f for every record that may be known by
// name (its keywordin, id or keyword), each once; false, without a call,
// when name cannot be looked up so (null, or only zeros): walk instead.
bool for_each_named(const char *name, const std::function<void(dlr_t *)> &f);
// Indexes the record and writes it to the store whatever PERSISTDLRS says;
// true when it is stored. Takes busy_lock itself.
bool save_stored(dlr_t *d);

// The legacy files still registered, freed (dlr_shutdown).
void legacy_files_clear();

}  // namespace dlrpriv
