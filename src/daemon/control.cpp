// control: the daemon's control segment and the controllers that use it.
#include "daemon/control.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/instance/connectors.h"
#include "foundation/log.h"

int shmkey = 0;
unsigned char *shmptr = nullptr;

namespace {

// Controller texts, printed on standard output.
constexpr const char *TXT_STOP_BEGIN = "About to stop vornd server...";
constexpr const char *TXT_NOT_RUNNING = " failed!\nIs server really running?\n";
constexpr const char *TXT_ALREADY_STOPPING = " failed!\nServer is already being stopped!\n";
constexpr const char *TXT_BEING_REFRESHED = " failed!\nServer is being refreshed!\n";
constexpr const char *TXT_STOPPED = " ok!\nServer stopped.\n";
constexpr const char *TXT_NOT_STOPPED = " failed!\nServer could not be stopped.\n";
constexpr const char *TXT_REFRESH_BEGIN = "Sending refresh signal to server...";
constexpr const char *TXT_BEING_STOPPED = " failed!\nServer is being stopped!\n";
constexpr const char *TXT_REFRESH_WAIT = " ok!\nWaiting for refresh to complete...";
constexpr const char *TXT_REFRESHED = " ok!\nServer refreshed.\n";
constexpr const char *TXT_NOT_REFRESHED = " failed!\nServer could not be refreshed.\n";
// Then the lines of connector_refresh_report: what the refresh did not take,
// or why it failed (then followed by TXT_COULD_NOT_REFRESH).
constexpr const char *TXT_PARTLY_REFRESHED = " failed!\n";
constexpr const char *TXT_COULD_NOT_REFRESH = "Server could not be refreshed.\n";
constexpr const char *TXT_SEE_ERRORS =
    "See log/general, or run \"vornd --verify\" to list the errors.\n";
// A daemon that answered the refresh and stops next: the refresh counts as
// it went, and the operator must not expect the daemon to go on.
constexpr const char *TXT_REFRESHED_STOPPING =
    " ok!\nServer refreshed, and is stopping now: a stop was asked for.\n";
constexpr const char *TXT_FAILED_STOPPING =
    "Server could not be refreshed, and is stopping now: a stop was asked for.\n";
constexpr const char *TXT_PARTLY_STOPPING = "Server is stopping now: a stop was asked for.\n";
// A daemon that stops without taking the request (the stop came first), or
// that is gone without a word.
constexpr const char *TXT_NOT_SERVED_STOPPING =
    " failed!\nServer was not refreshed: it is stopping (a stop came first).\n";
constexpr const char *TXT_NOT_SERVED_GONE =
    " failed!\nServer was not refreshed: it is no longer running.\n";

constexpr const char *SHM_NOT_PRIVATE =
    "%s: segment with key=0x%08x was created by uid %d, belongs to uid %d and has mode %03o: "
    "not this user's own, refused\n";

// How long a controller waits for the daemon, in seconds, and how often it
// looks within each second.
constexpr int CONTROLLER_WAIT_SECONDS = 60;
constexpr int CONTROLLER_POLLS_PER_SECOND = 10;

// Handshake words after the status byte (4-byte aligned in a page-aligned
// mapping). Tickets and acknowledgements are 31-bit serial numbers; an
// acknowledgement word holds (ticket << 1) | failed.
constexpr size_t OFF_REQ_REFRESH = 4;
constexpr size_t OFF_REQ_RELOAD = 8;
constexpr size_t OFF_DONE_REFRESH = 12;
constexpr size_t OFF_DONE_RELOAD = 16;
// Connector sections the refresh (reload) that answered last refused; written
// before its done word, so a controller that sees its ticket answered reads
// the count of that refresh or a later one.
constexpr size_t OFF_REFUSED_REFRESH = 32;
constexpr size_t OFF_REFUSED_RELOAD = 36;
// Users files that refresh (reload) found errors in and the lines it noted:
// their counts, and as many of its notes (connector_createall_notes: the
// refused sections, those files and those lines) as fit, NUL-terminated;
// written with the refused count, and like it those of that refresh or a
// later one.
constexpr size_t OFF_USERS_FAILED_REFRESH = 40;
constexpr size_t OFF_USERS_FAILED_RELOAD = 44;
constexpr size_t OFF_LINES_REFRESH = 48;
constexpr size_t OFF_LINES_RELOAD = 52;
// A stopping daemon's word on the requests it will not serve: (the last
// ticket it served << 1) | 1, so a ticket beyond it goes unanswered for
// good; 0 while it runs. Written once the main loop has ended.
constexpr size_t OFF_UNSERVED_REFRESH = 56;
constexpr size_t OFF_UNSERVED_RELOAD = 60;
constexpr size_t OFF_NOTES_REFRESH = 64;
constexpr size_t OFF_NOTES_RELOAD = 512;
constexpr size_t NOTES_SIZE = 448;
static_assert(OFF_NOTES_RELOAD + NOTES_SIZE <= VORND_SHM_SIZE);
// A users file's path longer than this keeps only its end in the notes, so
// that a deep path still leaves room to name its connector and others.
constexpr size_t NOTE_PATH_MAX = 160;
constexpr const char *NOTE_PATH_CUT = "...";
constexpr uint32_t SEQ_MASK = 0x7fffffff;

// The words of one kind of request: refreshes (closing every connection) or
// reloads.
struct kind_words_t {
    size_t req, done, refused, users_failed, lines, notes, unserved;
};
constexpr kind_words_t REFRESH_WORDS = {
    OFF_REQ_REFRESH,   OFF_DONE_REFRESH,  OFF_REFUSED_REFRESH, OFF_USERS_FAILED_REFRESH,
    OFF_LINES_REFRESH, OFF_NOTES_REFRESH, OFF_UNSERVED_REFRESH};
constexpr kind_words_t RELOAD_WORDS = {
    OFF_REQ_RELOAD,   OFF_DONE_RELOAD,  OFF_REFUSED_RELOAD, OFF_USERS_FAILED_RELOAD,
    OFF_LINES_RELOAD, OFF_NOTES_RELOAD, OFF_UNSERVED_RELOAD};
// The owner word (8-byte aligned): the daemon that holds the segment, as its
// pid in the low 32 bits and a nonce in the high ones, so that every claim
// writes a value no earlier claim wrote. Only a daemon writes it.
constexpr size_t OFF_OWNER = 24;

// Set by the SIGTERM handler and by a stop seen in the status byte; never
// cleared, so a stop cannot be overwritten by the end of a start-up or a
// refresh.
volatile sig_atomic_t stop_flag = 0;

// Daemon-side bookkeeping (main thread only): tickets already served, and
// those the refresh in progress covers.
uint32_t handled_refresh = 0, handled_reload = 0;
uint32_t covering_refresh = 0, covering_reload = 0;

// Key and id of the segment this process created, for shm_destroy.
int created_shmid = -1;

std::atomic_ref<unsigned char> status_ref(unsigned char *ptr) {
    return std::atomic_ref<unsigned char>(*ptr);
}

std::atomic_ref<uint32_t> word(unsigned char *ptr, size_t off) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(ptr + off));
}

uint32_t seq(unsigned char *ptr, size_t off) {
    return word(ptr, off).load() & SEQ_MASK;
}

// One note as it goes into the segment: a users file's path cut to its
// last NOTE_PATH_MAX bytes (not within a UTF-8 sequence).
std::string note_for_segment(const std::string &line) {
    if (line.empty() || line[0] != REFRESH_NOTE_USERS) return line;
    const size_t tab = line.find('\t', 2);
    if (tab == std::string::npos || line.size() - tab - 1 <= NOTE_PATH_MAX) return line;
    size_t from = line.size() - (NOTE_PATH_MAX - strlen(NOTE_PATH_CUT));
    while (from < line.size() && (static_cast<unsigned char>(line[from]) & 0xc0) == 0x80) from++;
    return line.substr(0, tab + 1) + NOTE_PATH_CUT + line.substr(from);
}

// Whole notes only, as many as fit: the counts tell how many more there
// were. The segment is shared with other processes: its text goes byte by
// byte.
void put_notes(unsigned char *ptr, size_t off, const std::string &notes) {
    std::string text;
    for (size_t at = 0; at < notes.size();) {
        size_t nl = notes.find('\n', at);
        if (nl == std::string::npos) nl = notes.size();
        const std::string note = note_for_segment(notes.substr(at, nl - at)) + "\n";
        at = nl + 1;
        if (text.size() + note.size() >= NOTES_SIZE) break;
        text += note;
    }
    for (size_t i = 0; i < text.size(); i++)
        std::atomic_ref<unsigned char>(ptr[off + i])
            .store(static_cast<unsigned char>(text[i]), std::memory_order_relaxed);
    std::atomic_ref<unsigned char>(ptr[off + text.size()]).store(0, std::memory_order_relaxed);
}

std::string get_notes(unsigned char *ptr, size_t off) {
    std::string text;
    for (size_t i = 0; i < NOTES_SIZE; i++) {
        unsigned char c =
            std::atomic_ref<unsigned char>(ptr[off + i]).load(std::memory_order_relaxed);
        if (c == 0) break;
        text += static_cast<char>(c);
    }
    return text;
}

// True when serial number a has reached b.
bool seq_reached(uint32_t a, uint32_t b) {
    return ((a - b) & SEQ_MASK) < 0x40000000u;
}

key_t effective_key(int key) {
    return key == 0 ? VORND_SHM_DEFAULT_KEY : key;
}

void say(const char *text) {
    fputs(text, stdout);
    fflush(stdout);
}

void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

// Processes attached to segment `id`, -1 when that cannot be learnt.
long attach_count(int id) {
    struct shmid_ds ds {};
    if (shmctl(id, IPC_STAT, &ds) == -1) return -1;
    return static_cast<long>(ds.shm_nattch);
}

bool process_alive(pid_t pid) {
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

std::atomic_ref<uint64_t> owner_word(unsigned char *ptr) {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(ptr + OFF_OWNER));
}

uint64_t owner_token() {
    static std::atomic<uint32_t> counter{0};
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint32_t nonce = static_cast<uint32_t>(ts.tv_nsec) ^
                           (counter.fetch_add(1) * 0x9e3779b9u) ^ static_cast<uint32_t>(ts.tv_sec);
    return (static_cast<uint64_t>(nonce) << 32) | static_cast<uint32_t>(getpid());
}

// Two daemons started at the same moment can both find the segment unused
// and both attach. Each then claims the owner word; a claim held by another
// live process that is still attached beside us wins, so exactly one daemon
// keeps the segment. A claim whose process is gone, or whose pid now belongs
// to a process not attached here (only we are), is stale and taken over.
bool claim_segment(int id, unsigned char *ptr) {
    auto owner = owner_word(ptr);
    const uint64_t mine = owner_token();
    uint64_t cur = owner.load();
    for (;;) {
        const pid_t holder = static_cast<pid_t>(cur & 0xffffffffu);
        if (holder != 0 && holder != getpid() && process_alive(holder) && attach_count(id) != 1)
            return false;
        if (owner.compare_exchange_strong(cur, mine)) return true;
    }
}

bool own_id(uid_t id) {
    return id == getuid() || id == geteuid();
}

// Whoever owns or created a segment, or may write it, can set the status
// byte: a daemon adopts only a segment that is its own user's and closed to
// everyone else, never one another local user made first.
bool segment_is_private(const struct shmid_ds &ds) {
    return own_id(ds.shm_perm.uid) && own_id(ds.shm_perm.cuid) && (ds.shm_perm.mode & 022) == 0;
}

// Attaches to segment `key` (creating it with createflag); the id in *idp.
unsigned char *segment_attach(int key, size_t size, int createflag, int *idp) {
    key_t k = effective_key(key);
    int id = shmget(k, size, createflag ? (IPC_CREAT | 0600) : 0600);
    if (id == -1) {
        if (errno != ENOENT)
            xlog(XLOG_ERROR, "shm_create: shmget failed, errno=%d\n", errno);
        else if (createflag)
            xlog(XLOG_ERROR, "shm_create: no segment\n");
        return nullptr;
    }
    struct shmid_ds ds {};
    if (shmctl(id, IPC_STAT, &ds) == -1) {
        xlog(XLOG_ERROR, "shm_create: shmctl (IPC_STAT) failed, errno=%d\n", errno);
        // A daemon cannot tell whose segment it would adopt.
        if (createflag) return nullptr;
    } else if (createflag && !segment_is_private(ds)) {
        xlog(XLOG_ERROR, SHM_NOT_PRIVATE, "shm_create", static_cast<unsigned>(k),
             static_cast<int>(ds.shm_perm.cuid), static_cast<int>(ds.shm_perm.uid),
             static_cast<unsigned>(ds.shm_perm.mode & 0777));
        return nullptr;
    } else if (createflag && ds.shm_nattch > 0) {
        xlog(XLOG_ERROR, "%s: shm already in use\n", "shm_create");
        return nullptr;
    }
    void *p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) {
        xlog(XLOG_ERROR, "shm_create: shmat failed, key=%x errno=%d\n", static_cast<unsigned>(k),
             errno);
        return nullptr;
    }
    // Only the daemon claims the segment for its user; a controller run by
    // another user (root asking a daemon to refresh) leaves it as it is.
    if (createflag) {
        ds.shm_perm.uid = getuid();
        ds.shm_perm.gid = getgid();
        if (shmctl(id, IPC_SET, &ds) == -1)
            xlog(XLOG_ERROR, "shm_create: shmctl (IPC_SET) failed, errno=%d\n", errno);
    }
    *idp = id;
    return static_cast<unsigned char *>(p);
}

// Attaches to the running daemon's segment as a controller, or null; the
// segment's id in *idp. A segment nobody else is attached to is one a daemon
// left when it died: no daemon runs, whatever its status byte says.
unsigned char *controller_attach(int *idp = nullptr) {
    int id = -1;
    unsigned char *p = segment_attach(shmkey, VORND_SHM_SIZE, 0, &id);
    if (p && attach_count(id) <= 1) {
        shm_detach(p);
        return nullptr;
    }
    if (idp) *idp = id;
    return p;
}

// Whether the daemon holding segment `id` (mapped at p) is gone: its key no
// longer leads there (a daemon removes it at the end of its shutdown), or it
// died, leaving only the asking controller attached or a claim whose process
// has ended.
bool daemon_gone(unsigned char *p, int id) {
    if (shmget(effective_key(shmkey), 0, 0600) != id) return true;
    if (attach_count(id) <= 1) return true;
    const auto holder = static_cast<pid_t>(owner_word(p).load() & 0xffffffffu);
    return holder != 0 && !process_alive(holder);
}

// What the daemon said about a controller's request.
enum class refresh_answer_t {
    NONE,      // nothing within the controller's wait
    SERVED,    // a refresh covering it ended: its outcome below
    UNSERVED,  // the daemon stops and will not serve it
    GONE,      // the daemon ended without a word about it
};

struct refresh_reply_t {
    refresh_answer_t answer = refresh_answer_t::NONE;
    int result = -1;
    uint32_t refused = 0, users_failed = 0, lines = 0;
    std::string notes;
    bool stopping = false;  // a stop was asked for: the daemon ends after the refresh
};

// One look at the segment for the answer to `ticket`. A stop does not end
// the wait by itself: a refresh under way when it came is finished and
// answered before the daemon stops, and only a request the stop overtook
// goes unserved. The daemon is looked at before its words, which it writes
// before it goes: an answer given just before the end is not taken for none.
bool refresh_answered(unsigned char *p, int id, const kind_words_t &k, uint32_t ticket,
                      refresh_reply_t *r) {
    const bool gone = daemon_gone(p, id);
    const uint32_t done = word(p, k.done).load();
    if (seq_reached(done >> 1, ticket)) {
        r->answer = refresh_answer_t::SERVED;
        r->result = (done & 1) ? -1 : 0;
        r->refused = word(p, k.refused).load();
        r->users_failed = word(p, k.users_failed).load();
        r->lines = word(p, k.lines).load();
        r->notes = get_notes(p, k.notes);
        r->stopping = vornd_status_get(p) == VORND_STATUS_STOP;
        return true;
    }
    const uint32_t unserved = word(p, k.unserved).load();
    if ((unserved & 1) && !seq_reached(unserved >> 1, ticket)) {
        r->answer = refresh_answer_t::UNSERVED;
        return true;
    }
    if (gone) r->answer = refresh_answer_t::GONE;
    return gone;
}

// Prints the controller's last lines for the reply; 0 when the refresh took
// everything, else -1.
int refresh_say(const refresh_reply_t &r) {
    switch (r.answer) {
        case refresh_answer_t::NONE:
            say(TXT_NOT_REFRESHED);
            return -1;
        case refresh_answer_t::UNSERVED:
            say(TXT_NOT_SERVED_STOPPING);
            return -1;
        case refresh_answer_t::GONE:
            say(TXT_NOT_SERVED_GONE);
            return -1;
        case refresh_answer_t::SERVED:
            break;
    }
    if (r.result != 0) {
        printf("%s%s%s", TXT_PARTLY_REFRESHED,
               connector_refresh_report(0, 0, r.notes, static_cast<int>(r.lines)).c_str(),
               r.stopping ? TXT_FAILED_STOPPING : TXT_COULD_NOT_REFRESH);
        fflush(stdout);
        return -1;
    }
    if (r.refused == 0 && r.users_failed == 0 && r.lines == 0) {
        say(r.stopping ? TXT_REFRESHED_STOPPING : TXT_REFRESHED);
        return 0;
    }
    const int refused = static_cast<int>(r.refused),
              users_failed = static_cast<int>(r.users_failed), lines = static_cast<int>(r.lines);
    printf("%s", TXT_PARTLY_REFRESHED);
    fputs(connector_refresh_report(refused, users_failed, r.notes, lines).c_str(), stdout);
    if (connector_refresh_found_errors(refused, users_failed, lines, r.notes))
        printf("%s", TXT_SEE_ERRORS);
    if (r.stopping) printf("%s", TXT_PARTLY_STOPPING);
    fflush(stdout);
    return -1;
}

// Stores `want` unless the byte holds a stop; returns the byte found.
int store_unless_stopping(unsigned char *ptr, unsigned char want) {
    auto ref = status_ref(ptr);
    unsigned char cur = ref.load();
    while (cur != VORND_STATUS_STOP && !ref.compare_exchange_weak(cur, want)) {
    }
    return cur;
}

}  // namespace

unsigned char *shm_create(int key, size_t size, int createflag) {
    int id = -1;
    unsigned char *p = segment_attach(key, size, createflag, &id);
    if (!p || !createflag) return p;
    if (size >= OFF_OWNER + sizeof(uint64_t) && !claim_segment(id, p)) {
        xlog(XLOG_ERROR, "%s: shm already in use\n", __func__);
        shm_detach(p);
        return nullptr;
    }
    created_shmid = id;
    return p;
}

int shm_holder(int key) {
    const int id = shmget(effective_key(key), 0, 0600);
    if (id == -1 || attach_count(id) <= 0) return 0;
    void *p = shmat(id, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void *>(-1)) return -1;
    const auto holder =
        static_cast<pid_t>(owner_word(static_cast<unsigned char *>(p)).load() & 0xffffffffu);
    shmdt(p);
    return process_alive(holder) ? static_cast<int>(holder) : -1;
}

int shm_detach(void *ptr) {
    if (ptr && shmdt(ptr) == -1) xlog(XLOG_DEBUG, "%s: failed\n", __func__);
    return 0;
}

int shm_destroy() {
    if (created_shmid == -1) return 0;
    // The key goes before the mapping: a segment of the key that nobody is
    // attached to is taken over by a daemon starting meanwhile, and removing
    // it after that would leave the new daemon beyond every controller's
    // reach.
    int r = shmctl(created_shmid, IPC_RMID, nullptr);
    created_shmid = -1;
    if (shmptr) {
        shm_detach(shmptr);
        shmptr = nullptr;
    }
    return r;
}

int vornd_status_get(const unsigned char *ptr) {
    if (!ptr) return 0;
    return std::atomic_ref<unsigned char>(*const_cast<unsigned char *>(ptr)).load();
}

void vornd_status_set(unsigned char *ptr, int status) {
    if (ptr) status_ref(ptr).store(static_cast<unsigned char>(status));
}

int vornd_signal_stop() {
    say(TXT_STOP_BEGIN);
    unsigned char *p = controller_attach();
    if (!p) {
        say(TXT_NOT_RUNNING);
        return 0;
    }
    auto ref = status_ref(p);
    unsigned char cur = ref.load();
    for (;;) {
        if (cur == VORND_STATUS_STOP) {
            say(TXT_ALREADY_STOPPING);
            shm_detach(p);
            return 0;
        }
        if (cur == VORND_STATUS_REFRESH || cur == VORND_STATUS_RELOAD) {
            say(TXT_BEING_REFRESHED);
            shm_detach(p);
            return -1;
        }
        if (ref.compare_exchange_weak(cur, VORND_STATUS_STOP)) break;
    }
    shm_detach(p);
    bool gone = false;
    for (int second = 0; second < CONTROLLER_WAIT_SECONDS && !gone; second++) {
        for (int poll = 0; poll < CONTROLLER_POLLS_PER_SECOND; poll++) {
            unsigned char *again = controller_attach();
            if (!again) {
                gone = true;
                break;
            }
            shm_detach(again);
            sleep_ms(1000 / CONTROLLER_POLLS_PER_SECOND);
        }
        if (!gone) say(".");
    }
    say(gone ? TXT_STOPPED : TXT_NOT_STOPPED);
    return gone ? 0 : -1;
}

int vornd_signal_refresh(int closeall) {
    say(TXT_REFRESH_BEGIN);
    int id = -1;
    unsigned char *p = controller_attach(&id);
    if (!p) {
        say(TXT_NOT_RUNNING);
        return -1;
    }
    unsigned char want = closeall ? VORND_STATUS_REFRESH : VORND_STATUS_RELOAD;
    if (store_unless_stopping(p, want) == VORND_STATUS_STOP) {
        say(TXT_BEING_STOPPED);
        shm_detach(p);
        return -1;
    }
    const kind_words_t &k = closeall ? REFRESH_WORDS : RELOAD_WORDS;
    uint32_t ticket = (word(p, k.req).fetch_add(1) + 1) & SEQ_MASK;
    say(TXT_REFRESH_WAIT);

    refresh_reply_t reply;
    bool answered = false;
    for (int second = 0; second < CONTROLLER_WAIT_SECONDS && !answered; second++) {
        for (int poll = 0; poll < CONTROLLER_POLLS_PER_SECOND; poll++) {
            answered = refresh_answered(p, id, k, ticket, &reply);
            if (answered) break;
            sleep_ms(1000 / CONTROLLER_POLLS_PER_SECOND);
        }
        if (!answered) say(".");
    }
    shm_detach(p);
    return refresh_say(reply);
}

void caught_signal(int sig) {
    if (sig != SIGTERM) return;
    stop_flag = 1;
    if (shmptr) status_ref(shmptr).store(VORND_STATUS_STOP);
}

void control_install_sigterm() {
    struct sigaction sa {};
    sa.sa_handler = caught_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGTERM, &sa, nullptr);
}

void control_daemon_attach(unsigned char *ptr) {
    if (!ptr) return;
    // A segment left by a daemon that died keeps its last status byte; a
    // stale stop or refresh must not act on the new daemon.
    status_ref(ptr).store(VORND_STATUS_STARTING);
    handled_refresh = covering_refresh = seq(ptr, OFF_REQ_REFRESH);
    handled_reload = covering_reload = seq(ptr, OFF_REQ_RELOAD);
    word(ptr, OFF_DONE_REFRESH).store(handled_refresh << 1);
    word(ptr, OFF_DONE_RELOAD).store(handled_reload << 1);
    word(ptr, OFF_REFUSED_REFRESH).store(0);
    word(ptr, OFF_REFUSED_RELOAD).store(0);
    word(ptr, OFF_USERS_FAILED_REFRESH).store(0);
    word(ptr, OFF_USERS_FAILED_RELOAD).store(0);
    word(ptr, OFF_LINES_REFRESH).store(0);
    word(ptr, OFF_LINES_RELOAD).store(0);
    word(ptr, OFF_UNSERVED_REFRESH).store(0);
    word(ptr, OFF_UNSERVED_RELOAD).store(0);
    put_notes(ptr, OFF_NOTES_REFRESH, "");
    put_notes(ptr, OFF_NOTES_RELOAD, "");
}

void control_daemon_reclaim(unsigned char *ptr) {
    if (ptr) owner_word(ptr).store(owner_token());
}

bool control_stop_requested(const unsigned char *ptr) {
    if (vornd_status_get(ptr) == VORND_STATUS_STOP) stop_flag = 1;
    return stop_flag != 0;
}

void control_set_running(unsigned char *ptr) {
    if (!ptr) return;
    if (stop_flag) {
        status_ref(ptr).store(VORND_STATUS_STOP);
        return;
    }
    // Only a freshly created segment turns to running; a stop or refresh
    // asked for during start-up stays and is acted on at the first tick.
    unsigned char expected = VORND_STATUS_STARTING;
    status_ref(ptr).compare_exchange_strong(expected, VORND_STATUS_RUNNING);
}

bool control_refresh_pending(unsigned char *ptr, int *closeall) {
    if (!ptr) return false;
    int b = vornd_status_get(ptr);
    uint32_t r1 = seq(ptr, OFF_REQ_REFRESH), r2 = seq(ptr, OFF_REQ_RELOAD);
    bool want_refresh = b == VORND_STATUS_REFRESH || r1 != handled_refresh;
    bool want_reload = b == VORND_STATUS_RELOAD || r2 != handled_reload;
    if (!want_refresh && !want_reload) return false;
    if (closeall) *closeall = want_refresh ? 1 : 0;
    covering_refresh = r1;
    covering_reload = r2;
    return true;
}

void control_refresh_unserved(unsigned char *ptr) {
    if (!ptr) return;
    word(ptr, OFF_UNSERVED_REFRESH).store((handled_refresh << 1) | 1);
    word(ptr, OFF_UNSERVED_RELOAD).store((handled_reload << 1) | 1);
}

void control_refresh_done(unsigned char *ptr, int result, int refused, const std::string &notes) {
    if (!ptr) return;
    uint32_t failed = result != 0 ? 1 : 0;
    uint32_t count = refused > 0 ? static_cast<uint32_t>(refused) : 0;
    const auto files =
        static_cast<uint32_t>(connector_refresh_notes_count(notes, REFRESH_NOTE_USERS));
    const auto lines = static_cast<uint32_t>(connector_refresh_notes_lines(notes));
    if (covering_refresh != handled_refresh) {
        word(ptr, OFF_REFUSED_REFRESH).store(count);
        word(ptr, OFF_USERS_FAILED_REFRESH).store(files);
        word(ptr, OFF_LINES_REFRESH).store(lines);
        put_notes(ptr, OFF_NOTES_REFRESH, notes);
        word(ptr, OFF_DONE_REFRESH).store((covering_refresh << 1) | failed);
    }
    if (covering_reload != handled_reload) {
        word(ptr, OFF_REFUSED_RELOAD).store(count);
        word(ptr, OFF_USERS_FAILED_RELOAD).store(files);
        word(ptr, OFF_LINES_RELOAD).store(lines);
        put_notes(ptr, OFF_NOTES_RELOAD, notes);
        word(ptr, OFF_DONE_RELOAD).store((covering_reload << 1) | failed);
    }
    handled_refresh = covering_refresh;
    handled_reload = covering_reload;
    if (stop_flag) {
        status_ref(ptr).store(VORND_STATUS_STOP);
        return;
    }
    // Requests that arrived during the refresh keep the byte as it is; the
    // next tick sees their tickets and refreshes again.
    auto ref = status_ref(ptr);
    unsigned char cur = ref.load();
    while (cur != VORND_STATUS_STOP) {
        if (seq(ptr, OFF_REQ_REFRESH) != handled_refresh ||
            seq(ptr, OFF_REQ_RELOAD) != handled_reload)
            break;
        if (ref.compare_exchange_weak(cur, VORND_STATUS_RUNNING)) break;
    }
}
