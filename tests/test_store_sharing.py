"""Several store objects and processes on one root, killed writers and
planted links: what the shared store layer guarantees to every store."""

import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from sourcevault_support import AGENT, agent_file, assert_file_matches_store, chunk, sv
from tarvoline_mcp.brisol_coding.sourceembedbank import Sourceembedbank


def run_workers(script, *args_per_worker, timeout=120):
    """Starts one Python process per argument list, all at once, and waits."""
    procs = [
        subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), *map(str, args)], stderr=subprocess.PIPE)
        for args in args_per_worker
    ]
    for p in procs:
        _, err = p.communicate(timeout=timeout)
        assert p.returncode == 0, err.decode()


def paths_in_index(store):
    return {path for paths in store._global_index.values() for path in paths}


def test_objects_on_one_root_in_threads_lose_nothing(tmp_path):
    root = str(tmp_path / "cache")
    sv.CodingContextStore(root)

    def work(worker):
        own = sv.CodingContextStore(root)  # each thread its own object
        for i in range(25):
            own.store_file_chunks(AGENT, f"w{worker}/f{i}.py", [chunk(f"n{worker}_{i}")])

    threads = [threading.Thread(target=work, args=(w,)) for w in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check = sv.CodingContextStore(root)
    records = assert_file_matches_store(check, AGENT)
    expected = {f"w{w}/f{i}.py" for w in range(8) for i in range(25)}
    assert sorted(r["file_path"] for r in records) == sorted(expected)
    assert paths_in_index(check) == expected


WRITER = """
    import sys
    from tarvoline_mcp.brisol_coding import sourcevault as sv
    root, worker, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    store = sv.CodingContextStore(root)
    record = {"hash_id": "h", "content": "line:1 x", "type": "function", "name": "n",
              "start_line": 1, "end_line": 1, "language": "python", "token_count": 1}
    for i in range(count):
        store.store_file_chunks("agent-1", f"p{worker}/f{i}.py", [dict(record, name=f"n{worker}_{i}")])
"""

READER = """
    import sys
    from tarvoline_mcp.brisol_coding import sourcevault as sv
    root, rounds = sys.argv[1], int(sys.argv[2])
    store = sv.CodingContextStore(root)
    for r in range(rounds):
        store.retrieve_file_context("agent-1", "seed.py")
        store.retrieve_file_context("agent-1", f"p0/f{r % 20}.py")
"""


def test_processes_on_one_root_lose_nothing(tmp_path):
    root = str(tmp_path / "cache")
    seed = sv.CodingContextStore(root)
    seed.store_file_chunks(AGENT, "seed.py", [chunk("seed")])
    count = 20
    workers = [(root, w, count) for w in range(4)]
    procs = [
        subprocess.Popen([sys.executable, "-c", textwrap.dedent(READER), root, "60"], stderr=subprocess.PIPE)
    ]
    run_workers(WRITER, *workers)
    _, err = procs[0].communicate(timeout=120)
    assert procs[0].returncode == 0, err.decode()

    records = assert_file_matches_store(seed, AGENT)
    expected = {f"p{w}/f{i}.py" for w in range(4) for i in range(count)} | {"seed.py"}
    assert sorted(r["file_path"] for r in records) == sorted(expected)
    assert paths_in_index(seed) == expected
    (seeded,) = [r for r in records if r["file_path"] == "seed.py"]
    assert seeded["access_count"] == 61  # the reader's every access counted


VECTOR_WRITER = """
    import sys
    from tarvoline_mcp.brisol_coding.sourceembedbank import Sourceembedbank
    root, worker = sys.argv[1], sys.argv[2]
    bank = Sourceembedbank(root_path=root)
    for i in range(30):
        bank.add_vector_raw("a", f"w{worker}_{i}", [float(i)])
"""


def test_vector_store_processes_lose_nothing(root):
    run_workers(VECTOR_WRITER, *[(root, w) for w in range(4)])
    bank = Sourceembedbank(root_path=str(root))
    stored = json.loads((root / "agents" / "a" / "vectors.json").read_text())
    assert stored == bank._load_vectors("a")
    assert sorted(stored) == sorted(f"w{w}_{i}" for w in range(4) for i in range(30))


@pytest.mark.parametrize("planted", ["agent folder", "store file"])
def test_planted_links_are_refused_and_nothing_is_written_through_them(tmp_path, planted):
    store = sv.CodingContextStore(str(tmp_path / "cache"))
    outside = tmp_path / "outside"
    outside.mkdir()
    folder = store._get_agent_path(AGENT)
    if planted == "agent folder":
        os.symlink(outside, folder)
        link = folder
    else:
        store._ensure_agent(AGENT)
        link = agent_file(store, AGENT, "file_contexts")
        link.unlink()
        (outside / "file_contexts.json").write_text("[]")
        os.symlink(outside / "file_contexts.json", link)
    message = f"[Errno 40] Symbolic link in a store is not followed: '{link}'"
    with pytest.raises(OSError) as e:
        store.store_file_chunks(AGENT, "a.py", [chunk()])
    assert str(e.value) == message
    with pytest.raises(OSError, match="Symbolic link in a store"):
        store.retrieve_file_context(AGENT, "a.py")
    assert sorted(os.listdir(outside)) == ([] if planted == "agent folder" else ["file_contexts.json"])
    if planted == "store file":
        assert (outside / "file_contexts.json").read_text() == "[]"


def test_vector_store_refuses_a_linked_agent_folder(root, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (root / "agents").mkdir(parents=True)
    os.symlink(outside, root / "agents" / "a")
    bank = Sourceembedbank(root_path=str(root))
    with pytest.raises(OSError, match="Symbolic link in a store is not followed"):
        bank.add_vector_raw("a", "h", [1.0])
    with pytest.raises(OSError, match="Symbolic link in a store is not followed"):
        bank.get_vector("a", "h")
    assert os.listdir(outside) == []


def dead_pid():
    p = subprocess.Popen([sys.executable, "-c", "pass"])
    p.wait()
    return p.pid


def test_temporary_files_of_a_killed_writer_are_removed(tmp_path):
    store = sv.CodingContextStore(str(tmp_path / "cache"))
    store._ensure_agent(AGENT)
    folder = store._get_agent_path(AGENT)
    left = folder / f".file_contexts.json.{dead_pid()}.3.tmp"
    left.write_text("[{\"half")
    # A live writer holds its temporary file locked while it writes.
    live = folder / f".file_contexts.json.{os.getpid()}.99999.tmp"
    live.write_text("[")
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import fcntl, sys; f = open(sys.argv[1]); fcntl.flock(f, fcntl.LOCK_EX); print(flush=True); sys.stdin.read()",
         str(live)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    holder.stdout.readline()
    try:
        store.store_file_chunks(AGENT, "a.py", [chunk()])
    finally:
        holder.communicate(b"")
    assert not left.exists()
    assert live.exists()
    assert [r["file_path"] for r in assert_file_matches_store(store, AGENT)] == ["a.py"]


HASH_BIG = """
    import sys
    from tarvoline_mcp.brisol_coding import sourcevault as sv
    root, path = sys.argv[1], sys.argv[2]
    store = sv.CodingContextStore(root)
    store.store_file_chunks("agent-1", path, [])
    (record,) = store._load_agent_data("agent-1", "file_contexts")
    # The peak of this process image (ru_maxrss would keep the forking parent's).
    with open("/proc/self/status") as status:
        peak = next(line.split()[1] for line in status if line.startswith("VmHWM:"))
    print(record["content_hash"], peak)
"""
# hashlib.sha256(bytes(3 << 30)).hexdigest()
ZEROS_3GIB_SHA256 = "305b66a59d15b252092fbda9d09711230c429f351897cbd430e7b55a35fd3b97"


def test_freshness_hash_of_a_huge_file_stays_in_bounded_memory(tmp_path):
    big = tmp_path / "big.py"
    with open(big, "wb") as f:
        f.truncate(3 << 30)  # 3 GiB, sparse
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(HASH_BIG), str(tmp_path / "cache"), str(big)],
        capture_output=True, timeout=300, check=True)
    digest, peak_kib = out.stdout.split()
    assert digest.decode() == ZEROS_3GIB_SHA256
    assert int(peak_kib) < 200 * 1024, f"peak resident memory {peak_kib} KiB"


# Six threads make a memory store each on one new root at once, round after
# round; the first store's lock is then held while the others are used.
# "count" prints the rounds where another store had a lock of its own (it
# cannot take the lock beside the holder: the file lock is held), "nested"
# calls each other store from the holding thread, which waits for ever on
# the file lock if its store has a second lock. With "link", every other
# thread names the root through a link made before it; such a store cannot
# make the root (the host's makedirs refuses a dangling link) and is made
# again until another thread has made it.
MADE_AT_ONCE = """
    import os
    import sys
    import threading
    from tarvoline_mcp.brisol.recallbank import LocalRecallbank
    base, rounds, check, spelling = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    second_locks = 0
    for r in range(rounds):
        names = [f"{base}/r{r}"] * 6
        if spelling == "link":
            os.symlink(f"r{r}", f"{base}/link{r}")
            names[1::2] = [f"{base}/link{r}"] * 3
        start = threading.Barrier(6)
        banks = []
        def make(name):
            start.wait()
            while True:
                try:
                    banks.append(LocalRecallbank(name, enable_vectors=False))
                    return
                except FileExistsError:
                    if spelling != "link":
                        raise
        threads = [threading.Thread(target=make, args=(name,)) for name in names]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        first, *others = banks
        with first._lock:
            for other in others:
                if check == "nested":
                    other.add_memory("a", f"nested {r}")
                elif other._lock.acquire(False):
                    other._lock.release()
                else:
                    second_locks += 1
                    break
    print(second_locks)
"""


@pytest.mark.parametrize("spelling", ["path", "link"])
@pytest.mark.parametrize("check", ["count", "nested"])
def test_stores_made_at_once_on_a_new_root_share_one_lock(tmp_path, check, spelling):
    rounds = 150
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(MADE_AT_ONCE), str(tmp_path), str(rounds), check,
                          spelling], capture_output=True, timeout=120)
    assert out.returncode == 0, out.stderr.decode()
    second_locks = int(out.stdout)
    assert second_locks == 0, f"{second_locks} of {rounds} rounds gave a store a second lock"


# A store made through a link to its root, the root deleted, and a store made
# on the root's own path, which makes it again: one lock for both, so a write
# through one while the other holds the lock answers. With two locks it waits
# for ever on the holder's file lock: the timeout turns that into a failure.
TARGET_MADE_AGAIN = """
    import os
    import shutil
    import sys
    kind, base, holder = sys.argv[1:]
    if kind == "recallbank":
        from tarvoline_mcp.brisol.recallbank import LocalRecallbank
        make = lambda root: LocalRecallbank(root, enable_vectors=False)
        write = lambda store: store.add_memory("a", "nested")
    else:
        from tarvoline_mcp.brisol_coding import sourcevault as sv
        make = sv.CodingContextStore
        record = {"hash_id": "h", "content": "line:1 x", "type": "function", "name": "n",
                  "start_line": 1, "end_line": 1, "language": "python", "token_count": 1}
        write = lambda store: store.store_file_chunks("agent-1", "f.py", [record])
    os.mkdir(f"{base}/data")
    os.symlink("data", f"{base}/link")
    through_link = make(f"{base}/link")
    shutil.rmtree(f"{base}/data")
    on_path = make(f"{base}/data")
    first, second = (through_link, on_path) if holder == "link" else (on_path, through_link)
    with first._lock:
        write(second)
    print("answered")
"""


@pytest.mark.parametrize("holder", ["link", "path"])
@pytest.mark.parametrize("kind", ["recallbank", "sourcevault"])
def test_a_store_through_a_link_and_one_on_its_target_made_again_share_one_lock(tmp_path, kind, holder):
    try:
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(TARGET_MADE_AGAIN), kind, str(tmp_path), holder],
                             capture_output=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the nested write waited on a second lock of the same root")
    assert out.returncode == 0, out.stderr.decode()
    assert out.stdout.decode().split() == ["answered"]
