/*
 * Compiles host-syntax patterns into PCRE2 code and runs the host's search, match, fullmatch,
 * finditer, sub and split over them. The constructor passes the pattern through
 * regex_syntax::translate, turns the resulting options into PCRE2 flags, compiles with LF as the
 * only newline, tries JIT, and records the capture count. Every query goes through Impl::run.
 * Impl::run borrows the calling thread's Scratch for match data and a JIT stack, and reads a
 * surrogate-mapped copy of the subject while reporting offsets into the original. The iterating
 * calls share Impl::for_each, which steps past empty matches the way the host does.
 */
#include "core/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "core/regex_syntax.hpp"
#include "core/text.hpp"

namespace tv {
namespace {

// When PCRE2 cannot describe the code (a negative return), a generic message carrying the number
// is given instead.
std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(code, buf, sizeof buf);
    if (n < 0) return "regular expression error " + std::to_string(code);
    return std::string(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
}

// Per-thread match state shared by every Regex, so matching allocates nothing
// but the results.
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch() {
        pcre2_match_data_free(data_);
        pcre2_match_context_free(context_);
        pcre2_jit_stack_free(stack_);
    }

    // Grows the single match-data block, and never shrinks it, so it holds at least `pairs` offset
    // pairs. The old block is freed only after the new one exists, so a failed allocation leaves
    // the previous block usable. Example: once a 3-group pattern has asked for 4 pairs, a later
    // request for 2 reuses the 4-pair block.
    pcre2_match_data *data(uint32_t pairs) {
        if (pairs > pairs_) {
            pcre2_match_data *bigger = pcre2_match_data_create(pairs, nullptr);
            if (!bigger) throw std::bad_alloc();
            pcre2_match_data_free(data_);
            data_ = bigger;
            pairs_ = pairs;
        }
        return data_;
    }

    // A context with a JIT stack that grows well past PCRE2's 32 KiB default,
    // so deep backtracking does not fail where the host's engine would not.
    pcre2_match_context *context() {
        // Built lazily on the first match in this thread. If the stack cannot be made, the context
        // is left without one and PCRE2 keeps its default JIT stack.
        if (!context_) {
            context_ = pcre2_match_context_create(nullptr);
            if (!context_) throw std::bad_alloc();
            stack_ = pcre2_jit_stack_create(32 * 1024, 64 * 1024 * 1024, nullptr);
            if (stack_) pcre2_jit_stack_assign(context_, nullptr, stack_);
        }
        return context_;
    }

private:
    pcre2_match_data *data_ = nullptr;
    uint32_t pairs_ = 0;
    pcre2_match_context *context_ = nullptr;
    pcre2_jit_stack *stack_ = nullptr;
};

// One per thread, so concurrent matches on the same Regex never share match data.
thread_local Scratch scratch;

// The subject as PCRE2 should see it: lone surrogates mapped to their
// stand-ins (same offsets), in `storage` when there are any.
std::string_view engine_view(std::string_view subject, std::string &storage) {
    // Most subjects have no surrogates and are read in place, without a copy.
    if (!text::has_surrogate(subject)) return subject;
    storage.assign(subject);
    regex_syntax::map_surrogates(storage);
    return storage;
}

}  // namespace

std::string_view Match::group(size_t i) const {
    // An index out of range and an unset group both give an empty view, the same as a group that
    // matched empty text.
    if (i >= groups.size() || !groups[i].matched()) return {};
    return subject.substr(groups[i].start, groups[i].end - groups[i].start);
}

struct Regex::Impl {
    pcre2_code *code = nullptr;
    uint32_t pairs = 1;  // the whole match and every group

    Impl() = default;
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;
    ~Impl() { pcre2_code_free(code); }

    // One match attempt. `engine` is what PCRE2 reads; results point into `subject`.
    std::optional<Match> run(std::string_view subject, std::string_view engine, size_t pos, uint32_t options) const {
        // The block is shared by everything matching on this thread, so the offsets are copied
        // into the returned Match before returning.
        pcre2_match_data *data = scratch.data(pairs);
        // Clamped so that a `pos` past the end asks for a match at the end instead of making PCRE2
        // report a bad offset.
        pos = std::min(pos, engine.size());
        const auto *bytes = reinterpret_cast<PCRE2_SPTR>(engine.data());
        int rc = pcre2_match(code, bytes, engine.size(), pos, options, data, scratch.context());
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT)  // the interpreter keeps its state on the heap
            rc = pcre2_match(code, bytes, engine.size(), pos, options | PCRE2_NO_JIT, data, scratch.context());
        if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
        // Any other failure, such as a match or depth limit, surfaces as RegexError.
        if (rc < 0) throw RegexError(pcre2_message(rc));
        const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(data);
        Match m;
        m.subject = subject;
        m.groups.resize(pairs);
        // rc counts the pairs PCRE2 filled, up to the highest group that took part. Groups beyond
        // rc, and groups inside it that read PCRE2_UNSET, keep npos.
        for (uint32_t k = 0; k < pairs && k < static_cast<uint32_t>(rc); ++k) {
            if (ovector[2 * k] != PCRE2_UNSET) m.groups[k] = {ovector[2 * k], ovector[2 * k + 1]};
        }
        return m;
    }

    // Every match as re.finditer finds them: after an empty match the next
    // one may not be empty at the same place.
    template <class Visit>
    void for_each(std::string_view subject, Visit visit) const {
        std::string storage;
        const std::string_view engine = engine_view(subject, storage);
        size_t pos = 0;
        uint32_t options = 0;
        // `<=` lets an empty match at the very end be found.
        while (pos <= subject.size()) {
            std::optional<Match> m = run(subject, engine, pos, options);
            if (!m) break;
            pos = m->end();
            // Example: "a*" on "ba" first matches empty at 0. The retry at 0 cannot be empty
            // there, so PCRE2 moves on and matches "a" at 1..2. An empty match at 2 is then
            // allowed, and the next try fails. That gives "", "a", "".
            options = m->end() == m->start() ? PCRE2_NOTEMPTY_ATSTART : 0;
            visit(*m);
        }
    }
};

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
    std::string source(pattern);
    regex_syntax::map_surrogates(source);
    regex_syntax::Options options;
    options.ignore_case = flags & IgnoreCase;
    options.multiline = flags & Multiline;
    options.dotall = flags & DotAll;
    options.verbose = flags & Verbose;
    options.ascii = flags & Ascii;
    const regex_syntax::Translation t = regex_syntax::translate(source, options);

    // MATCH_INVALID_UTF lets a malformed subject be matched around its bad bytes instead of
    // failing. ALT_CIRCUMFLEX gives the multiline "^" after a final newline.
    uint32_t pcre_options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_CIRCUMFLEX |
                            PCRE2_NEVER_BACKSLASH_C;
    if (t.options.ignore_case) pcre_options |= PCRE2_CASELESS;
    if (t.options.multiline) pcre_options |= PCRE2_MULTILINE;
    if (t.options.dotall) pcre_options |= PCRE2_DOTALL;
    if (t.options.verbose) pcre_options |= PCRE2_EXTENDED;

    pcre2_compile_context *context = pcre2_compile_context_create(nullptr);
    if (!context) throw std::bad_alloc();
    // LF only, so "$", "^" and "." treat just "\n" as a line end.
    pcre2_set_newline(context, PCRE2_NEWLINE_LF);
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(t.pattern.data()), t.pattern.size(), pcre_options,
                                &error, &error_offset, context);
    // Freed before the error check, so a failed compile does not leak the context.
    pcre2_compile_context_free(context);
    if (!impl_->code) throw RegexError(pcre2_message(error) + " in pattern " + text::repr(pattern));
    // Without JIT support PCRE2 interprets the pattern: slower, same results.
    pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
    uint32_t captures = 0;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &captures);
    // The pair count sizes both the per-thread match data and each Match's groups.
    impl_->pairs = captures + 1;
}

Regex::~Regex() = default;
Regex::Regex(Regex &&) noexcept = default;
Regex &Regex::operator=(Regex &&) noexcept = default;

std::optional<Match> Regex::search(std::string_view subject, size_t pos) const {
    std::string storage;
    // Surrogates are remapped only for a search from the start; from a later pos the subject is
    // read as it is.
    return impl_->run(subject, pos == 0 ? engine_view(subject, storage) : subject, pos, 0);
}

std::optional<Match> Regex::match(std::string_view subject, size_t pos) const {
    std::string storage;
    return impl_->run(subject, pos == 0 ? engine_view(subject, storage) : subject, pos, PCRE2_ANCHORED);
}

std::optional<Match> Regex::fullmatch(std::string_view subject) const {
    std::string storage;
    // Both anchors are set, so the match must span the whole subject.
    return impl_->run(subject, engine_view(subject, storage), 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> out;
    impl_->for_each(subject, [&](Match &m) { out.push_back(std::move(m)); });
    return out;
}

std::string Regex::sub(std::string_view subject, std::string_view replacement) const {
    std::string out;
    size_t last = 0;
    impl_->for_each(subject, [&](const Match &m) {
        // Text between matches is copied verbatim and each match is replaced whole. `last` ends at
        // the final match's end, so the tail is appended after the loop. Example: "a" replaced by
        // "-" in "bab" gives "b-b".
        out.append(subject.substr(last, m.start() - last));
        out.append(replacement);
        last = m.end();
    });
    out.append(subject.substr(last));
    return out;
}

std::string Regex::sub(std::string_view subject, const std::function<std::string(const Match &)> &replace) const {
    std::string out;
    size_t last = 0;
    impl_->for_each(subject, [&](const Match &m) {
        out.append(subject.substr(last, m.start() - last));
        // `replace` is called once per match, in subject order.
        out.append(replace(m));
        last = m.end();
    });
    out.append(subject.substr(last));
    return out;
}

std::vector<std::string> Regex::split(std::string_view subject) const {
    std::vector<std::string> out;
    size_t last = 0;
    impl_->for_each(subject, [&](const Match &m) {
        out.emplace_back(subject.substr(last, m.start() - last));
        // Example: "(,)" on "a,b" gives "a", ",", "b". Without groups this loop adds nothing.
        for (size_t g = 1; g < m.groups.size(); ++g) out.emplace_back(m.group(g));
        last = m.end();
    });
    out.emplace_back(subject.substr(last));
    return out;
}

// The capture count without the whole-match pair.
int Regex::group_count() const { return static_cast<int>(impl_->pairs) - 1; }

}  // namespace tv
