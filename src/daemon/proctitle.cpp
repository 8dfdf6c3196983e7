// proctitle: the process arguments as received, and the title shown by ps.
#include "daemon/proctitle.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int vorn_argc = 0;
char **vorn_argv = nullptr;
char **vorn_envp = nullptr;

namespace {

// The writable title area: from the program name to the terminating zero of
// the last contiguous argument or environment string. Empty until
// init_set_proc_title ran.
char *title_start = nullptr;
char *title_end = nullptr;
char **title_argv = nullptr;

}  // namespace

void init_set_proc_title(char **argv, char **envp) {
    title_start = title_end = nullptr;
    title_argv = argv;
    if (!argv || !argv[0]) return;
    char *end = argv[0] + strlen(argv[0]);
    for (int i = 1; argv[i]; i++) {
        if (argv[i] != end + 1) break;
        end = argv[i] + strlen(argv[i]);
    }
    // The environment strings usually follow the arguments; their bytes join
    // the area only once each string lives elsewhere, otherwise a title
    // would overwrite what getenv returns here and what children inherit.
    for (int i = 0; envp && envp[i]; i++) {
        char *copy = strdup(envp[i]);
        if (!copy) abort();
        if (envp[i] == end + 1) end = envp[i] + strlen(envp[i]);
        envp[i] = copy;
    }
    title_start = argv[0];
    title_end = end;
}

void set_proc_title(const char *fmt, ...) {
    // The bound keeps two bytes of the area in reserve, as ps implementations
    // expect a terminated area; the title takes at most bound - 1 bytes.
    if (!title_start || title_end - title_start < 3) return;
    static char title[8192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(title, sizeof title, fmt, ap);
    va_end(ap);
    size_t bound = static_cast<size_t>(title_end - title_start - 2);
    size_t n = strnlen(title, bound - 1);
    memcpy(title_start, title, n);
    memset(title_start + n, 0, static_cast<size_t>(title_end - title_start) + 1 - n);
    if (title_argv && title_argv[0] && title_argv[1]) title_argv[1] = nullptr;
}

void set_proc_cleanup() {}
