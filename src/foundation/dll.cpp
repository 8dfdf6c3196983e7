#include "foundation/dll.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

struct dll_t {
    std::string path;
    void *handle = nullptr;
    int refs = 0;
};

namespace {

std::mutex dll_lock;  // guards dll_table and every dll_t's refs; a leaf lock
std::map<std::string, dll_t *> &dll_table() {
    static auto *table = new std::map<std::string, dll_t *>();
    return *table;
}
thread_local std::string last_error;

void set_error(const char *text) {
    last_error = text != nullptr ? text : "unknown error";
}

}  // namespace

extern "C" dll_t *dll_open(const char *path) {
    if (path == nullptr || strchr(path, '/') == nullptr) {
        set_error("not a path (a library is loaded only from the place configured)");
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(dll_lock);
    auto &table = dll_table();
    auto it = table.find(path);
    if (it != table.end()) {
        it->second->refs++;
        return it->second;
    }
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        set_error(dlerror());
        return nullptr;
    }
    auto *d = new dll_t();
    d->path = path;
    d->handle = h;
    d->refs = 1;
    table[d->path] = d;
    return d;
}

extern "C" void dll_close(dll_t *dll) {
    if (dll == nullptr) return;
    std::lock_guard<std::mutex> guard(dll_lock);
    if (--dll->refs > 0) return;
    dll_table().erase(dll->path);
    dlclose(dll->handle);
    delete dll;
}

extern "C" void *dll_sym(dll_t *dll, const char *name) {
    if (dll == nullptr || name == nullptr) {
        set_error("no library");
        return nullptr;
    }
    dlerror();
    void *p = dlsym(dll->handle, name);
    if (p == nullptr) set_error(dlerror());
    return p;
}

extern "C" const char *dll_error(void) {
    return last_error.c_str();
}

extern "C" int dll_refcount(const char *path) {
    if (path == nullptr) return 0;
    std::lock_guard<std::mutex> guard(dll_lock);
    auto it = dll_table().find(path);
    return it == dll_table().end() ? 0 : it->second->refs;
}
