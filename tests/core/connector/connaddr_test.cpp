// Address rules of a connector: the rewriting chain, incoming formatting,
// outgoing preparation, list refusals and masquerading.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/connector/connutil.h"
#include "foundation/regexp.h"
#include "policy/accesstype.h"
#include "core/support/conntest.h"

namespace {

constexpr int OUT = CONNECTOR_TYPE_OUTGOING;
constexpr int IN = CONNECTOR_TYPE_INCOMING;

// Owns one buffer for the length of a scope. The init runs even without a text, so the destructor
// has a valid buffer to release, and str() hands out a copy that outlives the buffer.
struct Vb {
    vbuf_t vb;
    explicit Vb(const char *s = nullptr) {
        vbuf_init0(&vb);
        if (s != nullptr) vbuf_append(&vb, s);
    }
    ~Vb() { vbuf_freeptr(&vb); }
    std::string str() const { return vbuf_tostring(&vb); }
};

// Reads by length and gives "" both for an absent option and for an empty one. A test that must
// tell the two apart calls qe_option_get and compares with null.
std::string opt(QE *qe, int key) {
    int len = 0;
    const char *p = qe_option_get2(qe, key, &len);
    return p ? std::string(p, static_cast<size_t>(len)) : std::string();
}

// The order of the braces is the order in which the pairs are applied. The list releases its pairs
// through prefixpair_free.
list_t *pairs(std::initializer_list<std::pair<const char *, const char *>> list) {
    list_t *l = list_create(LISTTYPE_LL, nullptr, prefixpair_free);
    for (auto &p : list) list_insertx(l, prefixpair_create(p.first, p.second));
    return l;
}

// One connector with one instance and an empty entry. Only the entry is released at the end; the
// connector and its instance outlive the fixture, so anything a test hangs on them from its own
// stack must be detached first.
struct Fixture {
    connector_t *c;
    connectorchild_t *cc;
    QE *qe;
    Fixture(const std::string &name, int type, const settings_fill_t &fill) {
        c = test_connector(name, type, 1, fill);
        cc = connector_createchild(c);
        qe = qe_create();
        svcjournal_take();
    }
    ~Fixture() { qe_free_ptr(&qe); }
};

// Declare it before changing a hook: it copies the global table when constructed and puts it back
// when the scope ends, also when an assertion leaves the test early.
class PolicyOverride {
public:
    PolicyOverride() : saved_(policy_overrides) {}
    ~PolicyOverride() { policy_overrides = saved_; }

private:
    policy_overrides_t saved_;
};

// Outgoing destination as the driver gets it.
std::string dest_out(Fixture &f, const char *dest, int *rc = nullptr) {
    // Replaced rather than added, so that several calls on one fixture do not leave an earlier
    // destination in the entry.
    qe_option_replace(f.qe, QSP_KW_DESTADDR, dest);
    Vb d;
    int r = connector_getaddresses(f.cc, f.qe, nullptr, &d.vb);
    if (rc != nullptr) *rc = r;
    return d.str();
}

TEST(ConnAddr, PrefixPairsWorkOnThePreviousResult) {
    Fixture f("addr_pairs", OUT, [](connector_settings_t *d) {
        // "15" becomes "25" by the first pair and "35" by the second, which would not match the
        // original text. "45" starts with neither old prefix and passes unchanged.
        d->replacements = pairs({{"1", "2"}, {"2", "3"}});
    });
    EXPECT_EQ(dest_out(f, "15"), "35");
    EXPECT_EQ(dest_out(f, "45"), "45");
}

TEST(ConnAddr, EmptyOldPrefixPutsTheNewInFront) {
    // An empty old prefix matches at the start of any address and removes nothing, so "46" becomes
    // "00" followed by "46".
    prefixpair_t *p = prefixpair_create("", "00");
    Vb a("46");
    connector_replace_prefix(p, &a.vb);
    EXPECT_EQ(a.str(), "0046");
    prefixpair_free(p);
}

TEST(ConnAddr, EmailToNormalConnectorKeepsTheLocalPart) {
    Fixture f("addr_mail", OUT, {});
    qe_option_replaceint(f.qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_EMAIL);
    EXPECT_EQ(dest_out(f, "4670@sms.example"), "4670");
}

TEST(ConnAddr, RequireAndRemovePrefix) {
    Fixture f("addr_require", OUT, [](connector_settings_t *d) {
        qsp_option_add(&d->oh_default, QSP_KW_REQUIREPREFIX, "+");
        qsp_option_add(&d->oh_default, QSP_KW_REMOVEPREFIX, "00");
    });
    // An address that already starts with the required prefix is left alone, so the plus is not
    // doubled; "4670" lacks it and gets it.
    EXPECT_EQ(dest_out(f, "+4670"), "+4670");
    EXPECT_EQ(dest_out(f, "4670"), "+4670");
    EXPECT_EQ(dest_out(f, "004670"), "+4670");  // removed once, then required
}

TEST(ConnAddr, EmptyOutgoingDestinationByType) {
    // With no default destination configured, an empty one is refused with 8 for normal, e-mail
    // and DLR entries. Query, delete, modify and login entries pass, as does a normal entry of
    // subtype 131.
    Fixture f("addr_empty_out", OUT, {});
    struct {
        int msgtype, subtype, want;
    } cases[] = {{QSP_MSGTYPE_NORMAL, 0, 8}, {QSP_MSGTYPE_NORMAL, 131, 0},
                 {QSP_MSGTYPE_QUERY, 0, 0},  {QSP_MSGTYPE_DELETE, 0, 0},
                 {QSP_MSGTYPE_MODIFY, 0, 0}, {QSP_MSGTYPE_LOGIN, 0, 0},
                 {QSP_MSGTYPE_EMAIL, 0, 8},  {QSP_MSGTYPE_DLR, 0, 8}};
    for (auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.msgtype) + "/" + std::to_string(k.subtype));
        qe_option_replaceint(f.qe, QSP_KW_MSGTYPE, k.msgtype);
        // The entry is shared by the rows, so the subtype is deleted where a row has none;
        // otherwise 131 from the second row would carry over.
        if (k.subtype != 0)
            qe_option_replaceint(f.qe, QSP_KW_MSGSUBTYPE, k.subtype);
        else
            qe_option_delete(f.qe, QSP_KW_MSGSUBTYPE);
        int rc = -1;
        dest_out(f, "", &rc);
        EXPECT_EQ(rc, k.want);
    }
}

TEST(ConnAddr, IncomingEmptyDestinationByType) {
    Fixture f("addr_empty_in", IN, {});
    // Starts at -1 so that the 0 expected below proves that the call wrote it. The second call
    // passes null, as the result is optional.
    int forced = -1;
    qe_option_replaceint(f.qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_DELETE);
    EXPECT_EQ(connector_setaddresses(f.cc, f.qe, "123", "", &forced), 0);
    EXPECT_EQ(forced, 0);
    qe_option_replaceint(f.qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_NORMAL);
    EXPECT_EQ(connector_setaddresses(f.cc, f.qe, "123", "", nullptr), 8);
}

TEST(ConnAddr, IncomingStoresFormattedAndOriginalAddresses) {
    Fixture f("addr_in_store", IN, [](connector_settings_t *d) {
        // "0701234" loses its "0" and gains "46", giving "46701234", while the ORIG option keeps
        // what the peer sent. The empty source is filled from the default.
        d->replacements_in = pairs({{"0", "46"}});
        d->addressinfo[0][0][0].address = xstrdup("Vorn");  // DEFAULT_SOURCEADDR_IN
    });
    EXPECT_EQ(connector_setaddresses(f.cc, f.qe, "", "0701234", nullptr), 0);
    EXPECT_EQ(opt(f.qe, QSP_KW_SOURCEADDR), "Vorn");
    EXPECT_EQ(opt(f.qe, QSP_KW_DESTADDR), "46701234");
    EXPECT_EQ(opt(f.qe, QSP_KW_ORIGDESTADDR), "0701234");
    EXPECT_EQ(opt(f.qe, QSP_KW_ORIGSOURCEADDR), "");
}

TEST(ConnAddr, ForcingKeyPresentButEmptyClearsTheAddress) {
    Fixture f("addr_force_empty", IN, [](connector_settings_t *d) {
        // An allocated empty string, not null: the key counts as present and forces an empty
        // source. The first index is 0 for defaults and 1 for forced values, the last is 0 for
        // incoming and 1 for outgoing.
        d->addressinfo[1][0][0].address = xstrdup("");  // FORCE_SOURCEADDR_IN=
    });
    int forced = -1;
    // An earlier source makes the clearing visible: neither "old" nor the "12345" passed in may
    // remain.
    qe_option_add(f.qe, QSP_KW_SOURCEADDR, "old");
    EXPECT_EQ(connector_setaddresses(f.cc, f.qe, "12345", "4670", &forced), 0);
    EXPECT_EQ(forced, 0);  // only a non-empty forced source counts
    EXPECT_EQ(qe_option_get(f.qe, QSP_KW_SOURCEADDR), nullptr);

    Fixture g("addr_force_set", IN,
              [](connector_settings_t *d) { d->addressinfo[1][0][0].address = xstrdup("Shop"); });
    EXPECT_EQ(connector_setaddresses(g.cc, g.qe, "12345", "4670", &forced), 0);
    EXPECT_EQ(forced, 1);
    EXPECT_EQ(opt(g.qe, QSP_KW_SOURCEADDR), "Shop");
}

TEST(ConnAddr, UsersForcedSourceWinsOverTheConnectors) {
    Fixture f("addr_user_force", IN,
              [](connector_settings_t *d) { d->addressinfo[1][0][0].address = xstrdup("Conn"); });
    // Lives on the test's stack, so the instance must drop the pointer before the test returns.
    accessuser_t au{};
    au.forcesourceaddr = const_cast<char *>("User");
    f.cc->au = &au;
    EXPECT_EQ(connector_setaddresses(f.cc, f.qe, "1", "4670", nullptr), 0);
    EXPECT_EQ(opt(f.qe, QSP_KW_SOURCEADDR), "User");
    f.cc->au = nullptr;
}

TEST(ConnAddr, ValidDestinationMustMatchWhole) {
    int err = 0;
    PCRE2_SIZE pos = 0;
    // PCRE2_ANCHORED fixes only the start of the match; the rule under test also wants it to reach
    // the end. "4670abc" matches as far as "4670" and is refused, and "46" fails because each
    // branch needs at least one more digit.
    Fixture f("addr_valid", IN, [&](connector_settings_t *d) {
        d->valid_destaddr_in =
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>("(46[0-9]+)|(47[0-9]+)"),
                          PCRE2_ZERO_TERMINATED, PCRE2_ANCHORED, &err, &pos, nullptr);
    });
    struct {
        const char *dest;
        int want;
    } cases[] = {{"4670123", 0}, {"4790", 0}, {"4670abc", 8}, {"x4670", 8}, {"46", 8}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.dest);
        EXPECT_EQ(connector_setaddresses(f.cc, f.qe, "1", k.dest, nullptr), k.want);
    }
}

// The 3 returned here is the number that opens the info text of the REJECT line.
int reject_all(connectorchild_t *, const char *, int) {
    return 3;
}

TEST(ConnAddr, ListRefusalWritesRejectWithAddressAndPeer) {
    PolicyOverride keep;
    policy_overrides.docheck = reject_all;
    Fixture f("addr_reject", IN, {});
    // Set by hand because no peer is connected. The test frees it and resets it to null, which
    // also sets up the second half, where the line must end after the address.
    f.cc->remoteip = xstrdup("127.0.0.1");
    std::string text;
    {
        log_lines log;
        EXPECT_EQ(connector_setaddresses(f.cc, f.qe, "4611", "4670", nullptr), 9);
        text = log.stop();
    }
    EXPECT_NE(text.find(") REJECT ERR (info=\"3 4611 127.0.0.1\")"), std::string::npos) << text;
    free(f.cc->remoteip);
    f.cc->remoteip = nullptr;
    // Without a peer only the address; outgoing destination refused with 8.
    {
        log_lines log;
        EXPECT_EQ(connector_check_address(f.cc, "4670", 1), -1);
        text = log.stop();
    }
    EXPECT_NE(text.find(") REJECT ERR (info=\"3 4670\")"), std::string::npos) << text;
}

// A transform that reverses its input and checks the room it was given.
int last_room = 0;
// On entry *outlen is the room in out, on return the length written. Reversing twice restores the
// text, so one function serves both directions; another key gives error 5.
int fake_masq(const char *key, const char *in, int inlen, char *out, int *outlen) {
    if (strcmp(key, "abcde") != 0) return 5;
    last_room = *outlen;
    for (int i = 0; i < inlen; i++) out[i] = in[inlen - 1 - i];
    *outlen = inlen;
    return 0;
}

TEST(ConnAddr, MasqueradeKeepsThePrefix) {
    PolicyOverride keep;
    policy_overrides.masq = fake_masq;
    policy_overrides.demasq = fake_masq;
    Fixture f("addr_masq", OUT, [](connector_settings_t *d) {
        d->masqkey = xstrdup("abcde");
        d->prefixlength = 3;
    });
    // With a prefix length of 3, "467" stays and the seven digits "0123456" come back as
    // "6543210".
    Vb a("4670123456");
    qe_masq(f.c, &a.vb);
    EXPECT_EQ(a.str(), "4676543210");
    // Seven digits give 6 / 9 * 10 + 12 = 12 in integer arithmetic; the way back below gives 5 /
    // 10 * 9 + 20 = 20.
    EXPECT_EQ(last_room, (7 - 1) / 9 * 10 + 12);
    qe_unmasq(f.c, &a.vb);
    EXPECT_EQ(a.str(), "4670123456");
    EXPECT_EQ(last_room, (7 - 2) / 10 * 9 + 20);
    // Exactly as long as the kept prefix, so there is nothing left to mask.
    Vb shortaddr("467");
    qe_masq(f.c, &shortaddr.vb);
    EXPECT_EQ(shortaddr.str(), "467");
    // The sent source is masked.
    qe_option_replace(f.qe, QSP_KW_SOURCEADDR, "4611223344");
    qe_option_replace(f.qe, QSP_KW_DESTADDR, "4670");
    // The source keeps "461" and its rest "1223344" is reversed to "4433221".
    Vb s, d;
    EXPECT_EQ(connector_getaddresses(f.cc, f.qe, &s.vb, &d.vb), 0);
    EXPECT_EQ(s.str(), "4614433221");
}

TEST(ConnAddr, MasqueradeErrorKeepsTheAddress) {
    // No hook is replaced here, so the built-in masquerading meets the letters and reports -2.
    Fixture f("addr_masq_err", OUT, [](connector_settings_t *d) { d->masqkey = xstrdup("abcde"); });
    log_lines log;
    Vb a("46701234AB");
    qe_masq(f.c, &a.vb);  // a group that is not all digits is refused
    EXPECT_EQ(a.str(), "46701234AB");
    EXPECT_NE(
        log.stop().find("qe_masq: addr_masq_err Masquerade error -2 for address 46701234AB\n"),
        std::string::npos);
}

TEST(ConnAddr, OutgoingSourceDefaultAndDestinationOnly) {
    // The entry has no source, so the default "Vorn" is taken first and then rewritten by the
    // empty-prefix pair to "+Vorn". That list applies to sources only; the destination stays
    // "4670".
    Fixture f("addr_out_src", OUT, [](connector_settings_t *d) {
        d->addressinfo[0][0][1].address = xstrdup("Vorn");  // DEFAULT_SOURCEADDR
        d->replacements_source = pairs({{"", "+"}});
    });
    qe_option_replace(f.qe, QSP_KW_DESTADDR, "4670");
    Vb s, d;
    EXPECT_EQ(connector_getaddresses(f.cc, f.qe, &s.vb, &d.vb), 0);
    EXPECT_EQ(s.str(), "+Vorn");
    EXPECT_EQ(d.str(), "4670");
}

TEST(ConnAddr, RewriteIsLoggedVerbatim) {
    Fixture f("addr_log", OUT, [](connector_settings_t *d) {
        d->replacements = pairs({{"0", "46"}});
    });
    // Capturing has to start before the rewrite, which happens inside dest_out.
    log_lines log;
    dest_out(f, "0701");
    EXPECT_NE(log.stop().find("connector_formataddr: (addr_log,0) Rewrote `0701' -> `46701'\n"),
              std::string::npos);
}

}  // namespace
