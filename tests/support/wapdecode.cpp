// wapdecode: see wapdecode.h.
#include "wapdecode.h"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace wapdecode {

namespace {

// A private directory below /tmp, removed with the object.
class scratch {
public:
    // When mkdtemp fails, dir_ stays empty: ok() is then false and the destructor removes nothing.
    scratch() {
        char tmpl[] = "/tmp/vorn-wap-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    }
    ~scratch() {
        if (!dir_.empty()) run("rm -rf '" + dir_ + "'");
    }
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;
    bool ok() const { return !dir_.empty(); }
    std::string path(const char *name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The Rendering column: what follows the last '|' of a table row.
std::vector<std::string> renderings(const std::string &section) {
    std::vector<std::string> rows;
    std::istringstream in(section);
    std::string line;
    while (std::getline(in, line)) {
        size_t bar = line.rfind('|');
        // Lines without a '|' and the table's heading are dropped, but a row with a blank last
        // column is kept as "", so the result stays in step with the table.
        if (bar == std::string::npos || line.find("Rendering") != std::string::npos) continue;
        std::string r = line.substr(bar + 1);
        size_t b = r.find_first_not_of(' ');
        rows.push_back(b == std::string::npos ? "" : r.substr(b));
    }
    return rows;
}

}  // namespace

bool have_program(const char *name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// Errors are merged into the output and the exit status is dropped, so callers judge success by
// the text. A failed popen gives "".
std::string run(const std::string &cmd) {
    std::string out;
    if (FILE *p = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::vector<packet> tshark(const std::vector<std::string> &pushes) {
    scratch d;
    if (!d.ok()) return {};
    {
        // The block closes the file, and so flushes it, before text2pcap reads it.
        std::ofstream hexdump(d.path("p.txt"));
        for (const auto &p : pushes) {
            // Offsets restart at 0 for each push, which is how text2pcap tells where a new packet
            // begins. A push of 20 bytes gives a line at 000000 with 16 bytes and one at 000010
            // with 4; an empty push writes no line and yields no packet.
            for (size_t i = 0; i < p.size(); i += 16) {
                char off[32];
                snprintf(off, sizeof off, "%06zx", i);
                hexdump << off;
                for (size_t j = i; j < p.size() && j < i + 16; j++) {
                    char b[4];
                    // Without the cast a byte such as 0x83 could be sign-extended and print as
                    // ffffff83.
                    snprintf(b, sizeof b, " %02x", static_cast<unsigned char>(p[j]));
                    hexdump << b;
                }
                hexdump << "\n";
            }
        }
    }
    run("text2pcap -q -u 9200,2948 " + d.path("p.txt") + " " + d.path("p.pcap"));
    const std::string out = run("tshark -r " + d.path("p.pcap") + " -V -O wsp,wbxml");
    std::vector<packet> result;
    size_t pos = 0;
    // A packet's text runs from the protocol's name to the next "Frame" line, or to the end for
    // the last one. The search resumes there, so a second mention inside the same packet does not
    // count as another.
    while ((pos = out.find("Wireless Session Protocol", pos)) != std::string::npos) {
        const size_t end = out.find("\nFrame ", pos);
        packet p;
        p.wsp = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        p.rows = renderings(p.wsp);
        result.push_back(std::move(p));
        pos = end == std::string::npos ? out.size() : end;
    }
    return result;
}

bool malformed(const packet &p) {
    // The parenthesis stays open in the patterns because tshark puts more text after the severity.
    return p.wsp.find("Malformed") != std::string::npos ||
           p.wsp.find("Expert Info (Error") != std::string::npos ||
           p.wsp.find("Expert Info (Warning") != std::string::npos;
}

xml_result wbxml2xml(const std::string &wbxml, const char *language) {
    xml_result r;
    scratch d;
    if (!d.ok()) return r;
    std::ofstream(d.path("in.wbxml"), std::ios::binary) << wbxml;
    // A null language leaves out -l altogether.
    const std::string log =
        run(std::string("wbxml2xml -m 0 ") + (language != nullptr ? "-l " : "") +
            (language != nullptr ? language : "") + " -o " + d.path("out.xml") + " " +
            d.path("in.wbxml"));
    r.ok = log.find("wbxml2xml succeeded") != std::string::npos;
    // out holds the XML on success and the program's messages on failure.
    r.out = r.ok ? read_file(d.path("out.xml")) : log;
    return r;
}

std::string hex(const std::string &bytes) {
    std::string s;
    char b[4];
    for (unsigned char c : bytes) {
        // Two digits, a space and the terminator just fill b. The last space is removed below:
        // bytes 1 and 6 give "01 06".
        snprintf(b, sizeof b, "%02x ", c);
        s += b;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

}  // namespace wapdecode
