// The connector section loader. A section is built into a draft settings
// record and local flag words; nothing on the connector changes until the
// whole section is accepted (see install()).
#include "core/load/connload.h"
#include "core/load/connloadpriv.h"
#include "core/user/usersession.h"
#include "core/instance/connectors.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/connector/connectorgroup.h"
#include "core/connector/connplugin.h"
#include "core/send/retry.h"
#include "config/confreader.h"
#include "config/settings.h"
#include "foundation/charset.h"
#include "foundation/deadline.h"
#include "foundation/log.h"
#include "foundation/ssl.h"
#include "foundation/strutil.h"
#include "foundation/vbuftype.h"
#include "foundation/url.h"
#include "foundation/dll.h"
#include "policy/accesstype.h"
#include "policy/acl.h"
#include "policy/conditions.h"
#include "policy/ipaccess.h"
#include "policy/rewrite.h"
#include "policy/flood.h"
#include "policy/notify.h"
#include "policy/throttle.h"
#include "core/connector/connparse.h"
#include "core/connector/connsat.h"
#include "core/queue/queues.h"
#include "store/connstate.h"
#include "store/sat.h"
#include "store/tcdriver.h"

using namespace connloadpriv;

namespace connloadpriv {

// ---- the key table ----------------------------------------------------------

#define F(f) static_cast<long>(offsetof(connector_settings_t, f))
// Bits 1 to 20 set and bit 0 clear. NOT_IXO below is derived from it by clearing one bit, so a
// protocol added here is picked up there as well.
constexpr int ALLPROTO = 0x1FFFFE;
constexpr int NOT_IXO = ALLPROTO & ~connproto_bit(CONNPROTO_IXO);
constexpr int WINDOWED = P(CIMD2) | P(OIS) | P(SMPP) | P(UCP);
// The rows run in the order of connkeys.def, and step_keys() walks them in that order, so where
// two rows touch the same flag or field the later one wins. What target means depends on the kind:
// a flag mask, a field offset made with F, an option key or an array index. A wrong kind therefore
// writes to the wrong place without any diagnostic.
const keyrow_t connkeys[] = {
#define CK(k, kind, t, d, io, pr)                                 \
    {CONF_CONNECTOR_##k,   K_##kind,        static_cast<long>(t), \
     static_cast<long>(d), CONN_INOUT_##io, (pr)},
#include "core/load/connkeys.def"
#undef CK
};
#undef F

// ---- protocols --------------------------------------------------------------

struct protoname_t {
    // Compared as a whole and with case, so "http" does not match "HTTP".
    const char *name;
    int protocol;
    int subprotocol;
    // Adds a wish for TLS to the build. It takes no part in telling whether a refresh changed the
    // protocol.
    bool tls;
};
// A name picks a protocol and subprotocol pair, and several names may share one pair: SMPP and
// SMPPS differ in the tls column alone. That is why a refresh may switch between those two but not
// from HTTP to HTTP-JSON, whose subprotocol differs.
const protoname_t protocol_names[] = {
    {"QSP", CONNPROTO_QSP, 0, false},
    {"HTTP", CONNPROTO_HTTP, 0, false},
    {"HTTPS", CONNPROTO_HTTP, 0, true},
    {"HTTP-MOBILEWAY", CONNPROTO_HTTP, CONNSUB_HTTP_MOBILEWAY, false},
    {"HTTP-SWAPCOM", CONNPROTO_HTTP, CONNSUB_HTTP_SWAPCOM, false},
    {"HTTP-DYNAMIC", CONNPROTO_HTTP, CONNSUB_HTTP_DYNAMIC, false},
    {"HTTP-SYNIVERSEHLR", CONNPROTO_HTTP, CONNSUB_HTTP_SYNIVERSE_HLR, false},
    {"HTTP-TYNTECHLR", CONNPROTO_HTTP, CONNSUB_HTTP_TYNTEC_HLR, false},
    {"HTTP-JSON", CONNPROTO_HTTP, CONNSUB_HTTP_JSON, false},
    {"SMTP", CONNPROTO_SMTP, 0, false},
    {"SMTPS", CONNPROTO_SMTP, 0, true},
    {"UCP", CONNPROTO_UCP, 0, false},
    {"UCPS", CONNPROTO_UCP, 0, true},
    {"CIMD2", CONNPROTO_CIMD2, 0, false},
    {"CIMD2S", CONNPROTO_CIMD2, 0, true},
    {"SMSCI", CONNPROTO_CIMD2, CONNSUB_CIMD2_SMSCI, false},
    {"SMSCIS", CONNPROTO_CIMD2, CONNSUB_CIMD2_SMSCI, true},
    {"SMPP", CONNPROTO_SMPP, 0, false},
    {"SMPPS", CONNPROTO_SMPP, 0, true},
    {"OIS", CONNPROTO_OIS, 0, false},
    {"GSM", CONNPROTO_GSM, 0, false},
    {"IXO", CONNPROTO_IXO, 0, false},
    {"MM1", CONNPROTO_MM1, 0, false},
    {"EAIF", CONNPROTO_EAIF, 0, false},
    {"MM7", CONNPROTO_MM7, 0, false},
    {"MM7-TMOBILE", CONNPROTO_MM7, CONNSUB_MM7_TMOBILE, false},
    {"PAP", CONNPROTO_PAP, 0, false},
    {"PAP-PPG", CONNPROTO_PAP, CONNSUB_PAP_PPG, false},
    {"CMGPAP", CONNPROTO_CMGPAP, 0, false},
    {"DLL", CONNPROTO_DLL, 0, false},
    {"ROUTE", CONNPROTO_ROUTE, 0, false},
};

// Wider than HTTP itself: the DLL, MM1, EAIF, MM7, PAP and CMGPAP protocols count as well, while
// SMTP does not.
bool is_http_family(int p) {
    return p == CONNPROTO_HTTP || p == CONNPROTO_DLL || p == CONNPROTO_MM1 || p == CONNPROTO_EAIF ||
           p == CONNPROTO_MM7 || p == CONNPROTO_PAP || p == CONNPROTO_CMGPAP;
}

// ---- section lookups --------------------------------------------------------

bool get_long(conf_section_t *s, conf_name_t k, long *out) {
    // The found flag separates a missing key from one set to 0. When the key is missing, out is
    // left untouched, and get_long_or() depends on that.
    int found = 0;
    int64_t v = dynconf3_section_get_long_value_or_empty(s, k, 0, &found);
    if (found) *out = static_cast<long>(v);
    return found != 0;
}

// The default goes in first and get_long() overwrites it only on success, so a configured 0 is
// returned as 0 and not replaced by def.
long get_long_or(conf_section_t *s, conf_name_t k, long def) {
    long v = def;
    get_long(s, k, &v);
    return v;
}

// Returns whether the key was found, not whether it has text. A caller for whom an empty value
// means "not set" has to test for that itself, as step_protocol() and step_logdb() do. On a
// missing key out keeps its old content.
bool get_str(conf_section_t *s, conf_name_t k, std::string *out) {
    vbuf_t *vb = nullptr;
    int found = 0;
    dynconf3_section_get_string_value_or_empty(s, k, &vb, &found);
    if (found) *out = vbuf_notnull(vb);
    // The text has been copied into out by now, so the buffer can go on both paths.
    vbuf_destroy(vb);
    return found != 0;
}

// Collects the values the section holds for the key, for keys that may be given more than once.
// The caller owns the returned list and has to free it; its elements are released through
// vbuf_destroy.
pbuf_t *get_all(conf_section_t *s, conf_name_t k) {
    pbuf_t *pb = pbuf_create(4, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
    dynconf3_section_append_pbuf(s, k, CONF_TYPE_STRING, pb);
    return pb;
}

// Reads a general setting from the whole configuration, not from a connector section. A missing
// key and an empty value both come back as "", so a caller that must tell them apart passes found.
std::string general_str(dynconf3_t *dc3, conf_name_t k, bool *found = nullptr) {
    vbuf_t *vb = nullptr;
    dynconf3_get_string_value(dc3, k, &vb);
    std::string s = vbuf_notnull(vb);
    vbuf_destroy(vb);
    if (found != nullptr) {
        // The string lookup above gives no found flag, so presence is worked out by collecting the
        // values into a throwaway list and looking at its size.
        pbuf_t *pb = pbuf_create(2, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
        dynconf3_append_pbuf(dc3, k, CONF_TYPE_STRING, pb);
        *found = pbuf_size(pb) > 0;
        pbuf_free(pb);
    }
    return s;
}

// Falls back to "?" because the result goes straight into log formats that expect a string.
const char *keyname(conf_name_t k) {
    const char *n = dynconf3_get_keyname(k);
    return n != nullptr ? n : "?";
}

// The copy comes from strdup(), so it belongs to a field that is released with free(), as
// set_text() does.
char *dup(const std::string &s) {
    return strdup(s.c_str());
}

// Pairs an object with the function that frees it, so one list in the settings record can hold
// objects of unrelated types.
struct owned_t {
    void *object;
    void (*release)(void *);
};
// Element callback of the owned_objects list. The object is released before its holder, because
// the release pointer is read from the holder.
void owned_free(void *p) {
    auto *o = static_cast<owned_t *>(p);
    if (o->release != nullptr) o->release(o->object);
    free(o);
}
void own(connector_settings_t *cs, void *object, void (*release)(void *)) {
    connector_settings_own(cs, object, release);
}
// These small adapters give each typed free function the void * signature that owned_t stores.
// Calling the typed function through a cast pointer instead would be undefined behaviour.
void flood_release(void *p) {
    flood_free(static_cast<flood_t *>(p));
}
void throttle_release(void *p) {
    throttle_destroy(static_cast<throttle_t *>(p));
}
void sslinfo_release(void *p) {
    sslinfo_free(static_cast<sslinfo_t *>(p));
}
void map_release(void *p) {
    map_free(static_cast<map_t *>(p));
}
void free_release(void *p) {
    free(p);
}

// ---- one section's build ----------------------------------------------------

bool incoming(const build_t &b) {
    // Not the opposite of outgoing(): a section with neither TYPE nor instances leaves the type at
    // 0. Ask for the direction that is meant instead of negating the other one.
    return b.cs->type == CONNECTOR_TYPE_INCOMING;
}
bool outgoing(const build_t &b) {
    return b.cs->type == CONNECTOR_TYPE_OUTGOING;
}

// Only marks the build; the step that calls it has to return by itself. connector_createone()
// looks at the mark before each step and skips the rest, and nothing clears it again during the
// build.
void reject(build_t &b) {
    b.rejected = true;
}
// Conditions that reject only under --verify; outside it the caller goes on
// with the value ignored or replaced.
void verify_only(build_t &b) {
    // Outside a check run this does nothing, so the caller must leave the draft with a usable
    // value after calling it. step_logdb() does so by setting the mask to -1.
    if (b.ctx->test) b.rejected = true;
}

// The offset comes from offsetof() in the key table. Nothing checks that the field there really is
// an int; the row's kind is the one guarantee, and the same holds for the two accessors below.
int *field_int(connector_settings_t *cs, long off) {
    return reinterpret_cast<int *>(reinterpret_cast<char *>(cs) + off);
}
char **field_text(connector_settings_t *cs, long off) {
    return reinterpret_cast<char **>(reinterpret_cast<char *>(cs) + off);
}
vbuf_t **field_vbuf(connector_settings_t *cs, long off) {
    return reinterpret_cast<vbuf_t **>(reinterpret_cast<char *>(cs) + off);
}

// Frees the old text first, so the field must hold null or a strdup() result, not a literal. The
// new text arrives as a std::string and is thus already a copy, even when it was taken from the
// field itself.
void set_text(char **field, const std::string &v) {
    free(*field);
    *field = dup(v);
}

// Unpacks three one-bit indexes from the code, highest bit first. Code 1 is addressinfo[0][0][1],
// code 3 is [0][1][1] and code 6 is [1][1][0]; connector_dump() prints the entries under these
// same indexes.
typed_address_text_t &addr_entry(connector_settings_t *cs, long code) {
    return cs->addressinfo[(code >> 2) & 1][(code >> 1) & 1][code & 1];
}

// A code map file of the UCP driver, read into the draft by the driver's
// reader. A file that cannot be read, or a refused line (the line reader
// names it), is an error; the rows read before it stay, and only --verify
// refuses the section.
void read_ucp_map(build_t &b, conf_name_t k) {
    std::string file;
    // No key means no map file, which is not an error.
    if (!get_str(b.section, k, &file)) return;
    // The driver supplies the readers through the connload_ucp_maps hooks. A key other than the
    // first two named here goes to the merr-to-mers reader.
    int (*reader)(connector_settings_t *, const char *) =
        k == CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP ? connload_ucp_maps.read_esme_to_ec_map
        : k == CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP   ? connload_ucp_maps.read_smpp_nec_to_ucp_map
                                                    : connload_ucp_maps.read_merr_to_mers_map;
    // An unset hook is passed over without a message; a reader reports success with 0.
    if (reader == nullptr || reader(b.cs, file.c_str()) == 0) return;
    xlog(XLOG_ERROR, lm::UCP_MAP_FAILED, "connector_createone", b.name, keyname(k), file.c_str());
    verify_only(b);
}

// One table row whose key is present (validity already checked).
void apply_row(build_t &b, const keyrow_t &r) {
    // Writes to the draft and the build's local flag words, not to the connector, so a section
    // rejected later leaves no trace of the rows applied before.
    connector_settings_t *cs = b.cs;
    conf_section_t *s = b.section;
    long lv = 0;
    std::string sv;
    switch (r.kind) {
        case K_F0:
        case K_F1:
        case K_F2:
            if (get_long(s, r.key, &lv)) {
                // The word index is the distance from K_F0, so K_F0, K_F1 and K_F2 must stay
                // consecutive in the enumeration. A value above 0 sets the bits, while 0 or a
                // negative value clears them, which lets a section switch off a default.
                int &w = b.f[r.kind - K_F0];
                if (lv > 0)
                    w |= static_cast<int>(r.target);
                else
                    w &= ~static_cast<int>(r.target);
            }
            break;
        // One-way keys: a positive value sets the bits, but 0 leaves them as they are instead of
        // clearing them.
        case K_FADD1:
        case K_FADD2:
            if (get_long(s, r.key, &lv) && lv > 0)
                b.f[r.kind == K_FADD1 ? 0 : 1] |= static_cast<int>(r.target);
            break;
        // The key is worded the other way round from its flag, so switching the key on clears the
        // bits and 0 changes nothing.
        case K_FCLR0:
            if (get_long(s, r.key, &lv) && lv > 0) b.f[0] &= ~static_cast<int>(r.target);
            break;
        // Writes the field even when no number can be read, using the row's default then. K_INTU
        // below leaves the field alone in that case, which keeps a default set by an earlier step.
        case K_INT:
            *field_int(cs, r.target) = static_cast<int>(get_long_or(s, r.key, r.def));
            break;
        case K_INTU:
            if (get_long(s, r.key, &lv)) *field_int(cs, r.target) = static_cast<int>(lv);
            break;
        // Stores exactly 0 or 1, with negative numbers counting as 0.
        case K_BOOL:
            *field_int(cs, r.target) = get_long_or(s, r.key, 0) > 0 ? 1 : 0;
            break;
        case K_STR:
            if (get_str(s, r.key, &sv)) set_text(field_text(cs, r.target), sv);
            break;
        case K_VSTR:
            if (get_str(s, r.key, &sv)) {
                // The field owns its buffer, so the old one is destroyed before the pointer is
                // replaced; otherwise a second row for the same field would leak the first buffer.
                vbuf_t **vb = field_vbuf(cs, r.target);
                vbuf_destroy(*vb);
                *vb = vbuf_createbuf2(sv.data(), static_cast<int>(sv.size()));
            }
            break;
        // K_OPT, K_OPTI and K_OPTP fill oh_default, K_FOPT and K_FOPTI fill oh_forced. The target
        // is an option key here, not a field offset.
        case K_OPT:
            if (get_str(s, r.key, &sv))
                qsp_option_replace(&cs->oh_default, static_cast<int>(r.target), sv.c_str());
            break;
        case K_OPTI:
            if (get_long(s, r.key, &lv))
                qsp_option_replaceint(&cs->oh_default, static_cast<int>(r.target),
                                      static_cast<int>(lv));
            break;
        // Like K_OPTI, except that 0 or a negative value leaves the option unset instead of
        // storing the number.
        case K_OPTP:
            if (get_long(s, r.key, &lv) && lv > 0)
                qsp_option_replaceint(&cs->oh_default, static_cast<int>(r.target),
                                      static_cast<int>(lv));
            break;
        case K_FOPT:
            if (get_str(s, r.key, &sv))
                qsp_option_replace(&cs->oh_forced, static_cast<int>(r.target), sv.c_str());
            break;
        case K_FOPTI:
            if (get_long(s, r.key, &lv))
                qsp_option_replaceint(&cs->oh_forced, static_cast<int>(r.target),
                                      static_cast<int>(lv));
            break;
        case K_AADDR:
            if (get_str(s, r.key, &sv)) set_text(&addr_entry(cs, r.target).address, sv);
            break;
        case K_ATON:
            if (get_long(s, r.key, &lv)) addr_entry(cs, r.target).ton = static_cast<int>(lv);
            break;
        case K_ANPI:
            if (get_long(s, r.key, &lv)) addr_entry(cs, r.target).npi = static_cast<int>(lv);
            break;
        case K_TNV:
            if (get_long(s, r.key, &lv)) cs->tonnpi_values[r.target] = static_cast<int>(lv);
            break;
        // step_keys() sends these rows to special() and not here; the case is there so that the
        // switch names the kind.
        case K_SPECIAL:
            break;
    }
}

// Tries the key as a string first and as a number second, so a key that can only be read as a
// number still counts as present.
bool key_present(conf_section_t *s, conf_name_t k) {
    pbuf_t *pb = pbuf_create(2, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
    dynconf3_section_append_pbuf(s, k, CONF_TYPE_STRING, pb);
    bool present = pbuf_size(pb) > 0;
    pbuf_free(pb);
    if (present) return true;
    // Serves only as a place for get_long() to write to; its value is not used.
    long lv;
    return get_long(s, k, &lv);
}

// ---- steps ------------------------------------------------------------------

void step_logdb(build_t &b) {
    connector_settings_t *cs = b.cs;
    creation_t *ctx = b.ctx;
    // The connector's own setting wins over the general one. A positive value turns all mask bits
    // on, anything else turns them all off, and an event list further down can replace the result.
    long logdb = get_long_or(b.section, CONF_CONNECTOR_CONNECTORLOGDB, ctx->general_connectorlogdb);
    cs->logdb_mask = logdb > 0 ? -1 : 0;
    if (get_long_or(b.section, CONF_CONNECTOR_LOG_NAMES, connector_log_names) > 0)
        b.f[2] |= 0x20000;
    std::string events;
    // An empty value is no list at all: it keeps the database log as
    // CONNECTORLOGDB says instead of failing every --verify.
    if (!get_str(b.section, CONF_CONNECTOR_LOGDB_EVENTS, &events) || events.empty())
        events = ctx->logdb_events;
    // With no event list in the section or in the general settings, the mask from CONNECTORLOGDB
    // stands.
    if (events.empty()) return;
    int mask = 0;
    size_t pos = 0;
    // The bound includes size() itself, so the empty item after a trailing comma is looked at too.
    // substr() accepts that position and yields "", which matches no event.
    while (pos <= events.size()) {
        size_t comma = events.find(',', pos);
        std::string item =
            events.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // Only leading blanks have to go. The comparisons below test how the item begins, so
        // trailing blanks or a longer word such as "CONNECTED" still match. "CONNECT, LOGIN" gives
        // 0x3 | 0xC = 0xF.
        size_t lead = item.find_first_not_of(" \t");
        item = lead == std::string::npos ? "" : item.substr(lead);
        if (item.rfind("CONNECT", 0) == 0)
            mask |= 0x3;
        else if (item.rfind("LOGIN", 0) == 0)
            mask |= 0xC;
        else if (item.rfind("MESSAGE", 0) == 0)
            mask |= 0x3FF0;
        else if (item.rfind("ALL", 0) == 0)
            mask = -1;
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    // An unknown item goes unreported as long as another one matched: "CONNECT,FOO" yields 0x3.
    // Only a list without any known event is an error, and then everything is logged, so that a
    // typing mistake does not lose records.
    if (mask != 0) {
        xlog(XLOG_DEBUG, lm::LOGDB_MASK, "connector_createone", b.name,
             static_cast<unsigned>(mask));
        cs->logdb_mask = mask;
    } else {
        xlog(XLOG_ERROR, lm::LOGDB_UNKNOWN, "connector_createone", b.name, events.c_str());
        verify_only(b);
        cs->logdb_mask = -1;
    }
}

// A refresh checks PROTOCOL and TYPE as a start does, but cannot change
// them: hooks, listeners and sessions were made for the values the
// connector was created with, so a changed value refuses the section.
void changed_on_refresh(build_t &b, const char *key, const std::string &value) {
    // Logs the key and the refused value, then rejects. The caller returns right after, before it
    // stores the new value in the draft.
    xlog(XLOG_ERROR, lm::CHANGED_ON_REFRESH, "connector_createone", key, b.name, value.c_str());
    reject(b);
}

// Has to run before the type and the protocol rules, since both branch on cs->protocol. On a
// refresh the draft already holds the running connector's protocol, which is what the new value is
// compared with.
void step_protocol(build_t &b) {
    connector_settings_t *cs = b.cs;
    std::string proto;
    if (!get_str(b.section, CONF_CONNECTOR_PROTOCOL, &proto) || proto.empty()) {
        xlog(XLOG_ERROR, lm::PROTOCOL_MISSING, "connector_createone", b.name);
        reject(b);
        return;
    }
    // Tested ahead of the table so that this name gets its own message instead of the one for an
    // invalid protocol.
    if (proto == "HTTP-WS") {
        xlog(XLOG_ERROR, lm::HTTP_WS, "connector_createone", b.name);
        reject(b);
        return;
    }
    for (const auto &p : protocol_names) {
        if (proto != p.name) continue;
        // The TLS form of the connector's own protocol is no change.
        if (!b.isnew && (p.protocol != cs->protocol || p.subprotocol != cs->subprotocol)) {
            changed_on_refresh(b, "PROTOCOL", proto);
            return;
        }
        cs->protocol = p.protocol;
        cs->subprotocol = p.subprotocol;
        // Sets the wish and does not clear it, so TLS already asked for by the flag words stays
        // wanted under a plain name such as SMPP.
        if (p.tls) b.wantssl = true;
        // The protocol drivers fill the hooks in their setup functions as
        // they join; until then a connector has none.
        return;
    }
    // Reached only when no table entry matched, because a match returns from inside the loop.
    xlog(XLOG_ERROR, lm::INVALID_PROTOCOL, "connector_createone", proto.c_str(), b.name);
    reject(b);
}

void step_type(build_t &b) {
    connector_settings_t *cs = b.cs;
    // A ROUTE connector is outgoing whatever TYPE says; the key is not even read, so a wrong value
    // there is not reported.
    if (cs->protocol == CONNPROTO_ROUTE) {
        cs->type = CONNECTOR_TYPE_OUTGOING;
        return;
    }
    std::string t;
    // Stays 0 for a new connector that has neither TYPE nor instances. It is then stored as it is,
    // and the section is accepted.
    int type = 0;
    if (get_str(b.section, CONF_CONNECTOR_TYPE, &t)) {
        if (t == "INCOMING")
            type = CONNECTOR_TYPE_INCOMING;
        else if (t == "OUTGOING")
            type = CONNECTOR_TYPE_OUTGOING;
        else {
            xlog(XLOG_ERROR, lm::UNKNOWN_TYPE, "connector_createone", t.c_str(), b.name);
            reject(b);
            return;
        }
    } else if (b.instances > 0) {
        // A connector that is to run instances must say in which direction. With INSTANCES at 0 or
        // missing, the section passes without TYPE.
        xlog(XLOG_ERROR, lm::TYPE_MISSING, "connector_createone", b.name);
        reject(b);
        return;
    } else if (!b.isnew) {
        // No direction and no instances: a start leaves such a connector
        // out of service, and so does a refresh, with the direction it was
        // created with (its hooks and listener were made for it).
        return;
    }
    // On a refresh the draft's type was copied from the running settings, so this compares the old
    // direction with the configured one.
    if (!b.isnew && type != cs->type) {
        changed_on_refresh(b, "TYPE", t);
        return;
    }
    cs->type = type;
}

// Fills in defaults that depend on protocol and direction. It runs after step_type(), which
// settles the direction, and before step_keys(), so that a key in the section can still override
// what is set here.
void step_protocol_rules(build_t &b) {
    connector_settings_t *cs = b.cs;
    int p = cs->protocol;
    // HTTP qualifies with subprotocol 0 or 3 to 6 only, while UCP, CIMD2 and SMPP qualify with any
    // subprotocol. New HTTP subprotocol numbers outside that range are left out until this test is
    // extended.
    b.csm_capable = p == CONNPROTO_UCP || p == CONNPROTO_CIMD2 || p == CONNPROTO_SMPP ||
                    (p == CONNPROTO_HTTP &&
                     (cs->subprotocol == 0 || (cs->subprotocol >= 3 && cs->subprotocol <= 6)));
    switch (p) {
        case CONNPROTO_HTTP:
            cs->supported_output_encodings = cs->subprotocol == CONNSUB_HTTP_JSON ? 0x140 : 0x28;
            break;
        case CONNPROTO_SMTP:
        case CONNPROTO_DLL:
            cs->supported_output_encodings = 0x28;
            break;
        case CONNPROTO_UCP:
        case CONNPROTO_OIS:
            cs->supported_output_encodings = 0x11;
            break;
        case CONNPROTO_CIMD2:
        case CONNPROTO_SMPP:
            cs->supported_output_encodings = 0x31;
            break;
        case CONNPROTO_GSM:
            cs->supported_output_encodings = 0x12;
            break;
        case CONNPROTO_MM1:
        case CONNPROTO_EAIF:
        case CONNPROTO_MM7:
        case CONNPROTO_PAP:
        case CONNPROTO_CMGPAP:
            cs->supported_output_encodings = 0x30;
            break;
        // Keeps the value of the cleared record. Without this case ROUTE would fall into the
        // default below.
        case CONNPROTO_ROUTE:
            break;
        // Of the protocols in protocol_names, QSP and IXO end up here.
        default:
            cs->supported_output_encodings = 0x138;
    }
    if (p == CONNPROTO_HTTP && (cs->subprotocol == CONNSUB_HTTP_SYNIVERSE_HLR ||
                                cs->subprotocol == CONNSUB_HTTP_TYNTEC_HLR))
        b.f[0] |= 0x10000;
    const char *pname = connector_getprotocolstr(p);
    if (outgoing(b)) {
        if (p == CONNPROTO_HTTP) cs->smscop = 3;
        if (p == CONNPROTO_SMTP) {
            cs->default_charcode_text_out = 3;
            b.f[1] |= 0x20;
        }
        // QSP is accepted as incoming only; the branch below holds the opposite list, GSM, IXO and
        // DLL, which are accepted as outgoing only.
        if (p == CONNPROTO_QSP) {
            xlog(XLOG_ERROR, lm::NOT_OUTGOING, "connector_createone", pname, b.name);
            reject(b);
            return;
        }
    } else if (incoming(b)) {
        // Replaces the general default of 10. The protocol switch further down may change it
        // again: an incoming HTTP connector goes from 10 to 60 and ends at 30.
        cs->idletimeout = 60;
        if (p == CONNPROTO_GSM || p == CONNPROTO_IXO || p == CONNPROTO_DLL) {
            xlog(XLOG_ERROR, lm::NOT_INCOMING, "connector_createone", pname, b.name);
            reject(b);
            return;
        }
    }
    xlog(XLOG_DEBUG2, lm::CONFIGURING, "connector_createone", b.name,
         incoming(b) ? "incoming" : "outgoing", pname);
    // Starting values for the first four entries; K_TNV rows of the key table can replace single
    // entries afterwards.
    cs->tonnpi_values[0] = 3;
    cs->tonnpi_values[1] = 0;
    cs->tonnpi_values[2] = 5;
    cs->tonnpi_values[3] = 0;
    if (p == CONNPROTO_UCP || p == CONNPROTO_CIMD2 || p == CONNPROTO_SMPP || p == CONNPROTO_OIS) {
        cs->default_charcode_text_in_soft = 1;
        cs->default_charcode_text_out = 1;
        // Code 1 is addressinfo[0][0][1]. Its ton and npi move from -1, meaning unset, to a real 0
        // for these protocols.
        addr_entry(cs, 1).ton = 0;
        addr_entry(cs, 1).npi = 0;
    }
    if (p == CONNPROTO_UCP || p == CONNPROTO_CIMD2 || p == CONNPROTO_SMPP || p == CONNPROTO_OIS ||
        p == CONNPROTO_GSM) {
        // Code 3 is addressinfo[0][1][1]. The order matters for SMPP: it gets 0/0 here and 1/1 in
        // the switch below, so the switch has to come second.
        addr_entry(cs, 3).ton = 0;
        addr_entry(cs, 3).npi = 0;
    }
    switch (p) {
        case CONNPROTO_QSP:
            b.f[0] |= 0x800000;
            break;
        case CONNPROTO_HTTP:
            cs->idletimeout = 30;
            // In effect no limit for one part. When no maximum is configured, install() multiplies
            // this by longmessage, and with the default of 4 the product exceeds an int, which is
            // why it is computed in 64 bits and capped there.
            if (outgoing(b)) cs->messagelength = 2147483647;
            if (cs->subprotocol == CONNSUB_HTTP_MOBILEWAY) set_text(&cs->xauth, "basic");
            break;
        case CONNPROTO_UCP:
            // The hook is set by the driver and may be null. It is called before the key table
            // runs, so the general maps are in the draft before the section's own keys are
            // applied.
            if (connload_ucp_maps.load_maps != nullptr)
                connload_ucp_maps.load_maps(cs, b.ctx->dc3, b.ctx->ucp_merr_to_mers_map.c_str());
            break;
        case CONNPROTO_CIMD2:
            b.f[1] |= 0x8;
            break;
        case CONNPROTO_SMPP:
            cs->interfaceversion = 34;
            addr_entry(cs, 3).ton = 1;
            addr_entry(cs, 3).npi = 1;
            b.f[1] |= 0x1800000;
            break;
        case CONNPROTO_GSM:
            // Takes a bit away where the other protocols add some, so it depends on b.f[2] having
            // been given its reset value first.
            b.f[2] &= ~0x20;
            break;
        case CONNPROTO_IXO:
            cs->idletimeout = 30;
            b.f[1] |= 0x1000000;
            break;
        case CONNPROTO_MM1:
        case CONNPROTO_EAIF:
        case CONNPROTO_MM7:
        case CONNPROTO_PAP:
        case CONNPROTO_CMGPAP:
            cs->default_msgtype = static_cast<qsp_msgtype_t>(7);
            break;
        default:
            break;
    }
    // Stands outside the switch because the MM7 case there is shared with the other multimedia
    // protocols, which get no version text.
    if (p == CONNPROTO_MM7)
        set_text(&cs->interfaceversion_str,
                 cs->subprotocol == CONNSUB_MM7_TMOBILE ? "REL-5-MM7-1-3" : "REL-5-MM7-1-2");
}

}  // namespace connloadpriv

void connector_settings_own(connector_settings_t *cs, void *object, void (*release)(void *)) {
    // A null object needs no release, so callers can pass on the result of a failed creation
    // without testing it.
    if (object == nullptr) return;
    // The list is made on first use, with owned_free() as its element callback. The settings
    // record owns the object from here on, so the caller must not free it as well.
    if (cs->owned_objects == nullptr) cs->owned_objects = pbuf_create(4, 0, owned_free);
    auto *o = static_cast<owned_t *>(calloc(1, sizeof(owned_t)));
    o->object = object;
    o->release = release;
    pbuf_append(cs->owned_objects, o);
}

// ---- accepting a section ------------------------------------------------------

namespace connloadpriv {

void step_keys(build_t &b) {
    connector_settings_t *cs = b.cs;
    // The four general settings go in before the table is walked, so a matching key in the section
    // has the last word. The two disable_ settings are reversed: their flag is set when the
    // setting is off.
    if (b.ctx->pdulog) b.f[0] |= 0x200000;
    if (b.ctx->pdulogdb) b.f[1] |= 0x4000000;
    if (!b.ctx->disable_messageoption) b.f[2] |= 0x10;
    if (!b.ctx->disable_messagebody) b.f[2] |= 0x4000;
    // Without a key that says otherwise, all instances are persistent. It is set before the loop
    // so that a row for this field can replace it.
    cs->persistent_instances = b.instances;
    for (const keyrow_t &r : connkeys) {
        // Called when the walk reaches this key, whether or not the section has it: it sees what
        // the earlier rows did, and the key's own row is handled after it. Moving the row in the
        // table changes both.
        if (r.key == CONF_CONNECTOR_DLR_SUPPORT) dlr_support_default(b);
        // TLS is checked where it is read, before the table.
        bool present = r.key != CONF_CONNECTOR_TLS && key_present(b.section, r.key);
        // A key that does not fit the direction or protocol is logged and skipped, and the section
        // goes on without it. Under a check run connector_valid_option() also marks the whole run
        // as failed.
        if (present &&
            !connector_valid_option(b.ctx, cs->type, cs->protocol, r.key, r.inout, r.protomask))
            continue;
        if (r.kind == K_SPECIAL) {
            // Called for missing keys as well, with present false, so a key can have an effect by
            // its absence. Keys that a step of their own handles are left out so that they are not
            // processed twice.
            if (!handled_at_step(r.key)) special(b, r, present);
        } else if (present) {
            apply_row(b, r);
        }
    }
}

// Frees whatever the build still owns and nulls each pointer, so it can be called more than once.
// After install() this means the leftovers, because install() nulls each member it hands to the
// connector.
void build_free(build_t &b) {
    if (b.cs != nullptr) connector_settings_free(b.cs);
    b.cs = nullptr;
    url_free(b.new_url);
    b.new_url = nullptr;
    dll_close(b.dll);
    b.dll = nullptr;
    pbuf_free(b.urlhandlers);
    b.urlhandlers = nullptr;
}

// Installs everything the section built; the connector changes here and
// nowhere else.
void install(build_t &b) {
    connector_t *c = b.c;
    // The built-in driver of the protocol fills the hooks of every version.
    if (connector_driver_setup_t setup = connector_driver_lookup(b.cs->protocol)) setup(b.cs);
    // The user file and database names are copied now because b.cs is given away further down,
    // while the users are loaded after the lock is released.
    const bool has_users_file = b.cs->users_file != nullptr;
    const std::string users_file = has_users_file ? b.cs->users_file : "";
    const bool has_userdb = b.cs->userdb_name != nullptr;
    const std::string userdb = has_userdb ? b.cs->userdb_name : "";
    // The value -1 means that neither the section nor the protocol set a maximum. With the
    // defaults it becomes 4 * 160 = 640. The product is formed in 64 bits, because outgoing HTTP
    // would overflow an int.
    if (b.cs->maxmessagelength == -1) {
        long long m = static_cast<long long>(b.cs->longmessage) * b.cs->messagelength;
        b.cs->maxmessagelength = m > 2147483647LL ? 2147483647 : static_cast<int>(m);
    }
    if (b.instances > 0 && b.cs->persistent_instances > 0)
        xlog(XLOG_DEBUG2, lm::PERSISTENT, FN, b.name, b.cs->persistent_instances);
    // This test has to follow the driver setup above, which fills the hooks it looks at.
    if (b.cs->keepalive > 0 && b.cs->hooks.func_keepalive == nullptr)
        xlog(XLOG_WARNING, lm::KEEPALIVE_UNSUPPORTED, FN, connector_getprotocolstr(b.cs->protocol),
             b.name);
    // The old library is remembered and closed at the very end, outside flaglock and after the new
    // driver has taken its place.
    dll_t *old_dll = nullptr;
    protodriver_t old_driver{};
    // The rotation settings have a lock of their own, released before flaglock is taken, so the
    // two are not nested here. Once allocated, the record stays and is emptied when no rotation is
    // configured, so its address does not change.
    mutex_lock(c->log_lock);
    if (b.has_rotate) {
        if (c->rotate_params == nullptr)
            c->rotate_params = static_cast<rotate_params_t *>(calloc(1, sizeof(rotate_params_t)));
        *c->rotate_params = b.rotate;
    } else if (c->rotate_params != nullptr) {
        *c->rotate_params = rotate_params_t{};
    }
    mutex_unlock(c->log_lock);
    // Flags, instance count, address, driver and settings change under one hold of flaglock, so
    // code that takes this lock does not see new flags beside old settings.
    mutex_lock(c->flaglock);
    connector_store_all_flags(c, b.f);
    c->instances.store(b.instances);
    if (b.new_url != nullptr) {
        // The connector takes over the new address, and nulling b.new_url keeps build_free() from
        // freeing it a second time. The members below follow the same pattern.
        url_free(c->full_url);
        c->full_url = b.new_url;
        b.new_url = nullptr;
    }
    if (b.new_driver) {
        // The driver table is copied by value because the next line overwrites it in place; the
        // old shutdown function is needed after that.
        old_dll = static_cast<dll_t *>(c->dllhandle);
        old_driver = *c->protodriver;
        *c->protodriver = b.driver;
        c->dllhandle = b.dll;
        b.dll = nullptr;
    }
    if (b.urlhandlers != nullptr) {
        connector_urlhandlers_set(c, b.urlhandlers);
        b.urlhandlers = nullptr;
    }
    // The draft becomes the published version.
    if (c->draft != nullptr && c->draft != b.cs) connector_settings_free(c->draft);
    // Publishing works on c->draft, so the record has to be attached first. From here on the build
    // no longer owns it, and b.cs is null.
    c->draft = b.cs;
    b.cs = nullptr;
    connector_settings_publish(c);
    mutex_unlock(c->flaglock);
    // Users of the connector: a USERS file is read again at every build; a
    // connector that no longer names one checks nobody. A file with errors
    // fails a verify run; a start keeps the users read before the error,
    // while a refresh keeps those the running connector had and tells its
    // controller.
    if (has_users_file) {
        // An update with test set is a check of a refresh and takes the plain load, where an error
        // sets the run's result instead of adding a note.
        const bool refresh = b.ctx->update != 0 && b.ctx->test == 0;
        // A USERS file takes precedence: when both are configured, the user database is not set
        // up.
        const int rc = refresh ? accessuser_reload_users(c, users_file.c_str())
                               : accessuser_load(c, users_file.c_str());
        if (rc != 0 && b.ctx->test) b.ctx->rc = -1;
        if (rc != 0 && refresh)
            b.ctx->notes +=
                std::string(1, REFRESH_NOTE_USERS) + "\t" + b.name + "\t" + users_file + "\n";
    } else if (has_userdb)
        connector_set_userdb(c, userdb.c_str());
    else if (c->auh != nullptr)
        accessuser_load(c, nullptr);
    // Set only when this build brought a new driver. The close happens in either case and gives
    // back the handle the connector held before, even if the library itself stays in use.
    if (old_dll != nullptr) {
        // The same library (one counted copy) was just set up again: its
        // shutdown would undo that. Another library is shut down.
        if (old_driver.shutdown != nullptr && old_dll != c->dllhandle) old_driver.shutdown(c);
        dll_close(old_dll);
    }
}

}  // namespace connloadpriv

// ---- public entry points ------------------------------------------------------

const char *connector_getprotocolstr(int protocol) {
    // The index is the protocol number, so the order must follow the CONNPROTO_ constants. A new
    // protocol needs its name at the matching place, or the names after it shift.
    static const char *const names[] = {"NONE", "QSP",  "HTTP", "SMTP", "UCP",    "CIMD", "CIMD2",
                                        "TAP",  "SMPP", "OIS",  "GSM",  "IXO",    "FAX",  "FAX2",
                                        "MM1",  "EAIF", "MM7",  "PAP",  "CMGPAP", "DLL",  "ROUTE"};
    if (protocol < 0 || protocol >= static_cast<int>(sizeof names / sizeof names[0]))
        return "UNKNOWN";
    return names[protocol];
}

int connector_valid_option(creation_t *ctx, int type, int protocol, conf_name_t key, int inout,
                           int protomask) {
    // Some callers may run with no connector set in the context; the message then carries an empty
    // name.
    const char *name = ctx->connector != nullptr ? ctx->connector->name : "";
    const char *fmt = nullptr;
    std::string protos;
    // The three tests exclude one another, so a key gets one message at most, with direction
    // checked before protocol. A protomask of 0 places no restriction on the protocol.
    if (inout == CONN_INOUT_OUT && type == CONNECTOR_TYPE_INCOMING) {
        fmt = lm::ONLY_OUT;
    } else if (inout == CONN_INOUT_IN && type == CONNECTOR_TYPE_OUTGOING) {
        fmt = lm::ONLY_IN;
    } else if (protomask != 0 && (protomask & connproto_bit(protocol)) == 0) {
        fmt = lm::ONLY_PROTOCOLS;
        // Fixes which names can appear in the message and in what order. A mask of WINDOWED, for
        // instance, reads "CIMD2 and SMPP and UCP".
        const int named[] = {CONNPROTO_CIMD2, CONNPROTO_DLL,  CONNPROTO_IXO,
                             CONNPROTO_GSM,   CONNPROTO_HTTP, CONNPROTO_MM7,
                             CONNPROTO_SMPP,  CONNPROTO_SMTP, CONNPROTO_UCP};
        for (int p : named) {
            if ((protomask & connproto_bit(p)) == 0) continue;
            if (!protos.empty()) protos += " and ";
            protos += connector_getprotocolstr(p);
        }
    }
    if (fmt == nullptr) return 1;
    // Compares pointers, not text, which works because fmt was assigned from this same constant
    // above. The format with the protocol list needs one argument more than the other two.
    if (fmt == lm::ONLY_PROTOCOLS)
        xlog(XLOG_ERROR, fmt, "connector_valid_option", name, keyname(key), protos.c_str());
    else
        xlog(XLOG_ERROR, fmt, "connector_valid_option", name, keyname(key));
    // A start or refresh carries on with the key ignored; only a check turns it into a failed run.
    if (ctx->test) ctx->rc = -1;
    return 0;
}

int connector_validprotocol(creation_t *ctx, connector_t *c, const char *option, int protomask,
                            const char *protonames) {
    connector_settings_t *cs = c->draft;
    int p = cs != nullptr ? cs->protocol : 0;
    if (protomask & connproto_bit(p)) return 1;
    xlog(XLOG_ERROR, am::CAN_ONLY, "connector_validprotocol", c->name, option, protonames);
    if (ctx->test) ctx->rc = -1;
    return 0;
}

int connector_parse_charcode(connector_t *c, const char *key, const char *value) {
    // A negative result means the name is unknown. It is logged as a warning and still returned,
    // so the caller decides what to use instead. The connector may be null, and the message then
    // leaves its name out.
    int code = charcode_parse(value);
    if (code < 0) {
        if (c != nullptr)
            xlog(XLOG_WARNING, lm::UNKNOWN_CHARCODE_C, __func__, c->name, key, value);
        else
            xlog(XLOG_WARNING, lm::UNKNOWN_CHARCODE, __func__, key, value);
    }
    return code;
}

void connector_createone(const char *name, conf_section_t *section, creation_t *ctx) {
    // A virtual section creates no connector. The flag is read without inheritance because a
    // section that inherits from a virtual one would otherwise count as virtual too and be
    // skipped.
    if (dynconf3_section_get_long_value_without_inheritance(section, CONF_CONNECTOR_VIRTUAL, 0) > 0)
        return;
    connector_t *c = connector_getbyname2(name, 1);
    build_t b{};
    b.ctx = ctx;
    b.name = name;
    b.section = section;
    // Decides three things later: whether protocol and direction are fixed, what a rejection does
    // to the connector, and whether it is added to the list at the end.
    b.isnew = c == nullptr;
    if (b.isnew) {
        c = connector_create(name);
        // A connector an administrator closed stays closed across restarts.
        connectorstate_load(c);
    }
    b.c = c;
    ctx->connector = c;

    // Reset of the flag words: only the run-time bits survive a build.
    int old[3];
    // Each word is built as (old & KEEP) | RESET: a bit outside KEEP falls back to its reset
    // value, so a flag key deleted from the section loses its effect at the next refresh.
    connector_get_all_flags(c, old);
    b.f[0] = (old[0] & CONNECTOR_F0_KEEP) | CONNECTOR_F0_RESET;
    b.f[1] = (old[1] & CONNECTOR_F1_KEEP) | CONNECTOR_F1_RESET;
    b.f[2] = (old[2] & (CONNECTOR_F2_KEEP)) | CONNECTOR_F2_RESET;

    // Defaults: a fresh record; protocol, direction and hooks are those the
    // connector was created with.
    connector_clear(c, 0);
    // connector_clear() leaves a fresh record in c->draft, which is detached here. If the section
    // is rejected, build_free() can then drop the record without touching the connector.
    connector_settings_t *cs = c->draft;
    c->draft = nullptr;  // owned by the build until install()
    b.cs = cs;
    if (!b.isnew) {
        // Holds a reference to the published settings for the length of this block, since another
        // thread may use them too. It can be empty, in which case the fresh values stay.
        connector_settings_ref cur(c);
        if (cur) {
            cs->protocol = cur->protocol;
            cs->subprotocol = cur->subprotocol;
            cs->type = cur->type;
            cs->hooks = cur->hooks;
        }
    }
    // General defaults for all protocols; the protocol rules and the key table run later and may
    // replace them. Fields where 0 is a real setting start at -1 or CONNECTOR_UNSET, so that "not
    // configured" can still be told apart.
    cs->billing_prefix = static_cast<char>(128);
    cs->default_msgtype = static_cast<qsp_msgtype_t>(1);
    cs->idletimeout = 10;
    cs->longmessage = 4;
    // Stands for "derive it": install() replaces it with longmessage times messagelength unless
    // something sets it before then.
    cs->maxmessagelength = -1;
    cs->messagelength = 160;
    cs->messages_per_request = 1;
    cs->mode = 3;
    cs->modem_bps = 9600;
    cs->opsmaxoutstanding = 1;
    cs->opsmaxpending = 1;
    cs->force_vp = CONNECTOR_UNSET;
    cs->smscop = 1;
    cs->smpp_ussd_service_op = -1;
    cs->maxqueuesize = cs->maxqueuesize_soft = -1;
    cs->replace_if_present = -1;
    cs->force_dlr_in = cs->force_dlr_out = -1;
    cs->force_dcs = cs->force_dcs_text = -1;
    cs->force_charcode = CONNECTOR_UNSET;
    cs->max_vp = -1;
    cs->qpriority = 3;
    cs->maxfailedsleep = 60;
    cs->retrytime = 30;
    cs->maxfailedconnects = 3;
    for (auto &x : cs->addressinfo)
        for (auto &y : x)
            for (auto &z : y) z.ton = z.npi = -1;
    // At this point b.f[2] holds just the kept and reset bits, as no key has been applied yet.
    // Either bit makes TLS wanted; the second one also switches the tls field on.
    if (b.f[2] & 0x40000) b.wantssl = true;
    if (b.f[2] & 0x80000) {
        cs->tls = 1;
        b.wantssl = true;
    }
    set_text(&cs->separator, " ");

    // Log settings.
    cs->loglevel =
        static_cast<int>(get_long_or(section, CONF_CONNECTOR_LOGLEVEL, log_get_cc_level()));
    cs->dlr_loglevel =
        static_cast<int>(get_long_or(section, CONF_CONNECTOR_DLR_LOGLEVEL, log_get_dlr_level()));
    std::string rot;
    if (get_str(section, CONF_CONNECTOR_ROTATELOGS, &rot) && !rot.empty()) {
        // A result of 0 means the value could not be parsed. Outside a check the connector is then
        // built without rotation settings, and install() empties any it had before.
        if (log_parse_rotate_values("ROTATELOGS", rot.c_str(), &b.rotate) == 0) {
            xlog(XLOG_ERROR, lm::ROTATE_SYNTAX, FN, name, rot.c_str());
            verify_only(b);
        } else {
            b.has_rotate = true;
        }
    }
    step_logdb(b);
    // Read ahead of the steps because step_type() decides by it whether a missing TYPE is an
    // error, and step_keys() uses it as the default for persistent instances.
    b.instances = static_cast<int>(get_long_or(section, CONF_CONNECTOR_INSTANCES, 0));

    // The order of the steps is part of the logic: the type depends on the protocol, the rules on
    // both, and the key table has to run after the defaults so that keys win. Each step may rely
    // on the earlier ones having succeeded, because one rejection skips all that follow.
    if (!b.rejected) step_protocol(b);
    if (!b.rejected) step_type(b);
    if (!b.rejected) step_protocol_rules(b);
    if (!b.rejected) step_address(b);
    if (!b.rejected) step_tls(b);
    // Placed after the protocol rules, whose idle timeout it may replace, and before the key
    // table, which can override both values. The fixed 30000 also keeps install() from computing a
    // maximum.
    if (!b.rejected && cs->protocol == CONNPROTO_SMTP) {
        cs->maxmessagelength = 30000;
        if (b.f[0] & 0x1) cs->idletimeout = 300;
    }
    if (!b.rejected) step_keys(b);
    if (!b.rejected) after_table(b);
    if (!b.rejected) step_users(b);
    if (!b.rejected) step_xauth(b);
    if (!b.rejected) step_consistency(b);
    if (!b.rejected) step_csm(b);

    if (b.rejected) {
        if (b.isnew) {
            xlog(XLOG_WARNING, lm::REMOVING, FN, name);
            // The draft is freed through the build because it is no longer attached to the
            // connector. A new connector has not been added to the list yet, so it can be freed
            // outright.
            build_free(b);
            connector_free(c);
        } else {
            // The previous build stays in force, whole.
            build_free(b);
        }
        // Two results with different reach: rc marks the whole run as failed, while rejected
        // speaks for this section and is reset by section_cb() before the next one.
        ctx->rc = -1;
        ctx->rejected = 1;
        ctx->connector = nullptr;
        return;
    }
    install(b);
    build_free(b);
    // The note has four fields separated by tabs: kind, connector, address in use, configured
    // address. connector_refresh_report() splits it at these tabs, so their number and order must
    // match there.
    if (!b.kept_address.empty()) {
        xlog(XLOG_WARNING, lm::ADDRESS_KEPT, FN, name, b.kept_address.c_str(),
             b.configured_address.c_str());
        ctx->notes += std::string(1, REFRESH_NOTE_ADDRESS) + "\t" + name + "\t" + b.kept_address +
                      "\t" + b.configured_address + "\n";
    }
    // A new connector joins the list last, once its settings are installed, so code that walks the
    // list does not meet a half-built one.
    if (b.isnew)
        connector_add(c);
    else
        connector_resetretry(c);
    ctx->connector = nullptr;
}

namespace connloadpriv {

// What a connector had before the pass reset it, kept in case its section is rejected.
struct prior_t {
    int instances;
    int removed;
};

// Empty places in the list are skipped, so callbacks do not have to test for null.
void foreach_connector(void (*fn)(connector_t *, void *), void *arg) {
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c != nullptr) fn(c, arg);
    }
}

// The outcome of the last pass on this thread: the main loop and the
// administration sessions each refresh on their own thread, and each
// answers for its own refresh.
thread_local int last_rejected = 0;
// One note per line: a kind character, a tab, then the fields separated by tabs. Filled at the end
// of a pass and extended by add_note() afterwards.
thread_local std::string last_notes;

// The log writes a line break inside one message as an escape; these texts
// are read on a terminal (--verify), so each of their lines is its own.
void log_each_line(int level, const char *text) {
    for (const char *p = text; *p;) {
        // Splits at line breaks and steps over each one. A text ending in a line break produces no
        // extra empty line, while an empty line in the middle is logged as such.
        const char *nl = strchr(p, '\n');
        size_t len = nl ? static_cast<size_t>(nl - p) : strlen(p);
        // The text goes in as an argument with a length, so a percent sign in it is not taken for
        // a format and no copy has to be cut out.
        xlog(level, "%.*s\n", static_cast<int>(len), p);
        p += len + (nl ? 1 : 0);
    }
}

// State of one run over the sections. Names are collected in a map so that a section given twice
// under one name is counted once.
struct pass_t {
    creation_t *ctx;
    std::map<connector_t *, prior_t> prior;
    std::map<std::string, bool> rejected_names;
};

void section_cb(const char *name, conf_section_t *section, void *arg) {
    auto *pass = static_cast<pass_t *>(arg);
    // connector_createone() sets this mark but does not clear it, so without the reset here each
    // section after a rejected one would count as rejected too.
    pass->ctx->rejected = 0;
    connector_createone(name, section, pass->ctx);
    // Two rejected sections with the same name give one note and add one to the count that
    // connector_createall_rejected() returns.
    if (pass->ctx->rejected && pass->rejected_names.count(name) == 0) {
        pass->rejected_names[name] = true;
        pass->ctx->notes += std::string(1, REFRESH_NOTE_SECTION) + "\t" + name + "\n";
    }
}

}  // namespace connloadpriv

// Owned here and replaced on each pass: connector_createall() frees the old text, so a pointer
// taken from it does not outlive the next pass. Null means no value is configured.
char *routedlr = nullptr;
int connectorlogdb = 0;

extern "C" void connector_resetretry(connector_t *c) {
    if (c == nullptr) return;
    connector_settings_ref cs(c);
    // With no published settings both numbers are 0, which switches the error filter off for the
    // instances.
    int interval = cs ? cs->error_limit_interval : 0;
    int maxcount = cs ? cs->error_limit_maxcount : 0;
    mutex_lock(c->childlock);
    for (int i = 0; i < pbuf_size(c->children); i++) {
        auto *cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, i));
        if (cc == nullptr) continue;
        xlog(XLOG_DEBUG2, lm::RESETRETRY, __func__, cc->nameno != nullptr ? cc->nameno : c->name,
             cc->lastlevel, cc->lastcommand, cc->lasterror);
        // The instance is parked at its safe point while a refresh builds.
        connector_reload_retries(cc);
        // The filter is rebuilt instead of adjusted, so its count starts anew with the new limits.
        // Both the interval and the count must be positive; with either at 0 the instance has no
        // filter.
        error_filter_free(cc->error_limit);
        cc->error_limit =
            interval > 0 && maxcount > 0 ? error_filter_create(interval, maxcount) : nullptr;
    }
    mutex_unlock(c->childlock);
}

extern "C" void connector_reroute_if_gone(connector_t *c) {
    if (c == nullptr) return;
    int f1 = connector_getflags(c, 1);
    // A connector with neither mark is in service and keeps its queue. This test is what allows
    // the function to be called for the whole list after each pass.
    if ((f1 & (CONNECTOR_F1_REMOVED | CONNECTOR_F1_FORCED_CLOSE)) == 0) return;
    xlog(XLOG_INFO, lm::REMOVED_FROM_CONFIG, __func__, c->name);
    // A forced-closed connector keeps its listening sockets: its instances
    // serve nobody while it is closed, and opening it again (which builds no
    // listener) must find them there, after a restart too.
    if ((f1 & CONNECTOR_F1_REMOVED) != 0) fdinfo_clear(&c->fd);
    // The time of the last reroute is reset under its own lock, which is released before the queue
    // is handled.
    mutex_lock(c->reroutelock);
    c->last_reroute = 0;
    mutex_unlock(c->reroutelock);
    connector_reroute_queue(c, 1);
}

extern "C" void connector_reroute_if_needed(void) {
    // The lambda captures nothing, so it converts to the plain function pointer that
    // foreach_connector() takes.
    foreach_connector([](connector_t *c, void *) { connector_reroute_if_gone(c); }, nullptr);
}

extern "C" int connector_createall(dynconf3_t *dc3, int update, int test) {
    xlog(XLOG_DEBUG2, lm::ENTER, __func__);
    creation_t ctx;
    ctx.update = update;
    ctx.test = test;
    ctx.now = time(nullptr);
    ctx.dc3 = dc3;
    pass_t pass;
    pass.ctx = &ctx;
    // Every known connector is out until its section says otherwise; what
    // it had before is kept for a section that is rejected.
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c == nullptr) continue;
        // Has to be recorded before connector_reset_instances(), which changes the connector;
        // afterwards the old values could no longer be restored for a rejected section.
        pass.prior[c] = {c->instances.load(),
                         (connector_getflags(c, 1) & CONNECTOR_F1_REMOVED) != 0};
        connector_reset_instances(c);
    }
    bool found = false;
    // The general settings are read into ctx before the sections are walked, because
    // connector_createone() takes its defaults from there.
    std::string routedlr_text = general_str(dc3, CONF_ROUTEDLR, &found);
    int logdb = dynconf3_get_long_value(dc3, CONF_CONNECTORLOGDB, 0) > 0;
    free(routedlr);
    // An empty value is stored as null, so users of the variable have one case for "not set".
    routedlr = routedlr_text.empty() ? nullptr : strdup(routedlr_text.c_str());
    connectorlogdb = logdb;
    ctx.general_connectorlogdb = logdb;
    ctx.logdb_events = general_str(dc3, CONF_LOGDB_EVENTS);
    // The has_ flags tell a setting that is present but empty from one that is missing, which the
    // text alone cannot show.
    ctx.smpptz = general_str(dc3, CONF_SMPPTZ, &ctx.has_smpptz);
    ctx.ucp_merr_to_mers_map = general_str(dc3, CONF_UCP_MERR_TO_MERS_MAP, &ctx.has_ucp_map);
    ctx.ssl_keyfile = general_str(dc3, CONF_SSL_KEYFILE);
    ctx.ssl_password = general_str(dc3, CONF_SSL_PASSWORD, &ctx.has_ssl_password);
    ctx.ssl_min_proto = static_cast<int>(dynconf3_get_long_value(dc3, CONF_SSL_MIN_PROTO, 0));
    ctx.perl_server = general_str(dc3, CONF_PERL_SERVER);
    ctx.pdulog = dynconf3_get_long_value(dc3, CONF_PDULOG, 0) > 0;
    ctx.pdulogdb = dynconf3_get_long_value(dc3, CONF_PDULOGDB, 0) > 0;
    ctx.disable_messagebody = dynconf3_get_long_value(dc3, CONF_DISABLE_MESSAGEBODY, 0) > 0;
    if (ctx.disable_messagebody) xlog(XLOG_DEBUG, lm::NO_MSGBODY, __func__);
    ctx.disable_messageoption = dynconf3_get_long_value(dc3, CONF_DISABLE_MESSAGEOPTION, 0) > 0;
    if (ctx.disable_messageoption) xlog(XLOG_DEBUG, lm::NO_MSGOPTION, __func__);
    xlog(XLOG_DEBUG2, lm::GOT_ROUTEDLR, __func__, routedlr_text.c_str(), logdb ? "yes" : "no");

    // Calls section_cb() for the connector sections one after the other. A rejected section does
    // not stop the walk, so a single run reports the errors of all of them.
    dynconf3_foreach_section(dc3, CONF_SECTION_CONNECTOR, section_cb, &pass);
    last_rejected = static_cast<int>(pass.rejected_names.size());
    last_notes = ctx.notes;

    // A rejected section of a known connector leaves it as it was.
    for (auto &[c, pr] : pass.prior) {
        // Looked up by name, since the callback knows sections by name. Connectors without a
        // section keep the reset state, and those with an accepted one already have their new
        // values from install().
        if (pass.rejected_names.count(c->name) == 0) continue;
        mutex_lock(c->flaglock);
        c->instances.store(pr.instances);
        // The mark is cleared only if it was not there before: a connector that had already been
        // removed stays removed when its new section is rejected. The lock is the one install()
        // uses for the same fields.
        if (!pr.removed) c->flags2.fetch_and(~CONNECTOR_F1_REMOVED);
        mutex_unlock(c->flaglock);
    }

    // Groups follow the connectors they name, at every build.
    if (connectorgroup_create_all(dc3, test) != 0) ctx.rc = -1;
    // Must follow the restore loop. A running connector whose section was rejected still carries
    // the removed mark until then, and its queue would be rerouted although it goes on running.
    connector_reroute_if_needed();
    // The configuration is lent to the parser for the reference check and taken back right after,
    // so that no pointer to it stays behind once the caller is done with it.
    connparse_set_groups_conf(dc3);
    connectors_check_references(&ctx.rc);
    connparse_set_groups_conf(nullptr);
    // Errors end the run with 1 only in a check. A start or refresh returns 0 even with rejected
    // sections; callers learn about those from connector_createall_rejected() and the notes.
    if (ctx.rc == -1 && test) {
        // A check (test without update) is no start: it says what it found
        // (its verdict is the run's last line).
        log_each_line(XLOG_ERROR, update ? lm::FAILED_REFRESH : lm::FAILED_CHECK);
        xlog(XLOG_CRITICAL, "%s", lm::NOT_ABLE);
        return 1;
    }
    // Reached only when the pass did not fail as a check. The hook is optional and null while no
    // driver has set it.
    if (connload_ucp_maps.populate_network_tree != nullptr)
        connload_ucp_maps.populate_network_tree(dc3);
    return 0;
}

extern "C" int connector_createall_rejected(void) {
    // Speaks for the last pass on the calling thread; another thread gets the result of its own.
    return last_rejected;
}

std::string connector_createall_notes() {
    return last_notes;
}

namespace {

// A note is one line: line breaks and NUL in its fields become blanks.
void add_note(std::string note) {
    // Tabs are kept, because they separate the fields of a note. A line break inside a field would
    // start a new line, whose first character would be read as a kind.
    for (char &c : note)
        if (c == '\n' || c == '\r' || c == '\0') c = ' ';
    last_notes += note + "\n";
}

}  // namespace

void connector_refresh_note_line(const std::string &line) {
    add_note(std::string(1, REFRESH_NOTE_LINE) + "\t" + line);
}

void connector_refresh_note_listener(const char *connector, const std::string &address,
                                     const char *reason) {
    // Null arguments become empty fields, so the number of tabs stays the same and the report can
    // still split the note.
    add_note(std::string(1, REFRESH_NOTE_LISTENER) + "\t" + (connector ? connector : "") + "\t" +
             address + "\t" + (reason ? reason : ""));
}

int connector_refresh_status(int result, const std::string &notes) {
    // A failure code is passed on unchanged. Otherwise 0 means a refresh with nothing to report,
    // and 1 one that went through but left notes.
    if (result != 0) return result;
    return notes.empty() ? 0 : 1;
}

int connector_refresh_notes_count(const std::string &notes, char kind) {
    int n = 0;
    size_t at = 0;
    while (at < notes.size()) {
        // Only the first character of each line is compared, so the same letter inside a field
        // does not count. A last line without a line break is counted as well.
        if (notes[at] == kind) n++;
        const size_t nl = notes.find('\n', at);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return n;
}

int connector_refresh_notes_lines(const std::string &notes) {
    // The kinds that the report prints as single lines. Rejected sections and failed USERS files
    // are not among them, as they have counts of their own.
    return connector_refresh_notes_count(notes, REFRESH_NOTE_LINE) +
           connector_refresh_notes_count(notes, REFRESH_NOTE_ADDRESS) +
           connector_refresh_notes_count(notes, REFRESH_NOTE_LISTENER);
}

bool connector_refresh_found_errors(int refused, int users_failed, int lines,
                                    const std::string &notes) {
    // A line cut from the notes may have been of any kind: it counts as an
    // error.
    const int addresses = connector_refresh_notes_count(notes, REFRESH_NOTE_ADDRESS) +
                          connector_refresh_notes_count(notes, REFRESH_NOTE_LISTENER);
    // Address and listener notes alone do not make a refresh faulty. With lines at 3 and two such
    // notes, one line is left over, so the result is true; with lines at 2 it depends on the other
    // two counts.
    return refused > 0 || users_failed > 0 || lines > addresses;
}

namespace {

void appendf(std::string *out, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    *out += string_vprintf(fmt, ap);
    // Each va_start() needs its va_end() in the same function, so nothing between them may return.
    va_end(ap);
}

}  // namespace

std::string connector_refresh_report(int refused, int users_failed, const std::string &notes,
                                     int lines) {
    namespace cm = connectors_msg;
    std::string out;
    if (refused > 0) appendf(&out, cm::REFRESH_SECTIONS_REFUSED, refused);
    // Count the notes that could be printed in full. The totals passed in may be higher when the
    // notes were shortened on the way, and the difference is reported at the end.
    int named = 0, lines_named = 0;
    for (size_t at = 0; at < notes.size();) {
        size_t nl = notes.find('\n', at);
        // The last line may lack its line break; the end of the text then closes it, and the next
        // start lies past the end, which stops the loop.
        if (nl == std::string::npos) nl = notes.size();
        const std::string line = notes.substr(at, nl - at);
        at = nl + 1;
        // A line must have a kind character followed by a tab. Anything else is skipped and not
        // counted as named.
        if (line.size() < 2 || line[1] != '\t') continue;
        const std::string rest = line.substr(2);
        const size_t tab = rest.find('\t');
        if (line[0] == REFRESH_NOTE_SECTION) {
            appendf(&out, cm::REFRESH_SECTION_REFUSED, rest.c_str());
        } else if (line[0] == REFRESH_NOTE_USERS && tab != std::string::npos) {
            // The first tab in rest separates the connector from the file name. Without a tab the
            // note is passed over and falls into the "more" count.
            appendf(&out, cm::REFRESH_USERS_FILE_FAILED, rest.substr(0, tab).c_str(),
                    rest.substr(tab + 1).c_str());
            named++;
        } else if (line[0] == REFRESH_NOTE_LINE) {
            out += rest + "\n";
            lines_named++;
        } else if ((line[0] == REFRESH_NOTE_ADDRESS || line[0] == REFRESH_NOTE_LISTENER) &&
                   tab != std::string::npos) {
            // These notes need three fields. One cut off before its second tab is not printed, and
            // since lines_named is not raised for it, it still shows up among the further lines.
            const size_t tab2 = rest.find('\t', tab + 1);
            if (tab2 == std::string::npos) continue;
            appendf(&out,
                    line[0] == REFRESH_NOTE_ADDRESS ? cm::REFRESH_ADDRESS_KEPT
                                                    : cm::REFRESH_LISTENER_FAILED,
                    rest.substr(0, tab).c_str(), rest.substr(tab + 1, tab2 - tab - 1).c_str(),
                    rest.substr(tab2 + 1).c_str());
            lines_named++;
        }
    }
    // With 5 failed files and 3 named above, this adds a line for the other 2. The next line does
    // the same for the remaining notes.
    if (users_failed > named) appendf(&out, cm::REFRESH_MORE_USERS_FILES, users_failed - named);
    if (lines > lines_named) appendf(&out, cm::REFRESH_MORE_LINES, lines - lines_named);
    return out;
}

refresh_outcome_t connector_refresh_outcome(int closeall, void *initiator) {
    refresh_outcome_t out;
    // No refresh service is registered, so nothing is run, and -1 is returned with no notes and no
    // refused sections.
    if (connector_services.refresh == nullptr) {
        out.result = -1;
        return out;
    }
    // Only what this refresh notes counts: a failure notes why, and stops
    // before any connector pass.
    last_rejected = 0;
    // Both results belong to this thread and survive from its previous refresh. Without clearing
    // them, a refresh that fails before the connector pass would return the old notes as its own.
    last_notes.clear();
    out.result = connector_services.refresh(closeall, initiator);
    // The number of refused sections is reported only for a refresh that went through; after a
    // failure the notes carry the reason.
    out.refused = out.result == 0 ? connector_createall_rejected() : 0;
    out.notes = connector_createall_notes();
    return out;
}

int connector_refresh_run(int closeall, void *initiator, std::string *report) {
    const refresh_outcome_t out = connector_refresh_outcome(closeall, initiator);
    // The report is optional. The counts are taken from the same complete notes that are printed,
    // so the "more" lines do not apply to intact notes.
    if (report != nullptr)
        *report = connector_refresh_report(
            out.refused, connector_refresh_notes_count(out.notes, REFRESH_NOTE_USERS), out.notes,
            connector_refresh_notes_lines(out.notes));
    return connector_refresh_status(out.result, out.notes);
}

// All hooks start out null, and the places in this file that use them test for that first, so the
// loader also works when no driver has filled them in.
connload_ucp_maps_t connload_ucp_maps = {};

extern "C" dll_t *connector_driver_library(connector_t *c) {
    return c != nullptr ? static_cast<dll_t *>(c->dllhandle) : nullptr;
}

std::string connector_dump(connector_t *c) {
    std::string out;
    // Shared by the helpers that format numbers. snprintf() cuts a longer line at 511 characters,
    // which also drops its line break; adds() appends directly and has no such limit.
    char line[512];
    auto add = [&](const char *k, long long v) {
        snprintf(line, sizeof line, "%s=%lld\n", k, v);
        out += line;
    };
    auto addx = [&](const char *k, unsigned v) {
        snprintf(line, sizeof line, "%s=0x%08x\n", k, v);
        out += line;
    };
    auto adds = [&](const char *k, const char *v) {
        // A text that is not set leaves no line at all, so it can be told from one set to an empty
        // value.
        if (v == nullptr) return;
        out += k;
        out += "=";
        out += v;
        out += "\n";
    };
    int f[3];
    connector_get_all_flags(c, f);
    // Keeps the published settings alive while they are read, even if a refresh publishes new ones
    // in the meantime.
    connector_settings_ref cs(c);
    out += '[';
    out += c->name;
    out += "]\n";
    addx("flags", static_cast<unsigned>(f[0]));
    addx("flags2", static_cast<unsigned>(f[1]));
    addx("flags3", static_cast<unsigned>(f[2]));
    add("instances", c->instances.load());
    // A connector that has no published settings yet is listed with its name, flags and instance
    // count alone.
    if (!cs) return out;
    adds("protocol", connector_getprotocolstr(cs->protocol));
    add("subprotocol", cs->subprotocol);
    add("type", cs->type);
// Prints the field under its own name, so renaming a field also changes the listing.
#define D(f) add(#f, cs->f)
    D(billing_prefix);
    D(conntype);
    D(default_dlr_in);
    D(default_dlr_out);
    D(default_msgtype);
    D(default_vp);
    D(dlr_text_format);
    D(error_limit_interval);
    D(error_limit_maxcount);
    D(force_dlr_in);
    D(force_dlr_out);
    D(force_vp);
    D(idletimeout);
    D(interfaceversion);
    D(keepalive);
    D(logdb_mask);
    D(longmessage);
    D(longmode);
    D(maxmessagelength);
    D(messagelength);
    D(messages_per_request);
    D(mode);
    D(modem_bps);
    D(msgdelay);
    D(opsmaxoutstanding);
    D(opsmaxpending);
    D(persistent_instances);
    D(prefixlength);
    D(qpriority);
    D(retrytime);
    D(simulate);
    D(smscop);
    D(tls);
    D(default_charcode_text_in);
    D(default_charcode_text_in_soft);
    D(default_charcode_text_out);
    D(smpp_ussd_service_op);
    D(supported_output_encodings);
#undef D
    for (int i = 0; i < 6; i++) {
        snprintf(line, sizeof line, "tonnpi_values[%d]=%d\n", i, cs->tonnpi_values[i]);
        out += line;
    }
    for (int a = 0; a < 2; a++)
        for (int b2 = 0; b2 < 2; b2++)
            for (int d = 0; d < 2; d++) {
                const typed_address_text_t &t = cs->addressinfo[a][b2][d];
                // Skips entries still in the state that connector_createone() gives them: no
                // address and -1 for both numbers. An entry with 0/0 is a real setting and is
                // printed.
                if (t.address == nullptr && t.ton == -1 && t.npi == -1) continue;
                snprintf(line, sizeof line, "addressinfo[%d][%d][%d]=%s/%d/%d\n", a, b2, d,
                         t.address != nullptr ? t.address : "-", t.ton, t.npi);
                out += line;
            }
#define S(f) adds(#f, cs->f)
    S(failover);
    S(failover_all);
    S(dlr_failover);
    S(redirect);
    S(copy_to);
    S(interfaceversion_str);
    S(masqkey);
    S(tz);
    S(url);
    S(urlhost);
    S(xauth);
    S(authusername);
    S(routing);
    S(users_file);
    S(modem);
#undef S
    if (cs->route != nullptr) adds("route", vbuf_notnull(cs->route));
    if (cs->proxies != nullptr) {
        std::string names;
        for (int i = 0; i < pbuf_size(cs->proxies->entries); i++) {
            if (i > 0) names += ",";
            names += static_cast<proxyentry_t *>(pbuf_getat(cs->proxies->entries, i))->name;
        }
        snprintf(line, sizeof line, "proxies=%s/0x%x\n", names.c_str(), cs->proxies->flags);
        out += line;
    }
    // Shows whether TLS data exists, as 1 or 0, and none of its contents.
    add("sslinfo", cs->sslinfo != nullptr);
    if (cs->throttle != nullptr) {
        snprintf(line, sizeof line, "throughput=%d/%d\n",
                 throttle_getspeed(cs->throttle, THROTTLETYPE_RECEIVE),
                 throttle_getspeed(cs->throttle, THROTTLETYPE_SEND));
        out += line;
    }
    add("aah", pbuf_size(cs->aah));
    for (const qsp_oh_t *oh : {&cs->oh_default, &cs->oh_forced}) {
        // Goes through the possible keys 0 to 255 and prints those that have a value, first for
        // the default options and then for the forced ones.
        for (int key = 0; key < 256; key++) {
            const char *v = qsp_oh_get(oh, key);
            if (v == nullptr) continue;
            // Secrets stay out of any listing.
            bool secret = key == 23 || key == 29;
            // The key number is printed in any case, so the listing shows that a masked option is
            // set without showing its value.
            snprintf(line, sizeof line, "%s[%d]=%s\n", oh == &cs->oh_default ? "option" : "forced",
                     key, secret ? LOG_MASK_TEXT : v);
            out += line;
        }
    }
    for (int i = 0; i < pbuf_size(cs->policy_values); i++) {
        out += "kept=";
        out += static_cast<const char *>(pbuf_getat(cs->policy_values, i));
        out += "\n";
    }
    return out;
}
