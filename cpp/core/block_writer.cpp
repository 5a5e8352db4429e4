#include "core/block_writer.hpp"

#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "core/errors.hpp"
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
        used_ = 0;
        return;
    }
    if (used_ + piece.size() > kBlock) flush();
    std::memcpy(block_.get() + used_, piece.data(), piece.size());
    used_ += piece.size();
}

void BlockWriter::flush() {
    below::write_all(fd_, std::string_view(block_.get(), used_));
    used_ = 0;
}

}  // namespace tv::files
