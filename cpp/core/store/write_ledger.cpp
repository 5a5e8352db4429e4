#include "core/store/write_ledger.hpp"

#include <unistd.h>
#include <xxhash.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_map>

#include "core/lifetime.hpp"

namespace tv::store::ledger {

namespace {

constexpr char kMark[8] = {'t', 'v', 'w', 'r', 'i', 't', 'e', '1'};
// Enough slots that files of one root rarely share one (a shared slot only
// costs a needless read); the table is 32 KiB, its blocks allocated by the
// file system as they are written.
constexpr uint64_t kSlots = 4096;

struct Header {
    char mark[8];
    uint64_t id;
    uint64_t counter;
};
constexpr off_t kSlotsAt = sizeof(Header);
// A record is always this long: a slot past the end was cut off, never
// unwritten, and no write extends the file over a cut.
constexpr off_t kRecordBytes = kSlotsAt + off_t(kSlots * sizeof(uint64_t));

enum class Read { Whole, Short, Failed };

Read read_exact(int fd, void *out, size_t size, off_t at) {
    auto *p = static_cast<char *>(out);
    while (size) {
        const ssize_t n = ::pread(fd, p, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Read::Failed;
        if (n == 0) return Read::Short;
        p += n;
        size -= static_cast<size_t>(n);
        at += n;
    }
    return Read::Whole;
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

// What this process saw of each record: under its id, the highest counter
// and the lock file it was in. Kept for the process, as store objects (and
// with them the root's lock) may come and go with every call.
struct Seen {
    struct Record {
        uint64_t counter;
        dev_t device;
        ino_t inode;
    };
    lifetime::Mutex m;
    std::unordered_map<uint64_t, Record> records;

    void after_fork_child() noexcept {
        if (m.held_at_fork()) lifetime::renew(records);
    }
    lifetime::ForkHook fork_hook{this};
};

Seen &seen() {
    static Seen &s = lifetime::immortal<Seen>();
    return s;
}

// Whether the record with header `h` in `file` goes on from what this process
// saw under its id: the same file, and a counter no lower. Notes `counter`
// (the header's, or the one a write is about to put there) as seen.
bool goes_on(const File &file, const Header &h, uint64_t counter) {
    Seen &s = seen();
    std::lock_guard g(s.m);
    auto [at, first] = s.records.try_emplace(h.id, Seen::Record{counter, file.device, file.inode});
    if (first) return true;
    Seen::Record &was = at->second;
    if (was.device != file.device || was.inode != file.inode || h.counter < was.counter) return false;
    was.counter = counter;
    return true;
}

// Starts the record afresh: a new id, a counter at 0, an empty table.
bool start(const File &file, Header &h) {
    std::memcpy(h.mark, kMark, sizeof kMark);
    h.id = new_id();
    h.counter = 0;
    if (::ftruncate(file.fd, 0) != 0 || ::ftruncate(file.fd, kRecordBytes) != 0 ||
        !write_exact(file.fd, &h, sizeof h, 0))
        return false;
    return goes_on(file, h, 0);
}

// The record's header and the slot of `rel`, the record started afresh when
// the file holds none this process can go on from: a new lock file, one that
// something other than the engine wrote, cut, or put back from an older copy.
// A write notes the counter it will take as seen.
bool current(const File &file, std::string_view rel, Header &h, uint64_t &slot, bool writing) {
    Read got = read_exact(file.fd, &h, sizeof h, 0);
    bool whole = got == Read::Whole && std::memcmp(h.mark, kMark, sizeof kMark) == 0 && h.id != 0;
    if (whole) {
        got = read_exact(file.fd, &slot, sizeof slot, slot_of(rel));
        whole = got == Read::Whole && slot <= h.counter && goes_on(file, h, h.counter + writing);
    }
    if (got == Read::Failed) return false;
    if (whole) return true;
    slot = 0;
    return start(file, h) && (!writing || goes_on(file, h, 1));
}

uint64_t combined(uint64_t id, uint64_t value) {
    const std::array<uint64_t, 2> both{id, value};
    const uint64_t g = XXH3_64bits(both.data(), sizeof both);
    return g == kUnknown ? 1 : g;
}

}  // namespace

uint64_t generation(const File &file, std::string_view rel) {
    Header h;
    uint64_t slot;
    // Starting a record writes the lock file: a reader with no write access
    // to it finds nothing to trust, which is right.
    if (!current(file, rel, h, slot, false)) return kUnknown;
    return combined(h.id, slot);
}

uint64_t record_write(const File &file, std::string_view rel) {
    Header h;
    uint64_t slot;
    if (!current(file, rel, h, slot, true)) return kUnknown;
    const uint64_t value = ++h.counter;
    // The counter first: a slot never holds a value the counter has not passed.
    if (!write_exact(file.fd, &h.counter, sizeof h.counter, offsetof(Header, counter)) ||
        !write_exact(file.fd, &value, sizeof value, slot_of(rel)))
        return kUnknown;
    return combined(h.id, value);
}

}  // namespace tv::store::ledger
