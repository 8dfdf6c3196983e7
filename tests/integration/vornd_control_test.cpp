// vornd control: the control segment, --stop/--refresh/--reload with and
// without a running daemon, SIGTERM, detaching and start-up failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "httpmock.h"
#include "ports.h"
#include "vornd_harness.h"

using namespace vornd_test;

namespace {

bool stopped(const std::string &out) {
    return matches_with_dots(out, "About to stop vornd server...", " ok!\nServer stopped.\n");
}
bool refreshed(const std::string &out) {
    return matches_with_dots(
        out, "Sending refresh signal to server... ok!\nWaiting for refresh to complete...",
        " ok!\nServer refreshed.\n");
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The last line of a log, without its time stamp, thread and level columns.
std::string last_message(const std::string &log) {
    size_t end = log.size();
    if (end > 0 && log[end - 1] == '\n') end--;
    size_t begin = log.rfind('\n', end == 0 ? 0 : end - 1);
    begin = begin == std::string::npos ? 0 : begin + 1;
    std::string line = log.substr(begin, end - begin);
    for (const char *level : {"CRITICAL ", "ERROR    ", "WARNING  ", "INFO     "}) {
        size_t at = line.find(std::string("| ") + level);
        if (at != std::string::npos) return line.substr(at + 2 + strlen(level));
    }
    return line;
}

// What a controller reading a broken server.cfg would log: none of it may
// reach the daemon's log.
void expect_no_controller_lines(const std::string &log) {
    for (const char *text : {"config_reader_read", "unknown keyword", "shm_create"})
        EXPECT_EQ(log.find(text), std::string::npos) << text << "\n" << log;
}

}  // namespace

TEST(VorndControl, ControllersWithoutDaemon) {
    Sandbox sb;
    // A stop that finds no daemon has nothing to do: status 0.
    result_t r = sb.run({"--stop"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "About to stop vornd server... failed!\nIs server really running?\n");
    EXPECT_EQ(r.err, "");
    for (const char *mode : {"--refresh", "-reload"}) {
        r = sb.run({mode});
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_EQ(r.out,
                  "Sending refresh signal to server... failed!\nIs server really running?\n");
        EXPECT_EQ(r.err, "");
    }
    // Controllers never create the segment, nor write a log of their own.
    EXPECT_FALSE(segment_exists(sb.key()));
    EXPECT_FALSE(std::filesystem::exists(sb.dir() + "/log")) << sb.general_log();
}

TEST(VorndControl, SegmentSecondDaemonAndStop) {
    Sandbox sb;
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());

    int id = segment_id(sb.key());
    struct shmid_ds ds {};
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 1000u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    EXPECT_EQ(ds.shm_perm.uid, getuid());

    // ipcs lists it under the configured key.
    FILE *p = popen("ipcs -m", "r");
    ASSERT_NE(p, nullptr);
    std::string listing;
    bool listed = false;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        listing += line;
        // key shmid owner perms bytes nattch status
        std::vector<std::string> w = words(line);
        if (w.size() >= 6 && w[0] == sb.key_text() && w[1] == std::to_string(id))
            listed = w[3] == "600" && w[4] == "1000" && w[5] == "1";
    }
    pclose(p);
    EXPECT_TRUE(listed) << listing;

    result_t second = sb.run({"--fg"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out,
              "Server could not be started. Is it already running?\n"
              "Permission denied to shared memory segment with key=" +
                  sb.key_text() +
                  ".\n"
                  "Display existing segments with \"ipcs -m\".\n");
    // It says on its own standard error that a daemon runs there, and
    // leaves that daemon's log alone.
    EXPECT_NE(second.err.find("shm_create: shm already in use\n"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("vornd: a server already runs with this control key (pid " +
                              std::to_string(pid) + "); it was left as it is.\n"),
              std::string::npos)
        << second.err;
    expect_no_controller_lines(sb.general_log());

    result_t stop = sb.run({"--stop"});
    EXPECT_EQ(stop.status, 0);
    EXPECT_TRUE(stopped(stop.out)) << stop.out;
    EXPECT_EQ(stop.err, "");
    // "Server stopped." means the shutdown is through: its last line is in
    // the log already, before the process has ended.
    std::string log = sb.general_log();
    EXPECT_EQ(last_message(log), "vornd stopped (exit status 0)") << log;
    EXPECT_EQ(sb.wait_exit(pid), 0);
    EXPECT_FALSE(segment_exists(sb.key()));
    log = sb.general_log();
    EXPECT_NE(log.find("vornd will start (version "), std::string::npos);
    EXPECT_LT(log.find("vornd will shut down\n"), log.find("vornd stopped (exit status 0)\n"));
    EXPECT_EQ(count_of(log, "vornd stopped"), 1u) << log;
    EXPECT_EQ(last_message(log), "vornd stopped (exit status 0)") << log;
}

namespace {

// The files under a directory: name -> inode (a store moved aside, replaced
// or rotated gets a new one).
std::map<std::string, ino_t> files_under(const std::string &dir) {
    std::map<std::string, ino_t> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir, ec)) {
        struct stat st {};
        if (stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out[e.path().string().substr(dir.size())] = st.st_ino;
    }
    return out;
}

// Two incoming QSP connectors of the users file "users": "qspin", whose
// messages route to "sink".
std::string qspin_and_sink(int in_port, int sink_port) {
    return "LOGLEVEL=INFO\nCONNECTOR qspin <\nTYPE=INCOMING\nPROTOCOL=QSP\nADDRESS=127.0.0.1:" +
           std::to_string(in_port) +
           "\nUSERS=users\nINSTANCES=1\nROUTE=sink\n>\n"
           "CONNECTOR sink <\nTYPE=INCOMING\nPROTOCOL=QSP\nADDRESS=127.0.0.1:" +
           std::to_string(sink_port) + "\nUSERS=users\nINSTANCES=1\n>\n";
}

}  // namespace

// A second daemon that another control key leads to the spool directory of
// a running one stops before it writes a byte there: its terminal names the
// running daemon, whose log and stores stay as they were and which goes on
// serving (a submission takes a message id from the spool's counter).
TEST(VorndControl, SecondDaemonOnTheSameSpool) {
    Sandbox sb;
    const int port = vorntest::free_port();
    write_file(sb.dir() + "/users", "client secret\n");
    sb.write_config(qspin_and_sink(port, vorntest::free_port()));
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());
    ASSERT_TRUE(wait_until(
        [&] { return sb.general_log().find("vornd started") != std::string::npos; }, 5000));
    const std::string log_before = sb.general_log();
    const auto spool_before = files_under(sb.dir() + "/spool");
    ASSERT_FALSE(spool_before.empty());

    const int other = unique_shmkey();
    char other_text[16];
    snprintf(other_text, sizeof other_text, "0x%08x", static_cast<unsigned>(other));
    sb.env = {std::string("VORN_SHMKEY=") + other_text};
    const std::string said = "vornd: another vornd runs on this spool directory (" + sb.dir() +
                             "/spool, pid " + std::to_string(pid) + "); it was left as it is.\n";
    // In the foreground, detached (from the detached process itself), and
    // with the log at DEBUG2 echoed to the terminal: on standard error, as
    // the refusal of a control key in use; past reading its configuration,
    // the second one logs nothing before it stops.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--fg"}, std::vector<std::string>{},
          std::vector<std::string>{"--fg", "--debug"}}) {
        SCOPED_TRACE(args.empty() ? "detached" : args.back());
        result_t second = sb.run(args);
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.err, said);
        EXPECT_FALSE(segment_exists(other));
        if (args.size() < 2) {
            EXPECT_EQ(second.out, "");
            continue;
        }
        const std::string &echoed = second.out;
        EXPECT_NE(echoed.find("config_reader_read: Reading"), std::string::npos) << echoed;
        for (const char *later : {"zuvthread", "db_createall", "qe_seqno", "ldb_", "vornd stopped"})
            EXPECT_EQ(echoed.find(later), std::string::npos) << later << "\n" << echoed;
    }
    sb.env.clear();
    remove_segment(other);

    EXPECT_EQ(sb.general_log(), log_before);
    EXPECT_EQ(files_under(sb.dir() + "/spool"), spool_before);
    int fd = -1;
    ASSERT_TRUE(wait_until([&] { return (fd = connect_to(port)) >= 0; }, 10000));
    std::string logon =
        qsp_round_trip(fd, std::string("\x02") + "001\n022:client\n023:secret\n\x03");
    EXPECT_EQ(logon.rfind(std::string("\x02") + "101\n040:0\n", 0), 0u) << logon;
    std::string reply =
        qsp_round_trip(fd, std::string("\x02") + "002\n003:4912345\n016:48656C6C6F\n\x03");
    EXPECT_EQ(reply.rfind(std::string("\x02") + "102\n040:0\n001:", 0), 0u) << reply;
    close(fd);
    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);
}

// A stopping daemon gives the spool's lock up only once every store in the
// spool is closed: a daemon taking the spool at that very moment (another
// control key led it there) finds none of them still held.
TEST(VorndControl, SpoolLockGoesAfterEveryStore) {
    Sandbox sb;
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());
    ASSERT_TRUE(wait_until(
        [&] { return sb.general_log().find("vornd started") != std::string::npos; }, 5000));
    const std::string spool = sb.dir() + "/spool";
    std::map<std::string, int> stores;
    for (const auto &[name, inode] : files_under(spool))
        stores[name] = open((spool + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(stores.count("/leveldb/merge/LOCK")) << stores.size();
    const int counter = open((spool + "/seqno2").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(counter, 0);
    struct flock want {};
    want.l_type = F_WRLCK;
    want.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(counter, F_SETLK, &want), -1);  // the running daemon's

    // Taken the moment the daemon lets go, and the daemon held there while
    // the stores are looked at; one that never lets go is killed.
    std::atomic<bool> taken{false};
    std::thread watchdog([&] {
        if (!wait_until([&] { return taken.load(); }, 20000)) kill(pid, SIGKILL);
    });
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // Asked for without a pause: a waiter woken by the release would come
    // too late to see what the daemon does right after it.
    int r;
    while ((r = fcntl(counter, F_SETLK, &want)) == -1 && (errno == EAGAIN || errno == EACCES)) {
    }
    kill(pid, SIGSTOP);
    std::vector<std::string> held;
    for (const auto &[name, fd] : stores) {
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        if (fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
            held.push_back(name);
    }
    kill(pid, SIGCONT);
    taken = true;
    watchdog.join();
    for (const auto &[name, fd] : stores)
        if (fd >= 0) close(fd);
    close(counter);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(held, std::vector<std::string>{});
    EXPECT_EQ(sb.wait_exit(pid), 0);
}

TEST(VorndControl, RefreshAndReload) {
    Sandbox sb;
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());

    result_t r = sb.run({"--refresh"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(refreshed(r.out)) << r.out;

    // A reload rebuilds the configuration from the changed file.
    sb.write_config("LOGLEVEL=DEBUG\n");
    r = sb.run({"-reload"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(refreshed(r.out)) << r.out;
    EXPECT_EQ(segment_status(sb.key()), 1);
    EXPECT_TRUE(wait_until(
        [&] {
            return read_file(sb.dir() + "/log/debug").find("do_things: Enter") != std::string::npos;
        },
        5000));

    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);
    std::string log = sb.general_log();
    EXPECT_EQ(count_of(log, "server_refresh: done, return 0"), 3u);
    // The log tells the two apart.
    EXPECT_EQ(count_of(log, "vornd_refresh: refresh: closing every connection"), 1u) << log;
    EXPECT_EQ(count_of(log, "vornd_refresh: reload: keeping connections open"), 1u) << log;
}

// A typo anywhere in server.cfg keeps the daemon from being refreshed with
// it, and says so; it never keeps the operator from stopping the daemon,
// whose control key --stop then finds on its own (here in the file, the
// environment naming none).
TEST(VorndControl, TypoInTheFileDoesNotBlockStop) {
    Sandbox sb;
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());
    sb.write_config("LOGLEVEL=INFO\n# the control key\nSHMKEY=" + sb.key_text() +
                    "\nNO_SUCH_KEY=1\nCONNECTOR x <\nSHMKEY=0x1\n>\n");
    sb.env.push_back("VORN_SHMKEY");
    for (const char *mode : {"--refresh", "--reload"}) {
        result_t r = sb.run({mode});
        EXPECT_EQ(r.status, 3) << mode;
        EXPECT_NE(r.err.find("server.cfg has errors (\"vornd --verify\" lists them)"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("The running server was NOT re"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << mode;
    }
    EXPECT_EQ(segment_status(sb.key()), 1);
    result_t r = sb.run({"--stop"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" ok!\nServer stopped.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("has errors"), std::string::npos) << r.err;
    // The controller's own report of the refused line, once, on its own
    // standard error only.
    EXPECT_EQ(count_of(r.err, "Parse failed on row 4"), 1u) << r.err;
    EXPECT_EQ(sb.wait_exit(pid), 0);
    const std::string log = sb.general_log();
    expect_no_controller_lines(log);
    EXPECT_EQ(last_message(log), "vornd stopped (exit status 0)") << log;
}

// --stop with a server.cfg that does not parse reads the control key the
// way the configuration does: past comment lines and section bodies that
// hold "<", past the refused line (which opens no section, whatever its
// shape), the first general SHMKEY (then the overlay's). Each row's daemon
// runs on the key the file names; a stop sent to any other key finds no
// daemon and leaves it running.
TEST(VorndControl, StopFindsTheKeyOfABrokenFile) {
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    const std::string overlay =
        std::string("server.cfg.") + std::string(host).substr(0, std::string(host).find('.'));
    struct row {
        const char *what;
        std::string before, after;  // around "SHMKEY=<key>"
        std::string overlay;        // the overlay file, when the key is there
    };
    const std::string decoy = "SHMKEY=0x1\n";
    const row rows[] = {
        {"comments holding <", "# CONNECTOR name <\n#   KEY=value\n# >\nNO_SUCH_KEY=1\n", "\n", ""},
        {"after a section body", "CONNECTOR a <\nPROTOCOL=SMPP\n" + decoy + ">\n",
         "\nNO_SUCH_KEY=1\n", ""},
        {"section lines with comments", "CONNECTOR a < # first <\n" + decoy + "> # end <\n",
         "   # the key <\nBROKEN LINE\n", ""},
        {"a value holding <", "SERVERNAME=a<b\nNO_SUCH_KEY=1\n", "\n", ""},
        // The loader refuses a section start of an unknown type word, so it
        // opens no body: the key after it is a general one.
        {"unknown section type", "BOGUS x <\nNO_SUCH_KEY=1\n>\n", "\n" + decoy, ""},
        {"a key line shaped like a section start", "LOGLEVEL INFO <<< broken\n",
         "\nNO_SUCH_KEY=1\n>\n" + decoy, ""},
        {"two sections, no nesting", "CONNECTOR a <\nDB b <\n" + decoy + ">\n", "\n", ""},
        {"indented key", " " + decoy, "\n", ""},
        {"first one wins", "", "\nNO_SUCH_KEY=1\n" + decoy, ""},
        {"CRLF lines", "# a <\r\nCONNECTOR a <\r\n" + decoy + ">\r\n", "\r\nNO_SUCH_KEY=1\r\n", ""},
        {"in the overlay", "NO_SUCH_KEY=1\n", "", "SHMKEY=@\n"},
    };
    // The daemons run side by side, each in its own sandbox.
    std::vector<std::unique_ptr<Sandbox>> sandboxes;
    std::vector<pid_t> pids;
    for (size_t i = 0; i < std::size(rows); i++) {
        sandboxes.push_back(std::make_unique<Sandbox>());
        pids.push_back(sandboxes.back()->start_foreground());
    }
    for (size_t i = 0; i < std::size(rows); i++) {
        const row &r = rows[i];
        SCOPED_TRACE(r.what);
        Sandbox &sb = *sandboxes[i];
        ASSERT_TRUE(sb.wait_running());
        std::string cfg = "LOGLEVEL=INFO\n" + r.before;
        if (r.overlay.empty()) cfg += "SHMKEY=" + sb.key_text();
        cfg += r.after;
        sb.write_config(cfg);
        if (!r.overlay.empty()) {
            std::string text = r.overlay;
            text.replace(text.find('@'), 1, sb.key_text());
            write_file(sb.dir() + "/" + overlay, text);
        }
        sb.env.push_back("VORN_SHMKEY");  // the environment names none
        result_t res = sb.run({"--stop"});
        EXPECT_EQ(res.status, 0) << res.out << res.err;
        EXPECT_TRUE(stopped(res.out)) << res.out;
        EXPECT_NE(res.err.find("server.cfg has errors"), std::string::npos) << res.err;
        EXPECT_EQ(sb.wait_exit(pids[i]), 0);
        const std::string log = sb.general_log();
        expect_no_controller_lines(log);
        EXPECT_EQ(last_message(log), "vornd stopped (exit status 0)") << log;
    }
}

TEST(VorndControl, FailedRefreshIsReported) {
    Sandbox sb;
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());
    // A configuration that no longer loads fails the refresh, reported as
    // such with the line the daemon refused; the daemon keeps running with
    // the previous one. (The controller itself reads a valid configuration
    // of another directory.)
    Sandbox other;
    sb.env.push_back("VORNDIR=" + other.dir());
    sb.write_config("LOGLEVEL=INFO\nNO_SUCH_KEY=1\n");
    result_t r = sb.run({"--refresh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(matches_with_dots(
        r.out, "Sending refresh signal to server... ok!\nWaiting for refresh to complete...",
        " failed!\nconfig_reader_read: Parse failed on row 2 in file " + sb.dir() +
            "/server.cfg: `NO_SUCH_KEY=1'\nServer could not be refreshed.\n"))
        << r.out;
    EXPECT_EQ(segment_status(sb.key()), 1);
    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);
}

// A stop reaching the daemon while a controller waits for its refresh or
// reload: the controllers' last lines and exit statuses say what the daemon
// did. The refresh is held at its pause by the outgoing HTTP connector's
// request, which the provider leaves unanswered until the stop has been
// sent. SIGTERM: the refresh under way is finished and answered, the
// daemon then stops, and a request asked for after that refresh began is
// told it will not be served. `vornd --stop` is refused while a refresh
// runs: the refresh is answered as taken and the daemon runs on. The rows
// run side by side, each with a daemon of its own.
TEST(VorndControl, StopDuringARefreshIsAnsweredAsTheDaemonDidIt) {
    struct row_t {
        const char *what;
        const char *held;    // the controller whose refresh is under way
        const char *second;  // one asked for meanwhile, or none
        bool sigterm;        // else --stop
    };
    const row_t rows[] = {
        {"SIGTERM during --refresh", "--refresh", "--reload", true},
        {"SIGTERM during --reload", "--reload", "--refresh", true},
        {"--stop during --refresh", "--refresh", nullptr, false},
        {"--stop during --reload", "--reload", nullptr, false},
    };
    const std::string waiting =
        "Sending refresh signal to server... ok!\nWaiting for refresh to complete...";
    auto run_row = [&waiting](const row_t &row) {
        SCOPED_TRACE(row.what);
        Sandbox sb;
        httpmock_t provider;
        provider.script({mock_action_t::SILENT, ""});
        const int in_port = vorntest::free_port();
        write_file(sb.dir() + "/users", "client secret\n");
        // Every log line on disk as it is written: the test reads the
        // refresh's start while the main loop is busy with it.
        sb.write_config(
            "LOGLEVEL=INFO\nNOLOGSERVER=1\nCONNECTOR in <\nTYPE=INCOMING\n"
            "PROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
            std::to_string(in_port) +
            "\nUSERS=users\nINSTANCES=2\nROUTE=out\n>\n"
            "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=HTTP\nADDRESS=http://127.0.0.1:" +
            std::to_string(provider.port()) + "/send\nINSTANCES=1\nRETRYTIME=1\n>\n");
        pid_t pid = sb.start_foreground();
        ASSERT_TRUE(sb.wait_running());
        ASSERT_TRUE(wait_until(
            [&] {
                const int fd = connect_to(in_port, 1);
                if (fd >= 0) close(fd);
                return fd >= 0;
            },
            10000));
        EXPECT_NE(output_of("curl -s -S -m 10 'http://127.0.0.1:" + std::to_string(in_port) +
                            "/bin/send?USERNAME=client&PASSWORD=secret&DESTADDR=4917&MESSAGE=m'")
                      .find("\n0\nOK"),
                  std::string::npos);
        ASSERT_TRUE(provider.wait_requests(1, 10000));

        result_t held, second;
        std::thread held_thread([&] { held = sb.run({row.held}, 60000); });
        ASSERT_TRUE(wait_until(
            [&] { return count_of(sb.general_log(), "server_refresh: started") == 2; }, 10000))
            << sb.general_log();
        std::thread second_thread;
        if (row.second != nullptr) {
            second_thread = std::thread([&] { second = sb.run({row.second}, 60000); });
            // Its request is written: the byte names its kind.
            const int kind = strcmp(row.second, "--reload") == 0 ? 4 : 3;
            EXPECT_TRUE(wait_until([&] { return segment_status(sb.key()) == kind; }, 10000));
        }
        if (row.sigterm) {
            ASSERT_EQ(kill(pid, SIGTERM), 0);
        } else {
            const result_t stop = sb.run({"--stop"});
            EXPECT_EQ(stop.status, 1);
            EXPECT_EQ(stop.out,
                      "About to stop vornd server... failed!\nServer is being refreshed!\n");
        }
        // The provider lets the request go: the refresh goes on.
        provider.set_default({mock_action_t::ANSWER, mock_reply(200, "ok")});
        provider.close_all();
        held_thread.join();
        if (second_thread.joinable()) second_thread.join();

        if (row.sigterm) {
            EXPECT_EQ(held.status, 0) << held.out;
            EXPECT_TRUE(matches_with_dots(
                held.out, waiting,
                " ok!\nServer refreshed, and is stopping now: a stop was asked for.\n"))
                << held.out;
            EXPECT_EQ(second.status, 1) << second.out;
            EXPECT_TRUE(matches_with_dots(
                second.out, waiting,
                " failed!\nServer was not refreshed: it is stopping (a stop came first).\n"))
                << second.out;
            EXPECT_EQ(sb.wait_exit(pid), 0);
            // The start's refresh and the one the stop came during: the
            // second request never ran.
            EXPECT_EQ(count_of(sb.general_log(), "server_refresh: done, return 0"), 2u)
                << sb.general_log();
        } else {
            EXPECT_EQ(held.status, 0) << held.out;
            EXPECT_TRUE(refreshed(held.out)) << held.out;
            EXPECT_EQ(segment_status(sb.key()), 1);
            EXPECT_EQ(sb.run({"--stop"}).status, 0);
            EXPECT_EQ(sb.wait_exit(pid), 0);
        }
    };
    std::vector<std::thread> threads;
    for (const auto &row : rows) threads.emplace_back(run_row, std::cref(row));
    for (auto &t : threads) t.join();
}

TEST(VorndControl, ConcurrentRefreshesAreAllServed) {
    Sandbox sb;
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());
    result_t a, b, c;
    std::thread ta([&] { a = sb.run({"--refresh"}); });
    std::thread tb([&] { b = sb.run({"--reload"}); });
    std::thread tc([&] { c = sb.run({"--refresh"}); });
    ta.join();
    tb.join();
    tc.join();
    for (const result_t *r : {&a, &b, &c}) {
        EXPECT_EQ(r->status, 0);
        EXPECT_TRUE(refreshed(r->out)) << r->out;
    }
    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);
}

TEST(VorndControl, SigtermStops) {
    Sandbox sb;
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);
    EXPECT_FALSE(segment_exists(sb.key()));
    const std::string log = sb.general_log();
    EXPECT_NE(log.find("vornd will shut down\n"), std::string::npos);
    EXPECT_EQ(last_message(log), "vornd stopped (exit status 0)") << log;
}

TEST(VorndControl, StopDuringStartupIsKept) {
    // A stop written before the daemon reached the running state (here:
    // SIGTERM right after the segment appears) still ends it.
    Sandbox sb;
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(wait_until([&] { return segment_exists(sb.key()); }, 10000));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);
    EXPECT_FALSE(segment_exists(sb.key()));
}

TEST(VorndControl, StaleSegmentIsTakenOver) {
    // A segment left by a daemon that died while stopping: no process has
    // it attached, its status byte still says "stop".
    Sandbox sb;
    int id = shmget(sb.key(), 1000, IPC_CREAT | 0600);
    ASSERT_NE(id, -1);
    auto *p = static_cast<unsigned char *>(shmat(id, nullptr, 0));
    ASSERT_NE(p, reinterpret_cast<unsigned char *>(-1));
    p[0] = 2;
    shmdt(p);

    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());
    EXPECT_EQ(segment_id(sb.key()), id);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "daemon acted on the stale stop";
    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);
}

// A segment made first by another local user (the daemon runs as root), or
// one that group or others may write, would let that user stop the daemon:
// the daemon refuses to start on it and leaves it alone.
TEST(VorndControl, SegmentAnotherUserCouldWriteIsRefused) {
    struct row {
        bool other_user;
        int mode;
    } rows[] = {{true, 0666}, {true, 0600}, {false, 0666}, {false, 0620}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << (r.other_user ? "other user" : "this user") << " mode "
                                        << std::oct << r.mode);
        if (r.other_user && geteuid() != 0) continue;  // needs root to play another user
        Sandbox sb;
        pid_t maker = fork();
        ASSERT_GE(maker, 0);
        if (maker == 0) {
            if (r.other_user && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
            _exit(shmget(sb.key(), 1000, IPC_CREAT | r.mode) == -1 ? 1 : 0);
        }
        int ws = 0;
        waitpid(maker, &ws, 0);
        ASSERT_EQ(decode_status(ws), 0);
        struct shmid_ds before {};
        ASSERT_EQ(shmctl(segment_id(sb.key()), IPC_STAT, &before), 0);

        result_t res = sb.run({"--fg"}, 5000);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.out,
                  "Server could not be started. Is it already running?\n"
                  "Permission denied to shared memory segment with key=" +
                      sb.key_text() +
                      ".\n"
                      "Display existing segments with \"ipcs -m\".\n");
        struct shmid_ds after {};
        ASSERT_EQ(shmctl(segment_id(sb.key()), IPC_STAT, &after), 0);
        EXPECT_EQ(after.shm_perm.uid, before.shm_perm.uid);
        EXPECT_EQ(after.shm_perm.mode, before.shm_perm.mode);
        EXPECT_EQ(after.shm_nattch, 0u);
    }
}

// Two daemons started at the same moment on one key: exactly one runs, the
// other is refused as a second daemon is.
TEST(VorndControl, SimultaneousStartsRunOneDaemon) {
    for (int round = 0; round < 3; round++) {
        Sandbox sb;
        pid_t a = sb.start_foreground();
        pid_t b = sb.start_foreground();
        int ws = 0;
        pid_t loser = -1;
        ASSERT_TRUE(wait_until(
            [&] {
                for (pid_t p : {a, b})
                    if (waitpid(p, &ws, WNOHANG) == p) loser = p;
                return loser != -1;
            },
            10000))
            << "round " << round << ": both daemons kept running";
        EXPECT_EQ(decode_status(ws), 1) << "round " << round;
        pid_t winner = loser == a ? b : a;
        ASSERT_TRUE(sb.wait_running()) << "round " << round;
        EXPECT_TRUE(process_alive(winner)) << "round " << round;
        result_t stop = sb.run({"--stop"});
        EXPECT_EQ(stop.status, 0) << stop.out;
        EXPECT_EQ(sb.wait_exit(winner), 0) << "round " << round;
        EXPECT_FALSE(segment_exists(sb.key()));
    }
}

// A daemon that was killed leaves its segment; --stop then finds no daemon
// at once, also when it died in the middle of a refresh.
TEST(VorndControl, StopAfterACrashFindsNoDaemon) {
    for (int status : {1, 3}) {  // running, refreshing
        Sandbox sb;
        pid_t pid = sb.start_foreground();
        ASSERT_TRUE(sb.wait_running());
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        EXPECT_EQ(sb.wait_exit(pid), 128 + SIGKILL);
        ASSERT_TRUE(segment_exists(sb.key()));
        int id = segment_id(sb.key());
        auto *p = static_cast<unsigned char *>(shmat(id, nullptr, 0));
        ASSERT_NE(p, reinterpret_cast<unsigned char *>(-1));
        p[0] = static_cast<unsigned char>(status);  // as the crash left it
        shmdt(p);

        auto start = std::chrono::steady_clock::now();
        result_t r = sb.run({"--stop"});
        EXPECT_EQ(r.status, 0) << status;
        EXPECT_EQ(r.out, "About to stop vornd server... failed!\nIs server really running?\n")
            << status;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        // The next daemon takes the segment over (a stale stop in it first,
        // so that running is the new daemon's word, not the crash's).
        p = static_cast<unsigned char *>(shmat(id, nullptr, 0));
        ASSERT_NE(p, reinterpret_cast<unsigned char *>(-1));
        p[0] = 2;
        shmdt(p);
        pid = sb.start_foreground();
        ASSERT_TRUE(sb.wait_running());
        EXPECT_EQ(sb.run({"--stop"}).status, 0);
        EXPECT_EQ(sb.wait_exit(pid), 0);
    }
}

TEST(VorndControl, EnvironmentOverridesShmkey) {
    Sandbox sb;
    int file_key = unique_shmkey();
    char buf[64];
    snprintf(buf, sizeof buf, "SHMKEY=0x%08x\n", static_cast<unsigned>(file_key));
    sb.write_config(buf);
    pid_t pid = sb.start_foreground();  // VORN_SHMKEY names sb.key()
    ASSERT_TRUE(sb.wait_running());
    EXPECT_FALSE(segment_exists(file_key));
    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    EXPECT_EQ(sb.wait_exit(pid), 0);
    remove_segment(file_key);
}

TEST(VorndControl, DetachesAndReportsStart) {
    Sandbox sb;
    result_t r = sb.run({});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    // The parent returned only after the daemon reported that it runs.
    EXPECT_EQ(segment_status(sb.key()), 1);

    std::vector<pid_t> daemons = find_daemons(sb.key_text());
    ASSERT_EQ(daemons.size(), 1u);
    pid_t daemon = daemons[0];
    // Detached: a session of its own.
    EXPECT_EQ(getsid(daemon), daemon);

    result_t stop = sb.run({"--stop"});
    EXPECT_EQ(stop.status, 0);
    EXPECT_TRUE(stopped(stop.out)) << stop.out;
    EXPECT_TRUE(wait_until([&] { return !process_alive(daemon); }, 5000));
}

TEST(VorndControl, StartupFailureReachesWaitingParent) {
    Sandbox sb;
    sb.write_config("BACKEND_SEQNO=NOPE\n");
    const std::string message = "vornd: Can't find storage profile `NOPE'\n";

    result_t r = sb.run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, message);
    // The failed daemon removes its segment on the way out.
    EXPECT_TRUE(wait_until([&] { return !segment_exists(sb.key()); }, 5000));

    // In the foreground the same text goes to standard output.
    pid_t pid = sb.start_foreground();
    EXPECT_EQ(sb.wait_exit(pid), 1);
    EXPECT_EQ(read_file(sb.dir() + "/fg.out"), message);
    EXPECT_FALSE(segment_exists(sb.key()));
    const std::string log = sb.general_log();
    EXPECT_EQ(last_message(log), "vornd stopped (exit status 1)") << log;
}

TEST(VorndControl, StartupFailureWithUserCreditsWithoutNode) {
    Sandbox sb;
    sb.write_config("USE_VORNUSER_CREDIT=1\n");
    result_t r = sb.run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "vornd: USE_VORNUSER_CREDIT requires NODEID to be non-zero.\n");
}

TEST(VorndControl, DebugEchoesTheLog) {
    struct {
        std::vector<std::string> args;
        bool echo;
    } cases[] = {
        {{"--fg", "--debug"}, true},
        {{"-fg", "-debug2", "-nostdout"}, false},
        {{"--nostdout", "--fg", "--debug"}, true},
    };
    // The three daemons run side by side, each in its own sandbox.
    Sandbox sandboxes[std::size(cases)];
    pid_t pids[std::size(cases)];
    for (size_t i = 0; i < std::size(cases); i++) pids[i] = sandboxes[i].start(cases[i].args);
    for (size_t i = 0; i < std::size(cases); i++) {
        ASSERT_TRUE(sandboxes[i].wait_running());
        kill(pids[i], SIGTERM);
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        Sandbox &sb = sandboxes[i];
        EXPECT_EQ(sb.wait_exit(pids[i]), 0);
        std::string out = read_file(sb.dir() + "/fg.out");
        EXPECT_EQ(out.find("vornd started\n") != std::string::npos, c.echo)
            << c.args.back() << ": " << out;
        // DEBUG2 lines are written when the levels come from the command line.
        EXPECT_NE(read_file(sb.dir() + "/log/debug").find("DEBUG2"), std::string::npos);
    }
}

namespace {

// What vornd shows on a terminal, its standard output and error, while it
// runs with args until while_up has run and a SIGTERM ends it: the text (line
// ends as the terminal writes them, CR LF, made LF) and the wait status.
std::string on_a_terminal(Sandbox &sb, const std::vector<std::string> &args,
                          const std::function<void()> &while_up, int *status) {
    *status = -1;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    if (master < 0) return "";
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave, 0);
    pid_t pid = sb.spawn(args, slave, slave);
    close(slave);
    // The terminal is read all along: a full one would hold the daemon.
    std::string out;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    });
    const bool up = sb.wait_running();
    EXPECT_TRUE(up);
    if (up) while_up();
    kill(pid, SIGTERM);
    waitpid(pid, status, 0);
    reader.join();  // EIO once the daemon's end of the terminal is closed
    close(master);
    std::string text;
    for (size_t at = 0; at < out.size(); at++)
        if (!(out[at] == '\r' && at + 1 < out.size() && out[at + 1] == '\n')) text += out[at];
    return text;
}

}  // namespace

// On a terminal the foreground daemon shows its log, and a last line once it
// has stopped; --nostdout keeps the terminal quiet. (Into a file, as above,
// --fg alone writes nothing.)
TEST(VorndControl, ForegroundOnATerminalShowsTheLog) {
    const std::function<void()> nothing = [] {};
    for (bool quiet : {false, true}) {
        Sandbox sb;
        std::vector<std::string> args = {"--fg"};
        if (quiet) args.push_back("--nostdout");
        int ws = 0;
        const std::string out = on_a_terminal(sb, args, nothing, &ws);
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
        EXPECT_EQ(out.find("vornd started") != std::string::npos, !quiet) << out;
        EXPECT_EQ(out.find("vornd stopped (exit status 0)") != std::string::npos, !quiet) << out;
    }
}

// The terminal shows the event lines of every connector together: each
// names its connector beside the instance, while the connector's own file
// keeps the instance alone.
TEST(VorndControl, TerminalNamesTheConnectorOfAnEventLine) {
    Sandbox sb;
    write_file(sb.dir() + "/users", "client secret\n");
    const int in_port = vorntest::free_port(), sink_port = vorntest::free_port();
    sb.write_config(qspin_and_sink(in_port, sink_port));
    const std::string stx("\x02");
    int ws = 0;
    const std::string out = on_a_terminal(
        sb, {"--fg"},
        [&] {
            int sink = -1, in = -1;
            ASSERT_TRUE(wait_until([&] { return (sink = connect_to(sink_port)) >= 0; }, 10000));
            ASSERT_TRUE(wait_until([&] { return (in = connect_to(in_port)) >= 0; }, 10000));
            for (int fd : {sink, in})
                EXPECT_EQ(qsp_round_trip(fd, stx + "001\n022:client\n023:secret\n\x03")
                              .rfind(stx + "101\n040:0\n", 0),
                          0u);
            EXPECT_EQ(qsp_round_trip(in, stx + "002\n003:4912345\n016:48656C6C6F\n\x03")
                          .rfind(stx + "102\n040:0\n001:", 0),
                      0u);
            close(in);
            close(sink);
        },
        &ws);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    for (const char *name : {"qspin", "sink"}) {
        const std::string file = read_file(sb.dir() + "/log/connector." + name);
        std::istringstream lines(file);
        int shown = 0;
        for (std::string line; std::getline(lines, line); shown++) {
            // "<date> <time> (<instance>) EVENT ..." in the file,
            // "(<name>,<instance>)" on the terminal.
            const auto w = words(line);
            ASSERT_GE(w.size(), 4u) << line;
            ASSERT_TRUE(w[2].size() >= 3 && w[2].front() == '(' && w[2].back() == ')' &&
                        w[2].find_first_not_of("0123456789", 1) == w[2].size() - 1)
                << name << ": " << line;
            const size_t column = line.find('(');
            const std::string echoed =
                line.substr(0, column + 1) + name + "," + line.substr(column + 1) + "\n";
            EXPECT_NE(out.find(echoed), std::string::npos) << echoed << "\n" << out;
        }
        EXPECT_GT(shown, 0) << name << " has no event line";
    }
    // A connection to each, and the message taken by "qspin".
    EXPECT_NE(out.find("(sink,"), std::string::npos) << out;
    EXPECT_NE(out.find(" RECEIVE OK "), std::string::npos) << out;
}

TEST(VorndControl, DebugDetachesButKeepsTheTerminal) {
    Sandbox sb;
    pid_t parent = sb.start({"--debug"});
    EXPECT_EQ(sb.wait_exit(parent), 0);
    EXPECT_EQ(segment_status(sb.key()), 1);
    std::vector<pid_t> daemons = find_daemons(sb.key_text());
    ASSERT_EQ(daemons.size(), 1u);
    EXPECT_NE(getsid(daemons[0]), daemons[0]) << "no session of its own with --debug";
    EXPECT_EQ(sb.run({"--stop"}).status, 0);
    EXPECT_TRUE(wait_until([&] { return !process_alive(daemons[0]); }, 5000));
    // The daemon went on writing the log to the output it was started with.
    EXPECT_NE(read_file(sb.dir() + "/fg.out").find("vornd will shut down\n"), std::string::npos);
}

// The probe creates threads until the system refuses, so it runs under an
// address-space limit and alone (see CMakeLists.txt).
TEST(VorndThreadcount, CountsUntilTheLimit) {
    Sandbox sb;
    // The limit sits a little above what a started daemon of this build maps.
    pid_t pid = sb.start_foreground();
    ASSERT_TRUE(sb.wait_running());
    long long vmsize =
        number_after(read_file("/proc/" + std::to_string(pid) + "/status"), "VmSize:");
    ASSERT_GT(vmsize, 0);
    rlim_t base = static_cast<rlim_t>(vmsize) * 1024;
    kill(pid, SIGTERM);
    ASSERT_EQ(sb.wait_exit(pid), 0);

    sb.as_limit = base + (128u << 20);
    // The sanitizer runtime would otherwise give every thread an alternate
    // signal stack of its own when it starts.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    sb.env.push_back("ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "use_sigaltstack=0");
    result_t r = sb.run({"--threadcount", "--bogus"}, 60000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    long long created = number_after(r.err, "Successfully created");
    EXPECT_GT(created, 10) << r.err;
    EXPECT_EQ(r.err,
              "vorn_countthreads: Successfully created " + std::to_string(created) + " threads.\n");
    EXPECT_FALSE(segment_exists(sb.key()));
}
