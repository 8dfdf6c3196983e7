// Process titles and the version string.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "daemon/proctitle.h"
#include "daemon/version.h"

namespace {

// An argument and environment area laid out as the kernel does: the strings
// back to back, each with its terminator.
struct FakeProcess {
    char area[64];
    char *argv[4];
    char *envp[3];
    FakeProcess() {
        static const char strings[] = "vornd\0--fg\0-debug\0VORNDIR=/etc/vorn\0X=1";
        static_assert(sizeof strings <= sizeof area);
        memset(area, 'z', sizeof area);
        memcpy(area, strings, sizeof strings);
        argv[0] = area;
        argv[1] = area + 6;
        argv[2] = area + 11;
        argv[3] = nullptr;
        envp[0] = area + 18;
        envp[1] = area + 36;
        envp[2] = nullptr;
    }
    // Index of the last terminator of the area.
    static constexpr size_t kEnd = 39;
};

}  // namespace

TEST(ProcTitle, EnvironmentSurvivesTheTitle) {
    FakeProcess p;
    init_set_proc_title(p.argv, p.envp);
    // The environment now lives outside the area, unchanged.
    EXPECT_STREQ(p.envp[0], "VORNDIR=/etc/vorn");
    EXPECT_STREQ(p.envp[1], "X=1");
    EXPECT_FALSE(p.envp[0] >= p.area && p.envp[0] < p.area + sizeof p.area);

    set_proc_title("vornd - %s", "fork helper");
    EXPECT_STREQ(p.area, "vornd - fork helper");
    EXPECT_EQ(p.argv[1], nullptr);
    for (size_t i = strlen("vornd - fork helper"); i <= FakeProcess::kEnd; i++)
        EXPECT_EQ(p.area[i], '\0') << i;
    EXPECT_EQ(p.area[FakeProcess::kEnd + 1], 'z') << "wrote past the area";
    EXPECT_STREQ(p.envp[0], "VORNDIR=/etc/vorn");
    free(p.envp[0]);
    free(p.envp[1]);
}

TEST(ProcTitle, LongTitleIsCutToTheArea) {
    FakeProcess p;
    init_set_proc_title(p.argv, p.envp);
    std::string longer(200, 'T');
    set_proc_title("%s", longer.c_str());
    // At most (end - start - 2) bytes with the terminator.
    EXPECT_EQ(strlen(p.area), FakeProcess::kEnd - 3);
    EXPECT_EQ(p.area[FakeProcess::kEnd + 1], 'z');
    free(p.envp[0]);
    free(p.envp[1]);
}

TEST(ProcTitle, EnvironmentOutsideTheArgumentsIsNotUsed) {
    FakeProcess p;
    char elsewhere[] = "HOME=/root";
    p.envp[0] = elsewhere;
    p.envp[1] = nullptr;
    init_set_proc_title(p.argv, p.envp);
    EXPECT_STREQ(p.envp[0], "HOME=/root");
    set_proc_title("%s", std::string(100, 'T').c_str());
    // Only the argument strings were free: the last terminator is at 17.
    EXPECT_EQ(strlen(p.area), 17u - 3);
    EXPECT_STREQ(p.area + 18, "VORNDIR=/etc/vorn");
    free(p.envp[0]);
}

TEST(Version, StringAndPlatform) {
    char buf[VERSION_BUFSIZE];
    EXPECT_EQ(version_get(buf, "7.2"), buf);
    std::string v = buf;
    EXPECT_EQ(v.rfind("7.2.", 0), 0u) << v;
    size_t slash = v.find('/');
    ASSERT_NE(slash, std::string::npos);
    EXPECT_EQ(v.size() - slash - 1, 10u) << v;  // yyyy-mm-dd
    EXPECT_STREQ(version_getos(), "Linux 64-bit, x86");
    EXPECT_EQ(version_get(nullptr, "1"), nullptr);
}

TEST(Version, BannerFramesTheText) {
    testing::internal::CaptureStdout();
    version_info2("ACME", "1.0");
    std::string out = testing::internal::GetCapturedStdout();
    char buf[VERSION_BUFSIZE];
    std::string text = std::string("ACME ") + version_get(buf, "1.0") + " (Linux 64-bit, x86)";
    std::string rule(text.size(), '-');
    EXPECT_EQ(out, rule + "\n" + text + "\n" + rule + "\n");
}
