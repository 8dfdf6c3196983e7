// Script drivers of DLL connectors against the stand-in server: the probe
// at opening, one server per instance with driver_init, and what a driver
// call's answer puts into the driver argument.
#include <gtest/gtest.h>

#include <string>

#include "conntest.h"
#include "core/connector/connector.h"
#include "core/load/connload.h"
#include "daemon/conf_fixture.h"
#include "message/dlrtype.h"
#include "message/message.h"
#include "message/qsp.h"
#include "plugins/dll_connector.h"
#include "plugins/wvi/adapters.h"
#include "wvi_env.h"

using namespace wvitest;

namespace {

// Takes a scripted server process through the life of a connector driver: dll_wvi_open probes it
// and learns which functions it has, dll_wvi_init starts an instance for one connectorchild_t,
// dll_wvi_call sends a request and copies the answer out, and dll_wvi_free ends the instance. The
// tests write the server's behaviour into a script file and afterwards read its trace to see what
// was sent. The client timeouts are global, so SetUp shortens them and TearDown sets longer ones
// again for whatever runs next in the process.
class WviDriver : public conftest::ConfFixture {
protected:
    void SetUp() override {
        ConfFixture::SetUp();
        testsupport_init();
        qsp_init_options();
        wvi_client_set_timeouts(3000, 1000, 0);
        wvi_client_set_alive_timeout(10000);
    }
    void TearDown() override {
        wvi_client_set_timeouts(20000, 5000, 1000);
        wvi_client_set_alive_timeout(20000);
        ConfFixture::TearDown();
    }
};

// Builds one script line whose payload is the hex of an encoded record, which the stub sends back
// as its answer. The entries mix text and integers and nest two lists, so that one call exercises
// the different conversions.
std::string driver_answer() {
    std::unique_ptr<wvi_data_t> a(wvi_data_create(WVI_CMD_CALL_DLL_FUNC_RESP));
    a->result = 1;
    // The CR LF is there to be stripped: the call leaves plain abc-42 in arg->receipt.
    wvi_append_string(&a->args, "receipt", "abc-42\r\n", -1);
    wvi_append_string(&a->args, "data", "request body", -1);
    wvi_append_int(&a->args, "error", 5);
    wvi_append_string(&a->args, "timeout", "7", -1);  // numbers may come as text
    wvi_append_string(&a->args, "password", "from-script", -1);
    auto msgs = wvi_named_value_create_array("messages", -1);
    auto m1 = wvi_named_value_create_map("", 0);
    wvi_append_string(&m1->values, "destaddr", "4912345", -1);
    wvi_append_string(&m1->values, "message", "hello", -1);
    wvi_append_int(&m1->values, "destaddr_ton", 1);
    // Of the four entries this is the one that is no field of message_t. It ends up in the
    // message's oh, which is why the test counts exactly one option there.
    wvi_append_string(&m1->values, "901", "custom", -1);
    // The array stores values, not pointers, so the map is moved out of its holder and m1 must not
    // be read after this.
    msgs->values.push_back(std::move(*m1));
    wvi_append_list(&a->args, std::move(msgs));
    auto dlrs = wvi_named_value_create_array("dlrs", -1);
    auto d1 = wvi_named_value_create_map("", 0);
    wvi_append_string(&d1->values, "receipt", "id-1", -1);
    wvi_append_int(&d1->values, "status", 2);
    wvi_append_int(&d1->values, "donets", 1700000000);
    dlrs->values.push_back(std::move(*d1));
    wvi_append_list(&a->args, std::move(dlrs));
    return answer_line(a.get());
}

TEST_F(WviDriver, ProbeInstanceAndCall) {
    // driver_init (26) and encodemessage (28)
    const std::string script = dir + "/drv.pl";
    // Bit n of the mask stands for function number n: 67108864 + 268435456 gives 335544320, so 26
    // and 28 are reported as present and 27, between them, as absent.
    write("drv.pl", "mask " + std::to_string((1ull << 26) | (1ull << 28)) + "\n" + driver_answer());
    connector_t *c = test_connector("wvidrv", CONNECTOR_TYPE_OUTGOING, 1);
    protodriver_t drv{};
    perlinfo_t *info = nullptr;
    ASSERT_EQ(dll_wvi_open(c, stub_path(), script.c_str(), "cfg=1", &drv, &info), 1);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(drv.funcexists[26], 1);
    EXPECT_EQ(drv.funcexists[28], 1);
    EXPECT_EQ(drv.funcexists[27], 0);
    EXPECT_EQ(drv.flags, 0);  // the default HTTP transport
    // the probe was told to go
    EXPECT_NE(read_text(script + ".trace").find("\nexit\n"), std::string::npos);

    // info has to be in the connector's settings before the driver starts, since dll_wvi_init is
    // given nothing but the child and must reach the driver's data through it.
    test_rebuild(c, 1, [&](connector_settings_t *d) { d->perlinfo = info; });
    connectorchild_t *cc = connectorchild_create(c, 0);
    EXPECT_EQ(dll_wvi_init(cc), 0);
    ASSERT_NE(cc->driverinfo, nullptr);

    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    vbuf_append(arg->vbuf, "in");
    arg->smscop = 3;
    // The return value is the result stored in the answer. vbuf serves both ways: it goes in
    // holding the request text and comes out holding the answer's data entry.
    EXPECT_EQ(dll_wvi_call(cc, 28, arg), 1);
    EXPECT_STREQ(vbuf_notnull(arg->receipt), "abc-42");
    EXPECT_STREQ(vbuf_notnull(arg->vbuf), "request body");
    EXPECT_EQ(arg->error, 5);
    EXPECT_EQ(arg->timeout, 7);
    EXPECT_STREQ(arg->password, "from-script");
    ASSERT_EQ(pbuf_size(arg->messages), 1);
    auto *m = static_cast<message_t *>(pbuf_getat(arg->messages, 0));
    EXPECT_STREQ(vbuf_notnull(&m->destaddr), "4912345");
    EXPECT_STREQ(vbuf_notnull(&m->message), "hello");
    EXPECT_EQ(m->destaddr_ton, 1);
    EXPECT_EQ(qsp_oh_noptions(&m->oh), 1);
    ASSERT_EQ(pbuf_size(arg->wvi_dlrs), 1);
    auto *d = static_cast<dlrinfo_t *>(pbuf_getat(arg->wvi_dlrs, 0));
    // dlrinfo_t uses other names than the answer: receipt arrives in keyword and donets in ddate.
    EXPECT_STREQ(vbuf_notnull(&d->keyword), "id-1");
    EXPECT_EQ(d->status, 2);
    EXPECT_EQ(d->ddate, 1700000000);
    dll_encoder_arg_free(arg);

    const auto got = received(script);  // probe EXIT, then the instance's
    // The probe and the instance write to the same trace. A wrong count must stop the test here,
    // because the lines below index got[1] and got[2].
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1]->cmd, WVI_CMD_CALL_DRIVER_INIT);
    EXPECT_EQ(got[1]->plugin_arg, "cfg=1");
    EXPECT_EQ(wvi_named_value_find(got[1]->connector, "name")->strvalue, "wvidrv");
    EXPECT_EQ(got[2]->cmd, WVI_CMD_CALL_DLL_FUNC);
    EXPECT_EQ(got[2]->function_name, "driver_encodemessage");
    EXPECT_EQ(wvi_named_value_find(got[2]->args, "data")->strvalue, "in");
    EXPECT_EQ(wvi_named_value_get_int(wvi_named_value_find(got[2]->args, "smscop"), 0), 3);

    // Only the driver is freed here, not the child, so that the late call meets a child whose
    // driverinfo is null.
    dll_wvi_free(cc);
    EXPECT_EQ(cc->driverinfo, nullptr);
    EXPECT_EQ(trace_lines(script, "pid").size(), 2u);
    dll_encoder_arg_t *late = dll_encoder_arg_create();
    EXPECT_EQ(dll_wvi_call(cc, 28, late), 2);  // no server: close the session
    dll_encoder_arg_free(late);
    connectorchild_destroy(cc);
    test_remove(c);
}

TEST_F(WviDriver, ProbeThatDoesNotStartFailsTheOpening) {
    const std::string script = dir + "/bad.pl";
    write("bad.pl", "mode alive5\n");
    connector_t *c = test_connector("wvibad", CONNECTOR_TYPE_OUTGOING, 1);
    protodriver_t drv{};
    perlinfo_t *info = nullptr;
    // The return codes run opposite ways: opening gives 1 for success and 0 for failure, while
    // dll_wvi_init gives 0 for success.
    EXPECT_EQ(dll_wvi_open(c, stub_path(), script.c_str(), "", &drv, &info), 0);
    EXPECT_NE(info, nullptr);  // kept either way, released with the settings
    test_rebuild(c, 1, [&](connector_settings_t *d) { d->perlinfo = info; });
    test_remove(c);
}

}  // namespace
