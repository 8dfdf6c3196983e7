// Least form of failed-destination tracking's counter: nothing is counted.
#include "sessions/failure.h"

extern "C" void failure_update(const char *, int) {}
