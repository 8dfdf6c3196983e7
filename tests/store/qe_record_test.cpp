// Queue-entry and delivery-report records: golden bytes, how a value ends,
// types kept through a round trip, and every prefix decoded within its bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>
#include <string>

#include "../foundation/buf_fixture.h"
#include "message/qe.h"
#include "core/connector/connector.h"
#include "core/receipt/dlr.h"
#include "store/kwsession.h"
#include "store/qestore.h"
#include "core/route/routing.h"
#include "store/storage.h"
#include "store_fixture.h"

using buftest::Buf;
using buftest::bytes;

namespace {

struct qe_deleter {
    void operator()(QE *q) const { qe_free0(q); }
};
struct dlr_deleter {
    void operator()(dlr_t *d) const { dlr_free(d); }
};
using qe_ptr = std::unique_ptr<QE, qe_deleter>;
using dlr_ptr = std::unique_ptr<dlr_t, dlr_deleter>;

// An exact-sized heap copy, so ASan catches a read past the end.
struct Exact {
    std::unique_ptr<char[]> p;
    int len;
    explicit Exact(const std::string &s)
        : p(new char[s.size() ? s.size() : 1]), len(int(s.size())) {
        memcpy(p.get(), s.data(), s.size());
    }
};

std::string le32(uint32_t v) {
    return bytes({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)});
}
std::string le64(uint64_t v) {
    return le32(uint32_t(v)) + le32(uint32_t(v >> 32));
}
std::string longstr(const std::string &s) {
    return le32(uint32_t(s.size())) + s;
}
std::string shortstr(const std::string &s) {
    return bytes({int(s.size() >> 8), int(s.size() & 0xFF)}) + s;
}

QE *unpack(const std::string &value, std::string *name = nullptr) {
    Exact e(value);
    Buf n;
    QE *qe = qe_db_unpack_qe(e.p.get(), e.len, 1700000000, &n);
    if (name) *name = n.str();
    return qe;
}

// The options a stored entry carries, in the layout's form.
const std::string kGoldenOptions =
    // DESTADDR (8), string "4912345"
    bytes({8, 1}) + longstr("4912345") +
    // DCS (?), here an int through a plain list key: 300 (5-byte key), INT 7
    bytes({0xFF, 0, 0, 1, 0x2C, 0}) + le32(7) +
    // an INT64 option (key 254) of 6 x 10^9
    bytes({254, 3}) + le64(6000000000ULL) +
    // a TIME option (key 150)
    bytes({150, 2}) + le64(1700000123);

TEST(QeRecord, ConnectorNameZeroAndStatusWordFrameTheOptions) {
    std::string name;
    qe_ptr empty(unpack(std::string("A") + bytes({0, 0, 0, 0, 0}), &name));
    ASSERT_TRUE(empty);
    EXPECT_EQ(name, "A");
    EXPECT_EQ(qsp_oh_noptions(&empty->oh), 0);
    EXPECT_EQ(empty->holduntil.tv_sec, 1700000000);

    // The status word must be complete; no 0x00 is no record at all.
    EXPECT_EQ(unpack(std::string("A") + bytes({0, 0, 0})), nullptr);
    EXPECT_EQ(unpack("A"), nullptr);
    EXPECT_EQ(unpack(""), nullptr);
    // An empty connector name is a record.
    qe_ptr anon(unpack(bytes({0, 0, 0, 0, 0}), &name));
    ASSERT_TRUE(anon);
    EXPECT_EQ(name, "");

    qe_ptr full(unpack(std::string("B") + bytes({0, 9, 9, 9, 9}) + kGoldenOptions, &name));
    ASSERT_TRUE(full);
    EXPECT_EQ(name, "B");
    EXPECT_STREQ(qe_option_get(full.get(), QSP_KW_DESTADDR), "4912345");
    EXPECT_EQ(qe_option_getint(full.get(), 300, 0), 7);
    EXPECT_EQ(qe_option_gettype(full.get(), 254), QSP_TYPE_INT64);
    EXPECT_EQ(qe_option_getint64(full.get(), 254, 0), 6000000000LL);
    EXPECT_EQ(qe_option_gettype(full.get(), 150), QSP_TYPE_TIME);
    EXPECT_EQ(qe_option_gettime(full.get(), 150, 0), 1700000123);

    // One option that does not decode rejects the record.
    EXPECT_EQ(unpack(std::string("B") + bytes({0, 0, 0, 0, 0}) + kGoldenOptions + bytes({9, 7, 0})),
              nullptr);
}

TEST(QeRecord, PackWritesEveryOptionButIdAndTheUnpersistedText) {
    qe_ptr qe(qe_create_at(1700000000));
    qe_option_add(qe.get(), QSP_KW_ID, "1000000000000042");
    qe_option_add(qe.get(), QSP_KW_DESTADDR, "4912345");
    qe_option_addint(qe.get(), 300, 7);
    qe_option_addint64(qe.get(), 254, 6000000000LL);
    qe_option_addtime(qe.get(), 150, 1700000123);
    qe_option_add(qe.get(), QSP_KW_MESSAGE_NOT_PERSISTED, "secret");
    Buf b;
    storage_pack_qe(&b, qe.get());
    const std::string packed = b.str();
    EXPECT_EQ(packed.find("1000000000000042"), std::string::npos);
    EXPECT_EQ(packed.find("secret"), std::string::npos);
    for (const std::string &field :
         {bytes({8, 1}) + longstr("4912345"), bytes({0xFF, 0, 0, 1, 0x2C, 0}) + le32(7),
          bytes({254, 3}) + le64(6000000000ULL), bytes({150, 2}) + le64(1700000123)})
        EXPECT_NE(packed.find(field), std::string::npos);

    // What is packed reads back to an entry that packs to the same bytes.
    qe_ptr back(qe_create_at(1700000000));
    ASSERT_EQ(qe_unpack_options(back.get(), b.vb.ptr, b.vb.len), 0);
    Buf again;
    storage_pack_qe(&again, back.get());
    EXPECT_EQ(again.str(), packed);
}

TEST(QeRecord, LastClientReferenceWins) {
    const std::string value = bytes({0, 0, 0, 0, 0}) + bytes({163, 1}) + longstr("first") +
                              bytes({163, 1}) + longstr("second");
    qe_ptr qe(unpack(value));
    ASSERT_TRUE(qe);
    EXPECT_STREQ(qe_option_get(qe.get(), QSP_KW_MESSAGEIDIN), "second");
}

TEST(QeRecord, EveryPrefixDecodesOrFailsWithinItsBytes) {
    const std::string golden = std::string("conn") + bytes({0, 0, 0, 0, 0}) + kGoldenOptions;
    // The frame, then whole options: DESTADDR 13 bytes, then 10 each.
    const std::set<size_t> ends = {9, 22, 32, 42, 52};
    ASSERT_EQ(golden.size(), 52u);
    for (size_t n = 0; n <= golden.size(); ++n) {
        qe_ptr qe(unpack(golden.substr(0, n)));
        EXPECT_EQ(qe != nullptr, ends.count(n) == 1) << n;
    }
}

// ---- delivery-report records --------------------------------------------------

std::string dlr_header() {
    return le32(3) + le32(0x201) + le64(1700000000) + le64(1700262800) + le64(0) +
           le64(1700000005) + le64(1700000060);
}

TEST(DlrRecord, HeaderAloneDecodesOneByteLessFails) {
    const std::string h = dlr_header();
    ASSERT_EQ(h.size(), 48u);
    dlr_ptr d(dlr_create());
    Exact e(h);
    ASSERT_EQ(storage_unpack_dlr(d.get(), e.p.get(), e.len), 0);
    EXPECT_EQ(d->status, 3);
    EXPECT_EQ(d->flags, 0x201);
    EXPECT_EQ(d->created, 1700000000);
    EXPECT_EQ(d->expires, 1700262800);
    EXPECT_EQ(d->submitted, 1700000005);
    EXPECT_EQ(d->donets, 1700000060);
    EXPECT_EQ(d->sourceaddr, nullptr);
    dlr_ptr d2(dlr_create());
    Exact e47(h.substr(0, 47));
    EXPECT_EQ(storage_unpack_dlr(d2.get(), e47.p.get(), e47.len), -1);
}

dlr_t *golden_dlr() {
    dlr_t *d = dlr_create();
    d->status = 3;
    d->flags = 0x201;
    d->created = 1700000000;
    d->expires = 1700262800;
    d->submitted = 1700000005;
    d->donets = 1700000060;
    d->sourceaddr = strdup("SRC");
    d->sourceaddrin.address = vbuf_createbuf("src-in");
    d->sourceaddrin.ton = QSP_ADDRTON_INTERNATIONAL;
    d->sourceaddrin.npi = static_cast<qsp_addrnpi_t>(1);
    d->destaddr = strdup("DST");
    d->keyword = strdup("0042");
    d->connectorname = strdup("A");
    d->delay.tv_sec = 5;
    d->delay.tv_usec = 250000;
    d->parts = pbuf_create(2, 0, nullptr);
    pbuf_append(d->parts, strdup("p1"));
    pbuf_append(d->parts, strdup("p2"));
    d->remoteip = strdup("127.0.0.1");
    qsp_option_add(&d->options, 138, "imsi");
    qsp_option_addint(&d->options, 206, 262);
    qsp_option_add(&d->options, 207, "gone");
    qsp_option_delete(&d->options, 207);
    return d;
}

// The header, then one piece per field.
std::vector<std::string> golden_dlr_pieces() {
    return {dlr_header(),
            bytes({0}) + shortstr("SRC"),
            bytes({1}) + shortstr("src-in"),
            bytes({11}) + le32(QSP_ADDRTON_INTERNATIONAL),
            bytes({12}) + le32(1),
            bytes({2}) + shortstr("DST"),
            bytes({13}) + le32(0),
            bytes({14}) + le32(0),
            bytes({4}) + shortstr("0042"),
            bytes({6}) + shortstr("A"),
            bytes({15}) + le64(5),
            bytes({16}) + le32(250000),
            bytes({17}) + shortstr("p1"),
            bytes({17}) + shortstr("p2"),
            bytes({19}) + shortstr("127.0.0.1"),
            bytes({18, 138, 1}) + longstr("imsi"),
            bytes({18, 206, 0}) + le32(262)};
}

std::string golden_dlr_bytes() {
    std::string all;
    for (const auto &p : golden_dlr_pieces()) all += p;
    return all;
}

TEST(DlrRecord, GoldenLayoutAndRoundTrip) {
    dlr_ptr d(golden_dlr());
    Buf b;
    storage_pack_dlr(&b, d.get());
    EXPECT_EQ(b.str(), golden_dlr_bytes());

    dlr_ptr back(dlr_create());
    ASSERT_EQ(storage_unpack_dlr(back.get(), b.vb.ptr, b.vb.len), 0);
    EXPECT_STREQ(back->sourceaddr, "SRC");
    EXPECT_STREQ(vbuf_tostring(back->sourceaddrin.address), "src-in");
    EXPECT_EQ(back->sourceaddrin.ton, QSP_ADDRTON_INTERNATIONAL);
    EXPECT_EQ(back->sourceaddrin.npi, 1);
    EXPECT_STREQ(back->keyword, "0042");
    EXPECT_EQ(back->delay.tv_sec, 5);
    EXPECT_EQ(back->delay.tv_usec, 250000);
    ASSERT_NE(back->parts, nullptr);
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(back->parts, 1)), "p2");
    EXPECT_STREQ(qsp_oh_get(&back->options, 138), "imsi");
    EXPECT_EQ(qsp_oh_getint(&back->options, 206, 0), 262);
    Buf again;
    storage_pack_dlr(&again, back.get());
    EXPECT_EQ(again.str(), b.str());

    // A key above 21 ends decoding.
    const std::string tail = golden_dlr_bytes() + bytes({22, 1, 2, 3});
    dlr_ptr t(dlr_create());
    Exact et(tail);
    EXPECT_EQ(storage_unpack_dlr(t.get(), et.p.get(), et.len), 0);
}

// Where a message was sent and to whose session come last (keys 20, 21), so a
// reader that stops at keys above 19 still reads everything it knows.
TEST(DlrRecord, SendingConnectorAndUserFollowTheOlderLayout) {
    dlr_ptr d(golden_dlr());
    d->sentconnector = xstrdup("smsc1");
    d->sentuser = xstrdup("alice");
    Buf b;
    storage_pack_dlr(&b, d.get());
    const std::string older = golden_dlr_bytes();
    ASSERT_EQ(b.str().substr(0, older.size()), older);
    EXPECT_EQ(b.str().substr(older.size()),
              bytes({20, 0, 5}) + "smsc1" + bytes({21, 0, 5}) + "alice");
    dlr_ptr back(dlr_create());
    ASSERT_EQ(storage_unpack_dlr(back.get(), b.vb.ptr, b.vb.len), 0);
    EXPECT_STREQ(back->sentconnector, "smsc1");
    EXPECT_STREQ(back->sentuser, "alice");
    EXPECT_STREQ(back->remoteip, d->remoteip);
}

TEST(DlrRecord, EmptyTextsLeaveOnlyTheNumbers) {
    dlr_ptr d(dlr_create());
    d->delay = {0, 0};  // a new record starts with the global report delay
    Buf b;
    storage_pack_dlr(&b, d.get());
    EXPECT_EQ(b.str().substr(48), bytes({11}) + le32(0) + bytes({12}) + le32(0) + bytes({13}) +
                                      le32(0) + bytes({14}) + le32(0) + bytes({15}) + le64(0) +
                                      bytes({16}) + le32(0));
}

class DlrLog : public storetest::StoreFixture {};

TEST_F(DlrLog, OverlongTextIsCutAndTheRecordStaysReadable) {
    dlr_ptr d(dlr_create());
    const std::string big(70000, 'x');
    d->route = strdup(big.c_str());
    d->remoteip = strdup("::1");
    Buf b;
    start_capture(XLOG_WARNING);
    storage_pack_dlr(&b, d.get());
    EXPECT_NE(stop_capture().find("cut to 65535 bytes"), std::string::npos);
    dlr_ptr back(dlr_create());
    ASSERT_EQ(storage_unpack_dlr(back.get(), b.vb.ptr, b.vb.len), 0);
    EXPECT_EQ(strlen(back->route), 65535u);
    EXPECT_STREQ(back->remoteip, "::1");
}

TEST(DlrRecord, EveryPrefixDecodesOrFailsWithinItsBytes) {
    const std::string golden = golden_dlr_bytes();
    std::set<size_t> ends;
    size_t at = 0;
    for (const auto &p : golden_dlr_pieces()) ends.insert(at += p.size());
    for (size_t n = 0; n <= golden.size(); ++n) {
        dlr_ptr d(dlr_create());
        Exact e(golden.substr(0, n));
        // The whole header and then whole fields decode; anything else fails.
        EXPECT_EQ(storage_unpack_dlr(d.get(), e.p.get(), e.len), ends.count(n) ? 0 : -1) << n;
    }
}

// ---- keyword sessions ------------------------------------------------------------

struct kws_deleter {
    void operator()(kwsession_t *k) const { kwsession_free(k); }
};
using kws_ptr = std::unique_ptr<kwsession_t, kws_deleter>;

connector_t *registered(const char *name) {
    connector_init();
    if (connector_t *c = connector_getbyname(name)) return c;
    connector_t *c = connector_create(name);
    connector_add(c);
    return c;
}

std::vector<std::string> golden_kws_pieces() {
    return {le64(1700000300) + le32(300) + le32(1),
            bytes({0}) + longstr("4917"),
            bytes({2}) + longstr("4930"),
            bytes({4}) + longstr("alice"),
            bytes({3}) + longstr("K1"),
            bytes({3}) + longstr("K2"),
            bytes({1, 40, 1}) + longstr("SET-VALUE")};
}

std::string golden_kws() {
    std::string all;
    for (const auto &p : golden_kws_pieces()) all += p;
    return all;
}

class KwSessionRecord : public storetest::StoreFixture {};

TEST_F(KwSessionRecord, GoldenLayoutAndRoundTrip) {
    connector_t *k1 = registered("K1");
    connector_t *k2 = registered("K2");
    kws_ptr s(kwsession_create0());
    s->expires = 1700000300;
    s->lifetime = 300;
    s->destaddr = vbuf_createbuf("4917");
    s->sourceaddr = vbuf_createbuf("4930");
    s->target = routetarget_create();
    s->target->lb = 1;
    vbuf_append(&s->target->username, "alice");
    rle_addout(s->target, "K1", nullptr);
    rle_addout(s->target, "K2", nullptr);
    s->target->options = pbuf_create(2, 0, qsp_option_free_void);
    pbuf_append(s->target->options, qsp_option_create_string(40, "SET-VALUE", 9));
    Buf b;
    storage_pack_kwsession(&b, s.get());
    EXPECT_EQ(b.str(), golden_kws());

    kws_ptr back(storage_unpack_kwsession(b.vb.ptr, b.vb.len));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->expires, 1700000300);
    EXPECT_EQ(back->lifetime, 300);
    EXPECT_EQ(back->target->lb, 1);
    EXPECT_STREQ(vbuf_tostring(back->destaddr), "4917");
    EXPECT_STREQ(vbuf_tostring(back->sourceaddr), "4930");
    EXPECT_STREQ(vbuf_tostring(&back->target->username), "alice");
    ASSERT_NE(back->target->outs, nullptr);
    EXPECT_EQ(pbuf_getat(back->target->outs, 0), k1);
    EXPECT_EQ(pbuf_getat(back->target->outs, 1), k2);
    EXPECT_STREQ(qsp_option_get(static_cast<qsp_option_t *>(pbuf_getat(back->target->options, 0))),
                 "SET-VALUE");
}

TEST_F(KwSessionRecord, HowAValueEnds) {
    registered("K1");
    registered("K2");
    const std::string g = golden_kws();
    EXPECT_EQ(storage_unpack_kwsession(g.data(), 15), nullptr);
    kws_ptr bare(storage_unpack_kwsession(g.data(), 16));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->destaddr, nullptr);
    // A key above 4 ends decoding successfully.
    const std::string more =
        golden_kws_pieces()[0] + bytes({0}) + longstr("4917") + bytes({9}) + longstr("ignored");
    kws_ptr k(storage_unpack_kwsession(more.data(), int(more.size())));
    ASSERT_TRUE(k);
    EXPECT_STREQ(vbuf_tostring(k->destaddr), "4917");
    // A connector that no longer exists is left out with a note.
    const std::string gone = golden_kws_pieces()[0] + bytes({3}) + longstr("nope");
    start_capture(XLOG_WARNING);
    kws_ptr g2(storage_unpack_kwsession(gone.data(), int(gone.size())));
    EXPECT_NE(stop_capture().find("route target connector `nope' not found, ignored"),
              std::string::npos);
    ASSERT_TRUE(g2);
    EXPECT_EQ(g2->target->outs, nullptr);
}

TEST_F(KwSessionRecord, EveryPrefixDecodesOrFailsWithinItsBytes) {
    registered("K1");
    registered("K2");
    const std::string golden = golden_kws();
    std::set<size_t> ends;
    size_t at = 0;
    for (const auto &p : golden_kws_pieces()) ends.insert(at += p.size());
    for (size_t n = 0; n <= golden.size(); ++n) {
        Exact e(golden.substr(0, n));
        kws_ptr k(storage_unpack_kwsession(e.p.get(), e.len));
        // A lone one-byte key at the end cannot be read: decoding ends there.
        const bool ok = ends.count(n) || (n > 16 && ends.count(n - 1));
        EXPECT_EQ(k != nullptr, ok) << n;
    }
}

}  // namespace
