// scriptpeer: a scripted peer on 127.0.0.1 speaking the test driver's line
// protocol (testdriver.h), for tests of sessions, sending and responses.
//
// It listens on an ephemeral port and serves every connection in a thread
// of its own. For each line it receives it takes the first scripted action
// whose prefix matches (each scripted action is used once), else the
// default action: answer "RESP <trn> <status> [<id>]" (trn taken from the
// line's second word, 0 when there is none), optionally after a delay, and
// close the connection after the answer if told; stay silent; or close the
// connection. It can refuse connections (accept and close at once) and greet
// first. Instead of lines it can read STX/ETX records or length-prefixed
// frames. Every line is recorded with its arrival
// time and the client's port.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct peer_action_t {
    enum kind_t { ANSWER, SILENT, CLOSE } kind = ANSWER;
    int status = 0;
    std::string id;    // appended to the answer when not empty
    int delay_ms = 0;  // before answering (or closing)
    bool close_after = false;  // an ANSWER closes the connection once written
};

struct peer_line_t {
    std::string text;  // without the line end
    std::chrono::steady_clock::time_point at;
    int client_port;
};

class scriptpeer_t {
public:
    scriptpeer_t();
    ~scriptpeer_t();
    scriptpeer_t(const scriptpeer_t &) = delete;
    scriptpeer_t &operator=(const scriptpeer_t &) = delete;

    int port() const { return port_; }
    void set_default(const peer_action_t &a);
    // Used once, by the first line starting with prefix.
    void script(const std::string &prefix, const peer_action_t &a);
    void set_refuse(bool refuse);
    void set_greeting(const std::string &line);  // sent on accept; "" none
    // Reads records from start through end (both kept in the recorded
    // text) instead of lines.
    void set_records(char start, char end);
    // Reads frames whose first four octets give their whole length, big
    // endian (SMPP PDUs), instead of lines.
    void set_frames();
    // Builds the answer of every ANSWER action from the line or record
    // received; an empty answer sends nothing.
    void set_responder(std::function<std::string(const std::string &)> responder);
    // Writes bytes to every open connection, with gap_ms between single
    // bytes when above 0.
    void send_raw(const std::string &bytes, int gap_ms = 0);
    // Stops (false) or resumes reading what clients send.
    void set_reading(bool reading);

    std::vector<peer_line_t> lines();
    // Waits until at least n lines arrived; false after ms.
    bool wait_lines(size_t n, int ms);
    int connections();       // connections accepted so far
    int open_connections();  // accepted and not yet closed by the peer
    // Closes every open connection from the peer's side.
    void close_all();

private:
    void accept_loop();
    void serve(int fd, int client_port);
    peer_action_t choose(const std::string &line);
    // The next complete line or record of pending, removed from it.
    bool next_unit(std::string &pending, std::string &unit);
    std::string answer_for(const std::string &unit, const peer_action_t &a);

    int listenfd_ = -1;
    int port_ = 0;
    std::mutex m_;  // guards every field below
    std::condition_variable cv_;
    peer_action_t default_;
    std::deque<std::pair<std::string, peer_action_t>> scripted_;
    bool refuse_ = false;
    std::string greeting_;
    bool records_ = false;
    char record_start_ = 0, record_end_ = 0;
    bool frames_ = false;
    std::function<std::string(const std::string &)> responder_;
    bool reading_ = true;
    std::vector<peer_line_t> lines_;
    std::vector<int> open_;
    int connections_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> servers_;
    std::thread acceptor_;
};
