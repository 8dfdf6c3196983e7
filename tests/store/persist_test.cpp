// The key-and-value lines of the legacy spool files and the element lines
// of the export file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "foundation/vbuftype.h"
#include "store/persist.h"

namespace {

struct Buf {
    vbuf_t vb;
    Buf() { vbuf_init0(&vb); }
    ~Buf() { vbuf_freeptr(&vb); }
    std::string str() const { return std::string(vb.ptr != nullptr ? vb.ptr : "", vb.len); }
};

TEST(Persist, ElementLinesEscapeEveryByteAsTheExportFileWantsIt) {
    struct {
        std::string value, line;
    } table[] = {
        {"a<b", " <t>a&lt;b</t>\n"},
        {std::string("\x07", 1), " <t>&#x7;</t>\n"},
        {"\"&'>", " <t>&quot;&amp;&apos;&gt;</t>\n"},
        {std::string("\x1f\x80\xff", 3), " <t>&#x1F;&#x80;&#xFF;</t>\n"},
        {"plain 1", " <t>plain 1</t>\n"},
        {"", ""},
    };
    for (const auto &t : table) {
        Buf b;
        persist_appendxml_string(&b.vb, "t", t.value.c_str());
        vbuf_t *src = vbuf_createbuf2(t.value.data(), static_cast<int>(t.value.size()));
        Buf c;
        persist_appendxml_vbuf(&c.vb, "t", src);
        vbuf_destroy(src);
        if (t.value.find('\0') == std::string::npos) {
            EXPECT_EQ(b.str(), t.line) << t.value;
        }
        EXPECT_EQ(c.str(), t.line) << t.value;
    }
    Buf n;
    persist_appendxml_int(&n.vb, "n", 0);
    persist_appendxml_time(&n.vb, "t", 0);
    persist_appendxml_string(&n.vb, "s", nullptr);
    EXPECT_EQ(n.str(), "");
    persist_appendxml_int(&n.vb, "n", -42);
    persist_appendxml_time(&n.vb, "t", 1700000000);
    EXPECT_EQ(n.str(), " <n>-42</n>\n <t>1700000000</t>\n");
    Buf h;
    vbuf_t *bytes = vbuf_createbuf2("\x00\xab", 2);
    persist_appendxml_vbuf_hex(&h.vb, "m", bytes);
    vbuf_destroy(bytes);
    EXPECT_EQ(h.str(), " <m encoding='hex'>00AB</m>\n");
}

TEST(Persist, ExportToAFilePrintsTheSameLines) {
    char *data = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&data, &size);
    ASSERT_NE(fp, nullptr);
    persist_export_int(fp, "a", 7);
    persist_export_int(fp, "z", 0);
    persist_export_int64(fp, "b", 5000000000LL);
    persist_export_time(fp, "c", 12);
    persist_export_string(fp, "d", "x&y");
    persist_export_string(fp, "e", "");
    fclose(fp);
    EXPECT_EQ(std::string(data, size),
              " <a>7</a>\n <b>5000000000</b>\n <c>12</c>\n <d>x&amp;y</d>\n");
    free(data);
}

TEST(Persist, KeyValueLinesRoundTrip) {
    Buf b;
    persist_appendstring(&b.vb, "k", "value", -1);
    persist_appendstring(&b.vb, "skip", "x", 0);
    persist_appendstring(&b.vb, "skip", nullptr, -1);
    persist_appendstring(&b.vb, "cut", "abcdef", 3);
    persist_appendint(&b.vb, "zero", 0);
    persist_appendtime(&b.vb, "t", 1700000000);
    vbuf_t *e = vbuf_createbuf("");
    persist_appendvbuf(&b.vb, "empty", e);
    vbuf_destroy(e);
    EXPECT_EQ(b.str(), "k: value\ncut: abc\nzero: 0\nt: 1700000000\n");

    Buf v;
    EXPECT_EQ(persist_parsestring("k: value\nnext", "k", &v.vb), 1);
    EXPECT_EQ(v.str(), "value");
    EXPECT_EQ(persist_parsestring("k:value", "k", &v.vb), 0);
    EXPECT_EQ(persist_parsestring("kk: value", "k", &v.vb), 0);
    EXPECT_EQ(v.str(), "value");  // unchanged on a miss
}

TEST(Persist, NumbersInEveryBase) {
    struct {
        const char *line;
        int ok;
        int64_t value;
    } table[] = {
        {"n: 42", 1, 42},  {"n:  -7", 1, -7}, {"n: 0x1F", 1, 31},
        {"n: 017", 1, 15}, {"n:x12", 1, 12},  {"n: abc", 0, -1},
        {"n:", 0, -1},     {"m: 1", 0, -1},   {"n: 4294967296", 1, 4294967296LL},
    };
    for (const auto &t : table) {
        int64_t v = -1;
        EXPECT_EQ(persist_parseint64(t.line, "n", &v), t.ok) << t.line;
        EXPECT_EQ(v, t.value) << t.line;
        time_t tv = -1;
        EXPECT_EQ(persist_parsetime(t.line, "n", &tv), t.ok) << t.line;
        int iv = -1;
        EXPECT_EQ(persist_parseint(t.line, "n", &iv), t.ok) << t.line;
    }
}

}  // namespace
