// kwsession: keyword sessions, which keep routing the messages between two
// addresses to the target a keyword chose, for a while. So far only the
// session record with the fields the record codec uses and its life cycle;
// the set of sessions and its stores join later.
#pragma once

#include <cstdint>
#include <ctime>

#include "foundation/vbuftype.h"
#include "message/routetarget.h"

extern "C" {

struct kwsession_t {
    int id;        // always 0
    int lifetime;  // seconds
    int flags;     // 0x1 legacy spool file, 0x2 Tokyo Cabinet record, 0x4 LevelDB record
    int busy;      // routings using the session now
    time_t expires;
    routetarget_t *target;  // owned
    vbuf_t *sourceaddr;     // owned: the key of the session with destaddr
    vbuf_t *destaddr;
    uint8_t uuid[16];  // record key, set on the first save
    int has_uuid;
};

kwsession_t *kwsession_create(void);
void kwsession_free(kwsession_t *session);

}  // extern "C"
