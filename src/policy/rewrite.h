// rewrite: the three rewriting tools a connector applies to message fields.
//
// - Substitution lists (REGEXP_* keys): ordered sed-like commands
//   "s/pattern/replacement/flags" (separator "/", "," or ":") with PCRE2
//   patterns, each applied to the result of the one before.
// - Character mappings (MAPPING file): byte-string replacement tables for
//   the IN and OUT directions, first fitting entry of the file wins.
// - Masquerading (MASQUERADE key): a keyed, reversible transform of an
//   address's digits, so replies to a masked address reach the real one.
//
// All three are read-only once built and used by many instance threads
// without locks; every call keeps its state in its own buffers. The calls
// the message core makes (sublist_exec, mapping_apply, masquerade,
// demasquerade) are declared in accesstype.h.
#pragma once

#include <cstdint>

#include "policy/accesstype.h"

extern "C" {

// One substitution command.
struct subst_t {
    void *code;          // pcre2_code*; null when the pattern did not compile (never applied)
    uint32_t options;    // PCRE2 substitute options (GLOBAL with flag "g")
    vbuf_t cmd;          // the command text
    vbuf_t replacement;  // PCRE2 substitution syntax
};

// The list of the REGEXP_* keys (sublist_t); owns its commands.
struct regsub_t {
    pbuf_t *subs;  // subst_t*, configuration order
};

enum mappingtype_t { MAPPINGTYPE_NONE = 0, MAPPINGTYPE_IN = 1, MAPPINGTYPE_OUT = 2 };

struct mappingentry_t {
    vbuf_t in;   // the bytes to find (at least one)
    vbuf_t out;  // the replacement (may be empty)
};

struct mapping_t {
    pbuf_t *in;   // mappingentry_t*, file order; null without an IN section
    pbuf_t *out;  // null without an OUT section
};

// Results of masquerade and demasquerade.
constexpr int MASQ_OK = 0;
constexpr int MASQ_BAD_KEY = -1;    // key longer than 5 characters
constexpr int MASQ_BAD_INPUT = -2;  // a group that is not all digits / not a masked form
constexpr int MASQ_NO_ROOM = -3;    // masquerade: out too small

}  // extern "C"

// Exact log texts.
namespace rewrite_msg {
constexpr const char *SYNTAX = "%s: pcre2_match returned %d for `%.*s'\n";
constexpr const char *SUBST_EXEC =
    "%s: subst_exec returned %d input `%s' output `%s' with len %d\n";
constexpr const char *SUBSTITUTE = "%s: pcre2_substitute returned %d on `%s' for command `%s'\n";
constexpr const char *LIMIT = "%s: pattern of `%s' hit the match limit on `%.*s'; text kept\n";
constexpr const char *MAPPING_FILE = "%s: file=%s\n";
constexpr const char *MAPPING_CHANGED = "%s: Changed `%.*s' to `%.*s'\n";
constexpr const char *MAPPING_SYNTAX = "%s: syntax error on line %d in mapping file `%s'\n";
constexpr const char *MAPPING_HEX = "%s: Invalid hex value: `%s' in a mapping file.\n";
constexpr const char *MAPPING_OPEN = "%s: File `%s' seems to be missing a final '>'\n";
}  // namespace rewrite_msg

extern "C" {

// Appends one command to *listp (created on first use). A command without
// the syntax is left out; one whose pattern does not compile stays in the
// list and is never applied. len < 0: up to the NUL.
void sublist_append(sublist_t **listp, const char *cmd, int len);
// The number of commands in the list (0 for null).
int sublist_size(const sublist_t *list);
void sublist_free(sublist_t *list);

// The mapping of a MAPPING file (relative names under VORNDIR), or null: no
// name, unreadable file, a syntax error, a section left open.
mapping_t *mapping_load(const char *filename);
void mapping_free(mapping_t *mapping);

}  // extern "C"
