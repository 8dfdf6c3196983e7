// confreader: line reader of the system's text files and the unit value
// syntax. See confreader.h.
#include "daemon/confreader.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <algorithm>

#include "daemon/confkeys.h"
#include "daemon/dynconf.h"
#include "foundation/log.h"

namespace {

constexpr size_t CONFIG_PATH_MAX = 4095;
// The trimming loop passes each last byte to strchr, which also finds this string's terminating
// NUL; that is why the loop tests for a NUL byte separately. A NUL at the end of a line is
// therefore kept.
constexpr const char *TRAILING_SPACE = " \t\r\n\v\f";

struct file_closer {
    void operator()(FILE *fp) const { fclose(fp); }
};
struct line_freer {
    void operator()(char *p) const { free(p); }
};

// The path a file name stands for: itself when absolute, else below VORNDIR.
bool config_path(const char *filename, std::string &path) {
    if (filename[0] == '/')
        path = filename;
    else
        path = std::string(dynconf_vorndir()) + "/" + filename;
    // False means too long. The path is filled in even then, so the reader can name it in its log
    // message.
    return path.size() <= CONFIG_PATH_MAX;
}

// The line as quoted in a parse-failure message: a line of a secret key shows
// its key text only.
std::string quoted_line(const config_reader_t *reader, const vbuf_t *line) {
    std::string_view l(vbuf_notnull(line), vbuf_length(line));
    // The first '=' ends the key: with the flag set and a secret key, "key=abc" becomes "key="
    // followed by the mask. A line without '=' is quoted whole.
    if ((reader->flags & CONFIG_READER_HIDE_SECRETS) && l.find('=') != std::string_view::npos &&
        dc3_is_secret_keytext(l.data(), static_cast<int>(l.size())))
        return std::string(l.substr(0, l.find('=') + 1)) + CONF_SECRET_MASK;
    return std::string(l);
}

}  // namespace

extern "C" {

// With VORNDIR set, the result points into the environment, so it must not be freed or kept across
// a change of that variable.
const char *dynconf_vorndir(void) {
    const char *d = getenv("VORNDIR");
    return d ? d : "/etc/vorn";
}

// Clears the other callback, because config_reader_read prefers the one with a row whenever it is
// not null.
void config_reader_init(config_reader_t *reader, config_readline_t cb, int flags) {
    if (!reader) return;
    reader->flags = flags;
    reader->linereader = cb;
    reader->linereader_with_row = nullptr;
}

void config_reader_init_with_row(config_reader_t *reader, config_readline_with_row_t cb,
                                 int flags) {
    if (!reader) return;
    reader->flags = flags;
    reader->linereader = nullptr;
    reader->linereader_with_row = cb;
}

// Returns 0 at the end of the file, -1 when it could not be opened, or else the first nonzero
// result of the callback. A callback may return -1 too, so that value alone does not tell the two
// apart.
int config_reader_read(config_reader_t *reader, const char *filename, void *ctx) {
    if (!reader || !filename) return 0;
    std::string path;
    std::unique_ptr<FILE, file_closer> fp;
    if (config_path(filename, path)) fp.reset(fopen(path.c_str(), "r"));
    if (!fp) {
        // This covers every failure to open, including a path that is too long or may not be read,
        // not only an absent file.
        if (reader->flags & CONFIG_READER_MISSING_OK) return 0;
        xlog(XLOG_DEBUG, confreader_msg::COULD_NOT_LOAD, "config_reader_read", path.c_str());
        return -1;
    }
    xlog(XLOG_DEBUG, confreader_msg::READING, "config_reader_read", path.c_str());

    vbuf_t line;
    // One buffer serves all rows and is freed after the loop, so a callback must copy whatever it
    // wants to keep.
    vbuf_init0(&line);
    char *raw = nullptr;
    size_t rawsize = 0;
    int row = 0;
    int rc = 0;
    ssize_t n;
    while ((n = getline(&raw, &rawsize, fp.get())) >= 0) {
        // Blank and comment-only lines are counted too, so the row matches the line number an
        // editor shows.
        row++;
        size_t len = static_cast<size_t>(n);
        if (!(reader->flags & CONFIG_READER_KEEP_HASH)) {
            // The cut is at the first '#' anywhere in the line, also inside a value: "a=b#c" is
            // read as "a=b". Files whose values need the character set CONFIG_READER_KEEP_HASH.
            const void *hash = memchr(raw, '#', len);
            if (hash) len = static_cast<size_t>(static_cast<const char *>(hash) - raw);
        }
        while (len > 0 && strchr(TRAILING_SPACE, raw[len - 1]) && raw[len - 1] != '\0') len--;
        if (len == 0) continue;
        vbuf_init(&line);
        vbuf_append2(&line, raw, static_cast<int>(len));
        if (reader->linereader_with_row)
            rc = reader->linereader_with_row(ctx, &line, row);
        else if (reader->linereader)
            rc = reader->linereader(ctx, &line);
        // The first refusal ends the reading. Rows already handed to the callback are not undone
        // here.
        if (rc != 0) {
            std::string quoted = quoted_line(reader, &line);
            fprintf(stderr, confreader_msg::PARSE_FAILED, "config_reader_read", row, path.c_str(),
                    quoted.c_str());
            xlog(XLOG_WARNING, confreader_msg::PARSE_FAILED, "config_reader_read", row,
                 path.c_str(), quoted.c_str());
            break;
        }
    }
    // getline may move the buffer as it grows, so ownership is taken only once the loop is over.
    std::unique_ptr<char, line_freer> rawguard(raw);
    vbuf_freeptr(&line);
    return rc;
}

int config_read(const char *filename, void *ctx, config_readline_t cb) {
    config_reader_t reader;
    config_reader_init(&reader, cb, 0);
    return config_reader_read(&reader, filename, ctx);
}

int config_read_with_row(const char *filename, void *ctx, config_readline_with_row_t cb) {
    config_reader_t reader;
    config_reader_init_with_row(&reader, cb, 0);
    return config_reader_read(&reader, filename, ctx);
}

// Files are read in sorted name order: the directory's own order depends on
// the file system and would make the first-value-wins precedence arbitrary.
int dynconf_parsedir(dynconf3_t *dc3, DIR *dir, vbuf_t *dirpath) {
    if (!dir) return 0;
    std::vector<std::string> names;
    while (struct dirent *de = readdir(dir)) {
        std::string_view name(de->d_name);
        if (name == "." || name == "..") continue;
        // The suffix test is case-sensitive, and a file named just ".cfg" is skipped.
        if (name.size() <= 4 || name.substr(name.size() - 4) != ".cfg") continue;
        names.emplace_back(name);
    }
    // The order is by bytes, not by number: "10.cfg" is read before "9.cfg".
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string path = std::string(vbuf_notnull(dirpath)) + "/" + name;
        int rc = dynconf3_parsefile(dc3, path.c_str(), 1);
        if (rc != 0) {
            xlog(XLOG_DEBUG, confreader_msg::PARSEFILE_RETURNED, "dynconf_parsedir", rc,
                 path.c_str());
            return rc;
        }
    }
    return 0;
}

// A state machine over the text: 0 before the first number, 1 inside it, 2 after its unit or a
// space, 3 after the colon, 4 inside the second number. "10k:5" gives values 10 and 5, unit 'k'
// and count 2; empty text gives 0 and count 1.
int dynconf_parse_rotate_values(const char *keyname, const char *text, int64_t values[2],
                                int *count, char *unit) {
    if (!text) text = "";
    xlog(XLOG_DEBUG2, confreader_msg::PARSING_KEYWORD, __func__, keyname ? keyname : "", text);
    values[0] = values[1] = 0;
    int idx = 0;
    char u = 0;
    int state = 0;
    size_t i = 0;
    bool error = false;
    for (; text[i] && !error; i++) {
        // The ctype functions are undefined for negative values, which a plain char may hold.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool digit = isdigit(c), colon = c == ':', letter = isalpha(c), space = isspace(c);
        const int d = c - '0';
        switch (state) {
            case 0:
                if (digit) {
                    values[idx] = d;
                    state = 1;
                } else if (!space) {
                    error = true;
                }
                break;
            case 1:
                if (digit) {
                    // A first number beyond 64 bits is refused, not wrapped.
                    if (__builtin_mul_overflow(values[idx], 10, &values[idx]) ||
                        __builtin_add_overflow(values[idx], d, &values[idx]))
                        error = true;
                } else if (colon) {
                    idx = 1;
                    state = 3;
                } else if (letter || space) {
                    // A zero takes neither a unit nor a space after it: "0s" is refused, while "0"
                    // and "0:5" pass.
                    if (values[idx] == 0)
                        error = true;
                    else {
                        // The unit must touch the number. After a space the state is 2, where a
                        // letter is an error, so "10k" passes and "10 k" does not.
                        if (letter) u = static_cast<char>(c);
                        state = 2;
                    }
                } else {
                    error = true;
                }
                break;
            case 2:
                if (colon) {
                    idx = 1;
                    state = 3;
                } else if (!space) {
                    error = true;
                }
                break;
            case 3:
                if (digit) {
                    values[idx] = d;
                    state = 4;
                } else if (!space) {
                    error = true;
                }
                break;
            case 4:
                // Tested before multiplying, so the second number can reach at most 2147483649.
                // Nothing but digits may follow it, not even a space.
                if (digit && values[idx] <= 214748364)
                    values[idx] = values[idx] * 10 + d;
                else
                    error = true;
                break;
        }
    }
    if (error) {
        // The loop still increments i after the error is set. In "5x9" the '9' at index 2 fails
        // and i ends as 3.
        size_t at = i - 1;  // the offending character
        xlog(XLOG_WARNING, confreader_msg::SYNTAX_ERROR, __func__, keyname ? keyname : "",
             static_cast<int>(at), text, text + at);
        // On failure values may hold a partly read number, while unit and count are left
        // untouched.
        return -1;
    }
    // The letter keeps its case, 0 meaning none; the unit functions below lower it themselves.
    if (unit) *unit = u;
    if (count) *count = idx + 1;
    return 0;
}

int64_t dynconf_time_unit(char unit) {
    switch (tolower(static_cast<unsigned char>(unit))) {
        case 0:
        case 's':
            return 1;
        case 'm':
            return 60;
        case 'h':
            return 3600;
        case 'd':
            return 86400;
        case 'w':
            return 604800;
        // An unknown letter is logged but not refused, so the number counts as seconds.
        default:
            xlog(XLOG_WARNING, confreader_msg::UNKNOWN_UNIT, __func__, unit);
            return 1;
    }
}

// Multiples are powers of 1024, and 'm' means mega here but minutes in dynconf_time_unit, so the
// caller must pick the function that suits the key.
int64_t dynconf_size_unit(char unit) {
    switch (tolower(static_cast<unsigned char>(unit))) {
        case 0:
            return 1;
        case 'k':
            return 1024;
        case 'm':
            return 1048576;
        case 'g':
            return 1073741824;
        default:
            xlog(XLOG_WARNING, confreader_msg::UNKNOWN_UNIT, __func__, unit);
            return 1;
    }
}

}  // extern "C"
