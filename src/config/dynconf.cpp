// dynconf: building configurations from the environment and server.cfg, and
// publishing the current one. See dynconf.h.
#include "config/dynconf.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/status.h"
#include "config/confreader.h"
#include "config/dynconf_impl.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/regexp.h"
#include "foundation/ssl.h"
#include "foundation/strutil.h"
#include "foundation/timeutil.h"
#include "foundation/url.h"

namespace {

// One line of server.cfg. The highest capture group that took part tells the
// line's kind: 1 end of section, 3 section start, 4/5 key with a comment
// (without/with value), 6/7 key (without/with value); none: ignored.
// A value before a comment ends at its last non-blank, written `.*\S`: a
// repeated class there (`.*[^\s]+`) backtracks in quadratic time, seconds
// for a long IP_ALLOW line.
constexpr const char *LINE_PATTERN =
    R"((?:^#.*)|(>(?:\s+#.*)?)|(?:([A-Z]+)\s+([^\s]+)\s+<(?:\s+#.*)?)|(?:(?:([^=]+)(?:=(.*\S))?)?(?:\s+#.*))|(?:(?:([^=]+)(?:=(.*))?)?))";
// VORN_<TYPE>_<name>__<KEY>=<value> or VORN_<KEY>=<value>. Neither the type
// nor the name holds "=": the name ends at the last "__" before the first
// "=", so a value may hold "__" and "=" (an address's query) and still be
// the value.
constexpr const char *ENV_PATTERN = R"((VORN_([^_=]+)_([^=]+)__([^=]+)=(.*))|(VORN_([^=]+)=(.*)))";

constexpr const char *OVERLAY_BASE = "server.cfg";

// Module state.
//
// Lock order: `lock` before `env_lock`; the holder's own locks (lock.h) are
// innermost and never held while either of these is taken.
// `lock` guards `matcher`, the flags of `reader` and every file parse; it is
// not held while configurations are read, so lookups and iteration callbacks
// may take it (through dynconf3_find_section) without deadlocking.
// `env_lock` guards `env_lines`, `env_loaded` and `env_matcher`.
// `holder` publishes the current configuration; readers take a counted
// reference, so a configuration replaced by a refresh lives until the last
// reader lets go.
struct module_state {
    mutex_t *lock = nullptr;
    mutex_t *env_lock = nullptr;
    regexp_matcher_t matcher{};
    regexp_matcher_t env_matcher{};
    config_reader_t reader{};
    refcounter_t *holder = nullptr;
    std::atomic<time_t> activated_at{0};
    std::vector<std::string> env_lines;
    bool env_loaded = false;
};
module_state *state = nullptr;
// The environment the overrides come from; set once by the daemon.
char **env_source = nullptr;

// Block ends: one past the highest key number of each section type, so a
// section's value array never grows.
int values_slots(int section_no) {
    switch (section_no) {
        case CONF_SECTION_CONNECTOR:
            return CONF_CONNECTORGROUP_CONNECTOR;
        case CONF_SECTION_CONNECTORGROUP:
            return CONF_DB_ADDRESS;
        case CONF_SECTION_DB:
            return CONF_DOMAIN_MAILSPERMINUTE;
        case CONF_SECTION_DOMAIN:
            return CONF_PLUGIN_CONFIG;
        case CONF_SECTION_PLUGIN:
            return CONF_SAT_ADDRESSRANGE;
        case CONF_SECTION_SATPOOL:
            return CONF_SERVICE_INSTANCES;
        case CONF_SECTION_SERVICE:
            return CONF_THROTTLE_KEYS;
        case CONF_SECTION_THROTTLE:
            return CONF_BACKEND;
        default:
            return CONF_NAME_COUNT;
    }
}

void value_free(void *p) {
    auto *v = static_cast<conf_value_t *>(p);
    vbuf_destroy(v->string_value);
    refcounter_free(v->url_value);  // a reader holding the URL keeps it alive
    zuv_free(v);
}

void value_list_free(void *p) {
    pbuf_free(static_cast<pbuf_t *>(p));
}

pbuf_t *values_create(int section_no) {
    return pbuf_create(values_slots(section_no), 64, value_list_free);
}

void section_free(conf_section_t *s) {
    if (!s) return;
    pbuf_free(s->values);
    zuv_free(s);
}

void dynconf3_free_void(void *p) {
    dynconf3_free(static_cast<dynconf3_t *>(p));
}

// ---- parser ----

void dc3_end_section(dynconf3_t *dc3, bool quiet) {
    if (!quiet) xlog(XLOG_DEBUG2, dynconf_msg::END_SECTION, "dc3_end_section");
    free_char_ptr(&dc3->current_section_name);
    dc3->current_section = nullptr;
    dc3->name_map = CONF_SECTION_GENERAL;
}

conf_section_t *dc3_find_or_create_section(dynconf3_t *dc3, int type, const char *name) {
    conf_section_t *s = dc3_section_map_find(dc3->sections[type], name);
    if (s) return s;
    s = static_cast<conf_section_t *>(zuv_calloc(1, sizeof(conf_section_t)));
    s->flags = 0;
    s->conf = dc3;
    s->section_no = static_cast<conf_section_no_t>(type);
    s->values = values_create(type);
    dc3_section_map_add(dc3->sections[type], name, s);
    return s;
}

int dc3_start_section(dynconf3_t *dc3, const char *typeword, const char *name) {
    xlog(XLOG_DEBUG2, dynconf_msg::START_SECTION, "dc3_start_section", typeword, name);
    free_char_ptr(&dc3->current_section_name);
    dc3->current_section_name = xstrdup(name);
    int type = conf_section_by_typeword(typeword, -1);
    if (type < 0) return -1;
    dc3->current_section = dc3_find_or_create_section(dc3, type, name);
    dc3->name_map = type;
    return 0;
}

// Integer in the configuration's notation: the whole text, optional white
// space and sign, decimal / "0x" hex / leading-0 octal. The empty text is 0.
bool parse_integer(const char *text, int64_t *out) {
    if (!*text) {
        *out = 0;
        return true;
    }
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 0);
    if (end == text || *end != '\0') return false;
    if (errno == ERANGE || v == LLONG_MAX || v == LLONG_MIN) return false;
    *out = v;
    return true;
}

std::string resolve_path(const char *value) {
    std::string path =
        value[0] == '/' ? std::string(value) : std::string(dynconf_vorndir()) + "/" + value;
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

int open_noatime(const char *path) {
    int fd = open(path, O_RDONLY | O_NOATIME | O_CLOEXEC);
    // O_NOATIME is refused for files of other users; plain read access is
    // what is being checked.
    if (fd < 0 && errno == EPERM) fd = open(path, O_RDONLY | O_CLOEXEC);
    return fd;
}

// The text messages quote for a value: the mask for a secret key's value;
// every password of an address (its userinfo, that of each alternative)
// or of a password parameter masked where it stands in any other. Each
// message masks what it quotes: a password's text is not searched for in
// the line, where it may also stand for other words.
std::string shown(const conf_entry_t *e, const char *value) {
    if (e->flags & CONF_FLAG_SECRET) return CONF_SECRET_MASK;
    if (e->type == CONF_TYPE_ADDRESS) return url_masked_address(value);
    return url_masked_text(value, LOG_MASK_TEXT);
}

// Converts, checks and stores one value (value null: the key had no "=").
// The caller has resolved the key and logged it.
int conf_entry_set(dynconf3_t *dc3, conf_name_t name, const conf_entry_t *e, const char *key,
                   const char *value, bool from_env) {
    static const char *fn = "conf_entry_set";
    pbuf_t *target = dc3->current_section ? dc3->current_section->values : dc3->values;
    auto *list = static_cast<pbuf_t *>(pbuf_getat(target, name));
    if (list && !from_env) {
        auto *first = static_cast<conf_value_t *>(pbuf_getat(list, 0));
        if (first && (first->flags & CONF_VALUE_FROM_ENV)) {
            xlog(XLOG_DEBUG, dynconf_msg::ALREADY_FROM_ENV, fn, key);
            return 0;
        }
    }
    if (!value && e->type != CONF_TYPE_BOOLEAN && e->type != CONF_TYPE_OPTIONAL_STRING) {
        xlog(XLOG_WARNING, dynconf_msg::CANNOT_BE_EMPTY, fn, key);
        return -1;
    }
    const char *text = value ? value : "";
    // Blanks around an address are no part of it, wherever it comes from:
    // the file's reader drops those at a line's end, a variable keeps them.
    std::string address;
    if (e->type == CONF_TYPE_ADDRESS) {
        address = text;
        xtrim(address.c_str(), address.data());
        address.resize(strlen(address.c_str()));
        text = address.c_str();
    }
    const std::string shown_text = shown(e, text);
    const char *show = shown_text.c_str();

    int64_t lv = 0;
    double fv = 0;
    std::string str;  // stored text, when has_str
    bool has_str = false;
    url_t *url = nullptr;

    switch (e->type) {
        case CONF_TYPE_ADDRESS:
            // The one read that tells of an alternative left out; the
            // parts built from the value parse its text again in silence.
            url = url_create_with(text, URL_WARN_EACH);
            if (!url) {
                xlog(XLOG_ERROR, dynconf_msg::INVALID_ADDRESS, fn, key, show);
                return -1;
            }
            // The others serve; a check of the configuration still fails.
            if (url->left_out > 0) dc3->faults++;
            str = text;
            has_str = true;
            break;
        case CONF_TYPE_BOOLEAN:
            if (!value || !*value || strcmp(value, "1") == 0)
                lv = 1;
            else if (strcmp(value, "0") == 0)
                lv = 0;
            else {
                xlog(XLOG_WARNING, dynconf_msg::INVALID_BOOLEAN, fn, key, show);
                return -1;
            }
            break;
        case CONF_TYPE_CHARCODE:
            lv = charcode_parse(text);
            if (lv < 0) {
                xlog(XLOG_ERROR, dynconf_msg::INVALID_VALUE, fn, key, show);
                lv = 0;
            }
            break;
        case CONF_TYPE_DATABASE_PROFILE:
        case CONF_TYPE_CONNECTOR_NAME:
        case CONF_TYPE_OPTIONAL_STRING:
            str = text;
            has_str = true;
            break;
        case CONF_TYPE_STRING:
            if (!*text) {
                xlog(XLOG_ERROR, dynconf_msg::EMPTY_STRING, fn, key);
                return -1;
            }
            // The table prefix is pasted into SQL statements: a name, nothing else.
            if (name == CONF_TABLE_PREFIX)
                for (const char *p = text; *p; p++)
                    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_') {
                        xlog(XLOG_ERROR, dynconf_msg::INVALID_VALUE, fn, key, show);
                        return -1;
                    }
            str = text;
            has_str = true;
            break;
        case CONF_TYPE_DIRECTORY_NAME: {
            str = resolve_path(text);
            DIR *d = opendir(str.c_str());
            if (!d) {
                xlog(XLOG_ERROR, dynconf_msg::INVALID_DIRECTORY, fn, key, show);
                return -1;
            }
            closedir(d);
            has_str = true;
            break;
        }
        case CONF_TYPE_EXECUTABLE_FILE:
        case CONF_TYPE_FILE_NAME: {
            str = resolve_path(text);
            int fd = open_noatime(str.c_str());
            if (fd < 0) {
                xlog(XLOG_ERROR, dynconf_msg::FILE_CANNOT_OPEN, fn, key, str.c_str(), errno);
                return -1;
            }
            close(fd);
            if (e->type == CONF_TYPE_EXECUTABLE_FILE) {
                struct stat st;
                if (stat(str.c_str(), &st) != 0 || !(st.st_mode & S_IXUSR)) {
                    xlog(XLOG_ERROR, dynconf_msg::FILE_NOT_EXECUTABLE, fn, key, str.c_str());
                    return -1;
                }
            }
            has_str = true;
            break;
        }
        case CONF_TYPE_FLOAT:
            errno = 0;
            fv = strtod(text, nullptr);
            if (errno == ERANGE) {
                xlog(XLOG_WARNING, dynconf_msg::INVALID_DECIMAL, fn, key, show);
                return -1;
            }
            str = text;
            has_str = true;
            break;
        case CONF_TYPE_INTEGER:
        case CONF_TYPE_NON_NEGATIVE_INTEGER:
        case CONF_TYPE_NON_ZERO_INTEGER:
        case CONF_TYPE_TON:
        case CONF_TYPE_NPI:
            if (!parse_integer(text, &lv)) {
                xlog(XLOG_WARNING, dynconf_msg::INVALID_INTEGER, fn, key, show);
                return -1;
            }
            // A source port of 0 leaves the choice to the kernel.
            if ((e->type == CONF_TYPE_NON_NEGATIVE_INTEGER && lv < 0) ||
                (e->type == CONF_TYPE_NON_ZERO_INTEGER && lv == 0) ||
                (name == CONF_CONNECTOR_TCPSOURCEPORT && lv != 0 && !url_port_in_range(lv))) {
                xlog(XLOG_ERROR, dynconf_msg::INVALID_INTEGER, fn, key, show);
                return -1;
            }
            if ((e->type == CONF_TYPE_TON || e->type == CONF_TYPE_NPI) && (lv < 0 || lv > 255)) {
                xlog(XLOG_ERROR, dynconf_msg::INVALID_TON_NPI, fn, key, show,
                     static_cast<long>(lv));
                return -1;
            }
            break;
        case CONF_TYPE_LOGLEVEL:
            lv = getloglevelfromstr(text);
            break;
        case CONF_TYPE_PORT:
            if (parse_integer(text, &lv)) {
                if (!url_port_in_range(lv)) {
                    xlog(XLOG_WARNING, dynconf_msg::UNRECOGNIZED_PORT, fn, key, show);
                    return -1;
                }
            } else {
                // Parsing runs under the module lock, which also serialises
                // this non-reentrant lookup.
                struct servent *se = getservbyname(text, "tcp");
                if (!se) {
                    xlog(XLOG_WARNING, dynconf_msg::UNRECOGNIZED_PORT, fn, key, show);
                    return -1;
                }
                lv = ntohs(static_cast<uint16_t>(se->s_port));
            }
            break;
        case CONF_TYPE_SSL_VERSION:
            lv = ssl_version_by_name(text);
            if (lv == 0) {
                xlog(XLOG_ERROR, dynconf_msg::INVALID_VALUE, fn, key, show);
                return -1;
            }
            break;
        case CONF_TYPE_STATUS:
            lv = qsp_getstatus(text);
            if (lv < 1) {
                xlog(XLOG_ERROR, dynconf_msg::INVALID_VALUE, fn, key, show);
                lv = QSP_STATUS_UNKNOWN;
            }
            break;
    }

    auto *v = static_cast<conf_value_t *>(zuv_calloc(1, sizeof(conf_value_t)));
    v->flags = from_env ? CONF_VALUE_FROM_ENV : 0;
    v->long_value = lv;
    v->float_value = fv;
    if (has_str) v->string_value = vbuf_createbuf2(str.data(), static_cast<int>(str.size()));
    if (url) v->url_value = refcounter_create(url, url_free_void);
    if (!list) {
        list = pbuf_create(1, 8, value_free);
        pbuf_putat(target, name, list);
    }
    pbuf_append(list, v);
    return 0;
}

int dc3_add_value(dynconf3_t *dc3, const char *key, const char *value, bool from_env) {
    conf_name_t name = dc3_lookup_keytext(dc3->name_map, key, -1);  // dc3_get_name
    const conf_entry_t *e = dc3_get_entry(name);
    if (!e) {
        xlog(XLOG_INFO, dynconf_msg::UNKNOWN_KEYWORD, "dc3_add_value", key);
        return -1;
    }
    if (e->importance == CONF_UNUSED) {
        xlog(XLOG_INFO, dynconf_msg::UNUSED_KEYWORD, "dc3_add_value", key);
        return 0;
    }
    xlog(XLOG_DEBUG2, dynconf_msg::SET_KEY, "dc3_add_value", key, static_cast<int>(name),
         shown(e, value ? value : "").c_str());
    return conf_entry_set(dc3, name, e, key, value, from_env);
}

// Matches a configuration line, whose DEBUG2 trace shows it as a message
// quotes it (conf_masked_line); prefix (of an environment entry) is shown as
// it is.
int match_line(regexp_matcher_t *m, const std::string &line, size_t prefix = 0) {
    const std::string shown_line =
        line.substr(0, prefix) + conf_masked_line(std::string_view(line).substr(prefix), true);
    return matcher_match_shown(m, line.c_str(), shown_line.c_str());
}

// Line callback of the configuration reader; runs under `lock`.
int dc3_read_line(void *ctx, vbuf_t *line, int row) {
    (void)row;
    auto *dc3 = static_cast<dynconf3_t *>(ctx);
    regexp_matcher_t *m = &state->matcher;
    int rc = match_line(m, std::string(vbuf_notnull(line), vbuf_length(line)));
    switch (rc - 1) {
        case 1:
            dc3_end_section(dc3, false);
            return 0;
        case 3:
            return dc3_start_section(dc3, matcher_result(m, 2), matcher_result(m, 3));
        case 4:
            return dc3_add_value(dc3, matcher_result(m, 4), nullptr, false);
        case 5:
            return dc3_add_value(dc3, matcher_result(m, 4), matcher_result(m, 5), false);
        case 6:
            return dc3_add_value(dc3, matcher_result(m, 6), nullptr, false);
        case 7:
            return dc3_add_value(dc3, matcher_result(m, 6), matcher_result(m, 7), false);
        default:
            return 0;
    }
}

// Applies the environment overrides. They never make a configuration fail:
// a value its key refuses is left out, named and counted among the faults
// the configuration is built past (--verify fails on them), and the files'
// value serves. A variable that names no key is another program's.
void dc3_load_environment(dynconf3_t *dc3) {
    mutex_lock(state->env_lock);
    if (!state->env_loaded && env_source) {
        for (char **e = env_source; *e; e++)
            if (strncmp(*e, "VORN", 4) == 0) state->env_lines.emplace_back(*e);
        state->env_loaded = true;
    }
    regexp_matcher_t *m = &state->env_matcher;
    for (const std::string &entry : state->env_lines) {  // dc3_load_env_entry
        std::string key, value;
        // The key is the text after the last "__" (section form) or "VORN_".
        size_t sep = entry.find('=');
        size_t from = entry.rfind("__", sep);
        int rc = match_line(m, entry, from == std::string::npos ? 5 : from + 2);
        if (rc < 0) continue;
        if (*matcher_result(m, 1)) {
            std::string typeword = matcher_result(m, 2);
            std::string_view raw = matcher_result(m, 3);
            std::string name;
            size_t from = 0;
            for (size_t at; (at = raw.find("_DASH_", from)) != std::string_view::npos;
                 from = at + 6)
                name.append(raw.substr(from, at - from)).push_back('-');
            name.append(raw.substr(from));
            if (dc3_start_section(dc3, typeword.c_str(), name.c_str()) != 0) continue;
            key = matcher_result(m, 4);
            value = matcher_result(m, 5);
        } else if (*matcher_result(m, 6)) {
            key = matcher_result(m, 7);
            value = matcher_result(m, 8);
            dc3_end_section(dc3, true);
        } else {
            continue;
        }
        // A key no section of that type has: a variable of another program.
        const bool known =
            dc3_get_entry(dc3_lookup_keytext(dc3->name_map, key.c_str(), -1)) != nullptr;
        if (dc3_add_value(dc3, key.c_str(), value.c_str(), true) != 0 && known) {
            // The name only: the key's own line has shown the value, masked
            // where it is a secret.
            const std::string variable = entry.substr(0, sep);
            xlog(XLOG_ERROR, dynconf_msg::ENV_PARSE_FAILED, "dc3_load_environment",
                 variable.c_str());
            dc3->faults++;
        }
    }
    mutex_unlock(state->env_lock);
}

// Runs with `lock` held.
int dc3_read_default_files(dynconf3_t *dc3) {
    state->reader.flags = CONFIG_READER_KEEP_HASH | CONFIG_READER_HIDE_SECRETS;
    int rc = config_reader_read(&state->reader, OVERLAY_BASE, dc3);
    if (rc != 0) return rc;
    std::string overlay = dynconf3_overlay_name();
    if (overlay.empty()) return 0;
    state->reader.flags |= CONFIG_READER_MISSING_OK;
    return config_reader_read(&state->reader, overlay.c_str(), dc3);
}

dynconf3_t *dynconf3_alloc() {
    auto *dc3 = static_cast<dynconf3_t *>(zuv_calloc(1, sizeof(dynconf3_t)));
    dc3->values = values_create(CONF_SECTION_GENERAL);
    for (auto &m : dc3->sections) m = dc3_section_map_create();
    dc3->name_map = CONF_SECTION_GENERAL;
    return dc3;
}

struct mandatory_walk {
    conf_section_t *section;
    const char *section_name;
    int rc;
    std::vector<std::string> *missing;  // each line logged, when wanted
};

// The calling thread's reasons for its last failed dynconf3_new.
thread_local std::vector<std::string> new_errors;

// A missing mandatory key's log line, without its line break.
std::string missing_line(const char *section, const char *key) {
    std::string out = string_printf(dynconf_msg::MISSING_MANDATORY,
                                    "dynconf3_verify_mandatory_options", section, key);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// 0, or -1 when a section misses a mandatory key: each one logged and, when
// missing is given, added to it as logged.
int verify_mandatory(dynconf3_t *dc3, std::vector<std::string> *missing) {
    if (!dc3) return -1;
    mandatory_walk w{nullptr, nullptr, 0, missing};
    for (int type = CONF_SECTION_CONNECTOR; type < CONF_SECTION_COUNT; type++) {
        dc3_section_map_foreach(dc3->sections[type], [&](const char *name, conf_section_t *s) {
            w.section = s;
            w.section_name = name;
            dc3_foreach_keytext(
                type,
                [](const char *text, conf_name_t key, void *arg) {
                    auto *walk = static_cast<mandatory_walk *>(arg);
                    const conf_entry_t *e = dc3_get_entry(key);
                    if (!e || e->importance != CONF_MANDATORY) return;
                    if (pbuf_getat(walk->section->values, key)) return;
                    xlog(XLOG_INFO, dynconf_msg::MISSING_MANDATORY,
                         "dynconf3_verify_mandatory_options", walk->section_name, text);
                    walk->rc = -1;
                    if (walk->missing == nullptr) return;
                    walk->missing->push_back(missing_line(walk->section_name, text));
                },
                &w);
        });
    }
    return w.rc;
}

}  // namespace

std::optional<std::string> dynconf3_general_value_in_file(const std::string &path,
                                                          const char *key) {
    regexp_matcher_t m{};
    if (key == nullptr || matcher_init_regexp(&m, LINE_PATTERN) != 0) return std::nullopt;
    std::optional<std::string> found;
    bool in_section = false;
    std::ifstream in(path);
    for (std::string line; !found && std::getline(in, line);) {
        while (!line.empty() && strchr(" \t\r\n\v\f", line.back())) line.pop_back();
        if (line.empty()) continue;
        // The kinds of dc3_read_line; a line the configuration would refuse
        // is passed over.
        switch (match_line(&m, line) - 1) {
            case 1:
                in_section = false;
                break;
            case 3:
                // A line shaped like a section start but with an unknown
                // type word is refused, so it opens nothing.
                if (conf_section_by_typeword(matcher_result(&m, 2), -1) >= 0) in_section = true;
                break;
            case 5:
                if (!in_section && strcmp(matcher_result(&m, 4), key) == 0)
                    found = matcher_result(&m, 5);
                break;
            case 7:
                if (!in_section && strcmp(matcher_result(&m, 6), key) == 0)
                    found = matcher_result(&m, 7);
                break;
            default:
                break;
        }
    }
    matcher_destroy(&m);
    return found;
}

std::string dynconf3_overlay_name() {
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return {};
    std::string h(host);
    h = h.substr(0, h.find('.'));
    if (h.empty()) return {};
    return std::string(OVERLAY_BASE) + "." + h;
}

extern "C" {

int dynconf3_init(void) {
    if (state) return 0;
    state = new module_state;
    state->lock = mutex_create();
    state->env_lock = mutex_create();
    dc3_init_tables();
    int rc = matcher_init_regexp(&state->matcher, LINE_PATTERN);
    config_reader_init_with_row(&state->reader, dc3_read_line,
                                CONFIG_READER_KEEP_HASH | CONFIG_READER_HIDE_SECRETS);
    if (matcher_init_regexp(&state->env_matcher, ENV_PATTERN) != 0) rc = -1;
    state->holder = refcounter_create(nullptr, nullptr);
    dc3_current_generation.fetch_add(1, std::memory_order_acq_rel);
    return rc;
}

void dynconf3_destroy(void) {
    if (!state) return;
    dc3_thread_cache_clear();
    dc3_current_generation.fetch_add(1, std::memory_order_acq_rel);
    refcounter_free(state->holder);
    matcher_destroy(&state->matcher);
    matcher_destroy(&state->env_matcher);
    dc3_free_tables();
    mutex_destroy(state->lock);
    mutex_destroy(state->env_lock);
    delete state;
    state = nullptr;
}

void dynconf3_set_envp(char **envp) {
    if (state) mutex_lock(state->env_lock);
    env_source = envp;
    if (state) mutex_unlock(state->env_lock);
}

dynconf3_t *dynconf3_new(void) {
    new_errors.clear();
    if (!state) return nullptr;
    dynconf3_t *dc3 = dynconf3_alloc();
    dc3_load_environment(dc3);
    dc3_end_section(dc3, true);

    mutex_lock(state->lock);
    int rc = dc3_read_default_files(dc3);
    mutex_unlock(state->lock);

    if (rc != 0) {
        const std::string refusal = config_reader_refusal();
        if (!refusal.empty()) new_errors.push_back(refusal);
    } else {
        rc = verify_mandatory(dc3, &new_errors);
    }
    if (rc != 0) {
        dynconf3_free(dc3);
        return nullptr;
    }
    return dc3;
}

int dynconf3_parsefile(dynconf3_t *dc3, const char *filename, int missing_ok) {
    if (!state || !dc3 || !filename) return -1;
    mutex_lock(state->lock);
    state->reader.flags = CONFIG_READER_KEEP_HASH | CONFIG_READER_HIDE_SECRETS |
                          (missing_ok ? CONFIG_READER_MISSING_OK : 0);
    int rc = config_reader_read(&state->reader, filename, dc3);
    mutex_unlock(state->lock);
    return rc;
}

int dynconf3_verify_mandatory_options(dynconf3_t *dc3) {
    return verify_mandatory(dc3, nullptr);
}

void dynconf3_use(dynconf3_t *dc3) {
    if (!state) return;
    mutex_lock(state->lock);
    if (dc3) dc3->activated_at = xgetsecs2(__func__);
    // The previous configuration is freed now, or by the reader that gives
    // back the last reference to it.
    refcounter_set(state->holder, dc3, dc3 ? dynconf3_free_void : nullptr);
    // After the holder changed: a reader that saw the old generation takes
    // the new configuration at its next lookup.
    dc3_current_generation.fetch_add(1, std::memory_order_acq_rel);
    state->activated_at.store(dc3 ? dc3->activated_at : 0);
    mutex_unlock(state->lock);
}

void dynconf3_discard(dynconf3_t *dc3) {
    dynconf3_free(dc3);
}

void dynconf3_free(dynconf3_t *dc3) {
    if (!dc3) return;
    pbuf_free(dc3->values);
    for (auto &m : dc3->sections) {
        dc3_section_map_foreach(m, [](const char *, conf_section_t *s) { section_free(s); });
        dc3_section_map_free(m);
    }
    free_char_ptr(&dc3->current_section_name);
    zuv_free(dc3);
}

dynconf3_t *dynconf3_acquire(refobj_t **ref) {
    if (!ref) return nullptr;
    *ref = nullptr;
    if (!state) return nullptr;
    void *p = nullptr;
    *ref = refcounter_get(state->holder, &p);
    return *ref ? static_cast<dynconf3_t *>(p) : nullptr;
}

time_t dynconf3_activated_at(void) {
    return state ? state->activated_at.load() : 0;
}

conf_section_t *dynconf3_find_section(dynconf3_t *dc3, conf_section_no_t type, const char *name) {
    if (!state) return dynconf3_find_section_locked(dc3, type, name);
    mutex_lock(state->lock);
    conf_section_t *s = dynconf3_find_section_locked(dc3, type, name);
    mutex_unlock(state->lock);
    return s;
}

conf_section_t *dynconf3_find_section_locked(dynconf3_t *dc3, conf_section_no_t type,
                                             const char *name) {
    if (!dc3 || !name || type <= CONF_SECTION_GENERAL || type >= CONF_SECTION_COUNT) return nullptr;
    return dc3_section_map_find(dc3->sections[type], name);
}

void dynconf3_foreach_section(dynconf3_t *dc3, conf_section_no_t type, dynconf3_section_cb_t cb,
                              void *arg) {
    if (!dc3 || !cb || type < CONF_SECTION_GENERAL || type >= CONF_SECTION_COUNT) return;
    // No lock is held while the callbacks run: connectors are built from
    // inside this iteration and read general keys of the current
    // configuration on the way.
    if (type == CONF_SECTION_GENERAL) {
        conf_section_t general{0, dc3, CONF_SECTION_GENERAL, dc3->values};
        cb("general", &general, arg);
        return;
    }
    dc3_section_map_foreach(dc3->sections[type],
                            [&](const char *name, conf_section_t *s) { cb(name, s, arg); });
}

void dynconf3_foreach_section_type(dynconf3_section_cb_t cb, void *arg) {
    if (!cb) return;
    refobj_t *ref = nullptr;
    dynconf3_t *dc3 = dynconf3_acquire(&ref);
    if (!dc3) return;
    for (int t = 0; t < CONF_SECTION_COUNT; t++) {
        dynconf3_foreach_section_type_t rec{static_cast<conf_section_no_t>(t), arg};
        dynconf3_foreach_section(dc3, rec.section_no, cb, &rec);
    }
    refobj_release(ref);
}

void dynconf3_section_foreach_value(conf_section_t *section, dynconf3_value_cb_t cb, void *arg) {
    if (!section || !cb) return;
    for (int n = 1; n < pbuf_size(section->values); n++) {
        auto *list = static_cast<pbuf_t *>(pbuf_getat(section->values, n));
        if (!list) continue;
        conf_value_info_t info{static_cast<conf_name_t>(n), dc3_get_entry(n), arg};
        for (int i = 0; i < pbuf_size(list); i++)
            if (auto *v = static_cast<conf_value_t *>(pbuf_getat(list, i))) cb(v, &info);
    }
}

const char *dynconf3_get_keyname(conf_name_t name) {
    const conf_entry_t *e = dc3_get_entry(name);
    return e ? vbuf_tostring(e->name) : nullptr;
}

void dynconf3_value_display(const conf_value_t *value, const conf_entry_t *entry, vbuf_t **out) {
    if (!out) return;
    if (!*out)
        *out = vbuf_create(0, 0);
    else
        vbuf_init(*out);
    if (!value) return;
    if (entry && (entry->flags & CONF_FLAG_SECRET)) {
        vbuf_append(*out, CONF_SECRET_MASK);
        return;
    }
    if (value->string_value) {
        const char *text = vbuf_notnull(value->string_value);
        // Only the password part of an address is hidden.
        const std::string shown = conf_masked_line(text, false);
        vbuf_append2(*out, shown.data(), static_cast<int>(shown.size()));
        return;
    }
    char num[32];
    snprintf(num, sizeof num, "%lld", static_cast<long long>(value->long_value));
    vbuf_append(*out, num);
}

}  // extern "C"

std::vector<std::string> dynconf3_new_errors() {
    return new_errors;
}
