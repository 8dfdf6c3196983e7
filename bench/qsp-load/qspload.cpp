// qspload: see qspload.h.
#include "qspload.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "foundation/io.h"
#include "message/qsp.h"
#include "protocols/qsp/qspcodec.h"

namespace {

using clock_type = std::chrono::steady_clock;

// How long a reply may take before the connection counts as lost, in
// tenths of a second.
constexpr int REPLY_TIMEOUT = 300;

// One connection's part of the run; the shares' counts add up to the run's count.
struct share_t {
    int index = 0;  // the connection's number
    long count = 0;
};

// What the connection threads have in common. start is set before any thread exists and only read
// afterwards, so pace() reads it without the lock; result and last change under lock.
struct shared_t {
    std::mutex lock;
    qspload_result_t *result;
    clock_type::time_point start;
    clock_type::time_point last;
};

void message_options(const qspload_options_t &o, qsp_oh_t *oh) {
    qsp_option_add(oh, QSP_KW_DESTADDR, o.dest.c_str());
    // The text goes in with its explicit length, not as a C string like the address.
    qsp_option_add2(oh, QSP_KW_MESSAGE, o.text.data(), static_cast<int>(o.text.size()));
}

// The reply to one request: its operation and RETCODE (-1 none).
int read_reply(VORNSocket *fb, int *retcode) {
    qsp_oh_t oh;
    qsp_oh_init(&oh, 8);
    deadline_t dl;
    deadline_init(REPLY_TIMEOUT, &dl);
    // Each reply gets a fresh 30 s (300 tenths). The operation goes back unchecked: callers
    // compare it with their request plus QSP_OP_RESP and take anything else as a lost connection.
    int op = qsp_read_operation_with_deadline(fb, &oh, &dl);
    *retcode = qsp_option_get0(&oh, QSP_KW_RETCODE) != nullptr
                   ? qsp_oh_getint(&oh, QSP_KW_RETCODE, -1)
                   : -1;
    qsp_oh_destroy(&oh);
    return op;
}

// Sleeps until message n of the run is due at the set rate.
void pace(const qspload_options_t &o, const shared_t &sh, long n) {
    if (o.rate <= 0) return;
    // Due times count from the run's start, not from the previous message, so a late sender
    // catches up without sleeping. At rate 1000, message 250 is due 250 ms after start.
    auto due = sh.start + std::chrono::duration_cast<clock_type::duration>(
                              std::chrono::duration<double>(static_cast<double>(n) / o.rate));
    std::this_thread::sleep_until(due);
}

// One connection's own counts, kept without locking while it runs and merged into the shared
// result at its end.
struct tally_t {
    long accepted = 0, refused = 0, failed = 0;
    int first_refusal = 0;
    std::vector<double> latency_us;
    void answer(int rc, long messages) {
        // 0 accepts and a positive code refuses; a negative one, as read_reply() gives for an
        // answer without RETCODE, counts as failed.
        if (rc == 0) {
            accepted += messages;
        } else if (rc > 0) {
            refused += messages;
            if (first_refusal == 0) first_refusal = rc;
        } else {
            failed += messages;
        }
    }
};

double micros(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

// Up to o.window frames ahead of their answers, which come in request
// order; a request's time runs from its frame to its answer.
void windowed(const qspload_options_t &o, VORNSocket *fb, const share_t &share, shared_t &sh,
              tally_t &t) {
    qsp_oh_t oh;
    qsp_oh_init(&oh, 4);
    message_options(o, &oh);
    std::deque<clock_type::time_point> sent;
    long next = 0, answered = 0;
    while (answered < share.count) {
        while (next < share.count && static_cast<long>(sent.size()) < o.window) {
            pace(o, sh, next * o.connections + share.index);
            sent.push_back(clock_type::now());
            if (qsp_send_operation(fb, QSP_OP_SENDMESSAGE, &oh) != 0) {
                // Messages sent but not yet answered count as failed too: with 100 to send and 40
                // answered, 60 are added.
                t.failed += share.count - answered;
                qsp_oh_destroy(&oh);
                return;
            }
            next++;
        }
        int rc = -1;
        if (read_reply(fb, &rc) != QSP_OP_SENDMESSAGE + QSP_OP_RESP) {
            t.failed += share.count - answered;
            break;
        }
        t.latency_us.push_back(micros(sent.front(), clock_type::now()));
        sent.pop_front();
        t.answer(rc, 1);
        answered++;
    }
    qsp_oh_destroy(&oh);
}

void one_by_one(const qspload_options_t &o, VORNSocket *fb, const share_t &share, shared_t &sh,
                tally_t &t) {
    qsp_oh_t oh;
    qsp_oh_init(&oh, 4);
    message_options(o, &oh);
    for (long i = 0; i < share.count; i++) {
        // Connections interleave: message i of connection c is the run's
        // i * connections + c.
        pace(o, sh, i * o.connections + share.index);
        // Taken after pace(), so the wait for the due time is not part of the latency.
        auto t0 = clock_type::now();
        int rc = -1;
        if (qsp_send_operation(fb, QSP_OP_SENDMESSAGE, &oh) != 0 ||
            read_reply(fb, &rc) != QSP_OP_SENDMESSAGE + QSP_OP_RESP) {
            // Includes message i itself, whose outcome is unknown.
            t.failed += share.count - i;
            break;
        }
        t.latency_us.push_back(micros(t0, clock_type::now()));
        t.answer(rc, 1);
    }
    qsp_oh_destroy(&oh);
}

void batches(const qspload_options_t &o, VORNSocket *fb, const share_t &share, shared_t &sh,
             tally_t &t) {
    qsp_oh_t oh;
    qsp_oh_init(&oh, 4);
    message_options(o, &oh);
    vbuf_t frame;
    vbuf_init0(&frame);
    // The messages are all alike, so one is encoded once and its bytes are repeated for every
    // batch.
    qsp_encode(QSP_OP_SENDMESSAGE, &oh, &frame);
    const std::string one(vbuf_notnull(&frame), static_cast<size_t>(vbuf_length(&frame)));
    vbuf_freeptr(&frame);
    qsp_oh_destroy(&oh);
    for (long done = 0; done < share.count;) {
        // The last batch may be short: a share of 250 with batch 100 goes out as 100, 100 and 50.
        const long n = std::min<long>(o.batch, share.count - done);
        std::string stream;
        stream.reserve(one.size() * static_cast<size_t>(n) + 16);
        for (long i = 0; i < n; i++) stream += one;
        // The literal is split because a hex escape takes in every hex digit after it: unsplit,
        // the 005 would become part of \x02.
        stream +=
            "\x02"
            "005\n\x03";
        // A whole batch is released when its first message is due. With 2 connections, batch 100
        // and rate 1000, connection 0's second batch is number 200, due at 200 ms.
        pace(o, sh, done * o.connections + share.index);
        auto t0 = clock_type::now();
        int rc = -1;
        // The messages follow only once the begin is accepted; they then go out in one write and
        // get one answer, so a latency sample covers both round trips.
        if (qsp_send_operation(fb, QSP_OP_BEGINBATCH, nullptr) != 0 ||
            read_reply(fb, &rc) != QSP_OP_BEGINBATCH + QSP_OP_RESP || rc != 0 ||
            fd_write(fb, stream.data(), static_cast<int>(stream.size())) != 0 ||
            read_reply(fb, &rc) != QSP_OP_ENDBATCH + QSP_OP_RESP) {
            t.failed += share.count - done;
            break;
        }
        t.latency_us.push_back(micros(t0, clock_type::now()));
        // A batch answers its first refusal only: the others count as taken.
        t.answer(rc, rc == 0 ? n : 1);
        if (rc != 0) t.accepted += n - 1;
        done += n;
    }
}

// Thread body: connects, logs on, runs its share in one mode and merges its tally. error is this
// thread's own slot and is set only when connecting or logging on fails.
void connection(const qspload_options_t &o, share_t share, shared_t *sh, std::string *error) {
    tally_t t;
    VORNSocket *fb = o.tls != nullptr ? qsp_connect_tls(o.host.c_str(), o.port, o.tls)
                                      : qsp_connect(o.host.c_str(), o.port);
    int rc = -1;
    if (fb == nullptr) {
        *error = "cannot connect to " + o.host + ":" + std::to_string(o.port);
    } else if (qsp_logon(fb, o.user.c_str(), o.password.c_str()) != 0 ||
               read_reply(fb, &rc) != QSP_OP_LOGON + QSP_OP_RESP || rc != 0) {
        *error = "logon refused (" + std::to_string(rc) + ")";
    } else {
        // A batch size wins over a window; a window of 1 or less sends one by one.
        if (o.batch > 0)
            batches(o, fb, share, *sh, t);
        else if (o.window > 1)
            windowed(o, fb, share, *sh, t);
        else
            one_by_one(o, fb, share, *sh, t);
        if (qsp_logoff(fb) == 0) read_reply(fb, &rc);
    }
    // Nothing was sent in this case, so the whole share counts as failed.
    if (!error->empty()) t.failed = share.count;
    qsp_close(fb);
    std::lock_guard<std::mutex> g(sh->lock);
    qspload_result_t *r = sh->result;
    r->accepted += t.accepted;
    r->refused += t.refused;
    r->failed += t.failed;
    // The first connection to merge a refusal sets this, which need not be the earliest refusal in
    // time.
    if (r->first_refusal == 0) r->first_refusal = t.first_refusal;
    r->latency_us.insert(r->latency_us.end(), t.latency_us.begin(), t.latency_us.end());
    // Taken after the logoff, so the run's seconds include connecting, logon and logoff.
    sh->last = std::max(sh->last, clock_type::now());
}

}  // namespace

// Returns -1 for unusable options or when a connection could not log on. A connection lost later
// still returns 0 and shows only in result->failed, so callers must check both.
int qspload_run(const qspload_options_t &o, qspload_result_t *result) {
    if (result == nullptr) return -1;
    *result = qspload_result_t{};
    if (o.connections <= 0 || o.count < 0 || o.port <= 0) {
        result->error = "nothing to run";
        return -1;
    }
    shared_t sh;
    sh.result = result;
    sh.start = clock_type::now();
    sh.last = sh.start;
    std::vector<std::thread> threads;
    // Sized before the threads start, since each keeps a pointer to its element and growth would
    // move them.
    std::vector<std::string> errors(static_cast<size_t>(o.connections));
    const long per = o.count / o.connections;
    for (int c = 0; c < o.connections; c++) {
        // The remainder goes to the first connections: 10 messages over 4 give 3, 3, 2 and 2.
        share_t share{c, per + (c < o.count % o.connections ? 1 : 0)};
        threads.emplace_back(connection, std::cref(o), share, &sh, &errors[static_cast<size_t>(c)]);
    }
    for (auto &t : threads) t.join();
    result->seconds = std::chrono::duration<double>(sh.last - sh.start).count();
    for (const auto &e : errors)
        if (!e.empty()) {
            result->error = e;
            return -1;
        }
    return 0;
}

// Sorts the caller's vector in place. Of 4 values, p 50 takes index 2, the third smallest; p 100
// would give index 4 and is held to the last, 3.
double qspload_percentile(std::vector<double> &values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(values.size()));
    return values[std::min(i, values.size() - 1)];
}
