/*
 * Moves vectors between general values and the Embedding's two forms. An all-float list is kept as
 * a shared vector of doubles, and anything else as a shared Value. Each method checks the general
 * form first, so both forms answer size, truth, conversion, JSON and equality consistently.
 */
#include "core/embedding.hpp"

#include "core/json.hpp"
#include "core/lifetime.hpp"

namespace tv {

// An empty list has no non-float item, so it becomes an empty compact vector. A single integer, as
// in [1.0, 2], keeps the whole list general.
Embedding Embedding::from_value(Value value) {
    if (value.is_array()) {
        const Array &items = value.as_array();
        bool all_floats = true;
        for (const Value &item : items) {
            if (!item.is_double()) {
                all_floats = false;
                break;
            }
        }
        if (all_floats) {
            std::vector<double> floats;
            floats.reserve(items.size());
            for (const Value &item : items) floats.push_back(item.as_double());
            return Embedding(std::move(floats));
        }
    }
    Embedding result;
    result.other_ = std::make_shared<const Value>(std::move(value));
    return result;
}

const std::vector<double> &Embedding::floats() const {
    // A default-built Embedding has no vector, so it is given a shared empty one that is never
    // destroyed, keeping the reference valid.
    static const std::vector<double> &kEmpty = lifetime::immortal<const std::vector<double>>();
    return floats_ ? *floats_ : kEmpty;
}

size_t Embedding::size() const {
    if (!other_) return floats().size();
    return other_->is_array() ? other_->as_array().size() : 0;
}

bool Embedding::truthy() const { return other_ ? other_->truthy() : !floats().empty(); }

Value Embedding::to_value() const {
    if (other_) return *other_;
    Array items;
    items.reserve(floats().size());
    for (double d : floats()) items.emplace_back(d);
    return Value(std::move(items));
}

void Embedding::write_json(std::string &out) const {
    if (other_) {
        json::write(*other_, out);
        return;
    }
    const std::vector<double> &items = floats();
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        json::write_double(items[i], out);
    }
    out += ']';
}

bool Embedding::operator==(const Embedding &other) const {
    if (is_floats() && other.is_floats()) return floats() == other.floats();
    // Otherwise both sides are converted to values and compared as values.
    return to_value() == other.to_value();
}

}  // namespace tv
