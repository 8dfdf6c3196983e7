// wbxmltables: see wbxmltables.h.
#include "message/wbxmltables.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/lock.h"
#include "foundation/log.h"
#include "message/wsp.h"

namespace {

// Holds the token tables of four push document types and answers lookups in both directions, from
// names and texts to codes and from codes back to names. wsp_init turns the constant rows into
// heap tables, wbxml_addtable indexes each one and puts it in the shared list, and wbxml_findtable
// picks one by name. Attribute names and value texts are then looked up through the index, while
// tags and codes are found by walking the table's lists. The list takes no lock, so wsp_init must
// finish before other threads look anything up, and wsp_shutdown frees the listed tables with
// their tokens.
constexpr int P1 = 1 << WBXML_PAGE_SHIFT;  // code page 1

// Serves for tags and for value texts alike. Tag codes start at 0x05 because WBXML reserves 0x00
// to 0x04 on each page for global tokens, and they stay below 0x40 because the two top bits of a
// tag byte say whether content and attributes follow.
struct tag_row {
    int token;
    const char *name;
};
struct attribute_row {
    int token;
    const char *name;
    const char *prefix;
    int flags = 0;
};

// Service Indication (WAP-167).
constexpr tag_row SI_TAGS[] = {{0x05, "si"}, {0x06, "indication"}, {0x07, "info"}, {0x08, "item"}};
// Rows of one name are alternatives, and wbxml_attributes_named returns them in this order: for
// "href" the five codes 0x0B to 0x0F, the one without a prefix first. The date flag is merely
// stored with the token here.
constexpr attribute_row SI_ATTRIBUTES[] = {
    {0x05, "action", "signal-none"},   {0x06, "action", "signal-low"},
    {0x07, "action", "signal-medium"}, {0x08, "action", "signal-high"},
    {0x09, "action", "delete"},        {0x0A, "created", nullptr, WBXML_FLAG_DATE},
    {0x0B, "href", nullptr},           {0x0C, "href", "http://"},
    {0x0D, "href", "http://www."},     {0x0E, "href", "https://"},
    {0x0F, "href", "https://www."},    {0x10, "si-expires", nullptr, WBXML_FLAG_DATE},
    {0x11, "si-id", nullptr},          {0x12, "class", nullptr},
};
// The URL fragments SI and SL share.
constexpr tag_row URL_VALUES[] = {
    {0x85, ".com/"}, {0x86, ".edu/"}, {0x87, ".net/"}, {0x88, ".org/"}};

// Service Loading (WAP-168).
constexpr tag_row SL_TAGS[] = {{0x05, "sl"}};
// Codes have a meaning only within their own table: 0x08 is "href" here but "action" with
// "signal-high" in the SI table.
constexpr attribute_row SL_ATTRIBUTES[] = {
    {0x05, "action", "execute-low"}, {0x06, "action", "execute-high"},
    {0x07, "action", "cache"},       {0x08, "href", nullptr},
    {0x09, "href", "http://"},       {0x0A, "href", "http://www."},
    {0x0B, "href", "https://"},      {0x0C, "href", "https://www."},
};

// Client provisioning, code pages 0 and 1, in the order the compiler relies
// on (for equal names and prefixes the first wins, for equal value texts the
// last).
constexpr tag_row PROV_TAGS[] = {
    {0x05, "wap-provisioningdoc"}, {0x06, "characteristic"}, {0x07, "parm"},
    {P1 | 0x06, "characteristic"}, {P1 | 0x07, "parm"},
};
// The same low byte can differ by page: 0x55 is NAPDEF on page 0 and APPLICATION on page 1. Where
// both pages define the same pair, as for PORT, both rows are listed. Codes stay below 0x80, since
// WBXML reads higher bytes in an attribute list as value tokens.
constexpr attribute_row PROV_ATTRIBUTES[] = {
    {0x45, "version", nullptr},
    {0x46, "version", "1.0"},
    {0x50, "type", nullptr},
    {P1 | 0x50, "type", nullptr},
    {0x51, "type", "PXLOGICAL"},
    {0x52, "type", "PXPHYSICAL"},
    {0x53, "type", "PORT"},
    {P1 | 0x53, "type", "PORT"},
    {0x54, "type", "VALIDITY"},
    {0x55, "type", "NAPDEF"},
    {P1 | 0x55, "type", "APPLICATION"},
    {0x56, "type", "BOOTSTRAP"},
    {P1 | 0x56, "type", "APPADDR"},
    {0x57, "type", "VENDORCONFIG"},
    {P1 | 0x57, "type", "APPAUTH"},
    {0x58, "type", "CLIENTIDENTITY"},
    {P1 | 0x58, "type", "CLIENTIDENTITY"},
    {0x59, "type", "PXAUTHINFO"},
    {P1 | 0x59, "type", "RESOURCE"},
    {0x5A, "type", "NAPAUTHINFO"},
    {0x5B, "type", "ACCESS"},
    {0x05, "name", nullptr},
    {P1 | 0x05, "name", nullptr},
    {0x06, "value", nullptr},
    {P1 | 0x06, "value", nullptr},
    {0x07, "name", "NAME"},
    {P1 | 0x07, "name", "NAME"},
    {0x08, "name", "NAP-ADDRESS"},
    {0x09, "name", "NAP-ADDRTYPE"},
    {0x0A, "name", "CALLTYPE"},
    {0x0B, "name", "VALIDUNTIL"},
    {0x0C, "name", "AUTHTYPE"},
    {0x0D, "name", "AUTHNAME"},
    {0x0E, "name", "AUTHSECRET"},
    {0x0F, "name", "LINGER"},
    {0x10, "name", "BEARER"},
    {0x11, "name", "NAPID"},
    {0x12, "name", "COUNTRY"},
    {0x13, "name", "NETWORK"},
    {0x14, "name", "INTERNET"},
    {P1 | 0x14, "name", "INTERNET"},
    {0x15, "name", "PROXY-ID"},
    {0x16, "name", "PROXY-PROVIDER-ID"},
    {0x17, "name", "DOMAIN"},
    {0x18, "name", "PROVURL"},
    {0x19, "name", "PXAUTH-TYPE"},
    {0x1A, "name", "PXAUTH-ID"},
    {0x1B, "name", "PXAUTH-PW"},
    {0x1C, "name", "STARTPAGE"},
    {P1 | 0x1C, "name", "STARTPAGE"},
    {0x1D, "name", "BASAUTH-ID"},
    {0x1E, "name", "BASAUTH-PW"},
    {0x1F, "name", "PUSHENABLED"},
    {0x20, "name", "PXADDR"},
    {0x21, "name", "PXADDRTYPE"},
    {0x22, "name", "TO-NAPID"},
    {P1 | 0x22, "name", "TO-NAPID"},
    {0x23, "name", "PORTNBR"},
    {P1 | 0x23, "name", "PORTNBR"},
    {0x24, "name", "SERVICE"},
    {P1 | 0x24, "name", "SERVICE"},
    {0x25, "name", "LINKSPEED"},
    {0x26, "name", "DNLINKSPEED"},
    {0x27, "name", "LOCAL-ADDR"},
    {0x28, "name", "LOCAL-ADDRTYPE"},
    {0x29, "name", "CONTEXT-ALLOW"},
    {0x2A, "name", "TRUST"},
    {0x2B, "name", "MASTER"},
    {0x2C, "name", "SID"},
    {0x2D, "name", "SOC"},
    {0x2E, "name", "WSP-VERSION"},
    {P1 | 0x2E, "name", "AACCEPT"},
    {0x2F, "name", "PHYSICAL-PROXY-ID"},
    {P1 | 0x2F, "name", "AAUTHDATA"},
    {0x30, "name", "CLIENT-ID"},
    {P1 | 0x30, "name", "AAUTHLEVEL"},
    {0x31, "name", "DELIVERY-ERR-SDU"},
    {P1 | 0x31, "name", "AAUTHNAME"},
    {0x32, "name", "DELIVERY-ORDER"},
    {P1 | 0x32, "name", "AAUTHSECRET"},
    {0x33, "name", "TRAFFIC-CLASS"},
    {P1 | 0x33, "name", "AAUTHTYPE"},
    {0x34, "name", "MAX-SDU-SIZE"},
    {P1 | 0x34, "name", "ADDR"},
    {0x35, "name", "MAX-BITRATE-UPLINK"},
    {P1 | 0x35, "name", "ADDRTYPE"},
    {0x36, "name", "MAX-BITRATE-DNLINK"},
    {P1 | 0x36, "name", "APPID"},
    {0x37, "name", "RESIDUAL-BER"},
    {P1 | 0x37, "name", "APROTOCOL"},
    {0x38, "name", "SDU-ERROR-RATIO"},
    {P1 | 0x38, "name", "PROVIDER-ID"},
    {0x39, "name", "TRAFFIC-HANDL-PRIO"},
    {P1 | 0x39, "name", "TO-PROXY"},
    {0x3A, "name", "TRANSFER-DELAY"},
    {P1 | 0x3A, "name", "URI"},
    {0x3B, "name", "GUARANTEED-BITRATE-UPLINK"},
    {P1 | 0x3B, "name", "RULE"},
    {0x3C, "name", "GUARANTEED-BITRATE-DNLINK"},
    {0x3D, "name", "PXADDR-FQDN"},
    {0x3E, "name", "PROXY-PW"},
    {0x3F, "name", "PPGAUTH-TYPE"},
    {0x47, "name", "PULLENABLED"},
    {0x48, "name", "DNS-ADDR"},
    {0x49, "name", "MAX-NUM-RETRY"},
    {0x4A, "name", "FIRST-RETRY-TIMEOUT"},
    {0x4B, "name", "REREG-THRESHOLD"},
    {0x4C, "name", "T-BIT"},
    {0x4E, "name", "AUTH-ENTITY"},
    {0x4F, "name", "SPI"},
};
// Value codes are 0x80 or above, which sets them apart from the attribute codes. Entries such as
// "," and "HTTP-" are fragments that can match in the middle of a value. IPV6, E164 and ALPHA
// appear on both pages, and wbxml_findtoken settles on the page 1 row because it comes later.
constexpr tag_row PROV_VALUES[] = {
    {0x85, "IPV4"},
    {0x86, "IPV6"},
    {P1 | 0x86, "IPV6"},
    {0x87, "E164"},
    {P1 | 0x87, "E164"},
    {0x88, "ALPHA"},
    {P1 | 0x88, "ALPHA"},
    {0x89, "APN"},
    {0x8A, "SCODE"},
    {0x8B, "TETRA-ITSI"},
    {0x8C, "MAN"},
    {P1 | 0x8D, "APPSRV"},
    {P1 | 0x8E, "OBEX"},
    {0x90, "ANALOG-MODEM"},
    {0x91, "V.120"},
    {0x92, "V.110"},
    {0x93, "X.31"},
    {0x94, "BIT-TRANSPARENT"},
    {0x95, "DIRECT-ASYNCHRONOUS-DATA-SERVICE"},
    {0x9A, "PAP"},
    {0x9B, "CHAP"},
    {0x9C, "HTTP-BASIC"},
    {0x9D, "HTTP-DIGEST"},
    {0x9E, "WTLS-SS"},
    {0x9F, "MD5"},
    {0xA2, "GSM-USSD"},
    {0xA3, "GSM-SMS"},
    {0xA4, "ANSI-136-GUTS"},
    {0xA5, "IS-95-CDMA-SMS"},
    {0xA6, "IS-95-CDMA-CSD"},
    {0xA7, "IS-95-CDMA-PACKET"},
    {0xA8, "ANSI-136-CSD"},
    {0xA9, "ANSI-136-GPRS"},
    {0xAA, "GSM-CSD"},
    {0xAB, "GSM-GPRS"},
    {0xAC, "AMPS-CDPD"},
    {0xAD, "PDC-CSD"},
    {0xAE, "PDC-PACKET"},
    {0xAF, "IDEN-SMS"},
    {0xB0, "IDEN-CSD"},
    {0xB1, "IDEN-PACKET"},
    {0xB2, "FLEX/REFLEX"},
    {0xB3, "PHS-SMS"},
    {0xB4, "PHS-CSD"},
    {0xB5, "TETRA-SDS"},
    {0xB6, "TETRA-PACKET"},
    {0xB7, "ANSI-136-GHOST"},
    {0xB8, "MOBITEX-MPAK"},
    {0xB9, "CDMA2000-1X-SIMPLE-IP"},
    {0xBA, "CDMA2000-1X-MOBILE-IP"},
    {0xC5, "AUTOBAUDING"},
    {0xCA, "CL-WSP"},
    {0xCB, "CO-WSP"},
    {0xCC, "CL-SEC-WSP"},
    {0xCD, "CO-SEC-WSP"},
    {0xCE, "CL-SEC-WTA"},
    {0xCF, "CO-SEC-WTA"},
    {0xD0, "OTA-HTTP-TO"},
    {0xD1, "OTA-HTTP-TLS-TO"},
    {0xD2, "OTA-HTTP-PO"},
    {0xD3, "OTA-HTTP-TLS-PO"},
    {P1 | 0x90, ","},
    {P1 | 0x91, "HTTP-"},
    {P1 | 0x92, "BASIC"},
    {P1 | 0x93, "DIGEST"},
    {0xE0, "AAA"},
    {0xE1, "HA"},
};

// OTA browser settings: names in lower case, one code page, no value tokens.
// The root is also known by the format's own name, "characteristic-list";
// the decoder gives the first.
constexpr tag_row BROWSER_TAGS[] = {
    {0x05, "characteristics-list"},
    {0x05, "characteristic-list"},
    {0x06, "characteristic"},
    {0x07, "parm"},
};
// With no value tokens in this format, complete values sit in the prefix column of the "value"
// rows. Some begin others: the text AUTOMATIC starts with the row AUTO (0x6A) and equals the row
// AUTOMATIC (0x64), so a match on leading bytes alone does not settle which row fits.
constexpr attribute_row BROWSER_ATTRIBUTES[] = {
    {0x06, "type", "ADDRESS"},
    {0x07, "type", "URL"},
    {0x08, "type", "NAME"},
    {0x10, "name", nullptr},
    {0x11, "value", nullptr},
    {0x12, "name", "BEARER"},
    {0x13, "name", "PROXY"},
    {0x14, "name", "PORT"},
    {0x15, "name", "NAME"},
    {0x16, "name", "PROXY_TYPE"},
    {0x17, "name", "URL"},
    {0x18, "name", "PROXY_AUTHNAME"},
    {0x19, "name", "PROXY_AUTHSECRET"},
    {0x1A, "name", "SMS_SMSC_ADDRESS"},
    {0x1B, "name", "USSD_SERVICE_CODE"},
    {0x1C, "name", "GPRS_ACCESSPOINTNAME"},
    {0x1D, "name", "PPP_LOGINTYPE"},
    {0x1E, "name", "PROXY_LOGINTYPE"},
    {0x21, "name", "CSD_DIALSTRING"},
    {0x22, "name", "PPP_AUTHTYPE"},
    {0x23, "name", "PPP_AUTHNAME"},
    {0x24, "name", "PPP_AUTHSECRET"},
    {0x28, "name", "CSD_CALLTYPE"},
    {0x29, "name", "CSD_CALLSPEED"},
    {0x45, "value", "GSM/CSD"},
    {0x46, "value", "GSM/SMS"},
    {0x47, "value", "GSM/USSD"},
    {0x48, "value", "IS-136/CSD"},
    {0x49, "value", "GPRS"},
    {0x60, "value", "9200"},
    {0x61, "value", "9201"},
    {0x62, "value", "9202"},
    {0x63, "value", "9203"},
    {0x64, "value", "AUTOMATIC"},
    {0x65, "value", "MANUAL"},
    {0x6A, "value", "AUTO"},
    {0x6B, "value", "9600"},
    {0x6C, "value", "14400"},
    {0x6D, "value", "19200"},
    {0x6E, "value", "28800"},
    {0x6F, "value", "38400"},
    {0x70, "value", "PAP"},
    {0x71, "value", "CHAP"},
    {0x72, "value", "ANALOGUE"},
    {0x73, "value", "ISDN"},
    {0x74, "value", "43200"},
    {0x75, "value", "57600"},
    {0x76, "value", "MSISDN_NO"},
    {0x77, "value", "IPV4"},
    {0x78, "value", "MS_CHAP"},
    {0x7C, "type", "MMSURL"},
    {0x7D, "type", "ID"},
    {0x7E, "name", "ISP_NAME"},
    {0x7F, "type", "BOOKMARK"},
};

// Tables in the order wbxml_findtable tries them; owned by this list.
pbuf_t *tables = nullptr;

// Appends the rows in array order, which the lookups depend on when names or texts repeat. The
// result has no index yet and belongs to the caller until wbxml_addtable takes it.
wbxml_symboltable_t *build(int publicid, const char *name, std::span<const tag_row> tags,
                           std::span<const attribute_row> attributes,
                           std::span<const tag_row> values) {
    wbxml_symboltable_t *table = wbxml_table_create(publicid, name);
    for (const tag_row &r : tags)
        pbuf_append(&table->tagnames, wbxml_token_create(r.token, r.name));
    // wbxml_attribute_setflags returns its token, so the new token can be flagged and appended in
    // one expression. Rows without flags pass 0, which changes nothing.
    for (const attribute_row &r : attributes)
        pbuf_append(&table->attributes,
                    wbxml_attribute_setflags(
                        wbxml_attribute_token_create(r.token, r.name, r.prefix), r.flags));
    for (const tag_row &r : values) wbxml_add_value(table, r.token, r.name);
    return table;
}

// pbuf calls its destructor with an untyped pointer, so these adapters restore the type before
// freeing. Each list has to be set up with the adapter for its own item type, or its items would
// be released with the wrong layout.
void free_table(void *item) {
    wbxml_symboltable_free(static_cast<wbxml_symboltable_t *>(item));
}
void free_token(void *item) {
    wbxml_token_free(static_cast<wbxml_token_t *>(item));
}
void free_attribute(void *item) {
    wbxml_attribute_token_free(static_cast<wbxml_attribute_token_t *>(item));
}

// Predicate for pbuf_find, nonzero on a match. The comparison is exact and case-sensitive, and
// neither side can be null: wbxml_table_create stores "" for a missing name and wbxml_findtable
// turns a null argument away.
int wbxml_matchtableid(const void *item, const void *arg) {
    const auto *table = static_cast<const wbxml_symboltable_t *>(item);
    const auto *want = static_cast<const char *>(arg);
    xlog(XLOG_GENERAL | XLOG_DEBUG2, WBXML_LOG_FOUND_TABLE, "wbxml_matchtableid", table->name,
         want);
    return strcmp(table->name, want) == 0;
}

// The argument points to an int holding page and code together, so tag 0x07 of page 1 does not
// match tag 0x07 of page 0.
int wbxml_matchtoken(const void *item, const void *arg) {
    return static_cast<const wbxml_token_t *>(item)->token == *static_cast<const int *>(arg);
}

int wbxml_match_attribtoken(const void *item, const void *arg) {
    return static_cast<const wbxml_attribute_token_t *>(item)->token ==
           *static_cast<const int *>(arg);
}

}  // namespace

// The compiler looks up the attributes of every attribute it writes and the
// value tokens at every character of a value; walking the lists for each
// would cost more than the rest of the compilation.
struct wbxml_index_t {
    // The keys are views into the name buffers of the tokens, not copies. The index is therefore
    // valid only while those tokens exist and their names stay unchanged.
    std::unordered_map<std::string_view, std::vector<const wbxml_attribute_token_t *>> attributes;
    // Buckets are chosen by the first byte of the text, so a lookup compares just the tokens that
    // could start there. Each bucket keeps table order, which decides between equal texts.
    std::array<std::vector<const wbxml_token_t *>, 256> values;
};

namespace {

// Takes a snapshot: rows appended to the table later are not in it. The index borrows the tokens
// and owns nothing but its containers, and whoever stores it must delete it.
wbxml_index_t *build_index(const wbxml_symboltable_t *table) {
    auto *index = new wbxml_index_t;
    for (int i = 0; i < pbuf_size(&table->attributes); i++) {
        const auto *a =
            static_cast<const wbxml_attribute_token_t *>(pbuf_getat(&table->attributes, i));
        if (a != nullptr)
            index->attributes[std::string_view(a->name.ptr, a->name.len)].push_back(a);
    }
    for (int i = 0; i < pbuf_size(&table->values); i++) {
        const auto *v = static_cast<const wbxml_token_t *>(pbuf_getat(&table->values, i));
        // An empty text has no first byte to choose a bucket by, so it is left out. The cast keeps
        // bytes of 0x80 and above from becoming negative subscripts where char is signed.
        if (v != nullptr && v->name.len > 0)
            index->values[static_cast<unsigned char>(v->name.ptr[0])].push_back(v);
    }
    return index;
}

// The index of a listed table exists from the start; one outside the list
// belongs to its caller alone, who builds its index here.
const wbxml_index_t *index_of(const wbxml_symboltable_t *table) {
    // Writes through a const pointer, which is allowed because wbxml_table_create allocates tables
    // as ordinary heap objects. Rows must be complete before the first lookup, since that lookup
    // fixes the contents of the index.
    if (table->index == nullptr)
        const_cast<wbxml_symboltable_t *>(table)->index = build_index(table);
    return table->index;
}

}  // namespace

extern "C" {

void wsp_init(void) {
    xlog(XLOG_GENERAL | XLOG_DEBUG, WBXML_LOG_ENTER, "wsp_init");
    // A second call would otherwise append another copy of each table. The test sees only whether
    // the list exists, so a table added through wbxml_addtable before the first wsp_init would
    // keep the built-in ones from being loaded.
    if (tables != nullptr) return;
    wbxml_addtable(build(WBXML_PUBLICID_SI, WBXML_NAME_SI, SI_TAGS, SI_ATTRIBUTES, URL_VALUES));
    wbxml_addtable(build(WBXML_PUBLICID_SL, WBXML_NAME_SL, SL_TAGS, SL_ATTRIBUTES, URL_VALUES));
    wbxml_addtable(
        build(WBXML_PUBLICID_PROV, WBXML_NAME_PROV, PROV_TAGS, PROV_ATTRIBUTES, PROV_VALUES));
    // The empty braces become an empty span, so wbxml_findtoken returns null for any text looked
    // up in this table.
    wbxml_addtable(build(WBXML_PUBLICID_BROWSER_SETTINGS, WBXML_NAME_BROWSER_SETTINGS, BROWSER_TAGS,
                         BROWSER_ATTRIBUTES, {}));
}

// The list owns its tables and frees them through free_table. Table, token and attribute pointers
// obtained from lookups must no longer be used after this.
void wsp_shutdown(void) {
    pbuf_free_ptr(&tables);
}

// Makes an empty table owned by the caller, to be released with wbxml_symboltable_free or handed
// to wbxml_addtable. The name is duplicated, so the argument need not outlive the call.
wbxml_symboltable_t *wbxml_table_create(int id, const char *name) {
    auto *t = static_cast<wbxml_symboltable_t *>(zuv_calloc(1, sizeof(wbxml_symboltable_t)));
    t->publicid = id;
    t->name = xstrdup(name != nullptr ? name : "");
    pbuf_init(&t->tagnames, 8, 8, free_token);
    pbuf_init(&t->attributes, 16, 16, free_attribute);
    pbuf_init(&t->values, 16, 16, free_token);
    return t;
}

// For tables outside the list; a listed table is freed by the list, and freeing it here as well
// would release it twice.
void wbxml_symboltable_free(wbxml_symboltable_t *table) {
    if (table == nullptr) return;
    pbuf_destroy(&table->tagnames);
    pbuf_destroy(&table->attributes);
    pbuf_destroy(&table->values);
    // The index still refers to tokens that are gone by now, but deleting it releases only its own
    // containers and does not follow those pointers.
    delete table->index;
    free(table->name);
    free(table);
}

wbxml_token_t *wbxml_token_create(int id, const char *name) {
    auto *t = static_cast<wbxml_token_t *>(zuv_calloc(1, sizeof(wbxml_token_t)));
    t->token = id;
    vbuf_init0(&t->name);
    if (name != nullptr) vbuf_append(&t->name, name);
    return t;
}

void wbxml_token_free(wbxml_token_t *token) {
    if (token == nullptr) return;
    vbuf_freeptr(&token->name);
    free(token);
}

// A null prefix leaves the prefix empty, which marks a code that stands for the name alone.
wbxml_attribute_token_t *wbxml_attribute_token_create(int id, const char *name,
                                                      const char *prefix) {
    auto *t =
        static_cast<wbxml_attribute_token_t *>(zuv_calloc(1, sizeof(wbxml_attribute_token_t)));
    t->token = id;
    vbuf_init0(&t->name);
    vbuf_init0(&t->prefix);
    if (name != nullptr) vbuf_append(&t->name, name);
    if (prefix != nullptr) vbuf_append(&t->prefix, prefix);
    return t;
}

void wbxml_attribute_token_free(wbxml_attribute_token_t *token) {
    if (token == nullptr) return;
    vbuf_freeptr(&token->name);
    vbuf_freeptr(&token->prefix);
    free(token);
}

// Adds flags to those already set and cannot clear any. Null passes straight through, so calls can
// be nested.
wbxml_attribute_token_t *wbxml_attribute_setflags(wbxml_attribute_token_t *token, int flags) {
    if (token != nullptr) token->flags |= flags;
    return token;
}

// Does not update an index that already exists, so values belong in the table before
// wbxml_addtable or the first lookup by name or text.
void wbxml_add_value(wbxml_symboltable_t *table, int token, const char *value) {
    if (table == nullptr) return;
    pbuf_append(&table->values, wbxml_token_create(token, value));
}

// Takes ownership: the caller must neither free the table afterwards nor add it a second time, as
// the list would then free it twice.
void wbxml_addtable(wbxml_symboltable_t *table) {
    if (table == nullptr) return;
    if (tables == nullptr) tables = pbuf_create(4, 8, free_table);
    // A lookup may have built an index before the table was complete. Rebuilding it picks up rows
    // added since, and having it ready before the table is shared means later lookups write
    // nothing.
    delete table->index;
    table->index = build_index(table);
    pbuf_append(tables, table);
}

// Returns a borrowed pointer that stays owned by the list. Call wsp_init first, since nothing here
// loads the tables on demand.
const wbxml_symboltable_t *wbxml_findtable(const char *name) {
    if (name == nullptr) return nullptr;
    xlog(XLOG_GENERAL | XLOG_DEBUG2, WBXML_LOG_FIND_TABLE, "wbxml_findtable", name);
    return static_cast<const wbxml_symboltable_t *>(pbuf_find(tables, wbxml_matchtableid, name));
}

// Prefers a tag on the current page, which spares a page switch, and otherwise falls back to
// another page. With page 1 current, "parm" gives the page 1 row, while "wap-provisioningdoc"
// gives its page 0 row, and the caller can read the page from the returned token.
const wbxml_token_t *wbxml_findtagbyname(const wbxml_symboltable_t *table, int codespace,
                                         const char *name) {
    if (table == nullptr || name == nullptr) return nullptr;
    const wbxml_token_t *any = nullptr;
    for (int i = 0; i < pbuf_size(&table->tagnames); i++) {
        const auto *t = static_cast<const wbxml_token_t *>(pbuf_getat(&table->tagnames, i));
        if (t == nullptr || vbuf_strcmp(&t->name, name) != 0) continue;
        if (wbxml_page(t->token) == codespace) return t;
        // The scan goes on because a row on the wanted page may still follow; if none does, the
        // last row of that name is returned.
        any = t;
    }
    return any;
}

// Finds the longest token that the text starts with; the text needs no terminator, as valuelen
// bounds it. For "HTTP-BASIC" in the provisioning table, 0x9C matches all 10 bytes, "HTTP-DIGEST"
// is too long at 11, and the fragment "HTTP-" loses with 5, so 0x9C is returned.
const wbxml_token_t *wbxml_findtoken(const wbxml_symboltable_t *table, const char *value,
                                     int valuelen) {
    if (table == nullptr || value == nullptr || valuelen <= 0) return nullptr;
    const wbxml_token_t *best = nullptr;
    uint32_t bestlen = 0;
    for (const wbxml_token_t *t : index_of(table)->values[static_cast<unsigned char>(value[0])]) {
        const uint32_t n = t->name.len;
        // The length test comes before memcmp so that the comparison never reads past the text. A
        // token as long as the best so far is still accepted, which makes the last of equal texts
        // win: for "IPV6" the row on page 1 replaces 0x86.
        if (n > static_cast<uint32_t>(valuelen) || n < bestlen ||
            memcmp(t->name.ptr, value, n) != 0)
            continue;
        best = t;
        bestlen = n;
    }
    return best;
}

// Returns the attribute rows of one name in table order, with their number in count, or null and 0
// if there are none. The array lies inside the index, so it must not be freed and is invalid once
// the table is freed or indexed again. count itself must not be null.
const wbxml_attribute_token_t *const *wbxml_attributes_named(const wbxml_symboltable_t *table,
                                                             const char *name, int len,
                                                             int *count) {
    *count = 0;
    if (table == nullptr || name == nullptr || len < 0) return nullptr;
    const auto &byname = index_of(table)->attributes;
    const auto it = byname.find(std::string_view(name, static_cast<size_t>(len)));
    if (it == byname.end()) return nullptr;
    *count = static_cast<int>(it->second.size());
    return it->second.data();
}

// Expects the bare tag code, without the WBXML content bit 0x40 and attribute bit 0x80, because no
// row contains them. Page and code are joined for an exact match, so page 1 with 0x07 looks for P1
// | 0x07 and finds "parm"; an unknown code is logged and gives null.
const wbxml_token_t *wbxml_findtagname(const wbxml_symboltable_t *table, int codespace, int tagno) {
    if (table == nullptr) return nullptr;
    const int want = (codespace << WBXML_PAGE_SHIFT) | tagno;
    const auto *t =
        static_cast<const wbxml_token_t *>(pbuf_find(&table->tagnames, wbxml_matchtoken, &want));
    if (t == nullptr)
        xlog(XLOG_GENERAL | XLOG_DEBUG, WBXML_LOG_NO_TAG, "wbxml_findtagname", tagno, table->name);
    return t;
}

const wbxml_attribute_token_t *wbxml_findattrib(const wbxml_symboltable_t *table, int codespace,
                                                int id) {
    if (table == nullptr) return nullptr;
    // The page decides the meaning: in the provisioning table 0x55 on page 0 finds "type" with
    // NAPDEF, and on page 1 "type" with APPLICATION.
    const int want = (codespace << WBXML_PAGE_SHIFT) | id;
    const auto *t = static_cast<const wbxml_attribute_token_t *>(
        pbuf_find(&table->attributes, wbxml_match_attribtoken, &want));
    if (t == nullptr)
        xlog(XLOG_GENERAL | XLOG_DEBUG, WBXML_LOG_NO_ATTRIBUTE, "wbxml_findattrib", id,
             table->name);
    return t;
}

// Unlike the tag and attribute lookups this takes no page, so the caller must already have
// combined it into tagno. In the provisioning table a plain 0x90 is ANALOG-MODEM, while P1 | 0x90
// is the comma.
const wbxml_token_t *wbxml_findvalue(const wbxml_symboltable_t *table, int tagno) {
    if (table == nullptr) return nullptr;
    const auto *t =
        static_cast<const wbxml_token_t *>(pbuf_find(&table->values, wbxml_matchtoken, &tagno));
    if (t == nullptr)
        xlog(XLOG_GENERAL | XLOG_DEBUG, WBXML_LOG_NO_VALUE, "wbxml_findvalue", tagno, table->name);
    return t;
}

}  // extern "C"
