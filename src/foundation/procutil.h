// procutil: helpers shared by all programs that fit nowhere else: the
// configuration and spool directories, removing files, command-line error
// messages, the terminal size, the byte-sum checksum of UCP and CIMD2 frames,
// URL form decoding and the hexadecimal dump of raw PDUs.
#pragma once

#include <cstddef>
#include <cstdint>

struct vbuf_t;

#define PROCUTIL_DEFAULT_VORNDIR "/etc/vorn"
#define PROCUTIL_MSG_INVALID "Invalid option %s\n"
#define PROCUTIL_MSG_HELP "Run \"%s --help\" for more information on options.\n"
#define PROCUTIL_MSG_NEEDARG "Option %s requires an argument.\n"
#define PROCUTIL_MSG_UNLINK "%s: failed with errno %d trying to unlink `%s'\n"
#define PROCUTIL_MSG_SPOOL_NODIR "%s: Can't create spool directory `%s'\n"
#define PROCUTIL_MSG_SPOOL_NOFILES "%s: Can't create files in the spool directory `%s'\n"

extern "C" {

// VORNDIR when set, else "/etc/vorn"; malloc'ed copy the caller frees.
char *vorndir_init(void);
// The spool directory (malloc'ed) or null when it cannot be created or
// written. spooldir is the SPOOLDIR value (null or "" when not set), vorndir
// the configuration directory (null: vorndir_init()).
char *spooldir_init_values(const char *vorndir, const char *spooldir);
// 0 or -1: removes a file or an empty directory.
int zuv_unlink(const char *path);
void fail_invalidoption(const char *command, const char *option);
// Exits with status 1 when no argument follows option.
void checkarg(const char *option, int current, int count);
// Result of the terminal-size request on standard output.
int stty_getwinsize(int *rows, int *cols);
// Sum of the bytes modulo 256; len < 0: up to the NUL.
unsigned calc_checksum(const unsigned char *bytes, int len);
// Appends the checksum of the bytes from offset to the end as two upper-case
// hex digits.
void append_checksum(vbuf_t *vb, size_t offset);
// Decodes form-encoded text in place; returns the decoded length.
int unescape_url(char *text, int len);
// Byte value of two hex digits (not validated).
int x2c(const char *two_chars);
// Hex dump of raw protocol bytes at DEBUG, when the general level is above
// INFO.
void xpdudump(const char *text, const unsigned char *bytes, int len);

}  // extern "C"
