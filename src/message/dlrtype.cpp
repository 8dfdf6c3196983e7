// Life cycle of delivery-report records, report details and typed addresses.
#include "message/dlrtype.h"

#include <mutex>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "message/qe.h"
#include "foundation/lock.h"

extern "C" {

// The zeroed block starts with a null text pointer and both numbers 0. It comes from zuv_calloc,
// so it must go back through zuv_free, as typed_address_free does.
typed_address_t *typed_address_create(void) {
    return static_cast<typed_address_t *>(zuv_calloc(1, sizeof(typed_address_t)));
}

void typed_address_free(typed_address_t *address) {
    if (!address) return;
    vbuf_destroy(address->address);
    zuv_free(address);
}

void typed_address_set(typed_address_t *address, const char *text, int ton, int npi) {
    if (!address) return;
    // A null text becomes "", giving strlen a valid string and replacing the old text with one of
    // length 0 instead of keeping it.
    const char *t = text ? text : "";
    vbuf_setvbuf(&address->address, t, static_cast<int>(strlen(t)));
    address->ton = static_cast<qsp_addrton_t>(ton);
    address->npi = static_cast<qsp_addrnpi_t>(npi);
}

void typed_address_set_qe(const typed_address_t *address, QE *qe, int key) {
    if (!address || !qe) return;
    qe_option_add2(qe, key, vbuf_notnull(address->address), vbuf_length(address->address));
    // Relies on the option numbering: the type of number sits at key + 1 and the numbering plan at
    // key + 2. Under another key those neighbours may mean something else, so only the text is
    // added.
    if (key == QSP_KW_SOURCEADDR || key == QSP_KW_DESTADDR) {
        qe_option_addint(qe, key + 1, address->ton);
        qe_option_addint(qe, key + 2, address->npi);
    }
}

}  // extern "C"

namespace {

// DLR_DELAY of the report service, read by every record creation. The
// default is the service's (1 s) until its settings are read.
std::mutex default_delay_lock;
struct timeval default_delay_value = {1, 0};

struct timeval default_delay() {
    // The lock keeps the two fields of the timeval together. Without it, a change from {1, 0} to
    // {0, 500000} could be read as {1, 500000} or {0, 0}.
    std::lock_guard<std::mutex> g(default_delay_lock);
    return default_delay_value;
}

}  // namespace

extern "C" {

void dlr_set_default_delay(struct timeval delay) {
    std::lock_guard<std::mutex> g(default_delay_lock);
    default_delay_value = delay;
}

dlr_t *dlr_create(void) {
    auto *dlr = static_cast<dlr_t *>(zuv_calloc(1, sizeof(dlr_t)));
    // Most records copy no option: one slot, not the eight of a message.
    pbuf_init(&dlr->options.options, 1, 8, qsp_option_free_void);
    dlr->options.flags = 0;
    // Copied by value, so a later dlr_set_default_delay affects new records only.
    dlr->delay = default_delay();
    return dlr;
}

// The strings go back through free and the record through zuv_free, so whoever fills a string
// field must use malloc or strdup. keyword_without_0 is left out because it points into keyword,
// and dirinfo because the record does not own it.
void dlr_free(dlr_t *dlr) {
    if (!dlr) return;
    for (char *s :
         {dlr->id, dlr->sourceaddr, dlr->destaddr, dlr->keyword, dlr->keywordin, dlr->connectorname,
          dlr->route, dlr->xusername, dlr->dlraddress, dlr->dlrpid, dlr->pluginarg, dlr->remoteip,
          dlr->sentconnector, dlr->sentuser, dlr->filename})
        free(s);
    // The typed addresses are embedded in the record, so only their texts are released;
    // typed_address_free would also try to free the struct inside the record.
    vbuf_destroy(dlr->sourceaddrin.address);
    vbuf_destroy(dlr->destaddrin.address);
    pbuf_free(dlr->parts);
    qsp_oh_destroy(&dlr->options);
    zuv_free(dlr);
}

// Overwrites whatever is there without releasing it, so a filled dlrinfo_t must go through
// dlrinfo_destroy first.
void dlrinfo_init(dlrinfo_t *info) {
    if (!info) return;
    memset(info, 0, sizeof *info);
    for (vbuf_t *vb : {&info->keyword, &info->err, &info->infotext, &info->mcc, &info->mnc,
                       &info->msc, &info->imsi, &info->sourceaddr, &info->destaddr,
                       &info->statustext, &info->service_type, &info->part_id, &info->inject_user})
        vbuf_init0(vb);
    // These three need -1 after the memset because their 0 would not read as unset.
    info->bufferedstatus = -1;
    info->network_error = -1;
    info->npdus = -1;
}

dlrinfo_t *dlrinfo_create(void) {
    auto *info = static_cast<dlrinfo_t *>(zuv_malloc(sizeof(dlrinfo_t)));
    dlrinfo_init(info);
    return info;
}

// The list of texts must match the one in dlrinfo_init. Beyond them only proxydata is released;
// qe, oh and pending stay untouched.
void dlrinfo_destroy(dlrinfo_t *info) {
    if (!info) return;
    for (vbuf_t *vb : {&info->keyword, &info->err, &info->infotext, &info->mcc, &info->mnc,
                       &info->msc, &info->imsi, &info->sourceaddr, &info->destaddr,
                       &info->statustext, &info->service_type, &info->part_id, &info->inject_user})
        vbuf_freeptr(vb);
    free(info->proxydata);
    info->proxydata = nullptr;
}

void dlrinfo_free(dlrinfo_t *info) {
    if (!info) return;
    dlrinfo_destroy(info);
    zuv_free(info);
}

void dlrinfo_free_ptr(dlrinfo_t **pinfo) {
    if (!pinfo) return;
    dlrinfo_free(*pinfo);
    *pinfo = nullptr;
}

// A status not listed counts as not final: QSP_STATUS_EXPIRED gives 1, QSP_STATUS_NOTSET gives 0.
int dlr_permanentstatus(int status) {
    switch (status) {
        case QSP_STATUS_DELIVERED:
        case QSP_STATUS_FAILED:
        case QSP_STATUS_DELETED:
        case QSP_STATUS_EXPIRED:
        case QSP_STATUS_REJECTED:
        case QSP_STATUS_CANCELED:
        case QSP_STATUS_ORPHANED:
            return 1;
        default:
            return 0;
    }
}

}  // extern "C"
