// Least form of the reassembly of incoming parts until it lands: every part
// goes on as a message of its own.
#include "store/localstores.h"

extern "C" int merge_in_add(connectorthread_t *, QE *, char *) {
    return 0;
}
