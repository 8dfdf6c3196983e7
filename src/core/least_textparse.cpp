// Least form of text parsing and automatic WAP push until they land: the
// entry is left as it is.
#include "core/textparse.h"

extern "C" {
void connector_parse_message(connectorchild_t *, QE *) {}
void connector_autowap(connectorchild_t *, QE *) {}
}
