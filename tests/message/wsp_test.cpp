// WSP primitives, the SMS WAP push built by hand and the WBXML code-page
// lookups: byte fixtures, and every push read back by tshark and wbxml2xml.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "message/wbxmltables.h"
#include "message/wsp.h"
#include "wapdecode.h"

namespace {

// Takes ints so that values above 0x7F can be listed without a narrowing error; each is cut to one
// char. Zeros count as content: bytes({0x00}) is a one-byte string, not an empty one.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

// What f appends to an empty buffer.
std::string encoded(const std::function<void(vbuf_t *)> &f) {
    vbuf_t vb;
    vbuf_init0(&vb);
    f(&vb);
    // Built from ptr and len, not as a C string, because encodings hold zero bytes, and copied
    // before vbuf_freeptr gives the storage back.
    std::string s(vb.ptr, vb.len);
    vbuf_freeptr(&vb);
    return s;
}

// Frees its wapdata_t also when a failed ASSERT leaves the test early. Copying is deleted because
// two owners would free the same pointer. Tests set fields through -> and hand w.w to the
// encoders.
struct Wapdata {
    wapdata_t *w;
    explicit Wapdata(int charcode = 0) : w(wapdata_create2(charcode)) {}
    ~Wapdata() { wapdata_free(w); }
    Wapdata(const Wapdata &) = delete;
    Wapdata &operator=(const Wapdata &) = delete;
    wapdata_t *operator->() { return w; }
};

// --- primitives ------------------------------------------------------------------

TEST(WspPrimitives, Encoders) {
    // The escape stops at t, which is no hex digit, so these are the three bytes E9 74 E9.
    const std::string e9 = "\xe9t\xe9";
    // Uintvars carry seven bits per byte, high group first, with 0x80 on all but the last byte:
    // 604800 is 36*16384 + 117*128 + 0, so A4 F5 00. Long integers are a byte count and the
    // big-endian bytes without leading zeros, 03 09 3A 80 for the same number. A value length up
    // to 30 is one byte; from 31 on it is 1F and a uintvar, so 200 = 1*128 + 72 gives 1F 81 48.
    struct Case {
        const char *what;
        std::function<void(vbuf_t *)> f;
        // Text gets 7F in front when its first byte is 0x80 or higher; length -1 reads up to the
        // NUL. Opaque dates keep just the digits, two to a byte, pad an odd last digit with 0 and
        // drop trailing zero bytes: 1-2-3 becomes 12 30, and 00:00 leaves length 0. A null date
        // appends nothing, while a null text still writes its NUL.
        std::string want;
    } cases[] = {
        {"uintvar 0", [](vbuf_t *v) { wap_encode_uintvar_integer(v, 0); }, bytes({0x00})},
        {"uintvar 127", [](vbuf_t *v) { wap_encode_uintvar_integer(v, 127); }, bytes({0x7F})},
        {"uintvar 128", [](vbuf_t *v) { wap_encode_uintvar_integer(v, 128); }, bytes({0x81, 0x00})},
        {"uintvar 604800", [](vbuf_t *v) { wap_encode_uintvar_integer(v, 604800); },
         bytes({0xA4, 0xF5, 0x00})},
        {"uintvar 2^32-1", [](vbuf_t *v) { wap_encode_uintvar_integer(v, UINT32_MAX); },
         bytes({0x8F, 0xFF, 0xFF, 0xFF, 0x7F})},
        {"long 0", [](vbuf_t *v) { wap_encode_long_integer(v, 0); }, bytes({0x01, 0x00})},
        {"long 604800", [](vbuf_t *v) { wap_encode_long_integer(v, 604800); },
         bytes({0x03, 0x09, 0x3A, 0x80})},
        {"long 2^64-1", [](vbuf_t *v) { wap_encode_long_integer(v, UINT64_MAX); },
         bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"value length 30", [](vbuf_t *v) { wap_encode_value_length(v, 30); }, bytes({0x1E})},
        {"value length 31", [](vbuf_t *v) { wap_encode_value_length(v, 31); }, bytes({0x1F, 0x1F})},
        {"value length 200", [](vbuf_t *v) { wap_encode_value_length(v, 200); },
         bytes({0x1F, 0x81, 0x48})},
        {"short integer", [](vbuf_t *v) { wap_encode_short_integer(v, 0x2E); }, bytes({0xAE})},
        {"short length", [](vbuf_t *v) { wap_encode_short_length(v, 0x85); }, bytes({0x05})},
        {"text empty", [](vbuf_t *v) { wap_encode_text_string(v, "", -1); }, bytes({0x00})},
        {"text missing", [](vbuf_t *v) { wap_encode_text_string(v, nullptr, 5); }, bytes({0x00})},
        {"text high first byte", [&](vbuf_t *v) { wap_encode_text_string(v, e9.c_str(), 3); },
         bytes({0x7F, 0xE9, 0x74, 0xE9, 0x00})},
        {"text to the NUL", [](vbuf_t *v) { wap_encode_text_string(v, "ab", -1); },
         bytes({0x61, 0x62, 0x00})},
        {"text of len", [](vbuf_t *v) { wap_encode_text_string(v, "abc", 2); },
         bytes({0x61, 0x62, 0x00})},
        {"quoted high first byte", [&](vbuf_t *v) { wap_encode_quoted_string(v, e9.c_str(), 1); },
         bytes({0x22, 0xE9, 0x00})},
        {"parameter text empty",
         [](vbuf_t *v) { wap_encode_parameter_value_text_value(v, "", -1); }, bytes({0x00})},
        {"parameter text", [](vbuf_t *v) { wap_encode_parameter_value_text_value(v, "x", 1); },
         bytes({0x78, 0x00})},
        {"parameter integer 127",
         [](vbuf_t *v) { wap_encode_parameter_value_integer_value(v, 127); }, bytes({0xFF})},
        {"parameter integer 128",
         [](vbuf_t *v) { wap_encode_parameter_value_integer_value(v, 128); }, bytes({0x01, 0x80})},
        {"parameter empty", [](vbuf_t *v) { wap_encode_parameter_value_empty(v); }, bytes({0x00})},
        {"inline string", [](vbuf_t *v) { wap_append_inlinestr(v, "ab"); },
         bytes({0x03, 0x61, 0x62, 0x00})},
        {"opaque date", [](vbuf_t *v) { wap_addopaque(v, "2002-01-01T00:00:00Z"); },
         bytes({0xC3, 0x04, 0x20, 0x02, 0x01, 0x01})},
        {"opaque full date", [](vbuf_t *v) { wap_addopaque(v, "1999-06-25T15:23:15Z"); },
         bytes({0xC3, 0x07, 0x19, 0x99, 0x06, 0x25, 0x15, 0x23, 0x15})},
        {"opaque odd digit", [](vbuf_t *v) { wap_addopaque(v, "1-2-3"); },
         bytes({0xC3, 0x02, 0x12, 0x30})},
        {"opaque zeros", [](vbuf_t *v) { wap_addopaque(v, "00:00"); }, bytes({0xC3, 0x00})},
        {"opaque no digits", [](vbuf_t *v) { wap_addopaque(v, "now"); }, bytes({0xC3, 0x00})},
        {"opaque missing", [](vbuf_t *v) { wap_addopaque(v, nullptr); }, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(wapdecode::hex(encoded(c.f)), wapdecode::hex(c.want)) << c.what;
}

TEST(WspPrimitives, LongOpaqueGoesToTheHeap) {
    const std::string digits(301, '7');
    const std::string out = encoded([&](vbuf_t *v) { wap_addopaque(v, digits.c_str()); });
    // 151 bytes: a two-byte uintvar, 150 bytes of 77 and the lone 7 as 70.
    ASSERT_EQ(out.size(), 1u + 2 + 151);
    // 151 is 1*128 + 23, which as a uintvar is 81 17.
    EXPECT_EQ(out.substr(0, 3), bytes({0xC3, 0x81, 0x17}));
    EXPECT_EQ(out.substr(3, 150), std::string(150, '\x77'));
    EXPECT_EQ(out.back(), '\x70');
}

TEST(WspPrimitives, MultibyteAndVarintReadBack) {
    unsigned char buf[8];
    EXPECT_EQ(wap_encode_multibyte(0, buf), 1);
    EXPECT_EQ(buf[0], 0);
    ASSERT_EQ(wap_encode_multibyte(0x123456, buf), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 3), bytes({0x12, 0x34, 0x56}));
    // Pairs on either side of a length change: 127 and 128 go from one to two bytes, 16383 and
    // 16384 from two to three, and UINT32_MAX needs five.
    for (uint32_t v : {0u, 127u, 128u, 16383u, 16384u, 604800u, UINT32_MAX}) {
        const std::string s = encoded([&](vbuf_t *vb) { wap_encode_uintvar_integer(vb, v); });
        const auto *p = reinterpret_cast<const unsigned char *>(s.data());
        // The decoders move q while p keeps the start, so q == p + s.size() shows that the whole
        // encoding was read and no more.
        const auto *q = p;
        EXPECT_EQ(wap_decode_varint(&q), v);
        EXPECT_EQ(q, p + s.size());
        uint32_t got = 0;
        q = p;
        ASSERT_EQ(wap_decode_varint2(&q, p + s.size(), &got), 0) << v;
        EXPECT_EQ(got, v);
        EXPECT_EQ(q, p + s.size());
        // One byte short: refused, nothing consumed.
        q = p;
        // A one-byte encoding is left out, since cutting it would test empty input instead of a
        // number broken off.
        if (s.size() > 1) {
            EXPECT_EQ(wap_decode_varint2(&q, p + s.size() - 1, &got), -1) << v;
            EXPECT_EQ(q, p);
        }
    }
    // Longer than five bytes, or above 32 bits.
    for (const std::string &bad :
         {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), bytes({0x90, 0x80, 0x80, 0x80, 0x00})}) {
        // The first input has five bytes with the continuation bit and a sixth to end it. The
        // second has five bytes, but its first group is 0x10, and 16 * 2^28 is 2^32, one more than
        // the largest value, which starts with 8F.
        const auto *p = reinterpret_cast<const unsigned char *>(bad.data());
        const auto *q = p;
        uint32_t got = 0;
        EXPECT_EQ(wap_decode_varint2(&q, p + bad.size(), &got), -1) << wapdecode::hex(bad);
        EXPECT_EQ(q, p);
    }
}

TEST(WspPrimitives, HrefPrefixes) {
    struct Case {
        const char *href;
        int base;
        std::string want;
    } cases[] = {
        {"https://www.a/b", 0x0B, bytes({0x0F, 0x03, 'a', '/', 'b', 0x00})},
        {"https://a/b", 0x0B, bytes({0x0E, 0x03, 'a', '/', 'b', 0x00})},
        {"http://www.a", 0x0B, bytes({0x0D, 0x03, 'a', 0x00})},
        {"http://a", 0x08, bytes({0x09, 0x03, 'a', 0x00})},
        {"ftp://x", 0x0B, bytes({0x0B, 0x03, 'f', 't', 'p', ':', '/', '/', 'x', 0x00})},
        // One prefix only: the rest is text, however it starts.
        {"https://https://x", 0x0B,
         bytes({0x0E, 0x03, 'h', 't', 't', 'p', 's', ':', '/', '/', 'x', 0x00})},
        {"http://", 0x0B, bytes({0x0C, 0x03, 0x00})},
    };
    for (const Case &c : cases)
        EXPECT_EQ(wapdecode::hex(encoded([&](vbuf_t *v) { wap_appendhref(v, c.href, c.base); })),
                  wapdecode::hex(c.want))
            << c.href;
    EXPECT_EQ(encoded([](vbuf_t *v) { wap_appendhref(v, nullptr, 0x0B); }), "");
    // wap_addattrib: a prefix that does not match writes nothing.
    vbuf_t vb;
    vbuf_init0(&vb);
    const char *url = "http://x";
    // A miss returns the very pointer that went in, so a caller can tell it by comparing and go on
    // to the next prefix.
    EXPECT_EQ(wap_addattrib(&vb, url, "https://", 0x0B, 3), url);
    EXPECT_EQ(vb.len, 0u);
    // A match writes just the token, 0x0B + 1, and returns what follows the prefix; writing the
    // rest as an inline string is left to the caller.
    EXPECT_STREQ(wap_addattrib(&vb, url, "http://", 0x0B, 1), "x");
    EXPECT_EQ(std::string(vb.ptr, vb.len), bytes({0x0C}));
    vbuf_freeptr(&vb);
}

// Every encoder that writes before it has read its source reads a source
// inside the destination as it was, also when the buffer grows.
TEST(WspPrimitives, SourceInsideTheDestination) {
    for (size_t n : {5u, 14u, 15u, 40u, 300u}) {
        // The high first byte makes wap_encode_text_string write 7F ahead of the text, so the
        // buffer changes before the source is read.
        const std::string text = "\xe9" + std::string(n - 1, 'q');
        vbuf_t vb;
        vbuf_init0(&vb);
        vbuf_append2(&vb, text.data(), static_cast<int>(n));
        // The source lies in the buffer being appended to. If growing moves the storage, the
        // pointer passed here is stale, so the encoder must not read through it afterwards.
        wap_encode_text_string(&vb, vb.ptr, static_cast<int>(n));
        // The NUL is added as a char; as the literal "\0" it would count as an empty string and
        // add nothing.
        EXPECT_EQ(std::string(vb.ptr, vb.len), text + "\x7f" + text + '\0') << n;
        vbuf_truncatehead(&vb, static_cast<int>(vb.len));
        const std::string url = "https://www." + std::string(n, 'w');
        vbuf_append(&vb, url.c_str());
        wap_appendhref(&vb, vb.ptr, 0x0B);
        EXPECT_EQ(std::string(vb.ptr, vb.len), url + "\x0f\x03" + std::string(n, 'w') + '\0') << n;
        vbuf_truncatehead(&vb, static_cast<int>(vb.len));
        vbuf_append2(&vb, text.data(), static_cast<int>(n));
        wsp_buildheader_push(&vb, 1, 0, nullptr, 0, nullptr, static_cast<int>(n), vb.ptr);
        // Behind the n bytes of source come id, type, header length and content type, four bytes,
        // and a fifth when the length n + 1 needs two uintvar bytes. For 300 the length is 301, so
        // the copied fields start at 305.
        EXPECT_EQ(std::string(vb.ptr + n + 4 + (n + 1 >= 128 ? 1 : 0), n), text) << n;
        vbuf_freeptr(&vb);
    }
}

// --- the SMS push ----------------------------------------------------------------

TEST(SmsPush, HeaderBytes) {
    // The charset parameter, then 106 as a short integer: 0x6A | 0x80 = EA.
    const unsigned char charset[] = {0x81, 0xEA};
    const std::string fields(3, '\x90');
    // The third byte counts the content type and the headers. A bare content type is 0x2E | 0x80 =
    // AE, count 1. With parameters a value length comes first: 03 B0 81 EA, count 4. A name
    // replaces the number and ends in a NUL, so a/b with three header bytes counts 4 + 3 = 7.
    struct Case {
        const char *what;
        std::function<void(vbuf_t *)> f;
        std::string want;
    } cases[] = {
        {"plain",
         [](vbuf_t *v) { wsp_buildheader_push(v, 7, 0x2E, nullptr, 0, nullptr, 0, nullptr); },
         bytes({0x07, 0x06, 0x01, 0xAE})},
        {"low byte of the id",
         [](vbuf_t *v) {
             wsp_buildheader_push(v, 0x1234507, 0x2E, nullptr, 0, nullptr, 0, nullptr);
         },
         bytes({0x07, 0x06, 0x01, 0xAE})},
        {"parameters",
         [&](vbuf_t *v) { wsp_buildheader_push(v, 1, 0x30, nullptr, 2, charset, 0, nullptr); },
         bytes({0x01, 0x06, 0x04, 0x03, 0xB0, 0x81, 0xEA})},
        {"name and headers",
         [&](vbuf_t *v) { wsp_buildheader_push(v, 1, 0, "a/b", 0, nullptr, 3, fields.data()); },
         bytes({0x01, 0x06, 0x07, 'a', '/', 'b', 0x00, 0x90, 0x90, 0x90})},
        {"name and parameters",
         [&](vbuf_t *v) { wsp_buildheader_push(v, 1, 0, "a/b", 2, charset, 0, nullptr); },
         bytes({0x01, 0x06, 0x07, 0x06, 'a', '/', 'b', 0x00, 0x81, 0xEA})},
    };
    for (const Case &c : cases)
        EXPECT_EQ(wapdecode::hex(encoded(c.f)), wapdecode::hex(c.want)) << c.what;
}

// A content type with parameters longer than a short length takes the
// quoted length form instead of a byte that would read as another value.
TEST(SmsPush, LongGeneralFormTakesTheQuotedLength) {
    const std::string name(40, 'n');
    const std::string out = encoded([&](vbuf_t *v) {
        const unsigned char charset[] = {0x81, 0xEA};
        wsp_buildheader_push(v, 1, 0, name.c_str(), 2, charset, 0, nullptr);
    });
    // 41 bytes of name and NUL, 2 of parameters: value length 43 as 1F 2B.
    ASSERT_EQ(out.size(), 3u + 2 + 43);
    // 43 is over the 30 that fit a short length, so 1F and 2B make two bytes; with the 43 behind
    // them the header length is 45.
    EXPECT_EQ(out.substr(0, 5), bytes({0x01, 0x06, 45, 0x1F, 43}));
    EXPECT_EQ(out.substr(5, 40), name);
    EXPECT_EQ(out.substr(45), bytes({0x00, 0x81, 0xEA}));
}

TEST(SmsPush, ServiceIndicationBytes) {
    // The Part's plain SI: version, 05, charset, 00, 45, C6, 0C, link, 01,
    // text, 01, 01.
    Wapdata w(32);
    vbuf_append(&w->href, "http://host/path");
    w->si_desc = strdup("News");
    EXPECT_EQ(w->charset, 106);
    std::string out;
    out = encoded([&](vbuf_t *v) { EXPECT_EQ(wap_builddata_push(v, 2, 5, w.w), 0); });
    EXPECT_EQ(wapdecode::hex(out),
              wapdecode::hex(bytes({0x02, 0x05, 0x6A, 0x00, 0x45, 0xC6, 0x0C, 0x03, 'h',
                                    'o',  's',  't',  '/',  'p',  'a',  't',  'h',  0x00,
                                    0x01, 0x03, 'N',  'e',  'w',  's',  0x00, 0x01, 0x01})));
    // Every attribute, in the fixed order: href, si-id, action, created,
    // si-expires.
    w->si_id = strdup("1@x");
    // The action is itself the attribute token and goes out as 08, without a value.
    w->action = 0x08;
    // The midnight zeros are cut, so created has four bytes, 20 02 01 01, while the ten o'clock in
    // si_expires leaves five.
    w->si_created = strdup("2002-01-01T00:00:00Z");
    w->si_expires = strdup("2002-01-02T10:00:00Z");
    free(w->si_desc);
    // Without a text the element is still written as C6, so three 01 bytes follow each other: end
    // of attributes, of indication and of si.
    w->si_desc = nullptr;
    out = encoded([&](vbuf_t *v) { EXPECT_EQ(wap_builddata_push(v, 2, 5, w.w), 0); });
    EXPECT_EQ(
        wapdecode::hex(out),
        wapdecode::hex(bytes({0x02, 0x05, 0x6A, 0x00, 0x45, 0xC6, 0x0C, 0x03, 'h',  'o',  's',
                              't',  '/',  'p',  'a',  't',  'h',  0x00, 0x11, 0x03, '1',  '@',
                              'x',  0x00, 0x08, 0x0A, 0xC3, 0x04, 0x20, 0x02, 0x01, 0x01, 0x10,
                              0xC3, 0x05, 0x20, 0x02, 0x01, 0x02, 0x10, 0x01, 0x01, 0x01})));
}

TEST(SmsPush, ServiceLoadingBytesAndRefusals) {
    Wapdata w;
    EXPECT_EQ(w->charset, 4);
    EXPECT_EQ(w->action, -1);
    vbuf_append(&w->href, "https://www.a/b");
    w->action = 0x06;
    const std::string out =
        encoded([&](vbuf_t *v) { EXPECT_EQ(wap_builddata_push(v, 2, 6, w.w), 0); });
    EXPECT_EQ(wapdecode::hex(out), wapdecode::hex(bytes({0x02, 0x06, 0x04, 0x00, 0x85, 0x06, 0x0C,
                                                         0x03, 'a', '/', 'b', 0x00, 0x01})));
    // 1 and 11 have tables that wbxml_findtable returns, but the push builder refuses them like
    // unknown ids and leaves the buffer empty.
    for (int publicid : {0, 1, 7, 11})
        EXPECT_EQ(
            encoded([&](vbuf_t *v) { EXPECT_EQ(wap_builddata_push(v, 2, publicid, w.w), -1); }),
            "");
    EXPECT_EQ(encoded([](vbuf_t *v) { EXPECT_EQ(wap_builddata_push(v, 2, 5, nullptr), -1); }), "");
    w->pushtype = 9;
    EXPECT_EQ(encoded([&](vbuf_t *v) { EXPECT_EQ(wap_composepush(v, w.w), -1); }), "");
}

// Pushes built by hand, read by tshark (the whole PDU) and by wbxml2xml (the
// document): nothing malformed, and every attribute and text as written.
TEST(SmsPush, DecodersReadWhatWeBuild) {
    if (!wapdecode::have_program("tshark") || !wapdecode::have_program("text2pcap") ||
        !wapdecode::have_program("wbxml2xml"))
        GTEST_SKIP() << "tshark, text2pcap and wbxml2xml come with scripts/packages.txt";
    struct Case {
        int pushtype;
        // A null pointer leaves the field unset, and the attribute or text must then be absent
        // from the XML.
        const char *href, *id, *created, *expires, *desc;
        int action;
        std::vector<std::string> rows;  // tshark renderings that must appear
        std::string xml;                // what wbxml2xml must write
    } cases[] = {
        {5,
         "http://www.example.com/x",
         "7@ex",
         "2002-01-01T00:00:00Z",
         "2005-06-30T10:20:30Z",
         "Caf\xc3\xa9 news",
         0x08,
         {"href='http://www.'", "'example.com/x'", "action='signal-high'",
          "%DateTime: 2002-01-01T00:00:00Z", "%DateTime: 2005-06-30T10:20:30Z",
          "'Caf\xc3\xa9 news'"},
         "<indication href=\"http://www.example.com/x\" si-id=\"7@ex\" action=\"signal-high\" "
         "created=\"2002-01-01T00:00:00Z\" si-expires=\"2005-06-30T10:20:30Z\">Caf\xc3\xa9 "
         "news</indication>"},
        {5,
         "ftp://x",
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         -1,
         {"href=", "'ftp://x'"},
         "<indication href=\"ftp://x\"/>"},
        {6,
         "https://a.example/p?q=1",
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         0x07,
         {"action='cache'", "href='https://'", "'a.example/p?q=1'"},
         "<sl action=\"cache\" href=\"https://a.example/p?q=1\"/>"},
    };
    std::vector<std::string> pushes;
    for (const Case &c : cases) {
        Wapdata w(32);
        w->id = 0x4321;
        w->pushtype = c.pushtype;
        w->action = c.action;
        vbuf_append(&w->href, c.href);
        if (c.id) w->si_id = strdup(c.id);
        if (c.created) w->si_created = strdup(c.created);
        if (c.expires) w->si_expires = strdup(c.expires);
        if (c.desc) w->si_desc = strdup(c.desc);
        pushes.push_back(encoded([&](vbuf_t *v) { EXPECT_EQ(wap_composepush(v, w.w), 0); }));
        // Header: id 21, Push, 4 header bytes, general form of the content
        // type with Charset=utf-8.
        EXPECT_EQ(pushes.back().substr(0, 7),
                  bytes({0x21, 0x06, 0x04, 0x03, c.pushtype == 5 ? 0xAE : 0xB0, 0x81, 0xEA}));
        // Seven bytes are the id, the type, the length byte and the four header bytes it counts;
        // the WBXML document starts behind them.
        const wapdecode::xml_result xml = wapdecode::wbxml2xml(pushes.back().substr(7));
        ASSERT_TRUE(xml.ok) << xml.out;
        EXPECT_NE(xml.out.find(c.xml), std::string::npos) << xml.out;
    }
    const std::vector<wapdecode::packet> decoded = wapdecode::tshark(pushes);
    // Packets are matched to cases by index, so a missing one would shift the rest and has to end
    // the test here.
    ASSERT_EQ(decoded.size(), std::size(cases));
    for (size_t i = 0; i < decoded.size(); i++) {
        const wapdecode::packet &p = decoded[i];
        EXPECT_FALSE(wapdecode::malformed(p)) << p.wsp;
        EXPECT_NE(p.wsp.find(cases[i].pushtype == 5 ? "application/vnd.wap.sic"
                                                    : "application/vnd.wap.slc"),
                  std::string::npos)
            << p.wsp;
        EXPECT_NE(p.wsp.find("charset=UTF-8"), std::string::npos) << p.wsp;
        // Compared with whole rows, not with parts of them, so "href=" is expected as a row of its
        // own.
        for (const std::string &row : cases[i].rows)
            EXPECT_NE(std::find(p.rows.begin(), p.rows.end(), row), p.rows.end()) << row << "\n"
                                                                                  << p.wsp;
    }
}

// --- code-page lookups -------------------------------------------------------------

TEST(WbxmlTables, FindTable) {
    const wbxml_symboltable_t *browser = wbxml_findtable("application/x-wap-prov.browser-settings");
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->publicid, 1);
    const wbxml_symboltable_t *prov = wbxml_findtable("-//WAPFORUM//DTD PROV 1.0//EN");
    ASSERT_NE(prov, nullptr);
    EXPECT_EQ(prov->publicid, 11);
    EXPECT_EQ(wbxml_findtable("-//WAPFORUM//DTD SI 1.0//EN")->publicid, 5);
    EXPECT_EQ(wbxml_findtable("-//WAPFORUM//DTD SL 1.0//EN")->publicid, 6);
    EXPECT_EQ(wbxml_findtable("-//WAPFORUM//DTD WML 1.1//EN"), nullptr);
    // The comparison minds case, so a lower-cased identifier finds nothing.
    EXPECT_EQ(wbxml_findtable("-//wapforum//dtd si 1.0//en"), nullptr);
    EXPECT_EQ(wbxml_findtable(nullptr), nullptr);
}

TEST(WbxmlTables, Lookups) {
    const wbxml_symboltable_t *prov = wbxml_findtable(WBXML_NAME_PROV);
    ASSERT_NE(prov, nullptr);
    const wbxml_token_t *t = wbxml_findtagbyname(prov, 1, "characteristic");
    ASSERT_NE(t, nullptr);
    // A token number is the code page shifted left by 16 plus the code: 0x10006 is code 06 on page
    // 1. The same tag exists on page 0 as plain 0x06, and the page argument picks between them.
    EXPECT_EQ(t->token, 0x10006);
    EXPECT_EQ(wbxml_findtagbyname(prov, 0, "characteristic")->token, 0x06);
    // Not on the page asked for: the last one on any page.
    EXPECT_EQ(wbxml_findtagbyname(prov, 2, "parm")->token, 0x10007);
    // Found on page 0 although page 1 was asked for, so a caller has to take the page from the
    // result.
    EXPECT_EQ(wbxml_findtagbyname(prov, 1, "wap-provisioningdoc")->token, 0x05);
    EXPECT_EQ(wbxml_findtagbyname(prov, 0, "unknown"), nullptr);

    // A token fits when its name starts the first len bytes, not when it equals them. HTTP-BASIC
    // gives 0x9C at 10 and a shorter token, 0x10091, when len cuts it to HTTP-. A trailing X does
    // no harm; a leading x, or IPV4 cut to three bytes, finds nothing.
    struct Case {
        const char *value;
        int len;
        int want;  // 0: none
    } cases[] = {
        {"HTTP-BASIC", 10, 0x9C},
        {"HTTP-BASIC", 5, 0x10091},
        {"IPV6", 4, 0x10086},
        {"IPV4", 4, 0x85},
        {"IPV4", 3, 0},
        {",", 1, 0x10090},
        {"HTTP-DIGESTX", 12, 0x9D},
        {"BASIC", 5, 0x10092},
        {"xIPV4", 5, 0},
        {"", 0, 0},
    };
    for (const Case &c : cases) {
        const wbxml_token_t *v = wbxml_findtoken(prov, c.value, c.len);
        EXPECT_EQ(v != nullptr ? v->token : 0, c.want) << c.value << "/" << c.len;
    }
    // The decoder's lookups match the whole token number.
    EXPECT_STREQ(vbuf_tostring(&wbxml_findtagname(prov, 1, 0x06)->name), "characteristic");
    // Unlike the lookup by name, this one does not fall back to page 0, where 05 is
    // wap-provisioningdoc.
    EXPECT_EQ(wbxml_findtagname(prov, 1, 0x05), nullptr);
    // An attribute token can include the start of the value: this one means type with APPLICATION
    // already given.
    const wbxml_attribute_token_t *a = wbxml_findattrib(prov, 1, 0x55);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(vbuf_tostring(&a->name), "type");
    EXPECT_STREQ(vbuf_tostring(&a->prefix), "APPLICATION");
    EXPECT_EQ(wbxml_findattrib(prov, 1, 0x5B), nullptr);
    EXPECT_STREQ(vbuf_tostring(&wbxml_findvalue(prov, 0x10090)->name), ",");
    EXPECT_EQ(wbxml_findvalue(prov, 0x8D), nullptr);

    const wbxml_symboltable_t *si = wbxml_findtable(WBXML_NAME_SI);
    // created and si-expires, written as opaque dates in ServiceIndicationBytes, carry the flag;
    // si-id, 0x11, does not.
    EXPECT_EQ(wbxml_findattrib(si, 0, 0x0A)->flags & WBXML_FLAG_DATE, WBXML_FLAG_DATE);
    EXPECT_EQ(wbxml_findattrib(si, 0, 0x10)->flags & WBXML_FLAG_DATE, WBXML_FLAG_DATE);
    EXPECT_EQ(wbxml_findattrib(si, 0, 0x11)->flags, 0);
    EXPECT_EQ(wbxml_findtoken(si, ".org/x", 6)->token, 0x88);
}

// Every list is as long as its token table and keeps the numbers apart.
TEST(WbxmlTables, TableSizes) {
    struct Case {
        const char *name;
        int tags, attributes, values;
    } cases[] = {
        {WBXML_NAME_SI, 4, 14, 4},
        {WBXML_NAME_SL, 1, 8, 4},
        {WBXML_NAME_PROV, 5, 110, 67},
        {WBXML_NAME_BROWSER_SETTINGS, 4, 54, 0},
    };
    for (const Case &c : cases) {
        const wbxml_symboltable_t *t = wbxml_findtable(c.name);
        ASSERT_NE(t, nullptr) << c.name;
        EXPECT_EQ(pbuf_size(&t->tagnames), c.tags) << c.name;
        EXPECT_EQ(pbuf_size(&t->attributes), c.attributes) << c.name;
        EXPECT_EQ(pbuf_size(&t->values), c.values) << c.name;
        std::set<int> seen;
        for (int i = 0; i < pbuf_size(&t->attributes); i++) {
            const auto *a =
                static_cast<const wbxml_attribute_token_t *>(pbuf_getat(&t->attributes, i));
            // The number includes the page, so 0x06 and 0x10006 count as different; a repeat on
            // one page fails.
            EXPECT_TRUE(seen.insert(a->token).second) << c.name << " " << a->token;
            // In WBXML attribute starts lie below 0x80 and values above, with the first five codes
            // of each half kept for global tokens. wbxml_code strips the page, which would break
            // the upper bound.
            EXPECT_GE(wbxml_code(a->token), 0x05);
            EXPECT_LT(wbxml_code(a->token), 0x80);
        }
        for (int i = 0; i < pbuf_size(&t->values); i++) {
            const auto *v = static_cast<const wbxml_token_t *>(pbuf_getat(&t->values, i));
            EXPECT_GE(wbxml_code(v->token), 0x85) << c.name;
        }
    }
}

}  // namespace
