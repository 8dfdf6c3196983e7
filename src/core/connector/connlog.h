// connlog: the connector event log and the connector's log-level filter.
//
// Every noteworthy event of a connector instance (connect, login, a message
// sent or received, a rejection, an expiry, a deletion ...) becomes one text
// line in the connector's own log file "connector.<name>", and, when the
// connector's event mask selects it and a default database profile exists,
// one row of the SQL table `connectorlog`. An event concerning a queue entry
// lists the entry's options on its line and fills the table's option
// columns.
//
// A caller describes the event in a logdata_t (logdata_create1/2) and hands
// it to connector_log, connector_log_qe or connector_log_qepdu, which always
// consume it. Records come from a per-thread spare, so an event below the
// connector's level costs the level check and no allocation.
//
// Any thread may log. The levels come from the connector's current settings
// version (one reference per call); the file write is serialised by the log
// service; a row uses its own pooled database handle and, with the database
// down, waits for the driver's reconnect. A row reads the instance's peer
// address under its userlock, so a caller must not hold that lock (nor a
// handle of the default profile) while it logs.
#pragma once

#include <cstdint>
#include <ctime>

#include "foundation/vbuftype.h"

struct QE;
struct DBH;

extern "C" {

struct connector_t;
struct connectorchild_t;
struct qepdu_t;
struct qsp_option_t;
struct tableinfo_t;

// The events of the log; also the `smscop` column of its rows.
enum connector_event_t : int {
    CONNECTOR_EVENT_CONNECT = 0,
    CONNECTOR_EVENT_DISCONNECT = 1,
    CONNECTOR_EVENT_LOGIN = 2,
    CONNECTOR_EVENT_LOGOUT = 3,
    CONNECTOR_EVENT_SEND = 4,
    CONNECTOR_EVENT_RECEIVE = 5,
    CONNECTOR_EVENT_TRUNCATE = 6,
    CONNECTOR_EVENT_REJECT = 7,
    CONNECTOR_EVENT_EXECFAIL = 8,
    CONNECTOR_EVENT_MAXFAIL = 9,
    CONNECTOR_EVENT_EXPIRE = 10,
    CONNECTOR_EVENT_FILTER = 11,
    CONNECTOR_EVENT_PLUGIN = 12,
    CONNECTOR_EVENT_PACKET = 13,
    CONNECTOR_EVENT_QUERY = 14,
    CONNECTOR_EVENT_DELETE = 15,
};
constexpr int CONNECTOR_EVENT_COUNT = 16;

// The names printed for the events, indexed by event.
extern const char *const connectorevents[CONNECTOR_EVENT_COUNT];

// Bits of logdata_t::flags.
constexpr int LOGDATA_OK = 0x1;  // else the event is an error
constexpr int LOGDATA_ORPHANED = 0x2;
constexpr int LOGDATA_DLR = 0x4;
constexpr int LOGDATA_NOTIFICATION = 0x8;
constexpr int LOGDATA_BEGIN = 0x10;
constexpr int LOGDATA_END = 0x20;
constexpr int LOGDATA_QUERY = 0x40;
constexpr int LOGDATA_DELETE = 0x80;
constexpr int LOGDATA_MODIFY = 0x200;

constexpr int LOGDATA_NOTE_SIZE = 1024;  // inline store of notebuf
constexpr int LOGDATA_LINE_SIZE = 2048;  // inline store of a line
// The `reason` column (the head of the line) holds at most this many
// characters; a longer head is cut so that a strict server keeps the row.
constexpr int LOGDATA_REASON_COLUMN = 255;

// One event. Created by logdata_create1/2, consumed by the logging call it
// is given to.
struct logdata_t {
    int errcode;         // result or error code of the event
    int flags;           // LOGDATA_*
    const char *reason;  // not owned; none for an empty text
    QE *qe;              // not owned; attached by connector_log_qe
    qepdu_t *qepdu;      // not owned; attached by connector_log_qepdu
    vbuf_t *udhbuf;      // owned; a header dump, freed with the record
    vbuf_t notebuf;      // the head of the printed line (the row's reason)
    char notestore[LOGDATA_NOTE_SIZE];
};

// Printing context of one line.
struct logdata_info_t {
    int log_names;   // LOG_NAMES: keywords instead of numbers
    int logmessage;  // LOGMESSAGE: octets of MESSAGE shown, 0 none
    vbuf_t *vbuf;    // the line
    QE *qe;
};

// Row context of one INSERT.
struct logdata_sql_info_t {
    QE *qe;
    DBH *dbh;
    const tableinfo_t *tinfo;  // the connectorlog table description
    vbuf_t *sql;               // column list being built
    vbuf_t *values;            // value list being built
    connector_t *connector;
    int logmessage;
    int skip_pduseq;  // the unit's number fills pduseq, not the entry's
    // Keys that already have a column: a repeated option never names a
    // column twice (the server would refuse the whole row).
    uint8_t used[32];
};

logdata_t *logdata_create1(int flags, int errcode);
// An empty reason is stored as none.
logdata_t *logdata_create2(int flags, int errcode, const char *reason);
void logdata_free(logdata_t *logdata);

// Writes one event of instance cc when the connector's LOGLEVEL is at least
// level; consumes logdata.
void connector_log(int level, connector_event_t event, connectorchild_t *cc, logdata_t *logdata);
// The same for an entry at INFO, with the entry-type marks; an entry of type
// TUNNEL_DLR is never logged.
void connector_log_qe(connectorchild_t *cc, connector_event_t event, QE *qe, logdata_t *logdata);
// A SEND event for one unit of an entry.
void connector_log_qepdu(connectorchild_t *cc, qepdu_t *qepdu, logdata_t *logdata);

// Formats the line of an event after the time text curtime (appends to
// vbuf) and copies its head into logdata's notebuf.
void logdata_printon(connectorchild_t *cc, logdata_t *logdata, connector_event_t event,
                     const char *curtime, vbuf_t *vbuf);
// One option of the line (a qe_func_foreach_t over logdata_info_t).
void logdata_print_option(qsp_option_t *option, void *info);

// Inserts the row of an event into the default profile's connectorlog.
void logdata_savedb(connectorchild_t *cc, logdata_t *logdata, connector_event_t event, time_t now);
// One option of the row (a qe_func_foreach_t over logdata_sql_info_t).
void logdata_append_option(qsp_option_t *option, void *sqlinfo);
// One column named after keyword key, when the table has it.
void logdata_append_sql_int(logdata_sql_info_t *sqlinfo, int key, int64_t value);
void logdata_append_sql_str(logdata_sql_info_t *sqlinfo, int key, const char *str, int len);
void logdata_append_sql_vbuf(logdata_sql_info_t *sqlinfo, int key, const vbuf_t *vbuf);
void logdata_append_sql_time(logdata_sql_info_t *sqlinfo, int key, time_t t);

// LOGLEVEL of the connector; DLR_LOGLEVEL into *dlr_loglevel (may be null).
// 1 for both with a null connector.
int connector_get_loglevels(connector_t *connector, int *dlr_loglevel);
// Filters for xlog_cb (xlog_filter_t): 1 when the message level (flags & 15)
// is at or below DLR_LOGLEVEL for the DLR facility (flags 96 to 111) and at
// or below LOGLEVEL otherwise; 1 for a null connector or instance.
int connector_logcheck(void *connector, int flags);
int connectorchild_logcheck(void *cc, int flags);
// Gives the log service the instance filter for the connector lines of the
// threads that work for an instance, and the repeated-message summaries the
// filter and rotation values of the instance a first occurrence concerns.
// Part of connector_init.
void connlog_init(void);
// The calling thread works for cc (a null cc is ignored) until the matching
// end: its connector lines follow cc's LOGLEVEL, its DLR lines cc's
// DLR_LOGLEVEL.
void connlog_thread_begin(connectorchild_t *cc);
void connlog_thread_end(connectorchild_t *cc);

// A line a peer can make an instance write again and again (a refusal, a
// failed login, an answer it cannot place): written once per session, then
// counted and summarised by the log service's repeat counter
// (xlog_repeated). The source is the instance with its peer's address and
// port; with per_address the address alone, for lines about connections
// that each come anew (a refused peer that keeps connecting). Takes the
// instance's userlock.
void cc_xlog_repeated(connectorchild_t *cc, int per_address, int flags, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

}  // extern "C"

// Texts of the event line, verbatim.
namespace connlog_msg {
constexpr const char *OK = "OK";
constexpr const char *ERR = "ERR";
constexpr const char *PDU = "pdu=";
constexpr const char *INFO = "info=\"";
constexpr const char *MESSAGELEN = " 017:";
constexpr const char *TABLE = "connectorlog";
constexpr const char *TABLEINFO = "CONNECTORLOG";
// The detail words, in the order the line lists them, with their flags.
struct detail_t {
    int flag;
    const char *word;
};
constexpr detail_t DETAILS[] = {
    {LOGDATA_BEGIN, "begin"},
    {LOGDATA_END, "end"},
    {LOGDATA_QUERY, "query"},
    {LOGDATA_DELETE, "delete"},
    {LOGDATA_MODIFY, "modify"},
    {LOGDATA_DLR, "dlr"},
    {LOGDATA_NOTIFICATION, "notification"},
    {LOGDATA_ORPHANED, "orphaned"},
};
}  // namespace connlog_msg
