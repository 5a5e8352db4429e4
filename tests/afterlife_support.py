"""Processes that live on after the interpreter has finalized, as real ones
do: a library whose static destructor waits (a pool's idle timeout) keeps a
`python` process alive in exit, and an embedding host goes on with its own
work once `Py_FinalizeEx` has returned. A daemon thread the host ends in that
time is ended after everything the interpreter kept per thread is gone, which
a process that exits at once never shows.

`run_lingering(code, ...)` runs `code` in a `python` process that lingers in
exit; `run_embedded(code, ...)` runs it in an embedding host that finalizes
and then lingers (on a thread of its own with `host=thread_finalizing_host`,
which then calls exit(), or with `host=main_exiting_host`, after which the
main thread returns from main). Both return the finished `subprocess.CompletedProcess`.
`native_threads_library()` starts threads of a native library's own that run
Python.
"""

import functools
import os
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

LINGER_SECONDS = 1.5

# Loaded first, so its static is destroyed last: after the interpreter's
# finalization, before the process ends.
LINGERING_LIBRARY = r"""
#include <stdlib.h>
#include <unistd.h>

namespace {
struct Lingers {
    ~Lingers() {
        if (const char *ms = getenv("AFTERLIFE_LINGER_MS")) usleep(1000 * atoi(ms));
    }
} lingers;
}  // namespace

extern "C" void keep_process_in_exit() {}
"""

# Runs the file argv[1] as a script, finalizes, and lingers.
EMBEDDING_HOST = r"""
#include <Python.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    Py_Initialize();
    FILE *script = fopen(argv[1], "r");
    if (!script) return 2;
    int failed = PyRun_SimpleFileEx(script, argv[1], 1);
    if (Py_FinalizeEx() < 0) failed = 1;
    usleep(1000 * atoi(getenv("AFTERLIFE_LINGER_MS")));
    return failed ? 1 : 0;
}
"""


# The same, but the interpreter is finalized on a thread the host starts for
# it, which then ends the process with exit() (its static destructors run on
# that thread); the main thread only waits. Built with EXIT_ON_MAIN, the
# finalizing thread returns instead, and the main thread, once it has, ends
# the process by returning from main.
THREAD_FINALIZING_HOST = r"""
#include <Python.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void *finalize(void *) {
    PyGILState_Ensure();
    int failed = Py_FinalizeEx() < 0;
    usleep(1000 * atoi(getenv("AFTERLIFE_LINGER_MS")));
#ifdef EXIT_ON_MAIN
    return reinterpret_cast<void *>(static_cast<intptr_t>(failed));
#else
    exit(failed);
#endif
}

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    Py_Initialize();
    FILE *script = fopen(argv[1], "r");
    if (!script) return 2;
    if (PyRun_SimpleFileEx(script, argv[1], 1)) return 1;
    PyEval_SaveThread();
    pthread_t finalizing;
    pthread_create(&finalizing, nullptr, finalize, nullptr);
#ifdef EXIT_ON_MAIN
    void *failed = nullptr;
    pthread_join(finalizing, &failed);
    return failed ? 1 : 0;
#else
    for (;;) pause();
#endif
}
"""

# A native library's own thread that runs Python: the interpreter makes it a
# state of its own for the call, and `_thread` knows nothing of it.
# start_native_thread(callable) takes the GIL (ctypes.PyDLL).
NATIVE_THREADS = r"""
#include <Python.h>
#include <pthread.h>

static void *run(void *callable) {
    PyGILState_STATE state = PyGILState_Ensure();
    Py_XDECREF(PyObject_CallNoArgs(static_cast<PyObject *>(callable)));
    PyGILState_Release(state);
    return nullptr;
}

extern "C" void start_native_thread(PyObject *callable) {
    Py_INCREF(callable);
    pthread_t thread;
    pthread_create(&thread, nullptr, run, callable);
    pthread_detach(thread);
}
"""


@functools.cache
def built(name, source, *flags):
    """`source` (C++) compiled with g++ and `flags` into a scratch folder's `name`."""
    folder = Path(tempfile.mkdtemp(prefix="afterlife-"))
    (folder / f"{name}.cpp").write_text(source)
    output = folder / name
    subprocess.run(["g++", "-O1", "-pthread", str(folder / f"{name}.cpp"), "-o", str(output), *flags], check=True)
    return output


def python_flags(link=False):
    """g++ flags for code that uses the interpreter's C API (and, to link a
    program, its library)."""
    flags = [f"-I{sysconfig.get_paths()['include']}"]
    if link:
        libdir = sysconfig.get_config_var("LIBDIR")
        flags += [f"-L{libdir}", f"-Wl,-rpath,{libdir}", f"-lpython{sysconfig.get_config_var('LDVERSION')}"]
    return tuple(flags)


def lingering_library():
    return built("liblingers.so", LINGERING_LIBRARY, "-shared", "-fPIC")


def native_threads_library():
    return built("libnative_threads.so", NATIVE_THREADS, "-shared", "-fPIC", *python_flags())


def embedding_host():
    return built("embedding_host", EMBEDDING_HOST, *python_flags(link=True))


def thread_finalizing_host():
    return built("thread_finalizing_host", THREAD_FINALIZING_HOST, *python_flags(link=True))


def main_exiting_host():
    return built("main_exiting_host", THREAD_FINALIZING_HOST, "-DEXIT_ON_MAIN", *python_flags(link=True))


def _environment(linger):
    env = dict(os.environ, AFTERLIFE_LINGER_MS=str(int(linger * 1000)))
    # The embedding host finds the package where this interpreter does.
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def run_lingering(code, linger=LINGER_SECONDS, timeout=60):
    """`code` in a python process that a library keeps in exit for `linger` s."""
    prelude = f"import ctypes\nctypes.CDLL({str(lingering_library())!r})\n"
    return subprocess.run([sys.executable, "-c", prelude + code], capture_output=True, text=True,
                          timeout=timeout, env=_environment(linger))


def run_embedded(code, linger=LINGER_SECONDS, timeout=60, host=embedding_host):
    """`code` in an embedding host that goes on for `linger` s once finalized
    (`host=thread_finalizing_host`: finalized on a thread other than the main
    one)."""
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as script:
        script.write(code)
    try:
        return subprocess.run([str(host()), script.name], capture_output=True, text=True,
                              timeout=timeout, env=_environment(linger))
    finally:
        os.unlink(script.name)
