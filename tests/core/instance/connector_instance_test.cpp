// Connector instances: slots, states and notification, flags and their side
// effects, recorded failures, sessions in use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conntest.h"
#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "foundation/io.h"
#include "scriptpeer.h"

namespace {

// Drives connector instances directly, mostly with no worker or reader thread running, so each
// effect can be checked right after the call that causes it. Each test that needs a connector
// builds one under its own name, adds instances with connector_createchild and then changes
// states, flags or counters on them. Results are read back from the instance, from the service
// journal, from captured log text or from a connectorthread_t. That last one is a worker's private
// snapshot: it shows a change to the instance only after ct_update. One test also opens real
// connections to a scripted peer.
constexpr int OUT = CONNECTOR_TYPE_OUTGOING;

TEST(ConnectorInstance, CreatedIdleInLowestSlotWithName) {
    connector_t *c = test_connector("inst_slots", OUT, 3, [](connector_settings_t *d) {
        d->first_trn = 7;
        d->error_limit_interval = 10;
        d->error_limit_maxcount = 3;
    });
    connectorchild_t *a = connector_createchild(c);
    connectorchild_t *b = connector_createchild(c);
    // Slots are handed out from 0 upwards, and the number goes into nameno, the text that log and
    // journal lines use to identify the instance.
    EXPECT_EQ(a->instance, 0);
    EXPECT_EQ(b->instance, 1);
    EXPECT_STREQ(b->nameno, "(inst_slots,1)");
    EXPECT_EQ(cc_getstate(a), ZUVTHREADSTATE_IDLE);
    EXPECT_EQ(cc_getreaderstate(a), ZUVTHREADSTATE_DEAD);
    // Numbering starts at the connector's first_trn setting, here 7.
    EXPECT_EQ(a->trn, 7);
    EXPECT_EQ(a->bindtype, -1);
    EXPECT_EQ(a->lastlevel, -1);
    EXPECT_NE(a->error_limit, nullptr);
    EXPECT_EQ(a->proxy_state, PROXY_FREE);
    EXPECT_EQ(connector_getchild(c, 1), b);
    // Numbers outside the slots, on either side, and a null connector give null, so callers can
    // look up an instance without checking the range first.
    EXPECT_EQ(connector_getchild(c, 99), nullptr);
    EXPECT_EQ(connector_getchild(c, -1), nullptr);
    EXPECT_EQ(connector_getchild(nullptr, 0), nullptr);
    EXPECT_EQ(connector_getdummychild(c)->instance, -1);
    EXPECT_STREQ(connector_getdummychild(c)->nameno, "(inst_slots,-1)");
    // The dummy child fetched just above is not in this list: only the two created instances
    // count. The caller frees the list.
    pbuf_t *all = connector_get_children(c);
    EXPECT_EQ(pbuf_size(all), 2);
    pbuf_free(all);
}

// The daemon turns the journal off; the switch must drop lines, not queue them.
TEST(ConnectorInstance, JournalRecordsOnlyWhileOn) {
    // Empties the journal first, because the final comparison covers its whole content and lines
    // left by an earlier test would break it.
    svcjournal_take();
    svcjournal_set_recording(false);
    svcjournal_add("probe %d", 1);
    svcjournal_set_recording(true);
    svcjournal_add("probe %d", 2);
    EXPECT_EQ(svcjournal_take(), std::vector<std::string>{"probe 2"});
}

TEST(ConnectorInstance, FirstIdleNotifiesNobodyLaterChangesDo) {
    connector_t *c = test_connector("inst_notify", OUT, 1);
    // Taken before the instance is created, so a notification sent during creation would still be
    // found by the next check.
    svcjournal_take();
    connectorchild_t *cc = connector_createchild(c);
    EXPECT_TRUE(svcjournal_find("notify (inst_notify,0)").empty());
    cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);
    cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);  // no change, no notification
    cc_setidle(cc);
    cc_setidle(cc);
    // Four calls but only two real changes, to CONNECTED and back to idle, so exactly two lines
    // are expected.
    auto lines = svcjournal_find("notify (inst_notify,0)");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "notify (inst_notify,0) 1");
    EXPECT_EQ(lines[1], "notify (inst_notify,0) 2");
    int notify = 0;
    // This variant reports through its last argument that a notification is due; notify starts at
    // 0, so the 1 can only come from the call.
    cc_setstate2(cc, ZUVTHREADSTATE_BOUND, &notify);
    EXPECT_EQ(notify, 1);
}

// A bounce ends the session that is up, and only that one: the mark goes
// with the session's end, and an instance without a session takes none (it
// would end the next session just after its login).
TEST(ConnectorInstance, BounceClearedByIdleErrorDead) {
    connector_t *c = test_connector("inst_bounce", OUT, 1);
    connectorchild_t *cc = connector_createchild(c);
    for (thread_state_t s : {ZUVTHREADSTATE_NULL, ZUVTHREADSTATE_IDLE, ZUVTHREADSTATE_ERROR}) {
        cc_setstate(cc, s);
        cc_bounce(cc);
        EXPECT_EQ(cc_getflags(cc) & CC_BOUNCE, 0) << s;
    }
    for (thread_state_t s : {ZUVTHREADSTATE_IDLE, ZUVTHREADSTATE_ERROR, ZUVTHREADSTATE_DEAD}) {
        cc_setstate(cc, ZUVTHREADSTATE_BOUND);
        cc_bounce(cc);
        // Going from BOUND to CONNECTED does not end the session, so the mark has to survive this
        // step and disappear only with the state set next.
        cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);
        EXPECT_NE(cc_getflags(cc) & CC_BOUNCE, 0);
        cc_setstate(cc, s);
        EXPECT_EQ(cc_getflags(cc) & CC_BOUNCE, 0) << s;
    }
}

TEST(ConnectorInstance, FailureRecordedOnceForTheOwnThread) {
    connector_t *c = test_connector("inst_fail", OUT, 1);
    connectorchild_t *cc = connector_createchild(c);
    connectorthread_t *ct = connectorthread_create(cc, CT_OUTGOING);
    connector_mark_fail(cc, nullptr, 2, 4, 0);  // status 0: nothing recorded
    ct_update(ct);
    EXPECT_EQ(ct_isfailed(ct), 0);
    QE *qe = qe_create();
    connector_mark_fail(cc, qe, 2, 4, 17);
    ct_update(ct);
    // Asking consumes the mark: this first call reports the failure, and CC_FAILED is then gone
    // from the snapshot, so the same question further down gives 0.
    EXPECT_NE(ct_isfailed(ct), 0);
    EXPECT_EQ(ct->cc_flags & CC_FAILED, 0);
    // The details stay on the instance after the mark is consumed. The arguments 2, 4 and 17 are
    // level, event and status, in that order.
    EXPECT_EQ(cc->failedstatus, 17);
    EXPECT_EQ(cc->failedevent, 4);
    EXPECT_EQ(cc->failedlevel, 2);
    EXPECT_EQ(cc->failedqe, qe);
    EXPECT_EQ(ct_isfailed(ct), 0);
    // A fresh snapshot does not bring the failure back, so the mark has left the shared instance
    // flags too and one failure is handled once.
    ct_update(ct);
    EXPECT_EQ(ct_isfailed(ct), 0);
    qe_free0(qe);
    connectorthread_free(ct);
}

// END READER aborts the connection handle: no new I/O starts on it until a
// new connection re-arms it.
TEST(ConnectorInstance, EndReaderAbortsTheHandleUntilRearmed) {
    scriptpeer_t peer;
    peer.set_default({peer_action_t::SILENT, 0, "", 0});
    connector_t *c = test_connector("inst_endreader", OUT, 1);
    connectorchild_t *cc = connector_createchild(c);
    ASSERT_EQ(test_connect(cc, peer.port()), 0);
    EXPECT_EQ(fd_write(cc->FD, "PING\n", -1), 0);
    // Setting the flag is enough to abort the handle; no reader thread exists here. The peer has
    // not closed its side, so the -2 results below come from the abort and not from a lost
    // connection.
    cc_setflags(cc, CC_END_READER);
    EXPECT_EQ(fd_fb_get(cc->FD), nullptr);
    EXPECT_EQ(fd_write(cc->FD, "PING\n", -1), -2);
    char buf[16];
    EXPECT_EQ(fd_read_line(cc->FD, buf, sizeof(buf), nullptr), -2);
    connectorthread_t *ct = connectorthread_create(cc, CT_OUTGOING);
    ct_update(ct);
    // Disconnecting also clears CC_END_READER. If it stayed set, the next session would start with
    // its reader already told to end.
    connector_disconnect(ct->cc);
    EXPECT_EQ(cc_getflags(cc) & CC_END_READER, 0);
    EXPECT_EQ(cc_getstate(cc), ZUVTHREADSTATE_IDLE);
    ASSERT_EQ(test_connect(cc, peer.port()), 0);
    EXPECT_EQ(fd_write(cc->FD, "LOGIN\n", -1), 0);
    ASSERT_TRUE(peer.wait_lines(2, 2000));
    // One line per connection; the aborted handle wrote nothing more.
    auto lines = peer.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The two lines arrive on separate connections, so their order is not fixed. If LOGIN is
    // recorded first, ping is 1 and 1 - ping picks entry 0.
    int ping = lines[0].text == "PING" ? 0 : 1;
    EXPECT_EQ(lines[ping].text, "PING");
    EXPECT_EQ(lines[1 - ping].text, "LOGIN");
    // Different client ports show that LOGIN went out on a new connection and not on the aborted
    // one.
    EXPECT_NE(lines[0].client_port, lines[1].client_port);
    connector_disconnect(ct->cc);
    connectorthread_free(ct);
}

TEST(ConnectorInstance, SetAndClearFlagsLogOldAndNewWords) {
    connector_t *c = test_connector("inst_flaglog", OUT, 1);
    connectorchild_t *cc = connector_createchild(c);
    log_lines log;
    cc_setflags(cc, CC_UNBIND);
    // Two flags are asked for but only CC_UNBIND was set, so only that one is returned. The mask
    // is 0x10 | 0x04 = 0x14, and 0x10 & ~0x14 leaves 0x00, as the log line shows.
    EXPECT_EQ(cc_clearflags(cc, CC_UNBIND | CC_BOUNCE), CC_UNBIND);
    std::string text = log.stop();
    EXPECT_NE(text.find("cc_setflags: (inst_flaglog,0) 0x00 | 0x10 => 0x10\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("cc_clearflags: (inst_flaglog,0) 0x10 & ~0x14 => 0x00\n"),
              std::string::npos);
}

TEST(ConnectorInstance, SessionsInUseCountedOnce) {
    connector_t *c = test_connector("inst_inuse", OUT, 2);
    connectorchild_t *a = connector_createchild(c);
    connectorchild_t *b = connector_createchild(c);
    cc_register_instance(a);
    // Registering the same instance again adds nothing: three calls, two sessions in use.
    cc_register_instance(a);
    cc_register_instance(b);
    int inuse = 0, maxinuse = 0;
    connector_instances_inuse(c, &inuse, &maxinuse);
    EXPECT_EQ(inuse, 2);
    EXPECT_EQ(maxinuse, 2);
    // The result tells whether the instance was registered, so a repeated call returns 0 and
    // cannot lower the count twice.
    EXPECT_EQ(cc_unregister_instance(a), 1);
    EXPECT_EQ(cc_unregister_instance(a), 0);
    EXPECT_EQ(cc_unregister_instance(nullptr), 0);
    // Either output may be null when the caller wants just the other value.
    connector_instances_inuse(c, &inuse, nullptr);
    EXPECT_EQ(inuse, 1);
    connector_instances_inuse(c, nullptr, &maxinuse);
    // The maximum does not follow the current count down: it stays 2 while one session is in use.
    EXPECT_EQ(maxinuse, 2);
}

TEST(ConnectorInstance, SignalOneTerminatesAndWakes) {
    connector_t *c = test_connector("inst_signal", OUT, 1);
    connectorchild_t *cc = connector_createchild(c);
    cc_signalone(cc, nullptr);
    EXPECT_NE(cc_getflags(cc) & CC_TERMINATE, 0);
    EXPECT_EQ(cc_getflags(cc) & CC_BOUNCE, 0);  // no state machine
    cc_signalone(nullptr, nullptr);
    cc_signalreader(cc, nullptr);
    EXPECT_NE(cc_getflags(cc) & CC_END_READER, 0);
}

TEST(ConnectorInstance, SnapshotCopiesStateCountsAndWindow) {
    connector_t *c = test_connector("inst_snap", OUT, 1, [](connector_settings_t *d) {
        d->opsmaxoutstanding = 3;
        d->opsmaxpending = 5;
    });
    connectorchild_t *cc = connector_createchild(c);
    // Set on the connector, not on the instance; the snapshot carries the connector's flag words
    // as well.
    connector_setflags(c, 0, CONNECTOR_F0_HOLD);
    opsent_add(cc, 0, 1, 30, 0, nullptr);
    cc_setbindtype(cc, BINDTYPE_TRX);
    // The instance holds its user name as a heap string, so the old one is freed before it is
    // replaced.
    free(cc->username);
    cc->username = xstrdup("someone-with-a-long-name");
    connectorthread_t *ct = connectorthread_create(cc, CT_OUTGOING);
    ct_update(ct);
    EXPECT_EQ(ct->state, ZUVTHREADSTATE_IDLE);
    EXPECT_EQ(ct->bindtype, BINDTYPE_TRX);
    EXPECT_EQ(ct->opssent, 1);
    EXPECT_EQ(ct->opsmaxoutstanding, 3);
    EXPECT_EQ(ct->opsmaxpending, 5);
    EXPECT_NE(ct->connector_flags[0] & CONNECTOR_F0_HOLD, 0);
    EXPECT_STREQ(vbuf_tostring(&ct->username), "someone-with-a-long-name");
    // A hold does not keep an idle instance from connecting.
    EXPECT_NE(ct_should_connect(ct), 0);
    EXPECT_GT(ct->now.realtime.tv_sec, 0);
    // The next due time is set one second after the snapshot's own clock reading, so both sides
    // compare exactly even if the second changes during the test.
    EXPECT_EQ(ct->next, ct->now.realtime.tv_sec + 1);
    // Takes the address of the pointer so that it can null it, leaving the caller no dangling
    // snapshot.
    connectorthread_free_ptr(&ct);
    EXPECT_EQ(ct, nullptr);
}

TEST(ConnectorInstance, ReadOkEndsTheNewConnectionMark) {
    connector_t *c = test_connector("inst_readok", OUT, 1);
    connectorchild_t *cc = connector_createchild(c);
    cc->failedconnects = 3;
    connector_readok(cc);
    EXPECT_EQ(cc->failedconnects, 3);  // no new connection: nothing to do
    // Only with this mark does a good read reset the failed connects, from 3 to 0. The mark is
    // cleared in the same call, so later reads on the session leave the counter alone.
    cc_setflags(cc, CC_NEW_CONNECTION);
    connector_readok(cc);
    EXPECT_EQ(cc->failedconnects, 0);
    EXPECT_EQ(cc_getflags(cc) & CC_NEW_CONNECTION, 0);
}

}  // namespace
