// Client submission: which of a client's options a message takes over, the
// rights the privileged ones need, the checks of hexadecimal, header and
// custom-option content, and injected delivery reports.
//
// The entry as it leaves job_to_queue is seen by a before_receive plug-in
// on a scripted plug-in host, which copies it (the last step before the
// intake takes the entry over).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/connector/connplugin.h"
#include "core/connector/connutil.h"
#include "core/queue/qeutil.h"
#include "core/send/connector_send.h"
#include "core/client/submit.h"
#include "core/user/usersession.h"
#include "message/udh.h"
#include "daemon/vornd.h"
#include "foundation/charset.h"
#include "foundation/lock.h"
#include "foundation/timeutil.h"
#include "message/mmstype.h"
#include "policy/accesstype.h"
#include "core/receipt/dlr.h"
#include "store/seqno.h"
#include "core/support/memstore.h"
#include "core/support/conntest.h"

namespace {

constexpr int IN = CONNECTOR_TYPE_INCOMING;

int unique_no = 0;
// Numbers run through all bases, so build can be called many times in one test and still get a new
// connector name each time.
std::string unique(const char *base) {
    return std::string(base) + "_" + std::to_string(++unique_no);
}

std::string opt(QE *qe, int key) {
    int len = 0;
    const char *p = qe_option_get2(qe, key, &len);
    return p != nullptr ? std::string(p, static_cast<size_t>(len)) : std::string("<none>");
}

// The plug-in host: copies the entry it is shown and answers `ret`.
struct Host {
    // The host owns this copy. It is replaced on each call and released in TearDown, so a test
    // must read it before the next accepted submission.
    QE *seen = nullptr;
    int calls = 0;
    int ret = 0;
    static int call(void *obj, http_pluginconfig_t *, pluginrequest_t *req,
                    pluginresponse_t **response) {
        auto *self = static_cast<Host *>(obj);
        self->calls++;
        qe_free0(self->seen);
        // The entry is copied before the request is freed, because the request belongs to this
        // function and its content must not be read afterwards.
        self->seen = qe_duplicate(req->qe);
        pluginrequest_free(req);
        pluginresponse_t *r = pluginresponse_create();
        r->result = self->ret;
        *response = r;
        // The scripted result goes out twice, in the response and as the return value, so both
        // ways of reading it agree.
        return self->ret;
    }
    // Only the before_receive hook is announced, so that calls counts passes through that one
    // hook.
    static int have(void *, const http_pluginconfig_t *, int function) {
        return function == PLUGIN_FUNC_BEFORE_RECEIVE;
    }
};

// A logged-in user with a permission mask.
struct User {
    accessuser_t au{};
    // The account data lives inside this object and login hands out its address. Tests that log a
    // user in therefore call connector_logout before the object goes out of scope.
    User(const char *name, int perms) {
        au.user = xstrdup(name);
        au.perms = perms;
        au.lock = mutex_create();
        au.sessions = 1;
    }
    ~User() {
        free(au.user);
        mutex_destroy(au.lock);
    }
};

// A test calls build first, then login if rights matter, then fills oh and calls submit. The
// connector, option list, reason buffer and host are shared by these steps, and oh keeps its
// content between submissions until it is cleared.
class Submit : public ::testing::Test {
public:
    // Queued entries need ids: a message-id sequence in a private spool
    // directory and an in-memory store.
    static void SetUpTestSuite() {
        testsupport_init();
        char tmpl[] = "/tmp/vorn_submit_XXXXXX";
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a string literal.
        dir_ = mkdtemp(tmpl);
        saved_spool_ = spooldir;
        // spooldir points into the buffer of dir_, so dir_ must not change until the saved pointer
        // is put back.
        spooldir = const_cast<char *>(dir_.c_str());
        ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_TC), 0);
    }
    static void TearDownTestSuite() {
        // The sequence is shut down before its directory is removed, while spooldir still names
        // that directory.
        qe_seqno_shutdown();
        spooldir = saved_spool_;
        std::string cmd = "rm -rf " + dir_;
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    static inline std::string dir_;
    static inline char *saved_spool_ = nullptr;

    Host host;
    http_pluginconfig_t *config = nullptr;
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;
    qsp_oh_t oh;
    qeid_t id;
    vbuf_t reason;
    policy_overrides_t saved_policy;
    submit_timing_t saved_timing;

    void SetUp() override {
        // The address of host is what comes back as obj in Host::call, which ties the plug-in's
        // calls to this test's counters.
        plugin_host_t h{Host::call, Host::have, &host, nullptr};
        plugin_set_host(&h);
        config = http_pluginconfig_create("capture.so", nullptr, nullptr);
        config->lang = 1;
        qsp_oh_init(&oh, 8);
        vbuf_init0(&reason);
        // Policy hooks and timings are process-wide. They are saved here so that a test may
        // replace them and TearDown can put them back.
        saved_policy = policy_overrides;
        saved_timing = submit_timing;
        // A report that finds no record is tried a second time. The short wait keeps those cases
        // fast.
        submit_timing.inject_retry_ms = 10;
        memstore_install();
        svcjournal_take();
    }
    void TearDown() override {
        submit_overrides.extract_and_send = nullptr;
        submit_timing = saved_timing;
        policy_overrides = saved_policy;
        // The instance is logged out while the plug-in host and its configuration still exist,
        // since the connector refers to both. cc is null when a test never called build.
        if (cc != nullptr) connector_logout(cc);
        plugin_set_host(nullptr);
        qe_free0(host.seen);
        http_pluginconfig_free(config);
        qsp_oh_destroy(&oh);
        vbuf_freeptr(&reason);
        memstore_uninstall();
    }
    // Makes a fresh connector and instance and points c and cc at them, so it can run once per
    // table row. flags0 and flags1 go to two separate flag words, so a CONNECTOR_F1 value must be
    // the second argument. The option list is left alone and callers clear it themselves.
    void build(int flags0 = 0, int flags1 = 0, const settings_fill_t &more = {}) {
        http_pluginconfig_t *cfg = config;
        // Accepted messages go to an outgoing connector, as a gateway
        // routes its clients' messages.
        static connector_t *out = test_connector("submit_out", CONNECTOR_TYPE_OUTGOING, 0);
        c = test_connector(unique("submit"), IN, 0, [cfg, &more](connector_settings_t *d) {
            d->route = vbuf_createbuf(out->name);
            d->plugins = pbuf_create(0, 0, pluginusage_free);
            pbuf_append(d->plugins, pluginusage_create(cfg, nullptr));
            // Runs last, so a test's own settings can replace the route or plug-ins set above.
            if (more) more(d);
        });
        if (flags0 != 0) connector_setflags(c, 0, flags0);
        if (flags1 != 0) connector_setflags(c, 1, flags1);
        cc = connector_createchild(c);
    }
    void login(User &u) { connector_set_au(cc, &u.au); }
    void add(int key, const std::string &v) {
        // The size is passed explicitly, so values with NUL bytes arrive whole.
        qsp_option_add2(&oh, key, v.data(), static_cast<int>(v.size()));
    }
    // An option as the list carries it, unparsed (a custom option's
    // length-byte form).
    void raw(int key, const std::string &v) {
        // Unlike add, this stores the bytes as given. A malformed custom option can so reach the
        // check: in "\x09abc" the first byte claims a name of nine characters, but only three
        // follow.
        pbuf_append(&oh.options,
                    qsp_option_create_string(key, v.data(), static_cast<int>(v.size())));
    }
    // Adds exactly three options, which PlainMessage relies on when it counts the client's list
    // afterwards.
    void message(const std::string &text) {
        add(QSP_KW_DESTADDR, "4712");
        add(QSP_KW_SOURCEADDR, "4711");
        add(QSP_KW_MESSAGE, text);
    }
    // Returns 0 when the message is accepted and the refusal code otherwise. With hex set to 1 the
    // message text is read as hexadecimal digits.
    int submit(int hex = 0) { return job_to_queue(cc, &oh, &id, hex, &reason); }
};

TEST_F(Submit, PlainMessage) {
    build();
    message("hello");
    EXPECT_EQ(submit(), 0);
    ASSERT_NE(host.seen, nullptr);
    EXPECT_EQ(opt(host.seen, QSP_KW_MESSAGE), "hello");
    EXPECT_EQ(opt(host.seen, QSP_KW_DESTADDR), "4712");
    EXPECT_EQ(opt(host.seen, QSP_KW_SOURCEADDR), "4711");
    // The client named no type, so the entry must have been given the normal one by default.
    EXPECT_EQ(qe_option_getint(host.seen, QSP_KW_MSGTYPE, 0), QSP_MSGTYPE_NORMAL);
    EXPECT_EQ(qsp_oh_noptions(&oh), 3);  // the client's list stays
}

// Refusals: each answers its code and leaves no entry behind (the entry is
// freed once: ASan sees both a leak and a second release).
TEST_F(Submit, RefusedContent) {
    // Bad content answers 11 and a bad user data header 15. Some literals are split because an
    // escape would otherwise swallow the digits after it. "48\0" "0" has an even length of 4, so
    // its NUL must be caught as a non-digit. The UDHI text is built from a C string and ends at
    // its NUL, leaving one octet that announces five more. The UDH "050003" also announces five
    // octets, but two follow.
    struct Case {
        const char *name;
        int hex;
        std::vector<std::pair<int, std::string>> options;
        int want;
        int flags1;
    } cases[] = {
        {"message not hex", 1, {{QSP_KW_MESSAGE, "48zz"}}, 11, 0},
        {"message of odd hex length", 1, {{QSP_KW_MESSAGE, "486"}}, 11, 0},
        {"hex with a NUL inside",
         1,
         {{QSP_KW_MESSAGE, std::string("48\0"
                                       "0",
                                       4)}},
         11,
         0},
        {"XSER_EXTRA not hex", 0, {{QSP_KW_MESSAGE, "x"}, {QSP_KW_XSER_EXTRA, "0g"}}, 11, 0},
        {"UDHI header longer than the text",
         0,
         {{QSP_KW_UDHI, "1"}, {QSP_KW_MESSAGE, "\x05\x00\x03"}},
         15,
         0},
        {"UDH option of 514 hex characters",
         0,
         {{QSP_KW_MESSAGE, "x"}, {QSP_KW_UDH, std::string(514, '0')}},
         15,
         0},
        {"UDH option not hex", 0, {{QSP_KW_MESSAGE, "x"}, {QSP_KW_UDH, "05000zz"}}, 15, 0},
        {"UDH option cut short", 0, {{QSP_KW_MESSAGE, "x"}, {QSP_KW_UDH, "050003"}}, 15, 0},
        {"custom option name past its value",
         0,
         {{QSP_KW_MESSAGE, "x"},
          {QSP_KW_CUSTOM_OPTION,
           "\x09"
           "abc"}},
         11,
         CONNECTOR_F1_ALLOW_CUSTOM_OPTIONS_IN},
        {"custom option empty",
         0,
         {{QSP_KW_MESSAGE, "x"}, {QSP_KW_CUSTOM_OPTION, ""}},
         11,
         CONNECTOR_F1_ALLOW_CUSTOM_OPTIONS_IN},
        {"header line break inside",
         0,
         {{QSP_KW_MESSAGE, "x"}, {QSP_KW_HTTP_HEADERS, "X-A: 1\r\nX-B: 2"}},
         11,
         0},
        {"header bare line feed inside",
         0,
         {{QSP_KW_MESSAGE, "x"}, {QSP_KW_HTTP_HEADERS, "X-A: 1\nX-B: 2\r\n"}},
         11,
         0},
        {"MMS that does not decode",
         0,
         {{QSP_KW_MSGTYPE, "7"}, {QSP_KW_MESSAGE, "\x8c\x80"}},
         11,
         0},
    };
    for (const auto &k : cases) {
        // The custom-option rows need the connector flag, because without it such an option is
        // dropped and the message accepted, so its content would not lead to a refusal.
        build(0, k.flags1);
        qsp_oh_clear(&oh);
        for (const auto &[key, value] : k.options) raw(key, value);
        host.calls = 0;
        EXPECT_EQ(submit(k.hex), k.want) << k.name;
        // The refusal must come before the plug-in is asked, and no entry id may be handed out.
        EXPECT_EQ(host.calls, 0) << k.name;
        EXPECT_EQ(id.i, 0) << k.name;
    }
}

TEST_F(Submit, HexMessageAndHeaders) {
    build();
    // Upper and lower case digits are mixed on purpose; both must be accepted.
    add(QSP_KW_MESSAGE, "48656C6c6f");
    // This option is hexadecimal whatever the hex argument says: RefusedContent rejects "0g" in it
    // with hex at 0.
    add(QSP_KW_XSER_EXTRA, "00ff");
    add(QSP_KW_HTTP_HEADERS, "X-A: 1\r\n");
    EXPECT_EQ(submit(1), 0);
    ASSERT_NE(host.seen, nullptr);
    EXPECT_EQ(opt(host.seen, QSP_KW_MESSAGE), "Hello");
    EXPECT_EQ(opt(host.seen, QSP_KW_XSER_EXTRA), std::string("\x00\xff", 2));
    // One line break at the end is cut off. Only breaks inside the value are refused, since they
    // would start another header line.
    EXPECT_EQ(opt(host.seen, QSP_KW_HTTP_HEADERS), "X-A: 1");
}

TEST_F(Submit, UdhiPrefixBecomesTheHeader) {
    build();
    add(QSP_KW_UDHI, "1");
    // Eight bytes in all: the length octet 5, the five header octets 00 03 2a 02 01, and the text
    // "hi". The explicit length is needed because the second byte is NUL.
    add(QSP_KW_MESSAGE, std::string("\x05\x00\x03\x2a\x02\x01hi", 8));
    EXPECT_EQ(submit(), 0);
    ASSERT_NE(host.seen, nullptr);
    EXPECT_EQ(opt(host.seen, QSP_KW_MESSAGE), "hi");
    EXPECT_NE(host.seen->udh, nullptr);
    EXPECT_EQ(qsp_oh_get(&oh, QSP_KW_UDHI), nullptr);  // taken out of the client's list
}

TEST_F(Submit, UdhOptionOf512HexCharactersIsTaken) {
    build();
    // A header of 255 bytes: length octet 0xff, then an unknown element
    // (0x70) of 253 bytes.
    std::string hex = "ff70fd" + std::string(506, 'a');
    // Three leading octets and 253 filler octets make 256, or 512 hex characters. That is the most
    // a length octet of 255 can describe, and RefusedContent shows 514 being refused.
    ASSERT_EQ(hex.size(), 512u);
    add(QSP_KW_MESSAGE, "x");
    add(QSP_KW_UDH, hex);
    EXPECT_EQ(submit(), 0);
    ASSERT_NE(host.seen, nullptr);
    EXPECT_NE(host.seen->udh, nullptr);
}

TEST_F(Submit, CustomOptions) {
    build(0, CONNECTOR_F1_ALLOW_CUSTOM_OPTIONS_IN);
    add(QSP_KW_MESSAGE, "x");
    // The "=" only separates the parts. The entry holds a length byte, the name and the value, so
    // "foo=BAR" becomes 3, foo, BAR.
    add(QSP_KW_CUSTOM_OPTION, "foo=BAR");
    // An unknown numeric key turns into a custom option named by its hexadecimal number: 4000 is
    // 0xfa0, a name of five characters, hence the length byte 5.
    add(4000, "numbered");
    // An option with an empty value leaves no trace in the entry, so two values are expected and
    // not three.
    add(4001, "");
    EXPECT_EQ(submit(), 0);
    ASSERT_NE(host.seen, nullptr);
    std::vector<std::string> values;
    // The list is walked directly because both values sit under the same key, and a lookup by key
    // yields a single value.
    for (int i = 0; i < pbuf_size(&host.seen->oh.options); i++) {
        auto *o = static_cast<qsp_option_t *>(pbuf_getat(&host.seen->oh.options, i));
        int len = 0;
        const char *v = qsp_option_get2(o, &len);
        if (o->key == QSP_KW_CUSTOM_OPTION && v != nullptr) values.emplace_back(v, len);
    }
    const std::vector<std::string> want = {std::string("\x03") + "fooBAR",
                                           std::string("\x05") + "0xfa0numbered"};
    EXPECT_EQ(values, want);
}

TEST_F(Submit, CustomOptionsNeedTheConnectorOption) {
    build();
    add(QSP_KW_MESSAGE, "x");
    add(QSP_KW_CUSTOM_OPTION, "foo=BAR");
    add(4000, "numbered");
    log_lines log;
    // Without the flag the message is still accepted. The custom and the numbered option are left
    // out, and a log line says so.
    EXPECT_EQ(submit(), 0);
    std::string text = log.stop();
    ASSERT_NE(host.seen, nullptr);
    EXPECT_EQ(opt(host.seen, QSP_KW_CUSTOM_OPTION), "<none>");
    char want[300];
    // The expected text is built from the format the submission code itself uses, so the test
    // follows changes of wording.
    snprintf(want, sizeof want, SUBMIT_MSG_CUSTOM_OPTION, "job_to_queue", cc->nameno);
    EXPECT_NE(text.find(want), std::string::npos) << text;
}

// A client never sets what the gateway sets, nor what throttles choose.
TEST_F(Submit, SystemKeywordsAndThrottleRouteIgnored) {
    build();
    message("x");
    add(QSP_KW_USERNAME, "mallory");
    add(QSP_KW_STATUS, "1");
    add(QSP_KW_CONNECTOR, "elsewhere");
    add(QSP_KW_STARTSECS, "1");
    add(QSP_KW_THROTTLING_ROUTE, "fast");
    add(QSP_KW_SUBJECT, "kept");
    EXPECT_EQ(submit(), 0);
    ASSERT_NE(host.seen, nullptr);
    EXPECT_EQ(opt(host.seen, QSP_KW_USERNAME), "<none>");
    EXPECT_EQ(opt(host.seen, QSP_KW_STATUS), "<none>");
    // The entry names the receiving connector, not the one the client asked for.
    EXPECT_EQ(opt(host.seen, QSP_KW_CONNECTOR), c->name);
    EXPECT_NE(opt(host.seen, QSP_KW_STARTSECS), "1");
    EXPECT_EQ(opt(host.seen, QSP_KW_THROTTLING_ROUTE), "<none>");
    // An ordinary option in the same list must survive, which shows that keywords are dropped one
    // by one and not as a whole.
    EXPECT_EQ(opt(host.seen, QSP_KW_SUBJECT), "kept");
}

TEST_F(Submit, SingleshotAndQueryOnlyOptions) {
    build();
    message("x");
    add(QSP_KW_SINGLESHOT, "1");
    add(QSP_KW_MESSAGEIDIN, "abc");
    EXPECT_EQ(submit(), 0);
    ASSERT_NE(host.seen, nullptr);
    // SINGLESHOT is not kept as such but expressed as message mode 2. A value of 0, tried below,
    // must not have that effect.
    EXPECT_EQ(qe_option_getint(host.seen, QSP_KW_MESSAGEMODE, 0), 2);
    EXPECT_EQ(opt(host.seen, QSP_KW_MESSAGEIDIN), "<none>");
    qsp_oh_clear(&oh);
    message("x");
    // MESSAGEIDIN is dropped from the ordinary message above but kept for this type.
    add(QSP_KW_MSGTYPE, "13");
    add(QSP_KW_MESSAGEIDIN, "abc");
    add(QSP_KW_SINGLESHOT, "0");
    EXPECT_EQ(submit(), 0);
    EXPECT_EQ(opt(host.seen, QSP_KW_MESSAGEIDIN), "abc");
    EXPECT_NE(qe_option_getint(host.seen, QSP_KW_MESSAGEMODE, 0), 2);
}

TEST_F(Submit, PrivilegedOptionsNeedRights) {
    struct Case {
        const char *name;
        int flags0;
        int perms;
        const char *route, *xusername;
        int qpriority;
    } cases[] = {
        {"no rights", 0, 0, "<none>", "<none>", 5},
        {"ALLOWROUTE", CONNECTOR_F0_ALLOWROUTE, 0, "premium", "bob", 5},
        {"may set XUSERNAME", 0, SUBMIT_PERM_XUSERNAME, "<none>", "bob", 5},
        {"may set QPRIORITY", 0, SUBMIT_PERM_QPRIORITY, "<none>", "<none>", 0},
    };
    connector_t *premium = test_connector(unique("premium"), IN, 0);
    for (auto &k : cases) {
        // The table can only hold a marker, since the connector's name is generated at run time.
        // The loop therefore takes its rows by non-const reference.
        if (strcmp(k.route, "premium") == 0) k.route = premium->name;
        User u("alice", k.perms);
        // Without the right the entry keeps the connector's queue priority.
        build(k.flags0, 0, [](connector_settings_t *d) { d->qpriority = 5; });
        login(u);
        qsp_oh_clear(&oh);
        message("x");
        add(QSP_KW_ROUTE, premium->name);
        add(QSP_KW_ROUTEDLR, premium->name);
        add(QSP_KW_XUSERNAME, "bob");
        // The client asks for 0, the connector has 5 and the lookup below defaults to 3. The three
        // values differ, so the result shows which source won.
        add(QSP_KW_QPRIORITY, "0");
        EXPECT_EQ(submit(), 0) << k.name;
        ASSERT_NE(host.seen, nullptr);
        EXPECT_EQ(opt(host.seen, QSP_KW_ROUTE), k.route) << k.name;
        EXPECT_EQ(opt(host.seen, QSP_KW_ROUTEDLR), k.route) << k.name;
        EXPECT_EQ(opt(host.seen, QSP_KW_XUSERNAME), k.xusername) << k.name;
        EXPECT_EQ(qe_option_getint(host.seen, QSP_KW_QPRIORITY, 3), k.qpriority) << k.name;
        // The session must end here, because the user object it points to is destroyed at the end
        // of this pass.
        connector_logout(cc);
    }
}

TEST_F(Submit, BeforeReceiveHookAnswers) {
    build();
    message("x");
    host.ret = -1;
    // A plug-in's -1 is turned into the general refusal 10, while a positive result such as 42
    // reaches the client unchanged.
    EXPECT_EQ(submit(), 10);
    host.ret = 42;
    EXPECT_EQ(submit(), 42);
}

TEST_F(Submit, CreditRefusalComesFirst) {
    build();
    message("x");
    policy_overrides.checkcredit = [](connectorchild_t *, int, const char *) { return 16; };
    EXPECT_EQ(submit(), 16);
    // The credit check comes before the plug-in, so a refused message is not shown to it.
    EXPECT_EQ(host.calls, 0);
    // A report costs nothing.
    qsp_oh_clear(&oh);
    add(QSP_KW_MSGTYPE, "5");
    EXPECT_EQ(submit(), 10);  // not allowed here, but past the credit check
}

TEST_F(Submit, RejectEmpty) {
    build(CONNECTOR_F0_REJECT_EMPTY);
    message("");
    EXPECT_EQ(submit(), 11);
    qsp_oh_clear(&oh);
    add(QSP_KW_DESTADDR, "4712");
    // A message option that is missing is treated like an empty one. The second connector, built
    // without the flag, accepts the empty text.
    EXPECT_EQ(submit(), 11);
    build();
    qsp_oh_clear(&oh);
    message("");
    EXPECT_EQ(submit(), 0);
}

// DELTIME is seconds from now on the offset wall clock, whatever offset the
// gateway runs with.
TEST_F(Submit, DeltimeFromTheOffsetClock) {
    build();
    // The offset is global to the process, so the previous value is kept and restored after the
    // loop.
    const int32_t saved = get_time_offset();
    for (int32_t offset : {0, 3600, -7200}) {
        set_time_offset(offset);
        qsp_oh_clear(&oh);
        message("x");
        add(QSP_KW_DELTIME, "60");
        // The clock is read on both sides of the call, so the test still holds when a second
        // passes in between. Both readings include the offset: a DELTIME of 60 must lie between
        // before + 60 and after + 60.
        const int64_t before = xgetsecs2("test");
        EXPECT_EQ(submit(), 0);
        const int64_t after = xgetsecs2("test");
        ASSERT_NE(host.seen, nullptr);
        const int64_t t = qe_option_gettime(host.seen, QSP_KW_DELTIME, 0);
        EXPECT_GE(t, before + 60) << offset;
        EXPECT_LE(t, after + 60) << offset;
    }
    set_time_offset(saved);
}

TEST_F(Submit, CharcodeNamedByTheClient) {
    build();
    message(std::string("\x04\x1f", 2));
    add(QSP_KW_CHARCODE, "UCS2");
    EXPECT_EQ(submit(), 0);
    ASSERT_NE(host.seen, nullptr);
    // The client gives the character set by name, and the entry keeps it as a numeric code.
    EXPECT_EQ(qe_option_getint(host.seen, QSP_KW_ORIGINAL_CHARCODE, 0), CHARCODE_UCS2);
}

TEST_F(Submit, DestinationRefused) {
    build(0, 0, [](connector_settings_t *d) {
        int err = 0;
        PCRE2_SIZE off = 0;
        // The destination set by message, 4712, does not match "99.*", so it is refused with 8
        // before the plug-in is called.
        d->valid_destaddr_in = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("99.*"),
                                             PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
    });
    message("x");
    const int rc = submit();
    EXPECT_EQ(rc, 8);
    EXPECT_EQ(host.calls, 0);
}

// --- injected delivery reports ------------------------------------------------

// Records what inject_dlr handed over and matches as the report matcher
// does for an injecting client: only the user's own records, unless he is
// an administrator.
struct Matcher {
    // The hook is a plain function without an object argument, so its script and its records are
    // static. Inject resets them before each test.
    static inline int calls = 0;
    static inline std::string owner;  // the record's submitting user; "" none
    static inline dlrinfo_t last;
    static int extract(connectorchild_t *, const char *, const char *, dlrinfo_t *info, qeid_t *) {
        calls++;
        last.status = info->status;
        last.bufferedstatus = info->bufferedstatus;
        last.network_error = info->network_error;
        last.inject = info->inject;
        // The buffers live on between calls, so they are emptied before the append. Otherwise a
        // second try would leave "7777" in place of "77".
        vbuf_truncatehead(&last.keyword, vbuf_length(&last.keyword));
        vbuf_appendbuf(&last.keyword, &info->keyword);
        vbuf_truncatehead(&last.inject_user, vbuf_length(&last.inject_user));
        vbuf_appendbuf(&last.inject_user, &info->inject_user);
        // No record means no match for anyone, an administrator included, so this test comes
        // before the check of rights.
        if (owner.empty()) return 0;
        return info->inject == DLRINFO_INJECT_ADMIN ||
                       vbuf_strcmp(&info->inject_user, owner.c_str()) == 0
                   ? 1
                   : 0;
    }
};

class Inject : public Submit {
public:
    void SetUp() override {
        // The base set-up runs first and the matcher is put in place on top of it. TearDown goes
        // the other way, and the base removes the hook.
        Submit::SetUp();
        Matcher::calls = 0;
        Matcher::owner.clear();
        dlrinfo_init(&Matcher::last);
        submit_overrides.extract_and_send = Matcher::extract;
    }
    void TearDown() override {
        dlrinfo_destroy(&Matcher::last);
        Submit::TearDown();
    }
    void report() {
        // Clearing first lets the loop in Decisions build the same report again for each row.
        qsp_oh_clear(&oh);
        add(QSP_KW_MSGTYPE, "5");
        add(QSP_KW_SOURCEADDR, "4712");
        add(QSP_KW_DESTADDR, "4711");
        add(QSP_KW_ORIGID, "77");
        add(QSP_KW_MESSAGESTATE, "DELIVERED");
        add(QSP_KW_NETWORK_ERROR, "5");
        add(QSP_KW_BUFFEREDSTATUS, "2");
    }
};

TEST_F(Inject, NotAllowedWithoutTheConnectorOption) {
    build();
    report();
    log_lines log;
    // Without the connector option the report is refused with 10 and the matcher is not asked at
    // all.
    EXPECT_EQ(submit(), 10);
    std::string text = log.stop();
    EXPECT_EQ(Matcher::calls, 0);
    char want[300];
    snprintf(want, sizeof want, SUBMIT_MSG_INJECT_NOT_ALLOWED, "job_to_queue", cc->nameno);
    EXPECT_NE(text.find(want), std::string::npos) << text;
}

TEST_F(Inject, Decisions) {
    // A match ends after one call with 0. Without a match the report is tried once more and then
    // refused with 20. The last row removes the lowest bit from the administrator mask and must be
    // treated as a plain user, so the whole mask is required and not just part of it.
    struct Case {
        const char *name;
        const char *owner;  // "" no record
        int perms;
        int want, calls, isadmin;
    } cases[] = {
        {"own record", "alice", 0, 0, 1, 0},
        {"no record, tried twice", "", 0, 20, 2, 0},
        {"another user's record", "bob", 0, 20, 2, 0},
        {"an administrator", "bob", SUBMIT_PERM_ADMIN, 0, 1, 1},
        {"almost an administrator", "bob", SUBMIT_PERM_ADMIN & ~1, 20, 2, 0},
    };
    for (const auto &k : cases) {
        User u("alice", k.perms);
        build(0, CONNECTOR_F1_ALLOW_INJECT_DLR);
        login(u);
        report();
        Matcher::calls = 0;
        Matcher::owner = k.owner;
        EXPECT_EQ(submit(), k.want) << k.name;
        EXPECT_EQ(Matcher::calls, k.calls) << k.name;
        // The matcher is told which kind of user injects, and the user's name is passed on in both
        // cases.
        EXPECT_EQ(Matcher::last.inject, k.isadmin ? DLRINFO_INJECT_ADMIN : DLRINFO_INJECT_USER)
            << k.name;
        EXPECT_STREQ(vbuf_tostring(&Matcher::last.inject_user), "alice") << k.name;
        // ORIGID becomes the keyword of the search, and the state given as text arrives as the
        // numeric status.
        EXPECT_STREQ(vbuf_tostring(&Matcher::last.keyword), "77") << k.name;
        EXPECT_EQ(Matcher::last.status, QSP_STATUS_DELIVERED) << k.name;
        EXPECT_EQ(Matcher::last.network_error, 5) << k.name;
        EXPECT_EQ(Matcher::last.bufferedstatus, 2) << k.name;
        connector_logout(cc);
    }
}

}  // namespace

namespace {

TEST_F(Submit, MmsThatDoesNotDecodeIsLogged) {
    build();
    add(QSP_KW_MSGTYPE, "7");
    // The value is a message type header with 0x80, which is the 128 named in the expected log
    // line, and nothing else.
    add(QSP_KW_MESSAGE, "\x8c\x80");
    log_lines log;
    EXPECT_EQ(submit(), 11);
    std::string text = log.stop();
    char want[300];
    // An M-Send.req without its Transaction-ID is refused as corrupt.
    snprintf(want, sizeof want, SUBMIT_MSG_MMS_PARSE_ERROR, "job_to_queue", cc->nameno,
             MMS_STATUS_CORRUPT, "Header Transaction-ID: missing for message type 128");
    EXPECT_NE(text.find(want), std::string::npos) << text;
}

// The sender of an MMS is typed by its address suffix.
TEST(MmsAddress, TypeAndLength) {
    // The length leaves out a recognised suffix: "+4917612345/TYPE=PLMN" gives 11. Suffixes match
    // in either case. Without one, an "@" makes type 4 and a plain number type 1. Type -1 marks an
    // unusable suffix: "x/TYPE=FAX" then counts all 10 characters, while "a/b/c" gives 3, the part
    // before its last slash.
    struct {
        const char *address;
        int type, len;
    } cases[] = {
        {"+4917612345/TYPE=PLMN", 1, 11},
        {"10.0.0.1/type=ipv4", 2, 8},
        {"::1/TYPE=IPv6", 3, 3},
        {"a@example.com", 4, 13},
        {"4917612345", 1, 10},
        {"x/TYPE=FAX", -1, 10},
        {"a/b/c", -1, 3},
    };
    for (const auto &k : cases) {
        // Both start at 0, a value no row expects, so the function has to write each of them.
        int type = 0, len = 0;
        mms_getaddrtype(k.address, &type, &len);
        EXPECT_EQ(type, k.type) << k.address;
        EXPECT_EQ(len, k.len) << k.address;
    }
}

}  // namespace
