// modem: the Hayes modem layer shared by every connector on a serial line
// (GSM modems, and connectors that dial or answer over a data modem).
//
// It locks the device with a UUCP lock file (foundation/serlock.h), opens and
// configures the line, initialises the modem, dials, waits for a call, hangs
// up by dropping DTR, and reads the modem's result lines into numeric result
// codes (FaxData's message, msgtxt and remote_id).
//
// A device belongs to one instance (one instance per MODEM connector); all
// I/O on it runs on that instance's thread, so nothing here takes a lock
// beyond the connection handle's own.
#pragma once

#include <atomic>

#include "foundation/deadline.h"
#include "foundation/io.h"

struct connectorchild_t;

// Result codes (FaxData.message).
constexpr int MODEM_NONE = -1;  // time-out, read failure or an unlisted line
constexpr int MODEM_OK = 0;
constexpr int MODEM_CONNECT = 1;
constexpr int MODEM_RING = 2;
constexpr int MODEM_NO_CARRIER = 3;
constexpr int MODEM_ERROR = 4;
constexpr int MODEM_NO_DIALTONE = 6;
constexpr int MODEM_BUSY = 7;
constexpr int MODEM_NO_ANSWER = 8;
constexpr int MODEM_XON = 17;
constexpr int MODEM_CED = 18;
constexpr int MODEM_XOFF = 19;

constexpr const char *MODEM_DEFAULT_INIT = "AT&F&C1&D2Q0E0";
constexpr const char *MODEM_DEV_PREFIX = "/dev/";
constexpr int MODEM_DEFAULT_BPS = 9600;
// Longest result line kept while reading; longer ones are cut here and the
// rest up to the line end is dropped.
constexpr int MODEM_LINE_MAX = 2047;

// What the tests change: every wait of this layer (and of the GSM connector)
// is scaled by percent / 100, and the device directory that MODEM names are
// joined to. Set before the instances that use them start.
struct modem_timing_t {
    std::atomic<int> percent;  // 100
};
extern "C" modem_timing_t modem_timing;

extern "C" {

// Milliseconds of a wait of ms as scaled for tests (at least 1).
int modem_wait_ms(int ms);
// A deadline ms (scaled) from now.
void modem_deadline(int ms, deadline_t *dl);

// The device directory MODEM values are joined to; null restores "/dev/".
// For tests.
void modem_set_dev_prefix(const char *prefix);
// Sets cc's line to the device directory followed by modem. -1 (nothing
// set) when modem is empty or has a "/" or a ".." component, which could
// name a file outside the directory.
int modem_set_line(connectorchild_t *cc, const char *modem);

// Locks, opens, configures and initialises the line of cc->FD (its line
// field): 0 when the modem answered the initialisation, -1 otherwise. Every
// failure leaves the device unlocked and closed except ERROR to the init
// string, after which the line stays open and locked. The handle is armed
// over the descriptor when it holds no connection.
int modem_open(connectorchild_t *cc);
// modem_open, then dials number; the outcome is cc->FD->message (1 connected).
int modem_connect(connectorchild_t *cc, const char *number);
// Waits up to 30 s for a call the modem answers by itself: 0 on CONNECT,
// -1 otherwise (also once the deadline has passed).
int modem_answer(connectorchild_t *cc);
// Hangs up by dropping DTR. keepopen: one result line is read and the line
// stays open, locked and armed for the next call; otherwise the handle's
// base reference is released (closing the line with its last user), the
// instance's connection unarmed and the lock removed. 0.
int modem_disconnect(connectorchild_t *cc, int keepopen);

// One result line into socket->message and msgtxt: the first size bytes
// come from buffer, then from the line. 0, or -1 on time-out or read
// failure (message then -1).
int mread_message_buf(FaxData *socket, const unsigned char *buffer, int size, deadline_t *deadline);
int mread_message(FaxData *socket, deadline_t *deadline);
// Sets socket->message (and remote_id) from one line of len bytes.
void msg_parse(FaxData *socket, const char *line, int len);
// 0 once text has been read from the line, -1 on time-out or read failure.
int mwait_for_message(FaxData *socket, const char *text, deadline_t *deadline);

// Fills the core's serial hooks (connector_services.modem_open and
// modem_hangup) and the call answering of the listening turn. Call once at
// start-up, before any instance starts.
void modem_register(void);

}  // extern "C"

// Log texts, verbatim.
namespace modem_msg {
constexpr const char *LINE = "%s: %s line=%s\n";
constexpr const char *LOCKED = "%s: %s device %s already locked\n";
constexpr const char *NO_LOCK = "%s: %s could not lock %s\n";
constexpr const char *CANT_OPEN = "%s: %s can't open %s errno=%d\n";
constexpr const char *INIT_FAILED = "%s: %s Modem init failed\n";
constexpr const char *BAD_NAME = "%s: %s refusing device name `%s'\n";
constexpr const char *CONNECT_ENTER = "%s: enter\n";
constexpr const char *CONNECT_MESSAGE = "modem_connect: message=%d\n";
constexpr const char *CONNECT_RETURN = "modem_connect: return %d\n";
constexpr const char *ANSWER_ENTER = "modem_answer:\n";
constexpr const char *ANSWER_CONNECT = "modem_answer: Got CONNECT\n";
constexpr const char *ANSWER_FAILED = "modem_answer: Failed %d\n";
constexpr const char *DISCONNECT = "modem_disconnect: keepopen %d\n";
constexpr const char *READ_TIMEOUT = "%s: read timeout\n";
constexpr const char *GOT_XON = "Got XON\n";
constexpr const char *NEVER = "%s: This should never happen!\n";
constexpr const char *NUMERIC = "%s: Numeric message=%d\n";
constexpr const char *LONG_LINE = "%s: line longer than %d characters cut\n";
constexpr const char *PARSE = "%s: `%s' (%d)\n";
constexpr const char *GOT = "%s: Got `%s'\n";
constexpr const char *AT = "AT";
constexpr const char *DIAL = "ATDT%s";
}  // namespace modem_msg
