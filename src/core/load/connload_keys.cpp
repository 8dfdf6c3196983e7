// connload_keys: the connector keys with a syntax of their own (windows,
// character codes, maps, libraries, policy lists) and the steps after the
// key table (see connload.h).
#include "core/load/connload.h"
#include "core/load/connloadpriv.h"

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

using namespace connloadpriv;

// ---- keys with a syntax of their own ------------------------------------------

namespace sm {
// Formats for xlog, filled by position, so a changed placeholder here must be matched at the call
// that uses it. Most take the function name and then the connector name, but LONGMESSAGE takes the
// number before the name, and IDLE_KEEPALIVE takes the old idle time, the keepalive and the new
// idle time in that order. NO_DRIVER_SETUP has no function name because it is printed to stderr.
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

namespace connloadpriv {

// Both the "auto" and the numeric form of WINDOWSIZE ask this test, so a protocol added here gets
// both at once.
bool windowed(int p) {
    return p == CONNPROTO_CIMD2 || p == CONNPROTO_OIS || p == CONNPROTO_SMPP || p == CONNPROTO_UCP;
}

// One number rules both limits. WINDOWSIZE and the two obsolete OPS keys all end here, so when a
// section has several of them the row handled last wins.
void set_window(build_t &b, long n) {
    b.cs->opsmaxpending = static_cast<int>(n);
    b.cs->opsmaxoutstanding = static_cast<int>(n);
}

// Accepts "auto" or a number. The value 150 on a UCP connector passes the digit test, is read as
// 150 and is stored as 99, while on SMPP it is stored as 150. Each refused value returns before
// set_window, which leaves both limits as they were.
void special_windowsize(build_t &b, const std::string &v) {
    int p = b.cs->protocol;
    if (v == "auto") {
        if (windowed(p)) {
            // For "auto" only this bit is set here; the two numeric limits are not touched.
            b.f[1] |= 0x8000000;
        } else {
            xlog(XLOG_DEBUG, sm::WINDOW_ONLY, FN, b.name);
            verify_only(b);
        }
        return;
    }
    // The empty test must come first, as v[0] is then a real character. Requiring a leading digit
    // also refuses "-5", so no negative number reaches set_window from here. The cast is needed
    // because isdigit is undefined for negative char values.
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
    // This cap applies to UCP alone; the other windowed protocols pass their number on unchanged.
    if (p == CONNPROTO_UCP && n > 99) {
        xlog(XLOG_WARNING, sm::WINDOW_UCP, FN, b.name);
        verify_only(b);
        n = 99;
    }
    set_window(b, n);
}

// "interval[unit]:count", units s m h d w.
bool parse_error_limit(const std::string &v, long *secs, long *count, bool *has_colon) {
    // Three outcomes for the caller: false for text that can't be read, true with has_colon false
    // for a lone interval, and true with both parts filled. "10m:5" gives 600 seconds and a count
    // of 5.
    size_t colon = v.find(':');
    *has_colon = colon != std::string::npos;
    // Without a colon the position is npos, and substr then returns the whole text, so "10m" is
    // still checked as an interval.
    std::string iv = v.substr(0, colon);
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would make a
    // good value fail.
    errno = 0;
    long n = strtol(iv.c_str(), &end, 10);
    // Covers a missing number as in ":5", where end has not moved, a number too large for long,
    // and a negative interval.
    if (end == iv.c_str() || errno != 0 || n < 0) return false;
    long mult = 1;
    // end points at the first character after the digits. No unit means seconds, as "s" does.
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
        // The unit is a single letter, so "10min" fails here on the "i" after the "m".
        if (end[1] != '\0') return false;
    }
    // Divides instead of multiplying, so the test itself can't overflow. It keeps the product
    // within a 32-bit int, which the caller casts it to: for weeks 0x7fffffff / 604800 is 3550, so
    // "3550w" passes and "3551w" fails.
    if (n > 0x7fffffff / mult) return false;
    *secs = n * mult;
    // The count is left unwritten on this path, so the caller must look at has_colon before it
    // uses the count.
    if (!*has_colon) return true;
    std::string cv = v.substr(colon + 1);
    long c = strtol(cv.c_str(), &end, 10);
    // The explicit empty test is needed for "1h:", because strtol on an empty text leaves end at
    // the terminator and would look like a clean end.
    if (cv.empty() || *end != '\0' || c < 0) return false;
    *count = c;
    return true;
}

// Settles the three default character code keys together, since each direction falls back to the
// shared key. It also decides bit 0x20 of f[1], which the closing debug line reports as "convert".
// The protocol and subprotocol must be known before this runs.
void special_charcodes(build_t &b) {
    connector_settings_t *cs = b.cs;
    int p = cs->protocol;
    long in = 0, out = 0;
    // The direction's own key wins, and the shared key is asked only if that one is missing. With
    // only the shared key set to 32 on an HTTP connector, both directions become 32.
    bool has_in = get_long(b.section, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_IN, &in) ||
                  get_long(b.section, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT, &in);
    bool has_out = get_long(b.section, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_OUT, &out) ||
                   get_long(b.section, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT, &out);
    // These two flags drive both the check of the value and the list of valid names in the
    // warning, so a protocol added to one of them changes both. Code 32 depends on utf8_ok and
    // code 4 on ucs2_ok.
    bool utf8_ok = p == CONNPROTO_HTTP || p == CONNPROTO_DLL || p == CONNPROTO_IXO;
    bool ucs2_ok = p == CONNPROTO_DLL || p == CONNPROTO_IXO;
    const char *pname = connector_getprotocolstr(p);
    if (has_in) {
        // Codes 1 and 3 are accepted for every protocol and fill the soft default as well; code 32
        // below sets only the firm one.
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
    // For HTTP with the JSON subprotocol a configured output code is passed over without a
    // warning, and conversion is switched on further down in any case.
    bool json = p == CONNPROTO_HTTP && cs->subprotocol == CONNSUB_HTTP_JSON;
    if (has_out && !json) {
        bool ok = true;
        if (out == 3) {
            // The set of supported output encodings is narrowed to fit the chosen default, so the
            // two fields must be changed together. Here bits 0x1 and 0x4 are removed and 0x20 is
            // added.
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
    // A dynamic HTTP connector with neither output key nor shared key gets 32 as its output code,
    // with conversion on. A given key, even a refused one, keeps this default from being applied.
    if (p == CONNPROTO_HTTP && cs->subprotocol == CONNSUB_HTTP_DYNAMIC && !has_out) {
        cs->default_charcode_text_out = 32;
        b.f[1] |= 0x20;
    }
    if (json) b.f[1] |= 0x20;
    // The global default turns conversion on for each connector handled here, whether or not the
    // section has a key of its own. It changes none of the codes.
    if (default_charcode_text > 0) b.f[1] |= 0x20;
    xlog(XLOG_DEBUG2, sm::CONVERT, FN, b.name, (b.f[1] & 0x20) ? "yes" : "no",
         cs->default_charcode_text_out, cs->force_charcode, cs->default_charcode_text_in_soft);
}

// A missing key leaves the current map alone. The file is read into a new map first, and only a
// map that was read completely is put into the settings.
void load_map(build_t &b, conf_name_t k) {
    std::string file;
    if (!get_str(b.section, k, &file)) return;
    map_t *map = map_create(MAP_INT);
    if (map_read(map, file.c_str()) != 0) {
        xlog(XLOG_ERROR, sm::ERRORCODE_MAP, FN, b.name, file.c_str());
        // Nothing owns the map yet at this point, so it has to be freed by hand.
        map_free(map);
        verify_only(b);
        return;
    }
    b.cs->errorcode_map = map;
    // From here the settings release the map through map_release, so no other code may free it.
    own(b.cs, map, map_release);
}

// The driver library of a DLL connector: 1 success, 0 failure.
int openlibrary(build_t &b, const std::string &path, const std::string &config) {
    // A connector without instances needs no driver, so this counts as success and the library is
    // neither opened nor checked.
    if (b.instances <= 0) return 1;
    // The last three characters alone choose the script route; anything else is opened as a shared
    // library.
    if (path.size() >= 3 && path.compare(path.size() - 3, 3, ".pl") == 0) {
        // Script drivers run in the external script server; the plug-in
        // host brings the driver hooks that talk to it.
        if (b.ctx->perl_server.empty()) {
            xlog(XLOG_ERROR, sm::PERL_LIBRARY, FN, b.name);
            return 0;
        }
        std::string script = path;
        // A name with a slash is used as it stands. A bare "my.pl" becomes the VORNDIR directory
        // plus "/my.pl", or "./my.pl" if no directory is configured.
        if (script.find('/') == std::string::npos) {
            const char *dir = dynconf_vorndir();
            script = std::string(dir ? dir : ".") + "/" + script;
        }
        // The hook can be null, so it must be tested before the call.
        if (connector_wvi_open == nullptr) {
            xlog(XLOG_ERROR, sm::CANT_OPEN_LIBRARY, FN, b.name, "no script server in this build");
            return 0;
        }
        protodriver_t &d = b.driver;
        // Cleared before the host fills it, so that a hook the host does not set is null and not
        // left from an earlier driver.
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
    dll_t *dll =
        urlhandler_dll_open != nullptr ? urlhandler_dll_open(full.c_str()) : dll_open(full.c_str());
    if (dll == nullptr) {
        xlog(XLOG_ERROR, sm::CANT_OPEN_LIBRARY, FN, b.name, dll_error());
        return 0;
    }
    typedef int (*setup_t)(const char *config, connector_t *c);
    // driver_setup is the one symbol a library must have. All the others may be missing and are
    // recorded as such in funcexists.
    auto setup = reinterpret_cast<setup_t>(dll_sym(dll, "driver_setup"));
    if (setup == nullptr) {
        fprintf(stderr, sm::NO_DRIVER_SETUP, dll_error());
        // The handle is stored in b.dll only at the very end, so a failure before that must close
        // it here.
        dll_close(dll);
        return 0;
    }
    protodriver_t &d = b.driver;
    d = protodriver_t{};
    // driver_setup is called before the other symbols are looked up, because the flags it returns
    // decide whether the transport functions are searched for.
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
    // Each slot of funcexists belongs to one driver step, and code that checks the slot relies on
    // it matching the pointer. A new optional symbol needs its pointer and its slot set together.
    d.funcexists[27] = d.encodelogin != nullptr;
    d.funcexists[28] = d.encodemessage != nullptr;
    d.funcexists[29] = d.encodepoll != nullptr;
    d.funcexists[30] = d.encodelogout != nullptr;
    // Bit 0x1 of the returned flags says that the library brings its own transport. Without it the
    // transport pointers stay null from the clearing above, and their slots below become false.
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
    // Hands the open library to the build together with the new driver. The function pointers in
    // b.driver point into this library, so it must stay open as long as they can be called.
    b.dll = dll;
    b.new_driver = true;
    return 1;
}

// These three adapt typed free functions to the void pointer form that own() takes. Each must be
// paired with an object of exactly its type, as the cast is unchecked.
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
            // One flag picks both the field and the list type, so the two can't get out of step.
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
        // The list is looked up by name and, unlike the other lists here, not registered with
        // own().
        case CONF_CONNECTOR_CHARGES:
            if (get_str(b.section, k, &v) && !v.empty())
                cs->charges = filterlist_findbyname(v.c_str());
            return;
        default:
            break;
    }
    // Each substitution key has its own list. A key that is not in this chain gives null and is
    // ignored by the test below.
    regsub_t **list = k == CONF_CONNECTOR_REGEXP_MESSAGE         ? &cs->regexp_message
                      : k == CONF_CONNECTOR_REGEXP_KEYWORD       ? &cs->regexp_keyword
                      : k == CONF_CONNECTOR_REGEXP_SOURCEADDR    ? &cs->regexp_sourceaddr
                      : k == CONF_CONNECTOR_REGEXP_SOURCEADDR_IN ? &cs->regexp_sourceaddr_in
                      : k == CONF_CONNECTOR_REGEXP_DESTADDR      ? &cs->regexp_destaddr
                      : k == CONF_CONNECTOR_REGEXP_DESTADDR_IN   ? &cs->regexp_destaddr_in
                                                                 : nullptr;
    if (list == nullptr) return;
    // Must be read before the appends, which fill the field. Only a list that starts here is
    // registered for release; registering one that was already there would release it twice.
    bool fresh = *list == nullptr;
    pbuf_t *all = get_all(b.section, k);
    // A key may be given several times, and the values are added in the order get_all returns
    // them.
    for (int i = 0; i < pbuf_size(all); i++)
        sublist_append(list, vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(all, i))), -1);
    pbuf_free(all);
    if (fresh) own(cs, *list, sublist_release);
}

// Handles one row of the key table. Row order matters: INITSTRING looks at the modem, and the
// default for the incoming address rewrites looks at the message type. Cases that ignore "present"
// also run for a missing key, often to apply a default or to rebuild a list. reject(b) and
// verify_only(b) do not leave the function by themselves.
void special(build_t &b, const keyrow_t &r, bool present) {
    connector_settings_t *cs = b.cs;
    conf_section_t *s = b.section;
    int p = cs->protocol;
    std::string v;
    long lv = 0;
    switch (r.key) {
        case CONF_CONNECTOR_HEXID:
            // Sets the same pair of bits as a low INTERFACEVERSION does below, so either key can
            // switch them on, and neither case clears them.
            if (get_long(s, r.key, &lv) && lv > 0) {
                b.f[0] |= 0x400000;
                b.f[1] |= 0x40;
            }
            break;
        case CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_TON:
            // Without the key, the value comes from address entry 1, so that entry must be filled
            // before this row is handled. The next case does the same for the NPI in slot 5.
            cs->tonnpi_values[4] = static_cast<int>(get_long_or(s, r.key, addr_entry(cs, 1).ton));
            break;
        case CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_NPI:
            cs->tonnpi_values[5] = static_cast<int>(get_long_or(s, r.key, addr_entry(cs, 1).npi));
            break;
        case CONF_CONNECTOR_FORCE_VP:
            if (get_str(s, r.key, &v)) {
                char *end = nullptr;
                long n = strtol(v.c_str(), &end, 10);
                // A key given with an empty value is a setting of its own, stored as -2. A full
                // number is stored as it is, and text with a trailing rest such as "5x" leaves the
                // field unchanged.
                if (v.empty())
                    cs->force_vp = -2;
                else if (*end == '\0')
                    cs->force_vp = static_cast<int>(n);
            }
            break;
        case CONF_CONNECTOR_LONGMESSAGE: {
            // A missing key gives 4. Values are held in the range 1 to 255: 0 becomes 1 without a
            // message, and 300 is logged and becomes 255.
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
            // The configured number is stored times 100, so 5 becomes 500 and a missing key gives
            // 0.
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
                // get_speed answers -1 for a rate it does not know, so both a positive number and
                // a known rate are required before the field is written.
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
                // Naming a modem changes the connection type to serial and limits the connector to
                // one instance. A count of 0 stays 0.
                cs->conntype = CONNECTOR_CONNTYPE_SERIAL;
                if (b.instances > 1) b.instances = 1;
            }
            break;
        case CONF_CONNECTOR_INITSTRING:
            if (get_str(s, r.key, &v)) {
                // Needs the modem set by an earlier row; an INITSTRING handled before MODEM would
                // be refused.
                if (cs->modem == nullptr) {
                    xlog(XLOG_ERROR, sm::INITSTRING, FN, b.name);
                    verify_only(b);
                } else {
                    set_text(&cs->initstring, v);
                }
            }
            break;
        case CONF_CONNECTOR_SMPPTZ:
            // For SMPP only. The section's own value wins, then the general one from the context,
            // and without either the field is not changed.
            if (p == CONNPROTO_SMPP) {
                if (get_str(s, r.key, &v))
                    set_text(&cs->tz, v);
                else if (b.ctx->has_smpptz)
                    set_text(&cs->tz, b.ctx->smpptz);
            }
            break;
        case CONF_CONNECTOR_PROMPT:
            if (get_str(s, r.key, &v)) {
                // The line end is part of the stored prompt. The old buffer is destroyed before
                // the pointer is replaced, since nothing else here would release it.
                v += "\n";
                vbuf_destroy(cs->prompt);
                cs->prompt = vbuf_createbuf2(v.data(), static_cast<int>(v.size()));
            }
            break;
        case CONF_CONNECTOR_QUOTEDSUBJECT:
            if (get_str(s, r.key, &v)) {
                // The two characters are kept as one text, so the length has to be exactly 2.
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
                // The key has two meanings: free text for MM7, a number for SMPP. Other protocols
                // ignore it.
                if (p == CONNPROTO_MM7) {
                    set_text(&cs->interfaceversion_str, v);
                } else if (p == CONNPROTO_SMPP) {
                    char *end = nullptr;
                    errno = 0;
                    // Base 0 lets the text choose the base, so "33" is decimal 33 while "0x33"
                    // would be 51. The comparison below is made with decimal 33, as the error text
                    // also suggests.
                    long n = strtol(v.c_str(), &end, 0);
                    if (v.empty() || *end != '\0' || errno != 0 || n < 0 || n > 0xFF) {
                        xlog(XLOG_ERROR, sm::INTERFACEVERSION, FN, b.name);
                        reject(b);
                    } else {
                        cs->interfaceversion = static_cast<int>(n);
                        b.f[1] |= 0x40000;
                        // Versions up to 33 set the same two bits as HEXID; 34 and 50 only set the
                        // bit that a version was given.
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
                // Either of the two obsolete keys sets both limits. They still work, and the
                // warning names the key that was used.
                set_window(b, lv);
                xlog(XLOG_WARNING, sm::OPS_OBSOLETE, FN, b.name, keyname(r.key));
            }
            break;
        case CONF_CONNECTOR_WINDOWSIZE:
            if (get_str(s, r.key, &v)) special_windowsize(b, v);
            break;
        case CONF_CONNECTOR_LONGMODE:
            if (get_str(s, r.key, &v)) {
                // Exact upper-case words are required; any other value rejects the section and
                // leaves the mode unchanged. The same holds for MODE below.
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
                // Zero marks an unknown word. After the report the build goes on with type 1, the
                // same as NORMAL and SMS.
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
                // The form is "key[:length]". "ABCDE:3" gives the key ABCDE with prefix length 3,
                // and "ABCDE" alone gives length 0. Nothing is stored until both parts have
                // passed.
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
                    // At most nine digits are allowed so that atoi can't overflow an int: the
                    // largest value is 999999999. The search for other characters also refuses
                    // signs and spaces.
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
            // Handling the three keys in this one row means the fallback to the shared key sees
            // the complete section.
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
            // Both directions start at -1, which is also what they keep when neither their own key
            // nor THROUGHPUT is given. THROUGHPUT 50 with THROUGHPUT_IN 10 gives 10 in and 50 out.
            if (!get_long(s, CONF_CONNECTOR_THROUGHPUT_IN, &in)) in = both;
            if (!get_long(s, CONF_CONNECTOR_THROUGHPUT_OUT, &out)) out = both;
            // Only the upper end is limited, so 5000 becomes 2000 while -1 passes through
            // unchanged.
            auto clamp = [](long v) { return static_cast<int>(std::min(v, 2000L)); };
            cs->throttle = throttle_create(clamp(in), clamp(out));
            own(cs, cs->throttle, throttle_release);
            break;
        }
        case CONF_CONNECTOR_RETRYSCHEME: {
            if (!present) break;
            // All values of the key go into the same retry scheme, one after the other.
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
            // Unlike the keys read one by one, the complete list of values goes to the notifier
            // code in a single call.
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
            // The default applies only if no value is given, and only for incoming SMTP with
            // message type 1. It cuts an address at the "@", so "12345@host" becomes "12345".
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
            // The count must be taken before the list is freed. build_policy_list reads the values
            // again on its own.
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
                // The list is created only when there is a first value, so without the key the
                // field is not touched. The texts are copied because "all" is freed below, and
                // free_release is the matching release for strdup.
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
            // r.target is the byte offset of the field inside the settings, which lets one case
            // serve four keys. The table must give the offset of a list_t pointer for each of
            // them, since the cast can't check it.
            list_t **dest = reinterpret_cast<list_t **>(reinterpret_cast<char *>(cs) + r.target);
            // The old list is replaced and not extended, so it is destroyed before the new one is
            // parsed into the field.
            if (*dest != nullptr) list_destroy(*dest);
            *dest = connector_parsereplacelist(all);
            pbuf_free(all);
            break;
        }
        case CONF_CONNECTOR_VALID_DESTADDR_IN: {
            pbuf_t *all = get_all(s, r.key);
            if (pbuf_size(all) > 0) {
                cs->valid_destaddr_in = connector_compile_regexplist(b.name, all);
                // A null result is taken as failure and rejects the section; the field is written
                // only when the key has a value.
                if (cs->valid_destaddr_in == nullptr) reject(b);
            }
            pbuf_free(all);
            break;
        }
        case CONF_CONNECTOR_PLUGIN: {
            // Each value: items "name[:arg]" separated by commas. One name
            // that no plug-in carries rejects the whole section.
            pbuf_t *all = get_all(s, r.key);
            // The new list is built aside and swapped in only after every name was found, so a
            // failure leaves the connector's current plug-ins in place.
            pbuf_t *usages = nullptr;
            bool routes = false, failed = false;
            for (int i = 0; i < pbuf_size(all) && !failed; i++) {
                std::string value = vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(all, i)));
                size_t pos = 0;
                while (pos <= value.size() && !failed) {
                    size_t comma = value.find(',', pos);
                    std::string item = value.substr(
                        pos, comma == std::string::npos ? std::string::npos : comma - pos);
                    // After the last item pos is set past the end, which stops the loop. Empty
                    // items are skipped, so "a:1,,b" gives a with argument 1 and b without one.
                    pos = comma == std::string::npos ? value.size() + 1 : comma + 1;
                    if (item.empty()) continue;
                    // Only the first colon separates, so "a:x:y" has the argument "x:y". A comma
                    // can't be part of an argument, because the value was split at commas before.
                    const size_t colon = item.find(':');
                    const std::string name = item.substr(0, colon);
                    const std::string arg =
                        colon == std::string::npos ? std::string() : item.substr(colon + 1);
                    http_pluginconfig_t *config = plugin_find_config(name.c_str());
                    // A configuration without a queue counts as not loaded, the same as an unknown
                    // name.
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
                    // "name:" passes an empty text and "name" passes null, so a plug-in can tell
                    // an empty argument from none.
                    pbuf_append(usages,
                                pluginusage_create(
                                    config, colon != std::string::npos ? arg.c_str() : nullptr));
                    // One plug-in with before_route is enough. The flag is only remembered here
                    // and applied after the complete list has been accepted.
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
                // The pool must already exist under this name. The settings keep only the pointer
                // and register no release for it.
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
            // The previous lookup list is freed and replaced, also when the key is gone from the
            // section.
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
                // On incoming connectors only HTTP can use handlers; outgoing ones pass this test
                // for any protocol.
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
            // Reads both keys in one row, because they are valid only as a pair: one without the
            // other rejects the section, and neither leaves the settings alone. LOCALIPS therefore
            // has no case of its own.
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
                    // PROXY and PROXYRAW share the parser and the field and differ only in this
                    // flag. If both are given, the row handled later decides which one is used,
                    // and both objects stay owned by the settings.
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
                // LIBRARY_CONFIG is read here and not by a row of its own, because driver_setup
                // needs the text at the moment the library is opened.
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
                // Matches a web address at the start of the text or after white space. Group 1 is
                // that leading space and group 2 is the address itself, so users of the match must
                // take group 2.
                const char *re = "(\\s|^)(https?://[\\S]+)";
                int err = 0;
                PCRE2_SIZE off = 0;
                cs->wap_regexp_in = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re),
                                                  PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
                // The same pattern is compiled twice, for plain bytes and for UTF-8 text. The
                // second is tried only if the first worked, so err and off describe the compile
                // that failed.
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
    // Option 22 is the username that the two messages below refer to. The check can't be made in
    // the table, since it needs the protocol, the direction and the finished option list together,
    // and it applies to outgoing connectors only.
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
        // Fills a short password up to six characters: "abc" becomes "abc" followed by three
        // spaces. The padded text then replaces option 23.
        if (padded.size() < 6) padded.append(6 - padded.size(), ' ');
        qsp_option_replace(&cs->oh_default, 23, padded.c_str());
    }
    if (p == CONNPROTO_SMTP && (b.f[0] & 0x1) && qsp_oh_get(&cs->oh_default, 72) == nullptr) {
        xlog(XLOG_WARNING, sm::MX_DOMAIN, FN, b.name);
        verify_only(b);
    }
    // Bit 0x10000 of f[1] stands for FAILOVER_ALL_TO_SELF, and it wins. The pointer is set to null
    // after the free so that the later release of the settings doesn't free it again.
    if (cs->failover_all != nullptr && (b.f[1] & 0x10000)) {
        xlog(XLOG_ERROR, sm::FAILOVER_ALL, FN, b.name);
        verify_only(b);
        free(cs->failover_all);
        cs->failover_all = nullptr;
    }
    // An idle time of 0 is exempt. With a keepalive of 60 and an idle time of 30 or 60, the idle
    // time becomes 70, so the connection is not dropped before a keepalive is due.
    if (cs->keepalive >= cs->idletimeout && cs->idletimeout > 0) {
        xlog(XLOG_WARNING, sm::IDLE_KEEPALIVE, FN, b.name, cs->idletimeout, cs->keepalive,
             cs->keepalive + 10);
        verify_only(b);
        cs->idletimeout = cs->keepalive + 10;
    }
    int t = cs->default_msgtype;
    if (cs->parsemessage != nullptr && t != 1 && t != 7) {
        std::string tv;
        // default_msgtype holds only the number, so the word for the message is read from the
        // section again.
        get_str(b.section, CONF_CONNECTOR_DEFAULT_MSGTYPE, &tv);
        xlog(XLOG_WARNING, sm::PARSEMESSAGE, FN, tv.c_str());
        // PARSEMESSAGE works only with types 1 and 7. For the others the section is kept but gets
        // no instances.
        b.instances = 0;
    }
    if (p == CONNPROTO_SMTP && incoming(b) && t == 6 && qsp_oh_get(&cs->oh_default, 72) == nullptr)
        xlog(XLOG_WARNING, sm::SMTP_DOMAIN, FN, b.name);
    // step_csm reads this flag, so it has to run after this function.
    if (cs->messages_per_request > 1) b.csm_capable = false;
}

// Settles bit 0x4 of f[2]. A connector that can't use CSM always loses it, a new one follows the
// key, and an existing one keeps what it started with. For that last case a changed key is only
// logged.
void step_csm(build_t &b) {
    long v = 0;
    // A section without the key asks for its default, the classic loop: a
    // refresh that finds it removed finds it changed.
    const bool want = get_long(b.section, CONF_CONNECTOR_CSM, &v) && v > 0;
    if (!b.csm_capable) {
        b.f[2] &= ~0x4;
    } else if (b.isnew) {
        if (want)
            b.f[2] |= 0x4;
        else
            b.f[2] &= ~0x4;
    } else if (want != ((b.f[2] & 0x4) != 0)) {
        xlog(XLOG_INFO, (b.f[2] & 0x4) ? lm::CSM_STAYS_ON : lm::CSM_STAYS_OFF, FN, b.name);
    }
    // Bit 0x400 is DLR_TO_SAME_IP, which depends on CSM. The test must follow the decision above,
    // and the two messages tell a setting that is merely off from a protocol or setup that can't
    // have it.
    if ((b.f[2] & 0x400) && !(b.f[2] & 0x4)) {
        if (b.csm_capable)
            xlog(XLOG_WARNING, sm::DLR_SAME_IP_OFF, FN, b.name);
        else
            xlog(XLOG_WARNING, sm::DLR_SAME_IP_UNSUP, FN, b.name,
                 connector_getprotocolstr(b.cs->protocol));
        verify_only(b);
    }
}

// Sets or clears bit 0x8000 of f[1] from the protocol alone or with the direction. UCP and CIMD2
// get it only when outgoing, SMTP only with bit 0x40000000 of f[0]. Protocols not named here get
// it, so a new one without such support must be added to the first list.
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
    // Both branches write the bit, so a value left from before does not survive.
    if (on)
        b.f[1] |= 0x8000;
    else
        b.f[1] &= ~0x8000;
}

// True for keys that are read outside their own table row. CSM is read in step_csm, LIBRARY_CONFIG
// with LIBRARY, and LOCALIPS with LOCALDOMAINS. special() has no case for these keys, so one that
// is moved into it must also be taken off this list.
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

}  // namespace connloadpriv
