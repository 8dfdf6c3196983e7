// mmstomime: the mail form of an MMS entry. The entry's binary MMS body
// (MESSAGE) is read into its parts, which become a MIME multipart mail under
// the common header fields; the receiving gateway's SMTP server turns the
// parts back into an MMS body.
#include <string>

#include "core/connector/connector.h"
#include "message/mimemail.h"
#include "message/mm7write.h"
#include "message/mmstype.h"
#include "message/qe.h"
#include "smtp/compose.h"

extern "C" {

int smtp_mmstomime(vbuf_t *buffer, connectorchild_t *cc, QE *qe, const char *from, const char *to,
                   const char *subject, int dlr) {
    if (buffer == nullptr || qe == nullptr) return -1;
    mms_createfromqe(qe);
    const auto *mms = static_cast<const mms_t *>(qe->mms);
    // A body that holds no part (none, corrupt, or over the part limit)
    // makes no mail worth sending.
    if (mms == nullptr || mms->body == nullptr || pbuf_size(mms->body->parts) <= 0) return -1;
    std::string boundary;
    if (cc != nullptr && cc->connector != nullptr) {
        connector_settings_ref cs(cc->connector);
        if (cs && cs->mimeboundary != nullptr) boundary = cs->mimeboundary;
    }
    smtp_genbasicheader(buffer, cc, qe, from, to, subject, dlr);
    vbuf_append(buffer, "\r\nMime-Version: 1.0\r\n");
    // Without a MIMEBOUNDARY the writer draws a random one.
    mms_encodemime(buffer, qe, boundary.empty() ? nullptr : boundary.c_str());
    return 0;
}

}  // extern "C"
