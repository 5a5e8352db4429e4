// The session manager's rules: the working memory a session starts with, the
// text of a memory input and the checkpoint names.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "memory/recallsteward.hpp"

using tv::Array;
using tv::Value;
using tv::memory::steward::SessionRules;

TEST(SessionRules, APreloadKeepsTheFirstOfTheNewestListed) {
    for (size_t listed : {0u, 3u, 5u, 10u}) {
        Array newest;
        for (size_t i = 0; i < listed; ++i) newest.emplace_back(static_cast<long long>(i));
        Array kept = SessionRules::preload(Value(newest));
        ASSERT_EQ(kept.size(), std::min<size_t>(listed, SessionRules::kPreloaded)) << listed;
        for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], newest[i]);
    }
}

TEST(SessionRules, TheTextOfAMemoryInput) {
    struct Case {
        bool has_restatement, restatement_null, has_content;
        const char *key;
    };
    const Case cases[] = {
        {true, false, true, "lossless_restatement"},
        {true, true, true, "content"},
        {false, false, true, "content"},
        {true, true, false, "lossless_restatement"},  // the null fails the store's text check
        {false, false, false, nullptr},
    };
    for (const Case &c : cases) {
        const char *key = SessionRules::text_key(c.has_restatement, c.restatement_null, c.has_content);
        EXPECT_EQ(key ? std::string(key) : "", c.key ? std::string(c.key) : "")
            << c.has_restatement << c.restatement_null << c.has_content;
    }
}

TEST(SessionRules, CheckpointNamesCarryTheLocalTime) {
    EXPECT_TRUE(std::regex_match(SessionRules::session_end_name(), std::regex(R"(Session_\d{8}_\d{6})")));
    EXPECT_TRUE(std::regex_match(SessionRules::conversation_name(), std::regex(R"(Checkpoint_\d{6})")));
}
