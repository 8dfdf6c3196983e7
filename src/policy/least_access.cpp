// Least form of the user-table admission until AUTHIP and database user tables exist.
#include "policy/access.h"

extern "C" int access_ok_for_anybody(connectorchild_t * /*cc*/) {
    return 1;
}

extern "C" void access_autologin(connectorchild_t * /*cc*/) {}

// No replication node runs yet: "not supported".
extern "C" int qsp_genskeininfo(qsp_oh_t *) {
    return 6;
}
