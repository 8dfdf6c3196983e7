// vornlfa: offline analyser of the daemon's PDU log files. It pairs
// requests with their answers per connector instance and reports round-trip
// latency; see docs/vornlfa.md for reading the report.
#include <cstdio>

#include "foundation/log.h"
#include "tools/vornlfa/lfa_read.h"

int main(int argc, char **argv) {
    log_set_console(1);
    // The report is long; a large buffer keeps writes few.
    static char outbuf[1 << 20];
    setvbuf(stdout, outbuf, _IOFBF, sizeof(outbuf));
    return lfa_main(argc, argv, stdout);
}
