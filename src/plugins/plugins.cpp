// plugins: least form of the plug-in host, the services and the fork helper.
#include "plugins/plugins.h"

extern "C" {

int ixohelper_init(void) {
    return 0;
}
void ixohelper_shutdown(void) {}
int plugin_createall(dynconf3_t *) {
    return 0;
}
int plugins_start(dynconf3_t *) {
    return 0;
}
void plugin_stop_all(void) {}
void plugin_shutdown(void) {}
void plugin_foreach_threads(void (*)(const char *, int, void *), void *) {}
void services_init(void) {}
int services_create_all(dynconf3_t *) {
    return 0;
}
void services_stop_all(void) {}
void services_cleanup(void) {}

}  // extern "C"
