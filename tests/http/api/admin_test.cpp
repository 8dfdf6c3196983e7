// "/admin/" paths on an incoming HTTP connector with XAUTH: the listings
// read by jq, every right against its command, the connector operations on
// a connector's queue and the configuration listing with values from the
// environment, booleans and secrets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "config/dynconf.h"
#include "config/settings.h"
#include "core/instance/connectors.h"
#include "foundation/log.h"
#include "foundation/tree.h"
#include "http/admin.h"
#include "store/qestore.h"

namespace apitest {
namespace {

std::string basic(const std::string &user, const std::string &pw) {
    vbuf_t out;
    vbuf_init0(&out);
    std::string up = user + ":" + pw;
    xsto64_nobreak(up.data(), static_cast<int>(up.size()), &out);
    std::string s = "Authorization: Basic " + std::string(vbuf_notnull(&out)) + "\r\n";
    vbuf_freeptr(&out);
    return s;
}

char *fake_version(char *buf, const char *) {
    strcpy(buf, "9.8/2026-01-02");
    return buf;
}

int reloads = 0;
int fake_refresh(int closeall, void *) {
    reloads++;
    return closeall == 0 ? 0 : -1;
}

class Admin : public ApiFixture {
protected:
    void SetUp() override {
        start(0, 0, 0, [](connector_settings_t *d) { d->xauth = xstrdup(""); });
        std::ofstream(dir_ + "/users") << "alice secret\n"
                                          "bob bobpw\n"
                                          "root rootpw ADMIN\n"
                                          "guest guestpw GUEST\n"
                                          "user userpw USER\n"
                                          "internal internalpw INTERNAL\n"
                                          "bits bitspw\n";
        ASSERT_EQ(accessuser_load(c_, (dir_ + "/users").c_str()), 0);
        http_admin_hooks.version_get = fake_version;
        connector_services.refresh = fake_refresh;
        reloads = 0;
    }
    void TearDown() override {
        http_admin_hooks.version_get = nullptr;
        connector_services.refresh = nullptr;
        ApiFixture::TearDown();
    }
    // Gives a user exactly these permission bits.
    void set_perms(const char *user, int perms) {
        vbuf_t key;
        vbuf_init0(&key);
        vbuf_append(&key, user);
        mutex_lock(c_->auh->lock);
        auto *au = static_cast<accessuser_t *>(tree_getvalue(c_->auh->accessusers, &key));
        ASSERT_NE(au, nullptr);
        au->perms = perms;
        mutex_unlock(c_->auh->lock);
        vbuf_freeptr(&key);
    }
    std::string as(const std::string &user, const std::string &pw, const std::string &path) {
        return get(path, basic(user, pw));
    }
    std::string root(const std::string &path) { return as("root", "rootpw", path); }
    // Submits n messages as user to the sink.
    void submit(const std::string &user, const std::string &pw, int n) {
        for (int i = 0; i < n; i++)
            ASSERT_EQ(status_of(as(user, pw,
                                   "/bin/send?DESTADDR=49" + std::to_string(100 + i) +
                                       "&SOURCEADDR=" + user + "&MESSAGE=m")),
                      200);
    }
    // The stored entries as the XML export writes them.
    static std::string store_export() {
        char *buf = nullptr;
        size_t len = 0;
        FILE *fp = open_memstream(&buf, &len);
        qe_export(fp);
        fclose(fp);
        std::string s(buf, len);
        free(buf);
        return s;
    }
    static std::string jq(const std::string &json, const std::string &filter) {
        return run_command("printf '%s' '" + json + "' | jq -r '" + filter + "' 2>&1");
    }
};

TEST_F(Admin, InfoWithAndWithoutType) {
    std::string r = root("/admin/info");
    EXPECT_EQ(status_of(r), 200) << r;
    EXPECT_EQ(r.find("Content-Type"), std::string::npos) << r;
    // No configuration has been made current here: no activation time.
    EXPECT_EQ(body_of(r), "{ \"info\": { \"version\": \"9.8\\/2026-01-02\" } }");
    r = root("/admin/info.json");
    EXPECT_NE(r.find("Content-Type: application/json"), std::string::npos) << r;
    EXPECT_EQ(jq(body_of(r), ".info.version"), "9.8/2026-01-02\n");
}

TEST_F(Admin, LoginAndRights) {
    // Wrong credentials: the login result in each reply form.
    std::string r = as("root", "wrong", "/admin/info");
    EXPECT_EQ(status_of(r), 401);
    EXPECT_EQ(body_of(r), "-1\n3\nLogin failed\r\n");
    r = as("nobody", "x", "/admin/connectors.json");
    EXPECT_EQ(status_of(r), 401);
    EXPECT_EQ(jq(body_of(r), ".results[0].statustext"), "Login failed\n");
    EXPECT_EQ(status_of(get("/admin/info")), 401);

    // Each command against its bit: refused (401, empty body) with every
    // other ADMIN bit, done with its own bit alone.
    connector_t *other =
        test_connector("adminother" + std::to_string(unique_no()), CONNECTOR_TYPE_OUTGOING, 0);
    const std::string sink = "/admin/connector/" + sink_name_;
    struct row_t {
        std::string path;
        int bit;
        std::string done;
    } rows[] = {
        {"/admin/info/reload", 0x80, "{ \"status\": 0 }"},
        {sink + "/hold", 0x100, "{}"},
        {sink + "/unhold", 0x100, "{}"},
        {sink + "/forceclose", 0x1000, "{}"},
        {sink + "/release", 0x1000, "{}"},
        {sink + "/bounce", 0x1000, "{}"},
        {sink + "/clear", 0x20000, "{}"},
        {sink + "/moveall/" + other->name, 0x2000, "{}"},
        {"/admin/config", 0x8000, ""},
    };
    for (const auto &row : rows) {
        set_perms("bits", ACCESSUSER_PERMS_ADMIN & ~row.bit);
        r = as("bits", "bitspw", row.path);
        EXPECT_EQ(status_of(r), 401) << row.path;
        EXPECT_EQ(body_of(r), "") << row.path;
        set_perms("bits", row.bit);
        r = as("bits", "bitspw", row.path);
        EXPECT_EQ(status_of(r), 200) << row.path << r;
        if (!row.done.empty()) {
            EXPECT_EQ(body_of(r), row.done) << row.path;
        }
    }
    EXPECT_EQ(reloads, 1);
    // A USER may not reload; the lists need no bit.
    r = as("user", "userpw", "/admin/info/reload");
    EXPECT_EQ(status_of(r), 401);
    EXPECT_EQ(body_of(r), "");
    for (const char *p : {"/admin/info", "/admin/connectors", "/admin/satpools"})
        EXPECT_EQ(status_of(as("guest", "guestpw", p)), 200) << p;
    // A missing right in the JSON form: the empty results document.
    r = as("guest", "guestpw", sink + "/hold.json");
    EXPECT_EQ(status_of(r), 401);
    EXPECT_EQ(jq(body_of(r), ".results | length"), "0\n");
    drain(other);
}

// A reload that failed answers its status and why, the lines `vornd
// --reload` and the QSP RELOAD give, as JSON strings: quotes, backslashes
// and control characters escaped, UTF-8 as it is.
TEST_F(Admin, FailedReloadAnswersWhy) {
    connector_services.refresh = [](int, void *) {
        connector_refresh_note_line(
            "config_reader_read: Parse failed on row 3 in file "
            "/etc/vorn/server.cfg: `%% \"q\" \\ t\tr\xC3\xA9'");
        connector_refresh_note_line(
            "dynconf3_verify_mandatory_options: section `d' is missing the mandatory option "
            "`TYPE'");
        return 1;
    };
    const std::string body = body_of(root("/admin/info/reload"));
    EXPECT_EQ(body,
              "{ \"status\": 1, \"errors\": [ \"config_reader_read: Parse failed on row 3 in file "
              "/etc/vorn/server.cfg: `%% \\\"q\\\" \\\\ t\\tr\xC3\xA9'\", "
              "\"dynconf3_verify_mandatory_options: section `d' is missing the mandatory option "
              "`TYPE'\" ] }");
    // Failed without a word: the status alone.
    connector_services.refresh = [](int, void *) { return 14; };
    EXPECT_EQ(body_of(root("/admin/info/reload")), "{ \"status\": 14 }");
}

TEST_F(Admin, UnknownPathsAndOperations) {
    std::string r = root("/admin/connector/" + sink_name_ + "/pause");
    EXPECT_EQ(status_of(r), 200);
    EXPECT_EQ(body_of(r), "{ \"error\": \"Unknown operation pause\" }");
    for (std::string p : std::vector<std::string>{
             "/admin/connector/nosuch/hold", "/admin/connector/a.b/hold", "/admin/",
             "/admin/unknown", "/admin/connector/" + sink_name_,
             "/admin/connector/" + sink_name_ + "/hold/",
             "/admin/connector/" + sink_name_ + "/moveall/nosuch", "/admin/queue/nosuch",
             "/admin/queue", "/admin/connector/" + sink_name_ + "/hold/" + sink_name_ + "/x"}) {
        r = root(p);
        EXPECT_EQ(status_of(r), 404) << p;
        EXPECT_EQ(body_of(r), "") << p;
    }
    // Nothing was held on the way.
    EXPECT_EQ(connector_getflags(sink_, 0) & CONNECTOR_F0_HOLD, 0);
}

TEST_F(Admin, ConnectorListing) {
    // The request's own instance is connected: its peer and user show.
    std::string r = root("/admin/connectors");
    EXPECT_EQ(status_of(r), 200);
    EXPECT_NE(r.find("Content-Type: application/json"), std::string::npos) << r;
    const std::string b = body_of(r);
    const std::string me = c_->name;
    EXPECT_EQ(
        jq(b, ".list[] | select(.name==\"" + me + "\") | [.type, .protocol, .instances] | @tsv"),
        "INCOMING\tHTTP\t2\n")
        << b;
    EXPECT_EQ(jq(b, ".list[] | select(.name==\"" + me +
                        "\") | .children[] | select(.username==\"root\") | .remoteip"),
              "127.0.0.1\n")
        << b;
    EXPECT_EQ(jq(b, ".list[] | select(.name==\"" + sink_name_ + "\") | [.type, .qstats1] | @tsv"),
              "OUTGOING\t0.00\n");
    // Sorted by name.
    EXPECT_EQ(jq(b, "[.list[].name] == ([.list[].name] | sort)"), "true\n");
}

TEST_F(Admin, QueueListingAndOwnEntries) {
    submit("alice", "secret", 15);
    submit("bob", "bobpw", 10);
    ASSERT_EQ(queued(sink_), 25);
    std::string r = root("/admin/queue/" + sink_name_);
    EXPECT_EQ(status_of(r), 200);
    std::string b = body_of(r);
    EXPECT_EQ(jq(b, "[(.queue | length), .queuesize] | @tsv"), "10\t25\n") << b;
    EXPECT_EQ(jq(b,
                 ".queue[0] | [.msgtype, (.starttime | test(\"^[0-9]{4}-[0-9]{2}-[0-9]{2} "
                 "[0-9]{2}:[0-9]{2}:[0-9]{2}$\")), .destaddr] | @tsv"),
              "1\ttrue\t49100\n")
        << b;
    // Without 0x40 a user sees only its own entries.
    r = as("alice", "secret", "/admin/queue/" + sink_name_);
    b = body_of(r);
    EXPECT_EQ(jq(b,
                 "[(.queue | length), .queuesize, ([.queue[].username] | unique | join(\",\"))] | "
                 "@tsv"),
              "10\t15\talice\n")
        << b;
}

TEST_F(Admin, HoldClearAndMove) {
    std::string path = "/admin/connector/" + sink_name_;
    EXPECT_EQ(body_of(root(path + "/hold")), "{}");
    EXPECT_NE(connector_getflags(sink_, 0) & CONNECTOR_F0_HOLD, 0);
    EXPECT_EQ(body_of(root(path + "/unhold")), "{}");
    EXPECT_EQ(connector_getflags(sink_, 0) & CONNECTOR_F0_HOLD, 0);
    EXPECT_EQ(body_of(root(path + "/forceclose")), "{}");
    EXPECT_NE(connector_getflags(sink_, 1) & CONNECTOR_F1_FORCED_CLOSE, 0);
    EXPECT_EQ(body_of(root(path + "/release")), "{}");
    EXPECT_EQ(connector_getflags(sink_, 1) & CONNECTOR_F1_FORCED_CLOSE, 0);

    // moveall: every entry and its stored copy go to the target.
    submit("alice", "secret", 3);
    connector_t *other =
        test_connector("adminmove" + std::to_string(unique_no()), CONNECTOR_TYPE_OUTGOING, 0);
    EXPECT_EQ(body_of(root(path + "/moveall/" + other->name)), "{}");
    EXPECT_EQ(queued(sink_), 0);
    EXPECT_EQ(queued(other), 3);
    const std::string moved = store_export();
    for (QE *qe : entries(other))
        EXPECT_NE(moved.find(std::string("<id>") + qe_id_s(qe) + "</id>"), std::string::npos);
    // clear: the queue and the store are emptied.
    submit("bob", "bobpw", 4);
    std::vector<std::string> ids;
    for (QE *qe : entries(sink_)) ids.push_back(qe_id_s(qe));
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(body_of(root(path + "/clear")), "{}");
    EXPECT_EQ(queued(sink_), 0);
    const std::string stored = store_export();
    for (const std::string &id : ids)
        EXPECT_EQ(stored.find("<id>" + id + "</id>"), std::string::npos) << id;
    drain(other);
}

// The configuration listing needs a current configuration of its own.
class AdminConfig : public Admin {
protected:
    std::string confdir_;
    std::vector<std::string> env_store_;
    std::vector<char *> envp_;
    char *saved_vorndir_ = nullptr;

    void SetUp() override {
        Admin::SetUp();
        char tmpl[] = "/tmp/vorn-adminconf-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        confdir_ = tmpl;
        mkdir((confdir_ + "/log").c_str(), 0700);
        setenv("VORNDIR", confdir_.c_str(), 1);
        saved_vorndir_ = vorndir;
        vorndir = const_cast<char *>(confdir_.c_str());
        ASSERT_EQ(dynconf3_init(), 0);
        env_store_ = {"VORN_CMREXPIRE=77"};
        for (auto &e : env_store_) envp_.push_back(e.data());
        envp_.push_back(nullptr);
        dynconf3_set_envp(envp_.data());
        std::ofstream(confdir_ + "/users") << "x y\n";
        std::ofstream(confdir_ + "/server.cfg")
            << "LOGLEVEL=INFO\nNOEXPIRE=1\nNOLOGSERVER=0\n"
               "CONNECTOR in1 <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:1\n"
               "USERS=users\nPASSWORD=topsecret\nREGEXP_DESTADDR=^a\\b\"c$\n>\n"
               "CONNECTOR out1 <\nTYPE=OUTGOING\nPROTOCOL=SMPP\n"
               "ADDRESS=smpp://u:pw9@127.0.0.1:2\n>\n"
               "DB d1 <\nTYPE=MYSQL\n>\n";
        dynconf3_t *dc3 = dynconf3_new();
        ASSERT_NE(dc3, nullptr);
        dynconf3_use(dc3);
    }
    void TearDown() override {
        dynconf3_use(nullptr);
        dynconf3_set_envp(nullptr);
        dynconf3_destroy();
        vorndir = saved_vorndir_;
        unsetenv("VORNDIR");
        std::filesystem::remove_all(confdir_);
        Admin::TearDown();
    }
};

TEST_F(AdminConfig, PlainTextJsonAndHiddenValues) {
    std::string r = root("/admin/config");
    EXPECT_EQ(status_of(r), 200);
    std::string b = body_of(r);
    // The environment value is hidden from an ADMIN; booleans on and off.
    EXPECT_NE(b.find("\n# CMREXPIRE set from the environment, value is hidden."), std::string::npos)
        << b;
    EXPECT_EQ(b.find("77"), std::string::npos) << b;
    EXPECT_NE(b.find("\nNOEXPIRE\n"), std::string::npos) << b;
    EXPECT_NE(b.find("\nNOLOGSERVER=0\n"), std::string::npos) << b;
    EXPECT_NE(b.find("\nLOGLEVEL=INFO"), std::string::npos) << b;
    EXPECT_NE(b.find("\n\nCONNECTOR in1 <\n"), std::string::npos) << b;
    EXPECT_NE(b.find("\nUSERS=users\n"), std::string::npos) << b;
    EXPECT_NE(b.find("\n>\n\nCONNECTOR out1 <"), std::string::npos) << b;
    // No secret in the clear, in a key or inside an address.
    EXPECT_EQ(b.find("topsecret"), std::string::npos) << b;
    EXPECT_EQ(b.find("pw9"), std::string::npos) << b;
    // INTERNAL sees the environment value, still not the secrets.
    b = body_of(as("internal", "internalpw", "/admin/config"));
    EXPECT_NE(b.find("\nCMREXPIRE=77"), std::string::npos) << b;
    EXPECT_EQ(b.find("topsecret"), std::string::npos) << b;

    r = root("/admin/config.json");
    b = body_of(r);
    EXPECT_NE(r.find("Content-Type: text/plain"), std::string::npos) << r;
    EXPECT_EQ(jq(b, ".config.connectors.in1.REGEXP_DESTADDR"), "^a\\b\"c$\n") << b;
    EXPECT_EQ(jq(b, ".config.general.NOEXPIRE + .config.general.NOLOGSERVER"), "10\n") << b;
    EXPECT_EQ(jq(b, ".config.general.CMREXPIRE"),
              "# CMREXPIRE set from the environment, value is hidden.\n")
        << b;
    EXPECT_EQ(jq(b, ".config.databases.d1.TYPE"), "MYSQL\n") << b;
    EXPECT_EQ(jq(b, "[.config.connectors | keys[]] | join(\",\")"), "in1,out1\n") << b;
    EXPECT_EQ(b.find("topsecret"), std::string::npos) << b;
    // A user without 0x8000.
    r = as("user", "userpw", "/admin/config");
    EXPECT_EQ(status_of(r), 401);
    EXPECT_EQ(body_of(r), "");
}

}  // namespace
}  // namespace apitest
