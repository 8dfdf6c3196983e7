// hopfind: shows how the gateway would reach a mail domain.
//
// It resolves the domain with the resolver code the daemon uses for mail
// delivery (numeric address, else the MX records, else the domain itself;
// each host's AAAA and then A addresses) and prints every address in the
// order the daemon would try them. It reads no configuration, so the
// defaults of the mail-domain cache apply, and always ends with status 0.
// What the resolver code logs at INFO and above (its defaults, a lookup
// that failed temporarily) is printed on standard output, stamped, before
// the rows.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/dns.h"
#include "foundation/listtype.h"
#include "foundation/log.h"
#include "foundation/tcp.h"
#include "foundation/vbuftype.h"

namespace {

constexpr const char *HOPFIND_USAGE = "usage: %s domain\n";
constexpr const char *HOPFIND_HELP =
    "Syntax:\n"
    "hopfind domain\n"
    "\n"
    "Prints the addresses the gateway would try, in order, to deliver mail to\n"
    "domain: its MX hosts by preference (or the domain itself without MX, or the\n"
    "address when domain is one), each host's AAAA and then A addresses.\n"
    "\n"
    "Options:\n"
    "--help | -h    Display this help information\n";
constexpr const char *HOPFIND_NO_HITS = "no hits of any kind\n";
constexpr const char *HOPFIND_LINE = "%*s  %*s  %-4s  %s\n";
constexpr int PRIO_MIN_WIDTH = 4;
constexpr int HOST_MIN_WIDTH = 8;

// One printed row.
struct hostinfo_t {
    char prio[6];  // at most 5 decimal digits
    std::string hostname;
    int family;
    std::string ipbuf;
};

hostinfo_t row_from(const vorn_ipaddr_t &addr) {
    hostinfo_t row;
    snprintf(row.prio, sizeof(row.prio), "%d", addr.prio);
    row.hostname = vbuf_tostring(&addr.name);
    row.family = addr.addr.ss_family;
    char text[INET6_ADDRSTRLEN + 1] = "";
    xinet_ntoa(reinterpret_cast<const struct sockaddr *>(&addr.addr), text, sizeof(text));
    row.ipbuf = text;
    return row;
}

void print_rows(const std::vector<hostinfo_t> &rows) {
    int prio_width = PRIO_MIN_WIDTH;
    int host_width = HOST_MIN_WIDTH;
    for (const auto &row : rows) {
        prio_width = std::max(prio_width, static_cast<int>(strlen(row.prio)));
        host_width = std::max(host_width, static_cast<int>(row.hostname.size()));
    }
    // A negative width left-aligns the host column.
    printf(HOPFIND_LINE, prio_width, "PRIO", -host_width, "HOSTNAME", "TYPE", "IP");
    for (const auto &row : rows)
        printf(HOPFIND_LINE, prio_width, row.prio, -host_width, row.hostname.c_str(),
               row.family == AF_INET ? "A" : "AAAA", row.ipbuf.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        printf(HOPFIND_USAGE, argv[0]);
        return 0;
    }
    log_set_console(1);
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        fputs(HOPFIND_HELP, stdout);
        return 0;
    }
    // Exchangers of equal preference are shuffled with this generator.
    srandom(static_cast<unsigned>(getpid()));
    list_add_registrar(LISTTYPE_AVL_BRISK, avl_brisk_register);
    dns_init_values();

    domaininfo_t *domain = dns_getlockeddomain(argv[1], nullptr);
    dns_domainunlock(domain);

    vorn_ipaddr_t addr;
    memset(&addr, 0, sizeof(addr));
    vbuf_init0(&addr.name);
    std::vector<hostinfo_t> rows;
    if (!domain_get_first(domain, &addr)) {
        printf("%s", HOPFIND_NO_HITS);
    } else {
        do {
            rows.push_back(row_from(addr));
        } while (domain_get_next(domain, &addr));
        print_rows(rows);
    }
    fflush(stdout);

    vbuf_freeptr(&addr.name);
    dns_releasedomain(domain);
    dns_cleanup_thread();
    dns_destroy();
    return 0;
}
