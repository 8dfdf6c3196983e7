// qspcodec: the frame of the gateway's own client protocol, its reader and
// writer, the PDU-log line of a frame and the client functions the
// command-line tools speak it with.
//
// A frame is STX, three operation digits, LF, option lines "kkk:value" LF,
// and ETX at the start of a line. There is no length field and no escaping:
// MESSAGE, UDH and ORIGINAL_UDH travel as upper-case hex, a custom option as
// "name=" and its URL-encoded value, every other value as its text. A reply
// to operation N is operation N + 100 and carries its result in RETCODE.
//
// Reading: qsp_reader_t is the streaming reader. It keeps the part of a
// frame already read between calls, so a server reading in short slices
// never cuts a frame that arrives slowly; a frame has QSP_FRAME_TIMEOUT from
// its STX to complete. Its caps (line, frame, option lines) bound what a
// peer can make the reader hold; a frame over a cap ends the read with -2.
// The stateless functions (qsp_read_header, qsp_read_data,
// qsp_read_operation*) use a reader of their own: bytes of a frame that did
// not complete within their deadline are lost.
//
// Writing: a frame is built whole in memory and written in one operation
// under the connection's write lock, so frames of two writers never
// interleave; a write that fails or stops short (a peer that does not read
// within the write deadline) aborts the connection, so the peer never takes
// a cut frame for a complete one nor waits for a reply that was lost.
//
// Results: 0 (or an operation number) success, -1 nothing or no complete
// frame before the deadline, -2 the connection is gone or the stream is no
// QSP (no STX, a line that does not parse, a cap exceeded).
//
// Not synchronised: a reader and an option list belong to one thread.
#pragma once

#include "foundation/deadline.h"
#include "foundation/io.h"
#include "foundation/ssl.h"
#include "foundation/vbuftype.h"
#include "message/qspoption.h"

struct connectorchild_t;

extern "C" {

// --- operations ----------------------------------------------------------------
enum qsp_op_t : int {
    QSP_OP_LOGON = 1,
    QSP_OP_SENDMESSAGE = 2,
    QSP_OP_LOGOFF = 3,
    QSP_OP_BEGINBATCH = 4,
    QSP_OP_ENDBATCH = 5,
    QSP_OP_GETCONNECTORINFO = 6,
    QSP_OP_REFRESH = 7,
    QSP_OP_GETCONNECTORQUEUE = 8,
    QSP_OP_GETORPHANS = 9,
    QSP_OP_QUERYMESSAGE = 10,
    QSP_OP_DELETEMESSAGE = 11,
    QSP_OP_MODIFYMESSAGE = 12,
    QSP_OP_KEEPALIVE = 13,
    QSP_OP_GETROUTELOG = 14,
    QSP_OP_PBCREATE = 20,
    QSP_OP_PBDELETE = 21,
    QSP_OP_PBADD = 22,
    QSP_OP_PBUPDATE = 23,
    QSP_OP_PBREMOVE = 24,
    QSP_OP_PBLIST = 25,
    QSP_OP_REQUESTMESSAGE = 26,
    QSP_OP_CONNECTORHOLD = 27,
    QSP_OP_DBREQUEST = 28,
    QSP_OP_GETFIRSTMESSAGE = 29,
    QSP_OP_CONFIRMMESSAGE = 30,
    QSP_OP_GETDBINFO = 31,
    QSP_OP_RELOAD = 32,
    QSP_OP_MOVEMESSAGE = 33,
    QSP_OP_FORCECLOSE = 34,
    QSP_OP_RESCHEDULEMESSAGE = 35,
    QSP_OP_GETPLUGININFO = 36,
    QSP_OP_GETGROUPINFO = 37,
    QSP_OP_GETSKEININFO = 38,
};
// Added to a request's number to give its reply's.
constexpr int QSP_OP_RESP = 100;

// --- return codes shared by every reply -------------------------------------------
constexpr int QSP_RC_OK = 0;
constexpr int QSP_RC_MISSING_ARGUMENT = 2;
constexpr int QSP_RC_INVALID_LOGIN = 3;
constexpr int QSP_RC_NOT_SUPPORTED = 6;
constexpr int QSP_RC_UNKNOWN_ID = 7;
constexpr int QSP_RC_NOT_PERMITTED = 10;
constexpr int QSP_RC_CONNECTION_GONE = 13;
constexpr int QSP_RC_SYSTEM_ERROR = 14;
constexpr int QSP_RC_BUSY = 17;

// --- frame bytes and limits ---------------------------------------------------------
constexpr int QSP_STX = 0x02;
constexpr int QSP_ETX = 0x03;
// Tenths of a second a frame has from its STX, and qsp_read_operation's
// deadline.
constexpr int QSP_FRAME_TIMEOUT = 300;
// Longest option line (without its LF), longest frame and most option lines
// a frame may have; beyond them the stream is refused.
constexpr int QSP_LINE_MAX = 1 << 20;
constexpr int QSP_FRAME_MAX = 8 << 20;
constexpr int QSP_LINES_MAX = 10000;
// A client reading a reply allows more lines: listings and SQL answers of an
// administrator run to tens of thousands of options, still within the
// frame's byte bound.
constexpr int QSP_REPLY_LINES_MAX = 1 << 20;
// Inline room of the buffer a frame is written from.
constexpr int QSP_SEND_INLINE = 4096;

// --- the streaming reader ---------------------------------------------------------------
enum qsp_reader_state_t : int {
    QSP_RS_IDLE = 0,       // waiting for STX
    QSP_RS_HEADER = 1,     // inside the operation digits and their LF
    QSP_RS_LINESTART = 2,  // at the start of a line: ETX or an option line
    QSP_RS_LINE = 3,       // inside an option line
};

struct qsp_reader_t {
    qsp_reader_state_t state;
    int operation;
    int headlen;
    char head[4];
    vbuf_t line;  // the option line being read, CR dropped
    long bytes;   // bytes of the frame read so far
    int lines;    // option lines of the frame so far
    int max_lines;  // beyond this many the stream is refused
    int timeout;  // tenths a frame has from STX; 0: only the caller's deadline
    deadline_t frame_deadline;
};

void qsp_reader_init(qsp_reader_t *r);
void qsp_reader_destroy(qsp_reader_t *r);
// Forgets a frame in progress.
void qsp_reader_reset(qsp_reader_t *r);
// 1 while a frame has begun (its STX read) and not ended.
int qsp_reader_busy(const qsp_reader_t *r);
// Reads on until a frame is complete: its operation number (0 or above),
// with its options appended to options; -1 when the deadline (or the
// frame's own, from its STX) passed first, the part read being kept for
// the next call unless the frame's own deadline passed (then -2); -2 as
// above.
int qsp_reader_read(qsp_reader_t *r, VORNSocket *fb, qsp_oh_t *options, deadline_t *deadline);

// --- writing --------------------------------------------------------------------------
// Appends one complete frame; null options give a frame without option
// lines. Answers the length of out.
int qsp_encode(int operation, const qsp_oh_t *options, vbuf_t *out);
// Encodes and writes one frame (fb: the connection or a reference to it):
// 0 when all of it was written, else -1. A frame that went out in part
// ends the connection and is reported (qspcodec_msg::ABORT_SHORT with its
// length and the bytes written): in the log, unless the program named its
// own report.
int qsp_send_operation(VORNSocket *fb, int operation, const qsp_oh_t *options);
// A client tool's log is not where its user reads its failures: it sets
// the report of a frame cut short once, before its first connection. Null
// brings back the log.
typedef void (*qsp_cut_report_t)(int len, int written);
void qsp_set_cut_report(qsp_cut_report_t report);

// --- reading without a kept state ----------------------------------------------------------
// STX and the operation digits: 0 and *operation, or -1 / -2.
int qsp_read_header(VORNSocket *fb, int *operation, deadline_t *deadline);
// Option lines up to the ETX into options: 0, -1 or -2.
int qsp_read_data(VORNSocket *fb, qsp_oh_t *options, deadline_t *deadline);
// One line of len bytes (no line end) into an option: 0, or
// -1 when it does not start with a key of 0 or above. A line without ":",
// or with key 0, adds nothing; a custom option's value is URL-decoded.
int qsp_parse_line(const char *line, int len, qsp_oh_t *options);
// Header, then data: the operation number, or the first step's negative
// result.
int qsp_read_operation_with_deadline(VORNSocket *fb, qsp_oh_t *options, deadline_t *deadline);
// The same with QSP_FRAME_TIMEOUT from now.
int qsp_read_operation(VORNSocket *fb, qsp_oh_t *options);
// A frame held in memory from its first operation digit (STX consumed):
// lines up to the first ETX or the end, CR and NUL kept in the values.
// 0, or -1 at the first line that does not parse (the options before it
// stay).
int qsp_process_chunk(const char *chunk, int len, qsp_oh_t *options);

// --- the PDU log --------------------------------------------------------------------
// The entries of one frame in the instance's PDU log file and table, as its
// connector asks (incoming: the frame was read).
void qsp_pdudump(connectorchild_t *cc, int operation, const qsp_oh_t *options, int incoming);

// --- client functions ---------------------------------------------------------------
// A plain, blocking TCP connection to the first address of host that
// accepts, in a new connection handle; null when none could be made.
VORNSocket *qsp_connect(const char *host, int port);
// The same over TLS with the caller's context (kept by the caller for the
// life of the connection): the server's chain and its name against host
// are verified; null when the connection or the handshake failed.
VORNSocket *qsp_connect_tls(const char *host, int port, sslinfo_t *tls);
// Closes the connection and frees the handle.
void qsp_close(VORNSocket *fb);
// LOGON with USERNAME and PASSWORD; LOGOFF. The result of
// qsp_send_operation; the reply is not read.
int qsp_logon(VORNSocket *fb, const char *username, const char *password);
int qsp_logoff(VORNSocket *fb);
// Reads one frame (QSP_FRAME_TIMEOUT) and answers its RETCODE; -1 when the
// read failed or the frame has none.
int qsp_read_response(VORNSocket *fb);

}  // extern "C"

// Exact log texts of the codec.
namespace qspcodec_msg {
constexpr const char *WRITE_SHORT = "%s: xbwrite returned %d but expected %d\n";
constexpr const char *WAITING = "%s: Waiting for data on fb at %p with fd %d\n";
constexpr const char *READ_RETURNED = "%s: xbreadt returned %d, returning that\n";
constexpr const char *FIRST_BYTE = "%s: first byte is 0x%02x, expected 0x%02x\n";
constexpr const char *GOT_OPERATION = "%s: got operation %d (%s)\n";
constexpr const char *READ_LINE = "%s: read `%.*s'\n";
// A password line: its key, and the value masked.
constexpr const char *READ_SECRET_LINE = "%s: read `%.*s***'\n";
constexpr const char *UNPARSABLE = "%s: read unparsable data: %.*s\n";
constexpr const char *PDU_LINE = "%s %s op:%s%s%s\n";
constexpr const char *READ = "Read";
constexpr const char *WRITE = "Write";
constexpr const char *LINE_TOO_LONG = "%s: option line longer than %d bytes, connection refused\n";
constexpr const char *FRAME_TOO_LONG = "%s: frame longer than %d bytes, connection refused\n";
constexpr const char *TOO_MANY_LINES =
    "%s: frame with more than %d option lines, connection refused\n";
constexpr const char *FRAME_TIMEOUT = "%s: frame not complete %d seconds after its start\n";
constexpr const char *ABORT_SHORT =
    "%s: frame of %d bytes not written whole (%d written), connection closed\n";
}  // namespace qspcodec_msg
