// users: user records, the user holder of a connector, USERS files and the
// user table check a login makes (see accesstype.h; the login of a user
// on an instance is the core's userlogin).
//
// Users come from USERS files (here) or from a user table
// (policy/usertable.cpp). Plain and MD5 passwords stay readable in a USERS
// file (its format): each load that has such users warns that
// CRYPT_PASSWORD is stronger.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "config/confreader.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/md5.h"
#include "foundation/timeutil.h"
#include "foundation/tree.h"
#include "foundation/url.h"
#include "policy/accesstype.h"
#include "policy/ipaccess.h"
#include "policy/throttle.h"
#include "policy/usertable.h"
#include "store/sat.h"

namespace users_msg {
constexpr const char *NO_FILE = "%s: %s No file\n";
constexpr const char *ENTER = "%s: %s enter\n";
constexpr const char *USER_LINE = "%s: %s user=%s, password=%s, extra=%s\n";
constexpr const char *INVALID_PARAMETER = "%s: %s Invalid parameter `%s' for user %s\n";
constexpr const char *INVALID_KEYWORD = "%s: %s Invalid keyword `%s' for user %s\n";
constexpr const char *MISSING_VALUE = "%s: %s missing value for parameter `%s', for user `%s'\n";
constexpr const char *INVALID_MODE = "%s: %s invalid MODE `%s' for user `%s'\n";
constexpr const char *PARSING_SOURCES = "%s: %s parsing `%s'\n";
constexpr const char *FOUND_SOURCE = "%s: %s found source `%s'\n";
constexpr const char *VALIDATE_SOURCE = "%s: VORN user `%s' address `%s'\n";
constexpr const char *WEAK_PASSWORDS =
    "%s: %s the users file %s keeps passwords readable (plain or MD5); CRYPT_PASSWORD is "
    "stronger\n";
constexpr const char *LOAD_ERRORS = "%s: Errors when loading the users file %s for connector %s\n";
constexpr const char *KEPT_USERS =
    "%s: connector %s keeps the users it had: its users file %s was not taken\n";
constexpr const char *ADDSESSION = "%s: User %s at %p now has %d sessions and flags 0x%02x\n";
constexpr const char *RELEASE = "%s: %s User %s at %p, sessions now: %d, flags 0x%02x\n";
constexpr const char *CHECKING = "%s: %s Checking user '%s' to `%s' from `%s' auh %p\n";
constexpr const char *DONE_CHECKING = "%s: %s done checking %s, status %d routesat %s\n";
constexpr const char *INCORRECT_MD5 = "%s: %s User %s incorrect md5password\n";
constexpr const char *INCORRECT_CRYPT = "%s: %s User %s incorrect crypt_password\n";
constexpr const char *INCORRECT = "%s: %s User %s incorrect password\n";
constexpr const char *NO_PLAIN_SECRET =
    "%s: %s User %s keeps no plain password: no challenge answer can fit\n";
constexpr const char *BAD_AUTHIP = "%s: %s Can't parse IP:host `%s'\n";
constexpr const char *DUPLICATE_AUTHIP = "%s: %s duplicate AUTHIP value %s for user %s\n";
constexpr const char *FIRST_AUTHIP = "%s: %s the first user with IP:port %s is %s\n";
constexpr const char *AUTOLOGIN = "%s: %s logging in %s automagically\n";
constexpr const char *FOUND_SESSIONS = "%s: Found %d sessions for `%s' at %p, max %d\n";
constexpr const char *TOO_MANY_SESSIONS = "%s: %s Already have %d sessions for user %s\n";
constexpr const char *CARRIED_LOGIN_ENDED =
    "%s: carried login of user `%s' on connector %s ended by a reload: %s\n";
// The reasons CARRIED_LOGIN_ENDED gives.
constexpr const char *USER_REMOVED = "user removed";
constexpr const char *ROW_DELETED = "row deleted";
constexpr const char *EXPIRED = "expired";
constexpr const char *NEW_PASSWORD = "new password";
constexpr const char *TABLE_UNREAD = "user table not read";
}  // namespace users_msg

namespace {

constexpr int LOGC = XLOG_CONNECTOR;

char *dupstr(const char *s) {
    if (s == nullptr) return nullptr;
    size_t n = strlen(s) + 1;
    auto *p = static_cast<char *>(malloc(n));
    if (p == nullptr) abort();
    memcpy(p, s, n);
    return p;
}

void set_text(char **field, const std::string &v) {
    free(*field);
    *field = dupstr(v.c_str());
}

vbuf_t key_of(const char *name) {
    vbuf_t k;
    vbuf_init0(&k);
    vbuf_append(&k, name != nullptr ? name : "");
    return k;
}

const char *cname(const char *name) {
    return name != nullptr ? name : "";
}

// --- USERS lines ------------------------------------------------------------

// AUTHIP keys: host text and port (0: any port) -> user, null when two
// users claim the key.
using authip_t = std::map<std::pair<std::string, int>, accessuser_t *>;

authip_t *authip_of(auh_t *auh) {
    if (auh->authip == nullptr) auh->authip = new authip_t;
    return static_cast<authip_t *>(auh->authip);
}

// "host", "host:port", "[v6]:port" or a bare IPv6 address; false when it
// does not parse.
bool parse_authip(const std::string &item, std::string &host, int &port) {
    std::string rest;
    port = 0;
    if (!item.empty() && item[0] == '[') {
        size_t close = item.find(']');
        if (close == std::string::npos || close < 2) return false;
        host = item.substr(1, close - 1);
        rest = item.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return false;
        if (!rest.empty())
            rest.erase(0, 1);
        else
            return true;
    } else {
        size_t colon = item.find(':');
        if (colon != std::string::npos && item.find(':', colon + 1) != std::string::npos) {
            host = item;  // IPv6 written without brackets: no port
            return true;
        }
        host = item.substr(0, colon);
        if (colon == std::string::npos) return !host.empty();
        rest = item.substr(colon + 1);
    }
    if (host.empty() || rest.empty() || rest.size() > 5) return false;
    for (char c : rest)
        if (c < '0' || c > '9') return false;
    port = atoi(rest.c_str());
    return port > 0 && port <= 65535;
}

struct loadctx_t {
    const char *connname;
    auh_t *auh;
    const char *filename;
    bool readable = false;  // a user without CRYPT_PASSWORD was read
};

bool is_space(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// Takes the next run of non-blank characters.
std::string next_word(const std::string &s, size_t &pos) {
    while (pos < s.size() && is_space(s[pos])) pos++;
    size_t start = pos;
    while (pos < s.size() && !is_space(s[pos])) pos++;
    return s.substr(start, pos - start);
}

struct keyword_t {
    const char *name;
    int group_perms;  // groups: their bits; 0 for keywords with a value
};

constexpr keyword_t KEYWORDS[] = {
    {"GUEST", ACCESSUSER_PERMS_GUEST},
    {"USER", ACCESSUSER_PERMS_USER},
    {"ADMIN", ACCESSUSER_PERMS_ADMIN},
    {"INTERNAL", ACCESSUSER_PERMS_INTERNAL},
    {"ROUTEDLR", 0},
    {"DLR_DELAY", 0},
    {"MODE", 0},
    {"ROUTE", 0},
    {"ROUTING", 0},
    {"CLIENTCONFIG", 0},
    {"THROUGHPUT", 0},
    {"THROUGHPUT_IN", 0},
    {"THROUGHPUT_OUT", 0},
    {"MAXSESSIONS", 0},
    {"SATPOOL_CREATE", 0},
    {"FORCE_SOURCEADDR_IN", 0},
    {"ROUTESAT", 0},
    {"AUTHIP", 0},
    {"CERT_FINGERPRINT", 0},
    {"MIN_VP", 0},
    {"MAX_VP", 0},
    {"CRYPT_PASSWORD", 0},
    {"VALID_SOURCES", 0},
    {"THROTTLE", 0},
};

// VALID_SOURCES: addresses separated by vertical bars; an empty element
// fails.
int parse_valid_sources(const char *cn, const std::string &value, pbuf_t **out) {
    xlog(XLOG_DEBUG2, users_msg::PARSING_SOURCES, "au_parse_valid_sources", cn, value.c_str());
    pbuf_t *list = pbuf_create(4, 0, nullptr);
    size_t start = 0;
    while (true) {
        size_t bar = value.find('|', start);
        std::string one =
            value.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        size_t b = one.find_first_not_of(" \t");
        if (b == std::string::npos) {
            pbuf_free(list);
            return -1;
        }
        size_t e = one.find_last_not_of(" \t");
        one = one.substr(b, e - b + 1);
        if (one.find_first_of(" \t") != std::string::npos) {
            pbuf_free(list);
            return -1;
        }
        xlog(XLOG_DEBUG2, users_msg::FOUND_SOURCE, "au_parse_valid_sources", cn, one.c_str());
        pbuf_append(list, dupstr(one.c_str()));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    *out = list;
    return 0;
}

// One item "KEYWORD" or "KEYWORD=value" of a user line: 0 or -1.
int apply_item(loadctx_t *ctx, accessuser_t *au, const std::string &item) {
    const char *fn = "accessuser_load";
    const char *cn = ctx->connname;
    size_t eq = item.find('=');
    std::string kw = item.substr(0, eq);
    bool has_value = eq != std::string::npos && eq + 1 < item.size();
    std::string value = has_value ? item.substr(eq + 1) : std::string();
    if (kw.empty()) {
        xlog(XLOG_ERROR, users_msg::INVALID_PARAMETER, fn, cn, item.c_str(), au->user);
        return -1;
    }
    const keyword_t *k = nullptr;
    for (const auto &cand : KEYWORDS)
        if (kw == cand.name) k = &cand;
    if (k == nullptr) {
        xlog(XLOG_ERROR, users_msg::INVALID_KEYWORD, fn, cn, kw.c_str(), au->user);
        return -1;
    }
    if (k->group_perms != 0) {
        au->perms = k->group_perms;
        return 0;
    }
    if (!has_value) {
        xlog(XLOG_WARNING, users_msg::MISSING_VALUE, fn, cn, kw.c_str(), au->user);
        return -1;
    }
    if (kw == "ROUTEDLR") {
        set_text(&au->routedlr, value);
    } else if (kw == "CLIENTCONFIG") {
        set_text(&au->clientconfig, value);
    } else if (kw == "AUTHIP") {
        size_t start = 0;
        while (start <= value.size()) {
            size_t end = value.find(';', start);
            if (end == std::string::npos) end = value.size();
            std::string one = value.substr(start, end - start);
            start = end + 1;
            size_t b = one.find_first_not_of(" \t");
            if (b == std::string::npos) continue;
            one.erase(0, b);
            std::string host;
            int port = 0;
            if (!parse_authip(one, host, port)) {
                xlog(XLOG_WARNING, users_msg::BAD_AUTHIP, fn, cn, one.c_str());
                continue;
            }
            mutex_lock(ctx->auh->lock);
            authip_t *map = authip_of(ctx->auh);
            auto key = std::make_pair(host, port);
            auto it = map->find(key);
            bool dup = it != map->end();
            std::string first = dup && it->second != nullptr ? it->second->user : "";
            if (dup)
                it->second = nullptr;
            else
                (*map)[key] = au;
            mutex_unlock(ctx->auh->lock);
            if (dup) {
                xlog(XLOG_ERROR, users_msg::DUPLICATE_AUTHIP, fn, cn, one.c_str(), au->user);
                if (!first.empty() && first != au->user)
                    xlog(XLOG_ERROR, users_msg::FIRST_AUTHIP, fn, cn, one.c_str(), first.c_str());
                return -1;
            }
        }
    } else if (kw == "MAXSESSIONS") {
        char *end = nullptr;
        errno = 0;
        long n = strtol(value.c_str(), &end, 10);
        if (errno != 0 || end == value.c_str() || *end != '\0' || n < 0 || n > INT_MAX) {
            xlog(XLOG_ERROR, users_msg::INVALID_PARAMETER, fn, cn, item.c_str(), au->user);
            return -1;
        }
        au->maxsessions = static_cast<int>(n);
    } else if (kw == "ROUTE") {
        set_text(&au->route, value);
    } else if (kw == "ROUTESAT") {
        set_text(&au->routesat, value);
    } else if (kw == "ROUTING") {
        // The list itself is parsed with the other routing lists.
        set_text(&au->routing, value);
        au->routelist = accessuser_routelist_lookup != nullptr
                            ? accessuser_routelist_lookup(value.c_str(), 0)
                            : nullptr;
    } else if (kw == "FORCE_SOURCEADDR_IN") {
        set_text(&au->forcesourceaddr, value);
    } else if (kw == "SATPOOL_CREATE") {
        set_text(&au->satpool_name, value);
        au->satpool_create = satpool_find(value.c_str());
    } else if (kw == "CERT_FINGERPRINT") {
        std::string fp;
        for (char ch : value)
            if (ch != ':') fp += static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        if (fp.size() != 40 || fp.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
            xlog(XLOG_ERROR, users_msg::INVALID_PARAMETER, fn, cn, item.c_str(), au->user);
            return -1;
        }
        set_text(&au->cert_fp, fp);
    } else if (kw == "CRYPT_PASSWORD") {
        set_text(&au->crypt_password, value);
    } else if (kw == "THROTTLE") {
        set_text(&au->throttle_name, value);
    } else if (kw == "MODE") {
        if (value != "RX") {
            xlog(XLOG_WARNING, users_msg::INVALID_MODE, fn, cn, value.c_str(), au->user);
            return -1;
        }
        au->flags |= ACCESSUSER_FLAG_RX;
    } else if (kw == "MIN_VP" || kw == "MAX_VP" || kw == "THROUGHPUT" || kw == "THROUGHPUT_IN" ||
               kw == "THROUGHPUT_OUT") {
        // Decimal integers; text after the digits is ignored.
        int n = atoi(value.c_str());
        if (kw == "MIN_VP")
            au->min_vp = n;
        else if (kw == "MAX_VP")
            au->max_vp = n;
        else if (kw == "THROUGHPUT")
            au->throttle = throttle_update(au->throttle, n, n);
        else
            au->throttle = throttle_setspeed(
                au->throttle, kw == "THROUGHPUT_IN" ? THROTTLETYPE_RECEIVE : THROTTLETYPE_SEND, n);
    } else if (kw == "VALID_SOURCES") {
        pbuf_t *list = nullptr;
        if (parse_valid_sources(cn, value, &list) != 0) {
            xlog(XLOG_ERROR, users_msg::INVALID_PARAMETER, fn, cn, item.c_str(), au->user);
            return -1;
        }
        pbuf_free(au->valid_source_addresses);
        au->valid_source_addresses = list;
    } else if (kw == "DLR_DELAY") {
        struct timeval tv {
            - 1, 0
        };
        if (tv_parse(&tv, value.c_str()) == 1) au->dlr_delay = tv;
    }
    return 0;
}

int users_line(void *p, vbuf_t *line, int /*row*/) {
    auto *ctx = static_cast<loadctx_t *>(p);
    std::string s(vbuf_notnull(line), static_cast<size_t>(vbuf_length(line)));
    size_t pos = 0;
    std::string user = next_word(s, pos);
    if (user.empty()) return 0;  // blank: nothing to do
    size_t before = pos;
    std::string password = next_word(s, pos);
    // A user name and a password must be separated by blanks.
    if (password.empty() || pos == before) return -1;
    // A NUL would cut the name or password short of what the line says (an
    // empty name could not even be stored): the line is refused.
    if (user.find('\0') != std::string::npos || password.find('\0') != std::string::npos) return -1;
    while (pos < s.size() && is_space(s[pos])) pos++;
    std::string extra = s.substr(pos);
    // A CRYPT_PASSWORD hash is as good as the password for a guess made
    // elsewhere: no line shows it either.
    const std::string shown_extra = url_masked_text(extra, LOG_MASK_TEXT);
    xlog(LOGC | XLOG_DEBUG, users_msg::USER_LINE, "accessuser_load", ctx->connname, user.c_str(),
         log_mask_text(password.c_str()), shown_extra.c_str());
    accessuser_t *au = accessuser_create(user.c_str(), password.c_str(), ACCESSUSER_PERMS_USER);
    int rc = 0;
    // Items are separated by commas and/or blanks, so none holds either.
    size_t i = 0;
    while (i < extra.size() && rc == 0) {
        while (i < extra.size() && (extra[i] == ',' || is_space(extra[i]))) i++;
        size_t start = i;
        while (i < extra.size() && extra[i] != ',' && !is_space(extra[i])) i++;
        if (i > start) rc = apply_item(ctx, au, extra.substr(start, i - start));
    }
    if (au->crypt_password == nullptr) ctx->readable = true;
    // The line's user stays loaded even when an item failed.
    vbuf_t key = key_of(au->user);
    mutex_lock(ctx->auh->lock);
    void *old = tree_getvalue(ctx->auh->accessusers, &key);
    tree_setvalue(ctx->auh->accessusers, &key, au);
    // A later line of the same name replaces the record: the addresses the
    // earlier one claimed go with it (the map must not keep a freed record).
    if (old != nullptr && old != au && ctx->auh->authip != nullptr) {
        auto *map = static_cast<authip_t *>(ctx->auh->authip);
        for (auto it = map->begin(); it != map->end();)
            it = it->second == old ? map->erase(it) : std::next(it);
    }
    mutex_unlock(ctx->auh->lock);
    vbuf_freeptr(&key);
    if (old != nullptr && old != au) accessuser_free(static_cast<accessuser_t *>(old));
    if (rc != 0) {
        // The reader quotes a failing line: not with the password or a hash
        // in it.
        vbuf_t masked;
        vbuf_init0(&masked);
        vbuf_append(&masked, user.c_str());
        vbuf_append(&masked, " *** ");
        vbuf_append(&masked, shown_extra.c_str());
        vbuf_freeptr(line);
        vbuf_init0(line);
        vbuf_appendbuf(line, &masked);
        vbuf_freeptr(&masked);
    }
    return rc;
}

// Compares without an early exit, so the time taken tells nothing of how
// much of a guess was right (only whether the lengths agree).
bool same_secret(const char *a, size_t alen, const char *b, size_t blen) {
    if (alen != blen) return false;
    unsigned diff = 0;
    for (size_t i = 0; i < alen; i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The digest against the hex text a client or a row gave (any case), in
// time independent of where they differ.
bool digest_is_hex(const unsigned char digest[MD5_DIGEST_LEN], const char *given_hex) {
    char hex[2 * MD5_DIGEST_LEN + 1];
    for (int i = 0; i < MD5_DIGEST_LEN; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    if (strlen(given_hex) != 2 * MD5_DIGEST_LEN) return false;
    unsigned diff = 0;
    for (int i = 0; i < 2 * MD5_DIGEST_LEN; i++)
        diff |= static_cast<unsigned>(hex[i] ^ tolower(static_cast<unsigned char>(given_hex[i])));
    return diff == 0;
}

}  // namespace

extern "C" int valid_md5password(const char *given, const char *digest_hex) {
    if (given == nullptr || digest_hex == nullptr) return 0;
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, given, static_cast<uint32_t>(strlen(given)));
    unsigned char d[MD5_DIGEST_LEN];
    MD5Final(d, &ctx);
    return digest_is_hex(d, digest_hex) ? 1 : 0;
}

namespace {
bool md5_matches(const char *given, const char *digest_hex) {
    return valid_md5password(given, digest_hex) != 0;
}

// Retired records of a name, most recent first.
accessuser_t *find_dead(auh_t *auh, const char *name) {
    for (int i = pbuf_size(auh->deadusers) - 1; i >= 0; i--) {
        auto *au = static_cast<accessuser_t *>(pbuf_getat(auh->deadusers, i));
        if (au != nullptr && strcmp(au->user, name) == 0) return au;
    }
    return nullptr;
}

}  // namespace

extern "C" {

accessuser_t *accessuser_create(const char *username, const char *password, int perms) {
    auto *au = static_cast<accessuser_t *>(calloc(1, sizeof(accessuser_t)));
    if (au == nullptr) abort();
    au->user = dupstr(username != nullptr ? username : "");
    au->perms = perms;
    au->lock = mutex_create();
    au->dlr_delay.tv_sec = -1;
    au->dlr_delay.tv_usec = 0;
    const char *pw = password != nullptr ? password : "";
    if (strncasecmp(pw, "md5:", 4) == 0) {
        au->flags |= ACCESSUSER_FLAG_MD5;
        pw += 4;
    }
    au->password = dupstr(pw);
    return au;
}

void *(*accessuser_routelist_lookup)(const char *file, int parse_now) = nullptr;

void accessuser_free(accessuser_t *au) {
    if (au == nullptr) return;
    free(au->user);
    free(au->password);
    free(au->route);
    free(au->routedlr);
    free(au->routesat);
    free(au->forcesourceaddr);
    free(au->clientconfig);
    pbuf_free(au->valid_source_addresses);
    pbuf_free(au->access);
    throttle_destroy(au->throttle);
    free(au->satpool_name);
    free(au->crypt_password);
    free(au->cert_fp);
    free(au->charges);
    free(au->throttle_name);
    free(au->routing);
    mutex_destroy(au->lock);
    free(au);
}

auh_t *accessuserholder_create(void) {
    auto *auh = static_cast<auh_t *>(calloc(1, sizeof(auh_t)));
    if (auh == nullptr) abort();
    auh->lock = mutex_create();
    auh->accessusers = tree_create(TREE_NOFREE);
    auh->deadusers = pbuf_create(4, 0, PBUF_NOFREE);
    return auh;
}

namespace {
struct retire_t {
    auh_t *auh;
};
void retire_one(void *value, void *arg) {
    auto *au = static_cast<accessuser_t *>(value);
    auto *r = static_cast<retire_t *>(arg);
    mutex_lock(au->lock);
    int sessions = au->sessions;
    int pins = au->pins;
    mutex_unlock(au->lock);
    if (sessions > 0 || pins > 0)
        pbuf_append(r->auh->deadusers, au);
    else
        accessuser_free(au);
}
void free_one(void *value, void *) {
    accessuser_free(static_cast<accessuser_t *>(value));
}
}  // namespace

void accessuserholder_clear(auh_t **holderp) {
    if (holderp == nullptr) return;
    if (*holderp == nullptr) {
        *holderp = accessuserholder_create();
        return;
    }
    auh_t *auh = *holderp;
    mutex_lock(auh->lock);
    retire_t r{auh};
    tree_foreach(auh->accessusers, retire_one, &r);
    tree_clear(auh->accessusers);
    if (auh->authip != nullptr) static_cast<authip_t *>(auh->authip)->clear();
    auh->has_users = 0;
    free(auh->dbname);
    auh->dbname = nullptr;
    auh->dbprofile = nullptr;
    mutex_unlock(auh->lock);
}

void accessuserholder_free(auh_t *auh) {
    if (auh == nullptr) return;
    tree_foreach(auh->accessusers, free_one, nullptr);
    tree_free(auh->accessusers);
    for (int i = 0; i < pbuf_size(auh->deadusers); i++)
        accessuser_free(static_cast<accessuser_t *>(pbuf_getat(auh->deadusers, i)));
    pbuf_free(auh->deadusers);
    delete static_cast<authip_t *>(auh->authip);
    free(auh->dbname);
    mutex_destroy(auh->lock);
    free(auh);
}

namespace {

// keep_on_error: a file that fails leaves a holder that checks users (from
// a file or a table) as it was; one that checked nobody takes the users
// read, as at a start, since keeping it would let anyone in.
int load_users(auh_t **holderp, const char *connname, const char *filename, bool keep_on_error) {
    if (holderp == nullptr) return -1;
    xlog(LOGC | XLOG_DEBUG, users_msg::ENTER, "accessuser_load", cname(connname));
    if (filename == nullptr || *filename == '\0') {
        accessuserholder_clear(holderp);
        xlog(LOGC | XLOG_DEBUG, users_msg::NO_FILE, "accessuser_load", cname(connname));
        return 0;
    }
    if (*holderp == nullptr) *holderp = accessuserholder_create();
    // The file is read aside and its users put in place in one step: a
    // login during a reload meets the old users or the new ones, never an
    // empty table (every login refused) nor none at all (nobody checked).
    auh_t *fresh = accessuserholder_create();
    loadctx_t ctx{cname(connname), fresh, filename};
    int rc = config_read_with_row(filename, &ctx, users_line);
    auh_t *auh = *holderp;
    mutex_lock(auh->lock);
    if (rc != 0 && keep_on_error && auh->has_users != 0) {
        mutex_unlock(auh->lock);
        accessuserholder_free(fresh);
        xlog(XLOG_ERROR, users_msg::LOAD_ERRORS, "accessuser_load", filename, cname(connname));
        xlog(XLOG_ERROR, users_msg::KEPT_USERS, "accessuser_load", cname(connname), filename);
        return -1;
    }
    retire_t r{auh};
    tree_foreach(auh->accessusers, retire_one, &r);
    tree_clear(auh->accessusers);
    std::swap(auh->accessusers, fresh->accessusers);
    std::swap(auh->authip, fresh->authip);
    auh->has_users = 1;
    free(auh->dbname);
    auh->dbname = nullptr;
    auh->dbprofile = nullptr;
    mutex_unlock(auh->lock);
    // What fresh holds now is the emptied table and the old address map.
    accessuserholder_free(fresh);
    if (ctx.readable)
        xlog(XLOG_WARNING, users_msg::WEAK_PASSWORDS, "accessuser_load", cname(connname), filename);
    if (rc != 0) {
        xlog(XLOG_ERROR, users_msg::LOAD_ERRORS, "accessuser_load", filename, cname(connname));
        return -1;
    }
    return 0;
}

}  // namespace

int accessuserholder_load(auh_t **holderp, const char *connname, const char *filename) {
    return load_users(holderp, connname, filename, false);
}

int accessuserholder_reload(auh_t **holderp, const char *connname, const char *filename) {
    return load_users(holderp, connname, filename, true);
}

int accessuser_valid_password(const accessuser_t *au, const char *given) {
    return accessuser_valid_password2(au, given, 0);
}

int login_proof_digest_ok(const login_proof_t *proof, const char *secret) {
    if (proof == nullptr || proof->challenge == nullptr || proof->digest == nullptr ||
        secret == nullptr)
        return 0;
    unsigned char mac[MD5_DIGEST_LEN];
    hmac_md5(proof->challenge, static_cast<int>(strlen(proof->challenge)), secret,
             static_cast<int>(strlen(secret)), mac);
    return digest_is_hex(mac, proof->digest) ? 1 : 0;
}

int accessuser_proof_ok(const accessuser_t *au, const login_proof_t *proof) {
    if (au == nullptr || proof == nullptr) return 0;
    if (proof->password != nullptr)
        return accessuser_valid_password2(au, proof->password, proof->password_max);
    // The HMAC is keyed with the password: only a plain stored one can
    // check it. The password field of a CRYPT_PASSWORD user is a
    // placeholder, never a key.
    if ((au->crypt_password != nullptr && *au->crypt_password != '\0') ||
        (au->flags & ACCESSUSER_FLAG_MD5) != 0 || au->password == nullptr) {
        xlog(LOGC | XLOG_DEBUG, users_msg::NO_PLAIN_SECRET, "accessuser_valid_password", "",
             au->user);
        return 0;
    }
    if (login_proof_digest_ok(proof, au->password) != 0) return 1;
    xlog(LOGC | XLOG_DEBUG, users_msg::INCORRECT, "accessuser_valid_password", "", au->user);
    return 0;
}

int accessuser_valid_password2(const accessuser_t *au, const char *given, int password_max) {
    if (au == nullptr || given == nullptr) return 0;
    if (au->crypt_password != nullptr && *au->crypt_password != '\0') {
        if (valid_crypt_password("", given, au->crypt_password) != 0) return 1;
        xlog(LOGC | XLOG_DEBUG, users_msg::INCORRECT_CRYPT, "accessuser_valid_password", "",
             au->user);
        return 0;
    }
    if (password_max > 0 && (au->flags & ACCESSUSER_FLAG_MD5) == 0 && au->password != nullptr) {
        // The wire carries only so many characters: the stored password is
        // compared as far as a client could send it.
        const size_t n = strlen(given);
        const size_t stored = std::min(strlen(au->password), static_cast<size_t>(password_max));
        if (same_secret(au->password, stored, given, n)) return 1;
        xlog(LOGC | XLOG_DEBUG, users_msg::INCORRECT, "accessuser_valid_password", "", au->user);
        return 0;
    }
    if ((au->flags & ACCESSUSER_FLAG_MD5) != 0) {
        if (md5_matches(given, au->password)) return 1;
        xlog(LOGC | XLOG_DEBUG, users_msg::INCORRECT_MD5, "accessuser_valid_password", "",
             au->user);
        return 0;
    }
    if (au->password != nullptr &&
        same_secret(au->password, strlen(au->password), given, strlen(given)))
        return 1;
    xlog(LOGC | XLOG_DEBUG, users_msg::INCORRECT, "accessuser_valid_password", "", au->user);
    return 0;
}

int accessuser_cert_ok(accessuser_t *au, const char *peer_fp) {
    if (au == nullptr || peer_fp == nullptr) return 1;
    mutex_lock(au->lock);
    bool ok =
        au->cert_fp == nullptr || *au->cert_fp == '\0' || strcasecmp(au->cert_fp, peer_fp) == 0;
    mutex_unlock(au->lock);
    return ok ? 1 : 0;
}

int au_validate_source(accessuser_t *au, vbuf_t *sourceaddr) {
    if (policy_overrides.validate_source != nullptr)
        return policy_overrides.validate_source(au, sourceaddr);
    if (au == nullptr || sourceaddr == nullptr) return 0;
    mutex_lock(au->lock);
    pbuf_t *list = au->valid_source_addresses;
    if (list != nullptr && pbuf_size(list) > 0) {
        const char *given = vbuf_notnull(sourceaddr);
        xlog(XLOG_DEBUG2, users_msg::VALIDATE_SOURCE, "au_validate_source", au->user, given);
        bool listed = false;
        for (int i = 0; i < pbuf_size(list) && !listed; i++)
            listed = strcmp(static_cast<const char *>(pbuf_getat(list, i)), given) == 0;
        if (!listed) {
            std::string first = static_cast<const char *>(pbuf_getat(list, 0));
            vbuf_truncatehead(sourceaddr, vbuf_length(sourceaddr));
            vbuf_append(sourceaddr, first.c_str());
        }
    }
    mutex_unlock(au->lock);
    return 0;
}

int accessuserholder_sessions_locked(auh_t *auh, const char *name) {
    if (auh == nullptr || name == nullptr) return 0;
    int n = 0;
    auto add = [&n](accessuser_t *au) {
        mutex_lock(au->lock);
        n += au->sessions;
        mutex_unlock(au->lock);
    };
    if (accessuser_t *current = accessuserholder_find_locked(auh, name, 0)) add(current);
    for (int i = 0; i < pbuf_size(auh->deadusers); i++) {
        auto *au = static_cast<accessuser_t *>(pbuf_getat(auh->deadusers, i));
        if (au != nullptr && strcmp(au->user, name) == 0) add(au);
    }
    return n;
}

accessuser_t *accessuserholder_find_locked(auh_t *auh, const char *name, int retired_too) {
    if (auh == nullptr || name == nullptr) return nullptr;
    accessuser_t *au = retired_too != 0 ? find_dead(auh, name) : nullptr;
    if (au == nullptr) {
        vbuf_t key = key_of(name);
        au = static_cast<accessuser_t *>(tree_getvalue(auh->accessusers, &key));
        vbuf_freeptr(&key);
    }
    return au;
}

void accessuserholder_store_locked(auh_t *auh, accessuser_t *au) {
    vbuf_t key = key_of(au->user);
    tree_setvalue(auh->accessusers, &key, au);
    vbuf_freeptr(&key);
}

void accessuser_addsession(accessuser_t *au) {
    if (au == nullptr) return;
    mutex_lock(au->lock);
    int n = ++au->sessions;
    int flags = au->flags;
    mutex_unlock(au->lock);
    xlog(LOGC | XLOG_DEBUG, users_msg::ADDSESSION, "accessuser_addsession", au->user,
         static_cast<void *>(au), n, flags);
}

void accessuserholder_release(auh_t *auh, accessuser_t *au, const char *nameno) {
    if (au == nullptr) return;
    if (auh != nullptr) mutex_lock(auh->lock);
    mutex_lock(au->lock);
    int n = --au->sessions;
    int flags = au->flags;
    mutex_unlock(au->lock);
    xlog(LOGC | XLOG_DEBUG, users_msg::RELEASE, "accessuser_release",
         nameno != nullptr ? nameno : "", au->user, static_cast<void *>(au), n, flags);
    mutex_lock(au->lock);
    int pins = au->pins;
    mutex_unlock(au->lock);
    if (n <= 0 && pins <= 0 && auh != nullptr) {
        // A retired record lives only for its sessions, and so does a
        // record read from the user table.
        if (pbuf_remove(auh->deadusers, au) > 0) {
            accessuser_free(au);
        } else if ((flags & ACCESSUSER_FLAG_TEMPORARY) != 0) {
            vbuf_t key = key_of(au->user);
            if (tree_getvalue(auh->accessusers, &key) == au) {
                tree_remove(auh->accessusers, &key, nullptr);
                accessuser_free(au);
            }
            vbuf_freeptr(&key);
        }
    }
    if (auh != nullptr) mutex_unlock(auh->lock);
}

accessuser_t *accessuserholder_autologin(auh_t *auh, const char *host, int port) {
    if (auh == nullptr || host == nullptr || *host == '\0') return nullptr;
    accessuser_t *au = nullptr;
    mutex_lock(auh->lock);
    if (auh->authip != nullptr) {
        auto *map = static_cast<authip_t *>(auh->authip);
        auto it = map->find(std::make_pair(std::string(host), port));
        if (it == map->end() && port != 0) it = map->find(std::make_pair(std::string(host), 0));
        if (it != map->end()) au = it->second;
    }
    if (au != nullptr) {
        // Sessions a reload left on retired records of the name count too.
        int sessions = accessuserholder_sessions_locked(auh, au->user);
        mutex_lock(au->lock);
        bool room = au->maxsessions <= 0 || sessions < au->maxsessions;
        if (room) ++au->sessions;
        mutex_unlock(au->lock);
        if (room) {
            xlog(LOGC | XLOG_DEBUG2, users_msg::AUTOLOGIN, "access_autologin", host, au->user);
        } else {
            xlog_repeated((std::string(host) + " " + au->user).c_str(), LOGC | XLOG_WARNING,
                          users_msg::TOO_MANY_SESSIONS, "access_autologin", host, sessions,
                          au->user);
            au = nullptr;
        }
    }
    mutex_unlock(auh->lock);
    return au;
}

int accessuserholder_authip_known(auh_t *auh, const char *host, int port) {
    if (auh == nullptr || host == nullptr) return 0;
    mutex_lock(auh->lock);
    bool known = false;
    if (auh->authip != nullptr) {
        auto *map = static_cast<authip_t *>(auh->authip);
        auto it = map->find(std::make_pair(std::string(host), port));
        if (it == map->end() && port != 0) it = map->find(std::make_pair(std::string(host), 0));
        known = it != map->end() && it->second != nullptr;
    }
    mutex_unlock(auh->lock);
    return known ? 1 : 0;
}

int accessuserholder_has_users(auh_t *auh) {
    if (auh == nullptr) return 0;
    mutex_lock(auh->lock);
    int has = auh->has_users;
    mutex_unlock(auh->lock);
    return has != 0 ? 1 : 0;
}

namespace {
bool same_text(const char *a, const char *b) {
    return strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}
}  // namespace

int accessuserholder_login_stands(auh_t *auh, const char *connname, const accessuser_t *au) {
    if (auh == nullptr || au == nullptr) return 1;
    mutex_lock(auh->lock);
    const char *why = nullptr;
    bool ask_table = false;
    if (auh->has_users != 0) {
        // A reload that kept the name and its password keeps the login;
        // one that removed the name or changed the password ends it.
        const accessuser_t *current = accessuserholder_find_locked(auh, au->user, 0);
        if (auh->dbname != nullptr) {
            // The table's row is what a reload read: asked once the
            // record is no longer the current one.
            ask_table = current != au;
        } else if (current == nullptr) {
            why = users_msg::USER_REMOVED;
        } else if (current != au &&
                   ((current->flags & ACCESSUSER_FLAG_MD5) != (au->flags & ACCESSUSER_FLAG_MD5) ||
                    !same_text(current->password, au->password) ||
                    !same_text(current->crypt_password, au->crypt_password))) {
            why = users_msg::NEW_PASSWORD;
        }
    }
    mutex_unlock(auh->lock);
    // No holder lock over the database; the session carrying au keeps it.
    int missing = 0;
    if (ask_table && usertable_row_holds(auh, connname, au, &missing) == 0) {
        switch (missing) {
            case USERTABLE_ROW_GONE:
                why = users_msg::ROW_DELETED;
                break;
            case USERTABLE_ROW_EXPIRED:
                why = users_msg::EXPIRED;
                break;
            case USERTABLE_ROW_NEW_PASSWORD:
                why = users_msg::NEW_PASSWORD;
                break;
            default:
                why = users_msg::TABLE_UNREAD;
                break;
        }
    }
    if (why == nullptr) return 1;
    // The client is only told 401: this line is the operator's answer to
    // why a connection that was logged in is not any more.
    xlog(LOGC | XLOG_INFO, users_msg::CARRIED_LOGIN_ENDED, "accessuser_login_stands", au->user,
         connname != nullptr ? connname : "", why);
    return 0;
}

int accessuserholder_password_ok(auh_t *auh, const accessuser_t *au, const char *password) {
    if (au == nullptr || password == nullptr) return 0;
    if (auh == nullptr) return accessuser_valid_password(au, password);
    mutex_lock(auh->lock);
    // As at a login, a USERS file's password is the one read last; a
    // record of the user table (or of a connector no longer checking
    // anybody) is its own judge.
    const accessuser_t *judge = au;
    if (auh->has_users != 0 && auh->dbname == nullptr)
        judge = accessuserholder_find_locked(auh, au->user, 0);
    int ok = judge != nullptr ? accessuser_valid_password(judge, password) : 0;
    mutex_unlock(auh->lock);
    return ok;
}

int accessuserholder_check(auh_t *auh, const char *user, const char *password, const char *nameno,
                           const char *connname, const char *remoteip, accessuser_t **found) {
    return accessuserholder_check2(auh, user, password, 0, nameno, connname, remoteip, found);
}

int accessuserholder_check2(auh_t *auh, const char *user, const char *password, int password_max,
                            const char *nameno, const char *connname, const char *remoteip,
                            accessuser_t **found) {
    const login_proof_t proof{password, password_max, nullptr, nullptr};
    return accessuserholder_check_proof(auh, user, password != nullptr ? &proof : nullptr, nameno,
                                        connname, remoteip, found);
}

int accessuserholder_check_proof(auh_t *auh, const char *user, const login_proof_t *proof,
                                 const char *nameno, const char *connname, const char *remoteip,
                                 accessuser_t **found) {
    if (found != nullptr) *found = nullptr;
    if (auh == nullptr) return ACCESS_LOGIN_OK;
    int ret = ACCESS_LOGIN_INVALID;
    mutex_lock(auh->lock);
    xlog(LOGC | XLOG_DEBUG, users_msg::CHECKING, "au_load", nameno, user != nullptr ? user : "",
         cname(connname), remoteip, static_cast<void *>(auh));
    if (auh->has_users == 0) {
        // No users file: nobody is checked and no user is attached.
        ret = ACCESS_LOGIN_OK;
    } else if (user != nullptr && proof != nullptr && *user != '\0') {
        // Only the users read last decide, the proof and the record a new
        // session gets (its rights and settings): a record a reload retired
        // serves the sessions opened before only (a user no longer in the
        // file is refused).
        accessuser_t *au = accessuserholder_find_locked(auh, user, 0);
        if (au != nullptr && (strcmp(au->user, user) != 0 || accessuser_proof_ok(au, proof) == 0))
            au = nullptr;
        if (au != nullptr) {
            // The old sessions of the name count with the new ones. The
            // count and the new session are one step under the holder's
            // lock, under which every session of a name is added, so two
            // logins cannot both take the last place.
            const int sessions = accessuserholder_sessions_locked(auh, user);
            mutex_lock(au->lock);
            int max = au->maxsessions;
            bool room = max <= 0 || sessions < max;
            if (room) ++au->sessions;
            mutex_unlock(au->lock);
            if (max > 0)
                xlog(LOGC | XLOG_DEBUG, users_msg::FOUND_SESSIONS, "access_validate2", sessions,
                     au->user, static_cast<void *>(au), max);
            if (room) {
                if (found != nullptr) *found = au;
                ret = ACCESS_LOGIN_OK;
                xlog(LOGC | XLOG_DEBUG, users_msg::ADDSESSION, "accessuser_addsession", au->user,
                     static_cast<void *>(au), sessions + 1, au->flags);
            } else {
                ret = ACCESS_LOGIN_DENIED;
                std::string source = std::string(cname(connname)) + " " + au->user;
                xlog_repeated(source.c_str(), LOGC | XLOG_WARNING, users_msg::TOO_MANY_SESSIONS,
                              "access_validate2", nameno, sessions, au->user);
            }
        }
    }
    xlog(LOGC | XLOG_DEBUG, users_msg::DONE_CHECKING, "au_load", nameno,
         user != nullptr ? user : "", ret, "");
    mutex_unlock(auh->lock);
    return ret;
}

}  // extern "C"
