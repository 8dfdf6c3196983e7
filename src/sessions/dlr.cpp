// dlr: see dlr.h.
#include "sessions/dlr.h"

#include "core/connector.h"
#include "core/svcjournal.h"

namespace {
// A null child or an unset name becomes "-", so %s gets no null pointer and the journal line keeps
// its first field.
const char *nameno(connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "-";
}
}  // namespace

extern "C" void dlr_setsubmitted_or_fake(connectorchild_t *cc, QE *qe, const char *sourceaddr,
                                         const char *destaddr) {
    svcjournal_add("dlr_setsubmitted %s %s %s %s", nameno(cc), qe_id_s(qe),
                   sourceaddr != nullptr ? sourceaddr : "-", destaddr != nullptr ? destaddr : "-");
}

extern "C" void dlr_update(connectorchild_t *cc, QE *qe, const char *keyword) {
    // Only a null keyword becomes "-"; an empty one leaves the last field blank.
    svcjournal_add("dlr_update %s %s %s", nameno(cc), qe_id_s(qe),
                   keyword != nullptr ? keyword : "-");
}

extern "C" void dlr_send(connectorchild_t *cc, QE *qe, int status, int protostatus,
                         const char *errbuf) {
    // An empty errbuf counts as absent too: status 2, protostatus 5 and "" end the line with "2 5
    // -".
    svcjournal_add("dlr_send %s %s %d %d %s", nameno(cc), qe_id_s(qe), status, protostatus,
                   errbuf != nullptr && *errbuf != '\0' ? errbuf : "-");
}
