// The views the coding facade's search adds to its hits: which are asked
// for, the call chain, and the purpose group each hit lands in.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "coding/sourcedesk.hpp"
#include "core/errors.hpp"

namespace {

using namespace tv;
using coding::desk::kPurposeGroupCount;
using coding::desk::search_views;
using coding::desk::view_request;
using Groups = std::array<std::vector<size_t>, kPurposeGroupCount>;

const coding::desk::ViewRequest kGrouping{false, true};

Value hit_with(const std::string &content, const std::string &summary) {
    return Value(Object{{"file_path", "src/app/x.py"},
                        {"chunk", Value(Object{{"content", content}, {"summary", summary}})}});
}

// {group key: positions} in the groups' order.
Value json_groups(const std::vector<std::vector<long long>> &groups) {
    Object out;
    for (size_t g = 0; g < kPurposeGroupCount; ++g) {
        Array positions;
        for (long long at : groups[g]) positions.emplace_back(at);
        out.set(coding::desk::kPurposeGroupKeys[g], Value(std::move(positions)));
    }
    return Value(std::move(out));
}

}  // namespace

TEST(SearchViews, AreAskedForByTheTruthOfTraceAndTheExactGroupingName) {
    struct Case {
        bool trace;
        std::optional<std::string> group_by;
        bool call_chain, grouped;
    };
    const std::vector<Case> cases = {
        {false, std::nullopt, false, false},      {true, std::nullopt, true, false},
        {false, "semantic_purpose", false, true}, {true, "semantic_purpose", true, true},
        {false, "SEMANTIC_PURPOSE", false, false}, {false, "semantic", false, false},
        {false, "", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.group_by.value_or("null"));
        coding::desk::ViewRequest request = view_request(c.trace, c.group_by);
        EXPECT_EQ(request.call_chain, c.call_chain);
        EXPECT_EQ(request.purpose_groups, c.grouped);
        EXPECT_EQ(request.any(), c.call_chain || c.grouped);
    }
}

// Each hit lands in the first group one of whose keywords its lower-cased
// content and summary hold, as a substring; else in "other".
TEST(SearchViews, GroupEachHitByTheFirstPurposeItsTextNames) {
    struct Case {
        const char *content, *summary;
        size_t group;
    };
    const std::vector<Case> cases = {
        {"x = 1", "Talks to the Database", 0},  // lower-cased
        {"embed(x); save(x)", "", 0},           // storage is tried before encoding
        {"restore()", "", 0},                   // "store" inside a word
        {"def lookup(k)", "", 1},
        {"hash(x)", "", 2},
        {"", "asks the llm", 3},
        {"x = 1", "adds numbers", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.content) + " | " + c.summary);
        Value hits(Array{hit_with(c.content, c.summary)});
        Groups expected;
        expected[c.group] = {0};
        EXPECT_EQ(*search_views(kGrouping, &hits).purpose_groups, expected);
    }
}

TEST(SearchViews, GroupsKeepHitOrderAndEveryHitOnce) {
    Value hits(Array{hit_with("save", ""), hit_with("plain", ""), hit_with("find", ""), hit_with("store", ""),
                     Value(Object{})});  // a hit without a chunk has an empty text
    Groups expected{{{0, 3}, {2}, {}, {}, {1, 4}}};
    EXPECT_EQ(*search_views(kGrouping, &hits).purpose_groups, expected);
}

TEST(SearchViews, AResultWithoutHitsGivesEmptyViews) {
    const Value empty{Array{}};
    for (const Value *hits : {static_cast<const Value *>(nullptr), &empty}) {
        coding::desk::SearchViews views = search_views({true, true}, hits);
        EXPECT_TRUE(views.call_chain->empty());
        EXPECT_EQ(*views.purpose_groups, Groups{});
    }
}

TEST(SearchViews, OnlyTheAskedViewsAreMade) {
    Value hits(Array{hit_with("save", "")});
    coding::desk::SearchViews chain = search_views({true, false}, &hits);
    EXPECT_TRUE(chain.call_chain);
    EXPECT_FALSE(chain.purpose_groups);
    coding::desk::SearchViews groups = search_views(kGrouping, &hits);
    EXPECT_FALSE(groups.call_chain);
    EXPECT_TRUE(groups.purpose_groups);
}

TEST(SearchViews, AHitWhoseTextIsNoTextFailsTheGrouping) {
    Value hits(Array{Value(Object{{"chunk", Value(Object{{"content", 3}})}})});
    EXPECT_THROW(search_views(kGrouping, &hits), TypeError);
}

// The entries a search result gets: the chain, then the groups as positions
// of the hits (handed out as the result's own hit objects), those asked for.
TEST(SearchViews, EntriesFollowTheResultInOrderWithGroupsAsHitPositions) {
    const Value hits(Array{hit_with("x", "save it"), hit_with("y", "nothing"), hit_with("z", "find it")});
    Object both = coding::desk::view_entries({true, true}, false, &hits);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both.begin()->first, coding::desk::kCallChainKey);
    const Value &grouped = *both.find(coding::desk::kGroupedKey);
    EXPECT_EQ(grouped, json_groups({{0}, {2}, {}, {}, {1}}));
    EXPECT_EQ(coding::desk::view_entries(kGrouping, false, &hits).size(), 1u);
    // No hits: every group is there, empty.
    EXPECT_EQ(*coding::desk::view_entries(kGrouping, false, nullptr).find(coding::desk::kGroupedKey),
              json_groups({{}, {}, {}, {}, {}}));
    try {
        coding::desk::view_entries(kGrouping, true, nullptr);
        ADD_FAILURE() << "a null result was read";
    } catch (const AttributeError &e) {
        EXPECT_STREQ(e.what(), "'NoneType' object has no attribute 'get'");
    }
}
