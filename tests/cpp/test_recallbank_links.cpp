// The memory store's lazy links: when each is bound, what is said, and what
// a link that cannot be had leaves behind.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory/recallbank_links.hpp"
#include "recording_sink.hpp"

using tv::memory::LinkUnavailable;

namespace {

// A fake bind either succeeds, raises LinkUnavailable, or raises some other error.
enum class Outcome { binds, unavailable, fails };

// Both errors are thrown before held is set, so held turns true only on the binds outcome.
void act(Outcome outcome, bool &held) {
    if (outcome == Outcome::unavailable) throw LinkUnavailable("No module named 'x'");
    if (outcome == Outcome::fails) throw std::runtime_error("broken");
    held = true;
}

// Each bind is counted. bind_retriever runs the vector-store callback before its own outcome, so
// any vector-store line comes before the retriever's.
struct FakeLinks final : tv::memory::MemoryLinks {
    bool on = true, vector_store = false, retriever = false;
    Outcome vector_outcome = Outcome::binds, retriever_outcome = Outcome::binds;
    int vector_binds = 0, retriever_binds = 0;

    bool vectors_on() override { return on; }
    void turn_vectors_off() override { on = false; }
    bool holds_vector_store() override { return vector_store; }
    bool holds_retriever() override { return retriever; }
    void bind_vector_store() override {
        ++vector_binds;
        act(vector_outcome, vector_store);
    }
    void bind_retriever(const std::function<void()> &bind_vectors) override {
        ++retriever_binds;
        bind_vectors();
        act(retriever_outcome, retriever);
    }
};

// The text after "available: " is the LinkUnavailable message from act, passed through unchanged.
const std::string kVectorsUp = "[Recallbank] Vector store initialized (singleton)";
const std::string kVectorsMissing = "[Recallbank] Vector store not available: No module named 'x'";
const std::string kRetrieverUp = "[Recallbank] Hybrid retriever initialized (singleton)";
const std::string kRetrieverMissing = "[Recallbank] Hybrid retriever not available: No module named 'x'";

}  // namespace

// A held store or vectors already off mean no bind attempt and no line. A missing store is tried
// once, turns vectors off and says why.
TEST(RecallbankLinks, VectorStoreLink) {
    struct Case {
        const char *name;
        bool on, held;
        Outcome outcome;
        int binds;
        bool on_after;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"binds", true, false, Outcome::binds, 1, true, {kVectorsUp}},
        {"held already", true, true, Outcome::binds, 0, true, {}},
        {"vectors off", false, false, Outcome::binds, 0, false, {}},
        {"missing turns vectors off", true, false, Outcome::unavailable, 1, false, {kVectorsMissing}},
    };
    for (const Case &c : cases) {
        FakeLinks links;
        links.on = c.on;
        links.vector_store = c.held;
        links.vector_outcome = c.outcome;
        tv::fakes::RecordingSink sink;
        tv::memory::bind_vector_store_link(links, sink);
        EXPECT_EQ(links.vector_binds, c.binds) << c.name;
        EXPECT_EQ(links.on, c.on_after) << c.name;
        EXPECT_EQ(sink.stderr_lines, c.lines) << c.name;
    }
}

// A missing retriever leaves vectors on. A missing vector store turns vectors off, yet the
// retriever still binds: LinkUnavailable is handled inside the callback, so bind_retriever carries
// on to its own outcome.
TEST(RecallbankLinks, RetrieverLinkBindsTheVectorStoreAsItNeedsIt) {
    struct Case {
        const char *name;
        bool on, held;
        Outcome vectors, retriever;
        bool on_after, retriever_after;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"both bind", true, false, Outcome::binds, Outcome::binds, true, true, {kVectorsUp, kRetrieverUp}},
        {"held already", true, true, Outcome::binds, Outcome::binds, true, true, {}},
        {"vectors off", false, false, Outcome::binds, Outcome::binds, false, false, {}},
        {"retriever missing keeps vectors on", true, false, Outcome::binds, Outcome::unavailable, true, false,
         {kVectorsUp, kRetrieverMissing}},
        {"vector store missing", true, false, Outcome::unavailable, Outcome::binds, false, true,
         {kVectorsMissing, kRetrieverUp}},
    };
    for (const Case &c : cases) {
        FakeLinks links;
        links.on = c.on;
        links.retriever = c.held;
        links.vector_outcome = c.vectors;
        links.retriever_outcome = c.retriever;
        tv::fakes::RecordingSink sink;
        tv::memory::bind_retriever_link(links, sink);
        EXPECT_EQ(links.on, c.on_after) << c.name;
        EXPECT_EQ(links.retriever, c.retriever_after) << c.name;
        EXPECT_EQ(sink.stderr_lines, c.lines) << c.name;
    }
}

// A runtime_error from the vector bind escapes both calls, including through the retriever's
// callback. vectors_on is not turned off and no line is written.
TEST(RecallbankLinks, OtherErrorsReachTheCallerUnsaid) {
    FakeLinks links;
    links.vector_outcome = Outcome::fails;
    tv::fakes::RecordingSink sink;
    EXPECT_THROW(tv::memory::bind_vector_store_link(links, sink), std::runtime_error);
    EXPECT_THROW(tv::memory::bind_retriever_link(links, sink), std::runtime_error);
    EXPECT_TRUE(links.on);
    EXPECT_TRUE(sink.stderr_lines.empty());
}
