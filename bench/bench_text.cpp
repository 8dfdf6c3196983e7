// Text paths every message takes: recoding an SMS text, GSM 7-bit to and
// from Latin-1, MD5, the cached number formatting behind time stamps and
// protocol fields, and the plain and escaping appends that build protocol
// lines, XML, JSON, URLs, hex PDUs and mail bodies.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/charset.h"
#include "foundation/md5.h"
#include "foundation/strutil.h"
#include "foundation/vbuffmt.h"

namespace {

// 160 characters of ordinary European text with a few accents and an euro
// sign, as UTF-8.
std::string sms_utf8() {
    std::string s;
    const char *words[] = {"Grüße ", "from ", "the ", "café, ", "pay ", "5€ ", "now! "};
    // The byte limit comes first: the loop ends at 203 bytes, which hold 176 code points, so the
    // cut below has its 160.
    for (int k = 0; s.size() < 200; k++) s += words[k % 7];
    // Cut back to 160 code points.
    std::string out;
    int cps = 0;
    for (size_t i = 0; i < s.size() && cps < 160; cps++) {
        // The lead byte gives the length: top bit clear is 1, 110xxxxx is 2, the rest count as 3.
        // That covers the words above, whose longest character is the euro sign. The result is 160
        // code points in 185 bytes.
        size_t n = (s[i] & 0x80) == 0 ? 1 : (s[i] & 0xE0) == 0xC0 ? 2 : 3;
        out.append(s, i, n);
        i += n;
    }
    return out;
}

constexpr int kUsualSet =
    QSP_ENCODING_GSM_DEFAULT | QSP_ENCODING_LATIN1 | QSP_ENCODING_UTF8 | QSP_ENCODING_UTF16;

void BM_RecodeSms(benchmark::State &state) {
    const std::string text = sms_utf8();
    vbuf_t out;
    vbuf_init3(&out, 512, 0);
    for (auto _ : state) {
        // Start the same buffer again on each pass; otherwise the output of earlier passes would
        // pile up and the loop would time a growing buffer.
        vbuf_init(&out);
        int code =
            recode(text.data(), static_cast<int>(text.size()), CHARCODE_UTF8, &out, kUsualSet);
        benchmark::DoNotOptimize(code);
    }
    vbuf_freeptr(&out);
}
BENCHMARK(BM_RecodeSms);

void BM_RecodeSmsUcs2(benchmark::State &state) {
    std::string text;
    for (int k = 0; k < 160; k++) text += (k % 3) ? "\x04\x16" : "\x00\x41";  // Cyrillic mix
    text.resize(320);
    vbuf_t out;
    vbuf_init3(&out, 512, 0);
    for (auto _ : state) {
        vbuf_init(&out);
        benchmark::DoNotOptimize(
            recode(text.data(), static_cast<int>(text.size()), CHARCODE_UCS2, &out, kUsualSet));
    }
    vbuf_freeptr(&out);
}
BENCHMARK(BM_RecodeSmsUcs2);

void BM_Latin1ToGsm(benchmark::State &state) {
    std::string text;
    for (int k = 0; text.size() < static_cast<size_t>(state.range(0)); k++)
        text += "Hello [world] caf\xE9 {ok} 100\xA4 ";
    text.resize(static_cast<size_t>(state.range(0)));
    vbuf_t out;
    // The brackets and braces lie in the GSM extension table and take an escape plus a code. Twice
    // the input plus 16 holds even a text made only of such characters: 336 bytes for 160.
    vbuf_init3(&out, static_cast<int>(text.size()) * 2 + 16, 0);
    for (auto _ : state) {
        vbuf_init(&out);
        conv_iso88591_to_gsm(text.data(), static_cast<int>(text.size()), &out, ' ');
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    vbuf_freeptr(&out);
}
BENCHMARK(BM_Latin1ToGsm)->Arg(160)->Arg(64 << 10);

void BM_GsmToLatin1(benchmark::State &state) {
    vbuf_t gsm;
    vbuf_init0(&gsm);
    std::string text;
    for (int k = 0; text.size() < static_cast<size_t>(state.range(0)); k++)
        text += "Hello [world] caf\xE9 {ok} 100\xA4 ";
    text.resize(static_cast<size_t>(state.range(0)));
    conv_iso88591_to_gsm(text.data(), static_cast<int>(text.size()), &gsm, ' ');
    vbuf_t out;
    // Decoding does not lengthen the text: a plain code gives one character and an escape pair
    // also gives one, so the GSM length is room enough.
    vbuf_init3(&out, static_cast<int>(gsm.len) + 16, 0);
    for (auto _ : state) {
        vbuf_init(&out);
        conv_gsm_to_iso88591(gsm.ptr, static_cast<int>(gsm.len), &out, '?');
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(gsm.len));
    vbuf_freeptr(&out);
    vbuf_freeptr(&gsm);
}
BENCHMARK(BM_GsmToLatin1)->Arg(160)->Arg(64 << 10);

void BM_Md5(benchmark::State &state) {
    std::string data(static_cast<size_t>(state.range(0)), 'x');
    unsigned char digest[16];
    for (auto _ : state) {
        MD5_CTX ctx;
        MD5Init(&ctx);
        MD5Update(&ctx, data.data(), static_cast<uint32_t>(data.size()));
        MD5Final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// At 64 bytes the padding no longer fits the data's block (64 + 1 + 8 = 73), so the short case
// hashes two blocks; at 1 MiB setup and padding hardly count.
BENCHMARK(BM_Md5)->Arg(64)->Arg(1 << 20);

void BM_HmacMd5(benchmark::State &state) {
    const std::string challenge = "<1896.697170952@postoffice.example.net>";
    unsigned char digest[16];
    for (auto _ : state) {
        // The 39-byte challenge is the message, the 8-byte password the key. HMAC hashes a key
        // block plus message, then a key block plus digest; padded, each takes two blocks, so a
        // call costs four.
        hmac_md5(challenge.data(), static_cast<int>(challenge.size()), "password", 8, digest);
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(BM_HmacMd5);

// A time stamp's worth of two-digit fields plus a three-digit one, the way
// log lines and protocol dates are built.
void BM_CachedNumbers(benchmark::State &state) {
    vbuf_t out;
    vbuf_init3(&out, 64, 0);
    int v = 0;
    for (auto _ : state) {
        vbuf_init(&out);
        // The moving v changes the fields from pass to pass: for v = 98 they are 98, 99, 0, 1, 2,
        // 3 and then 98 in the three-digit field.
        for (int k = 0; k < 6; k++) vbuf_appendint0(&out, (v + k) % 100, 2);
        vbuf_appendint0(&out, v % 1000, 3);
        v++;
        benchmark::DoNotOptimize(out.ptr);
    }
    vbuf_freeptr(&out);
}
BENCHMARK(BM_CachedNumbers);

void BM_UncachedNumbers(benchmark::State &state) {
    vbuf_t out;
    vbuf_init3(&out, 64, 0);
    int64_t v = 1234567;
    for (auto _ : state) {
        vbuf_init(&out);
        vbuf_appendint64(&out, v++);
        benchmark::DoNotOptimize(out.ptr);
    }
    vbuf_freeptr(&out);
}
BENCHMARK(BM_UncachedNumbers);

// A protocol line built from short pieces, the way PDUs and log lines are.
void BM_PlainAppendPieces(benchmark::State &state) {
    vbuf_t out;
    vbuf_init3(&out, 256, 0);
    for (auto _ : state) {
        vbuf_init(&out);
        for (int k = 0; k < 8; k++) {
            // Three ways to append: a known length, a single byte, and a terminated string. Eight
            // rounds of 6 + 1 + 2 bytes make 72, under the 256 set aside.
            vbuf_append2(&out, "field=", 6);
            vbuf_appendbyte(&out, '0' + k);
            vbuf_append(&out, "; ");
        }
        benchmark::DoNotOptimize(out.ptr);
    }
    vbuf_freeptr(&out);
}
BENCHMARK(BM_PlainAppendPieces);

// A buffer grown from its inline store to a message-sized heap block.
void BM_PlainAppendGrow(benchmark::State &state) {
    const std::string piece(40, 'x');
    for (auto _ : state) {
        // Created and freed inside the loop, unlike the buffers above, because growth to 16 * 40 =
        // 640 bytes is what is timed and a kept buffer would already be large.
        vbuf_t out;
        vbuf_init0(&out);
        for (int k = 0; k < 16; k++)
            vbuf_append2(&out, piece.data(), static_cast<int>(piece.size()));
        benchmark::DoNotOptimize(out.ptr);
        vbuf_freeptr(&out);
    }
}
BENCHMARK(BM_PlainAppendGrow);

// Message text with a few characters each escape family must rewrite.
std::string escapable_text(size_t n) {
    std::string s;
    for (int k = 0; s.size() < n; k++) s += "Hello <b>world</b> & \"caf\xE9\" 5/6 ok\n";
    s.resize(n);
    return s;
}

template <int (*Append)(vbuf_t *, const void *, int)>
void BM_Escape(benchmark::State &state) {
    const std::string text = escapable_text(static_cast<size_t>(state.range(0)));
    vbuf_t out;
    vbuf_init3(&out, static_cast<int>(text.size()) * 7 + 16, 0);
    for (auto _ : state) {
        vbuf_init(&out);
        Append(&out, text.data(), static_cast<int>(text.size()));
        benchmark::DoNotOptimize(out.ptr);
    }
    // Counted on input, so that escapers which expand differently can be compared: hex turns 160
    // bytes into 320, yet 160 are counted.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    vbuf_freeptr(&out);
}
BENCHMARK_TEMPLATE(BM_Escape, vbuf_appendcdata2)->Arg(160)->Arg(64 << 10);
BENCHMARK_TEMPLATE(BM_Escape, vbuf_append_json)->Arg(160)->Arg(64 << 10);
BENCHMARK_TEMPLATE(BM_Escape, vbuf_appendurldata2)->Arg(160)->Arg(64 << 10);
BENCHMARK_TEMPLATE(BM_Escape, vbuf_appendhex2)->Arg(160)->Arg(64 << 10);

// xsto64 and xtoqp take the output last; these two wrappers reorder the arguments to the signature
// BM_Escape requires.
int base64(vbuf_t *out, const void *in, int len) {
    return xsto64(in, len, out);
}
int quoted_printable(vbuf_t *out, const void *in, int len) {
    return xtoqp(in, len, out);
}
BENCHMARK_TEMPLATE(BM_Escape, base64)->Arg(160)->Arg(64 << 10);
BENCHMARK_TEMPLATE(BM_Escape, quoted_printable)->Arg(160)->Arg(64 << 10);

}  // namespace
