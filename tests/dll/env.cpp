// Process-wide set-up of the DLL connector tests (tests/core/support/protocol_env.h).
#include "protocol_env.h"

VORN_PROTOCOL_ENVIRONMENT("dll");
