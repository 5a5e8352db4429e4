// Gathers a file's text into writes of a block each: the cost of a write call
// then stays small beside the bytes it moves, however small the pieces are.
// Long pieces are written from the caller's memory, without a copy.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace tv::files {

class BlockWriter {
public:
    explicit BlockWriter(int fd);
    // Throws OSError.
    void put(std::string_view piece);
    void flush();

private:
    static constexpr size_t kBlock = size_t(1) << 20;
    // Pieces from this long on are written where they stand, not gathered.
    static constexpr size_t kDirect = size_t(64) << 10;

    int fd_;
    std::unique_ptr<char[]> block_;
    size_t used_ = 0;
};

}  // namespace tv::files
