"""The memory folder view over one agent with 10k and 100k memories.

Figures, median ms per call, each beside the same call made over a Python
subclass of the store in the same run, which the view reads through its
Python methods (ratio > 1: reading our own store natively does better):
  - list_dir of a memory folder (the newest 100 of half the memories);
  - list_dir of "logs/activity" (three type words merged);
  - get_stats (ten folders, one read of each list);
  - read_file of a listed memory (the folder's records resolved by name).
One more figure puts read_file of a listed memory beside one counting pass
over the same folder's records (count_memories): a ratio that stays near
1 from 10k to 100k memories shows the name resolved in one pass.
"""

import shutil
import tempfile

from benchlib import emit_ms, env_sizes, median_ms, skip

try:
    from tarvoline_mcp.brisol import folderatlas, recallbank
except ImportError as exc:  # a module or the object store it needs is not built yet
    skip("folderatlas", exc)

AGENT = "bench-agent"
SIZES = env_sizes("TV_BENCH_FOLDERATLAS_SIZES", "10000,30000,100000")
CALLS = 7


class PythonStore(recallbank.LocalRecallbank):
    """The same store, read through its Python methods."""


def records(count):
    memories = [{"id": f"{i:08d}-0000-4000-8000-000000000000", "content": f"memory number {i}",
                 "memory_type": "episodic" if i % 2 else "semantic", "metadata": {"n": i},
                 "created_at": f"2024-01-01T00:{i // 60 % 60:02d}:{i % 60:02d}.{i:06d}"} for i in range(count)]
    logs = [{"id": f"{i:08d}-1111-4000-8000-000000000000", "log_type": ("mutation", "access")[i % 2],
             "action": "create", "details": {}, "created_at": f"2024-01-01T01:00:00.{i:06d}"} for i in range(1000)]
    return memories, logs


def main():
    for size in SIZES:
        root = tempfile.mkdtemp(prefix="tv-bench-folderatlas-")
        try:
            memories, logs = records(size)
            ours = recallbank.LocalRecallbank(root, enable_vectors=False)
            ours._save_agent_data(AGENT, "memories", memories)
            ours._save_agent_data(AGENT, "logs", logs)
            views = [folderatlas.LocalFolderatlas(ours),
                     folderatlas.LocalFolderatlas(PythonStore(root, enable_vectors=False))]
            listed = views[0].list_dir(AGENT, "context/episodic")[0]["path"]
            assert views[0].list_dir(AGENT, "logs/activity") == views[1].list_dir(AGENT, "logs/activity")
            calls = [
                ("list_dir_memory_folder_ms", "list_dir memory folder ms",
                 lambda v: v.list_dir(AGENT, "context/episodic")),
                ("list_dir_logs_activity_ms", "list_dir logs/activity ms",
                 lambda v: v.list_dir(AGENT, "logs/activity")),
                ("get_stats_ms", "get_stats ms", lambda v: v.get_stats(AGENT)),
                ("read_file_listed_memory_ms", "read_file listed memory ms", lambda v: v.read_file(AGENT, listed)),
            ]
            for name, figure, call in calls:
                value, baseline = (median_ms(lambda v=v: call(v), CALLS) for v in views)
                emit_ms("folderatlas", f"{name}@{size}", f"{figure} @{size}", value, baseline)
            value, baseline = (median_ms(call, CALLS) for call in (lambda: views[0].read_file(AGENT, listed),
                                                                   lambda: ours.count_memories(AGENT, "episodic")))
            emit_ms("folderatlas", f"read_file_vs_counting_pass_ms@{size}",
                    f"read_file listed memory vs one counting pass ms @{size}", value, baseline)
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
