// io: the connection handle VORNSocket through which every session of the
// gateway reads and writes, over a socket (plain or TLS) or a serial line.
//
// The handle belongs to a connector instance for its whole life and is
// re-armed (fd_fb_create) for every connection. A reference count lets a
// reader and a writer use the connection while a third thread closes it: the
// descriptor is closed by whoever releases the last reference. The abort
// flag refuses every new I/O reference at once; operations already holding
// one go on while data moves, but a wait that sees no data for a slice of
// IO_WAIT_SLICE_MS ends (what they transferred stays theirs). Re-arming a handle whose previous
// connection is still referenced aborts that connection and waits until its last user has released
// (and so closed) it. The owner releases its base reference before re-arming.
//
// Descriptors of an armed handle are non-blocking: every wait is io_poll's,
// bounded by its deadline (or IO_WRITE_TIMEOUT) and by the abort flag. The
// owner may also give the handle a stop test (fd_set_stop): a write that
// waits for a peer which takes nothing ends once its owner is stopping, so
// that a peer that stops reading cannot hold up a stop. A connection whose
// session ends at a stop (fd_stop_reads) has its reads end the same way: a
// wait that sees no data for a slice ends once the owner is stopping, and
// reads still going on IO_STOP_GRACE_MS after the stop end however fast the
// peer sends (other readers look at their owner's stop between their own
// slices, and an outgoing session still reads the answers to what it sent).
//
// Reads go through a 4 KB buffer so that line- and byte-oriented parsers make
// few system calls; a negative size asks for a read that never takes more
// from the descriptor than the caller asked for (length-delimited messages).
//
// Results: -2 the connection is gone or unusable, -1 a time-out or error.
// Deadlines are deadline_t (deadline.h); a null deadline means one attempt
// without waiting.
#pragma once

#include <atomic>
#include <cstdio>

#include "foundation/deadline.h"
#include "foundation/ssl.h"

struct vbuf_t;
struct mutex_t;

constexpr int VORNSOCKET_RBUF_SIZE = 4096;
constexpr int VORNSOCKET_ABORTED = 0x1;     // bit of flags
constexpr int VORNSOCKET_STOP_READS = 0x2;  // bit of flags: fd_stop_reads
constexpr int VORNSOCKET_STOP_SEEN = 0x4;   // bit of flags: stop_grace is set

// Longest a write waits for a full socket to drain before it gives up, in
// tenths of a second.
constexpr int IO_WRITE_TIMEOUT = 600;

// Longest single poll of a wait on an armed handle, in milliseconds: an
// abort ends a wait that sees no data within this time.
constexpr int IO_WAIT_SLICE_MS = 200;

// How long the reads of a connection of fd_stop_reads go on once its owner
// is stopping, in milliseconds from the first read that saw the stop: a
// request, mail or batch under way may end within it, one still being read
// after it is cut, so that a client sending at any rate holds a stop for
// this long at most.
constexpr int IO_STOP_GRACE_MS = 2000;

// The waits tests change; set before the connections they apply to are used.
struct io_timing_t {
    std::atomic<int> write_timeout;  // IO_WRITE_TIMEOUT, tenths of a second
    // IO_WAIT_SLICE_MS. A test whose reading peer is a thread of its own
    // lengthens it: a loaded machine may leave that thread unscheduled for
    // a slice, which a peer across the network never is.
    std::atomic<int> wait_slice_ms;
    std::atomic<int> stop_grace_ms;  // IO_STOP_GRACE_MS
};
extern "C" io_timing_t io_timing;

// Longest line (without its end) vbuf_readline and fd_read_until without a
// maximum accept; a longer one fails the read, so that a peer cannot grow
// memory until the deadline.
constexpr int IO_LINE_MAX = 256 * 1024;

// Log texts.
#define IO_MSG_POLL                                                                             \
    "%s: checked fd %d for %s with timeout %dms, got rc %d failmask 0x%02x match 0x%02x value " \
    "0x%02x errno %d failcount %d\n"
#define IO_MSG_CLOSING_DOWN "%s: socket is closing down\n"
#define IO_MSG_NO_SOCKET "%s: no socket\n"
#define IO_MSG_IOPOLL "%s: iopoll returns %d at %d for fd %d, errno=%d\n"
#define IO_MSG_LAST_READ_ZERO "%s: last read returned 0, but we have read %d, so returning that\n"
#define IO_MSG_GONE "%s: fb->n %d and size %d => return -2 and errno=%d on fd %d\n"
#define IO_MSG_SHORT_WRITE "%s: wrote %d of %d, fd=%d, errno=%d\n"
#define IO_MSG_NWRITE_FAILED "%s: write returned %d errno %d\n"
#define IO_MSG_SEND_LINE "send_line: <%s>\n"

// FaxData, the name the serial-line code uses, is this same record; the
// modem code uses only the fields up to and including msgtxt.
struct VORNSocket {
    mutex_t *lock;  // guards refcount, flags and changes of fd
    int baud;       // serial-line speed in bits per second
    int databits;   // 7 or 8
    int parity;     // 'E'/'e' even, 'O'/'o' odd, anything else none
    int message;    // last modem result code (1: connected)
    int refcount;   // references held on the current connection
    int flags;      // VORNSOCKET_*; changed atomically under lock
    int fd;         // descriptor, -1 when none
    char *line;     // owned; serial device path
    char remote_id[64];
    char msgtxt[256];
    // The read buffer has no lock: one connection has one reading thread.
    // 0 <= rinx <= n <= VORNSOCKET_RBUF_SIZE; both reset to 0 when drained.
    int n;     // bytes in rbuf
    int rinx;  // next unread byte in rbuf
    unsigned char rbuf[VORNSOCKET_RBUF_SIZE];
    SSL *ssl;  // TLS session on fd, or null
    // Held for the whole of each fd_write: a session's writer, its reader's
    // answers and answers other threads write at once share the connection,
    // and interleaved operations (or concurrent SSL_write) corrupt the
    // stream. Taken before lock, never inside it.
    mutex_t *wlock;
    // The owner's stop test for waiting writes (fd_set_stop); null: none.
    // Set before the handle is used, never changed after.
    vorn_stopfunc_t stop;
    void *stop_arg;
    // The reader's, like the read buffer: when the reads of a connection of
    // fd_stop_reads end however fast the peer sends (monotonic; set once a
    // read sees the stop, VORNSOCKET_STOP_SEEN).
    deadline_t stop_grace;
};
typedef VORNSocket FaxData;

extern "C" {

// --- Handle life -------------------------------------------------------------
VORNSocket *fd_create(void);
void fd_free(VORNSocket *FD);
void fd_free_ptr(VORNSocket **FD);
// Arms the handle for a new connection on fd: one base reference, not
// aborted, empty read buffer.
void fd_fb_create(VORNSocket *FD, int fd);
// One more reference for I/O; null for a null or aborted handle.
VORNSocket *fd_fb_get(VORNSocket *FD);
// One more reference even when aborted (for closing); null only for null.
VORNSocket *fd_fb_get_for_close(VORNSocket *FD);
// One reference less; the last frees the TLS session and closes fd.
void fd_fb_release(VORNSocket *fb);
void fd_release_ptr(VORNSocket **fb);
void fd_abort(VORNSocket *FD);
// Gives the handle its owner's stop test, for every connection it carries;
// called once, before any other thread uses the handle.
void fd_set_stop(VORNSocket *FD, vorn_stopfunc_t stop, void *stop_arg);
// on: the stop test ends the reads of the current connection too (until
// turned off or the handle is re-armed): once the owner is stopping, a wait
// that sees no data for a slice ends as for a connection gone (-2, errno
// ECANCELED), and so does any read io_timing.stop_grace_ms after the first
// read that saw the stop, data waiting or not; what arrived before stays the
// reader's.
void fd_stop_reads(VORNSocket *FD, int on);
// Closes fd when open and sets it to -1.
void xbclose(VORNSocket *fb);
// Frees the record without closing anything.
void fb_destroy(VORNSocket *fb);
// Non-null and with a descriptor or a TLS session.
int fb_isvalid(VORNSocket *fb);
void fclose_ptr(FILE **file);

// --- Waiting -----------------------------------------------------------------
// 1 ready, 0 time-out, -1 system error, -2 the descriptor failed. Data that
// arrived together with a hang-up counts as readable.
int io_poll(int fd, int for_writing, int secs, int usecs);
// 0 when data can be read, -2 for a null handle, a failed descriptor, an
// aborted handle or a stopping owner of fd_stop_reads (both seen after a
// slice without data), -1 with errno EINTR when the deadline passed. A null
// deadline does not wait.
int iopoll(VORNSocket *fb, deadline_t *deadline);

// --- Reading -----------------------------------------------------------------
// Reads sz bytes (negative: up to -sz bytes without reading ahead) into ptr,
// which must hold |sz| bytes. Answers the bytes placed, -1 when the deadline
// passed before any byte, -2 when the connection is gone.
int xbreadt(VORNSocket *fb, void *ptr, int sz, deadline_t *deadline);
// One read into the free end of rbuf, at most readsize bytes: > 0 bytes
// added; 0 the peer closed; -1 error or nothing yet (*doContinue set when
// worth retrying); -2 unusable.
int fb_read(VORNSocket *fb, int readsize, int *doContinue, int *timedout);
// The bytes waiting in the read buffer, for parsers that scan what has
// arrived instead of taking it a byte at a time: when the buffer is empty,
// waits (as xbreadt) up to the deadline for more. Answers their count with
// *bytes pointing at them, or a negative read result; they stay buffered
// until xbconsume marks them read.
int xbpeek(VORNSocket *fb, const unsigned char **bytes, deadline_t *deadline);
// Marks the first n buffered bytes read (n at most what xbpeek answered).
void xbconsume(VORNSocket *fb, int n);
// Reads one line into buf of bufsize bytes (CR skipped, LF or NUL ends it):
// at most bufsize - 1 characters, always NUL-terminated; a longer line is
// continued by the next call. Answers the length or a negative read result.
int nread_linet(VORNSocket *fb, char *buf, int bufsize, deadline_t *deadline);
// nread_linet with a 5-second deadline.
int nread_line(VORNSocket *fb, char *buf, int bufsize);
// Empties vbuf and reads one whole line into it. Length or negative; -1 for
// a line longer than IO_LINE_MAX.
int vbuf_readline(vbuf_t *vbuf, VORNSocket *fb, deadline_t *deadline);
// Modem answers: one line (5-second deadline) into buf of bufsize bytes,
// terminated; -1 on a failed or timed-out read.
int get_line(VORNSocket *fb, char *buf, int bufsize);
// nread_linet / vbuf_readline under an I/O reference (-2 when aborted).
int fd_read_line(VORNSocket *FD, char *buf, int bufsize, deadline_t *deadline);
int fd_read_vbuf(VORNSocket *FD, vbuf_t *vbuf, deadline_t *deadline);
// stopchar is taken as a signed 8-bit character (bytes 0x80..0xff and -1
// mean none). Empties vbuf, then with stopchar < 0 and maxlen >= 0 reads exactly maxlen
// bytes; otherwise reads up to stopchar (consumed, not stored), -1 when
// maxlen >= 0 bytes came first (maxlen < 0 with a stop character:
// IO_LINE_MAX). Answers the length of vbuf or a negative
// read result (what arrived stays in vbuf).
int fd_read_until(VORNSocket *FD, vbuf_t *vbuf, int stopchar, int maxlen, deadline_t *deadline);
int fd_skip_until(VORNSocket *FD, int stopchar, deadline_t *deadline);
// Pipes: reads exactly size bytes, waiting 60 s at a time.
int nread(int fd, void *buf, int size);

// --- Writing -----------------------------------------------------------------
// Writes size bytes, continuing after short writes on a non-blocking
// descriptor until all is out, io_timing.write_timeout passes, the handle is
// aborted, or its owner is stopping and a whole slice passed without room
// (errno ECANCELED). Answers the bytes written (size when complete), -1 for
// a null handle, no descriptor or a failure before any byte.
int xbwrite(VORNSocket *fb, const void *ptr, int size);
int xbwrite_vbuf(VORNSocket *fb, vbuf_t *vbuf);
// 0 all written, -1 not all written, -2 no I/O reference; len < 0 means the
// text length; a null ptr or len 0 answers 0. One call is one operation: it
// holds the handle's write lock until every byte is out.
int fd_write(VORNSocket *FD, const void *ptr, int len);
int fd_write_vbuf(VORNSocket *FD, vbuf_t *vbuf);
// Pipes: writes all size bytes, waiting 5 s at a time.
int nwrite(int fd, const void *buf, int size);

// --- Connection state --------------------------------------------------------
// 1 when a plain connection has been closed by the peer and nothing of it
// is left in the read buffer (a waiting byte stays in the socket for the
// next read); 0 otherwise, also for TLS.
int fb_is_closed(VORNSocket *FD);
// For a connection whose one reader asked the peer nothing since its last
// answer: 1 when the peer has closed it or sent anything unasked (a parting
// reply before its close, which the next request would take for its
// answer), over TLS too; 0 while it is quiet. A TLS record without data
// (a session ticket) is taken in and leaves it quiet.
int fb_idle_ended(VORNSocket *FD);
// Starts TLS on the handle's descriptor (ssl_new) and keeps the session in
// FD->ssl. 1 when a session was established, else 0.
int fd_ssl_new(VORNSocket *FD, sslinfo_t *sslinfo, int is_outgoing, const char *host,
               vbuf_t *ssl_version, vorn_stopfunc_t stopfunc, void *stop_arg);

// --- Serial lines ------------------------------------------------------------
// termios speed constant of baud, or -1 for an unsupported rate.
long get_speed(int baud);
// Raw line from FD's baud, databits and parity: 0 or -1.
int set_termio(int fd, FaxData *FD);
// 0 none, 1 XON, 2 XOFF, 3 both, 5 clear CLOCAL, 6 set CLOCAL: 0 or -1.
int set_flow(int fd, int mode);
void toggle_dtr(int fd);
// Sends message with its escapes (\0NN decimal code, \d 2 s pause, \p 1 s
// pause, \c nothing, \n, \r) and a CR. Answers 0.
int send_line(FaxData *fb, const char *message);

}  // extern "C"
