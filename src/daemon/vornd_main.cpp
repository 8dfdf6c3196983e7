// vornd: the gateway daemon.
#include <ctime>

#include "core/connector/svcjournal.h"
#include "daemon/vornd.h"

int main(int argc, char **argv, char **envp) {
    // The C library sets up the local zone on its first time conversion and
    // frees and copies its state there; done once here, before any thread,
    // the readers' conversions of receipt dates only read it.
    tzset();
    svcjournal_set_recording(false);
    return vornd_main(argc, argv, envp);
}
