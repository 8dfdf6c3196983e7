// plugin_http: HTTP-language plug-ins (see plugin_http.h).
#include "plugins/plugin_http.h"

#include <curl/curl.h>
#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/connector/connector.h"
#include "core/connector/connectorgroup.h"
#include "core/connector/qstats.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/strutil.h"
#include "foundation/timeutil.h"
#include "foundation/url.h"
#include "foundation/vbuffmt.h"
#include "message/dlrtype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "plugins/httpclient.h"

extern "C" {
// Turns a plug-in request into a JSON document, posts it to an HTTP endpoint with libcurl, and
// reads the key=value text that comes back into the response and the message's options. Thread
// start builds one curl handle with its response buffer, and each call reuses both until thread
// stop frees them. plugin_http_make_call drives a call: it writes the document, lets url_perform
// try endpoints through make_call_with_url, then parses a 2xx answer. A 404 switches the function
// off in the queue's table, which plugin_http_init fills again after a reload. Queue fields are
// touched under the queue's lock.
plugin_http_timing_t plugin_http_timing = {PLUGIN_HTTP_TIMEOUT_MS, PLUGIN_HTTP_TIMEOUT_MS,
                                           PLUGIN_HTTP_MAX_BODY, nullptr};
}

namespace m = plugin_http_msg;

namespace {

// Or-ed into the level of the xlog calls below; the xlog_http calls pass a plain level instead.
constexpr int LOGP = XLOG_PLUGIN;

// Falls back to an empty string, because the result goes straight to log formats and a request may
// come without an instance.
const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// --- the document --------------------------------------------------------------

void pair(vbuf_t *out, const char *key, const void *value, int len) {
    // Only the value is escaped; the key is copied as it is, so it must already be valid inside a
    // JSON string.
    vbuf_appendbyte(out, '"');
    vbuf_append(out, key);
    vbuf_append(out, "\":\"");
    vbuf_append_json(out, value, len);
    // The comma is written unconditionally, so callers need not know which pair is last;
    // close_member takes the surplus one away.
    vbuf_append(out, "\",");
}

// The value must not be null, since strlen reads it; callers test optional strings first.
void pair_s(vbuf_t *out, const char *key, const char *value) {
    pair(out, key, value, static_cast<int>(strlen(value)));
}

// Numbers go out as JSON strings: a result of 0 becomes "result":"0", so the receiver has to
// convert them.
void pair_i(vbuf_t *out, const char *key, long value) {
    // A 64-bit long needs at most 20 characters and the terminator, so nothing is cut.
    char buf[32];
    snprintf(buf, sizeof buf, "%ld", value);
    pair_s(out, key, buf);
}

// Must be paired with close_member, which writes the closing brace; in between, members may leave
// trailing commas.
void open_member(vbuf_t *out, const char *name, bool newline) {
    vbuf_appendbyte(out, '"');
    vbuf_append(out, name);
    vbuf_append(out, "\": {");
    vbuf_appendbyte(out, newline ? '\n' : ' ');
}

// Trailing commas and newlines go, then one blank or one newline and "}".
void close_member(vbuf_t *out, bool newline) {
    // With newline false, a buffer ending in "weight":"5", loses the comma and gets a blank and
    // the brace. An empty member ends in the blank from open_member, so nothing is cut and it
    // closes as a valid empty object.
    int n = vbuf_length(out);
    const char *p = vbuf_notnull(out);
    while (n > 0 && (p[n - 1] == ',' || p[n - 1] == '\n')) n--;
    vbuf_truncateat(out, vbuf_tostring(out) + n);
    vbuf_append(out, newline ? "\n}" : " }");
}

// Callback for qe_foreach_option, with the output buffer as arg. Options without a value are left
// out instead of being sent as empty strings.
void qe_pair(qsp_option_t *o, void *arg) {
    auto *out = static_cast<vbuf_t *>(arg);
    if (vbuf_length(&o->vbuf) == 0) return;
    vbuf_t key;
    vbuf_init0(&key);
    qsp_getkeyword2(o->key, &key);
    pair(out, vbuf_notnull(&key), vbuf_notnull(&o->vbuf), vbuf_length(&o->vbuf));
    vbuf_freeptr(&key);
}

void connector_entry(connector_t *c, vbuf_t *out) {
    if (c == nullptr) return;
    // The reference keeps the settings alive while st is read, so it is released only after the
    // note, the last use of st, has been written.
    refobj_t *ref = nullptr;
    const connector_settings_t *st = connector_settings_get(c, &ref);
    // The store's count is renewed on the monotonic clock, as every other
    // caller asks for it.
    const time_t now = get_timing_secs(nullptr);
    vbuf_appendbyte(out, ' ');
    open_member(out, c->name, false);
    pair_i(out, "protocol", st != nullptr ? st->protocol : 0);
    pair_i(out, "instances", c->instances.load());
    int inuse = 0, maxinuse = 0;
    connector_instances_inuse(c, &inuse, &maxinuse);
    pair_i(out, "inuse", inuse);
    pair_i(out, "maxinuse", maxinuse);
    pair_i(out, "state", connector_getstate(c));
    pair_i(out, "queuesize", connector_queuesize(c, now, 1));
    // A negative limit is not sent at all, so the receiver must treat a missing maxqueuesize as no
    // value rather than as zero.
    if (st != nullptr && st->maxqueuesize >= 0) pair_i(out, "maxqueuesize", st->maxqueuesize);
    if (st != nullptr && st->maxqueuesize_soft >= 0)
        pair_i(out, "maxqueuesize_soft", st->maxqueuesize_soft);
    char buf[64];
    const qstats_duration_t d[] = {DURATION_1MIN, DURATION_5MIN, DURATION_15MIN};
    const char *names[] = {"qstat1", "qstat5", "qstat15"};
    // Read once, so that the three averages are taken at the same moment.
    const qstats_time_t at = qstats_now();
    for (int i = 0; i < 3; i++) {
        // %f gives six decimals, so an average of 0.5 is sent as "0.500000".
        snprintf(buf, sizeof buf, "%f", qstats_calc_average(c->qstats, d[i], at));
        pair_s(out, names[i], buf);
    }
    if (st != nullptr && st->note != nullptr && st->note[0] != '\0') pair_s(out, "note", st->note);
    close_member(out, false);
    // The separator follows each entry, the last one included; the caller's close_member drops
    // that final comma and newline.
    vbuf_append(out, ",\n");
    refobj_release(ref);
}

// Writes one group with the weight of each of its connectors. Items without a connector are
// skipped, and a group with none left still appears, as an empty object.
void group_entry(const vbuf_t *name, pbuf_t *items, void *arg) {
    auto *out = static_cast<vbuf_t *>(arg);
    vbuf_append(out, " \"");
    vbuf_appendbuf(out, name);
    vbuf_append(out, "\": {");
    for (int i = 0; i < pbuf_size(items); i++) {
        auto *it = static_cast<connectoritem_t *>(pbuf_getat(items, i));
        if (it == nullptr || it->connector == nullptr) continue;
        vbuf_appendbyte(out, ' ');
        open_member(out, it->connector->name, false);
        pair_i(out, "weight", it->weight);
        close_member(out, false);
        // Separates this item from the next; the close_member after the loop removes the one
        // behind the last item.
        vbuf_appendbyte(out, ',');
    }
    close_member(out, false);
    vbuf_append(out, ",\n");
}

// --- the answer ------------------------------------------------------------------

bool is_space(char c) {
    // isspace is undefined for negative values other than EOF, and a plain char above 127 can be
    // negative, hence the cast.
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// One pair anchored at *pos, as the pattern
// "\s*([^\s]+)\s*=\s*([^\s]+)\s*" would take it, in one pass: the key is
// the longest run of non-blanks that an "=" and a value follow. False when
// none matches (reading stops).
bool next_pair(const char *b, size_t n, size_t *pos, std::string *key, std::string *value) {
    // Works on a copy of the position: *pos moves only when a pair is found, so a failed call
    // leaves it where it was.
    size_t p = *pos;
    while (p < n && is_space(b[p])) p++;
    if (p >= n) return false;
    const size_t t0 = p;
    size_t t1 = p;
    while (t1 < n && !is_space(b[t1])) t1++;
    // After blanks following the token: the next non-blank.
    size_t after = t1;
    while (after < n && is_space(b[after])) after++;
    // Finds the end of the non-blank run at v and reports whether it holds at least one character.
    // A value therefore ends at the first blank, and an empty one never matches.
    auto value_at = [&](size_t v, size_t *end) {
        size_t e = v;
        while (e < n && !is_space(b[e])) e++;
        *end = e;
        return e > v;
    };
    size_t vs = 0, ve = 0;
    size_t ks = t0, ke = 0;
    bool found = false;
    // The whole token as key: "=" after blanks, then a value.
    if (after < n && b[after] == '=') {
        // Handles "a = b" and "a =b". This form is tried first, so "a=b =c" gives the key "a=b"
        // and the value "c".
        size_t v = after + 1;
        while (v < n && is_space(b[v])) v++;
        if (value_at(v, &ve)) {
            ke = t1;
            vs = v;
            found = true;
        }
    }
    // Else the last "=" inside the token that a value follows.
    for (size_t k = t1; !found && k > t0 + 1;) {
        // Scans backwards, so the last usable "=" splits the token: "a=b=c" gives the key "a=b"
        // and the value "c". The loop bound stops at the token's second character, which keeps the
        // key from being empty.
        k--;
        if (b[k] != '=') continue;
        size_t v = k + 1;
        // Here the value starts inside the token, as in "result=0": the "=" is at 6, the key is
        // characters 0 to 5 and the value is character 7. In the other branch the "=" ends the
        // token, as in "a= b", and the value is looked for behind the blanks.
        if (v < t1) {
            ke = k;
            vs = v;
            ve = t1;
            found = true;
        } else {
            while (v < n && is_space(b[v])) v++;
            if (value_at(v, &ve)) {
                ke = k;
                vs = v;
                found = true;
            }
        }
    }
    if (!found) return false;
    key->assign(b + ks, ke - ks);
    value->assign(b + vs, ve - vs);
    // Trailing blanks are consumed too, so a body ending in a newline leaves *pos at n and the
    // caller's loop ends there.
    p = ve;
    while (p < n && is_space(b[p])) p++;
    *pos = p;
    return true;
}

// Creates the buffer on first use and resets it before writing, so when the answer repeats a key
// the last value stays.
void set_vbuf(vbuf_t **slot, const std::string &value) {
    if (*slot == nullptr) *slot = vbuf_create(0, 0);
    vbuf_init(*slot);
    vbuf_append2(*slot, value.data(), static_cast<int>(value.size()));
}

// An option waiting to be added once the whole answer has been read. code counts only when
// charcode is true; otherwise value holds the bytes to store.
struct new_option_t {
    int key;
    std::string value;
    bool charcode;
    int code;
};

// Handles what follows "qe." in a key: a keyword, optionally with "/hex" behind it. Existing
// options are deleted here, but new ones are only collected in added, so that a keyword given
// twice in one answer keeps both values; adding at once would let the second delete remove the
// first.
void parse_qe_key(QE *qe, const std::string &rest, const std::string &value,
                  std::vector<new_option_t> *added) {
    std::string keyword = rest;
    bool hex = false;
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        keyword = rest.substr(0, slash);
        const std::string enc = rest.substr(slash);
        // The suffix is matched in lower case only. With another suffix the pair is still used,
        // its value taken as plain text.
        if (enc == "/hex")
            hex = true;
        else
            xlog(LOGP | XLOG_WARNING, m::UNKNOWN_ENCODING, "plugin_http_parse_response_qe",
                 enc.c_str());
    }
    // Upper-cased before the lookup, so the keyword part of a qe key may be written in any case,
    // unlike the other keys of the answer.
    for (char &c : keyword) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    const qsp_kwh_t *kwh = keyword.empty() ? nullptr : qsp_getkwh(keyword.c_str());
    // Only names: a number is no keyword here. An endpoint may not set what
    // a user may not (the id, the user, the status, the connector ...).
    if (kwh == nullptr || kwh->keyword == nullptr || keyword != kwh->keyword ||
        qsp_is_user_settable(kwh) == 0) {
        xlog(LOGP | XLOG_DEBUG, m::UNKNOWN_MESSAGE_KEY, "plugin_http_parse_response_qe",
             keyword.c_str());
        return;
    }
    // Tested after the checks above, so a refused keyword is logged even when the request carries
    // no message.
    if (qe == nullptr) return;
    qe_option_delete(qe, kwh->key);
    new_option_t o{kwh->key, value, false, 0};
    if (hex) {
        o.value.clear();
        // Takes two digits per byte: "4142" becomes the two bytes "AB". An odd last digit is
        // ignored, so the read never runs past the value.
        for (size_t i = 0; i + 1 < value.size(); i += 2)
            o.value += static_cast<char>(hex_decode_one(value.c_str() + i));
    }
    if (kwh->key == QSP_KW_CHARCODE) {
        // A character set that parses is stored as its number; one that does not is stored as the
        // text received.
        const int code = charcode_parse(o.value.c_str());
        if (code >= 0) {
            o.charcode = true;
            o.code = code;
        }
    }
    added->push_back(std::move(o));
}

// --- one attempt ---------------------------------------------------------------------

struct make_call_t {
    pluginthread_t *thread;
    pluginrequest_t *request;
    plugin_http_threadlocal_t *tl;
    int res;
};

size_t write_body(char *data, size_t size, size_t nmemb, void *arg) {
    auto *tl = static_cast<plugin_http_threadlocal_t *>(arg);
    const size_t n = size * nmemb;
    // Checked before appending, so the buffer never grows past max_body. Returning less than n
    // makes curl end the transfer with a write error, and the attempt counts as failed.
    if (static_cast<long>(vbuf_length(&tl->respbuf)) + static_cast<long>(n) >
        plugin_http_timing.max_body) {
        tl->overflow = 1;
        return 0;
    }
    vbuf_append2(&tl->respbuf, data, static_cast<int>(n));
    return n;
}

// Polled by curl during a transfer; a non-zero return aborts it with CURLE_ABORTED_BY_CALLBACK.
// This is how a thread stop or a vanished caller ends a call before its time-out.
int progress(void *arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto *tl = static_cast<plugin_http_threadlocal_t *>(arg);
    pluginthread_t *t = tl->thread;
    // The thread is set only while plugin_http_make_call is performing; outside that span there is
    // nothing to ask.
    if (t == nullptr) return 0;
    mutex_lock(t->lock);
    const bool stop = (t->state & ZUVTHREAD_STOP) != 0;
    connectorchild_t *cc = t->cc;
    mutex_unlock(t->lock);
    return (stop || httpclient_caller_gone(cc)) ? 1 : 0;
}

// Runs one attempt against one endpoint. The post data already sits on the handle, so each attempt
// sends the same document.
int make_call_with_url(url_t *endpoint, void *arg) {
    auto *mc = static_cast<make_call_t *>(arg);
    connectorchild_t *cc = mc->request->cc;
    std::string target = endpoint->ssl ? "https://" : "http://";
    std::string addr = vbuf_notnull(&endpoint->url);
    while (!addr.empty() && addr.back() == '/') addr.pop_back();
    // With its trailing slashes removed, "host/x//" and "host/x" both lead to "host/x/" followed
    // by the function name.
    target += addr;
    target += "/";
    target += plugin_function_name(mc->request->function);
    // The masked form is for the log; curl gets the full address.
    const std::string shown = httpclient_masked_address(target);
    auto *h = static_cast<CURL *>(mc->tl->curl_handle);
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    xlog(LOGP | XLOG_DEBUG2, m::POST_TO, "plugin_http_make_call_with_url", nameno(cc),
         shown.c_str());
    // Reset for each attempt, so part of an answer from a failed endpoint cannot mix with the next
    // one's.
    vbuf_init(&mc->tl->respbuf);
    mc->tl->overflow = 0;
    mc->res = curl_easy_perform(h);
    xlog(LOGP | XLOG_DEBUG2, m::RESULTED, "plugin_http_make_call_with_url", nameno(cc),
         shown.c_str(), mc->res, vbuf_notnull(&mc->tl->respbuf));
    return mc->res;
}

}  // namespace

extern "C" {

void plugin_http_init(http_pluginconfig_t *config) {
    pluginq_t *q = plugin_queue(config);
    if (q == nullptr) return;
    httpclient_global_init();
    mutex_lock(q->lock);
    q->thread_start = plugin_http_thread_start;
    q->thread_stop = plugin_http_thread_stop;
    q->lang = HTTP_PLUGIN_LANG_HTTP;
    config->lang = HTTP_PLUGIN_LANG_HTTP;
    // Marks functions 1 to 8 as available, including those an earlier 404 had switched off.
    for (int f = 1; f <= 8; f++) q->functions[f] = 1;
    mutex_unlock(q->lock);
}

void *plugin_http_thread_start(void *, http_pluginconfig_t *pluginconfig) {
    auto *tl =
        static_cast<plugin_http_threadlocal_t *>(calloc(1, sizeof(plugin_http_threadlocal_t)));
    if (tl == nullptr) return nullptr;
    vbuf_init0(&tl->respbuf);
    tl->config = pluginconfig;
    CURL *h = curl_easy_init();
    if (h == nullptr) {
        free(tl);
        return nullptr;
    }
    tl->curl_handle = h;
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // curl keeps the pointer and does not copy the list, so it must live as long as the handle
    // uses it.
    tl->headers = headers;
    httpclient_setup(h, plugin_http_timing.connect_ms, plugin_http_timing.total_ms,
                     plugin_http_timing.ca_file);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, tl);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, tl);
    // curl leaves the progress callback uncalled unless this is set to 0, and a stop would then
    // wait for the time-out.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    return tl;
}

void plugin_http_thread_stop(void *threadlocal) {
    auto *tl = static_cast<plugin_http_threadlocal_t *>(threadlocal);
    if (tl == nullptr) return;
    // The handle goes first, because it still refers to the header list and to tl.
    curl_easy_cleanup(static_cast<CURL *>(tl->curl_handle));
    curl_slist_free_all(static_cast<curl_slist *>(tl->headers));
    vbuf_freeptr(&tl->respbuf);
    free(tl);
}

void plugin_http_got_404(http_pluginconfig_t *config, int function) {
    pluginq_t *q = plugin_queue(config);
    // The range test guards the table write below against a function number outside it.
    if (q == nullptr || function < 0 || function >= PLUGIN_FUNCTIONS) return;
    mutex_lock(q->lock);
    q->functions[function] = 0;
    mutex_unlock(q->lock);
}

// Builds the whole document, where optional parts are left out when empty. Each part ends in a
// comma, and the last close_member removes the final one. Result is written unconditionally, so
// the object has at least one member.
void plugin_http_append_request(vbuf_t *out, const pluginrequest_t *r, const char *connectors) {
    if (out == nullptr || r == nullptr) return;
    vbuf_append(out, "{\n");
    if (r->qe != nullptr) {
        open_member(out, "qe", false);
        qe_foreach_option(r->qe, qe_pair, out);
        close_member(out, false);
        vbuf_append(out, ",\n");
    }
    if (r->ccarg != nullptr && vbuf_length(r->ccarg) > 0) {
        pair(out, "ccarg", vbuf_notnull(r->ccarg), vbuf_length(r->ccarg));
        vbuf_append(out, "\n");
    }
    pair_i(out, "result", r->result);
    vbuf_append(out, "\n");
    if (r->dlrinfo != nullptr) {
        const dlrinfo_t *d = r->dlrinfo;
        open_member(out, "dlrinfo", true);
        if (d->oh != nullptr) {
            for (int i = 0; i < pbuf_size(&d->oh->options); i++) {
                auto *o = static_cast<qsp_option_t *>(pbuf_getat(&d->oh->options, i));
                if (o == nullptr || o->key <= 0 || (o->flags & QSP_OPTION_DELETED) != 0 ||
                    vbuf_length(&o->vbuf) == 0)
                    continue;
                char key[16];
                // These options are named by number, not keyword: key 5123 is sent as "0x1403".
                // Two characters, up to eight digits and the terminator fit in 16 bytes.
                snprintf(key, sizeof key, "0x%x", static_cast<unsigned>(o->key));
                pair(out, key, vbuf_notnull(&o->vbuf), vbuf_length(&o->vbuf));
            }
        }
        if (vbuf_length(&d->service_type) > 0)
            pair(out, "service_type", vbuf_notnull(&d->service_type),
                 vbuf_length(&d->service_type));
        if (vbuf_length(&d->sourceaddr) > 0)
            pair(out, "sourceaddr", vbuf_notnull(&d->sourceaddr), vbuf_length(&d->sourceaddr));
        if (vbuf_length(&d->destaddr) > 0)
            pair(out, "destaddr", vbuf_notnull(&d->destaddr), vbuf_length(&d->destaddr));
        close_member(out, false);
        vbuf_append(out, ",\n");
    }
    if (vbuf_length(&r->route) > 0) {
        pair(out, "route", vbuf_notnull(&r->route), vbuf_length(&r->route));
        vbuf_append(out, "\n");
    }
    if (vbuf_length(&r->route_data) > 0) {
        pair(out, "route_data", vbuf_notnull(&r->route_data), vbuf_length(&r->route_data));
        vbuf_append(out, "\n");
    }
    if (r->cc != nullptr) {
        connectorinfo_t *ci = connectorinfo_create(r->cc);
        open_member(out, "connector", false);
        if (ci != nullptr) {
            if (ci->name != nullptr && ci->name[0] != '\0') pair_s(out, "name", ci->name);
            pair_i(out, "instance", ci->instance);
            pair_i(out, "loglevel", ci->loglevel);
            if (vbuf_length(&ci->username) > 0)
                pair(out, "username", vbuf_notnull(&ci->username), vbuf_length(&ci->username));
            if (vbuf_length(&ci->password) > 0)
                pair(out, "password", vbuf_notnull(&ci->password), vbuf_length(&ci->password));
        }
        if (r->cc->connector != nullptr) {
            refobj_t *ref = nullptr;
            const connector_settings_t *st = connector_settings_get(r->cc->connector, &ref);
            if (st != nullptr && st->note != nullptr && st->note[0] != '\0')
                pair_s(out, "note", st->note);
            refobj_release(ref);
        }
        connectorinfo_free(ci);
        close_member(out, false);
        vbuf_append(out, ",\n");
    }
    // Entries are collected apart, so that the member is written only when there is at least one.
    vbuf_t entries;
    vbuf_init0(&entries);
    plugin_foreach_connector(
        connectors,
        [](connector_t *c, void *arg) { connector_entry(c, static_cast<vbuf_t *>(arg)); },
        &entries);
    if (vbuf_length(&entries) > 0) {
        open_member(out, "connectors", true);
        vbuf_appendbuf(out, &entries);
        close_member(out, true);
        vbuf_append(out, ",\n");
    }
    // Reset before reuse, or the connector entries would show up again under groups.
    vbuf_init(&entries);
    connectorgroup_foreach(group_entry, &entries);
    if (vbuf_length(&entries) > 0) {
        open_member(out, "groups", true);
        vbuf_appendbuf(out, &entries);
        close_member(out, true);
        vbuf_append(out, ",\n");
    }
    vbuf_freeptr(&entries);
    close_member(out, true);
}

// Applies the answer pair by pair and stops at the first text that is no pair, keeping what was
// read before it. An empty body leaves the response as the caller set it.
void plugin_http_parse_response(pluginrequest_t *request, pluginresponse_t *response,
                                const char *body, int len) {
    if (request == nullptr || response == nullptr || body == nullptr || len <= 0) return;
    const size_t n = static_cast<size_t>(len);
    size_t pos = 0;
    std::string key, value;
    std::vector<new_option_t> added;
    while (pos < n && next_pair(body, n, &pos, &key, &value)) {
        xlog(LOGP | XLOG_DEBUG2, m::FOUND, "plugin_http_parse_response", key.c_str(),
             value.c_str());
        if (key == "result") {
            // atoi reads the leading number, so text without one gives 0.
            response->result = atoi(value.c_str());
        } else if (key == "errorcode") {
            response->errorcode = atoi(value.c_str());
        } else if (key == "errormessage") {
            set_vbuf(&response->errormessage, value);
        } else if (key == "route") {
            set_vbuf(&response->route, value);
        } else if (key == "route_data") {
            set_vbuf(&response->route_data, value);
        } else if (key.compare(0, 3, "qe.") == 0) {
            parse_qe_key(request->qe, key.substr(3), value, &added);
        } else if (key.compare(0, 8, "dlrinfo.") == 0) {
            dlrinfo_t *d = request->dlrinfo;
            const std::string field = key.substr(8);
            vbuf_t *slot = nullptr;
            // A dlrinfo key is passed over without a log line when the request has no dlrinfo or
            // the field is not one of these four.
            if (d != nullptr) {
                if (field == "mcc") slot = &d->mcc;
                if (field == "mnc") slot = &d->mnc;
                if (field == "msc") slot = &d->msc;
                if (field == "imsi") slot = &d->imsi;
            }
            if (slot != nullptr) {
                vbuf_init(slot);
                vbuf_append2(slot, value.data(), static_cast<int>(value.size()));
            }
        } else {
            xlog(LOGP | XLOG_DEBUG, m::UNKNOWN_KEY, "plugin_http_parse_response", key.c_str());
        }
    }
    if (request->qe == nullptr) return;
    // Added only now, in the order received, after all deletions are done.
    for (const new_option_t &o : added) {
        if (o.charcode)
            qe_option_addint(request->qe, o.key, o.code);
        else
            qe_option_add2(request->qe, o.key, o.value.data(), static_cast<int>(o.value.size()));
    }
}

// Returns 1 on every path; success or failure reaches the caller through response->result.
int plugin_http_make_call(pluginthread_t *thread, pluginrequest_t *request,
                          pluginresponse_t *response, int *timedout) {
    (void)timedout;
    if (thread == nullptr || request == nullptr || response == nullptr) return 1;
    http_pluginconfig_t *config = thread->config;
    pluginq_t *q = plugin_queue(config);
    connectorchild_t *cc = request->cc;
    const char *fname = plugin_function_name(request->function);
    const char *pname = q != nullptr ? q->base.name : "";
    xlog(LOGP | XLOG_DEBUG2, m::ENTER, "plugin_http_make_call", nameno(cc), pname, fname);
    // A reload is handled locally and sends nothing to the endpoint.
    if (request->function == PLUGIN_FUNC_AFTER_RELOAD) {
        plugin_http_init(config);
        return 1;
    }
    auto *tl = static_cast<plugin_http_threadlocal_t *>(thread->threadlocal);
    if (q == nullptr || tl == nullptr) {
        response->result = 13;
        return 1;
    }
    std::string connectors;
    mutex_lock(q->lock);
    // Copied under the lock, so that the document can be built without holding it.
    if (q->connectors != nullptr) connectors = q->connectors;
    const bool all = q->connectors == nullptr;
    mutex_unlock(q->lock);
    vbuf_t doc;
    vbuf_init0(&doc);
    // Null and an empty list stay distinct: null is passed only when the queue has no list at all.
    plugin_http_append_request(&doc, request, all ? nullptr : connectors.c_str());
    auto *h = static_cast<CURL *>(tl->curl_handle);
    // curl does not copy post fields, so doc must stay unchanged and allocated until the last
    // attempt is over. The size is given explicitly, which spares curl from measuring the text.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, vbuf_notnull(&doc));
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(vbuf_length(&doc)));
    {
        const std::string shown = httpclient_masked_json(vbuf_notnull(&doc), vbuf_length(&doc));
        xlog(LOGP | XLOG_DEBUG2, m::POST_DATA, "plugin_http_make_call", nameno(cc), shown.c_str());
        xlog_http(pname, XLOG_DEBUG, m::WRITE, shown.c_str());
    }
    vbuf_init(&tl->respbuf);
    tl->thread = thread;
    // Starting from the time-out code means that no curl warning is logged below if no endpoint
    // was tried.
    make_call_t mc{thread, request, tl, CURLE_OPERATION_TIMEDOUT};
    void *payload = nullptr;
    // The counted reference keeps the endpoint list alive during the attempts, without the queue's
    // lock being held over network calls.
    refobj_t *ref = refcounter_get(q->url, &payload);
    url_t *ok = url_perform(static_cast<url_t *>(payload), make_call_with_url, &mc);
    refobj_release(ref);
    tl->thread = nullptr;
    if (ok != nullptr) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        xlog(LOGP | XLOG_DEBUG2, m::GOT, "plugin_http_make_call", nameno(cc), mc.res, status,
             vbuf_notnull(&tl->respbuf));
        xlog_http(pname, XLOG_DEBUG, m::READ, status, vbuf_notnull(&tl->respbuf));
        // Any status other than 404 and 200 to 299, such as 500, leaves the response untouched.
        if (status == 404)
            plugin_http_got_404(config, request->function);
        else if (status >= 200 && status <= 299)
            plugin_http_parse_response(request, response, vbuf_notnull(&tl->respbuf),
                                       vbuf_length(&tl->respbuf));
    } else {
        // Time-outs and aborts through the progress callback are not warned about, but they still
        // end in result 13.
        if (mc.res != CURLE_OPERATION_TIMEDOUT && mc.res != CURLE_ABORTED_BY_CALLBACK)
            xlog(LOGP | XLOG_WARNING, m::CURL_FAILED, "plugin_http_make_call", nameno(cc), mc.res);
        response->result = 13;
    }
    // Detached before doc is freed, as the handle outlives this call and would keep a dangling
    // pointer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    vbuf_freeptr(&doc);
    return 1;
}

}  // extern "C"
