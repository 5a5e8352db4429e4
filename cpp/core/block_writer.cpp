#include "core/block_writer.hpp"

#include <sys/mman.h>
#include <sys/uio.h>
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

namespace {

// Both texts, in order, in as few calls as the kernel allows.
void write_both(int fd, std::string_view first, std::string_view second) {
    while (!first.empty()) {
        iovec parts[2] = {{const_cast<char *>(first.data()), first.size()},
                          {const_cast<char *>(second.data()), second.size()}};
        const ssize_t n = ::writev(fd, parts, 2);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno);
        }
        const size_t done = static_cast<size_t>(n);
        if (done < first.size()) {
            first.remove_prefix(done);
            continue;
        }
        second.remove_prefix(done - first.size());
        first = {};
    }
    below::write_all(fd, second);
}

}  // namespace

void BlockWriter::put(std::string_view piece) {
    // A long piece goes to the file from where it stands, with what the
    // block holds before it: copied into the block first, it would be moved
    // twice (a store file's kept item texts are most of what it writes).
    if (piece.size() >= kDirect) {
        write_both(fd_, std::string_view(block_.get(), used_), piece);
        flushed_ += used_ + piece.size();
        used_ = 0;
        return;
    }
    if (used_ + piece.size() > kBlock) flush();
    std::memcpy(block_.get() + used_, piece.data(), piece.size());
    used_ += piece.size();
}

// Copied page to page in the kernel where it can, then checked where it
// landed: the new file is this writer's alone, so the bytes checked there are
// the bytes that stay.
bool BlockWriter::copy_checked(int from, uint64_t offset, uint64_t size, uint64_t check) {
    flush();
    const uint64_t start = flushed_;
    if (!copy(from, offset, size)) return cut_back(start);
    flush();
    return written_check(start, size) == check || cut_back(start);
}

bool BlockWriter::copy(int from, uint64_t offset, uint64_t size) {
    // Where the kernel cannot (another file system, a call it refuses), the
    // rest is read through the block.
    while (size) {
        off_t at = static_cast<off_t>(offset);
        const ssize_t n = ::copy_file_range(from, &at, fd_, nullptr, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        flushed_ += static_cast<uint64_t>(n);
        offset += static_cast<uint64_t>(n);
        size -= static_cast<uint64_t>(n);
    }
    while (size) {
        if (used_ == kBlock) flush();
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size, kBlock - used_));
        const ssize_t n = ::pread(from, block_.get() + used_, want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        used_ += static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
        size -= static_cast<uint64_t>(n);
    }
    return true;
}

uint64_t BlockWriter::written_check(uint64_t start, uint64_t size) {
    if (size == 0) return text_check({});
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t from = start - start % page;
    const size_t length = static_cast<size_t>(start + size - from);
    void *mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_, static_cast<off_t>(from));
    if (mapped == MAP_FAILED) throw OSError(errno);
    const uint64_t sum = text_check(std::string_view(static_cast<const char *>(mapped) + (start - from), size));
    ::munmap(mapped, length);
    return sum;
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
