// dlrtype: the delivery-report record kept for a message that wants a report. So far only the
// fields the record codec stores and the record's life cycle; matching, the indexes and the stores
// join later.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>

#include "core/qspoption.h"
#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

extern "C" {

struct dlr_t {
    int32_t status;  // requested-report bits
    int32_t flags;
    time_t created, expires, expired, submitted, donets;  // seconds; 0 = unset
    // Owned C strings, null when absent.
    char *sourceaddr;
    char *destaddr;
    char *keyword;
    char *keywordin;
    char *connectorname;
    char *route;
    char *xusername;
    char *dlraddress;
    char *dlrpid;
    char *remoteip;
    typed_address_t sourceaddrin;
    typed_address_t destaddrin;
    struct timeval delay;  // hold time of the report messages
    pbuf_t *parts;         // owned C strings: ids of the records this one stands for
    qsp_oh_t options;      // IMSI, MCC, MNC, MSC, ORIGINAL_CHARGE copies
};

dlr_t *dlr_create(void);
void dlr_free(dlr_t *dlr);

}  // extern "C"
