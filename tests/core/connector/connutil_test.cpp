// Connector utilities: text conversion in and out, validity periods, types
// of number, keyword, names and the credit check.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "core/connector/connutil.h"
#include "foundation/charset.h"
#include "policy/accesstype.h"
#include "core/support/conntest.h"

namespace {

constexpr int OUT = CONNECTOR_TYPE_OUTGOING;
constexpr int IN = CONNECTOR_TYPE_INCOMING;

// Owns one vbuf_t for the length of a scope. str() builds the string from pointer and length, so
// text with zero bytes, as in UCS-2, comes back whole.
struct Vb {
    vbuf_t vb;
    Vb() { vbuf_init0(&vb); }
    ~Vb() { vbuf_freeptr(&vb); }
    std::string str() const { return std::string(vb.ptr, vb.len); }
};

// Reads an option as a string. A missing option and an empty one both give "", so use
// qe_option_getint with a marker value, or qe_option_get2, where the difference matters.
std::string opt(QE *qe, int key) {
    int len = 0;
    const char *p = qe_option_get2(qe, key, &len);
    return p ? std::string(p, static_cast<size_t>(len)) : std::string();
}

// One connector with one child and one queue entry. The fill callback adjusts the connector's
// settings for a test. The destructor releases just the entry, so what a test hangs on the child
// by hand must be taken off again before the test ends.
struct Fixture {
    connector_t *c;
    connectorchild_t *cc;
    QE *qe;
    Fixture(const std::string &name, int type, const settings_fill_t &fill = {}) {
        c = test_connector(name, type, 1, fill);
        cc = connector_createchild(c);
        qe = qe_create();
        svcjournal_take();
    }
    ~Fixture() { qe_free_ptr(&qe); }
    // The direction is the type argument (1 incoming, 2 outgoing), not the type the connector was
    // made with. An OUT fixture can therefore run the incoming path too, as several tests below
    // do.
    int convert(int src, int dest, int allowed, int type, const std::string &text, Vb *out) {
        return connector_formatmessage2(c, qe, src, dest, allowed, type, text.data(),
                                        static_cast<int>(text.size()), &out->vb);
    }
};

// --- text --------------------------------------------------------------------

TEST(ConnText, KeepOrConvertTable) {
    // keep is 1 when the text may pass unchanged and 0 when it must be converted. The answer
    // depends on the whole mask: ISO-8859-1 is kept when Latin-1 stands alone, but converted once
    // UTF-8 is allowed as well. It also depends on the direction: the two UCS-2 rows differ just
    // in type, 2 converting and 1 keeping. A source of -1 is kept, while CHARCODE_UNKNOWN is
    // converted.
    struct {
        int src, allowed, type, keep;
    } cases[] = {
        {CHARCODE_8BIT, QSP_ENCODING_HEX, 2, 1},
        {CHARCODE_8BIT, QSP_ENCODING_UTF8_JSON, 2, 0},
        {CHARCODE_GSM7, QSP_ENCODING_HEX, 1, 0},
        {CHARCODE_8BIT, QSP_ENCODING_GSM_DEFAULT, 2, 1},
        {CHARCODE_ISO88591, QSP_ENCODING_LATIN1, 2, 1},
        {CHARCODE_ISO88591, QSP_ENCODING_LATIN1 | QSP_ENCODING_UTF8, 2, 0},
        {CHARCODE_GSM7, QSP_ENCODING_GSM_DEFAULT, 2, 1},
        {CHARCODE_UCS2, CONNUTIL_ENCODINGS_IN, 2, 0},
        {CHARCODE_UCS2, CONNUTIL_ENCODINGS_IN, 1, 1},
        {CHARCODE_UTF8, QSP_ENCODING_LATIN1 | QSP_ENCODING_UTF16, 1, 0},
        {-1, QSP_ENCODING_LATIN1 | QSP_ENCODING_UTF16, 1, 1},
        {CHARCODE_UNKNOWN, CONNUTIL_ENCODINGS_IN, 1, 0},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.src) + " " + std::to_string(k.allowed));
        EXPECT_EQ(recode_keep_it(k.src, k.allowed, k.type), k.keep);
    }
}

TEST(ConnText, EightBitKeptWithHexConvertedWithJson) {
    Fixture f("text_8bit", OUT);
    // The byte 0xff can't occur in valid UTF-8, so this text can't pass as UTF-8 unchanged. With
    // HEX allowed the three bytes go through as they are.
    const std::string bin("\x01\xff\"", 3);
    Vb out;
    EXPECT_EQ(f.convert(CHARCODE_8BIT, CHARCODE_8BIT, QSP_ENCODING_HEX, 2, bin, &out),
              CHARCODE_8BIT);
    EXPECT_EQ(out.str(), bin);
    Vb json;
    int code = f.convert(CHARCODE_8BIT, CHARCODE_8BIT, QSP_ENCODING_UTF8_JSON, 2, bin, &json);
    EXPECT_EQ(code, CHARCODE_UTF8);
    // Just the difference from the input is checked here; the exact converted form is left open.
    EXPECT_NE(json.str(), bin);
}

TEST(ConnText, DisableUcs2DowngradeKeepsUnicode) {
    Fixture f("text_downgrade", OUT);
    // The length is given because the first byte is zero: a string built from the bare literal
    // would be empty.
    const std::string ucs2("\x00\x41\x00\x42", 4);  // "AB"
    const int allowed =
        QSP_ENCODING_GSM_DEFAULT | QSP_ENCODING_UTF8 | QSP_ENCODING_UTF16 | QSP_ENCODING_LATIN1;
    Vb a;
    // Without the flag, text that fits GSM 7-bit is downgraded, although UTF-16 is in the allowed
    // mask.
    EXPECT_EQ(f.convert(CHARCODE_UCS2, CHARCODE_UCS2, allowed, 2, ucs2, &a), CHARCODE_GSM7);
    // The flag stays set for the rest of the test, so the later results differ by the original
    // character code alone.
    connector_setflags(f.c, 1, CONNECTOR_F1_DISABLE_UCS2_DOWNGRADE);
    Vb b;  // mask 0x1d0: UTF-16 only
    EXPECT_EQ(f.convert(CHARCODE_UCS2, CHARCODE_UCS2, allowed, 2, ucs2, &b), CHARCODE_UCS2);
    EXPECT_EQ(b.str(), ucs2);
    Vb c;  // original UTF-8: mask 0x1d8, then UTF-16 removed
    EXPECT_EQ(f.convert(CHARCODE_UTF8, CHARCODE_UTF8, allowed, 2, "AB", &c), CHARCODE_UTF8);
    EXPECT_EQ(c.str(), "AB");
    // The entry's original code decides, not the current one.
    qe_option_replaceint(f.qe, QSP_KW_ORIGINAL_CHARCODE, CHARCODE_ISO88591);
    // The flag is still on and src is still UCS-2, yet the text is downgraded again, because the
    // ISO-8859-1 stored in the entry takes the place of src as the original code.
    Vb d;
    EXPECT_EQ(f.convert(CHARCODE_UCS2, CHARCODE_UCS2, allowed, 2, ucs2, &d), CHARCODE_GSM7);
}

TEST(ConnText, ForceMessageReplacesTheText) {
    // The forced option replaces the caller's text before the result is built: "hello" goes in and
    // "fixed" comes out, with the code reported as UTF-8.
    Fixture f("text_force", OUT, [](connector_settings_t *d) {
        qsp_option_add(&d->oh_forced, QSP_KW_MESSAGE, "fixed");
    });
    Vb out;
    EXPECT_EQ(f.convert(CHARCODE_ISO88591, CHARCODE_UTF8, QSP_ENCODING_UTF8, 2, "hello", &out),
              CHARCODE_UTF8);
    EXPECT_EQ(out.str(), "fixed");
}

TEST(ConnText, ForceCharcodeOnlyOutgoing) {
    // Both calls use the same outgoing connector and differ just in type. Type 2 returns the
    // forced code 2, type 1 keeps the source's ISO-8859-1.
    Fixture f("text_forcecc", OUT, [](connector_settings_t *d) { d->force_charcode = 2; });
    Vb a, b;
    EXPECT_EQ(f.convert(CHARCODE_ISO88591, 0, QSP_ENCODING_LATIN1, 2, "hi", &a), 2);
    EXPECT_EQ(f.convert(CHARCODE_ISO88591, 0, QSP_ENCODING_LATIN1, 1, "hi", &b), CHARCODE_ISO88591);
}

TEST(ConnText, QuotedReplyWithDefaultSeparator) {
    Fixture f("text_quoted", OUT);
    // The quote is put into the entry as UTF-8 (c3 a9) and must come out in the code of the
    // message, here the single Latin-1 byte e9. Appending it without conversion would mix two
    // encodings in one text.
    qe_option_add(f.qe, QSP_KW_QUOTEDREPLY, "earlier \xc3\xa9");
    Vb out;
    EXPECT_EQ(f.convert(CHARCODE_ISO88591, CHARCODE_ISO88591, QSP_ENCODING_LATIN1, 2, "yes", &out),
              CHARCODE_ISO88591);
    // The layout is the text, an empty line, the separator, a line end and then the quote.
    EXPECT_EQ(out.str(), "yes\n\n--- Original message below ---\nearlier \xe9");
    // Incoming text never gets the quote.
    Vb in;
    f.convert(CHARCODE_ISO88591, CHARCODE_ISO88591, QSP_ENCODING_LATIN1, 1, "yes", &in);
    EXPECT_EQ(in.str(), "yes");
}

TEST(ConnText, QuotedReplyInUcs2StaysUcs2) {
    Fixture f("text_quoted_ucs2", OUT, [](connector_settings_t *d) {
        // A separator among the connector's default options takes the place of the built-in line.
        qsp_option_add(&d->oh_default, QSP_KW_QUOTEDREPLY_SEPARATOR, "--");
    });
    qe_option_add(f.qe, QSP_KW_QUOTEDREPLY, "q");
    Vb out;
    const std::string ucs2("\x00\x41", 2);
    EXPECT_EQ(f.convert(CHARCODE_UCS2, CHARCODE_UCS2, QSP_ENCODING_UTF16, 1, ucs2, &out),
              CHARCODE_UCS2);  // incoming: no quote
    Vb o1;                     // UCS-2 text is left alone while NOUCS2MAPPING (the default) is on
    EXPECT_EQ(f.convert(CHARCODE_UCS2, CHARCODE_UCS2, QSP_ENCODING_UTF16, 2, ucs2, &o1),
              CHARCODE_UCS2);
    EXPECT_EQ(o1.str(), ucs2);
    Vb o2;
    // Clearing NOUCS2MAPPING is what lets the quote be added to UCS-2 text; the call before, with
    // the flag on, returned the text untouched. These changes come after that call because both
    // act on the shared connector.
    connector_clearflags(f.c, 0, CONNECTOR_F0_NOUCS2MAPPING);
    connector_setflags(f.c, 1, CONNECTOR_F1_DISABLE_UCS2_DOWNGRADE);
    EXPECT_EQ(f.convert(CHARCODE_UCS2, CHARCODE_UCS2, QSP_ENCODING_UTF16, 2, ucs2, &o2),
              CHARCODE_UCS2);
    // Seven two-byte units make the 14 bytes: A, two line ends, two dashes, a line end and q.
    // Separator and quote are widened to UCS-2 along with the line ends.
    EXPECT_EQ(o2.str(), std::string("\x00\x41\x00\n\x00\n\x00-\x00-\x00\n\x00q", 14));
}

TEST(ConnText, IncomingUsesConnectorDefaultAndStoresMessage) {
    Fixture f("text_in", IN,
              [](connector_settings_t *d) { d->default_charcode_text_in = CHARCODE_ISO88591; });
    const std::string latin("caf\xe9");
    // The entry carries no character code, so the connector's default is used and then stored
    // beside the message. The return value is the length in bytes, 4 for "caf" and e9.
    EXPECT_EQ(connector_formatmessage_in(f.cc, f.qe, latin.data(), 4), 4);
    EXPECT_EQ(opt(f.qe, QSP_KW_MESSAGE), latin);
    EXPECT_EQ(qe_option_getint(f.qe, QSP_KW_CHARCODE, -1), CHARCODE_ISO88591);
}

TEST(ConnText, OutgoingConvertsToWhatTheConnectorCarries) {
    Fixture f("text_out", OUT,
              [](connector_settings_t *d) { d->supported_output_encodings = QSP_ENCODING_UTF8; });
    qe_option_add(f.qe, QSP_KW_MESSAGE, "caf\xe9");
    Vb out;
    // Starts at -1 so that the check below proves the code was written.
    int dest = -1;
    // Returns the length after conversion: four Latin-1 bytes become five, since e9 turns into c3
    // a9.
    EXPECT_EQ(connector_formatmessage_out(f.cc, f.qe, CHARCODE_ISO88591, &dest, &out.vb), 5);
    EXPECT_EQ(dest, CHARCODE_UTF8);
    EXPECT_EQ(out.str(), "caf\xc3\xa9");
}

// --- validity period -----------------------------------------------------------

struct VpCase {
    // In force_vp and default_vp INT_MIN means not set, which keeps 0 free as a real setting. In
    // user_min and user_max 0 means no limit.
    const char *name;
    int force_vp, default_vp, max_vp, user_min, user_max;
    int found;  // message VP or INT_MIN
    int want;   // VP after the check, INT_MIN none
};

TEST(ConnVp, InboundTable) {
    // The forced value comes first and isn't held to the user's limits: 3600 stands against a
    // maximum of 600. Otherwise the message's value is moved into the limits, 60 up to 300 or 7200
    // down to 600, and the default fills in when there is none. A forced or default 0 leaves the
    // entry without a VP.
    const VpCase cases[] = {
        {"forced over message and user max", 3600, INT_MIN, -1, 0, 600, 60, 3600},
        {"user min raises", INT_MIN, INT_MIN, -1, 300, 0, 60, 300},
        {"user max lowers", INT_MIN, INT_MIN, -1, 0, 600, 7200, 600},
        {"default when none", INT_MIN, 900, -1, 0, 0, INT_MIN, 900},
        {"nothing at all", INT_MIN, INT_MIN, -1, 0, 0, INT_MIN, INT_MIN},
        {"forced 0 sets none", 0, INT_MIN, -1, 0, 0, 60, INT_MIN},
        {"default 0 sets none", INT_MIN, 0, -1, 0, 0, INT_MIN, INT_MIN},
        {"forced -2 deletes", -2, INT_MIN, -1, 0, 0, 60, INT_MIN},
    };
    int n = 0;
    for (const VpCase &k : cases) {
        SCOPED_TRACE(k.name);
        // The counter gives each row a connector name of its own.
        Fixture f("vp_in_" + std::to_string(n++), IN, [&k](connector_settings_t *d) {
            d->force_vp = k.force_vp;
            d->default_vp = k.default_vp;
        });
        accessuser_t au{};
        au.min_vp = k.user_min;
        au.max_vp = k.user_max;
        f.cc->au = &au;
        qe_option_addint(f.qe, QSP_KW_VP, 42);  // a stale value
        // The stale 42 stays just for the -2 row, where the check itself has to delete it. In the
        // other rows it is removed first, so a VP found afterwards was put there by
        // connector_checkvp.
        if (k.force_vp != -2) qe_option_delete(f.qe, QSP_KW_VP);
        connector_checkvp(f.cc, f.qe, k.found);
        EXPECT_EQ(qe_option_getint(f.qe, QSP_KW_VP, INT_MIN), k.want);
        // au lives on the stack of this loop pass and the child isn't released by the fixture, so
        // the pointer must not outlive it.
        f.cc->au = nullptr;
    }
}

TEST(ConnVp, SentValueCappedByMaxVp) {
    Fixture f("vp_out", OUT, [](connector_settings_t *d) { d->max_vp = 600; });
    // The cap only lowers a value: 3600 becomes 600, 60 stays, and an entry without a VP doesn't
    // gain one.
    EXPECT_EQ(connector_get_vp(f.c, f.qe), INT_MIN);  // none stays none
    qe_option_addint(f.qe, QSP_KW_VP, 3600);
    EXPECT_EQ(connector_get_vp(f.c, f.qe), 600);
    qe_option_replaceint(f.qe, QSP_KW_VP, 60);
    EXPECT_EQ(connector_get_vp(f.c, f.qe), 60);
    Fixture g("vp_out_nomax", OUT);
    qe_option_addint(g.qe, QSP_KW_VP, 3600);
    EXPECT_EQ(connector_get_vp(g.c, g.qe), 3600);
}

// --- types of number -------------------------------------------------------------

TEST(ConnTonNpi, AutomaticFromTheSourceAddress) {
    Fixture f("tonnpi_auto", OUT, [](connector_settings_t *d) {
        d->tonnpi_values[4] = 1;  // default pair
        d->tonnpi_values[5] = 1;
    });
    connector_setflags(f.c, 0, CONNECTOR_F0_AUTOMATICTONNPI);
    // A name gives 5/0 and a number of five digits 3/0. One digit more, "123456", already takes
    // the default pair 1/1, as does the international form with a plus.
    struct {
        const char *addr;
        int ton, npi;
    } cases[] = {{"Vorn", 5, 0}, {"12345", 3, 0}, {"+46701234567", 1, 1}, {"123456", 1, 1}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.addr);
        // The third argument picks the address, 0 for source and 1 for destination; the fourth is
        // 1 for outgoing and 0 for incoming.
        EXPECT_EQ(connector_getaddrton(f.c, f.qe, 0, 1, k.addr), k.ton);
        EXPECT_EQ(connector_getaddrnpi(f.c, f.qe, 0, 1, k.addr), k.npi);
    }
    // The destination ignores the address class: its default (unset here).
    EXPECT_EQ(connector_getaddrton(f.c, f.qe, 1, 1, "Vorn"), -1);
    EXPECT_EQ(connector_automatictype("+4", 2), 6);
    EXPECT_EQ(connector_automatictype("4-6", 3), 5);
}

TEST(ConnTonNpi, ForcedWinsThenEntryThenDefault) {
    Fixture f("tonnpi_force", OUT, [](connector_settings_t *d) {
        // The indexes are default or forced, source or destination, incoming or outgoing, with 1
        // for the second of each pair.
        d->addressinfo[1][0][1].ton = 2;  // FORCE_SOURCEADDRTON
        d->addressinfo[0][1][1].npi = 9;  // DEFAULT_DESTADDRNPI
    });
    connector_setflags(f.c, 0, CONNECTOR_F0_AUTOMATICTONNPI);
    // Automatic mode alone would give 5 for this name; the forced 2 goes before it.
    EXPECT_EQ(connector_getaddrton(f.c, f.qe, 0, 1, "Vorn"), 2);
    EXPECT_EQ(connector_getaddrnpi(f.c, f.qe, 1, 1, "4670"), 9);
    qe_option_addint(f.qe, QSP_KW_DESTADDRNPI, 1);
    // The entry now has its own value, so 1 replaces the default 9 returned a moment ago.
    EXPECT_EQ(connector_getaddrnpi(f.c, f.qe, 1, 1, "4670"), 1);
}

TEST(ConnTonNpi, SetStoresForcedValueOrDefault) {
    Fixture f("tonnpi_set", IN, [](connector_settings_t *d) {
        d->addressinfo[1][0][0].ton = 5;  // FORCE_SOURCEADDRTON_IN
        d->addressinfo[0][1][0].npi = 1;  // DEFAULT_DESTADDRNPI_IN
    });
    // The value passed in, 1, loses to the forced 5. In the next call -1 stands for no value, so
    // the default 1 is stored.
    connector_setaddrton(f.c, f.qe, 0, 0, 1);
    EXPECT_EQ(qe_option_getint(f.qe, QSP_KW_SOURCEADDRTON, -9), 5);
    connector_setaddrnpi(f.c, f.qe, 1, 0, -1);
    EXPECT_EQ(qe_option_getint(f.qe, QSP_KW_DESTADDRNPI, -9), 1);
    connector_setaddrton(f.c, f.qe, 1, 0, -1);  // nothing anywhere: nothing added
    // Reading with -9 tells a missing option from a stored -1.
    EXPECT_EQ(qe_option_getint(f.qe, QSP_KW_DESTADDRTON, -9), -9);
}

// --- names, keyword, credits ------------------------------------------------------

TEST(ConnNames, Tables) {
    EXPECT_STREQ(connector_gettypestr(0), "UNK");
    EXPECT_STREQ(connector_gettypestr(1), "IN");
    EXPECT_STREQ(connector_gettypestr(2), "OUT");
    EXPECT_STREQ(connector_getprotocolstr(0), "NONE");
    EXPECT_STREQ(connector_getprotocolstr(12), "cdr");
    EXPECT_STREQ(connector_getprotocolstr(20), "ROUTE");
    EXPECT_STREQ(connector_getstatestr(1), "CONN");
    // A number without a name gives an empty string, not a null pointer.
    EXPECT_STREQ(connector_getstatestr(5), "");
    EXPECT_STREQ(connector_getstatestr(8), "BOUND");
}

TEST(ConnKeyword, CopyOrNull) {
    Fixture f("kw", OUT);
    // Starts at -1 to show that the length is set to 0 even when there is no keyword.
    int len = -1;
    EXPECT_EQ(connector_getkeyword(f.c, f.qe, &len), nullptr);
    EXPECT_EQ(len, 0);
    qe_option_add(f.qe, QSP_KW_KEYWORD, "STOP");
    // The result is a heap copy that the caller must free.
    char *kw = connector_getkeyword(f.c, f.qe, &len);
    ASSERT_NE(kw, nullptr);
    EXPECT_STREQ(kw, "STOP");
    EXPECT_EQ(len, 4);
    free(kw);
}

// Refuses just the call with one PDU and no column. Other arguments get 0, so the test below also
// fails if cc_check_credits changes what it passes.
int no_credit(connectorchild_t *, int npdus, const char *column) {
    return npdus == 1 && column == nullptr ? ACCESS_CREDIT_INSUFFICIENT : 0;
}

TEST(ConnCredits, RefusalIsLoggedWithTheUser) {
    Fixture f("credits", IN);
    EXPECT_EQ(cc_check_credits(f.cc), 0);
    // The override table is global. It is saved whole and put back once the log is captured, so
    // later tests don't run with the refusing hook.
    policy_overrides_t saved = policy_overrides;
    policy_overrides.checkcredit = no_credit;
    f.cc->username = xstrdup("alice");
    std::string text;
    {
        log_lines log;
        EXPECT_EQ(cc_check_credits(f.cc), 16);
        text = log.stop();
    }
    policy_overrides = saved;
    EXPECT_NE(text.find(") RECEIVE ERR (info=\"16 alice\")"), std::string::npos) << text;
    // The child isn't released by the fixture, so the name is freed here and the pointer cleared.
    free(f.cc->username);
    f.cc->username = nullptr;
}

TEST(ConnLogTexts, Verbatim) {
    // Written out in full so that a change of wording, or of the number or order of placeholders,
    // fails here.
    EXPECT_STREQ(CONNUTIL_MSG_CLEAR_VP, "%s: %s Clearing the VP\n");
    EXPECT_STREQ(CONNUTIL_MSG_USING_VP, "%s: %s Using %s vp = %d\n");
    EXPECT_STREQ(CONNUTIL_MSG_SENT_VP, "%s: %s qe `%s' is sent with vp %d\n");
    EXPECT_STREQ(CONNUTIL_MSG_SETTON, "%s: %s %s %s force=%d default=%d val=%d -> newval=%d\n");
    EXPECT_STREQ(CONNUTIL_MSG_RESTRICT,
                 "%s: %s restricting original unicode to to one of 0x%02x\n");
    EXPECT_STREQ(CONNUTIL_MSG_FORCE_CHARCODE, "%s: %s overriding with FORCE_CHARCODE %d\n");
    EXPECT_STREQ(CONNADDR_MSG_SAVING, "%s: %s saving source `%s' dest `%s'\n");
    EXPECT_STREQ(CONNADDR_MSG_PREPARING, "%s: %s preparing source `%s' dest `%s'\n");
    // Each %.*s takes an int length before its pointer, so the addresses need no terminating zero,
    // but callers must pass the arguments in pairs.
    EXPECT_STREQ(CONNADDR_MSG_MASQED, "%s: %s Masqed %.*s -> %.*s\n");
    EXPECT_STREQ(CONNADDR_MSG_UNMASQED, "%s: %s Unmasqed %.*s -> %.*s\n");
    EXPECT_STREQ(CONNUTIL_QUOTEDREPLY_SEPARATOR, "--- Original message below ---");
}

TEST(ConnLogTexts, CheckVpWritesUsingLine) {
    Fixture f("vp_log", IN, [](connector_settings_t *d) { d->force_vp = 3600; });
    log_lines log;
    connector_checkvp(f.cc, f.qe, 60);
    // This is CONNUTIL_MSG_USING_VP filled in with the function name, "(vp_log,0)", "forced" and
    // 3600; the message's own 60 doesn't appear.
    EXPECT_NE(log.stop().find("connector_checkvp: (vp_log,0) Using forced vp = 3600\n"),
              std::string::npos);
}

}  // namespace
