// qspoption: the message option and the ordered option list.
//
// Everything the gateway knows about a message, and every QSP request and
// reply, is a list of options: a keyword number (core/qsp.h) with a typed
// value. Each option also carries a persistence state and a soft-deletion
// mark so that a store holding the message writes only what changed: NEW
// options are inserted, UPDATED ones rewritten, deleted ones that were stored
// removed. A deleted option stays in its list (absent for every reader) until
// the next setter of its key revives it in place.
//
// Every value is also kept as bytes in `vbuf` (the decimal text for numbers),
// so every live option can be read as text. Values returned by the getters
// point into the option and stay valid until it is set again or freed.
//
// Adding revives a deleted option of the key instead of appending, so a list
// remembers which keys may hold a deleted option (deleted_keys): an add of
// a key never deleted in the list costs no search. The hint may only err
// towards "maybe": a member of a list is therefore marked deleted only
// through the list's own operations (qsp_option_delete, qsp_oh_setdeleted,
// adding or taking over an option that is deleted), never with
// qsp_option_setdeleted on an option a list holds.
//
// Not synchronised: the owner of the list (or of the queue entry holding it)
// serialises all use.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "message/qsp.h"
#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

extern "C" {

enum qsp_type_t : int32_t {
    QSP_TYPE_NONE = -1,
    QSP_TYPE_INT = 0,
    QSP_TYPE_STRING = 1,
    QSP_TYPE_TIME = 2,
    QSP_TYPE_INT64 = 3,
};

enum qsp_state_t : int32_t {
    QSP_STATE_NEW = 1,      // never stored
    QSP_STATE_SAVED = 2,    // stored and unchanged since
    QSP_STATE_UPDATED = 3,  // stored, changed since
};

enum qsp_option_flag_t : int32_t {
    QSP_FLAG_PERSISTED = 1,     // list flag
    QSP_FLAG_SKIP_OPTIONS = 2,  // list flag
    QSP_FLAG_HEX = 4,           // printing flags from here on
    QSP_FLAG_URLENCODED = 8,
    QSP_FLAG_CDATAENCODED = 16,
    QSP_FLAG_CUSTOM_OPTION = 32,
    QSP_FLAG_CUSTOM_OPTION_FOR_MIME = 64,
};

constexpr uint8_t QSP_OPTION_DELETED = 0x1;  // qsp_option_t::flags bit 0

struct qsp_option_t {
    qsp_type_t valuetype;
    qsp_state_t state;
    uint8_t flags;  // QSP_OPTION_DELETED
    int32_t key;
    union {
        int32_t value;
        int64_t value64;
        int64_t tm;
    } u;
    vbuf_t vbuf;  // owned: the string, or the decimal text of a number
};

constexpr int QSP_OH_DELETED_WORDS = 2;  // one bit per key modulo 128

struct qsp_oh_t {
    pbuf_t options;  // owned qsp_option_t*, insertion order
    int32_t flags;   // QSP_FLAG_PERSISTED, QSP_FLAG_SKIP_OPTIONS
    // Bit key % 128 set: the list may hold a deleted option of such a key;
    // clear: it holds none. A search that finds none makes it exact again.
    uint64_t deleted_keys[QSP_OH_DELETED_WORDS];
};

// A key's field name for the printers, or missing (qsp_getkeyword fits).
typedef const char *(*qsp_func_getname_t)(int key);

// Log texts of this module.
namespace qspoption_msg {
constexpr const char *CUSTOM_OPTION =
    "%s: custom option has keylen %d, total vbuf len %d, value is `%s'\n";
}

// --- single options --------------------------------------------------------
void qsp_option_init(qsp_option_t *o);
void qsp_option_init_with_key(qsp_option_t *o, int key);
qsp_option_t *qsp_option_create(int key);
qsp_option_t *qsp_option_create_int(int key, int value);
qsp_option_t *qsp_option_create_int64(int key, int64_t value);
qsp_option_t *qsp_option_create_time(int key, time_t value);
qsp_option_t *qsp_option_create_string(int key, const void *bytes, int len);
void qsp_option_init_int(qsp_option_t *o, int key, int value);
void qsp_option_init_time(qsp_option_t *o, int key, time_t value);
void qsp_option_init_string(qsp_option_t *o, int key, const void *bytes, int len);
void qsp_option_init_vbuf(qsp_option_t *o, int key, const vbuf_t *vb);
// Needs both options. The destination is live and NEW (or absent when the
// source has no value); the source's deleted mark and state are not copied.
void qsp_option_init_from(qsp_option_t *dst, const qsp_option_t *src);
qsp_option_t *qsp_option_dup(const qsp_option_t *o);
void qsp_option_clear(qsp_option_t *o);
void qsp_option_free(qsp_option_t *o);
void qsp_option_free_void(void *o);
int qsp_option_isdeleted(const qsp_option_t *o);
void qsp_option_setdeleted(qsp_option_t *o, int flag);
// A NEW option asked to become UPDATED stays NEW.
void qsp_option_setstate(qsp_option_t *o, qsp_state_t state);
// Setters clear the deleted mark; an unchanged value keeps the state, a new
// one moves it to UPDATED (NEW stays NEW).
void qsp_option_setint(qsp_option_t *o, int value);
void qsp_option_setint64(qsp_option_t *o, int64_t value);
void qsp_option_settime(qsp_option_t *o, time_t value);
void qsp_option_setstring(qsp_option_t *o, const void *bytes, int len);
void qsp_option_set_vbuf(qsp_option_t *o, const vbuf_t *vb);
// Value bytes and length; missing (length 0) for a deleted option.
const char *qsp_option_get2(const qsp_option_t *o, int *len);
const char *qsp_option_get(const qsp_option_t *o);
int qsp_option_getint(const qsp_option_t *o, int def);
int64_t qsp_option_getint64(const qsp_option_t *o, int64_t def);
int64_t qsp_option_gettime(const qsp_option_t *o, int64_t def);
// A CUSTOM_OPTION (199) from the text name "=" value; missing for a text of
// 2 bytes or less, without "=", or with a name of 255 bytes or more. This is
// the parser of outside custom-option text (fuzz target entry).
qsp_option_t *qsp_option_create_custom_option(const void *bytes, int len);

// --- lists -----------------------------------------------------------------
void qsp_oh_init(qsp_oh_t *oh, int size);
qsp_oh_t *qsp_options_alloc(int size);
void qsp_oh_clear(qsp_oh_t *oh);
void qsp_oh_destroy(qsp_oh_t *oh);
void qsp_options_free(qsp_oh_t *oh);
void qsp_oh_free_ptr(qsp_oh_t **poh);
int qsp_oh_noptions(const qsp_oh_t *oh);
void qsp_oh_add0(qsp_oh_t *oh, qsp_option_t *o);
// A list that takes no heap block until its first option (the decoders'
// records, most of which carry no option): qsp_oh_init_lazy zeroes it,
// qsp_oh_add_lazy initialises it on the first add.
void qsp_oh_init_lazy(qsp_oh_t *oh);
void qsp_oh_add_lazy(qsp_oh_t *oh, qsp_option_t *o);
void qsp_option_add2(qsp_oh_t *oh, int key, const void *bytes, int len);
void qsp_option_add(qsp_oh_t *oh, int key, const char *text);
void qsp_option_addbuf(qsp_oh_t *oh, int key, const vbuf_t *vb);
void qsp_option_addint(qsp_oh_t *oh, int key, int value);
void qsp_option_addint64(qsp_oh_t *oh, int key, int64_t value);
void qsp_option_addtime(qsp_oh_t *oh, int key, time_t value);
void qsp_option_addtm(qsp_oh_t *oh, int key, struct tm *tm);
void qsp_option_add2pbuf2(pbuf_t **ppb, int key, const void *bytes, int len);
void qsp_option_add2pbuf(pbuf_t **ppb, int key, const char *text);
qsp_option_t *qsp_option_getraw(const qsp_oh_t *oh, int key, int deleted_ok);
qsp_option_t *qsp_option_get0(const qsp_oh_t *oh, int key);
const char *qsp_oh_get2(const qsp_oh_t *oh, int key, int *len);
const char *qsp_oh_get(const qsp_oh_t *oh, int key);
int qsp_oh_getint(const qsp_oh_t *oh, int key, int def);
int64_t qsp_oh_getint64(const qsp_oh_t *oh, int key, int64_t def);
int64_t qsp_oh_gettime(const qsp_oh_t *oh, int key, int64_t def);
// Appends the value bytes of every live option with the key (borrowed).
void qsp_option_getpbuf(const qsp_oh_t *oh, int key, pbuf_t *pb);
// The first deleted option of the key. A search that finds none makes the
// list's hint exact, so the caller holds the list as for a change.
qsp_option_t *qsp_oh_get_deleted(const qsp_oh_t *oh, int key);
void qsp_option_delete(qsp_oh_t *oh, int key);
// Marks one option of the list deleted (or live again with flag 0).
void qsp_oh_setdeleted(qsp_oh_t *oh, qsp_option_t *o, int flag);
void qsp_oh_replace0(qsp_oh_t *oh, qsp_option_t *o);
void qsp_option_replace2(qsp_oh_t *oh, int key, const void *bytes, int len);
void qsp_option_replace(qsp_oh_t *oh, int key, const char *text);
void qsp_option_replace_vbuf(qsp_oh_t *oh, int key, const vbuf_t *vb);
void qsp_option_replaceint(qsp_oh_t *oh, int key, int value);
void qsp_option_replaceint64(qsp_oh_t *oh, int key, int64_t value);
void qsp_option_replacetime(qsp_oh_t *oh, int key, time_t value);
qsp_oh_t *qsp_oh_duplicate(const qsp_oh_t *oh);
void qsp_oh_copy(const char *id, const qsp_oh_t *src, qsp_oh_t *dst);
// Live options become SAVED; deleted ones become NEW so that a revived
// option is written again.
void qsp_oh_saved(qsp_oh_t *oh);
int qsp_oh_persisted(const qsp_oh_t *oh);
void qsp_oh_sort(qsp_oh_t *oh);

// --- printers ----------------------------------------------------------------
void qsp_option_print(const qsp_option_t *o, vbuf_t *vb, int flags);
// PDU-log form: "name:value" per live option, space-separated. Unnamed keys
// print "?<key>:" and hex; PASSWORD and NEWPASSWORD print "***". binkeys is
// a -1-terminated list of keys printed in hex (or missing).
void qsp_print(const qsp_oh_t *oh, vbuf_t *vb, qsp_func_getname_t getname, const int *binkeys);
void qsp_print_int(vbuf_t *vb, int value, int key, qsp_func_getname_t getname);
void qsp_print_vbuf(vbuf_t *vb, const vbuf_t *value, int key, qsp_func_getname_t getname,
                    int flags);

// --- SQL log tables whose columns are named after keywords ------------------
struct qsp_colinfo_t {
    int32_t key;  // 0 ends a column list
    qsp_type_t valuetype;
};

struct tableinfo_t {
    const char *name;  // missing ends the table list
    const char *idname;
    const qsp_colinfo_t *dbcols;
};

extern const qsp_colinfo_t connectorcols[];
extern const qsp_colinfo_t filtercols[];
extern const tableinfo_t tableinfo[];

const tableinfo_t *tableinfo_find(const char *name);
const qsp_colinfo_t *tableinfo_findcol(const tableinfo_t *table, int key);

}  // extern "C"

// Test hook: options looked at by the searches for a deleted option to
// revive.
extern std::atomic<long> qsp_oh_revive_visits;
