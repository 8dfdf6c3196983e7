// dlr: the delivery-report service: records kept for the reports to come,
// matching an incoming report to its record, the report messages made from
// them, and their load, import and export. The record types are the message
// model's (message/dlrtype.h); the store keeps them (store/dlrstore.h).
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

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
// instance. Waits for a record another thread holds busy. 0 once the record
// is written (or nothing was to be written); -1 when its write failed (a
// full disk): it stays dirty for a later write, and a new message is
// refused rather than acknowledged without it.
int dlr_add(connectorchild_t *cc, QE *qe, int status);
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
// 1 when a record known by that next hop's id (its leading zeros aside)
// ended within the last DLR_ENDED_KEEP_SECS: a report for it that matches
// nothing is a repeat, not one that overtook its id.
int dlr_recently_ended(const char *keyword);
constexpr int DLR_ENDED_KEEP_SECS = 120;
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
// Ends the records a report held back (dlrinfo_t::hold_records), each still
// busy: saved 1 once its report message is stored (each is kept or removed
// as its status asks), 0 when that save failed (each stays as it was, so
// that the report matches again when it comes again). Null does nothing.
void dlr_pending_end(dlr_pending_t *pending, int saved);
void dlr_clear_unmatched(connectorchild_t *cc);

// The error code of a report (err, or infotext in place of a "000"): 1 and
// *value when one is read, else 0 (none, 0 or out of range; out of range
// sets *invalid).
int dlr_parse_errcode(const char *err, int errlen, const char *infotext, int infolen, int status,
                      int hex, long *value, int *invalid);
// The numeric value of a keyword (past its zeros) from 1 to 9223372036854775806, else 0.
int64_t dlr_keyword_int(const char *keyword);

// ---- load, import, export --------------------------------------------------
// A legacy per-message file the spool walk found: its spool-directory node
// (not owned) and its path (owned).
struct dlr_fileinfo_t {
    void *dir;
    char *path;
};
dlr_fileinfo_t *dlr_fileinfo_create(void *dir, const char *path);
void dlr_fileinfo_free(dlr_fileinfo_t *info);
// Loads the store and converts the registered legacy files; 0, or -1 when
// the store could not be loaded.
int dlr_import(int convert);
// Registers a legacy file for dlr_import; once the import has run, the file
// is converted at once.
void dlr_load(const char *path, void *dir);
// The record made from a legacy file (saved), or null when the file cannot
// be opened or names no id.
dlr_t *dlr_do_load(dlr_fileinfo_t *info);
// Converts "dlrs.dat" in VORNDIR: records saved, the file deleted when read
// to its end, else renamed to "dlrs.dat.broken".
void dlrs_load(void);
// VORNDIR "/dlrs.dat" into buffer (at most 4096 bytes with the NUL).
void dlr_getfilename(char *buffer);
// Deletes the record's legacy file (null: nothing).
void dlr_unlink(dlr_t *dlr);
int dlr_allow_load(const dlr_t *dlr, time_t now);
void dlr_cache_from_load(dlr_t *dlr);
// The dlr element of every record, in the id map's order; 0, -1 on a write error.
int dlr_export(FILE *fp);

// The two legacy readers, for the loader and the fuzz targets. dlrs_read
// hands each complete record to save (which owns it) and returns 1 when
// the file was read to its end, 0 when it stopped at a line in the old
// format. dlr_read_fields sets the fields the lines of a per-message file
// name.
int dlrs_read(FILE *fp, const char *path, void (*save)(dlr_t *dlr, void *arg), void *arg);
void dlr_read_fields(dlr_t *dlr, FILE *fp);

// Writes again, at most once a second, the records whose last write to the
// store failed (a full disk) and that nobody holds: a record held now is
// written by its release. Stops at the first write that fails again. The
// number of records still unwritten.
int dlr_rewrite_unsaved(void);
// How the stored copy of the queue entry with that id may be removed
// (QE_REMOVE_* of the queue store): held while its record's last write
// failed (removed by id once a write succeeds, or when the record ends),
// after the receipt store's sync while the record's writes are not yet on
// the disk, else now.
int dlr_removal_order(const char *id);

// ---- expiry and trimming ----------------------------------------------------
// The main loop's expiry pass; it also writes again the records whose
// writes failed (dlr_rewrite_unsaved).
void dlr_checkexpire(void);
void dlr_expire_lists(void);
// The expiry report of a record the caller holds busy; consumes the hold.
void dlr_expire(dlr_t *dlr);
void dlr_doexpire(dlr_t *dlr, int *counter);
// 1 when now is more than an hour past expires, or past expired when set.
int dlr_isancient(const dlr_t *dlr, time_t now);
// Drops the oldest records while DLRSSIZE or more are held.
void dlr_trim(void);

// ---- test support ------------------------------------------------------------
// How long dlr_add, dlr_setsubmitted_or_fake and dlr_update wait for a busy
// record before they give up (milliseconds; default 5000).
void dlr_set_busy_wait_ms(int ms);
// Records listed under the keyword (past its zeros) in kwmap.
int dlr_kwmap_count(const char *keyword);

// ---- cancel and modify requests ---------------------------------------------
// A request's criteria and what it found (lists of dlr_messageinfo_t).
struct dlr_query_t {
    const char *sourceaddr, *destaddr;  // null or empty: any
    const char *keyword;                // null: any
    pbuf_t *result, *forwarded, *fakes;
    connectorchild_t *cc;
};
// The id under which the record matches the query, or null.
const char *dlr_matching_keyword(const dlr_query_t *query, const dlr_t *dlr, int outgoing);
// Message-infos of matching messages still queued (null when none); the
// ones to cancel at the next hop go to *forwarded (null when none). Only
// the records of the instance's user match, unless that user is an
// administrator.
pbuf_t *dlr_delete_qe(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                      const char *keyword, pbuf_t **forwarded);
// A delete request for each message-info, routed like a message.
void dlr_forward_cancel(connectorchild_t *cc, pbuf_t *forwarded, int ton, int npi);
// Cancels at the next hop every message the instance's user submitted.
struct connectorthread_t;
void dlr_delete_for_user(connectorthread_t *ct);
dlr_messageinfo_t *dlr_messageinfo_create(const char *id, const char *keyword);
dlr_messageinfo_t *dlr_messageinfo_create2(dlr_t *dlr, const char *id, const char *keyword);
dlr_messageinfo_t *dlr_messageinfo_create_full(dlr_t *dlr, const char *sourceaddr,
                                               const char *destaddr, const char *keyword);
struct kwentry_t;
dlr_messageinfo_t *dlr_messageinfo_create_from_kwentry(const kwentry_t *entry);
// Releases the record; with DLR_MESSAGEINFO_QUEUED, deletes the queued
// message (which reports DELETED). Null does nothing.
void dlr_messageinfo_free(void *info);
// Changes the report request of the matching records of the instance's
// user (any user's for an administrator); the number of records changed.
int dlr_modify(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
               const char *keyword, int value);
void dlr_modify_status(connectorchild_t *cc, QE *qe, int wantdlr);
void dlr_setfakeforqe(connectorchild_t *cc, QE *qe, int fake);
void dlr_removeforqe(connectorchild_t *cc, QE *qe);

#define DLR_MSG_CANCEL_DONE "%s: %s done, found %d records, %d forwarded, %d fake dlrs\n"
#define DLR_MSG_MODIFY_FOUND "%s: %s found %d matching dlr's\n"
#define DLR_MSG_MODIFY_STATUS "%s: %s qe-dlr %d nrq+force/default %d\n"
#define DLR_MSG_DELETE_FOR_USER "%s: %s deleting messages for user `%s'\n"
#define DLR_MSG_USER_MATCHED "%s: %s matched username for dlr `%s' / `%s'\n"
#define DLR_MSG_ANCIENT "%s: removed %d ancient records\n"
#define DLR_MSG_EXPIRED_COUNT "%s: expired %d records\n"
#define DLR_MSG_PROXY_KILLED "%s: dlr at %p killed by proxy\n"
#define DLR_MSG_EXPIRE_SENDING "%s: %s sending status %d for dlr %s\n"
#define DLR_MSG_NOT_FOUND "%s: %s not found\n"
#define DLR_MSG_TRIM "%s: trimlist removes dlr at %p id %s keyword %s\n"
#define DLR_MSG_OPEN_FAILED "%s: could not open file %s\n"
#define DLR_MSG_OLD_FORMAT "%s: ignoring %s with old format: %s\n"
#define DLR_MSG_STORED_NAME "stored DLR file name for loading"
#define DLR_MSG_LOADED_FILE "loaded DLR into the database"

}  // extern "C"

// The id a per-message legacy file name gives: past the directory and
// "dlr-", up to the first ".".
std::string dlr_id_of_filename(const char *path);
