// vornd: the daemon's command line, run modes, start-up, main loop, refresh
// and shutdown.
#include "daemon/vornd.h"

#include <fcntl.h>
#include <sys/mman.h>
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
#include <ctime>
#include <string>

#include "core/qsp.h"
#include "daemon/confreader.h"
#include "daemon/dnsconf.h"
#include "daemon/dynconf.h"
#include "daemon/version.h"
#include "foundation/dns.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/procutil.h"
#include "foundation/threadtype.h"
#include "foundation/timeutil.h"
#include "foundation/vbuftype.h"
#include "sessions/connload.h"

int vorndrunmode = VORND_MODE_DAEMON;
int keeptty = 0;
int loglevelfromcmd = 0;
int yes_entered = 0;
int64_t seqno_start = -1;
int pipefd[2] = {-1, -1};
char *vorndir = nullptr;
char *spooldir = nullptr;
int persistfiles = 1;
int persistdlrs = 1;

int default_charcode_text = 0;
int connector_log_names = 0;
char *servername = nullptr;
int64_t maxtotalqueuesize = -1;
int64_t maxtotalqueuesize_soft = -1;
int disable_credits = 0;
char *default_charge = nullptr;
int no_expire = 0;
int refresh_sleep = 0;
double profiling_threshold = -1;
int profiling_enabled = 0;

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
constexpr const char *TXT_NO_STORAGE_PROFILE = "vornd: Can't find storage profile `%s'\n";
constexpr const char *TXT_MONGODB = "Backend MONGODB is not supported on this platform.\n";
constexpr const char *TXT_DB_BACKEND = "vornd: DB type %s as storage backend is not supported\n";
constexpr const char *TXT_NO_SERVICES = "vornd: BACKEND %d does not support services\n";
constexpr const char *TXT_VORNUSER_CREDIT =
    "vornd: USE_VORNUSER_CREDIT requires NODEID to be non-zero.\n";
constexpr const char *TXT_MODE_MISSING = "%s: this run mode is not available in this build\n";

// Stack of each probe thread of --threadcount.
constexpr size_t THREADCOUNT_STACK = 512 * 1024;
#if defined(__SANITIZE_ADDRESS__)
// Address space the sanitizer runtime needs for each new thread and for the
// clean-up after the probe. It aborts instead of failing when a mapping of
// its own is refused, so the probe stops while that much is still free.
constexpr size_t THREADCOUNT_HEADROOM = 2 * 1024 * 1024;
#endif
// Longest start-up failure text, including the terminator.
constexpr size_t PIPELOG_MAX = 4096;

// Mirror of the log echo switch as the command line left it.
int logstdout = 0;
// Ticks since the last expiry pass.
int expire_ticks = 0;
// The parent's read end of the status pipe is closed in the child; the
// child's write end is closed once "0" was reported.

std::string conf_text(dynconf3_t *dc3, conf_name_t name) {
    vbuf_t *vb = nullptr;
    dynconf3_get_string_value(dc3, name, &vb);
    std::string out = vb ? std::string(vbuf_tostring(vb), vbuf_length(vb)) : std::string();
    vbuf_destroy(vb);
    return out;
}

std::string section_text(conf_section_t *section, conf_name_t name) {
    vbuf_t *vb = nullptr;
    dynconf3_section_get_string_value(section, name, &vb);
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

bool is_tool_mode(int mode) {
    switch (mode) {
        case VORND_MODE_UPGRADEDB:
        case VORND_MODE_UPGRADESQL:
        case VORND_MODE_VERIFY:
        case VORND_MODE_IMPORTXML:
        case VORND_MODE_EXPORTXML:
        case VORND_MODE_INITDBCONFIG:
            return true;
        default:
            return false;
    }
}

// Releases what main holds before an early exit.
void release_globals() {
    free(vorndir);
    vorndir = nullptr;
    free(spooldir);
    spooldir = nullptr;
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
            logstdout = 1;
            log_set_stdout(1);
        } else if (is("nostdout")) {
            logstdout = 0;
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
            logstdout = 1;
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
        if (n == 1 && c == '0') _exit(0);
        if (n != 1) {
            fputs(VORND_TXT_NO_STATUS, stdout);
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
    fd = open("/dev/null", O_WRONLY);
    if (fd != -1) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        if (fd > STDERR_FILENO) close(fd);
    }
    setsid();
}

void pipelog(int exitcode, int level, const char *fmt, ...) {
    if (pipefd[1] >= 0) {
        char code[16];
        int n = snprintf(code, sizeof code, "%d", exitcode);
        if (write(pipefd[1], code, static_cast<size_t>(n)) < 0) {
        }
    }
    char msg[PIPELOG_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    xlog(level, "%s", msg);
    if (logstdout) return;
    if (pipefd[1] < 0) {
        fputs(msg, stdout);
        fflush(stdout);
    } else if (write(pipefd[1], msg, strlen(msg)) < 0) {
    }
}

void pipe_report_started() {
    if (pipefd[1] < 0) return;
    if (write(pipefd[1], "0", 1) < 0) {
    }
    // The parent has gone; later failures are only logged.
    close(pipefd[1]);
    pipefd[1] = -1;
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

// ---- back ends of the local stores ------------------------------------------

backend_t backend_from_key(dynconf3_t *dc3, conf_name_t name, backend_t default_backend,
                           conf_section_t **dbprofilep, conf_section_t **servicep) {
    if (dbprofilep) *dbprofilep = nullptr;
    if (servicep) *servicep = nullptr;
    std::string value = conf_text(dc3, name);
    if (value.empty()) value = conf_text(dc3, CONF_BACKEND);
    if (value.empty()) return default_backend;
    if (value == "FILE" || value == "TC") return BACKEND_TC;
    if (value == "LEVELDB") return BACKEND_LEVELDB;
    if (dbprofilep) {
        if (conf_section_t *db = dynconf3_find_section(dc3, CONF_SECTION_DB, value.c_str())) {
            std::string type = section_text(db, CONF_DB_TYPE);
            if (type == "MONGODB")
                pipelog(1, XLOG_ERROR, "%s", TXT_MONGODB);
            else
                pipelog(1, XLOG_CRITICAL, TXT_DB_BACKEND, type.c_str());
            return BACKEND_NONE;
        }
    }
    if (servicep) {
        if (conf_section_t *service =
                dynconf3_find_section(dc3, CONF_SECTION_SERVICE, value.c_str())) {
            *servicep = service;
            return BACKEND_SERVICE;
        }
    }
    pipelog(1, XLOG_CRITICAL, TXT_NO_STORAGE_PROFILE, value.c_str());
    return BACKEND_NONE;
}

int vorn_backend_set(dynconf3_t *dc3, conf_name_t name, backend_t default_backend,
                     void (*use_service)(conf_section_t *service),
                     void (*set_backend)(backend_t kind)) {
    conf_section_t *profile = nullptr, *service = nullptr;
    backend_t kind = backend_from_key(dc3, name, default_backend, &profile, &service);
    if (kind == BACKEND_NONE) return -1;
    if (!service) {
        if (set_backend) set_backend(kind);
        return 0;
    }
    if (use_service) {
        use_service(service);
        return 0;
    }
    pipelog(1, XLOG_CRITICAL, TXT_NO_SERVICES, static_cast<int>(name));
    return -1;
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

int server_refresh2(dynconf3_t *dc3, int first, int closeall, void *initiator, void *childrenp) {
    (void)initiator;
    (void)childrenp;
    if (!first) {
        log_setlevels(dc3, loglevelfromcmd, 0);
        if (closeall) {
            xlog(XLOG_DEBUG, "%s: close all\n", __func__);
            xlog(XLOG_DEBUG, "%s: all closed\n", __func__);
        }
        xlog(XLOG_DEBUG, "%s: re-create all\n", __func__);
    }
    log_update_rotate_values(dc3);
    std::string name = conf_text(dc3, CONF_SERVERNAME);
    replace_text(&servername, name.empty() ? "VORN" : name);

    default_charcode_text =
        static_cast<int>(dynconf3_get_long_value(dc3, CONF_DEFAULT_CHARCODE_TEXT, 0));
    connector_log_names = dynconf3_get_long_value(dc3, CONF_CONNECTORLOG_NAMES, 0) > 0;
    maxtotalqueuesize = dynconf3_get_long_value(dc3, CONF_MAXTOTALQUEUESIZE, -1);
    maxtotalqueuesize_soft = dynconf3_get_long_value(dc3, CONF_MAXTOTALQUEUESIZE_SOFT, -1);
    disable_credits = static_cast<int>(dynconf3_get_long_value(dc3, CONF_DISABLE_CREDITS, 0));
    if (disable_credits) xlog(XLOG_DEBUG, "%s: disabling user credits\n", __func__);
    std::string charge = conf_text(dc3, CONF_DEFAULT_CHARGE);
    replace_text(&default_charge, charge.empty() ? "0.0001" : charge);
    no_expire = static_cast<int>(dynconf3_get_long_value(dc3, CONF_NOEXPIRE, 0));
    refresh_sleep = static_cast<int>(dynconf3_get_long_value(dc3, CONF_REFRESH_SLEEP, 0));

    double threshold = log_get_level() < XLOG_DEBUG ? -1.0 : 0.0;
    profiling_threshold = dynconf3_get_float_value(dc3, CONF_PROFILING_THRESHOLD, threshold);
    xlog(XLOG_DEBUG2, "%s: using profiling threshold %.06f\n", __func__, profiling_threshold);
    profiling_enabled = profiling_threshold >= 0;
    profiling_setvalues(profiling_enabled, profiling_threshold);
    return 0;
}

int server_refresh(dynconf3_t *dc3, int first, int closeall, void *initiator) {
    xlog(XLOG_INFO, "%s: started\n", __func__);
    logserver_initvalues(dc3);
    int result = server_refresh2(dc3, first, closeall, initiator, nullptr);
    if (!first) xlog(XLOG_DEBUG, "%s: unlock all\n", __func__);
    xlog(XLOG_DEBUG2, "%s: starting any new connector threads\n", __func__);
    xlog(XLOG_INFO, "%s: done, return %d\n", __func__, result);
    return result;
}

int vornd_refresh(int closeall, void *initiator) {
    dynconf3_t *fresh = dynconf3_new();
    if (!fresh) return 1;
    int result = server_refresh(fresh, 0, closeall, initiator);
    if (result == 0)
        dynconf3_use(fresh);
    else
        dynconf3_discard(fresh);
    return result;
}

int do_things() {
    xlog(XLOG_DEBUG, "%s: Enter\n", __func__);
    xpause(1000);
    if (control_stop_requested(shmptr)) return -1;
    int closeall = 0;
    if (control_refresh_pending(shmptr, &closeall)) {
        int result = vornd_refresh(closeall, nullptr);
        control_refresh_done(shmptr, result);
    }
    int interval = static_cast<int>(dynconf3_get_long_value(nullptr, CONF_EXPIRE_INTERVAL, 1));
    if (++expire_ticks >= interval) expire_ticks = 0;
    logserver_flush();
    return 0;
}

int run(dynconf3_t *configuration) {
    periodic_init();
    periodic_log(nullptr, nullptr);
    auto fail = [configuration]() {
        dynconf3_discard(configuration);
        return 1;
    };
    if (backend_from_key(configuration, CONF_BACKEND_SEQNO, BACKEND_LEVELDB, nullptr, nullptr) ==
        BACKEND_NONE)
        return fail();
    if (vorndrunmode == VORND_MODE_UPGRADEDB || vorndrunmode == VORND_MODE_UPGRADESQL) {
        pipelog(1, XLOG_ERROR, TXT_MODE_MISSING, __func__);
        return fail();
    }
    if (vorndrunmode == VORND_MODE_INITDBCONFIG) {
        pipelog(1, XLOG_ERROR, TXT_MODE_MISSING, __func__);
        return fail();
    }
    if (dynconf3_get_long_value(configuration, CONF_USE_VORNUSER_CREDIT, 0) &&
        dynconf3_get_long_value(configuration, CONF_NODEID, 0) == 0) {
        pipelog(1, XLOG_CRITICAL, "%s", TXT_VORNUSER_CREDIT);
        return fail();
    }
    if (is_tool_mode(vorndrunmode)) {
        int result = 0;
        if (vorndrunmode != VORND_MODE_VERIFY) {
            pipelog(1, XLOG_ERROR, TXT_MODE_MISSING, __func__);
            result = 1;
        } else {
            // --verify builds every connector in test mode: a warning that a
            // daemon would live with fails the check here.
            server_refresh2(configuration, 1, 0, nullptr, nullptr);
            result = connector_createall(configuration, 0, 1);
        }
        dynconf3_discard(configuration);
        return result;
    }

    control_set_running(shmptr);
    char version[VERSION_BUFSIZE];
    xlog(XLOG_CRITICAL, TXT_WILL_START, version_get(version, nullptr), version_getos());
    setup_signals();
    server_refresh(configuration, 1, 0, nullptr);
    dynconf3_use(configuration);
    dns_init(configuration);
    pipe_report_started();
    log_enable_flushlogs();
    xlog(XLOG_CRITICAL, "%s", TXT_STARTED);
    while (do_things() == 0) periodic_flush();
    xlog(XLOG_CRITICAL, "%s", TXT_WILL_SHUT_DOWN);
    return 0;
}

// ---- shutdown -----------------------------------------------------------------

void cleanup() {
    zuvthread_shutdown();
    dns_destroy();
    shm_destroy();
}

void cleanup2() {
    dynconf3_destroy();
    qsp_options_shutdown();
    periodic_clear();
    free(vorndir);
    vorndir = nullptr;
    logserver_free();
    free(spooldir);
    spooldir = nullptr;
    free(servername);
    servername = nullptr;
    free(default_charge);
    default_charge = nullptr;
    set_proc_cleanup();
}

// ---- main ---------------------------------------------------------------------

int vornd_main(int argc, char **argv, char **envp) {
    vorn_argc = argc;
    vorn_argv = argv;
    vorn_envp = envp;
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

    auto give_up = [](int status) {
        dynconf3_destroy();
        qsp_options_shutdown();
        logserver_free();
        release_globals();
        fflush(stdout);
        return status;
    };
    // The configuration names message keywords, so the registry comes first.
    qsp_init_options();
    if (dynconf3_init() != 0) return give_up(3);
    dynconf3_set_envp(vorn_envp);
    dynconf3_t *configuration = dynconf3_new();
    if (!configuration) {
        // The reader says so only at DEBUG; an operator who points VORNDIR at
        // the wrong place must not be left with a bare exit status.
        std::string path = std::string(vorndir ? vorndir : "") + "/server.cfg";
        if (access(path.c_str(), R_OK) != 0)
            fprintf(stderr, confreader_msg::COULD_NOT_LOAD, PROGRAM_NAME, path.c_str());
        return give_up(3);
    }

    persistfiles = static_cast<int>(dynconf3_get_long_value(configuration, CONF_PERSISTFILES, 1));
    persistdlrs =
        static_cast<int>(dynconf3_get_long_value(configuration, CONF_PERSISTDLRS, persistfiles));
    if (!loglevelfromcmd) log_setlevels(configuration, 0, 1);
    dynconf3_set_time_offset(configuration);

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
            shmptr = shm_create(shmkey, VORND_SHM_SIZE, 1);
            if (!shmptr) {
                fputs(VORND_TXT_SHM_IN_USE1, stdout);
                printf(VORND_TXT_SHM_IN_USE2,
                       static_cast<unsigned>(shmkey ? shmkey : VORND_SHM_DEFAULT_KEY));
                fputs(VORND_TXT_SHM_IN_USE3, stdout);
                dynconf3_discard(configuration);
                return give_up(1);
            }
            control_daemon_attach(shmptr);
            // A stop asked for while starting must not be lost: the handler only
            // records it, and the main loop acts on it at its first tick.
            control_install_sigterm();
            break;
        default:
            keeptty = 1;
            break;
    }

    zuvthread_init();
    if (!keeptty) {
        disconnect_tty();
        control_daemon_reclaim(shmptr);
    }

    int result = run(configuration);
    cleanup();
    cleanup2();
    reap_children();
    fflush(stdout);
    return result;
}
