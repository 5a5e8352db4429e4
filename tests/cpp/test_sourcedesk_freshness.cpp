// A file edited between the read its chunks are made from and the store:
// the stored record keeps the hash of what was read, so the file shows as
// stale (not fresh with old chunks) until it is indexed again.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "coding/sourcedesk.hpp"
#include "coding/sourceembedbank.hpp"
#include "coding/sourcevault.hpp"
#include "core/files.hpp"
#include "fault_fs.hpp"
#include "recording_sink.hpp"
#include "temp_root.hpp"

namespace {

using namespace tv;
namespace desk = coding::desk;

// The real file system, where the watched file is replaced by `edit` right
// after its next read, as an editor saving meanwhile would.
class EditAfterReadFs : public fakes::PassThroughFs {
public:
    std::string watched, edit;
    std::string read_bytes(const std::string &path) override {
        std::string bytes = real().read_bytes(path);
        if (path == watched && !edit.empty()) {
            real().write_atomic(path, edit);
            edit.clear();
        }
        return bytes;
    }
};

// One record holding the text read, for the language asked.
struct WholeFileChunking : desk::DeskChunking {
    std::string name;
    std::optional<Array> given_chunks() override { return std::nullopt; }
    void find_chunker() override {}
    void detect_language(const std::string &) override {}
    Array chunk(const std::string &content, const std::string &) override {
        return Array{Value(Object{{"name", "m"}, {"type", "module"}, {"content", content}})};
    }
    std::string language() override { return name; }
    std::string language_name() override { return name; }
    std::optional<std::string> decode(const std::string &, std::string_view) override { return std::nullopt; }
};

class EditedWhileIndexed : public ::testing::Test {
protected:
    void SetUp() override {
        files::set_fs(fs_);
        fs_->watched = file_;
    }
    void TearDown() override { files::set_fs(nullptr); }

    Value index(bool delta) {
        desk::NativeDeskStore store(store_raw_);
        desk::NativeDeskVectors vectors(bank_);
        desk::NativeDeskBuilder builder(store_raw_, bank_, *client_, sink_);
        desk::PartsSource parts = [&] { return desk::DeskParts{store, vectors, builder}; };
        if (delta) return desk::delta_update(chunking_, parts, "dev", file_);
        return desk::ingest_file(chunking_, parts, [](const std::string &, double) {}, "dev", file_);
    }
    std::string freshness() {
        Value stats = store_raw_.get_detailed_cache_stats("dev");
        const Array &rows = stats.get("per_file")->as_array();
        EXPECT_EQ(rows.size(), 1u);
        Value found = store_raw_.retrieve_file_context("dev", file_);
        EXPECT_EQ(*found.get("freshness"), *rows.at(0).get("freshness"));
        return rows.at(0).get("freshness")->as_string();
    }
    std::string stored_content() {
        Value list = store_raw_.load_agent_data("dev", "file_contexts");
        return list.as_array().at(0).get("chunks")->as_array().at(0).get("content")->as_string();
    }

    fakes::TempRoot tmp_;
    std::string file_ = tmp_ / "a.py";
    std::shared_ptr<EditAfterReadFs> fs_ = std::make_shared<EditAfterReadFs>();
    fakes::RecordingSink sink_;
    coding::CodingContextStore store_raw_{tmp_ / "root", &sink_};
    std::shared_ptr<layers::HashedEmbeddingClient> client_ = std::make_shared<layers::HashedEmbeddingClient>();
    coding::Sourceembedbank bank_{tmp_ / "root", client_, sink_};
    WholeFileChunking chunking_;
};

TEST_F(EditedWhileIndexed, TheRecordKeepsTheHashOfWhatItsChunksWereMadeFrom) {
    // Line ends and an undecodable byte: the hash of what was read must be
    // the one the freshness check takes of the same bytes on disk.
    const std::string before = "x = 1\r\ny = '\xff'\r\n", after = "x = 2\n";
    for (const char *language : {"python", "other"}) {
        for (bool delta : {false, true}) {
            SCOPED_TRACE(std::string(language) + (delta ? " delta_update" : " ingest_file"));
            chunking_.name = language;
            files::real_fs()->write_atomic(file_, before);
            fs_->edit = after;
            index(delta);
            EXPECT_EQ(stored_content(), "x = 1\ny = '\xef\xbf\xbd'\n");
            EXPECT_EQ(freshness(), "stale");

            files::real_fs()->write_atomic(file_, before);  // the edit undone: the chunks match again
            EXPECT_EQ(freshness(), "fresh");
            files::real_fs()->write_atomic(file_, after);

            index(delta);  // a later pass picks the edit up
            EXPECT_EQ(stored_content(), after);
            EXPECT_EQ(freshness(), "fresh");
        }
    }
}

}  // namespace
