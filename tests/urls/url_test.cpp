// Address parsing: the user part of an address.
#include <gtest/gtest.h>

#include <string>

#include "foundation/vbuftype.h"
#include "foundation/url.h"

namespace {

struct Case {
    const char *address, *user, *password, *host, *port;
};

TEST(UrlCreate, UserPartEndsAtTheLastAtBeforeTheHost) {
    const Case cases[] = {
        {"mysql://u:pw@db.example:3307/vorn", "u", "pw", "db.example", "3307"},
        {"mysql://u:p@ss@db.example/vorn", "u", "p@ss", "db.example", "3306"},
        {"mysql://file:@pw9@host/db", "file", "@pw9", "host", "3306"},
        {"http://a@b:c@d@host:8080/x@y", "a@b", "c@d", "host", "8080"},
        {"http://user@host/path@x", "user", "", "host", "80"},
        {"http://host/a@b", "", "", "host", "80"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.address);
        url_t *u = url_create(k.address);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(std::string(vbuf_tostring(&u->username)), k.user);
        EXPECT_EQ(std::string(vbuf_tostring(&u->password)), k.password);
        EXPECT_EQ(std::string(vbuf_tostring(&u->host)), k.host);
        EXPECT_EQ(std::string(vbuf_tostring(&u->port)), k.port);
        url_free(u);
    }
}

}  // namespace
