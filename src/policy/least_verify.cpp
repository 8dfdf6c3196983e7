// Least form of accessuser_verify until the user sets land: there are no users to check.
#include "policy/access.h"

extern "C" void accessuser_verify(auh_t *) {}
