// Least form of locking a user out for a while until the user tables land:
// no user is locked.
#include "policy/flood.h"

extern "C" void access_lock_user(accessuser_t *, int) {}
