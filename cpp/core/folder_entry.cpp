#include "core/folder_entry.hpp"

namespace tv::folder_entry {

const std::array<Field, kFields> &fields() {
    // Lives for the process: never destroyed, so no thread still running at exit finds it gone.
    static const auto *table = new std::array<Field, kFields>{{
        {"name", Kind::Text, Default::Required, Value()},
        {"path", Kind::Text, Default::Required, Value()},
        {"type", Kind::Text, Default::Required, Value()},
        {"size", Kind::Integer, Default::Fixed, Value(0)},
        {"last_modified", Kind::Text, Default::Now, Value()},
        {"content_type", Kind::Text, Default::Fixed, Value("file")},
        {"id", Kind::OptionalText, Default::Fixed, Value()},
    }};
    return *table;
}

}  // namespace tv::folder_entry
