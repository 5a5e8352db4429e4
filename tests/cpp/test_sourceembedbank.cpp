// The code chunk vector store under failing file systems, and its reader of
// vectors files against what the host's json module reads.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coding/sourceembedbank.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "fault_fs.hpp"
#include "numbered.hpp"
#include "recording_sink.hpp"
#include "temp_root.hpp"

namespace {

using namespace tv;
using coding::Sourceembedbank;
using fakes::FaultyFs;
using fakes::numbered;
using fakes::RecordingSink;

// Each test installs the `FaultyFs` as the file system before the bank is built, so every bank
// read, write and rename passes through its failure switches. `TearDown` puts back the default.
class VectorStore : public ::testing::Test {
protected:
    void SetUp() override {
        files::set_fs(fs_);
        // The bank's messages go to `sink_`, whose lines the tests compare.
        bank_ = std::make_unique<Sourceembedbank>(root_, std::make_shared<layers::HashedEmbeddingClient>(), sink_);
    }
    void TearDown() override {
        files::set_fs(nullptr);
    }
    std::string file() { return bank_->vectors_path("a"); }
    // `file_text` and `put_file` use `real_fs` directly, so tests plant and read disk contents
    // whatever the failure switches say.
    std::string file_text() { return files::real_fs()->read_bytes(file()); }
    void put_file(const std::string &text) {
        // Agent "a" has no folder yet when a test plants a file before any save.
        std::filesystem::create_directories(bank_->agent_path("a"));
        files::real_fs()->write_atomic(file(), text);
    }
    static Embedding vec(std::vector<double> v) { return Embedding(std::move(v)); }

    fakes::TempRoot tmp_;
    std::string root_ = tmp_ / "root";
    std::shared_ptr<FaultyFs> fs_ = std::make_shared<FaultyFs>();
    RecordingSink sink_;
    std::unique_ptr<Sourceembedbank> bank_;
};

// The message prefix is followed by the failing path in single quotes.
const char *kSaveFailed = "[Sourceembedbank] Failed to save vectors: [Errno 28] No space left on device: ";

// With writes failing, the first save returns false and logs one line. Neither memory nor disk
// keeps h1, and an `add_vector` of text fails the same way.
TEST_F(VectorStore, FailedWriteOfANewFileIsReportedAndKeepsNothing) {
    fs_->fail_writes = true;
    EXPECT_FALSE(bank_->add_vectors("a", {{"h1", vec({0.5})}}));
    ASSERT_EQ(sink_.lines.size(), 1u);
    EXPECT_EQ(sink_.lines[0], kSaveFailed + ("'" + file() + "'"));
    EXPECT_FALSE(bank_->get_vector("a", "h1"));
    EXPECT_FALSE(bank_->add_vector("a", "h2", "some text"));
    EXPECT_FALSE(files::exists(file()));
}

// After a good save of h1 and h2, each of the three failing changes logs a line and leaves memory
// as on disk: h1 stays 0.5, h2 stays, and h3 never appears.
TEST_F(VectorStore, FailedWriteLeavesMemoryAsTheFileIs) {
    ASSERT_TRUE(bank_->add_vectors("a", {{"h1", vec({0.5})}, {"h2", vec({1.5})}}));
    fs_->fail_writes = true;
    EXPECT_FALSE(bank_->add_vectors("a", {{"h1", vec({9.5})}, {"h3", vec({2.5})}}));
    EXPECT_FALSE(bank_->delete_vector("a", "h2"));
    // A failed write makes `delete_vectors` report zero removed even though both keys exist.
    EXPECT_EQ(bank_->delete_vectors("a", {"h1", "h2"}), 0);
    EXPECT_EQ(sink_.lines.size(), 3u);
    EXPECT_EQ(bank_->get_vector("a", "h1")->floats(), std::vector<double>{0.5});
    EXPECT_TRUE(bank_->get_vector("a", "h2"));
    EXPECT_FALSE(bank_->get_vector("a", "h3"));

    fs_->fail_writes = false;
    ASSERT_TRUE(bank_->add_vectors("a", {{"h4", vec({4.5})}}));
    // The next good write holds h1, h2 and h4 only, with nothing from the failed batch or deletes.
    EXPECT_EQ(file_text(), R"({"h1": [0.5], "h2": [1.5], "h4": [4.5]})");
}

// The text "{broken" loads as an empty map. The next save renames it to a "vectors.json.corrupt-"
// name, keeping its bytes, writes the new file, and logs the move.
TEST_F(VectorStore, UnreadableFileIsMovedAsideBeforeItIsReplaced) {
    put_file("{broken");
    EXPECT_TRUE(bank_->load_vectors("a").empty());
    ASSERT_TRUE(bank_->add_vectors("a", {{"h", vec({0.5})}}));
    EXPECT_EQ(file_text(), R"({"h": [0.5]})");
    std::vector<std::string> aside;
    for (const auto &name : files::real_fs()->list_dir(bank_->agent_path("a")))
        if (name.starts_with("vectors.json.corrupt-")) aside.push_back(name);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(files::real_fs()->read_bytes(bank_->agent_path("a") + "/" + aside[0]), "{broken");
    EXPECT_EQ(sink_.lines.back(),
              "[Sourceembedbank] Moved unreadable vectors file aside to " + bank_->agent_path("a") + "/" + aside[0]);
}

// When the rename fails, the save returns false rather than overwrite the unreadable file, which
// keeps "{broken". The log line starts with Errno 13.
TEST_F(VectorStore, UnreadableFileThatCannotBeMovedIsNotOverwritten) {
    put_file("{broken");
    fs_->fail_renames = true;
    EXPECT_FALSE(bank_->add_vectors("a", {{"h", vec({0.5})}}));
    EXPECT_EQ(file_text(), "{broken");
    EXPECT_EQ(sink_.lines.back().rfind("[Sourceembedbank] Failed to save vectors: [Errno 13] Permission denied", 0), 0u);
}

// Trace: "old" exists, and the batch is x, y, x, old. The file lists old, x, y: each key keeps its
// first place, existing or in the batch. It holds the last vector given, so x is 3.5 and old is
// 4.5.
TEST_F(VectorStore, ABatchKeepsFirstPlacesAndLastVectors) {
    ASSERT_TRUE(bank_->add_vectors("a", {{"old", vec({1.0})}}));
    ASSERT_TRUE(bank_->add_vectors(
        "a", {{"x", vec({1.5})}, {"y", vec({2.5})}, {"x", vec({3.5})}, {"old", vec({4.5})}}));
    const char *expected = R"({"old": [4.5], "x": [3.5], "y": [2.5]})";
    EXPECT_EQ(file_text(), expected);
    EXPECT_EQ(bank_->load_vectors("a").to_json(), expected);
}

// A batch too large to keep its members' texts still writes the host's text,
// and so does the write after it, which makes them again.
TEST_F(VectorStore, ALargeBatchWritesTheHostsTextNowAndNextTime) {
    // The batch is 4000 keys of 384 values each, each value ((i*384 + d) mod 1999 − 999) / 1e6,
    // between −0.000999 and 0.000999. The file comes out above 2 MiB (`size_t(2) << 20`).
    std::vector<std::pair<std::string, Embedding>> batch;
    Object expected;
    for (int i = 0; i < 4000; ++i) {
        std::vector<double> v;
        for (int d = 0; d < 384; ++d) v.push_back(((i * 384 + d) % 1999 - 999) / 1e6);
        expected.set(numbered("h", i), Embedding(v).to_value());
        batch.emplace_back(numbered("h", i), vec(std::move(v)));
    }
    ASSERT_TRUE(bank_->add_vectors("a", batch));
    ASSERT_GT(file_text().size(), size_t(2) << 20);
    // The whole file must equal `json::dumps` of the expected map.
    EXPECT_EQ(file_text(), tv::json::dumps(Value(expected)));
    // The following small write replaces h0 in its first place and appends "last". The whole file
    // must still match the dumped map.
    ASSERT_TRUE(bank_->add_vectors("a", {{"h0", vec({0.5})}, {"last", vec({1e-05})}}));
    expected.set("h0", Value(Array{Value(0.5)}));
    expected.set("last", Value(Array{Value(1e-05)}));
    EXPECT_EQ(file_text(), tv::json::dumps(Value(expected)));
}

// Files the host's json module reads, and the text json.dumps writes back
// for what it read (checked with python3.13).
TEST(VectorsFile, ReadsAsTheHostDoes) {
    // `file` is the text on disk, and `written` is the expected `to_json` of what was read.
    struct Row {
        const char *file;
        const char *written;
    };
    // For example, spacing is dropped; 1.50 becomes 1.5 and 2E1 becomes 20.0; a repeated key keeps
    // its first place with its last value; NaN and Infinity pass; values that are not vectors pass
    // through unchanged; 1e400 becomes Infinity; and a file of null reads as an empty map.
    const Row rows[] = {
        {R"({"a": [0.5, 1e-05]})", R"({"a": [0.5, 1e-05]})"},
        {"{\n  \"a\" :[ 1.50 ,2E1 ],\t\"b\":[]\r\n}\n", R"({"a": [1.5, 20.0], "b": []})"},
        {R"({"a": [1.5, 2], "b": [], "a": [0.25]})", R"({"a": [0.25], "b": []})"},
        {R"({"a": [NaN, Infinity, -Infinity, -0.0]})", R"({"a": [NaN, Infinity, -Infinity, -0.0]})"},
        {R"({"\u00e9": [1.0], "k\"q": [2.0]})", R"({"\u00e9": [1.0], "k\"q": [2.0]})"},
        {R"({"a": [1, 2.5], "b": "x", "c": null, "d": {"e": 1}})",
         R"({"a": [1, 2.5], "b": "x", "c": null, "d": {"e": 1}})"},
        {R"({"a": [1e400, 123456789012345678901234567890.0]})", R"({"a": [Infinity, 1.2345678901234568e+29]})"},
        {"null", "{}"},
        {"{}", "{}"},
    };
    for (const Row &row : rows) EXPECT_EQ(coding::parse_vectors_file(row.file).to_json(), row.written) << row.file;
}

TEST(VectorsFile, RefusesWhatTheHostRefuses) {
    // A top level that is not an object raises `TypeError`, as does null when
    // `NullFile::Unreadable` is passed. A trailing comma, trailing text, a byte order mark or a
    // leading zero raise `ParseError`.
    EXPECT_THROW(coding::parse_vectors_file("[1.0]"), TypeError);
    EXPECT_THROW(coding::parse_vectors_file("null", store::NullFile::Unreadable), TypeError);
    EXPECT_THROW(coding::parse_vectors_file("{\"a\": [1.0],}"), json::ParseError);
    EXPECT_THROW(coding::parse_vectors_file("{\"a\": [1.0]} x"), json::ParseError);
    EXPECT_THROW(coding::parse_vectors_file("\xef\xbb\xbf{}"), json::ParseError);
    EXPECT_THROW(coding::parse_vectors_file("{\"a\": [01.5]}"), json::ParseError);
}

}  // namespace

namespace {

// Trace: a copy has the first map's stamp. Replacing a's vector, or adding b to the copy, changes
// the stamp, and the two changed maps differ. Erasing a missing key keeps the stamp, while erasing
// a changes it.
TEST(VectorMapStamp, ChangesWithTheEntriesOnly) {
    store::VectorMap map;
    map.set("a", Embedding({1.0}));
    const uint64_t first = map.stamp();
    store::VectorMap copy = map;
    EXPECT_EQ(copy.stamp(), first);  // the same entries

    map.set("a", Embedding({2.0}));  // a key's vector replaced in place
    EXPECT_NE(map.stamp(), first);
    copy.set("b", Embedding({1.0}));
    EXPECT_NE(copy.stamp(), first);
    EXPECT_NE(copy.stamp(), map.stamp());

    const uint64_t before = map.stamp();
    EXPECT_EQ(map.erase({"missing"}), 0u);
    EXPECT_EQ(map.stamp(), before);  // nothing removed, nothing changed
    EXPECT_EQ(map.erase({"a"}), 1u);
    EXPECT_NE(map.stamp(), before);

    store::VectorMap moved = std::move(copy);
    EXPECT_EQ(moved.size(), 2u);
    // The moved-to map holds both entries, a and b.
    EXPECT_NE(copy.stamp(), moved.stamp());  // the emptied map names other entries
}

}  // namespace
