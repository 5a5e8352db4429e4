#include "core/store/json_doc.hpp"

#include <optional>

#include "core/json.hpp"

namespace tv::store {

namespace {

// An item's text longer than this is not kept: it is copied from the file
// it was written to, or made again, at each save, instead of being held
// beside the item for good.
constexpr size_t kKeptItemText = size_t(1) << 20;

// Passes an item's text on and keeps a copy of it while it stays short; of a
// longer one, the checksum that a later copy of it must match.
class ItemText {
public:
    explicit ItemText(const files::TextPut &put) : put_(put) {}
    void operator()(std::string_view piece) {
        put_(piece);
        size_ += piece.size();
        if (check_) return check_->add(piece);
        if (kept_.size() + piece.size() > kKeptItemText) {
            check_.emplace();
            check_->add(kept_);
            check_->add(piece);
            std::string().swap(kept_);
            return;
        }
        kept_ += piece;
    }
    size_t size() const { return size_; }
    // The text at its exact size, or nothing when it was too long to keep.
    std::string take() { return check_ ? std::string() : std::move(kept_); }
    uint64_t check() const { return check_ ? check_->value() : 0; }

private:
    const files::TextPut &put_;
    std::string kept_;
    size_t size_ = 0;
    std::optional<files::TextCheck> check_;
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

size_t JsonDoc::write_item(size_t i, uint64_t offset, const files::TextPut &put, files::ReplacedFile *replaced) {
    Item &item = items_[i];
    if (!item.text.empty()) {
        put(item.text);
    } else if (!(replaced && item.size && replaced->copy(item.offset, item.size, item.check))) {
        ItemText out(put);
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
        item.check = out.check();
    }
    item.offset = offset;
    return item.size;
}

size_t JsonDoc::render_pieces(const files::TextPut &put, files::ReplacedFile *replaced) {
    written_ = files::Stat{};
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
        total += write_item(i, total, put, replaced);
    }
    put(array ? "\n]" : "\n}");
    return total + 2;
}

}  // namespace tv::store
