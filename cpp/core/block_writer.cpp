#include "core/block_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/real_fs_below.hpp"

namespace tv::files {

// Not zeroed: every byte is written before it is used.
BlockWriter::BlockWriter(int fd) : fd_(fd), block_(std::make_unique_for_overwrite<char[]>(kBlock)) {}

void BlockWriter::put(std::string_view piece) {
    if (used_ + piece.size() > kBlock) flush();
    if (piece.size() >= kBlock) {
        below::write_all(fd_, piece);
        flushed_ += piece.size();
        return;
    }
    std::memcpy(block_.get() + used_, piece.data(), piece.size());
    used_ += piece.size();
}

// Read through the block, not copied in the kernel: each byte is checked
// before it may stay.
bool BlockWriter::copy_checked(int from, uint64_t offset, uint64_t size, uint64_t check) {
    const uint64_t start = flushed_ + used_;
    TextCheck sum;
    while (size) {
        if (used_ == kBlock) flush();
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size, kBlock - used_));
        const ssize_t n = ::pread(from, block_.get() + used_, want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return cut_back(start);
        sum.add(std::string_view(block_.get() + used_, static_cast<size_t>(n)));
        used_ += static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
        size -= static_cast<uint64_t>(n);
    }
    return sum.value() == check || cut_back(start);
}

bool BlockWriter::cut_back(uint64_t length) {
    if (length >= flushed_) {
        used_ = static_cast<size_t>(length - flushed_);
        return false;
    }
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0 || ::lseek(fd_, static_cast<off_t>(length), SEEK_SET) < 0)
        throw OSError(errno);
    flushed_ = length;
    used_ = 0;
    return false;
}

void BlockWriter::flush() {
    below::write_all(fd_, std::string_view(block_.get(), used_));
    flushed_ += used_;
    used_ = 0;
}

}  // namespace tv::files
