// connlog: the connector event log. See connlog.h.
#include "core/connector/connlog.h"
#include "core/connector/upcalls.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/connector/connector.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "message/qspoption.h"
#include "message/udh.h"
#include "foundation/charset.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/url.h"
#include "foundation/vbuffmt.h"
#include "store/db.h"

namespace {

// One spare record per thread: the common pattern creates a record, hands
// it over and the call frees it, so the next event of the thread reuses it
// without touching the allocator.
struct logdata_spare_t {
    // At most one record is parked here. logdata_alloc takes it out and sets this back to null, so
    // a second record created before the first is freed comes from malloc.
    logdata_t *spare = nullptr;
    // Runs at thread exit. Plain free is enough because logdata_free has released the record's
    // buffers before parking it.
    ~logdata_spare_t() { free(spare); }
};
thread_local logdata_spare_t logdata_spare;

// Returns a record with these fields reset, whether it is the thread's spare or a fresh block.
// malloc leaves the fields unset and a spare still carries its last event's values, so a field
// added to logdata_t that must start clean needs a line here too. It aborts when memory runs out,
// so callers need no null check.
logdata_t *logdata_alloc() {
    logdata_t *ld = logdata_spare.spare;
    if (ld != nullptr) {
        logdata_spare.spare = nullptr;
    } else {
        ld = static_cast<logdata_t *>(malloc(sizeof(logdata_t)));
        if (ld == nullptr) abort();
    }
    ld->errcode = 0;
    ld->flags = 0;
    ld->reason = nullptr;
    ld->qe = nullptr;
    ld->qepdu = nullptr;
    ld->udhbuf = nullptr;
    // notebuf is set up on storage inside the record itself, so it has to be initialised again on
    // each reuse, and a record must not be copied as plain bytes: the copy's notebuf would still
    // point into the original.
    vbuf_initbuf(&ld->notebuf, ld->notestore, LOGDATA_NOTE_SIZE);
    return ld;
}

// Event lines are written without the dynamic libraries' own logging when
// their setup asked for it (driver flag bit value 4).
constexpr int PROTODRIVER_NO_EVENTLOG = 0x4;

bool driver_silences_log(const connector_t *c) {
    // All three conditions must hold. With no dllhandle the flag bit is ignored and the
    // connector's events are logged as usual.
    return c->dllhandle != nullptr && c->protodriver != nullptr &&
           (c->protodriver->flags & PROTODRIVER_NO_EVENTLOG) != 0;
}

// Printed in hexadecimal: values that are binary by nature.
bool hex_key(int key) {
    switch (key) {
        case QSP_KW_UDH:
        case QSP_KW_KEYWORD:
        case QSP_KW_REFERENCES:
        case QSP_KW_QUOTEDREPLY:
        case QSP_KW_ITSSESSIONINFO:
        case QSP_KW_XSER_EXTRA:
        case QSP_KW_SMPP_PDU_HEADER:
        case QSP_KW_SMPP_PDU_BODY:
        case QSP_KW_SMPP_DLR_TEXT:
        case QSP_KW_ORIGINAL_UDH:
        case QSP_KW_HTTP_HEADERS:
            return true;
        default:
            return false;
    }
}

// 24 bytes hold the longest 64-bit value: a sign, 19 digits and the terminator.
void append_int(vbuf_t *vb, int64_t v) {
    char num[24];
    const int n = snprintf(num, sizeof num, "%lld", static_cast<long long>(v));
    vbuf_append_fast(vb, num, static_cast<size_t>(n));
}

// The option's name: its keyword with LOG_NAMES, else three digits.
void append_name(vbuf_t *vb, int key, int log_names) {
    const char *kw = log_names ? qsp_getkeyword(key) : nullptr;
    if (kw != nullptr) {
        vbuf_append_fast(vb, kw, strlen(kw));
    } else if (key >= 0 && key < 1000) {
        // Zero-padded so that numeric names line up at three digits: key 57 becomes "057". A key
        // of 1000 or more, or a negative one, takes the branch below and is printed as it is.
        const char digits[3] = {static_cast<char>('0' + key / 100),
                                static_cast<char>('0' + key / 10 % 10),
                                static_cast<char>('0' + key % 10)};
        vbuf_append_fast(vb, digits, 3);
    } else {
        append_int(vb, key);
    }
}

// A value that holds NUL bytes would end the line early at the log
// service's C-string interface: they go out as the escape the service
// writes for every other control byte.
void escape_nuls(vbuf_t *line) {
    if (memchr(line->ptr, 0, line->len) == nullptr) return;
    std::string out;
    // Each NUL grows from one byte to four, so the 16 spare bytes cover five of them before the
    // string has to grow. The three bytes a, NUL, b come out as six.
    out.reserve(line->len + 16);
    for (uint32_t i = 0; i < line->len; i++) {
        if (line->ptr[i] == 0)
            out += "\\x00";
        else
            out += line->ptr[i];
    }
    line->len = 0;
    vbuf_append2(line, out.data(), static_cast<int>(out.size()));
}

// An address with a login in a value (a client's DLRADDRESS, plain or
// encoded) shows its user and no password; the value starts at start.
void mask_address_passwords(vbuf_t *vb, uint32_t start) {
    // v looks straight into vb's buffer. The masked text is therefore built as a separate string
    // before vb is cut back to start and written over.
    const std::string_view v(vb->ptr + start, vb->len - start);
    // The search runs first so that an ordinary value, which is the usual case, is left as it
    // stands and costs no string.
    if (!url_find_password(v, 0, nullptr, nullptr)) return;
    const std::string shown = url_masked_text(v, LOG_MASK_TEXT);
    vb->len = start;
    vbuf_append_fast(vb, shown.data(), shown.size());
}

// The column of key, when the table has one, the keyword exists and no
// earlier value named it; appends the separators and the column name.
const qsp_colinfo_t *begin_column(logdata_sql_info_t *si, int key) {
    // A non-null result means the column name and both separators are already written, so the
    // caller must append exactly one value to si->values. Returning early after that would leave
    // the name list and the value list of the INSERT with different lengths.
    if (si == nullptr || key <= 0) return nullptr;
    const qsp_colinfo_t *col = tableinfo_findcol(si->tinfo, key);
    if (col == nullptr) return nullptr;
    const char *kw = qsp_getkeyword(key);
    if (kw == nullptr) return nullptr;
    // One bit per key, set when the key first gets a column: key 13 is byte 1 (13 >> 3), bit 5 (13
    // & 7). The first writer wins and later ones get null, which keeps a column from being named
    // twice. Keys past the end of the bitmap are not tracked.
    if (key < static_cast<int>(sizeof si->used * 8)) {
        const uint8_t bit = static_cast<uint8_t>(1u << (key & 7));
        if (si->used[key >> 3] & bit) return nullptr;
        si->used[key >> 3] |= bit;
    }
    // Only the name list is tested, since names and values grow in step; the first column gets no
    // separator.
    if (vbuf_length(si->sql) > 0) {
        vbuf_append(si->sql, ", ");
        vbuf_append(si->values, ", ");
    }
    vbuf_append_lower(si->sql, kw, -1);
    return col;
}

}  // namespace

extern "C" {

// Indexed by the event's number in logdata_printon, so the order must match connector_event_t.
const char *const connectorevents[CONNECTOR_EVENT_COUNT] = {
    "CONNECT",  "DISCONNECT", "LOGIN",  "LOGOUT", "SEND",   "RECEIVE", "TRUNCATE", "REJECT",
    "EXECFAIL", "MAXFAIL",    "EXPIRE", "FILTER", "PLUGIN", "PACKET",  "QUERY",    "DELETE",
};

// ---- records ----

logdata_t *logdata_create1(int flags, int errcode) {
    logdata_t *ld = logdata_alloc();
    ld->flags = flags;
    ld->errcode = errcode;
    return ld;
}

// The reason pointer is stored without a copy, so the text must stay valid until the event has
// been written. An empty text is turned into null, so a successful event shows no info part for
// it.
logdata_t *logdata_create2(int flags, int errcode, const char *reason) {
    logdata_t *ld = logdata_create1(flags, errcode);
    ld->reason = (reason != nullptr && reason[0] != '\0') ? reason : nullptr;
    return ld;
}

void logdata_free(logdata_t *logdata) {
    if (logdata == nullptr) return;
    // The buffers go before the record is parked: logdata_alloc overwrites udhbuf and notebuf
    // without looking at them, so anything still held there would leak.
    vbuf_destroy_ptr(&logdata->udhbuf);
    vbuf_freeptr(&logdata->notebuf);
    if (logdata_spare.spare == nullptr)
        logdata_spare.spare = logdata;
    else
        free(logdata);
}

// ---- levels ----

int connector_get_loglevels(connector_t *connector, int *dlr_loglevel) {
    // With no connector both levels are 1, whatever the general levels are.
    if (connector == nullptr) {
        if (dlr_loglevel != nullptr) *dlr_loglevel = 1;
        return 1;
    }
    // A stand-in without settings (an orphan's) logs at the general levels.
    const bool own = connector->settings != nullptr;
    if (dlr_loglevel != nullptr)
        *dlr_loglevel =
            own ? connector->dlr_loglevel.load(std::memory_order_relaxed) : log_get_dlr_level();
    return own ? connector->loglevel.load(std::memory_order_relaxed) : log_get_cc_level();
}

int connector_logcheck(void *connector, int flags) {
    auto *c = static_cast<connector_t *>(connector);
    if (c == nullptr) return 1;
    int dlr_level = 0;
    const int level = connector_get_loglevels(c, &dlr_level);
    const int msglevel = flags & XLOG_LEVEL_MASK;
    // The comparison is exact: a message with XLOG_DLR and a further flag besides its level is
    // measured against the ordinary level. With level 3 and DLR level 6, a DLR message of level 5
    // passes while an ordinary one of level 5 does not.
    if ((flags & ~XLOG_LEVEL_MASK) == XLOG_DLR) return msglevel <= dlr_level ? 1 : 0;
    return msglevel <= level ? 1 : 0;
}

int connectorchild_logcheck(void *cc, int flags) {
    auto *child = static_cast<connectorchild_t *>(cc);
    if (child == nullptr) return 1;
    return connector_logcheck(child->connector, flags);
}

namespace {
const rotate_params_t *child_rotate_params(void *cc) {
    auto *child = static_cast<connectorchild_t *>(cc);
    return child != nullptr && child->connector != nullptr ? child->connector->rotate_params
                                                           : nullptr;
}
}  // namespace

void connlog_init(void) {
    // Both callbacks receive an untyped pointer and cast it to connectorchild_t, so whatever the
    // logger passes them has to be of that type or null.
    log_set_connector_filter(connectorchild_logcheck);
    periodic_set_cc_logger(connectorchild_logcheck, child_rotate_params);
}

void connlog_thread_begin(connectorchild_t *cc) {
    if (cc != nullptr) log_object_push(cc);
}

void connlog_thread_end(connectorchild_t *cc) {
    if (cc != nullptr) log_object_pop(cc);
}

// Builds the source string that xlogv_repeated is given along with the message: nameno, a space,
// the remote address and, when per_address is 0, a colon and the port. With per_address set,
// connections from one address on different ports share the same source. Without cc the source is
// empty.
void cc_xlog_repeated(connectorchild_t *cc, int per_address, int flags, const char *fmt, ...) {
    std::string source;
    if (cc != nullptr) {
        source = cc->nameno != nullptr ? cc->nameno : "";
        // remoteip and remoteport are read under userlock and copied into source, so the lock is
        // released before any logging is done.
        mutex_lock(cc->userlock);
        source += ' ';
        if (cc->remoteip != nullptr) source += cc->remoteip;
        if (per_address == 0 && cc->remoteport != nullptr) {
            source += ':';
            source += cc->remoteport;
        }
        mutex_unlock(cc->userlock);
    }
    va_list ap;
    va_start(ap, fmt);
    xlogv_repeated(source.c_str(), flags, fmt, ap);
    va_end(ap);
}

// ---- the line ----

void logdata_print_option(qsp_option_t *o, void *arg) {
    auto *info = static_cast<logdata_info_t *>(arg);
    if (o == nullptr || info == nullptr) return;
    const int key = o->key;
    // These two keys are left out of the line altogether. The message text is left out too while
    // logmessage is 0, and with it the length that is written after it.
    if (key == QSP_KW_HEADER || key == QSP_KW_MESSAGE_NOT_PERSISTED) return;
    if (key == QSP_KW_MESSAGE && info->logmessage == 0) return;
    int len = 0;
    const char *value = qsp_option_get2(o, &len);
    if (value == nullptr || len <= 0) return;
    vbuf_t *vb = info->vbuf;
    vbuf_append_fast(vb, " ", 1);
    append_name(vb, key, info->log_names);
    vbuf_append_fast(vb, ":", 1);
    const uint32_t start = vb->len;
    if (key == QSP_KW_MESSAGE) {
        // The length shown is the entry's MESSAGELEN, while the bytes shown are limited by three
        // things: that length, the logmessage setting and the bytes the option really holds. With
        // MESSAGELEN 50, logmessage 20 and a value of 50 bytes, 20 bytes are printed in
        // hexadecimal and the length still reads 50. The last limit keeps the read inside the
        // value when MESSAGELEN is larger than it.
        const int msglen = qe_option_getint(info->qe, QSP_KW_MESSAGELEN, 0);
        int n = msglen < info->logmessage ? msglen : info->logmessage;
        if (n > len) n = len;
        if (n > 0) vbuf_appendhex2(vb, value, n);
        vbuf_append_fast(vb, connlog_msg::MESSAGELEN, strlen(connlog_msg::MESSAGELEN));
        append_int(vb, msglen);
        return;
    }
    // Password options are tested first and print only the mask, so their value never reaches the
    // general branches below.
    if (key == QSP_KW_PASSWORD || key == QSP_KW_NEWPASSWORD)
        vbuf_append_fast(vb, LOG_MASK_TEXT, sizeof(LOG_MASK_TEXT) - 1);
    else if (hex_key(key))
        qsp_option_print(o, vb, QSP_FLAG_HEX);
    else if (key == QSP_KW_CUSTOM_OPTION)
        qsp_option_print(o, vb, QSP_FLAG_CUSTOM_OPTION);
    else
        vbuf_append_fast(vb, value, static_cast<size_t>(len));
    // Works on the printed text from start onwards, so it covers each of the branches above and
    // leaves the name and earlier options alone. The loop after it drops NUL bytes at the end of
    // the value; those inside it stay until escape_nuls rewrites the whole line.
    mask_address_passwords(vb, start);
    while (vb->len > start && vb->ptr[vb->len - 1] == '\0') vb->len--;
    vb->ptr[vb->len] = '\0';
}

void logdata_printon(connectorchild_t *cc, logdata_t *ld, connector_event_t event,
                     const char *curtime, vbuf_t *vb) {
    // Nothing is freed here: the record stays with the caller, which still needs its notebuf
    // afterwards for the database row.
    if (ld == nullptr || vb == nullptr) return;
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (curtime != nullptr) vbuf_append_fast(vb, curtime, strlen(curtime));
    vbuf_append_fast(vb, " (", 2);
    // -1 stands for an event without an instance.
    append_int(vb, cc != nullptr ? cc->instance : -1);
    vbuf_append_fast(vb, ") ", 2);
    if (event >= 0 && event < CONNECTOR_EVENT_COUNT)
        vbuf_append(vb, connectorevents[event]);
    else
        append_int(vb, event);
    vbuf_append_fast(vb, " ", 1);
    vbuf_append(vb, (ld->flags & LOGDATA_OK) ? connlog_msg::OK : connlog_msg::ERR);

    // The details are gathered in a buffer of their own, so the brackets appear only if there is
    // something to put in them. The item helper writes a comma before each part except the first.
    char detailstore[LOGDATA_NOTE_SIZE];
    vbuf_t detail;
    vbuf_initbuf(&detail, detailstore, sizeof detailstore);
    auto item = [&detail]() {
        if (detail.len > 0) vbuf_append_fast(&detail, ",", 1);
    };
    for (const auto &d : connlog_msg::DETAILS) {
        if ((ld->flags & d.flag) == 0) continue;
        item();
        vbuf_append(&detail, d.word);
    }
    QE *qe = ld->qe;
    if (ld->qepdu != nullptr) {
        item();
        vbuf_append(&detail, connlog_msg::PDU);
        append_int(&detail, ld->qepdu->seqno);
        vbuf_append_fast(&detail, "/", 1);
        // The part's own number comes from the qepdu and the total from the whole entry, so part 2
        // of 3 reads 2/3. An entry without PDUSEQMAX shows 0 as the total.
        append_int(&detail, qe_option_getint(qe, QSP_KW_PDUSEQMAX, 0));
    }
    // A failed event shows its error code even when no reason was given; a successful one shows
    // the code only together with a reason.
    if (ld->reason != nullptr || !(ld->flags & LOGDATA_OK)) {
        item();
        vbuf_append(&detail, connlog_msg::INFO);
        append_int(&detail, ld->errcode);
        if (ld->reason != nullptr) {
            vbuf_append_fast(&detail, " ", 1);
            vbuf_append(&detail, ld->reason);
        }
        vbuf_append_fast(&detail, "\"", 1);
    }
    if (detail.len > 0) {
        vbuf_append_fast(vb, " (", 2);
        vbuf_append_fast(vb, detail.ptr, detail.len);
        vbuf_append_fast(vb, ")", 1);
    }
    vbuf_freeptr(&detail);

    // The note is a copy of the line so far: time, instance, event, result and details. It has to
    // be taken before the options are added, because logdata_savedb stores it as the row's REASON
    // and gives the options columns of their own.
    ld->notebuf.len = 0;
    vbuf_append2(&ld->notebuf, vb->ptr, static_cast<int>(vb->len));

    if (qe != nullptr) {
        // These defaults apply when there is no connector: no message text, and option names as
        // numbers.
        logdata_info_t info{0, 0, vb, qe};
        if (c != nullptr) {
            connector_settings_ref cs(c);
            info.logmessage = cs ? cs->logmessage : 0;
            info.log_names = (connector_getflags(c, 2) & CONNECTOR_F2_LOG_NAMES) ? 1 : 0;
        }
        qe_foreach_option(qe, logdata_print_option, &info);
    }
    vbuf_append_fast(vb, "\n", 1);
}

// ---- the row ----

void logdata_append_sql_int(logdata_sql_info_t *si, int key, int64_t value) {
    const qsp_colinfo_t *col = begin_column(si, key);
    if (col == nullptr) return;
    dbvalue_t v{};
    // A string column is still given its number as an integer literal, since v.text is null here
    // and a string value would have nothing to print.
    v.valuetype = col->valuetype == QSP_TYPE_STRING ? static_cast<int>(DB_VALUE_INT64)
                                                    : static_cast<int>(col->valuetype);
    v.number = value;
    db_appendvalue(si->dbh, si->values, &v);
}

void logdata_append_sql_str(logdata_sql_info_t *si, int key, const char *str, int len) {
    const qsp_colinfo_t *col = begin_column(si, key);
    if (col == nullptr) return;
    dbvalue_t v{};
    v.valuetype = DB_VALUE_STRING;
    v.text = str != nullptr ? str : "";
    // A negative len means a NUL-terminated string. A null str still fills the column, with an
    // empty string, because begin_column has already written the name.
    v.len = str != nullptr ? (len < 0 ? static_cast<int>(strlen(str)) : len) : 0;
    v.charset = CHARCODE_ISO88591;
    db_appendvalue(si->dbh, si->values, &v);
}

void logdata_append_sql_vbuf(logdata_sql_info_t *si, int key, const vbuf_t *vb) {
    logdata_append_sql_str(si, key, vbuf_notnull(vb), vbuf_length(vb));
}

void logdata_append_sql_time(logdata_sql_info_t *si, int key, time_t t) {
    const qsp_colinfo_t *col = begin_column(si, key);
    if (col == nullptr) return;
    dbvalue_t v{};
    v.valuetype = DB_VALUE_TIME;
    v.number = t;
    db_appendvalue(si->dbh, si->values, &v);
}

void logdata_append_option(qsp_option_t *o, void *arg) {
    auto *si = static_cast<logdata_sql_info_t *>(arg);
    if (o == nullptr || si == nullptr) return;
    switch (o->key) {
        // The header itself gets no column from here; the two ports decoded from it do. A negative
        // port means there is none, and its column is left out of the row.
        case QSP_KW_UDH:
            if (si->qe != nullptr && si->qe->udh != nullptr) {
                if (si->qe->udh->sourceport >= 0)
                    logdata_append_sql_int(si, QSP_KW_SOURCEPORT, si->qe->udh->sourceport);
                if (si->qe->udh->destport >= 0)
                    logdata_append_sql_int(si, QSP_KW_DESTPORT, si->qe->udh->destport);
            }
            return;
        case QSP_KW_MESSAGE: {
            int len = 0;
            const char *text = qsp_option_get2(o, &len);
            // The length is that of the full value, even when the text is cut to logmessage bytes
            // or not stored at all.
            logdata_append_sql_int(si, QSP_KW_MESSAGELEN, len);
            if (si->logmessage > 0)
                logdata_append_sql_str(si, QSP_KW_MESSAGE, text,
                                       len < si->logmessage ? len : si->logmessage);
            return;
        }
        case QSP_KW_SCTS:
        case QSP_KW_REMOTEIP:
        case QSP_KW_SMSCOP:
        case QSP_KW_RETCODE:
        case QSP_KW_CONNECTOR:
        case QSP_KW_INSTANCE:
        case QSP_KW_REASON:
            return;  // the event's own values
        case QSP_KW_PDUSEQ:
            // Set when a single part is being logged. The entry's own PDUSEQ would otherwise claim
            // the column first, and logdata_savedb could no longer store the part's number.
            if (si->skip_pduseq) return;
            break;
        default:
            break;
    }
    const qsp_colinfo_t *col = begin_column(si, o->key);
    if (col == nullptr) return;
    db_appendquoted(si->dbh, si->values, o, col->valuetype);
}

// Writes one row: the event's own values, then the entry's options, then the part number. It must
// run after logdata_printon, which fills the note used as REASON. Without a default profile or a
// connection it returns without a row.
void logdata_savedb(connectorchild_t *cc, logdata_t *ld, connector_event_t event, time_t now) {
    if (cc == nullptr || ld == nullptr) return;
    dbprofile_t *profile = db_defaultprofile();
    if (profile == nullptr) return;
    connector_t *c = cc->connector;
    DBH *dbh = dbh_fetch(profile);
    if (dbh == nullptr) return;
    vbuf_t cols, values, sql;
    vbuf_init3(&cols, 512, 256);
    vbuf_init3(&values, 1024, 512);
    vbuf_init3(&sql, 2048, 512);
    // Zeroed so that the bitmap of used columns starts empty for each row.
    logdata_sql_info_t si{};
    si.qe = ld->qe;
    si.dbh = dbh;
    si.tinfo = tableinfo_find(connlog_msg::TABLEINFO);
    si.sql = &cols;
    si.values = &values;
    si.connector = c;
    si.skip_pduseq = ld->qepdu != nullptr;
    {
        connector_settings_ref cs(c);
        si.logmessage = cs ? cs->logmessage : 0;
    }

    // The event's own values go first. begin_column gives a column to its first writer, so an
    // option met later cannot replace or repeat them.
    logdata_append_sql_int(&si, QSP_KW_INSTANCE, cc->instance);
    logdata_append_sql_int(&si, QSP_KW_RETCODE, ld->errcode);
    logdata_append_sql_int(&si, QSP_KW_SMSCOP, event);
    logdata_append_sql_time(&si, QSP_KW_SCTS, now);
    logdata_append_sql_str(&si, QSP_KW_CONNECTOR, c != nullptr ? c->name : nullptr, -1);
    {
        std::string remoteip;
        // The address is copied under userlock, so the lock is not held while SQL is built or run.
        mutex_lock(cc->userlock);
        if (cc->remoteip != nullptr) remoteip = cc->remoteip;
        mutex_unlock(cc->userlock);
        logdata_append_sql_str(&si, QSP_KW_REMOTEIP, remoteip.c_str(),
                               static_cast<int>(remoteip.size()));
    }
    const int notelen = vbuf_length(&ld->notebuf);
    logdata_append_sql_str(&si, QSP_KW_REASON, vbuf_notnull(&ld->notebuf),
                           notelen < LOGDATA_REASON_COLUMN ? notelen : LOGDATA_REASON_COLUMN);
    if (ld->qe != nullptr) qe_foreach_option(ld->qe, logdata_append_option, &si);
    if (ld->qepdu != nullptr) logdata_append_sql_int(&si, QSP_KW_PDUSEQ, ld->qepdu->seqno);

    // The names and values were collected side by side in two buffers, which lets both lists be
    // filled in one pass over the options and joined only here.
    vbuf_append(&sql, "INSERT INTO ");
    db_appendtablename(&sql, connlog_msg::TABLE);
    vbuf_append(&sql, " (");
    vbuf_appendbuf(&sql, &cols);
    vbuf_append(&sql, ") VALUES (");
    vbuf_appendbuf(&sql, &values);
    vbuf_append(&sql, ")");
    int err = 0;
    // The literals are already in the connection's character set.
    db_exec(dbh, &sql, CHARCODE_ISO88591, &err);
    dbh_release(dbh);
    vbuf_freeptr(&sql);
    vbuf_freeptr(&values);
    vbuf_freeptr(&cols);
}

// ---- writing an event ----

void connector_log(int level, connector_event_t event, connectorchild_t *cc, logdata_t *ld) {
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    // The record belongs to this function from the call on. It is freed on each way out, including
    // when the event is not logged, so a caller must not touch it afterwards.
    if (c == nullptr || ld == nullptr) {
        logdata_free(ld);
        return;
    }
    int logdb_mask = 0;
    {
        // The settings reference lives only for this block. The level is checked and the database
        // mask copied out, so the reference is not held while the line and the row are written. An
        // event dropped here by level or by the driver's flag gets no database row either.
        connector_settings_ref cs(c);
        const int loglevel = cs ? cs->loglevel : log_get_cc_level();
        if (loglevel < level || driver_silences_log(c)) {
            logdata_free(ld);
            return;
        }
        logdb_mask = cs ? cs->logdb_mask : 0;
    }
    char curtime[LOG_TIMESTAMP_SIZE + 8];
    time_t now = 0;
    // When the log clock gives no time the line starts without a timestamp, but now is still set,
    // as both the log call and the row need it.
    if (log_gettime(curtime, &now) <= 0) {
        curtime[0] = '\0';
        now = time(nullptr);
    }
    char linestore[LOGDATA_LINE_SIZE];
    vbuf_t line;
    vbuf_initbuf(&line, linestore, sizeof linestore);
    logdata_printon(cc, ld, event, curtime, &line);
    // Must come before vbuf_tostring hands the line on as a C string, which would end at the first
    // NUL.
    escape_nuls(&line);
    xlogconnector(XLOG_CONNECTOR, c->name, c->rotate_params, vbuf_tostring(&line), now);
    vbuf_freeptr(&line);
    // Each event number is one bit of logdb_mask: a mask of 0x30 has bits 4 and 5 set, so SEND and
    // RECEIVE get a row and the other events only a line. The modulo keeps the shift below 32.
    const unsigned bit = static_cast<unsigned>(event) % 32u;
    if ((static_cast<unsigned>(logdb_mask) >> bit) & 1u) {
        if (db_defaultprofile() != nullptr) logdata_savedb(cc, ld, event, now);
    }
    logdata_free(ld);
}

// Takes over ld like connector_log, and adds the flag that names the kind of message, which
// logdata_printon turns into a word in the details. Tunnelled delivery reports are dropped here
// without a line. An entry without MSGTYPE counts as 0.
void connector_log_qe(connectorchild_t *cc, connector_event_t event, QE *qe, logdata_t *ld) {
    if (ld == nullptr) return;
    if (qe != nullptr) {
        switch (qe_option_getint(qe, QSP_KW_MSGTYPE, 0)) {
            case QSP_MSGTYPE_TUNNEL_DLR:
                logdata_free(ld);
                return;
            case QSP_MSGTYPE_DLR:
                ld->flags |= LOGDATA_DLR;
                break;
            case QSP_MSGTYPE_QUERY_RESP:
                ld->flags |= LOGDATA_QUERY;
                break;
            case QSP_MSGTYPE_DELETE_RESP:
                ld->flags |= LOGDATA_DELETE;
                break;
            case QSP_MSGTYPE_MODIFY:
                ld->flags |= LOGDATA_MODIFY;
                break;
            default:
                break;
        }
    }
    ld->qe = qe;
    connector_log(XLOG_INFO, event, cc, ld);
}

// Logs one part of a message as a SEND event. Setting qepdu is what makes the line show the part
// number and the row take its PDUSEQ from the part; the options still come from the entry the part
// belongs to.
void connector_log_qepdu(connectorchild_t *cc, qepdu_t *qepdu, logdata_t *ld) {
    if (ld == nullptr) return;
    ld->qepdu = qepdu;
    connector_log_qe(cc, CONNECTOR_EVENT_SEND, qepdu != nullptr ? qepdu->qe : nullptr, ld);
}

}  // extern "C"
