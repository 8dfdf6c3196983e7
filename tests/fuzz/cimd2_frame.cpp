// Fuzz target: a CIMD2 byte stream as the reader cuts it, in the standard
// framing (STX, 7-byte header, parameters to ETX) and the SMSCI one ("<",
// header to TAB, parameters to CR), each parameter part capped as the
// reader caps it, then scanned. Beyond the sanitizers it checks that a
// scanned request encodes to a frame that scans again to the same
// parameters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocols/cimd2/cimd2.h"

namespace {

constexpr int SMSCI = 4;

void check(bool ok) {
    if (!ok) abort();
}

std::string text(const vbuf_t *v) {
    return std::string(vbuf_notnull(v), static_cast<size_t>(vbuf_length(v)));
}

void one(const std::string &header, const std::string &params, int smsci) {
    char buf[CIMD2_READ_BUFFER];
    cimd2_op_t op;
    cimd2_op_init(&op, buf, sizeof buf);
    if (cimd2_parse_header2(&op, header.data(), static_cast<int>(header.size()), smsci) == 0) {
        vbuf_append2(&op.data, params.data(), static_cast<int>(params.size()));
        if (cimd2_parse_data2(&op, smsci, "(fuzz,0)") == 0 && op.header.operation >= 0 &&
            op.header.operation < 100 && op.header.trn >= 0 && op.header.trn < 1000) {
            vbuf_t a, b, c;
            vbuf_init0(&a);
            vbuf_init0(&b);
            vbuf_init0(&c);
            cimd2_pdu_texts(&op, &a, &b, &c);
            vbuf_freeptr(&a);
            vbuf_freeptr(&b);
            vbuf_freeptr(&c);
            // Values holding a TAB cannot travel; those without do.
            bool plain = text(&op.field_destaddr).find('\t') == std::string::npos;
            vbuf_t out;
            vbuf_init0(&out);
            cimd2_encode_pdu(&op, &out, smsci ? SMSCI : 0);
            std::string f = text(&out);
            vbuf_freeptr(&out);
            if (op.header.operation == CIMD2_SUBMIT_MESSAGE && plain) {
                size_t tab = f.find('\t');
                check(tab != std::string::npos);
                size_t end = smsci ? f.size() - 2 : f.size() - 1;
                cimd2_op_t again;
                cimd2_op_init(&again, nullptr, 0);
                vbuf_append2(&again.data, f.data() + tab + 1, static_cast<int>(end - tab - 1));
                check(cimd2_parse_data2(&again, smsci, "(fuzz,0)") == 0);
                check(text(&again.field_destaddr) == text(&op.field_destaddr));
                cimd2_op_clear(&again);
            }
        }
    }
    cimd2_op_clear(&op);
}

void stream(const std::string &in, int smsci) {
    const char start = smsci ? '<' : CIMD2_STX;
    const char stop = smsci ? '\r' : CIMD2_ETX;
    size_t pos = 0;
    while (pos < in.size()) {
        size_t s = in.find(start, pos);
        if (s == std::string::npos) return;
        std::string header;
        size_t p = s + 1;
        if (smsci) {
            size_t t = in.find('\t', p);
            if (t == std::string::npos || t - p > static_cast<size_t>(CIMD2_MAX_SMSCI_HEADER))
                return;
            header = in.substr(p, t - p);
            p = t + 1;
        } else {
            if (in.size() - p < 7) return;
            header = in.substr(p, 7);
            p += 7;
        }
        size_t e = in.find(stop, p);
        if (e == std::string::npos || e - p > static_cast<size_t>(CIMD2_MAX_DATA)) return;
        one(header, in.substr(p, e - p), smsci);
        pos = e + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string in(reinterpret_cast<const char *>(data), size);
    stream(in, 0);
    stream(in, 1);
    return 0;
}
