// sat: source-address translation entries, which map a sender to the pool
// address its message went out with, so replies find their way back. So far
// only the entry type with the fields the record codec uses and its life
// cycle; the pools, the index and the stores join later.
#pragma once

#include <ctime>

#include "foundation/vbuftype.h"

extern "C" {

struct satentry_t {
    int id;                   // nonzero: came from an XML import
    int flags;                // 0x1 legacy spool file, 0x2 in sat.hdb, 0x4 in LevelDB
    int origmessage_charset;  // character code of the quoted text's source
    time_t expire;            // absolute expiry, seconds
    // Byte buffers, owned, null until set.
    vbuf_t *sourceaddr;
    vbuf_t *sat_sourceaddr;
    vbuf_t *reference;
    vbuf_t *username;
    vbuf_t *route;
    vbuf_t *messageid;
    vbuf_t *references;
    vbuf_t *origmessage;
    vbuf_t *sourcefullname;
    vbuf_t *destfullname;
    vbuf_t *subject;
    vbuf_t *destaddr;
};

satentry_t *satentry_create(void);
void satentry_free(satentry_t *entry);

struct connectorchild_t;
struct QE;

// Source-address translation of one message (incoming 1: received,
// 0: sent). sat_restore puts back the addresses of a reply from a stored
// translation; sat_create replaces the source by a pool address. Each
// answers 0 or a result code that refuses the message. Least form until the
// pools land: no pool exists, so both change nothing and answer 0.
int sat_restore(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, vbuf_t *destaddr);
int sat_create(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, vbuf_t *destaddr);

// One source-address pool (defined with the pools).
struct satpool_t;
typedef void (*satpool_func_t)(const satpool_t *pool, void *arg);
// Calls func for every pool; the pool's name. Least form until the pools
// land (least_satpools.cpp): there is no pool, so func is never called.
void sat_for_all_pools(satpool_func_t func, void *arg);
const char *satpool_get_name(const satpool_t *pool);

}  // extern "C"
