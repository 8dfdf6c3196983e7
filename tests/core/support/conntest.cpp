// conntest: see conntest.h.
#include "conntest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/connector/connlog.h"
#include "foundation/log.h"
#include "foundation/tcp.h"
#include "foundation/threadtype.h"

namespace {

// Fills a connector with the test defaults and publishes them as a settings version. New and
// rebuilt connectors both pass through here, so a fill given to test_connector has to be given
// again to test_rebuild: an opsmaxoutstanding raised to 50 by the first fill is back at 10 after a
// rebuild without one.
void apply(connector_t *c, int type, int instances, const settings_fill_t &fill) {
    connector_clear(c, 0);
    connector_settings_t *d = connector_settings_draft(c);
    d->type = type;
    d->first_trn = 1;
    d->opsentexpires = 30;
    d->opsmaxoutstanding = 10;
    d->opsmaxpending = 10;
    d->force_dlr_in = d->force_dlr_out = -1;  // unset, as a section without the keys
    d->qpriority = 3;                         // DEFAULT_QPRIORITY's default
    d->default_vp = CONNECTOR_UNSET;
    d->address = xstrdup("127.0.0.1:0");
    testdriver_install(d);
    // Runs after the defaults and the driver's hooks, so fill can override either, and before the
    // publish, so its changes belong to the same version. An empty function is skipped because
    // calling it would throw.
    if (fill) fill(d);
    connector_settings_publish(c);
    connector_reset_flags(c);
    c->instances.store(instances);
    // REMOVED is cleared last, when the new settings and the instance count are already in place.
    connector_clearflags(c, 1, CONNECTOR_F1_REMOVED);
}

int settings_type(connector_t *c) {
    connector_settings_ref cs(c);
    return cs ? cs->type : 0;
}

}  // namespace

void testsupport_init() {
    static std::once_flag once;
    // Every test_connector call comes through here; concurrent callers wait until the first has
    // finished the set-up.
    std::call_once(once, [] {
        zuvthread_init();
        connector_init();
        sessions_init();
        dlr_init();
    });
}

connector_t *test_connector(const std::string &name, int type, int instances,
                            const settings_fill_t &fill) {
    testsupport_init();
    connector_t *c = connector_create(name.c_str());
    connector_add(c);
    apply(c, type, instances, fill);
    return c;
}

void test_rebuild(connector_t *c, int instances, const settings_fill_t &fill) {
    connector_reset_instances(c);
    // The type is an argument, so it is read before apply clears the connector, and the rebuilt
    // connector keeps it unless fill changes it.
    apply(c, settings_type(c), instances, fill);
}

void test_remove(connector_t *c) {
    connector_reset_instances(c);
}

bool test_wait(const std::function<bool()> &pred, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // pred is tested before the clock, so it runs at least once even with ms 0, and once more
    // after the sleep that passes the deadline.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int test_connect(connectorchild_t *cc, int port) {
    int fd = tcp_make_connection("127.0.0.1", std::to_string(port).c_str());
    if (fd < 0) return -1;
    connector_arm_connection(cc, fd);
    cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);
    cc_setstate(cc, ZUVTHREADSTATE_BOUND);
    // The wakeup follows both state changes, so the woken thread finds the session already BOUND.
    cc_wakeup(cc, 0);
    return 0;
}

void test_signal_stop(connector_t *c) {
    pbuf_t *all = connector_get_children(c);
    for (int i = 0; i < pbuf_size(all); i++) cc_signalone(pbuf_getat(all, i), nullptr);
    pbuf_free(all);
}

bool test_stop_threads(connector_t *c, int ms) {
    test_signal_stop(c);
    return test_wait([c] { return test_current_instances(c) == 0; }, ms);
}

bool test_pause(connector_t *c, int ms, bool closed_all) {
    pbuf_t *all = connector_get_children(c);
    bool ok = true;
    for (int i = 0; i < pbuf_size(all); i++) {
        auto *cc = static_cast<connectorchild_t *>(pbuf_getat(all, i));
        // Stays locked when this function returns, also when it returns false, so each call needs
        // a test_resume to release it.
        mutex_lock(cc->refreshlock);
        mutex_lock(cc->threadlock);
        // Set before the flags that request the pause, so a thread acting on them finds the value
        // that belongs to this pause.
        cc->pause_closed_all = closed_all;
        mutex_unlock(cc->threadlock);
        cc_setflags(cc, CC_REFRESH | CC_PAUSE_WRITER);
        cc_wakeup(cc, 0);
    }
    for (int i = 0; i < pbuf_size(all); i++) {
        auto *cc = static_cast<connectorchild_t *>(pbuf_getat(all, i));
        // All instances were asked to pause in the first loop and park side by side. Each wait has
        // its own limit, so three instances can take up to 3 * ms; after one failure the remaining
        // waits are skipped.
        ok = ok && test_wait([cc] { return (cc_getflags(cc) & CC_WRITER_PAUSED) != 0; }, ms);
    }
    pbuf_free(all);
    return ok;
}

void test_resume(connector_t *c) {
    // Fetches the children afresh, so the set must be the same as at test_pause: each refreshlock
    // unlocked here has to be one locked there.
    pbuf_t *all = connector_get_children(c);
    for (int i = 0; i < pbuf_size(all); i++) {
        auto *cc = static_cast<connectorchild_t *>(pbuf_getat(all, i));
        // The pause flags go before the lock is released, so whoever takes refreshlock next does
        // not find the old request.
        cc_clearflags(cc, CC_REFRESH | CC_PAUSE_WRITER | CC_WRITER_PAUSED);
        mutex_unlock(cc->refreshlock);
    }
    pbuf_free(all);
}

int test_current_instances(connector_t *c) {
    mutex_lock(c->childlock);
    int n = c->current_instances;
    mutex_unlock(c->childlock);
    return n;
}

connectorchild_t *test_deathrow(connector_t *c, int no) {
    mutex_lock(c->childlock);
    auto *cc = static_cast<connectorchild_t *>(pbuf_getat(c->deathrow, no));
    // The lock covers only the lookup; the caller uses the returned instance without it.
    mutex_unlock(c->childlock);
    return cc;
}

int test_deathrow_size(connector_t *c) {
    mutex_lock(c->childlock);
    int n = pbuf_size(c->deathrow);
    mutex_unlock(c->childlock);
    return n;
}

timing_override::timing_override(int start_delay_ms, int idle_close_secs, int rounds, int round_ms)
    : saved_(connector_timing) {
    // The initializer list has already copied the old values into saved_. Nested overrides
    // therefore unwind correctly, each restoring what it found.
    connector_timing = {start_delay_ms, idle_close_secs, rounds, round_ms};
}

timing_override::~timing_override() {
    connector_timing = saved_;
}

// The log service runs only while a log_lines lives (other fixtures of the
// same program set up their own); its files go to a private directory.
log_lines::log_lines() {
    if (logserver_exists() == 0) {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/vorn-conntest-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            dir_ = tmpl;
            setenv("VORNLOGDIR", dir_.c_str(), 1);
        }
        logserver_alloc();
        // Only the object that started the service stops it again in stop; a service already
        // running is left alone.
        owned_ = true;
    }
    testing::internal::CaptureStdout();
    log_setlevels_values(-1, XLOG_DEBUG2, XLOG_DEBUG2, XLOG_DEBUG2, -1, 0, 0);
    // Without the connectors' filter CONNECTOR_LOGLEVEL, now DEBUG2, decides.
    log_set_connector_filter(nullptr);
    log_set_stdout(1);
}

log_lines::~log_lines() {
    stop();
}

std::string log_lines::stop() {
    // The destructor calls stop too, so the work is done once and later calls return the text kept
    // from the first.
    if (!stopped_) {
        // The echo is switched off before the capture ends, so later log lines do not reach the
        // real standard output.
        log_set_stdout(0);
        connlog_init();  // the connectors' filter again
        log_setlevels_values(-1, -1, -1, -1, -1, 0, 0);
        text_ = testing::internal::GetCapturedStdout();
        stopped_ = true;
        if (owned_) {
            logserver_free();
            unsetenv("VORNLOGDIR");
            if (!dir_.empty()) {
                std::string cmd = "rm -rf '" + dir_ + "'";
                if (system(cmd.c_str()) != 0) dir_.clear();
            }
        }
    }
    return text_;
}

bool test_dlr_fake(const std::string &id) {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, id.c_str());
    qe_option_add(qe, QSP_KW_DESTADDR, "4912345");
    dlr_add(nullptr, qe, DLRV_FINAL | DLRV_FAKE);
    qe_free0(qe);
    // Success is judged by looking the record up again, not by a result of dlr_add.
    return test_dlr_has(id);
}

bool test_dlr_has(const std::string &id) {
    dlr_t *d = dlr_extractbyid(id.c_str());
    dlr_release(d);
    return d != nullptr;
}

std::string test_dlr_field(const std::string &id, const std::function<std::string(dlr_t *)> &f) {
    dlr_t *d = dlr_extractbyid(id.c_str());
    if (d == nullptr) return "<none>";
    // f runs before the release and its result is a string of its own, so the value outlives the
    // record's busy mark. f must not keep the pointer.
    std::string v = f(d);
    dlr_release(d);
    return v;
}

void test_dlr_drop(const std::string &id) {
    dlr_t *d = dlr_extractbyid(id.c_str());
    if (d == nullptr) return;
    dlr_remove(d);  // busy: marked, removed at the release
    dlr_release(d);
}
