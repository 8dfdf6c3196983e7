// connload_address: the connector section loader's steps for the address, TLS,
// users and authentication of a section (see connload.h).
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
#include <memory>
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

// ---- address, TLS, users and authentication -----------------------------------

namespace connloadpriv {

// Passed as the first %s of the log texts here, so the steps below log under the name of
// connector_createone and not under their own.
const char *FN = "connector_createone";

std::string vbuf_text(const vbuf_t &vb) {
    return vbuf_notnull(&vb);
}

// DLL is tested separately because a DLL connector's address scheme must not ask for TLS on
// refresh, whatever is_http_family says of it.
bool tls_scheme_protocol(int p) {
    return is_http_family(p) && p != CONNPROTO_DLL;
}

// Takes the user name and password of a URL as default options.
void url_credentials(build_t &b, const url_t *u) {
    // An empty part leaves an option that is already set alone. Options 22 and 23 are the default
    // user name and password that step_xauth and step_consistency look up later.
    std::string user = vbuf_text(u->username), pass = vbuf_text(u->password);
    if (!user.empty()) qsp_option_replace(&b.cs->oh_default, 22, user.c_str());
    if (!pass.empty()) qsp_option_replace(&b.cs->oh_default, 23, pass.c_str());
}

// A section's ADDRESS as a start reads it.
struct address_read_t {
    // Stays NONE on success only when a GSM, DLL or ROUTE section has no ADDRESS; setaddress then
    // installs nothing.
    enum kind_t { NONE, MX, PATH, URL } kind = NONE;
    std::string text, sub;
    bool has_sub = false;
    // Freed on every return path, refusals included, unless setaddress releases it to the build.
    std::unique_ptr<url_t, void (*)(url_t *)> url{nullptr, url_free};
    // An outgoing HTTP connector's SUBADDRESS, which names its path.
    std::unique_ptr<url_t, void (*)(url_t *)> suburl{nullptr, url_free};
};

// Every refusal of a section's ADDRESS: a start's, and a refresh's of an
// incoming connector, which keeps its listener but must not take what the
// next start would refuse (that start would drop the connector). 0, or -1
// (logged) when the section must be refused.
int read_address(build_t &b, address_read_t *a) {
    const int p = b.cs->protocol;
    a->has_sub = get_str(b.section, CONF_CONNECTOR_SUBADDRESS, &a->sub);
    if (!get_str(b.section, CONF_CONNECTOR_ADDRESS, &a->text)) {
        if (p == CONNPROTO_GSM || p == CONNPROTO_DLL || p == CONNPROTO_ROUTE) return 0;
        xlog(XLOG_ERROR, am::ADDRESS_MISSING, FN, b.name);
        return -1;
    }
    if (a->text == "MX" || a->text == "#MX") {
        // Collected in a flag instead of returning at once, so a section wrong in both direction
        // and protocol gets both messages. An incoming UCP section passes the protocol mask but is
        // still refused for its direction.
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
        a->kind = address_read_t::MX;
        return ok ? 0 : -1;
    }
    // An IXO address is a file path, so it must leave before the URL parser and the port check;
    // setaddress makes it absolute.
    if (p == CONNPROTO_IXO) {
        a->kind = address_read_t::PATH;
        return 0;
    }
    a->url.reset(url_create_with(a->text.c_str(), URL_WARN_NONE));
    if (a->url == nullptr) {
        // The address may carry a user name and password, so only its masked form is logged.
        xlog(XLOG_ERROR, am::INVALID_ADDRESS, FN, b.name, url_masked_address(a->text).c_str());
        return -1;
    }
    a->kind = address_read_t::URL;
    if (is_http_family(p) && a->has_sub && p != CONNPROTO_DLL)
        xlog(XLOG_WARNING, am::SUBADDRESS_OBSOLETE, FN, b.name);
    // Here both ADDRESS and SUBADDRESS must parse as URLs. This branch returns before the port
    // check below, so that check does not apply to either of them.
    if (is_http_family(p) && outgoing(b) && a->has_sub && p != CONNPROTO_DLL) {
        a->suburl.reset(url_create_with(a->sub.c_str(), URL_WARN_NONE));
        if (a->suburl == nullptr) {
            xlog(XLOG_ERROR, am::NEITHER_URL, FN, b.name);
            return -1;
        }
        return 0;
    }
    if (p != CONNPROTO_DLL && vbuf_text(a->url->port).empty()) {
        xlog(XLOG_ERROR, am::NO_PORT, FN, b.name);
        return -1;
    }
    return 0;
}

// Installs a section's address in the fresh settings, for new and for outgoing connectors.
// read_address makes every refusal first, so a refused address has written nothing into the build.
int setaddress(build_t &b) {
    connector_settings_t *cs = b.cs;
    int p = cs->protocol;
    address_read_t a;
    if (read_address(b, &a) != 0) return -1;
    if (a.kind == address_read_t::NONE) return 0;
    if (a.has_sub && p == CONNPROTO_SMTP) set_text(&cs->subaddress, a.sub);
    if (a.kind == address_read_t::MX) {
        b.f[0] |= 0x1;
        b.new_url = url_create("127.0.0.1:25");
        return 0;
    }
    if (a.kind == address_read_t::PATH) {
        const char *dir = dynconf_vorndir();
        // A relative path is taken from the vorn directory: with /opt/vorn, "dev/modem" becomes
        // /opt/vorn/dev/modem, while "/dev/modem" stays as it is. Without a directory the path
        // starts at the current one.
        set_text(&cs->address,
                 a.text[0] == '/' ? a.text : std::string(dir ? dir : ".") + "/" + a.text);
        return 0;
    }
    // Ownership passes to the build here; otherwise the URL would be freed when the local address
    // record goes out of scope.
    url_t *u = a.url.release();
    b.new_url = u;
    if (is_http_family(p)) {
        if (u->ssl) b.wantssl = true;
        set_text(&cs->url, vbuf_text(u->path));
        set_text(&cs->urlhost, vbuf_text(u->host));
        url_credentials(b, u);
        if (const url_t *su = a.suburl.get()) {
            if (su->ssl) b.wantssl = true;
            set_text(&cs->url, vbuf_text(su->path));
            xlog(XLOG_DEBUG2, am::USING_PATH, FN, b.name,
                 url_masked_text(cs->url, LOG_MASK_TEXT).c_str());
            set_text(&cs->urlhost, vbuf_text(su->host));
            url_credentials(b, su);
            return 0;
        }
    }
    std::string port = vbuf_text(u->port);
    // Port 465 asks for TLS but leaves cs->tls alone, whereas 587 sets it to 1, the same value as
    // TLS=ALLOW. A TLS key in the section still replaces that value in step_tls, so FORCE on port
    // 587 gives 2.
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

// New and outgoing connectors take the configured address. An incoming one on refresh only has it
// checked, then rebuilds its derived settings from the URL it already listens on, since the fresh
// settings record starts without them.
void step_address(build_t &b) {
    if (b.isnew || outgoing(b)) {
        if (setaddress(b) != 0) {
            reject(b);
            return;
        }
    } else {
        address_read_t a;
        if (read_address(b, &a) != 0) {
            reject(b);
            return;
        }
        if (const url_t *u = b.c->full_url) {
            // The listener stays where it is until the next start: an
            // address that moved is told of (at acceptance), not taken.
            const url_t *now = a.url.get();
            if (now != nullptr &&
                (now->ssl != u->ssl || vbuf_text(now->url) != vbuf_text(u->url))) {
                b.kept_address = url_shown_address(u);
                b.configured_address = url_shown_address(now);
            }
            // What the build derived from the address is derived again from
            // the kept one, and its TLS scheme keeps asking for TLS.
            std::string sub;
            if (b.cs->protocol == CONNPROTO_SMTP &&
                get_str(b.section, CONF_CONNECTOR_SUBADDRESS, &sub))
                set_text(&b.cs->subaddress, sub);
            if (is_http_family(b.cs->protocol)) {
                set_text(&b.cs->url, vbuf_text(u->path));
                set_text(&b.cs->urlhost, vbuf_text(u->host));
                url_credentials(b, u);
            }
            if (u->ssl && tls_scheme_protocol(b.cs->protocol)) b.wantssl = true;
        }
    }
    // new_url is null when the listener was kept, so the port is then read from the existing URL.
    // Both can be null for a protocol that needs no address.
    const url_t *u = b.new_url != nullptr ? b.new_url : b.c->full_url;
    // Unix normally reserves ports below 1024 for root. This only warns and the section goes on;
    // an empty port reads as 0 and is passed over.
    if (u != nullptr && incoming(b) && geteuid() != 0) {
        long port = atol(vbuf_notnull(&u->port));
        if (port > 0 && port <= 1023) xlog(XLOG_WARNING, am::LOW_PORT, FN, b.name);
    }
}

// Builds the TLS context when the address, the TLS or SSL key, or a key file of the section's own
// asks for one. It must follow step_address, which sets wantssl and new_url.
void step_tls(build_t &b) {
    connector_settings_t *cs = b.cs;
    creation_t *ctx = b.ctx;
    std::string v;
    // The validity check runs only when the key is present. On a protocol other than SMTP the key
    // is logged and then ignored, without rejecting the section here.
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
        // atol turns any other word into 0, so TLS=YES and TLS=0 are both rejected, while TLS=2
        // means the same as FORCE.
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
    // An empty SSL_KEYFILE counts as absent, so the general key file can still be used below.
    bool has_key = get_str(b.section, CONF_CONNECTOR_SSL_KEYFILE, &keyfile) && !keyfile.empty();
    bool has_pw =
        get_str(b.section, CONF_CONNECTOR_SSL_PASSWORD, &password) || ctx->has_ssl_password;
    get_str(b.section, CONF_CONNECTOR_SSL_CAFILE, &cafile);
    // The key password never reaches a log.
    xlog(XLOG_DEBUG2, am::USING_KEYFILE, FN, keyfile.c_str(),
         has_pw && !password.empty() ? LOG_MASK_TEXT : "");
    // The general key file alone does not turn TLS on; it only fills in once TLS is wanted for
    // another reason.
    if (!b.wantssl && !has_key) return;
    if (!has_key) keyfile = ctx->ssl_keyfile;
    // A TLS server has to present a certificate, so a listener cannot do without a key file; an
    // outgoing connector may, and ssl_init then gets null.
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
    // Ties the context to this settings version, so it is released when that version is freed and
    // not as soon as a refresh publishes a newer one.
    own(cs, si, sslinfo_release);
    if (b.new_url != nullptr) b.new_url->ssl = 1;
}

void step_users(build_t &b) {
    connector_settings_t *cs = b.cs;
    std::string users, userdb, v;
    bool has_file = false, has_db = false;
    if (get_str(b.section, CONF_CONNECTOR_USERS, &v)) has_file = true, users = v;
    if (get_str(b.section, CONF_CONNECTOR_USERDB, &v)) has_db = true, userdb = v;
    // A FORCE key settles a clash between the two sources by dropping the other one. USERS=a with
    // USERDB=b is rejected below, but adding USERS_FORCE=c leaves only file c. USERDB_FORCE is
    // read last and wins over USERS_FORCE.
    if (get_str(b.section, CONF_CONNECTOR_USERS_FORCE, &v)) {
        has_file = true, users = v;
        has_db = false;
    }
    if (get_str(b.section, CONF_CONNECTOR_USERDB_FORCE, &v)) {
        has_db = true, userdb = v;
        has_file = false;
    }
    // Clearing both before the clash test means an outgoing section naming both sources is not
    // rejected; its keys simply have no effect.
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
    // Kept for step_consistency, which decides from it whether an incoming connector can
    // authenticate anyone.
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

// Settles the authentication method. It relies on option 22 and 23 from the URL and on the TLS
// level and context, so it must run after step_address and step_tls.
void step_xauth(build_t &b) {
    connector_settings_t *cs = b.cs;
    int p = cs->protocol;
    std::string v;
    if (get_str(b.section, CONF_CONNECTOR_XAUTH, &v)) {
        xlog(XLOG_DEBUG2, am::GOT_XAUTH, FN, b.name, v.c_str());
        if (is_http_family(p)) {
            // For HTTP an empty value means BASIC; the SMTP branch instead accepts an empty value
            // and stores it unchanged.
            if (v.empty()) v = "BASIC";
            if (!ieq(v, "BASIC")) {
                xlog(XLOG_ERROR, am::FORCING_BASIC, FN, v.c_str(), b.name);
                verify_only(b);
                v = "BASIC";
            }
        } else if (p == CONNPROTO_SMTP) {
            xlog(XLOG_DEBUG, am::USING_XAUTH, FN, b.name, v.c_str());
            // The comparison ignores case and the value is stored as written: "plain" is kept,
            // while "DIGEST" is replaced by CRAM-MD5 and the section goes on.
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
        // LOGIN sends the password merely base64-encoded, so it becomes the default only under TLS
        // and with both credentials known. Otherwise xauth stays null and step_consistency may
        // choose CRAM-MD5.
        if (user && pass && (cs->tls > 0 || cs->sslinfo != nullptr)) {
            set_text(&cs->xauth, "LOGIN");
            xlog(XLOG_DEBUG, am::DEFAULT_LOGIN, FN, b.name, "LOGIN", cs->tls > 0 ? "TLS" : "SSL");
        }
    }
    // step_consistency tests xauth against null before it looks at authusername, so credentials
    // given without XAUTH still need a text here for their checks to run.
    if ((cs->authusername != nullptr || cs->authpassword != nullptr) && cs->xauth == nullptr)
        set_text(&cs->xauth, "");
}

// Checks that credentials, users and method fit together, once the earlier steps have filled them
// in. Serious mismatches set the instance count to 0 instead of rejecting the section, so the
// connector is still built but gets no instances.
void step_consistency(build_t &b) {
    connector_settings_t *cs = b.cs;
    // The PIN keys the MAC of provisioning pushes; a handset takes only four
    // digits, so another value would make every such push unreadable.
    if (const char *pin = cs->prov_userpin) {
        // The length test comes first so that the scan of four characters stays inside the text.
        // "12a4" and "12345" both fail.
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
            // Authentication is demanded but there is no user source to check a login against.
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
        // The XAUTH credentials take precedence over the default ones, so a default password
        // beside them is reported as ignored; the connector keeps its instances.
        if (opt_pass) {
            xlog(XLOG_WARNING, am::PASSWORD_IGNORED, FN, b.name);
            verify_only(b);
        }
    } else if (cs->xauth != nullptr) {
        // Fails only when both default credentials are missing; a user name or a password alone
        // passes this test.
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

}  // namespace connloadpriv
