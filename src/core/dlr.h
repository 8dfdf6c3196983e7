// dlr: the delivery-report service: records kept for the reports to come,
// matching an incoming report to its record, the report messages made from
// them, and their load, import and export. The record types are the message
// model's (message/dlrtype.h); the store keeps them (store/dlrstore.h).
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "message/dlrtype.h"

struct dynconf3_t;

extern "C" {

struct connectorchild_t;
struct connector_t;

// Module state and the store; 0 or the store's init result.
int dlr_init(void);
void dlr_refresh(dynconf3_t *dc3);
// The settings in force (a copy).
dlr_settings_t dlr_get_settings(void);
// 1 while a new record may be made (DLRSSIZE_REJECT).
int dlr_allow_new(void);
// Records not yet expired (the count the limits use), and every record held.
int dlr_count(void);
int dlr_count_all(void);

// Record for an entry queued on its outgoing connector; cc the receiving
// instance. Waits for a record another thread holds busy.
void dlr_add(connectorchild_t *cc, QE *qe, int status);
// A new record, busy once and indexed; null without DESTADDR.
dlr_t *dlr_add0(connectorchild_t *cc, QE *qe, int status);
const char *dlr_get_vorn_id(QE *qe);
int dlr_get_expires_status(connector_t *connector);
void dlr_save(dlr_t *dlr);
void dlr_cache(dlr_t *dlr);
// Busy once more, or null (absent, busy or being removed).
dlr_t *dlr_extractbyid(const char *id);
dlr_t *dlr_extractbyqe(QE *qe);
void dlr_release(dlr_t *dlr);
void dlr_remove(dlr_t *dlr);
// Caller holds busy_lock.
void dlr_remove_locked(dlr_t *dlr);
// 1 the record stays, 0 it goes; releases it either way.
int dlr_keepifneeded(dlr_t *dlr, int status);
void dlr_update(connectorchild_t *cc, QE *qe, const char *keyword);
void dlr_update_charge(connectorchild_t *cc, dlr_t *dlr, QE *qe);
void dlr_setsubmitted_or_fake(connectorchild_t *cc, QE *qe, const char *sourceaddr,
                              const char *destaddr);
// 1 when a message to destaddr (any message, for an empty one) went out and
// its next hop's id is still to come: a report that matches nothing may
// have overtaken that id. minmatch: DLRMINMATCHLENGTH of the receiving
// connector (trailing characters that must agree; 0 or less: all).
int dlr_awaiting_id(const char *destaddr, int minmatch);
void dlr_flush(int forced);
void dlr_shutdown(void);

// ---- matching and report messages ------------------------------------------
// 1 when a report message was made or the report passed on. The caller owns
// info; info->qe is consumed on every path.
int dlr_extract_and_send(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                         dlrinfo_t *info, qeid_t *id);
// The matched record, busy, or null.
dlr_t *dlr_extract(connectorchild_t *cc, const char *keyword, dlrinfo_t *info);
// The search of one keyword/address match (the store's extract operation).
struct dlrfindarg_t;
// Caller holds busy_lock. The record taken, busy not yet counted, or null.
dlr_t *dlr_extract_in_kwmap(dlrfindarg_t *arg, const char *keyword, int length);
void dlr_send(connectorchild_t *cc, QE *qe, int status, int protostatus, const char *errbuf);
int dlr_send2(connectorchild_t *cc, dlr_t *dlr, const char *sourceaddr, const char *destaddr,
              dlrinfo_t *info, qeid_t *id);
QE *dlr_createqe(connector_t *connector, dlr_t *dlr, int status);
void dlr_addroute(QE *qe, dlr_t *dlr);
void dlr_post_response(connectorchild_t *cc, QE *qe, int status);
void dlr_keep_or_remove(QE *qe, dlr_t *dlr, int status);
void dlr_clear_unmatched(connectorchild_t *cc);

// The error code of a report (err, or infotext in place of a "000"): 1 and
// *value when one is read, else 0 (none, 0 or out of range; out of range
// sets *invalid).
int dlr_parse_errcode(const char *err, int errlen, const char *infotext, int infolen, int status,
                      int hex, long *value, int *invalid);
// The numeric value of a keyword (past its zeros) from 1 to 9223372036854775806, else 0.
int64_t dlr_keyword_int(const char *keyword);

// ---- load, import, export --------------------------------------------------
int dlr_import(int convert);
int dlr_allow_load(const dlr_t *dlr, time_t now);
void dlr_cache_from_load(dlr_t *dlr);
int dlr_export(FILE *fp);
void dlr_checkexpire(void);

// ---- test support ------------------------------------------------------------
// How long dlr_add, dlr_setsubmitted_or_fake and dlr_update wait for a busy
// record before they give up (milliseconds; default 5000).
void dlr_set_busy_wait_ms(int ms);
// Records listed under the keyword (past its zeros) in kwmap.
int dlr_kwmap_count(const char *keyword);

// ---- cancel requests --------------------------------------------------------
// Least forms until cancel requests join (least_dlrcancel.cpp): no record
// matches, nothing is forwarded.
// Message-infos of matching messages still queued (null when none); the
// ones to cancel at the next hop go to *forwarded (null when none).
pbuf_t *dlr_delete_qe(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                      const char *keyword, pbuf_t **forwarded);
// A delete request for each message-info, routed like a message.
void dlr_forward_cancel(connectorchild_t *cc, pbuf_t *forwarded, int ton, int npi);
// Cancels at the next hop every message the instance's user submitted.
struct connectorthread_t;
void dlr_delete_for_user(connectorthread_t *ct);
void dlr_messageinfo_free(void *info);

}  // extern "C"
