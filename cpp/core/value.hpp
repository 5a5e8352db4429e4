// The engine's record type: an ordered JSON-like value.
//
// Records travel through the engine as `Value`s and become Python dicts and
// lists only at the binding edge. Objects keep insertion order (as Python dicts
// do) and look keys up through a small hash table built once they grow past a
// few entries. Integers that do not fit in 64 bits are kept as their decimal
// text so they survive a round trip unchanged.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tv {

class Value;

using Array = std::vector<Value>;

// Decimal text of an integer outside the int64 range ("-123456789012345678901").
struct BigInt {
    std::string digits;
    bool operator==(const BigInt &) const = default;
};

struct Null {
    bool operator==(const Null &) const = default;
};

class Object {
public:
    using Item = std::pair<std::string, Value>;

    Object() = default;
    Object(std::initializer_list<Item> items);
    Object(const Object &other);
    Object(Object &&other) noexcept = default;
    Object &operator=(const Object &other);
    Object &operator=(Object &&other) noexcept = default;
    ~Object();

    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

    // Lookup; nullptr when absent.
    const Value *find(std::string_view key) const;
    Value *find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // Sets a key: an existing key keeps its place, a new one goes last.
    Value &set(std::string_view key, Value value);
    // Returns the value at key, inserting null at the end when absent.
    Value &operator[](std::string_view key);
    // Removes a key; the order of the others is kept. Returns false when absent.
    bool erase(std::string_view key);
    // Appends without checking for an existing key (the caller guarantees it is new).
    void push_back_unchecked(std::string key, Value value);
    void reserve(size_t n) { items_.reserve(n); }
    void clear();

    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }
    const std::vector<Item> &items() const { return items_; }

    bool operator==(const Object &other) const;

private:
    static constexpr size_t kIndexThreshold = 8;
    size_t lookup(std::string_view key) const;  // index of key or npos
    void rebuild_index() const;
    void index_insert(size_t pos) const;

    std::vector<Item> items_;
    // Open-addressing table of positions + 1 (0 = empty slot); built lazily
    // once the object has kIndexThreshold items, dropped on erase.
    mutable std::vector<uint32_t> slots_;
};

class Value {
public:
    enum class Type { Null, Bool, Int, BigInt, Double, String, Array, Object };

    Value() : v_(Null{}) {}
    Value(std::nullptr_t) : v_(Null{}) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(int64_t(i)) {}
    Value(long i) : v_(int64_t(i)) {}
    Value(long long i) : v_(int64_t(i)) {}
    Value(unsigned i) : v_(int64_t(i)) {}
    Value(double d) : v_(d) {}
    Value(BigInt b) : v_(std::move(b)) {}
    Value(const char *s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    Type type() const { return static_cast<Type>(v_.index()); }
    bool is_null() const { return type() == Type::Null; }
    bool is_bool() const { return type() == Type::Bool; }
    bool is_int() const { return type() == Type::Int; }
    bool is_bigint() const { return type() == Type::BigInt; }
    bool is_double() const { return type() == Type::Double; }
    bool is_number() const { return is_int() || is_bigint() || is_double(); }
    bool is_string() const { return type() == Type::String; }
    bool is_array() const { return type() == Type::Array; }
    bool is_object() const { return type() == Type::Object; }

    bool as_bool() const { return std::get<bool>(v_); }
    int64_t as_int() const { return std::get<int64_t>(v_); }
    const BigInt &as_bigint() const { return std::get<BigInt>(v_); }
    double as_double() const { return std::get<double>(v_); }
    const std::string &as_string() const { return std::get<std::string>(v_); }
    std::string &as_string() { return std::get<std::string>(v_); }
    const Array &as_array() const { return std::get<Array>(v_); }
    Array &as_array() { return std::get<Array>(v_); }
    const Object &as_object() const { return std::get<Object>(v_); }
    Object &as_object() { return std::get<Object>(v_); }

    // Object member lookup; nullptr when this is no object or the key is absent.
    const Value *get(std::string_view key) const;
    Value *get(std::string_view key);

    // Python truth rule: null, false, 0, 0.0, "", [] and {} are false.
    bool truthy() const;

    bool operator==(const Value &other) const { return v_ == other.v_; }

private:
    std::variant<Null, bool, int64_t, BigInt, double, std::string, Array, Object> v_;
};

}  // namespace tv
