// The ingestion pass over our own stores: how often it touches the shared
// files, and what a failed vectors write leaves behind.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coding/sourceembedbank.hpp"
#include "coding/sourceintake.hpp"
#include "coding/sourcevault.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "fault_fs.hpp"
#include "recording_sink.hpp"
#include "temp_root.hpp"

namespace {

using namespace tv;
using fakes::RecordingSink;

// The real file system, counting reads and writes per file name, with
// writes of one file name failing on demand.
class CountingFs : public fakes::PassThroughFs {
public:
    // Counts are keyed by base name, so "chunks.json" and "vectors.json" are counted whatever
    // folder they live in.
    std::map<std::string, int> reads, writes;
    // Writes to a file of this base name throw `OSError` with `ENOSPC` instead of reaching disk.
    std::string failing;

    std::string read_bytes(const std::string &p) override {
        ++reads[paths::basename(p)];
        return real().read_bytes(p);
    }
    void write_atomic(const std::string &p, std::string_view data) override {
        ++writes[paths::basename(p)];
        // The write is counted before it fails, so a failed attempt still shows in `writes`.
        if (paths::basename(p) == failing) throw files::OSError(ENOSPC, p);
        real().write_atomic(p, data);
    }
};

class IngestionPass : public ::testing::Test {
protected:
    // Counters are cleared after the store and bank are built, so construction's own file access
    // is not counted.
    void SetUp() override {
        files::set_fs(fs_);
        store_ = std::make_unique<coding::CodingContextStore>(root_, &sink_);
        bank_ = std::make_unique<coding::Sourceembedbank>(root_, client_, sink_);
        fs_->reads.clear();
        fs_->writes.clear();
    }
    void TearDown() override {
        files::set_fs(nullptr);
    }
    // Each call wraps the fixture's store and bank in native adapters and runs one
    // `process_file_chunks` pass for agent "dev" in Python. Memory state persists between calls
    // through `store_` and `bank_`.
    Value run(const std::string &file, const Array &records) {
        coding::NativeIntakeStore store(*store_);
        coding::NativeIntakeVectors vectors(*bank_);
        coding::IntakeParts parts{store, vectors, *client_, sink_};
        return coding::process_file_chunks(parts, "dev", file, records, "python", "");
    }
    // Makes n function records named prefix + i, each returning i.
    static Array records(const std::string &prefix, int n) {
        Array out;
        for (int i = 0; i < n; ++i)
            out.emplace_back(Object{{"name", prefix + std::to_string(i)},
                                    {"type", "function"},
                                    {"content", "def " + prefix + std::to_string(i) + "(): return " + std::to_string(i)}});
        return out;
    }

    fakes::TempRoot tmp_;
    std::string root_ = tmp_ / "root";
    std::shared_ptr<CountingFs> fs_ = std::make_shared<CountingFs>();
    std::shared_ptr<layers::HashedEmbeddingClient> client_ = std::make_shared<layers::HashedEmbeddingClient>();
    RecordingSink sink_;
    std::unique_ptr<coding::CodingContextStore> store_;
    std::unique_ptr<coding::Sourceembedbank> bank_;
};

// Per file of 25 records the pass writes vectors.json once and chunks.json once, and reads
// chunks.json at most once. After two files the bank holds 50 vectors and nothing was logged.
TEST_F(IngestionPass, OneRegistryLoadAndSaveAndOneVectorsWritePerFile) {
    for (const char *file : {"a.py", "b.py"}) {
        fs_->reads.clear();
        fs_->writes.clear();
        Value result = run(file, records(file[0] == 'a' ? "fa" : "fb", 25));
        EXPECT_EQ(result.get("message")->as_string(), "File chunks stored. Count: 25");
        EXPECT_EQ(fs_->writes["vectors.json"], 1) << file;
        EXPECT_EQ(fs_->writes["chunks.json"], 1) << file;
        EXPECT_LE(fs_->reads["chunks.json"], 1) << file;  // the store may reuse its parse
    }
    EXPECT_EQ(bank_->get_stats("dev").vector_count, 50u);
    EXPECT_TRUE(sink_.lines.empty());
}

// Trace: with vectors.json failing, the chunks are still stored and the message counts 3. One
// Errno 28 line is logged and the bank holds zero vectors. A second pass with writes working
// stores all 3.
TEST_F(IngestionPass, FailedVectorsWriteStoresTheFileWithoutVectors) {
    fs_->failing = "vectors.json";
    Value result = run("a.py", records("f", 3));
    EXPECT_EQ(result.get("message")->as_string(), "File chunks stored. Count: 3");
    ASSERT_EQ(sink_.lines.size(), 1u);
    EXPECT_EQ(sink_.lines[0].rfind("[Sourceembedbank] Failed to save vectors: [Errno 28]", 0), 0u);
    EXPECT_EQ(bank_->get_stats("dev").vector_count, 0u);

    // Nothing pretends to be stored, so the next pass embeds the chunks again.
    fs_->failing.clear();
    run("a.py", records("f", 3));
    EXPECT_EQ(bank_->get_stats("dev").vector_count, 3u);
}

}  // namespace
