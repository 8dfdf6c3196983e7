// ssl: TLS for connector sessions, a thin layer over OpenSSL 3.
//
// One sslinfo_t (TLS context) per connector, shared by all its instances;
// one session (OpenSSL SSL) per connection, started on an already connected
// descriptor in either role. Reads and writes follow the error conventions
// of the connection handle (io.h): -1 with errno EAGAIN asks the caller to
// wait and retry, any other result of 0 or below ends the session.
//
// The library forbids using one session from two threads at once, yet a
// connection has a reading and a writing thread: every session call here
// (read, write, pending, peer certificate) runs under the session's own
// lock, which is never held while waiting on the socket.
//
// Outgoing sessions always verify the server: its chain against the
// connector's trusted-certificate file when one is set, else against the
// system's CA store, and its name against the host that was connected to.
// An outgoing session without a host name could check the chain only, which
// any holder of a certificate from a trusted CA passes; it is refused unless
// the context explicitly allows it (`allow_no_host`). Incoming sessions of a
// context with a trusted-certificate file require a client certificate that
// verifies against that file.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

struct vbuf_t;
struct mutex_t;

// Stop test handed to the long waits of connect and handshake: answers
// non-zero when the caller wants the operation abandoned (a stopping
// instance). Asked at least once a second while waiting.
typedef int (*vorn_stopfunc_t)(void *arg);

// Protocol version numbers of ssl_version_by_name (the TLS library's own).
constexpr int VORN_SSL3_VERSION = 0x300;
constexpr int VORN_TLS1_VERSION = 0x301;
constexpr int VORN_TLS1_1_VERSION = 0x302;
constexpr int VORN_TLS1_2_VERSION = 0x303;
constexpr int VORN_TLS1_3_VERSION = 0x304;

// Rounds of one second a handshake may take before it is given up.
constexpr int SSL_HANDSHAKE_ROUNDS = 10;

// Length of the text ssl_get_peer_cert writes: 40 hex digits and a NUL.
constexpr int SSL_PEER_CERT_SIZE = 41;

// Log texts.
#define SSL_MSG_INIT_ENTER "%s: enter for keyfile `%s' and min proto %d\n"
#define SSL_MSG_CTX_FAILED "%s: SSL CTX failed\n"
#define SSL_MSG_READ_CERT_FAILED "%s: Read cert failed %s\n"
#define SSL_MSG_NO_PRIVATE_KEY                                                             \
    "%s: Could not read the private key from file `%s'. Is the `RSA PRIVATE KEY' section " \
    "missing?\n"
#define SSL_MSG_INVALID_PRIVATE_KEY "%s: Private key in file `%s' is invalid.\n"
#define SSL_MSG_LOAD_BUNDLE "%s: load root bundle from `%s'\n"
#define SSL_MSG_RELOADING "%s: SSL_CTX_load_verify_locations reloading `%s'\n"
#define SSL_MSG_RELOAD_FAILED "%s: SSL_CTX_load_verify_locations `%s' failed\n"
#define SSL_MSG_NO_DEFAULT_STORE "%s: the system's trusted certificates could not be loaded\n"
#define SSL_MSG_VERIFY_ERROR "%s: verify error:num=%d:%s:depth=%d:%s\n"
#define SSL_MSG_SEED_ENTER "%s: enter\n"
#define SSL_MSG_NO_ENTROPY "%s: Entropy is missing...\n"
#define SSL_MSG_NEW_ENTER "%s: enter sslinfo at %p fd %d for host `%s'\n"
#define SSL_MSG_NULL_CTX "%s: null ctx gives null ssl\n"
#define SSL_MSG_SNI_FAILED "%s: SSL_set_tlsext_host_name with host `%s' returned %d\n"
#define SSL_MSG_HOST_CHECK_FAILED "%s: cannot set host `%s' for certificate verification\n"
#define SSL_MSG_CONNECT_RETURNED "%s: SSL_connect returned %d\n"
#define SSL_MSG_ACCEPT_RETURNED "%s: SSL_accept returned %d\n"
#define SSL_MSG_FCNTL_FAILED "%s: fcntl on fd %d failed, errno=%d\n"
#define SSL_MSG_STOPPED "%s: handshake on fd %d abandoned on request\n"
#define SSL_MSG_VERIFY_FAILED "%s: certificate of peer `%s' on fd %d not accepted: %s\n"
#define SSL_MSG_ERROR_STACK "%s: %s\n"
#define SSL_MSG_GET_ERROR "%s: SSL_get_error(%d) returned %d\n"
#define SSL_MSG_ZERO_RETURN "%s: rc == SSL_ERROR_ZERO_RETURN, nothing more to report\n"
#define SSL_MSG_IGNORE_SYSCALL "%s: ignoring SSL_ERROR_SYSCALL\n"
#define SSL_MSG_RANDOM_FAILED "%s: the random generator failed\n"
#define SSL_MSG_NO_HOST "%s: outgoing TLS on fd %d without a host name to verify refused\n"

// A connector's TLS context. Shared by the connector's instances; ssl_new
// may reload the trusted certificates on any of their threads, and current
// only moves forward. A reload builds a new store from the file and swaps it
// in whole (a certificate removed from the file is no longer trusted);
// sessions keep the store they started with.
struct sslinfo_t {
    SSL_CTX *sslctx;  // owned; certificate, key and trusted certificates
    int min_proto;    // lowest protocol version of new sessions, 0 = library default
    time_t current;   // modification time of caname when it was last loaded
    char *caname;     // owned; full path of the trusted-certificate file, or null
    // Outgoing sessions without a host name are allowed and check the
    // server's chain only. Off unless the connector asks for it.
    int allow_no_host;
    mutex_t *store_lock;  // owned; guards castore
    X509_STORE *castore;  // one reference owned; trusted certificates of caname, or null
};
typedef sslinfo_t _sslinfo_t;

extern "C" {

// "SSL3" 0x300, "TLS"/"TLS1" 0x301, "TLS1_1" 0x302, "TLS1_2" 0x303,
// "TLS1_3" 0x304 (exact case); null or any other name gives 0.
int ssl_version_by_name(const char *name);

// Builds a context: key file (PEM with certificate chain and private key;
// relative names are taken below VORNDIR; null for a client without own
// certificate), its password or null, trusted-certificate file or null,
// minimum protocol version or 0. Null on any error (logged).
sslinfo_t *ssl_init(const char *keyfile, const char *password, const char *cafile,
                    int ssl_min_proto);
// Loads key, certificate and trusted certificates into sslinfo's context.
// 0 or -1.
int ssl_use_keyfile(sslinfo_t *sslinfo, const char *keyfile, const char *password,
                    const char *cafile);
sslinfo_t *sslinfo_create(void);
void sslinfo_free(sslinfo_t *tls);
// Loads the library's algorithms and error strings once; later calls do nothing.
void ssl_init_lib(void);

// Reloads the trusted-certificate file when it changed since it was loaded:
// a new store from the file replaces the old one, which stays when the file
// cannot be loaded.
void ssl_reload_cafile(sslinfo_t *sslinfo);

// Starts a session on the connected descriptor fd: as client when
// is_outgoing (host, when given, is sent as server name and must match the
// server's certificate; without a host the session is refused unless
// sslinfo->allow_no_host), as server otherwise. The handshake runs
// non-blocking for at most SSL_HANDSHAKE_ROUNDS seconds and asks stopfunc
// (may be null) after every quiet second. On success ssl_version (may be
// null) receives "<protocol>: <cipher>". Null when no session was set up.
SSL *ssl_new(sslinfo_t *sslinfo, int fd, int is_outgoing, const char *host, vbuf_t *ssl_version,
             vorn_stopfunc_t stopfunc, void *stop_arg);
void ssl_destroy(SSL *session);
// Decrypted bytes waiting to be read.
int ssl_pending(SSL *session);
// Bytes read; -1 with errno EAGAIN when the caller should wait and retry;
// 0 when the peer closed TLS; any other negative result ends the session.
int ssl_read(SSL *session, void *buf, int size);
// Bytes written (a part of size is possible); -1 with errno EAGAIN when the
// socket cannot take more now; other results of 0 or below end the session.
int ssl_write(SSL *session, const void *buf, int size);
// ssl_write that also tells which way to wait after EAGAIN: *want_read (may
// be null) is 1 when the library waits for the peer's data (a renegotiation),
// 0 when it waits for room in the socket.
int ssl_write2(SSL *session, const void *buf, int size, int *want_read);
// 1 and the SHA-1 fingerprint of the peer's certificate as 40 upper-case hex
// digits (cert must hold SSL_PEER_CERT_SIZE bytes), or 0 when the peer
// presented no certificate (cert untouched).
int ssl_get_peer_cert(SSL *ssl, char *cert);

// 8 random bytes of the library's generator. There is no fallback to a
// weaker source: a generator that keeps failing is logged as CRITICAL and
// ends the process, since nothing secure can be done without it.
uint64_t ssl_random(void);
// Fills size bytes from the library's generator: the library's result, 1 on
// success, 0 or -1 when it failed (logged; the bytes must not be used).
int ssl_random_bytes(void *ptr, size_t size);
// SHA-256 of the bytes into digest (32 bytes): 0, or -1.
int ssl_sha256_digest(const void *bytes, size_t nbytes, unsigned char *digest);

// Logs the class of a failed TLS call and the library's queued errors
// (through the repeated-message summaries).
void ssl_log_error(const char *func, SSL *ssl, int ret);
// Logs and clears every error queued by the library, at ERROR.
void ssl_log_error_stack(const char *func);

}  // extern "C"
