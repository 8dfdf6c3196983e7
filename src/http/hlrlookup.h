// hlrlookup: answers to HLR lookups made through the HTTP API.
#pragma once

#include "message/qe.h"

extern "C" {

// Hands the report message answering an HLR lookup to the waiting HTTP
// request; takes the message over.
void hlrlookup_reply(QE *qe);

#define HLRLOOKUP_MSG_NO_REQUEST "%s: no HLR lookup waits for %s\n"

}  // extern "C"
