/* A stand-in script server for the WVI tests. Started as the daemon starts
 * one (vornperl <address> <script> <name>), it writes what it was given and
 * every message it receives to <script>.trace (hex, one message a line) and
 * answers from <script>, a file of lines:
 *   mask <n>      function mask of the greeting (decimal)
 *   mode <m>      normal, noalive, alive5, hang, exit, float, nonmap,
 *                 ignore-exit, big
 *   answer <hex>  one CBOR answer; each call takes the next, the last repeats
 * Without answers, and for create_config and driver_init, a call gets
 * { "status": 0 }. */
#include <cbor.h>
#include <fcntl.h>
#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Reads its script once, dials the given address, sends a greeting, then takes commands one at a
   time until an exit command or a failed receive ends it. The script fills mode, mask and answers
   before the connection is made, and the loop only consults them afterwards. Trace lines are
   flushed as messages pass, so a test can read them while the process still runs. Exit codes 3 to
   6 tell apart bad arguments, no trace file, no connection and a failed receive. */
extern char **environ;

static FILE *trace;
static char mode[32] = "normal";
static unsigned long long mask;
static char *answers[64];
static int nanswers;

static void tracehex(const char *what, const unsigned char *b, size_t n) {
    fprintf(trace, "%s ", what);
    for (size_t i = 0; i < n; i++) fprintf(trace, "%02x", b[i]);
    fprintf(trace, "\n");
    fflush(trace);
}

/* A script that cannot be opened leaves the defaults: mode normal, mask 0 and no answers. Answer
   lines past the 64th are ignored. */
static void readscript(const char *file) {
    FILE *f = fopen(file, "r");
    if (f == NULL) return;
    static char line[1 << 20];
    while (fgets(line, sizeof line, f) != NULL) {
        /* Cuts at the first CR or LF, so either line end works, as does a last line without one. */
        line[strcspn(line, "\r\n")] = 0;
        if (strncmp(line, "mask ", 5) == 0)
            mask = strtoull(line + 5, NULL, 10);
        else if (strncmp(line, "mode ", 5) == 0)
            snprintf(mode, sizeof mode, "%s", line + 5);
        else if (strncmp(line, "answer ", 7) == 0 && nanswers < 64)
            answers[nanswers++] = strdup(line + 7);
    }
    fclose(f);
}

static void sendbytes(nng_socket s, const unsigned char *b, size_t n) {
    tracehex("sent", b, n);
    nng_send(s, (void *)b, n, 0);
}

/* Two digits make one byte: "820102" gives n = 3 and the bytes 82 01 02. */
static void sendhex(nng_socket s, const char *hex) {
    size_t n = strlen(hex) / 2;
    unsigned char *b = malloc(n + 1);
    for (size_t i = 0; i < n; i++) {
        unsigned v;
        sscanf(hex + 2 * i, "%2x", &v);
        b[i] = (unsigned char)v;
    }
    sendbytes(s, b, n);
    free(b);
}

/* The map has indefinite length, so the optional result needs no entry count worked out
   beforehand; the break closes it. */
static void alive(nng_socket s, int result) {
    unsigned char b[64];
    size_t n = 0;
    n += cbor_encode_indef_map_start(b + n, sizeof b - n);
    n += cbor_encode_string_start(3, b + n, sizeof b - n);
    memcpy(b + n, "cmd", 3), n += 3;
    n += cbor_encode_uint8(1, b + n, sizeof b - n);
    if (result != 0) {
        n += cbor_encode_string_start(6, b + n, sizeof b - n);
        memcpy(b + n, "result", 6), n += 6;
        n += cbor_encode_uint32((uint32_t)result, b + n, sizeof b - n);
    }
    n += cbor_encode_string_start(13, b + n, sizeof b - n);
    memcpy(b + n, "function_mask", 13), n += 13;
    n += cbor_encode_uint64(mask, b + n, sizeof b - n);
    n += cbor_encode_break(b + n, sizeof b - n);
    sendbytes(s, b, n);
}

/* Gives -1 for bytes that are no CBOR map or have no unsigned "cmd"; main() then answers them like
   an ordinary call. */
static int command_of(const unsigned char *b, size_t n) {
    struct cbor_load_result r;
    cbor_item_t *item = cbor_load(b, n, &r);
    int cmd = -1;
    if (item != NULL && cbor_isa_map(item)) {
        struct cbor_pair *p = cbor_map_handle(item);
        for (size_t i = 0; i < cbor_map_size(item); i++)
            if (cbor_isa_string(p[i].key) && cbor_string_is_definite(p[i].key) &&
                cbor_string_length(p[i].key) == 3 &&
                memcmp(cbor_string_handle(p[i].key), "cmd", 3) == 0 && cbor_isa_uint(p[i].value))
                cmd = (int)cbor_get_int(p[i].value);
    }
    if (item != NULL) cbor_decref(&item);
    return cmd;
}

int main(int argc, char **argv) {
    if (argc != 4 || strcmp(argv[0], "vornperl") != 0) return 3;
    char path[4096];
    snprintf(path, sizeof path, "%s.trace", argv[2]);
    /* Appending lets several servers started for one script share a trace, each adding its own pid
       line. */
    trace = fopen(path, "a");
    if (trace == NULL) return 4;
    fprintf(trace, "pid %d\n", (int)getpid());
    for (int i = 0; i < argc; i++) fprintf(trace, "argv %s\n", argv[i]);
    for (char **e = environ; *e != NULL; e++) fprintf(trace, "env %s\n", *e);
    /* Counts descriptors open beyond the standard three, the trace file included. It has to run
       before nng opens descriptors of its own. */
    int fds = 0;
    for (int fd = 3; fd < 1024; fd++)
        if (fcntl(fd, F_GETFD) != -1) fds++;
    fprintf(trace, "fds %d\n", fds);
    fflush(trace);
    readscript(argv[2]);
    nng_socket s;
    if (nng_pair0_open(&s) != 0 || nng_dial(s, argv[1], NULL, 0) != 0) return 5;
    if (strcmp(mode, "noalive") == 0) pause();
    alive(s, strcmp(mode, "alive5") == 0 ? 5 : 0);
    int next = 0;
    for (;;) {
        char *buf = NULL;
        size_t n = 0;
        if (nng_recv(s, &buf, &n, NNG_FLAG_ALLOC) != 0) return 6;
        tracehex("got", (unsigned char *)buf, n);
        int cmd = command_of((unsigned char *)buf, n);
        nng_free(buf, n);
        /* Handled ahead of the modes below, so a server in mode float or big still ends on
           request. */
        if (cmd == 2) {
            if (strcmp(mode, "ignore-exit") == 0) continue;
            fprintf(trace, "exit\n");
            fflush(trace);
            nng_close(s);
            return 0;
        }
        if (strcmp(mode, "hang") == 0) pause();
        if (strcmp(mode, "exit") == 0) return 0;
        if (strcmp(mode, "float") == 0) {
            sendhex(s, "a166737461747573fa3f800000"); /* { "status": 1.0 } */
        } else if (strcmp(mode, "nonmap") == 0) {
            sendhex(s, "820102");
        } else if (strcmp(mode, "big") == 0) {
            /* 64 MiB: an empty map (a0) followed by zero bytes. It bypasses sendbytes(), which
               would write 128 MiB of hex to the trace. */
            size_t big = 64u << 20;
            unsigned char *b = calloc(1, big);
            b[0] = 0xa0;
            nng_send(s, b, big, 0);
            free(b);
        } else if (nanswers == 0 || cmd == 8 || cmd == 10) {  /* create_config, driver_init */
            sendhex(s,
                    "a166737461747573"
                    "00");
        } else {
            /* With two answers the calls get 0, 1, 1 and so on. Calls answered by the branch above
               use none up. */
            sendhex(s, answers[next < nanswers ? next : nanswers - 1]);
            next++;
        }
    }
}
