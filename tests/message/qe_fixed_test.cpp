// Queue entries: what holding the fixed options packed can break. A value
// set from the entry's own options (the same option's bytes included), a
// value read from one option kept while others change, removal and
// re-adding of each, a copy of the entry, and what an iteration callback
// changes in an option it is shown.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/queue/qeutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "message/qspoption.h"

namespace {

struct QeDeleter {
    void operator()(QE *qe) const { qe_free0(qe); }
};
using QePtr = std::unique_ptr<QE, QeDeleter>;

QePtr make_qe() {
    return QePtr(qe_create_at2(1700000000, 0));
}

std::string get(const QE *qe, int key) {
    int len = 0;
    const char *p = qe_option_get2(qe, key, &len);
    return p ? std::string(p, static_cast<size_t>(len)) : std::string("<none>");
}

struct seen_t {
    int key;
    bool found = false;
    qsp_state_t state = QSP_STATE_NEW;
    qsp_type_t type = QSP_TYPE_NONE;
};

seen_t seen(QE *qe, int key, int deleted) {
    seen_t s{key};
    qe_foreach_option2(
        qe,
        [](qsp_option_t *o, void *arg) {
            auto *s = static_cast<seen_t *>(arg);
            if (o->key != s->key) return;
            s->found = true;
            s->state = o->state;
            s->type = o->valuetype;
        },
        &s, deleted);
    return s;
}

const int kTextKeys[] = {QSP_KW_SOURCEADDR,     QSP_KW_SOURCESUBADDRESS, QSP_KW_DESTADDR,
                         QSP_KW_MESSAGE,        QSP_KW_USERNAME,         QSP_KW_ROUTE,
                         QSP_KW_CONNECTOR,      QSP_KW_SMSCID,           QSP_KW_ORIGSOURCEADDR,
                         QSP_KW_ORIGDESTADDR,   QSP_KW_CHARGE,           QSP_KW_CHARGE_COST,
                         QSP_KW_CHARGE_RESELLER};
// MSGTYPE is left out: deleting it sets the default type.
const int kNumberKeys[] = {QSP_KW_SOURCEADDRTON,
                           QSP_KW_SOURCEADDRNPI,
                           QSP_KW_DESTADDRTON,
                           QSP_KW_DESTADDRNPI,
                           QSP_KW_VP,
                           QSP_KW_DLR,
                           QSP_KW_MSGCLASS,
                           QSP_KW_CHARCODE,
                           QSP_KW_PRIORITY,
                           QSP_KW_SMSCOP,
                           QSP_KW_MESSAGEMODE,
                           QSP_KW_STATUS,
                           QSP_KW_STARTSECS,
                           QSP_KW_STARTMSECS,
                           QSP_KW_DCS,
                           QSP_KW_QPRIORITY,
                           QSP_KW_PDUSEQMAX};

const std::string kLong(300, 'L');

// A value taken from the entry itself: another option, a part of the same
// option (shorter, so written in place), or a longer one that needs new
// room while its source still has to be read.
TEST(QeFixed, ValueFromTheEntryItself) {
    struct row_t {
        const char *what;
        int from;         // key read
        int offset, len;  // part of its value; len -1: to the end
        int to;           // key set
        std::string want;
    } rows[] = {
        {"text from another text", QSP_KW_DESTADDR, 0, -1, QSP_KW_ORIGDESTADDR, "4917012345"},
        {"text from its own tail", QSP_KW_DESTADDR, 4, -1, QSP_KW_DESTADDR, "012345"},
        {"text from its own head", QSP_KW_DESTADDR, 0, 4, QSP_KW_DESTADDR, "4917"},
        {"text from its own middle", QSP_KW_DESTADDR, 2, 3, QSP_KW_DESTADDR, "170"},
        {"short text grows from the long one", QSP_KW_MESSAGE, 0, -1, QSP_KW_ROUTE, kLong},
        {"long text from a short one", QSP_KW_ROUTE, 0, -1, QSP_KW_MESSAGE, "r1"},
        {"list option from a text", QSP_KW_MESSAGE, 0, 10, QSP_KW_REASON, kLong.substr(0, 10)},
        {"text from a list option", QSP_KW_REASON, 0, -1, QSP_KW_SMSCID, "why not"},
        {"list option from its own tail", QSP_KW_REASON, 4, -1, QSP_KW_REASON, "not"},
        {"list option from its own head", QSP_KW_REASON, 0, 3, QSP_KW_REASON, "why"},
        {"address field from its own head", QSP_KW_REMOTEIP, 0, 3, QSP_KW_REMOTEIP, "127"},
        {"address field from a text", QSP_KW_ROUTE, 0, -1, QSP_KW_XUSERNAME, "r1"},
        {"text id from its own tail", QSP_KW_ID, 2, -1, QSP_KW_ID, "id-text"},
    };
    for (const row_t &r : rows) {
        QePtr qe = make_qe();
        qe_option_add(qe.get(), QSP_KW_DESTADDR, "4917012345");
        qe_option_add(qe.get(), QSP_KW_MESSAGE, kLong.c_str());
        qe_option_add(qe.get(), QSP_KW_ROUTE, "r1");
        qe_option_add(qe.get(), QSP_KW_REASON, "why not");
        qe_option_add(qe.get(), QSP_KW_REMOTEIP, "127.0.0.1");
        qe_option_add(qe.get(), QSP_KW_ID, "a-id-text");
        int len = 0;
        const char *p = qe_option_get2(qe.get(), r.from, &len);
        ASSERT_NE(p, nullptr) << r.what;
        int n = r.len < 0 ? len - r.offset : r.len;
        // A replace first marks the option deleted, then revives it with
        // the value: for a list option, from its own bytes.
        qe_option_replace2(qe.get(), r.to, p + r.offset, n);
        EXPECT_EQ(get(qe.get(), r.to), r.want) << r.what;
        if (r.to != r.from) {
            EXPECT_EQ(get(qe.get(), r.from).size(), static_cast<size_t>(len)) << r.what;
        }
    }
}

// A caller may keep a value read from one option while it changes the
// others (an address while it sets the route and the text).
TEST(QeFixed, ValueKeptWhileOtherOptionsChange) {
    QePtr qe = make_qe();
    qe_option_add(qe.get(), QSP_KW_SOURCEADDR, "4915112345678");
    qe_option_add(qe.get(), QSP_KW_MESSAGE, "short");
    qe_option_add(qe.get(), QSP_KW_REASON, "kept reason");
    const char *src = qe_option_get(qe.get(), QSP_KW_SOURCEADDR);
    const char *text = qe_option_get(qe.get(), QSP_KW_MESSAGE);
    const char *reason = qe_option_get(qe.get(), QSP_KW_REASON);
    for (int k : kTextKeys)
        if (k != QSP_KW_SOURCEADDR && k != QSP_KW_MESSAGE) {
            qe_option_add(qe.get(), k, kLong.c_str());
            qe_option_add(qe.get(), k, "x");
            qe_option_delete(qe.get(), k);
        }
    for (int k : kNumberKeys) qe_option_replaceint(qe.get(), k, 9);
    for (int i = 0; i < 40; i++) qe_option_add(qe.get(), QSP_KW_SMPPOPTION, kLong.c_str());
    qe_option_add(qe.get(), QSP_KW_UDH, "\x05\x00\x03\x01\x02\x01");
    EXPECT_STREQ(src, "4915112345678");
    EXPECT_STREQ(reason, "kept reason");
    // A new value of the same length or shorter is written where the old
    // one was; only growth moves it.
    qe_option_add(qe.get(), QSP_KW_MESSAGE, "tiny");
    EXPECT_EQ(qe_option_get(qe.get(), QSP_KW_MESSAGE), text);
    EXPECT_STREQ(text, "tiny");
}

TEST(QeFixed, EveryFixedOptionRemovedAndAddedAgain) {
    for (int k : kTextKeys) {
        QePtr qe = make_qe();
        qe_option_add(qe.get(), k, kLong.c_str());
        qe_foreach_option(
            qe.get(), [](qsp_option_t *o, void *) { o->state = QSP_STATE_SAVED; }, nullptr);
        qe_option_delete(qe.get(), k);
        EXPECT_EQ(get(qe.get(), k), "<none>") << k;
        EXPECT_TRUE(seen(qe.get(), k, 1).found) << k;
        EXPECT_FALSE(seen(qe.get(), k, 0).found) << k;
        // The same value again leaves a stored option as stored.
        qe_option_add(qe.get(), k, kLong.c_str());
        EXPECT_EQ(get(qe.get(), k), kLong) << k;
        EXPECT_EQ(seen(qe.get(), k, 0).state, QSP_STATE_SAVED) << k;
        qe_option_delete(qe.get(), k);
        qe_option_add(qe.get(), k, "");
        EXPECT_EQ(get(qe.get(), k), "") << k;  // present and empty
        EXPECT_EQ(seen(qe.get(), k, 0).state, QSP_STATE_UPDATED) << k;
        EXPECT_FALSE(seen(qe.get(), k, 1).found) << k;
    }
    for (int k : kNumberKeys) {
        QePtr qe = make_qe();
        qe_option_addint(qe.get(), k, 41);
        qe_foreach_option(
            qe.get(), [](qsp_option_t *o, void *) { o->state = QSP_STATE_SAVED; }, nullptr);
        qe_option_delete(qe.get(), k);
        EXPECT_EQ(qe_option_getint(qe.get(), k, -5), k == QSP_KW_MESSAGEMODE ? -1 : -5) << k;
        EXPECT_EQ(qe_option_gettype(qe.get(), k), QSP_TYPE_INT) << k;
        qe_option_addint(qe.get(), k, 41);
        EXPECT_EQ(qe_option_getint(qe.get(), k, -5), 41) << k;
        qe_option_add(qe.get(), k, "42");
        EXPECT_EQ(qe_option_getint(qe.get(), k, -5), 42) << k;
        EXPECT_EQ(qe_option_getint64(qe.get(), k, -5), 42) << k;
    }
}

TEST(QeFixed, CopyIsIndependentOfItsSource) {
    QE *src = qe_create_at2(1700000000, 0);
    qe_option_add(src, QSP_KW_SOURCEADDR, "4915112345678");
    qe_option_add(src, QSP_KW_MESSAGE, kLong.c_str());
    qe_option_add(src, QSP_KW_CHARGE, "");
    qe_option_addint(src, QSP_KW_DCS, 8);
    qe_option_add(src, QSP_KW_ROUTE, "gone");
    qe_option_delete(src, QSP_KW_ROUTE);
    QE *copy = qe_duplicate(src);
    ASSERT_NE(copy, nullptr);
    // Writing over the copy's texts in place or growing them leaves the
    // source alone, and the source may go first.
    qe_option_add(copy, QSP_KW_SOURCEADDR, "49");
    qe_option_add(copy, QSP_KW_MESSAGE, (kLong + kLong).c_str());
    qe_option_addint(copy, QSP_KW_DCS, 0);
    EXPECT_EQ(get(src, QSP_KW_SOURCEADDR), "4915112345678");
    EXPECT_EQ(get(src, QSP_KW_MESSAGE), kLong);
    EXPECT_EQ(qe_option_getint(src, QSP_KW_DCS, -1), 8);
    qe_free2(src, 0);
    EXPECT_EQ(get(copy, QSP_KW_SOURCEADDR), "49");
    EXPECT_EQ(get(copy, QSP_KW_MESSAGE), kLong + kLong);
    EXPECT_EQ(get(copy, QSP_KW_CHARGE), "");
    // As before: a copy's fixed options are new, a deleted one comes back.
    EXPECT_EQ(seen(copy, QSP_KW_CHARGE, 0).state, QSP_STATE_NEW);
    EXPECT_EQ(get(copy, QSP_KW_ROUTE), "gone");
    qe_free2(copy, 0);
}

// An iteration shows each fixed option as a qsp_option_t of the moment;
// what the callback changes in it is the entry's.
TEST(QeFixed, CallbackChangesReachTheEntry) {
    QePtr qe = make_qe();
    qe_option_add(qe.get(), QSP_KW_SOURCEADDR, "4915112345678");
    qe_option_add(qe.get(), QSP_KW_DESTADDR, "4917");
    qe_option_add(qe.get(), QSP_KW_ROUTE, "r");
    qe_option_addint(qe.get(), QSP_KW_DCS, 8);
    qe_foreach_option(
        qe.get(),
        [](qsp_option_t *o, void *) {
            switch (o->key) {
                case QSP_KW_SOURCEADDR:
                    qsp_option_setstring(o, "49", 2);  // shorter, in the lent bytes
                    break;
                case QSP_KW_DESTADDR:
                    qsp_option_setstring(o, kLong.data(), static_cast<int>(kLong.size()));
                    break;
                case QSP_KW_ROUTE:
                    qsp_option_setdeleted(o, 1);
                    break;
                case QSP_KW_DCS:
                    qsp_option_setint(o, 4);
                    o->state = QSP_STATE_SAVED;
                    break;
                case QSP_KW_STATUS:
                    o->valuetype = QSP_TYPE_NONE;
                    break;
                default:
                    break;
            }
        },
        nullptr);
    EXPECT_EQ(get(qe.get(), QSP_KW_SOURCEADDR), "49");
    EXPECT_EQ(get(qe.get(), QSP_KW_DESTADDR), kLong);
    EXPECT_EQ(get(qe.get(), QSP_KW_ROUTE), "<none>");
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_DCS, -1), 4);
    EXPECT_EQ(seen(qe.get(), QSP_KW_DCS, 0).state, QSP_STATE_SAVED);
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_STATUS, -1), -1);
    EXPECT_EQ(seen(qe.get(), QSP_KW_STATUS, 0).type, QSP_TYPE_NONE);
}

// The texts most entries lack have their room made when the first of them
// gets a value: each at the lengths around a short text's room, kept where
// it is while the others are set, copied, cleared and freed with the entry,
// a copy's own. REMOTEIP and XUSERNAME read as missing while empty.
TEST(QeFixed, RareTextsAtTheirLengthsCopiedAndCleared) {
    const int rare[] = {QSP_KW_SOURCESUBADDRESS, QSP_KW_ORIGSOURCEADDR, QSP_KW_ORIGDESTADDR,
                        QSP_KW_CHARGE,           QSP_KW_CHARGE_COST,    QSP_KW_CHARGE_RESELLER,
                        QSP_KW_REMOTEIP,         QSP_KW_XUSERNAME};
    auto plain = [](int k) { return k == QSP_KW_REMOTEIP || k == QSP_KW_XUSERNAME; };
    {
        // Common texts and empty plain ones make no room for the rare ones.
        QePtr qe = make_qe();
        qe_option_add(qe.get(), QSP_KW_SOURCEADDR, "4915112345678");
        qe_option_add(qe.get(), QSP_KW_REMOTEIP, "");
        qe_option_add(qe.get(), QSP_KW_XUSERNAME, "");
        qe_option_delete(qe.get(), QSP_KW_CHARGE);
        EXPECT_EQ(get(qe.get(), QSP_KW_REMOTEIP), "<none>");
        EXPECT_EQ(qe->rare_text, nullptr);
    }
    for (int k : rare)
        for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{300}}) {
            const std::string v(n, 'v');
            QE *src = qe_create_at2(1700000000, 0);
            qe_option_add(src, k, v.c_str());
            std::string want = n == 0 && plain(k) ? "<none>" : v;
            ASSERT_EQ(get(src, k), want) << k << " " << n;
            const char *p = qe_option_get(src, k);
            for (int o : rare)
                if (o != k) qe_option_add(src, o, kLong.c_str());
            EXPECT_EQ(qe_option_get(src, k), p) << k << " " << n;
            EXPECT_EQ(get(src, k), want) << k << " " << n;

            QE *copy = qe_duplicate(src);
            ASSERT_NE(copy, nullptr);
            for (int o : rare) EXPECT_EQ(get(copy, o), get(src, o)) << k << " " << n << " " << o;
            for (int o : rare) qe_option_replace(copy, o, "c");
            for (int o : rare) EXPECT_EQ(get(src, o), o == k ? want : kLong) << k << " " << n;
            qe_free2(src, 0);
            for (int o : rare) EXPECT_EQ(get(copy, o), "c") << k << " " << n << " " << o;

            qe_clear(copy);
            for (int o : rare) EXPECT_EQ(get(copy, o), plain(o) ? "<none>" : "") << k << " " << o;
            qe_option_add(copy, k, v.c_str());
            EXPECT_EQ(get(copy, k), want) << k << " " << n;
            qe_free2(copy, 0);
        }
}

}  // namespace
