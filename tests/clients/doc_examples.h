// The "$ command" examples of a section of docs/operating.md and the answers
// printed below them, for tests that run them as written against the
// sample.
#pragma once

#include <fstream>
#include <regex>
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

// The documented answer as a pattern: "<message id>" stands for any id,
// "<version>" and "<time>" for any text on their line, and a line "..." for
// any lines.
inline std::regex answer_pattern(const std::string &answer) {
    static const std::string special = "\\^$.|?*+()[]{}";
    static const std::vector<std::pair<std::string, std::string>> holes = {
        {"<message id>", "[0-9A-Za-z]+"},
        {"<version>", "[^\n\"]+"},
        {"<time>", "[^\n\"]+"},
        {"...\n", "(.*\n)*"}};
    std::string re;
    for (size_t i = 0; i < answer.size();) {
        bool hole = false;
        for (const auto &[text, pattern] : holes) {
            const bool line_start = text != "...\n" || i == 0 || answer[i - 1] == '\n';
            if (line_start && answer.compare(i, text.size(), text) == 0) {
                re += pattern;
                i += text.size();
                hole = true;
                break;
            }
        }
        if (hole) continue;
        if (special.find(answer[i]) != std::string::npos) re += '\\';
        re += answer[i++];
    }
    return std::regex(re);
}

// Replaces every `from` in `s` with `to`.
inline std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

}  // namespace docexamples
