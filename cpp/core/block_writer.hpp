// Gathers a file's text into writes of a block each: the cost of a write call
// then stays small beside the bytes it moves, however small the pieces are.
// Long pieces are written from the caller's memory, without a copy.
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
    // Bytes [offset, offset + size) of the file open at `from`, when their
    // checksum (files::text_check) is `check`. False when they are not, or
    // the file cannot give them all: nothing of them is then written, and
    // the text goes on from where it stood. Throws OSError when this file
    // cannot be written. The file must be open for reading too.
    bool copy_checked(int from, uint64_t offset, uint64_t size, uint64_t check);
    void flush();

private:
    static constexpr size_t kBlock = size_t(1) << 20;
    // Pieces from this long on are written where they stand, not gathered.
    static constexpr size_t kDirect = size_t(64) << 10;
    // Bytes [offset, offset + size) of `from` passed on; false when that
    // file cannot give them all.
    bool copy(int from, uint64_t offset, uint64_t size);
    // The checksum of bytes [start, start + size) as written to the file.
    uint64_t written_check(uint64_t start, uint64_t size);
    // Takes the text back to its first `length` bytes; false, for copy_checked.
    bool cut_back(uint64_t length);

    int fd_;
    std::unique_ptr<char[]> block_;
    size_t used_ = 0;
    uint64_t flushed_ = 0;  // bytes written to the file so far
};

}  // namespace tv::files
