// A thread ended by unwinding its stack (pthread_exit, as a finalizing
// interpreter ends its other threads) through a noexcept frame stops there
// when the installed predicate says it is being ended; every other terminate
// goes to the handler that was in place. Each case runs in a forked child, so
// the handler installed stays out of the test process.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include <gtest/gtest.h>

#include "core/lifetime.hpp"

namespace {

using namespace tv;

thread_local bool t_ending = false;
bool ending() noexcept { return t_ending; }

// A destructor that ends the thread: the unwind meets its noexcept frame.
struct EndsInDestructor {
    ~EndsInDestructor() { pthread_exit(nullptr); }
};

// The child's exit status: 3 when the main thread's own terminate reached the
// handler that was in place, 7 when the ending thread's did, 4 when that
// thread never got going, 5 and 6 when the installation did not happen once.
int run_child() {
    ::alarm(10);
    std::set_terminate([] { ::_exit(t_ending ? 7 : 3); });
    if (!lifetime::park_ended_threads(&ending)) return 5;
    if (lifetime::park_ended_threads(&ending)) return 6;
    std::atomic<bool> started{false};
    std::thread([&] {
        t_ending = true;
        started = true;
        EndsInDestructor ends;
    }).detach();
    for (int i = 0; i < 200 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!started) return 4;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the thread ends, or parks
    std::terminate();
}

TEST(LifetimeEndedThreads, AThreadEndedThroughANoexceptFrameParksAndOthersTerminateAsBefore) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(run_child());
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

}  // namespace
