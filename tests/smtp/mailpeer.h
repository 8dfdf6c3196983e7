// mailpeer: the third-party side of the mail tests. A real SMTP server
// (tests/peers/mail/smtp_peer.py on python3-aiosmtpd) started and stopped by
// the test, and a reader of finished mails (python's email package) that
// gives back the decoded header fields and body.
#pragma once
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

struct received_mail_t {
    std::string mail_from;
    std::string mail_options;  // the JSON list as text
    std::string rcpt_tos;
    std::string rcpt_options;
    std::string data;  // DATA as received (dots removed by the server)
    bool auth = false;
    bool tls = false;
    int client_port = 0;  // the client's end of the session that carried it
};

class aiosmtpd_peer {
public:
    explicit aiosmtpd_peer(const std::vector<std::string> &args);
    ~aiosmtpd_peer();
    aiosmtpd_peer(const aiosmtpd_peer &) = delete;
    aiosmtpd_peer &operator=(const aiosmtpd_peer &) = delete;
    int port() const { return port_; }
    std::vector<received_mail_t> mails() const;
    // Ends every open session as the server's idle time-out does.
    void close_sessions();

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int port_ = 0;
    std::string out_;
};

// A mail read by python's email package: every header field (decoded, in
// order, name lower-cased) and the decoded body of a single-part mail, or
// of each part of a multipart one.
struct parsed_mail_t {
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> bodies;
    std::vector<std::string> content_types;
    std::vector<std::string> defects;
    std::string get(const std::string &name) const;  // first, "" when absent
    int count(const std::string &name) const;
};
parsed_mail_t parse_mail(const std::string &raw);
