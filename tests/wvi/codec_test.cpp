// The WVI codec on the wire: integer widths, what is left out, how values
// nest, and that a strict CBOR decoder reads every item we write.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "core/queue/qeutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "plugins/wvi/cbor.h"

namespace {

// Makes a mismatch readable in the test output. The loop variable is unsigned so that bytes from
// 0x80 up are not sign-extended, which would print ff before them.
std::string hex(const std::string &b) {
    std::string s;
    char t[4];
    for (unsigned char c : b) {
        snprintf(t, sizeof t, "%02x", c);
        s += t;
    }
    return s;
}

// A CBOR text string of up to 23 bytes starts with 0x60 plus its length, so "cmd" gives 63 and
// then the three letters. From 24 bytes on a separate length byte would be needed; the longest key
// used here, "function_name", has 13.
std::string key(const char *k) {
    std::string s(1, static_cast<char>(0x60 + strlen(k)));
    return s + k;
}

// Serialising also fills d->logmsg, so tests that check the log text must call this first.
std::string encode(wvi_data_t *d, int level = 4) {
    std::string out;
    EXPECT_TRUE(wvi_serialize(d, &out, level));
    return out;
}

// python3-cbor2 in strict mode: invalid UTF-8 in a text string, a truncated
// item or trailing bytes make it fail. Prints the item as Python sees it.
std::string strict_decode(const std::string &bytes) {
    char path[] = "/tmp/wvi-codec-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "mkstemp";
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return "write";
    close(fd);
    // The bytes travel through a file, as they may hold zeros and quotes that a command line
    // cannot carry. Error output joins the normal output, so a Python traceback ends up in the
    // failure text.
    std::string cmd = std::string(
                          "/usr/bin/python3 -c 'import cbor2,sys; "
                          "d=open(sys.argv[1],\"rb\").read(); "
                          "print(repr(cbor2.loads(d)))' ") +
                      path + " 2>&1";
    std::string outp;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) outp.append(buf, n);
    // The output was read to its end before this, so Python cannot be blocked on a full pipe. A
    // decoder error gives a non-zero status and with it the FAILED prefix that callers search for.
    const int rc = pclose(p);
    unlink(path);
    return rc == 0 ? outp : "FAILED: " + outp;
}

class WviCodec : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qsp_init_options(); }
};

TEST_F(WviCodec, CallWithNegativeResultHasTheFixedWidths) {
    std::unique_ptr<wvi_data_t> d(wvi_data_create(WVI_CMD_CALL));
    d->result = -1;
    d->function_name = "route";
    const std::string b = encode(d.get());
    // The map has no length up front: bf opens it and ff closes it. CBOR stores a negative number
    // as -1 minus n, so -1 has n = 0, written here in four bytes after 3a although the single byte
    // 20 would do. The length 5 is explicit because the literal contains zeros.
    const std::string want = std::string("\xbf") + key("cmd") + "\x04" + key("result") +
                             std::string("\x3a\x00\x00\x00\x00", 5) + key("function_name") +
                             "\x65route" + "\xff";
    EXPECT_EQ(hex(b), hex(want));
    EXPECT_EQ(d->logmsg, "{ \"cmd\": 4, \"result\": -1, \"function_name\": \"route\" }");
    std::unique_ptr<wvi_data_t> back(wvi_deserialize(b.data(), b.size()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->cmd, WVI_CMD_CALL);
    EXPECT_EQ(back->result, -1);
    EXPECT_EQ(back->function_name, "route");
}

TEST_F(WviCodec, ZeroNumbersAndEmptyTextsAreLeftOut) {
    std::unique_ptr<wvi_data_t> d(wvi_data_create(WVI_CMD_EXIT));
    d->status = 0;
    d->filename = "";
    // The empty text adds nothing to args, and args, being empty, is left out as a whole. Only the
    // command remains between bf and ff.
    wvi_append_string(&d->args, "empty", "", 0);
    EXPECT_EQ(hex(encode(d.get())), hex(std::string("\xbf") + key("cmd") + "\x02\xff"));
    EXPECT_EQ(d->logmsg, "{ \"cmd\": 2 }");
}

TEST_F(WviCodec, NodeIntegersTakeTheSmallestWidth) {
    // Values on both sides of the width limits: 23 still fits in the first byte, 24 needs one
    // more, 256 two, 65536 four and 2^32 eight. The node's -1 takes eight bytes after 3b, unlike
    // the record's own result field, which takes four.
    struct {
        int64_t v;
        std::string bytes;
    } cases[] = {
        {23, "\x17"},
        {24, "\x18\x18"},
        {255, "\x18\xff"},
        {256, std::string("\x19\x01\x00", 3)},
        {65536, std::string("\x1a\x00\x01\x00\x00", 5)},
        {int64_t{1} << 32, std::string("\x1b\x00\x00\x00\x01\x00\x00\x00\x00", 9)},
        {-1, std::string("\x3b\x00\x00\x00\x00\x00\x00\x00\x00", 9)},
    };
    for (const auto &c : cases) {
        std::unique_ptr<wvi_data_t> d(wvi_data_create(WVI_CMD_NOOP));
        wvi_append_int(&d->args, "n", c.v);
        // No cmd key is expected for WVI_CMD_NOOP. The two closing ff bytes end args and then the
        // record.
        const std::string want =
            std::string("\xbf") + key("args") + "\xbf" + key("n") + c.bytes + "\xff\xff";
        EXPECT_EQ(hex(encode(d.get())), hex(want)) << c.v;
        const std::string b = encode(d.get());
        std::unique_ptr<wvi_data_t> back(wvi_deserialize(b.data(), b.size()));
        ASSERT_NE(back, nullptr);
        // The default 7 is none of the values tested, so a node that is missing or has the wrong
        // type cannot pass by accident.
        EXPECT_EQ(wvi_named_value_get_int(wvi_named_value_find(back->args, "n"), 7), c.v);
    }
}

TEST_F(WviCodec, QeMapCollectsRepeatedOptionsAndDefaultsTheClass) {
    QE *qe = qe_create();  // comes with MSGTYPE 1, STATUS 8, QPRIORITY 3
    qe_option_add(qe, QSP_KW_DESTADDR, "4912345");
    qe_option_add(qe, QSP_KW_SMPPOPTION, "0x1400:01");
    qe_option_addint(qe, QSP_KW_DLR, 1);
    qe_option_add(qe, QSP_KW_SMPPOPTION, "0x1401:02");
    qe_option_add(qe, QSP_KW_PASSWORD, "secret");
    std::unique_ptr<wvi_data_t> d(wvi_data_create(WVI_CMD_CALL));
    d->qe_client = qe;
    const std::string b = encode(d.get());
    // Neither MSGCLASS 1 nor CHARCODE 0 was set on the QE; the encoder adds them, and here a zero
    // is written out. Both SMPPOPTION values, added apart, end up in one array at the end. Some
    // literals are split because a hex escape takes in all hex digits that follow: "\x67" and
    // "4912345" must not touch.
    const std::string want =
        std::string("\xbf") + key("cmd") + "\x04" + key("qe") + "\xbf" + key("DESTADDR") +
        "\x67"
        "4912345" +
        key("DLR") + "\x01" + key("MSGTYPE") + "\x01" + key("STATUS") + "\x08" + key("QPRIORITY") +
        "\x03" + key("PASSWORD") + "\x66secret" + key("MSGCLASS") + "\x01" + key("CHARCODE") +
        std::string("\x00", 1) + key("SMPPOPTION") +
        "\x9f\x69"
        "0x1400:01\x69"
        "0x1401:02\xff" +
        "\xff\xff";
    EXPECT_EQ(hex(b), hex(want));
    // The password is in the bytes for the script server but must stay out of the log text.
    EXPECT_EQ(d->logmsg.find("secret"), std::string::npos) << d->logmsg;
    EXPECT_NE(d->logmsg.find("\"SMPPOPTION\": [ \"0x1400:01\", \"0x1401:02\" ]"), std::string::npos)
        << d->logmsg;
    EXPECT_NE(strict_decode(b).find("'SMPPOPTION': ['0x1400:01', '0x1401:02']"), std::string::npos);
    // The record only borrows the QE: the test frees it while d still holds the pointer.
    qe_free(qe);
}

TEST_F(WviCodec, BinaryValuesTravelAsByteStringsThatStrictDecodersRead) {
    QE *qe = qe_create();
    // The length is passed because the value contains zeros, which would end a C string at once. A
    // text string with these bytes would make the strict decoder fail.
    qe_option_add2(qe, QSP_KW_MESSAGE, "\x00h\x00i\xd8\x3d", 6);  // UCS-2, not UTF-8
    qe_option_add(qe, QSP_KW_SOURCEADDR, "caf\xc3\xa9");          // valid UTF-8 stays text
    std::unique_ptr<wvi_data_t> d(wvi_data_create(WVI_CMD_CALL));
    d->qe_client = qe;
    d->tpdu = std::string("\x01\x00\x0b\x91", 4);
    d->error_message = "\xff\xfe";
    wvi_named_value_t sub;
    wvi_append_int(&d->connector, "instance", 2);
    d->dbprofile = wvi_named_value_create_map("db", -1);
    wvi_append_string(&d->dbprofile->values, "password", "hunter2", -1);
    auto arr = wvi_named_value_create_array("list", -1);
    arr->values.push_back(*wvi_named_value_create_int("", 5));
    arr->values.push_back(*wvi_named_value_create_string("", "x", 1));
    wvi_append_list(&d->args, std::move(arr));
    wvi_append_list(&d->args, wvi_named_value_create_array("none", -1));  // empty: not added
    const std::string b = encode(d.get());
    const std::string py = strict_decode(b);
    EXPECT_EQ(py.find("FAILED"), std::string::npos) << py;
    EXPECT_NE(py.find("'tpdu': b'\\x01\\x00\\x0b\\x91'"), std::string::npos) << py;
    EXPECT_NE(py.find("'SOURCEADDR': 'café'"), std::string::npos) << py;
    // Inside a list even the plain "x" travels as a byte string, whereas valid UTF-8 in a QE
    // option is sent as text.
    EXPECT_NE(py.find("'list': [5, b'x']"), std::string::npos) << py;
    EXPECT_EQ(py.find("'none'"), std::string::npos) << py;
    EXPECT_EQ(d->logmsg.find("hunter2"), std::string::npos) << d->logmsg;
    std::unique_ptr<wvi_data_t> back(wvi_deserialize(b.data(), b.size()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->tpdu, d->tpdu);
    EXPECT_EQ(back->error_message, d->error_message);
    ASSERT_NE(back->dbprofile, nullptr);
    EXPECT_EQ(wvi_named_value_find(back->dbprofile->values, "password")->strvalue, "hunter2");
    // What the encoder took from qe_client comes back under qe_server, as named values and not as
    // a QE.
    const auto *msg = wvi_named_value_find(back->qe_server, "MESSAGE");
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->strvalue, std::string("\x00h\x00i\xd8\x3d", 6));
    qe_free(qe);
}

TEST_F(WviCodec, DecoderReadsEveryWidthAndSkipsForeignKeys) {
    // { "result": negint 0, "status": uint16 3, 7: "x", "zz": 1,
    //   "args": { "a": [1, "b"], 5: 1 } } as a definite map
    const std::string b = std::string("\xa5", 1) + key("result") + "\x20" + key("status") +
                          std::string("\x19\x00\x03", 3) + "\x07\x61x" + key("zz") + "\x01" +
                          key("args") + "\xa2" + key("a") +
                          "\x82\x01\x61"
                          "b" +
                          "\x05\x01";
    // Hand-made input in forms our encoder does not write: a5 opens a map with a fixed count of
    // five pairs, 20 is the one-byte form of -1, and 3 is spread over two bytes.
    std::unique_ptr<wvi_data_t> d(wvi_deserialize(b.data(), b.size()));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->result, -1);
    EXPECT_EQ(d->status, 3);
    // Integer keys and the unknown "zz" are skipped together with their values, at the top and
    // inside args. The decoder must step over each value exactly, or the entries behind it would
    // be misread; the log text shows what was kept.
    ASSERT_EQ(d->args.size(), 1u);
    EXPECT_EQ(d->args[0].valuetype, WVI_TYPE_ARRAY);
    ASSERT_EQ(d->args[0].values.size(), 2u);
    EXPECT_EQ(d->args[0].values[1].strvalue, "b");
    EXPECT_EQ(d->logmsg, "{ \"result\": -1, \"status\": 3, \"args\": { \"a\": [ 1, \"b\" ] } }");
}

TEST_F(WviCodec, HostileOrForeignItemsGiveNoRecord) {
    // Each 81 is an array with one element, so 10,000 of them nest that deep in about 10 KB. The
    // a1 61 "a" prefix puts the arrays inside a map, so the refusal is not just for a top item of
    // the wrong type.
    std::string deep(10000, '\x81');
    deep += '\x01';
    std::string deep_map =
        "\xa1\x61"
        "a" +
        deep;
    std::string many =
        "\xa1\x61"
        "a\x9f";
    // Each item is a single byte, so this message is refused at a size of only about 100 KB.
    for (int i = 0; i < 100001; i++) many += '\x01';
    many += '\xff';
    // Two cases claim far more than they carry: 5a 40000000 announces 2^30 bytes in a message of
    // 8, and 9b with eight ff bytes announces 2^64 - 1 elements with none following.
    struct {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"not a map", "\x83\x01\x02\x03"},
        {"float at the top", std::string("\xa1\x63"
                                         "cmd\xfa\x3f\x80\x00\x00",
                                         9)},
        {"float deep inside", std::string("\xa1\x64"
                                          "args\xa1\x61x\x82\x01\xf9\x3c\x00",
                                          12)},
        {"tag", std::string("\xa1\x61x\xc1\x01", 5)},
        {"simple value", std::string("\xa1\x61x\xf5", 4)},
        {"1 GB length prefix", std::string("\xa1\x61x\x5a\x40\x00\x00\x00", 8)},
        {"huge count", std::string("\xa1\x61x\x9b\xff\xff\xff\xff\xff\xff\xff\xff", 12)},
        {"truncated", std::string("\xbf\x63"
                                  "cmd",
                                  5)},
        {"10,000 nested arrays", deep_map},
        {"100,001 items", many},
        {"lone break", "\xff"},
        {"empty", ""},
    };
    for (const auto &c : cases) {
        wvi_data_t *d = wvi_deserialize(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(d, nullptr) << c.name;
        // Frees the record if a case wrongly produced one; in the expected case it is called with
        // null.
        wvi_data_free(d);
    }
    // One byte more than WVI_MAX_MESSAGE. The a0 in front is an empty map, so the buffer does not
    // begin with a malformed item.
    std::string big(WVI_MAX_MESSAGE + 1, '\0');
    big[0] = '\xa0';
    EXPECT_EQ(wvi_deserialize(big.data(), big.size()), nullptr);
}

TEST_F(WviCodec, NoneNodeFailsTheWholeEncoding) {
    std::unique_ptr<wvi_data_t> d(wvi_data_create(WVI_CMD_CALL));
    // A node with a key but no value set has no form on the wire. One such node fails the whole
    // record, and the output string must keep its old content, so a caller never sees half a
    // message.
    wvi_named_value_t none;
    none.key = "bad";
    d->args.push_back(none);
    std::string out = "untouched";
    EXPECT_FALSE(wvi_serialize(d.get(), &out, 4));
    EXPECT_EQ(out, "untouched");
}

}  // namespace
