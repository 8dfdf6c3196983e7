// WVI messages: the record the daemon exchanges with a script server, the
// value trees that carry nested data (message options, reports, connector
// facts, arguments), their CBOR wire form and the readable log text that
// goes with each message. One message is one CBOR map in one nng message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct QE;

enum wvi_cmd_t : int {
    WVI_CMD_NOOP = 0,
    WVI_CMD_ALIVE = 1,
    WVI_CMD_EXIT = 2,
    WVI_CMD_HELLO_WORLD = 3,
    WVI_CMD_CALL = 4,
    WVI_CMD_CALL_RESP = 5,
    WVI_CMD_CALL_URL_HANDLER = 6,
    WVI_CMD_CALL_URL_HANDLER_RESP = 7,
    WVI_CMD_CALL_CREATE_CONFIG = 8,
    WVI_CMD_CALL_CREATE_CONFIG_RESP = 9,
    WVI_CMD_CALL_DRIVER_INIT = 10,
    WVI_CMD_CALL_DRIVER_INIT_RESP = 11,
    WVI_CMD_CALL_DLL_FUNC = 12,
    WVI_CMD_CALL_DLL_FUNC_RESP = 13,
};

enum wvi_type_t : int {
    WVI_TYPE_NONE = 0,
    WVI_TYPE_STRING = 1,
    WVI_TYPE_INT64 = 2,
    WVI_TYPE_ARRAY = 3,
    WVI_TYPE_MAP = 4,
};

// One node of a value tree. A node owns its children by value, so dropping
// a node drops its subtree; a list of nodes stands for a map.
struct wvi_named_value_t {
    wvi_type_t valuetype = WVI_TYPE_NONE;
    std::string key;  // empty for array elements
    int64_t int64value = 0;
    std::string strvalue;
    std::vector<wvi_named_value_t> values;
};

typedef std::vector<wvi_named_value_t> wvi_list_t;
typedef std::unique_ptr<wvi_named_value_t> wvi_node_ptr;

// Node constructors. A string node is missing for a missing or empty text
// (such values are not sent); a negative length means the whole text.
wvi_node_ptr wvi_named_value_create_string(std::string_view key, const char *text, int length);
wvi_node_ptr wvi_named_value_create_int(std::string_view key, int64_t value);
wvi_node_ptr wvi_named_value_create_decimal(std::string_view key, double value);  // "%.2lf"
wvi_node_ptr wvi_named_value_create_array(const char *key, int keylen);
wvi_node_ptr wvi_named_value_create_map(const char *key, int keylen);  // keylen < 0: whole key
// The first node with that key becomes INT64 with the value.
void wvi_named_value_map_replace_int(wvi_list_t *list, std::string_view key, int64_t value);
// A STRING node's text read as integer (def when it is no number), an
// INT64 node's value, else def.
int64_t wvi_named_value_get_int(const wvi_named_value_t *node, int64_t def);
// The first node of the list with that key, or null.
const wvi_named_value_t *wvi_named_value_find(const wvi_list_t &list, std::string_view key);

// List building. A missing node is ignored; append_list adds an ARRAY or
// MAP node only when it has children.
void wvi_append_pair(wvi_list_t *list, wvi_node_ptr node);
void wvi_append_int(wvi_list_t *list, std::string_view key, int64_t value);
void wvi_append_string(wvi_list_t *list, std::string_view key, const char *text, int length);
void wvi_append_list(wvi_list_t *list, wvi_node_ptr node);
// For each member a MAP node named by the group with "name" and "weight".
struct wvi_group_member_t {
    std::string name;
    int weight;
};
void wvi_add_group(std::string_view group, const std::vector<wvi_group_member_t> &members,
                   wvi_list_t *list);

// One message. qe_client is the entry to send (not owned); qe_server the
// options that came back. Plain data: copying is allowed but never needed.
struct wvi_data_t {
    wvi_cmd_t cmd = WVI_CMD_NOOP;
    int status = 0;
    std::string filename;
    std::string function_name;
    uint64_t function_mask = 0;
    int32_t result = 0;
    int error_code = 0;
    std::string error_message;
    wvi_list_t connectors;
    std::string plugin_arg;
    std::string route;
    std::string route_data;
    std::string tpdu;
    std::unique_ptr<wvi_named_value_t> dbprofile;  // one MAP node
    wvi_list_t connector;
    QE *qe_client = nullptr;
    wvi_list_t qe_server;
    wvi_list_t dlrinfo;
    wvi_list_t groups;
    wvi_list_t args;
    std::string logmsg;  // readable text of what was encoded or decoded
};

wvi_data_t *wvi_data_create(wvi_cmd_t cmd);
void wvi_data_free(wvi_data_t *data);  // not the QE
void wvi_data_free_ptr(wvi_data_t **pdata);
std::string wvi_create_logmsg();  // empty, 64 bytes reserved

// Decoder bounds: a hostile item costs one refused message.
constexpr size_t WVI_MAX_MESSAGE = 16u << 20;
constexpr int WVI_MAX_DEPTH = 32;
constexpr size_t WVI_MAX_ITEMS = 100000;

// The record as one CBOR map; false (and out untouched or partial) when an
// item cannot be built. "connectors" is logged only at loglevel 6 and up.
bool wvi_serialize(wvi_data_t *data, std::string *out, int loglevel);
// The message map of an entry, appended to out and logged into log.
bool wvi_cbor_add_qe(QE *qe, std::string *out, std::string *log);
// A received item as record; null when it is no map, holds an unhandled
// type, or breaks the bounds above.
wvi_data_t *wvi_deserialize(const void *bytes, size_t length);

namespace wvi_msg {
constexpr const char *UNHANDLED_TYPE = "%s: unhandled cbor data type %d\n";
constexpr const char *SENDMSG_FAILED = "%s: pid %ld nng_sendmsg returned %d\n";
constexpr const char *MASK = "***";
}  // namespace wvi_msg
