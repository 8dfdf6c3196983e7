// pipelog: see pipelog.h.
#include "foundation/pipelog.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/log.h"

int pipefd[2] = {-1, -1};
int vornd_logstdout = 0;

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
    if (vornd_logstdout) return;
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
