#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "core/value.hpp"
#include "numbered.hpp"

using tv::Array;
using tv::Object;
using tv::Value;
using tv::fakes::numbered;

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
    for (int i = 0; i < 20; ++i) o.set(numbered("k", i), Array{i, "x"});
    Value a(o);
    Value b = a;
    EXPECT_EQ(a, b);
    b.as_object().set("k3", 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.get("k3")->as_array()[0].as_int(), 3);
    EXPECT_EQ(b.get("k19")->as_array()[1].as_string(), "x");  // index rebuilt in the copy
}

TEST(Object, FromUniqueItemsKeepsOrderAndLooksUp) {
    // Past the size where lookups go through the hash index.
    std::vector<Object::Item> items;
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        items.emplace_back("k" + std::to_string(i), i);
        expected += "k" + std::to_string(i) + ",";
    }
    Object o = Object::from_unique_items(std::move(items));
    EXPECT_EQ(keys_of(o), expected);
    EXPECT_EQ(o.find("k13")->as_int(), 13);
    o.set("k13", "again");  // keeps its place
    o.set("new", 1);        // goes last
    EXPECT_EQ(o.items()[13].second.as_string(), "again");
    EXPECT_EQ(o.items().back().first, "new");
    EXPECT_EQ(o.find("new")->as_int(), 1);
}

// Assigning a value from a part of itself, by copy and by move, leaves that
// part's value (as std::variant did), whatever the two types.
TEST(Value, AssignsFromItsOwnParts) {
    const auto make = [] { return Value(Object{{"a", Array{1, "x", Object{{"b", 2.5}}}}, {"s", "text"}}); };
    Value v = make();
    v = v.as_object().find("a")->as_array()[2];  // copy of an object inside
    EXPECT_EQ(v, Value(Object{{"b", 2.5}}));
    v = std::move(*v.as_object().find("b"));  // move of a double inside
    EXPECT_EQ(v, Value(2.5));

    Value w = make();
    w = std::move(w.as_object().find("a")->as_array());  // an array out of an object
    EXPECT_EQ(w.as_array().size(), 3u);
    w = std::move(w.as_array()[1]);
    EXPECT_EQ(w, Value("x"));
    Value &self = w;
    w = self;
    w = std::move(self);
    EXPECT_EQ(w, Value("x"));
}

TEST(Value, TypesAreStrict) {
    const Value one(1), one_double(1.0), nan(std::nan(""));
    EXPECT_NE(one, one_double);  // an int never equals a double
    EXPECT_NE(nan, nan);
    EXPECT_EQ(Value(), Value(nullptr));
    EXPECT_EQ(Value(true).as_bool(), true);
    EXPECT_THROW(one.as_double(), std::bad_variant_access);
    EXPECT_THROW(one_double.as_int(), std::bad_variant_access);
    EXPECT_THROW(Value().as_string(), std::bad_variant_access);
    EXPECT_THROW(Value("x").as_object(), std::bad_variant_access);
    EXPECT_EQ(Value(-1).as_int(), -1);
    EXPECT_EQ(Value(4294967295u).as_int(), 4294967295);
}

}  // namespace
