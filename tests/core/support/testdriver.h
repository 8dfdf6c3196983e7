// testdriver: a line protocol driver for the connector tests, filling the
// protocol hooks of a connector's settings like a real driver does.
//
// Wire format (one line each, LF-terminated):
//   SUBMIT <trn> <id> <seqno>/<total> <hex>   one per unit (func_send)
//   LOGIN | PING | LOGOUT <trn>               func_login, func_keepalive, func_logout
//   RESP <trn> <status> [<id>]                read by func_readoperation, which hands it
//                                             to connector_handle_response
//   PING [<text>]                             read: answered "PONG [<text>]" as a reply
//   UNBIND                                    read: the peer logs out (unbindreceived)
// With bind_on_login the login needs no answer: func_login binds the
// session at once (what the session loop's tests drive); else the session
// stays CONNECTED.
// Tests steer it through testdriver_control: refuse unit k, or make the next
// reads block (ignoring the handle's abort) until released, as a reader
// stuck in a system call would.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/connector/connector.h"

struct testdriver_control_t {
    std::atomic<int> refuse_unit{0};     // seqno whose func_send fails; 0 none
    std::atomic<int> refuse_status{11};  // the result then returned
    std::atomic<bool> block_reads{false};
    std::atomic<int> blocked_now{0};  // reads currently blocked
    std::atomic<int> reads{0};        // operations handled
    std::atomic<bool> bind_on_login{false};
    std::mutex m;
    std::condition_variable cv;  // signalled by testdriver_release_reads
};
extern testdriver_control_t testdriver_control;

// Installs the hooks in a settings draft. Units are handed over with
// ct_add_pending as unit, response expected and activity (0x1|0x2|0x4).
void testdriver_install(connector_settings_t *draft);
// Ends blocking and wakes every blocked read.
void testdriver_release_reads();
// Resets the control to its defaults (releasing blocked reads first).
void testdriver_reset();

int testdriver_send(connectorthread_t *ct, qepdu_t *pdu);
int testdriver_login(connectorthread_t *ct, QE *qe);
int testdriver_keepalive(connectorthread_t *ct);
int testdriver_logout(connectorthread_t *ct);
int testdriver_readoperation(connectorthread_t *ct, deadline_t *deadline);
