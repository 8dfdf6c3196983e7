// connector: the configured endpoints of the gateway (connector_t), their
// session slots (connectorchild_t), the per-thread snapshot of a slot
// (connectorthread_t) and the worker threads that serve the slots.
//
// A connector is created the first time its section is built, reused under
// the same name by every later refresh and freed only at shutdown. What a
// build derives from the section (scalar settings, texts, option lists, the
// protocol hook table) is one immutable record, connector_settings_t,
// published through a shared holder: a rebuild fills a draft and installs it
// as a new version, and the last thread still using the old version frees it.
// A session therefore keeps consistent settings across any number of
// refreshes. Everything that changes at run time (flag words, queue,
// instances, counters, locks) stays on connector_t itself.
//
// Readers of settings: a worker's snapshot holds one reference, renewed by
// ct_update; any other thread takes one per step (connector_settings_get or
// the scoped connector_settings_ref).
//
// Lock order, outermost first: an instance's condition lock; the instance's
// userlock, then the user's own lock, then the connector's sessions_lock;
// the connector's childlock, then an instance's own locks, of
// which threadlock is innermost; at the safe point refreshlock before
// opssent_lock; the connector's queuelock, then a list's own lock. flaglock,
// registerlock, an instance's retrylock and the settings holder are leaves:
// nothing else is taken while one of them is held (the holder's version lock
// excepted).
#pragma once
#include <sys/time.h>

#include <atomic>
#include <cstdint>

#include "message/qe.h"
#include "message/qsp.h"
#include "message/qspoption.h"
#include "foundation/deadline.h"
#include "foundation/listtype.h"
#include "foundation/lock.h"
#include "foundation/pbuf.h"
#include "foundation/regexp.h"
#include "foundation/tcp.h"
#include "foundation/threadtype.h"
#include "foundation/timeutil.h"
#include "foundation/tree.h"
#include "foundation/vbuftype.h"

struct VORNSocket;

// Protocol numbers of connector_settings_t::protocol.
enum connproto_t : int {
    CONNPROTO_NONE = 0,
    CONNPROTO_QSP = 1,
    CONNPROTO_HTTP = 2,
    CONNPROTO_SMTP = 3,
    CONNPROTO_UCP = 4,
    CONNPROTO_CIMD = 5,
    CONNPROTO_CIMD2 = 6,
    CONNPROTO_TAP = 7,
    CONNPROTO_SMPP = 8,
    CONNPROTO_OIS = 9,
    CONNPROTO_GSM = 10,
    CONNPROTO_IXO = 11,
    CONNPROTO_FAX = 12,
    CONNPROTO_FAX2 = 13,
    CONNPROTO_MM1 = 14,
    CONNPROTO_EAIF = 15,
    CONNPROTO_MM7 = 16,
    CONNPROTO_PAP = 17,
    CONNPROTO_CMGPAP = 18,
    CONNPROTO_DLL = 19,
    CONNPROTO_ROUTE = 20,
};
constexpr int connproto_bit(int p) {
    return 1 << p;
}

extern "C" {

struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct connector_settings_t;
struct answer_hold_t;
struct qepdu_t;

// Types owned by the neighbouring services; the core only carries pointers.
struct auh_t;
struct acl_t;
struct mapping_t;
struct throttle_t;
struct regsub_t;
struct proxyconfig_t;
struct proxyinfo_t;
struct perlinfo_t;
struct filterlist_t;
struct routelist_t;
struct qstats_t;
struct csm_t;
struct domaininfo_t;
struct cc_windowsize_t;
struct url_t;
struct rotate_params_t;
struct sslinfo_t;
struct satpool_t;
struct pcre2_real_code_8;
struct map_t;

// --- flag words ------------------------------------------------------------

// Word 0 (flags).
constexpr int CONNECTOR_F0_MX = 0x1;
constexpr int CONNECTOR_F0_STATIC = 0x200;
constexpr int CONNECTOR_F0_NOBINARYMAPPING = 0x400;
constexpr int CONNECTOR_F0_NOUCS2MAPPING = 0x800;
constexpr int CONNECTOR_F0_CMR = 0x20000;
constexpr int CONNECTOR_F0_HOLD = 0x80000;
constexpr int CONNECTOR_F0_LOGPDU = 0x200000;
constexpr int CONNECTOR_F0_ALLOWROUTE = 0x800000;
// Word 1 (flags2).
constexpr int CONNECTOR_F1_ROUTEPLUGIN = 0x80;
constexpr int CONNECTOR_F1_REMOVED = 0x400;
constexpr int CONNECTOR_F1_SOURCEADDR_IN_DLR = 0x400000;
constexpr int CONNECTOR_F1_ALLOW_CUSTOM_OPTIONS_IN = 0x800000;
constexpr int CONNECTOR_F1_FORCED_CLOSE = 0x2000000;
constexpr int CONNECTOR_F1_LOGPDUDB = 0x4000000;
constexpr int CONNECTOR_F1_ALLOW_INJECT_DLR = 0x20000000;
// Word 2 (flags3).
constexpr int CONNECTOR_F2_CSM = 0x4;
constexpr int CONNECTOR_F2_GSMNOSCA_IN = 0x20;
constexpr int CONNECTOR_F2_LOG_NAMES = 0x20000;
constexpr int CONNECTOR_F2_SMTP_465 = 0x40000;
constexpr int CONNECTOR_F2_SMTP_587 = 0x80000;

// What every build keeps of each word and what it sets afresh.
constexpr int CONNECTOR_F0_KEEP = CONNECTOR_F0_HOLD;
constexpr int CONNECTOR_F0_RESET = CONNECTOR_F0_NOBINARYMAPPING | CONNECTOR_F0_NOUCS2MAPPING;
constexpr int CONNECTOR_F1_KEEP = CONNECTOR_F1_FORCED_CLOSE;
constexpr int CONNECTOR_F1_RESET = CONNECTOR_F1_SOURCEADDR_IN_DLR;
constexpr int CONNECTOR_F2_KEEP = CONNECTOR_F2_CSM | CONNECTOR_F2_SMTP_465 | CONNECTOR_F2_SMTP_587;
constexpr int CONNECTOR_F2_RESET = CONNECTOR_F2_GSMNOSCA_IN;

// Aggregate states (connector_getstate).
constexpr int CONNECTOR_STATE_CONNECTED = 1;
constexpr int CONNECTOR_STATE_IDLE = 2;
constexpr int CONNECTOR_STATE_ERROR = 3;
constexpr int CONNECTOR_STATE_DEAD = 4;
constexpr int CONNECTOR_STATE_BOUND = 8;
constexpr int CONNECTOR_STATE_HOLD = 0x10;
constexpr int CONNECTOR_STATE_FORCED_CLOSE = 0x1000;

// Unset marker of default_vp, force_vp and the text character codes; also
// the "absent" default of the chained integer option lookup.
constexpr int CONNECTOR_UNSET = static_cast<int>(0x80000000u);

constexpr int CONNECTOR_TYPE_INCOMING = 1;
constexpr int CONNECTOR_TYPE_OUTGOING = 2;
constexpr int CONNECTOR_CONNTYPE_NETWORK = 1;
constexpr int CONNECTOR_CONNTYPE_SERIAL = 2;

// Option keys with special cases in the connector getters.
constexpr int CONNECTOR_KEY_VP = 18;
constexpr int CONNECTOR_KEY_ROUTE = 38;
constexpr int CONNECTOR_KEY_PROTOCOLID = 43;

// --- instance states and flags ---------------------------------------------

enum bindtype_t : int {
    BINDTYPE_INVALID = 0,
    BINDTYPE_TX = 1,
    BINDTYPE_RX = 2,
    BINDTYPE_TRX = 3,
};

enum proxy_state_t : int {
    PROXY_FREE = 0,
    PROXY_CONNECTING = 1,
    PROXY_CONNECTED = 2,
    PROXY_SLAVE = 3,
};

constexpr int CC_SEND_ONE = 0x1;
constexpr int CC_SEND_ALL = 0x2;
constexpr int CC_BOUNCE = 0x4;
constexpr int CC_END_READER = 0x8;
constexpr int CC_UNBIND = 0x10;
constexpr int CC_REFRESH = 0x20;
constexpr int CC_NEW_CONNECTION = 0x40;
constexpr int CC_CSM = 0x80;
constexpr int CC_FAILED = 0x100;
constexpr int CC_WAITING = 0x200;
constexpr int CC_TERMINATE = 0x400;
constexpr int CC_PAUSE_WRITER = 0x800;
constexpr int CC_PAUSE_READER = 0x1000;
constexpr int CC_WRITER_PAUSED = 0x2000;
constexpr int CC_READER_PAUSED = 0x4000;

// connectorchild_t.take_wait: what the serving loop waits for.
constexpr int CC_TAKE_WAIT_NONE = 0;   // busy, or waiting for something else
constexpr int CC_TAKE_WAIT_ENTRY = 1;  // looks at its queue and sleeps if empty
constexpr int CC_TAKE_WAIT_ROOM = 2;   // may take nothing until an answer or a pass

// Snapshot flags (connectorthread_t.flags).
constexpr int CT_READER = 0x1;
constexpr int CT_OUTGOING = 0x2;

// ct_update2 selectors.
constexpr int CT_UPDATE_STATE = 0x1;
constexpr int CT_UPDATE_COUNTS = 0x2;
constexpr int CT_UPDATE_ALL = CT_UPDATE_STATE | CT_UPDATE_COUNTS;

// Events fed to a connection state machine by the instance flags.
constexpr int CSM_EVENT_UNBIND = 13;
constexpr int CSM_EVENT_TERMINATE = 20;

// --- protocol hook table ---------------------------------------------------

typedef int (*connector_func_keepalive_t)(connectorthread_t *ct);
typedef int (*connector_func_login_t)(connectorthread_t *ct, QE *qe);
typedef int (*connector_func_logout_t)(connectorthread_t *ct);
typedef int (*connector_func_pollreceive_t)(connectorthread_t *ct, void *arg);
// 0 an operation was handled, -2 the connection is gone, -1 nothing before
// the deadline.
typedef int (*connector_func_readoperation_t)(connectorthread_t *ct, deadline_t *deadline);
typedef int (*connector_func_send_t)(connectorthread_t *ct, qepdu_t *pdu);
typedef void (*connector_func_clear_trn_t)(connectorchild_t *cc, int trn);
typedef void (*connector_func_trninfo_t)(connectorchild_t *cc);
typedef void (*connector_func_update_id_t)(connectorchild_t *cc, connector_t *connector, QE *qe);
typedef void (*connector_func_update_retries_t)(connectorchild_t *cc, int level, int command,
                                                int status);
// Serves a whole incoming session on the instance thread itself, without a
// reader thread; returns when the session ends (the caller disconnects).
typedef void (*connector_func_serve_t)(connectorthread_t *ct);

// The steps a protocol driver brings; a null hook means the protocol has no
// such step and the caller skips it.
struct connector_hooks_t {
    connector_func_keepalive_t func_keepalive;
    connector_func_login_t func_login;
    connector_func_logout_t func_logout;
    connector_func_pollreceive_t func_pollreceive;
    connector_func_readoperation_t func_readoperation;
    connector_func_send_t func_send;
    connector_func_clear_trn_t func_clear_trn;
    connector_func_trninfo_t func_trninfo_free;
    connector_func_trninfo_t func_trninfo_init;
    connector_func_update_id_t func_update_id;
    // Runs under the instance's retrylock and may change its retry values.
    connector_func_update_retries_t func_update_retries;
    connector_func_serve_t func_serve;
};

// Setup function of a built-in protocol driver: fills the draft's hooks and
// what the driver builds per settings version; 0, or -1 when the section's
// driver settings cannot be used. The section loader calls the function
// registered for the connector's protocol at every build.
typedef int (*connector_driver_setup_t)(connector_settings_t *draft);
void connector_driver_register(int protocol, connector_driver_setup_t setup);
connector_driver_setup_t connector_driver_lookup(int protocol);

// Table of a driver library loaded for a DLL connector; filled by the loader.
struct protodriver_t {
    int flags;  // bit 0: the library brings its own transport
    unsigned char funcexists[40];
    void (*shutdown)(connector_t *connector);
    int (*init)(connectorchild_t *cc);
    void (*func_free)(connectorchild_t *cc);
    int (*encodelogin)(connectorchild_t *cc, void *encoder_arg);
    int (*encodemessage)(connectorchild_t *cc, void *encoder_arg);
    int (*encodepoll)(connectorchild_t *cc, void *encoder_arg);
    int (*encodelogout)(connectorchild_t *cc, void *encoder_arg);
    int (*setmessagestatus)(connectorchild_t *cc, void *message, int status);
    int (*setmessagestatus2)(connectorchild_t *cc, void *encoder_arg);
    int (*transport_init)(connectorchild_t *cc);
    void (*transport_free)(connectorchild_t *cc);
    int (*write)(connectorchild_t *cc, vbuf_t *buffer);
    int (*read)(connectorchild_t *cc, vbuf_t *buffer, int *result1, int *result2);
    int (*write2)(connectorchild_t *cc, void *encoder_arg);
    int (*read2)(connectorchild_t *cc, void *encoder_arg);
};

// What plug-ins and driver libraries are told about an instance.
struct connectorinfo_t {
    int instance;
    int loglevel;
    char *name;
    vbuf_t username;  // default option USERNAME (22), empty when absent
    vbuf_t password;  // default option PASSWORD (23), empty when absent
};

struct typed_address_text_t {
    char *address;
    int ton;
    int npi;
};

// --- settings record -------------------------------------------------------

// One version of what a build derives from a CONNECTOR section. Immutable
// once published; read through a reference (connector_settings_get). Texts,
// buffers, arrays and option lists are owned and freed with the version.
struct connector_settings_t {
    qsp_msgtype_t default_msgtype;
    char billing_prefix;
    int conntype;
    int default_dlr_in, default_dlr_out;
    int default_vp;
    int delayfirstmessage;
    int destport_in;
    int dlr_expires_status;
    int dlr_loglevel;
    int dlrminmatchlength;
    int dlr_idstrip;
    int dlr_text_format;
    int error_limit_interval, error_limit_maxcount;
    int first_trn;
    int force_charcode, force_dcs;
    int force_dlr_in, force_dlr_out;
    int force_vp;
    int idletimeout;
    int interfaceversion;
    int keepalive;
    int logdb_mask;
    int loglevel;
    int logmessage;
    int longmessage;
    int maxfailedconnects, maxfailedsleep;
    int maxmessagelength;
    int messagelength;
    int messages_per_request;
    int mms_charcode;
    int mode;
    int modem_bps;
    int msgdelay;
    int opsentexpires;
    int opsmaxexpired, opsmaxoutstanding, opsmaxpending, opsmaxpersession;
    int pollreceive;
    int prefixlength;
    int protocol;
    int qemaxtries;
    int qpriority;
    int retrytime;
    int simulate;
    int smpp_ussd_service_op;
    int smscop;
    int sourceport_in;
    int subprotocol;
    int tls;
    int type;
    int ucp_default_nt;
    int waitbeforeconnect, waitdelay;
    char *address, *addressrange, *authpassword, *authusername;
    char *dlr_failover, *dynamic_dlr_route, *failover, *failover_all;
    char *gsmstore, *initstring;
    char *interfaceversion_str;
    char *masqkey, *messageid_prefix, *mimeboundary;
    char *modem;  // device name below "/dev/"
    char *parsemessage, *quotedsubject, *redirect, *separator, *tz;
    char *url, *urlhost;
    char *vasid, *vaspid, *waitfor, *xauth;
    char *subaddress;
    char *note;
    char *dbprofile_name;
    char *copy_to;
    pbuf_t *aah, *cdrfields;
    pbuf_t *localdomains, *localips;
    pbuf_t *plugins, *satpool_lookup, *satpool_lookup_in;
    pbuf_t *notifiers;
    pbuf_t *throttle_in, *throttle_out;
    list_t *replacements, *replacements_in, *replacements_source, *replacements_source_in;
    list_t *retryscheme;
    vbuf_t *default_protocolid, *force_protocolid, *prompt, *route;
    qsp_oh_t oh_default;  // DEFAULT_* keys and options given in the section
    qsp_oh_t oh_forced;   // FORCE_* keys
    int tonnpi_values[6];
    typed_address_text_t addressinfo[2][2][2];
    int maxqueuesize, maxqueuesize_soft;
    int esmclass_clearmask;
    int max_vp;
    int force_dcs_text;
    int default_charcode_text_in, default_charcode_text_in_soft, default_charcode_text_out;
    int replace_if_present;
    int smpp_key_for_mnc, smpp_key_for_mcc, smpp_key_for_mncmcc, smpp_key_for_msc,
        smpp_key_for_imsi;
    int dcs_for_latin1, dcs_for_ia5;
    qsp_longmode_t longmode;
    uint32_t supported_output_encodings;
    int persistent_instances;
    // Owned by the neighbouring services; null until they build them.
    acl_t *aclblack, *aclwhite;
    mapping_t *mapping;
    filterlist_t *charges;  // CHARGES; not owned (the registry keeps filter lists)
    throttle_t *throttle;
    regsub_t *regexp_destaddr, *regexp_destaddr_in, *regexp_keyword, *regexp_message,
        *regexp_sourceaddr, *regexp_sourceaddr_in;
    proxyconfig_t *proxies;
    perlinfo_t *perlinfo;
    sslinfo_t *sslinfo;
    satpool_t *satpool_create, *satpool_create_in;  // not owned
    void *flood_filter;
    void *errorcode_map;         // map_t of ERRORCODE_MAP
    char *ucp_to_smpp_map_file;  // UCP_TO_SMPP_MAP
    map_t *ucp_to_smpp_map;      // built by the SMPP driver's setup; owned
    // The UCP driver's code maps, built while a UCP section is loaded
    // (null elsewhere); owned. SMPP command status -> UCP error code and
    // text (SMPP_ESME_TO_UCP_EC_MAP over the built-in rows), SMPP network
    // error -> RSN and MERR (SMPP_NEC_TO_UCP_MAP), MERR -> its text
    // (UCP_MERR_TO_MERS_MAP).
    map_t *smpp_to_ucp_ec_map, *smpp_nec_to_ucp_rsn_merr_map, *merr_to_mers_map;
    // Set by the section loader.
    char *routing, *redirect_routing;  // routing-list files, kept by name
    char *users_file, *userdb_name;    // USERS / USERDB (users come with the user tables)
    char *library_config;              // LIBRARY_CONFIG handed to the driver library
    char *prov_userpin;                // PROV_USERPIN: key of provisioning pushes' MAC
    pbuf_t *policy_values;  // owned "KEY	value" texts of policy keys kept for their modules
    // VALID_DESTADDR_IN (matched as a whole, regexp_match_whole) and the
    // automatic WAP push patterns, compiled.
    pcre2_code *valid_destaddr_in, *wap_regexp_in, *wap_regexp_in_utf8;
    // Objects of other modules built for this version (TLS context, proxy
    // list, code maps): the array's own release function frees each.
    pbuf_t *owned_objects;
    // Protocol hooks: the last fields, in the fixed order.
    connector_hooks_t hooks;
};

// --- connector object ------------------------------------------------------

struct connector_t {
    char *name;  // the section name; never changes

    // Published settings (connector_settings_t versions). draft is the
    // record a build is filling; only the building thread touches it.
    refcounter_t *settings;
    connector_settings_t *draft;

    // Instances the threads shall run: INSTANCES of the last build, 0 once a
    // build leaves the connector out. Written by the building thread.
    std::atomic<int> instances;

    // The flag words are read without a lock, several times a message;
    // flaglock serialises their writers. A write of more than one word
    // (connector_store_all_flags) moves flagseq to odd and back, and
    // connector_get_all_flags reads again when it moved, so it never mixes
    // the words of two builds.
    mutex_t *flaglock;
    std::atomic<int> flags, flags2, flags3;
    std::atomic<uint32_t> flagseq;

    mutex_t *childlock;  // guards children, deathrow, current_instances, restart_due
    pbuf_t *children;    // instances by number; a hole is a free slot; not owned
    pbuf_t *deathrow;    // instances whose threads ended; owned
    int current_instances;  // slots up to the highest occupied one
    // An instance ended without being told to (one left beyond INSTANCES):
    // the free slots below INSTANCES are to be filled again
    // (connector_restart_instances).
    bool restart_due;
    connectorchild_t *dummychild;  // instance -1

    mutex_t *registerlock;  // guards inuse, maxinuse
    int inuse, maxinuse;

    mutex_t *lock;  // the listener turn of the incoming instances
    fdinfo_t fd;    // listening sockets; changed only by the starting thread

    // Queue: per-key lists (" " the shared list, else a receiving user's).
    mutex_t *queuelock;  // guards the queues trie and list creation
    tree_t *queues;      // key -> list_t, owned
    // The shared list once made: every send and take of an outgoing
    // connector looks it up, and a list stays until the connector is freed.
    std::atomic<list_t *> shared_queue{nullptr};
    mutex_t *queuesizelock;  // guards queue_size, recount_at
    int queue_size;          // entries held by the storage service
    time_t recount_at;
    mutex_t *expire_at_lock;
    time_t expire_at;
    mutex_t *retry_offset_lock;
    int64_t retry_offset;
    mutex_t *mergelock;
    tree_t *parts;
    time_t expire_merge_after;
    mutex_t *reroutelock;  // guards holduntil, last_reroute
    // Entries a router chose this connector for, or a take decided to move
    // back to it (a preferred route), that its queue does not hold yet:
    // counted as queued against MAXQUEUESIZE (connector_room_reserve). A
    // raise is one step with the room test under movelock, so routers and
    // takes on several threads at once never give the connector more than
    // MAXQUEUESIZE; the fall needs no lock, as a list files such an entry
    // under its own mutex, which the room test takes after movelock.
    mutex_t *movelock;  // serialises the room tests that raise moving_in
    std::atomic<int> moving_in;
    struct timeval holduntil;
    time_t last_reroute, oldest;
    time_t refreshat;
    list_t *unrouted;  // entries for the route workers, when there are any

    mutex_t *merge_in_lock;
    tree_t *merge_in_entries;  // merge_in_info_t by merge key (core/queue/mergein.h)
    mutex_t *sessions_lock;    // guards sessions
    void *sessions;            // TCMAP user -> vornuser_sessions_t* (usersession.h)
    mutex_t *log_lock;
    rotate_params_t *rotate_params;

    auh_t *auh;
    qstats_t *qstats;
    protodriver_t *protodriver;
    void *dllhandle;
    // URL handlers (pbuf_t of urlhandler_t), one version per build. A
    // request holds the version it found its handler in until it is
    // answered (connector_urlhandlers_get), so a refresh never frees a
    // handler in use.
    refcounter_t *urlhandlers;
    url_t *full_url;

    // Size of plugins in the last published settings: lets a hook on a
    // connector without plug-ins return without taking a reference.
    std::atomic<int> plugin_count;
    // LOGLEVEL and DLR_LOGLEVEL of the published settings. Every log call
    // of an instance asks for them, most to drop a debug line; a settings
    // reference per call made all instances write one shared counter.
    std::atomic<int> loglevel, dlr_loglevel;
};

// Registry of every connector ever built, in creation order.
extern pbuf_t *connectors;
// Process-wide concatenation reference counter 0..255.
extern mutex_t *refno_lock;
extern int refno;
// Held by the daemon while it starts; workers take and release it first.
extern mutex_t *startlock;
// Set by a start-up that gives up, before it releases startlock: a worker
// that passes the lock then ends instead of working.
extern std::atomic<int> startup_abandoned;

void connector_init(void);
connector_t *connector_create(const char *name);
void connector_add(connector_t *connector);
connector_t *connector_getbyname2(const char *name, int find_gone);
connector_t *connector_getbyname(const char *name);
const char *connector_name(const connector_t *connector);
int connector_order_by_name(const void *slot_a, const void *slot_b);
// Calls func for every instance of every connector not removed, with no
// registry lock or childlock held.
void connector_foreach(void (*func)(connectorchild_t *cc, void *arg), void *arg);
// Every registered connector, removed ones included, in creation order, in
// a new array that does not own them (the caller frees it).
pbuf_t *connectors_snapshot(void);
void connector_clear(connector_t *connector, int everything);
void connector_unload_plugins(connector_t *connector, void *arg);
void connector_free(connector_t *connector);
// Frees the registry and every connector in it (end of shutdown).
void connectors_free(void);
protodriver_t *protodriver_create(void);
void protodriver_free(protodriver_t *table);
connectorinfo_t *connectorinfo_create(connectorchild_t *cc);
void connectorinfo_free(connectorinfo_t *info);
int connectorinfo_logcheck(void *info, int flags);

// Settings versions. connector_settings_get answers the current version and
// a reference the caller releases with refobj_release (null when none was
// ever published). The draft is made by connector_clear(c, 0) and
// installed by connector_settings_publish.
const connector_settings_t *connector_settings_get(connector_t *connector, refobj_t **ref);
connector_settings_t *connector_settings_draft(connector_t *connector);
void connector_settings_publish(connector_t *connector);
void connector_settings_free(void *settings);
// The current URL-handler list (null when none) and a reference the caller
// releases with refobj_release once it no longer uses the list or a handler
// of it.
pbuf_t *connector_urlhandlers_get(connector_t *connector, refobj_t **ref);
// Installs list (owned; null for none) as the current URL-handler list; the
// one it replaces goes with its last user.
void connector_urlhandlers_set(connector_t *connector, pbuf_t *list);
// Script drivers of DLL connectors (".pl" libraries), brought by the plug-in
// host at start-up; null while none is registered. open: 1 when the probe
// server started, with the driver's hooks in *driver and the record in
// *info (kept either way, released with the settings through perlinfo_free).
extern int (*connector_wvi_open)(connector_t *connector, const char *server, const char *file,
                                 const char *config, protodriver_t *driver, perlinfo_t **info);
extern void (*connector_perlinfo_free)(perlinfo_t *info);

// Build start for one connector: REMOVED and instances 0 (under flaglock).
void connector_reset_instances(connector_t *connector);
// Build of one section: resets the flag words as every build does.
void connector_reset_flags(connector_t *connector);

int connector_getflags(connector_t *connector, int index);
void connector_setflags(connector_t *connector, int index, int flags);
void connector_clearflags(connector_t *connector, int index, int flags);
void connector_get_all_flags(connector_t *connector, int flags[3]);
// Sets the three words at once; the caller holds flaglock.
void connector_store_all_flags(connector_t *connector, const int flags[3]);

// Options. The *_add/_delete forms change the draft of a build. A text
// answered here lives in the current settings version: it stays valid until
// the next build publishes a new one. Instance threads are parked during a
// build, so they may keep it for a step; a thread that runs beside a build
// reads through its own reference (connector_settings_ref) instead.
const char *connector_option_get2(connector_t *connector, int key, int *len);
const char *connector_option_get(connector_t *connector, int key);
const char *connector_option_getnonnull(connector_t *connector, int key);
int connector_option_getint(connector_t *connector, int key, int defval);
const char *connector_foption_get2(connector_t *connector, int key, int *len);
const char *connector_foption_get(connector_t *connector, int key);
const char *connector_foption_getnonnull(connector_t *connector, int key);
int connector_foption_getint(connector_t *connector, int key, int defval);
void connector_option_add(connector_t *connector, int key, const char *value);
void connector_option_addint(connector_t *connector, int key, int value);
void connector_option_delete(connector_t *connector, int key);
void connector_foption_add(connector_t *connector, int key, const char *value);
void connector_foption_addint(connector_t *connector, int key, int value);
void connector_foption_delete(connector_t *connector, int key);
const char *connector_qeoption_get2(connector_t *connector, QE *qe, int key, int *len);
const char *connector_qeoption_get(connector_t *connector, QE *qe, int key);
const char *connector_fqeoption_get2(connector_t *connector, QE *qe, int key, int *len);
const char *connector_fqeoption_get(connector_t *connector, QE *qe, int key);
int connector_fqeoption_getint(connector_t *connector, QE *qe, int key, int defval);

int connector_getstate(connector_t *connector);

// The queue's list of a user (" " shared) and the queue size; the queue
// module (core/queue/queues.h) owns them and the rest of the queue.
list_t *connector_getqueue_for(connector_t *connector, int create, const char *user,
                               list_t **shared);
int connector_queuesize(connector_t *connector, time_t now, int add_store);

// Calls func for every connector not removed by a refresh, in creation
// order, with the registry read-locked (func must not add connectors).
void connectors_foreach(void (*func)(connector_t *connector, void *arg), void *arg);

// --- instances -------------------------------------------------------------

struct connectorchild_t {
    int authprotocols;
    int bindtype;
    int bind_op_sent;
    int failedconnects;
    int failedevent, failedflags, failedlevel, failedstatus;
    int flags;  // CC_* bits; threadlock
    int instance;
    int interfaceversion;
    int lastcommand, lasterror, lastlevel;  // retrylock
    int maxfailedconnects, maxfailedsleep;  // retrylock
    std::atomic<int> nexpired;              // reader resets, writer counts
    // Response handlers between taking an answered record and locking its
    // entry; the sending code waits for 0 before it gives an entry away.
    std::atomic<int> responses_in_flight;
    // Set by cc_wakeup before it signals; the serving loop's wait reads and
    // clears it under the condition's lock, so no wake-up is lost.
    std::atomic<bool> work_signalled;
    // What the serving loop waits for (CC_TAKE_WAIT_*): an enqueue wakes one
    // instance that waits to take an entry instead of every instance.
    std::atomic<int> take_wait;
    // While it sleeps waiting to take: the system time (microseconds) it
    // looks again by itself; 0 when not known.
    std::atomic<int64_t> take_look_at_us;
    // Its route worker (a connector whose plug-ins hook routing) has been
    // started and not yet ended: the instance is not freed meanwhile.
    std::atomic<bool> routeworker_running;
    int nopssentsession;
    thread_state_t readerthreadstate;  // threadlock
    int reason;
    int retryflags, retrytime;   // retrylock
    int sessionid;               // 1 while counted in the connector's inuse
    thread_state_t threadstate;  // threadlock
    int trn;                     // trnlock
    int unbindreceived;
    time_t holduntil;
    std::atomic<time_t> lastop;  // monotonic seconds of the last operation
    time_t lastpollreceive;
    time_t maxfailedtime;
    time_t reader_alive_at;                // threadlock
    void *au;                              // userlock
    char *remoteip, *systemid, *username;  // userlock
    connectorinfo_t *info;
    connector_t *connector;
    domaininfo_t *domaininfo;
    vorn_ipaddr_t inaddr, remoteaddr;
    error_filter_t *error_limit;
    VORNSocket *FD;   // re-armed for every connection
    pbuf_t *opssent;  // opssent_lock
    mutex_t *opssent_lock, *pending_messages_lock, *pending_replies_lock, *queuelock, *readerlock,
        *refreshlock, *threadlock, *trnlock, *userlock;
    zuvthread_t *readerthread;  // readerlock; non-null while a reader is recorded
    // Reader threads started and not yet gone: a reader still touches the
    // instance after it recorded its end (cc_reader_end), and leaving
    // (cc_reader_left) is its last touch, so the instance is freed only at 0.
    std::atomic<int> readers_running;
    pbuf_t *pending_messages;  // pending_messages_lock
    pbuf_t *pending_replies;   // pending_replies_lock
    // pending_replies_lock: answers the writer took off pending_replies and
    // has not written yet. They still count as due, or a reader that sees
    // none left could end the session under the write and lose them.
    int replies_writing;
    proxyinfo_t *proxyinfo;
    proxy_state_t proxy_state;  // threadlock
    QE *failedqe;
    QE *qe;  // queuelock
    qstats_t *qstats;
    void *trndata, *driverinfo, *plugininfo, *transportinfo;
    cc_windowsize_t *wsinfo;   // threadlock
    const char *nameno;        // "(name,instance)"
    struct timeval holddelay;  // retrylock
    // The values of the last failure (the fields marked retrylock), which
    // the reader (a refused answer, a lost connection) and the writer both
    // decide on. A leaf: a driver's func_update_retries runs under it, may
    // set them and takes no lock.
    mutex_t *retrylock;
    zuvcond_t *cond;
    csm_t *csm;
    char *remoteport;  // userlock
    // The (user, address) key cc_add_session counted this session under;
    // null while it is not counted. userlock.
    char *counted_user, *counted_ip;
    vbuf_t namenobuf;
    size_t max_message_size;
    // The handle holds a connection that connector_disconnect must release;
    // changed only by the instance's own thread.
    bool connection_armed;
};

// One decision's consistent view of an instance, owned by one thread.
struct connectorthread_t {
    bindtype_t bindtype;
    int flags;
    int cc_flags;
    thread_state_t state, reader_state;
    int proxy_state;
    int opssent, opsmaxoutstanding, opsmaxpending, pending_messages, pending_replies;
    int connector_flags[3];
    time_t last_expire_check;
    multitime_t now;
    time_t next;
    // Monotonic second the view was made: for a served session's view, when
    // the session began (a login time-out counts from it).
    time_t started;
    connectorchild_t *cc;
    void *protoinfo;
    void (*protoinfo_free)(void *protoinfo);
    vbuf_t username;
    // The settings version this thread works with; renewed by ct_update.
    refobj_t *settings_ref;
    const connector_settings_t *cs;
    // A reader's answers that wait for the disk (core/queue/answerhold.h); null
    // on every other thread.
    answer_hold_t *answers;
};

connectorchild_t *connectorchild_create(connector_t *connector, int instance);
connectorchild_t *connector_createchild(connector_t *connector);
// connector_createchild for the lowest free slot only when it is below
// limit; null when every slot below limit is taken.
connectorchild_t *connector_createchild_below(connector_t *connector, int limit);
void connectorchild_destroy(void *cc);
connectorchild_t *connector_getchild(connector_t *connector, int no);
connectorchild_t *connector_getdummychild(connector_t *connector);
pbuf_t *connector_get_children(connector_t *connector);
connectorinfo_t *connectorchild_getinfo(connectorchild_t *cc);
connectorchild_t *connector_getmyproxycc(connectorchild_t *cc);

void cc_register_instance(connectorchild_t *cc);
int cc_unregister_instance(connectorchild_t *cc);
void connector_instances_inuse(connector_t *connector, int *inuse, int *maxinuse);

thread_state_t cc_getstate(connectorchild_t *cc);
thread_state_t cc_getreaderstate(connectorchild_t *cc);
int cc_getbindtype(connectorchild_t *cc);
void cc_setbindtype(connectorchild_t *cc, int bindtype);
int cc_getflags(connectorchild_t *cc);
void cc_setstate2(connectorchild_t *cc, thread_state_t state, int *notifyp);
void cc_setstate(connectorchild_t *cc, thread_state_t state);
void cc_setreaderstate(connectorchild_t *cc, thread_state_t state);
void cc_setflags(connectorchild_t *cc, int flags);
int cc_clearflags(connectorchild_t *cc, int flags);
int cc_is_paused(connectorchild_t *cc);
int connector_state_bound_or_connected(thread_state_t state);
int connector_isconnected(connectorchild_t *cc);
int cc_isidle(connectorchild_t *cc);
void cc_setidle(connectorchild_t *cc);
// Answers due on the session's connection: queued for the writer or being
// written by it.
int cc_pending_replies(connectorchild_t *cc);
int cc_getproxystate(connectorchild_t *cc);
int ct_should_connect(connectorthread_t *ct);
int ct_isfailed(connectorthread_t *ct);
void connector_mark_fail(connectorchild_t *cc, QE *qe, int level, int event, int status);
void connector_readok(connectorchild_t *cc);
void cc_clear_error(connectorchild_t *cc);
// Counts the present instances by state: counts[0] the number present,
// counts[1 + state] per state. Caller holds the connector's childlock.
void connector_thread_getstate(connectorchild_t *cc, int counts[ZUVTHREADSTATE_LAST + 1]);

void cc_signalreader(void *cc, void *arg);
void cc_signalone(void *cc, void *arg);
// 1 once the instance cc was told to stop (TERMINATE), else 0: the stop
// test (vorn_stopfunc_t) of its connection's writes and of waits that a
// refresh must not end.
int cc_stopping(void *cc);
// Waits ms milliseconds; a stop, a writer pause or a wake-up (also one
// signalled before the wait began) ends it early.
void cc_pause_ms(connectorchild_t *cc, int ms);
void cc_bounce(connectorchild_t *cc);
void cc_wakeup(connectorchild_t *cc, int event);
void connector_wakeup(connector_t *connector, int event);
// An entry was listed in the connector's queue of user (nullptr: the queue
// every instance takes from): wakes one instance that waits to take from
// that queue, else (none waits so) every one that does not wait for room in
// its window. An entry held until hold_us (system time in microseconds; 0:
// not held) wakes none while one of them looks again by then anyway.
void connector_wakeup_entry(connector_t *connector, const char *user, int64_t hold_us);
// As connector_wakeup_entry for entries listed together: wakes up to
// `sleepers` instances that wait to take, each of which takes what its
// window allows.
void connector_wakeup_entries(connector_t *connector, const char *user, int64_t hold_us,
                              int sleepers);

connectorthread_t *connectorthread_create(connectorchild_t *cc, int flags);
void ct_update2(connectorthread_t *ct, int flags);
void ct_update(connectorthread_t *ct);
void connectorthread_free(connectorthread_t *ct);
void connectorthread_free_ptr(connectorthread_t **pct);

// --- instance threads ------------------------------------------------------

int connector_register_incoming(connector_t *connector);
int connector_register_outgoing(connector_t *connector);
// Starts the instances missing below INSTANCES of a connector one of whose
// instances ended without being told to (restart_due, cleared here): the
// number started, 0 when none was due, -1 when a thread could not be
// created. Not for a removed connector, nor an incoming one whose listener
// is not open (the next start of threads deals with those). The caller
// keeps refreshes and the stop away meanwhile.
int connector_restart_missing(connector_t *connector);
int connector_work_incoming(void *cc, zuvthread_t *self);
int connector_work_outgoing(void *cc, zuvthread_t *self);
int connector_early_exit(connectorchild_t *cc, int isidle);
int ct_is_terminating(connectorthread_t *ct);
int ct_early_exit(connectorthread_t *ct, int isidle);
int connector_shouldterminate(void *cc);
bool cc_socket_closed(connectorchild_t *cc);
int connector_checkrefresh(connectorchild_t *cc, int isreader);
void cc_closereader(connectorchild_t *cc);
void cc_countalive(connectorchild_t *cc, int *count);
// Records the calling reader thread, or refuses (-1) when one is recorded.
int cc_reader_begin(connectorchild_t *cc, zuvthread_t *self);
// The reader's end: aborts the handle, forgets the thread and sets the
// reader DEAD (a new reader may start from then on).
void cc_reader_end(connectorchild_t *cc);
// The reader thread's very last touch of the instance, after cc_reader_end
// and whatever it still does with the instance: from then on the instance
// may be freed under it.
void cc_reader_left(connectorchild_t *cc);
// Reader threads of the instance that have not left yet.
int cc_readers_running(connectorchild_t *cc);
// Starts body as the instance's reader unless one is recorded (-1 then, and
// when the thread cannot be created). The reader calls cc_reader_begin
// first, then cc_reader_end and cc_reader_left last, also when
// cc_reader_begin refused it.
int cc_start_reader(connectorchild_t *cc, zuvthread_func_t body);

// True on the reader thread of cc (recorded by cc_reader_begin).
int cc_is_reader_thread(connectorchild_t *cc);

// The same as cc_new_connection after clearing END READER (accepting and
// the tests arm a connection they opened themselves).
void connector_arm_connection(connectorchild_t *cc, int fd);

// Logging the session's user out (connector_logout): core/usersession.h.

// Connecting, disconnecting: core/connector_connect.h. Retry schemes and
// failure handling (connector_retry_or_terminate): core/retry.h.

// Waits that the tests shorten: the outgoing worker's start delay, the idle
// close of instances above INSTANCES, and the reader stop rounds.
struct connector_timing_t {
    int start_delay_ms;        // 1000
    int idle_close_secs;       // 5
    int closereader_rounds;    // 300
    int closereader_round_ms;  // 100
};
extern connector_timing_t connector_timing;

// --- services of the session layer ----------------------------------------

// The core reaches the session layer (listening, serving loop, readers,
// route workers, state machines) through this table, which the session
// layer, the drivers and the daemon fill at start (sessions_init and their
// own set-ups); the daemon fills every entry. The behaviour written beside
// an entry for null is what tests get that run the core without them.
struct connector_services_t {
    // Serves one connection lifetime of an outgoing instance. Null: waits
    // up to 1 s for work.
    void (*sms_serve)(connectorthread_t *ct);
    // Listener turn of an incoming instance: 1 unless TERMINATE. Null: the
    // core's own (WAITING, lock, safe point).
    int (*lock_connector)(connectorchild_t *cc);
    // Polls the listening sockets and serves an accepted session; non-zero
    // when it already released the connector's lock. Null: waits 1 s.
    int (*check)(connectorchild_t *cc);
    // Route worker body. Null: no route workers are started.
    int (*routeworker)(void *cc, zuvthread_t *self);
    // Runs a state machine; 0 once the instance is terminated.
    int (*csm_run)(csm_t *csm, connectorthread_t *ct);
    // Opens or hangs up the modem of a serial-line instance; 0 or -1.
    int (*modem_open)(connectorchild_t *cc);
    void (*modem_hangup)(connectorchild_t *cc);
    // Ends the proxied session paired with a failing instance. Null: nothing.
    int (*proxy_disconnect_me)(connectorchild_t *cc);
    // Answers the HTTP request waiting for an HLR lookup's report; takes the
    // entry over. Null: no lookup waits (logged at INFO, entry freed).
    void (*hlrlookup_reply)(QE *qe);
    // The daemon's refresh (closeall 1: connectors re-created, 0: kept),
    // run on the calling thread with initiator's instance left running; its
    // result. Null: no daemon here, -1.
    int (*refresh)(int closeall, void *initiator);
    // Entries an outgoing driver took out of a connector's lists to wait
    // there for others that go out in the same request (keyword batches).
    // They are still the connector's queue: its queue size counts them, its
    // listings show them and a clear ends them. Null: nothing waits.
    // How many of the connector's entries wait.
    int (*waiting_count)(connector_t *connector);
    // Calls fn once with the connector's waiting entries, first to go
    // first; they stay in place until fn returns, which takes no lock of
    // the queues.
    void (*waiting_visit)(connector_t *connector, void (*fn)(QE *const *qes, int n, void *arg),
                          void *arg);
    // Takes out the connector's waiting entries that pred selects and
    // appends them to out (QE*), now the caller's.
    void (*waiting_take)(connector_t *connector, list_compare_func_t pred, const void *arg,
                         pbuf_t *out);
};
extern connector_services_t connector_services;

// Exact log texts.
extern const char CONNECTOR_MSG_QUEUE_AT[];
extern const char CONNECTOR_MSG_ENTER[];
extern const char CONNECTOR_MSG_DONE[];
extern const char CONNECTOR_MSG_CLEAR_CHILDREN[];
extern const char CONNECTOR_MSG_PERLINFO[];
extern const char CC_MSG_ERROR_LIMIT[];
extern const char CC_MSG_CREATING_CHILD[];
extern const char CC_MSG_PROXY_PARTNER[];
extern const char CC_MSG_INUSE_UP[];
extern const char CC_MSG_INUSE_DOWN[];
extern const char CC_MSG_STATE[];
extern const char CC_MSG_READERSTATE[];
extern const char CC_MSG_SETFLAGS[];
extern const char CC_MSG_CLEARFLAGS[];
extern const char CC_MSG_MARK_FAIL[];
extern const char CC_MSG_READOK[];
extern const char CC_MSG_SIGNAL[];
extern const char CC_MSG_NOT_CLOSING_PROXY[];
extern const char CC_MSG_BOUNCE[];
extern const char CT_MSG_CANT_LISTEN[];
extern const char CT_MSG_LISTENER_FAILED[];
extern const char CT_MSG_THREAD_FAILED_IN[];
extern const char CT_MSG_ROUTE_THREAD_FAILED[];
extern const char CT_MSG_PORT_FD[];
extern const char CT_MSG_THREAD_FAILED_OUT[];
extern const char CT_MSG_TERMINATING[];
extern const char CT_MSG_MAX_INSTANCES[];
extern const char CT_MSG_MAX_INSTANCES_IDLE[];
extern const char CT_MSG_MODEM_FAILED[];
extern const char CT_MSG_MODEM_REFUSED[];
extern const char CT_MSG_EXIT_THREAD[];
extern const char CT_MSG_REMOVED[];
extern const char CT_MSG_STATES[];
extern const char CT_MSG_PAUSE[];
extern const char CT_MSG_WAIT_OPSSENT[];
extern const char CT_MSG_MOVE_TRN[];
extern const char CT_MSG_RUNNING_AGAIN[];
extern const char CT_MSG_CLOSING_READER[];
extern const char CT_MSG_READER_IN_STATE[];
extern const char CT_MSG_CLOSEREADER_FAILED[];
extern const char CT_MSG_COUNT_STATES[];
extern const char CT_MSG_ALIVE_STATE[];
extern const char CT_MSG_ALIVE_READER[];
extern const char CT_MSG_ALIVE_THREAD[];

}  // extern "C"

// Scoped reference to a connector's current settings (null when none).
class connector_settings_ref {
public:
    explicit connector_settings_ref(connector_t *connector)
        : cs_(connector_settings_get(connector, &ref_)) {}
    ~connector_settings_ref() { refobj_release(ref_); }
    connector_settings_ref(const connector_settings_ref &) = delete;
    connector_settings_ref &operator=(const connector_settings_ref &) = delete;
    const connector_settings_t *operator->() const { return cs_; }
    const connector_settings_t *get() const { return cs_; }
    explicit operator bool() const { return cs_ != nullptr; }

private:
    refobj_t *ref_ = nullptr;
    const connector_settings_t *cs_;
};
