// qe: queue entries. See qe.h.
#include "core/qe.h"
