// TLS contexts with certificates made by openssl at test time, the XAUTH
// rules and the driver libraries of DLL connectors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/connector/connector.h"
#include "loader_fixture.h"
#include "foundation/dll.h"

using loadtest::line_of;
using loadtest::Loader;

namespace {

// Wraps settings in a CONNECTOR block. The closing ">" is appended directly, so body has to end
// with a newline for it to stand on its own line.
std::string section(const std::string &name, const std::string &body) {
    return "CONNECTOR " + name + " <\n" + body + ">\n";
}

// A PEM file with certificate and private key; an encrypted key when
// password is not empty.
std::string make_keyfile(const std::string &dir, const std::string &password) {
    // The names are fixed, so a second call with the same directory overwrites the first set of
    // files.
    std::string key = dir + "/key.pem", cert = dir + "/cert.pem", both = dir + "/server.pem";
    std::string enc = password.empty() ? "-nodes" : "-passout pass:" + password;
    // Creates a self-signed certificate on an elliptic curve key, valid for one day, and joins
    // certificate and key in one file. The && makes a failed openssl run show up in the exit
    // status instead of leaving a half-filled file unnoticed.
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 " + enc +
                      " -keyout " + key + " -out " + cert +
                      " -subj /CN=localhost -days 1 >/dev/null 2>&1 && cat " + cert + " " + key +
                      " > " + both;
    // Needs the openssl command on the machine. EXPECT is used because ASSERT returns without a
    // value and cannot stand in a function that returns a string.
    EXPECT_EQ(system(cmd.c_str()), 0);
    return both;
}

}  // namespace

// SMPPS turns TLS on by itself; there is no SSL=1 in the section. The file holds an encrypted key,
// so the context can only be built if SSL_PASSWORD reaches the key loading.
TEST_F(Loader, IncomingTlsWithKeyFileFromOpenssl) {
    std::string pem = make_keyfile(dir, "s3cret-pw");
    std::string log;
    ASSERT_EQ(load_logged(section("A",
                                  "PROTOCOL=SMPPS\nTYPE=INCOMING\nADDRESS=127.0.0.1:2775\n"
                                  "SSL_KEYFILE=" +
                                      pem + "\nSSL_PASSWORD=s3cret-pw\n"),
                          &log, 0, 1),
              0)
        << log;
    EXPECT_EQ(line_of(dump("A"), "sslinfo"), "sslinfo=1");
    // The key password is masked on the key-file line and nowhere in clear.
    EXPECT_NE(log.find("using keyfile `" + pem + "' and password `***'"), std::string::npos) << log;
    // Searches the whole log, so a password printed by any other message of the load fails the
    // test too.
    EXPECT_EQ(log.find("s3cret-pw"), std::string::npos);
}

// A key that cannot be decrypted costs only the connector: the load itself still returns 0, and
// the sign of the rejection is that the name cannot be found afterwards.
TEST_F(Loader, WrongKeyPasswordRejects) {
    std::string pem = make_keyfile(dir, "right");
    std::string log;
    ASSERT_EQ(load_logged(section("A",
                                  "PROTOCOL=SMPPS\nTYPE=INCOMING\nADDRESS=127.0.0.1:2775\n"
                                  "SSL_KEYFILE=" +
                                      pem + "\nSSL_PASSWORD=wrong\n"),
                          &log),
              0);
    EXPECT_EQ(connector_getbyname2("A", 1), nullptr);
    EXPECT_NE(log.find("SSL configuration was not ok, skipping A"), std::string::npos) << log;
}

TEST_F(Loader, GeneralKeyFileServesTlsAcrossRefreshes) {
    std::string pem = make_keyfile(dir, "");
    // The key file stands before the CONNECTOR block, as a general setting, and the connector has
    // none of its own.
    std::string cfg = "SSL_KEYFILE=" + pem + "\n" +
                      section("A", "PROTOCOL=SMPPS\nTYPE=INCOMING\nADDRESS=127.0.0.1:2775\n");
    ASSERT_EQ(load(cfg), 0);
    EXPECT_EQ(line_of(dump("A"), "sslinfo"), "sslinfo=1");
    // The second argument 1 makes this load a refresh of the running connectors. The context has
    // to be there afterwards as well.
    ASSERT_EQ(load(cfg, 1), 0);
    EXPECT_EQ(line_of(dump("A"), "sslinfo"), "sslinfo=1");
}

// The same SSL=1 has different needs by direction. An incoming connector has to present a
// certificate and is refused without one; an outgoing one acts as the TLS client and can do
// without.
TEST_F(Loader, SslWithoutKeyFile) {
    std::string log;
    ASSERT_EQ(load_logged(section("A",
                                  "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2775\n"
                                  "SSL=1\n"),
                          &log, 0, 1),
              1);
    EXPECT_NE(log.find("A Can't use SSL or TLS on an incoming connector without SSL_KEYFILE"),
              std::string::npos);
    EXPECT_EQ(connector_getbyname2("A", 1), nullptr);
    // Clears the table, so that the outgoing connector of the same name is a fresh load.
    connectors_free();
    // An outgoing connector builds a client context without a key file.
    ASSERT_EQ(load(section("A", "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:2775\nSSL=1\n")),
              0);
    EXPECT_EQ(line_of(dump("A"), "sslinfo"), "sslinfo=1");
}

// Nothing but the port asks for TLS here: the protocol is plain SMTP and the section has no SSL
// line.
TEST_F(Loader, SmtpPort465KeepsImplicitTlsAcrossRefreshes) {
    std::string pem = make_keyfile(dir, "");
    std::string cfg = "SSL_KEYFILE=" + pem + "\n" +
                      section("A", "PROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:465\n");
    ASSERT_EQ(load(cfg), 0);
    connector_t *c = connector_getbyname("A");
    EXPECT_NE(connector_getflags(c, 2) & 0x40000, 0);
    ASSERT_EQ(load(cfg, 1), 0);
    // Uses the pointer taken before the refresh, so the test also relies on a refresh updating the
    // connector in place.
    EXPECT_NE(connector_getflags(c, 2) & 0x40000, 0);
    EXPECT_EQ(line_of(dump("A"), "sslinfo"), "sslinfo=1");
}

// XAUTH and its defaults: resulting scheme and instances, per case.
TEST_F(Loader, XauthTable) {
    struct row {
        const char *body;
        const char *xauth;  // "" no line
        // Expected count after the loop has asked for one instance; 0 means that the connector
        // exists but was switched off.
        int instances;
        // Expected result of the verifying load. It is stricter than the instance count:
        // XAUTH=digest on HTTP falls back to BASIC and still runs one instance, yet verification
        // reports it. The SMTP default also depends on the port in these rows, LOGIN on 587 and
        // CRAM-MD5 on 25, and only the latter is reported.
        bool verify_fails;
    } rows[] = {
        {"PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:1/\nXAUTH=\nUSERNAME=u\n",
         "xauth=BASIC", 1, false},
        {"PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:1/\nXAUTH=digest\nUSERNAME=u\n",
         "xauth=BASIC", 1, true},
        {"PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:1/\nXAUTH=basic\nUSERNAME=u\n",
         "xauth=basic", 1, false},
        {"PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:25\nXAUTH=ntlm\nUSERNAME=u\n",
         "xauth=CRAM-MD5", 1, true},
        {"PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:587\nUSERNAME=u\nPASSWORD=p\n",
         "xauth=LOGIN", 1, false},
        {"PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:25\nUSERNAME=u\nPASSWORD=p\n",
         "xauth=CRAM-MD5", 1, true},
        {"PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:1/\nXAUTHUSERNAME=u\n"
         "XAUTHPASSWORD=p\n",
         "xauth=", 1, false},
        {"PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:1/\nXAUTHUSERNAME=u\n",
         "xauth=", 0, true},
        {"PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:1/\nXAUTH=BASIC\n", "xauth=BASIC",
         0, true},
        {"PROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:8080\nXAUTH=BASIC\n", "xauth=BASIC", 0,
         true},
        {"PROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:8080\nXAUTH=BASIC\nUSERS=users\n",
         "xauth=BASIC", 1, false},
        {"PROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:25\nUSERS=users\n", "xauth=CRAM-MD5", 1,
         true},
        {"PROTOCOL=CMGPAP\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:1/\n", "", 0, true},
        // The provisioning PIN: four digits or the connector stays off.
        {"PROTOCOL=PAP\nTYPE=INCOMING\nADDRESS=127.0.0.1:8080\nPROV_USERPIN=7413\n", "", 1, false},
        {"PROTOCOL=PAP\nTYPE=INCOMING\nADDRESS=127.0.0.1:8080\nPROV_USERPIN=74135\n", "", 0, true},
        {"PROTOCOL=PAP\nTYPE=INCOMING\nADDRESS=127.0.0.1:8080\nPROV_USERPIN=74a3\n", "", 0, true},
        {"PROTOCOL=HTTP-MOBILEWAY\nTYPE=OUTGOING\nADDRESS=http://u:p@127.0.0.1:1/\n", "xauth=basic",
         1, false},
    };
    // Rows with USERS=users refer to this file, so it has to exist before the first load. It can
    // be empty.
    write("users", "");
    for (const row &r : rows) {
        SCOPED_TRACE(r.body);
        // One instance is always requested, so a 0 in the result comes from the rules and not from
        // a missing setting.
        std::string body = std::string(r.body) + "INSTANCES=1\n";
        // The normal load returns 0 in every row, even where verification fails below.
        ASSERT_EQ(load(section("A", body)), 0);
        connector_t *c = connector_getbyname("A");
        ASSERT_NE(c, nullptr);
        std::string d = dump("A");
        EXPECT_EQ(line_of(d, "xauth"), r.xauth) << d;
        EXPECT_EQ(c->instances.load(), r.instances);
        // Each row loads the same connector name twice, so the table is emptied before the
        // verifying load and again before the next row.
        connectors_free();
        // The third argument 1 selects the verifying load, whose return value tells whether the
        // settings were found faulty.
        EXPECT_EQ(load(section("A", body), 0, 1), r.verify_fails ? 1 : 0);
        connectors_free();
    }
}

// ---- driver libraries --------------------------------------------------------

TEST_F(Loader, DriverLibraryFillsTheTable) {
    ASSERT_EQ(load(section("A", std::string("PROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\nLIBRARY=") +
                                    TESTDRIVER_PATH + "\n")),
              0);
    connector_t *c = connector_getbyname("A");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(connector_driver_library(c), nullptr);
    const protodriver_t *d = c->protodriver;
    EXPECT_EQ(d->flags, 0);
    // funcexists holds one mark per driver function: 1 for an entry found in the library, 0 for
    // one that is absent or was not looked up.
    EXPECT_EQ(d->funcexists[27], 1);
    EXPECT_EQ(d->funcexists[28], 1);
    EXPECT_EQ(d->funcexists[29], 0);
    // Without a transport of its own the library's transport entries are
    // not looked up.
    EXPECT_EQ(d->funcexists[33], 0);
    EXPECT_EQ(dll_refcount(TESTDRIVER_PATH), 1);
    // A refresh opens it again and closes the previous reference.
    ASSERT_EQ(load(section("A", std::string("PROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\nLIBRARY=") +
                                    TESTDRIVER_PATH + "\nLIBRARY_CONFIG=own-transport\n"),
                   1),
              0);
    // The count is 1 again and not 2: a refresh that forgot the old reference would keep the
    // library loaded after the connectors are gone.
    EXPECT_EQ(dll_refcount(TESTDRIVER_PATH), 1);
    // Read through c again, because d was taken before the refresh. LIBRARY_CONFIG now makes the
    // library announce its own transport, so the entries from 33 on are looked up, and one that it
    // lacks, such as 37, stays 0.
    EXPECT_EQ(c->protodriver->flags, 1);
    EXPECT_EQ(c->protodriver->funcexists[33], 1);
    EXPECT_EQ(c->protodriver->funcexists[35], 1);
    EXPECT_EQ(c->protodriver->funcexists[38], 1);
    EXPECT_EQ(c->protodriver->funcexists[37], 0);
    connectors_free();
    // Freeing the connectors gives back the last reference.
    EXPECT_EQ(dll_refcount(TESTDRIVER_PATH), 0);
}

// Two connectors naming one library share one loaded copy; each gets its
// own driver table from its own configuration text.
TEST_F(Loader, TwoConnectorsShareOneLoadedLibrary) {
    // Held here so that its setup count survives the test.
    dll_t *mine = dll_open(TESTDRIVER_PATH);
    ASSERT_NE(mine, nullptr);
    // The counter is a variable inside the library, so the pointer is valid only while the library
    // stays loaded; the reference in mine guarantees that.
    auto *calls = static_cast<int *>(dll_sym(mine, "driver_setup_calls"));
    ASSERT_NE(calls, nullptr);
    // Only the difference is checked later, so setup calls made before this point do not matter.
    const int before = *calls;
    ASSERT_EQ(load(section("A", std::string("PROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\nLIBRARY=") +
                                    TESTDRIVER_PATH + "\n") +
                   section("B", std::string("PROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\nLIBRARY=") +
                                    TESTDRIVER_PATH + "\nLIBRARY_CONFIG=own-transport\n")),
              0);
    connector_t *a = connector_getbyname("A");
    connector_t *b = connector_getbyname("B");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(connector_driver_library(a), mine);
    EXPECT_EQ(connector_driver_library(b), mine);
    // One reference each for mine, A and B.
    EXPECT_EQ(dll_refcount(TESTDRIVER_PATH), 3);
    // Setup runs once per connector even though the library is loaded once. That is how A and B
    // can get different tables from the same code.
    EXPECT_EQ(*calls, before + 2);
    EXPECT_EQ(a->protodriver->flags, 0);
    EXPECT_EQ(b->protodriver->flags, 1);
    EXPECT_EQ(a->protodriver->funcexists[35], 0);
    EXPECT_EQ(b->protodriver->funcexists[35], 1);
    connectors_free();
    EXPECT_EQ(dll_refcount(TESTDRIVER_PATH), 1);
    // Closed last, after the connectors have returned their two references.
    dll_close(mine);
}

TEST_F(Loader, LibraryWithoutSetupIsClosedAndRejected) {
    // Capturing has to start before the load, as the message about the missing function is written
    // to stderr.
    testing::internal::CaptureStderr();
    ASSERT_EQ(load(section("A", std::string("PROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\nLIBRARY=") +
                                    TESTDRIVER_NOSETUP_PATH + "\n")),
              0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(connector_getbyname2("A", 1), nullptr);
    EXPECT_NE(err.find("Can't find driver_setup: "), std::string::npos) << err;
    // The library could be opened and was found unusable only afterwards, so the rejecting path
    // has to close it again.
    EXPECT_EQ(dll_refcount(TESTDRIVER_NOSETUP_PATH), 0);
}

// With INSTANCES=0 the connector is kept and passes verification, but its library is left alone. A
// library is therefore opened only for a connector that is meant to run.
TEST_F(Loader, DllConnectorWithoutInstancesOpensNothing) {
    ASSERT_EQ(load(section("A", std::string("PROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=0\nLIBRARY=") +
                                    TESTDRIVER_PATH + "\n"),
                   0, 1),
              0);
    ASSERT_NE(connector_getbyname("A"), nullptr);
    EXPECT_EQ(connector_driver_library(connector_getbyname("A")), nullptr);
    EXPECT_EQ(dll_refcount(TESTDRIVER_PATH), 0);
}

TEST_F(Loader, LibraryNameWithoutSlashIsTakenFromVorndir) {
    // Placed in the test's own directory, so that the bare name in LIBRARY has a file to find
    // there.
    std::filesystem::copy_file(TESTDRIVER_PATH, dir + "/mydriver.so");
    ASSERT_EQ(load(section("A", "PROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\nLIBRARY=mydriver.so\n")),
              0);
    // References are counted by path, so a 1 under the full name proves which file the loader
    // opened.
    EXPECT_EQ(dll_refcount((dir + "/mydriver.so").c_str()), 1);
}

TEST(Dll, RefusesNamesWithoutPathAndCountsReferences) {
    // The system loader would search its library directories for a name without a slash. A null
    // result here, with the message checked next, shows that the name is refused before that.
    EXPECT_EQ(dll_open("libc.so.6"), nullptr);
    EXPECT_NE(std::string(dll_error()).find("not a path"), std::string::npos);
    dll_t *a = dll_open(TESTDRIVER_PATH);
    dll_t *b = dll_open(TESTDRIVER_PATH);
    ASSERT_NE(a, nullptr);
    // Opening the same path twice returns the same handle and raises the count, so each dll_open
    // needs its own dll_close.
    EXPECT_EQ(a, b);
    EXPECT_EQ(dll_refcount(TESTDRIVER_PATH), 2);
    EXPECT_NE(dll_sym(a, "driver_setup"), nullptr);
    EXPECT_EQ(dll_sym(a, "no_such_symbol"), nullptr);
    dll_close(a);
    EXPECT_EQ(dll_refcount(TESTDRIVER_PATH), 1);
    dll_close(b);
    EXPECT_EQ(dll_refcount(TESTDRIVER_PATH), 0);
    EXPECT_EQ(dll_open("/nonexistent/lib.so"), nullptr);
}

// The https scheme switches TLS on although PROTOCOL is HTTP, and the path after the port becomes
// the connector's url.
TEST_F(Loader, IncomingHttpsKeepsItsAddressAndTlsAcrossRefreshes) {
    std::string pem = make_keyfile(dir, "");
    std::string cfg =
        "SSL_KEYFILE=" + pem + "\n" +
        section("A", "PROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=https://127.0.0.1:8443/api\n");
    ASSERT_EQ(load(cfg), 0);
    std::string first = dump("A");
    EXPECT_EQ(line_of(first, "sslinfo"), "sslinfo=1");
    EXPECT_EQ(line_of(first, "url"), "url=/api");
    // A refresh does not read the address of an incoming connector again,
    // even when it changed.
    ASSERT_EQ(load("SSL_KEYFILE=" + pem + "\n" +
                       section("A", "PROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:9999\n"),
                   1),
              0);
    // Comparing the complete dumps covers TLS state and url together with everything else that is
    // printed.
    EXPECT_EQ(dump("A"), first);
}
