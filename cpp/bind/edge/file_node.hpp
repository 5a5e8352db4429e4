// The data class fields shared by the virtual file systems' entry classes.
#pragma once

#include <nanobind/nanobind.h>

namespace tv::bind {

namespace nb = nanobind;

// The fields of every folder entry (core/folder_entry.hpp), in order, as
// make_dataclass takes them. A caller appends its own fields after them.
nb::list file_node_fields();

}  // namespace tv::bind
