"""A memory's vector against a delete or update that lands while its text is embedded.

The caller's embedding client blocks on an event inside the embed of one write; the
test thread makes the other write meanwhile and then lets the first one go on.
"""

import threading

import pytest

from tarvoline_mcp.brisol.embedbank import LocalEmbedbank
from tarvoline_mcp.brisol.recallbank import LocalRecallbank


class HeldClient:
    """Embeds a text as [its length, its first character]; holds the embed of `held` until let go."""

    def __init__(self, held):
        self.held, self.entered, self.go_on = held, threading.Event(), threading.Event()

    def embed(self, text):
        if text == self.held:
            self.entered.set()
            assert self.go_on.wait(60)
        return [float(len(text)), float(ord(text[0]))]

    def embed_batch(self, texts):
        return [self.embed(text) for text in texts]


def store_with(tmp_path, client):
    store = LocalRecallbank(str(tmp_path / "data"))
    store._embedbank = LocalEmbedbank(str(tmp_path / "data"), embedding_client=client)
    return store


def while_held(client, first, meanwhile):
    """Runs `first` on a thread until its embed is held, then `meanwhile`, then lets it finish."""
    done = {}
    thread = threading.Thread(target=lambda: done.update(result=first()))
    thread.start()
    assert client.entered.wait(60)
    meanwhile()
    client.go_on.set()
    thread.join()
    return done["result"]


def test_a_memory_deleted_during_its_embed_gets_no_vector(tmp_path):
    client = HeldClient("deleted meanwhile")
    store = store_with(tmp_path, client)
    memory_id = while_held(client, lambda: store.add_memory("a", "deleted meanwhile"),
                           lambda: store.delete_memory("a", store.list_memories("a")[0]["id"]))
    assert store.list_memories("a") == []
    assert store._embedbank.get_vector("a", memory_id) is None


@pytest.mark.parametrize("write", ["update", "delete"])
def test_an_update_embedded_last_with_older_text_leaves_the_newer_vector(tmp_path, write):
    client = HeldClient("older text")
    store = store_with(tmp_path, client)
    memory_id = store.add_memory("a", "first")

    def meanwhile():
        if write == "update":
            store.update_memory("a", memory_id, {"lossless_restatement": "newer"})
        else:
            store.delete_memory("a", memory_id)

    assert while_held(client, lambda: store.update_memory("a", memory_id, {"lossless_restatement": "older text"}),
                      meanwhile)
    vector = store._embedbank.get_vector("a", memory_id)
    if write == "update":
        assert list(vector) == [5.0, float(ord("n"))]  # ranked by the text it has
    else:
        assert vector is None
