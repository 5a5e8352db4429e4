#include "core/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/errors.hpp"
#include "core/json_scan.hpp"
#include "core/utf8_valid.hpp"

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

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The host decodes the bytes before parsing; the 3-byte forms of lone
// surrogates pass, as host strings may carry them.
void check_utf8(std::string_view text) {
    utf8::Invalid bad{};
    const size_t at = utf8::first_invalid<utf8::Surrogates::Allowed>(text, bad);
    if (at != text.size())
        throw DecodeError(bad.reason, at, at + bad.length, static_cast<unsigned char>(text[at]));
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

// Word-at-a-time hash of a key, for spotting duplicate keys. The last word
// overlaps the one before it rather than being put together byte by byte.
inline uint64_t key_hash(std::string_view s) {
    using scan::word::load4, scan::word::load8;
    constexpr uint64_t k = 0x9E3779B97F4A7C15ull;
    const char *p = s.data();
    const size_t n = s.size();
    uint64_t h = n * k;
    if (n >= 8) {
        const char *const last = p + n - 8;
        for (; p < last; p += 8) h = (h ^ load8(p)) * k, h ^= h >> 32;
        h = (h ^ load8(last)) * k;
    } else if (n >= 4) {
        h = (h ^ (uint64_t{load4(p)} << 32 | load4(p + n - 4))) * k;
    } else if (n > 0) {
        const auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
        h = (h ^ (byte(0) << 16 | byte(n / 2) << 8 | byte(n - 1))) * k;
    }
    return h ^ (h >> 29);
}

// ---------------------------------------------------------------------------
// Parser: iterative, so nesting costs heap, not native stack.
//
// A finished value waits in a stack of slots until its container closes; the
// container is then made at its exact size and each value is made once, in
// its final place: text straight from the document (or, with escapes, from
// the decoded copy in a scratch arena), containers and big integers moved in
// from a stack of built values. Object keys wait likewise, as text positions.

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
    static constexpr size_t npos = static_cast<size_t>(-1);
    static constexpr size_t kInArena = size_t(1) << (sizeof(size_t) * 8 - 1);

    // Text read from the document: its bytes there, or (kInArena set in pos)
    // its decoded bytes in the arena.
    struct Text {
        size_t pos;
        size_t len;
    };

    struct Slot {
        enum Kind : uint8_t { Null, False, True, Int, Double, String, EmptyArray, EmptyObject, Built } kind;
        union {
            int64_t i;
            double d;
            Text text;
            size_t built;  // index into built_
        };
    };

    struct Frame {
        bool is_object;
        size_t slots;                 // first slot of this container in slots_
        size_t built;                 // size of built_ when it opened
        size_t arena;                 // arena length when it opened
        size_t keys;                  // object: first key in keys_ and hashes_
        size_t duplicate = npos;      // object: member a repeated key sends the next value to
        uint64_t seen = 0;            // object: two bits per key hash; a key that finds one clear is new
        std::vector<uint32_t> index;  // object with many members: hash slots (position + 1)
    };
    static constexpr size_t kLinearMembers = 32;  // beyond this, duplicates are found by hash
    static constexpr size_t kArenaRoom = 32;      // head room: an escape and a 16-byte block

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
        // Mostly nothing, or the one space after ':' or ',': the block scan
        // only for more.
        if (p_ == end_ || !scan::is_ws(*p_)) return;
        if (++p_ < end_ && scan::is_ws(*p_)) p_ = scan::skip_ws(p_ + 1, end_);
    }

    std::string_view view(const Text &t) const {
        return (t.pos & kInArena) ? std::string_view(arena_.get() + (t.pos & ~kInArena), t.len)
                                  : std::string_view(begin_ + t.pos, t.len);
    }

    // Hands the Value a slot stands for to `place`, which constructs it.
    template <typename Place>
    void make(const Slot &s, Place &&place) {
        switch (s.kind) {
            case Slot::Null: return place(nullptr);
            case Slot::False: return place(false);
            case Slot::True: return place(true);
            case Slot::Int: return place(s.i);
            case Slot::Double: return place(s.d);
            case Slot::String: return place(view(s.text));
            case Slot::EmptyArray: return place(Array{});
            case Slot::EmptyObject: return place(Object{});
            case Slot::Built: return place(std::move(built_[s.built]));
        }
    }

    // Where a finished value goes: the open container's next slot, or the
    // slot of the member a repeated key named (the last value wins there).
    // Null when no container is open: the value is the document.
    Slot *next_slot() {
        if (frames_.empty()) return nullptr;
        Frame &f = frames_.back();
        if (f.duplicate == npos) return &slots_.emplace_back();
        Slot *s = &slots_[f.slots + f.duplicate];
        f.duplicate = npos;
        return s;
    }

    // The emit_ functions fill the slot field by field: a slot put together
    // elsewhere and copied whole would be read back before its stores land.
    void emit(Slot::Kind kind) {
        if (Slot *s = next_slot())
            s->kind = kind;
        else
            make(Slot{kind, {}}, [&](auto &&v) { root_ = Value(std::forward<decltype(v)>(v)); });
    }

    void emit_text(Text t) {
        if (Slot *s = next_slot()) {
            s->kind = Slot::String;
            s->text = t;
        } else {
            root_ = Value(view(t));
        }
    }

    void emit_double(double d) {
        if (Slot *s = next_slot()) {
            s->kind = Slot::Double;
            s->d = d;
        } else {
            root_ = Value(d);
        }
    }

    void emit_int(int64_t i) {
        if (Slot *s = next_slot()) {
            s->kind = Slot::Int;
            s->i = i;
        } else {
            root_ = Value(i);
        }
    }

    void emit_built(Value &&v) {
        if (Slot *s = next_slot()) {
            s->kind = Slot::Built;
            s->built = built_.size();
            built_.push_back(std::move(v));
        } else {
            root_ = std::move(v);
        }
    }

    void check_depth(bool is_object) const {
        if (frames_.size() >= kMaxDepth)
            throw DepthError(is_object ? "maximum recursion depth exceeded while decoding a JSON object from a unicode string"
                                       : "maximum recursion depth exceeded while decoding a JSON array from a unicode string");
    }

    void open(bool is_object) {
        Frame &f = frames_.emplace_back();
        f.is_object = is_object;
        f.slots = slots_.size();
        f.built = built_.size();
        f.arena = arena_len_;
        f.keys = keys_.size();
    }

    void close() {
        Frame &f = frames_.back();
        const size_t n = slots_.size() - f.slots;
        const Slot *const slots = slots_.data() + f.slots;
        Value v;
        if (f.is_object) {
            std::vector<Object::Item> items;
            items.reserve(n);
            const Text *const keys = keys_.data() + f.keys;
            for (size_t i = 0; i < n; ++i)
                make(slots[i], [&](auto &&value) {
                    items.emplace_back(std::piecewise_construct, std::forward_as_tuple(view(keys[i])),
                                       std::forward_as_tuple(std::forward<decltype(value)>(value)));
                });
            keys_.resize(f.keys);
            hashes_.resize(f.keys);
            v = Value(Object::from_unique_items(std::move(items)));
        } else {
            Array a;
            a.reserve(n);
            for (size_t i = 0; i < n; ++i)
                make(slots[i], [&](auto &&value) { a.emplace_back(std::forward<decltype(value)>(value)); });
            v = Value(std::move(a));
        }
        slots_.resize(f.slots);
        built_.resize(f.built);
        arena_len_ = f.arena;
        frames_.pop_back();
        emit_built(std::move(v));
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
                    emit(Slot::EmptyArray);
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
                    emit(Slot::EmptyObject);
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

    // Reads `"key" :` at p_: a new key becomes the open object's next
    // member; a repeated one sends the value to its first place (the last
    // value wins there).
    void read_key() {
        if (p_ == end_ || *p_ != '"') fail("Expecting property name enclosed in double quotes", p_);
        const Text key = read_string();
        skip_ws();
        if (p_ == end_ || *p_ != ':') fail("Expecting ':' delimiter", p_);
        ++p_;
        skip_ws();

        Frame &f = frames_.back();
        const std::string_view k = view(key);
        const uint64_t h = key_hash(k);
        const size_t count = keys_.size() - f.keys;
        const uint64_t *const hashes = hashes_.data() + f.keys;
        const Text *const keys = keys_.data() + f.keys;
        const auto same_key = [&](size_t i) { return hashes[i] == h && view(keys[i]) == k; };
        const uint64_t bits = uint64_t{1} << (h & 63) | uint64_t{1} << (h >> 6 & 63);
        const bool maybe_seen = (f.seen & bits) == bits;
        f.seen |= bits;
        if (!maybe_seen) {
            // New for certain: no search.
        } else if (count <= kLinearMembers) {
            for (size_t i = 0; i < count; ++i) {
                if (same_key(i)) {
                    f.duplicate = i;
                    return;
                }
            }
        } else {
            if (f.index.empty()) rebuild_index(f);
            const size_t mask = f.index.size() - 1;
            for (size_t s = h & mask; f.index[s]; s = (s + 1) & mask) {
                if (same_key(f.index[s] - 1)) {
                    f.duplicate = f.index[s] - 1;
                    return;
                }
            }
        }
        keys_.push_back(key);
        hashes_.push_back(h);
        if (!f.index.empty()) {
            if (f.index.size() < 2 * (count + 1))
                rebuild_index(f);
            else
                index_insert(f, count);
        }
    }

    void rebuild_index(Frame &f) {
        const size_t count = keys_.size() - f.keys;
        size_t cap = 64;
        while (cap < 4 * count) cap *= 2;
        f.index.assign(cap, 0);
        for (size_t i = 0; i < count; ++i) index_insert(f, i);
    }

    void index_insert(Frame &f, size_t i) {
        const size_t mask = f.index.size() - 1;
        size_t s = hashes_[f.keys + i] & mask;
        while (f.index[s]) s = (s + 1) & mask;
        f.index[s] = static_cast<uint32_t>(i + 1);
    }

    void parse_scalar() {
        switch (*p_) {
            case '"': return emit_text(read_string());
            case 'n':
                if (literal("null")) return emit(Slot::Null);
                break;
            case 't':
                if (literal("true")) return emit(Slot::True);
                break;
            case 'f':
                if (literal("false")) return emit(Slot::False);
                break;
            case 'N':
                if (literal("NaN")) return emit_double(std::nan(""));
                break;
            case 'I':
                if (literal("Infinity")) return emit_double(HUGE_VAL);
                break;
            case '-':
                if (literal("-Infinity")) return emit_double(-HUGE_VAL);
                break;
            default:
                break;
        }
        read_number();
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
    void read_number() {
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
        if (is_float) return emit_double(parse_double(start, q));

        const size_t digits = static_cast<size_t>(int_end - start) - (negative ? 1 : 0);
        if (digits <= 18) {
            int64_t v = 0;
            for (const char *d = int_end - digits; d < int_end; ++d) v = v * 10 + (*d - '0');
            return emit_int(negative ? -v : v);
        }
        if (digits > kMaxIntDigits)
            throw ValueError("Exceeds the limit (" + std::to_string(kMaxIntDigits) +
                             " digits) for integer string conversion: value has " + std::to_string(digits) +
                             " digits; use sys.set_int_max_str_digits() to increase the limit");
        int64_t v = 0;
        const auto [end, ec] = std::from_chars(start, int_end, v);
        if (ec == std::errc() && end == int_end) return emit_int(v);
        emit_built(Value(BigInt{std::string(start, int_end)}));
    }

    static double parse_double(const char *start, const char *end) {
        double d = 0;
        const auto [stop, ec] = std::from_chars(start, end, d);
        if (ec == std::errc() && stop == end) return d;
        // Out of range: strtod gives the host's infinity or (sub)normal rounding.
        const std::string copy(start, end);
        return std::strtod(copy.c_str(), nullptr);
    }

    // Room for at least n more bytes in the arena; returns where they start.
    char *arena_room(size_t n) {
        if (arena_cap_ - arena_len_ < n) {
            const size_t cap = std::max({arena_cap_ * 2, arena_len_ + n, size_t(4096)});
            auto grown = std::make_unique_for_overwrite<char[]>(cap);
            if (arena_len_) std::memcpy(grown.get(), arena_.get(), arena_len_);
            arena_ = std::move(grown);
            arena_cap_ = cap;
        }
        return arena_.get() + arena_len_;
    }

    // Reads the string literal at p_ (its opening quote). A string without
    // escapes stays where it is in the document; one with escapes is decoded
    // onto the end of the arena.
    Text read_string() {
        const char *const run = p_ + 1;
        const char *const stop = scan::skip_string_plain(run, end_);
        if (stop < end_ && *stop == '"') {
            p_ = stop + 1;
            return Text{static_cast<size_t>(run - begin_), static_cast<size_t>(stop - run)};
        }
        return read_escaped(run, stop);
    }

    // The string whose text starts at run, from the first byte at stop that
    // is no plain text. Works on locals: the arena's stores could otherwise
    // alias the parser's own members.
    Text read_escaped(const char *run, const char *stop) {
        const char *const quote = run - 1;
        const char *const end = end_;
        const char *p = stop;
        const size_t start = arena_len_;
        char *out = arena_room(static_cast<size_t>(p - run) + kArenaRoom);
        std::memcpy(out, run, static_cast<size_t>(p - run));
        out += p - run;
        for (;;) {
            if (p == end) fail("Unterminated string starting at", quote);
            const char c = *p;
            if (c == '"') {
                p_ = p + 1;
                const size_t len = static_cast<size_t>(out - arena_.get()) - start;
                arena_len_ = start + len;
                return Text{start | kInArena, len};
            }
            if (static_cast<unsigned char>(c) < 0x20) fail("Invalid control character at", p);
            // An escape: a backslash and its letter, or \uXXXX (maybe two).
            if (end - p < 2) fail("Unterminated string starting at", quote);
            if (const char plain = kUnescape[static_cast<unsigned char>(p[1])]) {
                *out++ = plain;
                p += 2;
            } else if (p[1] == 'u') {
                out = read_u_escape(p, out);
            } else {
                fail("Invalid \\escape", p);
            }
            // The plain run after the escape, in pieces as the arena grows;
            // it stops with room for the next escape left.
            for (;;) {
                char *const limit = arena_.get() + arena_cap_ - kArenaRoom;
                scan::copy_string_plain(p, end, out, limit);
                if (out < limit) break;
                arena_len_ = static_cast<size_t>(out - arena_.get());
                out = arena_room(2 * kArenaRoom);
            }
        }
    }

    // p at the backslash of a \uXXXX escape; writes what it stands for at
    // out (UTF-8) and moves p past it.
    char *read_u_escape(const char *&p, char *out) const {
        uint32_t cp = read_hex4(p + 1);
        p += 6;
        // A high surrogate joins a directly following low one; otherwise both
        // stay lone surrogates, as in the host.
        if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p >= 2 && p[0] == '\\' && p[1] == 'u') {
            const uint32_t low = read_hex4(p + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                p += 6;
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
    std::vector<Slot> slots_;        // values of the open containers
    std::vector<Value> built_;       // containers and big integers the slots refer to
    std::vector<Text> keys_;         // keys of the members of the open objects
    std::vector<uint64_t> hashes_;   // and their hashes
    std::unique_ptr<char[]> arena_;  // decoded text of the open containers' strings with escapes
    size_t arena_len_ = 0;
    size_t arena_cap_ = 0;
};

}  // namespace

Value parse(std::string_view text) {
    check_utf8(text);
    return Parser(text).run();
}

Value parse_valid_utf8(std::string_view text) { return Parser(text).run(); }

}  // namespace tv::json
