// Least form of the keyword store's removal: there are no entries yet.
#include "store/kwstore.h"

extern "C" void kwstore_remove(connector_t *, const char *, const char *, const char *) {}
