// A refresh gives an existing connector's instances the new retry values at
// once: an instance that failed gets what its failure gives under the new
// settings (rule or plain values), one that never failed the plain values;
// neither the failed-connect count nor the connector's hold moves.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/connector/connlog.h"
#include "core/send/retry.h"
#include "foundation/lock.h"
#include "sessions/loader_fixture.h"

namespace {

class RetryRefresh : public loadtest::Loader {
protected:
    std::string section(const std::string &keys) {
        return "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\n" + keys +
               ">\n";
    }
};

TEST_F(RetryRefresh, NewValuesReachEveryInstanceAtOnce) {
    ASSERT_EQ(load(section("RETRYTIME=30\nMAXFAILEDCONNECTS=5\nMAXFAILEDSLEEP=600\n")), 0);
    connector_t *c = connector_getbyname("out");
    ASSERT_NE(c, nullptr);
    mutex_lock(c->childlock);
    if (c->children == nullptr) c->children = pbuf_create(4, 4, PBUF_NOFREE);
    mutex_unlock(c->childlock);
    connectorchild_t *failed = connector_createchild(c);
    connectorchild_t *fresh = connector_createchild(c);
    // A refused message (level 1): no hold of the connector.
    connector_update_retries(failed, 1, CONNECTOR_EVENT_SEND, 8);
    failed->failedconnects = 2;
    EXPECT_EQ(cc_retry_values(failed).retrytime, 30);
    mutex_lock(c->reroutelock);
    const struct timeval hold = c->holduntil;
    mutex_unlock(c->reroutelock);

    std::ofstream(dir + "/scheme") << "M4 8 3 1 10\n";
    ASSERT_EQ(load(section("RETRYTIME=7\nMAXFAILEDCONNECTS=2\nMAXFAILEDSLEEP=90\n"), 1), 0);
    for (connectorchild_t *cc : {failed, fresh}) {
        const retry_values_t v = cc_retry_values(cc);
        EXPECT_EQ(v.retrytime, 7);
        EXPECT_EQ(v.maxfailedconnects, 2);
        EXPECT_EQ(v.maxfailedsleep, 90);
        EXPECT_EQ(v.holddelay.tv_sec, 7);
    }
    EXPECT_EQ(failed->failedconnects, 2);

    // A scheme whose rule matches the failure decides for that instance.
    ASSERT_EQ(load(section("RETRYTIME=7\nRETRYSCHEME=" + dir + "/scheme\n"), 1), 0);
    retry_values_t v = cc_retry_values(failed);
    EXPECT_EQ(v.retrytime, 3);
    EXPECT_EQ(v.maxfailedconnects, 1);
    EXPECT_EQ(v.maxfailedsleep, 10);
    EXPECT_EQ(cc_retry_values(fresh).retrytime, 7);
    mutex_lock(c->reroutelock);
    EXPECT_EQ(c->holduntil.tv_sec, hold.tv_sec);
    EXPECT_EQ(c->holduntil.tv_usec, hold.tv_usec);
    mutex_unlock(c->reroutelock);
}

}  // namespace
