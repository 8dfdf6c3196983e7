// Reading values back: INHERIT chains, list lookups, iteration, defaults,
// the log and clock settings, and a dump of a realistic configuration
// compared with its golden file.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "conf_fixture.h"
#include "config/dynconf.h"
#include "foundation/timeutil.h"
#include "foundation/url.h"

namespace {

using conftest::conf_guard;
using conftest::section_text;
using conftest::text_of;

// Builds small configurations from text and reads them back through the lookup calls. A null
// configuration stands for the current one, and a lookup that finds nothing returns the caller's
// default. Section lookups climb the INHERIT chain: single values come from the nearest section
// that has one, while lists gather from the whole chain. A configuration is either freed by a
// conf_guard or handed to dynconf3_use. The golden test at the end runs a full server.cfg through
// the same iteration calls.
class ConfLookup : public conftest::ConfFixture {};

// Collects the values of a list key, inherited ones included, as strings. The texts are copied out
// before pbuf_free, which destroys the buffers through the callback given at creation.
std::vector<std::string> section_list(conf_section_t *s, conf_name_t name) {
    pbuf_t *p = pbuf_create(4, 4, [](void *x) { vbuf_destroy(static_cast<vbuf_t *>(x)); });
    dynconf3_section_append_pbuf(s, name, CONF_TYPE_STRING, p);
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(p); i++)
        out.push_back(vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(p, i))));
    pbuf_free(p);
    return out;
}

TEST_F(ConfLookup, NoCurrentConfigurationGivesDefaults) {
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_LOGLEVEL, 7), 7);
    EXPECT_EQ(dynconf3_get_float_value(nullptr, CONF_DLR_DELAY, 2.5), 2.5);
    // The buffer starts with old text to show that a lookup without a result empties it and
    // doesn't leave the old value behind.
    vbuf_t *b = vbuf_createbuf("stale");
    dynconf3_get_string_value(nullptr, CONF_DLRMSG_DELIVERED, &b);
    EXPECT_EQ(vbuf_length(b), 0);
    vbuf_destroy(b);
    dynconf3_get_string_value(nullptr, CONF_DLRMSG_DELIVERED, nullptr);  // nothing happens
    EXPECT_EQ(dynconf3_activated_at(), 0);
    EXPECT_EQ(dynconf3_get_keyname(CONF_NO_NAME), nullptr);
}

// a inherits from b and b from c. The parents stand earlier in the text, and orphan names a
// connector that doesn't exist.
TEST_F(ConfLookup, InheritChain) {
    dynconf3_t *dc3 = build(
        "CONNECTOR c <\nWINDOWSIZE=10\nTHROTTLE_IN=c1\nMAXTRIES=3\n>\n"
        "CONNECTOR b <\nINHERIT=c\nTHROTTLE_IN=b1\nTHROTTLE_IN_2=b2\nNOTE=from b\n>\n"
        "CONNECTOR a <\nINHERIT=b\nTHROTTLE_IN=a1\nNOTE=from a\n>\n"
        "CONNECTOR orphan <\nINHERIT=nobody\n>\n");
    ASSERT_NE(dc3, nullptr);
    conf_guard g{dc3};
    conf_section_t *a = dynconf3_find_section(dc3, CONF_SECTION_CONNECTOR, "a");
    // MAXTRIES is set only in c, two steps up, so the plain lookup finds 3 and the one without
    // inheritance falls back to 9.
    EXPECT_EQ(dynconf3_section_get_long_value(a, CONF_CONNECTOR_MAXTRIES, 0), 3);
    EXPECT_EQ(dynconf3_section_get_long_value_without_inheritance(a, CONF_CONNECTOR_MAXTRIES, 9),
              9);
    // Starting at -1 shows that found is written in both outcomes. An inherited value counts as
    // found.
    int found = -1;
    EXPECT_EQ(dynconf3_section_get_long_value_or_empty(a, CONF_CONNECTOR_INSTANCES, 4, &found), 4);
    EXPECT_EQ(found, 0);
    dynconf3_section_get_long_value_or_empty(a, CONF_CONNECTOR_MAXTRIES, 4, &found);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(section_text(a, CONF_CONNECTOR_NOTE), "from a");
    EXPECT_EQ(section_text(a, CONF_CONNECTOR_WINDOWSIZE), "10");
    // Lists don't stop at the nearest section. The farthest ancestor comes first and the section's
    // own values last, and THROTTLE_IN_2 joins the same list as THROTTLE_IN.
    EXPECT_EQ(section_list(a, CONF_CONNECTOR_THROTTLE_IN),
              (std::vector<std::string>{"c1", "b1", "b2", "a1"}));
    // An unknown parent doesn't make the build fail; the section then behaves as if it had no
    // parent.
    conf_section_t *orphan = dynconf3_find_section(dc3, CONF_SECTION_CONNECTOR, "orphan");
    EXPECT_EQ(dynconf3_section_get_long_value(orphan, CONF_CONNECTOR_MAXTRIES, 5), 5);
    EXPECT_EQ(section_text(orphan, CONF_CONNECTOR_NOTE), "<none>");

    vbuf_t *def = vbuf_createbuf("dflt");
    vbuf_t *work = nullptr;
    // A result that isn't null has to be destroyed by the caller, separately from def, which is
    // used again after r is gone.
    vbuf_t *r = dynconf3_section_get_string_value_or(a, CONF_CONNECTOR_NOTE, def, &work);
    EXPECT_STREQ(vbuf_notnull(r), "from a");
    EXPECT_EQ(vbuf_length(work), 0);
    vbuf_destroy(r);
    r = dynconf3_section_get_string_value_or(orphan, CONF_CONNECTOR_NOTE, def, &work);
    EXPECT_STREQ(vbuf_notnull(r), "dflt");
    vbuf_destroy(r);
    // Emptying the default changes the outcome: with no value and an empty default the result is
    // null, not an empty buffer.
    vbuf_init(def);
    EXPECT_EQ(dynconf3_section_get_string_value_or(orphan, CONF_CONNECTOR_NOTE, def, &work),
              nullptr);
    vbuf_destroy(def);
    vbuf_destroy(work);
    EXPECT_EQ(dynconf3_section_get_long_value(nullptr, CONF_CONNECTOR_MAXTRIES, 8), 8);
}

// The loop is between b and c, and a only leads into it. Lookups must still end and give the
// default, and three of them may log the message once in all.
TEST_F(ConfLookup, InheritLoopIsReportedOnce) {
    dynconf3_t *dc3 = build(
        "CONNECTOR a <\nINHERIT=b\n>\nCONNECTOR b <\nINHERIT=c\n>\nCONNECTOR c <\nINHERIT=b\n>\n");
    ASSERT_NE(dc3, nullptr);
    conf_guard g{dc3};
    conf_section_t *a = dynconf3_find_section(dc3, CONF_SECTION_CONNECTOR, "a");
    // Capturing begins after the build, so the output holds only what the lookups log.
    start_capture(XLOG_ERROR);
    EXPECT_EQ(dynconf3_section_get_long_value(a, CONF_CONNECTOR_WINDOWSIZE, 77), 77);
    EXPECT_EQ(dynconf3_section_get_long_value(a, CONF_CONNECTOR_WINDOWSIZE, 77), 77);
    EXPECT_TRUE(section_list(a, CONF_CONNECTOR_THROTTLE_IN).empty());
    std::string log = stop_capture();
    const std::string msg = "section_get_parent: INHERIT loop detected for connector `b'\n";
    size_t at = log.find(msg);
    ASSERT_NE(at, std::string::npos) << log;
    // Searching again from one past the first match finds any second report.
    EXPECT_EQ(log.find(msg, at + 1), std::string::npos) << log;
}

TEST_F(ConfLookup, MismatchedLookupsAndUrls) {
    dynconf3_t *dc3 = build(
        "NOEXPIRE\nDLRMSG_DELIVERED=text\nSKEIN_PEER=|http://p1:1/a|http://p2:2/b|RR\n"
        "SKEIN_PEER=p3:3\nDLR_DELAY=2.25\n");
    ASSERT_NE(dc3, nullptr);
    conf_guard g{dc3};
    EXPECT_EQ(text_of(dc3, CONF_NOEXPIRE), "");
    // The key is present but its text is no number, so the result is 0. The default of 5 is only
    // for a key that isn't there.
    EXPECT_EQ(dynconf3_get_long_value(dc3, CONF_DLRMSG_DELIVERED, 5), 0);
    EXPECT_DOUBLE_EQ(dynconf3_get_float_value(dc3, CONF_DLR_DELAY, 0), 2.25);
    EXPECT_EQ(text_of(dc3, CONF_DLR_DELAY), "2.25");
    // Read as texts, values without a text are empty buffers, not null items.
    pbuf_t *texts = pbuf_create(4, 4, [](void *b) { vbuf_destroy(static_cast<vbuf_t *>(b)); });
    // NOEXPIRE was given without a value, yet it still adds one item, so readers of the list can
    // count on non-null entries.
    dynconf3_append_pbuf(dc3, CONF_NOEXPIRE, CONF_TYPE_STRING, texts);
    ASSERT_EQ(pbuf_size(texts), 1);
    ASSERT_NE(pbuf_getat(texts, 0), nullptr);
    EXPECT_EQ(vbuf_length(static_cast<vbuf_t *>(pbuf_getat(texts, 0))), 0);
    pbuf_free(texts);

    pbuf_t *urls = pbuf_create(4, 4, url_free_void);
    dynconf3_append_pbuf(dc3, CONF_SKEIN_PEER, CONF_TYPE_ADDRESS, urls);
    // Asking for the wrong type adds nothing, so the list still holds two items.
    dynconf3_append_pbuf(dc3, CONF_SKEIN_PEER, CONF_TYPE_INTEGER, urls);  // nothing
    ASSERT_EQ(pbuf_size(urls), 2);
    auto *u0 = static_cast<url_t *>(pbuf_getat(urls, 0));
    // One line with bars is a single URL with two alternatives. RR at its end is not a third one
    // but sets the round-robin flag, and the host fields show the first alternative.
    EXPECT_EQ(pbuf_size(u0->alternatives), 2);
    EXPECT_TRUE(u0->flags & URL_FLAG_ROUND_ROBIN);
    EXPECT_STREQ(vbuf_notnull(&u0->host), "p1");
    EXPECT_STREQ(vbuf_notnull(&u0->port), "1");
    auto *u1 = static_cast<url_t *>(pbuf_getat(urls, 1));
    EXPECT_STREQ(vbuf_notnull(&u1->host), "p3");
    // p3:3 was written without a path and gets "/".
    EXPECT_STREQ(vbuf_notnull(&u1->path), "/");
    pbuf_free(urls);
}

TEST_F(ConfLookup, ForeachGeneralOnceAndCallbacksMayReadTheCurrentConfiguration) {
    dynconf3_t *dc3 = build(
        "LOGLEVEL=INFO\nCONNECTOR z <\nWINDOWSIZE=1\n>\nCONNECTOR y <\n>\nCONNECTOR x <\n>\n");
    ASSERT_NE(dc3, nullptr);
    // From here the configuration belongs to the current slot, which TearDown empties, so there is
    // no conf_guard.
    dynconf3_use(dc3);
    struct seen_t {
        std::vector<std::string> names;
        int64_t level = 0;
    } seen;
    // Building connectors happens inside this iteration and reads general
    // keys of the current configuration: it must not deadlock.
    dynconf3_foreach_section(
        dc3, CONF_SECTION_CONNECTOR,
        [](const char *name, conf_section_t *s, void *arg) {
            // The callback is a plain function pointer and can't capture, so results travel
            // through arg.
            auto *st = static_cast<seen_t *>(arg);
            st->names.push_back(name);
            // Null asks for the current configuration, the very one being iterated, so this read
            // would hang if the iteration held a lock that the read needs.
            st->level = dynconf3_get_long_value(nullptr, CONF_LOGLEVEL, 0);
            EXPECT_EQ(dynconf3_find_section(s->conf, CONF_SECTION_CONNECTOR, name), s);
            EXPECT_EQ(conftest::text_of(nullptr, CONF_DLRMSG_DELIVERED), "");
        },
        &seen);
    // Sections come in the order of the file, not sorted by name.
    EXPECT_EQ(seen.names, (std::vector<std::string>{"z", "y", "x"}));
    EXPECT_EQ(seen.level, 4);

    std::vector<std::string> types;
    dynconf3_foreach_section_type(
        [](const char *name, conf_section_t *s, void *arg) {
            // This walk wraps the caller's arg in a record that also carries the section number,
            // so the vector is one step further in.
            auto *rec = static_cast<dynconf3_foreach_section_type_t *>(arg);
            static_cast<std::vector<std::string> *>(rec->arg)->push_back(
                std::to_string(rec->section_no) + ":" + name + ":" + std::to_string(s->section_no));
        },
        &types);
    // The general part appears once, ahead of the connectors.
    EXPECT_EQ(types, (std::vector<std::string>{"0:general:0", "1:z:1", "1:y:1", "1:x:1"}));
}

TEST_F(ConfLookup, ConcurrentReadersAcrossRefreshes) {
    // A configuration is in use before the readers start, so none of them can see the default of
    // 0.
    dynconf3_use(build("CMREXPIRE=1\n"));
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&] {
            while (!stop.load()) {
                int64_t v = dynconf3_get_long_value(nullptr, CONF_CMREXPIRE, 0);
                // Only the two written values are allowed. A 0 would mean that a reader met a
                // moment without a configuration.
                EXPECT_TRUE(v == 1 || v == 2);
                refobj_t *ref = nullptr;
                // The reference keeps this configuration alive while it is read, even if the
                // writer replaces it in between; it has to be released on every round.
                dynconf3_t *c = dynconf3_acquire(&ref);
                EXPECT_EQ(text_of(c, CONF_CMREXPIRE), "");
                refobj_release(ref);
            }
        });
    for (int i = 0; i < 50; i++) {
        // The first round writes 2 over the initial 1 and later rounds alternate, so every refresh
        // changes the value.
        write("server.cfg", i % 2 ? "CMREXPIRE=1\n" : "CMREXPIRE=2\n");
        dynconf3_use(dynconf3_new());
    }
    stop = true;
    // The readers have to be finished before TearDown destroys the configuration they read.
    for (auto &th : readers) th.join();
}

TEST_F(ConfLookup, LogAndClockSettings) {
    dynconf3_t *dc3 = build(
        "LOGLEVEL=WARNING\nDLR_LOGLEVEL=DEBUG2\nSAT_LOGLEVEL=ERROR\nTIME_OFFSET=60\n"
        "ROTATELOGS=1d\n");
    ASSERT_NE(dc3, nullptr);
    conf_guard g{dc3};
    log_setlevels(dc3, 0, 1);
    EXPECT_EQ(log_get_level(), 3);
    // No connector level is set here, so it follows LOGLEVEL, while the DLR and SAT levels have
    // keys of their own.
    EXPECT_EQ(log_get_cc_level(), 3);
    EXPECT_EQ(log_get_dlr_level(), 6);
    EXPECT_EQ(log_get_sat_level(), 2);
    dynconf3_set_time_offset(dc3);
    // TIME_OFFSET is in minutes and the clock counts seconds: 60 * 60 = 3600.
    EXPECT_EQ(get_time_offset(), 3600);
    // The offset belongs to the whole process and would shift the clock for later tests.
    set_time_offset(0);
    log_update_rotate_values(dc3);
    logserver_initvalues(dc3);

    dynconf3_t *dbg = build("DEBUG=1\n");
    conf_guard gd{dbg};
    log_setlevels(dbg, 0, 0);
    // DEBUG=1 without a LOGLEVEL gives the same level 6 as DEBUG2 above.
    EXPECT_EQ(log_get_level(), 6);
}

// A listing of every section and value, secrets masked, paths relative to
// $VORNDIR: what the golden file holds.
std::string dump(dynconf3_t *dc3, const std::string &vorndir) {
    struct ctx_t {
        std::string out;
        std::string vorndir;
        const char *type;
    } ctx{"", vorndir, nullptr};
    for (int t = 0; t < CONF_SECTION_COUNT; t++) {
        // Section 0 has no type word, so its name is supplied here.
        ctx.type = t ? conf_section_typeword(t) : "GENERAL";
        dynconf3_foreach_section(
            dc3, static_cast<conf_section_no_t>(t),
            [](const char *name, conf_section_t *s, void *arg) {
                auto *c = static_cast<ctx_t *>(arg);
                c->out += std::string("[") + c->type + " " + name + "]\n";
                dynconf3_section_foreach_value(
                    s,
                    [](conf_value_t *v, conf_value_info_t *info) {
                        auto *c = static_cast<ctx_t *>(info->arg);
                        vbuf_t *b = nullptr;
                        // The display form masks secrets, so the golden file never holds a plain
                        // password. The buffer is the caller's to destroy.
                        dynconf3_value_display(v, info->entry, &b);
                        std::string text = vbuf_notnull(b);
                        vbuf_destroy(b);
                        // rfind at position 0 tests for a prefix. The directory is new on every
                        // run, so its path has to be replaced for the dump to be comparable.
                        if (text.rfind(c->vorndir, 0) == 0)
                            text = "$VORNDIR" + text.substr(c->vorndir.size());
                        // The key's number is part of each line, so renumbering keys changes the
                        // golden file as well.
                        c->out += std::string(vbuf_notnull(info->entry->name)) + " (" +
                                  std::to_string(info->name) + ") = " + text + "\n";
                    },
                    c);
            },
            &ctx);
    }
    return ctx.out;
}

TEST_F(ConfLookup, GoldenDumpOfARealisticServerCfg) {
    const std::string data = std::string(VORN_SOURCE_DIR) + "/tests/daemon/data/";
    // All three files are in place before the configuration is built from them.
    write("server.cfg", conftest::slurp(data + "server.cfg"));
    write("routing.txt", "* smsc-out\n");
    write("users.txt", "alice secret\n");
    dynconf3_t *dc3 = dynconf3_new();
    ASSERT_NE(dc3, nullptr);
    conf_guard g{dc3};
    std::string got = dump(dc3, dir);
    std::string golden = conftest::slurp(data + "server.cfg.dump");
    // The golden text was read before this overwrites it, so an updating run still compares with
    // the old content, and the next run uses the new one.
    if (getenv("VORN_UPDATE_GOLDEN")) std::ofstream(data + "server.cfg.dump") << got;
    EXPECT_EQ(got, golden);
}

}  // namespace
