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
#include <memory>
#include <new>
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
    // Takes items whose keys the caller guarantees distinct, in their order.
    static Object from_unique_items(std::vector<Item> &&items);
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
    // Gives back the room that growing by set() left unused (a record kept long).
    void shrink_to_fit() { items_.shrink_to_fit(); }
    void clear();

    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }
    const std::vector<Item> &items() const { return items_; }

    bool operator==(const Object &other) const;

private:
    static constexpr size_t kIndexThreshold = 8;
    // Open-addressing table of positions + 1 (0 = empty slot); built lazily
    // once the object has kIndexThreshold items, dropped on erase. Kept behind
    // a pointer so that small objects (and every Value) stay small.
    struct Index;
    struct IndexDeleter {
        void operator()(Index *index) const noexcept;
    };

    size_t lookup(std::string_view key) const;  // index of key or npos
    void rebuild_index() const;
    void index_appended() const;  // the last item is new: enter it

    std::vector<Item> items_;
    mutable std::unique_ptr<Index, IndexDeleter> index_;
};

class Value {
public:
    enum class Type { Null, Bool, Int, BigInt, Double, String, Array, Object };

    Value() noexcept : i_(0), type_(Type::Null) {}
    Value(std::nullptr_t) noexcept : Value() {}
    Value(bool b) noexcept : i_(b), type_(Type::Bool) {}
    Value(int i) noexcept : i_(i), type_(Type::Int) {}
    Value(long i) noexcept : i_(i), type_(Type::Int) {}
    Value(long long i) noexcept : i_(i), type_(Type::Int) {}
    Value(unsigned i) noexcept : i_(i), type_(Type::Int) {}
    Value(double d) noexcept : d_(d), type_(Type::Double) {}
    Value(BigInt b) : big_(std::move(b)), type_(Type::BigInt) {}
    Value(const char *s) : s_(s), type_(Type::String) {}
    Value(std::string s) noexcept : s_(std::move(s)), type_(Type::String) {}
    Value(std::string_view s) : s_(s), type_(Type::String) {}
    Value(Array a) noexcept : a_(std::move(a)), type_(Type::Array) {}
    Value(Object o) noexcept : o_(std::move(o)), type_(Type::Object) {}

    Value(const Value &other);
    Value(Value &&other) noexcept { move_from(other); }
    Value &operator=(const Value &other);
    Value &operator=(Value &&other) noexcept {
        if (this == &other) return *this;
        if (type_ == Type::Array || type_ == Type::Object) {
            // other may live inside this container: take it out first.
            Value taken(std::move(other));
            reset();
            move_from(taken);
        } else {
            reset();
            move_from(other);
        }
        return *this;
    }
    ~Value() { reset(); }

    Type type() const { return type_; }
    bool is_null() const { return type() == Type::Null; }
    bool is_bool() const { return type() == Type::Bool; }
    bool is_int() const { return type() == Type::Int; }
    bool is_bigint() const { return type() == Type::BigInt; }
    bool is_double() const { return type() == Type::Double; }
    bool is_number() const { return is_int() || is_bigint() || is_double(); }
    bool is_string() const { return type() == Type::String; }
    bool is_array() const { return type() == Type::Array; }
    bool is_object() const { return type() == Type::Object; }

    // Each throws std::bad_variant_access when the value holds another type.
    // A temporary value hands its content out by value (moved), never as a
    // reference into itself that would outlive it.
    bool as_bool() const { return check(Type::Bool), i_ != 0; }
    int64_t as_int() const { return check(Type::Int), i_; }
    const BigInt &as_bigint() const & { return check(Type::BigInt), big_; }
    BigInt as_bigint() && { return check(Type::BigInt), std::move(big_); }
    double as_double() const { return check(Type::Double), d_; }
    const std::string &as_string() const & { return check(Type::String), s_; }
    std::string &as_string() & { return check(Type::String), s_; }
    std::string as_string() && { return check(Type::String), std::move(s_); }
    const Array &as_array() const & { return check(Type::Array), a_; }
    Array &as_array() & { return check(Type::Array), a_; }
    Array as_array() && { return check(Type::Array), std::move(a_); }
    const Object &as_object() const & { return check(Type::Object), o_; }
    Object &as_object() & { return check(Type::Object), o_; }
    Object as_object() && { return check(Type::Object), std::move(o_); }

    // Object member lookup; nullptr when this is no object or the key is absent.
    const Value *get(std::string_view key) const &;
    Value *get(std::string_view key) &;
    // A member of a temporary would not outlive it.
    const Value *get(std::string_view key) && = delete;

    // Python truth rule: null, false, 0, 0.0, "", [] and {} are false.
    bool truthy() const;

    // Same type and equal contents (an int never equals a double).
    bool operator==(const Value &other) const;

private:
    void check(Type t) const {
        if (type_ != t) throw std::bad_variant_access();
    }
    // Leaves a null behind (type_ untouched: the caller sets it next).
    void reset() noexcept {
        if (type_ >= Type::BigInt && type_ != Type::Double) destroy();
    }
    void destroy() noexcept;
    // Empties the values of a container's n elements, last first: freeing a
    // tree's blocks in the reverse of the order they were made in costs the
    // allocator less (about an eighth, on record-heavy documents). The
    // elements stay, holding nulls.
    template <typename Element, typename ValueOf>
    static void release_backwards(Element *elements, size_t n, ValueOf value_of) noexcept {
        for (size_t i = n; i-- > 0;) {
            Value &v = value_of(elements[i]);
            v.reset();
            v.type_ = Type::Null;
        }
    }
    friend class Object;
    // Constructs from other into this (holding nothing); other keeps its type,
    // emptied, as a moved-from std::variant would.
    void move_from(Value &other) noexcept {
        type_ = other.type_;
        switch (type_) {
            case Type::BigInt: ::new (&big_) BigInt(std::move(other.big_)); break;
            case Type::String: ::new (&s_) std::string(std::move(other.s_)); break;
            // GCC 12 follows these cases for a value it knows holds no container and
            // calls its vector uninitialised (-Wmaybe-uninitialized): the tag rules them out.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
            case Type::Array: ::new (&a_) Array(std::move(other.a_)); break;
            case Type::Object: ::new (&o_) Object(std::move(other.o_)); break;
#pragma GCC diagnostic pop
            case Type::Double: d_ = other.d_; break;
            default: i_ = other.i_; break;  // null (0), bool (0 or 1), int
        }
    }

    union {
        int64_t i_;  // also null (0) and bool (0 or 1)
        double d_;
        BigInt big_;
        std::string s_;
        Array a_;
        Object o_;
    };
    Type type_;
};

inline void Object::push_back_unchecked(std::string key, Value value) {
    items_.emplace_back(std::move(key), std::move(value));
    if (index_) index_appended();
}

}  // namespace tv
