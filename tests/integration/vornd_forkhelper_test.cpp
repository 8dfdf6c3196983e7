// The daemon's fork helper as ps shows it: started with the daemon, titled,
// and gone after the stop; an IXO connector's run gives it a titled worker.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ports.h"
#include "vornd_harness.h"

namespace {

using namespace vornd_test;

// Children of parent whose ps title is title.
std::vector<pid_t> children_titled(pid_t parent, const std::string &title) {
    // Gives one entry for each matching child and an empty list when ps cannot be started, so
    // callers check the size. The comparison covers the whole argument text, not a part of it.
    std::vector<pid_t> found;
    // The empty headings after each '=' keep ps from printing a header line.
    std::string cmd = "ps -o pid=,args= --ppid " + std::to_string(parent);
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return found;
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
        // ps pads the pid on the left: in "   4711 vornd - fork helper" start is 3 and sp is 7, so
        // the title begins at 8 and the pid is the four characters from 3.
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
    // The started process has already ended and the daemon is not a child of the test, so its pid
    // is looked up by the sandbox's key.
    std::vector<pid_t> daemons = find_daemons(sb.key_text());
    ASSERT_EQ(daemons.size(), 1u);
    pid_t daemon = daemons[0];
    std::vector<pid_t> helpers;
    EXPECT_TRUE(wait_until(
        [&] {
            // Each poll overwrites the list; the last one is kept for the check after the stop.
            helpers = children_titled(daemon, "vornd - fork helper");
            return helpers.size() == 1;
        },
        5000));
    result_t stop = sb.run({"--stop"});
    EXPECT_EQ(stop.status, 0);
    EXPECT_TRUE(wait_until([&] { return !process_alive(daemon); }, 20000));
    // No further waiting: the helper must be gone by the time the daemon is.
    for (pid_t h : helpers) EXPECT_FALSE(process_alive(h));
}

// A message routed to an IXO connector runs its program in a worker the
// helper forks; the worker carries its own title and ends with the daemon.
TEST(VorndForkHelper, IxoRunHasATitledWorker) {
    Sandbox sb;
    const int port = vorntest::free_port();
    const std::string program = sb.dir() + "/deliver.sh";
    write_file(program, "#!/bin/sh\ncat > " + sb.dir() + "/delivered\n");
    // write_file leaves the script without execute permission.
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    write_file(sb.dir() + "/users", "client secret\n");
    sb.write_config(
        "LOGLEVEL=INFO\nCONNECTOR qspin <\nTYPE=INCOMING\nPROTOCOL=QSP\n"
        "ADDRESS=127.0.0.1:" +
        std::to_string(port) +
        "\nUSERS=users\nINSTANCES=1\nROUTE=ixo\n>\n"
        "CONNECTOR ixo <\nTYPE=OUTGOING\nPROTOCOL=IXO\nINSTANCES=1\nADDRESS=" +
        program + "\n>\n");
    pid_t daemon = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running(20000));
    std::vector<pid_t> helpers;
    // An assertion, because helpers[0] is used below.
    ASSERT_TRUE(wait_until(
        [&] {
            helpers = children_titled(daemon, "vornd - fork helper");
            return helpers.size() == 1;
        },
        5000));
    int fd = -1;
    ASSERT_TRUE(wait_until([&] { return (fd = connect_to(port)) >= 0; }, 10000));
    // STX has a literal of its own because a \x escape would swallow the hex digits that follow
    // it.
    std::string logon =
        qsp_round_trip(fd, std::string("\x02") + "001\n022:client\n023:secret\n\x03");
    EXPECT_EQ(logon.rfind(std::string("\x02") + "101\n040:0\n", 0), 0u) << logon;
    std::string reply = qsp_round_trip(
        fd, std::string("\x02") + "002\n002:4711\n008:4912345\n016:48656C6C6F\n\x03");
    EXPECT_EQ(reply.rfind(std::string("\x02") + "102\n040:0\n001:", 0), 0u) << reply;
    close(fd);
    // The shell creates the file before cat fills it, so the wait is for content, not existence.
    // The logs are gathered only on failure.
    EXPECT_TRUE(wait_until([&] { return read_file(sb.dir() + "/delivered").size() > 0; }, 10000))
        << sb.general_log() << [&] {
               std::string all;
               for (auto &e : std::filesystem::directory_iterator(sb.dir() + "/log"))
                   all += e.path().string() + ":\n" + read_file(e.path()) + "\n";
               return all;
           }();
    std::vector<pid_t> workers;
    EXPECT_TRUE(wait_until(
        [&] {
            // Workers are children of the helper, not of the daemon.
            workers = children_titled(helpers[0], "vornd - fork worker");
            return workers.size() == 1;
        },
        5000));
    // Field 016 of the frame reaches the program as "16", a tab and the value.
    EXPECT_NE(read_file(sb.dir() + "/delivered").find("16\t48656C6C6F"), std::string::npos);
    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    // Reaping the daemon here also takes it off the sandbox's list of processes to kill.
    EXPECT_EQ(sb.wait_exit(daemon, 30000), 0);
    for (pid_t w : workers) EXPECT_FALSE(process_alive(w));
}

}  // namespace
