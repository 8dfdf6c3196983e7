// mmstype: see mmstype.h.
#include "message/mmstype.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "message/mimemail.h"

extern "C" {
const char MMS_MSG_NO_DECODER[] = "MMS decoding is not available";
const char MMS_MSG_ADDRTYPE[] = "%s: unrecognized address format `%s'\n";

void mms_destroy(mms_t *mms) {
    if (mms == nullptr) return;
    pbuf_free(mms->to);
    pbuf_free(mms->cc);
    pbuf_free(mms->bcc);
    free(mms->from);
    mimepart_free(mms->body);
    free(mms);
}

void mms_destroy_ptr(mms_t **mms) {
    if (mms == nullptr) return;
    mms_destroy(*mms);
    *mms = nullptr;
}

mms_t *mms_decode(QE *, const void *, int, int *status, vbuf_t *errtext) {
    if (status != nullptr) *status = MMS_DECODE_UNSUPPORTED;
    if (errtext != nullptr) {
        vbuf_truncatehead(errtext, vbuf_length(errtext));
        vbuf_append(errtext, MMS_MSG_NO_DECODER);
    }
    return nullptr;
}

int mms_submit(connectorchild_t *, QE *, mms_t *, const char *) {
    return -1;
}

void mms_getaddrtype(const char *address, int *type, int *len) {
    int t = -1, l = 0;
    if (address != nullptr) {
        l = static_cast<int>(strlen(address));
        if (const char *slash = strchr(address, '/')) {
            static const struct {
                const char *suffix;
                int type;
            } kinds[] = {{"/TYPE=PLMN", 1}, {"/TYPE=IPV4", 2}, {"/TYPE=IPV6", 3}};
            bool known = false;
            for (const auto &k : kinds) {
                if (strcasecmp(slash, k.suffix) == 0) {
                    t = k.type;
                    known = true;
                }
            }
            if (!known) xlog(XLOG_ERROR, MMS_MSG_ADDRTYPE, "mms_getaddrtype", address);
            l = static_cast<int>(slash - address);
        } else {
            t = strchr(address, '@') != nullptr ? 4 : 1;
        }
    }
    if (type != nullptr) *type = t;
    if (len != nullptr) *len = l;
}

void mms_createfromqe(QE *) {}

}  // extern "C"
