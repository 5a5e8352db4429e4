"""Stand-ins for the memory store's outside components, for the tests.

`RecordingDAG` behaves as the object store does for the memory store: per
agent staging, commits that empty it, a log newest first, and a ValueError
for a commit with nothing staged. The vector store and retriever stand-ins
record their calls.
"""

import hashlib
import json
import types


class RecordingDAG:
    """An in-memory object store that records every call."""

    def __init__(self, path):
        self.path = path
        self.calls = []
        self.agent = None
        self.staged = {}
        self.commits = {}

    def set_agent(self, agent_id):
        self.calls.append(("set_agent", agent_id))
        self.agent = agent_id

    def add(self, **kwargs):
        self.calls.append(("add", kwargs))
        self.staged.setdefault(self.agent, []).append(kwargs)

    @property
    def index(self):
        return self.staged.get(self.agent, [])

    def commit(self, message):
        self.calls.append(("commit", message))
        entries = self.staged.pop(self.agent, [])
        if not entries:
            raise ValueError("Nothing to commit")
        sha = hashlib.sha256(json.dumps([message, repr(entries)]).encode()).hexdigest()
        self.commits.setdefault(self.agent, []).insert(0, {"sha": sha, "message": message})
        return sha

    def log(self, limit=10):
        self.calls.append(("log", limit))
        return self.commits.get(self.agent, [])[:limit]

    def checkout(self, sha):
        self.calls.append(("checkout", sha))
        for commit in self.commits.get(self.agent, []):
            if commit["sha"] == sha:
                return dict(commit)
        return None


class VectorStore:
    """A memory vector store stand-in: vectors are the texts themselves."""

    def __init__(self, root_path):
        self.root_path = root_path
        self.vectors = {}
        self.calls = []
        self.fail = None  # an exception that every search raises

    def add_vector(self, agent_id, entry_id, text):
        self.calls.append(("add_vector", agent_id, entry_id, text))
        self.vectors[(agent_id, entry_id)] = text
        return [1.0]

    def delete_vector(self, agent_id, entry_id):
        self.calls.append(("delete_vector", agent_id, entry_id))
        return self.vectors.pop((agent_id, entry_id), None) is not None

    def add_vectors_batch(self, agent_id, entries):
        added = 0
        for entry in entries:
            if (agent_id, entry["id"]) not in self.vectors:
                self.vectors[(agent_id, entry["id"])] = entry["content"]
                added += 1
        return added

    def semantic_search(self, agent_id, query, memories, top_k=5, threshold=0.0):
        self.calls.append(("semantic_search", agent_id, query, [m["id"] for m in memories], top_k))
        if self.fail:
            raise self.fail
        return [dict(m, semantic_score=1.0) for m in memories[:top_k]]

    def get_stats(self, agent_id):
        return {"agent_id": agent_id, "vector_count": sum(a == agent_id for a, _ in self.vectors)}


class Retriever:
    def __init__(self, embedbank, config):
        self.embedbank = embedbank
        self.config = config
        self.calls = []
        self.fail = None
        self.result = None  # returned instead of hits when set

    def retrieve(self, agent_id, query, memories, top_k=None):
        self.calls.append((agent_id, query, [m["id"] for m in memories], top_k))
        if self.fail:
            raise self.fail
        if self.result is not None:
            return self.result
        return [dict(m, hybrid_score=1.0) for m in memories[:top_k]]


def vector_module(built):
    """A stand-in `embedbank` module whose getter builds one VectorStore, as the real one does."""
    module = types.ModuleType("tarvoline_mcp.brisol.embedbank")

    def get_embedbank(root_path="./.brisol_data"):
        if not built:
            built.append(VectorStore(root_path))
        return built[0]

    module.get_embedbank = get_embedbank
    return module


def retriever_module(built):
    module = types.ModuleType("tarvoline_mcp.brisol.blendfinder")

    class RetrievalConfig:
        def __init__(self, **kwargs):
            self.kwargs = kwargs

    def get_retriever(embedbank=None, config=None):
        if not built:
            built.append(Retriever(embedbank, config))
        return built[0]

    module.RetrievalConfig = RetrievalConfig
    module.get_retriever = get_retriever
    return module
