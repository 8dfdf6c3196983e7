// The private MariaDB server of the tests: servers that run side by side
// (one per test process) must not reach into each other's files.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "mariadb_fixture.h"

namespace {

// A starting server deletes every "#sql*" file of its tmpdir, taking them
// for the internal temporary tables of a server that died. With the tmpdir
// shared, those were the live tables of a server running a DESCRIBE at that
// moment: the statement failed, or that server crashed, and the test using
// it ended in the driver's panic exit.
TEST(MariadbFixture, StartingServerLeavesOtherServersTemporaryTables) {
    vorntest::mariadb_server *running = vorntest::MariadbEnvironment::server();
    ASSERT_NE(running, nullptr) << vorntest::MariadbEnvironment::start_error();
    const std::string tmpdir = running->admin_value("SELECT @@tmpdir");
    EXPECT_EQ(tmpdir.rfind(running->datadir() + "/", 0), 0u)
        << "tmpdir " << tmpdir << " is not the server's own";

    // As the server's own temporary table would look where the next server
    // starts, and in the shared directory.
    const std::string names[] = {
        tmpdir + "/#sql-temptable-probe-" + std::to_string(getpid()) + ".MAI",
        "/tmp/#sql-temptable-probe-" + std::to_string(getpid()) + ".MAI"};
    for (const std::string &n : names) {
        int fd = open(n.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << n;
        close(fd);
    }
    vorntest::mariadb_server next;
    std::string why;
    ASSERT_TRUE(next.start(&why)) << why;
    for (const std::string &n : names) {
        EXPECT_TRUE(std::filesystem::exists(n)) << n << " was deleted by another server";
        std::filesystem::remove(n);
    }
}

}  // namespace
