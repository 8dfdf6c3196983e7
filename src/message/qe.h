// qe: the queue entry, the gateway's in-memory message.
//
// Everything received on any interface becomes a QE, waits in queues as one,
// is stored and restored as one and is sent from one. Its content is a set of
// QSP options keyed by keyword number: the most used are held packed (a
// number each, a text each in a cell of its own), a few in dedicated fields
// or in the user data header, all others in the generic list `oh`. Every
// reader and writer goes through the keyed access below, which routes each
// key to its fixed option, field, header field or `oh` through one dispatch
// table. A queue holds a great many entries, so an entry pays only for the
// texts it has.
//
// A value returned by a getter stays valid, and unchanged, while any other
// option changes; a new value of the same option that is no longer than the
// old one is written where the old one was. A setter may take its value
// from the entry itself, from the same option's bytes too.
//
// One owner at a time: the creating thread until it hands the entry on (to
// the intake, a queue, a store's loader). The access functions take no lock;
// `lock` only serialises the writer of an entry's units with the response
// handler while the entry is being sent.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "message/qsp.h"
#include "message/qspoption.h"
#include "foundation/lock.h"
#include "foundation/logsummary.h"
#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

struct udh_t;
struct url_t;
struct domaininfo_t;
struct connectorchild_t;
struct connector_t;
struct QE;

extern "C" {

// Identity handed to submitters.
struct qeid_t {
    int64_t i;   // numeric id
    char s[40];  // id text
};

// Entry flag bits (QE::flags).
constexpr int32_t QE_FLAG_TC_STORED = 0x2;        // a copy is in the Tokyo Cabinet store
constexpr int32_t QE_FLAG_MERGING = 0x4;          // being merged (qe_setmerging)
constexpr int32_t QE_FLAG_NOSTORE = 0x8;          // never store the entry
constexpr int32_t QE_FLAG_PROXY = 0x10;           // routed by or bound to a proxy session
constexpr int32_t QE_FLAG_KEYWORD_SOURCE = 0x20;  // the keyword store chose the source
constexpr int32_t QE_FLAG_MEMORY_ONLY = 0x40;     // keep in memory only
constexpr int32_t QE_FLAG_LEVELDB_STORED = 0x100;
constexpr int32_t QE_FLAG_MERGED_PART = 0x200;  // a part held by a merged message
constexpr int32_t QE_FLAG_FETCHED = 0x400;      // fetched from a service-backed store

constexpr int32_t QE_ENDMSECS_UNSET = INT32_MIN;
constexpr uint8_t QE_UDH_REMOVED = 0x1;  // udh_flags bit 0
constexpr int QE_ID_SIZE = 40;
// Options held outside the generic list: numbers, texts; of the texts, the
// first QE_INLINE_TEXTS have their cell pointers in the entry, the others,
// with REMOTEIP and XUSERNAME, in the entry's block of rare texts.
constexpr int QE_FIXED_INTS = 18;
constexpr int QE_FIXED_TEXTS = 13;
constexpr int QE_INLINE_TEXTS = 7;
constexpr int QE_RARE_TEXTS = QE_FIXED_TEXTS - QE_INLINE_TEXTS + 2;

// Work deferred to the release of QE::lock.
enum qe_op_after_unlock_t : uint8_t {
    QE_OP_NONE = 0,
    QE_OP_FREE = 1,
    QE_OP_AFTER_SEND = 2,
};

typedef void (*qe_post_response_t)(connectorchild_t *child, QE *qe, int status);
typedef void (*qe_free_func_t)(void *data);
typedef void *(*qe_dup_func_t)(const void *data);
// Iteration callback; options for fixed data are temporaries that live only
// during the call, so a callback that keeps one must copy it. What the
// callback changes in one (value, type, state, deleted mark) is taken back
// into the entry when it returns.
typedef void (*qe_func_foreach_t)(qsp_option_t *o, void *arg);

// Log texts of this module.
namespace qe_msg {
constexpr const char *MESSAGELEN = "%s: Trying to set message len to %d on message %s\n";
}

}  // extern "C"

// Fields are ordered by size so the record has no holes: a queue holds a
// million of them.
struct QE {
    // The entry's lock; an array so that `lock` is its address. First, so a
    // copy of the rest never reads it while another thread takes it.
    wordlock_t lock[1];
    int32_t endmsecs;  // ENDMSECS; QE_ENDMSECS_UNSET
    int32_t flags;     // QE_FLAG_*
    int32_t instance;  // INSTANCE; -1 = none
    int32_t tries;
    int32_t wants_dlr;   // delivery-report request decided at intake
    int64_t id_private;  // ID; 0 = none
    int64_t deltime;     // DELTIME; -1 = none
    int64_t endsecs;     // ENDSECS; -1 = unset
    int64_t retry_offset;
    // Hash of the queue-entry store's record last written or read for the
    // entry (qestore.h); 0 = none. What the stop compares to tell an entry
    // whose stored copy is still current.
    uint64_t record_hash;
    struct timeval holduntil;  // system wall clock, no offset
    profiling_t profdata;
    domaininfo_t *domaininfo;
    pbuf_t *parts;           // merged from these parts; items not owned
    pbuf_t *preferredroute;  // owned
    qe_post_response_t dlr_post_response;
    qe_post_response_t post_response;
    udh_t *udh;           // owned; missing when the message has none
    url_t *url;           // owned
    void *dlr_proxydata;  // owned, plain memory
    void *entryinfo;      // owned, proxyentryinfo_free
    void *mms;            // owned, mms_destroy
    void *proxydata;      // owned, proxydata_free or plain memory
    void *op;             // owned through op_free when that is set
    qe_free_func_t op_free;
    qe_free_func_t proxydata_free;
    qe_dup_func_t op_dup;
    pbuf_t *merged_parts;  // items not owned
    char *fetched_for;     // owned
    // The connector whose room a routing choice or a move back reserved for
    // the entry, counted there until a list files the entry or it is freed;
    // not owned. Set and cleared by the queues.
    connector_t *room_at;
    qsp_oh_t oh;
    // The most used options, packed: numbers in fixed_int, texts in heap
    // cells (a length, then the bytes and a NUL) that a value of the same
    // option replaces in place while it fits, so a value read from one
    // stays where it is while any other option changes; fixed_meta holds
    // each one's type, state and deleted mark. The texts most entries lack
    // (REMOTEIP and XUSERNAME among them) have their cells in `rare_text`,
    // made when the first of them is set. Only the keyed access below
    // reads or writes them.
    void *fixed_text[QE_INLINE_TEXTS];
    void **rare_text;  // owned; QE_RARE_TEXTS cells, or missing
    int32_t fixed_int[QE_FIXED_INTS];
    char id_s[QE_ID_SIZE];  // ID as text; empty = none
    uint8_t npdusacked;     // units answered positively
    uint8_t npdusnaked;     // units answered negatively
    qe_op_after_unlock_t op_after_unlock;
    uint8_t udh_state;  // qsp_state_t of the user data header
    uint8_t udh_flags;  // QE_UDH_REMOVED
    // Counted with the queues' entries while in no list (new and being
    // saved, taken to be sent or routed again): set and cleared by the
    // queues' index.
    uint8_t held_out;
    uint8_t fixed_meta[QE_FIXED_INTS + QE_FIXED_TEXTS];
};

extern "C" {

// --- creation and release ---------------------------------------------------
QE *qe_create_at2(time_t secs, long usecs);
QE *qe_create_at(time_t secs);
QE *qe_create_at_timeval(const struct timeval *tv);
// Dated with the system wall clock (no configured offset).
QE *qe_create(void);
void qe_clear(QE *qe);
// Releases what an entry's entryinfo holds (the proxy sessions' per-entry
// information); the session layer registers it at start-up.
typedef void (*qe_entryinfo_free_t)(void *entryinfo);
void qe_set_entryinfo_free(qe_entryinfo_free_t release);
// Told of the release of an entry the queues still count: held out of them
// (QE::held_out) or holding a connector's room (QE::room_at); the queues
// register it.
typedef void (*qe_held_release_t)(QE *qe);
void qe_set_held_release(qe_held_release_t release);
void qe_free0(QE *qe);
// For a copy made byte for byte from src: dst's fixed options become fresh
// copies of src's, each as qsp_option_init_from makes it (a value is live
// and NEW), and so do its REMOTEIP and XUSERNAME; what dst held for them is
// src's and is not released.
void qe_copy_fixed_options(QE *dst, const QE *src);
void qe_free_ptr(QE **pqe);
const char *qe_id_s(const QE *qe);
int64_t qe_id_i(const QE *qe);
int qe_gettries(const QE *qe);

// --- keyed access -------------------------------------------------------------
const char *qe_option_get2(const QE *qe, int key, int *len);
const char *qe_option_get(const QE *qe, int key);
// MESSAGE_NOT_PERSISTED when present (*flags bit 0), else MESSAGE.
const char *qe_get_message(const QE *qe, int *len, int *flags);
int qe_option_getint(const QE *qe, int key, int def);
int64_t qe_option_getint64(const QE *qe, int key, int64_t def);
int64_t qe_option_gettime(const QE *qe, int key, int64_t def);
qsp_type_t qe_option_gettype(const QE *qe, int key);
void qe_option_add0(QE *qe, qsp_option_t *o);
void qe_option_addint(QE *qe, int key, int value);
void qe_option_addint64(QE *qe, int key, int64_t value);
void qe_option_addtime(QE *qe, int key, time_t value);
void qe_option_add2(QE *qe, int key, const void *bytes, int len);
void qe_option_add(QE *qe, int key, const char *text);
void qe_option_addvbuf(QE *qe, int key, const vbuf_t *vb);
void qe_option_add_custom(QE *qe, const void *name, int namelen, const void *value, int valuelen);
void qe_option_add_int_custom(QE *qe, int key, const void *value, int len);
void qe_option_delete(QE *qe, int key);
void qe_option_replace2(QE *qe, int key, const void *bytes, int len);
void qe_option_replace(QE *qe, int key, const char *text);
void qe_option_replace_vbuf(QE *qe, int key, const vbuf_t *vb);
void qe_option_set_vbuf(QE *qe, int key, const vbuf_t *vb);
void qe_option_replace0(QE *qe, qsp_option_t *o);
void qe_option_replaceint(QE *qe, int key, int value);
void qe_option_replaceint64(QE *qe, int key, int64_t value);
void qe_option_replacetime(QE *qe, int key, time_t value);
void qe_set_message_from_hex(QE *qe, const char *hex, int len);
void qe_option_to_vbuf(const QE *qe, int key, vbuf_t *vb);

// --- iteration and other operations --------------------------------------------
// deleted 0: live options, 1: deleted ones.
void qe_foreach_option2(QE *qe, qe_func_foreach_t func, void *arg, int deleted);
void qe_foreach_option(QE *qe, qe_func_foreach_t func, void *arg);
void qe_foreach_oh_option(QE *qe, qe_func_foreach_t func, void *arg);
void qe_foreach_keyed_option(QE *qe, int key, qe_func_foreach_t func, void *arg);
void qe_copy_to_oh(QE *qe, qsp_oh_t *oh);
void qe_delete_nonsystem(QE *qe);
time_t qe_expire_at(const QE *qe);
void qe_setmerging(QE *qe, int flag);
int qe_ismerging(const QE *qe);
int qe_statusok(int status);
void qe_update_udh(QE *qe, const void *bytes, int *consumed, int available, int cdma);
// The header at bytes becomes the entry's: its size (length octet
// included), or 0 when it cannot be parsed, does not fit in len, or (whole
// non-zero) does not take exactly len bytes.
int qe_take_udh(QE *qe, const void *bytes, int len, int whole);
// Queue order: 0 only for the same entry or equal non-zero ids; then
// QPRIORITY, hold-until, retry offset, id, id text, address.
int queuecompare(const void *a, const void *b);
void queue_printxml(FILE *fp, QE *qe);

}  // extern "C"
