// The coding facade keeps the vector store in step with the coding context
// store: when the store's write fails, records and vectors stay as they were.
// Its reports read the agent's list through the store's parse cache.
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "coding/sourcedesk.hpp"
#include "coding/sourceembedbank.hpp"
#include "coding/sourcevault.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "fault_fs.hpp"
#include "recording_sink.hpp"
#include "temp_root.hpp"

namespace {

using namespace tv;

// Writes pass through to the real file system except one case: while failing is set, an atomic
// write of file_contexts.json throws ENOSPC. Every other file, the vector store's included, is
// still written. Reads of that list are counted.
class FailingListFs : public fakes::PassThroughFs {
public:
    bool failing = false;
    int list_reads = 0;
    std::string read_bytes(const std::string &p) override {
        if (paths::basename(p) == "file_contexts.json") ++list_reads;
        return real().read_bytes(p);
    }
    void write_atomic(const std::string &p, std::string_view data) override {
        if (failing && paths::basename(p) == "file_contexts.json") throw files::OSError(ENOSPC, p);
        real().write_atomic(p, data);
    }
};

Value record(const std::string &name, const std::string &body) {
    return Value(Object{{"name", name}, {"type", "function"}, {"start_line", 1}, {"content", "line:1 " + body}});
}

class FacadeFiles : public ::testing::Test {
protected:
    // The file system is installed before the store is built, so all of its file I/O goes through
    // fs_. a.py brings 2 chunks and b.py 1, giving 3 vectors. The list and the count are snapshots
    // for expect_unchanged.
    void SetUp() override {
        files::set_fs(fs_);
        store_ = std::make_unique<coding::CodingContextStore>(root_, &sink_);
        bank_ = std::make_unique<coding::Sourceembedbank>(root_, client_, sink_);
        desk_store_.emplace(*store_);
        desk_bank_.emplace(*bank_);
        builder_.emplace(*store_, *bank_, *client_, sink_);
        builder_->process_file_chunks("dev", "a.py", Array{record("f", "def f(): pass"), record("g", "def g(): pass")},
                                      "python", std::nullopt);
        builder_->process_file_chunks("dev", "b.py", Array{record("h", "def h(): pass")}, "python", std::nullopt);
        records_ = store_->load_agent_data("dev", "file_contexts");
        vectors_ = bank_->get_stats("dev").vector_count;
        ASSERT_EQ(vectors_, 3u);
    }
    // Puts the real file system back, so later tests do not see this fixture's fake one.
    void TearDown() override { files::set_fs(nullptr); }

    coding::desk::DeskParts parts() { return {*desk_store_, *desk_bank_, *builder_}; }
    // Turns failing off, then checks that the list, the stats count and the stored vectors all
    // match the SetUp snapshot.
    void expect_unchanged() {
        fs_->failing = false;
        EXPECT_EQ(store_->load_agent_data("dev", "file_contexts"), records_);
        EXPECT_EQ(bank_->get_stats("dev").vector_count, vectors_);
        EXPECT_EQ(bank_->load_vectors("dev").size(), vectors_);
    }

    fakes::TempRoot tmp_;
    std::string root_ = tmp_ / "root";
    std::shared_ptr<FailingListFs> fs_ = std::make_shared<FailingListFs>();
    std::shared_ptr<layers::HashedEmbeddingClient> client_ = std::make_shared<layers::HashedEmbeddingClient>();
    fakes::RecordingSink sink_;
    std::unique_ptr<coding::CodingContextStore> store_;
    std::unique_ptr<coding::Sourceembedbank> bank_;
    std::optional<coding::desk::NativeDeskStore> desk_store_;
    std::optional<coding::desk::NativeDeskVectors> desk_bank_;
    std::optional<coding::desk::NativeDeskBuilder> builder_;
    Value records_;
    size_t vectors_ = 0;
};

TEST_F(FacadeFiles, FailedDeltaStoreKeepsTheOldChunksVectors) {
    std::vector<std::string> old = coding::desk::stored_hashes(*desk_store_, "dev", "a.py");
    fs_->failing = true;
    // The delta replaces a.py's two chunks with k. The list write fails, so the call throws.
    EXPECT_THROW(coding::desk::apply_delta(parts(), "dev", "a.py", old, Array{record("k", "def k(): pass")}, "python",
                                                 std::nullopt),
                 files::OSError);
    fs_->failing = false;
    EXPECT_EQ(store_->load_agent_data("dev", "file_contexts"), records_);
    // Each of a.py's old hashes must still have a vector after the failure.
    for (const std::string &hash : old) EXPECT_TRUE(bank_->has_vector("dev", hash)) << hash;
}

TEST_F(FacadeFiles, FailedInvalidationOfAFileKeepsEverything) {
    fs_->failing = true;
    // Invalidating one file fails on the list write and must leave both the list and all three
    // vectors as they were.
    EXPECT_THROW(coding::desk::invalidate_cache(parts(), "dev", std::string("a.py"), "file"), files::OSError);
    expect_unchanged();
}

TEST_F(FacadeFiles, FailedInvalidationOfTheWholeCacheKeepsEverything) {
    fs_->failing = true;
    // Invalidating the whole cache fails the same way, with the same requirement.
    EXPECT_THROW(coding::desk::invalidate_cache(parts(), "dev", std::nullopt, "all"), files::OSError);
    expect_unchanged();
}

TEST_F(FacadeFiles, ReportsParseTheAgentListOnceAtMost) {
    fs_->list_reads = 0;
    // Ten copies of one path check that repeated paths do not add list reads.
    const std::vector<std::string> paths(10, "a.py");
    coding::desk::dependency_graph(*desk_store_, "dev", paths, 2);
    coding::desk::circular_dependency_check(*desk_store_, "dev");
    coding::desk::usage_analysis(*desk_store_, "dev", "a.py");
    EXPECT_EQ(fs_->list_reads, 0);  // the list written last is still held parsed

    // Another writer replaces the file: the next report parses it once, the following reuse it.
    const std::string list = store_->agent_path("dev") + "/file_contexts.json";
    // The write goes through the real file system, so the counter doesn't see it. The bytes are
    // the same, so only the replacement, not new content, makes the next report parse again.
    files::real_fs()->write_atomic(list, files::real_fs()->read_bytes(list));
    fs_->list_reads = 0;
    coding::desk::dependency_graph(*desk_store_, "dev", paths, 2);
    coding::desk::circular_dependency_check(*desk_store_, "dev");
    EXPECT_EQ(fs_->list_reads, 1);
}

}  // namespace
