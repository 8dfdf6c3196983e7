// httpclient: shared libcurl settings and log masking (see httpclient.h).
#include "plugins/httpclient.h"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

#include "core/connector/connector.h"
#include "foundation/log.h"
#include "foundation/url.h"

namespace {
// The flag lets the set-up run a single time even when several threads call at once; curl_ready
// records that it ran. The flag stays spent after a cleanup, so a later init call does nothing.
std::once_flag curl_once;
std::atomic<bool> curl_ready{false};
}  // namespace

void httpclient_global_init(void) {
    std::call_once(curl_once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        curl_ready.store(true);
    });
}

void httpclient_global_cleanup(void) {
    // The exchange hands true to a single caller, so a second cleanup call does not release
    // libcurl twice.
    if (curl_ready.exchange(false)) curl_global_cleanup();
}

void httpclient_setup(void *curl_handle, long connect_ms, long total_ms, const char *ca_file) {
    auto *h = static_cast<CURL *>(curl_handle);
    // Without this, libcurl may use signals to time out name lookups, which disturbs a process
    // with many threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host being contacted.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca_file != nullptr) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms);
}

bool httpclient_caller_gone(connectorchild_t *cc) {
    if (cc == nullptr) return false;
    if ((cc_getflags(cc) & CC_TERMINATE) != 0) return true;
    return cc->connector != nullptr &&
           (connector_getflags(cc->connector, 1) & CONNECTOR_F1_REMOVED) != 0;
}

std::string httpclient_masked_address(const std::string &address) {
    return url_masked_address(address);
}

std::string httpclient_masked_url(const url_t *, const std::string &target) {
    return url_masked_address(target);
}

std::string httpclient_masked_json(const char *text, int len) {
    // The text is taken by length and needs no terminating null; text must not be null and len
    // must not be negative, since the cast would turn that into a huge size.
    std::string s(text, static_cast<size_t>(len));
    std::string out;
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        if (s[i] != '"') {
            out += s[i++];
            continue;
        }
        // A quoted string: a key when a colon follows it.
        size_t j = i + 1;
        while (j < n && s[j] != '"') j += (s[j] == '\\') ? 2 : 1;
        if (j >= n) {
            out += s.substr(i);
            break;
        }
        // With {"password":"ab"} the key spans positions 2 to 9, k stops at the value's opening
        // quote (12) and v at its closing quote (15).
        const std::string key = s.substr(i + 1, j - i - 1);
        out += s.substr(i, j - i + 1);
        i = j + 1;
        size_t k = i;
        while (k < n && isspace(static_cast<unsigned char>(s[k]))) k++;
        if (k >= n || s[k] != ':' || strcasecmp(key.c_str(), "password") != 0) continue;
        k++;
        while (k < n && isspace(static_cast<unsigned char>(s[k]))) k++;
        if (k >= n || s[k] != '"') continue;
        size_t v = k + 1;
        while (v < n && s[v] != '"') v += (s[v] == '\\') ? 2 : 1;
        out += s.substr(i, k + 1 - i);
        out += LOG_MASK_TEXT;
        // An escape advances v by two, so a text ending in a backslash can carry it past n; the
        // clamp keeps i within the string.
        i = v < n ? v : n;  // the closing quote is copied next
    }
    return out;
}
