// connector: the connector object, its registry, flag words, settings
// versions, option lookup and aggregate state.
#include "core/connector/connector.h"
#include "core/connector/connlog.h"
#include "policy/accesstype.h"
#include "store/tcdriver.h"
#include "foundation/url.h"
#include "foundation/dll.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "core/queue/mergein.h"
#include "core/connector/qstats.h"
#include "core/queue/queues.h"
#include "core/connector/svcjournal.h"
#include "core/user/usersession.h"
#include "foundation/log.h"
#include "foundation/regexp.h"

extern "C" {
// In these formats the first %s is the calling function and the second the connector's name. A
// caller without a name at hand, such as connector_settings_free, passes an empty string.
const char CONNECTOR_MSG_QUEUE_AT[] = "%s: %s queue at %p\n";
const char CONNECTOR_MSG_ENTER[] = "%s: %s enter\n";
const char CONNECTOR_MSG_DONE[] = "%s: %s done\n";
const char CONNECTOR_MSG_CLEAR_CHILDREN[] = "%s: %s clear plugin_info for %d children\n";
const char CONNECTOR_MSG_PERLINFO[] = "%s: %s clear connector->perlinfo at %p\n";

// Owns the connectors: connector_add creates it with connector_free as the element destructor, so
// freeing the array frees each connector in it. It is null until the first connector_add and again
// after connectors_free.
pbuf_t *connectors = nullptr;
mutex_t *refno_lock = nullptr;
int refno = 0;
mutex_t *startlock = nullptr;
std::atomic<int> startup_abandoned{0};
}

namespace {

// The registry may be read by any thread while a build adds connectors:
// readers take registry_lock shared, connector_add takes it exclusively.
// Lock order: registry_lock before any lock of a connector.
pthread_rwlock_t registry_lock = PTHREAD_RWLOCK_INITIALIZER;
tree_t *connector_tree = nullptr;  // name -> connector_t, values not owned

constexpr int LOGC = XLOG_CONNECTOR;

// A vbuf_t that borrows len bytes of s as a read-only trie key.
vbuf_t borrowed_key(const char *s, int len) {
    // The key holds no copy and no terminator is needed, since len bounds it. It must not outlive
    // s, and it must only be used for reading because the const of s is cast away.
    vbuf_t key{};
    key.flags = VBUF_FLAG_BORROWED;
    key.len = static_cast<uint32_t>(len);
    key.size = static_cast<uint32_t>(len);
    key.chunksize = 32;
    key.ptr = const_cast<char *>(s);
    return key;
}

// Clearing the pointer along with the text makes a second call on the same field harmless, since
// free accepts null.
void free_text(char **p) {
    free(*p);
    *p = nullptr;
}

// The settings a fresh build starts from.
connector_settings_t *settings_new(void) {
    // calloc leaves each field not named below at zero or null, and connector_settings_free relies
    // on that when it passes every pointer on to a release function. The object must be released
    // with free, not delete.
    auto *cs = static_cast<connector_settings_t *>(calloc(1, sizeof(connector_settings_t)));
    cs->default_msgtype = static_cast<qsp_msgtype_t>(1);
    cs->billing_prefix = static_cast<char>(0x80);
    cs->conntype = CONNECTOR_CONNTYPE_NETWORK;
    // CONNECTOR_UNSET marks these fields as not configured, so that a configured 0 stays a real
    // value. cs_getint, for example, returns default_vp 0 as 0 but answers the caller's default
    // while the field is unset.
    cs->default_vp = CONNECTOR_UNSET;
    cs->force_vp = CONNECTOR_UNSET;
    cs->default_charcode_text_in = CONNECTOR_UNSET;
    cs->default_charcode_text_in_soft = CONNECTOR_UNSET;
    cs->default_charcode_text_out = CONNECTOR_UNSET;
    cs->mode = 3;
    // The levels start from the process-wide ones at this moment. A later change of those does not
    // reach a version already made.
    cs->loglevel = log_get_cc_level();
    cs->dlr_loglevel = log_get_dlr_level();
    cs->dcs_for_latin1 = 3;
    cs->dcs_for_ia5 = 1;
    cs->first_trn = 1;
    cs->opsentexpires = 30;
    // Unset address types, validity limit and forced text code: what the
    // address and text rules read as "not configured".
    cs->max_vp = -1;
    cs->force_charcode = CONNECTOR_UNSET;
    // The zeros from calloc would read as configured types here, so each ton and npi in all
    // dimensions is set to -1.
    for (auto &kind : cs->addressinfo)
        for (auto &which : kind)
            for (auto &dir : which) dir.ton = dir.npi = -1;
    const int tonnpi_defaults[6] = {3, 0, 5, 0, -1, -1};
    memcpy(cs->tonnpi_values, tonnpi_defaults, sizeof(tonnpi_defaults));
    qsp_oh_init(&cs->oh_default, 0);
    qsp_oh_init(&cs->oh_forced, 0);
    return cs;
}

void list_free(list_t **pl) {
    if (*pl != nullptr) list_destroy(*pl);
    *pl = nullptr;
}

// The returned bytes belong to vb and live only as long as it does. A null vb gives null and
// length 0, which lets callers pass an optional settings field directly.
const char *vbuf_bytes(const vbuf_t *vb, int *len) {
    if (vb == nullptr) {
        if (len != nullptr) *len = 0;
        return nullptr;
    }
    if (len != nullptr) *len = vbuf_length(vb);
    return vbuf_tostring(vb);
}

}  // namespace

// --- settings versions -----------------------------------------------------

int (*connector_wvi_open)(connector_t *, const char *, const char *, const char *,
                          protodriver_t *, perlinfo_t **) = nullptr;
// A hook that starts null, so connector_settings_free tests it before the call.
void (*connector_perlinfo_free)(perlinfo_t *) = nullptr;

// Destructor of one settings version. The settings holder gets it together with the version and
// runs it when the last reference is gone, which may be in a reader's thread well after a newer
// version was published. connector_clear also calls it directly for a draft that was never
// published.
extern "C" void connector_settings_free(void *p) {
    auto *cs = static_cast<connector_settings_t *>(p);
    if (cs == nullptr) return;
    if (cs->perlinfo != nullptr) {
        xlog(LOGC | XLOG_DEBUG2, CONNECTOR_MSG_PERLINFO, "connector_settings_free", "",
             static_cast<void *>(cs->perlinfo));
        if (connector_perlinfo_free != nullptr) connector_perlinfo_free(cs->perlinfo);
        cs->perlinfo = nullptr;
    }
    // A text field added to connector_settings_t that owns its memory has to be listed here as
    // well, or it leaks with each settings version. The same goes for the array and list tables
    // below.
    char **texts[] = {&cs->address,
                      &cs->addressrange,
                      &cs->authpassword,
                      &cs->authusername,
                      &cs->dlr_failover,
                      &cs->dynamic_dlr_route,
                      &cs->failover,
                      &cs->failover_all,
                      &cs->gsmstore,
                      &cs->initstring,
                      &cs->interfaceversion_str,
                      &cs->masqkey,
                      &cs->messageid_prefix,
                      &cs->mimeboundary,
                      &cs->modem,
                      &cs->parsemessage,
                      &cs->quotedsubject,
                      &cs->redirect,
                      &cs->separator,
                      &cs->tz,
                      &cs->url,
                      &cs->urlhost,
                      &cs->vasid,
                      &cs->vaspid,
                      &cs->waitfor,
                      &cs->xauth,
                      &cs->subaddress,
                      &cs->note,
                      &cs->dbprofile_name,
                      &cs->copy_to,
                      &cs->ucp_to_smpp_map_file,
                      &cs->routing,
                      &cs->redirect_routing,
                      &cs->users_file,
                      &cs->userdb_name,
                      &cs->library_config,
                      &cs->prov_userpin};
    for (char **t : texts) free_text(t);
    for (auto &a : cs->addressinfo)
        for (auto &b : a)
            for (auto &c : b) free_text(&c.address);
    pbuf_t **arrays[] = {
        &cs->aah,         &cs->cdrfields,      &cs->localdomains,      &cs->localips,
        &cs->plugins,     &cs->satpool_lookup, &cs->satpool_lookup_in, &cs->notifiers,
        &cs->throttle_in, &cs->throttle_out,   &cs->policy_values,     &cs->owned_objects};
    for (pbuf_t **a : arrays) pbuf_free_ptr(a);
    list_t **lists[] = {&cs->replacements, &cs->replacements_in, &cs->replacements_source,
                        &cs->replacements_source_in, &cs->retryscheme};
    for (list_t **l : lists) list_free(l);
    // pcre2_code_free accepts null, so patterns that were never configured need no test.
    pcre2_code_free(cs->valid_destaddr_in);
    pcre2_code_free(cs->wap_regexp_in);
    pcre2_code_free(cs->wap_regexp_in_utf8);
    vbuf_destroy_ptr(&cs->default_protocolid);
    vbuf_destroy_ptr(&cs->force_protocolid);
    vbuf_destroy_ptr(&cs->prompt);
    vbuf_destroy_ptr(&cs->route);
    qsp_oh_destroy(&cs->oh_default);
    qsp_oh_destroy(&cs->oh_forced);
    map_free(cs->ucp_to_smpp_map);
    map_free(cs->smpp_to_ucp_ec_map);
    map_free(cs->smpp_nec_to_ucp_rsn_merr_map);
    map_free(cs->merr_to_mers_map);
    free(cs);
}

// Hands out the version in force and a reference that keeps it alive. The caller must release *ref
// when done, and the pointer is valid only until then. For a null connector both the result and
// *ref are null.
extern "C" const connector_settings_t *connector_settings_get(connector_t *connector,
                                                              refobj_t **ref) {
    *ref = nullptr;
    if (connector == nullptr) return nullptr;
    void *p = nullptr;
    *ref = refcounter_get(connector->settings, &p);
    return static_cast<const connector_settings_t *>(p);
}

// The draft is made on first use and starts from settings_new, not from the published version, so
// whoever builds one has to set everything the connector needs. No lock guards it: one thread at a
// time may build a given connector. Readers don't see the draft until connector_settings_publish.
extern "C" connector_settings_t *connector_settings_draft(connector_t *connector) {
    if (connector == nullptr) return nullptr;
    if (connector->draft == nullptr) connector->draft = settings_new();
    return connector->draft;
}

namespace {
// The levels every log call asks for, kept beside the holder.
void mirror_levels(connector_t *connector, const connector_settings_t *cs) {
    // Relaxed order is enough because each level stands alone: no other data is read on the
    // strength of having seen it.
    connector->loglevel.store(cs->loglevel, std::memory_order_relaxed);
    connector->dlr_loglevel.store(cs->dlr_loglevel, std::memory_order_relaxed);
}
}  // namespace

// Makes the draft the version in force. Readers that already hold a reference keep the old
// version, while new calls of connector_settings_get receive this one. Without a draft nothing
// changes.
extern "C" void connector_settings_publish(connector_t *connector) {
    if (connector == nullptr || connector->draft == nullptr) return;
    // The count and the levels are copied out first, because refcounter_set takes over the draft
    // and it must not be touched through this pointer afterwards.
    connector->plugin_count.store(pbuf_size(connector->draft->plugins));
    mirror_levels(connector, connector->draft);
    refcounter_set(connector->settings, connector->draft, connector_settings_free);
    // Ownership has passed to the holder. Forgetting the pointer keeps later edits off the
    // published version: the next option_add starts a new draft.
    connector->draft = nullptr;
}

namespace {
void urlhandlers_free(void *list) {
    pbuf_free(static_cast<pbuf_t *>(list));
}
}  // namespace

// Works like connector_settings_get: the list stays valid until the caller releases *ref, even
// when connector_urlhandlers_set replaces it meanwhile. The result may be null with a valid
// connector, since the holder starts without a list.
extern "C" pbuf_t *connector_urlhandlers_get(connector_t *connector, refobj_t **ref) {
    *ref = nullptr;
    if (connector == nullptr) return nullptr;
    void *p = nullptr;
    *ref = refcounter_get(connector->urlhandlers, &p);
    return static_cast<pbuf_t *>(p);
}

// Takes ownership of list on every path, so with a null connector it is freed here rather than
// leaked. A null list withdraws the current one.
extern "C" void connector_urlhandlers_set(connector_t *connector, pbuf_t *list) {
    if (connector == nullptr) {
        pbuf_free(list);
        return;
    }
    refcounter_set(connector->urlhandlers, list, urlhandlers_free);
}

// --- built-in protocol drivers ---------------------------------------------

namespace {
// Filled at start-up before any section is built, then only read.
constexpr int DRIVER_SLOTS = 64;
// Indexed by protocol number, 0 to 63. Static storage starts these as null, which
// connector_driver_lookup returns for a protocol nobody registered.
std::atomic<connector_driver_setup_t> driver_setups[DRIVER_SLOTS];
}  // namespace

extern "C" void connector_driver_register(int protocol, connector_driver_setup_t setup) {
    // A number outside the table is ignored without a report: 63 is stored, 64 and -1 are not. A
    // second registration for the same protocol replaces the first.
    if (protocol < 0 || protocol >= DRIVER_SLOTS) return;
    driver_setups[protocol].store(setup);
}

extern "C" connector_driver_setup_t connector_driver_lookup(int protocol) {
    if (protocol < 0 || protocol >= DRIVER_SLOTS) return nullptr;
    return driver_setups[protocol].load();
}

// --- registry and lifetime -------------------------------------------------

extern "C" void connector_init(void) {
    // The test keeps the lock across repeated calls, but nothing guards the test itself, so the
    // first call belongs before other threads use refno_lock.
    if (refno_lock == nullptr) refno_lock = mutex_create();
    connlog_init();
}

// Returns a connector that is complete but not yet in the registry: lookups and walkers find it
// only after connector_add. Until then the caller owns it.
extern "C" connector_t *connector_create(const char *name) {
    auto *c = new connector_t();
    c->name = xstrdup(name != nullptr ? name : "");
    // The defaults are put in force at once, so connector_settings_get has a version to give even
    // before the first connector_settings_publish. The levels are mirrored first, while initial
    // still belongs to this function.
    connector_settings_t *initial = settings_new();
    mirror_levels(c, initial);
    c->settings = refcounter_create(initial, connector_settings_free);
    c->urlhandlers = refcounter_create(nullptr, nullptr);
    c->flaglock = mutex_create();
    c->lock = mutex_create();
    c->mergelock = mutex_create();
    c->queuelock = mutex_create();
    c->queuesizelock = mutex_create();
    c->registerlock = mutex_create();
    c->reroutelock = mutex_create();
    c->movelock = mutex_create();
    c->retry_offset_lock = mutex_create();
    c->expire_at_lock = mutex_create();
    c->merge_in_lock = mutex_create();
    connector_sessions_create(c);
    c->log_lock = mutex_create();
    c->queues = tree_create(reinterpret_cast<tree_func_free_t>(list_destroy));
    c->parts = tree_create(qe_mergeinfo_free);
    c->merge_in_entries = tree_create(merge_in_info_drop);
    c->qstats = qstats_create();
    c->protodriver = protodriver_create();
    // Made here rather than when threads first start, so that walkers never
    // see them appear under their feet.
    c->childlock = mutex_create();
    // The two arrays differ in ownership. children frees nothing on its own, which is why
    // connector_free destroys its instances one by one, while deathrow destroys its instances when
    // it is freed.
    c->children = pbuf_create(4, 0, PBUF_NOFREE);
    c->deathrow = pbuf_create(4, 0, connectorchild_destroy);
    // Instance number -1 sets the dummy apart, and it is kept outside children, so walks over the
    // instances and connector_getstate do not meet it. It is created last, when the locks and
    // holders of its connector exist.
    c->dummychild = connectorchild_create(c, -1);
    xlog(LOGC | XLOG_DEBUG2, CONNECTOR_MSG_QUEUE_AT, "connector_create", c->name,
         static_cast<void *>(c->queues));
    return c;
}

// Passes ownership to the registry, whose array frees the connector in connectors_free. Array and
// tree change under one exclusive lock, so no reader finds a connector in one and not yet in the
// other.
extern "C" void connector_add(connector_t *connector) {
    if (connector == nullptr) return;
    pthread_rwlock_wrlock(&registry_lock);
    if (connectors == nullptr)
        connectors = pbuf_create(4, 0, reinterpret_cast<pbuf_func_free_t>(connector_free));
    if (connector_tree == nullptr) connector_tree = tree_create(TREE_NOFREE);
    pbuf_append(connectors, connector);
    vbuf_t key = borrowed_key(connector->name, static_cast<int>(strlen(connector->name)));
    // A connector with an empty name is walked and freed like the others but can't be looked up.
    // That agrees with connector_getbyname2, which turns an empty name down before it searches.
    if (key.len > 0) tree_setvalue(connector_tree, &key, connector);
    pthread_rwlock_unlock(&registry_lock);
}

// Finds a connector by name, ignoring trailing spaces: "abc  " has length 5, is cut to 3 and finds
// "abc". Leading spaces count. With find_gone 0 a connector marked as removed is treated as
// absent, otherwise it is returned too.
extern "C" connector_t *connector_getbyname2(const char *name, int find_gone) {
    if (name == nullptr) return nullptr;
    int len = static_cast<int>(strlen(name));
    while (len > 0 && name[len - 1] == ' ') len--;
    if (len == 0) return nullptr;
    vbuf_t key = borrowed_key(name, len);
    pthread_rwlock_rdlock(&registry_lock);
    auto *c = static_cast<connector_t *>(tree_getvalue(connector_tree, &key));
    pthread_rwlock_unlock(&registry_lock);
    // The flag is read after the registry lock is released. The pointer is still good then,
    // because removal only sets a flag and the object stays in the registry.
    if (c != nullptr && find_gone == 0 && (connector_getflags(c, 1) & CONNECTOR_F1_REMOVED) != 0)
        return nullptr;
    return c;
}

// A copy of the registry that can be walked without its lock. The caller frees the array, which
// does not free the connectors. Removed ones are included, so callers that don't want them test
// CONNECTOR_F1_REMOVED themselves, as connector_foreach does.
extern "C" pbuf_t *connectors_snapshot(void) {
    pthread_rwlock_rdlock(&registry_lock);
    // One more than the size keeps the requested capacity above zero when the registry is empty.
    pbuf_t *out = pbuf_create(pbuf_size(connectors) + 1, 0, PBUF_NOFREE);
    for (int i = 0; i < pbuf_size(connectors); i++)
        if (void *c = pbuf_getat(connectors, i)) pbuf_append(out, c);
    pthread_rwlock_unlock(&registry_lock);
    return out;
}

extern "C" connector_t *connector_getbyname(const char *name) {
    return connector_getbyname2(name, 0);
}

extern "C" const char *connector_name(const connector_t *connector) {
    return connector != nullptr ? connector->name : nullptr;
}

// Comparison for sorting an array of connector pointers with qsort: the arguments point at the
// array slots, not at the connectors, hence the extra dereference. Null slots and connectors
// without characters in their name compare as "" and come first.
extern "C" int connector_order_by_name(const void *slot_a, const void *slot_b) {
    auto *a = *static_cast<connector_t *const *>(slot_a);
    auto *b = *static_cast<connector_t *const *>(slot_b);
    return strcmp(a != nullptr ? a->name : "", b != nullptr ? b->name : "");
}

extern "C" void connector_foreach(void (*func)(connectorchild_t *cc, void *arg), void *arg) {
    if (func == nullptr) return;
    // The visitors feed state machines, whose holders take proxy pairings'
    // locks and then childlocks: no registry lock or childlock is held
    // while one runs. Instances stay allocated until connectors_clear.
    pbuf_t *all = connectors_snapshot();
    for (int i = 0; i < pbuf_size(all); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(all, i));
        if (c == nullptr || (connector_getflags(c, 1) & CONNECTOR_F1_REMOVED) != 0) continue;
        // The array is this function's to free, and the visitor runs without the childlock.
        // Instances added to the connector after this line are not visited in this walk.
        pbuf_t *children = connector_get_children(c);
        for (int j = 0; j < pbuf_size(children); j++)
            func(static_cast<connectorchild_t *>(pbuf_getat(children, j)), arg);
        pbuf_free(children);
    }
    pbuf_free(all);
}

// Has two uses. With everything 0 it prepares a rebuild: any half-built draft is dropped for a
// fresh one and the published settings stay in force. Otherwise it is the first half of the
// teardown in connector_free, which goes on to release what is left standing here.
extern "C" void connector_clear(connector_t *connector, int everything) {
    if (connector == nullptr) return;
    xlog(LOGC | XLOG_DEBUG, CONNECTOR_MSG_ENTER, "connector_clear", connector->name);
    // The configuration-derived data is one version: a new, empty draft takes
    // its place for the build, and the old version lives on until its last
    // user lets it go.
    if (connector->draft != nullptr) connector_settings_free(connector->draft);
    connector->draft = nullptr;
    if (everything == 0) {
        connector_settings_draft(connector);
        return;
    }
    // The settings holder itself goes last, in connector_free, after the
    // instances whose destruction still calls the protocol's hooks.
    mutex_lock(connector->childlock);
    // Counted only for the log and the journal below. The instances themselves are destroyed
    // later, in connector_free.
    int n = pbuf_size(connector->children) + pbuf_size(connector->deathrow);
    mutex_unlock(connector->childlock);
    if (n > 0) {
        xlog(LOGC | XLOG_DEBUG2, CONNECTOR_MSG_CLEAR_CHILDREN, "connector_clear", connector->name,
             n);
        svcjournal_add("plugin_info_free %s %d", connector->name, n);
    }
    qstats_free(connector->qstats);
    connector->qstats = nullptr;
    connector->shared_queue.store(nullptr);
    tree_free_ptr(&connector->queues);
    tree_free_ptr(&connector->parts);
    // The holder stays usable after this and is itself released in connector_free.
    tree_free_ptr(&connector->merge_in_entries);
    // Requests still answering hold their list until they are done.
    connector_urlhandlers_set(connector, nullptr);
    list_free(&connector->unrouted);
    url_free_ptr(&connector->full_url);
    free(connector->rotate_params);
    connector->rotate_params = nullptr;
    // childlock is missing from this table on purpose: connector_free destroys it after the
    // instances. A lock added to connector_create needs a place here or there.
    mutex_t **locks[] = {
        &connector->lock,           &connector->flaglock,      &connector->log_lock,
        &connector->registerlock,   &connector->mergelock,     &connector->queuelock,
        &connector->queuesizelock,  &connector->reroutelock,   &connector->retry_offset_lock,
        &connector->expire_at_lock, &connector->merge_in_lock, &connector->movelock};
    for (mutex_t **m : locks) {
        mutex_destroy(*m);
        *m = nullptr;
    }
    // The name goes last because the log and journal lines above print it.
    free_text(&connector->name);
}

extern "C" void connector_unload_plugins(connector_t *connector, void * /*arg*/) {
    if (connector == nullptr) return;
    bool done = false;
    // The driver's shutdown hook has to run before the library is closed, since a hook that came
    // from the library would be unmapped code afterwards.
    if (connector->protodriver != nullptr && connector->protodriver->shutdown != nullptr) {
        connector->protodriver->shutdown(connector);
        done = true;
    }
    if (connector->dllhandle != nullptr) {
        svcjournal_add("dll_close %s", connector->name);
        dll_close(static_cast<dll_t *>(connector->dllhandle));
        // Clearing the handle keeps a repeated call from closing the same library twice.
        connector->dllhandle = nullptr;
        done = true;
    }
    if (done)
        xlog(LOGC | XLOG_DEBUG2, CONNECTOR_MSG_DONE, "connector_unload_plugins", connector->name);
}

// Tears a connector down in dependency order: driver and library, queues and locks, instances,
// users, then the holders the instances could still reach. No other thread may use the connector
// by now. It does not leave the registry here, so a registered connector is freed through
// connectors_free.
extern "C" void connector_free(connector_t *connector) {
    if (connector == nullptr) return;
    // Must come before connector_clear, which frees the name that the unloading writes to the
    // journal and the log.
    connector_unload_plugins(connector, nullptr);
    connector_clear(connector, 1);
    // Instances: the ended ones on the death row and the dummy. Threads have
    // ended by now (shutdown), so no lock is needed.
    pbuf_free_ptr(&connector->deathrow);
    // children was created with PBUF_NOFREE, so freeing the array alone would leak its instances.
    for (int i = 0; i < pbuf_size(connector->children); i++)
        connectorchild_destroy(pbuf_getat(connector->children, i));
    pbuf_free_ptr(&connector->children);
    connectorchild_destroy(connector->dummychild);
    connector->dummychild = nullptr;
    // Users after the instances, whose sessions pointed at them.
    accessuserholder_free(connector->auh);
    connector->auh = nullptr;
    fdinfo_clear(&connector->fd);
    // Dropping the holder gives up its own reference to the current settings. It waits until here
    // because destroying an instance may still read them.
    refcounter_free(connector->settings);
    refcounter_free(connector->urlhandlers);
    mutex_destroy(connector->childlock);
    connector_sessions_free(connector);
    protodriver_free(connector->protodriver);
    delete connector;
}

// The registry is emptied under the lock and the connectors are freed after it is released.
// Readers that come later find no registry rather than half-freed connectors, and code run by
// connector_free may take the registry lock without deadlock.
extern "C" void connectors_free(void) {
    pthread_rwlock_wrlock(&registry_lock);
    pbuf_t *all = connectors;
    connectors = nullptr;
    tree_free_ptr(&connector_tree);
    pthread_rwlock_unlock(&registry_lock);
    pbuf_free(all);
}

extern "C" protodriver_t *protodriver_create(void) {
    // The table starts with every hook null, so callers test a hook before calling it, as
    // connector_unload_plugins does with shutdown.
    return static_cast<protodriver_t *>(calloc(1, sizeof(protodriver_t)));
}

extern "C" void protodriver_free(protodriver_t *table) {
    free(table);
}

// Builds a small description of an instance that stands apart from it: name, level and login texts
// are taken at this moment, and later settings changes don't reach it. The caller releases it with
// connectorinfo_free. A null instance gives null.
extern "C" connectorinfo_t *connectorinfo_create(connectorchild_t *cc) {
    if (cc == nullptr) return nullptr;
    auto *info = static_cast<connectorinfo_t *>(calloc(1, sizeof(connectorinfo_t)));
    info->instance = cc->instance;
    vbuf_init0(&info->username);
    vbuf_init0(&info->password);
    // Holds the settings version until the function returns, which keeps the option texts read
    // below valid while they are appended.
    connector_settings_ref cs(cc->connector);
    info->loglevel = cs ? cs->loglevel : log_get_cc_level();
    info->name = xstrdup(cc->connector != nullptr ? cc->connector->name : "");
    if (cs) {
        int len = 0;
        // The const is cast away only because the lookup takes a non-const list. A published
        // version is shared between threads and must not be altered through it.
        const char *u = qsp_oh_get2(const_cast<qsp_oh_t *>(&cs->oh_default), 22, &len);
        if (u != nullptr) vbuf_append2(&info->username, u, len);
        const char *p = qsp_oh_get2(const_cast<qsp_oh_t *>(&cs->oh_default), 23, &len);
        if (p != nullptr) vbuf_append2(&info->password, p, len);
    }
    return info;
}

extern "C" void connectorinfo_free(connectorinfo_t *info) {
    if (info == nullptr) return;
    free(info->name);
    vbuf_freeptr(&info->username);
    vbuf_freeptr(&info->password);
    free(info);
}

extern "C" int connectorinfo_logcheck(void *p, int flags) {
    auto *info = static_cast<connectorinfo_t *>(p);
    // Only the level bits of flags are compared, and a higher number is more detailed. With
    // loglevel 3 a message of level 4 gives 0 and is suppressed, one of level 3 gives 1. A null
    // info lets everything through.
    if (info != nullptr && (flags & XLOG_LEVEL_MASK) > info->loglevel) return 0;
    return 1;
}

// --- flag words ------------------------------------------------------------

namespace {
// Maps an index to its word. The numbering is shifted against the members: index 1, with the
// CONNECTOR_F1_ constants, is flags2, and index 2, with CONNECTOR_F2_, is flags3. Another index
// gives null, which the callers treat as no flags.
std::atomic<int> *flagword(connector_t *c, int index) {
    switch (index) {
        case 0:
            return &c->flags;
        case 1:
            return &c->flags2;
        case 2:
            return &c->flags3;
        default:
            return nullptr;
    }
}
}  // namespace

extern "C" int connector_getflags(connector_t *connector, int index) {
    if (connector == nullptr) return 0;
    std::atomic<int> *w = flagword(connector, index);
    return w != nullptr ? w->load(std::memory_order_acquire) : 0;
}

extern "C" void connector_setflags(connector_t *connector, int index, int flags) {
    if (connector == nullptr) return;
    std::atomic<int> *w = flagword(connector, index);
    if (w == nullptr) return;
    // fetch_or is atomic by itself. The lock is for connector_reset_flags, which reads the words,
    // computes new ones and stores them: a bit set between its read and its store would be lost.
    mutex_lock(connector->flaglock);
    w->fetch_or(flags);
    mutex_unlock(connector->flaglock);
}

extern "C" void connector_clearflags(connector_t *connector, int index, int flags) {
    if (connector == nullptr) return;
    std::atomic<int> *w = flagword(connector, index);
    if (w == nullptr) return;
    mutex_lock(connector->flaglock);
    w->fetch_and(~flags);
    mutex_unlock(connector->flaglock);
}

// A reader that saw any word of the write (each stored with release after
// the odd mark) sees the mark moved; one that saw the even mark after it
// sees every word.
extern "C" void connector_get_all_flags(connector_t *connector, int flags[3]) {
    if (connector == nullptr) {
        flags[0] = 0;
        return;
    }
    for (;;) {
        const uint32_t before = connector->flagseq.load(std::memory_order_acquire);
        // An odd mark means connector_store_all_flags is halfway through, so the words may be
        // mixed. Yielding lets the writer finish.
        if ((before & 1) != 0) {
            sched_yield();
            continue;
        }
        flags[0] = connector->flags.load(std::memory_order_acquire);
        flags[1] = connector->flags2.load(std::memory_order_acquire);
        flags[2] = connector->flags3.load(std::memory_order_acquire);
        // An unchanged mark proves that no complete store happened during the three reads. Relaxed
        // order suffices here because the acquire loads above keep this load from moving ahead of
        // them.
        if (connector->flagseq.load(std::memory_order_relaxed) == before) return;
    }
}

// Caller holds flaglock, as connector_reset_flags does. The mark is read and advanced in separate
// steps, so two writers at once could leave it even while words are still being stored. The mark
// goes from 4 to 5 before the words and to 6 after them, for example.
extern "C" void connector_store_all_flags(connector_t *connector, const int flags[3]) {
    const uint32_t seq = connector->flagseq.load(std::memory_order_relaxed);
    connector->flagseq.store(seq + 1, std::memory_order_relaxed);
    connector->flags.store(flags[0], std::memory_order_release);
    connector->flags2.store(flags[1], std::memory_order_release);
    connector->flags3.store(flags[2], std::memory_order_release);
    connector->flagseq.store(seq + 2, std::memory_order_release);
}

// Takes a connector out of use without freeing it. The removed mark makes connector_getbyname and
// the walkers pass it over, while pointers already handed out stay valid because the registry
// still holds the object.
extern "C" void connector_reset_instances(connector_t *connector) {
    if (connector == nullptr) return;
    mutex_lock(connector->flaglock);
    connector->instances.store(0);
    connector->flags2.fetch_or(CONNECTOR_F1_REMOVED);
    mutex_unlock(connector->flaglock);
}

extern "C" void connector_reset_flags(connector_t *connector) {
    if (connector == nullptr) return;
    mutex_lock(connector->flaglock);
    // Keeps the bits of the KEEP mask and sets those of RESET. With a keep mask of 0x0F and a
    // reset value of 0x10, a word of 0xA3 would become 0x13. The three words go out together so
    // that connector_get_all_flags sees all old or all new.
    const int fresh[3] = {(connector->flags.load() & CONNECTOR_F0_KEEP) | CONNECTOR_F0_RESET,
                          (connector->flags2.load() & CONNECTOR_F1_KEEP) | CONNECTOR_F1_RESET,
                          (connector->flags3.load() & CONNECTOR_F2_KEEP) | CONNECTOR_F2_RESET};
    connector_store_all_flags(connector, fresh);
    mutex_unlock(connector->flaglock);
}

// --- options ---------------------------------------------------------------

namespace {

qsp_oh_t *oh_of(const connector_settings_t *cs, bool forced) {
    return const_cast<qsp_oh_t *>(forced ? &cs->oh_forced : &cs->oh_default);
}

// Text lookup on one list with the special keys of that list. Caller holds
// a reference to cs.
const char *cs_get2(const connector_settings_t *cs, bool forced, int key, int *len) {
    // The length is cleared before any return, so a caller may use *len without first testing the
    // result for null.
    if (len != nullptr) *len = 0;
    if (cs == nullptr) return nullptr;
    // The protocol id and the default route are kept in fields of their own, not in the option
    // lists. A forced route has no such field and is looked up in the forced list like other keys.
    if (key == CONNECTOR_KEY_PROTOCOLID)
        return vbuf_bytes(forced ? cs->force_protocolid : cs->default_protocolid, len);
    if (key == CONNECTOR_KEY_ROUTE && !forced) return vbuf_bytes(cs->route, len);
    int n = 0;
    const char *v = qsp_oh_get2(oh_of(cs, forced), key, &n);
    if (len != nullptr) *len = v != nullptr ? n : 0;
    return v;
}

int cs_getint(const connector_settings_t *cs, bool forced, int key, int defval) {
    if (cs == nullptr) return defval;
    if (key == CONNECTOR_KEY_VP) {
        int vp = forced ? cs->force_vp : cs->default_vp;
        return vp != CONNECTOR_UNSET ? vp : defval;
    }
    if (key == CONNECTOR_KEY_PROTOCOLID) {
        const vbuf_t *pid = forced ? cs->force_protocolid : cs->default_protocolid;
        if (pid == nullptr) return defval;
        const char *s = vbuf_tostring(pid);
        char *end = nullptr;
        long v = strtol(s, &end, 10);
        // Leading digits are enough: "12abc" gives 12. When strtol reads no number, as with "abc"
        // or an empty text, end stays at s and the default is returned.
        return end != s ? static_cast<int>(v) : defval;
    }
    return qsp_oh_getint(oh_of(cs, forced), key, defval);
}

// Texts answered from a settings version stay valid while the connector's
// current version does: a refresh that replaces them waits for no reader, so
// callers that keep a text across a refresh take a reference of their own
// (connector_settings_ref) and use the cs_ forms.
const char *get2(connector_t *c, bool forced, int key, int *len) {
    connector_settings_ref cs(c);
    return cs_get2(cs.get(), forced, key, len);
}

}  // namespace

extern "C" const char *connector_option_get2(connector_t *connector, int key, int *len) {
    return get2(connector, false, key, len);
}
extern "C" const char *connector_option_get(connector_t *connector, int key) {
    return get2(connector, false, key, nullptr);
}
extern "C" const char *connector_option_getnonnull(connector_t *connector, int key) {
    const char *v = get2(connector, false, key, nullptr);
    return v != nullptr ? v : "";
}
extern "C" int connector_option_getint(connector_t *connector, int key, int defval) {
    connector_settings_ref cs(connector);
    return cs_getint(cs.get(), false, key, defval);
}
extern "C" const char *connector_foption_get2(connector_t *connector, int key, int *len) {
    return get2(connector, true, key, len);
}
extern "C" const char *connector_foption_get(connector_t *connector, int key) {
    return get2(connector, true, key, nullptr);
}
extern "C" const char *connector_foption_getnonnull(connector_t *connector, int key) {
    const char *v = get2(connector, true, key, nullptr);
    return v != nullptr ? v : "";
}
extern "C" int connector_foption_getint(connector_t *connector, int key, int defval) {
    connector_settings_ref cs(connector);
    return cs_getint(cs.get(), true, key, defval);
}

// Changes the draft only, creating it if there is none. The value takes effect for readers at the
// next connector_settings_publish. The other add and delete functions below work the same way, the
// foption ones on the forced list.
extern "C" void connector_option_add(connector_t *connector, int key, const char *value) {
    connector_settings_t *d = connector_settings_draft(connector);
    if (d != nullptr) qsp_option_add(&d->oh_default, key, value);
}
extern "C" void connector_option_addint(connector_t *connector, int key, int value) {
    connector_settings_t *d = connector_settings_draft(connector);
    if (d != nullptr) qsp_option_addint(&d->oh_default, key, value);
}
extern "C" void connector_option_delete(connector_t *connector, int key) {
    connector_settings_t *d = connector_settings_draft(connector);
    if (d != nullptr) qsp_option_delete(&d->oh_default, key);
}
extern "C" void connector_foption_add(connector_t *connector, int key, const char *value) {
    connector_settings_t *d = connector_settings_draft(connector);
    if (d != nullptr) qsp_option_add(&d->oh_forced, key, value);
}
extern "C" void connector_foption_addint(connector_t *connector, int key, int value) {
    connector_settings_t *d = connector_settings_draft(connector);
    if (d != nullptr) qsp_option_addint(&d->oh_forced, key, value);
}
extern "C" void connector_foption_delete(connector_t *connector, int key) {
    connector_settings_t *d = connector_settings_draft(connector);
    if (d != nullptr) qsp_option_delete(&d->oh_forced, key);
}

// The entry's own option wins over the connector's default. The default is read straight from the
// option list, so the separate route and protocol id fields are not consulted. Forced options play
// no part here; connector_fqeoption_get2 covers those.
extern "C" const char *connector_qeoption_get2(connector_t *connector, QE *qe, int key, int *len) {
    if (len != nullptr) *len = 0;
    int n = 0;
    const char *v = qe != nullptr ? qe_option_get2(qe, key, &n) : nullptr;
    if (v != nullptr) {
        if (len != nullptr) *len = n;
        return v;
    }
    connector_settings_ref cs(connector);
    if (!cs) return nullptr;
    v = qsp_oh_get2(oh_of(cs.get(), false), key, &n);
    if (v != nullptr && len != nullptr) *len = n;
    return v;
}
extern "C" const char *connector_qeoption_get(connector_t *connector, QE *qe, int key) {
    return connector_qeoption_get2(connector, qe, key, nullptr);
}

// Looks in three places in falling priority: the connector's forced options, the entry, the
// connector's defaults. A forced value thus overrides what the message carries, and a default only
// fills a gap.
extern "C" const char *connector_fqeoption_get2(connector_t *connector, QE *qe, int key, int *len) {
    // One reference serves both connector lookups, so the forced and the default value come from
    // the same settings version even if a refresh happens in between.
    connector_settings_ref cs(connector);
    const char *v = cs_get2(cs.get(), true, key, len);
    if (v != nullptr) return v;
    int n = 0;
    v = qe != nullptr ? qe_option_get2(qe, key, &n) : nullptr;
    if (v != nullptr) {
        if (len != nullptr) *len = n;
        return v;
    }
    return cs_get2(cs.get(), false, key, len);
}
extern "C" const char *connector_fqeoption_get(connector_t *connector, QE *qe, int key) {
    return connector_fqeoption_get2(connector, qe, key, nullptr);
}

// Same priority as connector_fqeoption_get2. CONNECTOR_UNSET is passed as the default of each step
// to tell a missing value from a real one: with nothing forced, 5 in the entry and 7 as connector
// default, the result is 5. An entry value of 0 also counts as set.
extern "C" int connector_fqeoption_getint(connector_t *connector, QE *qe, int key, int defval) {
    connector_settings_ref cs(connector);
    int v = cs_getint(cs.get(), true, key, CONNECTOR_UNSET);
    if (v != CONNECTOR_UNSET) return v;
    if (qe != nullptr) {
        v = qe_option_getint(qe, key, CONNECTOR_UNSET);
        if (v != CONNECTOR_UNSET) return v;
    }
    v = cs_getint(cs.get(), false, key, CONNECTOR_UNSET);
    return v != CONNECTOR_UNSET ? v : defval;
}

// --- aggregate state -------------------------------------------------------

extern "C" int connector_getstate(connector_t *connector) {
    if (connector == nullptr) return CONNECTOR_STATE_DEAD;
    // Slot 0 counts the instances present and slot 1 + s those in state s, which is why n() below
    // adds one.
    int counts[ZUVTHREADSTATE_LAST + 1] = {};
    mutex_lock(connector->childlock);
    for (int i = 0; i < pbuf_size(connector->children); i++) {
        auto *cc = static_cast<connectorchild_t *>(pbuf_getat(connector->children, i));
        if (cc != nullptr) connector_thread_getstate(cc, counts);
    }
    mutex_unlock(connector->childlock);
    int present = counts[0];
    auto n = [&](thread_state_t s) { return counts[1 + s]; };
    int state;
    // The best state wins for bound and connected, where one instance is enough, but idle and
    // error need all of them. One bound and two idle give BOUND, three idle give IDLE, two idle
    // and one in error give DEAD.
    if (present == 0)
        state = CONNECTOR_STATE_DEAD;
    else if (n(ZUVTHREADSTATE_BOUND) > 0)
        state = CONNECTOR_STATE_BOUND;
    else if (n(ZUVTHREADSTATE_CONNECTED) > 0)
        state = CONNECTOR_STATE_CONNECTED;
    else if (n(ZUVTHREADSTATE_IDLE) == present)
        state = CONNECTOR_STATE_IDLE;
    else if (n(ZUVTHREADSTATE_ERROR) == present)
        state = CONNECTOR_STATE_ERROR;
    else
        state = CONNECTOR_STATE_DEAD;
    // Both words are taken in one consistent read, so a reset running at the same time can't mix
    // an old hold flag with a new forced-close flag.
    int f[3];
    connector_get_all_flags(connector, f);
    // Hold and forced close are added onto the base number, so the result can be more than one of
    // the plain states and callers must not compare it with those alone.
    if ((f[0] & CONNECTOR_F0_HOLD) != 0) state += CONNECTOR_STATE_HOLD;
    if ((f[1] & CONNECTOR_F1_FORCED_CLOSE) != 0) {
        if (state == CONNECTOR_STATE_IDLE) state = CONNECTOR_STATE_DEAD;
        state += CONNECTOR_STATE_FORCED_CLOSE;
    }
    return state;
}

// --- walking the connectors ------------------------------------------------

extern "C" void connectors_foreach(void (*func)(connector_t *connector, void *arg), void *arg) {
    if (func == nullptr) return;
    // Unlike connector_foreach, this holds the registry lock while func runs. func must therefore
    // not call connector_add or connectors_free, which want the lock exclusively and would wait
    // for this walk to end. Locks of a connector may be taken inside, as that follows the lock
    // order.
    pthread_rwlock_rdlock(&registry_lock);
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c == nullptr || (connector_getflags(c, 1) & CONNECTOR_F1_REMOVED) != 0) continue;
        func(c, arg);
    }
    pthread_rwlock_unlock(&registry_lock);
}
