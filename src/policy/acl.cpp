/*
 * Decides from address lists whether a sender or receiver address passes. acl_load reads a file
 * through acl_load_line, which hands the parsed addresses to acl_add; there they join the sender
 * or the receiver list as a wildcard pattern, a single address or a member of a shared tree.
 * xacl_get walks one such list in order, and acl_docheck combines its answers for a connector's
 * own lists and the general ones. The general pair lives in a reference-counted holder:
 * acl_general_set swaps a new pair in, while readers keep the old one until they release their
 * reference.
 */
#include "policy/acl.h"

#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/confreader.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/pbuf.h"
#include "foundation/regexp.h"
#include "foundation/tree.h"
#include "foundation/vbuftype.h"
#include "foundation/wildcard.h"

namespace {

void aclentry_free(void *p) {
    auto *e = static_cast<aclentry_t *>(p);
    if (e == nullptr) return;
    free(e->user);
    tree_free(e->tree);
    free(e);
}

// The address as a tree key (copied: the tree compares vbuf_t keys).
struct address_key {
    vbuf_t vb;
    explicit address_key(const char *address) {
        vbuf_init0(&vb);
        vbuf_append2(&vb, address, -1);
    }
    ~address_key() { vbuf_freeptr(&vb); }
    address_key(const address_key &) = delete;
    address_key &operator=(const address_key &) = delete;
};

// Packs the action into the pointer itself, so ACL_ACCESS_REJECT is stored as pointer value 3 and
// nothing is allocated. ACL_ACCESS_NONE would become null, which entry_action reads as no match.
void *action_value(int action) {
    return reinterpret_cast<void *>(static_cast<intptr_t>(action));
}

void tree_put(tree_t *tree, const char *address, int action) {
    address_key key(address);
    tree_setvalue(tree, &key.vb, action_value(action));
}

bool has_wildcard(const char *s) {
    return strpbrk(s, "*?[]") != nullptr;
}

struct acl_load_info_t {
    acl_t *acl;
    regexp_matcher_t matcher{};
};

// Returning -1 for a line the matcher refuses ends the reading. Groups 1, 3 and 5 carry the
// address, the action and the address kind; the last two may be empty.
int acl_load_line(void *ctx, vbuf_t *line, int /*row*/) {
    auto *info = static_cast<acl_load_info_t *>(ctx);
    const char *text = vbuf_notnull(line);
    if (matcher_match(&info->matcher, text) < 0) return -1;
    std::string address = matcher_result(&info->matcher, 1);
    if (address.empty()) return 0;  // a blank line
    std::string action = matcher_result(&info->matcher, 3);
    std::string kindword = matcher_result(&info->matcher, 5);
    int kind = ACL_USER_SOURCEADDR;
    if (!kindword.empty()) {
        xlog(XLOG_DEBUG2, acl_msg::USERTYPE, "acl_load_line", kindword.c_str());
        if (strcasecmp(kindword.c_str(), "destaddr") == 0)
            kind = ACL_USER_DESTADDR;
        else if (strcasecmp(kindword.c_str(), "sourceaddr") != 0)
            xlog(XLOG_ERROR, acl_msg::BAD_USERTYPE, "acl_load_line", kindword.c_str(),
                 address.c_str());
    }
    bool black = info->acl->type == ACL_TYPE_BLACK;
    int act;
    // An omitted action means REJECT in a black list and OK in a white list. LOG is accepted in
    // both, but OK in a black list or REJECT in a white list ends in the error branch. Case
    // matters here, unlike in the kind word.
    if (action.empty())
        act = black ? ACL_ACCESS_REJECT : ACL_ACCESS_OK;
    else if (action == "LOG")
        act = ACL_ACCESS_LOG;
    else if (black ? action == "REJECT" : action == "OK")
        act = black ? ACL_ACCESS_REJECT : ACL_ACCESS_OK;
    else {
        // The entry is kept with the strict action, which makes acl_docheck reject the address in
        // a black list and in a white list alike.
        xlog(XLOG_ERROR, acl_msg::BAD_ACTION, "acl_load_line", action.c_str(), address.c_str());
        act = ACL_ACCESS_REJECT;
    }
    acl_add(info->acl, address.c_str(), act, kind);
    xlog(XLOG_DEBUG, acl_msg::ADDED, "acl_load_line", address.c_str(), act, kind);
    return 0;
}

// The entry's action for the address, or ACL_ACCESS_NONE when it does not
// match.
int entry_action(const aclentry_t *e, const char *address) {
    if ((e->flags & ACLENTRY_FLAG_PATTERN) != 0)
        return xstr_wildcardmatch(e->user, address) != 0 ? e->action : ACL_ACCESS_NONE;
    // Once a tree exists it holds the action of each of its addresses, and the entry's own action
    // no longer counts. An unknown address has to come back as null, which turns into
    // ACL_ACCESS_NONE.
    if (e->tree != nullptr) {
        address_key key(address);
        return static_cast<int>(reinterpret_cast<intptr_t>(tree_getvalue(e->tree, &key.vb)));
    }
    return e->user != nullptr && strcmp(e->user, address) == 0 ? e->action : ACL_ACCESS_NONE;
}

// --- general lists ---------------------------------------------------------

struct acl_general_t {
    acl_t *black;
    acl_t *white;
};

void general_free(void *p) {
    auto *g = static_cast<acl_general_t *>(p);
    if (g == nullptr) return;
    acl_destroy(g->black);
    acl_destroy(g->white);
    free(g);
}

// Created at static initialisation time; the holder's own lock guards it.
refcounter_t *general_holder() {
    static refcounter_t *holder = refcounter_create(nullptr, general_free);
    return holder;
}

}  // namespace

extern "C" {

// Gives a list even when the file adds no entry. xacl_get then answers ACL_ACCESS_NONE, so an
// empty white list rejects each nonempty address, while an empty black list rejects none.
acl_t *acl_load(const char *filename, int type) {
    if (filename == nullptr) return nullptr;
    xlog(XLOG_DEBUG, acl_msg::FILE, __func__, filename);
    acl_load_info_t info;
    if (matcher_init(&info.matcher, REGEXP_MATCHER_ACLENTRY) != 0) return nullptr;
    info.acl = static_cast<acl_t *>(calloc(1, sizeof(acl_t)));
    // acl_load_line picks the default action by the type, so it must be set before the reading
    // starts.
    info.acl->type = type;
    // A missing file or a bad line ends the reading; what was read stays.
    config_read_with_row(filename, &info, acl_load_line);
    matcher_destroy(&info.matcher);
    return info.acl;
}

// Keeps the order of the calls, which decides what xacl_get finds first. Example: adding a, b, *x
// and c gives three entries: a tree with a and b, the pattern *x, and c as a single address.
void acl_add(acl_t *acl, const char *address, int action, int kind) {
    if (acl == nullptr || address == nullptr) return;
    pbuf_t **listp = kind == ACL_USER_DESTADDR ? &acl->destaddrlist : &acl->sourceaddrlist;
    // Created with its first entry, so a null list means no entries of this kind, a state xacl_get
    // relies on. The list owns its entries through aclentry_free.
    if (*listp == nullptr) *listp = pbuf_create(4, 0, aclentry_free);
    if (!has_wildcard(address)) {
        int n = pbuf_size(*listp);
        // Only the last entry may take the address in; joining an earlier run would move it ahead
        // of the patterns in between.
        auto *last = n > 0 ? static_cast<aclentry_t *>(pbuf_getat(*listp, n - 1)) : nullptr;
        if (last != nullptr && (last->flags & ACLENTRY_FLAG_PATTERN) == 0) {
            // A run of exact addresses shares one tree, so a long list is
            // looked up in the time of one address.
            if (last->tree == nullptr) {
                // The values are integers dressed as pointers, so the tree must not free them.
                last->tree = tree_create(TREE_NOFREE);
                xlog(XLOG_DEBUG2, acl_msg::MOVING, __func__, last->user,
                     static_cast<void *>(last->tree));
                // The first address moves over with its own action before its text is freed;
                // entry_action looks only at the tree from then on.
                tree_put(last->tree, last->user, last->action);
                free(last->user);
                last->user = nullptr;
            }
            xlog(XLOG_DEBUG2, acl_msg::SAVING, __func__, address, static_cast<void *>(last->tree));
            tree_put(last->tree, address, action);
            return;
        }
    }
    auto *e = static_cast<aclentry_t *>(calloc(1, sizeof(aclentry_t)));
    e->flags = has_wildcard(address) ? ACLENTRY_FLAG_PATTERN : 0;
    e->user = strdup(address);
    e->action = action;
    pbuf_append(*listp, e);
}

void acl_destroy(acl_t *acl) {
    if (acl == nullptr) return;
    pbuf_free(acl->sourceaddrlist);
    pbuf_free(acl->destaddrlist);
    free(acl);
}

int xacl_get(const acl_t *acl, const char *address, int kind) {
    if (acl == nullptr || address == nullptr) return ACL_ACCESS_NONE;
    xlog(XLOG_DEBUG, acl_msg::GET, __func__, address, kind);
    const pbuf_t *list = kind == ACL_USER_DESTADDR ? acl->destaddrlist : acl->sourceaddrlist;
    const pbuf_t *other = kind == ACL_USER_DESTADDR ? acl->sourceaddrlist : acl->destaddrlist;
    // A list with entries for just the other kind says nothing about this one, so the answer is
    // OK: a white list of receivers does not reject senders. With neither list the answer is
    // ACL_ACCESS_NONE.
    if (list == nullptr) return other != nullptr ? ACL_ACCESS_OK : ACL_ACCESS_NONE;
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *e = static_cast<const aclentry_t *>(pbuf_getat(list, i));
        int action = entry_action(e, address);
        // The first entry with an action decides, so an address set to LOG ahead of a REJECT
        // pattern that also fits it is only logged.
        if (action == ACL_ACCESS_NONE) continue;
        xlog(XLOG_DEBUG2, acl_msg::FOUND, __func__, address, kind, action);
        return action;
    }
    return ACL_ACCESS_NONE;
}

// Once a list rejects, the remaining ones are skipped. A LOG hit ends nothing: with LOG in the
// connector's black list and REJECT in the general one, both reports are written.
int acl_docheck(const acl_site_t *site, const char *address, int kind) {
    if (address == nullptr || *address == '\0') return ACL_CHECK_PASS;
    const char *nameno = site != nullptr && site->nameno != nullptr ? site->nameno : "";
    const char *word = kind == ACL_USER_DESTADDR ? acl_msg::RECEIVER : acl_msg::SENDER;
    xlog(XLOG_DEBUG, acl_msg::CHECK, "security_docheck", nameno, word, address);
    const acl_t *gblack = nullptr;
    const acl_t *gwhite = nullptr;
    refobj_t *ref = nullptr;
    // Taken once, so both general lists come from the same load even if a refresh happens
    // meanwhile. The reference must be held until the loops below are done with them.
    acl_general_get(&gblack, &gwhite, &ref);
    const char *logged = nullptr;
    const char *rejected = nullptr;
    // The black lists reject what they list with REJECT.
    struct {
        const acl_t *acl;
        const char *name;
        const char *trace;
    } blacks[] = {{site != nullptr ? site->black : nullptr, acl_msg::CONNECTOR_BLACKLIST,
                   acl_msg::CONN_BLACK},
                  {gblack, acl_msg::GENERAL_BLACKLIST, acl_msg::GLOBAL_BLACK}};
    for (auto &b : blacks) {
        if (rejected != nullptr || b.acl == nullptr) continue;
        int a = xacl_get(b.acl, address, kind);
        xlog(XLOG_DEBUG, b.trace, "security_findaddress", a);
        // A later LOG hit replaces an earlier one, so at most one logged report appears, naming
        // the last such list.
        if (a == ACL_ACCESS_LOG) logged = b.name;
        if (a == ACL_ACCESS_REJECT) rejected = b.name;
    }
    // The white lists reject what they do not list with OK or LOG.
    struct {
        const acl_t *acl;
        const char *name;
        const char *trace;
    } whites[] = {{site != nullptr ? site->white : nullptr, acl_msg::CONNECTOR_WHITELIST,
                   acl_msg::CONN_WHITE},
                  {gwhite, acl_msg::GENERAL_WHITELIST, acl_msg::GLOBAL_WHITE}};
    for (auto &w : whites) {
        if (rejected != nullptr || w.acl == nullptr) continue;
        int a = xacl_get(w.acl, address, kind);
        xlog(XLOG_DEBUG, w.trace, "security_findaddress", a);
        // ACL_ACCESS_NONE for an unlisted address rejects here just as an entry's own REJECT does.
        if (a == ACL_ACCESS_LOG)
            logged = w.name;
        else if (a != ACL_ACCESS_OK)
            rejected = w.name;
    }
    refobj_release(ref);
    auto report = [&](const char *verb, const char *list) {
        std::string text = std::string(word) + " " + address;
        if (site != nullptr && site->remoteip != nullptr && *site->remoteip != '\0')
            text += std::string(acl_msg::FROM_IP) + site->remoteip;
        text += std::string(acl_msg::ACCESSING) +
                (site != nullptr && site->connector != nullptr ? site->connector : "") + " " +
                verb + acl_msg::BY_THE + list;
        periodic_entry_text(site != nullptr ? site->cc : nullptr, XLOG_CONNECTOR, text.c_str());
    };
    if (logged != nullptr) report(acl_msg::LOGGED, logged);
    if (rejected != nullptr) report(acl_msg::REJECTED, rejected);
    return rejected != nullptr ? ACL_CHECK_REJECTED : ACL_CHECK_PASS;
}

// Takes over both lists. With two nulls the holder gets null in place of an empty pair, and
// acl_general_get then reports no lists.
void acl_general_set(acl_t *black, acl_t *white) {
    acl_general_t *g = nullptr;
    if (black != nullptr || white != nullptr) {
        g = static_cast<acl_general_t *>(calloc(1, sizeof(acl_general_t)));
        g->black = black;
        g->white = white;
    }
    refcounter_set(general_holder(), g, general_free);
}

void acl_general_load(const char *blackfile, const char *whitefile) {
    acl_t *black =
        blackfile != nullptr && *blackfile != '\0' ? acl_load(blackfile, ACL_TYPE_BLACK) : nullptr;
    acl_t *white =
        whitefile != nullptr && *whitefile != '\0' ? acl_load(whitefile, ACL_TYPE_WHITE) : nullptr;
    acl_general_set(black, white);
}

void acl_general_get(const acl_t **black, const acl_t **white, refobj_t **ref) {
    void *p = nullptr;
    *ref = refcounter_get(general_holder(), &p);
    auto *g = static_cast<const acl_general_t *>(p);
    *black = g != nullptr ? g->black : nullptr;
    *white = g != nullptr ? g->white : nullptr;
}

void acl_general_shutdown(void) {
    refcounter_set(general_holder(), nullptr, general_free);
}

}  // extern "C"
