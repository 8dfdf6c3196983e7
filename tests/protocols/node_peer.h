// node_peer: a third-party peer of tests/peers run as a child process; its
// standard output is collected line by line.
#pragma once
#include <string>
#include <vector>

class node_peer {
public:
    // How long a test waits at most for a peer's first line (its port):
    // node can take seconds to start on a loaded machine, and the wait ends
    // as soon as the line comes or the peer ends.
    static constexpr int START_MS = 60000;

    // Runs node with the script (below tests/peers) and arguments.
    node_peer(const std::string &script, const std::vector<std::string> &args);
    ~node_peer();
    node_peer(const node_peer &) = delete;
    node_peer &operator=(const node_peer &) = delete;

    // Every line so far.
    std::vector<std::string> lines();
    // Waits until a line containing text arrived (or ms passed): the line or "".
    std::string wait_for(const std::string &text, int ms);
    // Waits until a line containing text arrived after the first `from` lines
    // (or ms passed): the line or "".
    std::string wait_for_after(size_t from, const std::string &text, int ms);
    // Lines containing text so far.
    size_t count(const std::string &text);
    // Writes one line to the peer's standard input; false when it is gone.
    bool send(const std::string &line);
    // Waits for the process to end (or ms): true when it ended.
    bool wait_exit(int ms);
    // Stops the process.
    void stop();

    // True when node and the peer package are installed; a missing peer
    // fails under VORN_REQUIRE_PEERS, else the test is skipped.
    static bool available(const std::string &package);

private:
    void reader();
    int pid_ = -1;
    int out_ = -1;  // the child's standard output
    int in_ = -1;   // the child's standard input (closing it ends a server)
    struct state_t;
    state_t *st_;
};

// The system_ids of the binds an npm smpp server peer (smpp/server.cjs)
// reported, in order.
std::vector<std::string> smpp_peer_binds(node_peer &peer);

// Skips the test when node or the npm smpp peer is missing; fails instead
// under VORN_REQUIRE_PEERS.
#define REQUIRE_PEER()                                                        \
    do {                                                                      \
        if (!node_peer::available("smpp")) {                                  \
            if (getenv("VORN_REQUIRE_PEERS") != nullptr)                      \
                FAIL() << "node or npm smpp missing: run scripts/peers.sh";   \
            GTEST_SKIP() << "node or npm smpp missing: run scripts/peers.sh"; \
        }                                                                     \
    } while (0)
