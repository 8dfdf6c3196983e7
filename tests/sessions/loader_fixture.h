// Fixture of the loader tests: a private configuration directory, the
// configuration engine and the log (echoed to standard output on demand),
// and a fresh connector registry for every test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "daemon/conf_fixture.h"
#include "daemon/vornd.h"
#include "core/load/connload.h"

namespace loadtest {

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
