/*
 * Sorts failures that must pass every reporting handler: interrupting foreign errors, memory
 * exhaustion and re-entrant writes.
 */
#include "core/errors.hpp"

#include <new>

namespace tv::layers {

ForeignError::~ForeignError() = default;

bool passes_on(const std::exception &error) {
    if (auto *foreign = dynamic_cast<const ForeignError *>(&error)) return foreign->interrupt;
    return dynamic_cast<const std::bad_alloc *>(&error) || dynamic_cast<const ReentrantWrite *>(&error);
}

}  // namespace tv::layers
