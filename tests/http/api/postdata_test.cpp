// Request parameters: form and JSON parsing into QSP-keyed fields and
// entries, on byte fixtures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/pbuf.h"
#include "http/http.h"
#include "http/postdata.h"

namespace {

// Each destination is copied by pointer and length, in list order and with duplicates kept, so the
// result stays usable after postdata_free().
std::vector<std::string> dests(const postdata_t *pd) {
    std::vector<std::string> v;
    for (int i = 0; i < pbuf_size(pd->dests); i++) {
        auto *d = static_cast<vbuf_t *>(pbuf_getat(pd->dests, i));
        v.emplace_back(vbuf_notnull(d), vbuf_length(d));
    }
    return v;
}

// Every other parameter as "KEY=value" (the registered name, or the name
// given), in order.
std::vector<std::string> entries(const postdata_t *pd) {
    std::vector<std::string> v;
    for (int i = 0; i < pbuf_size(pd->entries); i++) {
        auto *e = static_cast<pdentry_t *>(pbuf_getat(pd->entries, i));
        // The name given is read only when the entry has no registered key. For a registered one
        // the keyword is used, so a JSON "dlr" is listed as "DLR".
        std::string name = e->key != nullptr ? e->key->keyword : e->keyname;
        v.push_back(name + "=" + std::string(vbuf_notnull(&e->value), vbuf_length(&e->value)));
    }
    return v;
}

std::string str(const vbuf_t &vb) {
    return std::string(vbuf_notnull(&vb), vbuf_length(&vb));
}

// One form text and what parsing it must give. The lists are compared whole, so order and count
// matter as well as the values.
struct FormCase {
    const char *text;
    std::vector<std::string> dests;
    std::vector<std::string> entries;
    const char *message;
};

// A piece without "=" belongs to the key before it: "DESTADDR=111&222" gives two destinations.
// Line ends separate pieces as "&" does, and a parameter with an empty name or an empty value
// leaves no entry.
TEST(PostData, FormTexts) {
    const std::string key63(63, 'K'), key64(64, 'K');
    // The rows keep only the c_str() pointers of these strings, so both must live until the loop
    // is done.
    const std::string k63 = key63 + "=x", k64 = key64 + "=x&" + key64 + "=y";
    const std::vector<FormCase> cases = {
        {"DESTADDR=111&222&DESTADDR=333", {"111", "222", "333"}, {}, ""},
        {"MESSAGE=a&MESSAGE=b", {}, {}, "b"},
        {"SOURCEADDR=&DESTADDR=1", {"1"}, {}, ""},
        // The number of a keyword, decimal or hex, names it.
        {"16=dec&0x10=hex", {}, {}, "hex"},
        {"MESSAGE=a%20b+c%26d%3D", {}, {}, "a b c&d="},
        {"DLR=1&FOO=bar&=lost&X=", {}, {"DLR=1", "FOO=bar"}, ""},
        {k63.c_str(), {}, {key63 + "=x"}, ""},
        // A key one character too long drops its values, and a key given
        // encoded counts decoded.
        {k64.c_str(), {}, {}, ""},
        {"D%45STADDR=5\r\nDESTADDR=6\n7", {"5", "6", "7"}, {}, ""},
        {"", {}, {}, ""},
    };
    for (const auto &c : cases) {
        postdata_t *pd = postdata_parse(c.text);
        // Stops the test before pd is dereferenced. Even the empty text must give an object; only
        // a null pointer gives none, as checked after the loop.
        ASSERT_NE(pd, nullptr) << c.text;
        EXPECT_EQ(dests(pd), c.dests) << c.text;
        EXPECT_EQ(entries(pd), c.entries) << c.text;
        EXPECT_EQ(str(pd->message), c.message) << c.text;
        postdata_free(pd);
    }
    EXPECT_EQ(postdata_parse(nullptr), nullptr);
}

TEST(PostData, FieldsAndLastWins) {
    postdata_t *pd = postdata_parse(
        "USERNAME=u&PASSWORD=p%26q&ID=7&MSGTYPE=5&IMPERSONATED=v&SOURCEADDR=S%C3%A9n&USERNAME=w");
    ASSERT_NE(pd, nullptr);
    EXPECT_EQ(str(pd->username), "w");
    // The text is split at "&" before values are decoded, so the %26 stays inside the password.
    EXPECT_EQ(str(pd->password), "p&q");
    EXPECT_EQ(str(pd->id), "7");
    EXPECT_EQ(pd->msgtype, 5);
    EXPECT_EQ(str(pd->impersonated), "v");
    // The source is held in ISO-8859-1.
    EXPECT_EQ(str(pd->sourceaddr), "S\xE9n");
    postdata_free(pd);
}

// Names match in either case. The fraction, boolean, null, array and object leave no entry, while
// the integer 1 is kept as text.
TEST(PostData, JsonBodies) {
    const std::string text = R"({"destaddr": "123", "message": "h\u00e9", "dlr": 1,
        "SourceAddr": "S\u00e9", "x": 1.5, "y": true, "z": null, "a": [1], "o": {"k": 1},
        "foo": "b\u00e4r", "udh": "\u0005\u0001\u00ff"})";
    postdata_t *pd = postdata_parse_json(text.data(), static_cast<int>(text.size()));
    ASSERT_NE(pd, nullptr);
    EXPECT_EQ(dests(pd), std::vector<std::string>{"123"});
    EXPECT_EQ(str(pd->message), "h\xC3\xA9");
    EXPECT_EQ(str(pd->sourceaddr), "S\xE9");
    // The three UDH characters 05, 01 and FF come out as six hex digits.
    EXPECT_EQ(entries(pd), (std::vector<std::string>{"DLR=1", "FOO=b\xE4r", "UDH=0501FF"}));
    postdata_free(pd);

    // Roots that are no object, a text cut short and a missing colon each give null.
    for (const char *bad : {"[1,2]", "{\"a\": ", "\"s\"", "12", "{\"a\" 1}"})
        EXPECT_EQ(postdata_parse_json(bad, static_cast<int>(strlen(bad))), nullptr) << bad;
    // Nesting is bounded; a bracket inside a string is no nesting.
    std::string deep = "{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}";
    EXPECT_EQ(postdata_parse_json(deep.data(), static_cast<int>(deep.size())), nullptr);
    std::string ok =
        "{\"a\":" + std::string(63, '[') + std::string(63, ']') + ",\"message\":\"[[[[\"}";
    pd = postdata_parse_json(ok.data(), static_cast<int>(ok.size()));
    ASSERT_NE(pd, nullptr);
    EXPECT_EQ(str(pd->message), "[[[[");
    postdata_free(pd);
}

// One request is changed step by step, so each check depends on the method, URL and body left by
// the steps before it.
TEST(PostData, RequestDataByMethod) {
    http_request_t *req = http_request_create();
    vbuf_append(&req->url, "/bin/send?DESTADDR=1");
    req->nmethod = HTTP_METHOD_GET;
    int len = 0, type = -5;
    EXPECT_STREQ(http_request_get_data(req, &len, &type), "DESTADDR=1");
    EXPECT_EQ(len, 10);
    // A POST without a body falls back on the query; with one, the body
    // and its type count.
    req->nmethod = HTTP_METHOD_POST;
    EXPECT_STREQ(http_request_get_data(req, &len, &type), "DESTADDR=1");
    vbuf_append(&req->data, "{\"destaddr\":\"9\"}");
    req->request_contenttype = HTTP_CONTENTTYPE_JSON;
    EXPECT_STREQ(http_request_get_data(req, &len, &type), "{\"destaddr\":\"9\"}");
    EXPECT_EQ(type, HTTP_CONTENTTYPE_JSON);
    postdata_t *pd = http_request_parse_postdata(nullptr, req);
    ASSERT_NE(pd, nullptr);
    EXPECT_EQ(dests(pd), std::vector<std::string>{"9"});
    postdata_free(pd);
    // A JSON body in ISO-8859-1 is read as such.
    vbuf_truncatehead(&req->data, vbuf_length(&req->data));
    vbuf_append(&req->data, "{\"message\":\"\xE9\"}");
    req->charset = 3;
    pd = http_request_parse_postdata(nullptr, req);
    ASSERT_NE(pd, nullptr);
    // The single byte E9 of the body is converted to UTF-8, the form the message is held in.
    EXPECT_EQ(str(pd->message), "\xC3\xA9");
    postdata_free(pd);
    req->nmethod = HTTP_METHOD_HEAD;
    // HEAD yields no data although both a query and a body are still set.
    EXPECT_EQ(http_request_get_data(req, &len, &type), nullptr);
    vbuf_truncatehead(&req->url, vbuf_length(&req->url));
    vbuf_append(&req->url, "/bin/send");
    req->nmethod = HTTP_METHOD_GET;
    // The body from the POST steps is still there, but a GET looks only at the query, and this URL
    // has none.
    EXPECT_EQ(http_request_parse_postdata(nullptr, req), nullptr);
    http_request_free(req);
}

}  // namespace
