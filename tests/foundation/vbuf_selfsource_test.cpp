// Every append that reads a source while it writes must give the same result
// when the source is the destination buffer's own content as when it is a
// separate copy of it, whether the destination grows from its inline store,
// from a borrowed array, chunk by chunk on the heap, not at all, or is cut by
// a maximum length. Under ASan a source read from storage that growth has
// freed fails here at once.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "buf_fixture.h"
#include "foundation/charset.h"
#include "foundation/strutil.h"
#include "foundation/timeutil.h"
#include "foundation/vbuffmt.h"
#include "foundation/vbuftype.h"

namespace {

using buftest::Buf;

// Chooses the content a case starts from, so that decoders and character set conversions get input
// of their own format.
enum class Kind { Binary, Text, Hex, Base64, QuotedPrintable, Utf8, Ucs2 };

// 37 is odd, so the bytes run through all 256 values before they repeat: 0x0B, 0x30, 0x55, 0x7A,
// 0x9F and so on. The first NUL comes at index 145, so of the tested lengths only 3000 contains
// one, and cases that find the end by a NUL use another kind.
std::string binary(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    return s;
}

// Printable text with every byte the escaping families treat specially, CR
// LF line ends, a line-initial "." and "From ", and Latin-1 letters; no NUL.
std::string text(size_t n) {
    static const std::string pattern =
        "From me: <a href=\"x?y=1&z=2\">caf\xE9</a> 'q' \\ / 50% [ok] {\xA4}\r\n"
        ".dot line =3D\tend \r\nplain words and more words ";
    std::string s;
    while (s.size() < n) s += pattern;
    // Cuts to exactly n bytes, wherever that falls in the pattern: 5 gives "From " and 13 gives
    // "From me: <a h".
    s.resize(n);
    return s;
}

// Builds about n bytes of the given kind. Hex, Base64 and Ucs2 round down to whole units, so an n
// of 5 gives 4 bytes and 13 gives 12.
std::string content(Kind kind, size_t n) {
    std::string s;
    switch (kind) {
        case Kind::Binary:
            return binary(n);
        case Kind::Text:
            return text(n);
        case Kind::Hex: {
            Buf b;
            // Two digits per byte, so n / 2 bytes give an even number of digits.
            vbuf_appendhex2(&b, binary(n / 2).data(), static_cast<int>(n / 2));
            return b.str();
        }
        case Kind::Base64: {
            Buf b;
            xsto64_nobreak(binary(n).data(), static_cast<int>(n), &b);
            // Encoding n bytes gives more than n characters, and the cut at a multiple of 4 keeps
            // whole groups: 5 bytes encode to 8 characters, of which 4 are kept.
            return b.str().substr(0, n & ~size_t{3});
        }
        case Kind::QuotedPrintable: {
            Buf b;
            xtoqp(text(n).data(), static_cast<int>(n), &b);
            // The cut may fall inside an escape, so the decoder can also meet an incomplete one at
            // the end.
            return b.str().substr(0, n);
        }
        case Kind::Utf8: {
            Buf b;
            for (size_t i = 0; b.vb.len < n; i++) {
                // These take 1, 2, 3, 4, 1, 2, 1 and 2 bytes, 16 per round. The cut at n can
                // therefore split a character: 5 bytes end two bytes into 0x20AC, while 13 end
                // exactly after 0x416.
                static const int cps[] = {'a', 0xE9, 0x20AC, 0x1F600, '<', 0x416, '&', 0x3A9};
                vbuf_append_utf8(&b, cps[i % 8]);
            }
            return b.str().substr(0, n);
        }
        case Kind::Ucs2: {
            Buf b;
            for (size_t i = 0; b.vb.len < n; i++) {
                // 0x1F600 lies outside the 16-bit range and takes a surrogate pair, so one round
                // is 18 bytes.
                static const int cps[] = {'A', 0xE9, 0x20AC, 0x1F600, '"', 0x416, 0x0A, 0x3A9};
                vbuf_append_utf16(&b, cps[i % 8]);
            }
            return b.str().substr(0, n & ~size_t{1});
        }
    }
    return s;
}

// The call under test: appends to dst, reading src (which is dst itself or a
// separate buffer of the same content) and whatever else it derives from
// src's text.
using Call = std::function<int(vbuf_t *dst, const vbuf_t *src)>;

// The name shows up in the failure trace, and kind selects the content that both the destination
// and the separate source receive.
struct SelfCase {
    const char *name;
    Kind kind;
    Call call;
};

int len(const vbuf_t *s) {
    return static_cast<int>(s->len);
}

// A NUL-terminated tail of the source's text, for the string arguments
// (needles, replacements, lists, zone texts) that may also come from the
// destination.
const char *tail(const vbuf_t *s, int n) {
    // With 100 bytes and n of 4 this points at offset 96; a text no longer than n is returned
    // whole. The string ends at the NUL kept behind the content, so in the self run an append
    // overwrites that terminator with its first byte.
    return s->ptr + (s->len > static_cast<uint32_t>(n) ? s->len - n : 0);
}

// The list is built on the first call and shared afterwards. A new case must derive its source
// arguments from s and not from d: the same function also runs with a separate source to get the
// expected result, and reading d there would make both runs alike.
const std::vector<SelfCase> &cases() {
    static const std::vector<SelfCase> all = {
        // the byte buffer itself
        {"vbuf_append2", Kind::Binary, [](vbuf_t *d, const vbuf_t *s) {
             // The pointer and length are taken before the call, so if d has to grow, s->ptr
             // refers to the storage it is leaving.
             return vbuf_append2(d, s->ptr, len(s));
         }},
        {"vbuf_append", Kind::Text, [](vbuf_t *d, const vbuf_t *s) {
             return vbuf_append(d, s->ptr);
         }},
        {"vbuf_appendbuf", Kind::Binary, [](vbuf_t *d, const vbuf_t *s) {
             // Here the source is passed as a buffer, so in the self run its len rises while d is
             // written. The length has to be fixed first: 5 bytes become 10, not an endless copy.
             return vbuf_appendbuf(d, s);
         }},
        {"vbuf_appendstripcr2", Kind::Text, [](vbuf_t *d, const vbuf_t *s) {
             return vbuf_appendstripcr2(d, s->ptr, len(s));
         }},
        {"vbuf_append_lower", Kind::Binary, [](vbuf_t *d, const vbuf_t *s) {
             return vbuf_append_lower(d, s->ptr, len(s));
         }},
        {"vbuf_append_lower -1", Kind::Text, [](vbuf_t *d, const vbuf_t *s) {
             // A length of -1 means up to the NUL. It must be measured before the first write,
             // which replaces that NUL.
             return vbuf_append_lower(d, s->ptr, -1);
         }},
        {"vbuf_insert2", Kind::Binary, [](vbuf_t *d, const vbuf_t *s) {
             // The source begins one byte into the content, so if the insert shifts that content
             // it shifts its own source too.
             return vbuf_insert2(d, s->ptr + 1, len(s) - 1);
         }},
        {"vbuf_insertbuf", Kind::Binary, [](vbuf_t *d, const vbuf_t *s) {
             return vbuf_insertbuf(d, s);
         }},
        {"vbuf_replacehead", Kind::Binary, [](vbuf_t *d, const vbuf_t *s) {
             return vbuf_replacehead(d, 2, s);
         }},
        {"vbuf_setvbuf", Kind::Binary, [](vbuf_t *d, const vbuf_t *s) {
             // The call takes the address of a buffer pointer, so it gets a local one that starts
             // at d. The content is replaced by its own tail, with source and target overlapping
             // by all but one byte.
             vbuf_t *p = d;
             return vbuf_setvbuf(&p, s->ptr + 1, len(s) - 1);
         }},
        {"vbuf_setvbuf -1", Kind::Text, [](vbuf_t *d, const vbuf_t *s) {
             vbuf_t *p = d;
             return vbuf_setvbuf(&p, s->ptr, -1);
         }},
        {"vbuf_init_from_hex", Kind::Hex, [](vbuf_t *d, const vbuf_t *s) {
             // Decoding replaces the digits it reads, so the content shrinks to half its length.
             return vbuf_init_from_hex(d, s->ptr, len(s));
         }},
        // formatting and escaping
        {"vbuf_appendcdata2", Kind::Binary, [](vbuf_t *d, const vbuf_t *s) {
             // Escapes are longer than what they replace, '<' becoming the four bytes of "&lt;",
             // so the destination can grow in the middle of reading.
             return vbuf_appendcdata2(d, s->ptr, len(s));
         }},
        {"vbuf_appendcdata", Kind::Text, [](vbuf_t *d, const vbuf_t *s) {
             return vbuf_appendcdata(d, s->ptr);
         }},
        {"vbuf_appendcdatabuf", Kind::Text, [](vbuf_t *d, const vbuf_t *s) {
             return vbuf_appendcdatabuf(d, s);
         }},
        {"vbuf_append_ucs2_cdata2", Kind::Ucs2, [](vbuf_t *d, const vbuf_t *s) {
             return vbuf_append_ucs2_cdata2(d, s->ptr, len(s));
         }},
        {"vbuf_appendescaped2", Kind::Binary, [](vbuf_t *d, const vbuf_t *s) {
             return vbuf_appendescaped2(d, s->ptr, len(s), '\\', "<&\"");
         }},
        {"vbuf_appendescaped list", Kind::Text, [](vbuf_t *d, const vbuf_t *s) {
             // Both the text and the list of characters to escape lie in the destination here.
             return vbuf_appendescaped(d, s->ptr, '\\', tail(s, 4));
         }},
        {"vbuf_append_replacing", Kind::Text, [](vbuf_t *d, const vbuf_t *s) {
             return vbuf_append_replacing(d, s->ptr, len(s), "&", "&amp;");
         }},
        {"vbuf_append_replacing -1", Kind::Text, [](vbuf_t *d, const vbuf_t *s) {
             // Each match grows from one byte to three, with the text length again found by its
             // NUL.
             return vbuf_append_replacing(d, s->ptr, -1, "o", "OOO");
         }},
        {"vbuf_append_replacing needle", Kind::Text, [](vbuf_t *d, const vbuf_t *s) {
             // The needle is the last character of the text, a space for 5 bytes and 'h' for 13.
             // It is needed until the last comparison, long after output has covered the old
             // terminator.
             return vbuf_append_replacing(d, s->ptr, len(s), tail(s, 1), "<replaced>");
         }},
        {"vbuf_append_replacing replacement", Kind::Text, [](vbuf_t *d, const vbuf_t *s) {
             // Only the replacement comes from the destination. It is used for ten dashes, so the
             // output is 11 + 10 * 9 = 101 bytes when the tail has 9, and it must still be
             // readable after each growth.
             return vbuf_append_replacing(d, "a-b-c-d-e-f-g-h-i-j-k", -1, "-", tail(s, 9));
         }},
        {"vbuf_appendbuf_replacing", Kind::Text, [](vbuf_t *d, const vbuf_t *s) {
             return vbuf_appendbuf_replacing(d, s, " ", "%20");
         }},
        {"vbuf_appendhex2", Kind::Binary, [](vbuf_t *d, const vbuf_t *s) {
             return vbuf_appendhex2(d, s->ptr, len(s));
         }},
        {"vbuf_appendhex", Kind::Text, [](vbuf_t *d, const vbuf_t *s) {
             return vbuf_appendhex(d, s->ptr);
         }},
        {"vbuf_append_vbuf_hex", Kind::Binary, [](vbuf_t *d, const vbuf_t *s) {
             return vbuf_append_vbuf_hex(d, s);
         }},
        {"vbuf_appendurldata2", Kind::Binary, [](vbuf_t *d, const vbuf_t *s) {
             return vbuf_appendurldata2(d, s->ptr, len(s));
         }},
        {"vbuf_appendurldata", Kind::Text, [](vbuf_t *d, const vbuf_t *s) {
             return vbuf_appendurldata(d, s->ptr);
         }},
        {"vbuf_append_vbuf_urldata", Kind::Text, [](vbuf_t *d, const vbuf_t *s) {
             return vbuf_append_vbuf_urldata(d, s);
         }},
        {"vbuf_append_json", Kind::Binary, [](vbuf_t *d, const vbuf_t *s) {
             return vbuf_append_json(d, s->ptr, len(s));
         }},
        {"vbuf_append_json -1", Kind::Text, [](vbuf_t *d, const vbuf_t *s) {
             return vbuf_append_json(d, s->ptr, -1);
         }},
        {"vbuf_append_vbuf_json", Kind::Text, [](vbuf_t *d, const vbuf_t *s) {
             return vbuf_append_vbuf_json(d, s);
         }},
        {"vbuf_append_json_utf8", Kind::Utf8, [](vbuf_t *d, const vbuf_t *s) {
             // The content may end in the middle of a character, so the self run must stop at the
             // original end and not take the following output for its missing bytes.
             return vbuf_append_json_utf8(d, s->ptr, len(s));
         }},
        {"vbuf_append_json_from_ucs2", Kind::Ucs2, [](vbuf_t *d, const vbuf_t *s) {
             return vbuf_append_json_from_ucs2(d, s->ptr, len(s));
         }},
        // character sets
        {"conv_iso88591_to_gsm", Kind::Text, [](vbuf_t *d, const vbuf_t *s) {
             return conv_iso88591_to_gsm(s->ptr, len(s), d, '?');
         }},
        {"conv_7bit_to_gsm", Kind::Text, [](vbuf_t *d, const vbuf_t *s) {
             return conv_7bit_to_gsm(s->ptr, len(s), d, '?');
         }},
        {"conv_any_to_gsm", Kind::Binary, [](vbuf_t *d, const vbuf_t *s) {
             return conv_any_to_gsm(iso88591_to_gsm, iso88591_to_gsm2, s->ptr, len(s), d, ' ');
         }},
        {"conv_gsm_to_iso88591", Kind::Binary, [](vbuf_t *d, const vbuf_t *s) {
             return conv_gsm_to_iso88591(s->ptr, len(s), d, '?');
         }},
        {"conv_ucs2_to_utf8", Kind::Ucs2, [](vbuf_t *d, const vbuf_t *s) {
             return conv_ucs2_to_utf8(s->ptr, len(s), d);
         }},
        {"conv_ucs2_to_latin1", Kind::Ucs2, [](vbuf_t *d, const vbuf_t *s) {
             return conv_ucs2_to_latin1(s->ptr, len(s), d);
         }},
        {"conv_latin1_to_ucs2", Kind::Binary, [](vbuf_t *d, const vbuf_t *s) {
             return conv_latin1_to_ucs2(s->ptr, len(s), d);
         }},
        {"conv_utf8_to_ucs2", Kind::Utf8, [](vbuf_t *d, const vbuf_t *s) {
             return conv_utf8_to_ucs2(s->ptr, len(s), d);
         }},
        {"conv_utf8_to_latin1", Kind::Utf8, [](vbuf_t *d, const vbuf_t *s) {
             return conv_utf8_to_latin1(s->ptr, len(s), d, '?');
         }},
        {"conv_utf8_to_gsm", Kind::Utf8, [](vbuf_t *d, const vbuf_t *s) {
             return conv_utf8_to_gsm(s->ptr, len(s), d, '?');
         }},
        {"recode", Kind::Utf8, [](vbuf_t *d, const vbuf_t *s) {
             return recode(s->ptr, len(s), CHARCODE_UTF8, d,
                           QSP_ENCODING_GSM_DEFAULT | QSP_ENCODING_UTF8 | QSP_ENCODING_UTF16);
         }},
        {"xstrcharset2 same", Kind::Binary, [](vbuf_t *d, const vbuf_t *s) {
             // Source and target sets are equal here, unlike in the next case, so this covers a
             // call with nothing to convert.
             return xstrcharset2(s->ptr, len(s), CHARCODE_8BIT, CHARCODE_8BIT, d);
         }},
        {"xstrcharset2", Kind::Text, [](vbuf_t *d, const vbuf_t *s) {
             return xstrcharset2(s->ptr, len(s), CHARCODE_ISO88591, CHARCODE_UCS2, d);
         }},
        // string utilities
        {"xsto64", Kind::Binary, [](vbuf_t *d, const vbuf_t *s) {
             return xsto64(s->ptr, len(s), d);
         }},
        {"xsto64_nobreak", Kind::Binary, [](vbuf_t *d, const vbuf_t *s) {
             return xsto64_nobreak(s->ptr, len(s), d);
         }},
        {"xsfrom64", Kind::Base64, [](vbuf_t *d, const vbuf_t *s) {
             // No length is passed: the end is the NUL, which the first decoded byte overwrites
             // when source and destination are one.
             return xsfrom64(s->ptr, d);
         }},
        {"xtoqp", Kind::Text, [](vbuf_t *d, const vbuf_t *s) {
             return xtoqp(s->ptr, len(s), d);
         }},
        {"xfromqp", Kind::QuotedPrintable, [](vbuf_t *d, const vbuf_t *s) {
             return xfromqp(s->ptr, d, 0);
         }},
        {"xfromqp header", Kind::QuotedPrintable, [](vbuf_t *d, const vbuf_t *s) {
             return xfromqp(s->ptr, d, 1);
         }},
        // time formats: a zone text taken from the destination
        {"calc_prototime zone", Kind::Text, [](vbuf_t *d, const vbuf_t *s) {
             // The length of d stands in for a return value, so the comparison of results still
             // has something to check.
             calc_prototime(d, 1700000000, 8, tail(s, 3), 0);
             return len(d);
         }},
    };
    return all;
}

// How the destination holds its content before the call.
enum class Storage { Grown, Borrowed, Roomy, Capped };

const char *storage_name(Storage st) {
    switch (st) {
        case Storage::Grown:
            return "grown";
        case Storage::Borrowed:
            return "borrowed";
        case Storage::Roomy:
            return "roomy";
        case Storage::Capped:
            return "capped";
    }
    return "?";
}

// A destination holding data, with its storage arranged as st says.
struct Dest {
    Buf b;
    std::vector<char> array;
    // The 8 spare bytes let the content itself fit the borrowed array, while a longer append has
    // to leave it for other storage.
    Dest(Storage st, const std::string &data) : array(data.size() + 8) {
        switch (st) {
            case Storage::Grown:
                break;
            case Storage::Borrowed:
                vbuf_initbuf(&b.vb, array.data(), static_cast<int>(array.size()));
                break;
            case Storage::Roomy:
                vbuf_freeptr(&b.vb);
                // Leaves room for sixteen times the content, 336 bytes for 5 and 48256 for 3000,
                // so that output can be written behind a source that stays where it is. The
                // earlier storage is given up first, because the init starts afresh.
                vbuf_init3(&b.vb, static_cast<int>(data.size()) * 16 + 256, 0);
                break;
            case Storage::Capped:
                // Allows half the content plus 3 more bytes: 5 bytes get a limit of 10 and 100 a
                // limit of 153. The content fits, but an append that doubles it is cut for the
                // longer inputs.
                vbuf_setmaxlen(&b.vb, static_cast<int>(data.size() + data.size() / 2 + 3));
                break;
        }
        // Runs after the switch, so the content is written into the storage just arranged.
        vbuf_append2(&b.vb, data.data(), static_cast<int>(data.size()));
    }
};

TEST(VbufSelfSource, EveryAppendReadsItsOwnBufferAsACopy) {
    // 5 and 13 bytes start in the inline store, 100 in one heap chunk, 3000
    // crosses many chunks as the output grows.
    const size_t lengths[] = {5, 13, 100, 3000};
    const Storage storages[] = {Storage::Grown, Storage::Borrowed, Storage::Roomy, Storage::Capped};
    for (const SelfCase &c : cases()) {
        for (size_t n : lengths) {
            // The trace below shows the requested n; the real size may be slightly less for kinds
            // made of whole units.
            const std::string data = content(c.kind, n);
            for (Storage st : storages) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n) + " bytes, " +
                             storage_name(st));
                Dest self(st, data);
                // Destination and source are the same buffer. Each combination gets a fresh Dest,
                // since the call changes it.
                int got = c.call(&self.b.vb, &self.b.vb);

                // The reference uses the same storage arrangement, so growth and the maximum
                // length act alike and the source is the only difference.
                Dest want(st, data);
                Buf separate;
                vbuf_append2(&separate, data.data(), static_cast<int>(data.size()));
                int expected = c.call(&want.b.vb, &separate.vb);

                // Return values must agree too, also when the output is cut at the limit.
                EXPECT_EQ(got, expected);
                ASSERT_EQ(self.b.str(), want.b.str());
                // The byte behind the content must still be a NUL, as later calls with -1 or a
                // plain string depend on it.
                EXPECT_EQ(self.b.vb.ptr[self.b.vb.len], '\0');
                EXPECT_EQ(separate.str(), data);  // the copy-source call left it alone
            }
        }
    }
}

// The single cases the review found, spelled out.
TEST(VbufSelfSource, ReportedCases) {
    Buf b;
    vbuf_append(&b, "<a&b>");
    // Only the original 5 bytes are read. Their escaped form has 4 + 1 + 5 + 1 + 4 = 15 bytes, so
    // the buffer ends with 20.
    vbuf_appendcdatabuf(&b, &b);
    EXPECT_EQ(b.str(), "<a&b>&lt;a&amp;b&gt;");

    Buf h;
    vbuf_append(&h, "414243");
    // Six digits give the three bytes 0x41, 0x42 and 0x43, which replace the digits instead of
    // following them.
    EXPECT_EQ(vbuf_init_from_hex(&h, h.vb.ptr, 6), 3);
    EXPECT_EQ(h.str(), "ABC");

    Buf s;
    vbuf_append(&s, "hello world");
    vbuf_t *p = &s.vb;
    // Source and target start at the same address, so the content is simply shortened to its first
    // 5 bytes.
    EXPECT_EQ(vbuf_setvbuf(&p, s.vb.ptr, 5), 5);
    EXPECT_EQ(s.str(), "hello");
    // With -1 the source runs to the NUL, so this depends on the call before having ended the
    // content after "hello". Without that NUL, " world" would still be picked up.
    EXPECT_EQ(vbuf_setvbuf(&p, s.vb.ptr + 1, -1), 4);
    EXPECT_EQ(s.str(), "ello");
}

}  // namespace
