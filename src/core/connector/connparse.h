// connparse: parsers of the structured values of connector keys (proxy
// lists, prefix replacements, regular-expression lists, local domains and
// addresses, URL handlers) and the references between connectors. Each
// parser logs its own error and returns an object or null; the loader
// decides what null means.
#pragma once

#include <string>
#include <vector>

#include "core/connector/connector.h"
#include "foundation/listtype.h"
#include "foundation/lock.h"
#include "foundation/pbuf.h"
#include "foundation/regexp.h"

struct dll_t;
struct dynconf3_t;

extern "C" {

struct proxyentry_t {
    char *name;              // target connector, owned
    connector_t *connector;  // resolved by the proxy sessions; null until then
};

constexpr int PROXY_F_LB = 0x2;
constexpr int PROXY_F_FAILOVER = 0x4;
constexpr int PROXY_F_RAW = 0x8;
constexpr int PROXY_F_MULTI = 0x10;

struct proxyconfig_t {
    int next;         // next entry for load balancing
    int flags;        // PROXY_F_*
    mutex_t *lock;    // guards next
    pbuf_t *entries;  // of proxyentry_t, owned
};

struct replace_t {
    vbuf_t *oldstr;
    vbuf_t *newstr;
};

// One URLHANDLER value: requests whose path starts with prefix go to
// funcname of the library at filename.
constexpr int URLHANDLER_F_FAILED = 0x1;
constexpr int URLHANDLER_LANG_C = 0;
constexpr int URLHANDLER_LANG_SCRIPT = 3;
struct urlhandler_t {
    char *filename, *funcname, *prefix, *wvi_server;
    int lang;
    int flags;
    dll_t *dll;
    void *func;
};

proxyconfig_t *proxy_parse(const char *text);
void proxyconfig_free(void *proxyconfig);

replace_t *replace_create(const char *oldstr, int oldlen, const char *newstr, int newlen);
void replace_free(void *replace);
// Appends the pairs of one value; the list is created when *list is null.
void connector_parsereplaceentry(const char *value, list_t **list);
// A list of replace_t for every value (vbuf_t *) in order; null when empty.
list_t *connector_parsereplacelist(const pbuf_t *values);

// One anchored expression of every value, each in parentheses, joined by
// "|"; null on a compile error (logged with name).
pcre2_code *connector_compile_regexplist(const char *name, const pbuf_t *values);
// Domains separated by blanks or commas; null when none (owned char *).
pbuf_t *connector_parsedomains(const char *value);
// IP access entries of LOCALIPS; null on any error.
pbuf_t *connector_parseips(const char *value);

// Opens a URL handler's library (the plug-in host fills it at start-up with
// its checked loader); null: dll_open.
extern dll_t *(*urlhandler_dll_open)(const char *path);

// URLHANDLER values into urlhandler_t (owned); null for no input.
pbuf_t *connector_parse_urlhandlers(const pbuf_t *values, const char *vorndir,
                                    const char *perl_server);
void urlhandler_free(void *handler);

// References: FAILOVER, FAILOVER_ALL, DLR_FAILOVER, REDIRECT, COPY_TO must
// name a connector or a group; PROXY targets must be outgoing.
int connector_check_reference(connector_t *c, const char *ref_name, const char *option_name,
                              int *rc);
int connector_proxy_ok(connector_t *c, int *rc);
int connector_refs_ok(connector_t *c, int *rc);
void connectors_check_references(int *rc);

// The configuration whose CONNECTORGROUP sections count as reference
// targets (groups are known by name until the groups module exists).
void connparse_set_groups_conf(dynconf3_t *dc3);

}  // extern "C"

// Exact log texts of the parsers.
namespace connparse_msg {
constexpr const char *PROXY_EMPTY = "%s: empty string, returning NULL\n";
constexpr const char *PROXY_PARSE = "%s: parse `%s'\n";
constexpr const char *PROXY_ADD = "%s: add entry for %s\n";
constexpr const char *PROXY_ADD_FINAL = "%s: add final entry for %s\n";
constexpr const char *REPLACE_IGNORE = "%s: Ignore `%s'\n";
constexpr const char *REPLACE_ADD = "%s: Add `%s' -> `%s'\n";
constexpr const char *VALID_DESTADDR = "%s: %s valid destaddr `%s'\n";
constexpr const char *REGEXP_FAILED = "%s: %s compiled regexp `%s' failed: error `%s' at pos %ld\n";
constexpr const char *LOCAL_DOMAIN = "%s: Add local domain %.*s\n";
constexpr const char *LOCAL_IPS = "%s: parsing local ips `%s'\n";
constexpr const char *PARSE_ERROR_AT = "%s: Parse error at pos %d in `%s'\n";
constexpr const char *CANT_PARSE_ADDRESS = "%s: Can't parse address %s\n";
constexpr const char *URLHANDLER_GOT = "%s: Got n=%d, prefix `%s', dllname `%s', func `%s'\n";
constexpr const char *URLHANDLER_PERL =
    "%s: file %s is in perl which requires PERL_SERVER to be set\n";
constexpr const char *TARGET_NOT_FOUND = "%s: %s %s target `%s' not found\n";
constexpr const char *PROXY_NOT_OUTGOING = "%s: %s PROXY target %s must have TYPE=OUTGOING\n";
}  // namespace connparse_msg
