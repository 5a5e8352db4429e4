// Indexing a file: the records the facade cuts itself, and the ingestion pass.
#include "coding/sourcedesk/internal.hpp"
#include "coding/sourceembedbank.hpp"
#include "coding/sourceintake.hpp"
#include "coding/sourcevault.hpp"
#include "core/files.hpp"
#include "core/host_value.hpp"

namespace tv::coding::desk {

void fill_summaries(Array &records) {
    for (Value &record : records) {
        Object &fields = vault::as_record(record);
        const Value *summary = fields.find("summary");
        if (summary && summary->truthy()) continue;
        const Value *name = fields.find("name");
        fields.set("summary", "Code unit: " + (name ? host_str(*name) : std::string("unnamed")));
    }
}

// The core's reader refuses folders, FIFOs and devices before reading a byte.
std::string read_for_chunking(const std::string &path) { return files::read_text_replace(path); }

Value ingest(const DeskParts &parts, const std::string &agent_id, const std::string &file_path,
             const Array &records, const std::string &language) {
    NativeIntakeStore store(parts.store);
    NativeIntakeVectors vectors(parts.bank);
    IntakeParts intake{store, vectors, *parts.bank.embedding_client(), parts.sink};
    return process_file_chunks(intake, agent_id, file_path, records, language, "");
}

}  // namespace tv::coding::desk
