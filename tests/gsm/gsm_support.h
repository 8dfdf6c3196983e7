// gsm_support: fixtures of the modem and GSM connector tests.
//
// gsm_link builds a GSM connector (no instance threads) with one instance
// whose modem is the scripted fake_modem: over a pseudo-terminal linked into
// a private device directory (with its own lock directory), or over TCP on
// 127.0.0.1. The waits of the modem layer are scaled down while it lives.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "conntest.h"
#include "core/connector/connector.h"
#include "fake_modem.h"

class gsm_link {
public:
    enum kind_t { PTY, TCP };
    // percent scales every wait of the modem layer (100: the real values).
    // threads: the connector runs one instance thread (the session loop
    // with the GSM loop) instead of offering an instance to drive.
    gsm_link(kind_t kind, const settings_fill_t &fill = {}, int percent = 25, bool threads = false);
    ~gsm_link();
    gsm_link(const gsm_link &) = delete;
    gsm_link &operator=(const gsm_link &) = delete;

    fake_modem &modem() { return modem_; }
    connector_t *connector() const { return c_; }
    connectorchild_t *cc() const { return cc_; }
    connectorthread_t *ct() const { return ct_; }
    // The device path the instance opens (PTY) and its lock file.
    std::string device() const { return dir_ + "/modem0"; }
    std::string lock_file() const;
    const std::string &dir() const { return dir_; }

private:
    fake_modem modem_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
    std::string dir_;
    int saved_percent_ = 100;
    bool threads_ = false;
};

// A unique connector name.
std::string gsm_name(const char *base);

// Runs npm node-pdu (tests/peers/node-pdu/pdu.cjs) over request lines; the
// answer lines. Empty when node or the peer is missing (check gsm_have_peer).
std::vector<std::string> node_pdu(const std::vector<std::string> &requests);
// Whether node and node-pdu are there; when not, the caller skips (or fails
// with VORN_REQUIRE_PEERS).
bool gsm_have_peer();
// An SMS-DELIVER built by node-pdu: PDU hex with its service-centre part.
std::string node_deliver(const std::string &from, const std::string &ascii_text);
// Splits a tab-separated answer.
std::vector<std::string> tabs(const std::string &line);
