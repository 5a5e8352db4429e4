// Failures of foreign objects: a caller's own embedding client, store or
// vector store that the engine calls through the binding.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace tv::layers {

// Carries the original error, so the binding can raise it again unchanged;
// what() is its text (the host's str() of it).
struct ForeignError : std::runtime_error {
    ForeignError(std::string message, std::shared_ptr<void> original, bool interrupt)
        : std::runtime_error(std::move(message)),
          original(std::move(original)), interrupt(interrupt) {}
    ~ForeignError() override;
    std::shared_ptr<void> original;
    // An interruption or exit request rather than an ordinary error: the
    // engine passes it on and never handles it.
    bool interrupt;
};

}  // namespace tv::layers
