// dnsmasq on 127.0.0.1 as the name server of a test: serves the zone
// given (dnsmasq configuration lines) and nothing else; stopped and its
// directory removed with the object. port() is -1 when it did not start.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "ports.h"

namespace testsupport {

// On a port reserved for this process, free for TCP and UDP (ports.h): the
// kernel's choice for a socket closed again could go to another listener
// before dnsmasq binds it.
class dnsmasq_child {
public:
    explicit dnsmasq_child(const std::string &zone) {
        char tmpl[] = "/tmp/vorn-smtpdns-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        for (int attempt = 0; attempt < 10 && pid_ < 0; attempt++) {
            port_ = vorntest::free_port(true);
            if (port_ < 0) continue;
            std::string conf = dir_ + "/dnsmasq.conf";
            std::ofstream f(conf);
            f << "port=" << port_ << "\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\n"
              << "no-hosts\n"
              << zone;
            f.close();
            // Made before the fork: the child must not allocate.
            const std::string arg = "--conf-file=" + conf;
            pid_ = fork();
            if (pid_ == 0) {
                int devnull = open("/dev/null", O_RDWR);
                dup2(devnull, 1);
                dup2(devnull, 2);
                execl("/usr/sbin/dnsmasq", "dnsmasq", "-k", arg.c_str(),
                      "--pid-file=", "--log-facility=/dev/null", static_cast<char *>(nullptr));
                _exit(127);
            }
            if (!wait_listening()) stop();
        }
    }
    ~dnsmasq_child() {
        stop();
        if (!dir_.empty()) {
            std::string cmd = "rm -rf '" + dir_ + "'";
            if (system(cmd.c_str()) != 0) dir_.clear();
        }
    }
    dnsmasq_child(const dnsmasq_child &) = delete;
    dnsmasq_child &operator=(const dnsmasq_child &) = delete;
    int port() const { return pid_ > 0 ? port_ : -1; }

private:
    bool wait_listening() {
        for (int i = 0; i < 250; i++) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(static_cast<uint16_t>(port_));
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0;
            close(s);
            if (ok) return true;
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            usleep(20000);
        }
        return false;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = -1;
};

}  // namespace testsupport
