"""A plain vector store for the retriever's tests: word-overlap scores, every
call recorded, and answers that a test can fix per query."""

import copy


def memory(memory_id, content, **fields):
    """A memory record with an id and a content text."""
    return {"id": memory_id, "content": content, **fields}


class StandInStore:
    """Answers `hybrid_search` with the memories whose content shares words with
    the query (score: shared words / query words, rounded to 3), best first,
    stable, at most `top_k`; each hit a new dict. `answers` maps a query to a
    fixed list of hits (deep-copied on every call, as a store hands out copies)."""

    def __init__(self, answers=None):
        self.answers = answers or {}
        self.calls = []

    def hybrid_search(self, agent_id, query, memories, top_k=5, semantic_weight=0.6,
                      keyword_weight=0.4, threshold=0.0):
        self.calls.append(("hybrid_search", dict(agent_id=agent_id, query=query, memories=memories,
                                                 top_k=top_k, semantic_weight=semantic_weight,
                                                 keyword_weight=keyword_weight)))
        if query in self.answers:
            return copy.deepcopy(self.answers[query])[:top_k]
        words = set(query.lower().split())
        hits = []
        for record in memories:
            shared = len(words & set(record.get("content", "").lower().split()))
            if shared:
                hits.append({**record, "hybrid_score": round(shared / len(words), 3)})
        hits.sort(key=lambda hit: hit["hybrid_score"], reverse=True)
        return hits[:top_k]

    def semantic_search(self, agent_id, query, memories, top_k=5, threshold=0.0):
        self.calls.append(("semantic_search", dict(agent_id=agent_id, query=query, memories=memories, top_k=top_k)))
        return [{**record, "semantic_score": 1.0} for record in memories[:top_k]]

    def keyword_search(self, query, memories, top_k=5):
        self.calls.append(("keyword_search", dict(query=query, memories=memories, top_k=top_k)))
        return [{**record, "keyword_score": 1.0} for record in memories[:top_k]]

    def queries(self):
        """The queries of the hybrid searches made so far, in order."""
        return [kwargs["query"] for name, kwargs in self.calls if name == "hybrid_search"]
