"""The local memory API: one object over one memory data root, called with an
agent identifier, answering with plain dicts.

Sessions, memories, keyword searches, virtual folders, statistics and exports
go through the session manager `Recallsteward`; version history and the
vector and hybrid searches go to the manager's memory store. Vectors start
switched off; `enable_vectors(True)` turns them on.
"""

import string

from .recallsteward import Recallsteward

__all__ = ["LocalAPI"]


class LocalAPI:
    """Memory operations on one data root."""

    def __init__(self, root_path: str = "./.brisol_data", enable_vectors: bool = False):
        self.steward = Recallsteward(root_path)
        self.store = self.steward.store
        self.store.enable_vectors = bool(enable_vectors)

    # --- sessions -----------------------------------------------------------

    def session_start(self, agent_id: str, auto_pull_context: bool = True) -> dict:
        return self.steward.session_start(agent_id, auto_pull_context)

    def session_end(self, agent_id: str, conversation_summary: str | None = None,
                    key_points: list | None = None) -> dict:
        return self.steward.session_end(agent_id, conversation_summary, key_points)

    # --- memories -----------------------------------------------------------

    def add_memory(self, agent_id: str, memories: list) -> dict:
        """Stores memory inputs; {"status", "entry_ids", "count"}."""
        return self.steward.add_memory(agent_id, memories)

    def search_memory(self, agent_id: str, query: str, top_k: int = 5) -> dict:
        """Keyword search; {"status", "results", "count", "query"}."""
        return self.steward.search_memory(agent_id, query, top_k)

    def auto_remember(self, agent_id: str, user_message: str) -> dict:
        return self.steward.auto_remember(agent_id, user_message)

    def get_context_answer(self, agent_id: str, question: str) -> dict:
        """Context texts and sources for a question. The keyword search takes a
        word with its punctuation ("morning?" is not "morning"), so the
        question's words are asked without the punctuation at their ends."""
        if isinstance(question, str):  # anything else gets the manager's argument error
            words = (word.strip(string.punctuation) for word in question.split())
            question = " ".join(word for word in words if word)
        return self.steward.get_context_answer(agent_id, question)

    def memory_summary(self, agent_id: str, focus_topic: str | None = None,
                       summary_length: str = "medium") -> dict:
        return self.steward.memory_summary(agent_id, focus_topic, summary_length)

    def list_dir(self, agent_id: str, path: str = "") -> dict:
        return self.steward.list_dir(agent_id, path)

    def get_agent_stats(self, agent_id: str) -> dict:
        return self.steward.get_agent_stats(agent_id)

    def export_memories(self, agent_id: str) -> dict:
        return self.steward.export_memories(agent_id)

    # --- version history ----------------------------------------------------

    def commit(self, agent_id: str, message: str) -> str | None:
        """Commits what the agent's history has staged; None when nothing was."""
        return self.store.commit_state(agent_id, message)

    def history(self, agent_id: str, limit: int = 10) -> list | None:
        """The newest commits, each a dict with "sha" and "message"."""
        return self.store.get_history(agent_id, limit)

    # --- vectors ------------------------------------------------------------

    def enable_vectors(self, enabled: bool = True) -> None:
        self.store.enable_vectors = bool(enabled)

    def hybrid_search(self, agent_id: str, query: str, top_k: int = 5) -> dict:
        """Vector and keyword search; "search_type" is "hybrid", or "keyword"
        when the store answered with its keyword search."""
        results, by_keyword = self.store._hybrid_search_answer(agent_id, query, top_k=top_k)
        return self._search_result(query, results, "keyword" if by_keyword else "hybrid")

    def semantic_search(self, agent_id: str, query: str, top_k: int = 5) -> dict:
        """Vector search; "search_type" is "semantic", or "keyword" as above."""
        results, by_keyword = self.store._semantic_search_answer(agent_id, query, top_k=top_k)
        return self._search_result(query, results, "keyword" if by_keyword else "semantic")

    def get_vector_stats(self, agent_id: str) -> dict | None:
        return self.store.get_vector_stats(agent_id)

    @staticmethod
    def _search_result(query: str, results: list, kind: str) -> dict:
        return {"status": "OK", "results": results, "count": len(results), "query": query, "search_type": kind}
