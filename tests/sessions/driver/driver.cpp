// A driver library for DLL connector tests: setup answers the transport
// flag from its configuration text ("own-transport" brings its own) and
// counts its calls.
#include <cstring>

extern "C" {
int driver_setup_calls = 0;
int driver_setup(const char *config, void * /*connector*/) {
    driver_setup_calls++;
    return config != nullptr && strcmp(config, "own-transport") == 0 ? 1 : 0;
}
int driver_encodelogin(void *, void *) {
    return 0;
}
int driver_encodemessage(void *, void *) {
    return 0;
}
int transport_init(void *) {
    return 0;
}
int transport_write(void *, void *) {
    return 0;
}
int transport_read2(void *, void *) {
    return 0;
}
}
