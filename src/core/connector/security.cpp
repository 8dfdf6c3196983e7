// security: the address black and white lists on a connector instance: the
// instance's connector lists, name and peer handed to the list check of
// policy/acl.h.
#include <string>

#include "core/connector/connector.h"
#include "core/connector/connlog.h"
#include "message/qe.h"
#include "policy/acl.h"
#include "policy/accesstype.h"

extern "C" {

int security_docheck(connectorchild_t *cc, const char *address, int usertype) {
    if (policy_overrides.docheck != nullptr) return policy_overrides.docheck(cc, address, usertype);
    if (address == nullptr || *address == '\0') return ACL_CHECK_PASS;
    acl_site_t site{};
    std::string remoteip;
    connector_t *connector = nullptr;
    if (cc != nullptr) {
        mutex_lock(cc->userlock);
        if (cc->remoteip != nullptr) remoteip = cc->remoteip;
        mutex_unlock(cc->userlock);
        connector = cc->connector;
        site.cc = cc;
        site.nameno = cc->nameno;
    }
    // The settings stay referenced while their lists are read.
    connector_settings_ref cs(connector);
    site.connector = connector != nullptr ? connector_name(connector) : "";
    site.remoteip = remoteip.c_str();
    site.black = cs ? cs->aclblack : nullptr;
    site.white = cs ? cs->aclwhite : nullptr;
    return acl_docheck(&site, address, usertype);
}

// For plug-ins: the check on a message's sender (kind 0) or receiver (1),
// with a REJECT event in the connector's event log when refused.
__attribute__((visibility("default"))) int security_check(connectorchild_t *cc, QE *qe,
                                                          int usertype) {
    if (qe == nullptr) return ACL_CHECK_PASS;
    int key;
    if (usertype == ACL_USER_SOURCEADDR)
        key = QSP_KW_SOURCEADDR;
    else if (usertype == ACL_USER_DESTADDR)
        key = QSP_KW_DESTADDR;
    else
        return ACL_CHECK_PASS;
    int rc = security_docheck(cc, qe_option_get(qe, key), usertype);
    if (rc == ACL_CHECK_REJECTED)
        connector_log_qe(cc, CONNECTOR_EVENT_REJECT, qe, logdata_create2(0, 0, "acl"));
    return rc;
}

}  // extern "C"
