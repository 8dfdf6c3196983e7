// retry: see retry.h.
#include "core/send/retry.h"
#include "core/connector/upcalls.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "core/connector/connlog.h"
#include "message/message.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "config/confreader.h"
#include "foundation/dns.h"
#include "foundation/log.h"
#include "foundation/strutil.h"
#include "foundation/tcp.h"
#include "foundation/timeutil.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
// Command range, error range and retry time are required. Connects, longest sleep, hold delay and
// flags may follow in that order and stay 0 when left out.
constexpr int MIN_FIELDS = 3;
// Caps only the count that is logged; fields beyond the seventh are ignored.
constexpr int MAX_FIELDS = 7;

const char *nameno(connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

bool is_mx(connector_t *c) {
    return c != nullptr && (connector_getflags(c, 0) & CONNECTOR_F0_MXLOOKUP) != 0;
}

// Rules come from malloc, so the list needs a destructor that pairs with it.
void free_rule(void *rule) {
    free(rule);
}

// A whole decimal integer (optionally signed); false for anything else.
bool parse_int(std::string_view field, int *out) {
    // Eleven characters are enough for "-2147483648", the longest value that fits an int.
    if (field.empty() || field.size() > 11) return false;
    std::string s(field);
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an older error would otherwise
    // reject a good number.
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    // Where long has 64 bits strtol accepts more than an int holds, hence the explicit range. A
    // tail such as the x in "12x" also fails.
    if (errno != 0 || end == s.c_str() || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// "*" or a range read with automatic base; false for an empty field.
bool parse_range(std::string_view field, int *low, int *high, bool *any) {
    if (field.empty()) return false;
    // The zero bounds have no meaning of their own here: the caller turns *any into a flag that
    // skips the range check. *any is written only in this case, so it must start out false.
    if (field == "*") {
        *any = true;
        *low = *high = 0;
        return true;
    }
    std::string s(field);
    xparse_range(s.c_str(), low, high);
    return true;
}

int rule_matches(const void *item, const void *key) {
    return connector_match_retryinfo(static_cast<const retryinfo_t *>(item),
                                     static_cast<const retryinfo_t *>(key))
               ? 1
               : 0;
}

// ctx is the address of the list pointer, not the list, because the first valid line creates the
// list.
int load_line_cb(void *ctx, vbuf_t *line) {
    return connector_retryscheme_load_line(static_cast<list_t **>(ctx), vbuf_notnull(line));
}

// Whole seconds of the exact monotonic clock: the session loops compare
// maxfailedtime with their snapshot of that clock. The coarse one lags it by
// up to a tick, so a rest counted from it just after a second began could
// be over the moment it was set.
int mono_secs() {
    struct timespec ts;
    return static_cast<int>(get_timing_secs(&ts));
}

// The clock of every hold-until time: the system wall clock without
// TIME_OFFSET (the queue's selection compares the same clock).
struct timeval hold_clock() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv;
}

// holduntil = max(holduntil, until). Caller must not hold reroutelock.
void hold_connector_until(connector_t *c, const struct timeval &until) {
    mutex_lock(c->reroutelock);
    // A hold can only be extended. If the connector is held until second 100, a pause that ends at
    // 70 changes nothing.
    if (timercmp(&until, &c->holduntil, >)) c->holduntil = until;
    mutex_unlock(c->reroutelock);
}

}  // namespace

extern "C" {

// --- schemes ------------------------------------------------------------------------

int connector_retryscheme_load_line(list_t **list, const char *line) {
    // Turns one line into a rule. A line that fails any check returns -1 before the list is
    // created or touched, so rules loaded earlier stay intact.
    if (list == nullptr || line == nullptr) return -1;
    std::vector<std::string_view> fields;
    std::string_view rest(line);
    // Splits at runs of blanks and tabs. The pieces are views into line, so text is copied later
    // only where a parser needs a terminated string.
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(" \t");
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (fields.size() < MIN_FIELDS) return -1;
    if (fields[0].size() > RETRYSCHEME_FIELD_MAX || fields[1].size() > RETRYSCHEME_FIELD_MAX)
        return -1;
    retryinfo_t r;
    memset(&r, 0, sizeof r);
    r.level = 1;
    std::string_view cmd = fields[0];
    // A leading C selects level 0, a leading M or no letter level 1. "C* * 60 3 300" is a level 0
    // rule for any command and error with retry time 60, 3 connects and longest sleep 300. A bare
    // "C" leaves an empty range and is refused.
    if (cmd.front() == 'C') {
        r.level = 0;
        cmd.remove_prefix(1);
    } else if (cmd.front() == 'M') {
        cmd.remove_prefix(1);
    }
    bool anycmd = false, anyerr = false;
    if (!parse_range(cmd, &r.command_low, &r.command_high, &anycmd)) return -1;
    if (!parse_range(fields[1], &r.error_low, &r.error_high, &anyerr)) return -1;
    if (!parse_int(fields[2], &r.retrytime)) return -1;
    if (fields.size() > 3 && !parse_int(fields[3], &r.connects)) return -1;
    if (fields.size() > 4 && !parse_int(fields[4], &r.maxsleep)) return -1;
    if (fields.size() > 5) {
        std::string hd(fields[5]);
        if (tv_parse(&r.holddelay, hd.c_str()) == 0) return -1;
    }
    if (fields.size() > 6 && !parse_int(fields[6], &r.flags)) return -1;
    // Must follow the parsing of the flags field, which overwrites r.flags and would wipe out
    // these bits.
    if (anyerr) r.flags |= RETRY_FLAG_ANY_ERROR;
    if (anycmd) r.flags |= RETRY_FLAG_ANY_COMMAND;
    int nargs = fields.size() > MAX_FIELDS ? MAX_FIELDS : static_cast<int>(fields.size());
    xlog(LOGC | XLOG_DEBUG, retry_msg::GOT_ARGS, "connector_retryscheme_load_line", nargs, r.level,
         r.command_low, r.command_high, r.error_low, r.error_high, r.retrytime, r.connects,
         r.maxsleep, static_cast<long>(r.holddelay.tv_sec), static_cast<long>(r.holddelay.tv_usec),
         r.flags);
    // Created with the first accepted rule, so a scheme without valid lines leaves the pointer
    // null.
    if (*list == nullptr) *list = list_create(LISTTYPE_LL, nullptr, free_rule);
    auto *rule = static_cast<retryinfo_t *>(malloc(sizeof(retryinfo_t)));
    if (rule == nullptr) abort();
    *rule = r;
    list_insertx(*list, rule);
    return 0;
}

int connector_retryscheme_load(const char *name, list_t **list) {
    if (name == nullptr || list == nullptr) return -1;
    config_reader_t reader;
    config_reader_init(&reader, load_line_cb, 0);
    // The list address travels through the reader to load_line_cb, so the rules of this scheme
    // join those already in *list.
    int rc = config_reader_read(&reader, name, list);
    xlog(LOGC | XLOG_DEBUG, retry_msg::LOADING_ENDED, "connector_retryscheme_load", name, rc);
    return rc;
}

list_t *connector_retryscheme_loadlist(const pbuf_t *namelist) {
    list_t *list = nullptr;
    for (int i = 0; i < pbuf_size(namelist); i++) {
        auto *name = static_cast<const char *>(pbuf_getat(namelist, i));
        // The result is not checked: a scheme that fails to load does not stop the ones after it.
        // All names fill the same list, which stays null if no rule was accepted.
        if (name != nullptr) connector_retryscheme_load(name, &list);
    }
    return list;
}

void connector_retryscheme_destroy(list_t *list) {
    if (list != nullptr) list_destroy(list);
}

bool connector_match_retryinfo(const retryinfo_t *rule, const retryinfo_t *key) {
    // The level must be equal even for a rule that accepts any command and any error.
    if (rule == nullptr || key == nullptr || rule->level != key->level) return false;
    // Only the low bounds of the key are compared, since connector_find_retryinfo sets low and
    // high to the same value. A rule for 500 to 599 matches 550, both ends included.
    if ((rule->flags & RETRY_FLAG_ANY_COMMAND) == 0 &&
        (key->command_low < rule->command_low || key->command_low > rule->command_high))
        return false;
    if ((rule->flags & RETRY_FLAG_ANY_ERROR) == 0 &&
        (key->error_low < rule->error_low || key->error_low > rule->error_high))
        return false;
    return true;
}

const retryinfo_t *connector_find_retryinfo(list_t *list, int level, int command, int error) {
    if (list == nullptr) return nullptr;
    retryinfo_t key;
    memset(&key, 0, sizeof key);
    key.level = level;
    key.command_low = key.command_high = command;
    key.error_low = key.error_high = error;
    // The result points into the list and is valid only as long as the list is; copy the values to
    // keep them.
    return static_cast<const retryinfo_t *>(list_search(list, rule_matches, &key));
}

// --- failure handling -----------------------------------------------------------------

}  // extern "C"

namespace {

// The instance's retry values for a failure under the connector's current
// settings (its first matching rule, else its RETRYTIME, MAXFAILEDCONNECTS
// and MAXFAILEDSLEEP adjusted by the driver), set under retrylock.
retry_values_t evaluate_retries(connectorchild_t *cc, int level, int command_id,
                                int command_status) {
    connector_t *c = cc->connector;
    const bool mx = is_mx(c);
    // Without a rule, a level 0 failure is retried and puts the blame on the domain (MX) or the
    // connection. A level 1 failure gets no flags, so its message is not retried unless the
    // driver's hook below sets some.
    int defflags = level == 0 ? (mx ? RETRY_FLAG_RETRY | RETRY_FLAG_PAUSE_DOMAIN
                                    : RETRY_FLAG_RETRY | RETRY_FLAG_CONNECTION)
                              : 0;
    // Held until the function returns, because rule points into the retryscheme of these settings.
    connector_settings_ref cs(c);
    const retryinfo_t *rule =
        cs ? connector_find_retryinfo(cs->retryscheme, level, command_id, command_status) : nullptr;
    retry_values_t v{};
    mutex_lock(cc->retrylock);
    // Remembered so that connector_reload_retries can evaluate the same failure again under
    // changed settings.
    cc->lastlevel = level;
    cc->lastcommand = command_id;
    cc->lasterror = command_status;
    if (rule != nullptr) {
        cc->retrytime = rule->retrytime;
        cc->maxfailedconnects = rule->connects;
        cc->maxfailedsleep = rule->maxsleep;
        cc->holddelay = rule->holddelay;
        cc->retryflags = rule->flags;
        xlog(LOGC | XLOG_DEBUG, retry_msg::USING, "connector_update_retries", nameno(cc),
             rule->command_low, rule->command_high, level, rule->error_low, rule->error_high,
             static_cast<long>(rule->holddelay.tv_sec), static_cast<long>(rule->holddelay.tv_usec),
             rule->flags);
    } else {
        cc->retrytime = cs ? cs->retrytime : 0;
        cc->maxfailedconnects = cs ? cs->maxfailedconnects : 0;
        cc->maxfailedsleep = cs ? cs->maxfailedsleep : 0;
        // Without a rule the hold delay equals the retry time, with no fraction.
        cc->holddelay.tv_sec = cc->retrytime;
        cc->holddelay.tv_usec = 0;
        cc->retryflags = defflags;
        // The driver adjusts the values in place, under the same lock.
        if (cs && cs->hooks.func_update_retries != nullptr)
            cs->hooks.func_update_retries(cc, level, command_id, command_status);
        else
            xlog(LOGC | XLOG_DEBUG, retry_msg::USING_DEFAULT, "connector_update_retries",
                 nameno(cc), command_id, command_id, level, command_status, command_status,
                 cc->retryflags);
    }
    // Copied before the lock is released, so the caller acts on the values of its own failure even
    // if another one replaces them right after.
    v = {cc->retryflags, cc->retrytime, cc->maxfailedconnects, cc->maxfailedsleep, cc->holddelay};
    mutex_unlock(cc->retrylock);
    return v;
}

// connector_update_retries; hold false leaves the connector's hold alone (a
// failure of a URL the message carried says nothing about the peer).
retry_values_t update_retries(connectorchild_t *cc, int level, int command_id, int command_status,
                              bool hold) {
    connector_t *c = cc->connector;
    xlog(LOGC | XLOG_DEBUG2, retry_msg::UPDATE_ENTER, "connector_update_retries", nameno(cc), level,
         command_id, command_status, cc_getproxystate(cc));
    const retry_values_t v = evaluate_retries(cc, level, command_id, command_status);
    connector_settings_ref cs(c);
    if (!is_mx(c)) {
        bool positive = v.holddelay.tv_sec > 0 || v.holddelay.tv_usec > 0;
        // Only a level 0 failure of an outgoing connector with a positive delay holds the whole
        // connector; a level 1 failure leaves other messages free to go.
        if (hold && positive && cs && cs->type == CONNECTOR_TYPE_OUTGOING && level == 0) {
            struct timeval until = hold_clock();
            tv_add(&until, &v.holddelay);
            hold_connector_until(c, until);
        }
    } else if ((v.flags & RETRY_FLAG_PAUSE_DOMAIN) != 0 && cc->domaininfo != nullptr) {
        dns_pause(cc->domaininfo);
    }
    return v;
}

// retryornotbusy with the values of the failure that gives the entry back.
void give_back(QE *qe, connectorchild_t *cc, const retry_values_t &v) {
    connector_t *c = cc->connector;
    xlog(LOGC | XLOG_DEBUG2, retry_msg::NOTBUSY, "retryornotbusy", nameno(cc), qe_id_s(qe),
         qe->flags, connector_getflags(c, 0), v.flags);
    // Comes first on both paths, before the entry is queued again.
    cc_withdraw_qe(cc, qe);
    // These entries wait for the hold delay: the failed domain is paused, or the entry is tied to
    // a proxy or to a URL of its own. Others go back without a delay of their own, since the hold
    // on the connector already slows them down.
    if ((is_mx(c) && (v.flags & RETRY_FLAG_PAUSE_DOMAIN) != 0) ||
        (qe->flags & QE_FLAG_PROXY) != 0 || qe->url != nullptr) {
        connector_retryqe_delay(cc, qe, &v.holddelay);
    } else {
        // The connection was busy or broken; the message did not fail.
        connector_unmerge(cc, qe);
        connector_addqe(c, qe);
    }
}

}  // namespace

extern "C" {

void connector_update_retries(connectorchild_t *cc, int level, int command_id, int command_status) {
    if (cc == nullptr) return;
    // The command and error given here pick the rule; true lets a level 0 failure hold the
    // connector.
    update_retries(cc, level, command_id, command_status, true);
}

void connector_reload_retries(connectorchild_t *cc) {
    if (cc == nullptr) return;
    mutex_lock(cc->retrylock);
    const int level = cc->lastlevel, command = cc->lastcommand, error = cc->lasterror;
    // Released before evaluate_retries, which takes the same lock.
    mutex_unlock(cc->retrylock);
    // Refreshes only the stored values. Unlike update_retries it neither holds the connector nor
    // pauses a domain, as no new failure has happened.
    evaluate_retries(cc, level, command, error);
}

retry_values_t cc_retry_values(connectorchild_t *cc) {
    retry_values_t v{};
    if (cc == nullptr) return v;
    // The fields are written as a set under this lock, so reading them without it could mix the
    // values of two failures.
    mutex_lock(cc->retrylock);
    v = {cc->retryflags, cc->retrytime, cc->maxfailedconnects, cc->maxfailedsleep, cc->holddelay};
    mutex_unlock(cc->retrylock);
    return v;
}

// Handles the failure of one message, at level 1. The entry is either ended or put back in the
// queue, so the caller must not use qe afterwards. The connection or domain is dealt with after
// that, if the flags ask for it.
int connector_retry_or_terminate(connectorchild_t *cc, QE *qe, int operation, int event,
                                 int event_flags, int status, const char *errbuf) {
    if (cc == nullptr || qe == nullptr) return 0;
    xlog(LOGC | XLOG_DEBUG2, retry_msg::RT_ENTER, "connector_retry_or_terminate", nameno(cc),
         qe_id_s(qe), operation, event, status);
    // The operation is matched against the command ranges of the rules and the status against the
    // error ranges.
    const retry_values_t v = update_retries(cc, 1, operation, status, true);
    const int flags = v.flags;
    xlog(LOGC | XLOG_DEBUG2, retry_msg::RT_FLAGS, "connector_retry_or_terminate", nameno(cc),
         qe_id_s(qe), flags);
    // Stored while the entry is still ours, so the reason stays with it whether it ends or is
    // tried again.
    if (status > 0) qe_option_replaceint(qe, QSP_KW_REASON, status);
    if (errbuf != nullptr && *errbuf != '\0') qe_option_replace(qe, QSP_KW_REASONTEXT, errbuf);
    // Copied: errbuf may live in the entry that the next steps give away.
    std::string err = errbuf != nullptr ? errbuf : "";
    const char *eb = errbuf != nullptr ? err.c_str() : nullptr;
    // An entry marked as proxied is ended here even when the rule allows a retry.
    if ((flags & RETRY_FLAG_RETRY) == 0 || (qe->flags & QE_FLAG_PROXY) != 0) {
        connector_terminateqe2(cc, qe, event, 0, QSP_STATUS_FAILED, status, eb);
    } else {
        connector_log_qe(cc, static_cast<connector_event_t>(event), qe,
                         logdata_create2(0, status, eb));
        // No record of the entry may outlive its requeueing.
        cc_withdraw_qe(cc, qe);
        connector_retryqe_delay(cc, qe, &v.holddelay);
    }
    // Comes after the entry has been handed on, so closing the connection cannot involve it. The 0
    // returned here and for a paused domain means the follow-up is already done.
    if ((flags & RETRY_FLAG_CONNECTION) != 0) {
        connector_handle_failed(cc, event, event_flags, status);
        return 0;
    }
    if ((flags & RETRY_FLAG_PAUSE_DOMAIN) != 0) {
        dns_pause(cc->domaininfo);
        return 0;
    }
    // Reached only if neither the connection nor the domain flag is set. This can also be 0, for
    // instance at level 1 without a rule.
    return flags;
}

void connector_update_and_fail(connectorchild_t *cc, QE *qe, int level, int event, int flags,
                               int status) {
    if (cc == nullptr) return;
    // The event doubles as the command number when rules are searched. A failure of a message's
    // own URL passes hold as false, so the connector stays open for others.
    const retry_values_t v =
        update_retries(cc, level, event, status, (flags & EVENT_FLAG_MESSAGE_URL) == 0);
    if (qe != nullptr) {
        // The entry stops being the current one and goes back to the queue before
        // connector_handle_failed closes the connection.
        connector_clearcurrent(cc, qe);
        give_back(qe, cc, v);
    }
    connector_handle_failed(cc, event, flags, status);
}

void retryornotbusy(QE *qe, connectorchild_t *cc) {
    if (qe == nullptr || cc == nullptr) return;
    // No new failure is evaluated; the values stored by the last one decide how the entry returns.
    give_back(qe, cc, cc_retry_values(cc));
}

void message_retryornotbusy(message_t *message, connectorchild_t *cc) {
    if (message == nullptr || message->qe == nullptr) return;
    QE *qe = message->qe;
    // The message lets go of the entry first, so it no longer refers to one that the queue may
    // pass on.
    message->qe = nullptr;
    retryornotbusy(qe, cc);
}

void connector_handle_failed(connectorchild_t *cc, int event, int event_flags, int rc) {
    if (cc == nullptr) return;
    connector_t *c = cc->connector;
    xlog(LOGC | XLOG_DEBUG, retry_msg::HANDLE_FAILED, "connector_handle_failed", nameno(cc), event,
         event_flags, rc, cc_getproxystate(cc), 0);
    // On the reader thread the failure is only marked. Closing, counting and pausing below are
    // left out there.
    if (cc_is_reader_thread(cc) != 0) {
        xlog(LOGC | XLOG_DEBUG, retry_msg::OOPS_READER, "connector_handle_failed", nameno(cc));
        connector_mark_fail(cc, nullptr, 0, event, rc);
        return;
    }
    domaininfo_t *domain = cc->domaininfo;
    // Send and receive failures are not logged here, nor are attempts that the caller has flagged
    // as logged, which avoids a second record.
    if (event != CONNECTOR_EVENT_SEND && event != CONNECTOR_EVENT_RECEIVE &&
        (event_flags & EVENT_FLAG_ATTEMPTS_LOGGED) == 0)
        connector_log(XLOG_ERROR, static_cast<connector_event_t>(event), cc,
                      logdata_create2(0, rc, domain != nullptr ? domain->domainname : ""));
    // A result of 0 ends the handling here: the connection is not closed, the failure is not
    // counted and no pause is set.
    if (error_filter(cc->error_limit, get_timing_secs(nullptr)) == 0) {
        xlog(LOGC | XLOG_DEBUG, retry_msg::ERROR_LIMIT, "connector_handle_failed", nameno(cc));
        return;
    }
    // From this proxy state on the proxy service does the disconnecting, if it is installed, and
    // the steps below are skipped.
    if (cc_getproxystate(cc) >= PROXY_CONNECTING) {
        if (connector_services.proxy_disconnect_me != nullptr)
            connector_services.proxy_disconnect_me(cc);
        return;
    }
    // The address that failed, before the close forgets it.
    vorn_ipaddr_t failed;
    // Cleared and given an empty name buffer before the copy. That buffer is freed on both ways
    // out below.
    memset(&failed, 0, sizeof failed);
    vbuf_init0(&failed.name);
    ipaddr_copy(&failed, &cc->inaddr);
    int type = 0;
    {
        // The inner block drops the settings reference before the connection is closed; only the
        // type is still needed.
        connector_settings_ref cs(c);
        type = cs ? cs->type : 0;
    }
    connector_gentleclose(cc);
    // An incoming connection is not reopened from this side, so there is nothing to count or
    // pause.
    if (type == CONNECTOR_TYPE_INCOMING) {
        vbuf_freeptr(&failed.name);
        return;
    }
    const retry_values_t v = cc_retry_values(cc);
    // Only the address that failed leaves the domain's results; the other addresses found for the
    // domain remain.
    if ((v.flags & RETRY_FLAG_PAUSE_DOMAIN) != 0) {
        char addr[INET6_ADDRSTRLEN + 8] = "";
        if (failed.addrlen > 0)
            xinet_ntoa(reinterpret_cast<const sockaddr *>(&failed.addr), addr, sizeof addr);
        xlog(LOGC | XLOG_DEBUG2, retry_msg::FAILING_DOMAIN, "connector_handle_failed", nameno(cc),
             domain != nullptr ? domain->domainname : retry_msg::NONE, addr);
        if (domain != nullptr) domain_remove_result(domain, &failed);
    }
    vbuf_freeptr(&failed.name);
    // Failures that are not the connection's fault, or that come from a URL in the message, do not
    // count towards the limit.
    if ((v.flags & RETRY_FLAG_CONNECTION) == 0 || (event_flags & EVENT_FLAG_MESSAGE_URL) != 0)
        return;
    cc->failedconnects++;
    xlog(LOGC | XLOG_DEBUG2, retry_msg::FAILEDCONNECTS, "connector_handle_failed", nameno(cc),
         cc->failedconnects, v.maxfailedconnects);
    cc_setstate(cc, ZUVTHREADSTATE_ERROR);
    // With a limit of 3, the first two failures pause for the retry time and the third goes to
    // connector_handle_maxfailed. A limit below 1 is never reached, so each failure just pauses.
    if (v.maxfailedconnects < 1 || cc->failedconnects < v.maxfailedconnects)
        connector_pause(cc, v.retrytime);
    else
        connector_handle_maxfailed(cc);
}

void connector_handle_maxfailed(connectorchild_t *cc) {
    if (cc == nullptr) return;
    // Starts the count afresh, so after the long sleep the connector gets its full number of
    // attempts again.
    cc->failedconnects = 0;
    connector_disconnect(cc);
    // Set after the disconnect so that the error state is the one that remains; connector_blocked
    // turns it back to idle when the hold is over.
    cc_setstate(cc, ZUVTHREADSTATE_ERROR);
    const int sleep = cc_retry_values(cc).maxfailedsleep;
    char reason[128];
    snprintf(reason, sizeof reason, retry_msg::MAXFAIL_REASON, sleep);
    connector_log(XLOG_ERROR, CONNECTOR_EVENT_MAXFAIL, cc, logdata_create2(0, 0, reason));
    // The waiting queue is offered for rerouting before the long pause starts.
    connector_reroute_queue(cc->connector, 0);
    connector_pause(cc, sleep);
}

// Does not sleep; it records the end of the pause on two clocks. maxfailedtime is monotonic and
// belongs to this instance, while the hold uses wall time and sits on the connector, so every
// instance of that connector waits for it. A length of 0 adds no further hold.
void connector_pause(connectorchild_t *cc, int length) {
    if (cc == nullptr) return;
    int now = mono_secs();
    cc->maxfailedtime = now + length;
    struct timeval until = hold_clock();
    until.tv_sec += length;
    hold_connector_until(cc->connector, until);
}

// Returns 0 when the connector may work, or 1 after a short wait. The caller is expected to ask
// again rather than treat 1 as the end of the hold.
int connector_blocked(connectorchild_t *cc, const struct timeval *now) {
    if (cc == nullptr) return 0;
    connector_checkrefresh(cc, 0);
    struct timeval t;
    if (now == nullptr) {
        t = hold_clock();
        now = &t;
    }
    connector_t *c = cc->connector;
    mutex_lock(c->reroutelock);
    // A hold that ends exactly now counts as over.
    bool over = !timercmp(now, &c->holduntil, <);
    struct timeval left = {0, 0};
    // Worked out under the same lock as the test, so another thread cannot move holduntil in
    // between.
    if (!over) timersub(&c->holduntil, now, &left);
    mutex_unlock(c->reroutelock);
    if (over) {
        if (cc_getstate(cc) == ZUVTHREADSTATE_ERROR) cc_setstate(cc, ZUVTHREADSTATE_IDLE);
        cc_clear_error(cc);
        return 0;
    }
    xlog(LOGC | XLOG_DEBUG2, retry_msg::HOLDING, "connector_blocked", nameno(cc),
         static_cast<long>(left.tv_sec), static_cast<long>(left.tv_usec));
    // Waits in slices of at most a second, so a changed hold is noticed soon: 5 s left gives 1000
    // ms, 0.25 s left gives 250 ms.
    long ms = left.tv_sec >= 1 ? 1000 : left.tv_usec / 1000;
    // Less than a millisecond left would round to 0 and make the caller spin.
    if (ms < 1) ms = 1;
    xpause(static_cast<int>(ms));
    return 1;
}

}  // extern "C"
