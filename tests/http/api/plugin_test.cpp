// A before_receive plug-in that refuses a destination: one result for it,
// with the plug-in's code (17 when a failure brings none) and its text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.h"
#include "core/connector/connplugin.h"
#include "core/connector/plugintype.h"
#include "foundation/pbuf.h"

namespace apitest {
namespace {

const std::string kAuth = "USERNAME=alice&PASSWORD=secret";

// The plug-in host: refuses destination "222" with the configured answer.
struct Host {
    int ret = 0, errorcode = 0;
    const char *message = nullptr;
    // Static, so the object comes in through obj, which is the &host given in SetUp().
    static int call(void *obj, http_pluginconfig_t *, pluginrequest_t *req,
                    pluginresponse_t **response) {
        auto *self = static_cast<Host *>(obj);
        const char *d = qe_option_get(req->qe, QSP_KW_DESTADDR);
        // Worked out before the request is freed, because d was read from the entry that req
        // carries.
        const bool refuse = d != nullptr && std::string(d) == "222";
        pluginrequest_free(req);
        pluginresponse_t *r = pluginresponse_create();
        r->result = refuse ? self->ret : 0;
        r->errorcode = refuse ? self->errorcode : 0;
        if (refuse && self->message != nullptr) r->errormessage = vbuf_createbuf(self->message);
        *response = r;
        return r->result;
    }
    static int have(void *, const http_pluginconfig_t *, int function) {
        return function == PLUGIN_FUNC_BEFORE_RECEIVE;
    }
};

class Plugin : public ApiFixture {
protected:
    Host host;
    http_pluginconfig_t *config = nullptr;
    void SetUp() override {
        plugin_host_t h{Host::call, Host::have, &host, nullptr};
        plugin_set_host(&h);
        config = http_pluginconfig_create("refuse.so", nullptr, nullptr);
        config->lang = 1;
        http_pluginconfig_t *cfg = config;
        start(0, 0, 0, [cfg](connector_settings_t *d) {
            d->plugins = pbuf_create(0, 0, pluginusage_free);
            pbuf_append(d->plugins, pluginusage_create(cfg, nullptr));
        });
    }
    // The connector goes first, since its plug-in list still points at config, which is freed
    // last.
    void TearDown() override {
        ApiFixture::TearDown();
        plugin_set_host(nullptr);
        http_pluginconfig_free(config);
    }
};

TEST_F(Plugin, RefusalRecordsOneResult) {
    struct Row {
        int ret, errorcode;
        const char *message;
        std::string body;
    };
    const std::vector<Row> rows = {
        {5, 0, "no such subscriber", "-1\n5\nPlugin failed: no such subscriber\r\n"},
        {9, 0, nullptr, "-1\n9\nPlugin failed\r\n"},
        {-1, 42, "down", "-1\n42\nPlugin failed: down\r\n"},
        // A failure without a code of its own is the temporary refusal.
        {-1, 0, nullptr, "-1\n17\nPlugin failed\r\n"},
    };
    for (const auto &row : rows) {
        host.ret = row.ret;
        host.errorcode = row.errorcode;
        host.message = row.message;
        // Destination 111 is accepted in each row and nothing drains the sink in between, so the
        // queue grows by one per row and the newest entry is at the back.
        const int before = queued(sink_);
        std::string r = get("/bin/send?" + kAuth + "&DESTADDR=111&DESTADDR=222&MESSAGE=m");
        // One refusal makes the whole reply a 500, even though the other destination was taken in.
        EXPECT_EQ(status_of(r), 500) << r;
        auto qes = entries(sink_);
        ASSERT_EQ(static_cast<int>(qes.size()), before + 1);
        // Each destination gives an id, a code and a text. A refused one has -1 for its id; its
        // code is errorcode when that is set, as with 42 over -1, and otherwise a positive ret
        // such as 5.
        EXPECT_EQ(body_of(r), std::string(qe_id_s(qes.back())) + "\n0\nOK\r\n" + row.body);
    }
}

}  // namespace
}  // namespace apitest
