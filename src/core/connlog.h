// connlog: the connector event log as the message core calls it.
//
// Least form until the event log itself lands: each call records what it
// was given in svcjournal ("connector_log <nameno> level=<n> event=<n>
// code=<n> flags=0x<n> reason=<text>") and consumes the record. The event
// log module replaces this header and connlog.cpp with the same names.
#pragma once

struct QE;

extern "C" {

struct connectorchild_t;

// Events.
constexpr int CONNECTOR_EVENT_RECEIVE = 5;
constexpr int CONNECTOR_EVENT_REJECT = 7;
constexpr int CONNECTOR_EVENT_PLUGIN = 12;

// logdata_t.flags
constexpr int LOGDATA_FLAG_OK = 0x1;

struct logdata_t {
    int errcode;
    int flags;
    const char *reason;  // not owned; null none
    QE *qe;              // not owned
};

logdata_t *logdata_create1(int flags, int errcode);
// An empty reason is stored as none.
logdata_t *logdata_create2(int flags, int errcode, const char *reason);
void logdata_free(logdata_t *logdata);

// Writes one event of instance cc (when the connector's LOGLEVEL is at
// least level) and consumes logdata.
void connector_log(int level, int event, connectorchild_t *cc, logdata_t *logdata);
// The same for an entry, at INFO.
void connector_log_qe(connectorchild_t *cc, int event, QE *qe, logdata_t *logdata);

}  // extern "C"
