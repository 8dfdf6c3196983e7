// qe: queue entries. See qe.h.
#include "message/qe.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include <malloc.h>

#include "message/udh.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/vbuffmt.h"
#include "foundation/url.h"
#include "message/mmstype.h"

namespace {

// Release of the per-entry proxy information, registered by the session layer
// that creates it; null while no proxy session exists.
std::atomic<qe_entryinfo_free_t> entryinfo_free{nullptr};
// Called by qe_free0 for an entry that still has held_out or room_at set. Null means no one is
// registered, and qe_free0 then skips the call. The pointer is shared by the whole process, hence
// the atomic.
std::atomic<qe_held_release_t> held_release{nullptr};

// Where a key lives in an entry.
enum kind_t : uint8_t {
    // Zero on purpose: a value-initialised place_t says K_OH, so a key that make_table does not
    // mention falls into the generic list without an entry of its own.
    K_OH = 0,      // the generic list
    K_ID,          // id_private and id_s
    K_STRSLOT,     // a string slot
    K_MESSAGE,     // the MESSAGE slot (read through MESSAGE_NOT_PERSISTED)
    K_INTSLOT,     // an integer slot
    K_UDHFIELD,    // a number of the user data header
    K_UDH,         // the header itself
    K_MESSAGELEN,  // derived, never set
    // For this kind and K_INSTANCE cacheint sets the field and still returns false, which tells
    // its caller to write the option in oh as well. Numbers are read from the field, text from oh.
    K_DELTIME,     // field deltime, mirrored in oh
    K_INSTANCE,    // field instance, mirrored in oh
    K_ENDSECS,
    K_ENDMSECS,
    K_TEXT,  // a plain text cell (remoteip, xusername)
};

// Answer of the dispatch table. What off means depends on kind: an index into the numbers, an
// index into the texts and plain cells, or a byte offset inside udh_t. It is unused for the kinds
// that name a single field.
struct place_t {
    kind_t kind = K_OH;
    uint16_t off = 0;  // index of the fixed option or cell, offset of the header field
};

// The fixed options: numbers (QE::fixed_int) and texts (cells). The texts
// most entries have come first: their cells are in QE::fixed_text, those of
// the others in QE::rare_text, which also holds the two plain text cells.
enum fixed_int_t : uint16_t {
    // The order is shared with int_keys, with QE::fixed_int and with the first part of
    // QE::fixed_meta. A new number needs its line at the same position in int_keys and a SLOT line
    // in make_table, or a walk would report it under another key.
    I_SOURCEADDRTON,
    I_SOURCEADDRNPI,
    I_DESTADDRTON,
    I_DESTADDRNPI,
    I_VP,
    I_DLR,
    I_MSGTYPE,
    I_MSGCLASS,
    I_CHARCODE,
    I_PRIORITY,
    I_SMSCOP,
    I_MSGMODE,
    I_STATUS,
    I_STARTSECS,
    I_STARTMSECS,
    I_DCS,
    I_QPRIORITY,
    I_NPDUS,
    I_COUNT
};
// The position decides the storage: below QE_INLINE_TEXTS the cell pointer sits in the entry, from
// there on in the block allocated on demand. Moving a name across that border changes which
// entries pay for the extra block.
enum fixed_text_t : uint16_t {
    T_SOURCEADDR,
    T_DESTADDR,
    T_MESSAGE,
    T_USERNAME,
    T_ROUTE,
    T_CONNECTOR,
    T_SMSCID,
    T_SOURCESUBADDR,  // the first rare one
    T_ORIGSOURCEADDR,
    T_ORIGDESTADDR,
    T_CHARGE,
    T_CHARGE_COST,
    T_CHARGE_RESELLER,
    T_COUNT,
    // Plain text cells: no meta byte, a value only while not empty.
    C_REMOTEIP = T_COUNT,
    C_XUSERNAME,
    C_COUNT
};
// The array sizes come from the header while the indexes are defined here. These checks stop the
// build when one side grows without the other, which would otherwise index past the arrays of QE.
static_assert(I_COUNT == QE_FIXED_INTS && T_COUNT == QE_FIXED_TEXTS);
static_assert(T_SOURCESUBADDR == QE_INLINE_TEXTS && C_COUNT - QE_INLINE_TEXTS == QE_RARE_TEXTS);

// The way back from slot to key, used when a walk turns a fixed number into an option. It must
// list the keys in the order of fixed_int_t; the array size catches an extra key but not two
// swapped ones.
constexpr int int_keys[I_COUNT] = {
    QSP_KW_SOURCEADDRTON,
    QSP_KW_SOURCEADDRNPI,
    QSP_KW_DESTADDRTON,
    QSP_KW_DESTADDRNPI,
    QSP_KW_VP,
    QSP_KW_DLR,
    QSP_KW_MSGTYPE,
    QSP_KW_MSGCLASS,
    QSP_KW_CHARCODE,
    QSP_KW_PRIORITY,
    QSP_KW_SMSCOP,
    QSP_KW_MESSAGEMODE,
    QSP_KW_STATUS,
    QSP_KW_STARTSECS,
    QSP_KW_STARTMSECS,
    QSP_KW_DCS,
    QSP_KW_QPRIORITY,
    QSP_KW_PDUSEQMAX,
};
constexpr int text_keys[T_COUNT] = {
    QSP_KW_SOURCEADDR,      QSP_KW_DESTADDR,     QSP_KW_MESSAGE, QSP_KW_USERNAME,
    QSP_KW_ROUTE,           QSP_KW_CONNECTOR,    QSP_KW_SMSCID,  QSP_KW_SOURCESUBADDRESS,
    QSP_KW_ORIGSOURCEADDR,  QSP_KW_ORIGDESTADDR, QSP_KW_CHARGE,  QSP_KW_CHARGE_COST,
    QSP_KW_CHARGE_RESELLER,
};

// Keys from 0 to 255 are looked up; place_of sends the rest to the generic list. As the table is
// built at compile time, a key of 256 or more in make_table fails the build instead of writing
// outside it.
constexpr int TABLE_SIZE = 256;

#define SLOT(k, index, knd) \
    t[k] = place_t {        \
        knd, index          \
    }
// Stores the byte offset of the header field, which udhfield_at later reads as an int32_t. A field
// named here must have that type.
#define UDHF(k, field)                                            \
    t[k] = place_t {                                              \
        K_UDHFIELD, static_cast<uint16_t>(offsetof(udh_t, field)) \
    }

// The one dispatch table: key -> slot, field, header field or oh.
constexpr std::array<place_t, TABLE_SIZE> make_table() {
    std::array<place_t, TABLE_SIZE> t{};
    t[QSP_KW_ID] = place_t{K_ID, 0};
    SLOT(QSP_KW_SOURCEADDR, T_SOURCEADDR, K_STRSLOT);
    SLOT(QSP_KW_SOURCESUBADDRESS, T_SOURCESUBADDR, K_STRSLOT);
    SLOT(QSP_KW_DESTADDR, T_DESTADDR, K_STRSLOT);
    // Has a kind of its own although the text lies in an ordinary slot, because reading must first
    // look for MESSAGE_NOT_PERSISTED in oh. Writes and deletes treat it like K_STRSLOT.
    SLOT(QSP_KW_MESSAGE, T_MESSAGE, K_MESSAGE);
    SLOT(QSP_KW_USERNAME, T_USERNAME, K_STRSLOT);
    SLOT(QSP_KW_ROUTE, T_ROUTE, K_STRSLOT);
    SLOT(QSP_KW_CONNECTOR, T_CONNECTOR, K_STRSLOT);
    SLOT(QSP_KW_SMSCID, T_SMSCID, K_STRSLOT);
    SLOT(QSP_KW_ORIGSOURCEADDR, T_ORIGSOURCEADDR, K_STRSLOT);
    SLOT(QSP_KW_ORIGDESTADDR, T_ORIGDESTADDR, K_STRSLOT);
    SLOT(QSP_KW_CHARGE, T_CHARGE, K_STRSLOT);
    SLOT(QSP_KW_CHARGE_COST, T_CHARGE_COST, K_STRSLOT);
    SLOT(QSP_KW_CHARGE_RESELLER, T_CHARGE_RESELLER, K_STRSLOT);
    SLOT(QSP_KW_SOURCEADDRTON, I_SOURCEADDRTON, K_INTSLOT);
    SLOT(QSP_KW_SOURCEADDRNPI, I_SOURCEADDRNPI, K_INTSLOT);
    SLOT(QSP_KW_DESTADDRTON, I_DESTADDRTON, K_INTSLOT);
    SLOT(QSP_KW_DESTADDRNPI, I_DESTADDRNPI, K_INTSLOT);
    SLOT(QSP_KW_VP, I_VP, K_INTSLOT);
    SLOT(QSP_KW_DLR, I_DLR, K_INTSLOT);
    SLOT(QSP_KW_MSGTYPE, I_MSGTYPE, K_INTSLOT);
    SLOT(QSP_KW_MSGCLASS, I_MSGCLASS, K_INTSLOT);
    SLOT(QSP_KW_CHARCODE, I_CHARCODE, K_INTSLOT);
    SLOT(QSP_KW_PRIORITY, I_PRIORITY, K_INTSLOT);
    SLOT(QSP_KW_SMSCOP, I_SMSCOP, K_INTSLOT);
    SLOT(QSP_KW_MESSAGEMODE, I_MSGMODE, K_INTSLOT);
    SLOT(QSP_KW_STATUS, I_STATUS, K_INTSLOT);
    SLOT(QSP_KW_STARTSECS, I_STARTSECS, K_INTSLOT);
    SLOT(QSP_KW_STARTMSECS, I_STARTMSECS, K_INTSLOT);
    SLOT(QSP_KW_DCS, I_DCS, K_INTSLOT);
    SLOT(QSP_KW_QPRIORITY, I_QPRIORITY, K_INTSLOT);
    SLOT(QSP_KW_PDUSEQMAX, I_NPDUS, K_INTSLOT);
    UDHF(QSP_KW_SOURCEPORT, sourceport);
    UDHF(QSP_KW_DESTPORT, destport);
    UDHF(QSP_KW_CONCATSMSREF, concatref);
    UDHF(QSP_KW_CONCATSMSSEQ, concatseq);
    UDHF(QSP_KW_CONCATSMSMAX, concatmax);
    t[QSP_KW_UDH] = place_t{K_UDH, 0};
    t[QSP_KW_MESSAGELEN] = place_t{K_MESSAGELEN, 0};
    t[QSP_KW_DELTIME] = place_t{K_DELTIME, 0};
    t[QSP_KW_INSTANCE] = place_t{K_INSTANCE, 0};
    t[QSP_KW_ENDSECS] = place_t{K_ENDSECS, 0};
    t[QSP_KW_ENDMSECS] = place_t{K_ENDMSECS, 0};
    SLOT(QSP_KW_REMOTEIP, C_REMOTEIP, K_TEXT);
    SLOT(QSP_KW_XUSERNAME, C_XUSERNAME, K_TEXT);
    return t;
}

#undef SLOT
#undef UDHF

constexpr std::array<place_t, TABLE_SIZE> places = make_table();

// A key outside the table, negative ones included, gives the default place, so callers may pass an
// arbitrary key without a range check.
inline place_t place_of(int key) {
    return key >= 0 && key < TABLE_SIZE ? places[static_cast<size_t>(key)] : place_t{};
}

// --- the fixed options ----------------------------------------------------------
//
// Each has a meta byte: whether it holds a value of its kind (else its type
// is NONE), its qsp_state_t and its deleted mark, kept as qsp_option_t's
// setters keep them. A text lives in a cell of its own: the length, then the
// bytes and a NUL. A new value that fits is written over the old one in
// place, so the cell only moves when its own option grows.

constexpr uint8_t M_TYPED = 0x1;
constexpr uint8_t M_DELETED = 0x2;
constexpr int M_STATE_SHIFT = 2;
// A number without its decimal text: qe_clear empties the text of every
// option and keeps the rest, and only a new value writes the text again.
constexpr uint8_t M_NOTEXT = 0x10;
constexpr uint8_t M_STATE_MASK = 0x3 << M_STATE_SHIFT;
// As qsp_option_init leaves an option: no value, NEW, deleted.
constexpr uint8_t M_INITIAL = M_DELETED | (QSP_STATE_NEW << M_STATE_SHIFT);

// No capacity is stored. text_store asks the allocator for the real size of the block, so a cell
// must be a malloc block of its own and cannot be part of a larger one.
struct cell_t {
    uint32_t len;
    char bytes[];  // len bytes and a NUL
};

constexpr size_t CELL_HEAD = offsetof(cell_t, bytes);

// One array holds both groups of meta bytes: the numbers from index 0, the texts from
// QE_FIXED_INTS on. The plain text cells have none, so the text variants must not be called with
// C_REMOTEIP or C_XUSERNAME.
inline uint8_t &int_meta(QE *qe, int i) {
    return qe->fixed_meta[i];
}
inline uint8_t int_meta(const QE *qe, int i) {
    return qe->fixed_meta[i];
}
inline uint8_t &text_meta(QE *qe, int i) {
    return qe->fixed_meta[QE_FIXED_INTS + i];
}
inline uint8_t text_meta(const QE *qe, int i) {
    return qe->fixed_meta[QE_FIXED_INTS + i];
}
// Reading does not create the rare block: without it each rare text simply has no cell. That keeps
// the getters usable on a const entry.
inline cell_t *cell_of(const QE *qe, int i) {
    if (i < QE_INLINE_TEXTS) return static_cast<cell_t *>(qe->fixed_text[i]);
    return qe->rare_text ? static_cast<cell_t *>(qe->rare_text[i - QE_INLINE_TEXTS]) : nullptr;
}

// Where the cell's pointer is kept; makes the block of rare texts when it
// is missing.
void **cell_slot(QE *qe, int i) {
    if (i < QE_INLINE_TEXTS) return &qe->fixed_text[i];
    if (!qe->rare_text) {
        // Zeroed memory matters here: cell_of must see a null pointer for the rare texts that were
        // not set yet, and free_cells passes each of them to free.
        qe->rare_text = static_cast<void **>(calloc(QE_RARE_TEXTS, sizeof(void *)));
        if (!qe->rare_text) abort();
    }
    return &qe->rare_text[i - QE_INLINE_TEXTS];
}

// Releases every cell and the block of rare texts.
void free_cells(QE *qe) {
    // The pointers are reset as well, so the entry can be filled again after qe_clear. The meta
    // bytes are left alone: a text that had a value still counts as typed and then reads as empty.
    for (void *&c : qe->fixed_text) {
        free(c);
        c = nullptr;
    }
    if (qe->rare_text) {
        for (int i = 0; i < QE_RARE_TEXTS; i++) free(qe->rare_text[i]);
        free(qe->rare_text);
        qe->rare_text = nullptr;
    }
}

inline bool m_live(uint8_t m) {
    return !(m & M_DELETED);
}
// Typed and not deleted, tested in one step: 0x1 passes, 0x3 (typed but deleted) and 0x0 (no value
// yet) do not. A live option may still lack a value, so this is stricter than m_live.
inline bool m_value(uint8_t m) {
    return (m & (M_TYPED | M_DELETED)) == M_TYPED;
}
inline qsp_state_t m_state(uint8_t m) {
    return static_cast<qsp_state_t>((m & M_STATE_MASK) >> M_STATE_SHIFT);
}
inline void m_setstate(uint8_t &m, qsp_state_t state) {
    // Clears the two state bits before setting them, and masks the new ones so that a larger state
    // could not spill into M_NOTEXT.
    m = static_cast<uint8_t>((m & ~M_STATE_MASK) | ((state << M_STATE_SHIFT) & M_STATE_MASK));
}
inline void m_setdeleted(uint8_t &m, bool deleted) {
    if (deleted)
        m |= M_DELETED;
    else
        m &= static_cast<uint8_t>(~M_DELETED);
}
// A new value: UPDATED unless never stored (NEW stays NEW).
inline void m_changed(uint8_t &m) {
    m |= M_TYPED;
    if (m_state(m) != QSP_STATE_NEW) m_setstate(m, QSP_STATE_UPDATED);
}

// The deleted mark goes first, before the comparison. Setting the old number again thus revives a
// deleted option but leaves its state alone: a SAVED 5 that is deleted and set to 5 is SAVED once
// more, while setting 6 makes it UPDATED.
void int_set(QE *qe, int i, int value) {
    uint8_t &m = int_meta(qe, i);
    m_setdeleted(m, false);
    if ((m & M_TYPED) && qe->fixed_int[i] == value) return;
    qe->fixed_int[i] = value;
    m &= static_cast<uint8_t>(~M_NOTEXT);
    m_changed(m);
}

int int_get(const QE *qe, int i, int def) {
    return m_value(int_meta(qe, i)) ? qe->fixed_int[i] : def;
}

// Empty value: no cell, or an emptied one.
const char EMPTY[1] = {'\0'};

inline const char *text_bytes(const QE *qe, int i, int *len) {
    const cell_t *c = cell_of(qe, i);
    *len = c ? static_cast<int>(c->len) : 0;
    return c ? c->bytes : EMPTY;
}

// Writes the value without touching the meta byte. The source may lie in
// any option of the entry, this one's cell included: a value that fits is
// moved in place, a longer one is copied into a new cell before the old
// one goes.
void text_store(QE *qe, int i, const char *bytes, int len) {
    cell_t *c = cell_of(qe, i);
    size_t n = static_cast<size_t>(len);
    // Compares against what the allocator really gave, which may exceed what was asked for. A text
    // of 11 bytes asks for 4 + 11 + 1 = 16; where the allocator hands out 24 usable bytes, texts
    // of up to 19 bytes later fit without a new cell.
    if (c && CELL_HEAD + n + 1 <= malloc_usable_size(c)) {
        // Skipped for an empty value since bytes may be null then, and a null source is not
        // allowed even for zero bytes. memmove rather than memcpy, because the source may overlap
        // this very cell.
        if (n) memmove(c->bytes, bytes, n);
        // Must follow the move: written first, the NUL could land on a source byte not yet copied
        // when the source lies in this cell.
        c->bytes[n] = '\0';
        c->len = static_cast<uint32_t>(n);
        return;
    }
    // An empty value needs no memory. The typed bit set by the caller is what tells an empty text
    // from a missing one, and text_bytes then lends EMPTY.
    if (!c && n == 0) return;
    auto *fresh = static_cast<cell_t *>(malloc(CELL_HEAD + n + 1));
    if (!fresh) abort();
    if (n) memcpy(fresh->bytes, bytes, n);
    fresh->bytes[n] = '\0';
    fresh->len = static_cast<uint32_t>(n);
    *cell_slot(qe, i) = fresh;
    free(c);
}

// qsp_option_setstring on the fixed text.
void text_set(QE *qe, int i, const void *bytes, int len) {
    // Null bytes or a negative length store a live, empty text. They do not delete the option;
    // qe_option_delete does that.
    if (len < 0 || !bytes) len = 0;
    uint8_t &m = text_meta(qe, i);
    m_setdeleted(m, false);
    int curlen = 0;
    const char *cur = text_bytes(qe, i, &curlen);
    if ((m & M_TYPED) && curlen == len &&
        (len == 0 || memcmp(cur, bytes, static_cast<size_t>(len)) == 0))
        return;
    text_store(qe, i, static_cast<const char *>(bytes), len);
    m_changed(m);
}

// Null with length 0 means deleted or not set; a pointer to a NUL with length 0 means set to an
// empty text. The pointer leads into the cell and holds until this text is next written or the
// entry is cleared.
const char *text_get2(const QE *qe, int i, int *len) {
    if (!m_value(text_meta(qe, i))) {
        if (len) *len = 0;
        return nullptr;
    }
    int n = 0;
    const char *p = text_bytes(qe, i, &n);
    if (len) *len = n;
    return p;
}

// The decimal text of a number into an empty buffer's inline store, as
// vbuf_appendint64 writes it; every walk writes one per number.
void put_decimal(vbuf_t *vb, int32_t value) {
    // The longest text is -2147483648 with 11 characters, so 12 bytes are enough. The digits are
    // filled from the end, and no NUL is needed here.
    char digits[12];
    char *end = digits + sizeof digits, *p = end;
    // The sign is removed in unsigned arithmetic because negating the smallest int32_t would
    // overflow. For -2147483648 this gives the magnitude 2147483648.
    uint32_t mag = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    // Runs at least once so that 0 is written as "0" and not as an empty text.
    do {
        *--p = static_cast<char>('0' + mag % 10);
        mag /= 10;
    } while (mag);
    if (value < 0) *--p = '-';
    auto n = static_cast<size_t>(end - p);
    // The copy below does not ask the buffer to grow, so it relies on this check: the longest
    // number and its NUL must fit the inline store.
    static_assert(sizeof digits < VBUF_INLINE_SIZE);
    memcpy(vb->ptr, p, n);
    vb->ptr[n] = '\0';
    vb->len = static_cast<uint32_t>(n);
}

// The fixed option as a qsp_option_t for a callback: a number with its
// decimal text, a text lent from its cell.
// qsp_option_init_with_key with the fixed option's state and mark, written
// field by field: a walk makes one per option.
inline void option_head(qsp_option_t *o, int key, uint8_t m) {
    o->valuetype = QSP_TYPE_NONE;
    o->state = m_state(m);
    o->flags = m & M_DELETED ? QSP_OPTION_DELETED : 0;
    o->key = key;
    o->u.value64 = 0;
    vbuf_t &vb = o->vbuf;
    vb.flags = 0;
    vb.len = 0;
    vb.maxlen = 0;
    vb.size = VBUF_INLINE_SIZE;
    vb.chunksize = 32;
    // The buffer points into the option itself, so the option must be built where it is used and
    // passed by pointer. A byte copy would keep pointing at the old place.
    vb.ptr = vb.abuf;
    vb.abuf[0] = '\0';
}

// Releases what a callback may have made the option's buffer take.
inline void option_release(qsp_option_t *o) {
    if (o->vbuf.ptr != o->vbuf.abuf) vbuf_freeptr(&o->vbuf);
}

// A deleted number that still has a value is handed out with that value; only the flag tells the
// callback about the mark.
void int_to_option(const QE *qe, int i, qsp_option_t *o) {
    uint8_t m = int_meta(qe, i);
    option_head(o, int_keys[i], m);
    if (m & M_TYPED) {
        o->valuetype = QSP_TYPE_INT;
        o->u.value = qe->fixed_int[i];
        if (!(m & M_NOTEXT)) put_decimal(&o->vbuf, qe->fixed_int[i]);
    }
}

// empty is one writable byte owned by the caller. It stands in for the shared constant EMPTY, so a
// callback that writes to the lent buffer does not touch read-only data.
void text_to_option(const QE *qe, int i, qsp_option_t *o, char *empty) {
    uint8_t m = text_meta(qe, i);
    option_head(o, text_keys[i], m);
    if (m & M_TYPED) {
        o->valuetype = QSP_TYPE_STRING;
        int n = 0;
        const char *p = text_bytes(qe, i, &n);
        // Lent as it stands (vbuf_initbuf would empty it).
        o->vbuf.ptr = p == EMPTY ? empty : const_cast<char *>(p);
        o->vbuf.len = static_cast<uint32_t>(n);
        // Counts just the text and its NUL, not the spare room the cell may have, so nothing that
        // trusts the size writes past the value.
        o->vbuf.size = static_cast<uint32_t>(n) + 1;
        o->vbuf.flags |= VBUF_FLAG_BORROWED;
    }
}

// What a callback changed in the option goes back into the entry.
void meta_from_option(uint8_t &m, const qsp_option_t *o) {
    if (o->valuetype == QSP_TYPE_NONE)
        m &= static_cast<uint8_t>(~M_TYPED);
    else
        m |= M_TYPED;
    m_setstate(m, o->state);
    m_setdeleted(m, o->flags & QSP_OPTION_DELETED);
}

void int_from_option(QE *qe, int i, qsp_option_t *o) {
    // An integer is taken as it is, and an option without a type leaves the old number in place,
    // where clearing M_TYPED hides it. Another type is converted, with the old number as the
    // fallback.
    if (o->valuetype == QSP_TYPE_INT) {
        qe->fixed_int[i] = o->u.value;
    } else if (o->valuetype != QSP_TYPE_NONE) {
        // The flags are cleared around the read so that a deleted mark has no say in it, and put
        // back at once because meta_from_option below copies that mark into the entry.
        uint8_t flags = o->flags;
        o->flags = 0;
        qe->fixed_int[i] = qsp_option_getint(o, qe->fixed_int[i]);
        o->flags = flags;
    }
    uint8_t &m = int_meta(qe, i);
    meta_from_option(m, o);
    // Keeps the walk faithful: an option that left the callback without a text is shown without
    // one on the next walk too.
    if (o->vbuf.len == 0)
        m |= M_NOTEXT;
    else
        m &= static_cast<uint8_t>(~M_NOTEXT);
}

void text_from_option(QE *qe, int i, const qsp_option_t *o) {
    if (o->valuetype != QSP_TYPE_NONE) {
        int n = 0;
        const char *p = text_bytes(qe, i, &n);
        // Bytes changed in place are already in the cell, so only another buffer or another length
        // needs a store. For an empty text without a cell the pointers differ as well, but
        // text_store returns there without allocating.
        if (o->vbuf.ptr != p || static_cast<int>(o->vbuf.len) != n)
            text_store(qe, i, o->vbuf.ptr, static_cast<int>(o->vbuf.len));
    }
    meta_from_option(text_meta(qe, i), o);
}

inline int32_t *udhfield_at(udh_t *udh, place_t p) {
    return reinterpret_cast<int32_t *>(reinterpret_cast<char *>(udh) + p.off);
}

inline bool live(const qsp_option_t *o) {
    return !(o->flags & QSP_OPTION_DELETED);
}

// Reads an integer text: optional white space and sign, then "0x" and hex
// digits or decimal digits, up to the first stray byte. A leading zero stays
// decimal ("08" is 8): octal is never what a submitter means. Saturates at
// the 64-bit range. `whole` tells whether the text was nothing but the
// number. Returns false when there are no digits.
bool parse_number(const char *p, int len, int64_t *out, bool *whole = nullptr) {
    const char *end = p + len;
    while (p < end && isspace(static_cast<unsigned char>(*p))) p++;
    bool neg = false;
    if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
    int base = 10;
    // At least one hex digit must follow the prefix. A bare "0x" is therefore read as decimal 0
    // that stops at the x: the result is true with value 0 and whole false.
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        isxdigit(static_cast<unsigned char>(p[2]))) {
        base = 16;
        p += 2;
    }
    uint64_t v = 0;
    bool digits = false, over = false;
    for (; p < end; p++) {
        int d;
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && isxdigit(c))
            d = (tolower(c) - 'a') + 10;
        else
            break;
        digits = true;
        // Tests before multiplying whether v * base + d would pass the 64-bit range. After an
        // overflow v is frozen, but the loop goes on eating digits so that p still ends behind the
        // number.
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) over = true;
        if (!over) v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    if (!digits) return false;
    if (whole) *whole = p == end;
    // The negative side reaches one further: -9223372036854775808 is valid while
    // 9223372036854775808 is cut to 9223372036854775807.
    uint64_t limit = neg ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    if (over || v > limit) {
        v = limit;
        // A saturated number is not the number in the text. Clearing whole makes set_id keep such
        // an id verbatim instead of giving several long ids the same numeric value.
        if (whole) *whole = false;
    }
    *out = neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
    return true;
}

// Clamps instead of cutting off bits: 4294967297 becomes 2147483647 and not 1.
inline int to_int32(int64_t v) {
    if (v < INT32_MIN) return INT32_MIN;
    if (v > INT32_MAX) return INT32_MAX;
    return static_cast<int>(v);
}

// A number text is kept as that number in decimal; anything else (a UUID)
// verbatim with numeric id 0, cut to the field.
void set_id(QE *qe, const char *bytes, int len) {
    int64_t v = 0;
    bool whole = false;
    // The whole text must be the number. "007" gives id 7 and the text "7", "0x10" gives 16 and
    // "16", while "12ab" is kept as "12ab" with numeric id 0. Parsing ends before id_s is written,
    // so bytes may point into id_s.
    if (bytes && len > 0 && parse_number(bytes, len, &v, &whole) && whole) {
        qe->id_private = v;
        snprintf(qe->id_s, sizeof qe->id_s, "%lld", static_cast<long long>(v));
        return;
    }
    qe->id_private = 0;
    int n = bytes && len > 0 ? (len < QE_ID_SIZE - 1 ? len : QE_ID_SIZE - 1) : 0;
    // The text may be a part of the id itself.
    if (n) memmove(qe->id_s, bytes, static_cast<size_t>(n));
    qe->id_s[n] = '\0';
}

void warn_messagelen(const char *func, const QE *qe, int value) {
    xlog(XLOG_WARNING, qe_msg::MESSAGELEN, func, value, qe->id_s);
}

// Places an integer; true when the value is fully held outside oh.
bool cacheint(QE *qe, place_t p, int value) {
    // Callers must respect the result. After true the value is stored and nothing more is needed;
    // after false the caller has to put it in oh, either because the key lives there or because
    // the field is mirrored.
    switch (p.kind) {
        case K_INTSLOT:
            int_set(qe, p.off, value);
            return true;
        case K_UDHFIELD:
            // The first port or concatenation number creates the header, so an entry can get one
            // without raw header bytes. Deleting such a number does not create it.
            if (!qe->udh) qe->udh = udh_create(UDH_FLAG_SINGLE_CONCAT);
            *udhfield_at(qe->udh, p) = value;
            return true;
        case K_ENDSECS:
            qe->endsecs = value;
            return true;
        case K_ENDMSECS:
            qe->endmsecs = value;
            return true;
        case K_DELTIME:
            qe->deltime = value;
            return false;
        case K_INSTANCE:
            qe->instance = value;
            return false;
        default:
            return false;
    }
}

// Stores an integer in oh: revives the first deleted option of the key, or
// appends one.
void oh_addint(QE *qe, int key, int value) {
    // Reusing a deleted option keeps the list from growing each time a key is deleted and added
    // again. Live options of the same key are left alone, so a key may occur more than once in oh.
    if (qsp_option_t *o = qsp_oh_get_deleted(&qe->oh, key))
        qsp_option_setint(o, value);
    else
        qsp_oh_add0(&qe->oh, qsp_option_create_int(key, value));
}

// A plain text cell: missing while empty.
const char *plain_get(const QE *qe, int i, int *len) {
    // These cells have no meta byte, so an emptied cell and a missing one must look the same: both
    // give null and length 0.
    const cell_t *c = cell_of(qe, i);
    if (!c || c->len == 0) {
        if (len) *len = 0;
        return nullptr;
    }
    if (len) *len = static_cast<int>(c->len);
    return c->bytes;
}

void plain_set(QE *qe, int i, const void *bytes, int len) {
    if (!bytes || len < 0) len = 0;
    text_store(qe, i, static_cast<const char *>(bytes), len);
}

// Iteration helpers: a visit happens when the item's presence matches the pass.
struct walker_t {
    // One pass over an entry. With deleted false the live items are visited, with deleted true the
    // deleted or missing ones; each helper compares the item's presence with this flag.
    QE *qe;
    qe_func_foreach_t func;
    void *arg;
    bool deleted;

    void int_slot(int i) const {
        if (m_live(int_meta(qe, i)) == deleted) return;
        qsp_option_t o;
        int_to_option(qe, i, &o);
        func(&o, arg);
        // The option is a temporary on the stack, so what the callback changed, such as marking it
        // SAVED, has to be written back. This comes before option_release because the new value
        // may lie in the option's own buffer.
        int_from_option(qe, i, &o);
        option_release(&o);
    }
    void text_slot(int i) const {
        if (m_live(text_meta(qe, i)) == deleted) return;
        qsp_option_t o;
        char empty[1] = {'\0'};
        text_to_option(qe, i, &o, empty);
        func(&o, arg);
        text_from_option(qe, i, &o);
        option_release(&o);
    }
    void temp_string(int key, const void *bytes, int len) const {
        // These values have no mark, so not empty counts as present. On the deleted pass an empty
        // one is reported as a deleted option, which lets the callback see that the key has no
        // value.
        bool present = len > 0;
        if (present == deleted) return;
        // Lent room keeps the walk (and the store packing on it) free of heap
        // allocations for id texts and addresses.
        char room[64];
        qsp_option_t o;
        qsp_option_init_with_key(&o, key);
        vbuf_initbuf(&o.vbuf, room, sizeof room);
        qsp_option_setstring(&o, bytes, len);
        qsp_option_setdeleted(&o, deleted);
        func(&o, arg);
        // Nothing is read back: what a callback changes in these temporary options, state
        // included, is lost. Only the fixed slots, the options in oh and the state of the header
        // keep such changes.
        qsp_option_clear(&o);
    }
    void plain(int key, int i) const {
        int n = 0;
        const char *p = plain_get(qe, i, &n);
        temp_string(key, p ? p : EMPTY, n);
    }
    void temp_int(int key, int64_t value, bool present, bool time) const {
        if (present == deleted) return;
        qsp_option_t o;
        if (time)
            qsp_option_init_time(&o, key, static_cast<time_t>(value));
        else
            qsp_option_init_int(&o, key, static_cast<int>(value));
        qsp_option_setdeleted(&o, deleted);
        func(&o, arg);
        qsp_option_clear(&o);
    }
    // Only live, and only when the value says so.
    void int_conditional(int i, bool when) const {
        if (!deleted && when && m_live(int_meta(qe, i))) int_slot(i);
    }
};

void walk_udh(const walker_t &w) {
    QE *qe = w.qe;
    vbuf_t bytes;
    vbuf_init0(&bytes);
    // The bytes are built anew from the parsed fields on each walk, so ports or concatenation
    // numbers set singly through the dispatch table show up in them.
    if (qe->udh) udh_generate(qe->udh, &bytes);
    bool present = bytes.len > 0;
    if (present != w.deleted) {
        qsp_option_t o;
        qsp_option_init_string(&o, QSP_KW_UDH, bytes.ptr, static_cast<int>(bytes.len));
        // The entry's own state replaces the one the new option starts with, unless it is 0. After
        // the callback the state is copied back, so a header marked as saved there is not taken
        // for a changed one on the next walk.
        if (qe->udh_state) o.state = static_cast<qsp_state_t>(qe->udh_state);
        qsp_option_setdeleted(&o, w.deleted);
        w.func(&o, w.arg);
        qe->udh_state = static_cast<uint8_t>(o.state);
        qsp_option_clear(&o);
    }
    vbuf_freeptr(&bytes);
}

// Keys written in hex in the XML form whatever their bytes: binary by nature.
bool xml_hexkey(int key) {
    switch (key) {
        case 5:
        case 11:
        case 14:
        case 16:
        case 115:
        case 116:
        case 156:
        case 171:
        case 181:
        case 195:
        case 196:
        case 198:
        case 199:
        case 210:
            return true;
        default:
            return false;
    }
}

// XML character data cannot carry control bytes, and bytes above 0x7E would
// not be UTF-8: such values go out in hex.
bool xml_needshex(const char *p, int len) {
    for (int i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        // Tab, line feed and 0x7F also count as needing hex. An empty value does not, and a null
        // pointer with length 0 is fine since the loop does not run.
        if (c < 0x20 || c > 0x7e) return true;
    }
    return false;
}

void xml_option(qsp_option_t *o, void *arg) {
    auto *vb = static_cast<vbuf_t *>(arg);
    // This text stands in for the message in memory only, so it stays out of the XML. The MESSAGE
    // slot, if live, is printed as its own option.
    if (o->key == QSP_KW_MESSAGE_NOT_PERSISTED) return;
    char name[64];
    if (const char *kw = qsp_getkeyword(o->key)) {
        size_t i = 0;
        // Copies at most 63 characters and leaves room for the NUL; a longer keyword is cut. The
        // same name is used for the closing tag, so the two match even then.
        for (; kw[i] && i < sizeof name - 1; i++)
            name[i] = static_cast<char>(tolower(static_cast<unsigned char>(kw[i])));
        name[i] = '\0';
    } else {
        // A key without a keyword still gets a valid element name: key 300 becomes num_300, since
        // an XML name cannot begin with a digit.
        snprintf(name, sizeof name, "num_%d", o->key);
    }
    int len = 0;
    const char *p = qsp_option_get2(o, &len);
    bool hex = xml_hexkey(o->key) || xml_needshex(p, len);
    vbuf_append(vb, " <");
    vbuf_append(vb, name);
    vbuf_append(vb, hex ? " encoding='hex'>" : ">");
    qsp_option_print(o, vb, hex ? QSP_FLAG_HEX : QSP_FLAG_CDATAENCODED);
    vbuf_append(vb, "</");
    vbuf_append(vb, name);
    vbuf_append(vb, ">\n");
}

void copy_option(qsp_option_t *o, void *arg) {
    // The option must be duplicated: most that a walk passes are temporaries on its stack, and
    // those in oh belong to the entry. The target list owns the copy.
    qsp_oh_add0(static_cast<qsp_oh_t *>(arg), qsp_option_dup(o));
}

}  // namespace

extern "C" {

// --- creation and release ---------------------------------------------------

QE *qe_create_at2(time_t secs, long usecs) {
    // Zeroed memory is the starting point for all pointers, flags and counters of the entry. The
    // fields set below are those whose unset value is not 0.
    auto *qe = static_cast<QE *>(calloc(1, sizeof(QE)));
    if (!qe) abort();
    qe->endmsecs = QE_ENDMSECS_UNSET;
    qe->instance = -1;
    qe->deltime = -1;
    qe->endsecs = -1;
    // Room for the few options most entries keep in the list, in the
    // smallest block malloc makes; a list made by qsp_oh_init would start
    // with room for eight.
    pbuf_init(&qe->oh.options, 3, 0, qsp_option_free_void);
    qe->holduntil.tv_sec = secs;
    qe->holduntil.tv_usec = usecs;
    // Must come before the int_set calls: they change the mark and type bits of an existing meta
    // byte, and this line would wipe their result if it ran later. The defaults stay in state NEW.
    memset(qe->fixed_meta, M_INITIAL, sizeof qe->fixed_meta);
    int_set(qe, I_MSGTYPE, QSP_MSGTYPE_NORMAL);
    int_set(qe, I_STATUS, QSP_STATUS_QUEUED);
    // Stored as values, yet a plain walk does not report them: qe_foreach_option2 visits the
    // message mode only above 0 and the priority only when high or low.
    int_set(qe, I_MSGMODE, -1);
    int_set(qe, I_PRIORITY, QSP_PRIORITY_NORMAL);
    // The same 3 that queuecompare assumes when the option is deleted, so deleting it does not
    // move an entry away from the default ones.
    int_set(qe, I_QPRIORITY, 3);
    profiling_init(&qe->profdata);
    return qe;
}

QE *qe_create_at(time_t secs) {
    return qe_create_at2(secs, 0);
}

QE *qe_create_at_timeval(const struct timeval *tv) {
    return tv ? qe_create_at2(tv->tv_sec, tv->tv_usec) : qe_create();
}

QE *qe_create(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return qe_create_at2(tv.tv_sec, tv.tv_usec);
}

void qe_clear(QE *qe) {
    if (!qe) return;
    // From here on the entry has no list options, header or texts, but its numbers and plain
    // fields such as holduntil survive. Texts that were set read as empty rather than missing,
    // because their meta bytes are kept.
    qsp_oh_destroy(&qe->oh);
    udh_free(qe->udh);
    qe->udh = nullptr;
    // Like a cleared option, each keeps its type, value, state and mark but
    // no text.
    for (int i = 0; i < QE_FIXED_INTS; i++) int_meta(qe, i) |= M_NOTEXT;
    free_cells(qe);
}

void qe_set_entryinfo_free(qe_entryinfo_free_t release) {
    // Pairs with the acquire load in qe_free0: a thread that sees the pointer also sees what was
    // written before it was registered.
    entryinfo_free.store(release, std::memory_order_release);
}

void qe_set_held_release(qe_held_release_t release) {
    held_release.store(release, std::memory_order_release);
}

void qe_free0(QE *qe) {
    if (!qe) return;
    // Runs before anything is released, so the hook gets an entry whose options and pointers are
    // still valid.
    if (qe->held_out != 0 || qe->room_at != nullptr) {
        qe_held_release_t release = held_release.load(std::memory_order_acquire);
        if (release != nullptr) release(qe);
    }
    qe_clear(qe);
    free(qe->fetched_for);
    mms_destroy(static_cast<mms_t *>(qe->mms));
    pbuf_free(qe->preferredroute);
    pbuf_free(qe->parts);
    pbuf_free(qe->merged_parts);
    url_free(qe->url);
    free(qe->dlr_proxydata);
    // Whoever attached proxydata may have set a release function of its own; without one the data
    // must be a plain malloc block, or null.
    if (qe->proxydata_free)
        qe->proxydata_free(qe->proxydata);
    else
        free(qe->proxydata);
    if (qe->entryinfo != nullptr) {
        qe_entryinfo_free_t release = entryinfo_free.load(std::memory_order_acquire);
        if (release != nullptr) release(qe->entryinfo);
    }
    if (qe->op_free) qe->op_free(qe->op);
    profiling_release(&qe->profdata);
    free(qe);
}

void qe_free_ptr(QE **pqe) {
    if (!pqe) return;
    qe_free0(*pqe);
    *pqe = nullptr;
}

void qe_copy_fixed_options(QE *dst, const QE *src) {
    if (!dst || !src) return;
    for (int i = 0; i < QE_FIXED_INTS; i++) {
        // Reset first so that int_set finds a NEW option and leaves it NEW: the copy counts as not
        // stored yet, whatever state the source has. dst and src must be different entries, since
        // resetting dst would otherwise erase the source.
        int_meta(dst, i) = M_INITIAL;
        if (int_meta(src, i) & M_TYPED) int_set(dst, i, src->fixed_int[i]);
    }
    // The pointers are dropped without free, so dst must not own cells of its own here. This suits
    // a dst filled by a byte copy of src, whose pointers still belong to src; freeing them would
    // take the texts from the source.
    for (void *&c : dst->fixed_text) c = nullptr;
    dst->rare_text = nullptr;
    for (int i = 0; i < QE_FIXED_TEXTS; i++) {
        text_meta(dst, i) = M_INITIAL;
        if (text_meta(src, i) & M_TYPED) {
            int n = 0;
            const char *p = text_bytes(src, i, &n);
            text_set(dst, i, p, n);
        }
    }
    for (int i = C_REMOTEIP; i < C_COUNT; i++) {
        int n = 0;
        const char *p = plain_get(src, i, &n);
        plain_set(dst, i, p, n);
    }
}

const char *qe_id_s(const QE *qe) {
    return qe ? qe->id_s : "";
}

int64_t qe_id_i(const QE *qe) {
    return qe ? qe->id_private : 0;
}

int qe_gettries(const QE *qe) {
    return qe ? qe->tries : 0;
}

// --- keyed access -------------------------------------------------------------

const char *qe_get_message(const QE *qe, int *len, int *flags) {
    if (flags) *flags = 0;
    if (!qe) {
        if (len) *len = 0;
        return nullptr;
    }
    // A live MESSAGE_NOT_PERSISTED hides the slot for reading, and flags tells the caller which
    // one it got. Writing MESSAGE changes the slot and does not remove the hiding option.
    if (qsp_option_t *o = qsp_option_get0(&qe->oh, QSP_KW_MESSAGE_NOT_PERSISTED)) {
        if (flags) *flags = 1;
        return qsp_option_get2(o, len);
    }
    return text_get2(qe, T_MESSAGE, len);
}

const char *qe_option_get2(const QE *qe, int key, int *len) {
    if (!qe) {
        if (len) *len = 0;
        return nullptr;
    }
    place_t p = place_of(key);
    switch (p.kind) {
        case K_ID:
            // An entry without an id gives null here, while qe_id_s gives an empty text.
            if (!qe->id_s[0]) break;
            if (len) *len = static_cast<int>(strlen(qe->id_s));
            return qe->id_s;
        case K_MESSAGE:
            return qe_get_message(qe, len, nullptr);
        case K_TEXT:
            return plain_get(qe, p.off, len);
        case K_STRSLOT:
            return text_get2(qe, p.off, len);
        // The mirrored fields are looked up in oh because the field itself has no text to point
        // at. Keys held as numbers elsewhere end in the default branch and give null: read them
        // with qe_option_getint.
        case K_DELTIME:
        case K_INSTANCE:
        case K_OH:
            return qsp_oh_get2(&qe->oh, key, len);
        default:
            break;
    }
    if (len) *len = 0;
    return nullptr;
}

const char *qe_option_get(const QE *qe, int key) {
    return qe_option_get2(qe, key, nullptr);
}

int qe_option_getint(const QE *qe, int key, int def) {
    if (!qe) return def;
    place_t p = place_of(key);
    switch (p.kind) {
        case K_INTSLOT:
            // The caller's default is ignored for this key: a missing message mode reads as -1.
            if (key == QSP_KW_MESSAGEMODE) return int_get(qe, I_MSGMODE, -1);
            if (key == QSP_KW_STARTSECS) return static_cast<int>(qe_option_gettime(qe, key, def));
            return int_get(qe, p.off, def);
        case K_UDHFIELD:
            // The default applies only when there is no header at all. With a header the field is
            // returned as it stands, which is -1 after qe_option_delete.
            return qe->udh ? *udhfield_at(qe->udh, p) : def;
        case K_MESSAGELEN:
            // Length of the MESSAGE slot as stored. A MESSAGE_NOT_PERSISTED option is not counted,
            // so this can differ from the length qe_get_message gives.
            if (!m_live(text_meta(qe, T_MESSAGE)) || !cell_of(qe, T_MESSAGE)) return 0;
            return static_cast<int>(cell_of(qe, T_MESSAGE)->len);
        case K_DELTIME:
            return static_cast<int>(qe->deltime);
        case K_INSTANCE:
            return qe->instance;
        case K_ENDSECS:
            return static_cast<int>(qe_option_gettime(qe, key, def));
        case K_ENDMSECS:
            return qe->endmsecs >= 0 ? qe->endmsecs : def;
        default:
            return qsp_oh_getint(&qe->oh, key, def);
    }
}

int64_t qe_option_getint64(const QE *qe, int key, int64_t def) {
    if (!qe) return def;
    place_t p = place_of(key);
    // Only oh can hold a value wider than 32 bits.
    if (p.kind == K_OH) return qsp_oh_getint64(&qe->oh, key, def);
    // The other kinds hold 32 bits, so the default is clamped too: a default of 5000000000 comes
    // back as 2147483647.
    return qe_option_getint(qe, key, to_int32(def));
}

int64_t qe_option_gettime(const QE *qe, int key, int64_t def) {
    if (!qe) return def;
    switch (key) {
        case QSP_KW_VP:
            return int_get(qe, I_VP, to_int32(def));
        case QSP_KW_DELTIME:
            return qe->deltime;
        case QSP_KW_STARTSECS:
            return m_value(int_meta(qe, I_STARTSECS)) ? qe->fixed_int[I_STARTSECS] : def;
        case QSP_KW_ENDSECS:
            // Negative means not set. A stored 0 is returned as 0 here, although a walk reports
            // the end time only above 0.
            return qe->endsecs < 0 ? def : qe->endsecs;
        default:
            return qsp_oh_gettime(&qe->oh, key, def);
    }
}

qsp_type_t qe_option_gettype(const QE *qe, int key) {
    if (!qe) return QSP_TYPE_NONE;
    // For keys with a fixed place the type follows from the kind, whether or not a value is set.
    // To learn whether the key is present, read its value; only keys looked up in oh give NONE
    // when missing.
    switch (place_of(key).kind) {
        case K_INTSLOT:
        case K_UDHFIELD:
        case K_MESSAGELEN:
        case K_DELTIME:
        case K_INSTANCE:
        case K_ENDSECS:
        case K_ENDMSECS:
            return QSP_TYPE_INT;
        case K_STRSLOT:
        case K_MESSAGE:
        case K_TEXT:
            return QSP_TYPE_STRING;
        default: {
            qsp_option_t *o = qsp_option_get0(&qe->oh, key);
            return o ? o->valuetype : QSP_TYPE_NONE;
        }
    }
}

void qe_option_add0(QE *qe, qsp_option_t *o) {
    if (!o) return;
    // The option belongs to this function from the call on, whatever happens to it: it is freed
    // here, freed at the end, or handed to the list. The caller must not use it afterwards.
    if (!qe) {
        qsp_option_free(o);
        return;
    }
    place_t p = place_of(o->key);
    int len = 0;
    // bytes points into the option, so the option may be freed only after the value was copied
    // into the entry; that is why the release stands behind the switch.
    const char *bytes = qsp_option_get2(o, &len);
    switch (p.kind) {
        case K_MESSAGELEN:
            warn_messagelen(__func__, qe, qsp_option_getint(o, 0));
            break;
        case K_ID:
            // An id in oh would be a second, stale copy of the entry's id.
            set_id(qe, bytes, len);
            break;
        case K_UDH:
            qe_update_udh(qe, bytes, nullptr, len, 0);
            break;
        case K_STRSLOT:
        case K_MESSAGE:
            // The slot follows the setter's state rule, so a stored value
            // that arrives again is not written twice.
            if (bytes)
                text_set(qe, p.off, bytes, len);
            else
                m_setdeleted(text_meta(qe, p.off), true);
            break;
        case K_TEXT:
            plain_set(qe, p.off, bytes, len);
            break;
        case K_OH:
            qsp_oh_add0(&qe->oh, o);
            // Returns instead of leaving the switch: the list has taken the option, and the
            // release at the end would free it under the list.
            return;
        default:
            if (cacheint(qe, p, qsp_option_getint(o, 0))) break;
            // DELTIME and INSTANCE: oh mirrors the field with one option.
            qsp_oh_replace0(&qe->oh, o);
            return;
    }
    qsp_option_free(o);
}

void qe_option_addint(QE *qe, int key, int value) {
    if (!qe) return;
    place_t p = place_of(key);
    if (p.kind == K_MESSAGELEN) {
        warn_messagelen(__func__, qe, value);
        return;
    }
    if (p.kind == K_ID || p.kind == K_STRSLOT || p.kind == K_MESSAGE || p.kind == K_TEXT) {
        // Keys held as text take the number's decimal text.
        char text[24];
        // The nested call is evaluated before qe_option_add2 runs, so text is filled by then and
        // the result is its length without the NUL.
        qe_option_add2(qe, key, text, snprintf(text, sizeof text, "%d", value));
        return;
    }
    // A header is a byte string, so a number for it is dropped without effect.
    if (p.kind == K_UDH) return;
    if (cacheint(qe, p, value)) return;
    oh_addint(qe, key, value);
}

void qe_option_addint64(QE *qe, int key, int64_t value) {
    if (!qe) return;
    // Values that fit 32 bits take the shorter way so that they can reach the fixed slots; wider
    // ones become a 64-bit option, which oh can hold in full.
    if (value >= INT32_MIN && value <= INT32_MAX) {
        qe_option_addint(qe, key, static_cast<int>(value));
        return;
    }
    qe_option_add0(qe, qsp_option_create_int64(key, value));
}

void qe_option_addtime(QE *qe, int key, time_t value) {
    if (!qe) return;
    if (key == QSP_KW_STARTSECS)
        int_set(qe, I_STARTSECS, static_cast<int>(value));
    else if (key == QSP_KW_ENDSECS)
        qe->endsecs = value;
    else
        qe_option_add0(qe, qsp_option_create_time(key, value));
}

void qe_option_add2(QE *qe, int key, const void *bytes, int len) {
    if (!qe || len < 0) return;
    auto *text = static_cast<const char *>(bytes);
    if (!text) len = 0;
    place_t p = place_of(key);
    int64_t v = 0;
    switch (p.kind) {
        case K_MESSAGELEN:
            warn_messagelen(__func__, qe, parse_number(text, len, &v) ? to_int32(v) : 0);
            return;
        case K_ID:
            set_id(qe, text, len);
            return;
        case K_STRSLOT:
        case K_MESSAGE:
            text_set(qe, p.off, text, len);
            return;
        case K_UDH:
            qe_update_udh(qe, text, nullptr, len, 0);
            return;
        case K_TEXT:
            plain_set(qe, p.off, text, len);
            return;
        case K_OH:
            break;
        default:
            // Character codes may come as names, so they do not go through parse_number. A text
            // that charcode_parse rejects with a negative result selects CHARCODE_ISO88591 instead
            // of leaving the old code.
            if (key == QSP_KW_CHARCODE) {
                int code =
                    charcode_parse(std::string(text ? text : "", static_cast<size_t>(len)).c_str());
                qe_option_addint(qe, key, code < 0 ? CHARCODE_ISO88591 : code);
                return;
            }
            // The old value goes before the new text is read, so a bad text does not leave a stale
            // number. Adding "abc" as DLR leaves it deleted, while "2x" stores 2 because trailing
            // bytes are not checked here.
            qe_option_delete(qe, key);
            if (len == 0 || !parse_number(text, len, &v)) return;
            if (cacheint(qe, p, to_int32(v))) return;
            // Reached for DELTIME and INSTANCE. The delete above marked their mirror in oh, so
            // this call revives that option with the new number.
            oh_addint(qe, key, to_int32(v));
            return;
    }
    if (qsp_option_t *o = qsp_oh_get_deleted(&qe->oh, key))
        qsp_option_setstring(o, text, len);
    else
        qsp_oh_add0(&qe->oh, qsp_option_create_string(key, text, len));
}

void qe_option_add(QE *qe, int key, const char *text) {
    if (text) qe_option_add2(qe, key, text, static_cast<int>(strlen(text)));
}

void qe_option_addvbuf(QE *qe, int key, const vbuf_t *vb) {
    if (vb) qe_option_add2(qe, key, vb->ptr, static_cast<int>(vb->len));
}

void qe_option_add_custom(QE *qe, const void *name, int namelen, const void *value, int valuelen) {
    // The length byte must count the name exactly.
    if (!qe || namelen < 0 || namelen > 254 || valuelen < 0) return;
    vbuf_t vb;
    // Layout is one byte for the name length, then the name, then the value without a length of
    // its own. Name "foo" with value "bar" gives 03 66 6f 6f 62 61 72, and the room asked for is 1
    // + 3 + 3 + 1 = 8.
    vbuf_init3(&vb, 1 + namelen + valuelen + 1, 0);
    vbuf_appendbyte(&vb, namelen);
    if (name) vbuf_append2(&vb, name, namelen);
    if (value) vbuf_append2(&vb, value, valuelen);
    qe_option_addvbuf(qe, QSP_KW_CUSTOM_OPTION, &vb);
    vbuf_freeptr(&vb);
}

void qe_option_add_int_custom(QE *qe, int key, const void *value, int len) {
    if (len <= 0) return;
    char name[16];
    // The numeric key becomes the name in lower-case hex: 5121 is written as "0x1401". At most 10
    // characters are needed for 32 bits, so the name is not cut.
    int n = snprintf(name, sizeof name, "0x%x", static_cast<unsigned>(key));
    qe_option_add_custom(qe, name, n, value, len);
}

void qe_option_delete(QE *qe, int key) {
    if (!qe) return;
    place_t p = place_of(key);
    switch (p.kind) {
        case K_STRSLOT:
        case K_MESSAGE:
            // Only the mark is set; the cell keeps its bytes. The deleted pass of a walk can still
            // show the old text, and setting the same text again restores the option with its old
            // state.
            m_setdeleted(text_meta(qe, p.off), true);
            break;
        case K_INTSLOT:
            // The message type has no deleted form: it falls back to normal.
            if (key == QSP_KW_MSGTYPE)
                int_set(qe, I_MSGTYPE, QSP_MSGTYPE_NORMAL);
            else
                m_setdeleted(int_meta(qe, p.off), true);
            break;
        case K_UDHFIELD:
            if (qe->udh) *udhfield_at(qe->udh, p) = -1;
            break;
        case K_DELTIME:
            // Field and mirror must change together. Readers of the number use the field and
            // readers of the text use oh, so dropping one of the two lines would make them
            // disagree.
            qe->deltime = -1;
            qsp_option_delete(&qe->oh, key);
            break;
        case K_INSTANCE:
            qe->instance = -1;
            qsp_option_delete(&qe->oh, key);
            break;
        case K_ENDSECS:
            qe->endsecs = -1;
            break;
        case K_ENDMSECS:
            qe->endmsecs = QE_ENDMSECS_UNSET;
            break;
        case K_TEXT:
            plain_set(qe, p.off, nullptr, 0);
            break;
        // Deleting these has no effect. An id is changed by setting another one, the header
        // through qe_update_udh, and the length follows the message.
        case K_ID:
        case K_UDH:
        case K_MESSAGELEN:
            break;
        case K_OH:
            qsp_option_delete(&qe->oh, key);
            break;
    }
}

void qe_option_replace2(QE *qe, int key, const void *bytes, int len) {
    if (!qe) return;
    // A field's add replaces its whole value; emptying it first would cut
    // a value taken from the field itself.
    if (bytes && len >= 0 && place_of(key).kind == K_TEXT) {
        qe_option_add2(qe, key, bytes, len);
        return;
    }
    // Deleting a text slot sets a mark and leaves the cell, so bytes taken from the slot itself
    // are still valid for the add below. Null bytes make this a plain delete.
    qe_option_delete(qe, key);
    if (bytes) qe_option_add2(qe, key, bytes, len);
}

void qe_option_replace(QE *qe, int key, const char *text) {
    qe_option_replace2(qe, key, text, text ? static_cast<int>(strlen(text)) : 0);
}

void qe_option_replace_vbuf(QE *qe, int key, const vbuf_t *vb) {
    if (vb)
        qe_option_replace2(qe, key, vb->ptr, static_cast<int>(vb->len));
    else
        qe_option_replace2(qe, key, nullptr, 0);
}

void qe_option_set_vbuf(QE *qe, int key, const vbuf_t *vb) {
    // Differs from qe_option_replace_vbuf for an empty buffer: here the option is deleted, there
    // an empty text becomes its value.
    if (vb && vb->len)
        qe_option_replace2(qe, key, vb->ptr, static_cast<int>(vb->len));
    else
        qe_option_replace2(qe, key, nullptr, 0);
}

void qe_option_replace0(QE *qe, qsp_option_t *o) {
    if (!o) return;
    // On a null entry the delete does nothing and qe_option_add0 frees the option, so ownership
    // passes in that case too.
    qe_option_delete(qe, o->key);
    qe_option_add0(qe, o);
}

void qe_option_replaceint(QE *qe, int key, int value) {
    if (!qe) return;
    place_t p = place_of(key);
    if (p.kind == K_MESSAGELEN) {
        warn_messagelen(__func__, qe, value);
        return;
    }
    if (p.kind == K_ID || p.kind == K_STRSLOT || p.kind == K_MESSAGE || p.kind == K_TEXT ||
        p.kind == K_UDH) {
        qe_option_addint(qe, key, value);
        return;
    }
    // No delete first, unlike the text variants: the number is overwritten where it stands, and an
    // unchanged one in a fixed slot keeps its state.
    if (cacheint(qe, p, value)) return;
    qsp_option_replaceint(&qe->oh, key, value);
}

void qe_option_replaceint64(QE *qe, int key, int64_t value) {
    if (!qe) return;
    place_t p = place_of(key);
    // Only the generic list can keep a wide value. For a fixed key the last line clamps it:
    // 5000000000 for DCS is stored as 2147483647.
    if (p.kind == K_OH && (value < INT32_MIN || value > INT32_MAX)) {
        qsp_option_replaceint64(&qe->oh, key, value);
        return;
    }
    // Handled here since the 32-bit way below would clamp the id. The number goes in as text, and
    // set_id turns it back into the numeric and the text form.
    if (p.kind == K_ID) {
        char text[24];
        set_id(qe, text, snprintf(text, sizeof text, "%lld", static_cast<long long>(value)));
        return;
    }
    qe_option_replaceint(qe, key, to_int32(value));
}

void qe_option_replacetime(QE *qe, int key, time_t value) {
    if (!qe) return;
    qe_option_delete(qe, key);
    qe_option_addtime(qe, key, value);
}

void qe_set_message_from_hex(QE *qe, const char *hex, int len) {
    if (!qe || !hex || len < 0) return;
    vbuf_t vb;
    vbuf_init0(&vb);
    int n = vbuf_init_from_hex(&vb, hex, len);
    // The bytes are decoded into a buffer of their own and then copied, so the slot follows the
    // usual state rule. A negative count is stored as an empty message.
    text_set(qe, T_MESSAGE, vb.ptr, n);
    vbuf_freeptr(&vb);
}

void qe_option_to_vbuf(const QE *qe, int key, vbuf_t *vb) {
    if (!vb) return;
    // Emptied before the lookup, so a missing key leaves an empty buffer and not the text of an
    // earlier call.
    vbuf_truncateat(vb, vb->ptr);
    int len = 0;
    const char *p = qe_option_get2(qe, key, &len);
    if (p && len) vbuf_append2(vb, p, len);
}

// --- iteration and other operations --------------------------------------------

void qe_foreach_option2(QE *qe, qe_func_foreach_t func, void *arg, int deleted) {
    if (!qe || !func) return;
    // The fixed options come in the order of the calls below, the generic list last. The callback
    // may change an option it is given, but what it does to the id, the plain texts and the end
    // times is not kept.
    walker_t w{qe, func, arg, deleted != 0};
    w.temp_string(QSP_KW_ID, qe->id_s, static_cast<int>(strlen(qe->id_s)));
    w.text_slot(T_SOURCEADDR);
    w.int_slot(I_SOURCEADDRTON);
    w.int_slot(I_SOURCEADDRNPI);
    w.text_slot(T_SOURCESUBADDR);
    w.text_slot(T_DESTADDR);
    w.int_slot(I_DESTADDRTON);
    w.int_slot(I_DESTADDRNPI);
    walk_udh(w);
    w.text_slot(T_MESSAGE);
    w.int_slot(I_VP);
    w.int_slot(I_DLR);
    w.text_slot(T_USERNAME);
    w.int_slot(I_MSGTYPE);
    w.int_slot(I_MSGCLASS);
    w.int_slot(I_CHARCODE);
    int prio = int_get(qe, I_PRIORITY, 0);
    // A normal priority is not reported at all, on neither pass, so a reader of the walk must take
    // a missing priority as normal. The message mode and the PDU count are treated alike when not
    // above 0.
    w.int_conditional(I_PRIORITY, prio == QSP_PRIORITY_HIGH || prio == QSP_PRIORITY_LOW);
    w.plain(QSP_KW_REMOTEIP, C_REMOTEIP);
    w.int_slot(I_SMSCOP);
    w.text_slot(T_ROUTE);
    w.int_conditional(I_MSGMODE, int_get(qe, I_MSGMODE, 0) > 0);
    w.text_slot(T_CONNECTOR);
    w.int_slot(I_STATUS);
    w.text_slot(T_SMSCID);
    w.int_slot(I_STARTSECS);
    w.int_slot(I_STARTMSECS);
    w.temp_int(QSP_KW_ENDSECS, qe->endsecs, qe->endsecs > 0, true);
    w.temp_int(QSP_KW_ENDMSECS, qe->endmsecs, qe->endmsecs != QE_ENDMSECS_UNSET, false);
    w.int_slot(I_DCS);
    w.int_slot(I_QPRIORITY);
    w.plain(QSP_KW_XUSERNAME, C_XUSERNAME);
    w.int_conditional(I_NPDUS, int_get(qe, I_NPDUS, 0) > 0);
    w.text_slot(T_ORIGSOURCEADDR);
    w.text_slot(T_ORIGDESTADDR);
    w.text_slot(T_CHARGE);
    w.text_slot(T_CHARGE_COST);
    w.text_slot(T_CHARGE_RESELLER);
    // Bound and pointer are read anew in each round because a callback may add options to the
    // entry, which can move the array. Options appended that way are visited too.
    for (int i = 0; i < qe->oh.options.used; i++) {
        auto *o = static_cast<qsp_option_t *>(qe->oh.options.ptr[i]);
        if (o && live(o) != w.deleted) func(o, arg);
    }
}

void qe_foreach_option(QE *qe, qe_func_foreach_t func, void *arg) {
    qe_foreach_option2(qe, func, arg, 0);
}

void qe_foreach_oh_option(QE *qe, qe_func_foreach_t func, void *arg) {
    if (!qe || !func) return;
    for (int i = 0; i < qe->oh.options.used; i++) {
        // Walks the generic list alone, so keys with a fixed slot are not seen. DELTIME and
        // INSTANCE can appear, through their mirrors in oh.
        auto *o = static_cast<qsp_option_t *>(qe->oh.options.ptr[i]);
        if (o && live(o)) func(o, arg);
    }
}

void qe_foreach_keyed_option(QE *qe, int key, qe_func_foreach_t func, void *arg) {
    if (!qe || !func) return;
    for (int i = 0; i < qe->oh.options.used; i++) {
        auto *o = static_cast<qsp_option_t *>(qe->oh.options.ptr[i]);
        if (o && o->key == key && live(o)) func(o, arg);
    }
}

void qe_copy_to_oh(QE *qe, qsp_oh_t *oh) {
    if (!oh) return;
    qe_foreach_option(qe, copy_option, oh);
}

void qe_delete_nonsystem(QE *qe) {
    if (!qe) return;
    // Among the keys with a fixed place only these go; the id, the username, the route, the status
    // and others stay. The loop below then applies the system keyword test to the options in oh.
    for (int key : {QSP_KW_DESTADDR, QSP_KW_DLR, QSP_KW_MESSAGE, QSP_KW_SOURCEADDR, QSP_KW_VP,
                    QSP_KW_CHARGE, QSP_KW_CHARGE_COST, QSP_KW_CHARGE_RESELLER})
        qe_option_delete(qe, key);
    for (int i = 0; i < qe->oh.options.used; i++) {
        auto *o = static_cast<qsp_option_t *>(qe->oh.options.ptr[i]);
        if (o && live(o) && !qsp_issystemkwh(qsp_getkwhfromkey(o->key)))
            qsp_oh_setdeleted(&qe->oh, o, 1);
    }
}

time_t qe_expire_at(const QE *qe) {
    if (!qe) return 0;
    int vp = int_get(qe, I_VP, 0);
    int64_t start = int_get(qe, I_STARTSECS, 0);
    // A validity of 3600 with a start of 1000000 gives 1003600; the sum is made in 64 bits so it
    // cannot overflow. Without a positive validity or a start time the result is 0, which stands
    // for no expiry.
    return vp > 0 && start != 0 ? static_cast<time_t>(start + vp) : 0;
}

void qe_setmerging(QE *qe, int flag) {
    if (!qe) return;
    if (flag)
        qe->flags |= QE_FLAG_MERGING;
    else
        qe->flags &= ~QE_FLAG_MERGING;
}

int qe_ismerging(const QE *qe) {
    return qe && (qe->flags & QE_FLAG_MERGING) ? 1 : 0;
}

int qe_statusok(int status) {
    return status == QSP_STATUS_DELIVERED || status == QSP_STATUS_RELAYED ? 1 : 0;
}

void qe_update_udh(QE *qe, const void *bytes, int *consumed, int available, int cdma) {
    if (!qe) {
        if (consumed) *consumed = 0;
        return;
    }
    // Both are noted before the parse, which gets the old header and whose result takes its place.
    // The old pointer must not be used after that call.
    bool had = qe->udh != nullptr;
    auto old_state = static_cast<qsp_state_t>(qe->udh_state);
    udh_t *result = cdma ? udh_parse_cdma(qe->udh, bytes, consumed, available, cdma)
                         : udh_parse(qe->udh, bytes, consumed, available);
    // The mark tells that an entry lost a header it had. It is cleared on each update and set
    // again only when there was a header and the new bytes gave none.
    qe->udh_flags &= static_cast<uint8_t>(~QE_UDH_REMOVED);
    if (result)
        qe->udh_state = static_cast<uint8_t>(had && old_state == QSP_STATE_SAVED ? QSP_STATE_UPDATED
                                                                                 : QSP_STATE_NEW);
    else if (had)
        qe->udh_flags |= QE_UDH_REMOVED;
    qe->udh = result;
}

int qe_take_udh(QE *qe, const void *bytes, int len, int whole) {
    if (qe == nullptr || len <= 0) return 0;
    int consumed = 0;
    qe_update_udh(qe, bytes, &consumed, len, 0);
    // Success needs a header and a sensible byte count, and with whole the header must fill all of
    // len. The result is the number of bytes to skip before the text; 0 means that no header was
    // taken.
    if (qe->udh == nullptr || consumed <= 0 || consumed > len || (whole && consumed != len))
        return 0;
    return consumed;
}

int queuecompare(const void *a, const void *b) {
    auto *x = static_cast<const QE *>(a);
    auto *y = static_cast<const QE *>(b);
    if (x == y) return 0;
    if (!x || !y) return x ? 1 : -1;
    // The same numeric id means the same entry, even if priority or time differ between the two. 0
    // is left out because it stands for entries with a text id or none.
    if (x->id_private != 0 && x->id_private == y->id_private) return 0;
    // The smaller number sorts first, so priority 1 comes before 3. The fields compared from here
    // on must not change while an entry sits in a container sorted by this function, or it will no
    // longer be found.
    int px = int_get(x, I_QPRIORITY, 3), py = int_get(y, I_QPRIORITY, 3);
    if (px != py) return px < py ? -1 : 1;
    if (x->holduntil.tv_sec != y->holduntil.tv_sec)
        return x->holduntil.tv_sec < y->holduntil.tv_sec ? -1 : 1;
    if (x->holduntil.tv_usec != y->holduntil.tv_usec)
        return x->holduntil.tv_usec < y->holduntil.tv_usec ? -1 : 1;
    if (x->retry_offset != y->retry_offset) return x->retry_offset < y->retry_offset ? -1 : 1;
    if (x->id_private != y->id_private) return x->id_private < y->id_private ? -1 : 1;
    // Entries without a numeric id (or with a text id) must never collide: a
    // queue that took them as equal could lose one.
    if (int c = strcmp(x->id_s, y->id_s)) return c < 0 ? -1 : 1;
    // Last resort for two distinct entries equal in all else. The address gives an order that
    // holds as long as both exist, and the result is not 0.
    auto ux = reinterpret_cast<uintptr_t>(x), uy = reinterpret_cast<uintptr_t>(y);
    return ux < uy ? -1 : 1;
}

void queue_printxml(FILE *fp, QE *qe) {
    if (!fp || !qe) return;
    vbuf_t vb;
    vbuf_init3(&vb, 1024, 0);
    vbuf_append(&vb, "<qe>\n");
    qe_foreach_option(qe, xml_option, &vb);
    char line[64];
    // The hold time and the tries are fields and not options, so the walk does not print them.
    // They are added here, and left out when 0. The longest line has 45 characters, so it fits the
    // buffer.
    if (qe->holduntil.tv_sec != 0) {
        int n = snprintf(line, sizeof line, " <holduntil>%ld</holduntil>\n",
                         static_cast<long>(qe->holduntil.tv_sec));
        vbuf_append2(&vb, line, n);
    }
    if (qe->tries != 0) {
        int n = snprintf(line, sizeof line, " <tries>%d</tries>\n", qe->tries);
        vbuf_append2(&vb, line, n);
    }
    vbuf_append(&vb, "</qe>\n");
    fwrite(vb.ptr, 1, vb.len, fp);
    vbuf_freeptr(&vb);
}

}  // extern "C"
