// Indexing a file: the records the facade cuts itself.
#include "coding/sourcedesk/internal.hpp"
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
std::string read_for_chunking(const std::string &path, std::string_view language, const CodecDecoder &decode) {
    if (language != "python") return files::read_text_replace(path);
    return python_file_text(files::fs().read_bytes(path), decode);
}

}  // namespace tv::coding::desk
