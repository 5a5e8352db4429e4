"""50 memories through the session manager's add_memory into an agent of 10k memories.

Figure: ms per list of 50, beside one import_memories of the same 50 records in the
same run (target: at most 3x the import, a ratio of at least 0.333). Our own store adds
the list with one write of each file (memories, vectors, activity log); the second
figure is the same list through a store that gets one add_memory call per input (a
subclass of ours, which is how every list was stored before), each input rewriting the
three files. Both with the agent's memories without vectors (as an import leaves them)
and with a vector stored for each of them, where the one vectors write of the list
copies the whole file. Vectors come from the local embedding client; the object store
is ours (staging stays in memory).
"""

import os
import shutil

from benchlib import best_times, emit_ms, memory_records, scratch_folder, skip

try:
    from tarvoline_mcp.brisol import embedbank, recallbank, recallsteward
except ImportError as exc:  # a module it needs is not built yet
    skip("recallsteward_batch", exc)

MEMORIES = int(os.environ.get("TV_BENCH_RECALLSTEWARD_MEMORIES", "10000"))
LIST = 50
ROUNDS = 5


class OneAtATime(recallbank.LocalRecallbank):
    """Our store behind a subclass: the manager calls its add_memory once per input."""


def inputs(round_no):
    return [{"lossless_restatement": f"round {round_no} fact {i}: deploy the staging server on friday",
             "topic": "release", "keywords": ["deploy", "staging"]} for i in range(LIST)]


def measure(root, agent, vectors_stored):
    ours = recallsteward.Recallsteward(root)
    single = recallsteward.Recallsteward(root)
    single.store = OneAtATime(root)
    records = memory_records(MEMORIES, agent)
    ours.store._save_agent_data(agent, "memories", records)
    if vectors_stored:
        ours.store.embedbank.add_vectors_batch(agent, records)
    rounds = iter(range(10 ** 6))

    def through(manager):
        return lambda: manager.add_memory(agent, inputs(next(rounds)))

    def imported():
        given = inputs(next(rounds))
        memories = [{"content": m["lossless_restatement"], "lossless_restatement": m["lossless_restatement"],
                     "memory_type": "semantic", "topic": m["topic"], "keywords": m["keywords"]} for m in given]
        ours.import_memories(agent, {"memories": memories})

    ours.add_memory(agent, inputs(next(rounds)))  # the vector store and embedding client are built once
    batch_s, single_s, import_s = best_times([through(ours), through(single), imported], ROUNDS)
    label = f"into an agent of {MEMORIES} memories, {'a vector stored for each' if vectors_stored else 'no vectors'}"
    case = "vectors" if vectors_stored else "no_vectors"
    emit_ms("recallsteward_batch", f"add_memory_list_ms@{case}",
            f"add_memory of {LIST} through our store ms, vs one import_memories ({label}; target ratio >= 0.333)",
            batch_s * 1000, import_s * 1000)
    emit_ms("recallsteward_batch", f"add_memory_one_call_per_input_ms@{case}",
            f"add_memory of {LIST}, one store call per input ms, vs one import_memories ({label})",
            single_s * 1000, import_s * 1000)


def main():
    folder = scratch_folder("bench-recallsteward-batch-")
    try:
        for vectors_stored in (False, True):
            embedbank.reset_embedbank()  # the process-wide vector store, on this run's root
            measure(os.path.join(folder, f"root-{int(vectors_stored)}"), "bench-agent", vectors_stored)
    finally:
        embedbank.reset_embedbank()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
