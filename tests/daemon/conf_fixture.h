// Shared fixture of the configuration tests: a private VORNDIR with its own
// log directory, the registry initialised, the log echoed to standard output
// so that tests can read what was logged.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/dynconf.h"
#include "foundation/log.h"

namespace conftest {

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string short_hostname() {
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    std::string h(host);
    return h.substr(0, h.find('.'));
}

class ConfFixture : public ::testing::Test {
protected:
    std::string dir;
    std::vector<std::string> env_store;
    std::vector<char *> envp;
    bool capturing = false;

    void SetUp() override {
        char tmpl[] = "/tmp/vornconfXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        mkdir((dir + "/log").c_str(), 0700);
        setenv("VORNDIR", dir.c_str(), 1);
        setenv("VORNLOGDIR", (dir + "/log").c_str(), 1);
        logserver_alloc();
        ASSERT_EQ(dynconf3_init(), 0);
        set_env({});
    }

    void TearDown() override {
        if (capturing) stop_capture();
        dynconf3_use(nullptr);
        dynconf3_set_envp(nullptr);
        dynconf3_destroy();
        log_set_stdout(0);
        log_setlevels_values(-1, 4, -1, -1, -1, 0, 0);
        logserver_free();
        std::filesystem::remove_all(dir);
        unsetenv("VORNDIR");
        unsetenv("VORNLOGDIR");
    }

    // The process environment the overrides are taken from.
    void set_env(std::vector<std::string> entries) {
        env_store = std::move(entries);
        envp.clear();
        for (auto &e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
        dynconf3_set_envp(envp.data());
    }

    // Written aside and renamed into place, as an operator's tools do: a
    // reader at any moment finds the old file or the new one, never half.
    void write(const std::string &name, const std::string &content) {
        const std::string path = dir + "/" + name, aside = path + ".new";
        {
            std::ofstream out(aside, std::ios::binary);
            out << content;
        }
        std::rename(aside.c_str(), path.c_str());
    }

    // Log lines up to `level` echoed to standard output until stop_capture.
    void start_capture(int level = XLOG_DEBUG2) {
        log_setlevels_values(-1, level, -1, -1, -1, 0, 0);
        log_set_stdout(1);
        testing::internal::CaptureStdout();
        capturing = true;
    }
    std::string stop_capture() {
        capturing = false;
        log_set_stdout(0);
        return testing::internal::GetCapturedStdout();
    }

    // Builds from server.cfg with the given content.
    dynconf3_t *build(const std::string &cfg) {
        write("server.cfg", cfg);
        return dynconf3_new();
    }
};

// Frees a configuration at scope exit.
struct conf_guard {
    dynconf3_t *p;
    ~conf_guard() { dynconf3_discard(p); }
};

inline std::string text_of(dynconf3_t *dc3, conf_name_t name) {
    vbuf_t *b = nullptr;
    dynconf3_get_string_value(dc3, name, &b);
    std::string s = vbuf_notnull(b);
    vbuf_destroy(b);
    return s;
}

inline std::string section_text(conf_section_t *s, conf_name_t name) {
    vbuf_t *b = nullptr;
    dynconf3_section_get_string_value(s, name, &b);
    std::string r = b ? vbuf_notnull(b) : "<none>";
    vbuf_destroy(b);
    return r;
}

// Every value of a key in the general part, as texts.
inline std::vector<std::string> all_texts(dynconf3_t *dc3, conf_name_t name) {
    pbuf_t *p = pbuf_create(4, 4, [](void *b) { vbuf_destroy(static_cast<vbuf_t *>(b)); });
    dynconf3_append_pbuf(dc3, name, CONF_TYPE_STRING, p);
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(p); i++)
        out.push_back(vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(p, i))));
    pbuf_free(p);
    return out;
}

}  // namespace conftest
