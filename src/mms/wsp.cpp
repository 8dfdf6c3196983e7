// wsp: least form of the WSP and WBXML tables.
#include "mms/wsp.h"

extern "C" {

void wsp_init(void) {}
void wsp_shutdown(void) {}

}  // extern "C"
