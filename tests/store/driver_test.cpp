// The MySQL driver's retry policy against a real server: a killed connection,
// a write lost mid-query, a deadlock, and the panic exit with the server gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/timeutil.h"
#include "sql_fixture.h"

namespace storetest {
namespace {

// A TCP forwarder on 127.0.0.1 in front of the server: stopping it is the
// database going down (connections cut, new ones refused).
class tcp_forwarder {
public:
    explicit tcp_forwarder(int target_port) : target_(target_port) {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(lfd_, 16);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~tcp_forwarder() { stop(); }
    int port() const { return port_; }

    void stop() {
        if (stopped_.exchange(true)) return;
        shutdown(lfd_, SHUT_RDWR);
        acceptor_.join();
        close(lfd_);
        {
            std::lock_guard<std::mutex> g(lock_);
            for (int fd : fds_) shutdown(fd, SHUT_RDWR);
        }
        for (auto &t : pumps_) t.join();
        for (int fd : fds_) close(fd);
    }

private:
    void accept_loop() {
        for (;;) {
            int c = accept(lfd_, nullptr, nullptr);
            if (c < 0) return;
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(target_));
            if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                close(c);
                close(s);
                continue;
            }
            std::lock_guard<std::mutex> g(lock_);
            fds_.push_back(c);
            fds_.push_back(s);
            pumps_.emplace_back([c, s] { pump(c, s); });
        }
    }
    static void pump(int a, int b) {
        char buf[16384];
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        for (;;) {
            if (poll(p, 2, 1000) < 0) return;
            for (int i = 0; i < 2; i++) {
                if (!p[i].revents) continue;
                ssize_t n = read(p[i].fd, buf, sizeof buf);
                if (n <= 0 || write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) {
                    shutdown(a, SHUT_RDWR);
                    shutdown(b, SHUT_RDWR);
                    return;
                }
            }
        }
    }

    int target_;
    int lfd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopped_{false};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<int> fds_;
    std::vector<std::thread> pumps_;
};

class Driver : public StoreTest {
protected:
    // The handle's own connection id.
    std::string connection_id(DBH *dbh) {
        dbresult_t *r = nullptr;
        EXPECT_EQ(exec(dbh, "SELECT CONNECTION_ID()", &r), 0);
        std::string id = r ? vbuf_notnull(dbrow_field(dbresult_fetchrow(r), 0)) : "";
        dbresult_free(r);
        return id;
    }
    // Polls a query as root until it gives `want` (15 s at most: sanitizer
    // builds on a loaded machine are slow).
    void wait_until(const std::string &sql, const std::string &want) {
        for (int i = 0; i < 150 && root_value(sql) != want; i++) xpause(20);
        ASSERT_EQ(root_value(sql), want)
            << sql << "\nprocesslist: "
            << server->admin_value(
                   "SELECT GROUP_CONCAT(CONCAT(id, ' ', command, ' ', "
                   "IFNULL(state, ''), ' ', IFNULL(info, '')) SEPARATOR ' | ') "
                   "FROM information_schema.processlist")
            << "\ntrx: "
            << server->admin_value(
                   "SELECT GROUP_CONCAT(CONCAT(trx_state, ' ', IFNULL(trx_wait_started, '-'), "
                   "' ', trx_rows_locked, ' ', IFNULL(trx_query, '')) SEPARATOR ' | ') "
                   "FROM information_schema.innodb_trx");
    }
};

TEST_F(Driver, KilledConnectionIsReopenedAndTheInsertLandsOnce) {
    ASSERT_EQ(load(tcp_section("p")), 0);
    DBH *dbh = dbh_fetch(db_findprofile("p"));
    ASSERT_EQ(exec(dbh, "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, v INT)"), 0);
    const std::string id = connection_id(dbh);
    ASSERT_TRUE(root("KILL " + id));
    wait_until("SELECT COUNT(*) FROM information_schema.processlist WHERE id=" + id, "0");

    EXPECT_EQ(exec(dbh, "INSERT INTO t (v) VALUES (7)"), 0);
    EXPECT_EQ(root_value("SELECT COUNT(*) FROM t"), "1");
    EXPECT_NE(connection_id(dbh), id);
    dbh_release(dbh);
    EXPECT_NE(log_file("general").find("Database reopened."), std::string::npos);
}

TEST_F(Driver, WriteLostMidQueryIsNotSentAgain) {
    ASSERT_EQ(load(tcp_section("p")), 0);
    DBH *dbh = dbh_fetch(db_findprofile("p"));
    ASSERT_EQ(exec(dbh, "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, v INT)"), 0);
    const std::string id = connection_id(dbh);
    std::atomic<int> rc{99};
    std::thread writer([&] { rc = exec(dbh, "INSERT INTO t (v) SELECT SLEEP(1)"); });
    wait_until("SELECT COUNT(*) FROM information_schema.processlist WHERE id=" + id +
                   " AND info LIKE 'INSERT%'",
               "1");
    ASSERT_TRUE(root("KILL " + id));
    writer.join();
    EXPECT_EQ(rc.load(), -1);
    // Had it been sent again, the row would be there after the sleep.
    xpause(1300);
    EXPECT_EQ(root_value("SELECT COUNT(*) FROM t"), "0");
    // The handle is usable again at once.
    EXPECT_EQ(exec(dbh, "INSERT INTO t (v) VALUES (1)"), 0);
    EXPECT_EQ(root_value("SELECT COUNT(*) FROM t"), "1");
    dbh_release(dbh);
    const std::string general = log_file("general");
    EXPECT_NE(general.find("Database reopened."), std::string::npos);
    EXPECT_NE(general.find("not sent again"), std::string::npos);
}

TEST_F(Driver, DeadlockVictimIsRetried) {
    ASSERT_EQ(load(tcp_section("p")), 0);
    DBH *dbh = dbh_fetch(db_findprofile("p"));
    ASSERT_EQ(exec(dbh, "CREATE TABLE t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB"), 0);
    ASSERT_EQ(exec(dbh, "CREATE TABLE heavy (id INT PRIMARY KEY) ENGINE=InnoDB"), 0);
    ASSERT_EQ(exec(dbh, "INSERT INTO t VALUES (1, 0), (2, 0)"), 0);

    // The other side: a transaction made heavy so that ours is the victim.
    MYSQL *other = mysql_init(nullptr);
    ASSERT_NE(mysql_real_connect(other, "127.0.0.1", account.user.c_str(), account.password.c_str(),
                                 account.database.c_str(), static_cast<unsigned>(server->port()),
                                 nullptr, 0),
              nullptr);
    auto q = [&](const char *sql) { return mysql_query(other, sql); };
    ASSERT_EQ(q("BEGIN"), 0);
    std::string many = "INSERT INTO heavy VALUES (1)";
    for (int i = 2; i <= 200; i++) many += ",(" + std::to_string(i) + ")";
    ASSERT_EQ(q(many.c_str()), 0);
    ASSERT_EQ(q("UPDATE t SET v=v+100 WHERE id=1"), 0);

    // Ours locks row 2, then waits for row 1.
    std::atomic<int> rc{99};
    std::thread ours(
        [&] { rc = exec(dbh, "UPDATE t SET v=v+1 WHERE id IN (1,2) ORDER BY id DESC LIMIT 2"); });
    wait_until(
        "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE "
        "'UPDATE t SET v=v+1%' AND state LIKE 'Searching rows%'",
        "1");
    xpause(300);  // let it settle into the wait for row 1
    // Closing the cycle makes InnoDB roll ours back; the retry then waits
    // for the commit and succeeds.
    EXPECT_EQ(q("UPDATE t SET v=v+100 WHERE id=2"), 0);
    EXPECT_EQ(q("COMMIT"), 0);
    ours.join();
    mysql_close(other);
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(root_value("SELECT SUM(v) FROM t"), "202");
    dbh_release(dbh);
    EXPECT_NE(log_file("debug").find("Got a deadlock, retrying operation."), std::string::npos);
}

TEST_F(Driver, ServerDownPastTheLimitEndsTheProcess) {
    tcp_forwarder fwd(server->port());
    ASSERT_EQ(load("DB p <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(fwd.port()) +
                   "\nDBNAME=" + account.database + "\nUSERNAME=" + account.user +
                   "\nPASSWORD=" + account.password + "\n>\n"),
              0);
    ASSERT_TRUE(root("CREATE TABLE t (v INT)"));
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        db_mysql_timing_t t;
        db_mysql_get_timing(&t);
        t.panic_after_ms = 1000;
        t.reopen_pause_ms = 100;
        db_mysql_set_timing(&t);
        DBH *dbh = dbh_fetch(db_findprofile("p"));
        char c = exec(dbh, "INSERT INTO t VALUES (1)") == 0 ? 'u' : 'x';
        if (write(up[1], &c, 1) != 1) _exit(3);
        if (read(down[0], &c, 1) != 1) _exit(4);
        exec(dbh, "INSERT INTO t VALUES (2)");
        _exit(2);  // only reached when the process was not ended
    }
    char c = 0;
    ASSERT_EQ(read(up[0], &c, 1), 1);
    EXPECT_EQ(c, 'u');
    fwd.stop();
    ASSERT_EQ(write(down[1], "d", 1), 1);
    int status = 0;
    for (int i = 0; i < 300 && waitpid(child, &status, WNOHANG) == 0; i++) xpause(50);
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the process did not end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(root_value("SELECT COUNT(*) FROM t"), "1");
    EXPECT_NE(log_file("general").find("CRITICAL db_mysql_ensured_connection: DB profile p can't "
                                       "be reopened. Panic exit."),
              std::string::npos)
        << log_file("general");
    for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);
}

// The private server stopped with SIGSTOP for the guard's life: it takes
// connections (the kernel completes them) but never answers.
class frozen_server {
public:
    // Returns once every thread of the server has stopped: a group stop
    // takes effect thread by thread, and one still running could answer.
    explicit frozen_server(pid_t pid) : pid_(pid) {
        kill(pid_, SIGSTOP);
        for (int i = 0; i < 500 && !all_stopped(); i++) usleep(10000);
    }
    ~frozen_server() { thaw(); }
    frozen_server(const frozen_server &) = delete;
    frozen_server &operator=(const frozen_server &) = delete;
    void thaw() {
        if (pid_ > 0) kill(pid_, SIGCONT);
        pid_ = -1;
    }

private:
    bool all_stopped() const {
        const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
        std::error_code ec;
        for (const auto &t : std::filesystem::directory_iterator(dir, ec)) {
            std::ifstream in(t.path() / "stat");
            std::string line;
            std::getline(in, line);
            const size_t paren = line.rfind(')');
            if (paren == std::string::npos || paren + 2 >= line.size()) return false;
            const char state = line[paren + 2];
            if (state != 'T' && state != 't') return false;
        }
        return !ec;
    }
    pid_t pid_;
};

// A server that stops answering while a handle needs it: without time-outs
// on the connection every statement would wait for ever; with them the
// reopen runs and its limit ends the process. One process per way of
// waiting, all against the one frozen server.
TEST_F(Driver, FrozenServerEndsTheProcessThroughTheReopenLimit) {
    struct row {
        const char *what;
        std::string sql;
        int ping_idle_ms;
    } rows[] = {
        {"a statement waiting for its answer", "SELECT COUNT(*) FROM t", 30000},
        {"an idle handle pinged first", "SELECT 1", 0},
        // More than the socket buffers hold: the send itself blocks.
        {"a statement the server does not take in",
         "INSERT INTO t SELECT LENGTH('" + std::string(16 << 20, 'x') + "')", 30000},
    };
    constexpr int N = sizeof rows / sizeof rows[0];
    ASSERT_EQ(load(tcp_section("p")), 0);
    ASSERT_TRUE(root("CREATE TABLE t (v INT)"));
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    pid_t child[N];
    for (int i = 0; i < N; i++) {
        child[i] = fork();
        ASSERT_GE(child[i], 0);
        if (child[i] != 0) continue;
        db_mysql_timing_t t;
        db_mysql_get_timing(&t);
        t.panic_after_ms = 200;
        t.reopen_pause_ms = 100;
        t.connect_timeout_s = 1;
        t.read_timeout_s = 1;
        t.write_timeout_s = 1;
        t.ping_idle_ms = rows[i].ping_idle_ms;
        db_mysql_set_timing(&t);
        DBH *dbh = dbh_fetch(db_findprofile("p"));
        char c = exec(dbh, "SELECT 1") == 0 ? 'u' : 'x';
        if (write(up[1], &c, 1) != 1) _exit(3);
        if (read(down[0], &c, 1) != 1) _exit(4);
        exec(dbh, rows[i].sql);
        _exit(2);  // only reached when the process was not ended
    }
    for (int i = 0; i < N; i++) {
        char c = 0;
        ASSERT_EQ(read(up[0], &c, 1), 1);
        EXPECT_EQ(c, 'u');
    }
    int status[N] = {};
    bool ended[N] = {};
    {
        frozen_server frozen(server->pid());
        for (int i = 0; i < N; i++) ASSERT_EQ(write(down[1], "d", 1), 1);
        // Time-out 1 s, then two reopens of 1 s each: about 3 s. The large
        // statement's process also copies it and writes it to the logs four
        // times (before it is sent and with each error): 64 MB, which under
        // ThreadSanitizer on a loaded machine took up to 10 s of 16 runs
        // side by side and once over 15 s. The bound is for a process that
        // waits for ever, not a figure.
        for (int tick = 0; tick < 1200; tick++) {
            bool all = true;
            for (int i = 0; i < N; i++) {
                if (!ended[i]) ended[i] = waitpid(child[i], &status[i], WNOHANG) == child[i];
                all = all && ended[i];
            }
            if (all) break;
            xpause(50);
        }
        for (int i = 0; i < N; i++) {
            if (ended[i]) continue;
            kill(child[i], SIGKILL);
            waitpid(child[i], &status[i], 0);
        }
    }
    for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);
    for (int i = 0; i < N; i++) {
        SCOPED_TRACE(rows[i].what);
        ASSERT_TRUE(ended[i]) << "the process still waited for the server";
        ASSERT_TRUE(WIFEXITED(status[i]));
        EXPECT_EQ(WEXITSTATUS(status[i]), 1);
    }
    const std::string general = log_file("general");
    size_t panics = 0;
    for (size_t at = general.find("DB profile p can't be reopened. Panic exit.");
         at != std::string::npos;
         at = general.find("DB profile p can't be reopened. Panic exit.", at + 1))
        panics++;
    EXPECT_EQ(panics, static_cast<size_t>(N)) << general;
}

// A server that answers again before the reopen limit: the statement that
// got no answer in time fails without being sent again, and the handle
// serves the next one on a new connection.
TEST_F(Driver, ServerAnsweringAgainBeforeTheLimitKeepsTheHandle) {
    db_mysql_timing_t t;
    db_mysql_get_timing(&t);
    t.panic_after_ms = 10000;
    t.reopen_pause_ms = 100;
    t.connect_timeout_s = 1;
    t.read_timeout_s = 1;
    db_mysql_set_timing(&t);
    ASSERT_EQ(load(tcp_section("p")), 0);
    ASSERT_TRUE(root("CREATE TABLE t (v INT)"));
    DBH *dbh = dbh_fetch(db_findprofile("p"));
    ASSERT_EQ(exec(dbh, "SELECT 1"), 0);
    const std::string before = connection_id(dbh);
    int rc = 99;
    {
        frozen_server frozen(server->pid());
        std::thread thawer([&] {
            xpause(2500);
            frozen.thaw();
        });
        rc = exec(dbh, "INSERT INTO t VALUES (1)");
        thawer.join();
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(exec(dbh, "INSERT INTO t VALUES (2)"), 0);
    EXPECT_NE(connection_id(dbh), before);
    dbh_release(dbh);
    // The late answer may still have written the first row, but never twice.
    EXPECT_NE(root_value("SELECT COUNT(*) FROM t WHERE v=2"), "0");
    EXPECT_LE(std::stoi(root_value("SELECT COUNT(*) FROM t WHERE v=1")), 1);
    const std::string general = log_file("general");
    EXPECT_NE(general.find("no answer from the server within 1 s; not sent again"),
              std::string::npos)
        << general;
    EXPECT_NE(general.find("Database reopened."), std::string::npos);
}

}  // namespace
}  // namespace storetest
