// The root's record of writes in its lock file (write_ledger.hpp), as other
// programs may leave it: cut short, an older copy put back in place or by
// rename, deleted, replaced, a folder in its place. Whatever happened, no
// generation handed out before is handed out again, a file written since a
// generation was seen never shows that generation again, and a process that
// locks the file now at the path excludes every other one.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/store/root_lock.hpp"
#include "temp_root.hpp"

namespace {

using namespace tv;
namespace fsys = std::filesystem;

// The record's header: a mark, an id, a counter.
constexpr size_t kHeaderBytes = 24;

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::string &path, const std::string &bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string os_error_of(const std::function<void()> &f) {
    try {
        f();
    } catch (const files::OSError &e) {
        return e.what();
    }
    return "no error";
}

// Writes recorded through one root's lock; each generation handed out is
// kept, and one handed out twice fails the test.
class Recorder {
public:
    explicit Recorder(const std::string &root) : lock_(store::RootLock::of(root)) {}

    void write(const std::string &rel) {
        std::lock_guard held(*lock_);
        const uint64_t made = lock_->record_write(rel);
        EXPECT_NE(made, 0u) << rel;
        EXPECT_TRUE(handed_out_.insert(made).second) << "a generation handed out again, writing " << rel;
    }
    uint64_t seen(const std::string &rel) {
        std::lock_guard held(*lock_);
        return lock_->generation(rel);
    }
    store::RootLock &lock() { return *lock_; }

private:
    std::shared_ptr<store::RootLock> lock_;
    std::set<uint64_t> handed_out_;
};

// Whether `lock` could be taken while another process held the root's lock,
// locked through the file that is now at the lock file's path.
bool taken_beside_another_process(const std::string &root, store::RootLock &lock) {
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        auto mine = store::RootLock::of(root);
        mine->lock();
        char c = 'x';
        if (::write(ready[1], &c, 1) != 1 || ::read(done[0], &c, 1) != 1) ::_exit(1);
        mine->unlock();
        ::_exit(0);
    }
    char c;
    const bool child_holds = ::read(ready[0], &c, 1) == 1;
    const bool got = lock.try_lock_for(std::chrono::milliseconds(100));
    if (got) lock.unlock();
    (void)!::write(done[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
    EXPECT_TRUE(child_holds && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return got;
}

struct Fault {
    std::string name;
    // Done to the lock file at `path`; `older` is a copy of it taken earlier.
    std::function<void(const std::string &path, const std::string &older)> apply;
};

std::vector<Fault> faults() {
    std::vector<Fault> all;
    for (size_t keep = 0; keep <= kHeaderBytes; ++keep)
        all.push_back({"cut to " + std::to_string(keep) + " bytes",
                       [keep](const std::string &path, const std::string &) { fsys::resize_file(path, keep); }});
    all.push_back({"cut inside the table", [](const std::string &path, const std::string &) {
                       fsys::resize_file(path, kHeaderBytes + 8 * 16);
                   }});
    all.push_back({"an older copy put back in place", [](const std::string &path, const std::string &older) {
                       const int fd = ::open(path.c_str(), O_WRONLY);
                       ASSERT_GE(fd, 0);
                       ASSERT_EQ(::pwrite(fd, older.data(), older.size(), 0), ssize_t(older.size()));
                       ASSERT_EQ(::ftruncate(fd, off_t(older.size())), 0);
                       ::close(fd);
                   }});
    all.push_back({"an older copy put back by rename", [](const std::string &path, const std::string &older) {
                       put(path + ".copy", older);
                       fsys::rename(path + ".copy", path);
                   }});
    all.push_back({"deleted", [](const std::string &path, const std::string &) { fsys::remove(path); }});
    all.push_back({"replaced by an empty file", [](const std::string &path, const std::string &) {
                       put(path + ".new", "");
                       fsys::rename(path + ".new", path);
                   }});
    return all;
}

// A root, its lock file and the writes recorded there.
struct Recorded {
    fakes::TempRoot tmp;
    const std::string root = tmp / "root";
    const std::string path = root + "/" + store::RootLock::kFileName;
    Recorder record{root};
};

TEST(WriteRecord, WhateverIsDoneToTheLockFileNoGenerationComesBack) {
    for (const Fault &fault : faults()) {
        SCOPED_TRACE(fault.name);
        Recorded at;
        auto &[tmp, root, path, record] = at;
        for (const char *rel : {"a", "b", "c", "a"}) record.write(rel);
        const std::string older = slurp(path);
        const uint64_t b_then = record.seen("b");
        record.write("b");
        record.write("c");

        fault.apply(path, older);
        EXPECT_NE(record.seen("b"), b_then) << "b was written after this generation was seen";
        EXPECT_FALSE(taken_beside_another_process(root, record.lock()));
        for (const char *rel : {"a", "b", "c", "a", "b", "c", "a"}) record.write(rel);
    }
}

// Another process's writes through the file now at the path are seen.
TEST(WriteRecord, AWriteThroughTheFileAtThePathIsSeenAfterItWasReplaced) {
    for (const Fault &fault : faults()) {
        if (fault.name != "deleted" && fault.name != "replaced by an empty file") continue;
        SCOPED_TRACE(fault.name);
        Recorded at;
        auto &[tmp, root, path, record] = at;
        record.write("a");
        const uint64_t before = record.seen("a");
        fault.apply(path, "");
        const pid_t child = ::fork();
        if (child == 0) {
            auto mine = store::RootLock::of(root);
            std::lock_guard held(*mine);
            ::_exit(mine->record_write("a") != 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_NE(record.seen("a"), before);
    }
}

// A folder in the lock file's place is an error naming it, the lock stays
// free, and once the folder is gone the record starts again.
TEST(WriteRecord, AFolderInTheLockFilesPlaceIsAnErrorUntilItGoes) {
    Recorded at;
    auto &[tmp, root, path, record] = at;
    record.write("a");
    const uint64_t before = record.seen("a");
    fsys::remove(path);
    fsys::create_directory(path);
    const std::string error = os_error_of([&] { record.lock().lock(); });
    EXPECT_NE(error.find("'" + path + "'"), std::string::npos) << error;
    EXPECT_NE(error.find("folder"), std::string::npos) << error;
    EXPECT_FALSE(record.lock().held_by_me());
    fsys::remove(path);
    EXPECT_NE(record.seen("a"), before);
    record.write("a");
}

}  // namespace
