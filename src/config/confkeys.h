// confkeys: the registry of configuration keys.
//
// Every key is registered once, with the section type it belongs to, its value
// type (how a text is converted and checked) and its importance. A key text
// used in several section types is a different key, with its own number, in
// each. The table itself lives in confkeys.def; this header turns it into the
// key numbers every module reads its settings by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/vbuftype.h"

enum conf_section_no_t : int {
    CONF_SECTION_GENERAL = 0,
    CONF_SECTION_CONNECTOR = 1,
    CONF_SECTION_CONNECTORGROUP = 2,
    CONF_SECTION_DB = 3,
    CONF_SECTION_DOMAIN = 4,
    CONF_SECTION_PLUGIN = 5,
    CONF_SECTION_SATPOOL = 6,
    CONF_SECTION_SERVICE = 7,
    CONF_SECTION_THROTTLE = 8,
    CONF_SECTION_COUNT = 9,
};

enum conf_type_t : int {
    CONF_TYPE_ADDRESS = 0,
    CONF_TYPE_BOOLEAN = 1,
    CONF_TYPE_CHARCODE = 2,
    CONF_TYPE_DATABASE_PROFILE = 3,
    CONF_TYPE_DIRECTORY_NAME = 4,
    CONF_TYPE_EXECUTABLE_FILE = 5,
    CONF_TYPE_FILE_NAME = 6,
    CONF_TYPE_FLOAT = 7,
    CONF_TYPE_INTEGER = 8,
    CONF_TYPE_LOGLEVEL = 9,
    CONF_TYPE_NON_NEGATIVE_INTEGER = 10,
    CONF_TYPE_NON_ZERO_INTEGER = 11,
    CONF_TYPE_PORT = 12,
    CONF_TYPE_SSL_VERSION = 13,
    CONF_TYPE_STATUS = 14,
    CONF_TYPE_OPTIONAL_STRING = 15,
    CONF_TYPE_STRING = 16,
    CONF_TYPE_CONNECTOR_NAME = 17,
    CONF_TYPE_TON = 18,
    CONF_TYPE_NPI = 19,
};

enum conf_importance_t : int {
    CONF_MANDATORY = 0,  // every section of the key's type must hold it itself
    CONF_OPTIONAL = 1,
    CONF_REPLACED = 2,  // defined for completeness; no key has it
    CONF_UNUSED = 3,    // accepted with an INFO line, never stored
};

// Entry flags. A secret value (password, authentication code, key password)
// is shown as CONF_SECRET_MASK in every log line and configuration listing.
constexpr uint32_t CONF_FLAG_SECRET = 1;
constexpr const char *CONF_SECRET_MASK = "********";

enum conf_name_t : int {
    CONF_NO_NAME = 0,
#define CONF_KEY(sec, e, text, type, imp, fl) e,
#define CONF_ALIAS(sec, e, text, type, imp, fl)
#include "config/confkeys.def"
#undef CONF_KEY
#undef CONF_ALIAS
    CONF_NAME_COUNT  // one past the last key number
};

// One registry entry per key number.
struct conf_entry_t {
    conf_type_t type;
    conf_importance_t importance;
    vbuf_t *name;    // owned; for an alias pair the text registered last
    uint32_t flags;  // CONF_FLAG_*
    conf_section_no_t section_no;
};

// Registry counts, fixed by the table.
constexpr int CONF_KEY_COUNT = CONF_NAME_COUNT - 1;  // key numbers 1..450
constexpr int CONF_KEY_TEXT_COUNT = 456;             // texts, aliases included

// The type word that opens a section of that type ("CONNECTOR"), or null for
// the general part and out-of-range values.
const char *conf_section_typeword(int section_no);

// The section type whose type word is `word` (exact, case-sensitive), or -1.
int conf_section_by_typeword(const char *word, int len);

// Registers every key (called once by dynconf3_init).
void dc3_init_tables();
// Releases the registry (called by dynconf3_destroy).
void dc3_free_tables();

// Registry entry of a key number, or null.
const conf_entry_t *dc3_get_entry(int name);

// Key number of `text` in section type `section_no`, exact text only (no
// numbered form); CONF_NO_NAME when the text is not registered there.
conf_name_t dc3_lookup_keytext(int section_no, const char *text, int len);

// Number of key texts registered for a section type.
int dc3_section_key_count(int section_no);

// Calls cb for every key text registered for a section type, in table order
// (aliases after their key); used by the mandatory check and the tests.
void dc3_foreach_keytext(int section_no, void (*cb)(const char *text, conf_name_t name, void *arg),
                         void *arg);

// True when `text` (up to its first "=", blanks around the key ignored) names
// a key in any section type and in any case, directly or in the numbered
// form.
bool dc3_is_keytext(const char *text, int len);

// True when `text` (up to its first "=", blanks around the key ignored) names
// a secret key in any section type and in any case, directly or in the
// numbered form; used to hide values in messages that quote whole
// configuration lines.
bool dc3_is_secret_keytext(const char *text, int len);

// A key's value as a message or a trace may quote it: mask for the whole
// value of a secret key (as dc3_is_secret_keytext names it), the value of an
// address key with the password of each alternative masked
// (url_masked_address), any other with its passwords masked where they stand
// (url_masked_text).
std::string conf_masked_value(std::string_view key, std::string_view value, const char *mask);

// A configuration line as a message may quote it: every password of an
// address or a password parameter in it masked where it stands
// (url_masked_text), and with hide_keys the whole value of a secret key and
// the password of an address key's value written without a scheme.
std::string conf_masked_line(std::string_view line, bool hide_keys);
