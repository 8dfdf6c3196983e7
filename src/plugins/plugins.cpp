// plugins: least form of the services and the fork helper.
#include "plugins/plugins.h"

extern "C" {

int ixohelper_init(void) {
    return 0;
}
void ixohelper_shutdown(void) {}
void services_init(void) {}
int services_create_all(dynconf3_t *) {
    return 0;
}
void services_stop_all(void) {}
void services_cleanup(void) {}

}  // extern "C"
