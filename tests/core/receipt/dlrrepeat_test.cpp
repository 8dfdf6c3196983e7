// A centre that sends a receipt twice: the repeat finds its record gone.
// While another message to the same recipient still waits for its id, a
// receipt matching nothing may have overtaken that id and is asked for
// again later; a repeat of a receipt whose record just ended is none of
// those and is answered at once.
#include <gtest/gtest.h>

#include <string>

#include "dlr_core_fixture.h"

using namespace dlrtest;

namespace {

class DlrRepeat : public DlrCoreFixture {
protected:
    // A receipt from the centre: 1 when it went on, and whether it is to be
    // sent again later.
    int from_centre(const char *keyword, bool *later) {
        dlrinfo_t info;
        dlrinfo_init(&info);
        info.cc = cc_out;
        info.status = QSP_STATUS_DELIVERED;
        vbuf_append(&info.keyword, keyword);
        const int r = dlr_extract_and_send(cc_out, "4711", "4917012345", &info, nullptr);
        *later = info.retry_later != 0;
        dlrinfo_destroy(&info);
        return r;
    }
};

TEST_F(DlrRepeat, ARepeatedReceiptIsAnsweredNotAskedForAgain) {
    start(BACKEND_LEVELDB);
    connectors();
    submit_id("rp1", "0077");
    // A second message to the same recipient is out, its id still to come.
    QE *second = message("rp2");
    dlr_add(cc_in, second, DLRV_FINAL);
    dlr_setsubmitted_or_fake(cc_out, second, "4711", "4917012345");
    qe_free0(second);
    ASSERT_EQ(dlr_awaiting_id("4917012345", 0), 1);
    bool later = true;
    EXPECT_EQ(from_centre("0077", &later), 1);
    EXPECT_FALSE(later);
    EXPECT_FALSE(has("rp1"));
    EXPECT_EQ(taken(in, "alice"), 1u);
    // The repeat, also written without the leading zeros.
    for (const char *again : {"0077", "77"}) {
        later = true;
        from_centre(again, &later);
        EXPECT_FALSE(later) << again;
    }
    EXPECT_EQ(taken(in, "alice"), 0u);
    // A receipt for an id nobody has had may still have overtaken it.
    later = false;
    from_centre("0078", &later);
    EXPECT_TRUE(later);
}

}  // namespace
