#include "value.hpp"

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
}  // namespace

Object::Object(std::initializer_list<Item> items) {
    items_.reserve(items.size());
    for (const auto &it : items) set(it.first, it.second);
}

Object::Object(const Object &other) : items_(other.items_) {}

Object &Object::operator=(const Object &other) {
    if (this != &other) {
        items_ = other.items_;
        slots_.clear();
    }
    return *this;
}

Object::~Object() = default;

void Object::index_insert(size_t pos) const {
    const size_t mask = slots_.size() - 1;
    size_t i = hash_key(items_[pos].first) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(pos + 1);
}

void Object::rebuild_index() const {
    size_t cap = std::bit_ceil(items_.size() * 2 + 2);
    slots_.assign(cap, 0);
    for (size_t i = 0; i < items_.size(); ++i) index_insert(i);
}

size_t Object::lookup(std::string_view key) const {
    if (items_.size() < kIndexThreshold) {
        for (size_t i = 0; i < items_.size(); ++i)
            if (items_[i].first == key) return i;
        return npos;
    }
    if (slots_.size() < items_.size() * 2) rebuild_index();
    const size_t mask = slots_.size() - 1;
    size_t i = hash_key(key) & mask;
    while (uint32_t s = slots_[i]) {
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

void Object::push_back_unchecked(std::string key, Value value) {
    items_.emplace_back(std::move(key), std::move(value));
    if (!slots_.empty()) {
        if (slots_.size() < items_.size() * 2)
            rebuild_index();
        else
            index_insert(items_.size() - 1);
    }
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
    slots_.clear();
    return true;
}

void Object::clear() {
    items_.clear();
    slots_.clear();
}

bool Object::operator==(const Object &other) const { return items_ == other.items_; }

const Value *Value::get(std::string_view key) const {
    return is_object() ? as_object().find(key) : nullptr;
}

Value *Value::get(std::string_view key) {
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
