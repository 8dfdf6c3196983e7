// The "$ command" examples of the documents and the answers printed below
// them, for tests that run them as written against the sample.
#pragma once

#include <cctype>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace docexamples {

// One "$ command" of a document and the answer printed below it. Lines
// starting with "> " (or a lone ">") continue the command, as a shell's
// second prompt would: they join it after a line feed, without the "> ".
struct doc_example {
    std::string command;
    std::string answer;
    std::string document;  // relative to the source tree: "README.md", ...
    std::string section;   // the "## ..." heading above it ("" before the first)
    int line = 0;          // where its "$" line is
};

// Every "$ command" of the fenced blocks of a document, in order.
inline std::vector<doc_example> commands_of(const std::string &document) {
    std::ifstream in(std::string(VORN_SOURCE_DIR) + "/" + document);
    std::vector<doc_example> out;
    std::string line, section;
    // A block's lines after its first "$" line are answers; a block without
    // one shows something else.
    bool block = false, continuing = false, commands = false;
    int lineno = 0;
    while (std::getline(in, line)) {
        lineno++;
        if (!block && line.rfind("## ", 0) == 0) section = line;
        if (line.rfind("```", 0) == 0) {
            block = !block;
            continuing = commands = false;
            continue;
        }
        if (!block) continue;
        if (line.rfind("$ ", 0) == 0) {
            out.push_back({line.substr(2), "", document, section, lineno});
            continuing = commands = true;
        } else if (continuing && (line == ">" || line.rfind("> ", 0) == 0)) {
            out.back().command += "\n" + (line.size() > 2 ? line.substr(2) : "");
        } else if (commands) {
            continuing = false;
            out.back().answer += line + "\n";
        }
    }
    return out;
}

// The examples of fenced blocks under the heading `section` ("## ...") of
// docs/operating.md.
inline std::vector<doc_example> examples_of(const std::string &section) {
    std::vector<doc_example> out;
    for (doc_example &e : commands_of("docs/operating.md"))
        if (e.section == section) out.push_back(std::move(e));
    return out;
}

// The indented lines (four blanks) of `section`, without the indent.
inline std::vector<std::string> indented_lines_of(const std::string &section) {
    std::ifstream in(std::string(VORN_SOURCE_DIR) + "/docs/operating.md");
    std::vector<std::string> out;
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) inside = line == section;
        if (inside && line.rfind("    ", 0) == 0) out.push_back(line.substr(4));
    }
    return out;
}

// Whether an output is the documented answer: "<message id>" stands for any
// id, "<version>" and "<time>" for any text within their line (and quotes),
// and a line "..." for any lines. (A matcher of its own: std::regex draws
// false warnings of GCC 12 and recurses deeply on long outputs.)
inline bool answer_matches(const std::string &doc, const std::string &got, size_t d = 0,
                           size_t g = 0) {
    if (d == doc.size()) return g == got.size();
    auto at = [&](const char *text) { return doc.compare(d, strlen(text), text) == 0; };
    if ((d == 0 || doc[d - 1] == '\n') && at("...\n")) {
        for (size_t from = g;; from = got.find('\n', from) + 1) {
            if (answer_matches(doc, got, d + 4, from)) return true;
            if (got.find('\n', from) == std::string::npos) return false;
        }
    }
    struct hole {
        const char *text;
        bool (*takes)(char);
    };
    static const hole holes[] = {
        {"<message id>", [](char c) { return isalnum(static_cast<unsigned char>(c)) != 0; }},
        {"<version>", [](char c) { return c != '\n' && c != '"'; }},
        {"<time>", [](char c) { return c != '\n' && c != '"'; }}};
    for (const hole &h : holes) {
        if (!at(h.text)) continue;
        size_t end = g;
        while (end < got.size() && h.takes(got[end])) end++;
        for (; end > g; end--)
            if (answer_matches(doc, got, d + strlen(h.text), end)) return true;
        return false;
    }
    return g < got.size() && doc[d] == got[g] && answer_matches(doc, got, d + 1, g + 1);
}

// Replaces every `from` in `s` with `to`.
inline std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

}  // namespace docexamples
