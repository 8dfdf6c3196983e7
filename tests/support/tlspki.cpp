// tlspki: see tlspki.h.
#include "tlspki.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// Makes throwaway certificates with the openssl program and runs openssl children against them.
// tls_pki_create() comes first: it writes a shell script into a new directory, runs it and records
// two fingerprints. An openssl_child then gets its input through a pipe and writes its output to a
// file in that directory, which output(), wait_for() and accept_port() read again on each look.
// Destroy the children before tls_pki_free(), which removes the directory under them.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The order counts: leaf signs with ca.pem and ca.key, and the encrypted key is made from
// server.key. $ec is unquoted so that the shell splits it into options. The raw string keeps each
// \n as two characters; printf turns them into line breaks. set -e makes a failed step end the
// script, which tls_pki_create() sees as a non-zero status.
const char *const GEN_SCRIPT = R"(set -e
cd "$1"
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
ca() { openssl req -x509 $ec -keyout $1.key -out $1.pem -subj "/CN=$2" -days 2 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign; }
leaf() { openssl req -new $ec -keyout $1.key -out $1.csr -subj "/CN=$2"
  printf "$3" > $1.ext
  openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile $1.ext -out $1.crt; cat $1.crt $1.key > $1.pem; }
ca ca "Vorn Test CA"
ca other "Other Test CA"
leaf server localhost 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n'
leaf wrong wrong.example 'subjectAltName=DNS:wrong.example\nextendedKeyUsage=serverAuth\n'
leaf client client 'extendedKeyUsage=clientAuth\n'
openssl pkey -in server.key -aes256 -passout pass:s3cret -out server_enc.key
cat server.crt server_enc.key > server_enc.pem
cp server.crt certonly.pem
)";

// Numbers the output files, so that children sharing a directory do not overwrite each other's.
int counter = 0;

}  // namespace

std::string tls_fingerprint(const std::string &dir, const char *cert) {
    std::string cmd = "openssl x509 -noout -fingerprint -sha1 -in " + dir + "/" + cert;
    FILE *p = popen(cmd.c_str(), "r");
    char line[256] = "";
    if (p) {
        if (!fgets(line, sizeof line, p)) line[0] = '\0';
        pclose(p);
    }
    std::string s(line), fp;
    auto eq = s.find('=');
    // Starts after the '=', as the label before it has hex digits of its own. "SHA1
    // Fingerprint=AB:0C" gives "AB0C"; a line without '=' gives "".
    for (size_t i = eq == std::string::npos ? s.size() : eq + 1; i < s.size(); i++)
        if (isxdigit((unsigned char)s[i])) fp += (char)toupper((unsigned char)s[i]);
    return fp;
}

tls_pki_t *tls_pki_create() {
    // A peer that went away must not kill the test process through a write.
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/vorn-ssl-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return nullptr;
    auto *pki = new tls_pki_t;
    pki->dir = tmpl;
    std::string file = pki->path("gen.sh");
    std::ofstream(file) << GEN_SCRIPT;
    std::string run = "sh " + file + " " + pki->dir + " >/dev/null 2>&1";
    if (system(run.c_str()) != 0) {
        tls_pki_free(pki);
        return nullptr;
    }
    pki->client_fp = tls_fingerprint(pki->dir, "client.crt");
    pki->server_fp = tls_fingerprint(pki->dir, "server.crt");
    return pki;
}

void tls_pki_free(tls_pki_t *pki) {
    if (pki == nullptr) return;
    std::string rm = "rm -rf '" + pki->dir + "'";
    if (system(rm.c_str()) != 0) pki->dir.clear();
    delete pki;
}

openssl_child::openssl_child(const std::string &dir, const std::vector<std::string> &args) {
    out_ = dir + "/out." + std::to_string(getpid()) + "." + std::to_string(counter++);
    int p[2];
    // pid_ and in_ stay -1 here, which turns send(), close_input() and the destructor's wait into
    // no-ops.
    if (pipe(p) != 0) return;
    // Built before the fork: the child of a process with other threads must
    // not allocate (a lock held at the fork is never released there).
    std::string prog = "openssl";
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    argv.push_back(prog.data());
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const char *out_path = out_.c_str();
    pid_ = fork();
    if (pid_ == 0) {
        dup2(p[0], 0);
        int o = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(o, 2);
        close(p[0]);
        // The child must drop its copy of the write end, or it would never see end of input when
        // the parent closes its own.
        close(p[1]);
        execvp("openssl", argv.data());
        _exit(127);
    }
    close(p[0]);
    in_ = p[1];
}

// Closing the pipe comes first, since end of input lets a child finish by itself. It gets about
// 100 ms (50 rounds of 2 ms) before SIGTERM.
openssl_child::~openssl_child() {
    close_input();
    if (pid_ > 0) {
        // Give it a moment to finish on its own (closed input), then end it.
        for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; i++) usleep(2000);
        if (kill(pid_, SIGTERM) == 0) waitpid(pid_, nullptr, 0);
    }
}

std::string openssl_child::output() const {
    return slurp(out_);
}

bool openssl_child::wait_for(const std::string &needle, int ms) const {
    // One look per 5 ms: the default 5000 gives 1000 looks, and an ms below 5 gives none.
    for (int i = 0; i < ms / 5; i++) {
        if (output().find(needle) != std::string::npos) return true;
        usleep(5000);
    }
    return false;
}

void openssl_child::send(const std::string &s) {
    if (in_ >= 0) (void)!write(in_, s.data(), s.size());
}

void openssl_child::close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

std::string openssl_child::accept_port() const {
    if (!wait_for("ACCEPT")) return "";
    std::string o = output();
    size_t a = o.find("ACCEPT");
    size_t colon = o.find(':', a);
    size_t end = o.find('\n', colon);
    return o.substr(colon + 1, end - colon - 1);
}

openssl_child *tls_start_server(const tls_pki_t &pki, const char *cert,
                                const std::vector<std::string> &extra) {
    std::vector<std::string> args = {"s_server",
                                     "-accept",
                                     "127.0.0.1:0",
                                     "-cert",
                                     pki.path((std::string(cert) + ".crt").c_str()),
                                     "-key",
                                     pki.path((std::string(cert) + ".key").c_str()),
                                     "-naccept",
                                     "1",
                                     "-tlsextdebug"};
    args.insert(args.end(), extra.begin(), extra.end());
    return new openssl_child(pki.dir, args);
}
