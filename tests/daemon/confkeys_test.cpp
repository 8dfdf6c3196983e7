// The key registry: counts, blocks, aliases, section membership and marks.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "conf_fixture.h"
#include "config/confkeys.h"
#include "config/dynconf.h"

namespace {

// Checks the built-in table of configuration keys without building a configuration. A section and
// a text lead to a key number, and the number leads to an entry with its section, type, importance
// and flags. The tests follow both directions against fixed tables, so adding, moving or
// renumbering a key means changing the expected values here. The last tests cover what rests on
// the table: which lines hold a secret and how lines are masked before they are shown.
class ConfKeys : public conftest::ConfFixture {};

// Filled by count_key during one walk over a section. texts goes up on every call while names
// keeps each number once, so aliases show as the difference between the two.
struct count_walk {
    int texts = 0;
    std::set<int> names;
    int mandatory = 0;
    int unused = 0;
    int replaced = 0;
};

// Matches the callback type of dc3_foreach_keytext; the walk's own state comes in through arg.
void count_key(const char *, conf_name_t name, void *arg) {
    auto *w = static_cast<count_walk *>(arg);
    w->texts++;
    w->names.insert(name);
}

// Each section type owns an unbroken block of numbers. Texts may outnumber keys: the connector
// section has 310 texts for 305 block numbers and one added later, which leaves four aliases, and
// the general section has 104 texts for 102 numbers.
TEST_F(ConfKeys, CountsPerSectionType) {
    struct {
        int section, texts, first, last;
    } cases[] = {
        {CONF_SECTION_CONNECTOR, 310, 1, 305}, {CONF_SECTION_CONNECTORGROUP, 2, 306, 307},
        {CONF_SECTION_DB, 11, 308, 318},       {CONF_SECTION_DOMAIN, 5, 319, 323},
        {CONF_SECTION_PLUGIN, 10, 324, 333},   {CONF_SECTION_SATPOOL, 7, 334, 340},
        {CONF_SECTION_SERVICE, 2, 341, 342},   {CONF_SECTION_THROTTLE, 5, 343, 347},
        {CONF_SECTION_GENERAL, 104, 348, 449},
    };
    int total_texts = 0;
    std::set<int> all;
    for (const auto &c : cases) {
        count_walk w;
        dc3_foreach_keytext(c.section, count_key, &w);
        // Keys added later are numbered after the blocks.
        std::set<int> added;
        // Numbers above 449, the end of the last block, are moved out so that the block checks
        // below see only the block. erase returns the next position, so the loop has no step of
        // its own.
        for (auto it = w.names.upper_bound(449); it != w.names.end();) {
            added.insert(*it);
            it = w.names.erase(it);
        }
        if (c.section == CONF_SECTION_CONNECTOR)
            EXPECT_EQ(added, (std::set<int>{CONF_CONNECTOR_PROV_USERPIN}));
        else
            EXPECT_TRUE(added.empty()) << c.section;
        // The added key still counts towards the overall 450 distinct numbers.
        all.insert(added.begin(), added.end());
        EXPECT_EQ(w.texts, c.texts) << c.section;
        EXPECT_EQ(dc3_section_key_count(c.section), c.texts) << c.section;
        // Every number of the block, and nothing outside it.
        EXPECT_EQ(static_cast<int>(w.names.size()), c.last - c.first + 1) << c.section;
        // With the size already checked, the right first and last numbers rule out gaps. For DB,
        // eleven distinct numbers from 308 to 318 must be all of them.
        EXPECT_EQ(*w.names.begin(), c.first) << c.section;
        EXPECT_EQ(*w.names.rbegin(), c.last) << c.section;
        for (int n : w.names) EXPECT_EQ(dc3_get_entry(n)->section_no, c.section) << n;
        total_texts += w.texts;
        all.insert(w.names.begin(), w.names.end());
    }
    EXPECT_EQ(total_texts, 456);
    EXPECT_EQ(static_cast<int>(all.size()), 450);
    EXPECT_EQ(CONF_CONNECTOR_PROV_USERPIN, 450);
    // Numbers outside the table give null and not some neighbouring entry; 451 is one past the
    // last key.
    EXPECT_EQ(dc3_get_entry(CONF_NO_NAME), nullptr);
    EXPECT_EQ(dc3_get_entry(451), nullptr);
}

// Besides the totals, the mandatory keys are compared by name, so swapping one for another fails
// even though the count stays 7.
TEST_F(ConfKeys, ImportanceCounts) {
    int mandatory = 0, unused = 0, replaced = 0, unused_general = 0;
    std::set<std::string> mand;
    for (int n = 1; n <= 445; n++) {
        const conf_entry_t *e = dc3_get_entry(n);
        ASSERT_NE(e, nullptr) << n;
        if (e->importance == CONF_MANDATORY) {
            mandatory++;
            // The general section has no type word and would give null here. This relies on every
            // mandatory key belonging to a named section.
            mand.insert(std::string(conf_section_typeword(e->section_no)) + "." +
                        vbuf_notnull(e->name));
        }
        if (e->importance == CONF_UNUSED) {
            unused++;
            if (e->section_no == CONF_SECTION_GENERAL) unused_general++;
        }
        if (e->importance == CONF_REPLACED) replaced++;
    }
    EXPECT_EQ(mandatory, 7);
    EXPECT_EQ(unused, 14);
    EXPECT_EQ(unused_general, 6);
    EXPECT_EQ(replaced, 0);
    EXPECT_EQ(mand, (std::set<std::string>{"CONNECTORGROUP.CONNECTOR", "DB.TYPE",
                                           "SATPOOL.ADDRESSRANGE", "SERVICE.URL", "THROTTLE.KEYS",
                                           "THROTTLE.LIMIT", "THROTTLE.TIMESPAN"}));
}

// Two texts lead to one number, but the way back gives a single text, the one in the last column.
// Messages therefore show PDULOG even if the configuration said LOGPDU.
TEST_F(ConfKeys, AliasesShareANumberAndKeepTheLaterText) {
    struct {
        int section;
        const char *a, *b;
        conf_name_t name;
        const char *kept;
    } cases[] = {
        {CONF_SECTION_GENERAL, "LOGPDU", "PDULOG", CONF_PDULOG, "PDULOG"},
        {CONF_SECTION_GENERAL, "LOGPDUDB", "PDULOGDB", CONF_PDULOGDB, "PDULOGDB"},
        {CONF_SECTION_CONNECTOR, "LOGPDU", "PDULOG", CONF_CONNECTOR_PDULOG, "PDULOG"},
        {CONF_SECTION_CONNECTOR, "LOGPDUDB", "PDULOGDB", CONF_CONNECTOR_PDULOGDB, "PDULOGDB"},
        {CONF_SECTION_CONNECTOR, "DCS_FOR_IA5", "DCS_FOR_GSM7", CONF_CONNECTOR_DCS_FOR_IA5,
         "DCS_FOR_GSM7"},
        {CONF_SECTION_CONNECTOR, "DEFAULT_PROTOCOLID", "REPLACEPID",
         CONF_CONNECTOR_DEFAULT_PROTOCOLID, "REPLACEPID"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dc3_lookup_keytext(c.section, c.a, -1), c.name) << c.a;
        EXPECT_EQ(dc3_lookup_keytext(c.section, c.b, -1), c.name) << c.b;
        EXPECT_STREQ(dynconf3_get_keyname(c.name), c.kept);
    }
}

// A text means something only within its section, and the enumerator can't be derived from it:
// SOFTFAIL in a SATPOOL is CONF_SAT_SOFTFAIL, and IXO_SOCKET_DIR is CONF_IXO_SOCKET_DIRECTORY.
TEST_F(ConfKeys, SectionMembershipAndEnumeratorExceptions) {
    EXPECT_EQ(dc3_lookup_keytext(CONF_SECTION_GENERAL, "CONNECTOR_LOGLEVEL", -1),
              CONF_GENERAL_CONNECTOR_LOGLEVEL);
    EXPECT_EQ(dc3_lookup_keytext(CONF_SECTION_GENERAL, "IXO_SOCKET_DIR", -1),
              CONF_IXO_SOCKET_DIRECTORY);
    EXPECT_EQ(dc3_lookup_keytext(CONF_SECTION_CONNECTORGROUP, "CONNECTOR", -1),
              CONF_CONNECTORGROUP_CONNECTOR);
    EXPECT_EQ(dc3_lookup_keytext(CONF_SECTION_SATPOOL, "SOFTFAIL", -1), CONF_SAT_SOFTFAIL);
    EXPECT_EQ(dc3_lookup_keytext(CONF_SECTION_CONNECTOR, "ROUTE", -1), CONF_CONNECTOR_ROUTE);
    // ROUTE is a connector key, so the general section doesn't know it. The next line shows that
    // lookups respect case.
    EXPECT_EQ(dc3_lookup_keytext(CONF_SECTION_GENERAL, "ROUTE", -1), CONF_NO_NAME);
    EXPECT_EQ(dc3_lookup_keytext(CONF_SECTION_GENERAL, "loglevel", -1), CONF_NO_NAME);
    // LOGLEVEL in three section types, INSTANCES in four: distinct keys.
    std::set<int> levels{dc3_lookup_keytext(CONF_SECTION_GENERAL, "LOGLEVEL", -1),
                         dc3_lookup_keytext(CONF_SECTION_CONNECTOR, "LOGLEVEL", -1),
                         dc3_lookup_keytext(CONF_SECTION_PLUGIN, "LOGLEVEL", -1)};
    // A set drops equal numbers, so its size proves that the keys are distinct.
    EXPECT_EQ(levels.size(), 3u);
    std::set<int> inst{CONF_CONNECTOR_INSTANCES, CONF_DB_INSTANCES, CONF_PLUGIN_INSTANCES,
                       CONF_SERVICE_INSTANCES};
    EXPECT_EQ(inst.size(), 4u);
    for (int s :
         {CONF_SECTION_CONNECTOR, CONF_SECTION_DB, CONF_SECTION_PLUGIN, CONF_SECTION_SERVICE})
        EXPECT_TRUE(inst.count(dc3_lookup_keytext(s, "INSTANCES", -1))) << s;
}

// If the full text is no key, a number after the last underscore is cut off and the rest is looked
// up. The number may be empty, hexadecimal or have leading zeros. THROTTLE_IN_1_2 is cut to
// THROTTLE_IN_1, which is no key, and no second cut follows.
TEST_F(ConfKeys, NumberedForms) {
    struct {
        const char *text;
        conf_name_t expect;
    } cases[] = {
        {"THROTTLE_IN_1", CONF_THROTTLE_IN},    {"THROTTLE_IN_", CONF_THROTTLE_IN},
        {"THROTTLE_IN_0x1f", CONF_THROTTLE_IN}, {"THROTTLE_IN_x", CONF_NO_NAME},
        {"THROTTLE_IN_1_2", CONF_NO_NAME},  // only the last "_" is tried
        {"IP_ALLOW_007", CONF_IP_ALLOW},        {"LOGLEVEL_2", CONF_LOGLEVEL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dc3_lookup_keytext(CONF_SECTION_GENERAL, c.text, -1), c.expect) << c.text;
}

// The type can't be read off the key's name: SCAADDRNPI is a plain integer, while
// FORCE_DESTADDRTON has a type of its own.
TEST_F(ConfKeys, TypesOfSampleKeys) {
    struct {
        conf_name_t name;
        conf_type_t type;
    } cases[] = {
        {CONF_SHMKEY, CONF_TYPE_NON_ZERO_INTEGER},
        {CONF_DLR_DELAY, CONF_TYPE_FLOAT},
        {CONF_SKEIN_PEER, CONF_TYPE_ADDRESS},
        {CONF_PERL_SERVER, CONF_TYPE_EXECUTABLE_FILE},
        {CONF_SSL_MIN_PROTO, CONF_TYPE_SSL_VERSION},
        {CONF_DLR_EXPIRES_STATUS, CONF_TYPE_STATUS},
        {CONF_CONNECTOR_INHERIT, CONF_TYPE_CONNECTOR_NAME},
        {CONF_DB_PORT, CONF_TYPE_PORT},
        {CONF_CONNECTOR_FORCE_DESTADDRTON, CONF_TYPE_TON},
        {CONF_CONNECTOR_SCAADDRNPI, CONF_TYPE_INTEGER},
        {CONF_CONNECTOR_PASSWORD, CONF_TYPE_OPTIONAL_STRING},
        {CONF_PLUGIN_URL, CONF_TYPE_ADDRESS},
    };
    for (const auto &c : cases) EXPECT_EQ(dc3_get_entry(c.name)->type, c.type) << c.name;
}

TEST_F(ConfKeys, SecretKeys) {
    std::set<int> secret;
    // The whole table is scanned, so a new key with the secret flag fails the test until it is
    // listed below.
    for (int n = 1; n < CONF_NAME_COUNT; n++)
        if (dc3_get_entry(n)->flags & CONF_FLAG_SECRET) secret.insert(n);
    EXPECT_EQ(secret, (std::set<int>{CONF_SSL_PASSWORD, CONF_CONNECTOR_PASSWORD,
                                     CONF_CONNECTOR_AUTHCODE, CONF_CONNECTOR_SSL_PASSWORD,
                                     CONF_CONNECTOR_XAUTHPASSWORD, CONF_DB_PASSWORD,
                                     CONF_CONNECTOR_MASQUERADE, CONF_CONNECTOR_PROV_USERPIN}));
    // A key spelt in another case is refused, yet its value is no less a
    // secret.
    const struct {
        const char *line;
        bool secret;
    } cases[] = {
        {"PASSWORD=x", true},     {"AUTHCODE_2=x", true},  {"USERNAME=x", false},
        {"PASSWORD = x", true},   {"  PASSWORD=x", true},  {"\tAUTHCODE_2 =x", true},
        {"MASQUERADE = x", true}, {"USERNAME = x", false}, {"=x", false},
        {"   = x", false},        {"PASS WORD=x", false},  {"SSL_PASSWORD", true},
        {"password=x", true},     {"Authcode_2=x", true},  {"username=x", false},
    };
    for (const auto &c : cases) EXPECT_EQ(dc3_is_secret_keytext(c.line, -1), c.secret) << c.line;
}

TEST_F(ConfKeys, LinesAreMaskedForQuoting) {
    // A password in an address runs from the colon after the user to the last "@" before the path,
    // so p@ss@h hides p@ss. An "@" in the query is no such mark, and an empty password stays
    // empty. The mask is always eight asterisks, which keeps the length hidden too.
    const struct {
        const char *line;
        // When set, the line is read as a configuration line: a secret key hides its whole value,
        // blanks included, and address keys are masked even without a scheme. Otherwise only
        // passwords within URLs are hidden, whatever the key.
        bool hide_keys;
        const char *shown;
    } cases[] = {
        {"ADDRESS = mysql://u:pw@h/db", true, "ADDRESS = mysql://u:********@h/db"},
        {"X=mysql://u:p@ss@h/db", false, "X=mysql://u:********@h/db"},
        {"X=mysql://u:p@ss@h", false, "X=mysql://u:********@h"},
        {"X=http://h1:80 http://u:pw@h2/", false, "X=http://h1:80 http://u:********@h2/"},
        {"X=http://a:1@h1/,https://b:2@h2/", false,
         "X=http://a:********@h1/,https://b:********@h2/"},
        {"X=http://h/p?a=b@c", false, "X=http://h/p?a=b@c"},
        {"X=http://h/p?user=u&password=pw", false, "X=http://h/p?user=u&password=********"},
        {"X=http://u@h/", false, "X=http://u@h/"},
        {"X=http://u:@h/", false, "X=http://u:@h/"},
        {"  PASSWORD = x", true, "  PASSWORD =********"},
        {"  PASSWORD = x", false, "  PASSWORD = x"},
        {"PASSWORD=http://u:pw@h/", true, "PASSWORD=********"},
        {"USERNAME = alice", true, "USERNAME = alice"},
        // Every password of an address key's value, written with or without
        // a scheme, in each alternative; the rest as written.
        {"ADDRESS=http://p:A@h:80/s?user=gw&password=B&x=1&Password=C", true,
         "ADDRESS=http://p:********@h:80/s?user=gw&password=********&x=1&Password=********"},
        {"ADDRESS=|mysql://u:A@h1/db|mysql://u:B@h2/db|RR", true,
         "ADDRESS=|mysql://u:********@h1/db|mysql://u:********@h2/db|RR"},
        {"ADDRESS=mysql://u:A@h1/db|mysql://u:B@h2/db", true,
         "ADDRESS=mysql://u:********@h1/db|mysql://u:********@h2/db"},
        {"ADDRESS= u:p@127.0.0.1:2775", true, "ADDRESS= u:********@127.0.0.1:2775"},
        {"URL=u:p@h:80|v:q@i:81", true, "URL=u:********@h:80|v:********@i:81"},
        {"ADDRESS=127.0.0.1:2775", true, "ADDRESS=127.0.0.1:2775"},
        {"ADDRESS=u:p@127.0.0.1:2775", false, "ADDRESS=u:p@127.0.0.1:2775"},  // not a config file
        {"DLRMSG_DELIVERED=u:p@h", true, "DLRMSG_DELIVERED=u:p@h"},           // not an address key
        {"password = x", true, "password =********"},
        {"address=u:p@127.0.0.1:2775", true, "address=u:********@127.0.0.1:2775"},
    };
    for (const auto &c : cases) EXPECT_EQ(conf_masked_line(c.line, c.hide_keys), c.shown) << c.line;
}

// Type words respect case, and an unknown one gives -1. The general section has no word in either
// direction, so code that prints one has to supply its own.
TEST_F(ConfKeys, TypeWords) {
    EXPECT_EQ(conf_section_by_typeword("CONNECTORGROUP", -1), CONF_SECTION_CONNECTORGROUP);
    EXPECT_EQ(conf_section_by_typeword("connector", -1), -1);
    EXPECT_EQ(conf_section_by_typeword("GENERAL", -1), -1);
    EXPECT_STREQ(conf_section_typeword(CONF_SECTION_SATPOOL), "SATPOOL");
    EXPECT_EQ(conf_section_typeword(CONF_SECTION_GENERAL), nullptr);
}

}  // namespace
