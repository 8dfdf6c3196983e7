// Fuzz target: bytes read as a routing file (lines, signs, prefixes,
// patterns, out lists, options and keyword escapes), then one message
// routed over what parsed. No connector exists, so names stay unresolved;
// prefix files ("@") are not opened. The sanitizers judge.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/route/routing_list.h"
#include "message/qe.h"
#include "message/qsp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = qsp_init_options() == 0;
    (void)ready;
    std::string text(reinterpret_cast<const char *>(data), size);
    std::replace(text.begin(), text.end(), '@', '%');
    auto snap = std::make_shared<routelist_snapshot_t>();
    routelist_parse_text(text, "fuzz.rl", snap.get());
    routelist_t *list = routelist_load(nullptr, "fuzz.rl");
    routelist_publish(list, snap);
    QE *qe = qe_create();
    qe_option_replace(qe, QSP_KW_DESTADDR, "4612345");
    qe_option_replace(qe, QSP_KW_SOURCEADDR, "111");
    qe_option_replace(qe, QSP_KW_KEYWORD, "hello");
    qe_option_replace(qe, QSP_KW_CONNECTOR, "IN");
    routelist_route(nullptr, list, qe, nullptr);
    qe_free0(qe);
    routelist_shutdown();
    return 0;
}
