// The default HTTP transport of DLL connectors.
#include "plugins/httptransport.h"

#include <string.h>

#include "core/connector/connector.h"
#include "foundation/deadline.h"
#include "foundation/log.h"
#include "foundation/vbuftype.h"
#include "http/cookie.h"
#include "http/http.h"
#include "plugins/dll_connector.h"

namespace {

// FORCECLOSE of the connector's first flag word.
constexpr int FLAG0_FORCECLOSE = 0x40000;
// Operations whose encoded data travels as the request body; any other smscop value becomes a GET
// with the data in the URL.
constexpr int OP_POST = 2;
constexpr int OP_POST_FORM = 3;

// Gives null while the instance has no transport state.
cookiejar_t *jar_of(connectorchild_t *cc) {
    auto *info = static_cast<httptransportinfo_t *>(cc->transportinfo);
    return info != nullptr ? info->jar : nullptr;
}

}  // namespace

extern "C" {

int httptransport_init(connectorchild_t *cc) {
    if (cc == nullptr) return -1;
    // Releasing earlier state first keeps a repeated init from leaking the old cookie jar.
    httptransport_free(cc);
    auto *info = new httptransportinfo_t{cookiejar_create()};
    cc->transportinfo = info;
    return 0;
}

void httptransport_free(connectorchild_t *cc) {
    if (cc == nullptr || cc->transportinfo == nullptr) return;
    auto *info = static_cast<httptransportinfo_t *>(cc->transportinfo);
    cookiejar_free(info->jar);
    delete info;
    // The cleared slot makes a second free a no-op and lets jar_of answer null.
    cc->transportinfo = nullptr;
}

int httptransport_write(connectorchild_t *cc, void *varg) {
    auto *arg = static_cast<dll_encoder_arg_t *>(varg);
    if (cc == nullptr || arg == nullptr) return DLL_STATUS_CLOSE;
    const int len = vbuf_length(arg->vbuf);
    // Nothing to send counts as success. With httpdata present the request goes out even when the
    // encoded data is empty.
    if (len == 0 && arg->httpdata == nullptr) return DLL_STATUS_DONE;
    connector_t *c = cc->connector;
    http_request_t *req = http_request_create();
    http_request_set_url(req, nullptr, c);
    if (dll_http_request_t *h = arg->httpdata; h != nullptr) {
        if (h->protocol != 0) req->protocol = h->protocol;
        vbuf_appendbuf(&req->url, h->urldata);
        if (vbuf_length(h->headers) > 0) {
            vbuf_appendbuf(&req->request_headers, h->headers);
            // Trailing line ends are stripped and a single one is put back, because an empty line
            // would end the header block early. The length is tested again since a block of
            // nothing but line ends is now empty.
            vbuf_chop_all(&req->request_headers, "\r\n");
            if (vbuf_length(&req->request_headers) > 0) vbuf_append(&req->request_headers, "\r\n");
        }
    }
    // A plain POST keeps this value; the form POST alone replaces it.
    req->request_contenttype = HTTP_CONTENTTYPE_NONE;
    if (arg->smscop == OP_POST || arg->smscop == OP_POST_FORM) {
        req->nmethod = HTTP_METHOD_POST;
        vbuf_appendbuf(&req->data, arg->vbuf);
        if (arg->smscop == OP_POST_FORM) req->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
    } else {
        req->nmethod = HTTP_METHOD_GET;
        if (len > 0) {
            // Appended directly after a query the URL already has.
            if (strchr(vbuf_notnull(&req->url), '?') == nullptr) vbuf_append(&req->url, "?");
            // No separator is added here: "/send" with "to=1" gives "/send?to=1", but after
            // "/send?u=x" the driver's data must itself begin with "&".
            vbuf_appendbuf(&req->url, arg->vbuf);
        }
    }
    http_request_set_auth(req, c, nullptr);
    cookiejar_t *jar = jar_of(cc);
    cookiejar_expire(jar);
    http_pdudump(cc, req, 0, 0);
    const int forceclose = (connector_getflags(c, 0) & FLAG0_FORCECLOSE) != 0 ? 1 : 0;
    const int rc = http_send_request(req, cc->FD, forceclose, jar);
    http_request_free(req);
    return rc != 0 ? DLL_STATUS_CLOSE : DLL_STATUS_DONE;
}

int httptransport_read(connectorchild_t *cc, void *varg) {
    auto *arg = static_cast<dll_encoder_arg_t *>(varg);
    if (cc == nullptr || arg == nullptr) return DLL_STATUS_CLOSE;
    deadline_t dl;
    // One deadline covers the whole reply; a zero or negative driver timeout falls back to the 25
    // second default.
    deadline_init_usecs(arg->timeout > 0 ? arg->timeout : HTTPTRANSPORT_DEFAULT_TIMEOUT, 0, &dl);
    cookiejar_t *jar = jar_of(cc);
    http_response_t *res = http_read_reqresponse(cc, cc->FD, &dl, jar);
    if (res == nullptr) {
        // Without a reply the driver sees error -1 and a forced close, and arg->vbuf stays as it
        // was.
        arg->error = -1;
        arg->forceclose = 1;
        return DLL_STATUS_CLOSE;
    }
    http_logpdu_response(cc, res);
    arg->forceclose = res->forceclose;
    arg->error = res->status != 0 ? res->status : -1;
    // The body is handed over whatever the status. A 404, for example, sets error to 404, fills
    // vbuf and still returns DLL_STATUS_CLOSE unless the flag below is set. The copy must come
    // before the response is destroyed.
    vbuf_appendbuf(arg->vbuf, &res->data);
    int rc = DLL_STATUS_CLOSE;
    if ((arg->flags & DLL_ARG_IN_IGNORE_TRANSPORT_STATUS) != 0 ||
        (res->status >= 200 && res->status <= 299))
        rc = DLL_STATUS_DONE;
    cookiejar_expire(jar);
    http_response_destroy(res);
    return rc;
}

}  // extern "C"
