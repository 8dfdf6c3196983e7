// wbxml: see wbxml.h.
#include "message/wbxml.h"

#include <libxml/hash.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/strutil.h"

namespace {

// Converts push documents between XML text, a tree of nodes and attributes, and binary WBXML
// inside a WSP push PDU. wsp_parsexml builds a wsp_t and its tree from XML; wsp_compile encodes
// the tree through wbxml_compile and puts the push header in front. wsp_parse goes the other way,
// reading header and body through bounded readers, and wsp_dump prints a tree as XML. Encoder and
// decoder each carry a wsp_parseinfo_t holding the symbol table, the current tag and attribute
// code pages and the nesting depth, so tokens must be handled strictly in document order. The
// wsp_t owns its tree, and wsp_free releases both.
constexpr int SHA1_BYTES = 20;

// Ties a vbuf_t to a scope so that the early returns in wsp_compile release their buffers. Copying
// is deleted because two guards would free the same storage.
struct VbufGuard {
    vbuf_t vb;
    VbufGuard() { vbuf_init0(&vb); }
    ~VbufGuard() { vbuf_freeptr(&vb); }
    VbufGuard(const VbufGuard &) = delete;
    VbufGuard &operator=(const VbufGuard &) = delete;
};

struct xml_doc_free {
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
struct wsp_deleter {
    void operator()(wsp_t *wsp) const { wsp_free(wsp); }
};
// The deleters let half-built documents and nodes be dropped by a plain return; a finished one
// leaves its pointer through release().
struct node_deleter {
    void operator()(node_t *node) const { node_free(node); }
};
using wsp_ptr = std::unique_ptr<wsp_t, wsp_deleter>;
using node_ptr = std::unique_ptr<node_t, node_deleter>;

// Adapts node_free to the untyped callback of a pointer list. Freeing a node therefore recurses
// through its children.
void free_node(void *item) {
    node_free(static_cast<node_t *>(item));
}
void free_attribute(void *item) {
    attribute_free(static_cast<attribute_t *>(item));
}

// Turns a missing libxml2 string into "", so callers can compare or copy without a null test. The
// result still belongs to the XML document.
const char *xml_text(const xmlChar *s) {
    return s != nullptr ? reinterpret_cast<const char *>(s) : "";
}

int is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// An absent hash table counts as empty; libxml2 declares the DTD's entity tables as untyped
// pointers, hence the cast.
int hash_size(void *table) {
    return table != nullptr ? xmlHashSize(static_cast<xmlHashTablePtr>(table)) : 0;
}

// Matches the whole identifier, case included. An unknown one gives WSP_CT_ANY, which wsp_parsexml
// then takes as a cue to look at the root element's name.
wsp_ct_t contenttype_of_publicid(const char *publicid) {
    if (strcmp(publicid, WBXML_NAME_PROV) == 0) return WSP_CT_APPL_WAP_WBXML;
    if (strcmp(publicid, WBXML_NAME_SI) == 0) return WSP_CT_APPL_SIC;
    if (strcmp(publicid, WBXML_NAME_SL) == 0) return WSP_CT_APPL_SLC;
    return WSP_CT_ANY;
}

// WBXML version of a document by its content-type code.
int wbxml_version(int code) {
    // The tests run downwards and the first hit wins, so their order matters: code 54 fails 64 and
    // 55 but passes 53 and gives version 1.3, 46 gives 1.2, and 45 falls through to 1.1.
    if (code >= 64) return 0x05;
    if (code >= 55) return WBXML_VERSION_1_4;
    if (code >= 53) return WBXML_VERSION_1_3;
    if (code > 45) return WBXML_VERSION_1_2;
    return WBXML_VERSION_1_1;
}

// The public identifier decides when there is one; the content type is consulted only when it is
// empty. A null result means no table is known, and wbxml_compile then refuses the document.
const wbxml_symboltable_t *table_of(const wsp_t *wsp) {
    if (vbuf_length(&wsp->publicid) > 0) return wbxml_findtable(vbuf_tostring(&wsp->publicid));
    return wbxml_findtable(vbuf_tostring(&wsp->contenttype));
}

void switch_attribspace(vbuf_t *out, wsp_parseinfo_t *info, int page, const attribute_t *att) {
    // Attribute and tag code pages are tracked apart; this touches only the attribute one. Nothing
    // is written while the page stays the same.
    if (page == info->attribspace) return;
    // A parm's value may be a password or a shared secret of the settings.
    const bool secret = vbuf_strcmp(&att->name, WSP_ATTRIBUTE_VALUE) == 0;
    xlog(XLOG_GENERAL | XLOG_DEBUG2, WSP_LOG_ATTRIB_SPACE, "attribute_compile", page,
         vbuf_tostring(&att->name), secret ? LOG_MASK_TEXT : vbuf_tostring(&att->value));
    vbuf_appendbyte(out, WBXML_SWITCH_PAGE);
    vbuf_appendbyte(out, page);
    // The decoder keeps the new page for the attributes of later elements as well, so the
    // encoder's record must change with each switch it writes.
    info->attribspace = page;
}

// The characters of value from its start on, each stretch that begins a
// value token as that token, the rest as inline strings.
void compile_value(const char *value, int n, vbuf_t *out, wsp_parseinfo_t *info,
                   const attribute_t *att) {
    // True while an inline string has been started and still lacks its terminating NUL. Text "ab",
    // a token, then "c" comes out as STR_I a b 0, the token, STR_I c 0.
    bool open = false;
    int i = 0;
    while (i < n) {
        const wbxml_token_t *tok = wbxml_findtoken(info->table, value + i, n - i);
        if (tok == nullptr) {
            if (!open) vbuf_appendbyte(out, WBXML_STR_I);
            open = true;
            vbuf_appendbyte(out, static_cast<unsigned char>(value[i]));
            i++;
            continue;
        }
        // The open string must be closed first, or the decoder would read the page switch and the
        // token as characters.
        if (open) vbuf_appendbyte(out, 0);
        open = false;
        switch_attribspace(out, info, wbxml_page(tok->token), att);
        vbuf_appendbyte(out, wbxml_code(tok->token));
        // Skips the characters the token stands for, so matching resumes right behind them.
        i += vbuf_length(&tok->name);
    }
    // A value that ends in plain characters still needs its terminator.
    if (open) vbuf_appendbyte(out, 0);
}

// --- the decoder -------------------------------------------------------------

struct reader {
    // A cursor over borrowed bytes: p is the next unread byte and end lies one past the last. Each
    // read checks the remaining space before it moves p, and the bytes must outlive the reader.
    const unsigned char *p;
    const unsigned char *end;
    const char *fault = nullptr;

    // Keeps the first fault only, so the log names the original cause and not a follow-up. It
    // returns false so that callers can report and leave in one expression.
    bool fail(const char *what) {
        if (fault == nullptr) fault = what;
        return false;
    }
    bool byte(int *b) {
        if (p >= end) return fail("data ends early");
        *b = *p++;
        return true;
    }
    bool uintvar(uint32_t *v) { return wap_decode_varint2(&p, end, v) == 0 || fail("bad uintvar"); }
    // A NUL-terminated string inside the data.
    bool string(vbuf_t *into) {
        // The search stops at end, so an unterminated string is a fault rather than a read past
        // the data.
        const void *nul = memchr(p, 0, static_cast<size_t>(end - p));
        if (nul == nullptr) return fail("string without its end");
        const auto *q = static_cast<const unsigned char *>(nul);
        vbuf_append2(into, p, static_cast<int>(q - p));
        // Steps over the NUL, which is not copied into the result.
        p = q + 1;
        return true;
    }
    bool take(uint32_t n, const unsigned char **at) {
        // Compares n with the bytes left instead of adding it to p, so a huge length cannot wrap
        // the pointer. With 10 bytes left, 10 is accepted and 11 is refused.
        if (n > static_cast<uint32_t>(end - p)) return fail("length beyond the data");
        *at = p;
        p += n;
        return true;
    }
};

// Writes two characters per byte, high half first, which unpacks packed decimal: the bytes 0x20
// 0x24 become "2024".
void append_opaque_digits(vbuf_t *into, const unsigned char *bytes, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        vbuf_appendbyte(into, '0' + (bytes[i] >> 4));
        vbuf_appendbyte(into, '0' + (bytes[i] & 0x0F));
    }
}

// Opaque data is a uintvar length followed by that many bytes. Nothing is appended unless the full
// length is present.
bool parse_opaque(reader &r, vbuf_t *into) {
    uint32_t n = 0;
    const unsigned char *bytes = nullptr;
    if (!r.uintvar(&n) || !r.take(n, &bytes)) return false;
    append_opaque_digits(into, bytes, n);
    return true;
}

// Logs the token and records the fault. The result is always false, so a caller can return it
// directly.
bool unsupported(reader &r, int token) {
    xlog(XLOG_GENERAL | XLOG_DEBUG, WSP_LOG_UNSUPPORTED, "wbxml_parse_tags", token);
    return r.fail("unsupported token");
}

bool parse_attributes(reader &r, wsp_parseinfo_t *info, node_t *node) {
    // Points at the attribute that following value pieces extend. The node's list owns it, so a
    // failure midway needs no separate cleanup.
    attribute_t *current = nullptr;
    for (;;) {
        int c = 0;
        if (!r.byte(&c)) return false;
        if (c == WBXML_END) return true;
        if (c == WBXML_SWITCH_PAGE) {
            // The new page stays in info after this list ends, matching how switch_attribspace
            // tracks it when encoding.
            if (!r.byte(&info->attribspace)) return false;
            continue;
        }
        if (c == WBXML_STR_I || c == WBXML_OPAQUE) {
            // A value piece is legal only after an attribute start, as there is otherwise nothing
            // to append it to.
            if (current == nullptr) return r.fail("value without attribute");
            if (!(c == WBXML_STR_I ? r.string(&current->value) : parse_opaque(r, &current->value)))
                return false;
            continue;
        }
        // These are the codes whose low six bits are below 5, set aside for global tokens on each
        // page. The ones handled here had to be picked out above, because this test would reject
        // them too.
        const bool global = c < 0x05 || (c >= 0x40 && c <= 0x44) || (c >= 0x80 && c <= 0x84) ||
                            (c >= 0xC0 && c <= 0xC4);
        if (global) return unsupported(r, c);
        // Codes below 0x80 start an attribute, and codes from 0x80 up are pieces of the current
        // one's value.
        if (c < 0x80) {
            const wbxml_attribute_token_t *a = wbxml_findattrib(info->table, info->attribspace, c);
            if (a == nullptr) return r.fail("unknown attribute");
            // A start token can carry the beginning of the value, its prefix, so the attribute is
            // created with that text and later pieces are appended to it.
            current = attribute_create(vbuf_tostring(&a->name), vbuf_tostring(&a->prefix));
            pbuf_append(&node->attributes, current);
            continue;
        }
        if (current == nullptr) return r.fail("value without attribute");
        // Values are looked up by page and code joined into one number, the same form that
        // wbxml_page and wbxml_code take apart when encoding.
        const wbxml_token_t *v =
            wbxml_findvalue(info->table, (info->attribspace << WBXML_PAGE_SHIFT) | c);
        if (v == nullptr) return r.fail("unknown value");
        vbuf_appendbuf(&current->value, &v->name);
    }
}

node_t *parse_element(reader &r, wsp_parseinfo_t *info);

// Reads children until the END that closes this element. It recurses with parse_element, whose
// depth check bounds the nesting.
bool parse_content(reader &r, wsp_parseinfo_t *info, node_t *node) {
    for (;;) {
        if (r.p >= r.end) return r.fail("element without its end");
        // Only peeks at the byte, because parse_element must read the tag itself.
        const int c = *r.p;
        if (c == WBXML_END) {
            r.p++;
            return true;
        }
        if (c == WBXML_STR_I || c == WBXML_OPAQUE) {
            r.p++;
            // Text becomes a child without a name, which is how node_compile and node_dump
            // recognise it. It joins the list before it is filled, so a failed read leaves it
            // owned by the parent.
            node_t *text = node_create(nullptr);
            pbuf_append(&node->children, text);
            if (!(c == WBXML_STR_I ? r.string(&text->body) : parse_opaque(r, &text->body)))
                return false;
            continue;
        }
        node_t *child = parse_element(r, info);
        if (child == nullptr) return false;
        pbuf_append(&node->children, child);
    }
}

node_t *parse_element(reader &r, wsp_parseinfo_t *info) {
    int b = 0;
    if (!r.byte(&b)) return nullptr;
    // Switches may follow one another; the last page counts and stays in force for later elements.
    while (b == WBXML_SWITCH_PAGE) {
        if (!r.byte(&info->tagspace) || !r.byte(&b)) return nullptr;
    }
    // The low six bits are the tag's identity and the two above them are flags. Identities below 5
    // are global tokens, not tags: 0x43 masks to 3 and is refused.
    if ((b & 0x3F) < 0x05) {
        unsupported(r, b);
        return nullptr;
    }
    // Bounds the recursion on input that only nests. The root is level 1 and level WBXML_MAX_DEPTH
    // is still accepted, the same limit node_compile applies.
    if (++info->depth > WBXML_MAX_DEPTH) {
        r.fail("elements nested too deep");
        return nullptr;
    }
    const wbxml_token_t *tag = wbxml_findtagname(info->table, info->tagspace, b & 0x3F);
    if (tag == nullptr) {
        r.fail("unknown tag");
        return nullptr;
    }
    // The guard frees the partly read subtree on the failures below.
    node_ptr node(node_create(vbuf_tostring(&tag->name)));
    // Attributes precede content in the stream, so these two calls cannot change places. A tag
    // with neither flag is complete after its one byte.
    if ((b & WBXML_TAG_ATTRIBUTES) != 0 && !parse_attributes(r, info, node.get())) return nullptr;
    if ((b & WBXML_TAG_CONTENT) != 0 && !parse_content(r, info, node.get())) return nullptr;
    // Reached only on success. A failure abandons the whole parse, so the count need not be
    // restored there.
    info->depth--;
    return node.release();
}

// A well-known media code. Code 1 (text/*) is kept by its name, since 1
// marks a content type given as text.
void set_media_code(wsp_t *wsp, int code) {
    if (code == WSP_CT_TEXTUAL) vbuf_append(&wsp->contenttype, WSP_CT_NAME_TEXT_ANY);
    wsp->wellknown_contenttype = static_cast<wsp_ct_t>(code);
}

// The content type of a push header: a short integer, a text (an empty one
// is the lone NUL), or the general form of a length and media type with
// parameters.
bool parse_contenttype(reader &r, wsp_t *wsp) {
    if (r.p >= r.end) return r.fail("no content type");
    // Looks without consuming, since in the text form this byte is already the first character.
    const int b = *r.p;
    // Text starts at 32 or above, or is the lone NUL of an empty string; 1 to 31 introduce a
    // length.
    if (b < 128 && (b == 0 || b >= 32)) {
        wsp->wellknown_contenttype = static_cast<wsp_ct_t>(WSP_CT_TEXTUAL);
        return r.string(&wsp->contenttype);
    }
    r.p++;
    // A short integer keeps its value in the low seven bits: 0xB6 gives 0x36, code 54.
    if (b >= 128) {
        set_media_code(wsp, b & 0x7F);
        return true;
    }
    // Values up to 30 are the length itself; 31 says that the length follows as a uintvar.
    uint32_t len = static_cast<uint32_t>(b);
    if (b == 31 && !r.uintvar(&len)) return false;
    const unsigned char *value = nullptr;
    if (!r.take(len, &value)) return false;
    // A second reader confines the media type and parameters to the stated length, so a string
    // inside cannot run on into the header fields.
    reader in{value, value + len};
    if (in.p >= in.end) return r.fail("empty content type");
    const int c = *in.p;
    if (c >= 128) {
        in.p++;
        set_media_code(wsp, c & 0x7F);
    } else if (c > 0 && c < 32) {
        in.p++;
        const unsigned char *bytes = nullptr;
        // At most four bytes, and the top bit of a four-byte number must be clear, so the code
        // fits a positive int.
        if (c > 4 || !in.take(static_cast<uint32_t>(c), &bytes) || (c == 4 && bytes[0] >= 0x80))
            return r.fail("bad content-type code");
        int code = 0;
        // Big-endian: the bytes 0x03 0x10 give 0x0310, which is 784.
        for (int i = 0; i < c; i++) code = (code << 8) | bytes[i];
        set_media_code(wsp, code);
    } else {
        wsp->wellknown_contenttype = static_cast<wsp_ct_t>(WSP_CT_TEXTUAL);
        // The inner reader's fault has to be copied out, because the callers look only at the
        // outer one.
        if (!in.string(&wsp->contenttype)) return r.fail(in.fault);
    }
    // Whatever follows the media type is kept as raw parameter bytes, in the form wsp_compile puts
    // back behind the media type.
    vbuf_append2(&wsp->contenttype_params, in.p, static_cast<int>(in.end - in.p));
    return true;
}

// Reads the document prologue and then the one root element. The caller must have set the content
// type already, since it can serve to find the table.
bool wbxml_parse(reader &r, wsp_t *wsp) {
    int version = 0;
    uint32_t publicid = 0, index = 0, charset = 0, tablelen = 0;
    if (!r.byte(&version) || !r.uintvar(&publicid)) return false;
    // A public identifier of 0 means it is given as text, and an offset into the string table
    // follows. The table comes later, so the offset can be resolved only after it has been read.
    if (publicid == 0 && !r.uintvar(&index)) return false;
    const unsigned char *strings = nullptr;
    if (!r.uintvar(&charset) || !r.uintvar(&tablelen) || !r.take(tablelen, &strings)) return false;
    wsp_parseinfo_t info{};
    vbuf_init0(&info.stringtable);
    vbuf_append2(&info.stringtable, strings, static_cast<int>(tablelen));
    // From here on faults go into ok instead of returning, so that the copied string table is
    // freed on each path.
    bool ok = true;
    if (publicid == 0) {
        reader names{strings + index, strings + tablelen};
        // The offset must fall inside the table, and the name must end there too, because the
        // reader stops at the table's end.
        ok = index < tablelen ? names.string(&wsp->publicid)
                              : r.fail("public id beyond the strings");
    } else if (publicid >= 2) {
        // Numbers from 2 up are well-known identifiers. A 1 leaves the name empty, and the table
        // search goes on to the content type.
        vbuf_append(&wsp->publicid, wap_publicid_find(static_cast<int>(publicid)));
    }
    wsp->charset = static_cast<int>(charset);
    info.charset = wsp->charset;
    info.wsp = wsp;
    info.table = wbxml_findtable(vbuf_tostring(&wsp->publicid));
    // The content type is tried only when the public identifier leads to no table.
    if (info.table == nullptr) info.table = wbxml_findtable(vbuf_tostring(&wsp->contenttype));
    if (ok && info.table == nullptr) ok = r.fail("no table");
    if (ok) {
        // The tree is stored before the check for trailing bytes, so the wsp_t releases it even
        // when that check fails.
        wsp->tree = parse_element(r, &info);
        ok = wsp->tree != nullptr && (r.p == r.end || r.fail("bytes after the document"));
    }
    vbuf_freeptr(&info.stringtable);
    return ok;
}

// --- the dump ----------------------------------------------------------------

void append_escaped(vbuf_t *out, const vbuf_t *text) {
    // Works by length and replaces the four characters that would break markup or a double-quoted
    // attribute value. Single quotes are left alone, as node_dump writes double quotes only.
    const char *s = vbuf_tostring(text);
    for (int i = 0; i < vbuf_length(text); i++) {
        switch (s[i]) {
            case '&':
                vbuf_append(out, "&amp;");
                break;
            case '<':
                vbuf_append(out, "&lt;");
                break;
            case '>':
                vbuf_append(out, "&gt;");
                break;
            case '"':
                vbuf_append(out, "&quot;");
                break;
            default:
                vbuf_appendbyte(out, static_cast<unsigned char>(s[i]));
        }
    }
}

// Prints depth first, so the output follows document order.
void node_dump(const node_t *node, vbuf_t *out) {
    // A node without a name is text: only its escaped body is written, with no tags and no line
    // break.
    if (vbuf_length(&node->name) == 0) {
        append_escaped(out, &node->body);
        return;
    }
    vbuf_appendbyte(out, '<');
    vbuf_appendbuf(out, &node->name);
    for (int i = 0; i < pbuf_size(&node->attributes); i++) {
        const auto *a = static_cast<const attribute_t *>(pbuf_getat(&node->attributes, i));
        if (a == nullptr) continue;
        vbuf_appendbyte(out, ' ');
        vbuf_appendbuf(out, &a->name);
        vbuf_append(out, "=\"");
        append_escaped(out, &a->value);
        vbuf_appendbyte(out, '"');
    }
    // An element with neither children nor body uses the short form and needs no closing tag.
    if (pbuf_size(&node->children) == 0 && vbuf_length(&node->body) == 0) {
        vbuf_append(out, "/>\n");
        return;
    }
    vbuf_appendbyte(out, '>');
    if (vbuf_length(&node->body) > 0)
        append_escaped(out, &node->body);
    else
        vbuf_appendbyte(out, '\n');
    for (int i = 0; i < pbuf_size(&node->children); i++)
        if (const auto *c = static_cast<const node_t *>(pbuf_getat(&node->children, i)))
            node_dump(c, out);
    vbuf_append(out, "</");
    vbuf_appendbuf(out, &node->name);
    vbuf_append(out, ">\n");
}

// Picks the DTD address by root element name, case included; any other root gets the
// characteristics list.
const char *system_identifier(const char *root) {
    if (strcmp(root, "si") == 0) return "http://www.wapforum.org/DTD/si.dtd";
    if (strcmp(root, "sl") == 0) return "http://www.wapforum.org/DTD/sl.dtd";
    if (strcmp(root, "wap-provisioningdoc") == 0) return "http://www.wapforum.org/DTD/prov.dtd";
    return "http://www.wapforum.org/DTD/characteristics-list.dtd";
}

}  // namespace

extern "C" {

// The zeroed allocation leaves the tree null and the numeric fields 0. The buffers still need
// their own initialisation before use.
wsp_t *wsp_create(void) {
    auto *w = static_cast<wsp_t *>(zuv_calloc(1, sizeof(wsp_t)));
    vbuf_init0(&w->contenttype);
    vbuf_init0(&w->contenttype_params);
    vbuf_init0(&w->headers);
    vbuf_init0(&w->publicid);
    vbuf_init0(&w->provisioning_pin);
    return w;
}

// Accepts null, and a document whose tree was never built. The caller's pointer stays as it was;
// wsp_free_ptr also clears it.
void wsp_free(wsp_t *wsp) {
    if (wsp == nullptr) return;
    vbuf_freeptr(&wsp->contenttype);
    vbuf_freeptr(&wsp->contenttype_params);
    vbuf_freeptr(&wsp->headers);
    vbuf_freeptr(&wsp->publicid);
    // The PIN is a key: its bytes do not outlive the document.
    if (wsp->provisioning_pin.ptr != nullptr)
        OPENSSL_cleanse(wsp->provisioning_pin.ptr, wsp->provisioning_pin.len);
    vbuf_freeptr(&wsp->provisioning_pin);
    node_free(wsp->tree);
    free(wsp);
}

void wsp_free_ptr(wsp_t **pwsp) {
    if (pwsp == nullptr) return;
    wsp_free(*pwsp);
    *pwsp = nullptr;
}

// A null name makes a text node, whose content goes into body. The caller owns the result until it
// is appended to a parent's list.
node_t *node_create(const char *name) {
    auto *n = static_cast<node_t *>(zuv_calloc(1, sizeof(node_t)));
    vbuf_init0(&n->name);
    vbuf_init0(&n->body);
    if (name != nullptr) vbuf_append(&n->name, name);
    // Most nodes have no attributes or no children: the lists get their
    // storage with their first item (a zeroed pbuf_t is an empty array).
    n->attributes.chunksize = 8;
    // These callbacks make the lists the owners of their items, which is why node_free only
    // destroys the lists.
    n->attributes.func_free = free_attribute;
    n->children.chunksize = 8;
    n->children.func_free = free_node;
    return n;
}

void node_free(node_t *node) {
    if (node == nullptr) return;
    vbuf_freeptr(&node->name);
    vbuf_freeptr(&node->body);
    pbuf_destroy(&node->attributes);
    pbuf_destroy(&node->children);
    free(node);
}

// Copies the name and value given, so the caller may free its strings afterwards, as wsp_parse_any
// does. A null one leaves the field empty.
attribute_t *attribute_create(const char *name, const char *value) {
    auto *a = static_cast<attribute_t *>(zuv_calloc(1, sizeof(attribute_t)));
    vbuf_init0(&a->name);
    vbuf_init0(&a->value);
    if (name != nullptr) vbuf_append(&a->name, name);
    if (value != nullptr) vbuf_append(&a->value, value);
    return a;
}

void attribute_free(attribute_t *att) {
    if (att == nullptr) return;
    vbuf_freeptr(&att->name);
    vbuf_freeptr(&att->value);
    free(att);
}

// Null and "" both count as blank. wsp_parse_any uses this to drop the indentation between
// elements.
int allspace(const char *value) {
    if (value == nullptr) return 1;
    for (; *value != '\0'; value++)
        if (!is_space(*value)) return 0;
    return 1;
}

const char *wsp_getcontenttype(int value) {
    switch (value) {
        case WSP_CT_APPL_SIC:
            return WSP_CT_NAME_SIC;
        case WSP_CT_APPL_SLC:
            return WSP_CT_NAME_SLC;
        case WSP_CT_APPL_WAP_WBXML:
            return WSP_CT_NAME_CONNECTIVITY;
        case WSP_CT_APPL_MMS:
            return WSP_CT_NAME_MMS;
        default:
            return WSP_CT_NAME_ANY;
    }
}

// An unlisted number still yields a name, WSP_PUBLICID_UNKNOWN, never null.
const char *wap_publicid_find(int publicid) {
    switch (publicid) {
        case WBXML_PUBLICID_SI:
            return WBXML_NAME_SI;
        case WBXML_PUBLICID_SL:
            return WBXML_NAME_SL;
        case WBXML_PUBLICID_PROV:
            return WBXML_NAME_PROV;
        default:
            return WSP_PUBLICID_UNKNOWN;
    }
}

// --- XML to tree ---------------------------------------------------------------

int wsp_parse_any(xmlDoc *doc, xmlNode *node, node_t **treep) {
    // Recurses over the element's children and copies what it needs, so the tree does not depend
    // on the XML document afterwards.
    if (node == nullptr || treep == nullptr) return -1;
    node_t *tree = node_create(xml_text(node->name));
    *treep = tree;
    // Only elements have attributes and children of their own; an entity
    // reference's children are the entity's, shared with the declaration.
    if (node->type != XML_ELEMENT_NODE) return 0;
    for (xmlAttr *a = node->properties; a != nullptr; a = a->next) {
        // Most values are one text node, read where it lies.
        const xmlNode *only = a->children;
        // An empty value has no child at all, and one holding an entity reference has several
        // nodes or another type; both take the slower path below.
        if (only != nullptr && only->next == nullptr && only->type == XML_TEXT_NODE) {
            pbuf_append(&tree->attributes,
                        attribute_create(xml_text(a->name), xml_text(only->content)));
            continue;
        }
        xmlChar *value = xmlNodeListGetString(doc, a->children, 1);
        pbuf_append(&tree->attributes, attribute_create(xml_text(a->name), xml_text(value)));
        // The string was allocated by libxml2 and is released with its own function once
        // attribute_create has copied it.
        xmlFree(value);
    }
    for (xmlNode *child = node->children; child != nullptr; child = child->next) {
        if (child->type == XML_TEXT_NODE) {
            // The node's own text: a list read from here would repeat the
            // text of every later sibling.
            const char *text = xml_text(child->content);
            // Only wholly blank text is skipped. Text with other characters keeps its leading and
            // trailing spaces.
            if (allspace(text)) continue;
            xlog(XLOG_GENERAL | XLOG_DEBUG2, WSP_LOG_GOT_BODY, "wsp_parse_any", text);
            node_t *t = node_create(nullptr);
            vbuf_append(&t->body, text);
            pbuf_append(&tree->children, t);
            continue;
        }
        // A node without a name could pass for text; it is dropped.
        if (child->name == nullptr || child->name[0] == '\0') continue;
        node_t *sub = nullptr;
        if (wsp_parse_any(doc, child, &sub) != 0) return -1;
        pbuf_append(&tree->children, sub);
    }
    return 0;
}

wsp_t *wsp_parsexml(const vbuf_t *xml) {
    const int len = vbuf_length(xml);
    // Checked before parsing, so an oversized document costs no parser work.
    if (len > WSP_XML_MAX) {
        xlog(XLOG_GENERAL | XLOG_WARNING, WSP_LOG_XML_TOO_LONG, "wsp_parsexml", len, WSP_XML_MAX);
        return nullptr;
    }
    // No network, no DTD loading or default attributes, no entity
    // substitution and the parser's normal size limits.
    xmlResetLastError();
    std::unique_ptr<xmlDoc, xml_doc_free> doc(
        xmlReadMemory(vbuf_notnull(xml), len, nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (doc == nullptr) {
        // The parser's errors are kept per thread.
        const xmlError *e = xmlGetLastError();
        std::string_view msg(e != nullptr && e->message != nullptr ? e->message
                                                                   : "not well-formed");
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.remove_suffix(1);
        // Trimming a view does not move the terminating NUL, so a copy is made for the log's C
        // string.
        const std::string text(msg);
        xlog(XLOG_GENERAL | XLOG_WARNING, WSP_LOG_XML_BAD, "wsp_parsexml",
             e != nullptr ? e->line : 0, text.c_str());
        return nullptr;
    }
    const xmlDtd *dtd = doc->intSubset;
    // Entities declared in the internal subset, general or parameter, lead to refusal before any
    // tree is built. A DOCTYPE without them is accepted.
    if (dtd != nullptr && (hash_size(dtd->entities) > 0 || hash_size(dtd->pentities) > 0)) {
        xlog(XLOG_GENERAL | XLOG_WARNING, WSP_LOG_XML_ENTITIES, "wsp_parsexml");
        return nullptr;
    }
    xmlNode *root = xmlDocGetRootElement(doc.get());
    if (root == nullptr) {
        xlog(XLOG_GENERAL | XLOG_WARNING, WSP_LOG_XML_NO_ROOT, "wsp_parsexml");
        return nullptr;
    }
    wsp_ptr wsp(wsp_create());
    // Without a public identifier the content type stays unset here, and only the root name below
    // can still supply one.
    if (dtd != nullptr && dtd->ExternalID != nullptr && dtd->ExternalID[0] != '\0') {
        const char *publicid = xml_text(dtd->ExternalID);
        xlog(XLOG_GENERAL | XLOG_DEBUG, WSP_LOG_GOT_DTD, "wsp_parsexml", publicid);
        vbuf_append(&wsp->publicid, publicid);
        wsp->wellknown_contenttype = contenttype_of_publicid(publicid);
        vbuf_append(&wsp->contenttype, wsp_getcontenttype(wsp->wellknown_contenttype));
        xlog(XLOG_GENERAL | XLOG_DEBUG, WSP_LOG_DTD_CONTENTTYPE, "wsp_parsexml",
             vbuf_tostring(&wsp->contenttype));
    }
    const char *rootname = xml_text(root->name);
    // Browser settings are told by their root element, but only when the public identifier gave no
    // specific type.
    if (wsp->wellknown_contenttype == WSP_CT_ANY &&
        (strcmp(rootname, WSP_ROOT_BROWSER_SETTINGS) == 0 ||
         strcmp(rootname, WSP_ROOT_BROWSER_SETTINGS_OTA) == 0)) {
        // Empties the buffer first, because the general type name may already have been appended
        // above.
        vbuf_truncatehead(&wsp->contenttype, vbuf_length(&wsp->contenttype));
        vbuf_append(&wsp->contenttype, WBXML_NAME_BROWSER_SETTINGS);
        wsp->wellknown_contenttype = static_cast<wsp_ct_t>(WSP_CT_TEXTUAL);
    }
    // The tree is hung on the wsp_t from the start, so a partial one goes away with it.
    if (wsp_parse_any(doc.get(), root, &wsp->tree) != 0) return nullptr;
    xlog(XLOG_GENERAL | XLOG_DEBUG, WSP_LOG_TOP_TAG, "wsp_parsexml",
         vbuf_tostring(&wsp->tree->name), pbuf_size(&wsp->tree->attributes),
         pbuf_size(&wsp->tree->children));
    return wsp.release();
}

// --- tree to WBXML ----------------------------------------------------------------

int attribute_compile(const attribute_t *att, vbuf_t *out, wsp_parseinfo_t *info) {
    // Returns 0 here and at each later exit; an attribute that cannot be encoded is left out
    // without failing the document.
    if (att == nullptr || info == nullptr || info->table == nullptr) return 0;
    const char *value = vbuf_tostring(&att->value);
    const int n = vbuf_length(&att->value);
    // The best token of the current attribute page and of the other pages:
    // the longest matching value prefix, else the name alone. A token
    // whose prefix does not match never stands for the attribute: it would
    // put its prefix in front of the value.
    const wbxml_attribute_token_t *cur = nullptr, *oth = nullptr;
    // A length of -1 means no candidate yet, and 0 a token for the name alone, so any matching
    // prefix beats both.
    int curlen = -1, othlen = -1;
    int count = 0;
    const wbxml_attribute_token_t *const *tokens = wbxml_attributes_named(
        info->table, vbuf_tostring(&att->name), vbuf_length(&att->name), &count);
    const bool named = count > 0;
    for (int i = 0; i < count; i++) {
        const wbxml_attribute_token_t *t = tokens[i];
        // Candidates of the current page compete separately from those of other pages, since
        // choosing another page costs a switch.
        const bool here = wbxml_page(t->token) == info->attribspace;
        const int p = vbuf_length(&t->prefix);
        // A token without prefix is only a fallback. It never replaces a longer match on its own
        // page, and is of no interest once the current page has a candidate.
        if (p == 0 && cur == nullptr) {
            if (here) {
                cur = t;
                curlen = 0;
            } else if (othlen <= 0) {
                oth = t;
                othlen = 0;
            }
        }
        // For a value matching prefixes of 7 and 11 bytes, the 11 wins in either order. The length
        // test comes before memcmp, which would otherwise read past a short value.
        if (p >= 1 && p <= n && p > (here ? curlen : othlen) &&
            memcmp(value, vbuf_tostring(&t->prefix), static_cast<size_t>(p)) == 0) {
            (here ? cur : oth) = t;
            (here ? curlen : othlen) = p;
        }
    }
    // On equal lengths the current page wins and saves the switch; another page is chosen only for
    // a strictly longer prefix.
    const wbxml_attribute_token_t *tok = cur != nullptr && curlen >= othlen ? cur : oth;
    if (tok == nullptr) {
        if (named)
            xlog(XLOG_GENERAL | XLOG_WARNING, WSP_LOG_NO_TOKEN, "attribute_compile",
                 vbuf_tostring(&att->name), value, info->table->name);
        return 0;
    }
    switch_attribspace(out, info, wbxml_page(tok->token), att);
    vbuf_appendbyte(out, wbxml_code(tok->token));
    const int covered = vbuf_length(&tok->prefix);
    // The token already says everything, which includes an empty value written with a name-only
    // token.
    if (covered == n) return 0;
    // A date goes out as opaque data, but only when no part of the value is covered by the token's
    // prefix.
    if (covered == 0 && (tok->flags & WBXML_FLAG_DATE) != 0) {
        wap_addopaque2(out, value, n);
        return 0;
    }
    // Only the part after the prefix is left to encode; the decoder starts the value with the
    // prefix itself.
    compile_value(value + covered, n - covered, out, info, att);
    return 0;
}

// Appends one node and its subtree. Returns 0 also for a skipped node and -1 only on failure,
// after which out may hold a partial element that wbxml_compile cuts off.
int node_compile(const node_t *tree, vbuf_t *out, wsp_parseinfo_t *info) {
    if (out == nullptr) return -1;
    if (tree == nullptr || info == nullptr || info->table == nullptr) return 0;
    // A nameless node is text and becomes an inline string ended by NUL.
    if (vbuf_length(&tree->name) == 0) {
        vbuf_appendbyte(out, WBXML_STR_I);
        vbuf_appendbuf(out, &tree->body);
        vbuf_appendbyte(out, 0);
        return 0;
    }
    const char *name = vbuf_tostring(&tree->name);
    const wbxml_token_t *tag = wbxml_findtagbyname(info->table, info->tagspace, name);
    // An unknown element is dropped with all its content, before any byte or page switch is
    // written.
    if (tag == nullptr) return 0;
    // This element is level depth + 1.
    if (info->depth >= WBXML_MAX_DEPTH) {
        xlog(XLOG_GENERAL | XLOG_WARNING, WSP_LOG_TOO_DEEP, "node_compile", WBXML_MAX_DEPTH);
        return -1;
    }
    const int page = wbxml_page(tag->token);
    if (page != info->tagspace) {
        xlog(XLOG_GENERAL | XLOG_DEBUG2, WSP_LOG_TAG_SPACE, "node_compile", page, name);
        vbuf_appendbyte(out, WBXML_SWITCH_PAGE);
        vbuf_appendbyte(out, page);
        info->tagspace = page;
    }
    // The flags say what follows; an attribute list or content of which
    // nothing was known leaves its flag and END out rather than writing an
    // empty list.
    const int at = vbuf_length(out);
    int tagbyte = wbxml_code(tag->token);
    vbuf_appendbyte(out, tagbyte);
    if (pbuf_size(&tree->attributes) > 0) {
        const int start = vbuf_length(out);
        for (int i = 0; i < pbuf_size(&tree->attributes); i++)
            attribute_compile(static_cast<const attribute_t *>(pbuf_getat(&tree->attributes, i)),
                              out, info);
        // attribute_compile writes nothing for an unknown attribute, not even a page switch, so an
        // unchanged length means there is no list to close.
        if (vbuf_length(out) > start) {
            vbuf_appendbyte(out, WBXML_END);
            tagbyte |= WBXML_TAG_ATTRIBUTES;
        }
    }
    if (pbuf_size(&tree->children) > 0) {
        const int start = vbuf_length(out);
        // Counts the level for the children. On failure it is not restored, because the whole
        // compilation is given up.
        info->depth++;
        for (int i = 0; i < pbuf_size(&tree->children); i++)
            if (node_compile(static_cast<const node_t *>(pbuf_getat(&tree->children, i)), out,
                             info) != 0)
                return -1;
        info->depth--;
        if (vbuf_length(out) > start) {
            vbuf_appendbyte(out, WBXML_END);
            tagbyte |= WBXML_TAG_CONTENT;
        }
    }
    // The byte was written without flags and is completed now. A tag code of 0x05 with attributes
    // and content becomes 0xC5.
    out->ptr[at] = static_cast<char>(tagbyte);
    return 0;
}

// Writes version, public identifier, charset, string table length and then the root element, the
// order wbxml_parse reads. On failure out returns to its earlier length.
int wbxml_compile(wsp_t *wsp, vbuf_t *out) {
    if (wsp == nullptr || out == nullptr || wsp->tree == nullptr) return -1;
    const wbxml_symboltable_t *table = table_of(wsp);
    if (table == nullptr) {
        xlog(XLOG_GENERAL | XLOG_WARNING, WSP_LOG_NO_TABLE, "wbxml_compile",
             vbuf_tostring(&wsp->publicid), vbuf_tostring(&wsp->contenttype));
        return -1;
    }
    const char *root = vbuf_tostring(&wsp->tree->name);
    // node_compile would silently skip an unknown root and leave a document without an element, so
    // it is refused up front.
    if (wbxml_findtagbyname(table, 0, root) == nullptr) {
        xlog(XLOG_GENERAL | XLOG_WARNING, WSP_LOG_UNKNOWN_ROOT, "wbxml_compile", table->name, root);
        return -1;
    }
    const int start = vbuf_length(out);
    vbuf_appendbyte(out, wbxml_version(wsp->wellknown_contenttype));
    wap_encode_uintvar_integer(
        out,
        static_cast<uint32_t>(wsp->publicid_token != 0 ? wsp->publicid_token : table->publicid));
    wap_encode_uintvar_integer(out, WAP_MIB_UTF8);
    vbuf_appendbyte(out, 0);  // no string table
    // Zeroed state means both code pages start at 0 and the depth at 0, as wbxml_parse also
    // assumes.
    wsp_parseinfo_t info{};
    info.charset = WAP_MIB_UTF8;
    info.wsp = wsp;
    info.table = table;
    if (node_compile(wsp->tree, out, &info) != 0) {
        vbuf_truncateat(out, out->ptr + start);
        return -1;
    }
    return 0;
}

// Builds the complete push PDU. Everything is assembled in local buffers and appended to out at
// the very end, so a failure leaves out untouched.
int wsp_compile(wsp_t *wsp, vbuf_t *out) {
    if (wsp == nullptr || out == nullptr || wsp->tree == nullptr) return -1;
    const int code = wsp->wellknown_contenttype;
    xlog(XLOG_GENERAL | XLOG_DEBUG, WSP_LOG_TREE_TOP, "wsp_compile",
         vbuf_tostring(&wsp->tree->name), code, vbuf_tostring(&wsp->contenttype),
         vbuf_tostring(&wsp->publicid));
    VbufGuard body, params, header;
    // The body comes first because the MAC is computed over its finished bytes.
    if (wbxml_compile(wsp, &body.vb) != 0) return -1;
    // The MAC goes into a copy, so compiling a document twice gives the same
    // PDU.
    vbuf_appendbuf(&params.vb, &wsp->contenttype_params);
    if (code == WSP_CT_APPL_WAP_WBXML) {
        const int pinlen = vbuf_length(&wsp->provisioning_pin);
        // Provisioning documents are authenticated with the PIN, so without one nothing is
        // produced.
        if (pinlen == 0) {
            xlog(XLOG_GENERAL | XLOG_ERROR, WSP_LOG_NO_PIN, "wsp_compile");
            return -1;
        }
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int maclen = 0;
        // The PIN is the HMAC-SHA1 key and the message is the WBXML body alone, without the push
        // header.
        if (HMAC(EVP_sha1(), wsp->provisioning_pin.ptr, pinlen,
                 reinterpret_cast<const unsigned char *>(body.vb.ptr),
                 static_cast<size_t>(body.vb.len), mac, &maclen) == nullptr ||
            maclen != SHA1_BYTES)
            return -1;
        // The 20 bytes become 40 hexadecimal digits, with one more place for a terminator.
        char hex[2 * SHA1_BYTES + 1];
        hex_encode2(hex, mac, SHA1_BYTES);
        xlog(XLOG_GENERAL | XLOG_DEBUG, WSP_LOG_MAC, "wsp_compile", SHA1_BYTES, hex);
        vbuf_appendbyte(&params.vb, WSP_PARAM_SEC);
        vbuf_appendbyte(&params.vb, WSP_PARAM_SEC_USERPIN);
        vbuf_appendbyte(&params.vb, WSP_PARAM_MAC);
        // The digits travel as text, so a NUL closes the parameter.
        vbuf_append2(&params.vb, hex, 2 * SHA1_BYTES);
        vbuf_appendbyte(&params.vb, 0);
    }
    // The media type alone, or the general form of a length, the media type
    // and its parameters.
    VbufGuard media;
    // Codes 0 and 1 have no number to send, so the name is written as NUL-terminated text.
    if (code < 2) {
        vbuf_appendbuf(&media.vb, &wsp->contenttype);
        vbuf_appendbyte(&media.vb, 0);
    } else if (code > 127) {
        wap_encode_long_integer(&media.vb, static_cast<uint64_t>(code));
    } else {
        wap_encode_short_integer(&media.vb, code);
    }
    // Code 54 without parameters is the single byte 0xB6. A code above 127 needs the length form
    // even without parameters: its integer begins with a byte count, which would otherwise be read
    // as the header's length.
    if (vbuf_length(&params.vb) > 0 || code == WSP_CT_TEXTUAL || code > 127) {
        wap_encode_value_length(
            &header.vb, static_cast<uint32_t>(vbuf_length(&media.vb) + vbuf_length(&params.vb)));
        vbuf_appendbuf(&header.vb, &media.vb);
        vbuf_appendbuf(&header.vb, &params.vb);
    } else {
        vbuf_appendbuf(&header.vb, &media.vb);
    }
    xlog(XLOG_GENERAL | XLOG_DEBUG2, WSP_LOG_HEADERS, "wsp_compile", vbuf_length(&wsp->headers));
    vbuf_appendbuf(&header.vb, &wsp->headers);
    vbuf_appendbyte(out, wsp->transactionid);
    vbuf_appendbyte(out, WSP_PDU_PUSH);
    // The length covers the content type and the header fields but not the body, so the receiver
    // finds the body right behind them.
    wap_encode_uintvar_integer(out, static_cast<uint32_t>(vbuf_length(&header.vb)));
    vbuf_appendbuf(out, &header.vb);
    vbuf_appendbuf(out, &body.vb);
    return 0;
}

// --- PDU to tree ----------------------------------------------------------------

wsp_t *wsp_parse(const vbuf_t *pdu) {
    const int len = vbuf_length(pdu);
    // The transaction id and the PDU type must both be present before they are read.
    if (len < 2) return nullptr;
    const auto *data = reinterpret_cast<const unsigned char *>(pdu->ptr);
    reader r{data, data + len};
    wsp_ptr wsp(wsp_create());
    wsp->transactionid = data[0];
    wsp->pdutype = data[1];
    r.p += 2;
    // Faults chain through ok, so later steps are skipped and the first cause reaches the log.
    bool ok = wsp->pdutype == WSP_PDU_PUSH || r.fail("not a push");
    uint32_t headerlen = 0;
    const unsigned char *headers = nullptr;
    if (ok) ok = r.uintvar(&headerlen) && r.take(headerlen, &headers);
    if (ok) {
        // The content type and the header fields stay inside the headers.
        reader h{headers, headers + headerlen};
        // The header has its own reader, so its fault is passed on to r, the one that is logged.
        ok = parse_contenttype(h, wsp.get()) || r.fail(h.fault);
        // What the content type leaves over is stored unparsed, in the form wsp_compile appends
        // again.
        if (ok) vbuf_append2(&wsp->headers, h.p, static_cast<int>(h.end - h.p));
    }
    // r already stands behind the headers, because take moved it by their full length.
    if (ok) ok = wbxml_parse(r, wsp.get());
    if (!ok) {
        // The logged offset is that of the outer reader. For a fault in the content type it
        // therefore lies behind the headers, not at the faulty byte.
        xlog(XLOG_GENERAL | XLOG_DEBUG, WSP_LOG_BAD_PDU, "wsp_parse", r.fault,
             static_cast<int>(r.p - data));
        return nullptr;
    }
    return wsp.release();
}

// Appends to out and leaves it unchanged when there is no tree. The root name serves twice, in the
// DOCTYPE and to choose the system identifier.
void wsp_dump(const wsp_t *wsp, vbuf_t *out) {
    if (wsp == nullptr || wsp->tree == nullptr) return;
    const char *root = vbuf_tostring(&wsp->tree->name);
    vbuf_append(out, "<?xml version=\"1.0\"?>\n<!DOCTYPE ");
    vbuf_append(out, root);
    vbuf_append(out, " PUBLIC \"");
    vbuf_appendbuf(out, &wsp->publicid);
    vbuf_append(out, "\" \"");
    vbuf_append(out, system_identifier(root));
    vbuf_append(out, "\">\n");
    node_dump(wsp->tree, out);
}

}  // extern "C"
