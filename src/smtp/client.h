// client: the outgoing SMTP connector. Each queued message becomes one
// mail: the instance connects to the configured server (or, with ADDRESS
// "MX", to the mail exchangers of the message's domain), greets with EHLO
// or HELO, upgrades to TLS and authenticates when configured, and sends
// MAIL, RCPT and DATA. The reply code decides between success, a retry and
// final failure (smtp_update_retries).
//
// Every function runs on the instance's own thread; the capability word
// and the size limit of the instance are that thread's. The only shared
// state is the connector core's.
#pragma once

#include <string>

#include "foundation/deadline.h"
#include "foundation/vbuftype.h"

struct QE;

extern "C" {

struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct connector_settings_t;

// Waits the tests shorten.
struct smtp_timing_t {
    int reply_ms;       // 30000: a reply to a command
    int data_reply_ms;  // 300000: the reply after the mail
    int hold_secs;      // 300: the hold of a message the server deferred
};
extern smtp_timing_t smtp_timing;

// Installs the driver's hooks in a settings draft (outgoing connectors get
// the instance loop); the daemon registers it for SMTP at start.
int smtp_install(connector_settings_t *draft);
int smtp_func_setup(connector_t *connector);
void smtp_register(void);

// The instance loop of an outgoing connector; returns when the core stops
// the thread.
void smtp_serve(connectorthread_t *ct);

// Login: 0, or -1 with the failing reply code in *err.
int smtp_login(connectorchild_t *cc, int *err);
// EHLO (else HELO): 0 or -1 with the code in *code.
int smtp_helo(connectorchild_t *cc, int *code, const char *domain);
int smtp_auth_plain(connectorchild_t *cc);
int smtp_auth_login(connectorchild_t *cc);
int smtp_auth_cram(connectorchild_t *cc);
// The method to use: SMTP_CAP_AUTH_PLAIN, _LOGIN, _CRAM, or 0 (logged).
int smtp_get_authtype(connectorchild_t *cc);
// Configured credentials: XAUTHUSERNAME/XAUTHPASSWORD, else the options
// USERNAME and PASSWORD (a missing password is empty).
void smtp_get_username_password(connector_t *connector, vbuf_t *user, vbuf_t *password);

// One message: 0, or -1 with the code to report in *err and the failing
// step in errtext.
int smtp_send(connectorchild_t *cc, QE *qe, int *err, vbuf_t *errtext);
int smtp_mail(connectorchild_t *cc, QE *qe, const char *from, int *code, int size);
int smtp_rcpt(connectorchild_t *cc, QE *qe, const char *to, int *code, int dlr);
int smtp_data(connectorchild_t *cc, QE *qe, const vbuf_t *data, int *code);
int smtp_rset(connectorchild_t *cc);

// One reply: lines up to one whose fourth character is not "-" (or one
// shorter than four); the code of its first three characters (-1 when
// nothing was read) in *code, the text after its fourth character in text
// (may be null). EHLO capabilities of 250 lines are recorded on cc.
int smtp_readcmd(connectorchild_t *cc, int *code, vbuf_t *text);
int smtp_readcmdt(connectorchild_t *cc, int *code, vbuf_t *text, deadline_t *deadline);
// The capability of one 250 line's text, recorded on cc.
void smtp_parse_capability(connectorchild_t *cc, const char *text, int dsn);
// 0 when every byte was written, else -1.
int smtp_write(connectorchild_t *cc, const char *text, int len);
int smtp_write_vbuf(connectorchild_t *cc, const vbuf_t *buffer);
// "QUIT", its reply read; 0.
int smtp_logout(connectorthread_t *ct);

// Retry hook: by the reply code (see the connector's documentation).
void smtp_update_retries(connectorchild_t *cc, int level, int command, int status);
// SMSCID from the reply to the mail, when the server names its queue id.
void smtp_set_remote_id(connectorchild_t *cc, QE *qe, const char *text);
// PDU log of the dialogue; AUTH lines show as "***".
void smtp_pdudumpraw(connectorchild_t *cc, const char *text, int len, int incoming);

}  // extern "C"

// The envelope id of a mail (DSN ENVID), which is also the key its report
// record is found under: "QE", the gateway id, "." and a tag of
// SMTP_ENVID_TAG_LEN hex digits that only this process can make, so that a
// client cannot end the record of another mail by guessing its id.
constexpr int SMTP_ENVID_TAG_LEN = 16;
std::string smtp_envid(const QE *qe);

// Texts, verbatim.
namespace smtp_msg {
constexpr const char *EHLO_FAILED = "%s: %s ehlo failed, got %d\n";
constexpr const char *HELO_FAILED = "%s: %s helo failed, got %d\n";
constexpr const char *TLS_NOT_SUPPORTED = "%s: %s TLS not supported by remote server\n";
constexpr const char *STARTTLS_FAILED = "%s: %s starttls failed, got %d\n";
constexpr const char *TLS_FAILED = "%s: %s TLS failed\n";
constexpr const char *TLS_INJECTED = "%s: %s data after the STARTTLS reply, refusing TLS\n";
constexpr const char *AUTH_NOT_SUPPORTED =
    "%s: %s Requested authorization method %s not supported by the server.\n";
constexpr const char *AUTH_NONE_KNOWN =
    "%s: %s The contacted server does not support any of the AUTH methods we know about.\n";
constexpr const char *AUTH_UNSUPPORTED = "%s: %s Unsupported authorization method: `%s'\n";
constexpr const char *AUTH_UNENCRYPTED =
    "%s: %s Requested authorization method %s refused: the server did not offer STARTTLS\n";
constexpr const char *NO_USERNAME = "%s: %s No username!\n";
constexpr const char *REJECT_EMPTY = "%s: %s rejecting empty message %s on the way out\n";
constexpr const char *DATA_ERROR = "%s: %s error %d\n";
constexpr const char *STRANGE_CODE = "%s: %s strange return code %d\n";
constexpr const char *DOMAIN_CHANGE = "%s: %s domain changes from %s to %s\n";
constexpr const char *BOUNCING = "%s: %s bouncing\n";
constexpr const char *SUBADDRESS = "%s: %s destination %s replaced by %s\n";
constexpr const char *REMOTE_ID = "%s: %s no queue id in `%s'\n";
constexpr const char *PDU_LINE = "%s %s %s\n";
constexpr const char *READ = "Read";
constexpr const char *WRITE = "Write";
constexpr const char *MASKED = "***";
constexpr const char *RCPT_NULL = "rcpt is null";
// Failing steps (REASONTEXT).
constexpr const char *DEST_ADDRESS = "DEST ADDRESS";
constexpr const char *SOURCE_ADDRESS = "SOURCE ADDRESS";
constexpr const char *BAD_DEST = "The server cannot accept this destination address";
constexpr const char *BAD_SOURCE = "The server cannot accept this sender address";
constexpr const char *SIZE = "SIZE";
constexpr const char *MAIL = "MAIL";
constexpr const char *RCPT = "RCPT";
constexpr const char *DATA = "DATA";
constexpr const char *MMS = "MMS";
constexpr const char *DOMAIN_MISSING = "Domain Missing";
// Profiling records.
constexpr const char *PROFILE_SENDING = "sending message ";
constexpr const char *PROFILE_INCOMING = "incoming command ";
constexpr const char *PROFILE_ON = " on ";
}  // namespace smtp_msg
