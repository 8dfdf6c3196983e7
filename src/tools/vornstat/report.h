// vornstat reports: turn the flat option list of a QSP information answer
// back into rows and lines. Each walker reads the answer in order, ignores
// options with a key of 0 or below and deleted ones, and starts a new
// record at every object the answer announces, so a value one object does
// not send is empty, never the previous object's.
#pragma once

#include <cstdio>

#include "message/qspoption.h"

struct vornstat_settings_t {
    int detailed = 0;
    int wide = 0;
    const char *selected_entry = nullptr;
    const char *selected_user = nullptr;
    int format = 1;
    int skip_inactive = 0;
    int namewidth = 0;  // 0: the longest name in the answer plus 1
    // INDEX of the answer's first connector: with --entry the answer holds
    // one connector, whose INDEX is its position in the full list.
    int first_index = 0;
    int isadmin = 0;
};

// Name-column width for a terminal of the given width.
int vornstat_namewidth(int columns);

// Position of the named connector among the connectors of a full
// connectors answer, from 0; -1 when it is not there.
int vornstat_connector_position(const qsp_oh_t *answer, const char *name);

// The reports, each after the answer was read and found accepted.
void vornstat_connectors(const qsp_oh_t *answer, const vornstat_settings_t *s, FILE *out);
void vornstat_databases(const qsp_oh_t *answer, const vornstat_settings_t *s, FILE *out);
void vornstat_plugins(const qsp_oh_t *answer, const vornstat_settings_t *s, FILE *out);
void vornstat_groups(const qsp_oh_t *answer, FILE *out);
void vornstat_skein(const qsp_oh_t *answer, FILE *out);

namespace vornstat_msg {
constexpr const char *ADMIN = "Administrator: %s\n";
constexpr const char *HEADER1 =
    "%-*.*s INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n";
constexpr const char *HEADER2 =
    "%-*.*s TYPE PROTO INST INUSE USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n";
constexpr const char *NO_INSTANCES = "No instances\n";
constexpr const char *DB_HEADER = "%-*.*s %s %-10.10s %-8.8s INST STATE\n";
constexpr const char *DB_NOT_FOUND = "Database profile `%s' not found\n";
constexpr const char *PLUGIN_HEADER = "%-*s  INST QSIZE  AVG 1M  AVG 5M AVG 15M\n";
constexpr const char *GROUP_HEADER = "%-*s  TYPE      CONNECTOR(s)\n";
constexpr const char *GROUP_LINE = "%-*s  %-8s  %s\n";
constexpr const char *SKEIN_RUNNING = "Skein running for node %d on %s with %d peer%s.\n";
constexpr const char *SKEIN_HEADER = "%-5s %-*s %-12s %-8s DELAY\n";
constexpr const char *SKEIN_LINE = "%-5d %-*s %-12s %-8s %s\n";
constexpr const char *SKEIN_NONE = "Skein is not configured on this node.\n";
constexpr const char *OP_FAILED = "Operation failed, err %d.\n";
constexpr const char *NO_RESPONSE = "No response from server.\n";
constexpr const char *BAD_FORMAT = "The --format option value must be 1 or 2.\n";
}  // namespace vornstat_msg
