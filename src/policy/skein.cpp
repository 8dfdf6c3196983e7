// skein: peer protocol (see skein.h). The counters are in skeincounters.cpp.
#include "policy/skein.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "foundation/log.h"
#include "message/qsp.h"
#include "message/qspoption.h"
#include "policy/skeinimpl.h"

namespace skein_msg {
constexpr const char *FUNC_FAILED = "%s: func %s returned %d\n";
constexpr const char *USING_CONFIG = "%s: using config `%s'\n";
constexpr const char *LISTEN_ON = "%s: listen on `%s'\n";
constexpr const char *BAD_OPTION = "%s: not supported option name `%s' in `%s'\n";
constexpr const char *NO_FILE = "%s: cannot open file `%s'\n";
constexpr const char *NO_PUBLIC = "%s: could not read public key\n";
constexpr const char *NO_PRIVATE = "%s: could not read private key\n";
constexpr const char *SSL_ERROR = "%s: error: %s\n";
constexpr const char *UNSUPPORTED_OP = "%s: got unsupported protocol op %d\n";
constexpr const char *INVALID_KEY_GOT = "%s: got 'invalid key' from sender at %p with url `%s'\n";
constexpr const char *TOO_SHORT = "%s: remaining data is too short\n";
constexpr const char *FIELD_TOO_SHORT = "%s: remaining field data is too short\n";
constexpr const char *NEW_PEER = "Incoming data from new peer at %s\n";
constexpr const char *ONLY_GOT = "%s: only got %d with keys, expected %d\n";
constexpr const char *WILL_USE =
    "Peer at %s will use an AES key with digest %02x%02x%02x%02x... when "
    "sending traffic to us.\n";
constexpr const char *CONFIRMED =
    "Peer at %s confirmed our AES key with digest %02x%02x%02x%02x... "
    "to be used for traffic to them.\n";
constexpr const char *NO_PLAIN =
    "%s: field with length %ld cannot contain %d bytes of plain text\n";
constexpr const char *IGNORING = "%s: ignoring field %d (`%s') with length %ld\n";
constexpr const char *SILENT =
    "No data from node %d at %s for %ld seconds, will pause outgoing "
    "traffic to it.\n";
constexpr const char *LISTENING = "Listening on %s%s%s\n";
constexpr const char *CONTACTING = "Contacting peer at %s%s%s\n";
constexpr const char *CREATING = "%s: creating peer %d connecting to %s\n";
constexpr const char *CREATING0 = "%s: creating peer connecting to %s\n";
constexpr const char *SENDING = "%s: sending %ld bytes of data to %s returned %d\n";
constexpr const char *WRONG_HOST =
    "%s: frame naming peer `%s' came from `%s', not from its host; its fields are ignored\n";
constexpr const char *OTHER_ME =
    "%s: encrypted data of peer `%s' names another peer `%s'; ignored\n";
constexpr const char *TOO_LARGE = "%s: dropping a frame of %ld bytes (limit %ld)\n";
constexpr const char *TOO_MANY = "%s: not adding peer `%s': already %ld peers\n";
constexpr const char *NOT_TRUSTED = "%s: %s field from untrusted peer at %s ignored\n";
constexpr const char *NOT_ENCRYPTED =
    "%s: %s field from peer at %s outside its encrypted data ignored\n";
constexpr const char *OWN_ID = "%s: peer at %s claims our own node id %d; ignored\n";
constexpr const char *KEPT_KEY = "%s: peer at %s sent an RSA key; the configured key is kept\n";
constexpr const char *BAD_URL = "%s: peer url `%s' is not tcp://host:port\n";
constexpr const char *UNKEYED =
    "%s: skein runs without RSA keys: it trusts every frame from the hosts of its peers\n";
constexpr const char *LEAVING = "%s: exit\n";
constexpr const char *ENTER = "%s: enter\n";
constexpr const char *CLOSE_STUCK =
    "%s: closing the skein socket of `%s' did not end within %d ms; it is left open\n";
}  // namespace skein_msg

namespace {

// Tick length in microseconds that sk_init copies into a new node. sk_set_tick_us changes this
// value when it is called without a node, so nodes already running keep their own tick.
std::atomic<int64_t> default_tick_us{1000000};
constexpr int CLOSE_LIMIT_MS = 2000;
// The closing function and its time limit can be swapped through sk_set_close_func. They are
// atomic because close_socket reads them without taking a lock.
std::atomic<sk_close_func_t> close_func{nng_close};
std::atomic<int> close_limit_ms{CLOSE_LIMIT_MS};
// The frame itself is depth 0 and a block is refused when depth + 1 reaches this value, so
// encrypted data is followed down to depth 3 and a deeper block is skipped.
constexpr int MAX_LEVELS = 4;  // nested encrypted data

// The monotonic clock keeps ping and silence intervals right when the system time is set. The
// values mean nothing outside this host's uptime, and last_received uses 0 for a peer that was not
// heard yet.
int64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Empties OpenSSL's per-thread error queue, one log line for each entry. Entries left behind would
// be reported under the name of a later, unrelated failure.
void log_ssl(const char *func) {
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        xlog(XLOG_WARNING, skein_msg::SSL_ERROR, func, buf);
    }
}

void sha256(const unsigned char *in, size_t len, unsigned char out[32]) {
    unsigned int n = 32;
    EVP_Digest(in, len, out, &n, EVP_sha256(), nullptr);
}

// Wire integers are little-endian and are read byte by byte, so p needs no alignment and the
// host's byte order does not matter: the bytes 01 02 00 00 give 513. The caller checks that four
// bytes are there.
uint32_t get_u32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_u32(std::string *s, uint32_t v) {
    char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                 static_cast<char>(v >> 24)};
    s->append(b, 4);
}

// Reads in blocks of 4096 and stops once 65536 bytes are held, so a longer file is cut there
// without a message. An empty file still returns true; the callers notice it when the PEM text
// does not parse.
bool read_file(const std::string &name, std::string *out) {
    FILE *f = fopen(name.c_str(), "rb");
    if (f == nullptr) {
        xlog(XLOG_WARNING, skein_msg::NO_FILE, "sk_read_file", name.c_str());
        return false;
    }
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out->size() < 65536) out->append(buf, n);
    fclose(f);
    return true;
}

// Returns a key that the caller must free, or null after logging. The BIO reads pem in place
// without copying it, so it is freed before pem can go away. Keys of another type are refused
// because rsa_crypt sets RSA padding.
EVP_PKEY *public_key_from_pem(const std::string &pem) {
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return nullptr;
    EVP_PKEY *k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (k != nullptr && !EVP_PKEY_is_a(k, "RSA")) {
        EVP_PKEY_free(k);
        k = nullptr;
    }
    if (k == nullptr) {
        xlog(XLOG_WARNING, skein_msg::NO_PUBLIC, "sk_public_key");
        log_ssl("sk_public_key");
    }
    return k;
}

std::string public_pem_of(EVP_PKEY *k) {
    BIO *bio = BIO_new(BIO_s_mem());
    std::string out;
    if (bio != nullptr && PEM_write_bio_PUBKEY(bio, k) == 1) {
        char *p = nullptr;
        // The pointer leads into the BIO's own buffer, so the text is copied out before BIO_free.
        // If anything fails the result is an empty string, which add_info treats as having no key.
        long n = BIO_get_mem_data(bio, &p);
        if (n > 0) out.assign(p, static_cast<size_t>(n));
    }
    BIO_free(bio);
    return out;
}

// RSA-OAEP with OpenSSL's defaults (SHA-1, MGF1 SHA-1).
bool rsa_crypt(EVP_PKEY *key, bool encrypt, const unsigned char *in, size_t len, std::string *out) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = ctx != nullptr &&
              (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1;
    // OpenSSL is called twice: with a null output it reports the room needed, then it does the
    // work. When decrypting, the first size is an upper bound: with a 2048-bit key it can be as
    // much as 256 for a 16-byte AES key, so the string is cut to the real length afterwards.
    size_t n = 0;
    if (ok)
        ok = (encrypt ? EVP_PKEY_encrypt(ctx, nullptr, &n, in, len)
                      : EVP_PKEY_decrypt(ctx, nullptr, &n, in, len)) == 1;
    if (ok) {
        out->assign(n, '\0');
        auto *o = reinterpret_cast<unsigned char *>(out->data());
        ok = (encrypt ? EVP_PKEY_encrypt(ctx, o, &n, in, len)
                      : EVP_PKEY_decrypt(ctx, o, &n, in, len)) == 1;
        if (ok) out->resize(n);
    }
    if (!ok) log_ssl(encrypt ? "sk_rsa_encrypt" : "sk_rsa_decrypt");
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// AES-128-CBC with OpenSSL's default padding, which adds 1 to 16 bytes; hence the 16 spare bytes
// in the output. 16 bytes of input encrypt to 32. On failure, for example when received data has
// bad padding, out is left empty.
bool aes_crypt(const unsigned char key[16], const unsigned char iv[16], bool encrypt,
               const unsigned char *in, size_t len, std::string *out) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    out->assign(len + 16, '\0');
    int l1 = 0, l2 = 0;
    auto *o = reinterpret_cast<unsigned char *>(out->data());
    bool ok = ctx != nullptr &&
              EVP_CipherInit_ex2(ctx, EVP_aes_128_cbc(), key, iv, encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CipherUpdate(ctx, o, &l1, in, static_cast<int>(len)) == 1 &&
              EVP_CipherFinal_ex(ctx, o + l1, &l2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        // Nothing is logged here, but the queue must still be emptied, or the next log_ssl on this
        // thread would print this error as its own.
        ERR_clear_error();
        out->clear();
        return false;
    }
    out->resize(static_cast<size_t>(l1 + l2));
    return true;
}

// "tcp://host:port" -> host without brackets.
bool url_host(const std::string &url, std::string *host) {
    if (url.compare(0, 6, "tcp://") != 0) return false;
    std::string hp = url.substr(6);
    if (!hp.empty() && hp[0] == '[') {
        size_t e = hp.find(']');
        if (e == std::string::npos) return false;
        *host = hp.substr(1, e - 1);
        return true;
    }
    // The last colon separates the port. A missing colon or nothing in front of it means there is
    // no usable host.
    size_t c = hp.rfind(':');
    if (c == std::string::npos || c == 0) return false;
    *host = hp.substr(0, c);
    return true;
}

// Returns the distinct addresses of a host as numeric text, or an empty list when the lookup
// fails. The text comes from inet_ntop, as in source_host_of, so the two can be compared as plain
// strings. It may wait for DNS, so mind which locks are held around it.
std::vector<std::string> resolve_host(const std::string &host) {
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
    for (addrinfo *a = res; a != nullptr; a = a->ai_next) {
        char buf[INET6_ADDRSTRLEN] = "";
        if (a->ai_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr, buf,
                      sizeof buf);
        else if (a->ai_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(a->ai_addr)->sin6_addr, buf,
                      sizeof buf);
        // buf stays empty for address families other than IPv4 and IPv6, and those entries are
        // skipped.
        if (*buf != '\0' && std::find(out.begin(), out.end(), buf) == out.end()) out.push_back(buf);
    }
    freeaddrinfo(res);
    return out;
}

// Numeric address of the connection a frame came in on, or "" when it cannot be had. parse_level
// compares it with a trusted peer's hosts, and resolve_host puts no empty text in that list.
std::string source_host_of(nng_msg *msg) {
    nng_pipe p = nng_msg_get_pipe(msg);
    nng_sockaddr sa{};
    if (nng_pipe_get_addr(p, NNG_OPT_REMADDR, &sa) != 0) return "";
    char buf[INET6_ADDRSTRLEN] = "";
    if (sa.s_family == NNG_AF_INET) {
        inet_ntop(AF_INET, &sa.s_in.sa_addr, buf, sizeof buf);
    } else if (sa.s_family == NNG_AF_INET6) {
        // On a dual-stack listener an IPv4 peer appears as ::ffff:a.b.c.d. Cutting the 12-byte
        // prefix gives the plain a.b.c.d that resolve_host produces for the same peer; without it
        // the comparison would fail.
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (memcmp(sa.s_in6.sa_addr, mapped, 12) == 0)
            inet_ntop(AF_INET, sa.s_in6.sa_addr + 12, buf, sizeof buf);
        else
            inet_ntop(AF_INET6, sa.s_in6.sa_addr, buf, sizeof buf);
    }
    return buf;
}

void hex4(const unsigned char *d, unsigned v[4]) {
    for (int i = 0; i < 4; i++) v[i] = d[i];
}

}  // namespace

// The array is indexed by state number, so a new state needs its name at the matching place and a
// higher upper bound here.
const char *sk_peer_state_name(int state) {
    static const char *names[] = {"PROSPECT", "CONTACTED", "GREET_BACK", "ACTIVE",
                                  "DUSKWAIT", "BOOMERIN",  "TERMINATED"};
    return state >= 0 && state <= 6 ? names[state] : "UNKNOWN";
}

// Indexed by field number as sent on the wire. parse_level passes numbers straight from received
// data, including negative ones, so the range check is needed.
const char *sk_field_name(int field) {
    static const char *names[] = {"me",
                                  "peer",
                                  "rsa_key",
                                  "i_have_no_rsa_key",
                                  "aes_key",
                                  "request_new_aes_key",
                                  "sender_aes_digest",
                                  "recipient_aes_digest",
                                  "aes_init_vector",
                                  "encrypted_data",
                                  "empty",
                                  "credit"};
    return field >= 0 && field <= 11 ? names[field] : "unknown";
}

// Every field is written as number, length and data, the first two as 4-byte little-endian
// integers. A 16-byte vector thus takes 24 bytes and an empty field 8. data may be null when len
// is 0.
void sk_field_append(std::string *msg, int field, const void *data, size_t len) {
    put_u32(msg, static_cast<uint32_t>(field));
    put_u32(msg, static_cast<uint32_t>(len));
    if (len > 0) msg->append(static_cast<const char *>(data), len);
}

// Builds the body of a ME or PEER field: URL, NUL, 4-byte node id, then sub-fields already in
// sk_field_append's format. The NUL is what lets parse_level find the end of the URL.
std::string sk_peer_field_data(const std::string &url, nodeid_t nodeid,
                               const std::string &subfields) {
    std::string d = url;
    d.push_back('\0');
    put_u32(&d, nodeid);
    return d + subfields;
}

// Reads "host:port[,rsa=file]". An empty address on return is the sign of a missing or bad one.
// With confdir "/etc/x", the text "node1:4000, rsa=k.pem" gives the address "node1:4000" and the
// file "/etc/x/k.pem".
void sk_parse_config(const char *cfg, const char *confdir, std::string *address,
                     std::string *rsa_file) {
    address->clear();
    rsa_file->clear();
    if (cfg == nullptr) return;
    std::string s = cfg;
    size_t comma = s.find(',');
    std::string a = s.substr(0, comma);
    auto trim = [](std::string t) {
        size_t b = t.find_first_not_of(" \t"), e = t.find_last_not_of(" \t");
        return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
    };
    a = trim(a);
    std::string host, port;
    // An IPv6 host has to be in brackets with the port right behind: "[::1]:4000" gives host "::1"
    // and port "4000". Anything else starting with a bracket leaves host empty and so yields no
    // address.
    if (!a.empty() && a[0] == '[') {
        size_t e = a.find(']');
        if (e != std::string::npos && e + 1 < a.size() && a[e + 1] == ':') {
            host = a.substr(1, e - 1);
            port = a.substr(e + 2);
        }
    } else {
        // Exactly one colon is accepted here. In an unbracketed "::1:4000" nobody could tell where
        // the port begins, so it is refused.
        size_t c = a.rfind(':');
        if (c != std::string::npos && a.find(':') == c) {
            host = a.substr(0, c);
            port = a.substr(c + 1);
        }
    }
    // The length and digit checks come before atoi, which keeps the number well inside an int.
    // "70000" passes those two and is then refused by the range check, as is "0".
    bool port_ok = !port.empty() && port.size() <= 5 &&
                   port.find_first_not_of("0123456789") == std::string::npos &&
                   atoi(port.c_str()) > 0 && atoi(port.c_str()) < 65536;
    if (!host.empty() && port_ok && host.find_first_of(" \t/@?#") == std::string::npos) {
        *address =
            host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    }
    // One round for each comma, so a value cannot contain one. Empty items are skipped silently,
    // unknown names are logged and skipped, and a later rsa= replaces an earlier one. Options are
    // read even if the address was bad.
    while (comma != std::string::npos) {
        size_t next = s.find(',', comma + 1);
        std::string item = trim(
            s.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1));
        comma = next;
        size_t eq = item.find('=');
        std::string name = trim(item.substr(0, eq));
        std::string value = eq == std::string::npos ? "" : trim(item.substr(eq + 1));
        // An absolute name is kept. Without confdir a relative one is returned unchanged, and
        // sk_init and sk_contact then put vorndir in front of it.
        if (name == "rsa" && !value.empty()) {
            *rsa_file = value[0] == '/' || confdir == nullptr || *confdir == '\0'
                            ? value
                            : std::string(confdir) + "/" + value;
        } else if (!item.empty()) {
            xlog(XLOG_WARNING, skein_msg::BAD_OPTION, "sk_parse_config", name.c_str(), cfg);
        }
    }
}

// ---- closing ---------------------------------------------------------------

namespace {

// The messaging library can hang for good in a socket's close when a
// connection is being set up at that moment (a peer dialling in or a dial
// of ours under way): a stop or reload would then never end. The close
// runs on a thread of its own; one that has not ended within the limit is
// left to finish (or not) on its own, with a warning.
void close_socket(nng_socket socket, const std::string &what) {
    struct state_t {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared ownership, because a closer that is left behind may still lock the mutex and set done
    // after this function has returned.
    auto st = std::make_shared<state_t>();
    sk_close_func_t close = close_func.load();
    std::thread closer([socket, st, close] {
        close(socket);
        // done is set under the mutex that the waiter holds while it tests it; otherwise the
        // notification could fall between test and sleep and be lost.
        std::lock_guard<std::mutex> g(st->m);
        st->done = true;
        st->cv.notify_all();
    });
    const int limit = close_limit_ms.load();
    bool done;
    {
        std::unique_lock<std::mutex> lk(st->m);
        // The predicate covers a close that ended before the wait began as well as spurious
        // wake-ups. The result is false only if the limit passed with done still unset.
        done = st->cv.wait_for(lk, std::chrono::milliseconds(limit), [&] { return st->done; });
    }
    if (done) {
        closer.join();
        return;
    }
    // Needed before the thread object goes out of scope: destroying a joinable std::thread ends
    // the process.
    closer.detach();
    xlog(XLOG_WARNING, skein_msg::CLOSE_STUCK, "sk_close", what.c_str(), limit);
}

}  // namespace

// Null restores nng_close, and a limit of 0 or less restores 2000 ms. The function in force until
// now is returned so that a caller can put it back; the former limit is not.
sk_close_func_t sk_set_close_func(sk_close_func_t close, int limit_ms) {
    close_limit_ms.store(limit_ms > 0 ? limit_ms : CLOSE_LIMIT_MS);
    return close_func.exchange(close != nullptr ? close : nng_close);
}

// ---- peers -----------------------------------------------------------------

sk_peer_t::~sk_peer_t() {
    // open is set only once the push socket exists, so a peer that failed earlier, or one of an
    // offline node, closes nothing. This can hold up the caller for as long as the close limit.
    if (open) close_socket(socket, url_info.url);
    // The peer's public key is released here, while ~sk_peer_info_t releases rsa_key_in. Freeing
    // either key in both places would be a double free. Null is accepted.
    EVP_PKEY_free(url_info.rsa_key_out);
}

sk_peer_info_t::~sk_peer_info_t() {
    EVP_PKEY_free(rsa_key_in);
    // Overwrites both AES keys before the memory is released. A plain memset could be removed by
    // the compiler because the object is about to die.
    OPENSSL_cleanse(aes_key_bytes_in, sizeof aes_key_bytes_in);
    OPENSSL_cleanse(aes_key_bytes_out, sizeof aes_key_bytes_out);
}

namespace {

// Parses the new key before touching the old one, so a bad PEM text leaves the peer as it was.
// Success also drops the "has no key" mark, since sk_peer_update would otherwise go on sending in
// the clear.
bool set_peer_public_key(sk_peer_t *peer, const std::string &pem) {
    EVP_PKEY *k = public_key_from_pem(pem);
    if (k == nullptr) return false;
    EVP_PKEY_free(peer->url_info.rsa_key_out);
    peer->url_info.rsa_key_out = k;
    peer->url_info.rsa_key_public_pem = pem;
    peer->url_info.flags &= ~SK_FLAG_NO_RSA_KEY;
    return true;
}

// Adds a peer to sk->peers and returns a pointer the list owns, or null. Each peer is held by
// unique_ptr, so the pointer stays valid when the vector grows. Nothing here looks for duplicates:
// callers ask find_peer first. For a running node state_lock must be held.
sk_peer_t *sk_peer_create(skein_t *sk, const std::string &url, nodeid_t nodeid) {
    if (sk->peers.size() >= SK_MAX_PEERS) {
        xlog(XLOG_WARNING, skein_msg::TOO_MANY, "sk_peer_create", url.c_str(),
             static_cast<long>(sk->peers.size()));
        return nullptr;
    }
    std::string host;
    // Peer URLs also arrive in frames from the network, so both the form and the length (at most
    // 300 bytes) are checked before a socket is opened for them.
    if (!url_host(url, &host) || url.size() > 300) {
        xlog(XLOG_WARNING, skein_msg::BAD_URL, "sk_peer_create", url.c_str());
        return nullptr;
    }
    auto peer = std::make_unique<sk_peer_t>();
    peer->sk = sk;
    peer->url_info.url = url;
    peer->url_info.nodeid = nodeid;
    // Every peer gets its own random key for our traffic to it. The key is kept for as long as the
    // peer object lives; a request for a new one makes sk_peer_update send this same key again.
    if (RAND_bytes(peer->url_info.aes_key_bytes_out, 16) != 1) {
        log_ssl("sk_peer_create");
        return nullptr;
    }
    // The digest names the key on the wire without revealing it. The peer returns it to confirm
    // the key, and we put it in front of the data we encrypt.
    sha256(peer->url_info.aes_key_bytes_out, 16, peer->url_info.aes_digest_out);
    if (nodeid != 0)
        xlog(XLOG_DEBUG, skein_msg::CREATING, "sk_peer_create", static_cast<int>(nodeid),
             url.c_str());
    else
        xlog(XLOG_DEBUG, skein_msg::CREATING0, "sk_peer_create", url.c_str());
    // An offline node keeps a numeric host as written and does no lookup, so the source_host given
    // to sk_receive_frame must be the same text. For a name the list stays empty, and once the
    // peer is trusted its ME field is refused.
    if (sk->offline) {
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo *res = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
            freeaddrinfo(res);
            peer->hosts.push_back(host);
        }
        sk->peers.push_back(std::move(peer));
        return sk->peers.back().get();
    }
    int rv = nng_push0_open(&peer->socket);
    if (rv != 0) {
        xlog(XLOG_WARNING, skein_msg::FUNC_FAILED, "sk_peer_create", "nng_push0_open", rv);
        return nullptr;
    }
    // Set at once, so that the early returns below close the socket through the peer's destructor.
    peer->open = true;
    // A restarted peer is found again quickly; the library redials forever.
    nng_socket_set_ms(peer->socket, NNG_OPT_RECONNMINT, 100);
    nng_socket_set_ms(peer->socket, NNG_OPT_RECONNMAXT, 1000);
    // Non-blocking: the call returns while the connection is still being made, so a peer that is
    // down does not hold up the caller or fail the creation.
    rv = nng_dial(peer->socket, url.c_str(), nullptr, NNG_FLAG_NONBLOCK);
    if (rv != 0) {
        xlog(XLOG_WARNING, skein_msg::FUNC_FAILED, "sk_peer_create", "nng_dial", rv);
        return nullptr;
    }
    // Numeric hosts at once; names are looked up by the worker outside the
    // lock (a frame must never make the receive path wait for DNS).
    addrinfo hints{};
    // AI_NUMERICHOST makes getaddrinfo fail for a name instead of asking DNS, so this serves as a
    // test for a numeric host. For a name, resolved is not set here and sk_worker picks it up.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
        freeaddrinfo(res);
        peer->hosts = resolve_host(host);
        peer->resolved = true;
    }
    sk->peers.push_back(std::move(peer));
    return sk->peers.back().get();
}

// Compares the URL text exactly, so one machine reached by name and by number counts as two peers.
// state_lock guards the list.
sk_peer_t *find_peer(skein_t *sk, const std::string &url) {
    for (auto &p : sk->peers)
        if (p->url_info.url == url) return p.get();
    return nullptr;
}

// The state has a lock of its own in each peer. Where both locks are held, the node's state_lock
// is taken first; keep that order.
int peer_state(sk_peer_t *p) {
    std::lock_guard<std::mutex> g(p->state_lock);
    return p->state;
}

// The old state is read under the same lock that sets the new one, so entries are un-confirmed
// only on a real change into GREET_BACK. With node id 0 there is no node whose entries could be
// named.
void set_peer_state(sk_peer_t *p, int state) {
    int old;
    {
        std::lock_guard<std::mutex> g(p->state_lock);
        old = p->state;
        p->state = state;
    }
    // A peer that greets again (it was away or restarted) gets every entry
    // again: what it held may be gone.
    if (state == SK_PEER_STATE_GREET_BACK && old != SK_PEER_STATE_GREET_BACK &&
        p->url_info.nodeid != 0)
        sk_pn_unconfirm_node(p->sk, p->url_info.nodeid);
}

// Called when a peer was heard. CONTACTED and ACTIVE become ACTIVE, since we have already greeted
// it; PROSPECT, GREET_BACK, DUSKWAIT and BOOMERIN become GREET_BACK, so that the next pass greets
// it. TERMINATED is kept, and its receive time is not renewed.
void sk_peer_update_state(sk_peer_t *p) {
    int st = peer_state(p);
    if (st == SK_PEER_STATE_TERMINATED) return;
    int next = st == SK_PEER_STATE_CONTACTED || st == SK_PEER_STATE_ACTIVE
                   ? SK_PEER_STATE_ACTIVE
                   : SK_PEER_STATE_GREET_BACK;
    set_peer_state(p, next);
    p->last_received = now_us();
}

// Makes the next suitable message to each peer carry the peer list again. Needed when a peer was
// added or its id or key changed, as sk_peer_add_peers otherwise sends the list once.
void clear_peers_sent(skein_t *sk) {
    for (auto &p : sk->peers) p->url_info.flags &= ~SK_FLAG_PEERS_SENT;
}

// Node id and sub-fields of a ME or PEER field. True when anything changed.
bool sk_peer_update_from_field(skein_t *sk, sk_peer_t *peer, const unsigned char *d, size_t len,
                               bool key_allowed) {
    bool changed = false;
    // d starts behind the URL's NUL. Without four bytes for the node id nothing is read,
    // sub-fields included.
    if (len >= 4) {
        nodeid_t id = get_u32(d);
        // A peer carrying our own id would be taken for ourselves, so the id is not stored. The
        // sub-fields after it are still read.
        if (id != 0 && id == sk->url_info.nodeid) {
            xlog(XLOG_WARNING, skein_msg::OWN_ID, "sk_peer_update_from_field",
                 peer->url_info.url.c_str(), static_cast<int>(id));
        } else if (id != peer->url_info.nodeid) {
            peer->url_info.nodeid = id;
            changed = true;
        }
        d += 4;
        len -= 4;
    } else {
        return false;
    }
    size_t ix = 0;
    // ix never passes len, so the subtraction cannot wrap. A length of 2^31 or more turns negative
    // as int32_t and ends the loop. Changes made by the sub-fields before it stay.
    while (len - ix >= 8) {
        int32_t no = static_cast<int32_t>(get_u32(d + ix));
        int32_t flen = static_cast<int32_t>(get_u32(d + ix + 4));
        ix += 8;
        if (flen < 0 || static_cast<size_t>(flen) > len - ix) break;
        const unsigned char *fd = d + ix;
        ix += static_cast<size_t>(flen);
        if (no == SK_FIELD_RSA_KEY && key_allowed) {
            // A key set through sk_contact wins over one sent by the peer or told by another peer;
            // a different key is just logged.
            if (peer->url_info.flags & SK_FLAG_KEY_CONFIGURED) {
                if (std::string(reinterpret_cast<const char *>(fd), flen) !=
                    peer->url_info.rsa_key_public_pem)
                    xlog(XLOG_DEBUG, skein_msg::KEPT_KEY, "sk_peer_update_from_field",
                         peer->url_info.url.c_str());
                continue;
            }
            if (flen > 0 && flen < 16384 &&
                set_peer_public_key(peer, std::string(reinterpret_cast<const char *>(fd), flen)))
                changed = true;
        } else if (no == SK_FIELD_I_HAVE_NO_RSA_KEY) {
            // A peer whose key is configured cannot talk us out of encryption.
            if (peer->url_info.flags & SK_FLAG_KEY_CONFIGURED) continue;
            // Counted as a change the first time only. Otherwise each greeting of an unkeyed peer
            // would make all peer lists go out again.
            if (!(peer->url_info.flags & SK_FLAG_NO_RSA_KEY)) {
                peer->url_info.flags |= SK_FLAG_NO_RSA_KEY;
                changed = true;
            }
        }
    }
    return changed;
}

// What one frame carries through all its nesting levels. ME sets sender, and the fields after it
// refer to that peer. Callbacks are gathered here because they must not run while state_lock is
// held.
struct level_ctx_t {
    sk_peer_t *sender = nullptr;
    std::string source_host;
    std::vector<sk_pending_cb_t> callbacks;
};

// True when the peer is expected to encrypt what it sends us: we have a private key, and we hold
// the public key of a trusted peer that has not said it has none. may_count then refuses its
// unencrypted fields.
bool encrypted_inbound(skein_t *sk, sk_peer_t *p) {
    return sk->url_info.rsa_key_in != nullptr && p->url_info.rsa_key_out != nullptr &&
           (p->url_info.flags & SK_FLAG_TRUSTED) && !(p->url_info.flags & SK_FLAG_NO_RSA_KEY);
}

// Whether CREDIT and PEER from the sender count at this level.
bool may_count(skein_t *sk, sk_peer_t *s, int field, bool encrypted_level) {
    if (!(s->url_info.flags & SK_FLAG_TRUSTED)) {
        xlog(XLOG_DEBUG, skein_msg::NOT_TRUSTED, "sk_parse_field", sk_field_name(field),
             s->url_info.url.c_str());
        return false;
    }
    if (encrypted_inbound(sk, s) && !encrypted_level) {
        xlog(XLOG_DEBUG, skein_msg::NOT_ENCRYPTED, "sk_parse_field", sk_field_name(field),
             s->url_info.url.c_str());
        return false;
    }
    return true;
}

// Works through the fields in order, and the order matters: ME names the sender, SENDER_AES_DIGEST
// shows which key is in use, AES_INIT_VECTOR sets the vector, and ENCRYPTED_DATA needs all of
// these. A return drops the rest of this level; break drops one field. For a running node
// state_lock is held.
void parse_level(skein_t *sk, const unsigned char *data, size_t len, level_ctx_t *ctx, int depth,
                 bool encrypted_level) {
    const char *fn = "sk_parse_field_with_recursion";
    xlog(XLOG_DEBUG, "%s: enter with %ld bytes of data\n", fn, static_cast<long>(len));
    // Digest match and vector belong to one level. Nested encrypted data must bring its own digest
    // field.
    sk_peer_t *digest_match = nullptr;
    // Data decrypted with a peer's key speaks for that peer only.
    sk_peer_t *const owner = encrypted_level ? ctx->sender : nullptr;
    unsigned char iv[16] = {};
    size_t ix = 0;
    while (ix < len) {
        if (len - ix < 8) {
            xlog(XLOG_WARNING, skein_msg::TOO_SHORT, "sk_parse_field");
            return;
        }
        int32_t no = static_cast<int32_t>(get_u32(data + ix));
        // Read as signed, so a length of 2^31 or more is negative and refused. The second test
        // compares with what is left after the header: with 20 bytes left, a length of 21 ends
        // this level.
        int32_t flen = static_cast<int32_t>(get_u32(data + ix + 4));
        ix += 8;
        if (flen < 0 || static_cast<size_t>(flen) > len - ix) {
            xlog(XLOG_WARNING, skein_msg::FIELD_TOO_SHORT, "sk_parse_field");
            return;
        }
        const unsigned char *fd = data + ix;
        const size_t fl = static_cast<size_t>(flen);
        // Moved past the field before the switch, so any break below continues with the next
        // field.
        ix += fl;
        sk_peer_t *s = ctx->sender;
        switch (no) {
            case SK_FIELD_ME:
            case SK_FIELD_PEER: {
                // The search stays within the field. Without a NUL the URL has no end, and the
                // field is skipped.
                const void *nul = memchr(fd, 0, fl);
                if (nul == nullptr) break;
                std::string url(reinterpret_cast<const char *>(fd),
                                static_cast<const unsigned char *>(nul) - fd);
                const unsigned char *rest = static_cast<const unsigned char *>(nul) + 1;
                size_t rl = fl - (rest - fd);
                if (no == SK_FIELD_ME) {
                    xlog(XLOG_DEBUG2, "%s: look for peer `%s'\n", fn, url.c_str());
                    // Our own frame come back, or a peer using our URL: it does not become the
                    // sender.
                    if (url == sk->url_info.url) break;
                    sk_peer_t *p = find_peer(sk, url);
                    // p is null for an unknown URL and then differs from owner too, so a ME inside
                    // encrypted data cannot create a peer either.
                    if (owner != nullptr && p != owner) {
                        xlog(XLOG_WARNING, skein_msg::OTHER_ME, fn, owner->url_info.url.c_str(),
                             url.c_str());
                        break;
                    }
                    if (p != nullptr) {
                        // A trusted peer's name counts only when the frame comes from one of its
                        // addresses. While a name is not resolved the list is empty and its frames
                        // are refused as well. Clearing sender makes the later fields that need
                        // one drop out.
                        if ((p->url_info.flags & SK_FLAG_TRUSTED) &&
                            (p->hosts.empty() || std::find(p->hosts.begin(), p->hosts.end(),
                                                           ctx->source_host) == p->hosts.end())) {
                            xlog(XLOG_WARNING, skein_msg::WRONG_HOST, fn, url.c_str(),
                                 ctx->source_host.c_str());
                            ctx->sender = nullptr;
                            break;
                        }
                        sk_peer_update_state(p);
                        if (sk_peer_update_from_field(sk, p, rest, rl, true)) {
                            clear_peers_sent(sk);
                            sha256(p->url_info.aes_key_bytes_in, 16, p->url_info.aes_digest_in);
                        }
                    } else {
                        // An unknown URL becomes a peer without the TRUSTED flag: it gets greeted,
                        // but may_count refuses its CREDIT and PEER fields until sk_contact or a
                        // trusted peer vouches for it.
                        p = sk_peer_create(sk, url, 0);
                        if (p == nullptr) {
                            ctx->sender = nullptr;
                            break;
                        }
                        sk_peer_update_from_field(sk, p, rest, rl, true);
                        // After the node id was stored, because set_peer_state un-confirms entries
                        // by that id. GREET_BACK makes the worker answer on its next pass.
                        set_peer_state(p, SK_PEER_STATE_GREET_BACK);
                        p->last_received = now_us();
                        xlog(XLOG_SKEIN | XLOG_INFO, skein_msg::NEW_PEER, url.c_str());
                    }
                    ctx->sender = p;
                } else {
                    // Trust is passed on: a peer named here by a trusted sender becomes trusted
                    // itself. That is why the sender must pass may_count before the URL is even
                    // looked up.
                    if (s == nullptr || !may_count(sk, s, no, encrypted_level)) break;
                    xlog(XLOG_DEBUG2, "%s: the cluster has a peer on `%s' (field_len %ld)\n", fn,
                         url.c_str(), static_cast<long>(fl));
                    if (url == sk->url_info.url) break;
                    sk_peer_t *p = find_peer(sk, url);
                    if (p != nullptr) {
                        // Set before the sub-fields are read. add_info passes on the keys of
                        // trusted peers only, so from here on this peer's key can be told to
                        // others.
                        p->url_info.flags |= SK_FLAG_TRUSTED;
                        if (sk_peer_update_from_field(sk, p, rest, rl, true)) clear_peers_sent(sk);
                    } else {
                        clear_peers_sent(sk);
                        p = sk_peer_create(sk, url, 0);
                        if (p == nullptr) break;
                        p->url_info.flags |= SK_FLAG_TRUSTED;
                        sk_peer_update_from_field(sk, p, rest, rl, true);
                    }
                }
                break;
            }
            // A key counts only as a sub-field of ME or PEER, where it is clear whose it is. EMPTY
            // is there so that an encrypted block has some content.
            case SK_FIELD_RSA_KEY:
            case SK_FIELD_EMPTY:
                break;
            case SK_FIELD_AES_KEY: {
                if (s == nullptr) {
                    xlog(XLOG_DEBUG2, "%s: got aes key from an unknown peer\n", fn);
                    break;
                }
                std::string plain;
                // Without a private key, or when decryption fails, the flag makes sk_peer_update
                // answer with op 4 and end the contact. The rest of this level is dropped.
                if (sk->url_info.rsa_key_in == nullptr ||
                    !rsa_crypt(sk->url_info.rsa_key_in, false, fd, fl, &plain)) {
                    s->url_info.flags |= SK_FLAG_INVALID_KEY;
                    return;
                }
                // The first 16 bytes are the key. Less cannot fill it, so the old key stays in
                // place.
                if (plain.size() < 16) {
                    xlog(XLOG_WARNING, skein_msg::ONLY_GOT, fn, static_cast<int>(plain.size()), 16);
                    OPENSSL_cleanse(plain.data(), plain.size());
                    break;
                }
                memcpy(s->url_info.aes_key_bytes_in, plain.data(), 16);
                OPENSSL_cleanse(plain.data(), plain.size());
                sha256(s->url_info.aes_key_bytes_in, 16, s->url_info.aes_digest_in);
                s->url_info.flags &= ~SK_FLAG_INVALID_KEY;
                // KEY_RECEIVED asks for one acknowledgement and is cleared when that was sent.
                // HAVE_KEY_IN stays and tells that aes_digest_in belongs to a key that really
                // came.
                s->url_info.flags |= SK_FLAG_KEY_RECEIVED | SK_FLAG_HAVE_KEY_IN;
                unsigned v[4];
                hex4(s->url_info.aes_digest_in, v);
                xlog(XLOG_SKEIN | XLOG_INFO, skein_msg::WILL_USE, s->url_info.url.c_str(), v[0],
                     v[1], v[2], v[3]);
                break;
            }
            case SK_FIELD_REQUEST_NEW_AES_KEY:
                if (s == nullptr) break;
                xlog(XLOG_DEBUG2, "%s: must send a new AES key\n", fn);
                // With both flags gone the next sk_peer_update sends our AES key again and waits
                // for a new confirmation.
                s->url_info.flags &= ~(SK_FLAG_KEY_SENT | SK_FLAG_KEY_CONFIRMED);
                break;
            case SK_FIELD_SENDER_AES_DIGEST: {
                if (s == nullptr) break;
                if (fl != 32) {
                    xlog(XLOG_DEBUG2, "%s: aes digest has invalid length %ld\n", fn,
                         static_cast<long>(fl));
                    break;
                }
                // Only the sender's own incoming key, and only once one came.
                if ((s->url_info.flags & SK_FLAG_HAVE_KEY_IN) &&
                    CRYPTO_memcmp(s->url_info.aes_digest_in, fd, 32) == 0) {
                    // The peer uses the key we hold. digest_match opens ENCRYPTED_DATA for this
                    // sender at this level.
                    sk_peer_update_state(s);
                    digest_match = s;
                } else {
                    xlog(XLOG_DEBUG2, "%s: aes digest did not match any known peer\n", fn);
                    // The next sk_peer_update asks the peer for its key. Encrypted data further on
                    // could not be read without it, so this level ends here.
                    s->url_info.flags |= SK_FLAG_UNKNOWN_DIGEST;
                    return;
                }
                break;
            }
            case SK_FIELD_RECIPIENT_AES_DIGEST: {
                if (s == nullptr) break;
                if (fl != 32) {
                    xlog(XLOG_DEBUG2, "%s: aes digest has invalid length %ld\n", fn,
                         static_cast<long>(fl));
                    break;
                }
                // The peer quotes the key it holds for traffic from us. If that is ours, the key
                // is confirmed; the log line appears on the first confirmation only, while each
                // match also counts as a sign of life.
                if (CRYPTO_memcmp(s->url_info.aes_digest_out, fd, 32) == 0) {
                    unsigned v[4];
                    hex4(s->url_info.aes_digest_out, v);
                    if (!(s->url_info.flags & SK_FLAG_KEY_CONFIRMED))
                        xlog(XLOG_SKEIN | XLOG_INFO, skein_msg::CONFIRMED, s->url_info.url.c_str(),
                             v[0], v[1], v[2], v[3]);
                    s->url_info.flags |= SK_FLAG_KEY_CONFIRMED;
                    sk_peer_update_state(s);
                } else {
                    // The peer holds some other key of ours, so ours is sent again on the next
                    // pass.
                    s->url_info.flags &= ~(SK_FLAG_KEY_SENT | SK_FLAG_KEY_CONFIRMED);
                    return;
                }
                break;
            }
            case SK_FIELD_AES_INIT_VECTOR:
                if (fl == 16) memcpy(iv, fd, 16);
                break;
            case SK_FIELD_ENCRYPTED_DATA: {
                if (s == nullptr) {
                    xlog(XLOG_DEBUG2, "%s: encrypted data from unknown sender\n", fn);
                    break;
                }
                // Compared with the current sender, not just with null: another ME between the
                // digest and the data would otherwise have the data decrypted with the wrong
                // peer's key.
                if (digest_match != s) {
                    xlog(XLOG_DEBUG2,
                         "%s: encrypted data from known sender, but with unknown key\n", fn);
                    break;
                }
                if (depth + 1 >= MAX_LEVELS) break;
                std::string plain;
                if (!aes_crypt(s->url_info.aes_key_bytes_in, iv, false, fd, fl, &plain)) break;
                if (plain.size() < 4) break;
                // The plain text starts with the length of the real content, because the sender
                // fills the block with zero bytes. The size test above keeps plain.size() - 4 from
                // wrapping, and fill bytes are not parsed as fields.
                uint32_t l = get_u32(reinterpret_cast<const unsigned char *>(plain.data()));
                if (l > plain.size() - 4) {
                    xlog(XLOG_WARNING, skein_msg::NO_PLAIN, fn, static_cast<long>(fl),
                         static_cast<int>(l));
                    break;
                }
                // A sender named inside stays inside: this level's later
                // fields still refer to this level's sender.
                parse_level(sk, reinterpret_cast<const unsigned char *>(plain.data()) + 4, l, ctx,
                            depth + 1, true);
                ctx->sender = s;
                OPENSSL_cleanse(plain.data(), plain.size());
                break;
            }
            case SK_FIELD_CREDIT:
                if (s == nullptr) break;
                if (!may_count(sk, s, no, encrypted_level)) break;
                // The counters are updated under state_lock here; the resulting callbacks are only
                // added to the list for run_callbacks.
                sk_handle_field_credit(sk, s, fd, fl, &ctx->callbacks);
                break;
            default:
                xlog(XLOG_DEBUG2, skein_msg::IGNORING, fn, static_cast<int>(no), sk_field_name(no),
                     static_cast<long>(fl));
                break;
        }
    }
}

// Called without state_lock, so a callback may use functions that take it. The name in v points
// into cbs and is valid during the call only; a callback that needs it later must copy it. Without
// a callback the list is dropped.
void run_callbacks(skein_t *sk, std::vector<sk_pending_cb_t> &cbs) {
    sk_counter_cb_t cb = sk->counter_cb.load();
    if (cb == nullptr) return;
    for (auto &c : cbs) {
        sk_counter_value_t v{c.name.c_str(), c.nodeid, c.flags, c.p, c.n};
        cb(sk, &v);
    }
}

// One received frame, under state_lock; the callbacks it collected run
// once the lock is released.
void receive_locked(skein_t *sk, const unsigned char *d, size_t len, const std::string &host,
                    std::vector<sk_pending_cb_t> *cbs) {
    // An empty frame has no op byte, and d[0] would read past its end.
    if (len == 0) return;
    if (len > SK_MAX_FRAME) {
        xlog(XLOG_WARNING, skein_msg::TOO_LARGE, "sk_read_cb", static_cast<long>(len),
             static_cast<long>(SK_MAX_FRAME));
        return;
    }
    int op = d[0];
    xlog(XLOG_DEBUG2, "%s: got %ld bytes with protocol op %d\n", "sk_read_cb",
         static_cast<long>(len), op);
    if (op >= 5) {
        xlog(XLOG_WARNING, skein_msg::UNSUPPORTED_OP, "sk_read_cb", op);
        return;
    }
    level_ctx_t ctx;
    ctx.source_host = host;
    // The fields are parsed the same way for each op from 0 to 4. For op 4 this has to come first,
    // as the ME field tells which peer is speaking.
    parse_level(sk, d + 1, len - 1, &ctx, 0, false);
    if (op == 4) {
        xlog(XLOG_WARNING, skein_msg::INVALID_KEY_GOT, "sk_read_cb",
             static_cast<void *>(ctx.sender),
             ctx.sender != nullptr ? ctx.sender->url_info.url.c_str() : "unknown");
        // The peer could not use our AES key. TERMINATED stops further sending to it, and
        // sk_peer_update_state does not leave that state.
        if (ctx.sender != nullptr) set_peer_state(ctx.sender, SK_PEER_STATE_TERMINATED);
    }
    *cbs = std::move(ctx.callbacks);
}

// Runs on one of nng's threads when a receive ends. One receive is outstanding at a time and the
// next is started at the very end, so frames from the socket, with their callbacks, are handled
// one after another.
void sk_read_cb(void *arg) {
    auto *sk = static_cast<skein_t *>(arg);
    int rv = nng_aio_result(sk->read_aio);
    if (rv != 0) {
        xlog(XLOG_DEBUG2, "%s: read_aio failed with status %d\n", "sk_read_cb", rv);
        // A transient error must not leave the node deaf; a closed socket ends.
        if (rv != NNG_ECLOSED && rv != NNG_ECANCELED) nng_recv_aio(sk->socket, sk->read_aio);
        return;
    }
    // The message now belongs to us, and each path below frees it. Its body is read inside
    // receive_locked, so it is freed after that.
    nng_msg *msg = nng_aio_get_msg(sk->read_aio);
    if (msg == nullptr) {
        nng_recv_aio(sk->socket, sk->read_aio);
        return;
    }
    std::vector<sk_pending_cb_t> cbs;
    {
        std::lock_guard<std::mutex> g(sk->state_lock);
        // No new receive is started here, so the chain ends when sk_shutdown has set the state.
        if (sk->state == SK_STATE_EXIT) {
            xlog(XLOG_DEBUG2, "%s: returning, we are shutting down\n", "sk_read_cb");
            nng_msg_free(msg);
            return;
        }
        receive_locked(sk, static_cast<const unsigned char *>(nng_msg_body(msg)), nng_msg_len(msg),
                       source_host_of(msg), &cbs);
    }
    nng_msg_free(msg);
    run_callbacks(sk, cbs);
    nng_recv_aio(sk->socket, sk->read_aio);
}

// ---- sending ---------------------------------------------------------------

void add_info(skein_t *sk, std::string *m, int field, const sk_peer_info_t &info, bool with_key,
              bool own) {
    // For ourselves the field carries our public key or the statement that we have none. For
    // another peer a key is added only if that peer is trusted, and a missing one is not
    // mentioned, since we cannot speak for it.
    std::string sub;
    if (with_key) {
        const std::string &pem = info.rsa_key_public_pem;
        bool have =
            own ? sk->url_info.rsa_key_in != nullptr && !pem.empty()
                : info.rsa_key_out != nullptr && (info.flags & SK_FLAG_TRUSTED) && !pem.empty();
        if (have)
            sk_field_append(&sub, SK_FIELD_RSA_KEY, pem.data(), pem.size());
        else if (own) {
            char z = 0;
            sk_field_append(&sub, SK_FIELD_I_HAVE_NO_RSA_KEY, &z, 1);
        }
    }
    std::string d = sk_peer_field_data(info.url, info.nodeid, sub);
    sk_field_append(m, field, d.data(), d.size());
}

void add_me(skein_t *sk, std::string *m, bool with_key) {
    add_info(sk, m, SK_FIELD_ME, sk->url_info, with_key, true);
}

// Adds the peers we have heard from (GREET_BACK or ACTIVE), leaving out the receiver itself. The
// flag keeps the list to one sending until clear_peers_sent asks for it again.
void sk_peer_add_peers(skein_t *sk, sk_peer_t *peer, std::string *m) {
    if (peer->url_info.flags & SK_FLAG_PEERS_SENT) return;
    for (auto &o : sk->peers) {
        if (o.get() == peer) continue;
        int st = peer_state(o.get());
        if (st == SK_PEER_STATE_GREET_BACK || st == SK_PEER_STATE_ACTIVE)
            add_info(sk, m, SK_FIELD_PEER, o->url_info, true, false);
    }
    peer->url_info.flags |= SK_FLAG_PEERS_SENT;
}

// A ping: a message with ME, or none when it is not due; the silence check.
bool sk_peer_ping(skein_t *sk, sk_peer_t *peer, int64_t now, bool with_key, std::string *m) {
    const int64_t tick = sk->tick_us.load();
    int st = peer_state(peer);
    // Silent means more than five and a half ticks without a frame: 5.5 seconds with a tick of one
    // second. A peer that was not heard yet (0) is not judged silent.
    if (peer->last_received != 0 && st != SK_PEER_STATE_DUSKWAIT &&
        now - peer->last_received > 5 * tick + tick / 2) {
        xlog(XLOG_SKEIN | XLOG_INFO, skein_msg::SILENT, static_cast<int>(peer->url_info.nodeid),
             peer->url_info.url.c_str(), static_cast<long>((now - peer->last_received) / tick));
        set_peer_state(peer, SK_PEER_STATE_DUSKWAIT);
        return false;
    }
    // In DUSKWAIT a ping every 5 passes keeps a two-way outage from leaving
    // both sides silent for good.
    int64_t due = st == SK_PEER_STATE_DUSKWAIT ? 5 * tick : tick;
    // The tenth of a tick is slack for passes that do not come exactly one tick apart: with a
    // one-second tick a ping is due after 0.9 seconds, in DUSKWAIT after 4.9. Without it a pass
    // slightly early would skip its ping and double the gap.
    if (now - peer->last_sent < due - tick / 10) return false;
    m->clear();
    add_me(sk, m, with_key && !(peer->url_info.flags & SK_FLAG_NO_RSA_KEY));
    return true;
}

int sk_peer_sendmsg(skein_t *sk, sk_peer_t *peer, const std::string &m, int newstate, int64_t now) {
    // Noted before the result is known, so pings that cannot be sent are also spaced by the tick.
    // Offline nothing leaves, and -1 keeps state and flags as they were.
    peer->last_sent = now;
    if (sk->offline) return -1;
    nng_msg *msg = nullptr;
    int rv = nng_msg_alloc(&msg, 0);
    if (rv == 0) rv = nng_msg_append(msg, m.data(), m.size());
    // Non-blocking because the worker holds state_lock here, and waiting for a slow peer would
    // stop the receive path. On success the library owns msg; on failure it is still ours and is
    // freed below.
    if (rv == 0) rv = nng_sendmsg(peer->socket, msg, NNG_FLAG_NONBLOCK);
    xlog(XLOG_DEBUG2, skein_msg::SENDING, "sk_peer_sendmsg", static_cast<long>(m.size()),
         peer->url_info.url.c_str(), rv);
    if (rv != 0) {
        if (msg != nullptr) nng_msg_free(msg);
        return rv;
    }
    // Only after a successful send: a greeting that did not get out leaves the state alone and is
    // tried again on the next pass.
    if (newstate != peer_state(peer)) set_peer_state(peer, newstate);
    return 0;
}

// One pass for one peer, sending at most one frame. Key exchange comes first, then the encrypted
// ping with peers and credit, and otherwise the plain frames at the end. The worker calls it under
// state_lock.
void sk_peer_update(skein_t *sk, sk_peer_t *peer) {
    int st = peer_state(peer);
    auto &info = peer->url_info;
    if (st == SK_PEER_STATE_TERMINATED) return;
    const bool trusted = info.flags & SK_FLAG_TRUSTED;
    // Encrypting to the peer takes its public key, not a private key of ours. encrypted_inbound is
    // stricter for the other direction, so the two can differ.
    const bool encrypt =
        info.rsa_key_out != nullptr && trusted && !(info.flags & SK_FLAG_NO_RSA_KEY);
    int op = 0, newstate = st;
    const int64_t now = now_us();
    std::string m;
    bool have_m = false, with_me = false;
    if (encrypt) {
        // Flags to change once the frame is out. When sending fails they stay as they are, and the
        // same step is repeated on the next pass.
        int set = 0, clear = 0;
        if (!(info.flags & SK_FLAG_KEY_CONFIRMED)) {
            // While our key is unconfirmed, an unknown digest from the peer makes us send our key
            // again along with the request for the peer's.
            if (info.flags & SK_FLAG_UNKNOWN_DIGEST) info.flags &= ~SK_FLAG_KEY_SENT;
            if (!(info.flags & SK_FLAG_KEY_SENT)) {
                op = 1;
                add_me(sk, &m, true);
                with_me = true;
                std::string enc;
                if (rsa_crypt(info.rsa_key_out, true, info.aes_key_bytes_out, 16, &enc))
                    sk_field_append(&m, SK_FIELD_AES_KEY, enc.data(), enc.size());
                set = SK_FLAG_KEY_SENT;
                newstate = SK_PEER_STATE_CONTACTED;
            }
        }
        if (info.flags & SK_FLAG_KEY_RECEIVED) {
            // Replaces op 1 if our key goes out in the same frame; the fields are simply added
            // behind each other with a single ME in front.
            op = 2;
            if (!with_me) add_me(sk, &m, false);
            with_me = true;
            // Sender and recipient are seen from our side: first the key we encrypt with, then the
            // one we received. The peer finds its own key in the second and marks it confirmed.
            sk_field_append(&m, SK_FIELD_SENDER_AES_DIGEST, info.aes_digest_out, 32);
            sk_field_append(&m, SK_FIELD_RECIPIENT_AES_DIGEST, info.aes_digest_in, 32);
            clear = SK_FLAG_KEY_RECEIVED;
            newstate = SK_PEER_STATE_ACTIVE;
        }
        if (info.flags & SK_FLAG_UNKNOWN_DIGEST) {
            if (!with_me) add_me(sk, &m, false);
            with_me = true;
            sk_field_append(&m, SK_FIELD_REQUEST_NEW_AES_KEY, nullptr, 0);
            clear |= SK_FLAG_UNKNOWN_DIGEST;
        }
        // Key exchange goes ahead of normal traffic, so pings and credit wait for the next pass.
        // With INVALID_KEY set, the frame becomes an op 4 and is the last one sent to this peer.
        if (!m.empty()) {
            if (info.flags & SK_FLAG_INVALID_KEY) {
                op = 4;
                newstate = SK_PEER_STATE_TERMINATED;
            }
            m.insert(m.begin(), static_cast<char>(op));
            if (sk_peer_sendmsg(sk, peer, m, newstate, now) == 0)
                info.flags = (info.flags | set) & ~clear;
            return;
        }
        if (!(info.flags & SK_FLAG_INVALID_KEY)) {
            if (st == SK_PEER_STATE_DUSKWAIT || st == SK_PEER_STATE_BOOMERIN) {
                // DUSKWAIT pings in the clear (below); the outer frame names us.
            } else {
                std::string ping;
                // No key in ME, as the peer has ours from the key exchange. False means the ping
                // is not due or the peer just fell silent; either way nothing goes out in this
                // pass.
                if (!sk_peer_ping(sk, peer, now, false, &ping)) return;
                // The outer frame: op 3, ME, our key's digest; M is the inner.
                std::string outer;
                outer.push_back(3);
                outer += ping;
                sk_field_append(&outer, SK_FIELD_SENDER_AES_DIGEST, info.aes_digest_out, 32);
                std::string inner;
                sk_peer_add_peers(sk, peer, &inner);
                if (peer_state(peer) == SK_PEER_STATE_ACTIVE) sk_peer_add_credit(peer, sk, &inner);
                if (inner.empty()) sk_field_append(&inner, SK_FIELD_EMPTY, nullptr, 0);
                std::string block;
                put_u32(&block, static_cast<uint32_t>(inner.size()));
                block += inner;
                // Rounds up to a multiple of 16, leaving 1 to 16 zero bytes behind the content.
                // For 8 bytes of fields the block is 4 + 8 = 12 and total is 28 / 16 * 16 = 16, so
                // 4 zeros are added; the cipher's own padding then makes it 32.
                size_t total = (inner.size() + 20) / 16 * 16;
                if (block.size() < total) block.append(total - block.size(), '\0');
                unsigned char iv[16];
                // A fresh vector for each frame: the key stays the same for the peer's whole life,
                // and with a fixed vector equal contents would give equal encrypted bytes.
                RAND_bytes(iv, 16);
                std::string enc;
                if (!aes_crypt(info.aes_key_bytes_out, iv, true,
                               reinterpret_cast<const unsigned char *>(block.data()), block.size(),
                               &enc))
                    return;
                sk_field_append(&outer, SK_FIELD_AES_INIT_VECTOR, iv, 16);
                sk_field_append(&outer, SK_FIELD_ENCRYPTED_DATA, enc.data(), enc.size());
                int next = st;
                // With this frame we have greeted the peer, or answered its greeting. Other states
                // are kept.
                if (st == SK_PEER_STATE_PROSPECT) next = SK_PEER_STATE_CONTACTED;
                if (st == SK_PEER_STATE_GREET_BACK) next = SK_PEER_STATE_ACTIVE;
                sk_peer_sendmsg(sk, peer, outer, next, now);
                return;
            }
        }
    }
    // Reached with or without a key of the peer. Once the op 4 frame is out the state is
    // TERMINATED, and the check at the top stops all further passes.
    if (info.flags & SK_FLAG_INVALID_KEY) {
        op = 4;
        if (m.empty()) add_me(sk, &m, false);
        have_m = true;
        newstate = SK_PEER_STATE_TERMINATED;
    } else {
        switch (st) {
            case SK_PEER_STATE_PROSPECT:
            case SK_PEER_STATE_GREET_BACK:
                // The greeting carries our key and the known peers, but no credit: that follows
                // when the peer is ACTIVE.
                add_me(sk, &m, true);
                sk_peer_add_peers(sk, peer, &m);
                have_m = true;
                newstate =
                    st == SK_PEER_STATE_PROSPECT ? SK_PEER_STATE_CONTACTED : SK_PEER_STATE_ACTIVE;
                break;
            case SK_PEER_STATE_ACTIVE: {
                if (!sk_peer_ping(sk, peer, now, true, &m)) return;
                if (peer_state(peer) != SK_PEER_STATE_ACTIVE) return;
                sk_peer_add_peers(sk, peer, &m);
                sk_peer_add_credit(peer, sk, &m);
                have_m = true;
                break;
            }
            case SK_PEER_STATE_DUSKWAIT:
                if (!sk_peer_ping(sk, peer, now, true, &m)) return;
                have_m = true;
                break;
            // CONTACTED sends nothing in the clear: we wait for the peer's answer, which
            // sk_peer_update_state turns into ACTIVE.
            default:
                break;
        }
    }
    if (!have_m) return;
    m.insert(m.begin(), static_cast<char>(op));
    sk_peer_sendmsg(sk, peer, m, newstate, now);
}

// The node's thread: one pass over all peers per tick until sk_shutdown. It holds exit_lock for
// its whole life, so whoever gets that lock afterwards knows the loop is over.
void sk_worker(skein_t *sk) {
    xlog(XLOG_DEBUG, skein_msg::ENTER, "sk_worker");
    std::unique_lock<std::mutex> ex(sk->exit_lock);
    for (;;) {
        // Names are collected under the lock, looked up without it, and stored under it again. The
        // bare peer pointers stay valid in between because peers are not removed from the list
        // before the node is deleted, which happens after this thread was joined.
        std::vector<std::pair<sk_peer_t *, std::string>> names;
        {
            std::lock_guard<std::mutex> g(sk->state_lock);
            for (auto &p : sk->peers)
                if (!p->resolved) {
                    std::string host;
                    url_host(p->url_info.url, &host);
                    names.emplace_back(p.get(), host);
                }
        }
        for (auto &[p, host] : names) {
            std::vector<std::string> hosts = resolve_host(host);
            std::lock_guard<std::mutex> g(sk->state_lock);
            p->hosts = std::move(hosts);
            // A failed lookup leaves the peer unresolved, so it is tried again on the next pass.
            p->resolved = !p->hosts.empty();
        }
        {
            std::lock_guard<std::mutex> g(sk->state_lock);
            if (sk->state == SK_STATE_EXIT) break;
            sk->tick_no++;
            for (size_t i = 0; i < sk->peers.size(); i++) sk_peer_update(sk, sk->peers[i].get());
        }
        std::unique_lock<std::mutex> w(sk->wake_lock);
        // tick_us is read anew for each wait, so a change takes effect from the next one. The
        // predicate ends the wait at once if stopping was set before it began.
        sk->wake.wait_for(w, std::chrono::microseconds(sk->tick_us.load()),
                          [sk] { return sk->stopping.load(); });
        if (sk->stopping.load()) break;
    }
    xlog(XLOG_DEBUG, skein_msg::LEAVING, "sk_worker");
}

// Takes over the private key and derives the public PEM text that ME fields carry. False leaves
// the node without a key; sk_init then goes on with a warning.
bool load_private(skein_t *sk, const std::string &file) {
    std::string pem;
    if (!read_file(file, &pem)) return false;
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY *k =
        bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // Done before the result is looked at, so the key's text is wiped from this buffer on failure
    // too.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (k == nullptr || !EVP_PKEY_is_a(k, "RSA")) {
        EVP_PKEY_free(k);
        xlog(XLOG_WARNING, skein_msg::NO_PRIVATE, "sk_init");
        log_ssl("sk_init");
        return false;
    }
    sk->url_info.rsa_key_in = k;
    sk->url_info.rsa_key_public_pem = public_pem_of(k);
    sk->url_info.flags |= SK_FLAG_TRUSTED;
    return true;
}

}  // namespace

// Destroying the peers closes their sockets, each within the close limit. The worker must have
// been joined before, since destroying a joinable std::thread ends the process.
skein_t::~skein_t() = default;

// Starts a node that sk_shutdown must end. The address in cfg is both the name by which peers know
// us and, unless listen_address gives another, the place to listen. Null is returned for a missing
// cfg, node id 0, a bad address or a failing socket step.
skein_t *sk_init(const char *cfg, nodeid_t nodeid, const char *listen_address) {
    if (cfg == nullptr || nodeid == 0) return nullptr;
    const char *fn = "sk_init";
    xlog(XLOG_DEBUG, skein_msg::USING_CONFIG, fn, cfg);
    std::string address, rsa;
    sk_parse_config(cfg, nullptr, &address, &rsa);
    extern char *vorndir;
    if (!rsa.empty() && rsa[0] != '/' && vorndir != nullptr && *vorndir != '\0')
        rsa = std::string(vorndir) + "/" + rsa;
    if (address.empty()) return nullptr;
    auto sk = std::make_unique<skein_t>();
    sk->tick_us = default_tick_us.load();
    sk->url_info.url = "tcp://" + address;
    sk->url_info.nodeid = nodeid;
    bool keyed = !rsa.empty() && load_private(sk.get(), rsa);
    std::string listen = address;
    if (listen_address != nullptr && *listen_address != '\0') {
        std::string la, unused;
        sk_parse_config(listen_address, nullptr, &la, &unused);
        // A listen_address that does not parse falls back to the address in cfg.
        if (!la.empty()) listen = la;
    }
    std::string lurl = "tcp://" + listen;
    xlog(XLOG_DEBUG2, skein_msg::LISTEN_ON, fn, lurl.c_str());
    int rv = nng_pull0_open(&sk->socket);
    if (rv != 0) {
        xlog(XLOG_ERROR, skein_msg::FUNC_FAILED, fn, "nng_pull0_open", rv);
        return nullptr;
    }
    sk->open = true;
    // Whole frames up to the limit; one byte more lets a larger one be seen
    // and dropped with a warning (the library drops anything beyond).
    nng_socket_set_size(sk->socket, NNG_OPT_RECVMAXSZ, SK_MAX_FRAME + 1);
    // The callback gets a bare pointer to the node, so the node must outlive the aio; sk_shutdown
    // stops the aio before it deletes the node.
    rv = nng_aio_alloc(&sk->read_aio, sk_read_cb, sk.get());
    if (rv != 0) {
        xlog(XLOG_ERROR, skein_msg::FUNC_FAILED, fn, "nng_aio_alloc read_aio", rv);
        return nullptr;
    }
    rv = nng_listen(sk->socket, lurl.c_str(), nullptr, 0);
    if (rv != 0) {
        xlog(XLOG_ERROR, skein_msg::FUNC_FAILED, fn, "nng_listen", rv);
        return nullptr;
    }
    if (!keyed) xlog(XLOG_WARNING, skein_msg::UNKEYED, fn);
    // Started after the last step that can fail, so the early returns above do not destroy a
    // running thread. The first receive below sets off the chain that sk_read_cb keeps going.
    sk->loop_thread = std::thread(sk_worker, sk.get());
    nng_recv_aio(sk->socket, sk->read_aio);
    xlog(XLOG_SKEIN | XLOG_INFO, skein_msg::LISTENING, sk->url_info.url.c_str(),
         keyed ? ", using private RSA key from " : "", keyed ? rsa.c_str() : "");
    return sk.release();
}

// A node without socket and thread: frames come in through sk_receive_frame, and sk_peer_sendmsg
// sends nothing.
skein_t *sk_init_offline(nodeid_t nodeid, const char *address) {
    if (nodeid == 0 || address == nullptr) return nullptr;
    std::string a, rsa;
    sk_parse_config(address, nullptr, &a, &rsa);
    if (a.empty()) return nullptr;
    auto sk = std::make_unique<skein_t>();
    sk->offline = true;
    sk->url_info.url = "tcp://" + a;
    sk->url_info.nodeid = nodeid;
    return sk.release();
}

// Makes a configured peer known and trusted; the first greeting is left to the worker. A second
// call for the same address updates the existing peer. Returns 0 once the peer is listed, whether
// or not it can be reached.
int sk_contact(skein_t *sk, const char *cfg) {
    if (sk == nullptr || cfg == nullptr) return -1;
    std::string address, rsa;
    sk_parse_config(cfg, nullptr, &address, &rsa);
    extern char *vorndir;
    if (!rsa.empty() && rsa[0] != '/' && vorndir != nullptr && *vorndir != '\0')
        rsa = std::string(vorndir) + "/" + rsa;
    if (address.empty()) return -1;
    std::string pem;
    // Read before state_lock is taken, so a slow disk does not hold up the receive path.
    bool keyed = !rsa.empty() && read_file(rsa, &pem);
    std::lock_guard<std::mutex> g(sk->state_lock);
    std::string url = "tcp://" + address;
    sk_peer_t *p = find_peer(sk, url);
    if (p == nullptr) p = sk_peer_create(sk, url, 0);
    if (p == nullptr) return -1;
    // A peer whose key cannot be read or parsed is still contacted, just without it.
    // KEY_CONFIGURED pins the key against later ones from the network.
    if (keyed && set_peer_public_key(p, pem))
        p->url_info.flags |= SK_FLAG_KEY_CONFIGURED;
    else
        keyed = false;
    p->url_info.flags |= SK_FLAG_TRUSTED;
    // Looked up at once, while state_lock is held, so that the peer's first frames can be matched
    // to its address. If it fails, sk_worker tries again.
    if (!p->resolved) {
        std::string host;
        url_host(url, &host);
        p->hosts = resolve_host(host);
        p->resolved = !p->hosts.empty();
    }
    xlog(XLOG_SKEIN | XLOG_INFO, skein_msg::CONTACTING, url.c_str(),
         keyed ? ", using public RSA key from " : "", keyed ? rsa.c_str() : "");
    return 0;
}

// The order matters: mark the node as ending, wake and join the worker, stop the receive, close
// the socket, and only then free what the callbacks use. The caller's pointer is cleared first, so
// a second call does nothing.
void sk_shutdown(skein_t **skp) {
    if (skp == nullptr || *skp == nullptr) return;
    skein_t *sk = *skp;
    *skp = nullptr;
    xlog(XLOG_DEBUG2, skein_msg::ENTER, "sk_shutdown");
    {
        std::lock_guard<std::mutex> g(sk->state_lock);
        sk->state = SK_STATE_EXIT;
    }
    {
        std::lock_guard<std::mutex> w(sk->wake_lock);
        // Set under wake_lock, which the worker holds while it tests the flag, so the notification
        // cannot get lost just before it sleeps for a full tick.
        sk->stopping = true;
    }
    sk->wake.notify_all();
    if (sk->loop_thread.joinable()) sk->loop_thread.join();
    { std::lock_guard<std::mutex> e(sk->exit_lock); }
    // Waits for a running sk_read_cb to end and lets no further receive start. For that reason a
    // counter callback run by sk_read_cb must not call sk_shutdown: it would wait for itself.
    if (sk->read_aio != nullptr) nng_aio_stop(sk->read_aio);
    if (sk->open) close_socket(sk->socket, sk->url_info.url);
    sk->open = false;
    // Stopped above: no callback of it runs any more, even if the close
    // was left unfinished.
    if (sk->read_aio != nullptr) nng_aio_free(sk->read_aio);
    sk->read_aio = nullptr;
    // nng_fini is left to the end of the process: other nng users may live on.
    delete sk;
}

// Counts this node plus its ACTIVE peers, so a node with two of them reports 3. A peer in DUSKWAIT
// does not count. Null gives 0.
long sk_cluster_size(skein_t *sk) {
    if (sk == nullptr) return 0;
    std::lock_guard<std::mutex> g(sk->state_lock);
    long n = 1;
    for (auto &p : sk->peers)
        if (peer_state(p.get()) == SK_PEER_STATE_ACTIVE) n++;
    xlog(XLOG_DEBUG2, "%s: currently %ld\n", "sk_cluster_size", n);
    return n;
}

// Returns copies made under the lock, so the caller can use them at leisure while the peers
// change.
std::vector<sk_peer_status_t> sk_peer_status(skein_t *sk) {
    std::vector<sk_peer_status_t> out;
    if (sk == nullptr) return out;
    std::lock_guard<std::mutex> g(sk->state_lock);
    const int64_t now = now_us();
    for (auto &p : sk->peers) {
        sk_peer_status_t s;
        s.url = p->url_info.url;
        s.nodeid = p->url_info.nodeid;
        s.state = peer_state(p.get());
        s.flags = p->url_info.flags;
        // Whole seconds since the last frame, or -1 for a peer that was not heard yet.
        s.since_received = p->last_received != 0 ? (now - p->last_received) / 1000000 : -1;
        const bool key = p->url_info.rsa_key_out != nullptr;
        // "RSA/AES" needs the peer's public key and its confirmation of our AES key, "RSA/-" is a
        // key without confirmation, and "-" is no key.
        s.mode = key && (p->url_info.flags & SK_FLAG_KEY_CONFIRMED) ? "RSA/AES"
                 : key                                              ? "RSA/-"
                                                                    : "-";
        out.push_back(s);
    }
    return out;
}

void sk_generate_qsp(skein_t *sk, qsp_oh_t *info) {
    if (sk == nullptr || info == nullptr) return;
    // Works on a snapshot, so state_lock is not held while the options are added. The order is the
    // format: first our own address and id, then the number of peers, then one group per peer that
    // starts with its id.
    std::vector<sk_peer_status_t> st = sk_peer_status(sk);
    qsp_option_add(info, QSP_KW_ADDRESS, sk->url_info.url.c_str());
    qsp_option_addint(info, QSP_KW_ID, static_cast<int>(sk->url_info.nodeid));
    qsp_option_addint(info, QSP_KW_INSTANCES, static_cast<int>(st.size()));
    for (auto &s : st) {
        qsp_option_addint(info, QSP_KW_ID, static_cast<int>(s.nodeid));
        qsp_option_add(info, QSP_KW_ADDRESS, s.url.c_str());
        qsp_option_add(info, QSP_KW_STATE, sk_peer_state_name(s.state));
        if (s.since_received >= 0) qsp_option_addint(info, 225, static_cast<int>(s.since_received));
        qsp_option_add(info, QSP_KW_MODE, s.mode.c_str());
    }
}

// No lock is needed here or in sk_url: our own id and URL are set while the node is created and
// not changed afterwards.
nodeid_t sk_nodeid(skein_t *sk) {
    return sk != nullptr ? sk->url_info.nodeid : 0;
}

std::string sk_url(skein_t *sk) {
    return sk != nullptr ? sk->url_info.url : "";
}

// Without a node this sets the default for nodes sk_init creates later. Values of 0 or less are
// ignored, since sk_peer_ping divides by the tick.
void sk_set_tick_us(skein_t *sk, int64_t us) {
    if (us <= 0) return;
    if (sk != nullptr)
        sk->tick_us = us;
    else
        default_tick_us = us;
}

// Handles a frame as sk_read_cb does, but with data and source address handed in by the caller,
// who keeps ownership of the data. A null source_host becomes "", which does not match an address
// of a trusted peer.
void sk_receive_frame(skein_t *sk, const void *data, size_t len, const char *source_host) {
    if (sk == nullptr) return;
    std::vector<sk_pending_cb_t> cbs;
    {
        std::lock_guard<std::mutex> g(sk->state_lock);
        if (sk->state == SK_STATE_EXIT) return;
        receive_locked(sk, static_cast<const unsigned char *>(data), len,
                       source_host != nullptr ? source_host : "", &cbs);
    }
    run_callbacks(sk, cbs);
}
