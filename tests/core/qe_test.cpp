// Queue entries: keyed access through the dispatch table, iteration order,
// queue order, header updates, release and the XML form.
#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../foundation/log_fixture.h"
#include "message/qe.h"
#include "message/udh.h"
#include "foundation/strutil.h"
#include "foundation/timeutil.h"

namespace {

// Lets the smart pointer release an entry through qe_free0, also when a failed ASSERT leaves the
// test early.
struct QeDeleter {
    void operator()(QE *qe) const { qe_free0(qe); }
};
using QePtr = std::unique_ptr<QE, QeDeleter>;

// The arguments are the hold-until time. A fixed default keeps tests independent of the clock; the
// caller owns the entry.
QePtr make_qe(time_t secs = 1000, long usecs = 0) {
    return QePtr(qe_create_at2(secs, usecs));
}

std::string get(const QE *qe, int key) {
    int len = 0;
    const char *p = qe_option_get2(qe, key, &len);
    return p ? std::string(p, static_cast<size_t>(len)) : std::string("<none>");
}

// Iteration callback; arg must point to a std::vector<int>, to which the key is appended in
// visiting order.
void collect_key(qsp_option_t *o, void *arg) {
    static_cast<std::vector<int> *>(arg)->push_back(o->key);
}

// With deleted 0 the iteration reports live items, with 1 the deleted or valueless ones.
std::vector<int> keys_of(QE *qe, int deleted) {
    std::vector<int> keys;
    qe_foreach_option2(qe, collect_key, &keys, deleted);
    return keys;
}

bool has_key(QE *qe, int key, int deleted) {
    std::vector<int> keys = keys_of(qe, deleted);
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The state of the live option with the key, as iteration shows it.
qsp_state_t state_of(QE *qe, int key) {
    // Carries the wanted key in and the state out through the single void pointer, since a lambda
    // passed as a plain function pointer cannot capture anything.
    struct find_t {
        int key;
        qsp_state_t state;
    } f{key, static_cast<qsp_state_t>(0)};
    qe_foreach_option(
        qe,
        [](qsp_option_t *o, void *arg) {
            auto *f = static_cast<find_t *>(arg);
            // There is no early exit, so with several options of one key the last one visited
            // wins; without a match the state stays 0.
            if (o->key == f->key) f->state = o->state;
        },
        &f);
    return f.state;
}

// The fallback -9 differs from each default, so reading -9 proves that the entry had nothing of
// its own to return. INSTANCE and DELTIME give their own -1 instead, while ENDMSECS, ENDSECS and
// DESTPORT pass the fallback through.
TEST(Qe, Defaults) {
    QePtr qe = make_qe();
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_MSGTYPE, -9), 1);
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_STATUS, -9), 8);
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_QPRIORITY, -9), 3);
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_PRIORITY, -9), 0);
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_MESSAGEMODE, -9), -1);
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_INSTANCE, -9), -1);
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_DELTIME, -9), -1);
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_ENDMSECS, -9), -9);
    EXPECT_EQ(qe_option_gettime(qe.get(), QSP_KW_ENDSECS, -9), -9);
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_MESSAGELEN, -9), 0);
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_DESTPORT, -9), -9);
    // The id accessor gives "" for an unset id, whereas keyed access below reports the same id as
    // missing.
    EXPECT_STREQ(qe_id_s(qe.get()), "");
    EXPECT_EQ(qe_id_i(qe.get()), 0);
    EXPECT_EQ(get(qe.get(), QSP_KW_SOURCEADDR), "<none>");
    EXPECT_EQ(get(qe.get(), QSP_KW_ID), "<none>");
    EXPECT_EQ(qe->holduntil.tv_sec, 1000);
    EXPECT_EQ(state_of(qe.get(), QSP_KW_MSGTYPE), QSP_STATE_NEW);
    EXPECT_NE(qe->lock, nullptr);
    // The five defaults are the only live items.
    EXPECT_EQ(keys_of(qe.get(), 0), (std::vector<int>{25, 61, 118}));
    // Missing entries are neutral.
    EXPECT_EQ(qe_option_getint(nullptr, 25, -4), -4);
    EXPECT_EQ(qe_option_get(nullptr, 8), nullptr);
    EXPECT_STREQ(qe_id_s(nullptr), "");
    // Adding to or freeing a null entry must simply do nothing.
    qe_option_add(nullptr, 8, "x");
    qe_free0(nullptr);
}

TEST(Qe, CreateUsesTheSystemClockWithoutOffset) {
    // Hold-until times are compared with the system clock, so a configured
    // TIME_OFFSET must not shift them (the suite also runs with one).
    QePtr qe(qe_create());
    time_t now = time(nullptr);
    // The two seconds allow for the clock moving on between creating the entry and calling time().
    EXPECT_LE(labs(static_cast<long>(qe->holduntil.tv_sec - now)), 2);
    struct timeval tv = {1234, 567};
    QePtr q2(qe_create_at_timeval(&tv));
    EXPECT_EQ(q2->holduntil.tv_sec, 1234);
    EXPECT_EQ(q2->holduntil.tv_usec, 567);
}

TEST(Qe, HeaderFieldsCreateTheHeader) {
    QePtr qe = make_qe();
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_DESTPORT, -5), -5);
    // There is no header until the first header field is stored; this add creates it.
    qe_option_add(qe.get(), QSP_KW_DESTPORT, "1234");
    ASSERT_NE(qe->udh, nullptr);
    EXPECT_EQ(qe->udh->destport, 1234);
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_DESTPORT, -5), 1234);
    // With a header present, an unset field reads as the header's own -1. Before the header
    // existed, the same kind of read returned the fallback -5.
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_SOURCEPORT, -5), -1);
    EXPECT_EQ(qe_option_get(qe.get(), QSP_KW_DESTPORT), nullptr);  // not in oh
    qe_option_addint(qe.get(), QSP_KW_CONCATSMSREF, 7);
    qe_option_addint(qe.get(), QSP_KW_CONCATSMSMAX, 2);
    qe_option_addint(qe.get(), QSP_KW_CONCATSMSSEQ, 1);
    EXPECT_EQ(qe->udh->concatref, 7);
    // Deleting leaves the field unset (-1), not port 0.
    for (int key :
         {QSP_KW_DESTPORT, QSP_KW_CONCATSMSREF, QSP_KW_CONCATSMSMAX, QSP_KW_CONCATSMSSEQ}) {
        qe_option_delete(qe.get(), key);
        EXPECT_EQ(qe_option_getint(qe.get(), key, -5), -1) << key;
    }
    // An empty text deletes too.
    qe_option_add(qe.get(), QSP_KW_SOURCEPORT, "99");
    qe_option_add(qe.get(), QSP_KW_SOURCEPORT, "");
    EXPECT_EQ(qe->udh->sourceport, -1);
    // Header fields are kept in qe->udh alone, so adding and deleting them leaves nothing behind
    // in oh.
    EXPECT_EQ(qsp_oh_noptions(&qe->oh), 0);
}

// Tests that check log lines use this fixture in place of the plain Qe suite.
class QeLog : public logtest::LogFixture {};

// The message length is derived from the message, so each of the four ways to set it must log a
// warning and change nothing.
TEST_F(QeLog, MessageLenIsRefusedWithTheWarning) {
    QePtr qe = make_qe();
    qe_option_add(qe.get(), QSP_KW_ID, "4711");
    qe_option_add(qe.get(), QSP_KW_MESSAGE, "hello");
    // Capturing starts after the id and message are stored, so the list holds only what the
    // refused calls log.
    log_capture();
    qe_option_add(qe.get(), QSP_KW_MESSAGELEN, "5");
    qe_option_addint(qe.get(), QSP_KW_MESSAGELEN, 9);
    qe_option_replaceint(qe.get(), QSP_KW_MESSAGELEN, 9);
    // Nothing here frees the created option, so the entry has to dispose of it even though it
    // refuses the value.
    qe_option_add0(qe.get(), qsp_option_create_int(QSP_KW_MESSAGELEN, 3));
    pbuf_t *lines = log_get_captured();
    ASSERT_NE(lines, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < pbuf_size(lines); i++)
        got.push_back(static_cast<char *>(pbuf_getat(lines, i)));
    pbuf_free(lines);
    EXPECT_STREQ(qe_msg::MESSAGELEN, "%s: Trying to set message len to %d on message %s\n");
    // The line at index 2 comes from qe_option_replaceint; it is counted here, but its text is not
    // compared.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "qe_option_add2: Trying to set message len to 5 on message 4711\n");
    EXPECT_EQ(got[1], "qe_option_addint: Trying to set message len to 9 on message 4711\n");
    EXPECT_EQ(got[3], "qe_option_add0: Trying to set message len to 3 on message 4711\n");
    // Still the length of "hello"; none of the attempted values 5, 9 and 3 was stored, as the
    // empty oh confirms.
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_MESSAGELEN, -1), 5);
    EXPECT_EQ(qsp_oh_noptions(&qe->oh), 0);
}

// A leading number is taken and the rest ignored, so "5abc" gives 5. Only a 0x prefix means
// hexadecimal: "010" is 10, not octal 8, and "0x" is the digit 0 followed by a stray x. A text
// with no leading number deletes the value.
TEST(Qe, IntegerTexts) {
    struct {
        const char *text;
        int want;  // -99: left deleted, reads the default
    } rows[] = {
        {"", -99}, {"x", -99}, {"0x3", 3}, {"3", 3},    {"08", 8},    {"010", 10},
        {" 7", 7}, {"-2", -2}, {"0x", 0},  {"5abc", 5}, {"0X1f", 31}, {"+4", 4},
    };
    for (auto &r : rows) {
        // Each row needs a fresh entry: it starts with the default status 8, so a row that deletes
        // must remove a value that is really there.
        QePtr qe = make_qe();
        qe_option_add(qe.get(), QSP_KW_STATUS, r.text);
        EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_STATUS, -99), r.want) << r.text;
        EXPECT_EQ(has_key(qe.get(), QSP_KW_STATUS, 1), r.want == -99) << r.text;
        // The same rule for a key kept in oh.
        qe_option_add(qe.get(), QSP_KW_DELTIME, r.text);
        // A deleted DELTIME reads -1 from its own field rather than the caller's fallback, hence
        // the mapping of -99 to -1.
        EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_DELTIME, -99), r.want == -99 ? -1 : r.want)
            << r.text;
    }
}

// An id that is entirely a number fitting 64 bits is stored as a number and reads back in plain
// decimal, so "0x10" becomes "16". Other texts are kept as they are with the numeric id 0. Unlike
// the integer keys above, trailing characters count: "12abc" is a text, not 12.
TEST(Qe, IdTexts) {
    struct {
        const char *text;
        int64_t id;
        const char *s;
    } rows[] = {
        {"0x10", 16, "16"},
        {"42", 42, "42"},
        {"0012", 12, "12"},
        {"9223372036854775807", INT64_MAX, "9223372036854775807"},
        {"123e4567-e89b-12d3-a456-426614174000", 0, "123e4567-e89b-12d3-a456-426614174000"},
        {"12abc", 0, "12abc"},
        {"99999999999999999999", 0, "99999999999999999999"},
        {"", 0, ""},
    };
    for (auto &r : rows) {
        QePtr qe = make_qe();
        qe_option_add(qe.get(), QSP_KW_ID, r.text);
        EXPECT_EQ(qe_id_i(qe.get()), r.id) << r.text;
        EXPECT_STREQ(qe_id_s(qe.get()), r.s) << r.text;
        EXPECT_EQ(qsp_oh_noptions(&qe->oh), 0);
    }
    // An ID handed over as an option object lands in the id, never in oh.
    QePtr qe = make_qe();
    // Five billion does not fit 32 bits, so a narrowing step on the way into the id would show.
    qe_option_add0(qe.get(), qsp_option_create_int64(QSP_KW_ID, 5000000000LL));
    EXPECT_EQ(qe_id_i(qe.get()), 5000000000LL);
    EXPECT_EQ(get(qe.get(), QSP_KW_ID), "5000000000");
    EXPECT_EQ(qsp_oh_noptions(&qe->oh), 0);
    // A text longer than the field is cut, never overrun.
    std::string longid(100, 'a');
    qe_option_add(qe.get(), QSP_KW_ID, longid.c_str());
    // At most 39 characters of an id text are kept; the 36-character UUID in the table therefore
    // fits whole.
    EXPECT_EQ(std::string(qe_id_s(qe.get())), longid.substr(0, 39));
}

// Add appends a further option for keys such as PDUSEQ, and reading returns the first live one, so
// the second value 2 stays hidden behind 1. Replace leaves one live option, whose value is the new
// one.
TEST(Qe, AddTwiceAppendsReplaceKeepsOne) {
    QePtr qe = make_qe();
    qe_option_addint(qe.get(), QSP_KW_PDUSEQ, 1);
    qe_option_addint(qe.get(), QSP_KW_PDUSEQ, 2);
    EXPECT_EQ(qsp_oh_noptions(&qe->oh), 2);
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_PDUSEQ, 0), 1);
    QePtr q2 = make_qe();
    qe_option_replaceint(q2.get(), QSP_KW_PDUSEQ, 1);
    qe_option_replaceint(q2.get(), QSP_KW_PDUSEQ, 2);
    EXPECT_EQ(qsp_oh_noptions(&q2->oh), 1);
    EXPECT_EQ(qe_option_getint(q2.get(), QSP_KW_PDUSEQ, 0), 2);
    // Texts: add appends, replace deletes then revives the first.
    qe_option_add(q2.get(), QSP_KW_REASON, "a");
    qe_option_add(q2.get(), QSP_KW_REASON, "b");
    qe_option_replace(q2.get(), QSP_KW_REASON, "c");
    EXPECT_EQ(get(q2.get(), QSP_KW_REASON), "c");
    // The count includes deleted options: one PDUSEQ, the REASON revived with "c" and the second
    // REASON, now deleted, make 3.
    EXPECT_EQ(qsp_oh_noptions(&q2->oh), 3);
    std::vector<int> live;
    qe_foreach_keyed_option(q2.get(), QSP_KW_REASON, collect_key, &live);
    EXPECT_EQ(live.size(), 1u);
    // The object form of replace must end the same way as the text form, with a single live
    // REASON.
    qe_option_replace0(q2.get(), qsp_option_create_string(QSP_KW_REASON, "z", 1));
    EXPECT_EQ(get(q2.get(), QSP_KW_REASON), "z");
    std::vector<int> all;
    qe_foreach_oh_option(q2.get(), collect_key, &all);
    // Iteration over oh skips the deleted REASON and follows the order of adding, so PDUSEQ comes
    // first.
    EXPECT_EQ(all, (std::vector<int>{QSP_KW_PDUSEQ, QSP_KW_REASON}));
    // A replace with a missing text only deletes.
    qe_option_replace(q2.get(), QSP_KW_REASON, nullptr);
    EXPECT_EQ(get(q2.get(), QSP_KW_REASON), "<none>");
}

// One submission may carry thousands of custom options; adding each must
// not search the whole list for a deleted copy to revive.
TEST(Qe, AddingManyOptionsDoesNotSearchTheList) {
    QePtr qe = make_qe();
    qe_option_add(qe.get(), QSP_KW_REASON, "r");
    // The deleted option is the bait: with nothing deleted, an add could skip the search for a
    // copy to revive, and the test would prove nothing.
    qe_option_delete(qe.get(), QSP_KW_REASON);  // one deleted option of another key
    constexpr int n = 20000;
    // The counter is shared by all entries and keeps growing, so only the difference across the
    // loop counts.
    long before = qsp_oh_revive_visits.load();
    for (int i = 0; i < n; i++) {
        std::string v = std::to_string(5120 + i) + ":00";
        qe_option_add(qe.get(), QSP_KW_SMPPOPTION, v.c_str());
    }
    long visits = qsp_oh_revive_visits.load() - before;
    // Two visits per add allow 40000 in total. Searching the whole growing list each time would
    // take about 20000 * 20000 / 2, or 200 million.
    EXPECT_LE(visits, 2L * n) << "options looked at for " << n << " adds";
    // The extra one is the deleted REASON, which still occupies its place in the list.
    EXPECT_EQ(qsp_oh_noptions(&qe->oh), n + 1);
    // The deleted option still comes back on the next add of its key.
    qe_option_add(qe.get(), QSP_KW_REASON, "again");
    // Reviving reuses the deleted option's place, so the count does not grow.
    EXPECT_EQ(qsp_oh_noptions(&qe->oh), n + 1);
    EXPECT_EQ(get(qe.get(), QSP_KW_REASON), "again");
}

// Values beyond the 32-bit range, one of them negative, must come back unchanged, and a second
// replace must not leave a second option.
TEST(Qe, Replaceint64KeepsSixtyFourBits) {
    QePtr qe = make_qe();
    qe_option_replaceint64(qe.get(), QSP_KW_ORIGID, 5000000000LL);
    EXPECT_EQ(qe_option_getint64(qe.get(), QSP_KW_ORIGID, 0), 5000000000LL);
    qe_option_replaceint64(qe.get(), QSP_KW_ORIGID, 6000000000LL);
    EXPECT_EQ(qe_option_getint64(qe.get(), QSP_KW_ORIGID, 0), 6000000000LL);
    EXPECT_EQ(qsp_oh_noptions(&qe->oh), 1);
    qe_option_addint64(qe.get(), QSP_KW_SENDERTS, -7000000000LL);
    EXPECT_EQ(qe_option_getint64(qe.get(), QSP_KW_SENDERTS, 0), -7000000000LL);
    // The 64-bit setter also has to reach keys not kept as options: ID goes to the entry's id, and
    // VP reads back as an ordinary integer.
    qe_option_replaceint64(qe.get(), QSP_KW_ID, 7000000000LL);
    EXPECT_EQ(qe_id_i(qe.get()), 7000000000LL);
    qe_option_replaceint64(qe.get(), QSP_KW_VP, 3600);
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_VP, 0), 3600);
}

// These two keys are held twice, as a field of the entry and as an option in oh. The numeric
// getters give the field's -1 after a delete, while get() reads the option, so each change has to
// update both.
TEST(Qe, DeltimeAndInstanceMirrorTheirField) {
    QePtr qe = make_qe();
    qe_option_add(qe.get(), QSP_KW_DELTIME, "100");
    EXPECT_EQ(qe->deltime, 100);
    EXPECT_EQ(get(qe.get(), QSP_KW_DELTIME), "100");
    // A second add overwrites here, unlike PDUSEQ; a second option would leave get() returning the
    // outdated first value.
    qe_option_add(qe.get(), QSP_KW_DELTIME, "200");
    EXPECT_EQ(get(qe.get(), QSP_KW_DELTIME), "200");
    EXPECT_EQ(qsp_oh_noptions(&qe->oh), 1);
    qe_option_delete(qe.get(), QSP_KW_DELTIME);
    EXPECT_EQ(qe->deltime, -1);
    EXPECT_EQ(get(qe.get(), QSP_KW_DELTIME), "<none>");
    // The field's -1 wins over the fallback 5, although the option is gone.
    EXPECT_EQ(qe_option_gettime(qe.get(), QSP_KW_DELTIME, 5), -1);

    qe_option_addint(qe.get(), QSP_KW_INSTANCE, 3);
    // The ready-made option must update the field too and replace the earlier 3, not queue up
    // behind it.
    qe_option_add0(qe.get(), qsp_option_create_int(QSP_KW_INSTANCE, 4));
    EXPECT_EQ(qe->instance, 4);
    EXPECT_EQ(get(qe.get(), QSP_KW_INSTANCE), "4");
    qe_option_delete(qe.get(), QSP_KW_INSTANCE);
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_INSTANCE, 9), -1);
    EXPECT_EQ(get(qe.get(), QSP_KW_INSTANCE), "<none>");
    qe_option_replaceint(qe.get(), QSP_KW_INSTANCE, 6);
    EXPECT_EQ(get(qe.get(), QSP_KW_INSTANCE), "6");
    EXPECT_EQ(qe->instance, 6);
    // One option per key: the deleted DELTIME still counts, and INSTANCE was revived in place
    // rather than added again.
    EXPECT_EQ(qsp_oh_noptions(&qe->oh), 2);
}

TEST(Qe, SlotsFieldsAndTypes) {
    QePtr qe = make_qe();
    qe_option_add(qe.get(), QSP_KW_DESTADDR, "4711");
    qe_option_add(qe.get(), QSP_KW_REMOTEIP, "127.0.0.1");
    qe_option_add(qe.get(), QSP_KW_XUSERNAME, "bob");
    qe_option_addtime(qe.get(), QSP_KW_STARTSECS, 1700000000);
    qe_option_addtime(qe.get(), QSP_KW_ENDSECS, 1700000100);
    qe_option_addint(qe.get(), QSP_KW_ENDMSECS, 250);
    qe_option_addint(qe.get(), QSP_KW_CHARGE, 12);
    qe_option_addtime(qe.get(), QSP_KW_SCTS, 1600000000);
    EXPECT_EQ(get(qe.get(), QSP_KW_DESTADDR), "4711");
    EXPECT_EQ(get(qe.get(), QSP_KW_REMOTEIP), "127.0.0.1");
    EXPECT_EQ(get(qe.get(), QSP_KW_XUSERNAME), "bob");
    // Stored as an integer but readable as text, unlike ENDSECS below, which has no text form
    // through this accessor.
    EXPECT_EQ(get(qe.get(), QSP_KW_CHARGE), "12");
    EXPECT_EQ(qe_option_gettime(qe.get(), QSP_KW_STARTSECS, 0), 1700000000);
    // The time fits an int, since 1700000000 is below 2147483647, so both getters must agree.
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_STARTSECS, 0), 1700000000);
    EXPECT_EQ(qe_option_gettime(qe.get(), QSP_KW_ENDSECS, 0), 1700000100);
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_ENDMSECS, 0), 250);
    EXPECT_EQ(qe_option_gettime(qe.get(), QSP_KW_SCTS, 0), 1600000000);
    EXPECT_EQ(get(qe.get(), QSP_KW_ENDSECS), "<none>");
    // The type is looked up by key, not by what the entry holds: MESSAGELEN and DESTPORT report
    // INT though neither was set here. ID, UDH and a key kept in oh report NONE.
    struct {
        int key;
        qsp_type_t type;
    } types[] = {{QSP_KW_DESTADDR, QSP_TYPE_STRING}, {QSP_KW_REMOTEIP, QSP_TYPE_STRING},
                 {QSP_KW_MESSAGELEN, QSP_TYPE_INT},  {QSP_KW_DESTPORT, QSP_TYPE_INT},
                 {QSP_KW_ID, QSP_TYPE_NONE},         {QSP_KW_UDH, QSP_TYPE_NONE},
                 {QSP_KW_SCTS, QSP_TYPE_TIME},       {QSP_KW_REASON, QSP_TYPE_NONE}};
    for (auto &t : types) EXPECT_EQ(qe_option_gettype(qe.get(), t.key), t.type) << t.key;
    EXPECT_EQ(qe_option_gettype(nullptr, 8), QSP_TYPE_NONE);

    // Character codes may be given by name. An unknown name is stored as 3 and does not delete the
    // value, in contrast to a non-numeric text for STATUS.
    qe_option_add(qe.get(), QSP_KW_CHARCODE, "UCS2");
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_CHARCODE, 0), 4);
    qe_option_add(qe.get(), QSP_KW_CHARCODE, "klingon");
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_CHARCODE, 0), 3);

    qe_option_delete(qe.get(), QSP_KW_MSGTYPE);
    // A deleted message type reads as its default 1, not as the fallback 0.
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_MSGTYPE, 0), 1);
    qe_option_delete(qe.get(), QSP_KW_REMOTEIP);
    EXPECT_EQ(get(qe.get(), QSP_KW_REMOTEIP), "<none>");
    // A null buffer acts as a delete.
    qe_option_set_vbuf(qe.get(), QSP_KW_DESTADDR, nullptr);
    EXPECT_EQ(get(qe.get(), QSP_KW_DESTADDR), "<none>");

    vbuf_t vb;
    vbuf_init0(&vb);
    // The earlier content shows that the copy replaces what the buffer holds; appending would give
    // "stalebob".
    vbuf_append(&vb, "stale");
    qe_option_to_vbuf(qe.get(), QSP_KW_XUSERNAME, &vb);
    EXPECT_STREQ(vbuf_tostring(&vb), "bob");
    vbuf_freeptr(&vb);

    // The 8 counts hex digits, giving four bytes: 48 69 00 41 is "Hi", a zero byte and "A". The
    // length must therefore not stop at the zero.
    qe_set_message_from_hex(qe.get(), "48690041", 8);
    EXPECT_EQ(get(qe.get(), QSP_KW_MESSAGE), std::string("Hi\0A", 4));
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_MESSAGELEN, 0), 4);
}

// The not-persisted text takes precedence for both ways of reading the message. Flag 1 tells the
// caller where the text came from, and the stored message stays intact underneath, so it reappears
// once the other is deleted.
TEST(Qe, MessageNotPersistedReplacesMessageForReaders) {
    QePtr qe = make_qe();
    qe_option_add(qe.get(), QSP_KW_MESSAGE, "stored");
    qe_option_add(qe.get(), QSP_KW_MESSAGE_NOT_PERSISTED, "secret text");
    int len = 0, flags = 0;
    const char *p = qe_get_message(qe.get(), &len, &flags);
    EXPECT_EQ(std::string(p, static_cast<size_t>(len)), "secret text");
    EXPECT_EQ(flags, 1);
    EXPECT_EQ(get(qe.get(), QSP_KW_MESSAGE), "secret text");
    qe_option_delete(qe.get(), QSP_KW_MESSAGE_NOT_PERSISTED);
    p = qe_get_message(qe.get(), &len, &flags);
    EXPECT_EQ(std::string(p, static_cast<size_t>(len)), "stored");
    EXPECT_EQ(flags, 0);
}

// Values are added in an order unlike the one expected, to show that fixed slots are visited in
// their own order. The 25 added keys and the three live defaults make up the 28 expected. Options
// in oh follow the slots in order of adding, which is why the tail is not sorted by number.
TEST(Qe, IterationOrder) {
    QePtr qe = make_qe();
    qe_option_add(qe.get(), QSP_KW_REASON, "r");  // oh first, visited last
    qe_option_add(qe.get(), QSP_KW_CHARGE_RESELLER, "1");
    qe_option_add(qe.get(), QSP_KW_ORIGSOURCEADDR, "o");
    qe_option_addint(qe.get(), QSP_KW_PDUSEQMAX, 2);
    qe_option_add(qe.get(), QSP_KW_XUSERNAME, "x");
    qe_option_addint(qe.get(), QSP_KW_DCS, 8);
    qe_option_addint(qe.get(), QSP_KW_ENDMSECS, 0);
    qe_option_addtime(qe.get(), QSP_KW_ENDSECS, 5);
    qe_option_addint(qe.get(), QSP_KW_STARTMSECS, 1);
    qe_option_add(qe.get(), QSP_KW_SMSCID, "s");
    qe_option_add(qe.get(), QSP_KW_CONNECTOR, "c");
    qe_option_addint(qe.get(), QSP_KW_MESSAGEMODE, 2);
    qe_option_add(qe.get(), QSP_KW_ROUTE, "rt");
    qe_option_addint(qe.get(), QSP_KW_SMSCOP, 1);
    qe_option_add(qe.get(), QSP_KW_REMOTEIP, "ip");
    qe_option_addint(qe.get(), QSP_KW_PRIORITY, 1);
    qe_option_addint(qe.get(), QSP_KW_CHARCODE, 1);
    qe_option_add(qe.get(), QSP_KW_USERNAME, "u");
    qe_option_addint(qe.get(), QSP_KW_VP, 60);
    qe_option_add(qe.get(), QSP_KW_MESSAGE, "m");
    qe_option_addint(qe.get(), QSP_KW_DESTPORT, 80);
    qe_option_add(qe.get(), QSP_KW_DESTADDR, "d");
    qe_option_add(qe.get(), QSP_KW_SOURCEADDR, "a");
    qe_option_add(qe.get(), QSP_KW_ID, "9");
    qe_option_add(qe.get(), QSP_KW_INSTANCE, "2");
    std::vector<int> want = {1,  2,  8,  14, 16, 18, 22,  25,  28,  32,  34,  36,  38,  42,
                             59, 61, 64, 94, 95, 96, 113, 118, 119, 133, 134, 201, 103, 91};
    EXPECT_EQ(keys_of(qe.get(), 0), want);

    // The deleted pass: slots without a value, empty temporaries, deleted oh
    // options; never the conditional ones.
    qe_option_delete(qe.get(), QSP_KW_REASON);
    qe_option_delete(qe.get(), QSP_KW_PRIORITY);
    std::vector<int> del = keys_of(qe.get(), 1);
    EXPECT_EQ(del.front(), 3);  // SOURCEADDRTON is the first slot without a value
    EXPECT_EQ(del.back(), QSP_KW_REASON);
    for (int k : {32, 42, 133, 1, 14}) EXPECT_EQ(std::count(del.begin(), del.end(), k), 0) << k;
    // A slot that was never given a value counts as deleted, and must be reported just once.
    EXPECT_EQ(std::count(del.begin(), del.end(), 27), 1);  // MSGCLASS
}

// Plays the part of a store that has written an option; writing to the state matters only if the
// iteration carries it back to the entry.
void set_saved(qsp_option_t *o, void *) {
    o->state = QSP_STATE_SAVED;
}

TEST(Qe, HeaderStateAndUpdate) {
    QePtr qe = make_qe();
    // Length 5, then element 0 with 3 bytes: reference 0x12, 3 parts, part 1. The length byte
    // itself plus 5 makes the 6 bytes consumed.
    const unsigned char concat[] = {0x05, 0x00, 0x03, 0x12, 0x03, 0x01};
    // Starts at a value the call cannot report for this input, so the check below proves that the
    // output was written.
    int consumed = -1;
    qe_update_udh(qe.get(), concat, &consumed, sizeof concat, 0);
    EXPECT_EQ(consumed, 6);
    ASSERT_NE(qe->udh, nullptr);
    EXPECT_EQ(qe->udh_state, QSP_STATE_NEW);
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_CONCATSMSREF, 0), 0x12);
    // A store writes it and marks it saved through the iteration.
    qe_foreach_option(qe.get(), set_saved, nullptr);
    EXPECT_EQ(qe->udh_state, QSP_STATE_SAVED);
    // The same bytes again move the header from saved to updated: the state follows the write, not
    // a comparison of contents.
    qe_update_udh(qe.get(), concat, &consumed, sizeof concat, 0);
    EXPECT_EQ(qe->udh_state, QSP_STATE_UPDATED);
    EXPECT_EQ(qe->udh_flags & QE_UDH_REMOVED, 0);
    // Invalid bytes: the header is gone and its stored copy must be removed.
    const unsigned char bad[] = {0x05, 0x00, 0x03, 0x12, 0x02, 0x03};
    qe_update_udh(qe.get(), bad, &consumed, sizeof bad, 0);
    EXPECT_EQ(qe->udh, nullptr);
    EXPECT_EQ(qe->udh_flags & QE_UDH_REMOVED, QE_UDH_REMOVED);
    // The UDH text key goes through the same path.
    qe_option_add2(qe.get(), QSP_KW_UDH, reinterpret_cast<const char *>(concat), 6);
    ASSERT_NE(qe->udh, nullptr);
    EXPECT_EQ(qe->udh_flags & QE_UDH_REMOVED, 0);
    // CDMA: ports from the first segment.
    qe->udh->concatseq = 1;
    const unsigned char cdma[] = {0x12, 0x34, 0x56, 0x78, 0x00};
    // The last argument selects the CDMA form. Bytes 12 34 are the source port and 56 78 the
    // destination port; the fifth byte is not part of the header and is not consumed.
    qe_update_udh(qe.get(), cdma, &consumed, sizeof cdma, 1);
    ASSERT_NE(qe->udh, nullptr);
    EXPECT_EQ(consumed, 4);
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_SOURCEPORT, 0), 0x1234);
    EXPECT_EQ(qe_option_getint(qe.get(), QSP_KW_DESTPORT, 0), 0x5678);
    // Without an entry nothing is parsed, but the output is still set, to 0, so the caller can
    // skip ahead by it.
    qe_update_udh(nullptr, concat, &consumed, 6, 0);
    EXPECT_EQ(consumed, 0);
}

TEST(Qe, QueueCompareTable) {
    // Describes one entry of a pair. Aggregate initialisation fills it in this order: id,
    // priority, seconds, microseconds, retry offset.
    struct spec_t {
        int64_t id;
        int qprio;  // -1: default 3
        time_t secs;
        long usecs;
        int64_t retry;
    };
    // Each row makes one criterion decide while later ones point the other way or tie. In the
    // third, for example, the default priority 3 equals the explicit 3, so id 1 goes before id 2.
    struct {
        spec_t a, b;
        int want;  // sign
    } rows[] = {
        {{5, 1, 100, 0, 0}, {5, 9, 50, 0, 0}, 0},     // same id: equal whatever else
        {{1, 1, 200, 0, 0}, {2, 3, 100, 0, 0}, -1},   // QPRIORITY first
        {{1, -1, 100, 0, 0}, {2, 3, 100, 0, 0}, -1},  // default 3, then id
        {{9, 3, 100, 0, 0}, {2, 3, 101, 0, 0}, -1},   // then hold-until seconds
        {{9, 3, 100, 5, 0}, {2, 3, 100, 6, 0}, -1},   // then microseconds
        {{9, 3, 100, 0, 1}, {2, 3, 100, 0, 2}, -1},   // then retry offset
        {{2, 3, 100, 0, 0}, {9, 3, 100, 0, 0}, -1},   // then id
        {{0, 3, 100, 0, 0}, {9, 3, 100, 0, 0}, -1},
    };
    for (auto &r : rows) {
        auto build = [](const spec_t &s) {
            QePtr qe = make_qe(s.secs, s.usecs);
            // An id of 0 means that none is set, so the last row compares an entry without an id
            // to one with id 9.
            if (s.id) qe_option_addint64(qe.get(), QSP_KW_ID, s.id);
            if (s.qprio >= 0) qe_option_addint(qe.get(), QSP_KW_QPRIORITY, s.qprio);
            qe->retry_offset = s.retry;
            return qe;
        };
        QePtr a = build(r.a), b = build(r.b);
        // Compared in both directions, since an order is only usable for a queue when swapping the
        // arguments flips the sign.
        int ab = queuecompare(a.get(), b.get()), ba = queuecompare(b.get(), a.get());
        // Reduces the result to -1, 0 or 1, because only the sign of the comparison matters.
        EXPECT_EQ((ab > 0) - (ab < 0), r.want) << r.a.id << " " << r.b.id;
        EXPECT_EQ((ba > 0) - (ba < 0), -r.want);
    }
}

TEST(Qe, QueueCompareNeverEquatesDistinctEntriesWithoutId) {
    std::vector<QePtr> entries;
    // All six share priority, time and retry offset, so only the final tie-break can tell them
    // apart. The two given text ids below still have the numeric id 0.
    for (int i = 0; i < 6; i++) entries.push_back(make_qe(100, 0));
    qe_option_add(entries[4].get(), QSP_KW_ID, "uuid-b");
    qe_option_add(entries[5].get(), QSP_KW_ID, "uuid-a");
    for (auto &a : entries) {
        EXPECT_EQ(queuecompare(a.get(), a.get()), 0);
        for (auto &b : entries) {
            // Compares the pointers, so just the entry itself is skipped, not one with equal
            // contents.
            if (a == b) continue;
            int ab = queuecompare(a.get(), b.get());
            EXPECT_NE(ab, 0);
            EXPECT_EQ(ab > 0, queuecompare(b.get(), a.get()) < 0);
            // Transitive with every third entry.
            for (auto &c : entries) {
                // If a goes before b and b before c, then a must go before c; otherwise the order
                // of a sorted queue would depend on how it was filled.
                if (ab < 0 && queuecompare(b.get(), c.get()) < 0) {
                    EXPECT_LT(queuecompare(a.get(), c.get()), 0);
                }
            }
        }
    }
    // The texts decide, not the order of creation: "uuid-a" was created later but sorts first.
    EXPECT_LT(queuecompare(entries[5].get(), entries[4].get()), 0);  // by id text
}

// Expiry is STARTSECS plus VP, here 1000 + 60 = 1060. A missing start time, a missing VP or a VP
// of 0 gives 0, meaning no expiry.
TEST(Qe, ExpiryStatusMergingAndNonsystem) {
    QePtr qe = make_qe();
    EXPECT_EQ(qe_expire_at(qe.get()), 0);
    qe_option_addint(qe.get(), QSP_KW_VP, 60);
    EXPECT_EQ(qe_expire_at(qe.get()), 0);  // no STARTSECS
    qe_option_addtime(qe.get(), QSP_KW_STARTSECS, 1000);
    EXPECT_EQ(qe_expire_at(qe.get()), 1060);
    qe_option_addint(qe.get(), QSP_KW_VP, 0);
    EXPECT_EQ(qe_expire_at(qe.get()), 0);
    EXPECT_EQ(qe_statusok(1), 1);
    EXPECT_EQ(qe_statusok(10), 1);
    // 8 is the status a new entry starts with, so a fresh entry does not count as successful.
    EXPECT_EQ(qe_statusok(8), 0);
    qe_setmerging(qe.get(), 1);
    EXPECT_EQ(qe_ismerging(qe.get()), 1);
    qe_setmerging(qe.get(), 0);
    EXPECT_EQ(qe_ismerging(qe.get()), 0);

    qe_option_add(qe.get(), QSP_KW_DESTADDR, "d");
    qe_option_add(qe.get(), QSP_KW_CONNECTOR, "c");
    qe_option_add(qe.get(), QSP_KW_REASON, "r");     // not system
    qe_option_add(qe.get(), QSP_KW_ROUTEDLR, "rd");  // system
    qe_option_add(qe.get(), 250, "unregistered");    // counts as not system
    // Must cover both the slots and oh: DESTADDR goes while CONNECTOR stays, and REASON goes while
    // ROUTEDLR stays.
    qe_delete_nonsystem(qe.get());
    EXPECT_EQ(get(qe.get(), QSP_KW_DESTADDR), "<none>");
    EXPECT_EQ(get(qe.get(), QSP_KW_CONNECTOR), "c");
    EXPECT_EQ(get(qe.get(), QSP_KW_REASON), "<none>");
    EXPECT_EQ(get(qe.get(), 250), "<none>");
    EXPECT_EQ(get(qe.get(), QSP_KW_ROUTEDLR), "rd");

    qsp_oh_t oh;
    qsp_oh_init(&oh, 0);
    // The copy takes live values from the slots as well, including the default status 8, and
    // leaves out the REASON just deleted. The list belongs to the caller, who initialises and
    // destroys it.
    qe_copy_to_oh(qe.get(), &oh);
    EXPECT_STREQ(qsp_oh_get(&oh, QSP_KW_CONNECTOR), "c");
    EXPECT_EQ(qsp_oh_getint(&oh, QSP_KW_STATUS, 0), 8);
    EXPECT_EQ(qsp_oh_get(&oh, QSP_KW_REASON), nullptr);
    qsp_oh_destroy(&oh);
}

// A custom option is stored as one length byte for the name, the name, then the value without a
// terminator. The value may contain a zero byte, so its length is passed along.
TEST(Qe, CustomOptions) {
    QePtr qe = make_qe();
    qe_option_add_custom(qe.get(), "name", 4, "va\0l", 4);
    qe_option_add_int_custom(qe.get(), 300, "v", 1);
    qe_option_add_int_custom(qe.get(), 301, "v", 0);
    std::string big(255, 'n');
    qe_option_add_custom(qe.get(), big.data(), 255, "v", 1);
    // Two of the four adds leave no option: the one with value length 0, and the one with a
    // 255-byte name, even though 255 would still fit the length byte.
    ASSERT_EQ(qsp_oh_noptions(&qe->oh), 2);
    auto *o = static_cast<qsp_option_t *>(qe->oh.options.ptr[0]);
    EXPECT_EQ(std::string(o->vbuf.ptr, o->vbuf.len),
              std::string("\x04name", 5) + std::string("va\0l", 4));
    o = static_cast<qsp_option_t *>(qe->oh.options.ptr[1]);
    // The integer name 300 is written as the text "0x12c", five characters long. The literal is
    // split so that the hex escape ends after 05 and does not swallow the digits that follow.
    EXPECT_EQ(std::string(o->vbuf.ptr, o->vbuf.len),
              "\x05"
              "0x12cv");
}

// These are globals because the free hooks below are plain function pointers and cannot capture
// local counters.
int freed_op = 0, freed_proxydata = 0;

TEST(Qe, FreeReleasesAttachments) {
    // A raw pointer, not QePtr, because qe_free_ptr has to null the caller's variable.
    QE *qe = qe_create_at(5);
    // Released through the hook set next to it; the counter must end at exactly 1, as 0 would be a
    // leak and 2 a double free.
    qe->op = malloc(16);
    qe->op_free = [](void *p) {
        freed_op++;
        free(p);
    };
    qe->proxydata = malloc(8);
    qe->proxydata_free = [](void *p) {
        freed_proxydata++;
        free(p);
    };
    // This has no hook of its own, so it is released as plain memory.
    qe->dlr_proxydata = malloc(4);
    qe->fetched_for = strdup("conn");
    qe->preferredroute = pbuf_create(2, 0, nullptr);
    pbuf_append(qe->preferredroute, strdup("r1"));
    // The list itself is released with the entry, but PBUF_NOFREE leaves its elements alone.
    qe->parts = pbuf_create(2, 0, PBUF_NOFREE);
    qe_option_add(qe, QSP_KW_DESTPORT, "5");
    qe_option_add(qe, QSP_KW_REASON, "r");
    qe_free_ptr(&qe);
    EXPECT_EQ(qe, nullptr);
    EXPECT_EQ(freed_op, 1);
    EXPECT_EQ(freed_proxydata, 1);
    // Without a free function the proxy data is plain memory (ASan checks).
    QE *q2 = qe_create_at(5);
    q2->proxydata = malloc(8);
    // Clearing releases the contents and keeps the entry, so qe_free0 is still needed afterwards.
    qe_clear(q2);
    qe_clear(q2);  // twice is harmless
    qe_free0(q2);
}

// --- XML form ------------------------------------------------------------

std::string slurp_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Collects the command's standard output and appends a mark when it ends with a non-zero status.
// Comparing the result with "" therefore checks for silence and success at once. The number is the
// raw wait status, not the bare exit code.
std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return "<popen failed>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (rc != 0) out += "<exit " + std::to_string(rc) + ">";
    return out;
}

// Value of element `name` of the first <qe>, decoded from hex when marked so.
std::string element_value(const std::string &xml, const std::string &name, bool *hex) {
    // The leading space is the indentation of an element within <qe>; the search takes the first
    // match, hence the first entry.
    std::string open = " <" + name;
    size_t at = xml.find(open + ">");
    *hex = false;
    if (at == std::string::npos) {
        // The attribute has to match exactly as written, single quotes included.
        at = xml.find(open + " encoding='hex'>");
        if (at == std::string::npos) return "<missing>";
        *hex = true;
    }
    // Skips to the end of the opening tag, whichever of the two forms was found.
    size_t start = xml.find('>', at) + 1;
    size_t end = xml.find("</" + name + ">", start);
    std::string raw = xml.substr(start, end - start);
    // Plain values are returned as they stand, with entities not resolved, so a value containing
    // markup needs a real XML reader.
    if (!*hex) return raw;
    // Two hex digits make one byte, so the output is half as long as the input.
    std::string out(raw.size() / 2, '\0');
    hex_decode2(raw.data(), out.data(), static_cast<int>(raw.size()));
    return out;
}

TEST(QeXml, BinaryAndNonAsciiValuesStayWellFormedAndRoundTrip) {
    char path[] = "/tmp/vornqexmlXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The stream takes over the descriptor, so the fclose below closes both.
    FILE *fp = fdopen(fd, "w");
    ASSERT_NE(fp, nullptr);
    // queue_printxml writes just the <qe> elements; the declaration and the enclosing <queue> are
    // up to the caller.
    fputs("<?xml version='1.0' encoding='UTF-8'?>\n<queue>\n", fp);

    // The length is given because the very first byte is zero and would otherwise end the string.
    const std::string binary("\x00\x01\x02\xff<&>", 7);
    // A lone 0xe9 is not valid UTF-8, so writing it as text would break a document declared as
    // UTF-8.
    const std::string latin("caf\xe9 \xc3\xa9", 8);
    // XML readers turn a carriage return and line feed into a single line feed, so this text
    // survives only when encoded.
    const std::string control("tab\there\r\n");
    QePtr qe = make_qe(1700000000, 0);
    qe->tries = 2;
    qe_option_add(qe.get(), QSP_KW_ID, "77");
    qe_option_add2(qe.get(), QSP_KW_MESSAGE, binary.data(), static_cast<int>(binary.size()));
    qe_option_add2(qe.get(), QSP_KW_DESTADDR, latin.data(), static_cast<int>(latin.size()));
    qe_option_add2(qe.get(), QSP_KW_REASON, control.data(), static_cast<int>(control.size()));
    // Printable markup characters are escaped, not hex-encoded; the xmllint query at the end
    // checks the way back.
    qe_option_add(qe.get(), QSP_KW_SOURCEADDR, "a<b>&'\"c");
    qe_option_add(qe.get(), QSP_KW_CUSTOM_OPTION, "\x01kv");
    qe_option_add(qe.get(), QSP_KW_SMPP_DLR_TEXT, "plain");
    qe_option_add(qe.get(), QSP_KW_MESSAGE_NOT_PERSISTED, "never written");
    qe_option_add(qe.get(), 250, "unreg");
    // The port is written as part of the header: 2948 is 0x0b84, the fourth and fifth bytes of the
    // udh row below. The unset source port appears there as 0.
    qe_option_addint(qe.get(), QSP_KW_DESTPORT, 2948);
    queue_printxml(fp, qe.get());
    // With hold-until 0 and no tries, neither element may be written for this entry.
    QePtr empty = make_qe(0, 0);
    queue_printxml(fp, empty.get());
    fputs("</queue>\n", fp);
    // Closing flushes the buffered output, which must be in the file before it is read.
    fclose(fp);

    std::string xml = slurp_file(path);
    // With --noout, xmllint prints nothing for a well-formed file; its errors go to standard
    // error, hence the redirection.
    EXPECT_EQ(run("xmllint --noout '" + std::string(path) + "' 2>&1"), "") << xml;
    EXPECT_EQ(xml.find("never written"), std::string::npos);
    EXPECT_EQ(xml.find("message_not_persisted"), std::string::npos);
    EXPECT_NE(xml.find(" <holduntil>1700000000</holduntil>\n <tries>2</tries>\n</qe>\n"),
              std::string::npos);
    EXPECT_NE(xml.find(" <qpriority>3</qpriority>\n</qe>\n</queue>\n"),
              std::string::npos);  // no hold-until 0, no tries 0

    struct {
        const char *name;
        std::string value;
        bool hex;
    } rows[] = {
        {"id", "77", false},
        {"message", binary, true},
        {"destaddr", latin, true},
        {"reason", control, true},
        {"custom_option", "\x01kv", true},
        {"smpp_dlr_text", "plain", true},
        {"num_250", "unreg", false},
        {"udh", std::string("\x06\x05\x04\x0b\x84\x00\x00", 7), true},
    };
    // Both the decoded value and the form are checked. "plain" is hex although it is printable, so
    // the form also depends on the key, and the unregistered key 250 appears as num_250.
    for (auto &r : rows) {
        bool hex = false;
        EXPECT_EQ(element_value(xml, r.name, &hex), r.value) << r.name;
        EXPECT_EQ(hex, r.hex) << r.name;
    }
    // Character data comes back through a real XML reader.
    std::string text =
        run("xmllint --xpath 'string(/queue/qe[1]/sourceaddr)' '" + std::string(path) + "'");
    // xmllint ends its result with a newline that is not part of the value, so exactly one is
    // removed.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    EXPECT_EQ(text, "a<b>&'\"c");
    unlink(path);
}

}  // namespace
