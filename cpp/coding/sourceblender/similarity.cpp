/*
 * Computes the cosine similarity between the query vector and each chunk's stored vector.
 * QueryVector::from reads the query once: whether it is present, whether every item is a number,
 * its values and its compensated magnitude. vector_score is the exact path, using the host's
 * compensated sums. quick_similarity is an eight-lane plain-sum estimate for ranking many chunks,
 * and it returns nullopt where its error bound may not hold. Every score is floored at 0.
 */
#include "coding/sourceblender/similarity.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/host_math.hpp"
#include "core/value.hpp"

namespace tv::coding::blender {

namespace {

using hostmath::FloatSum;

// A number the host multiplies; false for anything else.
bool number_of(const Value &v, double &out) {
    // Bools count as 1 or 0. A big integer is read from its digits and rejected when it overflows
    // to infinity.
    switch (v.type()) {
        case Value::Type::Int: out = static_cast<double>(v.as_int()); return true;
        case Value::Type::Bool: out = v.as_bool() ? 1 : 0; return true;
        case Value::Type::Double: out = v.as_double(); return true;
        case Value::Type::BigInt: out = std::strtod(v.as_bigint().digits.c_str(), nullptr); return std::isfinite(out);
        default: return false;
    }
}

// The numbers of a list vector; false when it holds anything else.
bool numbers_of(const Embedding &vector, std::vector<double> &out) {
    // Float vectors are copied whole. Any other vector must be an array whose every item is a
    // number.
    if (vector.is_floats()) {
        out = vector.floats();
        return true;
    }
    const Value *v = vector.other();
    if (!v->is_array()) return false;
    out.clear();
    for (const Value &item : v->as_array()) {
        double d;
        if (!number_of(item, d)) return false;
        out.push_back(d);
    }
    return true;
}

double magnitude_of(const std::vector<double> &v) {
    FloatSum sum;
    for (double x : v) sum.add(x * x);
    double m = std::sqrt(sum.result());
    // An all-zero vector gets magnitude 1, so the division in similarity stays defined and gives
    // 0.
    return m == 0 ? 1.0 : m;
}

// Example: q = [1, 0, 0] with magnitude 1 and c = [1, 1] give dot 1 and mag_c ≈ 1.414, so a score
// of about 0.707. The dot product covers only the shared prefix, but c's magnitude counts all its
// items.
double similarity(const QueryVector &q, const std::vector<double> &c) {
    size_t n = std::min(q.values.size(), c.size());
    FloatSum dot, squares;
    for (size_t i = 0; i < n; ++i) {
        dot.add(q.values[i] * c[i]);
        squares.add(c[i] * c[i]);
    }
    for (size_t i = n; i < c.size(); ++i) squares.add(c[i] * c[i]);
    double mag_c = std::sqrt(squares.result());
    if (mag_c == 0) mag_c = 1.0;
    double score = dot.result() / (q.magnitude * mag_c);
    return score > 0.0 ? score : 0.0;  // max(0.0, score): NaN gives 0.0
}

}  // namespace

QueryVector QueryVector::from(const std::optional<Embedding> &vector) {
    QueryVector q;
    // A missing, non-list or empty query vector leaves present false, which makes every score 0.
    if (!vector || !vector->is_list() || vector->size() == 0) return q;
    q.present = true;
    q.numeric = numbers_of(*vector, q.values);
    if (q.numeric) q.magnitude = magnitude_of(q.values);
    return q;
}

double vector_score(const QueryVector &query, const Embedding *vector) {
    if (!query.present || !vector || !vector->is_list() || vector->size() == 0) return 0.0;
    // A query holding a non-number scores 0 against every chunk.
    if (!query.numeric) return 0.0;
    if (vector->is_floats()) return similarity(query, vector->floats());
    std::vector<double> values;
    if (!numbers_of(*vector, values)) return 0.0;
    return similarity(query, values);
}

std::optional<double> quick_similarity(const QueryVector &q, const std::vector<double> &c) {
    constexpr size_t kLanes = 8;
    size_t n = std::min(q.values.size(), c.size());
    const double *a = q.values.data(), *b = c.data();
    double dot[kLanes] = {}, squares[kLanes] = {};
    size_t i = 0;
    // Eight independent accumulators. Items past the last full group of eight go into lane 0, and
    // chunk items beyond the query's length add only to the squares.
    for (; i + kLanes <= n; i += kLanes)
        for (size_t l = 0; l < kLanes; ++l) {
            dot[l] += a[i + l] * b[i + l];
            squares[l] += b[i + l] * b[i + l];
        }
    for (; i < n; ++i) {
        dot[0] += a[i] * b[i];
        squares[0] += b[i] * b[i];
    }
    for (; i < c.size(); ++i) squares[0] += b[i] * b[i];
    double d = 0, sq = 0;
    for (size_t l = 0; l < kLanes; ++l) {
        d += dot[l];
        sq += squares[l];
    }
    // A zero or subnormal chunk magnitude, a tiny query magnitude or an overflowed sum return
    // nullopt. The caller then falls back to vector_score, which treats a zero magnitude as 1.
    if (!std::isfinite(d) || !std::isfinite(sq) || sq < 1e-200 || q.magnitude < 1e-100) return std::nullopt;
    double score = d / (q.magnitude * std::sqrt(sq));
    return score > 0.0 ? score : 0.0;
}

}  // namespace tv::coding::blender
