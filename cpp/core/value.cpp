/*
 * Implements the storage and lookup behind Object and the copy, teardown, comparison and truth
 * rules of Value's tagged union. An Object keeps items in insertion order and scans them linearly
 * below kIndexThreshold items. From that size on, lookup builds an open-addressing table of
 * positions, which push_back_unchecked keeps current and which erase and clear drop. Copy
 * assignment goes through a temporary so that a source nested inside the target survives. Teardown
 * empties container elements last first through Value::release_backwards before the containers
 * themselves are freed.
 */
#include "core/value.hpp"

#include <bit>

namespace tv {

namespace {
constexpr size_t npos = static_cast<size_t>(-1);

// FNV-1a: short keys dominate, and this is fast and good enough for them.
inline uint64_t hash_key(std::string_view s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Enters position pos, whose key is key, into an open-addressing table.
inline void index_insert(std::vector<uint32_t> &slots, std::string_view key, size_t pos) {
    // The slot count is a power of two (bit_ceil), so & mask wraps the probe. Probing always ends
    // because the table is kept at most half full.
    const size_t mask = slots.size() - 1;
    size_t i = hash_key(key) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    // Stores pos + 1 so that 0 can mark an empty slot.
    slots[i] = static_cast<uint32_t>(pos + 1);
}
}  // namespace

struct Object::Index {
    std::vector<uint32_t> slots;
};

void Object::IndexDeleter::operator()(Index *index) const noexcept { delete index; }

Object::Object(std::initializer_list<Item> items) {
    items_.reserve(items.size());
    for (const auto &it : items) set(it.first, it.second);
}

Object Object::from_unique_items(std::vector<Item> &&items) {
    Object o;
    o.items_ = std::move(items);
    return o;
}

// The index is not copied; the copy builds its own on its first lookup past the threshold.
Object::Object(const Object &other) : items_(other.items_) {}

Object &Object::operator=(const Object &other) {
    if (this != &other) *this = Object(other);  // other may live inside this
    return *this;
}

Object::~Object() {
    Value::release_backwards(items_.data(), items_.size(), [](Item &item) -> Value & { return item.second; });
}

void Object::rebuild_index() const {
    if (!index_) index_.reset(new Index);
    std::vector<uint32_t> &slots = index_->slots;
    // Sized to at least 2n + 2 slots, rounded up to a power of two: 8 items give bit_ceil(18) =
    // 32.
    slots.assign(std::bit_ceil(items_.size() * 2 + 2), 0);
    for (size_t i = 0; i < items_.size(); ++i) index_insert(slots, items_[i].first, i);
}

// Keeps at least two slots per item. With 32 slots, the 16th item is still inserted in place; the
// 17th fails 32 >= 34 and triggers a rebuild to bit_ceil(36) = 64.
void Object::index_appended() const {
    if (index_->slots.size() < items_.size() * 2)
        rebuild_index();
    else
        index_insert(index_->slots, items_.back().first, items_.size() - 1);
}

size_t Object::lookup(std::string_view key) const {
    if (items_.size() < kIndexThreshold) {
        for (size_t i = 0; i < items_.size(); ++i)
            if (items_[i].first == key) return i;
        return npos;
    }
    // This also builds the index for objects that have none: those made by from_unique_items or
    // copying, and those after erase or clear.
    if (!index_ || index_->slots.size() < items_.size() * 2) rebuild_index();
    const std::vector<uint32_t> &slots = index_->slots;
    const size_t mask = slots.size() - 1;
    size_t i = hash_key(key) & mask;
    // Different keys can land on the same chain, so the full key is compared; an empty slot ends
    // the search.
    while (uint32_t s = slots[i]) {
        if (items_[s - 1].first == key) return s - 1;
        i = (i + 1) & mask;
    }
    return npos;
}

const Value *Object::find(std::string_view key) const {
    size_t i = lookup(key);
    return i == npos ? nullptr : &items_[i].second;
}

Value *Object::find(std::string_view key) {
    size_t i = lookup(key);
    return i == npos ? nullptr : &items_[i].second;
}

Value &Object::set(std::string_view key, Value value) {
    size_t i = lookup(key);
    if (i != npos) {
        items_[i].second = std::move(value);
        return items_[i].second;
    }
    push_back_unchecked(std::string(key), std::move(value));
    return items_.back().second;
}

Value &Object::operator[](std::string_view key) {
    size_t i = lookup(key);
    if (i != npos) return items_[i].second;
    push_back_unchecked(std::string(key), Value());
    return items_.back().second;
}

bool Object::erase(std::string_view key) {
    size_t i = lookup(key);
    if (i == npos) return false;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
    // Erasing shifts every later position down by one, so the stored positions would be stale; the
    // next lookup past the threshold rebuilds from scratch.
    index_.reset();
    return true;
}

void Object::clear() {
    items_.clear();
    index_.reset();
}

// Comparison is order-sensitive: the same keys inserted in a different order compare unequal.
bool Object::operator==(const Object &other) const { return items_ == other.items_; }

// Null, Bool and Int all live in i_, so the default branch copies them.
Value::Value(const Value &other) : type_(other.type_) {
    switch (type_) {
        case Type::BigInt: ::new (&big_) BigInt(other.big_); break;
        case Type::String: ::new (&s_) std::string(other.s_); break;
        case Type::Array: ::new (&a_) Array(other.a_); break;
        case Type::Object: ::new (&o_) Object(other.o_); break;
        case Type::Double: d_ = other.d_; break;
        default: i_ = other.i_; break;
    }
}

Value &Value::operator=(const Value &other) {
    if (this != &other) *this = Value(other);  // other may live inside this
    return *this;
}

void Value::destroy() noexcept {
    switch (type_) {
        case Type::BigInt: big_.~BigInt(); break;
        case Type::String: s_.~basic_string(); break;
        case Type::Array:
            // Elements are emptied last first, then the vector frees the nulls left behind.
            release_backwards(a_.data(), a_.size(), [](Value &v) -> Value & { return v; });
            a_.~Array();
            break;
        case Type::Object: o_.~Object(); break;
        default: break;
    }
}

bool Value::operator==(const Value &other) const {
    if (type_ != other.type_) return false;
    switch (type_) {
        case Type::Null: return true;
        case Type::Bool:
        case Type::Int: return i_ == other.i_;
        case Type::BigInt: return big_ == other.big_;
        // Uses plain double ==, so NaN is unequal to itself and 0.0 equals -0.0.
        case Type::Double: return d_ == other.d_;
        case Type::String: return s_ == other.s_;
        case Type::Array: return a_ == other.a_;
        case Type::Object: return o_ == other.o_;
    }
    return false;
}

// Returns nullptr for any non-object, so callers can chain lookups without checking the type
// first.
const Value *Value::get(std::string_view key) const & {
    return is_object() ? as_object().find(key) : nullptr;
}

Value *Value::get(std::string_view key) & {
    return is_object() ? as_object().find(key) : nullptr;
}

bool Value::truthy() const {
    switch (type()) {
        case Type::Null: return false;
        case Type::Bool: return as_bool();
        case Type::Int: return as_int() != 0;
        case Type::BigInt: return true;  // never zero: zero fits in int64
        case Type::Double: return as_double() != 0.0;
        case Type::String: return !as_string().empty();
        case Type::Array: return !as_array().empty();
        case Type::Object: return !as_object().empty();
    }
    return false;
}

}  // namespace tv
