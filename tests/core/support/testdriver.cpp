// testdriver: see testdriver.h.
#include "testdriver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/send/connector_send.h"
#include "foundation/io.h"

// Fills a connector's protocol hooks with a driver that speaks short text lines, steered through
// one shared control object. Units and logouts are numbered by the connection's own counter and
// queued with ct_add_pending, while login and keep-alive lines are written straight to the handle.
// Incoming lines are read one per call and become a reply, a logout mark or a response matched by
// its number. The control's mutex and condition variable serve only to hold reads back; its other
// settings are plain atomics.
testdriver_control_t testdriver_control;

namespace {

constexpr int PDUSEQMAX = 133;
constexpr unsigned long OP_SUBMIT = 1, OP_LOGOUT = 2, OP_PONG = 3;

int next_trn(connectorchild_t *cc) {
    return cc_trninc(cc);
}

// Callers take 0 as success and turn any other result into -2.
int write_line(connectorchild_t *cc, const std::string &line) {
    return fd_write(cc->FD, line.data(), static_cast<int>(line.size()));
}

}  // namespace

void testdriver_install(connector_settings_t *d) {
    d->hooks.func_send = testdriver_send;
    d->hooks.func_login = testdriver_login;
    d->hooks.func_keepalive = testdriver_keepalive;
    d->hooks.func_logout = testdriver_logout;
    d->hooks.func_readoperation = testdriver_readoperation;
}

void testdriver_release_reads() {
    // Clearing the flag under the mutex keeps a reader from testing it, missing the notify and
    // then sleeping on.
    std::lock_guard<std::mutex> g(testdriver_control.m);
    testdriver_control.block_reads = false;
    testdriver_control.cv.notify_all();
}

void testdriver_reset() {
    // blocked_now is not reset here, because each woken reader takes back its own count.
    testdriver_release_reads();
    testdriver_control.refuse_unit = 0;
    testdriver_control.refuse_status = 11;
    testdriver_control.reads = 0;
    testdriver_control.bind_on_login = false;
}

int testdriver_send(connectorthread_t *ct, qepdu_t *pdu) {
    if (pdu == nullptr) return -1;
    // A refusal comes before a number is drawn or an operation created, so it uses up no trn and
    // the unit is not taken over.
    if (pdu->seqno == testdriver_control.refuse_unit.load())
        return testdriver_control.refuse_status.load();
    connectorchild_t *cc = ct->cc;
    int trn = next_trn(cc);
    int total = pdu->qe != nullptr ? qe_option_getint(pdu->qe, PDUSEQMAX, 1) : 1;
    // Appended piecewise: GCC 12 warns falsely on "text" + std::string.
    std::string line = "SUBMIT ";
    line += std::to_string(trn);
    line += " ";
    const char *id = pdu->qe != nullptr ? qe_id_s(pdu->qe) : "";
    // A missing or empty id becomes "-", so the line keeps its number of fields.
    line += (id != nullptr && *id != '\0') ? id : "-";
    line += " ";
    line += std::to_string(pdu->seqno);
    line += "/";
    line += std::to_string(total);
    line += " ";
    static const char hex[] = "0123456789ABCDEF";
    // Unsigned bytes keep the shift within 0 to 15: 0xE4 gives indexes 14 and 4, written "E4".
    const auto *p = reinterpret_cast<const unsigned char *>(vbuf_tostring(&pdu->msg));
    for (int i = 0; i < vbuf_length(&pdu->msg); i++) {
        line += hex[p[i] >> 4];
        line += hex[p[i] & 0xf];
    }
    line += "\n";
    // A unit that expects a response and counts as activity; the operation
    // takes the unit over, as a protocol driver's does.
    oppending_t *op = oppending_create();
    op->flags = OPPENDING_UNIT | OPPENDING_RESPONSE | OPPENDING_ACTIVITY;
    op->trn = trn;
    op->qepdu = pdu;
    op->operation = OP_SUBMIT;
    vbuf_append2(&op->vbuf, line.data(), static_cast<int>(line.size()));
    return ct_add_pending(ct, op);
}

int testdriver_login(connectorthread_t *ct, QE * /*qe*/) {
    if (write_line(ct->cc, "LOGIN\n") != 0) return -2;
    // A login that needs no answer: the session is bound at once.
    if (testdriver_control.bind_on_login.load()) cc_setstate(ct->cc, ZUVTHREADSTATE_BOUND);
    return 0;
}

int testdriver_keepalive(connectorthread_t *ct) {
    return write_line(ct->cc, "PING\n") == 0 ? 0 : -2;
}

int testdriver_logout(connectorthread_t *ct) {
    int trn = next_trn(ct->cc);
    oppending_t *op = oppending_create();
    op->flags = OPPENDING_RESPONSE | OPPENDING_LOGOUT;
    op->trn = trn;
    op->operation = OP_LOGOUT;
    vbuf_append(&op->vbuf, "LOGOUT ");
    vbuf_append(&op->vbuf, std::to_string(trn).c_str());
    vbuf_append(&op->vbuf, "\n");
    return ct_add_pending(ct, op);
}

int testdriver_readoperation(connectorthread_t *ct, deadline_t *deadline) {
    {
        std::unique_lock<std::mutex> lk(testdriver_control.m);
        if (testdriver_control.block_reads) {
            testdriver_control.blocked_now++;
            // Waiting gives up the mutex, so a release can get in; the deadline does not count
            // here. The flag is tested only on entry, so a read already waiting on the handle is
            // not held.
            testdriver_control.cv.wait(lk, [] { return !testdriver_control.block_reads.load(); });
            testdriver_control.blocked_now--;
        }
    }
    char buf[512];
    int rc = fd_read_line(ct->cc->FD, buf, sizeof(buf), deadline);
    if (rc < 0) return rc == -2 ? -2 : -1;
    if (strncmp(buf, "PING", 4) == 0) {
        // The peer's keep-alive: answered through the reply list, which the
        // window never holds.
        oppending_t *op = oppending_create();
        op->operation = OP_PONG;
        vbuf_append(&op->vbuf, "PONG");
        // Whatever follows the four letters is echoed with its space: "PING abc" is answered "PONG
        // abc".
        vbuf_append(&op->vbuf, buf + 4);
        vbuf_append(&op->vbuf, "\n");
        ct_add_pending(ct, op);
        testdriver_control.reads++;
        return 0;
    }
    if (strncmp(buf, "UNBIND", 6) == 0) {
        // The peer logs out: the reader hands it over once the replies are
        // written.
        ct->cc->unbindreceived = 1;
        testdriver_control.reads++;
        return 0;
    }
    int trn = 0, status = 0;
    char id[128] = "";
    int n = sscanf(buf, "RESP %d %d %127s", &trn, &status, id);
    // "RESP 7 0 abc" gives 3 and "RESP 7 0" gives 2, passing a null id; anything less returns
    // success without raising reads.
    if (n < 2) return 0;  // not a response: read and ignored
    connector_handle_response(ct, trn, 0, status, n == 3 ? id : nullptr, status, nullptr, false);
    testdriver_control.reads++;
    return 0;
}
