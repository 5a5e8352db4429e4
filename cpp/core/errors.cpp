#include "core/errors.hpp"

namespace tv::layers {

ForeignError::~ForeignError() = default;

}  // namespace tv::layers
