// Named throttles: the window per key, the verdicts of the modes, the
// section values and their faults, the stored window records (read back
// with the store's own library and with Python's plyvel and cbor2), trims,
// and checks of many keys from many threads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "conntest.h"
#include "core/queue/qeutil.h"
#include "daemon/conf_fixture.h"
#include "foundation/pbuf.h"
#include "foundation/ssl.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "policy/throttling.h"
#include "store/ldb.h"

namespace {

// Configures named throttles from server.cfg text, sends messages through them and compares
// verdicts, delays, logged lines and the records left in the store. The time is an argument of
// each check, so windows age without sleeping and a test can name the exact second at which a
// message fits again. The fixture owns the configurations and messages a test makes and points the
// spool directory at the test's own directory. Calling init again acts as a refresh;
// throttling_cleanup followed by init acts as a restart. Tests that open a store directly do so
// while the throttles are not using it, since LevelDB lets one opener at a time hold a database.
std::string throttle_section(const std::string &name, const std::string &body) {
    return "THROTTLE " + name + " <\n" + body + ">\n";
}

// Stands in for the connector list: a REROUTE to `other' is accepted, and one to another name
// makes its section invalid.
int exists_other(const char *name) {
    return std::string(name) == "other" ? 1 : 0;
}

class Throttling : public conftest::ConfFixture {
protected:
    void SetUp() override {
        ConfFixture::SetUp();
        testsupport_init();
        // The keyword registry is process-wide while SetUp runs for every test, so the flag keeps
        // this fixture from filling it again each time.
        static std::once_flag keywords;
        std::call_once(keywords, [] { qsp_init_options(); });
        // The old value is released with free, so the new one has to come from strdup. The stores
        // are then created below the test's directory.
        free(spooldir);
        spooldir = strdup(dir.c_str());
        throttling_set_connector_lookup(exists_other);
    }
    void TearDown() override {
        // The throttles are shut down first, while the configurations they were set up from still
        // exist; the messages and configurations go after that.
        throttling_cleanup();
        for (dynconf3_t *d : confs_) dynconf3_discard(d);
        for (QE *q : qes_) qe_free(q);
        throttling_set_connector_lookup(nullptr);
        ConfFixture::TearDown();
    }
    // Configures the throttles from server.cfg text.
    void init(const std::string &cfg) {
        dynconf3_t *d = build(cfg);
        // A failed ASSERT leaves this helper but not the test that called it, so the test goes on
        // without the new configuration.
        ASSERT_NE(d, nullptr);
        confs_.push_back(d);
        throttling_init(d);
    }
    // Returns what was logged during this one init, so lines of earlier set-ups do not satisfy a
    // test's search.
    std::string init_logged(const std::string &cfg) {
        start_capture();
        init(cfg);
        return stop_capture();
    }
    // The fixture keeps the message and frees it in TearDown, so callers must not. A null address
    // leaves the option out, whereas "" sets it to an empty value.
    QE *msg(const char *dest, const char *src = nullptr) {
        QE *q = qe_create();
        if (dest != nullptr) qe_option_replace(q, QSP_KW_DESTADDR, dest);
        if (src != nullptr) qe_option_replace(q, QSP_KW_SOURCEADDR, src);
        qes_.push_back(q);
        return q;
    }
    // A null name checks the general list of the direction instead of one section. A result passed
    // in is not reset here, so it carries its values from one call to the next unless the test
    // initialises it again.
    int check(const char *name, QE *q, time_t now, throttling_result_t *r = nullptr,
              int incoming = 1) {
        throttling_result_t local;
        throttling_result_init(&local);
        return throttling_check(name, q, incoming, now, r != nullptr ? r : &local);
    }
    std::string store_path(const std::string &name) { return dir + "/leveldb/throttle-" + name; }
    // Windows are stored under the SHA-256 of the joined key values, each followed by a slash, as
    // in "4711/". The digest is raw bytes and may hold zeros, hence the explicit length of 32.
    static std::string digest_of(const std::string &key) {
        unsigned char d[32];
        ssl_sha256_digest(key.data(), key.size(), d);
        return std::string(reinterpret_cast<char *>(d), 32);
    }
    std::vector<dynconf3_t *> confs_;
    std::vector<QE *> qes_;
};

const char *WINDOW = "KEYS=DESTADDR\nLIMIT=3\nTIMESPAN=60s\n";

TEST_F(Throttling, WindowRefusesUntilTheOldestHasAged) {
    init(throttle_section("w", std::string(WINDOW) + "MODE=REJECT\n"));
    QE *q = msg("4711");
    for (time_t t : {100, 101, 102}) EXPECT_EQ(check("w", q, t), THROTTLING_PASS) << t;
    // The oldest (100) plus 60 is not below 159 or 160.
    EXPECT_EQ(check("w", q, 159), THROTTLING_REJECT);
    EXPECT_EQ(check("w", q, 160), THROTTLING_REJECT);
    // This passes only because the refused messages were not recorded. Had 159 and 160 entered the
    // ring, its oldest stamp would now be 102, and 102 plus 60 is not below 161.
    EXPECT_EQ(check("w", q, 161), THROTTLING_PASS);
    // Another destination has its own window.
    EXPECT_EQ(check("w", msg("4712"), 161), THROTTLING_PASS);
}

TEST_F(Throttling, DelayIsTheWaitForTheFirstFreeSecond) {
    init(throttle_section("d", std::string(WINDOW) + "MODE=DELAY\n") +
         throttle_section("d2", "KEYS=DESTADDR\nLIMIT=1\nTIMESPAN=120s\nMODE=DELAY\n") +
         "THROTTLE_OUT=d\nTHROTTLE_OUT=d2\n");
    QE *q = msg("1");
    for (time_t t : {100, 101, 102}) EXPECT_EQ(check("d", q, t), THROTTLING_PASS);
    throttling_result_t r;
    throttling_result_init(&r);
    EXPECT_EQ(check("d", q, 160, &r), THROTTLING_PASS);
    // The delay leads to the first second in which the oldest stamp has aged: 100 + 60 + 1 - 160 =
    // 1. The verdict itself is still a pass.
    EXPECT_EQ(r.delay, 1);
    // A delayed message is not recorded: at 161 the window still has room.
    EXPECT_EQ(check("d", q, 161, &r), THROTTLING_PASS);
    // Two sections of the general outgoing list: the larger delay stays.
    QE *q2 = msg("2");
    throttling_result_t both;
    throttling_result_init(&both);
    // Without a name and with incoming 0, the two THROTTLE_OUT sections are both applied, in this
    // call and in the one at 201. There d still has room for its second message and adds no delay,
    // while d2 is full after one.
    EXPECT_EQ(check(nullptr, q2, 200, &both, 0), THROTTLING_PASS);
    EXPECT_EQ(both.delay, 0);
    EXPECT_EQ(check(nullptr, q2, 201, &both, 0), THROTTLING_PASS);
    EXPECT_EQ(both.delay, 120);  // d2: 200 + 120 + 1 - 201
}

TEST_F(Throttling, Verdicts) {
    init(throttle_section("rj",
                          "KEYS=DESTADDR\nLIMIT=1\nTIMESPAN=1m\nMODE=REJECT\n"
                          "REASON=Too many messages to this handset\n") +
         throttle_section("rn", "KEYS=DESTADDR\nLIMIT=1\nTIMESPAN=1m\nMODE=REJECT\n") +
         throttle_section("dr", "KEYS=DESTADDR\nLIMIT=1\nTIMESPAN=1m\nMODE=DROP\n") +
         throttle_section("rr", "KEYS=DESTADDR\nLIMIT=1\nTIMESPAN=1m\nMODE=REROUTE:other\n") +
         throttle_section("lg", "KEYS=DESTADDR\nLIMIT=1\nTIMESPAN=1m\nMODE=LOG\n") +
         throttle_section("dc", "KEYS=DESTADDR\nLIMIT=1\nTIMESPAN=1m\n"));
    // Without a MODE, section dc depends on the direction: an incoming message is rejected, an
    // outgoing one is delayed by 1000 + 60 + 1 - 1000 = 61 seconds. LOG lets the message pass with
    // no text and no delay.
    struct row {
        const char *section;
        int incoming;
        int verdict;
        const char *text;
        const char *reroute;
        int delay;
    } rows[] = {
        {"rj", 1, THROTTLING_REJECT, "Too many messages to this handset", "", 0},
        {"rn", 1, THROTTLING_REJECT, "REJECT by rn", "", 0},
        {"dr", 1, THROTTLING_DROP, "DROP by dr", "", 0},
        {"rr", 1, THROTTLING_REROUTE, "REROUTE by rr", "other", 0},
        {"lg", 1, THROTTLING_PASS, "", "", 0},
        {"dc", 1, THROTTLING_REJECT, "REJECT by dc", "", 0},
        {"dc", 0, THROTTLING_PASS, "", "", 61},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.section) + (r.incoming ? " in" : " out"));
        // Every row gets a destination of its own. The two dc rows would otherwise share a window,
        // and the first check of the second row would already find it full.
        QE *q = msg(std::to_string(n++).c_str());
        throttling_result_t res;
        throttling_result_init(&res);
        // With LIMIT=1 this check fills the window, so the next one in the same second shows what
        // the mode does.
        ASSERT_EQ(check(r.section, q, 1000, &res, r.incoming), THROTTLING_PASS);
        EXPECT_EQ(check(r.section, q, 1000, &res, r.incoming), r.verdict);
        EXPECT_STREQ(res.text, r.text);
        EXPECT_STREQ(res.reroute, r.reroute);
        EXPECT_EQ(res.delay, r.delay);
    }
    QE *q = msg("other");
    // Names without a section pass; lists stop at the first refusal.
    EXPECT_EQ(check("nosuch", q, 1000), THROTTLING_PASS);
    // The entries are string literals, so the list must be made with PBUF_NOFREE or freeing it
    // would try to free them too.
    pbuf_t *names = pbuf_create(4, 0, PBUF_NOFREE);
    pbuf_append(names, const_cast<char *>("nosuch"));
    pbuf_append(names, nullptr);
    pbuf_append(names, const_cast<char *>("rn"));
    pbuf_append(names, const_cast<char *>("dr"));
    QE *l = msg("list");
    throttling_result_t res;
    throttling_result_init(&res);
    EXPECT_EQ(throttling_check_list(names, l, 1, 1000, &res), THROTTLING_PASS);
    // The unknown name and the null entry are passed over. The first call filled both rn and dr;
    // now rn refuses first and dr does not replace its text.
    EXPECT_EQ(throttling_check_list(names, l, 1, 1000, &res), THROTTLING_REJECT);
    EXPECT_STREQ(res.text, "REJECT by rn");
    EXPECT_EQ(throttling_check_list(nullptr, l, 1, 1000, &res), THROTTLING_PASS);
    pbuf_free(names);
}

TEST_F(Throttling, KeysJoinValuesWithASeparator) {
    init(throttle_section("k", "KEYS=SOURCEADDR, DESTADDR\nLIMIT=1\nTIMESPAN=1m\nMODE=REJECT\n"));
    // Joined without a separator, a with bc and ab with c would both read abc and share one
    // window. The second message passes because the keys differ.
    EXPECT_EQ(check("k", msg("bc", "a"), 100), THROTTLING_PASS);
    EXPECT_EQ(check("k", msg("c", "ab"), 100), THROTTLING_PASS);
    EXPECT_EQ(check("k", msg("bc", "a"), 100), THROTTLING_REJECT);
    // A missing option counts as empty.
    EXPECT_EQ(check("k", msg("x"), 100), THROTTLING_PASS);
    EXPECT_EQ(check("k", msg("x", ""), 100), THROTTLING_REJECT);
}

// A number without a unit and the capital S fall back to 60 seconds, and weeks are capped at
// 604800, which is one week. A plain 0 also takes the default, but 0s removes the section.
TEST_F(Throttling, TimespanValues) {
    struct row {
        const char *value;
        int span;  // -1: the section is removed
    } rows[] = {{"30", 60},     {"30s", 30}, {"30S", 60}, {"1m", 60},  {"2h", 7200}, {"2w", 604800},
                {"3w", 604800}, {"0", 60},   {"5:3", -1}, {"abc", -1}, {"0s", -1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.value);
        // Starts each row without the section of the row before, so the limits read below come
        // from this value alone.
        throttling_cleanup();
        init(throttle_section("t",
                              std::string("KEYS=DESTADDR\nLIMIT=1\nTIMESPAN=") + r.value + "\n"));
        int span = -1;
        int rc = throttling_section_limits("t", nullptr, nullptr, &span);
        EXPECT_EQ(rc == 0 ? span : -1, r.span);
    }
}

// A window keeps at most 256 stamps, so larger limits are split into limit stamps of limit2
// messages each. The product may fall a little short of the value asked for: 300 is 150 * 2
// exactly, but 997 becomes 249 * 4 = 996 and 257 becomes 256. Two factors of 256 give the ceiling
// of 65536.
TEST_F(Throttling, LimitFactoring) {
    struct row {
        long value;
        int limit, limit2;
    } rows[] = {{1, 1, 1},        {256, 256, 1},     {257, 256, 1},     {300, 150, 2},
                {511, 73, 7},     {997, 249, 4},     {1000, 250, 4},    {3600, 240, 15},
                {10007, 145, 69}, {65535, 256, 255}, {65536, 256, 256}, {70000, 256, 256}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.value);
        throttling_cleanup();
        std::string log = init_logged(throttle_section(
            "f", "KEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=" + std::to_string(r.value) + "\n"));
        int limit = 0, limit2 = 0;
        ASSERT_EQ(throttling_section_limits("f", &limit, &limit2, nullptr), 0) << log;
        EXPECT_EQ(limit, r.limit);
        EXPECT_EQ(limit2, r.limit2);
        if (r.value > 65536) {
            EXPECT_NE(log.find("has invalid LIMIT value 70000, lowered to 65536"),
                      std::string::npos);
        }
    }
}

TEST_F(Throttling, GroupsOfMessagesShareAStamp) {
    init(throttle_section("g", "KEYS=DESTADDR\nLIMIT=300\nTIMESPAN=1h\nMODE=REJECT\n"));
    QE *q = msg("1");
    // LIMIT=300 is 150 stamps of two messages, so messages 1, 3, 5 and so on take a new stamp and
    // message 299 takes the last one. The ring is then full, and the next message is refused.
    for (int i = 1; i <= 299; i++) ASSERT_EQ(check("g", q, 5000), THROTTLING_PASS) << i;
    EXPECT_EQ(check("g", q, 5000), THROTTLING_REJECT);
    // 3601 is the first second after the stamp plus the hour; at 3600 the window would still be
    // full.
    EXPECT_EQ(check("g", q, 5000 + 3601), THROTTLING_PASS);
}

// Spacing the messages far beyond the timespan does not help: with no room at all there is no
// oldest stamp whose ageing could free a place.
TEST_F(Throttling, LimitZeroRefusesEveryMessage) {
    init(throttle_section("z", "KEYS=DESTADDR\nLIMIT=0\nTIMESPAN=1m\nMODE=REJECT\n"));
    for (time_t t : {100, 1000, 100000}) EXPECT_EQ(check("z", msg("1"), t), THROTTLING_REJECT);
}

TEST_F(Throttling, InvalidSectionsAreRemoved) {
    std::string keys;
    // One key more than the 255 allowed. Repeating the same key does not reduce the count, and
    // keys may be separated by commas or, as further down, by spaces.
    for (int i = 0; i < 256; i++) keys += "DESTADDR,";
    // Each line is the log text that names the section's own fault; the loop also looks for the
    // common line about its removal. MODE=reject fails because mode names are case-sensitive.
    struct row {
        const char *name;
        std::string body;
        const char *line;
    } rows[] = {
        {"r1", "KEYS=DESTADDR\nLIMIT=1\nTIMESPAN=1m\nMODE=REROUTE:nowhere\n",
         "uses REROUTE with target `nowhere', but that connector does not exist."},
        {"r2", "KEYS=DESTADDR\nLIMIT=1\nTIMESPAN=1m\nMODE=REROUTE\n",
         "uses REROUTE, but the syntax is MODE=REROUTE:targetConnector"},
        {"r3", "KEYS=DESTADDR\nLIMIT=1\nTIMESPAN=1m\nMODE=REROUTE:\n",
         "uses REROUTE without any target after ':'."},
        {"m", "KEYS=DESTADDR\nLIMIT=1\nTIMESPAN=1m\nMODE=reject\n", "unknown MODE `reject'"},
        {"k", "KEYS=" + keys + "\nLIMIT=1\nTIMESPAN=1m\n", "too many keys given"},
        {"u", "KEYS=DESTADDR NOSUCHKEY\nLIMIT=1\nTIMESPAN=1m\n", "configured with unknown key"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string log = init_logged(throttle_section(r.name, r.body));
        EXPECT_NE(log.find(r.line), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("removing invalid throttle `") + r.name + "'"),
                  std::string::npos);
        EXPECT_EQ(throttling_section_limits(r.name, nullptr, nullptr, nullptr), -1);
        // A removed section behaves like a name that was never configured: its messages pass
        // unlimited.
        EXPECT_EQ(check(r.name, msg("1"), 100), THROTTLING_PASS);
    }
    // 255 keys are allowed.
    std::string ok_keys;
    for (int i = 0; i < 255; i++) ok_keys += "DESTADDR ";
    init(throttle_section("ok", "KEYS=" + ok_keys + "\nLIMIT=1\nTIMESPAN=1m\n"));
    EXPECT_EQ(throttling_section_limits("ok", nullptr, nullptr, nullptr), 0);
    // A refresh that makes a working section invalid removes it.
    init(throttle_section("ok", "KEYS=DESTADDR\nLIMIT=1\nTIMESPAN=1m\nMODE=BOUNCE\n"));
    EXPECT_EQ(throttling_section_limits("ok", nullptr, nullptr, nullptr), -1);
}

// The window is in the store after each passing message and is read back
// after a restart; the record is a CBOR map as given.
TEST_F(Throttling, WindowSurvivesARestart) {
    // The slash in the name cannot stay in a directory name, so the store is called throttle-p-q,
    // as opened further down.
    const std::string cfg = throttle_section("p/q", std::string(WINDOW) + "MODE=REJECT\n");
    init(cfg);
    QE *q = msg("4711");
    for (time_t t : {100, 101, 102}) ASSERT_EQ(check("p/q", q, t), THROTTLING_PASS);
    throttling_cleanup();  // closes the store, as a stop does
    init(cfg);
    // The stamps can only have come from the store, because the cleanup dropped the window from
    // memory. An empty window would let this message pass.
    EXPECT_EQ(check("p/q", q, 150), THROTTLING_REJECT);
    EXPECT_EQ(check("p/q", q, 161), THROTTLING_PASS);
    throttling_cleanup();

    // Read back with the store's library.
    ldb_t *db = ldb_open("throttle-p-q");
    ASSERT_NE(db, nullptr);
    vbuf_t vb;
    vbuf_init0(&vb);
    std::string key = digest_of("4711/");
    ASSERT_EQ(ldb_read_vbuf2(db, key.data(), 32, &vb), 0);
    std::string got(vbuf_tostring(&vb), vbuf_length(&vb));
    vbuf_freeptr(&vb);
    ldb_close(db);
    // CBOR's 0x1b announces an eight-byte big-endian integer. Only the two lowest bytes are filled
    // in, which covers stamps up to 65535. The length 9 is given because the literal holds zero
    // bytes.
    auto u64 = [](unsigned v) {
        std::string s("\x1b\0\0\0\0\0\0\0", 9);
        s[7] = static_cast<char>(v >> 8);
        s[8] = static_cast<char>(v & 0xff);
        return s;
    };
    // {_ "times": [101, 102, 161]}: the ring's stamps, oldest first.
    std::string want =
        std::string("\xbf\x65times\x83", 8) + u64(101) + u64(102) + u64(161) + "\xff";
    // 0xbf opens a map of open length and 0xff ends it, 0x65 is a text of five bytes and 0x83 an
    // array of three. The message at 161 has pushed out the stamp 100.
    EXPECT_EQ(got, want);

    // And with Python's LevelDB and CBOR readers.
    std::string script = dir + "/read.py";
    write("read.py",
          "import plyvel, cbor2, hashlib, sys\n"
          "db = plyvel.DB(sys.argv[1])\n"
          "v = cbor2.loads(db.get(hashlib.sha256(b'4711/').digest()))\n"
          "print(v['times'])\n");
    // Debian's interpreter, which the python3-plyvel and python3-cbor2 packages serve.
    std::string cmd = "/usr/bin/python3 " + script + " " + store_path("p-q");
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {0};
    // The line is read before pclose, which waits for the interpreter and returns its exit status;
    // 0 shows that the script ran to its end.
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_STREQ(line, "[101, 102, 161]\n");
}

TEST_F(Throttling, GroupRecordCarriesCounterAndResolution) {
    const std::string cfg = throttle_section("g", "KEYS=DESTADDR\nLIMIT=300\nTIMESPAN=1h\n");
    init(cfg);
    QE *q = msg("1");
    // The limit splits into 150 stamps of two, so the message at 7001 joins the stamp of 7000 and
    // the one at 7002 opens the next. The record holds 7000 (0x1b58) and 7002 (0x1b5a).
    for (int i = 0; i < 3; i++) ASSERT_EQ(check("g", q, 7000 + i), THROTTLING_PASS);
    throttling_cleanup();
    ldb_t *db = ldb_open("throttle-g");
    vbuf_t vb;
    vbuf_init0(&vb);
    std::string key = digest_of("1/");
    ASSERT_EQ(ldb_read_vbuf2(db, key.data(), 32, &vb), 0);
    std::string got(vbuf_tostring(&vb), vbuf_length(&vb));
    vbuf_freeptr(&vb);
    ldb_close(db);
    // Stamps of messages 1 and 3; message 3 opened a group (counter 1).
    std::string want = std::string("\xbf\x65times\x82", 8) +
                       std::string("\x1b\0\0\0\0\0\0\x1b\x58", 9) +
                       std::string("\x1b\0\0\0\0\0\0\x1b\x5a", 9) +
                       std::string(
                           "\x67"
                           "counter\x19\x00\x01",
                           11) +
                       std::string(
                           "\x66"
                           "limit2\x19\x00\x02",
                           10) +
                       "\xff";
    // Grouped windows store counter and limit2 as two-byte integers (0x19) beside the stamps. In
    // the expected bytes, 0x67 is a literal apart from "counter" because the c would otherwise be
    // read as another hex digit of the escape.
    EXPECT_EQ(got, want);
}

// Records written by hand: more stamps than the ring, wrong types.
TEST_F(Throttling, StoredRecordsAreReadDefensively) {
    {
        // The records are written and the store closed before the section is configured, so the
        // throttle meets them as it would after a restart.
        ldb_t *db = ldb_open("throttle-s");
        ASSERT_NE(db, nullptr);
        // [10, "x", 100, 101, 102] for 5/ (definite map).
        std::string five = std::string("\xa1\x65times\x85\x0a\x61x\x18\x64\x18\x65\x18\x66", 17);
        std::string k5 = digest_of("5/");
        ldb_update_record3(db, k5.data(), 32, five.data(), static_cast<int>(five.size()));
        // "times" is no array for 6/.
        std::string bad = std::string("\xa1\x65times\x18\x64", 9);
        std::string k6 = digest_of("6/");
        ldb_update_record3(db, k6.data(), 32, bad.data(), static_cast<int>(bad.size()));
        ldb_close(db);
    }
    std::string log = init_logged(throttle_section("s", std::string(WINDOW) + "MODE=REJECT\n"));
    start_capture();
    // The newest three (100, 101, 102) are the window.
    EXPECT_EQ(check("s", msg("5"), 160), THROTTLING_REJECT);
    EXPECT_EQ(check("s", msg("5"), 161), THROTTLING_PASS);
    // A record of the wrong types counts as empty.
    EXPECT_EQ(check("s", msg("6"), 100), THROTTLING_PASS);
    log = stop_capture();
    EXPECT_NE(log.find("has values of the wrong type"), std::string::npos) << log;

    // Not a map, a map that claims four billion stamps, a truncated map.
    struct bad_row {
        std::string bytes;
    } bad_rows[] = {{std::string("\x01", 1)},
                    {std::string("\xa1\x65times\x9a\xff\xff\xff\xff\x00", 13)},
                    {std::string("\xbf\x65times\x82\x01", 9)}};
    // These go to the decoder directly. 0x9a claims 0xffffffff elements with one byte following,
    // and 0x82 claims two with one present; both must fail instead of giving a partial window.
    for (const bad_row &b : bad_rows) {
        throttling_record_t rec;
        EXPECT_EQ(throttling_record_decode(reinterpret_cast<const unsigned char *>(b.bytes.data()),
                                           b.bytes.size(), 3, &rec),
                  -1);
    }
}

TEST_F(Throttling, RaisedLimitAdaptsTheWindow) {
    init(throttle_section("a", "KEYS=DESTADDR\nLIMIT=2\nTIMESPAN=1m\nMODE=REJECT\n"));
    QE *q = msg("1");
    ASSERT_EQ(check("a", q, 100), THROTTLING_PASS);
    ASSERT_EQ(check("a", q, 101), THROTTLING_PASS);
    // The refused message leaves no stamp, so the refresh below starts from 100 and 101 alone.
    ASSERT_EQ(check("a", q, 102), THROTTLING_REJECT);
    init(throttle_section("a", "KEYS=DESTADDR\nLIMIT=4\nTIMESPAN=1m\nMODE=REJECT\n"));
    // The stamps 100 and 101 are kept: two more fit.
    EXPECT_EQ(check("a", q, 102), THROTTLING_PASS);
    EXPECT_EQ(check("a", q, 103), THROTTLING_PASS);
    EXPECT_EQ(check("a", q, 104), THROTTLING_REJECT);
    EXPECT_EQ(check("a", q, 161), THROTTLING_PASS);  // 100 has aged
    // The ring now holds 101, 102, 103 and 161. Its oldest stamp plus 60 is 161, which is not
    // below the current second.
    EXPECT_EQ(check("a", q, 161), THROTTLING_REJECT);
    // Lowered again: the newest two stay (103, 161).
    init(throttle_section("a", "KEYS=DESTADDR\nLIMIT=2\nTIMESPAN=1m\nMODE=REJECT\n"));
    // 103 + 60 = 163 is not yet in the past, so the lowered limit of two still refuses; one second
    // later it has aged.
    EXPECT_EQ(check("a", q, 163), THROTTLING_REJECT);
    EXPECT_EQ(check("a", q, 164), THROTTLING_PASS);
}

TEST_F(Throttling, TrimRemovesExpiredWindows) {
    init(throttle_section("t", "KEYS=DESTADDR\nLIMIT=1\nTIMESPAN=1m\nMODE=REJECT\n"));
    ASSERT_EQ(check("t", msg("old"), 100), THROTTLING_PASS);
    ASSERT_EQ(check("t", msg("new"), 150), THROTTLING_PASS);
    throttling_trim2(159);  // nothing has expired
    // Refused because 100 + 60 is not below 159. Had the trim dropped the window too early, this
    // message would pass.
    EXPECT_EQ(check("t", msg("old"), 159), THROTTLING_REJECT);
    throttling_trim2(161);
    throttling_trim2(162);
    throttling_cleanup();
    ldb_t *db = ldb_open("throttle-t");
    vbuf_t vb;
    vbuf_init0(&vb);
    std::string k = digest_of("old/");
    // Reading a removed record still returns 0, so the empty buffer is what shows that it is gone.
    // The window of "new" is in use until 210 and must remain.
    ASSERT_EQ(ldb_read_vbuf2(db, k.data(), 32, &vb), 0);
    EXPECT_EQ(vbuf_length(&vb), 0);
    k = digest_of("new/");
    ASSERT_EQ(ldb_read_vbuf2(db, k.data(), 32, &vb), 0);
    EXPECT_GT(vbuf_length(&vb), 0);
    vbuf_freeptr(&vb);
    // Garbage and windows that expired while nothing had them in memory go
    // at the next disk pass.
    std::string junk = digest_of("junk/");
    ldb_update_record3(db, junk.data(), 32, "\xff\xff", 2);
    ldb_close(db);
    init(throttle_section("t", "KEYS=DESTADDR\nLIMIT=1\nTIMESPAN=1m\nMODE=REJECT\n"));
    // At 1000 the stamp 150 has long expired too, and the two bytes of junk are no readable
    // window, so neither record has a reason to stay.
    for (int i = 0; i < 10; i++) throttling_trim2(1000);
    throttling_cleanup();
    db = ldb_open("throttle-t");
    EXPECT_EQ(ldb_foreach(db, nullptr, nullptr), 0);
    ldb_close(db);
}

// Keys of one section from many threads: each key's window counts exactly
// its own messages.
TEST_F(Throttling, ConcurrentKeys) {
    init(throttle_section("c", "KEYS=DESTADDR\nLIMIT=5\nTIMESPAN=1h\nMODE=REJECT\n"));
    constexpr int THREADS = 8, EACH = 40;
    std::vector<QE *> qs;
    // The messages are made before the threads start, because msg() appends to the fixture's list
    // without a lock. Threads i and i + 4 get the same destination.
    for (int i = 0; i < THREADS; i++) qs.push_back(msg(("dest" + std::to_string(i % 4)).c_str()));
    // Each thread counts in an element of its own, so the counters need no lock and are read after
    // the joins.
    std::vector<int> passed(THREADS, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; i++)
        threads.emplace_back([&, i] {
            for (int j = 0; j < EACH; j++) {
                throttling_result_t r;
                throttling_result_init(&r);
                // All checks use the second 5000, so nothing ages during the run. Each destination
                // gets 80 checks and exactly 5 may pass, however the two threads interleave.
                if (throttling_check("c", qs[i], 1, 5000, &r) == THROTTLING_PASS) passed[i]++;
            }
        });
    for (auto &t : threads) t.join();
    // Two threads share each destination: five passes per destination.
    for (int d = 0; d < 4; d++) EXPECT_EQ(passed[d] + passed[d + 4], 5) << d;
    std::thread trimmer([] { throttling_trim2(5001); });
    trimmer.join();
}

}  // namespace
