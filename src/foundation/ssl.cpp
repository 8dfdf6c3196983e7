// TLS contexts and sessions over OpenSSL 3.
#include "foundation/ssl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/deadline.h"
#include "foundation/io.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/logsummary.h"
#include "foundation/procutil.h"
#include "foundation/timeutil.h"
#include "foundation/vbuftype.h"

namespace {

std::once_flag ssl_lib_once;

// Each session carries its lock as extra data; the library frees it with
// the session.
void session_lock_free(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) {
    delete static_cast<std::mutex *>(ptr);
}

int session_lock_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, session_lock_free);
    return index;
}

// Holds a session's lock (if it has one) for one call into the library.
class SessionGuard {
public:
    explicit SessionGuard(SSL *session)
        : m_(static_cast<std::mutex *>(SSL_get_ex_data(session, session_lock_index()))) {
        if (m_) m_->lock();
    }
    ~SessionGuard() { unlock(); }
    void unlock() {
        if (m_) m_->unlock();
        m_ = nullptr;
    }
    SessionGuard(const SessionGuard &) = delete;
    SessionGuard &operator=(const SessionGuard &) = delete;

private:
    std::mutex *m_;
};

// A store with the certificates of path only; null when it cannot be read.
X509_STORE *ca_store_load(const char *path) {
    X509_STORE *store = X509_STORE_new();
    if (!store) return nullptr;
    if (X509_STORE_load_file(store, path) != 1) {
        X509_STORE_free(store);
        return nullptr;
    }
    // The library fills each certificate's decoded extensions on first use,
    // under the certificate's lock but read without it; filled here, before
    // the store is shared, sessions verifying at once only read them.
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); i++) {
        X509 *cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (cert != nullptr) X509_check_purpose(cert, -1, 0);
    }
    return store;
}

// Puts a new trusted-certificate store in place; the old one lives on in
// the sessions that use it.
void ca_store_swap(sslinfo_t *sslinfo, X509_STORE *store) {
    mutex_lock(sslinfo->store_lock);
    X509_STORE *old = sslinfo->castore;
    sslinfo->castore = store;
    mutex_unlock(sslinfo->store_lock);
    X509_STORE_free(old);
}

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

// A relative file name is taken below the configuration directory.
std::string ssl_path(const char *name) {
    if (name[0] == '/') return name;
    CString dir(vorndir_init());
    std::string path = dir ? dir.get() : PROCUTIL_DEFAULT_VORNDIR;
    path += '/';
    path += name;
    return path;
}

// The pass phrase registered as callback data is only valid while the key
// is being loaded; ssl_use_keyfile clears it right after.
int ssl_pempasswdcb(char *buf, int size, int rwflag, void *userdata) {
    (void)rwflag;
    const char *password = static_cast<const char *>(userdata);
    if (!password || size <= 0) return 0;
    int len = (int)strnlen(password, (size_t)size - 1);
    memcpy(buf, password, (size_t)len);
    buf[len] = '\0';
    return len;
}

int verify_cb(int preverify_ok, X509_STORE_CTX *ctx) {
    if (!preverify_ok) {
        char subject[256] = "";
        X509 *cert = X509_STORE_CTX_get_current_cert(ctx);
        if (cert) X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
        int err = X509_STORE_CTX_get_error(ctx);
        xlog(XLOG_DEBUG2, SSL_MSG_VERIFY_ERROR, __func__, err, X509_verify_cert_error_string(err),
             X509_STORE_CTX_get_error_depth(ctx), subject);
    }
    return preverify_ok;
}

// The library seeds itself from the operating system; this only makes sure
// it did, and never mixes in guessable data.
void ssl_seed(void) {
    if (RAND_status() == 1) return;
    xlog(XLOG_DEBUG, SSL_MSG_SEED_ENTER, __func__);
    RAND_poll();
}

bool is_ip_literal(const char *host) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

bool stop_requested(vorn_stopfunc_t stopfunc, void *stop_arg) {
    return stopfunc && stopfunc(stop_arg) != 0;
}

// Runs the handshake without blocking: every wait lasts at most one second,
// after which the stop test is asked; the whole handshake is bounded by
// SSL_HANDSHAKE_ROUNDS seconds. *quiet is set when an incoming peer never
// sent a byte (a probe or idle connect, not worth an error line).
int ssl_handshake(SSL *ssl, int fd, int is_outgoing, vorn_stopfunc_t stopfunc, void *stop_arg,
                  bool *quiet, bool *stopped) {
    deadline_t deadline;
    deadline_init(SSL_HANDSHAKE_ROUNDS * 10, &deadline);
    bool got_data = is_outgoing != 0;
    bool call = is_outgoing != 0;  // the client speaks first
    int ret = -1;
    int err = SSL_ERROR_WANT_READ;
    *quiet = false;
    *stopped = false;
    for (;;) {
        if (call) {
            ERR_clear_error();
            ret = SSL_do_handshake(ssl);
            xlog(XLOG_DEBUG2, is_outgoing ? SSL_MSG_CONNECT_RETURNED : SSL_MSG_ACCEPT_RETURNED,
                 "ssl_new", ret);
            if (ret == 1) return 1;
            err = SSL_get_error(ssl, ret);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                return ret < 0 ? ret : -1;
        }
        struct timeval left;
        if (deadline_remains(&deadline, &left) < 0) break;
        int usecs = left.tv_sec >= 1 ? 0 : (int)left.tv_usec;
        int rc = io_poll(fd, err == SSL_ERROR_WANT_WRITE, left.tv_sec >= 1 ? 1 : 0, usecs);
        if (rc < 0) {
            // A peer that went away before saying anything is a probe.
            if (!got_data) *quiet = true;
            return -1;
        }
        if (rc > 0) {
            // A peer that connects and hangs up without a byte (a probe) is
            // as quiet as one that never sends.
            if (!got_data) {
                char c;
                if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
                    *quiet = true;
                    return -1;
                }
            }
            got_data = true;
            call = true;
            continue;
        }
        call = false;
        if (stop_requested(stopfunc, stop_arg)) {
            *stopped = true;
            if (!got_data) *quiet = true;
            return -1;
        }
    }
    if (!got_data) *quiet = true;
    return -1;
}

}  // namespace

extern "C" {

int ssl_version_by_name(const char *name) {
    static const struct {
        const char *name;
        int version;
    } versions[] = {
        {"SSL3", VORN_SSL3_VERSION},     {"TLS", VORN_TLS1_VERSION},
        {"TLS1", VORN_TLS1_VERSION},     {"TLS1_1", VORN_TLS1_1_VERSION},
        {"TLS1_2", VORN_TLS1_2_VERSION}, {"TLS1_3", VORN_TLS1_3_VERSION},
    };
    if (!name) return 0;
    for (const auto &v : versions)
        if (strcmp(name, v.name) == 0) return v.version;
    return 0;
}

void ssl_init_lib(void) {
    std::call_once(ssl_lib_once, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                                OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                            nullptr);
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    });
}

sslinfo_t *sslinfo_create(void) {
    auto *tls = static_cast<sslinfo_t *>(calloc(1, sizeof(sslinfo_t)));
    if (tls) tls->store_lock = mutex_create();
    return tls;
}

void sslinfo_free(sslinfo_t *tls) {
    if (!tls) return;
    X509_STORE_free(tls->castore);
    mutex_destroy(tls->store_lock);
    free(tls->caname);
    SSL_CTX_free(tls->sslctx);
    free(tls);
}

void ssl_log_error_stack(const char *func) {
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        xlog(XLOG_ERROR, SSL_MSG_ERROR_STACK, func, text);
    }
}

void ssl_log_error(const char *func, SSL *ssl, int ret) {
    int saved_errno = errno;
    // The callers read errno after logging (the cause of a failed read).
    struct restore_errno {
        int value;
        ~restore_errno() { errno = value; }
    } restore{saved_errno};
    int err = ssl ? SSL_get_error(ssl, ret) : SSL_ERROR_SSL;
    xlog(XLOG_DEBUG2, SSL_MSG_GET_ERROR, func, ret, err);
    if (ret == 0 && err == SSL_ERROR_ZERO_RETURN) {
        xlog(XLOG_DEBUG2, SSL_MSG_ZERO_RETURN, func);
        return;
    }
    auto entry = [&](const char *text) {
        std::string line = std::string(func ? func : "") + ": rc=" + std::to_string(err) +
                           " ret=" + std::to_string(ret);
        if (saved_errno > 0) line += " errno=" + std::to_string(saved_errno);
        if (text) line += std::string(" error=") + text;
        periodic_entry_text(nullptr, XLOG_GENERAL + XLOG_WARNING, line.c_str());
    };
    bool any = false;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        entry(text);
        any = true;
    }
    if (ret == 0 && err == SSL_ERROR_SYSCALL) {
        xlog(XLOG_DEBUG2, SSL_MSG_IGNORE_SYSCALL, func);
        return;
    }
    if (!any) entry(nullptr);
}

int ssl_use_keyfile(sslinfo_t *sslinfo, const char *keyfile, const char *password,
                    const char *cafile) {
    if (!sslinfo || !sslinfo->sslctx) return -1;
    SSL_CTX *ctx = sslinfo->sslctx;
    if (keyfile && *keyfile) {
        std::string path = ssl_path(keyfile);
        if (SSL_CTX_use_certificate_chain_file(ctx, path.c_str()) != 1) {
            xlog(XLOG_ERROR, SSL_MSG_READ_CERT_FAILED, __func__, path.c_str());
            ssl_log_error_stack(__func__);
            return -1;
        }
        // Always our callback: without a password an encrypted key fails
        // instead of prompting on whatever terminal the process has.
        SSL_CTX_set_default_passwd_cb(ctx, ssl_pempasswdcb);
        SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char *>(password));
        int rc = SSL_CTX_use_PrivateKey_file(ctx, path.c_str(), SSL_FILETYPE_PEM);
        // The caller's password must not be reachable from the shared context
        // once the key is loaded.
        SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
        if (rc != 1) {
            xlog(XLOG_ERROR, SSL_MSG_NO_PRIVATE_KEY, __func__, path.c_str());
            ssl_log_error_stack(__func__);
            return -1;
        }
        if (SSL_CTX_check_private_key(ctx) != 1) {
            xlog(XLOG_ERROR, SSL_MSG_INVALID_PRIVATE_KEY, __func__, path.c_str());
            ssl_log_error_stack(__func__);
            return -1;
        }
    }
    // The trusted certificates matter without own key file too: an outgoing
    // connector verifies its servers against them.
    if (cafile && *cafile) {
        std::string path = ssl_path(cafile);
        xlog(XLOG_DEBUG2, SSL_MSG_LOAD_BUNDLE, __func__, path.c_str());
        struct stat st;
        X509_STORE *store = stat(path.c_str(), &st) == 0 ? ca_store_load(path.c_str()) : nullptr;
        if (!store) {
            xlog(XLOG_ERROR, SSL_MSG_RELOAD_FAILED, __func__, path.c_str());
            ssl_log_error_stack(__func__);
            return -1;
        }
        // The context's own store serves what the library verifies without
        // a session (none today); sessions get the current one in ssl_new.
        SSL_CTX_set1_cert_store(ctx, store);
        ca_store_swap(sslinfo, store);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_cb);
        sslinfo->current = st.st_mtime;
        free(sslinfo->caname);
        sslinfo->caname = strdup(path.c_str());
    }
    return 0;
}

sslinfo_t *ssl_init(const char *keyfile, const char *password, const char *cafile,
                    int ssl_min_proto) {
    xlog(XLOG_DEBUG, SSL_MSG_INIT_ENTER, __func__, keyfile ? keyfile : "", ssl_min_proto);
    ssl_init_lib();
    sslinfo_t *tls = sslinfo_create();
    tls->sslctx = SSL_CTX_new(TLS_method());
    if (!tls->sslctx) {
        xlog(XLOG_DEBUG, SSL_MSG_CTX_FAILED, __func__);
        ssl_log_error_stack(__func__);
        sslinfo_free(tls);
        return nullptr;
    }
    tls->min_proto = ssl_min_proto;
    // Writes behave like plain socket writes: a part may be taken, and the
    // retry after a full socket may come from a moved buffer.
    SSL_CTX_set_mode(tls->sslctx, SSL_MODE_ENABLE_PARTIAL_WRITE |
                                      SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY);
    // Many peers drop the connection without a closing alert; that is the
    // end of the stream, not an error.
    SSL_CTX_set_options(tls->sslctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (ssl_use_keyfile(tls, keyfile, password, cafile) != 0) {
        sslinfo_free(tls);
        return nullptr;
    }
    // Without a trusted-certificate file outgoing sessions verify against the
    // system's CA store.
    if (!tls->caname && SSL_CTX_set_default_verify_paths(tls->sslctx) != 1) {
        xlog(XLOG_WARNING, SSL_MSG_NO_DEFAULT_STORE, __func__);
        ssl_log_error_stack(__func__);
    }
    return tls;
}

void ssl_reload_cafile(sslinfo_t *sslinfo) {
    if (!sslinfo || !sslinfo->sslctx || !sslinfo->caname) return;
    struct stat st;
    if (stat(sslinfo->caname, &st) != 0) return;
    time_t current = __atomic_load_n(&sslinfo->current, __ATOMIC_ACQUIRE);
    if (st.st_mtime <= current) return;
    xlog(XLOG_DEBUG, SSL_MSG_RELOADING, __func__, sslinfo->caname);
    // A fresh store, so that certificates gone from the file are no longer
    // trusted; a file that cannot be loaded leaves the old store in place.
    X509_STORE *store = ca_store_load(sslinfo->caname);
    if (!store) {
        xlog(XLOG_ERROR, SSL_MSG_RELOAD_FAILED, __func__, sslinfo->caname);
        ssl_log_error_stack(__func__);
        return;
    }
    ca_store_swap(sslinfo, store);
    // Only ever forward, also when two sessions reload at once.
    while (current < st.st_mtime &&
           !__atomic_compare_exchange_n(&sslinfo->current, &current, st.st_mtime, false,
                                        __ATOMIC_RELEASE, __ATOMIC_ACQUIRE)) {
    }
}

SSL *ssl_new(sslinfo_t *sslinfo, int fd, int is_outgoing, const char *host, vbuf_t *ssl_version,
             vorn_stopfunc_t stopfunc, void *stop_arg) {
    xlog(XLOG_DEBUG, SSL_MSG_NEW_ENTER, __func__, (void *)sslinfo, fd, host ? host : "");
    if (!sslinfo || !sslinfo->sslctx) {
        xlog(XLOG_DEBUG, SSL_MSG_NULL_CTX, __func__);
        return nullptr;
    }
    ssl_seed();
    if (RAND_status() != 1) xlog(XLOG_ERROR, SSL_MSG_NO_ENTROPY, __func__);
    ssl_reload_cafile(sslinfo);

    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(sslinfo->sslctx), SSL_free);
    if (!ssl) {
        ssl_log_error(__func__, nullptr, -1);
        return nullptr;
    }
    if (sslinfo->min_proto != 0) SSL_set_min_proto_version(ssl.get(), sslinfo->min_proto);
    auto *lock = new std::mutex;
    if (SSL_set_ex_data(ssl.get(), session_lock_index(), lock) != 1) {
        delete lock;
        ssl_log_error(__func__, ssl.get(), -1);
        return nullptr;
    }
    {
        mutex_lock(sslinfo->store_lock);
        int ok = sslinfo->castore ? SSL_set1_verify_cert_store(ssl.get(), sslinfo->castore) : 1;
        mutex_unlock(sslinfo->store_lock);
        if (ok != 1) {
            ssl_log_error(__func__, ssl.get(), -1);
            return nullptr;
        }
    }
    if (SSL_set_fd(ssl.get(), fd) != 1) {
        ssl_log_error(__func__, ssl.get(), -1);
        return nullptr;
    }
    bool has_host = host && *host;
    if (is_outgoing && !has_host && !sslinfo->allow_no_host) {
        xlog(XLOG_ERROR, SSL_MSG_NO_HOST, __func__, fd);
        return nullptr;
    }
    if (is_outgoing) {
        if (has_host) {
            int rc = (int)SSL_set_tlsext_host_name(ssl.get(), host);
            if (rc != 1) {
                xlog(XLOG_DEBUG, SSL_MSG_SNI_FAILED, __func__, host, rc);
                ssl_log_error(__func__, ssl.get(), -1);
                return nullptr;
            }
            // The server must prove it is the host we meant to reach.
            int ok = is_ip_literal(host)
                         ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host)
                         : SSL_set1_host(ssl.get(), host);
            if (ok != 1) {
                xlog(XLOG_ERROR, SSL_MSG_HOST_CHECK_FAILED, __func__, host);
                ssl_log_error_stack(__func__);
                return nullptr;
            }
        }
        SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, verify_cb);
        SSL_set_connect_state(ssl.get());
    } else {
        SSL_set_accept_state(ssl.get());
    }

    int oldflags = fcntl(fd, F_GETFL);
    if (oldflags < 0 || fcntl(fd, F_SETFL, oldflags | O_NONBLOCK) < 0) {
        xlog(XLOG_ERROR, SSL_MSG_FCNTL_FAILED, __func__, fd, errno);
        return nullptr;
    }
    bool quiet = false, stopped = false;
    int ret = ssl_handshake(ssl.get(), fd, is_outgoing, stopfunc, stop_arg, &quiet, &stopped);
    if (ret != 1) {
        if (quiet && !is_outgoing) {
            ERR_clear_error();
            return nullptr;
        }
        if (stopped) {
            xlog(XLOG_DEBUG, SSL_MSG_STOPPED, __func__, fd);
            ERR_clear_error();
            return nullptr;
        }
        long vr = SSL_get_verify_result(ssl.get());
        if (vr != X509_V_OK)
            xlog(XLOG_ERROR, SSL_MSG_VERIFY_FAILED, __func__, has_host ? host : "", fd,
                 X509_verify_cert_error_string(vr));
        ssl_log_error(__func__, ssl.get(), ret);
        return nullptr;
    }
    // An outgoing descriptor goes on as it was before: blocking for a caller
    // of its own, non-blocking in an armed connection handle (io.h).
    // Incoming ones stay non-blocking.
    if (is_outgoing && !(oldflags & O_NONBLOCK)) fcntl(fd, F_SETFL, oldflags);

    if (ssl_version) {
        vbuf_init(ssl_version);
        vbuf_append(ssl_version, SSL_get_version(ssl.get()));
        const char *cipher = SSL_get_cipher_name(ssl.get());
        if (cipher && *cipher && strcmp(cipher, "(NONE)") != 0) {
            vbuf_append(ssl_version, ": ");
            vbuf_append(ssl_version, cipher);
        }
        vbuf_chop(ssl_version, '\n');
    }
    return ssl.release();
}

void ssl_destroy(SSL *session) {
    SSL_free(session);
}

int ssl_pending(SSL *session) {
    if (!session) return 0;
    SessionGuard guard(session);
    // Only decrypted bytes. Received bytes not yet decrypted may be half a
    // record: counting them as readable would make a reader spin until the
    // rest arrives. Records are read one at a time (no read-ahead), so the
    // socket wakes the poll for the rest.
    return SSL_pending(session);
}

int ssl_read(SSL *session, void *buf, int size) {
    if (!session || size <= 0) return session ? 0 : -1;
    SessionGuard guard(session);
    ERR_clear_error();
    int r = SSL_read(session, buf, size);
    if (r > 0) return r;
    int err = SSL_get_error(session, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        guard.unlock();
        // A write the library must finish first has no poll of its own here.
        if (err == SSL_ERROR_WANT_WRITE) xpause(1);
        errno = EAGAIN;
        return -1;
    }
    ssl_log_error(__func__, session, r);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    // The session is over; make sure no stale errno asks for a retry.
    if (errno == 0 || errno == EAGAIN || errno == EINTR) errno = ECONNRESET;
    return -1;
}

int ssl_write(SSL *session, const void *buf, int size) {
    return ssl_write2(session, buf, size, nullptr);
}

int ssl_write2(SSL *session, const void *buf, int size, int *want_read) {
    if (want_read) *want_read = 0;
    if (!session) return -1;
    if (size <= 0) return 0;
    SessionGuard guard(session);
    ERR_clear_error();
    int r = SSL_write(session, buf, size);
    if (r > 0) return r;
    int err = SSL_get_error(session, r);
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
        if (want_read) *want_read = err == SSL_ERROR_WANT_READ;
        errno = EAGAIN;
        return -1;
    }
    ssl_log_error(__func__, session, r);
    if (errno == 0 || errno == EAGAIN || errno == EINTR) errno = EPIPE;
    return -1;
}

int ssl_get_peer_cert(SSL *ssl, char *cert) {
    if (!ssl || !cert) return 0;
    X509 *peer;
    {
        SessionGuard guard(ssl);
        peer = SSL_get1_peer_certificate(ssl);
    }
    if (!peer) return 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    int ok = X509_digest(peer, EVP_sha1(), md, &len);
    X509_free(peer);
    if (ok != 1 || len != 20) return 0;
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < len; i++) {
        cert[2 * i] = hex[md[i] >> 4];
        cert[2 * i + 1] = hex[md[i] & 0xf];
    }
    cert[2 * len] = '\0';
    return 1;
}

uint64_t ssl_random(void) {
    uint64_t value = 0;
    for (int attempt = 0; attempt < 3; attempt++) {
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&value), sizeof value) == 1) return value;
        RAND_poll();
    }
    xlog(XLOG_CRITICAL, SSL_MSG_RANDOM_FAILED, __func__);
    ssl_log_error_stack(__func__);
    abort();
}

int ssl_random_bytes(void *ptr, size_t size) {
    ssl_init_lib();
    if (!ptr) return 0;
    auto *p = static_cast<unsigned char *>(ptr);
    while (size > 0) {
        int chunk = size > (size_t)INT_MAX ? INT_MAX : (int)size;
        int rc = RAND_bytes(p, chunk);
        if (rc != 1) {
            xlog(XLOG_ERROR, SSL_MSG_RANDOM_FAILED, __func__);
            ssl_log_error_stack(__func__);
            return rc;
        }
        p += chunk;
        size -= (size_t)chunk;
    }
    return 1;
}

int ssl_sha256_digest(const void *bytes, size_t nbytes, unsigned char *digest) {
    if (!digest || (!bytes && nbytes > 0)) return -1;
    ssl_init_lib();
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SHA2-256", nullptr),
                                                       EVP_MD_free);
    if (!md) {
        ssl_log_error_stack(__func__);
        return -1;
    }
    static const unsigned char empty = 0;
    unsigned int len = 0;
    if (EVP_Digest(bytes ? bytes : &empty, nbytes, digest, &len, md.get(), nullptr) != 1) {
        ssl_log_error_stack(__func__);
        return -1;
    }
    return 0;
}

}  // extern "C"
