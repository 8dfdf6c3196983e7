/*
 * Turns the text values of connector keys into objects and checks that names in a connector's
 * settings lead to an existing target. The value parsers keep no state between calls: each scans
 * its input, logs what it took or refused, and returns an object the caller owns, or null. The
 * reference checks instead read the loaded connectors through settings references and report by
 * writing -1 into the caller's rc. They also consult the group configuration, which must be set
 * first if group names are to count.
 */
#include "core/connector/connparse.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/dynconf.h"
#include "foundation/log.h"
#include "foundation/vbuftype.h"
#include "foundation/dll.h"
#include "policy/ipaccess.h"

namespace m = connparse_msg;

namespace {

constexpr int LOGC = XLOG_CONNECTOR;
dynconf3_t *groups_conf = nullptr;

char *dup_text(const std::string &s) {
    return strdup(s.c_str());
}

void proxyentry_free(void *p) {
    auto *e = static_cast<proxyentry_t *>(p);
    if (e == nullptr) return;
    free(e->name);
    free(e);
}

void free_text(void *p) {
    free(p);
}

}  // namespace

// --- proxy lists -----------------------------------------------------------

extern "C" proxyconfig_t *proxy_parse(const char *text) {
    // A text of separators alone, such as ",", passes this test and yields a config without
    // entries, not null.
    if (text == nullptr || *text == '\0') {
        xlog(LOGC | XLOG_DEBUG2, m::PROXY_EMPTY, __func__);
        return nullptr;
    }
    xlog(LOGC | XLOG_DEBUG, m::PROXY_PARSE, __func__, text);
    std::string names = text;
    std::string flagword;
    // Splits at the first slash: "a,b/LB" gives the names a and b and the flag word LB. The word
    // has to match exactly below, so "lb" sets no flag.
    if (size_t slash = names.find('/'); slash != std::string::npos) {
        flagword = names.substr(slash + 1);
        names.resize(slash);
    }
    std::vector<std::string> list;
    std::string cur;
    for (char ch : names) {
        if (ch == ',' || isspace(static_cast<unsigned char>(ch))) {
            if (!cur.empty()) list.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    if (!cur.empty()) list.push_back(cur);
    auto *pc = static_cast<proxyconfig_t *>(calloc(1, sizeof(proxyconfig_t)));
    pc->lock = mutex_create();
    pc->entries = pbuf_create(4, 0, proxyentry_free);
    if (flagword == "LB") pc->flags |= PROXY_F_LB;
    if (flagword == "MULTI") pc->flags |= PROXY_F_MULTI;
    for (size_t i = 0; i < list.size(); i++) {
        xlog(LOGC | XLOG_DEBUG2, i + 1 == list.size() ? m::PROXY_ADD_FINAL : m::PROXY_ADD, __func__,
             list[i].c_str());
        auto *e = static_cast<proxyentry_t *>(calloc(1, sizeof(proxyentry_t)));
        e->name = dup_text(list[i]);
        pbuf_append(pc->entries, e);
    }
    // "a,b" gets FAILOVER, "a,b/LB" only LB, "a,b/MULTI" both MULTI and FAILOVER, and a single "a"
    // no flag.
    if (pbuf_size(pc->entries) > 1 && (pc->flags & PROXY_F_LB) == 0) pc->flags |= PROXY_F_FAILOVER;
    return pc;
}

extern "C" void proxyconfig_free(void *p) {
    auto *pc = static_cast<proxyconfig_t *>(p);
    if (pc == nullptr) return;
    pbuf_free(pc->entries);
    mutex_destroy(pc->lock);
    free(pc);
}

// --- prefix replacements ---------------------------------------------------

extern "C" replace_t *replace_create(const char *oldstr, int oldlen, const char *newstr,
                                     int newlen) {
    auto *r = static_cast<replace_t *>(calloc(1, sizeof(replace_t)));
    r->oldstr = vbuf_createbuf2(oldstr, oldlen);
    r->newstr = vbuf_createbuf2(newstr, newlen);
    return r;
}

extern "C" void replace_free(void *p) {
    auto *r = static_cast<replace_t *>(p);
    if (r == nullptr) return;
    vbuf_destroy(r->oldstr);
    vbuf_destroy(r->newstr);
    free(r);
}

// Reads old/new pairs in one pass; in_new tells which half the next character belongs to. A comma
// or a slash ends a new half, so "00/+,49/0" and "00/+/49/0" both give 00 -> + and 49 -> 0. An old
// half without a slash is dropped, while "12/" is kept with an empty replacement.
extern "C" void connector_parsereplaceentry(const char *value, list_t **list) {
    if (value == nullptr || list == nullptr) return;
    std::string oldp, newp;
    bool in_new = false;
    // The list is created with the first pair, so a value without pairs leaves *list untouched.
    auto complete = [&]() {
        xlog(LOGC | XLOG_DEBUG, m::REPLACE_ADD, __func__, oldp.c_str(), newp.c_str());
        if (*list == nullptr) *list = list_create(LISTTYPE_LL, nullptr, replace_free);
        list_insertx(*list, replace_create(oldp.data(), static_cast<int>(oldp.size()), newp.data(),
                                           static_cast<int>(newp.size())));
        oldp.clear();
        newp.clear();
        in_new = false;
    };
    for (const char *p = value; *p != '\0'; p++) {
        char ch = *p;
        if (isspace(static_cast<unsigned char>(ch))) continue;
        // A backslash takes the next character literally, the one way to get a blank, comma, slash
        // or backslash into a half. At the very end it escapes nothing; the scan stops and the
        // pending half is still handled below.
        if (ch == '\\') {
            if (p[1] == '\0') break;
            ch = *++p;
            (in_new ? newp : oldp) += ch;
            continue;
        }
        if (!in_new) {
            if (ch == '/') {
                in_new = true;
            } else if (ch == ',') {
                xlog(LOGC | XLOG_DEBUG, m::REPLACE_IGNORE, __func__, oldp.c_str());
                oldp.clear();
            } else {
                oldp += ch;
            }
        } else if (ch == ',' || ch == '/') {
            complete();
        } else {
            newp += ch;
        }
    }
    if (in_new)
        complete();
    else if (!oldp.empty())
        xlog(LOGC | XLOG_DEBUG, m::REPLACE_IGNORE, __func__, oldp.c_str());
}

extern "C" list_t *connector_parsereplacelist(const pbuf_t *values) {
    list_t *list = nullptr;
    for (int i = 0; i < pbuf_size(values); i++)
        connector_parsereplaceentry(
            vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(const_cast<pbuf_t *>(values), i))),
            &list);
    if (list != nullptr && list_size(list) == 0) {
        list_destroy(list);
        list = nullptr;
    }
    return list;
}

// --- regular expressions, domains, addresses -------------------------------

extern "C" pcre2_code *connector_compile_regexplist(const char *name, const pbuf_t *values) {
    if (pbuf_size(values) == 0) return nullptr;
    std::string all;
    for (int i = 0; i < pbuf_size(values); i++) {
        const char *v =
            vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(const_cast<pbuf_t *>(values), i)));
        xlog(LOGC | XLOG_DEBUG, m::VALID_DESTADDR, __func__, name, v);
        // The parentheses keep a value's alternatives and inline options to itself: "49" and "1|2"
        // become "(49)|(1|2)". One value that does not compile fails the whole expression.
        if (!all.empty()) all += '|';
        all += '(';
        all += v;
        all += ')';
    }
    int err = 0;
    PCRE2_SIZE off = 0;
    // Anchoring ties the match to the start of the subject, not to its end, so (49) also accepts
    // 4917 unless the value carries its own $.
    pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(all.c_str()), all.size(),
                                   PCRE2_ANCHORED, &err, &off, nullptr);
    if (re == nullptr) {
        PCRE2_UCHAR text[256];
        pcre2_get_error_message(err, text, sizeof text);
        xlog(LOGC | XLOG_DEBUG, m::REGEXP_FAILED, __func__, name, all.c_str(),
             reinterpret_cast<char *>(text), static_cast<long>(off));
    }
    return re;
}

extern "C" pbuf_t *connector_parsedomains(const char *value) {
    if (value == nullptr) return nullptr;
    pbuf_t *pb = nullptr;
    const char *p = value;
    // The array is created with the first word, so a blank value gives null. After trailing
    // separators start equals p and nothing is added.
    while (*p != '\0') {
        while (*p == ',' || isspace(static_cast<unsigned char>(*p))) p++;
        const char *start = p;
        while (*p != '\0' && *p != ',' && !isspace(static_cast<unsigned char>(*p))) p++;
        if (p > start) {
            xlog(LOGC | XLOG_DEBUG, m::LOCAL_DOMAIN, __func__, static_cast<int>(p - start), start);
            if (pb == nullptr) pb = pbuf_create(4, 0, free_text);
            pbuf_append(pb, strndup(start, static_cast<size_t>(p - start)));
        }
    }
    return pb;
}

extern "C" pbuf_t *connector_parseips(const char *value) {
    if (value == nullptr) return nullptr;
    xlog(LOGC | XLOG_DEBUG2, m::LOCAL_IPS, __func__, value);
    pbuf_t *list = ipaccess_list_create();
    const char *p = value;
    while (*p != '\0') {
        while (*p == ',' || isspace(static_cast<unsigned char>(*p))) p++;
        if (*p == '\0') break;
        // Takes only characters an IPv4 or IPv6 address can contain; "foo" stops after the f and
        // fails the separator check below.
        std::string addr;
        while (isxdigit(static_cast<unsigned char>(*p)) || *p == '.' || *p == ':') addr += *p++;
        int width = -1;
        if (*p == '/') {
            p++;
            if (!isdigit(static_cast<unsigned char>(*p))) {
                xlog(LOGC | XLOG_ERROR, m::PARSE_ERROR_AT, __func__, static_cast<int>(p - value),
                     value);
                pbuf_free(list);
                return nullptr;
            }
            width = 0;
            // The bound keeps a long digit string from overflowing width: "/10000" stops at 1000,
            // and the unread 0 then fails the separator check.
            while (isdigit(static_cast<unsigned char>(*p)) && width < 1000)
                width = width * 10 + (*p++ - '0');
        }
        if (addr.empty() || (*p != '\0' && *p != ',' && !isspace(static_cast<unsigned char>(*p)))) {
            xlog(LOGC | XLOG_ERROR, m::PARSE_ERROR_AT, __func__, static_cast<int>(p - value),
                 value);
            pbuf_free(list);
            return nullptr;
        }
        if (ipaccess_add(list, addr.c_str(), width) != 0) {
            xlog(LOGC | XLOG_ERROR, m::CANT_PARSE_ADDRESS, __func__, addr.c_str());
            pbuf_free(list);
            return nullptr;
        }
    }
    return list;
}

// --- URL handlers ----------------------------------------------------------

extern "C" void urlhandler_free(void *p) {
    auto *h = static_cast<urlhandler_t *>(p);
    if (h == nullptr) return;
    // func points into this library and must not be called afterwards.
    dll_close(h->dll);
    free(h->filename);
    free(h->funcname);
    free(h->prefix);
    free(h->wvi_server);
    free(h);
}

extern "C" {
dll_t *(*urlhandler_dll_open)(const char *path) = nullptr;
}

extern "C" pbuf_t *connector_parse_urlhandlers(const pbuf_t *values, const char *vorndir,
                                               const char *perl_server) {
    if (pbuf_size(values) == 0) return nullptr;
    pbuf_t *out = pbuf_create(4, 0, urlhandler_free);
    for (int i = 0; i < pbuf_size(values); i++) {
        std::string v =
            vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(const_cast<pbuf_t *>(values), i)));
        std::string f[3];
        int n = 0;
        size_t pos = 0;
        // Missing fields stay empty and text behind a third colon is ignored: "/a:lib.so:run:x"
        // yields /a, lib.so and run, with n = 3.
        while (n < 3) {
            size_t colon = v.find(':', pos);
            f[n++] = v.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
            if (colon == std::string::npos) break;
            pos = colon + 1;
        }
        xlog(LOGC | XLOG_DEBUG, m::URLHANDLER_GOT, __func__, n, f[0].c_str(), f[1].c_str(),
             f[2].c_str());
        // Only the configured place: a bare name lives below VORNDIR, never
        // on the system loader's search path.
        std::string file = f[1];
        if (!file.empty() && file[0] != '/')
            file = std::string(vorndir != nullptr ? vorndir : ".") + "/" + file;
        auto *h = static_cast<urlhandler_t *>(calloc(1, sizeof(urlhandler_t)));
        h->filename = dup_text(file);
        h->funcname = dup_text(f[2]);
        h->prefix = dup_text(f[0]);
        // The size test must come first: for a shorter name size() - 3 wraps around and compare
        // would throw.
        if (file.size() >= 3 && file.compare(file.size() - 3, 3, ".pl") == 0) {
            if (perl_server == nullptr || *perl_server == '\0') {
                xlog(LOGC | XLOG_ERROR, m::URLHANDLER_PERL, __func__, file.c_str());
                h->flags |= URLHANDLER_F_FAILED;
            } else {
                h->lang = URLHANDLER_LANG_SCRIPT;
                h->wvi_server = dup_text(perl_server);
            }
        } else {
            h->lang = URLHANDLER_LANG_C;
            h->dll = f[1].empty()                     ? nullptr
                     : urlhandler_dll_open != nullptr ? urlhandler_dll_open(file.c_str())
                                                      : dll_open(file.c_str());
            h->func = h->dll != nullptr ? dll_sym(h->dll, h->funcname) : nullptr;
            // An unusable handler is still appended, marked as failed, so the result keeps one
            // element per value.
            if (h->func == nullptr) h->flags |= URLHANDLER_F_FAILED;
        }
        pbuf_append(out, h);
    }
    return out;
}

// --- references ------------------------------------------------------------

extern "C" void connparse_set_groups_conf(dynconf3_t *dc3) {
    // Stored without a copy, so the configuration must outlive the checks. With null only
    // connectors count as targets.
    groups_conf = dc3;
}

// An unset name, a known connector and a known group all pass. rc is written only on failure, so
// one rc carried through many checks ends at -1 if any of them failed.
extern "C" int connector_check_reference(connector_t *c, const char *ref_name,
                                         const char *option_name, int *rc) {
    if (ref_name == nullptr || *ref_name == '\0') return 0;
    if (connector_getbyname(ref_name) != nullptr) return 0;
    if (groups_conf != nullptr &&
        dynconf3_find_section(groups_conf, CONF_SECTION_CONNECTORGROUP, ref_name) != nullptr)
        return 0;
    logserver_flush();
    xlog(LOGC | XLOG_WARNING, m::TARGET_NOT_FOUND, __func__, c->name, option_name, ref_name);
    if (rc != nullptr) *rc = -1;
    return -1;
}

extern "C" int connector_proxy_ok(connector_t *c, int *rc) {
    connector_settings_ref cs(c);
    if (!cs || cs->proxies == nullptr) return 0;
    int result = 0;
    for (int i = 0; i < pbuf_size(cs->proxies->entries); i++) {
        auto *e = static_cast<proxyentry_t *>(pbuf_getat(cs->proxies->entries, i));
        // A name that finds no connector is passed over here; only an existing target of another
        // TYPE fails. The loop then goes on, so each wrong target is logged.
        connector_t *t = e->connector != nullptr ? e->connector : connector_getbyname(e->name);
        if (t == nullptr) continue;
        connector_settings_ref ts(t);
        if (ts && ts->type != CONNECTOR_TYPE_OUTGOING) {
            logserver_flush();
            xlog(LOGC | XLOG_ERROR, m::PROXY_NOT_OUTGOING, __func__, c->name, e->name);
            if (rc != nullptr) *rc = -1;
            result = -1;
        }
    }
    return result;
}

// Returns 0 in every case; failures reach the caller through rc alone.
extern "C" int connector_refs_ok(connector_t *c, int *rc) {
    connector_proxy_ok(c, rc);
    connector_settings_ref cs(c);
    if (!cs) return 0;
    connector_check_reference(c, cs->failover, "FAILOVER", rc);
    connector_check_reference(c, cs->failover_all, "FAILOVER_ALL", rc);
    connector_check_reference(c, cs->dlr_failover, "DLR_FAILOVER", rc);
    connector_check_reference(c, cs->redirect, "REDIRECT", rc);
    connector_check_reference(c, cs->copy_to, "COPY_TO", rc);
    return 0;
}

// Run it after the connectors are loaded, since a reference may name one that stands later in the
// array. Removed ones can still be in the array, flagged, and are skipped.
extern "C" void connectors_check_references(int *rc) {
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c == nullptr || (connector_getflags(c, 1) & CONNECTOR_F1_REMOVED) != 0) continue;
        connector_refs_ok(c, rc);
    }
}
