#include "core/store/json_doc.hpp"

#include <algorithm>

#include "core/json.hpp"

namespace tv::store {

namespace {

// `prefix`, then `value` as it stands one level deep in an indent-2 document:
// its own indented text with every line after the first shifted by two
// spaces. JSON text never holds a raw new line inside a string, so shifting
// is safe. Made at its exact size, as documents keep their items' texts.
std::string nested_text(std::string_view prefix, const Value &value) {
    json::Blocks blocks;
    json::write(value, blocks, 2);
    size_t lines = 0;
    for (const json::Blocks::Block &block : blocks.blocks)
        lines += static_cast<size_t>(std::count(block.data.get(), block.data.get() + block.size, '\n'));
    std::string out;
    out.reserve(prefix.size() + blocks.size + 2 * lines);
    out += prefix;
    for (json::Blocks::Block &block : blocks.blocks) {
        std::string_view rest(block.data.get(), block.size);
        for (size_t nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
            out += rest.substr(0, nl + 1);
            out += "  ";
            rest.remove_prefix(nl + 1);
        }
        out += rest;
        block.data.reset();
    }
    return out;
}

}  // namespace

JsonDoc::JsonDoc(Value root) : root_(std::move(root)), texts_(size()) {}

size_t JsonDoc::size() const {
    return root_.is_array() ? root_.as_array().size() : root_.as_object().size();
}

Value &JsonDoc::edit(size_t i) {
    texts_[i].clear();
    return root_.as_array()[i];
}

void JsonDoc::append(Value item) {
    root_.as_array().push_back(std::move(item));
    texts_.emplace_back();
}

void JsonDoc::erase(size_t i) {
    Array &items = root_.as_array();
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    texts_.erase(texts_.begin() + static_cast<std::ptrdiff_t>(i));
}

bool JsonDoc::insert_new(std::string_view key, Value item) {
    Object &obj = root_.as_object();
    if (obj.contains(key)) return false;
    obj.push_back_unchecked(std::string(key), std::move(item));
    texts_.emplace_back();
    return true;
}

std::string JsonDoc::render() {
    std::string out;
    render_pieces([&](std::string_view piece) { out += piece; });
    return out;
}

const std::string &JsonDoc::item_text(size_t i) {
    std::string &text = texts_[i];
    if (!text.empty()) return text;
    if (root_.is_array()) {
        text = nested_text("  ", root_.as_array()[i]);
    } else {
        const auto &[key, value] = root_.as_object().items()[i];
        std::string prefix = "  ";
        json::write_string(key, prefix);
        prefix += ": ";
        text = nested_text(prefix, value);
    }
    return text;
}

size_t JsonDoc::render_pieces(const files::TextPut &put) {
    const bool array = root_.is_array();
    const size_t n = size();
    if (n == 0) {
        put(array ? "[]" : "{}");
        return 2;
    }
    size_t total = 4;
    put(array ? "[\n" : "{\n");
    for (size_t i = 0; i < n; ++i) {
        if (i) put(",\n");
        const std::string &text = item_text(i);
        put(text);
        total += text.size() + (i ? 2 : 0);
    }
    put(array ? "\n]" : "\n}");
    return total;
}

}  // namespace tv::store
