// mariadb_server: a private MariaDB server for tests and benchmarks.
//
// start() runs a `mariadbd --no-defaults --user=root` of its own on a
// temporary data directory, a Unix socket inside it and a free port on
// 127.0.0.1. The system tables come from `mariadb-install-db`, run once per
// machine into a template directory (under /tmp, guarded by a lock file) and
// copied for each server, so a server is up in about half a second.
// create_database() makes a fresh database with its own password-protected
// user. stop() (also the destructor) shuts the server down and removes the
// directory. Nothing here needs GoogleTest; mariadb_fixture.h wraps it.
#pragma once

#include <sys/types.h>

#include <string>

namespace vorntest {

struct mariadb_account {
    std::string database;
    std::string user;
    std::string password;
};

class mariadb_server {
public:
    mariadb_server() = default;
    ~mariadb_server() { stop(); }
    mariadb_server(const mariadb_server &) = delete;
    mariadb_server &operator=(const mariadb_server &) = delete;

    // True when the server answers; else *why says what failed.
    bool start(std::string *why);
    void stop();
    bool running() const { return pid_ > 0; }

    const std::string &socket() const { return socket_; }
    int port() const { return port_; }
    const std::string &datadir() const { return dir_; }
    // The server process (-1 when not running): tests freeze it with
    // SIGSTOP to play a database that stops answering.
    pid_t pid() const { return pid_; }

    // Runs statements as root over the socket, in database db when given;
    // false with the error in *why.
    bool admin(const std::string &sql, std::string *why = nullptr, const std::string &db = "");
    // The first column of the first row of a query run as root ("" if none).
    std::string admin_value(const std::string &sql, const std::string &db = "");
    // Why a root connection fails, with the end of the server's error log.
    std::string connect_failure() const;
    // A fresh database and a user that may do anything in it (name_hint
    // makes the names readable in the server's log).
    bool create_database(const std::string &name_hint, mariadb_account *out, std::string *why);
    void drop_database(const mariadb_account &acc);

private:
    std::string dir_;
    std::string socket_;
    int port_ = 0;
    pid_t pid_ = -1;
    int counter_ = 0;
};

// The binaries, looked up in /usr/sbin, /usr/bin, /usr/local/sbin,
// /usr/local/bin and PATH; empty when missing.
std::string mariadb_find_binary(const char *name);

}  // namespace vorntest
