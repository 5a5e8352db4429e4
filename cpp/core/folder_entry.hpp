// The fields every entry of the virtual file systems (the coding cache's and
// the memory's) has, in order, with the defaults of the optional ones. A file
// system appends its own fields after them.
#pragma once

#include <array>
#include <cstddef>

#include "core/value.hpp"

namespace tv::folder_entry {

enum class Kind { Text, Integer, OptionalText };
// What an optional field holds when none is given: `fallback`, or the time of making (last_modified).
enum class Default { Required, Fixed, Now };

struct Field {
    const char *name;
    Kind kind;
    Default given_by;
    Value fallback;  // for Default::Fixed
};

inline constexpr size_t kFields = 7;
// name, path, type; size 0, last_modified now, content_type "file", id None.
const std::array<Field, kFields> &fields();

}  // namespace tv::folder_entry
