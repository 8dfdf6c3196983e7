// server: the incoming SMTP connector. Each accepted connection is served
// by one instance thread that speaks the server side of ESMTP: greeting,
// EHLO/HELO, optional STARTTLS and AUTH, MAIL, RCPT and DATA. What a DATA
// command delivers becomes messages (or delivery reports) in data.cpp.
//
// Everything here runs on the instance's own thread; the session is that
// thread's. Shared are only the connector's settings and the services it
// calls.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "foundation/deadline.h"
#include "message/address.h"

struct connectorchild_t;
struct pbuf_t;
struct connectorthread_t;
struct connector_settings_t;

// Waits the tests shorten.
struct smtp_server_timing_t {
    int slice_ms;  // 1000: one read of the command loop before it looks at the core
    int wait_ms;   // 300000: an AUTH answer, and the whole of DATA
};
extern smtp_server_timing_t smtp_server_timing;

// Limits on what a client may send.
constexpr int SMTP_LINE_MAX = 1000;       // octets of a command or AUTH line, CRLF included
constexpr int SMTP_RECIPIENTS_MAX = 100;  // recipients of one mail
constexpr int SMTP_SERVER_MAXMESSAGELENGTH = 30000;  // default of MAXMESSAGELENGTH

// AUTH methods (smtp_parse_auth).
constexpr int SMTP_AUTH_PLAIN = 1;
constexpr int SMTP_AUTH_LOGIN = 2;
constexpr int SMTP_AUTH_CRAM = 4;

struct smtpsession_t {
    int seenauth = 0;        // AUTH succeeded (lasts for the connection)
    int fromlocal = 0;       // the sender's domain is local
    int tls = 0;             // STARTTLS done
    size_t approx_size = 0;  // SIZE of MAIL FROM, 0 when none
    std::string ret, envid;
    address_t *from = nullptr;
    std::vector<address_t *> recipients;
    // Admissions to the total queue size held for the recipients: given
    // back with the envelope, taken over by the mail's entries.
    int admitted = 0;
    connectorchild_t *cc = nullptr;
    connectorthread_t *ct = nullptr;
    // Bytes of a line begun in an earlier read slice.
    std::string pending;
    // The current line was longer than SMTP_LINE_MAX: its rest is skipped.
    bool overlong = false;
};

void smtpsession_init(smtpsession_t *session, connectorthread_t *ct);
// Forgets the envelope: sender, recipients (giving back their admissions),
// RET, ENVID and the size hint.
void smtpsession_clear(smtpsession_t *session);
void smtpsession_destroy(smtpsession_t *session);
void smtpsession_addto(smtpsession_t *session, address_t *address);

// Body of an incoming SMTP instance thread for one accepted connection.
void smtp_server(connectorthread_t *ct);
// The driver's setup: the client's hooks, and the serving loop for
// incoming connectors. The daemon registers it for SMTP at start.
int smtp_server_install(connector_settings_t *draft);
void smtp_server_register(void);

// One line from the client without its line end: 1 a line, 0 none yet
// (the deadline passed; a partial line is kept for the next call), -2 the
// connection is gone, -3 the line with its CRLF was longer than limit
// octets (its rest is skipped).
int smtp_server_readline(smtpsession_t *session, std::string *line, deadline_t *deadline,
                         int limit = SMTP_LINE_MAX);
// Writes one reply (CRLF added) and PDU-logs it: 0, or -1 when not all of
// it could be written.
int smtp_reply(smtpsession_t *session, const char *text);

void smtp_handle_ehlo(smtpsession_t *session, const char *clienthost);
void smtp_handle_helo(smtpsession_t *session, const char *clienthost);
int smtp_handle_auth(connectorchild_t *cc, const char *line, smtpsession_t *session);
int smtp_handle_mail(smtpsession_t *session, const char *line);
int smtp_handle_rcpt(smtpsession_t *session, const char *line);
void smtp_handle_rset(smtpsession_t *session);
// DATA, from the 354 reply to the final reply (data.cpp): 0, or -1 when
// the connection failed.
int smtp_handle_data(smtpsession_t *session);

int smtp_parse_auth(const char *name);
// The argument of an AUTH command as the logs show it: the mechanism name,
// and "***" for whatever follows it (or for a word that is no name).
std::string smtp_auth_shown(const char *arg);
// A line the client sent as logs show it. An AUTH line shows its method
// only; the lines after an AUTH up to the next command may be credentials
// (a refused AUTH leaves them to be read as commands) and show as "***".
// *after_auth carries that state from one line of a session to the next.
std::string smtp_shown_line(const std::string &line, bool *after_auth);
int smtp_parse_auth_plain(const char *line, std::string *user, std::string *password);
// The address between "<" and ">" with its parameters: 0 or -1.
int smtp_addrparse(smtpsession_t *session, const char *line, address_t *address);
// The domain after the first "@" with its "xn--" labels decoded to UTF-8.
std::string smtp_puny_decode(const std::string &address);
// One label: its UTF-8 form, or false when it does not decode.
bool smtp_puny_decode_part(const std::string &label, std::string *out);
// LOCALDOMAINS configured, and the address has no "@" or its domain is
// one of them.
int smtp_islocal(const connector_settings_t *cs, const char *address);
// Appends the names (malloc'ed) of the outgoing SMTP connectors: those
// whose mails a delivery status notification can speak of.
void smtp_outgoing_names(pbuf_t *names);
// The machine's host name (at most 63 characters).
const std::string &smtp_hostname();

// Replies, verbatim (without the line end).
namespace smtp_reply_text {
constexpr const char *OK = "250 ok";
constexpr const char *HELP = "214 No help available";
constexpr const char *QUIT = "221 Closing connection";
constexpr const char *SERVERBUSY = "452 server busy or out of storage";
constexpr const char *DUPMAIL = "503 MAIL already received";
constexpr const char *SYNTAX = "555 syntax error";
constexpr const char *DENIED = "591 access denied";
constexpr const char *NEED_MAIL = "503 Need MAIL first";
constexpr const char *NEED_RCPT = "503 Need RCPT first";
constexpr const char *DATA_BEGIN = "354 Enter mail, end with \".\" on a line by itself";
constexpr const char *SIZE = "552 Invalid message size";
constexpr const char *VRFY = "252 We will probably sort it out...";
constexpr const char *CMD = "502 Command unrecognized";
constexpr const char *RSET = "250 Reset state";
constexpr const char *TLS_READY = "220 Ready to start TLS";
constexpr const char *TLS_REQUIRED = "530 Must issue a STARTTLS command first";
constexpr const char *AUTH_REQUIRED = "530 Authentication required";
constexpr const char *AUTH_UNSUPPORTED = "504 Unsupported protocol";
constexpr const char *AUTH_FAILED = "535 auth failure";
constexpr const char *AUTH_OK = "235 Go Ahead";
constexpr const char *NO_RECIPIENTS = "554 no valid recipients";
constexpr const char *LINE_TOO_LONG = "500 Line too long";
constexpr const char *TOO_MANY_RECIPIENTS = "452 Too many recipients";
constexpr const char *LOGIN_USER = "334 VXNlcm5hbWU6";
constexpr const char *LOGIN_PASSWORD = "334 UGFzc3dvcmQ6";
}  // namespace smtp_reply_text

// Log texts, verbatim.
namespace smtp_server_msg {
constexpr const char *TLS_FAILED = "%s: %s TLS failed\n";
constexpr const char *AUTH_MISMATCH = "%s: %s Unsupported protocol '%s' != '%s'\n";
constexpr const char *CHALLENGE = "%s: %s challenge %s\n";
constexpr const char *OPEN_RELAY =
    "%s: incoming SMTP connector with neither LOCALDOMAINS nor XAUTH relays mail for anyone\n";
constexpr const char *DSN_IGNORED =
    "%s: incoming SMTP connector with neither XAUTH nor LOCALIPS ignores every delivery status "
    "notification\n";
constexpr const char *ENTER = "%s: %s enter\n";
constexpr const char *EXIT = "%s: %s exit\n";
constexpr const char *LINE_TOO_LONG = "%s: %s line too long\n";
}  // namespace smtp_server_msg
