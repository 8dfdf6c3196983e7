// The byte buffer: storage, growth, appends, edits and readers.
#include "foundation/vbuftype.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/strutil.h"

namespace {

// Constant-initialised, so accessors called from other translation units'
// start-up code never see it unset.
constinit const char empty_string[1] = {'\0'};

// Fallback growth unit, and the smallest one vbuf_init3 accepts.
constexpr uint32_t DEFAULT_CHUNK = 32;

[[noreturn]] void out_of_memory(const char *func) {
    fprintf(stderr, "%s: out of memory\n", func);
    abort();
}

// Tells a heap block from inline or borrowed storage, neither of which may reach free or realloc.
// A zero-filled record has a missing ptr and counts as not owned.
bool storage_is_owned(const vbuf_t *vb) {
    return vb->ptr != nullptr && vb->ptr != vb->abuf && (vb->flags & VBUF_FLAG_BORROWED) == 0;
}

// Skips a zero-filled record, which has no storage yet to hold the NUL.
void terminate(vbuf_t *vb) {
    if (vb->ptr != nullptr) vb->ptr[vb->len] = '\0';
}

// Room left under the maximum length for n more bytes.
int cut_to_max(const vbuf_t *vb, int n) {
    // The limit counts content bytes without the NUL, and n must not be negative. With maxlen 10
    // and len 8, a request for 5 bytes comes back as 2.
    if (vb->maxlen == 0) return n;
    // The limit may have been set below the present length. Testing for that first keeps the
    // unsigned subtraction below from wrapping.
    if (vb->len >= vb->maxlen) return 0;
    uint32_t room = vb->maxlen - vb->len;
    return static_cast<uint32_t>(n) > room ? static_cast<int>(room) : n;
}

// The core append's growing half, kept out of its fast path. Growth may move
// the storage a source inside it lies in.
[[gnu::noinline]] int grow_and_append(vbuf_t *vb, const void *bytes, int len) {
    VbufSource src(vb, bytes, static_cast<size_t>(len));
    vbuf_ensure(vb, static_cast<unsigned>(len));
    // memcpy is enough here: src is either outside the storage or a private copy, so the ranges
    // cannot overlap.
    memcpy(vb->ptr + vb->len, src.chars(), static_cast<size_t>(len));
    vb->len += static_cast<uint32_t>(len);
    vb->ptr[vb->len] = '\0';
    return static_cast<int>(vb->len);
}

// Parses an optional sign and decimal digits after leading white space;
// false when no digit was read. Wraps silently: callers truncate.
bool parse_decimal(const vbuf_t *vb, uint64_t *value) {
    if (vb == nullptr || vb->ptr == nullptr) return false;
    const char *p = vb->ptr;
    const char *end = vb->ptr + vb->len;
    while (p < end && isspace(static_cast<unsigned char>(*p))) p++;
    // One sign at most is taken, and white space between it and the digits ends the parse without
    // a value.
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    uint64_t v = 0;
    bool digits = false;
    for (; p < end && *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        digits = true;
    }
    // Parsing stops at the first byte that is not a digit, so "12abc" gives 12, while "-" or an
    // empty text gives no value.
    if (!digits) return false;
    *value = negative ? ~v + 1 : v;
    return true;
}

}  // namespace

// The extra byte keeps the copy NUL-terminated, so a reader that looks for the end of the text
// finds one even after the original has been overwritten.
char *VbufSource::copy(const void *p, size_t n) {
    auto *c = static_cast<char *>(malloc(n + 1));
    if (c == nullptr) out_of_memory(__func__);
    memcpy(c, p, n);
    c[n] = '\0';
    return c;
}

// --- creation, storage and release ---------------------------------------

extern "C" void vbuf_init3(vbuf_t *vb, int size, int chunksize) {
    if (vb == nullptr) return;
    memset(vb, 0, sizeof(*vb));
    if (size < VBUF_INLINE_SIZE) size = VBUF_INLINE_SIZE;
    // Without a given unit, growth goes by half the initial size, but by no less than 32 bytes.
    if (chunksize <= 0) chunksize = size / 2;
    if (chunksize < static_cast<int>(DEFAULT_CHUNK)) chunksize = DEFAULT_CHUNK;
    vb->chunksize = static_cast<uint32_t>(chunksize);
    vb->ptr = vb->abuf;
    vb->size = VBUF_INLINE_SIZE;
    // The inline store must be in place before this call, because vbuf_ensure copies the old
    // storage into the new block. A size of 100 with no unit gives chunksize 50 and need 101, so
    // 150 bytes are allocated.
    if (size > VBUF_INLINE_SIZE) vbuf_ensure(vb, static_cast<unsigned>(size));
    vb->ptr[0] = '\0';
}

extern "C" void vbuf_init0(vbuf_t *vb) {
    vbuf_init3(vb, 0, 0);
}

// Lends array to the buffer. It must stay valid as long as the buffer uses it, and it is left to
// the caller once the content outgrows it. With no usable array the buffer simply starts on its
// inline store.
extern "C" void vbuf_initbuf(vbuf_t *vb, char *array, int size) {
    if (vb == nullptr) return;
    vbuf_init0(vb);
    if (array == nullptr || size <= 0) return;
    vb->ptr = array;
    vb->size = static_cast<uint32_t>(size);
    vb->flags |= VBUF_FLAG_BORROWED;
    array[0] = '\0';
}

// The record itself is on the heap too, so it is released with vbuf_destroy and not with
// vbuf_freeptr alone.
extern "C" vbuf_t *vbuf_create(int size, int chunksize) {
    auto *vb = static_cast<vbuf_t *>(malloc(sizeof(vbuf_t)));
    if (vb == nullptr) out_of_memory(__func__);
    vbuf_init3(vb, size, chunksize);
    return vb;
}

extern "C" vbuf_t *vbuf_createbuf2(const void *bytes, int len) {
    if (len < 0)
        len = bytes != nullptr ? static_cast<int>(strlen(static_cast<const char *>(bytes))) : 0;
    // Asking for one byte more than the text leaves the append below enough room under the strict
    // size test, so it does not have to grow the block again.
    vbuf_t *vb = vbuf_create(len + 1, 0);
    vbuf_append2(vb, bytes, len);
    return vb;
}

extern "C" vbuf_t *vbuf_createbuf(const char *s) {
    return vbuf_createbuf2(s, s != nullptr ? static_cast<int>(strlen(s)) : 0);
}

// Copies the content only: the duplicate has no maximum length and picks its own growth unit.
extern "C" vbuf_t *vbuf_dup(const vbuf_t *vb) {
    if (vb == nullptr) return nullptr;
    return vbuf_createbuf2(vb->ptr, static_cast<int>(vb->len));
}

// Empties the buffer but keeps its storage, maximum length and growth unit, so a reused buffer
// does not allocate again. Other functions return its 0 as their new length.
extern "C" int vbuf_init(vbuf_t *vb) {
    if (vb == nullptr) return 0;
    vb->len = 0;
    terminate(vb);
    return 0;
}

// Releases the block but leaves ptr, size and len as they were. The caller must then drop the
// record or set it up again before any other use, as vbuf_destroy, vbuf_replaceptr and
// vbuf_set_in_store do.
extern "C" void vbuf_freeptr(vbuf_t *vb) {
    if (vb != nullptr && storage_is_owned(vb)) free(vb->ptr);
}

// For records from vbuf_create and its relatives only; a record embedded in another structure or
// on the stack must not be passed to free.
extern "C" void vbuf_destroy(vbuf_t *vb) {
    if (vb == nullptr) return;
    vbuf_freeptr(vb);
    free(vb);
}

extern "C" void vbuf_destroy_ptr(vbuf_t **pvb) {
    if (pvb == nullptr) return;
    vbuf_destroy(*pvb);
    *pvb = nullptr;
}

// The adopted block is widened by one byte for the terminator: a block of
// exactly len bytes would leave the text unterminated.
extern "C" int vbuf_replaceptr(vbuf_t *vb, char *block, int len) {
    if (vb == nullptr) return 0;
    if (len < 0) len = 0;
    vbuf_freeptr(vb);
    // block must come from malloc or be missing, and it belongs to the buffer from here on. The
    // caller's pointer is stale afterwards, since realloc may move the block.
    char *p = static_cast<char *>(realloc(block, static_cast<size_t>(len) + 1));
    if (p == nullptr) out_of_memory(__func__);
    p[len] = '\0';
    vb->ptr = p;
    // With the flag still set, the adopted block would pass for a borrowed array and would not be
    // freed.
    vb->flags &= ~VBUF_FLAG_BORROWED;
    vb->len = static_cast<uint32_t>(len);
    // The size is exact, so the next append that adds a byte has to grow the block.
    vb->size = static_cast<uint32_t>(len) + 1;
    if (vb->chunksize == 0) vb->chunksize = DEFAULT_CHUNK;
    return len;
}

// Makes room for n bytes beyond the content plus the NUL. Growth may move the storage, so pointers
// into it must be fetched again after the call. The maximum length plays no part here.
extern "C" int vbuf_ensure(vbuf_t *vb, unsigned n) {
    if (vb == nullptr) return 0;
    // Computed in 64 bits, since len + n + 1 could wrap in 32 bits and pass for a small request.
    uint64_t need = static_cast<uint64_t>(vb->len) + n + 1;
    // The test is strict, so one spare byte remains: the 16-byte inline store takes 14 content
    // bytes, and a fifteenth moves the text to the heap.
    if (need < vb->size) return static_cast<int>(vb->len);
    // A zero-filled record was never initialised; give it the default unit
    // rather than divide by zero.
    if (vb->chunksize == 0) vb->chunksize = DEFAULT_CHUNK;
    // Rounds up to the next whole chunk, always above need: with a unit of 32, need 21 gives 32
    // and need 32 gives 64.
    uint64_t newsize = static_cast<uint64_t>(vb->chunksize) * (need / vb->chunksize + 1);
    if (newsize > UINT32_MAX) out_of_memory(__func__);
    char *p;
    if (storage_is_owned(vb)) {
        p = static_cast<char *>(realloc(vb->ptr, newsize));
        if (p == nullptr) out_of_memory(__func__);
    } else {
        // Inline and borrowed storage cannot be passed to realloc, so the bytes move to a fresh
        // block. The old size is below newsize, which lets the whole old storage be copied.
        p = static_cast<char *>(malloc(newsize));
        if (p == nullptr) out_of_memory(__func__);
        if (vb->ptr != nullptr)
            memcpy(p, vb->ptr, vb->size);
        else
            p[0] = '\0';
        // From now on the storage is the buffer's own; the lender keeps an array that is no longer
        // used.
        vb->flags &= ~VBUF_FLAG_BORROWED;
    }
    vb->ptr = p;
    vb->size = static_cast<uint32_t>(newsize);
    return static_cast<int>(vb->len);
}

// Takes a total content length where vbuf_ensure takes an addition. A total at or below the
// present length, negative ones included, changes nothing.
extern "C" int vbuf_ensurelen(vbuf_t *vb, int total) {
    if (vb == nullptr) return 0;
    if (total > static_cast<int>(vb->len)) vbuf_ensure(vb, static_cast<unsigned>(total) - vb->len);
    return static_cast<int>(vb->len);
}

// Gives a caller an empty, writable area of len bytes plus the NUL. The buffer's len stays 0, so
// bytes written through the pointer do not count as content until a length is set.
extern "C" char *vbuf_ensuredptr(vbuf_t *vb, int len) {
    if (vb == nullptr) return nullptr;
    vbuf_init(vb);
    vbuf_ensure(vb, len > 0 ? static_cast<unsigned>(len) : 0);
    vb->ptr[0] = '\0';
    return vb->ptr;
}

// Takes effect on later appends and inserts; content already longer than the limit is not cut.
// Zero or a negative value lifts the limit.
extern "C" void vbuf_setmaxlen(vbuf_t *vb, int maxlen) {
    if (vb == nullptr) return;
    vb->maxlen = maxlen > 0 ? static_cast<uint32_t>(maxlen) : 0;
}

// Gives the content to the caller, who must free it, and leaves the buffer empty and usable. An
// owned block is handed over as it is; inline or borrowed text has to be copied, because free
// cannot take it.
extern "C" char *vbuf_steal(vbuf_t *vb) {
    if (vb == nullptr) return nullptr;
    char *s;
    if (storage_is_owned(vb)) {
        s = vb->ptr;
        // The buffer must let go of the block before returning, or both sides would free it.
        vb->ptr = vb->abuf;
        vb->size = VBUF_INLINE_SIZE;
        vb->len = 0;
        vb->abuf[0] = '\0';
        if (vb->chunksize == 0) vb->chunksize = DEFAULT_CHUNK;
        return s;
    }
    s = static_cast<char *>(malloc(static_cast<size_t>(vb->len) + 1));
    if (s == nullptr) out_of_memory(__func__);
    if (vb->len > 0) memcpy(s, vb->ptr, vb->len);
    s[vb->len] = '\0';
    vbuf_init(vb);
    return s;
}

// Emptying the buffer writes a NUL over the first byte of a source taken
// from its own text: such a source is read from a copy.
extern "C" int vbuf_setvbuf(vbuf_t **pvb, const void *bytes, int len) {
    if (pvb == nullptr) return 0;
    if (len < 0)
        len = bytes != nullptr ? static_cast<int>(strlen(static_cast<const char *>(bytes))) : 0;
    VbufSource src(*pvb, bytes, static_cast<size_t>(len));
    if (*pvb == nullptr)
        *pvb = vbuf_create(len, 0);
    else
        vbuf_init(*pvb);
    return vbuf_append2(*pvb, src.chars(), len);
}

extern "C" int vbuf_init_from_hex(vbuf_t *vb, const char *hex, int len) {
    if (vb == nullptr) return 0;
    // The digits may be the buffer's own text, so they are secured before vbuf_init writes its
    // NUL.
    VbufSource src(vb, hex, len > 0 ? static_cast<size_t>(len) : 0);
    vbuf_init(vb);
    if (hex == nullptr || len <= 0) return 0;
    // Two digits make one byte: 10 digits reserve 6 bytes plus the NUL. The decoder writes
    // straight into the storage, so the maximum length is not applied.
    vbuf_ensure(vb, static_cast<unsigned>(len / 2 + 1));
    int n = hex_decode2(src.chars(), vb->ptr, len);
    vb->len = static_cast<uint32_t>(n > 0 ? n : 0);
    terminate(vb);
    return static_cast<int>(vb->len);
}

// --- accessors and comparison --------------------------------------------

extern "C" int vbuf_length(const vbuf_t *vb) {
    return vb != nullptr ? static_cast<int>(vb->len) : 0;
}

// A missing buffer gives a missing pointer, while a buffer without storage gives an empty text.
// vbuf_notnull gives the empty text in both cases.
extern "C" const char *vbuf_tostring(const vbuf_t *vb) {
    if (vb == nullptr) return nullptr;
    return vb->ptr != nullptr ? vb->ptr : empty_string;
}

extern "C" const char *vbuf_notnull(const vbuf_t *vb) {
    return vb != nullptr && vb->ptr != nullptr ? vb->ptr : empty_string;
}

// Lets a caller treat empty and missing alike with one pointer test.
extern "C" const char *vbuf_nonempty_string(const vbuf_t *vb) {
    return vb != nullptr && vb->len > 0 && vb->ptr != nullptr ? vb->ptr : nullptr;
}

// Compares as C strings, so content after an embedded NUL is not seen. A missing side sorts after
// a present one, and two missing sides are equal.
extern "C" int vbuf_strcmp(const vbuf_t *vb, const char *s) {
    const char *text = vb != nullptr ? vb->ptr : nullptr;
    if (text != nullptr && s != nullptr) return strcmp(text, s);
    if (text != nullptr) return -1;
    return s != nullptr ? 1 : 0;
}

extern "C" int vbuf_strncmp(const vbuf_t *vb, const char *s, size_t n) {
    const char *text = vb != nullptr ? vb->ptr : nullptr;
    if (text != nullptr && s != nullptr) return strncmp(text, s, n);
    if (text != nullptr) return -1;
    return s != nullptr ? 1 : 0;
}

// Compares all bytes, embedded NULs included, and gives exactly -1, 0 or 1. An empty buffer equals
// a missing one and sorts after every non-empty one, the reverse of strcmp's order.
extern "C" int vbuf_compare(const vbuf_t *a, const vbuf_t *b) {
    bool ea = a == nullptr || a->len == 0 || a->ptr == nullptr;
    bool eb = b == nullptr || b->len == 0 || b->ptr == nullptr;
    if (ea && eb) return 0;
    if (ea) return 1;
    if (eb) return -1;
    uint32_t n = a->len < b->len ? a->len : b->len;
    int c = memcmp(a->ptr, b->ptr, n);
    if (c != 0) return c < 0 ? -1 : 1;
    // With an equal common part the shorter text comes first: "ab" against "abc" gives -1.
    if (a->len == b->len) return 0;
    return a->len < b->len ? -1 : 1;
}

extern "C" int vbuf_atoi(const vbuf_t *vb, int def) {
    uint64_t v;
    if (!parse_decimal(vb, &v)) return def;
    // Keeps the low 32 bits: "4294967297" gives 1, and "-1", held as 64 one bits, gives -1. The
    // default is used only when there is no number at all.
    return static_cast<int>(static_cast<uint32_t>(v));
}

extern "C" int64_t vbuf_atoi64(const vbuf_t *vb, int64_t def) {
    uint64_t v;
    if (!parse_decimal(vb, &v)) return def;
    return static_cast<int64_t>(v);
}

// --- plain appends -------------------------------------------------------

extern "C" int vbuf_append2(vbuf_t *vb, const void *bytes, int len) {
    if (vb == nullptr) return 0;
    if (bytes == nullptr) return static_cast<int>(vb->len);
    if (len < 0) len = static_cast<int>(strlen(static_cast<const char *>(bytes)));
    // The cut comes after the length is settled and before the room test, so storage does not grow
    // for bytes that would be dropped.
    len = cut_to_max(vb, len);
    if (len == 0) return static_cast<int>(vb->len);
    // Exact opposite of the test in vbuf_ensure, so the growing path really allocates. A
    // zero-filled record has size 0 and always goes that way, which is how it gets its first
    // storage.
    if (static_cast<uint64_t>(vb->len) + static_cast<uint32_t>(len) + 1 >= vb->size)
        return grow_and_append(vb, bytes, len);
    // Room at hand: the storage stays where it is, so even a source inside
    // it is read in place.
    memmove(vb->ptr + vb->len, bytes, static_cast<size_t>(len));
    vb->len += static_cast<uint32_t>(len);
    vb->ptr[vb->len] = '\0';
    return static_cast<int>(vb->len);
}

extern "C" int vbuf_append(vbuf_t *vb, const char *s) {
    if (vb == nullptr) return 0;
    if (s == nullptr) return static_cast<int>(vb->len);
    return vbuf_append2(vb, s, static_cast<int>(strlen(s)));
}

extern "C" int vbuf_appendbuf(vbuf_t *vb, const vbuf_t *other) {
    if (vb == nullptr) return 0;
    if (other == nullptr || other->ptr == nullptr) return static_cast<int>(vb->len);
    return vbuf_append2(vb, other->ptr, static_cast<int>(other->len));
}

// Goes through the counted append, so a NUL byte can be added as content.
extern "C" int vbuf_appendbyte(vbuf_t *vb, int byte) {
    char c = static_cast<char>(byte);
    return vbuf_append2(vb, &c, 1);
}

// Appends n copies of byte; unlike memset it leaves the present content untouched.
extern "C" int vbuf_memset(vbuf_t *vb, int byte, int n) {
    if (vb == nullptr) return 0;
    if (n <= 0) return static_cast<int>(vb->len);
    n = cut_to_max(vb, n);
    if (n == 0) return static_cast<int>(vb->len);
    vbuf_ensure(vb, static_cast<unsigned>(n));
    memset(vb->ptr + vb->len, byte, static_cast<size_t>(n));
    vb->len += static_cast<uint32_t>(n);
    vb->ptr[vb->len] = '\0';
    return static_cast<int>(vb->len);
}

// Drops every carriage return, also one without a line feed after it. The stretches between them
// are appended whole: "a\r\nb" goes in as "a" and "\nb". A negative len appends nothing here.
extern "C" int vbuf_appendstripcr2(vbuf_t *vb, const void *bytes, int len) {
    if (vb == nullptr) return 0;
    if (bytes == nullptr || len <= 0) return static_cast<int>(vb->len);
    VbufSource src(vb, bytes, static_cast<size_t>(len));
    const char *p = src.chars();
    const char *end = p + len;
    while (p < end) {
        const char *cr = static_cast<const char *>(memchr(p, '\r', static_cast<size_t>(end - p)));
        const char *stop = cr != nullptr ? cr : end;
        if (stop > p) vbuf_append2(vb, p, static_cast<int>(stop - p));
        p = cr != nullptr ? cr + 1 : end;
    }
    return static_cast<int>(vb->len);
}

extern "C" int vbuf_append_lower(vbuf_t *vb, const void *bytes, int len) {
    if (vb == nullptr) return 0;
    if (bytes == nullptr) return static_cast<int>(vb->len);
    if (len < 0) len = static_cast<int>(strlen(static_cast<const char *>(bytes)));
    VbufSource src(vb, bytes, static_cast<size_t>(len));
    const unsigned char *p = src.bytes();
    // Converted in pieces so that the source stays unchanged and no heap block is needed: 600
    // bytes go in as 256, 256 and 88.
    char scratch[256];
    while (len > 0) {
        int n = len < static_cast<int>(sizeof(scratch)) ? len : static_cast<int>(sizeof(scratch));
        for (int i = 0; i < n; i++) scratch[i] = static_cast<char>(tolower(p[i]));
        vbuf_append2(vb, scratch, n);
        p += n;
        len -= n;
    }
    return static_cast<int>(vb->len);
}

// --- inserting, trimming and editing -------------------------------------

extern "C" int vbuf_insert2(vbuf_t *vb, const void *bytes, int len) {
    if (vb == nullptr) return 0;
    if (bytes == nullptr || len <= 0) return static_cast<int>(vb->len);
    // When the limit cuts, the front part of the new bytes is inserted and the existing content
    // stays whole.
    len = cut_to_max(vb, len);
    if (len == 0) return static_cast<int>(vb->len);
    // Needed before the shift as well as before the growth: moving the content would put other
    // bytes under a source inside it.
    VbufSource src(vb, bytes, static_cast<size_t>(len));
    vbuf_ensure(vb, static_cast<unsigned>(len));
    // The extra byte carries the NUL along, so the result needs no new terminator. Inserting "ab"
    // before "cd" moves 3 bytes up by 2.
    memmove(vb->ptr + len, vb->ptr, static_cast<size_t>(vb->len) + 1);
    memcpy(vb->ptr, src.chars(), static_cast<size_t>(len));
    vb->len += static_cast<uint32_t>(len);
    return static_cast<int>(vb->len);
}

extern "C" int vbuf_insert(vbuf_t *vb, const char *s) {
    return vbuf_insert2(vb, s, s != nullptr ? static_cast<int>(strlen(s)) : 0);
}

extern "C" int vbuf_insertbuf(vbuf_t *vb, const vbuf_t *other) {
    if (other == nullptr) return vbuf_length(vb);
    return vbuf_insert2(vb, other->ptr, static_cast<int>(other->len));
}

// Swaps the first oldlen bytes for other's content, with oldlen limited to the present length. A
// missing other just removes the head. The maximum length is not applied.
extern "C" int vbuf_replacehead(vbuf_t *vb, int oldlen, const vbuf_t *other) {
    if (vb == nullptr) return 0;
    if (oldlen < 0) oldlen = 0;
    if (static_cast<uint32_t>(oldlen) > vb->len) oldlen = static_cast<int>(vb->len);
    uint32_t newlen = other != nullptr && other->ptr != nullptr ? other->len : 0;
    VbufSource src(vb, newlen > 0 ? other->ptr : nullptr, newlen);
    uint32_t rest = vb->len - static_cast<uint32_t>(oldlen);
    if (newlen > static_cast<uint32_t>(oldlen))
        vbuf_ensure(vb, newlen - static_cast<uint32_t>(oldlen));
    // The tail moves before the new head is written, or a longer head would overwrite it. In
    // "hello world" with oldlen 5 and "hey", the 6 tail bytes and the NUL move to offset 3, and
    // the length becomes 9.
    memmove(vb->ptr + newlen, vb->ptr + oldlen, static_cast<size_t>(rest) + 1);
    if (newlen > 0) memcpy(vb->ptr, src.chars(), newlen);
    vb->len = newlen + rest;
    return static_cast<int>(vb->len);
}

extern "C" int vbuf_truncatehead(vbuf_t *vb, int n) {
    if (vb == nullptr) return 0;
    if (n <= 0) return static_cast<int>(vb->len);
    if (static_cast<uint32_t>(n) >= vb->len) return vbuf_init(vb);
    // Source and target overlap, hence memmove; the added byte brings the NUL down with the text.
    memmove(vb->ptr, vb->ptr + n, vb->len - static_cast<uint32_t>(n) + 1);
    vb->len -= static_cast<uint32_t>(n);
    return static_cast<int>(vb->len);
}

// Removes the prefix once, and only on an exact byte match; an empty prefix changes nothing.
extern "C" int vbuf_truncate_prefix(vbuf_t *vb, const char *prefix) {
    if (vb == nullptr) return 0;
    if (prefix == nullptr || vb->ptr == nullptr) return static_cast<int>(vb->len);
    size_t n = strlen(prefix);
    if (n > 0 && n <= vb->len && memcmp(vb->ptr, prefix, n) == 0)
        return vbuf_truncatehead(vb, static_cast<int>(n));
    return static_cast<int>(vb->len);
}

// pos must come from the buffer's current storage, for example from a search in it. A position
// before the text or past its end leaves the content alone.
extern "C" int vbuf_truncateat(vbuf_t *vb, const char *pos) {
    if (vb == nullptr) return 0;
    if (pos == nullptr || vb->ptr == nullptr || pos < vb->ptr) return static_cast<int>(vb->len);
    if (pos <= vb->ptr + vb->len) {
        vb->len = static_cast<uint32_t>(pos - vb->ptr);
        vb->ptr[vb->len] = '\0';
    }
    return static_cast<int>(vb->len);
}

// Cuts at the first occurrence and drops that byte too: "a;b;c" cut on ';' leaves "a".
extern "C" int vbuf_cuton(vbuf_t *vb, int byte) {
    if (vb == nullptr || vb->len == 0) return 0;
    const void *hit = memchr(vb->ptr, byte, vb->len);
    if (hit != nullptr) return vbuf_truncateat(vb, static_cast<const char *>(hit));
    return static_cast<int>(vb->len);
}

extern "C" int vbuf_chop(vbuf_t *vb, int byte) {
    if (vb == nullptr || vb->len == 0) return 0;
    // Brought to char like the stored bytes, so values above 0x7F compare equal whatever the sign
    // of char.
    const char c = static_cast<char>(byte);
    while (vb->len > 0 && vb->ptr[vb->len - 1] == c) vb->len--;
    vb->ptr[vb->len] = '\0';
    return static_cast<int>(vb->len);
}

extern "C" int vbuf_chop_all(vbuf_t *vb, const char *set) {
    if (vb == nullptr || set == nullptr) return 0;
    if (vb->len == 0) return 0;
    // The length leaves out the set's own terminator, so trailing NUL bytes in the content are not
    // chopped.
    size_t setlen = strlen(set);
    while (vb->len > 0 && memchr(set, vb->ptr[vb->len - 1], setlen) != nullptr) vb->len--;
    vb->ptr[vb->len] = '\0';
    return static_cast<int>(vb->len);
}

// Works in place by the C locale's rules, one byte at a time, so the length stays the same and
// multibyte characters are not treated as units.
extern "C" char *vbuf_tolower(vbuf_t *vb) {
    if (vb == nullptr) return nullptr;
    for (uint32_t i = 0; i < vb->len; i++)
        vb->ptr[i] = static_cast<char>(tolower(static_cast<unsigned char>(vb->ptr[i])));
    return vb->ptr;
}

extern "C" char *vbuf_toupper(vbuf_t *vb) {
    if (vb == nullptr) return nullptr;
    for (uint32_t i = 0; i < vb->len; i++)
        vb->ptr[i] = static_cast<char>(toupper(static_cast<unsigned char>(vb->ptr[i])));
    return vb->ptr;
}

// --- reading -------------------------------------------------------------

extern "C" int vbuf_gets2(vbuf_t *vb, FILE *fp, int keepnewline) {
    if (vb == nullptr) return -1;
    vbuf_init(vb);
    if (fp == nullptr) return -1;
    // Read byte by byte rather than with fgets: a NUL inside the line would
    // hide the length fgets read and glue the next line onto this one.
    char piece[1023];
    bool got = false;
    // Taking the stream lock once allows the cheaper getc_unlocked and keeps other threads from
    // taking bytes out of the middle of the line. Both ways out of the loop lead to an unlock.
    flockfile(fp);
    for (;;) {
        size_t n = 0;
        int c = EOF;
        while (n < sizeof(piece) && (c = getc_unlocked(fp)) != EOF) {
            piece[n++] = static_cast<char>(c);
            if (c == '\n') break;
        }
        // Nothing read in this pass means end of input. If an earlier pass filled piece exactly,
        // got is already set and the line still counts.
        if (n == 0) break;
        got = true;
        if (piece[n - 1] == '\n') {
            // An empty line without its newline gives 0, which differs from the -1 at end of
            // input. A line over the maximum length is stored cut but consumed whole, so the next
            // call starts at the next line.
            vbuf_append2(vb, piece, static_cast<int>(keepnewline ? n : n - 1));
            funlockfile(fp);
            return static_cast<int>(vb->len);
        }
        vbuf_append2(vb, piece, static_cast<int>(n));
        // Returns a last line that has no newline, without asking the stream for more after its
        // end.
        if (c == EOF) break;
    }
    funlockfile(fp);
    return got ? static_cast<int>(vb->len) : -1;
}

extern "C" int vbuf_gets(vbuf_t *vb, FILE *fp) {
    return vbuf_gets2(vb, fp, 0);
}

extern "C" int vbuf_readfd(vbuf_t *vb, int fd) {
    if (vb == nullptr) return -1;
    vbuf_init(vb);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    // The file size only spares repeated growth; the loop below decides how much is read. Pipes
    // and other sources that report no size work the same way.
    if (st.st_size > 0 && st.st_size < INT32_MAX)
        vbuf_ensure(vb, static_cast<unsigned>(st.st_size));
    char piece[1024];
    for (;;) {
        ssize_t n = read(fd, piece, sizeof(piece));
        // A signal that interrupts the read before any data arrived is not the end of the input,
        // so the read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        vbuf_append2(vb, piece, static_cast<int>(n));
    }
    return static_cast<int>(vb->len);
}

extern "C" int vbuf_readfile(vbuf_t *vb, const char *filename) {
    if (vb == nullptr) return -1;
    // Without a name the result is an empty buffer and 0, not the -1 of a file that cannot be
    // opened.
    if (filename == nullptr) return vbuf_init(vb);
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Clears the old content so that it cannot be taken for the file's.
        vbuf_init(vb);
        return -1;
    }
    int rc = vbuf_readfd(vb, fd);
    close(fd);
    return rc;
}

void vbuf_set_in_store(vbuf_t *field, char *store, int size, int *used, const void *bytes,
                       int len) {
    // field must be initialised or zero-filled, because its old storage is released below.
    if (field == nullptr || used == nullptr) return;
    if (len < 0)
        len = bytes != nullptr ? static_cast<int>(strlen(static_cast<const char *>(bytes))) : 0;
    // Hold the source still while the field is replaced.
    VbufSource src(field, bytes, static_cast<size_t>(len));
    vbuf_freeptr(field);
    // A slice of len + 2 octets holds the content and its NUL with the
    // strict room test of the buffer; more goes to the heap.
    const int need = len + 2;
    // Five bytes of content take a slice of 7. Slices are not given back, so setting a field again
    // uses up more of the store.
    if (store != nullptr && *used + need <= size) {
        // Both branches reset the whole record, including any maximum length. The field then
        // points into the store, which must outlive that use.
        vbuf_initbuf(field, store + *used, need);
        *used += need;
    } else {
        vbuf_init0(field);
    }
    if (len > 0) vbuf_append2(field, src.chars(), len);
}
