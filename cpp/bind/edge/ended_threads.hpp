// Threads the finalizing interpreter ends, stopped wherever our frames meet
// the unwind.
//
// While it finalizes, Python 3.13 ends any other thread that asks for the
// GIL by unwinding its stack (pthread_exit). That happens wherever a thread
// lets go of the GIL inside caller code that our frames run: a call, a host
// operation, and also the last reference to a caller's object being let go
// in any frame of ours (its __del__, a weakref callback or a file's close
// may sleep, wait or do I/O; plain bytecode gives the GIL up too). The unwind
// reaches a noexcept frame (every destructor, nb::object's and Held's
// included), where the C++ runtime calls std::terminate. The handler this
// installs parks such a thread for good instead, as later interpreters park
// it themselves, and hands every other terminate to the handler before it:
// a thread that never ran Python (a native library's own) and the thread
// that finalizes are never ended by the host, so their terminates are real.
//
// The host may end a thread late: after it has finalized, a library's static
// destructor or an embedding host can keep the process alive, and a daemon
// thread that wakes then is ended with everything the host kept per thread
// gone. So the threads the interpreter knows are noted while it still knows
// them, at exit, by the system's thread id; a thread that first runs Python
// after that (an exit handler that runs after ours starts it) is known by the
// unwinder being what met our frame. A C++ exception thrown out of a noexcept
// function is never the host's doing: that terminate is always passed on.
// Nor is a terminate on the thread that finalizes (the interpreter's own note
// names it, edge/finalizing_thread.hpp) or on a thread inside exit().
//
// The gateway's calls keep their own ParkIfEnded: an unwind that met a
// catch-all first (nanobind's dispatcher) would end the process outside
// std::terminate ("exception not rethrown"), and one that unwound our other
// frames would run their cleanups without the GIL.
//
// std::set_terminate is process-wide: a library that installs its own
// handler after ours and does not hand on to the one it replaced takes this
// parking away (see docs/engine.md).
#pragma once

namespace tv::bind {

// Installs the handler once per process (the engine library keeps the one
// installed; every module asks as it starts) with its hooks at exit: they
// note the interpreter's threads (in threading's own exit hooks and in the
// host's exit handlers, or at once when first loaded while those run), and
// turn nanobind's leak report off when the interpreter had other threads at
// exit or other threads still run as it clears its dict. Raises ImportError
// when the interpreter does not keep its note of the finalizing thread where
// the engine was built to read it. The GIL is held.
void park_threads_the_host_ends();

}  // namespace tv::bind
