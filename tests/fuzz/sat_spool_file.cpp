// Fuzz target: a legacy SAT spool file ("name: value" lines) as a damaged
// file may hold it, read into the pool "P" (addresses 100-199). Beyond the
// sanitizers it checks that the file is always deleted, that an entry enters
// the index only with a pool address of its pool and a future expiry, and
// that the index empties again through expiry.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/dynconf.h"
#include "config/settings.h"
#include "foundation/log.h"
#include "store/sat.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

std::string dir;

satpool_t *setup() {
    char tmpl[] = "/tmp/vornsatfuzzXXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    dir = tmpl;
    FILE *fp = fopen((dir + "/server.cfg").c_str(), "w");
    fputs("SATPOOL P <\nADDRESSRANGE=100-199\n>\nSATPOOL Q <\nADDRESSRANGE=7\n>\n", fp);
    fclose(fp);
    setenv("VORNDIR", dir.c_str(), 1);
    dynconf3_init();
    dynconf3_t *dc3 = dynconf3_new();
    if (dc3 == nullptr || satpool_createall(dc3, 0) != 0) abort();
    dynconf3_discard(dc3);
    persistfiles = 0;
    return satpool_find("P");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static satpool_t *pool = setup();
    const std::string path = dir + "/sat-entry";
    FILE *fp = fopen(path.c_str(), "w");
    if (fp == nullptr) return 0;
    fwrite(data, 1, size, fp);
    fclose(fp);
    const time_t now = 1700000000;
    const int r = satentry_load(pool, path.c_str(), now);
    struct stat st;
    check(stat(path.c_str(), &st) != 0);
    int entries = 0;
    sat_for_all_pools(
        [](satpool_t *p, void *arg) {
            for (satentry_t *e : p->list_expires) {
                check(satpool_contains(p, vbuf_tostring(e->sat_sourceaddr)));
                check(e->expire > 1700000000);
                check(e->list != nullptr && e->list->pool == p);
                ++*static_cast<int *>(arg);
            }
        },
        &entries);
    check(entries == (r == 0 ? 1 : 0));
    sat_db_expire(INT64_MAX);
    entries = 0;
    sat_for_all_pools(
        [](satpool_t *p, void *arg) { *static_cast<int *>(arg) += satpool_entries(p); }, &entries);
    check(entries == 0);
    return 0;
}
