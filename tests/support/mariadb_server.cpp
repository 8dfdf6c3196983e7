// mariadb_server: a private MariaDB server for tests. See mariadb_server.h.
#include "mariadb_server.h"
#include "ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

namespace vorntest {

namespace {

namespace fs = std::filesystem;

// Every server starts by deleting each file of its tmpdir whose name begins
// with "#sql": those are the internal temporary tables (DESCRIBE, SHOW,
// information_schema) of a server that died. In a tmpdir shared by servers
// that run at the same time they are another server's live tables, and
// that server's statement fails or the server crashes. So no two servers
// (nor the template's installation) ever share one: each gets its own.
std::string private_tmpdir(const std::string &dir) {
    // An existing directory is no error for create_directories, so each retry in start() gets the
    // same path again. A failure is not reported here: the program given the option then finds no
    // such directory.
    std::error_code ec;
    fs::create_directories(dir + "/tmp", ec);
    return "--tmpdir=" + dir + "/tmp";
}

// Small and quick: tests never need a big buffer pool or redo log.
const char *const SERVER_TUNING[] = {
    "--innodb-log-file-size=4M",          "--innodb-buffer-pool-size=16M", "--skip-name-resolve",
    "--innodb-flush-log-at-trx-commit=2", "--max-connections=200",         nullptr};

// Runs args[0] with its output appended to logfile and waits for its end. Returns the exit status,
// 127 when execv failed, and -1 when the fork failed or a signal ended the child.
int run_wait(const std::vector<std::string> &args, const std::string &logfile) {
    // Built before the fork: the child must not allocate (another thread may
    // have held the allocator's lock at the fork).
    std::vector<char *> argv;
    // The pointers lead into the strings of args, which must stay unchanged until execv has used
    // them; the null entry ends the list.
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int fd = open(logfile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        // Comes after the dup2 calls, since the log's own descriptor is normally above 2 and goes
        // too; the copies at 1 and 2 remain.
        close_range(3, ~0U, 0);
        execv(argv[0], argv.data());
        // _exit and not exit: the child holds copies of the parent's stdio buffers and exit
        // handlers, which must not run twice.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The installed system tables, made once per machine and binary version.
bool ensure_template(std::string *tmpl, std::string *why) {
    const std::string install = mariadb_find_binary("mariadb-install-db");
    const std::string server = mariadb_find_binary("mariadbd");
    if (install.empty() || server.empty()) {
        *why = "mariadb-install-db or mariadbd not found (package mariadb-server)";
        return false;
    }
    // The modification time of the server binary becomes part of the path, so an upgraded server
    // gets a new template. User 1000 with time 1700000000 gives
    // /tmp/vorn-mariadb-template-1000-1700000000.
    struct stat sb {};
    stat(server.c_str(), &sb);
    const std::string base = "/tmp/vorn-mariadb-template-" + std::to_string(getuid()) + "-" +
                             std::to_string(static_cast<long long>(sb.st_mtime));
    *tmpl = base + "/data";
    // The lock file lies beside base, not in it: remove_all(base) below would delete it, and
    // another process could then lock a new file of the same name while this one still installs.
    const std::string lockfile = base + ".lock";
    int lfd = open(lockfile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lfd < 0 || flock(lfd, LOCK_EX) != 0) {
        *why = "cannot lock " + lockfile;
        if (lfd >= 0) close(lfd);
        return false;
    }
    // The marker is written last, after the installer returned 0. A directory without it is left
    // from an installation that did not finish, and is built again from nothing. Processes that
    // waited for the lock find the marker and skip the work.
    bool ok = fs::exists(base + "/done");
    if (!ok) {
        std::error_code ec;
        fs::remove_all(base, ec);
        fs::create_directories(base, ec);
        // The "normal" method creates a root account without a password, which root_connect relies
        // on when it passes none.
        std::vector<std::string> args = {install,
                                         "--no-defaults",
                                         "--user=root",
                                         "--datadir=" + *tmpl,
                                         "--skip-test-db",
                                         "--auth-root-authentication-method=normal",
                                         private_tmpdir(base)};
        for (const char *const *t = SERVER_TUNING; *t; t++) args.emplace_back(*t);
        const int rc = run_wait(args, base + "/install.log");
        if (rc == 0) {
            int fd = open((base + "/done").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) close(fd);
            ok = true;
        } else {
            *why = "mariadb-install-db failed, see " + base + "/install.log";
        }
    }
    flock(lfd, LOCK_UN);
    close(lfd);
    return ok;
}

// Connects through the Unix socket (no host, port 0), so it cannot reach another server by a
// reused port. Null on failure; otherwise the caller closes the handle. CLIENT_MULTI_STATEMENTS is
// needed because create_database and drop_database send several statements as one text.
MYSQL *root_connect(const std::string &socket, const std::string &db = "") {
    MYSQL *m = mysql_init(nullptr);
    if (!m) return nullptr;
    if (!mysql_real_connect(m, nullptr, "root", nullptr, db.empty() ? nullptr : db.c_str(), 0,
                            socket.c_str(), CLIENT_MULTI_STATEMENTS)) {
        mysql_close(m);
        return nullptr;
    }
    return m;
}

}  // namespace

// Looks in the fixed directories first, as a user's PATH often lacks the sbin ones, then in PATH
// from left to right. Returns "" when no executable file of that name is found.
std::string mariadb_find_binary(const char *name) {
    for (const char *dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
        std::string p = std::string(dir) + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    const char *path = getenv("PATH");
    std::string rest = path ? path : "";
    size_t at = 0;
    while (at <= rest.size()) {
        size_t end = rest.find(':', at);
        if (end == std::string::npos) end = rest.size();
        std::string p = rest.substr(at, end - at) + "/" + name;
        // end > at skips empty entries. With "/a::/b" the ranges are 0-2, 3-3 (skipped) and 4-6;
        // then at is 7, past the size of 6, and the loop ends.
        if (end > at && access(p.c_str(), X_OK) == 0) return p;
        at = end + 1;
    }
    return "";
}

// Copies the template into a new directory and launches the server there; databases of an earlier
// run are not carried over, since stop() removes their directory. A server already running is left
// as it is. When the copy fails or no launch survives, dir_ stays, with any error log in it, until
// stop().
bool mariadb_server::start(std::string *why) {
    std::string dummy;
    if (!why) why = &dummy;
    if (running()) return true;
    std::string tmpl;
    if (!ensure_template(&tmpl, why)) return false;
    char dtmpl[] = "/tmp/vorn-mariadb-XXXXXX";
    if (!mkdtemp(dtmpl)) {
        *why = "mkdtemp failed";
        return false;
    }
    dir_ = dtmpl;
    std::error_code ec;
    fs::copy(tmpl, dir_ + "/data", fs::copy_options::recursive, ec);
    if (ec) {
        *why = "cannot copy the template: " + ec.message();
        return false;
    }
    socket_ = dir_ + "/mysqld.sock";
    const std::string server = mariadb_find_binary("mariadbd");
    // Only a child that died leads to another try, with a newly chosen port; one that lives but
    // never answers ends the attempts.
    for (int tries = 0; tries < 5 && !running(); tries++) {
        port_ = free_port();
        std::vector<std::string> args = {server,
                                         "--no-defaults",
                                         "--user=root",
                                         "--datadir=" + dir_ + "/data",
                                         "--socket=" + socket_,
                                         "--port=" + std::to_string(port_),
                                         "--bind-address=127.0.0.1",
                                         "--pid-file=" + dir_ + "/mysqld.pid",
                                         "--log-error=" + dir_ + "/error.log",
                                         private_tmpdir(dir_)};
        for (const char *const *t = SERVER_TUNING; *t; t++) args.emplace_back(*t);
        // Built before the fork: the child must not allocate.
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid < 0) {
            *why = "fork failed";
            return false;
        }
        if (pid == 0) {
            int nul = open("/dev/null", O_RDWR);
            if (nul >= 0) {
                dup2(nul, 0);
                dup2(nul, 1);
                dup2(nul, 2);  // start-up notes before --log-error takes over
            }
            // The server outlives pipes of the test process (death tests
            // wait for their end to close): it keeps none of them.
            close_range(3, ~0U, 0);
            // A test process that dies takes its server along.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The death signal stays set across execv. Linux sends it when the thread that forked
            // ends, not just the whole process, so start() belongs on a thread that lasts as long
            // as the server is needed.
            execv(argv[0], argv.data());
            _exit(127);
        }
        pid_ = pid;
        // Up to 30 s: a loaded CI machine can be slow to start it.
        for (int i = 0; i < 600; i++) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;  // died: most likely the port was taken meanwhile
                break;
            }
            // A completed login is the sign of readiness: the socket file alone would not show
            // that the server accepts root yet.
            if (MYSQL *m = root_connect(socket_)) {
                mysql_close(m);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (running()) {
            stop();
            *why = "mariadbd did not answer, see " + dir_ + "/error.log";
            return false;
        }
    }
    *why = "mariadbd did not start, see " + dir_ + "/error.log";
    return false;
}

// Asks with SIGTERM, waits up to 200 x 50 ms = 10 s, then kills. The directory goes only after the
// process has been reaped, so nothing still writes into it. A second call finds pid_ and dir_
// reset and does nothing.
void mariadb_server::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200; i++) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        dir_.clear();
    }
}

// Why the root connection failed, with the end of the server's error log:
// a server that went away says why there.
std::string mariadb_server::connect_failure() const {
    // Connects once more because root_connect closes its handle on failure, and the error text
    // goes with it.
    MYSQL *m = mysql_init(nullptr);
    std::string why = "cannot connect as root";
    if (m != nullptr) {
        if (!mysql_real_connect(m, nullptr, "root", nullptr, nullptr, 0, socket_.c_str(), 0))
            why += std::string(": ") + mysql_error(m);
        mysql_close(m);
    }
    std::ifstream in(dir_ + "/error.log", std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Keeps the last 2000 bytes: a log of 5000 loses its first 3000. A log that cannot be read
    // counts as empty.
    if (log.size() > 2000) log.erase(0, log.size() - 2000);
    return why + "\nserver error log (end):\n" + log;
}

// Runs one or more statements as root and returns true only when all succeeded. The server stops
// at the first that fails; the effects of those before it remain.
bool mariadb_server::admin(const std::string &sql, std::string *why, const std::string &db) {
    MYSQL *m = root_connect(socket_, db);
    if (!m) {
        if (why) *why = connect_failure();
        return false;
    }
    // This reports an error of the first statement only; those of later ones come from
    // mysql_next_result.
    bool ok = mysql_real_query(m, sql.data(), sql.size()) == 0;
    if (!ok && why) *why = mysql_error(m);
    // Drain every result of a multi-statement text.
    while (ok) {
        // A statement without rows, such as CREATE, yields a null result here, which is no error.
        if (MYSQL_RES *r = mysql_store_result(m)) mysql_free_result(r);
        // 0 means another result follows, -1 that there are no more, and a positive value that the
        // next statement failed.
        const int next = mysql_next_result(m);
        if (next > 0) {
            ok = false;
            if (why) *why = mysql_error(m);
        }
        if (next != 0) break;
    }
    mysql_close(m);
    return ok;
}

// The first column of the first row as text. No row, an SQL NULL and a failed query all give "",
// so a caller cannot tell them apart; only a failed connection is printed.
std::string mariadb_server::admin_value(const std::string &sql, const std::string &db) {
    MYSQL *m = root_connect(socket_, db);
    if (!m) {
        fprintf(stderr, "admin query %s: %s\n", sql.c_str(), connect_failure().c_str());
        return "";
    }
    std::string out;
    if (mysql_real_query(m, sql.data(), sql.size()) == 0) {
        if (MYSQL_RES *r = mysql_store_result(m)) {
            MYSQL_ROW row = mysql_fetch_row(r);
            unsigned long *len = row ? mysql_fetch_lengths(r) : nullptr;
            // Copied by length, so a value with zero bytes inside arrives whole. It must happen
            // before the result is freed, which owns the row.
            if (row && row[0]) out.assign(row[0], len[0]);
            mysql_free_result(r);
        }
    }
    mysql_close(m);
    return out;
}

bool mariadb_server::create_database(const std::string &name_hint, mariadb_account *out,
                                     std::string *why) {
    // Only letters and digits pass, up to 24, because the name is pasted into SQL between
    // backticks. In process 4711, with counter_ raised to 3, "Insert_Row/2" gives database
    // t_InsertRow2_4711_3 and user u4711_3.
    std::string hint;
    for (char c : name_hint)
        if (isalnum(static_cast<unsigned char>(c)) && hint.size() < 24) hint += c;
    const std::string n = std::to_string(getpid()) + "_" + std::to_string(++counter_);
    out->database = "t_" + hint + "_" + n;
    out->user = "u" + n;
    std::random_device rd;
    std::mt19937_64 gen(rd());
    static const char chars[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    out->password.clear();
    // sizeof counts the closing zero byte, hence the - 1: 57 characters, indexes 0 to 56. None is
    // a quote or backslash, so the password needs no escaping below.
    for (int i = 0; i < 20; i++) out->password += chars[gen() % (sizeof chars - 1)];
    const std::string sql =
        "CREATE DATABASE `" + out->database + "` CHARACTER SET utf8mb4; CREATE USER '" + out->user +
        "'@'localhost' IDENTIFIED BY '" + out->password + "'; CREATE USER '" + out->user +
        "'@'127.0.0.1' IDENTIFIED BY '" + out->password + "'; GRANT ALL ON `" + out->database +
        "`.* TO '" + out->user + "'@'localhost'; GRANT ALL ON `" + out->database + "`.* TO '" +
        out->user + "'@'127.0.0.1';";
    // out is filled in even when this fails, so the caller can still hand it to drop_database to
    // clear what was created.
    return admin(sql, why);
}

void mariadb_server::drop_database(const mariadb_account &acc) {
    // IF EXISTS lets this also clean up after a create_database that got only part of the way. The
    // outcome is not reported.
    admin("DROP DATABASE IF EXISTS `" + acc.database + "`; DROP USER IF EXISTS '" + acc.user +
          "'@'localhost'; DROP USER IF EXISTS '" + acc.user + "'@'127.0.0.1';");
}

}  // namespace vorntest
