// plugins: least form of the named HTTP services.
#include "plugins/plugins.h"

extern "C" {

void services_init(void) {}
int services_create_all(dynconf3_t *) {
    return 0;
}
void services_stop_all(void) {}
void services_cleanup(void) {}

}  // extern "C"
