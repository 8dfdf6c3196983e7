// Helpers of the analyser tests: log lines in the daemon's format, runs of
// the analyser in-process with its report captured, and temporary folders.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/vornlfa/lfa_read.h"

namespace lfatest {

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string read_all(FILE *f) {
    fflush(f);
    rewind(f);
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    return text;
}

// A PDU-log line as the log service writes it for the PDU facility.
inline std::string pdu_line(const std::string &stamp, const std::string &inst,
                            const std::string &rw, const std::string &opname,
                            const std::string &params) {
    return stamp + " INFO     (" + inst + ") " + rw + " op:0x00000000 (" + opname + ") " + params +
           "\n";
}

class TempDir {
public:
    std::string dir;
    TempDir() {
        char tmpl[] = "/tmp/vornlfatestXXXXXX";
        if (mkdtemp(tmpl) != nullptr) dir = tmpl;
    }
    ~TempDir() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    std::string write(const std::string &name, const std::string &text) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

// The analyser's report for a log text, with the options given; the file's
// path in the report reads "LOG".
inline std::string analyse(const std::string &log, std::vector<std::string> options = {}) {
    TempDir tmp;
    const std::string path = tmp.write("log", log);
    std::vector<std::string> args{"vornlfa"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(path);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    FILE *out = tmpfile();
    EXPECT_EQ(lfa_main(static_cast<int>(args.size()), argv.data(), out), 0);
    std::string report = read_all(out);
    fclose(out);
    for (size_t at; (at = report.find(path)) != std::string::npos;)
        report.replace(at, path.size(), "LOG");
    return report;
}

inline std::vector<std::string> lines_with(const std::string &text, const std::string &needle) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) found.push_back(line);
    return found;
}

// Time zone of every test: stamps are local time.
class UtcEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

}  // namespace lfatest
