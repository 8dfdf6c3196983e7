// host: the plug-in host (see host.h).
#include "plugins/host.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "config/confkeys.h"
#include "config/confreader.h"
#include "config/dynconf.h"
#include "core/connector/connector.h"
#include "core/connector/connparse.h"
#include "http/server.h"
#include "core/queue/qeutil.h"
#include "core/connector/qstats.h"
#include "core/route/routing.h"
#include "foundation/dll.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "message/dlrtype.h"
#include "message/qe.h"
#include "foundation/url.h"
#include "plugins/plugin_http.h"
#include "plugins/wvi/adapters.h"
#include "plugins/httpclient.h"
#include "plugins/pluginconfig.h"
#include "plugins/urlhandler.h"

extern "C" {
// The code below reads three settings from this record: slice_ms bounds one wait of a caller or an
// idle worker, renew_secs sets the age at which a worker renews its thread-local state, and
// reload_poll_ms paces the wait for a reload. Two places replace a value that isn't positive:
// call_via_worker uses 1000 for slice_ms and plugin_signal_reload uses 100 for reload_poll_ms.
plugin_host_timing_t plugin_host_timing = {1000, 300, 100};
}

namespace m = plugin_msg;

namespace {

constexpr int LOGP = XLOG_PLUGIN;
constexpr int DEFAULT_TIMEOUT = 900;

// The plug-in list: records in the order their sections were first met.
// Plug-ins are never removed before shutdown, so a record found stays valid.
std::mutex plugins_lock;  // guards plugins and perl_server
// Null until the first load creates it, and null again once plugin_shutdown has taken it away, so
// readers test the pointer under the lock before they walk the list.
std::vector<http_pluginconfig_t *> *plugins = nullptr;
// Refreshed by plugin_createall and read by load_file for a .pl library. While it is empty, such a
// library makes the load fail with -1.
std::string perl_server;
// Counts wait slices, not seconds: with a slice of 1000 ms, 900 means up to 900 seconds, and a
// shorter slice shortens the time limit in proportion. It is atomic because calls read it while
// plugins_start stores a new value.
std::atomic<int> plugin_timeout{DEFAULT_TIMEOUT};
std::atomic<bool> attached{false};  // the hooks point at this host

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// An empty setting becomes null rather than "", so a test such as the one on dbprofile in
// plugin_loadone can tell "not set" by the pointer alone. The result belongs to the caller.
char *dup_or_null(const vbuf_t *vb) {
    return vbuf_length(vb) > 0 ? xstrdup(vbuf_tostring(vb)) : nullptr;
}

// Takes ownership of value and frees the text it replaces; null clears the slot. The old pointer
// is invalid afterwards, so plugin_loadone calls this with q->lock held.
void replace_text(char **slot, char *value) {
    free(*slot);
    *slot = value;
}

// Monotonic time, so setting the system clock neither hastens nor delays the renewal that
// plugin_work bases on the difference of two such readings.
time_t mono_now() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// --- function names ---------------------------------------------------------

struct fname_t {
    int no;
    const char *name;
};
// Every named number, for plugin_function_name.
constexpr fname_t FUNCTION_NAMES[] = {
    {1, "before_receive"},
    {2, "before_send"},
    {3, "after_send"},
    {4, "after_dlr"},
    {5, "route"},
    {6, "before_route"},
    {7, "after_reload"},
    {8, "before_dlr"},
    {9, "create_config"},
    {10, "destroy_config"},
    {20, "db_init"},
    {21, "db_close"},
    {22, "db_exec"},
    {23, "db_appendquoted"},
    {24, "db_appendsql"},
    {25, "db_appendid"},
    {26, "driver_init"},
    {27, "driver_encodelogin"},
    {28, "driver_encodemessage"},
    {29, "driver_encodepoll"},
    {30, "driver_encodelogout"},
    {32, "driver_set_message_status"},
    {33, "transport_init"},
    {34, "transport_free"},
    {35, "transport_write"},
    {36, "transport_write"},
    {37, "transport_read"},
    {38, "transport_read"},
    {39, "url_handler"},
};
// The reverse candidates, in the order they are compared (before_dlr and the
// DB functions have no reverse name).
constexpr fname_t FUNCTION_CANDIDATES[] = {
    {1, "before_receive"},
    {2, "before_send"},
    {3, "after_send"},
    {4, "after_dlr"},
    {5, "route"},
    {6, "before_route"},
    {7, "after_reload"},
    {9, "create_config"},
    {10, "destroy_config"},
    {26, "driver_init"},
    {27, "driver_encodelogin"},
    {28, "driver_encodemessage"},
    {29, "driver_encodepoll"},
    {30, "driver_encodelogout"},
    {32, "driver_set_message_status"},
    {33, "transport_init"},
    {34, "transport_free"},
    {36, "transport_write"},
    {38, "transport_read"},
};

// --- jobs ------------------------------------------------------------------

// One C call between a caller and a worker. The worker's request works on
// copies the job owns; the caller's entry is touched only by the caller.
struct plugin_job_t {
    std::mutex lock;  // still_waiting_lock: guards everything below it
    std::condition_variable answered_cv;
    int owners = 2;             // caller and worker; the last one frees
    bool still_waiting = true;  // the caller has not given up
    // Does not by itself mean there is a result: job_abandon sets it with response still null, and
    // call_via_worker tests both.
    bool answered = false;
    // Placed here by the worker under lock. A caller that takes the answer over sets this back to
    // null, so job_free does not release it a second time.
    pluginresponse_t *response = nullptr;

    pluginrequest_t *request = nullptr;  // the worker's request (owned)
    // The worker's request points at this copy. Changes a plug-in makes to it reach the caller's
    // entry through qe_take_back, and then only after an answer that came in time.
    QE *qe_copy = nullptr;
    dlrinfo_t *dlr_copy = nullptr;
    // Holds the bytes that dlr_copy->mess points to, so it must stay unchanged for as long as the
    // worker may read the copied report.
    std::string mess_copy;
    vbuf_t ccarg_copy;
};

// Copies numbers directly, the text into a string the job owns, and the buffers by appending. The
// target must therefore be fresh, as it is after dlrinfo_create in job_create: buffers that
// already held data would end up with both values joined.
void dlrinfo_copy_into(dlrinfo_t *to, const dlrinfo_t *from, std::string *mess) {
    to->messlen = from->messlen;
    to->status = from->status;
    to->bufferedstatus = from->bufferedstatus;
    to->message_error = from->message_error;
    to->network_error = from->network_error;
    to->npdus = from->npdus;
    to->sdate = from->sdate;
    to->ddate = from->ddate;
    // Copied by length, not up to a zero byte, so text with embedded zero bytes survives. With no
    // text or a length of 0 the string stays empty and the next line stores null.
    if (from->mess != nullptr && from->messlen > 0) mess->assign(from->mess, from->messlen);
    to->mess = mess->empty() ? nullptr : mess->data();
    to->cc = from->cc;  // instances live until shutdown
    to->inject = from->inject;
    // This list and src are matched by position: entry i of one is filled from entry i of the
    // other, 13 in each. A new buffer field must go into both at the same place, because the loop
    // takes its bound from dst alone and a shift would silently mix up fields.
    vbuf_t *const dst[] = {&to->keyword,    &to->err,        &to->infotext,     &to->mcc,
                           &to->mnc,        &to->msc,        &to->imsi,         &to->sourceaddr,
                           &to->destaddr,   &to->statustext, &to->service_type, &to->part_id,
                           &to->inject_user};
    const vbuf_t *const src[] = {
        &from->keyword,      &from->err,     &from->infotext,   &from->mcc,      &from->mnc,
        &from->msc,          &from->imsi,    &from->sourceaddr, &from->destaddr, &from->statustext,
        &from->service_type, &from->part_id, &from->inject_user};
    for (size_t i = 0; i < sizeof(dst) / sizeof(dst[0]); i++) vbuf_appendbuf(dst[i], src[i]);
}

// Takes the request over: everything the worker may touch is copied.
plugin_job_t *job_create(pluginrequest_t *request) {
    auto *job = new plugin_job_t();
    vbuf_init0(&job->ccarg_copy);
    job->request = request;
    // The request is redirected to the copy, so the caller's entry is no longer reachable through
    // it. call_via_worker therefore saves request->qe before it calls this function.
    if (request->qe != nullptr) {
        job->qe_copy = qe_duplicate(request->qe);
        request->qe = job->qe_copy;
    }
    // The buffer lives inside the job, which is why it is initialised above even when there is no
    // argument to copy: job_free releases its contents in either case.
    if (request->ccarg != nullptr) {
        vbuf_appendbuf(&job->ccarg_copy, request->ccarg);
        request->ccarg = &job->ccarg_copy;
    }
    if (request->dlrinfo != nullptr) {
        job->dlr_copy = dlrinfo_create();
        dlrinfo_copy_into(job->dlr_copy, request->dlrinfo, &job->mess_copy);
        request->dlrinfo = job->dlr_copy;
    }
    return job;
}

// Reached through job_release_locked once both owners have let go. It releases the request as
// well, so whoever passed the request to job_create must not touch it after giving up a share in
// the job.
void job_free(plugin_job_t *job) {
    pluginrequest_free(job->request);
    pluginresponse_free(job->response);
    qe_free0(job->qe_copy);
    dlrinfo_free(job->dlr_copy);
    vbuf_freeptr(&job->ccarg_copy);
    delete job;
}

// Drops one owner; frees the job when none is left. Called with job->lock
// held, which it releases.
void job_release_locked(plugin_job_t *job, std::unique_lock<std::mutex> &held) {
    // The count is read while the lock is held, and the lock is released before the job is freed,
    // because the mutex is part of the job and must not be destroyed while locked. With two owners
    // the first gets 1 and leaves the job alone, the second gets 0 and frees it.
    const int left = --job->owners;
    held.unlock();
    if (left == 0) job_free(job);
}

// The job list's release: a job nobody will run. Its caller, if still
// waiting, is answered without a response (17).
void job_abandon(void *p) {
    auto *job = static_cast<plugin_job_t *>(p);
    std::unique_lock<std::mutex> held(job->lock);
    // The response stays null, and call_via_worker turns that into its failure result at once
    // instead of waiting out the time limit. The share released below is the one a worker would
    // have released.
    job->answered = true;
    job->answered_cv.notify_all();
    job_release_locked(job, held);
}

// The changes a plug-in made to the entry's copy, taken back into the
// caller's entry (the copy has no id, so the id is never touched).
struct takeback_t {
    QE *to;
};
// Mirrors a deletion made in the copy. An option the caller's entry does not have is passed over,
// so there is nothing to delete twice.
void take_back_deleted(qsp_option_t *o, void *arg) {
    QE *to = static_cast<takeback_t *>(arg)->to;
    if (o->key == QSP_KW_ID) return;
    if (qe_option_get(to, o->key) != nullptr) qe_option_delete(to, o->key);
}
void take_back_live(qsp_option_t *o, void *arg) {
    QE *to = static_cast<takeback_t *>(arg)->to;
    if (o->key == QSP_KW_ID) return;
    int len = 0;
    const char *cur = qe_option_get2(to, o->key, &len);
    const int nlen = vbuf_length(&o->vbuf);
    // An unchanged option is left alone, so the caller's entry is written only where the plug-in
    // changed something. Lengths are compared first: "12" against "123" gives 2 and 3 and is
    // replaced, while equal lengths are compared byte for byte, zero bytes included. An option
    // missing in the caller's entry has a null cur and is added.
    if (cur != nullptr && len == nlen && memcmp(cur, vbuf_notnull(&o->vbuf), nlen) == 0) return;
    qe_option_replace2(to, o->key, vbuf_notnull(&o->vbuf), nlen);
}
// Deletions are applied before live values. If the copy lists an option both as deleted and as
// live, because the plug-in removed it and then set it again, the second pass puts the new value
// back; in the reverse order it would be lost.
void qe_take_back(QE *to, QE *copy) {
    if (to == nullptr || copy == nullptr) return;
    takeback_t arg{to};
    qe_foreach_option2(copy, take_back_deleted, &arg, 1);
    qe_foreach_option2(copy, take_back_live, &arg, 0);
}

// --- the queue -------------------------------------------------------------

pluginq_t *pluginq_create(const char *name, int instances) {
    auto *q = static_cast<pluginq_t *>(calloc(1, sizeof(pluginq_t)));
    if (q == nullptr) abort();
    q->base.name = xstrdup(name);
    q->base.instances.store(instances);
    // job_abandon as release function means that jobs still queued when the list is destroyed are
    // answered and give up the worker's share, rather than leaving a caller waiting.
    q->queue = list_create(LISTTYPE_LL, nullptr, job_abandon);
    // The array does not own its records. pluginq_free releases them itself, since a plain free
    // would leave their mutexes behind.
    q->threads = pbuf_create(1, 1, PBUF_NOFREE);
    q->lock = mutex_create();
    q->qstats = qstats_create();
    return q;
}

// Leaves threadlocal alone: that value came from the library's start function, and plugin_work or
// pluginthread_for_pool_free has to hand it to the stop function before the record goes.
void pluginthread_free(pluginthread_t *t) {
    if (t == nullptr) return;
    mutex_destroy(t->lock);
    free(t);
}

void pluginq_free(pluginq_t *q) {
    if (q == nullptr) return;
    // The pool goes first because releasing a pooled instance runs pluginthread_for_pool_free,
    // which locks q->lock and reads q->thread_stop. Both must still exist at that point.
    if (q->thread_pool != nullptr) {
        pool_clear(q->thread_pool);
        pools_remove(vbuf_notnull(&q->thread_pool->name));
    }
    refcounter_free(q->url);
    list_destroy(q->queue);
    // Covers the records of replaced workers too, which plugin_start_threads moves to the end of
    // the array. By now no worker may be running, since it would use these records and the queue's
    // lock.
    for (int i = 0; i < pbuf_size(q->threads); i++)
        pluginthread_free(static_cast<pluginthread_t *>(pbuf_getat(q->threads, i)));
    pbuf_free(q->threads);
    mutex_destroy(q->lock);
    qstats_free(q->qstats);
    free(q->base.name);
    free(q->dbprofile);
    free(q->configstr);
    free(q->connectors);
    free(q->wvi_server);
    free(q);
}

void record_free(http_pluginconfig_t *config) {
    if (config == nullptr) return;
    pluginq_t *q = plugin_queue(config);
    if (q != nullptr && q->stuck) return;  // a worker may still run its code
    // Cleared before the queue is freed, so that http_pluginconfig_free is not given a record that
    // points at released memory.
    config->queue = nullptr;
    pluginq_free(q);
    http_pluginconfig_free(config);
}

// --- the call ----------------------------------------------------------------

plugin_func_t c_function(pluginq_t *q, int function) {
    // Call with q->lock held, as make_call does, since the pointers belong to the queue. Null can
    // mean a number without an entry here, such as 9, or a function the library does not have;
    // make_call treats both alike.
    switch (function) {
        case 1:
            return q->before_receive;
        case 2:
            return q->before_send;
        case 3:
            return q->after_send;
        case 4:
            return q->after_dlr;
        case 5:
            return q->route;
        case 6:
            return q->before_route;
        case 7:
            return q->after_reload;
        case 8:
            return q->before_dlr;
        case 20:
            return q->db_init;
        case 21:
            return q->db_close;
        case 22:
            return q->db_exec;
        case 23:
            return q->db_appendquoted;
        case 24:
            return q->db_appendsql;
        case 25:
            return q->db_appendid;
        default:
            return nullptr;
    }
}

// The common call path on a worker: the answer, or null for a plug-in
// without kind.
pluginresponse_t *make_call(pluginthread_t *t, pluginrequest_t *request) {
    pluginq_t *q = t->q;
    connectorchild_t *cc = request->cc;
    // Everything the call needs is read under the lock and the lock is dropped before the plug-in
    // runs. Holding it across the call would block the queue's other workers, a refresh and a stop
    // for as long as the plug-in takes.
    mutex_lock(q->lock);
    const int lang = q->lang;
    plugin_func_t func = c_function(q, request->function);
    void *config = q->config;
    const int offset = q->offset;
    mutex_unlock(q->lock);
    if (lang == HTTP_PLUGIN_LANG_INVALID) return nullptr;
    xlog(LOGP | XLOG_DEBUG2, m::GOT_CALL, "plugin_make_call", nameno(cc), q->base.name, t->instance,
         request->function, lang, cc != nullptr ? static_cast<int>(cc_getstate(cc)) : 0,
         cc != nullptr ? cc_getflags(cc) : 0);
    pluginresponse_t *response = pluginresponse_create();
    const char *fname = plugin_function_name(request->function);
    // The caller still gets a response object here, just one that no plug-in has filled in. Null
    // is returned only for a plug-in without kind.
    if (func == nullptr) {
        xlog(LOGP | XLOG_DEBUG, m::UNSUPPORTED, "plugin_make_call_c", nameno(cc),
             request->function);
        return response;
    }
    xlog(LOGP | XLOG_DEBUG2, m::CALLING_C, "plugin_make_call_c", nameno(cc), q->base.name,
         t->instance, request->function, fname);
    // The state made by the library's start function for this very thread, handed over with the
    // request so that the plug-in needs no lock of its own to reach it.
    request->threadlocal = t->threadlocal;
    // A caller that gave up (time limit, stop) may be gone once the plug-in
    // returns: its name is taken now.
    const std::string who = nameno(cc);
    int result = func(config, request, response);
    // Shifts positive codes by the plug-in's OFFSET; zero and negative results pass unchanged.
    // With offset 1000, a result of 5 becomes 1005 and an errorcode of 5 becomes 2005, as the
    // error code is moved by twice the offset.
    if (result > 0) result += offset;
    if (response->errorcode > 0) response->errorcode += 2 * offset;
    response->result = result;
    if (request->function >= 23 && request->function <= 25) {
        // What an append function wrote travels back in the answer, so it
        // reaches the caller only with a timely one.
        response->vbuf = request->vbuf;
        // The buffer now has one holder, the response. Left in the request as well, it would be
        // reachable from two records that are released separately.
        request->vbuf = nullptr;
    }
    xlog(LOGP | XLOG_DEBUG, m::COMPLETED, "plugin_make_call_c", who.c_str(), q->base.name,
         t->instance, request->function, fname, result);
    return response;
}

// The calling instance is ending (stop or refresh) or its connector was
// removed.
bool caller_terminating(connectorchild_t *cc) {
    // A call without an instance, such as one made on behalf of no connector, has nothing that
    // could be ending and is let through.
    if (cc == nullptr) return false;
    if ((cc_getflags(cc) & CC_TERMINATE) != 0) return true;
    return cc->connector != nullptr &&
           (connector_getflags(cc->connector, 1) & CONNECTOR_F1_REMOVED) != 0;
}

// Through the worker: the plug-in's result or 17 when no answer came in time.
int call_via_worker(http_pluginconfig_t *config, pluginq_t *q, pluginrequest_t *request,
                    pluginresponse_t **response) {
    connectorchild_t *cc = request->cc;
    const int function = request->function;
    // Saved before job_create replaces request->qe with the copy. Without it there would be no way
    // back to the entry that qe_take_back has to update.
    QE *caller_qe = request->qe;
    plugin_job_t *job = job_create(request);
    const int timeout = plugin_timeout.load();
    xlog(LOGP | XLOG_DEBUG, m::SEND_TO_WORKER, "plugin_call_via_worker", nameno(cc),
         static_cast<void *>(request), static_cast<void *>(q), timeout, static_cast<void *>(job));
    // From here on a worker may pick the job up at any moment. The request belongs to the job now,
    // so cc and function were copied to locals above.
    list_insertx(q->queue, job);

    std::unique_lock<std::mutex> held(job->lock);
    const int slice = plugin_host_timing.slice_ms > 0 ? plugin_host_timing.slice_ms : 1000;
    // A hung plug-in must not hold a stop (or the queue's end) for
    // PLUGIN_TIMEOUT: the caller gives up as it would at the time limit.
    for (int attempt = 1; attempt <= timeout && !job->answered; attempt++) {
        // Looked at once per slice, so a stop is noticed after at most about one slice rather than
        // at the time limit. An instance count of 0 means that plugin_stopqueue has run and a
        // worker may no longer come for this job.
        if (caller_terminating(cc) || q->base.instances.load() <= 0) break;
        // Waiting releases job->lock, which the worker needs to post its answer. The predicate
        // filters out spurious wake-ups, so an attempt is used up only by a full slice or ended by
        // an answer. A limit of 3 with slices of 1000 ms gives three waits, about three seconds.
        job->answered_cv.wait_for(held, std::chrono::milliseconds(slice),
                                  [job] { return job->answered; });
        xlog(LOGP | XLOG_DEBUG, m::GOT_RESPONSE, "plugin_call_via_worker", nameno(cc),
             static_cast<void *>(job->response), static_cast<void *>(q), attempt, timeout);
    }
    // Written under the same lock the worker takes to post its answer, so just one of two things
    // happens: the answer is already in the job, or the worker finds false here and frees its
    // response itself.
    job->still_waiting = false;
    if (!job->answered || job->response == nullptr) {
        // The worker (or the list's release) frees the job.
        job_release_locked(job, held);
        // The job may already be freed at this point, so the message uses only locals and the
        // queue.
        xlog(LOGP | XLOG_ERROR, m::NOT_RETURNED, "plugin_call_via_worker", nameno(cc), q->base.name,
             function);
        logserver_flush();
        return PLUGIN_RESULT_UNAVAILABLE;
    }
    // Ownership of the answer moves to this function. The lock can then be dropped while the
    // changes are taken back, because the job lives on until this caller gives up its share
    // further down.
    pluginresponse_t *answer = job->response;
    job->response = nullptr;
    held.unlock();
    // Answered in time: the worker is done with the job.
    qe_take_back(caller_qe, job->qe_copy);
    const int ret = answer->result;
    xlog(LOGP | XLOG_DEBUG2, m::RETURNED, "plugin_call_via_worker", nameno(cc), q->base.name,
         function, ret);
    held.lock();
    job_release_locked(job, held);
    (void)config;
    // A caller that passes a place for the response owns it from now on; otherwise it is released
    // here.
    if (response != nullptr)
        *response = answer;
    else
        pluginresponse_free(answer);
    return ret;
}

// --- pooled instances (HTTP plug-ins) -----------------------------------------

resource_t pluginthread_for_pool(const void *arg) {
    // The pool's create function. It builds a record that has no thread of its own: the calling
    // thread borrows it for one call. The instance number stays 0 from calloc, and a null return
    // tells the pool that no instance could be made.
    auto *config = const_cast<http_pluginconfig_t *>(static_cast<const http_pluginconfig_t *>(arg));
    pluginq_t *q = plugin_queue(config);
    auto *t = static_cast<pluginthread_t *>(calloc(1, sizeof(pluginthread_t)));
    if (t == nullptr) return nullptr;
    t->state = ZUVTHREADSTATE_IDLE;
    t->lock = mutex_create();
    t->config = config;
    t->q = q;
    // The start function is read under the lock but run outside it, so a slow start does not hold
    // up others who need the queue.
    mutex_lock(q->lock);
    plugin_createthreadconfigfunc_t start = q->thread_start;
    mutex_unlock(q->lock);
    t->threadlocal = start != nullptr ? start(nullptr, config) : nullptr;
    return t;
}

void pluginthread_for_pool_free(resource_t r) {
    auto *t = static_cast<pluginthread_t *>(r);
    if (t == nullptr) return;
    mutex_lock(t->q->lock);
    plugin_destroyconfigfunc_t stop = t->q->thread_stop;
    mutex_unlock(t->q->lock);
    // Must come before the record is freed, as threadlocal is kept in it. The queue has to be
    // alive as well, which is why pluginq_free empties the pool first.
    if (stop != nullptr) stop(t->threadlocal);
    pluginthread_free(t);
}

// A reload signal reaches an instance: new thread-local state (a new
// client handle), and an after_reload call before its next call.
void reload_pooled(void *r, void *) {
    auto *t = static_cast<pluginthread_t *>(r);
    pluginq_t *q = t->q;
    mutex_lock(q->lock);
    plugin_createthreadconfigfunc_t start = q->thread_start;
    plugin_destroyconfigfunc_t stop = q->thread_stop;
    mutex_unlock(q->lock);
    mutex_lock(t->lock);
    // The flag does not trigger anything here. call_via_pool finds it when the instance is next
    // fetched, and makes the after_reload call then, with the new thread-local state already in
    // place.
    t->flags |= PLUGINTHREAD_F_RELOAD;
    t->cc = nullptr;
    mutex_unlock(t->lock);
    // The old state is ended before the new one is started, so an instance does not hold two
    // clients or servers at a time.
    if (stop != nullptr) stop(t->threadlocal);
    t->threadlocal = start != nullptr ? start(nullptr, t->config) : nullptr;
}

pluginresponse_t *make_call_pooled(pluginthread_t *t, pluginrequest_t *request) {
    pluginq_t *q = t->q;
    connectorchild_t *cc = request->cc;
    xlog(LOGP | XLOG_DEBUG2, m::GOT_CALL, "plugin_make_call", nameno(cc), q->base.name, t->instance,
         request->function, HTTP_PLUGIN_LANG_HTTP,
         cc != nullptr ? static_cast<int>(cc_getstate(cc)) : 0,
         cc != nullptr ? cc_getflags(cc) : 0);
    pluginresponse_t *response = pluginresponse_create();
    // Both kinds share the pool and the way a call gets here; this is where they part. Either
    // adapter writes its result into the response, which goes back to the caller.
    if (q->lang == HTTP_PLUGIN_LANG_WVI) {
        plugin_make_call_wvi(t, request, response);
        return response;
    }
    int timedout = 0;
    plugin_http_make_call(t, request, response, &timedout);
    return response;
}

int call_via_pool(http_pluginconfig_t *config, pluginq_t *q, pluginrequest_t *request,
                  pluginresponse_t **response) {
    const int function = request->function;
    auto *t = static_cast<pluginthread_t *>(pool_fetch(q->thread_pool));
    if (t == nullptr) {
        // Only after shutdown shrank the pool.
        pluginrequest_free(request);
        return PLUGIN_RESULT_UNAVAILABLE;
    }
    // host_call has asked this before, but now an instance is held, so it must go back to the pool
    // before the function returns. Otherwise the pool would be short of one instance for good.
    if (function >= 1 && pluginconfig_have_function(config, function) == 0) {
        pool_release(q->thread_pool, t);
        pluginrequest_free(request);
        return PLUGIN_RESULT_NO_FUNCTION;
    }
    xlog(LOGP | XLOG_DEBUG2, m::USES_POOL, "plugin_call_via_pool", q->base.name,
         static_cast<void *>(q->thread_pool), static_cast<void *>(t));
    mutex_lock(t->lock);
    // The flag is read and cleared in one locked step, before the after_reload call. A reload
    // signalled while that call runs sets it again and is served at the next call instead of being
    // lost.
    const bool reload = (t->flags & PLUGINTHREAD_F_RELOAD) != 0;
    t->flags &= ~PLUGINTHREAD_F_RELOAD;
    t->cc = nullptr;
    mutex_unlock(t->lock);
    // Uses a request of its own without a caller and drops the answer, so a failing after_reload
    // does not prevent the real call that follows.
    if (reload && pluginconfig_have_function(config, PLUGIN_FUNC_AFTER_RELOAD) != 0) {
        pluginrequest_t *r = pluginrequest_dup(nullptr);
        r->function = PLUGIN_FUNC_AFTER_RELOAD;
        pluginresponse_free(make_call_pooled(t, r));
        pluginrequest_free(r);
    }
    mutex_lock(t->lock);
    t->cc = request->cc;
    mutex_unlock(t->lock);
    pluginresponse_t *answer = make_call_pooled(t, request);
    mutex_lock(t->lock);
    // The link to the calling instance is cut before the record returns to the pool, where another
    // thread may fetch it at once.
    t->cc = nullptr;
    mutex_unlock(t->lock);
    pool_release(q->thread_pool, t);
    qstats_inc(q->qstats, qstats_now());
    pluginrequest_free(request);
    const int ret = answer != nullptr ? answer->result : 0;
    if (response != nullptr)
        *response = answer;
    else
        pluginresponse_free(answer);
    return ret;
}

int host_call(void *, http_pluginconfig_t *config, pluginrequest_t *request,
              pluginresponse_t **response) {
    *response = nullptr;
    // Consumes the request on each path, either by freeing it here or by passing it to one of the
    // two call functions, so the caller must not use it afterwards. When a check below refuses the
    // call, *response stays null and the return value is the only answer.
    pluginq_t *q = plugin_queue(config);
    if (q == nullptr || http_pluginconfig_lang(config) == HTTP_PLUGIN_LANG_INVALID) {
        pluginrequest_free(request);
        return PLUGIN_RESULT_NO_LANGUAGE;
    }
    const int function = request->function;
    connectorchild_t *cc = request->cc;
    if (function >= 1 && pluginconfig_have_function(config, function) == 0) {
        pluginrequest_free(request);
        return PLUGIN_RESULT_NO_FUNCTION;
    }
    // Tested after the function check, so a plug-in set to INSTANCES 0 still reports a function it
    // lacks as missing rather than as unavailable.
    if (q->base.instances.load() <= 0) {
        xlog(LOGP | XLOG_ERROR, m::NO_INSTANCES, "plugin_call", nameno(cc), q->base.name);
        pluginrequest_free(request);
        return PLUGIN_RESULT_UNAVAILABLE;
    }
    if (caller_terminating(cc)) {
        xlog(LOGP | XLOG_DEBUG, m::TERMINATING, "plugin_call", nameno(cc));
        pluginrequest_free(request);
        return PLUGIN_RESULT_UNAVAILABLE;
    }
    // Taken now because the request is gone once the call returns, while profiling still needs the
    // name for its label.
    const char *fname = plugin_function_name(function);
    xlog(LOGP | XLOG_DEBUG2, m::CALLING, "plugin_call", nameno(cc), q->base.name, function, fname,
         static_cast<void *>(q), static_cast<void *>(request));
    // Read once and kept, so that a switch of the setting during the call cannot complete a
    // measurement that was not started.
    const bool profiling = profiling_is_enabled() != 0;
    profiling_t prof;
    if (profiling) profiling_start(&prof);
    const int lang = http_pluginconfig_lang(config);
    // HTTP and WVI plug-ins run on the calling thread with an instance borrowed from a pool; C
    // libraries run on worker threads, so that a hung library holds up a worker while its caller
    // can leave at the time limit.
    const int ret = lang == HTTP_PLUGIN_LANG_HTTP || lang == HTTP_PLUGIN_LANG_WVI
                        ? call_via_pool(config, q, request, response)
                        : call_via_worker(config, q, request, response);
    if (profiling) {
        vbuf_t *label = vbuf_create(0, 0);
        vbuf_append(label, "plugin ");
        vbuf_append(label, q->base.name);
        vbuf_append(label, " function ");
        vbuf_append(label, fname);
        vbuf_append(label, ", including queueing time");
        profiling_complete(&prof, label);
        vbuf_destroy(label);
    }
    return ret;
}

int host_have(void *, const http_pluginconfig_t *config, int function) {
    return pluginconfig_have_function(config, function);
}

http_pluginconfig_t *host_find(void *, const char *name) {
    return plugin_find(name);
}

const plugin_host_t HOST = {host_call, host_have, nullptr, host_find};

http_pluginconfig_t *find_by_name(const char *name);

// --- workers -----------------------------------------------------------------

void after_reload_call(pluginthread_t *t) {
    // Runs directly on the worker's own thread instead of through the queue, so it is certain to
    // reach this worker and not a neighbour. A library without after_reload just gets the
    // unsupported message logged by make_call.
    pluginrequest_t *request = pluginrequest_dup(nullptr);
    request->function = PLUGIN_FUNC_AFTER_RELOAD;
    pluginresponse_t *response = make_call(t, request);
    pluginresponse_free(response);
    pluginrequest_free(request);
}

// Body of one C worker. It starts its thread-local state, then repeats: look for a stop, a surplus
// or a reload, wait up to a slice for a job, run it and post the answer. On leaving the loop it
// ends its thread-local state and marks its record dead.
int plugin_work(void *arg, zuvthread_t *) {
    auto *t = static_cast<pluginthread_t *>(arg);
    pluginq_t *q = t->q;
    const std::string name = q->base.name;
    xlog(LOGP | XLOG_INFO, m::RUNNING, "plugin_work", name.c_str(), t->instance);
    // Read once for the thread's whole life, so the stop function used at the end belongs to the
    // same library as the start function. It requires that q->config is set before the thread is
    // created, which plugin_start_threads takes care of.
    mutex_lock(q->lock);
    plugin_createthreadconfigfunc_t start = q->thread_start;
    plugin_destroyconfigfunc_t stop = q->thread_stop;
    void *config = q->config;
    mutex_unlock(q->lock);
    if (start != nullptr) t->threadlocal = start(config, t->config);
    time_t born = mono_now();
    for (;;) {
        // Lock order is q->lock first, then t->lock, here as in list_queues and
        // plugin_signal_reload. Taking them the other way round in one place could deadlock
        // against the others.
        mutex_lock(q->lock);
        mutex_lock(t->lock);
        if ((t->state & ZUVTHREAD_STOP) != 0) {
            mutex_unlock(t->lock);
            mutex_unlock(q->lock);
            break;
        }
        const int wanted = q->base.instances.load();
        // Numbers start at 0: with two instances wanted, workers 0 and 1 stay and worker 2 leaves.
        // Lowering INSTANCES in a refresh thus retires the highest numbers without a stop signal.
        if (t->instance >= wanted) {
            mutex_unlock(t->lock);
            mutex_unlock(q->lock);
            xlog(LOGP | XLOG_DEBUG, m::ONLY_WANTS, "plugin_work", name.c_str(), wanted,
                 t->instance);
            break;
        }
        if ((t->flags & PLUGINTHREAD_F_RELOAD) != 0) {
            mutex_unlock(t->lock);
            mutex_unlock(q->lock);
            xlog(LOGP | XLOG_DEBUG, m::RELOADS, "plugin_work", name.c_str(), t->instance);
            after_reload_call(t);
            // Cleared only after the call, so plugin_signal_reload's wait
            // covers it.
            mutex_lock(t->lock);
            t->flags &= ~PLUGINTHREAD_F_RELOAD;
            mutex_unlock(t->lock);
            continue;
        }
        mutex_unlock(t->lock);
        mutex_unlock(q->lock);
        // The wait is bounded so that the checks at the top of the loop run again even when no job
        // arrives.
        auto *job = static_cast<plugin_job_t *>(
            list_timed_extractfirst(q->queue, plugin_host_timing.slice_ms));
        if (job == nullptr) continue;
        {
            std::unique_lock<std::mutex> held(job->lock);
            if (!job->still_waiting) {
                // Its caller has gone: nobody wants the answer, and the
                // call could change nothing that is kept.
                xlog(LOGP | XLOG_INFO, m::CALLER_TIMEDOUT, "plugin_work");
                job_release_locked(job, held);
                continue;
            }
        }
        mutex_lock(t->lock);
        // Shows which instance the worker is busy for; list_queues reads the connector's name
        // through it under t->lock. It is cleared right after the call, as the instance must not
        // be followed once its job is done.
        t->cc = job->request->cc;
        mutex_unlock(t->lock);
        // No lock is held during the call. With job->lock held, the caller could not wake from its
        // wait to give up at the time limit.
        pluginresponse_t *response = make_call(t, job->request);
        mutex_lock(t->lock);
        t->cc = nullptr;
        mutex_unlock(t->lock);
        {
            std::unique_lock<std::mutex> held(job->lock);
            // Checked a second time, because the caller may have given up while the plug-in was
            // running. The response then has no taker and is released here, and the changes to the
            // copied entry vanish with the job.
            if (job->still_waiting) {
                job->response = response;
                job->answered = true;
                job->answered_cv.notify_all();
            } else {
                xlog(LOGP | XLOG_INFO, m::CALLER_TIMEDOUT, "plugin_work");
                pluginresponse_free(response);
            }
            job_release_locked(job, held);
        }
        qstats_inc(q->qstats, qstats_now());
        const time_t now = mono_now();
        // The instance number staggers the renewals: with renew_secs at 300, worker 0 renews after
        // more than 300 seconds and worker 3 after more than 303. The test follows a finished job,
        // so an idle worker keeps its state until it has served another one.
        if (now - born > plugin_host_timing.renew_secs + t->instance) {
            if (stop != nullptr) stop(t->threadlocal);
            t->threadlocal = start != nullptr ? start(config, t->config) : nullptr;
            born = now;
        }
    }
    xlog(LOGP | XLOG_DEBUG, m::SHUTTING_DOWN_WORKER, "plugin_work", name.c_str(), t->instance);
    // Runs before the state becomes DEAD. Once that value is visible, a stopper may destroy the
    // config and unload what the stop function still relies on.
    if (stop != nullptr) stop(t->threadlocal);
    t->threadlocal = nullptr;
    mutex_lock(q->lock);
    mutex_lock(t->lock);
    // Exactly DEAD: the thread layer's stopper waits for that value.
    t->state = ZUVTHREADSTATE_DEAD;
    mutex_unlock(t->lock);
    // The record stays in the array (released with it) so a stopper that
    // polls its state never reads freed memory; a new worker of the same
    // number replaces it in plugin_start_threads.
    mutex_unlock(q->lock);
    return 1;
}

bool thread_alive(pluginthread_t *t) {
    mutex_lock(t->lock);
    // The stop bit is masked out, so a worker that has been told to stop counts as alive until it
    // has really ended. The function takes t->lock itself and must not be called with that lock
    // held.
    const bool alive = (t->state & ~ZUVTHREAD_STOP) != ZUVTHREADSTATE_DEAD;
    mutex_unlock(t->lock);
    return alive;
}

// Called with q->lock held: the workers still running.
int live_threads_locked(pluginq_t *q) {
    int n = 0;
    for (int i = 0; i < pbuf_size(q->threads); i++) {
        auto *t = static_cast<pluginthread_t *>(pbuf_getat(q->threads, i));
        // Slots can be null where the array was padded, and the array can also hold ended workers'
        // records, so its size says nothing about how many run.
        if (t != nullptr && thread_alive(t)) n++;
    }
    return n;
}

// Applies to C plug-ins; for other kinds it returns 0 without doing anything. It can be called
// again after each refresh, as it creates only the workers that are missing. The result is -1 when
// a thread could not be created.
int plugin_start_threads(http_pluginconfig_t *config) {
    pluginq_t *q = plugin_queue(config);
    if (q == nullptr || http_pluginconfig_lang(config) != HTTP_PLUGIN_LANG_C) return 0;
    mutex_lock(q->lock);
    const int wanted = q->base.instances.load();
    // Slot n holds worker n; an ended worker's record is replaced.
    std::vector<int> missing;
    int running = 0;
    for (int n = 0; n < wanted; n++) {
        auto *t = n < pbuf_size(q->threads)
                      ? static_cast<pluginthread_t *>(pbuf_getat(q->threads, n))
                      : nullptr;
        if (t != nullptr && thread_alive(t))
            running++;
        else
            missing.push_back(n);
    }
    // Counts the whole array, while running covers just the numbers below wanted. With two wanted
    // and five alive, three surplus workers are reported as shutting down; they leave by
    // themselves in plugin_work.
    const int live = live_threads_locked(q);
    if (missing.empty()) {
        if (live > wanted)
            xlog(LOGP | XLOG_INFO, m::HAS_THREADS_SHUTTING, "plugin_start_threads", q->base.name,
                 live, live - wanted);
        mutex_unlock(q->lock);
        return 0;
    }
    xlog(LOGP | XLOG_INFO, m::HAS_THREADS_CREATING, "plugin_start_threads", q->base.name, running,
         static_cast<int>(missing.size()), "new ");
    // Created before the first thread, since workers read q->config as they start, and kept over
    // refreshes: a changed CONFIG text does not build a new value while this one exists.
    if (q->config == nullptr && q->create_config != nullptr)
        q->config = q->create_config(q->base.name, q->configstr);
    mutex_unlock(q->lock);
    for (int n : missing) {
        auto *t = static_cast<pluginthread_t *>(calloc(1, sizeof(pluginthread_t)));
        if (t == nullptr) abort();
        t->state = ZUVTHREADSTATE_IDLE;
        t->instance = n;
        t->lock = mutex_create();
        t->config = config;
        t->q = q;
        mutex_lock(q->lock);
        // A worker of that number still ending keeps its record until the
        // queue is freed; the array only ever grows.
        pluginthread_t *old = n < pbuf_size(q->threads)
                                  ? static_cast<pluginthread_t *>(pbuf_getat(q->threads, n))
                                  : nullptr;
        while (pbuf_size(q->threads) <= n) pbuf_append(q->threads, nullptr);
        // Slot n gets the new record and an ended predecessor moves to the end. With three slots
        // and worker 1 dead, the new record goes to slot 1 and the old one to slot 3; should
        // worker 3 be wanted later, that old record is moved on in the same way.
        pbuf_putat(q->threads, n, t);
        if (old != nullptr) pbuf_append(q->threads, old);
        mutex_unlock(q->lock);
        if (zuvthread_create(plugin_work, t) != 0) {
            mutex_lock(q->lock);
            mutex_lock(t->lock);
            // The record is already in the array but has no thread to end it. Marked dead, it is
            // neither counted as running nor waited for by a stop, and a later start replaces it.
            // Numbers after this one are not tried in this run.
            t->state = ZUVTHREADSTATE_DEAD;
            mutex_unlock(t->lock);
            mutex_unlock(q->lock);
            return -1;
        }
    }
    return 0;
}

void plugin_signal_reload(http_pluginconfig_t *config) {
    pluginq_t *q = plugin_queue(config);
    if (q != nullptr && http_pluginconfig_lang(config) == HTTP_PLUGIN_LANG_HTTP) {
        // Refreshes the queue's HTTP setup before the instances are signalled, so the thread-local
        // state they rebuild is based on the new setup.
        plugin_http_init(config);
        pool_signal(q->thread_pool, reload_pooled, nullptr);
        return;
    }
    if (q != nullptr && http_pluginconfig_lang(config) == HTTP_PLUGIN_LANG_WVI) {
        // Every instance ends its server and starts a new one.
        if (q->thread_pool != nullptr) pool_signal(q->thread_pool, reload_pooled, nullptr);
        return;
    }
    if (q == nullptr || http_pluginconfig_lang(config) != HTTP_PLUGIN_LANG_C) return;
    mutex_lock(q->lock);
    const int wanted = q->base.instances.load();
    xlog(LOGP | XLOG_DEBUG, m::RELOAD_ENTER, "plugin_signal_reload", q->base.name,
         live_threads_locked(q));
    if (wanted <= 0) {
        mutex_unlock(q->lock);
        return;
    }
    // Pointers to the records may be kept after q->lock is released, because worker records are
    // freed only together with the queue, even when a worker ends in the meantime.
    std::vector<pluginthread_t *> signalled;
    for (int n = 0; n < wanted && n < pbuf_size(q->threads); n++) {
        auto *t = static_cast<pluginthread_t *>(pbuf_getat(q->threads, n));
        if (t == nullptr || !thread_alive(t)) continue;
        mutex_lock(t->lock);
        t->flags |= PLUGINTHREAD_F_RELOAD;
        mutex_unlock(t->lock);
        signalled.push_back(t);
    }
    mutex_unlock(q->lock);
    // Idle workers may be sleeping in their timed wait for a job; waking them lets the reload
    // start now instead of at the end of the slice.
    list_wakeup(q->queue);
    xlog(LOGP | XLOG_INFO, m::RELOAD_WAITING, "plugin_signal_reload", q->base.name);
    // A worker busy in a hung call would hold a refresh for good: the wait
    // is bounded by the call time-out.
    const int poll =
        plugin_host_timing.reload_poll_ms > 0 ? plugin_host_timing.reload_poll_ms : 100;
    // With a time limit of 900 this is 900 * 1000 + 1000 = 901000 ms, one second more than a call
    // may take when slices last 1000 ms. Only the sleeps are added up, not the time spent on
    // locks.
    const long limit_ms = static_cast<long>(plugin_timeout.load()) * 1000 + 1000;
    for (long waited = 0;; waited += poll) {
        bool pending = false;
        mutex_lock(q->lock);
        for (pluginthread_t *t : signalled) {
            mutex_lock(t->lock);
            // A worker that ended with the flag still set will not clear it any more, so being
            // dead also counts as finished.
            if ((t->flags & PLUGINTHREAD_F_RELOAD) != 0 &&
                (t->state & ~ZUVTHREAD_STOP) != ZUVTHREADSTATE_DEAD)
                pending = true;
            mutex_unlock(t->lock);
        }
        mutex_unlock(q->lock);
        if (!pending) {
            xlog(LOGP | XLOG_INFO, m::RELOAD_DONE, "plugin_signal_reload", q->base.name);
            return;
        }
        if (waited >= limit_ms) {
            xlog(LOGP | XLOG_WARNING, m::RELOAD_GAVE_UP, "plugin_signal_reload", q->base.name,
                 static_cast<int>(waited / 1000));
            return;
        }
        usleep(static_cast<useconds_t>(poll) * 1000);
    }
}

// --- loading -------------------------------------------------------------------

struct load_ctx_t {
    // Once not 0, plugin_loadone skips the remaining sections, and plugin_createall returns the
    // value.
    int rc;
};

std::string section_string(conf_section_t *section, conf_name_t key) {
    vbuf_t *v = nullptr;
    dynconf3_section_get_string_value(section, key, &v);
    std::string s = vbuf_notnull(v);
    vbuf_destroy(v);
    return s;
}

void remove_record(http_pluginconfig_t *config) {
    {
        // Off the list first, freed afterwards and outside the lock: a lookup can then no longer
        // return the record, and plugins_lock is not held while the queue is taken apart.
        std::lock_guard<std::mutex> guard(plugins_lock);
        if (plugins != nullptr)
            for (auto it = plugins->begin(); it != plugins->end(); ++it)
                if (*it == config) {
                    plugins->erase(it);
                    break;
                }
    }
    record_free(config);
}

// Loads the file once in a plug-in's life. false: the plug-in was discarded.
bool load_file(http_pluginconfig_t *config, conf_section_t *section, load_ctx_t *ctx) {
    pluginq_t *q = plugin_queue(config);
    // The name is kept from the first load, so a refresh that changes LIBRARY has no effect on a
    // plug-in that already has one.
    if (config->filename != nullptr) return true;
    std::string file = section_string(section, CONF_PLUGIN_LIBRARY);
    // No library is not an error. plugin_loadone sees the missing filename and sets the number of
    // instances to 0.
    if (file.empty()) return true;
    // Only the configured place: a bare name lies below VORNDIR.
    if (file[0] != '/') {
        const char *dir = dynconf_vorndir();
        // With a directory of /opt/x, "plug.so" becomes /opt/x/plug.so, and "sub/plug.so" goes
        // below it too. Because the path then contains a slash, the system loader's search path is
        // not consulted for it.
        file = std::string(dir != nullptr ? dir : ".") + "/" + file;
    }
    config->filename = xstrdup(file.c_str());
    // Loaded also with INSTANCES 0: such a plug-in then refuses every call
    // with 17 ("has no instances") rather than passing them as one without
    // kind would, and a later refresh can give it workers.
    const std::string server = section_string(section, CONF_PLUGIN_SERVER);
    // A configured server decides the kind by itself; the file's extension is not looked at in
    // that case.
    if (!server.empty()) {
        xlog(LOGP | XLOG_INFO, m::HANDLED_BY_SERVER, "http_pluginconfig_load_file", q->base.name,
             server.c_str());
        plugin_wvi_init(config, server.c_str());
        return true;
    }
    // The dot counts only after the last slash. In /a.d/plug the dot is at 2 and the slash at 4,
    // so there is no extension; in /a/plug.so they are at 7 and 2, which gives .so.
    const size_t dot = file.rfind('.');
    const size_t slash = file.rfind('/');
    std::string ext;
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        ext = file.substr(dot);
    xlog(LOGP | XLOG_DEBUG, m::FILE_EXTENSION, "http_pluginconfig_load_file", q->base.name,
         ext.empty() ? "null" : ext.c_str());
    if (ext == ".pl") {
        std::string server_path;
        {
            std::lock_guard<std::mutex> guard(plugins_lock);
            // Copied so that the lock need not be held while plugin_wvi_init runs below.
            server_path = perl_server;
        }
        if (server_path.empty()) {
            xlog(LOGP | XLOG_ERROR, m::PERL_NEEDS_SERVER, "http_pluginconfig_load_file",
                 file.c_str());
            // Fails the whole load through ctx, whereas returning true keeps the record itself on
            // the list. Returning false, as further down, discards just this plug-in and lets the
            // load go on.
            ctx->rc = -1;
            return true;
        }
        plugin_wvi_init(config, server_path.c_str());
        return true;
    }
    if (http_pluginconfig_lang(config) == HTTP_PLUGIN_LANG_INVALID &&
        http_pluginconfig_open(config) == 0) {
        xlog(LOGP | XLOG_ERROR, m::DISCARDED, "http_pluginconfig_load_file", q->base.name,
             file.c_str());
        return false;
    }
    return true;
}

void plugin_loadone(const char *name, conf_section_t *section, void *arg) {
    auto *ctx = static_cast<load_ctx_t *>(arg);
    if (ctx->rc != 0 || name == nullptr) return;
    const int instances =
        static_cast<int>(dynconf3_section_get_long_value(section, CONF_PLUGIN_INSTANCES, 1));
    // A known plug-in is updated in place, so its workers, pool and the pointers that others hold
    // to its record stay valid over a refresh.
    http_pluginconfig_t *config = find_by_name(name);
    bool created = false;
    if (config == nullptr) {
        config = http_pluginconfig_create(nullptr, nullptr, nullptr);
        pluginq_t *q = pluginq_create(name, instances);
        config->queue = &q->base;
        std::lock_guard<std::mutex> guard(plugins_lock);
        if (plugins == nullptr) {
            plugins = new std::vector<http_pluginconfig_t *>();
            plugins->reserve(4);
        }
        plugins->push_back(config);
        created = true;
    }
    pluginq_t *q = plugin_queue(config);
    q->base.instances.store(instances);
    // Calls may be running during a refresh: make_call reads the offset under this lock, and the
    // texts replaced below are freed.
    mutex_lock(q->lock);
    q->offset = static_cast<int>(dynconf3_section_get_long_value(section, CONF_PLUGIN_OFFSET, 0));
    // Without a LOGLEVEL the plug-in gets 5 when the process logs above level 4, and 4 otherwise.
    q->loglevel = static_cast<int>(dynconf3_section_get_long_value(section, CONF_PLUGIN_LOGLEVEL,
                                                                   log_get_level() > 4 ? 5 : 4));
    vbuf_t *v = nullptr;
    dynconf3_section_get_string_value(section, CONF_PLUGIN_CONNECTORS, &v);
    replace_text(&q->connectors, dup_or_null(v));
    vbuf_destroy_ptr(&v);
    if (dynconf3_section_get_long_value(section, CONF_PLUGIN_GENERATE_TPDU, 0) > 0)
        q->flags |= 1;
    else
        q->flags &= ~1;
    dynconf3_section_get_string_value(section, CONF_PLUGIN_CONFIG, &v);
    replace_text(&q->configstr, dup_or_null(v));
    vbuf_destroy_ptr(&v);
    dynconf3_section_get_string_value(section, CONF_PLUGIN_DBPROFILE, &v);
    replace_text(&q->dbprofile, dup_or_null(v));
    vbuf_destroy_ptr(&v);
    if (q->dbprofile != nullptr)
        xlog(LOGP | XLOG_DEBUG, m::DBPROFILE, "plugin_loadone", name, q->dbprofile);
    mutex_unlock(q->lock);
    // A URL takes precedence: this branch returns before LIBRARY is looked at, so a section with
    // both is served over HTTP.
    const std::string address = section_string(section, CONF_PLUGIN_URL);
    if (!address.empty()) {
        url_t *url = url_create_with(address.c_str(), URL_WARN_NONE);
        if (url == nullptr) {
            xlog(LOGP | XLOG_WARNING, m::CANT_PARSE_URL, "plugin_loadone",
                 httpclient_masked_address(address).c_str());
            // Leaves the record on the list. On a refresh the earlier address and pool stay in
            // use, since neither has been touched yet.
            return;
        }
        // The first load creates the counted holder, later ones put the new address into the same
        // holder, so q->url itself keeps its value for those who read it.
        mutex_lock(q->lock);
        if (q->url == nullptr)
            q->url = refcounter_create(url, url_free_void);
        else
            refcounter_set(q->url, url, url_free_void);
        mutex_unlock(q->lock);
        plugin_http_init(config);
        if (q->thread_pool == nullptr) {
            char pname[32];
            // The queue's address serves as the pool's name, which is unique among queues that
            // exist at the same time; pluginq_free uses that name to take the pool off the list of
            // pools.
            snprintf(pname, sizeof pname, "%p", static_cast<void *>(q));
            q->thread_pool = pool_create(pname, instances, pluginthread_for_pool, config,
                                         pluginthread_for_pool_free);
        } else {
            pool_resize(q->thread_pool, instances);
        }
        return;
    }
    if (!load_file(config, section, ctx)) {
        remove_record(config);
        return;
    }
    // Reached without URL and without library. With no instances wanted, plugin_start_threads has
    // nothing to create.
    if (config->filename == nullptr) q->base.instances.store(0);
    if (http_pluginconfig_lang(config) == HTTP_PLUGIN_LANG_WVI) {
        if (q->thread_pool == nullptr) {
            char pname[32];
            snprintf(pname, sizeof pname, "%p", static_cast<void *>(q));
            q->thread_pool = pool_create(pname, instances, pluginthread_for_pool, config,
                                         pluginthread_for_pool_free);
        } else {
            pool_resize(q->thread_pool, instances);
        }
    }
    (void)created;
}

http_pluginconfig_t *find_by_name(const char *name) {
    // The lock covers the search, not the use of the result. The comparison is exact, including
    // upper and lower case.
    std::lock_guard<std::mutex> guard(plugins_lock);
    if (plugins == nullptr || name == nullptr) return nullptr;
    for (http_pluginconfig_t *c : *plugins) {
        pluginq_t *q = plugin_queue(c);
        if (q != nullptr && strcmp(q->base.name, name) == 0) return c;
    }
    return nullptr;
}

// Copies the pointers, not the records. Callers can then start threads, wait or run callbacks
// without holding plugins_lock, which a callback that looks up a plug-in would need itself.
std::vector<http_pluginconfig_t *> snapshot() {
    std::lock_guard<std::mutex> guard(plugins_lock);
    return plugins != nullptr ? *plugins : std::vector<http_pluginconfig_t *>();
}

http_pluginconfig_t *routelist_find(const char *name) {
    return plugin_find(name);
}

// The status client's view of the named queues.
void list_queues(plugin_queueinfo_func_t func, void *arg) {
    for (http_pluginconfig_t *c : snapshot()) {
        pluginq_t *q = plugin_queue(c);
        if (q == nullptr) continue;
        // Gathered under the locks and reported after they are released, so the callback may take
        // its time. Pooled plug-ins have no entries in q->threads and are shown with no workers.
        std::vector<plugin_workerinfo_t> workers;
        mutex_lock(q->lock);
        for (int i = 0; i < pbuf_size(q->threads); i++) {
            auto *t = static_cast<pluginthread_t *>(pbuf_getat(q->threads, i));
            if (t == nullptr) continue;
            mutex_lock(t->lock);
            if ((t->state & ~ZUVTHREAD_STOP) != ZUVTHREADSTATE_DEAD)
                workers.push_back({t->instance, static_cast<int>(t->state),
                                   t->cc != nullptr && t->cc->connector != nullptr
                                       ? t->cc->connector->name
                                       : nullptr});
            mutex_unlock(t->lock);
        }
        mutex_unlock(q->lock);
        // One reading for the three averages, so that they refer to the same moment.
        const qstats_time_t now = qstats_now();
        plugin_queueinfo_t info{};
        info.name = q->base.name;
        info.workers = static_cast<int>(workers.size());
        info.queued = list_size(q->queue);
        info.qstats1 = qstats_calc_average(q->qstats, DURATION_1MIN, now);
        info.qstats5 = qstats_calc_average(q->qstats, DURATION_5MIN, now);
        info.qstats15 = qstats_calc_average(q->qstats, DURATION_15MIN, now);
        info.nworkers = info.workers;
        // Points into the local vector and is valid only during the callback; whoever wants to
        // keep the list has to copy it.
        info.worker = workers.data();
        func(&info, arg);
    }
}

}  // namespace

extern "C" {

pluginq_t *plugin_queue(const http_pluginconfig_t *config) {
    // Accepts a null record and one without queue, so callers test the result once instead of
    // checking both.
    if (config == nullptr || config->queue == nullptr) return nullptr;
    // base is pluginq_t's first member.
    return reinterpret_cast<pluginq_t *>(config->queue);
}

const char *plugin_function_name(int function) {
    for (const fname_t &f : FUNCTION_NAMES)
        if (f.no == function) return f.name;
    return "unknown";
}

int plugin_function_no(const char *name, int len) {
    if (name == nullptr) return -1;
    // A negative len means the whole string; otherwise name need not end in a zero byte. Names
    // match by prefix and the first hit wins: "before_r" gives 1, as before_receive stands ahead
    // of before_route, and "transport_write" gives 36, as 35 is not among the candidates.
    // Reordering the table changes such answers.
    const size_t n = len < 0 ? strlen(name) : static_cast<size_t>(len);
    for (const fname_t &f : FUNCTION_CANDIDATES)
        if (strlen(f.name) >= n && strncmp(f.name, name, n) == 0) return f.no;
    return -1;
}

http_pluginconfig_t *plugin_find(const char *name) {
    return find_by_name(name);
}

void plugin_foreach_connector(const char *names, void (*func)(connector_t *c, void *arg),
                              void *arg) {
    if (func == nullptr) return;
    // Null stands for every connector, whereas an empty text names none and calls nothing.
    if (names == nullptr) {
        connectors_foreach(func, arg);
        return;
    }
    // Names separated by commas and blanks, each looked up as it comes.
    const char *p = names;
    while (*p != '\0') {
        while (*p != '\0' && (*p == ',' || isspace(static_cast<unsigned char>(*p)))) p++;
        const char *start = p;
        while (*p != '\0' && *p != ',' && !isspace(static_cast<unsigned char>(*p))) p++;
        // Nothing but separators was left, as with a trailing comma. For "x,,y x" the callback
        // runs for x, y and x again: empty parts are skipped, duplicates are not, and unknown
        // names are passed over silently.
        if (p == start) break;
        const std::string name(start, static_cast<size_t>(p - start));
        if (connector_t *c = connector_getbyname(name.c_str())) func(c, arg);
    }
}

int plugin_get_timeout(void) {
    return plugin_timeout.load();
}

// The loading half of start and refresh; plugins_start has to follow to create the workers and
// signal the reload.
int plugin_createall(dynconf3_t *dc3) {
    {
        vbuf_t *v = nullptr;
        dynconf3_get_string_value(dc3, CONF_PERL_SERVER, &v);
        // Held just for this block. plugin_loadone takes the same lock further down, and
        // std::mutex must not be locked twice by one thread. The server path has to be stored
        // before the sections are read, because load_file needs it for .pl files.
        std::lock_guard<std::mutex> guard(plugins_lock);
        perl_server = vbuf_notnull(v);
        vbuf_destroy(v);
        if (plugins == nullptr) {
            plugins = new std::vector<http_pluginconfig_t *>();
            plugins->reserve(4);
        }
    }
    // Attached once: a refresh runs while calls read the hooks.
    if (!attached.exchange(true)) {
        plugin_set_host(&HOST);
        plugin_set_lister(list_queues);
        routelist_plugin_find = routelist_find;
        http_urlhandler_hook = http_call_plugin;
        urlhandler_dll_open = urlhandler_open;
        dll_wvi_register();
        plugin_attach_db_driver(1);
    }
    // Script servers of URL handlers that the last refresh replaced end
    // here at the latest (a request through the connector ends them sooner).
    plugin_wvi_urlhandlers_sweep();
    load_ctx_t ctx{0};
    dynconf3_foreach_section(dc3, CONF_SECTION_PLUGIN, plugin_loadone, &ctx);
    return ctx.rc;
}

int plugins_start(dynconf3_t *dc3) {
    // Stored first, since plugin_signal_reload below derives the bound of its wait from it.
    plugin_timeout.store(
        static_cast<int>(dynconf3_get_long_value(dc3, CONF_PLUGIN_TIMEOUT, DEFAULT_TIMEOUT)));
    int rc = 0;
    const auto all = snapshot();
    // Workers are started for the whole list before reloads are signalled, so new workers receive
    // an after_reload call too. A plug-in that cannot start its threads does not hold back the
    // others; it just makes the result -1.
    for (http_pluginconfig_t *c : all)
        if (plugin_start_threads(c) != 0) rc = -1;
    for (http_pluginconfig_t *c : all) plugin_signal_reload(c);
    return rc;
}

void plugin_foreach_ro(void (*func)(http_pluginconfig_t *config, void *arg), void *arg) {
    if (func == nullptr) return;
    for (http_pluginconfig_t *c : snapshot()) func(c, arg);
}

void plugin_foreach_threads(void (*func)(const char *name, int threads, void *arg), void *arg) {
    if (func == nullptr) return;
    for (http_pluginconfig_t *c : snapshot()) {
        pluginq_t *q = plugin_queue(c);
        if (q == nullptr) continue;
        mutex_lock(q->lock);
        const int n = live_threads_locked(q);
        mutex_unlock(q->lock);
        // Called without q->lock, so the callback is free to use the queue; the number may have
        // changed by then.
        func(q->base.name, n, arg);
    }
}

void plugin_stopqueue(http_pluginconfig_t *config) {
    pluginq_t *q = plugin_queue(config);
    if (q == nullptr || http_pluginconfig_lang(config) == HTTP_PLUGIN_LANG_INVALID) return;
    if (http_pluginconfig_lang(config) == HTTP_PLUGIN_LANG_HTTP ||
        http_pluginconfig_lang(config) == HTTP_PLUGIN_LANG_WVI) {
        xlog(LOGP | XLOG_INFO, m::POOL_SIZE_0, "plugin_stopqueue", q->base.name);
        // Set before the pool is emptied, so host_call turns new calls away instead of having the
        // pool make fresh instances for them.
        q->base.instances.store(0);
        // Idle instances go now, busy ones when their calls return them.
        pool_clear(q->thread_pool);
        xlog(LOGP | XLOG_INFO, m::QUEUE_STOPPED, "plugin_stopqueue", q->base.name);
        return;
    }
    mutex_lock(q->lock);
    // Turns away new calls, makes idle workers leave, and lets callers waiting in call_via_worker
    // give up at their next slice.
    q->base.instances.store(0);
    std::vector<pluginthread_t *> threads;
    for (int i = 0; i < pbuf_size(q->threads); i++) {
        auto *t = static_cast<pluginthread_t *>(pbuf_getat(q->threads, i));
        if (t != nullptr) threads.push_back(t);
    }
    xlog(LOGP | XLOG_INFO, m::STOP_THREADS, "plugin_stopqueue", live_threads_locked(q),
         q->base.name);
    for (pluginthread_t *t : threads) thread_signal_one(t->lock, &t->state, q->queue);
    mutex_unlock(q->lock);
    usleep(10000);
    xlog(LOGP | XLOG_INFO, m::STOP_WAITS, "plugin_stopqueue", q->base.name);
    int stuck = 0;
    for (pluginthread_t *t : threads) {
        if (!thread_alive(t)) continue;
        // Must wait without q->lock: a worker needs that lock to mark itself dead, so holding it
        // here would block the very change this waits for.
        thread_wait_for_one(t->lock, &t->state);
        // Still alive after the wait means the worker did not end in the time the thread layer
        // allows. It is counted, and the queue is then kept rather than taken apart.
        if (thread_alive(t)) stuck++;
        mutex_lock(q->lock);
        const int more = live_threads_locked(q);
        mutex_unlock(q->lock);
        if (more > 0)
            xlog(LOGP | XLOG_INFO, m::STOP_WAITING_MORE, "plugin_stopqueue", more, q->base.name);
    }
    if (stuck > 0) {
        // A worker hung inside the library still uses the queue, its config
        // value and the code: none of it may go.
        xlog(LOGP | XLOG_ERROR, m::STOP_STUCK, "plugin_stopqueue", q->base.name, stuck);
        mutex_lock(q->lock);
        // Makes record_free leave the record, the queue and the library in place at shutdown.
        q->stuck = 1;
        mutex_unlock(q->lock);
    } else {
        mutex_lock(q->lock);
        plugin_destroyconfigfunc_t destroy = q->destroy_config;
        void *value = q->config;
        // Cleared under the lock before the value is destroyed, so it cannot be destroyed twice,
        // and a later plugin_start_threads creates a new one.
        q->config = nullptr;
        mutex_unlock(q->lock);
        if (destroy != nullptr && value != nullptr) destroy(value);
        xlog(LOGP | XLOG_DEBUG, m::REMOVED, "plugin_destroy_config", q->base.name);
    }
    xlog(LOGP | XLOG_INFO, m::QUEUE_STOPPED, "plugin_stopqueue", q->base.name);
}

void plugin_stop_all(void) {
    for (http_pluginconfig_t *c : snapshot()) plugin_stopqueue(c);
}

// Stops no workers itself. plugin_stop_all has to come first, as record_free destroys locks and
// records that a running worker uses, except for queues marked as stuck.
void plugin_shutdown(void) {
    std::vector<http_pluginconfig_t *> *all = nullptr;
    {
        std::lock_guard<std::mutex> guard(plugins_lock);
        // The list is detached under the lock, so lookups from here on find nothing, while the
        // records can be freed below without holding it.
        all = plugins;
        plugins = nullptr;
        perl_server.clear();
    }
    attached.store(false);
    // Taken back only if it still points at this host's function; a finder that someone else
    // installed stays.
    if (routelist_plugin_find == routelist_find) routelist_plugin_find = nullptr;
    http_urlhandler_hook = nullptr;
    urlhandler_dll_open = nullptr;
    connector_wvi_open = nullptr;  // records already made are still released
    plugin_wvi_urlhandlers_shutdown();
    plugin_attach_db_driver(0);
    plugin_set_lister(nullptr);
    plugin_set_host(nullptr);
    if (all == nullptr) return;
    // Comes after the hooks and the host have been withdrawn, so no new call can be led to a
    // record that is being freed.
    for (http_pluginconfig_t *c : *all) record_free(c);
    delete all;
}

}  // extern "C"
