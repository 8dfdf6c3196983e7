// A C plug-in for the host's tests. What each entry point does is steered
// by the call's argument (ccarg), "key=value" pairs separated by ";":
//   ret=N      the result returned
//   err=N      the response's error code
//   sleep=MS   sleep before answering
//   note=TEXT  set the entry's NOTE option
// before_receive refuses (result 1) an entry whose destination is "666".
// Counters are read back by the tests through testplugin_count.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/connector/plugintype.h"
#include "foundation/vbuftype.h"
#include "message/dlrtype.h"
#include "message/qe.h"
#include "message/qsp.h"

namespace {

enum {
    C_CREATE,
    C_DESTROY,
    C_THREAD_START,
    C_THREAD_STOP,
    C_RELOAD,
    C_ROUTE,
    C_DLR,
    C_RECEIVE,
    C_N
};
std::atomic<int> counters[C_N];

std::string param(const pluginrequest_t *r, const std::string &key) {
    if (r->ccarg == nullptr) return "";
    std::string a = vbuf_notnull(r->ccarg);
    size_t pos = 0;
    while (pos < a.size()) {
        size_t end = a.find(';', pos);
        std::string item = a.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (item.compare(0, key.size() + 1, key + "=") == 0) return item.substr(key.size() + 1);
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return "";
}

int steer(const pluginrequest_t *r, pluginresponse_t *resp) {
    const std::string sl = param(r, "sleep");
    if (!sl.empty()) usleep(static_cast<useconds_t>(atoi(sl.c_str())) * 1000);
    const std::string note = param(r, "note");
    if (!note.empty() && r->qe != nullptr) qe_option_replace(r->qe, QSP_KW_NOTE, note.c_str());
    const std::string err = param(r, "err");
    if (!err.empty()) resp->errorcode = atoi(err.c_str());
    return atoi(param(r, "ret").c_str());
}

}  // namespace

extern "C" {

int testplugin_count(int which) {
    return which >= 0 && which < C_N ? counters[which].load() : -1;
}

void *create_config(const char *, const char *configstr) {
    counters[C_CREATE]++;
    return strdup(configstr != nullptr ? configstr : "");
}

void destroy_config(void *config) {
    counters[C_DESTROY]++;
    free(config);
}

void *plugin_thread_start(void *, http_pluginconfig_t *) {
    counters[C_THREAD_START]++;
    return malloc(16);
}

void plugin_thread_stop(void *value) {
    counters[C_THREAD_STOP]++;
    free(value);
}

int after_reload(void *, const pluginrequest_t *, pluginresponse_t *) {
    counters[C_RELOAD]++;
    return 0;
}

int route(void *, const pluginrequest_t *r, pluginresponse_t *resp) {
    counters[C_ROUTE]++;
    return steer(r, resp);
}

int before_receive(void *, const pluginrequest_t *r, pluginresponse_t *resp) {
    counters[C_RECEIVE]++;
    if (r->qe != nullptr) {
        const char *dest = qe_option_get(r->qe, QSP_KW_DESTADDR);
        if (dest != nullptr && strcmp(dest, "666") == 0) return 1;
    }
    return steer(r, resp);
}

#ifdef TESTPLUGIN_WITH_DLR
int before_dlr(void *, const pluginrequest_t *r, pluginresponse_t *) {
    counters[C_DLR]++;
    // The report's text reaches the plug-in as a copy of its own.
    return r->dlrinfo != nullptr && vbuf_length(&r->dlrinfo->keyword) > 0 ? 42 : 41;
}
#endif

}  // extern "C"
