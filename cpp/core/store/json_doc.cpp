#include "core/store/json_doc.hpp"

#include "core/json.hpp"

namespace tv::store {

namespace {

// Appends `value` as it stands one level deep in an indent-2 document: its own
// indented text with every line after the first shifted by two spaces. JSON
// text never holds a raw new line inside a string, so shifting is safe.
void append_nested(const Value &value, std::string &out) {
    std::string text;
    json::write(value, text, 2);
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        out.append(text, start, nl + 1 - start);
        out += "  ";
        start = nl + 1;
    }
    out.append(text, start, std::string::npos);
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
    render_into(out);
    return out;
}

void JsonDoc::render_into(std::string &out) {
    const bool array = root_.is_array();
    const size_t n = size();
    out.clear();
    if (n == 0) {
        out += array ? "[]" : "{}";
        return;
    }
    size_t total = 4;
    for (size_t i = 0; i < n; ++i) {
        std::string &text = texts_[i];
        if (text.empty()) {
            text = "  ";
            if (array) {
                append_nested(root_.as_array()[i], text);
            } else {
                const auto &[key, value] = root_.as_object().items()[i];
                json::write(Value(key), text);
                text += ": ";
                append_nested(value, text);
            }
        }
        total += text.size() + 2;
    }
    out.reserve(total);
    out += array ? "[\n" : "{\n";
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ",\n";
        out += texts_[i];
    }
    out += array ? "\n]" : "\n}";
}

}  // namespace tv::store
