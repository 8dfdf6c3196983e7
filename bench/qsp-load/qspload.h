// qspload: submits messages to a QSP server through the client functions,
// over one or several connections at once, SENDMESSAGE frames (one at a
// time, or a window of them sent ahead of their answers) or batches
// (BEGINBATCH ... ENDBATCH), as fast as the server answers or at a set
// rate, and measures what it saw: messages accepted and refused, the time
// of each request (a message, or a whole batch) and the run's rate.
//
// The load driver bench/qsp-load runs it against a daemon; the client
// tools reuse it for their submissions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sslinfo_t;

struct qspload_options_t {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string user;
    std::string password;
    // TLS context (the caller's, kept for the run); null for plain TCP.
    sslinfo_t *tls = nullptr;
    int connections = 1;
    long count = 1000;  // messages in all, shared among the connections
    int batch = 0;      // 0: SENDMESSAGE frames; else messages per batch
    int window = 1;     // SENDMESSAGE frames sent before their answers are read
    double rate = 0;    // messages per second in all; 0: as fast as answered
    std::string dest = "4912345";
    std::string text = "qsp-load";
};

struct qspload_result_t {
    long accepted = 0;  // messages answered RETCODE 0 (in batches: of batches answered 0)
    long refused = 0;   // messages (or batches' messages) answered another code
    long failed = 0;    // messages never answered (connection lost, no reply)
    int first_refusal = 0;
    double seconds = 0;              // first request to last reply
    std::vector<double> latency_us;  // one per request: a message, or a batch
    std::string error;               // why the run could not start
};

// 0 when every connection logged on and ran its share; -1 otherwise (with
// result->error; what ran is counted).
int qspload_run(const qspload_options_t &options, qspload_result_t *result);
// The p-th percentile (0..100) of values (sorted in place); 0 when empty.
double qspload_percentile(std::vector<double> &values, double p);
