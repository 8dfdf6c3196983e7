// smpp-load: the native SMPP relay load driver. Clients bind to vornd's
// incoming SMPP connector and submit as fast as their windows allow (or at a
// set rate), each bind on a thread of its own; a sink of the same program
// stands in for the SMS centre of the outgoing connector. PDUs are built and
// read with the gateway's own SMPP codec. Each text carries its send time on
// the monotonic clock, so the sink measures submit-to-sink latency.
//
// Prints, like bench/smpp-relay/relay.js: messages per second (first submit
// to last arrival), latency p50 and p99, vornd's CPU seconds (user + system)
// over the run, duplicates; and per message vornd's CPU time and context
// switches. With --receipts also the receipts' time in the gateway: from
// the sink writing a receipt to its client reading it, p50 and p99
// (DLR_DELAY as --dlr-delay sets it in the daemon's configuration, else its
// default). Exit status 0 when every message that got status 0 arrived.
//
//   smpp-load --vornd build/bench/src/daemon/vornd [--cpus 0-1] [--count 200000]
//             [--binds 8] [--window 100] [--rate 0] [--receipts] [--idwindow 1000]
//             [--instances-out 4] [--dlr-delay S] [--keep]
//   smpp-load --port 2775 --sink-port 2776 [--vornd-pid PID] ...  (a daemon
//             already running with such a configuration)
//   smpp-load --direct [--sink-port N] --count N   (the driver's own ceiling:
//             clients submit straight to the sink)
//   smpp-load --proxy --vornd PATH ...  (the incoming connector proxies each
//             bind to an instance of the sink's connector (PROXY) instead of
//             routing: the sink sees the client's own bind, and a submit is
//             answered with the sink's answer)
//   smpp-load --smtp --vornd PATH [--mail-size 1024] ...  (mail instead: each
//             bind is an SMTP connection to an incoming SMTP connector that
//             routes to the sink, one mail of one recipient after the other;
//             the mail is padded with a header field to its size, its text
//             is one short message)
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "../load_daemon.h"
#include "message/qsp.h"
#include "protocols/smpp/smpp.h"

namespace {

struct options_t {
    std::string host = "127.0.0.1";
    int port = 0, sink_port = 0;
    std::string user = "relay", password = "relaypw";
    std::string sink_user = "vorn", sink_password = "sinkpw";
    int binds = 4, window = 100, instances_out = 4, idwindow = 1000, timeout = 120;
    int smpp_port = 0;  // the incoming SMPP connector's when the clients send mail
    long count = 100000;
    double rate = 0;
    bool receipts = false, keep = false, direct = false, smtp = false, proxy = false;
    int mail_size = 1024;
    std::string dlr_delay;  // general DLR_DELAY; empty: the default
    std::string vornd, cpus;
    pid_t vornd_pid = 0;
};

void usage() {
    fprintf(stderr,
            "usage: smpp-load [--vornd PATH [--cpus LIST] [--idwindow N] [--instances-out N]\n"
            "                 [--keep]] [--port N --sink-port N [--vornd-pid PID]] [--direct]\n"
            "                 [--count N] [--binds N] [--window N] [--rate N] [--receipts]\n"
            "                 [--timeout S] [--smtp [--mail-size N]] [--proxy] [--dlr-delay S]\n");
    exit(2);
}

options_t parse(int argc, char **argv) {
    options_t o;
    for (int i = 1; i < argc; i++) {
        const std::string k = argv[i];
        if (k == "--receipts") {
            o.receipts = true;
            continue;
        }
        if (k == "--keep") {
            o.keep = true;
            continue;
        }
        if (k == "--direct") {
            o.direct = true;
            continue;
        }
        if (k == "--smtp") {
            o.smtp = true;
            continue;
        }
        if (k == "--proxy") {
            o.proxy = true;
            continue;
        }
        if (i + 1 >= argc) usage();
        const std::string v = argv[++i];
        if (k == "--vornd")
            o.vornd = v;
        else if (k == "--cpus")
            o.cpus = v;
        else if (k == "--idwindow")
            o.idwindow = atoi(v.c_str());
        else if (k == "--instances-out")
            o.instances_out = atoi(v.c_str());
        else if (k == "--port")
            o.port = atoi(v.c_str());
        else if (k == "--sink-port")
            o.sink_port = atoi(v.c_str());
        else if (k == "--vornd-pid")
            o.vornd_pid = atoi(v.c_str());
        else if (k == "--count")
            o.count = atol(v.c_str());
        else if (k == "--binds")
            o.binds = atoi(v.c_str());
        else if (k == "--window")
            o.window = atoi(v.c_str());
        else if (k == "--rate")
            o.rate = atof(v.c_str());
        else if (k == "--timeout")
            o.timeout = atoi(v.c_str());
        else if (k == "--mail-size")
            o.mail_size = atoi(v.c_str());
        else if (k == "--dlr-delay")
            o.dlr_delay = v;
        else
            usage();
    }
    if (o.binds < 1 || o.window < 1 || o.count < 1 || (o.proxy && o.smtp)) usage();
    return o;
}

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// One SMPP connection: a read buffer split into PDUs and a write buffer
// flushed once per turn, so a burst of answers costs one write.
struct conn_t {
    int fd = -1;
    std::vector<char> in;
    size_t have = 0;
    vbuf_t out;
    smpp_op_t *op = nullptr;  // decoding scratch
    char opbuf[SMPP_READ_BUFFER];
    uint32_t trn = 0;

    explicit conn_t(int f) : fd(f), in(1 << 16) {
        vbuf_init0(&out);
        op = smpp_op_create();
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~conn_t() {
        vbuf_freeptr(&out);
        smpp_op_free(op);
        if (fd >= 0) close(fd);
    }
    bool flush() {
        const bool ok = write_all(fd, vbuf_notnull(&out), size_t(vbuf_length(&out)));
        vbuf_init(&out);
        return ok;
    }
    // Reads what there is (waiting up to ms); false when the peer is gone.
    bool fill(int ms) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, ms);
        if (r <= 0) return r == 0;
        if (have == in.size()) in.resize(in.size() * 2);
        ssize_t n = read(fd, in.data() + have, in.size() - have);
        if (n <= 0) return false;
        have += size_t(n);
        return true;
    }
    // Calls f(header, body, len) for each whole PDU read, then keeps the rest.
    template <class F>
    void each(F f) {
        size_t at = 0;
        while (have - at >= size_t(SMPP_HEADER_LEN)) {
            smpp_header_t h;
            smpp_parse_header(reinterpret_cast<const unsigned char *>(in.data() + at), &h);
            const size_t len = size_t(h.datalen) + SMPP_HEADER_LEN;
            if (h.datalen < 0 || h.datalen > SMPP_MAX_BODY) {
                have = 0;  // no SMPP stream: drop it
                return;
            }
            if (have - at < len) break;
            f(h, in.data() + at + SMPP_HEADER_LEN, int(h.datalen));
            at += len;
        }
        memmove(in.data(), in.data() + at, have - at);
        have -= at;
    }
    // Decodes a body into op (valid until the next decode).
    bool decode(const smpp_header_t &h, const char *body, int len) {
        smpp_op_clear(op);
        smpp_op_init(op, opbuf, sizeof opbuf);
        op->header = h;
        vbuf_append2(&op->data, body, len);
        return smpp_decode_body(op, 0x34) == 0;
    }
    // Appends a PDU built by fill(op) to the write buffer.
    template <class F>
    void put(uint32_t command_id, int32_t status, int32_t seq, F fill_op) {
        smpp_op_t *b = smpp_op_create();
        // The codec writes an absent octet as 0xFF: a plain message has 0.
        for (int32_t *f : {&b->addr_ton, &b->addr_npi, &b->data_coding, &b->esm_class,
                           &b->registered_delivery, &b->sourceaddrton, &b->destaddrton})
            *f = 0;
        b->sourceaddrnpi = b->destaddrnpi = 1;
        b->header.command_id = command_id;
        b->header.command_status = status;
        b->header.trn = seq;
        fill_op(b);
        smpp_op_encode(b, &out, 0x34);
        smpp_op_free(b);
    }
};

int connect_to(const std::string &host, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// --- the sink: the SMS centre --------------------------------------------------

struct shared_t {
    const options_t *o = nullptr;
    std::vector<std::atomic<uint8_t>> seen;  // arrivals per message number
    std::atomic<long> arrived{0}, duplicates{0};
    std::atomic<int64_t> last_arrival{0};
    std::mutex lat_lock;
    std::vector<int64_t> latency_us;
    std::atomic<bool> stop{false};
    std::atomic<long> acked{0}, refused{0}, receipts{0};
    std::mutex ok_lock;
    std::vector<long> ok;
    std::set<std::string> receipt_ids;
    // When the sink wrote each receipt (by its originator, the message's own
    // destination, one per message), and how long each took to reach its
    // client.
    std::mutex receipt_lock;
    std::map<std::string, int64_t> receipt_sent;
    std::vector<int64_t> receipt_us;
    explicit shared_t(long count) : seen(size_t(count)) {}
};

// "t<ns> n<number>" of a text.
bool parse_text(const char *p, int len, int64_t *t, long *n) {
    std::string s(p, size_t(len));
    long long tv = 0;
    if (sscanf(s.c_str(), "t%lld n%ld", &tv, n) != 2) return false;
    *t = tv;
    return true;
}

void sink_session(shared_t *sh, int fd, long id_base) {
    conn_t c(fd);
    long next_id = id_base;
    std::vector<int64_t> lat;
    while (!sh->stop.load(std::memory_order_relaxed)) {
        if (!c.fill(200)) break;
        bool gone = false;
        c.each([&](const smpp_header_t &h, const char *body, int len) {
            switch (h.command_id) {
                case SMPP_BIND_TRANSCEIVER:
                case SMPP_BIND_TRANSMITTER:
                case SMPP_BIND_RECEIVER:
                    c.put(h.command_id | SMPP_RESP, 0, h.trn,
                          [](smpp_op_t *b) { smpp_op_setfield_str(b, &b->system_id, "sink"); });
                    break;
                case SMPP_ENQUIRE_LINK:
                    c.put(SMPP_ENQUIRE_LINK | SMPP_RESP, 0, h.trn, [](smpp_op_t *) {});
                    break;
                case SMPP_UNBIND:
                    c.put(SMPP_UNBIND | SMPP_RESP, 0, h.trn, [](smpp_op_t *) {});
                    gone = true;
                    break;
                case SMPP_SUBMIT_SM: {
                    const int64_t now = now_ns();
                    const std::string id = std::to_string(next_id++);
                    c.put(SMPP_SUBMIT_SM | SMPP_RESP, 0, h.trn, [&](smpp_op_t *b) {
                        smpp_op_setfield_str(b, &b->messageid, id.c_str());
                    });
                    if (!c.decode(h, body, len)) break;
                    int mlen = 0;
                    const char *m = smpp_op_message(c.op, &mlen);
                    int64_t t;
                    long n;
                    if (m && parse_text(m, mlen, &t, &n) && n >= 0 && size_t(n) < sh->seen.size()) {
                        lat.push_back((now - t) / 1000);
                        if (sh->seen[size_t(n)].fetch_add(1) == 0)
                            sh->arrived.fetch_add(1, std::memory_order_relaxed);
                        else
                            sh->duplicates.fetch_add(1, std::memory_order_relaxed);
                        sh->last_arrival.store(now, std::memory_order_relaxed);
                    }
                    if (sh->o->receipts && c.op->registered_delivery > 0 &&
                        (c.op->registered_delivery & 0x03)) {
                        const std::string src(vbuf_notnull(&c.op->destaddr));
                        const std::string dst(vbuf_notnull(&c.op->sourceaddr));
                        const std::string text =
                            "id:" + id +
                            " sub:001 dlvrd:001 submit date:2101011200 done date:2101011201 "
                            "stat:DELIVRD err:000 text:";
                        c.put(SMPP_DELIVER_SM, 0, int32_t(++c.trn & 0x7fffffff), [&](smpp_op_t *b) {
                            smpp_op_setfield_str(b, &b->sourceaddr, src.c_str());
                            smpp_op_setfield_str(b, &b->destaddr, dst.c_str());
                            smpp_op_setfield_str(b, &b->shortmessage, text.c_str());
                            b->esm_class = 0x04;
                        });
                        std::lock_guard<std::mutex> hold(sh->receipt_lock);
                        sh->receipt_sent.emplace(src, now_ns());
                    }
                    break;
                }
                default:
                    break;  // deliver_sm_resp and the rest need no answer
            }
        });
        if (vbuf_length(&c.out) > 0 && !c.flush()) break;
        if (gone) break;
    }
    std::lock_guard<std::mutex> hold(sh->lat_lock);
    sh->latency_us.insert(sh->latency_us.end(), lat.begin(), lat.end());
}

// Accepts sessions until stop; each on a thread of its own.
void sink_run(shared_t *sh, int listener, std::vector<std::thread> *sessions) {
    long n = 0;
    while (!sh->stop.load()) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        sessions->emplace_back(sink_session, sh, fd, 1000000000L * ++n);
    }
}

// --- the clients -------------------------------------------------------------------

struct client_result_t {
    long sent = 0;
    int64_t t0 = 0, t1 = 0;
    std::string error;
};

void client_run(shared_t *sh, int b, long first, long total, int64_t start, client_result_t *r) {
    const options_t &o = *sh->o;
    int fd = connect_to(o.host, o.port);
    if (fd < 0) {
        r->error = "connect failed";
        return;
    }
    conn_t c(fd);
    c.put(SMPP_BIND_TRANSCEIVER, 0, int32_t(++c.trn), [&](smpp_op_t *op) {
        smpp_op_setfield_str(op, &op->system_id, o.user.c_str());
        smpp_op_setfield_str(op, &op->password, o.password.c_str());
        op->interface_version = 0x34;
    });
    bool bound = false, failed = false;
    if (!c.flush()) failed = true;
    while (!bound && !failed) {
        if (!c.fill(10000)) failed = true;
        c.each([&](const smpp_header_t &h, const char *, int) {
            if (h.command_id == (SMPP_BIND_TRANSCEIVER | SMPP_RESP)) {
                if (h.command_status == 0)
                    bound = true;
                else
                    failed = true;
            }
        });
    }
    if (failed) {
        r->error = "bind failed";
        return;
    }
    // Wait for the common start.
    while (now_ns() < start) std::this_thread::sleep_for(std::chrono::microseconds(100));
    r->t0 = now_ns();
    const double rate = o.rate > 0 ? o.rate / o.binds : 0;
    long mine = 0, done = 0;
    int inflight = 0;
    std::vector<long> ok;
    std::set<std::string> rids;
    char dest[32];
    auto handle = [&](const smpp_header_t &h, const char *body, int len) {
        if (h.command_id == (SMPP_SUBMIT_SM | SMPP_RESP) || h.command_id == SMPP_GENERIC_NACK) {
            --inflight;
            ++done;
            const long n = first + long(uint32_t(h.trn) - 2);  // trn 1 was the bind
            if (h.command_id == (SMPP_SUBMIT_SM | SMPP_RESP) && h.command_status == 0) {
                ok.push_back(n);
                sh->acked.fetch_add(1, std::memory_order_relaxed);
            } else {
                sh->refused.fetch_add(1, std::memory_order_relaxed);
            }
        } else if (h.command_id == SMPP_DELIVER_SM) {
            c.put(SMPP_DELIVER_SM | SMPP_RESP, 0, h.trn, [](smpp_op_t *) {});
            if (c.decode(h, body, len) && (c.op->esm_class & 0x04)) {
                sh->receipts.fetch_add(1, std::memory_order_relaxed);
                int mlen = 0;
                const char *m = smpp_op_message(c.op, &mlen);
                std::string id = vbuf_notnull(&c.op->receipted_message_id);
                if (id.empty() && m) {
                    std::string text(m, size_t(mlen));
                    size_t at = text.find("id:");
                    if (at != std::string::npos)
                        id = text.substr(at + 3, text.find(' ', at) - at - 3);
                }
                const int64_t now = now_ns();
                {
                    std::lock_guard<std::mutex> hold(sh->receipt_lock);
                    auto it = sh->receipt_sent.find(vbuf_notnull(&c.op->sourceaddr));
                    if (it != sh->receipt_sent.end() && rids.count(id) == 0)
                        sh->receipt_us.push_back((now - it->second) / 1000);
                }
                rids.insert(id);
            }
        } else if (h.command_id == SMPP_ENQUIRE_LINK) {
            c.put(SMPP_ENQUIRE_LINK | SMPP_RESP, 0, h.trn, [](smpp_op_t *) {});
        }
    };
    while (done < total) {
        const long allowed =
            rate > 0 ? std::min(total, long((now_ns() - r->t0) / 1e9 * rate) + 1) : total;
        while (inflight < o.window && mine < allowed) {
            const long n = first + mine++;
            ++inflight;
            ++r->sent;
            char text[64];
            snprintf(text, sizeof text, "t%lld n%ld", static_cast<long long>(now_ns()), n);
            snprintf(dest, sizeof dest, "49151%08ld", n % 100000000);
            // The sequence number tells the answer's message: trn - 2 + first.
            c.put(SMPP_SUBMIT_SM, 0, int32_t(mine + 1), [&](smpp_op_t *op) {
                smpp_op_setfield_str(op, &op->sourceaddr, "4915100000001");
                smpp_op_setfield_str(op, &op->destaddr, dest);
                smpp_op_setfield_str(op, &op->shortmessage, text);
                op->registered_delivery = o.receipts ? 1 : 0;
            });
        }
        if (vbuf_length(&c.out) > 0 && !c.flush()) {
            r->error = "connection lost";
            break;
        }
        const int wait_ms = rate > 0 && mine < total && inflight < o.window ? 1 : 1000;
        if (!c.fill(wait_ms)) {
            r->error = "connection lost";
            break;
        }
        c.each(handle);
    }
    r->t1 = now_ns();
    {
        std::lock_guard<std::mutex> hold(sh->ok_lock);
        sh->ok.insert(sh->ok.end(), ok.begin(), ok.end());
    }
    // Answers receipts until the run ends.
    while (!sh->stop.load()) {
        if (vbuf_length(&c.out) > 0 && !c.flush()) break;
        if (!c.fill(100)) break;
        c.each(handle);
        std::lock_guard<std::mutex> hold(sh->ok_lock);
        sh->receipt_ids.insert(rids.begin(), rids.end());
        rids.clear();
    }
    c.put(SMPP_UNBIND, 0, int32_t(++c.trn + total + 2), [](smpp_op_t *) {});
    c.flush();
    (void)b;
}

// One SMTP connection sending its share of mails one after the other
// (the server offers no pipelining): the binds of the SMPP clients.
void smtp_client_run(shared_t *sh, long first, long total, int64_t start, client_result_t *r) {
    const options_t &o = *sh->o;
    int fd = connect_to(o.host, o.port);
    if (fd < 0) {
        r->error = "connect failed";
        return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in;
    // The last line of the next reply; "" when the connection ended.
    auto reply = [&]() -> std::string {
        for (;;) {
            size_t eol;
            while ((eol = in.find("\r\n")) != std::string::npos) {
                std::string line = in.substr(0, eol);
                in.erase(0, eol + 2);
                if (line.size() < 4 || line[3] != '-') return line;
            }
            char b[4096];
            ssize_t n = read(fd, b, sizeof b);
            if (n <= 0) return "";
            in.append(b, size_t(n));
        }
    };
    auto cmd = [&](const std::string &line) {
        return write_all(fd, line.data(), line.size()) ? reply() : std::string();
    };
    std::vector<long> ok;
    if (reply().rfind("220", 0) != 0 || cmd("EHLO load.example\r\n").rfind("250", 0) != 0) {
        r->error = "no greeting";
        close(fd);
        return;
    }
    while (now_ns() < start) std::this_thread::sleep_for(std::chrono::microseconds(100));
    r->t0 = now_ns();
    const std::string head =
        "From: Load <load@client.example>\r\nTo: <dest@gw.example>\r\nSubject: load\r\n"
        "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n"
        "X-Padding: ";
    for (long i = 0; i < total; i++) {
        const long n = first + i;
        char text[64];
        snprintf(text, sizeof text, "t%lld n%ld", static_cast<long long>(now_ns()), n);
        char rcpt[64];
        snprintf(rcpt, sizeof rcpt, "RCPT TO:<49151%08ld@gw.example>\r\n", n % 100000000);
        std::string mail = head;
        const size_t fixed = mail.size() + 4 + strlen(text) + 5;
        mail.append(size_t(o.mail_size) > fixed ? size_t(o.mail_size) - fixed : 1, 'x');
        mail += "\r\n\r\n";
        mail += text;
        mail += "\r\n.\r\n";
        ++r->sent;
        if (cmd("MAIL FROM:<4915100000001@client.example>\r\n").rfind("250", 0) != 0 ||
            cmd(rcpt).rfind("250", 0) != 0 || cmd("DATA\r\n").rfind("354", 0) != 0) {
            sh->refused.fetch_add(1, std::memory_order_relaxed);
            if (cmd("RSET\r\n").empty()) {
                r->error = "connection lost";
                break;
            }
            continue;
        }
        const std::string answer = cmd(mail);
        if (answer.empty()) {
            r->error = "connection lost";
            break;
        }
        if (answer.rfind("250 Message accepted", 0) == 0) {
            ok.push_back(n);
            sh->acked.fetch_add(1, std::memory_order_relaxed);
        } else {
            sh->refused.fetch_add(1, std::memory_order_relaxed);
        }
    }
    r->t1 = now_ns();
    cmd("QUIT\r\n");
    close(fd);
    std::lock_guard<std::mutex> hold(sh->ok_lock);
    sh->ok.insert(sh->ok.end(), ok.begin(), ok.end());
}

std::string config(const options_t &o) {
    std::string s;
    s += "LOGLEVEL=WARNING\nIDWINDOW=" + std::to_string(o.idwindow) +
         "\nSERVERNAME=VORN-RELAY-BENCH\nCONNECTOR smppin <\nTYPE=INCOMING\nPROTOCOL=SMPP\n"
         "ADDRESS=127.0.0.1:" +
         std::to_string(o.smtp ? o.smpp_port : o.port) +
         "\nUSERS=users\nINSTANCES=" + std::to_string(std::max(o.binds + 2, 4)) +
         (o.proxy ? "\nPROXY=smppout" : "\nROUTE=smppout") +
         "\n>\nCONNECTOR smppout "
         "<\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
         std::to_string(o.sink_port) + "\nUSERNAME=" + o.sink_user +
         "\nPASSWORD=" + o.sink_password + "\nINSTANCES=" +
         // A proxied bind holds a partner instance of its own.
         std::to_string(o.proxy ? std::max(o.instances_out, o.binds) : o.instances_out) +
         "\nWINDOWSIZE=" + std::to_string(std::max(o.window, 10)) + "\n>\n";
    if (!o.dlr_delay.empty()) s = "DLR_DELAY=" + o.dlr_delay + "\n" + s;
    if (o.smtp)
        s += "CONNECTOR mailin <\nTYPE=INCOMING\nPROTOCOL=SMTP\nADDRESS=127.0.0.1:" +
             std::to_string(o.port) + "\nINSTANCES=" + std::to_string(o.binds + 2) +
             "\nLOCALDOMAINS=gw.example\nLOCALIPS=127.0.0.1\nROUTE=smppout\n>\n";
    return s;
}

double percentile(const std::vector<int64_t> &sorted, double p) {
    if (sorted.empty()) return 0;
    size_t i = std::min(sorted.size() - 1, size_t(p / 100 * double(sorted.size())));
    return double(sorted[i]) / 1000.0;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    options_t o = parse(argc, argv);
    qsp_init_options();
    shared_t sh(o.count);
    sh.o = &o;
    // The sink listens at --sink-port, else at the port the kernel gives
    // it (0), read back for the daemon's configuration.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(o.sink_port > 0 ? o.sink_port : 0));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
        fprintf(stderr, "smpp-load: cannot listen on %d\n", o.sink_port);
        return 1;
    }
    o.sink_port = ntohs(a.sin_port);
    std::vector<std::thread> sessions;
    std::thread sink(sink_run, &sh, listener, &sessions);
    loaddaemon::daemon_t d;
    if (o.direct) {
        o.port = o.sink_port;
    } else if (!o.vornd.empty()) {
        if (o.port <= 0) o.port = loaddaemon::free_port();
        if (o.smtp) o.smpp_port = loaddaemon::free_port();
        d = loaddaemon::start(o.vornd, o.cpus, config(o), o.user + " " + o.password + "\n", o.port,
                              "smppload");
        if (d.pid <= 0) {
            sh.stop = true;
            sink.join();
            return 1;
        }
        o.vornd_pid = d.pid;
        // The outgoing instances bind to the sink before the clients start.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (o.port <= 0) usage();

    const double cpu0 = o.vornd_pid > 0 ? loaddaemon::cpu_seconds(o.vornd_pid) : -1;
    const long cs0 = o.vornd_pid > 0 ? loaddaemon::context_switches(o.vornd_pid) : -1;
    std::vector<client_result_t> results(size_t(o.binds));
    std::vector<std::thread> clients;
    const long per = (o.count + o.binds - 1) / o.binds;
    const int64_t start = now_ns() + 300 * 1000000LL;  // every bind is up by then
    for (int b = 0; b < o.binds; b++) {
        const long first = b * per, total = std::max(0L, std::min(per, o.count - first));
        if (o.smtp)
            clients.emplace_back(smtp_client_run, &sh, first, total, start, &results[size_t(b)]);
        else
            clients.emplace_back(client_run, &sh, b, first, total, start, &results[size_t(b)]);
    }
    // Every client done, then every acknowledged message at the sink.
    int64_t t0 = INT64_MAX, t1 = 0;
    long sent = 0;
    std::string error;
    // Clients finish their submits, then stay to answer receipts; their
    // results are final once acked + refused reach the submits.
    const int64_t deadline = now_ns() + int64_t(o.timeout) * 1000000000LL;
    for (;;) {
        if (sh.acked + sh.refused >= o.count || now_ns() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bool all_ended = true;
        for (auto &r : results) all_ended = all_ended && (r.t1 > 0 || !r.error.empty());
        if (all_ended) break;
    }
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (sh.arrived >= sh.acked || now_ns() > deadline) break;
    }
    const double cpu1 = o.vornd_pid > 0 ? loaddaemon::cpu_seconds(o.vornd_pid) : -1;
    const long cs1 = o.vornd_pid > 0 ? loaddaemon::context_switches(o.vornd_pid) : -1;
    if (o.receipts) {
        const int64_t end = now_ns() + 10 * 1000000000LL;
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(sh.ok_lock);
                if (long(sh.receipt_ids.size()) >= sh.acked) break;
            }
            if (now_ns() > end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    sh.stop = true;
    for (auto &t : clients) t.join();
    for (auto &r : results) {
        sent += r.sent;
        if (r.t0) t0 = std::min(t0, r.t0);
        t1 = std::max(t1, r.t1);
        if (!r.error.empty()) error = r.error;
    }
    sink.join();
    for (auto &t : sessions) t.join();
    close(listener);
    loaddaemon::stop(d, "smpp-load", o.keep);

    long missing = 0;
    for (long n : sh.ok)
        if (sh.seen[size_t(n)].load() == 0) ++missing;
    std::sort(sh.latency_us.begin(), sh.latency_us.end());
    const double secs = double(std::max(sh.last_arrival.load(), t1) - t0) / 1e9;
    const long arrived = sh.arrived;
    printf("sent %ld acked %ld refused %ld arrived %ld missing %ld duplicates %ld", sent,
           sh.acked.load(), sh.refused.load(), arrived, missing, sh.duplicates.load());
    if (o.receipts)
        printf(" receipts %zu (%ld repeated)", sh.receipt_ids.size(),
               sh.receipts.load() - long(sh.receipt_ids.size()));
    if (o.receipts) {
        std::sort(sh.receipt_us.begin(), sh.receipt_us.end());
        printf("\nreceipts in the gateway: %zu p50 %.2f ms p99 %.2f ms", sh.receipt_us.size(),
               percentile(sh.receipt_us, 50), percentile(sh.receipt_us, 99));
        if (!o.dlr_delay.empty()) printf(" DLR_DELAY %s", o.dlr_delay.c_str());
    }
    printf("\nmsg/s %.0f p50 %.2f ms p99 %.2f ms vornd cpu %.2f s binds %d window %d",
           arrived / secs, percentile(sh.latency_us, 50), percentile(sh.latency_us, 99),
           cpu0 >= 0 ? cpu1 - cpu0 : 0.0, o.binds, o.window);
    if (o.rate > 0) printf(" rate %.0f", o.rate);
    if (o.proxy) printf(" proxy");
    if (!o.vornd.empty()) printf(" idwindow %d", o.idwindow);
    printf("\n");
    if (cpu0 >= 0 && arrived > 0)
        printf("per message: vornd cpu %.4f ms, context switches %.2f\n",
               (cpu1 - cpu0) * 1000.0 / double(arrived), double(cs1 - cs0) / double(arrived));
    if (!error.empty()) fprintf(stderr, "smpp-load: %s\n", error.c_str());
    qsp_options_shutdown();
    return missing == 0 && sh.acked > 0 && error.empty() &&
                   (!o.receipts || long(sh.receipt_ids.size()) >= sh.acked)
               ? 0
               : 1;
}
