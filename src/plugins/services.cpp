// services: named HTTP services (see services.h).
#include "plugins/services.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "config/confkeys.h"
#include "config/dynconf.h"
#include "core/connector/connector.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/url.h"
#include "plugins/httpclient.h"
#include "policy/credits.h"
#include "store/db.h"

extern "C" {
// Filled from the header's constants at start-up. The two time-outs and ca_file are read when a
// handle is made, so a later change misses handles already in the pool, while max_body is read for
// each chunk of an answer.
service_timing_t service_timing = {SERVICE_CONNECT_TIMEOUT_MS, SERVICE_TOTAL_TIMEOUT_MS,
                                   SERVICE_MAX_BODY, nullptr};
}

namespace m = service_msg;

namespace {

constexpr int LOGS = XLOG_SERVICE;

std::mutex services_lock;  // guards services
// Null before the first use and again after services_cleanup, so each reader checks it. The
// service_t objects stay where they are until that cleanup, which lets callers keep a pointer
// after the lock is gone.
std::vector<service_t *> *services = nullptr;

// --- handles -------------------------------------------------------------------

size_t write_body(char *data, size_t size, size_t nmemb, void *arg) {
    // libcurl calls this for each chunk of the body, with si as set by CURLOPT_WRITEDATA. The cap
    // is tested before appending, so a chunk that would pass it is dropped whole: with a cap of
    // 1000, 900 bytes held and 200 arriving, the 900 stay in the target. The sum is made in long
    // so that it is not cut to int.
    auto *si = static_cast<service_instance_t *>(arg);
    const size_t n = size * nmemb;
    if (static_cast<long>(vbuf_length(si->target)) + static_cast<long>(n) >
        service_timing.max_body) {
        si->overflow = 1;
        // Any count other than n tells libcurl that the write failed.
        return 0;  // the transfer ends with CURLE_WRITE_ERROR
    }
    vbuf_append2(si->target, data, static_cast<int>(n));
    return n;
}

// A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK (42). This is
// how a call made for a connector instance stops early instead of waiting for its time-out.
int progress(void *arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto *si = static_cast<service_instance_t *>(arg);
    return httpclient_caller_gone(si->cc) ? 1 : 0;
}

// The pool's create callback; arg is the service_t given to pool_create. What is the same for all
// calls is set here once, and instance_perform sets the rest for each call.
resource_t instance_create(const void *arg) {
    auto *si = static_cast<service_instance_t *>(calloc(1, sizeof(service_instance_t)));
    if (si == nullptr) return nullptr;
    si->service = const_cast<service_t *>(static_cast<const service_t *>(arg));
    vbuf_init0(&si->respbuf);
    CURL *h = curl_easy_init();
    if (h == nullptr) {
        free(si);
        return nullptr;
    }
    si->handle = h;
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // libcurl does not copy a header list, so it has to live as long as the handle uses it;
    // instance_free releases it after the handle.
    si->headers = headers;
    httpclient_setup(h, service_timing.connect_ms, service_timing.total_ms, service_timing.ca_file);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
    // The callbacks get the instance, not a buffer, so each call can choose another body target or
    // cc without setting these options again.
    curl_easy_setopt(h, CURLOPT_WRITEDATA, si);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, si);
    // libcurl leaves the progress callback uncalled unless this is 0.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    return si;
}

// The pool's destroy callback, the counterpart of instance_create. The handle goes first because
// it still points at the header list.
void instance_free(resource_t r) {
    auto *si = static_cast<service_instance_t *>(r);
    if (si == nullptr) return;
    curl_easy_cleanup(static_cast<CURL *>(si->handle));
    curl_slist_free_all(static_cast<curl_slist *>(si->headers));
    vbuf_freeptr(&si->respbuf);
    free(si);
}

// Used both to create the pool and to remove it, so the two names have to stay equal.
std::string pool_name(const char *name) {
    // Its own name space: a database profile of the same name keeps its pool.
    return std::string("service ") + name;
}

// --- one request -----------------------------------------------------------------

void service_log(service_t *s, connectorchild_t *cc, const std::string &text) {
    // With a connector instance the line starts with its nameno, which tells apart the calls of
    // several threads in one service log.
    if (cc != nullptr && cc->nameno != nullptr)
        xlog_cb2(nullptr, nullptr, vbuf_notnull(&s->name), LOGS | XLOG_INFO, "%s %s\n", cc->nameno,
                 text.c_str());
    else
        xlog_cb2(nullptr, nullptr, vbuf_notnull(&s->name), LOGS | XLOG_INFO, "%s\n", text.c_str());
}

// Carries one call through url_perform's untyped argument: the inputs, and the outcome in res and
// reached. It lives on the stack of service_perform2.
struct perform_data_t {
    // The result when no address is tried at all, since perform_with_url, which overwrites it,
    // then never runs.
    int res = CURLE_OPERATION_TIMEDOUT;
    service_instance_t *si = nullptr;
    connectorchild_t *cc = nullptr;
    const char *action = nullptr;
    const char *url_args = nullptr;
    const vbuf_t *postdata = nullptr;
    vbuf_t *respbuf = nullptr;
    int reached = 0;  // some address received request bytes
};

// Sends one request to one address on a handle the caller has to itself, and logs request and
// outcome. Returns 0 for a 2xx status, the positive libcurl code when the transfer failed, or the
// negated status: 302 gives -302, 503 gives -503.
int instance_perform(service_instance_t *si, perform_data_t *d, const url_t *endpoint,
                     const std::string &target) {
    service_t *s = si->service;
    auto *h = static_cast<CURL *>(si->handle);
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    const std::string shown = httpclient_masked_url(endpoint, target);
    std::string text;
    const char *method = d->postdata != nullptr ? "POST" : "GET";
    if (d->postdata != nullptr) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl keeps only the pointer to the body, so postdata must stay unchanged until
        // curl_easy_perform returns. The explicit size on the next line lets a body contain NUL
        // bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, vbuf_notnull(d->postdata));
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(vbuf_length(d->postdata)));
        text = "POST " + shown + " POSTDATA:" +
               httpclient_masked_json(vbuf_notnull(d->postdata), vbuf_length(d->postdata));
    } else {
        // Handles are reused, so a GET has to undo the POST an earlier call may have set.
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        text = "GET " + shown;
    }
    service_log(s, d->cc, text);
    si->target = d->respbuf != nullptr ? d->respbuf : &si->respbuf;
    // Emptied for each address, so the rest of a failed try does not end up in front of the next
    // answer.
    vbuf_init(si->target);
    si->overflow = 0;
    si->cc = d->cc;
    profiling_t prof;
    // Asked once and kept, so that profiling_complete runs only on a prof that was started, even
    // if the setting changes during the transfer.
    const bool profiling = profiling_is_enabled() != 0;
    if (profiling) profiling_start(&prof);
    const CURLcode rc = curl_easy_perform(h);
    // The handle goes back to the pool and must not keep pointing at an instance that may end
    // before the next call.
    si->cc = nullptr;
    long sent = 0;
    // Only ever set, not cleared: if one address took the request and a later one could not be
    // reached, the call still counts as reached. A failed transfer counts too, as its bytes may
    // have arrived.
    if (curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0) d->reached = 1;
    int result = 0;
    long status = 0;
    if (rc != CURLE_OK) {
        result = rc;
        text = "CURL_CODE:" + std::to_string(static_cast<int>(rc));
    } else {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        text = "HTTP_STATUS:" + std::to_string(status);
        result = (status >= 200 && status < 300) ? 0 : -static_cast<int>(status);
    }
    // Also runs after a failed transfer, so a partly received body is logged as well.
    if (vbuf_length(si->target) > 0)
        text += " RESPONSE:" +
                httpclient_masked_json(vbuf_notnull(si->target), vbuf_length(si->target));
    service_log(s, d->cc, text);
    if (profiling) {
        std::string label =
            std::string("service ") + vbuf_notnull(&s->name) + " " + method + " " + shown;
        if (rc != CURLE_OK) {
            label += " failing with code " + std::to_string(static_cast<int>(rc));
            if (rc == CURLE_OPERATION_TIMEDOUT) label += " (timed out)";
            if (rc == CURLE_ABORTED_BY_CALLBACK) label += " (aborted)";
            if (rc == CURLE_COULDNT_CONNECT) label += " (could not connect)";
        } else {
            label += " returning HTTP status " + std::to_string(status);
        }
        vbuf_t *l = vbuf_createbuf(label.c_str());
        profiling_complete(&prof, l);
        vbuf_destroy(l);
    }
    return result;
}

// The callback url_perform runs for an address of the service. It joins scheme, address, action
// and arguments, and leaves the result in d->res, so the last address tried decides what the
// caller sees.
int perform_with_url(url_t *endpoint, void *arg) {
    auto *d = static_cast<perform_data_t *>(arg);
    service_t *s = d->si->service;
    std::string target = endpoint->ssl ? "https://" : "http://";
    std::string addr = vbuf_notnull(&endpoint->url);
    // The action brings its own slash: an address ending in "/api/" and the action "/qe/next" give
    // "/api/qe/next", not a double slash.
    if (!addr.empty() && addr.back() == '/') addr.pop_back();
    target += addr;
    target += d->action != nullptr ? d->action : "";
    if (d->url_args != nullptr) target += d->url_args;
    xlog(LOGS | XLOG_DEBUG2, m::ROUNDTRIP, "service_perform_with_url", vbuf_notnull(&s->name),
         httpclient_masked_url(endpoint, target).c_str(), static_cast<void *>(d->si),
         static_cast<void *>(d->cc));
    d->res = instance_perform(d->si, d, endpoint, target);
    return d->res;
}

// The caller must hold services_lock.
service_t *find_locked(const char *name) {
    if (services == nullptr || name == nullptr) return nullptr;
    for (service_t *s : *services)
        if (strcmp(vbuf_notnull(&s->name), name) == 0) return s;
    return nullptr;
}

struct create_ctx_t {
    int rc;
};

// Run for each SERVICE section. The URL is parsed before anything is touched, so a bad one leaves
// a service already registered under that name with its old URL and pool size.
void create_one(const char *name, conf_section_t *section, void *) {
    if (name == nullptr) return;
    vbuf_t *v = nullptr;
    dynconf3_section_get_string_value(section, CONF_SERVICE_URL, &v);
    const std::string address = vbuf_notnull(v);
    vbuf_destroy(v);
    const int instances =
        static_cast<int>(dynconf3_section_get_long_value(section, CONF_SERVICE_INSTANCES, 1));
    xlog(LOGS | XLOG_DEBUG2, m::REGISTER, "services_create_all", name,
         httpclient_masked_address(address).c_str(), instances, instances == 1 ? "" : "s");
    url_t *url = url_create_with(address.c_str(), URL_WARN_NONE);
    if (url == nullptr) {
        xlog(LOGS | XLOG_WARNING, m::BAD_URL, "services_create_all", name,
             httpclient_masked_address(address).c_str());
        return;
    }
    // Held from the look-up to the push_back, so two runs at once cannot add the same name twice.
    std::lock_guard<std::mutex> guard(services_lock);
    if (services == nullptr) services = new std::vector<service_t *>();
    if (service_t *s = find_locked(name)) {
        // A call in progress holds its own reference to the old URL and finishes with it; calls
        // that start later get the new one.
        refcounter_set(s->url, url, url_free_void);
        pool_resize(s->instances, instances);
        return;
    }
    // The zeroed memory also gives the starting state, without SERVICE_STATE_STOPPED.
    auto *s = static_cast<service_t *>(calloc(1, sizeof(service_t)));
    if (s == nullptr) abort();
    s->lock = mutex_create();
    vbuf_init0(&s->name);
    vbuf_append(&s->name, name);
    s->url = refcounter_create(url, url_free_void);
    s->instances =
        pool_create(pool_name(name).c_str(), instances, instance_create, s, instance_free);
    services->push_back(s);
}

service_t *credit_service_lookup(const char *name) {
    return service_find(name);
}

// Tells a refusal from a service that was not reached. REFUSED covers every failure after request
// bytes went out, a time-out while waiting for the answer included, since the service may have
// acted on the request.
int credit_service_post(service_t *service, const char *action, const vbuf_t *body) {
    int reached = 0;
    int rc = service_perform2(service, nullptr, action, nullptr, body, nullptr, &reached);
    if (rc == 0) return CREDIT_SERVICE_DONE;
    return reached != 0 ? CREDIT_SERVICE_REFUSED : CREDIT_SERVICE_UNREACHED;
}

}  // namespace

extern "C" {

void services_init(void) {
    httpclient_global_init();
    {
        std::lock_guard<std::mutex> guard(services_lock);
        if (services == nullptr) services = new std::vector<service_t *>();
    }
    // The store and credit code reach services through these two hooks; services_cleanup takes
    // them out again.
    db_set_service_lookup(credit_service_lookup);
    credits_set_service_post(credit_service_post);
}

int services_create_all(dynconf3_t *dc3) {
    httpclient_global_init();
    dynconf3_foreach_section(dc3, CONF_SECTION_SERVICE, create_one, nullptr);
    return 0;
}

service_t *service_find(const char *name) {
    std::lock_guard<std::mutex> guard(services_lock);
    return find_locked(name);
}

int service_perform(service_t *service, connectorchild_t *cc, const char *action,
                    const char *url_args, const vbuf_t *postdata, vbuf_t *respbuf) {
    return service_perform2(service, cc, action, url_args, postdata, respbuf, nullptr);
}

// Borrows a handle from the pool, takes a reference to the URL, lets url_perform run the request
// and gives both back. A null service returns before respbuf is cleared; every other failure
// leaves it empty or with what the last try received.
int service_perform2(service_t *service, connectorchild_t *cc, const char *action,
                     const char *url_args, const vbuf_t *postdata, vbuf_t *respbuf, int *reached) {
    if (reached != nullptr) *reached = 0;
    if (service == nullptr) return CURLE_OPERATION_TIMEDOUT;
    if (respbuf != nullptr) vbuf_init(respbuf);
    auto *si = static_cast<service_instance_t *>(pool_fetch(service->instances));
    if (si == nullptr) return CURLE_OPERATION_TIMEDOUT;  // stopped: no address tried
    perform_data_t d;
    d.si = si;
    d.cc = cc;
    d.action = action;
    d.url_args = url_args;
    d.postdata = postdata;
    d.respbuf = respbuf;
    void *payload = nullptr;
    // The reference keeps this URL alive for the whole call even if create_one replaces it
    // meanwhile.
    refobj_t *ref = refcounter_get(service->url, &payload);
    url_perform(static_cast<url_t *>(payload), perform_with_url, &d);
    refobj_release(ref);
    pool_release(service->instances, si);
    if (reached != nullptr) *reached = d.reached;
    return d.res;
}

void services_stop_all(void) {
    std::vector<service_t *> all;
    {
        std::lock_guard<std::mutex> guard(services_lock);
        if (services == nullptr || services->empty()) return;
        // The loop works on a copy, so services_lock is not held while a service's own lock is
        // taken.
        all = *services;
    }
    for (service_t *s : all) {
        xlog(LOGS | XLOG_DEBUG, m::STOP, "services_stop_all", vbuf_notnull(&s->name));
        mutex_lock(s->lock);
        // All pools are shrunk before any is cleared, so callers are turned away from every
        // service first.
        pool_resize(s->instances, 0);
        s->state = static_cast<thread_state_t>(s->state | SERVICE_STATE_STOPPED);
        mutex_unlock(s->lock);
    }
    // Idle handles go now; those in use go when their calls return them.
    for (service_t *s : all) pool_clear(s->instances);
    xlog(LOGS | XLOG_DEBUG, m::ALL_STOPPED, "services_stop_all");
}

// The list is detached under the lock, so service_find returns null from then on. The service_t
// objects are freed here at once, so no thread may still be inside a call or keep a service
// pointer.
void services_cleanup(void) {
    std::vector<service_t *> *all = nullptr;
    {
        std::lock_guard<std::mutex> guard(services_lock);
        all = services;
        services = nullptr;
    }
    db_set_service_lookup(nullptr);
    credits_set_service_post(nullptr);
    if (all == nullptr) return;
    for (service_t *s : *all) {
        // Retired: destroyed once every handle is back.
        pools_remove(pool_name(vbuf_notnull(&s->name)).c_str());
        refcounter_free(s->url);
        vbuf_freeptr(&s->name);
        mutex_destroy(s->lock);
        free(s);
    }
    delete all;
}

}  // extern "C"
