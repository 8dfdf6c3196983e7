// Process-wide set-up of the IXO tests (tests/core/support/protocol_env.h).
#include "protocol_env.h"

VORN_PROTOCOL_ENVIRONMENT("ixo");
