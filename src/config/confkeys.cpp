// confkeys: the key registry, built from confkeys.def. See confkeys.h.
#include "config/confkeys.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/lock.h"
#include "foundation/pbuf.h"
#include "foundation/url.h"

namespace {

// Each block of key numbers belongs to one section type; the blocks are part
// of the stored-configuration format, so the table must keep them.
static_assert(CONF_CONNECTOR_ACCESS == 1, "CONNECTOR block starts at 1");
static_assert(CONF_CONNECTORGROUP_CONNECTOR == 306, "CONNECTORGROUP block starts at 306");
static_assert(CONF_DB_ADDRESS == 308, "DB block starts at 308");
static_assert(CONF_DOMAIN_MAILSPERMINUTE == 319, "DOMAIN block starts at 319");
static_assert(CONF_PLUGIN_CONFIG == 324, "PLUGIN block starts at 324");
static_assert(CONF_SAT_ADDRESSRANGE == 334, "SATPOOL block starts at 334");
static_assert(CONF_SERVICE_INSTANCES == 341, "SERVICE block starts at 341");
static_assert(CONF_THROTTLE_KEYS == 343, "THROTTLE block starts at 343");
static_assert(CONF_BACKEND == 348, "general block starts at 348");
static_assert(CONF_NAME_COUNT == 451, "450 keys");

struct row_t {
    conf_section_no_t section;
    conf_name_t name;
    const char *text;
    conf_type_t type;
    conf_importance_t importance;
    uint32_t flags;
};

// Aliases follow their key's row, so the text registered last is the alias.
constexpr row_t rows[] = {
#define CONF_KEY(sec, e, text, type, imp, fl) {CONF_SECTION_##sec, e, text, type, imp, fl},
#define CONF_ALIAS(sec, e, text, type, imp, fl) {CONF_SECTION_##sec, e, text, type, imp, fl},
#include "config/confkeys.def"
#undef CONF_KEY
#undef CONF_ALIAS
};
static_assert(sizeof(rows) / sizeof(rows[0]) == CONF_KEY_TEXT_COUNT, "456 key texts");

struct text_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using name_map_t = std::unordered_map<std::string, conf_name_t, text_hash, std::equal_to<>>;

// Filled once by dc3_init_tables (before any configuration exists), read-only
// afterwards, so readers need no lock.
pbuf_t *entries = nullptr;            // conf_entry_t by key number, owning
name_map_t *section_names = nullptr;  // [CONF_SECTION_COUNT]

constexpr const char *typewords[CONF_SECTION_COUNT] = {
    nullptr,  "CONNECTOR", "CONNECTORGROUP", "DB",       "DOMAIN",
    "PLUGIN", "SATPOOL",   "SERVICE",        "THROTTLE",
};

void entry_free(void *p) {
    auto *e = static_cast<conf_entry_t *>(p);
    vbuf_destroy(e->name);
    zuv_free(e);
}

void dc3_add_entry(conf_section_no_t section, const char *text, conf_name_t name, conf_type_t type,
                   conf_importance_t importance, uint32_t flags) {
    auto *e = static_cast<conf_entry_t *>(zuv_calloc(1, sizeof(conf_entry_t)));
    e->type = type;
    e->importance = importance;
    e->name = vbuf_createbuf(text);
    e->flags = flags;
    e->section_no = section;
    pbuf_putat(entries, name, e);  // releases an alias's earlier entry
    section_names[section][text] = name;
}

// Integer in the notation of the configuration: optional white space and
// sign, decimal, "0x" hex or leading-0 octal digits; the whole text. The
// empty text qualifies.
bool is_key_number(std::string_view s) {
    std::string t(s);
    char *end = nullptr;
    strtoll(t.c_str(), &end, 0);
    return end && *end == '\0';
}

// Operators indent keys and put blanks around "="; such a line still names
// the key (and is refused by the parser), so it must be masked all the same.
std::string_view trim_blanks(std::string_view s) {
    constexpr const char *BLANKS = " \t\r\n\v\f";
    const size_t first = s.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(BLANKS) - first + 1);
}

}  // namespace

const char *conf_section_typeword(int section_no) {
    if (section_no < 0 || section_no >= CONF_SECTION_COUNT) return nullptr;
    return typewords[section_no];
}

int conf_section_by_typeword(const char *word, int len) {
    if (!word) return -1;
    std::string_view w(word, len < 0 ? strlen(word) : static_cast<size_t>(len));
    for (int i = 1; i < CONF_SECTION_COUNT; i++)
        if (w == typewords[i]) return i;
    return -1;
}

void dc3_init_tables() {
    if (entries) return;
    entries = pbuf_create(CONF_NAME_COUNT, 64, entry_free);
    section_names = new name_map_t[CONF_SECTION_COUNT];
    for (const row_t &r : rows)
        dc3_add_entry(r.section, r.text, r.name, r.type, r.importance, r.flags);
}

void dc3_free_tables() {
    pbuf_free_ptr(&entries);
    delete[] section_names;
    section_names = nullptr;
}

const conf_entry_t *dc3_get_entry(int name) {
    return static_cast<const conf_entry_t *>(pbuf_getat(entries, name));
}

conf_name_t dc3_lookup_keytext(int section_no, const char *text, int len) {
    if (!section_names || !text || section_no < 0 || section_no >= CONF_SECTION_COUNT)
        return CONF_NO_NAME;
    std::string_view k(text, len < 0 ? strlen(text) : static_cast<size_t>(len));
    const name_map_t &m = section_names[section_no];
    auto it = m.find(k);
    if (it != m.end()) return it->second;
    // "KEY_<n>" is a further value of "KEY"; only the last "_" is tried.
    size_t us = k.rfind('_');
    if (us == std::string_view::npos || !is_key_number(k.substr(us + 1))) return CONF_NO_NAME;
    it = m.find(k.substr(0, us));
    return it != m.end() ? it->second : CONF_NO_NAME;
}

int dc3_section_key_count(int section_no) {
    if (!section_names || section_no < 0 || section_no >= CONF_SECTION_COUNT) return 0;
    return static_cast<int>(section_names[section_no].size());
}

void dc3_foreach_keytext(int section_no, void (*cb)(const char *, conf_name_t, void *), void *arg) {
    if (!section_names || !cb || section_no < 0 || section_no >= CONF_SECTION_COUNT) return;
    for (const row_t &r : rows)
        if (r.section == section_no) cb(r.text, r.name, arg);
}

namespace {

// Whether a key text (the text before any "=", blanks around it ignored)
// names, in some section type, an entry that test accepts. Any case counts:
// a row or a line that spells a secret key in lower case is refused as no
// key, yet it still tells what its value is.
template <class Test>
bool keytext_names(const char *text, int len, Test test) {
    if (!text) return false;
    std::string_view k(text, len < 0 ? strlen(text) : static_cast<size_t>(len));
    k = trim_blanks(k.substr(0, k.find('=')));
    if (k.empty()) return false;
    std::string upper(k);
    for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (int s = 0; s < CONF_SECTION_COUNT; s++) {
        const conf_entry_t *e =
            dc3_get_entry(dc3_lookup_keytext(s, upper.data(), static_cast<int>(upper.size())));
        if (e && test(e)) return true;
    }
    return false;
}

}  // namespace

bool dc3_is_keytext(const char *text, int len) {
    return keytext_names(text, len, [](const conf_entry_t *) { return true; });
}

bool dc3_is_secret_keytext(const char *text, int len) {
    return keytext_names(text, len,
                         [](const conf_entry_t *e) { return (e->flags & CONF_FLAG_SECRET) != 0; });
}

namespace {

// Only its key tells an address written without a scheme
// ("user:password@host:port") from other text.
bool names_address(std::string_view key) {
    return keytext_names(key.data(), static_cast<int>(key.size()),
                         [](const conf_entry_t *e) { return e->type == CONF_TYPE_ADDRESS; });
}

}  // namespace

std::string conf_masked_value(std::string_view key, std::string_view value, const char *mask) {
    if (dc3_is_secret_keytext(key.data(), static_cast<int>(key.size()))) return mask;
    if (names_address(key)) return url_masked_address(value, mask);
    return url_masked_text(value, mask);
}

std::string conf_masked_line(std::string_view line, bool hide_keys) {
    const size_t eq = line.find('=');
    if (hide_keys && eq != std::string_view::npos) {
        if (dc3_is_secret_keytext(line.data(), static_cast<int>(eq)))
            return std::string(line.substr(0, eq + 1)) + CONF_SECRET_MASK;
        if (names_address(line.substr(0, eq))) {
            const size_t value = std::min(line.find_first_not_of(" \t", eq + 1), line.size());
            return std::string(line.substr(0, value)) +
                   url_masked_address(line.substr(value), CONF_SECRET_MASK);
        }
    }
    return url_masked_text(line, CONF_SECRET_MASK);
}
