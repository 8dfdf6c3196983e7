// message: a decoded message as the drivers of library and HTTP connectors
// and the HTTP-language plug-ins exchange it with the message core.
//
// The record owns its texts, its option list and its PDUs; the queue entry
// it may point at and the MMS body belong to someone else. Not synchronised:
// one thread fills and hands it on.
#pragma once

#include <cstdint>
#include <ctime>

#include "message/qsp.h"
#include "foundation/pbuf.h"
#include "foundation/vbuftype.h"

#include "message/qspoption.h"

constexpr int32_t MESSAGE_VP_NONE = INT32_MIN;  // `vp` when no validity is set
constexpr int MESSAGE_OPTIONS_ROOM = 4;

extern "C" {

struct QE;
struct mimepart_t;

struct message_t {
    char *id;  // owned, or null
    int32_t charcode;
    int32_t concatsmsmax;  // -1 unset
    int32_t concatsmsref;  // -1 unset
    int32_t concatsmsseq;  // -1 unset
    int32_t dcs;           // 0: none
    int32_t destaddr_npi;  // numbering plan (qsp_addrnpi_t); -1 unset
    int32_t destaddr_ton;  // type of number (qsp_addrton_t); -1 unset
    int32_t destport;      // -1 none
    int32_t dlr;           // 0: no report asked
    uint32_t flags;
    int32_t len;
    int32_t messagetype;
    int32_t msgclass;
    int32_t protocolid;
    int32_t sourceaddr_npi;  // -1 unset
    int32_t sourceaddr_ton;  // -1 unset
    int32_t sourceport;      // -1 none
    qsp_status_t status;
    int32_t udhlen;
    int32_t vp;  // seconds; MESSAGE_VP_NONE
    time_t deltime;
    char *receipt;  // owned, or null
    char *itemid;   // owned, or null
    QE *qe;         // not owned
    qsp_oh_t oh;  // further options
    pbuf_t *pdus;         // owned with their free function, or null
    mimepart_t *mmsbody;  // not owned
    vbuf_t sourceaddr;
    vbuf_t destaddr;
    vbuf_t message;
    vbuf_t udh;  // header bytes
    vbuf_t keyword;
    vbuf_t messageid_in;
    vbuf_t username;
};

message_t *message_create(void);
// Releases the contents and leaves texts empty and pointers null, so a second
// call is harmless; the record itself stays.
void message_destroy(message_t *message);
void message_free(message_t *message);
void message_free_ptr(message_t **pmessage);

}  // extern "C"
