// The npm mail peers of tests/peers/mail (nodemailer, mailparser) run from
// the content-codec tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Runs a script of tests/peers/mail with input on standard input; its
// standard output. "" with *ok false when node or the peers are missing.
inline std::string mail_peer(const char *script, const std::string &input, bool *ok) {
    const std::string dir = std::string(VORN_SOURCE_DIR) + "/tests/peers/mail";
    *ok = access((dir + "/node_modules/mailparser").c_str(), R_OK) == 0 &&
          system("node --version > /dev/null 2>&1") == 0;
    if (!*ok) return "";
    char path[] = "/tmp/vorn-mailpeer-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        if (fd >= 0) close(fd);
        *ok = false;
        return "";
    }
    close(fd);
    const std::string cmd = "node '" + dir + "/" + script + "' < '" + path + "'";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    unlink(path);
    return out;
}

#define REQUIRE_MAIL_PEERS(ok)                                                          \
    do {                                                                                \
        if (!(ok)) {                                                                    \
            if (getenv("VORN_REQUIRE_PEERS") != nullptr)                                \
                FAIL() << "node or the npm mail peers missing: run scripts/peers.sh";   \
            GTEST_SKIP() << "node or the npm mail peers missing: run scripts/peers.sh"; \
        }                                                                               \
    } while (0)
