#include "core/intake.h"

#include "core/connector.h"
#include "foundation/timeutil.h"

extern "C" QE *connector_createqe(connectorchild_t *cc) {
    time_t secs = 0;
    long usecs = 0;
    xgettime2(&secs, &usecs);
    QE *qe = qe_create_at2(secs, usecs);
    if (cc != nullptr && cc->connector != nullptr)
        qe_option_add(qe, QSP_KW_CONNECTOR, cc->connector->name);
    qe_option_addtime(qe, QSP_KW_STARTSECS, secs);
    qe_option_addint(qe, QSP_KW_STARTMSECS, static_cast<int>(usecs / 1000));
    return qe;
}
