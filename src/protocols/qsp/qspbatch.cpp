// qspbatch: the messages a client streams between BEGINBATCH and ENDBATCH
// (see qspserver.h). Every complete frame of the batch is one submission,
// whatever its operation number; only the result of the batch is answered.
#include <cstring>
#include <memory>
#include <string>

#include "core/client/submit.h"
#include "foundation/log.h"
#include "message/qsp.h"
#include "protocols/qsp/qspserver.h"
#include "sessions/readahead.h"
#include "sessions/sessions.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// The bytes that have arrived; a wait for more has 30 s. Buffered bytes
// need no clock.
int peek(VORNSocket *fb, const unsigned char **p) {
    int n = xbpeek(fb, p, nullptr);
    if (n != -1) return n;
    deadline_t deadline;
    deadline_init(qspserver_timing.frame_timeout, &deadline);
    return xbpeek(fb, p, &deadline);
}

// The batch's result as its messages' saves end, in the order of the
// messages; ENDBATCH is answered from it after the last of them.
struct batch_outcome_t {
    int result = 0;  // the first refusal
    std::string credits;
};

// One message's (or the ENDBATCH's) part in the held answers.
struct batch_part_t {
    std::shared_ptr<batch_outcome_t> outcome;
    int rc;  // the intake's result
};

oppending_t *note_part(connectorchild_t *, void *arg, int result) {
    const auto *part = static_cast<const batch_part_t *>(arg);
    const int rc = result != 0 ? result : part->rc;
    if (rc != 0 && part->outcome->result == 0) part->outcome->result = rc;
    return nullptr;
}

oppending_t *make_endbatch(connectorchild_t *cc, void *arg, int) {
    if (cc == nullptr) return nullptr;
    const batch_outcome_t &outcome = *static_cast<const batch_part_t *>(arg)->outcome;
    qsp_oh_t reply;
    qsp_oh_init(&reply, 2);
    qsp_option_addint(&reply, QSP_KW_RETCODE, outcome.result);
    if (!outcome.credits.empty()) qsp_option_add(&reply, QSP_KW_CREDITS, outcome.credits.c_str());
    oppending_t *record = qsp_reply_record(cc, QSP_OP_ENDBATCH + QSP_OP_RESP, &reply);
    qsp_oh_destroy(&reply);
    return record;
}

void free_part(void *arg) {
    delete static_cast<batch_part_t *>(arg);
}

struct batch_t {
    connectorthread_t *ct;  // the session loop's, with its held answers; may be null
    readahead_outbox_t *box;
    std::shared_ptr<batch_outcome_t> outcome;
    connectorchild_t *cc;
    VORNSocket *fb;
    vbuf_t frame;  // the frame after its STX
    qsp_oh_t options;
    int lines = 0;
    int linelen = 0;
    int result = 0;  // the first refusal
};

// STOPPED: a stop ended the batch before its ENDBATCH.
enum step_t { GO_ON, ENDED, BROKEN, STOPPED };

// The batch's end when no byte came: a stop's, or the client's silence or
// close.
step_t no_more(const batch_t &b) {
    return cc_stopping(b.cc) != 0 ? STOPPED : ENDED;
}

step_t refuse(batch_t &b, const char *text, int limit) {
    xlog(LOGC | XLOG_WARNING, text, "qsp_process_batch", nameno(b.cc), limit);
    return BROKEN;
}

step_t submit(batch_t &b) {
    qsp_oh_clear(&b.options);
    qsp_process_chunk(vbuf_notnull(&b.frame), vbuf_length(&b.frame), &b.options);
    // Messages whose saves have not ended are bounded as a session's answers are.
    if (readahead_outbox_size(b.box) >= sessions_limits.replies_max &&
        readahead_outbox_flush(b.box, b.cc) != 0)
        return ENDED;
    answer_slot_t *slot = readahead_slot(b.ct);
    readahead_enter(slot);
    int rc = job_to_queue(b.cc, &b.options, nullptr, 1, nullptr);
    readahead_leave();
    if (slot != nullptr) {
        // Counted in request order, once its save (if one was left to the
        // slot) ended.
        readahead_reply_later(slot, note_part, new batch_part_t{b.outcome, rc}, free_part);
    } else if (rc != 0 && b.result == 0) {
        b.result = rc;
    }
    return GO_ON;
}

// The rest of the ENDBATCH frame, so that the next frame starts clean.
step_t skip_to_etx(batch_t &b) {
    for (long seen = vbuf_length(&b.frame);;) {
        const unsigned char *p;
        int n = peek(b.fb, &p);
        if (n <= 0) return ENDED;
        auto *etx = static_cast<const unsigned char *>(memchr(p, QSP_ETX, static_cast<size_t>(n)));
        if (etx != nullptr) {
            xbconsume(b.fb, static_cast<int>(etx - p) + 1);
            return ENDED;
        }
        xbconsume(b.fb, n);
        seen += n;
        if (seen > QSP_FRAME_MAX)
            return refuse(b, qspserver_msg::BATCH_FRAME_TOO_LONG, QSP_FRAME_MAX);
    }
}

int operation_digits(const vbuf_t *frame) {
    const char *d = vbuf_notnull(frame);
    int op = 0;
    for (int i = 0; i < 3 && d[i] >= '0' && d[i] <= '9'; i++) op = op * 10 + (d[i] - '0');
    return op;
}

// Reads one frame (from STX to ETX) and submits it; ENDED at ENDBATCH or
// when no byte comes, STOPPED at a stop. A stop does not end the batch
// between its messages: the reads do (the session's connection is one of
// fd_stop_reads), after a slice of silence or the stop's grace, so that a
// batch ending within the grace is answered as a request or a mail is.
step_t one_frame(batch_t &b) {
    const unsigned char *p;
    // Between frames everything but STX is ignored.
    for (;;) {
        int n = peek(b.fb, &p);
        if (n <= 0) return no_more(b);
        auto *stx = static_cast<const unsigned char *>(memchr(p, QSP_STX, static_cast<size_t>(n)));
        if (stx != nullptr) {
            xbconsume(b.fb, static_cast<int>(stx - p) + 1);
            break;
        }
        xbconsume(b.fb, n);
    }
    vbuf_truncatehead(&b.frame, vbuf_length(&b.frame));
    b.lines = 0;
    b.linelen = 0;
    for (;;) {
        int n = peek(b.fb, &p);
        if (n <= 0) return no_more(b);
        int i = 0;
        while (i < n) {
            if (vbuf_length(&b.frame) < 4) {
                // The operation digits and their LF, a byte at a time.
                const unsigned char c = p[i++];
                if (c == QSP_ETX) {
                    xbconsume(b.fb, i);
                    return submit(b);
                }
                vbuf_append_fast(&b.frame, &c, 1);
                if (c == '\n') {
                    b.lines++;
                    b.linelen = 0;
                } else {
                    b.linelen++;
                }
                if (vbuf_length(&b.frame) == 4 && operation_digits(&b.frame) == QSP_OP_ENDBATCH) {
                    xbconsume(b.fb, i);
                    return skip_to_etx(b);
                }
                continue;
            }
            int j = i;
            while (j < n && p[j] != QSP_ETX && p[j] != '\n') j++;
            if (vbuf_length(&b.frame) + (j - i) + 1 > QSP_FRAME_MAX)
                return refuse(b, qspserver_msg::BATCH_FRAME_TOO_LONG, QSP_FRAME_MAX);
            if (b.linelen + (j - i) > QSP_LINE_MAX)
                return refuse(b, qspserver_msg::BATCH_LINE_TOO_LONG, QSP_LINE_MAX);
            vbuf_append_fast(&b.frame, p + i, static_cast<size_t>(j - i));
            b.linelen += j - i;
            i = j;
            if (j == n) break;
            if (p[j] == QSP_ETX) {
                xbconsume(b.fb, j + 1);
                return submit(b);
            }
            vbuf_append_fast(&b.frame, "\n", 1);
            i = j + 1;
            b.linelen = 0;
            // The operation digits end with one LF of their own.
            if (++b.lines > QSP_LINES_MAX + 1)
                return refuse(b, qspserver_msg::BATCH_TOO_MANY_LINES, QSP_LINES_MAX);
        }
        xbconsume(b.fb, n);
    }
}

int run_batch(connectorchild_t *cc, connectorthread_t *ct, readahead_outbox_t *box) {
    if (cc == nullptr) return 1;
    qsp_post_operation(cc, QSP_OP_BEGINBATCH + QSP_OP_RESP, nullptr, QSP_RC_OK);
    VORNSocket *fb = fd_fb_get(cc->FD);
    if (fb == nullptr) return 1;
    batch_t b;
    b.ct = ct;
    b.box = box;
    b.outcome = std::make_shared<batch_outcome_t>();
    b.cc = cc;
    b.fb = fb;
    vbuf_init0(&b.frame);
    qsp_oh_init(&b.options, 16);
    step_t step;
    do {
        step = one_frame(b);
    } while (step == GO_ON);
    fd_fb_release(fb);
    vbuf_freeptr(&b.frame);
    qsp_oh_destroy(&b.options);
    // ENDBATCH answers for every message of the batch: one the stop's
    // grace cut short is not answered, and its client sends again what it
    // has no answer for (what was taken stays queued).
    if (step == BROKEN || step == STOPPED) return 1;
    if (answer_slot_t *slot = readahead_slot(ct)) {
        qsp_oh_t credits;
        qsp_oh_init(&credits, 1);
        qspserver_add_current_credit(cc, &credits);
        if (const char *text = qsp_oh_get(&credits, QSP_KW_CREDITS)) b.outcome->credits = text;
        qsp_oh_destroy(&credits);
        readahead_reply_later(slot, make_endbatch, new batch_part_t{b.outcome, 0}, free_part);
        return 0;
    }
    qsp_oh_t reply;
    qsp_oh_init(&reply, 2);
    qsp_option_addint(&reply, QSP_KW_RETCODE, b.result);
    qspserver_add_current_credit(cc, &reply);
    qsp_post_operation(cc, QSP_OP_ENDBATCH + QSP_OP_RESP, &reply, b.result);
    qsp_oh_destroy(&reply);
    return 0;
}

}  // namespace

extern "C" int qsp_process_batch(connectorchild_t *cc) {
    return run_batch(cc, nullptr, nullptr);
}

extern "C" int qsp_process_batch2(qsp_session_t *session) {
    if (session == nullptr || session->ct == nullptr) return 1;
    return run_batch(session->ct->cc, session->ct, session->outbox);
}
