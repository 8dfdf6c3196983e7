// client: the SMTP client connector (see client.h).
#include "smtp/client.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "config/status.h"
#include "core/connector/connector.h"
#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "core/load/connload.h"
#include "core/connector/connplugin.h"
#include "core/connector/connaddr.h"
#include "core/receipt/dlr.h"
#include "core/connector/pdulog.h"
#include "core/queue/queues.h"
#include "core/send/retry.h"
#include "core/route/trafficcc.h"
#include "foundation/charset.h"
#include "foundation/dns.h"
#include "foundation/io.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/md5.h"
#include "foundation/ssl.h"
#include "foundation/strutil.h"
#include "foundation/timeutil.h"
#include "message/mimemail.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "sessions/sessions.h"
#include "smtp/compose.h"
#include "smtp/server.h"

extern "C" {
// These waits are read at each use, so a changed value counts from the next reply or failure on:
// reply_ms bounds the answer to an ordinary command, data_reply_ms the answer to a whole mail,
// hold_secs the rest after a 4xx status.
smtp_timing_t smtp_timing = {30000, 300000, 300};
}

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr int CODE_TLS = 454;

const char *nameno(connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// Copies by length rather than up to the first NUL, so a value with embedded zero bytes keeps its
// full size.
std::string text_of(const vbuf_t &v) {
    return std::string(vbuf_tostring(&v), vbuf_length(&v));
}

// Owns one vbuf for a scope, so the many early returns of the login and send functions release it
// without code of their own. Copying is deleted because two holders would free the same buffer.
struct vbuf_holder {
    vbuf_t v;
    vbuf_holder() { vbuf_init0(&v); }
    ~vbuf_holder() { vbuf_freeptr(&v); }
    vbuf_holder(const vbuf_holder &) = delete;
    vbuf_holder &operator=(const vbuf_holder &) = delete;
    // Lets a holder stand where a function wants a vbuf_t to append to. The address of the holder
    // itself is therefore not to be had with &; code that only reads uses &x.v.
    vbuf_t *operator&() { return &v; }
    std::string str() const { return text_of(v); }
    // Cuts the content at its start, so the next append begins an empty value.
    void clear() { vbuf_truncateat(&v, v.ptr); }
};

// Splits milliseconds into the seconds and microseconds deadline_init_usecs takes: 1500 becomes 1
// and 500000.
void deadline_ms(int ms, deadline_t *d) {
    deadline_init_usecs(ms / 1000, (ms % 1000) * 1000, d);
}

// Reads one reply with the command deadline: 0 when it has the wanted code.
int expect(connectorchild_t *cc, int wanted, int *code, vbuf_t *text = nullptr) {
    // The code is left in *code whether or not it is the wanted one, so the caller can log it or
    // hand it on as the status of the failure. code must not be null here, because it is read
    // right after the call.
    smtp_readcmd(cc, code, text);
    return *code == wanted ? 0 : -1;
}

int write_line(connectorchild_t *cc, const std::string &line) {
    return smtp_write(cc, line.data(), static_cast<int>(line.size()));
}

bool is_up(connectorthread_t *ct) {
    // Asks the instance for its state now, not the copy in ct->state, which is only as fresh as
    // the last ct_update.
    return connector_state_bound_or_connected(cc_getstate(ct->cc)) != 0;
}

// A mail server's idle time-out ends the connection the instance kept, not
// the instance's turn at the domain it serves: the domain's session slot
// stays with the instance for the mail it took, which goes out on a new
// connection, and neither the domain nor its address counts as failing.
void drop_ended_connection(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    // The domain is taken off the instance before the drop and put back after it, so closing the
    // connection finds no domain session to release. Without the exchange the mail just taken
    // would lose the slot it was taken under.
    domaininfo_t *domain = std::exchange(cc->domaininfo, nullptr);
    ct_drop_closed_connection(ct);
    cc->domaininfo = domain;
}

// The connection is not encrypted although the connector asked for TLS
// when offered: a password must not cross it in a reversible form.
bool stripped_tls(connectorchild_t *cc, const connector_settings_t *cs) {
    return cs->tls == 1 && (cc->FD == nullptr || cc->FD->ssl == nullptr);
}

const char *method_name(int type) {
    switch (type) {
        case SMTP_CAP_AUTH_PLAIN:
            return "PLAIN";
        case SMTP_CAP_AUTH_LOGIN:
            return "LOGIN";
        case SMTP_CAP_AUTH_CRAM:
            return "CRAM-MD5";
        default:
            return "";
    }
}

// Writes an authentication step whose content is secret: the PDU log
// and the debug lines show the mask.
int write_secret(connectorchild_t *cc, const std::string &shown, const std::string &line) {
    // Two texts go two ways: shown to the log, line to the socket. smtp_write would log exactly
    // what it sends, so a credential step must come through here.
    smtp_pdudumpraw(cc, shown.data(), static_cast<int>(shown.size()), 0);
    return fd_write(cc->FD, line.data(), static_cast<int>(line.size())) == 0 ? 0 : -1;
}

std::string base64(const std::string &s) {
    vbuf_holder out;
    // The encoding has to stay on one line, since a line break inside it would end the SMTP
    // command early.
    xsto64_nobreak(s.data(), static_cast<int>(s.size()), &out);
    return out.str();
}

// The first n bytes of a digest in lower-case hex.
std::string hex_of(const unsigned char *bytes, int n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < n; i++) {
        // High half first, so the byte 0x0A becomes "0a" and n bytes always give 2n characters.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

}  // namespace

// Builds the envelope id a mail is sent with: "QE", the entry's id, a dot and a keyed tag over
// that id, so entry 42 gives "QE42." and SMTP_ENVID_TAG_LEN hex digits. Within one process the
// same entry yields the same id on each call, which smtp_send relies on: it calls this once for
// MAIL FROM and again for the key of the delivery record.
std::string smtp_envid(const QE *qe) {
    // Made once per process: the tag only has to be one no client can
    // compute, and a record keeps the whole id it was sent with.
    static const uint64_t secret[2] = {ssl_random(), ssl_random()};
    const char *id = qe_id_s(qe);
    unsigned char mac[16];
    hmac_md5(id, static_cast<int>(strlen(id)), secret, static_cast<int>(sizeof secret), mac);
    // Each byte gives two digits, hence the division by two. The tag length must be even and at
    // most 32, because the digest has 16 bytes.
    return std::string("QE") + id + "." + hex_of(mac, SMTP_ENVID_TAG_LEN / 2);
}

extern "C" {

// --- the driver ---------------------------------------------------------------------

int smtp_install(connector_settings_t *draft) {
    if (draft == nullptr) return -1;
    // The hooks go into a settings draft, so an instance reaches smtp_update_retries, smtp_logout
    // and smtp_serve through the settings and not by name.
    draft->hooks.func_update_retries = smtp_update_retries;
    draft->hooks.func_logout = smtp_logout;
    // The receiving side has a serving loop of its own.
    if (draft->type == CONNECTOR_TYPE_OUTGOING) draft->hooks.func_serve = smtp_serve;
    return 0;
}

// Does the same installation for a connector at hand, on the draft of its settings; smtp_register
// instead leaves smtp_install with the core as the driver of the SMTP protocol.
int smtp_func_setup(connector_t *connector) {
    if (connector == nullptr) return -1;
    return smtp_install(connector_settings_draft(connector));
}

void smtp_register(void) {
    connector_driver_register(CONNPROTO_SMTP, smtp_install);
}

// --- logging ------------------------------------------------------------------------

void smtp_pdudumpraw(connectorchild_t *cc, const char *text, int len, int incoming) {
    if (cc == nullptr || cc->connector == nullptr || text == nullptr) return;
    int mask = connector_logpdu(cc);
    // Leaves before any copying or masking is done when the connector logs no PDUs.
    if (mask == 0) return;
    // A negative length means the text is NUL-terminated.
    if (len < 0) len = static_cast<int>(strlen(text));
    // Commands are logged without their line end.
    if (!incoming && len >= 2 && text[len - 2] == '\r' && text[len - 1] == '\n') len -= 2;
    std::string shown(text, len);
    if (!incoming) {
        // "AUTH <method>" stays; what follows it is a credential. The
        // server side has shown its lines already.
        bool after_auth = false;
        shown = smtp_shown_line(shown, &after_auth);
    }
    connector_t *c = cc->connector;
    // The two log targets are independent bits, and both receive the masked text in shown, never
    // the raw argument.
    if ((mask & CONNECTOR_LOGPDU_FILE) != 0)
        xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, XLOG_PDU + XLOG_INFO,
                 smtp_msg::PDU_LINE, nameno(cc), incoming ? smtp_msg::READ : smtp_msg::WRITE,
                 shown.c_str());
    if ((mask & CONNECTOR_LOGPDU_DB) != 0) {
        vbuf_holder op, pdu;
        vbuf_append(&op, incoming ? smtp_msg::READ : smtp_msg::WRITE);
        vbuf_append2(&pdu, shown.data(), static_cast<int>(shown.size()));
        connector_logpdu_db(cc, incoming, -1, -1, &op, &pdu);
    }
}

// --- reading and writing --------------------------------------------------------------

void smtp_parse_capability(connectorchild_t *cc, const char *text, int dsn) {
    // Takes the text of one 250 line without its code and records what it announces as bits in
    // cc->authprotocols, or the limit in cc->max_message_size. Bits are only added here; smtp_helo
    // clears them before each greeting. An unknown keyword changes nothing.
    if (cc == nullptr || text == nullptr) return;
    // Both "AUTH PLAIN LOGIN" and the form "AUTH=PLAIN LOGIN" are taken. The fifth character must
    // be the separator, which also makes text + 5 a valid start of the list.
    if (strncasecmp(text, "AUTH", 4) == 0 && (text[4] == ' ' || text[4] == '=')) {
        std::string list = text + 5;
        size_t at = 0;
        // Walks the list word by word: for "LOGIN CRAM-MD5" the first round takes 0 to 5 and goes
        // on at 6, the second finds no further space and takes the rest. Two spaces in a row give
        // an empty word, which matches no method.
        while (at < list.size()) {
            size_t end = list.find(' ', at);
            if (end == std::string::npos) end = list.size();
            std::string m = list.substr(at, end - at);
            if (strcasecmp(m.c_str(), "PLAIN") == 0) cc->authprotocols |= SMTP_CAP_AUTH_PLAIN;
            if (strcasecmp(m.c_str(), "LOGIN") == 0) cc->authprotocols |= SMTP_CAP_AUTH_LOGIN;
            if (strcasecmp(m.c_str(), "CRAM-MD5") == 0) cc->authprotocols |= SMTP_CAP_AUTH_CRAM;
            at = end + 1;
        }
    } else if (strcasecmp(text, "STARTTLS") == 0) {
        cc->authprotocols |= SMTP_CAP_STARTTLS;
    } else if (strcasecmp(text, "SMTPUTF8") == 0) {
        cc->authprotocols |= SMTP_CAP_SMTPUTF8;
    } else if (strcasecmp(text, "ENHANCEDSTATUSCODES") == 0) {
        cc->authprotocols |= SMTP_CAP_ENHANCEDSTATUSCODES;
    } else if (dsn != 0 && strcasecmp(text, "DSN") == 0) {
        cc->authprotocols |= SMTP_CAP_DSN;
    } else if (strncasecmp(text, "SIZE ", 5) == 0) {
        // strtoull reports overflow only through errno, so it is cleared first; otherwise an
        // earlier error would void a good limit.
        errno = 0;
        char *end = nullptr;
        unsigned long long n = strtoull(text + 5, &end, 0);
        // A negative or unreadable limit is no limit; one beyond what a
        // mail can have is none either.
        if (errno != 0 || end == text + 5 || strchr(text + 5, '-') != nullptr) n = 0;
        // The mail's length is handled as an int, so a larger limit could never be exceeded. Zero
        // stands for no limit in smtp_send.
        if (n > 0x7FFFFFFFULL) n = 0;
        cc->max_message_size = static_cast<size_t>(n);
    }
}

// Reads one whole reply, which may span several lines, under a single deadline for all of them.
// Lines with a '-' after the code are continuations: "250-SIZE 1000" records the limit and reads
// on, "250 DSN" ends the reply. Only the last line's text reaches *text. A line that does not
// begin with three digits gives code 0.
int smtp_readcmdt(connectorchild_t *cc, int *code, vbuf_t *text, deadline_t *deadline) {
    int dummy = 0;
    if (code == nullptr) code = &dummy;
    *code = -1;
    // The caller's buffer is emptied first, so it never shows the text of an earlier reply.
    if (text != nullptr) vbuf_truncateat(text, text->ptr);
    if (cc == nullptr || cc->FD == nullptr) return -1;
    // Whether DSN may be used is the connector's own choice: without its flag the server's offer
    // is not recorded, and smtp_mail and smtp_rcpt then leave the DSN parameters out.
    const int dsn =
        cc->connector != nullptr && (connector_getflags(cc->connector, 0) & SMTP_F0_DSN) != 0;
    vbuf_holder line;
    for (;;) {
        int r = fd_read_vbuf(cc->FD, &line, deadline);
        if (r < 0) return r;
        const char *l = vbuf_tostring(&line.v);
        smtp_pdudumpraw(cc, l, r, 1);
        if (r >= 3 && l[0] >= '0' && l[0] <= '9' && l[1] >= '0' && l[1] <= '9' && l[2] >= '0' &&
            l[2] <= '9')
            *code = (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
        else
            *code = 0;
        // A line of fewer than four characters has no separator and no text, so it ends the reply:
        // a bare "250" still counts as code 250.
        if (r < 4) break;
        if (*code == 250) smtp_parse_capability(cc, l + 4, dsn);
        if (l[3] != '-') {
            if (text != nullptr) vbuf_append2(text, l + 4, r - 4);
            break;
        }
    }
    // A completed reply counts as activity on the connection, in seconds of the timing clock.
    cc->lastop = get_timing_secs(nullptr);
    return 0;
}

// The deadline starts with the call, so each command gets the full reply_ms for its answer.
int smtp_readcmd(connectorchild_t *cc, int *code, vbuf_t *text) {
    deadline_t d;
    deadline_ms(smtp_timing.reply_ms, &d);
    return smtp_readcmdt(cc, code, text, &d);
}

int smtp_write(connectorchild_t *cc, const char *text, int len) {
    if (cc == nullptr || cc->FD == nullptr || text == nullptr) return -1;
    if (len < 0) len = static_cast<int>(strlen(text));
    // Logged before the write, so the log also shows a command whose write then failed.
    smtp_pdudumpraw(cc, text, len, 0);
    return fd_write(cc->FD, text, len) == 0 ? 0 : -1;
}

int smtp_write_vbuf(connectorchild_t *cc, const vbuf_t *buffer) {
    if (buffer == nullptr) return -1;
    return smtp_write(cc, vbuf_tostring(buffer), vbuf_length(buffer));
}

// Says QUIT and waits for the answer, at most the ordinary reply time, but closes nothing:
// smtp_serve calls connector_disconnect itself where the connection has to go. The server's answer
// makes no difference to the result.
int smtp_logout(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    // When QUIT could not be written there is no answer to wait for, and the reply time is saved.
    if (smtp_write(cc, "QUIT\r\n", 6) == 0) {
        int code = 0;
        smtp_readcmd(cc, &code, nullptr);
    }
    return 0;
}

// --- login --------------------------------------------------------------------------

void smtp_get_username_password(connector_t *connector, vbuf_t *user, vbuf_t *password) {
    // Appends the login data to the two buffers, either of which may be null. A value that is
    // configured nowhere leaves its buffer as it was; the callers pass empty ones and test the
    // length of the user name.
    if (connector == nullptr) return;
    connector_settings_ref cs(connector);
    if (!cs) return;
    const char *u = cs->authusername;
    const char *p = cs->authpassword;
    if (u == nullptr) u = connector_option_get(connector, QSP_KW_USERNAME);
    // The password option is used only when the user name does not come from the settings either.
    // A configured authusername without authpassword thus gives an empty password, not one that
    // belongs to the option's user.
    if (p == nullptr && cs->authusername == nullptr)
        p = connector_option_get(connector, QSP_KW_PASSWORD);
    if (user != nullptr && u != nullptr) vbuf_append(user, u);
    if (password != nullptr && p != nullptr) vbuf_append(password, p);
}

// Greets the server with EHLO and falls back to HELO when EHLO is refused. smtp_login calls it
// once after the greeting and once more after the TLS handshake. cc must not be null.
int smtp_helo(connectorchild_t *cc, int *code, const char *domain) {
    int dummy = 0;
    if (code == nullptr) code = &dummy;
    // What an earlier greeting announced is forgotten, because after STARTTLS only the offers made
    // over the encrypted connection count.
    cc->authprotocols = 0;
    cc->max_message_size = 0;
    const std::string d = domain != nullptr ? domain : SMTP_DEFAULT_DOMAIN;
    if (write_line(cc, "EHLO " + d + "\r\n") != 0) {
        *code = -1;
        return -1;
    }
    if (expect(cc, 250, code) == 0) return 0;
    bool strict = false;
    {
        connector_settings_ref cs(cc->connector);
        // HELO brings no list of extensions, so neither STARTTLS nor AUTH could be found after it.
        // A connector that wants either one fails here instead of going on without it.
        strict = cs && (cs->xauth != nullptr || cs->tls > 0);
    }
    // A negative code means no reply was read, and a HELO on such a connection would only wait out
    // another reply time.
    if (strict || *code < 0) {
        xlog(LOGC | XLOG_ERROR, smtp_msg::EHLO_FAILED, "smtp_helo", nameno(cc), *code);
        return -1;
    }
    if (write_line(cc, "HELO " + d + "\r\n") != 0) {
        *code = -1;
        return -1;
    }
    if (expect(cc, 250, code) == 0) return 0;
    xlog(LOGC | XLOG_ERROR, smtp_msg::HELO_FAILED, "smtp_helo", nameno(cc), *code);
    return -1;
}

// Picks the one method smtp_login will use, as a single SMTP_CAP_AUTH bit, from what the server
// announced and what xauth allows. 0 means no method can be used; with xauth set, smtp_login
// treats that as a failed login.
int smtp_get_authtype(connectorchild_t *cc) {
    connector_settings_ref cs(cc->connector);
    if (!cs || cs->xauth == nullptr) return 0;
    const int offered = cc->authprotocols;
    // Only tls 1 needs this test: with tls 2, smtp_login has already ended the attempt when the
    // server did not offer STARTTLS.
    const bool plain_ok = !stripped_tls(cc, cs.get());
    const char *x = cs->xauth;
    // An empty xauth leaves the choice to us. CRAM-MD5 comes first since it never sends the
    // password itself; LOGIN and PLAIN send it merely encoded, so they also need plain_ok.
    if (*x == '\0') {
        if ((offered & SMTP_CAP_AUTH_CRAM) != 0) return SMTP_CAP_AUTH_CRAM;
        if (plain_ok && (offered & SMTP_CAP_AUTH_LOGIN) != 0) return SMTP_CAP_AUTH_LOGIN;
        if (plain_ok && (offered & SMTP_CAP_AUTH_PLAIN) != 0) return SMTP_CAP_AUTH_PLAIN;
        xlog(LOGC | XLOG_ERROR, smtp_msg::AUTH_NONE_KNOWN, "smtp_get_authtype", nameno(cc));
        return 0;
    }
    int type = 0;
    if (strcasecmp(x, "PLAIN") == 0)
        type = SMTP_CAP_AUTH_PLAIN;
    else if (strcasecmp(x, "LOGIN") == 0)
        type = SMTP_CAP_AUTH_LOGIN;
    else if (strcasecmp(x, "CRAM-MD5") == 0)
        type = SMTP_CAP_AUTH_CRAM;
    if (type == 0) {
        xlog(LOGC | XLOG_ERROR, smtp_msg::AUTH_UNSUPPORTED, "smtp_get_authtype", nameno(cc), x);
        return 0;
    }
    // A method named in the settings is never exchanged for another one: if the server lacks it,
    // the login fails.
    if ((offered & type) == 0) {
        xlog(LOGC | XLOG_ERROR, smtp_msg::AUTH_NOT_SUPPORTED, "smtp_get_authtype", nameno(cc),
             method_name(type));
        return 0;
    }
    if (type != SMTP_CAP_AUTH_CRAM && !plain_ok) {
        xlog(LOGC | XLOG_ERROR, smtp_msg::AUTH_UNENCRYPTED, "smtp_get_authtype", nameno(cc),
             method_name(type));
        return 0;
    }
    return type;
}

int smtp_auth_plain(connectorchild_t *cc) {
    vbuf_holder user, pw;
    smtp_get_username_password(cc->connector, &user, &pw);
    if (vbuf_length(&user.v) == 0) {
        xlog(LOGC | XLOG_ERROR, smtp_msg::NO_USERNAME, "smtp_auth_plain", nameno(cc));
        return -1;
    }
    // The PLAIN token is the identity to act as, the user and the password, with a zero byte
    // between them. The user name serves as both identities: user "u" and password "p" make the
    // five bytes u, 0, u, 0, p, sent as "dQB1AHA=". The zero bytes are appended as characters,
    // because a C string would end at the first.
    std::string token = user.str();
    token += '\0';
    token += user.str();
    token += '\0';
    token += pw.str();
    if (write_secret(cc, "AUTH PLAIN ***", "AUTH PLAIN " + base64(token) + "\r\n") != 0) return -1;
    int code = 0;
    return expect(cc, 235, &code);
}

int smtp_auth_login(connectorchild_t *cc) {
    vbuf_holder user, pw;
    smtp_get_username_password(cc->connector, &user, &pw);
    if (vbuf_length(&user.v) == 0) {
        xlog(LOGC | XLOG_ERROR, smtp_msg::NO_USERNAME, "smtp_auth_login", nameno(cc));
        return -1;
    }
    int code = 0;
    // The server asks twice with 334, first for the user name and then for the password. The
    // wording of its prompts is not looked at; the order alone decides what is sent.
    if (write_line(cc, "AUTH LOGIN\r\n") != 0 || expect(cc, 334, &code) != 0) return -1;
    if (write_secret(cc, smtp_msg::MASKED, base64(user.str()) + "\r\n") != 0 ||
        expect(cc, 334, &code) != 0)
        return -1;
    if (write_secret(cc, smtp_msg::MASKED, base64(pw.str()) + "\r\n") != 0) return -1;
    return expect(cc, 235, &code);
}

int smtp_auth_cram(connectorchild_t *cc) {
    vbuf_holder user, pw;
    smtp_get_username_password(cc->connector, &user, &pw);
    if (vbuf_length(&user.v) == 0) {
        xlog(LOGC | XLOG_ERROR, smtp_msg::NO_USERNAME, "smtp_auth_cram", nameno(cc));
        return -1;
    }
    int code = 0;
    vbuf_holder challenge64, challenge;
    if (write_line(cc, "AUTH CRAM-MD5\r\n") != 0 || expect(cc, 334, &code, &challenge64) != 0)
        return -1;
    // The challenge arrives in base64 and must be decoded before the digest is taken. One that
    // cannot be decoded ends the login without a response.
    if (xsfrom64(vbuf_tostring(&challenge64.v), &challenge) < 0) return -1;
    unsigned char digest[16];
    // The password is the key and the challenge the message. The response is the user name, a
    // space and 32 hex digits, the whole encoded once more.
    hmac_md5(vbuf_tostring(&challenge.v), vbuf_length(&challenge.v), vbuf_tostring(&pw.v),
             vbuf_length(&pw.v), digest);
    std::string response = user.str() + " " + hex_of(digest, sizeof digest);
    if (write_secret(cc, smtp_msg::MASKED, base64(response) + "\r\n") != 0) return -1;
    return expect(cc, 235, &code);
}

// Takes a fresh connection from the server's greeting to BOUND: greeting, EHLO, TLS where wanted,
// EHLO again, authentication. On failure *err holds an SMTP code, or -1 when writing or reading
// failed, or 0 when there was nothing to talk to or no settings. The connection stays open then;
// smtp_serve closes it.
int smtp_login(connectorchild_t *cc, int *err) {
    int dummy = 0;
    if (err == nullptr) err = &dummy;
    *err = 0;
    if (cc == nullptr) return -1;
    connector_settings_ref cs(cc->connector);
    if (!cs) return -1;
    const std::string domain = smtp_getmydomain(cc->connector);
    // The server speaks first, so nothing may be written before its 220.
    if (expect(cc, 220, err) != 0) return -1;
    if (smtp_helo(cc, err, domain.c_str()) != 0) return -1;
    // A connection that is already encrypted skips STARTTLS altogether.
    if (cs->tls > 0 && (cc->FD == nullptr || cc->FD->ssl == nullptr)) {
        const bool offered = (cc->authprotocols & SMTP_CAP_STARTTLS) != 0;
        // tls 2 demands encryption, so a server that does not offer it is given up. With tls 1 the
        // session goes on unencrypted, and smtp_get_authtype then refuses LOGIN and PLAIN.
        if (cs->tls == 2 && !offered) {
            xlog(LOGC | XLOG_ERROR, smtp_msg::TLS_NOT_SUPPORTED, "smtp_login", nameno(cc));
            *err = CODE_TLS;
            return -1;
        }
        if (offered) {
            if (write_line(cc, "STARTTLS\r\n") != 0) {
                *err = -1;
                return -1;
            }
            if (expect(cc, 220, err) != 0) {
                xlog(LOGC | XLOG_ERROR, smtp_msg::STARTTLS_FAILED, "smtp_login", nameno(cc), *err);
                return -1;
            }
            // Bytes already waiting came before the handshake, in the clear:
            // whoever sent them could answer for the server later.
            if (cc->FD->n > cc->FD->rinx) {
                xlog(LOGC | XLOG_ERROR, smtp_msg::TLS_INJECTED, "smtp_login", nameno(cc));
                *err = CODE_TLS;
                return -1;
            }
            std::string host;
            // The address is copied under userlock and the lock released before the handshake,
            // which may wait on the peer for long.
            mutex_lock(cc->userlock);
            if (cc->remoteip != nullptr) host = cc->remoteip;
            mutex_unlock(cc->userlock);
            vbuf_holder version;
            // Without TLS settings no handshake is tried, and that counts as a failed one. The
            // handshake gets connector_shouldterminate to ask, so that an instance told to stop
            // need not wait for a slow server.
            if (cs->sslinfo == nullptr ||
                fd_ssl_new(cc->FD, cs->sslinfo, 1, host.empty() ? nullptr : host.c_str(), &version,
                           connector_shouldterminate, cc) != 1) {
                xlog(LOGC | XLOG_ERROR, smtp_msg::TLS_FAILED, "smtp_login", nameno(cc));
                *err = CODE_TLS;
                return -1;
            }
            if (smtp_helo(cc, err, domain.c_str()) != 0) return -1;
        }
    }
    if (cs->xauth != nullptr) {
        int rc = -1;
        switch (smtp_get_authtype(cc)) {
            case SMTP_CAP_AUTH_PLAIN:
                rc = smtp_auth_plain(cc);
                break;
            case SMTP_CAP_AUTH_LOGIN:
                rc = smtp_auth_login(cc);
                break;
            case SMTP_CAP_AUTH_CRAM:
                rc = smtp_auth_cram(cc);
                break;
            default:
                break;
        }
        if (rc != 0) {
            // The authentication functions keep their codes to themselves, so *err still holds the
            // 250 of the last EHLO. Passed on like that, a refused login would carry a success
            // code; 535 marks it as an authentication failure.
            if (*err == 0 || *err == 250 || *err == 220) *err = 535;
            return -1;
        }
    }
    // BOUND is set only after every step succeeded. smtp_serve tests for it to decide whether a
    // login is still needed, and the count of failed connects starts again from zero.
    cc_setstate(cc, ZUVTHREADSTATE_BOUND);
    cc->failedconnects = 0;
    return 0;
}

// --- sending ------------------------------------------------------------------------

int smtp_mail(connectorchild_t *cc, QE *qe, const char *from, int *code, int size) {
    const int caps = cc->authprotocols;
    // A delivery report asks for no report about itself, which could otherwise go back and forth
    // without end.
    const bool dsn =
        (caps & SMTP_CAP_DSN) != 0 && qe_option_getint(qe, QSP_KW_MSGTYPE, 0) != QSP_MSGTYPE_DLR;
    vbuf_holder line;
    vbuf_append(&line, "MAIL FROM:<");
    // A null or empty sender gives "<>", the null return path.
    vbuf_append(&line, from != nullptr ? from : "");
    vbuf_appendbyte(&line, '>');
    if (dsn) {
        // Only the two values RFC 3461 defines go out.
        const char *ret = qe_option_get(qe, QSP_KW_SMTP_RET);
        vbuf_append(&line, " RET=");
        vbuf_append(&line, ret != nullptr && strcasecmp(ret, "FULL") == 0 ? "FULL" : "HDRS");
        // The id lets a later DSN be matched to this mail; smtp_send files the delivery record
        // under the same value.
        vbuf_append(&line, " ENVID=");
        smtp_append_xtext(&line, smtp_envid(qe).c_str());
    }
    if ((caps & SMTP_CAP_SMTPUTF8) != 0 && (caps & SMTP_CAP_NEEDS_UTF8) != 0)
        vbuf_append(&line, " SMTPUTF8");
    // smtp_send passes a size only when the server announced a limit, since a server without the
    // SIZE extension may refuse the parameter.
    if (size > 0) {
        vbuf_append(&line, " SIZE=");
        vbuf_append(&line, std::to_string(size).c_str());
    }
    vbuf_append(&line, "\r\n");
    if (smtp_write_vbuf(cc, &line.v) != 0) {
        *code = -1;
        return -1;
    }
    if (expect(cc, 250, code) != 0) return -1;
    // The server accepted a command of a logged-in session, which is what proves the link good.
    connector_readok(cc);
    return 0;
}

int smtp_rcpt(connectorchild_t *cc, QE *qe, const char *to, int *code, int dlr) {
    if (to == nullptr || *to == '\0') {
        xlog(LOGC | XLOG_ERROR, "%s: %s %s\n", "smtp_rcpt", nameno(cc), smtp_msg::RCPT_NULL);
        *code = 0;
        return -1;
    }
    // The same condition as in smtp_mail, so both commands of one envelope either carry DSN
    // parameters or do not.
    const bool dsn = (cc->authprotocols & SMTP_CAP_DSN) != 0 &&
                     qe_option_getint(qe, QSP_KW_MSGTYPE, 0) != QSP_MSGTYPE_DLR;
    vbuf_holder line;
    vbuf_append(&line, "RCPT TO:<");
    vbuf_append(&line, to);
    vbuf_appendbyte(&line, '>');
    if (dsn) {
        // NEVER is written out when no report is wanted, because a server left without NOTIFY
        // would still report failures.
        vbuf_append(&line, dlr <= 0 ? " NOTIFY=NEVER" : " NOTIFY=SUCCESS,FAILURE");
        // Names the recipient as first addressed, if the entry knows it, else the address of this
        // command. The two differ when the message was redirected on its way here.
        const char *orcpt = qe_option_get(qe, QSP_KW_DLRADDRESS);
        vbuf_append(&line, " ORCPT=rfc822;");
        smtp_append_xtext(&line, orcpt != nullptr && *orcpt != '\0' ? orcpt : to);
    }
    vbuf_append(&line, "\r\n");
    if (smtp_write_vbuf(cc, &line.v) != 0) {
        *code = -1;
        return -1;
    }
    return expect(cc, 250, code);
}

int smtp_data(connectorchild_t *cc, QE *qe, const vbuf_t *data, int *code) {
    if (write_line(cc, "DATA\r\n") != 0) {
        *code = -1;
        return -1;
    }
    // Only 354 allows the mail to follow. After any other answer the server still expects commands
    // and would take the mail's lines for those.
    if (expect(cc, 354, code) != 0) {
        xlog(LOGC | XLOG_ERROR, smtp_msg::DATA_ERROR, "smtp_data", nameno(cc), *code);
        return -1;
    }
    vbuf_holder wire;
    // The final dot counts as the end of the mail only at the start of a line, so the wire form
    // has to close with a line end before it is appended.
    smtp_wireform(vbuf_tostring(data), vbuf_length(data), &wire);
    vbuf_append(&wire, ".\r\n");
    // Written straight to the connection and not through smtp_write, so the content of mails stays
    // out of the PDU log.
    if (fd_write(cc->FD, vbuf_tostring(&wire.v), vbuf_length(&wire.v)) != 0) {
        *code = -1;
        return -1;
    }
    // The server has the mail: only its answer is awaited, in no queue.
    queue_index_written(qe);
    deadline_t d;
    // The server may check and store the mail before it answers, so this reply gets a deadline of
    // its own.
    deadline_ms(smtp_timing.data_reply_ms, &d);
    vbuf_holder text;
    smtp_readcmdt(cc, code, &text, &d);
    if (*code == 250) {
        smtp_set_remote_id(cc, qe, vbuf_tostring(&text.v));
        return 0;
    }
    // These three refusals are expected and pass without a line in the log; any other code, -1 for
    // no answer included, is logged as strange.
    if (*code != 552 && *code != 554 && *code != 591)
        xlog(LOGC | XLOG_WARNING, smtp_msg::STRANGE_CODE, "smtp_data", nameno(cc), *code);
    return -1;
}

// Drops the envelope begun with MAIL FROM and keeps the connection and its login, so the next mail
// can start afresh.
int smtp_rset(connectorchild_t *cc) {
    if (write_line(cc, "RSET\r\n") != 0) return -1;
    int code = 0;
    return expect(cc, 250, &code);
}

// Takes the server's own id for the mail out of its answer and stores it as the entry's SMSCID
// option. Three wordings are known, all beginning with an enhanced status code, hence the test for
// that extension. With other wording the option stays as it is and the text goes to the debug log.
void smtp_set_remote_id(connectorchild_t *cc, QE *qe, const char *text) {
    if (cc == nullptr || qe == nullptr || text == nullptr || *text == '\0') return;
    if ((cc->authprotocols & SMTP_CAP_ENHANCEDSTATUSCODES) == 0) return;
    static const char *const QUEUED_AS = "2.6.0 Message queued as <";
    static const char *const OK_QUEUED = "2.0.0 Ok: queued as ";
    static const char *const OK2 = "2.0.0 OK  ";
    std::string id;
    // "2.6.0 Message queued as <abc@host>" gives "abc@host": the opening bracket belongs to the
    // prefix, the closing one is cut off at the end.
    if (strncmp(text, QUEUED_AS, strlen(QUEUED_AS)) == 0) {
        id = text + strlen(QUEUED_AS);
        while (!id.empty() && id.back() == '>') id.pop_back();
    } else if (strncmp(text, OK_QUEUED, strlen(OK_QUEUED)) == 0) {
        // Here the rest of the line is the id: "2.0.0 Ok: queued as 4F2A" gives "4F2A".
        id = text + strlen(OK_QUEUED);
    } else if (strncmp(text, OK2, strlen(OK2)) == 0) {
        // In this wording the id ends at the next space: "2.0.0 OK  1700 x1" gives "1700".
        id = text + strlen(OK2);
        size_t sp = id.find(' ');
        if (sp != std::string::npos) id.resize(sp);
    } else {
        xlog(LOGC | XLOG_DEBUG, smtp_msg::REMOTE_ID, "smtp_set_remote_id", nameno(cc), text);
        return;
    }
    if (!id.empty()) qe_option_replace(qe, QSP_KW_SMSCID, id.c_str());
}

// Sends one entry as a mail over a logged-in session: addresses, body, headers, then MAIL, RCPT
// and DATA. The mail is composed in full before the first command, so a message that cannot be
// built never opens an envelope. On failure *err holds the status for the retry decision and
// errtext names the step; the entry stays the caller's either way.
int smtp_send(connectorchild_t *cc, QE *qe, int *err, vbuf_t *errtext) {
    int dummy = 0;
    if (err == nullptr) err = &dummy;
    *err = 0;
    // Always returns -1, so a failing step can record its status and leave in one statement.
    auto fail = [&](int code, const char *step) {
        *err = code;
        if (errtext != nullptr && step != nullptr) vbuf_append(errtext, step);
        return -1;
    };
    if (cc == nullptr || qe == nullptr) return fail(0, nullptr);
    connector_t *c = cc->connector;
    connector_settings_ref cs(c);
    if (!cs) return fail(0, nullptr);
    // This bit speaks of one message, not of the server, and must not carry over from the mail
    // sent before on the same connection.
    cc->authprotocols &= ~SMTP_CAP_NEEDS_UTF8;
    vbuf_holder from, to;
    int rc = connector_getaddresses(cc, qe, &from, &to);
    if (rc == CONNADDR_DEST_REFUSED) return fail(553, smtp_msg::DEST_ADDRESS);
    if (rc == CONNADDR_SOURCE_REFUSED) return fail(591, smtp_msg::SOURCE_ADDRESS);
    if (rc != 0) return fail(0, nullptr);
    if (smtp_encode_addr(cc, &to) == 0) return fail(553, smtp_msg::BAD_DEST);
    // An empty sender is allowed and goes out as the null return path, so it gets neither a domain
    // nor a check.
    if (vbuf_length(&from.v) > 0) {
        const char *own = connector_option_get(c, QSP_KW_DOMAIN);
        if (strchr(vbuf_tostring(&from.v), '@') == nullptr && own != nullptr && *own != '\0') {
            vbuf_appendbyte(&from, '@');
            vbuf_append(&from, own);
        }
        if (smtp_encode_addr(cc, &from) == 0) return fail(591, smtp_msg::BAD_SOURCE);
    }
    const int msgtype = qe_option_getint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL);
    vbuf_holder subject, text, mail, boundary;
    if (const char *s = qe_option_get(qe, QSP_KW_SUBJECT)) vbuf_append(&subject, s);
    int charcode = CHARCODE_ISO88591;
    int dlr = 0;
    const bool dsn_reports = (connector_getflags(c, 0) & SMTP_F0_DSN) != 0;
    if (msgtype == QSP_MSGTYPE_DLR) {
        // The boundary separates the parts of a multipart report and has to be the same in the
        // header and in the body, so it is made once and passed to both.
        if (dsn_reports) smtp_newboundary(&boundary);
        // The report's subject is the report's own.
        subject.clear();
        smtp_builddlr(cc, qe, &text, &subject, dsn_reports ? vbuf_tostring(&boundary.v) : nullptr);
    } else {
        int mflags = 0;
        rc = cc_get_message_body_to_send(cc, qe, msgtype, &text, &charcode, &mflags);
        // The status the body preparation gave is handed on unchanged as the reason of the
        // failure.
        if (rc != 0) return fail(rc, nullptr);
        if (vbuf_length(&text.v) == 0 &&
            (connector_getflags(c, 0) & CONNECTOR_F0_REJECT_EMPTY) != 0) {
            xlog(LOGC | XLOG_INFO, smtp_msg::REJECT_EMPTY, "smtp_send", nameno(cc), qe_id_s(qe));
            return fail(552, nullptr);
        }
        // Asked with the final addresses, after the sender got its domain. The value steers
        // NOTIFY, the headers and whether a delivery record is kept.
        dlr = connector_dlrvalue(cc, qe, vbuf_tostring(&from.v), vbuf_tostring(&to.v));
    }
    const std::string f = from.str(), t = to.str();
    if (msgtype == QSP_MSGTYPE_DLR) {
        smtp_genheader(&mail, cc, qe, f.c_str(), t.c_str(), vbuf_tostring(&subject.v), charcode,
                       dlr, dsn_reports ? vbuf_tostring(&boundary.v) : nullptr);
        // A multipart report already has its final form; a plain one is encoded as
        // quoted-printable like any other text.
        if (dsn_reports)
            vbuf_appendbuf(&mail, &text.v);
        else
            xtoqp(vbuf_tostring(&text.v), vbuf_length(&text.v), &mail);
    } else if (msgtype == QSP_MSGTYPE_EMAIL) {
        // text holds only the body; the entry is its own complete mail.
        mime_entrymail(qe, &mail);
    } else if (msgtype == QSP_MSGTYPE_MMS) {
        if (smtp_mmstomime(&mail, cc, qe, f.c_str(), t.c_str(), vbuf_tostring(&subject.v), dlr) !=
            0)
            return fail(554, smtp_msg::MMS);
    } else {
        const char *body = vbuf_tostring(&text.v);
        int bodylen = vbuf_length(&text.v);
        const char *q = cs->quotedsubject;
        // quotedsubject holds an opening and a closing character. With "()" the 12-byte text
        // "(Hello)World" gives the subject "Hello" and leaves the 5 bytes "World" as body. Text
        // without the closing character is sent whole, as is 8-bit data, where such a byte would
        // mean nothing.
        if (q != nullptr && strlen(q) == 2 && charcode != CHARCODE_8BIT && bodylen > 2 &&
            body[0] == q[0]) {
            // The search starts behind the opening character, so the pair may consist of the same
            // character twice, such as two quotation marks.
            const char *close = static_cast<const char *>(memchr(body + 1, q[1], bodylen - 1));
            if (close != nullptr) {
                // The subject is a header value: UTF-8, whatever the body's code.
                subject.clear();
                if (charcode == CHARCODE_UTF8)
                    vbuf_append2(&subject, body + 1, static_cast<int>(close - body - 1));
                else
                    xstrcharset2(body + 1, static_cast<int>(close - body - 1),
                                 charcode == 0 ? CHARCODE_ISO88591 : charcode, CHARCODE_UTF8,
                                 &subject);
                // Both the length and the start move past the closing character; changing only one
                // would make the encoder read beyond the text.
                bodylen -= static_cast<int>(close + 1 - body);
                body = close + 1;
            }
        }
        smtp_genheader(&mail, cc, qe, f.c_str(), t.c_str(), vbuf_tostring(&subject.v), charcode,
                       dlr, nullptr);
        xtoqp(body, bodylen, &mail);
    }
    // Tested before MAIL FROM, so a mail the server has announced it will not take costs no
    // dialogue.
    if (cc->max_message_size > 0 &&
        static_cast<size_t>(vbuf_length(&mail.v)) > cc->max_message_size)
        return fail(552, smtp_msg::SIZE);
    // subaddress replaces only the envelope recipient, which decides where the mail is delivered;
    // the headers were composed with the original address and keep it.
    std::string rcpt = t;
    if (cs->subaddress != nullptr && *cs->subaddress != '\0') {
        xlog(LOGC | XLOG_DEBUG, smtp_msg::SUBADDRESS, "smtp_send", nameno(cc), t.c_str(),
             cs->subaddress);
        rcpt = cs->subaddress;
    }
    int code = 0;
    const int size = cc->max_message_size > 0 ? vbuf_length(&mail.v) : 0;
    if (smtp_mail(cc, qe, f.c_str(), &code, size) != 0) return fail(code, smtp_msg::MAIL);
    if (smtp_rcpt(cc, qe, rcpt.c_str(), &code, dlr) != 0) return fail(code, smtp_msg::RCPT);
    // A simulated send lets the server judge sender and recipient and then withdraws the envelope,
    // so no mail is delivered and no delivery record is written.
    if (cs->simulate != 0) {
        if (smtp_rset(cc) != 0) return fail(-1, smtp_msg::DATA);
        return 0;
    }
    if (smtp_data(cc, qe, &mail.v, &code) != 0) return fail(code, smtp_msg::DATA);
    // A report the receiving server sends as a DSN names the envelope id,
    // and the record must be found under it.
    if (dlr > 0 && (cc->authprotocols & SMTP_CAP_DSN) != 0) {
        // Replaces the id smtp_set_remote_id may have stored from the server's answer.
        std::string key = smtp_envid(qe);
        qe_option_replace(qe, QSP_KW_SMSCID, key.c_str());
    }
    if (dlr > 0) {
        // The record needs a key to be found by; without one, no update is made. The key is copied
        // first because it points into the entry's options, and the entry itself is passed along.
        if (const char *key = qe_option_get(qe, QSP_KW_SMSCID)) {
            std::string k = key;
            dlr_update(cc, qe, k.c_str());
        }
    }
    return 0;
}

// --- retries ------------------------------------------------------------------------

void smtp_update_retries(connectorchild_t *cc, int level, int command, int status) {
    (void)command;
    if (cc == nullptr) return;
    // Only a connector that delivers by MX lookup has a domain on its
    // instance; the hook runs under retrylock and takes no other lock.
    const bool mx = cc->domaininfo != nullptr;
    int flags = cc->retryflags;
    // Flags other than these three belong to someone else and are put back untouched below.
    const int keep = flags & ~(RETRY_FLAG_RETRY | RETRY_FLAG_PAUSE_DOMAIN | RETRY_FLAG_CONNECTION);
    bool hold = false;
    int add = 0;
    bool retry = true;
    // A 4xx is temporary: the entry is retried after a hold. With MX lookup only the domain rests,
    // as other domains have other servers; without it only 454 counts against the connection. So
    // 450 with a domain gives retry and domain pause, and 450 without one gives retry alone.
    if (status >= 400 && status <= 499) {
        hold = true;
        if (mx)
            add = RETRY_FLAG_PAUSE_DOMAIN;
        else if (status == 454)
            add = RETRY_FLAG_CONNECTION;
    } else if (status == 500 || status == 501) {
        retry = false;
        // 500 and 501 mean the server does not understand us, which concerns more than this mail,
        // so the domain or connection is marked too. Other codes from 500 on, such as 550, only
        // end this entry. A status below 400, such as -1 for a lost connection, keeps the retry.
        add = mx ? RETRY_FLAG_PAUSE_DOMAIN : RETRY_FLAG_CONNECTION;
    } else if (status >= 500) {
        retry = false;
    }
    if (level == 0) {
        // A failed connection or login keeps the core's handling; only the
        // domain rests.
        if (mx && (add & RETRY_FLAG_PAUSE_DOMAIN) != 0) cc->retryflags |= RETRY_FLAG_PAUSE_DOMAIN;
        return;
    }
    cc->retryflags = keep | (retry ? RETRY_FLAG_RETRY : 0) | add;
    if (hold) {
        // Only a message failure sets this delay; the connection case has already returned.
        cc->holddelay.tv_sec = smtp_timing.hold_secs;
        cc->holddelay.tv_usec = 0;
    }
}

// --- the instance loop ----------------------------------------------------------------

void smtp_serve(connectorthread_t *ct) {
    // Runs until ct_update_for_outgoing asks to leave. Each round takes one entry, makes sure of a
    // connection to the right server, sends and reports the result. Commands and answers alternate
    // on this one thread. Every path has to pass the entry on exactly once: to the result
    // handling, to the connection-failure handling or back to the queue.
    if (ct == nullptr || ct->cc == nullptr) return;
    connectorchild_t *cc = ct->cc;
    ct->flags |= CT_READER | CT_OUTGOING;
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak != 0) break;
        if (docontinue != 0) continue;
        domaininfo_t *domain = nullptr;
        QE *qe = ct_takeorwait(ct, QM_WAIT, &domain);
        // The wait can end without an entry; the next round then looks again for a stop, a refresh
        // or an idle time-out.
        if (qe == nullptr) continue;
        // Comes before the connection is judged below, so a server that hung up during the wait
        // leads to a new connection and not to a failed mail.
        drop_ended_connection(ct);
        const bool profiling = profiling_is_enabled() != 0;
        profiling_t prof;
        profiling_init(&prof);
        if (profiling) profiling_start(&prof);
        const bool mx = (ct->connector_flags[0] & CONNECTOR_F0_MX) != 0;
        if (mx) {
            // The open connection leads to the old domain's servers, so it cannot carry mail for
            // another one. The same domain again keeps the connection.
            if (domain != nullptr && domain != cc->domaininfo) {
                xlog(LOGC | XLOG_DEBUG, smtp_msg::DOMAIN_CHANGE, "smtp_serve", nameno(cc),
                     cc->domaininfo != nullptr ? cc->domaininfo->domainname : "",
                     domain->domainname != nullptr ? domain->domainname : "");
                if (is_up(ct)) {
                    smtp_logout(ct);
                    connector_disconnect(cc);  // releases the old domain's session
                } else if (cc->domaininfo != nullptr) {
                    // Without a connection there is no disconnect to release the old domain's
                    // slot, so it is released here.
                    dns_domainrelease(cc->domaininfo);
                }
                ct_update(ct);
                cc->domaininfo = domain;
            } else if (domain == nullptr && cc->domaininfo == nullptr) {
                // With MX lookup there is no server to connect to without a domain, so the entry
                // fails with 501, which smtp_update_retries does not retry.
                connector_retry_or_terminate(cc, qe, 0, CONNECTOR_EVENT_SEND, 0, 501,
                                             smtp_msg::DOMAIN_MISSING);
                continue;
            }
        }
        if (!is_up(ct) || ct->state != ZUVTHREADSTATE_BOUND) {
            // The entry is the instance's current one while it connects,
            // so a failure hands it to the connection-failure handling.
            cc_swap_qe(cc, qe);
            int rc = connector_connect_ct(ct);
            if (rc != 0) {
                // A failure the connect handled took the entry over; one it
                // gave up on before trying (an instance resting in ERROR)
                // goes back to the queue untried, to be taken with its
                // domain again.
                connector_giveback(cc, cc_swap_qe(cc, nullptr));
                continue;
            }
            int err = 0;
            if (smtp_login(cc, &err) != 0) {
                // The failure is reported while the entry is still in the instance's slot and the
                // connection still open. An err of 0 becomes 1, so that a failed login never looks
                // like status 0.
                connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, err != 0 ? err : 1);
                // Returns whatever the failure handling left in the slot, which may be nothing.
                connector_giveback(cc, cc_swap_qe(cc, nullptr));
                connector_disconnect(cc);
                continue;
            }
            ct_update(ct);
            // The entry comes back out of the slot before it is sent, so exactly one party ends or
            // retries it. An empty slot means it was dealt with meanwhile, and it must not be
            // sent.
            qe = cc_swap_qe(cc, nullptr);
            if (qe == nullptr) continue;
        }
        // The send limiter: one slot per mail written. An instance told to
        // stop while it waits gives the entry back untried.
        if (ct->cs != nullptr && cc_throttle_control_send(cc, ct->cs->throttle) != 0) {
            connector_giveback(cc, qe);
            continue;
        }
        if (connector_plugin_before_send2(cc, qe) != 0) continue;
        int err = 0;
        vbuf_holder errtext;
        int rc = smtp_send(cc, qe, &err, &errtext);
        if (profiling) {
            vbuf_holder op;
            vbuf_append(&op, smtp_msg::PROFILE_SENDING);
            vbuf_append(&op, qe_id_s(qe));
            vbuf_append(&op, smtp_msg::PROFILE_ON);
            vbuf_append(&op, nameno(cc));
            profiling_complete(&prof, &op.v);
        }
        profiling_release(&prof);
        if (rc != 0) {
            // The step smtp_send named is passed along only if there is one; the status in err is
            // what the retry rules go by.
            connector_after_send(ct, qe, 1, err,
                                 vbuf_length(&errtext.v) > 0 ? vbuf_tostring(&errtext.v) : nullptr,
                                 0);
            // After a failed step the server may still hold half an envelope, so it is cleared
            // before the next mail. On a broken connection RSET fails as well, which leads to the
            // disconnect.
            if (smtp_rset(cc) != 0) {
                // The dialogue is out of step: the connection goes.
                connector_disconnect(cc);
                ct_update(ct);
            }
        } else {
            connector_after_send(ct, qe, 1, 0, nullptr, SEND_ACCEPTED);
        }
        ct_update(ct);
        // A bounce is served between two mails, never in the middle of one. The flag is cleared
        // after the disconnect, and the next entry finds no connection and logs in again.
        if ((ct->cc_flags & CC_BOUNCE) != 0) {
            if (is_up(ct)) {
                smtp_logout(ct);
                connector_disconnect(cc);
            }
            xlog(LOGC | XLOG_DEBUG, smtp_msg::BOUNCING, "smtp_serve", nameno(cc));
            cc_clearflags(cc, CC_BOUNCE);
        }
        // The idle time counts from the end of this mail, whatever its result.
        cc->lastop = get_timing_secs(nullptr);
        // The connector's pause between two mails, taken after failures too.
        cc_pause_ms(cc, ct->cs != nullptr ? ct->cs->msgdelay : 0);
    }
    // Leaving the loop with the connection still up says goodbye to the server first.
    if (is_up(ct)) smtp_logout(ct);
}

}  // extern "C"
