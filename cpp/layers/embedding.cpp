/*
 * Turns text into fixed-size vectors by hashing word, identifier-piece and trigram features, and
 * adds a cached client and vector arithmetic. compute scans the input for word runs. add_word
 * splits each run into pieces and feeds hashed features into a FeatureBag, which sums the weights
 * per feature and folds them into kDimension signed components. compute then L2-normalises and
 * rounds the result. embed checks an LRU cache under a mutex, runs compute outside the lock, then
 * stores the result through remember; embed_batch skips the cache.
 */
#include "layers/embedding.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace tv::layers {

EmbedBatchError::EmbedBatchError(std::string message, std::vector<Embedding> converted, size_t returned)
    : std::runtime_error(std::move(message)), converted(std::move(converted)), returned(returned) {}
EmbedBatchError::~EmbedBatchError() = default;

// --- Features ----------------------------------------------------------------

namespace {

// Weights of the feature kinds: a whole word, one piece of an identifier, and
// one character trigram of a piece (trigrams let "parse", "parser" and
// "parsing" meet).
constexpr double kWordWeight = 1.0;
constexpr double kPieceWeight = 0.6;
constexpr double kTrigramWeight = 0.15;

// Words that every code chunk or question holds; they would only add noise.
bool is_stop_word(std::string_view w) {
    static const std::string_view kStop[] = {
        "an", "and", "are", "as", "at", "be", "by", "cls", "def", "do", "does", "elif",
        "else", "false", "for", "from", "how", "if", "in", "is", "it", "line", "none",
        "not", "of", "on", "or", "pass", "return", "self", "the", "this", "to", "true",
        "what", "which", "with", "work",
    };
    // Every stop word is 2 to 6 bytes long, so any word outside that range skips the scan.
    if (w.size() < 2 || w.size() > 6) return false;
    for (std::string_view s : kStop)
        if (s == w) return true;
    return false;
}

// This is the SplitMix64 finaliser: every input bit reaches the low bits, which the slot mask and
// the dimension modulo use.
uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// FNV-1a 64-bit offset basis and prime.
constexpr uint64_t kFnvOffset = 1469598103934665603ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

// FNV-1a with the seed folded into the offset. Different seeds keep a whole term and a trigram
// with the same bytes in separate hash spaces.
uint64_t hash_bytes(std::string_view s, uint64_t seed) {
    uint64_t h = kFnvOffset ^ seed;
    for (unsigned char c : s) {
        h ^= c;
        h *= kFnvPrime;
    }
    return mix64(h);
}

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// str.lower() into a reused buffer; ASCII without the Unicode tables.
void lower_into(std::string_view s, std::string &out) {
    if (!is_ascii(s)) {
        out = text::lower(s);
        return;
    }
    out.assign(s);
    for (char &c : out)
        if (is_ascii_upper(c)) c = char(c - 'A' + 'a');
}

// ASCII length is the byte count; any other text is measured by text::length.
size_t length_of(std::string_view s) { return is_ascii(s) ? s.size() : text::length(s); }

// Accumulates feature weights by 64-bit feature hash (an open-addressing
// table), in the order features are first met, so the sums (and the vector's
// last bits) do not depend on the table's layout.
class FeatureBag {
public:
    // The slot count must stay a power of two because add and grow use size - 1 as a mask; grow
    // only ever doubles it.
    FeatureBag() : slots_(512, 0) { weights_.reserve(256); }

    // Linear probing starts at the hash's low bits. A slot holds an index + 1 into weights_, so 0
    // means empty. The table grows once the entries pass half the slots (the 257th entry in 512
    // slots gives 514 > 512), so a probe always reaches an empty slot.
    void add(uint64_t h, double weight) {
        size_t mask = slots_.size() - 1;
        for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
            uint32_t slot = slots_[i];
            if (slot == 0) {
                weights_.emplace_back(h, weight);
                slots_[i] = uint32_t(weights_.size());
                if (weights_.size() * 2 > slots_.size()) grow();
                return;
            }
            if (weights_[slot - 1].first == h) {
                weights_[slot - 1].second += weight;
                return;
            }
        }
    }

    std::vector<double> to_vector(size_t dimension) const {
        std::vector<double> v(dimension, 0.0);
        for (const auto &[h, w] : weights_) {
            // The top hash bit picks the sign, so two features that share a component tend to
            // cancel rather than pile up.
            double sign = (h >> 63) ? -1.0 : 1.0;
            // Square root: a word repeated ten times counts about three times.
            v[h % dimension] += sign * std::sqrt(w);
        }
        return v;
    }

private:
    // Rehashes in weights_ order; indices into weights_ do not change, only their slots.
    void grow() {
        std::vector<uint32_t> bigger(slots_.size() * 2, 0);
        size_t mask = bigger.size() - 1;
        for (size_t n = 0; n < weights_.size(); ++n) {
            size_t i = size_t(weights_[n].first) & mask;
            while (bigger[i] != 0) i = (i + 1) & mask;
            bigger[i] = uint32_t(n + 1);
        }
        slots_ = std::move(bigger);
    }

    std::vector<uint32_t> slots_;  // position in weights_ + 1; 0 = empty
    std::vector<std::pair<uint64_t, double>> weights_;
};

// These seeds keep whole-piece terms and trigrams in different hash spaces.
constexpr uint64_t kTermKind = 0x7465726dULL;
constexpr uint64_t kTrigramKind = 0x74726967ULL;

// The character trigrams (bytes) of "^" + piece + "$".
void add_trigrams(FeatureBag &bag, std::string_view piece) {
    // Pieces under 4 bytes get no trigrams. "user" becomes "^user$" (n = 6), giving 4 trigrams:
    // "^us", "use", "ser", "er$".
    if (piece.size() < 4) return;
    size_t n = piece.size() + 2;
    auto byte = [&](size_t i) -> unsigned char {
        return i == 0 ? '^' : i == n - 1 ? '$' : static_cast<unsigned char>(piece[i - 1]);
    };
    for (size_t i = 0; i + 3 <= n; ++i) {
        // This is the same seeded FNV-1a and mix as hash_bytes, run over three virtual bytes
        // without building a string.
        uint64_t h = kFnvOffset ^ kTrigramKind;
        for (size_t k = i; k < i + 3; ++k) {
            h ^= byte(k);
            h *= kFnvPrime;
        }
        bag.add(mix64(h), kTrigramWeight);
    }
}

// Splits an identifier into its pieces: at "_", at a lower-to-upper change
// (getUser), before the last capital of a run that starts a word (HTTPServer)
// and between letters and digits. Only ASCII letters have case here.
void split_identifier(std::string_view word, std::vector<std::string_view> &pieces) {
    pieces.clear();
    size_t start = 0;
    // cut never pushes an empty piece, so runs of "_" or a leading "_" add nothing.
    auto cut = [&](size_t end) {
        if (end > start) pieces.push_back(word.substr(start, end - start));
        start = end;
    };
    for (size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c == '_') {
            cut(i);
            start = i + 1;
            continue;
        }
        // The first character of a piece never opens a boundary.
        if (i == start) continue;
        char prev = word[i - 1];
        // For "HTTPServer2Go": "S" follows "P" and precedes "e", so the word is cut there. "2"
        // follows a letter, and "G" follows a digit. The pieces are "HTTP", "Server", "2" and
        // "Go".
        bool boundary =
            (is_ascii_upper(c) && (is_ascii_lower(prev) || is_ascii_digit(prev))) ||
            (is_ascii_upper(c) && is_ascii_upper(prev) && i + 1 < word.size() &&
             is_ascii_lower(word[i + 1])) ||
            (is_ascii_digit(c) && !is_ascii_digit(prev)) ||
            (!is_ascii_digit(c) && is_ascii_digit(prev));
        if (boundary) cut(i);
    }
    cut(word.size());
}

bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_ascii_digit(c)) return false;
    return true;
}

// Scratch space reused across the words of one text.
struct WordScratch {
    std::vector<std::string_view> pieces;
    std::string lowered;
};

void add_piece(FeatureBag &bag, const std::string &piece, double weight) {
    bag.add(hash_bytes(piece, kTermKind), weight);
    add_trigrams(bag, piece);
}

void add_word(FeatureBag &bag, std::string_view word, WordScratch &scratch) {
    if (all_digits(word)) return;  // line numbers and literals say nothing
    split_identifier(word, scratch.pieces);
    // A word made only of underscores yields no pieces.
    if (scratch.pieces.empty()) return;
    std::string &piece = scratch.lowered;
    // A single-piece word is its own piece: it takes the full word weight plus trigrams, unless it
    // is short or a stop word.
    if (scratch.pieces.size() == 1) {
        lower_into(scratch.pieces[0], piece);
        if (length_of(piece) >= 2 && !is_stop_word(piece)) add_piece(bag, piece, kWordWeight);
        return;
    }
    // A multi-piece word adds its whole lowered form as a term at word weight, with no trigrams
    // and no stop-word check. Each piece then goes in at piece weight. For "getUser": "getuser"
    // 1.0, "get" 0.6 (too short for trigrams), and "user" 0.6 plus four trigrams.
    lower_into(word, piece);
    bag.add(hash_bytes(piece, kTermKind), kWordWeight);
    for (std::string_view raw : scratch.pieces) {
        // Digit pieces such as the "2" in "utf2x" are dropped, as whole-digit words are.
        if (all_digits(raw)) continue;
        lower_into(raw, piece);
        if (length_of(piece) >= 2 && !is_stop_word(piece)) add_piece(bag, piece, kPieceWeight);
    }
}

bool is_word_byte_ascii(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

double round6(double x) {
    // nearbyint rounds in the current rounding mode.
    double r = std::nearbyint(x * 1e6) / 1e6;
    return r == 0.0 ? 0.0 : r;  // no "-0.0" in the files
}

}  // namespace

std::vector<double> HashedEmbeddingClient::compute(std::string_view input) {
    FeatureBag bag;
    WordScratch scratch;
    size_t pos = 0;
    // npos means no word is open; here holds the byte offset of the current character, so substr
    // cuts whole UTF-8 sequences.
    size_t word_start = std::string_view::npos;
    while (pos < input.size()) {
        size_t here = pos;
        unsigned char c = static_cast<unsigned char>(input[pos]);
        bool word_char;
        if (c < 0x80) {
            word_char = is_word_byte_ascii(c);
            ++pos;
        } else {
            // text::next_cp moves pos past the whole code point, so multibyte letters count as
            // word characters.
            word_char = text::is_word(text::next_cp(input, pos));
        }
        if (word_char) {
            if (word_start == std::string_view::npos) word_start = here;
        } else if (word_start != std::string_view::npos) {
            add_word(bag, input.substr(word_start, here - word_start), scratch);
            word_start = std::string_view::npos;
        }
    }
    // Flushes a word that runs to the end of the input.
    if (word_start != std::string_view::npos) add_word(bag, input.substr(word_start), scratch);

    std::vector<double> v = bag.to_vector(kDimension);
    double norm = vector_norm(v);
    // A text without features stays all zeros instead of dividing by zero.
    if (norm > 0) {
        for (double &x : v) x = round6(x / norm);
    }
    return v;
}

// --- HashedEmbeddingClient ------------------------------------------------------

HashedEmbeddingClient::HashedEmbeddingClient(std::string cache_path, size_t cache_capacity)
    : cache_path_(std::move(cache_path)), capacity_(cache_capacity) {}

ForeignEmbeddingClient::~ForeignEmbeddingClient() = default;

HashedEmbeddingClient::~HashedEmbeddingClient() = default;

Embedding HashedEmbeddingClient::embed(std::string_view text) {
    {
        std::lock_guard lock(mutex_);
        // Heterogeneous lookup by string_view avoids copying the text on a hit.
        auto it = entries_.find(text);
        if (it != entries_.end()) {
            // splice moves the hit to the most-recent end without invalidating the iterator stored
            // in entries_.
            order_.splice(order_.end(), order_, it->second);
            return it->second->second;
        }
    }
    // compute runs without the lock, so slow texts do not block other callers. Two threads may
    // compute the same text; remember keeps only the first.
    Embedding result(compute(text));
    remember(text, result);
    return result;
}

void HashedEmbeddingClient::remember(std::string_view text, const Embedding &vector) {
    // Capacity 0 turns caching off.
    if (capacity_ == 0) return;
    std::lock_guard lock(mutex_);
    // Another thread may have stored this text after embed released the lock.
    if (entries_.count(text)) return;
    while (order_.size() >= capacity_) {
        // The map key is a view into the list node's string, so the map entry must go before
        // pop_front frees that string.
        entries_.erase(order_.front().first);
        order_.pop_front();
    }
    order_.emplace_back(std::string(text), vector);
    auto last = std::prev(order_.end());
    // The key views the string inside the list node, which stays put until that node is erased.
    entries_.emplace(std::string_view(last->first), last);
}

std::vector<Embedding> HashedEmbeddingClient::embed_batch(const std::vector<std::string> &texts) {
    std::vector<Embedding> out;
    out.reserve(texts.size());
    // Batch texts go straight to compute and never touch or fill the cache.
    for (const std::string &t : texts) out.emplace_back(compute(t));
    return out;
}

size_t HashedEmbeddingClient::cache_size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
}

bool HashedEmbeddingClient::cache_contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return entries_.count(text) != 0;
}

void HashedEmbeddingClient::clear_cache() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    order_.clear();
}

void HashedEmbeddingClient::after_fork_child() noexcept {
    // Only when a thread held the mutex at the fork can the containers be mid-change; then both go
    // through lifetime::renew.
    if (!mutex_.held_at_fork()) return;
    lifetime::renew(entries_);
    lifetime::renew(order_);
}

// --- Vector arithmetic ----------------------------------------------------------

double vector_dot(std::span<const double> a, std::span<const double> b) {
    // Mismatched lengths raise ValueError naming both sizes; cosine_similarity inherits this
    // check.
    if (a.size() != b.size())
        throw ValueError("vectors have different lengths: " + std::to_string(a.size()) +
                         " and " + std::to_string(b.size()));
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}

double vector_norm(std::span<const double> v) {
    double sum = 0.0;
    for (double x : v) sum += x * x;
    return std::sqrt(sum);
}

double cosine_similarity(std::span<const double> a, std::span<const double> b) {
    double dot = vector_dot(a, b);
    double na = vector_norm(a), nb = vector_norm(b);
    // A zero vector scores 0.0 rather than dividing by zero.
    if (na == 0.0 || nb == 0.0) return 0.0;
    return dot / (na * nb);
}

}  // namespace tv::layers
