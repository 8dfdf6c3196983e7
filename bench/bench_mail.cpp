// Outgoing mail: Punycode of a 63-character label both ways (target under
// 1 us each), and a 160-character text message with 15 options composed
// into its DATA form (header, quoted-printable body, wire form; target
// under 5 us). Incoming mail: a 30 KB mail read and parsed by the SMTP
// server from MAIL FROM to its final reply, over a socket pair on one
// connection (target under 1 ms; the intake has no route, so each mail is
// refused after it has been built).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "conntest.h"
#include "core/load/connload.h"
#include "core/queue/qeutil.h"
#include "foundation/punycode.h"
#include "foundation/strutil.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "smtp/client.h"
#include "smtp/compose.h"
#include "smtp/server.h"
#include "core/send/connector_connect.h"

namespace {

std::vector<punycode_uint> label63() {
    std::vector<punycode_uint> cps;
    // Every third code point is outside ASCII, 21 of 63, so the coder has both literal characters
    // and encoded insertions to handle.
    for (int i = 0; i < 63; i++) cps.push_back(i % 3 == 0 ? 0xFC : 'a' + i % 26);
    return cps;
}

void BM_PunycodeEncode63(benchmark::State &state) {
    const auto cps = label63();
    char out[256];
    for (auto _ : state) {
        // Goes in as the room in out and comes back as the length written, so it is set again each
        // round.
        punycode_uint n = sizeof out;
        punycode_encode(static_cast<punycode_uint>(cps.size()), cps.data(), nullptr, &n, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_PunycodeEncode63);

void BM_PunycodeDecode63(benchmark::State &state) {
    const auto cps = label63();
    char enc[256];
    punycode_uint m = sizeof enc;
    // Encoded once outside the timing; m then holds the encoded length that every decode reads.
    punycode_encode(static_cast<punycode_uint>(cps.size()), cps.data(), nullptr, &m, enc);
    punycode_uint out[256];
    for (auto _ : state) {
        punycode_uint n = 256;
        punycode_decode(m, enc, &n, out, nullptr);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_PunycodeDecode63);

void BM_ComposeTextMail(benchmark::State &state) {
    qsp_init_options();
    connector_t *c =
        test_connector("bench_mail", CONNECTOR_TYPE_OUTGOING, 0, [](connector_settings_t *d) {
            d->protocol = CONNPROTO_SMTP;
            // Cleared before smtp_install, because clearing afterwards would erase any hooks it
            // had set.
            d->hooks = connector_hooks_t{};
            qsp_option_replace(&d->oh_default, QSP_KW_DOMAIN, "gw.example");
            smtp_install(d);
        });
    connectorchild_t *cc = connectorchild_create(c, 0);
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, "123456789");
    qe_option_add(qe, QSP_KW_SOURCEADDR, "491701234567");
    qe_option_add(qe, QSP_KW_DESTADDR, "bob@example.com");
    std::string text;
    // Lower-case letters only, so quoted-printable has nothing to escape in the body.
    for (int i = 0; i < 160; i++) text += static_cast<char>('a' + i % 26);
    const int keys[] = {QSP_KW_BILLINGID,    QSP_KW_DLRPID,      QSP_KW_SUBJECT,
                        QSP_KW_PRIORITY,     QSP_KW_DCS,         QSP_KW_MSGCLASS,
                        QSP_KW_AUTHTON,      QSP_KW_AUTHNPI,     QSP_KW_DESTPORT,
                        QSP_KW_CONCATSMSREF, QSP_KW_SERVICETYPE, QSP_KW_SYSTEMTYPE,
                        QSP_KW_TARIFFCLASS,  QSP_KW_REPLYPATH,   QSP_KW_KEYWORD};
    for (int k : keys) qe_option_add(qe, k, k == QSP_KW_SUBJECT ? "Grüße" : "42");
    vbuf_t mail, wire;
    vbuf_init0(&mail);
    vbuf_init0(&wire);
    for (auto _ : state) {
        // Empties both buffers by cutting them at their start; otherwise each round would append
        // to the previous mail.
        vbuf_truncateat(&mail, mail.ptr);
        vbuf_truncateat(&wire, wire.ptr);
        smtp_genheader(&mail, cc, qe, "491701234567@gw.example", "bob@example.com", "Grüße", 3, 1,
                       nullptr);
        xtoqp(text.data(), static_cast<int>(text.size()), &mail);
        // Works on header and body together, so it must follow both steps that append to mail.
        smtp_wireform(vbuf_tostring(&mail), vbuf_length(&mail), &wire);
        benchmark::DoNotOptimize(wire.ptr);
    }
    vbuf_freeptr(&mail);
    vbuf_freeptr(&wire);
    qe_free(qe);
    connectorchild_destroy(cc);
}
BENCHMARK(BM_ComposeTextMail);

// Takes one whole reply (its last line has a blank after the code) off the
// front of *buf, reading more as needed; replies to pipelined commands may
// arrive in one read.
bool read_reply(int fd, std::string *buf) {
    char b[512];
    for (;;) {
        // Scans from the front again after each read, since nothing is removed until the reply is
        // whole. With "250-a" and "250 b", each ended by CR LF, the first line is passed over, the
        // second matches, and 14 bytes are erased.
        size_t start = 0;
        for (;;) {
            size_t eol = buf->find("\r\n", start);
            if (eol == std::string::npos) break;
            // The length test keeps the look at the fourth character inside this line.
            if (eol - start >= 4 && (*buf)[start + 3] == ' ') {
                buf->erase(0, eol + 2);
                return true;
            }
            start = eol + 2;
        }
        ssize_t n = read(fd, b, sizeof b);
        if (n <= 0) return false;
        buf->append(b, static_cast<size_t>(n));
    }
}

void BM_SmtpServerData30K(benchmark::State &state) {
    qsp_init_options();
    connector_t *c =
        test_connector("bench_smtpd", CONNECTOR_TYPE_INCOMING, 1, [](connector_settings_t *d) {
            d->protocol = CONNPROTO_SMTP;
            d->hooks = connector_hooks_t{};
            // Leaves room for the mail of about 30 KB built below.
            d->maxmessagelength = 64 * 1024;
            d->route = vbuf_createbuf("nosuchroute");
            smtp_server_install(d);
        });
    connectorchild_t *cc = connectorchild_create(c, 0);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    // The connection child gets sv[0]; this function keeps sv[1] as the client's end and closes
    // only that one.
    connector_arm_connection(cc, sv[0]);
    cc_setstate(cc, ZUVTHREADSTATE_CONNECTED);
    // The server runs on its own thread because client and server wait for each other's bytes. It
    // serves a single session, which lasts for all timed rounds.
    std::thread server([cc] {
        connectorthread_t *ct = connectorthread_create(cc, 0);
        ct_update(ct);
        smtp_server(ct);
        connector_disconnect(cc);
        connectorthread_free(ct);
    });
    // Each line adds 78 bytes to the 17 of the header, so 394 lines are needed; with the final dot
    // line the body has 30752 bytes. No text line starts with a dot, so none needs doubling.
    std::string body = "Subject: load\r\n\r\n";
    while (body.size() < 30 * 1024) {
        for (int i = 0; i < 76; i++) body += static_cast<char>('a' + i % 26);
        body += "\r\n";
    }
    body += ".\r\n";
    const std::string mail =
        "MAIL FROM:<4911111>\r\nRCPT TO:<4912345>\r\nDATA\r\n";
    std::string reply;
    // Left unread, the greeting would be taken for the reply to EHLO and every later reply would
    // be off by one.
    read_reply(sv[1], &reply);  // greeting
    auto send_all = [&](const std::string &bytes) {
        // A write may take only part of the data, so it goes on from the offset reached.
        for (size_t off = 0; off < bytes.size();) {
            ssize_t n = write(sv[1], bytes.data() + off, bytes.size() - off);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    };
    send_all("EHLO bench\r\n");
    read_reply(sv[1], &reply);
    for (auto _ : state) {
        send_all(mail);
        // One reply for each of the three commands sent together; the body has to wait for the one
        // to DATA.
        for (int i = 0; i < 3; i++) read_reply(sv[1], &reply);
        send_all(body);
        if (!read_reply(sv[1], &reply)) {
            state.SkipWithError("the server ended the session");
            break;
        }
    }
    send_all("QUIT\r\n");
    // The end of input follows QUIT, and sv[1] stays open for reading until the server thread has
    // finished with the connection.
    shutdown(sv[1], SHUT_WR);
    server.join();
    close(sv[1]);
    // Only after the join, since the server thread uses cc to its end.
    connectorchild_destroy(cc);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(body.size()));
}
// Real time, because the parsing happens on the server thread and is missing from this thread's
// CPU time.
BENCHMARK(BM_SmtpServerData30K)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
