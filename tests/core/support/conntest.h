// conntest: fixtures of the connector tests, shared by every test directory
// that runs connectors and their threads.
//
// Connectors are built here the way the section building does it (a draft
// settings record filled and published, flag words reset, REMOVED cleared,
// INSTANCES set), without a configuration file. Names must be unique per
// test: the registry lives for the whole test program.
#pragma once
#include <functional>
#include <string>

#include "core/connector/connector.h"
#include "core/connector/svcjournal.h"
#include "core/receipt/dlr.h"
#include "sessions/sessions.h"
#include "testdriver.h"

using settings_fill_t = std::function<void(connector_settings_t *draft)>;

// Once per process: thread table, connector registry, session services.
void testsupport_init();

// A registered connector of the given type with the test driver's hooks,
// first_trn 1 and OPSENTEXPIRES 30; fill may change the draft further.
connector_t *test_connector(const std::string &name, int type, int instances,
                            const settings_fill_t &fill = {});
// A refresh that keeps the section: a new settings version, REMOVED set and
// cleared again, INSTANCES as given. Threads are not started.
void test_rebuild(connector_t *c, int instances, const settings_fill_t &fill = {});
// A refresh whose configuration no longer has the section.
void test_remove(connector_t *c);

// Polls pred every 5 ms; false when it still fails after ms.
bool test_wait(const std::function<bool()> &pred, int ms);

// Connects instance cc to 127.0.0.1:port, arms its handle and makes the
// session BOUND. 0, or -1 when no connection could be made.
int test_connect(connectorchild_t *cc, int port);

// Signals every live instance to terminate, as a stop of the gateway does.
void test_signal_stop(connector_t *c);
// test_signal_stop, then waits (up to ms) until no slot is occupied. True
// when all ended.
bool test_stop_threads(connector_t *c, int ms);

// Parks every instance thread of c at its safe point as a refresh does
// (holding each instance's refreshlock), as the pause of a refresh that
// closed every connection when closed_all, else as a reload's; false when
// one did not park within ms. test_resume lets them run again.
bool test_pause(connector_t *c, int ms, bool closed_all = false);
void test_resume(connector_t *c);

int test_current_instances(connector_t *c);
// The instance in slot no of the death row, in retirement order.
connectorchild_t *test_deathrow(connector_t *c, int no);
int test_deathrow_size(connector_t *c);

// Shortens the waits of the instance threads for one scope.
class timing_override {
public:
    timing_override(int start_delay_ms, int idle_close_secs, int rounds, int round_ms);
    ~timing_override();

private:
    connector_timing_t saved_;
};

// Collects the log lines written while it lives (connector and report levels DEBUG2,
// echoed to standard output and captured there). Every connector's lines
// are taken, whatever the connector's own level.
class log_lines {
public:
    log_lines();
    ~log_lines();
    // Everything captured so far; capturing stops.
    std::string stop();
    // The log directory while capturing ("" when the service was running
    // already): the files the service writes.
    const std::string &dir() const { return dir_; }

private:
    bool stopped_ = false;
    bool owned_ = false;  // this object started the log service
    std::string dir_;
    std::string text_;
};

// Delivery-report records as the core tests see them (the record module runs
// in memory, without a store, in every core test program).
// A record for id that ends at its first final status without a report
// message (a fake record); false when none could be made.
bool test_dlr_fake(const std::string &id);
// Whether a record for id is held (and not busy).
bool test_dlr_has(const std::string &id);
// A copy of one field of the record for id, read under its busy mark.
std::string test_dlr_field(const std::string &id, const std::function<std::string(dlr_t *)> &f);
// Removes the record for id when there is one.
void test_dlr_drop(const std::string &id);
