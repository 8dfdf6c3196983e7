// storage: the one binary record codec of every local store, and the
// primitives the store modules share to dispatch to their back end.
//
// A stored record is a run of fields: a field key (one byte for keys 0 to
// 254; 0xFF and four big-endian bytes for 255 and above), then a value whose
// encoding each record type fixes: little-endian int32/int64, a short string
// (2-byte big-endian length, at most 65535 bytes), a long string (4-byte
// little-endian signed length) or an option record (key, type byte, value).
// A record has the same bytes in the Tokyo Cabinet and the LevelDB back ends,
// so these layouts are a file format: never change them.
//
// Readers take the current position and the end of the record and return the
// position after what they read, or null when the record ends too early or a
// length runs past its end; no reader ever touches a byte at or beyond `end`.
//
// Back ends: each store holds one function pointer per operation, filled by
// its setbackend function for the kinds it supports (backend_t, declared with
// the back-end selection of the daemon's start-up); an unset pointer makes the
// operation a no-op with a neutral result.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "store/backend.h"
#include "foundation/vbuftype.h"

// Largest short-string length the 2-byte length prefix can carry.
constexpr int STORAGE_SHORTSTRING_MAX = 65535;

// Option value types as the type byte of an option record carries them (the
// low byte of the message model's value type).
constexpr int STORAGE_TYPE_INT = 0;
constexpr int STORAGE_TYPE_STRING = 1;
constexpr int STORAGE_TYPE_TIME = 2;
constexpr int STORAGE_TYPE_INT64 = 3;

// Texts logged by the codec.
#define STORAGE_MSG_UNKNOWN_TYPE "%s: unknown value type %d\n"
#define STORAGE_MSG_SAT_CORRUPT "%s: corrupt entry, ignored\n"
#define STORAGE_MSG_FIELD_CUT "%s: field %d of %d bytes cut to %d bytes\n"

extern "C" {

// The parts of one option record, independent of the message model's option
// type: the message model packs and unpacks its options through this. For
// INT, TIME and INT64 `value` holds the number; for every other type `text`
// and `textlen` hold the option's text form (borrowed: on reading it points
// into the record).
struct storage_option_t {
    int key;
    int type;
    int64_t value;
    const char *text;
    int textlen;
};

struct qeinfo_t;
struct qsp_option_t;
struct QE;
struct dlr_t;
struct kwentry_t;
struct kwsession_t;
struct satentry_t;
struct pbuf_t;

// Connector state: bit 0x1 of flags means the connector was closed by force.
struct connectorstate_t {
    int32_t flags;
};

// ---- writers: each appends to vb and returns its new length ----------------

int storage_addfieldkey(vbuf_t *vb, int key);
int storage_packint(vbuf_t *target, int key, int32_t value);
int storage_packtime(vbuf_t *target, int key, int64_t value);
// Long strings; nothing is written for an empty value.
int storage_packbuf2(vbuf_t *target, int key, const void *data, int len);
int storage_packbuf(vbuf_t *target, int key, const char *data);
int storage_packvbuf(vbuf_t *target, int key, const vbuf_t *data);
// Short strings; nothing for an empty value. A value over 65535 bytes is cut
// to 65535 with a WARNING, so the record stays decodable.
int storage_addfield2(vbuf_t *vb, int field, const void *value, int len);
int storage_addfield(vbuf_t *vb, int field, const char *value);
int storage_addfield_vbuf(vbuf_t *vb, int field, const vbuf_t *value);
// An option record; nothing for a null option. A type other than INT, TIME
// and INT64 is written as STRING-like: its low byte and a long string.
int storage_packoption_raw(vbuf_t *vb, const storage_option_t *option);

// An option record of a message-model option: the raw record above with the
// option's number, the low byte of its value type, and its number or text.
// Nothing for a null option.
int storage_packoption(vbuf_t *vb, const qsp_option_t *option);

// ---- readers -----------------------------------------------------------------

// Sets *keyptr to -1 first. A one-byte key needs at least one more byte
// behind it; a five-byte key may end the record.
const char *storage_getfieldkey(const char *ptr, const char *end, int *keyptr);
const char *storage_unpack_int2(const char *ptr, const char *end, int *value);
const char *storage_unpack_int4(const char *ptr, const char *end, int32_t *value);
const char *storage_unpack_suseconds_t(const char *ptr, const char *end, suseconds_t *value);
const char *storage_unpack_int8(const char *ptr, const char *end, int64_t *value);
const char *storage_unpack_time_t(const char *ptr, const char *end, time_t *value);
// Long string into target (emptied first).
const char *storage_extractvbuf(const char *ptr, const char *end, vbuf_t *target);
// Long string into *target, created when null, else its content replaced.
const char *storage_extractvbufp(const char *ptr, const char *end, vbuf_t **target);
// A field key and a long string.
const char *storage_unpackbuf(const char *ptr, const char *end, int *keyptr, vbuf_t *target);
// Short string into a buffer object (created when null) or into a new heap C
// string (the old one freed).
const char *storage_unpack_vbufp_64k(const char *ptr, const char *end, vbuf_t **target);
const char *storage_unpack_string_64k(const char *ptr, const char *end, char **target);
// An option record; the text part is borrowed from the record. An unknown type
// byte is logged (INFO) and fails.
const char *storage_extractoption_raw(const char *ptr, const char *end, storage_option_t *option);

// An option record into a new option of the stored type (*op, null first;
// the caller frees it). An unknown type byte is logged (INFO) and fails.
const char *storage_extractoption(const char *ptr, const char *end, qsp_option_t **op);

// ---- records -------------------------------------------------------------------

// Queue-entry options: one option record per live option of the entry in its
// walk order, except ID (the store's key) and MESSAGE_NOT_PERSISTED (never
// stored). The queue-entry store frames them (connector name, 0x00, status).
int storage_pack_qe(vbuf_t *vb, QE *qe);
// Adds every option record of ptr..ptr+len to the entry with its stored type;
// a MESSAGEIDIN replaces an earlier one. 0, or -1 when any record fails (the
// options read before it stay: the caller drops the entry).
int qe_unpack_options(QE *qe, const char *ptr, int len);

// Delivery-report record: a 48-byte header (status, flags, created, expires,
// expired, submitted, donets), then the fields 0, 1, 11, 12, 2, 3, 13, 14,
// 4..10, 15, 16, 17 per part, 19, 18 per live option, then 20 the connector
// the message was sent on and 21 the user of the session it went to (last,
// so readers that stop at keys above 19 read everything else). Short strings
// over 65535 bytes are cut (WARNING) so the record stays readable.
int storage_pack_dlr(vbuf_t *vb, const dlr_t *dlr);
// Into a record the caller created (dlr_create): 0, or -1 for a header under
// 48 bytes, an unreadable key or a truncated value. Fields in any order; a
// key above 21 ends decoding.
int storage_unpack_dlr(dlr_t *dlr, const char *ptr, int len);

// Empty when flags is 0 (the store then deletes the record), else key 0 and
// flags as a little-endian int32.
int storage_pack_connectorstate(vbuf_t *vb, const connectorstate_t *cs);
// 0, or -1 for a truncated field or an unreadable key; another key ends
// decoding.
int storage_unpack_connectorstate(const vbuf_t *vb, connectorstate_t *cs);

// Message status record: 93 start time (int64), 61 status (int32), 22 user
// name (long string, only when not empty). Unpack: any order, another key ends
// decoding; 0, or -1 for a truncated value, an unreadable key or a null record.
int storage_pack_qeinfo(vbuf_t *vb, const qeinfo_t *qeinfo);
int storage_unpack_qeinfo(qeinfo_t *qeinfo, const char *ptr, int len);

// SAT entry: expire (int64) and origmessage_charset (int32), then long-string
// fields in key order, each only when not empty: 0 destaddr (the key of the
// entry's per-destination list), 1 destfullname, 2 messageid, 3 the entry's
// destaddr, 4 origmessage, 5 poolname, 6 reference, 7 references, 8 route,
// 9 sat_sourceaddr, 10 sourceaddr, 11 sourcefullname, 12 subject, 13 username.
int storage_pack_sat(vbuf_t *vb, const satentry_t *entry, const vbuf_t *destaddr,
                     const vbuf_t *poolname);
// A new entry, with the pool name and list key put into the caller's buffers
// (emptied first; either may be null); null for a value of 11 bytes or fewer,
// or (logged, WARNING) for an unreadable key or a truncated value. A key above
// 13, or one followed by fewer than 4 bytes, ends decoding.
satentry_t *storage_unpack_sat(const char *start, int len, vbuf_t *poolname, vbuf_t *destaddr);

// Keyword session: expires (int64), lifetime (int32), flags (int32, bit 0 the
// target load-balances), then long strings 0 destaddr, 2 sourceaddr, 4 the
// target's username, 3 per outgoing connector (its name, in order), and per
// target option key 1 followed by an option record.
int storage_pack_kwsession(vbuf_t *vb, const kwsession_t *session);
// A new session with a new target; null for 15 bytes or fewer or a truncated
// value. A key above 4, or one that cannot be read, ends decoding; key 3
// adds the named connector (rle_addout).
kwsession_t *storage_unpack_kwsession(const char *start, int len);

// One keyword-store entry, closed by key 0 with the byte "X"; a record value
// holds the entries of one key one after another.
int storage_pack_kwentry(vbuf_t *vb, const kwentry_t *entry);
// Every entry closed by key 0, each with reckey as its key, in a new array
// that owns them (kwentry_free); null for an empty value. Reading stops at the
// first truncated field; unknown keys are skipped.
pbuf_t *storage_unpack_kwstore_entries(const char *data, int datalen, const vbuf_t *reckey);

}  // extern "C"
