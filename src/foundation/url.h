// url: the parsed form of every address the gateway is configured with
// ("http://user:pw@host:port/path", "mysql://...", "host:port", and
// "|alt1|alt2|RR" lists of alternative endpoints).
//
// Each endpoint (the URL itself or one alternative) carries a circuit
// breaker: a failure pauses it for a time that doubles with every further
// failure up to a ceiling and halves with every success. A paused endpoint is
// tried again by the first operation after its pause (half-open).
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/lock.h"
#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

extern "C" {

enum url_circuit_state_t { URL_CIRCUIT_CLOSED = 0, URL_CIRCUIT_OPEN = 1 };

constexpr int URL_FLAG_ROUND_ROBIN = 1;

struct url_t {
    url_circuit_state_t circuit_state;
    int ssl;      // 1 for "https://"
    vbuf_t url;   // the address after the scheme, alternatives included
    vbuf_t host;  // without brackets for an IPv6 literal
    vbuf_t port;  // text; scheme default or empty
    vbuf_t path;  // from the first "/" after host and port; "/" when none
    vbuf_t username;
    vbuf_t password;
    int flags;             // URL_FLAG_ROUND_ROBIN
    int next_alternative;  // index tried first; read and written atomically
    pbuf_t *alternatives;  // of url_t, owned; null when there are none
    int left_out;          // invalid alternatives of the list, left out
    mutex_t *lock;         // guards the breaker fields
    int blocked_for;       // current pause in seconds
    time_t blocked_until;  // end of the current pause (monotonic seconds)
};

#define URL_MSG_RETRY "url `%s' is worth trying again\n"
// The failure of an endpoint whose pause its caller keeps (url_perform_one,
// url_perform): that long, those calls skip it. Written to the general log
// at WARNING, repeats summarised.
#define URL_MSG_PAUSED "URL `%s' is not working correctly, paused for %d seconds"
#define URL_MSG_BAD_ALTERNATIVE "%s: address `%s' has invalid alternative `%s', left out\n"

// A new url_t for an address, or null for a null address or an invalid one:
// an IPv6 literal not followed by ":" and a port, a port that starts like a
// number but is not one from 1 to 65535 ("0", "65536", "-1", "80x"; a name
// is kept for its user to look up), or a list of alternatives none of which
// is valid. An invalid alternative of a list is left out with
// URL_MSG_BAD_ALTERNATIVE at WARNING (repeats summarised) and counted in
// `left_out`.
url_t *url_create(const char *address);
// How url_create_with tells of an alternative it leaves out.
typedef enum {
    // A text a peer or a message may send again and again: repeats
    // summarised (url_create).
    URL_WARN_SUMMARISED,
    // A file's text, read once per start, check or refresh: every read.
    URL_WARN_EACH,
    // A text parsed again by a part built from a file (a connector's
    // address, a routing target's URL), whose read has told of it already.
    URL_WARN_NONE,
} url_warn_t;
url_t *url_create_with(const char *address, url_warn_t warn);
void url_free(url_t *url);
void url_free_ptr(url_t **purl);
// Release function of the configuration's URL holders (pbuf_func_free_t).
void url_free_void(void *url);

// One operation against one endpoint: 0 for success, anything else fails.
typedef int (*url_func_t)(url_t *endpoint, void *arg);
// Runs func against url itself through its breaker: 0 on success, func's
// failure value, or -1 without calling func while the endpoint is paused.
// The breaker fields are changed under url->lock, never held while func runs.
int url_perform_one(url_t *url, url_func_t func, void *arg);
// Runs func against the URL itself, or against its alternatives in turn from
// next_alternative (ring order, each once) until one answers 0; with round
// robin the one after the success is tried first next time. Returns the
// endpoint that succeeded, or null (also for a null URL or func).
url_t *url_perform(url_t *url, url_func_t func, void *arg);
// For a caller that paces its own retries and reports its own failures (a
// connector's connect, paced by RETRYTIME; the database reopen loop, whose
// patience is shorter than a pause): as url_perform, with paused_too
// non-zero trying the paused endpoints as well. The breakers record every
// outcome (a paused alternative is tried after the others), but no pause is
// announced: this caller keeps none.
url_t *url_perform_paced(url_t *url, url_func_t func, void *arg, int paused_too);

// Pauses of the breaker: blocked_for of a new url_t (doubled by the first
// failure) and its ceiling, in seconds, and the clock they run on (monotonic
// seconds; null: get_timing_secs). The daemon never changes them; tests
// shorten them or drive the clock.
struct url_breaker_timing_t {
    int base_secs;          // 10
    int ceiling_secs;       // 300
    time_t (*clock)(void);  // null
};
extern url_breaker_timing_t url_breaker_timing;

}  // extern "C"

// The ports a socket can use. A larger number would reach the kernel as its
// low 16 bits (99999 as 34463), and 0 asks it for any free port: every
// configured port, in an address or a key of its own, is checked with this.
constexpr int URL_PORT_MAX = 65535;
inline bool url_port_in_range(long long port) {
    return port >= 1 && port <= URL_PORT_MAX;
}

// ---- passwords of addresses in log lines ----
// An address's password never reaches a log: every writer of a line that
// may hold an address, a request URL or a path with its query passes the
// text through one of these, which keep the user name and show the password
// as LOG_MASK_TEXT.

// Finds the first password in text at or after from: true with
// [*begin, *end) its bytes. A password is
// - that of an address "scheme://user:password@host...", written as it is
//   or percent-encoded as a query or form carries it
//   ("scheme%3A%2F%2Fuser%3Apassword%40host"); the user part ends at the
//   last "@" before the end of the authority (the first "/", "?", "#" or
//   "|", a blank or a quote), so a password may itself hold "@";
// - the value of a query or form parameter "name=value" whose name, decoded
//   as the form parser decodes it, names a password (url_names_password),
//   up to the next "&", ";", blank or quote.
// Either may stand inside an address that a parameter carries
// percent-encoded, once or more ("DLRADDRESS=http%3A%2F%2Fh%2Fr%3Fpassword
// %3DS", "...%2Fr%253Fpassword%253DS"): there its delimiters are encoded as
// often as the address, and one encoded more often is a byte of the user,
// name or value.
// One the text already shows as LOG_MASK_TEXT is passed over.
// A text that encodes its separators to many different depths, which would
// cost the square of its size to judge, is judged up to a bound on the work
// that grows with its size: then the rest of the text, from just after the
// character being judged, is given as one password (masked more, never less).
bool url_find_password(std::string_view text, size_t from, size_t *begin, size_t *end);
// Every password of text, each search going on where the last one ends,
// within one bound on the work of them all: as url_masked_text finds them.
std::vector<std::pair<size_t, size_t>> url_find_passwords(std::string_view text);
// True when a name, decoded, holds "password" in any case (PASSWORD,
// NEWPASSWORD, PASS%57ORD ...) or is, in any case, one of "pwd", "pass",
// "passwd", "secret", "token", "apikey" and "api_key": the values of such
// parameters, members and keys are secrets.
bool url_names_password(std::string_view decoded_name);
// The work of the masks of log texts on the calling thread: a byte copied
// into a masked text or a character read to judge one. Tests bound a mask's
// cost by it, which grows with the size of the text, never with its square.
extern thread_local unsigned long long url_mask_work;
// Appends piece to a masked text, counting it as work.
inline void url_mask_append(std::string &out, std::string_view piece) {
    url_mask_work += piece.size();
    out.append(piece);
}
// The text with every password in it replaced by mask.
std::string url_masked_text(std::string_view text, std::string_view mask);
// The text with every password in it replaced by LOG_MASK_TEXT, each found
// in the text as masked so far: a parameter's name read backwards over a
// password masked before it reads the mask, not the password. *masked (when
// given) is set when one was.
std::string url_masked_in_turn(std::string_view text, bool *masked = nullptr);
// url_masked_text's text written back into text; 1 when something was replaced.
int url_mask_vbuf(vbuf_t *text);
// text with every occurrence of secret (not empty) written as LOG_MASK_TEXT,
// each search going on after the place it masked: for a secret known by its
// value rather than by where it stands.
std::string url_masked_occurrences(std::string_view text, std::string_view secret);
// One address as configured: an address without a scheme
// ("user:password@host:port") and every alternative of a "|" list too;
// mask null: LOG_MASK_TEXT.
std::string url_masked_address(std::string_view address, const char *mask = nullptr);
// An address as the operator reads it in a line: with its scheme when it
// asks for TLS, its password masked.
std::string url_shown_address(const url_t *u);
