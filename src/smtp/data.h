// data: the DATA command of the SMTP server: the mail read, delivery status
// notifications turned into reports, other mails into one message per
// recipient for the intake, and the final reply.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "foundation/vbuftype.h"

struct smtpsession_t;
struct mimemail_t;
struct mimepart_t;

// Connector flag bits read here (word 0).
constexpr int SMTP_F0_USESENDER = 0x1000;
constexpr int SMTP_F0_USESUBJECT = 0x2000;
constexpr int SMTP_F0_USEPRIORITY = 0x4000;

// A mail as DATA delivered it: lines joined with CRLF, dots unstuffed.
struct smtp_mailtext_t {
    vbuf_t text;
    bool toolong = false;  // more than the limit arrived (and was dropped)
    bool inbody = false;   // the empty line after the header was seen
    size_t bodysize = 0;   // octets after that line
    smtp_mailtext_t();
    ~smtp_mailtext_t();
    smtp_mailtext_t(const smtp_mailtext_t &) = delete;
    smtp_mailtext_t &operator=(const smtp_mailtext_t &) = delete;
};

// Most octets a SIZE parameter reserves before the mail arrives.
constexpr size_t SMTP_SIZE_RESERVE_MAX = 1 << 20;

// Reads up to the line "." within smtp_server_timing.wait_ms: 0, or -1
// when the connection failed or the time ran out (nothing is answered).
int smtp_read_mail(smtpsession_t *session, int maxlen, int keepdots, smtp_mailtext_t *mail);
// 1 when the mail was a delivery status notification and has been answered.
int smtp_checkdlr(smtpsession_t *session, mimemail_t *mail);
// The reports of one part and its sub-parts; their count.
int smtp_dsn_findstatus(mimepart_t *part, smtpsession_t *session);
// The final reply for the ids of the recipients ("-" and a code for a refusal).
void smtp_data_end(smtpsession_t *session, const std::vector<std::string> &ids);

namespace smtp_data_msg {
constexpr const char *REJECT_EMPTY = "%s: %s rejecting empty message to %s on the way in\n";
constexpr const char *MIME_FAILED = "%s: %s fatal mime parse error.\n";
constexpr const char *DSN_NO_ID = "%s: %s delivery status without an envelope id of ours\n";
constexpr const char *DSN_NO_RCPT = "%s: %s delivery status for %s without Original-Recipient\n";
constexpr const char *DSN_UNTRUSTED =
    "%s: %s delivery status from a client neither authenticated nor in LOCALIPS: ignored\n";
}  // namespace smtp_data_msg
