// Diagnostics leave the engine through a sink that the binding edge
// implements (Python logging, sys.stderr), never through the process's stdout.
#pragma once

#include <string>
#include <string_view>

namespace tv {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40 };

class Sink {
public:
    virtual ~Sink() = default;
    // A logger line on the logger named `logger` (a dotted module name).
    virtual void log(std::string_view logger, LogLevel level, std::string_view message) = 0;
    // A line for standard error (progress and fallback lines), without its new line.
    virtual void stderr_line(std::string_view line) = 0;
};

// A sink that drops everything (the default, and for pure C++ tests).
Sink &null_sink();

}  // namespace tv
