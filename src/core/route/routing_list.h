// routing_list: the parsed form of a routing file. Entries are made by the
// parser (and by other parsers through routing.h) and never change once a
// snapshot holding them is published; only a target's connector choice
// (its own lock) moves.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/route/routing.h"
#include "foundation/regexp.h"

struct pluginusage_t;

struct routeprefix_t {
    int option = 8;  // 8 DESTADDR or 2 SOURCEADDR
    std::string prefix;
    pcre2_code *re = nullptr;  // owned
    int usewildcardmatch = 0;
};

struct routefilter_t {
    int kwsessionlifetime = 0;
    int flags = 0;               // bit 0: weak keyword rule
    std::string kw;              // "*": any keyword; empty: no keyword rule
    std::string kwdestaddr;      // wildcard pattern or "*"
    std::string destnetwork;     // required DESTNETWORK, or empty
    void *conditions = nullptr;  // the policy's parsed condition line, owned
};

struct routelistentry_t {
    std::string in;               // incoming connector name or pattern
    pcre2_code *in_re = nullptr;  // owned, when in is a pattern
    size_t erroroffset = 0;
    std::vector<routeprefix_t> prefixes;
    routefilter_t filter;
    pluginusage_t *plugin = nullptr;  // owned, "!" lines only
    routetarget_t *target = nullptr;  // owned, always present
    int flags = 0;                    // bit 0: skipped by matching
    int row = 0;
    ~routelistentry_t();
};

// One parse of a file; shared by every routing call that started on it.
struct routelist_snapshot_t {
    std::vector<std::shared_ptr<routelistentry_t>> entries;
};

// Parses one routing file into a new snapshot; 1 when clean, else 0
// (missing file, a stopping "!" line). Exposed for the fuzz target.
int routelist_parse_file(const char *filename, routelist_snapshot_t *out);
// Makes snap the list's current snapshot (a parse of text, a test's list).
void routelist_publish(routelist_t *list, std::shared_ptr<const routelist_snapshot_t> snap);
// Parses routing-file text as if it were the file name (rows from 1).
int routelist_parse_text(const std::string &text, const char *filename, routelist_snapshot_t *out);
