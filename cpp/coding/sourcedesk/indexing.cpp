// Indexing a file: the chunks the caller gave, or the file chunked by the
// host's chunker, handed to the builder.
#include "coding/python_encoding.hpp"
#include "coding/sourcedesk/internal.hpp"
#include "core/files.hpp"
#include "core/host_value.hpp"
#include "core/ids.hpp"
#include "core/paths.hpp"

namespace tv::coding::desk {

namespace {

void fill_summaries(Array &records) {
    for (Value &record : records) {
        Object &fields = vault::as_record(record);
        const Value *summary = fields.find("summary");
        if (summary && summary->truthy()) continue;
        const Value *name = fields.find("name");
        fields.set("summary", "Code unit: " + (name ? host_str(*name) : std::string("unnamed")));
    }
}

// The text of an ordinary failure of `work`; none when it succeeds.
template <class F>
std::optional<std::string> failure_of(F &&work) {
    try {
        work();
        return std::nullopt;
    } catch (const std::exception &e) {
        if (layers::passes_on(e)) throw;
        return ordinary_error_text(e);
    }
}

// A file's text as its language reads it, and the freshness hash of the
// bytes it was read from (files::text_sha256_replace).
struct FileText {
    std::string text, file_hash;
};

// A Python file in the codec it declares (python_file_text), any other file
// as UTF-8 with bad bytes replaced, which is the text the freshness hash
// takes. The core's reader refuses folders, FIFOs and devices before
// reading a byte.
FileText read_for_chunking(DeskChunking &chunking, const std::string &path) {
    if (chunking.language_name() != "python") {
        std::string text = files::read_text_replace(path);
        std::string hash = ids::sha256_hex(text);
        return {std::move(text), std::move(hash)};
    }
    const std::string bytes = files::fs().read_bytes(path);
    std::string text = python_file_text(bytes, [&chunking](const std::string &codec, std::string_view part) {
        return chunking.decode(codec, part);
    });
    return {std::move(text), files::text_sha256_replace_bytes(bytes)};
}

// The file's records by the chunker, each whose `summary` tests false given
// "Code unit: " + str(name) ("unnamed" without a name), and the freshness
// hash of what they were made from: the file may change before they are
// stored. A folder, FIFO or device is refused with an OSError instead of
// being read.
struct ChunkedFile {
    Array records;
    std::string file_hash;
};
ChunkedFile chunk_file(DeskChunking &chunking, const std::string &path) {
    FileText read = read_for_chunking(chunking, path);
    Array records = chunking.chunk(read.text, path);
    fill_summaries(records);
    return {std::move(records), std::move(read.file_hash)};
}

}  // namespace

Value ingest_file(DeskChunking &chunking, const PartsSource &parts, const PerfRecord &record_perf,
                  const std::string &agent_id, const std::string &file_path) {
    chunking.detect_language(file_path);
    std::optional<Array> records = chunking.given_chunks();
    // A caller's own records come from no read of ours: the store hashes the file.
    std::optional<std::string> file_hash;
    if (!records) {
        if (!files::exists(file_path)) return error_result("File not found for auto-chunking: " + file_path);
        chunking.find_chunker();
        auto failure = failure_of([&] {
            ChunkedFile chunked = chunk_file(chunking, file_path);
            records = std::move(chunked.records);
            file_hash = std::move(chunked.file_hash);
        });
        if (failure) return error_result("Auto-chunking failed: " + *failure);
    }
    DeskParts call = parts();
    const std::string language = chunking.language();
    Stopwatch watch;
    Value result = call.builder.process_file_chunks(agent_id, file_path, std::move(*records), language, file_hash);
    record_perf("indexing", watch.elapsed_ms());
    return result;
}

Value delta_update(DeskChunking &chunking, const PartsSource &parts, const std::string &agent_id,
                   const std::string &file_path) {
    const std::string path = paths::normpath(file_path);
    if (!files::exists(path)) return error_result("File not found: " + path);
    DeskParts call = parts();
    std::vector<std::string> old = stored_hashes(call.store, agent_id, path);
    chunking.find_chunker();
    ChunkedFile chunked;
    auto failure = failure_of([&] {
        chunking.detect_language(path);
        chunked = chunk_file(chunking, path);
    });
    if (failure) return error_result("Chunking failed: " + *failure);
    const std::string language = chunking.language();
    return apply_delta(call, agent_id, path, old, std::move(chunked.records), language, chunked.file_hash);
}

}  // namespace tv::coding::desk
