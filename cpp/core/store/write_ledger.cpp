#include "core/store/write_ledger.hpp"

#include <unistd.h>
#include <xxhash.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>

namespace tv::store::ledger {

namespace {

constexpr char kMark[8] = {'t', 'v', 'w', 'r', 'i', 't', 'e', '1'};
// Enough slots that files of one root rarely share one (a shared slot only
// costs a needless read); the table is 32 KiB, allocated as it is used.
constexpr uint64_t kSlots = 4096;

struct Header {
    char mark[8];
    uint64_t id;
    uint64_t counter;
};
constexpr off_t kSlotsAt = sizeof(Header);

bool read_exact(int fd, void *out, size_t size, off_t at) {
    auto *p = static_cast<char *>(out);
    while (size) {
        const ssize_t n = ::pread(fd, p, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            std::memset(p, 0, size);  // past the end: never written
            return true;
        }
        p += n;
        size -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

bool write_exact(int fd, const void *in, size_t size, off_t at) {
    const auto *p = static_cast<const char *>(in);
    while (size) {
        const ssize_t n = ::pwrite(fd, p, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

off_t slot_of(std::string_view rel) {
    return kSlotsAt + static_cast<off_t>((XXH3_64bits(rel.data(), rel.size()) % kSlots) * sizeof(uint64_t));
}

uint64_t new_id() {
    std::random_device source;
    const uint64_t id = (uint64_t(source()) << 32) ^ source();
    return id ? id : 1;
}

// The header, started afresh (a new id, an empty table) when the file holds
// none: a new lock file, or one that something other than the engine wrote.
bool header(int fd, Header &h, bool may_start) {
    if (!read_exact(fd, &h, sizeof h, 0)) return false;
    if (std::memcmp(h.mark, kMark, sizeof kMark) == 0 && h.id != 0) return true;
    if (!may_start) return false;
    std::memcpy(h.mark, kMark, sizeof kMark);
    h.id = new_id();
    h.counter = 0;
    return ::ftruncate(fd, 0) == 0 && write_exact(fd, &h, sizeof h, 0);
}

uint64_t combined(uint64_t id, uint64_t value) {
    const std::array<uint64_t, 2> both{id, value};
    const uint64_t g = XXH3_64bits(both.data(), sizeof both);
    return g == kUnknown ? 1 : g;
}

}  // namespace

uint64_t generation(int fd, std::string_view rel) {
    Header h;
    uint64_t value;
    // Starting a record writes the lock file: a reader with no write access
    // to it finds nothing to trust, which is right.
    if (!header(fd, h, true) || !read_exact(fd, &value, sizeof value, slot_of(rel))) return kUnknown;
    return combined(h.id, value);
}

uint64_t record_write(int fd, std::string_view rel) {
    Header h;
    if (!header(fd, h, true)) return kUnknown;
    const uint64_t value = ++h.counter;
    // The counter first: a slot never holds a value the counter has not passed.
    if (!write_exact(fd, &h.counter, sizeof h.counter, offsetof(Header, counter)) ||
        !write_exact(fd, &value, sizeof value, slot_of(rel)))
        return kUnknown;
    return combined(h.id, value);
}

}  // namespace tv::store::ledger
