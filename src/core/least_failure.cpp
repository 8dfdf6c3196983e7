// Least form of failed-destination tracking's counter: nothing is counted.
#include "core/failure.h"

extern "C" void failure_update(const char *, int) {}
