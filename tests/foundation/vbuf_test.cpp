/*
 * Exercises the growable byte buffer vbuf_t through its calls and by reading its fields ptr, len,
 * size, flags and abuf. Stack records go through vbuf_init0, vbuf_init3 or vbuf_initbuf before use
 * and vbuf_freeptr after it, while heap records sit in a VbufPtr that destroys them. Most tests
 * compare the exact bytes and the returned length, then check that the content is still terminated
 * inside its block. The file-reading tests share a fixture that gives them a temporary directory
 * and removes it afterwards.
 */
#include "foundation/vbuftype.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Lets unique_ptr release a heap record through vbuf_destroy instead of delete. A vbuf_t on the
// stack must not be put in a VbufPtr; it gets vbuf_freeptr, which leaves the record itself alone.
struct VbufDeleter {
    void operator()(vbuf_t *vb) const { vbuf_destroy(vb); }
};
using VbufPtr = std::unique_ptr<vbuf_t, VbufDeleter>;

// Builds the string from ptr and len, not from the terminator, so NUL bytes inside the content
// take part in comparisons. The record needs a non-null ptr, which a merely zero-filled one lacks.
std::string content(const vbuf_t *vb) {
    return std::string(vb->ptr, vb->len);
}

// Every content-changing operation leaves a NUL after the content and keeps
// len strictly below size.
void expect_invariants(const vbuf_t *vb) {
    // ASSERT leaves only this helper, so the null pointer is not read below, but the calling test
    // goes on.
    ASSERT_NE(vb->ptr, nullptr);
    // Strictly below, because the terminator at ptr[len] must itself lie inside the block.
    EXPECT_LT(vb->len, vb->size);
    EXPECT_EQ(vb->ptr[vb->len], '\0');
}

// A request too big for the inline store is raised by one for the terminator and rounded up to
// whole units. Zero and negative sizes, and a size of exactly 16, stay in the 16-byte store inside
// the record. A unit of 0 or less gives 32, or 512 for the 1024-byte request.
TEST(VbufInit, SizesAndGrowthUnits) {
    struct Case {
        int size, chunksize;
        uint32_t want_size, want_chunk;
        bool inline_store;
    } cases[] = {
        {0, 0, 16, 32, true},      {16, 0, 16, 32, true},
        {-5, -1, 16, 32, true},    {1024, 0, 1536, 512, false},  // 512 * (1025 / 512 + 1)
        {100, 40, 120, 40, false},                               // 40 * (101 / 40 + 1)
        {64, 10, 96, 32, false},  // unit raised to 32: 32 * (65 / 32 + 1)
    };
    for (const auto &c : cases) {
        // Adds the requested size to failure messages, since all rows fail on the same source
        // lines.
        SCOPED_TRACE(c.size);
        vbuf_t vb;
        vbuf_init3(&vb, c.size, c.chunksize);
        EXPECT_EQ(vb.size, c.want_size);
        EXPECT_EQ(vb.chunksize, c.want_chunk);
        EXPECT_EQ(vb.ptr == vb.abuf, c.inline_store);
        EXPECT_EQ(vb.len, 0u);
        EXPECT_EQ(vb.flags, 0u);
        expect_invariants(&vb);
        // Needed on each pass: the larger rows own a heap block that would leak when vb goes out
        // of scope.
        vbuf_freeptr(&vb);
    }
}

// Fourteen bytes and their NUL need 15, which is below the 16 available. The fifteenth byte raises
// the need to 16, and a need equal to size already makes the buffer grow, to 32 * (16 / 32 + 1) =
// 32.
TEST(VbufGrowth, InlineStoreHoldsFourteenBytesThenGrowsToOneChunk) {
    vbuf_t vb;
    vbuf_init0(&vb);
    EXPECT_EQ(vbuf_append(&vb, "abcdefghijklmn"), 14);
    EXPECT_EQ(vb.ptr, vb.abuf);
    EXPECT_EQ(vb.size, 16u);
    EXPECT_EQ(vbuf_appendbyte(&vb, 'o'), 15);
    EXPECT_NE(vb.ptr, vb.abuf);
    EXPECT_EQ(vb.size, 32u);
    EXPECT_EQ(content(&vb), "abcdefghijklmno");
    expect_invariants(&vb);
    vbuf_freeptr(&vb);
}

TEST(VbufGrowth, ExactMultipleOfUnitGetsOneMoreChunk) {
    vbuf_t vb;
    vbuf_init0(&vb);
    vbuf_memset(&vb, 'x', 31);  // need 32 -> 32 * (32 / 32 + 1) = 64
    EXPECT_EQ(vb.size, 64u);
    // vbuf_memset appends and does not overwrite: 31 + 32 gives the 63 bytes checked below. The
    // need of 64 equals the current size, so another unit is added.
    vbuf_memset(&vb, 'y', 32);  // need 64 -> 96
    EXPECT_EQ(vb.size, 96u);
    EXPECT_EQ(vb.len, 63u);
    expect_invariants(&vb);
    vbuf_freeptr(&vb);
}

TEST(VbufBorrowed, ArrayIsUsedUntilItOverflowsAndNeverFreed) {
    char array[256];
    // Filled with a non-zero byte so that the check of array[0] proves that vbuf_initbuf wrote the
    // terminator.
    memset(array, 'z', sizeof(array));
    vbuf_t vb;
    vbuf_initbuf(&vb, array, sizeof(array));
    EXPECT_EQ(vb.ptr, array);
    EXPECT_EQ(vb.flags & VBUF_FLAG_BORROWED, VBUF_FLAG_BORROWED);
    EXPECT_EQ(array[0], '\0');
    // 250 bytes and a NUL need 251 of the 256, so this append still fits the array; ten more raise
    // the need to 261 and force the move to the heap.
    std::string first(250, 'a');
    vbuf_append2(&vb, first.data(), 250);
    EXPECT_EQ(vb.ptr, array);
    vbuf_append(&vb, "0123456789");
    EXPECT_NE(vb.ptr, array);
    // The flag must go with the move, since the new block belongs to the buffer and no longer to
    // the caller.
    EXPECT_EQ(vb.flags & VBUF_FLAG_BORROWED, 0u);
    EXPECT_EQ(vb.size, 288u);  // 32 * (261 / 32 + 1)
    EXPECT_EQ(content(&vb), first + "0123456789");
    EXPECT_EQ(std::string(array, 250), first);  // the array itself is left alone
    vbuf_freeptr(&vb);                          // ASan catches a free of the stack array

    // A null array or a size of zero leaves nothing to borrow, so the record falls back to its
    // inline store.
    vbuf_t empty;
    vbuf_initbuf(&empty, nullptr, 10);
    EXPECT_EQ(empty.ptr, empty.abuf);
    vbuf_initbuf(&empty, array, 0);
    EXPECT_EQ(empty.ptr, empty.abuf);
}

TEST(VbufMaxlen, AppendsAreCutAtTheLimit) {
    vbuf_t vb;
    vbuf_init0(&vb);
    vbuf_setmaxlen(&vb, 10);
    vbuf_append(&vb, "12345678");
    // Eight bytes are present and the limit is 10, so only "ab" of the six is taken. The return
    // value is the resulting length, not the number of bytes added.
    EXPECT_EQ(vbuf_append(&vb, "abcdef"), 10);
    EXPECT_EQ(content(&vb), "12345678ab");
    // At the limit each kind of append or insert is a no-op that returns the unchanged length.
    EXPECT_EQ(vbuf_append(&vb, "x"), 10);
    EXPECT_EQ(vbuf_appendbyte(&vb, 'y'), 10);
    EXPECT_EQ(vbuf_memset(&vb, 'z', 5), 10);
    EXPECT_EQ(vbuf_insert(&vb, "q"), 10);
    EXPECT_EQ(vbuf_append_lower(&vb, "Q", -1), 10);
    EXPECT_EQ(content(&vb), "12345678ab");
    expect_invariants(&vb);

    // vbuf_init empties the content but keeps the maximum: the insert below is still cut at 10.
    vbuf_init(&vb);
    vbuf_append(&vb, "1234567");
    // The start of the inserted text is kept, and the existing content is shifted and not cut: 3 +
    // 7 = 10.
    EXPECT_EQ(vbuf_insert(&vb, "abcdef"), 10);  // only the first three fit
    EXPECT_EQ(content(&vb), "abc1234567");
    vbuf_init(&vb);
    EXPECT_EQ(vbuf_memset(&vb, '-', 20), 10);
    // Lowering the maximum does not cut what is there.
    vbuf_setmaxlen(&vb, 4);
    EXPECT_EQ(vbuf_length(&vb), 10);
    vbuf_freeptr(&vb);
}

TEST(VbufAppend, EmbeddedNulSelfAppendAndMissingSources) {
    VbufPtr vb(vbuf_create(0, 0));
    // The explicit length carries the NUL into the content; a length of -1, used below, measures
    // the source with its terminator.
    EXPECT_EQ(vbuf_append2(vb.get(), "a\0b", 3), 3);
    // A null source adds nothing, whatever length is given, and the current length comes back.
    EXPECT_EQ(vbuf_append2(vb.get(), nullptr, 5), 3);
    EXPECT_EQ(vbuf_append(vb.get(), nullptr), 3);
    EXPECT_EQ(vbuf_appendbuf(vb.get(), nullptr), 3);
    EXPECT_EQ(vbuf_append2(vb.get(), "cd", -1), 5);
    EXPECT_EQ(content(vb.get()), std::string("a\0bcd", 5));
    // Growing while appending the buffer to itself must copy the old bytes.
    for (int i = 0; i < 5; i++) vbuf_appendbuf(vb.get(), vb.get());
    // Each pass doubles the content: 5 bytes become 10, 20, 40, 80 and then 160, so the last copy
    // starts at 155.
    EXPECT_EQ(vbuf_length(vb.get()), 160);
    EXPECT_EQ(content(vb.get()).substr(155), std::string("a\0bcd", 5));
    expect_invariants(vb.get());
}

TEST(VbufAppend, StripCrAndLower) {
    VbufPtr vb(vbuf_create(0, 0));
    // Every CR is dropped, not just one before a line feed: the two at the end go as well.
    vbuf_appendstripcr2(vb.get(), "a\r\nb\r\r", 6);
    EXPECT_EQ(content(vb.get()), "a\nb");
    vbuf_init(vb.get());
    // 700 bytes are far more than the inline store holds, so lowering has to work across growth.
    std::string longtext(700, 'Q');
    vbuf_append_lower(vb.get(), longtext.c_str(), -1);
    EXPECT_EQ(content(vb.get()), std::string(700, 'q'));
    vbuf_init(vb.get());
    // The length of 4 stops before the Z, and the byte 0xC4 stays as it is because only ASCII
    // letters are lowered.
    vbuf_append_lower(vb.get(), "AbC\xC4Z", 4);
    EXPECT_EQ(content(vb.get()), "abc\xC4");
}

// A null record is accepted throughout. Appends and inserts report length 0, the readers report
// -1, which cannot be mistaken for an empty line or file, and vbuf_atoi returns the default it was
// handed.
TEST(VbufAccess, NullObjectsGetNeutralResults) {
    EXPECT_EQ(vbuf_length(nullptr), 0);
    EXPECT_EQ(vbuf_tostring(nullptr), nullptr);
    EXPECT_STREQ(vbuf_notnull(nullptr), "");
    EXPECT_EQ(vbuf_nonempty_string(nullptr), nullptr);
    EXPECT_EQ(vbuf_append(nullptr, "x"), 0);
    EXPECT_EQ(vbuf_insert(nullptr, "x"), 0);
    EXPECT_EQ(vbuf_gets(nullptr, stdin), -1);
    EXPECT_EQ(vbuf_readfd(nullptr, 0), -1);
    EXPECT_EQ(vbuf_readfile(nullptr, "/dev/null"), -1);
    EXPECT_EQ(vbuf_steal(nullptr), nullptr);
    EXPECT_EQ(vbuf_dup(nullptr), nullptr);
    EXPECT_EQ(vbuf_tolower(nullptr), nullptr);
    EXPECT_EQ(vbuf_atoi(nullptr, 7), 7);
    vbuf_destroy(nullptr);
    vbuf_destroy_ptr(nullptr);

    // A record that was only zero-filled reads as empty.
    vbuf_t zero{};
    // Here ptr is null although the record exists, so the accessors have to supply an empty string
    // themselves. A null record differs: vbuf_tostring gives null for it.
    EXPECT_STREQ(vbuf_tostring(&zero), "");
    EXPECT_STREQ(vbuf_notnull(&zero), "");
    EXPECT_EQ(vbuf_nonempty_string(&zero), nullptr);

    VbufPtr vb(vbuf_createbuf("x"));
    EXPECT_STREQ(vbuf_nonempty_string(vb.get()), "x");
    vbuf_init(vb.get());
    EXPECT_EQ(vbuf_nonempty_string(vb.get()), nullptr);
}

// Missing or empty content sorts after real text, the reverse of plain strcmp, where an empty
// string comes first. Two missing sides are equal.
TEST(VbufCompare, StrcmpAndCompareOrder) {
    VbufPtr abc(vbuf_createbuf("abc"));
    VbufPtr abd(vbuf_createbuf("abd"));
    VbufPtr empty(vbuf_createbuf(""));
    vbuf_t zero{};
    EXPECT_EQ(vbuf_strcmp(abc.get(), "abc"), 0);
    EXPECT_LT(vbuf_strcmp(abc.get(), "abd"), 0);
    EXPECT_EQ(vbuf_strcmp(abc.get(), nullptr), -1);
    EXPECT_EQ(vbuf_strcmp(nullptr, "abc"), 1);
    // A zero-filled record counts as missing, just like a null one.
    EXPECT_EQ(vbuf_strcmp(&zero, "abc"), 1);
    EXPECT_EQ(vbuf_strcmp(nullptr, nullptr), 0);
    EXPECT_EQ(vbuf_strncmp(abc.get(), "abX", 2), 0);
    EXPECT_NE(vbuf_strncmp(abc.get(), "abX", 3), 0);
    EXPECT_EQ(vbuf_strncmp(nullptr, "a", 1), 1);

    struct Case {
        const vbuf_t *a, *b;
        int want;
    } cases[] = {
        {empty.get(), nullptr, 0},    {nullptr, nullptr, 0},      {empty.get(), abc.get(), 1},
        {abc.get(), empty.get(), -1}, {abc.get(), abd.get(), -1}, {abd.get(), abc.get(), 1},
        {abc.get(), abc.get(), 0},    {nullptr, abc.get(), 1},
    };
    // The results are compared exactly, so vbuf_compare has to return -1, 0 or 1 and not just a
    // value of the right sign.
    for (const auto &c : cases) EXPECT_EQ(vbuf_compare(c.a, c.b), c.want);
    VbufPtr ab(vbuf_createbuf("ab"));
    // Between two non-empty texts a prefix still sorts first, as usual.
    EXPECT_EQ(vbuf_compare(ab.get(), abc.get()), -1);
}

// Leading blanks and a sign are accepted and parsing stops at the first non-digit. Text without
// digits, a lone "-" included, yields the default, here -1. The int form keeps the low 32 bits of
// the 64-bit value: 4294967297 is 2^32 + 1 and gives 1, and -9000000000 gives -410065408.
TEST(VbufAtoi, ParsesLikeDecimalAndTruncates) {
    struct Case {
        const char *text;
        int want;
        int64_t want64;
    } cases[] = {
        {"42", 42, 42},
        {"  -17xyz", -17, -17},
        {"+8", 8, 8},
        {"abc", -1, -1},
        {"", -1, -1},
        {"-", -1, -1},
        {"4294967297", 1, 4294967297LL},
        {"-9000000000", static_cast<int>(static_cast<uint32_t>(-9000000000LL)), -9000000000LL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        VbufPtr vb(vbuf_createbuf(c.text));
        EXPECT_EQ(vbuf_atoi(vb.get(), -1), c.want);
        EXPECT_EQ(vbuf_atoi64(vb.get(), -1), c.want64);
    }
}

TEST(VbufSteal, HeapBlockIsHandedOverInlineIsCopied) {
    VbufPtr vb(vbuf_create(0, 0));
    vbuf_append(vb.get(), "this text is longer than sixteen bytes");
    // Remembered before the call, because stealing resets vb->ptr.
    char *block = vb->ptr;
    char *s = vbuf_steal(vb.get());
    // The same address shows that the heap block was handed over without copying; from here the
    // caller must free it.
    EXPECT_EQ(s, block);
    EXPECT_STREQ(s, "this text is longer than sixteen bytes");
    free(s);
    // The buffer must not keep pointing at the block it gave away, so it is back on its inline
    // store with size 16.
    EXPECT_EQ(vb->ptr, vb->abuf);
    EXPECT_EQ(vb->size, 16u);
    EXPECT_EQ(vbuf_length(vb.get()), 0);
    vbuf_append(vb.get(), "short");  // still usable
    s = vbuf_steal(vb.get());
    // abuf is part of the record and cannot be passed to free, so short content has to come back
    // as a separate heap copy.
    EXPECT_NE(s, vb->abuf);
    EXPECT_STREQ(s, "short");
    EXPECT_EQ(vbuf_length(vb.get()), 0);
    EXPECT_STREQ(vbuf_tostring(vb.get()), "");
    free(s);

    char array[64];
    vbuf_t borrowed;
    vbuf_initbuf(&borrowed, array, sizeof(array));
    vbuf_append(&borrowed, "lent");
    s = vbuf_steal(&borrowed);
    // The array belongs to the caller's stack frame, so the result must again be a copy that free
    // accepts.
    EXPECT_NE(s, array);
    EXPECT_STREQ(s, "lent");
    free(s);
}

TEST(VbufCreate, CopiesAndSetvbuf) {
    VbufPtr a(vbuf_createbuf2("xyz", 3));
    EXPECT_EQ(content(a.get()), "xyz");
    VbufPtr b(vbuf_dup(a.get()));
    // Both records are destroyed separately, so the duplicate must have storage of its own.
    EXPECT_NE(b->ptr, a->ptr);
    EXPECT_EQ(content(b.get()), "xyz");
    // A null text still creates a buffer, only an empty one.
    VbufPtr c(vbuf_createbuf(nullptr));
    EXPECT_EQ(vbuf_length(c.get()), 0);
    VbufPtr d(vbuf_createbuf2(nullptr, 0));
    EXPECT_STREQ(vbuf_tostring(d.get()), "");

    // A plain pointer, because vbuf_setvbuf and vbuf_destroy_ptr change the caller's pointer: the
    // first creates a record when it is null, the second sets it back to null.
    vbuf_t *vb = nullptr;
    EXPECT_EQ(vbuf_setvbuf(&vb, "hello", -1), 5);
    ASSERT_NE(vb, nullptr);
    // The existing record is reused and its content replaced, hence 2 and not 7.
    EXPECT_EQ(vbuf_setvbuf(&vb, "hi", 2), 2);
    EXPECT_EQ(content(vb), "hi");
    vbuf_destroy_ptr(&vb);
    EXPECT_EQ(vb, nullptr);
}

TEST(VbufReplaceptr, AdoptsBlockAndKeepsItTerminated) {
    VbufPtr vb(vbuf_createbuf("old"));
    // Allocated with malloc because the buffer takes the block over; the test must not free it.
    char *block = static_cast<char *>(malloc(5));
    memcpy(block, "12345", 5);  // no room for a terminator
    // All 5 bytes are content, so the block has to be enlarged before the terminator can be
    // written behind them.
    EXPECT_EQ(vbuf_replaceptr(vb.get(), block, 5), 5);
    EXPECT_STREQ(vbuf_tostring(vb.get()), "12345");
    expect_invariants(vb.get());
    vbuf_append(vb.get(), "6");
    EXPECT_EQ(content(vb.get()), "123456");
}

// An odd number of digits yields empty content, while a pair with a bad digit decodes to a zero
// byte and decoding goes on: "4G41" gives 0x00 and then 'A'. Digits are accepted in both cases.
TEST(VbufHex, DecodesPairs) {
    struct Case {
        const char *hex;
        std::string want;
    } cases[] = {
        {"414", ""},
        {"4G41", std::string("\0A", 2)},
        {"", ""},
        {"48656c6C6f", "Hello"},
        {"00ff", std::string("\0\xff", 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        // Earlier content must be gone afterwards, even where nothing was decoded.
        VbufPtr vb(vbuf_createbuf("previous"));
        EXPECT_EQ(vbuf_init_from_hex(vb.get(), c.hex, static_cast<int>(strlen(c.hex))),
                  static_cast<int>(c.want.size()));
        EXPECT_EQ(content(vb.get()), c.want);
        expect_invariants(vb.get());
    }
    EXPECT_EQ(vbuf_init_from_hex(nullptr, "41", 2), 0);
}

TEST(VbufEdit, InsertReplaceTruncate) {
    VbufPtr vb(vbuf_createbuf("world"));
    vbuf_insert(vb.get(), "hello ");
    EXPECT_EQ(content(vb.get()), "hello world");
    EXPECT_EQ(vbuf_insert2(vb.get(), "x", 0), 11);
    // Source and destination are the same bytes, which shift as room is made at the front, so the
    // insert must not read them after they have moved.
    vbuf_insertbuf(vb.get(), vb.get());
    EXPECT_EQ(content(vb.get()), "hello worldhello world");

    VbufPtr head(vbuf_createbuf("HEADER:"));
    vbuf_init(vb.get());
    vbuf_append(vb.get(), "abc:rest");
    // The first 4 bytes, "abc:", give way to the 7 of "HEADER:", so the tail moves back: 8 - 4 + 7
    // = 11.
    EXPECT_EQ(vbuf_replacehead(vb.get(), 4, head.get()), 11);
    EXPECT_EQ(content(vb.get()), "HEADER:rest");
    VbufPtr shorter(vbuf_createbuf("h:"));
    // Now the head shrinks and the tail moves forward: 11 - 7 + 2 = 6.
    EXPECT_EQ(vbuf_replacehead(vb.get(), 7, shorter.get()), 6);
    EXPECT_EQ(content(vb.get()), "h:rest");
    expect_invariants(vb.get());

    EXPECT_EQ(vbuf_truncatehead(vb.get(), 2), 4);
    EXPECT_EQ(content(vb.get()), "rest");
    // Asking for more than is there empties the buffer.
    EXPECT_EQ(vbuf_truncatehead(vb.get(), 10), 0);
    vbuf_append(vb.get(), "prefix-body");
    // The prefix goes only if it matches: 11 - 7 leaves "body", and the next call changes nothing.
    EXPECT_EQ(vbuf_truncate_prefix(vb.get(), "prefix-"), 4);
    EXPECT_EQ(vbuf_truncate_prefix(vb.get(), "nomatch"), 4);
    // The position is a pointer into the current block, so it has to be taken from vb->ptr afresh;
    // one kept across a growing call could be stale.
    EXPECT_EQ(vbuf_truncateat(vb.get(), vb->ptr + 2), 2);
    EXPECT_EQ(vbuf_truncateat(vb.get(), vb->ptr + 5), 2);  // beyond the end
    EXPECT_EQ(content(vb.get()), "bo");
    expect_invariants(vb.get());
}

// Cutting acts on the first match and drops all that follows it, while chopping removes matching
// bytes only from the end, so the inner space of "a b" stays. Each returns the new length.
TEST(VbufEdit, CutChopAndCase) {
    struct Case {
        const char *text;
        int op;  // 0 cuton ';', 1 chop ' ', 2 chop_all " \r\n"
        const char *want;
    } cases[] = {
        {"a;b;c", 0, "a"}, {"abc", 0, "abc"},     {";x", 0, ""},     {"", 0, ""},
        {"ab  ", 1, "ab"}, {"  ", 1, ""},         {"a b", 1, "a b"}, {"ab \r\n", 2, "ab"},
        {"\r\n", 2, ""},   {"ab\tc", 2, "ab\tc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        VbufPtr vb(vbuf_createbuf(c.text));
        int r = c.op == 0
                    ? vbuf_cuton(vb.get(), ';')
                    : (c.op == 1 ? vbuf_chop(vb.get(), ' ') : vbuf_chop_all(vb.get(), " \r\n"));
        EXPECT_EQ(r, static_cast<int>(strlen(c.want)));
        EXPECT_STREQ(vbuf_tostring(vb.get()), c.want);
    }
    VbufPtr vb(vbuf_createbuf("abc "));
    // With no set of characters the call returns 0, which is not the length here: the 4 bytes are
    // still there.
    EXPECT_EQ(vbuf_chop_all(vb.get(), nullptr), 0);
    EXPECT_EQ(vbuf_length(vb.get()), 4);
    EXPECT_STREQ(vbuf_toupper(vb.get()), "ABC ");
    EXPECT_STREQ(vbuf_tolower(vb.get()), "abc ");
}

// Gives each test its own directory, since a new fixture object is built for every test.
class VbufRead : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array and not a literal, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/vbuf_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // The files have to go first: rmdir removes only an empty directory.
        for (const auto &f : files_) unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    // Writes by size in binary mode, so NUL bytes and line ends reach the file unchanged, and
    // records the path for TearDown.
    std::string write_file(const char *name, const std::string &data) {
        std::string path = dir_ + "/" + name;
        FILE *fp = fopen(path.c_str(), "wb");
        fwrite(data.data(), 1, data.size(), fp);
        fclose(fp);
        files_.push_back(path);
        return path;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(VbufRead, GetsLines) {
    std::string longline(3000, 'L');
    std::string path = write_file("lines", "one\r\n\n" + longline + "\nlast");
    FILE *fp = fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    VbufPtr vb(vbuf_create(0, 0));
    // The last argument of 1 keeps the line end, so the length counts CR and LF: 3 + 2 = 5.
    EXPECT_EQ(vbuf_gets2(vb.get(), fp, 1), 5);
    EXPECT_EQ(content(vb.get()), "one\r\n");
    // An empty line gives 0; only the end of the file gives -1, so a loop must test for -1 and not
    // for 0.
    EXPECT_EQ(vbuf_gets(vb.get(), fp), 0);
    EXPECT_EQ(vbuf_gets(vb.get(), fp), 3000);
    EXPECT_EQ(content(vb.get()), longline);
    // A last line without a line feed is still delivered.
    EXPECT_EQ(vbuf_gets(vb.get(), fp), 4);
    EXPECT_EQ(content(vb.get()), "last");
    EXPECT_EQ(vbuf_gets(vb.get(), fp), -1);
    // The end of the file also clears the previous line.
    EXPECT_EQ(vbuf_length(vb.get()), 0);
    fclose(fp);
    EXPECT_EQ(vbuf_gets(vb.get(), nullptr), -1);
}

// A NUL byte inside a line is content like any other: the line keeps it and
// its end stays where the line feed is.
TEST_F(VbufRead, GetsKeepsNulBytesInsideALine) {
    std::string first("ab\0cd", 5);
    std::string longnul(1500, 'x');
    longnul[1022] = '\0';  // at the end of a piece
    std::string path = write_file("nul", first + "\nxy\n" + longnul + "\n");
    FILE *fp = fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    VbufPtr vb(vbuf_create(0, 0));
    // A length measured up to the first NUL would be 2 here.
    EXPECT_EQ(vbuf_gets(vb.get(), fp), 5);
    EXPECT_EQ(content(vb.get()), first);
    EXPECT_EQ(vbuf_gets2(vb.get(), fp, 1), 3);
    EXPECT_EQ(content(vb.get()), "xy\n");
    EXPECT_EQ(vbuf_gets(vb.get(), fp), 1500);
    EXPECT_EQ(content(vb.get()), longnul);
    EXPECT_EQ(vbuf_gets(vb.get(), fp), -1);
    fclose(fp);
}

TEST_F(VbufRead, ReadFileAndDescriptor) {
    std::string data(5000, '\0');
    // As 7 and 256 share no factor, the pattern runs through every byte value, NUL and line ends
    // included.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
    std::string path = write_file("data", data);
    VbufPtr vb(vbuf_create(0, 0));
    EXPECT_EQ(vbuf_readfile(vb.get(), path.c_str()), 5000);
    EXPECT_EQ(content(vb.get()), data);
    expect_invariants(vb.get());
    // A failed open also discards the old content.
    EXPECT_EQ(vbuf_readfile(vb.get(), (dir_ + "/missing").c_str()), -1);
    EXPECT_EQ(vbuf_length(vb.get()), 0);
    vbuf_append(vb.get(), "x");
    // A null name is not an error: it returns 0, but it empties the buffer too.
    EXPECT_EQ(vbuf_readfile(vb.get(), nullptr), 0);
    EXPECT_EQ(vbuf_length(vb.get()), 0);
    EXPECT_EQ(vbuf_readfd(vb.get(), -1), -1);

    std::string empty = write_file("empty", "");
    EXPECT_EQ(vbuf_readfile(vb.get(), empty.c_str()), 0);

    vbuf_setmaxlen(vb.get(), 100);
    int fd = open(path.c_str(), O_RDONLY);
    // Reading stops at the maximum, so 100 of the 5000 bytes arrive; the descriptor stays the
    // caller's to close.
    EXPECT_EQ(vbuf_readfd(vb.get(), fd), 100);
    close(fd);
}

TEST(VbufEnsure, EnsuredptrAndEnsurelen) {
    vbuf_t vb;
    vbuf_init0(&vb);
    vbuf_append(&vb, "abc");
    // Drops the content and returns room for at least 100 bytes plus a terminator.
    char *p = vbuf_ensuredptr(&vb, 100);
    EXPECT_EQ(vb.len, 0u);
    EXPECT_GT(vb.size, 100u);
    // Direct writes do not update len, so vbuf_init puts the record back into a consistent empty
    // state before further use.
    memset(p, 'w', 100);
    vbuf_init(&vb);
    vbuf_ensurelen(&vb, 300);
    EXPECT_GT(vb.size, 300u);
    uint32_t size = vb.size;
    // A smaller request never shrinks the block.
    vbuf_ensurelen(&vb, 10);
    EXPECT_EQ(vb.size, size);
    vbuf_freeptr(&vb);
}

}  // namespace
