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
// Reports success ("0") to the waiting parent and closes the pipe.
void pipe_report_started();
