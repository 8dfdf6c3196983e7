// Fixture of the start-up tests that need the database: the SQL profile
// fixture of the store tests (private VORNDIR, registry, MySQL driver, a
// fresh database), with the DBPROFILE profile as the global one and helpers
// that load the project's SQL files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../store/sql_fixture.h"
#include "daemon/vornd.h"
#include "daemon/vornschema.h"

namespace startuptest {

inline std::string source_file(const std::string &rel) {
    return storetest::slurp(std::string(VORN_SOURCE_DIR) + "/" + rel);
}

// The files of sql/ in name order ("sql/<name>"), as `for f in sql/*.sql`
// takes them.
inline std::vector<std::string> sql_files() {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(std::string(VORN_SOURCE_DIR) + "/sql"))
        if (e.path().extension() == ".sql") out.push_back("sql/" + e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Text written to a FILE*, read back.
struct capture {
    FILE *fp = tmpfile();
    ~capture() {
        if (fp) fclose(fp);
    }
    std::string text() {
        fflush(fp);
        std::string out;
        rewind(fp);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
        return out;
    }
};

// Standard input for a question: the given text, then end of input.
struct input {
    FILE *fp = tmpfile();
    explicit input(const std::string &text) {
        fwrite(text.data(), 1, text.size(), fp);
        rewind(fp);
    }
    ~input() { fclose(fp); }
};

class StartupDbTest : public storetest::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        globalprofile = nullptr;
        globalprofile_schema = -1;
        yes_entered = 0;
    }
    void TearDown() override {
        globalprofile = nullptr;
        globalprofile_schema = -1;
        yes_entered = 0;
        StoreTest::TearDown();
    }

    // server.cfg with a DB section "main" named by DBPROFILE, plus extra.
    void configure(const std::string &extra = "") {
        ASSERT_EQ(load("DBPROFILE=main\n" + extra + tcp_section("main")), 0);
        globalprofile = db_findprofile("main");
        ASSERT_NE(globalprofile, nullptr);
    }

    // The tables of the current schema without a recorded version, as an
    // older database has them after the table files added what it lacked.
    void load_tables() {
        load_new_database();
        root("DELETE FROM vornsystem WHERE keyname='vornschema'");
    }
    // A new database: every file of sql/, as an operator loads them; the
    // table file records the current version.
    void load_new_database() {
        for (const std::string &f : sql_files()) ASSERT_TRUE(root(source_file(f))) << f;
    }
    void set_version(const std::string &value) {
        root("DELETE FROM vornsystem WHERE keyname='vornschema'");
        root("INSERT INTO vornsystem (keyname, value) VALUES ('vornschema', '" + value + "')");
    }
    std::string version() {
        return root_value("SELECT value FROM vornsystem WHERE keyname='vornschema'");
    }
};

}  // namespace startuptest
