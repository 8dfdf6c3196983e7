// Fixture of the loader tests: a private configuration directory, the
// configuration engine and the log (echoed to standard output on demand),
// and a fresh connector registry for every test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "daemon/conf_fixture.h"
#include "daemon/vornd.h"
#include "core/instance/connectors.h"
#include "core/load/connload.h"

namespace loadtest {

// A section a refresh must refuse: what it is, its body, the line it logs.
struct refused_section {
    const char *what;
    const char *section;
    const char *logged;
};

class Loader : public conftest::ConfFixture {
protected:
    std::vector<dynconf3_t *> confs;

    void TearDown() override {
        connectors_free();
        for (dynconf3_t *d : confs) dynconf3_discard(d);
        confs.clear();
        default_charcode_text = 0;
        connector_log_names = 0;
        ConfFixture::TearDown();
    }

    // Builds the configuration and loads its connectors: the loader's result,
    // or -99 when the configuration itself does not build.
    int load(const std::string &cfg, int update = 0, int test = 0) {
        dynconf3_t *d = build(cfg);
        if (d == nullptr) return -99;
        confs.push_back(d);
        return connector_createall(d, update, test);
    }
    // The same with the log captured: result and log text.
    int load_logged(const std::string &cfg, std::string *log, int update = 0, int test = 0) {
        start_capture();
        int rc = load(cfg, update, test);
        *log = stop_capture();
        return rc;
    }
    std::string dump(const char *name) {
        connector_t *c = connector_getbyname2(name, 1);
        return c != nullptr ? connector_dump(c) : "<none>";
    }
    // Connector A created from `created`, then each case refused by a
    // refresh: logged, noted for the refresh's answer, A left as it was.
    template <size_t N>
    void expect_refused_on_refresh(const char *created, const refused_section (&cases)[N]) {
        const auto section = [](const char *body) {
            return std::string("CONNECTOR A <\n") + body + ">\n";
        };
        ASSERT_EQ(load(section(created)), 0);
        const std::string before = dump("A");
        for (const refused_section &c : cases) {
            SCOPED_TRACE(c.what);
            std::string log;
            ASSERT_EQ(load_logged(section(c.section), &log, 1), 0);
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
            EXPECT_EQ(connector_createall_rejected(), 1);
            EXPECT_EQ(connector_createall_notes(), "S\tA\n");
            EXPECT_EQ(dump("A"), before);
        }
    }
};

// The line "key=..." of a dump, or "" when absent.
inline std::string line_of(const std::string &dump, const std::string &key) {
    size_t at = dump.find("\n" + key + "=");
    if (at == std::string::npos) return "";
    at++;
    size_t end = dump.find('\n', at);
    return dump.substr(at, end - at);
}

}  // namespace loadtest
