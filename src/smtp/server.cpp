// server: see server.h.
#include "smtp/server.h"

#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/connector/connaddr.h"
#include "core/connector/connector.h"
#include "core/load/connload.h"
#include "core/connector/connlog.h"
#include "core/route/intake.h"
#include "core/user/usersession.h"
#include "foundation/md5.h"
#include "foundation/ssl.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/pbuf.h"
#include "foundation/punycode.h"
#include "foundation/strutil.h"
#include "message/qsp.h"
#include "policy/accesstype.h"
#include "policy/ipaccess.h"
#include "sessions/sessions.h"
#include "smtp/client.h"
#include "smtp/compose.h"

// Serves SMTP clients on an incoming connector. smtp_server greets the client, reads one line at a
// time and passes it to dispatch, which applies the TLS and login gates before it calls a handler.
// The handlers share one smtpsession_t: MAIL fills in the sender, RCPT adds recipients, and DATA
// hands both on, after which smtpsession_clear drops the envelope but leaves login and TLS state
// in place. Replies go out through smtp_reply, and input comes in through smtp_server_readline,
// which keeps a half-received line in the session between calls. The driver hook at the end makes
// smtp_server the serving function of incoming connectors.
smtp_server_timing_t smtp_server_timing = {1000, 300000};

namespace {

constexpr int LOGC = XLOG_CONNECTOR;

// Gives log calls a string in every case, as a null child or a null name becomes "".
const char *nameno(connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// Splits milliseconds into whole seconds and remaining microseconds: 1500 becomes 1 s and 500000
// us.
void deadline_ms(int ms, deadline_t *d) {
    deadline_init_usecs(ms / 1000, (ms % 1000) * 1000, d);
}

// A pure prefix test: what follows the word is not looked at, so callers that need a word boundary
// put the blank in the word ("MAIL ") or use is_command.
bool starts_with(const char *line, const char *word) {
    return strncasecmp(line, word, strlen(word)) == 0;
}

// The command word alone or followed by anything (NOOP, RSET, ...).
bool is_command(const char *line, const char *word) {
    size_t n = strlen(word);
    return strncasecmp(line, word, n) == 0 && (line[n] == '\0' || line[n] == ' ');
}

// Changes ASCII letters only and does not depend on the locale, so bytes of UTF-8 text pass
// through untouched.
std::string upper(std::string s) {
    for (char &ch : s)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return s;
}

// Text that does not decode gives an empty string, with no separate error, so callers see it as an
// empty answer. The result is assigned by length because decoded PLAIN credentials contain NUL
// bytes.
std::string base64_decode(const std::string &text) {
    vbuf_t out;
    vbuf_init0(&out);
    std::string r;
    if (xsfrom64(text.c_str(), &out) >= 0) r.assign(out.ptr, out.len);
    vbuf_freeptr(&out);
    return r;
}

std::string base64_encode(const std::string &text) {
    vbuf_t out;
    vbuf_init0(&out);
    xsto64_nobreak(text.data(), static_cast<int>(text.size()), &out);
    std::string r(out.ptr, out.len);
    vbuf_freeptr(&out);
    return r;
}

// Picks the sequence length by the size of the code point and puts six bits in each trailing byte.
// For U+00FC the lead byte is 0xc0 | 3 = 0xc3 and the second is 0x80 | 0x3c = 0xbc.
void append_utf8(std::string *out, uint32_t cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out->push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

const connector_settings_t *settings(smtpsession_t *s) {
    return s->ct->cs;
}

// XAUTH set, even empty: AUTH is required (an empty one offers every
// method).
bool has_xauth(const connector_settings_t *cs) {
    return cs->xauth != nullptr;
}

// The method XAUTH names, or 0 when it offers all three.
int xauth_method(const connector_settings_t *cs) {
    // The result is also 0 when XAUTH is not set or names no known method; offer_auth and
    // smtp_handle_auth then treat the connector as one that offers all three. Use has_xauth to
    // tell whether a login is needed at all.
    if (!has_xauth(cs)) return 0;
    return smtp_parse_auth(cs->xauth);
}

// The client's address is in LOCALIPS.
bool from_localip(smtpsession_t *s) {
    const connector_settings_t *cs = settings(s);
    // Without a LOCALIPS list no client counts as local, so the null test must come first.
    return cs->localips != nullptr && ipaccess_isok(cs->localips, &s->cc->remoteaddr) == 1;
}

// Writes an AUTH prompt and reads the client's answer (masked in the log).
int auth_exchange(smtpsession_t *s, const std::string &prompt, std::string *answer) {
    // The prompt has to reach the client before the wait starts; a failed write ends the exchange.
    if (smtp_reply(s, prompt.c_str()) != 0) return -1;
    deadline_t d;
    deadline_ms(smtp_server_timing.wait_ms, &d);
    for (;;) {
        int rc = smtp_server_readline(s, answer, &d);
        if (rc == 1) break;
        // A 0 from the reader means no full line yet. It is retried while time remains; a closed
        // connection, an overlong line or a passed deadline ends the exchange with -1.
        if (rc == 0 && deadline_remains(&d, nullptr) > 0) continue;
        return -1;
    }
    // The answer is a user name, password or digest, so the log gets the mask in its place. It
    // also does not pass through smtp_shown_line, as it is read here and not in the main loop.
    smtp_pdudumpraw(s->cc, smtp_msg::MASKED, -1, 1);
    return 0;
}

}  // namespace

// --- the session ---------------------------------------------------------------------

void smtpsession_init(smtpsession_t *session, connectorthread_t *ct) {
    // A null ct is tolerated here, but the command handlers reach the connector's settings through
    // ct and need a real one.
    session->ct = ct;
    session->cc = ct != nullptr ? ct->cc : nullptr;
}

// Ends the current mail, not the connection: tls, seenauth and the partly read line are left
// alone. It frees the sender and all recipients, so pointers to them must not be kept across this
// call.
void smtpsession_clear(smtpsession_t *session) {
    address_free_ptr(&session->from);
    for (address_t *a : session->recipients) address_free(a);
    session->recipients.clear();
    // Gives back the queue admissions collected by smtp_handle_rcpt. The counter is zeroed right
    // after, so that a second clear, such as the one in smtpsession_destroy, does not give them
    // back twice.
    intake_admissions_give_back(session->admitted);
    session->admitted = 0;
    session->ret.clear();
    session->envid.clear();
    session->approx_size = 0;
    session->fromlocal = 0;
}

void smtpsession_destroy(smtpsession_t *session) {
    smtpsession_clear(session);
}

void smtpsession_addto(smtpsession_t *session, address_t *address) {
    // The session owns the address from here on, and smtpsession_clear frees it.
    session->recipients.push_back(address);
}

const std::string &smtp_hostname() {
    // Worked out once, on first use, and then shared by the greeting, the hello lines and the
    // CRAM-MD5 challenge. A later change of the host name is not seen until a restart.
    static const std::string name = [] {
        char buf[256] = {0};
        // The buffer is zeroed and one byte is held back from gethostname, so a name cut off at
        // the end is still terminated.
        if (gethostname(buf, sizeof buf - 1) != 0) strcpy(buf, "localhost");
        std::string n(buf);
        if (n.size() > 63) n.resize(63);
        return n;
    }();
    return name;
}

namespace {

void add_outgoing_name(connector_t *c, void *arg) {
    // The reference holds the settings while they are read; a connector without settings is
    // skipped.
    connector_settings_ref cs(c);
    if (cs && cs->type == CONNECTOR_TYPE_OUTGOING && cs->protocol == CONNPROTO_SMTP)
        pbuf_append(static_cast<pbuf_t *>(arg), strdup(c->name));
}

}  // namespace

// Appends a copy of each matching name to the list, so the entries do not depend on the connectors
// staying loaded.
void smtp_outgoing_names(pbuf_t *names) {
    connectors_foreach(add_outgoing_name, names);
}

// --- reading and writing --------------------------------------------------------------

int smtp_server_readline(smtpsession_t *session, std::string *line, deadline_t *deadline,
                         int limit) {
    // Returns 1 with a line without its line end, 0 when the deadline passed first, -2 when the
    // connection is gone, and -3 when a line over the limit has ended. A 0 loses nothing: the next
    // call goes on with session->pending.
    VORNSocket *fb = fd_fb_get(session->cc->FD);
    if (fb == nullptr) return -2;
    int result = 0;
    for (;;) {
        const unsigned char *bytes = nullptr;
        int n = xbpeek(fb, &bytes, deadline);
        if (n == -1) break;  // the deadline passed; what arrived stays pending
        if (n <= 0) {
            result = -2;
            break;
        }
        const void *lf = memchr(bytes, '\n', static_cast<size_t>(n));
        // Takes bytes up to and including the LF, or all that arrived if there is none. For
        // "NOOP\r\nRS" the LF is at offset 5, so 6 bytes are consumed, "NOOP\r" is kept and "RS"
        // waits for the next call.
        int take = lf != nullptr
                       ? static_cast<int>(static_cast<const unsigned char *>(lf) - bytes) + 1
                       : n;
        // While an overlong line is being skipped its bytes are consumed but not stored, so memory
        // use does not grow with the line.
        if (!session->overlong) {
            session->pending.append(reinterpret_cast<const char *>(bytes),
                                    static_cast<size_t>(lf != nullptr ? take - 1 : take));
            // The limit counts CR and LF; a CR may still wait for its LF.
            size_t len = session->pending.size();
            if (len > 0 && session->pending.back() == '\r') len--;
            // With a limit of 512, a line of 510 characters gives 510 + 2 = 512 and passes, while
            // 511 gives 513 and is dropped. The test also runs before the LF arrives, so an
            // endless line is caught early.
            if (len + 2 > static_cast<size_t>(limit)) {
                // The flag lives in the session, so skipping goes on across calls and deadlines
                // until the LF is found. Otherwise the tail of a long line would be taken for a
                // command.
                session->overlong = true;
                session->pending.clear();
            }
        }
        xbconsume(fb, take);
        if (lf != nullptr) {
            if (session->overlong) {
                session->overlong = false;
                result = -3;
                break;
            }
            // The CR is removed only now, as it may have arrived in an earlier read than its LF. A
            // line ended by a bare LF is accepted too.
            if (!session->pending.empty() && session->pending.back() == '\r')
                session->pending.pop_back();
            // The swap leaves the caller's old text in pending, so pending has to be cleared
            // before the next line is collected.
            line->swap(session->pending);
            session->pending.clear();
            result = 1;
            break;
        }
    }
    // Every way out of the loop is a break, so the buffer taken by fd_fb_get is released once on
    // each path.
    fd_fb_release(fb);
    return result;
}

int smtp_reply(smtpsession_t *session, const char *text) {
    // The text comes without its final CR LF, which is added below for the wire only. Multi-line
    // replies carry the inner line ends themselves.
    smtp_pdudumpraw(session->cc, text, -1, 0);
    std::string line(text);
    line += "\r\n";
    return fd_write(session->cc->FD, line.data(), static_cast<int>(line.size())) == 0 ? 0 : -1;
}

// --- EHLO and HELO ---------------------------------------------------------------------

namespace {

// The prefix decides whether more lines follow: "250-" announces another line, "250 " makes this
// the last one.
std::string hello_line(const char *prefix, const char *clienthost) {
    std::string r = prefix + smtp_hostname() + " Hello";
    if (clienthost != nullptr && clienthost[0] != '\0') {
        r += ' ';
        r += clienthost;
    }
    return r;
}

void offer_auth(smtpsession_t *s) {
    const connector_settings_t *cs = settings(s);
    // Written with a blank after 250, so this is the closing line of a reply whose earlier lines
    // were sent with "250-". It must be the last thing sent for EHLO or HELO.
    std::string line = "250 AUTH ";
    line += xauth_method(cs) != 0 ? cs->xauth : "CRAM-MD5 LOGIN PLAIN";
    smtp_reply(s, upper(line).c_str());
}

}  // namespace

void smtp_handle_ehlo(smtpsession_t *session, const char *clienthost) {
    const connector_settings_t *cs = settings(session);
    // Each extension line starts with "250-", which obliges the code below to end the reply with a
    // "250 " line: either the AUTH offer or "250 ok".
    std::string r = hello_line("250-", clienthost) + "\r\n250-8BITMIME\r\n250-SMTPUTF8";
    if ((session->ct->connector_flags[0] & SMTP_F0_DSN) != 0) r += "\r\n250-DSN";
    // STARTTLS is offered only while the connection is still plain; dispatch likewise accepts it
    // only then.
    if (cs->tls > 0 && session->tls == 0) r += "\r\n250-STARTTLS";
    if (cs->maxmessagelength > 0) r += "\r\n250-SIZE " + std::to_string(cs->maxmessagelength);
    if (has_xauth(cs)) {
        smtp_reply(session, r.c_str());
        offer_auth(session);
    } else {
        r += "\r\n250 ok";
        smtp_reply(session, r.c_str());
    }
}

void smtp_handle_helo(smtpsession_t *session, const char *clienthost) {
    const connector_settings_t *cs = settings(session);
    if (!has_xauth(cs)) {
        smtp_reply(session, hello_line("250 ", clienthost).c_str());
        return;
    }
    // When a login is required, even a HELO client gets the multi-line answer, since it has no
    // other way to learn which methods are offered.
    std::string r = hello_line("250-", clienthost) + "\r\n250-8BITMIME\r\n250-SMTPUTF8";
    smtp_reply(session, r.c_str());
    offer_auth(session);
}

void smtp_handle_rset(smtpsession_t *session) {
    // Drops the mail in progress only; a client that has logged in does not have to do so again.
    smtpsession_clear(session);
    smtp_reply(session, smtp_reply_text::RSET);
}

// --- AUTH ------------------------------------------------------------------------------

std::string smtp_auth_shown(const char *arg) {
    // Makes the loggable form of an AUTH argument: "PLAIN AGJvYg==" keeps PLAIN and masks the
    // rest, while "AGJvYg==" alone is masked whole, because "=" cannot be part of a method name.
    std::string_view a(arg != nullptr ? arg : "");
    size_t sp = a.find(' ');
    std::string_view word = a.substr(0, sp);
    // A mechanism name is at most 20 letters, digits, "-" and "_"; any
    // other word may be a credential sent without one.
    bool name = !word.empty() && word.size() <= 20 &&
                word.find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                    "0123456789-_") == std::string_view::npos;
    std::string shown = name ? std::string(word) : std::string(smtp_msg::MASKED);
    // Only blanks behind the word mean nothing was sent with it, so no mask is added.
    if (sp != std::string_view::npos && a.find_first_not_of(' ', sp) != std::string_view::npos) {
        shown += ' ';
        shown += smtp_msg::MASKED;
    }
    return shown;
}

// Compares the whole text, ignoring case, so a method name with anything behind it gives 0.
int smtp_parse_auth(const char *name) {
    if (name == nullptr) return 0;
    if (strcasecmp(name, "PLAIN") == 0) return SMTP_AUTH_PLAIN;
    if (strcasecmp(name, "LOGIN") == 0) return SMTP_AUTH_LOGIN;
    if (strcasecmp(name, "CRAM-MD5") == 0) return SMTP_AUTH_CRAM;
    return 0;
}

int smtp_parse_auth_plain(const char *line, std::string *user, std::string *password) {
    // The decoded text is an identity, NUL, user, NUL, password. For "\0bob\0pw" the NULs are at 0
    // and 4, which gives user "bob" and password "pw". The identity in front is not used, and 2 is
    // returned when a NUL is missing, as with input that did not decode.
    std::string decoded = base64_decode(line != nullptr ? line : "");
    size_t first = decoded.find('\0');
    if (first == std::string::npos) return 2;
    size_t second = decoded.find('\0', first + 1);
    if (second == std::string::npos) return 2;
    *user = decoded.substr(first + 1, second - first - 1);
    *password = decoded.substr(second + 1);
    return 0;
}

namespace {

// Stands for a login that failed before any account was checked. smtp_handle_auth answers every
// nonzero result alike, so the client does not learn the cause.
constexpr int AUTH_REFUSED = 10;

// Expects arg to begin with the five letters of PLAIN, which smtp_handle_auth has checked in
// either of its branches; skipping them would otherwise run past a shorter string.
int auth_plain(smtpsession_t *s, const char *arg) {
    // Only the one-line form: the initial response follows the method.
    const char *p = arg + 5;
    while (*p == ' ') p++;
    std::string user, password;
    if (smtp_parse_auth_plain(p, &user, &password) != 0) return AUTH_REFUSED;
    return accessuser_login(s->cc, user.c_str(), password.c_str());
}

// Equal lengths and bytes, in time independent of where they differ.
bool same_secret(const std::string &a, const std::string &b) {
    // The lengths are compared first because the loop indexes both strings by the size of a.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// An empty name counts as no account, which sends the login to the gateway's users instead.
bool has_own_account(const connector_settings_t *cs) {
    return cs->authusername != nullptr && cs->authusername[0] != '\0';
}

int auth_login(smtpsession_t *s) {
    std::string user, password;
    if (auth_exchange(s, smtp_reply_text::LOGIN_USER, &user) != 0) return AUTH_REFUSED;
    if (auth_exchange(s, smtp_reply_text::LOGIN_PASSWORD, &password) != 0) return AUTH_REFUSED;
    // Decoded only after both prompts, so a user name in bad base64 does not end the dialogue
    // early; it becomes an empty name.
    user = base64_decode(user);
    password = base64_decode(password);
    const connector_settings_t *cs = settings(s);
    if (has_own_account(cs)) {
        // Only the connector's account may log in here, guarded as every
        // login is; on a connector with users it must pass as one of them.
        bool proven = user == cs->authusername &&
                      (cs->authpassword == nullptr || cs->authpassword[0] == '\0' ||
                       same_secret(password, cs->authpassword));
        return accessuser_login_own(s->cc, user.c_str(), proven ? 1 : 0, password.c_str());
    }
    return accessuser_login(s->cc, user.c_str(), password.c_str());
}

int auth_cram(smtpsession_t *s) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Random number and microseconds make each attempt's challenge different, so a digest recorded
    // from an earlier login does not fit this one. The same string must go into the digest check
    // below, unencoded.
    std::string challenge = "<" + std::to_string(ssl_random()) + "." + std::to_string(now.tv_usec) +
                            "@" + smtp_hostname() + ">";
    xlog(LOGC | XLOG_DEBUG, smtp_server_msg::CHALLENGE, "smtp_handle_auth", nameno(s->cc),
         challenge.c_str());
    std::string answer;
    if (auth_exchange(s, "334 " + base64_encode(challenge), &answer) != 0) return AUTH_REFUSED;
    answer = base64_decode(answer);
    // The answer is the user, a blank and the digest. It is split at the first blank, so a user
    // name holding one cannot log in this way.
    size_t sp = answer.find(' ');
    if (sp == std::string::npos) return 3;
    std::string user = answer.substr(0, sp);
    std::string digest = answer.substr(sp + 1);
    const connector_settings_t *cs = settings(s);
    if (has_own_account(cs) && user == cs->authusername) {
        // The connector's own account: its secret is XAUTHPASSWORD, and no
        // user record stands behind it.
        const login_proof_t proof{nullptr, 0, challenge.c_str(), digest.c_str()};
        // Without a configured secret proven stays 0; the digest is then not checked at all.
        int proven = cs->authpassword != nullptr && login_proof_digest_ok(&proof, cs->authpassword);
        // CRAM-MD5 never carries the password itself, so there is none to pass on, unlike in
        // auth_login.
        return accessuser_login_own(s->cc, user.c_str(), proven, nullptr);
    }
    // A gateway user: the one login every protocol goes through (password
    // forms, certificate, sessions, addresses, lock-out).
    return accessuser_login_challenge(s->cc, user.c_str(), challenge.c_str(), digest.c_str());
}

}  // namespace

int smtp_handle_auth(connectorchild_t *cc, const char *line, smtpsession_t *session) {
    (void)cc;
    // The line is what follows "AUTH ". Whatever the outcome, the client has been answered on
    // return: 0 after a login, -1 otherwise.
    const connector_settings_t *cs = settings(session);
    int configured = xauth_method(cs);
    int method = 0;
    if (configured != 0) {
        // With a method configured, the client must name that one; others are refused before any
        // credentials are asked for.
        if (!starts_with(line, cs->xauth)) {
            // A client may repeat this without end: summarised per session.
            cc_xlog_repeated(session->cc, 0, LOGC | XLOG_WARNING, smtp_server_msg::AUTH_MISMATCH,
                             "smtp_handle_auth", nameno(session->cc), smtp_auth_shown(line).c_str(),
                             cs->xauth);
            smtp_reply(session, smtp_reply_text::AUTH_UNSUPPORTED);
            return -1;
        }
        method = configured;
    } else if (starts_with(line, "PLAIN")) {
        method = SMTP_AUTH_PLAIN;
    } else {
        // The whole rest of the line has to be the method name here, so LOGIN and CRAM-MD5 are
        // taken only without an initial response.
        method = smtp_parse_auth(line);
        if (method == SMTP_AUTH_PLAIN) method = 0;
    }
    int rc = AUTH_REFUSED;
    switch (method) {
        case SMTP_AUTH_PLAIN:
            rc = auth_plain(session, line);
            break;
        case SMTP_AUTH_LOGIN:
            rc = auth_login(session);
            break;
        case SMTP_AUTH_CRAM:
            rc = auth_cram(session);
            break;
        default:
            smtp_reply(session, smtp_reply_text::AUTH_UNSUPPORTED);
            return -1;
    }
    if (rc != 0) {
        smtp_reply(session, smtp_reply_text::AUTH_FAILED);
        return -1;
    }
    // Opens the login gate in dispatch. smtpsession_clear does not reset it, so it holds for later
    // mails on the connection.
    session->seenauth = 1;
    smtp_reply(session, smtp_reply_text::AUTH_OK);
    return 0;
}

// --- addresses -------------------------------------------------------------------------

bool smtp_puny_decode_part(const std::string &label, std::string *out) {
    // Expects a label that starts with the four characters "xn--", and decodes what follows:
    // "xn--bcher-kva" becomes "bücher" in UTF-8.
    std::string body = label.substr(4);
    // Each decoded character uses up at least one input character, so the label's length is room
    // enough. n goes in as that capacity and comes back as the number of code points.
    std::vector<punycode_uint> cps(label.size() + 1);
    punycode_uint n = static_cast<punycode_uint>(label.size());
    if (punycode_decode(static_cast<punycode_uint>(body.size()), body.data(), &n, cps.data(),
                        nullptr) != punycode_success)
        return false;
    out->clear();
    for (punycode_uint i = 0; i < n; i++) append_utf8(out, cps[i]);
    return true;
}

std::string smtp_puny_decode(const std::string &address) {
    // Only the domain is decoded; the part before the "@" is copied as it is, and text without an
    // "@" is returned unchanged.
    size_t at = address.find('@');
    if (at == std::string::npos) return address;
    std::string r = address.substr(0, at + 1);
    std::string domain = address.substr(at + 1);
    size_t start = 0;
    for (;;) {
        size_t dot = domain.find('.', start);
        std::string label =
            domain.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // At least one character must follow the prefix, so a bare "xn--" is copied like an
        // ordinary label.
        if (label.size() >= 5 && strncasecmp(label.c_str(), "xn--", 4) == 0) {
            std::string decoded;
            if (smtp_puny_decode_part(label, &decoded)) r += decoded;
        } else {
            r += label;
        }
        if (dot == std::string::npos) break;
        r += '.';
        start = dot + 1;
    }
    return r;
}

int smtp_addrparse(smtpsession_t *session, const char *line, address_t *address) {
    const char *lt = strchr(line, '<');
    if (lt == nullptr) return -1;
    const char *p = lt + 1;
    while (*p == ' ') p++;
    const char *gt = strchr(p, '>');
    if (gt == nullptr) return -1;
    std::string addr(p, static_cast<size_t>(gt - p));
    while (!addr.empty() && addr.back() == ' ') addr.pop_back();
    addr = smtp_puny_decode(addr);
    vbuf_init(&address->formatted);
    vbuf_append2(&address->formatted, addr.data(), static_cast<int>(addr.size()));
    const char *q = gt + 1;
    // Takes one blank-separated parameter per pass. Trailing blanks give an empty parameter at the
    // end of the string, which is skipped and ends the loop.
    while (*q != '\0') {
        while (*q == ' ') q++;
        const char *end = strchr(q, ' ');
        std::string param(q, end != nullptr ? static_cast<size_t>(end - q) : strlen(q));
        q += param.size();
        size_t eq = param.find('=');
        // Parameters without a value, such as SMTPUTF8, are passed over, as are names that none of
        // the branches below knows; neither is an error.
        if (eq == std::string::npos) continue;
        std::string name = upper(param.substr(0, eq));
        std::string value = param.substr(eq + 1);
        if (name == "RET") {
            session->ret = value;
        } else if (name == "ENVID") {
            session->envid = value;
        } else if (name == "NOTIFY") {
            // NOTIFY=NEVER gives 0 and NOTIFY=SUCCESS,FAILURE gives 1.
            address->dlr =
                strncasecmp("NEVER", value.c_str(), value.size()) == 0 && value.size() <= 5 ? 0 : 1;
        } else if (name == "ORCPT") {
            vbuf_init(&address->orig);
            vbuf_append2(&address->orig, value.data(), static_cast<int>(value.size()));
        } else if (name == "SIZE") {
            session->approx_size = strtoul(value.c_str(), nullptr, 0);
        }
    }
    return 0;
}

int smtp_islocal(const connector_settings_t *cs, const char *address) {
    // Without a LOCALDOMAINS list nothing is local, not even an address without a domain.
    if (cs == nullptr || cs->localdomains == nullptr) return 0;
    const char *at = strchr(address, '@');
    // With a list, an address without an "@" counts as local, and that includes an empty one.
    if (at == nullptr) return 1;
    for (int i = 0; i < pbuf_size(cs->localdomains); i++) {
        const char *d = static_cast<const char *>(pbuf_getat(cs->localdomains, i));
        // The whole domain has to match: an entry "example.com" does not cover "mail.example.com".
        if (d != nullptr && strcmp(at + 1, d) == 0) return 1;
    }
    return 0;
}

// --- MAIL and RCPT ---------------------------------------------------------------------

int smtp_handle_mail(smtpsession_t *session, const char *line) {
    const connector_settings_t *cs = settings(session);
    // Checked before anything is parsed or allocated, so a full queue turns the mail away at its
    // first command.
    if (connectors_totalqueuesizeexceeded(session->cc->connector, session->ct) != 0) {
        smtp_reply(session, smtp_reply_text::SERVERBUSY);
        return -1;
    }
    if (session->from != nullptr) {
        smtp_reply(session, smtp_reply_text::DUPMAIL);
        return -1;
    }
    address_t *from = address_create();
    if (smtp_addrparse(session, line, from) != 0) {
        address_free(from);
        smtp_reply(session, smtp_reply_text::SYNTAX);
        return -1;
    }
    // An empty sender, "<>", gets the connector's default source address if there is one. This
    // must come before the local check and the formatting, which work on the final address.
    if (from->formatted.len == 0) {
        const char *def = qsp_oh_get(&cs->oh_default, QSP_KW_SOURCEADDR);
        if (def != nullptr) vbuf_append(&from->formatted, def);
    }
    session->fromlocal = smtp_islocal(cs, vbuf_notnull(&from->formatted));
    // A sender in a local domain is believed only from an address in LOCALIPS; from elsewhere it
    // is refused.
    bool refused = session->fromlocal != 0 && !from_localip(session);
    if (!refused &&
        connector_formatsource(session->cc, &from->formatted, cs->default_msgtype, nullptr) != 0)
        refused = true;
    if (refused) {
        address_free(from);
        // fromlocal was set before the decision and is what smtp_handle_rcpt goes by, so a refused
        // sender must not leave it behind.
        session->fromlocal = 0;
        smtp_reply(session, smtp_reply_text::DENIED);
        return -1;
    }
    // Set only after every check has passed: a non-null from is what allows RCPT and makes a
    // second MAIL a duplicate.
    session->from = from;
    smtp_reply(session, smtp_reply_text::OK);
    return 0;
}

int smtp_handle_rcpt(smtpsession_t *session, const char *line) {
    const connector_settings_t *cs = settings(session);
    if (session->from == nullptr) {
        smtp_reply(session, smtp_reply_text::NEED_MAIL);
        return -1;
    }
    // Tested before the address is created, so there is nothing to free on this path.
    if (session->recipients.size() >= static_cast<size_t>(SMTP_RECIPIENTS_MAX)) {
        smtp_reply(session, smtp_reply_text::TOO_MANY_RECIPIENTS);
        return -1;
    }
    address_t *to = address_create();
    if (smtp_addrparse(session, line, to) != 0) {
        address_free(to);
        smtp_reply(session, smtp_reply_text::SYNTAX);
        return -1;
    }
    bool refused = cs->localdomains != nullptr && session->fromlocal == 0 &&
                   smtp_islocal(cs, vbuf_notnull(&to->formatted)) == 0;
    if (!refused && connector_formatdest(session->cc, &to->formatted, cs->default_msgtype) != 0)
        refused = true;
    if (refused) {
        address_free(to);
        smtp_reply(session, smtp_reply_text::DENIED);
        return -1;
    }
    // Every recipient becomes an entry of its own: one that does not fit
    // in the total queue size is refused for now, the mail goes on for the
    // others.
    intake_admission_scope admission;
    if (connectors_totalqueuesizeexceeded(session->cc->connector, session->ct) != 0) {
        address_free(to);
        smtp_reply(session, smtp_reply_text::SERVERBUSY);
        return -1;
    }
    // The admission now belongs to the session and is given back by smtpsession_clear, so it has
    // to be counted before the recipient's turn is over.
    session->admitted += admission.keep();
    smtpsession_addto(session, to);
    smtp_reply(session, smtp_reply_text::OK);
    return 0;
}

// --- the loop --------------------------------------------------------------------------

namespace {

// STARTTLS: the reply, then the server side of TLS. False when the
// connection has to go.
bool start_tls(smtpsession_t *s) {
    const connector_settings_t *cs = settings(s);
    // Must go out in plain text before the handshake, since the client begins TLS only after
    // reading it.
    smtp_reply(s, smtp_reply_text::TLS_READY);
    s->tls = 1;
    // Bytes the client sent behind STARTTLS would be taken as if they came
    // through TLS: a client that pipelines them loses the connection.
    s->pending.clear();
    vbuf_t version;
    vbuf_init0(&version);
    // A connector without sslinfo is treated like a failed handshake. The client has already been
    // told to start TLS by then, so the connection cannot go on in plain text.
    bool ok = cs->sslinfo != nullptr && fd_ssl_new(s->cc->FD, cs->sslinfo, 0, nullptr, &version,
                                                   connector_shouldterminate, s->cc) == 1;
    vbuf_freeptr(&version);
    if (!ok) {
        xlog(LOGC | XLOG_ERROR, smtp_server_msg::TLS_FAILED, "smtp_server", nameno(s->cc));
        cc_setflags(s->cc, CC_END_READER);
        return false;
    }
    // A new TLS session starts without the envelope of the plain one.
    smtpsession_clear(s);
    return true;
}

// One command: false ends the session.
bool dispatch(smtpsession_t *s, const char *line) {
    // The order of the tests is the access rule. Greetings, NOOP, RSET, HELP and QUIT are open to
    // everyone, then comes the TLS gate, then the login gate, and the mail commands last. A
    // command moved above a gate is no longer covered by it.
    const connector_settings_t *cs = settings(s);
    // A greeting without the client's name is answered too.
    if (is_command(line, "EHLO")) {
        s->approx_size = 0;
        // is_command has made sure that the fifth character is a blank or the end, so line + 5 is
        // used only when there is a blank to skip.
        smtp_handle_ehlo(s, line[4] != '\0' ? line + 5 : "");
        return true;
    }
    if (is_command(line, "HELO")) {
        s->approx_size = 0;
        smtp_handle_helo(s, line[4] != '\0' ? line + 5 : "");
        return true;
    }
    // A reply that cannot be written ends the session; the same holds for the other branches that
    // compare smtp_reply with 0.
    if (is_command(line, "NOOP")) return smtp_reply(s, smtp_reply_text::OK) == 0;
    if (is_command(line, "RSET")) {
        smtp_handle_rset(s);
        return true;
    }
    if (is_command(line, "HELP")) return smtp_reply(s, smtp_reply_text::HELP) == 0;
    if (is_command(line, "QUIT")) {
        smtp_reply(s, smtp_reply_text::QUIT);
        return false;
    }
    // With tls at 1 the client may choose STARTTLS or go on in plain text; from 2 on everything
    // below is refused until TLS is up.
    if (cs->tls > 0 && s->tls == 0) {
        if (is_command(line, "STARTTLS")) return start_tls(s);
        if (cs->tls >= 2) return smtp_reply(s, smtp_reply_text::TLS_REQUIRED) == 0;
    }
    if (has_xauth(cs) && s->seenauth == 0) {
        if (starts_with(line, "AUTH ")) {
            // The result is ignored on purpose of the flow here: a failed login has been answered
            // and the client may try again on the same connection.
            smtp_handle_auth(s->cc, line + 5, s);
            return true;
        }
        return smtp_reply(s, smtp_reply_text::AUTH_REQUIRED) == 0;
    }
    if (starts_with(line, "MAIL ")) {
        smtp_handle_mail(s, line + 5);
        return true;
    }
    if (starts_with(line, "RCPT ")) {
        smtp_handle_rcpt(s, line + 5);
        return true;
    }
    if (is_command(line, "DATA")) {
        int rc = smtp_handle_data(s);
        // The user of an AUTH stays for the connection; only the envelope goes.
        smtpsession_clear(s);
        // A nonzero result from DATA closes the connection, unlike a refused MAIL or RCPT, after
        // which the client may continue.
        return rc == 0;
    }
    if (is_command(line, "VRFY")) return smtp_reply(s, smtp_reply_text::VRFY) == 0;
    return smtp_reply(s, smtp_reply_text::CMD) == 0;
}

// The command words dispatch knows.
constexpr const char *COMMANDS[] = {"EHLO",     "HELO", "NOOP", "RSET", "HELP", "QUIT",
                                    "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "VRFY"};

// Used for the log, not for dispatching. A command added to dispatch but not to COMMANDS would be
// logged as the mask when it follows an AUTH line.
bool is_known_command(const char *line) {
    for (const char *word : COMMANDS)
        if (is_command(line, word)) return true;
    return false;
}

}  // namespace

std::string smtp_shown_line(const std::string &line, bool *after_auth) {
    // Any blanks before or after the word: a client's odd AUTH line still
    // hides what follows it, though dispatch does not take it for one.
    const size_t word = std::min(line.find_first_not_of(" \t"), line.size());
    const char *p = line.c_str() + word;
    if (strncasecmp(p, "AUTH", 4) == 0 && (p[4] == '\0' || p[4] == ' ' || p[4] == '\t')) {
        *after_auth = true;
        // Keeps the line up to and including the separator and masks the rest as needed: for "
        // AUTH PLAIN AGJv" word is 2, the first 7 characters stay, and PLAIN is followed by the
        // mask.
        return p[4] != '\0' ? line.substr(0, word + 5) + smtp_auth_shown(p + 5) : line;
    }
    if (is_known_command(line.c_str())) {
        *after_auth = false;
        return line;
    }
    // A client that does not wait for the answer to its AUTH sends its
    // credentials anyway; when the AUTH was refused they arrive here.
    return *after_auth ? std::string(smtp_msg::MASKED) : line;
}

void smtp_server(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    xlog(LOGC | XLOG_DEBUG2, smtp_server_msg::ENTER, "smtp_server", nameno(cc));
    smtpsession_t s;
    smtpsession_init(&s, ct);
    bool after_auth = false;
    std::string greeting = "220 " + smtp_hostname() + " ESMTP";
    // If the greeting cannot be sent, the loop is skipped but the session is still destroyed
    // below.
    if (smtp_reply(&s, greeting.c_str()) == 0) {
        for (;;) {
            int dobreak = 0;
            int docontinue = 0;
            // Runs before each read and decides whether the loop ends, starts over or goes on to
            // the client.
            ct_update_for_incoming(ct, &dobreak, &docontinue);
            if (dobreak != 0) break;
            if (docontinue != 0) continue;
            deadline_t d;
            // A short wait per pass brings the loop back to ct_update_for_incoming even when the
            // client is silent.
            deadline_ms(smtp_server_timing.slice_ms, &d);
            std::string line;
            int rc = smtp_server_readline(&s, &line, &d);
            if (rc == -2) break;
            // No full line within the slice is normal; what did arrive stays in the session for
            // the next pass.
            if (rc == 0) continue;
            // Set for a complete line, an overlong one included, but not for a slice that brought
            // none, so half a line does not count as activity.
            cc->lastop = ct->now.monotonic.tv_sec;
            if (rc == -3) {
                cc_xlog_repeated(cc, 0, LOGC | XLOG_WARNING, smtp_server_msg::LINE_TOO_LONG,
                                 "smtp_server", nameno(cc));
                if (smtp_reply(&s, smtp_reply_text::LINE_TOO_LONG) != 0) break;
                continue;
            }
            // Made before dispatch and used for both the dump and the profiling text below; line
            // itself may hold credentials and goes to dispatch only.
            const std::string shown = smtp_shown_line(line, &after_auth);
            smtp_pdudumpraw(cc, shown.data(), static_cast<int>(shown.size()), 1);
            // The commands that take time (a login, a handshake, a mail)
            // are timed; an AUTH line shows no credentials.
            const bool timed =
                profiling_is_enabled() != 0 &&
                (starts_with(line.c_str(), "AUTH ") || is_command(line.c_str(), "STARTTLS") ||
                 is_command(line.c_str(), "DATA"));
            profiling_t prof;
            // Done even when the command is not timed, because the release at the end of the pass
            // is unconditional.
            profiling_init(&prof);
            if (timed) profiling_start(&prof);
            const bool more = dispatch(&s, line.c_str());
            if (timed) {
                std::string op = std::string(smtp_msg::PROFILE_INCOMING) + shown +
                                 smtp_msg::PROFILE_ON + nameno(cc);
                vbuf_t text;
                vbuf_init0(&text);
                vbuf_append2(&text, op.data(), static_cast<int>(op.size()));
                profiling_complete(&prof, &text);
                vbuf_freeptr(&text);
            }
            profiling_release(&prof);
            if (!more) break;
        }
    }
    // Reached on every way out, so a client that drops off in the middle of a mail still has its
    // addresses freed and its queue admissions given back.
    smtpsession_destroy(&s);
    xlog(LOGC | XLOG_DEBUG2, smtp_server_msg::EXIT, "smtp_server", nameno(cc));
}

// --- the driver ------------------------------------------------------------------------

int smtp_server_install(connector_settings_t *draft) {
    // The general SMTP setup runs first, and its failure stops the installation. Connectors of
    // other types keep what it set up and get no serving function.
    if (smtp_install(draft) != 0) return -1;
    if (draft->type != CONNECTOR_TYPE_INCOMING) return 0;
    draft->hooks.func_serve = smtp_server;
    // Settings that leave the door open are allowed, but said once per load.
    if (draft->localdomains == nullptr && !has_xauth(draft))
        xlog(LOGC | XLOG_WARNING, smtp_server_msg::OPEN_RELAY, "smtp_server_install");
    if (draft->localips == nullptr && !has_xauth(draft))
        xlog(LOGC | XLOG_WARNING, smtp_server_msg::DSN_IGNORED, "smtp_server_install");
    return 0;
}

void smtp_server_register(void) {
    // Has to run before SMTP connectors are loaded, so that their settings are passed to
    // smtp_server_install.
    connector_driver_register(CONNPROTO_SMTP, smtp_server_install);
}
