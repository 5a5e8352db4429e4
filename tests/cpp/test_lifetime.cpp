// What a forked child finds of the locks and state that threads of its
// parent held at the fork.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/lifetime.hpp"
#include "core/store/root_lock.hpp"
#include "layers/object_store.hpp"
#include "layers/object_store_history.hpp"
#include "temp_root.hpp"

namespace {

using namespace tv;

// Runs `child` in a forked child while another thread holds what `hold`
// takes (until the fork is over), and returns the child's exit status: the
// child's return value, or -1 when it was stopped after 10 seconds or crashed.
int fork_while_held(const std::function<void(std::promise<void> &held, std::future<void> forked)> &hold,
                    const std::function<int()> &child) {
    std::promise<void> held, forked;
    std::thread holder(hold, std::ref(held), forked.get_future());
    held.get_future().wait();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);
        ::_exit(child());
    }
    forked.set_value();
    holder.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <class M>
void hold_until_forked(M &m, std::promise<void> &held, std::future<void> forked) {
    std::lock_guard g(m);
    held.set_value();
    forked.wait();
}

TEST(LifetimeFork, MutexesHeldByOtherThreadsAreFreeInTheChildAndSayTheyWereHeld) {
    lifetime::Mutex held, free;
    lifetime::RecursiveMutex recursive;
    auto hold = [&](std::promise<void> &p, std::future<void> f) {
        std::lock_guard r(recursive);
        hold_until_forked(held, p, std::move(f));
    };
    EXPECT_EQ(fork_while_held(hold, [&] {
                  bool ok = held.held_at_fork() && recursive.held_at_fork() && !free.held_at_fork();
                  std::scoped_lock all(held, recursive, free);
                  return ok ? 0 : 1;
              }),
              0);
    // The parent's own mutexes are untouched.
    EXPECT_TRUE(held.try_lock());
    held.unlock();
}

// Another thread lives across the fork, holding nothing.
void nothing_held(std::promise<void> &held, std::future<void> forked) {
    held.set_value();
    forked.wait();
}

TEST(LifetimeFork, MutexesTheForkingThreadHoldsStayHeldByItInTheChild) {
    lifetime::Mutex plain;
    lifetime::RecursiveMutex recursive;
    std::scoped_lock both(plain, recursive);
    EXPECT_EQ(fork_while_held(nothing_held, [&] {
                  // Not taken for another thread's: what they guard is kept, and
                  // this thread, going on, is the one that releases them.
                  if (plain.held_at_fork() || recursive.held_at_fork()) return 1;
                  plain.unlock();
                  recursive.unlock();
                  if (!plain.try_lock() || !recursive.try_lock()) return 2;
                  plain.unlock();
                  recursive.unlock();
                  return 0;
              }),
              0);
}

TEST(LifetimeFork, ObjectStepLocksOfGoneThreadsAreFreeInTheChildAndTheForkingThreadsStayItsOwn) {
    int gone_threads = 0, forking_threads = 0;
    layers::ObjectStepLock own(&forking_threads);
    auto hold = [&](std::promise<void> &p, std::future<void> f) {
        layers::ObjectStepLock held(&gone_threads);
        p.set_value();
        f.wait();
    };
    EXPECT_EQ(fork_while_held(hold, [&] {
                  layers::ObjectStepLock again(&gone_threads);
                  layers::ObjectStepLock nested(&forking_threads);
                  return 0;
              }),
              0);
}

TEST(LifetimeFork, ObjectStoreHeldAtTheForkCommitsInTheChild) {
    fakes::TempRoot tmp;
    layers::ObjectStore dag(tmp / ".brisol");
    layers::StagedEntry e;
    e.content = "kept";
    e.memory_type = "note";
    e.importance = Value(0.5);
    e.metadata = Value(Object{{"entry_id", "kept"}});
    dag.add(e);
    auto hold = [&](std::promise<void> &p, std::future<void> f) {
        hold_until_forked(dag.step_mutex(), p, std::move(f));
    };
    EXPECT_EQ(fork_while_held(hold, [&] {
                  // What the gone thread might have been changing is dropped.
                  if (dag.has_staged()) return 1;
                  e.content = "in the child";
                  dag.add(e);
                  return dag.commit("child", std::nullopt) && dag.log(5).as_array().size() == 1 ? 0 : 2;
              }),
              0);
    // A child forked while no thread is inside keeps what was staged.
    EXPECT_EQ(fork_while_held(nothing_held, [&] { return dag.has_staged() ? 0 : 1; }),
              0);
}

TEST(LifetimeFork, RootLockHeldAtTheForkIsFreeInTheChild) {
    fakes::TempRoot tmp;
    auto lock = store::RootLock::of(tmp / "root");
    auto hold = [&](std::promise<void> &p, std::future<void> f) { hold_until_forked(*lock, p, std::move(f)); };
    EXPECT_EQ(fork_while_held(hold, [&] {
                  // Waits for the parent's thread to let go of the file lock, not for itself.
                  lock->lock();
                  lock->unlock();
                  return store::RootLock::of(tmp / "root") == lock ? 0 : 1;
              }),
              0);
}

TEST(LifetimeFork, HookedObjectsAreRepairedUntilDestroyed) {
    struct Counted {
        int repairs = 0;
        void after_fork_child() noexcept { ++repairs; }
        lifetime::ForkHook hook{this};
    };
    auto kept = std::make_unique<Counted>();
    auto gone = std::make_unique<Counted>();
    gone.reset();
    EXPECT_EQ(fork_while_held(nothing_held, [&] { return kept->repairs; }),
              1);
    EXPECT_EQ(kept->repairs, 0);
}

}  // namespace
