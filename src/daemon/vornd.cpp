// vornd: the daemon's command line, run modes, start-up, main loop, refresh
// and shutdown.
#include "daemon/vornd.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/shm.h>
#include <sys/mman.h>
#include <libxml/parser.h>
#include <openssl/opensslv.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ctime>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "policy/access.h"
#include "policy/acl.h"
#include "policy/conditions.h"
#include "policy/throttling.h"
#include "core/connector/connectorgroup.h"
#include "core/receipt/dlr.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/instance/connectors.h"
#include "core/queue/mergein.h"
#include "message/qsp.h"
#include "daemon/dbconfig.h"
#include "daemon/vornschema.h"
#include "message/wbxmltables.h"
#include "plugins/httpclient.h"
#include "plugins/plugins.h"
#include "plugins/qestore_service.h"
#include "http/admin.h"
#include "http/httpout.h"
#include "http/server.h"
#include "mms/mmsout.h"
#include "protocols/ois/ois.h"
#include "protocols/qsp/qspserver.h"
#include "protocols/cimd2/cimd2.h"
#include "protocols/gsm/gsmmodem.h"
#include "protocols/modem/modem.h"
#include "protocols/smpp/smpp.h"
#include "protocols/ucp/ucp.h"
#include "sessions/csm_machine.h"
#include "sessions/sessions.h"
#include "smtp/client.h"
#include "smtp/server.h"
#include "core/route/routing.h"
#include "store/db.h"
#include "store/localstores.h"
#include "core/connector/failure.h"
#include "store/qestore.h"
#include "store/scts.h"
#include "store/seqno.h"
#include "config/confreader.h"
#include "config/dnsconf.h"
#include "config/dynconf.h"
#include "daemon/version.h"
#include "foundation/dns.h"
#include "foundation/charset.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/pool.h"
#include "foundation/logsummary.h"
#include "foundation/procutil.h"
#include "foundation/threadtype.h"
#include "foundation/timeutil.h"
#include "foundation/vbuftype.h"

int vorndrunmode = VORND_MODE_DAEMON;
int keeptty = 0;
// --nostdout was given: the foreground echo on a terminal stays off.
static int nostdout_given = 0;
int loglevelfromcmd = 0;
int yes_entered = 0;

int vornd_tick_ms = 1000;
int expire_passes = 0;

namespace {

constexpr const char *PROGRAM_NAME = "vornd";

constexpr const char *HELP_TEXT =
    "Syntax:\nvornd [options]\n\n"
    "Options:\n"
    "--help         Display this help information\n"
    "--refresh      Refresh running server\n"
    "--reload       Refresh running server, keeping all connectors open\n"
    "--stop         Stop running server\n"
    "--version      Display version information\n"
    "--debug        Set debug level to DEBUG\n"
    "--fg           Run in foreground\n"
    "--upgradedb    Upgrade the database schema\n"
    "--upgradesql   Print the SQL commands to upgrade the database schema\n"
    "--nostdout     Don't send log output to stdout\n"
    "--threadcount  Count the number of threads that can be created\n"
    "--exportxml    Export the databases to the file 'vorn.xml'\n"
    "--importxml    Import the messages from the file 'vorn.xml'.\n"
    "--initdbconfig Copy settings from server.cfg to the database.\n";

constexpr const char *TXT_OPENSSL = "SSL support enabled, using OpenSSL version %s.\n";
constexpr const char *TXT_WILL_START = "vornd will start (version %s, %s)\n";
constexpr const char *TXT_STARTED = "vornd started\n";
constexpr const char *TXT_WILL_SHUT_DOWN = "vornd will shut down\n";
constexpr const char *TXT_VORNUSER_CREDIT =
    "vornd: USE_VORNUSER_CREDIT requires NODEID to be non-zero.\n";
constexpr const char *TXT_SPOOL_IN_USE =
    "vornd: another vornd runs on this spool directory; stop it before --importxml or "
    "--exportxml\n";
constexpr const char *TXT_IMPORT_NOT_SAVED =
    "vornd: imported messages could not all be saved to the message store\n";

// Stack of each probe thread of --threadcount.
constexpr size_t THREADCOUNT_STACK = 512 * 1024;
#if defined(__SANITIZE_ADDRESS__)
// Address space the sanitizer runtime needs for each new thread and for the
// clean-up after the probe. It aborts instead of failing when a mapping of
// its own is refused, so the probe stops while that much is still free.
constexpr size_t THREADCOUNT_HEADROOM = 2 * 1024 * 1024;
#endif

// Ticks since the last expiry pass.
int expire_ticks = 0;
// What run returned, for the last line of the shutdown.
int run_status = 0;
// The parent's read end of the status pipe is closed in the child; the
// child's write end is closed once "0" was reported.

std::string conf_text(dynconf3_t *dc3, conf_name_t name) {
    vbuf_t *vb = nullptr;
    dynconf3_get_string_value(dc3, name, &vb);
    std::string out = vb ? std::string(vbuf_tostring(vb), vbuf_length(vb)) : std::string();
    vbuf_destroy(vb);
    return out;
}

void replace_text(char **slot, const std::string &value) {
    free(*slot);
    *slot = strdup(value.c_str());
    if (!*slot) abort();
}

[[noreturn]] void invalid_option(const char *arg) {
    fail_invalidoption(PROGRAM_NAME, arg);
    fflush(stdout);
    exit(1);
}

// The --seqno value: a whole decimal number that fits 64 bits, else exit 1.
int64_t parse_seqno(const char *text) {
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') {
        fprintf(stderr, VORND_TXT_SEQNO_INVALID, text);
        exit(1);
    }
    return v;
}

// Releases what main holds before an early exit.
void release_globals() {
    free(vorndir);
    vorndir = nullptr;
    free(spooldir);
    spooldir = nullptr;
}

// The standard error of the command that started a detached daemon, kept
// until the daemon holds its spool: a refusal there is the operator's to
// read, as the refusal of a control key in use is.
int starter_stderr = -1;

// Takes the spool directory's lock for the daemon; true, after telling the
// operator on standard error (and nobody's log), when another process holds
// it. A waiting parent gets the status alone.
bool spool_taken() {
    const pid_t holder = qe_seqno_claim();
    if (holder != 0) {
        char msg[PIPELOG_MAX];
        if (holder > 0)
            snprintf(msg, sizeof msg, VORND_TXT_SPOOL_HELD, spooldir, static_cast<int>(holder));
        else
            snprintf(msg, sizeof msg, VORND_TXT_SPOOL_HELD_NO_PID, spooldir);
        fflush(stderr);
        const int fd = starter_stderr >= 0 ? starter_stderr : STDERR_FILENO;
        for (size_t done = 0, len = strlen(msg); done < len;) {
            const ssize_t n = write(fd, msg + done, len - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        pipe_report_failed(1, "%s", "");
    }
    if (starter_stderr >= 0) close(starter_stderr);
    starter_stderr = -1;
    return holder != 0;
}

int reap_children() {
    int reaped = 0;
    for (;;) {
        pid_t p = waitpid(0, nullptr, 0);
        if (p > 0) {
            reaped++;
            continue;
        }
        if (p == -1 && errno == EINTR) continue;
        break;
    }
    return reaped;
}

}  // namespace

// ---- command line ---------------------------------------------------------

void print_program_help() {
    version_info();
    fputs(HELP_TEXT, stdout);
}

void print_program_info() {
    version_info();
    printf(TXT_OPENSSL, OPENSSL_VERSION_TEXT);
    printf("--\n");
}

int get_options(int argc, char **argv) {
    int i = 1;
    for (; i < argc; i++) {
        const char *a = argv[i];
        if (a[0] != '-') break;
        // Every option but --yes also answers to its single-dash form.
        const char *name = a[1] == '-' ? a + 2 : a + 1;
        bool dd = a[1] == '-';
        auto is = [name](const char *o) { return strcmp(name, o) == 0; };
        if (is("help") || (!dd && is("h"))) {
            print_program_help();
            fflush(stdout);
            exit(0);
        } else if ((dd && is("version")) || (!dd && is("v"))) {
            vorndrunmode = VORND_MODE_VERSION;
        } else if (is("debug") || is("debug2")) {
            log_setlevels_debug();
            loglevelfromcmd = 1;
            vornd_logstdout = 1;
            log_set_stdout(1);
        } else if (is("nostdout")) {
            nostdout_given = 1;
            vornd_logstdout = 0;
            log_set_stdout(0);
        } else if (is("fg")) {
            keeptty = 1;
        } else if (is("stop")) {
            vorndrunmode = VORND_MODE_STOP;
        } else if (is("refresh")) {
            vorndrunmode = VORND_MODE_REFRESH;
        } else if (is("reload")) {
            vorndrunmode = VORND_MODE_RELOAD;
        } else if (is("upgradedb")) {
            vorndrunmode = VORND_MODE_UPGRADEDB;
            keeptty = 1;
        } else if (is("upgradesql")) {
            vorndrunmode = VORND_MODE_UPGRADESQL;
            keeptty = 1;
        } else if (is("verify") || is("importxml") || is("exportxml")) {
            vorndrunmode = is("verify")      ? VORND_MODE_VERIFY
                           : is("importxml") ? VORND_MODE_IMPORTXML
                                             : VORND_MODE_EXPORTXML;
            vornd_logstdout = 1;
            log_set_stdout(1);
        } else if (is("initdbconfig")) {
            vorndrunmode = VORND_MODE_INITDBCONFIG;
        } else if (is("threadcount")) {
            vorn_countthreads();
            fflush(stdout);
            exit(0);
        } else if (is("testing")) {
        } else if (dd && is("yes")) {
            yes_entered = 1;
        } else if (is("seqno")) {
            if (i + 1 >= argc) {
                fputs(VORND_TXT_SEQNO_MISSING, stderr);
                exit(1);
            }
            seqno_start = parse_seqno(argv[++i]);
            printf(VORND_TXT_SEQNO_RESTART, static_cast<long>(seqno_start));
        } else {
            invalid_option(a);
        }
    }
    return i;
}

// ---- controllers when server.cfg does not load -----------------------------

namespace {

// A control key as the configuration takes it: a whole number (decimal, or
// hex with "0x"), not 0; none otherwise.
std::optional<int> shmkey_value(const std::string &text) {
    if (text.empty()) return std::nullopt;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v == 0) return std::nullopt;
    return static_cast<int>(v);
}

// The first general SHMKEY of one file, read as the configuration reads it
// but past any line it would refuse. None when the file names none.
std::optional<int> shmkey_in_file(const std::string &path) {
    const std::optional<std::string> value = dynconf3_general_value_in_file(path, "SHMKEY");
    return value ? shmkey_value(*value) : std::nullopt;
}

// The control key as the configuration would give it, read without building
// the configuration: the environment override first, then server.cfg, then
// its per-host overlay. 0 (the default key) when none names one.
int shmkey_without_configuration(const std::string &path) {
    for (char **e = vorn_envp; e && *e; e++)
        if (strncmp(*e, "VORN_SHMKEY=", 12) == 0) {
            if (auto key = shmkey_value(*e + 12)) return *key;
        }
    if (auto key = shmkey_in_file(path)) return *key;
    std::string overlay = dynconf3_overlay_name();
    if (overlay.empty()) return 0;
    return shmkey_in_file(std::string(vorndir ? vorndir : "") + "/" + overlay).value_or(0);
}

// A typo anywhere in server.cfg must not keep the operator from stopping the
// daemon: --stop finds the control key on its own and stops it. A refresh or
// reload would only read the same broken file again, so it is not sent, and
// the operator is told so plainly. Returns the exit status.
int controller_without_configuration(const std::string &path) {
    const char *what = vorndrunmode == VORND_MODE_STOP      ? "stopped"
                       : vorndrunmode == VORND_MODE_REFRESH ? "refreshed"
                       : vorndrunmode == VORND_MODE_RELOAD  ? "reloaded"
                                                            : nullptr;
    if (!what) return 3;
    // The reader printed the line it refused; what else kept the file from
    // loading (a mandatory key a section lacks) is printed here, so that the
    // controller names what the daemon's own reload paths would.
    for (const std::string &line : dynconf3_new_errors())
        if (line != config_reader_refusal()) fprintf(stderr, "%s\n", line.c_str());
    fprintf(stderr, VORND_TXT_CONFIG_BROKEN, path.c_str());
    if (vorndrunmode != VORND_MODE_STOP) {
        fprintf(stderr, VORND_TXT_CONTROLLER_NOT_SENT, what);
        fflush(stderr);
        return 3;
    }
    shmkey = shmkey_without_configuration(path);
    int r = vornd_signal_stop();
    fflush(stdout);
    return r == 0 ? 0 : 1;
}

}  // namespace

// ---- detaching and the status pipe ---------------------------------------

void disconnect_tty() {
    fflush(stdout);
    fflush(stderr);
    if (pipe(pipefd) == -1) {
        pipefd[0] = pipefd[1] = -1;
        return;
    }
    pid_t pid = fork();
    if (pid == -1) {
        printf("%s", VORND_TXT_NO_DETACH);
        fflush(stdout);
        exit(1);
    }
    if (pid > 0) {
        close(pipefd[1]);
        // Only an explicit "0" means the daemon is up; a daemon that died
        // before reporting leaves end of file, which is a failed start.
        char c = 0;
        ssize_t n;
        while ((n = read(pipefd[0], &c, 1)) == -1 && errno == EINTR) {
        }
        if (n == 1 && c == '0') {
            // The problems the start went on with came in the same write as
            // the "0": they are in the pipe already.
            char notes[PIPELOG_MAX];
            ssize_t m;
            fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
            while ((m = read(pipefd[0], notes, sizeof notes)) == -1 && errno == EINTR) {
            }
            if (m > 0) fwrite(notes, 1, static_cast<size_t>(m), stderr);
            fflush(stderr);
            _exit(0);
        }
        if (n != 1) {
            fputs(VORND_TXT_NO_STATUS, stdout);
            printf(PIPELOG_MSG_SEE_LOG, log_general_path().c_str());
            fflush(stdout);
            _exit(1);
        }
        char msg[PIPELOG_MAX];
        ssize_t m;
        while ((m = read(pipefd[0], msg, sizeof msg)) == -1 && errno == EINTR) {
        }
        if (m > 0) fwrite(msg, 1, static_cast<size_t>(m), stdout);
        fflush(stdout);
        _exit(c >= '1' && c <= '9' ? c - '0' : 1);
    }
    close(pipefd[0]);
    pipefd[0] = -1;
    // Programs the daemon starts later must not keep the parent waiting.
    fcntl(pipefd[1], F_SETFD, FD_CLOEXEC);
    int fd = open("/dev/null", O_RDONLY);
    if (fd == -1 || dup2(fd, STDIN_FILENO) == -1) exit(1);
    if (fd != STDIN_FILENO) close(fd);
    if (loglevelfromcmd) return;
    starter_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    fd = open("/dev/null", O_WRONLY);
    if (fd != -1) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        if (fd > STDERR_FILENO) close(fd);
    }
    setsid();
}

// ---- thread probe -----------------------------------------------------------

namespace {

struct probe_thread {
    pthread_t id;
    pthread_mutex_t gate;
    probe_thread *next;
};

// Whether the address space still has room for one more probe thread and
// everything after it; always true outside sanitizer builds.
bool probe_headroom() {
#if defined(__SANITIZE_ADDRESS__)
    void *p = mmap(nullptr, THREADCOUNT_HEADROOM, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    munmap(p, THREADCOUNT_HEADROOM);
#endif
    return true;
}

void *probe_body(void *arg) {
    auto *t = static_cast<probe_thread *>(arg);
    pthread_mutex_lock(&t->gate);
    pthread_mutex_unlock(&t->gate);
    return nullptr;
}

}  // namespace

void vorn_countthreads() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t stacksize = 0;
    if (pthread_attr_getstacksize(&attr, &stacksize) == 0)
        pthread_attr_setstacksize(&attr, THREADCOUNT_STACK);
    probe_thread *threads = nullptr;
    int count = 0;
    while (probe_headroom()) {
        // Plain malloc: under an exhausted address space this fails like the
        // thread creation does, and ends the probe the same way.
        auto *t = static_cast<probe_thread *>(malloc(sizeof(probe_thread)));
        if (!t) break;
        pthread_mutex_init(&t->gate, nullptr);
        pthread_mutex_lock(&t->gate);
        if (pthread_create(&t->id, &attr, probe_body, t) != 0) {
            pthread_mutex_unlock(&t->gate);
            pthread_mutex_destroy(&t->gate);
            free(t);
            break;
        }
        t->next = threads;
        threads = t;
        count++;
    }
    pthread_attr_destroy(&attr);
    fprintf(stderr, VORND_TXT_THREADCOUNT, __func__, count);
    while (threads) {
        probe_thread *t = threads;
        threads = t->next;
        pthread_mutex_unlock(&t->gate);
        pthread_join(t->id, nullptr);
        pthread_mutex_destroy(&t->gate);
        free(t);
    }
}

// ---- start-up, main loop, refresh ---------------------------------------------

void setup_signals() {
    sigset_t signalset;
    sigfillset(&signalset);
    sigdelset(&signalset, SIGKILL);
    sigdelset(&signalset, SIGSTOP);
    sigdelset(&signalset, SIGTERM);
    sigprocmask(SIG_BLOCK, &signalset, nullptr);
    pthread_sigmask(SIG_BLOCK, &signalset, nullptr);
    control_install_sigterm();
}

int vornd_startup_abandoned() {
    return startup_abandoned.load(std::memory_order_acquire);
}

namespace {

// Serialises refreshes: the main loop's, and those that QSP and HTTP
// administration run on a session thread. Taken before the configuration
// is built, so two requests are served one after the other.
std::mutex refresh_lock;

// Wrappers with the shape vorn_backend_set wants.
int use_qe_service(conf_section_t *service) {
    int r = qe_db_use_service(service);
    if (r != 0)
        pipelog(1, XLOG_CRITICAL, "Could not initialize message store, qe_db_init returned %d\n",
                r);
    return r;
}

// Gives up a start-up that passed the start lock: parked threads learn that
// they must end before the lock lets them go.
int abandon_startup() {
    startup_abandoned.store(1, std::memory_order_release);
    mutex_unlock(startlock);
    return 1;
}

const char *plural(int n) {
    return n == 1 ? "" : "s";
}

struct thread_counts {
    int plugin_threads = 0;
    int connector_threads = 0;
    int reader_threads = 0;
};

}  // namespace

void count_plugin(const char *name, int threads, void *arg) {
    (void)name;
    static_cast<thread_counts *>(arg)->plugin_threads += threads;
}

void count_cc(const connector_threadinfo_t *info, void *arg) {
    auto *c = static_cast<thread_counts *>(arg);
    if (!info || !info->has_protocol) return;
    c->connector_threads++;
    if (info->smsc_reader) c->reader_threads++;
}

int count_threads() {
    thread_counts c;
    xlog(XLOG_DEBUG, "%s: found 1 main VORN thread\n", __func__);
    plugin_foreach_threads(count_plugin, &c);
    xlog(XLOG_DEBUG, "%s: found %d plugin thread%s\n", __func__, c.plugin_threads,
         plural(c.plugin_threads));
    connector_foreach_threadinfo(count_cc, &c);
    xlog(XLOG_DEBUG, "%s: found %d connector thread%s\n", __func__, c.connector_threads,
         plural(c.connector_threads));
    xlog(XLOG_DEBUG, "%s: found 1 IXO watcher thread\n", __func__);
    int total = 1 + c.plugin_threads + c.connector_threads + 1;
    if (c.reader_threads == 0)
        xlog(XLOG_INFO, "%s: vornd will need %d thread%s\n", __func__, total, plural(total));
    else
        xlog(XLOG_INFO, "%s: vornd will need between %d and %d thread%s\n", __func__, total,
             total + c.reader_threads, plural(total + c.reader_threads));
    return total;
}

int update_connectors_and_deps(dynconf3_t *dc3, int update, int testonly, int init_db) {
    (void)update;
    if (plugin_createall(dc3) == -1) {
        xlog(XLOG_CRITICAL, "vornd: Not able to load plugin libraries.\n");
        return 14;
    }
    if (plugins_start(dc3) != 0) {
        xlog(XLOG_CRITICAL, "vornd: Not able to start plugin libraries, exiting.\n");
        return 1;
    }
    if (satpool_createall(dc3, init_db) == -1) {
        xlog(XLOG_CRITICAL, "vornd: Not able to create satpools..\n");
        return 14;
    }
    return connector_createall(dc3, update, testonly);
}

int update_connectors(dynconf3_t **dc3p, int update, int testonly, int init_db) {
    dynconf3_t *dc3 = *dc3p;
    default_charcode_text =
        static_cast<int>(dynconf3_get_long_value(dc3, CONF_DEFAULT_CHARCODE_TEXT, 0));
    xlog(XLOG_DEBUG, "%s: using internal charcode %d (%s)\n", __func__, default_charcode_text,
         charset_name(default_charcode_text));
    connector_log_names = dynconf3_get_long_value(dc3, CONF_CONNECTORLOG_NAMES, 0) > 0;
    if (!dynconf3_get_long_value(dc3, CONF_DBCONFIG, 0))
        return update_connectors_and_deps(dc3, update, testonly, init_db);

    xlog(XLOG_DEBUG, "%s: Checking for new configuration in the database\n", __func__);
    vbuf_t *stamp = vbuf_create(0, 0);
    std::vector<std::string> skipped;
    int result = dynconf_load_from_db(stamp, &skipped);
    // A row skipped at ERROR is a setting the daemon runs without, as a
    // refused line of server.cfg would be: a check fails on it, and a
    // refresh says so.
    dc3->faults += static_cast<int>(skipped.size());
    if (result != 0) {
        vbuf_destroy(stamp);
        return result;
    }
    result = dynconf_read_dbconfig(dc3, stamp);
    if (result == 0) result = update_connectors_and_deps(dc3, update, testonly, init_db);
    if (result == 0) {
        // A daemon goes on without a refused section, but an export that
        // lost one is no good one to come back to.
        if (vbuf_length(stamp) > 0) {
            if (connector_createall_rejected() == 0) {
                dynconf_update_lastok(stamp);
                dynconf3_update_dbconfig(dc3, stamp);
            } else {
                xlog(XLOG_WARNING, dbconfig_msg::NOT_LASTOK, __func__, vbuf_tostring(stamp));
            }
        }
        vbuf_destroy(stamp);
        dynconf_report_skipped(skipped);
        return 0;
    }
    // A check answers for the export it built: that the last good one
    // still builds says nothing about it.
    if (testonly) {
        vbuf_destroy(stamp);
        return result;
    }
    dynconf_remove_current();
    // The last good export goes into a configuration built afresh from the
    // files: the one at hand may hold values of the export that failed.
    dynconf3_t *fresh = dynconf3_new();
    if (fresh) result = dynconf_read_dbconfig(fresh, nullptr);
    if (fresh && result == 0) result = update_connectors_and_deps(fresh, update, testonly, init_db);
    if (!fresh || result != 0) {
        if (fresh) dynconf3_discard(fresh);
        vbuf_destroy(stamp);
        return result;
    }
    dynconf3_discard(dc3);
    *dc3p = fresh;
    // The daemon goes on, but not with what the tables hold now.
    dynconf_report_export_not_used(stamp);
    vbuf_destroy(stamp);
    dynconf_report_skipped(skipped);
    return 0;
}

int server_refresh2(dynconf3_t **dc3p, int first, int closeall, void *initiator,
                    pbuf_t **childrenp) {
    if (!first) {
        log_setlevels(*dc3p, loglevelfromcmd, 0);
        if (closeall) {
            xlog(XLOG_DEBUG, "%s: close all\n", __func__);
            connector_gentlecloseall(0, initiator);
            xlog(XLOG_DEBUG, "%s: all closed\n", __func__);
        }
        if (connector_lockall(initiator, childrenp) == 0) return 1;
        xlog(XLOG_DEBUG, "%s: re-create all\n", __func__);
        int r = update_connectors(dc3p, 1, 0, 1);
        if (r != 0) return r;
    }
    dynconf3_t *dc3 = *dc3p;
    log_update_rotate_values(dc3);
    throttling_init(dc3);
    std::string name = conf_text(dc3, CONF_SERVERNAME);
    replace_text(&servername, name.empty() ? "VORN" : name);

    orphans_refresh(dc3);
    dlr_refresh(dc3);
    kwstore_refresh(dc3);
    routelog_refresh(dc3);
    routelist_refresh(dc3);
    orphans_reroute();

    // Sessions still reading the old lists keep them until they are done.
    acl_general_load(conf_text(dc3, CONF_BLACKLIST).c_str(),
                     conf_text(dc3, CONF_WHITELIST).c_str());

    maxtotalqueuesize = dynconf3_get_long_value(dc3, CONF_MAXTOTALQUEUESIZE, -1);
    maxtotalqueuesize_soft = dynconf3_get_long_value(dc3, CONF_MAXTOTALQUEUESIZE_SOFT, -1);
    filterlists_refresh();
    disable_credits = static_cast<int>(dynconf3_get_long_value(dc3, CONF_DISABLE_CREDITS, 0));
    if (disable_credits) xlog(XLOG_DEBUG, "%s: disabling user credits\n", __func__);
    std::string charge = conf_text(dc3, CONF_DEFAULT_CHARGE);
    replace_text(&default_charge, charge.empty() ? "0.0001" : charge);
    // The main loop's expiry pass reads it while a refresh runs on an admin
    // session's thread: a refresh pauses the connectors, not the main loop.
    std::atomic_ref<int>(no_expire).store(
        static_cast<int>(dynconf3_get_long_value(dc3, CONF_NOEXPIRE, 0)),
        std::memory_order_relaxed);
    refresh_sleep = static_cast<int>(dynconf3_get_long_value(dc3, CONF_REFRESH_SLEEP, 0));

    double threshold = log_get_level() < XLOG_DEBUG ? -1.0 : 0.0;
    profiling_threshold = dynconf3_get_float_value(dc3, CONF_PROFILING_THRESHOLD, threshold);
    xlog(XLOG_DEBUG2, "%s: using profiling threshold %.06f\n", __func__, profiling_threshold);
    profiling_enabled = profiling_threshold >= 0;
    profiling_setvalues(profiling_enabled, profiling_threshold);

    ipaccess_refresh(dc3);
    failure_init(dc3);
    if (!first) user_ops_reload();
    return 0;
}

int server_refresh(dynconf3_t **dc3p, int first, int closeall, void *initiator) {
    xlog(XLOG_INFO, "%s: started\n", __func__);
    // What a failed refresh must give back: the log levels in force now.
    int levels[4] = {log_get_level(), log_get_cc_level(), log_get_dlr_level(), log_get_sat_level()};
    logserver_initvalues(*dc3p);
    pbuf_t *children = nullptr;
    int result = server_refresh2(dc3p, first, closeall, initiator, &children);
    if (!first) {
        if (result == 0)
            db_reloadall(*dc3p);
        else
            log_setlevels_values(-1, levels[0], levels[1], levels[2], levels[3], 0, 0);
        xlog(XLOG_DEBUG, "%s: unlock all\n", __func__);
        connector_unlockall(initiator, children);
    }
    xlog(XLOG_DEBUG2, "%s: starting any new connector threads\n", __func__);
    connector_start_threads();
    xlog(XLOG_INFO, "%s: done, return %d\n", __func__, result);
    return result;
}

int vornd_refresh(int closeall, void *initiator) {
    std::lock_guard<std::mutex> guard(refresh_lock);
    // server_refresh logs the same start line for both; the operator reading
    // the log must still tell which one ran.
    xlog(XLOG_INFO, "%s: %s\n", __func__,
         closeall ? "refresh: closing every connection" : "reload: keeping connections open");
    dynconf3_t *fresh = dynconf3_new();
    if (!fresh) {
        // Every path that asked answers why, as a controller reading the
        // same file prints it.
        for (const std::string &line : dynconf3_new_errors()) connector_refresh_note_line(line);
        return 1;
    }
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    int result = server_refresh(&fresh, 0, closeall, initiator);
    if (result == 0)
        dynconf3_use(fresh);
    else
        dynconf3_discard(fresh);
    if (profiling_is_enabled()) {
        vbuf_t *op = vbuf_createbuf(closeall ? "refreshing" : "reloading");
        vbuf_append(op, " the configuration");
        if (initiator) {
            vbuf_append(op, " on behalf of ");
            vbuf_append(op, connector_instance_name(initiator));
        }
        profiling_complete(&prof, op);
        vbuf_destroy(op);
    }
    profiling_release(&prof);
    return result;
}

void vornd_expire_pass() {
    if (!std::atomic_ref<int>(no_expire).load(std::memory_order_relaxed)) {
        connector_checkexpire();
        orphans_expire();
    }
    cmr_expire();
    dlr_checkexpire();
    kwsessions_expire();
    satpools_expire();
    kwstore_db_expire();
    persist_cleanup();
    qe_db_cleanup();
    dlr_db_cleanup();
    kwsession_db_cleanup();
    expire_passes++;
}

int do_things() {
    xlog(XLOG_DEBUG, "%s: Enter\n", __func__);
    xpause(vornd_tick_ms);
    if (control_stop_requested(shmptr)) {
        control_refresh_unserved(shmptr);
        return -1;
    }
    int closeall = 0;
    if (control_refresh_pending(shmptr, &closeall)) {
        const refresh_outcome_t out = connector_refresh_outcome(closeall, nullptr);
        control_refresh_done(shmptr, out.result, out.refused, out.notes);
    }
    int interval = static_cast<int>(dynconf3_get_long_value(nullptr, CONF_EXPIRE_INTERVAL, 1));
    if (++expire_ticks >= interval) {
        expire_ticks = 0;
        vornd_expire_pass();
    }
    scts_db_trim();
    logserver_flush();
    return 0;
}

int run(dynconf3_t *configuration) {
    const int mode = vorndrunmode;
    const bool daemon = mode == VORND_MODE_DAEMON;
    auto fail = [&configuration]() {
        dynconf3_discard(configuration);
        return 1;
    };
    // The session layer's serving loop and the built-in protocol drivers,
    // before any connector section is built.
    sessions_init();
    smpp_register();
    ucp_register();
    ois_register();
    qsp_register();
    cimd2_register();
    http_register();
    smtp_register();
    smtp_server_register();
    mms_register();
    gsm_register();
    ixo_register();
    dll_register();
    ixohelper_set_title = [](const char *title) { set_proc_title("%s", title); };
    // The helper outlives nothing of the daemon's: a stop or a crash leaves
    // the segment attached to no one.
    ixohelper_child_init = [] {
        if (shmptr != nullptr) shmdt(shmptr);
    };
    modem_register();
    qestore_service_register();
    connector_services.refresh = vornd_refresh;
    // The spool walk and the XML import hand queue entries and report
    // records up to the connectors and the report service.
    spool_hooks.queue_loadfile = queues_loadfile;
    spool_hooks.queue_insert = queues_insert;
    spool_hooks.dlr_load = dlr_load;
    spool_hooks.dlr_save = dlr_save;
    http_admin_hooks.version_get = version_get;
    // 1
    periodic_init();
    periodic_log(nullptr, nullptr);
    // 2
    if (daemon && ixohelper_init() != 0) {
        pipelog(1, XLOG_CRITICAL, "Can't start the IXO helper\n");
        return fail();
    }
    // 3
    if (plugin_createall(configuration) == -1) {
        pipelog(1, XLOG_CRITICAL, "vornd: Not able to load plugin libraries, exiting.\n");
        return fail();
    }
    // 4
    backend_t seqno_backend =
        backend_from_key(configuration, CONF_BACKEND_SEQNO, BACKEND_LEVELDB, nullptr, nullptr);
    if (seqno_backend == BACKEND_NONE) return fail();
    // 5
    if (db_createall(configuration) == -1) {
        pipelog(1, XLOG_CRITICAL, "vornd: Not able to create database threads, exiting.\n");
        return fail();
    }
    // 6: the UUID setting waits for the schema version (confirmed after 9).
    // A check of the configuration hands out no id: the counter file stays
    // with the daemon that may be running beside it.
    if (mode != VORND_MODE_UPGRADEDB && mode != VORND_MODE_UPGRADESQL &&
        mode != VORND_MODE_VERIFY) {
        if (qe_seqno_init(configuration, seqno_backend) != 0) {
            pipelog(1, XLOG_CRITICAL, "Can't open the seqno database.\n");
            return fail();
        }
        // The stores of a running daemon are its own: an export would read
        // them half-written, an import change them behind its back.
        if ((mode == VORND_MODE_IMPORTXML || mode == VORND_MODE_EXPORTXML) && qe_seqno_in_use()) {
            pipelog(1, XLOG_ERROR, "%s", TXT_SPOOL_IN_USE);
            return fail();
        }
        if (plugins_start(configuration) != 0) {
            pipelog(1, XLOG_CRITICAL, "vornd: Not able to start plugin libraries, exiting.\n");
            return fail();
        }
    }
    // 7
    {
        std::string name = conf_text(configuration, CONF_DBPROFILE);
        globalprofile = name.empty() ? nullptr : db_findprofile(name.c_str());
    }
    // 8
    if (mode == VORND_MODE_UPGRADEDB || mode == VORND_MODE_UPGRADESQL) {
        // An ALTER of a big table runs for hours without a byte coming back:
        // the upgrade waits for it (no handle has connected yet, so every
        // connection of this run is opened without a read time-out).
        if (mode == VORND_MODE_UPGRADEDB) {
            db_mysql_timing_t timing;
            db_mysql_get_timing(&timing);
            timing.read_timeout_s = 0;
            db_mysql_set_timing(&timing);
        }
        int r = vorn_upgrade_mode(configuration, mode == VORND_MODE_UPGRADEDB, stdin, stderr);
        dynconf3_discard(configuration);
        return r;
    }
    // 9
    if (vorn_versioncheck() == -1) return fail();
    qe_seqno_confirm_uuid(globalprofile_schema);
    // 10
    if (mode == VORND_MODE_INITDBCONFIG) {
        // Status 1 whichever way the copy went: the lines printed say what
        // was written.
        dynconf_init_dbconfig(configuration);
        dynconf3_discard(configuration);
        return 1;
    }
    // 11
    use_vornuser_credits =
        static_cast<int>(dynconf3_get_long_value(configuration, CONF_USE_VORNUSER_CREDIT, 0));
    if (use_vornuser_credits && dynconf3_get_long_value(configuration, CONF_NODEID, 0) == 0) {
        use_vornuser_credits = 0;
        pipelog(1, XLOG_CRITICAL, "%s", TXT_VORNUSER_CREDIT);
        return fail();
    }
    const bool verify = mode == VORND_MODE_VERIFY;
    // 12
    if (!verify && vorn_backend_set(configuration, CONF_BACKEND_KWSESSION, BACKEND_LEVELDB, nullptr,
                                    kwsession_db_setbackend) != 0)
        return fail();
    // 13
    if (routelist_init(configuration, !verify) != 0) {
        pipelog(1, XLOG_CRITICAL, "Can't open the kwsession database.\n");
        return fail();
    }
    // 14
    if (!verify) {
        if (vorn_backend_set(configuration, CONF_BACKEND_SAT, BACKEND_LEVELDB, nullptr,
                             sat_db_setbackend) != 0)
            return fail();
        if (satpool_createall(configuration, 1) == -1) {
            pipelog(1, XLOG_CRITICAL, "vornd: Not able to create satpools, exiting.\n");
            return fail();
        }
    }
    // 15
    if (vorn_backend_set(configuration, CONF_BACKEND_DLR, BACKEND_LEVELDB, nullptr,
                         dlr_db_setbackend) != 0)
        return fail();
    if (!verify && dlr_init() != 0) {
        pipelog(1, XLOG_CRITICAL, "Can't open the DLR database.\n");
        return fail();
    }
    // 16
    if (vorn_backend_set(configuration, CONF_BACKEND_SCTS, BACKEND_TC, nullptr,
                         scts_db_setbackend) != 0)
        return fail();
    if (!verify && scts_db_init() != 0) {
        pipelog(1, XLOG_CRITICAL, "%s", "");
        return fail();
    }
    // 17
    if (failure_init(configuration) != 0) {
        pipelog(1, XLOG_CRITICAL, "%s", "");
        return fail();
    }
    // 18: from here on every failure releases the start lock.
    startlock = mutex_create();
    mutex_lock(startlock);
    auto fail_locked = [&]() {
        dynconf3_discard(configuration);
        return abandon_startup();
    };
    orphans_init();
    // 19
    if ((daemon || mode == VORND_MODE_EXPORTXML) && dlr_import(1) != 0) {
        pipelog(1, XLOG_CRITICAL, "Could not load DLR records\n");
        return fail_locked();
    }
    // 20
    if (!verify) {
        backend_t kind = backend_from_key(configuration, CONF_BACKEND_CONNECTORSTATE,
                                          BACKEND_LEVELDB, nullptr, nullptr);
        if (kind == BACKEND_NONE) return fail_locked();
        if (connectorstate_init(kind) != 0) {
            pipelog(1, XLOG_CRITICAL, "%s", connstate_msg::NOT_SUPPORTED);
            return fail_locked();
        }
    }
    // 21
    if (update_connectors(&configuration, 0, verify, !verify) != 0) {
        if (daemon)
            pipelog(1, XLOG_CRITICAL,
                    "Could not create one or more connectors.\nServer not started.\nCheck your "
                    "configuration for errors, \"vornd -verify\".\nCould it be that vornd is "
                    "already running?\n");
        return fail_locked();
    }
    // 22
    if (verify || mode == VORND_MODE_IMPORTXML) routelist_refresh(configuration);
    // 23
    if (daemon || mode == VORND_MODE_EXPORTXML || mode == VORND_MODE_IMPORTXML) {
        services_create_all(configuration);
        if (vorn_backend_set(configuration, CONF_BACKEND_QE, BACKEND_LEVELDB, use_qe_service,
                             qe_db_setbackend) != 0)
            return fail_locked();
        if (int r = qe_db_init(); r != 0) {
            pipelog(1, XLOG_CRITICAL,
                    "Could not initialize message store, qe_db_init returned %d\n", r);
            return fail_locked();
        }
    }
    // 24
    if (vorn_backend_set(configuration, CONF_BACKEND_QEINFO, BACKEND_LEVELDB, nullptr,
                         qeinfo_db_setbackend) != 0)
        return fail_locked();
    if (!verify && routelog_init() != 0) {
        pipelog(1, XLOG_CRITICAL, "Can't open the qeinfo database.\n");
        return fail_locked();
    }
    // 25
    if (vorn_backend_set(configuration, CONF_BACKEND_KWSTORE, BACKEND_TC, nullptr,
                         kwstore_db_setbackend) != 0)
        return fail_locked();
    if (!verify) kwstore_init();
    // 26: the tool modes end here.
    if (!daemon) {
        int result = 0;
        if (mode == VORND_MODE_EXPORTXML) {
            result = export_mode();
        } else if (mode == VORND_MODE_IMPORTXML) {
            result = import_mode();
        } else if (verify) {
            connector_verifyall();
            // Values a daemon would run without (a refused override, an
            // address alternative left out) are faults of the files all
            // the same; each was logged where it was met.
            if (configuration->faults > 0) result = 1;
        }
        mutex_unlock(startlock);
        dynconf3_discard(configuration);
        return result;
    }
    // 27
    user_ops_init(configuration);
    control_set_running(shmptr);
    char version[VERSION_BUFSIZE];
    xlog(XLOG_CRITICAL, TXT_WILL_START, version_get(version, nullptr), version_getos());
    setup_signals();
    // The XML parser is set up once, before any thread parses a push.
    xmlInitParser();
    wsp_init();
    {
        std::lock_guard<std::mutex> guard(refresh_lock);
        server_refresh(&configuration, 1, 0, nullptr);
        dynconf3_use(configuration);
    }
    // The configuration is current now: it is no longer this function's to
    // discard.
    configuration = nullptr;
    routelog_load();
    dirinfo_init();
    queues_load();
    if (int r = qe_db_loadall(); r != 0) {
        xlog(XLOG_WARNING, "%s: qe_db_loadall returned %d\n", __func__, r);
        pipelog(1, XLOG_CRITICAL, "%s: qe_db_loadall returned %d\n", __func__, r);
        return abandon_startup();
    }
    if (load_sat_and_kwsession() != 0) {
        pipelog(1, XLOG_CRITICAL, "%s", "");
        return abandon_startup();
    }
    persist_load();
    {
        refobj_t *ref = nullptr;
        dns_init(dynconf3_acquire(&ref));
        refobj_release_ptr(&ref);
    }
    connector_totalqueuesize_init();
    count_threads();
    pipe_report_started();
    log_enable_flushlogs();
    merge_in_init();
    mutex_unlock(startlock);
    xlog(XLOG_CRITICAL, "%s", TXT_STARTED);
    connector_reroute_if_needed();
    while (do_things() == 0) {
        periodic_flush();
        user_ops_flush(1);
        // A refresh replaces the named throttles' sections, and may run on
        // another thread (a client's RELOAD): they are trimmed only when no
        // refresh runs. So are instances started again: one that ended
        // beyond INSTANCES leaves its connector short of INSTANCES when a
        // reload raised it meanwhile; a refresh running now starts them
        // itself, and the stop comes only after this loop.
        if (refresh_lock.try_lock()) {
            throttling_trim();
            connector_restart_instances();
            refresh_lock.unlock();
        }
    }
    xlog(XLOG_CRITICAL, "%s", TXT_WILL_SHUT_DOWN);
    return 0;
}

int load_sat_and_kwsession() {
    int r = sat_db_loadall();
    if (r != 0) {
        pipelog(1, XLOG_CRITICAL, "Can't open the sat database.\n");
        return r;
    }
    return kwsessions_load();
}

int export_mode() {
    // The stores are read as they are: nothing is converted or rewritten.
    if (sat_db_loadall() != 0) {
        pipelog(1, XLOG_CRITICAL, "Can't open the sat database.\n");
        return 1;
    }
    if (kwsession_db_loadall() != 0) {
        pipelog(1, XLOG_CRITICAL, "Can't open the kwsession database.\n");
        return 1;
    }
    export_spool();
    return 0;
}

int import_mode() {
    // Every imported record is stored, whatever the configuration keeps.
    persistdlrs = 1;
    persist_importxml();
    // The entries are in their queues: the run ends only once they are in
    // the store too.
    if (qe_db_save_all() != 0) {
        pipelog(1, XLOG_ERROR, "%s", TXT_IMPORT_NOT_SAVED);
        return 1;
    }
    return 0;
}

void export_spool() {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    const char *name = "vorn.xml";
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            xlog(XLOG_ERROR, "%s: file `%s' already exists\n", __func__, name);
        else
            xlog(XLOG_ERROR, "%s: file `%s' cannot be created\n", __func__, name);
        return;
    }
    FILE *fp = fdopen(fd, "w");
    if (!fp) {
        close(fd);
        xlog(XLOG_ERROR, "%s: file `%s' cannot be created\n", __func__, name);
        return;
    }
    fputs("<vorn>\n", fp);
    qe_export(fp);
    dlr_export(fp);
    sat_export(fp);
    kwsession_export(fp);
    fputs("</vorn>\n", fp);
    fclose(fp);
}

// ---- shutdown -----------------------------------------------------------------

void cleanup() {
    int flush = vorndrunmode == VORND_MODE_IMPORTXML ||
                (!dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 0) &&
                 !dynconf3_get_long_value(nullptr, CONF_NOFLUSH, 0));
    connector_gentlecloseall(1, nullptr);
    kwstore_shutdown();
    merge_in_shutdown();
    connector_shutdown();
    // No session charges any more: what was charged is written while the
    // database profiles are still there.
    user_ops_flush(0);
    connectorstate_shutdown();
    dlr_shutdown();
    plugin_stop_all();
    // From here on the process mostly frees, a million queued entries among
    // it. Fast bins put off the merging of small freed blocks and then do it
    // in bursts over the whole heap, one each time a large block is freed:
    // without them the queues are freed in a third of the time.
    mallopt(M_MXFAST, 0);
    queues_flush(flush);
    satpools_shutdown();
    kwsessions_shutdown();
    services_stop_all();
    qe_db_shutdown();
    orphans_cleanup();
    routelog_destroy();
    http_cleanup();
    connectors_clear();
    plugin_shutdown();
    dns_destroy();
    pools_shutdown();
    db_destroy();
    globalprofile = nullptr;
    user_ops_shutdown();
    throttling_cleanup();  // closes the window stores
    zuvthread_shutdown();
    ixohelper_shutdown();
    free(servername);
    servername = nullptr;
    // The id counter's lock is the spool's: a daemon that takes it next
    // opens every store there, so the last one closes before it goes.
    merge_in_cleanup();
    qe_seqno_shutdown();
    cmr_destroy();
    acl_general_shutdown();
    filterlists_shutdown();
    routelist_shutdown();
    dirinfo_clear();
    // The last line of the daemon's log, on disk before the segment goes:
    // a controller that sees the segment gone finds it there.
    if (vorndrunmode == VORND_MODE_DAEMON) {
        xlog(XLOG_CRITICAL, VORND_TXT_STOPPED, run_status);
        logserver_flush();
    }
    shm_destroy();
    ucp_cleanup();  // the UCP code maps and the unique time stamps
    cleanup2();
    csm_library_shutdown();
}

void cleanup2() {
    dynconf3_destroy();
    qsp_options_shutdown();
    db_clear_registrars();
    satpools_free();
    periodic_clear();
    free(vorndir);
    vorndir = nullptr;
    logserver_free();
    free(spooldir);
    spooldir = nullptr;
    free(default_charge);
    default_charge = nullptr;
    xmlCleanupParser();
    wsp_shutdown();
    set_proc_cleanup();
}

// ---- main ---------------------------------------------------------------------

namespace {

// Whatever ended a check (a refused section, a skipped row, a file that
// does not parse), its last line says whether it passed, as its status does.
int check_verdict(int status) {
    if (vorndrunmode != VORND_MODE_VERIFY) return status;
    fputs(status == 0 ? VORND_TXT_CHECK_PASSED : VORND_TXT_CHECK_FAILED, stdout);
    fflush(stdout);
    return status;
}

}  // namespace

int vornd_main(int argc, char **argv, char **envp) {
    vorn_argc = argc;
    vorn_argv = argv;
    vorn_envp = envp;
    // A peer that closes its end must cost a failed write, not the process;
    // set before any thread exists so every thread inherits it.
    signal(SIGPIPE, SIG_IGN);
    init_set_proc_title(argv, envp);

    srandom(static_cast<unsigned>(time(nullptr)));
    logserver_alloc();
    {
        char version[VERSION_BUFSIZE];
        log_set_version_text(version_get(version, nullptr), version_getos());
    }
    vorndir = vorndir_init();

    int first_word = get_options(argc, argv);
    if (first_word < argc) {
        fail_invalidoption(PROGRAM_NAME, argv[first_word]);
        fputs(VORND_TXT_NOT_STARTED, stdout);
        fflush(stdout);
        logserver_free();
        release_globals();
        return 1;
    }

    if (vorndrunmode == VORND_MODE_VERSION) {
        print_program_info();
        fflush(stdout);
        logserver_free();
        release_globals();
        return 0;
    }

    const bool controller = vorndrunmode == VORND_MODE_STOP || vorndrunmode == VORND_MODE_REFRESH ||
                            vorndrunmode == VORND_MODE_RELOAD;
    if (controller) {
        // The log files belong to the daemon being asked: a controller's own
        // errors go to its standard error, and the lines a daemon would log
        // while reading the configuration stay out of its log.
        log_set_console(2);
        if (!loglevelfromcmd) log_setlevels_values(-1, XLOG_ERROR, -1, -1, -1, 0, 0);
    } else if (vorndrunmode == VORND_MODE_VERIFY) {
        // The check reports on standard output; the files under log/ may be
        // those of a daemon running on this directory. Its output keeps to
        // its findings and its verdict: the database's statement log is
        // neither.
        log_set_files(0);
        log_set_stdout_skip(XLOG_DB);
    }

    auto give_up = [](int status) {
        dynconf3_destroy();
        db_clear_registrars();
        qsp_options_shutdown();
        logserver_free();
        release_globals();
        fflush(stdout);
        return check_verdict(status);
    };
    // The configuration names message keywords, so the registry comes first.
    qsp_init_options();
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    if (dynconf3_init() != 0) return give_up(3);
    dynconf3_set_envp(vorn_envp);
    dynconf3_t *configuration = dynconf3_new();
    if (!configuration) {
        // The reader says so only at DEBUG; an operator who points VORNDIR at
        // the wrong place must not be left with a bare exit status.
        std::string path = std::string(vorndir ? vorndir : "") + "/server.cfg";
        if (access(path.c_str(), R_OK) != 0)
            fprintf(stderr, confreader_msg::COULD_NOT_LOAD, PROGRAM_NAME, path.c_str());
        return give_up(controller_without_configuration(path));
    }

    persistfiles = static_cast<int>(dynconf3_get_long_value(configuration, CONF_PERSISTFILES, 1));
    persistdlrs =
        static_cast<int>(dynconf3_get_long_value(configuration, CONF_PERSISTDLRS, persistfiles));
    if (!loglevelfromcmd && !controller) log_setlevels(configuration, 0, 1);
    dynconf3_set_time_offset(configuration);
    db_mysql_library_init();

    {
        std::string value = conf_text(configuration, CONF_SPOOLDIR);
        spooldir = spooldir_init_values(vorndir, value.empty() ? nullptr : value.c_str());
    }
    if (!spooldir) {
        fputs(VORND_TXT_BAD_SPOOLDIR, stdout);
        dynconf3_discard(configuration);
        return give_up(1);
    }

    shmkey = static_cast<int>(dynconf3_get_long_value(configuration, CONF_SHMKEY, 0));
    switch (vorndrunmode) {
        case VORND_MODE_STOP: {
            int r = vornd_signal_stop();
            dynconf3_discard(configuration);
            return give_up(r == 0 ? 0 : 1);
        }
        case VORND_MODE_REFRESH:
        case VORND_MODE_RELOAD: {
            int r = vornd_signal_refresh(vorndrunmode == VORND_MODE_REFRESH ? 1 : 0);
            dynconf3_discard(configuration);
            return give_up(r == 0 ? 0 : 1);
        }
        case VORND_MODE_DAEMON:
            // A stop asked for while starting must not be lost: the handler only
            // records it, and the main loop acts on it at its first tick. It is
            // in place before the segment that tells a controller (or a test)
            // that this daemon exists.
            control_install_sigterm();
            // Until this process holds the segment the log files may be those
            // of a daemon already running here: like a controller, the
            // attempt reports on its own standard error.
            log_set_console(2);
            shmptr = shm_create(shmkey, VORND_SHM_SIZE, 1);
            log_set_console(0);
            if (!shmptr) {
                fputs(VORND_TXT_SHM_IN_USE1, stdout);
                printf(VORND_TXT_SHM_IN_USE2,
                       static_cast<unsigned>(shmkey ? shmkey : VORND_SHM_DEFAULT_KEY));
                fputs(VORND_TXT_SHM_IN_USE3, stdout);
                fflush(stdout);
                if (int holder = shm_holder(shmkey); holder > 0)
                    fprintf(stderr, VORND_TXT_ALREADY_RUNNING, holder);
                else if (holder < 0)
                    fputs(VORND_TXT_ALREADY_STARTING, stderr);
                dynconf3_discard(configuration);
                return give_up(1);
            }
            control_daemon_attach(shmptr);
            break;
        default:
            keeptty = 1;
            break;
    }

    // An operator who starts the daemon in the foreground on a terminal is
    // watching it: the log goes there too unless --nostdout says otherwise.
    // Output into a file or pipe stays as the options make it.
    const bool fg_echo = vorndrunmode == VORND_MODE_DAEMON && keeptty && !nostdout_given &&
                         !vornd_logstdout && isatty(STDOUT_FILENO);
    if (fg_echo) {
        vornd_logstdout = 1;
        log_set_stdout(1);
    }

    if (!keeptty) {
        disconnect_tty();
        control_daemon_reclaim(shmptr);
    }
    // The spool directory may be a running daemon's that another control
    // key leads to: its log files are that daemon's too. This process takes
    // the spool's lock (after detaching: a record lock stays with the
    // process that took it) before it writes a line, and otherwise reports
    // to its own terminal only.
    if (vorndrunmode == VORND_MODE_DAEMON && spool_taken()) {
        shm_destroy();
        dynconf3_discard(configuration);
        return give_up(1);
    }
    // The concatenation reference and the connector lines' levels are
    // shared by every instance thread: set up before the first one.
    connector_init();
    zuvthread_init();
    if (vorndrunmode == VORND_MODE_DAEMON) pipelog_watch_exit();

    services_init();
    // Threads that stores and libraries start before the daemon's own mask
    // is in place share it: no signal but SIGTERM reaches them.
    if (vorndrunmode == VORND_MODE_DAEMON) setup_signals();
    int result = run(configuration);
    run_status = result;
    cleanup();
    mutex_destroy(startlock);
    startlock = nullptr;
    connector_totalqueuesize_clear();
    connectorgroups_cleanup();
    services_cleanup();
    httpclient_global_cleanup();
    reap_children();
    db_mysql_library_end();
    fflush(stdout);
    return check_verdict(result);
}
