// The IXO connector: one run of the connector's program per message,
// through a worker of the fork helper (ixohelper.cpp).
#include "plugins/ixo.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "core/send/connector_connect.h"
#include "core/send/connector_send.h"
#include "core/connector/connlog.h"
#include "core/load/connload.h"
#include "core/connector/connplugin.h"
#include "core/connector/connaddr.h"
#include "core/connector/pdulog.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "core/send/retry.h"
#include "core/route/trafficcc.h"
#include "foundation/dll.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/timeutil.h"
#include "foundation/vbuftype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "sessions/sessions.h"

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr int OP_SEND = 1;
// A run's wait status when the program could not be waited for.
constexpr int STATUS_LOST = 126;
// Reported for a run that did not end by a normal exit. A program that cannot be run also exits
// with 127, so ixo_update_retries treats both alike.
constexpr int STATUS_SIGNALLED = 127;

// The monotonic clock keeps a change of the system time from stretching or cutting a wait.
long mono_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

const char *nameno(connectorchild_t *cc) {
    return cc->nameno != nullptr ? cc->nameno : "";
}

// What one instance keeps for the life of its thread.
struct ixo_instance_t {
    // Negative means no worker. The descriptor, worker and lastpath describe the same worker and
    // change together.
    int fd = -1;           // connection to the worker
    pid_t worker = -1;     // the worker's process id
    std::string lastpath;  // path last sent to this worker
    vbuf_t run;            // request text, then the program's output
    vbuf_t source, dest;

    ixo_instance_t() {
        vbuf_init0(&run);
        vbuf_init0(&source);
        vbuf_init0(&dest);
    }
    ~ixo_instance_t() {
        vbuf_freeptr(&run);
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
    }
    // A copy would share the buffers, and both destructors would free them.
    ixo_instance_t(const ixo_instance_t &) = delete;
    ixo_instance_t &operator=(const ixo_instance_t &) = delete;
};

// Connects and has the helper fork a worker; false after reporting the
// connection error for qe (which the report takes over).
bool ensure_worker(connectorchild_t *cc, ixo_instance_t &in, QE *qe) {
    // A worker is kept across messages; a new one is forked when the descriptor is negative, at
    // the start or after a failure.
    if (in.fd >= 0) return true;
    in.fd = ixohelper_connect();
    if (in.fd < 0) {
        connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, errno);
        return false;
    }
    int pid = -1;
    // The pid stays -1 when the command byte cannot be written, so both failures take the same
    // path below.
    if (ixohelper_writebyte(in.fd, IXO_CMD_FORK) == 0) pid = ixohelper_readint(in.fd, -1);
    xlog(LOGC | XLOG_DEBUG2, ixo_msg::WROTE_FORK, "ixo_serve", nameno(cc), pid);
    if (pid < 0) {
        // Saved first, because close may overwrite errno before it is reported.
        int e = errno;
        close(in.fd);
        in.fd = -1;
        connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, e);
        return false;
    }
    in.worker = pid;
    // A fresh worker knows no path; clearing this makes send_path send it even if the address did
    // not change.
    in.lastpath.clear();
    return true;
}

// Returns false once the entry has been handed to the connection error report, so the caller must
// not touch qe again.
bool send_path(connectorchild_t *cc, ixo_instance_t &in, const std::string &path, QE *qe) {
    if (path == in.lastpath) return true;
    xlog(LOGC | XLOG_DEBUG, ixo_msg::SWITCH_CMD, "ixo_serve", nameno(cc), path.c_str());
    // The worker checks the program again when it runs it and refuses it
    // there as a program that cannot be run (exit code 127), silently: the
    // reason is told here.
    const char *why = nullptr;
    // The descriptor serves as a test and is closed at once. A refusal is logged but does not stop
    // the path from being sent.
    if (const int fd = dll_trusted_open(path.c_str(), &why); fd >= 0)
        close(fd);
    else
        xlog(LOGC | XLOG_ERROR, dll_msg::REFUSED, "ixo_serve", dll_msg::PROGRAM, path.c_str(), why);
    // Recorded before the worker answers; if the exchange fails the worker is killed, and
    // ensure_worker clears the value for its successor.
    in.lastpath = path;
    int answer = -1;
    if (ixohelper_writebyte(in.fd, IXO_CMD_PATH) == 0 &&
        ixohelper_writebuf(in.fd, path.data(), static_cast<int>(path.size())) == 0)
        answer = ixohelper_readint(in.fd, -1);
    xlog(LOGC | XLOG_DEBUG2, ixo_msg::PATH_HANDLED, "ixo_serve", nameno(cc), path.c_str(), answer);
    if (answer < 0) {
        int e = errno;
        ixo_killhelper(&in.fd, &in.worker);
        connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, e);
        return false;
    }
    return true;
}

// One run of qe (taken over); returns after the entry's outcome is settled.
void run_entry(connectorthread_t *ct, ixo_instance_t &in, QE *qe) {
    // The exchange has a fixed order: command byte and request text out, then process id, wait
    // status, output length and output back. A step that fails leaves the stream unusable, so the
    // worker is killed rather than reused.
    connectorchild_t *cc = ct->cc;
    // A message is a single program run, hence one PDU; the outcome below sets either npdusacked
    // or npdusnaked to 1.
    qe_option_addint(qe, QSP_KW_PDUSEQMAX, 1);
    qe->npdusacked = 0;
    qe->npdusnaked = 0;
    vbuf_init(&in.run);
    qe_print(ct, qe, &in.run, vbuf_tostring(&in.source), vbuf_tostring(&in.dest));
    // Must come before in.run is emptied and refilled with the program's output.
    ixo_pdudump(cc, &in.run);

    int rc = ixohelper_writebyte(in.fd, IXO_CMD_RUN);
    if (rc != 0) {
        xlog(LOGC | XLOG_INFO, ixo_msg::WROTE_RUN_FAILED, "ixo_serve", nameno(cc), in.fd, rc,
             errno);
        ixo_killhelper(&in.fd, &in.worker);
        // The worker is gone before it saw the entry: back unchanged.
        connector_addqe(cc->connector, qe);
        return;
    }
    rc = ixohelper_write(in.fd, &in.run);
    xlog(LOGC | XLOG_DEBUG2, ixo_msg::WROTE_RUN, "ixo_serve", nameno(cc), rc);
    // Part of the request may already have reached the worker, so unlike above the entry goes
    // through the error report instead of straight back to the queue.
    if (rc != 0) {
        int e = errno;
        xlog(LOGC | XLOG_INFO, ixo_msg::WROTE_RUN_DATA_FAILED, "ixo_serve", nameno(cc), in.fd, rc,
             e);
        ixo_killhelper(&in.fd, &in.worker);
        connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, e);
        return;
    }
    xlog(LOGC | XLOG_DEBUG2, ixo_msg::WAITING_CHILDPID, "ixo_serve", nameno(cc), in.fd);
    const int child = ixohelper_readint(in.fd, -1);
    xlog(LOGC | XLOG_DEBUG, ixo_msg::WAIT_PROCESS, "ixo_serve", nameno(cc), child);
    if (child < 0) {
        xlog(LOGC | XLOG_DEBUG, ixo_msg::KILL_HELPER, "ixo_serve", nameno(cc), in.worker, child,
             errno);
        ixo_killhelper(&in.fd, &in.worker);
        connector_retry_or_terminate(cc, qe, OP_SEND, CONNECTOR_EVENT_SEND, 0, 1, nullptr);
        return;
    }
    int status = ixohelper_readint(in.fd, ixo_timing.status_ms);
    if (status == -1) {
        // The program leads its own group: whatever it started goes too.
        kill(-child, SIGKILL);
        // The second read collects the status of the killed program. If it arrives, the exchange
        // is still in step and the worker can be kept; if not, the worker is given up as well.
        status = ixohelper_readint(in.fd, ixo_timing.status_after_kill_ms);
        if (status == -1) {
            ixo_killhelper(&in.fd, &in.worker);
            connector_retry_or_terminate(cc, qe, OP_SEND, CONNECTOR_EVENT_SEND, 0, 2, nullptr);
            return;
        }
    }
    // Length and data share one time budget: if output_ms were 1000 and the length took 300, the
    // data would have 700 left.
    const long until = mono_ms() + ixo_timing.output_ms;
    const int n = ixohelper_readint(in.fd, ixo_timing.output_ms);
    xlog(LOGC | XLOG_DEBUG2, ixo_msg::RESPONSE_BYTES, "ixo_serve", nameno(cc), n);
    vbuf_init(&in.run);
    if (n > 0 && n <= IXO_OUTPUT_MAX) {
        // Read into a separate string so that in.run receives either the complete output or
        // nothing.
        std::string out(static_cast<size_t>(n), '\0');
        long left = until - mono_ms();
        if (left > 0 && ixohelper_readn(in.fd, out.data(), n, static_cast<int>(left)) == 0) {
            vbuf_append2(&in.run, out.data(), n);
            xlog(LOGC | XLOG_DEBUG2, ixo_msg::RETURNED_BUF, "ixo_serve", nameno(cc), n, out.data());
        }
    }
    // For n = 5 with a failed read, the length 0 differs from 5 and the worker goes; for n = 0
    // both sides are 0 and it stays. The entry is still settled below from the status already
    // received.
    if (n < 0 || n > IXO_OUTPUT_MAX || vbuf_length(&in.run) != (n > 0 ? n : 0)) {
        // The worker's answer is out of step: it cannot serve the next run.
        ixo_killhelper(&in.fd, &in.worker);
    }
    // The status is in wait format, not a plain exit code: on Linux 256 means exit code 1, while 9
    // means ended by SIGKILL.
    const bool exited = status != STATUS_LOST && WIFEXITED(status);
    xlog(LOGC | XLOG_DEBUG, ixo_msg::CHILD_STATUS, "ixo_serve", nameno(cc),
         static_cast<long>(child), status, exited ? 1 : 0, exited ? WEXITSTATUS(status) : 0);
    // Output is read even without this flag, to keep the exchange in step, but is then not passed
    // on.
    const bool use_response = (ct->connector_flags[1] & 0x1) != 0;  // USE_RESPONSE
    const char *text = use_response ? vbuf_tostring(&in.run) : nullptr;
    // Exit code 0 is accepted and any other code, say 3, is passed on as the result. A run without
    // a normal exit reports 127 and no text, even if output was read.
    if (exited && WEXITSTATUS(status) == 0) {
        qe->npdusacked = 1;
        connector_after_send(ct, qe, OP_SEND, 0, text, SEND_ACCEPTED);
    } else if (exited) {
        qe->npdusnaked = 1;
        connector_after_send(ct, qe, OP_SEND, WEXITSTATUS(status), text, 0);
    } else {
        qe->npdusnaked = 1;
        connector_after_send(ct, qe, OP_SEND, STATUS_SIGNALLED, nullptr, 0);
    }
}

}  // namespace

extern "C" {

// Turns request lines of the form number, tab, value into " keyword:value" pairs on one line, with
// the keyword looked up by number.
void ixo_pdudump(connectorchild_t *cc, vbuf_t *request) {
    if (cc == nullptr || request == nullptr) return;
    const int mask = connector_logpdu(cc);
    if (mask == 0) return;
    connector_t *c = cc->connector;
    std::string header = "path:";
    {
        // The inner block limits the settings reference to copying the address, so it is not held
        // during the logging.
        connector_settings_ref cs(c);
        if (cs && cs->address != nullptr) header += cs->address;
    }
    std::string pairs;
    vbuf_t kw;
    vbuf_init0(&kw);
    const char *p = vbuf_notnull(request);
    const char *end = p + vbuf_length(request);
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        // A last line without a line end runs to the end of the buffer. A line without a tab adds
        // nothing to the dump.
        const char *le = nl != nullptr ? nl : end;
        const char *tab = static_cast<const char *>(memchr(p, '\t', static_cast<size_t>(le - p)));
        if (tab != nullptr) {
            // Emptied for each line, so that it holds the keyword of this line alone.
            vbuf_init(&kw);
            qsp_getkeyword2(atoi(std::string(p, tab).c_str()), &kw);
            pairs += " ";
            pairs += vbuf_notnull(&kw);
            pairs += ":";
            pairs.append(tab + 1, le);
        }
        p = le + 1;
    }
    vbuf_freeptr(&kw);
    // The two mask bits are tested separately, so one dump can go to both the file and the
    // database.
    if (mask & CONNECTOR_LOGPDU_FILE)
        xlog_cb3(nullptr, nullptr, c->name, c->rotate_params, XLOG_PDU + XLOG_INFO,
                 ixo_msg::PDU_WRITE, nameno(cc), header.c_str(), pairs.c_str());
    if (mask & CONNECTOR_LOGPDU_DB) {
        vbuf_t cmd, pdu;
        vbuf_init0(&cmd);
        vbuf_init0(&pdu);
        vbuf_append(&cmd, header.c_str());
        vbuf_append(&pdu, pairs.c_str());
        connector_logpdu_db(cc, 0, -1, -1, &cmd, &pdu);
        vbuf_freeptr(&cmd);
        vbuf_freeptr(&pdu);
    }
}

void ixo_update_retries(connectorchild_t *cc, int level, int command, int status) {
    if (cc == nullptr) return;
    xlog(LOGC | XLOG_DEBUG, ixo_msg::RETRY_LEVEL, "ixo_update_retries", nameno(cc), level, command,
         status);
    if (level != 0) {
        // Both bits are decided afresh while other retry flags survive. Status 8 leaves both
        // clear, 5 sets the retry bit, and 127 sets the retry and connection bits.
        int flags = cc->retryflags & ~(RETRY_FLAG_RETRY | RETRY_FLAG_CONNECTION);
        if (status != 1 && status != 8 && status != 9) flags |= RETRY_FLAG_RETRY;
        if (status == STATUS_SIGNALLED) flags |= RETRY_FLAG_CONNECTION;
        cc->retryflags = flags;
    } else if (command == 0) {
        // Level 0 with command 0 leaves the retry flags alone and sets just the hold delay.
        cc->holddelay.tv_sec = ixo_timing.reconnect_hold_s;
        cc->holddelay.tv_usec = 0;
    }
}

// Thread loop of an outgoing instance: refresh the state, wait for an entry, make sure a worker
// has the right path, prepare the addresses, run the program. Steps that fail after an entry was
// taken hand it on themselves, so the loop just continues.
void ixo_serve(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return;
    connectorchild_t *cc = ct->cc;
    ct->flags |= CT_READER | CT_OUTGOING;
    // Declared outside the loop so that worker, path and buffers carry over from one message to
    // the next.
    ixo_instance_t in;
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        if (dobreak != 0) break;
        if (docontinue != 0) continue;
        // The instance is unregistered while it waits and registered again once it holds an entry.
        cc_unregister_instance(cc);
        if (ct->state == ZUVTHREADSTATE_BOUND) cc_setstate(cc, ZUVTHREADSTATE_IDLE);
        QE *qe = ct_takeorwait(ct, QM_WAIT, nullptr);
        // No entry came; going back to the top lets a stop or a settings change be noticed.
        if (qe == nullptr) continue;
        cc_register_instance(cc);
        if (!ensure_worker(cc, in, qe)) continue;
        // Read again for each entry, so a new address in ct->cs reaches the worker through the
        // comparison in send_path.
        std::string path;
        int msgdelay = 0;
        throttle_t *throttle = nullptr;
        if (ct->cs != nullptr) {
            if (ct->cs->address != nullptr) path = ct->cs->address;
            msgdelay = ct->cs->msgdelay;
            throttle = ct->cs->throttle;
        }
        // Cutting comes before send_path, so lastpath holds the same cut form and a long path is
        // not sent again for each message.
        if (path.size() > static_cast<size_t>(IXO_PATH_MAX)) path.resize(IXO_PATH_MAX);
        if (!send_path(cc, in, path, qe)) continue;
        cc_setstate(cc, ZUVTHREADSTATE_BOUND);
        if (throttle != nullptr) cc_throttle_control_send(cc, throttle);
        if (connector_plugin_before_send2(cc, qe) != 0) continue;
        vbuf_init(&in.source);
        vbuf_init(&in.dest);
        // A non-zero result means no run takes place; it is passed on as the status of the failed
        // send.
        if (int st = connector_getaddresses(cc, qe, &in.source, &in.dest); st != 0) {
            connector_retry_or_terminate(cc, qe, OP_SEND, CONNECTOR_EVENT_SEND, 0, st, nullptr);
            continue;
        }
        run_entry(ct, in, qe);
        // The pause follows a run; entries that dropped out earlier do not cause it.
        if (msgdelay > 0) cc_pause_ms(cc, msgdelay);
    }
    cc_unregister_instance(cc);
    // The worker is told to stop while the connection is still open; closing comes after.
    ixohelper_stop_one(in.fd);
    if (in.fd >= 0) close(in.fd);
}

int ixo_install(connector_settings_t *draft) {
    if (draft == nullptr) return -1;
    // Other connector types get no hooks, yet the call still succeeds.
    if (draft->type == CONNECTOR_TYPE_OUTGOING) {
        draft->hooks.func_serve = ixo_serve;
        draft->hooks.func_update_retries = ixo_update_retries;
    }
    return 0;
}

int ixo_func_setup(connector_t *connector) {
    if (connector == nullptr) return -1;
    // Same installation, applied to the connector's settings draft; a null draft gives -1.
    return ixo_install(connector_settings_draft(connector));
}

void ixo_register(void) {
    connector_driver_register(CONNPROTO_IXO, ixo_install);
}

}  // extern "C"
