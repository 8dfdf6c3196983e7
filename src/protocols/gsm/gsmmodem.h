// gsmmodem: the GSM modem connector (PROTOCOL GSM). It sends messages
// through a GSM modem or phone with the AT commands of GSM 07.05 in PDU mode
// and, with POLLRECEIVE, collects the messages the modem received.
//
// The modem is on a serial line (MODEM, opened by the Hayes layer in
// protocols/modem) or reached over TCP (ADDRESS) when MODEM is not set. The
// TPDUs themselves are the core's GSM codec's (core/send/gsm.h).
//
// One thread per instance (one instance per serial device) does all modem
// I/O: sending, polling and initialising are serialised by gsm_serve.
#pragma once

#include <string>
#include <vector>

#include "core/connector/connector.h"
#include "core/send/connector_send.h"
#include "foundation/deadline.h"

// GSMNOSCA (flag word 0): the PDU carries no service-centre part at all.
constexpr int CONNECTOR_F0_GSMNOSCA = 0x100000;

// Result of a send the modem did not accept.
constexpr int GSM_SEND_FAILED = 13;
// Messages taken per poll; the rest stay on the modem for the next poll.
constexpr int GSM_POLL_MAX = 100;
// Lines of one listing read before it is given up, blank and unsolicited
// ones counted too, and the time the whole listing may take (before the
// tests' scaling): a modem that never ends its listing, or keeps ringing
// inside it, must not hold the instance. What was not read stays on the
// modem for the next poll.
constexpr int GSM_LISTING_MAX_LINES = 4096;
constexpr int GSM_LISTING_MAX_MS = 30000;
// Longest wait between two looks at whether the instance must end.
constexpr int GSM_STOP_CHECK_MS = 200;

// Connect-error codes of the initialisation.
constexpr int GSM_ERR_OPEN = 1;
constexpr int GSM_ERR_ECHO = 2;
constexpr int GSM_ERR_PDU_MODE = 3;

// One listed message (+CMGL).
struct gsmmessage_t {
    int index;  // the modem's storage index
    int stat;   // 0 received unread, 1 received read, 2 stored unsent, 3 stored sent
    int msglen;
    std::string rawdata;  // the PDU line in hexadecimal
};

// The state of one +CMGL listing read line by line.
struct gsm_listing_t {
    std::vector<gsmmessage_t> kept;  // at most GSM_POLL_MAX, in listed order
    gsmmessage_t pending;            // the entry whose PDU line comes next
    bool want_pdu = false;
    int exceeded = 0;  // entries listed beyond GSM_POLL_MAX
};

// Takes one raw line of a listing (len bytes, no line end): 0 more lines
// are wanted, 1 the listing ended with OK, -1 it ended with ERROR. cc (may
// be null) names the instance in the log lines.
int gsm_listing_line(connectorchild_t *cc, gsm_listing_t *listing, const char *line, int len);

extern "C" {

// Driver setup for the connector loader: func_send and func_pollreceive.
int gsm_install(connector_settings_t *draft);
int gsm_func_setup(connector_t *connector);
// Registers the driver and its instance loop; call once at start-up.
void gsm_register(void);

// The loop of one instance; returns when the instance must end.
void gsm_serve(connectorthread_t *ct);
// 0 when the modem is ready, -1 otherwise (reported).
int gsm_init(connectorthread_t *ct);
// 0 when the modem accepted the message (the unit is freed), else 13 (the
// unit stays the caller's).
int gsm_send(connectorthread_t *ct, qepdu_t *pdu);
// Collects, hands on and deletes received messages; 0, or -1 when the
// modem could not be initialised or listed.
int gsm_poll(connectorthread_t *ct, void *arg);

// --- line I/O -------------------------------------------------------------
// Sends text and a CR, logged in the PDU log.
int gsm_send_logged(connectorchild_t *cc, FaxData *socket, const char *text);
// Reads result lines until one that is not unsolicited, within ms (scaled
// for tests): 0, or -1 on time-out. The line is in cc->FD (message, msgtxt).
int gsm_read_logged(connectorchild_t *cc, int ms);
// The bounds of one listing: its deadline and the lines it may still read.
struct gsm_listing_bounds_t {
    deadline_t until;
    int lines_left;
};
// Bounds of a listing starting now.
void gsm_listing_bounds_init(gsm_listing_bounds_t *bounds);
// One raw line (up to LF, CR dropped, 5 s) that is not unsolicited, into
// buffer (size bytes, NUL-terminated; a longer line is cut and the rest
// dropped): its length, or -1 on a time-out or a closed line, when the
// instance must end, or when bounds (may be null) are spent. Every line
// read, unsolicited ones included, counts against bounds.
int gsm_read_logged_line(connectorchild_t *cc, char *buffer, int size,
                         gsm_listing_bounds_t *bounds);
// 1 for RING, CONNECTED, new-message indications (+CMTI:) and manufacturer
// status lines (^...).
int should_be_ignored(const char *text);
// The index and status of a "+CMGL: <index>,<stat>,..." line: 0, or -1 when
// the line is not one.
int gsm_parse_cmgl(const char *line, int *index, int *stat);

}  // extern "C"

// The service-centre part of a PDU for the connector (may be empty).
void gsm_sca_prefix(connector_t *connector, std::string *out);

// Texts, verbatim.
namespace gsm_modem_msg {
constexpr const char *INIT_FAILED = "%s: %s Could not init GSM modem\n";
constexpr const char *NO_CONNECT = "%s: %s Could not connect\n";
constexpr const char *NO_TTY = "%s: %s Could not open tty %s\n";
constexpr const char *BAD_RESPONSE = "%s: %s bad response\n";
constexpr const char *MODEM_ERROR = "%s: %s modem error: %s\n";
constexpr const char *NO_PROMPT = "%s: %s no prompt for the PDU, `%s'\n";
constexpr const char *ENTER = "%s: %s enter\n";
constexpr const char *POLL_FAILED = "%s: %s Could not poll for messages, failed\n";
constexpr const char *POLL_LINE = "%s: %s line=%s\n";
constexpr const char *POLL_ENTRY = "%s: %s index=%d, stat=%d\n";
constexpr const char *POLL_MAX = "%s: %s Max messages per session exceeded, %d!\n";
constexpr const char *POLL_LONG = "%s: %s listing longer than %d lines, rest left for later\n";
constexpr const char *POLL_SLOW = "%s: %s listing not ended within %d ms, rest left for later\n";
constexpr const char *UNDECODABLE = "%s: %s message %d could not be decoded, deleted: %s\n";
constexpr const char *HANDED_ON = "%s: %s message %d handed on, result %d\n";
constexpr const char *KEPT = "%s: %s message %d refused for now (%d), kept on the modem\n";
constexpr const char *LONG_LINE = "%s: %s line longer than %d characters cut\n";
constexpr const char *PDU_WRITE = "%s Write: `%s'\n";
constexpr const char *PDU_WRITE_PDU = "%s Write: `%s' (destaddr `%s')\n";
constexpr const char *PDU_READ = "%s Read: `%s' (status %d)\n";
constexpr const char *PDU_READ_LINE = "%s Read: `%s'\n";
constexpr const char *PROFILE = "sending message ";
constexpr const char *PROFILE_ON = " on ";
constexpr const char *ECHO_OFF = "ATE0";
constexpr const char *CPMS_ME = "AT+CPMS=\"ME\",\"ME\"";
constexpr const char *CPMS_SM = "AT+CPMS=\"SM\",\"SM\",\"SM\"";
constexpr const char *PDU_MODE = "AT+CMGF=0";
constexpr const char *CMGS = "AT+CMGS=%d";
constexpr const char *CMGL = "AT+CMGL=4";
constexpr const char *CMGD = "AT+CMGD=%d";
constexpr const char *CMS_ERROR = "+CMS ERROR: ";
constexpr const char *CMGL_PREFIX = "+CMGL:";
}  // namespace gsm_modem_msg
