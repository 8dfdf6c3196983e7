// ucp_notify: delivery notifications (operation 53) in both directions and
// the code tables behind them (see ucp.h): SMPP errors to UCP reason and
// error codes, UCP error codes to texts, the notification templates.
//
// The process-wide tables are built once, on first need, and read without
// a lock afterwards; the per-connector tables are built when a connector's
// section is loaded and live until the connector is freed.
#include <cstdio>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "config/dynconf.h"
#include "core/connector/connector.h"
#include "core/send/connector_send.h"
#include "core/connector/connutil.h"
#include "core/receipt/dlr.h"
#include "foundation/log.h"
#include "foundation/strutil.h"
#include "foundation/timeutil.h"
#include "foundation/vbuffmt.h"
#include "message/dlrtype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "protocols/ucp/ucp.h"
#include "store/scts.h"
#include "store/tcdriver.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr int PROTO_UCP = 4;
constexpr int F1_ACISIONMODE = 0x1000;
// Error value for expired messages; it has a row in MERS. MERR_REJECTED has none there, so its
// text can come just from a map file.
constexpr int MERR_VP_EXCEEDED = 65283;
constexpr int MERR_REJECTED = 65535;
// The values also index acision_messages, whose size is taken from STATUS_UNKNOWN, the highest
// one. A new status above it needs the array size and template_slot changed too.
constexpr int STATUS_DELIVERED = 1, STATUS_INPROCESS = 2, STATUS_FAILED = 3, STATUS_DELETED = 4,
              STATUS_EXPIRED = 5, STATUS_REJECTED = 6, STATUS_CANCELED = 7, STATUS_QUEUED = 8,
              STATUS_ORPHANED = 9, STATUS_RELAYED = 10, STATUS_UNKNOWN = 11;

// One row of either SMPP table: the incoming code, then the UCP reason and error code it becomes.
// {8, 126, 2} turns message error 8 into RSN 126 and MERR 2.
struct row_t {
    int code, rsn, merr;
};

// SMPP message error -> RSN, MERR.
constexpr row_t MESSAGE_ERROR_ROWS[] = {
    {6, 106, 12},  {7, 127, 2},    {8, 126, 2},    {10, 101, 6},  {11, 206, 6},  {20, 109, 37},
    {67, 127, 2},  {69, 105, 105}, {72, 127, 6},   {73, 127, 6},  {80, 206, 6},  {81, 206, 6},
    {88, 109, 37}, {97, 127, 22},  {98, 205, 22},  {192, 203, 2}, {193, 127, 2}, {194, 127, 2},
    {195, 127, 2}, {196, 127, 2},  {254, 108, 22}, {255, 127, 2},
};

// SMPP network error -> RSN, MERR; ranges in step are filled in code.
constexpr row_t NETWORK_ERROR_ROWS[] = {
    {0, 9, 0},      {1, 101, 101},  {2, 101, 102},  {5, 101, 105},  {9, 101, 109},  {11, 2, 111},
    {12, 125, 112}, {13, 103, 131}, {15, 100, 115}, {21, 100, 121}, {22, 3, 122},   {31, 209, 133},
    {32, 4, 132},   {34, 126, 134}, {35, 127, 2},   {36, 127, 135}, {40, 210, 140}, {41, 116, 141},
    {42, 111, 142}, {43, 208, 143}, {49, 210, 149}, {50, 210, 150}, {53, 210, 153}, {54, 210, 154},
    {71, 107, 171}, {80, 207, 180}, {81, 106, 181}, {82, 127, 182}, {92, 119, 192}, {93, 203, 193},
    {94, 103, 194}, {240, 5, 240},  {241, 5, 241},  {242, 5, 242},  {305, 10, 305},
};
// A run of codes sharing one RSN while MERR rises in step with the code. For {44, 48, 106, 144},
// code 44 gives MERR 144 and code 48 gives 148, both with RSN 106.
struct range_t {
    int first, last, rsn, merr_first;
};
constexpr range_t NETWORK_ERROR_RANGES[] = {
    {44, 48, 106, 144}, {60, 69, 107, 160}, {83, 91, 10, 183}, {243, 246, 10, 243}};

// SMPP command status -> UCP error code, for a connector answering an SMPP
// partner's result.
constexpr int EC_ROWS[][2] = {
    {1, 2},    {2, 2},    {3, 4},   {4, 4},   {5, 7},     {6, 12},    {7, 2},     {8, 2},
    {10, 6},   {11, 6},   {12, 27}, {13, 7},  {14, 7},    {15, 7},    {17, 27},   {19, 27},
    {20, 104}, {21, 103}, {51, 4},  {52, 6},  {64, 6},    {66, 2},    {67, 2},    {68, 2},
    {69, 104}, {72, 6},   {73, 6},  {80, 6},  {81, 6},    {83, 7},    {84, 2},    {85, 2},
    {88, 104}, {97, 22},  {98, 22}, {99, 27}, {100, 240}, {101, 241}, {102, 242}, {103, 247},
    {192, 2},  {193, 2},  {194, 2}, {195, 2}, {196, 2},   {254, 22},  {255, 2},
};

struct mers_t {
    int merr;
    const char *text;
};
// Last resort of append_mers, after the map files. Zero has a row of its own, so a missing error
// still yields the text "unknown".
constexpr mers_t MERS[] = {
    {0, "unknown"},
    {2, "Syntax error"},
    {4, "Operation not allowed"},
    {6, "AdC not valid"},
    {12, "Priority not allowed"},
    {22, "Time period not valid"},
    {27, "Message not found in SMSC"},
    {101, "unknown subscriber"},
    {102, "GPRS subscription unknown"},
    {103, "Facility not provided"},
    {105, "sub unidentified at msc"},
    {106, "SC congestion"},
    {109, "illegal subscriber at msc"},
    {111, "not provisioned"},
    {112, "equipment illegal at msc"},
    {115, "CUG reject"},
    {121, "facility not supported"},
    {122, "subscriber roamed into different plmn"},
    {131, "call barred"},
    {132, "gprs connection suspended"},
    {133, "sub busy for MT-SMS"},
    {134, "system failure"},
    {135, "unexpected data value"},
    {140, "Memory capacity exceeded"},
    {141, "error in MS receiving messagedata value"},
    {142, "SMS not supported by MS"},
    {143, "FCS - SM type 0 not supported"},
    {144, "FCS - cannot replace short message"},
    {145, "FCS - unspecified TP-PID error"},
    {146, "FCS - message class not supported"},
    {147, "FCS - unspecified TP-DCS error"},
    {148, "FCS - TPDU not supported"},
    {149, "FCS - sms storage full"},
    {150, "FCS - no sms storage capability in sim"},
    {153, "FCS - SIM application toolkit busy"},
    {154, "FCS - SIM data download error"},
    {160, "absent subscriber"},
    {161, "absent subscriber detached"},
    {162, "MS failed to respond to 2 page requests"},
    {163, "restricted area or roaming restriction"},
    {164, "sub deregistered in HLR for non GPRS"},
    {165, "MS purged for non GPRS"},
    {166, "no page response via SGSN"},
    {167, "absent subscriber GPRS detached"},
    {168, "sub deregistered in HLR for PRS"},
    {169, "MS purged for GPRS"},
    {171, "unidentified sub at GPRS"},
    {180, "duplicate invoke ID"},
    {181, "not a supported service"},
    {182, "mistyped parameter"},
    {183, "TCAP transaction timeout at SMSC"},
    {184, "SS7 resource limitation"},
    {185, "error initiating release"},
    {186, "unrecognised error"},
    {187, "unexpected error"},
    {188, "unexpected response from peer"},
    {189, "service completion failure"},
    {190, "invalid response received"},
    {191, "invalid response received"},
    {192, "SS7 TCAP GT translation failure"},
    {193, "decoding problem"},
    {194, "MT IMSI barring"},
    {210, "Memory Capacity Exceeded"},
    {240, "ESME has returned status 0x64 ESME_RX_T_APP N"},
    {241, "ESME has returned status 0x65 ESME_RX_T_APP N"},
    {242,
     "ESME has returned status 0x66 ESME_RX_T_APP N or other status code not mentioned in "
     "error 240 and 241"},
    {243, "ESME has not returned any response within the configured timeout"},
    {244, "ESME is disconnecting"},
    {245, "ESME socket congested or no ACKs returned for the last messages"},
    {246, "ESME has disconnected"},
    {305, "No delivery attempt; message inserted into a Queue"},
    {65283, "VP exceeded"},
};

// Default templates, by status slot.
constexpr const char *TEMPLATE_DELIVERED =
    "Message for @MRAD, with identification @MSCTS has been delivered on @MADD4 at @MADT2 "
    "(@MOAD).";
constexpr const char *TEMPLATE_BUFFERED =
    "Message for @MRAD, with identification @MSCTS has been buffered (@MOAD).";
constexpr const char *TEMPLATE_DELETED =
    "Message for @MRAD, with identification @MSCTS could not be delivered, because it has been "
    "deleted (@MOAD).";
constexpr const char *TEMPLATE_FAILED =
    "Message for @MRAD, with identification @MSCTS could not be delivered (@MOAD), because "
    "@MERS (code @MERR).";

// Links a template keyword, written without its '@', to the value that ucp_format_dlr_amsg
// inserts. A key added here also needs a case in that function's switch.
struct keyword_t {
    const char *name;
    acision_key_t key;
};
constexpr keyword_t KEYWORDS[] = {
    {"MOAD", ACISION_MOAD},   {"MRAD", ACISION_MRAD},   {"MERR", ACISION_MERR},
    {"MERS", ACISION_MERS},   {"MSCTS", ACISION_MSCTS}, {"MADD4", ACISION_MADD4},
    {"MADT2", ACISION_MADT2},
};

// Process-wide tables, each built once and read without a lock afterwards
// (the flag below is set, with release order, once all of them are there).
// tables_lock guards building them and the global MERR map's replacement.
std::mutex tables_lock;
std::atomic<bool> tables_ready{false};
// The network table needs its own flag, while the message error table uses its non-null pointer as
// the sign that it was built.
bool network_built = false;
map_t *message_error_map = nullptr;
map_t *network_error_map = nullptr;
map_t *merr_to_mers_map = nullptr;
// Indexed by status, but just the delivered, queued, deleted and failed slots are filled.
// template_slot maps the other statuses onto these four.
std::vector<acision_msgpart_t> acision_messages[STATUS_UNKNOWN + 1];
bool acision_loaded = false;

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// A general key of dc3 (null: the current configuration).
std::string general_text(dynconf3_t *dc3, conf_name_t key) {
    // The value is copied into a std::string before the buffer is destroyed, so callers own the
    // result. A null value comes back as empty text, which the callers take as not configured.
    vbuf_t *value = nullptr;
    dynconf3_get_string_value(dc3, key, &value);
    std::string out = value != nullptr ? std::string(vbuf_tostring(value)) : std::string();
    vbuf_destroy_ptr(&value);
    return out;
}

// A general map file that cannot be read is reported; the rows before a
// refused line stay.
int read_general(map_t *map, const char *key, const std::string &file) {
    // No file name counts as success, since the map files are optional. A failed read is logged
    // and returned as -1, but the map stays in use.
    if (file.empty() || map_read(map, file.c_str()) == 0) return 0;
    xlog(XLOG_ERROR, ucp_msg::GENERAL_MAP_FAILED, "ucp_load_maps", key, file.c_str());
    return -1;
}

// tables_lock held.
int build_message_errors(dynconf3_t *dc3) {
    // The map's existence marks the work as done, so a later call returns 0 without reading the
    // file again, even if the first call reported a failed read.
    if (message_error_map != nullptr) return 0;
    message_error_map = map_create(MAP_INT_INT);
    // The built-in rows go in before the general file is read, so they are present even when no
    // file is configured or it cannot be read.
    for (const auto &r : MESSAGE_ERROR_ROWS) map_add2(message_error_map, r.code, r.rsn, r.merr);
    return read_general(message_error_map, "SMPP_ESME_TO_UCP_MAP",
                        general_text(dc3, CONF_SMPP_ESME_TO_UCP_MAP));
}

// tables_lock held.
void build_templates(const char *delivered, const char *buffered, const char *deleted,
                     const char *failed) {
    // The first caller decides the templates. Later texts are ignored until ucp_cleanup clears the
    // flag.
    if (acision_loaded) return;
    // Null and empty both select the default, so a template cannot be switched off by configuring
    // an empty text.
    auto pick = [](const char *given, const char *def) {
        return given != nullptr && *given != '\0' ? given : def;
    };
    acision_messages[STATUS_DELIVERED] = acision_parse_msg(pick(delivered, TEMPLATE_DELIVERED));
    acision_messages[STATUS_QUEUED] = acision_parse_msg(pick(buffered, TEMPLATE_BUFFERED));
    acision_messages[STATUS_DELETED] = acision_parse_msg(pick(deleted, TEMPLATE_DELETED));
    acision_messages[STATUS_FAILED] = acision_parse_msg(pick(failed, TEMPLATE_FAILED));
    acision_loaded = true;
}

// tables_lock held.
void build_templates_of(dynconf3_t *dc3) {
    // Repeats the test made in build_templates to spare four configuration reads once the
    // templates exist.
    if (acision_loaded) return;
    // The temporary strings live until the end of this whole statement, so the pointers stay valid
    // during the call. build_templates must not keep them; it stores parsed copies.
    build_templates(general_text(dc3, CONF_DLRMSG_DELIVERED).c_str(),
                    general_text(dc3, CONF_DLRMSG_BUFFERED).c_str(),
                    general_text(dc3, CONF_DLRMSG_DELETED).c_str(),
                    general_text(dc3, CONF_DLRMSG_FAILED).c_str());
}

// tables_lock held: the global MERR map, when the general key names a file.
int build_global_mers(const std::string &file) {
    // Returns 0 both when a map is already there and when no file is named. The pointer then stays
    // null, and append_mers passes it to the lookup like that.
    if (merr_to_mers_map != nullptr || file.empty()) return 0;
    xlog(XLOG_DEBUG2, ucp_msg::READ_GLOBAL_MERR_MAP, "ucp_read_merr_to_mers_map", file.c_str());
    merr_to_mers_map = map_create(MAP_STRING);
    return read_general(merr_to_mers_map, "UCP_MERR_TO_MERS_MAP", file);
}

// Callback for connectors_foreach. It just raises the flag and does not lower it, so one connector
// with a proxy list is enough whatever the order of the walk.
void note_proxy(connector_t *c, void *arg) {
    connector_settings_ref cs(c);
    if (cs && cs->proxies != nullptr) *static_cast<bool *>(arg) = true;
}

// tables_lock held: the network rows (when a connector in service has a
// PROXY list now) and the general map file; the first time only.
void build_network(dynconf3_t *dc3) {
    if (network_built) return;
    // Set whether or not a proxy is found. A connector that gains a PROXY list later does not
    // bring the built-in rows in; that takes a ucp_cleanup and a new build.
    network_built = true;
    network_error_map = map_create(MAP_INT_INT);
    bool proxied = false;
    connectors_foreach(note_proxy, &proxied);
    if (proxied) {
        for (const auto &r : NETWORK_ERROR_ROWS) map_add2(network_error_map, r.code, r.rsn, r.merr);
        // Expands each range into single rows, both ends included. In {83, 91, 10, 183}, code 85
        // gets RSN 10 and MERR 183 + 85 - 83 = 185.
        for (const auto &r : NETWORK_ERROR_RANGES)
            for (int code = r.first; code <= r.last; code++)
                map_add2(network_error_map, code, r.rsn, r.merr_first + code - r.first);
    }
    read_general(network_error_map, "SMPP_NEC_TO_UCP_MAP",
                 general_text(dc3, CONF_SMPP_NEC_TO_UCP_MAP));
}

// tables_lock held.
void mark_ready() {
    // The global MERR map is not part of the condition because it is optional. The release store
    // pairs with the acquire load in ensure_tables, so a thread that sees the flag also sees the
    // finished tables.
    if (acision_loaded && message_error_map != nullptr && network_built)
        tables_ready.store(true, std::memory_order_release);
}

// Whatever no build made yet (an encoder used without the loader), from the
// current configuration.
void ensure_tables() {
    // Fast path without the lock. If two threads both find the flag unset, the second waits for
    // the lock and then finds the work done, as the builders skip what exists.
    if (tables_ready.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> g(tables_lock);
    // A null configuration pointer makes the builders read the current configuration. Tables that
    // a loader has already built from its own configuration are kept.
    build_templates_of(nullptr);
    build_message_errors(nullptr);
    build_network(nullptr);
    build_global_mers(general_text(nullptr, CONF_UCP_MERR_TO_MERS_MAP));
    mark_ready();
}

// The draft's SMPP command status table with its built-in rows.
void builtin_ec_rows(connector_settings_t *cs) {
    // Does nothing when a table exists. A caller that wants a new one must free the old table and
    // null the pointer first, as ucp_load_maps does.
    if (cs->smpp_to_ucp_ec_map != nullptr) return;
    cs->smpp_to_ucp_ec_map = map_create(MAP_INT_STRING);
    for (const auto &r : EC_ROWS) map_add_int_string(cs->smpp_to_ucp_ec_map, r[0], r[1], "");
}

const mers_t *builtin_mers(int merr) {
    for (const auto &m : MERS)
        if (m.merr == merr) return &m;
    return nullptr;
}

// The template slot of a status; -1 none.
int template_slot(int status) {
    // Reduces the statuses to the four with a template: in process and relayed read as buffered,
    // while expired, rejected, canceled, orphaned and unknown read as failed. A number outside the
    // list gives -1 and leads to the plain keyword line.
    switch (status) {
        case STATUS_INPROCESS:
        case STATUS_RELAYED:
            return STATUS_QUEUED;
        case STATUS_EXPIRED:
        case STATUS_REJECTED:
        case STATUS_CANCELED:
        case STATUS_ORPHANED:
        case STATUS_UNKNOWN:
            return STATUS_FAILED;
        case STATUS_DELIVERED:
        case STATUS_FAILED:
        case STATUS_DELETED:
        case STATUS_QUEUED:
            return status;
        default:
            return -1;
    }
}

void append_time(vbuf_t *out, time_t when, const char *format) {
    // Uses the server's local time zone. The buffer holds 32 bytes; the two formats in use need 11
    // and 9 with the terminator, so a much longer format needs more room.
    struct tm tm;
    localtime_r(&when, &tm);
    char text[32];
    strftime(text, sizeof text, format, &tm);
    vbuf_append(out, text);
}

// Reads the flag on each call instead of caching it. A null child or connector counts as the mode
// being off.
bool acision(const connectorchild_t *cc) {
    return cc != nullptr && cc->connector != nullptr &&
           (connector_getflags(cc->connector, 1) & F1_ACISIONMODE) != 0;
}

}  // namespace

// Splits a template into parts of literal text followed by one keyword. "for @MRAD, with" becomes
// {"for ", MRAD} and {", with", none}, so the formatter can write text and value in turn. Null or
// empty text gives no parts.
std::vector<acision_msgpart_t> acision_parse_msg(const char *text) {
    std::vector<acision_msgpart_t> parts;
    if (text == nullptr) return parts;
    std::string pending;
    const char *p = text;
    while (*p != '\0') {
        if (*p != '@') {
            pending += *p++;
            continue;
        }
        // A keyword is the longest run of capitals and digits after the '@'. A letter or digit
        // written directly behind it becomes part of the word and makes it unknown.
        const char *start = ++p;
        while ((*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')) p++;
        const std::string word(start, static_cast<size_t>(p - start));
        acision_key_t key = ACISION_NONE;
        bool known = false;
        for (const auto &k : KEYWORDS)
            if (word == k.name) {
                key = k.key;
                known = true;
            }
        // An unknown word is logged and dropped from the output. The part is still stored with the
        // empty key, so the text before it survives. A lone '@' takes this path with an empty
        // word.
        if (!known) xlog(XLOG_WARNING, ucp_msg::UNKNOWN_KEYWORD, "acision_parse_msg", word.c_str());
        parts.push_back({pending, key});
        pending.clear();
        // The character that ends a keyword is text, even another '@'.
        if (*p != '\0') pending += *p++;
    }
    // Text after the last keyword has no value to follow it, so it is stored with the empty key.
    if (!pending.empty()) parts.push_back({pending, ACISION_NONE});
    return parts;
}

extern "C" {

// Gives the DST value: 0 delivered, 1 still pending, 2 not delivered. Numbers outside the known
// statuses also count as 2.
int ucp_statusfromqsp(int status) {
    switch (status) {
        case STATUS_DELIVERED:
            return 0;
        case STATUS_INPROCESS:
        case STATUS_QUEUED:
        case STATUS_RELAYED:
            return 1;
        default:
            return 2;
    }
}

// Not an exact inverse of ucp_statusfromqsp, since several statuses share one DST. Expired (5)
// goes out as 2 and would come back as failed (3).
int ucp_statustoqsp(int dst) {
    switch (dst) {
        case 0:
            return STATUS_DELIVERED;
        case 1:
            return STATUS_INPROCESS;
        case 2:
            return STATUS_FAILED;
        default:
            return STATUS_UNKNOWN;
    }
}

// Returns 1 when the code has a row. Otherwise it leaves both outputs untouched, which lets the
// caller set defaults beforehand. Either output pointer may be null.
int ucp_from_message_error(int code, int *rsn, int *merr) {
    ensure_tables();
    int r = 0, m = 0;
    if (map_get_values(message_error_map, code, &r, &m) == 0) return 0;
    if (rsn != nullptr) *rsn = r;
    if (merr != nullptr) *merr = m;
    return 1;
}

// Looks in the connector's own map first and in the process-wide one only if that has no row, so a
// connector can override single codes. Outputs stay untouched when neither knows the code.
int ucp_from_network_error(connectorchild_t *cc, int code, int *rsn, int *merr) {
    ensure_tables();
    int r = 0, m = 0;
    bool found = false;
    if (cc != nullptr) {
        // The settings reference is held just for this lookup, and the values are copied into
        // locals before it goes out of scope.
        connector_settings_ref cs(cc->connector);
        if (cs) found = map_get_values(cs->smpp_nec_to_ucp_rsn_merr_map, code, &r, &m) != 0;
    }
    if (!found) found = map_get_values(network_error_map, code, &r, &m) != 0;
    if (!found) return 0;
    if (rsn != nullptr) *rsn = r;
    if (merr != nullptr) *merr = m;
    return 1;
}

// The first source that knows the code supplies the text: the global map, then the connector's
// map, then the built-in rows. The global map therefore wins over a connector's own. An unknown
// code appends nothing.
void append_mers(connectorchild_t *cc, vbuf_t *text, int merr) {
    ensure_tables();
    if (text == nullptr) return;
    if (map_get_string(merr_to_mers_map, merr, text) != 0) return;
    if (cc != nullptr) {
        connector_settings_ref cs(cc->connector);
        if (cs && map_get_string(cs->merr_to_mers_map, merr, text) != 0) return;
    }
    if (const mers_t *m = builtin_mers(merr)) vbuf_append(text, m->text);
}

// Has an effect just while no templates are loaded, so it must run before ucp_load_maps or the
// first encoder call. Null or empty arguments select the defaults.
void ucp_init_acision_messages(const char *delivered, const char *buffered, const char *deleted,
                               const char *failed) {
    std::lock_guard<std::mutex> g(tables_lock);
    build_templates(delivered, buffered, deleted, failed);
    mark_ready();
}

int ucp_load_maps(connector_settings_t *draft, dynconf3_t *dc3, const char *global_mers_file) {
    std::lock_guard<std::mutex> g(tables_lock);
    // The templates and message errors are shared by the process and built on the first call;
    // later calls with another configuration just renew the draft's own table.
    build_templates_of(dc3);
    int rc = build_message_errors(dc3);
    if (draft != nullptr) {
        // A new version: its own table, whatever the draft held.
        map_free(draft->smpp_to_ucp_ec_map);
        // builtin_ec_rows returns early on a non-null pointer. Without this reset the draft would
        // keep pointing at the freed table.
        draft->smpp_to_ucp_ec_map = nullptr;
        builtin_ec_rows(draft);
    }
    // Either failed read makes the result -1, but the remaining steps still run and the built
    // tables stay in place.
    if (global_mers_file != nullptr && build_global_mers(global_mers_file) != 0) rc = -1;
    // Sets the flag here only if the network table exists already; otherwise
    // ucp_populate_network_tree or ensure_tables completes the set.
    mark_ready();
    return rc;
}

int ucp_read_merr_to_mers_map(connector_settings_t *draft, const char *file) {
    if (file == nullptr) return 0;
    // The file is read into a new map before the lock is taken, so a slow read does not hold up
    // other builders.
    map_t *fresh = map_create(MAP_STRING);
    const int rc = map_read(fresh, file);
    // No draft means the process-wide map. In both branches the new map replaces the old one even
    // if reading failed, and the code of map_read is returned for the caller to judge.
    if (draft == nullptr) {
        xlog(XLOG_DEBUG2, ucp_msg::READ_GLOBAL_MERR_MAP, "ucp_read_merr_to_mers_map", file);
        std::lock_guard<std::mutex> g(tables_lock);
        map_free(merr_to_mers_map);
        merr_to_mers_map = fresh;
    } else {
        xlog(XLOG_DEBUG2, ucp_msg::READ_MERR_MAP, "ucp_read_merr_to_mers_map", "", file);
        map_free(draft->merr_to_mers_map);
        draft->merr_to_mers_map = fresh;
    }
    return rc;
}

int ucp_read_esme_to_ec_map(connector_settings_t *draft, const char *file) {
    if (draft == nullptr || file == nullptr) return 0;
    // Makes the built-in rows present first, so the file adds to them. After ucp_load_maps this
    // call does nothing.
    builtin_ec_rows(draft);
    return map_read(draft->smpp_to_ucp_ec_map, file);
}

int ucp_read_smpp_nec_to_ucp_map(connector_settings_t *draft, const char *file) {
    if (draft == nullptr || file == nullptr) return 0;
    // The new map starts empty, without built-in rows. Codes the file does not list are still
    // found, because ucp_from_network_error goes on to the process-wide map.
    map_free(draft->smpp_nec_to_ucp_rsn_merr_map);
    draft->smpp_nec_to_ucp_rsn_merr_map = map_create(MAP_INT_INT);
    return map_read(draft->smpp_nec_to_ucp_rsn_merr_map, file);
}

// The PROXY test looks at connectors in service, so this should run once they are. The first build
// fixes the result.
void ucp_populate_network_tree(dynconf3_t *dc3) {
    std::lock_guard<std::mutex> g(tables_lock);
    build_network(dc3);
    mark_ready();
}

void ucp_cleanup(void) {
    {
        // The lock keeps builders out, but lookups read the maps without it. The encoders must
        // have stopped before this is called.
        std::lock_guard<std::mutex> g(tables_lock);
        tables_ready.store(false);
        map_free(message_error_map);
        map_free(network_error_map);
        map_free(merr_to_mers_map);
        // The builders take a null pointer as not yet built, so the reset prevents use of freed
        // maps and lets ensure_tables build everything again.
        message_error_map = network_error_map = merr_to_mers_map = nullptr;
        for (auto &slot : acision_messages) slot.clear();
        network_built = acision_loaded = false;
    }
    scts_db_shutdown();
}

void ucp_format_dlr_amsg(connectorchild_t *cc, vbuf_t *out, const char *sourceaddr,
                         const char *destaddr, const char *messageid, int status, int merr,
                         time_t when) {
    // Needed before acision_messages is read below, as this may be the first use in a process
    // where no loader ran.
    ensure_tables();
    auto s = [](const char *t) { return t != nullptr ? t : ""; };
    // Outside this mode the text names just the recipient, the message id and whether the message
    // is buffered or final. The error code and time are not used.
    if (!acision(cc)) {
        vbuf_append(out, ucp_msg::AMSG_FOR);
        vbuf_append(out, s(destaddr));
        vbuf_append(out, ucp_msg::AMSG_ID);
        vbuf_append(out, s(messageid));
        const bool buffered =
            status == STATUS_INPROCESS || status == STATUS_QUEUED || status == STATUS_RELAYED;
        vbuf_append(out, buffered ? ucp_msg::AMSG_BUFFERED : ucp_msg::AMSG_FINAL);
        return;
    }
    char number[16];
    snprintf(number, sizeof number, "%d", merr);
    const int slot = template_slot(status);
    // A status without a slot, such as 0 or 12, gets one line of keyword and value pairs, so the
    // details are still reported without a template.
    if (slot < 0 || acision_messages[slot].empty()) {
        vbuf_append(out, "MOAD ");
        vbuf_append(out, s(sourceaddr));
        vbuf_append(out, " MRAD ");
        vbuf_append(out, s(destaddr));
        vbuf_append(out, " MERR ");
        vbuf_append(out, number);
        vbuf_append(out, " MSCTS ");
        vbuf_append(out, s(messageid));
        vbuf_append(out, " MADD4 ");
        append_time(out, when, "%Y-%m-%d");
        vbuf_append(out, " MADT2 ");
        append_time(out, when, "%H:%M:%S");
        return;
    }
    // Writes the literal text of a part before its value, the order in which acision_parse_msg
    // stored them. The empty key adds nothing after the text.
    for (const auto &part : acision_messages[slot]) {
        vbuf_append2(out, part.text.data(), static_cast<int>(part.text.size()));
        switch (part.key) {
            case ACISION_MOAD:
                vbuf_append(out, s(sourceaddr));
                break;
            case ACISION_MRAD:
                vbuf_append(out, s(destaddr));
                break;
            case ACISION_MERR:
                vbuf_append(out, number);
                break;
            case ACISION_MERS:
                append_mers(cc, out, merr);
                break;
            case ACISION_MSCTS:
                vbuf_append(out, s(messageid));
                break;
            case ACISION_MADD4:
                append_time(out, when, "%Y-%m-%d");
                break;
            case ACISION_MADT2:
                append_time(out, when, "%H:%M:%S");
                break;
            case ACISION_NONE:
                break;
        }
    }
}

int ucp_op_delivery_notification(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op) {
    if (pdu == nullptr || op == nullptr) return SEND_ERR_BAD_ARGS;
    QE *qe = pdu->qe;
    connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
    // The default of -1 tells a missing option from a stored 0. Below, message error 0 is looked
    // up, whereas network error 0 is skipped.
    const int message_error = qe_option_getint(qe, QSP_KW_MESSAGE_ERROR, -1);
    const int network_error = qe_option_getint(qe, QSP_KW_BUFFEREDSTATUS, -1);
    xlog(LOGC | XLOG_DEBUG, ucp_msg::DLR_ERRORS, "ucp_op_delivery_notification", nameno(cc),
         message_error, network_error);
    const char *source = qe_option_get(qe, QSP_KW_SOURCEADDR);
    const char *dest = qe_option_get(qe, QSP_KW_DESTADDR);
    // In this mode the report is addressed to the logged-in user name, not to the original sender.
    // OTOA is set just when that name is classed as type 5.
    if (acision(cc)) {
        std::string user;
        if (ct != nullptr) user = vbuf_tostring(&ct->username);
        ucp_op_setfield_str(op, &op->field_adc, user.c_str());
        if (!user.empty() &&
            connector_automatictype(user.c_str(), static_cast<int>(user.size())) == 5)
            ucp_op_setfield_str(op, &op->field_otoa, "5039");
    } else {
        // Otherwise the report goes back to the message's source address. One classed as type 5 is
        // replaced by "0" before it is put in ADC.
        const char *adc = source != nullptr ? source : "";
        if (*adc != '\0' && connector_automatictype(adc, static_cast<int>(strlen(adc))) == 5)
            adc = "0";
        ucp_op_setfield_str(op, &op->field_adc, adc);
    }
    ucp_op_setfield_str(op, &op->field_oadc, dest);
    const char *scts = qe_option_get(qe, QSP_KW_MESSAGEIDIN);
    ucp_op_setfield_str(op, &op->field_scts, scts);
    // A missing status counts as unknown, which becomes DST 2 and is reported as not delivered.
    const int status = qe_option_getint(qe, QSP_KW_STATUS, STATUS_UNKNOWN);
    const int dst = ucp_statusfromqsp(status);
    op->field_dst = dst;
    int rsn = 0, merr = 0;
    // Defaults for codes that no table knows: 108 and 4 for a failure, 107 and 0 for a pending
    // message. A delivered one keeps 0 and 0.
    if (dst == 2) {
        rsn = 108;
        merr = 4;
    } else if (dst == 1) {
        rsn = 107;
    }
    // The expired and rejected values replace the default MERR but leave RSN at 108. They come
    // before the lookups, so a mapped error code replaces them in turn.
    if (status == STATUS_EXPIRED) merr = MERR_VP_EXCEEDED;
    if (status == STATUS_REJECTED) merr = MERR_REJECTED;
    // The message error is looked up last and so wins. With the built-in rows, network error 31
    // gives 209 and 133, and message error 8 then changes them to 126 and 2. Delivered reports
    // skip both lookups.
    if (dst > 0) {
        if (network_error > 0) ucp_from_network_error(cc, network_error, &rsn, &merr);
        if (message_error >= 0) ucp_from_message_error(message_error, &rsn, &merr);
    }
    xlog(LOGC | XLOG_DEBUG2, ucp_msg::DLR_RSN_MERR, "ucp_op_delivery_notification", nameno(cc),
         network_error, message_error, rsn, merr);
    char text[16];
    // RSN is sent as at least three digits, so 9 becomes "009" and a delivered report carries
    // "000".
    snprintf(text, sizeof text, "%03d", rsn);
    ucp_op_setfield_str(op, &op->field_rsn, text);

    // Takes the completion time, then the submission time, then the clock, so the report has a
    // usable time even when the options are missing or zero.
    time_t when = static_cast<time_t>(qe_option_gettime(qe, QSP_KW_DONETS, 0));
    if (when <= 0) when = static_cast<time_t>(qe_option_gettime(qe, QSP_KW_SUBMITTS, 0));
    if (when <= 0) when = xgetsecs2(__func__);
    vbuf_t written;
    vbuf_init0(&written);
    calc_prototime(&written, when, PROTO_UCP, nullptr, PROTOTIME_UCP_SECONDS);
    if (scts != nullptr && strcmp(vbuf_tostring(&written), scts) < 0) {
        // A report cannot be older than its message.
        ucp_op_setfield_str(op, &op->field_dscts, scts);
        const time_t t = calc_parsetime(scts, PROTO_UCP);
        if (t > 0) when = t;
    } else {
        ucp_op_setfield(op, &op->field_dscts, vbuf_notnull(&written), vbuf_length(&written));
    }
    vbuf_freeptr(&written);
    // Type 3 marks the text as hex encoded, as done below; ucp_handle_dlr decodes the message just
    // for this type.
    op->field_mt = 3;
    vbuf_t amsg;
    vbuf_init0(&amsg);
    ucp_format_dlr_amsg(cc, &amsg, source, dest, scts, status, merr, when);
    ucp_op_setfield(op, &op->field_msg, "", 0);
    // Two hex digits are written per byte, so "A" becomes "41" and the field is twice as long as
    // the text.
    vbuf_appendhex2(&op->field_msg, vbuf_notnull(&amsg), vbuf_length(&amsg));
    vbuf_freeptr(&amsg);
    return 0;
}

// Returns 1 when the caller should have the notification handled again later, and 0 when it is
// finished or there is no record.
int ucp_handle_dlr(connectorchild_t *cc, ucp_op_t *op) {
    if (op == nullptr) return 0;
    dlrinfo_t info;
    dlrinfo_init(&info);
    info.cc = cc;
    // SCTS is the key that identifies the original message; ucp_op_delivery_notification fills the
    // same field from the message id.
    vbuf_appendbuf(&info.keyword, &op->field_scts);
    info.status = static_cast<qsp_status_t>(ucp_statustoqsp(op->field_dst));
    if (vbuf_length(&op->field_dscts) > 0) {
        info.ddate = calc_parsetime(vbuf_tostring(&op->field_dscts), PROTO_UCP);
        // A time that cannot be parsed is logged and set to 0. The report itself is still passed
        // on, since its status matters more than its time.
        if (info.ddate <= 0) {
            xlog(LOGC | XLOG_DEBUG, ucp_msg::DSCTS_UNSUPPORTED, "ucp_handle_dlr", nameno(cc),
                 vbuf_tostring(&op->field_dscts));
            info.ddate = 0;
        }
    }
    vbuf_appendbuf(&info.err, &op->field_rsn);
    vbuf_t text;
    vbuf_init0(&text);
    // Text that is not type 3, is empty or is not valid hex leaves info.mess as initialised, and
    // the report goes on without it.
    if (op->field_mt == 3 && vbuf_length(&op->field_msg) > 0 &&
        hex_decode_strict(vbuf_notnull(&op->field_msg), vbuf_length(&op->field_msg), &text) != 0) {
        // Points into the local buffer without copying, so that buffer must outlive
        // dlr_extract_and_send and is freed at the end.
        info.mess = vbuf_notnull(&text);
        info.messlen = vbuf_length(&text);
    }
    dlr_extract_and_send(cc, vbuf_tostring(&op->field_adc), vbuf_tostring(&op->field_oadc), &info,
                         nullptr);
    // Read before dlrinfo_destroy, which ends the use of info. Either a request to retry or a
    // report that was not stored asks for another attempt.
    const int again = info.retry_later != 0 || info.not_stored != 0 ? 1 : 0;
    dlrinfo_destroy(&info);
    vbuf_freeptr(&text);
    return again;
}

}  // extern "C"
