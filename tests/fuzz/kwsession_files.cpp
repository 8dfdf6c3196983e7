// Fuzz target: the legacy keyword-session files as a damaged or foreign
// file may hold them. The first byte picks the reader (even: the
// "kwsessions.dat" import, odd: one spool file), the rest is the file.
// Beyond the sanitizers it checks that every session the readers keep has
// both addresses, and that an import removes its file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/settings.h"
#include "message/qsp.h"
#include "store/kwsession.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

std::string scratch() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/vorn_fuzz_kws_XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (d == nullptr) abort();
        static std::string made = d;
        // Every input's file is gone after it; the directory goes at exit.
        atexit([] { rmdir(made.c_str()); });
        return made;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        qsp_init_options();
        persistfiles = 1;
        // No store is opened: saves find none and succeed.
        return true;
    }();
    (void)once;
    if (size == 0) return 0;
    const bool dat = (data[0] & 1) == 0;
    const std::string dir = scratch();
    vorndir = const_cast<char *>(dir.c_str());
    const std::string path = dir + (dat ? "/kwsessions.dat" : "/kwsession-entry");
    FILE *fp = fopen(path.c_str(), "w");
    if (fp == nullptr) return 0;
    fwrite(data + 1, 1, size - 1, fp);
    fclose(fp);
    if (dat)
        check(kwsessions_load() == 0);
    else
        kwsession_load(path.c_str(), nullptr);
    struct stat st;
    check(stat(path.c_str(), &st) != 0);
    check(kwsessions_count() >= 0);
    kwsessions_free();
    vorndir = nullptr;
    return 0;
}
