// localstores: least form of the local stores not built yet.
#include "store/localstores.h"

extern "C" {

int persist_load(void) {
    return 0;
}
void persist_cleanup(void) {}
int persist_importxml(void) {
    return 0;
}

int dirinfo_init(void) {
    return 0;
}
void dirinfo_clear(void) {}

}  // extern "C"
