// wsp: the WSP and WBXML token tables of WAP push.
//
// Least form: the tables are built with the WAP push encoder; until then
// both calls do nothing.
#pragma once

extern "C" {

void wsp_init(void);
void wsp_shutdown(void);

}  // extern "C"
