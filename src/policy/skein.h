// skein: the credit counters replicated between gateway nodes, and the
// peer protocol that carries them (nng push/pull over TCP, fields with
// optional RSA-OAEP key exchange and AES-128-CBC traffic).
//
// A counter holds per node id two totals that only grow, p (added) and n
// (taken); replicas merge by keeping the larger of each, so a resend or a
// replay never counts twice, and an entry is resent to a peer once a tick
// until that peer confirms it.
//
// Trust, beyond the plain exchange: counters (CREDIT) and announced peers
// (PEER) are taken only from trusted peers (configured, or announced by a
// trusted peer); a record for our own node id may confirm but never raises
// our totals; with keys they count only inside encrypted data under the
// peer's confirmed key; a frame whose ME names a trusted peer must come
// from that peer's host; a received RSA key never replaces a configured
// one; non-finite or negative totals, names over 255 bytes and peers
// beyond 64 are refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct qsp_oh_t;

typedef uint32_t nodeid_t;

enum sk_state_t { SK_STATE_RUNNING = 0, SK_STATE_EXIT = 1 };

enum sk_peer_state_t {
    SK_PEER_STATE_PROSPECT = 0,
    SK_PEER_STATE_CONTACTED = 1,
    SK_PEER_STATE_GREET_BACK = 2,
    SK_PEER_STATE_ACTIVE = 3,
    SK_PEER_STATE_DUSKWAIT = 4,
    SK_PEER_STATE_BOOMERIN = 5,
    SK_PEER_STATE_TERMINATED = 6
};

enum sk_field_t {
    SK_FIELD_ME = 0,
    SK_FIELD_PEER = 1,
    SK_FIELD_RSA_KEY = 2,
    SK_FIELD_I_HAVE_NO_RSA_KEY = 3,
    SK_FIELD_AES_KEY = 4,
    SK_FIELD_REQUEST_NEW_AES_KEY = 5,
    SK_FIELD_SENDER_AES_DIGEST = 6,
    SK_FIELD_RECIPIENT_AES_DIGEST = 7,
    SK_FIELD_AES_INIT_VECTOR = 8,
    SK_FIELD_ENCRYPTED_DATA = 9,
    SK_FIELD_EMPTY = 10,
    SK_FIELD_CREDIT = 11
};

// Bits of a peer's flags.
constexpr int SK_FLAG_TRUSTED = 0x001;  // own info: private key loaded
constexpr int SK_FLAG_PEERS_SENT = 0x002;
constexpr int SK_FLAG_KEY_SENT = 0x008;
constexpr int SK_FLAG_KEY_CONFIRMED = 0x010;
constexpr int SK_FLAG_KEY_RECEIVED = 0x020;
constexpr int SK_FLAG_UNKNOWN_DIGEST = 0x040;
constexpr int SK_FLAG_INVALID_KEY = 0x080;
constexpr int SK_FLAG_NO_RSA_KEY = 0x100;
// Internal: the public key came from the configuration (never replaced by
// a received one); an incoming AES key was received (its digest may match).
constexpr int SK_FLAG_KEY_CONFIGURED = 0x200;
constexpr int SK_FLAG_HAVE_KEY_IN = 0x400;

constexpr size_t SK_MAX_FRAME = 1024 * 1024;  // larger frames are dropped
constexpr size_t SK_MAX_NAME = 255;           // counter name bytes
constexpr size_t SK_MAX_PEERS = 64;

struct skein_t;

struct sk_counter_value_t {
    const char *name;
    nodeid_t nodeid;
    uint32_t flags;  // 0x1: a reply
    double p, n;
};
typedef void (*sk_counter_cb_t)(skein_t *sk, const sk_counter_value_t *value);

// One peer as the status reply shows it.
struct sk_peer_status_t {
    std::string url;
    nodeid_t nodeid;
    int state;
    int flags;
    long since_received;  // whole seconds, -1 when nothing was received
    std::string mode;     // "RSA/AES", "RSA/-" or "-"
};

extern "C" {

const char *sk_peer_state_name(int state);
const char *sk_field_name(int field);

// cfg is the SKEIN_ME value ("host:port[,rsa=file]"); listen_address (or
// null) the SKEIN_LISTEN value. Null when a step fails.
skein_t *sk_init(const char *cfg, nodeid_t nodeid, const char *listen_address);
// cfg is one SKEIN_PEER value. 0 or -1.
int sk_contact(skein_t *sk, const char *cfg);
void sk_shutdown(skein_t **sk);
long sk_cluster_size(skein_t *sk);
void sk_generate_qsp(skein_t *sk, qsp_oh_t *info);

void sk_set_counter(skein_t *sk, const sk_counter_value_t *value);
void sk_set_counter_cb(skein_t *sk, sk_counter_cb_t func);

}  // extern "C"

// Parsing of a SKEIN_ME / SKEIN_PEER value: the address "host:port" (empty
// without a port) and the rsa file (made absolute against confdir).
void sk_parse_config(const char *cfg, const char *confdir, std::string *address,
                     std::string *rsa_file);

// Readers for the status client and tests.
std::vector<sk_peer_status_t> sk_peer_status(skein_t *sk);
nodeid_t sk_nodeid(skein_t *sk);
std::string sk_url(skein_t *sk);
// The totals of a counter's entry: 0, or -1 when there is none.
int sk_get_counter(skein_t *sk, const char *name, nodeid_t nodeid, double *p, double *n);
// Test override: the length of one pass ("second") in microseconds; a null
// instance sets it for the instances made after.
void sk_set_tick_us(skein_t *sk, int64_t us);
// Feeds one received frame as the receive callback does, from the given
// source address text ("127.0.0.1"; empty: unknown) (tests, fuzzing).
void sk_receive_frame(skein_t *sk, const void *data, size_t len, const char *source_host);

// An instance without sockets, worker or name lookups, fed only through
// sk_receive_frame (fuzzing); freed by sk_shutdown.
skein_t *sk_init_offline(nodeid_t nodeid, const char *address);

// Wire helpers (tests and fuzzing build frames with them).
void sk_field_append(std::string *msg, int field, const void *data, size_t len);
std::string sk_peer_field_data(const std::string &url, nodeid_t nodeid,
                               const std::string &subfields);
std::string sk_credit_field_data(const std::string &name,
                                 const std::vector<sk_counter_value_t> &records);
