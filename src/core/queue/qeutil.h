// qeutil: operations on whole queue entries that the core, the protocol
// drivers, the stores and the external-program connector share: releasing an
// entry with its stored copy, stamping its end time, duplicating it, the data
// coding scheme for sending and the reading of a received one, the numbered
// option block read by external programs, the legacy queue file, emptying
// the queues at shutdown, and packing an alphanumeric address.
//
// Shutdown rule: queue_clear never drops an entry it was asked to keep. The
// store is made to hold each as it is (qe_db_keep: only entries whose stored
// record is not current are written, together, so the stop does not write
// a queue that is stored already); one the store holds no record of after
// that goes to the legacy queue file (VORNDIR/queues.dat), which the next
// start loads; one whose rewrite failed keeps its earlier record, which
// brings it back once (in the file as well, it would come back twice).
#pragma once

#include <ctime>

// Declared in upcalls.h, for the folders below this one: charcode_other,
// qe_free.
#include "core/connector/upcalls.h"
#include "message/qe.h"
#include "foundation/listtype.h"
#include "foundation/vbuftype.h"

struct dirinfo_t;

extern "C" {

struct connectorchild_t;
struct connectorthread_t;

constexpr int QE_DUPLICATE_DROPPED_FLAGS = QE_FLAG_TC_STORED | QE_FLAG_MERGING |
                                           QE_FLAG_LEVELDB_STORED | QE_FLAG_MERGED_PART |
                                           QE_FLAG_FETCHED;

// Hex values of the legacy file longer than this once decoded are refused.
constexpr int QUEUES_MAX_HEX_VALUE = 512;
constexpr const char *QUEUES_FILE = "queues.dat";
constexpr const char *QUEUES_FAILED_SUFFIX = ".failed";

// --- release -----------------------------------------------------------------
// unlink 1: remove the stored copy first. Releases the mail domain held.
void qe_free2(QE *qe, int unlink);
int qe_unlink(QE *qe);

// Sets ENDSECS (a 64-bit time) and ENDMSECS from the offset wall clock and
// returns the seconds.
time_t qe_addendtime(QE *qe);

// A copy without identity (id 0), with new NEW copies of every value, its
// own header and lock, and none of the source's store or merge flags,
// callbacks or shared attachments (parts, merged parts, proxy and report
// proxy data, proxy entry information, MMS body, URL, preferred routes);
// `op` only through op_dup. Null for a missing entry.
QE *qe_duplicate(QE *qe);

// --- data coding scheme --------------------------------------------------------
// DCS for sending text in charcode; -1 without an entry. ct (or null) gives
// the connector's flag words and settings.
int qe_calculate_dcs(connectorthread_t *ct, QE *qe, int charcode);
// Reads a received DCS into the entry (MSGCLASS, CHARCODE, DCS,
// ORIGINAL_DCS, ORIGINAL_CHARCODE) and returns the character code.
int qe_parsedcs(QE *qe, int dcs);

// --- option block for external programs ----------------------------------------
// "\n", key, tab, text; nothing for a missing or empty text, and nothing
// (WARNING) for a text holding a byte below 0x20, which would forge lines.
void qe_appendnotnull(vbuf_t *vb, int key, const char *text);
// "\n", key, tab, value in decimal when value differs from def.
void qe_appendnotdefault(vbuf_t *vb, int key, int value, int def);
// Empties vb and writes the entry's block: lines of key, tab, value joined
// by "\n" and ended by "\n", starting with ID and MSGTYPE. The entry's own
// option order is kept.
void qe_print(connectorthread_t *ct, QE *qe, vbuf_t *vb, const char *source, const char *dest);

// --- legacy queue file ----------------------------------------------------------
// Appends the entry as a record of the legacy file (lines of key, white space,
// value; binary values in hex; an empty line ends it). Values that the
// record form cannot carry (empty, or holding white space) are left out with
// a WARNING. Returns the number of lines written.
int qe_printrecord(QE *qe, vbuf_t *vb);
// Loads the records of dir/file (or file when dir is null) into the queues
// and deletes the file: the number queued, -1 when the line parser cannot
// be built. Records that cannot be queued are kept in file".failed".
int queues_loadfile(const char *dir, const char *file, dirinfo_t *counter);
// Start-up, before the store is loaded: loads VORNDIR/queues.dat. An entry
// the store holds a record of as well comes back once, as the file has it
// (the later state: a stop writes there only what the store could not
// take); it takes over the store's record, which the store's load passes
// over (qe_db_stored_flags, qe_db_pass_over).
int queues_load(void);

// --- emptying queues --------------------------------------------------------------
// Empties the list; with flush set the store is first made to hold each
// entry as it is (see above), except one another party answers for
// (post_response), which is never stored. The stored copies stay. cc (or
// null) names the instance in the log, and its connector the records.
void queue_clear(connectorchild_t *cc, list_t *list, int flush);
struct queue_clear_arg_t {
    int flush;
    connectorchild_t *cc;
};
// queue_clear, then destroys the list; arg is a queue_clear_arg_t (the
// tree_foreach callback form).
void queue_clear_list(void *list, void *arg);
// Shutdown: every queue and every part held in the merge table of every
// connector not removed by a refresh, then the orphan queue.
void queues_flush(int flush);

// Appends the address packed as GSM 7-bit septets: the number of
// semi-octets as two hex digits, then the octets in hex.
void encode_alphanumeric_address(const vbuf_t *address, vbuf_t *dest);

// Log texts of this module.
namespace qeutil_msg {
constexpr const char *DCS_NO_QE = "%s: %s no qe, return -1\n";
constexpr const char *DCS_FORCE = "%s: %s connector force_dcs, return %d\n";
constexpr const char *DCS_QE = "%s: %s qe->dcs, return %d\n";
constexpr const char *DCS_NORMAL = "%s: %s normal return for charcode %d, return %d\n";
constexpr const char *DCS_CONVERTED = "%s: Converted dcs %d to msgclass %d / charcode %d\n";
constexpr const char *CHARCODE_TEXT = "%s: text_charcode is %d (%s), returning that\n";
constexpr const char *CHARCODE_INCOMING = "%s: incoming charcode is %d (%s), returning that\n";
constexpr const char *QE_BLOCK = "%s: %s QE block: `%s'\n";
constexpr const char *CONTROL_VALUE =
    "%s: %s qe %s option %d holds a control character, line left out\n";
constexpr const char *NO_QUEUES = "%s: No queues to load, file %s\n";
constexpr const char *LOADING = "%s: Loading queue from `%s'\n";
constexpr const char *HEX_TOO_LONG =
    "%s: value of option %d in `%s' is %d bytes once decoded, more than %d, refused\n";
constexpr const char *NOT_QUEUED =
    "%s: record at line %d of `%s' could not be queued, kept in `%s'\n";
constexpr const char *NOT_KEPT =
    "%s: could not write `%s' (%s), `%s' is kept so that no record is lost\n";
constexpr const char *LOADED_MESSAGE = "loaded message";
constexpr const char *DONE = "%s: Done in %ld seconds, %d entries\n";
constexpr const char *CLEAR_CC = "%s: %s clear list at %p with %d elements\n";
constexpr const char *CLEAR = "%s: clear list at %p with %d elements\n";
constexpr const char *FLUSHING = "%s: %s flushing queues\n";
constexpr const char *SAVE_FAILED = "%s: saving qe %s failed, kept in `%s'\n";
constexpr const char *SAVE_LOST = "%s: saving qe %s failed and `%s' could not be written (%s)\n";
constexpr const char *RECORD_VALUE =
    "%s: qe %s option %d cannot be written as a record value, left out\n";
}  // namespace qeutil_msg

}  // extern "C"
