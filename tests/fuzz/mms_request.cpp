// Fuzz target: the request of an incoming MMS connector. The input's first
// line is the Content-Type header, the rest the body. It goes through the
// MM7 decoder and the PAP decoder (on an MM7 and a PAP connector), each with
// a fresh entry; what they decode is submitted as the server would, through
// the intake onto a sink connector that records the entries and is emptied
// after every input. Every entry must end exactly once: a double free or a
// leak shows under the sanitizers.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "core/connector/connector.h"
#include "core/load/connload.h"
#include "core/receipt/dlr.h"
#include "core/route/intake.h"
#include "core/queue/qeutil.h"
#include "core/queue/queues.h"
#include "foundation/listtype.h"
#include "foundation/rfc822.h"
#include "foundation/threadtype.h"
#include "http/http.h"
#include "message/mmstype.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "mms/mmsin.h"
#include "mms/mmsout.h"
#include "sessions/sessions.h"
#include "store/qestore.h"
#include "store/seqno.h"

namespace {

connector_t *sink = nullptr;

connector_t *make(const char *name, int type, int protocol) {
    connector_t *c = connector_create(name);
    connector_add(c);
    connector_settings_t *d = connector_settings_draft(c);
    d->type = type;
    d->protocol = protocol;
    d->address = xstrdup("127.0.0.1:0");
    d->qpriority = 3;
    d->default_vp = CONNECTOR_UNSET;
    if (type == CONNECTOR_TYPE_INCOMING) {
        d->route = vbuf_createbuf("fuzzsink");
        mms_install(d);
    }
    connector_settings_publish(c);
    connector_reset_flags(c);
    return c;
}

struct instances {
    connectorchild_t *mm7 = nullptr, *pap = nullptr;
};

const instances &setup() {
    static instances in;
    static const bool ready = [] {
        qsp_init_options();
        zuvthread_init();
        connector_init();
        sessions_init();
        dlr_init();
        mms_register();
        char tmpl[] = "/tmp/vorn-fuzz-mms-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) spooldir = strdup(tmpl);
        qe_seqno_init(nullptr, BACKEND_LEVELDB);
        sink = make("fuzzsink", CONNECTOR_TYPE_OUTGOING, CONNPROTO_SMPP);
        in.mm7 = connectorchild_create(make("fuzzmm7", CONNECTOR_TYPE_INCOMING, CONNPROTO_MM7), 0);
        in.pap = connectorchild_create(make("fuzzpap", CONNECTOR_TYPE_INCOMING, CONNPROTO_PAP), 0);
        return true;
    }();
    (void)ready;
    return in;
}

int drain() {
    int n = 0;
    list_t *l = connector_getqueue_for(sink, 0, nullptr, nullptr);
    while (l != nullptr) {
        auto *qe = static_cast<QE *>(list_extractfirst(l));
        if (qe == nullptr) break;
        qe_free2(qe, 0);
        ++n;
    }
    return n;
}

http_request_t *request(connectorchild_t *cc, const std::string &ct, const uint8_t *body,
                        size_t len) {
    http_request_t *req = http_request_create();
    req->cc = cc;
    req->nmethod = HTTP_METHOD_POST;
    if (!ct.empty()) rfc822_addfield(&req->headers, "Content-Type", ct.c_str());
    vbuf_append2(&req->data, reinterpret_cast<const char *>(body), static_cast<int>(len));
    return req;
}

// Decoded as the server does, then submitted: the submission takes the entry.
void submit(connectorchild_t *cc, QE *qe, mms_t *mms) {
    if (mms == nullptr) {
        qe_free(qe);
        return;
    }
    mms->qe = qe;
    if (mms->messagetype == 0x94) {
        // A result notification: each recipient looks for the report record.
        qe_option_replaceint(qe, QSP_KW_MSGTYPE, QSP_MSGTYPE_DLR);
        mms_submit(cc, qe, mms, "");
        mms_destroy(mms);
        return;
    }
    const bool submission = mms->messagetype == 0x80 || mms->messagetype == 0x87 ||
                            mms->messagetype == 0x90 || mms->messagetype == 0x82 ||
                            mms->messagetype == 0x86;
    if (!submission) {
        mms_destroy(mms);
        qe_free(qe);
        return;
    }
    qe->mms = mms;
    if (qe_db_getid(qe) != 0) {
        qe_free(qe);
        return;
    }
    mms_submit(cc, qe, mms, mms->from != nullptr ? mms->from : "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const instances &in = setup();
    const void *nl = memchr(data, '\n', size);
    const size_t linelen =
        nl != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nl) - data) : size;
    std::string ct(reinterpret_cast<const char *>(data), linelen);
    if (!ct.empty() && ct.back() == '\r') ct.pop_back();
    if (ct.find('\0') != std::string::npos) return 0;
    const uint8_t *body = data + (nl != nullptr ? linelen + 1 : size);
    const size_t bodylen = size - static_cast<size_t>(body - data);

    {
        http_request_t *req = request(in.mm7, ct, body, bodylen);
        QE *qe = connector_createqe(in.mm7);
        int mm7status = 1000;
        char *version = nullptr;
        mms_t *mms = mm7_decode(in.mm7, req, qe, &mm7status, &version);
        free(version);
        submit(in.mm7, qe, mms);
        http_request_free(req);
    }
    {
        http_request_t *req = request(in.pap, ct, body, bodylen);
        QE *qe = connector_createqe(in.pap);
        int papstatus = 1000;
        mms_t *mms = pap_decode(in.pap, req, qe, &papstatus);
        submit(in.pap, qe, mms);
        http_request_free(req);
    }
    drain();
    return 0;
}
