// received: the content of a mail the SMTP server took, as its message:
// the text (sender and subject in front when the connector asks for them,
// then converted for the intake), or, on an MMS connector, an MMS whose
// binary body is built from the mail's parts.
#pragma once

#include <string>

struct QE;
struct address_t;
struct mimemail_t;
struct smtpsession_t;

// MESSAGE and CHARCODE of qe from the body of mail, which is in charcode
// (0: none declared). With USESENDER the session's sender and with
// USESUBJECT the mail's subject go in front, each followed by SEPARATOR and
// written in the body's code, the sender first; a report gets neither. The
// text is then converted for the intake (inbound mappings). An EMAIL keeps
// its body as it came, and an MMS gets its body per recipient
// (smtp_handle_mms): for them nothing is done here.
void smtp_received_text(smtpsession_t *session, QE *qe, const mimemail_t *mail, int msgtype,
                        int charcode);

// One recipient's copy of a mail received as an MMS: credits, addresses,
// the MMS body of the mail's parts, the before_receive plug-ins, then the
// intake. 0 with the new id in *id, or the result code; the entry is taken
// in every case.
int smtp_handle_mms(smtpsession_t *session, QE *qe, const address_t *to, const mimemail_t *mail,
                    std::string *id);
