// The session manager's rules for the memory inputs it hands the store.
#include <gtest/gtest.h>

#include <string>

#include "memory/recallsteward.hpp"

using tv::memory::steward::StewardRules;

TEST(StewardRules, TheTextOfAMemoryInput) {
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
        const char *key = StewardRules::text_key(c.has_restatement, c.restatement_null, c.has_content);
        EXPECT_EQ(key ? std::string(key) : "", c.key ? std::string(c.key) : "")
            << c.has_restatement << c.restatement_null << c.has_content;
    }
}
