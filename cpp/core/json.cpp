#include "json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "errors.hpp"
#include "json_scan.hpp"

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

inline uint64_t load8(const char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------------------
// UTF-8 check, as the host's strict decoder sees the bytes except that the
// 3-byte forms of lone surrogates pass (host strings may carry them).

void check_utf8(std::string_view text) {
    const auto *begin = reinterpret_cast<const unsigned char *>(text.data());
    const auto *p = begin;
    const auto *end = begin + text.size();
    while (p < end) {
        p = reinterpret_cast<const unsigned char *>(
            scan::skip_ascii(reinterpret_cast<const char *>(p), reinterpret_cast<const char *>(end)));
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

// Writes cp as UTF-8 (lone surrogates in their 3-byte form); returns the end.
inline char *put_utf8(char *out, uint32_t cp) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// What a two-character escape stands for, by its letter; 0 for no escape.
constexpr auto kUnescape = [] {
    std::array<char, 256> t{};
    t['"'] = '"';
    t['\\'] = '\\';
    t['/'] = '/';
    t['b'] = '\b';
    t['f'] = '\f';
    t['n'] = '\n';
    t['r'] = '\r';
    t['t'] = '\t';
    return t;
}();

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Word-at-a-time hash of a key, for spotting duplicate keys.
inline uint64_t key_hash(std::string_view s) {
    constexpr uint64_t k = 0x9E3779B97F4A7C15ull;
    uint64_t h = s.size() * k;
    const char *p = s.data();
    size_t n = s.size();
    for (; n >= 8; n -= 8, p += 8) h = (h ^ load8(p)) * k, h ^= h >> 32;
    uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    h = (h ^ tail) * k;
    return h ^ (h >> 29);
}

// ---------------------------------------------------------------------------
// Parser: iterative, so nesting costs heap, not native stack. The items of
// open arrays wait in a shared stack and become an Array of exactly their
// size when the array closes; an open object fills its Object directly, sized
// after the last object closed at the same depth (records repeat a shape).

class Parser {
public:
    explicit Parser(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    Value run() {
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0)
            fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", p_);
        skip_ws();
        parse_document();
        skip_ws();
        if (p_ != end_) fail("Extra data", p_);
        return std::move(root_);
    }

private:
    struct Frame {
        bool is_object;
        size_t start;                 // array: first item in values_; object: first hash in hashes_
        Object object;                // the object being filled
        size_t target = 0;            // object: member that receives the next value
        std::vector<uint32_t> index;  // object with many members: hash slots (position + 1)
    };
    static constexpr size_t kLinearMembers = 32;  // beyond this, duplicates are found by hash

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
        if (p_ < end_ && scan::is_ws(*p_)) p_ = scan::skip_ws(p_ + 1, end_);
    }

    // Puts a finished value where it belongs: the open array, the open
    // object's current member, or the root.
    template <typename T>
    void emit(T &&v) {
        if (frames_.empty()) {
            root_ = Value(std::forward<T>(v));
        } else if (Frame &f = frames_.back(); f.is_object) {
            (f.object.begin() + static_cast<std::ptrdiff_t>(f.target))->second = Value(std::forward<T>(v));
        } else {
            values_.emplace_back(std::forward<T>(v));
        }
    }

    void check_depth(bool is_object) const {
        if (frames_.size() >= kMaxDepth)
            throw DepthError(is_object ? "maximum recursion depth exceeded while decoding a JSON object from a unicode string"
                                       : "maximum recursion depth exceeded while decoding a JSON array from a unicode string");
    }

    void open(bool is_object) {
        const size_t depth = frames_.size();
        frames_.emplace_back();
        Frame &f = frames_.back();
        f.is_object = is_object;
        if (is_object) {
            f.start = hashes_.size();
            if (depth < object_sizes_.size()) f.object.reserve(object_sizes_[depth]);
        } else {
            f.start = values_.size();
        }
    }

    void close() {
        Frame &f = frames_.back();
        Value v;
        if (f.is_object) {
            const size_t depth = frames_.size() - 1;
            if (depth >= object_sizes_.size()) object_sizes_.resize(depth + 1);
            object_sizes_[depth] = f.object.size();
            hashes_.resize(f.start);
            v = Value(std::move(f.object));
        } else {
            Array a(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(f.start)),
                    std::make_move_iterator(values_.end()));
            values_.resize(f.start);
            v = Value(std::move(a));
        }
        frames_.pop_back();
        emit(std::move(v));
    }

    // Reads the document in text order.
    void parse_document() {
        for (;;) {
            // A value is expected at p_ (white space already skipped).
            if (p_ == end_) fail("Expecting value", p_);
            const char c = *p_;
            if (c == '[') {
                check_depth(false);
                ++p_;
                skip_ws();
                if (p_ < end_ && *p_ == ']') {
                    ++p_;
                    emit(Array{});
                } else {
                    open(false);
                    continue;
                }
            } else if (c == '{') {
                check_depth(true);
                ++p_;
                skip_ws();
                if (p_ < end_ && *p_ == '}') {
                    ++p_;
                    emit(Object{});
                } else {
                    open(true);
                    read_key();
                    continue;
                }
            } else {
                parse_scalar();
            }

            // After a value: close containers or move on to the next item.
            for (;;) {
                if (frames_.empty()) return;
                skip_ws();
                const bool is_object = frames_.back().is_object;
                const char closing = is_object ? '}' : ']';
                if (p_ < end_ && *p_ == closing) {
                    ++p_;
                    close();
                    continue;
                }
                if (p_ == end_ || *p_ != ',') fail("Expecting ',' delimiter", p_);
                const char *comma = p_++;
                skip_ws();
                if (p_ < end_ && *p_ == closing)
                    fail(is_object ? "Illegal trailing comma before end of object"
                                   : "Illegal trailing comma before end of array",
                         comma);
                if (is_object) read_key();
                break;
            }
        }
    }

    // Reads `"key" :` at p_ and points the open object at the member that
    // takes the value: a new one last, or a duplicate key's first place (the
    // last value wins there).
    void read_key() {
        if (p_ == end_ || *p_ != '"') fail("Expecting property name enclosed in double quotes", p_);
        std::string key = read_string();
        skip_ws();
        if (p_ == end_ || *p_ != ':') fail("Expecting ':' delimiter", p_);
        ++p_;
        skip_ws();

        Frame &f = frames_.back();
        const uint64_t h = key_hash(key);
        const size_t count = f.object.size();
        const auto same_key = [&](size_t i) {
            return hashes_[f.start + i] == h && (f.object.begin() + static_cast<std::ptrdiff_t>(i))->first == key;
        };
        if (count <= kLinearMembers) {
            for (size_t i = 0; i < count; ++i) {
                if (same_key(i)) {
                    f.target = i;
                    return;
                }
            }
        } else {
            if (f.index.empty()) rebuild_index(f);
            const size_t mask = f.index.size() - 1;
            for (size_t s = h & mask; f.index[s]; s = (s + 1) & mask) {
                if (same_key(f.index[s] - 1)) {
                    f.target = f.index[s] - 1;
                    return;
                }
            }
        }
        f.target = count;
        f.object.push_back_unchecked(std::move(key), Value());
        hashes_.push_back(h);
        if (!f.index.empty()) {
            if (f.index.size() < 2 * (count + 1))
                rebuild_index(f);
            else
                index_insert(f, count);
        }
    }

    void rebuild_index(Frame &f) {
        const size_t count = f.object.size();
        size_t cap = 64;
        while (cap < 4 * count) cap *= 2;
        f.index.assign(cap, 0);
        for (size_t i = 0; i < count; ++i) index_insert(f, i);
    }

    void index_insert(Frame &f, size_t i) {
        const size_t mask = f.index.size() - 1;
        size_t s = hashes_[f.start + i] & mask;
        while (f.index[s]) s = (s + 1) & mask;
        f.index[s] = static_cast<uint32_t>(i + 1);
    }

    void parse_scalar() {
        switch (*p_) {
            case '"': return emit(read_string());
            case 'n':
                if (literal("null")) return emit(nullptr);
                break;
            case 't':
                if (literal("true")) return emit(true);
                break;
            case 'f':
                if (literal("false")) return emit(false);
                break;
            case 'N':
                if (literal("NaN")) return emit(std::nan(""));
                break;
            case 'I':
                if (literal("Infinity")) return emit(HUGE_VAL);
                break;
            case '-':
                if (literal("-Infinity")) return emit(-HUGE_VAL);
                break;
            default:
                break;
        }
        emit(read_number());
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
    Value read_number() {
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
        if (is_float) return Value(parse_double(start, q));

        const size_t digits = static_cast<size_t>(int_end - start) - (negative ? 1 : 0);
        if (digits <= 18) {
            long long v = 0;
            for (const char *d = int_end - digits; d < int_end; ++d) v = v * 10 + (*d - '0');
            return Value(negative ? -v : v);
        }
        if (digits > kMaxIntDigits)
            throw ValueError("Exceeds the limit (" + std::to_string(kMaxIntDigits) +
                             " digits) for integer string conversion: value has " + std::to_string(digits) +
                             " digits; use sys.set_int_max_str_digits() to increase the limit");
        long long v = 0;
        const auto [end, ec] = std::from_chars(start, int_end, v);
        if (ec == std::errc() && end == int_end) return Value(v);
        return Value(BigInt{std::string(start, int_end)});
    }

    static double parse_double(const char *start, const char *end) {
        double d = 0;
        const auto [stop, ec] = std::from_chars(start, end, d);
        if (ec == std::errc() && stop == end) return d;
        // Out of range: strtod gives the host's infinity or (sub)normal rounding.
        const std::string copy(start, end);
        return std::strtod(copy.c_str(), nullptr);
    }

    // Reads the string literal at p_ (its opening quote). A string without
    // escapes is copied once; one with escapes is decoded into the scratch
    // buffer first, which holds any string of the rest of the document.
    std::string read_string() {
        const char *quote = p_;
        const char *run = ++p_;
        p_ = scan::skip_string_plain(p_, end_);
        if (p_ < end_ && *p_ == '"') return std::string(run, p_++);
        if (!scratch_) scratch_ = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(end_ - quote) + 32);
        char *const begin = scratch_.get();
        std::memcpy(begin, run, static_cast<size_t>(p_ - run));
        char *out = begin + (p_ - run);
        for (;;) {
            if (p_ == end_) fail("Unterminated string starting at", quote);
            const char c = *p_;
            if (c == '"') {
                ++p_;
                return std::string(begin, out);
            }
            if (static_cast<unsigned char>(c) < 0x20) fail("Invalid control character at", p_);
            out = read_escape(quote, out);
            scan::copy_string_plain(p_, end_, out);
        }
    }

    // p_ at a backslash inside a string; writes what it stands for at out.
    char *read_escape(const char *quote, char *out) {
        const char *backslash = p_++;
        if (p_ == end_) fail("Unterminated string starting at", quote);
        const char c = *p_++;
        if (c != 'u') {
            const char plain = kUnescape[static_cast<unsigned char>(c)];
            if (!plain) fail("Invalid \\escape", backslash);
            *out = plain;
            return out + 1;
        }
        uint32_t cp = read_hex4(p_ - 1);
        p_ += 4;
        // A high surrogate joins a directly following low one; otherwise both
        // stay lone surrogates, as in the host.
        if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
            const uint32_t low = read_hex4(p_ + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                p_ += 6;
            }
        }
        return put_utf8(out, cp);
    }

    // Four hex digits after the "u" at `u`, and at least one character after
    // them; the host reports anything less at the "u".
    uint32_t read_hex4(const char *u) const {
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
    Value root_;
    std::vector<Frame> frames_;
    std::vector<Value> values_;         // items of the open arrays
    std::vector<uint64_t> hashes_;      // key hashes of the members of the open objects
    std::vector<size_t> object_sizes_;  // by depth: size of the last object closed there
    std::unique_ptr<char[]> scratch_;   // decoding buffer for strings with escapes
};

}  // namespace

Value parse(std::string_view text) {
    check_utf8(text);
    return Parser(text).run();
}

}  // namespace tv::json
