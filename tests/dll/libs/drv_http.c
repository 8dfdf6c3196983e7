/* A driver library without a transport of its own: the default HTTP
   transport carries what it encodes. The configuration text picks the
   behaviour: "flags=N" is returned by driver_setup, "more=N" makes the
   message encoder ask for N exchanges, "fail" ends every send with status 2
   and error 77. The reply body becomes the receipt. Calls back into the
   daemon's exported buffer functions. */
#include <stdlib.h>
#include <string.h>

typedef struct vbuf_t vbuf_t;
int vbuf_append(vbuf_t *vb, const char *s);
int vbuf_appendbuf(vbuf_t *vb, const vbuf_t *other);
int vbuf_length(const vbuf_t *vb);

struct dll_http_request_t {
    int protocol;
    int contenttype;
    vbuf_t *urldata;
    vbuf_t *headers;
};

struct dll_encoder_arg_t {
    int first;
    int smscop;
    vbuf_t *vbuf;
    void *message;
    void *qe;
    void *ct;
    int flags;
    char *username, *password;
    int error;
    int forceclose;
    int timeout;
    vbuf_t *receipt;
    void *dlrs, *wvi_dlrs, *messages, *qes;
    vbuf_t *errortext;
    struct dll_http_request_t *httpdata;
    vbuf_t *outbuf;
};

static int setup_flags;
static int more;
static int fail;
static int exchanges;
static int saw_message = -1;
int drv_http_exchanges(void) { return exchanges; }
/* 1 when the last send had a decoded message, 0 when it had none. */
int drv_http_saw_message(void) { return saw_message; }

int driver_setup(const char *config, void *connector) {
    (void)connector;
    const char *p = strstr(config, "flags=");
    setup_flags = p != NULL ? atoi(p + 6) : 0;
    p = strstr(config, "more=");
    more = p != NULL ? atoi(p + 5) : 1;
    fail = strstr(config, "fail") != NULL;
    return setup_flags;
}

int driver_encodemessage(void *cc, struct dll_encoder_arg_t *arg) {
    static int left;
    (void)cc;
    if (arg->first) {
        saw_message = arg->message != NULL;
        left = more;
        exchanges = 0;
    } else {
        exchanges++;
        if (fail) {
            arg->error = 77;
            vbuf_append(arg->errortext, "refused by the peer");
            return 2;
        }
        if (left == 0) {
            vbuf_appendbuf(arg->receipt, arg->vbuf);
            return 0;
        }
    }
    if (left == 0) return 0;
    left--;
    vbuf_append(arg->vbuf, "a=1");
    return 1;
}
