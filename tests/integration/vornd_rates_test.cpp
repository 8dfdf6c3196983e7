// Transaction rates of one connector as the operator tools show them: vornstat
// asks over QSP, a browser asks the HTTP administration paths. Both read the
// same meter and must agree, for every average.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ports.h"
#include "vornd_harness.h"

namespace {

using vornd_test::connect_to;
using vorntest::free_port;

struct rates_t {
    double q1 = -1, q5 = -1, q15 = -1;
};

// The averages of connector `name` in vornstat's table: its last three
// columns.
rates_t from_vornstat(const std::string &dir, int port, const std::string &name) {
    const std::string out = vornd_test::output_of(
        "VORNDIR='" + dir + "' '" + VORNSTAT_PATH + "' --host 127.0.0.1 --port " +
        std::to_string(port) + " --username root --password rootpw 2>&1");
    rates_t r;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::vector<std::string> w = vornd_test::words(out.substr(at, end - at));
        if (w.size() >= 4 && w[0] == name) {
            r.q1 = atof(w[w.size() - 3].c_str());
            r.q5 = atof(w[w.size() - 2].c_str());
            r.q15 = atof(w[w.size() - 1].c_str());
        }
        at = end + 1;
    }
    EXPECT_GE(r.q1, 0) << out;
    return r;
}

// The value of "key" in the entry of connector `name` of /admin/connectors.
double member(const std::string &body, const std::string &name, const std::string &key) {
    size_t at = body.find("\"name\": \"" + name + "\"");
    if (at == std::string::npos) return -1;
    at = body.find("\"" + key + "\": \"", at);
    if (at == std::string::npos) return -1;
    return atof(body.c_str() + at + key.size() + 5);
}

rates_t from_admin(int port, const std::string &name) {
    const std::string body = vornd_test::output_of(
        "curl -s -S -m 10 -u root:rootpw http://127.0.0.1:" + std::to_string(port) +
        "/admin/connectors 2>&1");
    rates_t r{member(body, name, "qstats1"), member(body, name, "qstats5"),
              member(body, name, "qstats15")};
    EXPECT_GE(r.q1, 0) << body;
    return r;
}

TEST(VorndRates, VornstatAndAdminShowTheSameMeter) {
    vornd_test::Sandbox sb;
    const int qsp = free_port(), web = free_port();
    vornd_test::write_file(sb.dir() + "/users", "root rootpw ADMIN\n");
    vornd_test::write_file(sb.dir() + "/client.cfg", "");
    sb.write_config(
        "LOGLEVEL=INFO\n"
        "CONNECTOR qspin <\nTYPE=INCOMING\nPROTOCOL=QSP\nADDRESS=127.0.0.1:" +
        std::to_string(qsp) +
        "\nUSERS=users\nINSTANCES=2\nROUTE=hold\n>\n"
        "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
        std::to_string(web) +
        "\nUSERS=users\nINSTANCES=2\nXAUTH=BASIC\n>\n"
        "CONNECTOR hold <\nTYPE=INCOMING\nPROTOCOL=QSP\nADDRESS=127.0.0.1:" +
        std::to_string(free_port()) + "\nUSERS=users\nINSTANCES=1\n>\n");
    pid_t daemon = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running(20000));
    int fd = -1;
    ASSERT_TRUE(vornd_test::wait_until([&] { return (fd = connect_to(qsp)) >= 0; }, 10000));
    std::string logon =
        vornd_test::qsp_round_trip(fd, std::string("\x02") + "001\n022:root\n023:rootpw\n\x03");
    ASSERT_EQ(logon.rfind(std::string("\x02") + "101\n040:0\n", 0), 0u) << logon;
    // 60 messages counted on qspin within a second or two: every average is
    // well above zero for the rest of the test.
    for (int i = 0; i < 60; i++) {
        std::string reply = vornd_test::qsp_round_trip(
            fd, std::string("\x02") + "002\n003:4912345\n016:48656C6C6F\n\x03");
        ASSERT_EQ(reply.rfind(std::string("\x02") + "102\n040:0\n", 0), 0u) << reply;
    }
    close(fd);
    ASSERT_TRUE(vornd_test::wait_until(
        [&] {
            const int s = connect_to(web);
            if (s >= 0) close(s);
            return s >= 0;
        },
        10000));

    // Without new counts an average only falls as its minute runs on: a
    // reading between two of vornstat's lies between their figures, and
    // equals them when they agree.
    const rates_t before = from_vornstat(sb.dir(), qsp, "qspin");
    const rates_t admin = from_admin(web, "qspin");
    const rates_t after = from_vornstat(sb.dir(), qsp, "qspin");
    EXPECT_GT(admin.q1, 0.0);
    EXPECT_GT(admin.q5, 0.0);
    EXPECT_GT(admin.q15, 0.0);
    const struct {
        const char *name;
        double before, admin, after;
    } rows[] = {{"1 minute", before.q1, admin.q1, after.q1},
                {"5 minutes", before.q5, admin.q5, after.q5},
                {"15 minutes", before.q15, admin.q15, after.q15}};
    for (const auto &row : rows) {
        EXPECT_GE(row.before, row.admin) << row.name;
        EXPECT_GE(row.admin, row.after) << row.name;
        if (row.before == row.after) {
            EXPECT_EQ(row.admin, row.before) << row.name;
        }
    }
    kill(daemon, SIGTERM);
    EXPECT_EQ(sb.wait_exit(daemon, 20000), 0);
}

}  // namespace
