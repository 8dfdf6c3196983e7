// connloadpriv: what the parts of the connector section loader share: a
// section's build record, the key table's row, the section lookups and the
// build steps (connload.cpp; the address, TLS, user and authentication steps
// in connload_address.cpp; the keys with a syntax of their own in
// connload_keys.cpp). Not for other modules.
#pragma once

#include <string>

#include "core/load/connload.h"

namespace lm = connload_msg;

// The argument is pasted as typed, so `P(X)` becomes `connproto_bit(CONNPROTO_X)`. It must be the
// bare suffix: a macro passed here is not expanded first. As a macro it ignores namespaces, so the
// one-letter name is taken in each file that includes this header.
#define P(x) connproto_bit(CONNPROTO_##x)

namespace am {
// These texts are printf formats whose conversions are all %s, so two arguments in the wrong order
// still compile and merely print a misleading line. Pass C strings; a `std::string` needs
// `c_str()`. Being `constexpr` they have internal linkage, so several sources can include them
// without a clash at link time.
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
// Shares its wording with `NO_USERS` except for the advice on ACCESS, so a change to one usually
// belongs in both.
constexpr const char *NO_USERS_ACCESS =
    "%s: Connector %s has neither USERS nor USERDB set, access does not require "
    "authentication.\n";
constexpr const char *NO_USERS =
    "%s: Connector %s has neither USERS nor USERDB set, access does not require "
    "authentication. Consider restricting access using the ACCESS option.\n";
constexpr const char *GOT_XAUTH = "%s: connector `%s' got xauth `%s'\n";
// The refused value comes before the connector name here and in `FORCING_CRAM`; `GOT_XAUTH` takes
// the connector first.
constexpr const char *FORCING_BASIC = "%s: Invalid XAUTH=%s for connector %s, forcing BASIC\n";
constexpr const char *USING_XAUTH = "%s: %s Using xauth `%s'\n";
constexpr const char *FORCING_CRAM = "%s: Invalid XAUTH=%s for connector %s, forcing CRAM-MD5\n";
constexpr const char *INVALID_XAUTH = "%s: %s Invalid xauth %s\n";
// Takes four strings; the third is the method chosen and the last names the setting whose presence
// led to it.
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

namespace connloadpriv {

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

// An aggregate, so a brace-initialised row is matched by position. `target` and `def` share a
// type, as do `inout` and `protomask`, so swapping either pair compiles silently; trailing values
// left out become 0.
struct keyrow_t {
    conf_name_t key;
    keykind_t kind;
    long target;
    long def;
    int inout;
    int protomask;
};

// Everything a section builds before it is accepted.
struct build_t {
    // The members down to `isnew` have no initialiser and must be supplied when the record is
    // made; the later ones start out empty.
    creation_t *ctx;
    connector_t *c;
    const char *name;
    conf_section_t *section;
    bool isnew;
    // The build steps return nothing, so a refusal has to travel in the record itself.
    bool rejected = false;
    connector_settings_t *cs = nullptr;
    int f[3] = {0, 0, 0};
    int instances = 0;
    bool wantssl = false;
    bool csm_capable = false;
    // A raw pointer, and the record has no destructor: letting a `build_t` go out of scope frees
    // nothing it points to.
    url_t *new_url = nullptr;  // replaces full_url on acceptance
    // Tells a section with rotate settings from one without, since `rotate` starts zero-filled
    // either way.
    bool has_rotate = false;
    rotate_params_t rotate{};
    protodriver_t driver{};
    dll_t *dll = nullptr;
    bool new_driver = false;
    pbuf_t *urlhandlers = nullptr;
    bool has_users = false;
    // An incoming connector's ADDRESS that moved on a refresh: where its
    // listener stays and what the section names (both as shown in a line).
    std::string kept_address, configured_address;
};

// Reports presence apart from the value. With `get_long_or` and a default of 0, a missing key and
// a configured 0 look the same.
bool get_long(conf_section_t *s, conf_name_t k, long *out);
long get_long_or(conf_section_t *s, conf_name_t k, long def);
bool get_str(conf_section_t *s, conf_name_t k, std::string *out);
pbuf_t *get_all(conf_section_t *s, conf_name_t k);
const char *keyname(conf_name_t k);
// The object travels as `void *`, so the compiler cannot check that `release` suits its type;
// pairing them correctly is up to the caller.
void own(connector_settings_t *cs, void *object, void (*release)(void *));
void flood_release(void *p);
void throttle_release(void *p);
void sslinfo_release(void *p);
void map_release(void *p);
void free_release(void *p);
bool incoming(const build_t &b);
bool outgoing(const build_t &b);
// Returns nothing and cannot end its caller, so a step that must stop after a rejection has to
// return by itself.
void reject(build_t &b);
void verify_only(build_t &b);
void set_text(char **field, const std::string &v);
// The result fits the first parameter of `set_text`, which lets a plain number select the text to
// write. The number must denote a `char *` member; the type system does not check it.
char **field_text(connector_settings_t *cs, long off);
// Returns a reference, so there is no null result to signal an unknown code, and writes through it
// change the entry in place.
typed_address_text_t &addr_entry(connector_settings_t *cs, long code);
void read_ucp_map(build_t &b, conf_name_t k);
void apply_row(build_t &b, const keyrow_t &r);
bool key_present(conf_section_t *s, conf_name_t k);
bool is_http_family(int p);
void step_address(build_t &b);
void step_tls(build_t &b);
void step_users(build_t &b);
void step_xauth(build_t &b);
void step_consistency(build_t &b);
void after_table(build_t &b);
void step_csm(build_t &b);
// Presence is passed in, so the call can also be made for a key the section does not contain.
void special(build_t &b, const keyrow_t &r, bool present);
void dlr_support_default(build_t &b);
bool handled_at_step(conf_name_t k);
extern const char *FN;

}  // namespace connloadpriv
