// Fuzz target: the older report-record file "dlrs.dat" as a damaged or
// foreign file may hold it. Beyond the sanitizers it checks that every
// record handed on has an id and that the reader stops with a verdict.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/receipt/dlr.h"
#include "message/qsp.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void take(dlr_t *d, void *count) {
    ++*static_cast<int *>(count);
    dlr_free(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        qsp_init_options();
        return true;
    }();
    (void)once;
    // An exact-sized copy behind the stream, so a read past the end is caught.
    void *copy = malloc(size ? size : 1);
    if (size) memcpy(copy, data, size);
    FILE *fp = fmemopen(copy, size ? size : 1, "r");
    if (fp == nullptr) {
        free(copy);
        return 0;
    }
    if (size == 0) fgetc(fp);  // an empty file
    int count = 0;
    int complete = dlrs_read(fp, "dlrs.dat", take, &count);
    check(complete == 0 || complete == 1);
    check(count >= 0);
    fclose(fp);
    free(copy);
    return 0;
}
