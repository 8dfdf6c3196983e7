// Value parsers of connector keys, IP access lists and the rate meter.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <string>
#include <vector>

#include "foundation/vbuftype.h"
#include "policy/ipaccess.h"
#include "core/connector/connparse.h"
#include "core/connector/qstats.h"

namespace {

// Feeds parsers that take their configuration values as a pbuf_t of vbuf buffers. The object owns
// pb for one scope, and vbuf_destroy is given as the free function of its entries, so a test has
// nothing to release by hand.
struct vbufs {
    pbuf_t *pb = pbuf_create(4, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
    explicit vbufs(std::initializer_list<const char *> values) {
        for (const char *v : values)
            pbuf_append(pb, vbuf_createbuf2(v, static_cast<int>(strlen(v))));
    }
    ~vbufs() { pbuf_free(pb); }
};

// Turns a replace list into "old>new" strings in list order and consumes it: entries, array and
// list are all freed here, so the caller must not touch the list again. A null list gives an empty
// vector, which lets rows that expect {} accept a parser that returns null.
std::vector<std::string> pairs(list_t *l) {
    std::vector<std::string> out;
    if (l == nullptr) return out;
    // The predicate returns 1 for every entry, so nothing is held back in the list that is
    // destroyed below.
    pbuf_t *all = list_extractall(
        l, [](void *, void *) { return 1; }, nullptr);
    for (int i = 0; i < pbuf_size(all); i++) {
        auto *r = static_cast<replace_t *>(pbuf_getat(all, i));
        out.push_back(std::string(vbuf_notnull(r->oldstr)) + ">" + vbuf_notnull(r->newstr));
        replace_free(r);
    }
    pbuf_free(all);
    list_destroy(l);
    return out;
}

vorn_ipaddr_t addr(const char *text) {
    vorn_ipaddr_t a{};
    if (strchr(text, ':') != nullptr) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(&a.addr);
        s6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &s6->sin6_addr);
        a.addrlen = sizeof(sockaddr_in6);
    } else {
        auto *s4 = reinterpret_cast<sockaddr_in *>(&a.addr);
        s4->sin_family = AF_INET;
        inet_pton(AF_INET, text, &s4->sin_addr);
        a.addrlen = sizeof(sockaddr_in);
    }
    return a;
}

}  // namespace

// An item needs a slash to count: "abc" gives nothing and "x,a/b" keeps only the second item,
// while "a/" and "/x" are valid with one empty side. Blanks vanish even inside a number, so " 1 2
// / 3 4 " becomes "12>34". A backslash makes a following slash or comma ordinary text, and one at
// the very end is dropped.
TEST(ReplacePrefix, Table) {
    struct row {
        const char *value;
        std::vector<std::string> want;
    } rows[] = {
        {"0046/+46, 0/+", {"0046>+46", "0>+"}},
        {"abc", {}},
        {"a/", {"a>"}},
        {"a\\/b/c", {"a/b>c"}},
        {"x,a/b", {"a>b"}},
        {"a/b/c/d", {"a>b", "c>d"}},
        {" 1 2 / 3 4 ", {"12>34"}},
        {"/x", {">x"}},
        {"a\\,b/c\\", {"a,b>c"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.value);
        vbufs v{r.value};
        EXPECT_EQ(pairs(connector_parsereplacelist(v.pb)), r.want);
    }
}

// Two or more names without a suffix mean failover, a single name means no flag, and an upper-case
// suffix decides by itself. "A/lb" shows that an unknown suffix is still cut from the name but
// sets nothing. Empty items, as in "A,,B", are skipped.
TEST(ProxyParse, Table) {
    struct row {
        const char *text;
        std::vector<std::string> names;
        int flags;
    } rows[] = {
        {"SMSC1,SMSC2/LB", {"SMSC1", "SMSC2"}, PROXY_F_LB},
        {"SMSC1 SMSC2", {"SMSC1", "SMSC2"}, PROXY_F_FAILOVER},
        {"SMSC1/MULTI", {"SMSC1"}, PROXY_F_MULTI},
        {"A,,B", {"A", "B"}, PROXY_F_FAILOVER},
        {"A/LB", {"A"}, PROXY_F_LB},
        {", A", {"A"}, 0},
        {"A/lb", {"A"}, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        proxyconfig_t *pc = proxy_parse(r.text);
        ASSERT_NE(pc, nullptr);
        std::vector<std::string> names;
        for (int i = 0; i < pbuf_size(pc->entries); i++)
            names.push_back(static_cast<proxyentry_t *>(pbuf_getat(pc->entries, i))->name);
        EXPECT_EQ(names, r.names);
        EXPECT_EQ(pc->flags, r.flags);
        proxyconfig_free(pc);
    }
    // Text without any name gives null and not a configuration with no entries, so callers have to
    // test the pointer.
    EXPECT_EQ(proxy_parse(""), nullptr);
}

TEST(LocalDomainsAndIps, Table) {
    // Comma, blank and tab all separate domains, and a run such as ", " counts as one separator.
    pbuf_t *d = connector_parsedomains("example.org, example.net\tmail.example.com");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(pbuf_size(d), 3);
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(d, 2)), "mail.example.com");
    pbuf_free(d);
    // Separators alone give null, not an empty list.
    EXPECT_EQ(connector_parsedomains(" , "), nullptr);

    // An address without a width stands for one host, hence 32 for the second entry.
    pbuf_t *ips = connector_parseips("10.0.0.0/8, 192.168.1.1");
    ASSERT_NE(ips, nullptr);
    ASSERT_EQ(pbuf_size(ips), 2);
    EXPECT_EQ(static_cast<ipaccess_t *>(pbuf_getat(ips, 0))->ipwidth, 8u);
    EXPECT_EQ(static_cast<ipaccess_t *>(pbuf_getat(ips, 1))->ipwidth, 32u);
    pbuf_free(ips);
    // A width that is not a number and a host name both lead to null when they are the only item.
    EXPECT_EQ(connector_parseips("10.0.0.1/x"), nullptr);
    EXPECT_EQ(connector_parseips("host.example"), nullptr);
    pbuf_t *v6 = connector_parseips("::1/128");
    ASSERT_NE(v6, nullptr);
    EXPECT_EQ(pbuf_size(v6), 1);
    pbuf_free(v6);
}

// Both values end up as alternatives of one pattern, tied to the start of the number but not to
// its end: "4799" passes through "47" alone, and "0046701234" fails although it contains 46
// followed by digits.
TEST(ValidDestaddr, AnchoredAlternatives) {
    vbufs v{"46[0-9]+", "47"};
    pcre2_code *re = connector_compile_regexplist("A", v.pb);
    ASSERT_NE(re, nullptr);
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
    auto matches = [&](const char *s) {
        // pcre2_match returns a negative value for no match or an error. Zero still means a match,
        // with too few slots for the groups, so the test is >= 0.
        return pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(s), strlen(s), 0, 0, md, nullptr) >= 0;
    };
    EXPECT_TRUE(matches("46701234"));
    EXPECT_TRUE(matches("4799"));
    EXPECT_FALSE(matches("0046701234"));
    pcre2_match_data_free(md);
    pcre2_code_free(re);
    // The open parenthesis makes the pattern invalid, which is reported as null.
    vbufs bad{"(46"};
    EXPECT_EQ(connector_compile_regexplist("A", bad.pb), nullptr);
}

// A value reads prefix:file:function, and a relative file name is placed under the directory
// passed in.
TEST(UrlHandlers, FieldsAndPlace) {
    vbufs v{"/api:lib/none.so:handle", "/x", "/p:script.pl:run"};
    pbuf_t *h = connector_parse_urlhandlers(v.pb, "/etc/vorntest", "");
    // Three values give three entries, including "/x" with no file or function. A handler that
    // fails is flagged and keeps its place and its parsed fields.
    ASSERT_EQ(pbuf_size(h), 3);
    auto *a = static_cast<urlhandler_t *>(pbuf_getat(h, 0));
    EXPECT_STREQ(a->prefix, "/api");
    EXPECT_STREQ(a->filename, "/etc/vorntest/lib/none.so");
    EXPECT_STREQ(a->funcname, "handle");
    EXPECT_NE(a->flags & URLHANDLER_F_FAILED, 0);
    // A script handler needs the script server.
    EXPECT_NE(static_cast<urlhandler_t *>(pbuf_getat(h, 2))->flags & URLHANDLER_F_FAILED, 0);
    pbuf_free(h);
}

// ---- IP access lists ------------------------------------------------------

TEST(IpAccess, Coverage) {
    struct row {
        const char *list;
        const char *peer;
        bool covered;
    } rows[] = {
        {"0.0.0.0/0", "203.0.113.9", true},         {"0.0.0.0/0", "::1", false},
        {"10.0.0.0/9", "10.127.255.255", true},     {"10.0.0.0/9", "10.128.0.0", false},
        {"::ffff:10.0.0.1/128", "10.0.0.1", false}, {"2001:db8::/32", "2001:db8:1::5", true},
        {"2001:db8::/32", "2001:db9::5", false},    {"192.168.5.7", "192.168.5.7", true},
        {"192.168.5.7", "192.168.5.8", false},      {"192.168.5.7/40", "192.168.5.7", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.list) + " " + r.peer);
        pbuf_t *list = nullptr;
        EXPECT_EQ(ipaccess_parse_text(r.list, &list), 0);
        vorn_ipaddr_t a = addr(r.peer);
        EXPECT_EQ(ipaccess_isok(list, &a) == 1, r.covered);
        pbuf_free(list);
    }
}

TEST(IpAccess, ValueSeparators) {
    pbuf_t *list = nullptr;
    // The first item runs to the blank, so the comma and what follows it
    // end the width: 10.1.0.0/16 and 2001:db8::/32.
    EXPECT_EQ(ipaccess_parse_text("10.1.0.0/16,192.168.5.7 2001:db8::/32", &list), 0);
    ASSERT_EQ(pbuf_size(list), 2);
    EXPECT_EQ(static_cast<ipaccess_t *>(pbuf_getat(list, 0))->ipwidth, 16u);
    pbuf_free(list);
    // The variable still holds the freed list, so it is cleared before the parser gets its address
    // again.
    list = nullptr;
    // With no blank in the text the commas do separate, and all three items arrive.
    EXPECT_EQ(ipaccess_parse_text("10.1.0.0/16,192.168.5.7,2001:db8::/32", &list), 0);
    EXPECT_EQ(pbuf_size(list), 3);
    pbuf_free(list);
    list = nullptr;
    // The trailing comma is reported as 1, yet the item parsed before it stays in the list and
    // must be freed.
    EXPECT_EQ(ipaccess_parse_text("10.0.0.1,", &list), 1);
    EXPECT_EQ(pbuf_size(list), 1);
    pbuf_free(list);
    // A null list covers nobody here, whereas ipaccess_admit lets everyone in when there is no
    // list.
    EXPECT_EQ(ipaccess_isok(nullptr, nullptr), 0);
}

TEST(IpAccess, AdmissionOrder) {
    pbuf_t *access = nullptr;
    ipaccess_parse_text("10.0.0.0/8", &access);
    vorn_ipaddr_t inside = addr("10.1.2.3"), outside = addr("192.0.2.1");
    EXPECT_EQ(ipaccess_admit("A", access, &inside), 1);
    EXPECT_EQ(ipaccess_admit("A", access, &outside), 0);
    EXPECT_EQ(ipaccess_admit("A", nullptr, &outside), 1);
    pbuf_free(access);
}

// ---- rate meter -------------------------------------------------------------

// A point of the meters' clock, for figures at fixed seconds.
static qstats_time_t T(time_t secs) {
    return qstats_time_t{secs};
}

TEST(Qstats, Figures) {
    qstats_t *q = qstats_create();
    EXPECT_EQ(qstats_calc_average(q, DURATION_1MIN, T(1000)), 0.0);
    EXPECT_EQ(qstats_calc_average(q, DURATION_15MIN, T(1000)), 0.0);
    // 120 in the first 30 seconds: 4.00 per second.
    qstats_inc2(q, 120, T(1000));
    // The running minute is divided by the time elapsed so far, not by 60: 120 / (1030 - 1000) =
    // 4.
    EXPECT_DOUBLE_EQ(qstats_calc_average(q, DURATION_1MIN, T(1030)), 4.0);
    qstats_free(q);

    q = qstats_create();
    qstats_inc2(q, 600, T(1000));
    qstats_check(q, T(1061));  // one rotation: n[0] = 600
    EXPECT_EQ(q->ntrans[0], 600);
    // The 600 have moved to a finished minute, and the one-minute figure no longer sees them.
    EXPECT_EQ(qstats_calc_average(q, DURATION_1MIN, T(1061)), 0.0);
    char text[16];
    snprintf(text, sizeof text, "%.2f", qstats_calc_average(q, DURATION_5MIN, T(1061)));
    EXPECT_STREQ(text, "2.33");
    // The weight for five minutes is w = 10^(-1/5), about 0.631. Slot 0 contributes w * (1 - w) *
    // 600 / 60, about 2.3285, which prints as 2.33.
    double w = std::pow(10.0, -1.0 / 5);
    EXPECT_NEAR(qstats_calc_average(q, DURATION_5MIN, T(1061)), w * (1 - w) * 10, 1e-12);
    qstats_free(q);
}

TEST(Qstats, IdleMinutesAgeAndRotationStaysInside) {
    qstats_t *q = qstats_create();
    // Distinct non-zero values make any slot that survives the ageing visible.
    for (int i = 0; i < 15; i++) q->ntrans[i] = 100 + i;
    q->starttime = 5000;
    q->cur_ntrans = 42;
    // Twenty minutes exceed the fifteen slots, so every old figure drops out, while the count of
    // the last active minute lands in slot 0.
    qstats_check(q, T(5000 + 20 * 60));
    EXPECT_EQ(q->ntrans[0], 42);
    for (int i = 1; i < 15; i++) EXPECT_EQ(q->ntrans[i], 0) << i;
    EXPECT_EQ(q->cur_ntrans, 0);
    // Years of silence still touch only the fifteen slots.
    q->cur_ntrans = 3;
    // About 6.7 million minutes; a shift by that many slots without a limit would leave the array.
    qstats_check(q, T(q->starttime + 400000000));
    EXPECT_EQ(q->ntrans[0], 3);
    // Two minutes: the old slot 0 moves to slot 2, slot 1 is empty.
    q->starttime = 100;
    q->cur_ntrans = 9;
    qstats_check(q, T(100 + 121));
    EXPECT_EQ(q->ntrans[0], 9);
    EXPECT_EQ(q->ntrans[1], 0);
    EXPECT_EQ(q->ntrans[2], 3);
    qstats_free(q);
    qstats_inc(nullptr, T(1));  // ignored
}

TEST(Qstats, EightThreadsLoseNoCount) {
    qstats_t *q = qstats_create();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([q, t] {
            for (int i = 0; i < 5000; i++) {
                // The times run from 1000 to 1004, inside one minute, so no rotation moves the
                // count out of cur_ntrans and the total stays 8 * 5000 = 40000.
                qstats_inc(q, T(1000 + (i / 1000)));
                // One thread also reads averages, so that reading is mixed with the counting of
                // the others.
                if (t == 0 && i % 100 == 0) qstats_calc_average(q, DURATION_15MIN, T(1000));
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(q->cur_ntrans, 40000);
    qstats_free(q);
}
