// Least form of the phonebooks until they land: every operation answers
// "not supported".
#include "store/localstores.h"

extern "C" int pb_action(const qsp_oh_t *, int, const char *, int) {
    return 6;
}

extern "C" int pb_genlist_to(const qsp_oh_t *, qsp_oh_t *, const char *, int) {
    return 6;
}
