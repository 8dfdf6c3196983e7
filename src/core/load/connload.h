// connload: the connector section loader. Every CONNECTOR section of a
// configuration becomes one connector object, created the first time and
// updated in place by every later refresh; a section that disappeared
// leaves its object with no instances and the removed mark, and its return
// revives the same object.
//
// A section is built completely into a fresh settings record and fresh flag
// words; only a section accepted as a whole is installed (settings version
// published, flag words and instance count written under flaglock). A
// section rejected on refresh therefore leaves its connector exactly as the
// previous build left it.
//
// The keys of the section come from one table (connkeys.def): key, where it
// lands (flag bit, settings field, default option), its default, the
// direction and protocols it is valid for, and its kind. Keys with a syntax
// of their own are read by hand after the table.
#pragma once

#include <ctime>
#include <string>

// Declared in upcalls.h, for the folders below this one:
// connector_parse_charcode, routedlr.
#include "core/connector/upcalls.h"
#include "core/connector/connector.h"
#include "config/dynconf.h"
#include "core/load/connload_ucpmaps.h"

struct dll_t;

// HTTP sub-protocols.
constexpr int CONNSUB_HTTP_MOBILEWAY = 1, CONNSUB_HTTP_SWAPCOM = 2, CONNSUB_HTTP_DYNAMIC = 6,
              CONNSUB_HTTP_SYNIVERSE_HLR = 7, CONNSUB_HTTP_TYNTEC_HLR = 8, CONNSUB_HTTP_JSON = 9;
constexpr int CONNSUB_CIMD2_SMSCI = 4, CONNSUB_MM7_TMOBILE = 3, CONNSUB_PAP_PPG = 5;

// Direction marks of a key: valid everywhere, on incoming or on outgoing
// connectors only.
enum conninout_t : int { CONN_INOUT_ALL = 0, CONN_INOUT_IN = 1, CONN_INOUT_OUT = 2 };

// Context of one loading pass.
struct creation_t {
    int disable_messagebody = 0;
    int disable_messageoption = 0;
    int pdulog = 0;
    int pdulogdb = 0;
    int update = 0;
    int test = 0;
    int rc = 0;
    int rejected = 0;  // set by connector_createone when it rejects its section
    time_t now = 0;
    std::string smpptz, logdb_events, ucp_merr_to_mers_map, ssl_keyfile, ssl_password;
    bool has_smpptz = false, has_ucp_map = false, has_ssl_password = false;
    int ssl_min_proto = 0;
    int general_connectorlogdb = 0;
    int general_logdb_set = 0;  // a non-empty general LOGDB_EVENTS exists
    std::string perl_server;
    // What the pass could not take (connector_createall_notes): refused
    // sections and, on a refresh, users files with errors.
    std::string notes;
    dynconf3_t *dc3 = nullptr;
    connector_t *connector = nullptr;
};

// Exact log texts of the loader (format strings; the first %s is the
// function name).
namespace connload_msg {
constexpr const char *ENTER = "%s: enter\n";
constexpr const char *NO_MSGBODY = "%s: disabling db logging of messagebody\n";
constexpr const char *NO_MSGOPTION = "%s: disabling db logging of messageoption\n";
constexpr const char *GOT_ROUTEDLR = "%s: Got routedlr `%s', connectorlogdb %s\n";
constexpr const char *FAILED_REFRESH =
    "Could not create one or more connectors.\nCheck your configuration for errors, \"vornd "
    "-verify\".\n";
constexpr const char *FAILED_CHECK = "Could not create one or more connectors.\n";
constexpr const char *NOT_ABLE = "vornd: Not able to create connectors.\n";
constexpr const char *REMOVING = "%s: removing incorrect connector `%s'\n";
constexpr const char *ROTATE_SYNTAX = "%s: connector %s ROTATELOGS invalid syntax `%s'\n";
constexpr const char *LOGDB_MASK = "%s: connector %s uses LOGDB_EVENTS mask 0x%08x\n";
constexpr const char *LOGDB_UNKNOWN =
    "%s: connector %s has unknown LOGDB_EVENTS %s, default to ALL\n";
constexpr const char *PROTOCOL_MISSING = "%s: PROTOCOL is missing, connectorname %s, exiting\n";
constexpr const char *HTTP_WS =
    "%s: Connector %s uses protocol HTTP-WS, which is no longer supported. Consider using "
    "PROTOCOL=DLL instead.\n";
constexpr const char *INVALID_PROTOCOL = "%s: Invalid protocol %s, connectorname %s, exiting\n";
constexpr const char *UNKNOWN_TYPE = "%s: unknown TYPE %s, connectorname %s, exiting\n";
constexpr const char *TYPE_MISSING = "%s: TYPE is missing, connectorname %s, exiting\n";
constexpr const char *CHANGED_ON_REFRESH =
    "%s: %s of connector %s changed to `%s', which only a restart takes: section refused\n";
constexpr const char *ADDRESS_KEPT =
    "%s: connector %s still listens on %s: its ADDRESS %s is taken at the next start\n";
constexpr const char *NOT_OUTGOING = "%s: Protocol %s cannot be OUTGOING, connectorname %s\n";
constexpr const char *NOT_INCOMING = "%s: Protocol %s cannot be INCOMING, connectorname %s\n";
constexpr const char *CONFIGURING = "%s: Configuring connector %s, %s, protocol %s\n";
constexpr const char *ONLY_OUT =
    "%s: connector `%s' has option `%s', which can only be used with outgoing connectors\n";
constexpr const char *ONLY_IN =
    "%s: connector `%s' has option `%s', which can only be used with incoming connectors\n";
constexpr const char *ONLY_PROTOCOLS =
    "%s: connector `%s' has option `%s', which can only be used with the protocols %s\n";
constexpr const char *REMOVED_FROM_CONFIG = "%s: %s connector removed from config\n";
constexpr const char *CSM_STAYS_ON =
    "%s: %s CSM cannot be changed at runtime, so it will stay enabled\n";
constexpr const char *CSM_STAYS_OFF =
    "%s: %s CSM cannot be changed at runtime, so it will stay disabled\n";
constexpr const char *KEEPALIVE_UNSUPPORTED =
    "%s: option KEEPALIVE is not supported for protocol %s on connector %s\n";
constexpr const char *PERSISTENT = "%s: Connector %s will try to keep %d connections alive\n";
constexpr const char *UNKNOWN_CHARCODE_C = "%s: %s has unknown value for %s: `%s'\n";
constexpr const char *UNKNOWN_CHARCODE = "%s: unknown value for %s: `%s'\n";
constexpr const char *RESETRETRY = "%s: %s level %d command %d error %d\n";
constexpr const char *FLOOD_INVALID = "%s: connector %s: invalid FLOOD value `%s'\n";
constexpr const char *UCP_MAP_FAILED = "%s: connector %s can't read %s file `%s'\n";
}  // namespace connload_msg

extern "C" {

// Daemon-wide value of the last pass: CONNECTORLOGDB above 0 (the general
// ROUTEDLR is declared in upcalls.h). Written by the loader on the main
// thread.
extern int connectorlogdb;

// Builds every CONNECTOR section of dc3, then the groups and the checks of
// references. update 1 on refresh, test 1 for --verify. 0, or 1 when test is
// set and a section, group or reference was rejected.
int connector_createall(dynconf3_t *dc3, int update, int test);
// Reroutes the queues of removed or force-closed connectors (end of
// start-up).
void connector_reroute_if_needed(void);
void connector_reroute_if_gone(connector_t *c);
// After a refresh of an existing connector: each instance gets the retry
// values and the error limit of the new settings at once.
void connector_resetretry(connector_t *c);

// The loaded driver library of a DLL connector (null for others).
dll_t *connector_driver_library(connector_t *c);

}  // extern "C"

// Builds one section (called per CONNECTOR section).
void connector_createone(const char *name, conf_section_t *section, creation_t *ctx);

// Validity of a key on the connector being built: 1 valid; else logged at
// ERROR, 0, and the pass fails in verify mode.
int connector_valid_option(creation_t *ctx, int type, int protocol, conf_name_t key, int inout,
                           int protomask);
int connector_validprotocol(creation_t *ctx, connector_t *c, const char *option, int protomask,
                            const char *protonames);
const char *connector_getprotocolstr(int protocol);

// A stable text of everything a build gave the connector (flag words,
// settings, options, addresses), one "key=value" per line, for listings and
// for comparing builds.
std::string connector_dump(connector_t *c);

// Hands an object to a settings version, which releases it when the version
// is freed (a TLS context, a proxy list, a map built for it).
void connector_settings_own(connector_settings_t *cs, void *object, void (*release)(void *));
