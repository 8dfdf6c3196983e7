// fake_modem: a scripted GSM modem for the modem and GSM connector tests.
//
// It serves one descriptor (the master side of a pseudo-terminal, or an
// accepted TCP connection on 127.0.0.1) in a thread of its own: commands end
// with CR; after it answered a CMGS with the prompt it reads the PDU up to
// Ctrl-Z (sent) or ESC (cancelled). Every command and PDU is recorded.
//
// By default it behaves as a modem in PDU mode with a message store: echo
// off, storage, PDU mode and deletes answer OK; CMGS answers the prompt and
// the PDU "+CMGS: <n>" and OK; CMGL=4 lists the stored messages. A test
// replaces the answer to a command prefix (script), or answers every line
// itself (responder).
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct stored_sms {
    int index;
    int stat;
    std::string pdu;  // hex, with the service-centre part
};

class fake_modem {
public:
    fake_modem();
    ~fake_modem();
    fake_modem(const fake_modem &) = delete;
    fake_modem &operator=(const fake_modem &) = delete;

    // A pseudo-terminal pair: the device path the gateway opens is
    // pty_name(); the modem serves the master side.
    bool open_pty();
    const std::string &pty_name() const { return pty_name_; }
    // Listens on 127.0.0.1 and serves one connection at a time.
    bool listen_tcp();
    int port() const { return port_; }

    // The answer to every command starting with prefix (whole bytes sent
    // as they are; "" sends nothing). Later scripts for one prefix replace
    // earlier ones; the longest matching prefix wins.
    void script(const std::string &prefix, const std::string &answer);
    // Answers every command itself (the default behaviour is skipped when
    // it returns true).
    void set_responder(std::function<bool(const std::string &cmd, std::string *answer)> r);
    // Writes bytes to the gateway now.
    void send(const std::string &bytes);
    // Writes every answer one byte at a time, gap_us apart.
    void set_byte_gap(int gap_us);

    void store(const stored_sms &m);
    std::vector<stored_sms> stored();

    // Commands (without CR) and PDUs ("PDU:<hex>" or "ESC:<hex>") received.
    std::vector<std::string> received();
    void clear_received();
    // Waits until a received record starts with prefix; false after ms.
    bool wait_for(const std::string &prefix, int ms);
    // Every byte received, as it came.
    std::string raw();

private:
    void run();
    bool accept_one();
    void handle(const std::string &cmd);
    std::string default_answer(const std::string &cmd);
    void write_all(const std::string &bytes);

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, std::string> scripts_;
    std::function<bool(const std::string &, std::string *)> responder_;
    std::vector<stored_sms> store_;
    std::vector<std::string> received_;
    std::string raw_;
    std::string pty_name_;
    int fd_ = -1;
    int listen_fd_ = -1;
    int slave_fd_ = -1;
    int port_ = 0;
    int stop_pipe_[2] = {-1, -1};
    int next_ref_ = 1;
    int gap_us_ = 0;
    bool pdu_mode_ = false;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};
