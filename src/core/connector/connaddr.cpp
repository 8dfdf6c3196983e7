// connaddr: connector address rules (see connaddr.h).
#include "core/connector/connaddr.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/connector/connector.h"
#include "core/connector/connlog.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/regexp.h"
#include "core/connector/failure.h"
#include "store/sat.h"

extern "C" {
const char CONNADDR_MSG_REWROTE[] = "%s: %s Rewrote `%s' -> `%s'\n";
const char CONNADDR_MSG_SAVING[] = "%s: %s saving source `%s' dest `%s'\n";
const char CONNADDR_MSG_PREPARING[] = "%s: %s preparing source `%s' dest `%s'\n";
// Each %.*s takes an int length and then a pointer, so the calls must pass both addresses as such
// pairs.
const char CONNADDR_MSG_MASQED[] = "%s: %s Masqed %.*s -> %.*s\n";
const char CONNADDR_MSG_UNMASQED[] = "%s: %s Unmasqed %.*s -> %.*s\n";
const char CONNADDR_MSG_MASQ_ERROR[] = "%s: %s Masquerade error %d for address %.*s\n";
}

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr int PROTOCOL_PAP = 17;
constexpr int MSGSUBTYPE_NO_DESTINATION = 131;
constexpr int LIST_REJECT_CODE = 3;

// addressinfo indexes: [default 0 / forced 1][source 0 / dest 1][in 0 / out 1].
constexpr int AI_DEFAULT = 0, AI_FORCED = 1, AI_SOURCE = 0, AI_DEST = 1, AI_IN = 0, AI_OUT = 1;

// Owns one buffer for a scope and frees it on each return. A null text gives an empty buffer, so
// callers can pass an option that may be missing.
struct Vbuf {
    vbuf_t vb;
    Vbuf() { vbuf_init0(&vb); }
    explicit Vbuf(const char *s) {
        vbuf_init0(&vb);
        if (s != nullptr) vbuf_append(&vb, s);
    }
    ~Vbuf() { vbuf_freeptr(&vb); }
    Vbuf(const Vbuf &) = delete;
    Vbuf &operator=(const Vbuf &) = delete;
    const char *str() const { return vbuf_tostring(&vb); }
    int len() const { return vbuf_length(&vb); }
};

// s must not point into dst, which is reset before the text is copied.
void set_text(vbuf_t *dst, const char *s, int len) {
    vbuf_init(dst);
    vbuf_append2(dst, s, len);
}

// The length is tested first to keep memcmp inside the address; a len of 0 matches any address.
bool starts_with(const vbuf_t *addr, const char *prefix, int len) {
    return vbuf_length(addr) >= len && memcmp(vbuf_tostring(addr), prefix, len) == 0;
}

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// The three indexes are plain ints of 0 or 1, so swapped arguments still compile: kind first, then
// source or destination, then direction. The text belongs to the settings and is valid only while
// they are held.
const char *address_of(const connector_settings_t *cs, int kind, int which, int dir) {
    return cs->addressinfo[kind][which][dir].address;
}

// Carries the address through the single pointer argument of list_foreach.
struct replace_arg {
    vbuf_t *addr;
};

// Every pair works on the same buffer, so a later one sees what an earlier one made: 00 to + and
// then +49 to 0 turns 0049123 into +49123 and then into 0123.
void replace_one(void *item, void *arg) {
    connector_replace_prefix(static_cast<const prefixpair_t *>(item),
                             static_cast<replace_arg *>(arg)->addr);
}

// Room the transforms need for n characters (integer division), plus the
// prefix and a terminator.
int masq_room(int prefixlength, int n) {
    // For a prefix of 3 and n = 10 this is 3 + 9 / 9 * 10 + 12 + 1 = 26.
    return prefixlength + (n - 1) / 9 * 10 + 12 + 1;
}
int unmasq_room(int prefixlength, int n) {
    // For a prefix of 3 and n = 12 this is 3 + 10 / 10 * 9 + 20 + 1 = 33. With n = 1 the division
    // truncates to 0, leaving the prefix plus 21.
    return prefixlength + (n - 2) / 10 * 9 + 20 + 1;
}

using transform_t = int (*)(const char *, const char *, int, char *, int *);

// Copies the prefix unchanged, lets fn write its result right behind it and joins the two in out.
// Callers must have made sure that len is greater than prefixlength and that prefixlength is not
// negative. out is written only on success.
int do_transform(transform_t fn, const char *key, int prefixlength, const char *addr, int len,
                 int room, vbuf_t *out) {
    std::vector<char> buf(static_cast<size_t>(room), '\0');
    memcpy(buf.data(), addr, static_cast<size_t>(prefixlength));
    // The transform is told its room and must not write past it.
    int outlen = room - prefixlength - 1;
    const int rc =
        fn(key, addr + prefixlength, len - prefixlength, buf.data() + prefixlength, &outlen);
    if (rc != 0) return rc;
    // The reported length is tested before it is used to copy from buf; one out of range counts as
    // a failure.
    if (outlen < 0 || outlen > room - prefixlength - 1) return -1;
    vbuf_init(out);
    vbuf_append2(out, buf.data(), prefixlength + outlen);
    return 0;
}

// Masks (mask true) or unmasks addr in place with the settings' key.
void masq_cs(const connector_settings_t *cs, const char *name, vbuf_t *addr, bool mask) {
    // Without a key, masquerading is off and the address stays as it is.
    if (cs == nullptr || addr == nullptr || cs->masqkey == nullptr || *cs->masqkey == '\0') return;
    const int len = vbuf_length(addr);
    const int prefixlength = cs->prefixlength > 0 ? cs->prefixlength : 0;
    // Nothing follows the prefix, so there is nothing to transform. Going on would make qe_domasq
    // answer -1 and log a warning for a merely short address.
    if (len == 0 || len <= prefixlength) return;
    Vbuf out;
    const char *a = vbuf_tostring(addr);
    const int rc = mask ? qe_domasq(cs->masqkey, prefixlength, a, len, &out.vb)
                        : qe_dounmasq(cs->masqkey, prefixlength, a, len, &out.vb);
    if (rc != 0) {
        xlog(LOGC | XLOG_WARNING, CONNADDR_MSG_MASQ_ERROR, mask ? "qe_masq" : "qe_unmasq", name, rc,
             len, a);
        return;
    }
    xlog(LOGC | XLOG_DEBUG, mask ? CONNADDR_MSG_MASQED : CONNADDR_MSG_UNMASQED,
         mask ? "qe_masq" : "qe_unmasq", name, len, a, out.len(), out.str());
    // addr is reset only now, because a points into it and the log line above still reads the old
    // text.
    vbuf_init(addr);
    vbuf_appendbuf(addr, &out.vb);
}

// Answers 0 for an allowed address and -1 for a refused one, after logging the refusal. usertype
// is 0 for a source and 1 for a destination. It takes cc's userlock itself; formatsource_cs
// releases that lock before calling.
int check_address(connectorchild_t *cc, const char *addr, int usertype) {
    if (security_docheck(cc, addr, usertype) == 1) return 0;
    Vbuf reason(addr);
    if (cc != nullptr) {
        // The peer's address names who sent the refused address.
        mutex_lock(cc->userlock);
        if (cc->remoteip != nullptr && *cc->remoteip != '\0') {
            vbuf_appendbyte(&reason.vb, ' ');
            vbuf_append(&reason.vb, cc->remoteip);
        }
        mutex_unlock(cc->userlock);
    }
    // A REJECT line carries the address even when it is empty.
    logdata_t *ld = logdata_create2(0, LIST_REJECT_CODE, reason.str());
    connector_log(XLOG_WARNING, CONNECTOR_EVENT_REJECT, cc, ld);
    return -1;
}

// Brings an incoming source into its final form and then checks it, so the check sees the
// rewritten text and not what the client sent. userlock is held from reading cc->au until
// au_validate_source is done; the user's own lock is taken inside it, and that order has to be
// kept.
int formatsource_cs(connectorchild_t *cc, const connector_settings_t *cs, vbuf_t *source,
                    int msgtype, int *forced_source) {
    mutex_lock(cc->userlock);
    auto *au = static_cast<accessuser_t *>(cc->au);
    // A re-read of a table user's row replaces its texts under the user's
    // lock while other sessions of the user format their sources: a copy.
    std::string user_forced;
    if (au != nullptr) {
        mutex_lock(au->lock);
        if (au->forcesourceaddr != nullptr) user_forced = au->forcesourceaddr;
        mutex_unlock(au->lock);
    }
    // The user's forced address goes before the connector's. It points into user_forced, which
    // therefore must live until the formatting is done.
    const char *forced =
        !user_forced.empty() ? user_forced.c_str() : address_of(cs, AI_FORCED, AI_SOURCE, AI_IN);
    // Only ever set here, never cleared, so the caller has to zero it first, as
    // connector_setaddresses does. job_to_queue uses it to drop the client's type and plan of the
    // source.
    if (forced != nullptr && *forced != '\0' && forced_source != nullptr) *forced_source = 1;
    connector_formataddr_cs(cs, nameno(cc), msgtype, forced,
                            address_of(cs, AI_DEFAULT, AI_SOURCE, AI_IN), source, 0,
                            cs->replacements_source_in, 0, cs->regexp_sourceaddr_in);
    if (au != nullptr) au_validate_source(au, source);
    mutex_unlock(cc->userlock);
    if (check_address(cc, vbuf_tostring(source), 0) != 0) return CONNADDR_SOURCE_REFUSED;
    return 0;
}

// Unmasks first, so that the replacements, the pattern and the checks work on the real address. No
// default is passed: a missing destination stays empty unless the connector forces one.
int formatdest_cs(connectorchild_t *cc, const connector_settings_t *cs, vbuf_t *dest, int msgtype) {
    masq_cs(cs, nameno(cc), dest, false);
    connector_formataddr_cs(cs, nameno(cc), msgtype, address_of(cs, AI_FORCED, AI_DEST, AI_IN),
                            nullptr, dest, 0, cs->replacements_in, 0, cs->regexp_destaddr_in);
    if (cs->valid_destaddr_in != nullptr) {
        // Applied after the rewriting, so the pattern has to describe the final form of the
        // address. Only a negative result refuses.
        const int rc = regexp_match_whole(cs->valid_destaddr_in, vbuf_tostring(dest),
                                          static_cast<size_t>(vbuf_length(dest)));
        xlog(LOGC | XLOG_DEBUG2, REGEXP_MSG_MATCH, "connector_formatdest", rc, vbuf_tostring(dest));
        if (rc < 0) return CONNADDR_DEST_REFUSED;
    }
    // A query or deletion may come without a destination; it then passes through the two checks
    // with an empty text. Any other type without one is refused below.
    if (vbuf_length(dest) > 0 || msgtype == QSP_MSGTYPE_QUERY || msgtype == QSP_MSGTYPE_DELETE) {
        if (failure_blocked(vbuf_tostring(dest)) != 0) return CONNADDR_DEST_REFUSED;
        if (check_address(cc, vbuf_tostring(dest), 1) != 0) return CONNADDR_DEST_REFUSED;
        return 0;
    }
    return CONNADDR_DEST_REFUSED;
}

// The rule for outgoing messages, wider than the one in formatdest_cs: modifications, logins and
// normal messages of subtype 131 may lack a destination as well.
bool may_send_without_destination(QE *qe, int msgtype) {
    switch (msgtype) {
        case QSP_MSGTYPE_QUERY:
        case QSP_MSGTYPE_DELETE:
        case QSP_MSGTYPE_MODIFY:
        case QSP_MSGTYPE_LOGIN:
            return true;
        case QSP_MSGTYPE_NORMAL:
            return qe_option_getint(qe, QSP_KW_MSGSUBTYPE, 0) == MSGSUBTYPE_NO_DESTINATION;
        default:
            return false;
    }
}

}  // namespace

extern "C" {

// A null prefix is stored as an empty string, so a pair made here holds two texts of its own.
// Running out of memory aborts, so the result is never null.
prefixpair_t *prefixpair_create(const char *oldprefix, const char *newprefix) {
    auto *p = static_cast<prefixpair_t *>(malloc(sizeof(prefixpair_t)));
    if (p == nullptr) abort();
    p->oldprefix = xstrdup(oldprefix != nullptr ? oldprefix : "");
    p->newprefix = xstrdup(newprefix != nullptr ? newprefix : "");
    return p;
}

void prefixpair_free(void *p) {
    auto *pair = static_cast<prefixpair_t *>(p);
    if (pair == nullptr) return;
    free(pair->oldprefix);
    free(pair->newprefix);
    free(pair);
}

// Changes addr only when it starts with the old prefix: with 00 to +, 0049123 becomes +49123 and
// 49123 stays. An empty old prefix matches everything, so the new one is put in front of any
// address.
void connector_replace_prefix(const prefixpair_t *pair, vbuf_t *addr) {
    if (pair == nullptr || addr == nullptr) return;
    const char *oldp = pair->oldprefix != nullptr ? pair->oldprefix : "";
    const char *newp = pair->newprefix != nullptr ? pair->newprefix : "";
    const int oldlen = static_cast<int>(strlen(oldp));
    if (oldlen == 0) {
        vbuf_insert(addr, newp);
        return;
    }
    if (!starts_with(addr, oldp, oldlen)) return;
    vbuf_truncatehead(addr, oldlen);
    vbuf_insert(addr, newp);
}

// Rewrites addr in place in a fixed order: forced or default text, mail domain, prefix to remove,
// prefix to require, replacement pairs, substitutions. Each step sees the result of the one
// before. With 00 to remove and 49 to require, 00123 becomes 123 and then 49123, while 00491
// becomes 491 and stays so.
void connector_formataddr_cs(const connector_settings_t *cs, const char *name, int msgtype,
                             const char *force, const char *def, vbuf_t *addr, int removeop,
                             list_t *replacements, int requireop, const sublist_t *substitutions) {
    if (cs == nullptr || addr == nullptr) return;
    // A forced text replaces whatever is there; the default only fills an empty address.
    if (force != nullptr)
        set_text(addr, force, static_cast<int>(strlen(force)));
    else if (vbuf_length(addr) == 0 && def != nullptr)
        set_text(addr, def, static_cast<int>(strlen(def)));
    // Ends here so that a required prefix or a pair with an empty old prefix cannot make an
    // address out of nothing.
    if (vbuf_length(addr) == 0) return;
    // Kept for the log line; addresses are short, so this stays inline
    // for most of them.
    char keep_store[64];
    vbuf_t keep;
    vbuf_initbuf(&keep, keep_store, sizeof(keep_store));
    vbuf_appendbuf(&keep, addr);

    // A mail message on a connector whose default type is NORMAL has its address cut at the @.
    if (msgtype == QSP_MSGTYPE_EMAIL && cs->default_msgtype == QSP_MSGTYPE_NORMAL)
        vbuf_cuton(addr, '@');
    int len = 0;
    // Zero switches this step off, and likewise the required prefix below; the incoming paths pass
    // 0 for both. p points into the settings, which the caller has to hold.
    const char *p = removeop > 0 ? qsp_oh_get2(&cs->oh_default, removeop, &len) : nullptr;
    if (p != nullptr && len > 0 && starts_with(addr, p, len)) vbuf_truncatehead(addr, len);
    p = requireop > 0 ? qsp_oh_get2(&cs->oh_default, requireop, &len) : nullptr;
    if (p != nullptr && len > 0 && !starts_with(addr, p, len)) vbuf_insert2(addr, p, len);
    if (replacements != nullptr) {
        replace_arg ra{addr};
        list_foreach(replacements, replace_one, &ra);
    }
    if (substitutions != nullptr) {
        Vbuf out;
        // Written to a buffer of its own because addr is being read meanwhile. addr is replaced
        // only on a positive result.
        if (sublist_exec(substitutions, vbuf_tostring(addr), &out.vb) > 0) {
            vbuf_init(addr);
            vbuf_appendbuf(addr, &out.vb);
        }
    }
    if (vbuf_compare(&keep, addr) != 0)
        xlog(LOGC | XLOG_DEBUG, CONNADDR_MSG_REWROTE, "connector_formataddr", name,
             vbuf_tostring(&keep), vbuf_tostring(addr));
    // No return lies between setting up keep and this line; a new one would have to free keep too,
    // since a long address does not fit the inline store.
    vbuf_freeptr(&keep);
}

// Holds the connector's settings for the length of one call. Without settings the address is left
// unchanged.
void connector_formataddr(connector_t *connector, int msgtype, const char *force, const char *def,
                          vbuf_t *addr, int removeop, list_t *replacements, int requireop,
                          const sublist_t *substitutions) {
    connector_settings_ref cs(connector);
    connector_formataddr_cs(cs.get(), connector_name(connector), msgtype, force, def, addr,
                            removeop, replacements, requireop, substitutions);
}

int connector_check_address(connectorchild_t *cc, const char *addr, int usertype) {
    return check_address(cc, addr, usertype);
}

// Without cc, source or settings there is nothing to apply and the source counts as accepted;
// connector_formatdest refuses in the same case.
int connector_formatsource(connectorchild_t *cc, vbuf_t *source, int msgtype, int *forced_source) {
    if (cc == nullptr || source == nullptr) return 0;
    connector_settings_ref cs(cc->connector);
    if (!cs) return 0;
    return formatsource_cs(cc, cs.get(), source, msgtype, forced_source);
}

int connector_formatdest(connectorchild_t *cc, vbuf_t *dest, int msgtype) {
    if (cc == nullptr || dest == nullptr) return CONNADDR_DEST_REFUSED;
    connector_settings_ref cs(cc->connector);
    if (!cs) return CONNADDR_DEST_REFUSED;
    return formatdest_cs(cc, cs.get(), dest, msgtype);
}

namespace {

// Stores the addresses; a null dest leaves DESTADDR as it is.
void store_addresses(connectorchild_t *cc, QE *qe, const vbuf_t *source, const vbuf_t *dest) {
    // Deleted first and added only when there is text, so an empty source leaves no SOURCEADDR at
    // all.
    qe_option_delete(qe, QSP_KW_SOURCEADDR);
    if (source != nullptr && vbuf_length(source) > 0)
        qe_option_add2(qe, QSP_KW_SOURCEADDR, vbuf_tostring(source), vbuf_length(source));
    // Null and empty differ: null keeps the stored destination, an empty buffer removes it.
    if (dest != nullptr) {
        qe_option_delete(qe, QSP_KW_DESTADDR);
        if (vbuf_length(dest) > 0)
            qe_option_add2(qe, QSP_KW_DESTADDR, vbuf_tostring(dest), vbuf_length(dest));
    }
    xlog(LOGC | XLOG_DEBUG, CONNADDR_MSG_SAVING, "connector_setformattedaddresses", nameno(cc),
         source != nullptr ? vbuf_tostring(source) : "",
         dest != nullptr ? vbuf_tostring(dest) : "");
}

}  // namespace

// Both sat calls get the two buffers before anything is stored, so the entry receives the
// addresses as they stand afterwards. An error from either returns before store_addresses. The 1
// marks this direction; connector_getaddresses passes 0.
int connector_setformattedaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest) {
    if (qe == nullptr) return 0;
    int rc = sat_restore(cc, qe, 1, source, dest);
    if (rc != 0) return rc;
    rc = sat_create(cc, qe, 1, source, dest);
    if (rc != 0) return rc;
    store_addresses(cc, qe, source, dest);
    return 0;
}

int connector_setaddresses(connectorchild_t *cc, QE *qe, const char *source, const char *dest,
                           int *forced_source) {
    if (forced_source != nullptr) *forced_source = 0;
    if (qe == nullptr) return CONNADDR_DEST_REFUSED;
    // Keeps the addresses as they were given, before any rule rewrites them. An empty or missing
    // one leaves an ORIG option already present alone.
    if (source != nullptr && *source != '\0') qe_option_replace(qe, QSP_KW_ORIGSOURCEADDR, source);
    if (dest != nullptr && *dest != '\0') qe_option_replace(qe, QSP_KW_ORIGDESTADDR, dest);
    // The rules work on these copies, so the caller's strings stay untouched.
    Vbuf s(source), d(dest);
    connector_settings_ref cs(cc != nullptr ? cc->connector : nullptr);
    if (!cs) {
        // No connector, no rules (a TPDU decoded for a plug-in): the texts
        // are stored as given.
        store_addresses(cc, qe, &s.vb, dest != nullptr ? &d.vb : nullptr);
        return 0;
    }
    // Read from the entry, so the caller has to store MSGTYPE before this call, as job_to_queue
    // does.
    const int msgtype = qe_option_getint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL);
    // The source comes first: when both addresses are bad, the answer is that the source was
    // refused.
    if (formatsource_cs(cc, cs.get(), &s.vb, msgtype, forced_source) != 0)
        return CONNADDR_SOURCE_REFUSED;
    // A decoder that read only the sender (a received SMS-DELIVER) gives no
    // destination: it is neither refused nor cleared.
    if (dest != nullptr && formatdest_cs(cc, cs.get(), &d.vb, msgtype) != 0)
        return CONNADDR_DEST_REFUSED;
    return connector_setformattedaddresses(cc, qe, &s.vb, dest != nullptr ? &d.vb : nullptr);
}

// The outgoing counterpart of connector_setaddresses: reads the stored addresses into the caller's
// buffers and applies the connector's outgoing rules there. The destination is finished and
// checked before the source. With a null source only the destination is prepared, and the sat
// calls are skipped.
int connector_getaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest) {
    if (cc == nullptr || qe == nullptr || dest == nullptr) return CONNADDR_DEST_REFUSED;
    connector_settings_ref ref(cc->connector);
    const connector_settings_t *cs = ref.get();
    if (cs == nullptr) return CONNADDR_DEST_REFUSED;
    int len = 0;
    const char *p = nullptr;
    if (source != nullptr) {
        p = qe_option_get2(qe, QSP_KW_SOURCEADDR, &len);
        set_text(source, p != nullptr ? p : "", p != nullptr ? len : 0);
    }
    // For this protocol MMSDESTADDR has precedence; when it is absent, or with any other protocol,
    // DESTADDR is used.
    p = cs->protocol == PROTOCOL_PAP ? qe_option_get2(qe, QSP_KW_MMSDESTADDR, &len) : nullptr;
    if (p == nullptr) p = qe_option_get2(qe, QSP_KW_DESTADDR, &len);
    set_text(dest, p != nullptr ? p : "", p != nullptr ? len : 0);
    xlog(LOGC | XLOG_DEBUG, CONNADDR_MSG_PREPARING, "connector_getaddresses", nameno(cc),
         source != nullptr ? vbuf_tostring(source) : "", vbuf_tostring(dest));
    if (source != nullptr) {
        sat_restore(cc, qe, 0, source, dest);
        const int rc = sat_create(cc, qe, 0, source, dest);
        if (rc != 0) return rc;
    }
    const int msgtype = qe_option_getint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL);
    connector_formataddr_cs(cs, nameno(cc), msgtype, address_of(cs, AI_FORCED, AI_DEST, AI_OUT),
                            nullptr, dest, QSP_KW_REMOVEPREFIX, cs->replacements,
                            QSP_KW_REQUIREPREFIX, cs->regexp_destaddr);
    // Tested after the formatting, so a forced destination can still fill an empty one.
    if (vbuf_length(dest) == 0 && !may_send_without_destination(qe, msgtype))
        return CONNADDR_DEST_REFUSED;
    if (check_address(cc, vbuf_tostring(dest), 1) != 0) return CONNADDR_DEST_REFUSED;
    if (source == nullptr) return 0;
    connector_formataddr_cs(cs, nameno(cc), msgtype, address_of(cs, AI_FORCED, AI_SOURCE, AI_OUT),
                            address_of(cs, AI_DEFAULT, AI_SOURCE, AI_OUT), source,
                            QSP_KW_REMOVEPREFIX_SOURCEADDR, cs->replacements_source,
                            QSP_KW_REQUIREPREFIX_SOURCEADDR, cs->regexp_sourceaddr);
    if (check_address(cc, vbuf_tostring(source), 0) != 0) return CONNADDR_SOURCE_REFUSED;
    // Comes last so that the rules and the check see the real source; only what leaves is masked.
    // formatdest_cs undoes it as its first step when an answer comes back to the masked address.
    masq_cs(cs, nameno(cc), source, true);
    return 0;
}

void qe_masq(connector_t *connector, vbuf_t *addr) {
    connector_settings_ref cs(connector);
    masq_cs(cs.get(), connector_name(connector), addr, true);
}

void qe_unmasq(connector_t *connector, vbuf_t *addr) {
    connector_settings_ref cs(connector);
    masq_cs(cs.get(), connector_name(connector), addr, false);
}

// Works from the given key and prefix length alone, without settings. With a prefix of 3 and 11
// characters, 3 stay readable and 8 are transformed. Answers -1 when nothing follows the prefix,
// otherwise what do_transform returns.
int qe_domasq(const char *key, int prefixlength, const char *addr, int len, vbuf_t *out) {
    if (addr == nullptr || out == nullptr || len <= prefixlength || prefixlength < 0) return -1;
    return do_transform(masquerade, key, prefixlength, addr, len,
                        masq_room(prefixlength, len - prefixlength), out);
}

// The inverse needs its own room formula, because the lengths it starts from are those of masked
// text.
int qe_dounmasq(const char *key, int prefixlength, const char *addr, int len, vbuf_t *out) {
    if (addr == nullptr || out == nullptr || len <= prefixlength || prefixlength < 0) return -1;
    return do_transform(demasquerade, key, prefixlength, addr, len,
                        unmasq_room(prefixlength, len - prefixlength), out);
}

}  // extern "C"
