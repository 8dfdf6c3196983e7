// Options and option lists: state and soft-delete rules, custom options,
// printers and the log-table column lists.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "../foundation/log_fixture.h"
#include "message/qspoption.h"

namespace {

// Uses the returned length, so values with zero bytes inside arrive whole. A null pointer becomes
// an empty string, which makes absent and empty look the same here; tests that need the difference
// check the deleted flag.
std::string bytes_of(const qsp_option_t *o) {
    int len = 0;
    const char *p = qsp_option_get2(o, &len);
    return p ? std::string(p, static_cast<size_t>(len)) : std::string();
}

// An option list freed at scope exit.
struct List {
    qsp_oh_t oh;
    List() { qsp_oh_init(&oh, 0); }
    ~List() { qsp_oh_destroy(&oh); }
    // A copy would share the list's storage and both destructors would destroy it, so copying is
    // ruled out.
    List(const List &) = delete;
    List &operator=(const List &) = delete;
};

// Frees its vbuf at scope exit, also when a fatal assertion returns early. Copying is disabled
// because two owners would free the same buffer.
struct Buf {
    vbuf_t vb;
    Buf() { vbuf_init0(&vb); }
    ~Buf() { vbuf_freeptr(&vb); }
    Buf(const Buf &) = delete;
    Buf &operator=(const Buf &) = delete;
    std::string str() const { return std::string(vb.ptr, vb.len); }
};

TEST(QspOption, CreatedOptionIsAbsentUntilSet) {
    qsp_option_t *o = qsp_option_create(8);
    // Starts at 7 so the check below proves that qsp_option_get2 writes 0 even when it returns
    // null.
    int len = 7;
    EXPECT_EQ(qsp_option_get2(o, &len), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(qsp_option_getint(o, -3), -3);
    EXPECT_EQ(qsp_option_getint64(o, -4), -4);
    EXPECT_EQ(qsp_option_isdeleted(o), 1);
    EXPECT_EQ(o->state, QSP_STATE_NEW);
    qsp_option_setstring(o, "x", 1);
    EXPECT_EQ(qsp_option_isdeleted(o), 0);
    EXPECT_EQ(bytes_of(o), "x");
    qsp_option_free(o);
    // Missing options and lists are neutral everywhere.
    EXPECT_EQ(qsp_option_getint(nullptr, 9), 9);
    EXPECT_EQ(qsp_oh_get(nullptr, 8), nullptr);
    qsp_option_free(nullptr);
    qsp_options_free(nullptr);
}

TEST(QspOption, IntegerSetterStateTable) {
    // Each row begins with the value 5. Setting 5 again leaves the state alone; setting 6 moves
    // SAVED to UPDATED, while NEW stays NEW.
    struct {
        qsp_state_t before;
        int value;
        qsp_state_t after;
    } rows[] = {
        {QSP_STATE_SAVED, 5, QSP_STATE_SAVED},     {QSP_STATE_SAVED, 6, QSP_STATE_UPDATED},
        {QSP_STATE_NEW, 5, QSP_STATE_NEW},         {QSP_STATE_NEW, 6, QSP_STATE_NEW},
        {QSP_STATE_UPDATED, 5, QSP_STATE_UPDATED},
    };
    for (auto &r : rows) {
        qsp_option_t *o = qsp_option_create_int(3, 5);
        // Written directly, because qsp_option_setstate would not take a NEW option to UPDATED.
        o->state = r.before;
        qsp_option_setint(o, r.value);
        EXPECT_EQ(o->state, r.after) << r.before << " " << r.value;
        EXPECT_EQ(bytes_of(o), std::to_string(r.value));
        qsp_option_free(o);
    }
    // The NEW rule of setstate itself.
    qsp_option_t *o = qsp_option_create_int(3, 1);
    // An option that was never stored must stay NEW, otherwise the store would try to update
    // something it does not hold. Only after passing through SAVED does UPDATED take effect.
    qsp_option_setstate(o, QSP_STATE_UPDATED);
    EXPECT_EQ(o->state, QSP_STATE_NEW);
    qsp_option_setstate(o, QSP_STATE_SAVED);
    qsp_option_setstate(o, QSP_STATE_UPDATED);
    EXPECT_EQ(o->state, QSP_STATE_UPDATED);
    // A changed type is a change even for the same number.
    o->state = QSP_STATE_SAVED;
    qsp_option_setint64(o, 1);
    EXPECT_EQ(o->state, QSP_STATE_UPDATED);
    qsp_option_free(o);
}

TEST(QspOption, StringValuesWithZeroBytes) {
    // Both arrays agree up to the zero byte and differ only in the third one. A comparison that
    // stopped at the zero would miss the change and leave the option SAVED.
    const char a[] = {'a', '\0', 'b'};
    const char b[] = {'a', '\0', 'c'};
    qsp_option_t *o = qsp_option_create_string(16, a, 3);
    o->state = QSP_STATE_SAVED;
    qsp_option_setstring(o, a, 3);
    EXPECT_EQ(o->state, QSP_STATE_SAVED);
    qsp_option_setstring(o, b, 3);
    EXPECT_EQ(o->state, QSP_STATE_UPDATED);
    EXPECT_EQ(bytes_of(o), std::string(b, 3));
    // Emptying a stored string is a change the store must write.
    o->state = QSP_STATE_SAVED;
    // A null pointer means empty text whatever the length says; the 3 is not used to read
    // anything.
    qsp_option_setstring(o, nullptr, 3);
    EXPECT_EQ(o->state, QSP_STATE_UPDATED);
    EXPECT_EQ(bytes_of(o), "");
    o->state = QSP_STATE_SAVED;
    // The value is already empty, so nothing changes and the state remains SAVED.
    qsp_option_setstring(o, "", 0);
    EXPECT_EQ(o->state, QSP_STATE_SAVED);
    qsp_option_free(o);
}

TEST(QspOption, ReadingAcrossTypes) {
    qsp_option_t *o = qsp_option_create_int64(1, 5000000000LL);
    // A 64-bit value outside the int range is clamped to the nearest limit, not truncated:
    // 5000000000 reads as INT_MAX, and its negative below as INT_MIN.
    EXPECT_EQ(qsp_option_getint(o, 0), INT_MAX);
    EXPECT_EQ(qsp_option_getint64(o, 0), 5000000000LL);
    EXPECT_EQ(bytes_of(o), "5000000000");
    qsp_option_setint64(o, -5000000000LL);
    EXPECT_EQ(qsp_option_getint(o, 0), INT_MIN);
    qsp_option_settime(o, 1700000000);
    EXPECT_EQ(qsp_option_getint(o, 0), 1700000000);
    EXPECT_EQ(qsp_option_gettime(o, 0), 1700000000);
    qsp_option_setstring(o, "42x", 3);
    // Text is read up to the first character that is no digit, so "42x" gives 42. Text without
    // leading digits gives the caller's default.
    EXPECT_EQ(qsp_option_getint(o, -1), 42);
    qsp_option_setstring(o, "abc", 3);
    EXPECT_EQ(qsp_option_getint(o, -1), -1);
    EXPECT_EQ(qsp_option_getint64(o, -2), -2);
    qsp_option_setdeleted(o, 1);
    EXPECT_EQ(qsp_option_getint(o, -7), -7);
    qsp_option_free(o);
}

TEST(QspOption, InitFromAndDup) {
    qsp_option_t src;
    qsp_option_init_string(&src, 8, "4711", 4);
    src.state = QSP_STATE_SAVED;
    qsp_option_setdeleted(&src, 1);
    qsp_option_t dst;
    // Copies key and value only: the result is live and NEW although the source was deleted and
    // SAVED. qsp_option_dup below keeps both the state and the deleted mark.
    qsp_option_init_from(&dst, &src);
    EXPECT_EQ(dst.key, 8);
    EXPECT_EQ(qsp_option_isdeleted(&dst), 0);
    EXPECT_EQ(dst.state, QSP_STATE_NEW);
    EXPECT_EQ(bytes_of(&dst), "4711");
    qsp_option_t *d = qsp_option_dup(&src);
    EXPECT_EQ(d->state, QSP_STATE_SAVED);
    EXPECT_EQ(qsp_option_isdeleted(d), 1);
    // Deleting only hides the value; clearing the mark brings the same bytes back.
    qsp_option_setdeleted(d, 0);
    EXPECT_EQ(bytes_of(d), "4711");
    qsp_option_free(d);
    // Both are cleared before they are initialised again. The init functions accept raw storage,
    // as dst was at its first use, so they cannot release an earlier value.
    qsp_option_clear(&src);
    qsp_option_clear(&dst);
    // A source without value leaves the destination absent.
    qsp_option_init_with_key(&src, 9);
    qsp_option_init_from(&dst, &src);
    EXPECT_EQ(qsp_option_isdeleted(&dst), 1);
    qsp_option_clear(&dst);
    qsp_option_clear(&src);
}

TEST(QspOh, DeleteThenReplaceRevivesInPlace) {
    List l;
    qsp_option_add(&l.oh, 8, "111");
    qsp_option_add(&l.oh, 2, "src");
    qsp_option_add(&l.oh, 8, "222");
    qsp_oh_saved(&l.oh);
    // Deletes both copies of key 8, not just the first. The options stay in the list as marked
    // entries, which the count of 3 below still includes.
    qsp_option_delete(&l.oh, 8);
    EXPECT_EQ(qsp_oh_get(&l.oh, 8), nullptr);
    EXPECT_EQ(qsp_option_get0(&l.oh, 8), nullptr);
    // The last argument decides whether deleted options are found: 1 returns the first marked
    // copy, 0 returns null.
    qsp_option_t *first = qsp_option_getraw(&l.oh, 8, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(bytes_of(first), "");  // deleted reads as absent
    EXPECT_EQ(qsp_option_getraw(&l.oh, 8, 0), nullptr);
    EXPECT_EQ(qsp_oh_get_deleted(&l.oh, 8), first);

    qsp_option_replace(&l.oh, 8, "111");
    EXPECT_EQ(qsp_oh_noptions(&l.oh), 3);
    EXPECT_EQ(qsp_option_get0(&l.oh, 8), first);
    EXPECT_STREQ(qsp_oh_get(&l.oh, 8), "111");
    // Equal to the kept value: still SAVED; the other copy stays deleted.
    EXPECT_EQ(first->state, QSP_STATE_SAVED);
    qsp_option_replace(&l.oh, 8, "333");
    EXPECT_EQ(first->state, QSP_STATE_UPDATED);
    pbuf_t pb;
    // PBUF_NOFREE because the collected pointers still belong to the list; freeing them with the
    // pbuf would leave the list with dangling options.
    pbuf_init(&pb, 4, 0, PBUF_NOFREE);
    qsp_option_getpbuf(&l.oh, 8, &pb);
    // Only the revived copy is collected, since the second one with key 8 is still deleted.
    EXPECT_EQ(pbuf_size(&pb), 1);
    pbuf_destroy(&pb);

    // A missing text deletes; a replace of an absent key appends.
    qsp_option_replace(&l.oh, 2, nullptr);
    EXPECT_EQ(qsp_oh_get(&l.oh, 2), nullptr);
    qsp_option_replaceint(&l.oh, 61, 3);
    EXPECT_EQ(qsp_oh_getint(&l.oh, 61, 0), 3);
    // Three original entries plus the appended key 61; the deleted key 2 still counts.
    EXPECT_EQ(qsp_oh_noptions(&l.oh), 4);
}

// Saving treats the two kinds differently: live options become SAVED, deleted ones become NEW
// because the store no longer has them. If the deleted one stayed SAVED, reviving it with the
// unchanged "111" would look like no change and would never be written.
TEST(QspOh, SavedTurnsDeletedIntoNewSoARevivalIsWritten) {
    List l;
    qsp_option_add(&l.oh, 8, "111");
    qsp_oh_saved(&l.oh);
    qsp_option_t *o = qsp_option_get0(&l.oh, 8);
    EXPECT_EQ(o->state, QSP_STATE_SAVED);
    qsp_option_delete(&l.oh, 8);
    qsp_oh_saved(&l.oh);  // the store removed its copy
    EXPECT_EQ(o->state, QSP_STATE_NEW);
    qsp_option_replace(&l.oh, 8, "111");
    EXPECT_EQ(o->state, QSP_STATE_NEW);  // to be inserted again
}

TEST(QspOh, Replace0TakesOverValueOfShortAndLongBuffers) {
    List l;
    qsp_option_add(&l.oh, 8, "old");
    qsp_option_add(&l.oh, 9, "x");
    qsp_option_delete(&l.oh, 8);
    // The list takes over the option, so the test does not free it. Key 8 is deleted at this point
    // and its old place is used again.
    qsp_oh_replace0(&l.oh, qsp_option_create_string(8, "new", 3));
    std::string longv(100, 'z');
    qsp_oh_replace0(&l.oh, qsp_option_create_string(9, longv.data(), 100));
    qsp_oh_replace0(&l.oh, qsp_option_create_int(10, 7));
    // Keys 8 and 9 reuse their entries and only key 10 is appended, which makes 3 and not 5.
    EXPECT_EQ(qsp_oh_noptions(&l.oh), 3);
    EXPECT_STREQ(qsp_oh_get(&l.oh, 8), "new");
    EXPECT_EQ(std::string(qsp_oh_get(&l.oh, 9)), longv);
    EXPECT_EQ(qsp_oh_getint(&l.oh, 10, 0), 7);
}

TEST(QspOh, AddingSkipsKeysAtOrBelowZero) {
    List l;
    qsp_option_add(&l.oh, 0, "a");
    qsp_option_addint(&l.oh, -1, 1);
    qsp_oh_add0(&l.oh, qsp_option_create_int(0, 1));
    EXPECT_EQ(qsp_oh_noptions(&l.oh), 0);
    // Adding never replaces: the same key may occur twice, and reading it returns the first value.
    qsp_option_addint(&l.oh, 3, 1);
    qsp_option_addint(&l.oh, 3, 2);
    EXPECT_EQ(qsp_oh_noptions(&l.oh), 2);
    EXPECT_EQ(qsp_oh_getint(&l.oh, 3, 0), 1);
    EXPECT_EQ(qsp_options_alloc(-1), nullptr);
}

TEST(QspOh, DuplicateCopyAndSort) {
    List l;
    // A list without entries duplicates to null, while one holding only deleted options gives a
    // real list with none in it. Callers have to handle both.
    EXPECT_EQ(qsp_oh_duplicate(&l.oh), nullptr);
    qsp_option_add(&l.oh, 8, "d");
    qsp_option_delete(&l.oh, 8);
    qsp_oh_t *d = qsp_oh_duplicate(&l.oh);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(qsp_oh_noptions(d), 0);
    qsp_options_free(d);

    qsp_option_add(&l.oh, 22, "u");
    qsp_option_addint(&l.oh, 3, 1);
    List c;
    qsp_oh_copy("77", &l.oh, &c.oh);
    // The given "77" becomes key 1, followed by the live keys 22 and 3. The deleted key 8 is left
    // behind; copying it would make 4.
    EXPECT_EQ(qsp_oh_noptions(&c.oh), 3);
    EXPECT_STREQ(qsp_oh_get(&c.oh, 1), "77");
    qsp_oh_sort(&c.oh);
    int prev = 0;
    // Walks the raw array, because the order of the entries is what counts here. Equal neighbours
    // are allowed, as a list may repeat a key.
    for (int i = 0; i < c.oh.options.used; i++) {
        auto *o = static_cast<qsp_option_t *>(c.oh.options.ptr[i]);
        EXPECT_GE(o->key, prev);
        prev = o->key;
    }
}

// Every way an option of a list becomes deleted leaves it revivable by the
// next add of its key (the list's hint of deleted keys must follow each).
TEST(QspOh, EveryDeletionPathLeavesTheOptionRevivable) {
    struct Case {
        const char *what;
        // Lambdas without captures convert to this plain function pointer, so each case works only
        // on the list it is handed.
        void (*del)(qsp_oh_t *oh);
    };
    const Case cases[] = {
        {"delete by key", [](qsp_oh_t *oh) { qsp_option_delete(oh, 300); }},
        {"mark one option",
         [](qsp_oh_t *oh) { qsp_oh_setdeleted(oh, qsp_option_getraw(oh, 300, 0), 1); }},
        {"add a deleted option",
         [](qsp_oh_t *oh) {
             // Emptied first, so that the deleted 300 can only come from qsp_oh_add0 and not from
             // the option added in the shared setup.
             qsp_oh_clear(oh);
             qsp_option_add(oh, 44, "x");
             qsp_oh_add0(oh, qsp_option_create(300));  // created options are absent
         }},
        {"take over a deleted option",
         [](qsp_oh_t *oh) {
             // The list holds a live 300 here; taking over a deleted option must leave that entry
             // deleted and also noted in the hint.
             qsp_option_t *o = qsp_option_create_string(300, "y", 1);
             qsp_option_setdeleted(o, 1);
             qsp_oh_replace0(oh, o);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        List l;
        // 44 shares the hint's bit with 300 and 556, as 300 is 256 + 44 and 556 is 512 + 44. A
        // live option on the same bit must not disturb the result.
        qsp_option_add(&l.oh, 44, "x");
        qsp_option_add(&l.oh, 300, "v");
        // Keys 256 apart share the hint's bit: a search for the other one
        // finds none and must not lose the deleted 300.
        EXPECT_EQ(qsp_oh_get_deleted(&l.oh, 556), nullptr);
        c.del(&l.oh);
        EXPECT_EQ(qsp_oh_get_deleted(&l.oh, 556), nullptr);
        qsp_option_t *o = qsp_oh_get_deleted(&l.oh, 300);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->key, 300);
        // Counted after the deletion because one case rebuilds the list. The replace must then
        // leave the number unchanged.
        int before = qsp_oh_noptions(&l.oh);
        qsp_option_replace(&l.oh, 300, "w");
        EXPECT_EQ(qsp_oh_noptions(&l.oh), before);  // revived, not appended
        EXPECT_STREQ(qsp_oh_get(&l.oh, 300), "w");
        // The revived option is live again, so a search for deleted ones must no longer return it.
        EXPECT_EQ(qsp_oh_get_deleted(&l.oh, 300), nullptr);
    }
}

TEST(QspCustom, ParseTable) {
    struct {
        // A std::string rather than a C string, so a row can contain a zero byte inside the name.
        std::string text;
        bool made;
        // The first '=' splits the text and is not stored: "k=v=w" becomes the byte 1, then "k",
        // then "v=w". Two characters are too few even with a '=', but an empty name or an empty
        // value is accepted in three. Names may have up to 254 bytes; 255 is refused.
        std::string value;  // length byte, name, value
    } rows[] = {
        {"=", false, ""},
        {"a=", false, ""},
        {"ab", false, ""},
        {"abc", false, ""},
        {"=ab", true, std::string("\x00", 1) + "ab"},
        {"a=b", true, std::string("\x01") + "ab"},
        {"na=", true, std::string("\x02") + "na"},
        {"k=v=w", true, std::string("\x01") + "kv=w"},
        {std::string("n\0m=v", 5), true, std::string("\x03") + std::string("n\0mv", 4)},
        {std::string(254, 'n') + "=v", true, std::string("\xfe") + std::string(254, 'n') + "v"},
        {std::string(255, 'n') + "=v", false, ""},
        {std::string(300, 'n') + "=v", false, ""},
    };
    for (auto &r : rows) {
        qsp_option_t *o =
            qsp_option_create_custom_option(r.text.data(), static_cast<int>(r.text.size()));
        EXPECT_EQ(o != nullptr, r.made) << r.text.size();
        if (o) {
            EXPECT_EQ(o->key, 199);
            EXPECT_EQ(o->state, QSP_STATE_NEW);
            EXPECT_EQ(bytes_of(o), r.value);
            // The rule readers depend on: the length byte and the name it announces fit inside the
            // value. For the longest name that is 254 + 1 against 256 bytes. The cast matters
            // because 0xfe would be negative as a signed char.
            EXPECT_EQ(static_cast<unsigned char>(bytes_of(o)[0]) + 1u <= bytes_of(o).size(), true);
        }
        qsp_option_free(o);
    }
    EXPECT_EQ(qsp_option_create_custom_option(nullptr, 5), nullptr);
    List l;
    // Adding key 199 parses the text like the function above, so "ab" without a '=' adds nothing.
    qsp_option_add(&l.oh, 199, "ab");
    EXPECT_EQ(qsp_oh_noptions(&l.oh), 0);
    qsp_option_add(&l.oh, 199, "x=y");
    EXPECT_EQ(qsp_oh_noptions(&l.oh), 1);
}

TEST(QspPrint, NamedUnnamedBinaryMaskedAndCustom) {
    List l;
    qsp_option_add(&l.oh, 5, "sub");
    qsp_option_add(&l.oh, 250, "AB");
    {
        Buf b;
        // An option without a name is written as ? and its number, with the value in hex: "AB"
        // becomes 4142. Entries are separated by one space, with none before the first in an empty
        // buffer.
        qsp_print(&l.oh, &b.vb, qsp_getkeyword, nullptr);
        EXPECT_EQ(b.str(), "SOURCESUBADDRESS:sub ?250:4142");
    }
    qsp_option_add(&l.oh, 23, "secret");
    qsp_option_add(&l.oh, 24, "secret2");
    qsp_option_add(&l.oh, 16, "hi");
    qsp_option_add(&l.oh, 199, "na me=a b/c");
    qsp_option_addint(&l.oh, 61, 8);
    qsp_option_add(&l.oh, 8, "gone");
    qsp_option_delete(&l.oh, 8);
    // The list of binary keys ends with -1. Key 16 is in it, so MESSAGE prints "hi" as 6869.
    const int binkeys[] = {16, 14, 170, -1};
    Buf b;
    qsp_print(&l.oh, &b.vb, qsp_getkeyword, binkeys);
    // Both password values are masked, and the deleted DESTADDR does not appear. For the custom
    // option the name stays as it is and the value is URL-encoded: the space becomes + and the
    // slash %2F.
    EXPECT_EQ(b.str(),
              "SOURCESUBADDRESS:sub ?250:4142 PASSWORD:*** NEWPASSWORD:*** MESSAGE:6869 "
              "CUSTOM_OPTION:na me=a+b%2Fc STATUS:8");
    EXPECT_EQ(b.str().find("secret"), std::string::npos);
    // Without the binary list the text goes as it is; a missing name function
    // names every key by number.
    Buf p;
    vbuf_append(&p.vb, "x");
    // The buffer already holds "x", so a separating space comes before the first entry. Without
    // names even "sub" is written in hex, 737562.
    qsp_print(&l.oh, &p.vb, nullptr, nullptr);
    EXPECT_EQ(p.str().substr(0, 13), "x ?5:737562 ?");
}

TEST(QspPrint, OptionFlagsAndHelpers) {
    // Six bytes that each encoding treats differently: a letter, a space, three markup characters
    // and a control byte. The length is passed explicitly.
    qsp_option_t *o = qsp_option_create_string(16, "a <&>\x01", 6);
    struct {
        int flags;
        std::string want;
    } rows[] = {{QSP_FLAG_HEX, "61203C263E01"},
                {QSP_FLAG_URLENCODED, "a+%3C%26%3E%01"},
                {QSP_FLAG_CDATAENCODED, "a &lt;&amp;&gt;&#x1;"},
                {0, "a <&>\x01"}};
    for (auto &r : rows) {
        Buf b;
        qsp_option_print(o, &b.vb, r.flags);
        EXPECT_EQ(b.str(), r.want) << r.flags;
    }
    qsp_option_free(o);
    qsp_option_t *c = qsp_option_create_custom_option("nm=v w", 6);
    Buf m;
    // The MIME flag changes the form to name, colon, space and the value unencoded. With the
    // custom flag alone the pair is joined by '='.
    qsp_option_print(c, &m.vb, QSP_FLAG_CUSTOM_OPTION | QSP_FLAG_CUSTOM_OPTION_FOR_MIME);
    EXPECT_EQ(m.str(), "nm: v w");
    qsp_option_free(c);
    // A stored value whose length byte claims more than is there prints what
    // is there, never beyond it.
    qsp_option_t *bad = qsp_option_create_string(199,
                                                 "\x09"
                                                 "ab",
                                                 3);
    Buf m2;
    qsp_option_print(bad, &m2.vb, QSP_FLAG_CUSTOM_OPTION);
    EXPECT_EQ(m2.str(), "ab=");
    qsp_option_free(bad);

    Buf b;
    // Unlike qsp_print, these helpers put the space in front even in an empty buffer, which is why
    // the expected text starts with one.
    qsp_print_int(&b.vb, -5, 61, qsp_getkeyword);
    vbuf_t v;
    vbuf_init0(&v);
    qsp_print_vbuf(&b.vb, &v, 8, qsp_getkeyword, 0);  // empty: nothing at all
    vbuf_append(&v, "AZ");
    qsp_print_vbuf(&b.vb, &v, 8, qsp_getkeyword, 0);
    qsp_print_vbuf(&b.vb, &v, 8, qsp_getkeyword, QSP_FLAG_HEX);
    // Key 251 has no name, so its value is written in hex although no flag asks for it.
    qsp_print_vbuf(&b.vb, &v, 251, qsp_getkeyword, 0);
    vbuf_freeptr(&v);
    EXPECT_EQ(b.str(), " STATUS:-5 DESTADDR:AZ DESTADDR:415A ?251:415A");
}

TEST(QspTables, ColumnLists) {
    // Tables are found regardless of letter case; the stored name is in capitals.
    const tableinfo_t *c = tableinfo_find("connectorlog");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name, "CONNECTORLOG");
    EXPECT_STREQ(c->idname, "logid");
    const tableinfo_t *f = tableinfo_find("FilterLog");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(tableinfo_find("route"), nullptr);
    EXPECT_EQ(tableinfo_find(nullptr), nullptr);
    // A column list has no stored length; it ends at the entry whose key is 0, which the count
    // leaves out.
    auto count = [](const tableinfo_t *t) {
        int n = 0;
        while (t->dbcols[n].key) n++;
        return n;
    };
    EXPECT_EQ(count(c), 33);
    EXPECT_EQ(count(f), 24);
    // The type belongs to the table's column, not to the keyword: key 1 is 64 bits wide in one
    // table and a plain int in the other.
    EXPECT_EQ(tableinfo_findcol(c, 1)->valuetype, QSP_TYPE_INT64);
    EXPECT_EQ(tableinfo_findcol(f, 1)->valuetype, QSP_TYPE_INT);
    EXPECT_EQ(tableinfo_findcol(c, 21)->valuetype, QSP_TYPE_TIME);
    EXPECT_EQ(tableinfo_findcol(c, 61), nullptr);
    EXPECT_EQ(tableinfo_findcol(f, 61)->valuetype, QSP_TYPE_INT);
    EXPECT_EQ(tableinfo_findcol(nullptr, 1), nullptr);
    // Every column is a registered keyword (its SQL name is the keyword).
    for (const tableinfo_t *t = tableinfo; t->name; t++)
        for (const qsp_colinfo_t *col = t->dbcols; col->key; col++)
            EXPECT_NE(qsp_getkeyword(col->key), nullptr) << col->key;
    // Indexes 0 and 32 are the first and last of the 33 columns, so these checks pin the order as
    // well as the content.
    EXPECT_EQ(connectorcols[0].key, 142);
    EXPECT_EQ(connectorcols[32].key, 139);
    EXPECT_EQ(filtercols[16].key, 21);
}

class QspOptionLog : public logtest::LogFixture {};

TEST_F(QspOptionLog, CustomOptionText) {
    // Set before printing, because the line searched for below is logged during the print.
    log_setlevels_values(-1, XLOG_DEBUG2, -1, -1, -1, 0, 0);
    // The exact format is part of the contract, including the backquote and apostrophe around the
    // value and the newline.
    EXPECT_STREQ(qspoption_msg::CUSTOM_OPTION,
                 "%s: custom option has keylen %d, total vbuf len %d, value is `%s'\n");
    // Stored as the length byte 4, "name" and "val": 1 + 4 + 3 = 8 bytes, the total the log must
    // show. It equals the input length because the length byte takes the place of the '='.
    qsp_option_t *o = qsp_option_create_custom_option("name=val", 8);
    Buf b;
    qsp_option_print(o, &b.vb, QSP_FLAG_CUSTOM_OPTION);
    qsp_option_free(o);
    EXPECT_EQ(b.str(), "name=val");
    // Both log files are joined, so the check does not depend on which of them received the line.
    const std::string log = file("general") + file("debug");
    EXPECT_NE(
        log.find(
            "qsp_option_print: custom option has keylen 4, total vbuf len 8, value is `val'\n"),
        std::string::npos)
        << log;
}

}  // namespace
