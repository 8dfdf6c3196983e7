// proctitle: the process arguments as received, and the title shown by ps.
//
// The title is written over the argument and environment strings, the only
// memory ps reads. Before that area may be reused the environment strings are
// copied to the heap, so getenv keeps working in this process and its
// children.
#pragma once

// The process arguments and environment as main received them. After
// init_set_proc_title the entries of vorn_envp point at heap copies.
extern int vorn_argc;
extern char **vorn_argv;
extern char **vorn_envp;

// Records the title area (argument strings, then the environment strings
// that follow them without a gap) and moves the environment out of it.
void init_set_proc_title(char **argv, char **envp);
// Formats the title (at most 8191 characters) into the area, zero-fills the
// rest and hides the further arguments.
void set_proc_title(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Nothing to release; kept so shutdown code has one call per module.
void set_proc_cleanup();
