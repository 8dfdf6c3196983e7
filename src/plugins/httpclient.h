// httpclient: what the HTTP-language plug-ins and the named services share
// in their use of libcurl: the handle settings (time-outs, protocols, TLS
// verification, no redirects), the abort test of a caller's instance and
// the masking of passwords in what they log.
#pragma once

#include <string>

struct url_t;
struct connectorchild_t;

// Once per process, before the first handle (libcurl's global set-up).
void httpclient_global_init(void);
// Its release, at the end of the process when no handle is left; nothing
// when the set-up never ran.
void httpclient_global_cleanup(void);
// Settings every handle gets: only http and https, redirects not followed,
// peer and host name verified for https (ca_file: trusted CAs, null for the
// system's store), connect and total time-outs in milliseconds, no signals.
void httpclient_setup(void *curl_handle, long connect_ms, long total_ms, const char *ca_file);
// True when the call for cc must end: the instance is told to terminate or
// its connector was removed by a refresh. False for a null cc.
bool httpclient_caller_gone(connectorchild_t *cc);
// An address or request URL with the password of every "user:password@"
// shown as "***" (each "|" alternative too).
std::string httpclient_masked_address(const std::string &address);
std::string httpclient_masked_url(const url_t *endpoint, const std::string &target);
// JSON text with the value of every member named "password" (any case)
// shown as "***".
std::string httpclient_masked_json(const char *text, int len);
