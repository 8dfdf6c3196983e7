// submit: see submit.h.
#include "core/client/submit.h"
#include "core/connector/upcalls.h"

#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "core/connector/connaddr.h"
#include "core/connector/connector.h"
#include "core/send/connector_send.h"
#include "core/connector/connplugin.h"
#include "core/connector/connutil.h"
#include "core/route/intake.h"
#include "core/queue/qeutil.h"
#include "core/queue/queuesvc.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/strutil.h"
#include "foundation/timeutil.h"
#include "message/mmstype.h"
#include "policy/accesstype.h"
#include "core/receipt/dlr.h"

extern "C" {
// Each text opens with two %s, which take the function name and the instance's name, so an xlog
// call must pass those two before its own values.
const char SUBMIT_MSG_CHARCODE[] = "%s: %s got charcode %d\n";
const char SUBMIT_MSG_MMS_PARSE_ERROR[] = "%s: %s MMS Parse Error %d: %s\n";
const char SUBMIT_MSG_CUSTOM_OPTION[] =
    "%s: %s got option 'CUSTOM_OPTION', which requires the connector option "
    "ALLOW_CUSTOM_OPTIONS_IN to be set\n";
// The sender is passed twice: whole for the first address, then as a length and pointer for %.*s,
// which shows only the part that is kept.
const char SUBMIT_MSG_MMS_SOURCE[] = "%s: %s source %s -> %.*s, type %d\n";
const char SUBMIT_MSG_INJECT_NOT_ALLOWED[] =
    "%s: %s injecting delivery report not allowed (consider using ALLOW_INJECT_DLR)\n";

submit_timing_t submit_timing = {1000};
submit_overrides_t submit_overrides = {nullptr};
}

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
constexpr int MESSAGEMODE_SINGLESHOT = 2;
constexpr int DEFAULT_QPRIORITY = 3;

// Answers an empty string instead of null, because the result goes straight to a %s; cc may be
// null in this file.
const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// Frees the buffer on every way out, which the early returns below rely on. Copying is barred, as
// two copies would free the same buffer. What data() returns is good only while the object lives.
struct Vbuf {
    vbuf_t vb;
    Vbuf() { vbuf_init0(&vb); }
    ~Vbuf() { vbuf_freeptr(&vb); }
    Vbuf(const Vbuf &) = delete;
    Vbuf &operator=(const Vbuf &) = delete;
    const char *data() const { return vbuf_tostring(&vb); }
    int size() const { return vbuf_length(&vb); }
};

// Values the option walk finds but later steps apply: the number types once the addresses are
// stored, the validity in step 10, the buffered status when a report is matched. The initial
// values mean that the client gave none.
struct walk_t {
    int ton[2] = {-1, -1};  // source, destination
    int npi[2] = {-1, -1};
    int vp_found = CONNECTOR_VP_NONE;
    int buffered_status = -1;
};

// Step 7 for one option: 0, or the code that ends the walk.
int take_option(connectorchild_t *cc, QE *qe, const qsp_option_t *o, int msgtype, int cflags0,
                int cflags1, walk_t *w) {
    int len = 0;
    const char *v = qsp_option_get2(o, &len);
    const bool allowroute = (cflags0 & CONNECTOR_F0_ALLOWROUTE) != 0;
    const bool custom_in = (cflags1 & CONNECTOR_F1_ALLOW_CUSTOM_OPTIONS_IN) != 0;
    switch (o->key) {
        // job_to_queue reads these itself and stores them in decoded or formatted form. Without
        // these cases they would reach the default branch, which could add the raw text to the
        // entry as well.
        case QSP_KW_SOURCEADDR:
        case QSP_KW_DESTADDR:
        case QSP_KW_MESSAGE:
        case QSP_KW_CHARCODE:
        case QSP_KW_UDHI:
            return 0;
        case QSP_KW_SOURCEADDRTON:
            w->ton[0] = qsp_option_getint(o, -1);
            return 0;
        case QSP_KW_SOURCEADDRNPI:
            w->npi[0] = qsp_option_getint(o, -1);
            return 0;
        case QSP_KW_DESTADDRTON:
            w->ton[1] = qsp_option_getint(o, -1);
            return 0;
        case QSP_KW_DESTADDRNPI:
            w->npi[1] = qsp_option_getint(o, -1);
            return 0;
        case QSP_KW_UDH: {
            // Tested before decoding: 512 hexadecimal characters bound the header at 256 bytes.
            if (len > SUBMIT_UDH_HEX_MAX) return SUBMIT_BAD_UDH;
            Vbuf udh;
            if (!hex_decode_strict(v, len, &udh.vb)) return SUBMIT_BAD_UDH;
            // Only a positive result counts as a header taken; anything else ends the walk, and
            // the caller frees the entry.
            return qe_take_udh(qe, udh.data(), udh.size(), 0) > 0 ? 0 : SUBMIT_BAD_UDH;
        }
        case QSP_KW_VP:
            w->vp_found = qsp_option_getint(o, CONNECTOR_VP_NONE);
            return 0;
        case QSP_KW_DLR:
            qe_option_replaceint(qe, QSP_KW_DLR, qsp_option_getint(o, 0));
            return 0;
        case QSP_KW_DELTIME:
            // The client gives a delay in seconds, the entry holds a point in time: 60 is stored
            // as the present time plus 60.
            qe_option_replacetime(qe, QSP_KW_DELTIME,
                                  xgetsecs2("job_to_queue") + qsp_option_getint(o, 0));
            return 0;
        case QSP_KW_ROUTE:
        case QSP_KW_ROUTEDLR:
            // Without ALLOWROUTE the option is dropped and the message still goes on; a missing
            // right is not an error here. QPRIORITY and XUSERNAME below behave the same way.
            if (allowroute) qe_option_replace2(qe, o->key, v, len);
            return 0;
        case QSP_KW_SINGLESHOT:
            if (qsp_option_getint(o, 0) > 0)
                qe_option_replaceint(qe, QSP_KW_MESSAGEMODE, MESSAGEMODE_SINGLESHOT);
            return 0;
        case QSP_KW_DCS:
            qe_parsedcs(qe, qsp_option_getint(o, 0));
            return 0;
        case QSP_KW_QPRIORITY:
            if (connector_havepermission(cc, SUBMIT_PERM_QPRIORITY))
                qe_option_replaceint(qe, QSP_KW_QPRIORITY, qsp_option_getint(o, DEFAULT_QPRIORITY));
            return 0;
        case QSP_KW_XUSERNAME:
            if (allowroute || connector_havepermission(cc, SUBMIT_PERM_XUSERNAME))
                qe_option_replace2(qe, QSP_KW_XUSERNAME, v, len);
            return 0;
        case QSP_KW_MESSAGEIDIN:
            // Only a query may name an existing message; for other types the client's identifier
            // is dropped.
            if (msgtype == QSP_MSGTYPE_QUERY) qe_option_add2(qe, QSP_KW_MESSAGEIDIN, v, len);
            return 0;
        case QSP_KW_SMPPOPTION:
        case QSP_KW_EXTRA_DESTADDR:
            qe_option_add2(qe, o->key, v, len);
            return 0;
        case QSP_KW_BUFFEREDSTATUS:
            w->buffered_status = qsp_option_getint(o, -1);
            return 0;
        case QSP_KW_XSER_EXTRA: {
            Vbuf bytes;
            if (!hex_decode_strict(v, len, &bytes.vb)) return SUBMIT_BAD_CONTENT;
            qe_option_add2(qe, QSP_KW_XSER_EXTRA, bytes.data(), bytes.size());
            return 0;
        }
        case QSP_KW_CUSTOM_OPTION: {
            if (!custom_in) {
                xlog(LOGC | XLOG_DEBUG2, SUBMIT_MSG_CUSTOM_OPTION, "job_to_queue", nameno(cc));
                return 0;
            }
            // A length byte, the name, then the value: a name running past
            // the value's end would read outside it.
            if (len < 1) return SUBMIT_BAD_CONTENT;
            // The cast matters: where char is signed, a byte of 0x80 or more would turn negative
            // and pass the test below. Example: with len 6 and the bytes 2, a, b, x, y, z, namelen
            // is 2, the name is ab and the value is the remaining 6 - 1 - 2 = 3 bytes.
            const int namelen = static_cast<unsigned char>(v[0]);
            // A name that fills the rest exactly is accepted and has an empty value.
            if (namelen > len - 1) return SUBMIT_BAD_CONTENT;
            qe_option_add_custom(qe, v + 1, namelen, v + 1 + namelen, len - 1 - namelen);
            return 0;
        }
        case QSP_KW_HTTP_HEADERS: {
            // Header lines end where the value ends: a CR or LF inside would
            // let a client add headers of its own.
            int n = len;
            while (n > 0 && (v[n - 1] == '\r' || v[n - 1] == '\n')) n--;
            // Line ends at the tail were cut off by the loop above, so X: 1 followed by CR LF is
            // stored as its 4 characters, while a line end between two headers refuses the whole
            // message.
            if (memchr(v, '\r', n) != nullptr || memchr(v, '\n', n) != nullptr)
                return SUBMIT_BAD_CONTENT;
            qe_option_add2(qe, QSP_KW_HTTP_HEADERS, v, n);
            return 0;
        }
        case QSP_KW_THROTTLING_ROUTE:
            // Chosen by the throttles; a client must not pick its own.
            return 0;
        default:
            break;
    }
    // Keys without a case of their own: a known keyword is copied unless it is a system one, which
    // is dropped silently. An unknown number is kept as a custom option if the connector allows
    // those and the value is not empty.
    const qsp_kwh_t *kwh = qsp_getkwhfromkey(o->key);
    if (kwh != nullptr) {
        if (!qsp_issystemkwh(kwh)) qe_option_add2(qe, o->key, v, len);
    } else if (custom_in && len > 0) {
        qe_option_add_int_custom(qe, o->key, v, len);
    }
    return 0;
}

// The injecting user, who matches only his own messages unless he is an
// administrator.
void injecting_user(connectorchild_t *cc, dlrinfo_t *info) {
    // Starts from the narrower setting, so a null cc or a user without the full administrator mask
    // stays an ordinary user.
    info->inject = DLRINFO_INJECT_USER;
    if (cc == nullptr) return;
    // The name is copied into info under the lock, so info needs nothing from cc once the lock is
    // released.
    mutex_lock(cc->userlock);
    if (cc->username != nullptr) vbuf_append(&info->inject_user, cc->username);
    mutex_unlock(cc->userlock);
    if (connector_havepermission(cc, SUBMIT_PERM_ADMIN)) info->inject = DLRINFO_INJECT_ADMIN;
}

// Step 12 for a report: 0 matched, 10 not allowed, 20 nothing matched.
int dispatch_dlr(connectorchild_t *cc, QE *qe, int flags1, int buffered_status, qeid_t *id) {
    if ((flags1 & CONNECTOR_F1_ALLOW_INJECT_DLR) == 0) {
        xlog(LOGC | XLOG_INFO, SUBMIT_MSG_INJECT_NOT_ALLOWED, "job_to_queue", nameno(cc));
        return SUBMIT_NOT_ALLOWED;
    }
    int n = inject_dlr(cc, qe, buffered_status, id);
    // Only a result of exactly 0 is tried again; a negative one goes straight to
    // SUBMIT_DLR_NO_MATCH. The wait blocks the calling thread, for one second by default.
    if (n == 0) {
        // The report may overtake the answer that creates its record.
        std::this_thread::sleep_for(std::chrono::milliseconds(submit_timing.inject_retry_ms));
        n = inject_dlr(cc, qe, buffered_status, id);
    }
    return n > 0 ? 0 : SUBMIT_DLR_NO_MATCH;
}

}  // namespace

extern "C" {

// Collects what the report says from the entry's options into a dlrinfo_t, adds who injects it,
// and passes both to the matcher. The entry stays the caller's, and dispatch_dlr depends on that
// when it calls this twice with the same one.
int inject_dlr(connectorchild_t *cc, QE *qe, int buffered_status, qeid_t *id) {
    if (qe == nullptr) return 0;
    dlrinfo_t info;
    dlrinfo_init(&info);
    info.network_error = qe_option_getint(qe, QSP_KW_NETWORK_ERROR, -1);
    info.bufferedstatus = buffered_status;
    if (const char *err = qe_option_get(qe, QSP_KW_MESSAGE_ERROR)) vbuf_append(&info.err, err);
    info.status = static_cast<qsp_status_t>(qsp_getstatus(qe_option_get(qe, QSP_KW_MESSAGESTATE)));
    if (const char *kw = qe_option_get(qe, QSP_KW_ORIGID)) vbuf_append(&info.keyword, kw);
    injecting_user(cc, &info);
    const char *source = qe_option_get(qe, QSP_KW_SOURCEADDR);
    const char *dest = qe_option_get(qe, QSP_KW_DESTADDR);
    auto *extract = submit_overrides.extract_and_send != nullptr ? submit_overrides.extract_and_send
                                                                 : dlr_extract_and_send;
    // source and dest come from the entry and are null when it lacks them, so the entry has to
    // outlive this call. info is destroyed right after it.
    const int n = extract(cc, source, dest, &info, id);
    dlrinfo_destroy(&info);
    return n;
}

// Runs in numbered steps whose order matters. The message type and character set go onto the entry
// before the text is formatted, the options are walked before the addresses are set, and the
// plug-in hook sees the finished entry before it is dispatched. Step 12 then parts the ways: an
// MMS goes to the submit hook, a report to dispatch_dlr, anything else to the intake.
int job_to_queue(connectorchild_t *cc, qsp_oh_t *oh, qeid_t *id, int hexmess, vbuf_t *reason) {
    throttle_control_cc(cc);
    if (id != nullptr) memset(id, 0, sizeof *id);
    if (oh == nullptr) return SUBMIT_BAD_CONTENT;
    connector_t *connector = cc != nullptr ? cc->connector : nullptr;
    int default_msgtype = QSP_MSGTYPE_NORMAL;
    int default_charcode_in = -1;
    {
        // The settings are held only for this block; the two values needed later are copied out.
        connector_settings_ref cs(connector);
        if (cs) {
            if (cs->default_msgtype > 0) default_msgtype = cs->default_msgtype;
            default_charcode_in = cs->default_charcode_text_in;
        }
    }
    int cflags[3] = {0, 0, 0};
    if (connector != nullptr) connector_get_all_flags(connector, cflags);

    // Steps 2 and 3.
    const int msgtype = qsp_oh_getint(oh, QSP_KW_MSGTYPE, default_msgtype);
    // Reports are exempt from the credit check. It comes before the entry is created, so a plain
    // return is enough here.
    if (msgtype != QSP_MSGTYPE_DLR) {
        if (int rc = access_checkcredit_for_pdus(cc, 1, nullptr); rc != 0) return rc;
    }
    QE *qe = connector_createqe(cc);
    qe_option_replaceint(qe, QSP_KW_MSGTYPE, msgtype);
    mms_t *mms = nullptr;
    // Ends every path on which the entry is still owned here, including a matched report, where rc
    // is 0. It must not be used once the entry has been handed on, or the entry would be freed
    // twice.
    auto fail = [&](int rc) {
        qe_free(qe);
        mms_destroy_ptr(&mms);
        return rc;
    };

    // Step 4.
    const int udhi = qsp_oh_getint(oh, QSP_KW_UDHI, 0);
    qsp_option_delete(oh, QSP_KW_UDHI);

    // Step 5.
    int charcode = default_charcode_in >= 0 ? default_charcode_in : -1;
    if (const char *text = qsp_oh_get(oh, QSP_KW_CHARCODE)) {
        const int parsed = connector_parse_charcode(connector, "CHARCODE", text);
        if (parsed >= 0) charcode = parsed;
    }
    xlog(LOGC | XLOG_DEBUG2, SUBMIT_MSG_CHARCODE, "job_to_queue", nameno(cc), charcode);
    if (charcode > 0) {
        qe_option_replaceint(qe, QSP_KW_CHARCODE, charcode);
        qe_option_replaceint(qe, QSP_KW_ORIGINAL_CHARCODE, charcode);
    }

    // Step 6.
    bool has_text = false;
    walk_t w;
    int mlen = 0;
    const char *message = qsp_oh_get2(oh, QSP_KW_MESSAGE, &mlen);
    if (message != nullptr) {
        Vbuf decoded;
        const char *bytes = message;
        int len = mlen;
        if (hexmess) {
            // bytes will point into decoded, which therefore has to live until the end of this
            // block.
            if (!hex_decode_strict(message, mlen, &decoded.vb)) return fail(SUBMIT_BAD_CONTENT);
            bytes = decoded.data();
            len = decoded.size();
        }
        if (msgtype == QSP_MSGTYPE_MMS) {
            int status = 0;
            Vbuf err;
            mms = mms_decode(qe, bytes, len, &status, &err.vb);
            if (mms == nullptr) {
                xlog(LOGC | XLOG_INFO, SUBMIT_MSG_MMS_PARSE_ERROR, "job_to_queue", nameno(cc),
                     status, err.data());
                return fail(SUBMIT_BAD_CONTENT);
            }
            has_text = true;
            // mms_decode was given the entry, so a validity found there is picked up here. A VP
            // option of the client overrides it in the walk.
            w.vp_found = qe_option_getint(qe, QSP_KW_VP, CONNECTOR_VP_NONE);
        } else {
            int skip = 0;
            if (udhi > 0) {
                // The result is the number of bytes the header takes up: for 140 bytes with a
                // 6-byte header, skip is 6 and 134 bytes are formatted as text.
                skip = qe_take_udh(qe, bytes, len, 0);
                if (skip == 0) return fail(SUBMIT_BAD_UDH);
            }
            has_text = connector_formatmessage_in(cc, qe, bytes + skip, len - skip) > 0;
        }
    }

    // Step 7.
    for (int i = 0; i < pbuf_size(&oh->options); i++) {
        auto *o = static_cast<const qsp_option_t *>(pbuf_getat(&oh->options, i));
        // Deleted options are still in the list; UDHI is one of them since step 4.
        if (o == nullptr || o->key <= 0 || qsp_option_isdeleted(o)) continue;
        if (int rc = take_option(cc, qe, o, msgtype, cflags[0], cflags[1], &w); rc != 0)
            return fail(rc);
    }

    // Step 8.
    const char *source = qsp_oh_get(oh, QSP_KW_SOURCEADDR);
    const char *dest = qsp_oh_get(oh, QSP_KW_DESTADDR);
    // Declared outside the block because source points into it until the addresses are set.
    std::string mms_source;
    // The client's SOURCEADDR wins over the sender named in the MMS. Only the first alen
    // characters are kept: if alen is 4 for +123/TYPE=PLMN, the source becomes +123.
    if (mms != nullptr && (source != nullptr || mms->from != nullptr)) {
        const char *sender = source != nullptr ? source : mms->from;
        int type = -1, alen = 0;
        mms_getaddrtype(sender, &type, &alen);
        if (type > 0) qe_option_replaceint(qe, QSP_KW_SOURCEADDRTYPE, type);
        xlog(LOGC | XLOG_DEBUG, SUBMIT_MSG_MMS_SOURCE, "job_to_queue", nameno(cc), sender, alen,
             sender, type);
        mms_source.assign(sender, static_cast<size_t>(alen));
        source = mms_source.c_str();
    }
    int forced = 0;
    if (int rc = connector_setaddresses(cc, qe, source != nullptr ? source : "", dest, &forced);
        rc != 0)
        return fail(rc);
    // The client's type and plan describe the source it sent, so they are dropped (-1) when a
    // forced address replaced it. Those of the destination are kept.
    connector_setaddrton(connector, qe, 0, 0, forced ? -1 : w.ton[0]);
    connector_setaddrnpi(connector, qe, 0, 0, forced ? -1 : w.npi[0]);
    connector_setaddrton(connector, qe, 1, 0, w.ton[1]);
    connector_setaddrnpi(connector, qe, 1, 0, w.npi[1]);

    // Step 9.
    if (msgtype != QSP_MSGTYPE_DLR && !has_text && (cflags[0] & CONNECTOR_F0_REJECT_EMPTY) != 0)
        return fail(SUBMIT_BAD_CONTENT);
    // Step 10.
    connector_checkvp(cc, qe, w.vp_found);
    // Step 11.
    if (int rc = connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, nullptr); rc != 0)
        return fail(rc < 0 ? SUBMIT_NOT_ALLOWED : rc);

    // Step 12.
    if (msgtype == QSP_MSGTYPE_MMS && mms != nullptr) {
        // A DESTADDR from the client replaces all recipients of the MMS, Cc and Bcc included.
        if (dest != nullptr) {
            pbuf_free(mms->to);
            pbuf_free(mms->cc);
            pbuf_free(mms->bcc);
            // Cleared because mms_destroy_ptr runs later and would otherwise meet the freed lists.
            mms->cc = mms->bcc = nullptr;
            // The list releases its items with free, so dest, which belongs to oh, is copied.
            mms->to = pbuf_create(1, 0, free);
            pbuf_append(mms->to, xstrdup(dest));
            qe_option_replace(qe, QSP_KW_DESTADDR, dest);
        }
        if (mms_submit_hook == nullptr) return fail(SUBMIT_REFUSED);
        // A copy, since the hook takes the entry over and the option's text may go with it during
        // the call.
        std::string src = qe_option_get(qe, QSP_KW_SOURCEADDR) != nullptr
                              ? qe_option_get(qe, QSP_KW_SOURCEADDR)
                              : "";
        // The submission takes the entry in every case.
        const int rc = mms_submit_hook(cc, qe, mms, src.c_str());
        // The MMS is still owned here, the entry no longer, so fail cannot be used.
        mms_destroy_ptr(&mms);
        return rc != 0 ? SUBMIT_REFUSED : 0;
    }
    if (msgtype == QSP_MSGTYPE_DLR)
        return fail(dispatch_dlr(cc, qe, cflags[1], w.buffered_status, id));
    // mms is null by now, as an object exists only for an MMS and that branch has returned. An MMS
    // submission without a MESSAGE also gets here and goes to the intake.
    mms_destroy_ptr(&mms);
    // Ownership of the entry passes with this call; it is not freed here, whatever code comes
    // back.
    return connector_handle_received(cc, qe, id, reason);
}

}  // extern "C"
