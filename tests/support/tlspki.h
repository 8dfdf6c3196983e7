// tlspki: certificates made for one test process and openssl child
// processes (s_server, s_client) on 127.0.0.1, for every test of TLS.
//
// The certificates: a CA ("ca.pem"), a server certificate for localhost and
// 127.0.0.1 ("server"), one for another host name ("wrong", wrong.example),
// a client certificate ("client"), an unrelated CA ("other.pem"), the server
// key encrypted with "s3cret" ("server_enc.key", "server_enc.pem") and a
// file without a key ("certonly.pem"). Each "<name>.crt"/".key" pair also
// exists as "<name>.pem" (certificate and key).
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

struct tls_pki_t {
    std::string dir;
    std::string client_fp;  // SHA-1 fingerprints, 40 upper-case hex digits
    std::string server_fp;
    std::string path(const char *name) const { return dir + "/" + name; }
};

// Makes the certificates in a new directory below /tmp; null when openssl
// failed. tls_pki_free removes the directory.
tls_pki_t *tls_pki_create();
void tls_pki_free(tls_pki_t *pki);
std::string tls_fingerprint(const std::string &dir, const char *cert);

// An openssl child process with its standard input on a pipe and its output
// in a file of dir. Ended (input closed, then SIGTERM) with the object.
class openssl_child {
public:
    openssl_child(const std::string &dir, const std::vector<std::string> &args);
    ~openssl_child();
    openssl_child(const openssl_child &) = delete;
    openssl_child &operator=(const openssl_child &) = delete;

    std::string output() const;
    bool wait_for(const std::string &needle, int ms = 5000) const;
    void send(const std::string &s);
    void close_input();
    // Port of an s_server ("ACCEPT 127.0.0.1:PORT"); "" when it never listened.
    std::string accept_port() const;

private:
    pid_t pid_ = -1;
    int in_ = -1;
    std::string out_;
};

// An s_server on 127.0.0.1 (ephemeral port) with the certificate cert
// ("server", "wrong" ...) for one connection, plus extra arguments.
openssl_child *tls_start_server(const tls_pki_t &pki, const char *cert,
                                const std::vector<std::string> &extra = {});
