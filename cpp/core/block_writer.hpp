// Gathers a file's text into writes of a block each: the cost of a write call
// then stays small beside the bytes it moves, however small the pieces are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tv::files {

class BlockWriter {
public:
    explicit BlockWriter(int fd);
    // Throws OSError.
    void put(std::string_view piece);
    // Bytes [offset, offset + size) of the file open at `from`; false when
    // that file ends before them (what it held is passed on). Throws OSError.
    bool copy(int from, uint64_t offset, uint64_t size);
    void flush();

private:
    static constexpr size_t kBlock = size_t(1) << 20;
    int fd_;
    std::unique_ptr<char[]> block_;
    size_t used_ = 0;
};

}  // namespace tv::files
