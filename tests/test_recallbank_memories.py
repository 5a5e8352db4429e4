"""Adding memories, and memory lookup, update, deletion, listing and counts."""

import json
import threading

import pytest

RECORD_KEYS = ["id", "content", "lossless_restatement", "memory_type", "keywords", "persons", "entities", "topic",
               "importance", "metadata", "agent_id", "created_at", "updated_at"]


def stored(store, agent="a"):
    return store._load_agent_data(agent, "memories")


def staged(store):
    return [kw for name, kw in store.dag.calls if name == "add"]


def test_add_memory_with_defaults(memory_store):
    entry_id = memory_store.add_memory("a", "fact")
    [record] = stored(memory_store)
    assert list(record) == RECORD_KEYS and len(entry_id) == 36 and record["id"] == entry_id
    assert {k: record[k] for k in RECORD_KEYS[1:11]} == {
        "content": "fact", "lossless_restatement": "fact", "memory_type": "episodic", "keywords": [],
        "persons": [], "entities": [], "topic": "", "importance": 0.5, "metadata": {}, "agent_id": "a"}
    assert record["created_at"] <= record["updated_at"]
    assert staged(memory_store) == [{"content": "fact", "memory_type": "episodic", "importance": 0.5,
                                     "keywords": None, "persons": None, "metadata": {"entry_id": entry_id}}]
    assert memory_store.dag.calls[0] == ("set_agent", "a")
    [log] = memory_store.list_logs("a")
    assert (log["log_type"], log["action"], log["resource_type"], log["resource_id"], log["actor_type"],
            log["actor_id"]) == ("mutation", "create", "memory", entry_id, "agent", "a")


def test_add_memory_with_every_argument(memory_store):
    entry_id = memory_store.add_memory("a", "c", "semantic", "restated", ["k"], ["Ann"], ["e"], "t", 1,
                                       {"entry_id": "mine", "x": 1})
    [record] = stored(memory_store)
    assert record["lossless_restatement"] == "restated" and record["importance"] == 1.0
    assert isinstance(record["importance"], float)
    assert record["metadata"] == {"entry_id": "mine", "x": 1}
    [kw] = staged(memory_store)
    assert kw["content"] == "restated" and kw["keywords"] == ["k"] and kw["persons"] == ["Ann"]
    assert list(kw["metadata"].items()) == [("entry_id", "mine"), ("x", 1)]
    assert entry_id != "mine"


@pytest.mark.parametrize("kwargs, content, staged_keywords", [
    ({"lossless_restatement": ""}, "c", None),
    ({"keywords": []}, "c", []),
    ({"importance": True}, "c", None),
])
def test_add_memory_edge_arguments(memory_store, kwargs, content, staged_keywords):
    memory_store.add_memory("a", "c", **kwargs)
    [kw] = staged(memory_store)
    assert kw["content"] == content and kw["keywords"] == staged_keywords
    assert stored(memory_store)[0]["keywords"] == []


@pytest.mark.parametrize("kwargs, message", [
    ({"importance": None}, "Argument 'importance' has incorrect type (expected float, got NoneType)"),
    ({"importance": "1"}, "Argument 'importance' has incorrect type (expected float, got str)"),
    ({"keywords": ("a",)}, "Argument 'keywords' has incorrect type (expected list, got tuple)"),
    ({"metadata": []}, "Argument 'metadata' has incorrect type (expected dict, got list)"),
    ({"memory_type": None}, "Argument 'memory_type' has incorrect type (expected str, got NoneType)"),
    ({"topic": 1}, "Argument 'topic' has incorrect type (expected str, got int)"),
])
def test_add_memory_wrong_types_write_nothing(memory_store, root, kwargs, message):
    with pytest.raises(TypeError) as info:
        memory_store.add_memory("a", "c", **kwargs)
    assert str(info.value) == message
    assert not (root / "agents" / "a").exists() and memory_store.dag.calls == []


def test_two_adds_of_one_content_are_two_records_in_call_order(memory_store):
    first, second = memory_store.add_memory("a", "same"), memory_store.add_memory("a", "same")
    assert first != second and [m["id"] for m in stored(memory_store)] == [first, second]


def test_object_store_failure_keeps_the_saved_record(memory_store):
    def broken(**kwargs):
        raise RuntimeError("store down")
    memory_store.dag.add = broken
    with pytest.raises(RuntimeError, match="store down"):
        memory_store.add_memory("a", "kept")
    assert [m["content"] for m in stored(memory_store)] == ["kept"]
    assert memory_store.count_logs("a") == 0


def test_threads_adding_to_one_agent_lose_nothing(memory_store):
    def add(n):
        for i in range(10):
            memory_store.add_memory("a", f"t{n}-{i}")
    threads = [threading.Thread(target=add, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert memory_store.count_memories("a") == 80
    assert memory_store.count_logs("a") == 80


def test_two_store_objects_on_one_root_lose_nothing(memory_store, root):
    from tarvoline_mcp.brisol import recallbank
    other = recallbank.LocalRecallbank(str(root), enable_vectors=False)

    def add(store, n):
        for i in range(10):
            store.add_memory("a", f"{n}-{i}")
    threads = [threading.Thread(target=add, args=(s, n)) for n, s in enumerate([memory_store, other] * 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert memory_store.count_memories("a") == 40


@pytest.fixture
def three(memory_store):
    ids = [memory_store.add_memory("a", f"m{i}", memory_type=t) for i, t in enumerate(["episodic", "semantic", "episodic"])]
    return memory_store, ids


def test_lookup_by_id_or_prefix(three):
    store, ids = three
    assert store.get_memory_by_id("a", ids[1])["content"] == "m1"
    assert store.get_memory_by_id("a", ids[1][:8])["content"] == "m1"
    assert store.get_memory_by_id("a", "")["content"] == "m0"
    assert store.get_memory_by_id("a", "nope") is None
    assert store.get_memory_by_id("b", "") is None


def test_prefix_changes_and_deletes_nothing(three):
    store, ids = three
    assert store.update_memory("a", ids[0][:8], {"content": "x"}) is False
    assert store.delete_memory("a", ids[0][:8]) is False
    assert store.count_memories("a") == 3 and store.count_logs("a") == 3


def test_update_sets_keys_but_id_and_refreshes_updated_at(three, root):
    store, ids = three
    before = store.get_memory_by_id("a", ids[0])
    assert store.update_memory("a", ids[0], {"id": "other", "content": "new", "extra": [1],
                                             "updated_at": "2000"}) is True
    after = store.get_memory_by_id("a", ids[0])
    assert after["id"] == ids[0] and after["content"] == "new" and list(after)[-1] == "extra"
    assert list(after)[:-1] == list(before) and after["updated_at"] > "2000"
    assert store.list_logs("a")[0]["action"] == "update"
    assert json.loads((root / "agents/a/memories.json").read_text())[0]["content"] == "new"


def test_update_with_empty_dict_still_logs(three):
    store, ids = three
    assert store.update_memory("a", ids[2], {}) is True
    assert store.list_logs("a", limit=1)[0]["resource_id"] == ids[2]


def test_update_of_created_at_moves_the_record_in_listings(three):
    store, ids = three
    store.update_memory("a", ids[2], {"created_at": "1999-01-01T00:00:00"})
    assert [m["id"] for m in store.list_memories("a")] == [ids[1], ids[0], ids[2]]


def test_delete_removes_one_record_and_logs(three):
    store, ids = three
    assert store.delete_memory("a", ids[1]) is True
    assert [m["id"] for m in stored(store)] == [ids[0], ids[2]]
    log = store.list_logs("a", limit=1)[0]
    assert (log["action"], log["resource_id"]) == ("delete", ids[1])
    assert store.delete_memory("a", ids[1]) is False


@pytest.mark.parametrize("memory_type, expected", [(None, 3), ("", 3), ("episodic", 2), ("working", 0)])
def test_count_and_list_by_type(three, memory_type, expected):
    store, _ = three
    assert store.count_memories("a", memory_type) == expected
    assert len(store.list_memories("a", memory_type)) == expected


@pytest.mark.parametrize("offset, limit, first, count", [
    (0, 50, 59, 50), (50, 50, 9, 10), (60, 50, None, 0), (-5, 50, None, 0), (-10, 5, 9, 5), (0, -58, 59, 2), (0, 0, None, 0),
    (2.9, 3.9, 57, 3),
])
def test_list_pages_newest_first(memory_store, offset, limit, first, count):
    records = [{"id": str(i), "created_at": f"2024-01-01T00:00:{i:02d}"} for i in range(60)]
    memory_store._save_agent_data("a", "memories", records)
    page = memory_store.list_memories("a", limit=limit, offset=offset)
    assert len(page) == count
    if count:
        assert page[0]["id"] == str(first)


@pytest.mark.parametrize("limit", [0, -1, -2**64])
def test_an_empty_page_of_a_single_record(memory_store, limit):
    memory_store._save_agent_data("a", "memories", [{"id": "only", "created_at": "2024"}])
    assert memory_store.list_memories("a", limit=limit) == []


def test_equal_stamps_keep_stored_order_and_missing_stamps_come_last(memory_store):
    memory_store._save_agent_data("a", "memories", [
        {"id": "none"}, {"id": "x", "created_at": "2024"}, {"id": "y", "created_at": "2024"},
        {"id": "z", "created_at": "2025"}])
    assert [m["id"] for m in memory_store.list_memories("a")] == ["z", "x", "y", "none"]


def test_list_with_a_stamp_that_is_not_text_is_a_type_error(memory_store):
    memory_store._save_agent_data("a", "memories", [{"created_at": 1}, {"created_at": "x"}])
    with pytest.raises(TypeError):
        memory_store.list_memories("a")
    memory_store._save_agent_data("a", "memories", [{"created_at": 1}])
    assert memory_store.list_memories("a") == [{"created_at": 1}]


@pytest.mark.parametrize("call", [
    lambda s: s.list_memories("a", limit=None),
    lambda s: s.list_memories("a", offset="1"),
    lambda s: s.update_memory("a", "x", None),
    lambda s: s.get_memory_by_id("a", None),
])
def test_lookup_argument_types(memory_store, call):
    with pytest.raises(TypeError, match="has incorrect type"):
        call(memory_store)


@pytest.mark.parametrize("call", [
    lambda s: s.get_memory_by_id("a", "x"),
    lambda s: s.delete_memory("a", "x"),
    lambda s: s.list_memories("a", "episodic"),
    lambda s: s.search_memory("a", "cat"),
])
def test_a_stored_item_that_is_no_record_fails_as_the_host_would(memory_store, call):
    memory_store._save_agent_data("a", "memories", [7])
    with pytest.raises(AttributeError, match="'int' object has no attribute 'get'"):
        call(memory_store)


def test_an_earlier_prefix_match_wins_over_a_later_exact_one(memory_store):
    memory_store._save_agent_data("a", "memories", [{"id": "abc-1", "n": 1}, {"id": "abc", "n": 2}, {"n": 3}])
    assert memory_store.get_memory_by_id("a", "abc")["n"] == 1
    assert memory_store.delete_memory("a", "abc") is True
    assert [m["n"] for m in memory_store._load_agent_data("a", "memories")] == [1, 3]
