// One lock per root while its folder is being made: whatever the order in
// which callers take the registry's key, look it up, and the folder is made
// or made again (by this thread, another thread, another process), every
// caller in the process gets the one lock of the folder.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/root_lock.hpp"
#include "temp_root.hpp"

namespace {

using namespace tv;
using store::RootLock;
namespace fsys = std::filesystem;

// Who makes or deletes the folder. None of them tells the registry.
enum class Maker { ThisThread, AnotherThread, AnotherProcess };

std::string maker_name(const testing::TestParamInfo<Maker> &info) {
    switch (info.param) {
        case Maker::ThisThread: return "ThisThread";
        case Maker::AnotherThread: return "AnotherThread";
        case Maker::AnotherProcess: return "AnotherProcess";
    }
    return "";
}

// Runs `change` (plain system calls only: it may run in a forked child) as
// `maker` and waits for it; false if it failed.
bool run_as(Maker maker, int (*change)(const char *), const std::string &path) {
    switch (maker) {
        case Maker::ThisThread: return change(path.c_str()) == 0;
        case Maker::AnotherThread: {
            bool done = false;
            std::thread([&] { done = change(path.c_str()) == 0; }).join();
            return done;
        }
        case Maker::AnotherProcess: {
            const pid_t child = ::fork();
            if (child == 0) ::_exit(change(path.c_str()) == 0 ? 0 : 1);
            int status = 0;
            return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
    }
    return false;
}

int make_folder(const char *path) { return ::mkdir(path, 0777); }
int delete_folder(const char *path) { return ::rmdir(path); }

class RootLockWhileMade : public testing::TestWithParam<Maker> {};

// Steps, separated by spaces: "make" and "delete" the root; "key:x" caller x
// takes its key, "find:x" looks it up with that key, "of:x" does both at once.
// Caller a names the root plainly, b through a link to the folder above it, c
// with a trailing "/.", d through a link to the root itself, made before the
// root. Every caller holds its lock to the end.
TEST_P(RootLockWhileMade, EveryOrderGivesOneLock) {
    struct Case {
        const char *name;
        const char *steps;
    };
    const Case cases[] = {
        {"made before", "make of:a of:b"},
        {"made after", "of:a of:b make of:c"},
        {"made between a key and its lookup", "key:a make find:a of:b"},
        {"made between a second caller's key and its lookup", "of:a key:b make find:b"},
        {"a key older than the folder looked up after a new one", "key:a make key:c find:c find:a"},
        {"a key older than the folder looked up before a new one", "key:a make key:c find:a find:c"},
        {"deleted and made again", "make of:a delete key:b make find:b of:c"},
        {"deleted, looked up while gone, made again", "make of:a delete of:b make of:c"},
        {"made, deleted and made again between a key and its lookup", "of:a key:b make delete make find:b of:c"},
        {"through a link, made after", "of:d of:a make of:d of:c"},
        {"through a link, made between a key and its lookup", "key:d make find:d of:a"},
        {"through a link, deleted, looked up while gone, made again", "make of:d delete of:a of:d make of:c"},
        {"through a link, deleted between a key and its lookup", "make key:d delete find:d make of:a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakes::TempRoot tmp;
        fsys::create_directories(tmp / "real");
        fsys::create_directory_symlink(tmp / "real", tmp / "link");
        fsys::create_directory_symlink("real/r", tmp / "to-r");
        const std::string folder = tmp / "real/r";
        const std::map<std::string, std::string> spelling = {
            {"a", folder}, {"b", tmp / "link/r"}, {"c", folder + "/."}, {"d", tmp / "to-r"}};
        std::map<std::string, std::string> keys;
        std::vector<std::shared_ptr<RootLock>> locks;
        std::istringstream steps(c.steps);
        for (std::string step; steps >> step;) {
            if (step == "make") {
                ASSERT_TRUE(run_as(GetParam(), make_folder, folder));
                continue;
            }
            if (step == "delete") {
                ASSERT_TRUE(run_as(GetParam(), delete_folder, folder));
                continue;
            }
            const std::string what = step.substr(0, step.find(':')), who = step.substr(step.find(':') + 1);
            const std::string &path = spelling.at(who);
            if (what == "key") keys[who] = RootLock::key_of(path);
            if (what == "find") locks.push_back(RootLock::of(path, "", keys.at(who)));
            if (what == "of") locks.push_back(RootLock::of(path));
        }
        for (const auto &lock : locks) EXPECT_EQ(lock.get(), locks.front().get());
    }
}

INSTANTIATE_TEST_SUITE_P(Makers, RootLockWhileMade,
                         testing::Values(Maker::ThisThread, Maker::AnotherThread, Maker::AnotherProcess), maker_name);

// Threads asking for the lock of a new root while another thread or process
// makes it: each round, every answer is one object. With a link made before
// the root, every other thread names the root through the link.
TEST(RootLockRace, ThreadsAskingWhileTheFolderIsMadeGetOneLock) {
    constexpr int kThreads = 6, kAsks = 4, kRounds = 200;
    struct Case {
        const char *name;
        bool through_link, by_process;
    };
    const Case cases[] = {
        {"made by another thread", false, false},
        {"made by another process", false, true},
        {"made by another thread, asked for through a link too", true, false},
        {"made by another process, asked for through a link too", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakes::TempRoot tmp;
        int rounds_with_two = 0;
        for (int round = 0; round < kRounds; ++round) {
            const std::string folder = tmp / std::to_string(round), link = folder + ".link";
            if (c.through_link) fsys::create_directory_symlink(std::to_string(round), link);
            int go[2];
            ASSERT_EQ(::pipe(go), 0);
            // The maker waits for a byte; a child is forked before the round's threads start.
            auto make_on_go = [&] {
                char byte;
                return ::read(go[0], &byte, 1) == 1 && make_folder(folder.c_str()) == 0;
            };
            pid_t child = c.by_process ? ::fork() : -1;
            if (child == 0) ::_exit(make_on_go() ? 0 : 1);
            bool made = false;
            std::thread maker;
            if (!c.by_process) maker = std::thread([&] { made = make_on_go(); });
            std::latch start(kThreads + 1);
            std::vector<std::vector<std::shared_ptr<RootLock>>> seen(kThreads);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    start.arrive_and_wait();
                    const std::string &asked = c.through_link && t % 2 ? link : folder;
                    for (int i = 0; i < kAsks; ++i) seen[t].push_back(RootLock::of(asked));
                });
            start.arrive_and_wait();
            const bool told = ::write(go[1], "x", 1) == 1;
            for (auto &t : threads) t.join();
            if (c.by_process) {
                int status = 0;
                made = ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            } else {
                maker.join();
            }
            ::close(go[0]);
            ::close(go[1]);
            ASSERT_TRUE(told && made) << "round " << round;
            bool one = true;
            for (const auto &answers : seen)
                for (const auto &lock : answers) one = one && lock == seen[0][0];
            rounds_with_two += one ? 0 : 1;
        }
        EXPECT_EQ(rounds_with_two, 0) << "rounds of " << kRounds << " with a second lock";
    }
}

}  // namespace
