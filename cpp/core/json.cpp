#include "json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "errors.hpp"

namespace tv::json {

ParseError::ParseError(std::string msg_, size_t pos_, size_t lineno_, size_t colno_)
    : std::runtime_error(msg_ + ": line " + std::to_string(lineno_) + " column " + std::to_string(colno_) +
                         " (char " + std::to_string(pos_) + ")"),
      msg(std::move(msg_)), pos(pos_), lineno(lineno_), colno(colno_) {}

namespace {

std::string decode_error_text(const std::string &reason, size_t start, size_t end, unsigned char byte) {
    char buf[160];
    if (end - start == 1)
        std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", byte, start,
                      reason.c_str());
    else
        std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", start,
                      end - 1, reason.c_str());
    return buf;
}

}  // namespace

DecodeError::DecodeError(std::string reason_, size_t start_, size_t end_, unsigned char byte)
    : std::runtime_error(decode_error_text(reason_, start_, end_, byte)),
      reason(std::move(reason_)), start(start_), end(end_) {}

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

inline uint64_t load8(const char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint64_t has_zero_byte(uint64_t v) { return (v - kOnes) & ~v & kHighs; }
inline uint64_t has_byte(uint64_t v, unsigned char b) { return has_zero_byte(v ^ (kOnes * b)); }
inline uint64_t has_byte_below_0x20(uint64_t v) { return (v - kOnes * 0x20) & ~v & kHighs; }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ---------------------------------------------------------------------------
// UTF-8 check, as the host's strict decoder sees the bytes except that the
// 3-byte forms of lone surrogates pass (host strings may carry them).

void check_utf8(std::string_view text) {
    const auto *begin = reinterpret_cast<const unsigned char *>(text.data());
    const auto *p = begin;
    const auto *end = begin + text.size();
    while (p < end) {
        while (end - p >= 8 && !(load8(reinterpret_cast<const char *>(p)) & kHighs)) p += 8;
        if (p == end) break;
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        const size_t at = static_cast<size_t>(p - begin);
        if (c < 0xC2 || c > 0xF4) throw DecodeError("invalid start byte", at, at + 1, static_cast<unsigned char>(c));
        int more;
        unsigned lo = 0x80, hi = 0xBF;
        if (c < 0xE0) {
            more = 1;
        } else if (c < 0xF0) {
            more = 2;
            if (c == 0xE0) lo = 0xA0;
        } else {
            more = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        for (int k = 1; k <= more; ++k) {
            if (p + k >= end)
                throw DecodeError("unexpected end of data", at, static_cast<size_t>(end - begin),
                                  static_cast<unsigned char>(c));
            const unsigned b = p[k];
            if (b < (k == 1 ? lo : 0x80u) || b > (k == 1 ? hi : 0xBFu))
                throw DecodeError("invalid continuation byte", at, at + static_cast<size_t>(k),
                                  static_cast<unsigned char>(c));
        }
        p += more + 1;
    }
}

inline void append_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 2);
    } else if (cp < 0x10000) {  // lone surrogates included, in their 3-byte form
        const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 3);
    } else {
        const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                           static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 4);
    }
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ---------------------------------------------------------------------------
// Parser: iterative, so nesting costs heap, not native stack.

class Parser {
public:
    explicit Parser(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    Value run() {
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0)
            fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", p_);
        Value root;
        skip_ws();
        parse_document(root);
        skip_ws();
        if (p_ != end_) fail("Extra data", p_);
        return root;
    }

private:
    [[noreturn]] void fail(const char *msg, const char *at) const {
        size_t pos = 0, line = 1, newline_pos = 0;
        bool seen_newline = false;
        for (const char *q = begin_; q < at; ++q) {
            if ((static_cast<unsigned char>(*q) & 0xC0) == 0x80) continue;
            if (*q == '\n') {
                ++line;
                newline_pos = pos;
                seen_newline = true;
            }
            ++pos;
        }
        throw ParseError(msg, pos, line, seen_newline ? pos - newline_pos : pos + 1);
    }

    void skip_ws() {
        while (p_ < end_ && is_ws(*p_)) ++p_;
    }

    // Fills the slots of the document in text order. `stack` holds the open
    // containers; a slot is the place the next value goes.
    void parse_document(Value &root) {
        std::vector<Value *> stack;
        Value *slot = &root;
        for (;;) {
            // A value is expected at p_ (white space already skipped).
            if (p_ == end_) fail("Expecting value", p_);
            const char c = *p_;
            if (c == '[' || c == '{') {
                if (stack.size() >= kMaxDepth)
                    throw DepthError(c == '[' ? "maximum recursion depth exceeded while decoding a JSON array from a unicode string"
                                              : "maximum recursion depth exceeded while decoding a JSON object from a unicode string");
                ++p_;
                skip_ws();
                if (c == '[') {
                    *slot = Value(Array{});
                    if (p_ < end_ && *p_ == ']') {
                        ++p_;
                    } else {
                        stack.push_back(slot);
                        slot = &slot->as_array().emplace_back();
                        continue;
                    }
                } else {
                    *slot = Value(Object{});
                    if (p_ < end_ && *p_ == '}') {
                        ++p_;
                    } else {
                        stack.push_back(slot);
                        slot = member_slot(slot->as_object());
                        continue;
                    }
                }
            } else {
                parse_scalar(*slot);
            }

            // After a value: close containers or move on to the next item.
            for (;;) {
                if (stack.empty()) return;
                skip_ws();
                Value *top = stack.back();
                const bool is_array = top->is_array();
                const char close = is_array ? ']' : '}';
                if (p_ < end_ && *p_ == close) {
                    ++p_;
                    stack.pop_back();
                    continue;
                }
                if (p_ == end_ || *p_ != ',') fail("Expecting ',' delimiter", p_);
                const char *comma = p_++;
                skip_ws();
                if (p_ < end_ && *p_ == close)
                    fail(is_array ? "Illegal trailing comma before end of array"
                                  : "Illegal trailing comma before end of object",
                         comma);
                slot = is_array ? &top->as_array().emplace_back() : member_slot(top->as_object());
                break;
            }
        }
    }

    // Reads `"key" :` at p_ and returns the place of its value: a new member
    // last, or a duplicate key's first place (the last value wins there).
    Value *member_slot(Object &object) {
        if (p_ == end_ || *p_ != '"') fail("Expecting property name enclosed in double quotes", p_);
        std::string key;
        parse_string(key);
        skip_ws();
        if (p_ == end_ || *p_ != ':') fail("Expecting ':' delimiter", p_);
        ++p_;
        skip_ws();
        if (Value *existing = object.find(key)) {
            *existing = Value();
            return existing;
        }
        object.push_back_unchecked(std::move(key), Value());
        return &std::prev(object.end())->second;
    }

    void parse_scalar(Value &slot) {
        switch (*p_) {
            case '"': {
                std::string s;
                parse_string(s);
                slot = Value(std::move(s));
                return;
            }
            case 'n':
                if (literal("null")) return void(slot = Value());
                break;
            case 't':
                if (literal("true")) return void(slot = Value(true));
                break;
            case 'f':
                if (literal("false")) return void(slot = Value(false));
                break;
            case 'N':
                if (literal("NaN")) return void(slot = Value(std::nan("")));
                break;
            case 'I':
                if (literal("Infinity")) return void(slot = Value(HUGE_VAL));
                break;
            case '-':
                if (literal("-Infinity")) return void(slot = Value(-HUGE_VAL));
                break;
            default:
                break;
        }
        parse_number(slot);
    }

    template <size_t N>
    bool literal(const char (&word)[N]) {
        constexpr size_t n = N - 1;
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }

    // The host's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
    // where a fraction or exponent that is not complete is left unread.
    void parse_number(Value &slot) {
        const char *start = p_;
        const char *q = p_;
        const bool negative = *q == '-';
        if (negative && ++q == end_) fail("Expecting value", start);
        if (*q >= '1' && *q <= '9') {
            ++q;
            while (q < end_ && is_digit(*q)) ++q;
        } else if (*q == '0') {
            ++q;
        } else {
            fail("Expecting value", start);
        }
        const char *int_end = q;
        bool is_float = false;
        if (end_ - q > 1 && *q == '.' && is_digit(q[1])) {
            is_float = true;
            q += 2;
            while (q < end_ && is_digit(*q)) ++q;
        }
        if (end_ - q > 1 && (*q == 'e' || *q == 'E')) {
            const char *exp_start = q++;
            if (end_ - q > 1 && (*q == '-' || *q == '+')) ++q;
            while (q < end_ && is_digit(*q)) ++q;
            if (is_digit(q[-1]))
                is_float = true;
            else
                q = exp_start;
        }
        p_ = q;
        if (is_float) {
            slot = Value(parse_double(start, q));
            return;
        }
        const size_t digits = static_cast<size_t>(int_end - start) - (negative ? 1 : 0);
        if (digits <= 18) {
            int64_t v = 0;
            for (const char *d = int_end - digits; d < int_end; ++d) v = v * 10 + (*d - '0');
            slot = Value(static_cast<long long>(negative ? -v : v));
            return;
        }
        if (digits > kMaxIntDigits)
            throw ValueError("Exceeds the limit (" + std::to_string(kMaxIntDigits) +
                             " digits) for integer string conversion: value has " + std::to_string(digits) +
                             " digits; use sys.set_int_max_str_digits() to increase the limit");
        long long v = 0;
        auto [end, ec] = std::from_chars(start, int_end, v);
        if (ec == std::errc() && end == int_end)
            slot = Value(v);
        else
            slot = Value(BigInt{std::string(start, int_end)});
    }

    static double parse_double(const char *start, const char *end) {
        double d = 0;
        auto [stop, ec] = std::from_chars(start, end, d);
        if (ec == std::errc() && stop == end) return d;
        // Out of range: strtod gives the host's infinity or (sub)normal rounding.
        std::string copy(start, end);
        return std::strtod(copy.c_str(), nullptr);
    }

    // Reads a string literal at p_ (the opening quote) into out, appending.
    void parse_string(std::string &out) {
        const char *quote = p_;
        const char *run = ++p_;
        for (;;) {
            // Skip plain bytes eight at a time, then one by one up to the stop.
            while (end_ - p_ >= 8) {
                const uint64_t v = load8(p_);
                if (has_byte(v, '"') | has_byte(v, '\\') | has_byte_below_0x20(v)) break;
                p_ += 8;
            }
            while (p_ < end_) {
                const unsigned char c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++p_;
            }
            if (p_ == end_) fail("Unterminated string starting at", quote);
            const char c = *p_;
            if (c == '"') {
                out.append(run, p_);
                ++p_;
                return;
            }
            if (static_cast<unsigned char>(c) < 0x20) fail("Invalid control character at", p_);
            out.append(run, p_);
            parse_escape(out, quote);
            run = p_;
        }
    }

    // p_ at a backslash inside a string.
    void parse_escape(std::string &out, const char *quote) {
        const char *backslash = p_++;
        if (p_ == end_) fail("Unterminated string starting at", quote);
        const char c = *p_++;
        switch (c) {
            case '"': out.push_back('"'); return;
            case '\\': out.push_back('\\'); return;
            case '/': out.push_back('/'); return;
            case 'b': out.push_back('\b'); return;
            case 'f': out.push_back('\f'); return;
            case 'n': out.push_back('\n'); return;
            case 'r': out.push_back('\r'); return;
            case 't': out.push_back('\t'); return;
            case 'u': break;
            default: fail("Invalid \\escape", backslash);
        }
        uint32_t cp = read_hex4(p_ - 1);
        p_ += 4;
        // A high surrogate joins a directly following low one; otherwise both
        // stay as lone surrogates, as in the host.
        if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
            const uint32_t low = read_hex4(p_ + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                p_ += 6;
            }
        }
        append_utf8(out, cp);
    }

    // Four hex digits after the "u" at `u`, and at least one character after
    // them; the host reports anything less at the "u".
    uint32_t read_hex4(const char *u) {
        if (end_ - u < 6) fail("Invalid \\uXXXX escape", u);
        uint32_t cp = 0;
        for (int i = 1; i <= 4; ++i) {
            const int h = hex_value(u[i]);
            if (h < 0) fail("Invalid \\uXXXX escape", u);
            cp = (cp << 4) | static_cast<uint32_t>(h);
        }
        return cp;
    }

    const char *begin_;
    const char *p_;
    const char *end_;
};

// ---------------------------------------------------------------------------
// Writer.

constexpr char kHex[] = "0123456789abcdef";

inline void append_u_escape(std::string &out, uint32_t u) {
    const char b[6] = {'\\', 'u', kHex[(u >> 12) & 0xF], kHex[(u >> 8) & 0xF], kHex[(u >> 4) & 0xF], kHex[u & 0xF]};
    out.append(b, 6);
}

// Decodes the non-ASCII sequence at p (advancing it). The engine's strings are
// valid UTF-8; a stray byte stands for itself, as in text::next_cp.
inline uint32_t decode_non_ascii(const unsigned char *&p, const unsigned char *end) {
    const uint32_t c = *p;
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    if (more < 0 || c > 0xF4 || end - p <= more) {
        ++p;
        return c;
    }
    uint32_t cp = c & (0x3F >> more);
    for (int k = 1; k <= more; ++k) {
        if ((p[k] & 0xC0) != 0x80) {
            ++p;
            return c;
        }
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    p += more + 1;
    return cp;
}

// Bytes that the host writes unchanged: U+0020-U+007E except '"' and '\\'.
inline bool plain8(uint64_t v) {
    const uint64_t high = ((v + kOnes) | v) & kHighs;  // 0x7F and above
    return !(high | has_byte(v, '"') | has_byte(v, '\\') | has_byte_below_0x20(v));
}
inline bool plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

class Writer {
public:
    Writer(std::string &out, int indent, bool sort_keys) : out_(out), indent_(indent), sort_keys_(sort_keys) {}

    void value(const Value &v, size_t level) {
        switch (v.type()) {
            case Value::Type::Null: out_.append("null", 4); return;
            case Value::Type::Bool: v.as_bool() ? out_.append("true", 4) : out_.append("false", 5); return;
            case Value::Type::Int: write_int(v.as_int(), out_); return;
            case Value::Type::BigInt: out_ += v.as_bigint().digits; return;
            case Value::Type::Double: write_double(v.as_double(), out_); return;
            case Value::Type::String: write_string(v.as_string(), out_); return;
            case Value::Type::Array: array(v.as_array(), level); return;
            case Value::Type::Object: object(v.as_object(), level); return;
        }
    }

private:
    static void check_depth(size_t level) {
        if (level >= kMaxDepth) throw DepthError("maximum recursion depth exceeded while encoding a JSON object");
    }

    void newline(size_t level) {
        out_.push_back('\n');
        out_.append(level * static_cast<size_t>(indent_), ' ');
    }

    void separator(size_t level) {
        if (indent_ < 0) {
            out_.append(", ", 2);
        } else {
            out_.push_back(',');
            newline(level);
        }
    }

    void array(const Array &a, size_t level) {
        check_depth(level);
        if (a.empty()) return void(out_.append("[]", 2));
        out_.push_back('[');
        if (indent_ >= 0) newline(level + 1);
        bool first = true;
        for (const Value &item : a) {
            if (!first) separator(level + 1);
            first = false;
            value(item, level + 1);
        }
        if (indent_ >= 0) newline(level);
        out_.push_back(']');
    }

    void object(const Object &o, size_t level) {
        check_depth(level);
        if (o.empty()) return void(out_.append("{}", 2));
        out_.push_back('{');
        if (indent_ >= 0) newline(level + 1);
        bool first = true;
        auto member = [&](const Object::Item &item) {
            if (!first) separator(level + 1);
            first = false;
            write_string(item.first, out_);
            out_.append(": ", 2);
            value(item.second, level + 1);
        };
        if (sort_keys_) {
            std::vector<const Object::Item *> items;
            items.reserve(o.size());
            for (const auto &item : o) items.push_back(&item);
            std::stable_sort(items.begin(), items.end(), [](auto *a, auto *b) { return a->first < b->first; });
            for (const auto *item : items) member(*item);
        } else {
            for (const auto &item : o) member(item);
        }
        if (indent_ >= 0) newline(level);
        out_.push_back('}');
    }

    std::string &out_;
    int indent_;
    bool sort_keys_;
};

}  // namespace

Value parse(std::string_view text) {
    check_utf8(text);
    return Parser(text).run();
}

void write_string(std::string_view s, std::string &out) {
    out.push_back('"');
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const auto *end = p + s.size();
    const auto *run = p;
    for (;;) {
        while (end - p >= 8 && plain8(load8(reinterpret_cast<const char *>(p)))) p += 8;
        while (p < end && plain(*p)) ++p;
        if (p == end) break;
        out.append(reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            switch (c) {
                case '"': out.append("\\\"", 2); break;
                case '\\': out.append("\\\\", 2); break;
                case '\n': out.append("\\n", 2); break;
                case '\r': out.append("\\r", 2); break;
                case '\t': out.append("\\t", 2); break;
                case '\b': out.append("\\b", 2); break;
                case '\f': out.append("\\f", 2); break;
                default: append_u_escape(out, c); break;
            }
        } else {
            uint32_t cp = decode_non_ascii(p, end);
            if (cp >= 0x10000) {
                cp -= 0x10000;
                append_u_escape(out, 0xD800 | (cp >> 10));
                append_u_escape(out, 0xDC00 | (cp & 0x3FF));
            } else {
                append_u_escape(out, cp);
            }
        }
        run = p;
    }
    out.append(reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
    out.push_back('"');
}

void write_double(double d, std::string &out) {
    if (std::isnan(d)) return void(out.append("NaN", 3));
    if (std::isinf(d)) return void(d > 0 ? out.append("Infinity", 8) : out.append("-Infinity", 9));

    // Shortest round-trip digits from to_chars, laid out by repr()'s rules:
    // positional when the decimal exponent is in [-4, 16), else "1.5e-05".
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const char *p = buf;
    const char *end = res.ptr;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[24];
    size_t n = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    // The exponent after 'e': a sign, then digits (to_chars writes no terminator).
    int exponent = 0;
    const bool negative_exponent = p + 1 < end && p[1] == '-';
    std::from_chars(p + 2, end, exponent);
    if (negative_exponent) exponent = -exponent;
    const int point = exponent + 1;   // digits are 0.d1d2... times 10^point

    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out.append("0.", 2);
            out.append(static_cast<size_t>(-point), '0');
            out.append(digits, n);
        } else if (static_cast<size_t>(point) >= n) {
            out.append(digits, n);
            out.append(static_cast<size_t>(point) - n, '0');
            out.append(".0", 2);
        } else {
            out.append(digits, static_cast<size_t>(point));
            out.push_back('.');
            out.append(digits + point, n - static_cast<size_t>(point));
        }
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out.push_back('0');
    char exp_buf[8];
    const auto er = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, magnitude);
    out.append(exp_buf, er.ptr);
}

void write_int(int64_t i, std::string &out) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, res.ptr);
}

void write(const Value &value, std::string &out, int indent, bool sort_keys) {
    Writer(out, indent, sort_keys).value(value, 0);
}

std::string dumps(const Value &value, int indent, bool sort_keys) {
    std::string out;
    write(value, out, indent, sort_keys);
    return out;
}

}  // namespace tv::json
