// The record readers hand out references into their arguments, so a
// temporary argument (a default made on the spot, a record returned by a
// call) would leave the reference dangling: such calls must not compile.
#include <gtest/gtest.h>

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

// A missing key gives the fallback object itself, a present one (null
// included) the stored value.
TEST(HostRecords, GetReturnsTheFallbackOrTheStoredValue) {
    const Value record(Object{{"language", Value()}});
    EXPECT_EQ(&host::get(record, "type", host::kUnknown), &host::kUnknown);
    EXPECT_EQ(&host::get(record, "language", host::kUnknown), record.get("language"));
}

}  // namespace
