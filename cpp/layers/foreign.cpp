#include "layers/foreign.hpp"

namespace tv::layers {

// Out of line, so the type has one identity across the modules that throw
// and catch it.
ForeignError::~ForeignError() = default;

}  // namespace tv::layers
