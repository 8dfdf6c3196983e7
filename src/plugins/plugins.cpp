// plugins: least form of the fork helper.
#include "plugins/plugins.h"

extern "C" {

int ixohelper_init(void) {
    return 0;
}
void ixohelper_shutdown(void) {}

}  // extern "C"
