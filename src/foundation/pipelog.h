// pipelog: the start-up report. A daemon that detaches keeps the write end
// of a pipe to its waiting parent; a start-up failure anywhere (the
// configuration, a store, the schema check) is written there as an exit
// code and a message, and to the log.
#pragma once

extern int pipefd[2];        // status pipe, both -1 until the process detaches
extern int vornd_logstdout;  // the log is echoed to standard output (--debug, tool modes)

// Longest start-up failure text, including the terminator.
constexpr unsigned PIPELOG_MAX = 4096;

// Reports a start-up failure: exit code on the status pipe, the message to
// the log and to the waiting parent (or standard output).
void pipelog(int exitcode, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The same for a failure that must leave the log files alone (they may be
// another daemon's): the message goes only to the waiting parent, or to
// standard output.
void pipe_report_failed(int exitcode, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A problem the start goes on with (a listener that cannot be opened):
// besides its log line, kept until the start-up report, which takes it to
// the standard error of the command that started the daemon (the waiting
// parent's, or this process's own in the foreground) unless the log's echo
// showed it already. Outside a daemon's start-up it does nothing.
void pipe_note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Reports success ("0", followed by the problems noted) to the waiting
// parent and closes the pipe.
void pipe_report_started();
// For the daemon, before its start-up: a store that cannot be opened ends
// the process on the spot, and such an exit must still reach the operator.
// From here to the report the problems logged (WARNING and worse) are kept;
// an exit of this process before the report reports the last of them and
// where the log is, as a failure given to pipelog would be.
void pipelog_watch_exit();

// Texts of the start-up report when the reason was not given to pipelog.
#define PIPELOG_MSG_FAILED "Server start failed.\n"
#define PIPELOG_MSG_EXITED "Server start failed: the daemon exited during its start-up.\n"
#define PIPELOG_MSG_LAST_PROBLEM "The last problem it logged: %s"
#define PIPELOG_MSG_SEE_LOG "See %s for the reason.\n"
