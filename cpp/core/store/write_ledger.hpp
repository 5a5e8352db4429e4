// The record of the engine's writes below a root, kept in the root's lock
// file, so that a process can tell for certain whether anyone wrote a file
// since it cached it or last wrote it itself.
//
// File times cannot tell: before Linux 6.13 they move once per clock tick,
// on some file systems once a second, and a rename hands a freed inode number
// out again, so another process's save of the same size can leave size,
// times and inode all as they were. Instead, every write of a store file
// first records itself here, under the root's lock, and every cache compares
// what it saw with what is recorded now, under the same lock.
//
// The lock file holds a header (a mark, a random id made when the record is
// started, a counter) and a table of slots, always all of it; a file's path
// picks its slot. A write takes the next counter value into its file's slot.
// A file's generation is the id and its slot's value together: it changes
// with every write of the file (and, harmlessly, with a write of another file
// that shares its slot), and never comes back, since the counter only grows
// and a record started again gets a new id. A write is recorded before its
// file is replaced: a writer that dies in between leaves a generation that
// makes every reader read the file again, never one that lets it trust a
// stale copy.
//
// Other programs may cut the file, or put an older copy of it back. A record
// that is short, holds a slot past its counter, or shows a counter lower than
// this process saw under its id, or its id in another file than the one this
// process saw it in, is started again (a new id): no generation this process
// saw is handed out again. An older copy written back into the same file is
// the one form no record kept here can tell: a process that never saw the
// later counter finds the id and counter it knew, and trusts what it cached
// then (the others start the record again at their next look). So the lock
// file is left alone while the root is in use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace tv::store::ledger {

// Generation 0 means "unknown": nothing may be trusted on it.
constexpr uint64_t kUnknown = 0;

// The lock file open at `fd`, which the caller holds locked, and its device
// and inode.
struct File {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

// The generation of `rel` (a path relative to the root); kUnknown when the
// record cannot be read, or is started again where it cannot be written.
uint64_t generation(const File &file, std::string_view rel);
// Records a write of `rel` and returns the file's new generation; kUnknown
// (errno set) when the lock file cannot be written (nothing can then be
// trusted).
uint64_t record_write(const File &file, std::string_view rel);

}  // namespace tv::store::ledger
