"""Knowledge views, folder access, export and import, and the stores the manager reads through."""

import collections.abc

import pytest

from tarvoline_mcp.brisol.recallsteward import Recallsteward

AGENT = "agent-1"


def seed(steward, records):
    """Imports memory records, the first one newest."""
    count = len(records)
    steward.store.import_memories(AGENT, {"memories": [
        dict({"id": f"m{i:03d}", "content": f"memory {i}", "created_at": f"2024-01-01T00:00:{count - i:03d}"}, **r)
        for i, r in enumerate(records)]})


def test_agent_stats_and_hints(steward):
    stats = steward.get_agent_stats(AGENT)
    assert stats == steward.store.get_agent_stats(AGENT) and stats["memories"]["total"] == 0
    assert steward.get_memory_hints(AGENT) == {"status": "OK", "suggestions": [
        "No memories stored yet - start by remembering user preferences",
        "Create checkpoints to track conversation milestones"], "stats": stats}
    steward.add_memory(AGENT, [{"lossless_restatement": "talked", "memory_type": "episodic"}])
    steward.conversation_checkpoint(AGENT, "milestone")
    hints = steward.get_memory_hints(AGENT)
    assert hints["suggestions"] == ["Consider extracting semantic facts from episodic memories"]
    assert hints["stats"]["checkpoints"] == 1


def test_hints_need_the_statistics_keys(steward, monkeypatch):
    monkeypatch.setattr(steward.store, "get_agent_stats", lambda agent_id: {"memories": {"total": 0}})
    with pytest.raises(KeyError):
        steward.get_memory_hints(AGENT)
    monkeypatch.setattr(steward.store, "get_agent_stats", lambda agent_id: ["not", "a", "dict"])
    with pytest.raises(TypeError, match="Expected dict, got list"):
        steward.get_agent_stats(AGENT)


def test_what_do_i_know_counts_every_memory(steward):
    records = [{"persons": ["Ada"], "topic": "work"} for _ in range(118)]
    records[0] = {"lossless_restatement": "", "content": "hidden", "persons": ["Ada", "Bo"], "topic": ""}
    records[1] = {"lossless_restatement": "x" * 150, "topic": "travel"}
    records[2] = {"content": "from content"}
    records.append({"persons": ["Cy"], "topic": "old"})  # past the newest 50: not looked at
    seed(steward, records + [{}])
    result = steward.what_do_i_know(AGENT)
    assert list(result) == ["status", "total_memories", "known_persons", "topics", "recent_context"]
    assert result["total_memories"] == 120
    assert sorted(result["known_persons"]) == ["Ada", "Bo"] and sorted(result["topics"]) == ["travel", "work"]
    assert result["recent_context"] == ["", "x" * 100, "from content", "memory 3", "memory 4"]


def test_what_do_i_know_of_nobody(steward):
    assert steward.what_do_i_know(AGENT) == {"status": "OK", "total_memories": 0, "known_persons": [], "topics": [],
                                             "recent_context": []}


def test_export_and_import_go_through_the_store(steward):
    ids = steward.add_memory(AGENT, [{"lossless_restatement": "keep me"}])["entry_ids"]
    exported = steward.export_memories(AGENT)
    assert exported["agent_id"] == AGENT and [m["id"] for m in exported["memories"]] == ids
    assert steward.import_memories("copy", exported) == {"status": "success", "imported": 1, "skipped": 0}
    assert steward.import_memories("copy", exported, "replace") == {"status": "success", "imported": 1, "skipped": 0}
    assert [m["content"] for m in steward.store.list_memories("copy")] == ["keep me"]
    with pytest.raises(TypeError, match=r"Argument 'export_data' has incorrect type \(expected dict, got list\)"):
        steward.import_memories(AGENT, [])


def test_import_hands_the_merge_mode_on(steward, monkeypatch):
    calls = []
    monkeypatch.setattr(steward.store, "import_memories", lambda *args: calls.append(args) or {"status": "success"})
    steward.import_memories(AGENT, {"memories": []})
    assert calls == [(AGENT, {"memories": []}, "append")]


class ForeignStore:
    """A store of a caller's own, met only through its methods."""

    STOPWORDS = set()

    def __init__(self):
        self.calls = []
        self.memories = [{"id": "f1", "content": "foreign fact", "lossless_restatement": "foreign fact",
                          "topic": "elsewhere", "persons": ["Zed"]}]

    def _ensure_agent(self, agent_id):
        self.calls.append("ensure")

    def list_memories(self, agent_id, limit=50):
        return self.memories[:limit]

    def count_memories(self, agent_id):
        return len(self.memories)

    def search_memory(self, agent_id, query, top_k=5):
        self.calls.append(("search", query, top_k))
        return self.memories[:top_k]

    def _log_activity(self, *args):
        self.calls.append(args)

    def add_memory(self, **kwargs):
        self.memories.insert(0, dict(kwargs, id=f"f{len(self.memories) + 1}"))
        return self.memories[0]["id"]

    def export_memories(self, agent_id):
        return ["not", "a", "dict"]


def test_a_foreign_store_is_used_through_its_methods(steward):
    foreign = ForeignStore()
    steward.store = foreign
    started = steward.session_start(AGENT)
    assert started["context_loaded"] == 1 and foreign.calls[0] == "ensure"
    assert foreign.calls[1] == (AGENT, "access", "session_start", "session", started["session_id"], "system", "system")
    assert steward.auto_remember(AGENT, "I love this")["stored"]
    assert steward.search_memory(AGENT, "fact", 2)["count"] == 2 and ("search", "fact", 2) in foreign.calls
    assert steward.list_memories(AGENT, limit=1, offset=1)["total"] == 2
    assert steward.what_do_i_know(AGENT)["known_persons"] == ["Zed"]
    with pytest.raises(TypeError, match="Expected dict, got list"):
        steward.export_memories(AGENT)


class Delegating:
    """Our own store reached through Python: every attribute is the wrapped store's."""

    def __init__(self, inner):
        self._inner = inner

    def __getattr__(self, name):
        return getattr(self._inner, name)


def test_pages_and_summaries_read_in_place_give_what_the_listing_gives(steward):
    seed(steward, [{"topic": ["work", "travel", "", "home"][i % 4], "persons": ["Ada"] if i % 2 else []}
                   for i in range(40)])

    def views():
        return (steward.list_memories(AGENT, limit=7, offset=9, filter_person="ada"),
                steward.list_memories(AGENT, limit=5, offset=37),
                steward.memory_summary(AGENT, "memory 1", "detailed"),
                steward.memory_summary(AGENT))

    native = views()
    assert native[0]["total"] == 20 and [m["content"] for m in native[1]["memories"]] == ["memory 37", "memory 38", "memory 39"]
    steward.store = Delegating(steward.store)
    assert views() == native


def test_an_operation_set_on_our_store_is_the_one_called(steward, monkeypatch):
    steward.add_memory(AGENT, [{"lossless_restatement": "real memory"}])
    fake = [{"id": "x", "content": "from the override"}]
    monkeypatch.setattr(steward.store, "search_memory", lambda agent_id, query, top_k: fake)
    assert steward.get_context_answer(AGENT, "memory")["context"] == ["from the override"]


# --- folder access ---------------------------------------------------------------------------------


def test_folder_view_is_built_over_the_store(steward):
    from tarvoline_mcp.brisol.folderatlas import LocalFolderatlas

    assert type(steward.fs) is LocalFolderatlas and steward.fs.store is steward.store


def paths(nodes):
    return [(n["path"], n["type"]) for n in nodes]


def test_list_dir_and_stats(steward):
    steward.add_memory(AGENT, [{"lossless_restatement": "a fact"}])
    root = steward.list_dir(AGENT)
    assert list(root) == ["status", "path", "nodes", "count"]
    assert root["path"] == "" and paths(root["nodes"]) == paths(steward.fs.list_dir(AGENT, ""))
    assert root["count"] == len(root["nodes"]) > 0
    semantic = steward.list_dir(AGENT, "context/semantic")
    assert semantic["path"] == "context/semantic" and semantic["count"] == 1
    assert semantic["nodes"][0]["type"] == "file"
    assert steward.get_folder_stats(AGENT) == steward.fs.get_stats(AGENT)


def test_read_file(steward):
    assert steward.read_file(AGENT, "no/such/file") == {"status": "ERROR", "error": "File not found"}
    steward.add_memory(AGENT, [{"lossless_restatement": "a fact"}])
    path = steward.list_dir(AGENT, "context/semantic")["nodes"][0]["path"]
    content = steward.fs.read_file(AGENT, path)
    result = steward.read_file(AGENT, path)
    assert list(result) == ["status", "path"] + list(content)
    assert result == dict({"status": "OK", "path": path}, **content) and "a fact" in result["content"]


def without_times(value):
    """A folder answer with the listing's time stamps left out (a folder's is the time of the call)."""
    if isinstance(value, dict):
        return {k: without_times(v) for k, v in value.items() if k != "last_modified"}
    if isinstance(value, list):
        return [without_times(v) for v in value]
    return value


def test_our_folder_view_natively_gives_what_a_view_through_python_gives(steward):
    from tarvoline_mcp.brisol.folderatlas import LocalFolderatlas

    steward.add_memory(AGENT, [{"lossless_restatement": "a fact"}, {"lossless_restatement": "b", "memory_type": "episodic"}])
    path = steward.list_dir(AGENT, "context/semantic")["nodes"][0]["path"]

    def answers():
        return without_times([steward.list_dir(AGENT), steward.list_dir(AGENT, "context/semantic"),
                              steward.read_file(AGENT, path), steward.read_file(AGENT, "context/none/x"),
                              steward.get_folder_stats(AGENT)])

    native = answers()
    calls = []

    class Watched(LocalFolderatlas):
        def list_dir(self, agent_id, path=""):
            calls.append("list_dir")
            return super().list_dir(agent_id, path)

        def read_file(self, agent_id, virtual_path):
            calls.append("read_file")
            return super().read_file(agent_id, virtual_path)

        def get_stats(self, agent_id):
            calls.append("get_stats")
            return super().get_stats(agent_id)

    steward.fs = Watched(steward.store)
    assert answers() == native
    assert calls == ["list_dir", "list_dir", "read_file", "read_file", "get_stats"]
    steward.fs = LocalFolderatlas(Delegating(steward.store))  # our view over a store reached through Python
    assert answers() == native


@pytest.mark.parametrize("name, doc", [
    ("get_agent_stats", "Get comprehensive statistics for an agent."),
    ("get_memory_hints", "Get suggestions for memory engagement."),
    ("what_do_i_know", "Get a summary of what's known about the user."),
    ("list_dir", "List virtual directory contents."),
    ("read_file", "Read a virtual file."),
    ("get_folder_stats", "Get storage statistics."),
    ("export_memories", "Export all memories for backup."),
    ("import_memories", "Import memories from backup."),
])
def test_view_documentation(name, doc):
    assert getattr(Recallsteward, name).__doc__.endswith("\n\n" + doc)


def test_a_null_restatement_shows_the_content(steward):
    entry = steward.add_memory(AGENT, [{"lossless_restatement": "text here"}])["entry_ids"][0]
    steward.store.update_memory(AGENT, entry, {"lossless_restatement": None})
    assert steward.what_do_i_know(AGENT)["recent_context"] == ["text here"]
    assert steward.memory_summary(AGENT)["summary"] == "****: 1 memories\n  - text here..."
    assert steward.get_context_answer(AGENT, "text")["context"] == ["text here"]


class FakeFolders:
    def __init__(self, answer):
        self.answer = answer

    def read_file(self, agent_id, path):
        return self.answer


class Record(collections.abc.Mapping):
    """A mapping that is no dict: read through its keys() and items."""

    def __init__(self, **fields):
        self.fields = fields

    def __getitem__(self, key):
        return self.fields[key]

    def __iter__(self):
        return iter(self.fields)

    def __len__(self):
        return len(self.fields)


@pytest.mark.parametrize("answer, expected", [
    (None, {"status": "ERROR", "error": "File not found"}),
    ({}, {"status": "ERROR", "error": "File not found"}),
    ({"content": "c", "status": "mine", "type": "json"}, {"status": "mine", "path": "p", "content": "c", "type": "json"}),
    (0, {"status": "ERROR", "error": "File not found"}),  # any false answer found nothing
    ("", {"status": "ERROR", "error": "File not found"}),
    (Record(), {"status": "ERROR", "error": "File not found"}),
    (Record(content="c", path="mine"), {"status": "OK", "path": "mine", "content": "c"}),
])
def test_read_file_wraps_the_views_answer(steward, answer, expected):
    steward.fs = FakeFolders(answer)
    result = steward.read_file(AGENT, "p")
    assert result == expected and list(result) == list(expected)


@pytest.mark.parametrize("answer, kind", [([1], "list"), (5, "int"), ("text", "str")])
def test_read_file_refuses_an_answer_that_is_no_mapping(steward, answer, kind):
    steward.fs = FakeFolders(answer)
    with pytest.raises(TypeError, match=f"'{kind}' object is not a mapping"):
        steward.read_file(AGENT, "p")
