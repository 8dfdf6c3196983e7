// Process-wide set-up of the gsm tests (tests/core/support/protocol_env.h).
#include "protocol_env.h"

VORN_PROTOCOL_ENVIRONMENT("gsm");
