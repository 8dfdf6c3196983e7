// dlrpriv: what the report matching (dlrmatch.cpp) reaches of the record
// module's indexes (dlr.cpp). Not for other modules.
#pragma once

#include <functional>
#include <vector>

#include "core/dlr.h"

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

}  // namespace dlrpriv
