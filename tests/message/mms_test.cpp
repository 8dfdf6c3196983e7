// The MMS PDU codec and the MIME parser and writer: byte fixtures, encode
// then decode round trips, every PDU we write dissected by tshark, and
// hostile input (cut PDUs, lying lengths, deep nesting, long headers).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/rfc822.h"
#include "foundation/timeutil.h"
#include "message/mimemail.h"
#include "message/mmstype.h"
#include "message/qe.h"
#include "message/qspoption.h"
#include "message/wsp.h"
#include "mail_peer.h"
#include "wapdecode.h"

namespace {

// Builds a byte string from integers. push_back keeps zero bytes, which a C string literal would
// end at, and the cast lets codes from 0x80 up be written without narrowing errors.
std::string B(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

// Owns one queue entry for the length of a scope. Copying is deleted because two copies would both
// pass the same pointer to qe_free0.
struct Entry {
    QE *qe = qe_create();
    ~Entry() { qe_free0(qe); }
    Entry() = default;
    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;
};

// Runs one decode in its constructor and holds what came out: the message, the status and the
// error text. Declare it after the Entry it decodes into, so that the message is destroyed before
// the entry. A refused PDU leaves mms null, so tests check that before they look inside.
struct Decoded {
    mms_t *mms = nullptr;
    int status = 0;
    std::string text;
    Decoded(QE *qe, const std::string &pdu) {
        vbuf_t t;
        vbuf_init0(&t);
        mms = mms_decode(qe, pdu.data(), static_cast<int>(pdu.size()), &status, &t);
        // Copies by length and before the buffer is freed, so the text outlives the decoder's
        // scratch buffer.
        text.assign(vbuf_tostring(&t), static_cast<size_t>(vbuf_length(&t)));
        vbuf_freeptr(&t);
    }
    ~Decoded() { mms_destroy(mms); }
};

// Lists the raw header fields the decoder left on the entry, in option order. The bytes are taken
// by length because a field such as the transaction ID ends in a NUL that belongs to the value.
std::vector<std::string> headers(QE *qe) {
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(&qe->oh.options); ++i) {
        auto *o = static_cast<qsp_option_t *>(pbuf_getat(&qe->oh.options, i));
        // Deleted options stay in the list and merely carry a flag, so they have to be filtered
        // out here.
        if (o->key == QSP_KW_HEADER && !(o->flags & QSP_OPTION_DELETED))
            out.emplace_back(vbuf_tostring(&o->vbuf), static_cast<size_t>(vbuf_length(&o->vbuf)));
    }
    return out;
}

// A complete Transaction-ID field: code 0x98, the text "T1" and its closing NUL. Most send
// requests below put it right after the message type, since without it the decoder refuses type
// 0x80.
const std::string kTid = B({0x98}) + "T1" + B({0});

TEST(MmsDecode, FailuresAndTheirTexts) {
    // In the subject case 0x1f announces a long length and 0x2a claims 42 bytes, while only 0xea
    // and 'a' follow. The nine-byte integer and the six-byte uintvar have their bytes present, yet
    // they exceed the widths the decoder takes and end in the same truncation text.
    struct {
        std::string pdu;
        int status;
        const char *text;
    } cases[] = {
        {B({0x8c}), 0x83, "Message too short"},
        {B({0x98, 'x', 0}), 0x83, "Missing initial Message-Type header"},
        {B({0x8c, 0x80}), 0x83, "Header Transaction-ID: missing for message type 128"},
        {B({0x8c, 0x80}) + kTid + B({0x8c, 0x80}), 0x83,
         "Header Message-Type: must be the first field in the message"},
        {B({0x8c, 0x80}) + kTid + B({0x89, 0x01, 0x99}), 0x81, ""},  // bad From token
        // Lying lengths and cut values: the read stops at the PDU's end.
        {B({0x8c, 0x80}) + kTid + B({0x96, 0x1f, 0x2a, 0xea, 'a'}), 0x83, MMS_MSG_TRUNCATED},
        {B({0x8c, 0x80}) + kTid + B({0x97, 0x1f, 0x81, 0x81, 0x81, 0x81, 0x81, 0x01}), 0x83,
         MMS_MSG_TRUNCATED},  // 6-byte uintvar
        {B({0x8c, 0x80}) + kTid + B({0x85, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 0x83,
         MMS_MSG_TRUNCATED},  // long integer over 8 bytes
        {B({0x8c, 0x80, 0x98, 'n', 'o', 'n', 'u', 'l'}), 0x83, MMS_MSG_TRUNCATED},
    };
    for (const auto &k : cases) {
        // The null entry shows that the decoder reports these failures without a place to store
        // options.
        Decoded d(nullptr, k.pdu);
        EXPECT_EQ(d.mms, nullptr) << wapdecode::hex(k.pdu);
        EXPECT_EQ(d.status, k.status) << wapdecode::hex(k.pdu);
        EXPECT_EQ(d.text, k.text) << wapdecode::hex(k.pdu);
    }
}

// Types 0x84 and 0x86 decode without a Transaction-ID, unlike 0x80. A missing version field reads
// as 0x90, which is 1.0 with the major number in the high bits and the short-integer bit set.
TEST(MmsDecode, RetrieveConfWithoutTransactionAndDefaults) {
    Decoded d(nullptr, B({0x8c, 0x84}));
    ASSERT_NE(d.mms, nullptr);
    EXPECT_EQ(d.status, 0x80);
    EXPECT_EQ(d.mms->mmsversion, 0x90);
    Decoded e(nullptr, B({0x8c, 0x86}));
    EXPECT_NE(e.mms, nullptr);
}

TEST(MmsDecode, SendReqFieldsOptionsAndBody) {
    Entry e;
    // Forty characters make the encoded subject one charset byte + 40 + NUL = 42 bytes (0x2a).
    // That is over 30, the most a single length byte can state, so the field needs the 0x1f form.
    std::string subject(40, 's');
    // One part: header length 4, data length 2, then the four header bytes. These are a value
    // length of 3, text/plain (0x83) and the charset parameter 0x81 0x83. The data "hi" follows.
    std::string body = B({0x01, 0x04, 0x02, 0x03, 0x83, 0x81, 0x83}) + "hi";  // one text part
    std::string pdu = B({0x8c, 0x80}) + kTid + B({0x8d, 0x92}) + B({0x89, 0x07, 0x80}) + "+491" +
                      B({0}) +  // wrong length: see below
                      "";
    pdu = B({0x8c, 0x80}) + kTid + B({0x8d, 0x92});
    // The length 6 counts the address-present token 0x80, the four characters of "+491" and the
    // NUL.
    pdu += B({0x89, 0x06, 0x80}) + "+491" + B({0});
    pdu += B({0x89, 0x06, 0x80}) + "+492" + B({0});  // second From is ignored
    // To is written here as a bare text string with neither length nor charset, the other form the
    // decoder has to accept beside the one used for the subject.
    pdu += B({0x97}) + "+4930/TYPE=PLMN" + B({0});
    pdu += B({0x96, 0x1f, 0x2a, 0xea}) + subject + B({0});
    pdu += B({0x8f, 0x82, 0x86, 0x80, 0x90, 0x80, 0x8a, 0x83});  // class auto
    pdu += B({0x88, 0x03, 0x81, 0x01, 0x3c});                    // expiry +60 s, long form
    // Content-Type has to be the last field: whatever follows its value is taken as the body. 0xa3
    // is the multipart/mixed type.
    pdu += B({0x84, 0xa3}) + body;
    Decoded d(e.qe, pdu);
    ASSERT_NE(d.mms, nullptr) << d.text;
    EXPECT_EQ(d.mms->mmsversion, 0x92);
    EXPECT_STREQ(d.mms->from, "+491");
    ASSERT_EQ(pbuf_size(d.mms->to), 1);
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(d.mms->to, 0)), "+4930/TYPE=PLMN");
    EXPECT_EQ(std::string(qe_option_get(e.qe, QSP_KW_SUBJECT)), subject);
    // Wire value 0x82 (high) becomes option value 1. The next test reads 0x80 (low) as 2, so the
    // option does not follow the wire numbering.
    EXPECT_EQ(qe_option_getint(e.qe, QSP_KW_PRIORITY, -1), 1);
    EXPECT_EQ(qe_option_getint(e.qe, QSP_KW_MSGTYPE, -1), 7);
    EXPECT_EQ(qe_option_getint(e.qe, QSP_KW_MSGSUBTYPE, -1), 0x80);
    EXPECT_NEAR(qe_option_getint(e.qe, QSP_KW_VP, 0), 60, 2);
    // Class auto drops the report and the read-reply.
    EXPECT_EQ(d.mms->dlr, 0);
    EXPECT_EQ(qe_option_get(e.qe, QSP_KW_DLR), nullptr);
    auto h = headers(e.qe);
    // Only these three fields stay as raw header options. The others became options or message
    // fields, and the report and read-reply requests (0x86, 0x90) must not reappear here after
    // class auto dropped them.
    std::vector<std::string> want = {kTid, B({0x8a, 0x83}), B({0x84, 0xa3})};
    EXPECT_EQ(h, want);
    int mlen = 0;
    const char *m = qe_option_get2(e.qe, QSP_KW_MESSAGE, &mlen);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m, static_cast<size_t>(mlen)), body);
    // Decoding leaves the body as bytes. The part list is filled by this separate call, so it has
    // to come before parts is read.
    mms_parse_binarybody(d.mms);
    ASSERT_EQ(pbuf_size(d.mms->body->parts), 1);
    auto *part = static_cast<mimepart_t *>(pbuf_getat(d.mms->body->parts, 0));
    EXPECT_STREQ(part->content_type, "text/plain");
    EXPECT_EQ(std::string(vbuf_tostring(&part->body)), "hi");
}

TEST(MmsDecode, ShortRelativeTimeAndUnknownFieldsSkippedWhole) {
    Entry e;
    // The short form of a relative time: length 2, the relative token 0x81, then 30 packed into
    // one byte as 0x80 | 30 = 0x9e.
    std::string pdu = B({0x8c, 0x80}) + kTid + B({0x87, 0x02, 0x81, 0x80 | 30});
    pdu += B({0xb0, 0x03, 1, 2, 3});         // unknown code with a value length
    pdu += "X-App" + B({0}) + "v" + B({0});  // application header
    // A known field placed after the two unknown ones. If either skip ended a byte early or late,
    // this priority would be misread and the check for 2 below would fail.
    pdu += B({0x8f, 0x80});
    // Taken before decoding, so the delivery time can only come out at or slightly after now + 30.
    // The tolerance of 2 covers a second passing in between.
    int64_t now = xgetsecs2("test");
    Decoded d(e.qe, pdu);
    ASSERT_NE(d.mms, nullptr) << d.text;
    EXPECT_NEAR(qe_option_gettime(e.qe, QSP_KW_DELTIME, 0), now + 30, 2);
    EXPECT_EQ(qe_option_getint(e.qe, QSP_KW_PRIORITY, -1), 2);
}

// Cuts the PDU at each length from 0 to the full size. A cut between two fields may still be a
// valid shorter message, so success is allowed. What must not happen is a null message together
// with the OK status 0x80.
TEST(MmsDecode, EveryCutOfAPduFailsCleanly) {
    std::string pdu = B({0x8c, 0x80}) + kTid + B({0x89, 0x06, 0x80}) + "+491" + B({0});
    pdu += B({0x96, 0x05, 0xea, 'a', 'b', 'c', 0}) + B({0x88, 0x03, 0x81, 0x01, 0x3c});
    // The long length 0x10 covers the type 0xb3, the start parameter 0x8a with "<s.smil>" and NUL,
    // and the type parameter 0x89 with "app" and NUL: 1 + 1 + 9 + 1 + 4 = 16 bytes. Cuts therefore
    // also fall inside nested parameters.
    pdu += B({0x84, 0x1f, 0x10, 0xb3, 0x8a}) + "<s.smil>" + B({0});
    pdu += B({0x89}) + "app" + B({0});
    for (size_t n = 0; n <= pdu.size(); ++n) {
        Entry e;
        // substr makes a separate string of n bytes, so the decoder cannot pick up the rest of the
        // PDU by reading on.
        Decoded d(e.qe, pdu.substr(0, n));
        if (d.mms == nullptr) {
            EXPECT_NE(d.status, 0x80);
        }
    }
}

TEST(MmsBody, PartsLengthsAndHostileCounts) {
    // 130 parts, count as the two-byte uintvar 0x81 0x02.
    vbuf_t body;
    vbuf_init0(&body);
    wap_encode_uintvar_integer(&body, 130);
    // Guards the premise of the test: 130 is 1 * 128 + 2, the first range where the count no
    // longer fits into one byte.
    ASSERT_EQ(vbuf_length(&body), 2);
    for (int i = 0; i < 130; ++i) mms_append_part(&body, "x", 1, "p.txt", "text/plain");
    mms_t *mms = mms_create();
    vbuf_appendbuf(&mms->body->body, &body);
    mms_parse_binarybody(mms);
    ASSERT_EQ(pbuf_size(mms->body->parts), 130);
    auto *p0 = static_cast<mimepart_t *>(pbuf_getat(mms->body->parts, 0));
    EXPECT_STREQ(p0->name, "p.txt");
    mms_destroy(mms);
    // A count that lies, and a part length past the data: what was read stays.
    const std::string parts = B({0x01, 0x01, 0x83, 'a'}) + B({0x01, 0x7f, 0x83, 'b'});
    // The count says 5 but two parts follow. The first is whole: one header byte, one data byte
    // 'a'. The second claims 0x7f = 127 data bytes and has one, so reading stops there and returns
    // 1, the number of parts kept.
    std::string lying = B({0x05}) + parts;
    mms = mms_create();
    vbuf_append2(&mms->body->body, lying.data(), static_cast<int>(lying.size()));
    EXPECT_EQ(mms_parse_binarybody(mms), 1);
    EXPECT_EQ(pbuf_size(mms->body->parts), 1);
    mms_destroy(mms);
    // A count past the MIME parser's part limit is refused whole.
    lying = B({0x8f, 0xff, 0xff, 0x7f}) + parts;
    mms = mms_create();
    vbuf_append2(&mms->body->body, lying.data(), static_cast<int>(lying.size()));
    // The uintvar 0x8f 0xff 0xff 0x7f is 2^25 - 1 = 33554431. The two results differ on purpose: a
    // short list returns the parts read so far, a count over the limit returns -1 and adds none.
    EXPECT_EQ(mms_parse_binarybody(mms), -1);
    EXPECT_EQ(pbuf_size(mms->body->parts), 0);
    mms_destroy(mms);
    vbuf_freeptr(&body);
}

// Empty parts cost two bytes each: a body may claim as many parts as the
// MIME parser takes and no more, whether it is read for sending or arrives
// in an m-send-req.
TEST(MmsBody, PartLimitOfTheMimeParser) {
    // The limit itself, the first value over it, and one far beyond, so that an off-by-one in the
    // comparison shows.
    for (int n : {MIME_MAX_PARTS, MIME_MAX_PARTS + 1, 500000}) {
        SCOPED_TRACE(n);
        vbuf_t count;
        vbuf_init0(&count);
        wap_encode_uintvar_integer(&count, static_cast<uint32_t>(n));
        // n empty parts: no headers, no data.
        const std::string bytes =
            std::string(vbuf_tostring(&count), static_cast<size_t>(vbuf_length(&count))) +
            std::string(2 * static_cast<size_t>(n), '\0');
        vbuf_freeptr(&count);
        // This function reports the claimed count even above the limit. Refusing it is left to the
        // parser and the decoder checked below.
        EXPECT_EQ(mms_binarybody_parts(bytes.data(), static_cast<int>(bytes.size())), n);
        const bool within = n <= MIME_MAX_PARTS;
        mms_t *mms = mms_create();
        vbuf_append2(&mms->body->body, bytes.data(), static_cast<int>(bytes.size()));
        EXPECT_EQ(mms_parse_binarybody(mms), within ? n : -1);
        EXPECT_EQ(pbuf_size(mms->body->parts), within ? n : 0);
        mms_destroy(mms);

        Entry e;
        // The same bytes as the body of a send request. Here the decoder itself has to count the
        // parts, since mms_parse_binarybody is not called.
        Decoded d(e.qe, B({0x8c, 0x80}) + kTid + B({0x84, 0xa3}) + bytes);
        if (within) {
            ASSERT_NE(d.mms, nullptr);
            EXPECT_EQ(d.status, MMS_STATUS_OK);
        } else {
            EXPECT_EQ(d.mms, nullptr);
            EXPECT_EQ(d.status, MMS_STATUS_CORRUPT);
            EXPECT_EQ(d.text, MMS_MSG_TOOMANYPARTS);
        }
    }
    // A body that is not multipart is no part list, whatever its bytes.
    Entry e;
    // The body bytes are the oversized count from the test above, but type 0x83 is text/plain, so
    // they are plain data and the limit must not apply.
    Decoded d(e.qe, B({0x8c, 0x80}) + kTid + B({0x84, 0x83}) + B({0x8f, 0xff, 0xff, 0x7f}));
    EXPECT_NE(d.mms, nullptr);
}

TEST(MmsBody, ContentTypeCodeAbove0x36) {
    mimepart_t *part =
        mimepart_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // 0xb7 is code 0x37 with the short-integer bit set, the first value past 0x36. A lookup
    // without a bound would read behind its table.
    const unsigned char b[] = {0xb7};
    EXPECT_EQ(mms_parse_contenttype(b, 1, part), -1);
    mimemail_freepart(part);
    Entry e;
    Decoded d(e.qe, B({0x8c, 0x84, 0x84, 0xb7, 'x'}));
    ASSERT_NE(d.mms, nullptr);
    // The unknown type does not fail the PDU. It leaves a single header option with an empty
    // value, which code reading these options has to expect.
    EXPECT_EQ(headers(e.qe), std::vector<std::string>{""});
}

// A bare number gets "/TYPE=PLMN" appended, while mail addresses and addresses that already name a
// type stay as they are.
TEST(MmsAddress, EncodedAddresses) {
    struct {
        const char *in, *out;
    } cases[] = {{"+4930/TYPE=PLMN", "+4930/TYPE=PLMN"},
                 {"a@example.com", "a@example.com"},
                 {"4930", "4930/TYPE=PLMN"},
                 {"10.0.0.1/TYPE=IPV4", "10.0.0.1/TYPE=IPV4"}};
    for (const auto &k : cases) {
        vbuf_t vb;
        vbuf_init0(&vb);
        mms_encode_address(&vb, MMS_FN_TO, k.in);
        // The length counts the text plus two: the charset byte 0x84 and the NUL. "4930/TYPE=PLMN"
        // has 14 characters and gives 16. One length byte is enough because the longest case
        // reaches 20, below the limit of 30.
        std::string want = B({0x97, static_cast<int>(strlen(k.out)) + 2, 0x84}) + k.out + B({0});
        EXPECT_EQ(std::string(vbuf_tostring(&vb), static_cast<size_t>(vbuf_length(&vb))), want)
            << k.in;
        vbuf_freeptr(&vb);
    }
}

// Encodes the options of an entry into a PDU and returns it as a string. The result is copied by
// length, since text fields inside the PDU end in NUL bytes.
std::string encode(QE *qe, const char *src, const char *dst) {
    vbuf_t out, s, d;
    vbuf_init0(&out);
    vbuf_init0(&s);
    vbuf_init0(&d);
    vbuf_append(&s, src);
    vbuf_append(&d, dst);
    mms_encode(&out, nullptr, qe, nullptr, &s, &d);
    std::string r(vbuf_tostring(&out), static_cast<size_t>(vbuf_length(&out)));
    vbuf_freeptr(&out);
    vbuf_freeptr(&s);
    vbuf_freeptr(&d);
    return r;
}

TEST(MmsEncode, NotificationDefaultsAndContentType) {
    Entry n;
    qe_option_replaceint(n.qe, QSP_KW_MSGSUBTYPE, 0x82);
    std::string pdu = encode(n.qe, "", "");
    // The default expiry is relative: length 5, token 0x81, then a three-byte integer 0x093a80 =
    // 604800 seconds, or seven days.
    EXPECT_NE(pdu.find(B({0x88, 0x05, 0x81, 0x03, 0x09, 0x3a, 0x80})), std::string::npos);
    EXPECT_NE(pdu.find(B({0x8e, 0x01, 0xff})), std::string::npos) << wapdecode::hex(pdu);
    Entry s;
    // A body of one zero byte is a multipart with no parts. The explicit length is needed because
    // as a C string it would be empty.
    qe_option_replace2(s.qe, QSP_KW_MESSAGE, "\x00", 1);
    pdu = encode(s.qe, "+491", "+492");
    EXPECT_EQ(pdu.substr(pdu.size() - 3), B({0x84, 0xa3, 0x00}));
}

TEST(MmsEncode, RoundTripKeepsOptionsAndTsharkReadsEveryPdu) {
    std::vector<std::string> pdus;
    // The same options are set for each type, although not every type carries them. The checks
    // after decoding therefore depend on the type.
    for (int type : {0x80, 0x81, 0x82, 0x83, 0x84, 0x86}) {
        Entry e;
        qe_option_replaceint(e.qe, QSP_KW_MSGSUBTYPE, type);
        qe_option_replace(e.qe, QSP_KW_SUBJECT, "hello");
        qe_option_replaceint(e.qe, QSP_KW_PRIORITY, 1);
        qe_option_replaceint(e.qe, QSP_KW_STATUS, 1);
        qe_option_replaceint(e.qe, QSP_KW_VP, 3600);
        // A raw field, code 0x8a with value 0x81. It must pass through the encoder unchanged and
        // come back as messageclass 0x81.
        qe_option_add2(e.qe, QSP_KW_HEADER, "\x8a\x81", 2);
        vbuf_t body;
        vbuf_init0(&body);
        // The part count has to be written first; mms_append_part adds the part itself and leaves
        // the count to the caller.
        wap_encode_uintvar_integer(&body, 1);
        mms_append_part(&body, "hi", 2, "a.txt", "text/plain");
        qe_option_replace_vbuf(e.qe, QSP_KW_MESSAGE, &body);
        vbuf_freeptr(&body);
        std::string pdu = encode(e.qe, "+491", "b@example.com");
        pdus.push_back(pdu);
        // Decoding into a second entry makes sure the values compared below come from the PDU and
        // not from the options set above.
        Entry back;
        Decoded d(back.qe, pdu);
        ASSERT_NE(d.mms, nullptr) << type << " " << d.text << " " << wapdecode::hex(pdu);
        if (type == 0x80 || type == 0x84) {
            EXPECT_STREQ(qe_option_get(back.qe, QSP_KW_SUBJECT), "hello");
            EXPECT_EQ(qe_option_getint(back.qe, QSP_KW_PRIORITY, -1), 1);
            EXPECT_EQ(d.mms->messageclass, 0x81);
            EXPECT_STREQ(d.mms->from, "+491/TYPE=PLMN");
            int a = 0, b = 0;
            qe_option_get2(e.qe, QSP_KW_MESSAGE, &a);
            qe_option_get2(back.qe, QSP_KW_MESSAGE, &b);
            EXPECT_EQ(a, b);
        }
        if (type == 0x80) {
            EXPECT_NEAR(qe_option_getint(back.qe, QSP_KW_VP, 0), 3600, 2);
        }
        if (type == 0x83 || type == 0x86) {
            // The option value 1 travels as a short integer, 0x80 | 1 = 0x81, and the message
            // field keeps the wire form.
            EXPECT_EQ(d.mms->status, 0x81);
        }
    }
    // The skip comes after the round trips, so these are checked even on a machine without tshark.
    if (!wapdecode::have_program("tshark")) GTEST_SKIP() << "tshark missing";
    std::vector<std::string> pushes;
    for (const auto &pdu : pdus) {
        vbuf_t vb;
        vbuf_init0(&vb);
        // A bare PDU does not say what it is. The push header names the MMS content type, which
        // lets tshark choose the dissector whose name is looked for below.
        wsp_buildheader_push(&vb, 1, WSP_CT_APPL_MMS, nullptr, 0, nullptr, 0, nullptr);
        vbuf_append2(&vb, pdu.data(), static_cast<int>(pdu.size()));
        pushes.emplace_back(vbuf_tostring(&vb), static_cast<size_t>(vbuf_length(&vb)));
        vbuf_freeptr(&vb);
    }
    auto packets = wapdecode::tshark(pushes);
    ASSERT_EQ(packets.size(), pushes.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_NE(packets[i].wsp.find("MMS Message Encapsulation"), std::string::npos)
            << packets[i].wsp;
        EXPECT_FALSE(wapdecode::malformed(packets[i])) << packets[i].wsp;
    }
}

// --- MIME -------------------------------------------------------------------

mimemail_t *parse(const std::string &doc, int flags = 0x80, int maxsize = 0) {
    // The document is passed with its length, so NUL bytes do not cut it. A null result means it
    // was refused; otherwise the caller releases it with mimemail_free.
    return mime_parse(doc.c_str(), static_cast<int>(doc.size()), maxsize, flags, nullptr);
}

// An outer related multipart holds an alternative (text and HTML) and an image. The HTML part has
// no name, which matters to the leaf counts. The subject mixes two charsets: E9 in ISO-8859-1 and
// the base64 of C3 A9 in UTF-8 are the same letter.
const char kMail[] =
    "From: a@example.com\r\n"
    "To: b@example.com\r\n"
    "Subject: =?iso-8859-1?q?caf=E9?= =?utf-8?b?w6k=?=\r\n"
    "X-Priority: 1\r\n"
    "X-VORN-Option-ROUTE: r1\r\n"
    "X-VORN-Option-SOURCEADDR: 123\r\n"
    "X-VORN-Option-25: 7\r\n"
    "Content-Type: multipart/related; boundary=\"out\"; type=\"multipart/alternative\"\r\n"
    "\r\n"
    "--out\r\n"
    "Content-Type: multipart/alternative; boundary=in\r\n"
    "\r\n"
    "--in\r\n"
    "Content-Type: text/plain; charset=\"utf-8\"; name=a.txt\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "caf=C3=A9\r\n"
    "--in\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<p>x</p>\r\n"
    "--in--\r\n"
    "--out\r\n"
    "Content-Type: image/gif\r\n"
    "Content-Disposition: attachment; filename=x.gif\r\n"
    "Content-ID: <img1>\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "R0lGODlh\r\n"
    "--out--\r\n";

TEST(MimeParse, NestedMultipartHeadersAndOptions) {
    mimemail_t *m = parse(kMail);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->from, "a@example.com");
    EXPECT_STREQ(m->to, "b@example.com");
    EXPECT_EQ(std::string(vbuf_tostring(&m->subject)), "caf\xc3\xa9 \xc3\xa9");
    EXPECT_EQ(m->priority, 1);
    EXPECT_STREQ(qsp_oh_get(&m->oh, QSP_KW_ROUTE), "r1");
    // Option headers are taken by name (ROUTE) or by number (25 sets MSGTYPE), but the source
    // address is not accepted from a mail header.
    EXPECT_EQ(qsp_oh_get(&m->oh, QSP_KW_SOURCEADDR), nullptr);
    EXPECT_STREQ(qsp_oh_get(&m->oh, QSP_KW_MSGTYPE), "7");
    // m->parts holds just the root part, even for a multipart mail; the real parts hang below it.
    ASSERT_EQ(pbuf_size(m->parts), 1);
    auto *top = static_cast<mimepart_t *>(pbuf_getat(m->parts, 0));
    EXPECT_STREQ(top->content_type, "multipart/related");
    ASSERT_EQ(pbuf_size(top->parts), 2);
    auto *alt = static_cast<mimepart_t *>(pbuf_getat(top->parts, 0));
    EXPECT_STREQ(alt->content_type, "multipart/alternative");
    ASSERT_EQ(pbuf_size(alt->parts), 2);
    auto *text = static_cast<mimepart_t *>(pbuf_getat(alt->parts, 0));
    EXPECT_STREQ(text->name, "a.txt");
    EXPECT_EQ(std::string(vbuf_tostring(&text->body)), "caf\xc3\xa9");
    auto *img = static_cast<mimepart_t *>(pbuf_getat(top->parts, 1));
    EXPECT_STREQ(img->name, "x.gif");
    EXPECT_STREQ(img->id, "<img1>");
    EXPECT_EQ(std::string(vbuf_tostring(&img->body)), "GIF89a");
    // Three leaves, but the HTML part has neither name nor filename, so two are counted.
    EXPECT_EQ(mime_countnamedleafs(m->parts), 2);
    // The stored id keeps its angle brackets, yet the lookup matches without them. The same
    // function also finds parts by name.
    EXPECT_EQ(mime_findpart(m->parts, "img1"), img);
    EXPECT_EQ(mime_findpart(m->parts, "a.txt"), text);
    // UTF-8 text kept as UCS-2 for target 0x80.
    EXPECT_EQ(m->charset, 4);
    // The four characters of the text take two bytes each in UCS-2.
    EXPECT_EQ(vbuf_length(&m->body), 8);
    mimemail_free(m);
}

TEST(MimeParse, TargetsMaxsizeAndUnknownCharset) {
    const std::string doc =
        "Content-Type: text/plain; charset=iso-8859-1\r\n\r\n\xe9t\xe9 abcdefghijkl";
    struct {
        int flag, charset;
        // maxsize limits bytes after conversion, not characters. The text has 16 characters: the
        // one-byte targets keep 10 of them, UCS-2 (target 0x40) keeps 5, and each result is 10
        // bytes long.
        size_t len;
    } cases[] = {{0x10, 1, 10}, {0x20, 3, 10}, {0x40, 4, 10}, {0x80, 3, 10}};
    for (const auto &k : cases) {
        mimemail_t *m = parse(doc, k.flag, 10);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->charset, k.charset) << k.flag;
        EXPECT_EQ(static_cast<size_t>(vbuf_length(&m->body)), k.len) << k.flag;
        mimemail_free(m);
    }
    // An unknown charset refuses the whole document instead of passing its bytes on unconverted.
    EXPECT_EQ(parse("Content-Type: text/plain; charset=klingon\r\n\r\nx"), nullptr);
    // ISO-8859-7 read in its own set: alpha is U+03B1, GSM has it as 0x41? it
    // becomes UTF-8 first, then the Latin-1 row gives the replacement blank.
    mimemail_t *m = parse("Content-Type: text/plain; charset=iso-8859-7\r\n\r\n\xe1", 0x40);
    ASSERT_NE(m, nullptr);
    // UCS-2 is stored with the high byte first, so U+03B1 gives 0x03 then 0xb1.
    EXPECT_EQ(std::string(vbuf_tostring(&m->body), 2), B({0x03, 0xb1}));
    mimemail_free(m);
}

TEST(MimeParse, HostileDocumentsFailOrEndCleanly) {
    std::string deep;
    // Eleven multiparts, each opened inside the one before and none closed, go past the nesting
    // depth the parser accepts.
    for (int i = 0; i < 11; ++i)
        deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
                std::to_string(i) + "\r\n";
    deep += "\r\nx";
    EXPECT_EQ(parse(deep), nullptr);
    std::string many = "Subject: x\r\n";
    // With the subject this makes 1002 header lines, each harmless alone; it is their number that
    // gets the document refused.
    for (int i = 0; i < 1001; ++i) many += "X-A: b\r\n";
    EXPECT_EQ(parse(many + "\r\n"), nullptr);
    EXPECT_EQ(parse("Subject: " + std::string(70000, 'a') + "\r\n\r\n"), nullptr);
    // No closing boundary: the parts read so far stay.
    mimemail_t *m = parse("Content-Type: multipart/mixed; boundary=z\r\n\r\n--z\r\n\r\nabc");
    ASSERT_NE(m, nullptr);
    auto *top = static_cast<mimepart_t *>(pbuf_getat(m->parts, 0));
    ASSERT_EQ(pbuf_size(top->parts), 1);
    mimemail_free(m);
    // A document without header is one text part.
    m = parse("\r\nplain", 0x80);
    ASSERT_NE(m, nullptr);
    // The leading empty line ends a header with no fields, so the text after it is the body.
    EXPECT_EQ(std::string(vbuf_tostring(&m->body)), "plain");
    mimemail_free(m);
}

TEST(MimeWrite, TopMultipartAndReparse) {
    mimemail_t *m = parse(kMail);
    ASSERT_NE(m, nullptr);
    vbuf_t headers, body, boundary;
    vbuf_init0(&headers);
    vbuf_init0(&body);
    vbuf_init0(&boundary);
    vbuf_append(&boundary, "sep");
    // The writer fills headers and body separately and derives its boundaries from the given one:
    // "sep" becomes "sep.1" for the outermost multipart. The null at the end means that no
    // connector's rules apply.
    mimeinfo_t info{0, &headers, &body, &boundary, nullptr};
    mime_encodepart(static_cast<mimepart_t *>(pbuf_getat(m->parts, 0)), &info);
    std::string h = vbuf_tostring(&headers), b = vbuf_tostring(&body);
    EXPECT_NE(h.find("Content-Type: multipart/related; boundary=\"sep.1\""), std::string::npos)
        << h;
    // The closing boundary line is 13 bytes: CRLF, the nine characters "--sep.1--", CRLF.
    EXPECT_EQ(b.substr(b.size() - 13), "\r\n--sep.1--\r\n");
    mimemail_t *again = parse(h + b);
    ASSERT_NE(again, nullptr) << h << b;
    EXPECT_EQ(mime_countnamedleafs(again->parts), 2);
    auto *img = mime_findpart(again->parts, "x.gif");
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(std::string(vbuf_tostring(&img->body)), "GIF89a");
    // The binary MMS body of the tree.
    Entry e;
    // The return value follows the named leaves, so the MMS body has two parts although the mail
    // has three leaves.
    EXPECT_EQ(mms_encodebody(again->parts, e.qe), mime_countnamedleafs(again->parts));
    // Builds qe->mms from what mms_encodebody stored on the entry, so the two calls cannot be
    // swapped.
    mms_createfromqe(e.qe);
    auto *mms = static_cast<mms_t *>(e.qe->mms);
    ASSERT_EQ(pbuf_size(mms->body->parts), 2);
    auto *p1 = static_cast<mimepart_t *>(pbuf_getat(mms->body->parts, 1));
    EXPECT_STREQ(p1->content_type, "image/gif");
    mimemail_free(again);
    mimemail_free(m);
    vbuf_freeptr(&headers);
    vbuf_freeptr(&body);
    vbuf_freeptr(&boundary);
}

}  // namespace

// --- MIME against the npm mail peers (tests/peers/mail) ----------------------

namespace {

// Gives two hex digits per byte, 0x47 as "47". The bytes are read as unsigned because a negative
// char shifted right would index in front of the digit table.
std::string hex_of(const vbuf_t *v) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    const auto *p = reinterpret_cast<const unsigned char *>(vbuf_notnull(v));
    for (int i = 0; i < vbuf_length(v); i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// 300 bytes of every value: a binary attachment.
std::string binary_hex() {
    static const char d[] = "0123456789abcdef";
    std::string s;
    // The values wrap after 255: bytes 0 to 255 are followed by 44 more, 00 to 2b, which makes 600
    // digits. NUL, CR and LF are among them, so a reader that treats the data as text would damage
    // it.
    for (int i = 0; i < 300; i++) {
        s += d[(i & 0xFF) >> 4];
        s += d[i & 15];
    }
    return s;
}

// A nodemailer mail: an alternative of a quoted-printable UTF-8 text and an
// HTML part related to an inline image, a binary attachment, a UTF-8 subject.
std::string nodemailer_mail(bool *ok) {
    return mail_peer(
        "compose.cjs",
        "{\"from\":\"a@example.com\",\"to\":\"b@example.com\",\"subject\":\"Gr\\u00fc\\u00dfe\","
        "\"text\":\"Gr\\u00fc\\u00dfe aus K\\u00f6ln\",\"html\":\"<p>hi<img "
        "src=\\\"cid:img1\\\"></p>\",\"attachments\":[{\"filename\":\"x.gif\",\"hex\":"
        "\"47494638396101000100\",\"cid\":\"img1\"},{\"filename\":\"doc.pdf\",\"hex\":\"" +
            binary_hex() + "\",\"contentType\":\"application/pdf\"}]}",
        ok);
}

}  // namespace

TEST(MimePeers, NodemailerMailsKeepEveryPartsBytes) {
    bool ok = false;
    const std::string doc = nodemailer_mail(&ok);
    REQUIRE_MAIL_PEERS(ok);
    ASSERT_NE(doc.find("multipart/alternative"), std::string::npos) << doc;
    // The flag chooses the target charset of the text. Attachments must come out byte for byte the
    // same under all four.
    for (int flags : {0x10, 0x20, 0x40, 0x80}) {
        SCOPED_TRACE(flags);
        mimemail_t *m = parse(doc, flags);
        ASSERT_NE(m, nullptr) << doc;
        auto *gif = mime_findpart(m->parts, "x.gif");
        auto *pdf = mime_findpart(m->parts, "doc.pdf");
        ASSERT_NE(gif, nullptr);
        ASSERT_NE(pdf, nullptr);
        EXPECT_EQ(hex_of(&gif->body), "47494638396101000100");
        EXPECT_EQ(hex_of(&pdf->body), binary_hex());
        // Just the two attachments have names; the text and HTML bodies do not count.
        EXPECT_EQ(mime_countnamedleafs(m->parts), 2);
        mimemail_free(m);
    }
}

// What each writer's rules give, read back by mailparser: the same parts,
// ids and bytes.
int peer_protocol = 0, peer_subprotocol = 0;

TEST(MimePeers, WritersRulesReadByMailparser) {
    bool ok = false;
    const std::string doc = nodemailer_mail(&ok);
    REQUIRE_MAIL_PEERS(ok);
    const mime_connector_hooks_t saved = mime_connector_hooks;
    // The lambdas capture nothing and read the two globals when called, so a case switches the
    // writer's rules by setting these without installing the hooks again.
    mime_connector_hooks.protocol = [](connectorchild_t *) { return peer_protocol; };
    mime_connector_hooks.subprotocol = [](connectorchild_t *) { return peer_subprotocol; };
    mime_connector_hooks.name = [](connectorchild_t *) { return "peer"; };
    mime_connector_hooks.charcode = [](connectorchild_t *) { return 0; };
    mime_connector_hooks.flags = [](connectorchild_t *) { return 0; };
    // A null in present or absent means the case makes no claim of that kind and the check is
    // skipped.
    struct Case {
        const char *name;
        int protocol, subprotocol;
        const char *present, *absent;
    } cases[] = {
        {"plain", 0, 0, "Content-Disposition: attachment", "Content-Location"},
        {"MM7", MIME_PROTOCOL_MM7, 0, "Content-Location: ", nullptr},
        {"PAP-PPG", MIME_PROTOCOL_PAP, MIME_SUBPROTOCOL_PPG, nullptr, "Content-Disposition"},
        {"CMGPAP", MIME_PROTOCOL_CMGPAP, 0, "Content-Disposition: inline; filename=\"x.gif\"",
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Must be set before mime_encodepart, which asks the hooks for the protocol while it
        // writes.
        peer_protocol = c.protocol;
        peer_subprotocol = c.subprotocol;
        mimemail_t *m = parse(doc, 0x80);
        ASSERT_NE(m, nullptr);
        vbuf_t headers, body, boundary;
        vbuf_init0(&headers);
        vbuf_init0(&body);
        vbuf_init0(&boundary);
        vbuf_append(&boundary, "sep");
        // Any instance will do: the hooks answer for it.
        mimeinfo_t info{0, &headers, &body, &boundary,
                        reinterpret_cast<connectorchild_t *>(&peer_protocol)};
        // The non-null connector passed here is what brings the protocol hooks into play.
        mime_encodepart(static_cast<mimepart_t *>(pbuf_getat(m->parts, 0)), &info);
        // Binary bodies hold NUL bytes: lengths, never C strings.
        const std::string written =
            std::string("From: a@example.com\r\nMIME-Version: 1.0\r\n") +
            std::string(vbuf_notnull(&headers), static_cast<size_t>(vbuf_length(&headers))) +
            "\r\n" + std::string(vbuf_notnull(&body), static_cast<size_t>(vbuf_length(&body)));
        if (c.present != nullptr) {
            EXPECT_NE(written.find(c.present), std::string::npos) << written;
        }
        if (c.absent != nullptr) {
            // The search covers the written mail as a whole, so a header that must be absent may
            // not turn up in a nested part either.
            EXPECT_EQ(written.find(c.absent), std::string::npos) << written;
        }
        const std::string read = mail_peer("parse.cjs", written, &ok);
        EXPECT_NE(read.find("\"name\":\"x.gif\""), std::string::npos) << read << "\n" << written;
        EXPECT_NE(read.find("\"cid\":\"<img1>\""), std::string::npos) << read;
        EXPECT_NE(read.find("\"hex\":\"47494638396101000100\""), std::string::npos) << read;
        // The quotes on both sides make this an exact match: a body with bytes missing or added at
        // either end would not be found.
        EXPECT_NE(read.find("\"hex\":\"" + binary_hex() + "\""), std::string::npos) << read;
        vbuf_freeptr(&headers);
        vbuf_freeptr(&body);
        vbuf_freeptr(&boundary);
        mimemail_free(m);
    }
    // The hooks are shared by the whole process, so the real ones go back in for whatever runs
    // next.
    mime_connector_hooks = saved;
}
