// The memory vector store under a failing file system, and how often a
// search writes the vectors file.
#include <cerrno>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "fault_fs.hpp"
#include "memory/embedbank.hpp"
#include "recording_sink.hpp"
#include "temp_root.hpp"

namespace {

using namespace tv;
using memory::LocalEmbedbank;
using memory::MemoryText;

// The real file system, counting writes and failing them on demand.
class CountingFs : public fakes::PassThroughFs {
public:
    // Once set, this makes every later atomic write throw.
    bool fail_writes = false;
    int writes = 0;

    // Every attempt is counted, including failing ones. A failure throws ENOSPC with the path
    // before the real file system is touched, so the stored file keeps its bytes.
    void write_atomic(const std::string &p, std::string_view data) override {
        ++writes;
        if (fail_writes) throw files::OSError(ENOSPC, p);
        real().write_atomic(p, data);
    }
};

class MemoryVectors : public ::testing::Test {
protected:
    // The counting file system is installed before the bank is built, so all of the bank's atomic
    // writes pass through it. TearDown puts back null.
    void SetUp() override {
        files::set_fs(fs_);
        bank_ = std::make_unique<LocalEmbedbank>(root_, std::make_shared<layers::HashedEmbeddingClient>(), true,
                                                 sink_);
    }
    void TearDown() override { files::set_fs(nullptr); }
    // Reads through the real file system, so the check does not depend on fail_writes.
    std::string file_text() { return files::real_fs()->read_bytes(bank_->vectors_path("a")); }
    // Returns the stored keys of agent "a" in the order the vector map lists them.
    std::vector<std::string> keys() {
        std::vector<std::string> out;
        memory::VectorMap map = bank_->load_vectors("a");
        for (const auto &entry : map.entries()) out.push_back(entry.key);
        return out;
    }

    fakes::TempRoot tmp_;
    std::string root_ = tmp_ / "root";
    std::shared_ptr<CountingFs> fs_ = std::make_shared<CountingFs>();
    fakes::RecordingSink sink_;
    std::unique_ptr<LocalEmbedbank> bank_;
};

// After one stored vector, each of three mutating calls fails with writes failing: add returns
// false, the batch stores 0, and delete returns false. Only m1 remains, the file is byte-for-byte
// unchanged, and each failure logs one stderr line.
TEST_F(MemoryVectors, FailedWriteIsAFailureAndKeepsWhatWasStored) {
    ASSERT_TRUE(bank_->add_vector("a", "m1", "first memory"));
    std::string before = file_text();
    fs_->fail_writes = true;
    EXPECT_FALSE(bank_->add_vector("a", "m2", "second memory"));
    EXPECT_EQ(bank_->add_vectors_batch("a", {MemoryText{"m3", "third memory", ""}}), 0);
    EXPECT_FALSE(bank_->delete_vector("a", "m1"));
    EXPECT_EQ(keys(), std::vector<std::string>{"m1"});
    EXPECT_EQ(file_text(), before);
    ASSERT_EQ(sink_.stderr_lines.size(), 3u);
    for (const std::string &line : sink_.stderr_lines)
        EXPECT_EQ(line, "[Embedbank] Failed to save vectors: [Errno 28] No space left on device: '" +
                            bank_->vectors_path("a") + "'");
}

// The list holds a record that is already stored, three new ids, a duplicate m1 and an empty id.
// The new vectors are saved with exactly one write, m1 only once, and the empty id is neither
// stored nor among the 5 hits; a minimum score of -1.0 keeps every other record.
TEST_F(MemoryVectors, SearchStoresMissingVectorsWithOneWrite) {
    ASSERT_TRUE(bank_->add_vector("a", "stored", "stored memory"));
    std::vector<MemoryText> records = {
        {"stored", "stored memory", ""}, {"m1", "one", ""}, {"m2", "two", ""}, {"m1", "one", ""}, {"", "no id", ""},
        {"m3", "three", ""}};
    memory::CosineScorer scorer(layers::HashedEmbeddingClient::compute("one"));
    int writes_before = fs_->writes;
    auto hits = bank_->rank_semantic("a", records, scorer, 10, -1.0);
    EXPECT_EQ(fs_->writes - writes_before, 1);
    EXPECT_EQ(keys(), (std::vector<std::string>{"stored", "m1", "m2", "m3"}));
    ASSERT_EQ(hits.size(), 5u);
    EXPECT_EQ(hits[0].index, 1u);  // the record whose text is the query
    EXPECT_EQ(hits[1].index, 3u);  // its twin, next in list order
    EXPECT_TRUE(sink_.stderr_lines.empty());
}

// kept_count gives the length of a slice up to k of n items. A positive k is capped at n, and a
// negative k drops |k| items from the end, never going below 0. For example, 5 with -2 gives 3.
TEST(KeptCount, FollowsTheHostsSlice) {
    EXPECT_EQ(memory::kept_count(5, 3), 3u);
    EXPECT_EQ(memory::kept_count(5, 9), 5u);
    EXPECT_EQ(memory::kept_count(5, 0), 0u);
    EXPECT_EQ(memory::kept_count(5, -2), 3u);
    EXPECT_EQ(memory::kept_count(5, -9), 0u);
    EXPECT_EQ(memory::kept_count(0, -1), 0u);
}

// round3 rounds the exact binary value to three places. A tiny negative value rounds to negative
// zero, which is checked with signbit because -0.0 equals 0.0.
TEST(Round3, MatchesTheHost) {
    EXPECT_EQ(memory::round3(12.15), 12.15);
    EXPECT_EQ(memory::round3(1.0005), 1.0);    // the binary value lies below the half
    EXPECT_EQ(memory::round3(2.0005), 2.001);  // and this one above it
    EXPECT_EQ(memory::round3(0.1235), 0.123);
    EXPECT_EQ(memory::round3(1.2375), 1.238);
    EXPECT_EQ(memory::round3(-0.0001), -0.0);
    EXPECT_TRUE(std::signbit(memory::round3(-0.0001)));
}

}  // namespace
