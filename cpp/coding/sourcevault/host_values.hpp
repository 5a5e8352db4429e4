// The host's rules for reading stored records (core/host_records.hpp), under
// the store's own namespace, where its readers and the code built on them
// call them unqualified or as vault::get, vault::list_of...
#pragma once

#include "core/host_records.hpp"

namespace tv::coding::vault {

using namespace tv::host;

}  // namespace tv::coding::vault
