// vornlfa: offline analyser of the daemon's PDU log files. It pairs
// requests with their answers per connector instance and reports round-trip
// latency; see docs/vornlfa.md for reading the report.
#include <cstdio>
#include <cstring>

#include "foundation/log.h"
#include "tools/vornlfa/lfa_read.h"

namespace {

constexpr const char *HELP =
    "Syntax:\n"
    "vornlfa [options] [logfile ...]\n"
    "\n"
    "Pairs the requests and answers of the gateway's PDU logs and reports round-trip\n"
    "latency. Without -c and files it reads every $VORNDIR/log/pdu.<connector>; a\n"
    "connector writes that file when its section sets PDULOG=1.\n"
    "\n"
    "Options:\n"
    "--help | -h        Display this help information\n"
    "-c <connector>     Analyse this connector's log and its rotations (repeatable)\n"
    "-k <key=value>     Only requests whose parameter key has this value\n"
    "-s <key>           Split the statistics by this parameter (\"op\": operation)\n"
    "-t <number>        Tolerance of the slow-hour test (default 1.0)\n";

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc && argv[i][0] == '-'; i++) {
        // The value of an option of its own ("-c -h" names a connector).
        if (strlen(argv[i]) == 2 && strchr("cekst", argv[i][1]) != nullptr) {
            i++;
            continue;
        }
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(HELP, stdout);
            return 0;
        }
    }
    log_set_console(1);
    // The report is long; a large buffer keeps writes few.
    static char outbuf[1 << 20];
    setvbuf(stdout, outbuf, _IOFBF, sizeof(outbuf));
    return lfa_main(argc, argv, stdout);
}
