// access: the overrides table of the policy calls (see accesstype.h).
#include "policy/accesstype.h"

extern "C" {

policy_overrides_t policy_overrides = {};

}  // extern "C"
