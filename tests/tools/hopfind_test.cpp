// Black-box tests of hopfind against a real name server (dnsmasq).
//
// hopfind takes its name server from the system's resolver configuration,
// like every resolver client. Each run therefore happens in private mount and
// network namespaces: /etc/resolv.conf is bound to a file of the test, and
// dnsmasq answers on 127.0.0.1 port 53 of a loopback interface that only the
// test sees.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *const SCRIPT = R"(set -u
PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH
dir=$1; hopfind=$2; count=$3; shift 3
ip link set lo up || exit 90
mount --bind "$dir/resolv.conf" /etc/resolv.conf || exit 91
trap 'kill $(cat "$dir"/*.pid 2>/dev/null) 2>/dev/null' EXIT
dnsmasq --conf-file="$dir/upstream.conf" --pid-file="$dir/upstream.pid" || exit 92
dnsmasq --conf-file="$dir/front.conf" --pid-file="$dir/front.pid" || exit 93
rc=0
if [ "$count" = each ]; then
  # One run per argument, each output closed by a marker line.
  for domain in "$@"; do
    "$hopfind" "$domain"
    r=$?
    [ "$r" -ne 0 ] && rc=$r
    echo "==end=="
  done
else
  for i in $(seq "$count"); do
    "$hopfind" "$@"
    r=$?
    [ "$r" -ne 0 ] && rc=$r
  done
fi
exit $rc
)";

const char *const COMMON =
    "listen-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\nlog-facility=/dev/null\n";

// Every name under "test" is answered by the front server; other names go
// to the upstream server, whose unsigned answers fail validation: SERVFAIL.
const char *const FRONT_ZONE =
    "port=53\n"
    "local=/test/\n"
    "mx-host=two.test,mx10.two.test,10\n"
    "mx-host=two.test,mx20.two.test,20\n"
    "host-record=mx10.two.test,192.0.2.10,2001:db8::10\n"
    "host-record=mx20.two.test,192.0.2.20,2001:db8::20\n"
    "mx-host=equal.test,a.equal.test,10\n"
    "mx-host=equal.test,b.equal.test,10\n"
    "host-record=a.equal.test,192.0.2.11\n"
    "host-record=b.equal.test,192.0.2.12\n"
    "host-record=nomx.test,192.0.2.30,2001:db8::30\n"
    "host-record=a.test,192.0.2.5\n"
    "mx-host=wide.test,w.wide.test,10000\n"
    "host-record=w.wide.test,192.0.2.8\n"
    "host-record=tempfail.example,192.0.2.50\n"
    "dnssec\n"
    "trust-anchor=.,20326,8,2,E06D44B80B8F1D39A95C0B0D7C65D08458E880409BBC683457104237C7F8EC8D\n"
    "dnssec-check-unsigned\n"
    "server=127.0.0.1#5300\n";

const char *const UPSTREAM_ZONE = "port=5300\nlocal=/example/\n";

struct run_result {
    int status = -1;
    std::string out;  // the rows (and markers), without the logger's lines
    std::string log;  // the logger's lines: a time stamp, a blank, the message
};

// A logger line starts with "YYYY-MM-DD HH:MM:SS.mmm ".
bool stamped(const std::string &line) {
    static const char shape[] = "dddd-dd-dd dd:dd:dd.ddd ";
    if (line.size() < sizeof(shape) - 1) return false;
    for (size_t i = 0; i + 1 < sizeof(shape); i++) {
        const bool digit = isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
}

class Hopfind : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/vorn-hopfind-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        chmod(dir.c_str(), 0755);
        write_file("script.sh", SCRIPT);
        write_file("resolv.conf", "nameserver 127.0.0.1\n");
        write_file("front.conf", std::string(COMMON) + FRONT_ZONE);
        write_file("upstream.conf", std::string(COMMON) + UPSTREAM_ZONE);
    }
    static void TearDownTestSuite() {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) perror("rm");
    }
    static void write_file(const char *name, const std::string &text) {
        std::ofstream f(dir + "/" + name);
        f << text;
    }

    // Runs hopfind count times with the given arguments in the namespaces;
    // count "each" runs it once per argument.
    static run_result run(const std::vector<std::string> &args, const std::string &count = "1") {
        std::string cmd =
            "unshare -mn bash '" + dir + "/script.sh' '" + dir + "' '" + HOPFIND_BIN + "' " + count;
        for (const auto &a : args) cmd += " '" + a + "'";
        cmd += " 2>/dev/null";
        run_result r;
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) return r;
        char buf[4096];
        size_t n;
        std::string all;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) all.append(buf, n);
        int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        std::istringstream in(all);
        for (std::string line; std::getline(in, line);)
            (stamped(line) ? r.log : r.out) += line + "\n";
        return r;
    }

    static std::string dir;
};

std::string Hopfind::dir;

TEST_F(Hopfind, PrintsRowsWithExactWidths) {
    const struct {
        const char *domain;
        const char *want;
    } cases[] = {
        // Two exchangers, each host's AAAA row before its A row; the host
        // column widens to the longest name.
        {"two.test",
         "PRIO  HOSTNAME       TYPE  IP\n"
         "  10  mx10.two.test  AAAA  2001:db8::10\n"
         "  10  mx10.two.test  A     192.0.2.10\n"
         "  20  mx20.two.test  AAAA  2001:db8::20\n"
         "  20  mx20.two.test  A     192.0.2.20\n"},
        // No MX: the domain itself at priority 0.
        {"nomx.test",
         "PRIO  HOSTNAME   TYPE  IP\n"
         "   0  nomx.test  AAAA  2001:db8::30\n"
         "   0  nomx.test  A     192.0.2.30\n"},
        // Short names keep the minimum widths.
        {"a.test",
         "PRIO  HOSTNAME  TYPE  IP\n"
         "   0  a.test    A     192.0.2.5\n"},
        // A five-digit priority widens the priority column.
        {"wide.test",
         " PRIO  HOSTNAME     TYPE  IP\n"
         "10000  w.wide.test  A     192.0.2.8\n"},
        // A numeric address is its own row, no query needed.
        {"192.0.2.1",
         "PRIO  HOSTNAME   TYPE  IP\n"
         "   0  192.0.2.1  A     192.0.2.1\n"},
        {"2001:db8::7",
         "PRIO  HOSTNAME     TYPE  IP\n"
         "   0  2001:db8::7  AAAA  2001:db8::7\n"},
        {"nosuchdomain.test", "no hits of any kind\n"},
        // A failing name server is no reason to send mail to the domain's
        // own address.
        {"tempfail.example", "no hits of any kind\n"},
    };
    std::vector<std::string> domains;
    std::string want;
    for (const auto &tc : cases) {
        domains.push_back(tc.domain);
        want += std::string(tc.want) + "==end==\n";
    }
    run_result r = run(domains, "each");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
}

TEST_F(Hopfind, EqualPrioritiesInRandomOrderPerRun) {
    const std::string a = "  10  a.equal.test  A     192.0.2.11\n";
    const std::string b = "  10  b.equal.test  A     192.0.2.12\n";
    const std::string header = "PRIO  HOSTNAME      TYPE  IP\n";
    run_result r = run({"equal.test"}, "20");
    ASSERT_EQ(r.status, 0);
    std::set<std::string> seen;
    std::istringstream in(r.out);
    std::string line;
    int runs = 0;
    while (std::getline(in, line)) {
        ASSERT_EQ(line + "\n", header);
        std::string first, second;
        ASSERT_TRUE(std::getline(in, first) && std::getline(in, second));
        first += "\n";
        second += "\n";
        EXPECT_TRUE((first == a && second == b) || (first == b && second == a)) << first << second;
        seen.insert(first);
        runs++;
    }
    EXPECT_EQ(runs, 20);
    EXPECT_EQ(seen.size(), 2u);  // both orders occur
}

// The resolver code's own lines reach the terminal through the tools'
// logger: its defaults at INFO on every run, and a lookup that failed for
// want of a usable answer at WARNING; nothing at DEBUG.
TEST_F(Hopfind, ResolverLinesArePrintedStamped) {
    run_result r = run({"tempfail.example", "a.test"}, "each");
    EXPECT_EQ(r.status, 0);
    std::istringstream in(r.log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(24));
    const std::string defaults = "dns_init_values: Default domain maxsession=";
    ASSERT_EQ(lines.size(), 3u) << r.log;
    EXPECT_EQ(lines[0].rfind(defaults, 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("mx_lookup: lookup of tempfail.example failed temporarily (", 0), 0u)
        << lines[1];
    EXPECT_EQ(lines[2].rfind(defaults, 0), 0u) << lines[2];
    EXPECT_EQ(r.out,
              "no hits of any kind\n==end==\n"
              "PRIO  HOSTNAME  TYPE  IP\n   0  a.test    A     192.0.2.5\n==end==\n");
}

TEST_F(Hopfind, ExtraArgumentsAreIgnored) {
    run_result r = run({"a.test", "ignored", "also-ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "PRIO  HOSTNAME  TYPE  IP\n   0  a.test    A     192.0.2.5\n");
}

// Standard output of hopfind with args and no name server at all.
std::string run_plain(const std::string &args, int *status) {
    std::string cmd = std::string("'") + HOPFIND_BIN + "' " + args + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

TEST(HopfindUsage, WithoutDomainPrintsUsage) {
    int status = -1;
    EXPECT_EQ(run_plain("", &status), std::string("usage: ") + HOPFIND_BIN + " domain\n");
    EXPECT_EQ(status, 0);
}

// --help is the help, not a domain to look up.
TEST(HopfindUsage, Help) {
    for (const char *arg : {"--help", "-h"}) {
        int status = -1;
        std::string out = run_plain(arg, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out.rfind("Syntax:\nhopfind domain\n", 0), 0u) << out;
        EXPECT_NE(out.find("--help | -h"), std::string::npos) << out;
    }
}

}  // namespace
