#include "core/regex_syntax.hpp"

#include <cstdio>

#include "core/regex.hpp"
#include "core/regex_classes.hpp"
#include "core/text.hpp"

namespace tv::regex_syntax {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

void append_cp_escape(std::string &out, char32_t cp) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(cp));
    out.append(buf, static_cast<size_t>(n));
}

// The set body for \w \W \s \S \d \D inside a set, or nullptr for another letter.
const std::string *set_member_body(const regex_classes::Bodies &b, char e) {
    switch (e) {
    case 'w': return &b.word;
    case 'W': return &b.not_word;
    case 's': return &b.space;
    case 'S': return &b.not_space;
    case 'd': return &b.digit;
    case 'D': return &b.not_digit;
    default: return nullptr;
    }
}

// Only ASCII word characters count as word atoms, so a non-ASCII letter before \b still gets the
// two-sided boundary.
bool is_ascii_word(char32_t cp) { return cp < 0x80 && text::is_word(cp); }

// Under IGNORECASE the host matches "i", "I", "ı" (U+0131) and "İ" (U+0130)
// with one another; PCRE2 pairs only "i" with "I".
bool in_dotted_i_group(char32_t lo, char32_t hi) {
    for (char32_t cp : {U'I', U'i', U'\u0130', U'\u0131'})
        if (lo <= cp && cp <= hi) return true;
    return false;
}
constexpr std::string_view kDottedIGroup = "iI\\x{130}\\x{131}";

char32_t stand_in(char32_t cp) { return is_surrogate(cp) ? kSurrogateStandIn + (cp - 0xD800) : cp; }

[[noreturn]] void fail(const std::string &message) { throw RegexError(message); }

class Translator {
public:
    Translator(std::string_view pattern, Options options) : in_(pattern), opt_(options) {}

    Translation run() {
        // Flags are read before the classes are chosen, because a leading "(?a)" switches to the
        // ASCII bodies. Each branch below consumes at least one byte, so the loop ends.
        read_leading_flags();
        classes_ = opt_.ascii ? &regex_classes::ascii() : &regex_classes::unicode();
        out_.reserve(in_.size() + 16);
        while (i_ < in_.size()) {
            // Whether this token leaves a word character just before the current position.
            bool word_atom = false;
            char c = in_[i_];
            if (c == '\\') {
                word_atom = escape();
            } else if (c == '[') {
                char_set();
            } else if (c == '(') {
                group_open();
            } else if (c == '{') {
                brace();
            } else if (c == '+' && prev_word_atom_) {
                // One or more word atoms still end on a word character (also lazy or possessive).
                out_.push_back(c);
                ++i_;
                if (i_ < in_.size() && (in_[i_] == '?' || in_[i_] == '+')) out_.push_back(in_[i_++]);
                word_atom = true;
            } else if (c == '#' && opt_.verbose) {
                // In verbose mode a comment runs to the newline and is copied as it is;
                // PCRE2_EXTENDED then ignores it.
                size_t end = in_.find('\n', i_);
                end = end == std::string_view::npos ? in_.size() : end;
                out_.append(in_.substr(i_, end - i_));
                i_ = end;
            } else if (is_special(c)) {
                // Metacharacters and white space pass through unchanged and clear the word-atom
                // flag.
                out_.push_back(c);
                ++i_;
            } else {
                word_atom = literal();
            }
            // Only the token just emitted counts. Example: in "a*\b" the "*" clears the flag, so
            // \b gets the two-sided form.
            prev_word_atom_ = word_atom;
        }
        return {std::move(out_), opt_};
    }

private:
    static bool is_special(char c) {
        switch (c) {
        case '.': case '^': case '$': case '*': case '+': case '?': case '}': case ']':
        case '|': case ')': case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
            return true;
        default:
            return false;
        }
    }

    bool at(std::string_view s) const { return in_.substr(i_).starts_with(s); }

    // Global inline flags at the start, "(?imsx)", become options.
    void read_leading_flags() {
        // Example: "(?i)(?x)ab" sets ignore_case and then verbose, and leaves i_ at "ab".
        // "(?i:ab)" stops at ':', drops what it read and is left for group_open.
        while (at("(?")) {
            size_t j = i_ + 2;
            Options o = opt_;
            while (j < in_.size() && std::string_view("aiLmsux").find(in_[j]) != std::string_view::npos) {
                switch (in_[j]) {
                case 'a': o.ascii = true; break;
                case 'i': o.ignore_case = true; break;
                case 'm': o.multiline = true; break;
                case 's': o.dotall = true; break;
                case 'x': o.verbose = true; break;
                case 'L': fail("bad inline flags: cannot use 'L' flag with a str pattern");
                default: break;  // 'u' is the default for str patterns
                }
                ++j;
            }
            if (j == i_ + 2 || j >= in_.size() || in_[j] != ')') return;
            opt_ = o;
            i_ = j + 1;
        }
    }

    // Copies up to and including the first `terminator` at or after i_ + skip.
    void copy_through(char terminator, size_t skip = 0) {
        size_t end = in_.find(terminator, i_ + skip);
        // A construct with no terminator copies the rest of the pattern, and PCRE2 then reports
        // the error.
        if (end == std::string_view::npos) end = in_.size() - 1;
        out_.append(in_.substr(i_, end + 1 - i_));
        i_ = end + 1;
    }

    // The literal code point at i_ (any UTF-8 sequence, a surrogate mapped to its stand-in).
    bool literal() {
        size_t start = i_;
        char32_t cp = text::next_cp(in_, i_);
        emit_cp(cp, in_.substr(start, i_ - start));
        return is_ascii_word(cp);
    }

    void emit_cp(char32_t cp, std::string_view source = {}) {
        // Under IGNORECASE, any of the four i forms becomes the whole group as a set. A code point
        // with no source text (one that came from an escape), or a surrogate, is written as
        // \x{...}. Anything else is copied byte for byte.
        if (opt_.ignore_case && in_dotted_i_group(cp, cp)) {
            out_ += "[";
            out_ += kDottedIGroup;
            out_ += "]";
        } else if (is_surrogate(cp) || source.empty()) {
            append_cp_escape(out_, stand_in(cp));
        } else {
            out_.append(source);
        }
    }

    char32_t read_hex(size_t digits) {
        if (i_ + digits > in_.size()) fail("incomplete escape \\" + std::string(in_.substr(i_ - 1)));
        char32_t cp = 0;
        for (size_t k = 0; k < digits; ++k) {
            char h = in_[i_ + k];
            int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            if (v < 0) fail("incomplete escape \\" + std::string(in_.substr(i_ - 1, digits + 1)));
            cp = cp * 16 + static_cast<char32_t>(v);
        }
        i_ += digits;
        if (cp > kMaxCodePoint) fail("bad escape \\" + std::string(in_.substr(i_ - digits - 1, digits + 1)));
        return cp;
    }

    // \x.., \u...., \U........ as a code point; false for another escape.
    bool hex_escape(char e, char32_t &cp) {
        size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
        if (!digits) return false;
        // Skips the escape letter so that i_ points at the first digit.
        ++i_;
        cp = read_hex(digits);
        return true;
    }

    // An escape outside a set; returns whether it matched one word character.
    bool escape() {
        ++i_;
        if (i_ >= in_.size()) fail("bad escape (end of pattern)");
        const char e = in_[i_];
        // OR-ing in 0x20 finds the class for both \w and \W; the original case then decides the
        // '^'. Under IGNORECASE the class is wrapped in (?-i:...), so it is not case-folded.
        if (const std::string *body = set_member_body(*classes_, static_cast<char>(e | 0x20))) {
            ++i_;
            out_ += opt_.ignore_case ? "(?-i:[" : "[";
            if (e != (e | 0x20)) out_.push_back('^');  // \W \S \D
            out_.append(*body);
            out_ += opt_.ignore_case ? "])" : "]";
            // Only \w sets the word-atom flag.
            return e == 'w';
        }
        char32_t cp;
        if (hex_escape(e, cp)) {
            emit_cp(cp);
            return false;
        }
        switch (e) {
        case 'b':
        case 'B':
            ++i_;
            boundary(e == 'B');
            return false;
        case 'Z':
            ++i_;
            // The host's \Z is the absolute end, which PCRE2 spells \z; PCRE2's own \Z would also
            // match before a final newline.
            out_ += "\\z";
            return false;
        // Properties, named references and named characters pass through with their braced, angled
        // or quoted argument. A one-letter property such as \pL keeps just its letter.
        case 'p': case 'P': case 'g': case 'k': case 'N': {
            out_.push_back('\\');
            out_.push_back(e);
            ++i_;
            if (i_ < in_.size()) {
                char open = in_[i_];
                if (open == '{') copy_through('}');
                else if (open == '<') copy_through('>');
                else if (open == '\'') copy_through('\'', 1);
                else if (e == 'p' || e == 'P') out_.push_back(in_[i_++]);
            }
            return false;
        }
        case 'Q': case 'E':
            // PCRE2 would read these as quoting, so they are refused here.
            fail(std::string("bad escape \\") + e);
        default: {
            if (e >= '0' && e <= '9') {  // a group reference or an octal escape, digits and all
                size_t end = i_;
                while (end < in_.size() && end - i_ < 3 && in_[end] >= '0' && in_[end] <= '9') ++end;
                out_.push_back('\\');
                out_.append(in_.substr(i_, end - i_));
                i_ = end;
                return false;
            }
            // Any other escape, including one of a multi-byte character, is copied whole with its
            // backslash.
            out_.push_back('\\');
            size_t start = i_;
            text::next_cp(in_, i_);
            out_.append(in_.substr(start, i_ - start));
            return false;
        }
        }
    }

    // Whether the next token is one word character that must match (not
    // optional, not repeated from zero).
    bool next_is_word_atom() const {
        // One byte of look-ahead cannot see past the white space and comments that verbose mode
        // skips.
        if (opt_.verbose) return false;
        size_t j = i_;
        if (j < in_.size() && is_ascii_word(static_cast<unsigned char>(in_[j]))) {
            j += 1;
        } else if (j + 1 < in_.size() && in_[j] == '\\' && in_[j + 1] == 'w') {
            j += 2;
        } else {
            return false;
        }
        // A following '+' still counts. Example: "\bab" gets one lookbehind, while "\ba?" gets the
        // full two-sided form.
        return j >= in_.size() || (in_[j] != '?' && in_[j] != '*' && in_[j] != '{');
    }

    void word_class(std::string &out, std::string_view assertion) const {
        out += assertion;
        out += '[';
        out += classes_->word;
        out += "])";
    }

    // \b and \B from lookarounds on \w. Beside a word character that must
    // match, one lookaround is enough. In the host (3.13) \B never matches in
    // an empty subject.
    void boundary(bool negated) {
        out_ += opt_.ignore_case ? "(?-i:" : "(?:";
        // Example: in "a\b" a word character was just matched, so \b becomes a single lookahead
        // saying no word character follows.
        if (prev_word_atom_) {
            word_class(out_, negated ? "(?=" : "(?!");
        } else if (next_is_word_atom()) {
            word_class(out_, negated ? "(?<=" : "(?<!");
        } else if (!negated) {
            word_class(out_, "(?<=");
            word_class(out_, "(?!");
            out_ += '|';
            word_class(out_, "(?<!");
            word_class(out_, "(?=");
        } else {
            word_class(out_, "(?<=");
            word_class(out_, "(?=");
            out_ += '|';
            word_class(out_, "(?<!");
            word_class(out_, "(?!");
            // Without this check both non-word lookarounds would hold in an empty subject, and \B
            // would match there.
            out_ += "(?!\\A\\z)";
        }
        out_ += ')';
    }

    void group_open() {
        // Comments, named groups, named references, conditionals and verbs are copied to their
        // closing character unchanged. A named group stops at the end of its name, so its body is
        // still translated.
        if (at("(?#")) return copy_through(')');
        if (at("(?P<") || at("(?'") || (at("(?<") && !at("(?<=") && !at("(?<!")))
            return in_[i_ + 2] == '\'' ? copy_through('\'', 3) : copy_through('>');
        if (at("(?P=") || at("(?P>") || at("(?(") || at("(*")) return copy_through(')');
        if (at("(?")) {
            // Scoped flags "(?i:...)", "(?-x:...)": PCRE2 has no 'a', 'u' or 'L'.
            size_t j = i_ + 2;
            std::string flags;
            while (j < in_.size() && std::string_view("aiLmsux-").find(in_[j]) != std::string_view::npos) {
                if (in_[j] == 'L') fail("bad inline flags: cannot use 'L' flag with a str pattern");
                if (in_[j] != 'a' && in_[j] != 'u') flags.push_back(in_[j]);
                ++j;
            }
            // Accepted only when at least one flag letter is followed by ':' or ')'; for example
            // "(?ai:x)" becomes "(?i:x)". Anything else, such as a lookaround, copies just "(?"
            // and the main loop handles the rest.
            if (j > i_ + 2 && j < in_.size() && (in_[j] == ':' || in_[j] == ')')) {
                out_ += "(?";
                out_ += flags;
                out_.push_back(in_[j]);
                i_ = j + 1;
                return;
            }
            out_ += "(?";
            i_ += 2;
            return;
        }
        out_.push_back('(');
        ++i_;
    }

    // "{,n}" is "{0,n}" in the host; PCRE2 before 10.43 reads it as text.
    void brace() {
        // Example: "a{,3}" becomes "a{0,3}". "{,x}" and a lone "{" copy only the brace.
        size_t j = i_ + 1;
        if (j < in_.size() && in_[j] == ',') {
            size_t k = j + 1;
            while (k < in_.size() && in_[k] >= '0' && in_[k] <= '9') ++k;
            if (k < in_.size() && in_[k] == '}') {
                out_ += "{0";
                out_.append(in_.substr(j, k + 1 - j));
                i_ = k + 1;
                return;
            }
        }
        out_.push_back('{');
        ++i_;
    }

    // One member of a set: a code point, or the body of a class (\w ...) in `body`.
    struct SetAtom {
        bool is_cp = true;
        char32_t cp = 0;
        std::string_view body;
    };

    // Reads one set member starting at i_ and leaves i_ just past it.
    SetAtom set_atom() {
        SetAtom a;
        if (in_[i_] != '\\') {
            a.cp = text::next_cp(in_, i_);
            return a;
        }
        ++i_;
        if (i_ >= in_.size()) fail("unterminated character set");
        const char e = in_[i_];
        if (const std::string *body = set_member_body(*classes_, e)) {
            ++i_;
            a.is_cp = false;
            a.body = *body;
            return a;
        }
        if (hex_escape(e, a.cp)) return a;
        // Up to three octal digits; for example "\101" gives 0x41. Values above 0o377 fail.
        if (e >= '0' && e <= '7') {
            char32_t v = 0;
            for (int k = 0; k < 3 && i_ < in_.size() && in_[i_] >= '0' && in_[i_] <= '7'; ++k) v = v * 8 + (in_[i_++] - '0');
            if (v > 0377) fail("octal escape value \\" + std::to_string(v) + " outside of range 0-0o377");
            a.cp = v;
            return a;
        }
        if (e == 'p' || e == 'P') {  // PCRE2's Unicode properties pass through
            size_t start = i_ - 1;
            ++i_;
            if (i_ < in_.size() && in_[i_] == '{') {
                size_t end = in_.find('}', i_);
                i_ = end == std::string_view::npos ? in_.size() : end + 1;
            } else if (i_ < in_.size()) {
                ++i_;
            }
            a.is_cp = false;
            a.body = in_.substr(start, i_ - start);
            return a;
        }
        // Pairs of an escape letter and the control character it stands for. Letters sit at even
        // indexes, so a raw control byte after a backslash, found at an odd index, is not taken as
        // a letter. Inside a set "\b" is a backspace.
        static constexpr std::string_view kControls = "a\af\fn\nr\rt\tv\vb\b";
        size_t k = kControls.find(e);
        if (k != std::string_view::npos && k % 2 == 0) {
            ++i_;
            a.cp = static_cast<unsigned char>(kControls[k + 1]);
            return a;
        }
        // Unknown ASCII letter escapes, \8 and \9 fail; any other escaped character stands for
        // itself.
        if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z') || e == '8' || e == '9')
            fail(std::string("bad escape \\") + e);
        a.cp = text::next_cp(in_, i_);
        return a;
    }

    // A set "[...]": every member written out as \x{...} (so "[", "-" and "]"
    // mean what the host meant), classes expanded to their ranges.
    void char_set() {
        ++i_;
        bool negated = false;
        if (i_ < in_.size() && in_[i_] == '^') {
            negated = true;
            ++i_;
        }
        std::string classes, members;
        bool dotted_i = false;
        for (bool first = true;; first = false) {
            if (i_ >= in_.size()) fail("unterminated character set");
            // A ']' in first place is a member, not the end of the set.
            if (in_[i_] == ']' && !first) {
                ++i_;
                break;
            }
            SetAtom lo = set_atom();
            if (!lo.is_cp) {
                classes.append(lo.body);
                continue;
            }
            char32_t hi = lo.cp;
            // A '-' right before ']' is a literal member. A range needs two code points in order;
            // for example "a-z" gives \x{61}-\x{7a}.
            if (i_ + 1 < in_.size() && in_[i_] == '-' && in_[i_ + 1] != ']') {
                ++i_;
                SetAtom end = set_atom();
                if (!end.is_cp || end.cp < lo.cp) fail("bad character range");
                hi = end.cp;
            }
            // Any range covering one of the i forms adds the whole group under IGNORECASE.
            dotted_i = dotted_i || in_dotted_i_group(lo.cp, hi);
            append_cp_escape(members, stand_in(lo.cp));
            if (hi != lo.cp) {
                members.push_back('-');
                append_cp_escape(members, stand_in(hi));
            }
        }
        if (opt_.ignore_case && dotted_i) members += kDottedIGroup;

        // Without IGNORECASE, or with no class parts, the set stays one bracket expression.
        if (!opt_.ignore_case || classes.empty()) {
            out_ += negated ? "[^" : "[";
            out_ += classes;
            out_ += members;
            out_ += ']';
            return;
        }
        // The host does not case-fold its classes: keep them out of caseless matching.
        if (members.empty()) {
            out_ += negated ? "(?-i:[^" : "(?-i:[";
            out_ += classes;
            out_ += "])";
        } else if (!negated) {
            // Either a class part matched case-sensitively or a member matched caselessly.
            out_ += "(?:(?-i:[" + classes + "])|[" + members + "])";
        } else {
            // Negated: a lookahead rules out the class parts, then a negated set rules out the
            // members.
            out_ += "(?:(?!(?-i:[" + classes + "]))[^" + members + "])";
        }
    }

    std::string_view in_;
    // Byte position in in_; every handler leaves it just past what it consumed.
    size_t i_ = 0;
    Options opt_;
    std::string out_;
    const regex_classes::Bodies *classes_ = nullptr;
    // Set by the last token; read by '+' and by \b and \B.
    bool prev_word_atom_ = false;
};

}  // namespace

Translation translate(std::string_view pattern, Options options) {
    // Each call makes a fresh Translator, so no state carries over between patterns.
    return Translator(pattern, options).run();
}

void map_surrogates(std::string &utf8) {
    // ED A0..BF xx (U+D800..DFFF) -> EE 80..9F xx (U+E000..E7FF).
    for (size_t i = 0; i + 2 < utf8.size(); ++i) {
        // The rewrite keeps the byte length, so offsets are unchanged. It needs a continuation
        // byte after the pair, and `i += 2` skips the rewritten sequence.
        unsigned char b1 = static_cast<unsigned char>(utf8[i + 1]);
        if (static_cast<unsigned char>(utf8[i]) == 0xED && b1 >= 0xA0 && b1 <= 0xBF &&
            (static_cast<unsigned char>(utf8[i + 2]) & 0xC0) == 0x80) {
            utf8[i] = static_cast<char>(0xEE);
            utf8[i + 1] = static_cast<char>(b1 - 0x20);
            i += 2;
        }
    }
}

}  // namespace tv::regex_syntax
