// The "$ command" examples of a section of docs/operating.md and the answers
// printed below them, for tests that run them as written against the
// sample.
#pragma once

#include <cctype>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace docexamples {

// One "$ command" line of the document and the answer printed below it.
struct doc_example {
    std::string command;
    std::string answer;
};

// The examples of fenced blocks under the heading `section` ("## ...").
inline std::vector<doc_example> examples_of(const std::string &section) {
    std::ifstream in(std::string(VORN_SOURCE_DIR) + "/docs/operating.md");
    std::vector<doc_example> out;
    std::string line;
    bool inside = false, block = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) inside = line == section;
        if (!inside) continue;
        if (line.rfind("```", 0) == 0) {
            block = !block;
            continue;
        }
        if (!block) continue;
        if (line.rfind("$ ", 0) == 0)
            out.push_back({line.substr(2), ""});
        else if (!out.empty())
            out.back().answer += line + "\n";
    }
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
