// The writer half of json.hpp: the host's json.dumps text.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "core/json.hpp"
#include "core/json_escape.hpp"
#include "core/json_scan.hpp"

namespace tv::json {

namespace {

// Collects the text in a block of its own, a block at a time: appended to
// a target string when full, so that the string's memory is written once
// (growing a std::string to write into it would zero it first), handed to a
// caller's function, or kept as it is among the target Blocks. finish()
// hands over the rest; text written before a failure is left handed over or
// not. With a caller's memory, the text goes there first, until the room it
// asks for ahead runs out there.
class Buffer {
public:
    explicit Buffer(std::string &s) : s_(&s) {}
    explicit Buffer(Blocks &blocks) : blocks_(&blocks) {}
    explicit Buffer(const std::function<void(std::string_view)> &put) : put_(&put) {}
    Buffer(char *memory, size_t capacity, Blocks &rest)
        : blocks_(&rest), memory_(memory), p_(memory), end_(memory + capacity) {}
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;

    void ensure(size_t n) {
        if (static_cast<size_t>(end_ - p_) < n) make_room(n);
    }
    void put(char c) { *p_++ = c; }  // after ensure()
    void put(const char *s, size_t n) {
        std::memcpy(p_, s, n);
        p_ += n;
    }
    void append(const char *s, size_t n) {
        ensure(n);
        put(s, n);
    }
    // Direct writing: ensure() room, write from cursor(), then advance_to().
    char *cursor() { return p_; }
    void advance_to(char *p) { p_ = p; }

    void finish() {
        if (memory_) memory_used_ = static_cast<size_t>(p_ - memory_);
        else flush();
    }
    // With a caller's memory: how much of the text went there.
    size_t memory_used() const { return memory_used_; }

private:
    // Blocks start small for short texts and double up to kMaxBlock.
    static constexpr size_t kFirstBlock = size_t(1) << 12;
    static constexpr size_t kMaxBlock = size_t(1) << 16;

    void flush() {
        const size_t used = static_cast<size_t>(p_ - block_.get());
        if (!used) return;
        if (s_ || put_) {
            if (s_) s_->append(block_.get(), used);
            else (*put_)(std::string_view(block_.get(), used));
            p_ = block_.get();
        } else {
            blocks_->size += used;
            blocks_->blocks.push_back({std::move(block_), used});
            p_ = end_ = nullptr;
        }
    }

    void make_room(size_t n) {
        if (memory_) {  // the caller's memory is full: on in blocks
            memory_used_ = static_cast<size_t>(p_ - memory_);
            memory_ = p_ = end_ = nullptr;
        }
        flush();
        if (!block_ || n > cap_ || cap_ < kMaxBlock) {
            cap_ = std::max(n, cap_ ? std::min(2 * cap_, kMaxBlock) : kFirstBlock);
            block_ = std::make_unique_for_overwrite<char[]>(cap_);
            p_ = block_.get();
        }
        end_ = block_.get() + cap_;
    }

    std::string *s_ = nullptr;
    const std::function<void(std::string_view)> *put_ = nullptr;
    Blocks *blocks_ = nullptr;
    char *memory_ = nullptr;  // the caller's, while the text still goes there
    size_t memory_used_ = 0;
    std::unique_ptr<char[]> block_;
    size_t cap_ = 0;
    char *p_ = nullptr;
    char *end_ = nullptr;
};

constexpr char kHex[] = "0123456789abcdef";

// The letter of the host's two-character escape for an ASCII byte, or 0.
constexpr auto kShortEscape = [] {
    std::array<char, 128> t{};
    t['"'] = '"';
    t['\\'] = '\\';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    t['\b'] = 'b';
    t['\f'] = 'f';
    return t;
}();

inline char *put2(char *out, char escaped) {
    out[0] = '\\';
    out[1] = escaped;
    return out + 2;
}

inline char *put_u_escape(char *out, uint32_t u) {
    out[0] = '\\';
    out[1] = 'u';
    out[2] = kHex[(u >> 12) & 0xF];
    out[3] = kHex[(u >> 8) & 0xF];
    out[4] = kHex[(u >> 4) & 0xF];
    out[5] = kHex[u & 0xF];
    return out + 6;
}

// Decodes the non-ASCII sequence at p (advancing it). The engine's strings are
// valid UTF-8; a stray byte stands for itself, as in text::next_cp.
inline uint32_t decode_non_ascii(const unsigned char *&p, const unsigned char *end) {
    const uint32_t c = *p;
    const int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    if (more < 0 || c > 0xF4 || end - p <= more) {
        ++p;
        return c;
    }
    uint32_t cp = c & (0x3Fu >> more);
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

// Writes the escape for the byte (sequence) at p, which is no plain byte;
// advances p past it. At most 12 bytes of output.
inline char *put_escape(const char *&p, const char *end, char *out) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
        ++p;
        const char e = kShortEscape[c];
        return e ? put2(out, e) : put_u_escape(out, c);
    }
    const auto *q = reinterpret_cast<const unsigned char *>(p);
    uint32_t cp = decode_non_ascii(q, reinterpret_cast<const unsigned char *>(end));
    p = reinterpret_cast<const char *>(q);
    if (cp < 0x10000) return put_u_escape(out, cp);
    cp -= 0x10000;
    out = put_u_escape(out, 0xD800 | (cp >> 10));
    return put_u_escape(out, 0xDC00 | (cp & 0x3FF));
}

void put_string(Buffer &b, std::string_view s) {
    const char *p = s.data();
    const char *const end = p + s.size();
    // Short and plain, as most keys and many values are: one check, one copy.
    if (s.size() <= 16) {
        b.ensure(32);
        char *out = b.cursor();
        *out = '"';
        if (scan::copy_small_ascii_plain(p, s.size(), out + 1)) {
            out[s.size() + 1] = '"';
            b.advance_to(out + s.size() + 2);
            return;
        }
    }
    // Room for the worst case, a block at a time: a control character takes
    // 6 bytes, and the copies may write 16 bytes past their run.
    constexpr size_t kBlock = 1024;
#if defined(TV_JSON_ESCAPE_SHUFFLE)
    const bool shuffle = escape::have_shuffle();
#endif
    b.ensure(1);
    b.put('"');
    while (p < end) {
        const char *const block_end = end - p > static_cast<std::ptrdiff_t>(kBlock) ? p + kBlock : end;
        b.ensure(6 * static_cast<size_t>(block_end - p) + 32);
        char *out = b.cursor();
        while (p < block_end) {
#if defined(TV_JSON_ESCAPE_SHUFFLE)
            if (shuffle)
                escape::write_escaped_blocks(p, block_end, out);
            else
#endif
                scan::copy_ascii_plain_blocks(p, block_end, out);
            if (p == block_end) break;
            const size_t left = static_cast<size_t>(block_end - p);
            if (left < 16 && scan::copy_small_ascii_plain(p, left, out)) {
                p = block_end;
                out += left;
                break;
            }
            // A byte to escape within reach: copy up to it, then escape it.
            while (scan::is_ascii_plain(static_cast<unsigned char>(*p))) *out++ = *p++;
            out = put_escape(p, end, out);
        }
        b.advance_to(out);
    }
    b.ensure(1);
    b.put('"');
}

// repr() of a finite double into buf (at least 32 bytes); returns the end.
char *format_double(double d, char *out) {
    // Shortest round-trip digits from to_chars, laid out by repr()'s rules:
    // positional when the decimal exponent is in [-4, 16), else "1.5e-05".
    char buf[40];
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const char *p = buf;
    const char *end = res.ptr;
    if (*p == '-') {
        *out++ = '-';
        ++p;
    }
    char digits[24];
    size_t n = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    // The exponent after 'e': a sign, then digits (to_chars writes no terminator).
    int exponent = 0;
    std::from_chars(p + 2, end, exponent);
    if (p[1] == '-') exponent = -exponent;
    const int point = exponent + 1;  // digits are 0.d1d2... times 10^point

    if (point > -4 && point <= 16) {
        if (point <= 0) {
            *out++ = '0';
            *out++ = '.';
            out = std::fill_n(out, -point, '0');
            out = std::copy_n(digits, n, out);
        } else if (static_cast<size_t>(point) >= n) {
            out = std::copy_n(digits, n, out);
            out = std::fill_n(out, static_cast<size_t>(point) - n, '0');
            *out++ = '.';
            *out++ = '0';
        } else {
            out = std::copy_n(digits, point, out);
            *out++ = '.';
            out = std::copy_n(digits + point, n - static_cast<size_t>(point), out);
        }
        return out;
    }
    *out++ = digits[0];
    if (n > 1) {
        *out++ = '.';
        out = std::copy_n(digits + 1, n - 1, out);
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) *out++ = '0';
    return std::to_chars(out, out + 4, magnitude).ptr;
}

void put_double(Buffer &b, double d) {
    if (std::isnan(d)) return b.append("NaN", 3);
    if (std::isinf(d)) return d > 0 ? b.append("Infinity", 8) : b.append("-Infinity", 9);
    char buf[40];
    b.append(buf, static_cast<size_t>(format_double(d, buf) - buf));
}

void put_int(Buffer &b, int64_t i) {
    char buf[24];
    b.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, i).ptr - buf));
}

class Writer {
public:
    Writer(Buffer &b, int indent, bool sort_keys, size_t within = 0, size_t shift = 0)
        : b_(b), indent_(indent), sort_keys_(sort_keys), within_(within), shift_(shift) {}

    void value(const Value &v, size_t level) {
        switch (v.type()) {
            case Value::Type::Null: return b_.append("null", 4);
            case Value::Type::Bool: return v.as_bool() ? b_.append("true", 4) : b_.append("false", 5);
            case Value::Type::Int: return put_int(b_, v.as_int());
            case Value::Type::BigInt: return b_.append(v.as_bigint().digits.data(), v.as_bigint().digits.size());
            case Value::Type::Double: return put_double(b_, v.as_double());
            case Value::Type::String: return put_string(b_, v.as_string());
            case Value::Type::Array: return array(v.as_array(), level);
            case Value::Type::Object: return object(v.as_object(), level);
        }
    }

private:
    void check_depth(size_t level) const {
        if (level + within_ >= kMaxDepth)
            throw DepthError("maximum recursion depth exceeded while encoding a JSON object");
    }

    // The opening bracket, or the separator before an item, and what follows it.
    void open(char bracket, size_t level) {
        b_.ensure(room(level));
        b_.put(bracket);
        if (indent_ >= 0) newline(level);
    }
    void separator(size_t level) {
        b_.ensure(room(level));
        b_.put(',');
        if (indent_ >= 0)
            newline(level);
        else
            b_.put(' ');
    }
    void close(char bracket, size_t level) {
        b_.ensure(room(level));
        if (indent_ >= 0) newline(level);
        b_.put(bracket);
    }
    // What a bracket or separator and a new line at level may take, with the
    // slack newline() writes past its spaces.
    size_t room(size_t level) const { return (level + shift_) * static_cast<size_t>(std::max(indent_, 0)) + 32; }
    void newline(size_t level) {  // after ensure(room(level))
        static constexpr char kSpaces[] = "                ";
        char *out = b_.cursor();
        *out++ = '\n';
        const size_t n = (level + shift_) * static_cast<size_t>(indent_);
        for (size_t i = 0; i < n; i += 16) std::memcpy(out + i, kSpaces, 16);
        b_.advance_to(out + n);
    }

    void array(const Array &a, size_t level) {
        check_depth(level);
        if (a.empty()) return b_.append("[]", 2);
        open('[', level + 1);
        for (size_t i = 0; i < a.size(); ++i) {
            if (i) separator(level + 1);
            value(a[i], level + 1);
        }
        close(']', level);
    }

    void member(const Object::Item &item, size_t level) {
        put_string(b_, item.first);
        b_.append(": ", 2);
        value(item.second, level);
    }

    void object(const Object &o, size_t level) {
        check_depth(level);
        if (o.empty()) return b_.append("{}", 2);
        open('{', level + 1);
        if (sort_keys_) {
            std::vector<const Object::Item *> items;
            items.reserve(o.size());
            for (const auto &item : o) items.push_back(&item);
            std::stable_sort(items.begin(), items.end(), [](auto *x, auto *y) { return x->first < y->first; });
            for (size_t i = 0; i < items.size(); ++i) {
                if (i) separator(level + 1);
                member(*items[i], level + 1);
            }
        } else {
            bool first = true;
            for (const auto &item : o) {
                if (!first) separator(level + 1);
                first = false;
                member(item, level + 1);
            }
        }
        close('}', level);
    }

    Buffer &b_;
    int indent_;
    bool sort_keys_;
    size_t within_;  // levels of the document around the value
    size_t shift_;   // levels of indentation every new line carries besides its own
};

}  // namespace

void write_string(std::string_view s, std::string &out) {
    Buffer b(out);
    put_string(b, s);
    b.finish();
}

// Numbers are short: appended directly, without a Buffer's head room.
void write_double(double d, std::string &out) {
    if (std::isnan(d)) return void(out.append("NaN", 3));
    if (std::isinf(d)) return void(d > 0 ? out.append("Infinity", 8) : out.append("-Infinity", 9));
    char buf[40];
    out.append(buf, format_double(d, buf));
}

void write_int(int64_t i, std::string &out) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
}

void write(const Value &value, std::string &out, int indent, bool sort_keys) {
    Buffer b(out);
    Writer(b, indent, sort_keys).value(value, 0);
    b.finish();
}

void write(const Value &value, const std::function<void(std::string_view)> &put, int indent, bool sort_keys,
           size_t within, size_t shift) {
    Buffer b(put);
    Writer(b, indent, sort_keys, within, shift).value(value, 0);
    b.finish();
}

void write(const Value &value, Blocks &out, int indent, bool sort_keys) {
    Buffer b(out);
    Writer(b, indent, sort_keys).value(value, 0);
    b.finish();
}

size_t write(const Value &value, char *memory, size_t capacity, Blocks &rest, int indent, bool sort_keys) {
    Buffer b(memory, capacity, rest);
    Writer(b, indent, sort_keys).value(value, 0);
    b.finish();
    return b.memory_used();
}

std::string dumps(const Value &value, int indent, bool sort_keys) {
    std::string out;
    write(value, out, indent, sort_keys);
    return out;
}

}  // namespace tv::json
