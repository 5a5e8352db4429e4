/*
 * Turns a free-text code query into what search and chunk scoring read. parse_search_query runs
 * first on the raw query: it takes out at most one file-name token, collects path-like route
 * tokens and picks the hit depth. plan_query then builds the QueryPlan from the query and those
 * route tokens: the intent, the keywords with their compound parts plus concept and synonym words,
 * route segments, line numbers, bigrams and the vector weight alpha. The word lists come from the
 * vocabulary lookups. A caller may replace intent detection or concept expansion through
 * QuerySteps.
 */
#include "coding/sourceblender/query.hpp"

#include <cstdlib>

#include "coding/sourceblender/vocabulary.hpp"
#include "core/lifetime.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace tv::coding::blender {

namespace {

inline bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

// Only the bytes A to Z change, so UTF-8 multibyte sequences pass through untouched.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (ascii_upper(c)) c = static_cast<char>(c + 32);
    return out;
}

// The pieces of "[a-z]+|[A-Z]+(?=[A-Z][a-z]|$)|[A-Z][a-z]*", found left to
// right as findall does. "$" also matches before a final new line.
template <class Visit>
void camel_pieces(std::string_view s, Visit visit) {
    const size_t n = s.size();
    // Stands in for the pattern's "$", which matches at the end of the text or just before a
    // single trailing new line.
    auto at_end = [&](size_t k) { return k == n || (k + 1 == n && s[k] == '\n'); };
    size_t i = 0;
    while (i < n) {
        // A run of lower-case letters is one piece (the "[a-z]+" branch), whatever comes before
        // it.
        if (ascii_lower(s[i])) {
            size_t j = i;
            while (j < n && ascii_lower(s[j])) ++j;
            visit(s.substr(i, j - i));
            i = j;
            continue;
        }
        // Digits, underscores and every other non-letter byte belong to no piece and are skipped
        // one at a time.
        if (!ascii_upper(s[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < n && ascii_upper(s[j])) ++j;
        // The longest upper-case run that ends the token or stops right
        // before an upper-case letter followed by a lower-case one.
        size_t end = 0;
        // Example "HTTPServer": the capital run is "HTTPS" (j = 5) and 'e' follows it, so end = 4
        // and "HTTP" is emitted. Then from 'S' the run is one letter long, neither case applies,
        // and the fallback below takes "Server".
        if (at_end(j))
            end = j;
        else if (j - 1 > i && j < n && ascii_lower(s[j]))
            end = j - 1;
        // end can never legitimately be 0, because both branches set it to at least i + 1, so 0
        // serves as "no match".
        if (end) {
            visit(s.substr(i, end - i));
            i = end;
            continue;
        }
        // This is the "[A-Z][a-z]*" branch: one capital and the lower-case letters after it. For
        // "AB1" it yields "A" and then "B".
        j = i + 1;
        while (j < n && ascii_lower(s[j])) ++j;
        visit(s.substr(i, j - i));
        i = j;
    }
}

// Digits matched by \d (any script) as ASCII digits without leading zeros.
std::string ascii_digits(std::string_view digits) {
    std::string out;
    size_t pos = 0;
    while (pos < digits.size()) {
        // next_cp advances pos past one code point, so the `continue` below still moves forward.
        // Example: "007" becomes "7", and "000" or "" becomes "0".
        int d = text::decimal_value(text::next_cp(digits, pos));
        if (out.empty() && d == 0) continue;
        out.push_back(static_cast<char>('0' + d));
    }
    return out.empty() ? "0" : out;
}

// The extension of a token's last path component ("/" and "\" both end a
// component); leading dots of the component start none.
std::string_view extension_of(std::string_view token) {
    size_t slash = token.find_last_of("/\\");
    std::string_view last = slash == std::string_view::npos ? token : token.substr(slash + 1);
    size_t dot = last.rfind('.');
    if (dot == std::string_view::npos) return {};
    // A component whose characters before its last dot are all dots has no extension. So ".bashrc"
    // and "..py" give none, and "a.py" gives ".py".
    if (last.find_first_not_of('.') >= dot) return {};
    return last.substr(dot);
}

// The start of the text counts as white space, so a token at the very beginning can stand alone.
bool space_before(std::string_view s, size_t pos) {
    if (pos == 0) return true;
    return text::is_space(text::prev_cp(s, pos));
}

// The end of the text counts as white space, just as the start does in space_before.
bool space_at(std::string_view s, size_t pos) {
    if (pos >= s.size()) return true;
    return text::is_space(text::next_cp(s, pos));
}

// `s` without each occurrence of `token` that stands as a whole token
// (white space or the text's ends on both sides).
std::string remove_token(std::string_view s, std::string_view token) {
    std::string out;
    size_t copied = 0, from = 0;
    while (true) {
        // `from` is separate from `copied`, so a rejected match resumes one byte later and
        // overlapping or embedded occurrences are still checked.
        size_t pos = s.find(token, from);
        if (pos == std::string_view::npos) break;
        size_t end = pos + token.size();
        // Example: removing "a.py" from "see a.py and xa.py" gives "see  and xa.py". The one
        // inside "xa.py" has 'x' before it and stays, and the double space remains for the caller
        // to handle.
        if (space_before(s, pos) && space_at(s, end)) {
            out.append(s.substr(copied, pos - copied));
            copied = from = end;
        } else {
            from = pos + 1;
        }
    }
    out.append(s.substr(copied));
    return out;
}

// The text is plain ASCII digits with no leading zeros, as ascii_digits produces, so strtod reads
// it exactly up to double precision.
double line_value(const std::string &digits) { return std::strtod(digits.c_str(), nullptr); }

}  // namespace

// Example "getUserName" gives "get", "user", "name" and then "getusername". The WordSet keeps the
// first occurrence of each word, so the whole lowered token is added last and does not move if a
// piece already equals it.
std::vector<std::string> decompose_compound(std::string_view token) {
    std::string stripped = text::strip_punctuation(token);
    // A token made only of punctuation yields an empty list.
    if (stripped.empty()) return {};
    WordSet parts;
    if (stripped.find('_') != std::string::npos) {
        for (const std::string &piece : text::split(stripped, "_")) {
            std::string part = text::strip(text::lower(piece));
            // text::length is used for underscore pieces and the byte size for camel pieces;
            // single-character parts are dropped either way.
            if (text::length(part) >= 2) parts.add(part);
        }
    }
    camel_pieces(std::string_view(stripped), [&](std::string_view piece) {
        if (piece.size() >= 2) parts.add(lower_ascii(piece));
    });
    parts.add(text::lower(stripped));
    return parts.words();
}

std::vector<std::string> extract_line_numbers(std::string_view query) {
    // Accepts "line", "lines" and "Line:" forms with optional spaces and a colon, in any case. The
    // number may have any length.
    static const Regex &named = lifetime::immortal<const Regex>(R"(\blines?\s*:?\s*(\d+))", Regex::IgnoreCase);
    // Runs of three or more digits standing as whole words. A number written after "line" usually
    // matches this pattern as well, so it can appear twice in the result.
    static const Regex &bare = lifetime::immortal<const Regex>(R"(\b(\d{3,})\b)");
    std::vector<std::string> out;
    for (const Match &m : named.find_all(query)) out.push_back(ascii_digits(m.group(1)));
    for (const Match &m : bare.find_all(query)) {
        std::string digits = ascii_digits(m.group(1));
        // The check runs after leading zeros are stripped. So "00123" is counted as 123, while
        // "50000" and six-digit runs are dropped.
        if (digits.size() <= 5 && std::strtol(digits.c_str(), nullptr, 10) < 50000) out.push_back(digits);
    }
    return out;
}

// Only the input words are looked up. Words added by expansion are not expanded again, so "auth"
// brings in "token" but not the words related to "token".
WordSet expand_concepts(const WordSet &keywords) {
    WordSet out = keywords;
    for (const std::string &word : keywords.words()) {
        for (std::string_view related : concept_words(word)) out.add(related);
        for (std::string_view synonym : synonyms(word)) out.add(synonym);
    }
    return out;
}

const char *intent_name(Intent intent) {
    switch (intent) {
        case Intent::Line: return "line";
        case Intent::Broad: return "broad";
        case Intent::Usage: return "usage";
        case Intent::Concept: return "concept";
        // Symbol falls out of the switch, so every enum value, even one outside the listed cases,
        // gets a name.
        case Intent::Symbol: break;
    }
    return "symbol";
}

Intent intent_named(std::string_view name) {
    // Concept is not listed because it is the fallback for every other name.
    for (Intent intent : {Intent::Line, Intent::Broad, Intent::Usage, Intent::Symbol})
        if (name == intent_name(intent)) return intent;
    return Intent::Concept;
}

Intent detect_query_intent(std::string_view query) {
    static const Regex &line = lifetime::immortal<const Regex>(R"(\bline\s*\d+)");
    static const Regex &broad = lifetime::immortal<const Regex>(R"(\b(all|every|list|show me|overview)\b)");
    // The trailing \b means "calls" or "called" do not match "call". "which.*use" may span any
    // number of words in between.
    static const Regex &usage = lifetime::immortal<const Regex>(R"(\b(how is|where is|which.*use|interact|call)\b)");
    std::string q = text::lower(query);
    if (line.search(q)) return Intent::Line;
    if (broad.search(q)) return Intent::Broad;
    if (usage.search(q)) return Intent::Usage;
    size_t content_words = 0;
    for (const std::string &word : text::split(q))
        if (!is_stop_word(word)) ++content_words;
    // Words are split on white space with punctuation kept, so "this," counts as a content word.
    // Example: "parse config file" has three content words and reads as Concept; "parse config"
    // reads as Symbol.
    return content_words > 2 ? Intent::Concept : Intent::Symbol;
}

SearchQuery parse_search_query(std::string_view query, int64_t top_k) {
    SearchQuery out;
    // Without a file-name token, the whole query is scored unchanged.
    out.scored = std::string(query);
    for (const std::string &token : text::split(query)) {
        std::string stripped = text::strip_punctuation(token);
        if (stripped.empty()) continue;
        std::string_view extension = extension_of(stripped);
        // The first token with a known extension wins. Route tokens are collected only from the
        // tokens before it, because of the break.
        if (!extension.empty() && is_file_extension(text::lower(extension))) {
            // Only the token itself goes: the same letters inside another
            // word of the query stay.
            out.scored = text::strip(remove_token(query, token));
            out.file_name = std::move(stripped);
            break;
        }
        // A token with a slash but no extension, such as "api/users", becomes a route token.
        // "src/app.py" is not one, because it is taken as a file name.
        if (extension.empty() && stripped.find('/') != std::string::npos) out.route_tokens.push_back(stripped);
    }
    // When the query was only a file name, this fallback gives the scoring something to work with.
    if (out.scored.empty()) out.scored = "summary overview";
    for (const std::string &word : text::split(text::lower(out.scored))) {
        // Words here keep their punctuation, so "all" counts as a broad signal but "all?" does
        // not.
        if (is_broad_signal(word)) {
            out.broad = true;
            break;
        }
    }
    out.depth = top_k;
    // Broad queries with a top_k of 5 to 7 ask for 8 hits. A top_k of 3 or 10 stays as given.
    if (out.broad && top_k >= 5 && top_k < 8) out.depth = 8;
    return out;
}

QueryPlan plan_query(std::string_view query, double alpha, const std::vector<std::string> &route_tokens,
                     const QuerySteps &steps) {
    QueryPlan plan;
    // An empty std::function in steps means the built-in step from this file is used.
    plan.intent = steps.detect_intent ? steps.detect_intent(query) : detect_query_intent(query);

    WordSet original;
    for (const std::string &word : text::split(query)) {
        // Each word is lowered before its punctuation is stripped. Because of that,
        // decompose_compound below cannot split it at case changes: only underscore pieces and the
        // word itself are added.
        std::string w = text::strip_punctuation(text::lower(word));
        if (w.empty() || is_stop_word(w)) continue;
        original.add(w);
        for (const std::string &part : decompose_compound(w))
            if (!part.empty()) original.add(part);
    }
    WordSet keywords = steps.expand_concepts ? steps.expand_concepts(original) : expand_concepts(original);
    // Counted before expansion and route segments. The expanded set starts as a copy of
    // `original`, so its first original_count words are these.
    plan.original_count = original.size();

    for (const std::string &digits : extract_line_numbers(query)) plan.line_numbers.push_back(line_value(digits));

    // Route segments are added after concept expansion, so they are never expanded themselves. The
    // full lowered pattern is kept separately for path matching.
    for (const std::string &token : route_tokens) {
        std::string pattern = text::strip_punctuation(text::lower(token));
        for (const std::string &segment : text::split(pattern, "/"))
            if (!segment.empty() && !is_stop_word(segment)) keywords.add(segment);
        plan.route_patterns.push_back(std::move(pattern));
    }
    plan.keywords = keywords.words();

    std::vector<std::string> q_words;
    for (const std::string &word : text::split(text::lower(query)))
        if (!is_stop_word(word)) q_words.push_back(word);
    // Stop words are dropped before pairing, so "login with token" gives the bigram "login token".
    // Punctuation is not stripped here.
    for (size_t i = 0; i + 1 < q_words.size(); ++i) plan.bigrams.push_back(q_words[i] + " " + q_words[i + 1]);

    // The weight of the vector score in ranking; the keyword score gets 1 - alpha. Only Concept
    // uses the caller's alpha. Symbol, for example, weights keywords at 0.65.
    switch (plan.intent) {
        case Intent::Symbol: plan.effective_alpha = 0.35; break;
        case Intent::Usage: plan.effective_alpha = 0.4; break;
        case Intent::Broad: plan.effective_alpha = 0.45; break;
        case Intent::Line: plan.effective_alpha = 0.3; break;
        case Intent::Concept: plan.effective_alpha = alpha; break;
    }
    return plan;
}

}  // namespace tv::coding::blender
