// vornd: the gateway daemon.
#include "daemon/vornd.h"

int main(int argc, char **argv, char **envp) {
    return vornd_main(argc, argv, envp);
}
