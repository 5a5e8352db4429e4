// The memory store's keyword search words to pass over, as a Python store
// holds them: its STOPWORDS attribute, which a subclass or caller may replace.
#pragma once

#include <nanobind/nanobind.h>

#include "memory/recallbank.hpp"

namespace tv::bind {

namespace nb = nanobind;

// The text members of `store.STOPWORDS` as they stand; other members are
// passed over. Call with the GIL held.
memory::StopWords stopwords_of(nb::handle store);

}  // namespace tv::bind
