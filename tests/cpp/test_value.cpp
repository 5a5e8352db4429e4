#include <gtest/gtest.h>

#include <string>

#include "core/value.hpp"

using tv::Array;
using tv::Object;
using tv::Value;

namespace {

std::string keys_of(const Object &o) {
    std::string out;
    for (const auto &[k, v] : o) out += k + ",";
    return out;
}

// Objects behave as host dicts: insertion order, set keeps the place, erase
// then set goes last. Checked below and above the size where the hash index
// takes over, so both lookup paths are covered.
class ObjectOrder : public ::testing::TestWithParam<int> {};

TEST_P(ObjectOrder, KeepsDictOrderRules) {
    const int n = GetParam();
    Object o;
    std::string expected;
    for (int i = 0; i < n; ++i) {
        o.set("k" + std::to_string(i), i);
        expected += "k" + std::to_string(i) + ",";
    }
    EXPECT_EQ(keys_of(o), expected);
    for (int i = 0; i < n; ++i) {
        const Value *v = o.find("k" + std::to_string(i));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->as_int(), i);
    }
    EXPECT_EQ(o.find("absent"), nullptr);

    o.set("k0", 100);  // existing key keeps its place
    EXPECT_EQ(keys_of(o).substr(0, 3), "k0,");
    EXPECT_EQ(o.find("k0")->as_int(), 100);

    EXPECT_TRUE(o.erase("k0"));
    EXPECT_FALSE(o.erase("k0"));
    o.set("k0", 1);  // delete then add goes last
    EXPECT_EQ(o.items().back().first, "k0");
    EXPECT_EQ(o.size(), static_cast<size_t>(n));
    for (int i = 1; i < n; ++i) EXPECT_NE(o.find("k" + std::to_string(i)), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ObjectOrder, ::testing::Values(1, 3, 7, 8, 9, 64, 1000));

TEST(Value, TruthFollowsHostRules) {
    struct Case {
        Value v;
        bool truthy;
    };
    const Case cases[] = {
        {Value(), false},       {Value(false), false},  {Value(true), true},
        {Value(0), false},      {Value(-1), true},      {Value(0.0), false},
        {Value(-0.0), false},   {Value(0.5), true},     {Value(""), false},
        {Value("0"), true},     {Value(Array{}), false}, {Value(Array{Value()}), true},
        {Value(Object{}), false}, {Value(Object{{"a", Value()}}), true},
        {Value(tv::BigInt{"99999999999999999999"}), true},
    };
    for (const auto &c : cases) EXPECT_EQ(c.v.truthy(), c.truthy);
}

TEST(Value, CopiesAreIndependentAndEqual) {
    Object o;
    for (int i = 0; i < 20; ++i) o.set("k" + std::to_string(i), Array{i, "x"});
    Value a(o);
    Value b = a;
    EXPECT_EQ(a, b);
    b.as_object().set("k3", 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.get("k3")->as_array()[0].as_int(), 3);
    EXPECT_EQ(b.get("k19")->as_array()[1].as_string(), "x");  // index rebuilt in the copy
}

}  // namespace
