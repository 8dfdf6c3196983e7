// gsm_support: see gsm_support.h.
#include "gsm_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/send/connector_connect.h"
#include "core/load/connload.h"
#include "foundation/serlock.h"
#include "foundation/url.h"
#include "protocols/gsm/gsmmodem.h"
#include "protocols/modem/modem.h"

namespace {

// Sets up and tears down a connector wired to the scripted modem, and talks to the node-pdu script
// for building and parsing PDUs. The link redirects process-wide settings (wait scale, device
// prefix, lock directory) and undoes this when destroyed, so two links must not overlap. The PDU
// helpers pass tab-separated lines through a temporary file and read the answers from a pipe.
const std::string PEER_DIR = std::string(VORN_SOURCE_DIR) + "/tests/peers/node-pdu";

}  // namespace

gsm_link::gsm_link(kind_t kind, const settings_fill_t &fill, int percent, bool threads)
    : threads_(threads) {
    testsupport_init();
    modem_register();
    gsm_register();
    saved_percent_ = modem_timing.percent.load();
    modem_timing.percent = percent;
    char tmpl[] = "/tmp/vorn-gsmdev-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    serlock_set_dir(dir_.c_str());
    modem_set_dev_prefix((dir_ + "/").c_str());
    std::string address;
    if (kind == PTY) {
        modem_.open_pty();
        // The link gives the pty a fixed name: the prefix set above plus the setting "modem0" is
        // the same path as device().
        if (symlink(modem_.pty_name().c_str(), device().c_str()) != 0) perror("symlink");
    } else {
        modem_.listen_tcp();
        address = "127.0.0.1:" + std::to_string(modem_.port());
    }
    c_ = test_connector(gsm_name("gsm"), CONNECTOR_TYPE_OUTGOING, 0, [&](connector_settings_t *d) {
        d->protocol = CONNPROTO_GSM;
        if (kind == PTY) {
            d->conntype = CONNECTOR_CONNTYPE_SERIAL;
            free(d->modem);
            d->modem = strdup("modem0");
        } else {
            free(d->address);
            d->address = strdup(address.c_str());
        }
        // The test's changes come after the transport settings, so they can override them, and
        // before gsm_install, which then sees the final values.
        if (fill) fill(d);
        gsm_install(d);
    });
    // The loader's rule for GSM: received PDUs carry the service-centre part.
    connector_clearflags(c_, 2, CONNECTOR_F2_GSMNOSCA_IN);
    if (kind == TCP) {
        url_free(c_->full_url);
        c_->full_url = url_create(address.c_str());
    }
    if (threads) {
        // With threads the instance belongs to the session layer, so cc_ and ct_ stay null and the
        // destructor takes its other branch.
        c_->instances.store(1);
        connector_register_outgoing(c_);
        return;
    }
    cc_ = connectorchild_create(c_, 0);
    ct_ = connectorthread_create(cc_, CT_OUTGOING);
    ct_update(ct_);
}

// The connector goes first, while the scaled waits and the private directories still apply. modem_
// is a member and outlives this body, so it can still answer during the disconnect.
gsm_link::~gsm_link() {
    if (threads_) {
        test_remove(c_);
        test_stop_threads(c_, 10000);
    } else {
        connectorthread_free(ct_);
        connector_disconnect(cc_);
        connectorchild_destroy(cc_);
        test_remove(c_);
    }
    modem_set_dev_prefix(nullptr);
    serlock_set_dir(nullptr);
    modem_timing.percent = saved_percent_;
    if (!dir_.empty()) {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) dir_.clear();
    }
}

std::string gsm_link::lock_file() const {
    char name[4096];
    if (get_lock_name(device().c_str(), name, sizeof name) != 0) return "";
    return name;
}

std::string gsm_name(const char *base) {
    static int n = 0;
    return std::string(base) + std::to_string(n++);
}

// Empty fields in the middle are kept but a trailing one is dropped: "a\t\tb" gives three items,
// "a\t" gives one.
std::vector<std::string> tabs(const std::string &line) {
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string item;
    while (std::getline(ss, item, '\t')) out.push_back(item);
    return out;
}

bool gsm_have_peer() {
    return system("command -v node >/dev/null 2>&1") == 0 &&
           access((PEER_DIR + "/node_modules/node-pdu/package.json").c_str(), R_OK) == 0;
}

std::vector<std::string> node_pdu(const std::vector<std::string> &requests) {
    std::vector<std::string> out;
    char tmpl[] = "/tmp/vorn-gsmpdu-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return out;
    close(fd);
    {
        // The block closes the stream, which flushes the requests to disk before node reads them.
        std::ofstream f(tmpl);
        for (const auto &r : requests) f << r << "\n";
    }
    std::string cmd = "node '" + PEER_DIR + "/pdu.cjs' < '" + tmpl + "'";
    FILE *p = popen(cmd.c_str(), "r");
    std::string text;
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    if (p != nullptr) pclose(p);
    unlink(tmpl);
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
}

std::string node_deliver(const std::string &from, const std::string &ascii_text) {
    std::string hex;
    char b[8];
    // Each byte becomes four hex digits, so "Hi" gives "00480069". The unsigned type keeps bytes
    // above 7F from being sign-extended to eight digits.
    for (unsigned char c : ascii_text) {
        snprintf(b, sizeof b, "%04X", c);
        hex += b;
    }
    auto lines = node_pdu({"deliver\t" + from + "\t" + hex});
    if (lines.empty()) return "";
    auto f = tabs(lines[0]);
    return f.size() >= 2 && f[0] == "pdu" ? f[1] : "";
}
