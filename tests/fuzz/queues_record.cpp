// Fuzz target: the record reader of the legacy queue file ("queues.dat") and
// the legacy spool files. Each input is written to a file of a private
// directory and loaded; the records join the orphan queue (no connector
// exists here), which is emptied after every input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/queue/orphans.h"
#include "core/queue/qeutil.h"
#include "message/qsp.h"

namespace {

const std::string &workdir() {
    static const std::string dir = [] {
        qsp_init_options();
        char tmpl[] = "/tmp/vorn-fuzz-queues-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        return std::string(tmpl);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &dir = workdir();
    const std::string path = dir + "/queues.dat";
    FILE *fp = fopen(path.c_str(), "w");
    if (fp == nullptr) abort();
    if (size > 0 && fwrite(data, 1, size, fp) != size) abort();
    fclose(fp);
    orphans_init();
    queues_loadfile(dir.c_str(), "queues.dat", nullptr);
    orphans_flush(0);
    // The reader deletes what it read; nothing may be left behind.
    if (access(path.c_str(), F_OK) == 0) abort();
    unlink((path + ".failed").c_str());
    return 0;
}
