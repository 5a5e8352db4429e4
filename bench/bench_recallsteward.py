"""A conversation through the session manager on an agent holding 10k memories.

Each message goes through auto_remember (which stores one memory per matching
fact category, rewriting the memory list and the activity log for each) and
search_memory (the store's keyword search over every memory, recorded in the
open session). Figure: ms per message over the whole conversation, beside a
replay of the same file loads and saves done with the host's json module for
its first 50 messages (ratio > 1: the manager does better). Then ms per call
of a filtered page of list_memories and of memory_summary over the same 10k
memories, beside the same load, sort, filter and slice with the host's json. The object store keeps nothing and the
vector store is off, so the figures are the manager's and the store's own.
"""

import os
import random
import shutil
import time

from benchlib import (MEMORY_WORDS as WORDS, NoHistory, best_times, dump_json, emit_ms, load_json, memory_records,
                      scratch_folder, skip)

try:
    from tarvoline_mcp.brisol import recallbank, recallsteward
except ImportError as exc:  # a module it needs is not built yet
    skip("recallsteward", exc)

AGENT = "bench-agent"
MEMORIES = int(os.environ.get("TV_BENCH_RECALLSTEWARD_MEMORIES", "10000"))
MESSAGES = int(os.environ.get("TV_BENCH_RECALLSTEWARD_MESSAGES", "1000"))
REPLAYED = 50
# Messages with one, two or no trigger phrase, and short chatter that stores nothing.
OPENINGS = ["I like", "I prefer", "We are working on", "The deadline for", "My name is Sam and I love", "ok", "thanks"]


def conversation(count):
    rng = random.Random(11)
    return [f"{rng.choice(OPENINGS)} {' '.join(rng.choices(WORDS, k=rng.randint(2, 8)))}" for _ in range(count)]


def newest_first(mem_path):
    return sorted(load_json(mem_path), key=lambda m: m.get("created_at", ""), reverse=True)


def views(steward, mem_path, label, sizes):
    """A filtered page and a summary of the whole memory list, ms per call."""
    steward.store._save_agent_data(AGENT, "memories", memory_records(MEMORIES, AGENT))

    def host_page():
        hits = [m for m in newest_first(mem_path) if "alice" in str(m.get("persons", [])).lower()]
        return hits[100:120], len(hits)

    def host_summary():
        groups = {}
        for m in newest_first(mem_path):
            groups.setdefault(m.get("topic", "general"), []).append(m)
        return [f"**{topic}**: {len(items)} memories" for topic, items in groups.items()]

    page = lambda: steward.list_memories(AGENT, limit=20, offset=100, filter_person="alice")  # noqa: E731
    summary = lambda: steward.memory_summary(AGENT, summary_length="brief")  # noqa: E731
    for name, figure, ours, host in (("list_memories_filtered_page_ms", "list_memories filtered page", page, host_page),
                                     ("memory_summary_ms", "memory_summary", summary, host_summary)):
        ours_s, host_s = best_times([ours, host], 5)
        emit_ms("recallsteward", name, f"{figure} ms per call ({label})", ours_s * 1000, host_s * 1000, **sizes)


def main():
    recallbank.MemoryDAG = NoHistory
    recallsteward.LocalRecallbank = lambda root: recallbank.LocalRecallbank(root, enable_vectors=False)
    folder = scratch_folder("bench-recallsteward-")
    try:
        steward = recallsteward.Recallsteward(os.path.join(folder, "root"))
        steward.store._save_agent_data(AGENT, "memories", memory_records(MEMORIES, AGENT))
        agent = steward.store._get_agent_path(AGENT)
        mem_path, log_path = str(agent / "memories.json"), str(agent / "logs.json")
        list_mb = os.path.getsize(mem_path) / 1e6
        label = f"{MEMORIES} memories, {list_mb:.0f} MB"
        sizes = {"memories": MEMORIES, "list_mb": round(list_mb, 1)}
        messages = conversation(MESSAGES)

        steward.session_start(AGENT)
        facts = []
        start = time.perf_counter()
        for message in messages:
            facts.append(steward.auto_remember(AGENT, message)["extracted_facts"])
            steward.search_memory(AGENT, message)
        ours = (time.perf_counter() - start) * 1000 / len(messages)

        # The host replay: a load and save of both lists per stored fact, a load per search,
        # over the first REPLAYED messages (the host takes far longer per message).
        steward.store._save_agent_data(AGENT, "memories", memory_records(MEMORIES, AGENT))
        replayed = list(zip(messages, facts))[:REPLAYED]
        start = time.perf_counter()
        for message, count in replayed:
            for _ in range(count):
                mems = load_json(mem_path)
                mems.append({"content": message})
                dump_json(mems, mem_path)
                logs = load_json(log_path)
                logs.append({"action": "create"})
                dump_json(logs, log_path)
            load_json(mem_path)
        host = (time.perf_counter() - start) * 1000 / len(replayed)
        emit_ms("recallsteward", "auto_remember_search_memory_ms_per_message",
                f"auto_remember + search_memory ms per message ({label}, "
                f"{sum(facts)} facts stored over {len(messages)} messages)", ours, host,
                facts=sum(facts), messages=len(messages), **sizes)
        views(steward, mem_path, label, sizes)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
