// hlrlookup: "/hlrlookup" on an incoming HTTP connector. The request
// becomes a queue entry of type HLR_LOOKUP that is routed like a message,
// normally to an outgoing connector asking an HLR provider; the provider's
// answer comes back as a delivery report, which the report code hands to
// hlrlookup_reply instead of routing it. The request's thread waits for it
// and answers in XML (JSON for ".json").
//
// The reply map links a lookup's message id to the list its request waits
// on. The id is drawn and registered before the entry goes to the intake,
// so a report that comes back at once finds the registration, and no lock
// is held while the intake runs (it may wait on plug-ins for minutes).
#pragma once

#include "http/http.h"

struct QE;
struct connectorchild_t;
struct list_t;

extern "C" {

// The wait for a report: rounds of round_ms each; the tests shorten it.
struct hlrlookup_timing_t {
    int rounds;    // 30
    int round_ms;  // 1000
};
extern hlrlookup_timing_t hlrlookup_timing;

// Error codes of a lookup.
constexpr int HLR_ERR_UNKNOWN_SUBSCRIBER = 1;
constexpr int HLR_ERR_CREDENTIALS = 2;
constexpr int HLR_ERR_LOOKUP_FAILED = 3;
constexpr int HLR_ERR_NO_CREDITS = 4;
constexpr int HLR_ERR_ABSENT = 5;
constexpr int HLR_ERR_INVALID_MSISDN = 6;
constexpr int HLR_ERR_TIMEOUT = 7;
constexpr int HLR_ERR_BARRED = 8;

// Creates the reply map when there is none yet (setup of every HTTP
// connector); hlr_cleanup releases it with every list still registered.
void hlr_init(void);
void hlr_cleanup(void);

// Handles one "/hlrlookup" request in the instance thread of its connection;
// the reply type has been set by the dispatch.
void http_exec_hlrlookup(http_request_t *req);

// A report of a lookup message: its answer goes to the waiting request, if
// one still waits. The report stays the caller's.
void hlrlookup_reply(connectorchild_t *cc, QE *qedlr);
// The report hook of the connector core: hlrlookup_reply, then the report is
// freed (the hook takes it over).
void hlrlookup_reply_hook(QE *qedlr);
// Registers the list a request waits on under its message id (replacing
// none: ids are unique).
void hlrlookup_register(const char *id, list_t *l);
// Takes the list registered for a message id out of the map; null when no
// request waits for it. The caller owns the list.
list_t *hlrlookup_get_respq(const char *id, int len);
// Number of requests waiting now (tests).
int hlrlookup_waiting(void);

// The error body of a lookup for the request's reply type.
void http_hlrlookup_set_error(http_request_t *req, int code);
void http_hlrlookup_set_error_json(http_request_t *req, int code);
void http_hlrlookup_set_error_xml(http_request_t *req, int code);
// Other reply types carry no error body.
void http_hlrlookup_set_error_text(http_request_t *req, int code);
// The text of an error code.
const char *hlrlookup_errtext(int code);

}  // extern "C"

// Texts of the lookup replies and log lines, checked verbatim.
namespace hlrlookup_text {
constexpr const char *ERR_1 = "Unknown subscriber";
constexpr const char *ERR_2 = "Invalid user credentials";
constexpr const char *ERR_3 = "Lookup failed";
constexpr const char *ERR_4 = "Out of credits";
constexpr const char *ERR_5 = "Absent subscriber";
constexpr const char *ERR_6 = "Invalid MSISDN";
constexpr const char *ERR_7 = "Lookup timed out";
constexpr const char *ERR_8 = "Call barred";
constexpr const char *ERR_OTHER = "Unknown error";

constexpr const char *CREDIT_COLUMN = "creditslookup";

constexpr const char *JSON_OPEN = "{\n\t\"lookupResponse\": {";
constexpr const char *JSON_SUBSCRIBER = "\n\t\t\"subscriber\": {";
constexpr const char *JSON_MSISDN = "\n\t\t\t\"msisdn\": \"";
constexpr const char *JSON_GROUP_END = "\n\t\t}";
constexpr const char *JSON_HLR = ",\n\t\t\"hlr\": {";
constexpr const char *JSON_MCC = "\n\t\t\t\"mcc\": \"";
constexpr const char *JSON_MNC = "\n\t\t\t\"mnc\": \"";
constexpr const char *JSON_LOCATION = ",\n\t\t\"location\": {";
constexpr const char *JSON_MSC = "\n\t\t\t\"msc\": \"";
constexpr const char *JSON_END = "\n\t}\n}";
constexpr const char *JSON_ERROR = "\n\t\t\"error\": {";
constexpr const char *JSON_ERRORCODE = "\n\t\t\t\"errorcode\": \"";
constexpr const char *JSON_ERRTEXT = ",\n\t\t\t\"errtext\": \"";

constexpr const char *XML_OPEN = "<lookupResponse>\n";
constexpr const char *XML_SUBSCRIBER = " <subscriber>\n  <msisdn>";
constexpr const char *XML_SUBSCRIBER_END = "</msisdn>\n </subscriber>\n";
constexpr const char *XML_HLR = " <hlr>\n";
constexpr const char *XML_MCC = "  <mcc>";
constexpr const char *XML_MCC_END = "</mcc>\n";
constexpr const char *XML_MNC = "  <mnc>";
constexpr const char *XML_MNC_END = "</mnc>\n";
constexpr const char *XML_HLR_END = " </hlr>\n";
constexpr const char *XML_LOCATION = " <location>\n  <msc>";
constexpr const char *XML_LOCATION_END = "</msc>\n </location>\n";
constexpr const char *XML_CREDITS = " <credits>";
constexpr const char *XML_CREDITS_END = "</credits>\n";
constexpr const char *XML_END = "</lookupResponse>\n";
constexpr const char *XML_ERROR = "<lookupResponse>\n <error>\n";
constexpr const char *XML_ERRORCODE = "  <errorcode>";
constexpr const char *XML_ERRORCODE_END = "</errorcode>\n";
constexpr const char *XML_ERRTEXT = "  <errtext>";
constexpr const char *XML_ERRTEXT_END = "</errtext>\n";
constexpr const char *XML_ERROR_END = " </error>\n</lookupResponse>\n";

constexpr const char *MSG_REFUSED = "%s: %s lookup %s for %s refused by the intake (%d)\n";
constexpr const char *MSG_NO_WAITER = "%s: no HLR lookup waits for %s\n";
constexpr const char *MSG_ANSWER = "%s: %s lookup %s answered with status %d reason %d\n";
}  // namespace hlrlookup_text
