// skeinimpl: the records shared by the skein protocol and its counters.
#pragma once

#include <nng/nng.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "policy/skein.h"

struct sk_peer_info_t {
    std::string url;
    nodeid_t nodeid = 0;
    std::string rsa_key_public_pem;
    int flags = 0;
    EVP_PKEY *rsa_key_in = nullptr;   // own private key
    EVP_PKEY *rsa_key_out = nullptr;  // the peer's public key (freed by sk_peer_t)
    unsigned char aes_key_bytes_in[16] = {};
    unsigned char aes_digest_in[32] = {};
    unsigned char aes_key_bytes_out[16] = {};
    unsigned char aes_digest_out[32] = {};
    sk_peer_info_t() = default;
    sk_peer_info_t(const sk_peer_info_t &) = delete;
    sk_peer_info_t &operator=(const sk_peer_info_t &) = delete;
    ~sk_peer_info_t();
};

struct sk_peer_t {
    skein_t *sk = nullptr;
    int state = SK_PEER_STATE_PROSPECT;  // under state_lock
    std::mutex state_lock;
    sk_peer_info_t url_info;
    nng_socket socket = NNG_SOCKET_INITIALIZER;
    bool open = false;
    int64_t last_sent = 0;           // monotonic microseconds
    int64_t last_received = 0;       // 0 until the first message
    std::vector<std::string> hosts;  // addresses of the URL's host
    bool resolved = false;           // hosts looked up
    sk_peer_t() = default;
    sk_peer_t(const sk_peer_t &) = delete;
    sk_peer_t &operator=(const sk_peer_t &) = delete;
    ~sk_peer_t();
};

struct sk_pn_flag_t {
    nodeid_t nodeid;
    int flags;        // 0x1 confirmed, 0x2 force (a reply is owed)
    int64_t sent_at;  // pass number of the last send, 0 initially
};

struct sk_pn_entry_t {
    nodeid_t nodeid;
    std::vector<sk_pn_flag_t> flags;
    double p = 0, n = 0;
};

struct sk_pn_t {
    std::string name;
    std::vector<sk_pn_entry_t> entries;
};

// A counter callback owed once the locks are released.
struct sk_pending_cb_t {
    std::string name;
    nodeid_t nodeid;
    uint32_t flags;
    double p, n;
};

struct skein_t {
    sk_peer_info_t url_info;
    nng_socket socket = NNG_SOCKET_INITIALIZER;
    bool open = false;
    nng_aio *read_aio = nullptr;
    std::thread loop_thread;
    int state = SK_STATE_RUNNING;  // under state_lock
    std::mutex state_lock;         // peers and counters
    std::mutex exit_lock;          // held by the worker while it runs
    std::vector<std::unique_ptr<sk_peer_t>> peers;
    std::mutex pn_lock;  // inside state_lock
    std::vector<std::unique_ptr<sk_pn_t>> pns;
    std::unordered_map<std::string, sk_pn_t *> pn_index;
    std::atomic<sk_counter_cb_t> counter_cb{nullptr};
    std::atomic<int64_t> tick_us{1000000};
    int64_t tick_no = 1;  // worker passes, under state_lock
    std::mutex wake_lock;
    std::condition_variable wake;
    std::atomic<bool> stopping{false};
    bool offline = false;  // no sockets, no worker, no name lookups (fuzzing)
    skein_t() = default;
    skein_t(const skein_t &) = delete;
    skein_t &operator=(const skein_t &) = delete;
    ~skein_t();
};

// Counters (skeincounters.cpp), called under state_lock.
void sk_peer_add_credit(sk_peer_t *peer, skein_t *sk, std::string *msg);
void sk_handle_field_credit(skein_t *sk, sk_peer_t *sender, const unsigned char *data, size_t len,
                            std::vector<sk_pending_cb_t> *callbacks);
// Every entry goes to the node again (it greeted anew).
void sk_pn_unconfirm_node(skein_t *sk, nodeid_t nodeid);

// How a skein socket is closed and how long a stop waits for one close: the
// messaging library's close and 2000 ms unless a test puts others in their
// place (a close that never returns stands in for the library hanging);
// returns the close it replaced.
typedef int (*sk_close_func_t)(nng_socket socket);
sk_close_func_t sk_set_close_func(sk_close_func_t close, int limit_ms);
