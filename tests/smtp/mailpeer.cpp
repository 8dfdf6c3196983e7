// mailpeer: see mailpeer.h.
#include "mailpeer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Runs two python helpers for the mail tests: an SMTP server that lives as long as its
// aiosmtpd_peer object, and a parser started afresh for each parse_mail call. The constructor
// forks the server and waits for its port on stdout; the child's stdin stays open as a control
// channel, and mails() reads its records, one JSON object per line, from the file out_. The parser
// answers in lines of a tag and hex, so line breaks and raw bytes inside a mail cannot break the
// line format.
std::string from_hex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string to_hex(const std::string &s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// The raw text of a JSON value after "key": (a string without escapes of
// interest, a list, or a literal).
std::string json_field(const std::string &line, const std::string &key) {
    // The quote in front keeps a key from matching the tail of a longer one. The single space
    // after the colon is required, as python's json module writes it by default.
    std::string k = "\"" + key + "\": ";
    size_t at = line.find(k);
    if (at == std::string::npos) return "";
    at += k.size();
    if (line[at] == '"') {
        size_t end = at + 1;
        while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
        return line.substr(at + 1, end - at - 1);
    }
    if (line[at] == '[') return line.substr(at, line.find(']', at) - at + 1);
    // A bare literal runs to the next comma or brace, so "tls": true} gives true.
    size_t end = line.find_first_of(",}", at);
    return line.substr(at, end - at);
}

// popen carries data one way only, so the input goes through a temporary file and the pipe brings
// back the output. The exit status is not looked at: a command that fails shows only as missing
// output.
std::string run_with_input(const std::string &cmd, const std::string &input) {
    char tmpl[] = "/tmp/vorn-mailparse-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return "";
    if (write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        close(fd);
        unlink(tmpl);
        return "";
    }
    close(fd);
    std::string full = cmd + " < " + tmpl;
    FILE *p = popen(full.c_str(), "r");
    std::string out;
    if (p != nullptr) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    // The file must outlive pclose, which waits for the command; the shell opens it by name.
    unlink(tmpl);
    return out;
}

// parse_mail puts this text between single quotes for the shell, so it must not contain a single
// quote itself. Multipart containers are left out, and a T line comes before the B line of the
// same part.
const char *PARSER = R"PY(
import sys, email, email.policy
m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)
def out(tag, text):
    sys.stdout.write(tag + " " + text.encode("utf-8", "surrogateescape").hex() + "\n")
for k, v in m.items():
    out("H", k.lower() + "\t" + str(v))
for d in m.defects:
    out("D", type(d).__name__)
parts = [p for p in m.walk() if not p.is_multipart()] if m.is_multipart() else [m]
for p in parts:
    out("T", p.get_content_type())
    if p.get_content_maintype() == "text":
        out("B", p.get_content())
    else:
        payload = p.get_payload(decode=True) or b""
        sys.stdout.write("B " + payload.hex() + "\n")
    for d in p.defects:
        out("D", type(d).__name__)
)PY";

}  // namespace

// Blocks until the child has written its first line or closed its stdout. Without a PORT line
// port_ stays 0, which is how a caller sees that the start failed.
aiosmtpd_peer::aiosmtpd_peer(const std::vector<std::string> &args) {
    char tmpl[] = "/tmp/vorn-smtppeer-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    out_ = tmpl;
    int in[2], outp[2];
    if (pipe(in) != 0 || pipe(outp) != 0) return;
    // Built before the fork: the child of a process with other threads must
    // not allocate (a lock held at the fork is never released there).
    std::vector<std::string> a = {"/usr/bin/python3",
                                  std::string(VORN_SOURCE_DIR) + "/tests/peers/mail/smtp_peer.py",
                                  "--out", out_};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers lead into the strings of a, so a must not change from here until execv.
    for (auto &s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(outp[1], 1);
        close(in[1]);
        close(outp[0]);
        execv(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    close(in[0]);
    // With this copy still open, the read below would never see end of file if the child died
    // early.
    close(outp[1]);
    in_ = in[1];
    std::string line;
    char c;
    while (read(outp[0], &c, 1) == 1 && c != '\n') line += c;
    close(outp[0]);
    if (line.rfind("PORT ", 0) == 0) port_ = atoi(line.c_str() + 5);
}

aiosmtpd_peer::~aiosmtpd_peer() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
        // 200 polls of 10 ms give the child about two seconds to leave after its stdin closes;
        // then it is killed.
        for (int i = 0; i < 200; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                // Marks the child as reaped, so the kill below cannot hit a reused process id.
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    unlink(out_.c_str());
}

// Reads the whole file again on each call. A field that is absent becomes an empty string, false
// or 0.
std::vector<received_mail_t> aiosmtpd_peer::mails() const {
    std::vector<received_mail_t> out;
    std::ifstream f(out_);
    std::string line;
    while (std::getline(f, line)) {
        received_mail_t m;
        m.mail_from = json_field(line, "mail_from");
        m.mail_options = json_field(line, "mail_options");
        m.rcpt_tos = json_field(line, "rcpt_tos");
        m.rcpt_options = json_field(line, "rcpt_options");
        m.data = from_hex(json_field(line, "data"));
        m.auth = json_field(line, "auth") == "true";
        m.tls = json_field(line, "tls") == "true";
        m.client_port = atoi(json_field(line, "client_port").c_str());
        out.push_back(m);
    }
    return out;
}

void aiosmtpd_peer::close_sessions() {
    static const char line[] = "close\n";
    if (in_ < 0) return;
    [[maybe_unused]] const ssize_t n = write(in_, line, sizeof line - 1);
}

// The comparison is exact and parse_mail stores names in lower case, so ask for "subject", not
// "Subject".
std::string parsed_mail_t::get(const std::string &name) const {
    for (const auto &h : headers)
        if (h.first == name) return h.second;
    return "";
}

int parsed_mail_t::count(const std::string &name) const {
    int n = 0;
    for (const auto &h : headers)
        if (h.first == name) n++;
    return n;
}

parsed_mail_t parse_mail(const std::string &raw) {
    std::string script = std::string("/usr/bin/python3 -c '") + PARSER + "'";
    std::string out = run_with_input(script, raw);
    parsed_mail_t m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // Two characters are enough: "B " is an empty body and is kept, so bodies stay in step
        // with content_types.
        if (line.size() < 2) continue;
        std::string v = from_hex(line.substr(2));
        switch (line[0]) {
            case 'H': {
                size_t tab = v.find('\t');
                m.headers.emplace_back(v.substr(0, tab),
                                       tab == std::string::npos ? "" : v.substr(tab + 1));
                break;
            }
            case 'B':
                m.bodies.push_back(v);
                break;
            case 'T':
                m.content_types.push_back(v);
                break;
            case 'D':
                m.defects.push_back(v);
                break;
        }
    }
    (void)to_hex;
    return m;
}
