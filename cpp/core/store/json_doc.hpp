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
    // A document holding `root` (an Array or an Object); nothing rendered yet.
    explicit JsonDoc(Value root);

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
    // whole; returns its length. Items keep their texts for the next save,
    // but for very long ones: those are copied from `replaced` when they are
    // unchanged since the document was written to it and the bytes found
    // there are the ones written (a checksum taken then), else made again.
    size_t render_pieces(const files::TextPut &put, files::ReplacedFile *replaced = nullptr);

    // The file that the last render_pieces was written to, as the writer saw
    // it once the file was in place (Missing: none); every render forgets it.
    const files::Stat &written() const { return written_; }
    void mark_written(const files::Stat &file) { written_ = file; }

private:
    struct Item {
        std::string text;     // empty = not kept
        uint64_t offset = 0;  // where the text stands in the last rendering
        uint64_t size = 0;    // 0 = not rendered since the item last changed
        uint64_t check = 0;   // files::text_check of a text not kept
    };

    // Hands item i's text to `put`, from what is kept, copied or made now
    // (and kept when short), and notes that it now stands at `offset`;
    // returns its length.
    size_t write_item(size_t i, uint64_t offset, const files::TextPut &put, files::ReplacedFile *replaced);

    Value root_{Array{}};
    std::vector<Item> items_;
    files::Stat written_;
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
