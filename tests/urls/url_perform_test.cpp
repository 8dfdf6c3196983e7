// The walk over a URL's alternatives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/url.h"

namespace {

struct walk_t {
    std::vector<std::string> tried;
    std::string good;  // host that answers 0
};

int attempt(url_t *u, void *arg) {
    auto *w = static_cast<walk_t *>(arg);
    w->tried.push_back(vbuf_notnull(&u->host));
    return w->tried.back() == w->good ? 0 : -1;
}

TEST(UrlPerform, TriesAlternativesInOrderUntilOneAnswers) {
    url_t *u = url_create("|mysql://a:1/|mysql://b:2/|mysql://c:3/");
    ASSERT_NE(u, nullptr);
    walk_t w{{}, "b"};
    url_t *got = url_perform(u, attempt, &w);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(vbuf_notnull(&got->port)), "2");
    EXPECT_EQ(w.tried, (std::vector<std::string>{"a", "b"}));
    // Without round robin every walk starts at the first.
    // "a" failed and is paused now: the next walk passes over it unrun.
    w.tried.clear();
    url_perform(u, attempt, &w);
    EXPECT_EQ(w.tried, (std::vector<std::string>{"b"}));
    w = {{}, "none"};
    EXPECT_EQ(url_perform(u, attempt, &w), nullptr);
    EXPECT_EQ(w.tried, (std::vector<std::string>{"b", "c"}));
    url_free(u);
}

TEST(UrlPerform, RoundRobinStartsAfterTheLastSuccess) {
    url_t *u = url_create("|a:1|b:2|c:3|RR");
    ASSERT_NE(u, nullptr);
    walk_t w{{}, "b"};
    ASSERT_NE(url_perform(u, attempt, &w), nullptr);
    // The next walk starts after "b"; "a" failed before and is paused.
    w.tried.clear();
    w.good = "c";
    ASSERT_NE(url_perform(u, attempt, &w), nullptr);
    EXPECT_EQ(w.tried, (std::vector<std::string>{"c"}));
    url_free(u);
}

TEST(UrlPerform, PlainUrlAndNulls) {
    url_t *u = url_create("mysql://h:9/db");
    walk_t w{{}, "h"};
    EXPECT_EQ(url_perform(u, attempt, &w), u);
    EXPECT_EQ(url_perform(nullptr, attempt, &w), nullptr);
    EXPECT_EQ(url_perform(u, nullptr, &w), nullptr);
    url_free(u);
}

}  // namespace
