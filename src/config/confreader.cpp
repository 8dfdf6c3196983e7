// confreader: line reader of the system's text files and the unit value
// syntax. See confreader.h.
#include "config/confreader.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <algorithm>

#include "config/confkeys.h"
#include "config/dynconf.h"
#include "foundation/log.h"
#include "foundation/strutil.h"

namespace {

constexpr size_t CONFIG_PATH_MAX = 4095;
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
    return path.size() <= CONFIG_PATH_MAX;
}

// The calling thread's last refusal (config_reader_refusal).
thread_local std::string last_refusal;

// A message of the reader as its log line reads, without the line break.
std::string without_break(std::string line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// The line as quoted in a parse-failure message: the passwords of addresses
// and password parameters masked in every file, and a secret key's value in
// the files that hold such keys.
std::string quoted_line(const config_reader_t *reader, const vbuf_t *line) {
    std::string_view l(vbuf_notnull(line), vbuf_length(line));
    return conf_masked_line(l, (reader->flags & CONFIG_READER_HIDE_SECRETS) != 0);
}

}  // namespace

extern "C" {

const char *dynconf_vorndir(void) {
    const char *d = getenv("VORNDIR");
    return d ? d : "/etc/vorn";
}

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

int config_reader_read(config_reader_t *reader, const char *filename, void *ctx) {
    last_refusal.clear();
    if (!reader || !filename) return 0;
    std::string path;
    std::unique_ptr<FILE, file_closer> fp;
    if (config_path(filename, path)) fp.reset(fopen(path.c_str(), "r"));
    if (!fp) {
        if (reader->flags & CONFIG_READER_MISSING_OK) return 0;
        xlog(XLOG_DEBUG, confreader_msg::COULD_NOT_LOAD, "config_reader_read", path.c_str());
        last_refusal = without_break(
            string_printf(confreader_msg::COULD_NOT_LOAD, "config_reader_read", path.c_str()));
        return -1;
    }
    xlog(XLOG_DEBUG, confreader_msg::READING, "config_reader_read", path.c_str());

    vbuf_t line;
    vbuf_init0(&line);
    char *raw = nullptr;
    size_t rawsize = 0;
    int row = 0;
    int rc = 0;
    ssize_t n;
    errno = 0;
    while ((n = getline(&raw, &rawsize, fp.get())) >= 0) {
        row++;
        size_t len = static_cast<size_t>(n);
        if (!(reader->flags & CONFIG_READER_KEEP_HASH)) {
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
        if (rc != 0) {
            std::string quoted = quoted_line(reader, &line);
            fprintf(stderr, confreader_msg::PARSE_FAILED, "config_reader_read", row, path.c_str(),
                    quoted.c_str());
            xlog(XLOG_WARNING, confreader_msg::PARSE_FAILED, "config_reader_read", row,
                 path.c_str(), quoted.c_str());
            last_refusal =
                without_break(string_printf(confreader_msg::PARSE_FAILED, "config_reader_read", row,
                                            path.c_str(), quoted.c_str()));
            break;
        }
    }
    const int read_errno = errno;
    std::unique_ptr<char, line_freer> rawguard(raw);
    vbuf_freeptr(&line);
    // A file that stops being readable part-way (an I/O error, or a
    // directory in its place) must not pass for a shorter file: the keys
    // after the break would silently fall back to their defaults.
    if (rc == 0 && ferror(fp.get())) {
        xlog(XLOG_ERROR, confreader_msg::READ_FAILED, "config_reader_read", path.c_str(),
             read_errno);
        fprintf(stderr, confreader_msg::READ_FAILED, "config_reader_read", path.c_str(),
                read_errno);
        last_refusal = without_break(string_printf(confreader_msg::READ_FAILED,
                                                   "config_reader_read", path.c_str(), read_errno));
        rc = -1;
    }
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
        if (name.size() <= 4 || name.substr(name.size() - 4) != ".cfg") continue;
        names.emplace_back(name);
    }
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

}  // extern "C"

std::string config_reader_refusal() {
    return last_refusal;
}
