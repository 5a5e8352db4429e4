#include "core/block_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/errors.hpp"
#include "core/real_fs_below.hpp"

namespace tv::files {

// Not zeroed: every byte is written before it is used.
BlockWriter::BlockWriter(int fd) : fd_(fd), block_(std::make_unique_for_overwrite<char[]>(kBlock)) {}

void BlockWriter::put(std::string_view piece) {
    if (used_ + piece.size() > kBlock) flush();
    if (piece.size() >= kBlock) return below::write_all(fd_, piece);
    std::memcpy(block_.get() + used_, piece.data(), piece.size());
    used_ += piece.size();
}

bool BlockWriter::copy(int from, uint64_t offset, uint64_t size) {
    flush();
    // Page to page in the kernel; where it cannot (another file system, a
    // call the kernel refuses), the rest is read through the block.
    while (size) {
        off_t at = static_cast<off_t>(offset);
        const ssize_t n = ::copy_file_range(from, &at, fd_, nullptr, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) return false;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<uint64_t>(n);
    }
    while (size) {
        if (used_ == kBlock) flush();
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size, kBlock - used_));
        const ssize_t n = ::pread(from, block_.get() + used_, want, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno);
        }
        if (n == 0) return false;
        used_ += static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
        size -= static_cast<uint64_t>(n);
    }
    return true;
}

void BlockWriter::flush() {
    below::write_all(fd_, std::string_view(block_.get(), used_));
    used_ = 0;
}

}  // namespace tv::files
