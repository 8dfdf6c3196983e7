// dlrmatch: matching a received delivery report to its record, deciding
// whether the submitter gets a report message, building that message and
// handing it back to the intake. See dlrtype.h.
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/connector/upcalls.h"
#include "core/connector/connector.h"
#include "core/connector/connlog.h"
#include "core/connector/connplugin.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "core/connector/plugintype.h"
#include "core/receipt/dlrpriv.h"
#include "core/receipt/dlr.h"
#include "core/connector/failure.h"
#include "store/dlrstore.h"
#include "store/kwstore.h"
#include "store/localstores.h"
#include "store/tcdriver.h"

// Flag bits of the connector keys read here.
namespace {

constexpr const char *DLR_MSG_NO_HLR_REQUEST = "%s: no HLR lookup waits for %s\n";

// A report of an HLR lookup goes to the HTTP request that waits for it.
void hlr_reply(QE *qe) {
    // The entry is used up either way: the service takes it when one is registered, otherwise it
    // is freed below.
    if (connector_services.hlrlookup_reply != nullptr) {
        connector_services.hlrlookup_reply(qe);
        return;
    }
    const char *id = qe_option_get(qe, QSP_KW_ORIGID);
    xlog(XLOG_HTTP | XLOG_INFO, DLR_MSG_NO_HLR_REQUEST, "hlrlookup_reply",
         id != nullptr ? id : "-");
    qe_free(qe);
}

}  // namespace

namespace {
// A bit of connector flag word 0, while the F1_ bits below belong to word 1; the two words must
// not be mixed when calling connector_flags.
constexpr int F0_DLRIGNOREKEYWORD = 0x100;
constexpr int F1_DLR_ERR_HEX = 0x2;
constexpr int F1_SET_DLR_TEXT = 0x80000;
// In bytes, not characters, as it caps the length passed to vbuf_append2.
constexpr int SET_DLR_TEXT_MAX = 20;
// A longer infotext is not taken as a replacement for the error code.
constexpr int INFOTEXT_ERR_MAX = 5;
}  // namespace

extern "C" {

// Tests one record and notes it in the search state. A non-zero return ends the walk; zero goes
// on, even after a partial match has been noted.
typedef int (*dlr_nodefunc_t)(dlr_t *d, dlrfindarg_t *arg);

// The state of one keyword/address search.
struct dlrfindarg_t {
    const char *keyword;  // past its zeros, or null
    const char *destaddr, *sourceaddr;
    // Zero when the keyword is no plain positive decimal number.
    int64_t keywordint;
    dlr_t *perfect;  // exact match (on the preferred connector when one is preferred)
    dlr_t *best;     // best partial address match so far
    // Common trailing characters a partial match has to beat. They start one below the configured
    // minimum, rise with each better candidate, and are negative when addresses need not match.
    int minmatchlengthdest, minmatchlengthsource;
    dlr_nodefunc_t func;
    dlrinfo_t *info;
    connectorchild_t *cc;
    // Whose records the report may end. Each set field must equal the
    // record's; prefer_connector only ranks candidates.
    const char *only_connector;  // sentconnector
    const char *only_user;       // sentuser
    const char *only_xuser;      // xusername
    const pbuf_t *only_sent;     // sentconnector is one of these names
    // Without it the only_ fields are ignored.
    bool scoped;                 // a scope is set: a record needs it
    const char *prefer_connector;
    dlr_t *perfect_other;  // first exact match on another connector
    // Whether best was sent on the preferred connector; used to settle ties.
    bool best_preferred;
};

}  // extern "C"

namespace {

// Two nulls are not equal here, so a record that lacks a field cannot satisfy a scope on that
// field.
bool same(const char *a, const char *b) {
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

const char *nonempty(const vbuf_t *vb) {
    return vbuf_length(vb) > 0 ? vbuf_tostring(vb) : nullptr;
}

// -1 the report may not end this record, 1 it may and the record was sent on
// the preferred connector, 0 it may.
int scope_of(const dlr_t *d, const dlrfindarg_t *a) {
    if (a->scoped) {
        if (a->only_connector != nullptr && !same(a->only_connector, d->sentconnector)) return -1;
        // The user is compared together with the connector, as a username has meaning just within
        // its connector.
        if (a->only_connector != nullptr && !same(a->only_user, d->sentuser)) return -1;
        if (a->only_xuser != nullptr && !same(a->only_xuser, d->xusername)) return -1;
        if (a->only_sent != nullptr) {
            bool found = false;
            for (int i = 0; !found && i < pbuf_size(a->only_sent); ++i)
                found =
                    same(static_cast<const char *>(pbuf_getat(a->only_sent, i)), d->sentconnector);
            if (!found) return -1;
        }
    }
    return a->prefer_connector != nullptr && same(a->prefer_connector, d->sentconnector) ? 1 : 0;
}

// Counts equal characters from the end, so prefixes written differently do not matter: "4912345"
// and "012345" share "12345" and give 5.
int matchend(const char *a, const char *b) {
    size_t la = strlen(a), lb = strlen(b);
    int n = 0;
    while (la > 0 && lb > 0 && a[la - 1] == b[lb - 1]) {
        la--;
        lb--;
        n++;
    }
    return n;
}

// An exact match: on the preferred connector it ends the walk.
int take_exact(dlr_t *d, dlrfindarg_t *a, int scope) {
    if (a->prefer_connector == nullptr || scope == 1) {
        a->perfect = d;
        return 1;
    }
    // Kept as second choice while the walk goes on looking for an exact match on the preferred
    // connector.
    if (a->perfect_other == nullptr) a->perfect_other = d;
    return 0;
}

// A busy record is in use by another caller and one marked DLRF_REMOVE is on its way out, so
// neither may be matched.
bool skip_common(dlr_t *d, dlrfindarg_t *a) {
    return a->perfect != nullptr || d->busy != 0 || (d->flags & DLRF_REMOVE) != 0;
}

// Matches by keyword first, then ranks by destination address. Both keywords are compared without
// their leading zeros.
int dlr_isnode(dlr_t *d, dlrfindarg_t *a) {
    if (skip_common(d, a) || a->keyword == nullptr || d->keyword_without_0 == nullptr) return 0;
    if (strcmp(d->keyword_without_0, a->keyword) != 0) {
        if (a->keywordint == 0 || dlr_keyword_int(d->keyword_without_0) != a->keywordint) return 0;
    }
    int scope = scope_of(d, a);
    if (scope < 0) return 0;
    // With a configured minimum of 0 both lengths start at -1, and the keyword alone makes an
    // exact match.
    if (a->minmatchlengthdest < 0 && a->minmatchlengthsource < 0) return take_exact(d, a, scope);
    if (a->destaddr == nullptr || d->destaddr == nullptr) return 0;
    if (strcmp(a->destaddr, d->destaddr) == 0) return take_exact(d, a, scope);
    int n = matchend(d->destaddr, a->destaddr);
    // With a minimum of 6 the length starts at 5, so the first candidate needs 6 equal trailing
    // digits and a later one more than the best so far. On a tie, a record on the preferred
    // connector replaces one that is not.
    if (n > a->minmatchlengthdest ||
        (n == a->minmatchlengthdest && a->best != nullptr && scope == 1 && !a->best_preferred)) {
        a->minmatchlengthdest = n;
        a->best = d;
        a->best_preferred = scope == 1;
    }
    return 0;
}

// Matches by the two addresses alone, for connectors whose keywords are to be ignored. An address
// that has a minimum length must be present on both sides.
int dlr_isnode_nokeyword(dlr_t *d, dlrfindarg_t *a) {
    if (skip_common(d, a)) return 0;
    const bool need_dest = a->minmatchlengthdest >= 0, need_src = a->minmatchlengthsource >= 0;
    const bool have_dest = a->destaddr != nullptr && d->destaddr != nullptr;
    const bool have_src = a->sourceaddr != nullptr && d->sourceaddr != nullptr;
    if ((need_dest && !have_dest) || (need_src && !have_src)) return 0;
    int scope = scope_of(d, a);
    if (scope < 0) return 0;
    // An absent address counts as equal here; where it was required, the test above has already
    // turned the record down.
    bool dest_eq = !have_dest || strcmp(a->destaddr, d->destaddr) == 0;
    bool src_eq = !have_src || strcmp(a->sourceaddr, d->sourceaddr) == 0;
    if (dest_eq && src_eq) return take_exact(d, a, scope);
    int s = have_src ? matchend(d->sourceaddr, a->sourceaddr) : 0;
    int n = have_dest ? matchend(d->destaddr, a->destaddr) : 0;
    // Neither address may match worse than the best so far and at least one must match better.
    // With lengths 5 and 5 reached, 7 and 4 is refused while 6 and 5 is taken.
    if (s >= a->minmatchlengthsource && n >= a->minmatchlengthdest &&
        (s > a->minmatchlengthsource || n > a->minmatchlengthdest)) {
        a->minmatchlengthsource = s;
        a->minmatchlengthdest = n;
        a->best = d;
        a->best_preferred = scope == 1;
    }
    return 0;
}

// The scope of a report: which records it may end.
void set_scope(dlrfindarg_t *a, connectorchild_t *cc, dlrinfo_t *info, std::string *user) {
    // An explicit list of connectors goes before the other rules. Next come the injected reports,
    // and last the session's own connector. The user string belongs to the caller, because the
    // search state keeps pointers into it.
    if (info != nullptr && info->only_sentconnectors != nullptr) {
        a->scoped = true;
        a->only_sent = info->only_sentconnectors;
        return;
    }
    // An administrator's report stays unscoped and has no preferred connector either.
    if (info != nullptr && info->inject == DLRINFO_INJECT_ADMIN) return;
    if (info != nullptr && info->inject == DLRINFO_INJECT_USER) {
        a->scoped = true;
        *user = vbuf_notnull(&info->inject_user);
        a->only_xuser = user->c_str();  // an empty user owns no record
        if (user->empty()) a->only_xuser = "\x01";
        return;
    }
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (c == nullptr) return;
    bool incoming = false;
    {
        // The inner block ends the settings reference as soon as the type has been read.
        connector_settings_ref cs(c);
        incoming = cs && cs->type == CONNECTOR_TYPE_INCOMING;
    }
    // For a connector that is not incoming the name just ranks candidates, so a report may also
    // end a record sent on another connector.
    if (!incoming) {
        a->prefer_connector = c->name;
        return;
    }
    // On an incoming connector the record must have been sent through this very connector and to
    // the user logged in here.
    a->scoped = true;
    a->only_connector = c->name;
    mutex_lock(cc->userlock);
    bool has_user = cc->username != nullptr && *cc->username != '\0';
    if (has_user) *user = cc->username;
    mutex_unlock(cc->userlock);
    // A session nobody logged into owns no record.
    a->only_user = has_user ? user->c_str() : "\x01";
}

// Applies the scope rule to a record found by its id, which did not pass through the search
// functions that check it.
bool in_scope(connectorchild_t *cc, dlrinfo_t *info, const dlr_t *d) {
    dlrfindarg_t a{};
    std::string user;
    set_scope(&a, cc, info, &user);
    return scope_of(d, &a) >= 0;
}

int connector_flags(connectorchild_t *cc, int word) {
    return cc != nullptr && cc->connector != nullptr ? connector_getflags(cc->connector, word) : 0;
}

void add_text(QE *qe, int key, const char *v) {
    if (v != nullptr && *v != '\0') qe_option_add(qe, key, v);
}

// Deleted options and keys that are not positive are left out. The option is duplicated because
// the record keeps its own.
void copy_record_option(void *item, void *arg) {
    auto *o = static_cast<qsp_option_t *>(item);
    if (o == nullptr || o->key <= 0 || qsp_option_isdeleted(o)) return;
    qe_option_add0(static_cast<QE *>(arg), qsp_option_dup(o));
}

void replace_from(QE *qe, int key, const vbuf_t *vb) {
    if (vbuf_length(vb) > 0) qe_option_replace2(qe, key, vbuf_tostring(vb), vbuf_length(vb));
}

// What the saved-ids store keys a report by, copied off its entry (an
// absent option stays absent).
struct keep_keys_t {
    std::optional<std::string> sourceaddr, destaddr, messageidin;
};

// Copies the text so that it stays usable after the entry has been handed on or freed.
std::optional<std::string> option_copy(QE *qe, int key) {
    const char *v = qe_option_get(qe, key);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

keep_keys_t keep_keys_of(QE *qe) {
    return {option_copy(qe, QSP_KW_SOURCEADDR), option_copy(qe, QSP_KW_DESTADDR),
            option_copy(qe, QSP_KW_MESSAGEIDIN)};
}

const char *cstr(const std::optional<std::string> &v) {
    return v ? v->c_str() : nullptr;
}

// Keeps a record that waits for more reports; a finished one leaves the
// record store and the saved-ids store.
void keep_or_remove(const keep_keys_t &keys, dlr_t *d, int status) {
    // Copied first, because the record may be gone once dlr_keepifneeded returns.
    std::string connector = d->connectorname != nullptr ? d->connectorname : "";
    // Zero means the record is finished, and just then are its saved ids removed.
    if (dlr_keepifneeded(d, status) == 0)
        kwstore_remove(connector_getbyname(connector.c_str()), cstr(keys.sourceaddr),
                       cstr(keys.destaddr), cstr(keys.messageidin));
}

}  // namespace

extern "C" {

// The records a report matched, ended once its report message is stored.
struct dlr_pending_t {
    // Carries the busy reference until dlr_pending_end uses it up.
    struct record_t {
        dlr_t *d;
        int status;
        bool with_keys;  // a record reported itself: its saved ids go too
        keep_keys_t keys;
    };
    std::vector<record_t> records;
};

}  // extern "C"

namespace {

// A matched record whose report could not be stored: listed again under
// its keyword (the match took it out), so that the report that comes again
// finds it.
void keep_for_retry(dlr_t *d) {
    // Listed again before the reference is given up, so the record is not lost from its keyword
    // list.
    dlr_cache(d);
    dlr_release(d);
}

// The record is ended now, or once the report message is stored when the
// caller holds it back for that.
void end_or_hold(dlrinfo_t *info, dlr_t *d, int status, const keep_keys_t *keys) {
    // Without hold_records the record is settled at once and the busy reference passes on here.
    if (info->hold_records == 0) {
        if (keys != nullptr)
            keep_or_remove(*keys, d, status);
        else
            dlr_keepifneeded(d, status);
        return;
    }
    // Created with the first held record and owned through info->pending until dlr_pending_end
    // deletes it.
    if (info->pending == nullptr) info->pending = new dlr_pending_t;
    info->pending->records.push_back(
        {d, status, keys != nullptr, keys != nullptr ? *keys : keep_keys_t{}});
}

}  // namespace

extern "C" {

// Gives the numeric value of an id, or 0 when it is not one: "000123" gives 123, "12a" and "000"
// give 0.
int64_t dlr_keyword_int(const char *keyword) {
    if (keyword == nullptr) return 0;
    while (*keyword == '0') keyword++;
    // Turns away signs and leading blanks, which strtoll would accept.
    if (*keyword < '1' || *keyword > '9') return 0;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(keyword, &end, 10);
    if (errno != 0 || end == keyword || *end != '\0') return 0;
    // The largest 64-bit value is refused too, so the top result is one below it.
    if (v < 1 || v > 9223372036854775806LL) return 0;
    return v;
}

// Returns 1 with the number in value for a non-zero code. It returns 0 for an absent, zero or
// unusable code, and sets invalid just when the number is out of range.
int dlr_parse_errcode(const char *err, int errlen, const char *infotext, int infolen, int status,
                      int hex, long *value, int *invalid) {
    if (invalid != nullptr) *invalid = 0;
    if (value != nullptr) *value = 0;
    if (err == nullptr || errlen <= 0) return 0;
    // Built from the given length, so strtol below sees a terminated string.
    std::string text(err, static_cast<size_t>(errlen));
    // Some reports carry the real code in the text: with err "000", a failed status and infotext
    // "21", the code becomes 21. A delivered or relayed status keeps the zero.
    if (text == "000" && status != QSP_STATUS_DELIVERED && status != QSP_STATUS_RELAYED &&
        infotext != nullptr && infolen >= 1 && infolen <= INFOTEXT_ERR_MAX)
        text.assign(infotext, static_cast<size_t>(infolen));
    errno = 0;
    // The base matters: "1F" gives 31 in hex, but 1 in decimal since parsing stops at the letter.
    long v = strtol(text.c_str(), nullptr, hex ? 16 : 10);
    // The int limits are checked as well as ERANGE, because the callers store the code in an int.
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN) {
        if (invalid != nullptr) *invalid = 1;
        return 0;
    }
    if (v == 0) return 0;
    if (value != nullptr) *value = v;
    return 1;
}

// Searches one keyword list, or all lists when keyword is null. It neither takes busy_lock nor
// raises the busy count; dlr_extract does both around its search.
dlr_t *dlr_extract_in_kwmap(dlrfindarg_t *a, const char *keyword, int) {
    if (a == nullptr || !dlrpriv::active()) return nullptr;
    if (keyword != nullptr) {
        std::vector<dlr_t *> *list = dlrpriv::kwlist(keyword);
        if (list == nullptr) return nullptr;
        for (dlr_t *d : *list)
            if (a->func(d, a)) break;
        // An exact match on the preferred connector wins, then an exact one elsewhere, then the
        // best partial one.
        dlr_t *got = a->perfect ? a->perfect : a->perfect_other ? a->perfect_other : a->best;
        // Leaving the list keeps a second report from matching the same record while this one is
        // handled; keep_for_retry lists it again if the report could not be stored.
        if (got != nullptr) dlrpriv::take_from_kwlist(got);
        return got;
    }
    dlrpriv::for_each_kwlist([a](std::vector<dlr_t *> &list) {
        for (dlr_t *d : list)
            if (a->func(d, a)) return false;
        return true;
    });
    dlr_t *got = a->perfect ? a->perfect : a->perfect_other;
    if (got != nullptr) {
        dlrpriv::take_from_kwlist(got);
        return got;
    }
    return a->best;  // stays in its list
}

// Sets up the search from the report and the connector's settings and returns the record with its
// busy count raised, so the caller must release it or pass it on. Null means that nothing matched.
dlr_t *dlr_extract(connectorchild_t *cc, const char *keyword, dlrinfo_t *info) {
    if (!dlrpriv::active()) return nullptr;
    dlrfindarg_t a{};
    a.info = info;
    a.cc = cc;
    a.destaddr = info != nullptr ? nonempty(&info->destaddr) : nullptr;
    a.sourceaddr = info != nullptr ? nonempty(&info->sourceaddr) : nullptr;
    a.func = dlr_isnode;
    int minmatch = 0;
    if (cc != nullptr && cc->connector != nullptr) {
        connector_settings_ref cs(cc->connector);
        if (cs) minmatch = cs->dlrminmatchlength;
    }
    // One below the minimum, because a candidate has to exceed the stored length: a setting of 6
    // is stored as 5 and a setting of 0 as -1, which switches the address check off.
    a.minmatchlengthdest = a.minmatchlengthsource = minmatch - 1;
    if (keyword != nullptr && *keyword != '\0') {
        while (*keyword == '0') keyword++;
        // A keyword made up of zeros has nothing left to match by.
        if (*keyword == '\0') return nullptr;
        a.keyword = keyword;
        a.keywordint = dlr_keyword_int(keyword);
    } else {
        keyword = nullptr;
    }
    // These connectors are matched by address; the others need a keyword and give up without one.
    if (connector_flags(cc, 0) & F0_DLRIGNOREKEYWORD) {
        a.func = dlr_isnode_nokeyword;
        a.keyword = nullptr;
        a.keywordint = 0;
    } else if (a.keyword == nullptr) {
        return nullptr;
    }
    // Must live until the search is over, since set_scope stores pointers into it.
    std::string user;
    set_scope(&a, cc, info, &user);
    dlrpriv::lock_busy();
    dlr_t *d = dlr_db_extract(&a, a.keyword, a.keyword ? static_cast<int>(strlen(a.keyword)) : 0);
    // Raised in the same locked section as the search, so no other thread can end the record in
    // between.
    if (d != nullptr) d->busy++;
    dlrpriv::unlock_busy();
    return d;
}

// Takes a report from the network or an injected one through to the submitter. It settles the
// error code and lets plug-ins change the report. Then it finds the record, by part id or keyword,
// and ends in dlr_send2. Returns 1 when a record was handled or the report went to the failover
// connector, otherwise 0.
int dlr_extract_and_send(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                         dlrinfo_t *info, qeid_t *id) {
    if (info == nullptr) return 0;
    const char *nameno = cc != nullptr && cc->nameno != nullptr ? cc->nameno : "-";
    // Clearing the pointer tells the caller that the entry is gone and keeps it from being freed
    // twice.
    auto drop_qe = [info]() {
        qe_free(info->qe);
        info->qe = nullptr;
    };
    // 2. The error code.
    long code = 0;
    int invalid = 0;
    if (dlr_parse_errcode(vbuf_tostring(&info->err), vbuf_length(&info->err),
                          vbuf_tostring(&info->infotext), vbuf_length(&info->infotext),
                          info->status, (connector_flags(cc, 1) & F1_DLR_ERR_HEX) != 0, &code,
                          &invalid)) {
        void *map = nullptr;
        refobj_t *ref = nullptr;
        // The reference keeps the settings, and with them the error map, alive until
        // refobj_release below.
        const connector_settings_t *cs = cc != nullptr && cc->connector != nullptr
                                             ? connector_settings_get(cc->connector, &ref)
                                             : nullptr;
        if (cs != nullptr) map = cs->errorcode_map;
        // The code itself is passed as the default, so a code the map does not list stays as it
        // is.
        info->bufferedstatus =
            map != nullptr
                ? map_get(static_cast<map_t *>(map), static_cast<int>(code), static_cast<int>(code))
                : static_cast<int>(code);
        refobj_release(ref);
    } else if (invalid) {
        xlog(XLOG_DLR | XLOG_INFO, DLR_MSG_INVALID_STATUS, __func__, nameno,
             vbuf_notnull(&info->err));
    }
    // 3.
    if (sourceaddr != nullptr) vbuf_append(&info->sourceaddr, sourceaddr);
    if (destaddr != nullptr) vbuf_append(&info->destaddr, destaddr);
    // 4. Plug-ins may change the report; its texts are read afterwards.
    connector_plugin_dlr(cc, PLUGIN_FUNC_BEFORE_DLR, info);
    // 1. and 5.
    std::string keyword = vbuf_notnull(&info->keyword);
    // Copied after the plug-in call, so a changed id is the one used.
    std::string part_id = vbuf_notnull(&info->part_id);
    int strip = 0;
    if (cc != nullptr && cc->connector != nullptr) {
        connector_settings_ref cs(cc->connector);
        if (cs) strip = cs->dlr_idstrip;
    }
    // With dlr_idstrip 2, "AB123" is looked up as "123". An id no longer than the strip length
    // would become empty, so the report is dropped.
    if (!keyword.empty() && strip > 0) {
        if (static_cast<int>(keyword.size()) <= strip) {
            xlog(XLOG_DLR | XLOG_WARNING, DLR_MSG_CANT_STRIP, __func__, nameno, strip,
                 keyword.c_str(), static_cast<int>(keyword.size()));
            drop_qe();
            return 0;
        }
        keyword.erase(0, static_cast<size_t>(strip));
    }
    // 6.
    if (keyword.empty() && part_id.empty()) {
        drop_qe();
        return 0;
    }
    // 7.
    dlr_t *d = nullptr;
    // A part id names the record directly and goes before the keyword, but the record still has to
    // be in scope.
    if (!part_id.empty()) {
        d = dlr_extractbyid(part_id.c_str());
        if (d != nullptr && !in_scope(cc, info, d)) {
            dlr_release(d);
            d = nullptr;
        }
    } else {
        d = dlr_extract(cc, keyword.c_str(), info);
    }
    // 8.
    if (d != nullptr) {
        // Times given by the report replace the record's own before the report message is built
        // from it.
        if (info->sdate > 0) d->submitted = info->sdate;
        if (info->ddate > 0) d->donets = info->ddate;
    }
    // A report from the network may overtake the answer that gives its
    // message the id it is matched by (a centre with separate transmit and
    // receive sessions): while a message to its recipient still waits for
    // that id, it is not taken as unknown but comes again later. A repeat
    // of a report whose record has just ended is no such report.
    if (d == nullptr && !keyword.empty() && info->inject == DLRINFO_FROM_PEER &&
        dlr_recently_ended(keyword.c_str()) == 0) {
        int minmatch = 0;
        if (cc != nullptr && cc->connector != nullptr) {
            connector_settings_ref cs(cc->connector);
            if (cs) minmatch = cs->dlrminmatchlength;
        }
        if (dlr_awaiting_id(destaddr, minmatch) != 0) {
            xlog(XLOG_DLR | XLOG_DEBUG, DLR_MSG_TOO_EARLY, __func__, nameno, keyword.c_str(),
                 destaddr != nullptr ? destaddr : "");
            // Tells the caller to have the report sent again instead of answering it as final.
            info->retry_later = 1;
            drop_qe();
            return 0;
        }
    }
    // 9.
    if (d == nullptr && !keyword.empty()) {
        // Copied out, since the settings reference ends with the block.
        std::string failover;
        if (cc != nullptr && cc->connector != nullptr) {
            connector_settings_ref cs(cc->connector);
            if (cs && cs->dlr_failover != nullptr) failover = cs->dlr_failover;
        }
        if (!failover.empty()) {
            xlog(XLOG_DLR | XLOG_DEBUG2, DLR_MSG_FAILOVER, __func__, nameno, keyword.c_str(),
                 failover.c_str());
            // From here on the report travels in a newly built entry, so the original is no longer
            // needed.
            drop_qe();
            connector_t *fc = connector_getbyname(failover.c_str());
            if (fc == nullptr) {
                xlog(XLOG_DLR | XLOG_WARNING, DLR_MSG_NO_FAILOVER, __func__, nameno,
                     failover.c_str());
                return 0;
            }
            QE *q = connector_createqe(cc);
            // The unmatched report goes to the failover connector as a tunnelled one, with the
            // keyword after stripping.
            qe_option_replaceint(q, QSP_KW_MSGTYPE, QSP_MSGTYPE_TUNNEL_DLR);
            qe_option_replace(q, QSP_KW_MESSAGEIDIN, keyword.c_str());
            qe_option_replaceint(q, QSP_KW_STATUS, info->status);
            add_text(q, QSP_KW_SOURCEADDR, sourceaddr);
            add_text(q, QSP_KW_DESTADDR, destaddr);
            if (info->bufferedstatus != 0)
                qe_option_replaceint(q, QSP_KW_BUFFEREDSTATUS, info->bufferedstatus);
            connector_routeto(cc, q, 1, fc, nullptr);
            return 1;
        }
    }
    // 10.
    int r = dlr_send2(cc, d, sourceaddr, destaddr, info, id);
    // 11.
    if (info->qe != nullptr) {
        // A matched report has been turned into its own report message, so the received entry is
        // freed. An unmatched one is passed on as an ordinary received message.
        QE *own = info->qe;
        info->qe = nullptr;
        if (d != nullptr)
            qe_free(own);
        else
            connector_handle_received(cc, own, id, nullptr);
    }
    return r;
}

// Builds the report entry from the record, or a bare one when d is null. Returns null when the
// system clock cannot be read; dlr_send2 then releases the record.
QE *dlr_createqe(connector_t *connector, dlr_t *d, int status) {
    time_t secs = 0;
    long usecs = 0;
    xgettime2(&secs, &usecs);
    // The hold-until time is on the system clock (the queues compare it with
    // that), the report's own times on the offset clock.
    struct timeval hold;
    if (gettimeofday(&hold, nullptr) != 0) return nullptr;
    // The record's own delay goes before the configured one; added to the current time it keeps
    // the report queued until then.
    struct timeval delay = d != nullptr ? d->delay : dlr_get_settings().delay;
    tv_add(&hold, &delay);
    QE *q = qe_create_at_timeval(&hold);
    if (connector != nullptr) qe_option_add(q, QSP_KW_CONNECTOR, connector->name);
    qe_option_replaceint(q, QSP_KW_MSGTYPE, QSP_MSGTYPE_DLR);
    qe_option_replaceint(q, QSP_KW_STATUS, status);
    qe_option_replacetime(q, QSP_KW_STARTSECS, secs);
    // Microseconds become milliseconds: 123456 is stored as 123.
    qe_option_replaceint(q, QSP_KW_STARTMSECS, static_cast<int>(usecs / 1000));
    if (d != nullptr) {
        add_text(q, QSP_KW_XUSERNAME, d->xusername);
        add_text(q, QSP_KW_PLUGINARG, d->pluginarg);
        // keep_keys_of reads this option back later to remove the saved ids.
        add_text(q, QSP_KW_MESSAGEIDIN, d->keywordin);
        add_text(q, QSP_KW_ORIGID, d->id);
        if (vbuf_length(d->destaddrin.address) > 0)
            typed_address_set_qe(&d->destaddrin, q, QSP_KW_DESTADDR);
        add_text(q, QSP_KW_DLRADDRESS, d->dlraddress);
        add_text(q, QSP_KW_DLRPID, d->dlrpid);
        if (d->submitted > 0) qe_option_addtime(q, QSP_KW_SUBMITTS, d->submitted);
        if (d->donets > 0) qe_option_addtime(q, QSP_KW_DONETS, d->donets);
        // The options kept on the record travel with the report, as duplicates.
        pbuf_foreach(&d->options.options, copy_record_option, q);
    }
    qe_option_replaceint(q, QSP_KW_VP, dlr_get_settings().dlrvp);
    dlr_addroute(q, d);
    return q;
}

// An explicit route wins over the name of the connector; with neither, the entry gets no route
// option.
void dlr_addroute(QE *qe, dlr_t *d) {
    if (qe == nullptr || d == nullptr) return;
    if (d->route != nullptr && *d->route != '\0')
        qe_option_replace(qe, QSP_KW_ROUTE, d->route);
    else if (d->connectorname != nullptr && *d->connectorname != '\0')
        qe_option_replace(qe, QSP_KW_ROUTEDLR, d->connectorname);
}

// Builds the report message, decides whether the submitter wants it and hands it to the intake. It
// uses up the caller's reference to d. A return of 1 means that a record was handled, not that a
// report was sent: a fake one returns 1 as well.
int dlr_send2(connectorchild_t *cc, dlr_t *d, const char *sourceaddr, const char *destaddr,
              dlrinfo_t *info, qeid_t *id) {
    if (info == nullptr) {
        dlr_release(d);
        return 0;
    }
    const int status = info->status;
    // 1.
    if (d != nullptr && d->submitted == 0) d->submitted = xgetsecs2(__func__);
    // 2. A record standing for others reports through them.
    if (d != nullptr && d->parts != nullptr && pbuf_size(d->parts) > 0) {
        int any = 0;
        for (int i = 0; i < pbuf_size(d->parts); i++) {
            auto *pid = static_cast<const char *>(pbuf_getat(d->parts, i));
            // A part that is already gone is skipped.
            dlr_t *p = dlr_extractbyid(pid);
            if (p == nullptr) continue;
            // Parts take over times they lack from the record standing for them and keep the ones
            // they have.
            if (p->submitted == 0) p->submitted = d->submitted;
            if (p->donets == 0) p->donets = d->donets;
            // The parts share one info, so not_stored set by a single part is seen after the loop.
            if (dlr_send2(cc, p, sourceaddr, destaddr, info, nullptr) == 1) any = 1;
        }
        // A part whose report was not stored is found again through this
        // record only.
        if (info->not_stored != 0)
            keep_for_retry(d);
        else
            end_or_hold(info, d, status, nullptr);
        return any;
    }
    // 3.
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    QE *q = dlr_createqe(c, d, status);
    if (q == nullptr) {
        dlr_release(d);
        return 0;
    }
    // 4.
    const char *source = sourceaddr;
    if (d != nullptr) {
        // The record's sender goes before the one in the report. The typed address is preferred,
        // as it brings its number type and plan with it.
        source = d->sourceaddr;
        if (vbuf_length(d->sourceaddrin.address) > 0) {
            source = vbuf_tostring(d->sourceaddrin.address);
            qe_option_replaceint(q, QSP_KW_SOURCEADDRTON, d->sourceaddrin.ton);
            qe_option_replaceint(q, QSP_KW_SOURCEADDRNPI, d->sourceaddrin.npi);
        }
        add_text(q, QSP_KW_REMOTEIP_OUT, d->remoteip);
        const char *charge = qsp_oh_get2(&d->options, QSP_KW_ORIGINAL_CHARGE, nullptr);
        if (charge != nullptr) qe_option_replace(q, QSP_KW_ORIGINAL_CHARGE, charge);
    }
    if (source != nullptr && *source != '\0') qe_option_replace(q, QSP_KW_SOURCEADDR, source);
    // 5.
    replace_from(q, QSP_KW_REASONTEXT, &info->err);
    if (info->mess != nullptr && info->messlen > 0)
        qe_option_replace2(q, QSP_KW_MESSAGE, info->mess, info->messlen);
    if (info->bufferedstatus > 0)
        qe_option_replaceint(q, QSP_KW_BUFFEREDSTATUS, info->bufferedstatus);
    if (info->message_error > 0) qe_option_replaceint(q, QSP_KW_MESSAGE_ERROR, info->message_error);
    // Zero counts as a value here, unlike the two codes above; a negative number means that none
    // was given.
    if (info->network_error >= 0)
        qe_option_replaceint(q, QSP_KW_NETWORK_ERROR, info->network_error);
    replace_from(q, QSP_KW_SMPP_DLR_TEXT, &info->infotext);
    replace_from(q, QSP_KW_MCC, &info->mcc);
    replace_from(q, QSP_KW_MNC, &info->mnc);
    replace_from(q, QSP_KW_MSC, &info->msc);
    replace_from(q, QSP_KW_IMSI, &info->imsi);
    // 6.
    connector_plugin_result(cc, PLUGIN_FUNC_AFTER_DLR, q, status, nullptr);
    // 7.
    if (d == nullptr) {
        // Without a record there is nobody to report to, though the plug-in has still seen the
        // result.
        qe_free(q);
        return 0;
    }
    // Copied now because the record may be gone by the time the routing log is updated.
    const std::string record_id = d->id != nullptr ? d->id : "";
    // 8.
    int send = d->status;
    xlog(XLOG_DLR | XLOG_DEBUG, DLR_MSG_UPDATE, __func__, cc != nullptr ? cc->nameno : "-", status,
         send, source != nullptr ? source : "", d->destaddr != nullptr ? d->destaddr : "",
         destaddr != nullptr ? destaddr : "", d->keyword != nullptr ? d->keyword : "",
         d->keywordin != nullptr ? d->keywordin : "", d->flags);
    // The request is masked by the kind of status, so that a final request ignores intermediate
    // reports and the other way round.
    if (dlr_permanentstatus(status)) {
        failure_update(destaddr, status == QSP_STATUS_DELIVERED ? 1 : 0);
        send &= DLRV_FINAL | DLRV_FAILURE_ONLY | DLRV_SUCCESS_ONLY;
    } else {
        send &= DLRV_INTERMEDIATE;
    }
    // The order of these tests matters: expiry forces a report, the fake flag takes it back, and
    // the success or failure filters come after both. A request with DLRV_FAILURE_ONLY survives
    // the mask above on a delivered status and is set to 0 here.
    if (d->flags & DLRF_EXPIRED) send = 1;
    if (d->flags & DLRF_FAKE) send = 0;
    if ((d->status & DLRV_FAILURE_ONLY) && status == QSP_STATUS_DELIVERED)
        send = 0;
    else if ((d->status & DLRV_SUCCESS_ONLY) && status != QSP_STATUS_DELIVERED)
        send = 0;
    connectorchild_t *partner = connector_getmyproxycc(cc);
    // A proxy partner waits for the answer, so it gets the report whatever was decided above.
    if (partner != nullptr) send = 1;
    // 9.
    dlrpriv::lock_busy();
    if (send <= 0) {
        dlrpriv::unlock_busy();
        qe_free(q);
        // Nothing is sent, but the status still decides whether the record waits for more reports.
        dlr_keepifneeded(d, status);
    } else {
        d->flags |= DLRF_REPORTED;
        // Read under the lock, because d may no longer be touched freely afterwards.
        const bool hlr = (d->flags & DLRF_HLR) != 0;
        dlrpriv::unlock_busy();
        // In proxy mode the record travels with the entry and is ended in dlr_post_response, once
        // the answer is there.
        if (partner != nullptr || cc_getproxystate(cc) > 1) {
            auto *resp = static_cast<dlr_response_t *>(malloc(sizeof(dlr_response_t)));
            resp->dlr = d;
            resp->status = status;
            free(q->dlr_proxydata);
            q->dlr_proxydata = resp;
            q->dlr_post_response = dlr_post_response;
            q->post_response = info->post_response;
            q->proxydata = info->proxydata;
            q->proxydata_free = nullptr;
            // The data now belongs to the entry; clearing the pointer keeps it from having two
            // owners.
            info->proxydata = nullptr;
            if (hlr) {
                connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, q, logdata_create1(1, 0));
                hlr_reply(q);
            } else {
                connector_handle_received(cc, q, id, nullptr);
            }
        } else {
            // The report entry is stored before the record leaves the store:
            // a crash between the two then repeats a receipt (the centre
            // resends the one not yet answered and it still matches) instead
            // of losing it. The entry belongs to the queues once handed on,
            // so the keys the record's removal needs are copied first.
            const keep_keys_t keys = keep_keys_of(q);
            // An HLR reply does not pass the intake, so its result stays 0 and the record is
            // settled like a stored one.
            int rc = 0;
            if (hlr) {
                connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, q, logdata_create1(1, 0));
                hlr_reply(q);
            } else {
                rc = connector_handle_received(cc, q, id, nullptr);
            }
            if (rc == 1) {
                // Not queued: the record stays for the report that comes
                // again, whoever answers it; the caller refuses the report
                // when it can, so that it does come again.
                info->not_stored = 1;
                // Back into its keyword list, or the report that comes again would find no record.
                keep_for_retry(d);
            } else {
                // With hold_records set, the record waits in info->pending until the caller ends
                // it.
                end_or_hold(info, d, status, &keys);
            }
        }
    }
    // 10.
    routelog_updatestatus(record_id.c_str(), info);
    return 1;
}

// Without an entry there are no saved-id keys, so the record alone is settled.
void dlr_keep_or_remove(QE *qe, dlr_t *d, int status) {
    if (d == nullptr) return;
    if (qe == nullptr) {
        dlr_keepifneeded(d, status);
        return;
    }
    keep_or_remove(keep_keys_of(qe), d, status);
}

// Reports a status the gateway itself has for a message, filling the info from the message entry
// instead of from a received report.
void dlr_send(connectorchild_t *cc, QE *qe, int status, int protostatus, const char *errbuf) {
    dlr_t *d = dlr_extractbyqe(qe);
    if (d == nullptr) return;
    // The original sender goes before the current one, as the address may have been rewritten on
    // the way.
    const char *source = qe_option_get(qe, QSP_KW_ORIGSOURCEADDR);
    if (source == nullptr || *source == '\0') source = qe_option_get(qe, QSP_KW_SOURCEADDR);
    dlr_update_charge(cc, d, qe);
    dlrinfo_t info;
    dlrinfo_init(&info);
    // With this flag the report text starts with the message: a normal message of 45 bytes
    // contributes its first 20.
    if ((connector_flags(cc, 1) & F1_SET_DLR_TEXT) &&
        qe_option_getint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL) == QSP_MSGTYPE_NORMAL) {
        int len = 0;
        const char *m = qe_option_get2(qe, QSP_KW_MESSAGE, &len);
        if (m != nullptr)
            vbuf_append2(&info.infotext, m, len < SET_DLR_TEXT_MAX ? len : SET_DLR_TEXT_MAX);
    }
    // Carried as message_error, which dlr_send2 adds to the report when it is above zero.
    info.message_error = protostatus;
    if (errbuf != nullptr) vbuf_append(&info.err, errbuf);
    info.status = static_cast<qsp_status_t>(status);
    if (d->keywordin != nullptr) vbuf_append(&info.keyword, d->keywordin);
    // Copies the network details that the message entry has; absent or empty ones leave their
    // field empty.
    for (auto [key, vb] : {std::pair{QSP_KW_IMSI, &info.imsi}, std::pair{QSP_KW_MSC, &info.msc},
                           std::pair{QSP_KW_MCC, &info.mcc}, std::pair{QSP_KW_MNC, &info.mnc}}) {
        int len = 0;
        const char *v = qe_option_get2(qe, key, &len);
        if (v != nullptr && len > 0) vbuf_append2(vb, v, len);
    }
    if (source != nullptr) vbuf_append(&info.sourceaddr, source);
    const char *dest = qe_option_get(qe, QSP_KW_DESTADDR);
    if (dest != nullptr) vbuf_append(&info.destaddr, dest);
    info.cc = cc;
    connector_plugin_dlr(cc, PLUGIN_FUNC_BEFORE_DLR, &info);
    // Uses up the reference from dlr_extractbyqe, so d must not be used afterwards.
    dlr_send2(cc, d, source, dest, &info, nullptr);
    dlrinfo_destroy(&info);
}

// Settles the records held back by end_or_hold. With saved at 0 they are listed again for the next
// report; otherwise they are ended as they would have been at once. The list is deleted, so the
// caller must drop its pointer.
void dlr_pending_end(dlr_pending_t *pending, int saved) {
    if (pending == nullptr) return;
    for (auto &r : pending->records) {
        if (saved == 0)
            keep_for_retry(r.d);
        else if (r.with_keys)
            keep_or_remove(r.keys, r.d, r.status);
        else
            dlr_keepifneeded(r.d, r.status);
    }
    delete pending;
}

void dlr_post_response(connectorchild_t *cc, QE *qe, int) {
    if (qe == nullptr) return;
    // The function pointer is compared as well, because it shows that dlr_proxydata is the
    // response set up by dlr_send2.
    if (qe->dlr_proxydata != nullptr && qe->dlr_post_response == dlr_post_response) {
        auto *resp = static_cast<dlr_response_t *>(qe->dlr_proxydata);
        dlr_keep_or_remove(qe, resp->dlr, resp->status);
        // Freed and cleared after the record is settled, so a second call cannot end the same
        // record again.
        free(resp);
        qe->dlr_proxydata = nullptr;
        qe->dlr_post_response = nullptr;
    }
    // The sender's own callback follows the record's removal and also runs for an entry that
    // carries no record.
    if (qe->post_response != nullptr) qe->post_response(cc, qe, 0);
}

void dlr_clear_unmatched(connectorchild_t *) {}

}  // extern "C"
