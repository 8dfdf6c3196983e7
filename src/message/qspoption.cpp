// qspoption: options and option lists. See qspoption.h.
#include "message/qspoption.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/vbuffmt.h"

// Running total of the slots visited by qsp_oh_get_deleted, over all lists. Calls that the
// deleted-key hint answers without a walk add nothing.
std::atomic<long> qsp_oh_revive_visits{0};

namespace {

constexpr int KEY_PASSWORD = QSP_KW_PASSWORD;
constexpr int KEY_NEWPASSWORD = QSP_KW_NEWPASSWORD;
constexpr int KEY_CUSTOM = QSP_KW_CUSTOM_OPTION;
// The length byte of a custom option counts the name bytes exactly.
constexpr int CUSTOM_NAME_MAX = 254;

// A null option is not live, and neither is a freshly initialised one: it carries the deleted flag
// until a setter gives it a value.
inline bool is_live(const qsp_option_t *o) {
    return o && !(o->flags & QSP_OPTION_DELETED);
}

inline void vb_empty(vbuf_t *vb) {
    vbuf_truncateat(vb, vb->ptr);
}

// Replaces the buffer's content. The source may lie inside the same buffer, as when an option is
// set to a part of its own value.
inline void vb_set(vbuf_t *vb, const void *bytes, int len) {
    // A part of the buffer's own value is moved down: emptying first would
    // overwrite its first byte with the terminator.
    auto *p = static_cast<const char *>(bytes);
    // The strict bound keeps one byte free for the terminator. With a size of 16, 11 bytes
    // starting at offset 4 end at 15 and are moved to the front, and the terminator goes to index
    // 11.
    if (p && len > 0 && vb->ptr && p >= vb->ptr && p + len < vb->ptr + vb->size) {
        memmove(vb->ptr, p, static_cast<size_t>(len));
        vb->len = static_cast<uint32_t>(len);
        vb->ptr[len] = '\0';
        return;
    }
    vb_empty(vb);
    if (bytes && len > 0) vbuf_append2(vb, bytes, len);
}

inline void vb_setnumber(vbuf_t *vb, int64_t value) {
    vb_empty(vb);
    vbuf_appendint64(vb, value);
}

// Moves to UPDATED through the state rule (NEW stays NEW).
inline void mark_changed(qsp_option_t *o) {
    // NEW means the store has no such option yet, so it must stay an insert however often the
    // value changes before the list is written.
    if (o->state != QSP_STATE_NEW) o->state = QSP_STATE_UPDATED;
}

// Saturates instead of wrapping: 5000000000 becomes 2147483647, where a plain cast would give
// 705032704.
inline int clamp32(int64_t v) {
    if (v < INT_MIN) return INT_MIN;
    if (v > INT_MAX) return INT_MAX;
    return static_cast<int>(v);
}

// Visits the filled slots in list order, deleted options included, so callbacks test is_live
// themselves. The count is read again on every step; a callback must not append to the list being
// walked. Even a const list hands out changeable options.
template <typename F>
inline void each_option(const qsp_oh_t *oh, F &&f) {
    if (!oh) return;
    for (int i = 0; i < oh->options.used; i++)
        if (auto *o = static_cast<qsp_option_t *>(oh->options.ptr[i])) f(o);
}

// The key's upper bits choose the word and its low six bits the bit within it: key 70 goes to word
// 1 (modulo the word count), bit 6. Keys that differ by a multiple of 64 times the word count
// share a bit, so a set bit means "maybe" and a clear bit means "no".
inline uint64_t &deleted_word(qsp_oh_t *oh, int key) {
    return oh->deleted_keys[(static_cast<unsigned>(key) >> 6) % QSP_OH_DELETED_WORDS];
}

// The one is 64 bits wide because the shift can reach 63.
inline uint64_t deleted_bit(int key) {
    return uint64_t{1} << (static_cast<unsigned>(key) & 63);
}

// Must follow each marking of an option in a list, or qsp_oh_get_deleted would miss it. Reviving
// an option leaves the bit set, which costs at most a needless walk.
inline void note_deleted(qsp_oh_t *oh, int key) {
    deleted_word(oh, key) |= deleted_bit(key);
}

// The cast is there just to share deleted_word; nothing is written here.
inline bool may_hold_deleted(const qsp_oh_t *oh, int key) {
    return (deleted_word(const_cast<qsp_oh_t *>(oh), key) & deleted_bit(key)) != 0;
}

// Every append goes through here, so an option that arrives deleted is noted.
inline void append(qsp_oh_t *oh, qsp_option_t *o) {
    if (!is_live(o)) note_deleted(oh, o->key);
    pbuf_append(&oh->options, o);
}

// Linear search in which the earliest slot wins. With deleted_ok a deleted option is returned even
// when a live one with the same key follows it.
qsp_option_t *find_first(const qsp_oh_t *oh, int key, bool deleted_ok) {
    if (!oh) return nullptr;
    for (int i = 0; i < oh->options.used; i++) {
        auto *o = static_cast<qsp_option_t *>(oh->options.ptr[i]);
        if (o && o->key == key && (deleted_ok || !(o->flags & QSP_OPTION_DELETED))) return o;
    }
    return nullptr;
}

// The sort passes pointers to slots, hence the double indirection. Null slots count as INT_MAX and
// move to the end; comparing instead of subtracting avoids overflow for extreme keys.
int cmp_key(const void *a, const void *b) {
    auto *x = *static_cast<qsp_option_t *const *>(a);
    auto *y = *static_cast<qsp_option_t *const *>(b);
    int kx = x ? x->key : INT_MAX, ky = y ? y->key : INT_MAX;
    return kx < ky ? -1 : kx > ky ? 1 : 0;
}

// A key without a name is written as "?" and its number, so 300 gives "?300:". The unnamed result
// lets callers choose hex for a value they know nothing about.
void append_name(vbuf_t *vb, int key, qsp_func_getname_t getname, bool *unnamed) {
    const char *name = getname ? getname(key) : nullptr;
    if (name) {
        vbuf_append(vb, name);
    } else {
        vbuf_appendbyte(vb, '?');
        vbuf_appendint(vb, key);
    }
    vbuf_appendbyte(vb, ':');
    *unnamed = name == nullptr;
}

// The list must end with -1, so -1 itself cannot be looked up; a null list matches nothing.
bool in_list(const int *keys, int key) {
    if (!keys) return false;
    for (; *keys != -1; keys++)
        if (*keys == key) return true;
    return false;
}

}  // namespace

extern "C" {

// --- single options --------------------------------------------------------

void qsp_option_init(qsp_option_t *o) {
    // Expects raw memory: an earlier value would be overwritten, not released. The option starts
    // deleted and without a type, so getters return their default until a setter has run.
    if (!o) return;
    o->valuetype = QSP_TYPE_NONE;
    o->state = QSP_STATE_NEW;
    o->flags = QSP_OPTION_DELETED;
    o->key = 0;
    o->u.value64 = 0;
    vbuf_init0(&o->vbuf);
}

void qsp_option_init_with_key(qsp_option_t *o, int key) {
    if (!o) return;
    qsp_option_init(o);
    o->key = key;
}

// Running out of memory aborts, which is why callers use the result without a null check. The
// option is still deleted at this point; the typed variants below make it live through their
// setter.
qsp_option_t *qsp_option_create(int key) {
    auto *o = static_cast<qsp_option_t *>(malloc(sizeof(qsp_option_t)));
    if (!o) abort();
    qsp_option_init_with_key(o, key);
    return o;
}

qsp_option_t *qsp_option_create_int(int key, int value) {
    qsp_option_t *o = qsp_option_create(key);
    qsp_option_setint(o, value);
    return o;
}

qsp_option_t *qsp_option_create_int64(int key, int64_t value) {
    qsp_option_t *o = qsp_option_create(key);
    qsp_option_setint64(o, value);
    return o;
}

qsp_option_t *qsp_option_create_time(int key, time_t value) {
    qsp_option_t *o = qsp_option_create(key);
    qsp_option_settime(o, value);
    return o;
}

qsp_option_t *qsp_option_create_string(int key, const void *bytes, int len) {
    qsp_option_t *o = qsp_option_create(key);
    qsp_option_setstring(o, bytes, len);
    return o;
}

void qsp_option_init_int(qsp_option_t *o, int key, int value) {
    qsp_option_init_with_key(o, key);
    qsp_option_setint(o, value);
}

void qsp_option_init_time(qsp_option_t *o, int key, time_t value) {
    qsp_option_init_with_key(o, key);
    qsp_option_settime(o, value);
}

void qsp_option_init_string(qsp_option_t *o, int key, const void *bytes, int len) {
    qsp_option_init_with_key(o, key);
    qsp_option_setstring(o, bytes, len);
}

// A null buffer leaves the option deleted and without a type, whereas qsp_option_set_vbuf turns
// null into a live empty string.
void qsp_option_init_vbuf(qsp_option_t *o, int key, const vbuf_t *vb) {
    qsp_option_init_with_key(o, key);
    if (vb) qsp_option_setstring(o, vb->ptr, static_cast<int>(vb->len));
}

// Copies key and value through the typed setters, so dst comes out live and NEW whatever the state
// and flags of src. A source without a type leaves dst deleted. src must not be null, and dst is
// treated as raw memory.
void qsp_option_init_from(qsp_option_t *dst, const qsp_option_t *src) {
    qsp_option_init_with_key(dst, src->key);
    switch (src->valuetype) {
        case QSP_TYPE_INT:
            qsp_option_setint(dst, src->u.value);
            break;
        case QSP_TYPE_INT64:
            qsp_option_setint64(dst, src->u.value64);
            break;
        case QSP_TYPE_TIME:
            qsp_option_settime(dst, src->u.tm);
            break;
        case QSP_TYPE_STRING:
            qsp_option_setstring(dst, src->vbuf.ptr, static_cast<int>(src->vbuf.len));
            break;
        default:
            break;
    }
}

// Unlike qsp_option_init_from, this keeps state and flags, so the copy of a deleted option is
// deleted too. The bytes are copied, leaving both options independent.
qsp_option_t *qsp_option_dup(const qsp_option_t *o) {
    if (!o) return nullptr;
    qsp_option_t *d = qsp_option_create(o->key);
    d->valuetype = o->valuetype;
    d->state = o->state;
    d->flags = o->flags;
    d->u = o->u;
    if (o->vbuf.len) vbuf_append2(&d->vbuf, o->vbuf.ptr, static_cast<int>(o->vbuf.len));
    return d;
}

// For options whose record is not on the heap: the buffer is released and made usable again, while
// key, type, flags and number stay as they were.
void qsp_option_clear(qsp_option_t *o) {
    if (!o) return;
    vbuf_freeptr(&o->vbuf);
    vbuf_init0(&o->vbuf);
}

// Frees the record as well, so it fits options from the create functions, not those set up in
// place by the init ones.
void qsp_option_free(qsp_option_t *o) {
    if (!o) return;
    vbuf_freeptr(&o->vbuf);
    free(o);
}

// Has the signature pbuf expects of a free callback; passing it is how a list comes to own its
// options.
void qsp_option_free_void(void *o) {
    qsp_option_free(static_cast<qsp_option_t *>(o));
}

int qsp_option_isdeleted(const qsp_option_t *o) {
    return o && (o->flags & QSP_OPTION_DELETED) ? 1 : 0;
}

// Changes the flag alone. For an option inside a list use qsp_oh_setdeleted, which also updates
// the list's deleted-key hint.
void qsp_option_setdeleted(qsp_option_t *o, int flag) {
    if (!o) return;
    if (flag)
        o->flags |= QSP_OPTION_DELETED;
    else
        o->flags &= static_cast<uint8_t>(~QSP_OPTION_DELETED);
}

// Drops a move from NEW to UPDATED, the same rule as mark_changed; other transitions are taken as
// given.
void qsp_option_setstate(qsp_option_t *o, qsp_state_t state) {
    if (!o) return;
    if (o->state == QSP_STATE_NEW && state == QSP_STATE_UPDATED) return;
    o->state = state;
}

void qsp_option_setint(qsp_option_t *o, int value) {
    if (!o) return;
    // Runs before the equality test, so setting a deleted option to the value it already holds
    // still revives it, with its state unchanged.
    o->flags &= static_cast<uint8_t>(~QSP_OPTION_DELETED);
    if (o->valuetype == QSP_TYPE_INT && o->u.value == value) return;
    o->valuetype = QSP_TYPE_INT;
    // The int fills just part of the union; clearing the full width first leaves no remains of an
    // earlier 64-bit value.
    o->u.value64 = 0;
    o->u.value = value;
    // Numbers are kept as text too, so the string getters and printers work on every typed option:
    // after setting 42, qsp_option_get returns "42".
    vb_setnumber(&o->vbuf, value);
    mark_changed(o);
}

void qsp_option_setint64(qsp_option_t *o, int64_t value) {
    if (!o) return;
    o->flags &= static_cast<uint8_t>(~QSP_OPTION_DELETED);
    // An INT option holding the same number does not match here. The change of type counts as a
    // change and moves a SAVED option to UPDATED.
    if (o->valuetype == QSP_TYPE_INT64 && o->u.value64 == value) return;
    o->valuetype = QSP_TYPE_INT64;
    o->u.value64 = value;
    vb_setnumber(&o->vbuf, value);
    mark_changed(o);
}

void qsp_option_settime(qsp_option_t *o, time_t value) {
    if (!o) return;
    o->flags &= static_cast<uint8_t>(~QSP_OPTION_DELETED);
    if (o->valuetype == QSP_TYPE_TIME && o->u.tm == value) return;
    o->valuetype = QSP_TYPE_TIME;
    o->u.tm = value;
    vb_setnumber(&o->vbuf, value);
    mark_changed(o);
}

void qsp_option_setstring(qsp_option_t *o, const void *bytes, int len) {
    if (!o) return;
    // Missing bytes set the empty value; emptying a non-empty string is a
    // change like any other, so a store rewrites it.
    if (len < 0 || !bytes) len = 0;
    o->flags &= static_cast<uint8_t>(~QSP_OPTION_DELETED);
    // An equal value leaves the state alone, so no rewrite is triggered. The len == 0 test comes
    // first to keep memcmp away from a null pointer.
    if (o->valuetype == QSP_TYPE_STRING && static_cast<int>(o->vbuf.len) == len &&
        (len == 0 || memcmp(o->vbuf.ptr, bytes, static_cast<size_t>(len)) == 0))
        return;
    o->valuetype = QSP_TYPE_STRING;
    o->u.value64 = 0;
    // bytes may point into this option's own buffer; vb_set handles that overlap.
    vb_set(&o->vbuf, bytes, len);
    mark_changed(o);
}

void qsp_option_set_vbuf(qsp_option_t *o, const vbuf_t *vb) {
    if (!o) return;
    if (vb)
        qsp_option_setstring(o, vb->ptr, static_cast<int>(vb->len));
    else
        qsp_option_setstring(o, nullptr, 0);
}

// Null means deleted or never set, while a live empty string is told apart by its type, not its
// length. The pointer belongs to the option and holds until its value changes or it is freed.
const char *qsp_option_get2(const qsp_option_t *o, int *len) {
    if (!is_live(o) || o->valuetype == QSP_TYPE_NONE) {
        if (len) *len = 0;
        return nullptr;
    }
    if (len) *len = static_cast<int>(o->vbuf.len);
    return o->vbuf.ptr;
}

const char *qsp_option_get(const qsp_option_t *o) {
    return qsp_option_get2(o, nullptr);
}

int qsp_option_getint(const qsp_option_t *o, int def) {
    if (!is_live(o)) return def;
    switch (o->valuetype) {
        case QSP_TYPE_INT:
            return o->u.value;
        case QSP_TYPE_TIME:
            // A time keeps its low 32 bits, so 4294967301 reads as 5; an INT64 value is clamped
            // instead.
            return static_cast<int>(static_cast<uint32_t>(o->u.tm));
        case QSP_TYPE_STRING:
            // Text is parsed anew on each call, with nothing cached in the option.
            return vbuf_atoi(&o->vbuf, def);
        case QSP_TYPE_INT64:
            return clamp32(o->u.value64);
        default:
            return def;
    }
}

int64_t qsp_option_getint64(const qsp_option_t *o, int64_t def) {
    if (!is_live(o)) return def;
    switch (o->valuetype) {
        case QSP_TYPE_INT:
            return o->u.value;
        case QSP_TYPE_STRING:
            return vbuf_atoi64(&o->vbuf, def);
        // A time is read through value64 although qsp_option_settime wrote tm, which relies on
        // both members having the same width.
        case QSP_TYPE_TIME:
        case QSP_TYPE_INT64:
            return o->u.value64;
        default:
            return def;
    }
}

int64_t qsp_option_gettime(const qsp_option_t *o, int64_t def) {
    return qsp_option_getint64(o, def);
}

// Packs "name=value" as a length byte, the name and the value, without the "=". For "ab=cd"
// namelen and valuelen are both 2 and the stored bytes are 2, a, b, c, d. The first "=" splits, so
// the value may contain more of them. Input under three bytes or without "=" gives null.
qsp_option_t *qsp_option_create_custom_option(const void *bytes, int len) {
    if (!bytes || len <= 2) return nullptr;
    auto *p = static_cast<const char *>(bytes);
    auto *eq = static_cast<const char *>(memchr(p, '=', static_cast<size_t>(len)));
    if (!eq) return nullptr;
    int namelen = static_cast<int>(eq - p);
    if (namelen > CUSTOM_NAME_MAX) return nullptr;
    int valuelen = len - namelen - 1;
    qsp_option_t *o = qsp_option_create(KEY_CUSTOM);
    vbuf_t *vb = &o->vbuf;
    // The length byte takes the place of the "=", so the stored value is again len bytes; the
    // extra one is for the terminator.
    vbuf_ensure(vb, static_cast<unsigned>(len) + 1);
    vbuf_appendbyte(vb, namelen);
    vbuf_append2(vb, p, namelen);
    vbuf_append2(vb, eq + 1, valuelen);
    // The fields are written directly, as the packed bytes are already in the buffer. Clearing the
    // flags makes the option live; its state is still NEW from creation.
    o->valuetype = QSP_TYPE_STRING;
    o->flags = 0;
    return o;
}

// --- lists -----------------------------------------------------------------

void qsp_oh_init(qsp_oh_t *oh, int size) {
    if (!oh) return;
    // At least 8 slots are reserved. The callback makes the list the owner of whatever is
    // appended.
    pbuf_init(&oh->options, size < 8 ? 8 : size, 0, qsp_option_free_void);
    oh->flags = 0;
    memset(oh->deleted_keys, 0, sizeof oh->deleted_keys);
}

qsp_oh_t *qsp_options_alloc(int size) {
    if (size < 0) return nullptr;
    auto *oh = static_cast<qsp_oh_t *>(malloc(sizeof(qsp_oh_t)));
    if (!oh) abort();
    qsp_oh_init(oh, size);
    return oh;
}

// The hint is wiped together with the options it describes. The list's flags are kept, so a
// persisted mark survives.
void qsp_oh_clear(qsp_oh_t *oh) {
    if (!oh) return;
    pbuf_clear(&oh->options);
    memset(oh->deleted_keys, 0, sizeof oh->deleted_keys);
}

// For a list embedded in another record; qsp_options_free also frees the list record itself.
void qsp_oh_destroy(qsp_oh_t *oh) {
    if (oh) pbuf_destroy(&oh->options);
}

void qsp_options_free(qsp_oh_t *oh) {
    if (!oh) return;
    qsp_oh_destroy(oh);
    free(oh);
}

void qsp_oh_free_ptr(qsp_oh_t **poh) {
    if (!poh) return;
    qsp_options_free(*poh);
    *poh = nullptr;
}

// Deleted options count too, so a result above 0 does not promise a readable value.
int qsp_oh_noptions(const qsp_oh_t *oh) {
    int n = 0;
    each_option(oh, [&n](qsp_option_t *) { n++; });
    return n;
}

// An all-zero list holds no slots yet. Fill it through qsp_oh_add_lazy, which sets up the slots
// and their free callback on the first add.
void qsp_oh_init_lazy(qsp_oh_t *oh) {
    if (oh != nullptr) memset(oh, 0, sizeof *oh);
}

void qsp_oh_add_lazy(qsp_oh_t *oh, qsp_option_t *o) {
    // A null pointer with nothing allocated marks a list that was never set up. The 4 is raised to
    // the minimum of 8 by qsp_oh_init. With a null list the call below still disposes of the
    // option.
    if (oh != nullptr && oh->options.ptr == nullptr && oh->options.allocated == 0)
        qsp_oh_init(oh, 4);
    qsp_oh_add0(oh, o);
}

// Takes ownership in each case: an option that cannot be added, for want of a list or a positive
// key, is freed, so the caller must not touch it afterwards.
void qsp_oh_add0(qsp_oh_t *oh, qsp_option_t *o) {
    if (!o) return;
    if (!oh || o->key <= 0) {
        qsp_option_free(o);
        return;
    }
    append(oh, o);
}

// Appends without looking for the key, so duplicates can arise, and lookups then return the first
// live one. A custom option that cannot be packed is dropped silently.
void qsp_option_add2(qsp_oh_t *oh, int key, const void *bytes, int len) {
    if (!oh || key <= 0) return;
    if (key == KEY_CUSTOM) {
        if (qsp_option_t *o = qsp_option_create_custom_option(bytes, len)) append(oh, o);
        return;
    }
    append(oh, qsp_option_create_string(key, bytes, len));
}

// Null text adds nothing; in qsp_option_replace it deletes.
void qsp_option_add(qsp_oh_t *oh, int key, const char *text) {
    if (text) qsp_option_add2(oh, key, text, static_cast<int>(strlen(text)));
}

void qsp_option_addbuf(qsp_oh_t *oh, int key, const vbuf_t *vb) {
    if (vb) qsp_option_add2(oh, key, vb->ptr, static_cast<int>(vb->len));
}

void qsp_option_addint(qsp_oh_t *oh, int key, int value) {
    if (oh && key > 0) append(oh, qsp_option_create_int(key, value));
}

void qsp_option_addint64(qsp_oh_t *oh, int key, int64_t value) {
    if (oh && key > 0) append(oh, qsp_option_create_int64(key, value));
}

void qsp_option_addtime(qsp_oh_t *oh, int key, time_t value) {
    if (oh && key > 0) append(oh, qsp_option_create_time(key, value));
}

void qsp_option_addtm(qsp_oh_t *oh, int key, struct tm *tm) {
    if (!tm) return;
    // mktime takes the fields as local time and normalises the caller's struct in place.
    qsp_option_addtime(oh, key, mktime(tm));
}

// Creates the array on first use, with the callback that makes it own its options. Unlike
// qsp_option_add2 it neither checks the key nor packs custom options.
void qsp_option_add2pbuf2(pbuf_t **ppb, int key, const void *bytes, int len) {
    if (!ppb) return;
    if (!*ppb) *ppb = pbuf_create(4, 0, qsp_option_free_void);
    pbuf_append(*ppb, qsp_option_create_string(key, bytes, len));
}

void qsp_option_add2pbuf(pbuf_t **ppb, int key, const char *text) {
    if (text) qsp_option_add2pbuf2(ppb, key, text, static_cast<int>(strlen(text)));
}

qsp_option_t *qsp_option_getraw(const qsp_oh_t *oh, int key, int deleted_ok) {
    return find_first(oh, key, deleted_ok != 0);
}

qsp_option_t *qsp_option_get0(const qsp_oh_t *oh, int key) {
    return find_first(oh, key, false);
}

const char *qsp_oh_get2(const qsp_oh_t *oh, int key, int *len) {
    qsp_option_t *o = find_first(oh, key, false);
    if (!o) {
        if (len) *len = 0;
        return nullptr;
    }
    return qsp_option_get2(o, len);
}

const char *qsp_oh_get(const qsp_oh_t *oh, int key) {
    return qsp_oh_get2(oh, key, nullptr);
}

int qsp_oh_getint(const qsp_oh_t *oh, int key, int def) {
    // When nothing is found the getter receives null and returns def, so a missing option and a
    // deleted one look the same.
    return qsp_option_getint(find_first(oh, key, false), def);
}

int64_t qsp_oh_getint64(const qsp_oh_t *oh, int key, int64_t def) {
    return qsp_option_getint64(find_first(oh, key, false), def);
}

int64_t qsp_oh_gettime(const qsp_oh_t *oh, int key, int64_t def) {
    return qsp_option_gettime(find_first(oh, key, false), def);
}

// Collects pointers into the options' own buffers, not copies, and without lengths. They go stale
// when an option changes or is freed, and pb must not free them.
void qsp_option_getpbuf(const qsp_oh_t *oh, int key, pbuf_t *pb) {
    if (!pb) return;
    each_option(oh, [&](qsp_option_t *o) {
        if (o->key == key && is_live(o) && o->valuetype != QSP_TYPE_NONE)
            pbuf_append(pb, o->vbuf.ptr);
    });
}

// Finds the first deleted option with this key. The hint spares the walk when the key was not
// deleted here. A walk without a match writes the hint although the list is const, so threads
// sharing one list need a lock around this call.
qsp_option_t *qsp_oh_get_deleted(const qsp_oh_t *oh, int key) {
    if (!oh || !may_hold_deleted(oh, key)) return nullptr;
    uint64_t exact[QSP_OH_DELETED_WORDS] = {};
    int i = 0;
    qsp_option_t *found = nullptr;
    // The increment still runs after a match, so i ends as the number of slots visited: a hit in
    // slot 2 leaves 3.
    for (; i < oh->options.used && !found; i++) {
        auto *o = static_cast<qsp_option_t *>(oh->options.ptr[i]);
        if (!o || is_live(o)) continue;
        if (o->key == key) found = o;
        // Gathers the bits of the deleted keys seen so far, with the same mapping as deleted_word.
        // After an early stop this set is incomplete and must not replace the hint, since keys
        // further on would be lost.
        exact[(static_cast<unsigned>(o->key) >> 6) % QSP_OH_DELETED_WORDS] |= deleted_bit(o->key);
    }
    qsp_oh_revive_visits.fetch_add(i, std::memory_order_relaxed);
    // A whole walk knows every deleted key: the hint becomes exact, so the
    // adds that follow skip the search again. The hint is the list's
    // bookkeeping, not its content, hence the cast.
    if (!found) memcpy(const_cast<qsp_oh_t *>(oh)->deleted_keys, exact, sizeof exact);
    return found;
}

// Marks each live option with the key, duplicates included. They stay in the list with value and
// state, so a later replace can revive the first of them in place.
void qsp_option_delete(qsp_oh_t *oh, int key) {
    if (key <= 0) return;
    bool marked = false;
    each_option(oh, [key, &marked](qsp_option_t *o) {
        if (o->key == key && is_live(o)) {
            o->flags |= QSP_OPTION_DELETED;
            marked = true;
        }
    });
    // Noted just when something was marked; a bit for an absent key would cause needless walks.
    if (marked) note_deleted(oh, key);
}

void qsp_oh_setdeleted(qsp_oh_t *oh, qsp_option_t *o, int flag) {
    if (!o) return;
    qsp_option_setdeleted(o, flag);
    // Clearing the flag leaves the bit as it is, since another deleted option may share it.
    if (oh && flag) note_deleted(oh, o->key);
}

// Consumes o, which must not be null or already be in this list: the old entry takes over its
// fields and o is then freed.
void qsp_oh_replace0(qsp_oh_t *oh, qsp_option_t *o) {
    if (!oh) {
        qsp_option_free(o);
        return;
    }
    // Deleted entries are reused as well, so the option keeps its slot and pointers to it stay
    // valid.
    qsp_option_t *old = find_first(oh, o->key, true);
    if (!old) {
        qsp_oh_add0(oh, o);
        return;
    }
    // The buffer's bytes are copied rather than moved: a short value lives in
    // the buffer's inline store, which cannot change records.
    old->valuetype = o->valuetype;
    // The state is taken over from o unchanged, without the NEW rule of the setters.
    old->state = o->state;
    old->flags = o->flags;
    if (!is_live(old)) note_deleted(oh, old->key);
    old->u = o->u;
    vb_set(&old->vbuf, o->vbuf.ptr, static_cast<int>(o->vbuf.len));
    qsp_option_free(o);
}

void qsp_option_replace2(qsp_oh_t *oh, int key, const void *bytes, int len) {
    if (!oh || key <= 0) return;
    // Accepting a deleted entry revives it through the setter instead of adding a second option
    // with the key. A SAVED entry given a new value becomes UPDATED.
    if (qsp_option_t *o = find_first(oh, key, true)) {
        qsp_option_setstring(o, bytes, len);
        return;
    }
    qsp_option_add2(oh, key, bytes, len);
}

void qsp_option_replace(qsp_oh_t *oh, int key, const char *text) {
    if (!text) {
        qsp_option_delete(oh, key);
        return;
    }
    qsp_option_replace2(oh, key, text, static_cast<int>(strlen(text)));
}

// A null buffer stores a live empty value, where null text in qsp_option_replace deletes the
// option.
void qsp_option_replace_vbuf(qsp_oh_t *oh, int key, const vbuf_t *vb) {
    if (vb)
        qsp_option_replace2(oh, key, vb->ptr, static_cast<int>(vb->len));
    else
        qsp_option_replace2(oh, key, nullptr, 0);
}

// An existing entry of another type is converted by the setter, so the key keeps one slot whatever
// type it had before. The 64-bit and time variants work the same way.
void qsp_option_replaceint(qsp_oh_t *oh, int key, int value) {
    if (!oh || key <= 0) return;
    if (qsp_option_t *o = find_first(oh, key, true))
        qsp_option_setint(o, value);
    else
        qsp_option_addint(oh, key, value);
}

void qsp_option_replaceint64(qsp_oh_t *oh, int key, int64_t value) {
    if (!oh || key <= 0) return;
    if (qsp_option_t *o = find_first(oh, key, true))
        qsp_option_setint64(o, value);
    else
        qsp_option_addint64(oh, key, value);
}

void qsp_option_replacetime(qsp_oh_t *oh, int key, time_t value) {
    if (!oh || key <= 0) return;
    if (qsp_option_t *o = find_first(oh, key, true))
        qsp_option_settime(o, value);
    else
        qsp_option_addtime(oh, key, value);
}

// An empty or null list gives null, so callers must expect it. A list holding nothing but deleted
// options gives an empty list instead, because the count includes them. List flags are not copied,
// while option states are.
qsp_oh_t *qsp_oh_duplicate(const qsp_oh_t *oh) {
    int n = qsp_oh_noptions(oh);
    if (n == 0) return nullptr;
    qsp_oh_t *d = qsp_options_alloc(n);
    each_option(oh, [d](qsp_option_t *o) {
        if (o->key > 0 && is_live(o)) append(d, qsp_option_dup(o));
    });
    return d;
}

// Appends to whatever dst already holds, without replacing. The id goes in before the copies, so
// lookups find it ahead of an ID option coming from src; a null id adds none. src and dst must be
// different lists, as the walk would otherwise meet its own additions.
void qsp_oh_copy(const char *id, const qsp_oh_t *src, qsp_oh_t *dst) {
    if (!dst) return;
    qsp_option_add(dst, QSP_KW_ID, id);
    each_option(src, [dst](qsp_option_t *o) {
        if (o->key > 0 && is_live(o)) append(dst, qsp_option_dup(o));
    });
}

// To be called once the list has been written. From then on a changed value turns a live option
// from SAVED into UPDATED.
void qsp_oh_saved(qsp_oh_t *oh) {
    each_option(oh, [](qsp_option_t *o) {
        if (o->key <= 0) return;
        // A deleted option is gone from the store once this list is written,
        // so reviving it later must insert it again.
        o->state = is_live(o) ? QSP_STATE_SAVED : QSP_STATE_NEW;
    });
}

int qsp_oh_persisted(const qsp_oh_t *oh) {
    return oh && (oh->flags & QSP_FLAG_PERSISTED) ? 1 : 0;
}

// Duplicates compare as equal, so which of them a lookup finds first afterwards depends on
// pbuf_sort.
void qsp_oh_sort(qsp_oh_t *oh) {
    if (oh) pbuf_sort(&oh->options, cmp_key);
}

// --- printers ----------------------------------------------------------------

void qsp_option_print(const qsp_option_t *o, vbuf_t *vb, int flags) {
    if (!o || !vb) return;
    const char *p = o->vbuf.ptr;
    int len = static_cast<int>(o->vbuf.len);
    // The first matching flag wins, so hex takes precedence over the other encodings.
    if (flags & QSP_FLAG_HEX) {
        vbuf_appendhex2(vb, p, len);
    } else if (flags & QSP_FLAG_URLENCODED) {
        vbuf_appendurldata2(vb, p, len);
    } else if (flags & QSP_FLAG_CDATAENCODED) {
        vbuf_appendcdata2(vb, p, len);
    } else if (flags & QSP_FLAG_CUSTOM_OPTION) {
        // Read as unsigned, since a name longer than 127 bytes would otherwise give a negative
        // length where char is signed.
        int namelen = len > 0 ? static_cast<unsigned char>(p[0]) : 0;
        // A stored value shorter than its length byte says is cut to what is there.
        if (namelen > len - 1) namelen = len > 0 ? len - 1 : 0;
        // Offset of the first value byte. The stored bytes 2, a, b, c, d give namelen 2 and off 3,
        // printed as "ab=cd", or "ab: cd" for MIME. A length byte of 9 in a value of 4 bytes is
        // cut to 3, so off is 4 and the value part is empty.
        int off = len > 0 ? 1 + namelen : 0;
        xlog(XLOG_DEBUG2, qspoption_msg::CUSTOM_OPTION, __func__, namelen, len, p + off);
        vbuf_append2(vb, p + (len > 0 ? 1 : 0), namelen);
        if (flags & QSP_FLAG_CUSTOM_OPTION_FOR_MIME) {
            vbuf_append2(vb, ": ", 2);
            vbuf_append2(vb, p + off, len - off);
        } else {
            vbuf_appendbyte(vb, '=');
            vbuf_appendurldata2(vb, p + off, len - off);
        }
    } else {
        vbuf_append2(vb, p, len);
    }
}

void qsp_print(const qsp_oh_t *oh, vbuf_t *vb, qsp_func_getname_t getname, const int *binkeys) {
    if (!oh || !vb) return;
    // Reserves about 40 bytes per slot to save regrowth; an estimate, not a limit. Ten slots
    // behind 100 bytes of earlier text ask for 500.
    vbuf_ensure(vb, static_cast<unsigned>(vb->len) + 40u * static_cast<unsigned>(oh->options.used));
    each_option(oh, [&](qsp_option_t *o) {
        if (o->key <= 0 || !is_live(o)) return;
        // Tests the whole buffer, so text that was there before the call is also set off by a
        // space.
        if (vb->len) vbuf_appendbyte(vb, ' ');
        bool unnamed;
        append_name(vb, o->key, getname, &unnamed);
        // Must stay ahead of the other cases: a password whose key getname does not know would
        // otherwise be printed in hex.
        if (o->key == KEY_PASSWORD || o->key == KEY_NEWPASSWORD) {
            vbuf_append(vb, LOG_MASK_TEXT);
        } else if (o->key == KEY_CUSTOM) {
            qsp_option_print(o, vb, QSP_FLAG_CUSTOM_OPTION);
        } else if (unnamed || in_list(binkeys, o->key)) {
            qsp_option_print(o, vb, QSP_FLAG_HEX);
        } else {
            qsp_option_print(o, vb, 0);
        }
    });
}

// Puts a space in front even in an empty buffer, unlike qsp_print.
void qsp_print_int(vbuf_t *vb, int value, int key, qsp_func_getname_t getname) {
    if (!vb) return;
    vbuf_appendbyte(vb, ' ');
    bool unnamed;
    append_name(vb, key, getname, &unnamed);
    vbuf_appendint(vb, value);
}

void qsp_print_vbuf(vbuf_t *vb, const vbuf_t *value, int key, qsp_func_getname_t getname,
                    int flags) {
    // An empty value prints nothing at all, not even its name.
    if (!vb || !value || value->len == 0) return;
    vbuf_appendbyte(vb, ' ');
    bool unnamed;
    append_name(vb, key, getname, &unnamed);
    if (unnamed || (flags & QSP_FLAG_HEX))
        vbuf_appendhex2(vb, value->ptr, static_cast<int>(value->len));
    else
        vbuf_append2(vb, value->ptr, static_cast<int>(value->len));
}

// --- SQL log tables ----------------------------------------------------------

const qsp_colinfo_t connectorcols[] = {
    {QSP_KW_ACLENTRYWHOID, QSP_TYPE_INT}, {QSP_KW_ACLENTRYWHEREID, QSP_TYPE_INT},
    {QSP_KW_CONNECTOR, QSP_TYPE_STRING},  {QSP_KW_DELTIME, QSP_TYPE_INT},
    {QSP_KW_DESTADDR, QSP_TYPE_STRING},   {QSP_KW_DESTADDRTON, QSP_TYPE_INT},
    {QSP_KW_DESTADDRNPI, QSP_TYPE_INT},   {QSP_KW_ENDMSECS, QSP_TYPE_INT},
    {QSP_KW_ENDSECS, QSP_TYPE_INT},       {QSP_KW_ID, QSP_TYPE_INT64},
    {QSP_KW_IMSI, QSP_TYPE_STRING},       {QSP_KW_INSTANCE, QSP_TYPE_INT},
    {QSP_KW_MESSAGELEN, QSP_TYPE_INT},    {QSP_KW_MESSAGEIDIN, QSP_TYPE_STRING},
    {QSP_KW_MSGTYPE, QSP_TYPE_INT},       {QSP_KW_ORIGID, QSP_TYPE_INT64},
    {QSP_KW_PDUSEQ, QSP_TYPE_INT},        {QSP_KW_PDUSEQMAX, QSP_TYPE_INT},
    {QSP_KW_QPRIORITY, QSP_TYPE_INT},     {QSP_KW_REASON, QSP_TYPE_STRING},
    {QSP_KW_REMOTEIP, QSP_TYPE_STRING},   {QSP_KW_RETCODE, QSP_TYPE_INT},
    {QSP_KW_SCTS, QSP_TYPE_TIME},         {QSP_KW_SENDERTS, QSP_TYPE_INT},
    {QSP_KW_SMSCID, QSP_TYPE_STRING},     {QSP_KW_SMSCOP, QSP_TYPE_INT},
    {QSP_KW_SOURCEADDR, QSP_TYPE_STRING}, {QSP_KW_SOURCEADDRTON, QSP_TYPE_INT},
    {QSP_KW_SOURCEADDRNPI, QSP_TYPE_INT}, {QSP_KW_STARTMSECS, QSP_TYPE_INT},
    {QSP_KW_STARTSECS, QSP_TYPE_INT},     {QSP_KW_USERNAME, QSP_TYPE_STRING},
    {QSP_KW_VLR, QSP_TYPE_STRING},        {0, QSP_TYPE_NONE},
};

// The closing row with key 0 ends the search in tableinfo_findcol, so new columns belong above it.
const qsp_colinfo_t filtercols[] = {
    {QSP_KW_ACLENTRYWHOID, QSP_TYPE_INT},
    {QSP_KW_ACLENTRYWHEREID, QSP_TYPE_INT},
    {QSP_KW_CHARCODE, QSP_TYPE_INT},
    {QSP_KW_CONNECTOR, QSP_TYPE_STRING},
    {QSP_KW_DESTADDR, QSP_TYPE_STRING},
    {QSP_KW_DLR, QSP_TYPE_INT},
    {QSP_KW_ID, QSP_TYPE_INT},
    {QSP_KW_IMSI, QSP_TYPE_STRING},
    {QSP_KW_INSTANCE, QSP_TYPE_INT},
    {QSP_KW_MESSAGELEN, QSP_TYPE_INT},
    {QSP_KW_MSGTYPE, QSP_TYPE_INT},
    {QSP_KW_QPRIORITY, QSP_TYPE_INT},
    {QSP_KW_REASON, QSP_TYPE_STRING},
    {QSP_KW_REMOTEIP, QSP_TYPE_STRING},
    {QSP_KW_RETCODE, QSP_TYPE_INT},
    {QSP_KW_SENDERTS, QSP_TYPE_INT},
    {QSP_KW_SCTS, QSP_TYPE_TIME},
    {QSP_KW_SMSCOP, QSP_TYPE_INT},
    {QSP_KW_SOURCEADDR, QSP_TYPE_STRING},
    {QSP_KW_STARTMSECS, QSP_TYPE_INT},
    {QSP_KW_STARTSECS, QSP_TYPE_INT},
    {QSP_KW_STATUS, QSP_TYPE_INT},
    {QSP_KW_USERNAME, QSP_TYPE_STRING},
    {QSP_KW_VLR, QSP_TYPE_STRING},
    {0, QSP_TYPE_NONE},
};

// The row with a null name stops tableinfo_find and must stay last.
const tableinfo_t tableinfo[] = {
    {"CONNECTORLOG", "logid", connectorcols},
    {"FILTERLOG", "logid", filtercols},
    {nullptr, nullptr, nullptr},
};

// Table names match without regard to case, so "filterlog" finds FILTERLOG.
const tableinfo_t *tableinfo_find(const char *name) {
    if (!name) return nullptr;
    for (const tableinfo_t *t = tableinfo; t->name; t++)
        if (strcasecmp(t->name, name) == 0) return t;
    return nullptr;
}

// Key 0 cannot be found, as the loop stops at the closing row before comparing it.
const qsp_colinfo_t *tableinfo_findcol(const tableinfo_t *table, int key) {
    if (!table) return nullptr;
    for (const qsp_colinfo_t *c = table->dbcols; c->key != 0; c++)
        if (c->key == key) return c;
    return nullptr;
}

}  // extern "C"
