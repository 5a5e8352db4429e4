"""A file system whose file times move once a second, and engine processes
that each keep one store open on it and take calls one at a time.

On such a file system another process's save that keeps a file's size can
leave its size, times and inode all as they were: the times stay in the
same second, and the rename hands back the inode number freed by the save
before. The folder comes from a loop-mounted ext4 image made with 128-byte
inodes (those hold whole seconds only); that needs root and a loop device,
and the tests that use it are skipped with the reason elsewhere."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

WORKER = pathlib.Path(__file__).with_name("coarse_clock_worker.py")
IMAGE_BYTES = 64 << 20


def _run(*command):
    """Runs a system command; the reason it failed, or None."""
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    except OSError as exc:
        return f"{command[0]}: {exc}"
    if done.returncode:
        return f"{' '.join(command)} failed: {(done.stderr or done.stdout).strip()}"
    return None


def _why_not_here():
    if os.geteuid() != 0:
        return "mounting an ext4 image with 1-second file times needs root"
    if not os.path.exists("/dev/loop-control") and not os.path.exists("/dev/loop0"):
        return "mounting an ext4 image with 1-second file times needs a loop device"
    for tool in ("mkfs.ext4", "mount", "umount"):
        if shutil.which(tool) is None:
            return f"mounting an ext4 image with 1-second file times needs {tool}"
    return None


def _whole_seconds(folder):
    probe = folder / "probe"
    probe.write_bytes(b"x")
    try:
        # Several tries: a write at an exact second boundary is whole anyway.
        for _ in range(3):
            os.utime(probe)
            st = os.stat(probe)
            if st.st_mtime_ns % 10**9 or st.st_ctime_ns % 10**9:
                return False
            time.sleep(0.013)
        return True
    finally:
        probe.unlink()


@pytest.fixture(scope="session")
def coarse_clock_folder(tmp_path_factory):
    """A folder on a loop-mounted ext4 whose file times are whole seconds;
    unmounted and removed at the end of the session."""
    reason = _why_not_here()
    if reason:
        pytest.skip(reason)
    base = tmp_path_factory.mktemp("coarse-clock")
    image, mount_point = base / "ext4.img", base / "mnt"
    mount_point.mkdir()
    with open(image, "wb") as f:
        f.truncate(IMAGE_BYTES)
    reason = _run("mkfs.ext4", "-q", "-F", "-I", "128", str(image))
    if not reason:
        reason = _run("mount", "-o", "loop", str(image), str(mount_point))
    if reason:
        image.unlink()
        pytest.skip(f"cannot mount an ext4 image with 1-second file times: {reason}")
    try:
        if not _whole_seconds(mount_point):
            pytest.skip("the mounted ext4 image keeps file times finer than a second")
        yield mount_point
    finally:
        if _run("umount", str(mount_point)):
            _run("umount", "-l", str(mount_point))
        image.unlink()


class EngineProcess:
    """A Python process that keeps one store of `kind` open on `root` (see
    coarse_clock_worker.py) and makes the calls it is given, one at a time."""

    def __init__(self, kind, root):
        # Working in the root's folder: a store that looks at a path it keeps finds nothing of the test's.
        self.proc = subprocess.Popen([sys.executable, str(WORKER), kind, str(root)], cwd=pathlib.Path(root).parent,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def call(self, method, *args, **kwargs):
        """The call's reply: {"result": ...} or {"error": "Type: text"}, and
        "logged", the lines it logged."""
        self.proc.stdin.write(json.dumps([method, args, kwargs]) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(timeout=10)
            raise RuntimeError(f"the engine process ended ({self.proc.returncode}): {self.proc.stderr.read()}")
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


@pytest.fixture
def engines():
    """engines(kind, root, count) starts `count` engine processes, each with
    its own store of `kind` on `root`; all are ended after the test."""
    started = []

    def start(kind, root, count=2):
        made = [EngineProcess(kind, root) for _ in range(count)]
        started.extend(made)
        return made

    yield start
    for engine in started:
        engine.close()
