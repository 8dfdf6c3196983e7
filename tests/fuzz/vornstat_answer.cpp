// Fuzz target: an answer frame of the daemon as vornstat reads it (the
// frame reader over a memory connection), walked by each of the five
// reports under the settings that change their paths. The reports trust
// nothing in the answer: any order of options, missing or repeated
// objects, values that are no numbers, names of any length.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "message/qsp.h"
#include "protocols/qsp/qspcodec.h"
#include "tools/vornstat/report.h"

namespace {

VORNSocket *memory_connection(const uint8_t *data, size_t size) {
    int fd = memfd_create("vornstat_answer", 0);
    if (fd < 0) return nullptr;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return nullptr;
    }
    lseek(fd, 0, SEEK_SET);
    VORNSocket *fb = fd_create();
    fd_fb_create(fb, fd);
    return fb;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = qsp_init_options() == 0;
    static FILE *out = fopen("/dev/null", "w");
    (void)ready;
    VORNSocket *fb = memory_connection(data, size);
    if (fb == nullptr) return 0;
    qsp_oh_t answer;
    qsp_oh_init(&answer, 16);
    deadline_t dl;
    deadline_init(10, &dl);
    if (qsp_read_operation_with_deadline(fb, &answer, &dl) >= 0 && out != nullptr) {
        vornstat_settings_t s;
        vornstat_connectors(&answer, &s, out);
        s.detailed = 1;
        s.skip_inactive = 1;
        s.format = 2;
        s.namewidth = 14;
        s.selected_user = "alice";
        vornstat_connectors(&answer, &s, out);
        vornstat_databases(&answer, &s, out);
        s.namewidth = 0;
        vornstat_databases(&answer, &s, out);
        vornstat_plugins(&answer, &s, out);
        vornstat_groups(&answer, out);
        vornstat_skein(&answer, out);
    }
    qsp_oh_destroy(&answer);
    fd_fb_release(fb);
    fd_free(fb);
    return 0;
}
