// dll: shared libraries loaded by the gateway (driver libraries of DLL
// connectors, URL handlers, C plug-ins), counted by path so that a refresh
// that opens a library again before the old build closes it keeps one copy
// in memory.
//
// Only full paths are loaded: a name without "/" is refused, so the system
// loader never searches its own path for a configured library.
//
// Whoever can change a library or program the daemon loads or runs, or the
// directories it lies in, runs code with the daemon's rights. So the object
// is opened once, the open descriptor is checked (dll_trusted_open), and
// that very descriptor is what gets loaded or executed: a path that names
// something else a moment later (a moving symbolic link) changes nothing.
#pragma once

extern "C" {

struct dll_t;

// Opens (or references again) the library at path after dll_trusted_open
// accepted it; a refusal is logged. Null on failure; the reason is then
// answered by dll_error on the same thread.
dll_t *dll_open(const char *path);
// Drops one reference; the library is unloaded with the last one.
void dll_close(dll_t *dll);
// Address of a symbol, or null (dll_error says why).
void *dll_sym(dll_t *dll, const char *name);
// The loader's text for this thread's last failure ("" when none).
const char *dll_error(void);
// References held on the library at path (0 when it is not loaded).
int dll_refcount(const char *path);

// Opens path read-only (close-on-exec) and checks what it opened: a regular
// file owned by root or by the daemon's user and writable by neither group
// nor others, every directory from "/" down to where it lies owned by root
// or the daemon's user and writable by group or others only when sticky.
// The descriptor (3 or above), or -1 with *why (may be null) set to a fixed
// text. Nothing is logged, so a forked child may call it.
int dll_trusted_open(const char *path, const char **why);

// Replaces the process image by the checked program behind fd (from
// dll_trusted_open), with argv and envp; only async-signal-safe calls, for
// a forked child. A script (#! line) runs under its resolved name, which
// its interpreter shows as $0; a binary from the descriptor itself. Returns
// only on failure (errno set).
void dll_fexecve(int fd, char *const argv[], char *const envp[]);

// Exact log texts.
namespace dll_msg {
constexpr const char *REFUSED =
    "%s: %s `%s' refused: %s (must be owned by root or the daemon's user and not writable "
    "by group or others)\n";
constexpr const char *LIBRARY = "library";
constexpr const char *PROGRAM = "program";
}  // namespace dll_msg

}  // extern "C"
