// Indexing a file through the coding facade: the chunks a caller gave or the
// file chunked by the host's chunker, the steps in the order the host's
// facade takes them, and the error results for a missing file or a failed
// chunking.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coding/sourcedesk.hpp"
#include "coding/sourceembedbank.hpp"
#include "coding/sourcevault.hpp"
#include "core/errors.hpp"
#include "core/ids.hpp"
#include "layers/embedding.hpp"
#include "recording_sink.hpp"
#include "temp_root.hpp"

namespace {

using namespace tv;
namespace desk = coding::desk;

// A chunker that notes each step; `fail_at` names the step that throws `failure`.
struct FakeChunking : desk::DeskChunking {
    // Chunks a caller supplies. With nullopt the file is read and chunked.
    std::optional<Array> given;
    // This one vector receives the chunker's steps, the builder's, and the parts and perf
    // callbacks'. The tests see a single ordering.
    std::vector<std::string> steps;
    std::string fail_at;
    // The default failure is a ForeignError whose last argument is false. An error raised at a
    // chunking step then turns into an error result, as the test at 789 shows.
    std::function<void()> failure = [] { throw layers::ForeignError("boom", nullptr, false); };
    // One record with a name, one with a summary and one empty. They show how the summary is
    // filled in.
    Array chunks = {Value(Object{{"name", "f"}}), Value(Object{{"summary", "kept"}}), Value(Object{})};

    // The step is recorded before any throw, so the failing step shows up in steps.
    void step(const std::string &name) {
        steps.push_back(name);
        if (name == fail_at) failure();
    }
    std::optional<Array> given_chunks() override {
        step("given");
        return given;
    }
    void find_chunker() override { step("find"); }
    void detect_language(const std::string &path) override { step("detect " + path); }
    Array chunk(const std::string &content, const std::string &path) override {
        // The content is part of the step, so a test sees the exact text chunked, line ends
        // included.
        step("chunk " + path + " " + content);
        return chunks;
    }
    std::string language() override {
        step("language");
        return "python";
    }
    std::string language_name() override { return "python"; }
    std::optional<std::string> decode(const std::string &, std::string_view) override { return std::nullopt; }
};

struct RecordingBuilder : desk::DeskBuilder {
    // Refers to chunking_.steps. builder_ is declared after chunking_, so that vector exists
    // before this reference is bound.
    std::vector<std::string> &steps;
    Array records;
    explicit RecordingBuilder(std::vector<std::string> &steps) : steps(steps) {}
    std::optional<std::string> content_hash;
    // Keeps the records and the content hash it was given, and always answers "ok".
    Value process_file_chunks(const std::string &, const std::string &file_path, Array given,
                              const std::string &language, const std::optional<std::string> &hash) override {
        steps.push_back("build " + file_path + " " + language);
        records = given;
        content_hash = hash;
        return Value(Object{{"status", "ok"}});
    }
};

class Indexing : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_);
        std::ofstream(file_) << "x = 1\r\n";
    }

    // The callable records "parts" when it is invoked. The step order then shows when the parts
    // are first asked for.
    desk::PartsSource parts_source() {
        return [this] {
            chunking_.steps.push_back("parts");
            return desk::DeskParts{store_, vectors_, builder_};
        };
    }
    desk::PerfRecord perf() {
        // Each timing must be non-negative. The operation name goes into the shared step list.
        return [this](const std::string &op, double ms) {
            EXPECT_GE(ms, 0.0);
            chunking_.steps.push_back("perf " + op);
        };
    }
    Value ingest(const std::string &path) {
        return desk::ingest_file(chunking_, parts_source(), perf(), "dev", path);
    }
    static Value error(const std::string &message) {
        return Value(Object{{"status", "error"}, {"message", message}});
    }

    fakes::TempRoot tmp_;
    std::string dir_ = tmp_ / "pkg";
    std::string file_ = tmp_ / "a.py";
    fakes::RecordingSink sink_;
    coding::CodingContextStore store_raw_{tmp_ / "root", &sink_};
    std::shared_ptr<layers::HashedEmbeddingClient> client_ = std::make_shared<layers::HashedEmbeddingClient>();
    coding::Sourceembedbank bank_{tmp_ / "root", client_, sink_};
    desk::NativeDeskStore store_{store_raw_};
    desk::NativeDeskVectors vectors_{bank_};
    FakeChunking chunking_;
    RecordingBuilder builder_{chunking_.steps};
};

// Given chunks need no file, so a missing path still succeeds. There is no find or chunk step, and
// the parts are fetched only after given.
TEST_F(Indexing, GivenChunksGoToTheBuilderAsGivenAndAreTimed) {
    chunking_.given = Array{Value(Object{{"name", "g"}})};
    EXPECT_EQ(ingest("missing.py"), Value(Object{{"status", "ok"}}));
    EXPECT_EQ(chunking_.steps, (std::vector<std::string>{"detect missing.py", "given", "parts", "language",
                                                         "build missing.py python", "perf indexing"}));
    EXPECT_EQ(builder_.records, *chunking_.given);  // no summary added
    // The builder gets no hash, because the facade read nothing.
    EXPECT_EQ(builder_.content_hash, std::nullopt);  // nothing was read: the store hashes the file
}

// The file holds "x = 1\r\n" but is chunked as "x = 1\n".
TEST_F(Indexing, FileChunkedReadWithNewLinesAndGivenSummaries) {
    EXPECT_EQ(ingest(file_), Value(Object{{"status", "ok"}}));
    EXPECT_EQ(chunking_.steps, (std::vector<std::string>{"detect " + file_, "given", "find",
                                                         "chunk " + file_ + " x = 1\n", "parts", "language",
                                                         "build " + file_ + " python", "perf indexing"}));
    ASSERT_EQ(builder_.records.size(), 3u);
    // A missing summary becomes "Code unit: " plus the name, or "unnamed" when there is no name.
    // An existing summary is kept.
    EXPECT_EQ(*builder_.records[0].get("summary"), Value("Code unit: f"));
    EXPECT_EQ(*builder_.records[1].get("summary"), Value("kept"));
    EXPECT_EQ(*builder_.records[2].get("summary"), Value("Code unit: unnamed"));
    // The hash is taken of the newline-normalized text, the text the chunks came from.
    EXPECT_EQ(builder_.content_hash, ids::sha256_hex("x = 1\n"));  // of the text the chunks came from
}

// A missing path, a directory (errno 21 in the host's message form) and a chunker error each give
// an error result. No case reaches the point where parts are requested.
TEST_F(Indexing, MissingOrUnchunkableFileGivesTheErrorResultBeforeAnyPartIsChosen) {
    struct Case {
        std::string path, fail_at, message;
    };
    const std::string chunk_step = "chunk " + file_ + " x = 1\n";
    const Case cases[] = {
        {tmp_ / "missing.py", "", "File not found for auto-chunking: " + tmp_ / "missing.py"},
        {dir_, "", "Auto-chunking failed: [Errno 21] Is a directory: '" + dir_ + "'"},
        {file_, chunk_step, "Auto-chunking failed: boom"},
    };
    for (const Case &c : cases) {
        chunking_.steps.clear();
        chunking_.fail_at = c.fail_at;
        EXPECT_EQ(ingest(c.path), error(c.message)) << c.path;
        for (const std::string &s : chunking_.steps) EXPECT_NE(s, "parts");
    }
}

// Raised with the last argument true at the chunk step, the ForeignError propagates instead of
// becoming an error result.
TEST_F(Indexing, InterruptionsAndLookupFailuresLeaveTheOperation) {
    chunking_.fail_at = "chunk " + file_ + " x = 1\n";
    chunking_.failure = [] { throw layers::ForeignError("stop", nullptr, true); };
    EXPECT_THROW(ingest(file_), layers::ForeignError);
    chunking_.steps.clear();
    chunking_.fail_at = "find";
    // A failure at find propagates out of both ingest_file and delta_update.
    chunking_.failure = [] { throw layers::ForeignError("cannot import name 'Slicewright'", nullptr, false); };
    EXPECT_THROW(ingest(file_), layers::ForeignError);
    chunking_.fail_at = "find";
    EXPECT_THROW(desk::delta_update(chunking_, parts_source(), "dev", file_), layers::ForeignError);
}

TEST_F(Indexing, DeltaUpdateNormalizesAndReportsItsOwnMessages) {
    // The path is normalized before the lookup, so the message names the path without "x/..". No
    // chunking step runs.
    const std::string dotted = tmp_ / "x/../missing.py";
    EXPECT_EQ(desk::delta_update(chunking_, parts_source(), "dev", dotted),
              error("File not found: " + tmp_ / "missing.py"));
    EXPECT_TRUE(chunking_.steps.empty());

    chunking_.fail_at = "detect " + file_;
    // delta_update asks for the parts before find and detect, unlike ingest_file. Its failure text
    // says "Chunking failed", not "Auto-chunking failed".
    EXPECT_EQ(desk::delta_update(chunking_, parts_source(), "dev", file_), error("Chunking failed: boom"));
    EXPECT_EQ(chunking_.steps, (std::vector<std::string>{"parts", "find", "detect " + file_}));

    chunking_.steps.clear();
    chunking_.fail_at.clear();
    Value result = desk::delta_update(chunking_, parts_source(), "dev", file_);
    EXPECT_EQ(*result.get("status"), Value("delta_applied"));
    // There is no "given" or "perf" step on this path. The status is "delta_applied", and the hash
    // again comes from the normalized text.
    EXPECT_EQ(chunking_.steps, (std::vector<std::string>{"parts", "find", "detect " + file_,
                                                         "chunk " + file_ + " x = 1\n", "language",
                                                         "build " + file_ + " python"}));
    EXPECT_EQ(builder_.content_hash, ids::sha256_hex("x = 1\n"));
}

}  // namespace
