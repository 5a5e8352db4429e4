// Identifiers and digests.
#pragma once

#include <string>
#include <string_view>

namespace tv::ids {

std::string uuid4();                          // str(uuid.uuid4())
std::string sha256_hex(std::string_view data);  // hashlib.sha256(data).hexdigest()

}  // namespace tv::ids
