// The Python side of the engine's diagnostics sink: logger lines through
// logging.getLogger(<name>), standard-error lines through sys.stderr.
#pragma once

#include "core/sink.hpp"

namespace tv::bind {

// Process-wide sink that writes through the host (adapters::PySink). Safe to
// call with or without the GIL held (it takes the GIL itself).
Sink &python_sink();

}  // namespace tv::bind
