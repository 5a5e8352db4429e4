// What the facade's operations share: reading stored records and keeping the
// vector store in step with the coding context store.
#pragma once

#include <string>
#include <vector>

#include "coding/sourcedesk.hpp"
#include "coding/sourcevault/host_values.hpp"
#include "core/value.hpp"

namespace tv::coding::desk {

using vault::get;
using vault::get_or_empty;
using vault::list_of;
using vault::record_path;

// record.get("chunks", []) walked as a list.
const Array &chunks_of(const Value &record);
const Array &chunks_of(const Value &&record) = delete;
// The first record of `list` whose normalized file_path is `path`, or null.
const Value *find_record(const Array &list, const std::string &path);

// Deletes from the agent's vectors the given hashes that no record of the
// agent's current list still holds. Call after the store's write succeeded.
void release_vectors(const DeskParts &parts, const std::string &agent_id, const std::vector<std::string> &hashes);

std::vector<std::string> texts_of(const Array &values);

}  // namespace tv::coding::desk
