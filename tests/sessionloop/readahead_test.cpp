// The answers a session holds for the disk while it reads on (readahead):
// in request order, each made once its save ended, written by the session's
// own thread from its outbox; a save that ends while that thread is about
// to wait still wakes it; a session that ends drops what it holds only
// after the saves ended; a stop ends the write of answers whose peer stopped
// reading, on the outbox's path and the writer's alike. Saves are stood in
// for by the hold's own calls, as the queue store makes them.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "conntest.h"
#include "core/queue/answerhold.h"
#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "foundation/io.h"
#include "sessions/readahead.h"

namespace {

constexpr int IN = CONNECTOR_TYPE_INCOMING;

oppending_t *record_of(const std::string &text) {
    oppending_t *p = oppending_create();
    vbuf_append2(&p->vbuf, text.data(), static_cast<int>(text.size()));
    return p;
}

// "A<n>" once the save is on the disk, "F<n>/<result>" for a failed one.
oppending_t *make_answer(connectorchild_t *cc, void *arg, int result) {
    if (cc == nullptr) return nullptr;
    const int n = *static_cast<int *>(arg);
    return record_of(result == 0 ? "A" + std::to_string(n)
                                 : "F" + std::to_string(n) + "/" + std::to_string(result));
}
void free_answer(void *arg) {
    delete static_cast<int *>(arg);
}

// Stands in for listing a saved entry: the thread it ran on.
void note_published(void *arg) {
    *static_cast<std::thread::id *>(arg) = std::this_thread::get_id();
}

class Readahead : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport_init();
        c_ = test_connector("readahead", IN, 0);
        cc_ = connector_createchild(c_);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        connector_arm_connection(cc_, sv_[0]);
        cc_setstate(cc_, ZUVTHREADSTATE_CONNECTED);
        ct_ = connectorthread_create(cc_, 0);
        box_ = readahead_outbox_create(ct_);
        ASSERT_NE(box_, nullptr);
    }
    void TearDown() override {
        readahead_outbox_free(box_);
        connectorthread_free(ct_);
        close(sv_[1]);
        connector_disconnect(cc_);
    }

    // A request whose intake left its save to the slot, as the queue does:
    // the slot, taken back out of the thread's intake.
    answer_slot_t *deferred_request(int n) {
        answer_slot_t *slot = readahead_slot(ct_);
        readahead_enter(slot);
        answer_slot_t *taken = answer_slot_take();
        answer_slot_wait(taken);
        readahead_leave();
        EXPECT_EQ(readahead_deferred(slot), 1);
        readahead_reply_later(slot, make_answer, new int(n), free_answer);
        return taken;
    }
    void answered_request(const std::string &text) {
        answer_slot_t *slot = readahead_slot(ct_);
        EXPECT_EQ(readahead_deferred(slot), 0);
        readahead_reply(ct_, slot, record_of(text));
    }
    // What the peer can read now.
    std::string peer_bytes() {
        std::string got;
        char buf[4096];
        pollfd pf{sv_[1], POLLIN, 0};
        while (poll(&pf, 1, 0) == 1) {
            ssize_t r = read(sv_[1], buf, sizeof buf);
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }

    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
    readahead_outbox_t *box_ = nullptr;
    int sv_[2] = {-1, -1};
};

// Answers leave in request order: one made at once waits behind one whose
// save has not ended, and a failed save answers with the store's result.
TEST_F(Readahead, AnswersLeaveInRequestOrderOnceSaved) {
    answer_slot_t *first = deferred_request(1);
    answered_request("B2");
    answer_slot_t *third = deferred_request(3);
    answered_request("B4");
    EXPECT_EQ(readahead_outbox_size(box_), 4);

    // The third's save ends first: nothing may leave before the first's.
    answer_slot_saved(third, 1, nullptr, nullptr);
    EXPECT_EQ(readahead_outbox_size(box_), 4);
    auto flushed =
        std::async(std::launch::async, [&] { return readahead_outbox_flush(box_, cc_); });
    answer_slot_saved(first, 0, nullptr, nullptr);
    ASSERT_EQ(flushed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(flushed.get(), 0);
    EXPECT_EQ(peer_bytes(), "A1B2F3/1B4");
    EXPECT_EQ(readahead_outbox_size(box_), 0);
    // Nothing held: a flush writes nothing and does not wait.
    EXPECT_EQ(readahead_outbox_flush(box_, cc_), 0);
    EXPECT_EQ(peer_bytes(), "");
}

// The save that ends just as the session's thread decides to wait for it
// (between its look and its sleep) must still wake it. Run often, with
// the save ended on another thread at every moment around the flush; a
// lost wake-up leaves a flush waiting for good. Wherever the save ends,
// its entry is listed on the session's own thread before the answer
// leaves: a request read next finds the message.
TEST_F(Readahead, ASaveEndingAsTheFlushBeginsIsNotLost) {
    for (int i = 0; i < 100; i++) {
        answer_slot_t *slot = deferred_request(i);
        std::thread::id listed_on;
        std::thread saver(
            [slot, &listed_on] { answer_slot_saved(slot, 0, note_published, &listed_on); });
        std::thread::id flushed_on;
        auto flushed = std::async(std::launch::async, [&] {
            flushed_on = std::this_thread::get_id();
            return readahead_outbox_flush(box_, cc_);
        });
        ASSERT_EQ(flushed.wait_for(std::chrono::seconds(10)), std::future_status::ready) << i;
        saver.join();
        EXPECT_EQ(flushed.get(), 0);
        EXPECT_EQ(listed_on, flushed_on) << i;
        EXPECT_EQ(peer_bytes(), "A" + std::to_string(i));
    }
}

// A session that ends drops the answers it still holds, but only once the
// saves they wait for ended (the store's thread still calls into the
// hold); the connection gets none of them.
TEST_F(Readahead, AnEndingSessionWaitsForItsSavesAndDropsTheirAnswers) {
    answer_slot_t *slot = deferred_request(1);
    answered_request("B2");
    std::thread saver([slot] { answer_slot_saved(slot, 0, nullptr, nullptr); });
    readahead_outbox_free(box_);
    box_ = nullptr;
    saver.join();
    EXPECT_EQ(ct_->answers, nullptr);
    EXPECT_EQ(peer_bytes(), "");
}

// A connection gone: the flush fails (the session ends) instead of waiting.
TEST_F(Readahead, AFlushToAClosedConnectionFails) {
    answered_request("B1");
    fd_abort(cc_->FD);
    EXPECT_EQ(readahead_outbox_flush(box_, cc_), -2);
}

// A reader without a hold (the state machine's loop) gets no slot, and its
// answer goes to the writer's list at once.
TEST_F(Readahead, WithoutAHoldAnswersGoToTheWriterAtOnce) {
    connectorthread_t *reader = connectorthread_create(cc_, CT_READER);
    answer_slot_t *slot = readahead_slot(reader);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(readahead_deferred(slot), 0);
    readahead_reply_later(slot, make_answer, new int(1), free_answer);
    EXPECT_EQ(readahead_reply(reader, slot, record_of("X")), 0);
    EXPECT_EQ(cc_pending_replies(cc_), 1);
    connectorthread_free(reader);
}

// --- a stop while the peer does not read -----------------------------------------

// A connection on 127.0.0.1: ours, armed by the test, and the peer's end;
// small buffers on both sides fill at once when the peer does not read.
bool loopback_pair(int *ours, int *peer) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return false;
    *peer = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    setsockopt(*peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    bool ok = connect(*peer, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
              (*ours = accept(l, nullptr, nullptr)) >= 0;
    close(l);
    const int sndbuf = 64 * 1024;
    if (ok) ok = setsockopt(*ours, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) == 0;
    return ok;
}

// Reads what arrives until the peer closes or want bytes came.
size_t drain(int fd, size_t want) {
    size_t got = 0;
    std::vector<char> buf(1 << 16);
    while (got < want) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 10000) != 1) break;
        const ssize_t r = read(fd, buf.data(), buf.size());
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// One answer of `bytes` written by the session's own thread from its
// outbox (QSP): 0, or -2 when the write failed.
int through_outbox(connectorchild_t *cc, const std::string &bytes) {
    connectorthread_t *ct = connectorthread_create(cc, 0);
    readahead_outbox_t *box = readahead_outbox_create(ct);
    readahead_reply(ct, readahead_slot(ct), record_of(bytes));
    const int rc = readahead_outbox_flush(box, cc);
    readahead_outbox_free(box);
    connectorthread_free(ct);
    return rc;
}

// The same answer listed for the session's writer, as the readers of the
// protocols with a writer hand theirs over (UCP, CIMD2, SMPP, OIS): 0, or
// -2 when the writer found the write failed and ends the session.
int through_writer(connectorchild_t *cc, const std::string &bytes) {
    oppending_t *op = record_of(bytes);
    op->flags = OPPENDING_ACTIVITY;
    cc_add_pending(cc, op, 0);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    ct_update(ct);
    int close_afterwards = 0;
    int activity = 0;
    connector_send_pendings(ct, cc->pending_replies, cc->pending_replies_lock, &close_afterwards,
                            &activity, -1);
    connectorthread_free(ct);
    return close_afterwards != 0 ? -2 : 0;
}

// A stop ends a write whose peer stopped reading at once, on every path a
// reader's answers take, without waiting for the write time-out: the write
// fails and the connection is given up (the stream may end inside an
// answer). A peer that reads still gets every byte of what is written
// after the stop (the answers a stopping session still sends).
TEST(ReadaheadStop, AStopEndsAWriteToAPeerThatStoppedReading) {
    testsupport_init();
    const int saved_timeout = io_timing.write_timeout.load();
    io_timing.write_timeout = IO_WRITE_TIMEOUT;  // a minute: only the stop ends the write
    const std::string big(std::size_t{4} << 20, 'x');
    struct Case {
        const char *what;
        std::function<int(connectorchild_t *, const std::string &)> write;
        bool peer_reads;
    } cases[] = {
        {"outbox, peer not reading", through_outbox, false},
        {"writer, peer not reading", through_writer, false},
        {"outbox, peer reading", through_outbox, true},
        {"writer, peer reading", through_writer, true},
    };
    int no = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        connector_t *c = test_connector("readahead_stop" + std::to_string(++no), IN, 0);
        connectorchild_t *cc = connector_createchild(c);
        int ours = -1;
        int peer = -1;
        ASSERT_TRUE(loopback_pair(&ours, &peer));
        connector_arm_connection(cc, ours);
        cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);
        // The reading peer is this test's own thread, which a loaded
        // machine can leave unscheduled for a whole slice: a longer slice
        // keeps that from counting as a peer that took nothing.
        io_timing.wait_slice_ms = k.peer_reads ? 10000 : IO_WAIT_SLICE_MS;
        if (k.peer_reads) cc_signalone(cc, nullptr);
        auto written = std::async(std::launch::async, [&] { return k.write(cc, big); });
        if (k.peer_reads) {
            EXPECT_EQ(drain(peer, big.size()), big.size());
            ASSERT_EQ(written.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_EQ(written.get(), 0);
        } else {
            // The write is under way (the peer's buffer holds its head)
            // and can go no further.
            pollfd pf{peer, POLLIN, 0};
            ASSERT_EQ(poll(&pf, 1, 10000), 1);
            EXPECT_EQ(written.wait_for(std::chrono::milliseconds(300)),
                      std::future_status::timeout);
            const auto stopped_at = std::chrono::steady_clock::now();
            cc_signalone(cc, nullptr);
            const bool ended =
                written.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            const auto took = std::chrono::steady_clock::now() - stopped_at;
            if (!ended) {
                close(peer);  // unread data: a reset ends the write at once
                peer = -1;
            }
            EXPECT_TRUE(ended);
            EXPECT_LT(took, std::chrono::seconds(2));
            EXPECT_EQ(written.get(), -2);
            VORNSocket *fb = fd_fb_get(cc->FD);
            EXPECT_EQ(fb, nullptr) << "the cut stream was not given up";
            fd_fb_release(fb);
        }
        if (peer >= 0) close(peer);
        connector_disconnect(cc);
    }
    io_timing.write_timeout = saved_timeout;
    io_timing.wait_slice_ms = IO_WAIT_SLICE_MS;
}

}  // namespace
