// Fuzz target: the import of the export file "vorn.xml" as a damaged,
// foreign or hostile file may hold it: the parse and the four element
// handlers, with queue entries and report records caught in memory and no
// store opened. Beyond the sanitizers it checks the result and that every
// report record handed on has an id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "config/settings.h"
#include "message/dlrtype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "store/spool.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

int take_qe(QE *qe) {
    check(qe != nullptr);
    qe_free0(qe);
    return 1;
}

void take_dlr(dlr_t *d) {
    check(d != nullptr && d->id != nullptr);
    dlr_free(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        qsp_init_options();
        spool_hooks.queue_insert = take_qe;
        spool_hooks.dlr_save = take_dlr;
        return true;
    }();
    (void)once;
    int r = persist_importxml_buffer(reinterpret_cast<const char *>(data), size, "fuzz.xml");
    check(r >= -1);
    return 0;
}
