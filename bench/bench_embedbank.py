"""The memory vector store with 10k and 100k memories of one agent
(TV_BENCH_EMBEDBANK_SIZES, default "10000,100000").

Figures, each beside a replay in the same run of the same file work and
scoring loop in plain Python with the host's json module (ratio = how many
times better the store does):
  - add memories/s: add_vectors_batch in ten batches (every batch rewrites
    the agent's whole vectors file, so the late batches cost the most);
  - semantic / keyword / hybrid ms: median time of one search over all the
    memories (top_k 5).
The replays that rewrite the file or score every memory in Python are timed
at sampled points (batches) or on fewer queries, since at 100k memories each
takes seconds.
"""

import builtins
import json
import os
import random
import shutil
import statistics
import time

from benchlib import emit, emit_ms, env_sizes, scratch_folder, skip

try:
    from tarvoline_mcp.brisol import embedbank, embedding
except ImportError as exc:  # the module is not built yet
    skip("embedbank", exc)

AGENT = "bench-agent"
BATCHES = 10
REPLAY_BATCHES = (0, 4, 9)
QUERIES = 15
REPLAY_QUERIES = 3

STOPWORDS = {
    "a", "an", "the", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had", "do", "does", "did",
    "will", "would", "could", "should", "may", "might", "must", "shall", "can", "need", "to", "of", "in", "for",
    "on", "with", "at", "by", "from", "as", "into", "through", "during", "before", "after", "and", "but", "if",
    "or", "because", "until", "while", "about", "against", "up", "down", "out", "off", "over", "under", "i", "me",
    "my", "we", "our", "you", "your", "he", "him", "his", "she", "her", "it", "its", "they", "them", "their",
    "what", "which", "who", "whom", "this", "that", "these", "those", "am", "how", "when", "where", "why", "all",
    "each", "few", "more", "most", "other", "some", "such", "no", "nor", "not", "only", "own", "same", "so",
    "than", "too", "very", "just", "user", "agent", "memory", "loves", "like", "likes",
}


def vocabulary():
    """Words of the interpreter's own built-in docstrings: real English, the same on every run."""
    words = set()
    for name in dir(builtins):
        for word in (getattr(builtins, name).__doc__ or "").split():
            word = word.strip(".,:;()[]'\"`").lower()
            if word.isalpha() and len(word) > 2:
                words.add(word)
    return sorted(words)


def make_memories(n, words, rng):
    people = ["Alice", "Bob", "Carol", "Dmitri", "Esther", "Farid", "Grace", "Hiro"]
    topics = ["work", "family", "travel", "health", "code", "music", "food", "finance"]
    out = []
    for i in range(n):
        text = " ".join(rng.choice(words) for _ in range(rng.randint(8, 16)))
        out.append({
            "id": f"mem-{i:06d}-{rng.getrandbits(32):08x}",
            "content": text,
            "lossless_restatement": text.capitalize() + ".",
            "memory_type": "episodic",
            "keywords": rng.sample(words, 3),
            "persons": rng.sample(people, rng.randint(0, 2)),
            "topic": rng.choice(topics),
            "importance": round(rng.random(), 2),
            "agent_id": AGENT,
        })
    return out


def make_queries(words, rng, count):
    return [" ".join(rng.choice(words) for _ in range(rng.randint(2, 4))) for _ in range(count)]


# --- Replays in plain Python ---------------------------------------------------


def memory_text(m):
    return m.get("lossless_restatement") or m.get("content", "")


def replay_batch(client, cache, entries, path):
    """One batch as plain Python does it: the held vectors as lists, the new ones embedded, the whole file dumped."""
    vectors = {k: list(v) for k, v in cache.items()}
    for m in entries:
        mid = m.get("id")
        if not mid or mid in vectors:
            continue
        text = memory_text(m)
        if text:
            vectors[mid] = client.embed(text)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(vectors, f)
    return vectors


def replay_keyword(query, memories, top_k=5):
    words = [w for w in query.lower().split() if len(w) > 2 and w not in STOPWORDS]
    if not words:
        words = [w for w in query.lower().split() if len(w) > 2]
    if not words:
        return []
    phrase = " ".join(words)
    results = []
    for m in memories:
        text = memory_text(m).lower()
        keywords = [k.lower() for k in m.get("keywords", [])]
        persons = [p.lower() for p in m.get("persons", [])]
        topic = m.get("topic", "").lower()
        score, matched = 0.0, 0
        if len(words) >= 2 and phrase in text:
            score += 2.0
        for w in words:
            if w in text:
                score += 0.3 + 0.05 * len(w)
                matched += 1
            if any(w in k or k in w for k in keywords):
                score += 0.6
            if w in topic:
                score += 0.4
            if any(w in p for p in persons):
                score += 0.5
        score *= 0.5 + matched / len(words)
        score *= 1 + m.get("importance", 0.5)
        if score > 0.3 and matched > 0:
            results.append({**m, "keyword_score": round(score, 3)})
    results.sort(key=lambda r: r["keyword_score"], reverse=True)
    return results[:top_k]


def replay_semantic(client, cache, query, memories, top_k=5):
    query_vector = client.embed(query)
    stored = {k: list(v) for k, v in cache.items()}
    results = []
    for m in memories:
        mid = m.get("id")
        if not mid or mid not in stored:
            continue
        score = client.cosine_similarity(query_vector, embedding.create_vector(stored[mid]))
        if score >= 0.0:
            results.append({**m, "semantic_score": float(score)})
    results.sort(key=lambda r: r["semantic_score"], reverse=True)
    return results[:top_k]


def replay_hybrid(client, cache, query, memories, top_k=5):
    k = min(top_k * 3, len(memories))
    semantic = replay_semantic(client, cache, query, memories, k)
    keyword = replay_keyword(query, memories, k)
    table = {}
    best = max((r["semantic_score"] for r in semantic), default=0) or 1.0
    for r in semantic:
        table[r["id"]] = [r, r["semantic_score"] / best, 0.0]
    best = max((r["keyword_score"] for r in keyword), default=0) or 1.0
    for r in keyword:
        if r["id"] in table:
            table[r["id"]][2] = r["keyword_score"] / best
        else:
            table[r["id"]] = [r, 0.0, r["keyword_score"] / best]
    hits = [{**e, "hybrid_score": round(0.6 * s + 0.4 * w, 3), "semantic_score": round(s, 3),
             "keyword_score": round(w, 3)} for e, s, w in table.values()]
    hits.sort(key=lambda r: r["hybrid_score"], reverse=True)
    return hits[:top_k]


# --- Runs ----------------------------------------------------------------------------


def median_ms(run, queries):
    times = []
    for q in queries:
        start = time.perf_counter()
        run(q)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def bench_size(n, words, folder):
    rng = random.Random(n)
    memories = make_memories(n, words, rng)
    queries = make_queries(words, rng, QUERIES)
    client = embedding.RemoteEmbeddingClient()
    bank = embedbank.LocalEmbedbank(root_path=os.path.join(folder, f"store-{n}"), embedding_client=client)
    size = n // BATCHES
    batches = [memories[i * size:(i + 1) * size] for i in range(BATCHES)]

    start = time.perf_counter()
    for batch in batches:
        bank.add_vectors_batch(AGENT, batch)
    ours = n / (time.perf_counter() - start)

    # The replay at sampled batches, each with the file as long as it is then.
    one_vector = client.embed("a held vector")
    path = os.path.join(folder, "replay.json")
    replay_seconds = 0.0
    for b in REPLAY_BATCHES:
        cache = {m["id"]: one_vector for m in memories[:b * size]}
        start = time.perf_counter()
        replay_batch(client, cache, batches[b], path)
        replay_seconds += time.perf_counter() - start
    baseline = n / (replay_seconds / len(REPLAY_BATCHES) * BATCHES)
    emit("embedbank", f"add_memories_per_s@{n}", f"add memories/s at {n}", ours, baseline, better="higher", digits=0)
    os.remove(path)

    cache = bank._load_vectors(AGENT)
    checks = queries[:REPLAY_QUERIES]
    for name, ours_run, replay_run in (
        ("semantic", lambda q: bank.semantic_search(AGENT, q, memories),
         lambda q: replay_semantic(client, cache, q, memories)),
        ("keyword", lambda q: bank.keyword_search(q, memories), lambda q: replay_keyword(q, memories)),
        ("hybrid", lambda q: bank.hybrid_search(AGENT, q, memories),
         lambda q: replay_hybrid(client, cache, q, memories)),
    ):
        for q in checks:  # same hits as the replay, so the figures compare like with like
            assert [h["id"] for h in ours_run(q)] == [h["id"] for h in replay_run(q)], (name, q)
        emit_ms("embedbank", f"{name}_search_ms@{n}", f"{name} ms at {n}", median_ms(ours_run, queries),
                median_ms(replay_run, checks))


def main():
    sizes = env_sizes("TV_BENCH_EMBEDBANK_SIZES")
    words = vocabulary()
    folder = scratch_folder("bench-embedbank-")
    try:
        for n in sizes:
            bench_size(n, words, folder)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
