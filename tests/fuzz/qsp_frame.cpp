// Fuzz target: bytes a QSP client sends, read by the streaming reader over a
// memory connection (frame after frame, as a session reads them) and
// parsed as a batch frame held in memory. Beyond the sanitizers it checks
// what the session relies on: every frame the reader completes is written
// again as bytes that read back as the same options.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "message/qsp.h"
#include "protocols/qsp/qspcodec.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

std::string printed(const qsp_oh_t *oh) {
    vbuf_t vb;
    vbuf_init0(&vb);
    qsp_encode(0, oh, &vb);
    std::string s(vbuf_notnull(&vb), static_cast<size_t>(vbuf_length(&vb)));
    vbuf_freeptr(&vb);
    return s;
}

bool hex_key(int key) {
    return key == QSP_KW_UDH || key == QSP_KW_MESSAGE || key == QSP_KW_ORIGINAL_UDH;
}

// The line an option of a frame read back should have: hex values were
// read as the hex text they were written as; every other value reads back
// as written.
std::string line_of(const qsp_option_t *o, bool read_back) {
    int len = 0;
    const char *p = qsp_option_get2(o, &len);
    if (read_back && hex_key(o->key))
        return std::to_string(o->key) + ":" + std::string(p != nullptr ? p : "", len);
    qsp_oh_t one;
    qsp_oh_init(&one, 1);
    qsp_oh_add0(&one, qsp_option_dup(o));
    std::string s = printed(&one);
    qsp_oh_destroy(&one);
    if (hex_key(o->key)) {
        size_t colon = s.find(':');
        s = std::to_string(o->key) + s.substr(colon, s.size() - colon - 2);
    }
    return s;
}

std::string lines(const qsp_oh_t *oh, bool read_back) {
    std::string s;
    for (int i = 0; i < pbuf_size(const_cast<pbuf_t *>(&oh->options)); i++) {
        auto *o =
            static_cast<const qsp_option_t *>(pbuf_getat(const_cast<pbuf_t *>(&oh->options), i));
        if (o == nullptr || o->key <= 0 || qsp_option_isdeleted(o)) continue;
        s += line_of(o, read_back) + "|";
    }
    return s;
}

// A connection whose peer sent the bytes and closed.
VORNSocket *memory_connection(const uint8_t *data, size_t size) {
    int fd = memfd_create("qsp_frame", 0);
    if (fd < 0) return nullptr;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return nullptr;
    }
    lseek(fd, 0, SEEK_SET);
    VORNSocket *fb = fd_create();
    fd_fb_create(fb, fd);
    return fb;
}

void read_again(const std::string &bytes, const qsp_oh_t *expected) {
    VORNSocket *fb =
        memory_connection(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    if (fb == nullptr) return;
    qsp_oh_t oh;
    qsp_oh_init(&oh, 8);
    deadline_t dl;
    deadline_init(10, &dl);
    check(qsp_read_operation_with_deadline(fb, &oh, &dl) == 0);
    check(lines(&oh, true) == lines(expected, false));
    qsp_oh_destroy(&oh);
    fd_fb_release(fb);
    fd_free(fb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = qsp_init_options() == 0;
    (void)ready;
    VORNSocket *fb = memory_connection(data, size);
    if (fb != nullptr) {
        qsp_reader_t reader;
        qsp_reader_init(&reader);
        qsp_oh_t oh;
        qsp_oh_init(&oh, 8);
        for (int frames = 0; frames < 64; frames++) {
            qsp_oh_clear(&oh);
            deadline_t dl;
            deadline_init(10, &dl);
            int op = qsp_reader_read(&reader, fb, &oh, &dl);
            if (op < 0) break;
            read_again(printed(&oh), &oh);
        }
        qsp_oh_destroy(&oh);
        qsp_reader_destroy(&reader);
        fd_fb_release(fb);
        fd_free(fb);
    }
    qsp_oh_t chunk;
    qsp_oh_init(&chunk, 8);
    qsp_process_chunk(reinterpret_cast<const char *>(data), static_cast<int>(size), &chunk);
    printed(&chunk);
    qsp_oh_destroy(&chunk);
    return 0;
}
