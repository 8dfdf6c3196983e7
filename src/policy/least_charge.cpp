// Least form of the charge balance until user databases exist: no user has
// a balance, so nothing is reported.
#include "policy/accesstype.h"

extern "C" void access_get_charge_balance(connectorchild_t *, vbuf_t *balance, const char *,
                                          const char *) {
    if (balance != nullptr) vbuf_truncatehead(balance, vbuf_length(balance));
}
