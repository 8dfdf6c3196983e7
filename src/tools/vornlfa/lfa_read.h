// lfa_read: the PDU-log analyser's reading side: the choice and order of the
// log files, the line and parameter formats, one session per connector and
// instance, and the pairing of every answer with the request it answers.
//
// The line pattern is protocol-neutral: a time stamp, a level word, the
// instance "(name,number)", then a connection line or "Read"/"Write" with an
// operation code, its name in brackets and "key:value" parameters.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/vornlfa/lfa_stats.h"

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

namespace lfa_msg {
constexpr const char *LINE_PATTERN =
    "([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}.[0-9]{6}) [^ ]+ "
    "+\\(([^,]+),([0-9]+)\\) "
    "(?:(?:Connected to ([^:]+):(.+))|(?:Incoming connection from ([^:]+):([^ ]+) (.*))|"
    "(?:Disconnected from (.*))|(?:(Read|Write)(?: op: ?([^ ]+))?(?: \\(([^\\)]+)\\))?(?: (.*))?))";
constexpr const char *WILL_EXAMINE = "%s: will examine connector `%s'\n";
constexpr const char *WILL_FILTER = "%s: will only examine entries where key `%s' is `%s'\n";
constexpr const char *K_NEEDS_EQ = "%s: the -k parameter must be 'key=value'\n";
constexpr const char *WILL_SPLIT = "%s: will split on key `%s'\n";
constexpr const char *WILL_TOLERATE = "%s: will use tolerance %.2f\n";
constexpr const char *UNKNOWN_OPTION = "%s: unknown option key `%c'\n";
constexpr const char *NO_DIRECTORY = "%s:%s: can not open directory `%s'\n";
constexpr const char *PROCESS_FILE = "%s: %s\n";
constexpr const char *REGEXP_ERROR = "%s: regexp errorpos %ld: `%s'\n";
constexpr const char *DEFAULT_VORNDIR = "/etc/vorn";
constexpr const char *NO_PDULOG =
    "%s: no PDU log `%s' for connector `%s': the connector writes it when its section sets "
    "PDULOG=1\n";
constexpr const char *NO_PDULOGS =
    "%s: no PDU log in `%s': a connector writes log/pdu.<name> there when its section sets "
    "PDULOG=1\n";
}  // namespace lfa_msg

enum pdutype_t { CONNECT_OUT = 1, CONNECT_IN = 2, DISCONNECT = 3, READ_OP = 4, WRITE_OP = 5 };

// Requests wait at most this long in log time for their answer, so memory
// stays bounded on logs whose answers never come.
constexpr int64_t LFA_REQUEST_WAIT_USECS = 2LL * 3600 * 1000000;
// Lines are read in blocks of this size; a longer line is skipped.
constexpr size_t LFA_BLOCK_SIZE = 1 << 20;
constexpr size_t LFA_LINE_CAP = 1 << 20;

// A request waiting for its answer.
struct lfa_request_t {
    int64_t usecs = 0;
    uint64_t seq = 0;
    lfa_pdu_params_t params;
    std::string split_value;
};

// Requests of one kind waiting in a session: one per transaction number,
// and their arrival order for the wait limit.
struct lfa_waiting_t {
    std::unordered_map<int64_t, lfa_request_t> by_trn;
    std::deque<std::pair<int64_t, uint64_t>> order;  // (trn, seq)
    void clear() {
        by_trn.clear();
        order.clear();
    }
};

struct lfa_connector_t;

// A log may name any number of instances that never see a round trip, so
// a session or connector holds its smoothers (about 8 KB each) and its
// waiting requests only from the first one on; null until then.
struct session_t {
    int last_summary_at = 0;
    lfa_connector_t *connector = nullptr;
    long instance = 0;
    bool notified_slow[2] = {};
    keyed_list_t stats;
    std::unique_ptr<smooth_t> smooth[2];
    // [0]: requests written, answered by a read (outgoing round trips);
    // [1]: requests read, answered by a write (incoming round trips).
    std::unique_ptr<lfa_waiting_t> waiting[2];
    uint64_t next_seq = 0;
};

struct lfa_connector_t {
    keyed_list_t stats;
    std::string name;
    std::map<long, std::unique_ptr<session_t>> sessions;
    std::unique_ptr<smooth_t> smooth[2];
};

// One input: a rotation set (suffix 9: ".9" down to ".1", then the base)
// or a single file (suffix -1).
struct logfile_t {
    int suffix = -1;
    std::string name;
};

// Local time of the hour last seen in the log: mktime once per hour, since a
// busy log holds millions of lines of one hour.
struct lfa_hour_cache_t {
    int year = -1, mon = -1, mday = -1, hour = -1;
    int64_t start = 0;
};

struct vorn_t {
    lfa_out_t o;
    const char *progname = "vornlfa";
    std::vector<std::unique_ptr<lfa_connector_t>> connectors;  // oldest first
    std::unordered_map<std::string, lfa_connector_t *> by_name;
    std::string split_key, filter_key, filter_value;
    std::vector<std::string> connector_names;  // -c, in order given
    std::vector<std::string> files;            // remaining arguments
    pcre2_code *line_re = nullptr;
    pcre2_match_data *match = nullptr;
    std::string regexp_error;
    size_t regexp_errorpos = 0;
    bool progress = false;  // redraw a progress line on standard error
    bool no_input = false;  // a log asked for (or any log at all) is missing
    lfa_connector_t *last_connector = nullptr;
    lfa_hour_cache_t hour_cache;
};

// Options and arguments; messages as the command line goes. Never fails.
void lfa_parse_args(vorn_t *v, int argc, char **argv);
// Compiles the line pattern (once); false when it cannot be compiled.
bool lfa_compile(vorn_t *v);
void lfa_free(vorn_t *v);
// The inputs in the order they are read; a missing log is reported on
// standard error and sets no_input.
std::vector<logfile_t> lfa_choose_files(vorn_t *v);
void lfa_process_input(vorn_t *v, const logfile_t &input);
// Reads a buffer of log text; a last line without line feed is not taken.
void lfa_process_text(vorn_t *v, std::string_view text);
// One line (without its line feed).
void lfa_process_line(vorn_t *v, std::string_view line);
// Closes every session and prints the final report.
void lfa_finish(vorn_t *v);
// Whole run as main does it; the exit status (always 0).
int lfa_main(int argc, char **argv, FILE *out);
