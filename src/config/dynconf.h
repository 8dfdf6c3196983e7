// dynconf: one complete configuration of the gateway and the lookups that
// every module reads its settings through.
//
// A configuration (dynconf3_t) is built from the environment overrides,
// server.cfg and its per-host overlay "server.cfg.<short host name>" (the host
// name up to its first dot), all relative to VORNDIR. It is built completely,
// then either made current (dynconf3_use) or discarded. Once current it does
// not change; the current configuration is published through a shared holder,
// so a thread that took a reference keeps the old one alive after a refresh
// installed a new one, until it lets go.
//
// Values: a key written several times keeps all its values in the order they
// arrived (environment, server.cfg, overlay, exported database files); every
// single-value lookup returns the first. Callers pass their own default.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "config/confkeys.h"
#include "foundation/lock.h"
#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

struct dc3_section_map;  // private: name -> section, in creation order
struct url_t;

// One stored value.
struct conf_value_t {
    int flags;                // CONF_VALUE_FROM_ENV
    int64_t long_value;       // every type but the texts and FLOAT
    double float_value;       // CONF_TYPE_FLOAT
    vbuf_t *string_value;     // owned or null: texts, FLOAT as written, resolved paths
    refcounter_t *url_value;  // CONF_TYPE_ADDRESS: holder of the parsed url_t
};
constexpr int CONF_VALUE_FROM_ENV = 1;

struct dynconf3_t;

// One named section.
struct conf_section_t {
    uint32_t flags;  // CONF_SECTION_LOOP_REPORTED; changed atomically
    dynconf3_t *conf;
    conf_section_no_t section_no;
    pbuf_t *values;  // owning; slot n: null or pbuf_t of conf_value_t for key n
};
constexpr uint32_t CONF_SECTION_LOOP_REPORTED = 1;

// One complete configuration.
struct dynconf3_t {
    time_t activated_at;  // when it became current; 0 before
    pbuf_t *values;       // the general part, as conf_section_t::values
    dc3_section_map *sections[CONF_SECTION_COUNT];
    // Values built past rather than refused (an environment override its key
    // refuses, an address alternative left out): a daemon runs without them,
    // a check of the configuration fails on them.
    int faults;
    // Parser state, used only while the configuration is being built.
    conf_section_t *current_section;  // null: the general part is open
    char *current_section_name;
    int name_map;  // section type whose key texts are valid now
};

// Arguments handed to iteration callbacks.
struct conf_value_info_t {
    conf_name_t name;
    const conf_entry_t *entry;
    void *arg;
};
struct dynconf3_foreach_section_type_t {
    conf_section_no_t section_no;
    void *arg;
};

typedef void (*dynconf3_section_cb_t)(const char *name, conf_section_t *section, void *arg);
typedef void (*dynconf3_value_cb_t)(conf_value_t *value, conf_value_info_t *info);

// Texts of the messages this module logs, for tests that check them verbatim.
namespace dynconf_msg {
constexpr const char *START_SECTION = "%s: start section type `%s' named `%s'\n";
constexpr const char *END_SECTION = "%s: end current section\n";
constexpr const char *UNKNOWN_KEYWORD = "%s: unknown keyword `%s'\n";
constexpr const char *UNUSED_KEYWORD =
    "%s: keyword `%s' is no longer used and can safely be removed from the configuration\n";
constexpr const char *SET_KEY = "%s: set `%s' (key %d) to `%s'\n";
constexpr const char *ALREADY_FROM_ENV = "%s: Option `%s' already set from the environment\n";
// An override whose key refused its value (the variable's name only).
constexpr const char *ENV_PARSE_FAILED = "%s: Parse failed on environment variable `%s'\n";
constexpr const char *CANNOT_BE_EMPTY = "%s: option `%s' cannot be empty\n";
constexpr const char *INVALID_ADDRESS = "%s: option `%s' has invalid address `%s'\n";
constexpr const char *INVALID_BOOLEAN = "%s: option `%s' has invalid boolean value `%s'\n";
constexpr const char *INVALID_VALUE = "%s: option `%s' has invalid value `%s'\n";
constexpr const char *INVALID_DIRECTORY =
    "%s: option `%s' has invalid value `%s' - cannot access this directory\n";
constexpr const char *FILE_CANNOT_OPEN =
    "%s: option `%s' refers to file `%s', which cannot be opened (errno=%d)\n";
constexpr const char *FILE_NOT_EXECUTABLE =
    "%s: option `%s' refers to file `%s', which is not executable\n";
constexpr const char *INVALID_DECIMAL = "%s: option `%s' has invalid decimal value `%s'\n";
constexpr const char *INVALID_INTEGER = "%s: option `%s' has invalid integer value `%s'\n";
constexpr const char *INVALID_TON_NPI =
    "%s: option `%s' has invalid integer value `%s' (parsed as %ld)\n";
constexpr const char *UNRECOGNIZED_PORT = "%s: option `%s' has unrecognized port `%s'\n";
constexpr const char *EMPTY_STRING = "%s: option `%s' cannot be an empty string\n";
constexpr const char *MISSING_MANDATORY = "%s: section `%s' is missing the mandatory option `%s'\n";
constexpr const char *INHERIT_LOOP = "%s: INHERIT loop detected for connector `%s'\n";
}  // namespace dynconf_msg

extern "C" {

// ---- Building (once per process: init ... destroy) ----

// Creates the module state and registers every key. Call once before any
// other operation; 0, or -1 when a line pattern does not compile.
int dynconf3_init(void);
// Releases the registry, the current configuration and the environment copy.
void dynconf3_destroy(void);

// The environment vector the overrides are read from (the daemon passes the
// one main received). Without one, no override applies. The entries beginning
// with "VORN" are copied once, when the first configuration is built.
void dynconf3_set_envp(char **envp);

// Builds a complete configuration: environment overrides, server.cfg,
// overlay, mandatory check. Null on any failure; the environment never
// fails it (an override its key refuses is logged, left out and counted in
// `faults`).
dynconf3_t *dynconf3_new(void);
// Parses one more file into a configuration (relative names below VORNDIR);
// missing_ok non-zero makes a missing file no error. 0 or the failing line's
// result.
int dynconf3_parsefile(dynconf3_t *dc3, const char *filename, int missing_ok);
// 0, or -1 when a section misses a mandatory key (each one logged).
int dynconf3_verify_mandatory_options(dynconf3_t *dc3);
// Makes dc3 current (null: none) and retires the previous one, which is freed
// once the last reference taken with dynconf3_acquire is released.
void dynconf3_use(dynconf3_t *dc3);
// Frees a configuration that never became current; null is allowed.
void dynconf3_discard(dynconf3_t *dc3);
// Frees a configuration outright (release function of the holder).
void dynconf3_free(dynconf3_t *dc3);

// A counted reference to the current configuration: returns it (null when
// there is none) and stores the reference in *ref, to be given back with
// refobj_release_ptr(ref). Pointers into the configuration stay valid until
// then, also across a refresh.
dynconf3_t *dynconf3_acquire(refobj_t **ref);

// ---- General part (null dc3: the current configuration) ----

int64_t dynconf3_get_long_value(dynconf3_t *dc3, conf_name_t name, int64_t def);
double dynconf3_get_float_value(dynconf3_t *dc3, conf_name_t name, double def);
// Empties *out (creating it when null) and puts the first value's text in.
void dynconf3_get_string_value(dynconf3_t *dc3, conf_name_t name, vbuf_t **out);
// The first value's URL holder (no extra reference); null dc3 gives null.
refcounter_t *dynconf3_get_url_value(dynconf3_t *dc3, conf_name_t name);
// Appends one new item per value, in order: url_t for CONF_TYPE_ADDRESS,
// vbuf_t for CONF_TYPE_STRING; the caller owns them.
void dynconf3_append_pbuf(dynconf3_t *dc3, conf_name_t name, conf_type_t form, pbuf_t *dest);

// ---- Sections (following INHERIT for CONNECTOR sections) ----

int64_t dynconf3_section_get_long_value(conf_section_t *section, conf_name_t name, int64_t def);
int64_t dynconf3_section_get_long_value_or_empty(conf_section_t *section, conf_name_t name,
                                                 int64_t def, int *found);
int64_t dynconf3_section_get_long_value_without_inheritance(conf_section_t *section,
                                                            conf_name_t name, int64_t def);
// Puts the first value's text into *out (created only when a value exists).
void dynconf3_section_get_string_value(conf_section_t *section, conf_name_t name, vbuf_t **out);
void dynconf3_section_get_string_value_or_empty(conf_section_t *section, conf_name_t name,
                                                vbuf_t **out, int *found);
// A new buffer owned by the caller: the value found (handed over from *work),
// else a copy of a non-empty default, else null.
vbuf_t *dynconf3_section_get_string_value_or(conf_section_t *section, conf_name_t name, vbuf_t *def,
                                             vbuf_t **work);
refcounter_t *dynconf3_section_get_url_value(conf_section_t *section, conf_name_t name);
// As dynconf3_append_pbuf; the furthest INHERIT ancestor's values first.
void dynconf3_section_append_pbuf(conf_section_t *section, conf_name_t name, conf_type_t form,
                                  pbuf_t *dest);

// ---- Finding and iterating ----

conf_section_t *dynconf3_find_section(dynconf3_t *dc3, conf_section_no_t type, const char *name);
conf_section_t *dynconf3_find_section_locked(dynconf3_t *dc3, conf_section_no_t type,
                                             const char *name);
// Calls cb per section of the type in creation order; for the general part
// once, with the name "general". The callback may use every lookup, including
// those of the current configuration.
void dynconf3_foreach_section(dynconf3_t *dc3, conf_section_no_t type, dynconf3_section_cb_t cb,
                              void *arg);
// For each type 0..8 on the current configuration; cb's arg is a
// dynconf3_foreach_section_type_t {type, arg}.
void dynconf3_foreach_section_type(dynconf3_section_cb_t cb, void *arg);
// Every value the section holds itself, by ascending key number.
void dynconf3_section_foreach_value(conf_section_t *section, dynconf3_value_cb_t cb, void *arg);
// The registered key text, or null.
const char *dynconf3_get_keyname(conf_name_t name);
time_t dynconf3_activated_at(void);

// The text a listing or log shows for a value: the stored text, the number,
// or CONF_SECRET_MASK for a secret key. Empties *out first (creating it).
void dynconf3_value_display(const conf_value_t *value, const conf_entry_t *entry, vbuf_t **out);

// ---- Settings of the log service and the clock ----

// Log levels from DEBUG, LOGLEVEL, CONNECTOR_LOGLEVEL, DLR_LOGLEVEL and
// SAT_LOGLEVEL (null dc3: the current configuration). Nothing when fromcmd
// and first are both set (start-up after --debug).
void log_setlevels(dynconf3_t *dc3, int fromcmd, int first);
// NOLOGSERVER and LOGYEAR; clears the general rotation values (refresh start).
void logserver_initvalues(dynconf3_t *dc3);
// ROTATELOGS and ROTATELOGS_DEBUG.
void log_update_rotate_values(dynconf3_t *dc3);
// The clock offset from TIME_OFFSET (minutes, default 0).
void dynconf3_set_time_offset(dynconf3_t *dc3);

}  // extern "C"

// The per-host overlay's file name relative to VORNDIR ("server.cfg." and
// the host name up to its first dot); empty when the host has no name.
std::string dynconf3_overlay_name();
// The value of the first general key of that name in a configuration file
// (one outside every section), read with the configuration's own line
// grammar but past any line the configuration would refuse; none when the
// file names none or cannot be read. For a controller whose configuration
// does not load.
std::optional<std::string> dynconf3_general_value_in_file(const std::string &path, const char *key);
// Why the calling thread's last dynconf3_new failed, a line each as logged
// (without line breaks): the line a file was refused with, or each
// mandatory key a section lacks. Empty after one that succeeded. What every
// path that asked for the configuration answers.
std::vector<std::string> dynconf3_new_errors();
