// wbxmltables: the WBXML code-page tables of the push documents we compile.
//
// Four tables turn element names, attribute names with the start of their
// value, and common value fragments into one-byte tokens: Service Indication,
// Service Loading, client provisioning (code pages 0 and 1) and the OTA
// browser settings. A token number is the code page times 65536 plus the
// byte written. The order of every list is part of the table: the compiler's
// choices among equal candidates depend on it.
//
// Life cycle: wsp_init builds the tables once during start-up; they are
// read-only afterwards, so compilers on any thread read them without a lock;
// wsp_shutdown releases them in the final teardown, after the last
// compilation.
#pragma once

#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

// Table names (the public identifier text, or for browser settings the
// content type) and public-identifier codes.
#define WBXML_NAME_SI "-//WAPFORUM//DTD SI 1.0//EN"
#define WBXML_NAME_SL "-//WAPFORUM//DTD SL 1.0//EN"
#define WBXML_NAME_PROV "-//WAPFORUM//DTD PROV 1.0//EN"
#define WBXML_NAME_BROWSER_SETTINGS "application/x-wap-prov.browser-settings"
constexpr int WBXML_PUBLICID_PROV = 11;
constexpr int WBXML_PUBLICID_BROWSER_SETTINGS = 1;

// Attribute flag: without a prefix the value is a date, written as OPAQUE
// packed digits.
constexpr int WBXML_FLAG_DATE = 0x1;

constexpr int WBXML_PAGE_SHIFT = 16;
constexpr int wbxml_page(int token) {
    return token >> WBXML_PAGE_SHIFT;
}
constexpr int wbxml_code(int token) {
    return token & 0xFF;
}

// Log texts (verbatim).
#define WBXML_LOG_ENTER "%s: enter\n"
#define WBXML_LOG_FIND_TABLE "%s: look for table for public id %s\n"
#define WBXML_LOG_FOUND_TABLE "%s: found table %s, want %s\n"
#define WBXML_LOG_NO_TAG "%s: couldn't find tag %02x in table %s\n"
#define WBXML_LOG_NO_ATTRIBUTE "%s: couldn't find attribute %02x in table %s\n"
#define WBXML_LOG_NO_VALUE "%s: couldn't find value %02x in table %s\n"

extern "C" {

// A tag name or an attribute-value fragment.
struct wbxml_token_t {
    int token;
    vbuf_t name;
};

// An attribute-start token: the attribute name and the start of the value
// it stands for (empty: the name alone).
struct wbxml_attribute_token_t {
    int token;
    int flags;  // WBXML_FLAG_DATE
    vbuf_t name;
    vbuf_t prefix;
};

struct wbxml_index_t;

struct wbxml_symboltable_t {
    int publicid;       // public-identifier code written into documents
    char *name;         // the key wbxml_findtable looks for
    pbuf_t tagnames;    // wbxml_token_t, owned
    pbuf_t attributes;  // wbxml_attribute_token_t, owned
    pbuf_t values;      // wbxml_token_t, owned
    // Attributes by name and values by first byte, in list order, for the
    // compiler's lookups. Built when the table joins the list (or at the
    // first lookup of a table outside it), so a table is complete by then.
    wbxml_index_t *index;
};

// Builds the four tables (once; a second call while they exist does
// nothing). Start-up only, before any compilation.
void wsp_init(void);
// Releases them; final teardown only.
void wsp_shutdown(void);

wbxml_symboltable_t *wbxml_table_create(int id, const char *name);
void wbxml_symboltable_free(wbxml_symboltable_t *table);
wbxml_token_t *wbxml_token_create(int id, const char *name);
void wbxml_token_free(wbxml_token_t *token);
// A missing prefix is an empty one.
wbxml_attribute_token_t *wbxml_attribute_token_create(int id, const char *name, const char *prefix);
void wbxml_attribute_token_free(wbxml_attribute_token_t *token);
// ORs flags in; returns the token.
wbxml_attribute_token_t *wbxml_attribute_setflags(wbxml_attribute_token_t *token, int flags);
// Appends a value token to the table.
void wbxml_add_value(wbxml_symboltable_t *table, int token, const char *value);
// Appends the table to the process-wide list, which then owns it.
void wbxml_addtable(wbxml_symboltable_t *table);

// The first table named exactly name; null for a missing name or none.
const wbxml_symboltable_t *wbxml_findtable(const char *name);
// The tag token named name: the first on page codespace, otherwise the last
// on any page; null when none.
const wbxml_token_t *wbxml_findtagbyname(const wbxml_symboltable_t *table, int codespace,
                                         const char *name);
// The value token whose text is the longest prefix of value not longer than
// valuelen (the later one among equal lengths); null when none.
const wbxml_token_t *wbxml_findtoken(const wbxml_symboltable_t *table, const char *value,
                                     int valuelen);
// The attribute tokens named name (len bytes), in list order: *count of
// them, null when none.
const wbxml_attribute_token_t *const *wbxml_attributes_named(const wbxml_symboltable_t *table,
                                                             const char *name, int len, int *count);
// Decoder lookups by the byte on a page (tags, attributes) or by the whole
// token number (values); each logs a miss.
const wbxml_token_t *wbxml_findtagname(const wbxml_symboltable_t *table, int codespace, int tagno);
const wbxml_attribute_token_t *wbxml_findattrib(const wbxml_symboltable_t *table, int codespace,
                                                int id);
const wbxml_token_t *wbxml_findvalue(const wbxml_symboltable_t *table, int tagno);

}  // extern "C"
