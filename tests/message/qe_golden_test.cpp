// Queue entries as the store and the walkers see them: for an entry that
// uses every option the entry holds outside its generic list (and some in
// it), the record bytes and what iteration shows (key, type, state, mark,
// text), pinned through changes after a save. These are the entry's
// observable form; how it holds its options must never change them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "message/qe.h"
#include "message/qsp.h"
#include "message/qspoption.h"
#include "store/storage.h"

namespace {

struct Registry {
    Registry() { qsp_init_options(); }
};

std::string hex(const char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        auto c = static_cast<unsigned char>(p[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void describe(qsp_option_t *o, void *arg) {
    int len = 0;
    const char *p = qsp_option_get2(o, &len);
    char head[64];
    snprintf(head, sizeof head, "%d:%d:%d:%d:", o->key, static_cast<int>(o->valuetype),
             static_cast<int>(o->state), o->flags);
    auto *out = static_cast<std::string *>(arg);
    *out += head;
    *out += p ? hex(p, static_cast<size_t>(len)) : std::string("-");
    // The raw text too: a number's text (or a cleared one) shows here.
    *out += "/" + hex(o->vbuf.ptr ? o->vbuf.ptr : "", o->vbuf.len) + "\n";
}

std::string walk(QE *qe) {
    std::string out = "live\n";
    qe_foreach_option2(qe, describe, &out, 0);
    out += "deleted\n";
    qe_foreach_option2(qe, describe, &out, 1);
    vbuf_t vb;
    vbuf_init0(&vb);
    storage_pack_qe(&vb, qe);
    out += "record " + hex(vb.ptr, vb.len) + "\n";
    vbuf_freeptr(&vb);
    return out;
}

void mark_saved(qsp_option_t *o, void *) {
    qsp_option_setstate(o, QSP_STATE_SAVED);
}

const char TEXT160[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrst"
    "uvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz";
static_assert(sizeof TEXT160 - 1 == 160);

// Every fixed text and number, a header, and the generic list's types.
QE *rich() {
    QE *qe = qe_create_at2(1700000000, 250000);
    qe_option_add(qe, QSP_KW_ID, "77");
    const int texts[] = {
        QSP_KW_SOURCEADDR,   QSP_KW_SOURCESUBADDRESS, QSP_KW_DESTADDR,       QSP_KW_USERNAME,
        QSP_KW_ROUTE,        QSP_KW_CONNECTOR,        QSP_KW_SMSCID,         QSP_KW_ORIGSOURCEADDR,
        QSP_KW_ORIGDESTADDR, QSP_KW_CHARGE,           QSP_KW_CHARGE_RESELLER};
    for (int k : texts) qe_option_add(qe, k, ("v" + std::to_string(k) + "-text").c_str());
    qe_option_add2(qe, QSP_KW_MESSAGE, TEXT160, 160);
    qe_option_add(qe, QSP_KW_CHARGE_COST, "");  // live and empty
    const int numbers[] = {QSP_KW_SOURCEADDRTON,
                           QSP_KW_SOURCEADDRNPI,
                           QSP_KW_DESTADDRTON,
                           QSP_KW_DESTADDRNPI,
                           QSP_KW_VP,
                           QSP_KW_DLR,
                           QSP_KW_MSGCLASS,
                           QSP_KW_CHARCODE,
                           QSP_KW_SMSCOP,
                           QSP_KW_STARTMSECS,
                           QSP_KW_DCS,
                           QSP_KW_PDUSEQMAX};
    for (int k : numbers) qe_option_addint(qe, k, 1000 + k);
    qe_option_addint(qe, QSP_KW_PRIORITY, QSP_PRIORITY_HIGH);
    qe_option_addint(qe, QSP_KW_MESSAGEMODE, 2);
    qe_option_addint(qe, QSP_KW_STATUS, -7);
    qe_option_add0(qe, qsp_option_create_time(QSP_KW_STARTSECS, 1700000001));
    qe_option_add(qe, QSP_KW_QPRIORITY, "0x2");
    qe_option_addint(qe, QSP_KW_DESTPORT, 2948);
    qe_option_add(qe, QSP_KW_REMOTEIP, "127.0.0.1");
    qe_option_addint(qe, QSP_KW_DELTIME, 1700000500);
    qe_option_add(qe, QSP_KW_REASON, "why");
    qe_option_addint64(qe, 254, 6000000000LL);
    qe_option_addtime(qe, 150, 1700000123);
    qe_option_addint(qe, 300, 7);
    qe_option_add_custom(qe, "name", 4, "value", 5);
    // Deleted ones, fixed and listed.
    qe_option_delete(qe, QSP_KW_ORIGDESTADDR);
    qe_option_delete(qe, QSP_KW_DCS);
    qe_option_delete(qe, 300);
    return qe;
}

// Changes after a save: the same value again, a new one, a deletion, a
// revival with the same and with another value, from every setter.
void change(QE *qe) {
    qe_option_add(qe, QSP_KW_SOURCEADDR, "v2-text");                  // unchanged
    qe_option_add(qe, QSP_KW_DESTADDR, "4917000000000000000000000");  // grows
    qe_option_add(qe, QSP_KW_ROUTE, "r");                             // shrinks
    qe_option_addint(qe, QSP_KW_DLR, 1000 + QSP_KW_DLR);              // unchanged
    qe_option_addint(qe, QSP_KW_VP, 60);
    qe_option_delete(qe, QSP_KW_USERNAME);
    qe_option_delete(qe, QSP_KW_MSGCLASS);
    qe_option_add(qe, QSP_KW_ORIGDESTADDR, "v12-text");  // revived, same value
    qe_option_addint(qe, QSP_KW_DCS, 8);                 // revived, new value
    qe_option_replaceint64(qe, QSP_KW_CHARCODE, 4);
    qe_option_replace(qe, QSP_KW_CHARGE, "12");
    qe_option_addint(qe, QSP_KW_CHARGE_RESELLER, 5);  // a number kept as text
    qe_option_replacetime(qe, QSP_KW_STARTSECS, 1700000002);
    qe_option_add2(qe, QSP_KW_SMSCOP, " 0x0b", 5);
    qe_option_delete(qe, QSP_KW_MSGTYPE);  // back to the default type
    qe_option_addint(qe, 300, 8);
}

std::string golden(const char *name, const std::string &got) {
    if (getenv("QE_GOLDEN_PRINT")) std::cout << "=== " << name << "\n" << got;
    return got;
}

// Generated from the entry as it held its options in embedded option
// records (the layout before the packed one).
#include "qe_golden.inc"

TEST(QeGolden, RecordAndIterationOfEveryFixedOption) {
    static Registry registry;
    QE *qe = rich();
    EXPECT_EQ(golden("fresh", walk(qe)), kGoldenFresh);
    qe_foreach_option2(qe, mark_saved, nullptr, 0);
    qe_foreach_option2(qe, mark_saved, nullptr, 1);
    EXPECT_EQ(golden("saved", walk(qe)), kGoldenSaved);
    change(qe);
    EXPECT_EQ(golden("changed", walk(qe)), kGoldenChanged);
    // Cleared, an entry keeps its numbers but no text of any option.
    qe_clear(qe);
    EXPECT_EQ(golden("cleared", walk(qe)), kGoldenCleared);
    qe_free0(qe);
}

}  // namespace
