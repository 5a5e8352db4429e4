// A sink for tests that keeps the error lines logged through it and the
// standard-error lines written through it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/sink.hpp"

namespace tv::fakes {

class RecordingSink : public Sink {
public:
    void log(std::string_view, LogLevel level, std::string_view message) override {
        if (level == LogLevel::Error) lines.emplace_back(message);
    }
    void stderr_line(std::string_view line) override { stderr_lines.emplace_back(line); }
    std::vector<std::string> lines;
    std::vector<std::string> stderr_lines;
};

}  // namespace tv::fakes
