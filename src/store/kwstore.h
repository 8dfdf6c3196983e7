// kwstore: the keyword store, which maps a client's original addresses and
// reference to what was sent to the SMS centre, for replies and reports that
// come later. So far only the entry type and its life cycle; the store joins
// later.
#pragma once

#include <ctime>

#include "foundation/vbuftype.h"

extern "C" {

struct kwentry_t {
    int dlr;           // DLR option value; 0 when the message has none
    time_t expire_at;  // in memory only
    time_t sent_at;    // seconds; stored
    vbuf_t key;        // the record key the entry belongs to
    char *source_in;   // owned or null (not set by the store)
    char *dest_in;
    char *source_out;  // as sent to the SMS centre
    char *dest_out;
    char *kw;       // the client's reference (MESSAGEIDIN)
    char *kw_out;   // the SMS centre's message id
    vbuf_t qeid_s;  // the gateway's message id
};

kwentry_t *kwentry_create(void);
void kwentry_free(kwentry_t *entry);

struct connector_t;
// Removes the entry of a message that is finished for good.
void kwstore_remove(connector_t *connector, const char *sourceaddr, const char *destaddr,
                    const char *messageidin);

// References (char *, owned by the list) of entries of cc's user still in
// the gateway, or null; entries that reached the SMS centre go to
// *forwarded as dlr_messageinfo_t (message/dlrtype.h). With deleteit the
// queued messages are deleted. Least form (least_kwstore.cpp): no entries.
struct connectorchild_t;
struct pbuf_t;
pbuf_t *kwstore_query(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                      const char *kw, pbuf_t **forwarded, int deleteit);

}  // extern "C"
