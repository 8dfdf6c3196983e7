// connutil: connector utilities (see connutil.h).
#include "core/connector/connutil.h"
#include "core/connector/upcalls.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/connector/connector.h"
#include "core/connector/connlog.h"
#include "config/settings.h"
#include "foundation/charset.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "policy/accesstype.h"

extern "C" {
// Settles what a message needs when it crosses a connector: the code and form of its text, its vp,
// its address types, its keyword and the credit check. The choices weigh forced settings, the
// message's own options and the defaults. Text in both directions runs through
// connector_formatmessage2; the incoming wrapper writes text and code back to the entry, while the
// outgoing one fills the caller's buffer and leaves the entry alone. Settings are read through a
// scoped connector_settings_ref, and user data under cc->userlock with au->lock taken inside it.
const char CONNUTIL_MSG_IN_CHARCODES[] =
    "%s: %s qe-charcode %d connector default in %d global default %d\n";
const char CONNUTIL_MSG_INTERPRET[] = "%s: %s interpreting input as %d (%s)\n";
const char CONNUTIL_MSG_OUT_CHARCODES[] = "%s: %s src_charcode %d default out %d\n";
const char CONNUTIL_MSG_CONVERT[] =
    "%s: %s src-charcode=%d (%s), qe-charcode=%d dest-charcode %d, convert? %s\n";
const char CONNUTIL_MSG_FROM_TO[] = "%s: %s from charcode %d (%s) to one of 0x%02x\n";
const char CONNUTIL_MSG_ORIGINAL[] = "%s: %s original charcode is %d (%s)\n";
const char CONNUTIL_MSG_RESTRICT[] = "%s: %s restricting original unicode to to one of 0x%02x\n";
const char CONNUTIL_MSG_ENCODED[] = "%s: %s encoded %d bytes into %d bytes in charset %d (%s)\n";
const char CONNUTIL_MSG_FORCE_CHARCODE[] = "%s: %s overriding with FORCE_CHARCODE %d\n";
const char CONNUTIL_MSG_QE_CHARCODE[] = "%s: return qe->charcode %d\n";
const char CONNUTIL_MSG_DEFAULT_CHARCODE[] = "%s: return default_charcode_text %d\n";
const char CONNUTIL_MSG_CLEAR_VP[] = "%s: %s Clearing the VP\n";
const char CONNUTIL_MSG_USING_VP[] = "%s: %s Using %s vp = %d\n";
const char CONNUTIL_MSG_SENT_VP[] = "%s: %s qe `%s' is sent with vp %d\n";
const char CONNUTIL_MSG_GETTON[] = "%s: %s %s %s address `%s' -> %d\n";
const char CONNUTIL_MSG_SETTON[] = "%s: %s %s %s force=%d default=%d val=%d -> newval=%d\n";
const char CONNUTIL_QUOTEDREPLY_SEPARATOR[] = "--- Original message below ---";
}

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
// Given to qe_option_getint as the default, so that an absent option can be told from a stored 0
// or -1.
constexpr int QE_ABSENT = INT32_MIN;
constexpr int UNICODE_ENCODINGS = 0x1d8;          // UTF-8, UTF-16, JSON, raw, hex
constexpr int UNICODE_ENCODINGS_NO_UTF8 = 0x1d0;  // the same without UTF-8
constexpr int MAPPING_WORK_MIN = 1024;

// Indexed by state number: the empty texts at 5 to 7 keep BOUND at 8.
const char *const statestr[] = {"", "CONN", "IDLE", "ERROR", "DEAD", "", "", "", "BOUND"};
// Indexed by protocol number. connector_getprotocolstr checks against CONNECTOR_PROTOCOL_LAST and
// not the table's size, so raising that constant requires a new text here, at the position of its
// number.
const char *const protocolstr[] = {"NONE", "QSP",  "HTTP", "SMTP", "UCP", "CIMD", "CIMD2",
                                   "TAP",  "SMPP", "OIS",  "GSM",  "IXO", "cdr",  "FAX",
                                   "MM1",  "EAIF", "MM7",  "PAP",  "CMG", "DLL",  "ROUTE"};

// Frees its buffer at the end of the scope, whichever way the function returns. Copying is deleted
// because two copies would free the same memory.
struct Vbuf {
    vbuf_t vb;
    Vbuf() { vbuf_init0(&vb); }
    ~Vbuf() { vbuf_freeptr(&vb); }
    Vbuf(const Vbuf &) = delete;
    Vbuf &operator=(const Vbuf &) = delete;
};

const char *nameno(const connectorchild_t *cc) {
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// Copies the text, so src stays with its owner. The two must be different buffers, because dst is
// emptied before src is read.
void replace_with(vbuf_t *dst, const vbuf_t *src) {
    vbuf_init(dst);
    vbuf_appendbuf(dst, src);
}

// These two codes alone trigger the DISABLE_UCS2_DOWNGRADE and NOUCS2MAPPING rules in
// connector_formatmessage2.
bool unicode(int charcode) {
    return charcode == CHARCODE_UCS2 || charcode == CHARCODE_UTF8;
}

int tonkey(int dest) {
    return dest ? QSP_KW_DESTADDRTON : QSP_KW_SOURCEADDRTON;
}
int npikey(int dest) {
    return dest ? QSP_KW_DESTADDRNPI : QSP_KW_SOURCEADDRNPI;
}

// Turns a flag into an index of 0 or 1, so a caller passing 4 for true still lands in row 1 of
// addressinfo.
int idx(int v) {
    return v != 0 ? 1 : 0;
}

// Shared by the type-of-number and numbering-plan getters; offset 0 TON, 1 NPI.
int get_addrtype(connector_t *connector, QE *qe, int dest, int out, const char *addr, bool npi) {
    connector_settings_ref cs(connector);
    const char *which = dest ? "dest" : "source";
    const char *dir = out ? "out" : "in";
    int value = -1;
    if (cs) {
        // The first index picks forced (1) or default (0) values; -1 in a field means not set.
        const typed_address_text_t &forced = cs->addressinfo[1][idx(dest)][idx(out)];
        const typed_address_text_t &def = cs->addressinfo[0][idx(dest)][idx(out)];
        const int f = npi ? forced.npi : forced.ton;
        const int q = qe_option_getint(qe, npi ? npikey(dest) : tonkey(dest), QE_ABSENT);
        if (f != -1) {
            value = f;
        } else if (q != QE_ABSENT) {
            value = q;
        } else if (dest || (connector_getflags(connector, 0) & CONNECTOR_F0_AUTOMATICTONNPI) == 0) {
            value = npi ? def.npi : def.ton;
        } else {
            const int type =
                connector_automatictype(addr, addr != nullptr ? static_cast<int>(strlen(addr)) : 0);
            // tonnpi_values holds three pairs, the TON first and the NPI after it: short numbers
            // at 0, alphanumeric senders at 2, other numbers at 4. For "Shop" the type is 5 and
            // the base 2, so the TON is item 2 and the NPI item 3; "12345" gives type 6 and items
            // 0 and 1.
            const int base = type == 5 ? 2 : type == 6 ? 0 : 4;
            value = cs->tonnpi_values[base + (npi ? 1 : 0)];
        }
    } else {
        value = qe_option_getint(qe, npi ? npikey(dest) : tonkey(dest), -1);
    }
    xlog(LOGC | XLOG_DEBUG2, CONNUTIL_MSG_GETTON,
         npi ? "connector_getaddrnpi" : "connector_getaddrton", connector_name(connector), which,
         dir, addr != nullptr ? addr : "", value);
    return value;
}

// Here -1 means not given at each level: a forced setting beats value, and value beats the
// default. With forced -1, value -1 and default 1 the entry gets 1; with all three at -1 its
// option is left untouched.
void set_addrtype(connector_t *connector, QE *qe, int dest, int out, int value, bool npi) {
    connector_settings_ref cs(connector);
    int forced = -1, def = -1;
    if (cs) {
        const typed_address_text_t &f = cs->addressinfo[1][idx(dest)][idx(out)];
        const typed_address_text_t &d = cs->addressinfo[0][idx(dest)][idx(out)];
        forced = npi ? f.npi : f.ton;
        def = npi ? d.npi : d.ton;
    }
    const int newval = forced != -1 ? forced : value != -1 ? value : def;
    // One log line per address is enough for the TON; the NPI call stays silent.
    if (!npi)
        xlog(LOGC | XLOG_DEBUG, CONNUTIL_MSG_SETTON, "connector_setaddrton",
             connector_name(connector), dest ? "dest" : "source", out ? "out" : "in", forced, def,
             value, newval);
    if (newval != -1) qe_option_replaceint(qe, npi ? npikey(dest) : tonkey(dest), newval);
}

// Appends text converted from from_charcode to the code of out.
void append_converted(vbuf_t *out, const void *text, int len, int from_charcode, int to_charcode) {
    if (len <= 0) return;
    // Equal codes need no conversion, and a target that is unknown (0 or less) or binary has no
    // character set to convert to, so the bytes are copied as they are.
    if (to_charcode == from_charcode || to_charcode <= 0 || to_charcode == CHARCODE_8BIT) {
        vbuf_append2(out, text, len);
        return;
    }
    xstrcharset2(text, len, from_charcode, to_charcode, out);
}

}  // namespace

extern "C" {

const char *connector_getstatestr(int state) {
    // An unknown number gives an empty text and not null, so callers can print the result
    // directly.
    if (state < 0 || state >= static_cast<int>(sizeof(statestr) / sizeof(statestr[0]))) return "";
    return statestr[state];
}

const char *connector_getprotocolstr(int protocol) {
    if (protocol < 0 || protocol > CONNECTOR_PROTOCOL_LAST) return "NONE";
    return protocolstr[protocol];
}

const char *connector_gettypestr(int type) {
    return type == CONNECTOR_TYPE_INCOMING ? "IN" : type == CONNECTOR_TYPE_OUTGOING ? "OUT" : "UNK";
}

// Answers 1 when the text can stay in its present code and 0 when recode must run. The order of
// the tests matters, since each one relies on the cases settled above it.
int recode_keep_it(int src, int allowed, int type) {
    if (src == CHARCODE_8BIT && (allowed & QSP_ENCODING_HEX) != 0) return 1;
    // Comes after the binary-with-hex case, which is kept. With JSON or hex allowed, other text
    // goes to recode even if its own code is allowed: GSM7 with GSM_DEFAULT and HEX set returns 0
    // here.
    if ((allowed & (QSP_ENCODING_UTF8_JSON | QSP_ENCODING_HEX)) != 0) return 0;
    if (src == CHARCODE_8BIT) return 1;
    // The comparison is for equality, so in the outgoing direction Latin-1 or GSM7 text is kept
    // only when its encoding is the sole one allowed; with a second one set, recode makes the
    // choice. Incoming text passes on to the switch, where it is enough that its code is among
    // those allowed.
    if (src == CHARCODE_ISO88591 && allowed == QSP_ENCODING_LATIN1) return 1;
    if (src == CHARCODE_GSM7 && allowed == QSP_ENCODING_GSM_DEFAULT) return 1;
    if (type != CONNUTIL_TYPE_IN) return 0;
    // A negative code names no character set to convert from, so incoming text is kept. Code 0 is
    // different: it reaches the default case and is recoded.
    if (src < 0) return 1;
    switch (src) {
        case CHARCODE_GSM7:
            return (allowed & QSP_ENCODING_GSM_DEFAULT) != 0;
        case CHARCODE_ISO88591:
            return (allowed & QSP_ENCODING_LATIN1) != 0;
        case CHARCODE_UCS2:
            return (allowed & QSP_ENCODING_UTF16) != 0;
        case CHARCODE_UTF8:
            return (allowed & QSP_ENCODING_UTF8) != 0;
        default:
            return 0;
    }
}

// Builds the final text in out and returns the code it is in. The text is first replaced by a
// forced one, kept or recoded; then come the quoted reply, the mapping, the regular expressions
// and FORCE_CHARCODE, each working on the result of the step before. The set of allowed encodings
// decides the code; dest_charcode only labels a forced text and appears in the log. Since out is
// emptied at the start, text must not point into it.
int connector_formatmessage2(connector_t *connector, QE *qe, int src, int dest_charcode,
                             int allowed, int type, const void *text, int len, vbuf_t *out) {
    vbuf_init(out);
    // A null text or negative length counts as an empty message, and the later steps still run, so
    // a forced text or a quoted reply can fill out.
    if (text == nullptr || len < 0) len = 0;
    if (text == nullptr) text = "";
    connector_settings_ref ref(connector);
    const connector_settings_t *cs = ref.get();
    const char *name = connector_name(connector);
    int flags[3] = {0, 0, 0};
    connector_get_all_flags(connector, flags);
    const char *fn = "connector_formatmessage2";
    xlog(LOGC | XLOG_DEBUG2, CONNUTIL_MSG_CONVERT, fn, name, src, charset_name(src),
         qe_option_getint(qe, QSP_KW_CHARCODE, 0), dest_charcode,
         (flags[1] & CONNECTOR_F1_CHARCODE_CONVERT) != 0 ? "yes" : "no");
    xlog(LOGC | XLOG_DEBUG2, CONNUTIL_MSG_FROM_TO, fn, name, src, charset_name(src), allowed);

    // The restriction below goes by the code the message first had, which may differ from src if
    // it was converted on the way; without that option src stands in.
    const int original = qe_option_getint(qe, QSP_KW_ORIGINAL_CHARCODE, src);
    xlog(LOGC | XLOG_DEBUG2, CONNUTIL_MSG_ORIGINAL, fn, name, original, charset_name(original));
    if (unicode(original) && (flags[1] & CONNECTOR_F1_DISABLE_UCS2_DOWNGRADE) != 0) {
        // Leaves only encodings that can carry the full Unicode text, then prefers the original's
        // own form. A set of 0x1df shrinks to 0x1d8, and for a UCS-2 original on to 0x1d0, which
        // takes UTF-8 out of the choice. A UTF-8 original loses UTF-16 in the same way.
        allowed &= UNICODE_ENCODINGS;
        if (original == CHARCODE_UCS2 && (allowed & QSP_ENCODING_UTF16) != 0)
            allowed &= UNICODE_ENCODINGS_NO_UTF8;
        if (original == CHARCODE_UTF8 && (allowed & QSP_ENCODING_UTF8) != 0)
            allowed &= ~QSP_ENCODING_UTF16;
        xlog(LOGC | XLOG_DEBUG2, CONNUTIL_MSG_RESTRICT, fn, name, allowed);
    }

    int result = 0;
    int forcedlen = 0;
    const char *forced =
        cs != nullptr ? qsp_oh_get2(&cs->oh_forced, QSP_KW_MESSAGE, &forcedlen) : nullptr;
    if (forced != nullptr) {
        // The configured text is copied without conversion and reported as dest_charcode, so it
        // has to be written in that code.
        vbuf_append2(out, forced, forcedlen);
        result = dest_charcode;
    } else if (recode_keep_it(src, allowed, type) != 0) {
        // UCS-2 comes in whole pairs; a stray last byte is no character.
        const int keep = src == CHARCODE_UCS2 && len % 2 != 0 ? len - 1 : len;
        if (keep > 0) vbuf_append2(out, text, keep);
        result = src;
    } else {
        result = recode(text, len, src, out, allowed);
        // An empty text is no failure, so a result of 0 may stand for it; append_converted then
        // copies later parts unconverted.
        if (result == 0 && len > 0) {
            // No allowed encoding can hold it: send the text as it is
            // rather than an empty message.
            vbuf_append2(out, text, len);
            result = src;
        }
    }
    xlog(LOGC | XLOG_DEBUG2, CONNUTIL_MSG_ENCODED, fn, name, len, vbuf_length(out), result,
         charset_name(result));

    // Tests src, the code the text came in, and not the code it was turned into. Returning here
    // skips everything below: the quoted reply, the mapping, the regular expressions and
    // FORCE_CHARCODE.
    if ((unicode(src) && (flags[0] & CONNECTOR_F0_NOUCS2MAPPING) != 0) ||
        (src == CHARCODE_8BIT && (flags[0] & CONNECTOR_F0_NOBINARYMAPPING) != 0))
        return result;

    if (type == CONNUTIL_TYPE_OUT) {
        int qlen = 0;
        const char *quoted = qe_option_get2(qe, QSP_KW_QUOTEDREPLY, &qlen);
        if (quoted != nullptr) {
            // Every part is written in the code of the text before it, so
            // a UCS-2 message gets UCS-2 line feeds too.
            int seplen = 0;
            const char *sep =
                cs != nullptr ? qsp_oh_get2(&cs->oh_default, QSP_KW_QUOTEDREPLY_SEPARATOR, &seplen)
                              : nullptr;
            if (sep == nullptr) {
                sep = CONNUTIL_QUOTEDREPLY_SEPARATOR;
                seplen = static_cast<int>(strlen(sep));
            }
            // Line feeds and separator are read as ISO-8859-1 and the quoted text as UTF-8, each
            // converted to result. If that is UCS-2, the two line feeds take four bytes.
            append_converted(out, "\n\n", 2, CHARCODE_ISO88591, result);
            append_converted(out, sep, seplen, CHARCODE_ISO88591, result);
            append_converted(out, "\n", 1, CHARCODE_ISO88591, result);
            append_converted(out, quoted, qlen, CHARCODE_UTF8, result);
        }
    }

    if (cs != nullptr && cs->mapping != nullptr) {
        vbuf_t work;
        // Twice the text's length, but at least 1024 bytes: 300 bytes get 1024, 2000 bytes get
        // 4000.
        const int room =
            vbuf_length(out) * 2 > MAPPING_WORK_MIN ? vbuf_length(out) * 2 : MAPPING_WORK_MIN;
        vbuf_init3(&work, room, 0);
        // On a negative result out keeps its unmapped text, so a failed mapping does not lose the
        // message.
        if (mapping_apply(cs->mapping, type, out, &work) >= 0) replace_with(out, &work);
        vbuf_freeptr(&work);
    }
    if (cs != nullptr && cs->regexp_message != nullptr) {
        Vbuf work;
        // Runs after the mapping, so the patterns have to match mapped characters. With no
        // substitution out stays as it is.
        if (sublist_exec(cs->regexp_message, vbuf_tostring(out), &work.vb) > 0)
            replace_with(out, &work.vb);
    }
    // Changes only the code reported to the caller; the bytes in out are not converted.
    if (type == CONNUTIL_TYPE_OUT && cs != nullptr && cs->force_charcode != CONNECTOR_UNSET) {
        xlog(LOGC | XLOG_DEBUG2, CONNUTIL_MSG_FORCE_CHARCODE, fn, name, cs->force_charcode);
        result = cs->force_charcode;
    }
    return result;
}

// Returns the length of the new message text, or 0 without an instance or entry. The entry's
// charcode and message are both replaced, so that they agree.
int connector_formatmessage_in(connectorchild_t *cc, QE *qe, const void *text, int len) {
    if (cc == nullptr || qe == nullptr) return 0;
    connector_t *connector = cc->connector;
    int default_in = 0, soft = 0;
    {
        // The inner block gives up the settings reference as soon as the two numbers are copied;
        // connector_formatmessage2 takes its own.
        connector_settings_ref cs(connector);
        if (cs) {
            default_in = cs->default_charcode_text_in > 0 ? cs->default_charcode_text_in : 0;
            soft = cs->default_charcode_text_in_soft;
        }
    }
    const int q = qe_option_getint(qe, QSP_KW_CHARCODE, 0);
    xlog(LOGC | XLOG_DEBUG2, CONNUTIL_MSG_IN_CHARCODES, "connector_formatmessage_in", nameno(cc), q,
         default_in, default_charcode_text);
    // The entry's own code goes first, and 0 counts as not given.
    int src = q != 0 ? q : default_in;
    const int dest = charcode_other(src, default_charcode_text);
    // Holds only until the text is formatted; the code actually reached then overwrites it.
    if (dest != q) qe_option_replaceint(qe, QSP_KW_CHARCODE, dest);
    // The soft default applies only when neither entry nor connector names a code. It is set after
    // dest is worked out, so it changes how the input bytes are read and not the code aimed for.
    if (src == 0 && soft > 0) {
        src = soft;
        xlog(LOGC | XLOG_DEBUG2, CONNUTIL_MSG_INTERPRET, "connector_formatmessage_in", nameno(cc),
             src, charset_name(src));
    }
    Vbuf out;
    const int charcode = connector_formatmessage2(connector, qe, src, dest, CONNUTIL_ENCODINGS_IN,
                                                  CONNUTIL_TYPE_IN, text, len, &out.vb);
    qe_option_replaceint(qe, QSP_KW_CHARCODE, charcode);
    qe_option_replace2(qe, QSP_KW_MESSAGE, vbuf_tostring(&out.vb), vbuf_length(&out.vb));
    return vbuf_length(&out.vb);
}

// Returns the length of out and puts its code into *dest_charcode, which may be null. Nothing is
// written to the entry, so it can be formatted again later.
int connector_formatmessage_out(connectorchild_t *cc, QE *qe, int src_charcode, int *dest_charcode,
                                vbuf_t *out) {
    if (out == nullptr) return 0;
    vbuf_init(out);
    if (qe == nullptr) return 0;
    int len = 0;
    const char *msg = qe_option_get2(qe, QSP_KW_MESSAGE, &len);
    if (cc == nullptr || cc->connector == nullptr) {
        // No connector, no rules: the text goes as it is stored.
        if (dest_charcode != nullptr) *dest_charcode = src_charcode;
        if (msg != nullptr) vbuf_append2(out, msg, len);
        return vbuf_length(out);
    }
    int default_out = 0;
    uint32_t encodings = 0;
    {
        connector_settings_ref cs(cc->connector);
        if (cs) {
            default_out = cs->default_charcode_text_out;
            encodings = cs->supported_output_encodings;
        }
    }
    xlog(LOGC | XLOG_DEBUG2, CONNUTIL_MSG_OUT_CHARCODES, "connector_formatmessage_out", nameno(cc),
         src_charcode, default_out);
    const int wished = charcode_other(src_charcode, default_out);
    const int code = connector_formatmessage2(
        cc->connector, qe, src_charcode, wished, static_cast<int>(encodings), CONNUTIL_TYPE_OUT,
        msg != nullptr ? msg : "", msg != nullptr ? len : 0, out);
    if (dest_charcode != nullptr) *dest_charcode = code;
    return vbuf_length(out);
}

// A stored 0 counts as present and is returned, unlike in connector_formatmessage_in; only an
// absent option falls back to the global default.
int connector_getcharcode(connector_t *connector, QE *qe) {
    const int charcode = qe_option_getint(qe, QSP_KW_CHARCODE, QE_ABSENT);
    if (charcode != QE_ABSENT) {
        xlog(LOGC | XLOG_DEBUG2, CONNUTIL_MSG_QE_CHARCODE, "connector_getcharcode", charcode);
        return charcode;
    }
    (void)connector;
    xlog(LOGC | XLOG_DEBUG2, CONNUTIL_MSG_DEFAULT_CHARCODE, "connector_getcharcode",
         default_charcode_text);
    return default_charcode_text;
}

// On entry *vp above 0 is a forced value, 0 sets nothing, and a negative value asks for a choice
// between the message's vp and the connector's default. Returns a word for the log naming the
// source, or null when there is nothing to set. A forced value returns before the user's limits
// are looked at.
const char *cc_get_inbound_vp(connectorchild_t *cc, int message_vp, int *vp) {
    if (cc == nullptr || vp == nullptr) return nullptr;
    // A forced or default 0 means "no limit" to the expiry: it sets nothing.
    if (*vp == 0) return nullptr;
    if (*vp > 0) return "forced";
    const char *source = nullptr;
    if (message_vp != CONNECTOR_VP_NONE) {
        *vp = message_vp;
        source = "message";
    } else {
        connector_settings_ref cs(cc->connector);
        if (cs && cs->default_vp > 0) {
            *vp = cs->default_vp;
            source = "default";
        }
    }
    // With no vp from message or connector the user's limits are not applied, so they adjust a vp
    // but do not create one.
    if (source == nullptr) return nullptr;
    mutex_lock(cc->userlock);
    auto *au = static_cast<accessuser_t *>(cc->au);
    if (au != nullptr) {
        if (au->lock != nullptr) mutex_lock(au->lock);
        if (au->min_vp > 0 && *vp < au->min_vp) {
            *vp = au->min_vp;
            source = "user min";
        }
        // Checked after the minimum, so the maximum wins if the two conflict: with min 600, max
        // 300 and a vp of 100, the value rises to 600 and then drops to 300.
        if (au->max_vp > 0 && *vp > au->max_vp) {
            *vp = au->max_vp;
            source = "user max";
        }
        if (au->lock != nullptr) mutex_unlock(au->lock);
    }
    mutex_unlock(cc->userlock);
    return source;
}

// Stores the vp that applies to an incoming message; found is the one the message brought, or
// CONNECTOR_VP_NONE. If no source applies, the entry's option stays as it was.
void connector_checkvp(connectorchild_t *cc, QE *qe, int found) {
    if (cc == nullptr || qe == nullptr) return;
    int force_vp = CONNECTOR_UNSET;
    {
        connector_settings_ref cs(cc->connector);
        if (cs) force_vp = cs->force_vp;
    }
    // Has to come before the sign test below, which would otherwise take the clear value for an
    // ordinary setting.
    if (force_vp == CONNECTOR_VP_CLEAR) {
        qe_option_delete(qe, QSP_KW_VP);
        xlog(LOGC | XLOG_DEBUG, CONNUTIL_MSG_CLEAR_VP, "connector_checkvp", nameno(cc));
        return;
    }
    int vp = force_vp >= 0 ? force_vp : -1;
    const char *source = cc_get_inbound_vp(cc, found, &vp);
    if (source != nullptr && vp >= 0) {
        qe_option_replaceint(qe, QSP_KW_VP, vp);
        xlog(LOGC | XLOG_DEBUG, CONNUTIL_MSG_USING_VP, "connector_checkvp", nameno(cc), source, vp);
    }
}

// Caps the vp for sending without changing the entry. With a maximum of 3600, 7200 becomes 3600; a
// negative maximum sets no cap, and an entry without a vp stays without one.
int connector_get_vp(connector_t *connector, QE *qe) {
    int vp = qe_option_getint(qe, QSP_KW_VP, CONNECTOR_VP_NONE);
    if (vp != CONNECTOR_VP_NONE) {
        connector_settings_ref cs(connector);
        if (cs && cs->max_vp >= 0 && cs->max_vp < vp) vp = cs->max_vp;
    }
    xlog(LOGC | XLOG_DEBUG2, CONNUTIL_MSG_SENT_VP, "connector_get_vp", connector_name(connector),
         qe_id_s(qe), vp);
    return vp;
}

// Sorts an address by its characters: 5 if one is neither a digit nor '+', 6 if it is null or
// shorter than six characters, else 0. The '+' counts towards the length, so "+12345" gives 0 and
// "12345" gives 6. get_addrtype turns the result into a position in tonnpi_values.
int connector_automatictype(const char *addr, int len) {
    if (addr == nullptr) return 6;
    for (int i = 0; i < len; i++) {
        const char c = addr[i];
        if ((c < '0' || c > '9') && c != '+') return 5;
    }
    return len < 6 ? 6 : 0;
}

int connector_getaddrton(connector_t *connector, QE *qe, int dest, int out, const char *addr) {
    return get_addrtype(connector, qe, dest, out, addr, false);
}

int connector_getaddrnpi(connector_t *connector, QE *qe, int dest, int out, const char *addr) {
    return get_addrtype(connector, qe, dest, out, addr, true);
}

void connector_setaddrton(connector_t *connector, QE *qe, int dest, int out, int value) {
    set_addrtype(connector, qe, dest, out, value, false);
}

void connector_setaddrnpi(connector_t *connector, QE *qe, int dest, int out, int value) {
    set_addrtype(connector, qe, dest, out, value, true);
}

// Returns the keyword after the connector's rewriting, as a string the caller must free, or null
// if the entry has none. Here the regular expressions run before the mapping, the reverse of
// connector_formatmessage2, so patterns see the keyword as stored.
char *connector_getkeyword(connector_t *connector, QE *qe, int *len) {
    if (len != nullptr) *len = 0;
    int n = 0;
    const char *kw = qe_option_get2(qe, QSP_KW_KEYWORD, &n);
    if (kw == nullptr) return nullptr;
    Vbuf text;
    vbuf_append2(&text.vb, kw, n);
    connector_settings_ref cs(connector);
    if (cs && cs->regexp_keyword != nullptr) {
        Vbuf work;
        if (sublist_exec(cs->regexp_keyword, vbuf_tostring(&text.vb), &work.vb) > 0)
            replace_with(&text.vb, &work.vb);
    }
    if (cs && cs->mapping != nullptr) {
        Vbuf work;
        if (mapping_apply(cs->mapping, MAPPING_OUT, &text.vb, &work.vb) >= 0)
            replace_with(&text.vb, &work.vb);
    }
    // Read before vbuf_steal, which takes the text out of the buffer and so keeps the destructor
    // from freeing it.
    if (len != nullptr) *len = vbuf_length(&text.vb);
    return vbuf_steal(&text.vb);
}

// Asks for credit for one PDU and hands the answer through: 0 lets the message pass, and any other
// result is logged as a receive event with the user's name.
int cc_check_credits(connectorchild_t *cc) {
    const int rc = access_checkcredit_for_pdus(cc, 1, nullptr);
    if (rc == 0) return 0;
    std::string user;
    if (cc != nullptr) {
        // The name is copied under the lock, so the log call runs without holding it and cannot
        // see the name change or be freed.
        mutex_lock(cc->userlock);
        if (cc->username != nullptr) user = cc->username;
        mutex_unlock(cc->userlock);
    }
    connector_log(XLOG_INFO, CONNECTOR_EVENT_RECEIVE, cc,
                  logdata_create2(0, rc, user.empty() ? nullptr : user.c_str()));
    return rc;
}

}  // extern "C"
