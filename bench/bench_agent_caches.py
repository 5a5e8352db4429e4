"""A long-running process that meets many agents (TV_BENCH_AGENTS, default
2000), each with one vector or one memory, as a server sees them over days.

Figures:
  - <store> bytes per agent: native heap the process keeps per agent met
    once its caches are full (the heap after every agent, less the heap
    after the first WARM agents, over the agents met in between), for the
    memory vector store, the code vector store and the memory store;
    baseline 1024 bytes, the most a process may keep per agent
    (ratio > 1: under it). The memory store's figure includes its history's
    staged entry of each agent, kept until the agent's next commit;
  - search ms for the agents in use: median time (the best of ROUNDS) of a
    semantic search over one of IN_USE agents with VECTORS vectors each, once
    the process has met the others, one of the agents in use searched after
    each; baseline the same search before any other agent was met (ratio
    about 1: unchanged).
The heap is glibc's count of bytes in use (mallinfo2), where the engine's
caches live.
"""

import ctypes
import os
import statistics
import tempfile
import time

from benchlib import emit, emit_ms, skip

try:
    from tarvoline_mcp.brisol import embedbank, recallbank
    from tarvoline_mcp.brisol_coding import sourceembedbank
except ImportError as exc:  # the modules are not built yet
    skip("agent_caches", exc)

AGENTS = int(os.environ.get("TV_BENCH_AGENTS", "2000"))
WARM = 200
IN_USE = 8
VECTORS = 300
QUERIES = 40
ROUNDS = 5
LIMIT = 1024


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


LIBC = ctypes.CDLL(None)
LIBC.mallinfo2.restype = MallInfo2


def heap_bytes():
    info = LIBC.mallinfo2()
    return info.uordblks + info.hblkhd


def bytes_per_agent(meet):
    """Heap kept per agent met after the first WARM, `meet(i)` meeting agent i."""
    for i in range(WARM):
        meet(i)
    start = heap_bytes()
    for i in range(WARM, AGENTS):
        meet(i)
    return (heap_bytes() - start) / (AGENTS - WARM)


def memory_vectors(root):
    bank = embedbank.LocalEmbedbank(root_path=os.path.join(root, "vectors"))
    return lambda i: bank.add_vector(f"agent-{i}", "m1", "we deploy the staging server every friday")


def code_vectors(root):
    bank = sourceembedbank.Sourceembedbank(root_path=os.path.join(root, "code"))
    return lambda i: bank.add_vector(f"agent-{i}", "h1", "def handle(request): return save(request)")


def memory_store(root):
    store = recallbank.LocalRecallbank(os.path.join(root, "data"), enable_vectors=False)
    return lambda i: store.add_memory(f"agent-{i}", "we deploy the staging server every friday")


def search_ms(bank, records):
    """The best of ROUNDS medians (the machine is shared)."""
    medians = []
    for _ in range(ROUNDS):
        times = []
        for q in range(QUERIES):
            start = time.perf_counter()
            bank.semantic_search(f"user-{q % IN_USE}", "staging server deploy", records, top_k=5)
            times.append(time.perf_counter() - start)
        medians.append(statistics.median(times) * 1000)
    return min(medians)


def main():
    with tempfile.TemporaryDirectory() as root:
        for name, make in (("memory vectors", memory_vectors), ("code vectors", code_vectors),
                           ("memory store", memory_store)):
            kept = bytes_per_agent(make(root))
            emit("agent_caches", name.replace(" ", "_") + "_bytes_per_agent",
                 f"{name} bytes per agent ({AGENTS} agents)", max(kept, 1), LIMIT, better="lower", digits=0,
                 agents=AGENTS)

        bank = embedbank.LocalEmbedbank(root_path=os.path.join(root, "search"))
        records = [{"id": f"m{j}", "content": f"memory {j} about the staging server and deploy day {j % 7}"}
                   for j in range(VECTORS)]
        for a in range(IN_USE):
            bank.add_vectors_batch(f"user-{a}", records)
        search_ms(bank, records)
        before = search_ms(bank, records)
        for i in range(AGENTS):
            bank.add_vector(f"agent-{i}", "m1", "we deploy the staging server every friday")
            bank.semantic_search(f"user-{i % IN_USE}", "staging server deploy", records, top_k=5)
        emit_ms("agent_caches", "search_ms_agents_in_use", f"search ms for the agents in use, {AGENTS} met",
                search_ms(bank, records), before, agents=AGENTS)


if __name__ == "__main__":
    main()
