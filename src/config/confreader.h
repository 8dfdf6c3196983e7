// confreader: the one line reader of every text file of the system's own
// formats (server.cfg, routing and list files, user files, retry schemes ...)
// and the small value syntax "<number>[unit][:<number>]" of rotation values,
// time spans and sizes.
//
// The reader finds the file (relative names below VORNDIR), cuts comments
// unless told to keep "#", removes trailing white space, skips empty lines,
// counts rows and hands each line to its owner's callback; a non-zero callback
// result stops the file with a message naming the row.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <string>

#include "foundation/unitvalue.h"
#include "foundation/vbuftype.h"

struct dynconf3_t;

typedef int (*config_readline_t)(void *ctx, vbuf_t *line);
typedef int (*config_readline_with_row_t)(void *ctx, vbuf_t *line, int row);

constexpr int CONFIG_READER_KEEP_HASH = 1;     // do not cut comments at "#"
constexpr int CONFIG_READER_MISSING_OK = 2;    // a missing file is not an error
constexpr int CONFIG_READER_HIDE_SECRETS = 4;  // a failed line of a secret key is quoted masked

struct config_reader_t {
    int flags;
    config_readline_t linereader;
    config_readline_with_row_t linereader_with_row;
};

namespace confreader_msg {
constexpr const char *COULD_NOT_LOAD = "%s: Could not load config file '%s'\n";
constexpr const char *READING = "%s: Reading `%s'\n";
constexpr const char *READ_FAILED = "%s: Could not read config file '%s' (errno=%d)\n";
constexpr const char *PARSE_FAILED = "%s: Parse failed on row %d in file %s: `%s'\n";
constexpr const char *PARSEFILE_RETURNED = "%s: dynconf_parsefile returned %d for `%s'\n";
constexpr const char *PARSING_KEYWORD = unitvalue_msg::PARSING_KEYWORD;
constexpr const char *SYNTAX_ERROR = unitvalue_msg::SYNTAX_ERROR;
constexpr const char *UNKNOWN_UNIT = unitvalue_msg::UNKNOWN_UNIT;
}  // namespace confreader_msg

extern "C" {

void config_reader_init(config_reader_t *reader, config_readline_t cb, int flags);
void config_reader_init_with_row(config_reader_t *reader, config_readline_with_row_t cb, int flags);
// 0, -1 for a missing file (unless CONFIG_READER_MISSING_OK) or one that
// cannot be read to its end (a directory, an I/O error), or the first
// non-zero callback result.
int config_reader_read(config_reader_t *reader, const char *filename, void *ctx);
int config_read(const char *filename, void *ctx, config_readline_t cb);
int config_read_with_row(const char *filename, void *ctx, config_readline_with_row_t cb);

// Parses every "*.cfg" file (names longer than 4 characters) of an opened
// directory into dc3, in sorted name order; 0 or the first failure. The
// directory stream is read, not closed.
int dynconf_parsedir(dynconf3_t *dc3, DIR *dir, vbuf_t *dirpath);

// The directory of the configuration: VORNDIR, else "/etc/vorn".
const char *dynconf_vorndir(void);

}  // extern "C"

// Why the calling thread's last config_reader_read refused its file, as the
// reader logged it and without the line break: the row that did not parse,
// a file that could not be read to its end or found. "" when that read took
// the file. Whoever answers for the file (a reload's every path) names it.
std::string config_reader_refusal();
