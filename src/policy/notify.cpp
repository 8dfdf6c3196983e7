// notify: see notify.h.
#include "policy/notify.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/timeutil.h"
#include "foundation/vbuftype.h"
#include "message/qsp.h"

namespace {

// The cast matters because isalnum on a negative char, which a byte above 127 can be, is
// undefined.
bool name_char(char c) {
    return isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

void notifier_release(void *p) {
    notifier_free(static_cast<notifier_t *>(p));
}

// Release callback of the outer pbuf: freeing the slots frees each type's list, whose own callback
// notifier_release then frees the notifiers.
void list_release(void *p) {
    pbuf_free(static_cast<pbuf_t *>(p));
}

// The alert thread: routes the posted alerts one after another.
class alert_thread {
public:
    // The lock is dropped before join because run() must take it again to see stop_. An alert
    // already being routed is finished first. Whatever is still queued goes to drop_, without the
    // lock, since the worker has ended by then.
    ~alert_thread() {
        std::unique_lock<std::mutex> g(lock_);
        stop_ = true;
        cv_.notify_all();
        g.unlock();
        if (thread_.joinable()) thread_.join();
        for (auto &a : queue_)
            if (drop_ != nullptr) drop_(a.first);
    }
    void set(void (*route)(QE *, const char *), void (*drop)(QE *)) {
        std::lock_guard<std::mutex> g(lock_);
        route_ = route;
        drop_ = drop;
    }
    // Takes qe over: it either goes to drop_ at once or waits in the queue. drop_ runs with lock_
    // held here, so it must not call back into this object.
    void post(QE *qe, const char *origin) {
        std::lock_guard<std::mutex> g(lock_);
        if (route_ == nullptr || stop_) {
            if (drop_ != nullptr) drop_(qe);
            return;
        }
        // origin is copied into the queue entry, so the caller's string need not outlive the call.
        queue_.emplace_back(qe, origin != nullptr ? origin : "");
        // The thread is started by the first accepted alert. It blocks on lock_ until this call
        // returns, so it finds the queue already filled.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        cv_.notify_all();
    }
    // An empty queue alone is not enough, because the alert being routed has already been popped;
    // busy_ covers that one. Calling this from the route function would wait forever, as busy_
    // stays set until route returns.
    void drain() {
        std::unique_lock<std::mutex> g(lock_);
        idle_.wait(g, [this] { return queue_.empty() && !busy_; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            cv_.wait(g, [this] { return stop_ || !queue_.empty(); });
            // Stop wins over a filled queue; the destructor disposes of the rest.
            if (stop_) return;
            auto a = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            // The pointer is copied under the lock, then called without it, so a slow route blocks
            // neither post() nor set(), and route may itself post further alerts.
            void (*route)(QE *, const char *) = route_;
            g.unlock();
            route(a.first, a.second.c_str());
            g.lock();
            busy_ = false;
            if (queue_.empty()) idle_.notify_all();
        }
    }

    std::mutex lock_;  // guards everything below
    // cv_ wakes the worker for new work or a stop; idle_ wakes drain() when the queue has run
    // empty.
    std::condition_variable cv_, idle_;
    std::deque<std::pair<QE *, std::string>> queue_;
    bool busy_ = false, stop_ = false;
    void (*route_)(QE *, const char *) = nullptr;
    void (*drop_)(QE *) = nullptr;
    std::thread thread_;
};

// The single instance is built on first use and destroyed at program exit, which is when its
// destructor stops and joins the thread.
alert_thread &alerts() {
    static alert_thread t;
    return t;
}

}  // namespace

extern "C" {

// A character-by-character state machine for TYPE:interval:connector:destination, optionally
// followed by :name=value,name=value. For example "QUEUESIZE>100:5m:conn:dest" gives value 100,
// interval 300, connector "conn" and destination "dest". Errors free the half-built notifier and
// return null. The caller owns the result and releases it with notifier_free.
notifier_t *notifier_parse_from_str(const char *str) {
    const char *fn = "notifier_parse_from_str";
    if (str == nullptr) str = "";
    xlog(XLOG_DEBUG2, notify_msg::PARSE, fn, str);
    // The parentheses zero the plain members, so not_before starts at 0 and the first matching
    // event is due at once.
    auto *n = new notifier_t();
    n->lock = mutex_create();
    n->value = 0;
    int state = STATE_TYPE;
    long digits = 0;
    int unit = 1;
    const char *start = str;  // of the current field
    std::string optname;
    // Saturates instead of overflowing: once digits has reached 214748364 a further digit sets it
    // to INT_MAX, where it stays. So 2147483640 becomes 2147483647.
    auto add_digit = [&](char c) {
        digits = digits < INT_MAX / 10 ? digits * 10 + (c - '0') : INT_MAX;
    };
    // The terminating NUL goes through the switch like any other character, so that it can close
    // the last field; the loop ends after that.
    for (const char *p = str;; p++) {
        const char c = *p;
        const bool end = c == '\0';
        switch (state) {
            case STATE_TYPE:
                if (isalpha(static_cast<unsigned char>(c))) break;
                if (c == ':') {
                    std::string name(start, static_cast<size_t>(p - start));
                    if (name == "STATECHANGE")
                        n->type = NOTIFIER_STATE_CHANGE;
                    else if (name == "FLOOD")
                        n->type = NOTIFIER_FLOOD;
                    else if (name == "THROTTLE")
                        n->type = NOTIFIER_THROTTLE;
                    else {
                        xlog(XLOG_ERROR, notify_msg::UNKNOWN_TYPE, fn, static_cast<int>(p - start),
                             start);
                        return notifier_free(n), nullptr;
                    }
                    state = STATE_INTERVAL;
                    digits = 0;
                } else if (c == '>' &&
                           std::string(start, static_cast<size_t>(p - start + 1)) == "QUEUESIZE>") {
                    // The only type with a threshold, and it needs the '>': "QUEUESIZE:" ends up
                    // in the unknown type branch above.
                    n->type = NOTIFIER_QUEUE_SIZE_OVER;
                    state = STATE_TYPE_VALUE;
                    digits = 0;
                } else {
                    xlog(XLOG_ERROR, notify_msg::UNKNOWN_TYPE, fn,
                         static_cast<int>(p - start + (end ? 0 : 1)), start);
                    return notifier_free(n), nullptr;
                }
                break;
            case STATE_TYPE_VALUE:
                if (isdigit(static_cast<unsigned char>(c))) {
                    add_digit(c);
                } else if (c == ':') {
                    n->value = static_cast<int>(digits);
                    digits = 0;
                    state = STATE_INTERVAL;
                } else {
                    xlog(XLOG_ERROR, notify_msg::BAD_SEPARATOR, fn, c, str);
                    return notifier_free(n), nullptr;
                }
                break;
            case STATE_INTERVAL:
                if (isdigit(static_cast<unsigned char>(c))) {
                    add_digit(c);
                } else if (c == 'm' || c == 's') {
                    unit = c == 'm' ? 60 : 1;
                    state = STATE_INTERVAL_WAIT_FOR_SEPARATOR;
                } else if (c == ':') {
                    // Without a unit the number means seconds. Stepping back lets the next state
                    // read the same ':' and store the interval in one place.
                    unit = 1;
                    state = STATE_INTERVAL_WAIT_FOR_SEPARATOR;
                    p--;  // read again
                } else {
                    xlog(XLOG_ERROR, notify_msg::UNKNOWN_UNIT, fn, c, str);
                    return notifier_free(n), nullptr;
                }
                break;
            case STATE_INTERVAL_WAIT_FOR_SEPARATOR:
                if (c != ':') {
                    xlog(XLOG_ERROR, notify_msg::BAD_SEPARATOR, fn, c, str);
                    return notifier_free(n), nullptr;
                }
                // "5m" gives 5 * 60 = 300. The clamp keeps a saturated number of minutes within
                // int.
                n->interval = static_cast<int>(std::min<long>(digits * unit, INT_MAX));
                state = STATE_CONNECTOR;
                start = p + 1;
                break;
            case STATE_CONNECTOR:
                if (c == ':') {
                    n->connector.assign(start, static_cast<size_t>(p - start));
                    state = STATE_DESTADDR;
                    start = p + 1;
                }
                break;
            case STATE_DESTADDR:
                if (c == ':' || end) {
                    // The field ends at the first ':', so a destination cannot contain one.
                    n->destaddr.assign(start, static_cast<size_t>(p - start));
                    if (!end) state = STATE_OPTION_NAME;
                    start = p + 1;
                }
                break;
            case STATE_OPTION_NAME:
                if (name_char(c)) break;
                if (c == '=') {
                    optname.assign(start, static_cast<size_t>(p - start));
                    // The name must be a known key with a positive number that is not a system
                    // key; otherwise the whole value is refused.
                    const qsp_kwh_t *kwh = qsp_getkwh(optname.c_str());
                    if (optname.empty() || kwh == nullptr || kwh->key <= 0 ||
                        qsp_issystemkwh(kwh) != 0) {
                        xlog(XLOG_ERROR, notify_msg::BAD_OPTION, fn, optname.c_str());
                        return notifier_free(n), nullptr;
                    }
                    // The value is stored empty for now; STATE_OPTION_VALUE fills in this last
                    // element, which therefore exists whenever that state is reached.
                    n->options.emplace_back(kwh->key, std::string());
                    state = STATE_OPTION_VALUE;
                    start = p + 1;
                } else if (!end) {
                    xlog(XLOG_ERROR, notify_msg::BAD_OPTION_CHAR, fn, c, str);
                    return notifier_free(n), nullptr;
                }
                break;
            case STATE_OPTION_VALUE:
                if (c == ',' || end) {
                    n->options.back().second.assign(start, static_cast<size_t>(p - start));
                    state = STATE_OPTION_NAME;
                    start = p + 1;
                    // At the end of the text the state goes back to VALUE, which the final check
                    // accepts. A trailing ',' or ':' leaves the state at OPTION_NAME instead and
                    // is refused there.
                    if (end) state = STATE_OPTION_VALUE;
                }
                break;
        }
        if (end) break;
    }
    // A destination is required: an alert to nobody is no alert.
    if ((state != STATE_DESTADDR && state != STATE_OPTION_VALUE) || n->destaddr.empty()) {
        xlog(XLOG_ERROR, notify_msg::MISSING_FIELDS, fn, str);
        return notifier_free(n), nullptr;
    }
    xlog(XLOG_DEBUG2, notify_msg::VALID, fn, static_cast<void *>(n), n->type, n->value, n->interval,
         n->connector.c_str(), n->destaddr.c_str());
    return n;
}

void notifier_free(notifier_t *n) {
    if (n == nullptr) return;
    mutex_destroy(n->lock);
    delete n;
}

pbuf_t *notifier_create_from_list(pbuf_t *values) {
    const int count = pbuf_size(values);
    if (count == 0) return nullptr;
    xlog(XLOG_DEBUG2, notify_msg::CREATING, __func__, count, count == 1 ? "" : "s");
    pbuf_t *lists = pbuf_create(NOTIFIER_TYPES, 0, list_release);
    // Every slot is filled with null first, so that a type can be used directly as an index below.
    for (int i = 0; i < NOTIFIER_TYPES; i++) pbuf_append(lists, nullptr);
    for (int i = 0; i < count; i++) {
        notifier_t *n =
            notifier_parse_from_str(vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(values, i))));
        // One bad value discards everything; freeing the outer pbuf also frees the notifiers
        // parsed so far.
        if (n == nullptr) {
            pbuf_free(lists);
            return nullptr;
        }
        auto *list = static_cast<pbuf_t *>(pbuf_getat(lists, n->type));
        if (list == nullptr) {
            list = pbuf_create(2, 0, notifier_release);
            pbuf_putat(lists, n->type, list);
        }
        pbuf_append(list, n);
    }
    return lists;
}

// The returned list still belongs to notifiers and must not be freed by the caller.
pbuf_t *notifier_list(const pbuf_t *notifiers, int type) {
    if (notifiers == nullptr || type < 0 || type >= pbuf_size(notifiers)) return nullptr;
    return static_cast<pbuf_t *>(pbuf_getat(notifiers, type));
}

int notifier_count(const pbuf_t *notifiers, int type) {
    return pbuf_size(notifier_list(notifiers, type));
}

void notify_fire(const pbuf_t *notifiers, int type, long size,
                 void (*alert)(const notifier_t *n, void *arg), void *arg) {
    pbuf_t *list = notifier_list(notifiers, type);
    if (list == nullptr || alert == nullptr) return;
    struct timeval now;
    time_t secs = 0;
    long usecs = 0;
    // One time is taken for the whole pass, so all notifiers are judged against the same moment.
    xgettime2(&secs, &usecs);
    tv_assign2(&now, static_cast<long>(secs), usecs);
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *n = static_cast<notifier_t *>(pbuf_getat(list, i));
        mutex_lock(n->lock);
        // Both comparisons are strict. An alert at 1000.0 s with interval 300 allows the next one
        // only after 1300.0, and a value of 100 needs a size of at least 101. A size that is too
        // small does not use up the interval.
        bool due = tv_compare(&n->not_before, &now) < 0 &&
                   (type != NOTIFIER_QUEUE_SIZE_OVER || size > n->value);
        if (due) {
            // Moved on under the same lock as the check, so of two threads firing at once only one
            // finds the notifier due.
            n->not_before = now;
            n->not_before.tv_sec += n->interval;
        }
        mutex_unlock(n->lock);
        if (due) alert(n, arg);
    }
}

void notify_post(QE *qe, const char *origin) {
    if (qe != nullptr) alerts().post(qe, origin);
}

void notify_set_router(void (*route)(QE *qe, const char *origin), void (*drop)(QE *qe)) {
    alerts().set(route, drop);
}

void notify_drain(void) {
    alerts().drain();
}

}  // extern "C"
