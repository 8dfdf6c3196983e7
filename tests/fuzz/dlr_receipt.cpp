// Fuzz target: the texts of a delivery receipt as a peer sends them: the
// error code (err, or the info text in place of a "000"), the keyword and
// the addresses, matched against a few records held in memory. Byte 0 picks
// the reported status and DLR_ERR_HEX; the rest is err, infotext, keyword,
// source and destination separated by NUL bytes. Beyond the sanitizers it
// checks that a code is reported only when it is a non-zero int, that a
// keyword's number is in range, and that a receipt ends at most the one
// record it matched.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "message/qe.h"
#include "message/qsp.h"
#include "core/receipt/dlr.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

const char *const KEYWORDS[] = {"42", "0042", "abc", "9223372036854775806", "000"};

void setup_once() {
    static bool done = false;
    if (done) return;
    done = true;
    qsp_init_options();
    dlr_init();  // records in memory only
}

// Fake records (matched, never reported) for the keywords above.
void refill() {
    for (size_t i = 0; i < sizeof KEYWORDS / sizeof *KEYWORDS; i++) {
        std::string id = "f" + std::to_string(i);
        if (dlr_t *held = dlr_extractbyid(id.c_str())) {
            dlr_release(held);
            continue;
        }
        QE *qe = qe_create();
        qe_option_add(qe, QSP_KW_ID, id.c_str());
        qe_option_add(qe, QSP_KW_DESTADDR, "4917012345");
        qe_option_add(qe, QSP_KW_SOURCEADDR, "4711");
        dlr_add(nullptr, qe, DLRV_FINAL | DLRV_FAKE);
        dlr_update(nullptr, qe, KEYWORDS[i]);
        qe_free0(qe);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setup_once();
    if (size < 1) return 0;
    const int status = 1 + data[0] % 11;
    const int hex = (data[0] & 0x80) != 0;
    std::vector<std::string> parts(5);
    size_t p = 0;
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0 && p < parts.size() - 1) {
            p++;
            continue;
        }
        parts[p].push_back(static_cast<char>(data[i]));
    }
    // Exact-sized copies so a read past either text is caught.
    std::vector<char> err(parts[0].begin(), parts[0].end());
    std::vector<char> info(parts[1].begin(), parts[1].end());
    long value = -1;
    int invalid = -1;
    int got = dlr_parse_errcode(err.data(), static_cast<int>(err.size()), info.data(),
                                static_cast<int>(info.size()), status, hex, &value, &invalid);
    check(got == 0 || got == 1);
    check(got == 0 || (value != 0 && value >= INT_MIN && value <= INT_MAX));
    check(got == 1 || value == 0);
    check(!(got == 1 && invalid == 1));
    int64_t kw = dlr_keyword_int(parts[2].c_str());
    check(kw >= 0 && kw <= 9223372036854775806LL);

    refill();
    const int before = dlr_count_all();
    dlrinfo_t in;
    dlrinfo_init(&in);
    in.status = static_cast<qsp_status_t>(status);
    vbuf_append2(&in.err, parts[0].data(), static_cast<int>(parts[0].size()));
    vbuf_append2(&in.infotext, parts[1].data(), static_cast<int>(parts[1].size()));
    vbuf_append2(&in.keyword, parts[2].data(), static_cast<int>(parts[2].size()));
    int r = dlr_extract_and_send(nullptr, parts[3].c_str(), parts[4].c_str(), &in, nullptr);
    dlrinfo_destroy(&in);
    check(r == 0 || r == 1);
    const int after = dlr_count_all();
    check(after == before || after == before - 1);
    return 0;
}
