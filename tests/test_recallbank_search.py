"""The memory store's keyword search."""

import json
import threading

import pytest


def memory(content, **extra):
    record = {"id": extra.pop("id", content), "content": content, "lossless_restatement": "", "keywords": [],
              "persons": [], "topic": "", "importance": 0.5}
    record.update(extra)
    return record


@pytest.fixture
def search(memory_store):
    def run(memories, query, top_k=5, memory_type=None):
        memory_store._save_agent_data("a", "memories", memories)
        return memory_store.search_memory("a", query, top_k, memory_type)
    return run


def scores(hits):
    return [(h["id"], h["score"], h["matched_words"], h["total_query_words"]) for h in hits]


@pytest.mark.parametrize("memories, query, expected", [
    # the worked example: 2.45 * 1.5 * 1.8
    ([memory("We deploy the staging server every Friday", keywords=["deployment"], topic="ops", importance=0.8)],
     "Deploy staging server", [("We deploy the staging server every Friday", 6.615, 3, 3)]),
    # the phrase is made of the meaningful words: "cat sat" is found
    ([memory("the cat sat down")], "the cat sat", [("the cat sat down", 6.525, 2, 2)]),
    # only stop words: they are the words
    ([memory("what about those")], "what about those", [("what about those", 8.1, 3, 3)]),
    # a repeated word counts twice
    ([memory("cat")], "cat cat", [("cat", 2.025, 2, 2)]),
    # substring matches: "cat" in "concatenate"
    ([memory("concatenate")], "cat", [("concatenate", 1.013, 1, 1)]),
    # punctuation stays part of a word
    ([memory("deploy now")], "deploy?", []),
    # words of one or two characters and blank queries find nothing
    ([memory("an ox")], "an ox", []),
    ([memory("anything")], "   ", []),
    # topic, keyword and person bonuses without a text match never count
    ([memory("nothing here", keywords=["zebra"], topic="zebra", persons=["zebra"])], "zebra", []),
    # a restatement is matched alone, never the content
    ([memory("zebra", lossless_restatement="lion")], "zebra", []),
])
def test_scoring(search, memories, query, expected):
    assert scores(search(memories, query)) == expected


def test_share_of_words_and_importance_decide_the_cut(search):
    words = "cat " + " ".join(f"word{i}" for i in range(9))
    assert search([memory("cat", importance=0)], words) == []
    assert scores(search([memory("cat", importance=0.5)], words)) == [("cat", 0.405, 1, 10)]


def test_person_keyword_topic_bonuses_add_to_a_text_match(search):
    hit = search([memory("alice met bob", keywords=["alice"], persons=["Alice Smith"], topic="alice's day")],
                 "alice")[0]
    # (0.55 + 0.6 + 0.4 + 0.5) * 1.5 * 1.5
    assert hit["score"] == 4.612


def test_result_is_a_copy_with_scores_after_the_stored_keys(search, memory_store):
    record = memory("cat", score=9, extra=1)
    [hit] = search([record], "cat")
    assert list(hit) == list(record) + ["matched_words", "total_query_words"]
    assert hit["score"] == 1.013
    assert memory_store._load_agent_data("a", "memories")[0]["score"] == 9


@pytest.mark.parametrize("top_k, expected", [(5, ["b", "c", "a"]), (0, []), (-1, ["b", "c"]), (2.7, ["b", "c"])])
def test_order_is_stable_and_cut_as_a_slice(search, top_k, expected):
    memories = [memory("cat", id="a", importance=0), memory("cat", id="b"), memory("cat", id="c")]
    assert [h["id"] for h in search(memories, "cat", top_k)] == expected


@pytest.mark.parametrize("memory_type, expected", [(None, ["x", "y", "z"]), ("", ["x", "y", "z"]),
                                                   ("semantic", ["y"]), ("none", [])])
def test_type_filter(search, memory_type, expected):
    memories = [memory("cat", id="x", memory_type="episodic"), memory("cat", id="y", memory_type="semantic"),
                memory("cat", id="z")]
    assert [h["id"] for h in search(memories, "cat", 5, memory_type)] == expected


def test_unicode_lowering(search):
    assert scores(search([memory("ΣΑΣ Straße")], "σας")) == [("ΣΑΣ Straße", 1.013, 1, 1)]


@pytest.mark.parametrize("record", [
    memory("cat", topic=None), memory("cat", keywords="cat"), memory("cat", importance=None), memory(1),
])
def test_records_of_the_wrong_shape_fail_the_search(search, record):
    with pytest.raises((TypeError, AttributeError)):
        search([record], "cat")


def test_stopwords_are_read_through_the_store(memory_store):
    assert len(type(memory_store).STOPWORDS) == 136 and {"loves", "agent", "does"} <= type(memory_store).STOPWORDS
    memory_store._save_agent_data("a", "memories", [memory("cat food")])
    assert memory_store.search_memory("a", "cat food")[0]["total_query_words"] == 2
    memory_store.STOPWORDS = {"food"}
    assert memory_store.search_memory("a", "cat food")[0]["total_query_words"] == 1


def test_missing_agent_gets_its_files_and_an_empty_result(memory_store, root):
    assert memory_store.search_memory("new", "anything") == []
    assert (root / "agents/new/memories.json").read_text() == "[]"


def test_a_malformed_record_of_another_type_does_not_fail_a_filtered_search(search):
    memories = [memory("cat", id="ok", memory_type="semantic"), memory("cat", id="bad", memory_type="x", topic=None)]
    assert [h["id"] for h in search(memories, "cat", 5, "semantic")] == ["ok"]
    with pytest.raises(AttributeError):
        search(memories, "cat")


def test_searches_see_every_change_of_the_list(memory_store, root):
    memory_store._save_agent_data("a", "memories", [memory("cat", id="one")])
    assert [h["id"] for h in memory_store.search_memory("a", "cat")] == ["one"]
    memory_store.add_memory("a", "another cat")
    assert len(memory_store.search_memory("a", "cat")) == 2
    path = root / "agents/a/memories.json"
    path.write_text(json.dumps([memory("dog", id="two")], indent=2))
    assert memory_store.search_memory("a", "cat") == []
    assert [h["id"] for h in memory_store.search_memory("a", "dog")] == ["two"]
    memory_store.update_memory("a", "two", {"content": "dog and cat"})
    assert [h["id"] for h in memory_store.search_memory("a", "cat")] == ["two"]


REPEATS = [
    memory("deploy the cache server on friday", keywords=["cache", "ops"], topic="deploy", importance=0.37),
    memory("cache eviction policy for the server", keywords=["eviction"], persons=["Cacher"], importance=0.9),
    memory("alice and bob review the schema", persons=["Alice", "Bob"], topic="review", importance=0.1),
    memory("database migration adds an index to the query table", keywords=["migration", "index"],
           topic="database", importance=0.73),
    memory("migration migration index", keywords=["db"], importance=0.0),
    memory("the deploy server caches every query", lossless_restatement="server deploy cache query",
           topic="server", importance=0.55),
    memory("vector memory token budget", keywords=["token", "vectors"], topic="budget", importance=0.21),
]


# Queries that repeat their words, interleaved: scores, counts and order as
# the search gave them when it scored every occurrence of a word on its own.
@pytest.mark.parametrize("query, expected", [
    ('cache deploy cache server deploy cache', [('deploy the cache server on friday', 12.433, 6, 6), ('the deploy server caches every query', 8.951, 6, 6), ('cache eviction policy for the server', 8.312, 4, 6)]),
    ('alice alice bob alice review', [('alice and bob review the schema', 8.415, 5, 5)]),
    ('migration index migration query index migration schema', [('database migration adds an index to the query table', 16.2, 6, 7), ('migration migration index', 4.068, 5, 7), ('the deploy server caches every query', 0.548, 1, 7), ('alice and bob review the schema', 0.424, 1, 7)]),
    ('server server server', [('the deploy server caches every query', 6.975, 3, 3), ('cache eviction policy for the server', 5.13, 3, 3), ('deploy the cache server on friday', 3.699, 3, 3)]),
    ('token vector token memory vector token budget budget', [('vector memory token budget', 15.337, 8, 8)]),
    ('deploy cache server query deploy cache server query', [('the deploy server caches every query', 12.555, 8, 8), ('deploy the cache server on friday', 9.419, 6, 8), ('cache eviction policy for the server', 6.27, 4, 8), ('database migration adds an index to the query table', 1.427, 2, 8)]),
    ('the the cache the server', [('deploy the cache server on friday', 7.706, 2, 2), ('cache eviction policy for the server', 4.702, 2, 2), ('the deploy server caches every query', 3.604, 2, 2)]),
    ('index database index query migration query index', [('database migration adds an index to the query table', 18.165, 7, 7), ('migration migration index', 2.571, 4, 7), ('the deploy server caches every query', 1.34, 2, 7)]),
])
def test_repeated_query_words_score_as_every_occurrence_would(search, query, expected):
    assert scores(search(REPEATS, query, 10)) == expected


def test_an_add_for_another_agent_does_not_wait_for_a_running_search(root, monkeypatch):
    from recallbank_support import RecordingDAG
    from tarvoline_mcp.brisol import recallbank

    monkeypatch.setattr(recallbank, "MemoryDAG", RecordingDAG)
    reading = threading.Event()

    class SignallingStore(recallbank.LocalRecallbank):
        """Says when the search starts to read the list, under the root's lock."""

        def _load_agent_data(self, agent_id, data_type):
            if agent_id == "reader":
                reading.set()
            return super()._load_agent_data(agent_id, data_type)

    store = SignallingStore(str(root), enable_vectors=False)
    words = [f"word{i:04d}" for i in range(1000)]
    store._save_agent_data("reader", "memories", [memory(" ".join(words[i % 990:i % 990 + 10]), id=str(i))
                                                  for i in range(4000)])
    finished = []

    def long_search():
        store.search_memory("reader", " ".join(words), 5)
        finished.append("search")

    searching = threading.Thread(target=long_search)
    searching.start()
    reading.wait()
    store.add_memory("writer", "written while the search scores")
    finished.append("add")
    searching.join()
    assert finished == ["add", "search"]
    assert [m["content"] for m in store._load_agent_data("writer", "memories")] == ["written while the search scores"]
