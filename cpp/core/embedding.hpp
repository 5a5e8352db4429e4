// The embedding vector: the value type that the store layer, the embedding
// clients and the engines share.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"

namespace tv {

// One vector as clients hand it over and stores keep it. Nearly always a list
// of floats, held compactly; any other value (a list with integers, or a value
// that is no list at all, read back from a file) is kept as a general `Value`
// so it is written back unchanged.
class Embedding {
public:
    Embedding() = default;
    explicit Embedding(std::vector<double> floats)
        : floats_(std::make_shared<const std::vector<double>>(std::move(floats))) {}
    // A list whose every item is a float becomes the compact form.
    static Embedding from_value(Value value);

    bool is_floats() const { return !other_; }
    const std::vector<double> &floats() const;
    // The general value; nullptr in the compact form.
    const Value *other() const { return other_.get(); }

    bool is_list() const { return !other_ || other_->is_array(); }
    // Number of items of a list; 0 for anything else.
    size_t size() const;
    // The host's truth test of the value (an empty list is false).
    bool truthy() const;

    Value to_value() const;
    // Compact JSON text of the value, as the host's json.dumps writes it.
    void write_json(std::string &out) const;

    bool operator==(const Embedding &other) const;

private:
    // Shared, never changed: copies of an embedding are cheap.
    std::shared_ptr<const std::vector<double>> floats_;
    std::shared_ptr<const Value> other_;
};

}  // namespace tv
