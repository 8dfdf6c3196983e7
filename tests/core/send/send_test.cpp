// Sending: splitting entries into units, the send window, responses and the
// final outcome. Splitting and outcomes are driven directly; windows,
// answers and faults run the instance's own threads against the scripted
// peer on 127.0.0.1. After each session case every entry is in exactly one
// place or ended exactly once (the service journal's "end" lines).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conntest.h"
#include "core/queue/answerhold.h"
#include "core/send/connector_send.h"
#include "core/connector/connutil.h"
#include "core/queue/qeutil.h"
#include "core/connector/qstats.h"
#include "foundation/charset.h"
#include "message/message.h"
#include "message/mimemail.h"
#include "message/mmstype.h"
#include "message/udh.h"
#include "policy/accesstype.h"
#include "core/send/connector_connect.h"
#include "core/load/connload.h"
#include "core/queue/orphans.h"
#include "core/queue/queues.h"
#include "scriptpeer.h"

namespace {

constexpr int OUT = CONNECTOR_TYPE_OUTGOING;

size_t count_prefix(const std::string &prefix) {
    return svcjournal_find(prefix).size();
}

int locked_size_opssent(connectorchild_t *cc) {
    mutex_lock(cc->opssent_lock);
    int n = pbuf_size(cc->opssent);
    mutex_unlock(cc->opssent_lock);
    return n;
}

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

QE *make_qe(const std::string &id, const std::string &text, int charcode = 1) {
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, id.c_str());
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4711");
    qe_option_add(qe, QSP_KW_DESTADDR, "4912345");
    qe_option_add2(qe, QSP_KW_MESSAGE, text.data(), static_cast<int>(text.size()));
    qe_option_replaceint(qe, QSP_KW_CHARCODE, charcode);
    return qe;
}

// Units of one split, freed with the holder.
struct Units {
    pbuf_t pb;
    Units() { pbuf_init(&pb, 4, 0, PBUF_NOFREE); }
    ~Units() {
        for (int i = 0; i < pbuf_size(&pb); i++) qepdu_free(unit(i));
        pbuf_destroy(&pb);
    }
    int size() { return pbuf_size(&pb); }
    qepdu_t *unit(int i) { return static_cast<qepdu_t *>(pbuf_getat(&pb, i)); }
    int len(int i) { return vbuf_length(&unit(i)->msg); }
};

class Send : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport_init();
        testdriver_reset();
        svcjournal_take();
    }
    void TearDown() override {
        testdriver_reset();
        connector_send_sleep_hook = nullptr;
        connector_window_clock_hook = nullptr;
    }
    timing_override fast_{0, 0, 100, 20};
};

// --- splitting ---------------------------------------------------------------------

struct SplitEnv {
    connector_t *c;
    connectorchild_t *cc;
    SplitEnv(const std::string &name, const settings_fill_t &fill) {
        c = test_connector(name, OUT, 1, fill);
        cc = connector_getdummychild(c);
    }
};

TEST_F(Send, SplitTable) {
    SplitEnv env("send_split", [](connector_settings_t *d) {
        d->messagelength = 160;
        d->longmessage = 10;
    });
    struct Case {
        const char *what;
        std::string text;
        int charcode;
        std::vector<int> lens;
    };
    std::string esc = std::string(152, 'a') + "\x1b" + "e" + std::string(20, 'b');
    std::string ucs;
    for (int i = 0; i < 66; i++) ucs += std::string("\x00\x41", 2);
    ucs += std::string("\xD8\x3D\xDE\x00", 4);
    for (int i = 0; i < 10; i++) ucs += std::string("\x00\x42", 2);
    std::string odd = std::string(141, 'x');  // odd UCS2: the walk stays inside
    Case cases[] = {
        {"160 GSM", std::string(160, 'a'), 1, {160}},
        {"161 GSM", std::string(161, 'a'), 1, {153, 8}},
        {"escape at 153", esc, 1, {152, 22}},
        {"surrogate at 67", ucs, 4, {132, 24}},
        {"empty", "", 1, {0}},
        {"odd UCS2", odd, 4, {134, 7}},
    };
    for (auto &k : cases) {
        QE *qe = make_qe("S1", k.text, k.charcode);
        Units u;
        int event = CONNECTOR_EVENT_SEND;
        ASSERT_EQ(connector_split(env.cc, &u.pb, qe, &event), 0) << k.what;
        ASSERT_EQ(u.size(), static_cast<int>(k.lens.size())) << k.what;
        std::string joined;
        for (int i = 0; i < u.size(); i++) {
            EXPECT_EQ(u.len(i), k.lens[i]) << k.what << " unit " << i;
            EXPECT_EQ(u.unit(i)->seqno, i + 1);
            EXPECT_EQ(u.unit(i)->qe, qe);
            joined.append(vbuf_tostring(&u.unit(i)->msg), u.len(i));
        }
        EXPECT_EQ(joined, k.text) << k.what;
        EXPECT_EQ(qe_option_getint(qe, QSP_KW_PDUSEQMAX, 0), u.size()) << k.what;
        if (u.size() == 1) {
            EXPECT_EQ(u.unit(0)->udh, nullptr) << k.what;
        } else {
            int ref = u.unit(0)->udh->concatref;
            for (int i = 0; i < u.size(); i++) {
                ASSERT_NE(u.unit(i)->udh, nullptr);
                EXPECT_EQ(u.unit(i)->udh->concatref, ref);
                EXPECT_EQ(u.unit(i)->udh->concatseq, i + 1);
                EXPECT_EQ(u.unit(i)->udh->concatmax, u.size());
            }
        }
        qe_free2(qe, 0);
    }
}

TEST_F(Send, SplitKeepsAPartWholeAndAsksTheReportOnce) {
    SplitEnv env("send_split2", [](connector_settings_t *d) { d->longmessage = 10; });
    connector_setflags(env.c, 0, CONNECTOR_F0_NODLR);
    // Already one part of a larger message: never split further.
    QE *part = make_qe("P1", std::string(300, 'a'));
    qe_option_replaceint(part, QSP_KW_CONCATSMSREF, 5);
    qe_option_replaceint(part, QSP_KW_CONCATSMSMAX, 3);
    qe_option_replaceint(part, QSP_KW_CONCATSMSSEQ, 2);
    {
        Units u;
        ASSERT_EQ(connector_split(env.cc, &u.pb, part, nullptr), 0);
        EXPECT_EQ(u.size(), 1);
        EXPECT_EQ(u.len(0), 300);
    }
    qe_free2(part, 0);
    // Only the first unit carries the report request.
    QE *qe = make_qe("D1", std::string(200, 'a'));
    qe_option_replaceint(qe, QSP_KW_DLR, 1);
    {
        Units u;
        ASSERT_EQ(connector_split(env.cc, &u.pb, qe, nullptr), 0);
        ASSERT_EQ(u.size(), 2);
        EXPECT_EQ(u.unit(0)->dlr, 1);
        EXPECT_EQ(u.unit(1)->dlr, 0);
        EXPECT_STREQ(vbuf_tostring(&u.unit(1)->destaddr), "4912345");
    }
    // The submission made a (fake) record on the sending connector.
    EXPECT_EQ(test_dlr_field("D1", [](dlr_t *d) { return std::string(d->sentconnector); }),
              "send_split2");
    test_dlr_drop("D1");
    qe_free2(qe, 0);
}

TEST_F(Send, SplitLongModes) {
    for (int mode : {QSP_LONGMODE_TRUNCATE, QSP_LONGMODE_REJECT}) {
        SplitEnv env("send_long" + std::to_string(mode), [mode](connector_settings_t *d) {
            d->longmessage = 1;
            d->longmode = static_cast<qsp_longmode_t>(mode);
        });
        QE *qe = make_qe("L1", std::string(200, 'a'));
        Units u;
        int event = CONNECTOR_EVENT_SEND;
        int rc = connector_split(env.cc, &u.pb, qe, &event);
        if (mode == QSP_LONGMODE_TRUNCATE) {
            EXPECT_EQ(rc, 0);
            ASSERT_EQ(u.size(), 1);
            EXPECT_EQ(u.len(0), 160);
            auto ev = svcjournal_find("event (send_long0,-1) 6 L1");
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_EQ(ev[0], "event (send_long0,-1) 6 L1 0x0 0 0 Truncated");
        } else {
            EXPECT_EQ(rc, SEND_ERR_TOO_LONG);
            EXPECT_EQ(event, CONNECTOR_EVENT_REJECT);
        }
        qe_free2(qe, 0);
    }
}

TEST_F(Send, SplitClampsLongMessageTo255) {
    SplitEnv env("send_255", [](connector_settings_t *d) { d->longmessage = 300; });
    QE *qe = make_qe("X1", std::string(153 * 255 + 100, 'a'));
    Units u;
    ASSERT_EQ(connector_split(env.cc, &u.pb, qe, nullptr), 0);
    EXPECT_EQ(u.size(), 255);
    EXPECT_EQ(qe_option_getint(qe, QSP_KW_PDUSEQMAX, 0), 255);
    qe_free2(qe, 0);
}

TEST_F(Send, SplitWapPushCimd2AndNoRoom) {
    SplitEnv wap("send_wap", [](connector_settings_t *d) { d->longmessage = 5; });
    QE *qe = make_qe("W1", "push");
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_WAPPUSH);
    {
        Units u;
        ASSERT_EQ(connector_split(wap.cc, &u.pb, qe, nullptr), 0);
        ASSERT_EQ(u.size(), 1);
        EXPECT_EQ(u.unit(0)->charcode, 2);
        EXPECT_EQ(qe_option_getint(qe, QSP_KW_SOURCEPORT, 0), 9200);
        EXPECT_EQ(qe_option_getint(qe, QSP_KW_DESTPORT, 0), 2948);
        ASSERT_NE(u.unit(0)->udh, nullptr);
    }
    qe_free2(qe, 0);

    SplitEnv cimd("send_cimd", [](connector_settings_t *d) {
        d->longmessage = 5;
        d->protocol = CONNECTOR_PROTOCOL_CIMD2;
    });
    struct {
        int underscore_at;  // 0-based position in the text
        int first_len;
    } cimd_cases[] = {{152, 152}, {151, 151}, {100, 153}};
    for (auto &k : cimd_cases) {
        std::string text(200, 'a');
        text[k.underscore_at] = '_';
        QE *e = make_qe("C1", text);
        Units u;
        ASSERT_EQ(connector_split(cimd.cc, &u.pb, e, nullptr), 0);
        EXPECT_EQ(u.len(0), k.first_len) << k.underscore_at;
        qe_free2(e, 0);
    }

    SplitEnv tiny("send_tiny", [](connector_settings_t *d) { d->messagelength = 7; });
    QE *e = make_qe("T1", "abc", 2);
    qe_option_replaceint(e, QSP_KW_DESTPORT, 80);
    qe_option_replaceint(e, QSP_KW_SOURCEPORT, 81);
    Units u;
    EXPECT_EQ(connector_split(tiny.cc, &u.pb, e, nullptr), SEND_ERR_NO_ROOM);
    qe_free2(e, 0);
}

TEST_F(Send, UnpackForWholeMessageDrivers) {
    connector_t *c =
        test_connector("send_unpack", OUT, 1, [](connector_settings_t *d) { d->longmessage = 5; });
    connector_setflags(c, 0, CONNECTOR_F0_NODLR | CONNECTOR_F0_REJECT_EMPTY);
    connectorthread_t *ct = connectorthread_create(connector_getdummychild(c), CT_OUTGOING);
    for (bool split : {false, true}) {
        if (split) connector_setflags(c, 1, CONNECTOR_F1_SPLIT);
        QE *qe = make_qe("U1", std::string(200, 'a'));
        qe_option_replaceint(qe, QSP_KW_DLR, 1);
        qe_option_add(qe, QSP_KW_SUBJECT, "subj");
        message_t *m = message_create();
        int status = 0;
        ASSERT_EQ(qe_unpack(ct, qe, m, &status), 0);
        EXPECT_STREQ(vbuf_tostring(&m->sourceaddr), "4711");
        EXPECT_STREQ(m->id, "U1");
        EXPECT_EQ(m->dlr, 1);
        EXPECT_EQ(m->qe, qe);
        // Options the record carries itself stay out of its list.
        EXPECT_STREQ(qsp_oh_get(&m->oh, QSP_KW_SUBJECT), "subj");
        EXPECT_EQ(qsp_oh_get(&m->oh, QSP_KW_SOURCEADDR), nullptr);
        EXPECT_EQ(qsp_oh_get(&m->oh, QSP_KW_DLR), nullptr);
        if (split) {
            ASSERT_NE(m->pdus, nullptr);
            EXPECT_EQ(pbuf_size(m->pdus), 2);
        } else {
            EXPECT_EQ(m->len, 200);
        }
        message_free(m);
        qe_free2(qe, 0);
    }
    connector_clearflags(c, 1, CONNECTOR_F1_SPLIT);
    QE *empty = make_qe("U2", "");
    message_t *m = message_create();
    int status = 0;
    EXPECT_EQ(qe_unpack(ct, empty, m, &status), 2);
    EXPECT_EQ(status, SEND_ERR_BODY);
    message_free(m);
    qe_free2(empty, 0);
    connectorthread_free(ct);
}

// An e-mail goes out as the text of its body, in the character set its text
// part declares; the header part may travel in option HEADER. A mail the
// MIME parser refuses is rejected before anything is split.
TEST_F(Send, EmailIsSentAsTheTextOfItsBody) {
    SplitEnv env("send_email", [](connector_settings_t *d) {
        d->longmessage = 10;
        d->supported_output_encodings = QSP_ENCODING_LATIN1 | QSP_ENCODING_UTF8;
        d->default_charcode_text_out = CHARCODE_ISO88591;
    });
    const std::string qp_utf8 =
        "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
        "quoted-printable\r\n\r\n";
    struct row {
        const char *header;  // option HEADER, or none
        std::string text;
        int rc;
        std::string body;
        int charcode;
    } rows[] = {
        {nullptr, "Subject: s\r\n\r\nhello\r\nworld", 0, "hello\nworld", CHARCODE_ISO88591},
        {nullptr, qp_utf8 + "Gr=C3=BC=C3=9Fe", 0,
         "Gr\xfc\xdf"
         "e",
         CHARCODE_ISO88591},
        {nullptr, qp_utf8 + "=E2=82=AC 5", 0, "\xe2\x82\xac 5", CHARCODE_UTF8},
        {"Content-Type: text/plain; charset=iso-8859-1\r\n", "b\xe4", 0, "b\xe4",
         CHARCODE_ISO88591},
        {nullptr,
         "Content-Type: multipart/mixed; boundary=\"X\"\r\n\r\n--X\r\nContent-Type: "
         "text/plain\r\n\r\nonly this\r\n--X\r\nContent-Type: image/gif\r\n\r\nGIF89a\r\n--X--\r\n",
         0, "only this", CHARCODE_ISO88591},
        {nullptr, "Content-Type: text/plain; charset=x-klingon\r\n\r\nqapla", SEND_ERR_BODY, "", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        QE *qe = make_qe("E1", r.text, CHARCODE_ISO88591);
        qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_EMAIL);
        if (r.header != nullptr) qe_option_add(qe, QSP_KW_HEADER, r.header);
        vbuf_t body;
        vbuf_init0(&body);
        int charcode = -1, flags = -1;
        EXPECT_EQ(
            cc_get_message_body_to_send(env.cc, qe, QSP_MSGTYPE_EMAIL, &body, &charcode, &flags),
            r.rc);
        if (r.rc == 0) {
            EXPECT_EQ(std::string(vbuf_notnull(&body), static_cast<size_t>(vbuf_length(&body))),
                      r.body);
            EXPECT_EQ(charcode, r.charcode);
        } else {
            Units u;
            int event = 0;
            EXPECT_EQ(connector_split(env.cc, &u.pb, qe, &event), r.rc);
            EXPECT_EQ(event, CONNECTOR_EVENT_REJECT);
            EXPECT_EQ(u.size(), 0);
        }
        vbuf_freeptr(&body);
        qe_free2(qe, 0);
    }
}

// A driver that takes whole messages gets an MMS with its parts read from
// the entry's binary body; the entry keeps the model and frees it.
TEST_F(Send, UnpackGivesAnMmsItsParts) {
    connector_t *c = test_connector("send_unpack_mms", OUT, 1);
    connectorthread_t *ct = connectorthread_create(connector_getdummychild(c), CT_OUTGOING);
    vbuf_t body;
    vbuf_init0(&body);
    vbuf_appendbyte(&body, 2);
    mms_append_part(&body, "hi", 2, "a.txt", "text/plain");
    mms_append_part(&body, "GIF89a", 6, "b.gif", "image/gif");
    QE *qe = make_qe("M1", std::string(vbuf_tostring(&body), vbuf_length(&body)));
    vbuf_freeptr(&body);
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_MMS);
    message_t *m = message_create();
    int status = 0;
    ASSERT_EQ(qe_unpack(ct, qe, m, &status), 0);
    EXPECT_EQ(m->messagetype, QSP_MSGTYPE_MMS);
    ASSERT_NE(qe->mms, nullptr);
    ASSERT_EQ(m->mmsbody, static_cast<mms_t *>(qe->mms)->body);
    ASSERT_EQ(pbuf_size(m->mmsbody->parts), 2);
    const struct {
        const char *type, *name, *data;
    } want[] = {{"text/plain", "a.txt", "hi"}, {"image/gif", "b.gif", "GIF89a"}};
    for (int i = 0; i < 2; i++) {
        auto *p = static_cast<mimepart_t *>(pbuf_getat(m->mmsbody->parts, i));
        EXPECT_STREQ(p->content_type, want[i].type);
        EXPECT_STREQ(p->name, want[i].name);
        EXPECT_EQ(std::string(vbuf_notnull(&p->body), vbuf_length(&p->body)), want[i].data);
    }
    message_free(m);
    qe_free2(qe, 0);
    connectorthread_free(ct);
}

// --- counters and the adaptive window -------------------------------------------------

TEST_F(Send, TransactionNumbers) {
    connector_t *cimd = test_connector("send_trn_cimd", OUT, 1, [](connector_settings_t *d) {
        d->protocol = CONNECTOR_PROTOCOL_CIMD2;
    });
    connectorchild_t *cc = connector_getdummychild(cimd);
    cc->trn = 1;
    std::vector<int> seen;
    for (int i = 0; i < 129; i++) seen.push_back(cc_trninc(cc));
    EXPECT_EQ(seen[0], 1);
    EXPECT_EQ(seen[1], 3);
    EXPECT_EQ(seen[127], 255);
    EXPECT_EQ(seen[128], 1);

    connector_t *smpp = test_connector("send_trn_smpp", OUT, 1, [](connector_settings_t *d) {
        d->protocol = CONNECTOR_PROTOCOL_SMPP;
    });
    connectorchild_t *sc = connector_getdummychild(smpp);
    sc->trn = INT_MAX;
    EXPECT_EQ(cc_trninc(sc), INT_MAX);
    EXPECT_EQ(cc_trninc(sc), 1);
    EXPECT_EQ(cc_trninc(sc), 2);
}

long fake_ms = 0;
long fake_clock() {
    return fake_ms;
}

TEST_F(Send, AdaptiveWindowStepsOncePerPeriodWithin1To99) {
    connector_t *c = test_connector("send_ws", OUT, 1);
    connector_setflags(c, 1, CONNECTOR_F1_WINDOW_AUTO);
    connectorchild_t *cc = connector_getdummychild(c);
    connectorthread_t *ct = connectorthread_create(cc, CT_OUTGOING);
    connector_window_clock_hook = fake_clock;
    fake_ms = 1000000;
    cc_windowsize_init(cc, 2);
    opsent_t rec{};
    rec.created = 1;
    int prev = 1;
    using std::abs;
    // A link whose rate grows with the window climbs to the top and stays.
    for (int period = 0; period < 150; period++) {
        int nops = 100 * (cc->wsinfo->ws + 1);
        for (int i = 0; i < nops; i++) ct_update_windowsize(ct, &rec);
        fake_ms += 10000;
        ct_update_windowsize(ct, &rec);
        int ws = cc->wsinfo->ws;
        EXPECT_GE(ws, 1);
        EXPECT_LE(ws, 99);
        EXPECT_LE(std::abs(ws - prev), 1) << period;
        prev = ws;
    }
    EXPECT_EQ(cc->wsinfo->ws, 99);
    // A larger window that measures slower turns the direction back.
    for (int period = 0; period < 5; period++) {
        for (int i = 0; i < 10 * (period + 1); i++) ct_update_windowsize(ct, &rec);
        fake_ms += 10000;
        ct_update_windowsize(ct, &rec);
    }
    EXPECT_LT(cc->wsinfo->ws, 99);
    EXPECT_GE(cc->wsinfo->ws, 1);
    cc_windowsize_init(cc, 0);
    EXPECT_EQ(cc->wsinfo, nullptr);
    connectorthread_free(ct);
}

// --- final outcome ---------------------------------------------------------------------

struct Captured {
    int pduseqmax = -1, acked = -1, naked = -1, calls = 0;
    std::string smscid;
};
Captured captured;
void capture(connectorchild_t *, QE *qe, int) {
    captured.calls++;
    captured.pduseqmax = qe_option_getint(qe, QSP_KW_PDUSEQMAX, -1);
    captured.acked = qe->npdusacked;
    captured.naked = qe->npdusnaked;
    const char *id = qe_option_get(qe, QSP_KW_SMSCID);
    captured.smscid = id != nullptr ? id : "";
}

TEST_F(Send, MergedBeforeSendingEndsEachPart) {
    connector_t *c = test_connector("send_out3", OUT, 1);
    connectorchild_t *cc = connector_getdummychild(c);
    QE *merged = make_qe("M", "abc");
    merged->parts = pbuf_create(3, 0, PBUF_NOFREE);
    for (const char *id : {"P1", "P2", "P3"}) pbuf_append(merged->parts, make_qe(id, "x"));
    captured = {};
    static_cast<QE *>(pbuf_getat(merged->parts, 0))->dlr_post_response = capture;
    // Each part's record ends with its report (fake records make no message).
    for (const char *id : {"M", "P1", "P2", "P3"}) ASSERT_TRUE(test_dlr_fake(id));
    connector_terminateqe2(cc, merged, CONNECTOR_EVENT_SEND, 0, QSP_STATUS_FAILED, 8, "no");
    EXPECT_EQ(captured.pduseqmax, 3);
    EXPECT_EQ(captured.acked, 0);
    EXPECT_EQ(captured.naked, 3);
    for (const char *id : {"P1", "P2", "P3"}) {
        std::string p = std::string("end (send_out3,-1) ") + id + " 3 0";
        EXPECT_EQ(count_prefix(p), 1u) << id;
        EXPECT_EQ(count_prefix(std::string("event (send_out3,-1) 4 ") + id + " 0x0 3 8 no"), 1u);
        EXPECT_FALSE(test_dlr_has(id)) << id;
    }
    EXPECT_TRUE(test_dlr_has("M"));
    test_dlr_drop("M");
    EXPECT_EQ(count_prefix("end (send_out3,-1) M "), 0u);
    EXPECT_EQ(count_prefix("event (send_out3,-1) 4 M "), 0u);
}

TEST_F(Send, MergedOnIntakeLogsAndReportsOnce) {
    connector_t *c = test_connector("send_in2", OUT, 1);
    connectorchild_t *cc = connector_getdummychild(c);
    QE *merged = make_qe("MI", "abc");
    merged->merged_parts = pbuf_create(2, 0, PBUF_NOFREE);
    pbuf_append(merged->merged_parts, make_qe("I1", "x"));
    pbuf_append(merged->merged_parts, make_qe("I2", "y"));
    for (const char *id : {"MI", "I1", "I2"}) ASSERT_TRUE(test_dlr_fake(id));
    connector_terminateqe2(cc, merged, CONNECTOR_EVENT_SEND, 0, QSP_STATUS_DELIVERED, 0, nullptr);
    EXPECT_EQ(count_prefix("event (send_in2,-1)"), 1u);
    EXPECT_EQ(count_prefix("event (send_in2,-1) 4 MI 0x1 1 0"), 1u);
    // One report, for the merged message.
    EXPECT_FALSE(test_dlr_has("MI"));
    EXPECT_TRUE(test_dlr_has("I1"));
    EXPECT_TRUE(test_dlr_has("I2"));
    test_dlr_drop("I1");
    test_dlr_drop("I2");
    EXPECT_EQ(count_prefix("end (send_in2,-1)"), 3u);
    EXPECT_EQ(count_prefix("end (send_in2,-1) I1 1 1"), 1u);  // quiet part
}

TEST_F(Send, ReportDecisions) {
    connector_t *nodlr = test_connector("send_rep", OUT, 1);
    connector_setflags(nodlr, 0, CONNECTOR_F0_NODLR);
    connectorchild_t *cc = connector_getdummychild(nodlr);
    // DELETED reports even where no report would be generated.
    ASSERT_TRUE(test_dlr_fake("R1"));
    connector_terminateqe2(cc, make_qe("R1", "a"), CONNECTOR_EVENT_SEND, 0, QSP_STATUS_DELETED, 0,
                           nullptr);
    EXPECT_FALSE(test_dlr_has("R1"));
    EXPECT_EQ(count_prefix("event (send_rep,-1) 15 R1 0x1 4 0"), 1u);
    // DELETE and MODIFY entries never report.
    ASSERT_TRUE(test_dlr_fake("R2"));
    for (int type : {QSP_MSGTYPE_DELETE, QSP_MSGTYPE_MODIFY}) {
        QE *qe = make_qe("R2", "a");
        qe_option_replaceint(qe, QSP_KW_MSGTYPE, type);
        connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, 0, QSP_STATUS_DELETED, 0, nullptr);
    }
    EXPECT_TRUE(test_dlr_has("R2"));
    test_dlr_drop("R2");
    EXPECT_EQ(count_prefix("end (send_rep,-1) R2"), 2u);

    // Request values: DLR_SUPPORT x NODLR, and a forwarding copy.
    struct {
        int f0, f1, want;
    } table[] = {{0, 0, 0},
                 {CONNECTOR_F0_NODLR, 0, 1},
                 {0, CONNECTOR_F1_DLR_SUPPORT, 1},
                 {CONNECTOR_F0_NODLR, CONNECTOR_F1_DLR_SUPPORT, 1}};
    int n = 0;
    for (auto &k : table) {
        connector_t *c = test_connector("send_dv" + std::to_string(n++), OUT, 1);
        connector_clearflags(c, 0, CONNECTOR_F0_NODLR);
        connector_clearflags(c, 1, CONNECTOR_F1_DLR_SUPPORT);
        connector_setflags(c, 0, k.f0);
        connector_setflags(c, 1, k.f1);
        QE *qe = make_qe("V1", "a");
        qe_option_replaceint(qe, QSP_KW_DLR, 1);
        svcjournal_take();
        EXPECT_EQ(connector_dlrvalue(connector_getdummychild(c), qe, "a", "b"), k.want);
        // The submission is recorded whatever goes into the unit.
        EXPECT_NE(test_dlr_field("V1", [](dlr_t *d) { return std::to_string(d->submitted); }), "0");
        test_dlr_drop("V1");
        qe_option_add(qe, QSP_KW_ORIGINAL_ID, "orig");
        EXPECT_EQ(connector_dlrvalue(connector_getdummychild(c), qe, "a", "b"), 0);
        test_dlr_drop("V1");
        qe_free2(qe, 0);
    }
    // Generation: none on NODLR, none for success on DLR_SUPPORT.
    EXPECT_EQ(connector_generate_dlr(nodlr, nullptr, QSP_STATUS_FAILED), 0);
    EXPECT_EQ(connector_generate_dlr(nullptr, nullptr, QSP_STATUS_FAILED), 1);
}

TEST_F(Send, AfterSendKeysAndStatuses) {
    connector_t *c = test_connector("send_after", OUT, 1);
    connector_setflags(c, 0, CONNECTOR_F0_NODLR);
    connectorchild_t *cc = connector_getdummychild(c);
    connectorthread_t *ct = connectorthread_create(cc, CT_OUTGOING);
    QE *qe = make_qe("A1", "a");
    qe_option_add(qe, QSP_KW_SCTS, "261213120000");
    captured = {};
    qe->dlr_post_response = capture;
    log_lines log;
    EXPECT_EQ(connector_after_send(ct, qe, 0, 0, nullptr, SEND_ACCEPTED), 0);
    EXPECT_EQ(captured.smscid, "261213120000");
    EXPECT_EQ(captured.pduseqmax, 1);
    EXPECT_EQ(occurrences(log.stop(), "dlr_update: (send_after,-1) qe A1 keyword `261213120000'"),
              1u);
    EXPECT_EQ(count_prefix("end (send_after,-1) A1 1 0"), 1u);
    EXPECT_EQ(connector_qsp_status_after_send(ct, 0), QSP_STATUS_FAILED);
    connector_setflags(c, 1, CONNECTOR_F1_DLR_SUPPORT);
    EXPECT_EQ(connector_qsp_status_after_send(ct, SEND_ACCEPTED), QSP_STATUS_RELAYED);
    connectorthread_free(ct);
}

TEST_F(Send, DeferredFreeWaitsForTheUnlock) {
    connector_t *c = test_connector("send_lock", OUT, 1);
    connectorthread_t *ct = connectorthread_create(connector_getdummychild(c), CT_OUTGOING);
    QE *qe = make_qe("F1", "a");
    qe_lock(qe);
    EXPECT_EQ(qe_locks_held(), 1);
    qe->op_after_unlock = QE_OP_FREE;
    qe_unlock(qe, ct);
    EXPECT_EQ(qe_locks_held(), 0);
    // Freed after the unlock: the sanitizers see neither a leak nor a late use.
    connectorthread_free(ct);
}

// --- sessions with the scripted peer -----------------------------------------------------

// One outgoing instance with its threads, connected to a scripted peer.
struct Session {
    connector_t *c;
    connectorchild_t *cc;
    std::string nameno;
    Session(const std::string &name, scriptpeer_t &peer, const settings_fill_t &fill) {
        c = test_connector(name, OUT, 1, fill);
        EXPECT_EQ(connector_register_outgoing(c), 0);
        cc = connector_getchild(c, 0);
        nameno = "(" + name + ",0)";
        EXPECT_EQ(test_connect(cc, peer.port()), 0);
        EXPECT_TRUE(
            test_wait([&] { return cc_getreaderstate(cc) == ZUVTHREADSTATE_CONNECTED; }, 3000));
    }
    void queue(QE *qe) {
        list_insert(connector_getqueue_for(c, 1, nullptr, nullptr), qe);
        cc_wakeup(cc, 0);
    }
    int queued() { return list_size(connector_getqueue_for(c, 1, nullptr, nullptr)); }
    bool ended(const std::string &id, int n = 1) {
        std::string p = "end " + nameno + " " + id + " ";
        return test_wait([&] { return count_prefix(p) == static_cast<size_t>(n); }, 3000);
    }
    size_t count(const std::string &what) { return count_prefix(what + " " + nameno); }
    ~Session() {
        EXPECT_TRUE(test_stop_threads(c, 5000));
        // Whatever is still queued was never lost: it is freed here.
        while (QE *qe = static_cast<QE *>(
                   list_extractfirst(connector_getqueue_for(c, 1, nullptr, nullptr))))
            qe_free2(qe, 0);
    }
};

std::vector<std::string> texts(scriptpeer_t &peer) {
    std::vector<std::string> out;
    for (auto &l : peer.lines()) out.push_back(l.text);
    return out;
}

TEST_F(Send, ResponsesSetIdReportKeyAndStatus) {
    for (bool support : {true, false}) {
        scriptpeer_t peer;
        peer.set_default({peer_action_t::ANSWER, 0, "ABC", 0});
        std::string name = support ? "send_resp_s" : "send_resp_n";
        Session s(name, peer, {});
        if (support)
            connector_setflags(s.c, 1, CONNECTOR_F1_DLR_SUPPORT);
        else
            connector_setflags(s.c, 0, CONNECTOR_F0_NODLR);
        QE *qe = make_qe("R1", "hello");
        qe_option_replaceint(qe, QSP_KW_DLR, 1);
        captured = {};
        qe->dlr_post_response = capture;
        log_lines log;
        s.queue(qe);
        ASSERT_TRUE(s.ended("R1"));
        EXPECT_EQ(captured.smscid, "ABC");
        // NODLR keys the record once more when the entry ends.
        EXPECT_EQ(occurrences(log.stop(), "dlr_update: " + s.nameno + " qe R1 keyword `ABC'"),
                  support ? 1u : 2u);
        int status = support ? QSP_STATUS_RELAYED : QSP_STATUS_DELIVERED;
        EXPECT_EQ(count_prefix("end " + s.nameno + " R1 " + std::to_string(status) + " 0"), 1u);
    }
}

TEST_F(Send, AnswerWithoutIdUsesTheEntryId) {
    scriptpeer_t peer;
    peer.set_default({peer_action_t::ANSWER, 0, "", 0});
    Session s("send_noid", peer, {});
    QE *qe = make_qe("N1", "hello");
    captured = {};
    qe->dlr_post_response = capture;
    s.queue(qe);
    ASSERT_TRUE(s.ended("N1"));
    EXPECT_EQ(captured.smscid, "N1");
}

TEST_F(Send, ThreeUnitsEndAtTheThirdAnswer) {
    scriptpeer_t peer;
    peer.set_default({peer_action_t::ANSWER, 0, "LATER", 0});
    peer.script("SUBMIT", {peer_action_t::ANSWER, 0, "FIRST", 0});
    Session s("send_three", peer, [](connector_settings_t *d) { d->longmessage = 5; });
    QE *qe = make_qe("T3", std::string(400, 'a'));
    captured = {};
    qe->dlr_post_response = capture;
    s.queue(qe);
    ASSERT_TRUE(s.ended("T3"));
    EXPECT_EQ(captured.smscid, "FIRST");
    EXPECT_EQ(captured.acked, 3);
    for (int i = 1; i <= 3; i++)
        EXPECT_EQ(count_prefix("unit " + s.nameno + " T3/" + std::to_string(i) + " OK"), 1u);
    auto lines = texts(peer);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" 1/3 "), std::string::npos);
    EXPECT_NE(lines[2].find(" 3/3 "), std::string::npos);
}

TEST_F(Send, RefusedUnitFailsTheEntryWithItsStatus) {
    scriptpeer_t peer;
    peer.set_default({peer_action_t::ANSWER, 0, "", 0});
    peer.script("SUBMIT", {peer_action_t::ANSWER, 5, "", 0});
    Session s("send_nak", peer, [](connector_settings_t *d) { d->longmessage = 5; });
    s.queue(make_qe("K3", std::string(400, 'a')));
    ASSERT_TRUE(s.ended("K3"));
    EXPECT_EQ(count_prefix("end " + s.nameno + " K3 3 0"), 1u);
    // The last answer was positive; the outcome carries the negative one.
    EXPECT_EQ(count_prefix("event " + s.nameno + " 4 K3 0x0 3 5"), 1u);
}

TEST_F(Send, RawEntryEndsAtItsAnswer) {
    scriptpeer_t peer;
    Session s("send_raw", peer, {});
    QE *qe = make_qe("W1", "");
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_RAW);
    s.queue(qe);
    ASSERT_TRUE(s.ended("W1"));
}

TEST_F(Send, DriverRefusingUnitTwoLeavesNothingBehind) {
    scriptpeer_t peer;
    Session s("send_refuse", peer, [](connector_settings_t *d) { d->longmessage = 5; });
    testdriver_control.refuse_unit = 2;
    s.queue(make_qe("U2", std::string(400, 'a')));
    ASSERT_TRUE(s.ended("U2"));
    EXPECT_EQ(count_prefix("end " + s.nameno + " U2 3 0"), 1u);
    EXPECT_EQ(locked_size_opssent(s.cc), 0);
    EXPECT_TRUE(peer.lines().empty());  // unit 1 was queued, never written
}

TEST_F(Send, PeerClosingMidEntryRequeuesIt) {
    scriptpeer_t peer;
    peer.script("SUBMIT", {peer_action_t::CLOSE, 0, "", 0});
    Session s("send_close", peer, {});
    s.queue(make_qe("C1", "hello"));
    // Held once written: the retried entry stays queued instead of going
    // out again on a new connection.
    ASSERT_TRUE(peer.wait_lines(1, 3000));
    connector_setflags(s.c, 0, CONNECTOR_F0_HOLD);
    ASSERT_TRUE(test_wait([&] { return count_prefix("retryqe " + s.nameno + " C1") == 1; }, 3000));
    EXPECT_EQ(count_prefix("end " + s.nameno), 0u);
    EXPECT_TRUE(test_wait([&] { return s.queued() == 1; }, 1000));
}

// The total queue size counts an entry while a list holds it or an
// instance holds it to send, not once its first unit is written and it
// awaits its answer: no queue holds it then. One that waits behind a full
// window still counts; when the session ends without an answer, each is
// listed again and counts once.
TEST_F(Send, EntryAwaitingItsAnswerLeavesTheTotalQueueSize) {
    scriptpeer_t peer;
    peer.set_default({peer_action_t::SILENT, 0, "", 0});
    Session s("send_count", peer, [](connector_settings_t *d) {
        d->opsmaxoutstanding = 1;
        d->longmessage = 5;
    });
    connector_setflags(s.c, 0, CONNECTOR_F0_HOLD);
    const int before = connectors_queuedsize();
    s.queue(make_qe("Q1", std::string(300, 'a')));  // two units
    s.queue(make_qe("Q2", "two"));
    EXPECT_EQ(connectors_queuedsize() - before, 2);
    connector_clearflags(s.c, 0, CONNECTOR_F0_HOLD);
    cc_wakeup(s.cc, 0);
    ASSERT_TRUE(peer.wait_lines(1, 3000));
    // Q1's unit 1 awaits its answer, its unit 2 the window; Q2 is listed,
    // or taken and behind the window.
    EXPECT_EQ(connectors_queuedsize() - before, 1);
    connector_setflags(s.c, 0, CONNECTOR_F0_HOLD);  // the retried stay listed
    EXPECT_TRUE(test_stop_threads(s.c, 5000));
    EXPECT_EQ(s.queued(), 2);
    EXPECT_EQ(connectors_queuedsize() - before, 2);
    EXPECT_EQ(peer.lines().size(), 1u);
}

TEST_F(Send, DuplicateAnswerOnlyWarns) {
    scriptpeer_t peer;
    Session s("send_dup", peer, {});
    s.queue(make_qe("D1", "hello"));
    ASSERT_TRUE(s.ended("D1"));
    connectorthread_t *ct = connectorthread_create(s.cc, CT_READER);
    log_lines log;
    connector_handle_response(ct, 1, 0, 0, "X", 0, nullptr, false);
    std::string text = log.stop();
    EXPECT_NE(text.find("connector_handle_response: " + s.nameno +
                        " Could not find operation with trn 1, invalid trn or response "
                        "received too late\n"),
              std::string::npos);
    EXPECT_EQ(count_prefix("end " + s.nameno + " D1"), 1u);
    connectorthread_free(ct);
}

TEST_F(Send, WindowOfOneHoldsMessagesNotRepliesOrLogout) {
    scriptpeer_t peer;
    // Unit 1 is answered late; everything else at once.
    peer.script("SUBMIT", {peer_action_t::ANSWER, 0, "", 600});
    peer.script("PONG", {peer_action_t::SILENT, 0, "", 0});
    Session s("send_win", peer, [](connector_settings_t *d) {
        d->opsmaxoutstanding = 1;
        d->longmessage = 5;
    });
    s.queue(make_qe("A", std::string(300, 'a')));  // two units
    ASSERT_TRUE(peer.wait_lines(1, 2000));
    // While unit 2 waits for the window, the peer's keep-alive is answered,
    // a logout goes out, and a later message does not overtake unit 2.
    connectorthread_t *reader = connectorthread_create(s.cc, CT_READER);
    oppending_t *pong = oppending_create();
    vbuf_append(&pong->vbuf, "PONG 9\n");
    EXPECT_EQ(ct_add_pending(reader, pong), 0);
    // The peer reads serially and is still delaying unit 1's answer: watch
    // the reply list instead of its lines.
    ASSERT_TRUE(test_wait(
        [&] {
            mutex_lock(s.cc->pending_replies_lock);
            int n = pbuf_size(s.cc->pending_replies);
            mutex_unlock(s.cc->pending_replies_lock);
            return n == 0;
        },
        2000));
    connectorthread_t *writer = connectorthread_create(s.cc, CT_OUTGOING);
    ct_update(writer);
    EXPECT_EQ(testdriver_logout(writer), 0);
    QE *late = make_qe("B", "late");
    qepdu_t *pdu = qepdu_create();
    pdu->seqno = 1;
    pdu->qe = late;
    EXPECT_EQ(testdriver_send(writer, pdu), 0);  // queued behind unit 2
    ASSERT_TRUE(peer.wait_lines(5, 4000));
    auto lines = texts(peer);
    std::string all;
    for (auto &l : lines) all += l + "\n";
    SCOPED_TRACE(all);
    EXPECT_NE(lines[0].find(" A 1/2 "), std::string::npos);
    EXPECT_EQ(lines[1], "PONG 9");
    EXPECT_EQ(lines[2].rfind("LOGOUT", 0), 0u);
    EXPECT_NE(lines[3].find(" A 2/2 "), std::string::npos);
    EXPECT_NE(lines[4].find(" B 1/"), std::string::npos);
    // Unit 2 left only after unit 1's answer.
    auto got = peer.lines();
    EXPECT_GE(got[3].at - got[0].at, std::chrono::milliseconds(550));
    ASSERT_TRUE(s.ended("A"));
    ASSERT_TRUE(s.ended("B"));
    connectorthread_free(reader);
    connectorthread_free(writer);
}

std::mutex sleeps_m;
std::vector<int> sleeps_locks;  // sleeps_m
void record_sleep(connectorthread_t *, int) {
    std::lock_guard<std::mutex> g(sleeps_m);
    sleeps_locks.push_back(qe_locks_held());
}

TEST_F(Send, WriterNeverSleepsHoldingAnEntryLock) {
    scriptpeer_t peer;
    sleeps_locks.clear();
    connector_send_sleep_hook = record_sleep;
    Session s("send_sleep", peer, [](connector_settings_t *d) {
        d->msgdelay = 20;
        d->longmessage = 5;
    });
    s.queue(make_qe("Z", std::string(400, 'a')));
    ASSERT_TRUE(s.ended("Z"));
    // The last sleep may still be under way when the answer ends the entry.
    ASSERT_TRUE(test_wait(
        [] {
            std::lock_guard<std::mutex> g(sleeps_m);
            return sleeps_locks.size() == 3u;
        },
        1000));
    std::lock_guard<std::mutex> g(sleeps_m);
    for (int held : sleeps_locks) EXPECT_EQ(held, 0);
}

TEST_F(Send, ExpiryRetriesOnceAndDisconnects) {
    scriptpeer_t peer;
    peer.set_default({peer_action_t::SILENT, 0, "", 0});
    Session s("send_exp", peer, [](connector_settings_t *d) {
        d->opsentexpires = 1;
        d->opsmaxexpired = 0;
        d->longmessage = 5;
    });
    log_lines log;
    s.queue(make_qe("E3", std::string(400, 'a')));
    ASSERT_TRUE(peer.wait_lines(3, 3000));
    connector_setflags(s.c, 0, CONNECTOR_F0_HOLD);  // no new connection for the retried entry
    ASSERT_TRUE(test_wait([&] { return count_prefix("retryqe " + s.nameno + " E3") >= 1; }, 4000));
    ASSERT_TRUE(test_wait([&] { return cc_getreaderstate(s.cc) == ZUVTHREADSTATE_DEAD; }, 3000));
    std::string text = log.stop();
    EXPECT_EQ(count_prefix("retryqe " + s.nameno + " E3"), 1u);
    auto expired = svcjournal_find("expired " + s.nameno);
    EXPECT_GE(expired.size(), 1u);
    for (int trn = 1; trn <= 3; trn++) {
        std::string line = "connector_ccops_expired: " + s.nameno + " outstanding operation " +
                           std::to_string(trn) + " expired";
        size_t first = text.find(line);
        if (first != std::string::npos) {
            EXPECT_EQ(text.find(line, first + 1), std::string::npos);
        }
    }
    EXPECT_NE(text.find("will disconnect"), std::string::npos);
    EXPECT_EQ(count_prefix("end " + s.nameno), 0u);
    // A late answer touches nothing.
    connectorthread_t *ct = connectorthread_create(s.cc, CT_READER);
    connector_handle_response(ct, 1, 0, 0, "late", 0, nullptr, true);
    connectorthread_free(ct);
    EXPECT_EQ(count_prefix("end " + s.nameno), 0u);
    EXPECT_EQ(s.queued(), 1);
}

std::string hex_of(const std::string &text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : text) {
        out += digits[ch >> 4];
        out += digits[ch & 0xf];
    }
    return out;
}

// The text of each unit the peer read, in order.
std::vector<std::string> unit_texts(scriptpeer_t &peer) {
    std::vector<std::string> out;
    for (auto &l : peer.lines()) {
        if (l.text.rfind("SUBMIT ", 0) != 0) continue;
        size_t sp = l.text.rfind(' ');
        out.push_back(l.text.substr(sp + 1));
    }
    return out;
}

// Stand-ins for the character mapping and REGEXP_MESSAGE: only whether and
// in which order the send path applies them is under test here.
int mapping_dir = 0;
int upper_mapping(const mapping_t *, int direction, const vbuf_t *in, vbuf_t *out) {
    mapping_dir = direction;
    std::string t(vbuf_tostring(in), vbuf_length(in));
    for (char &ch : t)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    vbuf_append2(out, t.data(), static_cast<int>(t.size()));
    return vbuf_length(out);
}
int world_regexp(const sublist_t *, const char *text, vbuf_t *out) {
    std::string t = text;
    size_t at = t.find("WORLD");
    if (at == std::string::npos) return 0;
    t.replace(at, 5, "there");
    vbuf_append(out, t.c_str());
    return vbuf_length(out);
}
char fake_rule;  // a connector's mapping and expression: non-null, never read

TEST_F(Send, OutgoingTextTakesTheConnectorsRules) {
    const std::string quote = "\n\n--- Original message below ---\nwhat?";
    struct Case {
        const char *what;
        settings_fill_t fill;
        std::string text;
        const char *quoted;              // QUOTEDREPLY, or null
        std::vector<std::string> units;  // as the peer reads them
    } cases[] = {
        {"plain", {}, "hello world", nullptr, {"hello world"}},
        {"MAPPING and REGEXP_MESSAGE",
         [](connector_settings_t *d) {
             d->mapping = reinterpret_cast<mapping_t *>(&fake_rule);
             d->regexp_message = reinterpret_cast<regsub_t *>(&fake_rule);
         },
         "hello world",
         nullptr,
         {"HELLO there"}},
        {"QUOTEDREPLY", {}, "yes", "what?", {"yes" + quote}},
        {"QUOTEDREPLY with a separator",
         [](connector_settings_t *d) {
             qsp_option_add(&d->oh_default, QSP_KW_QUOTEDREPLY_SEPARATOR, "--");
         },
         "yes",
         "what?",
         {"yes\n\n--\nwhat?"}},
        // 150 septets fit one unit; as 8-bit data they need two of at most
        // 134 octets beside the concatenation header.
        {"150 septets", {}, std::string(150, 'a'), nullptr, {std::string(150, 'a')}},
        {"FORCE_CHARCODE 8BIT",
         [](connector_settings_t *d) { d->force_charcode = CHARCODE_8BIT; },
         std::string(150, 'a'),
         nullptr,
         {std::string(134, 'a'), std::string(16, 'a')}},
    };
    policy_overrides_t saved = policy_overrides;
    policy_overrides.mapping = upper_mapping;
    policy_overrides.sublist = world_regexp;
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        scriptpeer_t peer;
        {
            Session s("send_text" + std::to_string(n++), peer, [&k](connector_settings_t *d) {
                d->longmessage = 5;
                d->supported_output_encodings =
                    QSP_ENCODING_GSM_DEFAULT | QSP_ENCODING_UTF16 | QSP_ENCODING_LATIN1;
                if (k.fill) k.fill(d);
            });
            QE *qe = make_qe("O1", k.text);
            if (k.quoted != nullptr) qe_option_add(qe, QSP_KW_QUOTEDREPLY, k.quoted);
            s.queue(qe);
            ASSERT_TRUE(s.ended("O1"));
        }
        std::vector<std::string> want;
        for (const std::string &u : k.units) want.push_back(hex_of(u));
        EXPECT_EQ(unit_texts(peer), want);
    }
    policy_overrides = saved;
    EXPECT_EQ(mapping_dir, CONNUTIL_TYPE_OUT);
}

// Whatever a meter holds: the running minute and the past ones.
int meter_total(qstats_t *q) {
    mutex_lock(q->lock);
    int n = q->cur_ntrans;
    for (int v : q->ntrans) n += v;
    mutex_unlock(q->lock);
    return n;
}

TEST_F(Send, SentUnitsReachTheRateMeters) {
    scriptpeer_t peer;
    connector_t *in = test_connector("send_meter_in", CONNECTOR_TYPE_INCOMING, 1);
    int received = meter_total(in->qstats);
    // The peer refuses one unit: a failed entry went out all the same.
    peer.script("SUBMIT", {peer_action_t::ANSWER, 5, "", 0});
    Session s("send_meter", peer, [](connector_settings_t *d) { d->longmessage = 5; });
    // 50 entries of two units each.
    for (int i = 0; i < 50; i++) s.queue(make_qe("M" + std::to_string(i), std::string(200, 'a')));
    for (int i = 0; i < 50; i++) ASSERT_TRUE(s.ended("M" + std::to_string(i)));
    EXPECT_EQ(meter_total(s.c->qstats), 100);
    EXPECT_EQ(meter_total(s.cc->qstats), 100);
    EXPECT_EQ(meter_total(in->qstats), received);
}

// A driver whose units get no answer: each is finished once written.
int noreply_send(connectorthread_t *ct, qepdu_t *pdu) {
    oppending_t *op = oppending_create();
    op->flags = OPPENDING_UNIT | OPPENDING_FINISH | OPPENDING_ACTIVITY;
    op->trn = cc_trninc(ct->cc);
    op->qepdu = pdu;
    vbuf_append(&op->vbuf, ("NOTE " + std::to_string(pdu->seqno) + "\n").c_str());
    return ct_add_pending(ct, op);
}

TEST_F(Send, UnitsWithoutAnswerEndTheEntryOnceWritten) {
    scriptpeer_t peer;
    peer.set_default({peer_action_t::SILENT, 0, "", 0});
    Session s("send_noreply", peer, [](connector_settings_t *d) {
        d->longmessage = 5;
        d->hooks.func_send = noreply_send;
    });
    s.queue(make_qe("F3", std::string(400, 'a')));
    ASSERT_TRUE(s.ended("F3"));
    // Ended as sent (route log, report decision, charge), after all three.
    EXPECT_EQ(count_prefix("end " + s.nameno + " F3 1 0"), 1u);
    EXPECT_EQ(count_prefix("charge " + s.nameno + " F3 1"), 1u);
    EXPECT_TRUE(peer.wait_lines(3, 1000));
    EXPECT_EQ(locked_size_opssent(s.cc), 0);
}

// A refresh drops the section of a connector while one of its messages is
// written and unanswered. The session is not cut with it out: it awaits the
// answer, which still ends the message as sent on that session, and the
// instance ends once it unbound; nothing goes elsewhere. Unanswered when
// the instance ends, the message goes where a reroute of the queue sends
// it (the failover target, else the orphan queue), not back into the
// removed connector's queue.
TEST_F(Send, RemovedConnectorAwaitsItsUnansweredMessage) {
    orphans_init();
    orphans_setmaxsize(10000);
    for (int round = 0; round < 3; round++) {
        const bool answered = round == 0;
        const bool failover = round == 1;
        SCOPED_TRACE(round);
        const std::string n = std::to_string(round);
        connector_t *fo = test_connector("send_rm_fo" + n, OUT, 0);
        scriptpeer_t peer;
        if (answered)
            peer.set_default({peer_action_t::ANSWER, 0, "", 1500});
        else
            peer.set_default({peer_action_t::SILENT, 0, "", 0});
        const std::string id = "RM" + n;
        auto logouts = [&] {
            size_t k = 0;
            for (const std::string &t : texts(peer)) k += t.rfind("LOGOUT", 0) == 0 ? 1 : 0;
            return k;
        };
        std::string nameno;
        connector_t *removed = nullptr;
        {
            Session s("send_rm" + n, peer, [&](connector_settings_t *d) {
                if (failover) d->failover_all = xstrdup(fo->name);
            });
            nameno = s.nameno;
            removed = s.c;
            s.queue(make_qe(id, "hello"));
            ASSERT_TRUE(peer.wait_lines(1, 3000));
            // The refresh: the threads parked, the section gone, its queue
            // rerouted.
            ASSERT_TRUE(test_pause(s.c, 3000));
            test_remove(s.c);
            connector_reroute_if_gone(s.c);
            test_resume(s.c);
            connector_wakeup(s.c, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (answered) {
                // Matched on the removed connector's session, which then
                // logs out and ends.
                EXPECT_TRUE(s.ended(id));
                EXPECT_EQ(count_prefix("end " + nameno + " " + id + " 1 0"), 1u);
                EXPECT_TRUE(test_wait([&] { return test_current_instances(s.c) == 0; }, 5000));
                EXPECT_EQ(logouts(), 1u);
            } else {
                // Still bound, awaiting the answer.
                EXPECT_TRUE(connector_isconnected(s.cc));
                EXPECT_EQ(test_current_instances(s.c), 1);
                EXPECT_EQ(logouts(), 0u);
            }
        }  // the instance's end
        EXPECT_EQ(list_size(connector_getqueue_for(removed, 1, nullptr, nullptr)), 0);
        list_t *fol = connector_getqueue_for(fo, 1, nullptr, nullptr);
        if (answered) {
            EXPECT_EQ(list_size(fol), 0);
            EXPECT_EQ(orphans_count(), 0);
            continue;
        }
        EXPECT_EQ(count_prefix("end " + nameno), 0u);
        QE *found = nullptr;
        if (failover) {
            EXPECT_EQ(orphans_count(), 0);
            found = static_cast<QE *>(list_extractfirst(fol));
        } else {
            EXPECT_EQ(list_size(fol), 0);
            found = orphans_extract([](QE *, void *) { return 1; }, nullptr);
        }
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(std::string(qe_id_s(found)), id);
        EXPECT_EQ(found->tries, 1);  // it was written: that attempt counts
        qe_free2(found, 0);
    }
    orphans_flush(0);
}

// A unit that could not be written because the session is down (the peer
// closed while it waited for window room) did not fail: its entry goes back
// to the queue with no try counted. An entry with a unit written and left
// unanswered is retried, as the flush after a disconnect does.
TEST_F(Send, UnitNotWrittenBecauseTheSessionIsDownCountsNoTry) {
    struct Case {
        const char *what;
        bool singleshot;
        bool peer_closed;     // else the session is no longer connected
        bool unit_1_written;  // unit 1 awaits its answer, unit 2 waits
        int tries;            // after the window opens
    } cases[] = {
        {"not connected", false, false, false, 0},
        {"not connected, singleshot", true, false, false, 0},
        {"peer closed", false, true, false, 0},
        {"peer closed, singleshot", true, true, false, 0},
        {"one unit written", false, false, true, 1},
    };
    int no = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        connector_t *c =
            test_connector("send_down" + std::to_string(++no), OUT, 0, [](connector_settings_t *d) {
                d->opsmaxoutstanding = 1;
                d->qemaxtries = 3;
            });
        connectorchild_t *cc = connector_createchild(c);
        int sv[2] = {-1, -1};
        if (k.peer_closed) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            connector_arm_connection(cc, sv[0]);
            close(sv[1]);
            cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);
            cc_setstate(cc, ZUVTHREADSTATE_BOUND);
        }
        QE *qe = make_qe("DN" + std::to_string(no), "hello");
        if (k.singleshot) qe_option_replaceint(qe, QSP_KW_MESSAGEMODE, 2);
        qe_option_replaceint(qe, QSP_KW_PDUSEQMAX, k.unit_1_written ? 2 : 1);
        if (k.unit_1_written) {
            qepdu_t *first = qepdu_create();
            first->qe = qe;
            first->seqno = 1;
            opsent_add(cc, 0, 7, 30, 1, first);
        }
        oppending_t *op = oppending_create();
        op->flags = OPPENDING_UNIT | OPPENDING_RESPONSE | OPPENDING_ACTIVITY;
        op->trn = 8;
        op->qepdu = qepdu_create();
        op->qepdu->qe = qe;
        op->qepdu->seqno = k.unit_1_written ? 2 : 1;
        vbuf_append(&op->vbuf, "SUBMIT 8\n");
        mutex_lock(cc->pending_messages_lock);
        pbuf_append(cc->pending_messages, op);
        mutex_unlock(cc->pending_messages_lock);
        connectorthread_t *ct = connectorthread_create(cc, CT_OUTGOING);
        ct_update(ct);
        int close_afterwards = 0;
        // Drained as the writer does once the window has room.
        connector_send_pendings(ct, cc->pending_messages, cc->pending_messages_lock,
                                &close_afterwards, nullptr, 1);
        connectorthread_free(ct);
        EXPECT_EQ(count_prefix("end " + std::string(cc->nameno)), 0u);
        EXPECT_EQ(locked_size_opssent(cc), 0);
        list_t *l = connector_getqueue_for(c, 1, nullptr, nullptr);
        ASSERT_EQ(list_size(l), 1);
        QE *back = static_cast<QE *>(list_extractfirst(l));
        EXPECT_EQ(back, qe);
        EXPECT_EQ(back->tries, k.tries);
        qe_free2(back, 0);
        if (k.peer_closed) connector_disconnect(cc);
    }
}

// A session that is to end gives back what it listed behind its window and
// has not begun: an entry of which no unit went out goes back to the queue
// untried, all its units together; one with a unit out, or answered, keeps
// its other units listed, for they follow what the peer has already.
TEST_F(Send, UnwrittenEntriesGoBackWholeAndBegunOnesStayListed) {
    connector_t *c = test_connector("send_giveback", OUT, 0, [](connector_settings_t *d) {
        d->opsmaxoutstanding = 1;
        d->qemaxtries = 3;
    });
    connectorchild_t *cc = connector_createchild(c);
    int trn = 0;
    auto list_unit = [&](QE *qe, int seqno) {
        oppending_t *op = oppending_create();
        op->flags = OPPENDING_UNIT | OPPENDING_RESPONSE | OPPENDING_ACTIVITY;
        op->trn = ++trn;
        op->qepdu = qepdu_create();
        op->qepdu->qe = qe;
        op->qepdu->seqno = seqno;
        vbuf_append(&op->vbuf, "SUBMIT\n");
        mutex_lock(cc->pending_messages_lock);
        pbuf_append(cc->pending_messages, op);
        mutex_unlock(cc->pending_messages_lock);
    };
    QE *unwritten = make_qe("GB1", "hello");
    QE *out = make_qe("GB2", "hello");
    QE *answered = make_qe("GB3", "hello");
    for (QE *qe : {unwritten, out, answered}) qe_option_replaceint(qe, QSP_KW_PDUSEQMAX, 2);
    qepdu_t *first = qepdu_create();
    first->qe = out;
    first->seqno = 1;
    opsent_add(cc, 0, ++trn, 30, 1, first);
    answered->npdusacked = 1;
    list_unit(unwritten, 1);
    list_unit(out, 2);
    list_unit(unwritten, 2);
    list_unit(answered, 2);

    EXPECT_EQ(cc_giveback_unwritten(cc), 1);
    EXPECT_EQ(count_prefix("end " + std::string(cc->nameno)), 0u);
    std::vector<QE *> listed;
    mutex_lock(cc->pending_messages_lock);
    for (int i = 0; i < pbuf_size(cc->pending_messages); i++)
        listed.push_back(
            static_cast<oppending_t *>(pbuf_getat(cc->pending_messages, i))->qepdu->qe);
    mutex_unlock(cc->pending_messages_lock);
    EXPECT_EQ(listed, (std::vector<QE *>{out, answered}));
    EXPECT_EQ(locked_size_opssent(cc), 1);
    list_t *l = connector_getqueue_for(c, 1, nullptr, nullptr);
    ASSERT_EQ(list_size(l), 1);
    QE *back = static_cast<QE *>(list_extractfirst(l));
    EXPECT_EQ(back, unwritten);
    EXPECT_EQ(back->tries, 0);
    qe_free2(back, 0);
    // Nothing left to give back.
    EXPECT_EQ(cc_giveback_unwritten(cc), 0);
    for (QE *qe : {out, answered}) {
        cc_withdraw_qe(cc, qe);
        qe_free2(qe, 0);
    }
}

// A partner's log-out flushes an instance's records from the partner's
// thread while the instance's writer is writing: a record taken the moment
// it was made is the flusher's, with its entry (the writer read it after
// making it public: a use after free, seen as a data race under
// ThreadSanitizer). Every entry ends up in the queue exactly once.
TEST_F(Send, FlushOnAnotherThreadTakesRecordsTheWriterJustMade) {
    connector_t *c = test_connector("send_flush_race", OUT, 0, [](connector_settings_t *d) {
        d->opsmaxoutstanding = 100000;
        d->qemaxtries = 100;
    });
    connectorchild_t *cc = connector_createchild(c);
    int sv[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    connector_arm_connection(cc, sv[0]);
    cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);
    cc_setstate(cc, ZUVTHREADSTATE_BOUND);
    std::thread drain([fd = sv[1]] {
        char buf[4096];
        while (read(fd, buf, sizeof buf) > 0) {
        }
    });
    constexpr int N = 2000;
    std::vector<QE *> entries;
    for (int i = 0; i < N; i++) entries.push_back(make_qe("FR" + std::to_string(i), "hello"));
    std::atomic<bool> writing{true};
    std::thread flusher([&] {
        while (writing.load()) connector_ccops_flush(cc);
    });
    connectorthread_t *ct = connectorthread_create(cc, CT_OUTGOING);
    ct_update(ct);
    for (int i = 0; i < N; i++) {
        oppending_t *op = oppending_create();
        op->flags = OPPENDING_UNIT | OPPENDING_RESPONSE | OPPENDING_ACTIVITY;
        op->trn = i + 1;
        op->qepdu = qepdu_create();
        op->qepdu->qe = entries[static_cast<size_t>(i)];
        op->qepdu->seqno = 1;
        vbuf_append(&op->vbuf, "SUBMIT\n");
        EXPECT_EQ(ct_add_pending(ct, op), 0);
    }
    writing = false;
    flusher.join();
    connectorthread_free(ct);
    connector_ccops_flush(cc);
    EXPECT_EQ(locked_size_opssent(cc), 0);
    connector_disconnect(cc);
    drain.join();
    close(sv[1]);
    EXPECT_EQ(count_prefix("end " + std::string(cc->nameno)), 0u);
    list_t *l = connector_getqueue_for(c, 1, nullptr, nullptr);
    ASSERT_EQ(list_size(l), N);
    while (QE *back = static_cast<QE *>(list_extractfirst(l))) {
        EXPECT_EQ(back->tries, 1) << qe_id_s(back);
        qe_free2(back, 0);
    }
}

// An entry whose units the sender hands over while the session goes down
// goes back to the queue instead of being reported as a failed send.
TEST_F(Send, EntrySentOnADownSessionGoesBackUntried) {
    connector_t *c = test_connector("send_down_entry", OUT, 0);
    connectorchild_t *cc = connector_createchild(c);
    connectorthread_t *ct = connectorthread_create(cc, CT_OUTGOING);
    ct_update(ct);
    QE *qe = make_qe("DE1", "hello");
    qe_option_replaceint(qe, QSP_KW_MESSAGEMODE, 2);
    int event = CONNECTOR_EVENT_SEND;
    EXPECT_EQ(connector_send(ct, qe, &event, nullptr), 0);
    connectorthread_free(ct);
    EXPECT_EQ(count_prefix("end " + std::string(cc->nameno)), 0u);
    list_t *l = connector_getqueue_for(c, 1, nullptr, nullptr);
    ASSERT_EQ(list_size(l), 1);
    QE *back = static_cast<QE *>(list_extractfirst(l));
    ASSERT_EQ(back, qe);
    EXPECT_EQ(back->tries, 0);
    EXPECT_EQ(locked_size_opssent(cc), 0);
    qe_free2(back, 0);
}

// An adaptive window is made by the reader at the first answer after
// WINDOWSIZE became "auto" (a refresh) while the writer sizes the window for
// the next message (a data race under ThreadSanitizer when its pointer was
// read without its lock). Each round starts without a window, as a session
// begun before the refresh does.
TEST_F(Send, AdaptiveWindowMadeByTheReaderWhileTheWriterSends) {
    scriptpeer_t peer;
    Session s("send_ws_live", peer, [](connector_settings_t *d) { d->opsmaxoutstanding = 1; });
    connector_setflags(s.c, 1, CONNECTOR_F1_WINDOW_AUTO);
    for (int round = 0; round < 10; round++) {
        cc_windowsize_init(s.cc, 0);
        for (int i = 0; i < 3; i++) s.queue(make_qe("WS" + std::to_string(round * 3 + i), "x"));
        for (int i = 0; i < 3; i++)
            ASSERT_TRUE(s.ended("WS" + std::to_string(round * 3 + i))) << round << " " << i;
        mutex_lock(s.cc->threadlock);
        ASSERT_NE(s.cc->wsinfo, nullptr);
        EXPECT_EQ(s.cc->wsinfo->ws, 1);  // no period has passed
        mutex_unlock(s.cc->threadlock);
    }
}

}  // namespace

// Answers waiting together go out in one write, in their order, up to the
// count asked for; anything that needs handling of its own (here a unit
// that awaits its response) goes out alone after them, and what follows it
// forms the next batch. A write that fails ends the session and frees them.
TEST_F(Send, WaitingAnswersGoOutTogetherInOrder) {
    struct Case {
        const char *what;
        int maxcount;
        bool peer_closed;
        const char *received;  // what the peer reads
        int left;              // still listed afterwards
    } cases[] = {
        {"all", -1, false, "A1\nA2\nA3\nSUBMIT 9\nA4\nA5\n", 0},
        {"four of them", 4, false, "A1\nA2\nA3\nSUBMIT 9\n", 2},
        {"two of them", 2, false, "A1\nA2\n", 4},
        {"peer gone", -1, true, "", 6},
    };
    int no = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        connector_t *c = test_connector("send_batch" + std::to_string(++no), OUT, 0);
        connectorchild_t *cc = connector_createchild(c);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        connector_arm_connection(cc, sv[0]);
        cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);
        cc_setstate(cc, ZUVTHREADSTATE_BOUND);
        if (k.peer_closed) close(sv[1]);
        auto add = [&](const std::string &text, bool awaits) {
            oppending_t *op = oppending_create();
            op->flags = OPPENDING_ACTIVITY;
            if (awaits) {
                op->flags |= OPPENDING_RESPONSE;
                op->trn = 9;
            }
            vbuf_append(&op->vbuf, (text + "\n").c_str());
            mutex_lock(cc->pending_replies_lock);
            pbuf_append(cc->pending_replies, op);
            mutex_unlock(cc->pending_replies_lock);
        };
        for (const char *a : {"A1", "A2", "A3"}) add(a, false);
        add("SUBMIT 9", true);
        for (const char *a : {"A4", "A5"}) add(a, false);
        connectorthread_t *ct = connectorthread_create(cc, CT_OUTGOING);
        ct_update(ct);
        int close_afterwards = 0, activity = 0;
        int left = connector_send_pendings(ct, cc->pending_replies, cc->pending_replies_lock,
                                           &close_afterwards, &activity, k.maxcount);
        connectorthread_free(ct);
        if (k.peer_closed) {
            EXPECT_EQ(close_afterwards, 1);
            EXPECT_NE(cc_getflags(cc) & CC_END_READER, 0);
            // The rest stays listed for the disconnect's flush.
            EXPECT_EQ(left, 3);
        } else {
            EXPECT_EQ(left, k.left);
            EXPECT_EQ(close_afterwards, 0);
            EXPECT_EQ(activity, 1);
            std::string got;
            char buf[256];
            while (got.size() < strlen(k.received)) {
                ssize_t r = read(sv[1], buf, sizeof buf);
                if (r <= 0) break;
                got.append(buf, static_cast<size_t>(r));
            }
            EXPECT_EQ(got, k.received);
            close(sv[1]);
        }
        connector_disconnect(cc);
        mutex_lock(cc->pending_replies_lock);
        pbuf_clear(cc->pending_replies);
        mutex_unlock(cc->pending_replies_lock);
    }
}

// An answer on its way out is still due until it is written: taken off the
// writer's list but blocked in the write (a peer that stops reading), or
// taken out of the reader's hold and not yet on that list. A reader that
// saw none due there would end the session (after a client's unbind) and
// the answer would never leave.
TEST_F(Send, AnswersOnTheirWayOutStillCountAsDue) {
    connector_t *c = test_connector("send_due", OUT, 0);
    connectorchild_t *cc = connector_createchild(c);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The peer reads nothing: fill the connection until a write would wait.
    std::string fill(4096, 'x');
    size_t filled = 0;
    for (;;) {
        ssize_t r = send(sv[0], fill.data(), fill.size(), MSG_DONTWAIT);
        if (r <= 0) break;
        filled += static_cast<size_t>(r);
    }
    connector_arm_connection(cc, sv[0]);
    cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);
    cc_setstate(cc, ZUVTHREADSTATE_BOUND);

    // Handed on from the hold: due while its write callback runs.
    answer_hold_t *hold = answer_hold_create(cc);
    answer_slot_t *slot = answer_hold_slot(hold);
    static int seen_in_handover;
    seen_in_handover = -1;
    static answer_hold_t *the_hold;
    the_hold = hold;
    auto *op = oppending_create();
    op->flags = OPPENDING_ACTIVITY;
    vbuf_append(&op->vbuf, "UNBIND_RESP\n");
    answer_hold_answer(slot, op, [](connectorchild_t *to, void *answer, int) {
        seen_in_handover = answer_hold_size(the_hold);
        cc_add_pending(to, static_cast<oppending_t *>(answer), CSM_EVENT_DATA_TO_SEND);
    });
    EXPECT_EQ(seen_in_handover, 1);
    EXPECT_EQ(answer_hold_size(hold), 0);
    EXPECT_EQ(cc_pending_replies(cc), 1);

    // Taken by the writer, whose write waits for the peer.
    std::thread writer([&] {
        connectorthread_t *ct = connectorthread_create(cc, CT_OUTGOING);
        ct_update(ct);
        int close_afterwards = 0, activity = 0;
        connector_send_pendings(ct, cc->pending_replies, cc->pending_replies_lock,
                                &close_afterwards, &activity, -1);
        connectorthread_free(ct);
    });
    ASSERT_TRUE(test_wait(
        [&] {
            mutex_lock(cc->pending_replies_lock);
            int listed = pbuf_size(cc->pending_replies);
            mutex_unlock(cc->pending_replies_lock);
            return listed == 0;
        },
        3000));
    EXPECT_EQ(cc_pending_replies(cc), 1);
    // The peer reads again: the answer leaves and is no longer due.
    std::string got;
    char buf[8192];
    while (got.size() < filled + strlen("UNBIND_RESP\n")) {
        ssize_t r = read(sv[1], buf, sizeof buf);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    writer.join();
    EXPECT_EQ(got.substr(filled), "UNBIND_RESP\n");
    EXPECT_EQ(cc_pending_replies(cc), 0);
    answer_hold_free(hold);
    close(sv[1]);
    connector_disconnect(cc);
}

// Messages listed together (the units of the entries a serving instance
// took at one wake-up) go out in one write, in their order, each recorded
// before the bytes leave. When they cannot be written, every entry goes back
// to the queue once, however many of its units the batch held, and untried.
TEST_F(Send, ListedMessagesGoOutInOneWriteOrComeBackOnceEach) {
    struct Case {
        const char *what;
        bool connected;
        bool peer_closed;
    } cases[] = {
        {"written", true, false},
        {"peer gone", true, true},
        {"not connected", false, false},
    };
    int no = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        connector_t *c = test_connector("send_units" + std::to_string(++no), OUT, 0);
        connectorchild_t *cc = connector_createchild(c);
        // Records, not a stream: one read shows what one write carried.
        int sv[2] = {-1, -1};
        if (k.connected) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
            connector_arm_connection(cc, sv[0]);
            cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);
            cc_setstate(cc, ZUVTHREADSTATE_BOUND);
            if (k.peer_closed) close(sv[1]);
        }
        // G1 has two units; G2 and G3 one each.
        const std::string id = std::to_string(no);
        QE *entries[] = {make_qe("G1-" + id, "a"), make_qe("G2-" + id, "b"),
                         make_qe("G3-" + id, "c")};
        int trn = 0;
        auto add = [&](QE *qe, int seqno) {
            oppending_t *op = oppending_create();
            op->flags = OPPENDING_UNIT | OPPENDING_RESPONSE | OPPENDING_ACTIVITY;
            op->trn = ++trn;
            op->qepdu = qepdu_create();
            op->qepdu->qe = qe;
            op->qepdu->seqno = seqno;
            vbuf_append(&op->vbuf, ("SUBMIT " + std::to_string(trn) + "\n").c_str());
            mutex_lock(cc->pending_messages_lock);
            pbuf_append(cc->pending_messages, op);
            mutex_unlock(cc->pending_messages_lock);
        };
        qe_option_replaceint(entries[0], QSP_KW_PDUSEQMAX, 2);
        add(entries[0], 1);
        add(entries[0], 2);
        add(entries[1], 1);
        add(entries[2], 1);
        connectorthread_t *ct = connectorthread_create(cc, CT_OUTGOING);
        ct_update(ct);
        int close_afterwards = 0;
        int left = connector_send_pendings(ct, cc->pending_messages, cc->pending_messages_lock,
                                           &close_afterwards, nullptr, 4);
        connectorthread_free(ct);
        EXPECT_EQ(left, 0);
        list_t *queue = connector_getqueue_for(c, 1, nullptr, nullptr);
        if (k.connected && !k.peer_closed) {
            char buf[256];
            ssize_t r = read(sv[1], buf, sizeof buf);
            ASSERT_GT(r, 0);
            EXPECT_EQ(std::string(buf, static_cast<size_t>(r)),
                      "SUBMIT 1\nSUBMIT 2\nSUBMIT 3\nSUBMIT 4\n");
            EXPECT_EQ(close_afterwards, 0);
            mutex_lock(cc->opssent_lock);
            ASSERT_EQ(pbuf_size(cc->opssent), 4);
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(static_cast<opsent_t *>(pbuf_getat(cc->opssent, i))->trn, i + 1);
            mutex_unlock(cc->opssent_lock);
            EXPECT_EQ(list_size(queue), 0);
            close(sv[1]);
            // The disconnect gives the unanswered entries back.
            connector_disconnect(cc);
        } else {
            EXPECT_EQ(close_afterwards, k.peer_closed ? 1 : 0);
            EXPECT_EQ(locked_size_opssent(cc), 0);
            EXPECT_EQ(count_prefix("end " + std::string(cc->nameno)), 0u);
            ASSERT_EQ(list_size(queue), 3);
            for (QE *qe : entries) EXPECT_EQ(qe->tries, 0) << qe_id_s(qe);
            if (k.peer_closed) connector_disconnect(cc);
        }
        ASSERT_EQ(list_size(queue), 3);
        while (QE *qe = static_cast<QE *>(list_extractfirst(queue))) qe_free2(qe, 0);
    }
}

// A serving instance takes the entries ready at its wake-up together, but
// never more than its window has room for: the rest stay in the queue for
// any instance, and what it takes goes out in the queue's order.
TEST_F(Send, ReadyEntriesTakenTogetherWithinTheWindowInOrder) {
    scriptpeer_t peer;
    peer.set_default({peer_action_t::SILENT, 0, "", 0});
    Session s("send_gather", peer, [](connector_settings_t *d) {
        d->opsmaxoutstanding = 5;  // both, as WINDOWSIZE sets them
        d->opsmaxpending = 5;
    });
    list_t *queue = connector_getqueue_for(s.c, 1, nullptr, nullptr);
    for (int i = 1; i <= 12; i++) list_insert(queue, make_qe("R" + std::to_string(i), "x"));
    cc_wakeup(s.cc, 0);
    ASSERT_TRUE(peer.wait_lines(5, 3000));
    usleep(300 * 1000);  // nothing beyond the window follows
    auto lines = texts(peer);
    ASSERT_EQ(lines.size(), 5u);
    for (int i = 0; i < 5; i++)
        EXPECT_NE(lines[i].find(" R" + std::to_string(i + 1) + " "), std::string::npos) << lines[i];
    EXPECT_EQ(s.queued(), 7);
    EXPECT_EQ(locked_size_opssent(s.cc), 5);
}
