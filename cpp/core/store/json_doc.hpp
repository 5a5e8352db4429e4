// A store file held parsed, together with the JSON text of each of its
// top-level items, so that saving after a small change renders only the
// items that changed. The text produced is always exactly the host's
// json.dump(..., indent=2) of the whole document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/value.hpp"

namespace tv::store {

class JsonDoc {
public:
    // What a store writes comes back out of every read: the file through the
    // parser's bound (json::kMaxDepth), and the item inside what a call
    // returns or takes it in (`{"memories": [record]}`, an export imported
    // again) or a history's tree holds a copy of it in. An item is written
    // only while it fits this many levels deep; a deeper one is refused
    // (json::DepthError) before the file changes.
    static constexpr size_t kEnvelopeDepth = 8;
    static constexpr size_t kMaxItemDepth = json::kMaxDepth - 1 - kEnvelopeDepth;

    JsonDoc() = default;
    // A document holding `root` (an Array or an Object); nothing rendered
    // yet, every item new.
    explicit JsonDoc(Value root);
    // The same for `root` as read from its file: its items are unchanged.
    static JsonDoc as_read(Value root);

    bool is_array() const { return root_.is_array(); }
    bool is_object() const { return root_.is_object(); }
    const Value &value() const { return root_; }
    size_t size() const;

    // --- arrays ---
    const Array &items() const { return root_.as_array(); }
    const Value &at(size_t i) const { return root_.as_array()[i]; }
    // Mutable access marks the item as changed.
    Value &edit(size_t i);
    void append(Value item);
    void erase(size_t i);
    // Keeps the items for which keep(item) is true; returns how many went.
    template <class Keep>
    size_t retain(Keep keep);

    // --- objects ---
    const Value *find(std::string_view key) const { return root_.as_object().find(key); }
    // Adds key at the end unless present; returns whether it was added.
    bool insert_new(std::string_view key, Value item);

    // The whole file text (indent 2, non-ASCII escaped, no final new line).
    std::string render();
    // The same text handed to `put` in pieces, so that it is never held
    // whole; returns its length. Items keep their texts for the next save
    // (a long one once it has stayed unchanged through a save).
    size_t render_pieces(const files::TextPut &put);

private:
    struct Item {
        std::string text;      // empty = not kept
        size_t size = 0;       // of the last rendering; 0 = none since it changed
        bool changed = true;   // since the document was read or last rendered
    };

    // Hands item i's text to `put`, from what is kept or made now; returns
    // its length.
    size_t write_item(size_t i, const files::TextPut &put);

    Value root_{Array{}};
    std::vector<Item> items_;
};

template <class Keep>
size_t JsonDoc::retain(Keep keep) {
    Array &items = root_.as_array();
    size_t out = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!keep(static_cast<const Value &>(items[i]))) continue;
        if (out != i) {
            items[out] = std::move(items[i]);
            items_[out] = std::move(items_[i]);
        }
        ++out;
    }
    size_t removed = items.size() - out;
    items.resize(out);
    items_.resize(out);
    return removed;
}

}  // namespace tv::store
