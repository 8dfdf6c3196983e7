// IXO runs through the fork helper: one program (/bin/true) per run, over
// one worker per benchmark thread, as the connector's instances do.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "plugins/ixo.h"

namespace {

// Held as a function static below, so the first benchmark thread to arrive starts the helper while
// the others wait, and it is shut down at program exit.
struct helper_once {
    helper_once() { ixohelper_init(); }
    ~helper_once() { ixohelper_shutdown(); }
};

void BM_IxoRunTrue(benchmark::State &state) {
    static helper_once helper;
    int fd = ixohelper_connect();
    if (fd < 0 || ixohelper_writebyte(fd, IXO_CMD_FORK) != 0 || ixohelper_readint(fd, 5000) < 0) {
        state.SkipWithError("no worker");
        return;
    }
    const std::string path = "/bin/true";
    ixohelper_writebyte(fd, IXO_CMD_PATH);
    ixohelper_writebuf(fd, path.data(), static_cast<int>(path.size()));
    // Read to keep the stream in step: an unread reply would be taken for the pid of the first
    // run.
    ixohelper_readint(fd, 5000);
    const std::string input = "1\tB1\n16\t68656C6C6F\n";
    for (auto _ : state) {
        ixohelper_writebyte(fd, IXO_CMD_RUN);
        ixohelper_writebuf(fd, input.data(), static_cast<int>(input.size()));
        // All three integers are read before any is judged, in the order they arrive.
        int pid = ixohelper_readint(fd, 5000);
        int status = ixohelper_readint(fd, 30000);
        int n = ixohelper_readint(fd, 20000);
        if (pid < 0 || status != 0 || n != 0) {
            state.SkipWithError("run failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    ixohelper_stop_one(fd);
    close(fd);
}
// Real time, because the programs run in other processes and their work is missing from this
// thread's CPU time.
BENCHMARK(BM_IxoRunTrue)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
