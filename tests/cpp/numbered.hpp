// Numbered names for test data ("h0", "h1", ...).
#pragma once

#include <string>
#include <string_view>

namespace tv::fakes {

// `prefix` followed by `i`, built by appending: in some inlined places GCC 12
// takes "h" + std::to_string(i) for an overlapping copy (a false -Wrestrict).
inline std::string numbered(std::string_view prefix, long long i) {
    std::string out(prefix);
    return out.append(std::to_string(i));
}

}  // namespace tv::fakes
