// dll: shared libraries loaded by the gateway (driver libraries of DLL
// connectors, URL handlers, C plug-ins), counted by path so that a refresh
// that opens a library again before the old build closes it keeps one copy
// in memory.
//
// Only full paths are loaded: a name without "/" is refused, so the system
// loader never searches its own path for a configured library.
#pragma once

extern "C" {

struct dll_t;

// Opens (or references again) the library at path. Null on failure; the
// reason is then answered by dll_error on the same thread.
dll_t *dll_open(const char *path);
// Drops one reference; the library is unloaded with the last one.
void dll_close(dll_t *dll);
// Address of a symbol, or null (dll_error says why).
void *dll_sym(dll_t *dll, const char *name);
// The loader's text for this thread's last failure ("" when none).
const char *dll_error(void);
// References held on the library at path (0 when it is not loaded).
int dll_refcount(const char *path);

}  // extern "C"
