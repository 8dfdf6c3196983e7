// vbuftype: the one growable byte buffer of the system.
//
// A vbuf_t holds arbitrary bytes (NUL bytes included) and always keeps a NUL
// after the content, so vbuf_tostring() can go to any C-string function.
// Short contents live in the 16-byte inline store `abuf`; longer ones in a
// heap block grown in whole chunks; a caller may lend an array of its own
// (vbuf_initbuf), used until it overflows. An optional maximum length cuts
// every append at the exact byte where the limit is reached.
//
// Results are the new content length unless a function says otherwise. A
// missing buffer is accepted everywhere except where noted and gives 0, -1
// (file and stream readers) or a missing pointer. The source of any append,
// insert or set (here and in vbuffmt.h, charset.h, strutil.h, timeutil.h)
// may be the destination's own content: it is read as it was when the call
// began (VbufSource below).
//
// Not synchronised: the owner of the record, or the lock of the record it is
// embedded in, serialises all use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

extern "C" {

// flags bit 0: the storage is a borrowed caller array, never freed here.
constexpr uint32_t VBUF_FLAG_BORROWED = 0x1;
constexpr int VBUF_INLINE_SIZE = 16;

struct vbuf_t {
    uint32_t flags;
    uint32_t len;        // content bytes, terminating NUL not counted
    uint32_t maxlen;     // 0 = unlimited
    uint32_t size;       // bytes available at ptr
    uint32_t chunksize;  // growth unit, >= 32 once initialised
    char *ptr;           // abuf, an owned heap block or a borrowed array
    char abuf[VBUF_INLINE_SIZE];
};

// --- creation, storage and release ---------------------------------------
void vbuf_init3(vbuf_t *vb, int size, int chunksize);
void vbuf_init0(vbuf_t *vb);
void vbuf_initbuf(vbuf_t *vb, char *array, int size);
vbuf_t *vbuf_create(int size, int chunksize);
vbuf_t *vbuf_createbuf2(const void *bytes, int len);
vbuf_t *vbuf_createbuf(const char *s);
vbuf_t *vbuf_dup(const vbuf_t *vb);
int vbuf_init(vbuf_t *vb);
void vbuf_freeptr(vbuf_t *vb);
void vbuf_destroy(vbuf_t *vb);
void vbuf_destroy_ptr(vbuf_t **pvb);
int vbuf_replaceptr(vbuf_t *vb, char *block, int len);
// vbuf_ensure, vbuf_ensurelen, vbuf_setmaxlen, vbuf_memset, vbuf_replacehead,
// vbuf_truncatehead and vbuf_truncateat require a buffer.
int vbuf_ensure(vbuf_t *vb, unsigned n);
int vbuf_ensurelen(vbuf_t *vb, int total);
char *vbuf_ensuredptr(vbuf_t *vb, int len);
void vbuf_setmaxlen(vbuf_t *vb, int maxlen);
char *vbuf_steal(vbuf_t *vb);
int vbuf_setvbuf(vbuf_t **pvb, const void *bytes, int len);
int vbuf_init_from_hex(vbuf_t *vb, const char *hex, int len);

// --- accessors and comparison --------------------------------------------
int vbuf_length(const vbuf_t *vb);
const char *vbuf_tostring(const vbuf_t *vb);
const char *vbuf_notnull(const vbuf_t *vb);
const char *vbuf_nonempty_string(const vbuf_t *vb);
int vbuf_strcmp(const vbuf_t *vb, const char *s);
int vbuf_strncmp(const vbuf_t *vb, const char *s, size_t n);
int vbuf_compare(const vbuf_t *a, const vbuf_t *b);
int vbuf_atoi(const vbuf_t *vb, int def);
int64_t vbuf_atoi64(const vbuf_t *vb, int64_t def);

// --- plain appends (a negative len takes strlen of the source where noted) -
int vbuf_append2(vbuf_t *vb, const void *bytes, int len);  // len < 0: strlen
int vbuf_append(vbuf_t *vb, const char *s);
int vbuf_appendbuf(vbuf_t *vb, const vbuf_t *other);
int vbuf_appendbyte(vbuf_t *vb, int byte);
int vbuf_memset(vbuf_t *vb, int byte, int n);
int vbuf_appendstripcr2(vbuf_t *vb, const void *bytes, int len);
int vbuf_append_lower(vbuf_t *vb, const void *bytes, int len);  // len < 0: strlen

// --- inserting, trimming and editing -------------------------------------
int vbuf_insert2(vbuf_t *vb, const void *bytes, int len);
int vbuf_insert(vbuf_t *vb, const char *s);
int vbuf_insertbuf(vbuf_t *vb, const vbuf_t *other);
int vbuf_replacehead(vbuf_t *vb, int oldlen, const vbuf_t *other);
int vbuf_truncatehead(vbuf_t *vb, int n);
int vbuf_truncate_prefix(vbuf_t *vb, const char *prefix);
int vbuf_truncateat(vbuf_t *vb, const char *pos);
int vbuf_cuton(vbuf_t *vb, int byte);
int vbuf_chop(vbuf_t *vb, int byte);
int vbuf_chop_all(vbuf_t *vb, const char *set);
char *vbuf_tolower(vbuf_t *vb);
char *vbuf_toupper(vbuf_t *vb);

// --- reading -------------------------------------------------------------
int vbuf_gets2(vbuf_t *vb, FILE *fp, int keepnewline);
int vbuf_gets(vbuf_t *vb, FILE *fp);
int vbuf_readfd(vbuf_t *vb, int fd);
int vbuf_readfile(vbuf_t *vb, const char *filename);

}  // extern "C"

// vbuf_append2 with an inline fast path for the common case of no maximum
// length and room at hand, for the formatters that append byte by byte; the
// result is the same as vbuf_append2's.
inline int vbuf_append_fast(vbuf_t *vb, const void *bytes, size_t n) {
    if (vb->maxlen == 0 && vb->ptr && vb->len + n + 1 < vb->size) {
        memcpy(vb->ptr + vb->len, bytes, n);
        vb->len += static_cast<uint32_t>(n);
        vb->ptr[vb->len] = '\0';
        return static_cast<int>(vb->len);
    }
    return vbuf_append2(vb, bytes, static_cast<int>(n));
}

// The source of an append, held still while the append writes.
//
// An append that reads its source after it has begun to write (every
// escaping, encoding and converting one does) would read freed storage when
// the source lies inside the destination itself, as in
// vbuf_appendcdatabuf(vb, vb), and growth moves the storage; and it would
// read its own output when that output overwrites the source's terminator.
// Such a source is read from a private copy, NUL-terminated; any other source
// is used where it lies, at the cost of a few comparisons. Every append that
// can take its source from a caller takes it through this.
class VbufSource {
public:
    // n bytes at bytes (which may be missing), read while dest is written.
    VbufSource(const vbuf_t *dest, const void *bytes, size_t n)
        : data_(static_cast<const char *>(bytes)) {
        if (inside(dest, bytes, n)) data_ = copy_ = copy(bytes, n);
    }
    // The same while any of several buffers is written.
    VbufSource(std::initializer_list<const vbuf_t *> dests, const void *bytes, size_t n)
        : data_(static_cast<const char *>(bytes)) {
        for (const vbuf_t *dest : dests)
            if (inside(dest, bytes, n)) {
                data_ = copy_ = copy(bytes, n);
                break;
            }
    }
    // A NUL-terminated text, terminator included; a missing text stays
    // missing.
    VbufSource(const vbuf_t *dest, const char *text)
        : VbufSource(dest, text, text != nullptr ? strlen(text) + 1 : 0) {}
    ~VbufSource() {
        if (copy_ != nullptr) free(copy_);
    }
    VbufSource(const VbufSource &) = delete;
    VbufSource &operator=(const VbufSource &) = delete;

    const char *chars() const { return data_; }
    const unsigned char *bytes() const { return reinterpret_cast<const unsigned char *>(data_); }

private:
    // True when [p, p + n) shares a byte with dest's storage.
    static bool inside(const vbuf_t *dest, const void *p, size_t n) {
        if (dest == nullptr || dest->ptr == nullptr || p == nullptr || n == 0) return false;
        auto begin = reinterpret_cast<uintptr_t>(dest->ptr);
        auto at = reinterpret_cast<uintptr_t>(p);
        return at < begin + dest->size && at + n > begin;
    }
    // n bytes and a NUL in a new heap block; aborts when memory runs out.
    static char *copy(const void *p, size_t n);

    const char *data_;
    char *copy_ = nullptr;
};

// Replaces field's content with len bytes (len < 0: a NUL-terminated text)
// held in a slice of a caller's fixed store (store, size, *used octets
// taken so far) while it has room, else on the heap. A codec's decoded
// fields then cost no allocation. The source may be the field's own content
// or lie in the store.
void vbuf_set_in_store(vbuf_t *field, char *store, int size, int *used, const void *bytes,
                       int len);
