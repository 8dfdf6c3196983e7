// conditions: condition lines over a message's options, and filter lists.
//
// A condition tests one option of a QE: "=", "<", ">", "^" (begins with),
// "$" (ends with) or "~" (PCRE2 pattern found anywhere). A condition line
// "KEY op value, KEY op value ..." holds when all its conditions hold; keys
// are QSP keyword names or numbers, "*name" for a custom option, or an SMPP
// optional-parameter tag 0x1400..0xFFFF (matched in the SMPPOPTION values).
// Routing lists keep condition lines per entry.
//
// A filter list is a file of "result TAB condition line" rows; a lookup gives
// the result of the first row that holds. CHARGES files are the filter lists
// (the price per PDU). Filter lists are registered by file name for the life
// of the process, loaded on first use and marked for reloading by every
// refresh; lookups share a read lock, loading takes the write lock.
#pragma once

#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

struct QE;
struct qsp_option_t;
struct rwlock_t;

extern "C" {

enum condition_op_t {
    CONDITION_EQ = 0,
    CONDITION_LT = 1,
    CONDITION_GT = 2,
    CONDITION_BEGINS = 3,
    CONDITION_ENDS = 4,
    CONDITION_REGEXP = 6,
};

struct condition_t {
    int op;               // condition_op_t
    int key;              // QSP key, CUSTOM_OPTION for a custom key, or an SMPP tag
    qsp_option_t *value;  // the comparison value; null for "~"
    void *re;             // pcre2_code* for "~"
    vbuf_t *custom_name;  // name of a custom key; null otherwise
};

// One row of a filter list.
struct conditional_result_t {
    pbuf_t *conditions;  // condition_t*, owning
    vbuf_t result;       // the text before the TAB
};

constexpr int FILTERLIST_LOADED = 0x1;

struct filterlist_t {
    int flags;         // FILTERLIST_LOADED; under lock
    pbuf_t *condlist;  // conditional_result_t*, file order; under lock
    vbuf_t filename;   // as configured
    rwlock_t *lock;
};

// A new condition list (pbuf_t of condition_t*, freed with pbuf_free), or
// null when the line does not parse (the reason is logged).
pbuf_t *conditions_parse(const char *line);
// 1 when every condition holds (a null list holds), else 0.
int conditions_match(const pbuf_t *conditions, const QE *qe);
void conditions_free(pbuf_t *conditions);

// The registry's list of that file name, created empty on first use; null
// for a null name.
filterlist_t *filterlist_findbyname(const char *name);
// 1 with the result text of the first matching row in result; 0 when none
// matches, the list or message is missing, or the file cannot be loaded.
int filterlist_match(filterlist_t *list, const QE *qe, vbuf_t *result);
// Marks every list as not loaded: the next lookup reads its file again.
void filterlists_refresh(void);
// Frees the registry (process exit).
void filterlists_shutdown(void);

}  // extern "C"

// Exact log texts.
namespace conditions_msg {
constexpr const char *NO_MATCH = "%s: no, comparision with option %d failed\n";
constexpr const char *PARSE_ERROR = "%s: parse error at pos %d: %s\n";
constexpr const char *CUSTOM_KEY = "%s: using custom key %s\n";
constexpr const char *USING_KEY = "%s: using key %d\n";
constexpr const char *USING_OP = "%s: using op %d\n";
constexpr const char *UNKNOWN_OP = "%s: unknown operator at pos %d: %s\n";
constexpr const char *USING_VALUE = "%s: using value (len=%d) %.*s\n";
constexpr const char *REGEXP_ERROR = "%s: regexp `%s' error at %ld: `%s'\n";
constexpr const char *FINAL_STATE = "%s: final state %d\n";
constexpr const char *SMPP_COMPARE =
    "%s: Compare with custom field 0x%x: `%s' (length %d) with given `%.*s'\n";
constexpr const char *UNKNOWN_TYPE = "%s: ignoring key %d with unknown value type\n";
constexpr const char *COMPARING = "%s: comparing key %d (custom name `%s') with op %d\n";
constexpr const char *OTHER_CUSTOM = "%s: no, qe has custom key `%.*s'\n";
constexpr const char *IS_EQUAL_TEXT = "%s: Is `%s' equal to `%s'?\n";
constexpr const char *IS_EQUAL_INT = "%s: Is %d equal to %d?\n";
constexpr const char *REGEXP_UNSUPPORTED =
    "%s: unsupported value type for regexp matching of key %d\n";
constexpr const char *DOES_MATCH = "%s: Does `%s' match the regexp?\n";
constexpr const char *REGEXP_LIMIT = "%s: pattern of key %d hit the match limit; no match\n";
constexpr const char *FIND_LIST = "%s: Finding/adding filterlist %s\n";
constexpr const char *NAME_TOO_LONG = "%s: filename %s/%s too long\n";
constexpr const char *PARSE_FILE = "%s: parse file %s\n";
constexpr const char *CANNOT_OPEN = "%s: can't open %s\n";
constexpr const char *READ_LINE = "%s: read line %d: `%s'\n";
constexpr const char *MISSING_TAB = "%s: missing Tab on line %d in %s\n";
constexpr const char *VALUE_FOR = "%s: value %.*s for condition %s\n";
constexpr const char *FOUND_RESULTS = "%s: found %d conditional results in %s\n";
constexpr const char *SEARCH = "%s: search %d conditional results\n";
constexpr const char *COMPARING_QE = "%s: comparing qe with %d conditions\n";
constexpr const char *MATCHED = "%s: yes, everything matched!\n";
constexpr const char *RETURN = "%s: return %s\n";
constexpr const char *ENTER = "%s: enter\n";
constexpr const char *DONE = "%s: done\n";
}  // namespace conditions_msg
