// The memory retriever's settings: the depth formula as the host evaluates
// it over its own kinds of numbers, and the configuration a retriever starts
// with.
#include <string>

#include <gtest/gtest.h>

#include "memory/blendfinder/depth.hpp"
#include "memory/blendfinder/retrieval.hpp"

namespace {

using namespace tv::memory::blendfinder;

// Numbers that remember how they were made, so that the formula's order of
// evaluation and the side min and max keep on a tie are visible.
struct Traced {
    double value;
    std::string made;
};

struct TracedArithmetic {
    using Int = Traced;
    using Real = Traced;
    Int one() const { return {1, "1"}; }
    Real unit() const { return {1.0, "1.0"}; }
    Real add(const Traced &x, const Traced &y) const {
        return {x.value + y.value, "(" + x.made + " + " + y.made + ")"};
    }
    Real times(const Traced &x, const Traced &y) const {
        return {x.value * y.value, "(" + x.made + " * " + y.made + ")"};
    }
    Int triple(const Traced &x) const { return {3 * x.value, "(3 * " + x.made + ")"}; }
    Int trunc(const Traced &x) const { return {static_cast<double>(static_cast<long long>(x.value)), "int" + x.made}; }
    bool less(const Traced &x, const Traced &y) const { return x.value < y.value; }
    bool greater(const Traced &x, const Traced &y) const { return x.value > y.value; }
};

TEST(BlendfinderDepth, FormulaEvaluatesAsTheHostAndKeepsTheFirstOnATie) {
    struct Case {
        double complexity, base;
        double depth;
        std::string made;
    };
    const std::string widened = "int(b * (1 + (1.0 * c)))";
    for (const Case &c : {
             Case{0.5, 4, 6, widened},        // widened
             Case{0.0, 5, 5, "b"},            // equal to the base: the base
             Case{2.0, 5, 15, widened},       // equal to the cap: the widened depth
             Case{5.0, 5, 15, "(3 * b)"},     // beyond the cap: the cap
             Case{-1.0, 5, 5, "b"},           // below the base: the base
         }) {
        Traced depth = widened_depth(TracedArithmetic{}, Traced{c.complexity, "c"}, Traced{c.base, "b"});
        EXPECT_EQ(depth.value, c.depth) << c.complexity << " " << c.base;
        EXPECT_EQ(depth.made, c.made) << c.complexity << " " << c.base;
    }
}

TEST(BlendfinderSettings, ConfigurationStartsWithTheRetrieversDefaults) {
    const RetrievalConfig &d = kDefaultConfig;
    EXPECT_EQ(d.semantic_top_k, 10);
    EXPECT_EQ(d.keyword_top_k, 10);
    EXPECT_EQ(d.final_top_k, 5);
    EXPECT_EQ(d.semantic_weight, 0.6);
    EXPECT_EQ(d.keyword_weight, 0.4);
    EXPECT_FALSE(d.enable_query_expansion);
    EXPECT_FALSE(d.enable_reflection);
    EXPECT_EQ(d.max_reflection_rounds, 2);
    EXPECT_EQ(d.min_score_threshold, 0.1);
}

}  // namespace
