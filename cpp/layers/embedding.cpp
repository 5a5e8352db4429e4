#include "layers/embedding.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace tv::layers {

EmbedBatchError::~EmbedBatchError() = default;

// --- Embedding ---------------------------------------------------------------

Embedding Embedding::from_value(Value value) {
    if (value.is_array()) {
        const Array &items = value.as_array();
        bool all_floats = true;
        for (const Value &item : items) {
            if (!item.is_double()) {
                all_floats = false;
                break;
            }
        }
        if (all_floats) {
            std::vector<double> floats;
            floats.reserve(items.size());
            for (const Value &item : items) floats.push_back(item.as_double());
            return Embedding(std::move(floats));
        }
    }
    Embedding result;
    result.other_ = std::make_shared<const Value>(std::move(value));
    return result;
}

const std::vector<double> &Embedding::floats() const {
    static const std::vector<double> kEmpty;
    return floats_ ? *floats_ : kEmpty;
}

size_t Embedding::size() const {
    if (!other_) return floats().size();
    return other_->is_array() ? other_->as_array().size() : 0;
}

bool Embedding::truthy() const { return other_ ? other_->truthy() : !floats().empty(); }

Value Embedding::to_value() const {
    if (other_) return *other_;
    Array items;
    items.reserve(floats().size());
    for (double d : floats()) items.emplace_back(d);
    return Value(std::move(items));
}

void Embedding::write_json(std::string &out) const {
    if (other_) {
        json::write(*other_, out);
        return;
    }
    const std::vector<double> &items = floats();
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        json::write_double(items[i], out);
    }
    out += ']';
}

bool Embedding::operator==(const Embedding &other) const {
    if (is_floats() && other.is_floats()) return floats() == other.floats();
    return to_value() == other.to_value();
}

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
    for (std::string_view s : kStop)
        if (s == w) return true;
    return false;
}

uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

uint64_t hash_bytes(std::string_view s, uint64_t seed) {
    uint64_t h = 1469598103934665603ULL ^ seed;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return mix64(h);
}

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower_piece(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return text::lower(s);
    }
    std::string out(s);
    for (char &c : out)
        if (is_ascii_upper(c)) c = char(c - 'A' + 'a');
    return out;
}

// Accumulates feature weights by 64-bit feature hash, in the order features
// are first met, so the sums (and the vector's last bits) do not depend on a
// hash table's layout.
class FeatureBag {
public:
    FeatureBag() {
        index_.reserve(256);
        weights_.reserve(256);
    }

    void add(std::string_view feature, uint64_t kind, double weight) {
        uint64_t h = hash_bytes(feature, kind);
        auto [it, fresh] = index_.try_emplace(h, weights_.size());
        if (fresh) weights_.emplace_back(h, weight);
        else weights_[it->second].second += weight;
    }

    std::vector<double> to_vector(size_t dimension) const {
        std::vector<double> v(dimension, 0.0);
        for (const auto &[h, w] : weights_) {
            double sign = (h >> 63) ? -1.0 : 1.0;
            // Square root: a word repeated ten times counts about three times.
            v[h % dimension] += sign * std::sqrt(w);
        }
        return v;
    }

private:
    std::unordered_map<uint64_t, size_t> index_;
    std::vector<std::pair<uint64_t, double>> weights_;
};

constexpr uint64_t kTermKind = 0x7465726dULL;
constexpr uint64_t kTrigramKind = 0x74726967ULL;

void add_trigrams(FeatureBag &bag, std::string_view piece) {
    if (piece.size() < 4) return;
    std::string padded;
    padded.reserve(piece.size() + 2);
    padded += '^';
    padded += piece;
    padded += '$';
    for (size_t i = 0; i + 3 <= padded.size(); ++i)
        bag.add(std::string_view(padded).substr(i, 3), kTrigramKind, kTrigramWeight);
}

// Splits an identifier into its pieces: at "_", at a lower-to-upper change
// (getUser), before the last capital of a run that starts a word (HTTPServer)
// and between letters and digits. Only ASCII letters have case here.
void split_identifier(std::string_view word, std::vector<std::string_view> &pieces) {
    pieces.clear();
    size_t start = 0;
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
        if (i == start) continue;
        char prev = word[i - 1];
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

void add_word(FeatureBag &bag, std::string_view word, std::vector<std::string_view> &pieces) {
    if (all_digits(word)) return;  // line numbers and literals say nothing
    split_identifier(word, pieces);
    if (pieces.empty()) return;
    if (pieces.size() == 1) {
        std::string piece = lower_piece(pieces[0]);
        if (text::length(piece) < 2 || is_stop_word(piece)) return;
        bag.add(piece, kTermKind, kWordWeight);
        add_trigrams(bag, piece);
        return;
    }
    bag.add(lower_piece(word), kTermKind, kWordWeight);
    for (std::string_view raw : pieces) {
        if (all_digits(raw)) continue;
        std::string piece = lower_piece(raw);
        if (text::length(piece) < 2 || is_stop_word(piece)) continue;
        bag.add(piece, kTermKind, kPieceWeight);
        add_trigrams(bag, piece);
    }
}

bool is_word_byte_ascii(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

double round6(double x) {
    double r = std::nearbyint(x * 1e6) / 1e6;
    return r == 0.0 ? 0.0 : r;  // no "-0.0" in the files
}

}  // namespace

std::vector<double> HashedEmbeddingClient::compute(std::string_view input) {
    FeatureBag bag;
    std::vector<std::string_view> pieces;
    size_t pos = 0;
    size_t word_start = std::string_view::npos;
    while (pos < input.size()) {
        size_t here = pos;
        unsigned char c = static_cast<unsigned char>(input[pos]);
        bool word_char;
        if (c < 0x80) {
            word_char = is_word_byte_ascii(c);
            ++pos;
        } else {
            word_char = text::is_word(text::next_cp(input, pos));
        }
        if (word_char) {
            if (word_start == std::string_view::npos) word_start = here;
        } else if (word_start != std::string_view::npos) {
            add_word(bag, input.substr(word_start, here - word_start), pieces);
            word_start = std::string_view::npos;
        }
    }
    if (word_start != std::string_view::npos) add_word(bag, input.substr(word_start), pieces);

    std::vector<double> v = bag.to_vector(kDimension);
    double norm = vector_norm(v);
    if (norm > 0) {
        for (double &x : v) x = round6(x / norm);
    }
    return v;
}

// --- HashedEmbeddingClient ------------------------------------------------------

HashedEmbeddingClient::HashedEmbeddingClient(std::string cache_path, size_t cache_capacity)
    : cache_path_(std::move(cache_path)), capacity_(cache_capacity) {}

HashedEmbeddingClient::~HashedEmbeddingClient() = default;

Embedding HashedEmbeddingClient::embed(std::string_view text) {
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(text);
        if (it != entries_.end()) {
            order_.splice(order_.end(), order_, it->second);
            return it->second->second;
        }
    }
    Embedding result(compute(text));
    remember(text, result);
    return result;
}

void HashedEmbeddingClient::remember(std::string_view text, const Embedding &vector) {
    if (capacity_ == 0) return;
    std::lock_guard lock(mutex_);
    if (entries_.count(text)) return;
    while (order_.size() >= capacity_) {
        entries_.erase(order_.front().first);
        order_.pop_front();
    }
    order_.emplace_back(std::string(text), vector);
    auto last = std::prev(order_.end());
    entries_.emplace(std::string_view(last->first), last);
}

std::vector<Embedding> HashedEmbeddingClient::embed_batch(const std::vector<std::string> &texts) {
    std::vector<Embedding> out;
    out.reserve(texts.size());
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

// --- Vector arithmetic ----------------------------------------------------------

double vector_dot(std::span<const double> a, std::span<const double> b) {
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
    if (na == 0.0 || nb == 0.0) return 0.0;
    return dot / (na * nb);
}

}  // namespace tv::layers
