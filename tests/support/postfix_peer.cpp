// postfix_peer: see postfix_peer.h.
#include "postfix_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace vorntest {

namespace {

// Runs a Postfix master of the test's own. start() makes a directory, writes both configuration
// files into it, forks the postfix command and polls the port until it accepts; stop() ends the
// master by the pid it left in the queue directory, reaps the script and removes the directory.
// dir_ ties these together: log() and wait_log() read the mail log in it, so call them before
// stop().
constexpr const char *POSTFIX = "/usr/sbin/postfix";
constexpr const char *DAEMONS = "/usr/lib/postfix/sbin";

bool listening(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Only the services a relay and its bounces use, none chrooted.
std::string master_cf(int port) {
    // The columns after the type are private, unprivileged, chroot, wakeup, process limit and
    // command; "-" takes the default. postlog has to stay: postlogd is what writes the
    // maillog_file set in main_cf().
    return "127.0.0.1:" + std::to_string(port) +
           " inet n - n - - smtpd\n"
           "pickup unix n - n 60 1 pickup\n"
           "cleanup unix n - n - 0 cleanup\n"
           "qmgr unix n - n 300 1 qmgr\n"
           "rewrite unix - - n - - trivial-rewrite\n"
           "bounce unix - - n - 0 bounce\n"
           "defer unix - - n - 0 bounce\n"
           "trace unix - - n - 0 bounce\n"
           "verify unix - - n - 1 verify\n"
           "flush unix n - n 1000 0 flush\n"
           "proxymap unix - - n - - proxymap\n"
           "smtp unix - - n - - smtp\n"
           "relay unix - - n - - smtp\n"
           "showq unix n - n - - showq\n"
           "error unix - - n - - error\n"
           "retry unix - - n - - error\n"
           "discard unix - - n - - discard\n"
           "anvil unix - - n - 1 anvil\n"
           "scache unix - - n - 1 scache\n"
           "postlog unix-dgram n - n - 1 postlogd\n";
}

// An empty mydestination leaves no domain to deliver locally, so accepted mail goes to relayhost,
// whose brackets turn off the MX lookup. maillog_file must begin with one of
// maillog_file_prefixes, hence both name dir. extra comes last because Postfix takes the last
// setting of a name: a test can override the lines above it.
std::string main_cf(const std::string &dir, int relay_port, const std::string &extra) {
    return "compatibility_level = 3.6\n"
           "queue_directory = " +
           dir +
           "/queue\n"
           "data_directory = " +
           dir +
           "/data\n"
           "command_directory = /usr/sbin\n"
           "daemon_directory = " +
           DAEMONS +
           "\n"
           "meta_directory = /etc/postfix\n"
           "shlib_directory = /usr/lib/postfix\n"
           "mail_owner = postfix\n"
           "setgid_group = postdrop\n"
           "inet_interfaces = 127.0.0.1\n"
           "inet_protocols = ipv4\n"
           "myhostname = mx.peer.example\n"
           "mydomain = peer.example\n"
           "myorigin = peer.example\n"
           "mydestination =\n"
           "local_recipient_maps =\n"
           "alias_maps =\n"
           "alias_database =\n"
           "relay_domains =\n"
           "mynetworks = 127.0.0.0/8\n"
           "smtpd_relay_restrictions = permit_mynetworks, reject\n"
           "relayhost = [127.0.0.1]:" +
           std::to_string(relay_port) +
           "\n"
           "smtp_dns_support_level = disabled\n"
           "smtp_tls_security_level = none\n"
           "smtpd_tls_security_level = none\n"
           "maillog_file_prefixes = " +
           dir +
           "\n"
           "maillog_file = " +
           dir +
           "/maillog\n"
           // Retries within a test's time.
           "queue_run_delay = 1s\n"
           "minimal_backoff_time = 1s\n"
           "maximal_backoff_time = 2s\n"
           "delay_warning_time = 0\n" +
           extra + "\n";
}

}  // namespace

postfix_peer::~postfix_peer() {
    stop();
}

// The missing package is tested before the missing root, so a run that lacks both reports the
// package.
std::string postfix_peer::unavailable() {
    if (access(POSTFIX, X_OK) != 0 || access((std::string(DAEMONS) + "/master").c_str(), X_OK) != 0)
        return "postfix missing: install Debian's postfix (scripts/packages.txt)";
    if (geteuid() != 0) return "postfix needs root to start its master";
    if (getpwnam("postfix") == nullptr) return "no postfix user";
    return "";
}

bool postfix_peer::start(int port, int relay_port, const std::string &extra_main) {
    port_ = port;
    char tmpl[] = "/tmp/vorn-postfix-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        error_ = "mkdtemp failed";
        return false;
    }
    dir_ = tmpl;
    // The services run as postfix: they must reach their directories.
    chmod(dir_.c_str(), 0755);
    mkdir((dir_ + "/queue").c_str(), 0755);
    mkdir((dir_ + "/data").c_str(), 0700);
    // Postfix keeps its data directory under the mail_owner account, and at mode 0700 the services
    // could not use it while root owned it.
    if (passwd *pw = getpwnam("postfix")) {
        if (chown((dir_ + "/data").c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            error_ = "chown of the data directory failed";
            return false;
        }
    }
    std::ofstream(dir_ + "/main.cf") << main_cf(dir_, relay_port, extra_main);
    std::ofstream(dir_ + "/master.cf") << master_cf(port);
    // The child only opens, duplicates and executes: made before the fork,
    // as stdio's and the allocator's locks may be held by another thread.
    const std::string out = dir_ + "/start.log";
    script_ = fork();
    if (script_ == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Standard output and error both go to start.log, which start() quotes in error_ on
        // failure. Exit code 127 ends the child at once, so the loop below notices it without
        // waiting out its time.
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
        // start-fg keeps the script alive as long as the master, so script_ can stand for the
        // whole instance.
        execl(POSTFIX, POSTFIX, "-c", dir_.c_str(), "start-fg", static_cast<char *>(nullptr));
        _exit(127);
    }
    // Its start runs postfix's own checks first: a loaded machine may take
    // most of a minute.
    for (int i = 0; i < 1200; i++) {
        if (listening(port)) return true;
        // The script ended before the port answered. It is reaped here, and script_ goes back to
        // -1 so that stop() does not signal or wait for a pid that is no longer ours. After a
        // plain timeout (1200 rounds of 50 ms, 60 s) script_ stays set and stop() still ends the
        // processes.
        if (waitpid(script_, nullptr, WNOHANG) == script_) {
            script_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream f(dir_ + "/start.log");
    error_ = "postfix did not start: " +
             std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()) +
             log();
    return false;
}

void postfix_peer::stop() {
    if (script_ > 0) {
        // Master runs in a session of its own: it is ended by its pid, and
        // the script that waits for it ends with it.
        pid_t master = -1;
        // Without a readable pid file master stays -1. The checks for a positive value matter:
        // kill() with -1 would signal every process root may reach.
        std::ifstream(dir_ + "/queue/pid/master.pid") >> master;
        if (master > 0) kill(master, SIGTERM);
        bool ended = false;
        // Up to 200 rounds of 50 ms, 10 s, for an orderly end before SIGKILL.
        for (int i = 0; i < 200 && !ended; i++) {
            ended = waitpid(script_, nullptr, WNOHANG) == script_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ended) {
            if (master > 0) kill(master, SIGKILL);
            kill(script_, SIGKILL);
            waitpid(script_, nullptr, 0);
        }
        script_ = -1;
    }
    // With VORN_KEEP_POSTFIX set, the directory stays on disk for a look at its logs and queue.
    // dir_ is cleared either way, so a second stop(), such as the destructor's, finds nothing to
    // do.
    if (!dir_.empty() && getenv("VORN_KEEP_POSTFIX") == nullptr) {
        const std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) error_ = "could not remove " + dir_;
    }
    dir_.clear();
}

std::string postfix_peer::log() const {
    std::ifstream f(dir_ + "/maillog");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Reads the whole log again in each round, so text logged before the call counts too. With ms =
// 100 it looks three times, at 0, 50 and 100 ms; with 0 it still looks once.
bool postfix_peer::wait_log(const std::string &text, int ms) {
    for (int waited = 0; waited <= ms; waited += 50) {
        if (log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace vorntest
