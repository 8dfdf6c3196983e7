// The incoming MMS connectors on 127.0.0.1: MM1, EAIF, MM7 and PAP requests
// from raw sockets and curl, what reaches the intake (a sink connector
// without sessions), every reply row (xmllint on the XML ones) and the
// refusals that must leave nothing queued.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "core/connector/connector.h"
#include "core/route/intake.h"
#include "core/load/connload.h"
#include "core/receipt/dlr.h"
#include "core/queue/qeutil.h"
#include "core/client/submit.h"
#include "core/queue/queues.h"
#include "core/support/conntest.h"
#include "core/user/usersession.h"
#include "foundation/listtype.h"
#include "http/http_fixture.h"
#include "message/mmstype.h"
#include "message/wsp.h"
#include "policy/accesstype.h"
#include "policy/acl.h"
#include "policy/loginguard.h"
#include "message/qe.h"
#include "message/qsp.h"
#include "mms/mmsin.h"
#include "mms/mmsout.h"
#include "store/seqno.h"
#include "support/wapdecode.h"

namespace {

// Message ids for the whole program, from a counter in a private spool
// directory.
class SeqnoEnvironment : public ::testing::Environment {
public:
    // The counter must exist before the first test queues anything. The ASSERT stops this method
    // on failure, so the total queue size, which the refusal tests rely on, is set up only once
    // the counter works.
    void SetUp() override {
        char tmpl[] = "/tmp/vorn-mmsin-spool-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
        // spooldir borrows the buffer of dir_ and does not own it: dir_ must stay unchanged from
        // here until TearDown has set spooldir back to null.
        spooldir = const_cast<char *>(dir_.c_str());
        ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_LEVELDB), 0);
        connector_totalqueuesize_init();
    }
    // Reverse of SetUp: the counter is shut down while its directory still exists, and spooldir is
    // dropped before dir_ can change. Only then are the files removed.
    void TearDown() override {
        qe_seqno_shutdown();
        connector_totalqueuesize_clear();
        spooldir = nullptr;
        if (!dir_.empty()) {
            std::string cmd = "rm -rf '" + dir_ + "'";
            if (system(cmd.c_str()) != 0) dir_.clear();
        }
    }

private:
    std::string dir_;
};

// Registered while static objects are initialised, so it is in place before main runs the tests.
// Googletest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment *const seqno_environment =
    ::testing::AddGlobalTestEnvironment(new SeqnoEnvironment);

// Reads a value by its length, not up to a zero byte, because MESSAGE holds binary PDUs. An absent
// option and an empty one both give an empty string, so a test cannot tell them apart with this.
std::string opt(const QE *qe, int key) {
    int len = 0;
    const char *v = qe_option_get2(qe, key, &len);
    return v != nullptr ? std::string(v, static_cast<size_t>(len)) : "";
}

// Collects every value of a key that may occur more than once, in the order the walk visits them.
// The callback captures nothing, so that it converts to a plain function pointer; the vector
// travels through arg.
std::vector<std::string> opts(QE *qe, int key) {
    std::vector<std::string> out;
    qe_foreach_keyed_option(
        qe, key,
        [](qsp_option_t *opt, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->emplace_back(
                vbuf_notnull(&opt->vbuf), static_cast<size_t>(vbuf_length(&opt->vbuf)));
        },
        &out);
    return out;
}

// In "HTTP/1.0 200 OK" the first nine characters are the version and a space, so atoi starts at
// "200" and stops at the next space. A reply of twelve characters or fewer, such as an empty one
// after a timeout, gives 0 and matches no expected status.
int status_of(const std::string &reply) {
    return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

// Without a line end find returns npos and the whole reply comes back, which keeps failure
// messages useful.
[[maybe_unused]] std::string status_line(const std::string &reply) {
    return reply.substr(0, reply.find("\r\n"));
}

// Splits at the first blank line. A reply without one counts as having no body, the same result as
// an empty body.
std::string body_of(const std::string &reply) {
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
}

// Checks syntax only: xmllint is not asked to validate against a DTD. The shell prints the exit
// status, so the output is "0" and a newline on success; a missing xmllint prints another number
// and fails the check.
bool well_formed(const std::string &xml) {
    char path[] = "/tmp/vorn-mmsin-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    bool ok = write(fd, xml.data(), xml.size()) == static_cast<ssize_t>(xml.size());
    close(fd);
    std::string cmd = std::string("xmllint --noout ") + path + " 2>/dev/null; echo $?";
    ok = ok && run_command(cmd) == "0\n";
    unlink(path);
    return ok;
}

class MmsIn : public ::testing::Test {
protected:
    // A member rather than a local of start(), so the override lasts until the fixture is
    // destroyed, which is after TearDown has stopped the instances.
    timing_override timing_{0, 5, 300, 100};
    // Both pointers stay null until start() has run. TearDown tests them, so a test may skip
    // before calling start().
    connector_t *c_ = nullptr;
    connector_t *sink_ = nullptr;
    std::string dir_;
    int port_ = -1;

    // Builds the pair each test works with: an outgoing sink and an incoming connector whose route
    // names it, so whatever is accepted stays in the sink's queue for inspection. f2 gives bits
    // for flag word 2. The method returns void because the ASSERT macros need that.
    void start(int protocol, int sub = 0, const settings_fill_t &fill = {}, int f2 = 0) {
        testsupport_init();
        mms_register();
        // The number makes the connector names unique within the process, since the tests run one
        // after another in it and each makes its own pair.
        static int n = 0;
        ++n;
        char tmpl[] = "/tmp/vorn-mmsusers-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The one account of these tests. It is asked for only where fill sets xauth and
        // authusername; the other tests send no credentials.
        std::ofstream(dir_ + "/users") << "vasp s3cret\n";
        std::string sink = "mmssink" + std::to_string(n);
        sink_ = test_connector(sink, CONNECTOR_TYPE_OUTGOING, 0);
        c_ = test_connector("mmsin" + std::to_string(n), CONNECTOR_TYPE_INCOMING, 0,
                            [&](connector_settings_t *d) {
                                // The protocol is set before mms_install is given the settings,
                                // and fill runs last, so that a test can change what was set here.
                                d->protocol = protocol;
                                d->subprotocol = sub;
                                mms_install(d);
                                d->route = vbuf_createbuf(sink.c_str());
                                if (fill) fill(d);
                            });
        if (f2 != 0) connector_setflags(c_, 2, f2);
        // The users are loaded before the connector starts to listen, so no request can arrive
        // ahead of them.
        ASSERT_EQ(accessuser_load(c_, (dir_ + "/users").c_str()), 0);
        // Two, not one: ClientThatStopsReading occupies one instance and expects another client to
        // be served at the same time.
        c_->instances.store(2);
        ASSERT_EQ(connector_register_incoming(c_), 0);
        // The port is read back from the listening socket instead of being fixed here.
        // sockaddr_storage has room for either address family, and the port is taken from the
        // structure that matches the family found.
        struct sockaddr_storage ss;
        socklen_t len = sizeof ss;
        ASSERT_EQ(getsockname(c_->fd.fds[0], reinterpret_cast<sockaddr *>(&ss), &len), 0);
        port_ = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    }

    // Stops everything that could still touch the fixture before releasing it: first the connector
    // and its threads, then the policy overrides, then the queued entries, and last the users
    // directory.
    void TearDown() override {
        // The instances read the overrides until they have stopped.
        if (c_ != nullptr) {
            // The connector is removed first, its threads get up to five seconds to end, and only
            // then are the listening descriptors cleared, as a running thread may still use them.
            test_remove(c_);
            test_stop_threads(c_, 5000);
            fdinfo_clear(&c_->fd);
        }
        policy_overrides = {};
        if (sink_ != nullptr) {
            // Entries left in the sink have no sender to take them, so they are extracted and
            // freed here. Tests therefore never free what entries() gave them.
            list_t *l = connector_getqueue_for(sink_, 0, nullptr, nullptr);
            if (l != nullptr)
                while (auto *qe = static_cast<QE *>(list_extractfirst(l))) qe_free2(qe, 0);
        }
        if (!dir_.empty()) {
            std::string cmd = "rm -rf '" + dir_ + "'";
            if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
        }
    }

    // Counts the sink, not the connector under test: an accepted message is routed there, and a
    // refused one must not show up.
    int queued() { return connector_queuesize(sink_, 0, 0); }

    // The pointers are borrowed from the queue and stay good only while the entries are in it.
    // Tests that expect several entries sort the values or search them instead of trusting a
    // position.
    std::vector<QE *> entries() {
        std::vector<QE *> v;
        list_foreach(
            connector_getqueue_for(sink_, 0, nullptr, nullptr),
            [](void *item, void *arg) {
                static_cast<std::vector<QE *> *>(arg)->push_back(static_cast<QE *>(item));
            },
            &v);
        return v;
    }

    // Sends one request on a connection of its own. An empty content type leaves the header out,
    // which some rows need. extra must consist of whole header lines, each with its line end,
    // because Content-Length follows directly. The length is counted from the body, so zero bytes
    // in it are fine.
    std::string post(const std::string &content_type, const std::string &body,
                     const std::string &extra = "") {
        std::string req = "POST /mms HTTP/1.0\r\nHost: 127.0.0.1\r\n";
        if (!content_type.empty()) req += "Content-Type: " + content_type + "\r\n";
        req += extra;
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return raw_exchange(port_, req, 5000);
    }
};

// --- MM1 and EAIF -----------------------------------------------------------------------

// An m-send-req from +4711 with a one-part text body; tid empty leaves the
// transaction id out.
std::string send_req(const std::vector<std::string> &to, const std::string &tid = "T42",
                     const std::string &text = "hi") {
    // The message type comes first, then the optional transaction id and the version. The bytes
    // are joined at run time: inside one literal a hex escape would swallow following letters such
    // as "a" to "f".
    std::string b("\x8C\x80", 2);
    if (!tid.empty()) b += "\x98" + tid + std::string(1, '\0');
    b += "\x8D\x90";
    std::string from = "+4711/TYPE=PLMN";
    b += "\x89";
    // The length byte counts the 0x80 in front of the address and the zero byte behind it, hence
    // +2: "+4711/TYPE=PLMN" has 15 characters, which gives 17. That fits the one-byte form of a
    // WSP length, which ends at 30.
    b += static_cast<char>(from.size() + 2);
    b += static_cast<char>(0x80);
    b += from + std::string(1, '\0');
    // One header per recipient, each ended by its own zero byte. Their order matters where a
    // single entry is made, as the first one becomes DESTADDR.
    for (const auto &t : to) b += "\x97" + t + std::string(1, '\0');
    // The content type has to be the last header, because the multipart body begins right after
    // it.
    b += "\x84\xA3";  // application/vnd.wap.multipart.mixed
    vbuf_t lengths;
    vbuf_init0(&lengths);
    wap_encode_uintvar_integer(&lengths, 1);  // one part
    wap_encode_uintvar_integer(&lengths, 1);  // headers length
    wap_encode_uintvar_integer(&lengths, static_cast<uint32_t>(text.size()));
    // Appended by length, since the encoded numbers can hold zero bytes: a text of 1048576 bytes
    // is written as C0 80 00, seven bits to a byte.
    b.append(vbuf_tostring(&lengths), static_cast<size_t>(vbuf_length(&lengths)));
    vbuf_freeptr(&lengths);
    // This single byte is the whole header block of the part and matches the headers length of 1
    // written above. A longer content type would need that number changed too.
    b += "\x83" + text;  // text/plain
    return b;
}

// The fields of an m-send-conf reply, decoded by our own codec.
struct conf_t {
    // The defaults are values no valid reply has, so a body that cannot be decoded fails the
    // comparisons instead of passing by chance.
    int type = -1, respstatus = -1;
    std::string tid, id;
};

// Copies what the tests compare and destroys the decoded message, so callers own nothing. If
// decoding fails, the defaults are returned.
conf_t read_conf(const std::string &body) {
    conf_t c;
    int status = 0;
    mms_t *m = mms_decode(nullptr, body.data(), static_cast<int>(body.size()), &status, nullptr);
    if (m == nullptr) return c;
    c.type = m->messagetype;
    c.respstatus = m->respstatus;
    if (m->transactionid != nullptr) c.tid = m->transactionid;
    if (m->messageid != nullptr) c.id = m->messageid;
    mms_destroy(m);
    return c;
}

// Listed in ascending order, because Mm1ThreeRecipientsThreeEntries compares it with a sorted
// list.
const std::vector<std::string> kThree = {"+491701/TYPE=PLMN", "+491702/TYPE=PLMN",
                                         "+491703/TYPE=PLMN"};

// Without flag 0x2000 each recipient gets an entry of its own. DESTADDR holds the bare number and
// MMSDESTADDR the address as sent: "+491701/TYPE=PLMN" gives "+491701" in the first and stays
// whole in the second.
TEST_F(MmsIn, Mm1ThreeRecipientsThreeEntries) {
    start(CONNPROTO_MM1);
    std::string r = post("application/vnd.wap.mms-message", send_req(kThree));
    ASSERT_EQ(status_of(r), 200) << r;
    conf_t c = read_conf(body_of(r));
    EXPECT_EQ(c.type, 0x81);
    EXPECT_EQ(c.respstatus, 0x80);
    EXPECT_EQ(c.tid, "T42");
    EXPECT_FALSE(c.id.empty());
    ASSERT_EQ(queued(), 3);
    std::vector<std::string> dests, mmsdests;
    for (QE *qe : entries()) {
        dests.push_back(opt(qe, QSP_KW_DESTADDR));
        mmsdests.push_back(opt(qe, QSP_KW_MMSDESTADDR));
        EXPECT_EQ(opt(qe, QSP_KW_DESTADDRTYPE), "1");
        EXPECT_EQ(opt(qe, QSP_KW_SOURCEADDR), "+4711");
    }
    // The queue order of the three entries is no part of what is promised here, so both lists are
    // sorted before they are compared.
    std::sort(dests.begin(), dests.end());
    std::sort(mmsdests.begin(), mmsdests.end());
    EXPECT_EQ(dests, (std::vector<std::string>{"+491701", "+491702", "+491703"}));
    EXPECT_EQ(mmsdests, kThree);
}

// Every recipient gets a whole copy of the entry: a request whose copies
// together would pass the bound is refused whole, before anything is
// queued, while few recipients of the same body are taken.
TEST_F(MmsIn, Mm1CopiesOfABigBodyAreBounded) {
    start(CONNPROTO_MM1);
    const std::string big(1 << 20, 'x');
    // Adding the index to 10000 keeps the numbers distinct and equally long, so no recipient
    // repeats another.
    auto recipients = [](int n) {
        std::vector<std::string> to;
        for (int i = 0; i < n; ++i)
            to.push_back("+4917" + std::to_string(10000 + i) + "/TYPE=PLMN");
        return to;
    };
    // The smallest number of copies whose texts alone pass the bound. The division rounds down and
    // 1 is added: with a bound of ten times the text size it would give 11. The headers of the PDU
    // only add to that.
    const int over = static_cast<int>(INTAKE_COPIES_MAX_BYTES / static_cast<long>(big.size())) + 1;
    std::string r = post("application/vnd.wap.mms-message", send_req(recipients(over), "T1", big));
    EXPECT_EQ(status_of(r), 400) << status_line(r);
    // The refusal still carries an m-send-conf, here with status 0x82 in place of 0x80, so an MMS
    // client can read the reason and not just the HTTP status.
    EXPECT_EQ(read_conf(body_of(r)).respstatus, 0x82);
    EXPECT_EQ(queued(), 0);
    r = post("application/vnd.wap.mms-message", send_req(recipients(3), "T2", big));
    EXPECT_EQ(status_of(r), 200) << status_line(r);
    ASSERT_EQ(queued(), 3);
    // Each entry has the whole PDU, headers included, so its length is above the size of the text
    // alone.
    for (QE *qe : entries()) EXPECT_GT(qe_option_getint(qe, QSP_KW_MESSAGELEN, 0), 1 << 20);
}

// One entry for all recipients carries the body once: no bound applies.
TEST_F(MmsIn, Mm1OneEntryForManyRecipientsOfABigBody) {
    // Flag 0x2000 in word 2 asks for one entry for all recipients. The 100 copies that separate
    // entries would need are never made.
    start(CONNPROTO_MM1, 0, {}, 0x2000);
    const std::string big(1 << 20, 'x');
    std::vector<std::string> to;
    for (int i = 0; i < 100; ++i) to.push_back("+4917" + std::to_string(10000 + i) + "/TYPE=PLMN");
    std::string r = post("application/vnd.wap.mms-message", send_req(to, "T1", big));
    EXPECT_EQ(status_of(r), 200) << status_line(r);
    ASSERT_EQ(queued(), 1);
    // 99 and not 100: the first recipient is in DESTADDR and only the others are listed as extra
    // ones.
    EXPECT_EQ(opts(entries()[0], QSP_KW_EXTRA_DESTADDR).size(), 99u);
}

// An m-send-req whose body claims more parts than the MIME parser takes is
// refused as corrupt: it would cost a MIME part for every two bytes.
TEST_F(MmsIn, Mm1BodyOfTooManyPartsIsRefused) {
    start(CONNPROTO_MM1);
    std::string pdu = send_req({"+491701/TYPE=PLMN"});
    // Keeps the headers up to and including the two content type bytes and drops the multipart
    // body, which is then rebuilt with a part count of its own.
    pdu.resize(pdu.find("\x84\xA3") + 2);
    vbuf_t count;
    vbuf_init0(&count);
    wap_encode_uintvar_integer(&count, 500000);
    pdu.append(vbuf_tostring(&count), static_cast<size_t>(vbuf_length(&count)));
    vbuf_freeptr(&count);
    // Each pair of zeros is a part with no headers and no data, so the body really holds the
    // 500000 parts it claims, in about a million bytes. The refusal is thus due to the count and
    // not to a body that ends early.
    for (int i = 0; i < 500000; ++i) pdu += std::string(2, '\0');
    const std::string r = post("application/vnd.wap.mms-message", pdu);
    // Cutting nine characters drops the HTTP version and its space, so the comparison covers the
    // status code and the reason text.
    EXPECT_EQ(status_line(r).substr(9), std::string("400 ") + MMS_MSG_TOOMANYPARTS);
    EXPECT_EQ(queued(), 0);
}

// The extra recipients are compared unsorted: they must keep the order of the request, behind the
// first one in DESTADDR.
TEST_F(MmsIn, Mm1MultipleRecipientsOneEntry) {
    start(CONNPROTO_MM1, 0, {}, 0x2000);
    std::string r = post("application/vnd.wap.mms-message", send_req(kThree));
    ASSERT_EQ(status_of(r), 200) << r;
    ASSERT_EQ(queued(), 1);
    QE *qe = entries()[0];
    EXPECT_EQ(opt(qe, QSP_KW_DESTADDR), "+491701");
    EXPECT_EQ(opts(qe, QSP_KW_EXTRA_DESTADDR), (std::vector<std::string>{"+491702", "+491703"}));
}

// These requests fail before there is a transaction to answer, so the reason stands in the status
// line and the body is empty. The 128 in the first text is the message type 0x80 that send_req
// writes.
TEST_F(MmsIn, Mm1Failures) {
    start(CONNPROTO_MM1);
    struct row {
        const char *name;
        std::string body;
        const char *line;
    } rows[] = {
        {"no transaction id", send_req(kThree, ""),
         "400 Header Transaction-ID: missing for message type 128"},
        {"too short", std::string("\x8C", 1), "400 Message too short"},
    };
    for (const auto &rw : rows) {
        std::string r = post("application/vnd.wap.mms-message", rw.body);
        EXPECT_EQ(status_line(r).substr(9), rw.line) << rw.name;
        EXPECT_EQ(body_of(r), "") << rw.name;
    }
    EXPECT_EQ(queued(), 0);
}

TEST_F(MmsIn, Mm1NotifyRespQueuesNothing) {
    start(CONNPROTO_MM1);
    // The length is given because the literal contains a zero byte after "T7": without it the
    // string would end after five of the ten bytes.
    std::string b("\x8C\x83\x98T7\0\x8D\x90\x95\x81", 10);
    std::string r = post("application/vnd.wap.mms-message", b);
    EXPECT_EQ(status_of(r), 200) << r;
    EXPECT_EQ(body_of(r), "");
    EXPECT_EQ(queued(), 0);
}

// A 204 reply cannot carry a body, so the message id comes back in a header. It has to be the id
// of the queued entry, or the client could not refer to the message later.
TEST_F(MmsIn, EaifAcceptsWith204AndId) {
    start(CONNPROTO_EAIF);
    std::string r = post("application/vnd.wap.mms-message", send_req({"+491709/TYPE=PLMN"}));
    ASSERT_EQ(status_of(r), 204) << r;
    ASSERT_EQ(queued(), 1);
    std::string id = qe_id_s(entries()[0]);
    EXPECT_NE(r.find("X-Nokia-Mmsc-message-id: " + id + "\r\n"), std::string::npos) << r;
}

// --- MM7 -------------------------------------------------------------------------------

std::string soap_env(const std::string &inner) {
    return "<?xml version=\"1.0\"?>\r\n"
           "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<env:Header><mm7:TransactionID "
           "xmlns:mm7=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/"
           "REL-6-MM7-1-4\" env:mustUnderstand=\"1\">tx-9</mm7:TransactionID></env:Header>"
           "<env:Body>" +
           inner + "</env:Body></env:Envelope>";
}

// The content is only referred to here, by "cid:mms1". related() supplies the entity with that id,
// so the two have to be changed together.
std::string submit_req(const std::vector<std::string> &to, bool content = true) {
    std::string r =
        "<SubmitReq "
        "xmlns=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/"
        "REL-6-MM7-1-4\"><MM7Version>6.8.0</MM7Version>"
        "<SenderIdentification><VASPID>v</VASPID><SenderAddress><Number>4711</"
        "Number></SenderAddress></SenderIdentification><Recipients><To>";
    for (const auto &t : to) r += "<Number>" + t + "</Number>";
    r += "</To></Recipients><Subject>hi</Subject>";
    if (content) r += "<Content href=\"cid:mms1\"/>";
    r += "</SubmitReq>";
    return soap_env(r);
}

// Wraps the SOAP document and, if wanted, the MMS content as the two parts of a multipart body.
// The first part's id is the one the start parameter in kRelated names. With with_content false,
// the reference made by submit_req points at nothing.
std::string related(const std::string &soap, bool with_content = true) {
    std::string b = "--BB\r\nContent-Type: text/xml; charset=utf-8\r\nContent-ID: <soap1>\r\n\r\n" +
                    soap + "\r\n";
    if (with_content)
        b += "--BB\r\nContent-Type: multipart/mixed; boundary=\"CC\"\r\nContent-ID: <mms1>\r\n\r\n"
             "--CC\r\nContent-Type: text/plain\r\n\r\nhello\r\n--CC--\r\n";
    b += "--BB--\r\n";
    return b;
}

// The boundary and the start id must match what related() writes.
const std::string kRelated =
    "multipart/related; boundary=\"BB\"; type=\"text/xml\"; start=\"<soap1>\"";
// Goes into post() as an extra header, so it carries its own line end.
const std::string kSoapAction = "SOAPAction: \"\"\r\n";

// Searches for the name followed by the closing bracket, so that any namespace prefix in front of
// it does not matter. The tag must have no attributes. For a status element holding 1000 the
// result is "1000"; a missing tag gives an empty string.
std::string tag_text(const std::string &xml, const std::string &tag) {
    size_t a = xml.find(tag + ">");
    if (a == std::string::npos) return "";
    a += tag.size() + 1;
    size_t b = xml.find("<", a);
    return xml.substr(a, b - a);
}

// The same request goes out with and without the SOAPAction header and must be taken both times.
// Two requests with two recipients each leave four entries.
TEST_F(MmsIn, Mm7SubmitReqAnswersWithMessageId) {
    start(CONNPROTO_MM7);
    for (bool action : {true, false}) {
        std::string r =
            post(kRelated, related(submit_req({"491701", "491702"})), action ? kSoapAction : "");
        ASSERT_EQ(status_of(r), 200) << r;
        std::string b = body_of(r);
        EXPECT_TRUE(well_formed(b)) << b;
        EXPECT_NE(b.find("SubmitRsp"), std::string::npos) << b;
        EXPECT_EQ(tag_text(b, "StatusCode"), "1000") << b;
        EXPECT_FALSE(tag_text(b, "MessageID").empty()) << b;
    }
    EXPECT_EQ(queued(), 4);
    for (QE *qe : entries()) EXPECT_FALSE(opt(qe, QSP_KW_MESSAGE).empty());
}

// Option header lines of the content entity reach the entry; none of them
// turns the MMS into something else or routes it without ALLOWROUTE.
TEST_F(MmsIn, Mm7OptionHeaders) {
    start(CONNPROTO_MM7);
    std::string body = related(submit_req({"491701"}));
    const std::string mark = "Content-ID: <mms1>\r\n";
    // The insertion point is right after the Content-ID line, still inside the header block of the
    // content entity. After the blank line the lines would be content, not options.
    body.insert(body.find(mark) + mark.size(),
                "X-VORN-Option-BILLINGID: b-7\r\nX-VORN-Option-MSGTYPE: 5\r\n"
                "X-VORN-Option-ROUTE: elsewhere\r\nX-VORN-Option-SOURCEADDR: 999\r\n");
    std::string r = post(kRelated, body, kSoapAction);
    ASSERT_EQ(status_of(r), 200) << r;
    EXPECT_EQ(tag_text(body_of(r), "StatusCode"), "1000") << r;
    ASSERT_EQ(queued(), 1);
    QE *qe = entries()[0];
    // Only the billing id is taken over. The type stays MMS, the route stays the configured one,
    // and the sender stays the number from the SenderAddress of the SOAP document, not 999.
    EXPECT_EQ(opt(qe, QSP_KW_BILLINGID), "b-7");
    EXPECT_EQ(qe_option_getint(qe, QSP_KW_MSGTYPE, 0), QSP_MSGTYPE_MMS);
    EXPECT_NE(opt(qe, QSP_KW_ROUTE), "elsewhere");
    EXPECT_EQ(opt(qe, QSP_KW_SOURCEADDR), "4711");
}

// One recipient passes and the other is rejected, yet the queue must be empty: the check has to
// cover all recipients before the first entry is queued. The refusal is an MM7 status inside an
// HTTP 200 reply.
TEST_F(MmsIn, Mm7OneBadRecipientRefusesAll) {
    start(CONNPROTO_MM7);
    // The connector's address lists refuse one of the two recipients.
    policy_overrides.docheck = [](connectorchild_t *, const char *address, int) {
        return strncmp(address, "491666", 6) == 0 ? ACL_CHECK_REJECTED : ACL_CHECK_PASS;
    };
    std::string r = post(kRelated, related(submit_req({"491701", "491666"})), kSoapAction);
    ASSERT_EQ(status_of(r), 200) << r;
    EXPECT_EQ(tag_text(body_of(r), "StatusCode"), "2002") << r;
    EXPECT_TRUE(well_formed(body_of(r)));
    EXPECT_EQ(queued(), 0);
}

// The SOAP document refers to content that the request does not carry. The request itself can be
// read, so it is answered with HTTP 200 and an MM7 status, unlike the rows of Mm7Failures.
TEST_F(MmsIn, Mm7WithoutContentIsRefusedUnqueued) {
    start(CONNPROTO_MM7);
    std::string r = post(kRelated, related(submit_req({"491701"}), false), kSoapAction);
    ASSERT_EQ(status_of(r), 200) << r;
    EXPECT_EQ(tag_text(body_of(r), "StatusCode"), "2007") << r;
    EXPECT_EQ(queued(), 0);
}

// Requests from which no submission can be read get a bare 400: no SOAP body goes back. The
// delivery report row is valid SOAP, but of a kind this interface does not take.
TEST_F(MmsIn, Mm7Failures) {
    start(CONNPROTO_MM7);
    std::string dr = soap_env(
        "<DeliveryReportReq xmlns=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/"
        "schema/REL-6-MM7-1-4\"><MM7Version>6.8.0</MM7Version><MessageID>1</MessageID>"
        "<Recipient><Number>1</Number></Recipient><Sender><Number>2</Number></Sender>"
        "<MMStatus>Retrieved</MMStatus></DeliveryReportReq>");
    struct row {
        const char *name, *ct;
        std::string body;
    } rows[] = {
        {"no content type", "", related(submit_req({"491701"}))},
        {"no start entity", "multipart/related; boundary=\"BB\"; start=\"<nope>\"",
         related(submit_req({"491701"}))},
        {"delivery report", kRelated.c_str(), related(dr, false)},
        {"empty body", kRelated.c_str(), ""},
    };
    for (const auto &rw : rows) {
        std::string r = post(rw.ct, rw.body, kSoapAction);
        EXPECT_EQ(status_of(r), 400) << rw.name << r;
        EXPECT_EQ(body_of(r), "") << rw.name;
    }
    EXPECT_EQ(queued(), 0);
}

// --- PAP -------------------------------------------------------------------------------

std::string pap_control(const std::string &inner, const char *version = "2.0") {
    return std::string("<?xml version=\"1.0\"?>\r\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP ") +
           version + "//EN\" \"http://www.wapforum.org/DTD/pap_" + version + ".dtd\">\r\n<pap>" +
           inner + "</pap>";
}

// attrs is pasted directly behind the push-id, so a caller has to begin it with a space.
std::string push_message(const std::string &address, const std::string &attrs = "") {
    return "<push-message push-id=\"p-17\"" + attrs + "><address address-value=\"" + address +
           "\"/></push-message>";
}

const std::string kSi =
    "<?xml version=\"1.0\"?>\r\n<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
    "\"http://www.wapforum.org/DTD/si.dtd\">\r\n<si><indication href=\"http://example.com/a\" "
    "si-id=\"1\">Hello</indication></si>";

const std::string kSl =
    "<?xml version=\"1.0\"?>\r\n<!DOCTYPE sl PUBLIC \"-//WAPFORUM//DTD SL 1.0//EN\" "
    "\"http://www.wapforum.org/DTD/sl.dtd\">\r\n<sl href=\"http://example.com/b\"/>";

std::string pap_multipart(const std::string &control, const std::string &ct,
                          const std::string &content) {
    // Part one is the control document and part two the content to push. The line end before each
    // boundary belongs to the boundary, as MIME defines it, so the content arrives without it. The
    // boundary must match kPapType.
    return "--PP\r\nContent-Type: application/xml\r\n\r\n" + control +
           "\r\n--PP\r\nContent-Type: " + ct + "\r\n\r\n" + content + "\r\n--PP--\r\n";
}

const std::string kPapType = "multipart/related; boundary=PP; type=\"application/xml\"";

// Returns the value of the first place where the name is followed by an equals sign and a quote.
// The element is not looked at, so the first match in the reply has to be the one wanted.
std::string attr_of(const std::string &xml, const std::string &name) {
    size_t a = xml.find(name + "=\"");
    if (a == std::string::npos) return "";
    a += name.size() + 2;
    return xml.substr(a, xml.find('"', a) - a);
}

// Follows an SI from the PAP request to the queued entry: the number is cut out of the WAPPUSH
// address, the full address is kept beside it, and the XML content is replaced by a binary WSP
// push.
TEST_F(MmsIn, PapSiBecomesWapPush) {
    start(CONNPROTO_PAP);
    const std::string addr = "WAPPUSH=+4917012/TYPE=PLMN@ppg.example.com";
    std::string r =
        post(kPapType, pap_multipart(pap_control(push_message(addr)), "text/vnd.wap.si", kSi));
    ASSERT_EQ(status_of(r), 202) << r;
    std::string b = body_of(r);
    EXPECT_TRUE(well_formed(b)) << b;
    EXPECT_NE(b.find("push-response"), std::string::npos) << b;
    EXPECT_EQ(attr_of(b, "code"), "1001") << b;
    EXPECT_EQ(attr_of(b, "push-id"), "p-17") << b << "\n" << r;
    ASSERT_EQ(queued(), 1);
    QE *qe = entries()[0];
    EXPECT_EQ(qe_option_getint(qe, QSP_KW_MSGTYPE, 0), 9);
    EXPECT_EQ(opt(qe, QSP_KW_DESTADDR), "+4917012");
    EXPECT_EQ(opt(qe, QSP_KW_MMSDESTADDR), addr);
    EXPECT_EQ(opt(qe, QSP_KW_DESTADDRTYPE), "1");
    std::string pdu = opt(qe, QSP_KW_MESSAGE);
    // A WSP push (PDU type 6) whose content type carries charset UTF-8.
    ASSERT_GT(pdu.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(pdu[1]), 0x06);
    // 0x81 names the charset parameter and 0xEA is the short integer 106 (0x6A) with its high bit
    // set, the registered number of UTF-8.
    EXPECT_NE(pdu.find("\x81\xEA"), std::string::npos);
    // The decoding by tshark is an extra check: without the tools the test ends here with the
    // checks above already made.
    if (!wapdecode::have_program("tshark") || !wapdecode::have_program("text2pcap")) return;
    auto packets = wapdecode::tshark({pdu});
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_FALSE(wapdecode::malformed(packets[0])) << packets[0].wsp;
    EXPECT_NE(packets[0].wsp.find("Push"), std::string::npos) << packets[0].wsp;
    EXPECT_NE(packets[0].wsp.find("example"), std::string::npos) << packets[0].wsp;
}

// HTTP answers 202 for every row, because the request did arrive; the refusal is in the
// badmessage-response and its code. A client that looks only at the HTTP status would take these
// for accepted.
TEST_F(MmsIn, PapRefusals) {
    start(CONNPROTO_PAP);
    const std::string addr = "WAPPUSH=+4917012/TYPE=PLMN@ppg";
    struct row {
        const char *name;
        std::string ct, body;
        const char *code;
    } rows[] = {
        {"PAP 2.1", kPapType,
         pap_multipart(pap_control(push_message(addr), "2.1"), "text/vnd.wap.si", kSi), "3002"},
        {"cancel", "application/xml", pap_control("<cancel-message push-id=\"p-1\"/>"), "3001"},
        {"replace-push-id", kPapType,
         pap_multipart(pap_control(push_message(addr, " replace-push-id=\"p-0\"")),
                       "text/vnd.wap.si", kSi),
         "3011"},
        {"SI that does not parse", kPapType,
         pap_multipart(pap_control(push_message(addr)), "text/vnd.wap.si", "<si><indication"),
         "3006"},
        {"first part not xml", "multipart/related; boundary=PP",
         "--PP\r\nContent-Type: text/plain\r\n\r\nx\r\n--PP--\r\n", "2000"},
    };
    for (const auto &rw : rows) {
        std::string r = post(rw.ct, rw.body);
        EXPECT_EQ(status_of(r), 202) << rw.name << r;
        std::string b = body_of(r);
        EXPECT_NE(b.find("badmessage-response"), std::string::npos) << rw.name << b;
        EXPECT_EQ(attr_of(b, "code"), rw.code) << rw.name << b;
        EXPECT_TRUE(well_formed(b)) << rw.name << b;
    }
    EXPECT_EQ(queued(), 0);
}

// Kannel's push initiator pushes its own SI and SL samples with its PAP
// control document (a PAP 1.0 push-message to a PLMN address): each is
// answered 202 with push-response 1001 and becomes one WAP push entry that
// tshark reads.
TEST_F(MmsIn, KannelTestPpgPushesSiAndSl) {
    const std::string dir = "/usr/lib/kannel/test/";
    if (access((dir + "test_ppg").c_str(), X_OK) != 0)
        GTEST_SKIP() << "test_ppg comes with kannel-extras (scripts/packages.txt)";
    // Started only after the check for the program, so a skipped test sets up no connector and
    // TearDown finds null pointers.
    start(CONNPROTO_PAP);
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/wappush";
    std::vector<std::string> pushes;
    for (const char *kind : {"si", "sl"}) {
        SCOPED_TRACE(kind);
        const int before = queued();
        const std::string out = run_command(dir + "test_ppg -v 0 -c " + kind + " " + url + " " +
                                            dir + kind + ".txt " + dir + "smstestppg.txt 2>&1");
        EXPECT_NE(out.find("push-response"), std::string::npos) << out;
        EXPECT_NE(out.find("1001"), std::string::npos) << out;
        ASSERT_EQ(queued(), before + 1) << out;
        QE *found = nullptr;
        // The new entry is recognised by its message, which is not among the pushes already seen,
        // and not by its place in the queue. This works because the SI and the SL give different
        // PDUs.
        for (QE *qe : entries())
            if (std::find(pushes.begin(), pushes.end(), opt(qe, QSP_KW_MESSAGE)) == pushes.end())
                found = qe;
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(qe_option_getint(found, QSP_KW_MSGTYPE, 0), 9);
        EXPECT_EQ(opt(found, QSP_KW_DESTADDR), "+358408201681");
        EXPECT_EQ(opt(found, QSP_KW_MMSDESTADDR),
                  "WAPPUSH=+358408201681/TYPE=PLMN@ppg.carrier.com");
        // The push-id of the control document is kept in the entry, which ties the message to the
        // name its initiator knows it by.
        EXPECT_EQ(opt(found, QSP_KW_MESSAGEIDIN), "9fjeo39jf084@pi.com");
        pushes.push_back(opt(found, QSP_KW_MESSAGE));
    }
    if (!wapdecode::have_program("tshark") || !wapdecode::have_program("text2pcap")) return;
    auto packets = wapdecode::tshark(pushes);
    ASSERT_EQ(packets.size(), 2u);
    for (const auto &p : packets) {
        EXPECT_FALSE(wapdecode::malformed(p)) << p.wsp;
        EXPECT_NE(p.wsp.find("Push"), std::string::npos) << p.wsp;
    }
    // The SI went first in the loop, so its packet is the first one.
    EXPECT_NE(packets[0].wsp.find("gni.ch"), std::string::npos) << packets[0].wsp;
}

TEST_F(MmsIn, Pap10IsAccepted) {
    start(CONNPROTO_PAP);
    std::string r =
        post(kPapType, pap_multipart(pap_control(push_message("WAPPUSH=+4917/TYPE=PLMN@x"), "1.0"),
                                     "text/vnd.wap.sl", kSl));
    ASSERT_EQ(status_of(r), 202) << r;
    EXPECT_EQ(attr_of(body_of(r), "code"), "1001") << r;
    EXPECT_EQ(queued(), 1);
}

// A provisioning document: its push is signed with the connector's PIN
// (PROV_USERPIN), or with the built-in one when the key is not set; openssl
// recomputes the MAC over the WBXML body.
const std::string kProv =
    "<?xml version=\"1.0\"?>\r\n<!DOCTYPE wap-provisioningdoc PUBLIC \"-//WAPFORUM//DTD PROV "
    "1.0//EN\" \"http://www.wapforum.org/DTD/prov.dtd\">\r\n<wap-provisioningdoc "
    "version=\"1.0\"><characteristic type=\"NAPDEF\"><parm name=\"NAPID\" value=\"INTERNET\"/>"
    "<parm name=\"BEARER\" value=\"GSM-GPRS\"/></characteristic></wap-provisioningdoc>";

// Lets openssl compute the MAC, so the expected value does not come from the code under test. The
// data goes through a file because it is binary. The key stands unquoted in the command, so it
// must be free of shell characters.
std::string hmac_sha1_hex(const std::string &key, const std::string &data) {
    char path[] = "/tmp/vorn-mmsin-mac-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    const bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    close(fd);
    std::string out = ok ? run_command("openssl dgst -sha1 -hmac " + key + " -r " + path) : "";
    unlink(path);
    // With -r openssl prints the digest, a space and the file name; only the digest is kept. It is
    // then made upper case, the form of the digits in the push.
    out = out.substr(0, out.find(' '));
    std::transform(out.begin(), out.end(), out.begin(), ::toupper);
    return out;
}

class MmsInPin : public MmsIn {
protected:
    // Pushes the provisioning document and compares the MAC found in the PDU with one computed
    // under key, the PIN expected to be in use. A null setting leaves PROV_USERPIN unset.
    void signs_with(const char *setting, const char *key) {
        if (!wapdecode::have_program("openssl")) GTEST_SKIP() << "openssl recomputes the MAC";
        start(CONNPROTO_PAP, 0, [&](connector_settings_t *d) {
            if (setting != nullptr) d->prov_userpin = xstrdup(setting);
        });
        // Recording starts after the connector is up, so the text covers the handling of this one
        // push.
        log_lines ll;
        std::string r = post(
            kPapType, pap_multipart(pap_control(push_message("WAPPUSH=+4917012/TYPE=PLMN@ppg")),
                                    "application/vnd.wap.connectivity-wbxml", kProv));
        const std::string logged = ll.stop();
        EXPECT_EQ(status_of(r), 202) << r;
        EXPECT_EQ(attr_of(body_of(r), "code"), "1001") << r;
        ASSERT_EQ(queued(), 1);
        QE *qe = entries()[0];
        EXPECT_EQ(qe_option_getint(qe, QSP_KW_MSGTYPE, 0), 9);
        const std::string pdu = opt(qe, QSP_KW_MESSAGE);
        // tid, Push, header length, then the content type with SEC=USERPIN and
        // MAC=40 digits, and the WBXML document after the headers.
        ASSERT_GT(pdu.size(), 3u);
        // The third byte is the length of the headers, which start at offset 3, so the document
        // starts at 3 + hlen. Reading one byte is enough as long as the headers stay below 128
        // bytes.
        const size_t hlen = static_cast<unsigned char>(pdu[2]);
        ASSERT_GT(pdu.size(), 3 + hlen);
        // Finds the SEC value together with the MAC parameter that follows it, three bytes in all,
        // so the first MAC digit is at offset at + 3.
        const size_t at = pdu.find("\x91\x81\x92");
        ASSERT_NE(at, std::string::npos);
        // SHA-1 gives 20 bytes, written as 40 digits. They have to end within the headers, before
        // the document begins.
        ASSERT_LE(at + 3 + 40, 3 + hlen);
        EXPECT_EQ(pdu.substr(at + 3, 40), hmac_sha1_hex(key, pdu.substr(3 + hlen)));
        // The PIN is a secret between operator and subscriber and must not be found in the log
        // behind the word "hmac".
        EXPECT_EQ(logged.find(std::string("hmac ") + key), std::string::npos);
    }
};

// Without PROV_USERPIN nothing changes: the built-in PIN keys the MAC.
TEST_F(MmsInPin, DefaultPin) {
    signs_with(nullptr, mmsin_default_pin);
}

TEST_F(MmsInPin, ConnectorPin) {
    signs_with("7413", "7413");
}

// The content type decides the destination port: for browser settings the entry must carry 49999,
// although the request names no port.
TEST_F(MmsIn, PapBrowserSettingsGoToTheirPort) {
    start(CONNPROTO_PAP);
    const std::string doc =
        "<characteristic-list><characteristic type=\"URL\" value=\"http://a.example/\"/>"
        "</characteristic-list>";
    std::string r =
        post(kPapType, pap_multipart(pap_control(push_message("WAPPUSH=+4917/TYPE=PLMN@ppg")),
                                     "application/x-wap-prov.browser-settings", doc));
    ASSERT_EQ(status_of(r), 202) << r;
    EXPECT_EQ(attr_of(body_of(r), "code"), "1001") << r;
    ASSERT_EQ(queued(), 1);
    QE *qe = entries()[0];
    EXPECT_EQ(qe_option_getint(qe, QSP_KW_DESTPORT, -1), 49999);
    // The content type travels as text.
    EXPECT_NE(opt(qe, QSP_KW_MESSAGE).find("application/x-wap-prov.browser-settings"),
              std::string::npos);
}

// --- result notifications ---------------------------------------------------------------

std::string result_notification(const std::string &pushid, const std::string &address) {
    return pap_control("<resultnotification-message push-id=\"" + pushid +
                       "\" message-state=\"delivered\" code=\"1000\"><address address-value=\"" +
                       address + "\"/></resultnotification-message>");
}

// A message to +4917012 sent on connector out, whose answer gave it the id
// keyword.
void sent_message(connector_t *in, connector_t *out, const std::string &id,
                  const std::string &keyword) {
    // Repeats what a real send does to the receipt store: in records that a report is wanted, out
    // marks the message as submitted, and the update adds the id given in the answer, by which a
    // later notification finds it. The entry can then be freed, as the receipt no longer needs it.
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_ID, id.c_str());
    qe_option_add(qe, QSP_KW_SOURCEADDR, "4711");
    qe_option_add(qe, QSP_KW_DESTADDR, "+4917012");
    qe_option_addint(qe, QSP_KW_DLR, 1);
    qe_option_add(qe, QSP_KW_CONNECTOR, in->name);
    dlr_add(connector_getdummychild(in), qe, DLRV_FINAL);
    connectorchild_t *cc = connector_getdummychild(out);
    dlr_setsubmitted_or_fake(cc, qe, "4711", "+4917012");
    dlr_update(cc, qe, keyword.c_str());
    qe_free0(qe);
}

TEST_F(MmsIn, ResultNotificationEndsOnlyPapPushes) {
    log_lines ll;
    start(CONNPROTO_PAP);
    // Two outgoing connectors that differ only in name and protocol, so a difference in the
    // outcome must come from the protocol. Adding the name of c_ keeps their names unique.
    connector_t *pap = test_connector("papout" + std::string(c_->name), CONNECTOR_TYPE_OUTGOING, 0,
                                      [](connector_settings_t *d) { d->protocol = CONNPROTO_PAP; });
    connector_t *smpp =
        test_connector("smppout" + std::string(c_->name), CONNECTOR_TYPE_OUTGOING, 0,
                       [](connector_settings_t *d) { d->protocol = CONNPROTO_SMPP; });
    const std::string a = std::string("rt-a-") + c_->name, b = std::string("rt-b-") + c_->name;
    // The sink is given as the origin of both messages, so a report sent back to the origin ends
    // up in the queue this fixture can read.
    sent_message(sink_, pap, a, "push-a");
    sent_message(sink_, smpp, b, "push-b");
    ASSERT_TRUE(test_dlr_has(a));
    ASSERT_TRUE(test_dlr_has(b));
    const std::string addr = "WAPPUSH=+4917012/TYPE=PLMN@ppg";
    std::string r = post("application/xml", result_notification("push-a", addr));
    ASSERT_EQ(status_of(r), 202) << r;
    std::string body = body_of(r);
    EXPECT_TRUE(well_formed(body)) << body;
    EXPECT_NE(body.find("resultnotification-response"), std::string::npos) << body;
    EXPECT_EQ(attr_of(body, "code"), "1001") << body;
    EXPECT_EQ(attr_of(body, "push-id"), "push-a") << body;
    // Polled for up to three seconds, because the receipt need not be gone yet when the HTTP reply
    // arrives.
    EXPECT_TRUE(test_wait([&] { return !test_dlr_has(a); }, 3000)) << ll.stop();
    // The report of the push went back towards where the push came from.
    bool delivered = false;
    // The queue is searched for a report entry, type 5 with status 1. Both options are needed, as
    // the type alone would also match a report of another outcome.
    for (QE *qe : entries())
        if (qe_option_getint(qe, QSP_KW_MSGTYPE, 0) == 5 &&
            qe_option_getint(qe, QSP_KW_STATUS, 0) == 1)
            delivered = true;
    EXPECT_TRUE(delivered);
    // A notification naming a message that went out over SMPP changes nothing.
    r = post("application/xml", result_notification("push-b", addr));
    EXPECT_EQ(status_of(r), 202) << r;
    EXPECT_TRUE(test_dlr_has(b));
    // This receipt is meant to survive the notification, so it is dropped by hand to keep it out
    // of later tests.
    test_dlr_drop(b);
}

// A client's MMS (QSP, vornsend) goes through the same submission, which
// takes the entry: one entry queued, nothing freed twice.
TEST_F(MmsIn, ClientSubmissionTakesTheEntry) {
    // The PDU names two recipients but the client asked for "491777": the client's DESTADDR wins,
    // and one entry is made, not two.
    start(CONNPROTO_MM1);
    qsp_oh_t oh;
    qsp_oh_init(&oh, 8);
    std::string pdu = send_req({"+491701/TYPE=PLMN", "+491702/TYPE=PLMN"});
    qsp_option_add2(&oh, QSP_KW_MSGTYPE, "7", 1);
    qsp_option_add2(&oh, QSP_KW_MESSAGE, pdu.data(), static_cast<int>(pdu.size()));
    qsp_option_add2(&oh, QSP_KW_DESTADDR, "491777", 6);
    qeid_t id{};
    EXPECT_EQ(job_to_queue(connector_getdummychild(c_), &oh, &id, 0, nullptr), 0);
    // The options still belong to the caller after job_to_queue. They are destroyed before the
    // entry is read, so the check below also shows that the entry does not depend on them.
    qsp_oh_destroy(&oh);
    ASSERT_EQ(queued(), 1);
    EXPECT_EQ(opt(entries()[0], QSP_KW_DESTADDR), "491777");
}

// --- refusals and hostile clients -----------------------------------------------------------

TEST_F(MmsIn, FailedLoginIsRefusedPerProtocol) {
    // The right user name with a wrong password gets a 401 with a challenge and also a PAP body
    // with code 2001, so both the HTTP client and the push initiator learn the reason. The correct
    // password is then accepted on the same connector.
    auto login = [](connector_settings_t *d) {
        d->xauth = xstrdup("basic");
        d->authusername = xstrdup("vasp");
    };
    start(CONNPROTO_PAP, 0, login);
    const std::string body = pap_multipart(pap_control(push_message("WAPPUSH=+4917/TYPE=PLMN@x")),
                                           "text/vnd.wap.si", kSi);
    std::string bad =
        "Authorization: Basic " + std::string("dmFzcDp3cm9uZw==") + "\r\n";  // vasp:wrong
    std::string r = post(kPapType, body, bad);
    EXPECT_EQ(status_of(r), 401) << r;
    EXPECT_NE(r.find("WWW-Authenticate: Basic"), std::string::npos) << r;
    EXPECT_EQ(attr_of(body_of(r), "code"), "2001") << r;
    EXPECT_EQ(queued(), 0);
    std::string good = "Authorization: Basic dmFzcDpzM2NyZXQ=\r\n";  // vasp:s3cret
    r = post(kPapType, body, good);
    EXPECT_EQ(status_of(r), 202) << r;
    EXPECT_EQ(queued(), 1);
}

// A request without credentials is asked for them and costs its address no
// try: one counted failure would lock it here.
TEST_F(MmsIn, MissingCredentialsAreAskedForWithoutCountingAFailure) {
    start(CONNPROTO_PAP, 0, [](connector_settings_t *d) {
        d->xauth = xstrdup("basic");
        d->authusername = xstrdup("vasp");
    });
    const std::string body = pap_multipart(pap_control(push_message("WAPPUSH=+4917/TYPE=PLMN@x")),
                                           "text/vnd.wap.si", kSi);
    loginguard_reset(nullptr);
    loginguard_set(5, 1, 60, 0);
    // Three ways to send no credentials: no header, a header without a value, and the scheme
    // alone. None may lock the address, or the valid login after the loop would fail.
    for (const char *header : {"", "Authorization:\r\n", "Authorization: Basic\r\n"}) {
        const std::string r = post(kPapType, body, header);
        EXPECT_EQ(status_of(r), 401) << header << r;
        EXPECT_NE(r.find("WWW-Authenticate: Basic"), std::string::npos) << r;
        EXPECT_EQ(loginguard_address_locked("127.0.0.1"), 0) << header;
    }
    EXPECT_EQ(queued(), 0);
    std::string r = post(kPapType, body, "Authorization: Basic dmFzcDpzM2NyZXQ=\r\n");
    EXPECT_EQ(status_of(r), 202) << r;
    // A wrong password still counts.
    r = post(kPapType, body, "Authorization: Basic dmFzcDp3cm9uZw==\r\n");
    EXPECT_EQ(status_of(r), 401) << r;
    EXPECT_NE(loginguard_address_locked("127.0.0.1"), 0);
    // The guard is shared by the whole process. Left as it is, the address would stay locked and
    // later tests that log in from it would be refused.
    loginguard_reset(nullptr);
    loginguard_configure(nullptr);
}

// Every refusal of every interface, against one connector per protocol that
// wants Basic credentials: the interface's own answer, and nothing queued.
struct refusal_case {
    // One row per protocol with the answer expected for each reason of refusal. The HTTP status
    // and the code in the body are kept apart, because the protocols put the reason in different
    // places.
    int protocol;
    const char *name;
    int login_status;    // a wrong password
    int refused_status;  // queue full, no credit, sender refused
    // The code in the reply body: StatusCode of MM7, PAP response code, MM1
    // response status; 0 no body.
    int login_code, full_code, sender_code;
};

class MmsInRefusal : public MmsIn, public ::testing::WithParamInterface<refusal_case> {
protected:
    std::string ct_, body_, extra_;

    // Prepares one valid request for the protocol of the row. Each step of the test sends this
    // same request, so that a refusal comes from the changed condition and never from the content.
    void SetUp() override {
        const refusal_case &rc = GetParam();
        start(rc.protocol, 0, [](connector_settings_t *d) {
            d->xauth = xstrdup("basic");
            d->authusername = xstrdup("vasp");
        });
        switch (rc.protocol) {
            case CONNPROTO_MM1:
            case CONNPROTO_EAIF:
                ct_ = "application/vnd.wap.mms-message";
                body_ = send_req({"+491701/TYPE=PLMN"});
                break;
            case CONNPROTO_MM7:
                ct_ = kRelated;
                body_ = related(submit_req({"491701"}));
                extra_ = kSoapAction;
                break;
            default:
                ct_ = kPapType;
                // PAP needs the sender-address attribute for a sender to be checked at all; the
                // MM1 and MM7 requests already name +4711 and 4711.
                body_ = pap_multipart(pap_control(push_message("WAPPUSH=+4917012/TYPE=PLMN@ppg",
                                                               " sender-address=\"4711\"")),
                                      "text/vnd.wap.si", kSi);
                break;
        }
    }

    std::string send(const char *auth) {
        return post(ct_, body_, extra_ + "Authorization: Basic " + auth + "\r\n");
    }

    // The code the reply carries, 0 without a body.
    int code(const std::string &r) {
        // The empty body is handled first, which covers EAIF and lets the default branch serve
        // only the two PAP protocols. An MM1 body that does not decode gives -1 and so matches no
        // row.
        const std::string b = body_of(r);
        if (b.empty()) return 0;
        switch (GetParam().protocol) {
            case CONNPROTO_MM1:
                return read_conf(b).respstatus;
            case CONNPROTO_MM7:
                EXPECT_TRUE(well_formed(b)) << b;
                return std::atoi(tag_text(b, "StatusCode").c_str());
            default:
                EXPECT_TRUE(well_formed(b)) << b;
                return std::atoi(attr_of(b, "code").c_str());
        }
    }
};

const char *const kGood = "dmFzcDpzM2NyZXQ=";   // vasp:s3cret
const char *const kWrong = "dmFzcDp3cm9uZw==";  // vasp:wrong

// Produces one reason of refusal at a time and removes it before the next, so each answer belongs
// to one cause. The two entries queued first must still be the only ones at the end.
TEST_P(MmsInRefusal, EachRefusalAnswersAndQueuesNothing) {
    const refusal_case &rc = GetParam();
    // Two requests in order are taken: the queue holds two entries.
    for (int i = 0; i < 2; ++i) {
        std::string r = send(kGood);
        ASSERT_EQ(queued(), i + 1) << r;
    }
    // A wrong password, and no credentials at all.
    for (const char *auth : {kWrong, ""}) {
        // An empty string stands for a request without an Authorization header at all, not for one
        // with an empty value.
        std::string r = auth[0] != '\0' ? send(auth) : post(ct_, body_, extra_);
        EXPECT_EQ(status_of(r), rc.login_status) << auth << r;
        // Only a 401 comes with a challenge. MM7 answers a failed login with 400, so no challenge
        // is expected there.
        if (rc.login_status == 401) {
            EXPECT_NE(r.find("WWW-Authenticate: Basic"), std::string::npos) << r;
        }
        EXPECT_EQ(code(r), rc.login_code) << r;
    }
    // No credit left.
    policy_overrides.checkcredit = [](connectorchild_t *, int, const char *) { return 1; };
    std::string r = send(kGood);
    EXPECT_EQ(status_of(r), rc.refused_status) << "credit" << r;
    EXPECT_EQ(code(r), rc.full_code) << "credit" << r;
    policy_overrides.checkcredit = nullptr;
    // The sender refused by the connector's address lists.
    policy_overrides.docheck = [](connectorchild_t *, const char *, int usertype) {
        return usertype == 0 ? ACL_CHECK_REJECTED : ACL_CHECK_PASS;
    };
    r = send(kGood);
    EXPECT_EQ(status_of(r), rc.refused_status) << "sender" << r;
    EXPECT_EQ(code(r), rc.sender_code) << "sender" << r;
    policy_overrides.docheck = nullptr;
    // The total queue size exceeded: two entries wait, one is allowed.
    const int64_t saved = maxtotalqueuesize;
    // With two entries waiting, a limit of 1 is exceeded. The limit is a global, so the old value
    // is kept and put back.
    maxtotalqueuesize = 1;
    // The total is counted at most once a second.
    const bool full =
        test_wait([] { return connectors_totalqueuesizeexceeded(nullptr, nullptr) != 0; }, 3000);
    // Sent only once the total is known to be over the limit; otherwise the request would be taken
    // and add a third entry. The limit is restored before the ASSERT, so a failure here cannot
    // leave it at 1 for later tests.
    if (full) r = send(kGood);
    maxtotalqueuesize = saved;
    ASSERT_TRUE(full);
    EXPECT_EQ(status_of(r), rc.refused_status) << "queue" << r;
    EXPECT_EQ(code(r), rc.full_code) << "queue" << r;
    EXPECT_EQ(queued(), 2);
}

// MM7 and the PAP protocols report refusals inside a successful HTTP status, MM1 and EAIF as 400.
// Only the PAP rows tell a refused sender (2002) from a full queue or missing credit (2001). The
// names become part of the test names and must be letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Protocols, MmsInRefusal,
    ::testing::Values(refusal_case{CONNPROTO_MM1, "MM1", 401, 400, 0, 0x82, 0x82},
                      refusal_case{CONNPROTO_EAIF, "EAIF", 401, 400, 0, 0, 0},
                      refusal_case{CONNPROTO_MM7, "MM7", 400, 200, 0, 2002, 2002},
                      refusal_case{CONNPROTO_PAP, "PAP", 401, 202, 2001, 2001, 2002},
                      refusal_case{CONNPROTO_CMGPAP, "CMGPAP", 401, 200, 2001, 2001, 2002}),
    [](const ::testing::TestParamInfo<refusal_case> &i) { return std::string(i.param.name); });

TEST_F(MmsIn, HostileRequests) {
    start(CONNPROTO_MM1);
    // Neither a GET nor an empty POST carries an MMS. Both must get a 400, and the count at the
    // end shows that they queued nothing.
    EXPECT_EQ(status_of(raw_exchange(port_, "GET /mms HTTP/1.0\r\n\r\n")), 400);
    EXPECT_EQ(status_of(post("application/vnd.wap.mms-message", "")), 400);
    // One byte at a time.
    int fd = raw_connect(port_);
    ASSERT_GE(fd, 0);
    std::string body = send_req({"+491701/TYPE=PLMN"});
    std::string req =
        "POST /mms HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // One send per byte, so the server may see the request cut anywhere, even inside a header line
    // or the PDU. The request has no Content-Type either, and must still be taken on this MM1
    // connector.
    for (char ch : req) ASSERT_TRUE(raw_send(fd, std::string(1, ch)));
    std::string r = raw_read_all(fd, 5000);
    close(fd);
    EXPECT_EQ(status_of(r), 200) << r;
    EXPECT_EQ(queued(), 1);
}

TEST_F(MmsIn, BodyOverTheCapIsRefused) {
    start(CONNPROTO_MM7);
    const int saved = http_body_max;
    const std::string body = related(submit_req({"491701"}));
    // One byte less than the request needs, so this checks the exact edge. The global is restored
    // before the result is looked at, and the same body then passes.
    http_body_max = static_cast<int>(body.size()) - 1;
    std::string r = post(kRelated, body, kSoapAction);
    http_body_max = saved;
    EXPECT_EQ(status_of(r), 413) << r;
    EXPECT_EQ(queued(), 0);
    r = post(kRelated, body, kSoapAction);
    EXPECT_EQ(status_of(r), 200) << r;
    EXPECT_EQ(queued(), 1);
}

// A client that sends request after request on one connection and never
// reads the replies holds one instance at most: another client is served
// meanwhile, every request the server read was queued exactly once, and the
// instance ends when the client goes away unread.
TEST_F(MmsIn, ClientThatStopsReading) {
    start(CONNPROTO_MM1);
    const std::string body = send_req({"+491701/TYPE=PLMN"});
    // HTTP/1.1 keeps the connection open after a reply, so the requests can follow each other on
    // one connection; post() uses HTTP/1.0.
    const std::string one =
        "POST /mms HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/vnd.wap.mms-message\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int small = 2048;
    // Set before connect, while it can still shape the TCP window. A small buffer fills after few
    // replies, so the server gets stuck early.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    std::string many;
    for (int i = 0; i < 500; ++i) many += one;
    // Sent from a thread of its own, because the send can block once the server stops reading. The
    // thread uses fd and many by reference, so both must outlive it.
    std::thread writer([&] { raw_send(fd, many); });
    // The server stops taking requests once it cannot write its replies.
    int last = -1;
    ASSERT_TRUE(test_wait(
        [&] {
            // Stuck means the same count, above zero, in two polls at least 200 ms apart. The
            // first poll cannot succeed, as last starts at -1: a count of 7 is stored, and a
            // second 7 ends the wait.
            const int now = queued();
            const bool still = now == last && now > 0;
            last = now;
            if (!still) usleep(200000);
            return still;
        },
        10000));
    const int stuck = queued();
    // Another client is served while the first one stays stuck.
    std::string r = post("application/vnd.wap.mms-message", body);
    EXPECT_EQ(status_of(r), 200) << r;
    // Exactly one more: the new client's message was queued, and the stuck connection added
    // nothing in the meantime.
    EXPECT_EQ(queued(), stuck + 1);
    // The stuck client goes away without reading: its instance ends.
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    // The shutdown comes before the join, because it makes a blocked send return. Joining first
    // could wait forever.
    shutdown(fd, SHUT_RDWR);
    writer.join();
    close(fd);
    r = post("application/vnd.wap.mms-message", body);
    EXPECT_EQ(status_of(r), 200) << r;
}

// Two hundred connections that never send a byte and then go away leave
// the server as it was, and serving them costs no fixed wait each: the
// request after them is answered within the usual reply time.
TEST_F(MmsIn, IdleConnectionsComeAndGo) {
    start(CONNPROTO_MM1);
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) {
        int fd = raw_connect(port_);
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    // All connections are open at the same time before the first is closed, far more than the two
    // instances can hold at once.
    for (int fd : fds) close(fd);
    std::string r = post("application/vnd.wap.mms-message", send_req({"+491701/TYPE=PLMN"}));
    EXPECT_EQ(status_of(r), 200) << r;
    EXPECT_EQ(queued(), 1);
}

TEST_F(MmsIn, CurlPostsMm7) {
    log_lines ll;
    start(CONNPROTO_MM7);
    char path[] = "/tmp/vorn-mmsin-body-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string body = related(submit_req({"491701"}));
    ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    close(fd);
    // The body goes through a file with --data-binary, since the plain data option would strip the
    // line ends that the multipart format needs. The content type contains double quotes and angle
    // brackets, so the shell gets it in single quotes.
    std::string out = run_command("curl -s -H 'Content-Type: " + kRelated +
                                  "' -H 'SOAPAction: \"\"' --data-binary @" + path +
                                  " http://127.0.0.1:" + std::to_string(port_) + "/mm7");
    unlink(path);
    EXPECT_EQ(tag_text(out, "StatusCode"), "1000") << out << ll.stop();
    EXPECT_EQ(queued(), 1);
}

}  // namespace
