"""The memory retriever over 10k and 100k memories, with and without reflection.

Memories are sentences drawn from the words of the interpreter's standard
library docstrings, some naming persons and carrying recent or old creation
stamps. Queries mix plain keywords, persons and time phrases. The vector store
is the memory vector store of the package when it is built, otherwise a plain
word-overlap store; both the retriever and the baseline ask the same store.

Figures (median ms per query):
  - retrieve <n> ms: Blendfinder.retrieve, reflection off;
  - retrieve+reflection <n> ms: the same with two reflection rounds on;
  - retrieve+reflection <n> ms, reflecting queries: the same over queries
    whose time phrase leaves fewer hits than asked for, so the rounds run
    (up to seven searches of the same list per query);
  - retriever's own ms: the same over a store that answers at once with a
    fixed list of hits, so the figure is the retriever's own work (analysis,
    boost, time range, merging);
each beside the same retrieval flow written in plain Python over the same
store (ratio > 1: the retriever is faster).
"""

import datetime
import random
import re
import statistics
import tempfile
import time

from benchlib import emit_ms, skip, stdlib_sources

try:
    from tarvoline_mcp.brisol.blendfinder import Blendfinder, RetrievalConfig
except ImportError as exc:  # the module is not built yet
    skip("blendfinder", exc)

SIZES = (10_000, 100_000)
QUERIES = 40
PERSONS = ["Alice", "Bruno", "Chen", "Dana", "Emeka", "Farah"]


class OverlapStore:
    """Scores memories by the share of query words they hold (token sets kept per list)."""

    def __init__(self):
        self._tokens = {}

    def _token_sets(self, memories):
        key = id(memories)
        if key not in self._tokens:
            self._tokens[key] = [set(m["content"].lower().split()) for m in memories]
        return self._tokens[key]

    def hybrid_search(self, agent_id, query, memories, top_k=5, semantic_weight=0.6, keyword_weight=0.4,
                      threshold=0.0):
        words = set(query.lower().split())
        scored = []
        for record, tokens in zip(memories, self._token_sets(memories)):
            shared = len(words & tokens)
            if shared:
                scored.append((shared, record))
        scored.sort(key=lambda item: item[0], reverse=True)
        return [{**record, "hybrid_score": round(shared / len(words), 3)} for shared, record in scored[:top_k]]


class FixedStore:
    """Answers every search at once with copies of the same hits."""

    def __init__(self, hits):
        self.hits = hits

    def hybrid_search(self, agent_id, query, memories, top_k=5, **weights):
        return [dict(hit) for hit in self.hits[:top_k]]


def make_store(memories):
    try:
        from tarvoline_mcp.brisol.embedbank import LocalEmbedbank
    except ImportError:
        return "overlap", OverlapStore()
    store = LocalEmbedbank(root_path=tempfile.mkdtemp(prefix="bench-blendfinder-"))
    store.add_vectors_batch("bench", memories)
    return "embedbank", store


def vocabulary():
    sources, _ = stdlib_sources()
    words = set()
    for _, text in sources[:400]:
        words.update(w.lower() for w in re.findall(r"[A-Za-z]{4,12}", text))
    return sorted(words)


def make_memories(count, words, rng):
    now = datetime.datetime.now()
    memories = []
    for i in range(count):
        persons = rng.sample(PERSONS, rng.randint(0, 2))
        content = " ".join(rng.sample(words, 8) + persons)
        created = now - datetime.timedelta(days=rng.choice([0, 1, 3, 20, 90]), seconds=rng.randint(0, 80000))
        memories.append({"id": f"mem-{i}", "content": content, "persons": persons,
                         "created_at": created.isoformat()})
    return memories


def make_reflecting_queries(words, rng):
    return [f"{rng.choice(words)} {rng.choice(words)} yesterday" for _ in range(QUERIES)]


def make_queries(words, rng):
    shapes = ["{a} {b}", "what did {p} say about {a}", "{a} and {b} yesterday", "recent notes on {a}, {b}",
              "{p} {a} {b} {c} this week"]
    return [rng.choice(shapes).format(a=rng.choice(words), b=rng.choice(words), c=rng.choice(words),
                                      p=rng.choice(PERSONS)) for _ in range(QUERIES)]


# --- the baseline: the same flow in plain Python --------------------------------

STOPWORDS = set(Blendfinder(embedbank=OverlapStore())._get_stopwords())
PHRASES = [(r"\btoday\b", 0), (r"\byesterday\b", 1), (r"\blast\s+week\b", 7), (r"\blast\s+month\b", 30),
           (r"\bthis\s+week\b", 7), (r"\bthis\s+month\b", 30), (r"\brecent(ly)?\b", 7)]


def python_retrieve(store, config, agent_id, query, memories, top_k, reflect):
    lowered = query.lower()
    persons = [w for w in query.split() if w[0].isupper() and len(w) >= 2 and w.lower() not in STOPWORDS]
    keywords = [w for w in lowered.split() if w not in STOPWORDS and len(w) > 2]
    span = next((days for pattern, days in PHRASES if re.search(pattern, lowered, re.I)), None)
    complexity = min(len(query.split()) / 20, 0.3) + min(len(keywords) / 10, 0.2)
    complexity += min(len(persons) / 5, 0.2) if persons else 0
    complexity += 0.1 if span is not None else 0
    complexity += 0.1 if any(w in lowered for w in ("what", "when", "where", "why", "how", "who", "which")) else 0
    complexity += 0.1 if " and " in lowered or "," in query else 0
    depth = max(top_k, min(int(top_k * (1 + min(complexity, 1.0))), 3 * top_k))
    results = store.hybrid_search(agent_id=agent_id, query=query, memories=memories, top_k=depth,
                                  semantic_weight=config.semantic_weight, keyword_weight=config.keyword_weight)
    if persons or span is not None:
        wanted = [p.lower() for p in persons]
        boosted = []
        for r in results:
            named = {p.lower() for p in r.get("persons", [])}
            count = sum(1 for p in wanted if p in named)
            boosted.append({**r, "hybrid_score": r.get("hybrid_score", 0) + 0.2 * count} if count else r)
        if span is not None:
            end = datetime.datetime.now()
            first, last = (end - datetime.timedelta(days=span)).date(), end.date()
            inside = [r for r in boosted if first <= datetime.datetime.fromisoformat(r["created_at"]).date() <= last]
            boosted = inside or boosted
        results = sorted(boosted, key=lambda r: r.get("hybrid_score", 0), reverse=True)
    if reflect and len(results) < top_k:
        seen = {r["id"] for r in results}
        extra = [k for k in keywords[:3] if len(k) > 3] + ([f"{keywords[0]} {keywords[1]}"] if len(keywords) >= 2 else [])
        extra = (extra + persons[:2])[:3] if keywords else []
        for _ in range(config.max_reflection_rounds):
            if len(results) >= top_k or not extra:
                break
            for text in extra:
                for r in store.hybrid_search(agent_id=agent_id, query=text, memories=memories, top_k=top_k,
                                             semantic_weight=config.semantic_weight,
                                             keyword_weight=config.keyword_weight):
                    if r["id"] not in seen:
                        r["hybrid_score"] = r.get("hybrid_score", 0) * 0.9
                        results.append(r)
                        seen.add(r["id"])
            results.sort(key=lambda r: r.get("hybrid_score", 0), reverse=True)
    return results[:top_k]


def median_ms(ours, baseline, queries):
    """Median ms per query of each run; the two take turns on every query, so both see the same machine."""
    times = ([], [])
    for query in queries:
        for run, spent in zip((ours, baseline), times):
            start = time.perf_counter()
            run(query)
            spent.append((time.perf_counter() - start) * 1000)
    return statistics.median(times[0]), statistics.median(times[1])


def main():
    rng = random.Random(7)
    words = vocabulary()
    queries = make_queries(words, rng)
    reflecting = make_reflecting_queries(words, rng)

    def compare(retriever, store, config, top_k, reflect, queries):
        """Median ms of our retriever and of the Python replay over the same memories."""
        return median_ms(
            lambda q: retriever.retrieve("bench", q, memories, top_k=top_k),
            lambda q: python_retrieve(store, config, "bench", q, memories, top_k, reflect), queries)

    for size in SIZES:
        memories = make_memories(size, words, rng)
        store_name, store = make_store(memories)
        for reflect in (False, True):
            config = RetrievalConfig(enable_reflection=reflect)
            retriever = Blendfinder(embedbank=store, config=config)
            # A large depth so that reflection rounds run for most queries.
            top_k = 40 if reflect else 5
            ours, baseline = compare(retriever, store, config, top_k, reflect, queries)
            label, name = ("retrieve+reflection", "retrieve_reflection") if reflect else ("retrieve", "retrieve")
            emit_ms("blendfinder", f"{name}_ms@{size}", f"{label} {size // 1000}k ms ({store_name} store)",
                    ours, baseline, store=store_name)
            if reflect:
                ours, baseline = compare(retriever, store, config, top_k, reflect, reflecting)
                emit_ms("blendfinder", f"{name}_reflecting_queries_ms@{size}",
                        f"{label} {size // 1000}k ms, reflecting queries ({store_name} store)", ours, baseline,
                        store=store_name)

    # Enough hits that reflection merges new ones, with persons and time stamps to boost and filter.
    fixed = FixedStore([{**m, "hybrid_score": round(1 - i / 100, 3)} for i, m in enumerate(memories[:60])])
    for reflect in (False, True):
        config = RetrievalConfig(enable_reflection=reflect)
        retriever = Blendfinder(embedbank=fixed, config=config)
        top_k = 40 if reflect else 5
        ours, baseline = compare(retriever, fixed, config, top_k, reflect, queries * 20)
        label, name = (("retriever's own ms, reflection", "retriever_own_reflection_ms") if reflect
                       else ("retriever's own ms", "retriever_own_ms"))
        emit_ms("blendfinder", name, label, ours, baseline)


if __name__ == "__main__":
    main()
