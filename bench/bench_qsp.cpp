// The QSP codec on a SENDMESSAGE of 20 options as a client submits it:
// writing the frame, reading it back with the streaming reader from a
// connection's buffer, and parsing it in memory as the batch reader does.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "message/qsp.h"
#include "protocols/qsp/qspcodec.h"

namespace {

// Four texts and sixteen numbers make up the 20 options, matching the 20 that the callers hand to
// qsp_oh_init. Each number is three times its key, so key 4 carries 12 and key 21 carries 63.
void sendmessage(qsp_oh_t *oh) {
    qsp_option_add(oh, QSP_KW_DESTADDR, "4917200000002");
    qsp_option_add(oh, QSP_KW_SOURCEADDR, "4915100000001");
    qsp_option_add(oh, QSP_KW_MESSAGE, "The quick brown fox jumps over the lazy dog 0123456789");
    qsp_option_add(oh, QSP_KW_CUSTOM_OPTION, "x-ref=order 4711&co");
    for (int key : {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 17, 18, 19, 20, 21})
        qsp_option_addint(oh, key, key * 3);
}

void BM_QspEncode(benchmark::State &state) {
    qsp_init_options();
    qsp_oh_t oh;
    qsp_oh_init(&oh, 20);
    sendmessage(&oh);
    char store[QSP_SEND_INLINE];
    vbuf_t vb;
    vbuf_initbuf(&vb, store, sizeof store);
    for (auto _ : state) {
        // Dropping the whole length from the head empties the buffer, so each iteration encodes
        // one frame instead of appending to the previous one.
        vbuf_truncatehead(&vb, vbuf_length(&vb));
        benchmark::DoNotOptimize(qsp_encode(2, &oh, &vb));
    }
    state.SetItemsProcessed(state.iterations());
    vbuf_freeptr(&vb);
    qsp_oh_destroy(&oh);
}
BENCHMARK(BM_QspEncode);

// Frames read from the buffer of a connection, a socket pair refilled from
// the far end whenever it runs dry.
void BM_QspRead(benchmark::State &state) {
    qsp_init_options();
    qsp_oh_t oh;
    qsp_oh_init(&oh, 20);
    sendmessage(&oh);
    vbuf_t vb;
    vbuf_init0(&vb);
    qsp_encode(2, &oh, &vb);
    std::string frame(vbuf_notnull(&vb), static_cast<size_t>(vbuf_length(&vb)));
    vbuf_freeptr(&vb);
    std::string burst;
    while (burst.size() < 48 * 1024) burst += frame;
    // The burst holds whole frames only, so this division is exact. With a frame of 500 bytes the
    // loop above would stop at 99 frames, 49,500 bytes, the first multiple to reach 49,152.
    const int frames = static_cast<int>(burst.size() / frame.size());
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    VORNSocket *fb = fd_create();
    fd_fb_create(fb, sv[0]);
    qsp_reader_t reader;
    qsp_reader_init(&reader);
    int left = 0;
    for (auto _ : state) {
        // One thread both fills and drains the pair, so the write has to fit in the socket's
        // buffers or it would block with nobody reading. Refilling only once all frames of the
        // burst are read keeps the backlog to one burst, and the pause keeps the write out of the
        // measured time.
        if (left == 0) {
            state.PauseTiming();
            if (write(sv[1], burst.data(), burst.size()) != static_cast<ssize_t>(burst.size()))
                state.SkipWithError("write");
            left = frames;
            state.ResumeTiming();
        }
        qsp_oh_clear(&oh);
        deadline_t dl;
        deadline_init(10, &dl);
        benchmark::DoNotOptimize(qsp_reader_read(&reader, fb, &oh, &dl));
        left--;
    }
    state.SetItemsProcessed(state.iterations());
    qsp_reader_destroy(&reader);
    close(sv[1]);
    fd_fb_release(fb);
    fd_free(fb);
    qsp_oh_destroy(&oh);
}
BENCHMARK(BM_QspRead);

void BM_QspChunk(benchmark::State &state) {
    qsp_init_options();
    qsp_oh_t oh;
    qsp_oh_init(&oh, 20);
    sendmessage(&oh);
    vbuf_t vb;
    vbuf_init0(&vb);
    qsp_encode(2, &oh, &vb);
    // The parser gets the frame without its first byte: a frame of 500 bytes gives a chunk of 499.
    std::string chunk(vbuf_notnull(&vb) + 1, static_cast<size_t>(vbuf_length(&vb) - 1));
    vbuf_freeptr(&vb);
    for (auto _ : state) {
        qsp_oh_clear(&oh);
        benchmark::DoNotOptimize(
            qsp_process_chunk(chunk.data(), static_cast<int>(chunk.size()), &oh));
    }
    state.SetItemsProcessed(state.iterations());
    qsp_oh_destroy(&oh);
}
BENCHMARK(BM_QspChunk);

}  // namespace
