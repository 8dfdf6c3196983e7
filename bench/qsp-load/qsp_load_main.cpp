// qsp-load: the QSP load driver. Clients log on to a QSP connector and
// submit messages, one at a time, a window of them ahead of their answers
// or in batches, over one or several connections, as fast as answered or
// at a set rate. With --vornd it runs its own daemon (optionally pinned to
// CPUs) in a fresh directory: an incoming QSP connector routing to a second
// QSP connector that no client fetches from (the sink: messages wait there,
// stored in LevelDB), message ids with IDWINDOW 1000.
//
// Prints messages per second (first request to last reply), the latency of
// a request (a message, or a whole batch) at p50 and p99, and with a daemon
// of its own the daemon's CPU time (user + system) per message. Exit status
// 0 when every message was accepted.
//
//   qsp-load --vornd build/release/src/daemon/vornd [--cpus 0-1]
//            [--connections 8] [--count 100000] [--batch 10000 | --window 100]
//            [--rate 0]
//   qsp-load --port 2700 --user U --password P ...   (a daemon already running)
//   --tls CAFILE: connect with TLS, verifying the server against CAFILE.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../load_daemon.h"
#include "foundation/ssl.h"
#include "message/qsp.h"
#include "qspload.h"

namespace {

struct args_t {
    qspload_options_t load;
    std::string vornd;
    std::string cpus;
    std::string cafile;
    int idwindow = 1000;
};

void usage() {
    fprintf(stderr,
            "usage: qsp-load [--vornd PATH [--cpus LIST] [--idwindow N]] [--host H] [--port N]\n"
            "                [--user U] [--password P] [--tls CAFILE] [--connections N]\n"
            "                [--count N] [--batch N | --window N] [--rate N] [--dest ADDR]\n"
            "                [--text TEXT]\n");
    exit(2);
}

args_t parse(int argc, char **argv) {
    args_t a;
    for (int i = 1; i < argc; i++) {
        std::string k = argv[i];
        if (i + 1 >= argc) usage();
        std::string v = argv[++i];
        if (k == "--vornd")
            a.vornd = v;
        else if (k == "--cpus")
            a.cpus = v;
        else if (k == "--idwindow")
            a.idwindow = atoi(v.c_str());
        else if (k == "--host")
            a.load.host = v;
        else if (k == "--port")
            a.load.port = atoi(v.c_str());
        else if (k == "--user")
            a.load.user = v;
        else if (k == "--password")
            a.load.password = v;
        else if (k == "--tls")
            a.cafile = v;
        else if (k == "--connections")
            a.load.connections = atoi(v.c_str());
        else if (k == "--count")
            a.load.count = atol(v.c_str());
        else if (k == "--batch")
            a.load.batch = atoi(v.c_str());
        else if (k == "--window")
            a.load.window = atoi(v.c_str());
        else if (k == "--rate")
            a.load.rate = atof(v.c_str());
        else if (k == "--dest")
            a.load.dest = v;
        else if (k == "--text")
            a.load.text = v;
        else
            usage();
    }
    return a;
}

loaddaemon::daemon_t start_daemon(args_t &a) {
    if (a.load.port <= 0) a.load.port = loaddaemon::free_port();
    const int sink_port = loaddaemon::free_port();
    if (a.load.user.empty()) a.load.user = "load";
    if (a.load.password.empty()) a.load.password = "loadpw";
    std::ostringstream cfg;
    cfg << "LOGLEVEL=WARNING\nIDWINDOW=" << a.idwindow
        << "\nCONNECTOR qspin <\nTYPE=INCOMING\nPROTOCOL=QSP\nADDRESS=127.0.0.1:" << a.load.port
        << "\nUSERS=users\nINSTANCES=" << a.load.connections + 2
        << "\nROUTE=sink\n>\nCONNECTOR sink <\nTYPE=INCOMING\nPROTOCOL=QSP\nADDRESS=127.0.0.1:"
        << sink_port << "\nUSERS=users\nINSTANCES=1\n>\n";
    return loaddaemon::start(a.vornd, a.cpus, cfg.str(), a.load.user + " " + a.load.password + "\n",
                             a.load.port, "qspload");
}

void stop_daemon(loaddaemon::daemon_t &d) {
    loaddaemon::stop(d, "qsp-load");
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    args_t a = parse(argc, argv);
    qsp_init_options();
    loaddaemon::daemon_t d;
    if (!a.vornd.empty()) {
        d = start_daemon(a);
        if (d.pid <= 0) return 1;
    }
    if (a.load.port <= 0) usage();
    sslinfo_t *tls = nullptr;
    if (!a.cafile.empty()) {
        ssl_init_lib();
        tls = ssl_init(nullptr, nullptr, a.cafile.c_str(), 0);
        if (tls == nullptr) {
            fprintf(stderr, "qsp-load: cannot use %s\n", a.cafile.c_str());
            stop_daemon(d);
            return 1;
        }
        a.load.tls = tls;
    }
    const double cpu0 = d.pid > 0 ? loaddaemon::cpu_seconds(d.pid) : -1;
    qspload_result_t r;
    int rc = qspload_run(a.load, &r);
    const double cpu1 = d.pid > 0 ? loaddaemon::cpu_seconds(d.pid) : -1;
    stop_daemon(d);
    sslinfo_free(tls);
    if (rc != 0) fprintf(stderr, "qsp-load: %s\n", r.error.c_str());
    const long total = r.accepted + r.refused + r.failed;
    printf("qsp-load: connections %d batch %d messages %ld accepted %ld refused %ld failed %ld\n",
           a.load.connections, a.load.batch, total, r.accepted, r.refused, r.failed);
    printf("rate %.0f msg/s over %.3f s\n", r.seconds > 0 ? r.accepted / r.seconds : 0.0,
           r.seconds);
    printf("latency p50 %.3f ms p99 %.3f ms (per %s)\n",
           qspload_percentile(r.latency_us, 50) / 1000.0,
           qspload_percentile(r.latency_us, 99) / 1000.0, a.load.batch > 0 ? "batch" : "message");
    if (cpu0 >= 0 && cpu1 >= 0 && r.accepted > 0)
        printf("vornd cpu %.1f us/msg (%.2f s)\n", (cpu1 - cpu0) * 1e6 / r.accepted, cpu1 - cpu0);
    qsp_options_shutdown();
    return rc == 0 && r.refused == 0 && r.failed == 0 ? 0 : 1;
}
