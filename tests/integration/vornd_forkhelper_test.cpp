// The daemon's fork helper as ps shows it: started with the daemon, titled,
// and gone after the stop.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vornd_harness.h"

namespace {

using namespace vornd_test;

// Children of parent whose ps title is title.
std::vector<pid_t> children_titled(pid_t parent, const std::string &title) {
    std::vector<pid_t> found;
    std::string cmd = "ps -o pid=,args= --ppid " + std::to_string(parent);
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return found;
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
        size_t start = l.find_first_not_of(' ');
        size_t sp = l.find(' ', start);
        if (sp == std::string::npos) continue;
        if (l.substr(sp + 1) == title) found.push_back(std::stoi(l.substr(start, sp - start)));
    }
    pclose(p);
    return found;
}

TEST(VorndForkHelper, TitledChildOfTheDaemonUntilTheStop) {
    Sandbox sb;
    result_t r = sb.run({});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<pid_t> daemons = find_daemons(sb.key_text());
    ASSERT_EQ(daemons.size(), 1u);
    pid_t daemon = daemons[0];
    std::vector<pid_t> helpers;
    EXPECT_TRUE(wait_until(
        [&] {
            helpers = children_titled(daemon, "vornd - fork helper");
            return helpers.size() == 1;
        },
        5000));
    result_t stop = sb.run({"--stop"});
    EXPECT_EQ(stop.status, 0);
    EXPECT_TRUE(wait_until([&] { return !process_alive(daemon); }, 20000));
    for (pid_t h : helpers) EXPECT_FALSE(process_alive(h));
}

}  // namespace
