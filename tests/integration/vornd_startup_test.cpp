// vornd's start-up sequence, schema check, upgrade modes and
// database-stored configuration, run from outside.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/confkeys.h"
#include "mariadb_fixture.h"
#include "ports.h"
#include "tmpfs.h"
#include "vornd_harness.h"

// Runs the vornd program as a separate process and judges it by what an operator can observe: exit
// status, standard output and error, the general log, open ports, the control segment and, with a
// database, the tables. A case writes a configuration into a Sandbox, starts the daemon detached
// or in the foreground, waits until it runs, sends commands such as --reload, and ends it with
// --stop. Later commands read the configuration and tables afresh, so a case changes them between
// commands and its steps build on the state left before. The cases on VorndDatabase load the table
// script first, since the schema check and the export work on those tables.
VORN_MARIADB_ENVIRONMENT();

namespace {

using namespace vornd_test;

// The path is taken relative to the source tree, so a test loads the SQL script that is kept there
// and not a copy of its own that could drift from it.
std::string source_file(const std::string &rel) {
    return read_file(std::string(VORN_SOURCE_DIR) + "/" + rel);
}

// With no arguments the daemon detaches, so the text and the status 1 compared here have passed
// through the waiting parent. The same DB section gives two different messages: as BACKEND_SEQNO
// it is not found as a storage profile, as BACKEND_SAT it is found and its type refused. The
// number in the service message is built from CONF_BACKEND_DLR, so renumbering the keys does not
// break the row.
TEST(VorndStartup, StoreSelectionFailuresReachTheParent) {
    struct row {
        std::string cfg;
        // The complete standard output expected, final newline included; it is compared for
        // equality, so an extra line fails the row.
        std::string message;
    } rows[] = {
        {"BACKEND_SEQNO=main\nDB main <\nTYPE=MYSQL\n>\n",
         "vornd: Can't find storage profile `main'\n"},
        {"BACKEND_DLR=svc\nSERVICE svc <\nURL=http://127.0.0.1:9/\n>\n",
         "vornd: BACKEND " + std::to_string(CONF_BACKEND_DLR) + " does not support services\n"},
        {"BACKEND_SAT=main\nDB main <\nTYPE=MYSQL\n>\n",
         "vornd: DB type MYSQL as storage backend is not supported\n"},
        {"BACKEND_SCTS=nowhere\n", "vornd: Can't find storage profile `nowhere'\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.cfg);
        // A sandbox for each row keeps one failed start from leaving a segment or files that the
        // next row would meet.
        Sandbox sb;
        sb.write_config(r.cfg);
        result_t res = sb.run({});
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.out, r.message);
        // Polled, because the segment may go a moment after the parent has returned with its
        // status. A failed start must not leave it behind.
        EXPECT_TRUE(wait_until([&] { return !segment_exists(sb.key()); }, 5000));
    }
}

// The parent has to report the failure with the store's own message and status 1, and the control
// segment has to be gone afterwards as with a failed store selection.
TEST(VorndStartup, AnUnopenableStatusRecordStoreStopsTheStart) {
    Sandbox sb;
    std::filesystem::create_directories(sb.dir() + "/spool/leveldb");
    // A plain file where the store's directory must go.
    write_file(sb.dir() + "/spool/leveldb/qeinfo", "not a database");
    // Neither BACKEND nor SPOOLDIR is named in this text, so the case rests on the store being
    // looked for under spool/leveldb in the sandbox without them.
    sb.write_config("LOGLEVEL=INFO\n");
    result_t res = sb.run({});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "Can't open the qeinfo database.\n");
    EXPECT_TRUE(wait_until([&] { return !segment_exists(sb.key()); }, 5000));
}

// A spool with too little room for the keyword store's file: the store ends
// the process where it fails, and the waiting parent still tells why and
// where the log is; so does a start in the foreground.
TEST(VorndStartup, ASpoolTooSmallForTheStoresSaysWhy) {
    // It ends with a newline because the logged line does; in the expected output below "See"
    // therefore starts a line of its own.
    const std::string reason = "kwstore_tc_init: could not reopen kwstore, will now exit!\n";
    for (bool detached : {true, false}) {
        SCOPED_TRACE(detached ? "detached" : "foreground");
        // 6u << 20 is 6291456 bytes, 6 MiB. Only the spool lies on this small disk: the log
        // directory stays in the sandbox, so the reason can still be written when the store runs
        // out of room. Declared before the sandbox, the disk is also destroyed after it.
        testsupport::SmallTmpfs fs(6u << 20);
        ASSERT_TRUE(fs.ok()) << fs.error();
        Sandbox sb;
        sb.write_config("LOGLEVEL=INFO\nSPOOLDIR=" + fs.dir() + "\n");
        std::string out;
        // The same text is expected from both kinds of start, only collected differently: from the
        // result of the finished command when detached, from the fg.out file when in the
        // foreground.
        if (detached) {
            result_t res = sb.run({});
            EXPECT_EQ(res.status, 1);
            out = res.out;
        } else {
            EXPECT_EQ(sb.wait_exit(sb.start_foreground()), 1);
            out = read_file(sb.dir() + "/fg.out");
        }
        // Equality over the whole output proves that the last problem quoted is the store's line
        // and that nothing else was printed. The search in the log after it proves that the quoted
        // line was really logged.
        EXPECT_EQ(out,
                  "Server start failed: the daemon exited during its start-up.\n"
                  "The last problem it logged: " +
                      reason + "See " + sb.dir() + "/log/general for the reason.\n");
        EXPECT_NE(sb.general_log().find(reason), std::string::npos) << sb.general_log();
    }
}

// The order is read from the positions of four lines in one log, taken after the daemon has ended
// so that the shutdown line is in it.
TEST(VorndStartup, StartsInOrderAndShutsDown) {
    Sandbox sb;
    sb.write_config("LOGLEVEL=INFO\nUUID=1\n");
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());
    // Running is not yet proof that the start line is logged, so the log is polled before --stop
    // is sent; otherwise the stop could overtake the line the order check needs.
    ASSERT_TRUE(wait_until(
        [&] { return sb.general_log().find("vornd started") != std::string::npos; }, 5000));
    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);
    std::string log = sb.general_log();
    size_t will = log.find("vornd will start");
    // The expected count belongs to this configuration, which has no connector. The newline closes
    // the match right after "threads".
    size_t count = log.find("count_threads: vornd will need 2 threads\n");
    size_t started = log.find("vornd started");
    size_t down = log.find("vornd will shut down");
    // These four must stop the test before the comparisons: npos is the largest size_t, so with
    // the shutdown line absent EXPECT_LT(started, down) would still pass.
    ASSERT_NE(will, std::string::npos);
    ASSERT_NE(count, std::string::npos);
    ASSERT_NE(started, std::string::npos);
    ASSERT_NE(down, std::string::npos);
    EXPECT_LT(will, count);
    EXPECT_LT(count, started);
    EXPECT_LT(started, down);
    // UUID waited for the schema check: without a database it is -1.
    EXPECT_NE(log.find("global option UUID requires database schema 46 or later, but the "
                       "database has schema -1"),
              std::string::npos);
}

// A listener that cannot open: the log says which address and why right
// before the line that gives up on it, so that an operator tells a port in
// use from a typo; for a port name no service has, the why is the lookup's
// own, not an errno left over from elsewhere. The daemon starts without it.
TEST(VorndStartup, AListenerThatCannotOpenSaysWhereAndWhy) {
    // Asking for a free port and then occupying it gives a number that nothing else is expected to
    // hold, so the failure to listen comes from the holder socket alone.
    const int port = vorntest::free_port();
    ASSERT_GT(port, 0);
    // Kept open until after the loop, so the port is taken during the whole first case.
    // SOCK_CLOEXEC keeps the descriptor out of the daemon, which would otherwise inherit it when
    // its program is executed.
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
    ASSERT_EQ(listen(holder, 1), 0);
    const struct {
        std::string port;
        const char *reason;
    } cases[] = {
        {std::to_string(port), "Address already in use"},
        {"nosuchservice", "Name or service not known"},
    };
    // The port number fails when the address is bound, the service name already when it is looked
    // up. Both must give the same two log lines and differ only in port and reason.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        Sandbox sb;
        sb.write_config(
            "LOGLEVEL=INFO\nCONNECTOR qspin <\nTYPE=INCOMING\nPROTOCOL=QSP\nINSTANCES=1\n"
            "ADDRESS=127.0.0.1:" +
            c.port + "\n>\n");
        pid_t pid = sb.start_foreground();
        ASSERT_TRUE(sb.wait_running());
        const std::string reason =
            "ERROR    connector_register_incoming: qspin can't listen on address "
            "`127.0.0.1' port `" +
            c.port + "': " + c.reason + "\n";
        const std::string gave_up =
            "ERROR    connector_register_incoming: qspin tcp_make_listener returned -1\n";
        std::string log;
        // The predicate assigns the log it searched, so the checks below work on the very snapshot
        // in which the start line was found, by which time the listener's lines must have been
        // written.
        EXPECT_TRUE(wait_until(
            [&] { return (log = sb.general_log()).find("vornd started") != std::string::npos; },
            5000));
        const size_t at = log.find(reason);
        ASSERT_NE(at, std::string::npos) << log;
        // The next line of the same thread.
        const size_t next = log.find('\n', at) + 1;
        // The first "| " after the reason's newline ends the prefix of the following log line. The
        // text after it, at bar + 2, has to begin with gave_up, so a line logged between the two
        // fails the test even though both are present.
        const size_t bar = log.find("| ", next);
        ASSERT_NE(bar, std::string::npos) << log;
        EXPECT_EQ(log.compare(bar + 2, gave_up.size(), gave_up), 0) << log;
        EXPECT_EQ(sb.run({"--stop"}).status, 0);
        EXPECT_EQ(sb.wait_exit(pid), 0);
    }
    close(holder);
}

// The same listener, as whoever starts the daemon sees it: the start goes on
// (status 0) and the line that says where and why is on the standard error
// of the start, detached (through the waiting parent) or in the foreground;
// a free port gives no such line. The connector listens at the first reload
// once the port is free.
TEST(VorndStartup, AListenerThatCannotOpenIsToldOnTheTerminal) {
    // The members are read as detached, then held. The foreground case with a held port is the one
    // that goes on to the reloads.
    const struct { bool detached, held; } cases[] = {{true, true}, {false, true}, {true, false}};
    for (const auto [detached, held] : cases) {
        SCOPED_TRACE(std::string(detached ? "detached" : "foreground") +
                     (held ? ", port held" : ", port free"));
        const int port = vorntest::free_port();
        ASSERT_GT(port, 0);
        // -1 means that the test holds no port. The end of the loop relies on this to decide
        // whether the connector should be listening by then.
        int holder = -1;
        if (held) {
            // SOCK_CLOEXEC matters for the reload below: a daemon that had inherited this socket
            // would keep the port in use after the test closes its own descriptor, and the second
            // reload would fail too.
            holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(holder, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0)
                << strerror(errno);
            ASSERT_EQ(listen(holder, 1), 0);
        }
        Sandbox sb;
        sb.write_config(
            "LOGLEVEL=INFO\nCONNECTOR qspin <\nTYPE=INCOMING\nPROTOCOL=QSP\nINSTANCES=1\n"
            "ADDRESS=127.0.0.1:" +
            std::to_string(port) + "\n>\n");
        std::string err;
        pid_t pid = -1;
        // A detached start returns once the parent has its answer, so its standard error is
        // complete in the result. A foreground start does not return, so its error output is read
        // from a file while the daemon runs.
        if (detached) {
            result_t r = sb.run({});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.out, "");
            err = r.err;
            ASSERT_TRUE(sb.wait_running());
        } else {
            pid = sb.start_foreground();
            ASSERT_TRUE(sb.wait_running());
            // The start-up report, which carries the line, comes before
            // this one.
            EXPECT_TRUE(wait_until(
                [&] { return sb.general_log().find("vornd started") != std::string::npos; }, 5000));
            err = read_file(sb.dir() + "/fg.err");
        }
        if (held) {
            // Equality, not a search: the terminal gets the line without the log's prefix and
            // level, and the log's second line about tcp_make_listener is not shown there.
            EXPECT_EQ(err,
                      "connector_register_incoming: qspin can't listen on address "
                      "`127.0.0.1' port `" +
                          std::to_string(port) + "': Address already in use\n");
        } else {
            EXPECT_EQ(err, "");
        }
        if (held && !detached) {
            // Each reload tries again; once started, a failure is the
            // reload's answer, not the start's report.
            result_t reload = sb.run({"--reload"});
            // Status 1 does not mean that the reload was dropped: the answer begins with "Server
            // refreshed, but", and the daemon goes on without the listener.
            EXPECT_EQ(reload.status, 1) << reload.out << reload.err;
            EXPECT_NE(reload.out.find("Server refreshed, but connector qspin can't listen on "
                                      "127.0.0.1:" +
                                      std::to_string(port) + ": Address already in use.\n"),
                      std::string::npos)
                << reload.out;
            // A reload's failure belongs to its answer on standard output, so standard error must
            // not carry the start's line as well.
            EXPECT_EQ(reload.err.find("can't listen"), std::string::npos) << reload.err;
            // The start logged the line once, so only a second occurrence proves that the reload
            // tried the port again. The second search begins at first + 1 to step past the one
            // already found.
            EXPECT_TRUE(wait_until(
                [&] {
                    const std::string log = sb.general_log();
                    const size_t first = log.find("qspin can't listen");
                    return first != std::string::npos &&
                           log.find("qspin can't listen", first + 1) != std::string::npos;
                },
                5000))
                << sb.general_log();
            // The port has to be free before the next reload, and -1 then sends the code below to
            // the connection check instead of a second close.
            close(holder);
            holder = -1;
            reload = sb.run({"--reload"});
            EXPECT_EQ(reload.status, 0) << reload.out << reload.err;
        }
        // Traced over the cases: detached with a held port arrives with the socket open and only
        // closes it; foreground with a held port closed it before the last reload, and the free
        // port never had one, so both must now accept a connection.
        if (holder >= 0) {
            close(holder);
        } else {
            int fd = -1;
            EXPECT_TRUE(wait_until([&] { return (fd = connect_to(port, 1)) >= 0; }, 5000));
            if (fd >= 0) close(fd);
        }
        EXPECT_EQ(sb.run({"--stop"}).status, 0);
        if (detached) {
            // The detached case has no process id here, as pid stays -1, so the end of the daemon
            // is recognised by its control segment disappearing.
            EXPECT_TRUE(wait_until([&] { return !segment_exists(sb.key()); }, 10000));
        } else {
            EXPECT_EQ(sb.wait_exit(pid), 0);
            // Still equal to what the start wrote: neither the reloads nor the stop may add to the
            // daemon's standard error.
            EXPECT_EQ(read_file(sb.dir() + "/fg.err"), err);
        }
    }
}

// SIGINT is sent along with SIGPIPE, and the daemon must survive both and still obey --stop.
TEST(VorndStartup, SigpipeDoesNotEndTheDaemon) {
    Sandbox sb;
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());
    kill(pid, SIGPIPE);
    kill(pid, SIGINT);
    // Signals act asynchronously, so the daemon gets 300 ms to die of them; checked at once, it
    // could look alive although it was about to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(process_alive(pid));
    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    // Status 0 shows an ordinary end through --stop rather than a death by one of the signals.
    EXPECT_EQ(sb.wait_exit(pid), 0);
}

// Adds a sandbox to the database fixture, whose server and account the helpers use. The daemon
// logs in with the account, while the helpers change and read the tables through the server's
// admin functions, so a test can check the daemon's work independently of it.
class VorndDatabase : public vorntest::MariadbTest {
protected:
    Sandbox sb;

    // The extra text goes before the DB section because it holds general keys such as DBCONFIG=1.
    // Callers append connector, plug-in and pool sections to the returned string, which ends with
    // a closed section and a newline.
    std::string db_config(const std::string &extra = "") {
        return "DBPROFILE=main\n" + extra +
               "DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(server->port()) +
               "\nDBNAME=" + account.database + "\nUSERNAME=" + account.user +
               "\nPASSWORD=" + account.password + "\n>\n";
    }
    // Records a failure with the server's own reason and also returns it, so a caller can wrap it
    // in ASSERT_TRUE where going on would be pointless. The text may hold several statements
    // separated by semicolons.
    bool root(const std::string &sql) {
        std::string why;
        bool ok = server->admin(sql, &why, account.database);
        EXPECT_TRUE(ok) << why;
        return ok;
    }
    std::string version() {
        return server->admin_value("SELECT value FROM vornsystem WHERE keyname='vornschema'",
                                   account.database);
    }
    // Deleting first leaves a single version row whether or not the table script or an earlier
    // upgrade had put one there.
    void set_version(const std::string &v) {
        root(
            "DELETE FROM vornsystem WHERE keyname='vornschema'; INSERT INTO vornsystem "
            "(keyname, value) VALUES ('vornschema', '" +
            v + "')");
    }
};

// One database goes through the steps in turn: version 38 is refused, described, left alone and
// then upgraded to 47, and finally set to 48. Each step relies on the version the step before it
// left.
TEST_F(VorndDatabase, SchemaCheckAndUpgradeModes) {
    ASSERT_TRUE(root(source_file("sql/vorn-tables.sql")));
    sb.write_config(db_config());
    // Only the version row is moved back; the tables stay as the script created them.
    set_version("38");
    result_t r = sb.run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "vornd: database profile main has old schema version 38, and must be upgraded to "
              "version 47.\nPlease run the SQL script to create new tables, and then run vornd "
              "--upgradedb.\n");

    // Printing the SQL must not run it, which the version still being 38 proves. The statements
    // come on standard error, unlike the refusal of the start, which was on standard output.
    r = sb.run({"--upgradesql"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("ALTER TABLE cfg_plugins ADD dbprofile VARCHAR(64) AFTER disabled;\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("vornd: After running the SQL commands above, you can restart vornd.\n"),
              std::string::npos);
    EXPECT_EQ(version(), "38");

    // Standard input is at its end: the question is refused.
    r = sb.run({"--upgradedb"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("vornd: Schema upgrade aborted or failed."), std::string::npos);
    EXPECT_EQ(version(), "38");

    // With --yes no question is asked, so the closed standard input that ended the attempt before
    // does not matter.
    r = sb.run({"--upgradedb", "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("vornd: Schema upgraded successfully. Now you can restart vornd.\n"),
              std::string::npos);
    EXPECT_EQ(version(), "47");

    // At 47 there is nothing to print, and equality makes sure that no statement comes with the
    // message.
    r = sb.run({"--upgradesql"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "vornd: The database schema is already up-to-date.\n");

    // 48 is one above the version this daemon knows. There is no way down, so the upgrade must
    // fail even with --yes, and a start must be refused as well.
    set_version("48");
    r = sb.run({"--upgradedb", "--yes"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("successfully"), std::string::npos);
    r = sb.run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("has schema version 48, which is newer"), std::string::npos);
}

// The same connector is followed from server.cfg into the tables and out again as an exported
// file. The configuration is replaced in between by one without that section, so what the daemon
// exports can only have come from the database.
TEST_F(VorndDatabase, InitDbConfigThenTheDaemonReadsTheTables) {
    ASSERT_TRUE(root(source_file("sql/vorn-tables.sql")));
    sb.write_config(db_config() +
                    "CONNECTOR out <\nINSTANCES=2\nPROTOCOL=SMPP\nTYPE=OUTGOING\n"
                    "ADDRESS=127.0.0.1:9\n>\n");
    // Copied, and ended with status 1 all the same.
    result_t r = sb.run({"--initdbconfig"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Added 1 connector, 0 plugins, 0 sat pools to configuration in "
                         "database.\n"),
              std::string::npos)
        << r.out;
    // One row for each option line of the section: INSTANCES, PROTOCOL, TYPE and ADDRESS.
    EXPECT_EQ(server->admin_value("SELECT COUNT(*) FROM cfg_connectoroptions", account.database),
              "4");

    // The daemon with DBCONFIG exports the rows and records the export.
    sb.write_config(db_config("DBCONFIG=1\n"));
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());
    std::error_code ec;
    // Given an error_code, read_symlink returns an empty path instead of throwing when the link is
    // absent, so the next line reports that as an ordinary failure. The target is a directory name
    // under dbconfig.
    std::string lastok = std::filesystem::read_symlink(sb.dir() + "/dbconfig/lastok", ec);
    EXPECT_FALSE(lastok.empty());
    // The keys come out in alphabetical order, not in the order in which server.cfg had them, and
    // a blank line follows the section.
    EXPECT_EQ(
        read_file(sb.dir() + "/dbconfig/" + lastok + "/connectors.cfg"),
        "CONNECTOR out <\nADDRESS=127.0.0.1:9\nINSTANCES=2\nPROTOCOL=SMPP\nTYPE=OUTGOING\n>\n\n");
    // The export is recorded twice, as the link and as this row, and both must name the same
    // directory.
    EXPECT_EQ(server->admin_value("SELECT value FROM vornsystem WHERE keyname='dbconfig_lastok'",
                                  account.database),
              lastok);
    // A refresh with unchanged tables keeps the export.
    const auto refresh = sb.run({"--refresh"});
    EXPECT_EQ(refresh.status, 0) << refresh.out << refresh.err
                                 << read_file(sb.dir() + "/log/general");
    // A changed name would mean that a new export had been made current although no row differed.
    EXPECT_EQ(std::filesystem::read_symlink(sb.dir() + "/dbconfig/lastok", ec).string(), lastok);
    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);
}

// A row that makes a connector section refused (USERDB beside server.cfg's
// USERS): the check fails however good "lastok" is, a reload refuses it,
// and neither moves "lastok" or its row; a start goes on without the
// connector.
TEST_F(VorndDatabase, RefusedSectionOfTheTablesFailsTheCheckAndKeepsLastok) {
    ASSERT_TRUE(root(source_file("sql/vorn-tables.sql")));
    const int http = vorntest::free_port();
    write_file(sb.dir() + "/users", "alice secret\n");
    // The http section is spread over two sources: this part sets USERS, the tables add further
    // keys to the same name. Neither source is wrong alone; the refusal comes from the two
    // together.
    sb.write_config(db_config("DBCONFIG=1\n") +
                    "CONNECTOR http <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
                    std::to_string(http) + "\nUSERS=users\n>\n");
    // The section for `out' is complete in the tables, while `http' gets only INSTANCES there and
    // depends on server.cfg for the rest.
    ASSERT_TRUE(root(
        "INSERT INTO cfg_connectors (name) VALUES ('out'), ('http'); INSERT INTO "
        "cfg_connectoroptions (connectorid, keyorder, keyname, value) SELECT id, 1, 'TYPE', "
        "'OUTGOING' FROM cfg_connectors WHERE name = 'out' UNION ALL SELECT id, 2, 'PROTOCOL', "
        "'SMPP' FROM cfg_connectors WHERE name = 'out' UNION ALL SELECT id, 3, 'ADDRESS', "
        "'127.0.0.1:9' FROM cfg_connectors WHERE name = 'out' UNION ALL SELECT id, 1, "
        "'INSTANCES', '1' FROM cfg_connectors WHERE name = 'http'"));
    auto lastok = [&] {
        std::error_code ec;
        return std::filesystem::read_symlink(sb.dir() + "/dbconfig/lastok", ec).string();
    };
    // A completed connection is proof enough of a listener; it is closed at once, and nothing is
    // sent over it.
    auto listening = [](int port) {
        const int fd = connect_to(port);
        if (fd >= 0) close(fd);
        return fd >= 0;
    };
    auto row = [&] {
        return server->admin_value("SELECT value FROM vornsystem WHERE keyname='dbconfig_lastok'",
                                   account.database);
    };
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());
    // The export of the good tables, against which the link and the row are compared after each
    // refused attempt.
    const std::string good = lastok();
    ASSERT_FALSE(good.empty());
    EXPECT_EQ(row(), good);
    EXPECT_TRUE(wait_until([&] { return listening(http); }, 10000));

    // With this row the merged section has both USERS and USERDB. The running daemon is not
    // affected until something makes it read the tables.
    ASSERT_TRUE(root(
        "INSERT INTO cfg_connectoroptions (connectorid, keyorder, keyname, value) SELECT id, 2, "
        "'USERDB', 'main' FROM cfg_connectors WHERE name = 'http'"));
    result_t r = sb.run({"--verify"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Can't use both USERS and USERDB in connector <http>"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("vornd: Not able to create connectors."), std::string::npos) << r.out;
    // Link and row are checked separately, since one could be moved without the other.
    EXPECT_EQ(lastok(), good);
    EXPECT_EQ(row(), good);

    r = sb.run({"--reload"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(lastok(), good);
    EXPECT_EQ(row(), good);
    // The connector kept its previous settings.
    EXPECT_TRUE(listening(http));
    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);

    // A start leaves the connector out, exits 0 and says why.
    r = sb.run({});
    // The same tables that made --verify answer 1 let a start succeed: a refused section costs the
    // connector, not the daemon.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(sb.wait_running());
    // The earlier daemon has ended, so a connection here could only be taken by a listener of the
    // new one.
    EXPECT_FALSE(listening(http));
    EXPECT_EQ(lastok(), good);
    EXPECT_NE(sb.general_log().find("Can't use both USERS and USERDB in connector <http>"),
              std::string::npos);
    EXPECT_EQ(sb.run({"--stop"}).status, 0);
}

// A row skipped at ERROR is a setting the daemon would run without: the
// check fails on each kind, as on the same line in server.cfg, and passes
// on the tables as imported. Its output holds its findings and its verdict,
// not the database's statement log.
TEST_F(VorndDatabase, SkippedRowsOfTheTablesFailTheCheck) {
    ASSERT_TRUE(root(source_file("sql/vorn-tables.sql")));
    sb.write_config(db_config() +
                    "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:9\n"
                    "USERNAME=gw\nPASSWORD=Pw-Out1\n>\nPLUGIN p1 <\nCONFIG=mode=fast\n>\n"
                    "SATPOOL pool <\nADDRESSRANGE=100-199\n>\n");
    // Status 1 is the normal end of --initdbconfig after a successful copy.
    ASSERT_EQ(sb.run({"--initdbconfig"}).status, 1);
    // A connector row without options has nothing to export.
    ASSERT_TRUE(root("INSERT INTO cfg_connectors (name) VALUES ('idle')"));
    // Without the sections in server.cfg the connector, plug-in and pool checked from here on
    // exist only in the tables.
    sb.write_config(db_config("DBCONFIG=1\n"));
    result_t r = sb.run({"--verify"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("skipped"), std::string::npos) << r.out;
    EXPECT_EQ(verify_verdict(r.out), CHECK_PASSED) << r.out;
    EXPECT_NE(r.out.find("Reading configuration files from"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("(main,"), std::string::npos) << r.out;

    // Each case breaks one row and mends it again, so that a failed check can be blamed on that
    // case alone. In the SQL, \\n and \\r reach the server as backslash escapes, which it turns
    // into a real line feed and carriage return in the stored value.
    const struct {
        const char *what, *breaks, *mends;
    } cases[] = {
        {"a key in lower case",
         "UPDATE cfg_connectoroptions SET keyname='password', value='Pw-Low2' WHERE "
         "keyname='PASSWORD'",
         "UPDATE cfg_connectoroptions SET keyname='PASSWORD' WHERE keyname='password'"},
        {"a line break in a value",
         "UPDATE cfg_connectoroptions SET value='x\\ny' WHERE "
         "keyname='USERNAME'",
         "UPDATE cfg_connectoroptions SET value='gw' WHERE keyname='USERNAME'"},
        {"a general key that is none",
         "INSERT INTO cfg_general (keyname, value) VALUES ('NOSUCHKEY', '1')",
         "DELETE FROM cfg_general"},
        {"a line break in a plug-in's value", "UPDATE cfg_plugins SET config='a\\rb'",
         "UPDATE cfg_plugins SET config='mode=fast'"},
        {"a pool name that is no word", "UPDATE cfg_satpools SET name='a pool'",
         "UPDATE cfg_satpools SET name='pool'"},
        {"a connector name that is no word, without options",
         "INSERT INTO cfg_connectors (name) VALUES ('bad name')",
         "DELETE FROM cfg_connectors WHERE name='bad name'"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(root(c.breaks)) << c.what;
        r = sb.run({"--verify"});
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("skipped"), std::string::npos) << c.what << "\n" << r.out;
        // Told at its end like any other failed check.
        EXPECT_EQ(verify_verdict(r.out), CHECK_FAILED) << c.what << "\n" << r.out;
        // Both passwords used here, Pw-Out1 and Pw-Low2, begin with "Pw-", so this one search
        // shows whether either was printed, also when the skipped row is the password's own.
        EXPECT_EQ(r.out.find("Pw-"), std::string::npos) << c.what << "\n" << r.out;
        EXPECT_EQ(r.out.find("(main,"), std::string::npos) << c.what << "\n" << r.out;
        ASSERT_TRUE(root(c.mends)) << c.what;
    }
    // Mended, the tables pass again.
    r = sb.run({"--verify"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(verify_verdict(r.out), CHECK_PASSED) << r.out;
}

// A QSP answer's MESSAGE options, decoded.
std::vector<std::string> qsp_messages(const std::string &reply) {
    std::vector<std::string> out;
    for (size_t at = reply.find("\n016:"); at != std::string::npos;
         at = reply.find("\n016:", at + 1)) {
        // Five characters are skipped: the newline, the three digits and the colon.
        const size_t from = at + 5, end = reply.find('\n', from);
        std::string text;
        // Two digits make one byte; requiring i + 1 < end leaves out an odd digit at the end
        // instead of reading past the option.
        for (size_t i = from; i + 1 < end && end != std::string::npos; i += 2)
            text += static_cast<char>(std::stoi(reply.substr(i, 2), nullptr, 16));
        out.push_back(text);
    }
    return out;
}

// A reload that goes on with the last good export, because the new one
// cannot be read, or without a row skipped at ERROR, answers 1 on every
// path and says what it did not take; a good change and the mended rows
// answer 0. The configuration in force is the one each answer says.
TEST_F(VorndDatabase, ReloadOfTheTablesAnswersWhatItDidNotTake) {
    ASSERT_TRUE(root(source_file("sql/vorn-tables.sql")));
    const int http = vorntest::free_port(), qsp = vorntest::free_port();
    write_file(sb.dir() + "/adminusers", "ops opspw ADMIN\n");
    // The two connectors through which the test asks for reloads and reads the state stand in
    // server.cfg, so changes to the rows of `out' do not take away the means of observing them.
    sb.write_config(db_config("DBCONFIG=1\n") +
                    "CONNECTOR admin <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
                    std::to_string(http) +
                    "\nUSERS=adminusers\nXAUTH=BASIC\nINSTANCES=2\n>\n"
                    "CONNECTOR qspin <\nTYPE=INCOMING\nPROTOCOL=QSP\nADDRESS=127.0.0.1:" +
                    std::to_string(qsp) + "\nUSERS=adminusers\nINSTANCES=1\n>\n");
    // The selects need no WHERE, because `out' is the only connector row at this point. That also
    // holds for the case below that adds MAXQUEUESIZ; further names are inserted only after it.
    ASSERT_TRUE(root(
        "INSERT INTO cfg_connectors (name) VALUES ('out'); INSERT INTO cfg_connectoroptions "
        "(connectorid, keyorder, keyname, value) SELECT id, 1, 'TYPE', 'OUTGOING' FROM "
        "cfg_connectors UNION ALL SELECT id, 2, 'PROTOCOL', 'SMPP' FROM cfg_connectors UNION ALL "
        "SELECT id, 3, 'ADDRESS', '127.0.0.1:9' FROM cfg_connectors UNION ALL SELECT id, 4, "
        "'MAXQUEUESIZE', '5000' FROM cfg_connectors"));
    // curl's errors are merged into the returned text, so a refused connection appears in the
    // failure message instead of an empty body. The limit of 30 seconds keeps a hung request from
    // blocking the test.
    auto admin = [&](const std::string &what) {
        return output_of("curl -s -S -m 30 -u ops:opspw http://127.0.0.1:" + std::to_string(http) +
                         "/admin/" + what + " 2>&1");
    };
    // The size limit of `out' in force.
    auto max_queuesize = [&] {
        // The name is found first and the key searched from there, so the number belongs to `out'
        // and not to a connector listed before it. If either is absent the result is -1, which
        // lets the wait after the start poll before the HTTP port answers.
        const std::string body = admin("connectors");
        const size_t out = body.find("\"name\": \"out\"");
        const std::string key = "\"max_queuesize\": ";
        const size_t at = out == std::string::npos ? out : body.find(key, out);
        return at == std::string::npos ? -1 : std::atoi(body.c_str() + at + key.size());
    };
    // Kept apart from the text that follows because a hex escape takes in all hex digits after it:
    // "\x02" written together with "132" in one literal would be read as a single, too large
    // character.
    const std::string stx("\x02");
    auto lastok = [&] {
        std::error_code ec;
        return std::filesystem::read_symlink(sb.dir() + "/dbconfig/lastok", ec).string();
    };
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());
    ASSERT_TRUE(wait_until([&] { return max_queuesize() == 5000; }, 10000)) << admin("connectors");

    const std::string exported =
        "configuration exported from the database into " + sb.dir() + "/dbconfig/";
    // The cases build on each other. A refused value rejects the whole export, so the limit stays
    // at 6000; a skipped row costs only itself, so the 7000 changed in the same step is taken.
    const struct {
        const char *what;
        std::vector<std::string> change;
        int status;
        std::vector<std::string> named;  // in the controller's and the HTTP answer
        std::string logged;              // in the QSP answer
        // The limit of `out' expected after each of the four ways to reload.
        int in_force;
    } cases[] = {
        {"a good change",
         {"UPDATE cfg_connectoroptions SET value='6000' WHERE keyname='MAXQUEUESIZE'"},
         0,
         {},
         "",
         6000},
        {"a value the reader refuses",
         {"UPDATE cfg_connectoroptions SET value='abc' WHERE keyname='MAXQUEUESIZE'"},
         1,
         {"Server refreshed, but the " + exported,
          " could not be used: the last good configuration stays in force."},
         "could not be used; the last good configuration stays in force",
         6000},
        {"a key that is none",
         {"UPDATE cfg_connectoroptions SET value='7000' WHERE keyname='MAXQUEUESIZE'",
          "INSERT INTO cfg_connectoroptions (connectorid, keyorder, keyname, value) SELECT id, 9, "
          "'MAXQUEUESIZ', '8000' FROM cfg_connectors"},
         1,
         {"Server refreshed, but a row of the database configuration was skipped (CONNECTOR "
          "`out' key `MAXQUEUESIZ'): the daemon runs without it."},
         "`out': key `MAXQUEUESIZ' is not a key of this section, row skipped",
         7000},
        {"mended",
         {"DELETE FROM cfg_connectoroptions WHERE keyname='MAXQUEUESIZ'",
          "UPDATE cfg_connectoroptions SET value='9000' WHERE keyname='MAXQUEUESIZE'"},
         0,
         {},
         "",
         9000},
        // Without options: a good name has nothing to export, a bad one is
        // reported as with them.
        {"connector names without options",
         {"INSERT INTO cfg_connectors (name) VALUES ('idle'), ('bad name')"},
         1,
         {"Server refreshed, but a row of the database configuration was skipped (CONNECTOR "
          "`bad name'): the daemon runs without it."},
         "CONNECTOR row with invalid name `bad name' skipped",
         9000},
        {"the bad name gone",
         {"DELETE FROM cfg_connectors WHERE name='bad name'"},
         0,
         {},
         "",
         9000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string &sql : c.change) ASSERT_TRUE(root(sql));
        const std::string good = lastok();
        // The tables change once for each case, then all four ways are tried on them. The first
        // has already dealt with the change when the others run, and they must still give the same
        // answer: a problem that persists is not reported just once.
        for (const char *how : {"--reload", "--refresh", "http", "qsp"}) {
            SCOPED_TRACE(how);
            if (how[0] == '-') {
                const result_t r = sb.run({how});
                EXPECT_EQ(r.status, c.status) << r.out;
                // With its full stop and newline this sentence stands only for complete success;
                // "Server refreshed, but" does not match it.
                EXPECT_EQ(r.out.find("Server refreshed.\n") != std::string::npos, c.status == 0)
                    << r.out;
                for (const std::string &text : c.named)
                    EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
            } else if (how[0] == 'h') {
                const std::string body = admin("info/reload");
                const std::string head = "{ \"status\": " + std::to_string(c.status);
                // On success the body is exactly the status object. On failure more text follows
                // the status, so only the beginning is compared and the expected phrases are
                // searched for afterwards.
                EXPECT_EQ(c.status == 0 ? body : body.substr(0, head.size()),
                          c.status == 0 ? head + " }" : head)
                    << body;
                for (const std::string &text : c.named)
                    EXPECT_NE(body.find(text), std::string::npos) << body;
            } else {
                const std::string reply = qsp_reload(qsp);
                const std::string head = stx + "132\n040:" + std::to_string(c.status) + "\n";
                EXPECT_EQ(reply.rfind(head, 0), 0u) << reply;
                // Starts as true when no message is expected; otherwise one of the decoded options
                // has to contain the text.
                bool logged = c.logged.empty();
                for (const std::string &m : qsp_messages(reply))
                    logged = logged || m.find(c.logged) != std::string::npos;
                EXPECT_TRUE(logged) << reply;
            }
            // Asked of the running daemon after each way, since a correct answer alone does not
            // show which settings are in force.
            EXPECT_EQ(max_queuesize(), c.in_force);
        }
        // The export that was not used is not the last good one.
        if (c.logged.find("last good") != std::string::npos) {
            EXPECT_EQ(lastok(), good);
        }
    }
    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);
}

}  // namespace
