// pipelog: see pipelog.h.
#include "foundation/pipelog.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/log.h"
#include "foundation/pbuf.h"

int pipefd[2] = {-1, -1};
int vornd_logstdout = 0;

namespace {

// The process whose exit before its start-up report is reported (0: none;
// a forked helper inherits the handler but is not it), and whether that
// report, success or failure, went out.
std::atomic<pid_t> watched{0};
std::atomic<bool> reported{false};

// What pipe_note kept for the start-up report.
std::mutex notes_lock;
std::string notes;

// The notes, in whole lines that fit one write to the pipe beside the
// status byte (a write of at most PIPE_BUF bytes reaches the parent whole).
std::string take_notes() {
    std::lock_guard<std::mutex> guard(notes_lock);
    std::string text;
    text.swap(notes);
    if (text.size() > PIPELOG_MAX - 1) {
        const size_t end = text.rfind('\n', PIPELOG_MAX - 2);
        text.resize(end == std::string::npos ? 0 : end + 1);
    }
    return text;
}

void write_all(int fd, const std::string &text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// The last problem logged since pipelog_watch_exit, empty when none; the
// keeping ends.
std::string last_problem() {
    if (watched.load() == 0) return {};
    pbuf_t *lines = log_get_captured();
    std::string last;
    if (lines != nullptr && pbuf_size(lines) > 0)
        if (auto *line = static_cast<const char *>(pbuf_getat(lines, pbuf_size(lines) - 1)))
            last = line;
    pbuf_free(lines);
    return last;
}

// What the operator is told when no reason was given: the last problem the
// start-up logged, and where the log is.
std::string unexplained_failure(const char *headline) {
    std::string text = headline;
    char buf[PIPELOG_MAX];
    const std::string problem = last_problem();
    if (!problem.empty()) {
        snprintf(buf, sizeof buf, PIPELOG_MSG_LAST_PROBLEM, problem.c_str());
        text += buf;
        if (text.back() != '\n') text += '\n';
    }
    snprintf(buf, sizeof buf, PIPELOG_MSG_SEE_LOG, log_general_path().c_str());
    text += buf;
    if (text.size() >= PIPELOG_MAX) text.resize(PIPELOG_MAX - 1);
    return text;
}

void write_code(int exitcode) {
    if (pipefd[1] < 0) return;
    char code[16];
    int n = snprintf(code, sizeof code, "%d", exitcode);
    if (write(pipefd[1], code, static_cast<size_t>(n)) < 0) {
    }
}

// The message to the waiting parent, or on standard output without one.
void send_message(const char *msg) {
    if (pipefd[1] < 0) {
        fputs(msg, stdout);
        fflush(stdout);
    } else if (write(pipefd[1], msg, strlen(msg)) < 0) {
    }
}

// The same, but nothing when the log echo showed it already.
void deliver(const char *msg) {
    if (!vornd_logstdout) send_message(msg);
}

// A failure's report: the exit code to the waiting parent, the message
// formatted into msg (PIPELOG_MAX bytes).
__attribute__((format(printf, 3, 0))) void begin_failure(int exitcode, char *msg, const char *fmt,
                                                         va_list ap) {
    reported.store(true);
    write_code(exitcode);
    vsnprintf(msg, PIPELOG_MAX, fmt, ap);
}

void report_exit() {
    if (watched.load() != getpid() || reported.exchange(true)) return;
    write_code(1);
    deliver(unexplained_failure(PIPELOG_MSG_EXITED).c_str());
}

}  // namespace

void pipelog(int exitcode, int level, const char *fmt, ...) {
    char msg[PIPELOG_MAX];
    va_list ap;
    va_start(ap, fmt);
    begin_failure(exitcode, msg, fmt, ap);
    va_end(ap);
    xlog(level, "%s", msg);
    // A caller whose callee logged the reason passes no text of its own.
    deliver(msg[0] != '\0' ? msg : unexplained_failure(PIPELOG_MSG_FAILED).c_str());
}

void pipe_report_failed(int exitcode, const char *fmt, ...) {
    char msg[PIPELOG_MAX];
    va_list ap;
    va_start(ap, fmt);
    begin_failure(exitcode, msg, fmt, ap);
    va_end(ap);
    send_message(msg);
}

void pipe_note(const char *fmt, ...) {
    if (watched.load() != getpid() || reported.load() || vornd_logstdout) return;
    char msg[PIPELOG_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> guard(notes_lock);
    notes += msg;
    if (!notes.empty() && notes.back() != '\n') notes += '\n';
}

void pipe_report_started() {
    if (!reported.exchange(true)) last_problem();
    const std::string noted = take_notes();
    if (pipefd[1] < 0) {
        fflush(stderr);
        write_all(STDERR_FILENO, noted);
        return;
    }
    // One write: the parent takes what follows the "0" without waiting.
    write_all(pipefd[1], "0" + noted);
    // The parent has gone; later failures are only logged.
    close(pipefd[1]);
    pipefd[1] = -1;
}

void pipelog_watch_exit() {
    if (watched.exchange(getpid()) != 0) return;
    log_capture();
    atexit(report_exit);
}
