// Shared by the WVI tests: a private directory for scripts and traces, the
// stand-in server's path, and readers of what it traced.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/wvi/cbor.h"

namespace wvitest {

inline const char *stub_path() {
    return WVI_STUB_PATH;
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/wvi-test-XXXXXX";
        dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    }
    ~TempDir() { (void)!system(("rm -rf '" + dir_ + "'").c_str()); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return dir_; }
    // A script file for the stub with these lines.
    std::string script(const std::string &name, const std::string &lines) const {
        const std::string p = dir_ + "/" + name;
        std::ofstream(p) << lines;
        return p;
    }

private:
    std::string dir_;
};

inline std::string read_text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline std::string hex_of(const std::string &b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

inline std::string bytes_of_hex(const std::string &h) {
    std::string b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return b;
}

// An "answer" line of a stub script holding the record's encoding.
inline std::string answer_line(wvi_data_t *d) {
    std::string out;
    wvi_serialize(d, &out, 6);
    return "answer " + hex_of(out) + "\n";
}

// The lines of the trace that start with the word.
inline std::vector<std::string> trace_lines(const std::string &script, const std::string &word) {
    std::vector<std::string> v;
    std::ifstream f(script + ".trace");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, word.size() + 1, word + " ") == 0)
            v.push_back(line.substr(word.size() + 1));
    return v;
}

// The messages the stub received, decoded.
inline std::vector<std::unique_ptr<wvi_data_t>> received(const std::string &script) {
    std::vector<std::unique_ptr<wvi_data_t>> v;
    for (const auto &h : trace_lines(script, "got")) {
        const std::string b = bytes_of_hex(h);
        v.emplace_back(wvi_deserialize(b.data(), b.size()));
    }
    return v;
}

}  // namespace wvitest
