// qsp: keyword registry, status and operation vocabulary. See qsp.h.
#include "message/qsp.h"

#include <strings.h>
#include <tcutil.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/pbuf.h"
#include "foundation/vbuffmt.h"
#include "foundation/vbuftype.h"


namespace {

// One line of the build-time table. The name is a literal here; qsp_init_options makes a heap copy
// of it, because kwh_free later frees the registered name.
struct kwrow_t {
    int key;
    const char *name;
    int flags;
};

// The same definition list also generates the QSP_KW_ constants, so numbers and names cannot drift
// apart. The entry for number 2 expands to {2, "SOURCEADDR", flags}.
constexpr kwrow_t kwrows[] = {
#define QSP_KEYWORD(key, name, flags) {key, #name, flags},
#include "message/qspkeywords.def"
#undef QSP_KEYWORD
};

// Number-indexed entries and the name map over the same entries. Written
// only by qsp_init_options and qsp_options_shutdown, which run while no
// other thread exists; read without a lock in between.
pbuf_t *qspkwhs = nullptr;
// Its values are pointers to the entries held by qspkwhs, not entries of its own, so a result from
// the map is valid only as long as that array.
TCMAP *qspkwmap = nullptr;

void kwh_free(void *item) {
    auto *kwh = static_cast<qsp_kwh_t *>(item);
    if (!kwh) return;
    free(kwh->keyword);
    free(kwh);
}

// Reads a number with automatic base (decimal, "0x" hex, leading-"0" octal)
// up to the first stray byte; a text without digits reads as 0. Returns
// false on overflow of 64 bits.
bool parse_autobase(const char *text, long long *out) {
    // strtoll sets errno on failure but does not reset it on success, so a stale ERANGE would make
    // a good number look like an overflow.
    errno = 0;
    // Base 0 reads "0x1f" as 31, "010" as 8 and "12ab" as 12.
    long long v = strtoll(text, nullptr, 0);
    if (errno == ERANGE) return false;
    *out = v;
    return true;
}

// Request names by code; responses are these plus 100 with "_RESP".
constexpr const char *opnames[39] = {
    nullptr,
    "LOGON",
    "SENDMESSAGE",
    "LOGOFF",
    "BEGINBATCH",
    "ENDBATCH",
    "GETCONNECTORINFO",
    "REFRESH",
    "GETCONNECTORQUEUE",
    "GETORPHANS",
    "QUERYMESSAGE",
    "DELETEMESSAGE",
    "MODIFYMESSAGE",
    "KEEPALIVE",
    "GETROUTELOG",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "PBCREATE",
    "PBDELETE",
    "PBADD",
    "PBUPDATE",
    "PBREMOVE",
    "PBLIST",
    "REQUESTMESSAGE",
    "CONNECTORHOLD",
    "DBREQUEST",
    "GETFIRSTMESSAGE",
    "CONFIRMMESSAGE",
    "GETDBINFO",
    "RELOAD",
    "MOVEMESSAGE",
    "FORCECLOSE",
    "RESCHEDULEMESSAGE",
    "GETPLUGININFO",
    "GETGROUPINFO",
    "GETSKEININFO",
};

// Indexed like opnames, with the same null gaps at 0 and 15 to 19; a new operation needs its name
// at the same index in both tables.
constexpr const char *opnames_resp[39] = {
    nullptr,
    "LOGON_RESP",
    "SENDMESSAGE_RESP",
    "LOGOFF_RESP",
    "BEGINBATCH_RESP",
    "ENDBATCH_RESP",
    "GETCONNECTORINFO_RESP",
    "REFRESH_RESP",
    "GETCONNECTORQUEUE_RESP",
    "GETORPHANS_RESP",
    "QUERYMESSAGE_RESP",
    "DELETEMESSAGE_RESP",
    "MODIFYMESSAGE_RESP",
    "KEEPALIVE_RESP",
    "GETROUTELOG_RESP",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "PBCREATE_RESP",
    "PBDELETE_RESP",
    "PBADD_RESP",
    "PBUPDATE_RESP",
    "PBREMOVE_RESP",
    "PBLIST_RESP",
    "REQUESTMESSAGE_RESP",
    "CONNECTORHOLD_RESP",
    "DBREQUEST_RESP",
    "GETFIRSTMESSAGE_RESP",
    "CONFIRMMESSAGE_RESP",
    "GETDBINFO_RESP",
    "RELOAD_RESP",
    "MOVEMESSAGE_RESP",
    "FORCECLOSE_RESP",
    "RESCHEDULEMESSAGE_RESP",
    "GETPLUGININFO_RESP",
    "GETGROUPINFO_RESP",
    "GETSKEININFO_RESP",
};

}  // namespace

extern "C" {

int qsp_init_options(void) {
    if (qspkwhs) return 0;
    qspkwhs = pbuf_create(QSP_KEYWORD_SLOTS, 0, kwh_free);
    qspkwmap = tcmapnew2(QSP_KEYWORD_SLOTS * 2);
    for (const kwrow_t &row : kwrows) {
        auto *kwh = static_cast<qsp_kwh_t *>(malloc(sizeof(qsp_kwh_t)));
        kwh->key = row.key;
        kwh->keyword = strdup(row.name);
        kwh->system = row.flags;
        pbuf_putat(qspkwhs, row.key, kwh);
        // The map copies the bytes it is given, here the pointer itself, hence &kwh and sizeof
        // kwh. Array and map thus share one entry.
        tcmapput(qspkwmap, kwh->keyword, static_cast<int>(strlen(kwh->keyword)), &kwh, sizeof kwh);
    }
    return 0;
}

void qsp_options_shutdown(void) {
    // The map holds copied pointers without owning their targets, so dropping it leaves each entry
    // to be freed once, by the array's kwh_free.
    if (qspkwmap) {
        tcmapclear(qspkwmap);
        tcmapdel(qspkwmap);
        qspkwmap = nullptr;
    }
    pbuf_free_ptr(&qspkwhs);
}

const qsp_kwh_t *qsp_getkwhfromkey(int key) {
    if (!qspkwhs || key <= 0 || key >= QSP_KEYWORD_SLOTS) return nullptr;
    return static_cast<const qsp_kwh_t *>(pbuf_getat(qspkwhs, key));
}

const char *qsp_getkeyword(int key) {
    const qsp_kwh_t *kwh = qsp_getkwhfromkey(key);
    return kwh ? kwh->keyword : nullptr;
}

void qsp_getkeyword2(int key, vbuf_t *vb) {
    if (!vb) return;
    vbuf_truncateat(vb, vb->ptr);
    if (const char *name = qsp_getkeyword(key)) {
        vbuf_append(vb, name);
        return;
    }
    char text[16];
    // "0x", at most eight digits and the terminator take 11 bytes, so 16 suffice. A negative key
    // prints as its unsigned pattern: -1 gives 0xffffffff.
    int n = snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(key));
    vbuf_append2(vb, text, n);
}

const qsp_kwh_t *qsp_getkwh(const char *text) {
    if (!text) return nullptr;
    if (qspkwmap) {
        int size = 0;
        const void *found = tcmapget(qspkwmap, text, static_cast<int>(strlen(text)), &size);
        if (found && size == sizeof(qsp_kwh_t *)) {
            const qsp_kwh_t *kwh;
            // Copies the pointer out bytewise, so nothing depends on how the map aligns its
            // values.
            memcpy(&kwh, found, sizeof kwh);
            return kwh;
        }
    }
    long long v;
    // The range is checked while the number is still 64 bits wide; narrowing first would turn
    // 4294967298 into key 2.
    if (!parse_autobase(text, &v) || v <= 0 || v >= QSP_KEYWORD_SLOTS) return nullptr;
    return qsp_getkwhfromkey(static_cast<int>(v));
}

// Unlike qsp_getkwh, a number need not be registered to be returned: "500" gives 500. A text "-1"
// gives the same result as an overflow.
int qsp_getkey(const char *text) {
    if (!text) return 0;
    if (qspkwmap) {
        int size = 0;
        const void *found = tcmapget(qspkwmap, text, static_cast<int>(strlen(text)), &size);
        if (found && size == sizeof(qsp_kwh_t *)) {
            const qsp_kwh_t *kwh;
            memcpy(&kwh, found, sizeof kwh);
            return kwh->key;
        }
    }
    long long v;
    // A number that does not fit a key is as unusable as an overflow.
    if (!parse_autobase(text, &v) || v > INT_MAX || v < INT_MIN) return -1;
    return static_cast<int>(v);
}

int qsp_option_key_get(const char *text) {
    return qsp_getkey(text);
}

int qsp_issystemkwh(const qsp_kwh_t *kwh) {
    return kwh && (kwh->system & QSP_KWFLAG_SYSTEM) ? 1 : 0;
}

int qsp_isdbcolumnkwh(const qsp_kwh_t *kwh) {
    return kwh && (kwh->system & QSP_KWFLAG_DBCOLUMN) ? 1 : 0;
}

// A null entry counts as non-system and returns 1 at once, which is why the switch below can read
// kwh->key without a check.
int qsp_is_user_settable(const qsp_kwh_t *kwh) {
    if (!qsp_issystemkwh(kwh)) return 1;
    switch (kwh->key) {
        case QSP_KW_ROUTE:
        case QSP_KW_XUSERNAME:
        case QSP_KW_CHARGE:
        case QSP_KW_CHARGE_COST:
        case QSP_KW_CHARGE_RESELLER:
            return 1;
        default:
            return 0;
    }
}

// Code 101 reads index 1 of the response table, "LOGON_RESP". Codes 15 to 19 and 115 to 119 pass
// the range checks but hit null gaps, so the fallback at the end is needed for them too.
const char *qsp_opname(int code) {
    const char *name = nullptr;
    if (code > 0 && code < 39)
        name = opnames[code];
    else if (code > 100 && code < 139)
        name = opnames_resp[code - 100];
    return name ? name : "UNKNOWN";
}

void dumpstats(void) {}

}  // extern "C"
