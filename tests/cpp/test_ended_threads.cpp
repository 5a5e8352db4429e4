// A thread ended by unwinding its stack (pthread_exit, as a finalizing
// interpreter ends its other threads) through a noexcept frame stops there
// when the installed predicate says it is being ended; every other terminate
// goes to the handler that was in place, and a C++ exception thrown out of a
// noexcept function always does. Each case runs in a forked child, so the
// handler installed stays out of the test process.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/lifetime.hpp"

namespace {

using namespace tv;

thread_local bool t_other = false;  // set on the test's other thread

// A destructor that ends the thread: the unwind meets its noexcept frame.
struct EndsInDestructor {
    ~EndsInDestructor() { pthread_exit(nullptr); }
};

[[gnu::noinline]] void fail() { throw std::runtime_error("thrown"); }
void fail_in_noexcept() noexcept { fail(); }

void ended() { EndsInDestructor ends; }
void ended_while_handling_an_exception() {
    try {
        fail();
    } catch (const std::exception &) {
        EndsInDestructor ends;
    }
}
void thrown_out_of_noexcept() { fail_in_noexcept(); }
void plain_terminate() { std::terminate(); }

bool other_thread() noexcept { return t_other; }
bool unwinder() noexcept { return lifetime::unwinding_without_exception(); }

struct Case {
    const char *name;
    bool (*predicate)() noexcept;
    void (*body)();
    int status;  // 3: the other thread parked, the main thread's terminate was passed on; 7: the other's was
};

// The child's exit status: as the case says, or 4 when the other thread never
// got going, 5 and 6 when the installation did not happen once.
int run_child(const Case &c) {
    ::alarm(10);
    std::set_terminate([] { ::_exit(t_other ? 7 : 3); });
    if (!lifetime::park_ended_threads(c.predicate)) return 5;
    if (lifetime::park_ended_threads(c.predicate)) return 6;
    std::atomic<bool> started{false};
    std::thread([&] {
        t_other = true;
        started = true;
        c.body();
    }).detach();
    for (int i = 0; i < 200 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!started) return 4;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the thread ends, or parks
    std::terminate();
}

TEST(LifetimeEndedThreads, EndedThreadsParkAndEveryOtherTerminateIsPassedOn) {
    const Case cases[] = {
        {"ended, the predicate says so", &other_thread, &ended, 3},
        {"ended while handling an exception", &other_thread, &ended_while_handling_an_exception, 3},
        {"ended, known by the unwinder on the stack", &unwinder, &ended, 3},
        {"thrown out of noexcept, the predicate says ended", &other_thread, &thrown_out_of_noexcept, 7},
        {"thrown out of noexcept, asked of the unwinder", &unwinder, &thrown_out_of_noexcept, 7},
        {"a plain terminate, asked of the unwinder", &unwinder, &plain_terminate, 7},
    };
    for (const Case &c : cases) {
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(run_child(c));
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.name;
    }
}

// A thread inside exit() (its exit handlers, its static destructors) is seen,
// also when the handler runs deep; no thread outside it is.
void deep_in_exit_handler(int depth) {
    if (depth > 0) return deep_in_exit_handler(depth - 1);
    ::_exit(lifetime::inside_exit() ? 3 : 4);
}

TEST(LifetimeEndedThreads, ThreadsInsideExitAreSeen) {
    EXPECT_FALSE(lifetime::inside_exit());
    pid_t pid = ::fork();
    if (pid == 0) {
        std::atexit([] { deep_in_exit_handler(20); });
        std::exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(LifetimeEndedThreads, OtherThreadsRunningAreSeen) {
    EXPECT_FALSE(lifetime::other_threads_running());
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_TRUE(lifetime::other_threads_running());
    stop = true;
    other.join();
}

}  // namespace
