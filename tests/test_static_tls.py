"""No library of the package needs static TLS. A library that does takes its
thread-local block from the small surplus the process keeps for libraries
loaded later (a few hundred bytes to a couple of kilobytes), which OpenMP
runtimes and numeric stacks draw on too; once they have used it, loading it
fails with "cannot allocate memory in static TLS block"."""

import subprocess
import sys
import textwrap

from test_module_guard import PACKAGE_DIR, SCRIPTS, native_modules

DF_STATIC_TLS_NAME = "STATIC_TLS"


def test_no_library_of_the_package_is_marked_static_tls():
    libraries = sorted(PACKAGE_DIR.rglob("*.so"))
    assert any(so.name.startswith("libtarvoline") for so in libraries)
    marked = []
    for so in libraries:
        dynamic = subprocess.run(["readelf", "-d", str(so)], capture_output=True, text=True, check=True).stdout
        if any(DF_STATIC_TLS_NAME in line for line in dynamic.splitlines() if "(FLAGS" in line):
            marked.append(so.name)
    assert marked == []


# A library whose initial-exec block takes `size` bytes of the surplus.
GREEDY = r"""
__thread char block[SIZE] __attribute__((tls_model("initial-exec")));
extern "C" char *touch() { return block; }
"""


def test_every_module_loads_once_other_libraries_took_the_surplus(tmp_path):
    libraries = {}
    for size in (4096, 2048, 1024, 512, 256, 128, 64, 32, 16):
        source = tmp_path / f"greedy{size}.cpp"
        source.write_text(GREEDY.replace("SIZE", str(size)))
        libraries[size] = str(tmp_path / f"libgreedy{size}.so")
        subprocess.run(["g++", "-O1", "-shared", "-fPIC", str(source), "-o", libraries[size]], check=True)
    # Loads the largest blocks that still fit, until less than 32 bytes are left.
    code = textwrap.dedent(f"""
        import ctypes, importlib
        taken = 0
        for size, path in {sorted(libraries.items(), reverse=True)!r}:
            try:
                ctypes.CDLL(path)
                taken += size
            except OSError as error:
                assert "static TLS" in str(error), error
        assert taken > 0
        for name in {[name for name in native_modules() if name.rsplit(".", 1)[1] not in SCRIPTS]!r}:
            importlib.import_module(name)
        print("loaded", taken)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("loaded")
