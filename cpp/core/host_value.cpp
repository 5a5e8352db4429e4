/*
 * Renders engine values as the host would show them: type names, len(), type-mismatch messages,
 * str() text and error text. host_str returns a string unchanged and sends anything else to
 * write_scalar. write_scalar prints None, bools, integers and floats itself and hands strings,
 * lists and dicts to write_repr. write_repr quotes strings and recurses into items through
 * write_scalar, so a nested string prints as its repr while a top-level one stays bare.
 * ordinary_error_text adds a rethrow of interrupting foreign errors on top of host_error_text, and
 * must run inside a catch handler.
 */
#include "core/host_value.hpp"

#include <cmath>
#include <cstdio>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace tv {

// A string's length counts characters through text::length, not UTF-8 bytes.
long long host_len(const Value &value) {
    if (value.is_array()) return static_cast<long long>(value.as_array().size());
    if (value.is_object()) return static_cast<long long>(value.as_object().size());
    if (value.is_string()) return static_cast<long long>(text::length(value.as_string()));
    throw TypeError("object of type '" + host_type_name(value) + "' has no len()");
}

std::string host_type_name(const Value &value) {
    switch (value.type()) {
    case Value::Type::Null: return "NoneType";
    case Value::Type::Bool: return "bool";
    case Value::Type::Int:
    case Value::Type::BigInt: return "int";
    case Value::Type::Double: return "float";
    case Value::Type::String: return "str";
    case Value::Type::Array: return "list";
    case Value::Type::Object: return "dict";
    }
    // Reached only if type() yields a value outside the listed enumerators.
    return "object";
}

std::string arg_type_message(std::string_view arg, std::string_view expected, std::string_view got) {
    std::string m = "Argument '";
    m.append(arg).append("' has incorrect type (expected ").append(expected);
    m.append(", got ").append(got).append(")");
    return m;
}

std::string expected_type_message(std::string_view expected, std::string_view got) {
    std::string m = "Expected ";
    m.append(expected).append(", got ").append(got);
    return m;
}

TypeError expected_type_error(std::string_view expected, const Value &got) {
    return TypeError(expected_type_message(expected, host_type_name(got)));
}

namespace {

void write_repr(const Value &value, std::string &out);

void write_float(double d, std::string &out) {
    // repr(float) differs from the JSON text only for the non-finite values.
    if (std::isnan(d)) out += "nan";
    else if (std::isinf(d)) out += d > 0 ? "inf" : "-inf";
    else json::write_double(d, out);
}

// write_scalar and write_repr call each other: scalars are printed here, and the default case
// hands strings and containers to write_repr.
void write_scalar(const Value &value, std::string &out) {
    switch (value.type()) {
    case Value::Type::Null: out += "None"; break;
    case Value::Type::Bool: out += value.as_bool() ? "True" : "False"; break;
    case Value::Type::Int: out += std::to_string(value.as_int()); break;
    // The BigInt's stored decimal text is written as is, sign included.
    case Value::Type::BigInt: out += value.as_bigint().digits; break;
    case Value::Type::Double: write_float(value.as_double(), out); break;
    default: write_repr(value, out); break;
    }
}

// Strings are quoted here, so host_str(["a"]) gives "['a']"; any non-string, non-container value
// goes back to write_scalar.
void write_repr(const Value &value, std::string &out) {
    switch (value.type()) {
    case Value::Type::String: out += text::repr(value.as_string()); break;
    case Value::Type::Array: {
        out += '[';
        bool first = true;
        for (const Value &item : value.as_array()) {
            if (!first) out += ", ";
            first = false;
            write_repr(item, out);
        }
        out += ']';
        break;
    }
    case Value::Type::Object: {
        out += '{';
        bool first = true;
        // Keys print in the Object's own iteration order, each quoted through text::repr.
        for (const auto &[key, item] : value.as_object()) {
            if (!first) out += ", ";
            first = false;
            out += text::repr(key);
            out += ": ";
            write_repr(item, out);
        }
        out += '}';
        break;
    }
    default: write_scalar(value, out); break;
    }
}

}  // namespace

std::string host_str(const Value &value) {
    // Only a top-level string skips quoting: host_str("abc") is abc, not 'abc'.
    if (value.is_string()) return value.as_string();
    std::string out;
    write_scalar(value, out);
    return out;
}

std::string host_error_text(const std::exception &error) {
    if (auto *encode = dynamic_cast<const UnicodeEncodeError *>(&error)) {
        std::string out = "'utf-8' codec can't encode ";
        // start and end are character positions with end exclusive: start 3, end 4 names one
        // character at position 3, while start 3, end 6 prints "position 3-5".
        if (encode->end - encode->start == 1) {
            // The character position is turned into a byte offset so the surrogate's code point
            // can be read and printed as lowercase hex of at least four digits.
            size_t pos = text::byte_offset(encode->object, encode->start);
            char32_t cp = text::next_cp(encode->object, pos);
            char buf[16];
            std::snprintf(buf, sizeof buf, "'\\u%04x'", unsigned(cp));
            out += "character ";
            out += buf;
            out += " in position " + std::to_string(encode->start);
        } else {
            out += "characters in position " + std::to_string(encode->start) + "-" +
                   std::to_string(encode->end - 1);
        }
        return out + ": surrogates not allowed";
    }
    return error.what();
}

std::string ordinary_error_text(const std::exception &error) {
    if (auto *foreign = dynamic_cast<const layers::ForeignError *>(&error)) {
        // The bare throw rethrows the exception being handled, so an interrupting foreign error
        // leaves the operation instead of becoming result text.
        if (foreign->interrupt) throw;
        return foreign->what();
    }
    return host_error_text(error);
}

}  // namespace tv
