// The record readers hand out references into their arguments, so a
// temporary argument (a default made on the spot, a record returned by a
// call) would leave the reference dangling: such calls must not compile.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

#include "core/host_records.hpp"

using tv::Object;
using tv::Value;
namespace host = tv::host;

namespace {

// Whether each reader accepts an argument of type A: a `const Value &`
// stands for a named value, a `Value` for a temporary.
template <class A>
constexpr bool get_takes_record = requires { host::get(std::declval<A>(), "k", host::kNull); };
template <class A>
constexpr bool get_takes_fallback = requires(const Value &record) { host::get(record, "k", std::declval<A>()); };
template <class A>
constexpr bool get_or_empty_takes = requires { host::get_or_empty(std::declval<A>(), "k"); };
template <class A>
constexpr bool as_record_takes = requires { host::as_record(std::declval<A>()); };
template <class A>
constexpr bool text_of_takes = requires { host::text_of(std::declval<A>(), "lower"); };
template <class A>
constexpr bool path_text_takes = requires { host::path_text(std::declval<A>()); };
template <class A>
constexpr bool list_of_takes = requires { host::list_of(std::declval<A>()); };

static_assert(get_takes_record<const Value &> && !get_takes_record<Value>);
static_assert(get_takes_fallback<const Value &> && !get_takes_fallback<Value> && !get_takes_fallback<const char *>);
static_assert(get_or_empty_takes<const Value &> && !get_or_empty_takes<Value>);
static_assert(as_record_takes<const Value &> && as_record_takes<Value &> && !as_record_takes<Value>);
static_assert(text_of_takes<const Value &> && !text_of_takes<Value>);
static_assert(path_text_takes<const Value &> && !path_text_takes<Value>);
static_assert(list_of_takes<const Value &> && !list_of_takes<Value>);

// A value's own accessors: a temporary hands out no pointer into itself, and
// its content by value.
template <class A>
constexpr bool member_lookup_takes = requires { std::declval<A>().get("k"); };
static_assert(member_lookup_takes<const Value &> && member_lookup_takes<Value &> && !member_lookup_takes<Value>);
static_assert(std::is_same_v<decltype(std::declval<Value>().as_string()), std::string>);
static_assert(std::is_same_v<decltype(std::declval<Value>().as_array()), tv::Array>);
static_assert(std::is_same_v<decltype(std::declval<Value>().as_object()), tv::Object>);
static_assert(std::is_same_v<decltype(std::declval<const Value &>().as_string()), const std::string &>);

TEST(HostRecords, ATemporaryValueHandsItsContentOut) {
    auto made = [] { return Value(tv::Array{Value("a"), Value("b")}); };
    const tv::Array &items = made().as_array();  // bound to a returned array, which lives on
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].as_string(), "b");
}

// A missing key gives the fallback object itself, a present one (null
// included) the stored value.
TEST(HostRecords, GetReturnsTheFallbackOrTheStoredValue) {
    const Value record(Object{{"language", Value()}});
    EXPECT_EQ(&host::get(record, "type", host::kUnknown), &host::kUnknown);
    EXPECT_EQ(&host::get(record, "language", host::kUnknown), record.get("language"));
}

}  // namespace
