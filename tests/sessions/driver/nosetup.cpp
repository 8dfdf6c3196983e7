// A library that is no driver: it lacks the setup entry point.
extern "C" int driver_encodelogin(void *, void *) {
    return 0;
}
