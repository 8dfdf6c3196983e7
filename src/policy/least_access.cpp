// No replication node runs yet: "not supported".
#include "policy/access.h"

extern "C" int qsp_genskeininfo(qsp_oh_t *) {
    return 6;
}
