// The connector section loader. A section is built into a draft settings
// record and local flag words; nothing on the connector changes until the
// whole section is accepted (see install()).
#include "core/load/connload.h"
#include "core/user/usersession.h"
#include "core/instance/connectors.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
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

namespace lm = connload_msg;

namespace {

// ---- the key table ----------------------------------------------------------

enum keykind_t : int {
    K_F0,
    K_F1,
    K_F2,
    K_FADD1,
    K_FADD2,
    K_FCLR0,
    K_INT,
    K_INTU,
    K_BOOL,
    K_STR,
    K_VSTR,
    K_OPT,
    K_OPTI,
    K_OPTP,
    K_FOPT,
    K_FOPTI,
    K_AADDR,
    K_ATON,
    K_ANPI,
    K_TNV,
    K_SPECIAL,
};

struct keyrow_t {
    conf_name_t key;
    keykind_t kind;
    long target;
    long def;
    int inout;
    int protomask;
};

#define P(x) connproto_bit(CONNPROTO_##x)
#define F(f) static_cast<long>(offsetof(connector_settings_t, f))
constexpr int ALLPROTO = 0x1FFFFE;
constexpr int NOT_IXO = ALLPROTO & ~connproto_bit(CONNPROTO_IXO);
constexpr int WINDOWED = P(CIMD2) | P(OIS) | P(SMPP) | P(UCP);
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
    const char *name;
    int protocol;
    int subprotocol;
    bool tls;
};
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

bool is_http_family(int p) {
    return p == CONNPROTO_HTTP || p == CONNPROTO_DLL || p == CONNPROTO_MM1 || p == CONNPROTO_EAIF ||
           p == CONNPROTO_MM7 || p == CONNPROTO_PAP || p == CONNPROTO_CMGPAP;
}

// ---- section lookups --------------------------------------------------------

bool get_long(conf_section_t *s, conf_name_t k, long *out) {
    int found = 0;
    int64_t v = dynconf3_section_get_long_value_or_empty(s, k, 0, &found);
    if (found) *out = static_cast<long>(v);
    return found != 0;
}

long get_long_or(conf_section_t *s, conf_name_t k, long def) {
    long v = def;
    get_long(s, k, &v);
    return v;
}

bool get_str(conf_section_t *s, conf_name_t k, std::string *out) {
    vbuf_t *vb = nullptr;
    int found = 0;
    dynconf3_section_get_string_value_or_empty(s, k, &vb, &found);
    if (found) *out = vbuf_notnull(vb);
    vbuf_destroy(vb);
    return found != 0;
}

pbuf_t *get_all(conf_section_t *s, conf_name_t k) {
    pbuf_t *pb = pbuf_create(4, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
    dynconf3_section_append_pbuf(s, k, CONF_TYPE_STRING, pb);
    return pb;
}

std::string general_str(dynconf3_t *dc3, conf_name_t k, bool *found = nullptr) {
    vbuf_t *vb = nullptr;
    dynconf3_get_string_value(dc3, k, &vb);
    std::string s = vbuf_notnull(vb);
    vbuf_destroy(vb);
    if (found != nullptr) {
        pbuf_t *pb = pbuf_create(2, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
        dynconf3_append_pbuf(dc3, k, CONF_TYPE_STRING, pb);
        *found = pbuf_size(pb) > 0;
        pbuf_free(pb);
    }
    return s;
}

const char *keyname(conf_name_t k) {
    const char *n = dynconf3_get_keyname(k);
    return n != nullptr ? n : "?";
}

char *dup(const std::string &s) {
    return strdup(s.c_str());
}

struct owned_t {
    void *object;
    void (*release)(void *);
};
void owned_free(void *p) {
    auto *o = static_cast<owned_t *>(p);
    if (o->release != nullptr) o->release(o->object);
    free(o);
}
void own(connector_settings_t *cs, void *object, void (*release)(void *)) {
    connector_settings_own(cs, object, release);
}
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

// Everything a section builds before it is accepted.
struct build_t {
    creation_t *ctx;
    connector_t *c;
    const char *name;
    conf_section_t *section;
    bool isnew;
    bool rejected = false;
    connector_settings_t *cs = nullptr;
    int f[3] = {0, 0, 0};
    int instances = 0;
    bool wantssl = false;
    bool csm_capable = false;
    url_t *new_url = nullptr;  // replaces full_url on acceptance
    bool has_rotate = false;
    rotate_params_t rotate{};
    protodriver_t driver{};
    dll_t *dll = nullptr;
    bool new_driver = false;
    pbuf_t *urlhandlers = nullptr;
    bool has_users = false;
};

bool incoming(const build_t &b) {
    return b.cs->type == CONNECTOR_TYPE_INCOMING;
}
bool outgoing(const build_t &b) {
    return b.cs->type == CONNECTOR_TYPE_OUTGOING;
}

void reject(build_t &b) {
    b.rejected = true;
}
// Conditions that reject only under --verify; outside it the caller goes on
// with the value ignored or replaced.
void verify_only(build_t &b) {
    if (b.ctx->test) b.rejected = true;
}

int *field_int(connector_settings_t *cs, long off) {
    return reinterpret_cast<int *>(reinterpret_cast<char *>(cs) + off);
}
char **field_text(connector_settings_t *cs, long off) {
    return reinterpret_cast<char **>(reinterpret_cast<char *>(cs) + off);
}
vbuf_t **field_vbuf(connector_settings_t *cs, long off) {
    return reinterpret_cast<vbuf_t **>(reinterpret_cast<char *>(cs) + off);
}

void set_text(char **field, const std::string &v) {
    free(*field);
    *field = dup(v);
}

typed_address_text_t &addr_entry(connector_settings_t *cs, long code) {
    return cs->addressinfo[(code >> 2) & 1][(code >> 1) & 1][code & 1];
}

// A code map file of the UCP driver, read into the draft by the driver's
// reader. A file that cannot be read, or a refused line (the line reader
// names it), is an error; the rows read before it stay, and only --verify
// refuses the section.
void read_ucp_map(build_t &b, conf_name_t k) {
    std::string file;
    if (!get_str(b.section, k, &file)) return;
    int (*reader)(connector_settings_t *, const char *) =
        k == CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP ? connload_ucp_maps.read_esme_to_ec_map
        : k == CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP   ? connload_ucp_maps.read_smpp_nec_to_ucp_map
                                                    : connload_ucp_maps.read_merr_to_mers_map;
    if (reader == nullptr || reader(b.cs, file.c_str()) == 0) return;
    xlog(XLOG_ERROR, lm::UCP_MAP_FAILED, "connector_createone", b.name, keyname(k), file.c_str());
    verify_only(b);
}

// One table row whose key is present (validity already checked).
void apply_row(build_t &b, const keyrow_t &r) {
    connector_settings_t *cs = b.cs;
    conf_section_t *s = b.section;
    long lv = 0;
    std::string sv;
    switch (r.kind) {
        case K_F0:
        case K_F1:
        case K_F2:
            if (get_long(s, r.key, &lv)) {
                int &w = b.f[r.kind - K_F0];
                if (lv > 0)
                    w |= static_cast<int>(r.target);
                else
                    w &= ~static_cast<int>(r.target);
            }
            break;
        case K_FADD1:
        case K_FADD2:
            if (get_long(s, r.key, &lv) && lv > 0)
                b.f[r.kind == K_FADD1 ? 0 : 1] |= static_cast<int>(r.target);
            break;
        case K_FCLR0:
            if (get_long(s, r.key, &lv) && lv > 0) b.f[0] &= ~static_cast<int>(r.target);
            break;
        case K_INT:
            *field_int(cs, r.target) = static_cast<int>(get_long_or(s, r.key, r.def));
            break;
        case K_INTU:
            if (get_long(s, r.key, &lv)) *field_int(cs, r.target) = static_cast<int>(lv);
            break;
        case K_BOOL:
            *field_int(cs, r.target) = get_long_or(s, r.key, 0) > 0 ? 1 : 0;
            break;
        case K_STR:
            if (get_str(s, r.key, &sv)) set_text(field_text(cs, r.target), sv);
            break;
        case K_VSTR:
            if (get_str(s, r.key, &sv)) {
                vbuf_t **vb = field_vbuf(cs, r.target);
                vbuf_destroy(*vb);
                *vb = vbuf_createbuf2(sv.data(), static_cast<int>(sv.size()));
            }
            break;
        case K_OPT:
            if (get_str(s, r.key, &sv))
                qsp_option_replace(&cs->oh_default, static_cast<int>(r.target), sv.c_str());
            break;
        case K_OPTI:
            if (get_long(s, r.key, &lv))
                qsp_option_replaceint(&cs->oh_default, static_cast<int>(r.target),
                                      static_cast<int>(lv));
            break;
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
        case K_SPECIAL:
            break;
    }
}

bool key_present(conf_section_t *s, conf_name_t k) {
    pbuf_t *pb = pbuf_create(2, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
    dynconf3_section_append_pbuf(s, k, CONF_TYPE_STRING, pb);
    bool present = pbuf_size(pb) > 0;
    pbuf_free(pb);
    if (present) return true;
    long lv;
    return get_long(s, k, &lv);
}

// ---- steps ------------------------------------------------------------------

void step_logdb(build_t &b) {
    connector_settings_t *cs = b.cs;
    creation_t *ctx = b.ctx;
    long logdb = get_long_or(b.section, CONF_CONNECTOR_CONNECTORLOGDB, ctx->general_connectorlogdb);
    cs->logdb_mask = logdb > 0 ? -1 : 0;
    if (get_long_or(b.section, CONF_CONNECTOR_LOG_NAMES, connector_log_names) > 0)
        b.f[2] |= 0x20000;
    std::string events;
    // An empty value is no list at all: it keeps the database log as
    // CONNECTORLOGDB says instead of failing every --verify.
    if (!get_str(b.section, CONF_CONNECTOR_LOGDB_EVENTS, &events) || events.empty())
        events = ctx->logdb_events;
    if (events.empty()) return;
    int mask = 0;
    size_t pos = 0;
    while (pos <= events.size()) {
        size_t comma = events.find(',', pos);
        std::string item =
            events.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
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

void step_protocol(build_t &b) {
    connector_settings_t *cs = b.cs;
    std::string proto;
    bool has = get_str(b.section, CONF_CONNECTOR_PROTOCOL, &proto);
    if (!b.isnew) {
        // Protocol and hooks stay as created; only the TLS form of the
        // connector's own protocol matters on refresh.
        for (const auto &p : protocol_names)
            if (has && proto == p.name && p.tls && p.protocol == cs->protocol) b.wantssl = true;
        return;
    }
    if (!has || proto.empty()) {
        xlog(XLOG_ERROR, lm::PROTOCOL_MISSING, "connector_createone", b.name);
        reject(b);
        return;
    }
    if (proto == "HTTP-WS") {
        xlog(XLOG_ERROR, lm::HTTP_WS, "connector_createone", b.name);
        reject(b);
        return;
    }
    for (const auto &p : protocol_names) {
        if (proto != p.name) continue;
        cs->protocol = p.protocol;
        cs->subprotocol = p.subprotocol;
        if (p.tls) b.wantssl = true;
        // The protocol drivers fill the hooks in their setup functions as
        // they join; until then a connector has none.
        return;
    }
    xlog(XLOG_ERROR, lm::INVALID_PROTOCOL, "connector_createone", proto.c_str(), b.name);
    reject(b);
}

void step_type(build_t &b) {
    connector_settings_t *cs = b.cs;
    if (cs->protocol == CONNPROTO_ROUTE) {
        cs->type = CONNECTOR_TYPE_OUTGOING;
        return;
    }
    if (!b.isnew) return;
    std::string t;
    if (get_str(b.section, CONF_CONNECTOR_TYPE, &t)) {
        if (t == "INCOMING")
            cs->type = CONNECTOR_TYPE_INCOMING;
        else if (t == "OUTGOING")
            cs->type = CONNECTOR_TYPE_OUTGOING;
        else {
            xlog(XLOG_ERROR, lm::UNKNOWN_TYPE, "connector_createone", t.c_str(), b.name);
            reject(b);
        }
    } else if (b.instances > 0) {
        xlog(XLOG_ERROR, lm::TYPE_MISSING, "connector_createone", b.name);
        reject(b);
    }
}

void step_protocol_rules(build_t &b) {
    connector_settings_t *cs = b.cs;
    int p = cs->protocol;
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
        case CONNPROTO_ROUTE:
            break;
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
        if (p == CONNPROTO_QSP) {
            xlog(XLOG_ERROR, lm::NOT_OUTGOING, "connector_createone", pname, b.name);
            reject(b);
            return;
        }
    } else if (incoming(b)) {
        cs->idletimeout = 60;
        if (p == CONNPROTO_GSM || p == CONNPROTO_IXO || p == CONNPROTO_DLL) {
            xlog(XLOG_ERROR, lm::NOT_INCOMING, "connector_createone", pname, b.name);
            reject(b);
            return;
        }
    }
    xlog(XLOG_DEBUG2, lm::CONFIGURING, "connector_createone", b.name,
         incoming(b) ? "incoming" : "outgoing", pname);
    cs->tonnpi_values[0] = 3;
    cs->tonnpi_values[1] = 0;
    cs->tonnpi_values[2] = 5;
    cs->tonnpi_values[3] = 0;
    if (p == CONNPROTO_UCP || p == CONNPROTO_CIMD2 || p == CONNPROTO_SMPP || p == CONNPROTO_OIS) {
        cs->default_charcode_text_in_soft = 1;
        cs->default_charcode_text_out = 1;
        addr_entry(cs, 1).ton = 0;
        addr_entry(cs, 1).npi = 0;
    }
    if (p == CONNPROTO_UCP || p == CONNPROTO_CIMD2 || p == CONNPROTO_SMPP || p == CONNPROTO_OIS ||
        p == CONNPROTO_GSM) {
        addr_entry(cs, 3).ton = 0;
        addr_entry(cs, 3).npi = 0;
    }
    switch (p) {
        case CONNPROTO_QSP:
            b.f[0] |= 0x800000;
            break;
        case CONNPROTO_HTTP:
            cs->idletimeout = 30;
            if (outgoing(b)) cs->messagelength = 2147483647;
            if (cs->subprotocol == CONNSUB_HTTP_MOBILEWAY) set_text(&cs->xauth, "basic");
            break;
        case CONNPROTO_UCP:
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
    if (p == CONNPROTO_MM7)
        set_text(&cs->interfaceversion_str,
                 cs->subprotocol == CONNSUB_MM7_TMOBILE ? "REL-5-MM7-1-3" : "REL-5-MM7-1-2");
}

}  // namespace

void connector_settings_own(connector_settings_t *cs, void *object, void (*release)(void *)) {
    if (object == nullptr) return;
    if (cs->owned_objects == nullptr) cs->owned_objects = pbuf_create(4, 0, owned_free);
    auto *o = static_cast<owned_t *>(calloc(1, sizeof(owned_t)));
    o->object = object;
    o->release = release;
    pbuf_append(cs->owned_objects, o);
}

// ---- address, TLS, users and authentication -----------------------------------

namespace am {
constexpr const char *ADDRESS_MISSING = "%s: ADDRESS is missing, connectorname %s, exiting\n";
constexpr const char *ONLY_OUTGOING =
    "%s: %s only used for outgoing connectors, connectorname %s, ignoring...\n";
constexpr const char *CAN_ONLY = "%s: %s %s can only be used with %s\n";
constexpr const char *INVALID_ADDRESS = "%s: %s invalid address format `%s'\n";
constexpr const char *SUBADDRESS_OBSOLETE = "%s: connector %s, SUBADDRESS is obsolete\n";
constexpr const char *USING_PATH = "%s: %s using path `%s'\n";
constexpr const char *NEITHER_URL =
    "%s: connector %s, Neither SUBADDRESS nor ADDRESS is a proper URL\n";
constexpr const char *NO_PORT = "%s: connector %s has an ADDRESS without a port number\n";
constexpr const char *PORT_465 = "%s: connector %s uses port 465, enabling TLS\n";
constexpr const char *PORT_587 = "%s: connector %s uses port 587, enabling STARTTLS\n";
constexpr const char *LOW_PORT = "%s: Only super-user can bind to ports < 1024, connector %s\n";
constexpr const char *TLS_INVALID = "%s: %s TLS type `%s' invalid\n";
constexpr const char *USING_KEYFILE = "%s: using keyfile `%s' and password `%s'\n";
constexpr const char *NO_KEYFILE =
    "%s: %s Can't use SSL or TLS on an incoming connector without SSL_KEYFILE\n";
constexpr const char *SSL_NOT_OK = "%s: SSL configuration was not ok, skipping %s\n";
constexpr const char *USERS_AND_USERDB = "%s: Can't use both USERS and USERDB in connector <%s>\n";
constexpr const char *NO_USERS_ACCESS =
    "%s: Connector %s has neither USERS nor USERDB set, access does not require "
    "authentication.\n";
constexpr const char *NO_USERS =
    "%s: Connector %s has neither USERS nor USERDB set, access does not require "
    "authentication. Consider restricting access using the ACCESS option.\n";
constexpr const char *GOT_XAUTH = "%s: connector `%s' got xauth `%s'\n";
constexpr const char *FORCING_BASIC = "%s: Invalid XAUTH=%s for connector %s, forcing BASIC\n";
constexpr const char *USING_XAUTH = "%s: %s Using xauth `%s'\n";
constexpr const char *FORCING_CRAM = "%s: Invalid XAUTH=%s for connector %s, forcing CRAM-MD5\n";
constexpr const char *INVALID_XAUTH = "%s: %s Invalid xauth %s\n";
constexpr const char *DEFAULT_LOGIN =
    "%s: No XAUTH given for connector %s, defaulting to %s as %s is set.\n";
constexpr const char *MUST_XAUTH_USERS =
    "%s: Must use XAUTH for %s when USERS/USERDB present. Using default %s.\n";
constexpr const char *MUST_USERS =
    "%s: Must use USERS/USERDB for %s when XAUTH present. Connector disabled.\n";
constexpr const char *MUST_XAUTHPASSWORD =
    "%s: Must use XAUTHPASSWORD for %s when XAUTHUSERNAME present. Connector disabled.\n";
constexpr const char *PASSWORD_IGNORED =
    "%s: PASSWORD ignored for %s when XAUTHUSERNAME/XAUTHPASSWORD present.\n";
constexpr const char *MUST_CREDENTIALS =
    "%s: Must use USERNAME/PASSWORD or XAUTHUSERNAME/XAUTHPASSWORD for %s when XAUTH present. "
    "Connector disabled.\n";
constexpr const char *MUST_XAUTH_USERNAME =
    "%s: Must use XAUTH for %s when USERNAME present. Using default %s.\n";
constexpr const char *CMGPAP_XAUTH =
    "%s: Must use XAUTH for CMGPAP connector %s. Connector disabled.\n";
constexpr const char *BAD_USERPIN =
    "%s: PROV_USERPIN of %s must be four digits. Connector disabled.\n";
}  // namespace am

namespace {

const char *FN = "connector_createone";

std::string vbuf_text(const vbuf_t &vb) {
    return vbuf_notnull(&vb);
}

bool tls_scheme_protocol(int p) {
    return is_http_family(p) && p != CONNPROTO_DLL;
}

// Takes the user name and password of a URL as default options.
void url_credentials(build_t &b, const url_t *u) {
    std::string user = vbuf_text(u->username), pass = vbuf_text(u->password);
    if (!user.empty()) qsp_option_replace(&b.cs->oh_default, 22, user.c_str());
    if (!pass.empty()) qsp_option_replace(&b.cs->oh_default, 23, pass.c_str());
}

int setaddress(build_t &b) {
    connector_settings_t *cs = b.cs;
    int p = cs->protocol;
    std::string addr, sub;
    bool has_sub = get_str(b.section, CONF_CONNECTOR_SUBADDRESS, &sub);
    if (!get_str(b.section, CONF_CONNECTOR_ADDRESS, &addr)) {
        if (p == CONNPROTO_GSM || p == CONNPROTO_DLL || p == CONNPROTO_ROUTE) return 0;
        xlog(XLOG_ERROR, am::ADDRESS_MISSING, FN, b.name);
        return -1;
    }
    if (has_sub && p == CONNPROTO_SMTP) set_text(&cs->subaddress, sub);
    if (addr == "MX" || addr == "#MX") {
        bool ok = true;
        if (!outgoing(b)) {
            xlog(XLOG_WARNING, am::ONLY_OUTGOING, FN, "ADDRESS=MX", b.name);
            ok = false;
        }
        int mxmask = P(SMTP) | P(HTTP) | P(CIMD2) | P(UCP) | P(SMPP) | P(OIS);
        if ((mxmask & connproto_bit(p)) == 0) {
            xlog(XLOG_ERROR, am::CAN_ONLY, FN, b.name, "ADDRESS=MX",
                 "SMTP, HTTP, CIMD2, UCP, SMPP and OIS");
            if (b.ctx->test) b.ctx->rc = -1;
            ok = false;
        }
        if (!ok) return -1;
        b.f[0] |= 0x1;
        b.new_url = url_create("127.0.0.1:25");
        return 0;
    }
    if (p == CONNPROTO_IXO) {
        const char *dir = dynconf_vorndir();
        set_text(&cs->address, addr[0] == '/' ? addr : std::string(dir ? dir : ".") + "/" + addr);
        return 0;
    }
    url_t *u = url_create(addr.c_str());
    if (u == nullptr) {
        xlog(XLOG_ERROR, am::INVALID_ADDRESS, FN, b.name, addr.c_str());
        return -1;
    }
    b.new_url = u;
    if (is_http_family(p)) {
        if (has_sub && p != CONNPROTO_DLL) xlog(XLOG_WARNING, am::SUBADDRESS_OBSOLETE, FN, b.name);
        if (u->ssl) b.wantssl = true;
        set_text(&cs->url, vbuf_text(u->path));
        set_text(&cs->urlhost, vbuf_text(u->host));
        url_credentials(b, u);
        if (outgoing(b) && has_sub && p != CONNPROTO_DLL) {
            url_t *su = url_create(sub.c_str());
            if (su == nullptr) {
                xlog(XLOG_ERROR, am::NEITHER_URL, FN, b.name);
                return -1;
            }
            if (su->ssl) b.wantssl = true;
            set_text(&cs->url, vbuf_text(su->path));
            xlog(XLOG_DEBUG2, am::USING_PATH, FN, b.name, cs->url);
            set_text(&cs->urlhost, vbuf_text(su->host));
            url_credentials(b, su);
            url_free(su);
            return 0;
        }
    }
    std::string port = vbuf_text(u->port);
    if (p != CONNPROTO_DLL && port.empty()) {
        xlog(XLOG_ERROR, am::NO_PORT, FN, b.name);
        return -1;
    }
    if (p == CONNPROTO_SMTP && port == "465") {
        xlog(XLOG_DEBUG, am::PORT_465, FN, b.name);
        b.f[2] |= 0x40000;
        b.wantssl = true;
    } else if (p == CONNPROTO_SMTP && port == "587") {
        xlog(XLOG_DEBUG, am::PORT_587, FN, b.name);
        cs->tls = 1;
        b.f[2] |= 0x80000;
        b.wantssl = true;
    }
    return 0;
}

void step_address(build_t &b) {
    if (b.isnew || outgoing(b)) {
        if (setaddress(b) != 0) {
            reject(b);
            return;
        }
    } else if (b.c->full_url != nullptr) {
        // The address of an incoming connector is not read again; what the
        // build derived from it is derived again from the kept one, and its
        // TLS scheme keeps asking for TLS.
        const url_t *u = b.c->full_url;
        std::string sub;
        if (b.cs->protocol == CONNPROTO_SMTP && get_str(b.section, CONF_CONNECTOR_SUBADDRESS, &sub))
            set_text(&b.cs->subaddress, sub);
        if (is_http_family(b.cs->protocol)) {
            set_text(&b.cs->url, vbuf_text(u->path));
            set_text(&b.cs->urlhost, vbuf_text(u->host));
            url_credentials(b, u);
        }
        if (u->ssl && tls_scheme_protocol(b.cs->protocol)) b.wantssl = true;
    }
    const url_t *u = b.new_url != nullptr ? b.new_url : b.c->full_url;
    if (u != nullptr && incoming(b) && geteuid() != 0) {
        long port = atol(vbuf_notnull(&u->port));
        if (port > 0 && port <= 1023) xlog(XLOG_WARNING, am::LOW_PORT, FN, b.name);
    }
}

void step_tls(build_t &b) {
    connector_settings_t *cs = b.cs;
    creation_t *ctx = b.ctx;
    std::string v;
    if (get_str(b.section, CONF_CONNECTOR_TLS, &v) &&
        connector_valid_option(ctx, cs->type, cs->protocol, CONF_CONNECTOR_TLS, CONN_INOUT_ALL,
                               P(SMTP))) {
        long n = 0;
        if (v == "ALLOW")
            n = 1;
        else if (v == "FORCE")
            n = 2;
        else
            n = atol(v.c_str());
        if (n != 1 && n != 2) {
            xlog(XLOG_ERROR, am::TLS_INVALID, FN, b.name, v.c_str());
            reject(b);
            return;
        }
        cs->tls = static_cast<int>(n);
        b.wantssl = true;
    }
    if (get_long_or(b.section, CONF_CONNECTOR_SSL, 0) > 0) b.wantssl = true;
    std::string keyfile, password = ctx->ssl_password, cafile;
    bool has_key = get_str(b.section, CONF_CONNECTOR_SSL_KEYFILE, &keyfile) && !keyfile.empty();
    bool has_pw =
        get_str(b.section, CONF_CONNECTOR_SSL_PASSWORD, &password) || ctx->has_ssl_password;
    get_str(b.section, CONF_CONNECTOR_SSL_CAFILE, &cafile);
    // The key password never reaches a log.
    xlog(XLOG_DEBUG2, am::USING_KEYFILE, FN, keyfile.c_str(),
         has_pw && !password.empty() ? LOG_MASK_TEXT : "");
    if (!b.wantssl && !has_key) return;
    if (!has_key) keyfile = ctx->ssl_keyfile;
    if (incoming(b) && keyfile.empty()) {
        xlog(XLOG_ERROR, am::NO_KEYFILE, FN, b.name);
        reject(b);
        return;
    }
    int min_proto =
        static_cast<int>(get_long_or(b.section, CONF_CONNECTOR_SSL_MIN_PROTO, ctx->ssl_min_proto));
    sslinfo_t *si = ssl_init(keyfile.empty() ? nullptr : keyfile.c_str(),
                             password.empty() ? nullptr : password.c_str(),
                             cafile.empty() ? nullptr : cafile.c_str(), min_proto);
    if (si == nullptr) {
        xlog(XLOG_ERROR, am::SSL_NOT_OK, FN, b.name);
        reject(b);
        return;
    }
    cs->sslinfo = si;
    own(cs, si, sslinfo_release);
    if (b.new_url != nullptr) b.new_url->ssl = 1;
}

void step_users(build_t &b) {
    connector_settings_t *cs = b.cs;
    std::string users, userdb, v;
    bool has_file = false, has_db = false;
    if (get_str(b.section, CONF_CONNECTOR_USERS, &v)) has_file = true, users = v;
    if (get_str(b.section, CONF_CONNECTOR_USERDB, &v)) has_db = true, userdb = v;
    if (get_str(b.section, CONF_CONNECTOR_USERS_FORCE, &v)) {
        has_file = true, users = v;
        has_db = false;
    }
    if (get_str(b.section, CONF_CONNECTOR_USERDB_FORCE, &v)) {
        has_db = true, userdb = v;
        has_file = false;
    }
    if (!incoming(b)) has_file = has_db = false;
    if (has_file && has_db) {
        xlog(XLOG_ERROR, am::USERS_AND_USERDB, FN, b.name);
        reject(b);
        return;
    }
    // The users themselves are loaded by the user tables; the loader keeps
    // where they come from.
    if (has_file) set_text(&cs->users_file, users);
    if (has_db) set_text(&cs->userdb_name, userdb);
    b.has_users = has_file || has_db;
    pbuf_t *access = get_all(b.section, CONF_CONNECTOR_ACCESS);
    bool has_access = pbuf_size(access) > 0 && incoming(b);
    if (has_access) ipaccess_parse_vbufs(access, &cs->aah);
    pbuf_free(access);
    if (incoming(b) && !b.has_users) {
        if (has_access)
            xlog(XLOG_INFO, am::NO_USERS_ACCESS, FN, b.name);
        else
            xlog(XLOG_WARNING, am::NO_USERS, FN, b.name);
    }
}

bool ieq(const std::string &a, const char *b) {
    return strcasecmp(a.c_str(), b) == 0;
}

void step_xauth(build_t &b) {
    connector_settings_t *cs = b.cs;
    int p = cs->protocol;
    std::string v;
    if (get_str(b.section, CONF_CONNECTOR_XAUTH, &v)) {
        xlog(XLOG_DEBUG2, am::GOT_XAUTH, FN, b.name, v.c_str());
        if (is_http_family(p)) {
            if (v.empty()) v = "BASIC";
            if (!ieq(v, "BASIC")) {
                xlog(XLOG_ERROR, am::FORCING_BASIC, FN, v.c_str(), b.name);
                verify_only(b);
                v = "BASIC";
            }
        } else if (p == CONNPROTO_SMTP) {
            xlog(XLOG_DEBUG, am::USING_XAUTH, FN, b.name, v.c_str());
            if (!v.empty() && !ieq(v, "PLAIN") && !ieq(v, "LOGIN") && !ieq(v, "CRAM-MD5")) {
                xlog(XLOG_ERROR, am::FORCING_CRAM, FN, v.c_str(), b.name);
                verify_only(b);
                v = "CRAM-MD5";
            }
        } else {
            xlog(XLOG_ERROR, am::INVALID_XAUTH, FN, b.name, v.c_str());
            reject(b);
            return;
        }
        set_text(&cs->xauth, v);
    } else if (outgoing(b) && p == CONNPROTO_SMTP && cs->xauth == nullptr) {
        bool user = qsp_oh_get(&cs->oh_default, 22) != nullptr || cs->authusername != nullptr;
        bool pass = qsp_oh_get(&cs->oh_default, 23) != nullptr || cs->authpassword != nullptr;
        if (user && pass && (cs->tls > 0 || cs->sslinfo != nullptr)) {
            set_text(&cs->xauth, "LOGIN");
            xlog(XLOG_DEBUG, am::DEFAULT_LOGIN, FN, b.name, "LOGIN", cs->tls > 0 ? "TLS" : "SSL");
        }
    }
    if ((cs->authusername != nullptr || cs->authpassword != nullptr) && cs->xauth == nullptr)
        set_text(&cs->xauth, "");
}

void step_consistency(build_t &b) {
    connector_settings_t *cs = b.cs;
    // The PIN keys the MAC of provisioning pushes; a handset takes only four
    // digits, so another value would make every such push unreadable.
    if (const char *pin = cs->prov_userpin) {
        const bool four = strlen(pin) == 4 &&
                          std::all_of(pin, pin + 4, [](char ch) { return ch >= '0' && ch <= '9'; });
        if (!four) {
            xlog(XLOG_ERROR, am::BAD_USERPIN, FN, b.name);
            b.instances = 0;
            verify_only(b);
        }
    }
    bool opt_user = qsp_oh_get(&cs->oh_default, 22) != nullptr;
    bool opt_pass = qsp_oh_get(&cs->oh_default, 23) != nullptr;
    if (incoming(b)) {
        if (b.has_users) {
            if (cs->protocol == CONNPROTO_SMTP && cs->xauth == nullptr) {
                set_text(&cs->xauth, "CRAM-MD5");
                xlog(XLOG_WARNING, am::MUST_XAUTH_USERS, FN, b.name, "CRAM-MD5");
                verify_only(b);
            }
        } else if (cs->xauth != nullptr) {
            xlog(XLOG_ERROR, am::MUST_USERS, FN, b.name);
            b.instances = 0;
            verify_only(b);
        }
        return;
    }
    if (!outgoing(b)) return;
    if (cs->xauth != nullptr && cs->authusername != nullptr) {
        if (cs->authpassword == nullptr) {
            xlog(XLOG_ERROR, am::MUST_XAUTHPASSWORD, FN, b.name);
            b.instances = 0;
            verify_only(b);
        }
        if (opt_pass) {
            xlog(XLOG_WARNING, am::PASSWORD_IGNORED, FN, b.name);
            verify_only(b);
        }
    } else if (cs->xauth != nullptr) {
        if (!opt_user && !opt_pass) {
            xlog(XLOG_ERROR, am::MUST_CREDENTIALS, FN, b.name);
            b.instances = 0;
            verify_only(b);
        }
    } else if (cs->protocol == CONNPROTO_SMTP && opt_user) {
        set_text(&cs->xauth, "CRAM-MD5");
        xlog(XLOG_ERROR, am::MUST_XAUTH_USERNAME, FN, b.name, "CRAM-MD5");
        verify_only(b);
    } else if (cs->protocol == CONNPROTO_CMGPAP) {
        xlog(XLOG_ERROR, am::CMGPAP_XAUTH, FN, b.name);
        b.instances = 0;
        verify_only(b);
    }
}

}  // namespace

// ---- keys with a syntax of their own ------------------------------------------

namespace sm {
constexpr const char *WINDOW_ONLY =
    "%s: %s WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP\n";
constexpr const char *WINDOW_UCP =
    "%s: %s WINDOWSIZE can be at most 99 for a UCP connector. Lowering it to 99.\n";
constexpr const char *NON_NUMERIC = "%s: Connector %s has non-numeric parameter `%s': `%s'\n";
constexpr const char *OPS_OBSOLETE = "%s: %s %s is obsolete. Please use WINDOWSIZE instead.\n";
constexpr const char *IDLE_KEEPALIVE =
    "%s: %s The IDLETIMEOUT value (%d) must be higher than the KEEPALIVE value (%d), idletimeout "
    "will be changed to %d\n";
constexpr const char *LONGMODE = "%s: Unrecognized LONGMODE setting `%s' on connector %s\n";
constexpr const char *MODE = "%s: Unrecognized MODE setting `%s' on connector %s\n";
constexpr const char *MSGTYPE = "%s: %s Unrecognized DEFAULT_MSGTYPE `%s'\n";
constexpr const char *PARSEMESSAGE = "%s: Can't use PARSEMESSAGE with DEFAULT_MSGTYPE=%s\n";
constexpr const char *SMTP_DOMAIN = "%s: Missing domain name for incoming SMTP connector %s\n";
constexpr const char *MASQ_LENGTH = "%s: Connector %s, MASQUERADE key must be 5 characters long.\n";
constexpr const char *MASQ_PART = "%s: Connector %s, MASQUERADE key has invalid length part.\n";
constexpr const char *MASQ_OK = "%s: Connector %s uses masquerade key %s, with prefix length %d\n";
constexpr const char *ERROR_LIMIT_PARSE = "%s: %s Can't parse ERROR_LIMIT value `%s'\n";
constexpr const char *ERROR_LIMIT_FORM =
    "%s: %s ERROR_LIMIT value `%s' is not in the form `interval:maxcount'\n";
constexpr const char *CHARCODE_IN =
    "%s: Connector %s has invalid value %d for DEFAULT_CHARCODE_TEXT/_IN. The only valid values "
    "for protocol %s are %s.\n";
constexpr const char *CHARCODE_OUT =
    "%s: Connector %s has invalid value %d for DEFAULT_CHARCODE_TEXT/_OUT. The only valid values "
    "for protocol %s are %s.\n";
constexpr const char *CONVERT = "%s: %s convert? %s default_out %d force_charcode %d in_soft %d\n";
constexpr const char *LONGMESSAGE =
    "%s: Value %d for LONGMESSAGE on connector %s too large, set to 255.\n";
constexpr const char *USSD =
    "%s: %s Value %d for USSD_SERVICE_OP is invalid, must be between 0 and 255.\n";
constexpr const char *DLR_TEXT_FORMAT =
    "%s: Invalid option value for DLR_TEXT_FORMAT on connector %s, only 0..6 allowed\n";
constexpr const char *MODEM_BPS =
    "%s: Connector %s has invalid MODEM_BPS value %d, using the default %d\n";
constexpr const char *INITSTRING = "%s: %s INITSTRING only supported for MODEM connectors\n";
constexpr const char *QUOTEDSUBJECT =
    "%s: Invalid value for QUOTEDSUBJECT, must be a string with 2 characters\n";
constexpr const char *XAUTHUSER = "%s: Invalid character in XAUTHUSERNAME %s, connector %s\n";
constexpr const char *INTERFACEVERSION =
    "%s: %s INTERFACEVERSION value should be `33', `34' or `50' (without the quotes)\n";
constexpr const char *UCP_USERNAME = "%s: %s UCP usernames can't contain '/' characters\n";
constexpr const char *CIMD2_USERNAME = "%s: %s CIMD2 usernames can't contain tab characters\n";
constexpr const char *OIS_PASSWORD =
    "%s: %s OIS password must be 6 characters, padding with space\n";
constexpr const char *MX_DOMAIN = "%s: Missing default domain for MX connector %s\n";
constexpr const char *FAILOVER_ALL =
    "%s: %s Options FAILOVER_ALL and FAILOVER_ALL_TO_SELF are mutually exclusive, and can't both "
    "be set. FAILOVER_ALL ignored.\n";
constexpr const char *DLR_SAME_IP_OFF =
    "%s: %s can not use DLR_TO_SAME_IP, as that requires CSM which is not set\n";
constexpr const char *DLR_SAME_IP_UNSUP =
    "%s: %s can not use DLR_TO_SAME_IP, as that requires CSM which is not supported for %s\n";
constexpr const char *DEFAULT_REGEXP_SRC = "%s: %s using default REGEXP_SOURCEADDR_IN `s/@.*//'\n";
constexpr const char *DEFAULT_REGEXP_DST = "%s: %s using default REGEXP_DESTADDR_IN `s/@.*//'\n";
constexpr const char *CANT_LOAD_PLUGIN = "%s: Connector %s can't load plugin %s\n";
constexpr const char *USES_PLUGIN_ARG = "%s: Connector `%s' uses plugin `%s' with arg `%s'\n";
constexpr const char *USES_PLUGIN = "%s: Connector `%s' uses plugin `%s'\n";
constexpr const char *USES_BEFORE_ROUTE = "%s: Connector %s uses plugin call before_route()\n";
constexpr const char *NO_SATPOOL = "%s: Connector %s, can't find satpool %s\n";
constexpr const char *URLHANDLER_IN =
    "%s: Invalid option URLHANDLER on connector %s, supported for incoming HTTP only\n";
constexpr const char *LOCAL_BOTH =
    "%s: Connector %s must use both LOCALDOMAINS and LOCALIPS, or neither\n";
constexpr const char *AUTOWAPPUSH =
    "%s: AUTOWAPPUSH_IN value gives regexp parse error `%s' at %ld.\n";
constexpr const char *NO_LIBRARY = "%s: No LIBRARY specified for DLL connector %s, exiting\n";
constexpr const char *PERL_LIBRARY = "%s: %s uses perl which requires PERL_SERVER to be set\n";
constexpr const char *CANT_OPEN_LIBRARY = "%s: %s Can't open library: %s\n";
constexpr const char *NO_DRIVER_SETUP = "Can't find driver_setup: %s\n";
constexpr const char *ERRORCODE_MAP = "%s: %s can't read ERRORCODE_MAP file %s\n";
constexpr const char *MAPPING_FILE = "%s: %s can't load MAPPING file %s\n";
}  // namespace sm

namespace {

bool windowed(int p) {
    return p == CONNPROTO_CIMD2 || p == CONNPROTO_OIS || p == CONNPROTO_SMPP || p == CONNPROTO_UCP;
}

void set_window(build_t &b, long n) {
    b.cs->opsmaxpending = static_cast<int>(n);
    b.cs->opsmaxoutstanding = static_cast<int>(n);
}

void special_windowsize(build_t &b, const std::string &v) {
    int p = b.cs->protocol;
    if (v == "auto") {
        if (windowed(p)) {
            b.f[1] |= 0x8000000;
        } else {
            xlog(XLOG_DEBUG, sm::WINDOW_ONLY, FN, b.name);
            verify_only(b);
        }
        return;
    }
    if (v.empty() || !isdigit(static_cast<unsigned char>(v[0]))) {
        xlog(XLOG_WARNING, sm::NON_NUMERIC, FN, b.name, "WINDOWSIZE", v.c_str());
        verify_only(b);
        return;
    }
    long n = atol(v.c_str());
    if (!windowed(p)) {
        xlog(XLOG_WARNING, sm::WINDOW_ONLY, FN, b.name);
        verify_only(b);
        return;
    }
    if (p == CONNPROTO_UCP && n > 99) {
        xlog(XLOG_WARNING, sm::WINDOW_UCP, FN, b.name);
        verify_only(b);
        n = 99;
    }
    set_window(b, n);
}

// "interval[unit]:count", units s m h d w.
bool parse_error_limit(const std::string &v, long *secs, long *count, bool *has_colon) {
    size_t colon = v.find(':');
    *has_colon = colon != std::string::npos;
    std::string iv = v.substr(0, colon);
    char *end = nullptr;
    errno = 0;
    long n = strtol(iv.c_str(), &end, 10);
    if (end == iv.c_str() || errno != 0 || n < 0) return false;
    long mult = 1;
    if (*end != '\0') {
        switch (*end) {
            case 's':
                mult = 1;
                break;
            case 'm':
                mult = 60;
                break;
            case 'h':
                mult = 3600;
                break;
            case 'd':
                mult = 86400;
                break;
            case 'w':
                mult = 604800;
                break;
            default:
                return false;
        }
        if (end[1] != '\0') return false;
    }
    if (n > 0x7fffffff / mult) return false;
    *secs = n * mult;
    if (!*has_colon) return true;
    std::string cv = v.substr(colon + 1);
    long c = strtol(cv.c_str(), &end, 10);
    if (cv.empty() || *end != '\0' || c < 0) return false;
    *count = c;
    return true;
}

void special_charcodes(build_t &b) {
    connector_settings_t *cs = b.cs;
    int p = cs->protocol;
    long in = 0, out = 0;
    bool has_in = get_long(b.section, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_IN, &in) ||
                  get_long(b.section, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT, &in);
    bool has_out = get_long(b.section, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_OUT, &out) ||
                   get_long(b.section, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT, &out);
    bool utf8_ok = p == CONNPROTO_HTTP || p == CONNPROTO_DLL || p == CONNPROTO_IXO;
    bool ucs2_ok = p == CONNPROTO_DLL || p == CONNPROTO_IXO;
    const char *pname = connector_getprotocolstr(p);
    if (has_in) {
        if (in == 1 || in == 3) {
            cs->default_charcode_text_in = cs->default_charcode_text_in_soft = static_cast<int>(in);
            b.f[1] |= 0x20;
        } else if (in == 32 && utf8_ok) {
            cs->default_charcode_text_in = 32;
            b.f[1] |= 0x20;
        } else {
            xlog(XLOG_WARNING, sm::CHARCODE_IN, FN, b.name, static_cast<int>(in), pname,
                 utf8_ok ? "GSM7, LATIN1 and UTF8" : "GSM7 and LATIN1");
            verify_only(b);
        }
    }
    bool json = p == CONNPROTO_HTTP && cs->subprotocol == CONNSUB_HTTP_JSON;
    if (has_out && !json) {
        bool ok = true;
        if (out == 3) {
            cs->supported_output_encodings = (cs->supported_output_encodings & ~0x5u) | 0x20;
            cs->default_charcode_text_out = 3;
        } else if (out == 1) {
            cs->supported_output_encodings &= ~0x20u;
            cs->default_charcode_text_out = 1;
        } else if (out == 4) {
            cs->supported_output_encodings &= ~0x2Fu;
            if (ucs2_ok)
                cs->default_charcode_text_out = 4;
            else
                ok = false;
        } else if (out == 32) {
            cs->supported_output_encodings &= ~0x31u;
            if (utf8_ok)
                cs->default_charcode_text_out = 32;
            else
                ok = false;
        } else {
            ok = false;
        }
        if (ok) {
            b.f[1] |= 0x20;
        } else {
            xlog(XLOG_WARNING, sm::CHARCODE_OUT, FN, b.name, static_cast<int>(out), pname,
                 ucs2_ok   ? "GSM7, LATIN1, UTF8 and UCS2"
                 : utf8_ok ? "GSM7, LATIN1 and UTF8"
                           : "GSM7 and LATIN1");
            verify_only(b);
        }
    }
    if (p == CONNPROTO_HTTP && cs->subprotocol == CONNSUB_HTTP_DYNAMIC && !has_out) {
        cs->default_charcode_text_out = 32;
        b.f[1] |= 0x20;
    }
    if (json) b.f[1] |= 0x20;
    if (default_charcode_text > 0) b.f[1] |= 0x20;
    xlog(XLOG_DEBUG2, sm::CONVERT, FN, b.name, (b.f[1] & 0x20) ? "yes" : "no",
         cs->default_charcode_text_out, cs->force_charcode, cs->default_charcode_text_in_soft);
}

void load_map(build_t &b, conf_name_t k) {
    std::string file;
    if (!get_str(b.section, k, &file)) return;
    map_t *map = map_create(MAP_INT);
    if (map_read(map, file.c_str()) != 0) {
        xlog(XLOG_ERROR, sm::ERRORCODE_MAP, FN, b.name, file.c_str());
        map_free(map);
        verify_only(b);
        return;
    }
    b.cs->errorcode_map = map;
    own(b.cs, map, map_release);
}

// The driver library of a DLL connector: 1 success, 0 failure.
int openlibrary(build_t &b, const std::string &path, const std::string &config) {
    if (b.instances <= 0) return 1;
    if (path.size() >= 3 && path.compare(path.size() - 3, 3, ".pl") == 0) {
        // Script drivers run in the external script server; the plug-in
        // host brings the driver hooks that talk to it.
        if (b.ctx->perl_server.empty()) {
            xlog(XLOG_ERROR, sm::PERL_LIBRARY, FN, b.name);
            return 0;
        }
        std::string script = path;
        if (script.find('/') == std::string::npos) {
            const char *dir = dynconf_vorndir();
            script = std::string(dir ? dir : ".") + "/" + script;
        }
        if (connector_wvi_open == nullptr) {
            xlog(XLOG_ERROR, sm::CANT_OPEN_LIBRARY, FN, b.name, "no script server in this build");
            return 0;
        }
        protodriver_t &d = b.driver;
        d = protodriver_t{};
        const int opened = connector_wvi_open(b.c, b.ctx->perl_server.c_str(), script.c_str(),
                                              config.c_str(), &d, &b.cs->perlinfo);
        if (!opened) {
            xlog(XLOG_ERROR, sm::CANT_OPEN_LIBRARY, FN, b.name, "the script server did not start");
            return 0;
        }
        b.new_driver = true;
        return 1;
    }
    // Only the configured place: a bare name is taken below VORNDIR.
    std::string full = path;
    if (full.find('/') == std::string::npos) {
        const char *dir = dynconf_vorndir();
        full = std::string(dir ? dir : ".") + "/" + full;
    }
    // The plug-in host's loader checks owner and permissions as for plug-in
    // libraries; a driver runs with the daemon's rights just the same.
    dll_t *dll = urlhandler_dll_open != nullptr ? urlhandler_dll_open(full.c_str())
                                                : dll_open(full.c_str());
    if (dll == nullptr) {
        xlog(XLOG_ERROR, sm::CANT_OPEN_LIBRARY, FN, b.name, dll_error());
        return 0;
    }
    typedef int (*setup_t)(const char *config, connector_t *c);
    auto setup = reinterpret_cast<setup_t>(dll_sym(dll, "driver_setup"));
    if (setup == nullptr) {
        fprintf(stderr, sm::NO_DRIVER_SETUP, dll_error());
        dll_close(dll);
        return 0;
    }
    protodriver_t &d = b.driver;
    d = protodriver_t{};
    d.flags = setup(config.c_str(), b.c);
    auto sym = [dll](const char *n) { return dll_sym(dll, n); };
    d.shutdown = reinterpret_cast<decltype(d.shutdown)>(sym("driver_shutdown"));
    d.init = reinterpret_cast<decltype(d.init)>(sym("driver_init"));
    d.func_free = reinterpret_cast<decltype(d.func_free)>(sym("driver_free"));
    d.encodelogin = reinterpret_cast<decltype(d.encodelogin)>(sym("driver_encodelogin"));
    d.encodemessage = reinterpret_cast<decltype(d.encodemessage)>(sym("driver_encodemessage"));
    d.encodepoll = reinterpret_cast<decltype(d.encodepoll)>(sym("driver_encodepoll"));
    d.encodelogout = reinterpret_cast<decltype(d.encodelogout)>(sym("driver_encodelogout"));
    d.setmessagestatus =
        reinterpret_cast<decltype(d.setmessagestatus)>(sym("driver_setmessagestatus"));
    d.funcexists[27] = d.encodelogin != nullptr;
    d.funcexists[28] = d.encodemessage != nullptr;
    d.funcexists[29] = d.encodepoll != nullptr;
    d.funcexists[30] = d.encodelogout != nullptr;
    if (d.flags & 0x1) {
        d.write = reinterpret_cast<decltype(d.write)>(sym("transport_write"));
        d.write2 = reinterpret_cast<decltype(d.write2)>(sym("transport_write2"));
        d.read = reinterpret_cast<decltype(d.read)>(sym("transport_read"));
        d.read2 = reinterpret_cast<decltype(d.read2)>(sym("transport_read2"));
        d.transport_init = reinterpret_cast<decltype(d.transport_init)>(sym("transport_init"));
        d.transport_free = reinterpret_cast<decltype(d.transport_free)>(sym("transport_free"));
    }
    // Without a transport of its own the library uses the default HTTP
    // transport, which the DLL connector's dispatch supplies; a step the
    // library lacks is marked absent rather than pointing anywhere.
    d.funcexists[33] = d.transport_init != nullptr;
    d.funcexists[34] = d.transport_free != nullptr;
    d.funcexists[35] = d.write != nullptr;
    d.funcexists[36] = d.write2 != nullptr;
    d.funcexists[37] = d.read != nullptr;
    d.funcexists[38] = d.read2 != nullptr;
    b.dll = dll;
    b.new_driver = true;
    return 1;
}

void sublist_release(void *p) {
    sublist_free(static_cast<sublist_t *>(p));
}
void acl_release(void *p) {
    acl_destroy(static_cast<acl_t *>(p));
}
void mapping_release(void *p) {
    mapping_free(static_cast<mapping_t *>(p));
}

// The address lists, substitution lists, character mapping and charges list
// of a connector (modules of the policy area), owned by the settings.
void build_policy_list(build_t &b, conf_name_t k) {
    connector_settings_t *cs = b.cs;
    std::string v;
    switch (k) {
        case CONF_CONNECTOR_WHITELIST:
        case CONF_CONNECTOR_BLACKLIST: {
            if (!get_str(b.section, k, &v)) return;
            bool white = k == CONF_CONNECTOR_WHITELIST;
            acl_t **slot = white ? &cs->aclwhite : &cs->aclblack;
            *slot = acl_load(v.c_str(), white ? ACL_TYPE_WHITE : ACL_TYPE_BLACK);
            own(cs, *slot, acl_release);
            return;
        }
        case CONF_CONNECTOR_MAPPING:
            if (!get_str(b.section, k, &v)) return;
            cs->mapping = mapping_load(v.c_str());
            if (cs->mapping == nullptr) {
                xlog(XLOG_ERROR, sm::MAPPING_FILE, FN, b.name, v.c_str());
                verify_only(b);
                return;
            }
            own(cs, cs->mapping, mapping_release);
            return;
        case CONF_CONNECTOR_CHARGES:
            if (get_str(b.section, k, &v) && !v.empty())
                cs->charges = filterlist_findbyname(v.c_str());
            return;
        default:
            break;
    }
    regsub_t **list = k == CONF_CONNECTOR_REGEXP_MESSAGE         ? &cs->regexp_message
                      : k == CONF_CONNECTOR_REGEXP_KEYWORD       ? &cs->regexp_keyword
                      : k == CONF_CONNECTOR_REGEXP_SOURCEADDR    ? &cs->regexp_sourceaddr
                      : k == CONF_CONNECTOR_REGEXP_SOURCEADDR_IN ? &cs->regexp_sourceaddr_in
                      : k == CONF_CONNECTOR_REGEXP_DESTADDR      ? &cs->regexp_destaddr
                      : k == CONF_CONNECTOR_REGEXP_DESTADDR_IN   ? &cs->regexp_destaddr_in
                                                                 : nullptr;
    if (list == nullptr) return;
    bool fresh = *list == nullptr;
    pbuf_t *all = get_all(b.section, k);
    for (int i = 0; i < pbuf_size(all); i++)
        sublist_append(list, vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(all, i))), -1);
    pbuf_free(all);
    if (fresh) own(cs, *list, sublist_release);
}

void special(build_t &b, const keyrow_t &r, bool present) {
    connector_settings_t *cs = b.cs;
    conf_section_t *s = b.section;
    int p = cs->protocol;
    std::string v;
    long lv = 0;
    switch (r.key) {
        case CONF_CONNECTOR_HEXID:
            if (get_long(s, r.key, &lv) && lv > 0) {
                b.f[0] |= 0x400000;
                b.f[1] |= 0x40;
            }
            break;
        case CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_TON:
            cs->tonnpi_values[4] = static_cast<int>(get_long_or(s, r.key, addr_entry(cs, 1).ton));
            break;
        case CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_NPI:
            cs->tonnpi_values[5] = static_cast<int>(get_long_or(s, r.key, addr_entry(cs, 1).npi));
            break;
        case CONF_CONNECTOR_FORCE_VP:
            if (get_str(s, r.key, &v)) {
                char *end = nullptr;
                long n = strtol(v.c_str(), &end, 10);
                if (v.empty())
                    cs->force_vp = -2;
                else if (*end == '\0')
                    cs->force_vp = static_cast<int>(n);
            }
            break;
        case CONF_CONNECTOR_LONGMESSAGE: {
            long n = get_long_or(s, r.key, 4);
            if (n < 1) n = 1;
            if (n > 255) {
                xlog(XLOG_DEBUG, sm::LONGMESSAGE, FN, static_cast<int>(n), b.name);
                n = 255;
            }
            cs->longmessage = static_cast<int>(n);
            break;
        }
        case CONF_CONNECTOR_MSGDELAY:
            cs->msgdelay = static_cast<int>(get_long_or(s, r.key, 0) * 100);
            break;
        case CONF_CONNECTOR_BILLING_PREFIX:
            cs->billing_prefix = static_cast<char>(get_long_or(s, r.key, 128));
            break;
        case CONF_CONNECTOR_USSD_SERVICE_OP:
            if (get_long(s, r.key, &lv)) {
                if (lv < 0 || lv > 255) {
                    xlog(XLOG_ERROR, sm::USSD, FN, b.name, static_cast<int>(lv));
                    verify_only(b);
                } else {
                    cs->smpp_ussd_service_op = static_cast<int>(lv);
                }
            }
            break;
        case CONF_CONNECTOR_DLR_TEXT_FORMAT:
            if (get_long(s, r.key, &lv)) {
                if (lv < 0 || lv > 7) {
                    xlog(XLOG_ERROR, sm::DLR_TEXT_FORMAT, FN, b.name);
                    verify_only(b);
                    lv = 0;
                }
                if (lv > 0) cs->dlr_text_format = static_cast<int>(lv);
            }
            break;
        case CONF_CONNECTOR_MODEM_BPS:
            if (get_long(s, r.key, &lv)) {
                if (lv > 0 && get_speed(static_cast<int>(lv)) != -1) {
                    cs->modem_bps = static_cast<int>(lv);
                } else {
                    xlog(XLOG_ERROR, sm::MODEM_BPS, FN, b.name, static_cast<int>(lv), 9600);
                    verify_only(b);
                }
            }
            break;
        case CONF_CONNECTOR_MODEM:
            if (get_str(s, r.key, &v)) {
                set_text(&cs->modem, v);
                cs->conntype = CONNECTOR_CONNTYPE_SERIAL;
                if (b.instances > 1) b.instances = 1;
            }
            break;
        case CONF_CONNECTOR_INITSTRING:
            if (get_str(s, r.key, &v)) {
                if (cs->modem == nullptr) {
                    xlog(XLOG_ERROR, sm::INITSTRING, FN, b.name);
                    verify_only(b);
                } else {
                    set_text(&cs->initstring, v);
                }
            }
            break;
        case CONF_CONNECTOR_SMPPTZ:
            if (p == CONNPROTO_SMPP) {
                if (get_str(s, r.key, &v))
                    set_text(&cs->tz, v);
                else if (b.ctx->has_smpptz)
                    set_text(&cs->tz, b.ctx->smpptz);
            }
            break;
        case CONF_CONNECTOR_PROMPT:
            if (get_str(s, r.key, &v)) {
                v += "\n";
                vbuf_destroy(cs->prompt);
                cs->prompt = vbuf_createbuf2(v.data(), static_cast<int>(v.size()));
            }
            break;
        case CONF_CONNECTOR_QUOTEDSUBJECT:
            if (get_str(s, r.key, &v)) {
                if (v.size() != 2) {
                    xlog(XLOG_ERROR, sm::QUOTEDSUBJECT, FN);
                    reject(b);
                } else {
                    set_text(&cs->quotedsubject, v);
                }
            }
            break;
        case CONF_CONNECTOR_XAUTHUSERNAME:
            if (get_str(s, r.key, &v)) {
                if (v.find(':') != std::string::npos) {
                    xlog(XLOG_DEBUG, sm::XAUTHUSER, FN, v.c_str(), b.name);
                    reject(b);
                } else {
                    set_text(&cs->authusername, v);
                }
            }
            break;
        case CONF_CONNECTOR_INTERFACEVERSION:
            if (get_str(s, r.key, &v)) {
                if (p == CONNPROTO_MM7) {
                    set_text(&cs->interfaceversion_str, v);
                } else if (p == CONNPROTO_SMPP) {
                    char *end = nullptr;
                    errno = 0;
                    long n = strtol(v.c_str(), &end, 0);
                    if (v.empty() || *end != '\0' || errno != 0 || n < 0 || n > 0xFF) {
                        xlog(XLOG_ERROR, sm::INTERFACEVERSION, FN, b.name);
                        reject(b);
                    } else {
                        cs->interfaceversion = static_cast<int>(n);
                        b.f[1] |= 0x40000;
                        if (n <= 33) {
                            b.f[0] |= 0x400000;
                            b.f[1] |= 0x40;
                        }
                    }
                }
            }
            break;
        case CONF_CONNECTOR_OPS_MAXPENDING:
        case CONF_CONNECTOR_OPS_MAXOUTSTANDING:
            if (get_long(s, r.key, &lv)) {
                set_window(b, lv);
                xlog(XLOG_WARNING, sm::OPS_OBSOLETE, FN, b.name, keyname(r.key));
            }
            break;
        case CONF_CONNECTOR_WINDOWSIZE:
            if (get_str(s, r.key, &v)) special_windowsize(b, v);
            break;
        case CONF_CONNECTOR_LONGMODE:
            if (get_str(s, r.key, &v)) {
                if (v == "TRUNCATE")
                    cs->longmode = static_cast<qsp_longmode_t>(0);
                else if (v == "REJECT")
                    cs->longmode = static_cast<qsp_longmode_t>(1);
                else {
                    xlog(XLOG_WARNING, sm::LONGMODE, FN, v.c_str(), b.name);
                    reject(b);
                }
            }
            break;
        case CONF_CONNECTOR_MODE:
            if (get_str(s, r.key, &v)) {
                if (v == "TRX")
                    cs->mode = 3;
                else if (v == "TX")
                    cs->mode = 1;
                else if (v == "RX")
                    cs->mode = 2;
                else {
                    xlog(XLOG_WARNING, sm::MODE, FN, v.c_str(), b.name);
                    reject(b);
                }
            }
            break;
        case CONF_CONNECTOR_DEFAULT_MSGTYPE:
            if (get_str(s, r.key, &v)) {
                int t = 0;
                if (v == "NORMAL" || v == "SMS")
                    t = 1;
                else if (v == "EMAIL")
                    t = 6;
                else if (v == "MMS")
                    t = 7;
                else if (v == "FAX")
                    t = 8;
                if (t == 0) {
                    xlog(XLOG_ERROR, sm::MSGTYPE, FN, b.name, v.c_str());
                    verify_only(b);
                    t = 1;
                }
                cs->default_msgtype = static_cast<qsp_msgtype_t>(t);
            }
            break;
        case CONF_CONNECTOR_MASQUERADE:
            if (get_str(s, r.key, &v) && !v.empty()) {
                size_t colon = v.find(':');
                std::string key = v.substr(0, colon);
                int plen = 0;
                if (key.size() != 5) {
                    xlog(XLOG_ERROR, sm::MASQ_LENGTH, FN, b.name);
                    reject(b);
                    break;
                }
                if (colon != std::string::npos) {
                    std::string digits = v.substr(colon + 1);
                    if (digits.empty() ||
                        digits.find_first_not_of("0123456789") != std::string::npos ||
                        digits.size() > 9) {
                        xlog(XLOG_ERROR, sm::MASQ_PART, FN, b.name);
                        reject(b);
                        break;
                    }
                    plen = atoi(digits.c_str());
                }
                set_text(&cs->masqkey, key);
                cs->prefixlength = plen;
                xlog(XLOG_DEBUG, sm::MASQ_OK, FN, b.name, key.c_str(), plen);
            }
            break;
        case CONF_CONNECTOR_ERROR_LIMIT:
            if (get_str(s, r.key, &v)) {
                long secs = 0, count = 0;
                bool colon = false;
                if (!parse_error_limit(v, &secs, &count, &colon)) {
                    xlog(XLOG_ERROR, sm::ERROR_LIMIT_PARSE, FN, b.name, v.c_str());
                    verify_only(b);
                } else if (!colon) {
                    xlog(XLOG_ERROR, sm::ERROR_LIMIT_FORM, FN, b.name, v.c_str());
                    verify_only(b);
                } else {
                    cs->error_limit_interval = static_cast<int>(secs);
                    cs->error_limit_maxcount = static_cast<int>(count);
                }
            }
            break;
        case CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_OUT:
            special_charcodes(b);  // once, after the three keys' rows
            break;
        case CONF_CONNECTOR_THROUGHPUT:
        case CONF_CONNECTOR_THROUGHPUT_IN:
            break;
        case CONF_CONNECTOR_THROUGHPUT_OUT: {
            // Once, after the three keys' rows: THROUGHPUT sets both
            // directions, the other two replace one each.
            long both = -1, in = -1, out = -1;
            get_long(s, CONF_CONNECTOR_THROUGHPUT, &both);
            if (!get_long(s, CONF_CONNECTOR_THROUGHPUT_IN, &in)) in = both;
            if (!get_long(s, CONF_CONNECTOR_THROUGHPUT_OUT, &out)) out = both;
            auto clamp = [](long v) { return static_cast<int>(std::min(v, 2000L)); };
            cs->throttle = throttle_create(clamp(in), clamp(out));
            own(cs, cs->throttle, throttle_release);
            break;
        }
        case CONF_CONNECTOR_RETRYSCHEME: {
            if (!present) break;
            pbuf_t *all = get_all(s, r.key);
            for (int i = 0; i < pbuf_size(all); i++)
                connector_retryscheme_load(vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(all, i))),
                                           &cs->retryscheme);
            pbuf_free(all);
            break;
        }
        case CONF_CONNECTOR_WHITELIST:
        case CONF_CONNECTOR_BLACKLIST:
        case CONF_CONNECTOR_REGEXP_MESSAGE:
        case CONF_CONNECTOR_REGEXP_KEYWORD:
        case CONF_CONNECTOR_REGEXP_SOURCEADDR:
        case CONF_CONNECTOR_REGEXP_DESTADDR:
        case CONF_CONNECTOR_MAPPING:
        case CONF_CONNECTOR_CHARGES:
            if (present) build_policy_list(b, r.key);
            break;
        case CONF_CONNECTOR_UCP_MERR_TO_MERS_MAP:
        case CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP:
        case CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP:
            if (present) read_ucp_map(b, r.key);
            break;
        case CONF_CONNECTOR_NOTIFY: {
            if (!present) break;
            pbuf_t *all = get_all(s, r.key);
            cs->notifiers = notifier_create_from_list(all);
            pbuf_free(all);
            break;
        }
        case CONF_CONNECTOR_FLOOD:
            if (present && get_str(s, r.key, &v)) {
                auto *flood = flood_from_string(v.c_str());
                if (flood == nullptr) {
                    xlog(XLOG_ERROR, lm::FLOOD_INVALID, FN, b.name, v.c_str());
                    reject(b);
                }
                cs->flood_filter = flood;
                own(cs, flood, flood_release);
            }
            break;
        case CONF_CONNECTOR_UCP_TO_SMPP_MAP:
            // Read by the SMPP driver's setup, on top of its built-in table.
            if (present && get_str(s, r.key, &v)) set_text(&cs->ucp_to_smpp_map_file, v);
            break;
        case CONF_CONNECTOR_REGEXP_SOURCEADDR_IN:
        case CONF_CONNECTOR_REGEXP_DESTADDR_IN: {
            pbuf_t *all = get_all(s, r.key);
            if (pbuf_size(all) == 0 && p == CONNPROTO_SMTP && incoming(b) &&
                cs->default_msgtype == 1) {
                xlog(XLOG_DEBUG,
                     r.key == CONF_CONNECTOR_REGEXP_SOURCEADDR_IN ? sm::DEFAULT_REGEXP_SRC
                                                                  : sm::DEFAULT_REGEXP_DST,
                     FN, b.name);
                regsub_t **list = r.key == CONF_CONNECTOR_REGEXP_SOURCEADDR_IN
                                      ? &cs->regexp_sourceaddr_in
                                      : &cs->regexp_destaddr_in;
                sublist_append(list, "s/@.*//", -1);
                own(cs, *list, sublist_release);
            }
            const bool given = pbuf_size(all) > 0;
            pbuf_free(all);
            if (given) build_policy_list(b, r.key);
            break;
        }
        case CONF_CONNECTOR_THROTTLE_IN:
        case CONF_CONNECTOR_THROTTLE_OUT: {
            pbuf_t *all = get_all(s, r.key);
            pbuf_t **dest =
                r.key == CONF_CONNECTOR_THROTTLE_IN ? &cs->throttle_in : &cs->throttle_out;
            for (int i = 0; i < pbuf_size(all); i++) {
                if (*dest == nullptr) *dest = pbuf_create(4, 0, free_release);
                pbuf_append(*dest, strdup(vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(all, i)))));
            }
            pbuf_free(all);
            break;
        }
        case CONF_CONNECTOR_REPLACEPREFIX:
        case CONF_CONNECTOR_REPLACEPREFIX_IN:
        case CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR:
        case CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR_IN: {
            pbuf_t *all = get_all(s, r.key);
            list_t **dest = reinterpret_cast<list_t **>(reinterpret_cast<char *>(cs) + r.target);
            if (*dest != nullptr) list_destroy(*dest);
            *dest = connector_parsereplacelist(all);
            pbuf_free(all);
            break;
        }
        case CONF_CONNECTOR_VALID_DESTADDR_IN: {
            pbuf_t *all = get_all(s, r.key);
            if (pbuf_size(all) > 0) {
                cs->valid_destaddr_in = connector_compile_regexplist(b.name, all);
                if (cs->valid_destaddr_in == nullptr) reject(b);
            }
            pbuf_free(all);
            break;
        }
        case CONF_CONNECTOR_PLUGIN: {
            // Each value: items "name[:arg]" separated by commas. One name
            // that no plug-in carries rejects the whole section.
            pbuf_t *all = get_all(s, r.key);
            pbuf_t *usages = nullptr;
            bool routes = false, failed = false;
            for (int i = 0; i < pbuf_size(all) && !failed; i++) {
                std::string value = vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(all, i)));
                size_t pos = 0;
                while (pos <= value.size() && !failed) {
                    size_t comma = value.find(',', pos);
                    std::string item = value.substr(
                        pos, comma == std::string::npos ? std::string::npos : comma - pos);
                    pos = comma == std::string::npos ? value.size() + 1 : comma + 1;
                    if (item.empty()) continue;
                    const size_t colon = item.find(':');
                    const std::string name = item.substr(0, colon);
                    const std::string arg =
                        colon == std::string::npos ? std::string() : item.substr(colon + 1);
                    http_pluginconfig_t *config = plugin_find_config(name.c_str());
                    if (config == nullptr || config->queue == nullptr) {
                        xlog(XLOG_ERROR, sm::CANT_LOAD_PLUGIN, FN, b.name, name.c_str());
                        failed = true;
                        break;
                    }
                    if (colon != std::string::npos)
                        xlog(XLOG_DEBUG, sm::USES_PLUGIN_ARG, FN, b.name, name.c_str(),
                             arg.c_str());
                    else
                        xlog(XLOG_DEBUG, sm::USES_PLUGIN, FN, b.name, name.c_str());
                    if (usages == nullptr) usages = pbuf_create(4, 4, pluginusage_free);
                    pbuf_append(usages,
                                pluginusage_create(
                                    config, colon != std::string::npos ? arg.c_str() : nullptr));
                    if (pluginconfig_have(config, PLUGIN_FUNC_BEFORE_ROUTE) != 0) routes = true;
                }
            }
            if (failed) {
                pbuf_free(usages);
                reject(b);
            } else if (usages != nullptr) {
                pbuf_free(cs->plugins);
                cs->plugins = usages;
                if (routes) {
                    xlog(XLOG_DEBUG, sm::USES_BEFORE_ROUTE, FN, b.name);
                    b.f[1] |= CONNECTOR_F1_ROUTEPLUGIN;
                }
            }
            pbuf_free(all);
            break;
        }
        case CONF_CONNECTOR_SATPOOL_CREATE:
        case CONF_CONNECTOR_SATPOOL_CREATE_IN:
            if (get_str(s, r.key, &v)) {
                satpool_t *pool = satpool_find(v.c_str());
                if (pool == nullptr) {
                    xlog(XLOG_ERROR, sm::NO_SATPOOL, FN, b.name, v.c_str());
                    reject(b);
                } else if (r.key == CONF_CONNECTOR_SATPOOL_CREATE) {
                    cs->satpool_create = pool;
                } else {
                    cs->satpool_create_in = pool;
                }
            }
            break;
        case CONF_CONNECTOR_SATPOOL_LOOKUP:
        case CONF_CONNECTOR_SATPOOL_LOOKUP_IN: {
            pbuf_t *all = get_all(s, r.key);
            pbuf_t **dest = r.key == CONF_CONNECTOR_SATPOOL_LOOKUP ? &cs->satpool_lookup
                                                                   : &cs->satpool_lookup_in;
            pbuf_free(*dest);
            *dest = connector_findsatpools(b.name, all);
            pbuf_free(all);
            break;
        }
        case CONF_CONNECTOR_ROUTING:
        case CONF_CONNECTOR_REDIRECT_ROUTING:
            // Kept by name; the routing lists match once they are loaded.
            if (get_str(s, r.key, &v)) set_text(field_text(cs, r.target), v);
            break;
        case CONF_CONNECTOR_URLHANDLER: {
            pbuf_t *all = get_all(s, r.key);
            if (pbuf_size(all) > 0) {
                if (incoming(b) && p != CONNPROTO_HTTP) {
                    xlog(XLOG_ERROR, sm::URLHANDLER_IN, FN, b.name);
                    verify_only(b);
                } else {
                    pbuf_t *handlers = connector_parse_urlhandlers(all, dynconf_vorndir(),
                                                                   b.ctx->perl_server.c_str());
                    // Failed handlers are dropped; the rest replace the
                    // previous list when the section is accepted.
                    b.urlhandlers = pbuf_create(4, 0, urlhandler_free);
                    for (int i = 0; i < pbuf_size(handlers); i++) {
                        auto *h = static_cast<urlhandler_t *>(pbuf_getat(handlers, i));
                        if (h->flags & URLHANDLER_F_FAILED) continue;
                        pbuf_append(b.urlhandlers, h);
                    }
                    // The live handlers moved over: only the failed ones are
                    // released with the parsed list (pbuf_putat would
                    // release the moved ones too).
                    for (int i = 0; i < pbuf_size(b.urlhandlers); i++)
                        pbuf_remove2(handlers, pbuf_getat(b.urlhandlers, i), PBUF_NOFREE);
                    pbuf_free(handlers);
                }
            }
            pbuf_free(all);
            break;
        }
        case CONF_CONNECTOR_ERRORCODE_MAP:
            load_map(b, r.key);
            break;
        case CONF_CONNECTOR_LOCALDOMAINS: {
            std::string d, ips;
            bool hd = get_str(s, CONF_CONNECTOR_LOCALDOMAINS, &d);
            bool hi = get_str(s, CONF_CONNECTOR_LOCALIPS, &ips);
            if (hd != hi) {
                xlog(XLOG_ERROR, sm::LOCAL_BOTH, FN, b.name);
                reject(b);
                break;
            }
            if (!hd) break;
            cs->localdomains = connector_parsedomains(d.c_str());
            cs->localips = connector_parseips(ips.c_str());
            if (cs->localdomains == nullptr || cs->localips == nullptr) reject(b);
            break;
        }
        case CONF_CONNECTOR_PROXY:
        case CONF_CONNECTOR_PROXYRAW:
            if (get_str(s, r.key, &v)) {
                proxyconfig_t *pc = proxy_parse(v.c_str());
                if (pc != nullptr) {
                    if (r.key == CONF_CONNECTOR_PROXYRAW) pc->flags |= PROXY_F_RAW;
                    own(cs, pc, proxyconfig_free);
                    cs->proxies = pc;
                    b.f[0] |= 0x20000;
                }
            }
            break;
        case CONF_CONNECTOR_LIBRARY:
            if (p == CONNPROTO_DLL) {
                std::string config;
                get_str(s, CONF_CONNECTOR_LIBRARY_CONFIG, &config);
                if (!config.empty()) set_text(&cs->library_config, config);
                if (!get_str(s, r.key, &v) || v.empty()) {
                    xlog(XLOG_ERROR, sm::NO_LIBRARY, FN, b.name);
                    reject(b);
                } else if (!openlibrary(b, v, config)) {
                    reject(b);
                }
            }
            break;
        case CONF_CONNECTOR_AUTOWAPPUSH_IN:
            if (get_long_or(s, r.key, 0) > 0) {
                const char *re = "(\\s|^)(https?://[\\S]+)";
                int err = 0;
                PCRE2_SIZE off = 0;
                cs->wap_regexp_in = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re),
                                                  PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
                if (cs->wap_regexp_in != nullptr)
                    cs->wap_regexp_in_utf8 =
                        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re), PCRE2_ZERO_TERMINATED,
                                      PCRE2_UTF, &err, &off, nullptr);
                if (cs->wap_regexp_in_utf8 == nullptr) {
                    PCRE2_UCHAR text[256];
                    pcre2_get_error_message(err, text, sizeof text);
                    xlog(XLOG_ERROR, sm::AUTOWAPPUSH, FN, reinterpret_cast<char *>(text),
                         static_cast<long>(off));
                    reject(b);
                }
            }
            break;
        default:
            break;
    }
}

// After the table: rules that read several keys' results.
void after_table(build_t &b) {
    connector_settings_t *cs = b.cs;
    int p = cs->protocol;
    const char *u = qsp_oh_get(&cs->oh_default, 22);
    if (u != nullptr && outgoing(b)) {
        if (p == CONNPROTO_UCP && strchr(u, '/') != nullptr) {
            xlog(XLOG_ERROR, sm::UCP_USERNAME, FN, b.name);
            reject(b);
        }
        if (p == CONNPROTO_CIMD2 && strchr(u, '\t') != nullptr) {
            xlog(XLOG_ERROR, sm::CIMD2_USERNAME, FN, b.name);
            reject(b);
        }
    }
    const char *pw = qsp_oh_get(&cs->oh_default, 23);
    if (pw != nullptr && p == CONNPROTO_OIS && strlen(pw) != 6) {
        xlog(XLOG_WARNING, sm::OIS_PASSWORD, FN, b.name);
        std::string padded = pw;
        if (padded.size() < 6) padded.append(6 - padded.size(), ' ');
        qsp_option_replace(&cs->oh_default, 23, padded.c_str());
    }
    if (p == CONNPROTO_SMTP && (b.f[0] & 0x1) && qsp_oh_get(&cs->oh_default, 72) == nullptr) {
        xlog(XLOG_WARNING, sm::MX_DOMAIN, FN, b.name);
        verify_only(b);
    }
    if (cs->failover_all != nullptr && (b.f[1] & 0x10000)) {
        xlog(XLOG_ERROR, sm::FAILOVER_ALL, FN, b.name);
        verify_only(b);
        free(cs->failover_all);
        cs->failover_all = nullptr;
    }
    if (cs->keepalive >= cs->idletimeout && cs->idletimeout > 0) {
        xlog(XLOG_WARNING, sm::IDLE_KEEPALIVE, FN, b.name, cs->idletimeout, cs->keepalive,
             cs->keepalive + 10);
        verify_only(b);
        cs->idletimeout = cs->keepalive + 10;
    }
    int t = cs->default_msgtype;
    if (cs->parsemessage != nullptr && t != 1 && t != 7) {
        std::string tv;
        get_str(b.section, CONF_CONNECTOR_DEFAULT_MSGTYPE, &tv);
        xlog(XLOG_WARNING, sm::PARSEMESSAGE, FN, tv.c_str());
        b.instances = 0;
    }
    if (p == CONNPROTO_SMTP && incoming(b) && t == 6 && qsp_oh_get(&cs->oh_default, 72) == nullptr)
        xlog(XLOG_WARNING, sm::SMTP_DOMAIN, FN, b.name);
    if (cs->messages_per_request > 1) b.csm_capable = false;
}

void step_csm(build_t &b) {
    long v = 0;
    bool has = get_long(b.section, CONF_CONNECTOR_CSM, &v);
    bool want = has && v > 0;
    if (!b.csm_capable) {
        b.f[2] &= ~0x4;
    } else if (b.isnew) {
        if (want)
            b.f[2] |= 0x4;
        else
            b.f[2] &= ~0x4;
    } else if (has && want != ((b.f[2] & 0x4) != 0)) {
        xlog(XLOG_INFO, (b.f[2] & 0x4) ? lm::CSM_STAYS_ON : lm::CSM_STAYS_OFF, FN, b.name);
    }
    if ((b.f[2] & 0x400) && !(b.f[2] & 0x4)) {
        if (b.csm_capable)
            xlog(XLOG_WARNING, sm::DLR_SAME_IP_OFF, FN, b.name);
        else
            xlog(XLOG_WARNING, sm::DLR_SAME_IP_UNSUP, FN, b.name,
                 connector_getprotocolstr(b.cs->protocol));
        verify_only(b);
    }
}

void dlr_support_default(build_t &b) {
    int p = b.cs->protocol;
    bool on;
    if (p == CONNPROTO_QSP || p == CONNPROTO_HTTP || p == CONNPROTO_OIS || p == CONNPROTO_GSM ||
        p == CONNPROTO_IXO || p == CONNPROTO_FAX || p == CONNPROTO_FAX2)
        on = false;
    else if (p == CONNPROTO_SMTP)
        on = (b.f[0] & 0x40000000) != 0;
    else if (p == CONNPROTO_UCP || p == CONNPROTO_CIMD2)
        on = outgoing(b);
    else
        on = true;
    if (on)
        b.f[1] |= 0x8000;
    else
        b.f[1] &= ~0x8000;
}

bool handled_at_step(conf_name_t k) {
    switch (k) {
        case CONF_CONNECTOR_VIRTUAL:
        case CONF_CONNECTOR_INHERIT:
        case CONF_CONNECTOR_LOGLEVEL:
        case CONF_CONNECTOR_DLR_LOGLEVEL:
        case CONF_CONNECTOR_ROTATELOGS:
        case CONF_CONNECTOR_CONNECTORLOGDB:
        case CONF_CONNECTOR_LOG_NAMES:
        case CONF_CONNECTOR_LOGDB_EVENTS:
        case CONF_CONNECTOR_INSTANCES:
        case CONF_CONNECTOR_PROTOCOL:
        case CONF_CONNECTOR_TYPE:
        case CONF_CONNECTOR_ADDRESS:
        case CONF_CONNECTOR_SUBADDRESS:
        case CONF_CONNECTOR_TLS:
        case CONF_CONNECTOR_SSL:
        case CONF_CONNECTOR_SSL_KEYFILE:
        case CONF_CONNECTOR_SSL_PASSWORD:
        case CONF_CONNECTOR_SSL_CAFILE:
        case CONF_CONNECTOR_SSL_MIN_PROTO:
        case CONF_CONNECTOR_ACCESS:
        case CONF_CONNECTOR_USERS:
        case CONF_CONNECTOR_USERDB:
        case CONF_CONNECTOR_USERS_FORCE:
        case CONF_CONNECTOR_USERDB_FORCE:
        case CONF_CONNECTOR_XAUTH:
        case CONF_CONNECTOR_CSM:
        case CONF_CONNECTOR_LIBRARY_CONFIG:
        case CONF_CONNECTOR_LOCALIPS:
            return true;
        default:
            return false;
    }
}

void step_keys(build_t &b) {
    connector_settings_t *cs = b.cs;
    if (b.ctx->pdulog) b.f[0] |= 0x200000;
    if (b.ctx->pdulogdb) b.f[1] |= 0x4000000;
    if (!b.ctx->disable_messageoption) b.f[2] |= 0x10;
    if (!b.ctx->disable_messagebody) b.f[2] |= 0x4000;
    cs->persistent_instances = b.instances;
    for (const keyrow_t &r : connkeys) {
        if (r.key == CONF_CONNECTOR_DLR_SUPPORT) dlr_support_default(b);
        // TLS is checked where it is read, before the table.
        bool present = r.key != CONF_CONNECTOR_TLS && key_present(b.section, r.key);
        if (present &&
            !connector_valid_option(b.ctx, cs->type, cs->protocol, r.key, r.inout, r.protomask))
            continue;
        if (r.kind == K_SPECIAL) {
            if (!handled_at_step(r.key)) special(b, r, present);
        } else if (present) {
            apply_row(b, r);
        }
    }
}

// ---- accepting a section ------------------------------------------------------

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
    const bool has_users_file = b.cs->users_file != nullptr;
    const std::string users_file = has_users_file ? b.cs->users_file : "";
    const bool has_userdb = b.cs->userdb_name != nullptr;
    const std::string userdb = has_userdb ? b.cs->userdb_name : "";
    if (b.cs->maxmessagelength == -1) {
        long long m = static_cast<long long>(b.cs->longmessage) * b.cs->messagelength;
        b.cs->maxmessagelength = m > 2147483647LL ? 2147483647 : static_cast<int>(m);
    }
    if (b.instances > 0 && b.cs->persistent_instances > 0)
        xlog(XLOG_DEBUG2, lm::PERSISTENT, FN, b.name, b.cs->persistent_instances);
    if (b.cs->keepalive > 0 && b.cs->hooks.func_keepalive == nullptr)
        xlog(XLOG_WARNING, lm::KEEPALIVE_UNSUPPORTED, FN, connector_getprotocolstr(b.cs->protocol),
             b.name);
    dll_t *old_dll = nullptr;
    protodriver_t old_driver{};
    mutex_lock(c->log_lock);
    if (b.has_rotate) {
        if (c->rotate_params == nullptr)
            c->rotate_params = static_cast<rotate_params_t *>(calloc(1, sizeof(rotate_params_t)));
        *c->rotate_params = b.rotate;
    } else if (c->rotate_params != nullptr) {
        *c->rotate_params = rotate_params_t{};
    }
    mutex_unlock(c->log_lock);
    mutex_lock(c->flaglock);
    connector_store_all_flags(c, b.f);
    c->instances.store(b.instances);
    if (b.new_url != nullptr) {
        url_free(c->full_url);
        c->full_url = b.new_url;
        b.new_url = nullptr;
    }
    if (b.new_driver) {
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
    c->draft = b.cs;
    b.cs = nullptr;
    connector_settings_publish(c);
    mutex_unlock(c->flaglock);
    // Users of the connector: a USERS file is read again at every build; a
    // connector that no longer names one checks nobody. A file with errors
    // keeps the users read before the error, and fails a verify run.
    if (has_users_file) {
        if (accessuser_load(c, users_file.c_str()) != 0 && b.ctx->test) b.ctx->rc = -1;
    } else if (has_userdb)
        connector_set_userdb(c, userdb.c_str());
    else if (c->auh != nullptr)
        accessuser_load(c, nullptr);
    if (old_dll != nullptr) {
        // The same library (one counted copy) was just set up again: its
        // shutdown would undo that. Another library is shut down.
        if (old_driver.shutdown != nullptr && old_dll != c->dllhandle) old_driver.shutdown(c);
        dll_close(old_dll);
    }
}

}  // namespace

// ---- public entry points ------------------------------------------------------

const char *connector_getprotocolstr(int protocol) {
    static const char *const names[] = {"NONE", "QSP",  "HTTP", "SMTP", "UCP",    "CIMD", "CIMD2",
                                        "TAP",  "SMPP", "OIS",  "GSM",  "IXO",    "FAX",  "FAX2",
                                        "MM1",  "EAIF", "MM7",  "PAP",  "CMGPAP", "DLL",  "ROUTE"};
    if (protocol < 0 || protocol >= static_cast<int>(sizeof names / sizeof names[0]))
        return "UNKNOWN";
    return names[protocol];
}

int connector_valid_option(creation_t *ctx, int type, int protocol, conf_name_t key, int inout,
                           int protomask) {
    const char *name = ctx->connector != nullptr ? ctx->connector->name : "";
    const char *fmt = nullptr;
    std::string protos;
    if (inout == CONN_INOUT_OUT && type == CONNECTOR_TYPE_INCOMING) {
        fmt = lm::ONLY_OUT;
    } else if (inout == CONN_INOUT_IN && type == CONNECTOR_TYPE_OUTGOING) {
        fmt = lm::ONLY_IN;
    } else if (protomask != 0 && (protomask & connproto_bit(protocol)) == 0) {
        fmt = lm::ONLY_PROTOCOLS;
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
    if (fmt == lm::ONLY_PROTOCOLS)
        xlog(XLOG_ERROR, fmt, "connector_valid_option", name, keyname(key), protos.c_str());
    else
        xlog(XLOG_ERROR, fmt, "connector_valid_option", name, keyname(key));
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
    if (dynconf3_section_get_long_value_without_inheritance(section, CONF_CONNECTOR_VIRTUAL, 0) > 0)
        return;
    connector_t *c = connector_getbyname2(name, 1);
    build_t b{};
    b.ctx = ctx;
    b.name = name;
    b.section = section;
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
    connector_get_all_flags(c, old);
    b.f[0] = (old[0] & CONNECTOR_F0_KEEP) | CONNECTOR_F0_RESET;
    b.f[1] = (old[1] & CONNECTOR_F1_KEEP) | CONNECTOR_F1_RESET;
    b.f[2] = (old[2] & (CONNECTOR_F2_KEEP)) | CONNECTOR_F2_RESET;

    // Defaults: a fresh record; protocol, direction and hooks are those the
    // connector was created with.
    connector_clear(c, 0);
    connector_settings_t *cs = c->draft;
    c->draft = nullptr;  // owned by the build until install()
    b.cs = cs;
    if (!b.isnew) {
        connector_settings_ref cur(c);
        if (cur) {
            cs->protocol = cur->protocol;
            cs->subprotocol = cur->subprotocol;
            cs->type = cur->type;
            cs->hooks = cur->hooks;
        }
    }
    cs->billing_prefix = static_cast<char>(128);
    cs->default_msgtype = static_cast<qsp_msgtype_t>(1);
    cs->idletimeout = 10;
    cs->longmessage = 4;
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
        if (log_parse_rotate_values("ROTATELOGS", rot.c_str(), &b.rotate) == 0) {
            xlog(XLOG_ERROR, lm::ROTATE_SYNTAX, FN, name, rot.c_str());
            verify_only(b);
        } else {
            b.has_rotate = true;
        }
    }
    step_logdb(b);
    b.instances = static_cast<int>(get_long_or(section, CONF_CONNECTOR_INSTANCES, 0));

    if (!b.rejected) step_protocol(b);
    if (!b.rejected) step_type(b);
    if (!b.rejected) step_protocol_rules(b);
    if (!b.rejected) step_address(b);
    if (!b.rejected) step_tls(b);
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
            build_free(b);
            connector_free(c);
        } else {
            // The previous build stays in force, whole.
            build_free(b);
        }
        ctx->rc = -1;
        ctx->rejected = 1;
        ctx->connector = nullptr;
        return;
    }
    install(b);
    build_free(b);
    if (b.isnew)
        connector_add(c);
    else
        connector_resetretry(c);
    ctx->connector = nullptr;
}

namespace {

struct prior_t {
    int instances;
    int removed;
};

void foreach_connector(void (*fn)(connector_t *, void *), void *arg) {
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c != nullptr) fn(c, arg);
    }
}

std::atomic<int> last_rejected{0};

// The log writes a line break inside one message as an escape; these texts
// are read on a terminal (--verify), so each of their lines is its own.
void log_each_line(int level, const char *text) {
    for (const char *p = text; *p;) {
        const char *nl = strchr(p, '\n');
        size_t len = nl ? static_cast<size_t>(nl - p) : strlen(p);
        xlog(level, "%.*s\n", static_cast<int>(len), p);
        p += len + (nl ? 1 : 0);
    }
}

struct pass_t {
    creation_t *ctx;
    std::map<connector_t *, prior_t> prior;
    std::map<std::string, bool> rejected_names;
};

void section_cb(const char *name, conf_section_t *section, void *arg) {
    auto *pass = static_cast<pass_t *>(arg);
    pass->ctx->rejected = 0;
    connector_createone(name, section, pass->ctx);
    if (pass->ctx->rejected) pass->rejected_names[name] = true;
}

}  // namespace

char *routedlr = nullptr;
int connectorlogdb = 0;

extern "C" void connector_resetretry(connector_t *c) {
    if (c == nullptr) return;
    connector_settings_ref cs(c);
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
        error_filter_free(cc->error_limit);
        cc->error_limit =
            interval > 0 && maxcount > 0 ? error_filter_create(interval, maxcount) : nullptr;
    }
    mutex_unlock(c->childlock);
}

extern "C" void connector_reroute_if_gone(connector_t *c) {
    if (c == nullptr) return;
    int f1 = connector_getflags(c, 1);
    if ((f1 & (CONNECTOR_F1_REMOVED | CONNECTOR_F1_FORCED_CLOSE)) == 0) return;
    xlog(XLOG_INFO, lm::REMOVED_FROM_CONFIG, __func__, c->name);
    // A forced-closed connector keeps its listening sockets: its instances
    // serve nobody while it is closed, and opening it again (which builds no
    // listener) must find them there, after a restart too.
    if ((f1 & CONNECTOR_F1_REMOVED) != 0) fdinfo_clear(&c->fd);
    mutex_lock(c->reroutelock);
    c->last_reroute = 0;
    mutex_unlock(c->reroutelock);
    connector_reroute_queue(c, 1);
}

extern "C" void connector_reroute_if_needed(void) {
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
        pass.prior[c] = {c->instances.load(),
                         (connector_getflags(c, 1) & CONNECTOR_F1_REMOVED) != 0};
        connector_reset_instances(c);
    }
    bool found = false;
    std::string routedlr_text = general_str(dc3, CONF_ROUTEDLR, &found);
    int logdb = dynconf3_get_long_value(dc3, CONF_CONNECTORLOGDB, 0) > 0;
    free(routedlr);
    routedlr = routedlr_text.empty() ? nullptr : strdup(routedlr_text.c_str());
    connectorlogdb = logdb;
    ctx.general_connectorlogdb = logdb;
    ctx.logdb_events = general_str(dc3, CONF_LOGDB_EVENTS);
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

    dynconf3_foreach_section(dc3, CONF_SECTION_CONNECTOR, section_cb, &pass);
    last_rejected.store(static_cast<int>(pass.rejected_names.size()));

    // A rejected section of a known connector leaves it as it was.
    for (auto &[c, pr] : pass.prior) {
        if (pass.rejected_names.count(c->name) == 0) continue;
        mutex_lock(c->flaglock);
        c->instances.store(pr.instances);
        if (!pr.removed) c->flags2.fetch_and(~CONNECTOR_F1_REMOVED);
        mutex_unlock(c->flaglock);
    }

    // Groups follow the connectors they name, at every build.
    if (connectorgroup_create_all(dc3, test) != 0) ctx.rc = -1;
    connector_reroute_if_needed();
    connparse_set_groups_conf(dc3);
    connectors_check_references(&ctx.rc);
    connparse_set_groups_conf(nullptr);
    if (ctx.rc == -1 && test) {
        log_each_line(XLOG_ERROR, update ? lm::FAILED_REFRESH : lm::FAILED_START);
        xlog(XLOG_CRITICAL, "%s", lm::NOT_ABLE);
        return 1;
    }
    if (connload_ucp_maps.populate_network_tree != nullptr)
        connload_ucp_maps.populate_network_tree(dc3);
    return 0;
}

extern "C" int connector_createall_rejected(void) {
    return last_rejected.load();
}

connload_ucp_maps_t connload_ucp_maps = {};

extern "C" dll_t *connector_driver_library(connector_t *c) {
    return c != nullptr ? static_cast<dll_t *>(c->dllhandle) : nullptr;
}

std::string connector_dump(connector_t *c) {
    std::string out;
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
        if (v == nullptr) return;
        out += k;
        out += "=";
        out += v;
        out += "\n";
    };
    int f[3];
    connector_get_all_flags(c, f);
    connector_settings_ref cs(c);
    out += '[';
    out += c->name;
    out += "]\n";
    addx("flags", static_cast<unsigned>(f[0]));
    addx("flags2", static_cast<unsigned>(f[1]));
    addx("flags3", static_cast<unsigned>(f[2]));
    add("instances", c->instances.load());
    if (!cs) return out;
    adds("protocol", connector_getprotocolstr(cs->protocol));
    add("subprotocol", cs->subprotocol);
    add("type", cs->type);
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
    add("sslinfo", cs->sslinfo != nullptr);
    if (cs->throttle != nullptr) {
        snprintf(line, sizeof line, "throughput=%d/%d\n",
                 throttle_getspeed(cs->throttle, THROTTLETYPE_RECEIVE),
                 throttle_getspeed(cs->throttle, THROTTLETYPE_SEND));
        out += line;
    }
    add("aah", pbuf_size(cs->aah));
    for (const qsp_oh_t *oh : {&cs->oh_default, &cs->oh_forced}) {
        for (int key = 0; key < 256; key++) {
            const char *v = qsp_oh_get(oh, key);
            if (v == nullptr) continue;
            // Secrets stay out of any listing.
            bool secret = key == 23 || key == 29;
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
