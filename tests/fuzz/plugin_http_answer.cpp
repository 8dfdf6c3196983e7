// Fuzz target: bytes as the answer body of an HTTP plug-in, read into a
// request that carries an entry with options and a delivery report.
#include <cstdlib>
#include <mutex>
#include <string>

#include "message/dlrtype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "plugins/plugin_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::once_flag once;
    std::call_once(once, [] { qsp_init_options(); });
    if (size > (1 << 20)) return 0;
    QE *qe = qe_create();
    qe_option_add(qe, qsp_getkey("DESTADDR"), "4712");
    qe_option_add(qe, qsp_getkey("MESSAGE"), "orig");
    qe_option_add(qe, qsp_getkey("USERNAME"), "alice");
    dlrinfo_t *dlr = dlrinfo_create();
    pluginrequest_t *r = pluginrequest_dup(nullptr);
    r->qe = qe;
    r->dlrinfo = dlr;
    pluginresponse_t *resp = pluginresponse_create();
    plugin_http_parse_response(r, resp, reinterpret_cast<const char *>(data),
                               static_cast<int>(size));
    // What a user may not set stays as it was.
    const char *user = qe_option_get(qe, qsp_getkey("USERNAME"));
    if (user == nullptr || std::string(user) != "alice") abort();
    vbuf_destroy(resp->route);
    resp->route = nullptr;
    pluginresponse_free(resp);
    pluginrequest_free(r);
    dlrinfo_free(dlr);
    qe_free0(qe);
    return 0;
}
