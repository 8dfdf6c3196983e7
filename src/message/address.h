// address: an address with the message type and address kind it belongs to,
// as the MMS and SMTP interfaces handle recipients and senders.
#pragma once

#include <cstdint>

#include "foundation/vbuftype.h"

extern "C" {

struct address_t {
    int32_t msgtype;   // -1 unset
    int32_t addrtype;  // qsp_addrtype_t: -1 none, 1 phone number, 2 IPv4, 3 IPv6, 4 e-mail
    int32_t dlr;       // -1 unset
    vbuf_t orig;       // as given
    vbuf_t formatted;  // after formatting
};

// A new address: msgtype -1, a phone number, dlr -1, empty texts.
address_t *address_create(void);
void address_free(address_t *address);
void address_free_ptr(address_t **paddress);

}  // extern "C"
