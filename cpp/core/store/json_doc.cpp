#include "core/store/json_doc.hpp"

#include "core/json.hpp"

namespace tv::store {

namespace {

// An item's text longer than this is kept only once the item has stayed
// unchanged through a save: a long text written once, as indexing a large
// file writes it, is then not held on top of the work that made it.
constexpr size_t kLongItemText = size_t(1) << 20;

// Passes an item's text on and keeps a copy of it, unless it is long and
// `keep_long` is false.
class ItemText {
public:
    ItemText(const files::TextPut &put, bool keep_long, size_t expected) : put_(put), keep_long_(keep_long) {
        if (keep_long_) kept_.reserve(expected);
    }
    void operator()(std::string_view piece) {
        put_(piece);
        size_ += piece.size();
        if (dropped_) return;
        if (!keep_long_ && kept_.size() + piece.size() > kLongItemText) {
            dropped_ = true;
            std::string().swap(kept_);
            return;
        }
        kept_ += piece;
    }
    size_t size() const { return size_; }
    // The text, or nothing when it was not kept. A long one gives back what
    // its growth left spare: it is held for as long as the document is.
    std::string take() {
        if (kept_.size() > kLongItemText && kept_.capacity() - kept_.size() > kept_.size() / 16) kept_.shrink_to_fit();
        return std::move(kept_);
    }

private:
    const files::TextPut &put_;
    const bool keep_long_;
    bool dropped_ = false;
    std::string kept_;
    size_t size_ = 0;
};

// `value` as it stands one level deep in an indent-2 document: its own
// indented text with every line after the first shifted by one level,
// handed on a block at a time.
void write_nested(const Value &value, ItemText &out) {
    json::write(value, [&](std::string_view block) { out(block); }, 2, false, json::kMaxDepth - JsonDoc::kMaxItemDepth,
                1);
}

}  // namespace

JsonDoc::JsonDoc(Value root) : root_(std::move(root)), items_(size()) {}

JsonDoc JsonDoc::as_read(Value root) {
    JsonDoc doc(std::move(root));
    for (Item &item : doc.items_) item.changed = false;
    return doc;
}

size_t JsonDoc::size() const {
    return root_.is_array() ? root_.as_array().size() : root_.as_object().size();
}

Value &JsonDoc::edit(size_t i) {
    items_[i] = Item{};
    return root_.as_array()[i];
}

void JsonDoc::append(Value item) {
    root_.as_array().push_back(std::move(item));
    items_.emplace_back();
}

void JsonDoc::erase(size_t i) {
    Array &items = root_.as_array();
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
}

bool JsonDoc::insert_new(std::string_view key, Value item) {
    Object &obj = root_.as_object();
    if (obj.contains(key)) return false;
    obj.push_back_unchecked(std::string(key), std::move(item));
    items_.emplace_back();
    return true;
}

std::string JsonDoc::render() {
    std::string out;
    render_pieces([&](std::string_view piece) { out += piece; });
    return out;
}

size_t JsonDoc::write_item(size_t i, const files::TextPut &put) {
    Item &item = items_[i];
    if (!item.text.empty()) {
        put(item.text);
        return item.text.size();
    }
    ItemText out(put, !item.changed, item.size);
    if (root_.is_array()) {
        out("  ");
        write_nested(root_.as_array()[i], out);
    } else {
        const auto &[key, value] = root_.as_object().items()[i];
        std::string prefix = "  ";
        json::write_string(key, prefix);
        prefix += ": ";
        out(prefix);
        write_nested(value, out);
    }
    item.text = out.take();
    item.size = out.size();
    item.changed = false;
    return item.size;
}

size_t JsonDoc::render_pieces(const files::TextPut &put) {
    const bool array = root_.is_array();
    const size_t n = size();
    if (n == 0) {
        put(array ? "[]" : "{}");
        return 2;
    }
    put(array ? "[\n" : "{\n");
    size_t total = 2;
    for (size_t i = 0; i < n; ++i) {
        if (i) {
            put(",\n");
            total += 2;
        }
        total += write_item(i, put);
    }
    put(array ? "\n]" : "\n}");
    return total + 2;
}

}  // namespace tv::store
