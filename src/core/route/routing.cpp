// routing: start-up, refresh and shutdown of the routing lists and the
// route memory.
#include "core/route/routing.h"

#include <string>

#include "config/confkeys.h"
#include "config/dynconf.h"
#include "foundation/vbuftype.h"
#include "policy/accesstype.h"
#include "store/localstores.h"

extern "C" {

// Cache primitives of routing_list.cpp.
int routelist_cache_init(void);
void routelist_cache_shutdown(void);
int routelist_reparse_all(void);
void routelist_set_global(routelist_t *list);

}  // extern "C"

namespace {

std::string general_text(dynconf3_t *dc3, conf_name_t key) {
    if (dc3 == nullptr) return {};
    vbuf_t *v = nullptr;
    dynconf3_get_string_value(dc3, key, &v);
    std::string s = v != nullptr ? vbuf_tostring(v) : "";
    vbuf_destroy(v);
    return s;
}

void read_general(dynconf3_t *dc3) {
    cmr_set_lifetime(
        dc3 != nullptr ? static_cast<int>(dynconf3_get_long_value(dc3, CONF_CMREXPIRE, 60)) : 60);
}

// A user's ROUTING: the cached list of that file; a user-table row's list
// is parsed at once.
void *user_routelist(const char *file, int parse_now) {
    routelist_t *list = routelist_load(nullptr, file);
    if (parse_now != 0) routelist_loadit(list);
    return list;
}

}  // namespace

extern "C" {

int routelist_init(dynconf3_t *dc3, int open_kwsessions) {
    routelist_cache_init();
    accessuser_routelist_lookup = user_routelist;
    read_general(dc3);
    return open_kwsessions != 0 ? kwsessions_init() : 0;
}

void routelist_refresh(dynconf3_t *dc3) {
    read_general(dc3);
    // A configuration without ROUTING has no global list: the next routing
    // call must not keep using the file the key named before.
    std::string file = general_text(dc3, CONF_ROUTING);
    routelist_set_global(file.empty() ? nullptr : routelist_load(nullptr, file.c_str()));
    routelist_reparse_all();
}

void routelist_shutdown(void) {
    accessuser_routelist_lookup = nullptr;
    routelist_cache_shutdown();
}

}  // extern "C"
